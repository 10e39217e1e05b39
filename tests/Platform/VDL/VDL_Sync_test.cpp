/*
 * Checks the VDL semaphore, mutex, condition and atomic calls, with real threads where the
 * behaviour depends on one. The objects live on the stack of the test and are shared by reference,
 * so every helper thread is joined before the object it uses is destroyed. Waits meant to succeed
 * have a generous limit and a much lower bound on the measured time, so a lost wake-up fails the
 * test instead of hanging it.
 */
#include "VDL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

UINT64 ElapsedSince(UINT64 qwStart)
{
    return VDL_GetTimeTick() - qwStart;
}

TEST(VdlSemaphore, TimedWaitTimesOutAfterAboutTheAskedTime)
{
    VDL_SEM_T hSem = nullptr;
    ASSERT_EQ(0, VDL_SemCreate(&hSem, 0));
    for (DWORD dwMs : {0u, 50u, 200u}) {
        UINT64 qwStart = VDL_GetTimeTick();
        EXPECT_EQ(-1, VDL_SemTimedWait(&hSem, dwMs));
        EXPECT_EQ(VDL_ETIMEDOUT, VDL_GetSystemLastError());
        UINT64 qwElapsed = ElapsedSince(qwStart);
        // One tick of rounding is allowed, so 49 passes for 50 ms; a time-out of 0 must return at
        // once.
        EXPECT_GE(qwElapsed + 1, dwMs) << "waited " << dwMs;
        EXPECT_LT(qwElapsed, dwMs + 500u) << "waited " << dwMs;
    }
    EXPECT_EQ(0, VDL_SemDestroy(&hSem));
    // Destroying also clears the caller's handle, so a later call meets null and not a stale
    // handle.
    EXPECT_EQ(nullptr, hSem);
}

TEST(VdlSemaphore, PostFromAnotherThreadWakesTheWaiterEarly)
{
    VDL_SEM_T hSem = nullptr;
    ASSERT_EQ(0, VDL_SemCreate(&hSem, 0));
    std::thread poster([&] {
        VDL_Sleep(50);
        VDL_SemPost(&hSem);
    });
    UINT64 qwStart = VDL_GetTimeTick();
    EXPECT_EQ(0, VDL_SemTimedWait(&hSem, 10000));
    EXPECT_LT(ElapsedSince(qwStart), 5000u);
    poster.join();
    EXPECT_EQ(0, VDL_SemDestroy(&hSem));
}

TEST(VdlSemaphore, CountsPostsAndInitialCount)
{
    VDL_SEM_T hSem = nullptr;
    // The count runs 2, 1, 0 and the third wait fails; two posts bring it back to 2, and the same
    // sequence repeats.
    ASSERT_EQ(0, VDL_SemCreate(&hSem, 2));
    EXPECT_EQ(0, VDL_SemTimedWait(&hSem, 0));
    EXPECT_EQ(0, VDL_SemWait(&hSem));
    EXPECT_EQ(-1, VDL_SemTimedWait(&hSem, 0));
    EXPECT_EQ(0, VDL_SemPost(&hSem));
    EXPECT_EQ(0, VDL_SemPost(&hSem));
    EXPECT_EQ(0, VDL_SemTimedWait(&hSem, 0));
    EXPECT_EQ(0, VDL_SemTimedWait(&hSem, 0));
    EXPECT_EQ(-1, VDL_SemTimedWait(&hSem, 0));
    EXPECT_EQ(0, VDL_SemDestroy(&hSem));
    EXPECT_EQ(-1, VDL_SemPost(&hSem));
    EXPECT_EQ(-1, VDL_SemDestroy(nullptr));
}

TEST(VdlMutex, HolderReentersAndOthersCannotTakeItUntilFullyUnlocked)
{
    VDL_MUTEX_T mutex;
    ASSERT_EQ(0, VDL_MutexCreate(&mutex));
    ASSERT_EQ(0, VDL_MutexLock(&mutex));
    ASSERT_EQ(0, VDL_MutexLock(&mutex));
    EXPECT_EQ(0, VDL_MutexTryLock(&mutex));

    // The attempt needs a thread of its own, since the holder would simply re-enter. A lock won
    // there is released in that same thread, because only the owner may unlock; the join makes the
    // plain iRet readable afterwards.
    auto tryFromOtherThread = [&] {
        int iRet = 0;
        std::thread other([&] {
            iRet = VDL_MutexTryLock(&mutex);
            if (iRet == 0) {
                VDL_MutexUnlock(&mutex);
            }
        });
        other.join();
        return iRet;
    };
    // The mutex is held three times here, as the successful try-lock counts too. Two unlocks leave
    // one hold, and only the third frees it for others.
    EXPECT_EQ(-1, tryFromOtherThread());
    EXPECT_EQ(0, VDL_MutexUnlock(&mutex));
    EXPECT_EQ(0, VDL_MutexUnlock(&mutex));
    EXPECT_EQ(-1, tryFromOtherThread()) << "still held once";
    EXPECT_EQ(0, VDL_MutexUnlock(&mutex));
    EXPECT_EQ(0, tryFromOtherThread());
    EXPECT_EQ(0, VDL_MutexDestroy(&mutex));
}

TEST(VdlCond, TimedWaitTimesOutOrIsSignalled)
{
    VDL_MUTEX_T mutex;
    VDL_COND_T hCond = nullptr;
    ASSERT_EQ(0, VDL_MutexCreate(&mutex));
    ASSERT_EQ(0, VDL_CondCreate(&hCond));

    ASSERT_EQ(0, VDL_MutexLock(&mutex));
    UINT64 qwStart = VDL_GetTimeTick();
    EXPECT_EQ(-1, VDL_CondTimedWait(&hCond, &mutex, 60));
    EXPECT_GE(ElapsedSince(qwStart) + 1, 60u);
    // The wait gives the mutex back locked even when it times out, so it still has to be unlocked
    // here.
    VDL_MutexUnlock(&mutex);

    bool bReady = false;
    std::thread signaller([&] {
        VDL_Sleep(20);
        VDL_MutexLock(&mutex);
        bReady = true;
        VDL_CondSignal(&hCond);
        VDL_MutexUnlock(&mutex);
    });
    VDL_MutexLock(&mutex);
    qwStart = VDL_GetTimeTick();
    // The flag, not the wake-up, decides. If the signaller ran first, bReady is already true and
    // no wait takes place; if a wait returns without a signal, the loop goes back to waiting.
    while (!bReady && ElapsedSince(qwStart) < 10000) {
        VDL_CondTimedWait(&hCond, &mutex, 10000);
    }
    EXPECT_TRUE(bReady);
    VDL_MutexUnlock(&mutex);
    signaller.join();
    EXPECT_LT(ElapsedSince(qwStart), 5000u);

    EXPECT_EQ(0, VDL_CondDestroy(&hCond));
    EXPECT_EQ(0, VDL_MutexDestroy(&mutex));
}

TEST(VdlAtomic, CountersAreExactUnderContentionAndAnswerAsDocumented)
{
    volatile int32_t iCounter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                VDL_AtomicInc(&iCounter);
                VDL_AtomicAdd(&iCounter, 3);
                VDL_AtomicDec(&iCounter);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Each round adds 1, adds 3 and takes 1 away, so 3 remain: 8 threads by 10000 rounds give
    // 240000. A single lost update would change the sum.
    EXPECT_EQ(8 * 10000 * 3, VDL_AtomicGet(&iCounter));
    EXPECT_EQ(8 * 10000 * 3, VDL_AtomicSet(&iCounter, 7)) << "Set answers the old value";
    EXPECT_EQ(8, VDL_AtomicInc(&iCounter)) << "Inc answers the new value";
    // Starting from the 7 just set, the values run 8, 5, 4, and add and decrement answer the new
    // value as well.
    EXPECT_EQ(5, VDL_AtomicAdd(&iCounter, -3));
    EXPECT_EQ(4, VDL_AtomicDec(&iCounter));
}

} // namespace
