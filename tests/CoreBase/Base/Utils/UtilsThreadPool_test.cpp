/*
 * Measures how many tasks a thread pool runs at once, and checks the refusals of the pool
 * functions and of the statistics table. PeakConcurrency posts tasks that block in GateWork on a
 * shared Gate, reads the highest count reached, then opens the gate and waits for them to finish.
 * The fixture starts the core before each pool test and stops it afterwards; the last test does
 * without the fixture because it needs the core stopped.
 */
#include "ComInterfaceCoreBase.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// Tasks that hold on until released, recording how many ran at once.
struct Gate {
    std::mutex mx;
    std::condition_variable cv;
    // Read and written under mx, while the counters are atomic because the test thread polls them
    // without the lock.
    bool bOpen = false;
    std::atomic<int> iRunning{0};
    std::atomic<int> iMaxRunning{0};
    std::atomic<int> iDone{0};
};

void GateWork(void* pData)
{
    Gate* g = static_cast<Gate*>(pData);
    int now = ++g->iRunning;
    int prev = g->iMaxRunning.load();
    // A failed exchange reloads prev, so the loop ends once this thread has stored its count or
    // another has stored one at least as high.
    while (now > prev && !g->iMaxRunning.compare_exchange_weak(prev, now)) {
    }
    {
        std::unique_lock<std::mutex> lk(g->mx);
        g->cv.wait(lk, [g] { return g->bOpen; });
    }
    --g->iRunning;
    // This must stay the last use of g: once iDone reaches the task count, PeakConcurrency may
    // return and destroy its local Gate.
    ++g->iDone;
}

void OtherWork(void*)
{
    ADD_FAILURE() << "the pool ran a routine it was not created with";
}

bool WaitFor(const std::function<bool()>& cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, in case the condition came true during the final sleep.
    return cond();
}

// Posts iTasks gate tasks and answers how many ran at once.
int PeakConcurrency(VDL_THREADPOOL_T hPool, int iTasks, int iExpectPeak)
{
    Gate g;
    for (int i = 0; i < iTasks; ++i) {
        // OtherWork is a decoy: the pool must run the routine given at its creation and take only
        // the data pointer from here.
        EXPECT_TRUE(Utils_PostWorkToThreadPool(hPool, OtherWork, &g));
    }
    EXPECT_TRUE(WaitFor([&] { return g.iRunning.load() >= iExpectPeak; }, 5000));
    // Give a pool that is too generous the chance to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int peak = g.iMaxRunning.load();
    {
        std::lock_guard<std::mutex> lk(g.mx);
        g.bOpen = true;
    }
    g.cv.notify_all();
    EXPECT_TRUE(WaitFor([&] { return g.iDone.load() == iTasks; }, 5000));
    return peak;
}

class UtilsThreadPool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

TEST_F(UtilsThreadPool, ThreadCountBoundsConcurrency)
{
    VDL_THREADPOOL_T hPool = Utils_CreateThreadPool(GateWork, 3);
    ASSERT_NE(hPool, nullptr);
    // Three tasks block at the gate and the other seven stay queued until it opens.
    EXPECT_EQ(PeakConcurrency(hPool, 10, 3), 3);
    EXPECT_TRUE(Utils_DestroyThreadPool(hPool));
}

TEST_F(UtilsThreadPool, ZeroTakesTheDefaultPoolLimit)
{
    VDL_THREADPOOL_T hPool = Utils_CreateThreadPool(GateWork, 0);
    ASSERT_NE(hPool, nullptr);
    // With 140 tasks posted, 12 must wait behind the 128 that run.
    EXPECT_EQ(PeakConcurrency(hPool, 140, 128), 128);
    EXPECT_TRUE(Utils_DestroyThreadPool(hPool));
}

TEST_F(UtilsThreadPool, NullHandlesAreRefused)
{
    int x = 0;
    EXPECT_FALSE(Utils_PostWorkToThreadPool(nullptr, GateWork, &x));
    EXPECT_FALSE(Utils_DestroyThreadPool(nullptr));
    EXPECT_FALSE(Utils_AddThreadPoolInfo(nullptr, 4, "x"));
    EXPECT_FALSE(Utils_AddThreadPoolTask(nullptr));
}

TEST_F(UtilsThreadPool, StatisticsTableHoldsSixteenPools)
{
    // Distinct fake handles: the table only records them.
    static char handles[UTILS_THREADPOOL_TABLE_SIZE + 1];
    int iAdded = 0;
    while (iAdded < UTILS_THREADPOOL_TABLE_SIZE && Utils_AddThreadPoolInfo(&handles[iAdded], 4, "pool")) {
        ++iAdded;
    }
    // Whatever the core registered itself counts against the 16 entries.
    EXPECT_GT(iAdded, 0);
    // The spare seventeenth handle is never registered, so adding a task to it fails below as
    // well.
    EXPECT_FALSE(Utils_AddThreadPoolInfo(&handles[UTILS_THREADPOOL_TABLE_SIZE], 4, "one too many"));
    EXPECT_TRUE(Utils_AddThreadPoolTask(&handles[0]));
    EXPECT_FALSE(Utils_AddThreadPoolTask(&handles[UTILS_THREADPOOL_TABLE_SIZE]));
}

TEST(UtilsThreadPoolStopped, TableIsUnusableBeforeStart)
{
    static char h;
    EXPECT_FALSE(Utils_AddThreadPoolInfo(&h, 4, "early"));
}

} // namespace
