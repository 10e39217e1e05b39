/*
 * Tests two kinds of thread pool: the flexible one, whose threads come on demand and leave when
 * idle, and the fixed one, which starts with a minimum and grows to a maximum it keeps. Work items
 * report through atomic counters, and the test thread polls these or the pool's statistics with
 * WaitFor. A flexible pool gets its callback once at creation, so its items count through the
 * global tally the fixture sets; fixed-pool items carry callback and data with each post. A pool
 * must be destroyed before the counters and semaphores its items use.
 */
#include "VDL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

namespace {

/* Counts runs and the highest number of items running at once. */
struct Tally {
    std::atomic<int> iRuns{0};
    std::atomic<int> iRunning{0};
    std::atomic<int> iPeak{0};
    std::atomic<int> iSumOfData{0};
    // Not atomic, so it is set before the pool is created and left alone while workers read it.
    DWORD dwWorkMs = 0;
};
Tally* g_pTally = nullptr;

void CountedWork(void* pData)
{
    int iNow = ++g_pTally->iRunning;
    int iPeak = g_pTally->iPeak.load();
    // Raises the peak without losing a higher value from another thread. A failed exchange reloads
    // iPeak, so a thread with 3 that finds 4 stored meanwhile leaves the loop.
    while (iNow > iPeak && !g_pTally->iPeak.compare_exchange_weak(iPeak, iNow)) {
    }
    if (g_pTally->dwWorkMs != 0) {
        VDL_Sleep(g_pTally->dwWorkMs);
    }
    // The data pointer carries a plain number and is never followed.
    g_pTally->iSumOfData += (int)(intptr_t)pData;
    // Lowered before iRuns is raised, so a test that has seen the last run also finds no item
    // counted as running.
    --g_pTally->iRunning;
    ++g_pTally->iRuns;
}

// Polls every 5 ms and returns true as soon as the condition holds, or false once more than qwMs
// has passed. The limit only matters on failure, so it can be generous.
bool WaitFor(const std::function<bool()>& fnDone, UINT64 qwMs)
{
    UINT64 qwStart = VDL_GetTimeTick();
    while (!fnDone()) {
        if (VDL_GetTimeTick() - qwStart > qwMs) {
            return false;
        }
        VDL_Sleep(5);
    }
    return true;
}

/* Flexible-pool tests count through one tally. */
class VdlFlexPool : public ::testing::Test {
protected:
    void SetUp() override { g_pTally = &tally; }
    void TearDown() override { g_pTally = nullptr; }

    /* Posts iCount items of data 0. */
    void PostItems(VDL_THREADPOOL_T hPool, int iCount)
    {
        for (int i = 0; i < iCount; ++i) {
            ASSERT_EQ(0, VDL_ThreadPoolFlex_Work(hPool, nullptr));
        }
    }

    Tally tally;
};

// The two figures not wanted are passed as null.
DWORD Threads(VDL_THREADPOOL_T hPool)
{
    DWORD dwThreads = 0;
    VDL_ThreadPool_GetStat(hPool, &dwThreads, nullptr, nullptr);
    return dwThreads;
}

TEST_F(VdlFlexPool, RunsEveryItemWithAtMostTheMaximumOfThreads)
{
    // Two milliseconds of work let items overlap, which the lower bound on the peak relies on.
    tally.dwWorkMs = 2;
    VDL_THREADPOOL_T hPool = VDL_ThreadPoolFlex_Create(4, 30000, CountedWork, 0x18000);
    ASSERT_NE(nullptr, hPool);
    EXPECT_EQ(0u, Threads(hPool)) << "threads start on demand";
    int iExpectSum = 0;
    for (int i = 1; i <= 200; ++i) {
        ASSERT_EQ(0, VDL_ThreadPoolFlex_Work(hPool, (void*)(intptr_t)i));
        iExpectSum += i;
        EXPECT_LE(Threads(hPool), 4u);
    }
    ASSERT_TRUE(WaitFor([&] { return tally.iRuns == 200; }, 10000));
    // The sum of 1 to 200 is 20100; an item run with another's data would normally change it.
    EXPECT_EQ(iExpectSum, tally.iSumOfData.load()) << "each item gets its own data pointer";
    EXPECT_LE(tally.iPeak.load(), 4);
    EXPECT_GE(tally.iPeak.load(), 2) << "items ran side by side";
    EXPECT_EQ(0, VDL_ThreadPoolFlex_Destroy(hPool));
}

TEST_F(VdlFlexPool, IdleThreadsLeaveAfterTheIdleTime)
{
    // Work of 20 ms should outlast the posting of all six items, so the pool has to start its
    // third thread. The idle time of 50 ms then lets the threads go soon after.
    tally.dwWorkMs = 20;
    VDL_THREADPOOL_T hPool = VDL_ThreadPoolFlex_Create(3, 50, CountedWork, 0);
    ASSERT_NE(nullptr, hPool);
    PostItems(hPool, 6);
    EXPECT_EQ(3u, Threads(hPool));
    ASSERT_TRUE(WaitFor([&] { return tally.iRuns == 6; }, 5000));
    EXPECT_TRUE(WaitFor([&] { return Threads(hPool) == 0; }, 3000)) << "idle threads left";

    /* The pool comes back to life for new work. */
    PostItems(hPool, 1);
    EXPECT_TRUE(WaitFor([&] { return tally.iRuns == 7; }, 5000));
    EXPECT_EQ(0, VDL_ThreadPoolFlex_Destroy(hPool));
}

TEST_F(VdlFlexPool, DestroyRunsWhatIsQueuedAndBadArgumentsAreRefused)
{
    tally.dwWorkMs = 5;
    VDL_THREADPOOL_T hPool = VDL_ThreadPoolFlex_Create(2, 30000, CountedWork, 0);
    ASSERT_NE(nullptr, hPool);
    PostItems(hPool, 20);
    // Called right after posting, with most items still queued: twenty items of 5 ms on two
    // threads need about 50 ms.
    EXPECT_EQ(0, VDL_ThreadPoolFlex_Destroy(hPool));
    EXPECT_EQ(20, tally.iRuns.load()) << "queued and running items finished before Destroy returned";
    EXPECT_EQ(0, tally.iRunning.load());

    EXPECT_EQ(nullptr, VDL_ThreadPoolFlex_Create(0, 100, CountedWork, 0));
    EXPECT_EQ(nullptr, VDL_ThreadPoolFlex_Create(2, 100, nullptr, 0));
    EXPECT_EQ(-1, VDL_ThreadPoolFlex_Work(nullptr, nullptr));
}

VDL_SEM_T g_hGate = nullptr;

// Holds its worker until the gate is posted, so the test can read steady busy and queue figures.
void WaitAtGate(void* pData)
{
    VDL_SemWait(&g_hGate);
    ++*static_cast<std::atomic<int>*>(pData);
}

TEST(VdlFixedPool, StartsItsMinimumAndGrowsToItsMaximum)
{
    ASSERT_EQ(0, VDL_SemCreate(&g_hGate, 0));
    VDL_THREADPOOL_T hPool = VDL_ThreadPool_CreateEx(2, 4, 0x18000);
    ASSERT_NE(nullptr, hPool);
    EXPECT_EQ(2u, Threads(hPool));

    std::atomic<int> iDone{0};
    // Four items block the four threads the pool may have, and the other two have to stay queued.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(0, VDL_ThreadPool_WorkEx(hPool, WaitAtGate, &iDone, 1));
    }
    DWORD dwThreads = 0, dwBusy = 0, dwQueued = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            VDL_ThreadPool_GetStat(hPool, &dwThreads, &dwBusy, &dwQueued);
            return dwBusy == 4;
        },
        5000));
    EXPECT_EQ(4u, dwThreads);
    EXPECT_EQ(2u, dwQueued);

    // One post for each item, the queued ones included; with fewer, some items would never end and
    // Destroy would wait for them.
    for (int i = 0; i < 6; ++i) {
        VDL_SemPost(&g_hGate);
    }
    ASSERT_TRUE(WaitFor([&] { return iDone == 6; }, 5000));
    // An item raises iDone before its worker counts as idle, so the busy figure may lag and is
    // polled too.
    EXPECT_TRUE(WaitFor(
        [&] {
            VDL_ThreadPool_GetStat(hPool, &dwThreads, &dwBusy, &dwQueued);
            return dwBusy == 0;
        },
        5000));
    EXPECT_EQ(4u, dwThreads) << "a fixed pool keeps its threads";
    EXPECT_EQ(0u, dwQueued);
    EXPECT_EQ(0, VDL_ThreadPool_Destroy(hPool));
    // The gate goes last, when no worker can still be waiting on it.
    VDL_SemDestroy(&g_hGate);
}

void AddOne(void* pData)
{
    VDL_Sleep(2);
    ++*static_cast<std::atomic<int>*>(pData);
}

TEST(VdlFixedPool, DestroyWaitsForQueuedItems)
{
    VDL_THREADPOOL_T hPool = VDL_ThreadPool_CreateEx(1, 3, 0);
    ASSERT_NE(nullptr, hPool);
    std::atomic<int> iDone{0};
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(0, VDL_ThreadPool_WorkEx(hPool, AddOne, &iDone, 1));
    }
    EXPECT_EQ(0, VDL_ThreadPool_Destroy(hPool));
    EXPECT_EQ(30, iDone.load());

    EXPECT_EQ(-1, VDL_ThreadPool_WorkEx(nullptr, AddOne, &iDone, 1));
    EXPECT_EQ(nullptr, VDL_ThreadPool_CreateEx(0, 0, 0));
}

struct SelfDestroy {
    VDL_THREADPOOL_T hPool = nullptr;
    // Starts at 1, a value the test does not accept, so a result that was never stored is noticed.
    std::atomic<int> iResult{1};
    VDL_SEM_T hDone = nullptr;
};

void DestroyOwnPool(void* pData)
{
    SelfDestroy* p = static_cast<SelfDestroy*>(pData);
    // The result is stored before the post, so it is ready when the test thread wakes.
    p->iResult = VDL_ThreadPool_Destroy(p->hPool);
    VDL_SemPost(&p->hDone);
}

TEST(VdlFixedPool, AWorkerCannotDestroyItsOwnPool)
{
    SelfDestroy state;
    ASSERT_EQ(0, VDL_SemCreate(&state.hDone, 0));
    state.hPool = VDL_ThreadPool_CreateEx(1, 1, 0);
    ASSERT_NE(nullptr, state.hPool);
    ASSERT_EQ(0, VDL_ThreadPool_WorkEx(state.hPool, DestroyOwnPool, &state, 1));
    // A timed wait, so a worker stuck in its own Destroy fails the test instead of hanging it.
    ASSERT_EQ(0, VDL_SemTimedWait(&state.hDone, 5000));
    EXPECT_EQ(-1, state.iResult.load()) << "it would wait for itself";
    EXPECT_EQ(0, VDL_ThreadPool_Destroy(state.hPool));
    VDL_SemDestroy(&state.hDone);
}

TEST_F(VdlFlexPool, KindsAreNotMixed)
{
    VDL_THREADPOOL_T hFlex = VDL_ThreadPoolFlex_Create(1, 100, CountedWork, 0);
    VDL_THREADPOOL_T hFixed = VDL_ThreadPool_CreateEx(1, 1, 0);
    ASSERT_NE(nullptr, hFlex);
    ASSERT_NE(nullptr, hFixed);
    EXPECT_EQ(-1, VDL_ThreadPool_WorkEx(hFlex, CountedWork, nullptr, 1));
    EXPECT_EQ(-1, VDL_ThreadPoolFlex_Work(hFixed, nullptr));
    EXPECT_EQ(-1, VDL_ThreadPool_Destroy(hFlex));
    EXPECT_EQ(-1, VDL_ThreadPoolFlex_Destroy(hFixed));
    // The refused calls must have left both pools intact: each can still be destroyed by the
    // function of its own kind.
    EXPECT_EQ(0, VDL_ThreadPoolFlex_Destroy(hFlex));
    EXPECT_EQ(0, VDL_ThreadPool_Destroy(hFixed));
    EXPECT_EQ(0, tally.iRuns.load());
}

} // namespace
