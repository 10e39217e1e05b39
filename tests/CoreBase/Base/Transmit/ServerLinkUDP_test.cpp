/* The UDP server link: datagrams of either family reach the owner with the sender's address and the
 * owner block, SendData answers the sender, and datagrams larger than the buffer are dropped and counted. */
#include "ComInterfaceCoreBase_Link.h"
#include "ServerLinkMgr.h"
#include "ServerLinkUDP.h"

#include "ServerLinkTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace serverlink_test;

namespace {

// Each test runs between its own CoreBase_Init and CoreBase_Fini. A failed init is fatal in SetUp,
// so gtest skips the test body. Objects local to a body, LinkGuard among them, are destroyed
// before TearDown, while the core is still up.
class ServerLinkUDPTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

// Null both when the core has no link manager and when the handle's member is not a UDP link,
// since the dynamic_cast fails then. Callers assert on the result before using it.
Marlo::CServerLinkUDP* UdpLink(int iHandle)
{
    Marlo::CServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetServerLinkMgr();
    return pMgr == nullptr ? nullptr : dynamic_cast<Marlo::CServerLinkUDP*>(pMgr->GetMember(iHandle));
}

/* A datagram client of the family bound to loopback; its port in *pwPort. */
int Client(int iAf, WORD* pwPort)
{
    int fd = socket(iAf, SOCK_DGRAM, 0);
    sockaddr_storage st{};
    // The length has to fit the family, 28 bytes for IPv6 and 16 for IPv4. bind takes it as the
    // size of the address, and getsockname then takes it as the room for its answer.
    socklen_t len = iAf == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (iAf == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&st)->sin6_family = AF_INET6;
        reinterpret_cast<sockaddr_in6*>(&st)->sin6_addr = in6addr_loopback;
    } else {
        reinterpret_cast<sockaddr_in*>(&st)->sin_family = AF_INET;
        reinterpret_cast<sockaddr_in*>(&st)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // The port is still zero from st{}, so the system picks a free one. getsockname reads it back
    // in network order, hence the ntohs.
    bind(fd, reinterpret_cast<sockaddr*>(&st), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&st), &len);
    *pwPort = ntohs(iAf == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&st)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&st)->sin_port);
    // Asks for 1048576 bytes, because a datagram has to fit the send buffer whole and the tests
    // send up to 60000 bytes at once. The system may cap the value.
    int iBuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &iBuf, sizeof(iBuf));
    return fd;
}

// The ASSERT inside returns from this helper only: a failed send marks the test as failed, but the
// caller goes on.
void SendTo(int fd, int iAf, WORD wPort, const std::string& str)
{
    sockaddr_storage st{};
    socklen_t len = iAf == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (iAf == AF_INET6) {
        sockaddr_in6* p = reinterpret_cast<sockaddr_in6*>(&st);
        p->sin6_family = AF_INET6;
        p->sin6_addr = in6addr_loopback;
        p->sin6_port = htons(wPort);
    } else {
        sockaddr_in* p = reinterpret_cast<sockaddr_in*>(&st);
        p->sin_family = AF_INET;
        p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        p->sin_port = htons(wPort);
    }
    ASSERT_EQ((ssize_t)str.size(), sendto(fd, str.data(), str.size(), 0, reinterpret_cast<sockaddr*>(&st), len));
}

// An empty string stands for a timeout, an error or an empty datagram alike. The poll bounds the
// wait, as a bare recv would block for good when no answer comes.
std::string RecvOne(int fd, int iMs = 3000)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, iMs) <= 0) {
        return "";
    }
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// Byte i is (iSeed + 13 * i) mod 256, so seed 3 gives 3, 16, 29. As 13 is odd the sequence repeats
// only after 256 bytes, which makes a cut or shifted datagram show in a comparison.
std::string Pattern(size_t n, int iSeed)
{
    std::string str(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        str[i] = (char)((iSeed + i * 13) & 0xFF);
    }
    return str;
}

} // namespace

TEST_F(ServerLinkUDPTest, DatagramsOfBothFamiliesReachTheOwnerAndAreAnswered)
{
    struct Case {
        const char* szName;
        const char* szListen;
        int iAf;
        const char* szPeer;
    } cases[] = {
        {"ipv4", "127.0.0.1", AF_INET, "127.0.0.1"},
        {"ipv6", "::1", AF_INET6, "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        Owner owner;
        INTER_SERVER_LINK_COND cond = MakeCond(&owner, 0, 0, c.szListen);
        cond.byProType = ENUM_LINK_TYPE_UDP;
        // Every byte of the block differs from its neighbour, 0xA0, 0xA1 and so on, so a partial
        // or shifted copy in an event cannot compare equal.
        for (size_t i = 0; i < sizeof(cond.struOwnerInfo); ++i) {
            cond.struOwnerInfo[i] = (BYTE)(0xA0 + i);
        }
        // Declared after owner and so destroyed before it: the link's callback points at owner.
        LinkGuard guard;
        guard.h = Interim_CreateServerLink(&cond);
        ASSERT_GE(guard.h, 0);
        Marlo::CServerLinkUDP* pLink = UdpLink(guard.h);
        ASSERT_NE(nullptr, pLink);
        WORD wLinkPort = BoundPort(pLink->GetSocket());
        ASSERT_NE(0, wLinkPort);

        WORD wClientPort = 0;
        int fd = Client(c.iAf, &wClientPort);
        // Exactly the buffer length, the largest datagram that must still arrive whole. The next
        // test sends one byte more and expects a drop.
        std::string strWhole = Pattern(SERVER_LINK_UDP_RECV_LEN, 3);
        SendTo(fd, c.iAf, wLinkPort, "first");
        SendTo(fd, c.iAf, wLinkPort, strWhole);
        ASSERT_TRUE(owner.WaitCount(0, 2));
        std::vector<Event> events = owner.Events();
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ("first", events[0].strData);
        EXPECT_EQ(strWhole, events[1].strData);
        for (const Event& ev : events) {
            EXPECT_EQ((DWORD)ENUM_LINK_TYPE_UDP, ev.dwLinkType);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(cond.struOwnerInfo), sizeof(cond.struOwnerInfo)),
                      ev.strOwner);
        }

        /* the owner answers the address the event named */
        char szPeer[64] = {0};
        WORD wPeerPort = 0;
        // Set only after the first two events, so the third one fills the address. At most 63
        // bytes are copied, and the zeroed last byte keeps szPeer terminated.
        owner.SetHandler([&](INTER_R_LINK_DATA* pData) {
            memcpy(szPeer, pData->szRemoteIP, sizeof(szPeer) - 1);
            wPeerPort = pData->wRemotePort;
            return 0;
        });
        SendTo(fd, c.iAf, wLinkPort, "who am i");
        ASSERT_TRUE(owner.WaitCount(0, 3));
        EXPECT_STREQ(c.szPeer, szPeer);
        EXPECT_EQ(wClientPort, wPeerPort);
        std::string strAnswer = "answer to " + std::string(szPeer);
        INTER_SERVER_SEND_DATA send;
        memset(&send, 0, sizeof(send));
        send.szIP = szPeer;
        send.wPort = wPeerPort;
        send.pData = reinterpret_cast<BYTE*>(&strAnswer[0]);
        send.dwDataLen = (DWORD)strAnswer.size();
        EXPECT_EQ((int)strAnswer.size(), CoreBase_ServerLinkSendData(guard.h, &send));
        EXPECT_EQ(strAnswer, RecvOne(fd));
        EXPECT_EQ(0u, pLink->GetTruncatedCount());
        close(fd);
    }
}

TEST_F(ServerLinkUDPTest, DatagramsLargerThanTheBufferAreDroppedAndCounted)
{
    Owner owner;
    INTER_SERVER_LINK_COND cond = MakeCond(&owner, 0);
    cond.byProType = ENUM_LINK_TYPE_UDP;
    LinkGuard guard;
    guard.h = Interim_CreateServerLink(&cond);
    ASSERT_GE(guard.h, 0);
    Marlo::CServerLinkUDP* pLink = UdpLink(guard.h);
    ASSERT_NE(nullptr, pLink);
    WORD wLinkPort = BoundPort(pLink->GetSocket());
    WORD wClientPort = 0;
    int fd = Client(AF_INET, &wClientPort);
    SendTo(fd, AF_INET, wLinkPort, Pattern(SERVER_LINK_UDP_RECV_LEN + 1, 1));
    SendTo(fd, AF_INET, wLinkPort, Pattern(60000, 2));
    // Sent last as a marker: it must be the only event, which shows that the link kept receiving
    // after both drops and passed on no cut piece of them.
    SendTo(fd, AF_INET, wLinkPort, "after");
    ASSERT_TRUE(owner.WaitCount(0, 1));
    ASSERT_TRUE(WaitUntil([&] { return pLink->GetTruncatedCount() == 2; }));
    std::vector<Event> events = owner.Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("after", events[0].strData);
    close(fd);
}

TEST_F(ServerLinkUDPTest, SendWithoutSocketOrAddressFails)
{
    Owner owner;
    INTER_SERVER_LINK_COND cond = MakeCond(&owner, 0);
    cond.byProType = ENUM_LINK_TYPE_UDP;
    LinkGuard guard;
    guard.h = Interim_CreateServerLink(&cond);
    ASSERT_GE(guard.h, 0);
    char szBad[] = "not an address";
    char szData[] = "x";
    INTER_SERVER_SEND_DATA send;
    memset(&send, 0, sizeof(send));
    send.szIP = szBad;
    send.wPort = 9;
    send.pData = reinterpret_cast<BYTE*>(szData);
    send.dwDataLen = 1;
    // Cleared first, so that the code read at the end can only come from this send. Port, data and
    // length are usable, which leaves the address text as the cause.
    CoreBase_SetLastError(0);
    EXPECT_EQ(-1, CoreBase_ServerLinkSendData(guard.h, &send));
    EXPECT_EQ((DWORD)NET_LUM_NETWORK_SEND_ERROR, CoreBase_GetLastError());
}
