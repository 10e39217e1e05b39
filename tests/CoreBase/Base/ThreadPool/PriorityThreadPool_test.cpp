/*
 * Tests the priority thread pool through its C interface. A Task describes what one run should do:
 * wait on a gate, sleep, record itself or raise a counter; RunTask is the pool's work function and
 * carries that out. Tests of order first hold the only worker on a gate, queue their tasks behind
 * it and then open the gate, so the recorded order is the order in which the pool picked them.
 * Other tests cover limits, idle threads leaving, the ways of destroying a pool, and its figures.
 */
#include "ComInterfaceCoreBase.h"
#include "PoolTestUtil.h"
#include "ThreadPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>

using namespace pooltest;

namespace {

// Fields left at their defaults are skipped by RunTask. A task on a test's stack must stay alive
// until the pool is destroyed, as the pool is handed its address.
struct Task {
    int iLevel = 0;
    int iPoster = 0;
    int iSeq = 0;
    Gate* pGate = nullptr; // waited on while running
    int iSleepMs = 0;
    Recorder<Task>* pRec = nullptr;
    std::atomic<int>* pRan = nullptr;
    bool bInData = false; // a block from Utils_NewWorkItem that the task frees itself
};

// The steps run in a fixed order: gate, sleep, record, count. Once the counter has moved, a
// waiting test may rely on the record being there.
void RunTask(void* pData)
{
    Task* t = static_cast<Task*>(pData);
    if (t->pGate != nullptr) {
        t->pGate->Wait();
    }
    if (t->iSleepMs > 0) {
        SleepMs(t->iSleepMs);
    }
    if (t->pRec != nullptr) {
        // The recorder gets the task's values rather than its address, since an in-data block is
        // gone after the last step.
        t->pRec->Add(*t);
    }
    if (t->pRan != nullptr) {
        ++*t->pRan;
    }
    // Has to be the last use of t, because the block may be freed here. It is called for stack
    // tasks too, which have bInData unset.
    FreeInData(t);
}

Task* NewInDataTask()
{
    return NewInData<Task>();
}

class PriorityPool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }

    // Occupies the only worker until the gate opens.
    void Block(void* hPool, Gate& gate, Task& blocker, std::atomic<int>* pRan = nullptr)
    {
        blocker.pGate = &gate;
        blocker.pRan = pRan;
        ASSERT_TRUE(Utils_PostWorkToPriorityThreadPool(hPool, &blocker, ENUM_WORK_POST_ALIGNMEM, 0));
        // Waiting for the worker to reach the gate ensures that the blocker has left the queue.
        // Later posts then stay queued, and the queue lengths do not include it.
        ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }, 5000));
    }
};

TEST_F(PriorityPool, CreateRefusals)
{
    // Each row spoils one argument: no threads, no work function, no levels, and nine levels, one
    // more than the eight accepted below.
    struct {
        DWORD dwMax;
        UTILS_THREAD_WORK fn;
        DWORD dwLevels;
    } bad[] = {{0, RunTask, 1}, {4, nullptr, 1}, {4, RunTask, 0}, {4, RunTask, 9}};
    for (const auto& b : bad) {
        EXPECT_EQ(Utils_CreatePriorityThreadPool(b.dwMax, 1000, b.fn, 0, b.dwLevels), nullptr);
    }
    void* h = Utils_CreatePriorityThreadPool(1, 1000, RunTask, 0, 8);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, 0));
    EXPECT_FALSE(Utils_DestroyPriorityThreadPool(nullptr, 0));
}

TEST_F(PriorityPool, HigherLevelFirstAndFifoWithinLevel)
{
    void* h = Utils_CreatePriorityThreadPool(1, 30000, RunTask, 0, 3);
    ASSERT_NE(h, nullptr);
    Gate gate;
    Task blocker;
    Block(h, gate, blocker);

    Recorder<Task> rec;
    // Pairs of level and sequence number, in the order of posting.
    const int order[][2] = {{0, 1}, {0, 2}, {2, 3}, {1, 4}, {2, 5}, {0, 6}, {1, 7}};
    Task tasks[7];
    for (int i = 0; i < 7; ++i) {
        tasks[i].iLevel = order[i][0];
        tasks[i].iSeq = order[i][1];
        tasks[i].pRec = &rec;
        ASSERT_TRUE(Utils_PostWorkToPriorityThreadPool(h, &tasks[i], ENUM_WORK_POST_MEMPOOL, tasks[i].iLevel));
    }
    // Level 0 holds 1, 2 and 6, level 1 holds 4 and 7, and level 2 holds 3 and 5.
    EXPECT_EQ(Utils_GetPriorityQueueLength(h, 0), 3u);
    EXPECT_EQ(Utils_GetPriorityQueueLength(h, 1), 2u);
    EXPECT_EQ(Utils_GetPriorityQueueLength(h, 2), 2u);
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return rec.Size() == 7; }, 5000));
    std::vector<int> seqs;
    for (const Task& t : rec.Get()) {
        seqs.push_back(t.iSeq);
    }
    // The highest level runs first, so 3 and 5 come before 4 and 7, and then 1, 2 and 6; within a
    // level the order of posting is kept.
    EXPECT_EQ(seqs, (std::vector<int>{3, 5, 4, 7, 1, 2, 6}));
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, -1));
}

TEST_F(PriorityPool, BadLevelsAndTypesChangeNoCount)
{
    void* h = Utils_CreatePriorityThreadPool(1, 30000, RunTask, 0, 3);
    ASSERT_NE(h, nullptr);
    Gate gate;
    Task blocker;
    Block(h, gate, blocker);
    // The count is taken after the blocker was posted, so it can be compared directly with the one
    // after the refused posts.
    DWORD dwBefore = 0;
    ASSERT_TRUE(Utils_GetPriorityThreadPoolInfo(h, &dwBefore, nullptr, nullptr, 0));

    Task t;
    struct {
        int iType;
        DWORD dwLevel;
        // The pool has levels 0 to 2, so 3 is the first bad one, and 8 and 1000 lie beyond what
        // any pool may have. The types 3 and -1 are just outside the valid ones, and an in-data
        // post needs a block.
        void* p;
    } bad[] = {{ENUM_WORK_POST_MEMPOOL, 3, &t},
               {ENUM_WORK_POST_MEMPOOL, 8, &t},
               {ENUM_WORK_POST_MEMPOOL, 1000, &t},
               {3, 0, &t},
               {-1, 0, &t},
               {ENUM_WORK_POST_IN_DATA, 0, nullptr}};
    for (const auto& b : bad) {
        EXPECT_FALSE(Utils_PostWorkToPriorityThreadPool(h, b.p, b.iType, b.dwLevel)) << b.iType << "/" << b.dwLevel;
    }
    EXPECT_FALSE(Utils_PostWorkToPriorityThreadPool(nullptr, &t, 0, 0));
    DWORD dwAfter = 0;
    ASSERT_TRUE(Utils_GetPriorityThreadPoolInfo(h, &dwAfter, nullptr, nullptr, 0));
    EXPECT_EQ(dwAfter, dwBefore);
    // The loop runs past the pool's three levels and even past the largest number allowed; asking
    // for such a level gives 0.
    for (DWORD l = 0; l < UTILS_PRIORITY_MAX_LEVEL + 1; ++l) {
        EXPECT_EQ(Utils_GetPriorityQueueLength(h, l), 0u) << l;
    }
    gate.Open();
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, -1));
}

TEST_F(PriorityPool, EveryPostTypeDeliversItsData)
{
    void* h = Utils_CreatePriorityThreadPool(2, 30000, RunTask, 0, 1);
    ASSERT_NE(h, nullptr);
    std::atomic<int> ran{0};
    Task t0, t2;
    t0.pRan = &ran;
    t2.pRan = &ran;
    // The in-data post needs a block from the work item allocator, because the task frees it after
    // running. The other two types carry the address of a stack task.
    Task* t1 = NewInDataTask();
    ASSERT_NE(t1, nullptr);
    t1->pRan = &ran;
    EXPECT_TRUE(Utils_PostWorkToPriorityThreadPool(h, &t0, ENUM_WORK_POST_MEMPOOL, 0));
    EXPECT_TRUE(Utils_PostWorkToPriorityThreadPool(h, t1, ENUM_WORK_POST_IN_DATA, 0));
    EXPECT_TRUE(Utils_PostWorkToPriorityThreadPool(h, &t2, ENUM_WORK_POST_ALIGNMEM, 0));
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == 3; }, 5000));
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, -1));
}

// Posting is finished before the gate opens, so the single worker sees complete queues and the
// levels in its record can only fall. Posters race with each other, so order is checked just
// within one poster and one level.
TEST_F(PriorityPool, ManyPostersKeepLevelOrderAndPerPosterFifo)
{
    const int kLevels = 4, kPosters = 8, kEach = 200;
    void* h = Utils_CreatePriorityThreadPool(1, 30000, RunTask, 0, kLevels);
    ASSERT_NE(h, nullptr);
    Gate gate;
    Task blocker;
    Block(h, gate, blocker);

    Recorder<Task> rec;
    std::vector<std::thread> posters;
    std::atomic<int> iFailed{0};
    for (int p = 0; p < kPosters; ++p) {
        // The poster number is copied into the lambda, as the loop variable changes while the
        // threads run.
        posters.emplace_back([&, p] {
            // Seeding with the poster's number gives each thread the same levels on every run.
            std::mt19937 rng(p);
            for (int i = 0; i < kEach; ++i) {
                Task* t = NewInDataTask();
                t->iLevel = (int)(rng() % kLevels);
                t->iPoster = p;
                t->iSeq = i;
                t->pRec = &rec;
                // Failures are counted and asserted after the joins: an assertion in here would
                // leave only this lambda.
                if (!Utils_PostWorkToPriorityThreadPool(h, t, ENUM_WORK_POST_IN_DATA, (DWORD)t->iLevel)) {
                    ++iFailed;
                }
            }
        });
    }
    for (auto& th : posters) {
        th.join();
    }
    ASSERT_EQ(iFailed.load(), 0);
    DWORD dwQueued = 0;
    for (int l = 0; l < kLevels; ++l) {
        dwQueued += Utils_GetPriorityQueueLength(h, (DWORD)l);
    }
    // With the worker held, all 8 * 200 = 1600 tasks must still be queued, spread over the four
    // levels.
    EXPECT_EQ(dwQueued, (DWORD)(kPosters * kEach));
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return rec.Size() == (size_t)(kPosters * kEach); }, 10000));

    std::vector<Task> ran = rec.Get();
    // Keeps the last sequence number seen for each pair of level and poster.
    std::map<std::pair<int, int>, int> lastSeq;
    for (size_t i = 0; i < ran.size(); ++i) {
        if (i > 0) {
            ASSERT_LE(ran[i].iLevel, ran[i - 1].iLevel) << "at " << i;
        }
        auto key = std::make_pair(ran[i].iLevel, ran[i].iPoster);
        auto it = lastSeq.find(key);
        if (it != lastSeq.end()) {
            // The numbers may jump, since a poster spreads its tasks over the levels: 0, 3 and 7
            // in one level are fine, 3 before 0 is not.
            ASSERT_GT(ran[i].iSeq, it->second) << "level " << key.first << " poster " << key.second;
        }
        lastSeq[key] = ran[i].iSeq;
    }
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, -1));
}

TEST_F(PriorityPool, ManyWorkersRunEveryTaskOnce)
{
    const int kPosters = 6, kEach = 300;
    void* h = Utils_CreatePriorityThreadPool(8, 30000, RunTask, 0, 3);
    ASSERT_NE(h, nullptr);
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                Task* t = NewInDataTask();
                t->pRan = &ran;
                // Adding the poster's number shifts the pattern, so the posters do not all use the
                // same level at the same turn.
                EXPECT_TRUE(Utils_PostWorkToPriorityThreadPool(h, t, ENUM_WORK_POST_IN_DATA, (DWORD)((i + p) % 3)));
            }
        });
    }
    for (auto& th : posters) {
        th.join();
    }
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == kPosters * kEach; }, 10000));
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, -1));
    // Counted again once the pool is gone: a task run twice would push the number past 6 * 300 =
    // 1800.
    EXPECT_EQ(ran.load(), kPosters * kEach);
}

// The limit applies to each level by itself. The blocker is running rather than queued, so it
// takes no place in the level it was posted to.
TEST_F(PriorityPool, QueueOfOneLevelHoldsAtMost65535)
{
    void* h = Utils_CreatePriorityThreadPool(1, 30000, RunTask, 0, 2);
    ASSERT_NE(h, nullptr);
    Gate gate;
    Task blocker;
    std::atomic<int> ran{0};
    Block(h, gate, blocker, &ran);
    std::vector<Task*> queued;
    for (int i = 0; i < UTILS_PRIORITY_QUEUE_MAX; ++i) {
        Task* t = NewInDataTask();
        ASSERT_NE(t, nullptr);
        t->pRan = &ran;
        ASSERT_TRUE(Utils_PostWorkToPriorityThreadPool(h, t, ENUM_WORK_POST_IN_DATA, 0)) << i;
    }
    Task* extra = NewInDataTask();
    // This task gets no counter, as it must not run.
    EXPECT_FALSE(Utils_PostWorkToPriorityThreadPool(h, extra, ENUM_WORK_POST_IN_DATA, 0));
    // The other level is not full.
    Task* other = NewInDataTask();
    other->pRan = &ran;
    EXPECT_TRUE(Utils_PostWorkToPriorityThreadPool(h, other, ENUM_WORK_POST_IN_DATA, 1));
    // A refused post leaves the block with the caller, who has to free it.
    Utils_DelWorkItem(extra, FALSE);
    EXPECT_EQ(Utils_GetPriorityQueueLength(h, 0), (DWORD)UTILS_PRIORITY_QUEUE_MAX);

    // Destroying without waiting discards what is queued (their blocks are freed: the leak check
    // of the sanitizer build holds us to it), after the running task has returned.
    // Timed from before the opener starts: its sleep cannot begin earlier, however late it runs.
    auto t0 = std::chrono::steady_clock::now();
    // The gate is opened from another thread, because Destroy keeps this one until the running
    // task has returned.
    std::thread opener([&] {
        SleepMs(100);
        gate.Open();
    });
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, 0));
    auto spent = std::chrono::steady_clock::now() - t0;
    opener.join();
    // At least 90 ms shows that Destroy waited for the blocker, which could not return before the
    // opener's 100 ms sleep; 10 ms are left for rounding.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 90);
    // Just the blocker was counted: the full level 0 and the one task in level 1 were dropped
    // without being run.
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(PriorityPool, OneThreadServesEveryPostWithoutWaitingForTheNext)
{
    // The idle time-out is short, so the worker is often just leaving when a post arrives.
    void* h = Utils_CreatePriorityThreadPool(1, 3, RunTask, 0, 1);
    ASSERT_NE(h, nullptr);
    std::atomic<int> ran{0};
    // One task serves all 300 posts. That works because each turn waits until the previous run has
    // been counted.
    Task t;
    t.pRan = &ran;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(Utils_PostWorkToPriorityThreadPool(h, &t, ENUM_WORK_POST_MEMPOOL, 0));
        ASSERT_TRUE(WaitUntil([&] { return ran.load() == i + 1; }, 2000)) << "post " << i << " was not served";
        // The pauses go round 0, 1, 2, 3 and 4 ms, to either side of the 3 ms idle time-out, so
        // posts meet the worker before, during and after its leaving.
        if (i % 5 != 0) {
            SleepMs(i % 5);
        }
    }
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, -1));
}

TEST_F(PriorityPool, IdleWorkersLeaveAndComeBack)
{
    // Taken before the pool exists, so the pool's threads are what comes on top of it.
    int iBase = ThreadBaseline();
    void* h = Utils_CreatePriorityThreadPool(4, 50, RunTask, 0, 1);
    ASSERT_NE(h, nullptr);
    Gate gate;
    std::atomic<int> ran{0};
    Task tasks[4];
    for (Task& t : tasks) {
        t.pGate = &gate;
        t.pRan = &ran;
        ASSERT_TRUE(Utils_PostWorkToPriorityThreadPool(h, &t, ENUM_WORK_POST_MEMPOOL, 0));
    }
    // Four tasks held at the gate at once prove that four workers are running, which makes the
    // thread count below exact.
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 4; }, 5000));
    EXPECT_EQ(CountProcessThreads(), iBase + 4);
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == 4; }, 5000));
    // Polled, since the workers leave after 50 ms without work and each in its own time.
    EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == iBase; }, 5000))
        << CountProcessThreads() << " vs " << iBase;

    // By now no worker is left, so this post has to bring a thread back.
    Task again;
    again.pRan = &ran;
    ASSERT_TRUE(Utils_PostWorkToPriorityThreadPool(h, &again, ENUM_WORK_POST_MEMPOOL, 0));
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == 5; }, 5000));
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, -1));
    EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == iBase; }, 5000));
}

// The 40 tasks of 2 ms need about 40 ms on two workers, so Destroy starts while many are still
// queued. With -1 it waits without a limit, and tasks of both levels must have run when it
// returns.
TEST_F(PriorityPool, DestroyWaitingRunsEverythingQueued)
{
    int iBase = ThreadBaseline();
    void* h = Utils_CreatePriorityThreadPool(2, 30000, RunTask, 0, 2);
    ASSERT_NE(h, nullptr);
    std::atomic<int> ran{0};
    for (int i = 0; i < 40; ++i) {
        Task* t = NewInDataTask();
        t->iSleepMs = 2;
        t->pRan = &ran;
        ASSERT_TRUE(Utils_PostWorkToPriorityThreadPool(h, t, ENUM_WORK_POST_IN_DATA, (DWORD)(i % 2)));
    }
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, -1));
    EXPECT_EQ(ran.load(), 40);
    // The workers have ended by now (they are detached, so allow them to finish leaving).
    EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == iBase; }, 2000));
}

// There is about a second of work, 100 tasks of 10 ms on one worker. A limit of 150 ms lets
// roughly 15 of them run, and the rest is dropped.
TEST_F(PriorityPool, DestroyWithATimeLimitStopsWaiting)
{
    void* h = Utils_CreatePriorityThreadPool(1, 30000, RunTask, 0, 1);
    ASSERT_NE(h, nullptr);
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
        Task* t = NewInDataTask();
        t->iSleepMs = 10;
        t->pRan = &ran;
        ASSERT_TRUE(Utils_PostWorkToPriorityThreadPool(h, t, ENUM_WORK_POST_IN_DATA, 0));
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, 150));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 140);
    // Well below the 1000 ms that the whole queue needs, so waiting for everything would fail
    // here.
    EXPECT_LT(ms, 800);
    EXPECT_GT(ran.load(), 0);
    // Some tasks ran and some did not, which shows that the limit cut the queue short.
    EXPECT_LT(ran.load(), 100);
}

TEST_F(PriorityPool, QueueDelayOfRunningTasks)
{
    void* h = Utils_CreatePriorityThreadPool(1, 30000, RunTask, 0, 2);
    ASSERT_NE(h, nullptr);
    Task first;
    // The first task keeps the only worker for 120 ms, and that is how long the second one stays
    // queued.
    first.iSleepMs = 120;
    Gate gate;
    Task second;
    second.pGate = &gate;
    std::atomic<int> ran{0};
    second.pRan = &ran;
    ASSERT_TRUE(Utils_PostWorkToPriorityThreadPool(h, &first, ENUM_WORK_POST_MEMPOOL, 1));
    ASSERT_TRUE(Utils_PostWorkToPriorityThreadPool(h, &second, ENUM_WORK_POST_MEMPOOL, 1));
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }, 5000));
    DWORD adw[UTILS_PRIORITY_MAX_LEVEL];
    // Filled with a pattern so that an entry the call does not write can be told apart from one
    // written as 0.
    memset(adw, 0xFF, sizeof(adw));
    ASSERT_TRUE(Utils_GetPriorityQueueDelay(h, adw));
    // Level 0 exists but has no running task, so its delay is written as 0.
    EXPECT_EQ(adw[0], 0u);
    // The bound is 20 ms under the first task's sleep, because the second was posted shortly after
    // the first had started.
    EXPECT_GE(adw[1], 100u);
    EXPECT_LT(adw[1], 2000u);
    EXPECT_EQ(adw[2], 0xFFFFFFFFu); // levels the pool does not have are not written
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }, 5000));
    // The counter moves inside the work function, before the pool can note that the task has
    // ended, so the delay is polled until it returns to 0.
    ASSERT_TRUE(WaitUntil(
        [&] {
            Utils_GetPriorityQueueDelay(h, adw);
            return adw[1] == 0;
        },
        5000));
    EXPECT_FALSE(Utils_GetPriorityQueueDelay(nullptr, adw));
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, -1));
}

TEST_F(PriorityPool, NameAndInfo)
{
    void* h = Utils_CreatePriorityThreadPool(1, 30000, RunTask, 0, 1);
    ASSERT_NE(h, nullptr);
    char sz[UTILS_POOL_NAME_LEN];
    ASSERT_TRUE(Utils_GetPriorityThreadPoolInfo(h, nullptr, nullptr, sz, sizeof(sz)));
    // A pool that was given no name reports an empty one.
    EXPECT_STREQ(sz, "");
    EXPECT_FALSE(Utils_SetPriorityThreadPoolName(h, nullptr));
    EXPECT_FALSE(Utils_SetPriorityThreadPoolName(nullptr, "x"));
    ASSERT_TRUE(Utils_SetPriorityThreadPoolName(h, "CServerLinkTCP::TCPLinkProc"));
    ASSERT_TRUE(Utils_GetPriorityThreadPoolInfo(h, nullptr, nullptr, sz, sizeof(sz)));
    EXPECT_STREQ(sz, "CServerLinkTCP::TCPLinkProc");
    char small[8];
    ASSERT_TRUE(Utils_GetPriorityThreadPoolInfo(h, nullptr, nullptr, small, sizeof(small)));
    // The name is cut to the caller's buffer: 7 characters and the terminating zero fill the 8
    // bytes.
    EXPECT_STREQ(small, "CServer");

    std::string longName(2000, 'n');
    ASSERT_TRUE(Utils_SetPriorityThreadPoolName(h, longName.c_str()));
    ASSERT_TRUE(Utils_GetPriorityThreadPoolInfo(h, nullptr, nullptr, sz, sizeof(sz)));
    // A name too long for the pool is accepted and cut, again leaving room for the zero.
    EXPECT_EQ(strlen(sz), (size_t)UTILS_POOL_NAME_LEN - 1);

    std::atomic<int> ran{0};
    Task t;
    t.iSleepMs = 20;
    t.pRan = &ran;
    // The same task can be posted three times, as its fields are read but not changed by a run.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Utils_PostWorkToPriorityThreadPool(h, &t, ENUM_WORK_POST_MEMPOOL, 0));
    }
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == 3; }, 5000));
    DWORD dwTotal = 0, dwCost = 0;
    // The cost of a run is known to the pool only after RunTask has returned, while the counter
    // moves earlier. Three sleeps of 20 ms make 60, and 55 allows for rounding in each.
    ASSERT_TRUE(WaitUntil(
        [&] {
            Utils_GetPriorityThreadPoolInfo(h, &dwTotal, &dwCost, nullptr, 0);
            return dwCost >= 55;
        },
        2000));
    // The total counts posts of this pool, with no other task posted before the three.
    EXPECT_EQ(dwTotal, 3u);
    EXPECT_FALSE(Utils_GetPriorityThreadPoolInfo(nullptr, &dwTotal, nullptr, nullptr, 0));
    EXPECT_TRUE(Utils_DestroyPriorityThreadPool(h, -1));
}

} // namespace
