/*
 * Hands out integer handles for CLinkAsyncIO objects from a fixed table of slots, and owns the
 * async I/O queue, the receive buffer pool and the task counters that go with them. CreateHandle
 * claims a slot under m_csLock and then that slot's mutex, while DestroyHandle empties one under
 * the slot mutex alone. GetObjectByHandle and GetAsyncInfo take no lock, which is why the slot
 * fields are atomics. A slot's mutex is created on its first use and kept until the destructor, so
 * LockHandle works across reuse of the slot.
 */
#include "AsyncManager.h"

#include "ComInterfaceCoreBase.h"
#include "MemPool.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Marlo {

CAsyncManager::CAsyncManager(DWORD dwMaxThreads, DWORD dwStackSize)
    : m_dwTotalCost(0), m_bInit(FALSE), m_bLockCreated(FALSE), m_dwTotalNum(ASYNC_HANDLE_TOTAL_NUM), m_uiCurIndex(0),
      m_dwCurrentCap(ASYNC_HANDLE_CAP_STEP), m_dwCurrentCount(0), m_pSlot(nullptr), m_hAsyncIOQueue(nullptr),
      m_iMemPoolIndex(-1)
{
    for (TASK_STRIPE& struStripe : m_struTaskStripe) {
        struStripe.dwCount.store(0, std::memory_order_relaxed);
    }
    INTER_MEMPOOL_PARAM stPool;
    memset(&stPool, 0, sizeof(stPool));
    stPool.dwMaxMemberSize = ASYNC_RECV_BUF_SIZE;
    stPool.dwBucketMemberNum = ASYNC_RECV_POOL_BUCKET_NUM;
    stPool.dwMaxMemberNum = ASYNC_RECV_POOL_MAX_NUM;
    // A negative index is kept as it is: NewRecvBuf then takes its buffers from the heap, so a
    // failed pool does not stop the manager from working.
    m_iMemPoolIndex = CoreBase_CreateMemoryPool(&stPool);

    if (VDL_MutexCreate(&m_csLock) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CAsyncManager::CAsyncManager, VDL_MutexCreate m_csLock Failed, syserror[%d]",
                          VDL_GetSystemLastError());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        VDL_AsyncIO_UsePreMemEx(100000, 1);
        return;
    }
    m_bLockCreated = TRUE;

    // The whole table is allocated once and never moved, so pointers from GetAsyncInfo and
    // references to slots hold while m_dwCurrentCap grows. The cap only limits how far
    // CreateHandle searches.
    m_pSlot = new (std::nothrow) SLOT[m_dwTotalNum];
    if (m_pSlot == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        VDL_AsyncIO_UsePreMemEx(100000, 1);
        return;
    }
    for (DWORD i = 0; i < m_dwTotalNum; ++i) {
        m_pSlot[i].bMutexCreated.store(FALSE);
        m_pSlot[i].stInfo.iHandle.store(-1);
        m_pSlot[i].stInfo.pObject.store(nullptr);
        m_pSlot[i].stInfo.dwGeneration.store(0);
    }

    if (dwMaxThreads == 0) {
        // Zero asks for a default of twice the CPU count plus 2, but at least 64. With 16 CPUs the
        // formula gives 34, so 64 is used; with 40 CPUs it gives 82.
        dwMaxThreads = (DWORD)std::max(64, 2 * VDL_GetCPUNumber() + 2);
    }
    m_hAsyncIOQueue = VDL_AsyncIO_CreateQueueEx_New(dwMaxThreads, dwStackSize);
    if (m_hAsyncIOQueue == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CreateProtocolAsyncIO, VDL_AsyncIO_CreateQueueEx2 Failed, syserror[%d]",
                          VDL_GetSystemLastError());
        VDL_MutexDestroy(&m_csLock);
        // Clearing the flag keeps the destructor from destroying m_csLock a second time and makes
        // CreateHandle return -1. The slot table stays allocated until the destructor.
        m_bLockCreated = FALSE;
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    } else {
        m_bInit = TRUE;
    }
    VDL_AsyncIO_UsePreMemEx(100000, 1);
}

CAsyncManager::~CAsyncManager()
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "ThreadPool Summary: Name[CAsyncManager], Task[%d], Cost[%d]ms",
                      (int)GetTaskCount(), (int)m_dwTotalCost.load());
    // The queue goes first, ahead of the slots, mutexes and pool that its work may still refer to.
    // Keep this order when adding members.
    if (m_hAsyncIOQueue != nullptr) {
        VDL_AsyncIO_DestroyQueueEx(m_hAsyncIOQueue);
        m_hAsyncIOQueue = nullptr;
    }
    if (m_pSlot != nullptr) {
        for (DWORD i = 0; i < m_dwTotalNum; ++i) {
            // Slots that never held an object have no mutex, so the flag decides which ones are
            // destroyed.
            if (m_pSlot[i].bMutexCreated.load()) {
                VDL_MutexDestroy(&m_pSlot[i].hMutex);
            }
        }
        delete[] m_pSlot;
        m_pSlot = nullptr;
    }
    if (m_bLockCreated) {
        VDL_MutexDestroy(&m_csLock);
    }
    if (m_iMemPoolIndex >= 0) {
        CoreBase_DestroyMemoryPool(m_iMemPoolIndex);
        m_iMemPoolIndex = -1;
    }
}

// Returns the slot index as the handle, or -1. The search runs from a cursor that moves on with
// each attempt, so a slot just released is usually not the next one handed out. Locks are taken in
// the order m_csLock, then slot mutex.
int CAsyncManager::CreateHandle(CLinkAsyncIO* pObject, DWORD* pdwGeneration)
{
    if (pObject == nullptr) {
        CoreBase_WriteTagLog(ASYNC_LOG_TAG, "CAsyncManager::CreateHandle, pObject == NULL");
        return -1;
    }
    if (!m_bLockCreated || m_pSlot == nullptr) {
        return -1;
    }
    if (VDL_MutexLock(&m_csLock) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CAsyncManager::CreateHandle, VDL_MutexLock Failed, syserror[%d]",
                          VDL_GetSystemLastError());
        return -1;
    }
    int iHandle = -1;
    BOOL bRestarted = FALSE;
    // The cap is read again on each pass, so when the window grows during the search the loop goes
    // on into the new slots.
    for (DWORD dwTry = 0; dwTry < m_dwCurrentCap.load(); ++dwTry) {
        DWORD dwIndex = m_uiCurIndex++;
        BOOL bBackToZero = FALSE;
        if (m_uiCurIndex >= m_dwCurrentCap.load()) {
            DWORD dwCap = m_dwCurrentCap.load();
            // At the end of the window the cursor wraps if a slot is free somewhere, and otherwise
            // the window grows by one step, up to m_dwTotalNum. With a full window of 4 and a step
            // of 4, reaching index 3 raises the cap to 8 and leaves the cursor at 4, the first new
            // slot.
            if (m_dwCurrentCount.load() < dwCap) {
                m_uiCurIndex = 0;
                bBackToZero = TRUE;
            } else if (dwCap < m_dwTotalNum) {
                m_dwCurrentCap.store(std::min(dwCap + ASYNC_HANDLE_CAP_STEP, m_dwTotalNum));
            } else {
                m_uiCurIndex = 0;
                bBackToZero = TRUE;
            }
        }
        SLOT& stSlot = m_pSlot[dwIndex];
        if (stSlot.stInfo.pObject.load() == nullptr) {
            if (!stSlot.bMutexCreated.load()) {
                if (VDL_MutexCreate(&stSlot.hMutex) != 0) {
                    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                      "CAsyncManager::CreateHandle, VDL_MutexCreate Failed, syserror[%d]",
                                      VDL_GetSystemLastError());
                    CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
                    // The slot stays unmarked, so a later search tries to create its mutex again.
                    continue;
                }
                stSlot.bMutexCreated.store(TRUE);
            }
            VDL_MutexLock(&stSlot.hMutex);
            // Checked a second time because the first look was made without the slot mutex.
            if (stSlot.stInfo.pObject.load() == nullptr) {
                // Generations are 24 bits wide and skip 0: after 0xFFFFFF the mask yields 0, which
                // becomes 1. DestroyHandle leaves the number alone, so the next owner of the slot
                // gets a different one and a stale handle can be told apart.
                DWORD dwGen = (stSlot.stInfo.dwGeneration.load() + 1) & 0xFFFFFF;
                if (dwGen == 0) {
                    dwGen = 1;
                }
                stSlot.stInfo.dwGeneration.store(dwGen);
                stSlot.stInfo.iHandle.store((int)dwIndex);
                // Stored last, so a reader without the lock that sees the object also sees its
                // generation and handle.
                stSlot.stInfo.pObject.store(pObject);
                m_dwCurrentCount.fetch_add(1);
                iHandle = (int)dwIndex;
                if (pdwGeneration != nullptr) {
                    *pdwGeneration = dwGen;
                }
                CoreBase_WriteTagLog(
                    ASYNC_LOG_TAG, "CAsyncManager::CreateHandle, m_dwCurrentCap[%d], m_dwCurrentCount[%d], iHandle[%d]",
                    (int)m_dwCurrentCap.load(), (int)m_dwCurrentCount.load(), iHandle);
            }
            VDL_MutexUnlock(&stSlot.hMutex);
            if (iHandle >= 0) {
                break;
            }
        }
        if (bBackToZero && !bRestarted && dwTry + 1 == m_dwCurrentCap.load()) {
            /* the cursor wrapped on the last attempt: one more round from the start of the window */
            bRestarted = TRUE;
            // The loop's increment turns this into 0. The second round can succeed because
            // DestroyHandle does not take m_csLock and may free a slot already passed over.
            dwTry = (DWORD)-1;
            CoreBase_WriteTagLog(
                ASYNC_LOG_TAG,
                "CAsyncManager::CreateHandle, RestIndex, m_dwCurrentCap[%d], m_uiCurIndex[%d], m_dwTotalNum[%d]",
                (int)m_dwCurrentCap.load(), (int)m_uiCurIndex, (int)m_dwTotalNum);
        }
    }
    VDL_MutexUnlock(&m_csLock);
    return iHandle;
}

void CAsyncManager::DestroyHandle(int iHandle)
{
    // The sign is tested before the cast, since -1 as a DWORD would be a huge index. The other
    // lookups by handle use the same range test, against the table size and not the current cap.
    if (m_pSlot == nullptr || iHandle < 0 || (DWORD)iHandle >= m_dwTotalNum) {
        CoreBase_WriteTagLog(ASYNC_LOG_TAG,
                             "CAsyncManager::DestroyHandle, Invalid Param, iHandle[%d], m_dwTotalNum[%d]", iHandle,
                             (int)m_dwTotalNum);
        return;
    }
    SLOT& stSlot = m_pSlot[iHandle];
    if (stSlot.stInfo.pObject.load() == nullptr || !stSlot.bMutexCreated.load()) {
        CoreBase_WriteTagLog(ASYNC_LOG_TAG,
                             "CAsyncManager::DestroyHandle, pCallClass is NULL, iHandle[%d], m_dwTotalNum[%d]", iHandle,
                             (int)m_dwTotalNum);
        return;
    }
    if (VDL_MutexLock(&stSlot.hMutex) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CAsyncManager::DestroyHandle, LockMember Failed, iHandle[%d], syserror[%d]", iHandle,
                          VDL_GetSystemLastError());
        return;
    }
    // The exchange lets one of two competing calls see the object, so m_dwCurrentCount drops once
    // per handle. The object itself is not deleted here.
    if (stSlot.stInfo.pObject.exchange(nullptr) != nullptr) {
        stSlot.stInfo.iHandle.store(-1);
        m_dwCurrentCount.fetch_sub(1);
        CoreBase_WriteTagLog(ASYNC_LOG_TAG,
                             "CAsyncManager::DestroyHandle, m_dwCurrentCap[%d], m_dwCurrentCount[%d], iHandle[%d]",
                             (int)m_dwCurrentCap.load(), (int)m_dwCurrentCount.load(), iHandle);
    }
    VDL_MutexUnlock(&stSlot.hMutex);
}

CLinkAsyncIO* CAsyncManager::GetObjectByHandle(int iHandle)
{
    if (m_pSlot == nullptr || iHandle < 0 || (DWORD)iHandle >= m_dwTotalNum) {
        CoreBase_WriteTagLog(ASYNC_LOG_TAG,
                             "CAsyncManager::GetObjectByHandle, Invalid Param, iHandle[%d], m_dwTotalNum[%d]", iHandle,
                             (int)m_dwTotalNum);
        return nullptr;
    }
    return m_pSlot[iHandle].stInfo.pObject.load();
}

// Points into the slot itself, which a later CreateHandle may fill for another object. Compare
// dwGeneration with the value from CreateHandle before relying on the contents.
INTER_ASYNC_INFO* CAsyncManager::GetAsyncInfo(int iHandle)
{
    if (m_pSlot == nullptr || iHandle < 0 || (DWORD)iHandle >= m_dwTotalNum) {
        CoreBase_WriteTagLog(ASYNC_LOG_TAG, "CAsyncManager::GetAsyncInfo, Invalid Param, iHandle[%d], m_dwTotalNum[%d]",
                             iHandle, (int)m_dwTotalNum);
        return nullptr;
    }
    return &m_pSlot[iHandle].stInfo;
}

// Success means only that the mutex is held: an emptied slot can be locked too, so look up the
// object again afterwards. Pair each TRUE with UnlockHandle.
BOOL CAsyncManager::LockHandle(int iHandle)
{
    if (m_pSlot == nullptr || iHandle < 0 || (DWORD)iHandle >= m_dwTotalNum || !m_pSlot[iHandle].bMutexCreated.load()) {
        return FALSE;
    }
    return VDL_MutexLock(&m_pSlot[iHandle].hMutex) == 0 ? TRUE : FALSE;
}

void CAsyncManager::UnlockHandle(int iHandle)
{
    if (m_pSlot == nullptr || iHandle < 0 || (DWORD)iHandle >= m_dwTotalNum || !m_pSlot[iHandle].bMutexCreated.load()) {
        return;
    }
    VDL_MutexUnlock(&m_pSlot[iHandle].hMutex);
}

// Tries the pool, then the heap, and zeroes what it gets. Keep the flag with the buffer, since
// DelRecvBuf uses it to pick the matching release call. Null means both sources failed.
char* CAsyncManager::NewRecvBuf(BOOL* pbFromPool)
{
    char* pBuf = nullptr;
    *pbFromPool = FALSE;
    if (m_iMemPoolIndex >= 0) {
        pBuf = static_cast<char*>(CoreBase_NewByMemoryPool(m_iMemPoolIndex, ASYNC_RECV_BUF_SIZE));
        *pbFromPool = pBuf != nullptr;
    }
    if (pBuf == nullptr) {
        pBuf = static_cast<char*>(CoreBase_NewArray(ASYNC_RECV_BUF_SIZE));
    }
    if (pBuf != nullptr) {
        memset(pBuf, 0, ASYNC_RECV_BUF_SIZE);
    }
    return pBuf;
}

void CAsyncManager::DelRecvBuf(char* pBuf, BOOL bFromPool)
{
    if (pBuf == nullptr) {
        return;
    }
    if (bFromPool) {
        CoreBase_DelByMemoryPool(pBuf);
    } else {
        CoreBase_DelArray(pBuf);
    }
}

/* The calling thread's stripe, handed out in turn as threads first count. */
static DWORD TaskStripe()
{
    static std::atomic<DWORD> s_dwNext{0};
    // Threads take stripes round robin: with 8 stripes, the ninth thread would share the first
    // thread's. The number is fixed for the life of the thread.
    thread_local DWORD t_dwStripe = s_dwNext.fetch_add(1, std::memory_order_relaxed) % ASYNC_TASK_STRIPE_NUM;
    return t_dwStripe;
}

// Spreading the count over stripes keeps threads from contending for one counter. A zero cost
// skips the write to the shared total.
void CAsyncManager::AddTask(DWORD dwCostMs)
{
    m_struTaskStripe[TaskStripe()].dwCount.fetch_add(1, std::memory_order_relaxed);
    if (dwCostMs != 0) {
        m_dwTotalCost.fetch_add(dwCostMs, std::memory_order_relaxed);
    }
}

// Adds the stripes one after another while other threads may be counting, so the sum is not a
// snapshot of one moment. It wraps as a DWORD does.
DWORD CAsyncManager::GetTaskCount() const
{
    DWORD dwSum = 0;
    for (const TASK_STRIPE& struStripe : m_struTaskStripe) {
        dwSum += struStripe.dwCount.load(std::memory_order_relaxed);
    }
    return dwSum;
}

} // namespace Marlo
