// The NET_TIRCAST_ exports that forward to the ZEPA_SMS_ ones, and the legacy configuration exports.
#include "QXZEPASMS.h"

#include "ComInterfaceCoreBase.h"
#include "UseCountAutoDec.h"
#include "ZEPASMSExportFrame.h"
#include "ZEPASMSGlobalCtrl.h"

#include <cstdint>
#include <cstring>

using NETTirel::CUseCountAutoDec;
using NETTirel::RefuseExportParam;

BOOL NET_TIRCAST_Init(void)
{
    return ZEPA_SMS_Init();
}

BOOL NET_TIRCAST_Fini(void)
{
    return ZEPA_SMS_Fini();
}

DWORD NET_TIRCAST_GetBuildVersion(void)
{
    return ZEPA_SMS_GetBuildVersion();
}

DWORD NET_TIRCAST_GetLastError(void)
{
    return ZEPA_SMS_GetLastError();
}

BOOL NET_TIRCAST_SetLogToFile(DWORD dwLogLevel, const char* szLogDir, BOOL bAutoDel)
{
    return ZEPA_SMS_SetLogToFile(dwLogLevel, szLogDir, bAutoDel);
}

BOOL NET_TIRCAST_SetSDKInitCfg(DWORD enumType, void* pInBuff)
{
    // enumType is unsigned, so the upper bound alone closes the range: a caller's -1 arrives as
    // 4294967295 and is refused.
    if (enumType > CORE_SMS_INIT_CFG_PRIVATE_KEY_PATH) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "NET_TIRCAST_SetSDKInitCfg, Invalid enumType[%d]", (int)enumType);
        return FALSE;
    }
    return ZEPA_SMS_SetSDKInitCfg(enumType, pInBuff);
}

namespace {
/* The size field that opens the legacy records. */
DWORD RecordSize(const void* pBuff)
{
    // The copy works for a buffer of any alignment, but at least sizeof(DWORD) bytes must be
    // readable at pBuff; null has to be excluded before.
    DWORD dwSize = 0;
    memcpy(&dwSize, pBuff, sizeof(dwSize));
    return dwSize;
}

/* The legacy local settings both directions know, with the size their record opens with (0: a
 * path text, no record). */
struct TIRCAST_LOCAL_CFG {
    int iType;
    // Used for the log line of a wrong size; the lookup itself goes by iType.
    const char* szType;
    DWORD dwRecordSize;
};

// Set and get both look their type up here. A new row also needs a case in both switches below,
// otherwise the type passes the check and still ends in the default's FALSE.
const TIRCAST_LOCAL_CFG g_astruTircastLocalCfg[] = {
    {ACTIVE_ACCESS_SECURITY, "ACTIVE_ACCESS_SECURITY", sizeof(NET_TIRCAST_ACCESS_SECURITY_CFG)},
    {WOV_COM_PATH, "WOV_COM_PATH", 0},
    {STREAM_PLAYBACK_PARAM, "STREAM_PLAYBACK_PARAM", sizeof(NET_TIRCAST_PLAYBACK_CFG)},
};

/* The checks the set and the get share, with the export's name in their lines: FALSE after the
 * refusal (last error 17). */
BOOL CheckTircastLocalCfg(const char* szName, int iType, const void* pBuff)
{
    if (iType == UNDEFINE) {
        return RefuseExportParam("%s, enumType is UNDEFINE", szName);
    }
    for (const TIRCAST_LOCAL_CFG& struCfg : g_astruTircastLocalCfg) {
        if (struCfg.iType != iType) {
            continue;
        }
        // The size test comes first so that a path is not read as a record: the first bytes of a
        // text such as "/opt" would otherwise be taken for a length. The get runs this check too,
        // so its caller must fill in the size field before the call although the buffer is for
        // output.
        if (struCfg.dwRecordSize != 0 && RecordSize(pBuff) != struCfg.dwRecordSize) {
            return RefuseExportParam("%s, %s, Invalid dwSize[%d]", szName, struCfg.szType, (int)RecordSize(pBuff));
        }
        return TRUE;
    }
    // Reached when no row of the table has this type.
    return RefuseExportParam("%s, Invalid enumType[%d]", szName, iType);
}

BOOL SetTircastLocalCfg(int iType, void* pInBuff)
{
    // This has to precede the switch: the casts below rely on the record having the size of the
    // type they cast to.
    if (!CheckTircastLocalCfg("NET_TIRCAST_SetSDKLocalCfg", iType, pInBuff)) {
        return FALSE;
    }
    // The pointer is used without a test because the calling export has already passed its guard's
    // IsInit check.
    NETTirel::CZEPASMSGlobalCtrl* pCtrl = GetSMSGlobalCtrl();
    switch (iType) {
    case ACTIVE_ACCESS_SECURITY:
        return pCtrl->SetAccessSecurity(static_cast<const NET_TIRCAST_ACCESS_SECURITY_CFG*>(pInBuff)->byAccessSecurity);
    case WOV_COM_PATH:
        return pCtrl->SetWOVComPath(static_cast<const char*>(pInBuff));
    case STREAM_PLAYBACK_PARAM:
        return pCtrl->SetStreamPlaybackParam(static_cast<const NET_TIRCAST_PLAYBACK_CFG*>(pInBuff)->byPlaybackParam);
    default:
        return FALSE; /* the check let through only the types of the table */
    }
}

BOOL GetTircastLocalCfg(int iType, void* lpOutBuff)
{
    if (!CheckTircastLocalCfg("NET_TIRCAST_GetSDKLocalCfg", iType, lpOutBuff)) {
        return FALSE;
    }
    NETTirel::CZEPASMSGlobalCtrl* pCtrl = GetSMSGlobalCtrl();
    switch (iType) {
    case ACTIVE_ACCESS_SECURITY:
        // One field is written and the rest of the caller's record, its size field included, stays
        // as it was.
        static_cast<NET_TIRCAST_ACCESS_SECURITY_CFG*>(lpOutBuff)->byAccessSecurity = pCtrl->GetAccessSecurity();
        return TRUE;
    case WOV_COM_PATH:
        return pCtrl->GetWOVComPath(static_cast<char*>(lpOutBuff));
    case STREAM_PLAYBACK_PARAM:
        static_cast<NET_TIRCAST_PLAYBACK_CFG*>(lpOutBuff)->byPlaybackParam = pCtrl->GetStreamPlaybackParam();
        return TRUE;
    default:
        return FALSE; /* the check let through only the types of the table */
    }
}
} // namespace

BOOL NET_TIRCAST_SetSDKLocalCfg(DWORD enumType, void* pInBuff)
{
    // The guard lives until the export returns, so its destructor runs after the last use of the
    // control object on every path out, early refusals included.
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return FALSE;
    }
    // Null must be refused before the type is looked at, because the size check reads the buffer
    // without a test of its own.
    if (pInBuff == nullptr) {
        return RefuseExportParam("NET_TIRCAST_SetSDKLocalCfg, Invalid pInBuff[0x%X]", (unsigned)(uintptr_t)pInBuff);
    }
    // This line comes on top of the one the shared check writes for a refusal; the last error
    // stays as the check or the setter left it.
    if (!SetTircastLocalCfg((int)enumType, pInBuff)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "NET_TIRCAST_SetSDKLocalCfg, Failed, enumType[%d]", (int)enumType);
        return FALSE;
    }
    // The last error is cleared as the final step, so calls made on the way cannot leave an old
    // code behind a successful result.
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return TRUE;
}

BOOL NET_TIRCAST_GetSDKLocalCfg(DWORD enumType, void* lpOutBuff)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return FALSE;
    }
    if (lpOutBuff == nullptr) {
        return RefuseExportParam("NET_TIRCAST_GetSDKLocalCfg, lpOutBuff == NULL");
    }
    // A refusal has already been logged by the shared check, so no second line is written here,
    // unlike in the set.
    if (!GetTircastLocalCfg((int)enumType, lpOutBuff)) {
        return FALSE;
    }
    CoreBase_WriteTagLog(1000, "NET_TIRCAST_GetSDKLocalCfg, SUCC, enumType[%d]", (int)enumType);
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return TRUE;
}

BOOL NET_TIRCAST_SetExceptionCallBack(DWORD dwMessage, void* hWnd, NET_TIRCAST_EXCEPTION_CB fExceptionCallBack,
                                      void* pUser)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return FALSE;
    }
    if (!CoreBase_SetExceptionCallBack_V30(dwMessage, hWnd, fExceptionCallBack, pUser)) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "NET_TIRCAST_SetExceptionCallBack Failed, Error[%d], dwMessage[%d], fExceptionCallBack[0x%X], ",
            CoreBase_GetLastError(), (int)dwMessage, (unsigned)(uintptr_t)fExceptionCallBack);
        return FALSE;
    }
    // Pointers are cut to 32 bits for the log: on a 64-bit system 0x7F0012345678 appears as
    // 0x12345678, so the values serve to compare lines, not to find an address.
    CoreBase_WriteLog(
        ENUM_LOG_LEVEL_DBG,
        "NET_TIRCAST_SetExceptionCallBack, SUCC, dwMessage[%d], hWnd[%d], fExceptionCallBack[0x%X], pUser[0x%X]",
        (int)dwMessage, (int)(intptr_t)hWnd, (unsigned)(uintptr_t)fExceptionCallBack, (unsigned)(uintptr_t)pUser);
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return TRUE;
}
