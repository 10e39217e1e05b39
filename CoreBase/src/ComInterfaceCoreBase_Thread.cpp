/* CoreBase_ functions of the thread pools and the object records. */
#include "ComInterfaceCoreBase.h"

#include "ComInterfaceCoreBase_Start.h"
#include "CoreGlobalCtrlBase.h"
#include "ThreadPool.h"
#include "Utils.h"

#include <cstring>

using Marlo::CoreBase_WhenStarted;

/* ---- memory records ---- */

BOOL CoreBase_ReleaseAllIdleMemPool(void)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [] { return GetCoreGlobalCtrl()->ReleaseAllIdleMemPool(FALSE); });
}

BOOL CoreBase_AddObjectRecord(void* pKey, UINT64 qwValue)
{
    // No result of the core control is looked at, so TRUE says only that the call was made. The
    // same holds for CoreBase_DelObjectRecord.
    GetCoreGlobalCtrl()->AddObjectRecord(pKey, qwValue);
    return TRUE;
}

BOOL CoreBase_DelObjectRecord(void* pKey)
{
    GetCoreGlobalCtrl()->DelObjectRecord(pKey);
    return TRUE;
}

/* ---- flexible pools ---- */

VDL_THREADPOOL_T CoreBase_CreateThreadPool(VDL_POOL_WORK fnWork)
{
    return CoreBase_WhenStarted<VDL_THREADPOOL_T>(nullptr, [&] {
        // The thread count comes from the core's default pool settings and is read only after the
        // start check. CoreBase_CreateThreadPoolEx takes it from the caller instead.
        DWORD dwMax = GetCoreGlobalCtrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_DEFAULT).dwMaxCount;
        return Utils_CreateThreadPool(fnWork, (int)dwMax);
    });
}

VDL_THREADPOOL_T CoreBase_CreateThreadPoolEx(VDL_POOL_WORK fnWork, int iThreadNum)
{
    return CoreBase_WhenStarted<VDL_THREADPOOL_T>(nullptr, [&] { return Utils_CreateThreadPool(fnWork, iThreadNum); });
}

BOOL CoreBase_DestroyThreadPool(VDL_THREADPOOL_T hPool)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Utils_DestroyThreadPool(hPool); });
}

BOOL CoreBase_PostWorkToThreadPool(VDL_THREADPOOL_T hPool, VDL_POOL_WORK fnWork, void* pData)
{
    // When the core is not started the work is never handed over, so pData stays with the caller,
    // who still has to release it.
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Utils_PostWorkToThreadPool(hPool, fnWork, pData); });
}

BOOL CoreBase_AddThreadPoolInfo(void* hPool, DWORD dwMaxThreads, const char* szName)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Utils_AddThreadPoolInfo(hPool, dwMaxThreads, szName); });
}

BOOL CoreBase_AddThreadPoolTask(void* hPool)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Utils_AddThreadPoolTask(hPool); });
}

/* ---- priority pools ---- */

void* CoreBase_CreatePriorityThreadPool(UTILS_THREAD_WORK fnWork, DWORD dwMaxThreads, DWORD dwStackSize, BYTE byLevels)
{
    // The idle time is fixed here and not open to the caller. The argument order differs from this
    // function's own, with the work function third.
    return Utils_CreatePriorityThreadPool(dwMaxThreads, UTILS_THREADPOOL_IDLE_TIME, fnWork, dwStackSize, byLevels);
}

BOOL CoreBase_PostWorkToPriorityThreadPool(void* hPool, void* pData, int iPostType, BYTE byPriority)
{
    return Utils_PostWorkToPriorityThreadPool(hPool, pData, iPostType, byPriority);
}

BOOL CoreBase_DestroyPriorityThreadPool(void* hPool, BOOL bWait)
{
    // The flag becomes a wait value: any non-zero bWait gives -1 and zero gives 0.
    // CoreBase_DestroyRelatedThreadPool passes its wait time through unchanged.
    return Utils_DestroyPriorityThreadPool(hPool, bWait ? -1 : 0);
}

BOOL CoreBase_SetPriorityThreadPoolName(void* hPool, const char* szName)
{
    return Utils_SetPriorityThreadPoolName(hPool, szName);
}

// The array size in the parameter is not enforced by the language. The caller must supply
// UTILS_PRIORITY_MAX_LEVEL entries, since all of them are written.
BOOL CoreBase_GetPriorityThreadPoolCost(void* hPool, int aiAvg[UTILS_PRIORITY_MAX_LEVEL])
{
    if (aiAvg == nullptr) {
        return FALSE;
    }
    DWORD adwDelay[UTILS_PRIORITY_MAX_LEVEL] = {0};
    BOOL bRet = Utils_GetPriorityQueueDelay(hPool, adwDelay);
    // The copy runs even when the query fails. The delays start at 0, so entries the query did not
    // fill come out as 0 and not as leftover values.
    for (int i = 0; i < UTILS_PRIORITY_MAX_LEVEL; ++i) {
        aiAvg[i] = (int)adwDelay[i];
    }
    return bRet;
}

// piTasks and piCost may each be null when not wanted. szName is passed on with a length of
// UTILS_POOL_NAME_LEN, so a buffer given there must have at least that room.
BOOL CoreBase_GetPriorityThreadPoolInfo(void* hPool, int* piTasks, int* piCost, char* szName)
{
    DWORD dwTasks = 0;
    DWORD dwCost = 0;
    BOOL bRet = Utils_GetPriorityThreadPoolInfo(hPool, &dwTasks, &dwCost, szName, UTILS_POOL_NAME_LEN);
    if (piTasks != nullptr) {
        *piTasks = (int)dwTasks;
    }
    if (piCost != nullptr) {
        *piCost = (int)dwCost;
    }
    return bRet;
}

/* ---- related pools ---- */

void* CoreBase_CreateRelatedThreadPool(DWORD dwThreadNum, int iIdleTimeout, UTILS_THREAD_WORK fnWork, DWORD dwStackSize)
{
    // The timeout becomes unsigned on the way, so -1 arrives as 0xFFFFFFFF.
    return Utils_CreateRelatedThreadPool(dwThreadNum, (DWORD)iIdleTimeout, fnWork, dwStackSize);
}

BOOL CoreBase_PostWorkToRelatedThreadPool(void* hPool, void* pData, int iPostType, DWORD dwThreadIndex,
                                          UTILS_THREAD_WORK fnWork, int iValue)
{
    return Utils_PostWorkToRelatedThreadPool(hPool, pData, iPostType, dwThreadIndex, fnWork, (DWORD)iValue);
}

int CoreBase_DeleteRelatedTask(void* hPool, int iSlot, void* pOwner)
{
    // A negative iSlot would turn into a very large slot number, so slots are counted from 0
    // upwards.
    return Utils_DeleteRelatedTask(hPool, (DWORD)iSlot, pOwner);
}

BOOL CoreBase_DestroyRelatedThreadPool(void* hPool, int iWaitTime)
{
    return Utils_DestroyRelatedThreadPool(hPool, iWaitTime);
}

BOOL CoreBase_GetRelatedThreadPoolParam(void* hPool, INTER_RELATED_POOL_PARAM* pParam)
{
    return Utils_GetRelatedThreadPoolParam(hPool, pParam);
}

// pOut is untyped, so the compiler cannot check its size: it must have room for a whole
// COREBASE_RELATED_POOL_CFG. The same pointer is returned, and null is returned as null without
// reading the settings.
void* CoreBase_GetRelatedThreadPoolCfg(void* pOut)
{
    if (pOut != nullptr) {
        COREBASE_RELATED_POOL_CFG stCfg = GetCoreGlobalCtrl()->GetRelatedThreadPoolCfg();
        // Copied bytewise from a local value, so pOut needs no particular alignment.
        memcpy(pOut, &stCfg, sizeof(stCfg));
    }
    return pOut;
}

size_t CoreBase_GetThreadStackSize(void)
{
    return Utils_GetThreadStackSize();
}

int CoreBase_Rand(BOOL bSeed)
{
    return Utils_Rand(bSeed);
}
