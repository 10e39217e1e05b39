/*
 * Passes the application's log settings on to the core log service. Both setters refuse a level
 * above ENUM_LOG_LEVEL_INF, look at zlib unless told not to, turn the auto-delete flag into a file
 * mode and end in LogModule_SetLogParam. The zlib check can only add a log line; it does not stop
 * the settings from being applied.
 */
#include "LogFileInterface.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogModule.h"
#include "ZlibAPI.h"

#include <atomic>

using Marlo::CCoreGlobalCtrlBase;
using Marlo::CZlibAPI;

namespace {

/* A too-old zlib is reported once per streak of failed checks, for each setter. */
std::atomic<int> s_iParamZlibReported{0};
std::atomic<int> s_iParamV2ZlibReported{0};

/* The setter's zlib check: it only logs and never changes the outcome. */
void CheckZlibForParam(std::atomic<int>& iReported, const char* szSetter)
{
    CZlibAPI* pZlib = Marlo::GetZlibAPI();
    if (pZlib == nullptr) {
        LogModule_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, GetZlibAPI Failed", szSetter);
        return;
    }
    if (pZlib->CompareVersion()) {
        // A check that passes ends the streak, so the next failure is reported again.
        iReported.store(0);
        return;
    }
    // exchange lets only one of several threads that fail at the same time write the report.
    if (iReported.exchange(1) == 0) {
        LogModule_WriteLog(ENUM_LOG_LEVEL_ERR,
                           "%s, Zlib CompareVersion Failed, m_szCurZlibVersion[%s], m_szCurZlibPath[%s]", szSetter,
                           pZlib->GetCurZlibVersion(), pZlib->GetCurZlibPath());
    }
}

int FileModeOf(BOOL bAutoDelete)
{
    return bAutoDelete ? LOGMODULE_FILE_MODE_COVER : LOGMODULE_FILE_MODE_NOCOVER;
}

} // namespace

BOOL CoreBase_SetLogParam(BOOL bUseCfgFile, DWORD dwLogLevel, const char* szLogDir, BOOL bAutoDelete,
                          BOOL bSkipZlibCheck)
{
    if (dwLogLevel > ENUM_LOG_LEVEL_INF) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!bSkipZlibCheck) {
        CheckZlibForParam(s_iParamZlibReported, "CoreBase_SetLogParam");
    }
    // Without sizes the service uses its defaults for file size, files kept and packing.
    return LogModule_SetLogParam(CCoreGlobalCtrlBase::GetLogService(), bUseCfgFile, static_cast<int>(dwLogLevel),
                                 szLogDir, FileModeOf(bAutoDelete), nullptr);
}

BOOL CoreBase_SetLogParamV2(BOOL bUseCfgFile, INTER_LOG_PARAM* pParam, BOOL bSkipZlibCheck)
{
    if (pParam == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pParam->dwLogLevel > ENUM_LOG_LEVEL_INF) {
        LogModule_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_SetLogParamV2, Error Param LogLevel[%d]",
                           static_cast<int>(pParam->dwLogLevel));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!bSkipZlibCheck) {
        CheckZlibForParam(s_iParamV2ZlibReported, "CoreBase_SetLogParamV2");
    }
    // A size of 0 stands for the default of that value, and the service reads the sizes only while
    // bUseCfgFile is set.
    const INTER_LOG_SIZES stSizes = {pParam->wReservedNum, pParam->wCompressNum, pParam->wFileSizeMB};
    return LogModule_SetLogParam(CCoreGlobalCtrlBase::GetLogService(), bUseCfgFile,
                                 static_cast<int>(pParam->dwLogLevel), pParam->szLogDir,
                                 FileModeOf(pParam->bAutoDelete), &stSizes);
}
