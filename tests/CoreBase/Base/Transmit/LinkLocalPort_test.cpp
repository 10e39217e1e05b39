/* How client links choose their local port: the configured port pools, the port multiplex list, and
 * the command-mode connect through the asynchronous queue. */
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "LinkBase.h"
#include "LinkInterface.h"
#include "LinkTestUtil.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using link_test::ClientCond;
using link_test::LoopSocket;
using link_test::RecvSome;
using Marlo::CLinkBase;
using zepa_test::CoreLogCapture;

namespace {

/* The port the peer sees a connection or datagram come from. */
WORD PeerPortOfAccepted(VDL_SOCKET sock)
{
    VDL_SOCKADDR addr;
    return VDL_GetAddrBySockFd(sock, &addr, 1) == VDL_OK ? VDL_GetAddrPort(&addr) : 0;
}

/* A port that nothing on this host uses now (TCP and UDP). */
WORD UnusedPort()
{
    for (int i = 0; i < 50; ++i) {
        LoopSocket probe(VDL_SOCK_STREAM, "0.0.0.0");
        WORD wPort = probe.Port();
        probe.Close();
        VDL_SOCKET s = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_DGRAM, 0);
        VDL_SOCKADDR addr;
        VDL_MakeAddrByString(VDL_AF_INET, "0.0.0.0", wPort, &addr);
        bool bFree = VDL_Bind(s, &addr) == VDL_OK;
        VDL_CloseSocket(s);
        if (bFree) {
            return wPort;
        }
    }
    return 0;
}

class LinkLocalPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_log.Started());
        CoreBase_SetLastError(0);
    }
    void TearDown() override
    {
        SetRange(ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE, 0, 0);
        SetRange(ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE, 0, 0);
        BOOL bOff = FALSE;
        GetCoreGlobalCtrl()->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX, &bOff);
    }
    static bool SetRange(DWORD dwType, WORD wMin, WORD wMax)
    {
        COREBASE_PORT_RANGE range = {wMin, wMax};
        return GetCoreGlobalCtrl()->SetSDKLocalCfg(dwType, &range) != FALSE;
    }
    CoreLogCapture m_log{ENUM_LOG_LEVEL_DBG};
};

} // namespace

TEST_F(LinkLocalPortTest, TcpLinksTakeTheirPortFromThePool)
{
    WORD wPort = UnusedPort();
    ASSERT_NE(0, wPort);
    ASSERT_TRUE(SetRange(ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE, wPort, wPort));
    LoopSocket listener;
    INTER_LINK_COND cond = ClientCond(ENUM_LINK_TYPE_TCP, "127.0.0.1", listener.Port());

    CLinkBase* pFirst = Link_CreateLinkEx(&cond, FALSE, nullptr);
    ASSERT_NE(nullptr, pFirst);
    VDL_SOCKET s1 = listener.Accept();
    EXPECT_EQ(wPort, PeerPortOfAccepted(s1));
    WORD wReported = 0;
    Link_GetLinkParam(pFirst, INTER_LINK_PARAM_ASYNC_LOCAL_PORT, nullptr, 0, &wReported, sizeof(wReported));
    EXPECT_EQ(wPort, wReported);

    /* the only port is out: no port in the configured range */
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, FALSE, nullptr));
    EXPECT_EQ(NET_LUM_NO_UDP_PORT_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(1u, m_log.Matching("CLinkBase::ProcessLocalIPAndPort, GetTcpPort Failed").size());

    /* closing gives it back, and the reset at close leaves nothing waiting on it */
    Link_DestroyLink(pFirst);
    CLinkBase* pAgain = Link_CreateLinkEx(&cond, FALSE, nullptr);
    ASSERT_NE(nullptr, pAgain);
    VDL_SOCKET s2 = listener.Accept();
    EXPECT_EQ(wPort, PeerPortOfAccepted(s2));
    Link_DestroyLink(pAgain);
    VDL_CloseSocket(s1);
    VDL_CloseSocket(s2);
}

TEST_F(LinkLocalPortTest, UdpLinksTakeTheirPortFromThePool)
{
    WORD wPort = UnusedPort();
    ASSERT_NE(0, wPort);
    ASSERT_TRUE(SetRange(ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE, wPort, wPort));
    LoopSocket peer(VDL_SOCK_DGRAM);
    INTER_LINK_COND cond = ClientCond(ENUM_LINK_TYPE_UDP, "127.0.0.1", peer.Port());
    CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
    ASSERT_NE(nullptr, pLink);
    ASSERT_EQ(3, Link_SendDataByLink(pLink, "udp", 3, 100));
    char buf[16];
    VDL_SOCKADDR from;
    ASSERT_GT(VDL_WaitSocket(peer.Socket(), VDL_POLL_READ, 2000), 0);
    EXPECT_EQ(3, VDL_RecvFrom(peer.Socket(), buf, sizeof(buf), &from));
    EXPECT_EQ(wPort, VDL_GetAddrPort(&from));
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, FALSE, nullptr));
    EXPECT_EQ(NET_LUM_NO_UDP_PORT_ERROR, CoreBase_GetLastError());
    Link_DestroyLink(pLink);
}

TEST_F(LinkLocalPortTest, MultiplexListSharesPortsAcrossPeersOnly)
{
    BOOL bOn = TRUE;
    ASSERT_TRUE(GetCoreGlobalCtrl()->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX, &bOn));
    /* datagram links: Linux lets sockets that allow sharing use one port whatever bound it first */
    LoopSocket peerA(VDL_SOCK_DGRAM);
    LoopSocket peerB(VDL_SOCK_DGRAM);
    INTER_LINK_COND condA = ClientCond(ENUM_LINK_TYPE_UDP, "127.0.0.1", peerA.Port());
    INTER_LINK_COND condB = ClientCond(ENUM_LINK_TYPE_UDP, "127.0.0.1", peerB.Port());
    auto fnSourcePort = [](CLinkBase* pLink, LoopSocket& peer) -> WORD {
        char buf[8];
        VDL_SOCKADDR from;
        if (Link_SendDataByLink(pLink, "port", 4, 100) != 4 ||
            VDL_WaitSocket(peer.Socket(), VDL_POLL_READ, 2000) <= 0 ||
            VDL_RecvFrom(peer.Socket(), buf, sizeof(buf), &from) != 4) {
            return 0;
        }
        return VDL_GetAddrPort(&from);
    };

    CLinkBase* pFirst = Link_CreateLinkEx(&condA, FALSE, nullptr);
    ASSERT_NE(nullptr, pFirst);
    WORD wFirst = fnSourcePort(pFirst, peerA);
    ASSERT_NE(0, wFirst);
    EXPECT_EQ(1u, GetCoreGlobalCtrl()->GetPortMultiTotalNum(1));

    /* a second link to the same peer never gets that port */
    CLinkBase* pSecond = Link_CreateLinkEx(&condA, FALSE, nullptr);
    ASSERT_NE(nullptr, pSecond);
    EXPECT_NE(wFirst, fnSourcePort(pSecond, peerA));

    /* a link to another peer shares it, and each link still gets its own peer's datagrams */
    CLinkBase* pThird = Link_CreateLinkEx(&condB, FALSE, nullptr);
    ASSERT_NE(nullptr, pThird);
    EXPECT_EQ(wFirst, fnSourcePort(pThird, peerB));
    VDL_SOCKADDR to;
    VDL_MakeAddrByString(VDL_AF_INET, "127.0.0.1", wFirst, &to);
    ASSERT_EQ(2, VDL_SendTo(peerB.Socket(), "to", 2, &to));
    char buf[8];
    int iRecv = 0;
    ASSERT_TRUE(Link_RecvData(pThird, buf, sizeof(buf), &iRecv, 2000, TRUE));
    EXPECT_EQ("to", std::string(buf, (size_t)iRecv));

    Link_DestroyLink(pFirst);
    Link_DestroyLink(pThird);
    Link_DestroyLink(pSecond);
    /* every node went with its last user */
    EXPECT_EQ(0u, GetCoreGlobalCtrl()->GetPortMultiTotalNum(1));
}

TEST_F(LinkLocalPortTest, MultiplexListKeepsTcpLinksToOnePeerApart)
{
    BOOL bOn = TRUE;
    ASSERT_TRUE(GetCoreGlobalCtrl()->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX, &bOn));
    LoopSocket peer;
    INTER_LINK_COND cond = ClientCond(ENUM_LINK_TYPE_TCP, "127.0.0.1", peer.Port());
    std::vector<CLinkBase*> vecLinks;
    std::vector<VDL_SOCKET> vecAccepted;
    std::set<WORD> setPorts;
    for (int i = 0; i < 4; ++i) {
        CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
        ASSERT_NE(nullptr, pLink);
        vecLinks.push_back(pLink);
        vecAccepted.push_back(peer.Accept());
        setPorts.insert(PeerPortOfAccepted(vecAccepted.back()));
    }
    EXPECT_EQ(4u, setPorts.size());
    EXPECT_EQ(4u, GetCoreGlobalCtrl()->GetPortMultiTotalNum(0));
    for (CLinkBase* pLink : vecLinks) {
        Link_DestroyLink(pLink);
    }
    for (VDL_SOCKET s : vecAccepted) {
        VDL_CloseSocket(s);
    }
    EXPECT_EQ(0u, GetCoreGlobalCtrl()->GetPortMultiTotalNum(0));
}

TEST_F(LinkLocalPortTest, CommandModeConnectsThroughTheQueue)
{
    if (!GetCoreGlobalCtrl()->IsUseAsyncIO()) {
        GTEST_SKIP() << "asynchronous IO is off";
    }
    LoopSocket listener;
    INTER_LINK_COND cond = ClientCond(ENUM_LINK_TYPE_TCP, "127.0.0.1", listener.Port());
    cond.struExtend.byCmdAsync = 1;
    cond.struExtend.iUserID = 42;
    CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
    ASSERT_NE(nullptr, pLink);
    EXPECT_TRUE(pLink->IsBindSocket());
    VDL_SOCKET s = listener.Accept();
    ASSERT_NE(VDL_INVALID_SOCKET, s);
    WORD wReported = 0;
    Link_GetLinkParam(pLink, INTER_LINK_PARAM_ASYNC_LOCAL_PORT, nullptr, 0, &wReported, sizeof(wReported));
    EXPECT_NE(0, wReported);
    EXPECT_EQ(wReported, PeerPortOfAccepted(s));
    EXPECT_EQ(42, pLink->GetUserID());
    EXPECT_EQ(7, Link_SendDataByLink(pLink, "command", 7, 1000));
    EXPECT_EQ("command", RecvSome(s, 7));
    Link_DestroyLink(pLink);
    VDL_CloseSocket(s);
}
