// The NET_TIRCAST_ forwards and the legacy exception callback, driven in-process.
#include "SMSTestSupport.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "MsgCallBack.h"
#include "ZEPASMSExportFrame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>

namespace {

// Planted as the last error before a call, so that a call which leaves the error alone shows 4242
// and can be told from one that sets it.
const int SENTINEL_ERROR = 4242;

TEST(NETTircastForward, EachForwardAnswersAsItsTarget)
{
    using Pair = std::pair<std::function<int64_t()>, std::function<int64_t()>>;
    const struct {
        const char* szName;
        Pair calls;
    } rows[] = {
        {"GetBuildVersion",
         {[] { return (int64_t)NET_TIRCAST_GetBuildVersion(); }, [] { return (int64_t)ZEPA_SMS_GetBuildVersion(); }}},
        {"GetLastError",
         {[] { return (int64_t)NET_TIRCAST_GetLastError(); }, [] { return (int64_t)ZEPA_SMS_GetLastError(); }}},
        {"SetLogToFile level 9",
         {[] { return (int64_t)NET_TIRCAST_SetLogToFile(9, "/tmp", 0); },
          [] { return (int64_t)ZEPA_SMS_SetLogToFile(9, "/tmp", 0); }}},
        {"SetLogToFile level 0",
         {[] { return (int64_t)NET_TIRCAST_SetLogToFile(0, "/tmp", 0); },
          [] { return (int64_t)ZEPA_SMS_SetLogToFile(0, "/tmp", 0); }}},
    };
    // The first round runs with the library stopped, the second with it started, since the answers
    // may differ. The rows compare forward and target with each other and not with fixed values.
    for (int iStarted = 0; iStarted < 2; ++iStarted) {
        if (iStarted) {
            ASSERT_TRUE(NET_TIRCAST_Init());
        }
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.szName) + (iStarted ? " started" : " stopped"));
            CoreBase_SetLastError(SENTINEL_ERROR);
            int64_t iLegacy = row.calls.first();
            // Has to be read before the sentinel is planted again for the target, which would
            // overwrite it.
            int iLegacyError = CoreBase_GetLastError();
            CoreBase_SetLastError(SENTINEL_ERROR);
            int64_t iTarget = row.calls.second();
            EXPECT_EQ(iLegacy, iTarget);
            EXPECT_EQ(iLegacyError, CoreBase_GetLastError());
        }
    }
    // The library is still started from the second round, so the version is now checked as a fixed
    // value; the one Fini below balances the one Init, and a further Fini must be refused.
    EXPECT_EQ(NET_TIRCAST_GetBuildVersion(), 0x0200009Au);
    ASSERT_TRUE(NET_TIRCAST_Fini());
    EXPECT_EQ(NET_TIRCAST_GetLastError(), (DWORD)NET_LUM_NOT_INIT_ERROR);
    EXPECT_FALSE(NET_TIRCAST_Fini());
}

// The targets are plain functions that receive just a handle, so what they saw is passed to the
// test through these globals. The test resets the call count before its first use.
std::atomic<int> g_iTargetCalls{0};
std::atomic<LONG> g_iTargetHandle{0};

BOOL TargetSucceeds(LONG iHandle)
{
    g_iTargetCalls.fetch_add(1);
    g_iTargetHandle.store(iHandle);
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return TRUE;
}

// Leaves its own error behind, so the test can check that logging the result does not replace it.
// The same error appears as Error[41] in the expected line.
BOOL TargetFails(LONG iHandle)
{
    g_iTargetCalls.fetch_add(1);
    g_iTargetHandle.store(iHandle);
    CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    return FALSE;
}

class NETTircastStarted : public SMSStartedTest {};

TEST_F(NETTircastStarted, StopForwardsLogAStartAndAResultLineAroundTheirTarget)
{
    g_iTargetCalls.store(0);
    EXPECT_TRUE(NETTirel::TircastStopForward(7, "NET_TIRCAST_StopListenPlayBack", "ZEPA_SMS_StopListenRecordStreaming",
                                             &TargetSucceeds));
    EXPECT_EQ(g_iTargetCalls.load(), 1);
    EXPECT_EQ(g_iTargetHandle.load(), 7);
    EXPECT_FALSE(
        NETTirel::TircastStopForward(12, "NET_TIRCAST_StopPreview", "ZEPA_SMS_StopLiveStreaming", &TargetFails));
    EXPECT_EQ(g_iTargetCalls.load(), 2);
    EXPECT_EQ(g_iTargetHandle.load(), 12);
    EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_RESOURCE_ERROR) << "the target's error stays";

    // Each call must give two lines that open with the handle in brackets: a start line, then a
    // result line naming forward and target. Handle 7 succeeds and stays at debug level; handle 12
    // fails, so its result line is at error level and carries the code.
    const struct {
        const char* szLine;
        DWORD dwLevel;
    } lines[] = {
        {"[7]NET_TIRCAST_StopListenPlayBack Start\r\n", ENUM_LOG_LEVEL_DBG},
        {"[7]NET_TIRCAST_StopListenPlayBack, ZEPA_SMS_StopListenRecordStreaming SUCC\r\n", ENUM_LOG_LEVEL_DBG},
        {"[12]NET_TIRCAST_StopPreview Start\r\n", ENUM_LOG_LEVEL_DBG},
        {"[12]NET_TIRCAST_StopPreview, ZEPA_SMS_StopLiveStreaming Failed, Error[41]\r\n", ENUM_LOG_LEVEL_ERR},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line.szLine);
        ASSERT_TRUE(m_Log.WaitFor(line.szLine));
        std::vector<SMSLogLine> vec = m_Log.Matching(line.szLine);
        // Exactly one match, so a line logged twice fails as well as one that is missing.
        ASSERT_EQ(vec.size(), 1u);
        EXPECT_EQ(vec[0].dwLevel, line.dwLevel);
    }
    EXPECT_EQ(m_Log.Count("NET_TIRCAST_StopListenPlayBack, ZEPA_SMS_StopListenRecordStreaming Failed"), 0u);
}

// Carries one callback's arguments to the test. The mutex guards the fields, and the promise wakes
// the waiting test.
struct MessageSeen {
    std::mutex mtx;
    std::promise<void> arrived;
    bool bArrived = false;
    DWORD dwType = 0;
    LONG iUserID = 0;
    LONG lHandle = 0;
    void* pUser = nullptr;
    int iError = 0;
};

void OnMessage(DWORD dwType, LONG iUserID, LONG lHandle, void* pUser)
{
    MessageSeen* pSeen = static_cast<MessageSeen*>(pUser);
    std::lock_guard<std::mutex> lock(pSeen->mtx);
    pSeen->dwType = dwType;
    pSeen->iUserID = iUserID;
    pSeen->lHandle = lHandle;
    pSeen->pUser = pUser;
    // Read inside the callback, because the value is wanted from the thread that makes the call,
    // not from the test's thread.
    pSeen->iError = CoreBase_GetLastError();
    // A promise can be set just once; a second set_value would throw out of the callback, so later
    // messages merely update the fields.
    if (!pSeen->bArrived) {
        pSeen->bArrived = true;
        pSeen->arrived.set_value();
    }
}

TEST_F(NETTircastStarted, TheExceptionCallbackGetsLegacyMessages)
{
    MessageSeen seen;
    ASSERT_TRUE(NET_TIRCAST_SetExceptionCallBack(0, nullptr, &OnMessage, &seen));
    EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_NOERROR);
    // The arguments are the type, user id 3, handle 55 and error 73. The first three must arrive
    // as callback arguments, while 73 must arrive as the last error.
    ASSERT_EQ(
        GetCoreGlobalCtrl()->GetMsgCallBackBase()->PostMessageOrCallBack(NET_TIRCAST_EXCEPTION_PLAYBACK, 3, 55, 73), 0);
    ASSERT_EQ(seen.arrived.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);
    // The promise is set while OnMessage still holds the mutex, so taking it here also waits until
    // the callback has let go of seen.
    std::lock_guard<std::mutex> lock(seen.mtx);
    EXPECT_EQ(seen.dwType, (DWORD)NET_TIRCAST_EXCEPTION_PLAYBACK);
    EXPECT_EQ(seen.iUserID, 3);
    EXPECT_EQ(seen.lHandle, 55);
    EXPECT_EQ(seen.pUser, &seen);
    EXPECT_EQ(seen.iError, 73) << "the reason is the calling thread's last error";
    EXPECT_TRUE(m_Log.WaitFor("NET_TIRCAST_SetExceptionCallBack, SUCC, dwMessage[0], hWnd[0]"));
}

struct PostedMessage {
    void* hWnd;
    DWORD dwMessage;
    UINT64 wParam;
    INT64 lParam;
};
// Guards g_vecPosted. Nothing clears that vector and the window test expects exactly one entry, so
// another test that posts through TakePosted would have to empty it first.
std::mutex g_mtxPosted;
std::vector<PostedMessage> g_vecPosted;

BOOL TakePosted(void* hWnd, DWORD dwMessage, UINT64 wParam, INT64 lParam)
{
    std::lock_guard<std::mutex> lock(g_mtxPosted);
    g_vecPosted.push_back({hWnd, dwMessage, wParam, lParam});
    // TRUE reports the message as delivered, which the test sees as result 0 from
    // PostMessageOrCallBack.
    return TRUE;
}

TEST_F(NETTircastStarted, AWindowGetsItsMessageThroughTheInProcessPoster)
{
    // An arbitrary handle value that the test just compares. The log prints numbers in decimal:
    // 0x4711 is 18193 and the message number 0x0401 is 1025.
    void* hWnd = reinterpret_cast<void*>(static_cast<uintptr_t>(0x4711));
    ASSERT_TRUE(NET_TIRCAST_SetExceptionCallBack(0x0401, hWnd, nullptr, nullptr));
    ASSERT_TRUE(m_Log.WaitFor("NET_TIRCAST_SetExceptionCallBack, SUCC, dwMessage[1025], hWnd[18193]"));

    // Without a poster the message cannot be delivered: a failure, and a line says so.
    INTER_WINDOW_POSTER fnOld = Interim_SetWindowPoster(nullptr);
    EXPECT_EQ(GetCoreGlobalCtrl()->GetMsgCallBackBase()->PostMessageOrCallBack(NET_TIRCAST_EXCEPTION_PREVIEW, 1, 2, 0),
              -1);
    EXPECT_TRUE(m_Log.WaitFor("Interim_PostWindowMessage, PostMessageA Failed, no poster"));

    Interim_SetWindowPoster(&TakePosted);
    EXPECT_EQ(
        GetCoreGlobalCtrl()->GetMsgCallBackBase()->PostMessageOrCallBack(NET_TIRCAST_EXCEPTION_VOICETALK, 1, 99, 0), 0);
    // Put back before the assertions that follow, since a failed ASSERT leaves the test at once
    // and would keep TakePosted installed for later tests.
    Interim_SetWindowPoster(fnOld);
    std::lock_guard<std::mutex> lock(g_mtxPosted);
    // One entry and not two: the message that failed without a poster is not kept and sent later.
    ASSERT_EQ(g_vecPosted.size(), 1u);
    EXPECT_EQ(g_vecPosted[0].hWnd, hWnd);
    EXPECT_EQ(g_vecPosted[0].dwMessage, 0x0401u);
    // The exception type travels in wParam and the handle, 99, in lParam; the registered message
    // number tells the window what kind of message it is.
    EXPECT_EQ(g_vecPosted[0].wParam, (UINT64)NET_TIRCAST_EXCEPTION_VOICETALK);
    EXPECT_EQ(g_vecPosted[0].lParam, 99);
}

} // namespace
