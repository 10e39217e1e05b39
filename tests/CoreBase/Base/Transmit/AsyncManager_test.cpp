// The async handle table: the rotating cursor, the growing window, the full table and the refusals.
#include "AsyncManager.h"
#include "LinkAsyncIO.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace Marlo;

namespace {

// googletest builds a new fixture for each test, so a test starts with an empty table and its
// cursor at slot 0. The literal handle numbers in the tests depend on that: the first handle is 0,
// the next 1, and so on.
class AsyncManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_mgr.IsInit()); }
    CAsyncManager m_mgr{2, 0};
    CLinkAsyncIO m_owner; // never started: only its address is stored
};

TEST_F(AsyncManagerTest, WindowGrowsBy128OnlyWhenFull)
{
    EXPECT_EQ(128u, m_mgr.GetCurrentCap());
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(i, m_mgr.CreateHandle(&m_owner));
    }
    EXPECT_EQ(128u, m_mgr.GetCurrentCap()) << "not grown before the window is full";
    EXPECT_EQ(128, m_mgr.CreateHandle(&m_owner)) << "the 129th";
    EXPECT_EQ(256u, m_mgr.GetCurrentCap());
    EXPECT_EQ(129u, m_mgr.GetCurrentCount());
}

TEST_F(AsyncManagerTest, ReleasedHandlesAreReusedLateInRotation)
{
    // Ten creates take slots 0 to 9 and leave the cursor at 10, which is why freeing slot 3 does
    // not make 3 the next handle.
    std::vector<int> vec;
    for (int i = 0; i < 10; ++i) {
        vec.push_back(m_mgr.CreateHandle(&m_owner));
    }
    m_mgr.DestroyHandle(3);
    EXPECT_EQ(10, m_mgr.CreateHandle(&m_owner)) << "the cursor goes on, not back to the free slot";
    EXPECT_EQ(nullptr, m_mgr.GetObjectByHandle(3));
    EXPECT_EQ(&m_owner, m_mgr.GetObjectByHandle(4));
    // The slot's record can still be read after the release; an iHandle of -1 marks it free.
    EXPECT_EQ(-1, m_mgr.GetAsyncInfo(3)->iHandle.load());
    // Walk the cursor to the end of the window: it wraps and finds slot 3.
    int h = -1;
    // Slot 10 was taken above, so these 117 creates fill 11 to 127 and leave slot 3 as the one
    // free slot in the window.
    for (int i = 11; i < 128; ++i) {
        h = m_mgr.CreateHandle(&m_owner);
    }
    EXPECT_EQ(127, h);
    EXPECT_EQ(3, m_mgr.CreateHandle(&m_owner)) << "after the wrap";
    EXPECT_EQ(128u, m_mgr.GetCurrentCap()) << "a window with a free slot does not grow";
}

TEST_F(AsyncManagerTest, EveryNewOwnerOfASlotGetsANewGeneration)
{
    DWORD dwGen1 = 0;
    DWORD dwGen2 = 0;
    int h = m_mgr.CreateHandle(&m_owner, &dwGen1);
    ASSERT_GE(h, 0);
    EXPECT_EQ(dwGen1, m_mgr.GetAsyncInfo(h)->dwGeneration.load());
    m_mgr.DestroyHandle(h);
    // The first create moved the cursor past h. These 127 pairs carry it over the other slots of
    // the 128 window and back to h, and freeing at once keeps the window from filling and growing.
    for (int i = 0; i < 127; ++i) {
        m_mgr.DestroyHandle(m_mgr.CreateHandle(&m_owner));
    }
    ASSERT_EQ(h, m_mgr.CreateHandle(&m_owner, &dwGen2)) << "the same slot after a full turn";
    EXPECT_NE(dwGen1, dwGen2);
    EXPECT_NE(0u, dwGen2);
}

TEST_F(AsyncManagerTest, FullTableRefusesAndTakesAFreedSlotAgain)
{
    // Handles must come out as 0, 1, 2 and so on across every growth of the window, up to the
    // table's limit.
    for (DWORD i = 0; i < ASYNC_HANDLE_TOTAL_NUM; ++i) {
        ASSERT_EQ((int)i, m_mgr.CreateHandle(&m_owner)) << i;
    }
    EXPECT_EQ((DWORD)ASYNC_HANDLE_TOTAL_NUM, m_mgr.GetCurrentCap());
    EXPECT_EQ(-1, m_mgr.CreateHandle(&m_owner)) << "with 65535 handles in use";
    // With a single free slot the search has to find 40000 wherever the cursor stands.
    m_mgr.DestroyHandle(40000);
    EXPECT_EQ(40000, m_mgr.CreateHandle(&m_owner));
}

TEST_F(AsyncManagerTest, Refusals)
{
    EXPECT_EQ(-1, m_mgr.CreateHandle(nullptr));
    // The values lie just below the range, just past its end and well past it; the highest valid
    // handle is ASYNC_HANDLE_TOTAL_NUM - 1.
    for (int iBad : {-1, (int)ASYNC_HANDLE_TOTAL_NUM, 70000}) {
        EXPECT_EQ(nullptr, m_mgr.GetObjectByHandle(iBad));
        EXPECT_EQ(nullptr, m_mgr.GetAsyncInfo(iBad));
        EXPECT_FALSE(m_mgr.LockHandle(iBad));
        m_mgr.DestroyHandle(iBad); // only logged
    }
    EXPECT_FALSE(m_mgr.LockHandle(5)) << "a slot whose mutex was never made";
    // Destroying a slot that was never handed out must leave the count alone; it is unsigned, so a
    // decrement from 0 would wrap to a huge value.
    m_mgr.DestroyHandle(5);
    EXPECT_EQ(0u, m_mgr.GetCurrentCount());
    int h = m_mgr.CreateHandle(&m_owner);
    ASSERT_TRUE(m_mgr.LockHandle(h));
    ASSERT_TRUE(m_mgr.LockHandle(h)) << "re-entrant for its holder";
    // Two locks need two unlocks, both made before the handle is destroyed.
    m_mgr.UnlockHandle(h);
    m_mgr.UnlockHandle(h);
    m_mgr.DestroyHandle(h);
    m_mgr.DestroyHandle(h); // a free slot: only logged
    EXPECT_EQ(0u, m_mgr.GetCurrentCount());
}

TEST_F(AsyncManagerTest, ReceiveBuffersAreZeroedAndSized)
{
    // The flag belongs to the buffer: it is passed to NewRecvBuf by address and must go back to
    // DelRecvBuf together with the pointer.
    BOOL bFromPool = TRUE;
    char* p = m_mgr.NewRecvBuf(&bFromPool);
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < ASYNC_RECV_BUF_SIZE; ++i) {
        ASSERT_EQ(0, p[i]);
    }
    p[ASYNC_RECV_BUF_SIZE - 1] = 1; // the whole size is ours (AddressSanitizer)
    CAsyncManager::DelRecvBuf(p, bFromPool);
    EXPECT_NE(nullptr, m_mgr.GetProtocolAsyncIO());
}

} // namespace
