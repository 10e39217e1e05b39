/* The message and exception dispatcher. */
#include "MsgCallBack.h"

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "Utils.h"

#include <cstring>
#include <new>

namespace {

// Process-wide and null until a poster is installed; atomic because it can be swapped while other
// threads are posting.
std::atomic<INTER_WINDOW_POSTER> g_fnWindowPoster{nullptr};

// Stored in CALLBACK_TASK::iKind, so that one worker procedure can serve two kinds of callback.
enum { TASK_MESSAGE = 0, TASK_EXCEPTION = 1 };

/* The delivery the calling thread is inside, and whether it still holds the read side. */
struct DeliveryState {
    const Marlo::CMsgCallBackBase* pDispatcher = nullptr;
    BOOL bReadHeld = FALSE;
};
// Kept per thread, so a setter can tell whether it was called from inside a callback that is
// running on its own thread.
thread_local DeliveryState t_stDelivery;

} // namespace

// Returns the previous poster, which lets the caller put it back later; null uninstalls.
INTER_WINDOW_POSTER Interim_SetWindowPoster(INTER_WINDOW_POSTER fnPoster)
{
    return g_fnWindowPoster.exchange(fnPoster);
}

BOOL Interim_PostWindowMessage(void* hWnd, DWORD dwMessage, UINT64 wParam, INT64 lParam)
{
    // Loaded once, so the null check and the call below use the same pointer even if another
    // thread swaps it in between.
    INTER_WINDOW_POSTER fnPoster = g_fnWindowPoster.load();
    if (fnPoster == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_PostWindowMessage, PostMessageA Failed, no poster, hWnd[0x%X], dwMessage[%d]",
                          (unsigned)(uintptr_t)hWnd, dwMessage);
        return FALSE;
    }
    if (!fnPoster(hWnd, dwMessage, wParam, lParam)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_PostWindowMessage, PostMessageA Failed, hWnd[0x%X], dwMessage[%d]",
                          (unsigned)(uintptr_t)hWnd, dwMessage);
        return FALSE;
    }
    return TRUE;
}

namespace Marlo {

// One queued message or exception. The posting method allocates it and frees it if queueing fails;
// after that MsgCallBackProc owns and deletes it. For an exception, iUserID carries the dwValue of
// the record.
struct CMsgCallBackBase::CALLBACK_TASK {
    DWORD dwType;
    LONG iUserID;
    LONG lHandle;
    CMsgCallBackBase* pThis;
    DWORD dwError;
    int iKind;
    BYTE byDetail[INTER_EXCEPTION_DETAIL_LEN];
};

// One queued module exception, with the same ownership as CALLBACK_TASK but freed by
// ModuleExceptionProc.
struct CMsgCallBackBase::MODULE_TASK {
    INTER_MODULE_EXCEPTION struRecord; /* the eight fields carried across, the rest zero */
    CMsgCallBackBase* pThis;
};

CMsgCallBackBase::CMsgCallBackBase()
{
    memset(&m_struExceptionCB, 0, sizeof(m_struExceptionCB));
    memset(&m_struModuleExceptionCB, 0, sizeof(m_struModuleExceptionCB));
    // If the lock could not be set up, m_bResoure is not set here, and CanPost then turns
    // exceptions away.
    if (m_CallBackLock.CheckResource()) {
        m_bResoure = TRUE;
    }
}

CMsgCallBackBase::~CMsgCallBackBase()
{
    // The registrations below are cleared only after the pool is gone, because queued deliveries
    // still read them while it drains.
    VDL_THREADPOOL_T hPool = m_hThreadPool.exchange(nullptr);
    if (hPool != nullptr) {
        // Runs what is queued and waits for deliveries in progress.
        VDL_ThreadPool_Destroy(hPool);
    }
    m_fnMessageCallBack = nullptr;
    m_hWnd = nullptr;
    m_pUser = nullptr;
    m_dwMessage = 0;
}

// Takes the write side, also from inside a callback. A delivery holds the read side while the
// callback runs, so a callback that registers a new one would wait for itself; its read hold is
// given up first. On failure the read hold is taken back, so the delivery continues as before.
// Pair each success with UnlockForWrite.
BOOL CMsgCallBackBase::LockForWrite()
{
    BOOL bInside = (t_stDelivery.pDispatcher == this && t_stDelivery.bReadHeld);
    if (bInside) {
        m_CallBackLock.ReadUnlock();
        t_stDelivery.bReadHeld = FALSE;
    }
    if (m_CallBackLock.WriteLock()) {
        return TRUE;
    }
    if (bInside) {
        // The result is stored rather than assumed: if the read side cannot be retaken,
        // EndDelivery must not unlock it.
        t_stDelivery.bReadHeld = m_CallBackLock.ReadLock();
    }
    return FALSE;
}

void CMsgCallBackBase::UnlockForWrite()
{
    m_CallBackLock.WriteUnlock();
    // True only when LockForWrite gave up the read hold of this thread's delivery. The rest of the
    // callback then runs under the read side again.
    if (t_stDelivery.pDispatcher == this && !t_stDelivery.bReadHeld) {
        t_stDelivery.bReadHeld = m_CallBackLock.ReadLock();
    }
}

// Replaces window, message, callback and user pointer under one write lock, so a delivery never
// pairs a new function with an old pUser. Nulls are accepted here: passing null for both window
// and callback turns notification off. Returns 0, or -1 if the lock fails.
int CMsgCallBackBase::SetExceptionMessOrCallBack(DWORD dwMessage, void* hWnd,
                                                 NET_TIRCAST_EXCEPTION_CB fnMessageCallBack, void* pUser)
{
    if (!LockForWrite()) {
        return -1;
    }
    m_dwMessage = dwMessage;
    m_hWnd = hWnd;
    m_fnMessageCallBack = fnMessageCallBack;
    m_pUser = pUser;
    UnlockForWrite();
    return 0;
}

// Unlike SetExceptionMessOrCallBack, a null function is refused, so this call can replace a
// callback but not remove it. The structure is copied, and the caller's need not outlive the call.
BOOL CMsgCallBackBase::SetExceptionCallback(const INTER_EXCEPTION_CB_PARAM* pExceptionParam)
{
    if (pExceptionParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMsgCallBackBase::SetExceptionCallback, Failed, pExceptionParam == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pExceptionParam->fnCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMsgCallBackBase::SetExceptionCallback, Failed, fnCB == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!LockForWrite()) {
        return FALSE;
    }
    m_struExceptionCB = *pExceptionParam;
    UnlockForWrite();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CMsgCallBackBase::SetExceptionCallback, SUCC, fnCB[0x%X]",
                      (unsigned)(uintptr_t)pExceptionParam->fnCB);
    return TRUE;
}

// Same rules as SetExceptionCallback, but for the separate registration that PostModuleException
// uses.
BOOL CMsgCallBackBase::SetModuleExceptionCallback(const INTER_EXCEPTION_CB_PARAM* pExceptionParam)
{
    if (pExceptionParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMsgCallBackBase::SetModuleExceptionCallback, Failed, pExceptionParam == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pExceptionParam->fnCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMsgCallBackBase::SetModuleExceptionCallback, Failed, fnCB == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!LockForWrite()) {
        return FALSE;
    }
    m_struModuleExceptionCB = *pExceptionParam;
    UnlockForWrite();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CMsgCallBackBase::SetModuleExceptionCallback, SUCC, fnCB[0x%X]",
                      (unsigned)(uintptr_t)pExceptionParam->fnCB);
    return TRUE;
}

// Creates the pool on first use, so a dispatcher that never calls back starts no threads.
// *pbCreated is TRUE only for the call that built it. Null means that the lock or the creation
// failed; a later call tries again.
VDL_THREADPOOL_T CMsgCallBackBase::GetPool(BOOL* pbCreated)
{
    *pbCreated = FALSE;
    VDL_THREADPOOL_T hPool = m_hThreadPool.load();
    if (hPool != nullptr) {
        return hPool;
    }
    VDL_Guard guard(&m_PoolLock);
    if (!guard.IsLocked()) {
        return nullptr;
    }
    // Looked at again under the lock, since another thread may have created the pool after the
    // first load; without this, two pools could be built and one lost.
    hPool = m_hThreadPool.load();
    if (hPool == nullptr) {
        COREBASE_THREADPOOL_PARAM struParam = GetCoreGlobalCtrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_MSGCB);
        hPool = VDL_ThreadPool_CreateEx(1, struParam.dwMaxCount, struParam.dwStackSize);
        if (hPool != nullptr) {
            m_hThreadPool.store(hPool);
            *pbCreated = TRUE;
        }
    }
    return hPool;
}

// A registered window wins over a callback: the message is posted at once on the calling thread,
// while a callback is queued to the pool. With neither registered there is nobody to tell, and
// that returns 0, not an error.
int CMsgCallBackBase::PostMessageOrCallBack(DWORD dwType, LONG iUserID, LONG lHandle, DWORD dwError)
{
    if (!m_CallBackLock.ReadLock()) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    void* hWnd = m_hWnd;
    DWORD dwMessage = m_dwMessage;
    // Only tested here. MsgCallBackProc reads the function again, so if it is replaced while the
    // task is queued, the new one is called.
    BOOL bCallBack = (m_fnMessageCallBack != nullptr);
    // Released before posting, so the poster runs without the lock held.
    m_CallBackLock.ReadUnlock();

    if (hWnd != nullptr) {
        // The window message has room for dwType and lHandle only, so the error code is left as
        // the last error before the poster runs. iUserID is not passed on this route.
        CoreBase_SetLastError((int)dwError);
        if (!Interim_PostWindowMessage(hWnd, dwMessage, dwType, (INT64)lHandle)) {
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            return -1;
        }
        return 0;
    }
    if (!bCallBack) {
        return 0;
    }
    CALLBACK_TASK* pTask = new (std::nothrow) CALLBACK_TASK;
    if (pTask == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    memset(pTask, 0, sizeof(*pTask));
    pTask->dwType = dwType;
    pTask->iUserID = iUserID;
    pTask->lHandle = lHandle;
    pTask->pThis = this;
    pTask->dwError = dwError;
    pTask->iKind = TASK_MESSAGE;
    BOOL bCreated = FALSE;
    VDL_THREADPOOL_T hPool = GetPool(&bCreated);
    if (hPool == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMsgCallBackBase::PostMessageOrCallBack, VDL_ThreadPool_CreateEx Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        delete pTask;
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    // On success the worker owns pTask and may already have deleted it, so it must not be touched
    // past this check.
    if (VDL_ThreadPool_WorkEx(hPool, MsgCallBackProc, pTask, 1) != 0) {
        // The message is lost: that is a failure, not a success.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMsgCallBackBase::PostMessageOrCallBack, VDL_ThreadPool_WorkEx Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        delete pTask;
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    return 0;
}

// Checks that a callback is registered, copies the record into a task and queues it. TRUE means
// queued, not delivered. The caller may reuse its record as soon as this returns.
BOOL CMsgCallBackBase::PostException(const INTER_EXCEPTION_PARAM* pExceptionParam)
{
    if (!CanPost(pExceptionParam, m_struExceptionCB, "CCoreCMSGlobalCtrl::PostException")) {
        return FALSE;
    }
    CALLBACK_TASK* pTask = new (std::nothrow) CALLBACK_TASK;
    if (pTask == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    memset(pTask, 0, sizeof(*pTask));
    pTask->dwType = pExceptionParam->dwType;
    // dwValue travels in the signed iUserID and is cast back in MsgCallBackProc, so 0xFFFFFFFF
    // arrives as 0xFFFFFFFF.
    pTask->iUserID = (LONG)pExceptionParam->dwValue;
    // The exception branch of the worker does not read this.
    pTask->lHandle = -1;
    pTask->pThis = this;
    pTask->dwError = pExceptionParam->dwError;
    pTask->iKind = TASK_EXCEPTION;
    memcpy(pTask->byDetail, pExceptionParam->byDetail, sizeof(pTask->byDetail));
    BOOL bCreated = FALSE;
    VDL_THREADPOOL_T hPool = GetPool(&bCreated);
    if (hPool == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMsgCallBackBase::PostException, VDL_ThreadPool_CreateEx Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        delete pTask;
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // Done only by the call that created the pool, so it is not registered again with each
    // exception.
    if (bCreated) {
        Utils_AddThreadPoolInfo(hPool,
                                GetCoreGlobalCtrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_MSGCB).dwMaxCount,
                                "CMsgCallBackBase::PostException");
    }
    if (VDL_ThreadPool_WorkEx(hPool, MsgCallBackProc, pTask, 1) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMsgCallBackBase::PostException, VDL_ThreadPool_WorkEx Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        delete pTask;
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    Utils_AddThreadPoolTask(hPool);
    return TRUE;
}

// Works like PostException, with its own task type and worker.
BOOL CMsgCallBackBase::PostModuleException(const INTER_MODULE_EXCEPTION* pExceptionParam)
{
    if (!CanPost(pExceptionParam, m_struModuleExceptionCB, "CMsgCallBackBase::PostModuleException")) {
        return FALSE;
    }
    MODULE_TASK* pTask = new (std::nothrow) MODULE_TASK;
    if (pTask == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMsgCallBackBase::PostModuleException, Failed, pCbData == NULL");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    INTER_MODULE_EXCEPTION* pRecord = &pTask->struRecord;
    memset(pRecord, 0, sizeof(*pRecord));
    pRecord->dwModuleType = pExceptionParam->dwModuleType;
    pRecord->dwExceptionType = pExceptionParam->dwExceptionType;
    pRecord->iUserID = pExceptionParam->iUserID;
    pRecord->dwError = pExceptionParam->dwError;
    // Only the pointer is copied. What it points to has to stay alive until the callback has run
    // on the pool thread.
    pRecord->pCbData = pExceptionParam->pCbData;
    pRecord->pUser = pExceptionParam->pUser;
    pRecord->byWayType = pExceptionParam->byWayType;
    pRecord->byMode = pExceptionParam->byMode;
    pTask->pThis = this;
    BOOL bCreated = FALSE;
    VDL_THREADPOOL_T hPool = GetPool(&bCreated);
    if (hPool == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMsgCallBackBase::PostModuleException, VDL_ThreadPool_CreateEx Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        delete pTask;
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    if (VDL_ThreadPool_WorkEx(hPool, ModuleExceptionProc, pTask, 1) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMsgCallBackBase::PostModuleException, VDL_ThreadPool_WorkEx Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        delete pTask;
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return TRUE;
}

// Common gate of PostException and PostModuleException. struCB refers to the live member, so it
// may be read only under the read lock taken below. The answer can be out of date once the lock is
// dropped, which is why the workers test fnCB again. szFunc only names the caller in the log.
BOOL CMsgCallBackBase::CanPost(const void* pParam, const INTER_EXCEPTION_CB_PARAM& struCB, const char* szFunc)
{
    if (!m_bResoure) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Failed, m_bResoure is False", szFunc);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Failed, pExceptionParam == NULL", szFunc);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!m_CallBackLock.ReadLock()) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    BOOL bCallBack = (struCB.fnCB != nullptr);
    m_CallBackLock.ReadUnlock();
    if (!bCallBack) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Failed, fnCB == NULL", szFunc);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return TRUE;
}

// Takes the read side and records the delivery for this thread, which is how LockForWrite
// recognises a setter called from the callback. On FALSE nothing is held and EndDelivery must not
// be called.
BOOL CMsgCallBackBase::BeginDelivery()
{
    if (!m_CallBackLock.ReadLock()) {
        return FALSE;
    }
    t_stDelivery.pDispatcher = this;
    t_stDelivery.bReadHeld = TRUE;
    return TRUE;
}

void CMsgCallBackBase::EndDelivery()
{
    // The callback may have called a setter that could not take the read side back; unlocking
    // regardless would release a hold this thread does not have.
    if (t_stDelivery.bReadHeld) {
        m_CallBackLock.ReadUnlock();
    }
    t_stDelivery.pDispatcher = nullptr;
    t_stDelivery.bReadHeld = FALSE;
}

// Runs on a pool thread. The read side stays held during the callback, so a setter on another
// thread waits for it to return, unless the callback is itself inside a setter. If BeginDelivery
// fails, the task is dropped undelivered, but still freed.
void CMsgCallBackBase::MsgCallBackProc(void* pData)
{
    CALLBACK_TASK* pTask = static_cast<CALLBACK_TASK*>(pData);
    CMsgCallBackBase* pThis = pTask->pThis;
    if (pThis->BeginDelivery()) {
        if (pTask->iKind == TASK_MESSAGE) {
            NET_TIRCAST_EXCEPTION_CB fnCB = pThis->m_fnMessageCallBack;
            if (fnCB != nullptr) {
                // Set on this thread just before the call, because the callback has no error
                // parameter and the last error is where it can find the code.
                CoreBase_SetLastError((int)pTask->dwError);
                fnCB(pTask->dwType, pTask->iUserID, pTask->lHandle, pThis->m_pUser);
            }
        } else {
            INTER_EXCEPTION_CB fnCB = pThis->m_struExceptionCB.fnCB;
            if (fnCB != nullptr) {
                // Lives on this stack, so the callback must copy whatever it wants to keep.
                INTER_EXCEPTION_INFO struInfo;
                memset(&struInfo, 0, sizeof(struInfo));
                struInfo.dwType = pTask->dwType;
                struInfo.dwValue = (DWORD)pTask->iUserID;
                struInfo.dwError = pTask->dwError;
                memcpy(struInfo.byDetail, pTask->byDetail, sizeof(struInfo.byDetail));
                fnCB(&struInfo, pThis->m_struExceptionCB.pUser);
            }
        }
        pThis->EndDelivery();
    }
    delete pTask;
}

// Counterpart of MsgCallBackProc for module exceptions, with the same locking and the same freeing
// of the task on every path.
void CMsgCallBackBase::ModuleExceptionProc(void* pData)
{
    MODULE_TASK* pTask = static_cast<MODULE_TASK*>(pData);
    CMsgCallBackBase* pThis = pTask->pThis;
    if (pThis->BeginDelivery()) {
        INTER_EXCEPTION_CB fnCB = pThis->m_struModuleExceptionCB.fnCB;
        if (fnCB != nullptr) {
            // The callback gets a local copy, valid only until it returns; changes it makes there
            // do not reach the task.
            INTER_MODULE_EXCEPTION struRecord = pTask->struRecord;
            fnCB(&struRecord, pThis->m_struModuleExceptionCB.pUser);
        }
        pThis->EndDelivery();
    }
    delete pTask;
}

} // namespace Marlo
