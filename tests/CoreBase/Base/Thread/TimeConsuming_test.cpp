/*
 * Tests timing members, which collect samples per tag, and the manager that owns them and logs a
 * line for each one every cycle. Tests that call MakeReport directly give the manager a 60000 ms
 * cycle, because a report clears the counts and a timer report in between would take samples away.
 * Tests of the cycle itself use 20 or 40 ms and read the lines back through CLogCapture. Apart
 * from the last test, which needs the core stopped, they run on a started core set up by the
 * fixture.
 */
#include "TimeConsuming.h"

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "LogCapture.h"
#include "TimerProxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Marlo::CTimeConsuming;
using Marlo::CTimeConsumingMgr;

namespace {

CTimeConsuming* MemberOf(CTimeConsumingMgr& mgr, int iHandle)
{
    return static_cast<CTimeConsuming*>(mgr.GetMember(iHandle));
}

/* A started member of mgr; its handle through piHandle. */
CTimeConsuming* StartMember(CTimeConsumingMgr& mgr, const INTER_TIME_CONSUMING_PARAM& st, int* piHandle)
{
    *piHandle = mgr.Create(&st);
    return *piHandle >= 0 ? MemberOf(mgr, *piHandle) : nullptr;
}

std::string ReportOf(CTimeConsuming* p)
{
    // One char more than the report maximum, for the terminating zero.
    char szText[TIME_CONSUMING_REPORT_MAX + 1];
    p->MakeReport(szText);
    return szText;
}

/* The reports run on a timer proxy of the started core; fixed timing lets a test use short cycles.
 * Managers that call MakeReport themselves use a cycle long enough never to fire. */
class TimeConsuming : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        // Set after CoreBase_Init because the configuration is reached through the core's control
        // object; TearDown puts it back before CoreBase_Fini for the same reason.
        GetCoreGlobalCtrl()->GetCoreConfig()->SetFixedTiming(TRUE);
    }
    void TearDown() override
    {
        GetCoreGlobalCtrl()->GetCoreConfig()->SetFixedTiming(FALSE);
        CoreBase_Fini();
    }
};

} // namespace

TEST_F(TimeConsuming, StartRefusesBadRecords)
{
    CTimeConsumingMgr mgr(8, 60000);
    ASSERT_TRUE(mgr.CheckResource());
    const std::string str255(255, 'n');
    const std::string str256(256, 'n');
    // The refused rows sit just outside the limits: 0 and 9 tags around the range of 1 to 8, and a
    // name of 256 characters against the longest accepted one of 255.
    struct {
        const char* szCase;
        bool bNull;
        INTER_TIME_CONSUMING_PARAM st;
        bool bOk;
    } const aCases[] = {
        {"null record", true, {1, 1, "a"}, false},
        {"no tags", false, {0, 1, "a"}, false},
        {"nine tags", false, {9, 1, "a"}, false},
        {"value 0", false, {2, 0, "a"}, false},
        {"null name", false, {2, 1, nullptr}, false},
        {"empty name", false, {2, 1, ""}, false},
        {"256-character name", false, {2, 1, str256.c_str()}, false},
        {"255-character name, eight tags", false, {8, 7, str255.c_str()}, true},
    };
    for (const auto& c : aCases) {
        const int iHandle = mgr.Create(c.bNull ? nullptr : &c.st);
        EXPECT_EQ(c.bOk, iHandle >= 0) << c.szCase;
        if (iHandle >= 0) {
            EXPECT_EQ(c.st.dwValue, MemberOf(mgr, iHandle)->GetValue());
            EXPECT_TRUE(mgr.Destroy(iHandle));
        }
    }
    // A refused Create must not keep a slot, and the accepted member has been destroyed.
    EXPECT_EQ(0u, mgr.GetCurrNum());
}

TEST_F(TimeConsuming, SamplesAreAveragedPerTagAndStartAgainAfterEachReport)
{
    CTimeConsumingMgr mgr(4, 60000);
    int iHandle = -1;
    CTimeConsuming* p = StartMember(mgr, {2, 1, "decode"}, &iHandle);
    ASSERT_NE(nullptr, p);
    struct {
        int iTag;
        DWORD dwMs;
        BOOL bOk;
    } const aAdds[] = {{0, 10, TRUE}, {0, 30, TRUE}, {-1, 5, FALSE}, {2, 5, FALSE}, {8, 5, FALSE}};
    for (const auto& c : aAdds) {
        EXPECT_EQ(c.bOk, p->AddTagTime(c.iTag, c.dwMs)) << c.iTag;
    }
    // Two samples of 10 and 30 ms on the first tag give a count of 2 and an average of 20.
    EXPECT_EQ("decode, Tag1[2][20]ms, Tag2[0][0]ms", ReportOf(p));
    // The same call again shows zeros, because making a report starts the counts over.
    EXPECT_EQ("decode, Tag1[0][0]ms, Tag2[0][0]ms", ReportOf(p));

    const int aiThree[] = {1, 2, 3};
    const int aiTwo[] = {-4, 9};
    // Three values are too many for a member with two tags, and the whole call is refused, so
    // nothing from it appears in the report below.
    EXPECT_FALSE(p->AddTagTimes(aiThree, 3));
    EXPECT_FALSE(p->AddTagTimes(nullptr, 1));
    EXPECT_FALSE(p->AddTagTimes(aiTwo, 0));
    EXPECT_TRUE(p->AddTagTimes(aiTwo, 2));
    // The negative value -4 is left out without failing the call, so the first tag has no sample
    // and the second has one of 9 ms.
    EXPECT_EQ("decode, Tag1[0][0]ms, Tag2[1][9]ms", ReportOf(p));
    EXPECT_TRUE(mgr.Destroy(iHandle));
}

// Each report takes the counts gathered since the one before, so the counts of all reports must
// add up to 4 * 20000 = 80000. A sample that fell between reading and clearing would be missing
// from the sum.
TEST_F(TimeConsuming, NoSampleIsLostBetweenConcurrentAddsAndReports)
{
    CTimeConsumingMgr mgr(2, 60000);
    int iHandle = -1;
    CTimeConsuming* p = StartMember(mgr, {1, 1, "busy"}, &iHandle);
    ASSERT_NE(nullptr, p);
    const int iThreads = 4;
    const int iAdds = 20000;
    std::atomic<int> iDone{0};
    std::vector<std::thread> vec;
    for (int t = 0; t < iThreads; ++t) {
        vec.emplace_back([&] {
            for (int i = 0; i < iAdds; ++i) {
                p->AddTagTime(0, 1);
            }
            iDone++;
        });
    }
    long lSeen = 0;
    auto Collect = [&] {
        int iCount = 0;
        int iAvg = 0;
        // The assertion leaves only the lambda, so the loop below still runs until the adders are
        // done and they can be joined.
        ASSERT_EQ(2, sscanf(ReportOf(p).c_str(), "busy, Tag1[%d][%d]ms", &iCount, &iAvg));
        lSeen += iCount;
    };
    while (iDone.load() < iThreads) {
        Collect();
    }
    for (auto& th : vec) {
        th.join();
    }
    // One more report after the joins picks up the samples added since the last one in the loop.
    Collect();
    EXPECT_EQ(static_cast<long>(iThreads) * iAdds, lSeen);
    EXPECT_TRUE(mgr.Destroy(iHandle));
}

TEST_F(TimeConsuming, DestroyingTheManagerStopsItsMembersAndItsTimerProxy)
{
    // Made with new so that the test can end its life while its members are still started.
    auto* pMgr = new CTimeConsumingMgr(3, 20);
    ASSERT_TRUE(pMgr->CheckResource());
    const int iProxy = pMgr->GetTimerProxyID();
    ASSERT_GE(iProxy, 0);
    Marlo::CTimerProxyMgr* pProxies = Marlo::GetTimerProxyMgr();
    ASSERT_NE(nullptr, pProxies->GetMember(iProxy));
    INTER_TIME_CONSUMING_PARAM st = {1, 1, "left"};
    ASSERT_GE(pMgr->Create(&st), 0);
    ASSERT_GE(pMgr->Create(&st), 0);
    EXPECT_EQ(2u, pMgr->GetCurrNum());
    VDL_Sleep(100); /* reports are running while the manager goes */
    delete pMgr;    /* the sanitizers see that nothing stays behind */
    // The proxy manager belongs to the core and outlives this one, so it can be asked whether the
    // proxy is gone.
    EXPECT_EQ(nullptr, pProxies->GetMember(iProxy));
}

TEST_F(TimeConsuming, TheManagerReportsEveryMemberOnceACycleUntilItIsDestroyed)
{
    CLogCapture cap(Marlo::CCoreGlobalCtrlBase::GetLogService());
    CTimeConsumingMgr mgr(4, 40);
    ASSERT_GE(mgr.GetTimerProxyID(), 0);
    INTER_TIME_CONSUMING_PARAM stA = {2, 1, "stage-a"};
    INTER_TIME_CONSUMING_PARAM stB = {1, 1, "stage-b"};
    const int iA = mgr.Create(&stA);
    const int iB = mgr.Create(&stB);
    ASSERT_GE(iA, 0);
    ASSERT_GE(iB, 0);
    MemberOf(mgr, iA)->AddTagTime(0, 10);
    MemberOf(mgr, iA)->AddTagTime(0, 30);
    EXPECT_TRUE(cap.WaitFor("stage-a, Tag1[2][20]ms, Tag2[0][0]ms"));
    EXPECT_TRUE(cap.WaitFor("stage-a, Tag1[0][0]ms, Tag2[0][0]ms"));
    EXPECT_TRUE(cap.WaitFor("stage-b, Tag1[0][0]ms"));
    // Only one member goes; the lines checked below must then come from the other one alone.
    EXPECT_TRUE(mgr.Destroy(iA));
    Marlo::CCoreGlobalCtrlBase::GetLogService()->StopWriteThread(); /* every line of A is out */
    cap.Clear();
    ASSERT_TRUE(cap.WaitFor("stage-b"));
    // Waiting for several lines gives the destroyed member time to show up if it were still being
    // reported.
    ASSERT_TRUE(cap.WaitCount(4));
    for (const auto& line : cap.Lines()) {
        EXPECT_EQ(std::string::npos, line.strText.find("stage-a")) << line.strText;
        if (line.strText.find("stage-b") != std::string::npos) {
            EXPECT_EQ(static_cast<DWORD>(ENUM_LOG_LEVEL_DBG), line.dwLevel);
        }
    }
}

TEST_F(TimeConsuming, AMemberStartedAgainReportsUnderItsNewName)
{
    CLogCapture cap(Marlo::CCoreGlobalCtrlBase::GetLogService());
    // With a single slot, each Create has to return handle 0 again, which is how the test knows
    // the slot is reused.
    CTimeConsumingMgr mgr(1, 40);
    INTER_TIME_CONSUMING_PARAM stOld = {1, 1, "old-name"};
    INTER_TIME_CONSUMING_PARAM stNew = {1, 1, "new-name"};
    for (int i = 0; i < 20; ++i) { /* the slot and its proxy registration are reused each time */
        const int iHandle = mgr.Create(i % 2 == 0 ? &stOld : &stNew);
        ASSERT_EQ(0, iHandle) << i;
        // A member lives about 5 ms of a 40 ms cycle, so the timer meets the slot at changing
        // points of its reuse.
        VDL_Sleep(5);
        ASSERT_TRUE(mgr.Destroy(iHandle)) << i;
    }
    const int iHandle = mgr.Create(&stNew);
    ASSERT_EQ(0, iHandle);
    // Lines still waiting to be written may carry the old name. They are brought out before Clear,
    // so that what is captured afterwards comes from the last member.
    Marlo::CCoreGlobalCtrlBase::GetLogService()->StopWriteThread();
    cap.Clear();
    ASSERT_TRUE(cap.WaitFor("new-name"));
    ASSERT_TRUE(cap.WaitCount(3));
    for (const auto& line : cap.Lines()) {
        EXPECT_EQ(std::string::npos, line.strText.find("old-name")) << line.strText;
    }
    EXPECT_TRUE(mgr.Destroy(iHandle));
}

// A plain TEST without the fixture, so CoreBase_Init has not been called: there is no timer proxy
// to be had, and Create refuses a record that is otherwise valid.
TEST(TimeConsumingStopped, WithoutAStartedCoreTheManagerHasNoProxyAndStartsNoMember)
{
    CTimeConsumingMgr mgr(2, 40);
    EXPECT_EQ(-1, mgr.GetTimerProxyID());
    EXPECT_FALSE(mgr.CheckResource());
    INTER_TIME_CONSUMING_PARAM st = {1, 1, "orphan"};
    EXPECT_EQ(-1, mgr.Create(&st));
    EXPECT_EQ(0u, mgr.GetCurrNum());
}
