/* Interim synchronous writer of the log service: it applies the acceptance rule and the line limits
 * and writes each accepted line at once, on the caller's thread, to the console, the debugger output
 * and the log callback. It has no queue, no writer thread and no file output; the full log service
 * replaces this file as a whole. */
#include "LogModule.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

namespace Marlo {

namespace {
const int LOG_LINE_ROOM = 1022;      /* prefix + text of a formatted line */
const int LOG_CB_TEXT_MAX = 1023;    /* bytes handed to the callback */
const char* const LOG_DEFAULT_PREFIX = "SdkLog_";
const char* const LOG_DEFAULT_DIR = "./sdklog/";

const char* LevelName(int iLevel)
{
    switch (iLevel) {
    case ENUM_LOG_LEVEL_ERR: return "ERR";
    case ENUM_LOG_LEVEL_DBG: return "DBG";
    case ENUM_LOG_LEVEL_INF: return "INF";
    default: return "DISABLE";
    }
}

/* Writes the line prefix into szBuf; its length, or -1. */
int BuildPrefix(char* szBuf, int iRoom, int iLevel)
{
    struct timespec ts;
    struct tm tmLocal;
    int n;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (localtime_r(&ts.tv_sec, &tmLocal) == nullptr) {
        n = snprintf(szBuf, (size_t)iRoom, "[LocalTime out of range][%s] ", LevelName(iLevel));
    } else {
        n = snprintf(szBuf, (size_t)iRoom, "[%04d-%02d-%02d %02d:%02d:%02d.%03d][%s] ", tmLocal.tm_year + 1900,
                     tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec,
                     (int)(ts.tv_nsec / 1000000), LevelName(iLevel));
    }
    return (n < 0 || n >= iRoom) ? -1 : n;
}
} // namespace

class CLogService {
public:
    CLogService() = default;

    BOOL Accept(int iLevel) const
    {
        if (iLevel > m_iLevel.load() && iLevel > m_iCallBackLevel.load()) {
            return FALSE;
        }
        return HasOutput();
    }

    BOOL HasOutput() const
    {
        return m_bConsole.load() || m_bDebugger.load() || m_bFile.load() || m_fnCallBack.load() != nullptr;
    }

    /* One finished line (CR LF included) to every output that is on. */
    void Output(const char* szLine, int iLen, int iLevel)
    {
        std::lock_guard<std::recursive_mutex> guard(m_mtxOutput);
        if (m_bConsole.load()) {
            if (m_bConsoleHeaderDue) {
                m_bConsoleHeaderDue = FALSE;
                fputs(m_strHeader.c_str(), stdout);
            }
            fwrite(szLine, 1, (size_t)iLen, stdout);
            fflush(stdout);
        }
        if (m_bDebugger.load()) {
            if (m_bDebuggerHeaderDue) {
                m_bDebuggerHeaderDue = FALSE;
                fputs(m_strHeader.c_str(), stderr);
            }
            fwrite(szLine, 1, (size_t)iLen, stderr);
        }
        INTER_LOG_CALLBACK fn = m_fnCallBack.load();
        if (fn != nullptr && iLen > 0 && iLevel <= m_iCallBackLevel.load()) {
            char szText[LOG_CB_TEXT_MAX + 1] = {0};
            int iCopy = iLen < LOG_CB_TEXT_MAX ? iLen : LOG_CB_TEXT_MAX;
            memcpy(szText, szLine, (size_t)iCopy);
            INTER_LOG_CB_INFO stInfo;
            memset(&stInfo, 0, sizeof(stInfo));
            stInfo.pLogText = szText;
            stInfo.dwLogLen = (DWORD)strlen(szText);
            stInfo.dwLogLevel = (DWORD)iLevel;
            fn(&stInfo, m_pCallBackUser.load());
        }
    }

    std::atomic<int> m_iLevel{0};
    std::atomic<int> m_iCallBackLevel{0};
    std::atomic<BOOL> m_bConsole{FALSE};
    std::atomic<BOOL> m_bDebugger{FALSE};
    std::atomic<BOOL> m_bFile{FALSE};
    std::atomic<INTER_LOG_CALLBACK> m_fnCallBack{nullptr};
    std::atomic<void*> m_pCallBackUser{nullptr};
    std::atomic<INTER_LOG_HEADER_CALLBACK> m_fnHeaderCallBack{nullptr};
    std::atomic<void*> m_pHeaderUser{nullptr};
    int m_iFileMode = 0;
    std::recursive_mutex m_mtxOutput;
    BOOL m_bConsoleHeaderDue = TRUE;
    BOOL m_bDebuggerHeaderDue = TRUE;
    std::string m_strHeader;
    std::string m_strPrefix = LOG_DEFAULT_PREFIX;
    std::string m_strDir = LOG_DEFAULT_DIR;
};

namespace {
CLogService* CoreLog()
{
    return CCoreGlobalCtrlBase::GetLogService();
}

/* Formats behind the prefix; the line length with CR LF, or -1 when it does not fit. */
int BuildFormattedLine(char* szLine, int iLevel, const char* szFormat, va_list args)
{
    int iPrefix = BuildPrefix(szLine, LOG_LINE_ROOM, iLevel);
    if (iPrefix < 0) {
        return -1;
    }
    int n = vsnprintf(szLine + iPrefix, (size_t)(LOG_LINE_ROOM - iPrefix), szFormat, args);
    if (n < 0 || n >= LOG_LINE_ROOM - iPrefix || iPrefix + n >= LOG_LINE_ROOM) {
        return -1;
    }
    int iLen = iPrefix + n;
    szLine[iLen++] = '\r';
    szLine[iLen++] = '\n';
    szLine[iLen] = '\0';
    return iLen;
}

int WriteLogV(int iLevel, const char* szFormat, va_list args)
{
    CLogService* pLog = CoreLog();
    if (pLog == nullptr || szFormat == nullptr || !pLog->Accept(iLevel)) {
        return -1;
    }
    char szLine[LOG_LINE_ROOM + 2] = {0};
    int iLen = BuildFormattedLine(szLine, iLevel, szFormat, args);
    if (iLen < 0) {
        return -1;
    }
    pLog->Output(szLine, iLen, iLevel);
    return iLen;
}
} // namespace

} // namespace Marlo

using Marlo::CLogService;

BOOL LogModule_WriteLog(int iLevel, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    int iLen = Marlo::WriteLogV(iLevel, szFormat, args);
    va_end(args);
    return iLen > 0 ? TRUE : FALSE;
}

int LogModule_WriteLogWithPos(int iLevel, const char* szFile, int iLine, const char* szFormat, ...)
{
    (void)szFile;
    (void)iLine;
    va_list args;
    va_start(args, szFormat);
    int iLen = Marlo::WriteLogV(iLevel, szFormat, args);
    va_end(args);
    return iLen;
}

BOOL LogModule_WriteTagLog(int iTag, const char* szFormat, ...)
{
    if (!CoreBase_HasLogTag(iTag) || szFormat == nullptr) {
        return FALSE;
    }
    char szText[1025] = {0};
    va_list args;
    va_start(args, szFormat);
    int n = vsnprintf(szText, sizeof(szText), szFormat, args);
    va_end(args);
    if (n < 0) {
        return FALSE;
    }
    return LogModule_WriteLog(ENUM_LOG_LEVEL_DBG, "%s", szText);
}

BOOL LogModule_WriteRawLog(const char* szFormat, ...)
{
    if (szFormat == nullptr) {
        return FALSE;
    }
    char szText[Marlo::LOG_LINE_ROOM + 3] = {0};
    va_list args;
    va_start(args, szFormat);
    int n = vsnprintf(szText, Marlo::LOG_LINE_ROOM, szFormat, args);
    va_end(args);
    if (n < 0 || n >= Marlo::LOG_LINE_ROOM) {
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
    char szLine[Marlo::LOG_LINE_ROOM + 3] = {0};
    int iPrefix = Marlo::BuildPrefix(szLine, Marlo::LOG_LINE_ROOM, iLevel);
    if (iPrefix < 0) {
        return FALSE;
    }
    size_t uText = strlen(szText);
    if (uText > (size_t)(Marlo::LOG_LINE_ROOM - iPrefix)) {
        return FALSE;
    }
    memcpy(szLine + iPrefix, szText, uText);
    int iLen = iPrefix + (int)uText;
    szLine[iLen++] = '\r';
    szLine[iLen++] = '\n';
    pLog->Output(szLine, iLen, iLevel);
    return TRUE;
}

BOOL LogModule_CheckLevel(CLogService* pLog, int iLevel)
{
    if (pLog == nullptr) {
        return FALSE;
    }
    return (iLevel <= pLog->m_iLevel.load() || iLevel <= pLog->m_iCallBackLevel.load()) ? TRUE : FALSE;
}

BOOL LogModule_WriteRawText(CLogService* pLog, const char* szText)
{
    /* Raw lines go only into the log file, which this writer does not keep. */
    (void)pLog;
    (void)szText;
    return FALSE;
}

CLogService* LogModule_CreateLog(void)
{
    CLogService* pLog = new (std::nothrow) CLogService();
    if (pLog == nullptr) {
        return nullptr;
    }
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
    GetCoreGlobalCtrl()->UnregisterLogService(pLog);
    delete pLog;
}

BOOL LogModule_OpenOutput(CLogService* pLog, int iKind, const char* szDir, DWORD dwSize, int iFileMode)
{
    (void)dwSize;
    if (pLog == nullptr) {
        return FALSE;
    }
    switch (iKind) {
    case LOGMODULE_OUTPUT_CONSOLE: pLog->m_bConsole = TRUE; return TRUE;
    case LOGMODULE_OUTPUT_DEBUGGER: pLog->m_bDebugger = TRUE; return TRUE;
    case LOGMODULE_OUTPUT_FILE:
        if (szDir != nullptr && szDir[0] != '\0') {
            std::lock_guard<std::recursive_mutex> guard(pLog->m_mtxOutput);
            pLog->m_strDir = szDir;
        }
        pLog->m_iFileMode = iFileMode;
        pLog->m_bFile = TRUE;
        return TRUE;
    default: return FALSE;
    }
}

BOOL LogModule_CloseOutput(CLogService* pLog, int iKind)
{
    if (pLog == nullptr) {
        return FALSE;
    }
    switch (iKind) {
    case LOGMODULE_OUTPUT_CONSOLE: pLog->m_bConsole = FALSE; return TRUE;
    case LOGMODULE_OUTPUT_DEBUGGER: pLog->m_bDebugger = FALSE; return TRUE;
    case LOGMODULE_OUTPUT_FILE: pLog->m_bFile = FALSE; return TRUE;
    default: return FALSE;
    }
}

int LogModule_SetLogLevel(CLogService* pLog, int iLevel)
{
    if (pLog == nullptr) {
        return -6;
    }
    pLog->m_iLevel = iLevel;
    return 0;
}

int LogModule_GetLogLevel(CLogService* pLog)
{
    if (pLog == nullptr) {
        return -6;
    }
    return pLog->m_iLevel.load();
}

void LogModule_SetDebugOutput(CLogService* pLog, BOOL bOn)
{
    if (pLog != nullptr) {
        pLog->m_bDebugger = bOn ? TRUE : FALSE;
    }
}

BOOL LogModule_RegisterLogCallBack(CLogService* pLog, DWORD dwLevel, INTER_LOG_CALLBACK fnCallBack, void* pUser)
{
    if (pLog == nullptr) {
        return FALSE;
    }
    if (dwLevel > ENUM_LOG_LEVEL_INF) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    pLog->m_iCallBackLevel = (int)dwLevel;
    pLog->m_pCallBackUser = pUser;
    pLog->m_fnCallBack = fnCallBack;
    return TRUE;
}

void LogModule_SetLogFilePrefix(CLogService* pLog, const char* szPrefix)
{
    if (pLog == nullptr || szPrefix == nullptr || strlen(szPrefix) > 29) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(pLog->m_mtxOutput);
    pLog->m_strPrefix = szPrefix[0] == '\0' ? Marlo::LOG_DEFAULT_PREFIX : szPrefix;
}

void LogModule_SetLogFileHeader(CLogService* pLog, const char* szHeader)
{
    if (pLog == nullptr || szHeader == nullptr || strlen(szHeader) > 1023) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(pLog->m_mtxOutput);
    pLog->m_strHeader = szHeader;
}

void LogModule_SetLogHeaderCallBack(CLogService* pLog, INTER_LOG_HEADER_CALLBACK fnCallBack, void* pUser)
{
    if (pLog != nullptr) {
        pLog->m_pHeaderUser = pUser;
        pLog->m_fnHeaderCallBack = fnCallBack;
    }
}

const char* LogModule_GetLogDir(CLogService* pLog)
{
    return pLog == nullptr ? nullptr : pLog->m_strDir.c_str();
}

BOOL LogModule_GetDefaultLogDir(char* szBuf, DWORD dwLen)
{
    size_t uLen = strlen(Marlo::LOG_DEFAULT_DIR);
    if (szBuf == nullptr || dwLen <= uLen) {
        return FALSE;
    }
    memcpy(szBuf, Marlo::LOG_DEFAULT_DIR, uLen + 1);
    return TRUE;
}

BOOL LogModule_IsUseCfgFile(CLogService* pLog)
{
    (void)pLog;
    return FALSE;
}

void LogModule_PrintLogParam(CLogService* pLog)
{
    (void)pLog;
}

BOOL LogModule_SetLogFile(CLogService* pLog, int iLevel, const char* szDir, int iFileMode, DWORD dwPriority)
{
    (void)dwPriority;
    if (pLog == nullptr) {
        return FALSE;
    }
    if (iLevel != 0 && iFileMode != 0) {
        pLog->m_iLevel = iLevel;
        LogModule_OpenOutput(pLog, LOGMODULE_OUTPUT_FILE, szDir, 0, iFileMode);
    } else {
        pLog->m_bDebugger = FALSE;
        pLog->m_bFile = FALSE;
    }
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return TRUE;
}

BOOL LogModule_SetLogParam(CLogService* pLog, BOOL bUseCfgFile, int iLevel, const char* szDir, int iFileMode,
                           const INTER_LOG_SIZES* pSizes)
{
    (void)bUseCfgFile;
    (void)pSizes;
    if (pLog == nullptr) {
        return FALSE;
    }
    if (iLevel >= ENUM_LOG_LEVEL_ERR && iLevel <= ENUM_LOG_LEVEL_INF) {
        pLog->m_iLevel = iLevel;
        LogModule_OpenOutput(pLog, LOGMODULE_OUTPUT_FILE, szDir, 0, iFileMode);
    } else if (iLevel == 0) {
        pLog->m_bFile = FALSE;
    }
    return TRUE;
}
