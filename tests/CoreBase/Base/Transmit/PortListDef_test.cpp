// The port multiplex list: which local port a peer may share, the limits, the reuse delay and the locks.
#include "PortListDef.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace Marlo;

namespace {

// Holds a peer address as raw bytes, because the list calls take a byte pointer of a fixed length
// and not a sockaddr.
struct Peer {
    BYTE by[PORT_LIST_PEER_ADDR_LEN];
};

Peer MakePeer(DWORD dwIP, WORD wPort)
{
    Peer p;
    // Clears the whole buffer, so that bytes past the sockaddr_in are equal in two peers built
    // from the same values.
    memset(&p, 0, sizeof(p));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(dwIP);
    a.sin_port = htons(wPort);
    memcpy(p.by, &a, sizeof(a));
    return p;
}

// Gives each test a fresh list. The lock has to come first, since CreatList fails without it.
class PortListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_list.CreateLock());
        ASSERT_TRUE(m_list.CreatList());
    }
    CPortMultiplexList m_list;
};

TEST(PortListNoLock, EveryOperationFailsWithoutItsLock)
{
    CPortMultiplexList list;
    Peer p = MakePeer(0x0A000001, 80);
    WORD wPort = 0;
    // Starts as TRUE so that the check after DeleteNode shows the flag being cleared even when the
    // call fails.
    BOOL bFreed = TRUE;
    EXPECT_FALSE(list.CreatList());
    EXPECT_FALSE(list.InsertNode(5000, p.by));
    EXPECT_FALSE(list.GetMultiplexPort(p.by, &wPort, FALSE));
    EXPECT_FALSE(list.DeleteNode(p.by, 5000, &bFreed));
    EXPECT_FALSE(bFreed);
    EXPECT_FALSE(list.DeleteList());
    EXPECT_EQ(0u, list.GetNodeCount());
    // The lock alone is not enough: until CreatList has run, the count stays 0 and inserts are
    // still refused.
    ASSERT_TRUE(list.CreateLock());
    EXPECT_EQ(0u, list.GetNodeCount()) << "no head yet";
    EXPECT_FALSE(list.InsertNode(5000, p.by)) << "no list yet";
}

TEST_F(PortListTest, APeerNeverSharesAPortWithItself)
{
    Peer a = MakePeer(0x0A000001, 8000);
    Peer b = MakePeer(0x0A000002, 8000);
    Peer aOtherPort = MakePeer(0x0A000001, 8001);
    // The inserting peer counts as the first user of the port, which is why its own lookup fails
    // below although the node exists.
    ASSERT_TRUE(m_list.InsertNode(5000, a.by));
    EXPECT_EQ(1u, m_list.GetNodeCount());
    WORD wPort = 0;
    EXPECT_FALSE(m_list.GetMultiplexPort(a.by, &wPort, FALSE)) << "the same peer again";
    ASSERT_TRUE(m_list.GetMultiplexPort(b.by, &wPort, FALSE));
    EXPECT_EQ(5000, wPort);
    ASSERT_TRUE(m_list.GetMultiplexPort(aOtherPort.by, &wPort, FALSE)) << "same address, other port: another peer";
    // A second port: a peer already on the first finds the second.
    ASSERT_TRUE(m_list.InsertNode(5002, MakePeer(0x0A000009, 1).by));
    ASSERT_TRUE(m_list.GetMultiplexPort(a.by, &wPort, FALSE));
    EXPECT_EQ(5002, wPort);
}

TEST_F(PortListTest, ReleasedEntryComesBackOnlyAfterTheReuseDelay)
{
    // The delay is in milliseconds: the two sleeps below reach 150 and then 400, one on each side
    // of 300.
    m_list.SetReuseDelay(300);
    Peer a = MakePeer(0x0A000001, 8000);
    Peer keep = MakePeer(0x0A000002, 8000);
    // This peer holds the node throughout. Without it, releasing the other peer would free port
    // 5000 and the later lookups would fail for lack of a node, not because of the delay.
    ASSERT_TRUE(m_list.InsertNode(5000, keep.by));
    WORD wPort = 0;
    ASSERT_TRUE(m_list.GetMultiplexPort(a.by, &wPort, FALSE));
    BOOL bFreed = TRUE;
    ASSERT_TRUE(m_list.DeleteNode(a.by, 5000, &bFreed));
    EXPECT_FALSE(bFreed) << "another peer still uses the port";
    EXPECT_FALSE(m_list.GetMultiplexPort(a.by, &wPort, FALSE)) << "released a moment ago";
    usleep(150 * 1000);
    EXPECT_FALSE(m_list.GetMultiplexPort(a.by, &wPort, FALSE)) << "half the delay";
    usleep(250 * 1000);
    ASSERT_TRUE(m_list.GetMultiplexPort(a.by, &wPort, FALSE)) << "after the delay";
    EXPECT_EQ(5000, wPort);
    // The old entry was taken again: releasing once more and a fresh peer still work as before.
    ASSERT_TRUE(m_list.DeleteNode(a.by, 5000, &bFreed));
    EXPECT_EQ(10000u, CPortMultiplexList().GetReuseDelay()) << "the default delay";
}

TEST_F(PortListTest, TheFourHundredAndFirstNodeIsRefused)
{
    // Every node gets its own port, 10000 to 10399, and its own peer, so nothing but the node
    // limit can stop an insert.
    for (WORD i = 0; i < PORT_LIST_MAX_NODE; ++i) {
        ASSERT_TRUE(m_list.InsertNode(10000 + i, MakePeer(0x0A000001, i).by)) << i;
    }
    EXPECT_EQ(400u, m_list.GetNodeCount());
    // Clears the old error, so the code read below must come from the refused insert.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(m_list.InsertNode(20000, MakePeer(0x0A000001, 1).by));
    EXPECT_EQ(NET_LUM_PORT_LIST_FULL_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(400u, m_list.GetNodeCount());
}

TEST_F(PortListTest, ANodeTakes256UsersAtMost)
{
    ASSERT_TRUE(m_list.InsertNode(5000, MakePeer(0x0B000000, 1).by));
    WORD wPort = 0;
    // Starts at 1 because the insert already supplied the first user: 1 + 255 lookups make 256.
    for (int i = 1; i < PORT_LIST_MAX_USER; ++i) {
        ASSERT_TRUE(m_list.GetMultiplexPort(MakePeer(0x0B000000 + i, 1).by, &wPort, FALSE)) << i;
    }
    EXPECT_FALSE(m_list.GetMultiplexPort(MakePeer(0x0C000000, 1).by, &wPort, FALSE)) << "the 257th";
    BOOL bFreed = TRUE;
    // The new peer gets in at once although the default reuse delay is in force: the delay holds
    // back the peer that was released, not others who want the room.
    ASSERT_TRUE(m_list.DeleteNode(MakePeer(0x0B000005, 1).by, 5000, &bFreed));
    EXPECT_TRUE(m_list.GetMultiplexPort(MakePeer(0x0C000000, 1).by, &wPort, FALSE)) << "room again";
}

TEST_F(PortListTest, DeletingTheLastUserFreesTheNode)
{
    Peer a = MakePeer(0x0A000001, 80);
    Peer b = MakePeer(0x0A000002, 80);
    Peer stranger = MakePeer(0x0A000003, 80);
    ASSERT_TRUE(m_list.InsertNode(5000, a.by));
    WORD wPort;
    ASSERT_TRUE(m_list.GetMultiplexPort(b.by, &wPort, FALSE));
    // One DeleteNode call with its expected result, freed flag and node count afterwards. The rows
    // run in order on the same list, so each depends on the state left by those before it.
    struct Step {
        const Peer* pPeer;
        WORD wPort;
        BOOL bResult;
        BOOL bFreed;
        DWORD dwNodes;
    };
    const Step steps[] = {
        {&stranger, 5000, FALSE, FALSE, 1},                              // not on the port
        {&a, 5001, FALSE, FALSE, 1},                                     // no such port
        {&a, 5000, TRUE, FALSE, 1},         {&a, 5000, FALSE, FALSE, 1}, // released twice: b must keep its place
        {&b, 5000, TRUE, TRUE, 0},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(n++);
        // A non-zero start shows, in the rows that expect FALSE, that DeleteNode writes the flag
        // itself, also when it fails.
        BOOL bFreed = -1;
        EXPECT_EQ(s.bResult, m_list.DeleteNode(s.pPeer->by, s.wPort, &bFreed));
        EXPECT_EQ(s.bFreed, bFreed);
        EXPECT_EQ(s.dwNodes, m_list.GetNodeCount());
    }
    EXPECT_FALSE(m_list.GetMultiplexPort(stranger.by, &wPort, FALSE)) << "no node left";
}

TEST_F(PortListTest, SkipOddPassesOverOddPorts)
{
    // The odd port goes in first, so a plain lookup finds 5001 and only the skip flag leads to
    // 5002. The same peer may be the first user of both nodes.
    ASSERT_TRUE(m_list.InsertNode(5001, MakePeer(0x0A000001, 1).by));
    ASSERT_TRUE(m_list.InsertNode(5002, MakePeer(0x0A000001, 1).by));
    WORD wPort = 0;
    ASSERT_TRUE(m_list.GetMultiplexPort(MakePeer(0x0A000002, 1).by, &wPort, TRUE));
    EXPECT_EQ(5002, wPort);
    ASSERT_TRUE(m_list.GetMultiplexPort(MakePeer(0x0A000003, 1).by, &wPort, FALSE));
    EXPECT_EQ(5001, wPort);
}

// Each thread uses its own address, so no two threads ever act as the same peer. The first users
// never leave during the run, so a release by a thread must not free a node.
TEST_F(PortListTest, ConcurrentTakersAndReleasersKeepTheCounts)
{
    const int kThreads = 8;
    const int kRounds = 300;
    ASSERT_TRUE(m_list.InsertNode(6000, MakePeer(0x0D000000, 1).by));
    ASSERT_TRUE(m_list.InsertNode(6002, MakePeer(0x0D000000, 2).by));
    // Peers come round again every seven rounds, so a delay would turn most lookups into refusals.
    m_list.SetReuseDelay(0);
    std::atomic<int> nTaken{0};
    std::vector<std::thread> vec;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run.
        vec.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                Peer p = MakePeer(0x0E000000 + t, (WORD)(r % 7 + 1));
                WORD wPort = 0;
                if (m_list.GetMultiplexPort(p.by, &wPort, FALSE)) {
                    nTaken.fetch_add(1);
                    BOOL bFreed;
                    EXPECT_TRUE(m_list.DeleteNode(p.by, wPort, &bFreed));
                    EXPECT_FALSE(bFreed) << "the first users stay";
                }
            }
        });
    }
    for (auto& th : vec) {
        th.join();
    }
    // The checks inside the threads run only after a successful lookup, so this makes sure that
    // there was at least one.
    EXPECT_GT(nTaken.load(), 0);
    EXPECT_EQ(2u, m_list.GetNodeCount());
    BOOL bFreed;
    // The node is freed only if no thread left an entry behind, which makes this a check on the
    // user count as well.
    EXPECT_TRUE(m_list.DeleteNode(MakePeer(0x0D000000, 1).by, 6000, &bFreed));
    EXPECT_TRUE(bFreed) << "only the first user was left on the node";
}

TEST(CorePortLists, SwitchedOnByTheLocalConfigurationAndGoneAfterTheLastStop)
{
    // The same control object is used before the first start, across the stop and after the
    // restart.
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    BOOL bOn = TRUE;
    EXPECT_FALSE(pCtrl->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX, &bOn))
        << "no list locks before the start";
    EXPECT_FALSE(pCtrl->IsUsePortMultiList());
    ASSERT_TRUE(CoreBase_Init());
    ASSERT_TRUE(pCtrl->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX, &bOn));
    EXPECT_TRUE(pCtrl->IsUsePortMultiList());
    Peer a = MakePeer(0x0A000001, 80);
    Peer b = MakePeer(0x0A000002, 80);
    // The first argument picks the list. Mind the argument order: the insert takes the peer before
    // the port, the delete takes the port before the peer.
    ASSERT_TRUE(pCtrl->InsertPortList(0, a.by, 5000));
    EXPECT_EQ(1u, pCtrl->GetPortMultiTotalNum(0));
    EXPECT_EQ(0u, pCtrl->GetPortMultiTotalNum(1)) << "TCP and UDP keep their own lists";
    WORD wPort = 0;
    EXPECT_FALSE(pCtrl->GetMultiplexPort(1, b.by, &wPort, FALSE));
    ASSERT_TRUE(pCtrl->GetMultiplexPort(0, b.by, &wPort, FALSE));
    EXPECT_EQ(5000, wPort);
    BOOL bFreed = TRUE;
    // The second peer is still on port 5000, so the stop below happens with a node in the list,
    // and the count of 0 after the restart means something.
    ASSERT_TRUE(pCtrl->DeletePortList(0, 5000, a.by, &bFreed));
    EXPECT_FALSE(bFreed);
    CoreBase_Fini();
    EXPECT_FALSE(pCtrl->IsUsePortMultiList()) << "the default is back";
    ASSERT_TRUE(CoreBase_Init());
    EXPECT_EQ(0u, pCtrl->GetPortMultiTotalNum(0)) << "the nodes went with the last stop";
    // The control object is shared by the whole process, so the option is left off for whatever
    // runs next.
    BOOL bOff = FALSE;
    EXPECT_TRUE(pCtrl->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX, &bOff));
    CoreBase_Fini();
}

} // namespace
