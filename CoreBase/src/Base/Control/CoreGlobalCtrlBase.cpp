#include "CoreGlobalCtrlBase.h"
#include "AsyncManager.h"
#include "PortPoolMgr.h"

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"
#include "Utils_Assert.h"

#include <cstring>
#include <new>

namespace Marlo {

namespace {
/* Per-thread values: each thread has its own, started or not. */
thread_local int t_iLastError = 0;
thread_local int t_iLastErrorEx1 = 0;
thread_local int t_iLastErrorEx2 = 0;
} // namespace

std::atomic<CLogService*> CCoreGlobalCtrlBase::s_pLogService{nullptr};

CCoreGlobalCtrlBase::CCoreGlobalCtrlBase()
{
    memset(m_hMutex, 0, sizeof(m_hMutex));
    for (auto& iTag : m_iLogTag) {
        iTag.store(0);
    }
    for (auto& pLog : m_pLogServiceList) {
        pLog.store(nullptr);
    }
    SetDefaultDllPaths();
}

CCoreGlobalCtrlBase::~CCoreGlobalCtrlBase()
{
    DestroyMutexes();
}

void CCoreGlobalCtrlBase::SetLastErrorValue(int iError)
{
    t_iLastError = iError;
}

int CCoreGlobalCtrlBase::GetLastErrorValue()
{
    return t_iLastError;
}

void CCoreGlobalCtrlBase::SetLastErrorExValue(int iValue1, int iValue2)
{
    t_iLastErrorEx1 = iValue1;
    t_iLastErrorEx2 = iValue2;
}

void CCoreGlobalCtrlBase::GetLastErrorExValue(int* piValue1, int* piValue2)
{
    if (piValue1 != nullptr) {
        *piValue1 = t_iLastErrorEx1;
    }
    if (piValue2 != nullptr) {
        *piValue2 = t_iLastErrorEx2;
    }
}

BOOL CCoreGlobalCtrlBase::IsUseLogConfigFile()
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::IsUseLogConfigFile");
    return FALSE;
}

DWORD CCoreGlobalCtrlBase::GetVersion()
{
    return 0;
}

void CCoreGlobalCtrlBase::SetDefaultDllPaths()
{
    static const struct {
        int iIndex;
        const char* szName;
    } s_stDefaults[] = {
        {ENUM_DEPEND_LIB_SSLEAY, DEPEND_LIB_NAME_SSLEAY}, {ENUM_DEPEND_LIB_LIBEAY, DEPEND_LIB_NAME_LIBEAY},
        {ENUM_DEPEND_LIB_ICONV, DEPEND_LIB_NAME_ICONV},   {ENUM_DEPEND_LIB_ZLIB, DEPEND_LIB_NAME_ZLIB},
        {ENUM_DEPEND_LIB_KDW, DEPEND_LIB_NAME_KDW},
    };
    char szExeDir[DEPEND_LIB_PATH_LEN + 1] = {0};
    if (!CDependLibLoader::GetExeDir(szExeDir, sizeof(szExeDir))) {
        szExeDir[0] = '\0';
    }
    for (const auto& st : s_stDefaults) {
        char szPath[DEPEND_LIB_PATH_LEN + 1] = {0};
        if (strlen(szExeDir) + strlen(st.szName) > DEPEND_LIB_PATH_LEN) {
            szExeDir[0] = '\0';
        }
        strcpy(szPath, szExeDir);
        strcat(szPath, st.szName);
        m_DependLibLoader.SetDllLoadPath(st.iIndex, szPath);
    }
}

BOOL CCoreGlobalCtrlBase::CreateMutexes()
{
    if (m_bMutexCreated.load()) {
        Utils_Assert();
        return FALSE;
    }
    for (int i = 0; i < ENUM_CORE_MUTEX_COUNT; ++i) {
        if (VDL_MutexCreate(&m_hMutex[i]) != 0) {
            while (--i >= 0) {
                VDL_MutexDestroy(&m_hMutex[i]);
            }
            return FALSE;
        }
    }
    m_bMutexCreated.store(TRUE);
    return TRUE;
}

void CCoreGlobalCtrlBase::DestroyMutexes()
{
    if (!m_bMutexCreated.exchange(FALSE)) {
        return;
    }
    for (auto& hMutex : m_hMutex) {
        VDL_MutexDestroy(&hMutex);
    }
}

BOOL CCoreGlobalCtrlBase::LockMutex(int iMutex)
{
    if (!m_bMutexCreated.load() || iMutex < 0 || iMutex >= ENUM_CORE_MUTEX_COUNT) {
        return FALSE;
    }
    return VDL_MutexLock(&m_hMutex[iMutex]) == 0 ? TRUE : FALSE;
}

BOOL CCoreGlobalCtrlBase::UnlockMutex(int iMutex)
{
    if (!m_bMutexCreated.load() || iMutex < 0 || iMutex >= ENUM_CORE_MUTEX_COUNT) {
        return FALSE;
    }
    return VDL_MutexUnlock(&m_hMutex[iMutex]) == 0 ? TRUE : FALSE;
}

BOOL CCoreGlobalCtrlBase::AddLogTag(int iTag)
{
    if (iTag == 0 || !LockMutex(ENUM_CORE_MUTEX_LOG_TAG)) {
        return FALSE;
    }
    BOOL bRet = FALSE;
    for (auto& iSlot : m_iLogTag) {
        int iValue = iSlot.load();
        if (iValue == iTag) {
            bRet = TRUE;
            break;
        }
        if (iValue == 0) {
            iSlot.store(iTag);
            m_iLogTagCount.fetch_add(1);
            bRet = TRUE;
            break;
        }
    }
    UnlockMutex(ENUM_CORE_MUTEX_LOG_TAG);
    return bRet;
}

BOOL CCoreGlobalCtrlBase::RemoveLogTag(int iTag)
{
    if (iTag == 0 || !LockMutex(ENUM_CORE_MUTEX_LOG_TAG)) {
        return FALSE;
    }
    for (auto& iSlot : m_iLogTag) {
        if (iSlot.load() == iTag) {
            iSlot.store(0);
            m_iLogTagCount.fetch_sub(1);
        }
    }
    UnlockMutex(ENUM_CORE_MUTEX_LOG_TAG);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::ClearLogTag()
{
    if (!LockMutex(ENUM_CORE_MUTEX_LOG_TAG)) {
        return FALSE;
    }
    for (auto& iSlot : m_iLogTag) {
        iSlot.store(0);
    }
    m_iLogTagCount.store(0);
    UnlockMutex(ENUM_CORE_MUTEX_LOG_TAG);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::HasLogTag(int iTag) const
{
    if (iTag == 0 || m_iLogTagCount.load() == 0) {
        return FALSE;
    }
    for (const auto& iSlot : m_iLogTag) {
        if (iSlot.load() == iTag) {
            return TRUE;
        }
    }
    return FALSE;
}

int CCoreGlobalCtrlBase::RegisterLogService(CLogService* pLog)
{
    if (pLog == nullptr || !LockMutex(ENUM_CORE_MUTEX_LOG_REGISTRY)) {
        return -1;
    }
    int iSlot = -1;
    BOOL bKnown = FALSE;
    for (auto& p : m_pLogServiceList) {
        if (p.load() == pLog) {
            bKnown = TRUE;
        }
    }
    if (bKnown) {
        Utils_Assert();
    } else {
        for (int i = 0; i < CORE_MAX_LOG_SERVICE; ++i) {
            if (m_pLogServiceList[i].load() == nullptr) {
                m_pLogServiceList[i].store(pLog);
                iSlot = i;
                break;
            }
        }
    }
    UnlockMutex(ENUM_CORE_MUTEX_LOG_REGISTRY);
    return iSlot;
}

void CCoreGlobalCtrlBase::UnregisterLogService(CLogService* pLog)
{
    if (pLog == nullptr || !LockMutex(ENUM_CORE_MUTEX_LOG_REGISTRY)) {
        return;
    }
    for (auto& p : m_pLogServiceList) {
        if (p.load() == pLog) {
            p.store(nullptr);
        }
    }
    UnlockMutex(ENUM_CORE_MUTEX_LOG_REGISTRY);
}

void* CCoreGlobalCtrlBase::LoadDependLib(int iDllIndex)
{
    return m_DependLibLoader.LoadLib(iDllIndex);
}

void* CCoreGlobalCtrlBase::LoadDependLibNoLog(int iDllIndex)
{
    return m_DependLibLoader.LoadLibNoLog(iDllIndex);
}

BOOL CCoreGlobalCtrlBase::StopTimerThread()
{
    return TRUE;
}

void CCoreGlobalCtrlBase::PrintInitInfoCallBack(void* pUser)
{
    if (pUser != nullptr) {
        static_cast<CCoreGlobalCtrlBase*>(pUser)->PrintInitInfo();
    }
}

BOOL CCoreGlobalCtrlBase::PrintInitInfo()
{
    LogModule_PrintLogParam(GetLogService());
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::InitAllResource()
{
    if (VDL_InitEx() != 0) {
        return FALSE;
    }
    if (!CreateMutexes()) {
        FiniAllResource();
        return FALSE;
    }
    ClearLogTag();

    CLogService* pLog = LogModule_CreateLog();
    if (pLog == nullptr) {
        FiniAllResource();
        return FALSE;
    }
    LogModule_SetLogHeaderCallBack(pLog, PrintInitInfoCallBack, this);
    s_pLogService.store(pLog, std::memory_order_release);

    m_bResourceInit.store(TRUE);
    if (IsUseAsyncIO() && CreateAsyncLinkMgr() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, CreateAsyncLinkMgr Failed");
        FiniAllResource();
        return FALSE;
    }
    if (!m_TcpPortList.CreateLock() || !m_UdpPortList.CreateLock()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, PortList CreateLock Failed");
        FiniAllResource();
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::FiniAllResource()
{
    m_bResourceInit.store(FALSE);
    ReleaseTransmitResource();

    CLogService* pLog = s_pLogService.exchange(nullptr);
    LogModule_DestroyLog(pLog);

    ClearLogTag();
    DestroyMutexes();
    SetDefaultDllPaths();
    VDL_FiniEx();
    return TRUE;
}

/* ---- asynchronous IO, port pools and port lists ---- */

CAsyncManager* CCoreGlobalCtrlBase::CreateAsyncLinkMgr()
{
    CAsyncManager* pMgr = m_pAsyncManager.load();
    if (pMgr != nullptr || !m_bResourceInit.load() || !IsUseAsyncIO() || !Lock()) {
        return pMgr;
    }
    pMgr = m_pAsyncManager.load();
    if (pMgr == nullptr) {
        pMgr = new (std::nothrow) CAsyncManager();
        if (pMgr == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::CreateAsyncLinkMgr, New CAsyncManager Failed");
        } else if (!pMgr->IsInit()) {
            delete pMgr;
            pMgr = nullptr;
        }
        m_pAsyncManager.store(pMgr);
    }
    Unlock();
    return pMgr;
}

CAsyncManager* CCoreGlobalCtrlBase::GetAsyncManager()
{
    CAsyncManager* pMgr = m_pAsyncManager.load();
    return pMgr != nullptr ? pMgr : CreateAsyncLinkMgr();
}

int CCoreGlobalCtrlBase::GetDefaultIPv4(char szIP[16])
{
    /* no local address table: the default entry is empty */
    memset(szIP, 0, 16);
    return 0;
}

int CCoreGlobalCtrlBase::GetDefaultIPv6(BYTE byIP[16])
{
    memset(byIP, 0, 16);
    return 0;
}

BOOL CCoreGlobalCtrlBase::SetPortRange(BOOL bUdp, WORD wMinPort, WORD wMaxPort)
{
    std::atomic<BOOL>& bUse = bUdp ? m_bUseUdpPortPool : m_bUseTcpPortPool;
    CPortPoolBase& stPool = bUdp ? static_cast<CPortPoolBase&>(m_UdpPortPool) : static_cast<CPortPoolBase&>(m_TcpPortPool);
    (bUdp ? m_wUdpMinPort : m_wTcpMinPort).store(wMinPort);
    (bUdp ? m_wUdpMaxPort : m_wTcpMaxPort).store(wMaxPort);
    if (wMinPort == 0 && wMaxPort == 0) {
        bUse.store(FALSE);
        stPool.ClearPorts();
        return TRUE;
    }
    if (stPool.SetPortRange(wMinPort, wMaxPort) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, bUdp ? "CCoreGlobalCtrlBase::SetSDKLocalCfg, CreateUdpPortPool failed"
                                                   : "CCoreGlobalCtrlBase::SetSDKLocalCfg, CreateTcpPortPool failed");
        return FALSE;
    }
    bUse.store(TRUE);
    return TRUE;
}

void CCoreGlobalCtrlBase::GetPortRange(BOOL bUdp, WORD* pwMinPort, WORD* pwMaxPort)
{
    if (pwMinPort != nullptr) {
        *pwMinPort = (bUdp ? m_wUdpMinPort : m_wTcpMinPort).load();
    }
    if (pwMaxPort != nullptr) {
        *pwMaxPort = (bUdp ? m_wUdpMaxPort : m_wTcpMaxPort).load();
    }
}

CPortPoolMgr* CCoreGlobalCtrlBase::GetPortPoolMgr()
{
    CPortPoolMgr* pMgr = m_pPortPoolMgr.load();
    if (pMgr != nullptr || !Lock()) {
        return pMgr;
    }
    pMgr = m_pPortPoolMgr.load();
    if (pMgr == nullptr) {
        pMgr = new (std::nothrow) CPortPoolMgr();
        if (pMgr != nullptr && !pMgr->Init()) {
            delete pMgr;
            pMgr = nullptr;
        }
        m_pPortPoolMgr.store(pMgr);
    }
    Unlock();
    return pMgr;
}

BOOL CCoreGlobalCtrlBase::CreatPortMultiList()
{
    if (!m_TcpPortList.CreatList()) {
        return FALSE;
    }
    m_bTcpPortListCreated = TRUE;
    if (!m_UdpPortList.CreatList()) {
        if (!m_TcpPortList.DeleteList()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::CreatPortMultiList, TcpPortList DeleteList Failed");
        } else {
            m_bTcpPortListCreated = FALSE;
        }
        return FALSE;
    }
    m_bUdpPortListCreated = TRUE;
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::DestroyPortMultiList()
{
    if (!m_TcpPortList.DeleteList()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::DestroyPortMultiList, TcpPortList DeleteList Failed");
        return FALSE;
    }
    m_bTcpPortListCreated = FALSE;
    if (!m_UdpPortList.DeleteList()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::DestroyPortMultiList, UdpPortList DeleteList Failed");
        return FALSE;
    }
    m_bUdpPortListCreated = FALSE;
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::SetUsePortMultiList(BOOL bUse)
{
    if (bUse) {
        if (!CreatPortMultiList()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::SetSDKLocalCfg, CreatPortMultiList failed");
            return FALSE;
        }
    } else if (m_bUsePortMultiList.load() && !DestroyPortMultiList()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::SetSDKLocalCfg, DestroyPortMultiList failed");
        return FALSE;
    }
    m_bUsePortMultiList.store(bUse ? TRUE : FALSE);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::InsertPortList(int iType, const void* pPeerAddr, WORD wLocalPort)
{
    return GetPortMultiList(iType)->InsertNode(wLocalPort, pPeerAddr);
}

BOOL CCoreGlobalCtrlBase::DeletePortList(int iType, WORD wLocalPort, const void* pPeerAddr, BOOL* pbFreed)
{
    return GetPortMultiList(iType)->DeleteNode(pPeerAddr, wLocalPort, pbFreed);
}

BOOL CCoreGlobalCtrlBase::GetMultiplexPort(int iType, const void* pPeerAddr, WORD* pwPort, BOOL bSkipOdd)
{
    return GetPortMultiList(iType)->GetMultiplexPort(pPeerAddr, pwPort, iType == 0 ? bSkipOdd : FALSE);
}

DWORD CCoreGlobalCtrlBase::GetPortMultiTotalNum(int iType)
{
    return GetPortMultiList(iType)->GetNodeCount();
}

void CCoreGlobalCtrlBase::ReleaseTransmitResource()
{
    /* the pointer stays readable while the manager goes: its workers finish what is pending through it */
    delete m_pAsyncManager.load();
    m_pAsyncManager.store(nullptr);
    delete m_pPortPoolMgr.exchange(nullptr);
    if (m_bUsePortMultiList.load()) {
        DestroyPortMultiList();
    }
    m_bUsePortMultiList.store(FALSE);
    m_TcpPortList.DestroyLock();
    m_UdpPortList.DestroyLock();
    m_TcpPortPool.ClearPorts();
    m_UdpPortPool.ClearPorts();
    m_bUseTcpPortPool.store(FALSE);
    m_bUseUdpPortPool.store(FALSE);
    m_wTcpMinPort.store(0);
    m_wTcpMaxPort.store(0);
    m_wUdpMinPort.store(0);
    m_wUdpMaxPort.store(0);
    m_bUseAsyncIO.store(TRUE);
}

} // namespace Marlo

Marlo::CAsyncManager* GetAsyncManager()
{
    return GetCoreGlobalCtrl()->GetAsyncManager();
}

Marlo::CCoreGlobalCtrlBase* GetCoreGlobalCtrl()
{
    static Marlo::CCoreGlobalCtrlBase s_CoreGlobalCtrl;
    return &s_CoreGlobalCtrl;
}
