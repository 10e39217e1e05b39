// The performance monitor: its interval rules, its lines and their figures, and how it behaves when
// the counters or its signal are missing. Intervals run at a hundredth of their length.
#include "LogCapture.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "PerformanceBase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Marlo::CPerformanceBase;

// Marks a sample line in the captured log; other lines are skipped by the parser.
const char* const PERF_LINE = "CPerformanceBase::QueryPerformance, ThreadCount[";
/* 10 us per configured millisecond: 5000 ms run as 50 ms. */
const DWORD TIME_UNIT_US = 10;

// The figures of one sample line, with the time at which it was logged.
struct PerfFigures {
    long lThreads;
    long lVirtualKB;
    long lResidentKB;
    long lMsOfDay; /* from the line's time prefix */
};

// Returns true only if both the time prefix and all three figures were read, so a cut or foreign
// line is never counted as a sample.
bool ParseLine(const std::string& strLine, PerfFigures* pOut)
{
    int iH = 0, iM = 0, iS = 0, iMs = 0;
    const char* p = strLine.c_str();
    // The three date fields are read but not stored, and sscanf doesn't count them, so a full
    // match gives 4.
    if (sscanf(p, "[%*d-%*d-%*d %d:%d:%d.%d]", &iH, &iM, &iS, &iMs) != 4) {
        return false;
    }
    const char* pFig = strstr(p, PERF_LINE);
    if (pFig == nullptr) {
        return false;
    }
    if (sscanf(pFig,
               "CPerformanceBase::QueryPerformance, ThreadCount[%ld], VirtualBytes[%ld]KByte, WorkingSet[%ld]KByte",
               &pOut->lThreads, &pOut->lVirtualKB, &pOut->lResidentKB) != 3) {
        return false;
    }
    // For 01:02:03.004 this gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
    pOut->lMsOfDay = ((iH * 60L + iM) * 60L + iS) * 1000L + iMs;
    return true;
}

// Parses the whole capture anew on each call, so the result covers all samples so far, in the
// order of the captured lines.
std::vector<PerfFigures> PerfLines(CLogCapture& log)
{
    std::vector<PerfFigures> vec;
    for (const CapturedLine& line : log.Lines()) {
        PerfFigures fig{};
        if (ParseLine(line.strText, &fig)) {
            vec.push_back(fig);
        }
    }
    return vec;
}

size_t CountLines(CLogCapture& log, const std::string& strNeedle)
{
    size_t n = 0;
    for (const CapturedLine& line : log.Lines()) {
        // A line counts once, however often it contains the text.
        n += line.strText.find(strNeedle) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Reads one number from the process status, or -1 if the key is missing. It serves as the
// reference for the monitor's own figures.
long StatusValue(const char* szKey)
{
    std::ifstream in("/proc/self/status");
    std::string strLine;
    while (std::getline(in, strLine)) {
        // The colon must follow directly, so a key that is only the beginning of a longer name
        // doesn't match.
        if (strLine.compare(0, strlen(szKey), szKey) == 0 && strLine[strlen(szKey)] == ':') {
            // atol skips the blanks after the colon and stops at the unit, so "VmRSS:  1234 kB"
            // gives 1234.
            return atol(strLine.c_str() + strlen(szKey) + 1);
        }
    }
    return -1;
}

// Waits for a total of n samples since the capture began, not for n new ones; callers that want
// one more add it to an earlier count.
bool WaitPerfLines(CLogCapture& log, size_t n, int iMs = 3000)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (PerfLines(log).size() < n) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The core is not started in SetUp, so a test can first change the counter root or the signal
// setting and then call Start.
class PerformanceMonitor : public ::testing::Test {
protected:
    void SetUp() override { CPerformanceBase::SetTimeUnitUs(TIME_UNIT_US); }
    void Start()
    {
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_NE(GetCoreGlobalCtrl()->GetPerformanceBase(), nullptr);
        // The capture attaches to the log service of the running core, so it can only be made
        // after the init.
        m_pLog.reset(new CLogCapture(CCoreGlobalCtrlBase::GetLogService()));
        ASSERT_TRUE(m_pLog->IsRegistered());
    }
    void TearDown() override
    {
        // The capture also tells whether the core is still up. A test that ends the core itself
        // resets the pointer, and the core is then not stopped twice.
        if (m_pLog) {
            m_pLog->Detach();
            EXPECT_TRUE(CoreBase_Fini());
        }
        // These settings are static and would otherwise carry over into the next test of the same
        // process.
        CPerformanceBase::SetTimeUnitUs(0);
        CPerformanceBase::SetProcRoot(nullptr);
        CPerformanceBase::SetMakeSignal(TRUE);
    }

    using CCoreGlobalCtrlBase = Marlo::CCoreGlobalCtrlBase;
    std::unique_ptr<CLogCapture> m_pLog;
};

TEST_F(PerformanceMonitor, WithoutAStartedCoreThereIsNoMonitor)
{
    CoreBase_SetLastError(0);
    // The two entry points refuse with different codes: the internal one reports a wrong order,
    // the public one a core that is not initialised.
    EXPECT_FALSE(Interim_PerformanceMonitor(TRUE, 5000));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_ORDER_ERROR);
    EXPECT_FALSE(CoreBase_PerformanceMonitor(TRUE, 5000));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_NOT_INIT_ERROR);
}

TEST_F(PerformanceMonitor, IntervalsOutsideFiveToOneHundredTwentySecondsAreRefused)
{
    Start();
    // Both ends, 5000 and 120000, are allowed, and 0 is accepted as well. The interval is checked
    // even when the call only stops the monitor, so {FALSE, 4999} is refused.
    const struct {
        BOOL bUse;
        DWORD dwInterval;
        BOOL bResult;
    } rows[] = {
        {TRUE, 4999, FALSE}, {TRUE, 1, FALSE},   {TRUE, 120001, FALSE}, {FALSE, 4999, FALSE}, {FALSE, 200000, FALSE},
        {TRUE, 0, TRUE},     {TRUE, 5000, TRUE}, {TRUE, 120000, TRUE},  {FALSE, 0, TRUE},     {FALSE, 60000, TRUE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.bUse) + "/" + std::to_string(row.dwInterval));
        CoreBase_SetLastError(0);
        EXPECT_EQ(CoreBase_PerformanceMonitor(row.bUse, row.dwInterval), row.bResult);
        EXPECT_EQ(CoreBase_GetLastError(), row.bResult ? 0 : NET_LUM_PARAM_ERROR);
        if (row.bResult) {
            // Checked only for accepted calls, which must leave the monitor in the requested
            // state.
            EXPECT_EQ(GetCoreGlobalCtrl()->GetPerformanceBase()->IsRunning(), row.bUse);
        }
    }
    EXPECT_TRUE(m_pLog->WaitFor("CoreBase_PerformanceMonitor, Invalid Param dwMonitorInterval[4999]"));
    EXPECT_TRUE(m_pLog->WaitFor("CoreBase_PerformanceMonitor, Invalid Param dwMonitorInterval[120001]"));
    // The last row stopped the monitor, so this start takes the default and not the interval of an
    // earlier row.
    ASSERT_TRUE(CoreBase_PerformanceMonitor(TRUE, 0));
    EXPECT_EQ(GetCoreGlobalCtrl()->GetPerformanceBase()->GetInterval(), 5000u) << "0 means 5000";
    ASSERT_TRUE(CoreBase_PerformanceMonitor(FALSE, 0));
}

TEST_F(PerformanceMonitor, LinesComeAtTheIntervalWithTheFiguresOfTheProcessStatus)
{
    Start();
    ASSERT_TRUE(CoreBase_PerformanceMonitor(TRUE, 5000));
    ASSERT_TRUE(WaitPerfLines(*m_pLog, 6));
    // Read while the monitor still runs, because its own thread is part of the thread count that
    // it logs.
    long lThreads = StatusValue("Threads");
    long lVirtual = StatusValue("VmSize");
    long lResident = StatusValue("VmRSS");
    ASSERT_TRUE(CoreBase_PerformanceMonitor(FALSE, 5000));
    std::vector<PerfFigures> vec = PerfLines(*m_pLog);
    ASSERT_GE(vec.size(), 6u);
    for (size_t i = 1; i < vec.size(); ++i) {
        SCOPED_TRACE(i);
        // Six lines give at least five gaps of about 50 ms. The lower limit of 45 allows for timer
        // and rounding error, the upper one for a busy machine.
        long lGap = vec[i].lMsOfDay - vec[i - 1].lMsOfDay;
        EXPECT_GE(lGap, 45) << "never more than one sample per interval";
        EXPECT_LE(lGap, 500);
    }
    const PerfFigures& last = vec.back();
    EXPECT_EQ(last.lThreads, lThreads);
    // The figures are 32-bit kilobyte counts (a sanitizer's shadow memory takes the virtual size past them).
    const double dVirtual = (double)(uint32_t)lVirtual;
    // Memory use can change between the sample and the reading above, hence a tolerance of a tenth
    // here and a quarter for the resident size.
    EXPECT_NEAR((double)(uint32_t)last.lVirtualKB, dVirtual, dVirtual * 0.1);
    EXPECT_NEAR((double)(uint32_t)last.lResidentKB, (double)(uint32_t)lResident, lResident * 0.25);
    // The monitor has stopped, so its last sample can be compared with the last line without a new
    // one coming in between.
    Marlo::PERFORMANCE_SAMPLE struSample = GetCoreGlobalCtrl()->GetPerformanceBase()->GetLastSample();
    EXPECT_EQ((long)struSample.dwThreadCount, last.lThreads);

    // Stopped: no more lines.
    size_t uStopped = PerfLines(*m_pLog).size();
    // Three intervals of 50 ms, long enough for a monitor that was still running to log again.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(PerfLines(*m_pLog).size(), uStopped);
}

TEST_F(PerformanceMonitor, TheSameIntervalChangesNothingAndANewOneSamplesAtOnce)
{
    Start();
    ASSERT_TRUE(CoreBase_PerformanceMonitor(TRUE, 120000)); // 1.2 s here
    ASSERT_TRUE(WaitPerfLines(*m_pLog, 1));
    ASSERT_TRUE(CoreBase_PerformanceMonitor(TRUE, 120000));
    // Far less than the 1.2 s interval, so a second line in this time could only come from a
    // restart by the repeated call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(PerfLines(*m_pLog).size(), 1u);

    auto tBefore = std::chrono::steady_clock::now();
    ASSERT_TRUE(CoreBase_PerformanceMonitor(TRUE, 5000));
    ASSERT_TRUE(WaitPerfLines(*m_pLog, 2, 1000));
    // Some 200 ms of the old 1.2 s interval have passed, so its next line would be about a second
    // away. A line within 400 ms must come from the change.
    EXPECT_LT(std::chrono::steady_clock::now() - tBefore, std::chrono::milliseconds(400)) << "a fresh sample at once";
    // Three more lines within 2 s show that the new 50 ms interval is in force, not just the
    // single sample at once.
    ASSERT_TRUE(WaitPerfLines(*m_pLog, 5, 2000));
    ASSERT_TRUE(CoreBase_PerformanceMonitor(FALSE, 0));
}

TEST_F(PerformanceMonitor, MissingCountersGiveZeroLinesAndOneFailureLine)
{
    // Set before the core starts, so the monitor finds no counters from its first sample on.
    CPerformanceBase::SetProcRoot("/nonexistent/proc");
    Start();
    ASSERT_TRUE(CoreBase_PerformanceMonitor(TRUE, 5000));
    ASSERT_TRUE(WaitPerfLines(*m_pLog, 4));
    ASSERT_TRUE(CoreBase_PerformanceMonitor(FALSE, 5000));
    std::vector<PerfFigures> vec = PerfLines(*m_pLog);
    // The lines still come at their interval; missing counters show as zeros.
    for (const PerfFigures& fig : vec) {
        EXPECT_EQ(fig.lThreads, 0);
        EXPECT_EQ(fig.lVirtualKB, 0);
        EXPECT_EQ(fig.lResidentKB, 0);
    }
    // The failure to open is logged once for the run, while each sample logs three failed queries:
    // 4 samples give 12 such lines.
    EXPECT_EQ(CountLines(*m_pLog, "ZEPA_Performance_Monitor,CPerformanceBase::PdhQuery, PdhOpenQuery Failed"), 1u);
    EXPECT_EQ(CountLines(*m_pLog, "ZEPA_Performance_Monitor,CPerformanceBase::QueryPerformanceWin, PdhQuery Failed!"),
              3 * vec.size());
}

TEST_F(PerformanceMonitor, WithoutItsSignalTheMonitorNeitherSpinsNorFloods)
{
    CPerformanceBase::SetMakeSignal(FALSE);
    Start();
    auto tStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(CoreBase_PerformanceMonitor(TRUE, 5000));
    // Ten intervals of 50 ms: enough to see a monitor that stalls as well as one that loops
    // without waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t uLines = PerfLines(*m_pLog).size();
    long lMs =
        (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    EXPECT_GE(uLines, 3u);
    // For 500 ms the limit is 500 / 50 + 2 = 12 lines. The time is read after the lines are
    // counted, so a delay between the two only loosens it.
    EXPECT_LE((long)uLines, lMs / 50 + 2) << "at most one line per interval";

    // A new interval still samples at once, and the stop still ends the thread promptly.
    size_t uBefore = PerfLines(*m_pLog).size();
    ASSERT_TRUE(CoreBase_PerformanceMonitor(TRUE, 120000));
    // The limit of 1 s is shorter than the new 1.2 s interval, so the line can't be one that
    // waited for it.
    ASSERT_TRUE(WaitPerfLines(*m_pLog, uBefore + 1, 1000));
    auto tStop = std::chrono::steady_clock::now();
    ASSERT_TRUE(CoreBase_PerformanceMonitor(FALSE, 0));
    // The stop must interrupt the wait: sitting out the 1.2 s interval would exceed this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - tStop, std::chrono::milliseconds(300));
    EXPECT_FALSE(GetCoreGlobalCtrl()->GetPerformanceBase()->IsRunning());
}

TEST_F(PerformanceMonitor, TheLastStopEndsASamplingThread)
{
    Start();
    ASSERT_TRUE(CoreBase_PerformanceMonitor(TRUE, 5000));
    ASSERT_TRUE(WaitPerfLines(*m_pLog, 1));
    m_pLog->Detach();
    // Tells TearDown that the core is already stopped. The capture has to be detached while the
    // log service still exists.
    m_pLog.reset();
    // The monitor is still running here, so ending the core has to end its thread as well.
    ASSERT_TRUE(CoreBase_Fini());
    EXPECT_EQ(GetCoreGlobalCtrl()->GetPerformanceBase(), nullptr);
    EXPECT_FALSE(Interim_PerformanceMonitor(TRUE, 5000));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_ORDER_ERROR);
}

} // namespace
