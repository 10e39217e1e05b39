/* The log service: lines with a level and a local-time prefix, queued without waiting and written by
 * the service's own thread to the console, the debugger output, an application callback and the log
 * file. The first four writers go to the core log. */
#ifndef LOG_MODULE_H
#define LOG_MODULE_H

#include "MemPool.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define LOGMODULE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define LOGMODULE_PRINTF(f, a)
#endif

namespace Marlo {
class CLogService;
}

/* The record handed to the log callback (same layout as the exported ZEPA_SMS_LOG_INFO). */
typedef struct INTER_LOG_CB_INFO {
    const char* pLogText; /* one whole line, zero-terminated, CR LF included; valid during the call */
    DWORD dwLogLen;
    DWORD dwLogLevel;
    BYTE byRes[120];
} INTER_LOG_CB_INFO;

typedef void (*INTER_LOG_CALLBACK)(INTER_LOG_CB_INFO* pLogInfo, void* pUser);
typedef void (*INTER_LOG_HEADER_CALLBACK)(void* pUser);

/* Sizes of the log switch file's setting; null means all defaults. */
typedef struct INTER_LOG_SIZES {
    WORD wReservedNum;
    WORD wCompressNum;
    WORD wFileSizeMB;
} INTER_LOG_SIZES;

/* Output kinds of LogModule_OpenOutput / LogModule_CloseOutput. */
#define LOGMODULE_OUTPUT_CONSOLE 0
#define LOGMODULE_OUTPUT_DEBUGGER 1
#define LOGMODULE_OUTPUT_FILE 2

/* File modes. */
#define LOGMODULE_FILE_MODE_NONE 0
#define LOGMODULE_FILE_MODE_COVER 1
#define LOGMODULE_FILE_MODE_NOCOVER 2

/* Line limits: prefix and formatted text stay below 1022 characters; a finished line with CR LF is at
 * most 1023 bytes (formatted) or 1024 bytes (finished text). */
#define LOGMODULE_LINE_ROOM 1022
#define LOGMODULE_LINE_MAX 1024
/* The staging ring, and what producers may add between two takes of the writer. */
#define LOGMODULE_RING_SIZE 2097152u
#define LOGMODULE_RING_PASS 1048576u
#define LOGMODULE_WRITER_STACK 262144u
#define LOGMODULE_WRITER_WAIT_MS 25u
#define LOGMODULE_WRITER_BATCH_MS 1u
#define LOGMODULE_DIR_LEN 261
#define LOGMODULE_PREFIX_LEN 30
#define LOGMODULE_HEADER_LEN 1024
#define LOGMODULE_DEFAULT_PREFIX "SdkLog_"
#define LOGMODULE_DEFAULT_DIR "./sdklog/"
#define LOGMODULE_DEFAULT_FILE_SIZE 2097152u

/* ---- writers of the core log ---- */
BOOL LogModule_WriteLog(int iLevel, const char* szFormat, ...) LOGMODULE_PRINTF(2, 3);
BOOL LogModule_WriteTagLog(int iTag, const char* szFormat, ...) LOGMODULE_PRINTF(2, 3);
BOOL LogModule_WriteRawLog(const char* szFormat, ...) LOGMODULE_PRINTF(1, 2);
/* -1 when refused or too long, else the line length. */
int LogModule_WriteLogWithPos(int iLevel, const char* szFile, int iLine, const char* szFormat, ...)
    LOGMODULE_PRINTF(4, 5);

/* ---- writers of a given service ---- */
BOOL LogModule_WriteLogText(Marlo::CLogService* pLog, int iLevel, const char* szText);
BOOL LogModule_CheckLevel(Marlo::CLogService* pLog, int iLevel);
BOOL LogModule_WriteRawText(Marlo::CLogService* pLog, const char* szText);

/* ---- objects and settings ---- */
Marlo::CLogService* LogModule_CreateLog(void);
void LogModule_DestroyLog(Marlo::CLogService* pLog);
BOOL LogModule_OpenOutput(Marlo::CLogService* pLog, int iKind, const char* szDir, DWORD dwSize, int iFileMode);
BOOL LogModule_CloseOutput(Marlo::CLogService* pLog, int iKind);
/* 0, or -6 for a null service. */
int LogModule_SetLogLevel(Marlo::CLogService* pLog, int iLevel);
int LogModule_GetLogLevel(Marlo::CLogService* pLog);
void LogModule_SetDebugOutput(Marlo::CLogService* pLog, BOOL bOn);
BOOL LogModule_RegisterLogCallBack(Marlo::CLogService* pLog, DWORD dwLevel, INTER_LOG_CALLBACK fnCallBack, void* pUser);
void LogModule_SetLogFilePrefix(Marlo::CLogService* pLog, const char* szPrefix);
void LogModule_SetLogFileHeader(Marlo::CLogService* pLog, const char* szHeader);
void LogModule_SetLogHeaderCallBack(Marlo::CLogService* pLog, INTER_LOG_HEADER_CALLBACK fnCallBack, void* pUser);
const char* LogModule_GetLogDir(Marlo::CLogService* pLog);
BOOL LogModule_GetDefaultLogDir(char* szBuf, DWORD dwLen);
BOOL LogModule_IsUseCfgFile(Marlo::CLogService* pLog);
void LogModule_PrintLogParam(Marlo::CLogService* pLog);
BOOL LogModule_SetLogFile(Marlo::CLogService* pLog, int iLevel, const char* szDir, int iFileMode, DWORD dwPriority);
BOOL LogModule_SetLogParam(Marlo::CLogService* pLog, BOOL bUseCfgFile, int iLevel, const char* szDir, int iFileMode,
                           const INTER_LOG_SIZES* pSizes);

namespace Marlo {

class CLogService {
public:
    CLogService();
    ~CLogService();
    CLogService(const CLogService&) = delete;
    CLogService& operator=(const CLogService&) = delete;

    BOOL IsValid() const { return m_bValid; }

    /* ---- lines ---- */
    /* Steps 2 to 4 of the acceptance rule: level, an output, a running writer (started when needed). */
    BOOL Accept(int iLevel);
    /* The level passes the file threshold or the callback level. */
    BOOL CheckLevel(int iLevel) const;
    BOOL HasOutput() const;
    /* Queues one finished line; 0 when it is dropped (writer not running or stopping, ring full). */
    BOOL PushLog(const char* pLine, DWORD dwLen, int iLevel);
    /* The raw writer: the text goes into the current log file at once. */
    BOOL WriteRawLog(const char* szText);
    void PrintLogParam();

    /* ---- writer ---- */
    BOOL StartWriteThread();
    BOOL StopWriteThread();
    BOOL IsWriterRunning() const { return m_iWriterState.load(std::memory_order_acquire) == WRITER_RUNNING; }
    /* Lines the ring could not take (or that came while a stop was in progress). */
    DWORD GetDropCount() const { return m_dwDropCount.load(std::memory_order_relaxed); }

    /* ---- settings ---- */
    void SetConsoleOutput(BOOL bOn) { m_bConsole.store(bOn ? TRUE : FALSE); }
    /* Switches the named outputs off; when none is left the writer is stopped first, so the lines
     * already queued still reach the outputs they were taken for. */
    BOOL SwitchOutputsOff(BOOL bConsole, BOOL bDebugger, BOOL bFile);
    void SetDebugOutput(BOOL bOn) { m_bDebugger.store(bOn ? TRUE : FALSE); }
    BOOL IsConsoleOutput() const { return m_bConsole.load(); }
    BOOL IsDebugOutput() const { return m_bDebugger.load(); }
    BOOL IsFileOutput() const { return m_bFileOutput.load(); }
    void SetLevel(int iLevel) { m_iLevel.store(iLevel); }
    int GetLevel() const { return m_iLevel.load(); }
    /* Level above 3: last error 17 and 0. A null callback removes it. Returns once a call of the
     * previous callback that runs on the writer has ended (unless called from that call). */
    BOOL RegisterLogCallBack(DWORD dwLevel, INTER_LOG_CALLBACK fnCallBack, void* pUser);
    void SetHeaderCallBack(INTER_LOG_HEADER_CALLBACK fnCallBack, void* pUser);
    BOOL SetLogFilePrefix(const char* szPrefix);
    const char* GetLogFilePrefix() const { return m_szPrefix; }
    BOOL SetLogFileHeader(const char* szHeader);
    const char* GetLogDir() const { return m_szLogDir; }
    BOOL IsUseCfgFile() const { return m_bUseCfgFile.load(); }

    /* ---- file output ---- */
    BOOL SetLogToFile(BOOL bOn, const char* szDir, DWORD dwSize, int iMode);
    BOOL WriteLogFile(const char* pData, DWORD dwLen);
    void FlushLogFile();
    BOOL SetLogFile(int iLevel, const char* szDir, int iFileMode, DWORD dwPriority);
    void SetLogParam(BOOL bUseCfgFile, int iLevel, const char* szDir, int iFileMode, const INTER_LOG_SIZES* pSizes);
    DWORD GetMaxFileSize() const { return m_dwMaxFileSize; }
    int GetFileMode() const { return m_iFileMode; }

    struct LOG_ENTRY {
        const char* pAddr;
        DWORD dwLen;
        int iLevel;
        int iPart; /* 0 a whole line; 1 and 2 the two parts of a line that straddles the ring's end */
    };

private:
    enum { WRITER_STOPPED = 0, WRITER_RUNNING = 1, WRITER_STOPPING = 2 };

    static void* WriteThread(void* pParam);
    void WriteThreadLoop();
    void WritePass(std::vector<LOG_ENTRY>& vecEntries);
    void OutputToConsole(const char* pLine, DWORD dwLen);
    void OutputToDebugger(const char* szLine);
    void OutputToCallBack(const char* szLine, DWORD dwLen, int iLevel);
    BOOL IsWriterThread() const;
    /* After the writer has ended: file output off, queue and ring released. */
    void ReleaseWriterResources();
    BOOL InitLogDir(const char* szDir, DWORD dwSize);
    BOOL CloseLogFile();

    /* ---- log files and archives (under the file lock) ---- */
    /* Archives need the loaded zlib binding, at least ZLIB_REQUIRED_VERSION. */
    static BOOL IsZipUsable();
    BOOL MergeDirList(const char* szDir);
    BOOL CheckLogFileNum();
    void DeleteLogFiles();
    void DeleteZipFiles();
    BOOL ZipLogFiles();
    BOOL CreateLogFile();
    /* Puts the lines that fit into the full file and opens the next; pData / dwLen become the rest. */
    BOOL SwitchLogFile(const char*& pData, DWORD& dwLen, UINT64 u64Size);
    void RenameLogFile();
    void CloseOpenFile();
    void WriteLogFileHeader();
    BOOL IsOpenFile(const std::string& strPath) const;

    BOOL m_bValid;
    BOOL m_bSemMade;
    VDL_SEM_T m_hSem;
    VDL_Mutex m_csCtrlLock;
    VDL_Mutex m_csStopLock;

    std::atomic<int> m_iWriterState{WRITER_STOPPED};
    std::atomic<BOOL> m_bUseCfgFile{FALSE};
    int m_iFileMode;
    int m_iSavedFileMode;
    std::atomic<int> m_iLevel{0};
    int m_iSavedLevel;
    DWORD m_dwPriority;
    char m_szLogDir[LOGMODULE_DIR_LEN];
    char m_szSavedLogDir[LOGMODULE_DIR_LEN];
    BOOL m_bDirChanged;
    DWORD m_dwMaxFileSize;
    WORD m_wReservedNum;
    WORD m_wCompressNum;
    char m_szPrefix[LOGMODULE_PREFIX_LEN];
    char m_szHeader[LOGMODULE_HEADER_LEN];

    std::atomic<BOOL> m_bConsole{FALSE};
    std::atomic<BOOL> m_bDebugger{FALSE};
    std::atomic<BOOL> m_bFileOutput{FALSE};
    BOOL m_bConsoleHeaderDue;
    BOOL m_bDebuggerHeaderDue;

    VDL_THREAD_T m_hWriteThread;
    std::atomic<BOOL> m_bStopRequested{FALSE};
    std::atomic<BOOL> m_bSelfStop{FALSE};
    std::atomic<BOOL> m_bWriterDone{FALSE};
    std::atomic<UINT64> m_u64WriterTid{0};

    CMemSpinLock m_csRingLock;
    char* m_pRing;
    DWORD m_dwWritePos;
    DWORD m_dwFreeCount;
    std::vector<LOG_ENTRY> m_vecQueue;
    std::atomic<DWORD> m_dwQueued{0}; /* 1 from the first line after a take until the next take */
    std::atomic<BOOL> m_bWriterWaiting{FALSE};
    std::atomic<DWORD> m_dwDropCount{0};

    DWORD m_dwLogFileReserved;

    VDL_Mutex m_csFileLock;
    VDL_FILE_T m_hFile;
    DWORD m_dwLogIndex;
    char m_szCurFileName[LOGMODULE_DIR_LEN];
    std::vector<std::string> m_vecLogFiles; /* oldest first */
    std::vector<std::string> m_vecZipFiles;
    BOOL m_bWritingHeader;
    INT64 m_i64NextNameMs; /* a new file's time stamp is never earlier than this */
    BOOL m_bZipFine;
    DWORD m_dwZipReserved; /* archives kept */
    DWORD m_dwZipTrigger;  /* log files that make an archive */

    /* The callback and its user value change together under this lock, and the writer calls under it
     * (re-entrant: the callback may register again). */
    VDL_Mutex m_csCallBackLock;
    std::atomic<int> m_iCallBackLevel{0};
    INTER_LOG_CALLBACK m_fnCallBack;
    void* m_pCallBackUser;
    std::atomic<BOOL> m_bHasCallBack{FALSE};
    std::atomic<uintptr_t> m_uCallBackAddr{0}; /* printed in the parameter line */
    INTER_LOG_HEADER_CALLBACK m_fnHeaderCallBack;
    void* m_pHeaderUser;
};

} // namespace Marlo

#endif
