/* A timer proxy: one exchange thread that posts the periodic callbacks of registered slots to a pool. */
#include "TimerProxy.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "Utils.h"

#include <cstring>
#include <new>

namespace Marlo {

namespace {

// Runs the callbacks of registered slots periodically. Rigister fills a slot and counts the
// session, and the first session starts the exchange thread. That thread wakes once per cycle,
// claims each used and idle slot through bRunning and posts it to a thread pool, where RunMember
// calls the user's function under the slot's lock. Unregistering, or a callback that returns 0
// with bAutoDel set, frees the slot and lowers the count; at zero the thread is ended unless it is
// resident. m_ProxyLock guards the session count and the thread handle, while m_pMemberLock guards
// the slots one by one.
const DWORD POST_PAUSE_MS = 2;
// Pause between two looks at the use count in Stop.
const DWORD STOP_POLL_MS = 5;

// Set only while RunMember is inside a user callback on this thread. AcquireProxy reads it to
// recognise a call made from the proxy's own callback, and then skips the manager's lock.
thread_local CTimerProxy* t_pRunningProxy = nullptr;

} // namespace

// A constructor cannot return a failure, so the outcome of AllocResource shows in m_bInitResource,
// which Rigister and UnRigister check before they touch the tables.
CTimerProxy::CTimerProxy(DWORD dwMaxNum) : m_dwTotalNum(dwMaxNum)
{
    AllocResource();
}

CTimerProxy::~CTimerProxy()
{
    ReleaseResource();
}

CTimerProxy* CTimerProxy::GetRunningProxy()
{
    return t_pRunningProxy;
}

BOOL CTimerProxy::AllocResource()
{
    int iIndex = GetIndex();
    m_pMemberInfo = new (std::nothrow) TIMER_PROXY_SESSION[m_dwTotalNum];
    if (m_pMemberInfo == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CTimerProxy::AllocResource, New m_pMemberInfo Failed, m_dwTotalNum[%d]", iIndex,
                          m_dwTotalNum);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    m_pMemberProccess = new (std::nothrow) TIMER_PROXY_PROCESS[m_dwTotalNum];
    if (m_pMemberProccess == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CTimerProxy::AllocResource, New m_pMemberProccess Failed, m_dwTotalNum[%d]", iIndex,
                          m_dwTotalNum);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        ReleaseResource();
        return FALSE;
    }
    m_pMemberLock = new (std::nothrow) VDL_Mutex[m_dwTotalNum];
    if (m_pMemberLock == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CTimerProxy::AllocResource, New m_pMemberLock Failed, m_dwTotalNum[%d]", iIndex,
                          m_dwTotalNum);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        ReleaseResource();
        return FALSE;
    }
    if (!m_semExit.Create()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CTimerProxy::AllocResource, Create m_semExit Failed, syserror[%d]",
                          iIndex, CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        ReleaseResource();
        return FALSE;
    }
    // Remembered separately because ReleaseResource also runs after a partial allocation and may
    // post or destroy the semaphore only if it was made.
    m_bSemMade = TRUE;
    for (DWORD i = 0; i < m_dwTotalNum; ++i) {
        memset(&m_pMemberInfo[i], 0, sizeof(m_pMemberInfo[i]));
        // The value -1 marks a slot without a session; CleanupMember puts it back.
        m_pMemberInfo[i].dwSessionIndex = (DWORD)-1;
        // The pool callback receives only the address of this record, so the slot number and the
        // owning proxy must be stored in it. Both stay unchanged through later registrations.
        m_pMemberProccess[i].dwProxyIndex = i;
        m_pMemberProccess[i].pTimerProxy = this;
    }
    m_bExit.store(FALSE);
    m_bInitResource = TRUE;
    return TRUE;
}

// Can run on a partly built proxy and more than once, since each resource is tested or reset here:
// a failed AllocResource calls it, and the destructor calls it again.
void CTimerProxy::ReleaseResource()
{
    {
        VDL_Guard guard(&m_ProxyLock);
        // Set under m_ProxyLock, so AddProxyCycle either started its thread before this point, and
        // it is joined below, or sees the flag and starts none.
        m_bExit.store(TRUE);
        if (m_bSemMade) {
            m_semExit.Post();
        }
        if (m_hExchangeThread != VDL_INVALID_THREAD) {
            VDL_Thread_Wait(m_hExchangeThread);
            m_hExchangeThread = VDL_INVALID_THREAD;
        }
    }
    // Runs or drops what is queued and waits for running callbacks; a callback that starts from
    // here on sees m_bExit and does nothing, so no slot table is touched after this.
    if (m_hThreadPool != nullptr) {
        // Done after m_ProxyLock is released: a callback still finishing may call DecProxyCycle,
        // which needs that lock, and waiting for it with the lock held would deadlock. The
        // exchange thread is already joined, so nothing more is posted to this pool.
        Utils_DestroyThreadPool(m_hThreadPool);
        m_hThreadPool = nullptr;
    }
    if (m_bSemMade) {
        m_semExit.Destroy();
        m_bSemMade = FALSE;
    }
    delete[] m_pMemberInfo;
    m_pMemberInfo = nullptr;
    delete[] m_pMemberProccess;
    m_pMemberProccess = nullptr;
    delete[] m_pMemberLock;
    m_pMemberLock = nullptr;
    m_bInitResource = FALSE;
}

// qwStartParam carries the address of a TIMER_PROXY_PARAM. The needed fields are copied, so the
// structure only has to live until this returns. No thread starts here; that waits for the first
// registration.
BOOL CTimerProxy::Start(UINT64 qwStartParam)
{
    const TIMER_PROXY_PARAM* pParam = reinterpret_cast<const TIMER_PROXY_PARAM*>(qwStartParam);
    if (pParam == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    DWORD dwCycle = pParam->dwCycle;
    // A cycle that is too short is raised to the minimum unless fixed timing is on.
    if (dwCycle < TIMER_PROXY_MIN_CYCLE && !GetCoreGlobalCtrl()->IsFixedTiming()) {
        dwCycle = TIMER_PROXY_MIN_CYCLE;
    }
    m_dwCycle.store(dwCycle);
    m_fnCycleCallBack = pParam->fnCycleCallBack;
    m_byThreadNum = pParam->byThreadNum;
    m_bResidentThread = pParam->bResidentThread;
    return TRUE;
}

BOOL CTimerProxy::Stop()
{
    // Each entry point raises the use count before it works on the proxy and lowers it afterwards,
    // so zero means no such call is still inside. There is no time limit.
    while (m_lUseCount.load() > 0) {
        VDL_Sleep(STOP_POLL_MS);
    }
    return TRUE;
}

BOOL CTimerProxy::Rigister(const TIMER_PROXY_SESSION* pProxyParam)
{
    int iIndex = GetIndex();
    if (!m_bInitResource) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CTimerProxy::Rigister, m_bInitResource is False", iIndex);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    if (pProxyParam == nullptr) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CTimerProxy::Rigister, pProxyParam == NULL, m_bInitResource[%d], pProxyParam[0x%X], m_dwTotalNum[%d]",
            iIndex, m_bInitResource, 0u, m_dwTotalNum);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    DWORD dwSlot = pProxyParam->dwSessionIndex;
    // The index is unsigned here, so a session index of -1 becomes the largest DWORD and is
    // refused as well.
    if (dwSlot >= m_dwTotalNum) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CTimerProxy::Rigister, iSessionIndex[%d] >= m_dwTotalNum[%d]",
                          iIndex, (int)dwSlot, m_dwTotalNum);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pProxyParam->fnDataCallBack == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CTimerProxy::Rigister, fnDataCallBack == NULL", iIndex);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // The session is counted before the slot is taken, so each failure after this point must call
    // DecProxyCycle, or the count would never return to zero and the thread would not end.
    if (!AddProxyCycle()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CTimerProxy::Rigister, AddProxyCycle Failed", iIndex);
        return FALSE;
    }
    VDL_Guard guard(&m_pMemberLock[dwSlot]);
    if (!guard.IsLocked()) {
        DecProxyCycle();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CTimerProxy::Rigister, VDL_MutexLock Failed, dwSessionIndex[%d]",
                          iIndex, (int)dwSlot);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    TIMER_PROXY_PROCESS* pProcess = &m_pMemberProccess[dwSlot];
    if (pProcess->bUsed.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CTimerProxy::Rigister, Failed, dwSessionIndex[%d] is Used, dwSessionIndex2[%d]", iIndex,
                          (int)dwSlot, (int)m_pMemberInfo[dwSlot].dwSessionIndex);
        // Released first because DecProxyCycle may wait for the exchange thread, and the slot
        // should not stay locked during that.
        guard.Release();
        DecProxyCycle();
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    m_pMemberInfo[dwSlot] = *pProxyParam;
    pProcess->bRunning.store(0);
    pProcess->bAutoDel = pProxyParam->bAutoDel;
    // Set last: the exchange thread reads bUsed without the slot's lock and may post the slot as
    // soon as it sees 1, so the session data must be complete by then.
    pProcess->bUsed.store(1);
    return TRUE;
}

BOOL CTimerProxy::UnRigister(int iSessionIndex)
{
    int iIndex = GetIndex();
    if (iSessionIndex < 0 || (DWORD)iSessionIndex >= m_dwTotalNum || !m_bInitResource) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CTimerProxy::UnRigister, Invalid Param, iSessionIndex[%d], m_dwTotalNum[%d], m_bInitResource[%d]",
            iIndex, iSessionIndex, m_dwTotalNum, m_bInitResource);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Waits for a running callback of this slot; its own callback gets the lock again (re-entrant).
    VDL_Guard guard(&m_pMemberLock[iSessionIndex]);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CTimerProxy::UnRigister, VDL_MutexLock Failed, iSessionIndex[%d]",
                          iIndex, iSessionIndex);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!m_pMemberProccess[iSessionIndex].bUsed.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CTimerProxy::UnRigister, Invalid iSessionIndex[%d]", iIndex,
                          iSessionIndex);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    CleanupMember(iSessionIndex);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CTimerProxy::UnRigister, SUCC, iSessionIndex[%d]", iIndex,
                      iSessionIndex);
    guard.Release();
    // Lowers the count that Rigister raised. If this was the last session of a proxy without a
    // resident thread, the call returns only after the exchange thread has ended.
    DecProxyCycle();
    return TRUE;
}

// Both callers hold the slot's lock and have found it used. The session count is left alone, so
// the caller must follow with DecProxyCycle.
void CTimerProxy::CleanupMember(int iIndex)
{
    if (iIndex < 0) {
        return;
    }
    TIMER_PROXY_PROCESS* pProcess = &m_pMemberProccess[iIndex];
    // Free first, then take the flag: a sweep that claimed the slot before it was freed is seen here,
    // and one that claims it later sees it free (ExchangeThread).
    pProcess->bUsed.store(0);
    // The flag is still 1 when a post is waiting or when a callback unregisters its own slot.
    // RunMember clears it before an automatic removal, so that path does not normally reach this
    // line of the log.
    if (pProcess->bRunning.exchange(0)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CTimerProxy::CleanupMember, Member is Running, iSessionIndex[%d]",
                          GetIndex(), iIndex);
    }
    TIMER_PROXY_SESSION* pInfo = &m_pMemberInfo[iIndex];
    pInfo->fnDataCallBack = nullptr;
    pInfo->pUserData = nullptr;
    pInfo->bAutoDel = 0;
    pInfo->dwSessionIndex = (DWORD)-1;
    pProcess->bAutoDel = 0;
}

BOOL CTimerProxy::AddProxyCycle()
{
    VDL_Guard guard(&m_ProxyLock);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CTimerProxy::AddProxyCycle, VDL_MutexLock Failed, syserror[%d]",
                          GetIndex(), CoreBase_GetSysLastError());
        return FALSE;
    }
    if (m_bExit.load()) {
        // Being destroyed: no thread may start any more.
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // With a resident thread the count can be 0 while the thread lives on; the handle test keeps a
    // second one from being started.
    if (m_dwSessionCount == 0 && m_hExchangeThread == VDL_INVALID_THREAD) {
        m_hExchangeThread = VDL_Thread_Create(ExchangeThreadProc, this, 0);
        if (m_hExchangeThread == VDL_INVALID_THREAD) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CTimerProxy::AddProxyCycle, VDL_Thread_Create Failed, syserror[%d]", GetIndex(),
                              CoreBase_GetSysLastError());
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            return FALSE;
        }
    }
    ++m_dwSessionCount;
    return TRUE;
}

BOOL CTimerProxy::DecProxyCycle()
{
    VDL_Guard guard(&m_ProxyLock);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CTimerProxy::DecProxyCycle, VDL_MutexLock Failed, syserror[%d]",
                          GetIndex(), CoreBase_GetSysLastError());
        return FALSE;
    }
    // The count is kept at 0 here, since lowering it would wrap to the largest DWORD and the
    // thread would never be ended.
    if (m_dwSessionCount == 0) {
        Utils_Assert();
    } else {
        --m_dwSessionCount;
    }
    if (m_dwSessionCount == 0 && !m_bResidentThread && m_hExchangeThread != VDL_INVALID_THREAD) {
        m_semExit.Post();
        // The join happens under m_ProxyLock, so a registration arriving now waits and then starts
        // a new thread. A sweep in progress is finished first, because the semaphore is looked at
        // only between sweeps.
        VDL_Thread_Wait(m_hExchangeThread);
        m_hExchangeThread = VDL_INVALID_THREAD;
        // A thread that ended on its own leaves the post behind; the next one must not see it.
        while (m_semExit.TimedWait(0)) {
        }
    }
    return TRUE;
}

void* CTimerProxy::ExchangeThreadProc(void* pParam)
{
    static_cast<CTimerProxy*>(pParam)->ExchangeThread();
    return nullptr;
}

// Body of the exchange thread: wait one cycle, sweep all slots, repeat. The pool outlives this
// thread, so a thread started after a pause in registrations reuses it.
void CTimerProxy::ExchangeThread()
{
    // Only this thread makes the pool; the destructor frees it after joining this thread.
    if (m_hThreadPool == nullptr) {
        m_hThreadPool = Utils_CreateThreadPool(ThreadPoolCB, m_byThreadNum);
        if (m_hThreadPool == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CTimerProxy::ExchangeThread, Utils_CreateThreadPool Failed, syserror[%d]",
                              CoreBase_GetSysLastError());
            return;
        }
    }
    for (;;) {
        // A timeout means a cycle has passed; a successful wait means somebody asked the thread to
        // end. The wait comes first, so a new slot is not called before a cycle has run. Sweep
        // time adds to the period: ten posted slots add about 20 ms of pauses.
        if (m_semExit.TimedWait(m_dwCycle.load()) || m_bExit.load()) {
            break;
        }
        if (m_fnCycleCallBack != nullptr) {
            // The returned cycle applies from the next wait on; the sweep below still takes place
            // now.
            m_dwCycle.store(m_fnCycleCallBack());
        }
        for (DWORD i = 0; i < m_dwTotalNum; ++i) {
            TIMER_PROXY_PROCESS* pProcess = &m_pMemberProccess[i];
            // Needs a fresh 0 for each slot, because a failed exchange writes the value it found
            // into this variable.
            int iIdle = 0;
            // Moving bRunning from 0 to 1 claims the slot. If its callback is still queued or
            // running, the slot is skipped, so a slow callback misses sweeps instead of piling up
            // posts.
            if (!pProcess->bUsed.load() || !pProcess->bRunning.compare_exchange_strong(iIdle, 1)) {
                continue;
            }
            if (!pProcess->bUsed.load()) {
                // Freed between the check and the claim: nothing to post for it.
                int iClaimed = 1;
                pProcess->bRunning.compare_exchange_strong(iClaimed, 0);
                continue;
            }
            if (!Utils_PostWorkToThreadPool(m_hThreadPool, ThreadPoolCB, pProcess)) {
                // The claim is given back, since no callback will run to clear it; the next sweep
                // tries again.
                pProcess->bRunning.store(0);
                CoreBase_WriteLog(
                    ENUM_LOG_LEVEL_ERR,
                    "CTimerProxy::ExchangeThread, VDL_ThreadPoolFlex_Work Failed! iProxy[%d], syserror[%d]", (int)i,
                    CoreBase_GetSysLastError());
            }
            // Spreads the posts out, so that many slots do not reach the pool in one burst.
            VDL_Sleep(POST_PAUSE_MS);
        }
    }
}

void CTimerProxy::ThreadPoolCB(void* pData)
{
    TIMER_PROXY_PROCESS* pProcess = static_cast<TIMER_PROXY_PROCESS*>(pData);
    if (pProcess == nullptr) {
        return;
    }
    if (pProcess->pTimerProxy == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTimerProxy::ThreadPoolCB, pTimerProxy == NULL, dwProxyIndex[%d]",
                          pProcess->dwProxyIndex);
        return;
    }
    pProcess->pTimerProxy->RunMember(pProcess);
}

void CTimerProxy::RunMember(TIMER_PROXY_PROCESS* pProcess)
{
    DWORD dwSlot = pProcess->dwProxyIndex;
    // Held throughout the callback, which is what makes UnRigister on another thread wait until
    // the user's function has returned.
    VDL_Guard guard(&m_pMemberLock[dwSlot]);
    if (!guard.IsLocked()) {
        return;
    }
    BOOL bRemoved = FALSE;
    // Reached when the slot was unregistered after the post but before the pool ran it.
    if (!pProcess->bUsed.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTimerProxy::ThreadPoolCB, Invalid dwSessionIndex[%d], dwProxyIndex[%d]",
                          (int)m_pMemberInfo[dwSlot].dwSessionIndex, dwSlot);
    } else if (!m_bExit.load()) {
        // Both values are read before the call, because the callback may unregister its own slot
        // and thereby clear them.
        TIMER_PROXY_DATA_CB fnCallBack = m_pMemberInfo[dwSlot].fnDataCallBack;
        void* pUserData = m_pMemberInfo[dwSlot].pUserData;
        CTimerProxy* pPrev = t_pRunningProxy;
        t_pRunningProxy = this;
        int iRet = fnCallBack(pUserData);
        // The earlier value is put back rather than null, so a nested run on the same thread
        // leaves the outer one's mark intact.
        t_pRunningProxy = pPrev;
        pProcess->bRunning.store(0);
        // The callback may have unregistered its own slot meanwhile.
        if (iRet == 0 && pProcess->bUsed.load() && pProcess->bAutoDel == 1) {
            CleanupMember((int)dwSlot);
            bRemoved = TRUE;
        }
    }
    guard.Release();
    if (bRemoved) {
        // Called after the slot's lock is released, as in UnRigister. This runs on a pool thread,
        // so the exchange thread it may wait for is a different one.
        DecProxyCycle();
    }
}

} // namespace Marlo
