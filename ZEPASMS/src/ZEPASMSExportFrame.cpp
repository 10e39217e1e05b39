// What the exports of both families share.
#include "ZEPASMSExportFrame.h"

#include "ComInterfaceCoreBase.h"

#include <cstdarg>
#include <cstdio>

namespace NETTirel {

// Logs the formatted text, sets the parameter error and returns FALSE, so an export can refuse an
// argument in one return statement.
BOOL RefuseExportParam(const char* szFormat, ...)
{
    char szText[COREBASE_LOG_TEXT_BUF] = {0};
    va_list args;
    va_start(args, szFormat);
    // A text longer than the buffer is cut and still null-terminated.
    vsnprintf(szText, sizeof(szText), szFormat, args);
    va_end(args);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szText);
    CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    return FALSE;
}

// Returns fnTarget's answer unchanged and leaves the last error alone, so a caller sees the code
// the target set.
BOOL TircastStopForward(LONG iHandle, const char* szName, const char* szTarget, BOOL (*fnTarget)(LONG))
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]%s Start", (int)iHandle, szName);
    BOOL bRet = fnTarget(iHandle);
    if (bRet) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]%s, %s SUCC", (int)iHandle, szName, szTarget);
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, %s Failed, Error[%d]", (int)iHandle, szName, szTarget,
                          CoreBase_GetLastError());
    }
    return bRet;
}

} // namespace NETTirel
