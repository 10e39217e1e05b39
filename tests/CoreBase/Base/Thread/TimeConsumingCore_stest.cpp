/*
 * Starts the real core and checks that a member created through the interface shows up in the log
 * on the core's own report cycle.
 */
#include "TimeConsuming.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Link.h"
#include "CoreGlobalCtrlBase.h"
#include "LogCapture.h"
#include "TimerProxy.h"

#include <gtest/gtest.h>

#include <chrono>

/* The core's own manager: members made through the interface are reported every 5 s. */
TEST(TimeConsumingCore, InterfaceMembersAreReportedEveryFiveSeconds)
{
    ASSERT_TRUE(CoreBase_Init());
    {
        CLogCapture cap(Marlo::CCoreGlobalCtrlBase::GetLogService());
        Marlo::CTimeConsumingMgr* pMgr = GetCoreGlobalCtrl()->GetTimeConsumingMgr();
        ASSERT_NE(nullptr, pMgr);
        const int iProxy = pMgr->GetTimerProxyID();
        ASSERT_GE(iProxy, 0);
        auto* pProxy = dynamic_cast<Marlo::CTimerProxy*>(Marlo::GetTimerProxyMgr()->GetMember(iProxy));
        ASSERT_NE(nullptr, pProxy);
        EXPECT_EQ(TIME_CONSUMING_CYCLE_MS, pProxy->GetCycle());

        const auto tStart = std::chrono::steady_clock::now();
        const int iHandle = CoreBase_CreateTimeConsumingTest(1, 2, "core-report");
        ASSERT_GE(iHandle, 0);
        EXPECT_FALSE(cap.WaitFor("core-report", 3000));
        // The member got no samples, so both tags report a count of 0 and an average of 0.
        ASSERT_TRUE(cap.WaitFor("core-report, Tag1[0][0]ms, Tag2[0][0]ms", 6000));
        const auto iMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
        // The bound is a second under the 5 s cycle, as the timer's phase need not match the
        // moment the member was created.
        EXPECT_GE(iMs, 4000);
        EXPECT_TRUE(CoreBase_DestroyTimeConsumingTest(iHandle));
    }
    CoreBase_Fini();
}
