/*
 * Samples the process's own thread count, virtual size and resident size from its status file on a
 * background thread and keeps the latest figures. Interim_PerformanceMonitor checks the interval
 * and passes it to PerformanceMonitorConfig, which builds the counter paths once and then starts,
 * re-times or stops the thread. m_csConfig serialises these control calls, while m_csSample guards
 * just the sample. Atomic flags, a post counter and a signal tell the thread to sample again or to
 * end.
 */
#include "PerformanceBase.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Marlo {

namespace {
/* The figures of the process status file, in the order of the counter paths. */
const char* const g_szCounterKey[PERFORMANCE_COUNTER_NUM] = {"Threads", "VmSize", "VmRSS"};
// A longer status text is cut off here, and a key beyond that point counts as missing.
const DWORD STATUS_READ_MAX = 8192;
/* Without a working signal the thread sleeps in steps of this many ms between looks at its flags. */
const DWORD WAIT_STEP_MS = 10;

/* The first query failure is logged once per process; a new monitor clears it. */
std::atomic<BOOL> g_bPdhErrorLogged{FALSE};

// Length of one interval unit in microseconds; with 1000 the interval is in milliseconds.
std::atomic<DWORD> g_dwTimeUnitUs{1000};
std::atomic<BOOL> g_bMakeSignal{TRUE};
/* Never destroyed: a monitor may still sample while the statics are torn down. */
VDL_Mutex& ProcRootMutex()
{
    static VDL_Mutex* s_pMutex = new VDL_Mutex;
    return *s_pMutex;
}
char g_szProcRoot[PERFORMANCE_PATH_LEN] = "/proc";

/* True for the caller that may write the process's one query-failure line. */
BOOL TakePdhErrorLine()
{
    return g_bPdhErrorLogged.exchange(TRUE) ? FALSE : TRUE;
}

/* The value that follows "Key:" at the start of a line, scaled to bytes when it is given in kB. */
BOOL ParseStatusValue(const char* szText, const char* szKey, double* pdValue, BOOL* pbKeyFound)
{
    size_t uKey = strlen(szKey);
    *pbKeyFound = FALSE;
    for (const char* pLine = szText; pLine != nullptr && *pLine != '\0';) {
        if (strncmp(pLine, szKey, uKey) == 0 && pLine[uKey] == ':') {
            *pbKeyFound = TRUE;
            char* pEnd = nullptr;
            // strtoull reports overflow through errno and does not clear it on success.
            errno = 0;
            unsigned long long u64 = strtoull(pLine + uKey + 1, &pEnd, 10);
            // pEnd still at the start means there were no digits. The key was found, though, and
            // *pbKeyFound lets PdhQuery log the two cases apart.
            if (pEnd == pLine + uKey + 1 || errno != 0) {
                return FALSE;
            }
            // "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152; "Threads: 12" has no unit and stays
            // 12.
            while (*pEnd == ' ' || *pEnd == '\t') {
                ++pEnd;
            }
            *pdValue = (double)u64 * (strncmp(pEnd, "kB", 2) == 0 ? 1024.0 : 1.0);
            return TRUE;
        }
        pLine = strchr(pLine, '\n');
        if (pLine != nullptr) {
            ++pLine;
        }
    }
    return FALSE;
}
} // namespace

void CPerformanceBase::SetTimeUnitUs(DWORD dwUs)
{
    g_dwTimeUnitUs.store(dwUs != 0 ? dwUs : 1000);
}

void CPerformanceBase::SetProcRoot(const char* szRoot)
{
    // A monitor copies the root when it builds its paths, so a change here does not reach one
    // already initialised.
    VDL_Guard lock(&ProcRootMutex());
    snprintf(g_szProcRoot, sizeof(g_szProcRoot), "%s", szRoot != nullptr ? szRoot : "/proc");
}

void CPerformanceBase::SetMakeSignal(BOOL bMake)
{
    g_bMakeSignal.store(bMake ? TRUE : FALSE);
}

CPerformanceBase::CPerformanceBase() : m_hThread(VDL_INVALID_THREAD), m_bSignalMade(FALSE), m_struSample{}
{
    for (auto& szPath : m_szCounterPath) {
        szPath = nullptr;
    }
    g_bPdhErrorLogged.store(FALSE);
    m_bSignalMade = g_bMakeSignal.load() && m_struSignal.Create();
    // A missing signal does not stop the monitor: WaitInterval then sleeps in short steps and
    // watches the flags.
    if (!m_bSignalMade) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CPerformanceBase::CPerformanceBase, Create m_struSignal Failed",
                          (int)getpid());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
}

CPerformanceBase::~CPerformanceBase()
{
    GetCoreGlobalCtrl()->UnregisterPerformance(this);
    {
        VDL_Guard lock(&m_csConfig);
        // The thread reads the paths and waits on the signal, so it has to be joined before either
        // is released.
        StopLocked();
    }
    FreePaths();
    m_struSignal.Destroy();
}

CPerformanceBase* CPerformanceBase::CreateRegistered()
{
    CPerformanceBase* pPerf = new (std::nothrow) CPerformanceBase();
    if (pPerf == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return nullptr;
    }
    if (GetCoreGlobalCtrl()->RegisterPerformance(pPerf) < 0) {
        // This runs the destructor, so UnregisterPerformance is called for an object that did not
        // get registered.
        delete pPerf;
        return nullptr;
    }
    return pPerf;
}

// Call it with the thread stopped, because PdhQuery reads the paths without a lock.
void CPerformanceBase::FreePaths()
{
    for (auto& szPath : m_szCounterPath) {
        delete[] szPath;
        szPath = nullptr;
    }
    m_bInit.store(FALSE);
}

BOOL CPerformanceBase::Init()
{
    VDL_Guard lock(&m_csConfig);
    return InitLocked();
}

// The caller holds m_csConfig. m_bInit is set after the last path is made, and a failure part way
// frees those already made, so the next call starts afresh.
BOOL CPerformanceBase::InitLocked()
{
    if (m_bInit.load()) {
        return TRUE;
    }
    char szRoot[PERFORMANCE_PATH_LEN] = {0};
    {
        VDL_Guard lock(&ProcRootMutex());
        memcpy(szRoot, g_szProcRoot, sizeof(szRoot));
    }
    for (int i = 0; i < PERFORMANCE_COUNTER_NUM; ++i) {
        // A null buffer of size 0 makes snprintf return the length without the terminator:
        // "/proc/1234/status:VmRSS" gives 23, so 24 bytes are allocated.
        int iNeed = snprintf(nullptr, 0, "%s/%d/status:%s", szRoot, (int)getpid(), g_szCounterKey[i]);
        if (iNeed <= 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "ZEPA_Performance_Monitor,CPerformanceBase::Start, PdhMakeCounterPath 1, Failed");
            StopLocked();
            FreePaths();
            return FALSE;
        }
        m_szCounterPath[i] = new (std::nothrow) char[iNeed + 1]();
        if (m_szCounterPath[i] == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "ZEPA_Performance_Monitor,CPerformanceBase::Start, PdhMakeCounterPath 2, Failed");
            StopLocked();
            FreePaths();
            return FALSE;
        }
        if (snprintf(m_szCounterPath[i], iNeed + 1, "%s/%d/status:%s", szRoot, (int)getpid(), g_szCounterKey[i]) !=
            iNeed) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "ZEPA_Performance_Monitor,CPerformanceBase::Start, PdhMakeCounterPath 3, Failed");
            StopLocked();
            FreePaths();
            return FALSE;
        }
    }
    m_bInit.store(TRUE);
    return TRUE;
}

BOOL CPerformanceBase::PerformanceMonitorConfig(BOOL bUse, DWORD dwInterval)
{
    VDL_Guard lock(&m_csConfig);
    if (!InitLocked()) {
        return FALSE;
    }
    if (dwInterval < PERFORMANCE_MIN_INTERVAL) {
        dwInterval = PERFORMANCE_MIN_INTERVAL;
    } else if (dwInterval > PERFORMANCE_MAX_INTERVAL) {
        dwInterval = PERFORMANCE_MAX_INTERVAL;
    }
    if (!bUse) {
        return StopLocked();
    }
    // A running monitor with an unchanged interval is left alone; StartLocked would force an extra
    // sample.
    if (dwInterval == m_dwInterval.load() && !m_bStopped.load()) {
        return TRUE;
    }
    m_dwInterval.store(dwInterval);
    return StartLocked();
}

BOOL CPerformanceBase::Start()
{
    VDL_Guard lock(&m_csConfig);
    return StartLocked();
}

BOOL CPerformanceBase::Stop()
{
    VDL_Guard lock(&m_csConfig);
    return StopLocked();
}

BOOL CPerformanceBase::StartLocked()
{
    if (!m_bInit.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPA_Performance_Monitor,CPerformanceBase::Start, Not Init");
        return FALSE;
    }
    if (m_bRunning.load()) {
        // The thread samples at once and then waits with the new interval.
        m_dwPostCount.fetch_add(1);
        // Without a signal the raised m_dwPostCount ends the wait at the next sleep step.
        m_struSignal.Post();
        return TRUE;
    }
    // Set before the thread exists, because QueryPerformance ends as soon as it finds the flag
    // FALSE.
    m_bRunning.store(TRUE);
    if (m_hThread == VDL_INVALID_THREAD) {
        m_hThread = VDL_Thread_Create(QueryPerformanceStatic, this, PERFORMANCE_THREAD_STACK);
        if (m_hThread == VDL_INVALID_THREAD) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "ZEPA_Performance_Monitor,CPerformanceBase::Start, VDL_Thread_Create Failed, syserror[%d]",
                CoreBase_GetSysLastError());
            m_bRunning.store(FALSE);
            return FALSE;
        }
    }
    m_bStopped.store(FALSE);
    return TRUE;
}

BOOL CPerformanceBase::StopLocked()
{
    if (!m_bRunning.load()) {
        return TRUE;
    }
    // The flag drops before the wake-up, so the woken thread finds it and leaves its loop.
    m_bRunning.store(FALSE);
    m_bStopped.store(TRUE);
    m_dwPostCount.fetch_add(1);
    m_struSignal.Post();
    if (m_hThread != VDL_INVALID_THREAD) {
        // Joins with m_csConfig held. The thread's own methods take m_csSample but not m_csConfig,
        // so they do not block on this.
        if (VDL_Thread_Wait(m_hThread) != 0) {
            return FALSE;
        }
        m_hThread = VDL_INVALID_THREAD;
    }
    return TRUE;
}

PERFORMANCE_SAMPLE CPerformanceBase::GetLastSample() const
{
    // All three figures are copied under one lock; each is 0 until its first reading succeeds.
    VDL_Guard lock(&m_csSample);
    return m_struSample;
}

void* CPerformanceBase::QueryPerformanceStatic(void* pParam)
{
    CPerformanceBase* pThis = static_cast<CPerformanceBase*>(pParam);
    if (pThis == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "ZEPA_Performance_Monitor,CPerformanceBase::QueryPerformanceStatic, param is NULL");
        return nullptr;
    }
    pThis->QueryPerformance();
    return nullptr;
}

void CPerformanceBase::QueryPerformance()
{
    // Posts left from an earlier run would cut the first wait short.
    while (m_bSignalMade && m_struSignal.TimedWait(0)) {
    }
    // Sampling precedes the wait, so the first figures come without waiting out an interval.
    while (m_bRunning.load()) {
        QueryPerformanceWin();
        PERFORMANCE_SAMPLE struSample = GetLastSample();
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_INF,
            "CPerformanceBase::QueryPerformance, ThreadCount[%d], VirtualBytes[%13d]KByte, WorkingSet[%13d]KByte",
            (int)struSample.dwThreadCount, (int)struSample.dwVirtualKB, (int)struSample.dwWorkingSetKB);
        WaitInterval();
    }
}

void CPerformanceBase::WaitInterval()
{
    // Read before the interval. If the interval changes just after it is loaded, the count changes
    // too and ends the loop, so the old value is not waited out.
    DWORD dwSeen = m_dwPostCount.load();
    UINT64 u64WaitUs = (UINT64)m_dwInterval.load() * g_dwTimeUnitUs.load();
    UINT64 u64Start = VDL_GetTimeTick();
    // A wait that returns early without a post (no signal, or a failed wait) goes on sleeping, so the
    // thread never samples more than once per interval.
    while (m_bRunning.load() && m_dwPostCount.load() == dwSeen) {
        UINT64 u64ElapsedUs = (VDL_GetTimeTick() - u64Start) * 1000;
        if (u64ElapsedUs >= u64WaitUs) {
            return;
        }
        // Rounded up so that a rest below 1 ms does not turn into a wait of 0: 1500 us left gives
        // 2 ms.
        UINT64 u64LeftMs = (u64WaitUs - u64ElapsedUs + 999) / 1000;
        if (m_bSignalMade) {
            if (m_struSignal.TimedWait((DWORD)u64LeftMs)) {
                return;
            }
            // Time is left although no post came, so the wait ended early; the short sleep keeps
            // this from becoming a busy loop.
            if (VDL_GetTimeTick() - u64Start < (u64WaitUs + 999) / 1000) {
                VDL_Sleep(WAIT_STEP_MS < u64LeftMs ? WAIT_STEP_MS : (DWORD)u64LeftMs);
            }
        } else {
            VDL_Sleep(WAIT_STEP_MS < u64LeftMs ? WAIT_STEP_MS : (DWORD)u64LeftMs);
        }
    }
}

void CPerformanceBase::QueryPerformanceWin()
{
    double adValue[PERFORMANCE_COUNTER_NUM] = {0};
    for (int i = 0; i < PERFORMANCE_COUNTER_NUM; ++i) {
        adValue[i] = PdhQuery(m_szCounterPath[i]);
        if (adValue[i] < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "ZEPA_Performance_Monitor,CPerformanceBase::QueryPerformanceWin, PdhQuery Failed!");
        }
    }
    // Locked after the file reads, so GetLastSample does not wait for them. A negative value marks
    // a failed reading and leaves the former figure in place.
    VDL_Guard lock(&m_csSample);
    if (adValue[0] >= 0) {
        m_struSample.dwThreadCount = (DWORD)adValue[0];
    }
    if (adValue[1] >= 0) {
        // Bytes back to KB: 2097152 becomes 2048.
        m_struSample.dwVirtualKB = (DWORD)(adValue[1] / 1024);
    }
    if (adValue[2] >= 0) {
        m_struSample.dwWorkingSetKB = (DWORD)(adValue[2] / 1024);
    }
}

double CPerformanceBase::PdhQuery(const char* szPath)
{
    if (szPath == nullptr) {
        return -1;
    }
    // The last colon is the separator, since the root directory may contain colons itself while
    // the keys do not.
    const char* pSep = strrchr(szPath, ':');
    if (pSep == nullptr || pSep == szPath || (size_t)(pSep - szPath) >= PERFORMANCE_PATH_LEN + 32) {
        if (TakePdhErrorLine()) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "ZEPA_Performance_Monitor,CPerformanceBase::PdhQuery, PdhAddCounter Failed,Counter Path: %s", szPath);
        }
        return -1;
    }
    char szFile[PERFORMANCE_PATH_LEN + 32] = {0};
    memcpy(szFile, szPath, (size_t)(pSep - szPath));

    VDL_FILE_T hFile = VDL_OpenFile(szFile, VDL_FILE_READ);
    if (hFile == VDL_INVALID_FILE) {
        if (TakePdhErrorLine()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "ZEPA_Performance_Monitor,CPerformanceBase::PdhQuery, PdhOpenQuery Failed");
        }
        return -1;
    }
    // The extra zeroed byte ends the text even when all STATUS_READ_MAX bytes are read.
    char* pText = new (std::nothrow) char[STATUS_READ_MAX + 1]();
    if (pText == nullptr) {
        VDL_CloseFile(hFile);
        return -1;
    }
    int iTotal = 0;
    int iRead = 0;
    // One read may return less than the whole text. The loop ends at 0 for the end of the file, at
    // a negative result for an error, or at the limit.
    while (iTotal < (int)STATUS_READ_MAX &&
           (iRead = VDL_ReadFile(hFile, pText + iTotal, (int)STATUS_READ_MAX - iTotal)) > 0) {
        iTotal += iRead;
    }
    VDL_CloseFile(hFile);
    double dValue = -1;
    BOOL bKeyFound = FALSE;
    if (iRead < 0) {
        if (TakePdhErrorLine()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "ZEPA_Performance_Monitor,CPerformanceBase::PdhQuery, PdhCollectQueryData Failed, "
                              "ret[0x%X], Counter Path: %s",
                              (unsigned)VDL_GetLastError(), szPath);
        }
    } else if (!ParseStatusValue(pText, pSep + 1, &dValue, &bKeyFound)) {
        dValue = -1;
        if (TakePdhErrorLine()) {
            if (bKeyFound) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "ZEPA_Performance_Monitor,CPerformanceBase::PdhQuery, PdhGetFormattedCounterValue "
                                  "Failed,Counter Path: %s",
                                  szPath);
            } else {
                CoreBase_WriteLog(
                    ENUM_LOG_LEVEL_ERR,
                    "ZEPA_Performance_Monitor,CPerformanceBase::PdhQuery, PdhAddCounter Failed,Counter Path: %s",
                    szPath);
            }
        }
    }
    delete[] pText;
    return dValue;
}

} // namespace Marlo

BOOL Interim_PerformanceMonitor(BOOL nUsePerfmMonitor, DWORD dwMonitorInterval)
{
    Marlo::CPerformanceBase* pPerf = GetCoreGlobalCtrl()->GetPerformanceBase();
    if (pPerf == nullptr) {
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_PerformanceMonitor, pHandle is NULL");
        return FALSE;
    }
    // 0 asks for the shortest interval, so a caller who just wants to stop can pass 0. Any other
    // value outside the limits is refused, even for a stop.
    if (dwMonitorInterval == 0) {
        dwMonitorInterval = PERFORMANCE_MIN_INTERVAL;
    }
    if (dwMonitorInterval < PERFORMANCE_MIN_INTERVAL || dwMonitorInterval > PERFORMANCE_MAX_INTERVAL) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_PerformanceMonitor, Invalid Param dwMonitorInterval[%d]",
                          (int)dwMonitorInterval);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!pPerf->PerformanceMonitorConfig(nUsePerfmMonitor, dwMonitorInterval)) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CoreBase_PerformanceMonitor, PerformanceMonitorConfig Failed, nUsePerfmMonitor[%d], dwMonitorInterval[%d]",
            (int)nUsePerfmMonitor, (int)dwMonitorInterval);
        return FALSE;
    }
    return TRUE;
}
