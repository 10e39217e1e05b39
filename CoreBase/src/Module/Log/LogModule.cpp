/*
 * Turns log calls into finished text lines and brings them to the outputs on a writer thread. The
 * logging thread tests the level, builds the line on its own stack and lets PushLog copy it into a
 * ring; WriteThreadLoop takes the whole queue at once and WritePass serves console, debugger,
 * callback and file. Raw lines skip the queue and go straight to the file. The writer starts with
 * the first accepted line, and StopWriteThread drains it, joins it and closes the file output.
 * Where the control and ring locks nest, the control lock comes first.
 */
#include "LogModule.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogFileUtil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace Marlo {

using LogFileUtil::CopyField;
using LogFileUtil::LOG_MAX_DIR_ARG;

namespace {

// Entries reserved for the queue and for the writer's own vector. The two are swapped on each
// pass, so up to this many entries need no allocation while the ring lock is held.
const DWORD LOG_QUEUE_RESERVE = 4096;

// *piLen must be the exact length of the returned text, since BuildPrefix copies that many
// characters without looking for a terminator.
const char* LevelName(int iLevel, int* piLen)
{
    switch (iLevel) {
    case ENUM_LOG_LEVEL_ERR:
        *piLen = 3;
        return "ERR";
    case ENUM_LOG_LEVEL_DBG:
        *piLen = 3;
        return "DBG";
    case ENUM_LOG_LEVEL_INF:
        *piLen = 3;
        return "INF";
    default:
        *piLen = 7;
        return "DISABLE";
    }
}

/* The broken-down local time of the current second, per thread: localtime_r runs once a second,
 * not once a line. */
struct LOCAL_SECOND {
    time_t tSec;
    // FALSE when localtime_r failed for tSec; the lines of that second then get the fallback
    // prefix.
    BOOL bValid;
    struct tm stTm;
};
// Starts at second -1, so the first line of each thread fills it. Being per thread, it needs no
// lock.
thread_local LOCAL_SECOND t_stSecond = {static_cast<time_t>(-1), FALSE, {}};

inline char* PutDigits(char* p, unsigned uValue, int iWidth)
{
    // Fills from the right and pads with zeros: 7 in width 3 gives "007". Digits beyond the width
    // are lost, so callers pass values that fit.
    for (int i = iWidth - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + uValue % 10);
        uValue /= 10;
    }
    return p + iWidth;
}

/* Writes the line prefix at szBuf (room for LOGMODULE_LINE_ROOM characters); its length. */
int BuildPrefix(char* szBuf, int iLevel)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Only the broken-down time is reused; the milliseconds are taken from ts for each line.
    if (ts.tv_sec != t_stSecond.tSec) {
        t_stSecond.tSec = ts.tv_sec;
        t_stSecond.bValid = localtime_r(&ts.tv_sec, &t_stSecond.stTm) != nullptr ? TRUE : FALSE;
    }
    int iNameLen = 0;
    const char* szName = LevelName(iLevel, &iNameLen);
    const struct tm& tm = t_stSecond.stTm;
    const int iYear = tm.tm_year + 1900;
    // The year is written with exactly four digits, so anything outside 0 to 9999 goes to the
    // fallback text.
    if (!t_stSecond.bValid || iYear < 0 || iYear > 9999) {
        int n = snprintf(szBuf, LOGMODULE_LINE_ROOM, "[LocalTime out of range][%s] ", szName);
        return n;
    }
    // A normal prefix has the form "[YYYY-MM-DD hh:mm:ss.mmm][ERR] ". That is 25 characters for
    // the time and 6 for the level, 31 in all, or 35 with "DISABLE".
    char* p = szBuf;
    *p++ = '[';
    p = PutDigits(p, static_cast<unsigned>(iYear), 4);
    *p++ = '-';
    p = PutDigits(p, static_cast<unsigned>(tm.tm_mon + 1), 2);
    *p++ = '-';
    p = PutDigits(p, static_cast<unsigned>(tm.tm_mday), 2);
    *p++ = ' ';
    p = PutDigits(p, static_cast<unsigned>(tm.tm_hour), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<unsigned>(tm.tm_min), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<unsigned>(tm.tm_sec), 2);
    *p++ = '.';
    p = PutDigits(p, static_cast<unsigned>(ts.tv_nsec / 1000000), 3);
    *p++ = ']';
    *p++ = '[';
    memcpy(p, szName, static_cast<size_t>(iNameLen));
    p += iNameLen;
    *p++ = ']';
    *p++ = ' ';
    *p = '\0';
    return static_cast<int>(p - szBuf);
}

/* Prefix and formatted text; the line length with CR LF, or -1 when the line does not fit. */
int BuildFormattedLine(char (&szLine)[LOGMODULE_LINE_MAX + 1], int iLevel, const char* szFormat, va_list args)
{
    const int iPrefix = BuildPrefix(szLine, iLevel);
    if (iPrefix < 0 || iPrefix >= LOGMODULE_LINE_ROOM) {
        return -1;
    }
    const int iRoom = LOGMODULE_LINE_ROOM - iPrefix;
    const int n = vsnprintf(szLine + iPrefix, static_cast<size_t>(iRoom), szFormat, args);
    // A text that does not fit with its terminator is refused, not cut. After a prefix of 31
    // characters, up to LOGMODULE_LINE_ROOM - 32 characters of text pass.
    if (n < 0 || n >= iRoom) {
        return -1;
    }
    int iLen = iPrefix + n;
    // The CR overwrites the terminator that vsnprintf wrote, so a new one is set after the LF.
    szLine[iLen++] = '\r';
    szLine[iLen++] = '\n';
    szLine[iLen] = '\0';
    return iLen;
}

CLogService* CoreLog()
{
    return CCoreGlobalCtrlBase::GetLogService();
}

/* Accepted, built and queued on the core log: the line length, or -1. While the core's log-output
 * hook is set, the line goes to the hook instead, whatever its level and the outputs. */
int WriteCoreLogV(int iLevel, const char* szFile, int iLine, const char* szFormat, va_list args)
{
    CLogService* pLog = CoreLog();
    // There may be no core log at the time of the call; the line is then refused without touching
    // anything.
    if (pLog == nullptr || szFormat == nullptr) {
        return -1;
    }
    const CORE_LOG_OUTPUT_HOOK fnHook = GetCoreGlobalCtrl()->GetLogOutputHook();
    // With a hook only a valid service with a running writer is asked for, and the writer is
    // started here if need be. Without one, Accept tests level and outputs before any text is
    // built.
    const BOOL bTaken = fnHook != nullptr ? (pLog->IsValid() && (pLog->IsWriterRunning() || pLog->StartWriteThread()))
                                          : pLog->Accept(iLevel);
    if (!bTaken) {
        return -1;
    }
    char szLine[LOGMODULE_LINE_MAX + 1];
    const int iLen = BuildFormattedLine(szLine, iLevel, szFormat, args);
    if (iLen < 0) {
        return -1;
    }
    if (fnHook != nullptr) {
        // The hook runs on the logging thread and gets the text in this function's stack buffer,
        // so the pointer is good only during the call.
        fnHook(iLevel, szFile, iLine, szLine);
        return iLen;
    }
    return pLog->PushLog(szLine, static_cast<DWORD>(iLen), iLevel) ? iLen : -1;
}

/* Copies at most LOGMODULE_LINE_MAX bytes of a line, stopping at a zero byte; the terminated length. */
DWORD CopyLineText(char (&szOut)[LOGMODULE_LINE_MAX + 1], const char* pLine, DWORD dwLen)
{
    DWORD n = 0;
    const DWORD dwMax = dwLen < LOGMODULE_LINE_MAX ? dwLen : LOGMODULE_LINE_MAX;
    while (n < dwMax && pLine[n] != '\0') {
        szOut[n] = pLine[n];
        n++;
    }
    szOut[n] = '\0';
    return n;
}

} // namespace

/* ------------------------------------------------------------------ construction */

CLogService::CLogService()
    : m_bValid(FALSE), m_bSemMade(FALSE), m_hSem(nullptr), m_iFileMode(LOGMODULE_FILE_MODE_NONE),
      m_iSavedFileMode(LOGMODULE_FILE_MODE_NONE), m_iSavedLevel(0), m_dwPriority(1), m_bDirChanged(FALSE),
      m_dwMaxFileSize(LOGMODULE_DEFAULT_FILE_SIZE), m_wReservedNum(10), m_wCompressNum(50), m_bConsoleHeaderDue(TRUE),
      m_bDebuggerHeaderDue(TRUE), m_hWriteThread(VDL_INVALID_THREAD), m_pRing(nullptr), m_dwWritePos(0),
      m_dwFreeCount(0), m_dwLogFileReserved(10), m_hFile(VDL_INVALID_FILE), m_dwLogIndex(0), m_bWritingHeader(FALSE),
      m_i64NextNameMs(0), m_bZipFine(FALSE), m_dwZipReserved(10), m_dwZipTrigger(50), m_fnCallBack(nullptr),
      m_pCallBackUser(nullptr), m_fnHeaderCallBack(nullptr), m_pHeaderUser(nullptr)
{
    m_szLogDir[0] = '\0';
    m_szSavedLogDir[0] = '\0';
    m_szCurFileName[0] = '\0';
    m_szHeader[0] = '\0';
    CopyField(m_szPrefix, LOGMODULE_DEFAULT_PREFIX);

    // Without the semaphore the writer could not be woken. m_bValid then stays FALSE, and the
    // methods that start the writer, queue lines or change settings refuse to work.
    if (VDL_SemCreate(&m_hSem, 0) == 0) {
        m_bSemMade = TRUE;
        m_bValid = TRUE;
    }
}

CLogService::~CLogService()
{
    if (!m_bValid) {
        return;
    }
    // m_bValid must still be TRUE here and for the next call, because both do nothing on an
    // invalid service. The semaphore goes last, as stopping the writer posts it.
    StopWriteThread();
    /* Raw lines may have opened a file while the writer never ran. */
    SetLogToFile(FALSE, nullptr, 0, LOGMODULE_FILE_MODE_NONE);
    m_bValid = FALSE;
    VDL_SemDestroy(&m_hSem);
}

/* ------------------------------------------------------------------ acceptance and queueing */

BOOL CLogService::CheckLevel(int iLevel) const
{
    // One of the two thresholds is enough: with m_iLevel 1 and m_iCallBackLevel 3, a line of level
    // 3 is accepted for the callback's sake. WritePass later keeps such lines out of the file.
    return (iLevel <= m_iLevel.load(std::memory_order_relaxed) ||
            iLevel <= m_iCallBackLevel.load(std::memory_order_relaxed))
               ? TRUE
               : FALSE;
}

BOOL CLogService::HasOutput() const
{
    // The flags are read without a lock, so the answer holds for the moment only. The writer asks
    // again before it hands out a pass.
    return (m_bConsole.load(std::memory_order_relaxed) || m_bDebugger.load(std::memory_order_relaxed) ||
            m_bFileOutput.load(std::memory_order_relaxed) || m_bHasCallBack.load(std::memory_order_relaxed))
               ? TRUE
               : FALSE;
}

BOOL CLogService::Accept(int iLevel)
{
    if (!m_bValid || !CheckLevel(iLevel) || !HasOutput()) {
        return FALSE;
    }
    // The usual path takes no lock. Only when no writer runs does the line go through
    // StartWriteThread, which is how the writer comes to life.
    if (IsWriterRunning()) {
        return TRUE;
    }
    return StartWriteThread();
}

// Copies one finished line into the ring and queues a reference to it. It never waits for room: a
// line that finds too little free space, or a writer that is stopping, is dropped and counted.
BOOL CLogService::PushLog(const char* pLine, DWORD dwLen, int iLevel)
{
    if (!m_bValid || pLine == nullptr || dwLen == 0 || dwLen > LOGMODULE_LINE_MAX) {
        return FALSE;
    }
    BOOL bWake = FALSE;
    {
        CMemSpinGuard guard(m_csRingLock);
        // The state is tested under the ring lock, which StopWriteThread also holds while changing
        // it. A line is therefore either queued before the stop and still written, or refused.
        if (m_iWriterState.load(std::memory_order_relaxed) != WRITER_RUNNING || m_bStopRequested.load() ||
            m_pRing == nullptr || m_dwFreeCount < dwLen) {
            m_dwDropCount.fetch_add(1, std::memory_order_relaxed);
            return FALSE;
        }
        /* The writer needs a wake only for the first line after it took the queue, and only when
         * it waits (it looks at the queue after saying so, so no line is left waiting). */
        bWake = m_vecQueue.empty() ? TRUE : FALSE;
        try {
            const DWORD dwTail = LOGMODULE_RING_SIZE - m_dwWritePos;
            // The line crosses the ring's end and is queued as parts 1 and 2. With 3 bytes left at
            // the end and a line of 8, 3 bytes go to the end, 5 to the start, and the next line
            // begins at position 5. Both entries are added under one lock, so they stay
            // neighbours.
            if (dwTail < dwLen) {
                memcpy(m_pRing + m_dwWritePos, pLine, dwTail);
                m_vecQueue.push_back({m_pRing + m_dwWritePos, dwTail, iLevel, 1});
                memcpy(m_pRing, pLine + dwTail, dwLen - dwTail);
                m_vecQueue.push_back({m_pRing, dwLen - dwTail, iLevel, 2});
                m_dwWritePos = dwLen - dwTail;
            } else {
                memcpy(m_pRing + m_dwWritePos, pLine, dwLen);
                m_vecQueue.push_back({m_pRing + m_dwWritePos, dwLen, iLevel, 0});
                m_dwWritePos += dwLen;
                // A line that fills the tail exactly ends here, and the position must go back to 0
                // so that it stays inside the ring.
                if (m_dwWritePos == LOGMODULE_RING_SIZE) {
                    m_dwWritePos = 0;
                }
            }
        } catch (...) {
            /* Keep the queue whole: a first part whose second part could not be queued goes too. */
            if (!m_vecQueue.empty() && m_vecQueue.back().iPart == 1) {
                // m_dwWritePos moves only after the entries are queued, so dropping the first part
                // is all that has to be undone.
                m_vecQueue.pop_back();
            }
            m_dwDropCount.fetch_add(1, std::memory_order_relaxed);
            return FALSE;
        }
        m_dwFreeCount -= dwLen;
        if (bWake) {
            m_dwQueued.store(1);
        }
    }
    // Posted after the ring lock is released, so the writer does not wake only to wait for it.
    // This side sets m_dwQueued and then reads m_bWriterWaiting, the writer sets its flag and then
    // reads m_dwQueued; so at least one of them sees the other's store.
    if (bWake && m_bWriterWaiting.load()) {
        VDL_SemPost(&m_hSem);
    }
    return TRUE;
}

/* ------------------------------------------------------------------ writer thread */

BOOL CLogService::IsWriterThread() const
{
    // 0 means that no writer loop is running. The loop stores its id at the start and clears it at
    // the end.
    const UINT64 u64Tid = m_u64WriterTid.load();
    return (u64Tid != 0 && u64Tid == VDL_GetCurrentThreadId()) ? TRUE : FALSE;
}

BOOL CLogService::StartWriteThread()
{
    if (!m_bValid) {
        return FALSE;
    }
    // Several logging threads may find no writer at once. This lock lets one of them start it, and
    // the others then see it running.
    VDL_Guard guard(&m_csCtrlLock);
    const int iState = m_iWriterState.load();
    if (iState == WRITER_RUNNING) {
        /* Another line started it first: this one goes in as well. */
        return TRUE;
    }
    if (iState == WRITER_STOPPING) {
        /* A writer that stopped itself has ended: join it and start afresh. Any other stop is still
         * in progress, and lines offered meanwhile are dropped. */
        if (!m_bSelfStop.load() || !m_bWriterDone.load()) {
            m_dwDropCount.fetch_add(1, std::memory_order_relaxed);
            return FALSE;
        }
        // The thread has left its loop, so this wait is short. It has to be joined before
        // m_hWriteThread is overwritten, or the handle would be lost.
        VDL_Thread_Wait(m_hWriteThread);
        m_hWriteThread = VDL_INVALID_THREAD;
        m_bSelfStop.store(FALSE);
        CMemSpinGuard ring(m_csRingLock);
        m_vecQueue.clear();
        m_iWriterState.store(WRITER_STOPPED);
    }
    {
        CMemSpinGuard ring(m_csRingLock);
        // The ring is kept when a writer stopped itself, so it is allocated only when there is
        // none.
        if (m_pRing == nullptr) {
            m_pRing = new (std::nothrow) char[LOGMODULE_RING_SIZE];
            if (m_pRing == nullptr) {
                return FALSE;
            }
            try {
                m_vecQueue.reserve(LOG_QUEUE_RESERVE);
            } catch (...) {
            }
        }
        // All of this is set before the thread exists. A stop request left from the last run would
        // make the new loop end as soon as it found the queue empty.
        m_dwWritePos = 0;
        m_dwFreeCount = LOGMODULE_RING_PASS;
        m_vecQueue.clear();
        m_bStopRequested.store(FALSE);
        m_bWriterDone.store(FALSE);
        // Set before the thread is created, so other threads can queue lines at once; the loop
        // finds them on its first pass.
        m_iWriterState.store(WRITER_RUNNING, std::memory_order_release);
    }
    m_hWriteThread = VDL_Thread_Create(WriteThread, this, LOGMODULE_WRITER_STACK);
    if (m_hWriteThread == VDL_INVALID_THREAD) {
        // No thread came up to read the ring, so lines queued in the meantime are thrown away with
        // it and the state goes back. The next accepted line tries again.
        CMemSpinGuard ring(m_csRingLock);
        m_iWriterState.store(WRITER_STOPPED);
        delete[] m_pRing;
        m_pRing = nullptr;
        m_vecQueue.clear();
        return FALSE;
    }
    return TRUE;
}

// Ends the writer after it has written what is queued, then releases the ring and closes the file
// output. When it returns TRUE on another thread the writer is gone; on the writer thread itself
// the end is only requested.
BOOL CLogService::StopWriteThread()
{
    if (!m_bValid) {
        return FALSE;
    }
    if (IsWriterThread()) {
        /* Called from an output on the writer itself: it cannot wait for itself. It ends after this
         * pass; the next start or stop joins it. */
        VDL_Guard guard(&m_csCtrlLock);
        if (m_iWriterState.load() == WRITER_RUNNING) {
            CMemSpinGuard ring(m_csRingLock);
            m_iWriterState.store(WRITER_STOPPING);
            m_bStopRequested.store(TRUE);
            m_bSelfStop.store(TRUE);
        }
        return TRUE;
    }
    /* Stops are serialised by their own lock, so that no lock a logging thread needs (control, ring,
     * file) is held while the writer drains and is joined. */
    VDL_Guard stop(&m_csStopLock);
    VDL_THREAD_T hThread = VDL_INVALID_THREAD;
    {
        VDL_Guard guard(&m_csCtrlLock);
        const int iState = m_iWriterState.load();
        if (iState == WRITER_STOPPED) {
            return TRUE;
        }
        if (iState == WRITER_RUNNING) {
            // The ring lock makes the change of state a clean cut for PushLog: nothing is queued
            // behind it, so the writer's last pass covers every accepted line.
            CMemSpinGuard ring(m_csRingLock);
            m_iWriterState.store(WRITER_STOPPING);
            m_bStopRequested.store(TRUE);
        }
        // The handle is taken out under the control lock, so the thread is joined only once.
        hThread = m_hWriteThread;
        m_hWriteThread = VDL_INVALID_THREAD;
    }
    // Ends the timed wait early; without it the writer would notice the stop only when its wait
    // ran out.
    VDL_SemPost(&m_hSem);
    if (hThread != VDL_INVALID_THREAD) {
        VDL_Thread_Wait(hThread);
    }
    // Runs after the join because the writer reads its lines directly from the ring.
    ReleaseWriterResources();
    {
        VDL_Guard guard(&m_csCtrlLock);
        m_bSelfStop.store(FALSE);
        m_bStopRequested.store(FALSE);
        // Comes last: until then StartWriteThread sees a stop in progress and does not set up a
        // new ring while the old one is being released.
        m_iWriterState.store(WRITER_STOPPED, std::memory_order_release);
    }
    return TRUE;
}

// May be called only once the writer has ended. The file output is switched off as well, so it has
// to be set again before a later writer can write to a file.
void CLogService::ReleaseWriterResources()
{
    SetLogToFile(FALSE, nullptr, 0, LOGMODULE_FILE_MODE_NONE);
    {
        CMemSpinGuard ring(m_csRingLock);
        m_vecQueue.clear();
        m_dwQueued.store(0);
        delete[] m_pRing;
        m_pRing = nullptr;
        m_dwWritePos = 0;
        m_dwFreeCount = 0;
    }
    VDL_Guard file(&m_csFileLock);
    m_dwLogIndex = 0;
    m_szCurFileName[0] = '\0';
}

void* CLogService::WriteThread(void* pParam)
{
    // pParam is the service that StartWriteThread passed on, so the service must outlive the
    // thread. The destructor sees to that by stopping the writer first.
    static_cast<CLogService*>(pParam)->WriteThreadLoop();
    return nullptr;
}

void CLogService::WriteThreadLoop()
{
    m_u64WriterTid.store(VDL_GetCurrentThreadId());
    // Swapped with m_vecQueue on each pass. Producers can go on queueing while this one is
    // written, and the two buffers are used in turn.
    std::vector<LOG_ENTRY> vecTaken;
    try {
        vecTaken.reserve(LOG_QUEUE_RESERVE);
    } catch (...) {
    }
    for (;;) {
        // Has to be set before m_dwQueued is read below. The other way round, a line queued in
        // between would post no wake and would lie until the wait ran out.
        m_bWriterWaiting.store(TRUE);
        if (!m_bStopRequested.load()) {
            /* Lines that came during the last pass are taken after a short pause, so that under load
             * a pass takes many lines and the ring is not shared with the producers line by line. */
            VDL_SemTimedWait(&m_hSem, m_dwQueued.load() != 0 ? LOGMODULE_WRITER_BATCH_MS : LOGMODULE_WRITER_WAIT_MS);
        }
        m_bWriterWaiting.store(FALSE);
        {
            CMemSpinGuard ring(m_csRingLock);
            if (m_vecQueue.empty()) {
                // The loop ends only when a stop is requested and the queue is empty, so lines
                // accepted before the stop are still taken.
                if (m_bStopRequested.load()) {
                    break;
                }
                continue;
            }
            vecTaken.swap(m_vecQueue);
            m_dwQueued.store(0);
            // The space is given back while the taken lines still lie in the ring. They use at
            // most LOGMODULE_RING_PASS bytes and new lines as many again, so twice that value must
            // not exceed LOGMODULE_RING_SIZE, or producers would overwrite lines that are not yet
            // written.
            m_dwFreeCount = LOGMODULE_RING_PASS;
        }
        // Lines whose last output went away in the meantime are discarded.
        if (HasOutput()) {
            WritePass(vecTaken);
        }
        // The vector goes back as the new queue with the next swap, so it must be empty; clear
        // keeps its capacity.
        vecTaken.clear();
    }
    FlushLogFile();
    if (m_bSelfStop.load()) {
        /* Stopped from one of its own outputs: what a stop does to the file output is done here, as
         * nobody waits for this thread. */
        SetLogToFile(FALSE, nullptr, 0, LOGMODULE_FILE_MODE_NONE);
        VDL_Guard file(&m_csFileLock);
        m_dwLogIndex = 0;
        m_szCurFileName[0] = '\0';
    }
    m_u64WriterTid.store(0);
    // Set last, as StartWriteThread takes it as the sign that a writer that stopped itself can be
    // joined.
    m_bWriterDone.store(TRUE);
}

// Hands one batch to the outputs in the order of queueing. Which outputs are on is read once, so a
// switch made meanwhile takes effect with the next pass; the file and the callback are checked
// once more when they are written.
void CLogService::WritePass(std::vector<LOG_ENTRY>& vecEntries)
{
    const BOOL bConsole = m_bConsole.load();
    const BOOL bDebugger = m_bDebugger.load();
    const BOOL bFile = m_bFileOutput.load();
    const BOOL bCallBack = m_bHasCallBack.load();
    // Lines that touch in the ring are gathered and written to the file in one call: three lines
    // of 40 bytes each become one write of 120.
    const char* pRun = nullptr;
    DWORD dwRun = 0;
    char szJoined[LOGMODULE_LINE_MAX + 1];
    char szText[LOGMODULE_LINE_MAX + 1];

    for (size_t i = 0; i < vecEntries.size();) {
        const LOG_ENTRY& stEntry = vecEntries[i];
        size_t uParts = 1;
        const char* pLine = stEntry.pAddr;
        DWORD dwLen = stEntry.dwLen;
        if (stEntry.iPart == 1 && i + 1 < vecEntries.size() && vecEntries[i + 1].iPart == 2) {
            /* A line that straddles the ring's end goes out whole. */
            const LOG_ENTRY& stRest = vecEntries[i + 1];
            // Both parts come from one line that PushLog limited to LOGMODULE_LINE_MAX, so
            // together they fit into szJoined.
            memcpy(szJoined, stEntry.pAddr, stEntry.dwLen);
            memcpy(szJoined + stEntry.dwLen, stRest.pAddr, stRest.dwLen);
            dwLen = stEntry.dwLen + stRest.dwLen;
            pLine = szJoined;
            uParts = 2;
        }
        if (bConsole) {
            OutputToConsole(pLine, dwLen);
        }
        if (bDebugger || bCallBack) {
            // Debugger and callback need terminated text, which the bytes in the ring are not.
            const DWORD dwText = CopyLineText(szText, pLine, dwLen);
            if (bDebugger) {
                OutputToDebugger(szText);
            }
            if (bCallBack) {
                OutputToCallBack(szText, dwText, stEntry.iLevel);
            }
        }
        if (bFile) {
            // The file gets the parts from the ring itself and not the joined copy. The second
            // part lies at the ring's start and opens a new run, and as the runs are written in
            // order the line is whole in the file.
            for (size_t k = i; k < i + uParts; ++k) {
                const LOG_ENTRY& stPart = vecEntries[k];
                // With a callback the batch can hold lines accepted only for its level, so each
                // one is tested against the file's level and written on its own.
                if (bCallBack) {
                    if (stPart.iLevel <= m_iLevel.load()) {
                        WriteLogFile(stPart.pAddr, stPart.dwLen);
                    }
                } else if (pRun != nullptr && stPart.pAddr == pRun + dwRun) {
                    dwRun += stPart.dwLen;
                } else {
                    if (pRun != nullptr) {
                        WriteLogFile(pRun, dwRun);
                    }
                    pRun = stPart.pAddr;
                    dwRun = stPart.dwLen;
                }
            }
        }
        i += uParts;
    }
    // The last run has no following line to trigger its writing.
    if (pRun != nullptr) {
        WriteLogFile(pRun, dwRun);
    }
    if (bConsole) {
        fflush(stdout);
    }
    FlushLogFile();
}

void CLogService::OutputToConsole(const char* pLine, DWORD dwLen)
{
    if (m_bConsoleHeaderDue) {
        // The flag is cleared even when no header is set, so a header given later is not put in
        // between lines. The lock is needed because SetLogFileHeader changes the text from other
        // threads.
        m_bConsoleHeaderDue = FALSE;
        VDL_Guard file(&m_csFileLock);
        if (m_szHeader[0] != '\0') {
            fputs(m_szHeader, stdout);
        }
    }
    // Written by length, as the line may lie in the ring without a terminator.
    fwrite(pLine, 1, dwLen, stdout);
}

void CLogService::OutputToDebugger(const char* szLine)
{
    if (m_bDebuggerHeaderDue) {
        // Works like the console's header, with a flag of its own, so each of the two outputs gets
        // the header before its first line.
        m_bDebuggerHeaderDue = FALSE;
        VDL_Guard file(&m_csFileLock);
        if (m_szHeader[0] != '\0') {
            VDL_OutputDebugString(m_szHeader);
        }
    }
    VDL_OutputDebugString(szLine);
}

void CLogService::OutputToCallBack(const char* szLine, DWORD dwLen, int iLevel)
{
    if (dwLen == 0 || iLevel > m_iCallBackLevel.load()) {
        return;
    }
    /* The call runs under the callback lock: once a new callback is registered, the old one is not
     * running and is not called again, so its user value may go. */
    VDL_Guard guard(&m_csCallBackLock);
    // WritePass read its flag earlier, and the callback may have been taken away since.
    if (m_fnCallBack == nullptr) {
        return;
    }
    INTER_LOG_CB_INFO stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    // Points into a buffer of WritePass that the next line overwrites, so a callback that wants to
    // keep the text must copy it.
    stInfo.pLogText = szLine;
    stInfo.dwLogLen = dwLen;
    stInfo.dwLogLevel = static_cast<DWORD>(iLevel);
    m_fnCallBack(&stInfo, m_pCallBackUser);
}

/* ------------------------------------------------------------------ raw lines and settings */

BOOL CLogService::SwitchOutputsOff(BOOL bConsole, BOOL bDebugger, BOOL bFile)
{
    if (!m_bValid) {
        return FALSE;
    }
    // TRUE when an output remains after this call. With only the console on, switching off the
    // console gives FALSE and the writer is stopped; with a callback registered it keeps running.
    const BOOL bLeft = (!bConsole && m_bConsole.load()) || (!bDebugger && m_bDebugger.load()) ||
                       (!bFile && m_bFileOutput.load()) || m_bHasCallBack.load();
    if (!bLeft) {
        /* The last output goes: the writer first hands it every line queued so far. */
        StopWriteThread();
    }
    // The flags fall only after the stop, because WritePass hands lines only to outputs that are
    // still on.
    if (bConsole) {
        m_bConsole.store(FALSE);
    }
    if (bDebugger) {
        m_bDebugger.store(FALSE);
    }
    return bFile ? SetLogToFile(FALSE, nullptr, 0, LOGMODULE_FILE_MODE_NONE) : TRUE;
}

// Writes on the calling thread, with no prefix and no level test. It can therefore land in the
// file ahead of lines that were queued earlier.
BOOL CLogService::WriteRawLog(const char* szText)
{
    if (!m_bValid || szText == nullptr || szText[0] == '\0' || !m_bFileOutput.load()) {
        return FALSE;
    }
    VDL_Guard file(&m_csFileLock);
    return WriteLogFile(szText, static_cast<DWORD>(strlen(szText)));
}

void CLogService::PrintLogParam()
{
    if (!m_bValid) {
        return;
    }
    char szLine[LOGMODULE_LINE_MAX] = {0};
    /* Not under the callback lock: a new file's header prints this while the file lock is held, and a
     * log callback running under the callback lock may take the file lock. */
    const unsigned uCallBack = static_cast<unsigned>(m_uCallBackAddr.load());
    VDL_Guard file(&m_csFileLock);
    const int iCfg = m_bUseCfgFile.load();
    const int iIndex = static_cast<int>(m_dwLogIndex);
    const int iLevel = m_iLevel.load();
    const int iCbLevel = m_iCallBackLevel.load();
    if (m_iFileMode == LOGMODULE_FILE_MODE_COVER) {
        snprintf(szLine, sizeof(szLine),
                 "LogParam, UseCfgFile[%d], LogMod=Cover(AutoDel=TRUE), LogIndex[%d], LogLevel[%d], ZipFine[%d], "
                 "MaxLogFileReserved[%d], LogCallBack[0x%X], LogCallbackLevel[%d]\r\n",
                 iCfg, iIndex, iLevel, m_bZipFine, static_cast<int>(m_dwLogFileReserved), uCallBack, iCbLevel);
    } else if (m_iFileMode == LOGMODULE_FILE_MODE_NOCOVER) {
        snprintf(szLine, sizeof(szLine),
                 "LogParam, UseCfgFile[%d], LogMod=NoCover(AutoDel=FALSE), LogIndex[%d], LogLevel[%d], ZipFine[%d], "
                 "MaxLogFileReserved[%d], LogCallBack[0x%X], LogCallbackLevel[%d]\r\n",
                 iCfg, iIndex, iLevel, m_bZipFine, static_cast<int>(m_dwLogFileReserved), uCallBack, iCbLevel);
    } else {
        snprintf(
            szLine, sizeof(szLine),
            "LogParam, UseCfgFile[%d], LogMod[%d], LogIndex[%d], LogLevel[%d], ZipFine[%d], MaxLogFileReserved[%d], "
            "LogCallBack[0x%X], LogCallbackLevel[%d]\r\n",
            iCfg, m_iFileMode, iIndex, iLevel, m_bZipFine, static_cast<int>(m_dwLogFileReserved), uCallBack, iCbLevel);
    }
    // WriteRawLog takes the file lock a second time on this thread, so the values and their line
    // go in with no other write between them.
    WriteRawLog(szLine);
}

BOOL CLogService::RegisterLogCallBack(DWORD dwLevel, INTER_LOG_CALLBACK fnCallBack, void* pUser)
{
    if (dwLevel > ENUM_LOG_LEVEL_INF) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!m_bValid) {
        return TRUE;
    }
    // Waits for a callback that is running on the writer, since OutputToCallBack makes the call
    // under this lock.
    VDL_Guard guard(&m_csCallBackLock);
    m_iCallBackLevel.store(static_cast<int>(dwLevel));
    m_fnCallBack = fnCallBack;
    m_pCallBackUser = pUser;
    m_uCallBackAddr.store(reinterpret_cast<uintptr_t>(fnCallBack));
    m_bHasCallBack.store(fnCallBack != nullptr ? TRUE : FALSE);
    return TRUE;
}

void CLogService::SetHeaderCallBack(INTER_LOG_HEADER_CALLBACK fnCallBack, void* pUser)
{
    if (!m_bValid) {
        return;
    }
    // WriteLogFileHeader calls the function under this lock, so function and user value change
    // together between two files.
    VDL_Guard file(&m_csFileLock);
    m_fnHeaderCallBack = fnCallBack;
    m_pHeaderUser = pUser;
}

BOOL CLogService::SetLogFilePrefix(const char* szPrefix)
{
    if (!m_bValid || szPrefix == nullptr) {
        return FALSE;
    }
    VDL_Guard file(&m_csFileLock);
    // An empty prefix brings the default back, and one that is too long is refused with the old
    // one kept. An open file keeps its name; the prefix counts from the next file on.
    return CopyField(m_szPrefix, szPrefix[0] == '\0' ? LOGMODULE_DEFAULT_PREFIX : szPrefix);
}

BOOL CLogService::SetLogFileHeader(const char* szHeader)
{
    if (!m_bValid || szHeader == nullptr) {
        return FALSE;
    }
    VDL_Guard file(&m_csFileLock);
    // An empty text turns the header off. For the file, a new text shows from the next file on.
    return CopyField(m_szHeader, szHeader);
}

/* ------------------------------------------------------------------ file output */

void CLogService::FlushLogFile()
{
    VDL_Guard file(&m_csFileLock);
    if (m_bFileOutput.load() && m_hFile != VDL_INVALID_FILE) {
        VDL_FileFlush(m_hFile);
    }
}

BOOL CLogService::SetLogFile(int iLevel, const char* szDir, int iFileMode, DWORD dwPriority)
{
    if (iLevel < 0 || iLevel > ENUM_LOG_LEVEL_INF ||
        (szDir != nullptr && strlen(szDir) > static_cast<size_t>(LOG_MAX_DIR_ARG))) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // While the configuration file is in force, its settings win over those of the application.
    if (GetCoreGlobalCtrl()->IsUseLogConfigFile()) {
        CoreBase_SetLastError(NET_LUM_CONFIG_FILE_IN_FORCE);
        return FALSE;
    }
    {
        VDL_Guard file(&m_csFileLock);
        // A weaker request is left out but still answered with TRUE. The stored priority starts at
        // 1, so a request with 0 changes nothing, while 1 or more is applied and becomes the new
        // bar.
        if (dwPriority < m_dwPriority) {
            return TRUE;
        }
        m_dwPriority = dwPriority;
    }
    BOOL bRet = FALSE;
    // A level or mode of 0 means off: the debugger and file outputs are closed, while the console
    // stays as it is.
    if (iLevel != 0 && iFileMode != 0) {
        m_iLevel.store(iLevel);
        bRet = SetLogToFile(TRUE, szDir, 0, iFileMode);
    } else {
        bRet = SwitchOutputsOff(FALSE, TRUE, TRUE);
    }
    if (bRet) {
        CoreBase_SetLastError(NET_LUM_NOERROR);
    }
    return bRet;
}

// Moves between the application's own settings and those of the configuration file. The first
// switch to the file saves the application's mode, level and directory, and switching back
// restores them in place of the arguments.
void CLogService::SetLogParam(BOOL bUseCfgFile, int iLevel, const char* szDir, int iFileMode,
                              const INTER_LOG_SIZES* pSizes)
{
    if (!m_bValid) {
        return;
    }
    DWORD dwMaxSize = LOGMODULE_DEFAULT_FILE_SIZE;
    WORD wReserved = 10;
    WORD wCompress = 50;
    // A local copy, because on the way back the directory is replaced by the saved one.
    char szUseDir[LOGMODULE_DIR_LEN] = {0};
    if (szDir != nullptr) {
        snprintf(szUseDir, sizeof(szUseDir), "%s", szDir);
    }
    {
        VDL_Guard file(&m_csFileLock);
        if (bUseCfgFile) {
            if (pSizes != nullptr) {
                if (pSizes->wFileSizeMB != 0) {
                    /* The size is a 32-bit byte count: 4096 MB or more is held at its largest value. */
                    const UINT64 u64Size = static_cast<UINT64>(pSizes->wFileSizeMB) * 1048576u;
                    // 5 MB gives 5242880 bytes. 4096 MB would be 4294967296, one more than 32 bits
                    // can hold, and is stored as 4294967295.
                    dwMaxSize = u64Size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(u64Size);
                }
                if (pSizes->wReservedNum != 0) {
                    wReserved = pSizes->wReservedNum;
                }
                if (pSizes->wCompressNum != 0) {
                    wCompress = pSizes->wCompressNum;
                }
            }
            // Saved only on the first switch. A repeated call would otherwise save the
            // configuration file's values as if they were the application's.
            if (!m_bUseCfgFile.load()) {
                m_iSavedFileMode = m_iFileMode;
                m_iSavedLevel = m_iLevel.load();
                CopyField(m_szSavedLogDir, m_szLogDir);
                m_bUseCfgFile.store(TRUE);
            }
        } else {
            // There is nothing to go back to when the configuration file was not in force, so the
            // arguments are ignored.
            if (!m_bUseCfgFile.load()) {
                return;
            }
            iLevel = m_iSavedLevel;
            iFileMode = m_iSavedFileMode;
            CopyField(szUseDir, m_szSavedLogDir);
            m_bUseCfgFile.store(FALSE);
        }
        m_wReservedNum = wReserved;
        m_wCompressNum = wCompress;
    }
    // The file lock is released by now, because SetLogToFile asks for zlib before taking it, and
    // that can need the core control's lock.
    if (!bUseCfgFile) {
        /* The application's own level comes back, 0 included; without a file output of its own none
         * is opened for it. */
        m_iLevel.store(iLevel);
        // With a saved level or mode of none, the file output opened for the configuration file is
        // closed and nothing takes its place.
        if (iLevel == 0 || iFileMode == LOGMODULE_FILE_MODE_NONE) {
            SetLogToFile(FALSE, nullptr, 0, LOGMODULE_FILE_MODE_NONE);
            return;
        }
    } else if (iLevel >= ENUM_LOG_LEVEL_ERR && iLevel <= ENUM_LOG_LEVEL_INF) {
        m_iLevel.store(iLevel);
    } else if (iLevel == 0) {
        SetLogToFile(FALSE, nullptr, 0, LOGMODULE_FILE_MODE_NONE);
        return;
    }
    SetLogToFile(TRUE, szUseDir, dwMaxSize, iFileMode);
}

} // namespace Marlo

using Marlo::CLogService;

/* ------------------------------------------------------------------ the flat functions */

BOOL LogModule_WriteLog(int iLevel, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    // A hook gets this source file and a fixed number as the position. LogModule_WriteLogWithPos
    // passes the caller's own.
    const int iLen = Marlo::WriteCoreLogV(iLevel, __FILE__, 3095, szFormat, args);
    va_end(args);
    return iLen > 0 ? TRUE : FALSE;
}

int LogModule_WriteLogWithPos(int iLevel, const char* szFile, int iLine, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const int iLen = Marlo::WriteCoreLogV(iLevel, szFile, iLine, szFormat, args);
    va_end(args);
    return iLen;
}

// Tagged lines go out at debug level, so they need both the tag switched on and a level that lets
// debug lines through.
BOOL LogModule_WriteTagLog(int iTag, const char* szFormat, ...)
{
    if (szFormat == nullptr || !CoreBase_HasLogTag(iTag)) {
        return FALSE;
    }
    char szText[LOGMODULE_LINE_MAX + 1] = {0};
    va_list args;
    va_start(args, szFormat);
    const int n = vsnprintf(szText, sizeof(szText), szFormat, args);
    va_end(args);
    if (n < 0) {
        return FALSE;
    }
    // The text goes in as an argument and not as the format, so a percent sign in it is not
    // expanded a second time.
    return LogModule_WriteLog(ENUM_LOG_LEVEL_DBG, "%s", szText);
}

BOOL LogModule_WriteRawLog(const char* szFormat, ...)
{
    if (szFormat == nullptr) {
        return FALSE;
    }
    // Two bytes more than vsnprintf may use, for CR and LF. The zero after them comes from this
    // initialisation, as the terminator of vsnprintf is overwritten.
    char szText[LOGMODULE_LINE_ROOM + 2] = {0};
    va_list args;
    va_start(args, szFormat);
    const int n = vsnprintf(szText, LOGMODULE_LINE_ROOM, szFormat, args);
    va_end(args);
    if (n < 0 || n >= LOGMODULE_LINE_ROOM) {
        return FALSE;
    }
    szText[n] = '\r';
    szText[n + 1] = '\n';
    return LogModule_WriteRawText(Marlo::CoreLog(), szText);
}

BOOL LogModule_WriteLogText(CLogService* pLog, int iLevel, const char* szText)
{
    if (pLog == nullptr || szText == nullptr || !pLog->Accept(iLevel)) {
        return FALSE;
    }
    char szLine[LOGMODULE_LINE_MAX + 1];
    const int iPrefix = Marlo::BuildPrefix(szLine, iLevel);
    if (iPrefix < 0 || iPrefix >= LOGMODULE_LINE_ROOM) {
        return FALSE;
    }
    const size_t uText = strlen(szText);
    // Nothing is formatted here, so percent signs in the text are plain characters. A text that is
    // too long is refused whole, and nothing is queued.
    if (uText > static_cast<size_t>(LOGMODULE_LINE_ROOM - iPrefix)) {
        return FALSE;
    }
    memcpy(szLine + iPrefix, szText, uText);
    size_t uLen = static_cast<size_t>(iPrefix) + uText;
    szLine[uLen++] = '\r';
    szLine[uLen++] = '\n';
    szLine[uLen] = '\0';
    return pLog->PushLog(szLine, static_cast<DWORD>(uLen), iLevel);
}

BOOL LogModule_CheckLevel(CLogService* pLog, int iLevel)
{
    return (pLog != nullptr && pLog->CheckLevel(iLevel)) ? TRUE : FALSE;
}

BOOL LogModule_WriteRawText(CLogService* pLog, const char* szText)
{
    return pLog != nullptr ? pLog->WriteRawLog(szText) : FALSE;
}

CLogService* LogModule_CreateLog(void)
{
    CLogService* pLog = new (std::nothrow) CLogService();
    if (pLog == nullptr) {
        return nullptr;
    }
    // A service that cannot be registered is deleted again, so the caller gets either a registered
    // one or null.
    if (GetCoreGlobalCtrl()->RegisterLogService(pLog) < 0) {
        delete pLog;
        return nullptr;
    }
    return pLog;
}

void LogModule_DestroyLog(CLogService* pLog)
{
    if (pLog == nullptr) {
        return;
    }
    // Taken off the register first, so that it is no longer listed while it drains and goes away.
    // The pointer must not be used afterwards.
    GetCoreGlobalCtrl()->UnregisterLogService(pLog);
    pLog->StopWriteThread();
    delete pLog;
}

// TRUE means that the kind of output is known. What SetLogToFile answers about the directory is
// not passed on.
BOOL LogModule_OpenOutput(CLogService* pLog, int iKind, const char* szDir, DWORD dwSize, int iFileMode)
{
    if (pLog == nullptr) {
        return FALSE;
    }
    switch (iKind) {
    case LOGMODULE_OUTPUT_CONSOLE:
        pLog->SetConsoleOutput(TRUE);
        return TRUE;
    case LOGMODULE_OUTPUT_DEBUGGER:
        pLog->SetDebugOutput(TRUE);
        return TRUE;
    case LOGMODULE_OUTPUT_FILE:
        pLog->SetLogToFile(TRUE, szDir, dwSize, iFileMode);
        return TRUE;
    default:
        return FALSE;
    }
}

// Each kind goes through SwitchOutputsOff, so closing the last output also drains and stops the
// writer.
BOOL LogModule_CloseOutput(CLogService* pLog, int iKind)
{
    if (pLog == nullptr) {
        return FALSE;
    }
    switch (iKind) {
    case LOGMODULE_OUTPUT_CONSOLE:
        pLog->SwitchOutputsOff(TRUE, FALSE, FALSE);
        return TRUE;
    case LOGMODULE_OUTPUT_DEBUGGER:
        pLog->SwitchOutputsOff(FALSE, TRUE, FALSE);
        return TRUE;
    case LOGMODULE_OUTPUT_FILE:
        pLog->SwitchOutputsOff(FALSE, FALSE, TRUE);
        return TRUE;
    default:
        return FALSE;
    }
}

int LogModule_SetLogLevel(CLogService* pLog, int iLevel)
{
    if (pLog == nullptr) {
        return -6;
    }
    pLog->SetLevel(iLevel);
    return 0;
}

int LogModule_GetLogLevel(CLogService* pLog)
{
    if (pLog == nullptr) {
        return -6;
    }
    // Without a running writer the level reads as 0, even when another one has been set.
    return pLog->IsWriterRunning() ? pLog->GetLevel() : 0;
}

void LogModule_SetDebugOutput(CLogService* pLog, BOOL bOn)
{
    if (pLog != nullptr) {
        pLog->SetDebugOutput(bOn);
    }
}

BOOL LogModule_RegisterLogCallBack(CLogService* pLog, DWORD dwLevel, INTER_LOG_CALLBACK fnCallBack, void* pUser)
{
    return pLog != nullptr ? pLog->RegisterLogCallBack(dwLevel, fnCallBack, pUser) : FALSE;
}

void LogModule_SetLogFilePrefix(CLogService* pLog, const char* szPrefix)
{
    if (pLog != nullptr) {
        pLog->SetLogFilePrefix(szPrefix);
    }
}

void LogModule_SetLogFileHeader(CLogService* pLog, const char* szHeader)
{
    if (pLog != nullptr) {
        pLog->SetLogFileHeader(szHeader);
    }
}

void LogModule_SetLogHeaderCallBack(CLogService* pLog, INTER_LOG_HEADER_CALLBACK fnCallBack, void* pUser)
{
    if (pLog != nullptr) {
        pLog->SetHeaderCallBack(fnCallBack, pUser);
    }
}

const char* LogModule_GetLogDir(CLogService* pLog)
{
    return pLog != nullptr ? pLog->GetLogDir() : nullptr;
}

BOOL LogModule_GetDefaultLogDir(char* szBuf, DWORD dwLen)
{
    const size_t uLen = strlen(LOGMODULE_DEFAULT_DIR);
    // The buffer needs room for the terminator too: a directory of 6 characters needs a dwLen of
    // at least 7.
    if (szBuf == nullptr || dwLen <= uLen) {
        return FALSE;
    }
    memcpy(szBuf, LOGMODULE_DEFAULT_DIR, uLen + 1);
    return TRUE;
}

BOOL LogModule_IsUseCfgFile(CLogService* pLog)
{
    return pLog != nullptr ? pLog->IsUseCfgFile() : FALSE;
}

void LogModule_PrintLogParam(CLogService* pLog)
{
    if (pLog != nullptr) {
        pLog->PrintLogParam();
    }
}

BOOL LogModule_SetLogFile(CLogService* pLog, int iLevel, const char* szDir, int iFileMode, DWORD dwPriority)
{
    return pLog != nullptr ? pLog->SetLogFile(iLevel, szDir, iFileMode, dwPriority) : FALSE;
}

BOOL LogModule_SetLogParam(CLogService* pLog, BOOL bUseCfgFile, int iLevel, const char* szDir, int iFileMode,
                           const INTER_LOG_SIZES* pSizes)
{
    if (pLog == nullptr) {
        return FALSE;
    }
    // The service method returns nothing, so TRUE tells only that there was a service to pass the
    // settings to.
    pLog->SetLogParam(bUseCfgFile, iLevel, szDir, iFileMode, pSizes);
    return TRUE;
}
