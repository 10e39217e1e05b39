// The port ring, the core's TCP and UDP port pools and the independent pools of CPortPoolMgr, with real
// test binds on this machine. Each test uses its own port range so that parallel runs do not meet.
#include "PortPool.h"
#include "PortPoolMgr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

using namespace Marlo;

namespace {

// A socket holding a local port (wildcard address) for the scope.
class PortHolder {
public:
    // A failed socket() leaves m_fd at -1, so the bind fails too and Ok() answers false. Callers
    // check Ok() and need no case of their own for it.
    PortHolder(WORD wPort, bool bTcp)
    {
        m_fd = socket(AF_INET, bTcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        // The braces zero sin_addr, which is the wildcard address, so the holder collides with a
        // later bind of this port on whichever local IPv4 address the pool tries.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(wPort);
        m_bOk = bind(m_fd, (sockaddr*)&a, sizeof(a)) == 0;
        // On Linux a listening socket keeps its port even against a bind that sets SO_REUSEADDR;
        // UDP has no such state and the bind alone holds it.
        if (bTcp && m_bOk) {
            listen(m_fd, 1);
        }
    }
    ~PortHolder() { close(m_fd); }
    bool Ok() const { return m_bOk; }

private:
    int m_fd;
    bool m_bOk;
};

bool PortFree(WORD wPort, bool bTcp)
{
    // The result is read before h is destroyed, and its destructor then gives the port back. The
    // answer is a snapshot: another process may still take the port before the test does.
    PortHolder h(wPort, bTcp);
    return h.Ok();
}

// Skips the test when the machine uses ports of the range already.
#define REQUIRE_FREE(first, count, tcp)                                                                                \
    for (int _i = 0; _i < (count); ++_i) {                                                                             \
        if (!PortFree((WORD)((first) + _i), (tcp))) {                                                                  \
            GTEST_SKIP() << "port " << ((first) + _i) << " is in use on this machine";                                 \
        }                                                                                                              \
    }

TEST(PortQueue, RingKeepsAtMost599InOrderAcrossWrapArounds)
{
    CPortQueue q;
    // 0 is the answer for an empty ring, which is why the values pushed here start at 1.
    EXPECT_EQ(0u, q.Front());
    EXPECT_EQ(0u, q.Size());
    for (DWORD i = 1; i <= 599; ++i) {
        ASSERT_TRUE(q.Push(i));
    }
    EXPECT_FALSE(q.Push(600)) << "one slot stays empty";
    EXPECT_EQ(599u, q.Size());
    // Rotate many times round the ring: order must hold.
    for (DWORD i = 1; i <= 2000; ++i) {
        // Round i removes i and appends i + 599, so the ring stays full and then holds i + 1 to i
        // + 599. 2000 rounds pass its capacity more than three times, so both ends wrap.
        ASSERT_EQ(i, q.Front());
        q.Pop();
        ASSERT_TRUE(q.Push(i + 599));
        ASSERT_EQ(599u, q.Size());
    }
    // After the last round the ring holds 2001 to 2599: 2100 is among them, while 5 left in round
    // 5.
    EXPECT_TRUE(q.Contains(2100));
    EXPECT_FALSE(q.Contains(5));
    q.Clear();
    EXPECT_EQ(0u, q.Size());
    EXPECT_EQ(0u, q.Front());
    q.Pop(); // popping an empty ring does nothing
    EXPECT_EQ(0u, q.Size());
}

TEST(TcpPortPool, RangeOf1000QueuesItsFirst599InAscendingOrder)
{
    const WORD kStart = 21000;
    // The macro's GTEST_SKIP returns from the enclosing function, so it has to stand in the test
    // body. Five ports are enough here, since no others are handed out and test-bound.
    REQUIRE_FREE(kStart, 5, true);
    CTcpPortPool pool;
    // Both ends belong to the range, so this is 1000 ports: 21000 to 21598 fill the ring and 21599
    // to 21999 find no room.
    ASSERT_EQ(0, pool.SetPortRange(kStart, kStart + 999));
    EXPECT_EQ(599u, pool.GetQueuedCount());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(kStart + i, pool.GetPort(VDL_AF_INET, FALSE));
    }
    EXPECT_EQ(594u, pool.GetQueuedCount()) << "handed-out ports stay out of the ring";
    // 21800 was never queued or handed out. The release takes it because it lies in the range and
    // five places are free.
    pool.ReleasePort(kStart + 800);
    EXPECT_EQ(595u, pool.GetQueuedCount()) << "a port of the range beyond the 599th can be queued by a release";
}

TEST(TcpPortPool, SkipOddMovesOddPortsToTheEnd)
{
    // The parity of the start matters: 21100 and 21102 are even, 21101 is odd.
    const WORD kStart = 21100; // even
    REQUIRE_FREE(kStart, 3, true);
    CTcpPortPool pool;
    ASSERT_EQ(0, pool.SetPortRange(kStart, kStart + 2));
    EXPECT_EQ(kStart, pool.GetPort(VDL_AF_INET, TRUE));
    // With 21100 gone, 21101 is at the front. It moves behind 21102, which is handed out.
    EXPECT_EQ(kStart + 2, pool.GetPort(VDL_AF_INET, TRUE));
    // The search must end after one pass over the ring; otherwise a ring with nothing but odd
    // ports would turn for ever.
    EXPECT_EQ(0, pool.GetPort(VDL_AF_INET, TRUE)) << "only the odd port is left";
    EXPECT_EQ(1u, pool.GetQueuedCount());
    EXPECT_EQ(kStart + 1, pool.GetPort(VDL_AF_INET, FALSE));
}

TEST(PortPools, BusyPortIsSkippedAndMovedToTheEnd)
{
    struct Case {
        const char* szName;
        bool bTcp;
        WORD wStart;
    };
    const Case cases[] = {{"tcp", true, 21200}, {"udp", false, 21300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        // A port in use in either case skips the whole test, not just that round of the loop.
        REQUIRE_FREE(c.wStart, 3, c.bTcp);
        CTcpPortPool tcp;
        CUdpPortPool udp;
        // The range and the count go through the common base, but GetPort takes different
        // arguments in the two pools, hence the lambda below.
        CPortPoolBase& base = c.bTcp ? static_cast<CPortPoolBase&>(tcp) : static_cast<CPortPoolBase&>(udp);
        auto get = [&]() { return c.bTcp ? tcp.GetPort(VDL_AF_INET, FALSE) : udp.GetPort(VDL_AF_INET); };
        ASSERT_EQ(0, base.SetPortRange(c.wStart, c.wStart + 2));
        // The port becomes busy only after it was queued, so GetPort itself has to notice. The
        // pointer lets the test free the port before the scope ends.
        auto pHolder = std::make_unique<PortHolder>(c.wStart, c.bTcp);
        ASSERT_TRUE(pHolder->Ok());
        // The ring is 21200, 21201, 21202. 21200 fails its bind and goes to the back, so 21201
        // comes out and 21202 follows.
        EXPECT_EQ(c.wStart + 1, get());
        EXPECT_EQ(c.wStart + 2, get());
        EXPECT_EQ(0, get()) << "the busy port fails its test bind";
        EXPECT_EQ(1u, base.GetQueuedCount()) << "and stays queued";
        pHolder.reset();
        EXPECT_EQ(c.wStart, get());
    }
}

TEST(PortPools, ReleaseQueuesAPortOfTheRangeOnceOnly)
{
    const WORD kStart = 21400;
    REQUIRE_FREE(kStart, 2, true);
    CTcpPortPool pool;
    ASSERT_EQ(0, pool.SetPortRange(kStart, kStart + 1));
    WORD a = pool.GetPort(VDL_AF_INET, FALSE);
    WORD b = pool.GetPort(VDL_AF_INET, FALSE);
    ASSERT_EQ(kStart, a);
    ASSERT_EQ(kStart + 1, b);
    // Both ports are out and the ring is empty, so the count of 1 below comes from these two calls
    // alone.
    pool.ReleasePort(a);
    pool.ReleasePort(a);
    EXPECT_EQ(1u, pool.GetQueuedCount()) << "released twice, queued once";
    // The range is 21400 to 21401, and these are its direct neighbours on both sides.
    pool.ReleasePort(kStart + 2);
    pool.ReleasePort(kStart - 1);
    EXPECT_EQ(1u, pool.GetQueuedCount()) << "ports outside the range are not queued";
    EXPECT_EQ(a, pool.GetPort(VDL_AF_INET, FALSE));
    EXPECT_EQ(0, pool.GetPort(VDL_AF_INET, FALSE)) << "the twice-released port is not handed out twice";
}

TEST(PortPools, ReversedRangeIsRefusedAndEmptiesTheRing)
{
    const WORD kStart = 21500;
    REQUIRE_FREE(kStart, 1, false);
    CUdpPortPool pool;
    ASSERT_EQ(0, pool.SetPortRange(kStart, kStart + 9));
    // A refused range is not without effect: the ten ports queued before are dropped as well.
    EXPECT_EQ(-1, pool.SetPortRange(kStart + 9, kStart));
    EXPECT_EQ(0u, pool.GetQueuedCount());
    EXPECT_EQ(0, pool.GetPort(VDL_AF_INET));
    // Equal ends are a valid range of one port, and the refusal before does not keep the pool from
    // being filled again.
    ASSERT_EQ(0, pool.SetPortRange(kStart, kStart));
    EXPECT_EQ(kStart, pool.GetPort(VDL_AF_INET));
    pool.ClearPorts();
    EXPECT_EQ(0u, pool.GetQueuedCount());
}

TEST(PortPools, Ipv6TestBindOnTheWildcard)
{
    const WORD kStart = 21600;
    int s6 = socket(AF_INET6, SOCK_STREAM, 0);
    if (s6 < 0) {
        GTEST_SKIP() << "no IPv6 here";
    }
    close(s6);
    // This probe is an IPv4 bind. It matters for IPv6 too, because on Linux a dual-stack wildcard
    // socket also claims the IPv4 port.
    REQUIRE_FREE(kStart, 1, true);
    CTcpPortPool pool;
    ASSERT_EQ(0, pool.SetPortRange(kStart, kStart));
    EXPECT_EQ(kStart, pool.GetPort(VDL_AF_INET6, FALSE));
}

TEST(PortPoolMgr, ThreePortsInRotationThenNoneUntilOneIsGivenBack)
{
    const WORD kMin = 21700;
    REQUIRE_FREE(kMin, 3, true);
    CPortPoolMgr mgr;
    EXPECT_EQ(-1, mgr.CreatePortPool("127.0.0.1", VDL_AF_INET, PORT_POOL_TYPE_TCP, kMin, kMin + 3)) << "not inited";
    ASSERT_TRUE(mgr.Init());
    EXPECT_TRUE(mgr.Init()) << "a second Init only logs";
    // Unlike SetPortRange, the upper end is not part of the pool here: 21700 to 21703 gives the
    // three ports 21700, 21701 and 21702.
    int h = mgr.CreatePortPool("127.0.0.1", VDL_AF_INET, PORT_POOL_TYPE_TCP, kMin, kMin + 3);
    // The handle is the index of the slot, and the refused call before Init took none.
    ASSERT_EQ(0, h);
    EXPECT_EQ(kMin, mgr.GetPort(h));
    EXPECT_EQ(kMin + 1, mgr.GetPort(h));
    EXPECT_EQ(kMin + 2, mgr.GetPort(h));
    EXPECT_EQ(0, mgr.GetPort(h));
    mgr.ResusePort(h, kMin + 3); // wMaxPort is outside the pool
    EXPECT_EQ(0, mgr.GetPort(h));
    // A port given back becomes available again although the cursor has already gone past it.
    mgr.ResusePort(h, kMin + 1);
    EXPECT_EQ(kMin + 1, mgr.GetPort(h));
    // Valid handles are 0 to 7, so 8 and -1 test the two edges of the table.
    EXPECT_EQ(0, mgr.GetPort(8));
    EXPECT_EQ(0, mgr.GetPort(-1));
    EXPECT_TRUE(mgr.DestroyPortPool(h));
    EXPECT_FALSE(mgr.DestroyPortPool(h)) << "empty slot";
    EXPECT_FALSE(mgr.DestroyPortPool(8));
}

TEST(PortPoolMgr, BusyPortIsPassedOverByTheCursor)
{
    const WORD kMin = 21750;
    REQUIRE_FREE(kMin, 3, false);
    CPortPoolMgr mgr;
    ASSERT_TRUE(mgr.Init());
    int h = mgr.CreatePortPool("", VDL_AF_INET, PORT_POOL_TYPE_UDP, kMin, kMin + 3);
    ASSERT_GE(h, 0);
    // Taken after the pool was created, so GetPort's own test bind has to find 21751 busy.
    PortHolder holder(kMin + 1, false);
    ASSERT_TRUE(holder.Ok());
    EXPECT_EQ(kMin, mgr.GetPort(h));
    EXPECT_EQ(kMin + 2, mgr.GetPort(h));
    // 21750 and 21752 are out and 21751 is still held, so a full turn finds nothing.
    EXPECT_EQ(0, mgr.GetPort(h));
}

TEST(PortPoolMgr, RefusalsAndTheEightPools)
{
    CPortPoolMgr mgr;
    ASSERT_TRUE(mgr.Init());
    struct Case {
        WORD wFamily, wType, wMin, wMax;
    };
    const Case bad[] = {
        {VDL_AF_INET, PORT_POOL_TYPE_TCP, 100, 100}, // min not below max
        {VDL_AF_INET, PORT_POOL_TYPE_TCP, 200, 100},
        {5, PORT_POOL_TYPE_TCP, 100, 200}, // family
        {VDL_AF_INET, 3, 100, 200},        // type
    };
    // None of these refusals may use up a slot, or the loop below would not start at handle 0.
    for (const Case& c : bad) {
        EXPECT_EQ(-1, mgr.CreatePortPool(nullptr, c.wFamily, c.wType, c.wMin, c.wMax))
            << c.wFamily << "/" << c.wType << "/" << c.wMin << "/" << c.wMax;
    }
    for (int i = 0; i < PORT_POOL_MAX_NUM; ++i) {
        // Slots fill from the lowest index. The eight pools share one range, so overlapping ranges
        // are no ground for refusal.
        EXPECT_EQ(i, mgr.CreatePortPool(nullptr, i % 2 ? VDL_AF_INET6 : VDL_AF_INET, PORT_POOL_TYPE_TCP, 30000, 30010));
    }
    EXPECT_EQ(-1, mgr.CreatePortPool(nullptr, VDL_AF_INET, PORT_POOL_TYPE_TCP, 30000, 30010)) << "a ninth pool";
    EXPECT_TRUE(mgr.DestroyPortPool(3));
    // The freed index is used again, and the new pool may have another type than the old one.
    EXPECT_EQ(3, mgr.CreatePortPool(nullptr, VDL_AF_INET, PORT_POOL_TYPE_UDP, 30000, 30010)) << "the freed slot";
}

} // namespace
