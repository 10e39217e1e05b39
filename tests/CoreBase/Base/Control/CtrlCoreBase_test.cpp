/*
 * Drives a small control through CCtrlCoreBase to check that Init and Fini pair up: the first
 * start builds the resources and the last stop releases them. A CCtrlUseGuard raises a use count
 * for as long as it lives, and the last Fini waits for the guards of other threads before it
 * releases. The control counts builds, releases and overlaps in atomics, since several tests call
 * it from more than one thread. Failures are read back through the last error.
 */
#include "CtrlCoreBase.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace Marlo;
using Clock = std::chrono::steady_clock;

namespace {
/* A control whose resources are a flag, so that their building and release can be counted. */
class CTestCtrl : public CCtrlCoreBase {
public:
    BOOL IsUseLogConfigFile() override { return FALSE; }
    BOOL PrintInitInfo() override { return TRUE; }
    BOOL InitAllResource() override
    {
        if (m_bFailInit) {
            return FALSE;
        }
        // exchange returns the previous flag, so a build over resources that still stand is
        // counted in the same atomic step. FiniAllResource uses the mirror image to catch a
        // release with nothing built.
        if (m_bResources.exchange(true)) {
            m_iOverlaps++;
        }
        m_iInits++;
        return TRUE;
    }
    BOOL FiniAllResource() override
    {
        if (!m_bResources.exchange(false)) {
            m_iOverlaps++;
        }
        m_iFinis++;
        // Taken during the release itself, so a test can tell whether guarded calls had ended by
        // then. The initial -1 keeps a release that never ran from passing as 0.
        m_iUseAtRelease = GetUseCount()->load();
        return TRUE;
    }
    DWORD GetVersion() override { return 0; }

    std::atomic<bool> m_bFailInit{false};
    std::atomic<bool> m_bResources{false};
    std::atomic<int> m_iInits{0};
    std::atomic<int> m_iFinis{0};
    std::atomic<int> m_iOverlaps{0};
    std::atomic<int> m_iUseAtRelease{-1};
};
} // namespace

TEST(CtrlCoreBase, InitAndFiniAreReferenceCounted)
{
    CTestCtrl ctrl;
    ASSERT_TRUE(ctrl.CheckResource());
    EXPECT_FALSE(ctrl.IsInit());
    EXPECT_EQ(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());

    EXPECT_TRUE(ctrl.Init());
    EXPECT_TRUE(ctrl.Init());
    EXPECT_EQ(1, ctrl.m_iInits.load());
    EXPECT_TRUE(ctrl.IsInit());

    // The planted 99 shows that a Fini which only lowers the count still resets the last error.
    CoreBase_SetLastError(99);
    EXPECT_TRUE(ctrl.Fini());
    EXPECT_EQ(NET_LUM_NOERROR, CoreBase_GetLastError());
    EXPECT_EQ(0, ctrl.m_iFinis.load());
    EXPECT_TRUE(ctrl.IsInit());

    EXPECT_TRUE(ctrl.Fini());
    EXPECT_EQ(1, ctrl.m_iFinis.load());
    EXPECT_FALSE(ctrl.IsInit());

    EXPECT_FALSE(ctrl.Fini());
    EXPECT_EQ(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(1, ctrl.m_iFinis.load());
}

TEST(CtrlCoreBase, FailedFirstInitSets41AndStaysStopped)
{
    CTestCtrl ctrl;
    ctrl.m_bFailInit = true;
    EXPECT_FALSE(ctrl.Init());
    EXPECT_EQ(NET_LUM_RESOURCE_ERROR, CoreBase_GetLastError());
    EXPECT_FALSE(ctrl.IsInit());
    // The failed start must leave no reference behind. With one left over, the next Init would
    // skip the build and m_iInits would stay 0.
    ctrl.m_bFailInit = false;
    EXPECT_TRUE(ctrl.Init());
    EXPECT_TRUE(ctrl.Fini());
    EXPECT_EQ(1, ctrl.m_iInits.load());
}

TEST(CtrlCoreBase, LastFiniWaitsForCallsInFlight)
{
    CTestCtrl ctrl;
    ASSERT_TRUE(ctrl.Init());
    std::atomic<bool> bInCall{false};
    std::atomic<bool> bRelease{false};
    // Starts as TRUE, so the FALSE expected at the end can come only from the check made inside
    // the call.
    std::atomic<BOOL> bInitDuringStop{TRUE};
    std::thread caller([&] {
        CCtrlUseGuard guard(&ctrl);
        ASSERT_TRUE(guard.IsInit());
        bInCall = true;
        while (!bRelease.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        /* The stop has begun: a start check inside the call now fails instead of blocking. */
        bInitDuringStop = guard.IsInit();
    });
    // Fini must not run before the caller holds its guard, or there would be no call to wait for.
    while (!bInCall.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Timed from before the releaser starts: its sleep cannot begin earlier, however late it runs.
    Clock::time_point tpStart = Clock::now();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        bRelease = true;
    });
    EXPECT_TRUE(ctrl.Fini());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tpStart).count();
    caller.join();
    releaser.join();
    // The releaser sleeps 60 ms before the guard can go, so a Fini that waited takes at least that
    // long; the bound of 50 leaves some slack.
    EXPECT_GE(ms, 50);
    EXPECT_EQ(0, ctrl.m_iUseAtRelease.load());
    EXPECT_FALSE(bInitDuringStop.load());
    EXPECT_EQ(1, ctrl.m_iFinis.load());
}

TEST(CtrlCoreBase, LastFiniFromInsideAGuardedCallDoesNotWaitForItself)
{
    CTestCtrl ctrl;
    ASSERT_TRUE(ctrl.Init());
    {
        CCtrlUseGuard guard(&ctrl);
        EXPECT_TRUE(guard.IsInit());
        EXPECT_TRUE(ctrl.Fini());
        EXPECT_EQ(1, ctrl.m_iFinis.load());
        // This thread's own guard still counts here although the release has run. Waiting for a
        // count of 0 would hang, because the guard ends only after Fini returns.
        EXPECT_EQ(1, ctrl.GetUseCount()->load());
    }
    EXPECT_EQ(0, ctrl.GetUseCount()->load());
}

TEST(CtrlCoreBase, ConcurrentStartsAndStopsNeverOverlapTheirResources)
{
    CTestCtrl ctrl;
    const int iThreads = 4;
    const int iRounds = 100;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < iThreads; ++t) {
        vecThreads.emplace_back([&] {
            for (int r = 0; r < iRounds; ++r) {
                // The guard is taken before Init and dropped after Fini, so a stop can meet guards
                // of threads that are themselves starting or stopping.
                CCtrlUseGuard guard(&ctrl);
                if (ctrl.Init()) {
                    guard.IsInit();
                    ctrl.Fini();
                }
            }
        });
    }
    for (auto& th : vecThreads) {
        th.join();
    }
    EXPECT_EQ(0, ctrl.m_iOverlaps.load());
    // How many of the 400 rounds build anything depends on the interleaving, so only the balance
    // of builds and releases is fixed.
    EXPECT_EQ(ctrl.m_iInits.load(), ctrl.m_iFinis.load());
    EXPECT_FALSE(ctrl.IsInit());
}

TEST(CtrlCoreBase, NegativeUseCountFailsTheStartCheck)
{
    zepa_test::AssertCounter asserts;
    CTestCtrl ctrl;
    ASSERT_TRUE(ctrl.Init());
    ctrl.GetUseCount()->store(-1);
    EXPECT_FALSE(ctrl.IsInit());
    EXPECT_EQ(1, asserts.Hits());
    // The count is put back to 0 before the last Fini, which relies on it to know that no call is
    // running.
    ctrl.GetUseCount()->store(0);
    EXPECT_TRUE(ctrl.Fini());
}
