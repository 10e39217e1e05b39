/* The server route relay: a device's first datagram makes its route and reaches the session socket,
 * later ones are posted, what the session writes reaches the send-to-device callback, and deleted
 * routes relay until the delay passed and are then closed. */
#include "ServerRoute.h"

#include "ComInterfaceCoreBase.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

using Marlo::CServerRoute;
using zepa_test::WaitUntil;

namespace {

/* The relay's owner: records every callback. */
struct RouteOwner {
    // Each callback takes this before touching the vectors, and so do the counters, so a test can
    // poll a count while an answer is still being delivered.
    std::mutex mtx;
    std::vector<VDL_SOCKET> vecNew;
    std::vector<std::string> vecPosted;
    std::vector<std::pair<std::string, std::string>> vecSent; /* device, data */
    // What OnNew answers: 1 accepts the route, 0 makes the relay refuse it and drop the socket.
    int iNewAnswer = 1;

    static std::string Key(const VDL_SOCKADDR* p)
    {
        char sz[64] = {0};
        VDL_GetAddrStringEx(p, sz, sizeof(sz));
        return std::string(sz) + ":" + std::to_string(VDL_GetAddrPort(p));
    }
    static int OnNew(void* pUser, VDL_SOCKET sockOut, const VDL_SOCKADDR*)
    {
        RouteOwner* p = static_cast<RouteOwner*>(pUser);
        std::lock_guard<std::mutex> g(p->mtx);
        // Recorded before answering, so a refused route's socket can still be checked afterwards.
        p->vecNew.push_back(sockOut);
        return p->iNewAnswer;
    }
    static void OnSend(void* pUser, const BYTE* pData, int iLen, const VDL_SOCKADDR* pDevice)
    {
        RouteOwner* p = static_cast<RouteOwner*>(pUser);
        std::lock_guard<std::mutex> g(p->mtx);
        // Built from the given length, so the data needs no terminator, and copied, so the record
        // doesn't depend on the relay's buffer after the callback.
        p->vecSent.emplace_back(Key(pDevice), std::string(reinterpret_cast<const char*>(pData), (size_t)iLen));
    }
    static int OnPost(void* pUser, const VDL_SOCKADDR* pDevice)
    {
        RouteOwner* p = static_cast<RouteOwner*>(pUser);
        std::lock_guard<std::mutex> g(p->mtx);
        p->vecPosted.push_back(Key(pDevice));
        return 1;
    }
    // Passes this as the user pointer, so the owner must outlive the route; the tests declare it
    // first, which destroys it last.
    SERVER_ROUTE_MSG Msg() { return {OnNew, OnSend, OnPost, this}; }
    size_t NewCount()
    {
        std::lock_guard<std::mutex> g(mtx);
        return vecNew.size();
    }
    size_t SentCount()
    {
        std::lock_guard<std::mutex> g(mtx);
        return vecSent.size();
    }
};

VDL_SOCKADDR Device(const char* szIP, WORD wPort)
{
    VDL_SOCKADDR st;
    memset(&st, 0, sizeof(st));
    VDL_MakeAddrByString(strchr(szIP, ':') ? VDL_AF_INET6 : VDL_AF_INET, szIP, wPort, &st);
    return st;
}

// Waits up to iMs for one datagram; a timeout and an error both give "", so an empty datagram
// can't be told from none.
std::string RecvOne(VDL_SOCKET s, int iMs = 3000)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, iMs) <= 0) {
        return "";
    }
    char buf[65536];
    // Without the flag, recv could block if the datagram poll saw was dropped in between.
    ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// Only asks whether the number is in use, so it must be called before a new descriptor can take
// the same number.
bool IsOpen(VDL_SOCKET s)
{
    return fcntl(s, F_GETFD) != -1;
}

class ServerRouteTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, while TearDown still runs.
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

} // namespace

TEST_F(ServerRouteTest, DatagramsTravelBothWaysPerDevice)
{
    RouteOwner owner;
    CServerRoute route;
    SERVER_ROUTE_MSG msg = owner.Msg();
    ASSERT_TRUE(route.Start(&msg));
    struct Case {
        const char* szName;
        const char* szIP;
        WORD wPort;
    } devices[] = {
        {"ipv4", "192.0.2.7", 5000}, {"ipv6", "2001:db8::9", 5001}, {"same ip other port", "192.0.2.7", 5002}};
    // The third device shares its IP with the first. If routes were found by IP alone, the new
    // count would stay at 2 where 3 is expected.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(devices[i].szName);
        VDL_SOCKADDR dev = Device(devices[i].szIP, devices[i].wPort);
        std::string strFirst = "hello " + std::to_string(i);
        ASSERT_TRUE(
            route.ProcessRecvedClientData(reinterpret_cast<const BYTE*>(strFirst.data()), (int)strFirst.size(), &dev));
        // Checked without waiting: OnNew must have run before ProcessRecvedClientData returns.
        ASSERT_EQ(i + 1, owner.NewCount());
        VDL_SOCKET sockOut = owner.vecNew[i];
        EXPECT_EQ(sockOut, route.GetRouteOutSocket(&dev));
        EXPECT_EQ(strFirst, RecvOne(sockOut));
        /* the first datagram is not posted, the second is */
        EXPECT_EQ(0u, owner.vecPosted.size() - i);
        std::string strSecond = "again " + std::to_string(i);
        ASSERT_TRUE(route.ProcessRecvedClientData(reinterpret_cast<const BYTE*>(strSecond.data()),
                                                  (int)strSecond.size(), &dev));
        EXPECT_EQ(strSecond, RecvOne(sockOut));
        // Each earlier device left one post, so for i = 2 the size goes from 2 to 3 here.
        ASSERT_EQ(i + 1, owner.vecPosted.size());
        EXPECT_EQ(RouteOwner::Key(&dev), owner.vecPosted[i]);
        EXPECT_EQ(i + 1, owner.NewCount());

        /* the session answers on its socket; the owner is told for which device */
        std::string strAnswer = "answer " + std::to_string(i);
        ASSERT_EQ((ssize_t)strAnswer.size(), send(sockOut, strAnswer.data(), strAnswer.size(), 0));
        ASSERT_TRUE(WaitUntil([&] { return owner.SentCount() == i + 1; }));
        // Locked only after the wait, because SentCount takes the same non-recursive mutex. It is
        // released at the end of each round, before the next datagram's callbacks need it.
        std::lock_guard<std::mutex> g(owner.mtx);
        EXPECT_EQ(RouteOwner::Key(&dev), owner.vecSent[i].first);
        EXPECT_EQ(strAnswer, owner.vecSent[i].second);
    }
    EXPECT_EQ(3u, route.GetRouteCount());
    std::vector<VDL_SOCKET> vecOut = owner.vecNew;
    EXPECT_TRUE(route.Stop());
    EXPECT_EQ(0u, route.GetRouteCount());
    // The relay owns the sockets it hands to OnNew: the owner closes none, yet after Stop all must
    // be closed.
    for (VDL_SOCKET s : vecOut) {
        EXPECT_FALSE(IsOpen(s));
    }
}

TEST_F(ServerRouteTest, ADeletedRouteRelaysUntilTheDelayThenCloses)
{
    RouteOwner owner;
    CServerRoute route;
    // Short enough for the wait below, yet long enough for "two" to be relayed before the route
    // goes.
    route.SetDeleteDelay(300);
    SERVER_ROUTE_MSG msg = owner.Msg();
    ASSERT_TRUE(route.Start(&msg));
    VDL_SOCKADDR dev = Device("127.0.0.1", 6000);
    ASSERT_TRUE(route.ProcessRecvedClientData(reinterpret_cast<const BYTE*>("one"), 3, &dev));
    VDL_SOCKET sockOut = owner.vecNew.at(0);
    EXPECT_EQ("one", RecvOne(sockOut));
    EXPECT_TRUE(route.DelSingleRoute(&dev));
    VDL_SOCKADDR other = Device("127.0.0.1", 6001);
    // Same IP but another port is another device, so there is nothing to delete.
    EXPECT_FALSE(route.DelSingleRoute(&other));
    /* still relayed while it waits */
    ASSERT_TRUE(route.ProcessRecvedClientData(reinterpret_cast<const BYTE*>("two"), 3, &dev));
    // Arrival on the same socket shows the waiting route was used and not replaced.
    EXPECT_EQ("two", RecvOne(sockOut));
    ASSERT_TRUE(WaitUntil([&] { return route.GetRouteCount() == 0; }));
    // Must come before "three" is sent, since the new route's sockets may reuse this number.
    EXPECT_FALSE(IsOpen(sockOut));
    /* the device's next datagram makes a new route */
    ASSERT_TRUE(route.ProcessRecvedClientData(reinterpret_cast<const BYTE*>("three"), 5, &dev));
    EXPECT_EQ(2u, owner.NewCount());
    EXPECT_EQ("three", RecvOne(owner.vecNew.at(1)));
}

TEST_F(ServerRouteTest, ARefusedRouteLeavesNothing)
{
    RouteOwner owner;
    owner.iNewAnswer = 0;
    CServerRoute route;
    SERVER_ROUTE_MSG msg = owner.Msg();
    ASSERT_TRUE(route.Start(&msg));
    VDL_SOCKADDR dev = Device("127.0.0.1", 6002);
    EXPECT_FALSE(route.ProcessRecvedClientData(reinterpret_cast<const BYTE*>("x"), 1, &dev));
    ASSERT_EQ(1u, owner.NewCount());
    // The socket was already handed to the owner when it refused, so the relay has to close it
    // itself.
    EXPECT_FALSE(IsOpen(owner.vecNew[0]));
    EXPECT_EQ(0u, route.GetRouteCount());
    EXPECT_FALSE(route.ProcessRecvedClientData(reinterpret_cast<const BYTE*>("x"), 1, nullptr));
}

TEST_F(ServerRouteTest, OnlyTheSessionEndIsReadAndOversizedAnswersAreDropped)
{
    RouteOwner owner;
    CServerRoute route;
    SERVER_ROUTE_MSG msg = owner.Msg();
    ASSERT_TRUE(route.Start(&msg));
    VDL_SOCKADDR dev = Device("127.0.0.1", 6003);
    ASSERT_TRUE(route.ProcessRecvedClientData(reinterpret_cast<const BYTE*>("x"), 1, &dev));
    VDL_SOCKET sockOut = owner.vecNew.at(0);
    // Asks for 1 MiB so that send doesn't reject the large datagrams below for want of buffer
    // space.
    int iBuf = 1 << 20;
    setsockopt(sockOut, SOL_SOCKET, SO_SNDBUF, &iBuf, sizeof(iBuf));
    // One byte over the limit goes first, then exactly the limit. Both use one socket in order, so
    // once the whole one is reported the oversized one has been handled, and both counts can be
    // checked at once.
    std::string strBig(SERVER_ROUTE_RECV_LEN + 1, 'b');
    ASSERT_EQ((ssize_t)strBig.size(), send(sockOut, strBig.data(), strBig.size(), 0));
    std::string strWhole(SERVER_ROUTE_RECV_LEN, 'w');
    ASSERT_EQ((ssize_t)strWhole.size(), send(sockOut, strWhole.data(), strWhole.size(), 0));
    ASSERT_TRUE(WaitUntil([&] { return owner.SentCount() == 1; }));
    EXPECT_EQ(1u, route.GetTruncatedCount());
    {
        std::lock_guard<std::mutex> g(owner.mtx);
        EXPECT_EQ(strWhole, owner.vecSent[0].second);
    }
    /* a stranger on loopback cannot write into the route: sockIn takes only sockOut's datagrams */
    sockaddr_in inAddr{};
    socklen_t len = sizeof(inAddr);
    // sockOut is connected to sockIn, so its peer address is where the stranger has to aim.
    ASSERT_EQ(0, getpeername(sockOut, reinterpret_cast<sockaddr*>(&inAddr), &len));
    int iStranger = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(5, sendto(iStranger, "fake!", 5, 0, reinterpret_cast<sockaddr*>(&inAddr), len));
    // A datagram that must not arrive gives no condition to wait for, so it gets a fixed time to
    // show up.
    VDL_Sleep(200);
    EXPECT_EQ(1u, owner.SentCount());
    close(iStranger);
}

TEST_F(ServerRouteTest, TheKnownRoutePathMakesNothingForAnUnknownDevice)
{
    RouteOwner owner;
    CServerRoute route;
    SERVER_ROUTE_MSG msg = owner.Msg();
    ASSERT_TRUE(route.Start(&msg));
    VDL_SOCKADDR st = Device("127.0.0.1", 40001);
    const BYTE abyData[] = {'a', 'b', 'c'};
    EXPECT_EQ(-1, route.RelayToKnownRoute(abyData, 3, &st));
    EXPECT_EQ(0u, route.GetRouteCount());
    EXPECT_EQ(0u, owner.NewCount());
    ASSERT_TRUE(route.ProcessRecvedClientData(abyData, 3, &st));
    VDL_SOCKET sockOut = route.GetRouteOutSocket(&st);
    EXPECT_EQ("abc", RecvOne(sockOut));
    // Only 2 of the 3 bytes are passed, so "ab" shows that the length is kept.
    EXPECT_EQ(1, route.RelayToKnownRoute(abyData, 2, &st));
    EXPECT_EQ("ab", RecvOne(sockOut));
    EXPECT_EQ(1u, owner.NewCount()) << "the known path never makes a route";
    std::lock_guard<std::mutex> g(owner.mtx);
    // One post in all: neither the refused relay nor the datagram that made the route was posted.
    EXPECT_EQ(std::vector<std::string>({"127.0.0.1:40001"}), owner.vecPosted);
}
