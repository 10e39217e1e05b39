/*
 * Checks a reader-writer lock and its scope guard by probing from a second thread, since the
 * holder itself may re-enter the write side. Readers share the lock, a writer excludes other
 * threads, and each acquisition needs its own unlock. Timing is used only to show that a waiting
 * writer gets in soon after the last reader leaves.
 */
#include "RWLock.h"
#include "RWLockGuard.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Marlo;
using Clock = std::chrono::steady_clock;

namespace {
/* Whether another thread could take the given side at once. */
BOOL OtherThreadCanTake(CRWLock& lock, BOOL bWrite)
{
    std::atomic<BOOL> bGot{FALSE};
    std::thread([&] {
        bGot = bWrite ? lock.TryWriteLock() : lock.TryReadLock();
        if (bGot) {
            if (bWrite) {
                // Released on the probing thread itself, so the probe leaves the lock as it found
                // it.
                lock.WriteUnlock();
            } else {
                lock.ReadUnlock();
            }
        }
    }).join();
    return bGot.load();
}
} // namespace

TEST(RWLock, WriterWaitsForReadersAndProceedsRightAfterTheLast)
{
    CRWLock lock;
    ASSERT_TRUE(lock.CheckResource());
    ASSERT_TRUE(lock.ReadLock());
    // A second read by the same thread raises the count to two, so the first unlock below must not
    // let the writer in.
    ASSERT_TRUE(lock.ReadLock());
    EXPECT_FALSE(OtherThreadCanTake(lock, TRUE));
    EXPECT_TRUE(OtherThreadCanTake(lock, FALSE));

    std::atomic<bool> bWriting{false};
    // Not atomic: the writer thread sets it and it is read only after the join.
    Clock::time_point tpAcquired;
    std::thread writer([&] {
        lock.WriteLock();
        tpAcquired = Clock::now();
        bWriting = true;
        lock.WriteUnlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(bWriting.load());
    lock.ReadUnlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(bWriting.load());
    // Taken before the last unlock, so the measured delay covers the release and can't be
    // negative.
    Clock::time_point tpReleased = Clock::now();
    lock.ReadUnlock();
    writer.join();
    auto msDelay = std::chrono::duration_cast<std::chrono::milliseconds>(tpAcquired - tpReleased).count();
    EXPECT_LT(msDelay, 20) << "the writer polls every 1 ms";
}

TEST(RWLock, HolderOfTheWriteSideTakesItAgain)
{
    CRWLock lock;
    ASSERT_TRUE(lock.WriteLock());
    ASSERT_TRUE(lock.WriteLock());
    EXPECT_FALSE(OtherThreadCanTake(lock, TRUE));
    EXPECT_FALSE(OtherThreadCanTake(lock, FALSE));
    EXPECT_TRUE(lock.WriteUnlock());
    EXPECT_FALSE(OtherThreadCanTake(lock, TRUE)) << "still held once";
    EXPECT_TRUE(lock.WriteUnlock());
    EXPECT_TRUE(OtherThreadCanTake(lock, TRUE));
}

TEST(RWLock, UnmatchedUnlocksHitTheAssertionHookAndKeepTheCountsSound)
{
    zepa_test::AssertCounter asserts;
    CRWLock lock;
    // An unmatched read unlock still answers TRUE and shows only in the assertion count; the
    // unmatched write unlock below answers FALSE.
    EXPECT_TRUE(lock.ReadUnlock());
    EXPECT_EQ(1, asserts.Hits());
    /* The reader count stayed at 0: a writer gets in at once. */
    EXPECT_TRUE(lock.TryWriteLock());
    EXPECT_TRUE(lock.WriteUnlock());

    EXPECT_FALSE(lock.WriteUnlock());
    EXPECT_EQ(2, asserts.Hits());
    EXPECT_TRUE(OtherThreadCanTake(lock, TRUE));
}

TEST(RWLock, TryWriteFailsWhileReadersAreIn)
{
    CRWLock lock;
    ASSERT_TRUE(lock.TryReadLock());
    // The reader here is the calling thread itself: holding the read side doesn't let it move up
    // to the write side.
    EXPECT_FALSE(lock.TryWriteLock());
    EXPECT_TRUE(lock.ReadUnlock());
    EXPECT_TRUE(lock.TryWriteLock());
    EXPECT_TRUE(lock.WriteUnlock());
}

TEST(RWLock, LockByModeTakesTheSideOfItsMode)
{
    struct Case {
        int iMode;
        BOOL bOtherReads;
        BOOL bOtherWrites;
    };
    // Mode 0 leaves both sides open to others, 1 holds the read side, and 2 holds the write side,
    // as does the out-of-range -7.
    const Case cases[] = {{0, TRUE, TRUE}, {1, TRUE, FALSE}, {2, FALSE, FALSE}, {-7, FALSE, FALSE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iMode);
        CRWLock lock;
        ASSERT_TRUE(lock.LockByMode(c.iMode));
        EXPECT_EQ(c.bOtherReads, OtherThreadCanTake(lock, FALSE));
        EXPECT_EQ(c.bOtherWrites, OtherThreadCanTake(lock, TRUE));
        // Needs the mode used for locking, since the mode selects which side is released.
        ASSERT_TRUE(lock.UnlockByMode(c.iMode));
        EXPECT_TRUE(OtherThreadCanTake(lock, TRUE));
    }
}

TEST(RWLockGuard, HoldsItsSideForItsScope)
{
    CRWLock lock;
    {
        CRWLockGuard guard(&lock, 1);
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_FALSE(OtherThreadCanTake(lock, TRUE));
        EXPECT_TRUE(OtherThreadCanTake(lock, FALSE));
    }
    EXPECT_TRUE(OtherThreadCanTake(lock, TRUE));
    {
        // The guard's argument differs from LockByMode's: here 0 takes the write side, while
        // LockByMode(0) shuts nobody out.
        CRWLockGuard guard(&lock, 0);
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_FALSE(OtherThreadCanTake(lock, FALSE));
    }
    EXPECT_TRUE(OtherThreadCanTake(lock, FALSE));

    // Without a lock the guard holds nothing and says so.
    CRWLockGuard none(nullptr, 1);
    EXPECT_FALSE(none.IsLocked());
}
