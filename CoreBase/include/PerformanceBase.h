/* The performance monitor: while switched on, a thread writes the process's thread count, virtual size
 * and resident size into the log at a fixed interval. The figures come from the process's status file
 * under /proc. The core control object makes one monitor in its first start and deletes it in its last. */
#ifndef PERFORMANCE_BASE_H
#define PERFORMANCE_BASE_H

#include "CoreSignal.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>

/* Interval limits in milliseconds; 0 asks for the shortest. */
#define PERFORMANCE_MIN_INTERVAL 5000u
#define PERFORMANCE_MAX_INTERVAL 120000u
#define PERFORMANCE_THREAD_STACK 131072u
#define PERFORMANCE_COUNTER_NUM 3
#define PERFORMANCE_PATH_LEN 128

/* Switches the core's monitor on (bUse nonzero) or off, with the interval in ms (0 means 5000).
 * 0 with last error 12 when there is no monitor, 17 for an interval outside 5000 to 120000. */
BOOL Interim_PerformanceMonitor(BOOL nUsePerfmMonitor, DWORD dwMonitorInterval);

namespace Marlo {

/* One sample; the sizes in kilobytes. */
typedef struct PERFORMANCE_SAMPLE {
    DWORD dwThreadCount;
    DWORD dwVirtualKB;
    DWORD dwWorkingSetKB;
} PERFORMANCE_SAMPLE;

class CPerformanceBase {
public:
    CPerformanceBase();
    /* Leaves the registry, stops the thread, frees the signal. */
    ~CPerformanceBase();
    CPerformanceBase(const CPerformanceBase&) = delete;
    CPerformanceBase& operator=(const CPerformanceBase&) = delete;

    /* A new monitor entered in the core control's registry; null when it cannot be made or the registry
     * refuses it. */
    static CPerformanceBase* CreateRegistered();

    BOOL PerformanceMonitorConfig(BOOL bUse, DWORD dwInterval);
    /* Builds the counter paths. */
    BOOL Init();
    BOOL Start();
    BOOL Stop();

    BOOL IsRunning() const { return m_bRunning.load(); }
    DWORD GetInterval() const { return m_dwInterval.load(); }
    /* The last sample taken. */
    PERFORMANCE_SAMPLE GetLastSample() const;

    /* One figure of the process status: the value of the counter path, -1 on failure. */
    double PdhQuery(const char* szPath);

    /* ---- for tests ---- */
    /* Microseconds per millisecond of interval (0 restores 1000), so a test can run many intervals. */
    static void SetTimeUnitUs(DWORD dwUs);
    /* The directory holding the process directories (null restores "/proc"), read by Init. */
    static void SetProcRoot(const char* szRoot);
    /* Monitors constructed while this is off get no signal, as when its creation fails. */
    static void SetMakeSignal(BOOL bMake);

private:
    static void* QueryPerformanceStatic(void* pParam);
    void QueryPerformance();
    void QueryPerformanceWin();
    /* Waits for the interval or a post; without a working signal it sleeps in short steps. */
    void WaitInterval();
    BOOL InitLocked();
    BOOL StartLocked();
    BOOL StopLocked();
    void FreePaths();

    std::atomic<BOOL> m_bInit{FALSE};
    std::atomic<BOOL> m_bRunning{FALSE};
    std::atomic<BOOL> m_bStopped{TRUE};
    VDL_THREAD_T m_hThread;
    std::atomic<DWORD> m_dwInterval{0};
    CCoreSignal m_struSignal;
    BOOL m_bSignalMade;
    std::atomic<DWORD> m_dwPostCount{0};
    /* Thread count, virtual bytes, working set. */
    char* m_szCounterPath[PERFORMANCE_COUNTER_NUM];

    /* One configuration at a time (the application's thread and the stream server's housekeeping). */
    VDL_Mutex m_csConfig;
    mutable VDL_Mutex m_csSample;
    PERFORMANCE_SAMPLE m_struSample;
};

} // namespace Marlo

#endif
