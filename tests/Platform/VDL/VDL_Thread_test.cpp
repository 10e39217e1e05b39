/*
 * Checks thread creation, stack sizes, detached threads, sleeping, thread ids and thread-local
 * values. A routine started through VDL reports back through the pointer it is given, so that
 * object must outlive the thread: joinable threads are waited for, and the detached one signals a
 * semaphore.
 */
#include "VDL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits.h>
#include <pthread.h>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// GCC announces the sanitizer with a macro and Clang through __has_feature, so both are asked.
#define VDL_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VDL_TEST_TSAN 1
#endif
#endif

namespace {

/* ThreadSanitizer enlarges small stacks for its own needs. */
#ifdef VDL_TEST_TSAN
constexpr bool kStacksGrownBySanitizer = true;
#else
constexpr bool kStacksGrownBySanitizer = false;
#endif

struct StackProbe {
    size_t ownView = 0;
};

// Asks the running thread for its real stack size, independently of what the creator believes. If
// the query fails, ownView stays 0 and the comparison in the test fails.
void* ReportOwnStack(void* pParam)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &static_cast<StackProbe*>(pParam)->ownView);
        pthread_attr_destroy(&attr);
    }
    return nullptr;
}

TEST(VdlThread, StackSizeIsHonouredAndReported)
{
    const size_t min = PTHREAD_STACK_MIN;
    struct Case {
        DWORD dwAsked;
        size_t atLeast;
    } cases[] = {
        {0, min},           /* system default */
        {1024, min},        /* raised to the minimum */
        {0x18000, 0x18000}, /* pool workers */
        {0x20000, 0x20000}, /* housekeeping threads */
        {0x100000, 0x100000},
    };
    for (const Case& c : cases) {
        StackProbe probe;
        VDL_THREAD_T hThread = VDL_Thread_Create(ReportOwnStack, &probe, c.dwAsked);
        ASSERT_NE(VDL_INVALID_THREAD, hThread);
        // Has to come before the wait, which ends the life of the handle.
        size_t reported = VDL_Thread_GetStackSize(hThread);
        ASSERT_EQ(0, VDL_Thread_Wait(hThread));
        EXPECT_EQ(probe.ownView, reported) << "asked " << c.dwAsked;
        EXPECT_GE(reported, c.atLeast) << "asked " << c.dwAsked;
        // The upper bound makes sense only where the request itself was used, not for the default
        // or a raised size. It allows 0x10000 of rounding, so 0x20000 may become at most 0x30000.
        if (c.dwAsked >= min && !kStacksGrownBySanitizer) {
            EXPECT_LE(reported, (size_t)c.dwAsked + 0x10000) << "asked " << c.dwAsked;
        }
    }
}

TEST(VdlThread, CreateFailsWithoutRoutineAndWaitRefusesNull)
{
    EXPECT_EQ(VDL_INVALID_THREAD, VDL_Thread_Create(nullptr, nullptr, 0));
    EXPECT_EQ(-1, VDL_ThreadDetached_Create(nullptr, nullptr, 0));
    EXPECT_EQ(-1, VDL_Thread_Wait(VDL_INVALID_THREAD));
    EXPECT_EQ(0u, VDL_Thread_GetStackSize(VDL_INVALID_THREAD));
}

void* PostAndLeave(void* pParam)
{
    VDL_SemPost(static_cast<VDL_SEM_T*>(pParam));
    return nullptr;
}

TEST(VdlThread, DetachedThreadRunsItsRoutine)
{
    VDL_SEM_T hSem = nullptr;
    ASSERT_EQ(0, VDL_SemCreate(&hSem, 0));
    ASSERT_EQ(0, VDL_ThreadDetached_Create(PostAndLeave, &hSem, 0x20000));
    // A detached thread cannot be joined, so this post is the only sign that the routine ran.
    EXPECT_EQ(0, VDL_SemTimedWait(&hSem, 5000));
    VDL_SemDestroy(&hSem);
}

TEST(VdlThread, SleepAndThreadIdsBehave)
{
    UINT64 qwStart = VDL_GetTimeTick();
    VDL_Sleep(30);
    EXPECT_GE(VDL_GetTimeTick() - qwStart, 30u);

    UINT64 qwMain = VDL_GetCurrentThreadId();
    UINT64 qwOther = 0;
    std::thread([&] { qwOther = VDL_GetCurrentThreadId(); }).join();
    EXPECT_NE(0u, qwMain);
    EXPECT_NE(qwMain, qwOther);
    EXPECT_EQ(qwMain, VDL_GetCurrentThreadId());
}

TEST(VdlThreadTls, EachThreadSeesOnlyItsOwnValue)
{
    VDL_TLS_T key;
    ASSERT_EQ(0, VDL_ThreadTls_Create(&key));
    int iMain = 1;
    ASSERT_EQ(0, VDL_ThreadTls_SetValue(key, &iMain));

    std::atomic<int> iMismatches{0};
    std::thread threads[4];
    int aValues[4];
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads still run.
        threads[t] = std::thread([&, t] {
            if (VDL_ThreadTls_GetValue(key) != nullptr) {
                iMismatches++;
            }
            VDL_ThreadTls_SetValue(key, &aValues[t]);
            // The pause lets the other threads store their values in between; a slot shared by
            // accident would then hold a different pointer.
            VDL_Sleep(10);
            if (VDL_ThreadTls_GetValue(key) != &aValues[t]) {
                iMismatches++;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(0, iMismatches.load());
    // The main thread's value was set before the others started and must have survived all their
    // writes.
    EXPECT_EQ(&iMain, VDL_ThreadTls_GetValue(key));
    EXPECT_EQ(0, VDL_ThreadTls_Destroy(key));
}

} // namespace
