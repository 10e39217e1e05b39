// The ZEPA_SMS_ exports of start and stop, version, last error and configuration.
#include "QXZEPASMS.h"

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "UseCountAutoDec.h"
#include "ZEPASMSExportFrame.h"
#include "ZEPASMSGlobalCtrl.h"

#include <cstring>

using NETTirel::CUseCountAutoDec;
using NETTirel::RefuseExportParam;

// Clears the last error only on success; after a failure the code is left as the global control's
// Init left it, for the host to read.
BOOL ZEPA_SMS_Init(void)
{
    if (!GetSMSGlobalCtrl()->Init()) {
        return FALSE;
    }
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return TRUE;
}

// Takes no use-count guard, unlike the exports that work on an initialized library, and answers
// failure the same way as ZEPA_SMS_Init.
BOOL ZEPA_SMS_Fini(void)
{
    if (!GetSMSGlobalCtrl()->Fini()) {
        return FALSE;
    }
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return TRUE;
}

// Returns the version packed one byte per part, highest part first, as FormatBanner splits it:
// 0x01020304 would read 1.2.3.4. The answer is 0 before initialization. As a side effect the
// banner goes to the log.
DWORD ZEPA_SMS_GetBuildVersion(void)
{
    // The guard is a local object, so it lives until the function returns and covers the later
    // uses of the global control.
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return 0;
    }
    char szBanner[ZEPASMS_BANNER_LEN] = {0};
    NETTirel::CZEPASMSGlobalCtrl::FormatBanner(szBanner, sizeof(szBanner));
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s", szBanner);
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return GetSMSGlobalCtrl()->GetVersion();
}

DWORD ZEPA_SMS_GetLastError(void)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        // The state is reported through the return value itself, because the stored last error is
        // not consulted before initialization.
        return NET_LUM_NOT_INIT_ERROR;
    }
    return (DWORD)CoreBase_GetLastError();
}

BOOL ZEPA_SMS_SetLogToFile(DWORD dwLogLevel, const char* szLogDir, BOOL bAutoDel)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return FALSE;
    }
    // A log switch file takes precedence over the host's settings. It is read again on each call,
    // so the answer follows the file's present state.
    if (GetSMSGlobalCtrl()->IsUseLogConfigFile()) {
        CoreBase_SetLastError(NET_LUM_CONFIG_FILE_IN_FORCE);
        return FALSE;
    }
    if (!CoreBase_SetLogFile(dwLogLevel, szLogDir, bAutoDel)) {
        return FALSE;
    }
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return TRUE;
}

// Does not ask for initialization and holds no guard, so the call is not refused before
// ZEPA_SMS_Init on that ground.
BOOL ZEPA_SMS_SetSDKInitCfg(DWORD enumType, void* pInBuff)
{
    if (pInBuff == nullptr) {
        return RefuseExportParam("ZEPA_SMS_SetSDKInitCfg, pInBuff == NULL");
    }
    if (!GetSMSGlobalCtrl()->SetSDKInitCfg(enumType, pInBuff)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPA_SMS_SetSDKInitCfg, SetSDKInitCfg Failed, enumType[%d]",
                          (int)enumType);
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "ZEPA_SMS_SetSDKInitCfg, SUCC, enumType[%d]", (int)enumType);
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return TRUE;
}

namespace {
// Translates the public record into the core library's record field by field. The caller has
// already ruled out a null pParam.
BOOL SetLogCallback(const ZEPA_SMS_LOG_CALLBACK_PARAM* pParam)
{
    COREBASE_LOG_CALLBACK_CFG struCfg;
    memset(&struCfg, 0, sizeof(struCfg));
    struCfg.wRes = pParam->wReserved;
    struCfg.byLogLevel = pParam->byLogLevel;
    // The two callback members may differ in type, so the pointer is copied as bytes; the
    // assertion keeps that copy from cutting or overrunning it.
    static_assert(sizeof(struCfg.fnLogCB) == sizeof(pParam->fnLogCB), "callback pointer size");
    memcpy(&struCfg.fnLogCB, &pParam->fnLogCB, sizeof(struCfg.fnLogCB));
    struCfg.pUser = pParam->pUser;
    if (!CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_LOG_CALLBACK, &struCfg)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "ZEPA_SMS_SetSDKLocalCfg, ZEPA_SMS_LogCallback CoreBase_SetSDKLocalCfg failed");
        return FALSE;
    }
    return TRUE;
}

BOOL SetPerformanceMonitor(const ZEPA_SMS_PERFORMANCE_MONITOR_PARAM* pParam)
{
    // A log switch file with a monitor section governs the monitor.
    PUB_LOG_SWITCH_INFO struInfo;
    // struInfo is not initialized, so bMonitorValid may be read only after a successful read; the
    // order of the two operands ensures that.
    if (GetSMSGlobalCtrl()->ReadLogSwitchFile(&struInfo) && struInfo.bMonitorValid) {
        CoreBase_SetLastError(NET_LUM_CONFIG_FILE_IN_FORCE);
        return FALSE;
    }
    if (!CoreBase_PerformanceMonitor(pParam->nUsePerfmMonitor, pParam->dwMonitorInterval)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPA_SMS_SetSDKLocalCfg,CoreBase_PerformanceMonitor failed");
        return FALSE;
    }
    return TRUE;
}
} // namespace

// enumType decides which record pInBuff must point to, as each case casts it without a further
// check. The helpers leave their own error code on failure, so this function just returns; success
// clears the code in one place after the switch.
BOOL ZEPA_SMS_SetSDKLocalCfg(DWORD enumType, void* pInBuff)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return FALSE;
    }
    if (pInBuff == nullptr) {
        return RefuseExportParam("ZEPA_SMS_SetSDKLocalCfg, NULL == pInBuff");
    }
    switch (enumType) {
    case ENUM_ZEPA_SMS_LOG_CALLBACK:
        if (!SetLogCallback(static_cast<const ZEPA_SMS_LOG_CALLBACK_PARAM*>(pInBuff))) {
            return FALSE;
        }
        break;
    case ENUM_ZEPA_SMS_PERFORMANCE_MONITOR:
        if (!SetPerformanceMonitor(static_cast<const ZEPA_SMS_PERFORMANCE_MONITOR_PARAM*>(pInBuff))) {
            return FALSE;
        }
        break;
    case ENUM_ZEPA_SMS_EXCEPTION_MODE:
        if (!GetSMSGlobalCtrl()->SetExceptionCBMode(static_cast<const ZEPA_SMS_EXCEPTION_PARAM*>(pInBuff))) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "ZEPA_SMS_SetSDKLocalCfg, ENUM_ZEPA_SMS_EXCEPTION_MODE, bRet[0], error[%d]",
                              CoreBase_GetLastError());
            return FALSE;
        }
        break;
    default:
        return RefuseExportParam("ZEPA_SMS_SetSDKLocalCfg, Invalid enumType[%d]", (int)enumType);
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "ZEPA_SMS_SetSDKLocalCfg, SUCC, enumType[%d]", (int)enumType);
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return TRUE;
}
