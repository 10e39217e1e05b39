/* Client links against python peers on 127.0.0.1 (tests/peers/link_peer.py). */
#include "LinkBase.h"
#include "LinkInterface.h"
#include "LinkTestUtil.h"

#include "ComInterfaceCoreBase.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

using link_test::ClientCond;
using link_test::PyPeer;
using Marlo::CLinkBase;

namespace {

class LinkPeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

/* Receives until uWant bytes came or a receive failed. */
std::string RecvAll(CLinkBase* pLink, size_t uWant)
{
    std::string str;
    char buf[16384];
    while (str.size() < uWant) {
        int iRecv = 0;
        if (!Link_RecvData(pLink, buf, sizeof(buf), &iRecv, 3000, TRUE) || iRecv == 0) {
            break;
        }
        str.append(buf, (size_t)iRecv);
    }
    return str;
}

/* A link of the kind to the port the peer printed; null when either failed. */
CLinkBase* DialPeer(PyPeer& peer, DWORD enumLinkType, BOOL bUseMemPool)
{
    WORD wPort = peer.Running() ? peer.Port() : 0;
    if (wPort == 0) {
        return nullptr;
    }
    INTER_LINK_COND cond = ClientCond(enumLinkType, "127.0.0.1", wPort);
    return Link_CreateLinkEx(&cond, bUseMemPool, nullptr);
}

} // namespace

TEST_F(LinkPeerTest, TcpEchoAndTheResetAtClose)
{
    PyPeer peer("tcp-server echo");
    CLinkBase* pLink = DialPeer(peer, ENUM_LINK_TYPE_TCP, TRUE);
    ASSERT_NE(nullptr, pLink);
    std::vector<std::string> vecPeer = peer.Expect("PEER");
    ASSERT_EQ(2u, vecPeer.size());

    std::string strSent;
    for (int i = 0; i < 64; ++i) {
        strSent += link_test::PeerPattern(i, 1600);
    }
    ASSERT_EQ((int)strSent.size(), Link_SendDataByLink(pLink, strSent.data(), (int)strSent.size(), 3000));
    EXPECT_EQ(strSent, RecvAll(pLink, strSent.size()));
    Link_DestroyLink(pLink);

    std::vector<std::string> vecEnd = peer.Expect("END");
    ASSERT_GE(vecEnd.size(), 3u);
    EXPECT_EQ("reset", vecEnd[1]);
    EXPECT_EQ(std::to_string(strSent.size()), vecEnd[2]);
}

TEST_F(LinkPeerTest, UdpEcho)
{
    PyPeer peer("udp-echo");
    CLinkBase* pLink = DialPeer(peer, ENUM_LINK_TYPE_UDP, FALSE);
    ASSERT_NE(nullptr, pLink);
    for (int i = 0; i < 5; ++i) {
        std::string strGram = "datagram-" + std::to_string(i) + std::string((size_t)i * 100, 'd');
        ASSERT_EQ((int)strGram.size(), Link_SendDataByLink(pLink, strGram.data(), (int)strGram.size(), 1000));
        char buf[2048];
        int iRecv = 0;
        ASSERT_TRUE(Link_RecvData(pLink, buf, sizeof(buf), &iRecv, 3000, TRUE));
        EXPECT_EQ(strGram, std::string(buf, (size_t)iRecv));
    }
    EXPECT_EQ(4, Link_SendDataByLink(pLink, "quit", 4, 1000));
    std::vector<std::string> vecEnd = peer.Expect("END");
    ASSERT_GE(vecEnd.size(), 3u);
    EXPECT_EQ("5", vecEnd[2]);
    Link_DestroyLink(pLink);
}

TEST_F(LinkPeerTest, MulticastBothWays)
{
    const char* szGroup = "239.255.77.12";
    PyPeer receiver(std::string("mcast-recv ") + szGroup);
    ASSERT_TRUE(receiver.Running());
    WORD wGroupPort = receiver.Port();
    ASSERT_NE(0, wGroupPort);

    INTER_LINK_COND cond = ClientCond(ENUM_LINK_TYPE_MCAST, "127.0.0.1", 0);
    cond.pSecondIP = const_cast<char*>(szGroup);
    cond.wSecondPort = wGroupPort;
    CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
    if (pLink == nullptr && CoreBase_GetLastError() == NET_LUM_JOIN_MULTICAST_ERROR) {
        GTEST_SKIP() << "this machine refuses the multicast join";
    }
    ASSERT_NE(nullptr, pLink);
    /* keep the group's traffic on this host */
    int iTtl = 0;
    ASSERT_EQ(0, setsockopt(Link_GetSockByLink(pLink), IPPROTO_IP, IP_MULTICAST_TTL, &iTtl, sizeof(iTtl)));

    ASSERT_EQ(5, Link_SendDataByLink(pLink, "hello", 5, 1000));
    std::vector<std::string> vecGot = receiver.Expect("GOT");
    ASSERT_EQ(2u, vecGot.size());
    EXPECT_EQ("hello", vecGot[1]);

    /* and the group's datagrams reach the link; its own came back first */
    char buf[256];
    int iRecv = 0;
    ASSERT_TRUE(Link_RecvData(pLink, buf, sizeof(buf), &iRecv, 2000, TRUE));
    EXPECT_EQ("hello", std::string(buf, (size_t)iRecv));
    PyPeer sender(std::string("mcast-send ") + szGroup + " " + std::to_string(wGroupPort) + " 3");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Link_RecvData(pLink, buf, sizeof(buf), &iRecv, 3000, TRUE));
        EXPECT_EQ("mc-" + std::to_string(i), std::string(buf, (size_t)iRecv));
    }
    EXPECT_EQ(4u, sender.Expect("END").size());
    EXPECT_EQ(0, sender.Wait());
    Link_DestroyLink(pLink);
}
