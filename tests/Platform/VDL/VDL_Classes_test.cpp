/*
 * Exercises the lock, semaphore, condition and shared-library wrappers by their return codes and
 * by what a second thread can see. Lock tests take a mutex on the test thread and then ask
 * OtherThreadCanTake whether it is still held, since the holder itself cannot tell: a reentrant
 * lock would admit it again. Condition tests pair a waiting test thread with a signalling thread
 * that share one mutex and one flag. Counts must balance in each test, because a final probe
 * expects the mutex to be free.
 */
#include "VDL_Classes.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

/* Whether another thread can take the mutex now (it gives it back at once). */
bool OtherThreadCanTake(VDL_Mutex& mutex)
{
    // A plain bool is enough: the other thread writes it and this one reads it only after join,
    // which orders the two.
    bool bTaken = false;
    std::thread other([&] {
        if (mutex.TryLock() == 0) {
            bTaken = true;
            mutex.Unlock();
        }
    });
    other.join();
    return bTaken;
}

TEST(VdlClasses, MutexHasFortyBytesOfStateAndIsReentrant)
{
    EXPECT_EQ(40u, sizeof(VDL_Mutex));
    VDL_Mutex mutex;
    EXPECT_EQ(0, mutex.Lock());
    EXPECT_EQ(0, mutex.Lock());
    EXPECT_FALSE(OtherThreadCanTake(mutex));
    // Two locks minus one unlock leave a depth of one, so the other thread must still be refused.
    EXPECT_EQ(0, mutex.Unlock());
    EXPECT_FALSE(OtherThreadCanTake(mutex));
    EXPECT_EQ(0, mutex.Unlock());
    EXPECT_TRUE(OtherThreadCanTake(mutex));
}

TEST(VdlClasses, GuardReleasedEarlyUnlocksExactlyOnce)
{
    VDL_Mutex mutex;
    ASSERT_EQ(0, mutex.Lock()); /* the outer hold must survive the guard */
    {
        VDL_Guard guard(&mutex);
        // Two releases and the destructor give three chances to unlock, but only the first may
        // count. The depth goes 1, 2, 1 and stays there; a second unlock would drop the outer
        // hold.
        guard.Release();
        guard.Release();
    }
    EXPECT_FALSE(OtherThreadCanTake(mutex)) << "the guard unlocked more than it locked";
    EXPECT_EQ(0, mutex.Unlock());
    EXPECT_TRUE(OtherThreadCanTake(mutex));
}

TEST(VdlClasses, TryLockTakesAFreeOrOwnMutexOnly)
{
    VDL_Mutex mutex;
    ASSERT_EQ(0, mutex.TryLock());
    EXPECT_EQ(0, mutex.TryLock()) << "the holder may take it again";
    EXPECT_FALSE(OtherThreadCanTake(mutex));
    EXPECT_EQ(0, mutex.Unlock());
    EXPECT_EQ(0, mutex.Unlock());
    EXPECT_TRUE(OtherThreadCanTake(mutex));
}

TEST(VdlClasses, GuardHoldsUntilDestroyed)
{
    VDL_Mutex mutex;
    {
        VDL_Guard guard(&mutex);
        EXPECT_FALSE(OtherThreadCanTake(mutex));
    }
    EXPECT_TRUE(OtherThreadCanTake(mutex));
    VDL_Guard nullGuard(nullptr);
    EXPECT_FALSE(nullGuard.IsLocked());
    nullGuard.Release();
    VDL_Guard guard(&mutex);
    EXPECT_TRUE(guard.IsLocked());
    guard.Release();
    EXPECT_FALSE(guard.IsLocked());
    EXPECT_TRUE(OtherThreadCanTake(mutex));
}

TEST(VdlClasses, SemaphoreCopiesShareOneSemaphore)
{
    vdl::vdl_sem* pFirst = new vdl::vdl_sem(0);
    vdl::vdl_sem second(*pFirst);
    vdl::vdl_sem third(5);
    third = second;
    // The assignment makes third share the semaphore with count 0, so its own 5 are no longer
    // reachable and a zero wait times out.
    EXPECT_EQ(-1, third.timed_wait(0)) << "the old count went with the old semaphore";
    EXPECT_EQ(0, pFirst->post());
    EXPECT_EQ(0, third.timed_wait(0));
    delete pFirst; /* the copies keep it alive */
    EXPECT_EQ(0, second.post());
    // One post raises the shared count to 1 and third takes it, so second then finds 0 and times
    // out after 10 ms.
    EXPECT_EQ(0, third.timed_wait(1000));
    EXPECT_EQ(-1, second.timed_wait(10));

    VDL_Sema sema(1);
    VDL_Sema copy(sema);
    EXPECT_EQ(0, copy.TimedWait(0));
    EXPECT_EQ(-1, sema.TimedWait(0));
    EXPECT_EQ(0, sema.Post());
    EXPECT_EQ(0, copy.Wait());
}

TEST(VdlClasses, ConditionWakesAWaiter)
{
    VDL_MUTEX_T mutex;
    ASSERT_EQ(0, VDL_MutexCreate(&mutex));
    VDL_Cond cond;
    VDL_Cond alias(cond);
    bool bReady = false;
    std::thread signaller([&] {
        VDL_MutexLock(&mutex);
        bReady = true;
        alias.Broadcast();
        VDL_MutexUnlock(&mutex);
    });
    VDL_MutexLock(&mutex);
    UINT64 qwStart = VDL_GetTimeTick();
    // The flag decides, not the wake-up: the broadcast may come before the first wait, and a wait
    // may end without one. The 10 second limit turns a lost signal into a failure instead of a
    // hang.
    while (!bReady && VDL_GetTimeTick() - qwStart < 10000) {
        cond.TimedWait(&mutex, 1000);
    }
    // The mutex must be free before join, since the signaller needs it to finish.
    VDL_MutexUnlock(&mutex);
    signaller.join();
    EXPECT_TRUE(bReady);
    ASSERT_EQ(0, VDL_MutexLock(&mutex));
    EXPECT_EQ(-1, cond.TimedWait(&mutex, 10)) << "nobody signals now";
    VDL_MutexUnlock(&mutex);
    VDL_MutexDestroy(&mutex);
}

TEST(VdlClasses, ConditionWaitsOnAGuardedMutex)
{
    VDL_Mutex mutex;
    VDL_Cond cond;
    bool bReady = false;
    std::thread signaller([&] {
        VDL_Guard guard(&mutex);
        bReady = true;
        cond.Signal();
    });
    {
        VDL_Guard guard(&mutex);
        UINT64 qwStart = VDL_GetTimeTick();
        while (!bReady && VDL_GetTimeTick() - qwStart < 10000) {
            cond.TimedWait(mutex, 1000);
        }
        EXPECT_TRUE(bReady);
        // The signaller sets the flag and signals under one hold of the mutex, so once the flag is
        // seen here the signal has already been given and this wait can only time out.
        EXPECT_EQ(-1, cond.TimedWait(mutex, 10)) << "nobody signals now";
        EXPECT_FALSE(OtherThreadCanTake(mutex)) << "the wait gave the lock back to its holder";
    }
    // Joined after the inner guard is gone; joining under the lock could block a signaller that
    // has not yet taken it.
    signaller.join();
    EXPECT_TRUE(OtherThreadCanTake(mutex));
}

TEST(VdlClasses, PlainAndRecursiveMutexes)
{
    vdl::vdl_mutex plain;
    ASSERT_EQ(0, plain.lock());
    int iOther = 0;
    std::thread([&] { iOther = plain.try_lock(); }).join();
    EXPECT_EQ(-1, iOther);
    EXPECT_EQ(0, plain.unlock());
    // The thread that took the lock also gives it back, so the mutex is free again when the lambda
    // ends.
    std::thread([&] {
        iOther = plain.try_lock();
        if (iOther == 0) {
            plain.unlock();
        }
    }).join();
    EXPECT_EQ(0, iOther);

    vdl::vdl_recursive_mutex recursive;
    ASSERT_EQ(0, recursive.lock());
    ASSERT_EQ(0, recursive.try_lock());
    std::thread([&] { iOther = recursive.try_lock(); }).join();
    EXPECT_EQ(-1, iOther);
    EXPECT_EQ(0, recursive.unlock());
    EXPECT_EQ(0, recursive.unlock());
    vdl::vdl_recursive_mutex copy(recursive); /* an unheld lock's state: a working lock */
    EXPECT_EQ(0, copy.lock());
    EXPECT_EQ(0, copy.unlock());
}

TEST(VdlClasses, DsoLoadsResolvesAndRefusesMissingLibraries)
{
    vdl::vdl_dso dso;
    EXPECT_FALSE(dso.loaded());
    EXPECT_EQ(-1, dso.load("libdoes-not-exist.so.9"));
    EXPECT_FALSE(dso.loaded());
    // The failed load must leave the object empty and usable, so the same object now loads a real
    // library.
    ASSERT_EQ(0, dso.load("libc.so.6"));
    EXPECT_NE(nullptr, dso.sym("strlen"));
    EXPECT_EQ(nullptr, dso.sym("no_such_symbol_here"));
    dso.unload();
    EXPECT_FALSE(dso.loaded());
    EXPECT_EQ(nullptr, dso.sym("strlen"));
}

} // namespace
