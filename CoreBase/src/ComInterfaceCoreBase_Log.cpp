/* CoreBase_ functions of the log settings, the module logs and the data dumps. */
#include "ComInterfaceCoreBase.h"

#include "ComInterfaceCoreBase_Start.h"
#include "CoreGlobalCtrlBase.h"
#include "LogModule.h"
#include "ZlibAPI.h"

#include <cstdio>
#include <cstring>

using Marlo::CCoreGlobalCtrlBase;
using Marlo::CLogService;
using Marlo::CoreBase_DoWhenStarted;
using Marlo::CoreBase_WhenStarted;

namespace {

/* Priorities of log-file settings: the application's, and what a module's setting gives the core log. */
const DWORD LOG_PRIORITY_APP = 2;
// Lower than LOG_PRIORITY_APP, so LogModule_SetLogFile can tell a setting that came by way of a
// module from one the application made for the core log.
const DWORD LOG_PRIORITY_MODULE_CORE = 1;

// Reads the service from the class and not from the control object. The result can be null, which
// CoreBase_GetLogLevel tests for.
CLogService* CoreLog()
{
    return CCoreGlobalCtrlBase::GetLogService();
}

// The mode also affects archiving: CLogService::ZipLogFiles records the archives it makes only in
// cover mode.
int FileMode(BOOL bAutoDelete)
{
    return bAutoDelete ? LOGMODULE_FILE_MODE_COVER : LOGMODULE_FILE_MODE_NOCOVER;
}

/* The file mode of a dwKind of the SetLogToFile pair, -1 for a value it does not know. */
int KindToFileMode(DWORD dwKind)
{
    // The sense is the reverse of bAutoDelete in FileMode: 0 selects cover here, but no cover
    // there. Kinds 1 and 2 give the same mode, and 3 gives -1, which callers must reject.
    if (dwKind == 0) {
        return LOGMODULE_FILE_MODE_COVER;
    }
    return dwKind == 1 || dwKind == 2 ? LOGMODULE_FILE_MODE_NOCOVER : -1;
}

// Returns what snprintf returns: the length of the full line without its terminator, or a negative
// value on failure. With a short buffer the length can exceed what was stored.
int FormatVersionLine(char* szBuf, size_t uLen)
{
    const DWORD dwVersion = COREBASE_VERSION;
    // The version holds four numbers, one per byte, highest first. As an example, 0x01020304 would
    // give 1, 2, 3 and 4.
    return snprintf(szBuf, uLen, COREBASE_VERSION_LINE, (int)((dwVersion >> 24) & 0xFF),
                    (int)((dwVersion >> 16) & 0xFF), (int)((dwVersion >> 8) & 0xFF), (int)(dwVersion & 0xFF),
                    COREBASE_BUILD_DATE, GetCoreGlobalCtrl()->IsUseAsyncIO() ? 1 : 0);
}

// szFormat is used as a real format and must take exactly one string. Longer results are cut to
// the buffer and stay terminated.
void WriteModuleLine(CLogService* pLog, int iLevel, const char* szFormat, const char* szArg)
{
    char szText[COREBASE_LOG_TEXT_BUF] = {0};
    snprintf(szText, sizeof(szText), szFormat, szArg);
    CoreBase_WriteModuleLog(pLog, iLevel, szText);
}

} // namespace

BOOL CoreBase_SetLogFile(DWORD dwLogLevel, const char* szLogDir, BOOL bAutoDelete)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        // The level is unsigned, so a caller's -1 arrives as a huge number and is rejected by this
        // one test.
        if (dwLogLevel > ENUM_LOG_LEVEL_INF) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        // Level 0 turns the file off, whatever bAutoDelete says.
        int iMode = dwLogLevel == 0 ? LOGMODULE_FILE_MODE_NONE : FileMode(bAutoDelete);
        // The zlib check only leaves log lines. Logging can work without zlib, which is needed for
        // packing old files, so neither outcome stops the setting.
        Marlo::CZlibAPI* pZlib = GetCoreGlobalCtrl()->GetZlibAPI();
        if (pZlib == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_SetLogParam, GetZlibAPI Failed");
        } else if (!pZlib->CompareVersion()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_SetLogFile, CompareVersion Failed");
        }
        return LogModule_SetLogFile(CoreLog(), (int)dwLogLevel, szLogDir, iMode, LOG_PRIORITY_APP);
    });
}

BOOL CoreBase_SetLogToFile(DWORD dwLogLevel, const char* szLogDir, DWORD dwKind)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        int iMode = KindToFileMode(dwKind);
        // Both arguments are checked before anything is changed, so a rejected call leaves level
        // and outputs as they were.
        if (iMode < 0 || dwLogLevel > ENUM_LOG_LEVEL_INF) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        CLogService* pLog = CoreLog();
        // A configuration file takes precedence over this call, which then ends before touching
        // the level.
        if (LogModule_IsUseCfgFile(pLog)) {
            CoreBase_SetLastError(NET_LUM_CONFIG_FILE_IN_FORCE);
            return FALSE;
        }
        LogModule_SetLogLevel(pLog, (int)dwLogLevel);
        LogModule_OpenOutput(pLog, LOGMODULE_OUTPUT_DEBUGGER, nullptr, 0, 0);
        // Level 0 closes the file output only; the debugger output opened above stays open.
        if (dwLogLevel == 0) {
            LogModule_CloseOutput(pLog, LOGMODULE_OUTPUT_FILE);
        } else {
            LogModule_OpenOutput(pLog, LOGMODULE_OUTPUT_FILE, szLogDir, 0, iMode);
        }
        char szVersion[COREBASE_LOG_TEXT_BUF] = {0};
        FormatVersionLine(szVersion, sizeof(szVersion));
        // Written after the level and outputs are set, so the version line goes out under the new
        // settings.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "%s", szVersion);
        CoreBase_SetLastError(NET_LUM_NOERROR);
        return TRUE;
    });
}

BOOL CoreBase_SetModuleLogToFile(CLogService* pLog, DWORD dwLogLevel, const char* szLogDir, DWORD dwKind)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        int iMode = KindToFileMode(dwKind);
        if (iMode < 0 || dwLogLevel > ENUM_LOG_LEVEL_INF || pLog == nullptr) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        if (dwLogLevel == 0) {
            // As in CoreBase_SetLogFile, level 0 overrides the chosen mode. This comes after the
            // check, so an unknown dwKind is refused even at level 0.
            iMode = LOGMODULE_FILE_MODE_NONE;
        }
        // The module's own log goes first, at the application's priority. If that fails, the core
        // log is not touched.
        BOOL bRet = LogModule_SetLogFile(pLog, (int)dwLogLevel, szLogDir, iMode, LOG_PRIORITY_APP);
        if (!bRet) {
            return FALSE;
        }
        // The core log gets the same level, folder and mode at the lower priority. A failure here
        // returns FALSE although the module log has already taken its setting.
        bRet = LogModule_SetLogFile(CoreLog(), (int)dwLogLevel, szLogDir, iMode, LOG_PRIORITY_MODULE_CORE);
        if (bRet) {
            char szVersion[COREBASE_LOG_TEXT_BUF] = {0};
            FormatVersionLine(szVersion, sizeof(szVersion));
            WriteModuleLine(pLog, ENUM_LOG_LEVEL_INF, "%s", szVersion);
            const char* szCoreDir = LogModule_GetLogDir(CoreLog());
            // The folder is read back from the core log and not taken from szLogDir. A null folder
            // is printed as empty text, since null must not be passed for "%s".
            WriteModuleLine(pLog, ENUM_LOG_LEVEL_INF, "The storage path of core log: %s",
                            szCoreDir != nullptr ? szCoreDir : "");
        }
        return bRet;
    });
}

BOOL CoreBase_SetLogParamEx(BOOL bUseCfgFile, DWORD dwLogLevel, const char* szLogDir, BOOL bAutoDelete)
{
    return CoreBase_WhenStarted<BOOL>(
        FALSE, [&] { return CoreBase_SetLogParam(bUseCfgFile, dwLogLevel, szLogDir, bAutoDelete, FALSE); });
}

BOOL CoreBase_SetLogParamV2Ex(BOOL bUseCfgFile, INTER_LOG_PARAM* pParam)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return CoreBase_SetLogParamV2(bUseCfgFile, pParam, FALSE); });
}

BOOL CoreBase_SetLogOutput(int iLevel, int iTarget, BOOL bOn, int iRes1, int iRes2)
{
    (void)iRes1;
    (void)iRes2;
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        CLogService* pLog = CoreLog();
        // A level outside ERR to INF, such as 0, leaves the current level alone, so a caller can
        // switch an output without changing it.
        if (iLevel >= ENUM_LOG_LEVEL_ERR && iLevel <= ENUM_LOG_LEVEL_INF) {
            LogModule_SetLogLevel(pLog, iLevel);
        }
        // Target 1 is the console and 2 the debugger. Any other value gives -1, so no output is
        // opened or closed, yet the call still succeeds and the level may have changed.
        int iKind = iTarget == 1 ? LOGMODULE_OUTPUT_CONSOLE : (iTarget == 2 ? LOGMODULE_OUTPUT_DEBUGGER : -1);
        if (iKind >= 0) {
            if (bOn) {
                LogModule_OpenOutput(pLog, iKind, nullptr, 0, 0);
            } else {
                LogModule_CloseOutput(pLog, iKind);
            }
        }
        CoreBase_SetLastError(NET_LUM_NOERROR);
        return TRUE;
    });
}

void CoreBase_SetLogToDebugOutput(BOOL bOn)
{
    CoreBase_DoWhenStarted([&] { LogModule_SetDebugOutput(CoreLog(), bOn); });
}

BOOL CoreBase_SetLogToDebugOutputEx(BOOL bOn)
{
    // Opens or closes the debugger output directly, where CoreBase_SetLogToDebugOutput uses
    // LogModule_SetDebugOutput and reports nothing.
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        if (bOn) {
            LogModule_OpenOutput(CoreLog(), LOGMODULE_OUTPUT_DEBUGGER, nullptr, 0, 0);
        } else {
            LogModule_CloseOutput(CoreLog(), LOGMODULE_OUTPUT_DEBUGGER);
        }
        CoreBase_SetLastError(NET_LUM_NOERROR);
        return TRUE;
    });
}

BOOL CoreBase_SetModuleLogToDebugOutput(CLogService* pLog, BOOL bOn)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        LogModule_SetDebugOutput(pLog, bOn);
        return TRUE;
    });
}

BOOL CoreBase_SetLogFilePrefix(const char* szPrefix)
{
    // The start check is made inside CoreBase_SetModuleLogFilePrefix, so none is made here.
    return CoreBase_SetModuleLogFilePrefix(CoreLog(), szPrefix);
}

BOOL CoreBase_SetModuleLogFilePrefix(CLogService* pLog, const char* szPrefix)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        LogModule_SetLogFilePrefix(pLog, szPrefix);
        return TRUE;
    });
}

BOOL CoreBase_SetLogFileHeader(const char* szText)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        char szVersion[COREBASE_LOG_TEXT_BUF] = {0};
        int iVersion = FormatVersionLine(szVersion, sizeof(szVersion));
        const char* szUse = szText != nullptr ? szText : "";
        size_t uText = strlen(szUse);
        // The sign is tested before the cast, which would turn a negative length into a huge one.
        // The 4 stands for two CR LF pairs, and >= keeps one byte for the terminator: 60 + 30 + 4
        // = 94 needs a buffer of at least 95.
        if (iVersion < 0 || (size_t)iVersion + uText + 4 >= LOGMODULE_HEADER_LEN) {
            return FALSE;
        }
        // Checked above: both texts, two CR LF pairs and the terminator fit.
        char szHeader[LOGMODULE_HEADER_LEN] = {0};
        // With a 60-byte version and a 30-byte text, the version fills 0 to 59, CR LF 60 and 61,
        // the text 62 to 91 and CR LF 92 and 93. The cleared buffer supplies the terminator at 94.
        size_t uPos = (size_t)iVersion;
        memcpy(szHeader, szVersion, uPos);
        memcpy(szHeader + uPos, "\r\n", 2);
        memcpy(szHeader + uPos + 2, szUse, uText);
        memcpy(szHeader + uPos + 2 + uText, "\r\n", 2);
        LogModule_SetLogFileHeader(CoreLog(), szHeader);
        return TRUE;
    });
}

void CoreBase_SetLogHeaderCallBack(INTER_LOG_HEADER_CALLBACK fnCallBack, void* pUser)
{
    CoreBase_DoWhenStarted([&] { LogModule_SetLogHeaderCallBack(CoreLog(), fnCallBack, pUser); });
}

BOOL CoreBase_RegisterLogCallBack(DWORD dwLevel, INTER_LOG_CALLBACK fnCallBack, void* pUser)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        if (dwLevel > ENUM_LOG_LEVEL_INF) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        CLogService* pLog = CoreLog();
        // The success line below is written only once registration has worked; a refusal returns
        // without logging here.
        if (!LogModule_RegisterLogCallBack(pLog, dwLevel, fnCallBack, pUser)) {
            return FALSE;
        }
        const char* szDir = LogModule_GetLogDir(pLog);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "Register log callback successfully. [%s]",
                          szDir != nullptr ? szDir : "");
        return TRUE;
    });
}

int CoreBase_GetLogLevel(void)
{
    // Gives -1 when the core is not started or has no log, and 0 when the writer is not running,
    // even if a level is set.
    return CoreBase_WhenStarted<int>(-1, [] {
        CLogService* pLog = CoreLog();
        if (pLog == nullptr) {
            return -1;
        }
        return pLog->IsWriterRunning() ? pLog->GetLevel() : 0;
    });
}

CLogService* CoreBase_CreateModuleLog(void)
{
    return CoreBase_WhenStarted<CLogService*>(nullptr, [] { return LogModule_CreateLog(); });
}

void CoreBase_DestroyModuleLog(CLogService* pLog)
{
    CoreBase_DoWhenStarted([&] {
        // The core's own log belongs to the core control: it is never a module log.
        if (pLog != nullptr && pLog != CoreLog()) {
            LogModule_DestroyLog(pLog);
        }
    });
}

BOOL CoreBase_WriteModuleLog(CLogService* pLog, int iLevel, const char* szText)
{
    // A text filtered out by its level returns FALSE just like a failed write, so the result alone
    // does not prove an error.
    if (szText == nullptr || !LogModule_CheckLevel(pLog, iLevel)) {
        return FALSE;
    }
    return LogModule_WriteLogText(pLog, iLevel, szText);
}

int CoreBase_SetLogReserved(int iRes1, int iRes2)
{
    (void)iRes1;
    (void)iRes2;
    return CoreBase_WhenStarted<int>(0, [] { return 0; });
}

BOOL CoreBase_DumpDataByHex(const BYTE* pData, DWORD dwLen)
{
    if (pData == nullptr || dwLen == 0) {
        return FALSE;
    }
    DWORD dwShow = dwLen < COREBASE_DUMP_HEX_MAX ? dwLen : COREBASE_DUMP_HEX_MAX;
    // Each byte takes two digits and a space, with one more character for the final terminator.
    char szHex[COREBASE_DUMP_HEX_MAX * 3 + 1] = {0};
    for (DWORD i = 0; i < dwShow; ++i) {
        // The size of 4 includes a terminator that the next byte's digits overwrite. Bytes 0A and
        // FF are written at offsets 0 and 3 and give "0A FF ". The last terminator falls on the
        // buffer's final character.
        snprintf(szHex + i * 3, 4, "%02X ", pData[i]);
    }
    // Both the full length and the shown length are logged, so a dump cut at COREBASE_DUMP_HEX_MAX
    // can be recognised.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CoreBase_DumpDataByHex[%d][0x%X][%d][%d][%s]", (int)VDL_GetCurrentThreadId(),
                      (unsigned)(uintptr_t)pData, (int)dwLen, (int)dwShow, szHex);
    return TRUE;
}

int CoreBase_DumpDataByString(DWORD dwTag, const char* pData, DWORD dwLen)
{
    // The result is 0 whether or not anything is dumped, so callers cannot tell a switched-off tag
    // from a finished dump.
    if (!CoreBase_HasLogTag((int)dwTag) || pData == nullptr || dwLen == 0) {
        return 0;
    }
    for (DWORD dwDone = 0; dwDone < dwLen;) {
        // Takes a full piece or whatever is left. Data of two pieces plus 10 bytes gives three log
        // lines, the last with 10 bytes.
        DWORD dwPiece = dwLen - dwDone < COREBASE_DUMP_STRING_PIECE ? dwLen - dwDone : COREBASE_DUMP_STRING_PIECE;
        // Cleared on each round and one byte longer than a piece, so the copied data is always
        // terminated.
        char szPiece[COREBASE_DUMP_STRING_PIECE + 1] = {0};
        memcpy(szPiece, pData + dwDone, dwPiece);
        // "%s" stops at the first zero byte, so binary data may show fewer characters than the
        // logged piece length.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CoreBase_DumpDataByString[0x%X][%d][%d][%s]", (unsigned)(uintptr_t)pData,
                          (int)dwLen, (int)dwPiece, szPiece);
        dwDone += dwPiece;
    }
    return 0;
}
