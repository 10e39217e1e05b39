/* The priority pool: up to 8 FIFO levels served by one set of detached workers, highest level first. */
#include "ComInterfaceCoreBase.h"
#include "ThreadPool.h"
#include "VDL_Classes.h"
#include "WorkItem.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

using namespace Marlo;

namespace {

// A queueing delay of this many milliseconds or more is counted as 0, so one absurd value cannot
// spoil the average: 999999 counts, 1000000 does not.
const DWORD MAX_QUEUE_DELAY = 1000000;
const DWORD DESTROY_POLL_MS = 500;
const DWORD ITEM_POOL_MAX = 51200;

// One priority level. All its fields are guarded by the pool's mxPoolLock; the two numbers cover
// only tasks running now, and their quotient is the average delay that Utils_GetPriorityQueueDelay
// reports.
struct CPriorityQueue {
    CWorkQueue queue;
    DWORD dwRunning = 0;  // tasks taken from this level and still running
    DWORD dwDelaySum = 0; // queueing delays of those tasks, ms
};

// The whole pool, owned by the handle and freed by ReleasePool. Queues and plain counters change
// under mxPoolLock; the atomics are those that some code reads or changes without it.
struct CPriorityPool {
    char szName[UTILS_POOL_NAME_LEN] = {0};
    DWORD dwStackSize = 0;
    // Moves only forward, from running through draining to stopping. Draining refuses new posts
    // while workers go on; stopping makes workers leave even if tasks remain.
    std::atomic<int> iState{POOL_RUNNING};
    DWORD dwMaxThreadCount = 0;
    // Raised before a thread is created and lowered by LeavePool, so it also covers workers that
    // have not begun to run.
    std::atomic<DWORD> dwCurThreadCount{0};
    std::atomic<DWORD> dwWaitCount{0};
    DWORD dwIdleTimeout = 0;
    UTILS_THREAD_WORK fnWork = nullptr;
    VDL_SEM_T semExit = nullptr;
    VDL_SEM_T semWork = nullptr;
    VDL_Mutex mxPoolLock;
    // Entries from dwLevelCount upward stay null, so a level has to be checked against that count
    // before use.
    CPriorityQueue* apQueue[UTILS_PRIORITY_MAX_LEVEL] = {nullptr};
    DWORD dwLevelCount = 0;
    // Tasks queued but not yet taken. A running task is no longer in it; the destroyer waits for
    // those through the thread count.
    DWORD dwCurWorkCount = 0;
    DWORD dwTotalWorkCount = 0;
    std::atomic<DWORD> dwTotalCost{0};
    int iMemPoolIndex = -1;
};

// Also cleans up a half-built pool, which is why null queues and semaphores are skipped. No worker
// may be left, as nothing is locked here. Tasks still queued are dropped without being run.
void ReleasePool(CPriorityPool* pPool)
{
    for (DWORD i = 0; i < UTILS_PRIORITY_MAX_LEVEL; ++i) {
        CPriorityQueue* pQueue = pPool->apQueue[i];
        if (pQueue == nullptr) {
            continue;
        }
        while (INTER_WORK_ITEM* pItem = pQueue->queue.Pop()) {
            // Read before the item is given up, because the log line below still needs it.
            void* pData = pItem->pData;
            if (!WorkItem_Discard(pItem, pPool->iMemPoolIndex)) {
                CoreBase_WriteLog(
                    ENUM_LOG_LEVEL_DBG,
                    "Utils_DeletePriorityQueue, CoreBase_DelByMemoryPool Failed, pWorkItem[0x%X], data[0x%X]",
                    (unsigned)(uintptr_t)pItem, (unsigned)(uintptr_t)pData);
            }
        }
        delete pQueue;
        pPool->apQueue[i] = nullptr;
    }
    if (pPool->semWork != nullptr) {
        VDL_SemDestroy(&pPool->semWork);
    }
    if (pPool->semExit != nullptr) {
        VDL_SemDestroy(&pPool->semExit);
    }
    // Comes after the queues are emptied, since their items belong to this memory pool.
    WorkItem_DestroyPool(pPool->iMemPoolIndex);
    delete pPool;
}

/* Takes the oldest task of the highest non-empty level; caller holds mxPoolLock. */
INTER_WORK_ITEM* TakeTask(CPriorityPool* pPool, DWORD* pdwLevel, DWORD* pdwDelay)
{
    // Counts down without letting the unsigned index wrap: with 3 levels it visits 2, 1, 0. A
    // lower level is served only when all those above it are empty.
    for (DWORD i = pPool->dwLevelCount; i-- > 0;) {
        CPriorityQueue* pQueue = pPool->apQueue[i];
        INTER_WORK_ITEM* pItem = pQueue->queue.Pop();
        if (pItem == nullptr) {
            continue;
        }
        --pPool->dwCurWorkCount;
        DWORD dwDelay = WorkItem_Since(pItem->dwPostTick);
        if (dwDelay >= MAX_QUEUE_DELAY) {
            dwDelay = 0;
        }
        ++pQueue->dwRunning;
        // The worker gets this same delay back and subtracts it after the task, so the sum returns
        // to 0 when the level has nothing running.
        pQueue->dwDelaySum += dwDelay;
        *pdwLevel = i;
        *pdwDelay = dwDelay;
        return pItem;
    }
    return nullptr;
}

/* A worker's last act, under mxPoolLock (the guard is released here): once it is uncounted the pool
 * may be freed, so nothing of the pool or the core is touched after that. */
void LeavePool(CPriorityPool* pPool, VDL_Guard& guard)
{
    DWORD dwLeft = pPool->dwCurThreadCount.load() - 1;
    // Only the last worker of a stopping pool signals. Of three workers the first two leave 2 and
    // 1 behind and stay silent. A worker that goes idle earlier must not post, because the
    // destroyer waits only for workers it counted after setting the stopping state.
    BOOL bSignal = (dwLeft == 0 && pPool->iState.load() == POOL_STOPPING);
    CoreBase_WriteLog(
        ENUM_LOG_LEVEL_ERR,
        "Utils_PriorityThreadPoolWorker Thread Exit, dwTotalWorkCount[%d], dwCurWorkCount[%d], PID[%d], bSignal[%d]",
        pPool->dwTotalWorkCount, pPool->dwCurWorkCount, WorkItem_ThreadId(), bSignal);
    --pPool->dwCurThreadCount;
    if (bSignal) {
        // Posted under the lock: the destroyer takes the lock once more before it frees anything.
        VDL_SemPost(&pPool->semExit);
    }
    guard.Release();
}

void* PriorityThreadPoolWorker(void* pParam)
{
    CPriorityPool* pPool = static_cast<CPriorityPool*>(pParam);
    while (pPool->iState.load() != POOL_STOPPING) {
        // Marks this worker as available for the length of the wait; a post compares this count
        // with the queue length to decide whether another thread is needed.
        ++pPool->dwWaitCount;
        int iRet = VDL_SemTimedWait(&pPool->semWork, pPool->dwIdleTimeout);
        --pPool->dwWaitCount;
        // The destroyer wakes workers through the same semaphore, so a successful wait does not
        // yet mean there is a task.
        if (pPool->iState.load() == POOL_STOPPING) {
            break;
        }
        UINT64 u64Start = VDL_GetTimeTick();
        DWORD dwLevel = 0;
        DWORD dwDelay = 0;
        INTER_WORK_ITEM* pItem = nullptr;
        {
            VDL_Guard guard(&pPool->mxPoolLock);
            pItem = TakeTask(pPool, &dwLevel, &dwDelay);
            if (pItem == nullptr) {
                // A token without a task is normal: a worker whose wait timed out still looks in
                // the queues and may have taken the task this token was posted for. Only a failed
                // wait together with empty queues ends the worker.
                if (iRet == 0) {
                    continue;
                }
                // Idle: leave while still holding the lock, so a post that comes after this sees one
                // worker fewer and starts another instead of counting on this one.
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "Utils_PriorityThreadPoolWorker, retval == VDL_ERROR, dwTotalWorkCount[%d], "
                                  "dwCurWorkCount[%d], PID[%d]",
                                  pPool->dwTotalWorkCount, pPool->dwCurWorkCount, WorkItem_ThreadId());
                LeavePool(pPool, guard);
                return nullptr;
            }
        }

        // The item is given back before the task runs, so the data pointer is saved first.
        void* pData = pItem->pData;
        if (!WorkItem_Free(pItem, pPool->iMemPoolIndex)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                              "Utils_PopPriorityQueue, CoreBase_DelByMemoryPool Failed, pWorkItem[0x%X], data[0x%X]",
                              (unsigned)(uintptr_t)pItem, (unsigned)(uintptr_t)pData);
        }
        // Runs without the lock, so other workers can go on and the task itself may post to this
        // pool.
        pPool->fnWork(pData);

        {
            VDL_Guard guard(&pPool->mxPoolLock);
            CPriorityQueue* pQueue = pPool->apQueue[dwLevel];
            --pQueue->dwRunning;
            pQueue->dwDelaySum -= dwDelay;
        }
        // Covers taking the task and running it, but not its time in the queue.
        pPool->dwTotalCost += (DWORD)(VDL_GetTimeTick() - u64Start);
    }

    VDL_Guard guard(&pPool->mxPoolLock);
    LeavePool(pPool, guard);
    return nullptr;
}

// A quick look without the lock. The state can change right after it, so a post checks it again
// once it holds the lock.
CPriorityPool* UsablePool(void* hThreadPool)
{
    CPriorityPool* pPool = static_cast<CPriorityPool*>(hThreadPool);
    if (pPool == nullptr || pPool->iState.load() != POOL_RUNNING) {
        return nullptr;
    }
    return pPool;
}

} // namespace

// Starts no thread; workers are created by posts as they are needed. Returns null for bad
// arguments or when a resource cannot be made.
void* Utils_CreatePriorityThreadPool(DWORD dwMaxThreadCount, DWORD dwIdleTimeout, UTILS_THREAD_WORK fnWork,
                                     DWORD dwStackSize, DWORD dwLevelCount)
{
    if (dwMaxThreadCount == 0 || fnWork == nullptr || dwLevelCount < 1 || dwLevelCount > UTILS_PRIORITY_MAX_LEVEL) {
        return nullptr;
    }
    CPriorityPool* pPool = new (std::nothrow) CPriorityPool;
    if (pPool == nullptr) {
        return nullptr;
    }
    pPool->dwMaxThreadCount = dwMaxThreadCount;
    pPool->dwIdleTimeout = dwIdleTimeout;
    pPool->fnWork = fnWork;
    pPool->dwStackSize = (dwStackSize < UTILS_POOL_MIN_STACK) ? UTILS_POOL_MIN_STACK : dwStackSize;
    pPool->dwLevelCount = dwLevelCount;
    pPool->iMemPoolIndex = WorkItem_CreatePool(dwMaxThreadCount, ITEM_POOL_MAX);
    for (DWORD i = 0; i < dwLevelCount; ++i) {
        pPool->apQueue[i] = new (std::nothrow) CPriorityQueue;
        if (pPool->apQueue[i] == nullptr) {
            // The member defaults make this possible at any stage: what was not built yet is still
            // null.
            ReleasePool(pPool);
            return nullptr;
        }
    }
    if (VDL_SemCreate(&pPool->semExit, 0) != 0) {
        // Keeps ReleasePool from destroying a semaphore that was never made.
        pPool->semExit = nullptr;
        ReleasePool(pPool);
        return nullptr;
    }
    if (VDL_SemCreate(&pPool->semWork, 0) != 0) {
        pPool->semWork = nullptr;
        ReleasePool(pPool);
        return nullptr;
    }
    return pPool;
}

// A higher dwLevel is served earlier. On FALSE the task is not queued and its data remains the
// caller's.
BOOL Utils_PostWorkToPriorityThreadPool(void* hThreadPool, void* pData, int iPostType, DWORD dwLevel)
{
    CPriorityPool* pPool = UsablePool(hThreadPool);
    if (pPool == nullptr || dwLevel >= UTILS_PRIORITY_MAX_LEVEL) {
        return FALSE;
    }
    VDL_Guard guard(&pPool->mxPoolLock);
    if (!guard.IsLocked()) {
        return FALSE;
    }
    // The destroyer leaves the running state under this lock, so a post is either queued before
    // draining begins or refused here.
    if (pPool->iState.load() != POOL_RUNNING || dwLevel >= pPool->dwLevelCount) {
        return FALSE;
    }
    CPriorityQueue* pQueue = pPool->apQueue[dwLevel];
    ++pPool->dwCurWorkCount;
    ++pPool->dwTotalWorkCount;
    INTER_WORK_ITEM* pItem = nullptr;
    // The limit applies to each level by itself, so a full low level does not block posts to a
    // higher one.
    if (pQueue->queue.dwCount < UTILS_PRIORITY_QUEUE_MAX) {
        pItem = WorkItem_Alloc(iPostType, pData, pPool->iMemPoolIndex);
    }
    if (pItem == nullptr) {
        --pPool->dwCurWorkCount;
        --pPool->dwTotalWorkCount;
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "Utils_PostWorkToPriorityThreadPool, Failed, dwCurWorkCount--, dwCurWorkCount[%d]\n",
                          pPool->dwCurWorkCount);
        return FALSE;
    }
    pQueue->queue.Push(pItem);
    VDL_SemPost(&pPool->semWork);

    // Another worker is started when fewer are waiting than this level has tasks: 2 waiting and 3
    // queued starts one, 3 waiting does not. The wait count also includes workers already woken
    // but not yet past their wait.
    if (pPool->dwWaitCount.load() < pQueue->queue.dwCount && pPool->dwCurThreadCount.load() < pPool->dwMaxThreadCount) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "Utils_PostWorkToPriorityThreadPool, VDL_ThreadDetached_Create");
        ++pPool->dwCurThreadCount;
        if (VDL_ThreadDetached_Create(PriorityThreadPoolWorker, pPool, pPool->dwStackSize) != 0) {
            --pPool->dwCurThreadCount;
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "Utils_PostWorkToPriorityThreadPool, VDL_ThreadDetached_Create Failed");
            // While other workers exist a failed start is not an error, because one of them will
            // take the task. The token already posted is not taken back; it later costs a worker
            // one empty round.
            if (pPool->dwCurThreadCount.load() == 0) {
                // Nobody would ever run it: take this task back; the caller keeps its data.
                pQueue->queue.Remove(pItem);
                --pPool->dwCurWorkCount;
                --pPool->dwTotalWorkCount;
                WorkItem_Free(pItem, pPool->iMemPoolIndex);
                return FALSE;
            }
        }
    }
    return TRUE;
}

// A name longer than the buffer is cut; it is used in the summary line and in the pool
// information.
BOOL Utils_SetPriorityThreadPoolName(void* hThreadPool, const char* szName)
{
    CPriorityPool* pPool = UsablePool(hThreadPool);
    if (pPool == nullptr || szName == nullptr) {
        return FALSE;
    }
    VDL_Guard guard(&pPool->mxPoolLock);
    if (!guard.IsLocked()) {
        return FALSE;
    }
    snprintf(pPool->szName, sizeof(pPool->szName), "%s", szName);
    return TRUE;
}

// Closes the pool to posts, gives queued tasks time to be taken, then stops the workers and frees
// everything. Must not be called from a task of this pool, since it waits for the worker running
// that task. The handle is invalid after TRUE.
BOOL Utils_DestroyPriorityThreadPool(void* hThreadPool, int iWaitTime)
{
    CPriorityPool* pPool = static_cast<CPriorityPool*>(hThreadPool);
    if (pPool == nullptr) {
        return FALSE;
    }
    {
        VDL_Guard guard(&pPool->mxPoolLock);
        // A second call made during the destruction finds another state and gets FALSE.
        if (!guard.IsLocked() || pPool->iState.load() != POOL_RUNNING) {
            return FALSE;
        }
        pPool->iState.store(POOL_DRAINING);
    }

    // The lock is taken anew for each look and released between them, so workers can keep emptying
    // the queues.
    WorkItem_WaitDrained(iWaitTime, DESTROY_POLL_MS, [pPool] {
        VDL_Guard guard(&pPool->mxPoolLock);
        return pPool->dwCurWorkCount == 0 ? TRUE : FALSE;
    });

    DWORD dwLive = 0;
    {
        VDL_Guard guard(&pPool->mxPoolLock);
        pPool->iState.store(POOL_STOPPING);
        dwLive = pPool->dwCurThreadCount.load();
        // Each worker needs at most one token to leave its wait, so one per live worker wakes them
        // all.
        for (DWORD i = 0; i < dwLive; ++i) {
            VDL_SemPost(&pPool->semWork);
        }
    }
    // With no worker left nobody would post semExit, so waiting for it would never end.
    if (dwLive > 0) {
        while (VDL_SemWait(&pPool->semExit) != 0) {
            VDL_Sleep(1);
        }
        // The last worker posted under the lock; once we have the lock, it has let go of it.
        VDL_Guard guard(&pPool->mxPoolLock);
    }

    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "ThreadPool Summary: Name[%s], Task[%d], Cost[%d]ms", pPool->szName,
                      pPool->dwTotalWorkCount, pPool->dwTotalCost.load());
    // Tasks that were still queued when the waiting time ran out are discarded here.
    ReleasePool(pPool);
    return TRUE;
}

// Any of the output pointers may be null, and that value is then skipped. The handle is refused
// once destruction has begun.
BOOL Utils_GetPriorityThreadPoolInfo(void* hThreadPool, DWORD* pdwTotalWork, DWORD* pdwTotalCost, char* szName,
                                     DWORD dwNameLen)
{
    CPriorityPool* pPool = UsablePool(hThreadPool);
    if (pPool == nullptr) {
        return FALSE;
    }
    VDL_Guard guard(&pPool->mxPoolLock);
    if (!guard.IsLocked()) {
        return FALSE;
    }
    if (pdwTotalWork != nullptr) {
        *pdwTotalWork = pPool->dwTotalWorkCount;
    }
    if (pdwTotalCost != nullptr) {
        *pdwTotalCost = pPool->dwTotalCost.load();
    }
    if (szName != nullptr && dwNameLen > 0) {
        snprintf(szName, dwNameLen, "%s", pPool->szName);
    }
    return TRUE;
}

// Writes only the entries of existing levels and leaves the rest of the array unchanged. Two
// running tasks that waited 30 and 50 ms give 40; a level with nothing running gives 0.
BOOL Utils_GetPriorityQueueDelay(void* hThreadPool, DWORD adwDelay[UTILS_PRIORITY_MAX_LEVEL])
{
    CPriorityPool* pPool = UsablePool(hThreadPool);
    if (pPool == nullptr || adwDelay == nullptr) {
        return FALSE;
    }
    VDL_Guard guard(&pPool->mxPoolLock);
    if (!guard.IsLocked()) {
        return FALSE;
    }
    for (DWORD i = 0; i < pPool->dwLevelCount; ++i) {
        const CPriorityQueue* pQueue = pPool->apQueue[i];
        adwDelay[i] = (pQueue->dwRunning == 0) ? 0 : pQueue->dwDelaySum / pQueue->dwRunning;
    }
    return TRUE;
}

// An unusable pool or level also gives 0, so the result does not tell it from an empty queue.
DWORD Utils_GetPriorityQueueLength(void* hThreadPool, DWORD dwLevel)
{
    CPriorityPool* pPool = UsablePool(hThreadPool);
    if (pPool == nullptr || dwLevel >= UTILS_PRIORITY_MAX_LEVEL) {
        return 0;
    }
    VDL_Guard guard(&pPool->mxPoolLock);
    if (!guard.IsLocked()) {
        return 0;
    }
    // A level can be under the general maximum and still not exist in this pool, where its queue
    // pointer is null.
    DWORD dwLen = (dwLevel < pPool->dwLevelCount) ? pPool->apQueue[dwLevel]->queue.dwCount : 0;
    return dwLen;
}
