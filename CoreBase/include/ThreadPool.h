/* The core's own thread pools: the priority pool (up to 8 FIFO levels served by one set of workers,
 * highest level first) and the related pool (one FIFO and at most one worker per index, so the
 * tasks of one index run one after another in posting order). Both are built on detached runtime
 * threads; a pool handle is the address of its record. */
#ifndef THREADPOOL_H
#define THREADPOOL_H

#include "VDL.h"

typedef void (*UTILS_THREAD_WORK)(void* pData);

/* Where a task's 40-byte work item comes from. */
enum ENUM_WORK_POST_TYPE {
    ENUM_WORK_POST_MEMPOOL = 0, /* the pool's own memory pool */
    ENUM_WORK_POST_IN_DATA = 1, /* the 40 bytes in front of pData (Utils_NewWorkItem, bAlignMem 0) */
    ENUM_WORK_POST_ALIGNMEM = 2 /* CoreBase_NewAlignMem */
};

typedef struct INTER_WORK_ITEM {
    struct INTER_WORK_ITEM* pNext;
    void* pData;
    UTILS_THREAD_WORK fnWork;
    DWORD dwPostTick;
    int32_t iPostType;
    DWORD dwValue;
    DWORD dwRes;
} INTER_WORK_ITEM;

#define INTER_WORK_ITEM_SIZE 40
#ifdef __cplusplus
static_assert(sizeof(INTER_WORK_ITEM) == INTER_WORK_ITEM_SIZE, "work item size is part of the post-type 1 contract");
#endif

/* A data block of dwLen bytes with room for its work item in front; null on failure. */
void* Utils_NewWorkItem(DWORD dwLen, BOOL bAlignMem);
/* 0 for null, else frees the block and 1. */
BOOL Utils_DelWorkItem(void* pData, BOOL bAlignMem);

/* ---- priority pool ---- */
#define UTILS_PRIORITY_MAX_LEVEL 8
#define UTILS_PRIORITY_QUEUE_MAX 65535
#define UTILS_POOL_NAME_LEN 1024
#define UTILS_POOL_MIN_STACK 0x10000

void* Utils_CreatePriorityThreadPool(DWORD dwMaxThreadCount, DWORD dwIdleTimeout, UTILS_THREAD_WORK fnWork,
                                     DWORD dwStackSize, DWORD dwLevelCount);
BOOL Utils_PostWorkToPriorityThreadPool(void* hThreadPool, void* pData, int iPostType, DWORD dwLevel);
BOOL Utils_SetPriorityThreadPoolName(void* hThreadPool, const char* szName);
/* iWaitTime in ms: -1 waits for the queues to drain without limit, 0 does not wait. */
BOOL Utils_DestroyPriorityThreadPool(void* hThreadPool, int iWaitTime);
/* Any output may be null; the name goes into szName bounded by dwNameLen. */
BOOL Utils_GetPriorityThreadPoolInfo(void* hThreadPool, DWORD* pdwTotalWork, DWORD* pdwTotalCost, char* szName,
                                     DWORD dwNameLen);
/* Per existing level: average queueing delay (ms) of its tasks now running. */
BOOL Utils_GetPriorityQueueDelay(void* hThreadPool, DWORD adwDelay[UTILS_PRIORITY_MAX_LEVEL]);
DWORD Utils_GetPriorityQueueLength(void* hThreadPool, DWORD dwLevel);

/* ---- related pool ---- */
typedef struct INTER_RELATED_POOL_PARAM {
    DWORD dwPushCount;
    DWORD dwFinishCount;
    DWORD dwRes;
    DWORD dwAvgCost;
    DWORD dwTotalCost;
    DWORD dwMaxPushCount;
    DWORD dwAliveCount;
} INTER_RELATED_POOL_PARAM;

void* Utils_CreateRelatedThreadPool(DWORD dwMaxThreadCount, DWORD dwIdleTimeout, UTILS_THREAD_WORK fnWork,
                                    DWORD dwStackSize);
/* fnWork null takes the pool's routine. */
BOOL Utils_PostWorkToRelatedThreadPool(void* hThreadPool, void* pData, int iPostType, DWORD dwThreadIndex,
                                       UTILS_THREAD_WORK fnWork, DWORD dwValue);
/* Removes (unrun) the queued tasks of that index with this pData; answers how many. */
int Utils_DeleteRelatedTask(void* hThreadPool, DWORD dwThreadIndex, void* pData);
BOOL Utils_DestroyRelatedThreadPool(void* hThreadPool, int iWaitTime);
BOOL Utils_GetRelatedThreadPoolParam(void* hThreadPool, INTER_RELATED_POOL_PARAM* pParam);

#endif
