/* The related pool: one FIFO and at most one detached worker per index, so the tasks of one index
 * run one after another in posting order while different indexes run in parallel. */
#include "ComInterfaceCoreBase.h"
#include "ThreadPool.h"
#include "VDL_Classes.h"
#include "WorkItem.h"

#include <atomic>
#include <cstring>
#include <new>

using namespace Marlo;

namespace {

const DWORD DESTROY_POLL_MS = 100;
// Pause between two looks while the destroyer waits for workers to leave.
const DWORD EXIT_POLL_MS = 10;
const DWORD ITEM_POOL_MAX = 819200;

struct CRelatedPool;

// One index with its own queue, lock, semaphore and worker. The queue is touched only under
// mxLock, which keeps posting order and lets other indexes go on undisturbed.
struct CRelatedIndex {
    DWORD dwThreadIndex = 0;
    // 1 from just before the worker is created until it leaves. It is written under mxLock, so a
    // post can rely on it; the destroyer polls it without the lock.
    std::atomic<int> bRunning{0};
    VDL_SEM_T sem = nullptr;
    VDL_Mutex mxLock;
    DWORD dwIdleTimeout = 0;
    UTILS_THREAD_WORK fnWork = nullptr;
    CWorkQueue queue;
    // Accepted posts since creation. Tasks deleted or dropped later are not taken off, so it can
    // stay above dwFinishCount.
    std::atomic<DWORD> dwPushCount{0};
    // Sum of the times from posting to the end of the task, waiting in the queue included.
    std::atomic<DWORD> dwTotalCost{0};
    std::atomic<DWORD> dwFinishCount{0};
    int iMemPoolIndex = -1;
    // The thread is started with the index alone and reaches the pool through this pointer.
    CRelatedPool* pPool = nullptr;
};

struct CRelatedPool {
    char szName[UTILS_POOL_NAME_LEN] = {0};
    DWORD dwStackSize = 0;
    UTILS_THREAD_WORK fnWork = nullptr;
    std::atomic<int> iState{POOL_RUNNING};
    // Guards the changes of state after creation, except the first step to draining, which is an
    // atomic exchange. It is never held together with an index lock.
    VDL_Mutex mxPoolLock;
    DWORD dwMaxThreadCount = 0;
    std::atomic<DWORD> dwCurThreadCount{0};
    DWORD dwIdleTimeout = 0;
    CRelatedIndex* pIndex = nullptr;
    // Tasks queued or still running, over all indexes. It is lowered after a task has run, so
    // draining waits for running tasks as well.
    std::atomic<int> iQueuedTotal{0};
    int iMemPoolIndex = -1;
};

/* Drops every queued task of the index unrun; caller holds its mxLock. */
int ClearReleatedQueue(CRelatedIndex* pParam)
{
    int iUnHandledTaskCount = 0;
    while (INTER_WORK_ITEM* pItem = pParam->queue.Pop()) {
        if (!WorkItem_Discard(pItem, pParam->iMemPoolIndex)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "Utils_ClearReleatedQueue, CoreBase_DelByMemoryPool Failed, pWorkItem[0x%X]",
                              (unsigned)(uintptr_t)pItem);
        }
        ++iUnHandledTaskCount;
    }
    if (iUnHandledTaskCount > 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_ClearReleatedQueue, iUnHandledTaskCount[%d], dwThreadIndex[%d]",
                          iUnHandledTaskCount, pParam->dwThreadIndex);
    }
    return iUnHandledTaskCount;
}

/* Copies the head task out and gives its item back; caller holds mxLock. */
BOOL PopRelatedQueue(CRelatedIndex* pParam, INTER_WORK_ITEM* pOut)
{
    INTER_WORK_ITEM* pItem = pParam->queue.Pop();
    if (pItem == nullptr) {
        return FALSE;
    }
    *pOut = *pItem;
    if (!WorkItem_Free(pItem, pParam->iMemPoolIndex)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_PopRelatedQueue, CoreBase_DelByMemoryPool Failed, pWorkItem[0x%X]",
                          (unsigned)(uintptr_t)pItem);
    }
    return TRUE;
}

// Alternates between emptying the queue and waiting on the semaphore. It leaves in two ways: idle,
// with an empty queue after a failed wait, or because the pool is stopping.
void* RelatedThreadPoolWorker(void* pArg)
{
    CRelatedIndex* pParam = static_cast<CRelatedIndex*>(pArg);
    CRelatedPool* pPool = pParam->pPool;
    BOOL bTimedOut = FALSE;
    while (pPool->iState.load() != POOL_STOPPING) {
        VDL_Guard guard(&pParam->mxLock);
        INTER_WORK_ITEM struWork;
        BOOL bHave = PopRelatedQueue(pParam, &struWork);
        // A failed wait alone is not enough. The queue is looked at once more under the lock, so a
        // task posted between the timeout and this point is still run by this worker.
        if (!bHave && bTimedOut) {
            // Leaving is decided under the index lock: a post after this finds no worker and starts one.
            // The line is written first: once uncounted, the pool (and the core) may go away.
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "Utils_RelatedThreadPoolWorker, Thread Exit, dwIdleTimeout[%d], dwThreadIndex[%d], "
                              "PID[%d], dwCurThreadCount[%d]",
                              pParam->dwIdleTimeout, pParam->dwThreadIndex, WorkItem_ThreadId(),
                              pPool->dwCurThreadCount.load() - 1);
            pParam->bRunning.store(0);
            --pPool->dwCurThreadCount;
            return nullptr;
        }
        // Released before the task runs, so others can post to this index meanwhile, and so can
        // the task itself.
        guard.Release();

        if (bHave) {
            bTimedOut = FALSE;
            if (struWork.fnWork == nullptr) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_RelatedThreadPoolWorker, struWorkParam.fnWork == NULL");
            } else {
                struWork.fnWork(struWork.pData);
            }
            ++pParam->dwFinishCount;
            --pPool->iQueuedTotal;
            pParam->dwTotalCost += WorkItem_Since(struWork.dwPostTick);
            // Goes straight to the next task without waiting, so the queue is emptied without
            // using up the semaphore's tokens.
            continue;
        }
        // Avoids starting a wait in a stopping pool; if the state changes just after this, the
        // token posted by the destroyer ends the wait.
        if (pPool->iState.load() == POOL_STOPPING) {
            break;
        }
        // Tokens of tasks already run are still here. Three tasks run in a row leave three, and
        // each makes this return at once for an empty round before a real wait begins.
        if (VDL_SemTimedWait(&pParam->sem, pParam->dwIdleTimeout) != 0) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_DBG,
                "Utils_RelatedThreadPoolWorker, VDL_SemTimedWait Failed, dwIdleTimeout[%d], dwThreadIndex[%d]",
                pParam->dwIdleTimeout, pParam->dwThreadIndex);
            bTimedOut = TRUE;
        } else {
            bTimedOut = FALSE;
        }
    }

    // Reached only when stopping. Tasks still queued are dropped and taken off the total before
    // the worker reports itself gone.
    VDL_Guard guard(&pParam->mxLock);
    int iUnHandledCount = ClearReleatedQueue(pParam);
    pPool->iQueuedTotal -= iUnHandledCount;
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "Utils_RelatedThreadPoolWorker, ThreadPool Exit, dwIdleTimeout[%d], dwThreadIndex[%d], PID[%d], "
                      "dwCurThreadCount[%d], iUnHandledCount[%d]",
                      pParam->dwIdleTimeout, pParam->dwThreadIndex, WorkItem_ThreadId(),
                      pPool->dwCurThreadCount.load() - 1, iUnHandledCount);
    // The destroyer waits for this flag first and for the thread count after it, so the count goes
    // last.
    pParam->bRunning.store(0);
    --pPool->dwCurThreadCount;
    return nullptr;
}

// Needs all workers uncounted. dwMadeIndexes limits the work to the indexes that creation reached.
void ReleasePool(CRelatedPool* pPool, DWORD dwMadeIndexes)
{
    if (pPool->pIndex != nullptr) {
        for (DWORD i = 0; i < dwMadeIndexes; ++i) {
            CRelatedIndex* pParam = &pPool->pIndex[i];
            {
                // A leaving worker may still be inside its last unlock.
                VDL_Guard guard(&pParam->mxLock);
            }
            if (pParam->sem != nullptr) {
                VDL_SemDestroy(&pParam->sem);
            }
        }
        // Only after each lock has been taken and let go above, since the locks live inside these
        // elements.
        delete[] pPool->pIndex;
    }
    WorkItem_DestroyPool(pPool->iMemPoolIndex);
    delete pPool;
}

} // namespace

// Makes all indexes at once but no threads; the first post to an index starts its worker.
void* Utils_CreateRelatedThreadPool(DWORD dwMaxThreadCount, DWORD dwIdleTimeout, UTILS_THREAD_WORK fnWork,
                                    DWORD dwStackSize)
{
    if (dwMaxThreadCount == 0 || fnWork == nullptr) {
        return nullptr;
    }
    CRelatedPool* pPool = new (std::nothrow) CRelatedPool;
    if (pPool == nullptr) {
        return nullptr;
    }
    pPool->pIndex = new (std::nothrow) CRelatedIndex[dwMaxThreadCount];
    if (pPool->pIndex == nullptr) {
        // A plain delete is enough, as neither the item pool nor a semaphore exists yet.
        delete pPool;
        return nullptr;
    }
    pPool->dwMaxThreadCount = dwMaxThreadCount;
    pPool->dwIdleTimeout = dwIdleTimeout;
    pPool->fnWork = fnWork;
    pPool->dwStackSize = (dwStackSize < UTILS_POOL_MIN_STACK) ? UTILS_POOL_MIN_STACK : dwStackSize;
    pPool->iMemPoolIndex = WorkItem_CreatePool(dwMaxThreadCount, ITEM_POOL_MAX);
    for (DWORD i = 0; i < dwMaxThreadCount; ++i) {
        CRelatedIndex* pParam = &pPool->pIndex[i];
        pParam->dwThreadIndex = i;
        pParam->fnWork = fnWork;
        pParam->dwIdleTimeout = dwIdleTimeout;
        pParam->iMemPoolIndex = pPool->iMemPoolIndex;
        pParam->pPool = pPool;
        if (VDL_SemCreate(&pParam->sem, 0) != 0) {
            pParam->sem = nullptr;
            // Counts the failed index as well; its semaphore is null and is skipped.
            ReleasePool(pPool, i + 1);
            return nullptr;
        }
    }
    return pPool;
}

// The index chooses the queue, so tasks that must not overlap have to be posted with the same one.
// On FALSE the data remains the caller's.
BOOL Utils_PostWorkToRelatedThreadPool(void* hThreadPool, void* pData, int iPostType, DWORD dwThreadIndex,
                                       UTILS_THREAD_WORK fnWork, DWORD dwValue)
{
    CRelatedPool* pPool = static_cast<CRelatedPool*>(hThreadPool);
    if (pPool == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_PostWorkToRelatedThreadPool, pThreadPool == NULL");
        return FALSE;
    }
    if (dwThreadIndex >= pPool->dwMaxThreadCount) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Utils_PostWorkToRelatedThreadPool, Invalid dwThreadIndex[%d], dwMaxThreadCount[%d]",
                          dwThreadIndex, pPool->dwMaxThreadCount);
        return FALSE;
    }
    // A task may bring its own function; without one the pool's default is used.
    if (fnWork == nullptr) {
        fnWork = pPool->fnWork;
    }
    // Turns away late posts before any lock is taken; the two looks below are the ones that
    // decide.
    if (pPool->iState.load() != POOL_RUNNING) {
        return FALSE;
    }
    CRelatedIndex* pParam = nullptr;
    {
        // Held only for a look at the state. The destroyer takes this lock after it begins
        // draining, so it waits until posts in this block are through.
        VDL_Guard poolGuard(&pPool->mxPoolLock);
        if (!poolGuard.IsLocked()) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "Utils_PostWorkToRelatedThreadPool, VDL_MutexLock pThreadPool->mxPoolLock Failed, syserror[%d]",
                CoreBase_GetSysLastError());
            return FALSE;
        }
        if (pPool->iState.load() != POOL_RUNNING) {
            return FALSE;
        }
        pParam = &pPool->pIndex[dwThreadIndex];
    }

    // Taken after the pool lock is released, so a busy index does not hold up posts to the others.
    VDL_Guard guard(&pParam->mxLock);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Utils_PostWorkToRelatedThreadPool, VDL_MutexLock pThreadParam->mxLock Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        return FALSE;
    }
    // The state is looked at again under the index lock: the destroyer drains each queue under it.
    if (pPool->iState.load() != POOL_RUNNING) {
        return FALSE;
    }
    // Counted before the item is queued, so the destroyer cannot see a total of 0 while a task is
    // on its way; a failed allocation takes both counts back.
    ++pPool->iQueuedTotal;
    ++pParam->dwPushCount;
    INTER_WORK_ITEM* pItem = WorkItem_Alloc(iPostType, pData, pParam->iMemPoolIndex);
    if (pItem == nullptr) {
        --pPool->iQueuedTotal;
        --pParam->dwPushCount;
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Utils_PostWorkToRelatedThreadPool, Utils_PushReleatedQueue Failed dwThreadIndex[%d]",
                          dwThreadIndex);
        return FALSE;
    }
    pItem->fnWork = fnWork;
    pItem->dwValue = dwValue;
    pParam->queue.Push(pItem);

    // The worker clears this flag under the same lock. A value of 1 therefore means it has yet to
    // look at the queue again and will find the new item.
    if (pParam->bRunning.load() == 0) {
        // Count and flag are set before the thread exists, so a destroyer polling them cannot
        // overlook a worker that is just starting.
        ++pPool->dwCurThreadCount;
        pParam->bRunning.store(1);
        if (VDL_ThreadDetached_Create(RelatedThreadPoolWorker, pParam, pPool->dwStackSize) != 0) {
            // The refused task stays the caller's; anything else queued here would never run.
            pParam->queue.Remove(pItem);
            WorkItem_Free(pItem, pParam->iMemPoolIndex);
            --pPool->iQueuedTotal;
            --pParam->dwPushCount;
            // The cleared tasks had been counted too, and without this the destroyer would wait
            // for them in vain.
            pPool->iQueuedTotal -= ClearReleatedQueue(pParam);
            --pPool->dwCurThreadCount;
            pParam->bRunning.store(0);
            return FALSE;
        }
    }
    // A new worker looks in the queue before it waits, so it does not depend on this token; one
    // already waiting does.
    VDL_SemPost(&pParam->sem);
    return TRUE;
}

// Removes each queued task of the index whose data pointer equals pData and returns their number.
// A task already running has left the queue and is not affected. This still works while the pool
// is draining.
int Utils_DeleteRelatedTask(void* hThreadPool, DWORD dwThreadIndex, void* pData)
{
    CRelatedPool* pPool = static_cast<CRelatedPool*>(hThreadPool);
    if (pPool == nullptr || dwThreadIndex >= pPool->dwMaxThreadCount || pPool->iState.load() == POOL_STOPPING) {
        return 0;
    }
    CRelatedIndex* pParam = &pPool->pIndex[dwThreadIndex];
    VDL_Guard guard(&pParam->mxLock);
    if (!guard.IsLocked()) {
        return 0;
    }
    if (pPool->iState.load() == POOL_STOPPING) {
        return 0;
    }
    int iMatchCount = 0;
    INTER_WORK_ITEM* pItem = pParam->queue.pHead;
    while (pItem != nullptr) {
        // Read before the item may be discarded, after which its link can no longer be used.
        INTER_WORK_ITEM* pNext = pItem->pNext;
        if (pItem->pData == pData) {
            pParam->queue.Remove(pItem);
            ++iMatchCount;
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "Utils_RemoveQueueTask, Matched, pParam[0x%X], iMatchCount[%d]",
                              (unsigned)(uintptr_t)pData, iMatchCount);
            WorkItem_Discard(pItem, pParam->iMemPoolIndex);
        }
        pItem = pNext;
    }
    // Without this the drain would wait for tasks that no longer exist.
    pPool->iQueuedTotal -= iMatchCount;
    return iMatchCount;
}

// Refuses new posts, waits for the accepted tasks, stops the workers and frees the pool. Must not
// be called from a task of this pool: its worker could not leave, and the wait for it would never
// end.
BOOL Utils_DestroyRelatedThreadPool(void* hThreadPool, int iWaitTime)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_DestroyRelatedThreadPool, in, hThreadPool[0x%X], iWaitTime[%d]",
                      (unsigned)(uintptr_t)hThreadPool, iWaitTime);
    CRelatedPool* pPool = static_cast<CRelatedPool*>(hThreadPool);
    int iExpected = POOL_RUNNING;
    // Only one caller can make this exchange from running to draining; a second one gets FALSE.
    if (pPool == nullptr || !pPool->iState.compare_exchange_strong(iExpected, POOL_DRAINING)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_DestroyRelatedThreadPool, Invalid Param, hThreadPool[0x%X]",
                          (unsigned)(uintptr_t)hThreadPool);
        return FALSE;
    }
    {
        // Posts that passed their first look at the state are past the pool lock once we hold it.
        VDL_Guard guard(&pPool->mxPoolLock);
    }

    WorkItem_WaitDrained(iWaitTime, DESTROY_POLL_MS,
                         [pPool] { return pPool->iQueuedTotal.load() <= 0 ? TRUE : FALSE; });

    // The waits below are made without the pool lock: a task still running may post and must be
    // refused, not blocked.
    {
        VDL_Guard guard(&pPool->mxPoolLock);
        pPool->iState.store(POOL_STOPPING);
    }
    for (DWORD i = 0; i < pPool->dwMaxThreadCount; ++i) {
        CRelatedIndex* pParam = &pPool->pIndex[i];
        VDL_Guard guard(&pParam->mxLock);
        // Only an index with a worker needs waking; tasks left in a queue without one are cleared
        // in the next loop.
        if (pParam->bRunning.load()) {
            VDL_SemPost(&pParam->sem);
        }
    }
    for (DWORD i = 0; i < pPool->dwMaxThreadCount; ++i) {
        CRelatedIndex* pParam = &pPool->pIndex[i];
        // Polled without the index lock, because the worker needs that lock to clear the flag.
        while (pParam->bRunning.load()) {
            VDL_Sleep(EXIT_POLL_MS);
        }
        VDL_Guard guard(&pParam->mxLock);
        pPool->iQueuedTotal -= ClearReleatedQueue(pParam);
    }
    // A worker clears its flag before it lowers this count, so a cleared flag alone does not mean
    // it is done with the pool.
    while (pPool->dwCurThreadCount.load() > 0) {
        VDL_Sleep(EXIT_POLL_MS);
    }
    ReleasePool(pPool, pPool->dwMaxThreadCount);
    return TRUE;
}

// Adds up the counters of all indexes without a lock, so with tasks under way the values need not
// belong to one moment. The output is set to zero even when the call fails.
BOOL Utils_GetRelatedThreadPoolParam(void* hThreadPool, INTER_RELATED_POOL_PARAM* pParam)
{
    if (pParam != nullptr) {
        memset(pParam, 0, sizeof(*pParam));
    }
    CRelatedPool* pPool = static_cast<CRelatedPool*>(hThreadPool);
    if (pPool == nullptr || pParam == nullptr || pPool->iState.load() != POOL_RUNNING) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_GetRelatedThreadPoolParam, Invalid Param, hThreadPool[0x%X]",
                          (unsigned)(uintptr_t)hThreadPool);
        return FALSE;
    }
    for (DWORD i = 0; i < pPool->dwMaxThreadCount; ++i) {
        const CRelatedIndex* pIndex = &pPool->pIndex[i];
        // Read once, so the sum and the maximum use the same value: indexes with 5, 2 and 9 posts
        // give a sum of 16 and a maximum of 9.
        DWORD dwPush = pIndex->dwPushCount.load();
        pParam->dwPushCount += dwPush;
        pParam->dwFinishCount += pIndex->dwFinishCount.load();
        pParam->dwTotalCost += pIndex->dwTotalCost.load();
        if (dwPush > pParam->dwMaxPushCount) {
            pParam->dwMaxPushCount = dwPush;
        }
        if (pIndex->bRunning.load()) {
            ++pParam->dwAliveCount;
        }
    }
    // Average time per finished task, in whole units: a total of 900 over 4 tasks gives 225.
    // Before the first task ends it is 0, which avoids a division by zero.
    pParam->dwAvgCost = (pParam->dwFinishCount == 0) ? 0 : pParam->dwTotalCost / pParam->dwFinishCount;
    return TRUE;
}
