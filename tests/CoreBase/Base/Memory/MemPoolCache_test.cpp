/* The threads' caches of freed pieces: double frees through a cache, pieces freed by another thread,
 * threads that end with pieces in their cache, the idle release and pools that go while cached. */
#include "MemoryMgr.h"

#include "Utils_Assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using Marlo::CMemoryMgr;
using Marlo::CMemPool;

namespace {

INTER_MEMPOOL_PARAM Param(DWORD dwSize, DWORD dwPerBucket, DWORD dwMax)
{
    INTER_MEMPOOL_PARAM st;
    memset(&st, 0, sizeof(st));
    st.dwMaxMemberSize = dwSize;
    st.dwBucketMemberNum = dwPerBucket;
    st.dwMaxMemberNum = dwMax;
    return st;
}

INTER_MEMPOOL_STAT Stat(CMemoryMgr& mgr, int iPool)
{
    INTER_MEMPOOL_STAT st;
    memset(&st, 0, sizeof(st));
    CMemPool* pPool = mgr.GetMemPool(iPool);
    if (pPool != nullptr) {
        pPool->GetStatistic(&st);
    }
    return st;
}

/* Runs a body on a thread that then waits for Finish before it ends, so the test can look at the
 * pool while the thread's cache still holds pieces. */
class CHeldThread {
public:
    template <class F>
    explicit CHeldThread(F fnBody)
    {
        // The body runs without the lock, then m_bDone is set under it, so the constructor cannot
        // miss the signal even when the thread is done first. When the constructor returns, the
        // body has ended and its results can be read, while the thread stays alive in its wait.
        m_thread = std::thread([this, fnBody] {
            fnBody();
            std::unique_lock<std::mutex> lock(m_mutex);
            m_bDone = true;
            m_cond.notify_all();
            m_cond.wait(lock, [this] { return m_bFinish; });
        });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_bDone; });
    }
    void Finish()
    {
        {
            // The lock is let go before the join: the thread has to take the mutex again to come
            // out of its wait, and a join under the lock would never end.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bFinish = true;
            m_cond.notify_all();
        }
        m_thread.join();
    }
    // Covers a test that leaves early through an ASSERT: destroying a std::thread that is still
    // joinable ends the whole process.
    ~CHeldThread()
    {
        if (m_thread.joinable()) {
            Finish();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bDone = false;
    bool m_bFinish = false;
    std::thread m_thread;
};

class MemPoolCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Utils_SetAssertObserver([] {});
    }
    void TearDown() override { Utils_SetAssertObserver(nullptr); }
    CMemoryMgr m_mgr;
};

} // namespace

TEST_F(MemPoolCacheTest, ASecondFreeOfACachedPieceIsRefusedByItsOwnAndByAnotherThread)
{
    INTER_MEMPOOL_PARAM st = Param(16, 8, 64);
    const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
    void* p = m_mgr.NewMemory(16, iPool);
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(m_mgr.DelMemory(p));
    const INTER_MEMPOOL_STAT stBefore = Stat(m_mgr, iPool);
    EXPECT_EQ(1u, stBefore.dwCachedCount);
    EXPECT_EQ(0u, stBefore.dwActualUsed);
    // A cached piece counts as free too: one bucket of 8, none used, 8 free, of which 1 sits in
    // the cache.
    EXPECT_EQ(8u, stBefore.dwFreeCount);

    EXPECT_FALSE(m_mgr.DelMemory(p));
    bool bOther = true;
    std::thread([&] { bOther = m_mgr.DelMemory(p) != FALSE; }).join();
    EXPECT_FALSE(bOther);
    const INTER_MEMPOOL_STAT stAfter = Stat(m_mgr, iPool);
    // The whole records can be compared because Stat clears them first, padding included. A
    // refused free must not move a single counter.
    EXPECT_EQ(0, memcmp(&stBefore, &stAfter, sizeof(stBefore)));

    /* The cached piece is handed out once, and freed once again. */
    EXPECT_EQ(p, m_mgr.NewMemory(16, iPool));
    // Had a refused free put p into the cache again, this call could return p a second time.
    void* q = m_mgr.NewMemory(16, iPool);
    EXPECT_NE(p, q);
    EXPECT_EQ(2u, Stat(m_mgr, iPool).dwActualUsed);
    EXPECT_TRUE(m_mgr.DelMemory(p));
    EXPECT_TRUE(m_mgr.DelMemory(q));
    EXPECT_FALSE(m_mgr.DelMemory(q));
    EXPECT_EQ(0u, Stat(m_mgr, iPool).dwActualUsed);
}

TEST_F(MemPoolCacheTest, PiecesFreedByAnotherThreadAreCountedWhileCachedAndGoBackWhenItEnds)
{
    const DWORD dwPieces = 40;
    INTER_MEMPOOL_PARAM st = Param(32, 8, 4096);
    const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
    std::vector<void*> vec;
    for (DWORD i = 0; i < dwPieces; ++i) {
        vec.push_back(m_mgr.NewMemory(32, iPool));
        ASSERT_NE(nullptr, vec.back());
    }
    ASSERT_EQ(dwPieces / 8, Stat(m_mgr, iPool).dwAllocFromSysCount);

    int iFreed = 0;
    int iRefused = 0;
    CHeldThread thread([&] {
        for (void* p : vec) {
            iFreed += m_mgr.DelMemory(p) ? 1 : 0;
        }
        /* A second free by the thread that holds the piece in its cache. */
        iRefused += m_mgr.DelMemory(vec[3]) ? 0 : 1;
    });
    EXPECT_EQ(static_cast<int>(dwPieces), iFreed);
    EXPECT_EQ(1, iRefused);
    INTER_MEMPOOL_STAT stHeld = Stat(m_mgr, iPool);
    EXPECT_EQ(0u, stHeld.dwActualUsed);
    EXPECT_EQ(dwPieces, stHeld.dwCachedCount);
    EXPECT_EQ(dwPieces, stHeld.dwFreeCount);
    /* Not another thread's cache: the main thread's pieces come from the buckets. */
    std::set<void*> setCached(vec.begin(), vec.end());
    // The 40 pieces fill five buckets of 8 and all sit in the other thread's cache, so this piece
    // needs a sixth bucket.
    void* pMain = m_mgr.NewMemory(32, iPool);
    ASSERT_NE(nullptr, pMain);
    EXPECT_EQ(0u, setCached.count(pMain));
    EXPECT_FALSE(m_mgr.DelMemory(vec[5])) << "a piece in another thread's cache";
    EXPECT_TRUE(m_mgr.DelMemory(pMain));

    thread.Finish();
    // The ended thread's 40 pieces are back in their buckets and no longer cached. What is left is
    // pMain, which this thread freed into its own cache.
    INTER_MEMPOOL_STAT stGone = Stat(m_mgr, iPool);
    EXPECT_EQ(0u, stGone.dwActualUsed);
    EXPECT_EQ(1u, stGone.dwCachedCount) << "the main thread's own piece";
    EXPECT_EQ(stGone.dwCreateCount, stGone.dwFreeCount);
    // Called by the thread that has pMain cached, the release takes that piece back as well, so
    // the last bucket can go.
    m_mgr.ReleaseIdleMemeoryPool(TRUE);
    stGone = Stat(m_mgr, iPool);
    EXPECT_EQ(0u, stGone.dwAllocFromSysCount);
    EXPECT_EQ(0u, stGone.dwCreateCount);
    EXPECT_EQ(0u, stGone.dwCachedCount);
}

TEST_F(MemPoolCacheTest, TheIdleReleaseMakesAnotherThreadGiveItsCacheBackOnItsNextUse)
{
    INTER_MEMPOOL_PARAM st = Param(16, 4, 4096);
    const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
    std::vector<void*> vec;
    for (int i = 0; i < 16; ++i) {
        vec.push_back(m_mgr.NewMemory(16, iPool));
        ASSERT_NE(nullptr, vec.back());
    }
    std::mutex mutex;
    std::condition_variable cond;
    // Passes the turn between the threads, always under the mutex: 1 the pieces are cached, 2 the
    // idle release has run, 3 the thread has allocated again, 4 the counts are checked.
    int iStep = 0;
    void* pKept = nullptr;
    std::thread thread([&] {
        for (void* p : vec) {
            m_mgr.DelMemory(p);
        }
        std::unique_lock<std::mutex> lock(mutex);
        iStep = 1;
        cond.notify_all();
        cond.wait(lock, [&] { return iStep == 2; });
        // The first use of the pool after the release. It makes this thread hand its 16 cached
        // pieces back, and leaves it with one piece in use.
        pKept = m_mgr.NewMemory(16, iPool);
        iStep = 3;
        cond.notify_all();
        cond.wait(lock, [&] { return iStep == 4; });
        m_mgr.DelMemory(pKept);
    });
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return iStep == 1; });
    m_mgr.ReleaseIdleMemeoryPool(TRUE);
    // 16 pieces at 4 to a bucket. The release does not reach into the cache of the other thread,
    // so the 4 buckets stay.
    EXPECT_EQ(4u, Stat(m_mgr, iPool).dwAllocFromSysCount) << "held by the thread's cache";
    iStep = 2;
    cond.notify_all();
    cond.wait(lock, [&] { return iStep == 3; });
    ASSERT_NE(nullptr, pKept);
    EXPECT_EQ(0u, Stat(m_mgr, iPool).dwCachedCount);
    // A second release is needed, as the buckets got their pieces back only after the first one.
    // Three of the four go now.
    m_mgr.ReleaseIdleMemeoryPool(TRUE);
    INTER_MEMPOOL_STAT stStat = Stat(m_mgr, iPool);
    EXPECT_EQ(1u, stStat.dwAllocFromSysCount) << "only the bucket of the piece in use stays";
    EXPECT_EQ(1u, stStat.dwActualUsed);
    iStep = 4;
    cond.notify_all();
    // The thread must get the mutex to leave its last wait, so it is unlocked before the join.
    lock.unlock();
    thread.join();
    m_mgr.ReleaseIdleMemeoryPool(TRUE);
    EXPECT_EQ(0u, Stat(m_mgr, iPool).dwAllocFromSysCount);
}

TEST_F(MemPoolCacheTest, AFullCacheGivesItsOlderHalfBackAndLargePiecesAreNotCached)
{
    struct {
        const char* szCase;
        DWORD dwSize;
        bool bCached;
    } const aCases[] = {
        {"16 byte pieces", 16, true},
        {"4096 byte pieces", 4096, false},
    };
    for (const auto& c : aCases) {
        INTER_MEMPOOL_PARAM st = Param(c.dwSize, 16, 4096);
        const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
        std::vector<void*> vec;
        // 300 pieces are well over the 64 that the check below allows in a cache, so freeing them
        // must overflow it.
        for (int i = 0; i < 300; ++i) {
            vec.push_back(m_mgr.NewMemory(c.dwSize, iPool));
            ASSERT_NE(nullptr, vec.back()) << c.szCase;
        }
        for (void* p : vec) {
            ASSERT_TRUE(m_mgr.DelMemory(p)) << c.szCase;
        }
        INTER_MEMPOOL_STAT stStat = Stat(m_mgr, iPool);
        EXPECT_EQ(0u, stStat.dwActualUsed) << c.szCase;
        EXPECT_EQ(stStat.dwCreateCount, stStat.dwFreeCount) << c.szCase;
        if (c.bCached) {
            EXPECT_GT(stStat.dwCachedCount, 0u) << c.szCase;
            EXPECT_LE(stStat.dwCachedCount, 64u) << c.szCase;
            /* The last freed piece comes back first. */
            EXPECT_EQ(vec.back(), m_mgr.NewMemory(c.dwSize, iPool)) << c.szCase;
            EXPECT_TRUE(m_mgr.DelMemory(vec.back())) << c.szCase;
        } else {
            EXPECT_EQ(0u, stStat.dwCachedCount) << c.szCase;
        }
        m_mgr.ReleaseIdleMemeoryPool(TRUE);
        EXPECT_EQ(0u, Stat(m_mgr, iPool).dwAllocFromSysCount) << c.szCase;
        EXPECT_TRUE(m_mgr.ReleaseMemoryPool(iPool));
    }
}

TEST_F(MemPoolCacheTest, APoolReleasedWhileThreadsCacheItsPiecesLeavesNothingBehind)
{
    INTER_MEMPOOL_PARAM st = Param(16, 8, 64);
    const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
    void* pOld = m_mgr.NewMemory(16, iPool);
    void* pOther = m_mgr.NewMemory(16, iPool);
    ASSERT_TRUE(m_mgr.DelMemory(pOld));
    // Now each of the two threads caches one piece of the pool that is about to go.
    CHeldThread thread([&] { m_mgr.DelMemory(pOther); });
    ASSERT_TRUE(m_mgr.ReleaseMemoryPool(iPool));

    /* A new pool in the same slot: the gone pool's cached pieces are not handed out. */
    INTER_MEMPOOL_PARAM stNew = Param(16, 8, 64);
    // The same index comes back for the new pool, so an index alone does not tell a cached piece's
    // pool from its successor.
    ASSERT_EQ(iPool, m_mgr.AllocMemoryPoolByIndex(&stNew, nullptr));
    void* pNew = m_mgr.NewMemory(16, iPool);
    ASSERT_NE(nullptr, pNew);
    // One used and none cached: pOld, still in this thread's cache when the pool went, counts for
    // nothing in the new pool.
    EXPECT_EQ(1u, Stat(m_mgr, iPool).dwActualUsed);
    EXPECT_EQ(0u, Stat(m_mgr, iPool).dwCachedCount);
    EXPECT_TRUE(m_mgr.DelMemory(pNew));
    EXPECT_EQ(1u, Stat(m_mgr, iPool).dwCachedCount);
    /* The other thread ends holding a cache of the gone pool: freed without touching it. */
    thread.Finish();
    // Still the one piece, pNew; pOther was not added to the new pool's count.
    EXPECT_EQ(1u, Stat(m_mgr, iPool).dwCachedCount);
}
