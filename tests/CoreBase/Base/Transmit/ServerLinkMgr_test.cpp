// Dropping a server link's peer by address: only a KDW-over-DTLS link keeps peers that way, so a TCP
// link and its connections are left alone, and empty or foreign handles get the failure line. This
// test links CoreBase and the layer below it only.
#include "ComInterfaceCoreBase_Link.h"
#include "ServerLinkMgr.h"

#include "LogCapture.h"
#include "ServerLinkTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace serverlink_test;
using zepa_test::CoreLogCapture;

namespace {

std::string FailedLine(int iListenLink)
{
    return "Interim_ExitRecvThread, GetMember Failed, iListenLink[" + std::to_string(iListenLink) + "]";
}

/* The client's own address as the link sees its peer. */
VDL_SOCKADDR PeerOf(VDL_SOCKET c)
{
    VDL_SOCKADDR addr;
    memset(&addr, 0, sizeof(addr));
    EXPECT_EQ(VDL_OK, VDL_GetAddrBySockFd(c, &addr, 0));
    return addr;
}

class ExitRecvThreadByAddr : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pLog.reset(new CoreLogCapture(ENUM_LOG_LEVEL_DBG));
        ASSERT_TRUE(m_pLog->Started());
    }
    void TearDown() override
    {
        if (m_iLink >= 0) {
            EXPECT_TRUE(Interim_DestroyServerLink(m_iLink));
        }
        m_pLog.reset();
    }

    std::unique_ptr<CoreLogCapture> m_pLog;
    Owner m_Owner;
    int m_iLink = -1;
};

TEST_F(ExitRecvThreadByAddr, ATcpLinkKeepsServingThePeer)
{
    INTER_SERVER_LINK_COND stCond = MakeCond(&m_Owner, 0);
    m_iLink = Interim_CreateServerLink(&stCond);
    ASSERT_GE(m_iLink, 0);
    VDL_SOCKET c = Connect(LinkPort(m_iLink));
    ASSERT_NE(VDL_INVALID_SOCKET, c);
    ASSERT_TRUE(m_Owner.WaitCount(ENUM_R_LINK_STATUS_NEW, 1));
    VDL_SOCKADDR peer = PeerOf(c);

    CoreBase_SetLastError(0);
    Interim_ExitRecvThreadByAddr(m_iLink, &peer);
    EXPECT_EQ((DWORD)NET_LUM_ORDER_ERROR, CoreBase_GetLastError());
    CoreBase_ExitRecvThreadByAddr(m_iLink, &peer);
    EXPECT_EQ(2u, m_pLog->Matching(FailedLine(m_iLink)).size());

    // the connection was not dropped: its data still reaches the owner, and no stop was reported
    ASSERT_TRUE(SendAll(c, "still here"));
    ASSERT_TRUE(m_Owner.WaitCount(ENUM_R_LINK_STATUS_DATA, 1));
    EXPECT_EQ("still here", m_Owner.EventsOf(ENUM_R_LINK_STATUS_DATA).at(0).strData);
    EXPECT_TRUE(m_Owner.EventsOf(ENUM_R_LINK_STATUS_STOP).empty());
    VDL_CloseSocket(c);
}

TEST_F(ExitRecvThreadByAddr, EmptyAndOutOfRangeHandlesGetTheFailureLine)
{
    VDL_SOCKADDR peer;
    memset(&peer, 0, sizeof(peer));
    ASSERT_EQ(VDL_OK, VDL_MakeAddrByString(VDL_AF_INET, "127.0.0.1", 4000, &peer));
    const struct {
        const char* szName;
        int iHandle;
    } aCases[] = {{"Negative", -1}, {"EmptySlot", 5}, {"PastTheTable", SERVER_LINK_MGR_SIZE}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.szName);
        CoreBase_ExitRecvThreadByAddr(c.iHandle, &peer);
        Interim_ExitRecvThreadByAddr(c.iHandle, &peer);
        EXPECT_EQ(2u, m_pLog->Matching(FailedLine(c.iHandle)).size());
    }
}

TEST_F(ExitRecvThreadByAddr, TheCoreFunctionReadsOnlyTheAddressAndTakesNone)
{
    INTER_SERVER_LINK_COND stCond = MakeCond(&m_Owner, 1);
    m_iLink = Interim_CreateServerLink(&stCond);
    ASSERT_GE(m_iLink, 0);
    // exactly the 28 bytes of an IPv6 address on the heap: a longer read is an overread
    std::unique_ptr<BYTE[]> pAddr(new BYTE[SERVER_LINK_PEER_ADDR_LEN]);
    struct sockaddr_in6 st6;
    memset(&st6, 0, sizeof(st6));
    st6.sin6_family = AF_INET6;
    st6.sin6_port = htons(4000);
    st6.sin6_addr = in6addr_loopback;
    memcpy(pAddr.get(), &st6, SERVER_LINK_PEER_ADDR_LEN);
    CoreBase_ExitRecvThreadByAddr(m_iLink, reinterpret_cast<const VDL_SOCKADDR*>(pAddr.get()));
    CoreBase_ExitRecvThreadByAddr(m_iLink, nullptr);
    EXPECT_EQ(2u, m_pLog->Matching(FailedLine(m_iLink)).size());
}

} // namespace
