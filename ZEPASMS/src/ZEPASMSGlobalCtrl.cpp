#include "ZEPASMSGlobalCtrl.h"

#include "ComInterfaceCoreBase.h"

#include <cstdio>
#include <cstring>

namespace NETTirel {

CZEPASMSGlobalCtrl::CZEPASMSGlobalCtrl() = default;

CZEPASMSGlobalCtrl::~CZEPASMSGlobalCtrl() = default;

DWORD CZEPASMSGlobalCtrl::GetVersion()
{
    return ZEPASMS_VERSION;
}

void CZEPASMSGlobalCtrl::FormatBanner(char* szBuf, size_t uSize)
{
    // The banner's format has room for three of the build texts; the API text stays out of it.
    snprintf(szBuf, uSize, "QXZEPASMS version is %d.%d.%d.%d build%s %s %s.", (ZEPASMS_VERSION >> 24) & 0xFF,
             (ZEPASMS_VERSION >> 16) & 0xFF, (ZEPASMS_VERSION >> 8) & 0xFF, ZEPASMS_VERSION & 0xFF, ZEPASMS_BUILD_DATE,
             ZEPASMS_BUILD_PLATFORM, ZEPASMS_BUILD_KIND);
}

BOOL CZEPASMSGlobalCtrl::ReadLogSwitchFile(PUB_LOG_SWITCH_INFO* pInfo)
{
    return PUB_ReadLogSwitchFile(pInfo);
}

BOOL CZEPASMSGlobalCtrl::IsUseLogConfigFile()
{
    PUB_LOG_SWITCH_INFO struInfo;
    return ReadLogSwitchFile(&struInfo);
}

BOOL CZEPASMSGlobalCtrl::PreInit()
{
    char szBanner[ZEPASMS_BANNER_LEN] = {0};
    FormatBanner(szBanner, sizeof(szBanner));
    CoreBase_SetLogFileHeader(szBanner);
    CoreBase_SetLogFilePrefix(ZEPASMS_LOG_PREFIX);
    CoreBase_SetLogToDebugOutput(FALSE);
    CoreBase_SetLogHeaderCallBack(&CCoreSMSGlobalCtrl::PrintInitInfoCallBack, this);
    return TRUE;
}

/* The listen servers and the device sessions have no manager in this build: the getters answer none
 * and the exports that need one fail with 41. */
BOOL CZEPASMSGlobalCtrl::CreateServerManager()
{
    return NoManagerToMake(m_pServerManager);
}

BOOL CZEPASMSGlobalCtrl::CreateSessionManager()
{
    return NoManagerToMake(m_pSessionManager);
}

} // namespace NETTirel

NETTirel::CZEPASMSGlobalCtrl* GetSMSGlobalCtrl()
{
    static NETTirel::CZEPASMSGlobalCtrl s_SMSGlobalCtrl;
    return &s_SMSGlobalCtrl;
}

namespace {
/* Built at module load, before a host can call an export. */
const NETTirel::CZEPASMSGlobalCtrl* const g_pSMSGlobalCtrlAtLoad = GetSMSGlobalCtrl();
} // namespace
