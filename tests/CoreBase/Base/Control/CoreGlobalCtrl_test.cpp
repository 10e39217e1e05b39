// The core control object: start, stop and start again, configuration refused after the start and
// back at its defaults after the last stop, local configuration through the control, the housekeeping
// thread with a shortened tick, the registries and the lazily made services.
#include "CoreGlobalCtrlBase.h"

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"
#include "ProcessCounts.h"
#include "Utils_Assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using Marlo::CCoreGlobalCtrlBase;

namespace {

// The control is one object for the whole process, so its start count, configuration and
// registries carry over from one test to the next unless they are put back. The fixture below
// takes care of the start count and the tick.
CCoreGlobalCtrlBase* Ctrl()
{
    return GetCoreGlobalCtrl();
}

/* Lines the core log hands to the application's callback. */
class LogCapture {
public:
    static LogCapture& Get()
    {
        // A function-local static lives until the process ends. Its address is handed to the core
        // as user data, so it stays valid however long the log service keeps calling.
        static LogCapture s;
        return s;
    }
    static void OnLine(INTER_LOG_CB_INFO* pInfo, void* pUser)
    {
        auto* self = static_cast<LogCapture*>(pUser);
        // The log service calls this on its own thread while the test reads the lines, hence the
        // lock. The text is copied by its given length, so it need not be terminated and need not
        // outlive the call.
        std::lock_guard<std::mutex> g(self->m_mtx);
        self->m_lines.emplace_back(pInfo->pLogText, pInfo->dwLogLen);
    }
    // Registers through local configuration 15 (the core must be started).
    BOOL Register(BYTE byLevel = 3)
    {
        COREBASE_LOG_CALLBACK_CFG cfg = {};
        cfg.byLogLevel = byLevel;
        INTER_LOG_CALLBACK fn = &LogCapture::OnLine;
        // The function pointer is copied byte by byte into the field, which avoids a cast between
        // a function pointer and the type of the field.
        std::memcpy(&cfg.fnLogCB, &fn, sizeof(fn));
        cfg.pUser = this;
        return Ctrl()->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_LOG_CALLBACK, &cfg);
    }
    // Lines are written by the log service's own thread: a marker line written after the action is
    // delivered after the action's lines.
    void Sync()
    {
        // Each call uses a new number, so a marker left over from an earlier Sync cannot end the
        // wait early. The dot after it matters for the same reason: "log-sync-1." is not found
        // inside "log-sync-10.".
        static std::atomic<int> s_iMarker{0};
        const std::string marker = "log-sync-" + std::to_string(s_iMarker.fetch_add(1));
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s.", marker.c_str());
        // The wait is limited to five seconds. After that the check below records a failure and
        // the test goes on instead of hanging.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Find(marker + ".") < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(Find(marker + "."), 0) << "the log line did not arrive";
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_mtx);
        m_lines.clear();
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(m_mtx);
        return m_lines;
    }
    // Counts lines, not occurrences: a line holding the text twice counts once. Like Find, it
    // works on the copy from Lines() and must not hold m_mtx itself, because Lines() locks it and
    // a std::mutex cannot be locked twice by one thread.
    int Count(const std::string& text)
    {
        int n = 0;
        for (const auto& l : Lines())
            n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Position of the first line holding the text, -1 when none.
    int Find(const std::string& text)
    {
        auto lines = Lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return (int)i;
        }
        return -1;
    }

private:
    std::mutex m_mtx;
    std::vector<std::string> m_lines;
};

class CoreGlobalCtrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test starts from a stopped core.
        while (Ctrl()->IsResourceInit())
            Ctrl()->Fini();
        LogCapture::Get().Clear();
    }
    void TearDown() override
    {
        while (Ctrl()->IsResourceInit())
            Ctrl()->Fini();
        // Stopping does not stand in for this: the tick is put back to 0 here so that a shortened
        // one does not reach the next test.
        Ctrl()->SetTimerThreadTick(0);
    }
};

} // namespace

TEST_F(CoreGlobalCtrlTest, CoreMutexesAreHandedOutOnlyWhileStarted)
{
    ASSERT_FALSE(Ctrl()->IsResourceInit());
    EXPECT_EQ(nullptr, Ctrl()->CoreMutex(Marlo::ENUM_CORE_MUTEX_LOG_TAG));
    // AddLogTag needs the tag mutex, and while the core is stopped there is none to take. It
    // reports failure instead of adding the tag without a lock.
    EXPECT_FALSE(Ctrl()->AddLogTag(7)) << "the tag lock is closed while stopped";

    ASSERT_TRUE(Ctrl()->Init());
    for (int i = 0; i < Marlo::ENUM_CORE_MUTEX_COUNT; ++i) {
        EXPECT_NE(nullptr, Ctrl()->CoreMutex(i)) << i;
    }
    EXPECT_EQ(nullptr, Ctrl()->CoreMutex(-1));
    EXPECT_EQ(nullptr, Ctrl()->CoreMutex(Marlo::ENUM_CORE_MUTEX_COUNT));
    {
        // The holder of a core mutex may go through the code that takes it again.
        VDL_Guard guard(Ctrl()->CoreMutex(Marlo::ENUM_CORE_MUTEX_LOG_TAG));
        ASSERT_TRUE(guard.IsLocked());
        EXPECT_TRUE(Ctrl()->AddLogTag(7));
    }
    EXPECT_TRUE(Ctrl()->HasLogTag(7));
    EXPECT_TRUE(Ctrl()->ClearLogTag());
    ASSERT_TRUE(Ctrl()->Fini());
    EXPECT_EQ(nullptr, Ctrl()->CoreMutex(Marlo::ENUM_CORE_MUTEX_LOG_TAG));
}

TEST_F(CoreGlobalCtrlTest, StartStopStartLeavesNoThread)
{
    // A sanitizer runtime may start a thread of its own with the first thread of the process.
    std::thread([] {}).join();
    const int iBefore = CountProcessThreads();
    // The second round repeats the checks on a restarted core, so anything the first stop left
    // behind, such as a thread, a service or a log line, makes them fail.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(Ctrl()->Init());
        EXPECT_TRUE(Ctrl()->IsResourceInit());
        EXPECT_TRUE(Ctrl()->IsLocksOpen());
        EXPECT_NE(nullptr, CCoreGlobalCtrlBase::GetLogService());
        EXPECT_GT(CountProcessThreads(), iBefore) << "the housekeeping thread runs";
        // What the first start makes (the memory manager with the pools, the dispatcher, the timer proxies).
        for (int i : {Marlo::ENUM_CORE_SERVICE_MEMORY_MGR, Marlo::ENUM_CORE_SERVICE_MSG_CALLBACK,
                      Marlo::ENUM_CORE_SERVICE_TIMER_PROXY_MGR, Marlo::ENUM_CORE_SERVICE_ASYNC_MGR}) {
            EXPECT_TRUE(Ctrl()->HasService(i)) << i;
        }
        ASSERT_TRUE(LogCapture::Get().Register());
        LogCapture::Get().Sync();
        // Counts such as this one hold per round because the captured lines are cleared at the end
        // of each. Registering has to be repeated too: the callback goes back to its default with
        // the last stop.
        EXPECT_EQ(1, LogCapture::Get().Count("Register log callback successfully. ["));

        // A second start only counts.
        ASSERT_TRUE(Ctrl()->Init());
        ASSERT_TRUE(Ctrl()->Fini());
        EXPECT_TRUE(Ctrl()->IsResourceInit());
        LogCapture::Get().Sync();
        EXPECT_EQ(0, LogCapture::Get().Count("TimerThread, Last Log Print"));

        // No Sync is possible after this call, since the log service is gone. The farewell line
        // must therefore have been delivered by the time Fini returns, which fixes the order:
        // first the housekeeping thread ends, then the log service.
        ASSERT_TRUE(Ctrl()->Fini());
        // The housekeeping thread said goodbye through the log service, which went after it.
        EXPECT_EQ(1, LogCapture::Get().Count("[DBG] CCoreGlobalCtrlBase::TimerThread, Last Log Print"));
        EXPECT_FALSE(Ctrl()->IsResourceInit());
        EXPECT_FALSE(Ctrl()->IsLocksOpen());
        EXPECT_EQ(nullptr, CCoreGlobalCtrlBase::GetLogService());
        for (int i = 0; i < Marlo::ENUM_CORE_SERVICE_COUNT; ++i)
            EXPECT_FALSE(Ctrl()->HasService(i)) << i;
        // The thread count is compared right after the stop, without a wait, so Fini may not
        // return before the threads it started have ended.
        EXPECT_EQ(iBefore, CountProcessThreads());
        LogCapture::Get().Clear();
    }
    CoreBase_SetLastError(0);
    // A stop without a start is refused with error 3 and must not take the start count below zero.
    EXPECT_FALSE(Ctrl()->Fini());
    EXPECT_EQ(3, CoreBase_GetLastError());
}

TEST_F(CoreGlobalCtrlTest, InitConfigRefusedWhileStartedAndResetByLastStop)
{
    COREBASE_INIT_CFG_THREADPOOL threads = {0, 20, 0, 0, 0};
    COREBASE_INIT_CFG_ABILITY ability = {100};
    // Both records have to be set before Init: the start works with them, and from then on they
    // are refused.
    ASSERT_TRUE(Ctrl()->SetInitConfig(ENUM_COREBASE_INIT_CFG_THREADPOOL, &threads));
    ASSERT_TRUE(Ctrl()->SetInitConfig(ENUM_COREBASE_INIT_CFG_ABILITY, &ability));
    ASSERT_TRUE(Ctrl()->Init());
    EXPECT_EQ(20u, Ctrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_MSGCB).dwMaxCount);
    EXPECT_EQ(100u, Ctrl()->GetAbility().dwMaxMqttConnection);

    COREBASE_INIT_CFG_MEMPOOL pool = {};
    // The same zeroed record serves for each type. Type 5 is unknown and would give 17 on a
    // stopped core, so getting 12 shows that the started state is checked before the type and the
    // record.
    for (int iType = ENUM_COREBASE_INIT_CFG_ABILITY; iType <= 5; ++iType) {
        CoreBase_SetLastError(0);
        EXPECT_FALSE(Ctrl()->SetInitConfig(iType, &pool)) << iType;
        EXPECT_EQ(12, CoreBase_GetLastError()) << iType;
    }
    ASSERT_TRUE(Ctrl()->Fini());

    // The last stop has already brought the defaults back, before any new start: 20 is 10 again
    // and 100 is 65535.
    EXPECT_EQ(10u, Ctrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_MSGCB).dwMaxCount);
    EXPECT_EQ(65535u, Ctrl()->GetAbility().dwMaxMqttConnection);
    ASSERT_TRUE(Ctrl()->Init());
    EXPECT_EQ(10u, Ctrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_MSGCB).dwMaxCount);
    ASSERT_TRUE(Ctrl()->Fini());
    // Accepted again once stopped.
    EXPECT_TRUE(Ctrl()->SetInitConfig(ENUM_COREBASE_INIT_CFG_ABILITY, &ability));
    // The record accepted just above was stored on a stopped core, and no last stop follows that
    // would clear it. It is removed by hand so that the next test starts from defaults.
    Ctrl()->SetDefaults();
}

TEST_F(CoreGlobalCtrlTest, LocalConfigTable)
{
    ASSERT_TRUE(Ctrl()->Init());
    ASSERT_TRUE(LogCapture::Get().Register());

    // The record is kept as raw bytes because the type number decides its layout, just as the
    // untyped pointer of SetSDKLocalCfg does. szLine is null for cases where no log line is looked
    // for.
    struct Case {
        const char* name;
        DWORD dwType;
        std::vector<BYTE> record;
        BOOL bOk;
        int iError; // when refused
        const char* szLine;
    };
    auto range = [](WORD a, WORD b) {
        COREBASE_PORT_RANGE r = {a, b};
        return std::vector<BYTE>((BYTE*)&r, (BYTE*)&r + sizeof(r));
    };
    auto boolean = [](BOOL b) { return std::vector<BYTE>((BYTE*)&b, (BYTE*)&b + sizeof(b)); };
    // All cases run on the same core, so their order decides what is read back later: the UDP
    // range ends at 50000..50200, the TCP range is switched off last, and fixed timing stays on
    // for the time-out check further down.
    std::vector<Case> cases = {
        {"tcp 0..10", 0, range(0, 10), FALSE, 17, nullptr},
        {"tcp 20..10", 0, range(20, 10), FALSE, 17, nullptr},
        {"udp 0..10", 1, range(0, 10), FALSE, 17, nullptr},
        {"udp off", 1, range(0, 0), TRUE, 0, nullptr},
        {"tcp 50000..50200", 0, range(50000, 50200), TRUE, 0, nullptr},
        {"udp 50000..50200", 1, range(50000, 50200), TRUE, 0, nullptr},
        {"tcp off", 0, range(0, 0), TRUE, 0, nullptr},
        {"fixed timing", 22, boolean(1), TRUE, 0, nullptr},
        {"multiplex off", 21, boolean(0), TRUE, 0, nullptr},
        {"type 5", 5, boolean(1), FALSE, 17, "CCoreGlobalCtrlBase::SetSDKLocalCfg, Invalid dwType[5]"},
        {"type 8", 8, boolean(1), FALSE, 17, "CCoreGlobalCtrlBase::SetSDKLocalCfg, Invalid dwType[8]"},
        {"type 100", 100, boolean(1), FALSE, 17, "CCoreGlobalCtrlBase::SetSDKLocalCfg, Invalid dwType[100]"},
    };
    for (const Case& c : cases) {
        CoreBase_SetLastError(99);
        EXPECT_EQ(c.bOk, Ctrl()->SetSDKLocalCfg(c.dwType, c.record.data())) << c.name;
        EXPECT_EQ(c.bOk ? 99 : c.iError, CoreBase_GetLastError()) << c.name;
        if (c.szLine) {
            LogCapture::Get().Sync();
            EXPECT_EQ(1, LogCapture::Get().Count(c.szLine)) << c.name;
        }
    }
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Ctrl()->SetSDKLocalCfg(0, nullptr));
    EXPECT_EQ(17, CoreBase_GetLastError());
    LogCapture::Get().Sync();
    EXPECT_EQ(1, LogCapture::Get().Count("[ERR] CCoreGlobalCtrlBase::SetSDKLocalCfg, pInBuff == NULL"));

    // Round trips of what can be read back.
    COREBASE_PORT_RANGE stRange = {};
    ASSERT_TRUE(Ctrl()->GetSDKLocalCfg(1, &stRange));
    EXPECT_EQ(50000, stRange.wMinPort);
    EXPECT_EQ(50200, stRange.wMaxPort);
    EXPECT_TRUE(Ctrl()->IsUseUdpPortPool());
    EXPECT_FALSE(Ctrl()->IsUseTcpPortPool()) << "switched off again";
    BOOL bValue = 0;
    ASSERT_TRUE(Ctrl()->GetSDKLocalCfg(22, &bValue));
    EXPECT_EQ(1, bValue);
    EXPECT_TRUE(Ctrl()->IsFixedTiming());
    ASSERT_TRUE(Ctrl()->GetSDKLocalCfg(21, &bValue));
    EXPECT_EQ(0, bValue);
    int iConvert = 0;
    // For this type the record is the pointer itself, so the call gets the address of fnConvert
    // and reads the pointer from there. Reading back works the same way with &fnBack.
    void* fnConvert = &iConvert;
    ASSERT_TRUE(Ctrl()->SetSDKLocalCfg(13, &fnConvert));
    void* fnBack = nullptr;
    ASSERT_TRUE(Ctrl()->GetSDKLocalCfg(13, &fnBack));
    EXPECT_EQ(fnConvert, fnBack);
    std::vector<COREBASE_PROXY_INFO> proxies(COREBASE_PROXY_NUM);
    std::memset(proxies.data(), 0, proxies.size() * sizeof(COREBASE_PROXY_INFO));
    std::strcpy(proxies[3].szProxyIP, "127.0.0.1");
    proxies[3].wProxyPort = 1080;
    ASSERT_TRUE(Ctrl()->SetSDKLocalCfg(14, proxies.data()));
    std::vector<COREBASE_PROXY_INFO> back(COREBASE_PROXY_NUM);
    ASSERT_TRUE(Ctrl()->GetSDKLocalCfg(14, back.data()));
    // The length is written out and not taken from sizeof: 6272 bytes make 196 for each of the 32
    // entries, so the comparison also relies on that layout.
    EXPECT_EQ(0, std::memcmp(proxies.data(), back.data(), 6272));
    COREBASE_PROXY_INFO one;
    ASSERT_TRUE(Ctrl()->GetProxyByID(3, &one));
    EXPECT_EQ(1080, one.wProxyPort);
    EXPECT_FALSE(Ctrl()->GetProxyByID(32, &one));
    LogCapture::Get().Sync();
    EXPECT_EQ(1, LogCapture::Get().Count("CCoreGlobalCtrlBase::GetProxyByID, Invalid iHandle[32]"));
    COREBASE_RELATED_POOL_CFG related = {};
    related.hRelatedPool = 0x1234;
    related.dwThreadNum = 8;
    // This type can be set but not read with GetSDKLocalCfg, which refuses 27 below. Its value
    // comes back through a getter of its own.
    ASSERT_TRUE(Ctrl()->SetSDKLocalCfg(27, &related));
    EXPECT_EQ(8u, Ctrl()->GetRelatedThreadPoolCfg().dwThreadNum);

    // The CA directory is kept with a trailing '/', whatever the refresh of the TLS store answers.
    COREBASE_CA_PATH_CFG ca = {};
    std::strcpy(ca.szCAPath, "/etc/ssl/certs");
    Ctrl()->SetSDKLocalCfg(20, &ca);
    COREBASE_CA_PATH_CFG caBack;
    ASSERT_TRUE(Ctrl()->GetSDKLocalCfg(20, &caBack));
    EXPECT_STREQ("/etc/ssl/certs/", caBack.szCAPath);
    // The record was zeroed, so the 255 characters are still terminated. With the '/' to be added
    // they would need 257 bytes in a field of 256; the call is refused and the directory set
    // before stays in force.
    std::memset(ca.szCAPath, 'x', 255);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Ctrl()->SetSDKLocalCfg(20, &ca));
    EXPECT_EQ(17, CoreBase_GetLastError());
    ASSERT_TRUE(Ctrl()->GetSDKLocalCfg(20, &caBack));
    EXPECT_STREQ("/etc/ssl/certs/", caBack.szCAPath);

    // Log callback level 4 is refused.
    COREBASE_LOG_CALLBACK_CFG log = {};
    log.byLogLevel = 4;
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Ctrl()->SetSDKLocalCfg(15, &log));
    EXPECT_EQ(17, CoreBase_GetLastError());

    // Reads: type 8 writes nothing, 15 and unknown types are refused.
    BYTE buf[8];
    std::memset(buf, 0xab, sizeof(buf));
    EXPECT_TRUE(Ctrl()->GetSDKLocalCfg(8, buf));
    EXPECT_EQ(0xab, buf[0]);
    // Being writable does not make a type readable: 15 and 27 are both accepted by SetSDKLocalCfg,
    // yet reading them is refused with 17.
    for (DWORD t : {15u, 26u, 27u, 2u}) {
        CoreBase_SetLastError(0);
        EXPECT_FALSE(Ctrl()->GetSDKLocalCfg(t, buf)) << t;
        EXPECT_EQ(17, CoreBase_GetLastError()) << t;
    }
    EXPECT_FALSE(Ctrl()->GetSDKLocalCfg(0, nullptr));

    // Fixed timing locks the connect time-out.
    CoreBase_SetLastError(0);
    // Fixed timing was switched on by the type 22 case in the table above, which is why this
    // otherwise valid time-out is refused with 186.
    EXPECT_FALSE(Ctrl()->SetConnectTimeOut(1000, 1));
    EXPECT_EQ(186, CoreBase_GetLastError());
    LogCapture::Get().Sync();
    EXPECT_EQ(1,
              LogCapture::Get().Count("[ERR] CCoreGlobalCtrlBase::SetConnectTimeOut, NET_MARLO_ERR_FUNCTION_INVALID"));

    ASSERT_TRUE(Ctrl()->Fini());

    // Everything but the proxy table and the conversion function is back at its default.
    EXPECT_FALSE(Ctrl()->IsFixedTiming());
    EXPECT_FALSE(Ctrl()->IsUseUdpPortPool());
    // Local configuration can be read while the core is stopped, so the effect of the last stop
    // can be checked without another start that might change it.
    ASSERT_TRUE(Ctrl()->GetSDKLocalCfg(1, &stRange));
    EXPECT_EQ(0, stRange.wMaxPort);
    ASSERT_TRUE(Ctrl()->GetSDKLocalCfg(20, &caBack));
    EXPECT_STREQ("", caBack.szCAPath);
    EXPECT_EQ(0u, Ctrl()->GetRelatedThreadPoolCfg().dwThreadNum);
    ASSERT_TRUE(Ctrl()->GetProxyByID(3, &one));
    EXPECT_EQ(1080, one.wProxyPort);
    ASSERT_TRUE(Ctrl()->GetSDKLocalCfg(13, &fnBack));
    EXPECT_EQ(fnConvert, fnBack);
    DWORD dwMs = 0;
    Ctrl()->GetConnectTimeOut(&dwMs);
    EXPECT_EQ(3500u, dwMs);
    // Succeeding here shows that the timing lock went with the last stop. The 100 is then raised
    // to the lower limit of 300.
    EXPECT_TRUE(Ctrl()->SetConnectTimeOut(100, 1));
    Ctrl()->GetConnectTimeOut(&dwMs);
    EXPECT_EQ(300u, dwMs);
    Ctrl()->SetDefaults();
}

TEST_F(CoreGlobalCtrlTest, LogCallbackNeedsStartedCore)
{
    CoreBase_SetLastError(0);
    // Registering the log callback fails on a stopped core with error 3, the same answer an
    // unmatched stop gets. Other local configuration, such as the connect time-out, can be set in
    // that state.
    EXPECT_FALSE(LogCapture::Get().Register());
    EXPECT_EQ(3, CoreBase_GetLastError());
}

namespace {
/* Runs on the housekeeping thread after the turn's pool step and before its key step. */
struct TimerProbe {
    std::atomic<int> iCalls{0};
    std::atomic<void*> pUser{nullptr};
    // These plain fields belong to the housekeeping thread while it runs. The test reads the two
    // vectors only after StopTimerThread, so they need no lock; what is read or written from both
    // sides in between is atomic.
    DWORD dwLastPool = 0, dwLastKey = 0;
    std::vector<DWORD> poolTurns; // turns whose pool step released idle pools
    std::vector<DWORD> keySeen;   // turns that first saw a new ECDH round (of the turn before)
    std::atomic<int> iArmed{0};
    std::atomic<int> iZlibWhileStopping{0};
};
// Points to a local of the running test. The housekeeping thread must therefore be stopped before
// that test returns, or the callback would use a probe that no longer exists.
TimerProbe* g_pProbe = nullptr;

void ProbeTimer(void* pUser)
{
    TimerProbe& p = *g_pProbe;
    p.pUser.store(pUser);
    p.iCalls.fetch_add(1);
    DWORD dwTurns = 0, dwPool = 0, dwKey = 0;
    Ctrl()->GetTimerThreadCounters(&dwTurns, &dwPool, &dwKey);
    // A counter that differs from the last one seen means its step ran since the previous call.
    // The pool step comes before the callback and is noted in its own turn; the key step comes
    // after it and is noted one turn later.
    if (dwPool != p.dwLastPool) p.poolTurns.push_back(dwTurns);
    if (dwKey != p.dwLastKey) p.keySeen.push_back(dwTurns);
    p.dwLastPool = dwPool;
    p.dwLastKey = dwKey;
    // Calls back into the core, and once holds the turn until the last stop has begun.
    CoreBase_GetVersion();
    // The exchange disarms the probe as it reads it, so just one turn is held. The test also
    // watches for the 0 to know that the callback is inside that turn. The wait ends after 2000
    // steps of at least 1 ms even if no stop begins.
    if (p.iArmed.exchange(0) != 0) {
        for (int i = 0; i < 2000 && !Ctrl()->IsTimerThreadStopping(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Three outcomes are kept apart: 3 when the wait ran out without a stop, 1 when the stop
        // had begun and no zlib interface was handed out, 2 when one was handed out all the same.
        p.iZlibWhileStopping.store(!Ctrl()->IsTimerThreadStopping() ? 3 : Ctrl()->GetZlibAPI() == nullptr ? 1 : 2);
    }
}

void InstallProbe(TimerProbe* pProbe, void* pUser)
{
    // The pointer has to be set before the callback is registered: the housekeeping thread is
    // already running and may call ProbeTimer at once, which follows the pointer without a check.
    g_pProbe = pProbe;
    COREBASE_TIMER_CALLBACK_CFG timer = {};
    timer.fnTimerCB = ProbeTimer;
    timer.pUser = pUser;
    ASSERT_TRUE(Ctrl()->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_TIMER_CALLBACK, &timer));
}
} // namespace

TEST_F(CoreGlobalCtrlTest, HousekeepingCountersWithShortTick)
{
    // The tick is set before the start that creates the thread. At 50 microseconds the 12010 turns
    // needed below take at least 0.6 seconds, well within the limit of 30.
    Ctrl()->SetTimerThreadTick(50); // microseconds
    ASSERT_TRUE(Ctrl()->Init());
    TimerProbe probe;
    int iUser = 0;
    InstallProbe(&probe, &iUser);

    // Two ECDH rounds and a few turns more.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    DWORD dwTurns = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        Ctrl()->GetTimerThreadCounters(&dwTurns, nullptr, nullptr);
        // The second key round is seen on turn 12003, so passing 12010 leaves a few turns to spare
        // before the thread is stopped.
        if (dwTurns > 12010) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // From here on the counters stand still and the probe's vectors can be read without a lock.
    ASSERT_TRUE(Ctrl()->StopTimerThread());
    DWORD dwPool = 0, dwKey = 0;
    Ctrl()->GetTimerThreadCounters(&dwTurns, &dwPool, &dwKey);
    ASSERT_GT(dwTurns, 12010u);
    // Idle pools on turns 50, 100, 150 ...
    ASSERT_FALSE(probe.poolTurns.empty());
    for (size_t i = 0; i < probe.poolTurns.size(); ++i) {
        EXPECT_EQ(0u, probe.poolTurns[i] % 50) << i;
        if (i > 0) {
            EXPECT_EQ(50u, probe.poolTurns[i] - probe.poolTurns[i - 1]) << i;
        }
    }
    // The thread may be stopped before the pool step of its last turn has been counted, so one
    // less is allowed. For 12020 turns 12020 / 50 is 240, and both 239 and 240 pass.
    EXPECT_GE(dwPool, dwTurns / 50 - 1);
    EXPECT_LE(dwPool, dwTurns / 50);
    // ECDH rounds on turns 6001 and 12002, seen by the turns after them.
    EXPECT_EQ(2u, dwKey);
    ASSERT_EQ(2u, probe.keySeen.size());
    EXPECT_EQ(6002u, probe.keySeen[0]);
    EXPECT_EQ(12003u, probe.keySeen[1]);
    // The callback was installed after the start and may have missed early turns, so the total
    // cannot be matched exactly. It must at least exceed the 6001 turns between the two key rounds
    // it saw.
    EXPECT_GT(probe.iCalls.load(), 12003 - 6002) << "the callback runs on every turn";
    EXPECT_EQ(&iUser, probe.pUser.load());

    // Stopped: nothing moves any more.
    int iCalls = probe.iCalls.load();
    // At a tick of 50 microseconds 20 ms would hold up to 400 turns, so a thread that was still
    // running would very likely show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(iCalls, probe.iCalls.load());
    ASSERT_TRUE(Ctrl()->Fini());
}

TEST_F(CoreGlobalCtrlTest, LastStopWhileCallbackCallsIn)
{
    Ctrl()->SetTimerThreadTick(100);
    ASSERT_TRUE(Ctrl()->Init());
    TimerProbe probe;
    InstallProbe(&probe, nullptr);
    while (probe.iCalls.load() < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    probe.iArmed.store(1);
    // Once iArmed has dropped to 0 the callback is holding its turn and waiting for a stop. Fini
    // is called only then, so it must meet a callback that is still running and calling into the
    // core.
    while (probe.iArmed.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Fini runs on another thread so that this one can give up after ten seconds. It has to wait
    // for the held callback, which in turn waits until it sees that the stop has begun.
    auto done = std::async(std::launch::async, [] { return Ctrl()->Fini(); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the last stop hangs";
        // Leaving the test normally would not help with a hanging stop: the destructor of a future
        // from std::async waits for its task. Aborting ends the process instead.
        std::abort();
    }
    EXPECT_TRUE(done.get());
    EXPECT_EQ(1, probe.iZlibWhileStopping.load()) << "3: the stop never began, 2: zlib handed out while stopping";
}

TEST_F(CoreGlobalCtrlTest, LocalIPRefreshRateLimited)
{
    ASSERT_TRUE(Ctrl()->Init());
    ASSERT_TRUE(LogCapture::Get().Register());
    char szList[COREBASE_LOCAL_IP_LIST_NUM][COREBASE_IPV4_TEXT_LEN];
    int iCount = 0, bBind = 0;
    ASSERT_EQ(0, Ctrl()->GetLocalIPv4List(szList, &iCount, &bBind));
    if (iCount == 0) GTEST_SKIP() << "no local IPv4 address";

    // The first start refreshed: a refresh within 4 s does nothing and answers 0.
    EXPECT_EQ(0, Ctrl()->RefreshLocalIP());
    LogCapture::Get().Sync();
    // A skipped refresh answers 0 just as a completed one does, so the log is what tells them
    // apart: no address line means the tables were not read again.
    EXPECT_EQ(0, LogCapture::Get().Count("CCoreGlobalCtrlBase::UpdateLocalIP, IPv4 No."));

    // The interval is in microseconds: 100000 is 100 ms, and the sleep of 150 ms goes past it, so
    // the next refresh really runs.
    Ctrl()->SetLocalIPRefreshInterval(100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(0, Ctrl()->RefreshLocalIP());
    LogCapture::Get().Sync();
    // A real refresh writes one line for each IPv4 address, so at least as many lines as the list
    // had entries are expected. The number is then kept to show that the refresh right after it
    // adds none.
    EXPECT_GE(LogCapture::Get().Count("CCoreGlobalCtrlBase::UpdateLocalIP, IPv4 No."), iCount);
    const int iLines = LogCapture::Get().Count("CCoreGlobalCtrlBase::UpdateLocalIP, IPv4 No.");
    EXPECT_EQ(0, Ctrl()->RefreshLocalIP());
    LogCapture::Get().Sync();
    EXPECT_EQ(iLines, LogCapture::Get().Count("CCoreGlobalCtrlBase::UpdateLocalIP, IPv4 No.")) << "rate-limited";
    // Fixes the exact form of the line: the address as eight lower-case hex digits, then as dotted
    // text, with a carriage return and line feed at the very end.
    std::regex line(R"(\[INF\] CCoreGlobalCtrlBase::UpdateLocalIP, IPv4 No\.0 \[0x[0-9a-f]{8}:[0-9.]+\]\r\n$)");
    int iHit = LogCapture::Get().Find("IPv4 No.0 ");
    ASSERT_GE(iHit, 0);
    EXPECT_TRUE(std::regex_search(LogCapture::Get().Lines()[iHit], line)) << LogCapture::Get().Lines()[iHit];

    DWORD dwIP = 0;
    EXPECT_EQ(0, Ctrl()->GetDefaultIPv4Int(&dwIP));
    char szIP[COREBASE_IPV4_TEXT_LEN];
    EXPECT_EQ(0, Ctrl()->GetDefaultIPv4(szIP));
    EXPECT_STREQ(szList[0], szIP);
    ASSERT_TRUE(Ctrl()->Fini());
    // The fixture puts back the tick but not this interval, so the test restores it itself.
    Ctrl()->SetLocalIPRefreshInterval(COREBASE_LOCAL_IP_REFRESH_US);

    // Stopped: the local-IP mutex is gone.
    EXPECT_EQ(-1, Ctrl()->RefreshLocalIP());
    EXPECT_EQ(-1, Ctrl()->GetLocalIPv4List(szList, &iCount, &bBind));
    EXPECT_EQ(-1, Ctrl()->GetDefaultIPv4(szIP));
}

namespace {
std::atomic<int> g_iAsserts{0};
// Installed as the assert observer, it counts a failed assertion so that the test can check that
// exactly one was raised.
void CountAssert()
{
    g_iAsserts.fetch_add(1);
}
} // namespace

TEST_F(CoreGlobalCtrlTest, Registries)
{
    // Before the start the registries' mutexes do not exist.
    int iEarly = 0;
    EXPECT_FALSE(Ctrl()->AddThreadPoolRecord(&iEarly, 4, "early"));
    EXPECT_FALSE(Ctrl()->AddObjectRecord(this, 1));
    ASSERT_TRUE(Ctrl()->Init());

    // The handles are just distinct addresses within this array. The registry records and compares
    // them, so no real thread pool is needed; the extra element gives one handle more than the
    // table can hold.
    std::vector<char> pools(CORE_MAX_THREADPOOL_RECORD + 1);
    auto pool = [&](int i) { return static_cast<void*>(&pools[i]); };
    for (int i = 0; i < CORE_MAX_THREADPOOL_RECORD; ++i) {
        ASSERT_TRUE(Ctrl()->AddThreadPoolRecord(pool(i), (DWORD)i + 1, "pool")) << i;
    }
    EXPECT_FALSE(Ctrl()->AddThreadPoolRecord(pool(CORE_MAX_THREADPOOL_RECORD), 1, "full"));
    EXPECT_FALSE(Ctrl()->AddThreadPoolRecord(nullptr, 1, "null"));
    EXPECT_TRUE(Ctrl()->CountThreadPoolTask(pool(2)));
    EXPECT_TRUE(Ctrl()->CountThreadPoolTask(pool(2)));
    EXPECT_FALSE(Ctrl()->CountThreadPoolTask(pool(CORE_MAX_THREADPOOL_RECORD)));
    EXPECT_FALSE(Ctrl()->CountThreadPoolTask(nullptr));
    void* hHandle = nullptr;
    int iMax = 0, iTasks = 0;
    char szName[8];
    // Record 2 is the third one added. Its maximum is 2 + 1 = 3, and its task count is 2 from the
    // two CountThreadPoolTask calls above.
    ASSERT_TRUE(Ctrl()->GetThreadPoolRecord(2, &hHandle, &iMax, &iTasks, szName, sizeof(szName)));
    EXPECT_EQ(pool(2), hHandle);
    EXPECT_EQ(3, iMax);
    EXPECT_EQ(2, iTasks);
    EXPECT_STREQ("pool", szName);

    int a, b;
    EXPECT_TRUE(Ctrl()->AddObjectRecord(&a, 1));
    EXPECT_TRUE(Ctrl()->AddObjectRecord(&b, 2));
    // The same object is added again with another value. Three calls leave two records, and a
    // single delete is then enough to remove &a.
    EXPECT_TRUE(Ctrl()->AddObjectRecord(&a, 3));
    EXPECT_EQ(2, Ctrl()->GetObjectRecordCount());
    EXPECT_TRUE(Ctrl()->DelObjectRecord(&a));
    EXPECT_EQ(1, Ctrl()->GetObjectRecordCount());
    EXPECT_TRUE(Ctrl()->DelObjectRecord(&b));
    EXPECT_TRUE(Ctrl()->AddNameRecord(&a, "name"));
    EXPECT_TRUE(Ctrl()->RaiseNameRecordMark(&a, 5));
    EXPECT_FALSE(Ctrl()->RaiseNameRecordMark(&b, 5));

    // Performance monitors: the core's own in slot 0 and 15 more, a second registration of one object
    // hits the assert hook.
    std::vector<char> objects(CORE_MAX_PERFORMANCE + 1);
    // These are addresses dressed up as monitors, not real objects, so they may be registered and
    // compared but nothing may call a method on them.
    auto perf = [&](int i) { return reinterpret_cast<Marlo::CPerformanceBase*>(&objects[i]); };
    ASSERT_NE(nullptr, Ctrl()->GetPerformanceBase());
    for (int i = 1; i < CORE_MAX_PERFORMANCE; ++i)
        EXPECT_EQ(i, Ctrl()->RegisterPerformance(perf(i)));
    EXPECT_EQ(-1, Ctrl()->RegisterPerformance(perf(CORE_MAX_PERFORMANCE)));
    g_iAsserts.store(0);
    // The observer is swapped in for this one call and put back at once, so the assertion it
    // provokes is counted and later ones go to the previous observer.
    UTILS_ASSERT_OBSERVER old = Utils_SetAssertObserver(CountAssert);
    EXPECT_EQ(-1, Ctrl()->RegisterPerformance(perf(4)));
    Utils_SetAssertObserver(old);
    EXPECT_EQ(1, g_iAsserts.load());
    Ctrl()->UnregisterPerformance(perf(4));
    // Registering takes the slot just freed, so an object that was refused while the table was
    // full now gets 4.
    EXPECT_EQ(4, Ctrl()->RegisterPerformance(perf(CORE_MAX_PERFORMANCE)));
    // The loop also covers objects 0 and 4, which are not registered at this point, so
    // unregistering an unknown object has to be harmless.
    for (int i = 0; i <= CORE_MAX_PERFORMANCE; ++i)
        Ctrl()->UnregisterPerformance(perf(i));

    // Log services: the core's own and 15 more, then no more.
    std::vector<Marlo::CLogService*> logs;
    // One place is already taken by the core's own log service, hence the minus one. The services
    // are destroyed again below, before the core is stopped.
    for (int i = 0; i < CORE_MAX_LOG_SERVICE - 1; ++i) {
        logs.push_back(LogModule_CreateLog());
        EXPECT_NE(nullptr, logs.back()) << i;
    }
    EXPECT_EQ(nullptr, LogModule_CreateLog());
    for (auto* p : logs)
        LogModule_DestroyLog(p);

    ASSERT_TRUE(Ctrl()->Fini());
    // The stopped core's pools are gone, and so are their records.
    ASSERT_TRUE(Ctrl()->Init());
    // This handle was known before the stop. Being refused after the restart shows that the
    // records were cleared and not carried over.
    EXPECT_FALSE(Ctrl()->CountThreadPoolTask(pool(2)));
    ASSERT_TRUE(Ctrl()->Fini());
}

TEST_F(CoreGlobalCtrlTest, GettersNeverFakeAService)
{
    ASSERT_TRUE(Ctrl()->Init());
    ASSERT_TRUE(LogCapture::Get().Register());
    // One row for each service made on first use. The test does not demand that a service can be
    // made; it demands that the pointer, HasService and the error report agree with each other.
    struct Getter {
        int iService;
        std::function<void*()> fn;
        const char* szFailed; // the line of a service that cannot be made
    } getters[] = {
        {Marlo::ENUM_CORE_SERVICE_SSL_TRANS, [] { return (void*)Ctrl()->GetSSLTrans(); },
         "CCoreGlobalCtrlBase::GetSSLTrans, new CSSLTrans Failed"},
        {Marlo::ENUM_CORE_SERVICE_RSA_KEY, [] { return (void*)Ctrl()->GetRSAEncrypt(); },
         "CCoreGlobalCtrlBase::GetRSAEncrypt, new CRSAKey Failed"},
        {Marlo::ENUM_CORE_SERVICE_ECDH_KEY, [] { return (void*)Ctrl()->GetECDHEncrypt(); },
         "CCoreGlobalCtrlBase::GetECDHEncrypt, new CECDHKey Failed"},
        {Marlo::ENUM_CORE_SERVICE_KDW_TRANS, [] { return (void*)Ctrl()->GetKdwTrans(); },
         "CCoreGlobalCtrlBase::GetKdwTrans, new CKdwTrans Failed"},
        {Marlo::ENUM_CORE_SERVICE_ZVUDP_LINK_MGR, [] { return (void*)Ctrl()->GetZVUDPLinkMgr(); },
         "CCoreGlobalCtrlBase::GetZVUDPLinkMgr, New CZVUDPLinkMgr Failed"},
        {Marlo::ENUM_CORE_SERVICE_SECURE_SERVER_MGR, [] { return (void*)Ctrl()->GetSecureLinkMgr(); },
         "CCoreGlobalCtrlBase::GetSecureLinkMgr, New CSecureServerLinkMgr Failed"},
        {Marlo::ENUM_CORE_SERVICE_SECURE_LISTEN_MGR, [] { return (void*)Ctrl()->GetSecureLinkServerMgr(); },
         "CCoreGlobalCtrlBase::GetSecureLinkServerMgr, New CSecureLinkListenMgr Failed"},
        {Marlo::ENUM_CORE_SERVICE_MQTT_LISTEN_MGR, [] { return (void*)Ctrl()->GetMqttListenMgr(); },
         "CCoreGlobalCtrlBase::GetMqttListenMgr, New CMqttListenMgr Failed"},
        {Marlo::ENUM_CORE_SERVICE_MQTT_SERVER_MGR, [] { return (void*)Ctrl()->GetMqttServerMgr(); },
         "CCoreGlobalCtrlBase::GetMqttServerMgr, New CMqttServerMgr Failed"},
        {Marlo::ENUM_CORE_SERVICE_SERVER_LINK_MGR, [] { return (void*)Ctrl()->GetServerLinkMgr(); },
         "CCoreGlobalCtrlBase::CreateServerLinkMgr, New CServerLinkMgr Failed"},
    };
    for (const Getter& g : getters) {
        CoreBase_SetLastError(0);
        void* p = g.fn();
        // Comparing with 0 turns the BOOL into a bool, so any non-zero answer matches a pointer
        // that is not null.
        EXPECT_EQ(p != nullptr, Ctrl()->HasService(g.iService) != 0) << g.szFailed;
        if (p == nullptr) {
            LogCapture::Get().Sync();
            EXPECT_EQ(41, CoreBase_GetLastError()) << g.szFailed;
            EXPECT_EQ(1, LogCapture::Get().Count(std::string("[ERR] ") + g.szFailed)) << g.szFailed;
        } else {
            // A second call must return the same pointer, so the service is kept and not built
            // anew for each caller.
            EXPECT_EQ(p, g.fn()) << "made once";
        }
    }
    ASSERT_TRUE(Ctrl()->Fini());
    for (const Getter& g : getters)
        EXPECT_FALSE(Ctrl()->HasService(g.iService));
}

TEST_F(CoreGlobalCtrlTest, CipherListIsFixed)
{
    std::string list = CCoreGlobalCtrlBase::GetCipherList();
    EXPECT_EQ(0u, list.find("ECDHE-ECDSA-AES128-GCM-SHA256:"));
    // The names are separated by colons, so 17 colons mean 18 names. The checks around it fix the
    // first and the last name, since the order is part of the list.
    EXPECT_EQ(18, (int)std::count(list.begin(), list.end(), ':') + 1);
    EXPECT_EQ(list.size() - std::strlen("AES256-GCM-SHA384"), list.rfind("AES256-GCM-SHA384"));
}

TEST_F(CoreGlobalCtrlTest, GlobalMemoryPoolsFollowTheTable)
{
    ASSERT_TRUE(Ctrl()->Init());
    ASSERT_TRUE(Ctrl()->IsGlobalPoolsCreated());
    EXPECT_TRUE(Ctrl()->HasService(Marlo::ENUM_CORE_SERVICE_MEMORY_MGR));
    // Made in this order: the private parts, the core object types, the size classes.
    std::vector<int> order = {6, 0, 1, 2, 3, 4};
    for (int row = 10; row <= 26; ++row)
        order.push_back(row);
    int iLast = -1;
    for (int row : order) {
        int iIndex = Ctrl()->GetGlobalMemPoolIndex(row);
        EXPECT_GT(iIndex, iLast) << row;
        iLast = iIndex;
    }
    EXPECT_EQ(Ctrl()->GetGlobalMemPoolIndex(6), Ctrl()->GetObjPrivatePoolIndex());
    // Rows 5, 7, 8 and 9 are empty in the table, while 27 and -1 lie outside it. The answer is -1
    // for both kinds, so a caller cannot tell them apart by it.
    for (int row : {5, 7, 8, 9, 27, -1})
        EXPECT_EQ(-1, Ctrl()->GetGlobalMemPoolIndex(row)) << row;

    // The table is fixed once the pools exist.
    INTER_MEMPOOL_PARAM raise = {64, 64, 409600, {}, -1};
    ASSERT_TRUE(LogCapture::Get().Register());
    EXPECT_FALSE(Ctrl()->SetMemPoolParam(0, &raise));
    LogCapture::Get().Sync();
    EXPECT_EQ(1, LogCapture::Get().Count("[ERR] CCoreGlobalCtrlBase::SetMemPoolParam, m_bCreateMemPoolSucc is TRUE"));
    ASSERT_TRUE(Ctrl()->Fini());

    EXPECT_FALSE(Ctrl()->IsGlobalPoolsCreated());
    for (int row : order)
        EXPECT_EQ(-1, Ctrl()->GetGlobalMemPoolIndex(row)) << row;
    EXPECT_TRUE(Ctrl()->SetMemPoolParam(0, &raise)) << "accepted again once stopped";
    // The raised row was accepted on a stopped core and would otherwise go into the pools of the
    // next start.
    Ctrl()->SetDefaults();
}

TEST_F(CoreGlobalCtrlTest, NoMemPoolStartsWithoutPools)
{
    COREBASE_INIT_CFG_MEMPOOL off = {};
    off.bNoMemPool = 1;
    ASSERT_TRUE(Ctrl()->SetInitConfig(ENUM_COREBASE_INIT_CFG_MEMPOOL, &off));
    ASSERT_TRUE(Ctrl()->Init());
    EXPECT_FALSE(Ctrl()->IsUseMemPool());
    EXPECT_FALSE(Ctrl()->IsGlobalPoolsCreated());
    // A sample of rows that do have pools by default, from the single rows as well as both ends of
    // the size classes. With pools switched off none of them gets an index.
    for (int row : {0, 4, 6, 10, 26})
        EXPECT_EQ(-1, Ctrl()->GetGlobalMemPoolIndex(row)) << row;
    // Idle blocks can be asked back all the same: the manager answers with pools off.
    EXPECT_TRUE(Ctrl()->ReleaseAllIdleMemPool(FALSE));
    ASSERT_TRUE(Ctrl()->Fini());
    // The switch is back on for the next start.
    EXPECT_TRUE(Ctrl()->IsUseMemPool());
    ASSERT_TRUE(Ctrl()->Init());
    EXPECT_TRUE(Ctrl()->IsGlobalPoolsCreated());
    ASSERT_TRUE(Ctrl()->Fini());
}
