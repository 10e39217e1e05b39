/*
 * Keeps a fixed table of sessions and destroys them either on the calling thread or on a thread
 * pool. The pool is used when the caller is inside a session callback, when the pre-session ledger
 * evicts a session, and for listeners of a server manager. A queued destroy carries a slot index
 * and a generation limit, and the worker tests the limit under the slot's lock, so a late request
 * cannot free a newer session that took the same slot. Teardown runs in a fixed order: the pool,
 * then the sessions, then the timer proxy they use.
 */
#include "CoreSessionManager.h"

#include "BaseServerManager.h"
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Link.h"
#include "CoreSMSSession.h"
#include "TimerProxy.h"

#include <atomic>
#include <exception>
#include <string.h>

namespace {
// These settings are shared by all managers in the process. They are atomic because the setters
// take no lock.
std::atomic<DWORD> g_dwTimerCycle{INTER_SMS_SESSION_TIMER_CYCLE};
/* 0: the default share of the table */
std::atomic<DWORD> g_dwPreSessionShare{0};
std::atomic<DWORD> g_dwPreSessionPerAddress{0};
} // namespace

namespace NETTirel {

/* One destroy handed to the pool: a session of pManager, or a listener of pServerMgr. */
struct CCoreSessionManager::DESTROY_TASK {
    CCoreSessionManager* pManager;
    // Null selects a session destroy in DestroyTaskProc; otherwise iHandle is a slot of this
    // manager and pManager is not used.
    CBaseServerManager* pServerMgr;
    int iHandle;
    // Compared with the generation of whatever occupies the slot when the task runs, which may not
    // be what was there when it was queued.
    DWORD dwGenLimit;
};

// The value is read when a timer proxy is created, so a proxy that already exists keeps its old
// cycle.
void CCoreSessionManager::SetTimerCycle(DWORD dwMs)
{
    g_dwTimerCycle.store(dwMs);
}

DWORD CCoreSessionManager::GetTimerCycle()
{
    return g_dwTimerCycle.load();
}

// Takes effect at the next admission, and 0 brings a default back. Admit evicts at most one entry
// for each bound, so lowering the share from 10 to 4 while 10 sessions are held does not cut the
// ledger to 4 at once.
void CCoreSessionManager::SetPreSessionLimits(DWORD dwShare, DWORD dwPerAddress)
{
    g_dwPreSessionShare.store(dwShare);
    g_dwPreSessionPerAddress.store(dwPerAddress);
}

DWORD CCoreSessionManager::GetPreSessionShare()
{
    DWORD dwShare = g_dwPreSessionShare.load();
    if (dwShare == 0) {
        dwShare = GetTotalNum() / INTER_SMS_PRE_SESSION_SHARE_DIV;
    }
    // Integer division gives 0 for a table smaller than the divisor. The ledger reads 0 as "no
    // bound", so at least 1 is returned to keep the bound in force.
    return dwShare != 0 ? dwShare : 1;
}

DWORD CCoreSessionManager::GetPreSessionPerAddress()
{
    DWORD dwPerAddress = g_dwPreSessionPerAddress.load();
    if (dwPerAddress == 0) {
        dwPerAddress = GetTotalNum() / INTER_SMS_PRE_SESSION_PER_ADDR_DIV;
    }
    return dwPerAddress != 0 ? dwPerAddress : 1;
}

// The ledger only picks the victims and removes their entries; they are destroyed here, after its
// mutex is released. The logged address is the newcomer's, and a victim of the share bound may
// have another one.
BOOL CCoreSessionManager::AdmitPreSession(CCoreSMSSession* pSession, const char* szAddr)
{
    std::vector<CPreSessionLedger::VICTIM> vecVictims;
    BOOL bAdmitted = m_ledger.Admit(pSession, szAddr, GetPreSessionShare(), GetPreSessionPerAddress(), &vecVictims);
    // Runs before the result is tested because a refused admission can still have victims: the
    // address bound may evict one entry and the share bound then find none it can take.
    for (const CPreSessionLedger::VICTIM& struVictim : vecVictims) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreSessionManager::AdmitPreSession, Evict, iHandle[%d], Addr[%s]",
                          struVictim.iHandle, szAddr != nullptr ? szAddr : "");
        DestroyAsync(struVictim.iHandle, struVictim.dwGeneration);
    }
    if (!bAdmitted) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSessionManager::AdmitPreSession, Failed, Addr[%s], nCount[%d]",
                          szAddr != nullptr ? szAddr : "", (int)m_ledger.GetCount());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return bAdmitted;
}

// Does nothing for a session that is not in the ledger, for example one that was already evicted.
void CCoreSessionManager::LeavePreSession(const CCoreSMSSession* pSession)
{
    m_ledger.Remove(pSession);
}

CCoreSessionManager::CCoreSessionManager(DWORD dwTotalNum)
    : Marlo::CMemberMgrBase(dwTotalNum), m_hDestroySessionThreadPool(nullptr), m_iTimerProxyID(-1), m_bStopping(FALSE)
{
    CreateTimerProxy();
    // There is no pool on this path either, so PostDestroyTask refuses its tasks, while a direct
    // Destroy still reaches FreeIndex.
    if (m_iTimerProxyID == -1) {
        /* sessions then run without time-outs */
        return;
    }
    m_hDestroySessionThreadPool = CoreBase_CreateThreadPoolEx(DestroyTaskProc, INTER_SMS_DESTROY_THREAD_NUM);
    if (m_hDestroySessionThreadPool == nullptr) {
        DestroyTimerProxy();
        m_bStopping = TRUE;
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreSessionManager::CCoreSessionManager, CoreBase_CreateThreadPoolEx Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
}

// The flag goes up first so that PostDestroyTask refuses new work while the pool drains. A
// repeated call finds a null handle and has nothing left to do.
void CCoreSessionManager::StopDestroyPool()
{
    m_bStopping = TRUE;
    if (m_hDestroySessionThreadPool != nullptr) {
        /* destroys already queued still run */
        CoreBase_DestroyThreadPool(m_hDestroySessionThreadPool);
        m_hDestroySessionThreadPool = nullptr;
    }
}

CCoreSessionManager::~CCoreSessionManager()
{
    // Queued tasks hold a pointer to this manager and call DestroyIfWithin on it, so they must
    // finish before its state is torn down.
    StopDestroyPool();
    /* the sessions leave their timer slots before the proxy goes */
    int iTotal = (int)GetTotalNum();
    // Freeing the sessions in this body, not in the base class, means m_ledger still exists when
    // they take themselves out of it.
    for (int i = 0; i < iTotal; ++i) {
        if (GetMember(i) != nullptr) {
            FreeIndex(i, TRUE);
        }
    }
    DestroyTimerProxy();
}

BOOL CCoreSessionManager::CreateTimerProxy()
{
    if (m_iTimerProxyID != -1) {
        return TRUE;
    }
    TIMER_PROXY_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    // The proxy gets as many places as the table has slots.
    struParam.dwMaxNum = GetTotalNum();
    struParam.dwCycle = g_dwTimerCycle.load();
    m_iTimerProxyID = CoreBase_CreateTimerProxy(&struParam);
    if (m_iTimerProxyID == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreSessionManager::CreateTimerProxy, CoreBase_CreateTimerProxy Failed, error[%d]",
                          CoreBase_GetLastError());
        return FALSE;
    }
    return TRUE;
}

void CCoreSessionManager::DestroyTimerProxy()
{
    if (m_iTimerProxyID != -1) {
        CoreBase_DestroryTimerProxy(m_iTimerProxyID);
        m_iTimerProxyID = -1;
    }
}

// qwCondition is the address of Create's dwSessionType carried as an integer, so it may be read
// only while Create is running. The type appears in the log lines alone; the same class is built
// for each type.
Marlo::CMemberBase* CCoreSessionManager::NewMemoryObject(UINT64 qwCondition)
{
    const DWORD* pdwType = reinterpret_cast<const DWORD*>(qwCondition);
    if (pdwType == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSessionManager::NewMemoryObject, pCond == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return nullptr;
    }
    CCoreSMSSession* pSession = nullptr;
    try {
        pSession = new (-1) CCoreSMSSession();
    } catch (const std::exception&) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CZEPASessionManager::NewMemoryObject, new CCoreSMSSession exception!! dwSessionType[%d]",
                          (int)*pdwType);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return nullptr;
    }
    if (pSession == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CZEPASessionManager::NewMemoryObject, new Session Failed, dwSessionType[%d]", (int)*pdwType);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pSession;
}

int CCoreSessionManager::Create(DWORD dwSessionType, void* pParam)
{
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSessionManager::Create, NULL == pParam");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    // Both arguments are addresses packed into integers. The first points into this call's own
    // frame, so neither may be kept for use after the allocation.
    int iHandle = AllocIndex2((UINT64)(uintptr_t)&dwSessionType, (UINT64)(uintptr_t)pParam);
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSessionManager::Create, AllocIndex Failed, dwSessionType[%d]",
                          (int)dwSessionType);
    }
    return iHandle;
}

// Inside a session callback TRUE means only that the destroy was queued, and the session may still
// be alive on return. Elsewhere the slot is freed before the return.
BOOL CCoreSessionManager::Destroy(int iHandle)
{
    if (CCoreSMSSession::IsInSessionCallback()) {
        /* the stop would wait for the receive callback or the report delivery this thread is running */
        CCoreSMSSession* pCallbackSession = CCoreSMSSession::GetCallbackSession();
        DWORD dwGenLimit = SMS_CurrentGeneration();
        // A callback that destroys its own session uses that session's generation as the limit,
        // which is tighter than the current one: a successor in the same slot is then left alone.
        if (pCallbackSession != nullptr && pCallbackSession->GetIndex() == iHandle) {
            dwGenLimit = pCallbackSession->GetGeneration();
        }
        return DestroyAsync(iHandle, dwGenLimit);
    }
    BOOL bRet = FreeIndex(iHandle, TRUE);
    if (!bRet) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSessionManager::Destroy, FreeIndex Failed, iHandle[%d]", iHandle);
    }
    return bRet;
}

// Null data or handle -1 is logged but reported as ENUM_PROCDATA_SUCC, whereas a slot that cannot
// be locked or holds no session gives -1.
int CCoreSessionManager::ProcessStream(int iHandle, void* pData)
{
    if (pData == nullptr || iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZEPAPreviewSessionManager::ProcessStream, Invalid param, handle[%d]",
                          iHandle);
        return ENUM_PROCDATA_SUCC;
    }
    if (!ReadLockMember(iHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSessionManager::ProcessStream, ReadLockMember Failed, handle[%d]",
                          iHandle);
        return -1;
    }
    int iRet = -1;
    CCoreSMSSession* pSession = dynamic_cast<CCoreSMSSession*>(GetMember(iHandle));
    if (pSession == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSessionManager::ProcessStream, GetMember Failed, handle[%d]",
                          iHandle);
    } else {
        // The read lock is held across the whole call so that the session is not freed while it
        // handles the data.
        iRet = pSession->ProcessStream(pData);
    }
    ReadUnlockMember(iHandle);
    return iRet;
}

// Takes ownership of pTask. Each failure path frees it here, and after a successful post
// DestroyTaskProc frees it, so callers must not touch it afterwards.
BOOL CCoreSessionManager::PostDestroyTask(DESTROY_TASK* pTask)
{
    if (m_bStopping.load() || m_hDestroySessionThreadPool == nullptr) {
        CoreBase_DelArray(pTask);
        CoreBase_Assert();
        return FALSE;
    }
    if (!CoreBase_PostWorkToThreadPool(m_hDestroySessionThreadPool, DestroyTaskProc, pTask)) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CCoreSessionManager::DestroyAsync, CoreBase_PostWorkToThreadPool Failed, iHandle[%d], error[%d], "
            "m_hDestroySessionThreadPool[%d]",
            pTask->iHandle, CoreBase_GetLastError(), (int)(uintptr_t)m_hDestroySessionThreadPool);
        CoreBase_DelArray(pTask);
        return FALSE;
    }
    return TRUE;
}

CCoreSessionManager::DESTROY_TASK* CCoreSessionManager::NewDestroyTask(CBaseServerManager* pServerMgr, int iHandle,
                                                                       DWORD dwGenLimit, const char* szFailedLine)
{
    // This is raw memory and no constructor runs, so each field must be assigned below, and a
    // field added to the struct needs its own assignment.
    DESTROY_TASK* pTask = static_cast<DESTROY_TASK*>(CoreBase_NewArray(sizeof(DESTROY_TASK)));
    if (pTask == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szFailedLine);
        return nullptr;
    }
    pTask->pManager = this;
    pTask->pServerMgr = pServerMgr;
    pTask->iHandle = iHandle;
    pTask->dwGenLimit = dwGenLimit;
    return pTask;
}

BOOL CCoreSessionManager::DestroyAsync(int iHandle, DWORD dwGenLimit)
{
    if (!CheckResource()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSessionManager::DestroyAsync, CheckResource Failed, iHandle[%d]",
                          iHandle);
        return FALSE;
    }
    DESTROY_TASK* pTask =
        NewDestroyTask(nullptr, iHandle, dwGenLimit, "CCoreSessionManager::DestroyAsync, pTaskParam == NULL");
    return pTask != nullptr ? PostDestroyTask(pTask) : FALSE;
}

BOOL CCoreSessionManager::DestroyServerAsync(CBaseServerManager* pServerMgr, int iHandle)
{
    if (pServerMgr == nullptr) {
        return FALSE;
    }
    DESTROY_TASK* pTask = NewDestroyTask(pServerMgr, iHandle, SMS_CurrentGeneration(),
                                         "CCoreSessionManager::DestroyServerAsync, pTaskParam == NULL");
    if (pTask == nullptr) {
        return FALSE;
    }
    /* counted before the post: the server manager outlives the task */
    pServerMgr->AddPendingDestroy();
    // Had the post come first, a quick worker could have lowered the count before it was raised. A
    // refused post never reaches the worker, so the count is taken back here.
    if (!PostDestroyTask(pTask)) {
        pServerMgr->DecPendingDestroy();
        return FALSE;
    }
    return TRUE;
}

void CCoreSessionManager::DestroyTaskProc(void* pParam)
{
    DESTROY_TASK* pTask = static_cast<DESTROY_TASK*>(pParam);
    if (pTask == nullptr) {
        return;
    }
    CBaseServerManager* pServerMgr = pTask->pServerMgr;
    if (pServerMgr == nullptr) {
        pTask->pManager->DestroyIfWithin(pTask->iHandle, pTask->dwGenLimit, FALSE);
    } else {
        // The lock spans both the generation test and the destroy, so the slot cannot change hands
        // between them.
        if (pServerMgr->LockMember(pTask->iHandle)) {
            CBaseServer* pServer = dynamic_cast<CBaseServer*>(pServerMgr->GetMember(pTask->iHandle));
            if (pServer != nullptr && SMS_IsGenerationWithin(pServer->GetGeneration(), pTask->dwGenLimit)) {
                pServerMgr->Destroy(pTask->iHandle);
            }
            pServerMgr->UnlockMember(pTask->iHandle);
        }
        // Runs even when the lock or the test failed, to balance AddPendingDestroy. It must stay
        // the last use of pServerMgr, which is kept alive by this count.
        pServerMgr->DecPendingDestroy();
    }
    CoreBase_DelArray(pTask);
}

// FALSE covers a slot that could not be locked, one that is empty or outside the limit, and a
// failed free. With bLog only the last is logged.
BOOL CCoreSessionManager::DestroyIfWithin(int iHandle, DWORD dwGenLimit, BOOL bLog)
{
    if (!LockMember(iHandle)) {
        return FALSE;
    }
    BOOL bRet = FALSE;
    CCoreSMSSession* pSession = dynamic_cast<CCoreSMSSession*>(GetMember(iHandle));
    if (pSession != nullptr && SMS_IsGenerationWithin(pSession->GetGeneration(), dwGenLimit)) {
        bRet = FreeIndex(iHandle, TRUE);
        if (!bRet && bLog) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSessionManager::Destroy, FreeIndex Failed, iHandle[%d]",
                              iHandle);
        }
    }
    UnlockMember(iHandle);
    return bRet;
}

int CCoreSessionManager::StopByServerHandle(int iServerHandle)
{
    int nCount = 0;
    int iTotal = (int)GetTotalNum();
    for (int i = 0; i < iTotal; ++i) {
        if (!ReadLockMember(i)) {
            continue;
        }
        CCoreSMSSession* pSession = dynamic_cast<CCoreSMSSession*>(GetMember(i));
        BOOL bMatch = pSession != nullptr && pSession->GetServerHandle() == iServerHandle;
        // Noted under the read lock, which is released before DestroyIfWithin locks the slot
        // again. The generation shows whether the slot was reused in that gap.
        DWORD dwGeneration = pSession != nullptr ? pSession->GetGeneration() : 0;
        ReadUnlockMember(i);
        if (!bMatch) {
            continue;
        }
        // Counts matching sessions, including those whose destroy then fails.
        ++nCount;
        if (!DestroyIfWithin(i, dwGeneration, TRUE)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreSessionManager::StopByServerHandle, Destroy Failed, i[%d]", i);
        }
    }
    return nCount;
}

} // namespace NETTirel
