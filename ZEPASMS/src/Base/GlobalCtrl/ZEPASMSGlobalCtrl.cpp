/* The module's stream server control object: its version and banner, the log switch file, and the two
 * managers it makes. */
#include "ZEPASMSGlobalCtrl.h"

#include "ComInterfaceCoreBase.h"
#include "ZEPASMSServerManager.h"
#include "ZEPASessionManager.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace NETTirel {

// The stream server's bases reach this object (and through it the managers it makes) by this registration.
CZEPASMSGlobalCtrl::CZEPASMSGlobalCtrl()
{
    RegisterInstance(this);
}

CZEPASMSGlobalCtrl::~CZEPASMSGlobalCtrl()
{
    UnregisterInstance(this);
}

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

template <class T>
BOOL CZEPASMSGlobalCtrl::CreateManager(std::atomic<Marlo::CMemberMgrBase*>& pManager, DWORD dwTotalNum,
                                       const char* szNewFailed, const char* szCheckFailed, const char* szSucc)
{
    // Nothing is made while the last stop releases: its members would outlive it.
    if (pManager.load() != nullptr || IsStopping()) {
        return TRUE;
    }
    VDL_Guard guard(ManagerMutex());
    if (!guard.IsLocked()) {
        return TRUE;
    }
    BOOL bRet = TRUE;
    if (pManager.load() == nullptr) {
        T* pNew = new (std::nothrow) T(dwTotalNum);
        if (pNew == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szNewFailed);
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            bRet = FALSE;
        } else if (!pNew->CheckResource()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szCheckFailed);
            delete pNew;
            bRet = FALSE;
        } else {
            pManager.store(pNew, std::memory_order_release);
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, szSucc, (unsigned)(uintptr_t)pNew);
        }
    }
    return bRet;
}

BOOL CZEPASMSGlobalCtrl::CreateServerManager()
{
    return CreateManager<CZEPASMSServerManager>(
        m_pServerManager, INTER_SMS_MAX_SERVER_NUM,
        "CZEPASMSGlobalCtrl::CreateServerManager, New CZEPASMSServerManager Failed",
        "CZEPASMSGlobalCtrl::CreateServerManager, CheckResource Failed",
        "CZEPASMSGlobalCtrl::CreateServerManager, SUCC, m_pServerManager[0x%X]");
}

BOOL CZEPASMSGlobalCtrl::CreateSessionManager()
{
    return CreateManager<CZEPASessionManager>(
        m_pSessionManager, GetAbility().dwMaxMultiCount,
        "CZEPASMSGlobalCtrl::CreateSessionManager, New CZEPASessionManager Failed",
        "CZEPASMSGlobalCtrl::CreateSessionManager, CheckResource Failed",
        "CZEPASMSGlobalCtrl::CreateSessionManager, SUCC, m_pSessionManager[0x%X]");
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
