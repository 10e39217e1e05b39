/* Work items of the priority and related pools. */
#include "WorkItem.h"
#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "Utils_Assert.h"

#include <cstring>

namespace Marlo {

// Provides the INTER_WORK_ITEM records that carry posted tasks, and the queue that holds them.
// Storage comes from a memory pool or the heap, from the room in front of the caller's data, or
// from aligned memory. WorkItem_Alloc stores the post type in the item and WorkItem_Free picks the
// matching release from it, so both must get the same iMemPoolIndex. Utils_NewWorkItem makes data
// blocks with that front room. CWorkQueue links items through their own pNext and takes no lock,
// so an item belongs to one queue at a time and callers must serialize access.
int WorkItem_CreatePool(DWORD dwPerBucket, DWORD dwMaxPieces)
{
    INTER_MEMPOOL_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.dwMaxMemberSize = INTER_WORK_ITEM_SIZE;
    struParam.dwBucketMemberNum = (dwPerBucket > dwMaxPieces) ? dwMaxPieces : dwPerBucket;
    struParam.dwMaxMemberNum = dwMaxPieces;
    return CoreBase_CreateMemoryPool(&struParam);
}

void WorkItem_DestroyPool(int iMemPoolIndex)
{
    if (iMemPoolIndex >= 0) {
        CoreBase_DestroyMemoryPool(iMemPoolIndex);
    }
}

INTER_WORK_ITEM* WorkItem_Alloc(int iPostType, void* pData, int iMemPoolIndex)
{
    void* pBlock = nullptr;
    switch (iPostType) {
    case ENUM_WORK_POST_MEMPOOL:
        pBlock = (iMemPoolIndex >= 0) ? CoreBase_NewByMemoryPool(iMemPoolIndex, INTER_WORK_ITEM_SIZE)
                                      : CoreBase_NewArray(INTER_WORK_ITEM_SIZE);
        break;
    case ENUM_WORK_POST_IN_DATA:
        if (pData == nullptr) {
            return nullptr;
        }
        // The item lies directly in front of the data, so pData must come from Utils_NewWorkItem;
        // any other pointer would have foreign memory overwritten by the memset below.
        pBlock = static_cast<char*>(pData) - INTER_WORK_ITEM_SIZE;
        break;
    case ENUM_WORK_POST_ALIGNMEM: {
        DWORD dwReal = 0;
        pBlock = CoreBase_NewAlignMem(INTER_WORK_ITEM_SIZE, &dwReal);
        break;
    }
    default:
        return nullptr;
    }
    if (pBlock == nullptr) {
        return nullptr;
    }
    INTER_WORK_ITEM* pItem = static_cast<INTER_WORK_ITEM*>(pBlock);
    memset(pItem, 0, sizeof(*pItem));
    pItem->pData = pData;
    pItem->iPostType = iPostType;
    pItem->dwPostTick = WorkItem_Now();
    return pItem;
}

BOOL WorkItem_Free(INTER_WORK_ITEM* pItem, int iMemPoolIndex)
{
    if (pItem == nullptr) {
        return FALSE;
    }
    switch (pItem->iPostType) {
    case ENUM_WORK_POST_MEMPOOL:
        if (iMemPoolIndex >= 0) {
            return CoreBase_DelByMemoryPool(pItem) ? TRUE : FALSE;
        }
        CoreBase_DelArray(pItem);
        return TRUE;
    case ENUM_WORK_POST_IN_DATA:
        // Nothing to free here: the item is part of the data block and goes when Utils_DelWorkItem
        // frees that block.
        return TRUE;
    case ENUM_WORK_POST_ALIGNMEM:
        CoreBase_DelAlignMem(pItem);
        return TRUE;
    default:
        Utils_Assert();
        return FALSE;
    }
}

BOOL WorkItem_Discard(INTER_WORK_ITEM* pItem, int iMemPoolIndex)
{
    if (pItem == nullptr) {
        return FALSE;
    }
    if (pItem->iPostType == ENUM_WORK_POST_IN_DATA) {
        // The task never ran, so nobody else will free its data; pData leads back to the start of
        // the block.
        return Utils_DelWorkItem(pItem->pData, FALSE);
    }
    return WorkItem_Free(pItem, iMemPoolIndex);
}

void CWorkQueue::Push(INTER_WORK_ITEM* pItem)
{
    pItem->pNext = nullptr;
    if (pTail == nullptr) {
        pHead = pItem;
    } else {
        pTail->pNext = pItem;
    }
    pTail = pItem;
    ++dwCount;
}

INTER_WORK_ITEM* CWorkQueue::Pop()
{
    INTER_WORK_ITEM* pItem = pHead;
    if (pItem == nullptr) {
        return nullptr;
    }
    pHead = pItem->pNext;
    // After the last item leaves, pTail must be cleared too, or the next Push would link behind an
    // item already handed out.
    if (pHead == nullptr) {
        pTail = nullptr;
    }
    pItem->pNext = nullptr;
    --dwCount;
    return pItem;
}

BOOL CWorkQueue::Remove(INTER_WORK_ITEM* pItem)
{
    INTER_WORK_ITEM* pPrev = nullptr;
    for (INTER_WORK_ITEM* p = pHead; p != nullptr; pPrev = p, p = p->pNext) {
        if (p != pItem) {
            continue;
        }
        if (pPrev == nullptr) {
            pHead = p->pNext;
        } else {
            pPrev->pNext = p->pNext;
        }
        // Removing C from A-B-C moves pTail to B; removing a lone A leaves pPrev null, so both
        // ends become null.
        if (pTail == p) {
            pTail = pPrev;
        }
        p->pNext = nullptr;
        --dwCount;
        return TRUE;
    }
    return FALSE;
}

void WorkItem_WaitDrained(int iWaitTime, DWORD dwStepMs, const std::function<BOOL()>& fnEmpty)
{
    if (iWaitTime == 0 || iWaitTime < -1) {
        return;
    }
    UINT64 u64Start = VDL_GetTimeTick();
    while (!fnEmpty()) {
        DWORD dwStep = dwStepMs;
        if (iWaitTime > 0) {
            UINT64 u64Spent = VDL_GetTimeTick() - u64Start;
            if (u64Spent >= (UINT64)iWaitTime) {
                return;
            }
            // The last sleep is cut to the time left: a wait of 12 ms with steps of 5 sleeps about
            // 5, 5 and 2.
            if ((UINT64)iWaitTime - u64Spent < dwStep) {
                dwStep = (DWORD)((UINT64)iWaitTime - u64Spent);
            }
        }
        VDL_Sleep(dwStep);
    }
}

int WorkItem_ThreadId()
{
    return (int)VDL_GetCurrentThreadId();
}

DWORD WorkItem_Now()
{
    return (DWORD)VDL_GetTimeTick();
}

DWORD WorkItem_Since(DWORD dwTick)
{
    // Unsigned subtraction survives one wrap of the 32-bit tick: from 0xFFFFFFF0 to 0x10 gives
    // 0x20, or 32 ms.
    return WorkItem_Now() - dwTick;
}

} // namespace Marlo

void* Utils_NewWorkItem(DWORD dwLen, BOOL bAlignMem)
{
    // Without this check the sum below could wrap and yield a block far smaller than asked for.
    if (dwLen > 0xFFFFFFFFu - INTER_WORK_ITEM_SIZE) {
        return nullptr;
    }
    DWORD dwTotal = dwLen + INTER_WORK_ITEM_SIZE;
    char* pBlock = nullptr;
    if (bAlignMem) {
        DWORD dwReal = 0;
        pBlock = static_cast<char*>(CoreBase_NewAlignMem(dwTotal, &dwReal));
    } else {
        pBlock = static_cast<char*>(CoreBase_NewArray(dwTotal));
    }
    if (pBlock == nullptr) {
        return nullptr;
    }
    // Only the item part is cleared here; the caller fills the data itself.
    memset(pBlock, 0, INTER_WORK_ITEM_SIZE);
    return pBlock + INTER_WORK_ITEM_SIZE;
}

BOOL Utils_DelWorkItem(void* pData, BOOL bAlignMem)
{
    if (pData == nullptr) {
        return FALSE;
    }
    char* pBlock = static_cast<char*>(pData) - INTER_WORK_ITEM_SIZE;
    if (bAlignMem) {
        CoreBase_DelAlignMem(pBlock);
    } else {
        CoreBase_DelArray(pBlock);
    }
    return TRUE;
}
