// The reliable-UDP stream server link (kind 10) on 127.0.0.1 through Interim_CreateServerLink, with
// clients of the core's own stream mode: blocks reach the owner byte-identical and in order with the
// stream handle it chose, SendData reaches the client, the owner's and the client's closes, the owner's
// refusal, several clients at once, a stop during traffic, silent and garbage senders, and a table of
// the records the layer may hand the link.
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceZVUdp.h"
#include "CoreGlobalCtrlBase.h"
#include "ProcessCounts.h"
#include "ServerLinkMgr.h"
#include "ServerLinkZVUDPStream.h"
#include "Utils_Assert.h"
#include "Wait.h"
#include "ZVUDPLink.h"
#include "ZVUDPLinkMgr.h"
#include "ZVUdpGuard.h"
#include "ZVUdpStreamWire.h"
#include "ZVUdpTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using Marlo::CServerLinkZVUDPStream;
using Marlo::ZVUDP_STREAM_TIMERS;
using zepa_test::WaitUntil;
using zvudp_test::Local;
using zvudp_test::RawPeer;

// A copy of what one event carried. iStream is the stream handle as the link passed it in, read
// before the owner had a chance to change it.
struct Ev {
    DWORD dwMsgType;
    DWORD dwLinkType;
    int iAccept;
    int iStream;
    Bytes data;
    std::string strIP;
    WORD wPort;
};

/* Keeps every event; a new stream connection is kept under 1000 + its handle unless told otherwise. */
class StreamOwner {
public:
    /* Answers a new connection from now on; none: keep it. */
    void SetNew(std::function<int(INTER_R_LINK_DATA*)> fn)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_fnNew = std::move(fn);
    }

    // The event is recorded after the owner's answer has been worked out, so a test that sees a
    // new connection in the list knows the handler has already run. The copy in ev is taken first,
    // which is why a new connection shows -1 there and not the handle set below.
    static int OnEvent(void* pUser, INTER_R_LINK_DATA* p)
    {
        StreamOwner* pThis = static_cast<StreamOwner*>(pUser);
        Ev ev{p->dwMsgType,
              p->enumLinkType,
              p->iAcceptHandle,
              Marlo::CServerLinkBase::GetEventStreamHandle(p),
              p->pData != nullptr ? Bytes(p->pData, p->pData + p->dwDataLen) : Bytes(),
              std::string(p->szRemoteIP, strnlen(p->szRemoteIP, sizeof(p->szRemoteIP))),
              p->wRemotePort};
        int iRet = 1;
        // The handler is copied under the lock and called outside it, so SetNew can replace it at
        // any time and the handler itself may use this owner without a deadlock.
        std::function<int(INTER_R_LINK_DATA*)> fnNew;
        {
            std::lock_guard<std::mutex> lock(pThis->m_mtx);
            fnNew = pThis->m_fnNew;
        }
        // Plain datagrams also arrive with the status NEW. They are told apart by link type, keep
        // their handle untouched and are answered 1.
        if (p->enumLinkType == ENUM_LINK_TYPE_ZVUDP_STREAM && p->dwMsgType == ENUM_R_LINK_STATUS_NEW) {
            if (fnNew) {
                iRet = fnNew(p);
            } else {
                Marlo::CServerLinkBase::SetEventStreamHandle(p, 1000 + p->iAcceptHandle);
            }
        }
        std::lock_guard<std::mutex> lock(pThis->m_mtx);
        pThis->m_vec.push_back(std::move(ev));
        return iRet;
    }
    std::vector<Ev> Events()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vec;
    }
    // Works on a copy of the list. The default link type keeps plain UDP events out of the stream
    // counts.
    size_t Count(DWORD dwMsgType, DWORD dwLinkType = ENUM_LINK_TYPE_ZVUDP_STREAM)
    {
        size_t n = 0;
        for (const Ev& e : Events()) {
            n += e.dwMsgType == dwMsgType && e.dwLinkType == dwLinkType ? 1 : 0;
        }
        return n;
    }
    /* The stream blocks of each connection, in arrival order (new and data events). */
    std::map<int, std::vector<Bytes>> Blocks()
    {
        // A connection's first block comes with its new-connection event, so leaving that event
        // out would lose block 0. Stop events carry no block to compare and are skipped.
        std::map<int, std::vector<Bytes>> out;
        for (const Ev& e : Events()) {
            if (e.dwLinkType == ENUM_LINK_TYPE_ZVUDP_STREAM && e.dwMsgType != ENUM_R_LINK_STATUS_STOP) {
                out[e.iAccept].push_back(e.data);
            }
        }
        return out;
    }

private:
    std::mutex m_mtx;
    std::vector<Ev> m_vec;
    std::function<int(INTER_R_LINK_DATA*)> m_fnNew;
};

// The client is created but not connected. The caller connects it and must close the handle, or
// put it in m_clients so that TearDown does.
int CreateStreamClient()
{
    ZVUDP_CREATE_COND st;
    memset(&st, 0, sizeof(st));
    st.iAf = 2;
    st.enumType = ENUM_ZVUDP_TYPE_STREAM;
    st.enumMode = ENUM_ZVUDP_MODE_CLIENT;
    return Interim_ZVUDP_Create(&st);
}

/* One block to the server, retried while the client's ring is full. */
bool SendBlock(int h, const Bytes& v)
{
    // No address is passed because the client is already connected. True means only that the
    // client's side took the block; tests wait on the owner to learn that it arrived.
    return WaitUntil([&] { return COM_ZVUDP_SendTo(h, v.data(), (int)v.size(), nullptr, 0) > 0; }, 10000);
}

// The content follows from client and sequence alone, so the receiving side can rebuild the block
// it expects. Lengths run from 1 to 1400: client 1 with sequence 2 gives 1 + 85 = 86 bytes of 27,
// with 1, 0, 2 written over the start. A block shorter than three bytes has no room for the
// sequence and carries just the client number.
Bytes Block(int iClient, int iSeq)
{
    Bytes v((size_t)(1 + (iSeq * 37 + iClient * 11) % 1400), (BYTE)(iSeq * 13 + iClient));
    v[0] = (BYTE)iClient;
    if (v.size() >= 3) {
        v[1] = (BYTE)(iSeq >> 8);
        v[2] = (BYTE)iSeq;
    }
    return v;
}

// Number of connections under a listening handle. A failed lookup gives 0xFFFFFFFF and not 0, so a
// wait for the last child to go cannot succeed merely because the father was not found.
DWORD ChildCount(int iFather)
{
    Marlo::CRWGuard guard(iFather);
    Marlo::CZVUDPLink* p = dynamic_cast<Marlo::CZVUDPLink*>(guard.Get());
    return p != nullptr ? p->GetLinkCount() : 0xFFFFFFFF;
}

// Each test starts with one open stream link that reports to m_owner, and with a shortened first
// stream timer. Handles in m_clients are closed in TearDown, so a test that closes one itself must
// take it out of the list. Further links that a test opens are its own to destroy.
class StreamServerLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        // The timers are set through a free function and not on the link, so they outlast the test
        // unless TearDown puts the usual values back. The first is 100 here against 1000 there.
        ZVUDP_STREAM_TIMERS st = {100, 20000, 40000, 90000};
        Marlo::ZVUdpStream_SetTimers(&st);
        m_iLink = Open(&m_owner);
        ASSERT_GE(m_iLink, 0);
        m_pLink = Link(m_iLink);
        ASSERT_NE(nullptr, m_pLink);
        m_wPort = PortOf(m_pLink);
        ASSERT_NE(0, m_wPort);
    }
    void TearDown() override
    {
        // Clients go first, then the link, and the core last, since closing handles needs it
        // running. gtest calls TearDown after a failed SetUp too, hence the check on m_iLink.
        for (int h : m_clients) {
            Interim_ZVUDP_Close(h);
        }
        if (m_iLink >= 0) {
            Interim_DestroyServerLink(m_iLink);
        }
        ZVUDP_STREAM_TIMERS st = {1000, 20000, 40000, 90000};
        Marlo::ZVUdpStream_SetTimers(&st);
        Marlo::ZVUdpStream_SetFirstBlockTimeout(30000);
        CoreBase_Fini();
    }
    // Static, so a test can open a second link with an owner of its own. Port 0 leaves the choice
    // to the system. The multipliers of 2 matter to the socket buffer test, which shows that they
    // do not size the buffers.
    static int Open(StreamOwner* pOwner, WORD wPort = 0)
    {
        INTER_SERVER_LINK_COND st;
        memset(&st, 0, sizeof(st));
        st.pLocalIP = const_cast<char*>("127.0.0.1");
        st.wPort = wPort;
        st.byProType = ENUM_LINK_TYPE_ZVUDP_STREAM;
        st.fnServerDataCB = &StreamOwner::OnEvent;
        st.pUser = pOwner;
        st.dwSendMult = 2;
        st.dwRecvMult = 2;
        return Interim_CreateServerLink(&st);
    }
    static CServerLinkZVUDPStream* Link(int h)
    {
        Marlo::CServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetServerLinkMgr();
        return pMgr == nullptr ? nullptr : dynamic_cast<CServerLinkZVUDPStream*>(pMgr->GetMember(h));
    }
    static WORD PortOf(CServerLinkZVUDPStream* p)
    {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname((int)COM_ZVUDP_GetSocket(p->GetZVUDPHandle()), (sockaddr*)&a, &len);
        return ntohs(a.sin_port);
    }
    // The handle is listed before the connect, so a client that fails to connect is closed as
    // well. EXPECT is used because gtest's ASSERT cannot leave a function that returns a value.
    int Client()
    {
        int h = CreateStreamClient();
        EXPECT_GE(h, 0);
        m_clients.push_back(h);
        ZVUDP_SOCKADDR st = Local(m_wPort);
        return COM_ZVUDP_Connect(h, &st, 5000) ? h : -1;
    }
    /* A connected client whose first block reached the owner: its connection handle there. */
    int Accepted(int hClient, const Bytes& first)
    {
        // The count is taken before sending, so earlier connections do not satisfy the wait. The
        // new one is then found by its first block, and the first match wins, so clients of one
        // test need different first blocks. The result is the link's handle for the connection,
        // not the client's own.
        const size_t uBefore = m_owner.Count(ENUM_R_LINK_STATUS_NEW);
        if (!SendBlock(hClient, first) ||
            !WaitUntil([&] { return m_owner.Count(ENUM_R_LINK_STATUS_NEW) > uBefore; }, 10000)) {
            return -1;
        }
        for (const Ev& e : m_owner.Events()) {
            if (e.dwMsgType == ENUM_R_LINK_STATUS_NEW && e.dwLinkType == ENUM_LINK_TYPE_ZVUDP_STREAM &&
                e.data == first) {
                return e.iAccept;
            }
        }
        return -1;
    }
    // Returns the byte count, or -1 when the link refuses. The casts are there because the
    // structure has non-const pointers.
    int Send(int iAccept, const Bytes& v)
    {
        INTER_SERVER_SEND_DATA st;
        memset(&st, 0, sizeof(st));
        st.szIP = const_cast<char*>("127.0.0.1");
        st.iAcceptHandle = iAccept;
        st.pData = const_cast<BYTE*>(v.data());
        st.dwDataLen = (DWORD)v.size();
        return Interim_ServerLinkSendData(m_iLink, &st);
    }

    StreamOwner m_owner;
    int m_iLink = -1;
    CServerLinkZVUDPStream* m_pLink = nullptr;
    WORD m_wPort = 0;
    std::vector<int> m_clients;
};

TEST_F(StreamServerLink, SeveralClientsDeliverInOrderWithTheOwnersStreamHandle)
{
    const int CLIENTS = 4;
    const int BLOCKS = 120;
    std::vector<int> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.push_back(Client());
        ASSERT_GE(clients.back(), 0) << "client " << c;
    }
    std::vector<std::thread> senders;
    std::atomic<int> iFailed{0};
    for (int c = 0; c < CLIENTS; ++c) {
        // One thread per client, so blocks of different connections interleave at the link while
        // each connection must still keep its own order.
        senders.emplace_back([&, c] {
            for (int s = 0; s < BLOCKS; ++s) {
                // Failures are counted and checked after the join, because an ASSERT in this
                // lambda would end only the thread's function and not the test.
                iFailed += SendBlock(clients[c], Block(c, s)) ? 0 : 1;
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    ASSERT_EQ(0, iFailed.load());
    // Waits for 4 * 120 = 480 blocks in total. A surplus ends the wait too, and the exact count
    // per connection below then catches it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            size_t n = 0;
            for (auto& kv : m_owner.Blocks()) {
                n += kv.second.size();
            }
            return n >= (size_t)(CLIENTS * BLOCKS);
        },
        30000));
    auto blocks = m_owner.Blocks();
    ASSERT_EQ((size_t)CLIENTS, blocks.size());
    std::vector<bool> seen(CLIENTS, false);
    for (auto& kv : blocks) {
        ASSERT_EQ((size_t)BLOCKS, kv.second.size());
        // The connection handle does not tell which client is behind it, so byte 0 of the first
        // block does: Block(2, 0) starts with 2. If two connections claimed the same client, one
        // entry of seen would stay false.
        const int c = kv.second[0][0];
        ASSERT_LT(c, CLIENTS);
        seen[c] = true;
        for (int s = 0; s < BLOCKS; ++s) {
            ASSERT_EQ(Block(c, s), kv.second[s]) << "connection " << kv.first << " block " << s;
        }
        EXPECT_EQ(1000 + kv.first, m_pLink->GetStreamHandle(kv.first));
    }
    EXPECT_EQ(std::vector<bool>(CLIENTS, true), seen);
    // One new-connection event per client, with -1 offered; every later event carries the kept handle.
    EXPECT_EQ((size_t)CLIENTS, m_owner.Count(ENUM_R_LINK_STATUS_NEW));
    for (const Ev& e : m_owner.Events()) {
        EXPECT_EQ((DWORD)ENUM_LINK_TYPE_ZVUDP_STREAM, e.dwLinkType);
        EXPECT_EQ("127.0.0.1", e.strIP);
        EXPECT_NE(0, e.wPort);
        EXPECT_EQ(e.dwMsgType == ENUM_R_LINK_STATUS_NEW ? -1 : 1000 + e.iAccept, e.iStream);
    }
    EXPECT_EQ(0u, m_pLink->GetDroppedCount());
}

TEST_F(StreamServerLink, SendDataReachesTheClientAndRefusesForeignHandles)
{
    const int h = Client();
    ASSERT_GE(h, 0);
    const int iAccept = Accepted(h, Bytes{'h', 'i'});
    ASSERT_GE(iAccept, 0);
    // 1500 bytes is the longest answer accepted; the last row of the table below tries 1501 on the
    // same connection.
    Bytes answer(1500);
    for (size_t i = 0; i < answer.size(); ++i) {
        answer[i] = (BYTE)(i * 7);
    }
    ASSERT_EQ(1500, Send(iAccept, answer));
    BYTE abyBuf[2000];
    ASSERT_EQ(1500, COM_ZVUDP_RecvFrom(h, abyBuf, sizeof(abyBuf), nullptr, 5000));
    EXPECT_EQ(answer, Bytes(abyBuf, abyBuf + 1500));

    // A second link gives a handle that is valid and connected but belongs to another father, so a
    // check for a live handle alone would let it through.
    StreamOwner other;
    const int iOther = Open(&other);
    ASSERT_GE(iOther, 0);
    const int hOther = CreateStreamClient();
    ASSERT_GE(hOther, 0);
    m_clients.push_back(hOther);
    ZVUDP_SOCKADDR st = Local(PortOf(Link(iOther)));
    ASSERT_TRUE(COM_ZVUDP_Connect(hOther, &st, 5000));
    ASSERT_TRUE(SendBlock(hOther, Bytes{'x'}));
    ASSERT_TRUE(WaitUntil([&] { return other.Count(ENUM_R_LINK_STATUS_NEW) == 1; }, 10000));
    const int iOtherAccept = other.Events()[0].iAccept;
    struct Row {
        const char* szName;
        int iAccept;
        int iLen;
    } rows[] = {
        {"minusOne", -1, 10},
        {"pastTheTable", SERVER_LINK_STREAM_TABLE_SIZE, 10},
        {"theFatherItself", m_pLink->GetZVUDPHandle(), 10},
        {"theClientsOwnHandle", h, 10},
        {"anotherLinksConnection", iOtherAccept, 10},
        {"tooLongForOneDatagram", iAccept, 1501},
    };
    // The same 1501 bytes back every row, so a length of 10 stays well inside the buffer, and in
    // the last row only the length is wrong.
    Bytes big(1501, 0x55);
    for (const Row& r : rows) {
        INTER_SERVER_SEND_DATA sd;
        memset(&sd, 0, sizeof(sd));
        sd.iAcceptHandle = r.iAccept;
        sd.pData = big.data();
        sd.dwDataLen = (DWORD)r.iLen;
        EXPECT_EQ(-1, Interim_ServerLinkSendData(m_iLink, &sd)) << r.szName;
    }
    EXPECT_EQ(-1, Interim_CloseAcceptHandle(m_iLink, iOtherAccept)) << "another link's connection stays";
    EXPECT_EQ(-1, Interim_CloseAcceptHandle(m_iLink, m_pLink->GetZVUDPHandle())) << "the father stays";
    EXPECT_EQ(-1, Interim_CloseAcceptHandle(m_iLink, SERVER_LINK_STREAM_TABLE_SIZE));
    // Shows that the refused close had no effect: the other link's connection still delivers, now
    // as a data event.
    ASSERT_TRUE(SendBlock(hOther, Bytes{'y'}));
    EXPECT_TRUE(WaitUntil([&] { return other.Count(ENUM_R_LINK_STATUS_DATA) == 1; }, 10000));
    ASSERT_EQ(3, Send(iAccept, Bytes{'a', 'g', 'n'})) << "the father still serves";
    EXPECT_EQ(3, COM_ZVUDP_RecvFrom(h, abyBuf, sizeof(abyBuf), nullptr, 5000));
    // TearDown knows only the fixture's link. This one reports to the local other, so it has to go
    // before the test returns.
    EXPECT_TRUE(Interim_DestroyServerLink(iOther));
}

TEST_F(StreamServerLink, OwnersCloseEndsTheConnectionAndForgetsItsHandle)
{
    const int h = Client();
    ASSERT_GE(h, 0);
    const int iAccept = Accepted(h, Bytes{1, 2, 3});
    ASSERT_GE(iAccept, 0);
    ASSERT_EQ(1u, ChildCount(m_pLink->GetZVUDPHandle()));
    EXPECT_EQ(0, Interim_CloseAcceptHandle(m_iLink, iAccept));
    // The stream handle is forgotten as soon as the close returns, while the child itself
    // disappears later, which is why its count is polled.
    EXPECT_EQ(-1, m_pLink->GetStreamHandle(iAccept));
    ASSERT_TRUE(WaitUntil([&] { return ChildCount(m_pLink->GetZVUDPHandle()) == 0; }, 10000));
    // What the client still sends reaches no one.
    for (int i = 0; i < 5; ++i) {
        // The result is ignored, since the client may have learned of the close already and then
        // refuse to send.
        COM_ZVUDP_SendTo(h, "late", 4, nullptr, 0);
    }
    // An event that must not come cannot be waited for, so the test gives it 300 ms to show up.
    VDL_Sleep(300);
    EXPECT_EQ(0u, m_owner.Count(ENUM_R_LINK_STATUS_DATA));
    EXPECT_EQ(-1, Interim_CloseAcceptHandle(m_iLink, iAccept)) << "gone already";
}

TEST_F(StreamServerLink, ClientsCloseIsTheStopEventWithTheKeptHandle)
{
    const int h = Client();
    ASSERT_GE(h, 0);
    const int iAccept = Accepted(h, Bytes{9});
    ASSERT_GE(iAccept, 0);
    ASSERT_TRUE(SendBlock(h, Bytes{8}));
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(ENUM_R_LINK_STATUS_DATA) == 1; }, 10000));
    EXPECT_TRUE(Interim_ZVUDP_Close(h));
    // The client was closed just above; left in the list, TearDown would close the same handle
    // again.
    m_clients.clear();
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(ENUM_R_LINK_STATUS_STOP) == 1; }, 10000));
    const Ev last = m_owner.Events().back();
    EXPECT_EQ((DWORD)ENUM_R_LINK_STATUS_STOP, last.dwMsgType);
    EXPECT_EQ(iAccept, last.iAccept);
    EXPECT_EQ(1000 + iAccept, last.iStream);
    // After the client's close the owner can still close its side and gets 0. Compare the -1 for a
    // connection the owner has already closed itself.
    EXPECT_EQ(0, Interim_CloseAcceptHandle(m_iLink, iAccept));
    ASSERT_TRUE(WaitUntil([&] { return ChildCount(m_pLink->GetZVUDPHandle()) == 0; }, 10000));
}

TEST_F(StreamServerLink, OwnersRefusalEndsTheClientAndItsBlocksAreNotDelivered)
{
    // Two ways to refuse: answering 0, or answering 1 while leaving the stream handle at the
    // offered -1. Both must end the same way.
    struct Row {
        const char* szName;
        std::function<int(INTER_R_LINK_DATA*)> fn;
    } rows[] = {
        {"answersZero", [](INTER_R_LINK_DATA*) { return 0; }},
        {"keepsNoHandle", [](INTER_R_LINK_DATA*) { return 1; }},
    };
    DWORD dwDropped = m_pLink->GetDroppedCount();
    for (const Row& r : rows) {
        m_owner.SetNew(r.fn);
        // A raw socket with hand-built packets stands in for the client, so that the test can see
        // the FIN on the wire and can send on after being refused.
        RawPeer peer;
        Bytes syn(ZVUDP_STREAM_SYN_LEN);
        ZVUdpStream_BuildSyn(syn.data(), 7, 4242, 25);
        peer.SendTo(m_wPort, syn);
        int iChild = -1;
        // Up to ten reads of 500 ms, so at most about 5 seconds. Other packets are passed over;
        // the SYN_RET names the child that the data packets must carry.
        for (int i = 0; i < 10 && iChild < 0; ++i) {
            Bytes v = peer.Recv(500);
            ZVUDP_STREAM_PACKET st;
            if (!v.empty() && ZVUdpStream_Parse(v.data(), (int)v.size(), &st) == ZVUDP_STREAM_PARSE_OK &&
                st.byType == ZVUDP_STREAM_SYN_RET) {
                iChild = st.wLinkId;
            }
        }
        ASSERT_GE(iChild, 0) << r.szName;
        // The SYN alone is not shown to the owner. This first block, sequence 0 with 20 bytes,
        // brings the new-connection event that the owner refuses.
        Bytes data(ZVUDP_STREAM_HEAD_LEN + 20, 1);
        ZVUdpStream_BuildDataHead(data.data(), (WORD)iChild, 0, 20);
        peer.SendTo(m_wPort, data);
        bool bFin = false;
        for (int i = 0; i < 10 && !bFin; ++i) {
            Bytes v = peer.Recv(500);
            bFin = v.size() >= 16 && v[2] == ZVUDP_STREAM_FIN;
        }
        EXPECT_TRUE(bFin) << r.szName << ": the refused client is told";
        EXPECT_EQ(-1, m_pLink->GetStreamHandle(iChild)) << r.szName;
        // Each refusal counts exactly once; the increment carries the expected value on into the
        // next row.
        EXPECT_EQ(++dwDropped, m_pLink->GetDroppedCount()) << r.szName;
        // A second block, sequence 1, follows the refusal. The totals at the end, two new
        // connections and no data event, show that it was not delivered.
        ZVUdpStream_BuildDataHead(data.data(), (WORD)iChild, 1, 20);
        peer.SendTo(m_wPort, data);
        ASSERT_TRUE(WaitUntil([&] { return ChildCount(m_pLink->GetZVUDPHandle()) == 0; }, 5000)) << r.szName;
    }
    EXPECT_EQ(2u, m_owner.Count(ENUM_R_LINK_STATUS_NEW));
    EXPECT_EQ(0u, m_owner.Count(ENUM_R_LINK_STATUS_DATA));
}

TEST_F(StreamServerLink, StopDuringTrafficEndsCleanly)
{
    // Taken before the second link opens, so the threads of that link, its clients and the senders
    // all have to be gone at the end, while the fixture's own are part of the baseline.
    const int iThreads = ThreadBaseline();
    StreamOwner owner;
    int iLink = Open(&owner);
    ASSERT_GE(iLink, 0);
    const WORD wPort = PortOf(Link(iLink));
    std::vector<int> clients;
    for (int c = 0; c < 4; ++c) {
        int h = CreateStreamClient();
        ASSERT_GE(h, 0);
        clients.push_back(h);
        ZVUDP_SOCKADDR st = Local(wPort);
        ASSERT_TRUE(COM_ZVUDP_Connect(h, &st, 5000));
    }
    std::atomic<bool> bStop{false};
    std::vector<std::thread> senders;
    for (int c = 0; c < 4; ++c) {
        senders.emplace_back([&, c] {
            // The senders keep going through the destroy and after it, until bStop. The short
            // sleep after a failed send keeps them from spinning once the link is gone.
            for (int s = 0; !bStop; ++s) {
                Bytes v = Block(c, s);
                if (COM_ZVUDP_SendTo(clients[c], v.data(), (int)v.size(), nullptr, 0) <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    // More than 200 data events make sure that blocks are really flowing when the link is
    // destroyed.
    ASSERT_TRUE(WaitUntil([&] { return owner.Count(ENUM_R_LINK_STATUS_DATA) > 200; }, 20000));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Interim_DestroyServerLink(iLink));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The snapshot is taken right after the destroy returns, with the clients still sending, so a
    // callback that came late would change the count.
    const size_t uAtStop = owner.Events().size();
    VDL_Sleep(300);
    EXPECT_EQ(uAtStop, owner.Events().size()) << "nothing reaches the owner after the destroy";
    bStop = true;
    for (std::thread& t : senders) {
        t.join();
    }
    for (int h : clients) {
        EXPECT_TRUE(Interim_ZVUDP_Close(h));
    }
    EXPECT_EQ(iThreads, WaitThreadCount(iThreads, 10000));
    // Only the fixture's own father link is left in the layer.
    EXPECT_TRUE(WaitUntil([] { return Marlo::GetZVUDPLinkMgr()->GetCurrNum() == 1; }, 10000))
        << Marlo::GetZVUDPLinkMgr()->GetCurrNum();
    EXPECT_EQ(-1, Interim_ServerLinkSendData(iLink, nullptr));
}

TEST_F(StreamServerLink, SilentAndGarbageSendersAreBoundedAndDropped)
{
    // Only the fourth timer differs from the fixture, 1500 in place of 90000, which would outlast
    // the 20 second wait for the children to go.
    ZVUDP_STREAM_TIMERS st = {100, 20000, 40000, 1500};
    Marlo::ZVUdpStream_SetTimers(&st);
    const int iFather = m_pLink->GetZVUDPHandle();
    // 150 peers that say SYN and nothing more: at most 128 children, none offered to the owner.
    std::vector<std::unique_ptr<RawPeer>> silent;
    // The peers stay in the vector so that their sockets remain open and each SYN comes from a
    // different port, with its own number from 10000 to 10149.
    for (int i = 0; i < 150; ++i) {
        silent.emplace_back(new RawPeer());
        Bytes syn(ZVUDP_STREAM_SYN_LEN);
        ZVUdpStream_BuildSyn(syn.data(), 1, 10000 + (DWORD)i, 25);
        silent.back()->SendTo(m_wPort, syn);
    }
    // Stream packets that are short or name no child: the layer drops them.
    RawPeer garbage;
    const Bytes shortData = {0x00, 0x10, ZVUDP_STREAM_DATA, 0, 0, 5};
    for (int i = 0; i < 200; ++i) {
        Bytes data(ZVUDP_STREAM_HEAD_LEN + 8, (BYTE)i);
        ZVUdpStream_BuildDataHead(data.data(), (WORD)(i % 300), (DWORD)i, 8);
        garbage.SendTo(m_wPort, data);
        garbage.SendTo(m_wPort, shortData);
    }
    // The lower bound proves that many children were really created, so the later zero means they
    // were removed and not that none came. A father that was not found would read 0xFFFFFFFF and
    // pass here, but it fails the next check.
    ASSERT_TRUE(WaitUntil([&] { return ChildCount(iFather) >= 100; }, 10000));
    EXPECT_LE(ChildCount(iFather), 128u);
    ASSERT_TRUE(WaitUntil([&] { return ChildCount(iFather) == 0; }, 20000)) << ChildCount(iFather);
    EXPECT_EQ(0u, m_owner.Count(ENUM_R_LINK_STATUS_NEW));
    EXPECT_EQ(0u, m_owner.Count(ENUM_R_LINK_STATUS_DATA));
    EXPECT_EQ(0u, m_owner.Count(ENUM_R_LINK_STATUS_STOP)) << "never offered, never reported";
    // A real client is served afterwards.
    const int h = Client();
    ASSERT_GE(h, 0);
    EXPECT_GE(Accepted(h, Bytes{'o', 'k'}), 0);
}

TEST_F(StreamServerLink, ClientsThatConnectAndSendNoBlockAreEnded)
{
    // Clients send HEART after 150 ms of silence, which alone would keep a child for good.
    ZVUDP_STREAM_TIMERS st = {50, 150, 100000, 100000};
    Marlo::ZVUdpStream_SetTimers(&st);
    // Just one second for the first block, where TearDown restores 30000. With the other limits at
    // 100000, this is what can end a silent child within the waits below.
    Marlo::ZVUdpStream_SetFirstBlockTimeout(1000);
    const int iFather = m_pLink->GetZVUDPHandle();
    const int hQuiet = Client();
    ASSERT_GE(hQuiet, 0);
    // Does the same as the quiet client, but as a raw socket, so the FIN can be read from the
    // wire.
    RawPeer raw;
    Bytes syn(ZVUDP_STREAM_SYN_LEN);
    ZVUdpStream_BuildSyn(syn.data(), 3, 777, 25);
    raw.SendTo(m_wPort, syn);
    const int hTalking = Client();
    ASSERT_GE(hTalking, 0);
    const int iAccept = Accepted(hTalking, Bytes{'t'});
    ASSERT_GE(iAccept, 0);
    // All three children have to be seen before the limit ends two of them; the drop to 1 then
    // leaves just the talking client.
    ASSERT_TRUE(WaitUntil([&] { return ChildCount(iFather) == 3; }, 5000)) << ChildCount(iFather);
    ASSERT_TRUE(WaitUntil([&] { return ChildCount(iFather) == 1; }, 10000)) << ChildCount(iFather);
    bool bFin = false;
    for (int i = 0; i < 20 && !bFin; ++i) {
        Bytes v = raw.Recv(200);
        bFin = v.size() >= 16 && v[2] == ZVUDP_STREAM_FIN;
    }
    EXPECT_TRUE(bFin) << "the silent client is told";
    // The talking client stays well past the limit and is still served.
    VDL_Sleep(1500);
    EXPECT_EQ(1u, ChildCount(iFather));
    ASSERT_TRUE(SendBlock(hTalking, Bytes{'u'}));
    EXPECT_TRUE(WaitUntil([&] { return m_owner.Count(ENUM_R_LINK_STATUS_DATA) == 1; }, 10000));
    EXPECT_EQ(1u, m_owner.Count(ENUM_R_LINK_STATUS_NEW));
    EXPECT_EQ(0u, m_owner.Count(ENUM_R_LINK_STATUS_STOP)) << "the ended ones were never offered";
    EXPECT_EQ(1000 + iAccept, m_pLink->GetStreamHandle(iAccept));
}

TEST_F(StreamServerLink, PlainDatagramsReachTheOwnerAsUdp)
{
    RawPeer peer;
    const Bytes rtp = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 1, 0xDE, 0xAD};
    // Goes to the same port as the stream clients. As it is no stream packet, it is passed on
    // unchanged, with -1 for the connection and the sender's own port.
    peer.SendTo(m_wPort, rtp);
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(ENUM_R_LINK_STATUS_NEW, ENUM_LINK_TYPE_UDP) == 1; }));
    const Ev e = m_owner.Events()[0];
    EXPECT_EQ(rtp, e.data);
    EXPECT_EQ(-1, e.iAccept);
    EXPECT_EQ(peer.Port(), e.wPort);
    EXPECT_EQ("127.0.0.1", e.strIP);
}

int g_iAsserts = 0;
// Installed as the assert observer while the table below runs, so the test can tell that bad
// records were noticed as well as refused.
void CountAssert()
{
    ++g_iAsserts;
}

// Hands records straight to the link, without any network. The connection numbers 5, 6 and 7 are
// made up and have no child behind them, so the link's table is all that is tested.
TEST_F(StreamServerLink, RecordsOfTheLayer)
{
    // The owner keeps connection 5 and 7; connection 6 is answered 0.
    m_owner.SetNew([](INTER_R_LINK_DATA* p) {
        if (p->iAcceptHandle == 6) {
            return 0;
        }
        Marlo::CServerLinkBase::SetEventStreamHandle(p, 1000 + p->iAcceptHandle);
        return 1;
    });
    BYTE abyData[4] = {1, 2, 3, 4};
    // The rows build on each other and must stay in this order: data for 5 is accepted only
    // because newKept came before it, and data for 6 is refused because newAnsweredZero left no
    // handle. The last row offers -1 again for 5, not the earlier 1005.
    struct Row {
        const char* szName;
        int iType;
        DWORD dwStatus;
        int iHandle;
        int iWant;
        bool bEvent;   // the owner got an event
        int iStream;   // the stream handle it carried (when bEvent)
        bool bDropped; // counted as refused
    } rows[] = {
        {"raw", ENUM_ZVUDP_DATA_RAW, 0, -1, 1, true, 0, false},
        {"newKept", ENUM_ZVUDP_DATA_RUDP, ENUM_ZVUDP_RECV_FIRST, 5, 1, true, -1, false},
        {"dataOfKept", ENUM_ZVUDP_DATA_RUDP, ENUM_ZVUDP_RECV_DATA, 5, 1, true, 1005, false},
        {"newAnsweredZero", ENUM_ZVUDP_DATA_RUDP, ENUM_ZVUDP_RECV_FIRST, 6, 0, true, -1, true},
        {"dataWithoutHandle", ENUM_ZVUDP_DATA_RUDP, ENUM_ZVUDP_RECV_DATA, 6, 0, false, 0, true},
        {"stopWithoutHandle", ENUM_ZVUDP_DATA_RUDP, ENUM_ZVUDP_RECV_CLOSE, 6, 0, false, 0, true},
        {"newMinusOne", ENUM_ZVUDP_DATA_RUDP, ENUM_ZVUDP_RECV_FIRST, -1, 0, false, 0, true},
        {"newPastTheTable", ENUM_ZVUDP_DATA_RUDP, ENUM_ZVUDP_RECV_FIRST, SERVER_LINK_STREAM_TABLE_SIZE, 0, false, 0,
         true},
        {"dataPastTheTable", ENUM_ZVUDP_DATA_RUDP, ENUM_ZVUDP_RECV_DATA, 0x7FFFFFFF, 0, false, 0, true},
        {"stopNegative", ENUM_ZVUDP_DATA_RUDP, ENUM_ZVUDP_RECV_CLOSE, -5, 0, false, 0, true},
        {"unknownStatus", ENUM_ZVUDP_DATA_RUDP, 9, 5, 0, false, 0, true},
        {"unknownDataType", 7, 0, 5, 0, false, 0, true},
        {"stopOfKept", ENUM_ZVUDP_DATA_RUDP, ENUM_ZVUDP_RECV_CLOSE, 5, 1, true, 1005, false},
        {"newKeptOther", ENUM_ZVUDP_DATA_RUDP, ENUM_ZVUDP_RECV_FIRST, 7, 1, true, -1, false},
        {"newAgainOnAKeptHandleIsFresh", ENUM_ZVUDP_DATA_RUDP, ENUM_ZVUDP_RECV_FIRST, 5, 1, true, -1, false},
    };
    UTILS_ASSERT_OBSERVER fnOld = Utils_SetAssertObserver(&CountAssert);
    for (const Row& r : rows) {
        ZVUDP_RECV_DATA st;
        memset(&st, 0, sizeof(st));
        st.dwStatus = r.dwStatus;
        st.enumDataType = r.iType;
        st.iZVUDPHandle = r.iHandle;
        strcpy(st.szAddr, "127.0.0.1");
        st.wPort = 4000;
        st.pData = abyData;
        st.dwDataLen = sizeof(abyData);
        // Events and drops are compared with the values just before each record, so a row checks
        // its own effect and not the running total.
        const size_t uEvents = m_owner.Events().size();
        const DWORD dwDropped = m_pLink->GetDroppedCount();
        EXPECT_EQ(r.iWant, m_pLink->ProcessRecvedData(&st)) << r.szName;
        const std::vector<Ev> evs = m_owner.Events();
        // Fatal on purpose: the checks below read the last event, which would be the wrong one, or
        // none at all, if the count were off.
        ASSERT_EQ(uEvents + (r.bEvent ? 1 : 0), evs.size()) << r.szName;
        if (r.bEvent) {
            EXPECT_EQ(r.iHandle, evs.back().iAccept) << r.szName;
            EXPECT_EQ(Bytes(abyData, abyData + 4), evs.back().data) << r.szName;
            EXPECT_EQ(4000, evs.back().wPort) << r.szName;
            EXPECT_EQ(r.iType == ENUM_ZVUDP_DATA_RAW ? (DWORD)ENUM_LINK_TYPE_UDP : (DWORD)ENUM_LINK_TYPE_ZVUDP_STREAM,
                      evs.back().dwLinkType)
                << r.szName;
            // The raw row has no stream handle to compare. For stream records the status arrives
            // as the event's message type with the same value.
            if (r.iType == ENUM_ZVUDP_DATA_RUDP) {
                EXPECT_EQ(r.iStream, evs.back().iStream) << r.szName;
                EXPECT_EQ(r.dwStatus, evs.back().dwMsgType) << r.szName;
            }
        }
        EXPECT_EQ(dwDropped + (r.bDropped ? 1 : 0), m_pLink->GetDroppedCount()) << r.szName;
    }
    Utils_SetAssertObserver(fnOld);
    EXPECT_GT(g_iAsserts, 0);
    EXPECT_EQ(1005, m_pLink->GetStreamHandle(5));
    EXPECT_EQ(1007, m_pLink->GetStreamHandle(7));
    EXPECT_EQ(-1, m_pLink->GetStreamHandle(6));
    // A null record is answered 1, while the callback gives 0 when it has no link to pass the
    // record to.
    EXPECT_EQ(1, m_pLink->ProcessRecvedData(nullptr));
    // The callback answers -1 for a new client the owner did not keep: the layer then ends it.
    ZVUDP_RECV_DATA st;
    memset(&st, 0, sizeof(st));
    st.enumDataType = ENUM_ZVUDP_DATA_RUDP;
    st.dwStatus = ENUM_ZVUDP_RECV_FIRST;
    // The handler set at the top is still in place and answers 0 for connection 6.
    // ProcessRecvedData reports such a refusal as 0, and the callback turns it into -1.
    st.iZVUDPHandle = 6;
    EXPECT_EQ(-1, CServerLinkZVUDPStream::RecvZVUDPDataCB(m_pLink, &st));
    EXPECT_EQ(0, CServerLinkZVUDPStream::RecvZVUDPDataCB(nullptr, &st));
}

TEST_F(StreamServerLink, FixedSocketBuffersAndABusyPort)
{
    const int s = (int)COM_ZVUDP_GetSocket(m_pLink->GetZVUDPHandle());
    int iSend = 0, iRecv = 0;
    socklen_t len = sizeof(int);
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &iSend, &len);
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &iRecv, &len);
    // Linux reports twice what was set, capped by the system maxima; 2 and 2 would have doubled the
    // default sizes, far below these.
    auto Max = [](const char* szPath) {
        FILE* f = fopen(szPath, "r");
        long l = 0;
        if (f != nullptr) {
            if (fscanf(f, "%ld", &l) != 1) {
                l = 0;
            }
            fclose(f);
        }
        return l;
    };
    // Where wmem_max is 212992 and the constant is larger, the expected size is 2 * 212992 =
    // 425984.
    EXPECT_EQ(2 * std::min<long>(SERVER_LINK_STREAM_SEND_BUF, Max("/proc/sys/net/core/wmem_max")), iSend);
    EXPECT_EQ(2 * std::min<long>(SERVER_LINK_STREAM_RECV_BUF, Max("/proc/sys/net/core/rmem_max")), iRecv);
    StreamOwner owner;
    CoreBase_SetLastError(0);
    // The fixture's link already holds this port. The last error was cleared before, so the bind
    // error must come from this call.
    EXPECT_EQ(-1, Open(&owner, m_wPort));
    EXPECT_EQ(NET_LUM_BIND_SOCKET_ERROR, CoreBase_GetLastError());
}

} // namespace

namespace {

// An address text with a colon makes an IPv6 link; its clients come from ::1.
TEST(ReliableUdpServerLinks, AnIPv6StreamLinkServesAnIPv6Client)
{
    ASSERT_TRUE(CoreBase_Init());
    {
        // The inner block makes owner and everything else local go before the core is stopped.
        StreamOwner owner;
        INTER_SERVER_LINK_COND st;
        memset(&st, 0, sizeof(st));
        st.pLocalIP = const_cast<char*>("::1");
        st.byProType = ENUM_LINK_TYPE_ZVUDP_STREAM;
        st.fnServerDataCB = &StreamOwner::OnEvent;
        st.pUser = &owner;
        const int iLink = Interim_CreateServerLink(&st);
        ASSERT_GE(iLink, 0);
        auto* p = dynamic_cast<CServerLinkZVUDPStream*>(GetCoreGlobalCtrl()->GetServerLinkMgr()->GetMember(iLink));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(VDL_AF_INET6, p->GetAf());
        sockaddr_in6 a{};
        socklen_t len = sizeof(a);
        getsockname((int)COM_ZVUDP_GetSocket(p->GetZVUDPHandle()), (sockaddr*)&a, &len);
        // Checked before sin6_port is read, since with another family the structure would not hold
        // an IPv6 address.
        ASSERT_EQ(AF_INET6, a.sin6_family);
        ZVUDP_CREATE_COND stCond;
        memset(&stCond, 0, sizeof(stCond));
        stCond.iAf = 23;
        stCond.enumType = ENUM_ZVUDP_TYPE_STREAM;
        stCond.enumMode = ENUM_ZVUDP_MODE_CLIENT;
        const int h = Interim_ZVUDP_Create(&stCond);
        ASSERT_GE(h, 0);
        ZVUDP_SOCKADDR stTo;
        memset(&stTo, 0, sizeof(stTo));
        strcpy(stTo.szAddr, "::1");
        stTo.wPort = ntohs(a.sin6_port);
        ASSERT_TRUE(COM_ZVUDP_Connect(h, &stTo, 5000));
        ASSERT_TRUE(SendBlock(h, Bytes{'s', 'i', 'x'}));
        ASSERT_TRUE(WaitUntil([&] { return owner.Count(ENUM_R_LINK_STATUS_NEW) == 1; }, 10000));
        const Ev e = owner.Events()[0];
        EXPECT_EQ("::1", e.strIP);
        EXPECT_EQ((Bytes{'s', 'i', 'x'}), e.data);
        EXPECT_TRUE(Interim_ZVUDP_Close(h));
        EXPECT_TRUE(Interim_DestroyServerLink(iLink));
    }
    CoreBase_Fini();
}

// Links of both reliable-UDP kinds still open, with a client each, at the core's last stop.
TEST(ReliableUdpServerLinks, TheLastStopEndsLinksLeftOpen)
{
    // Measured before the core starts, so its own threads have to be gone too, not just those of
    // the links and the client.
    const int iThreads = ThreadBaseline();
    ASSERT_TRUE(CoreBase_Init());
    StreamOwner owner;
    int aiLinks[2] = {-1, -1};
    const BYTE abyKinds[2] = {ENUM_LINK_TYPE_ZVUDP_STREAM, ENUM_LINK_TYPE_ZVUDP};
    for (int i = 0; i < 2; ++i) {
        INTER_SERVER_LINK_COND st;
        memset(&st, 0, sizeof(st));
        st.pLocalIP = const_cast<char*>("127.0.0.1");
        st.byProType = abyKinds[i];
        st.fnServerDataCB = &StreamOwner::OnEvent;
        st.pUser = &owner;
        aiLinks[i] = Interim_CreateServerLink(&st);
        ASSERT_GE(aiLinks[i], 0) << (int)abyKinds[i];
    }
    // The link at index 0 is the stream one; its port is needed for the client below.
    auto* pStream =
        dynamic_cast<CServerLinkZVUDPStream*>(GetCoreGlobalCtrl()->GetServerLinkMgr()->GetMember(aiLinks[0]));
    ASSERT_NE(nullptr, pStream);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname((int)COM_ZVUDP_GetSocket(pStream->GetZVUDPHandle()), (sockaddr*)&a, &len);
    const int h = CreateStreamClient();
    ASSERT_GE(h, 0);
    ZVUDP_SOCKADDR stTo = Local(ntohs(a.sin_port));
    ASSERT_TRUE(COM_ZVUDP_Connect(h, &stTo, 5000));
    ASSERT_TRUE(SendBlock(h, Bytes{'z'}));
    ASSERT_TRUE(WaitUntil([&] { return owner.Count(ENUM_R_LINK_STATUS_NEW) == 1; }, 10000));
    // Neither the links nor the client have been closed at this point, so the core has to end them
    // itself. The owner is still in scope and can take events that arrive meanwhile.
    EXPECT_TRUE(CoreBase_Fini());
    EXPECT_EQ(iThreads, WaitThreadCount(iThreads, 10000));
}

} // namespace
