/*
 * Checks that one post releases one wait, that a timed wait returns false after its limit, and
 * that a signal which was never created, or was destroyed, refuses posts and waits.
 */
#include "CoreSignal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Marlo;
using Clock = std::chrono::steady_clock;

namespace {
long long MsSince(Clock::time_point tp)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tp).count();
}
} // namespace

TEST(CoreSignal, TimedWaitTimesOutWithoutPostAndWakesOnPost)
{
    CCoreSignal sig;
    ASSERT_TRUE(sig.Create());

    Clock::time_point tp = Clock::now();
    EXPECT_FALSE(sig.TimedWait(40));
    // The bound is 5 ms below the 40 ms limit, because MsSince cuts to whole milliseconds and the
    // wait may end a little early.
    EXPECT_GE(MsSince(tp), 35);

    ASSERT_TRUE(sig.Post());
    tp = Clock::now();
    EXPECT_TRUE(sig.TimedWait(1000));
    EXPECT_LT(MsSince(tp), 100);
    EXPECT_FALSE(sig.TimedWait(0)) << "one post wakes one wait";

    // Timed from before the poster starts: its sleep cannot begin earlier, however late it runs.
    tp = Clock::now();
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sig.Post();
    });
    EXPECT_TRUE(sig.TimedWait(5000));
    long long ms = MsSince(tp);
    poster.join();
    EXPECT_GE(ms, 20);
    EXPECT_LT(ms, 2000);

    ASSERT_TRUE(sig.Post());
    EXPECT_TRUE(sig.Wait());
    EXPECT_TRUE(sig.Destroy());
}

TEST(CoreSignal, UncreatedSignalRefusesEverythingButDestroy)
{
    CCoreSignal sig;
    EXPECT_FALSE(sig.Post());
    EXPECT_FALSE(sig.TimedWait(10));
    EXPECT_FALSE(sig.Wait());
    // Destroy with nothing created succeeds and leaves the object usable, so the Create that
    // follows must still work.
    EXPECT_TRUE(sig.Destroy());
    ASSERT_TRUE(sig.Create());
    EXPECT_TRUE(sig.Destroy());
    EXPECT_FALSE(sig.Post());
}
