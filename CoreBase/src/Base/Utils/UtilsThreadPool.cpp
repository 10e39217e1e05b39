/* Flexible thread pools over the portable runtime, and the statistics table of the core control. */
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "Utils.h"

using namespace Marlo;

// fnWork is bound to the pool here and serves all work posted later. With iThreadNum zero or
// negative, the thread limit comes from the default pool settings of the core control. A null
// result has already been logged.
VDL_THREADPOOL_T Utils_CreateThreadPool(VDL_POOL_WORK fnWork, int iThreadNum)
{
    DWORD dwMaxThreads = (DWORD)iThreadNum;
    if (iThreadNum <= 0) {
        dwMaxThreads = GetCoreGlobalCtrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_DEFAULT).dwMaxCount;
    }
    VDL_THREADPOOL_T hPool =
        VDL_ThreadPoolFlex_Create(dwMaxThreads, UTILS_THREADPOOL_IDLE_TIME, fnWork, UTILS_THREADPOOL_STACK_SIZE);
    if (hPool == NULL) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_CreateThreadPool, VDL_ThreadPoolFlex_Create Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
    }
    return hPool;
}

BOOL Utils_DestroyThreadPool(VDL_THREADPOOL_T hThreadPool)
{
    if (hThreadPool == NULL) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_DestroyThreadPool, Invalid hThreadPool[%d]", 0);
        return FALSE;
    }
    VDL_ThreadPoolFlex_Destroy(hThreadPool);
    return TRUE;
}

// fnWork is ignored, since the pool runs the function given at its creation. Only pData differs
// from post to post, and this function never frees it.
BOOL Utils_PostWorkToThreadPool(VDL_THREADPOOL_T hThreadPool, VDL_POOL_WORK fnWork, void* pData)
{
    (void)fnWork;
    if (hThreadPool == NULL) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_PostWorkToThreadPool, Invalid hThreadPool[%d]", 0);
        return FALSE;
    }
    if (VDL_ThreadPoolFlex_Work(hThreadPool, pData) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Utils_PostWorkToThreadPool, VDL_ThreadPoolFlex_Work Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        return FALSE;
    }
    return TRUE;
}

// Only enters a record in the core control's table; it neither creates nor changes a pool. The
// handle is the key that Utils_AddThreadPoolTask later counts under.
BOOL Utils_AddThreadPoolInfo(void* hHandle, DWORD dwMaxThreads, const char* szName)
{
    if (hHandle == NULL) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_AddThreadPoolInfo, Invalid hHandle[%d]", 0);
        return FALSE;
    }
    return GetCoreGlobalCtrl()->AddThreadPoolRecord(hHandle, dwMaxThreads, szName) ? TRUE : FALSE;
}

// Counts one task for a recorded handle. Utils_PostWorkToThreadPool does not call this, so a
// caller that wants statistics has to do so itself.
BOOL Utils_AddThreadPoolTask(void* hHandle)
{
    if (hHandle == NULL) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_AddThreadPoolTask, Invalid hHandle[%d]", 0);
        return FALSE;
    }
    return GetCoreGlobalCtrl()->CountThreadPoolTask(hHandle) ? TRUE : FALSE;
}
