/* Client links and the Link_ functions against sockets of this process on 127.0.0.1. */
#include "LinkBase.h"
#include "LinkInterface.h"
#include "LinkMcast.h"
#include "LinkTCP.h"
#include "LinkTestUtil.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

using link_test::AcceptedCond;
using link_test::ClientCond;
using link_test::LoopSocket;
using link_test::RecvSome;
using link_test::TcpPair;
using Marlo::CLinkBase;
using zepa_test::CoreLogCapture;

namespace {

// Elapsed times in the tests are the later reading minus the earlier one. The value is unsigned,
// so a pair taken in the wrong order wraps to a huge number instead of going negative.
UINT64 Now()
{
    return VDL_GetTimeTick();
}

// F_GETFD only reads the descriptor's flags, so the question changes nothing, and it fails once
// the number is closed. A number that has been handed out again counts as open, so ask before
// anything else opens a descriptor.
bool IsOpenDescriptor(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test counts log lines
        // with a capture that did not start.
        ASSERT_TRUE(m_log.Started());
        // Many tests read the last error without clearing it first, so each one starts from 0 and
        // not from what an earlier test left behind.
        CoreBase_SetLastError(0);
    }
    // Captures from debug level up, because several tests tell outcomes apart only by counting the
    // lines that Matching returns.
    CoreLogCapture m_log{ENUM_LOG_LEVEL_DBG};
};

/* A link dialled to a listener of this process, with the accepted end. */
struct DialledLink {
    // Declared first, so it has its port before the constructor body dials, and it is destroyed
    // last, after the link and the accepted socket.
    LoopSocket listener;
    CLinkBase* pLink = nullptr;
    VDL_SOCKET accepted = VDL_INVALID_SOCKET;

    // A constructor cannot use the fatal ASSERT macros, so a failed dial shows only as a null
    // pLink or an invalid accepted socket. Each test has to check these before using them.
    explicit DialledLink(DWORD dwRecvTimeout = 0)
    {
        INTER_LINK_COND cond = ClientCond(ENUM_LINK_TYPE_TCP, "127.0.0.1", listener.Port());
        cond.dwRecvTimeout = dwRecvTimeout;
        // Dialling and accepting on one thread works because the system completes a TCP connection
        // from the listener's queue before anyone calls accept.
        pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
        if (pLink != nullptr) {
            accepted = listener.Accept();
        }
    }
    // Releases whatever is still held. A test that closes or destroys one of the two ends itself
    // must reset the member, or it would be released a second time here.
    ~DialledLink()
    {
        if (pLink != nullptr) {
            Link_DestroyLink(pLink);
        }
        if (accepted != VDL_INVALID_SOCKET) {
            VDL_CloseSocket(accepted);
        }
    }
};

} // namespace

// Runs one creation per row against shared peers. A row that must fail also has to leave the
// expected last error, and rows with szLine must log that reason as well.
TEST_F(LinkTest, CreationByKind)
{
    LoopSocket tcpListener;
    LoopSocket udpPeer(VDL_SOCK_DGRAM);
    struct Case {
        DWORD enumLinkType;
        BOOL bUseMemPool;
        WORD wPort;
        bool bCreated;
        int iError;
        const char* szLine;
    } cases[] = {
        {ENUM_LINK_TYPE_TCP, FALSE, tcpListener.Port(), true, 0, nullptr},
        {ENUM_LINK_TYPE_TCP, TRUE, tcpListener.Port(), true, 0, nullptr},
        {ENUM_LINK_TYPE_UDP, FALSE, udpPeer.Port(), true, 0, nullptr},
        {3, FALSE, tcpListener.Port(), false, NET_LUM_RESOURCE_ERROR,
         "Link_CreateLinkEx, Invalid enumLinkType[3], bUseMemPool[0]"},
        {ENUM_LINK_TYPE_SOCKS5_SERVER, FALSE, 0, false, NET_LUM_RESOURCE_ERROR,
         "Link_CreateLinkEx, Invalid enumLinkType[16], bUseMemPool[0]"},
        {ENUM_LINK_TYPE_SOCKS5_SERVER, TRUE, 0, false, NET_LUM_PARAM_ERROR, nullptr},
        {ENUM_LINK_TYPE_TCP_SOCKS5, FALSE, tcpListener.Port(), false, NET_LUM_PARAM_ERROR, nullptr},
        // The TLS kinds dial and then wait for a handshake a plain listener never answers; the
        // switchable kind stays plain until its owner asks.
        {ENUM_LINK_TYPE_TCP_SSL, FALSE, tcpListener.Port(), false, NET_LUM_SSL_CONNECT_ERROR, nullptr},
        {ENUM_LINK_TYPE_TCP_TLS, FALSE, tcpListener.Port(), true, 0, nullptr},
        {ENUM_LINK_TYPE_TCP_SSL_GM, TRUE, tcpListener.Port(), false, NET_LUM_SSL_CONNECT_ERROR, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.enumLinkType) + " pool " + std::to_string(c.bUseMemPool));
        // The log is emptied for each row because the checks below want exactly one match; lines
        // from an earlier row of the same type would add to the count.
        m_log.Clear();
        CoreBase_SetLastError(0);
        INTER_LINK_COND cond = ClientCond(c.enumLinkType, "127.0.0.1", c.wPort);
        CLinkBase* pLink = Link_CreateLinkEx(&cond, c.bUseMemPool, nullptr);
        EXPECT_EQ(c.bCreated, pLink != nullptr);
        if (pLink != nullptr) {
            EXPECT_NE(VDL_INVALID_SOCKET, Link_GetSockByLink(pLink));
            Link_DestroyLink(pLink);
            // The UDP row makes no TCP connection, so an invalid socket is no failure here. The
            // connection taken may also be one left queued by an earlier row that dialled and then
            // failed, so it is only closed and never used.
            VDL_SOCKET s = tcpListener.Accept(100);
            if (s != VDL_INVALID_SOCKET) {
                VDL_CloseSocket(s);
            }
        } else {
            EXPECT_EQ(c.iError, CoreBase_GetLastError());
        }
        if (c.szLine != nullptr) {
            // A refused kind logs two lines: the reason with both arguments, then the general
            // failure. For type 3 the second one ends in enumLinkType[3].
            EXPECT_EQ(1u, m_log.Matching(c.szLine).size());
            EXPECT_EQ(1u, m_log
                              .Matching("Link_CreateLinkEx, new CLink Failed!, enumLinkType[" +
                                        std::to_string(c.enumLinkType) + "]")
                              .size());
        }
    }
}

TEST_F(LinkTest, ServerAddressTextRule)
{
    /* the whole of 127/8 is loopback: a 15-character text that reaches a listener of this process */
    LoopSocket wide(VDL_SOCK_STREAM, "127.100.100.100");
    // A port of 0 would mean the listener is not bound to this address, and the accepting row
    // would then fail for the wrong reason.
    ASSERT_NE(0, wide.Port());
    struct Case {
        const char* szIP;
        bool bCreated;
    } cases[] = {
        {"127.100.100.100", true},
        {"127.100.100.1000", false},
        {"0127.100.100.100", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szIP != nullptr ? c.szIP : "(null)");
        CoreBase_SetLastError(0);
        INTER_LINK_COND cond = ClientCond(ENUM_LINK_TYPE_TCP, c.szIP, wide.Port());
        CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
        EXPECT_EQ(c.bCreated, pLink != nullptr);
        if (pLink != nullptr) {
            VDL_SOCKET s = wide.Accept();
            EXPECT_NE(VDL_INVALID_SOCKET, s);
            // The round trip proves that the link reached this listener at the full address, and
            // not merely that an object was created.
            EXPECT_EQ(5, Link_SendDataByLink(pLink, "hello", 5, 1000));
            EXPECT_EQ("hello", RecvSome(s, 5));
            VDL_CloseSocket(s);
            Link_DestroyLink(pLink);
        } else {
            EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
        }
    }
}

// The condition is built just as for IPv4 and names no address family, so the link can only learn
// it from the text "::1".
TEST_F(LinkTest, TextWithColonIsIPv6)
{
    VDL_SOCKET s6 = VDL_CreateSocket(VDL_AF_INET6, VDL_SOCK_STREAM, 0);
    ASSERT_NE(VDL_INVALID_SOCKET, s6);
    VDL_SOCKADDR addr;
    ASSERT_EQ(VDL_OK, VDL_MakeAddrByString(VDL_AF_INET6, "::1", 0, &addr));
    // Port 0 lets the system choose a free port. A host without an IPv6 loopback skips the test,
    // since nothing about the link could be learned there.
    if (VDL_Bind(s6, &addr) != VDL_OK || VDL_Listen(s6, 4) != VDL_OK) {
        VDL_CloseSocket(s6);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // Reads the address back from the bound socket, because the chosen port is not known before
    // that.
    VDL_GetAddrBySockFd(s6, &addr, 0);
    INTER_LINK_COND cond = ClientCond(ENUM_LINK_TYPE_TCP, "::1", VDL_GetAddrPort(&addr));
    CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
    ASSERT_NE(nullptr, pLink);
    VDL_SOCKET s = VDL_Accept(s6, nullptr, 2000);
    EXPECT_NE(VDL_INVALID_SOCKET, s);
    INTER_LOCAL_IP_INFO info;
    // Zeroed first, so the two values of 1 checked below must have been written by GetIPAddrInfo.
    memset(&info, 0, sizeof(info));
    EXPECT_TRUE(pLink->GetIPAddrInfo(&info));
    EXPECT_EQ(1, info.bIPv6);
    // The address ::1 is fifteen zero bytes followed by a 1, so the last byte, at index 15, tells
    // it from an empty address.
    EXPECT_EQ(1, info.byIPv6[15]);
    Link_DestroyLink(pLink);
    VDL_CloseSocket(s);
    VDL_CloseSocket(s6);
}

TEST_F(LinkTest, RefusedConnectGives7)
{
    WORD wPort;
    {
        // The listener goes out of scope before the dial. That leaves a port number this process
        // held a moment ago and on which nobody should be listening now.
        LoopSocket closed;
        wPort = closed.Port();
    }
    INTER_LINK_COND cond = ClientCond(ENUM_LINK_TYPE_TCP, "127.0.0.1", wPort);
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, FALSE, nullptr));
    EXPECT_EQ(NET_LUM_NETWORK_CONNECT_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(1u, m_log.Matching("CLinkBase::DoConnect, VDL_ConnectWithTimeOut Failed").size());
}

// TRUE does not mean that data came. Silence returns TRUE with count 0 and the time-out error, and
// 10 bytes for a 100-byte buffer with bReturnOnData FALSE return TRUE, count 10 and the same error
// after the full 300. A caller must look at the count and the last error too.
TEST_F(LinkTest, ReceiveOutcomes)
{
    struct Case {
        const char* szName;
        std::string strPeerSends;
        bool bPeerCloses;
        DWORD dwBufSize;
        BOOL bReturnOnData;
        BOOL bResult;
        int iError;
        int iCount;
        bool bWaitsWholeTimeOut;
    } cases[] = {
        {"silence is success with 10", "", false, 100, TRUE, TRUE, NET_LUM_NETWORK_RECV_TIMEOUT, 0, true},
        {"peer close gives 73", "", true, 100, TRUE, FALSE, NET_LUM_SOCKETCLOSE_ERROR, 0, false},
        {"first read returns", "0123456789", false, 100, TRUE, TRUE, 0, 10, false},
        {"partial fill waits for the time-out", "0123456789", false, 100, FALSE, TRUE, NET_LUM_NETWORK_RECV_TIMEOUT, 10,
         true},
        {"full buffer returns at once", "0123456789", false, 10, FALSE, TRUE, 0, 10, false},
    };
    const DWORD dwTimeOut = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        // Every row dials its own link, because the row in which the peer closes leaves a
        // connection that is of no use to the next.
        DialledLink link;
        ASSERT_NE(nullptr, link.pLink);
        ASSERT_NE(VDL_INVALID_SOCKET, link.accepted);
        if (!c.strPeerSends.empty()) {
            ASSERT_EQ((int)c.strPeerSends.size(),
                      VDL_Send(link.accepted, c.strPeerSends.data(), (int)c.strPeerSends.size()));
            // Gives the bytes time to arrive before the clock starts, so the rows that return
            // early find them waiting.
            VDL_Sleep(20);
        }
        if (c.bPeerCloses) {
            VDL_CloseSocket(link.accepted);
            // Tells the destructor of DialledLink that this end is already closed.
            link.accepted = VDL_INVALID_SOCKET;
        }
        char buf[100];
        // Starts at -1 so that an expected count of 0 must have been stored by the call.
        int iRecv = -1;
        UINT64 qwStart = Now();
        BOOL bRet = Link_RecvData(link.pLink, buf, c.dwBufSize, &iRecv, dwTimeOut, c.bReturnOnData);
        UINT64 qwUsed = Now() - qwStart;
        EXPECT_EQ(c.bResult, bRet);
        // The loop never clears the last error, so the 0 expected right after the peer-close row
        // also shows that the link calls set it back themselves.
        EXPECT_EQ(c.iError, CoreBase_GetLastError());
        EXPECT_EQ(c.iCount, iRecv);
        if (c.iCount > 0) {
            EXPECT_EQ(c.strPeerSends.substr(0, (size_t)c.iCount), std::string(buf, (size_t)iRecv));
        }
        if (c.bWaitsWholeTimeOut) {
            // With 300 as the time-out, a waiting row must take at least 290 and a prompt one less
            // than 250. The gap keeps the two apart despite coarse ticks.
            EXPECT_GE(qwUsed, dwTimeOut - 10);
        } else {
            EXPECT_LT(qwUsed, dwTimeOut - 50);
        }
        EXPECT_LT(qwUsed, 3000u);
    }
}

// A time-out of 0 in the call means that the link's own value applies: first the 200 from the
// condition, then the 400 set on the open link.
TEST_F(LinkTest, ReceiveTimeOutFromLinkWhenCallGivesNone)
{
    DialledLink link(200);
    ASSERT_NE(nullptr, link.pLink);
    char buf[16];
    int iRecv = -1;
    UINT64 qwStart = Now();
    EXPECT_TRUE(Link_RecvData(link.pLink, buf, sizeof(buf), &iRecv, 0, TRUE));
    EXPECT_EQ(NET_LUM_NETWORK_RECV_TIMEOUT, CoreBase_GetLastError());
    UINT64 qwUsed = Now() - qwStart;
    // The lower bounds are 10 below the set times to allow for tick rounding. The upper one is
    // loose, so a busy machine does not fail the test.
    EXPECT_GE(qwUsed, 190u);
    EXPECT_LT(qwUsed, 1500u);

    EXPECT_TRUE(Link_AdjustRecvTimeOut(link.pLink, 400));
    qwStart = Now();
    EXPECT_TRUE(Link_RecvData(link.pLink, buf, sizeof(buf), &iRecv, 0, TRUE));
    EXPECT_GE(Now() - qwStart, 390u);
}

TEST_F(LinkTest, SendOutcomes)
{
    DialledLink link;
    ASSERT_NE(nullptr, link.pLink);
    EXPECT_EQ(3, Link_SendDataByLink(link.pLink, "abc", 3, 1000));
    EXPECT_EQ("abc", RecvSome(link.accepted, 3));

    /* the peer stops reading: the send ends short or failed, and the interface calls that an error */
    VDL_SetBuffSize(link.accepted, 0, 4096);
    // Eight megabytes are meant to be far more than the buffers at both ends can hold, so the send
    // must still be unfinished when its 300 run out.
    std::string strBig(8 * 1024 * 1024, 'x');
    CoreBase_SetLastError(0);
    int iSent = Link_SendDataByLink(link.pLink, strBig.data(), (int)strBig.size(), 300);
    EXPECT_LT(iSent, (int)strBig.size());
    EXPECT_EQ(NET_LUM_NETWORK_SEND_ERROR, CoreBase_GetLastError());

    /* a stopped link refuses with 12; the interface reports the short send as 8 */
    link.pLink->Stop();
    EXPECT_EQ(-1, link.pLink->SendData("abc", 3, 100));
    EXPECT_EQ(NET_LUM_ORDER_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(-1, Link_SendDataByLink(link.pLink, "abc", 3, 100));
    EXPECT_EQ(NET_LUM_NETWORK_SEND_ERROR, CoreBase_GetLastError());
    char buf[4];
    EXPECT_FALSE(Link_RecvData(link.pLink, buf, sizeof(buf), nullptr, 100, TRUE));
}

// Each entry pairs a function name, used in the failure trace, with a call that returns true when
// the answer is the failure value. The two functions without a result return true outright, so for
// them only the last error is tested.
TEST_F(LinkTest, NullLinkAnswers17Everywhere)
{
    char buf[8];
    int iRecv = 0;
    WORD wPort = 0;
    std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"Link_DestroyLink",
         [] {
             Link_DestroyLink(nullptr);
             return true;
         }},
        {"Link_SendDataByLink", [&] { return Link_SendDataByLink(nullptr, buf, 1, 10) == -1; }},
        {"Link_RecvData", [&] { return !Link_RecvData(nullptr, buf, sizeof(buf), &iRecv, 10, TRUE); }},
        {"Link_ResetLink", [] { return !Link_ResetLink(nullptr); }},
        {"Link_CloseLinkSocket",
         [] {
             Link_CloseLinkSocket(nullptr);
             return true;
         }},
        {"Link_GetSockByLink", [] { return Link_GetSockByLink(nullptr) == VDL_INVALID_SOCKET; }},
        {"Link_GetLinkParam",
         [&] { return !Link_GetLinkParam(nullptr, INTER_LINK_PARAM_ASYNC_LOCAL_PORT, nullptr, 0, &wPort, 2); }},
        {"Link_AdjustRecvTimeOut", [] { return !Link_AdjustRecvTimeOut(nullptr, 100); }},
        {"Link_ChangeConnectTypeByLink", [] { return !Link_ChangeConnectTypeByLink(nullptr); }},
        {"Link_WaitReadable", [] { return !Link_WaitReadable(nullptr, TRUE); }},
        {"Link_CreateLinkEx", [] { return Link_CreateLinkEx(nullptr, FALSE, nullptr) == nullptr; }},
        {"Link_CreateLink", [] { return Link_CreateLink(nullptr, FALSE, nullptr) == nullptr; }},
    };
    for (auto& call : calls) {
        SCOPED_TRACE(call.first);
        // Cleared before every call; otherwise a function that sets no error would pass on the
        // code left by the one before it.
        CoreBase_SetLastError(0);
        EXPECT_TRUE(call.second());
        EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    }
}

// The short condition has no extension part, so the link must hold one of all zeros. The
// connection is never accepted; waiting in the listener's queue is enough for the link to exist.
TEST_F(LinkTest, ShortConditionGivesZeroExtension)
{
    LoopSocket listener;
    INTER_LINK_COND_SHORT cond;
    memset(&cond, 0, sizeof(cond));
    cond.enumLinkType = ENUM_LINK_TYPE_TCP;
    cond.pServerIP = const_cast<char*>("127.0.0.1");
    cond.wServerPort = listener.Port();
    CLinkBase* pLink = Link_CreateLink(&cond, TRUE, nullptr);
    ASSERT_NE(nullptr, pLink);
    INTER_LINK_EXTEND zero;
    memset(&zero, 0, sizeof(zero));
    // Compares raw bytes, padding included, so the link's extension must be cleared as a whole and
    // not field by field.
    EXPECT_EQ(0, memcmp(&zero, &pLink->GetExtend(), sizeof(zero)));
    /* no command mode, no configured range: the command-mode port reads 0 and the call answers 0 */
    WORD wPort = 0xFFFF;
    EXPECT_FALSE(Link_GetLinkParam(pLink, INTER_LINK_PARAM_ASYNC_LOCAL_PORT, nullptr, 0, &wPort, sizeof(wPort)));
    EXPECT_EQ(0, wPort);
    EXPECT_FALSE(Link_ChangeConnectTypeByLink(pLink));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    Link_DestroyLink(pLink);
}

// Destroying a dialled link ends the connection with a reset. The peer therefore gets -1 and
// ECONNRESET, where an orderly close would give it 0.
TEST_F(LinkTest, CloseResetsTheConnection)
{
    DialledLink link;
    ASSERT_NE(nullptr, link.pLink);
    Link_DestroyLink(link.pLink);
    link.pLink = nullptr;
    char c;
    // A reset makes the socket readable, so this wait ends as soon as it arrives and keeps the
    // receive below from blocking for good if it does not.
    ASSERT_GT(VDL_WaitSocket(link.accepted, VDL_POLL_READ, 2000), 0);
    EXPECT_EQ(-1, VDL_Recv(link.accepted, &c, 1));
    EXPECT_EQ(VDL_ECONNRESET, VDL_GetSystemLastError());
}

TEST_F(LinkTest, CloseFromAnotherThreadEndsABlockedReceive)
{
    // The receive time-out of 10000 is far above the 1000 allowed below, so a receive that ends in
    // time was ended by the close and not by its own time-out.
    DialledLink link(10000);
    ASSERT_NE(nullptr, link.pLink);
    // Noted before the close, because afterwards the link answers only with the invalid socket.
    VDL_SOCKET sock = Link_GetSockByLink(link.pLink);
    std::atomic<int> iResult{-1};
    std::atomic<int> iError{-1};
    std::atomic<UINT64> qwDone{0};
    std::thread receiver([&] {
        char buf[64];
        int iRecv = 0;
        iResult = Link_RecvData(link.pLink, buf, sizeof(buf), &iRecv, 0, TRUE);
        iError = CoreBase_GetLastError();
        qwDone = Now();
    });
    // Lets the receiver thread get into its wait first; a close that came earlier would test a
    // different case.
    VDL_Sleep(150);
    UINT64 qwClose = Now();
    Link_CloseLinkSocket(link.pLink);
    receiver.join();
    // If the receive had ended before the close, this unsigned difference would wrap to a huge
    // value and the check would fail as well.
    EXPECT_LT(qwDone.load() - qwClose, 1000u);
    EXPECT_EQ(FALSE, iResult.load());
    EXPECT_TRUE(iError == NET_LUM_SOCKETCLOSE_ERROR || iError == NET_LUM_NETWORK_RECV_ERROR) << iError.load();
    EXPECT_EQ(VDL_INVALID_SOCKET, Link_GetSockByLink(link.pLink));
    EXPECT_FALSE(IsOpenDescriptor(sock));
    /* closing again closes nothing else */
    int fdProbe = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_DGRAM, 0);
    Link_CloseLinkSocket(link.pLink);
    EXPECT_TRUE(IsOpenDescriptor(fdProbe));
    VDL_CloseSocket(fdProbe);
}

// A link with the accepted role holds its destruction back for up to dwCloseWaitTime, giving the
// peer the chance to close first. The wait ends early when the peer closes and is left out when a
// forced close was requested.
TEST_F(LinkTest, AcceptedConnectionWaitsForItsPeerAtClose)
{
    struct Case {
        const char* szName;
        bool bForceClose;
        int iPeerClosesAfterMs; /* -1: never */
        UINT64 qwMinMs;
        UINT64 qwMaxMs;
    } cases[] = {
        {"waits the whole time", false, -1, 280, 1500},
        {"forced close does not wait", true, -1, 0, 150},
        {"peer closing ends the wait", false, 50, 30, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        TcpPair pair;
        ASSERT_TRUE(pair.Open());
        INTER_LINK_COND cond = AcceptedCond(pair.accepted);
        cond.struExtend.byLinkRole = INTER_LINK_ROLE_ACCEPTED;
        cond.struExtend.dwCloseWaitTime = 300;
        CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
        ASSERT_NE(nullptr, pLink);
        if (c.bForceClose) {
            // Has to be set before the destruction, since that is where the wait takes place.
            pLink->SetLinkForceClose();
        }
        // Declared outside the branch so that it can be joined before pair, which the thread uses
        // by reference, goes out of scope.
        std::thread closer;
        if (c.iPeerClosesAfterMs >= 0) {
            closer = std::thread([&] {
                VDL_Sleep((DWORD)c.iPeerClosesAfterMs);
                pair.CloseClient();
            });
        }
        // The peer's 50 may begin to run before this reading, so that row accepts a wait as short
        // as 30. The end is read before the join, which keeps the thread's own finish out of the
        // measured time.
        UINT64 qwStart = Now();
        Link_DestroyLink(pLink);
        UINT64 qwUsed = Now() - qwStart;
        if (closer.joinable()) {
            closer.join();
        }
        EXPECT_GE(qwUsed, c.qwMinMs);
        EXPECT_LE(qwUsed, c.qwMaxMs);
        /* the adopted socket is the link's: closed with it */
        EXPECT_FALSE(IsOpenDescriptor(pair.accepted));
    }
}

// One accepted descriptor is handed to several links in turn. Each created link must forget it
// before being destroyed, or the next would be given a closed socket.
TEST_F(LinkTest, AdoptedSocketModes)
{
    TcpPair pair;
    ASSERT_TRUE(pair.Open());
    VDL_SOCKADDR clientAddr;
    VDL_GetAddrBySockFd(pair.client, &clientAddr, 0);

    /* mode 1 reads both addresses from the socket */
    INTER_LINK_COND cond = AcceptedCond(pair.accepted);
    CLinkBase* pLink = Link_CreateLinkEx(&cond, TRUE, nullptr);
    ASSERT_NE(nullptr, pLink);
    char szIP[INTER_LINK_IP_LEN] = {0};
    WORD wPort = 0;
    pLink->GetRemoteAddr(szIP, &wPort, sizeof(szIP));
    EXPECT_STREQ("127.0.0.1", szIP);
    // The link's remote port is the client's local port, which was read from the other end of the
    // same connection.
    EXPECT_EQ(VDL_GetAddrPort(&clientAddr), wPort);
    /* a smaller buffer is not written */
    char szSmall[8] = "keep";
    pLink->GetRemoteAddr(szSmall, &wPort, sizeof(szSmall));
    EXPECT_STREQ("keep", szSmall);
    INTER_LOCAL_IP_INFO info;
    memset(&info, 0, sizeof(info));
    EXPECT_TRUE(pLink->GetIPAddrInfo(&info));
    EXPECT_EQ(0, info.bIPv6);
    // The address is one number with the first part in the highest byte: 0x7F is 127 and the final
    // 1 is the last part.
    EXPECT_EQ(0x7F000001u, info.dwIPv4);
    EXPECT_EQ(4, Link_SendDataByLink(pLink, "ping", 4, 1000));
    EXPECT_EQ("ping", RecvSome(pair.client, 4));
    /* forgetting the socket leaves it open for its next owner */
    pLink->RestSocketByNoClose();
    Link_DestroyLink(pLink);
    EXPECT_TRUE(IsOpenDescriptor(pair.accepted));

    /* mode 2 takes the peer from the record */
    cond.dwServerMode = ENUM_SERVER_GIVEN_PEER;
    cond.pServerIP = const_cast<char*>("192.0.2.77");
    cond.wServerPort = 4321;
    pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
    ASSERT_NE(nullptr, pLink);
    pLink->GetRemoteAddr(szIP, &wPort, sizeof(szIP));
    EXPECT_STREQ("192.0.2.77", szIP);
    EXPECT_EQ(4321, wPort);
    pLink->RestSocketByNoClose();
    Link_DestroyLink(pLink);

    /* a failed adoption leaves the socket with its owner */
    cond.pServerIP = nullptr;
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, FALSE, nullptr));
    EXPECT_TRUE(IsOpenDescriptor(pair.accepted));
    cond = AcceptedCond(VDL_INVALID_SOCKET);
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, FALSE, nullptr));
    EXPECT_EQ(1u, m_log.Matching("CLinkBase::GetServerIPBySocket VDL_GetAddrBySockFd failed fd[-1]").size());
    EXPECT_TRUE(IsOpenDescriptor(pair.accepted));
    // No link owns the descriptor at this point: the created ones forgot it and the failed ones
    // never took it. Closing it is therefore left to the test.
    VDL_CloseSocket(pair.accepted);
}

// The rows build on one another. A 0 leaves a size as it is, 2 acts as a factor and the large
// values are taken as bytes. A send buffer of 20000 would become 40000 in the second row and stay
// there in the third, while the receive buffer goes to 65536 and then 4096.
TEST_F(LinkTest, BufferSizeRule)
{
    DialledLink link;
    ASSERT_NE(nullptr, link.pLink);
    VDL_SOCKET sock = Link_GetSockByLink(link.pLink);
    // The starting sizes depend on the system, so they are read here and the expected values are
    // worked out from them.
    int iSend = VDL_GetBuffSize(sock, 1);
    int iRecv = VDL_GetBuffSize(sock, 0);
    struct Case {
        DWORD dwSend;
        DWORD dwRecv;
        int iWantSend;
        int iWantRecv;
    } cases[] = {
        {0, 0, iSend, iRecv},
        {2, 65536, iSend * 2, 65536},
        {0, 4096, iSend * 2, 4096},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(link.pLink->SetBuffSize(c.dwSend, c.dwRecv));
        EXPECT_EQ(c.iWantSend, VDL_GetBuffSize(sock, 1));
        EXPECT_EQ(c.iWantRecv, VDL_GetBuffSize(sock, 0));
    }
    link.pLink->Stop();
    EXPECT_FALSE(link.pLink->SetBuffSize(2, 2));
    EXPECT_EQ(NET_LUM_ORDER_ERROR, CoreBase_GetLastError());
}

// The reset dials the same listener again, so a second connection arrives there and the data must
// come out of that one. The first accepted socket stays in the DialledLink, whose destructor
// closes it.
TEST_F(LinkTest, ResetReconnectsAndWorks)
{
    DialledLink link;
    ASSERT_NE(nullptr, link.pLink);
    EXPECT_TRUE(Link_ResetLink(link.pLink));
    VDL_SOCKET second = link.listener.Accept();
    ASSERT_NE(VDL_INVALID_SOCKET, second);
    EXPECT_EQ(2, Link_SendDataByLink(link.pLink, "ok", 2, 1000));
    EXPECT_EQ("ok", RecvSome(second, 2));
    VDL_CloseSocket(second);
}

TEST_F(LinkTest, StopOfAFailedStartIsHarmless)
{
    WORD wPort;
    {
        LoopSocket closed;
        wPort = closed.Port();
    }
    // The object is made directly because Link_CreateLinkEx returns null when the start fails,
    // which would leave nothing to call Stop on.
    Marlo::CLinkTCP* pLink = new (-1) Marlo::CLinkTCP();
    ASSERT_NE(nullptr, pLink);
    INTER_CONNECT_COND cond;
    memset(&cond, 0, sizeof(cond));
    cond.pServerIP = const_cast<char*>("127.0.0.1");
    cond.wServerPort = wPort;
    cond.dwConnectTimeout = 1000;
    EXPECT_FALSE(pLink->Start(&cond));
    EXPECT_FALSE(pLink->IsStarted());
    EXPECT_EQ(VDL_INVALID_SOCKET, pLink->GetSocket());
    // Stop must answer TRUE although nothing was started, and again when repeated, so cleanup code
    // need not know how far a start got.
    EXPECT_TRUE(pLink->Stop());
    EXPECT_TRUE(pLink->Stop());
    delete pLink;
}

// The result is FALSE in all three calls, even with a byte waiting, so only the log shows what the
// probe saw. The single time-out line after the first two calls shows that just one of them logged
// it.
TEST_F(LinkTest, WaitReadableProbe)
{
    DialledLink link;
    ASSERT_NE(nullptr, link.pLink);
    EXPECT_FALSE(Link_WaitReadable(link.pLink, FALSE));
    EXPECT_FALSE(Link_WaitReadable(link.pLink, TRUE));
    EXPECT_EQ(1u, m_log.Matching("CoreBase_SplittingSendWithTimeout, VDL_Select Timeout").size());
    VDL_Send(link.accepted, "x", 1);
    VDL_Sleep(20);
    EXPECT_FALSE(Link_WaitReadable(link.pLink, TRUE));
    EXPECT_EQ(1u, m_log.Matching("CoreBase_SplittingSendWithTimeout, VDL_Select SUCC").size());
}

TEST_F(LinkTest, SocketCreationFailureGives44)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own while the limit is low";
#endif
    // The listener must be open before the limit drops, since it needs a descriptor itself.
    // Lowering the limit does not close what is already open.
    LoopSocket listener;
    rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    rlimit low = old;
    // With a limit of 3 only the numbers 0 to 2 may be given out. The standard streams normally
    // hold those, so the link's socket cannot be created.
    low.rlim_cur = 3;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    INTER_LINK_COND cond = ClientCond(ENUM_LINK_TYPE_TCP, "127.0.0.1", listener.Port());
    CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
    // The error is saved at once and the limit put back before any check reports, because a report
    // or a later test may need descriptors again.
    int iError = CoreBase_GetLastError();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    EXPECT_EQ(nullptr, pLink);
    EXPECT_EQ(NET_LUM_CREATE_SOCKET_ERROR, iError);
}

TEST_F(LinkTest, MulticastOpenFailures)
{
    /* the group's port taken by a socket that allows no sharing */
    LoopSocket busy(VDL_SOCK_DGRAM);
    struct Case {
        const char* szGroup;
        WORD wGroupPort;
        int iError;
    } cases[] = {
        {"239.255.42.7", busy.Port(), NET_LUM_BIND_SOCKET_ERROR},
        {"127.0.0.2", 0, NET_LUM_JOIN_MULTICAST_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szGroup);
        INTER_LINK_COND cond = ClientCond(ENUM_LINK_TYPE_MCAST, "127.0.0.1", 9);
        cond.pSecondIP = const_cast<char*>(c.szGroup);
        cond.wSecondPort = c.wGroupPort;
        EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, FALSE, nullptr));
        EXPECT_EQ(c.iError, CoreBase_GetLastError());
    }
}

// Links can be created from a memory pool whose objects have a fixed size, so the largest link
// plus 16 bytes must fit into one. A link class that grows beyond this needs a larger
// COREBASE_MEMPOOL_LINK_OBJECT_SIZE.
TEST_F(LinkTest, MaxLinkSizeCoversEveryKind)
{
    EXPECT_GE(Link_GetMaxLinkSize(), sizeof(Marlo::CLinkTCP));
    EXPECT_GE(Link_GetMaxLinkSize(), sizeof(Marlo::CLinkMcast));
    EXPECT_LE(Link_GetMaxLinkSize() + 16, (DWORD)COREBASE_MEMPOOL_LINK_OBJECT_SIZE);
}
