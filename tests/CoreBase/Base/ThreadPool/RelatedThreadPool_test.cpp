/*
 * Tests the pool that ties a task to an index: tasks of one index run one after another in posting
 * order, while different indexes run side by side. Tests post Job records, and RunJob does what
 * the record asks, so the outcome shows in counters, a recorder or a gate owned by the test.
 * Several cases hold a worker at a gate, arrange the queue behind it, open the gate and wait for
 * the counters. The fixture starts the core library before a test and stops it afterwards; the
 * pool itself is destroyed in the test body.
 */
#include "ComInterfaceCoreBase.h"
#include "PoolTestUtil.h"
#include "ThreadPool.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pooltest;

namespace {

// Instructions for one run of RunJob. A null pointer or a zero sleep switches that step off, so a
// test sets just what it wants to observe. The pointers are borrowed: gate, recorder and counters
// must outlive the run. Setting pInFlight requires pMaxInFlight as well, since RunJob uses both
// once the first is set.
struct Job {
    int iIndex = 0;
    int iTicket = 0;
    Gate* pGate = nullptr;
    int iSleepMs = 0;
    Recorder<int>* pRec = nullptr;
    std::atomic<int>* pRan = nullptr;
    std::atomic<int>* pInFlight = nullptr; // per index: must never exceed 1
    std::atomic<int>* pMaxInFlight = nullptr;
    bool bInData = false;
};

// The job counts itself in before it waits or sleeps, so an overlapping job with the same counter
// becomes visible, and counts itself out before it raises pRan. pRan goes up before the routine
// has returned to the pool, so a test that needs the pool's own statistics must wait for those
// separately.
void RunJob(void* pData)
{
    Job* j = static_cast<Job*>(pData);
    if (j->pInFlight != nullptr) {
        // The result is 1 when this job is alone and 2 when another job sharing the counter has
        // not finished yet.
        int now = ++*j->pInFlight;
        if (now > j->pMaxInFlight->load()) {
            j->pMaxInFlight->store(now);
        }
    }
    if (j->pGate != nullptr) {
        j->pGate->Wait();
    }
    if (j->iSleepMs > 0) {
        SleepMs(j->iSleepMs);
    }
    if (j->pRec != nullptr) {
        j->pRec->Add(j->iTicket);
    }
    if (j->pInFlight != nullptr) {
        --*j->pInFlight;
    }
    if (j->pRan != nullptr) {
        ++*j->pRan;
    }
    // Stays last: the job may be a block from NewInData, so no field of it may be read after this
    // call.
    FreeInData(j);
}

std::atomic<int> g_iOtherRoutine{0};
// Counts itself before handing over to RunJob. A test that has seen pRan reach its total can
// therefore read this counter without a further wait.
void OtherRoutine(void* pData)
{
    ++g_iOtherRoutine;
    RunJob(pData);
}

// For jobs posted as ENUM_WORK_POST_IN_DATA. Fill in the fields before posting: once the post
// succeeds, the job may run and be released by RunJob at any moment.
Job* NewInDataJob()
{
    return NewInData<Job>();
}

class RelatedPool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }

    // Occupies the worker of index 0 until the gate opens.
    void Block(void* h, Gate& gate, Job& blocker, std::atomic<int>* pRan = nullptr)
    {
        blocker.pGate = &gate;
        blocker.pRan = pRan;
        ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, &blocker, ENUM_WORK_POST_MEMPOOL, 0, nullptr, 0));
        ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }, 5000));
    }
};

TEST_F(RelatedPool, CreateAndIndexRefusals)
{
    EXPECT_EQ(Utils_CreateRelatedThreadPool(0, 1000, RunJob, 0), nullptr);
    EXPECT_EQ(Utils_CreateRelatedThreadPool(4, 1000, nullptr, 0), nullptr);
    void* h = Utils_CreateRelatedThreadPool(4, 1000, RunJob, 0);
    ASSERT_NE(h, nullptr);
    Job j;
    // Indexes count from 0, so a pool of 4 takes 0 to 3 and refuses 4. The other refusals are an
    // unknown post type, null data with the in-data type, and a null pool.
    EXPECT_FALSE(Utils_PostWorkToRelatedThreadPool(h, &j, ENUM_WORK_POST_MEMPOOL, 4, nullptr, 0));
    EXPECT_FALSE(Utils_PostWorkToRelatedThreadPool(h, &j, 7, 0, nullptr, 0));
    EXPECT_FALSE(Utils_PostWorkToRelatedThreadPool(h, nullptr, ENUM_WORK_POST_IN_DATA, 0, nullptr, 0));
    EXPECT_FALSE(Utils_PostWorkToRelatedThreadPool(nullptr, &j, ENUM_WORK_POST_MEMPOOL, 0, nullptr, 0));
    EXPECT_EQ(Utils_DeleteRelatedTask(h, 4, &j), 0);
    EXPECT_EQ(Utils_DeleteRelatedTask(nullptr, 0, &j), 0);
    INTER_RELATED_POOL_PARAM st;
    ASSERT_TRUE(Utils_GetRelatedThreadPoolParam(h, &st));
    // None of the refused posts may show up in the push count.
    EXPECT_EQ(st.dwPushCount, 0u);
    EXPECT_TRUE(Utils_DestroyRelatedThreadPool(h, 0));
    EXPECT_FALSE(Utils_DestroyRelatedThreadPool(nullptr, 0));
    EXPECT_FALSE(Utils_GetRelatedThreadPoolParam(nullptr, &st));
}

// Eight threads post 250 jobs each to index 1, which gives tickets 0 to 1999. If the pool keeps
// posting order, the recorder holds ticket i at position i.
TEST_F(RelatedPool, OneIndexRunsInPostingOrderFromManyThreads)
{
    void* h = Utils_CreateRelatedThreadPool(4, 30000, RunJob, 0);
    ASSERT_NE(h, nullptr);
    Recorder<int> rec;
    std::atomic<int> inFlight{0}, maxInFlight{0};
    std::mutex mxTicket;
    int iNextTicket = 0;
    const int kPosters = 8, kEach = 250;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                Job* j = NewInDataJob();
                j->pRec = &rec;
                j->pInFlight = &inFlight;
                j->pMaxInFlight = &maxInFlight;
                // The ticket is the posting order: taken and posted under one lock.
                std::lock_guard<std::mutex> lk(mxTicket);
                // Without the lock around both steps, a thread could take ticket 5 and be
                // overtaken by the one posting ticket 6, and the order check would fail although
                // the pool had kept the order.
                j->iTicket = iNextTicket++;
                EXPECT_TRUE(Utils_PostWorkToRelatedThreadPool(h, j, ENUM_WORK_POST_IN_DATA, 1, nullptr, 0));
            }
        });
    }
    for (auto& th : posters) {
        th.join();
    }
    ASSERT_TRUE(WaitUntil([&] { return rec.Size() == (size_t)(kPosters * kEach); }, 10000));
    std::vector<int> got = rec.Get();
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], (int)i);
    }
    EXPECT_EQ(maxInFlight.load(), 1);
    EXPECT_TRUE(Utils_DestroyRelatedThreadPool(h, -1));
}

TEST_F(RelatedPool, DifferentIndexesRunInParallel)
{
    void* h = Utils_CreateRelatedThreadPool(3, 30000, RunJob, 0);
    ASSERT_NE(h, nullptr);
    Gate gate;
    std::atomic<int> ran{0};
    // The pool works directly on these local jobs, so they have to stay alive until the destroy
    // call at the end has returned.
    Job jobs[3];
    for (int i = 0; i < 3; ++i) {
        jobs[i].pGate = &gate;
        jobs[i].pRan = &ran;
        ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, &jobs[i], ENUM_WORK_POST_MEMPOOL, (DWORD)i, nullptr, 0));
    }
    // All three wait at once: each index has a worker of its own.
    EXPECT_TRUE(WaitUntil([&] { return gate.Waiting() == 3; }, 5000));
    INTER_RELATED_POOL_PARAM st;
    ASSERT_TRUE(Utils_GetRelatedThreadPoolParam(h, &st));
    EXPECT_EQ(st.dwAliveCount, 3u);
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == 3; }, 5000));
    EXPECT_TRUE(Utils_DestroyRelatedThreadPool(h, -1));
}

TEST_F(RelatedPool, RoutinePerTaskOrTheDefault)
{
    void* h = Utils_CreateRelatedThreadPool(2, 30000, RunJob, 0);
    ASSERT_NE(h, nullptr);
    std::atomic<int> ran{0};
    Job a, b, c;
    a.pRan = b.pRan = c.pRan = &ran;
    // The counter is shared by the whole process, so it starts again from zero here.
    g_iOtherRoutine = 0;
    ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, &a, ENUM_WORK_POST_MEMPOOL, 0, nullptr, 11));
    ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, &b, ENUM_WORK_POST_ALIGNMEM, 0, OtherRoutine, 12));
    Job* d = NewInDataJob();
    d->pRan = &ran;
    ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, d, ENUM_WORK_POST_IN_DATA, 1, OtherRoutine, 13));
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == 3; }, 5000));
    // Job a has no routine of its own and gets the pool's RunJob; b and d go through OtherRoutine,
    // which calls RunJob in turn. That makes three runs but two counts here.
    EXPECT_EQ(g_iOtherRoutine.load(), 2);
    EXPECT_TRUE(Utils_DestroyRelatedThreadPool(h, -1));
}

TEST_F(RelatedPool, IdleIndexWorkerEndsAndComesBack)
{
    int iBase = ThreadBaseline();
    void* h = Utils_CreateRelatedThreadPool(2, 40, RunJob, 0);
    ASSERT_NE(h, nullptr);
    std::atomic<int> ran{0};
    Job j;
    j.pRan = &ran;
    ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, &j, ENUM_WORK_POST_MEMPOOL, 1, nullptr, 0));
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }, 5000));
    INTER_RELATED_POOL_PARAM st;
    // The worker has to end by itself while the pool still exists. The thread count of the process
    // is compared as well, so the pool's own figure is not the only evidence.
    ASSERT_TRUE(WaitUntil(
        [&] {
            Utils_GetRelatedThreadPoolParam(h, &st);
            return st.dwAliveCount == 0;
        },
        5000));
    EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == iBase; }, 2000));
    // The index has no worker now, so this post succeeds only if it brings one back.
    ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, &j, ENUM_WORK_POST_MEMPOOL, 1, nullptr, 0));
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == 2; }, 5000));
    EXPECT_TRUE(Utils_DestroyRelatedThreadPool(h, -1));
}

TEST_F(RelatedPool, OneIndexServesEveryPostWithoutWaitingForTheNext)
{
    void* h = Utils_CreateRelatedThreadPool(1, 3, RunJob, 0);
    ASSERT_NE(h, nullptr);
    std::atomic<int> ran{0};
    Job j;
    j.pRan = &ran;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, &j, ENUM_WORK_POST_MEMPOOL, 0, nullptr, 0));
        ASSERT_TRUE(WaitUntil([&] { return ran.load() == i + 1; }, 2000)) << "post " << i << " was not served";
        // The pauses run through 0, 1, 2, 3 and 4 ms around the pool's idle setting of 3. Posts
        // thus meet a worker that is still waiting, just leaving or already gone; one lost at that
        // moment would run into the 2 second limit above.
        if (i % 5 != 0) {
            SleepMs(i % 5);
        }
    }
    EXPECT_TRUE(Utils_DestroyRelatedThreadPool(h, -1));
}

TEST_F(RelatedPool, DeleteRelatedTaskRemovesOnlyThatOwnersQueuedTasks)
{
    void* h = Utils_CreateRelatedThreadPool(2, 30000, RunJob, 0);
    ASSERT_NE(h, nullptr);
    Gate gate;
    std::atomic<int> ran{0};
    Job blocker;
    Block(h, gate, blocker);
    Job owner, other;
    owner.pRan = &ran;
    other.pRan = &ran;
    // Owner and other alternate in the queue behind the blocker, and one owner task has a
    // different post type. Deletion has to match by data pointer whatever the type, and keep the
    // tasks in between.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(
            h, &owner, i == 1 ? ENUM_WORK_POST_ALIGNMEM : ENUM_WORK_POST_MEMPOOL, 0, nullptr, 0));
        ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, &other, ENUM_WORK_POST_MEMPOOL, 0, nullptr, 0));
    }
    // Type-1 data goes with its task.
    Job* inData = NewInDataJob();
    inData->pRan = &ran;
    ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, inData, ENUM_WORK_POST_IN_DATA, 0, nullptr, 0));
    EXPECT_EQ(Utils_DeleteRelatedTask(h, 1, &owner), 0); // other index
    EXPECT_EQ(Utils_DeleteRelatedTask(h, 0, &owner), 3);
    EXPECT_EQ(Utils_DeleteRelatedTask(h, 0, &owner), 0);
    EXPECT_EQ(Utils_DeleteRelatedTask(h, 0, inData), 1);
    // Seven tasks were queued; three of owner and one in-data job are gone, which leaves three.
    // The blocker has no pRan and does not count.
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == 3; }, 5000));
    SleepMs(30);
    EXPECT_EQ(ran.load(), 3); // only the other owner's three
    EXPECT_TRUE(Utils_DestroyRelatedThreadPool(h, -1));
}

TEST_F(RelatedPool, DestroyWithoutWaitingDiscardsButWaitsForRunning)
{
    void* h = Utils_CreateRelatedThreadPool(2, 30000, RunJob, 0);
    ASSERT_NE(h, nullptr);
    Gate gate;
    std::atomic<int> ran{0};
    Job blocker;
    Block(h, gate, blocker, &ran);
    for (int i = 0; i < 20; ++i) {
        Job* j = NewInDataJob();
        j->pRan = &ran;
        ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, j, ENUM_WORK_POST_IN_DATA, 0, nullptr, 0));
    }
    // Timed from before the opener starts: its sleep cannot begin earlier, however late it runs.
    auto t0 = std::chrono::steady_clock::now();
    std::thread opener([&] {
        SleepMs(100);
        gate.Open();
    });
    // With 0 the queue is dropped, yet the call may not return while the blocker runs. The gate
    // therefore has to be opened from another thread.
    EXPECT_TRUE(Utils_DestroyRelatedThreadPool(h, 0));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    opener.join();
    EXPECT_GE(ms, 90);
    // The one run is the blocker's; the 20 jobs queued behind it never started.
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(RelatedPool, DestroyWaitingRunsEverything)
{
    int iBase = ThreadBaseline();
    void* h = Utils_CreateRelatedThreadPool(3, 30000, RunJob, 0);
    ASSERT_NE(h, nullptr);
    std::atomic<int> ran{0};
    for (int i = 0; i < 30; ++i) {
        Job* j = NewInDataJob();
        j->iSleepMs = 3;
        j->pRan = &ran;
        ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, j, ENUM_WORK_POST_IN_DATA, (DWORD)(i % 3), nullptr, 0));
    }
    EXPECT_TRUE(Utils_DestroyRelatedThreadPool(h, -1));
    // Read without waiting: with -1, the destroy call itself must have lasted until all 30 jobs,
    // ten per index, had run.
    EXPECT_EQ(ran.load(), 30);
    EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == iBase; }, 2000));
}

TEST_F(RelatedPool, TaskPostingToItsOwnPoolDuringDestroyIsRefusedNotBlocked)
{
    struct Ctx {
        void* h = nullptr;
        Gate gate;
        std::atomic<int> iRefused{0};
    };
    // The routine is a plain function pointer, so the lambda cannot capture anything and reaches
    // the context through this static pointer.
    static Ctx* s_pCtx = nullptr;
    Ctx ctx;
    s_pCtx = &ctx;
    auto poster = [](void*) {
        s_pCtx->gate.Wait();
        Job j;
        // The task runs on index 0 while the destroy call waits for it. If this post blocked until
        // the pool was free, each side would wait for the other for good. The local job may end
        // with the lambda because a refused post leaves nothing queued.
        if (!Utils_PostWorkToRelatedThreadPool(s_pCtx->h, &j, ENUM_WORK_POST_MEMPOOL, 1, RunJob, 0)) {
            ++s_pCtx->iRefused;
        }
    };
    ctx.h = Utils_CreateRelatedThreadPool(2, 30000, RunJob, 0);
    ASSERT_NE(ctx.h, nullptr);
    ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(ctx.h, nullptr, ENUM_WORK_POST_MEMPOOL, 0, poster, 0));
    ASSERT_TRUE(WaitUntil([&] { return ctx.gate.Waiting() == 1; }, 5000));
    std::thread opener([&] {
        SleepMs(50);
        ctx.gate.Open();
    });
    EXPECT_TRUE(Utils_DestroyRelatedThreadPool(ctx.h, 0));
    opener.join();
    EXPECT_EQ(ctx.iRefused.load(), 1);
}

TEST_F(RelatedPool, StatisticsRecord)
{
    void* h = Utils_CreateRelatedThreadPool(4, 30000, RunJob, 0);
    ASSERT_NE(h, nullptr);
    std::atomic<int> ran{0};
    // One job serves all six posts and may run on several workers at once. That works because
    // RunJob only reads its plain fields and changes nothing but an atomic counter.
    Job j;
    j.pRan = &ran;
    j.iSleepMs = 10;
    const int perIndex[4] = {1, 3, 0, 2};
    int total = 0;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < perIndex[i]; ++k) {
            ASSERT_TRUE(Utils_PostWorkToRelatedThreadPool(h, &j, ENUM_WORK_POST_MEMPOOL, (DWORD)i, nullptr, 0));
            ++total;
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == total; }, 5000));
    INTER_RELATED_POOL_PARAM st;
    ASSERT_TRUE(WaitUntil(
        [&] {
            Utils_GetRelatedThreadPoolParam(h, &st);
            return st.dwFinishCount == (DWORD)total;
        },
        2000));
    EXPECT_EQ(st.dwPushCount, (DWORD)total);
    EXPECT_EQ(st.dwRes, 0u);
    // With 1, 3, 0 and 2 posts, the largest number for one index is 3. Index 2 got no work and has
    // no worker, so three are alive. Six runs of at least 10 ms add up to 60 or more.
    EXPECT_EQ(st.dwMaxPushCount, 3u);
    EXPECT_EQ(st.dwAliveCount, 3u);
    EXPECT_GE(st.dwTotalCost, (DWORD)(10 * total));
    EXPECT_EQ(st.dwAvgCost, st.dwTotalCost / st.dwFinishCount);
    EXPECT_TRUE(Utils_DestroyRelatedThreadPool(h, -1));
}

} // namespace
