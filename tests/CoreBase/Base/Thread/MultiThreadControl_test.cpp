/*
 * Runs a worker thread against the pause control and judges its state by whether its turn counter
 * moves. The worker passes CheckPause once per turn, which is where Pause, StartPaused, Resume and
 * Stop take effect.
 */
#include "MultiThreadControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Marlo;

namespace {
/* A worker that counts its loop turns, calling CheckPause at the top of each. */
struct Worker {
    explicit Worker(CMultiThreadControl& ctrl) : m_ctrl(ctrl), m_thread([this] { Run(); }) {}
    // Stop frees a worker held in CheckPause, without which join would never return. The quit flag
    // is already set by then, so the freed worker leaves after finishing its turn.
    ~Worker()
    {
        m_bQuit = true;
        m_ctrl.Stop();
        m_thread.join();
    }
    void Run()
    {
        while (!m_bQuit.load()) {
            m_ctrl.CheckPause();
            m_iTurns.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int TurnsOver(int iMs)
    {
        int iStart = m_iTurns.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(iMs));
        return m_iTurns.load() - iStart;
    }
    CMultiThreadControl& m_ctrl;
    std::atomic<bool> m_bQuit{false};
    std::atomic<int> m_iTurns{0};
    // Declared last because members are initialised in this order: the thread runs at once and
    // reads the flag and the counter.
    std::thread m_thread;
};
} // namespace

TEST(MultiThreadControl, StartPausedHoldsTheWorkerUntilResume)
{
    CMultiThreadControl ctrl;
    ASSERT_TRUE(ctrl.CheckResource());
    ctrl.StartPaused();
    Worker worker(ctrl);
    EXPECT_EQ(0, worker.TurnsOver(60));
    ctrl.Resume();
    EXPECT_GT(worker.TurnsOver(60), 0);
}

TEST(MultiThreadControl, PauseReturnsWithTheWorkerPausedAndResumeReleasesIt)
{
    CMultiThreadControl ctrl;
    Worker worker(ctrl);
    EXPECT_GT(worker.TurnsOver(30), 0);
    ctrl.Pause();
    /* At most the turn in progress finishes after Pause returned. */
    int iAfterPause = worker.m_iTurns.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(worker.m_iTurns.load() - iAfterPause, 1);
    // A second Pause on a paused worker must return, and one Resume undoes both.
    ctrl.Pause();
    ctrl.Resume();
    EXPECT_GT(worker.TurnsOver(60), 0);
}

TEST(MultiThreadControl, StopReleasesAPausedWorkerAndEndsTheHandShake)
{
    CMultiThreadControl ctrl;
    ctrl.StartPaused();
    Worker worker(ctrl);
    EXPECT_EQ(0, worker.TurnsOver(40));
    ctrl.Stop();
    EXPECT_GT(worker.TurnsOver(60), 0);
    /* Once stopped, Pause does not wait for a worker that no longer pauses. */
    auto tp = std::chrono::steady_clock::now();
    ctrl.Pause();
    EXPECT_LT(std::chrono::steady_clock::now() - tp, std::chrono::milliseconds(50));
    EXPECT_GT(worker.TurnsOver(30), 0);
}
