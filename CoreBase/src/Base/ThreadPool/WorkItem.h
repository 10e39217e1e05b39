/* Work items shared by the priority and related pools: where an item comes from and where it goes. */
#ifndef WORKITEM_H
#define WORKITEM_H

#include "ThreadPool.h"

#include <functional>

namespace Marlo {

/* States of both pools: accepting work, destruction begun (posts refused, queues may drain),
 * workers told to end. */
enum ENUM_POOL_STATE { POOL_RUNNING = 0, POOL_DRAINING = 1, POOL_STOPPING = 2 };

/* How a destruction waits for the queues: iWaitTime -1 until fnEmpty answers true, a positive
 * value at most that many ms, 0 not at all; it looks every dwStepMs. */
void WorkItem_WaitDrained(int iWaitTime, DWORD dwStepMs, const std::function<BOOL()>& fnEmpty);

/* The calling thread's id as the pool lines print it. */
int WorkItem_ThreadId();

/* The memory pool for type-0 items; -1 when pools are off (items then come from the heap). */
int WorkItem_CreatePool(DWORD dwPerBucket, DWORD dwMaxPieces);
void WorkItem_DestroyPool(int iMemPoolIndex);

/* An item for a task of the given post type; null when the type is unknown or nothing can be had. */
INTER_WORK_ITEM* WorkItem_Alloc(int iPostType, void* pData, int iMemPoolIndex);
/* Gives the item's own storage back as its post type says; 0 when the memory pool refused it. */
BOOL WorkItem_Free(INTER_WORK_ITEM* pItem, int iMemPoolIndex);
/* A task dropped unrun: its item goes back, and a type-1 data block is freed with it. */
BOOL WorkItem_Discard(INTER_WORK_ITEM* pItem, int iMemPoolIndex);

/* A FIFO of items. */
struct CWorkQueue {
    INTER_WORK_ITEM* pHead = nullptr;
    INTER_WORK_ITEM* pTail = nullptr;
    DWORD dwCount = 0;

    void Push(INTER_WORK_ITEM* pItem);
    INTER_WORK_ITEM* Pop();
    /* Unlinks this very item (the most recent push as a rule). */
    BOOL Remove(INTER_WORK_ITEM* pItem);
};

/* The millisecond tick kept in items, and the time since one. */
DWORD WorkItem_Now();
DWORD WorkItem_Since(DWORD dwTick);

} // namespace Marlo

#endif
