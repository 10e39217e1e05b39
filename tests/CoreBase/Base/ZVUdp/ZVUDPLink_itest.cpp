// Stream-mode links through the function interface on 127.0.0.1: a father with three clients through
// a lossy relay delivers every block in order, UPPER_DATA goes back to a client, a raw datagram reaches
// the owner unchanged, the 129th client is refused, keep-alive runs on a shortened clock, the owner's
// refusal closes a client, and a closed child leaves its father's table.
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceZVUdp.h"
#include "LossyRelay.h"
#include "Wait.h"
#include "ZVUDPLink.h"
#include "ZVUdpGuard.h"
#include "ZVUdpStreamWire.h"
#include "ZVUdpTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using Marlo::ZVUDP_STREAM_TIMERS;
using zepa_test::WaitUntil;
using zvudp_test::Local;
using zvudp_test::RawPeer;
using zvudp_test::RecordStore;

// Clears the structure first, so fields not set here are zero. The caller owns the handle and must
// close it.
int CreateStream(int iMode)
{
    ZVUDP_CREATE_COND st;
    memset(&st, 0, sizeof(st));
    st.iAf = 2;
    st.enumType = ENUM_ZVUDP_TYPE_STREAM;
    st.enumMode = iMode;
    return Interim_ZVUDP_Create(&st);
}

WORD SocketPort(int iHandle)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(COM_ZVUDP_GetSocket(iHandle), (sockaddr*)&a, &len);
    return ntohs(a.sin_port);
}

// Reads the father's table size under a guard held until return. A handle that yields no stream
// link gives 0xFFFFFFFF rather than 0, so a wait for an empty table can't succeed just because the
// father is gone.
DWORD LinkCount(int iHandle)
{
    Marlo::CRWGuard guard(iHandle);
    Marlo::CZVUDPLink* p = dynamic_cast<Marlo::CZVUDPLink*>(guard.Get());
    return p != nullptr ? p->GetLinkCount() : 0xFFFFFFFF;
}

// The first four bytes hold the client and a 24-bit block number, so uLen must be at least 4. The
// rest is a fill that differs between neighbouring blocks: client 2, block 40 gives 282, cut to
// 26.
Bytes Block(DWORD dwClient, DWORD dwSeq, size_t uLen)
{
    Bytes v(uLen, (BYTE)(dwSeq * 7 + dwClient));
    v[0] = (BYTE)dwClient;
    v[1] = (BYTE)(dwSeq >> 16);
    v[2] = (BYTE)(dwSeq >> 8);
    v[3] = (BYTE)dwSeq;
    return v;
}

/* A SYN from a raw peer; the SYN reply's child id, or -1 when none came. */
int RawConnect(RawPeer& peer, WORD wFatherPort, DWORD dwCode, WORD wOwnLink = 1)
{
    Bytes syn(ZVUDP_STREAM_SYN_LEN);
    ZVUdpStream_BuildSyn(syn.data(), wOwnLink, dwCode, 25);
    peer.SendTo(wFatherPort, syn);
    // The SYN goes out once, and then up to five datagrams or 400 ms waits are spent looking for
    // the reply. A refusal therefore takes about two seconds to show as -1.
    for (int i = 0; i < 5; ++i) {
        Bytes v = peer.Recv(400);
        ZVUDP_STREAM_PACKET st;
        if (!v.empty() && ZVUdpStream_Parse(v.data(), (int)v.size(), &st) == ZVUDP_STREAM_PARSE_OK &&
            st.byType == ZVUDP_STREAM_SYN_RET && st.dwRecognizeCode == dwCode) {
            return st.wLinkId;
        }
    }
    return -1;
}

class StreamLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        CoreBase_Init();
        ZVUDP_STREAM_TIMERS st = {1000, 20000, 40000, 90000};
        // The timers are set by a free function and not per link, so each test sets them again;
        // otherwise the short ones of the keep-alive test would carry over.
        Marlo::ZVUdpStream_SetTimers(&st);
        m_iFather = CreateStream(ENUM_ZVUDP_MODE_SERVER);
        ASSERT_GE(m_iFather, 0);
        ZVUDP_SOCKADDR stLocal = Local(0);
        ASSERT_TRUE(Interim_ZVUDP_Bind(m_iFather, &stLocal));
        ASSERT_TRUE(Interim_ZVUDP_Listen(m_iFather, this, &StreamLink::OnRecv));
        m_wPort = SocketPort(m_iFather);
        ASSERT_NE(0, m_wPort);
    }
    // Runs even when SetUp stopped at a failed assertion, hence the check on the father's handle.
    // Clients close first, while the father is still there to hear them.
    void TearDown() override
    {
        for (int h : m_clients) {
            Interim_ZVUDP_Close(h);
        }
        if (m_iFather >= 0) {
            Interim_ZVUDP_Close(m_iFather);
        }
        CoreBase_Fini();
    }
    // Records before it decides, so a refused block still counts as one FIRST record. Returning -1
    // is the owner's refusal, and it can only happen on a child's first block.
    static int OnRecv(void* pUser, ZVUDP_RECV_DATA* p)
    {
        StreamLink* pThis = static_cast<StreamLink*>(pUser);
        RecordStore::OnRecv(&pThis->m_store, p);
        if (p->dwStatus == ENUM_ZVUDP_RECV_FIRST && p->enumDataType == ENUM_ZVUDP_DATA_RUDP && pThis->m_bRefuse) {
            return -1;
        }
        return 0;
    }
    int Client(WORD wPort, int iTimeOut = 5000)
    {
        int h = CreateStream(ENUM_ZVUDP_MODE_CLIENT);
        EXPECT_GE(h, 0);
        // Stored before connecting, so TearDown also closes a handle whose connect failed.
        m_clients.push_back(h);
        ZVUDP_SOCKADDR st = Local(wPort);
        return COM_ZVUDP_Connect(h, &st, iTimeOut) ? h : -1;
    }
    /* The data records by child handle, in arrival order. */
    std::map<int, std::vector<Bytes>> DataByChild()
    {
        // Built from a new copy of the records on each call. Order holds within one child; the map
        // says nothing about the order between children.
        std::map<int, std::vector<Bytes>> out;
        for (const auto& r : m_store.Records()) {
            if (r.iType == ENUM_ZVUDP_DATA_RUDP && r.dwStatus != ENUM_ZVUDP_RECV_CLOSE) {
                out[r.iHandle].push_back(r.data);
            }
        }
        return out;
    }

    RecordStore m_store;
    // Set by the test while the callback may read it on another thread.
    std::atomic<bool> m_bRefuse{false};
    int m_iFather = -1;
    WORD m_wPort = 0;
    std::vector<int> m_clients;
};

TEST_F(StreamLink, ThreeClientsDeliverInOrderThroughALossyRelay)
{
    zepa_test::RelayParam param;
    param.dLoss = 0.05;
    param.iJitterUs = 2000;
    param.uSeed = 29;
    /* a relay speaks to the father from one address: one relay per client */
    std::vector<std::unique_ptr<zepa_test::LossyRelay>> relays;
    const DWORD BLOCKS = 200;
    const size_t LEN = 1200;
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        // Seeds 29, 30 and 31 give each relay its own pattern of losses.
        param.uSeed = 29 + (unsigned)i;
        relays.emplace_back(new zepa_test::LossyRelay(m_wPort, param));
        int h = Client(relays.back()->Port());
        ASSERT_GE(h, 0) << "client " << i;
        clients.push_back(h);
    }
    // The clients take turns block by block, so the father has to keep three streams apart at the
    // same time.
    for (DWORD s = 0; s < BLOCKS; ++s) {
        for (DWORD c = 0; c < 3; ++c) {
            Bytes v = Block(c, s, LEN);
            ASSERT_EQ((int)LEN, COM_ZVUDP_SendTo(clients[c], v.data(), (int)v.size(), nullptr, 0));
        }
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            size_t n = 0;
            for (auto& kv : DataByChild()) {
                n += kv.second.size();
            }
            return n >= 3 * BLOCKS;
        },
        30000))
        << [&] {
               // The report is built only when the wait has failed, because gtest evaluates the
               // streamed message on failure alone.
               std::string str;
               for (auto& kv : DataByChild()) {
                   str += std::to_string(kv.first) + ":" + std::to_string(kv.second.size()) + " ";
               }
               for (const auto& r : m_store.Records()) {
                   if (r.dwStatus == ENUM_ZVUDP_RECV_CLOSE) {
                       str += "closed " + std::to_string(r.iHandle) + " ";
                   }
               }
               for (size_t i = 0; i < relays.size(); ++i) {
                   str += "relay " + std::to_string(i) + " dropped " + std::to_string(relays[i]->Dropped()) + " ";
               }
               return str;
           }();
    auto byChild = DataByChild();
    ASSERT_EQ(3u, byChild.size());
    std::vector<bool> seen(3, false);
    for (auto& kv : byChild) {
        ASSERT_EQ(BLOCKS, kv.second.size());
        // Child handles don't tell which client is behind them; the first byte of the block does.
        DWORD c = kv.second[0][0];
        ASSERT_LT(c, 3u);
        seen[c] = true;
        for (DWORD s = 0; s < BLOCKS; ++s) {
            ASSERT_EQ(Block(c, s, LEN), kv.second[s]) << "child " << kv.first << " block " << s;
        }
    }
    EXPECT_EQ(std::vector<bool>({true, true, true}), seen);
    int iFirst = 0;
    for (const auto& r : m_store.Records()) {
        iFirst += r.iType == ENUM_ZVUDP_DATA_RUDP && r.dwStatus == ENUM_ZVUDP_RECV_FIRST ? 1 : 0;
    }
    EXPECT_EQ(3, iFirst) << "only each child's first block says 0";
    for (auto& r : relays) {
        // Without a loss on each path, the in-order result would prove nothing about resending.
        EXPECT_GT(r->Dropped(), 0) << "the relay lost datagrams that were resent";
    }
}

TEST_F(StreamLink, UpperDataGoesBackToTheClient)
{
    int h = Client(m_wPort);
    ASSERT_GE(h, 0);
    Bytes v = Block(0, 0, 100);
    ASSERT_EQ(100, COM_ZVUDP_SendTo(h, v.data(), 100, nullptr, 0));
    ASSERT_TRUE(m_store.WaitCount(ENUM_ZVUDP_RECV_FIRST, 1, 5000));
    // The first record is the client's block, and its handle is the child to answer through.
    int iChild = m_store.Records()[0].iHandle;
    ASSERT_GE(iChild, 0);
    Bytes up(1500, 0x42);
    EXPECT_EQ(-1, COM_ZVUDP_SendTo(iChild, up.data(), 1501, nullptr, 0)) << "1511 bytes on the wire";
    // The head adds 10 bytes, so 1510 is the largest datagram that goes out; one byte more is
    // refused with -1.
    EXPECT_EQ(1500, COM_ZVUDP_SendTo(iChild, up.data(), 1500, nullptr, 0)) << "1510 bytes on the wire";
    BYTE abyBuf[2000];
    // The client never registered a callback, so it fetches the message itself and waits up to 3
    // seconds.
    EXPECT_EQ(1500, COM_ZVUDP_RecvFrom(h, abyBuf, sizeof(abyBuf), nullptr, 3000));
    EXPECT_EQ(0, memcmp(abyBuf, up.data(), 1500));
}

TEST_F(StreamLink, RawDatagramReachesTheOwnerWithHandleMinusOne)
{
    RawPeer peer;
    Bytes rtp = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF, 'x'};
    peer.SendTo(m_wPort, rtp);
    Bytes tiny = {0x00, 0x10};
    peer.SendTo(m_wPort, tiny);
    ASSERT_TRUE(WaitUntil([&] { return m_store.Records().size() >= 2; }, 5000));
    auto recs = m_store.Records();
    EXPECT_EQ(rtp, recs[0].data);
    EXPECT_EQ(tiny, recs[1].data) << "fewer than 3 bytes is raw too";
    for (const auto& r : recs) {
        EXPECT_EQ((int)ENUM_ZVUDP_DATA_RAW, r.iType);
        EXPECT_EQ(-1, r.iHandle);
        EXPECT_EQ("127.0.0.1", r.strAddr);
        EXPECT_EQ(peer.Port(), r.wPort);
    }
}

TEST_F(StreamLink, The129thClientIsRefused)
{
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 128; ++i) {
        peers.emplace_back(new RawPeer());
        // Each client has its own port and its own code, 1000 to 1127, so none can be taken for a
        // repeat of another.
        ASSERT_GE(RawConnect(*peers.back(), m_wPort, 1000 + i), 0) << "client " << i;
    }
    EXPECT_EQ(128u, LinkCount(m_iFather));
    RawPeer last;
    EXPECT_EQ(-1, RawConnect(last, m_wPort, 5000));
    EXPECT_EQ(128u, LinkCount(m_iFather));
    /* the same client again is the same child */
    int iAgain = RawConnect(*peers[0], m_wPort, 1000);
    // A repeated SYN must be answered even with the table full, and must not take a second place.
    EXPECT_GE(iAgain, 0);
    EXPECT_EQ(128u, LinkCount(m_iFather));
}

TEST_F(StreamLink, KeepAliveOnTheFastClock)
{
    ZVUDP_STREAM_TIMERS st = {50, 150, 100000, 700};
    // Replaces the timers from SetUp before either client connects, so both children live under
    // the short ones.
    Marlo::ZVUdpStream_SetTimers(&st);
    int h = Client(m_wPort);
    ASSERT_GE(h, 0);
    Bytes v = Block(0, 0, 10);
    ASSERT_EQ(10, COM_ZVUDP_SendTo(h, v.data(), 10, nullptr, 0));
    // Completes the handshake and then sends nothing more, so its child is the one that must time
    // out.
    RawPeer silent;
    int iSilent = RawConnect(silent, m_wPort, 777);
    ASSERT_GE(iSilent, 0);
    EXPECT_EQ(2u, LinkCount(m_iFather));
    ASSERT_TRUE(m_store.WaitCount(ENUM_ZVUDP_RECV_CLOSE, 1, 10000));
    // The owner's record and the removal from the table are separate events, so each is waited
    // for.
    ASSERT_TRUE(WaitUntil([&] { return LinkCount(m_iFather) == 1; }, 10000));
    /* the talking client's HEARTs keep its child for several server time-outs */
    VDL_Sleep(2500);
    EXPECT_EQ(1u, LinkCount(m_iFather));
    auto recs = m_store.Records();
    int iClose = 0;
    for (const auto& r : recs) {
        if (r.dwStatus == ENUM_ZVUDP_RECV_CLOSE) {
            ++iClose;
            // The link id from the SYN reply is also the child's handle, so the two can be
            // compared directly.
            EXPECT_EQ(iSilent, r.iHandle);
            EXPECT_EQ(16u, r.data.size());
        }
    }
    EXPECT_EQ(1, iClose);
}

TEST_F(StreamLink, OwnersRefusalClosesTheClient)
{
    m_bRefuse = true;
    RawPeer peer;
    int iChild = RawConnect(peer, m_wPort, 4242, 9);
    ASSERT_GE(iChild, 0);
    Bytes data(ZVUDP_STREAM_HEAD_LEN + 20, 1);
    // Sequence number 0 makes this the child's first block, the one the owner answers with a
    // refusal.
    ZVUdpStream_BuildDataHead(data.data(), (WORD)iChild, 0, 20);
    peer.SendTo(m_wPort, data);
    Bytes fin;
    // Other packets, such as ACKs, may come before the FIN, so up to ten reads look for it.
    for (int i = 0; i < 10 && fin.empty(); ++i) {
        Bytes v = peer.Recv(500);
        if (v.size() >= 16 && v[2] == ZVUDP_STREAM_FIN) {
            fin = v;
        }
    }
    ASSERT_FALSE(fin.empty()) << "the refused client is told";
    // The FIN is addressed to the client's own link id, the 9 it gave in its SYN, high byte first.
    EXPECT_EQ(9, (fin[4] << 8) | fin[5]);
    ASSERT_TRUE(WaitUntil([&] { return LinkCount(m_iFather) == 0; }, 5000));
    // The next block in sequence, sent to the closed child; it must not reach the owner.
    ZVUdpStream_BuildDataHead(data.data(), (WORD)iChild, 1, 20);
    peer.SendTo(m_wPort, data);
    // There is no event to wait for when nothing should happen, so the block just gets time to
    // arrive.
    VDL_Sleep(200);
    // This one is the refused block itself, recorded before the refusal was returned.
    EXPECT_EQ(1, m_store.Count(ENUM_ZVUDP_RECV_FIRST));
    EXPECT_EQ(0, m_store.Count(ENUM_ZVUDP_RECV_DATA));
}

TEST_F(StreamLink, ClosedChildLeavesTheTableAndTheFatherKeepsServing)
{
    RawPeer peer;
    int iChild = RawConnect(peer, m_wPort, 99);
    ASSERT_GE(iChild, 0);
    // Closes the child by the id from the SYN reply, which serves as its handle.
    EXPECT_TRUE(Interim_ZVUDP_Close(iChild));
    Bytes v = peer.Recv(1000);
    ASSERT_GE(v.size(), 16u);
    EXPECT_EQ(ZVUDP_STREAM_FIN, v[2]) << "the child's FIN";
    ASSERT_TRUE(WaitUntil([&] { return LinkCount(m_iFather) == 0; }, 5000));
    RawPeer next;
    // Children send through the father's socket, so closing one must leave it open for new
    // clients.
    EXPECT_GE(RawConnect(next, m_wPort, 100), 0) << "the shared socket is still open";
    int h = Client(m_wPort);
    ASSERT_GE(h, 0);
    EXPECT_TRUE(Interim_ZVUDP_Close(h));
    // The only client was closed just above; emptying the list keeps TearDown from closing that
    // handle again.
    m_clients.clear();
}

} // namespace
