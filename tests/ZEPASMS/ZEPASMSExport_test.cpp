// The exports' frame, start and stop, version and log-to-file, driven in-process.
#include "SMSTestSupport.h"

#include "ComInterfaceCoreBase.h"
#include "UseCountAutoDec.h"
#include "Utils_Assert.h"
#include "ZEPASMSGlobalCtrl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the exported start, stop, version, last-error and log calls in one process and checks
// their results together with the calling thread's last-error code. The ZEPA_SMS_ and NET_TIRCAST_
// families are expected to share one start count, one version word and one error slot, so the
// tests mix them. A table of exports covers the stopped library, a fixture the started one, and
// the guard tests overlap the last stop with a call in flight or a log callback. Tests outside the
// fixture start the library themselves and must balance every start with a stop, because others
// expect to begin with it stopped.
const int SENTINEL_ERROR = 4242;

// Results are widened to int64_t so that BOOL and DWORD exports fit one table.
struct FramedCall {
    const char* szName;
    std::function<int64_t()> fnCall;
    // Expected result while the library is stopped. The two last-error exports have no separate
    // failure value: they return the not-initialised code itself.
    int64_t i64Failure;
};

std::vector<FramedCall> FramedExports()
{
    // Static, so the lambdas can use its address without a capture and it outlives the returned
    // table.
    static ZEPA_SMS_LOG_CALLBACK_PARAM s_struLog = {};
    static NET_TIRCAST_ACCESS_SECURITY_CFG s_struAccess = {sizeof(NET_TIRCAST_ACCESS_SECURITY_CFG), 0, {0}};
    return {
        {"ZEPA_SMS_GetBuildVersion", [] { return (int64_t)ZEPA_SMS_GetBuildVersion(); }, 0},
        {"ZEPA_SMS_GetLastError", [] { return (int64_t)ZEPA_SMS_GetLastError(); }, NET_LUM_NOT_INIT_ERROR},
        {"ZEPA_SMS_SetLogToFile", [] { return (int64_t)ZEPA_SMS_SetLogToFile(2, "/tmp", TRUE); }, FALSE},
        {"ZEPA_SMS_SetSDKLocalCfg",
         [] { return (int64_t)ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_LOG_CALLBACK, &s_struLog); }, FALSE},
        {"NET_TIRCAST_GetBuildVersion", [] { return (int64_t)NET_TIRCAST_GetBuildVersion(); }, 0},
        {"NET_TIRCAST_GetLastError", [] { return (int64_t)NET_TIRCAST_GetLastError(); }, NET_LUM_NOT_INIT_ERROR},
        {"NET_TIRCAST_SetLogToFile", [] { return (int64_t)NET_TIRCAST_SetLogToFile(2, "/tmp", TRUE); }, FALSE},
        {"NET_TIRCAST_SetSDKLocalCfg",
         [] { return (int64_t)NET_TIRCAST_SetSDKLocalCfg(ACTIVE_ACCESS_SECURITY, &s_struAccess); }, FALSE},
        {"NET_TIRCAST_GetSDKLocalCfg",
         [] { return (int64_t)NET_TIRCAST_GetSDKLocalCfg(ACTIVE_ACCESS_SECURITY, &s_struAccess); }, FALSE},
        {"NET_TIRCAST_SetExceptionCallBack",
         [] { return (int64_t)NET_TIRCAST_SetExceptionCallBack(1, nullptr, nullptr, nullptr); }, FALSE},
    };
}

void ExpectFramedCallsFail(const char* szWhen)
{
    for (const FramedCall& call : FramedExports()) {
        SCOPED_TRACE(std::string(szWhen) + ": " + call.szName);
        // Planted before each call, so the code read afterwards can only pass if the export itself
        // wrote it.
        CoreBase_SetLastError(SENTINEL_ERROR);
        EXPECT_EQ(call.fnCall(), call.i64Failure);
        EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_NOT_INIT_ERROR);
    }
}

TEST(ZEPASMSFrame, EveryFramedExportFailsWithThreeBeforeTheStartAndAfterTheLastStop)
{
    ExpectFramedCallsFail("before the start");
    ASSERT_TRUE(ZEPA_SMS_Init());
    ASSERT_TRUE(ZEPA_SMS_Fini());
    ExpectFramedCallsFail("after the last stop");
}

TEST(ZEPASMSStartStop, StopWithoutStartFailsAndChangesNothing)
{
    CoreBase_SetLastError(SENTINEL_ERROR);
    EXPECT_FALSE(ZEPA_SMS_Fini());
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_NOT_INIT_ERROR);
    // Stopping through the other family must fail too, since both work on the same start count.
    EXPECT_FALSE(NET_TIRCAST_Fini());
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_NOT_INIT_ERROR);

    // A failed stop that still lowered the count would leave this single start short, and the
    // version call below would answer 0.
    ASSERT_TRUE(ZEPA_SMS_Init());
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_NOERROR);
    EXPECT_EQ(ZEPA_SMS_GetBuildVersion(), (DWORD)ZEPASMS_VERSION);
    EXPECT_TRUE(ZEPA_SMS_Fini());
}

TEST(ZEPASMSStartStop, TwoStartsNeedTwoStopsAndTheLastReleasesEveryThread)
{
    // Taken before the first start, so it holds only the threads that do not belong to the
    // library.
    const int iBaseline = ThreadBaseline();
    // The second round shows that the library can be started again after a full stop.
    for (int iRound = 0; iRound < 2; ++iRound) {
        SCOPED_TRACE(iRound == 0 ? "first cycle" : "second cycle");
        ASSERT_TRUE(ZEPA_SMS_Init());
        ASSERT_TRUE(NET_TIRCAST_Init());
        EXPECT_GT(CountProcessThreads(), iBaseline);

        // The count goes from two to one here, so the calls below must still succeed.
        EXPECT_TRUE(ZEPA_SMS_Fini());
        EXPECT_EQ(ZEPA_SMS_GetBuildVersion(), (DWORD)ZEPASMS_VERSION) << "one stop of two keeps the library started";
        EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_NOERROR);
        ZEPA_SMS_PERFORMANCE_MONITOR_PARAM struPerf = {1, 0};
        EXPECT_TRUE(ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_PERFORMANCE_MONITOR, &struPerf));

        EXPECT_TRUE(NET_TIRCAST_Fini());
        // Back to exactly the baseline: a thread left over from either start fails the test.
        EXPECT_EQ(WaitThreadCount(iBaseline), iBaseline);
        EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_NOT_INIT_ERROR);
        EXPECT_EQ(ZEPA_SMS_GetBuildVersion(), 0u);
    }
}

class ZEPASMSStarted : public SMSStartedTest {};

TEST_F(ZEPASMSStarted, BuildVersionAnswersTheVersionWordAndLogsTheBanner)
{
    CoreBase_SetLastError(SENTINEL_ERROR);
    // Byte by byte, 0x02, 0x00, 0x00 and 0x9A give 2, 0, 0 and 154, the same numbers as in the
    // banner below.
    EXPECT_EQ(ZEPA_SMS_GetBuildVersion(), 0x0200009Au);
    EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_NOERROR);
    EXPECT_EQ(NET_TIRCAST_GetBuildVersion(), 0x0200009Au);

    const std::string strBanner = "QXZEPASMS version is 2.0.0.154 build2026_01_05 Linux 64 release.";
    // One banner is expected per version call, and one call was made through each family.
    ASSERT_TRUE(m_Log.WaitCount(strBanner, 2));
    for (const SMSLogLine& line : m_Log.Matching(strBanner)) {
        EXPECT_EQ(line.dwLevel, (DWORD)ENUM_LOG_LEVEL_DBG);
        EXPECT_NE(line.strText.find("[DBG] " + strBanner + "\r\n"), std::string::npos) << line.strText;
    }
}

TEST_F(ZEPASMSStarted, LastErrorIsPerThread)
{
    CoreBase_SetLastError(SENTINEL_ERROR);
    DWORD dwOther = 0;
    // Joined before dwOther is read, so the plain variable needs no lock.
    std::thread([&] {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        dwOther = ZEPA_SMS_GetLastError();
    }).join();
    EXPECT_EQ(dwOther, (DWORD)NET_LUM_PARAM_ERROR);
    // Reading must not reset the code, or the second family's read below would no longer find the
    // sentinel.
    EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)SENTINEL_ERROR);
    EXPECT_EQ(NET_TIRCAST_GetLastError(), (DWORD)SENTINEL_ERROR);
}

TEST_F(ZEPASMSStarted, LogToFileTakesLevelsZeroToThree)
{
    char szDir[] = "/tmp/zepasms-logXXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    // Level 4 is the first value past the range. An accepted level must also replace the sentinel,
    // with the no-error code.
    const struct {
        DWORD dwLevel;
        BOOL bResult;
        int iError;
    } rows[] = {
        {4, FALSE, NET_LUM_PARAM_ERROR}, {100, FALSE, NET_LUM_PARAM_ERROR}, {2, TRUE, NET_LUM_NOERROR},
        {3, TRUE, NET_LUM_NOERROR},      {0, TRUE, NET_LUM_NOERROR},
    };
    using SetLogFn = BOOL (*)(DWORD, const char*, BOOL);
    // The casts give both exports one pointer type, which the braced list needs.
    for (SetLogFn fn : {(SetLogFn)&ZEPA_SMS_SetLogToFile, (SetLogFn)&NET_TIRCAST_SetLogToFile}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.dwLevel);
            CoreBase_SetLastError(SENTINEL_ERROR);
            EXPECT_EQ(fn(row.dwLevel, szDir, TRUE), row.bResult);
            EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)row.iError);
        }
    }
    rmdir(szDir);
}

TEST(ZEPASMSGuard, TheLastStopWaitsForACallInFlight)
{
    ASSERT_TRUE(ZEPA_SMS_Init());
    // The first promise ensures the guard is held before the stop begins; the second keeps it held
    // until the test lets go.
    std::promise<void> entered;
    std::promise<void> release;
    std::thread caller([&] {
        NETTirel::CUseCountAutoDec guard(GetSMSGlobalCtrl());
        EXPECT_TRUE(guard.IsInit());
        entered.set_value();
        release.get_future().wait();
    });
    entered.get_future().wait();
    // The async policy forces a separate thread; a deferred call would not run during wait_for and
    // would report deferred instead of timeout.
    std::future<BOOL> stop = std::async(std::launch::async, [] { return ZEPA_SMS_Fini(); });
    // Here the timeout is the pass: the stop must still be waiting for the guard.
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the last stop went ahead while a call was in flight";
    release.set_value();
    caller.join();
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(stop.get());
    EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_NOT_INIT_ERROR);
}

TEST(ZEPASMSGuard, AGuardWithoutControlLogsAndReachesTheAssertionHook)
{
    static std::atomic<int> s_iAsserts{0};
    ASSERT_TRUE(ZEPA_SMS_Init());
    CSMSLogCollector log;
    ASSERT_TRUE(log.Attach());
    // The previous observer is kept and put back once the guard is gone, so later tests do not
    // count here.
    UTILS_ASSERT_OBSERVER fnOld = Utils_SetAssertObserver([] { s_iAsserts.fetch_add(1); });
    {
        NETTirel::CUseCountAutoDec guard(nullptr);
        EXPECT_FALSE(guard.IsInit());
    }
    Utils_SetAssertObserver(fnOld);
    EXPECT_GE(s_iAsserts.load(), 1);
    EXPECT_TRUE(log.WaitFor("CUseCountAutoDec::CUseCountAutoDec, pCount == NULL"));
    EXPECT_TRUE(ZEPA_SMS_Fini());
}

// A log callback that calls an export while the last stop releases the log writer must not hold the
// stop up: the export finds the library stopped and answers at once.
TEST(ZEPASMSGuard, ALogCallbackCallingAnExportDuringTheLastStopDoesNotDeadlock)
{
    ASSERT_TRUE(ZEPA_SMS_Init());
    CSMSLogCollector log;
    ASSERT_TRUE(log.Attach());
    std::atomic<int> iCalls{0};
    std::atomic<DWORD> dwSeen{0};
    // Set before the stop starts, since the awaited line is only logged during it.
    log.SetOnLine([&](const SMSLogLine& line) {
        if (line.strText.find("TimerThread, Last Log Print") != std::string::npos) {
            // By now the stop is releasing the resources and about to join this thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            dwSeen.store(ZEPA_SMS_GetLastError());
            iCalls.fetch_add(1);
        }
    });
    // Shared with the detached thread, so the promise stays valid whichever side finishes first. A
    // future from std::async would block in its destructor if the stop hung.
    auto pDone = std::make_shared<std::promise<BOOL>>();
    std::future<BOOL> stopped = pDone->get_future();
    std::thread([pDone] { pDone->set_value(ZEPA_SMS_Fini()); }).detach();
    if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the last stop hangs";
        // Ends the process without exit handlers or static destructors, which could run into the
        // stuck stop.
        _exit(1);
    }
    EXPECT_TRUE(stopped.get());
    // Exactly one call, already finished when the stop returns, shows that the stop waited for the
    // callback.
    EXPECT_EQ(iCalls.load(), 1);
    EXPECT_EQ(dwSeen.load(), (DWORD)NET_LUM_NOT_INIT_ERROR);
}

} // namespace
