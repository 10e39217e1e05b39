/*
 * Drives the TCP server link through its flat functions and, where those show too little, through
 * the link object behind the handle, over real loopback sockets. The fixture starts the core,
 * keeps the owners and link handles, and takes them down in an order that lets callbacks still at
 * the gate finish. In manager mode 1 the tests expect one new-connection event, after which the
 * socket belongs to the owner; in mode 0 they expect new, data and stop events for a connection
 * the link itself reads. Callbacks run on other threads, so tests wait on the owner's event
 * counts, a polled condition or the gate before they look at results.
 */
#include "ServerLinkTCP.h"

#include "ComInterfaceCoreBase_Link.h"

#include "LogCapture.h"
#include "ServerLinkMgr.h"
#include "ServerLinkTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <thread>
#include <unistd.h>

using namespace serverlink_test;
using zepa_test::CoreLogCapture;

namespace {

/* A started core with the server-link tag on and a short receive time-out, and the links a test made. */
class ServerLinkTest : public ::testing::Test {
protected:
    /* Before the start: the server-link pool's thread count (0 keeps the default). */
    virtual DWORD PoolThreads() const { return 0; }

    // The order matters: the pool size goes in before the log capture starts the core, while the
    // log tag and the receive time-out are set on the core once it runs. A failed step ends the
    // set-up, and gtest then skips the test body but still runs TearDown.
    void SetUp() override
    {
        // With the default of 0 no configuration call is made, so the pool keeps the size the core
        // gives it.
        if (PoolThreads() != 0) {
            COREBASE_INIT_CFG_THREADPOOL stPool;
            memset(&stPool, 0, sizeof(stPool));
            stPool.dwServerLinkMaxCount = PoolThreads();
            ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_THREADPOOL, &stPool));
        }
        // Debug level, because many tests find out what the link did by matching its log lines.
        m_pLog.reset(new CoreLogCapture(ENUM_LOG_LEVEL_DBG));
        ASSERT_TRUE(m_pLog->Started());
        ASSERT_TRUE(CoreBase_AddLogTag(SERVER_LINK_LOG_TAG));
        // One second bounds how long a mode 0 connection sits in a receive before it reports a
        // time-out; waits elsewhere in these tests are chosen to be longer than this.
        ASSERT_TRUE(CoreBase_SetRecvTimeOut(1000));
    }
    // Runs after a failed assertion too, so it must cope with links still open and handlers still
    // held. Links go before the owners, since a link calls its owner until it is destroyed.
    void TearDown() override
    {
        // A handler still held at the gate would keep the destroy below waiting, as the destroy
        // does not return while a callback is under way.
        m_gate.Open();
        for (int h : m_vecHandles) {
            Interim_DestroyServerLink(h);
        }
        m_pLog.reset();
        m_vecOwners.clear();
    }
    /* A manager-mode-1 link whose owner holds every new connection at the gate, then refuses it. */
    int CreateGatedLink(Owner** ppOwner)
    {
        Owner& owner = NewOwner();
        // The wait keeps a pool thread occupied for as long as the test wants, which is how the
        // small-pool tests fill the pool. Returning 0 afterwards leaves the closing of the socket
        // to the link.
        owner.SetHandler([this](INTER_R_LINK_DATA*) {
            m_gate.Wait();
            return 0;
        });
        *ppOwner = &owner;
        return Create(MakeCond(&owner, 1));
    }
    /* An owner that outlives every link of the test. */
    Owner& NewOwner()
    {
        // The vector holds pointers, so the reference handed out stays valid when later calls make
        // the vector grow.
        m_vecOwners.emplace_back(new Owner);
        return *m_vecOwners.back();
    }
    // Takes the record by value so that a test can pass the result of MakeCond directly.
    // Successful handles are noted for TearDown; a failed creation is passed back as it came and
    // leaves nothing to clean up.
    int Create(INTER_SERVER_LINK_COND stCond)
    {
        int h = Interim_CreateServerLink(&stCond);
        if (h >= 0) {
            m_vecHandles.push_back(h);
        }
        return h;
    }
    // Destroys a link before the test ends. The handle is forgotten first, otherwise TearDown
    // would destroy the same number a second time. A handle that is not in the list, such as -1
    // from a failed creation, is still passed on and the link manager's answer returned.
    BOOL Destroy(int h)
    {
        for (auto it = m_vecHandles.begin(); it != m_vecHandles.end(); ++it) {
            if (*it == h) {
                m_vecHandles.erase(it);
                break;
            }
        }
        return Interim_DestroyServerLink(h);
    }

    // Doubles as the running core for the test: it is made in SetUp after the pool configuration
    // and reset in TearDown once the links are gone.
    std::unique_ptr<CoreLogCapture> m_pLog;
    // Links still to be destroyed by TearDown; Destroy takes a handle out.
    std::vector<int> m_vecHandles;
    std::vector<std::unique_ptr<Owner>> m_vecOwners;
    Gate m_gate; /* handlers that wait for the test, released before the links go */
};

// Two pool threads are few enough for the gate to occupy both, so that further connections have to
// queue.
class ServerLinkSmallPoolTest : public ServerLinkTest {
protected:
    DWORD PoolThreads() const override { return 2; }
};

// With a single pool thread, one held callback is enough to keep the next accepted connection in
// the queue.
class ServerLinkOneThreadTest : public ServerLinkTest {
protected:
    DWORD PoolThreads() const override { return 1; }
};

} // namespace

// A refused creation gives -1, the resource error and exactly one log line naming the reason. The
// number in brackets is the link type that was asked for.
TEST_F(ServerLinkTest, CreationIsRefusedForKindsAndRecordsItCannotServe)
{
    Owner& owner = NewOwner();
    INTER_SERVER_LINK_COND stCond = MakeCond(&owner, 1);
    const struct {
        BYTE byProType;
        const char* szLine;
    } astKinds[] = {
        {ENUM_LINK_TYPE_MCAST, "CServerLinkMgr::NewMemoryObject, Invalid byProType[2]"},
        {ENUM_LINK_TYPE_TCP_SSL, "CServerLinkMgr::NewMemoryObject, Invalid byProType[19]"},
    };
    for (const auto& st : astKinds) {
        SCOPED_TRACE(st.byProType);
        stCond.byProType = st.byProType;
        // Cleared before each call so that an error left by the previous case cannot pass for this
        // one's.
        CoreBase_SetLastError(0);
        EXPECT_EQ(-1, Interim_CreateServerLink(&stCond));
        EXPECT_EQ(NET_LUM_RESOURCE_ERROR, CoreBase_GetLastError());
        EXPECT_EQ(1u, m_pLog->Matching(st.szLine).size());
    }
    CoreBase_SetLastError(0);
    // A null record gives the same error code as an unknown kind, so the log line is what tells
    // the two apart.
    EXPECT_EQ(-1, Interim_CreateServerLink(nullptr));
    EXPECT_EQ(NET_LUM_RESOURCE_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(1u, m_pLog->Matching("CServerLinkMgr::NewMemoryObject, pCond == NULL").size());
}

// Walks through the steps of a start that can fail and checks that the creation hands on the error
// of the step concerned: a bind error for a port in use, a parameter error for an address text
// that cannot be parsed.
TEST_F(ServerLinkTest, StartFailuresGiveTheStepsError)
{
    Owner& owner = NewOwner();
    int hFirst = Create(MakeCond(&owner, 1));
    ASSERT_GE(hFirst, 0);
    // Port 0 in the first record let the system choose, so the number actually bound has to be
    // asked for before a second link can collide with it.
    WORD wUsed = LinkPort(hFirst);
    ASSERT_NE(0, wUsed);

    const struct {
        const char* szIP;
        WORD wPort;
        int iError;
        const char* szLine;
    } astCases[] = {
        {"127.0.0.1", wUsed, NET_LUM_BIND_SOCKET_ERROR, "CServerLinkTCP::OpenLink, VDL_Bind Failed"},
        {"300.1.2.3", 0, NET_LUM_PARAM_ERROR, "CServerLinkBase::GetLocalAddress, VDL_MakeAddrByString Failed"},
        {"not-an-address", 0, NET_LUM_PARAM_ERROR, "CServerLinkTCP::OpenLink, GetLocalAddress Failed"},
    };
    for (const auto& st : astCases) {
        SCOPED_TRACE(st.szIP);
        CoreBase_SetLastError(0);
        EXPECT_EQ(-1, Create(MakeCond(&owner, 1, 0, st.szIP, st.wPort)));
        EXPECT_EQ(st.iError, CoreBase_GetLastError());
        // Checks for presence and not for a count, because the two unusable addresses may both
        // write the same lines.
        EXPECT_FALSE(m_pLog->Matching(st.szLine).empty());
    }
    // A failed start leaves nothing behind: the manager holds only the first link.
    EXPECT_EQ(1u, GetCoreGlobalCtrl()->GetServerLinkMgr()->GetCurrNum());
}

// An empty text means the IPv4 any-address, and a bracketed text is taken as IPv6.
TEST_F(ServerLinkTest, AddressTextsChooseFamilyAndAddress)
{
    Owner& owner = NewOwner();
    int hAny = Create(MakeCond(&owner, 1, 0, ""));
    ASSERT_GE(hAny, 0);
    VDL_SOCKADDR addr;
    // Asks the socket itself what it is bound to; the text the link keeps is compared separately,
    // so a link that reports one address and binds another would be caught.
    ASSERT_EQ(VDL_OK, VDL_GetAddrBySockFd(TcpLink(hAny)->GetSocket(), &addr, 0));
    char szText[64] = {0};
    VDL_GetAddrStringEx(&addr, szText, sizeof(szText));
    EXPECT_STREQ("0.0.0.0", szText);
    EXPECT_STREQ("0.0.0.0", TcpLink(hAny)->GetAddrText());
    EXPECT_EQ(VDL_AF_INET, TcpLink(hAny)->GetAf());

    int hSix = Create(MakeCond(&owner, 1, 0, "[::1]"));
    // A host without IPv6 cannot bind ::1. The IPv4 half has been checked by then, so the rest is
    // skipped and not failed.
    if (hSix < 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_EQ(VDL_AF_INET6, TcpLink(hSix)->GetAf());
    VDL_SOCKET c = Connect(LinkPort(hSix), VDL_AF_INET6);
    ASSERT_NE(VDL_INVALID_SOCKET, c);
    EXPECT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, 1));
    VDL_CloseSocket(c);
}

// Follows a mode 1 connection past the hand-over: the handler keeps the socket by returning 1, and
// from then on the test must read and close it, since the link no longer does.
TEST_F(ServerLinkTest, ModeOneHandsTheSocketOverAndRaisesNothingMore)
{
    Owner& owner = NewOwner();
    std::vector<VDL_SOCKET> vecKept;
    std::mutex mtx;
    owner.SetHandler([&](INTER_R_LINK_DATA* p) {
        std::lock_guard<std::mutex> guard(mtx);
        vecKept.push_back((VDL_SOCKET)p->sockAccept);
        return 1;
    });
    INTER_SERVER_LINK_COND stCond = MakeCond(&owner, 1);
    BYTE byOwner[INTER_OWNER_INFO_LEN];
    for (size_t i = 0; i < sizeof(byOwner); ++i) {
        // Distinct values 1, 2, 3 and so on make a byte that was moved or overwritten visible in
        // the comparison below.
        byOwner[i] = (BYTE)(i + 1);
    }
    memcpy(stCond.struOwnerInfo, byOwner, sizeof(byOwner));
    int h = Create(stCond);
    ASSERT_GE(h, 0);
    VDL_SOCKET c = Connect(LinkPort(h));
    ASSERT_NE(VDL_INVALID_SOCKET, c);
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, 1));
    ASSERT_TRUE(SendAll(c, "ping"));

    std::vector<Event> vec = owner.Events();
    ASSERT_EQ(1u, vec.size());
    EXPECT_EQ(ENUM_LINK_TYPE_TCP, (int)vec[0].dwLinkType);
    EXPECT_EQ(h, vec[0].iLinkHandle);
    // The first connection of a fresh link gets accept handle 0. The stream handle is -1 because
    // no owner has set one yet.
    EXPECT_EQ(0, vec[0].iAcceptHandle);
    EXPECT_EQ(-1, vec[0].iStreamHandle);
    // The owner block comes back with the stream handle in bytes 12-15.
    std::string strExpect(reinterpret_cast<const char*>(byOwner), sizeof(byOwner));
    int32_t iMinusOne = -1;
    // Of the bytes sent in, 13, 14, 15 and 16 are replaced by four 0xFF bytes, the 32-bit form of
    // -1; the rest of the block must come back unchanged.
    strExpect.replace(SERVER_LINK_STREAM_HANDLE_OFFSET, 4, reinterpret_cast<const char*>(&iMinusOne), 4);
    EXPECT_EQ(strExpect, vec[0].strOwner);

    // The owner reads on the socket itself; the link raised no data event for it.
    VDL_SOCKET s = vecKept.at(0);
    // Zeroed and larger than the four bytes expected, so the received text is terminated for the
    // string comparison.
    char buf[8] = {0};
    ASSERT_GT(VDL_WaitSocket(s, VDL_POLL_READ, 2000), 0);
    EXPECT_EQ(4, (int)recv(s, buf, sizeof(buf), 0));
    EXPECT_STREQ("ping", buf);
    // An event that must not come cannot be waited for, so the test gives the link 100 ms to raise
    // one by mistake and then counts again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, owner.Events().size());
    VDL_CloseSocket(s);
    VDL_CloseSocket(c);
}

// A handler result of 0 makes the link close the socket itself in either mode. Even in mode 0,
// where a served connection ends with a stop event, a refused one raises nothing after its
// new-connection event.
TEST_F(ServerLinkTest, RefusedConnectionIsClosedWithoutFurtherEvents)
{
    Owner& owner = NewOwner();
    owner.SetHandler([](INTER_R_LINK_DATA*) { return 0; });
    for (BYTE byMode : {0, 1}) {
        SCOPED_TRACE(byMode);
        int h = Create(MakeCond(&owner, byMode));
        ASSERT_GE(h, 0);
        WORD wPort = LinkPort(h);
        VDL_SOCKET c = Connect(wPort);
        if (c == VDL_INVALID_SOCKET) {
            // The refusal (a close with a reset) may come before the connect reads its outcome: the
            // connection was made and reset, not refused by the system.
            int iErr = errno;
            EXPECT_TRUE(iErr == EPIPE || iErr == ECONNRESET) << "port " << wPort << ": " << strerror(iErr);
            // One owner serves both rounds, so the expected total grows with the mode: 1 event in
            // the mode 0 round, 2 after the mode 1 round.
            ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, byMode + 1u));
        } else {
            bool bClosed = false;
            ReadToEnd(c, &bClosed);
            EXPECT_TRUE(bClosed);
            VDL_CloseSocket(c);
        }
        EXPECT_TRUE(Destroy(h));
    }
    // Both counts are 2, one per round, which leaves no room for a data or stop event from either
    // link.
    EXPECT_EQ(2u, owner.Events().size());
    EXPECT_EQ(2u, owner.EventsOf(ENUM_R_LINK_STATUS_NEW).size());
}

// Fixes the full order of events in mode 0: new, data, an empty data event carrying the close
// error, then stop with the same error. The handle 77 that the owner sets during the first event
// must come back in the later ones.
TEST_F(ServerLinkTest, ModeZeroReportsDataThenThePeersCloseWithTheKeptHandle)
{
    Owner& owner = NewOwner();
    owner.SetHandler([](INTER_R_LINK_DATA* p) {
        if (p->dwMsgType == ENUM_R_LINK_STATUS_NEW) {
            Marlo::CServerLinkBase::SetEventStreamHandle(p, 77);
        }
        return 1;
    });
    int h = Create(MakeCond(&owner, 0));
    ASSERT_GE(h, 0);
    VDL_SOCKET c = Connect(LinkPort(h));
    ASSERT_NE(VDL_INVALID_SOCKET, c);
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, 1));
    ASSERT_TRUE(SendAll(c, "hello"));
    // The peer closes only after its data was reported, so the close arrives as a read of its own.
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_DATA, 1));
    VDL_CloseSocket(c);
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_STOP, 1));

    std::vector<Event> vec = owner.Events();
    ASSERT_EQ(4u, vec.size());
    EXPECT_EQ(ENUM_R_LINK_STATUS_DATA, (int)vec[1].dwMsgType);
    EXPECT_EQ("hello", vec[1].strData);
    EXPECT_EQ(0u, vec[1].dwError);
    EXPECT_EQ(ENUM_R_LINK_STATUS_DATA, (int)vec[2].dwMsgType);
    EXPECT_EQ((DWORD)NET_LUM_SOCKETCLOSE_ERROR, vec[2].dwError);
    EXPECT_TRUE(vec[2].strData.empty());
    EXPECT_EQ(ENUM_R_LINK_STATUS_STOP, (int)vec[3].dwMsgType);
    EXPECT_EQ((DWORD)NET_LUM_SOCKETCLOSE_ERROR, vec[3].dwError);
    // Starts at 1 because the stream handle is set while event 0 is being handled. The accept
    // handle must stay the same from start to end, as it is what ties the events to one
    // connection.
    for (size_t i = 1; i < vec.size(); ++i) {
        EXPECT_EQ(77, vec[i].iStreamHandle);
        EXPECT_EQ(vec[0].iAcceptHandle, vec[i].iAcceptHandle);
    }
    // The slot is free again once the connection's work ended.
    EXPECT_TRUE(WaitUntil([&] { return TcpLink(h)->GetUsedSlotCount() == 0; }));
}

// The client connects and stays silent. A receive time-out is reported through a data event with
// an error and no bytes, and the connection goes on: no stop event may have come by then.
TEST_F(ServerLinkTest, ModeZeroReportsEachReceiveTimeOutAsAnEmptyDataEvent)
{
    Owner& owner = NewOwner();
    int h = Create(MakeCond(&owner, 0));
    ASSERT_GE(h, 0);
    VDL_SOCKET c = Connect(LinkPort(h));
    ASSERT_NE(VDL_INVALID_SOCKET, c);
    // The receive time-out set in SetUp is one second, so three seconds leave room for the event
    // to arrive.
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_DATA, 1, 3000));
    Event ev = owner.EventsOf(ENUM_R_LINK_STATUS_DATA).at(0);
    EXPECT_EQ((DWORD)NET_LUM_NETWORK_RECV_TIMEOUT, ev.dwError);
    EXPECT_TRUE(ev.strData.empty());
    EXPECT_TRUE(owner.EventsOf(ENUM_R_LINK_STATUS_STOP).empty());
    VDL_CloseSocket(c);
}

// With the head check on, the link holds back the first bytes until it can tell whether they are a
// command head. A head is stripped and its token goes out with the first data event; anything else
// is delivered whole, including bytes already held. In the last case "QZ" is held, "Xabcdefgh"
// then rules out the magic, and the owner receives all 11 bytes in one event.
TEST_F(ServerLinkTest, HeadCheckTakesTheCommandHeadOffTheFirstData)
{
    const std::string strHead = MakeHead();
    const std::string strToken = strHead.substr(SERVER_LINK_CMD_TOKEN_OFFSET, SERVER_LINK_CMD_TOKEN_LEN);
    const std::string strPlain(100, 'x');
    // Without a head the event's token field is expected to be zero bytes, and so it is for data
    // after the first event.
    const std::string strNoToken(SERVER_LINK_CMD_TOKEN_LEN, '\0');
    const struct {
        const char* szName;
        std::vector<std::string> vecSends; /* each a separate segment */
        std::string strData;               /* what the first data event carries */
        std::string strToken;
    } astCases[] = {
        {"head and 8 bytes", {strHead + "12345678"}, "12345678", strToken},
        {"exactly the head", {strHead}, "", strToken},
        {"no head", {strPlain}, strPlain, strNoToken},
        {"head in two reads", {strHead.substr(0, 20), strHead.substr(20) + "tail"}, "tail", strToken},
        {"two bytes held back then data", {"ab", strPlain}, "ab" + strPlain, strNoToken},
        {"magic split then no head", {"QZ", "Xabcdefgh"}, "QZXabcdefgh", strNoToken},
    };
    for (const auto& st : astCases) {
        SCOPED_TRACE(st.szName);
        Owner& owner = NewOwner();
        int h = Create(MakeCond(&owner, 0, 1));
        ASSERT_GE(h, 0);
        VDL_SOCKET c = Connect(LinkPort(h));
        ASSERT_NE(VDL_INVALID_SOCKET, c);
        ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, 1));
        for (const std::string& str : st.vecSends) {
            ASSERT_TRUE(SendAll(c, str));
            // TCP keeps no boundaries between sends. The pause lets the link read one piece before
            // the next arrives, without which the split cases would turn into single reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        // The first data event must be out before more is sent, or the second head could be joined
        // to the first read and counted as part of its data.
        ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_DATA, 1));
        // Later reads are delivered unchanged, even when they look like a head.
        ASSERT_TRUE(SendAll(c, strHead));
        ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_DATA, 2));
        std::vector<Event> vec = owner.EventsOf(ENUM_R_LINK_STATUS_DATA);
        EXPECT_EQ(st.strData, vec[0].strData);
        EXPECT_EQ(0u, vec[0].dwError);
        EXPECT_EQ(st.strToken, vec[0].strToken);
        EXPECT_EQ(strHead, vec[1].strData);
        EXPECT_EQ(strNoToken, vec[1].strToken);
        VDL_CloseSocket(c);
        ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_STOP, 1));
        EXPECT_TRUE(Destroy(h));
    }
}

// A head that announces 40 bytes, fewer than the 52 of a full head, ends the connection. The bytes
// after it never reach the owner, and the stop event carries error 0 because the link, not the
// network, ended the connection.
TEST_F(ServerLinkTest, HeadCheckEndsAConnectionWithAShortHeadLength)
{
    Owner& owner = NewOwner();
    int h = Create(MakeCond(&owner, 0, 1));
    ASSERT_GE(h, 0);
    VDL_SOCKET c = Connect(LinkPort(h));
    ASSERT_NE(VDL_INVALID_SOCKET, c);
    ASSERT_TRUE(SendAll(c, MakeHead(40) + "data"));
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_STOP, 1));
    EXPECT_TRUE(owner.EventsOf(ENUM_R_LINK_STATUS_DATA).empty());
    EXPECT_EQ(0u, owner.EventsOf(ENUM_R_LINK_STATUS_STOP).at(0).dwError);
    EXPECT_EQ(1u, m_pLog->Matching("CServerLinkTCP::TCPLinkProc, Invalid byCmdHeadLen[40]").size());
    bool bClosed = false;
    ReadToEnd(c, &bClosed);
    EXPECT_TRUE(bClosed);
    VDL_CloseSocket(c);
}

// Two bytes are too few to decide whether a head is coming, so the link holds them. When the peer
// closes before more arrives they must not be lost: they come out as an ordinary data event, ahead
// of the empty one that reports the close.
TEST_F(ServerLinkTest, HeadCheckDeliversBytesHeldBackWhenThePeerClosesEarly)
{
    Owner& owner = NewOwner();
    int h = Create(MakeCond(&owner, 0, 1));
    ASSERT_GE(h, 0);
    VDL_SOCKET c = Connect(LinkPort(h));
    ASSERT_NE(VDL_INVALID_SOCKET, c);
    ASSERT_TRUE(SendAll(c, "ab"));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    VDL_CloseSocket(c);
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_STOP, 1));
    std::vector<Event> vec = owner.EventsOf(ENUM_R_LINK_STATUS_DATA);
    ASSERT_EQ(2u, vec.size());
    EXPECT_EQ("ab", vec[0].strData);
    EXPECT_EQ(0u, vec[0].dwError);
    EXPECT_EQ((DWORD)NET_LUM_SOCKETCLOSE_ERROR, vec[1].dwError);
}

// Calls the head parser directly, with no connection involved, to see its verdict and the shift
// for reads split at chosen places. The shift counts bytes of the current read alone: a 52-byte
// head split after 30 gives 22 for the second read, because the first 30 were taken from the read
// before.
TEST_F(ServerLinkTest, CheckHeadDataResults)
{
    Owner& owner = NewOwner();
    int h = Create(MakeCond(&owner, 0, 1));
    ASSERT_GE(h, 0);
    Marlo::CServerLinkTCP* pLink = TcpLink(h);
    const std::string strHead = MakeHead();
    const struct {
        const char* szName;
        std::vector<std::string> vecReads;
        int iLast;     /* result of the last read */
        DWORD dwShift; /* bytes of the last read that belong to the head */
    } astCases[] = {
        {"whole head", {strHead + "xy"}, SERVER_LINK_HEAD_GO_ON, SERVER_LINK_CMD_HEAD_LEN},
        {"three bytes", {"QZB"}, SERVER_LINK_HEAD_MORE, 0},
        {"magic and more to come", {strHead.substr(0, 30)}, SERVER_LINK_HEAD_MORE, 0},
        {"rest of a head", {strHead.substr(0, 30), strHead.substr(30)}, SERVER_LINK_HEAD_GO_ON, 22},
        {"four bytes without magic", {"abcd"}, SERVER_LINK_HEAD_GO_ON, 0},
        {"52 bytes without magic", {std::string(52, 'z')}, SERVER_LINK_HEAD_GO_ON, 0},
        {"short head length", {MakeHead(51)}, SERVER_LINK_HEAD_CLOSE, 0},
    };
    for (const auto& st : astCases) {
        SCOPED_TRACE(st.szName);
        Marlo::SERVER_LINK_HEAD_STATE struHead;
        // The state carries held bytes from one read to the next, so it is cleared for each case
        // and shared by the reads within it.
        memset(&struHead, 0, sizeof(struHead));
        int iRet = -1;
        // A starting value no case expects, which shows that the parser writes the shift even when
        // it is 0.
        DWORD dwShift = 99;
        for (const std::string& str : st.vecReads) {
            iRet =
                pLink->CheckHeadData(reinterpret_cast<const BYTE*>(str.data()), (DWORD)str.size(), &struHead, &dwShift);
        }
        EXPECT_EQ(st.iLast, iRet);
        EXPECT_EQ(st.dwShift, dwShift);
    }
    Marlo::SERVER_LINK_HEAD_STATE struHead;
    memset(&struHead, 0, sizeof(struHead));
    DWORD dwShift = 0;
    // A null data pointer and a null shift pointer are each refused before anything is parsed,
    // with one log line apiece.
    EXPECT_EQ(SERVER_LINK_HEAD_CLOSE, pLink->CheckHeadData(nullptr, 4, &struHead, &dwShift));
    EXPECT_EQ(SERVER_LINK_HEAD_CLOSE,
              pLink->CheckHeadData(reinterpret_cast<const BYTE*>("abcd"), 4, &struHead, nullptr));
    EXPECT_EQ(2u, m_pLog->Matching("CServerLinkTCP::CheckHeadData, Invalid Param").size());
    // The head is 52 bytes long, so 53 held bytes is an impossible state; the parser must refuse
    // it instead of adding to it.
    struHead.dwHeld = 53;
    EXPECT_EQ(SERVER_LINK_HEAD_CLOSE,
              pLink->CheckHeadData(reinterpret_cast<const BYTE*>("abcd"), 4, &struHead, &dwShift));
    EXPECT_EQ(1u, m_pLog->Matching("CServerLinkTCP::CheckHeadData, Invalid dwCurCmdLen[53]").size());
}

// Covers a send from inside the data callback, a record with an unusable socket, a null record and
// a link that is gone. A successful send returns the number of bytes, here 7 for "echo me".
TEST_F(ServerLinkTest, SendDataReachesTheAcceptedSocketAndRefusesBadRecords)
{
    Owner& owner = NewOwner();
    std::atomic<int> iEcho{0};
    // Set by the test thread and read by the callback on another thread, hence atomic.
    std::atomic<int> h{-1};
    owner.SetHandler([&](INTER_R_LINK_DATA* p) {
        if (p->dwMsgType == ENUM_R_LINK_STATUS_DATA && p->dwError == 0 && p->dwDataLen > 0) {
            // Sent from inside the callback, as an owner answering a request does.
            INTER_SERVER_SEND_DATA st;
            memset(&st, 0, sizeof(st));
            st.pData = p->pData;
            st.dwDataLen = p->dwDataLen;
            st.sockAccept = p->sockAccept;
            iEcho.store(Interim_ServerLinkSendData(h, &st));
        }
        return 1;
    });
    h = Create(MakeCond(&owner, 0));
    ASSERT_GE(h, 0);
    VDL_SOCKET c = Connect(LinkPort(h));
    ASSERT_NE(VDL_INVALID_SOCKET, c);
    ASSERT_TRUE(SendAll(c, "echo me"));
    char buf[16] = {0};
    ASSERT_GT(VDL_WaitSocket(c, VDL_POLL_READ, 3000), 0);
    EXPECT_EQ(7, (int)recv(c, buf, sizeof(buf), 0));
    EXPECT_STREQ("echo me", buf);
    // The client can have the echo in hand before the callback has stored its result, so the value
    // is polled for.
    EXPECT_TRUE(WaitUntil([&] { return iEcho.load() == 7; }));

    INTER_SERVER_SEND_DATA st;
    memset(&st, 0, sizeof(st));
    st.sockAccept = -1;
    CoreBase_SetLastError(0);
    EXPECT_EQ(-1, Interim_ServerLinkSendData(h, &st));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(1u, m_pLog->Matching("CServerLinkTCP::SendData, Invalid Socket").size());
    EXPECT_EQ(-1, Interim_ServerLinkSendData(h, nullptr));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());

    VDL_CloseSocket(c);
    ASSERT_TRUE(Destroy(h));
    // A non-negative socket number gets past the objection to -1 above, so the error that follows
    // comes from the handle, whose link has been destroyed.
    st.sockAccept = 3;
    CoreBase_SetLastError(0);
    EXPECT_EQ(-1, Interim_ServerLinkSendData(h, &st));
    EXPECT_EQ(NET_LUM_ORDER_ERROR, CoreBase_GetLastError());
}

// Arranges for one callback to be running while another thread is inside the destroy. The send
// must then be refused with the order error, not block until the stop is over, since the stop in
// turn waits for this callback.
TEST_F(ServerLinkTest, SendFromACallbackAfterStopBeganFailsWith12WithoutWaitingForTheStop)
{
    /* the stop waits for the rest of the hold; the callback must send within it */
    const int LISTENER_HOLD_MS = 5000;
    Owner& owner = NewOwner();
    // 0 until the data callback starts, 1 while it waits for the stop, 2 once it has finished.
    std::atomic<int> iPhase{0};
    std::atomic<int> iSendRet{0};
    std::atomic<int> iSendError{0};
    std::atomic<int> h{-1};
    owner.SetHandler([&](INTER_R_LINK_DATA* p) {
        // One data event plays the scenario. New and stop events, empty time-out events and data
        // seen after phase 0 pass straight through, so the extra connections made below do not
        // disturb it.
        if (p->dwMsgType != ENUM_R_LINK_STATUS_DATA || p->dwDataLen == 0 || iPhase.load() != 0) {
            return 1;
        }
        iPhase.store(1); // the test thread destroys the link now
        Marlo::CServerLinkTCP* pLink = TcpLink(h);
        // the test puts the listener to sleep, then stops the link
        WaitUntil([&] { return !pLink->IsRunning(); }, 60000);
        INTER_SERVER_SEND_DATA st;
        memset(&st, 0, sizeof(st));
        st.pData = p->pData;
        st.dwDataLen = p->dwDataLen;
        st.sockAccept = p->sockAccept;
        iSendRet.store(Interim_ServerLinkSendData(h, &st));
        // Read straight after the send, before the close and destroy calls below can replace it.
        iSendError.store(CoreBase_GetLastError());
        // A close and a destroy of the own link from its callback do not wait for themselves.
        EXPECT_TRUE(Interim_CloseServerLink(h));
        // The close succeeds because it has nothing to wait for here, while the destroy is
        // refused: it would have to wait for the very callback it is called from.
        EXPECT_FALSE(Interim_DestroyServerLink(h));
        iPhase.store(2);
        return 1;
    });
    h = Create(MakeCond(&owner, 0));
    ASSERT_GE(h, 0);
    VDL_SOCKET c = Connect(LinkPort(h));
    ASSERT_NE(VDL_INVALID_SOCKET, c);
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, 1));
    // The callback is under way before the listener sleeps, so that the hold has to cover only the
    // stop's start and the callback's send.
    ASSERT_TRUE(SendAll(c, "x"));
    ASSERT_TRUE(WaitUntil([&] { return iPhase.load() == 1; }, 30000));
    // The stop closes the listening socket only after joining the listen thread, and a closed
    // listening socket is refused first (error 17). The listener is put to sleep after one more
    // accept, so the socket is still open while the callback sends.
    std::vector<VDL_SOCKET> vecHold;
    // The first connection made new-connection event 1, so n starts at 2 and is the total expected
    // after the next connect. If the listener spends the request before that accept, the value
    // reads 0 and another round follows, up to n = 5; if it is still pending, the loop ends with
    // the sleep ahead.
    for (size_t n = 2; TcpLink(h)->GetSleepRequest() == 0 && n < 6; ++n) {
        // A request read before the accept is spent before it: ask again.
        TcpLink(h)->SetSleepRequest(LISTENER_HOLD_MS);
        vecHold.push_back(Connect(LinkPort(h)));
        // A connection may have to sit out a whole hold of 5000 ms before it is accepted, so the
        // wait is that long plus a margin.
        ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, n, LISTENER_HOLD_MS + 5000));
    }
    ASSERT_EQ(LISTENER_HOLD_MS, TcpLink(h)->GetSleepRequest());
    // The new link is reported while the listener may still be handing the accept on; a stop that began
    // before it reads the request would end it without the hold.
    VDL_Sleep(1000);
    EXPECT_TRUE(Destroy(h));
    for (VDL_SOCKET s : vecHold) {
        VDL_CloseSocket(s);
    }
    // Phase 2 right after the destroy returns shows that the destroy waited for the running
    // callback to end.
    EXPECT_EQ(2, iPhase.load());
    EXPECT_EQ(-1, iSendRet.load());
    EXPECT_EQ(NET_LUM_ORDER_ERROR, iSendError.load());
    EXPECT_EQ(1u, m_pLog->Matching("CServerLinkTCP::SendData, Stopping").size());
    EXPECT_EQ(1u, m_pLog->Matching("Interim_DestroyServerLink, Called In Own CallBack").size());
    VDL_CloseSocket(c);
}

// Takes the stop in two steps, close and then destroy. After the close the port refuses clients
// but the handle remains valid; after the destroy the handle is empty, and both calls on it answer
// false.
TEST_F(ServerLinkTest, StopJoinsTheListenerAndFreesThePort)
{
    Owner& owner = NewOwner();
    int h = Create(MakeCond(&owner, 0));
    ASSERT_GE(h, 0);
    WORD wPort = LinkPort(h);
    VDL_SOCKET c = Connect(wPort);
    ASSERT_NE(VDL_INVALID_SOCKET, c);
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, 1));

    // Closing stops accepting; the connection already served ends with its close event.
    EXPECT_TRUE(Interim_CloseServerLink(h));
    EXPECT_EQ(VDL_INVALID_SOCKET, Connect(wPort));
    // No new bytes arrive on this connection, so its end may have to wait for the current receive
    // to run out, which takes up to the one second set in SetUp.
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_STOP, 1, 3000));
    EXPECT_TRUE(Destroy(h));
    EXPECT_FALSE(Interim_CloseServerLink(h));
    EXPECT_FALSE(Interim_DestroyServerLink(h));

    // The port is free: a new listener takes it.
    int hAgain = Create(MakeCond(&owner, 0, 0, "127.0.0.1", wPort));
    EXPECT_GE(hAgain, 0);
    VDL_CloseSocket(c);
    // One line, although both a close and a destroy were called: the first did the stopping. The
    // second link on the same port is still open here and has not logged a stop.
    EXPECT_EQ(1u, m_pLog->Matching("CServerLinkTCP::Stop, Addr[127.0.0.1:").size());
}

// Counts the process's threads before, during and after a link's life. One more while listening
// and the old number straight after the close prove that the close waits for the listen thread to
// end.
TEST_F(ServerLinkTest, CloseJoinsTheListenThread)
{
    // Linux lists a process's threads as entries of this directory. The count includes "." and
    // "..", which does no harm because results are only compared with one another.
    auto fnThreads = [] {
        int iCount = 0;
        DIR* pDir = opendir("/proc/self/task");
        while (pDir != nullptr && readdir(pDir) != nullptr) {
            ++iCount;
        }
        if (pDir != nullptr) {
            closedir(pDir);
        }
        return iCount;
    };
    // No log line (and so no log writer coming or going) meanwhile; the manager already made.
    ASSERT_TRUE(CoreBase_RemoveLogTag(SERVER_LINK_LOG_TAG));
    Owner& owner = NewOwner();
    // A first link is made and destroyed before counting, so that whatever is created once on
    // first use is already part of the base number.
    ASSERT_TRUE(Destroy(Create(MakeCond(&owner, 1))));
    int iBefore = fnThreads();
    int h = Create(MakeCond(&owner, 1));
    ASSERT_GE(h, 0);
    EXPECT_EQ(iBefore + 1, fnThreads());
    EXPECT_TRUE(Interim_CloseServerLink(h));
    EXPECT_EQ(iBefore, fnThreads());
    EXPECT_EQ(VDL_INVALID_SOCKET, TcpLink(h)->GetSocket());
    EXPECT_TRUE(Interim_CloseServerLink(h)); // a second close finds nothing to stop
    EXPECT_TRUE(Destroy(h));
    EXPECT_EQ(iBefore, fnThreads());
}

// Works on the slot table alone: no connection stands behind these slots. The table has 20480
// places, numbered 0 to 20479, and a full table answers -1.
TEST_F(ServerLinkTest, AcceptTableWrapsAndFreesSlots)
{
    Owner& owner = NewOwner();
    int h = Create(MakeCond(&owner, 0));
    ASSERT_GE(h, 0);
    Marlo::CServerLinkTCP* pLink = TcpLink(h);
    ASSERT_TRUE(Interim_CloseServerLink(h)); // nothing else takes slots meanwhile
    for (int i = 0; i < SERVER_LINK_ACCEPT_NUM; ++i) {
        ASSERT_EQ(i, pLink->AllocAcceptIndex());
    }
    EXPECT_EQ(-1, pLink->AllocAcceptIndex());
    Interim_ExitRecvThread(h, 3);
    // Slot 3 is the only free one, so the search has to go past the end of the table and start
    // over to find it.
    EXPECT_EQ(3, pLink->AllocAcceptIndex());
    Interim_ExitRecvThread(h, SERVER_LINK_ACCEPT_NUM - 1);
    EXPECT_EQ(SERVER_LINK_ACCEPT_NUM - 1, pLink->AllocAcceptIndex());

    CoreBase_SetLastError(0);
    // An index equal to the table size is the first one out of range.
    EXPECT_FALSE(pLink->DelAcceptIndex(SERVER_LINK_ACCEPT_NUM));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(1u, m_pLog->Matching("CServerLinkTCP::DelAcceptIndex, Invalid index[20480]").size());
    // The slots were taken by hand, so the test must give them back; the final count of 0 shows
    // that the full-table attempt above left nothing behind.
    for (int i = 0; i < SERVER_LINK_ACCEPT_NUM; ++i) {
        pLink->DelAcceptIndex(i);
    }
    EXPECT_EQ(0, pLink->GetUsedSlotCount());
}

// Ends a live connection from outside, by its slot. The exit call asks for the end and the wait
// call returns once the connection's work is over, which is why the stop event can be read
// afterwards without waiting for a count.
TEST_F(ServerLinkTest, ExitRecvThreadEndsAModeZeroConnection)
{
    Owner& owner = NewOwner();
    int h = Create(MakeCond(&owner, 0));
    ASSERT_GE(h, 0);
    VDL_SOCKET c = Connect(LinkPort(h));
    ASSERT_NE(VDL_INVALID_SOCKET, c);
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, 1));
    int iSlot = owner.EventsOf(ENUM_R_LINK_STATUS_NEW).at(0).iAcceptHandle;
    // Set before the exit, so that the stop event can carry it.
    Interim_SetPreviewHandle(h, iSlot, 55);
    Interim_ExitRecvThread(h, iSlot);
    Interim_WaitRecvThread(h, iSlot);
    std::vector<Event> vec = owner.EventsOf(ENUM_R_LINK_STATUS_STOP);
    ASSERT_EQ(1u, vec.size());
    EXPECT_EQ(55, vec[0].iStreamHandle);
    bool bClosed = false;
    ReadToEnd(c, &bClosed);
    EXPECT_TRUE(bClosed);
    VDL_CloseSocket(c);
}

// The handles are one below the range, one inside it with no link behind it, and one just past its
// end. The functions with a result must report failure; for those without one, returning normally
// is the whole test.
TEST_F(ServerLinkTest, FlatFunctionsOnEmptyOrForeignHandles)
{
    const int aiHandles[] = {-1, 5, SERVER_LINK_MGR_SIZE};
    for (int h : aiHandles) {
        SCOPED_TRACE(h);
        EXPECT_FALSE(Interim_CloseServerLink(h));
        EXPECT_EQ(-1, Interim_CloseAcceptHandle(h, 0));
        INTER_SERVER_SEND_DATA st;
        memset(&st, 0, sizeof(st));
        EXPECT_EQ(-1, Interim_ServerLinkSendData(h, &st));
        EXPECT_EQ(-1, Interim_SetInfo(h, 0, 9, nullptr, 0));
        EXPECT_FALSE(Interim_DestroyServerLink(h));
        Interim_ExitRecvThread(h, 0);
        Interim_SetPreviewHandle(h, 0, 1);
        Interim_WaitRecvThread(h, 0);
    }
    // A live TCP link: the base's accept-handle and info operations do nothing and answer 0.
    Owner& owner = NewOwner();
    int h = Create(MakeCond(&owner, 1));
    ASSERT_GE(h, 0);
    EXPECT_EQ(0, Interim_CloseAcceptHandle(h, 3));
    EXPECT_EQ(0, Interim_SetInfo(h, 3, 9, nullptr, 0));
    Interim_SetPreviewHandle(h, SERVER_LINK_ACCEPT_NUM, 1); // ignored
    Interim_WaitRecvThread(h, -1);                          // ignored
}

// The request is a single pending value that the listener takes and clears. The handler notes when
// each connection reaches it, and those times show whether the sleep happened and that it did not
// happen twice.
TEST_F(ServerLinkTest, SleepRequestDelaysTheNextAcceptOnce)
{
    Owner& owner = NewOwner();
    std::mutex mtx;
    std::vector<std::chrono::steady_clock::time_point> vecAt;
    owner.SetHandler([&](INTER_R_LINK_DATA*) {
        std::lock_guard<std::mutex> guard(mtx);
        vecAt.push_back(std::chrono::steady_clock::now());
        return 0;
    });
    int h = Create(MakeCond(&owner, 1));
    ASSERT_GE(h, 0);
    VDL_SOCKET c0 = Connect(LinkPort(h));
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, 1));
    // The listener sleeps once before one of its next accepts: the second connection after the
    // request waits for the sleep whichever accept it comes before.
    auto tRequest = std::chrono::steady_clock::now();
    TcpLink(h)->SetSleepRequest(300);
    VDL_SOCKET c1 = Connect(LinkPort(h));
    VDL_SOCKET c2 = Connect(LinkPort(h));
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, 3));
    auto tSecond = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(mtx);
        // Index 0 is the connection made before the request, so index 2 is the second one after
        // it.
        tSecond = vecAt[2];
    }
    // The sleep is 300 ms; 10 ms are allowed for differences in timer rounding.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(tSecond - tRequest).count(), 290);
    EXPECT_EQ(0, TcpLink(h)->GetSleepRequest());
    // Once only: the next connection is taken at once.
    auto tLater = std::chrono::steady_clock::now();
    VDL_SOCKET c3 = Connect(LinkPort(h));
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, 4));
    {
        std::lock_guard<std::mutex> guard(mtx);
        // The limit lies below the 300 ms of the sleep, so a repeated sleep would fail here.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(vecAt[3] - tLater).count(), 250);
    }
    EXPECT_EQ(1u, m_pLog->Matching("CServerLinkTCP::ListenProcess, Sleep[300]").size());
    VDL_CloseSocket(c3);
    VDL_CloseSocket(c0);
    VDL_CloseSocket(c1);
    VDL_CloseSocket(c2);
}

// A setting of 0 leaves the system's size alone, the small values 2 and 3 multiply it, and 65536
// is taken as the size itself. The handler reads the sizes from the socket it is given, so they
// must already be in force when the owner is called.
TEST_F(ServerLinkTest, BufferValuesApplyToAcceptedSockets)
{
    // The size an accepted socket starts with, from a plain listener.
    VDL_SOCKET l = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_STREAM, 0);
    VDL_SOCKADDR addr;
    VDL_MakeAddrByString(VDL_AF_INET, "127.0.0.1", 0, &addr);
    ASSERT_EQ(VDL_OK, VDL_Bind(l, &addr));
    ASSERT_EQ(VDL_OK, VDL_Listen(l, 4));
    VDL_SOCKET c0 = Connect(BoundPort(l));
    VDL_SOCKET a0 = VDL_Accept(l, nullptr, 2000);
    ASSERT_NE(VDL_INVALID_SOCKET, a0);
    // The second argument chooses the buffer: 1 for sending, 0 for receiving.
    int iDefaultSend = VDL_GetBuffSize(a0, 1);
    int iDefaultRecv = VDL_GetBuffSize(a0, 0);
    VDL_CloseSocket(a0);
    VDL_CloseSocket(c0);
    VDL_CloseSocket(l);

    Owner& owner = NewOwner();
    std::atomic<int> iSend{0};
    std::atomic<int> iRecv{0};
    owner.SetHandler([&](INTER_R_LINK_DATA* p) {
        iSend.store(VDL_GetBuffSize((VDL_SOCKET)p->sockAccept, 1));
        iRecv.store(VDL_GetBuffSize((VDL_SOCKET)p->sockAccept, 0));
        return 0;
    });
    const struct {
        DWORD dwSendMult;
        DWORD dwRecvMult;
        int iSend;
        int iRecv;
    } astCases[] = {
        {2, 65536, iDefaultSend * 2, 65536},
        {0, 0, iDefaultSend, iDefaultRecv},
        {0, 3, iDefaultSend, iDefaultRecv * 3},
    };
    for (const auto& st : astCases) {
        SCOPED_TRACE(st.dwRecvMult);
        INTER_SERVER_LINK_COND stCond = MakeCond(&owner, 1);
        stCond.dwSendMult = st.dwSendMult;
        stCond.dwRecvMult = st.dwRecvMult;
        int h = Create(stCond);
        ASSERT_GE(h, 0);
        iSend.store(0);
        VDL_SOCKET c = Connect(LinkPort(h));
        ASSERT_TRUE(WaitUntil([&] { return iSend.load() != 0; }));
        EXPECT_EQ(st.iSend, iSend.load());
        EXPECT_EQ(st.iRecv, iRecv.load());
        VDL_CloseSocket(c);
        EXPECT_TRUE(Destroy(h));
    }
}

// An fd_set as used by select has room for descriptors 0 to 1023 on Linux. This test runs
// listening, accepting and receiving with higher numbers, which works only when those steps do not
// depend on such a set.
TEST_F(ServerLinkTest, DescriptorsAbove1023Work)
{
    // Push the process's descriptor numbers past 1023.
    std::vector<int> vecFill;
    // A new descriptor takes the lowest free number, so after this loop the numbers below 1100 are
    // in use and the sockets that follow land above them. The link has to be created after the
    // fill for that reason.
    while (vecFill.empty() || vecFill.back() < 1100) {
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        vecFill.push_back(fd);
    }
    Owner& owner = NewOwner();
    int h = Create(MakeCond(&owner, 0));
    ASSERT_GE(h, 0);
    EXPECT_GT(TcpLink(h)->GetSocket(), 1023);
    VDL_SOCKET c = Connect(LinkPort(h));
    ASSERT_NE(VDL_INVALID_SOCKET, c);
    ASSERT_TRUE(SendAll(c, "high"));
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_DATA, 1));
    Event ev = owner.EventsOf(ENUM_R_LINK_STATUS_DATA).at(0);
    EXPECT_EQ("high", ev.strData);
    EXPECT_GT(ev.sockAccept, 1023);
    VDL_CloseSocket(c);
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_STOP, 1));
    EXPECT_TRUE(Destroy(h));
    for (int fd : vecFill) {
        close(fd);
    }
}

// The listener must stop accepting when the pool has no room and go on when it has. Of the 8
// clients, 2 are held in callbacks and 3 wait in the queue, so 3 are left unaccepted in the
// listening socket's backlog; their connects succeed because the system completes them without an
// accept.
TEST_F(ServerLinkSmallPoolTest, ThrottleHoldsAcceptingWhileThePoolIsSaturated)
{
    Owner* pOwner = nullptr;
    int h = CreateGatedLink(&pOwner);
    ASSERT_GE(h, 0);
    Marlo::CServerLinkTCP* pLink = TcpLink(h);
    std::vector<VDL_SOCKET> vecClients;
    for (int i = 0; i < 8; ++i) {
        vecClients.push_back(Connect(LinkPort(h)));
        ASSERT_NE(VDL_INVALID_SOCKET, vecClients.back());
    }
    // Two threads busy, three queued (one above the cap of 2): the listener stops accepting there.
    ASSERT_TRUE(WaitUntil([&] { return m_gate.Entered() == 2 && pLink->GetTaskWait() == 3; }));
    // Long enough for a listener that ignored the limit to take the remaining clients; the two
    // counts must not have moved.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(2, m_gate.Entered());
    EXPECT_EQ(3, pLink->GetTaskWait());
    m_gate.Open();
    // Accepting resumes: every client is handed to the owner.
    EXPECT_TRUE(pOwner->WaitCount(ENUM_R_LINK_STATUS_NEW, vecClients.size()));
    EXPECT_EQ(0, pLink->GetTaskWait());
    EXPECT_FALSE(m_pLog->Matching("CServerLinkTCP::ListenProcess, WaitThreadPool, Sleep[").empty());
    for (VDL_SOCKET c : vecClients) {
        VDL_CloseSocket(c);
    }
}

// A connection that was accepted but is still waiting for a pool thread must not be shown to the
// owner once the stop has begun. The link closes it instead, which the client sees as the end of
// its stream.
TEST_F(ServerLinkOneThreadTest, ConnectionQueuedWhenTheStopBeginsIsClosedUnowned)
{
    Owner* pOwner = nullptr;
    int h = CreateGatedLink(&pOwner);
    ASSERT_GE(h, 0);
    Marlo::CServerLinkTCP* pLink = TcpLink(h);
    VDL_SOCKET c1 = Connect(LinkPort(h));
    ASSERT_TRUE(WaitUntil([&] { return m_gate.Entered() == 1; }));
    VDL_SOCKET c2 = Connect(LinkPort(h));
    // The second client must be in the queue before the stop starts; otherwise it might not have
    // been accepted at all and the test would prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return pLink->GetTaskWait() == 1; }));

    // The destroy blocks until the held callback returns, so it needs a thread of its own while
    // this one controls the gate.
    std::thread tStop([&] { EXPECT_TRUE(Destroy(h)); });
    // The gate may open only after the stop has begun. Earlier, the pool thread would come free
    // and hand the second connection to the owner as usual.
    ASSERT_TRUE(WaitUntil([&] { return !pLink->IsRunning(); }));
    m_gate.Open();
    tStop.join();
    // The queued connection never reached the owner and was closed.
    EXPECT_EQ(1, m_gate.Entered());
    bool bClosed = false;
    ReadToEnd(c2, &bClosed);
    EXPECT_TRUE(bClosed);
    VDL_CloseSocket(c1);
    VDL_CloseSocket(c2);
}

// Feeds accept times to the counter without a link or a core. A line falls due with the first
// accept at least 5000 ms after the window began, and that accept is included: 11 early ones plus
// the one at 6000 make 12, a rate of 2 per second in whole numbers.
TEST(ServerLinkAcceptRate, WindowLines)
{
    const struct {
        std::vector<UINT64> vecAt; /* ms after the window start of each accept */
        int iLines;
        int iRate; /* of the last line */
        int iCount;
    } astCases[] = {
        {{100, 2000, 4999}, 0, 0, 0},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 6000}, 1, 2, 12},
        {{5000}, 1, 0, 1},
        {{5000, 5001, 10001}, 2, 0, 2},
    };
    for (const auto& st : astCases) {
        Marlo::SERVER_LINK_ACCEPT_RATE struRate;
        // A start other than 0 shows that the counter works with the time passed since the start
        // and not with the clock value itself.
        struRate.Restart(1000);
        int iLines = 0;
        int iRate = 0;
        int iCount = 0;
        for (UINT64 qwAt : st.vecAt) {
            iLines += struRate.Count(1000 + qwAt, &iRate, &iCount) ? 1 : 0;
        }
        EXPECT_EQ(st.iLines, iLines);
        EXPECT_EQ(st.iRate, iRate);
        EXPECT_EQ(st.iCount, iCount);
    }
}

// Puts each mode through 5 rounds of 50 clients that connect, send one byte and close at once. No
// connection may be lost or reported twice by the time of the check, so the count of new
// connections must come to 250.
TEST_F(ServerLinkTest, ManyClientsConnectingAndClosingInBothModes)
{
    const int iRounds = 5;
    const int iClients = 50;
    for (BYTE byMode : {0, 1}) {
        SCOPED_TRACE(byMode);
        Owner& owner = NewOwner();
        std::atomic<int> iNew{0};
        owner.SetHandler([&](INTER_R_LINK_DATA* p) {
            if (p->dwMsgType == ENUM_R_LINK_STATUS_NEW) {
                iNew.fetch_add(1);
                // In mode 1 the socket is the owner's to close. In mode 0 the link still reads
                // from it and closes it after the stop event's turn, so the handler leaves it
                // alone.
                if (byMode == 1) {
                    VDL_CloseSocket((VDL_SOCKET)p->sockAccept);
                }
            }
            return 1;
        });
        int h = Create(MakeCond(&owner, byMode));
        ASSERT_GE(h, 0);
        WORD wPort = LinkPort(h);
        for (int r = 0; r < iRounds; ++r) {
            std::vector<std::thread> vecThreads;
            for (int i = 0; i < iClients; ++i) {
                vecThreads.emplace_back([wPort] {
                    VDL_SOCKET c = Connect(wPort);
                    // A connect may come back as failed if the other side has already closed the
                    // socket. The client then has nothing to do, but the connection still counts
                    // towards the 250.
                    if (c != VDL_INVALID_SOCKET) {
                        SendAll(c, "x");
                        VDL_CloseSocket(c);
                    }
                });
            }
            for (auto& t : vecThreads) {
                t.join();
            }
        }
        EXPECT_TRUE(WaitUntil([&] { return iNew.load() == iRounds * iClients; }, 10000));
        // Mode 1 raises no stop events, so only mode 0 can be checked for an end to each
        // connection and for a slot table that is empty again.
        if (byMode == 0) {
            EXPECT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_STOP, iRounds * iClients, 10000));
            EXPECT_TRUE(WaitUntil([&] { return TcpLink(h)->GetUsedSlotCount() == 0; }));
        }
        // The handler refers to this round's counter and mode, so the link is destroyed before
        // they go out of scope.
        EXPECT_TRUE(Destroy(h));
    }
}
