/* A fixed-capacity table of members addressed by integer index, with one reader/writer lock per slot.
 * Every handle the system hands out is an index of such a table. */
#ifndef MEMBER_MGR_BASE_H
#define MEMBER_MGR_BASE_H

#include "MemberBase.h"
#include "RWLock.h"
#include "VDL_Types.h"

struct INTER_MEMPOOL_PARAM;

namespace Marlo {

class CMemberMgrBasePrivate;

class CMemberMgrBase {
public:
    explicit CMemberMgrBase(DWORD dwTotalNum);
    /* Stops and deletes every member, each under its slot's write lock. */
    virtual ~CMemberMgrBase();
    CMemberMgrBase(const CMemberMgrBase&) = delete;
    CMemberMgrBase& operator=(const CMemberMgrBase&) = delete;

    virtual BOOL CheckResource();
    /* Creates one member of the right kind for the creation condition, or null. */
    virtual CMemberBase* NewMemoryObject(UINT64 qwCondition) = 0;

    /* Creates, places and starts a member (Start runs under the slot's write lock): its index, or -1. */
    int AllocIndex2(UINT64 qwCondition, UINT64 qwStartParam);
    /* Places a member: its index, or -1 (41 not ready, 46 full). */
    int AllocIndex(CMemberBase* pMember);
    /* Stops the member when bStop is set and deletes it; 1, or 0 (41, 12, 17, 46). */
    BOOL FreeIndex(int iIndex, BOOL bStop);

    BOOL IsFull();
    DWORD GetTotalNum();
    DWORD GetCurrNum();
    /* The member of a slot; takes no lock, so callers hold the slot's lock around its use. */
    CMemberBase* GetMember(int iIndex);

    BOOL LockMember(int iIndex);
    BOOL UnlockMember(int iIndex);
    BOOL ReadLockMember(int iIndex);
    BOOL ReadUnlockMember(int iIndex);
    BOOL TryReadLockMember(int iIndex);
    BOOL TryLockMember(int iIndex);

    BOOL CreateMemoryPool(INTER_MEMPOOL_PARAM* pParam);
    /* The members' memory pool, -1 none. */
    int GetMemPoolIndex();

private:
    /* The slot's lock for a lock operation after its checks in their order; null with the last error
     * set (bSetError) or untouched. bHighIs46: an index at or above the capacity gives 46, not 17. */
    CRWLock* CheckSlotLock(int iIndex, BOOL bHighIs46, BOOL bSetError);
    /* Takes one side of the slot's lock after those checks; a failed lock operation sets 41. */
    BOOL TakeSlotLock(int iIndex, BOOL bHighIs46, BOOL (CRWLock::*pfnTake)());
    /* The slot's lock for an unlock; null when the index, the manager or the lock is not there. */
    CRWLock* SlotLockForUnlock(int iIndex);
    CMemberMgrBasePrivate* m_pPrivate;
};

} // namespace Marlo

#endif
