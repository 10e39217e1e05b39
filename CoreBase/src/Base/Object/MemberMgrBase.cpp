/*
 * Keeps members in a fixed number of slots and finds, starts, locks and frees them by slot index.
 * A member comes in through AllocIndex, or through AllocIndex2, which also creates and starts it;
 * FreeIndex or the manager's destructor deletes it. Each slot gets its own read-write lock on
 * first use, and that lock outlives the member. Callers hold it while they use what GetMember
 * returned. One mutex serialises the search for a slot, while freeing relies on the slot's lock.
 */
#include "MemberMgrBase.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "MemPool.h"
#include "MemberMgrBasePrivate.h"
#include "ObjectBlock.h"
#include "Utils_Assert.h"

#include <new>

namespace Marlo {

namespace {
const DWORD SEARCH_RANGE_STEP = 16;
}

CMemberMgrBase::CMemberMgrBase(DWORD dwTotalNum) : m_pPrivate(new (std::nothrow) CMemberMgrBasePrivate(dwTotalNum))
{
    if (m_pPrivate == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMemberMgrBase::CMemberMgrBase, New CMemberMgrBasePrivate Failed, uiTotalNum[%d]",
                          (int)dwTotalNum);
        return;
    }
    // The outcome is kept in m_bInitSucc, which CheckResource reads; a manager whose arrays could
    // not be made still exists but hands out no slots.
    m_pPrivate->AllocMemory();
}

CMemberMgrBase::~CMemberMgrBase()
{
    if (m_pPrivate == nullptr) {
        return;
    }
    if (m_pPrivate->m_bInitSucc) {
        for (DWORD i = 0; i < m_pPrivate->m_dwTotalNum; ++i) {
            CRWLock* pLock = m_pPrivate->m_pMemberLock[i].load();
            // A slot without a lock has not held a member, since AllocIndex makes the lock before
            // it stores the member.
            if (pLock == nullptr) {
                continue;
            }
            pLock->WriteLock();
            CMemberBase* pMember = m_pPrivate->m_pMember[i].exchange(nullptr);
            if (pMember != nullptr) {
                pMember->Stop();
                delete pMember;
                m_pPrivate->m_dwCurrNum.fetch_sub(1);
            }
            pLock->WriteUnlock();
        }
    }
    // Copied out because the private part is about to go. The pool itself is destroyed last, after
    // the members whose blocks may lie in it.
    int iPool = m_pPrivate->m_iMemPoolIndex;
    delete m_pPrivate;
    m_pPrivate = nullptr;
    if (iPool >= 0) {
        CoreBase_DestroyMemoryPool(iPool);
    }
}

BOOL CMemberMgrBase::CheckResource()
{
    return m_pPrivate != nullptr && m_pPrivate->m_bInitSucc ? TRUE : FALSE;
}

BOOL CMemberMgrBase::IsFull()
{
    if (!CheckResource()) {
        return TRUE;
    }
    return m_pPrivate->m_dwCurrNum.load() >= m_pPrivate->m_dwTotalNum ? TRUE : FALSE;
}

DWORD CMemberMgrBase::GetTotalNum()
{
    return CheckResource() ? m_pPrivate->m_dwTotalNum : 0;
}

DWORD CMemberMgrBase::GetCurrNum()
{
    return CheckResource() ? m_pPrivate->m_dwCurrNum.load() : 0;
}

// Takes no lock: the pointer stays valid only as long as nobody frees the slot, so hold the slot's
// lock while using it.
CMemberBase* CMemberMgrBase::GetMember(int iIndex)
{
    if (iIndex < 0 || !CheckResource() || (DWORD)iIndex >= GetTotalNum()) {
        return nullptr;
    }
    return m_pPrivate->m_pMember[iIndex].load();
}

int CMemberMgrBase::GetMemPoolIndex()
{
    return m_pPrivate == nullptr ? -1 : m_pPrivate->m_iMemPoolIndex;
}

BOOL CMemberMgrBase::CreateMemoryPool(INTER_MEMPOOL_PARAM* pParam)
{
    if (!GetCoreGlobalCtrl()->IsUseMemPool() || pParam == nullptr || pParam->dwMaxMemberSize == 0) {
        return TRUE;
    }
    if (m_pPrivate == nullptr) {
        return FALSE;
    }
    /* Every member's block carries the object head in front of it. */
    INTER_MEMPOOL_PARAM stParam = *pParam;
    // A 100-byte member asks for pieces of 116 bytes. The enlargement is made on a copy, so the
    // caller's dwMaxMemberSize is unchanged.
    stParam.dwMaxMemberSize += sizeof(OBJECT_BLOCK_HEAD);
    const int iIndex = CoreBase_CreateMemoryPool(&stParam);
    pParam->dwBucketMemberNum = stParam.dwBucketMemberNum;
    pParam->dwMaxMemberNum = stParam.dwMaxMemberNum;
    pParam->iMemPoolIndex = stParam.iMemPoolIndex;
    m_pPrivate->m_iMemPoolIndex = iIndex;
    return iIndex >= 0 ? TRUE : FALSE;
}

// Returns the slot index, or -1 with the last error set. Ownership passes to the manager on
// success; after a failure the caller still has to delete the object.
int CMemberMgrBase::AllocIndex(CMemberBase* pMember)
{
    if (!CheckResource()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemberMgrBase::AllocIndex, CheckResource Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    if (IsFull()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemberMgrBase::AllocIndex, IsFull Failed, dwCurrNum[%d]",
                          (int)m_pPrivate->m_dwCurrNum.load());
        CoreBase_SetLastError(NET_LUM_MAX_NUM_ERROR);
        return -1;
    }
    CMemberMgrBasePrivate* p = m_pPrivate;
    VDL_Guard guard(&p->m_mtxAlloc);
    if (!guard.IsLocked()) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }

    /* Round robin from where the last search stopped, inside a window that widens only when the
     * members already fill it. */
    int iIndex = -1;
    BOOL bRestarted = FALSE;
    // With 40 slots and the first 16 taken, a search from slot 0 finds nothing up to slot 15.
    // There the window is full, so it grows to 32, the cursor stays at 16 and the next probe takes
    // slot 16. Another growth would give 48 and is cut to 40.
    for (DWORD dwProbe = 0; dwProbe < p->m_dwSearchRange; ++dwProbe) {
        DWORD dwSlot = p->m_dwNextIndex++;
        if (p->m_dwNextIndex >= p->m_dwSearchRange) {
            if (p->m_dwCurrNum.load() < p->m_dwSearchRange || p->m_dwSearchRange == p->m_dwTotalNum) {
                p->m_dwNextIndex = 0;
                // The whole window has been looked at, but members may have left behind the
                // cursor, so the search goes round once more. bRestarted limits this to one
                // repeat; without it the loop might not end.
                if (dwProbe == p->m_dwSearchRange - 1 && !bRestarted) {
                    bRestarted = TRUE;
                    dwProbe = 0;
                }
            } else {
                DWORD dwRange = p->m_dwSearchRange + SEARCH_RANGE_STEP;
                p->m_dwSearchRange = dwRange < p->m_dwTotalNum ? dwRange : p->m_dwTotalNum;
            }
        }
        if (dwSlot < p->m_dwTotalNum && p->m_pMember[dwSlot].load() == nullptr) {
            iIndex = (int)dwSlot;
            break;
        }
    }

    int iError = NET_LUM_MAX_NUM_ERROR;
    if (iIndex >= 0 && p->m_pMemberLock[iIndex].load() == nullptr) {
        CRWLock* pLock = new (std::nothrow) CRWLock();
        if (pLock == nullptr || !pLock->CheckResource()) {
            delete pLock;
            iError = NET_LUM_RESOURCE_ERROR;
            iIndex = -1;
        } else {
            // The pointer goes in before the flag, because CheckSlotLock tests the flag first and
            // then loads the pointer.
            p->m_pMemberLock[iIndex].store(pLock);
            p->m_pbMemberLock[iIndex].store(1);
        }
    }
    if (iIndex >= 0) {
        // Counting first keeps a concurrent FreeIndex from meeting the new member while the count
        // is still 0, which it would refuse.
        p->m_dwCurrNum.fetch_add(1);
        p->m_pMember[iIndex].store(pMember);
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMemberMgrBase::AllocIndex, Failed, m_dwTotalNum[%d], m_dwCurrNum[%d]",
                          p->m_iMemPoolIndex, (int)p->m_dwTotalNum, (int)p->m_dwCurrNum.load());
        CoreBase_SetLastError(iError);
    }
    return iIndex;
}

int CMemberMgrBase::AllocIndex2(UINT64 qwCondition, UINT64 qwStartParam)
{
    if (!CheckResource()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemberMgrBase::AllocIndex2, CheckResource Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    if (IsFull()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMemberMgrBase::AllocIndex2, IsFull Failed, dwCurrNum[%d], dwTotalNum[%d]",
                          (int)m_pPrivate->m_dwCurrNum.load(), (int)m_pPrivate->m_dwTotalNum);
        CoreBase_SetLastError(NET_LUM_MAX_NUM_ERROR);
        return -1;
    }
    CMemberBase* pMember = NewMemoryObject(qwCondition);
    if (pMember == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemberMgrBase::AllocIndex2, NewMemoryObject Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    int iIndex = AllocIndex(pMember);
    if (iIndex < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemberMgrBase::AllocIndex2, AllocIndex Failed");
        delete pMember;
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    BOOL bStarted = FALSE;
    // The member is already visible in its slot, so the write lock keeps other lock holders away
    // until it has its index and has started.
    if (LockMember(iIndex)) {
        pMember->SetIndex(iIndex);
        bStarted = pMember->Start(qwStartParam);
        UnlockMember(iIndex);
    } else {
        Utils_Assert();
    }
    if (!bStarted) {
        /* Keep the reason Start (or the lock) left. */
        int iError = CoreBase_GetLastError();
        // The member did not start, so FreeIndex is told to skip Stop. It takes the slot's write
        // lock itself, which is why UnlockMember comes earlier.
        FreeIndex(iIndex, FALSE);
        CoreBase_SetLastError(iError);
        return -1;
    }
    return iIndex;
}

BOOL CMemberMgrBase::FreeIndex(int iIndex, BOOL bStop)
{
    if (!CheckResource()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemberMgrBase::FreeIndex, CheckResource Failed, iIndex[%d]", iIndex);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    CMemberMgrBasePrivate* p = m_pPrivate;
    if (p->m_dwCurrNum.load() == 0) {
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    if (iIndex < 0 || (DWORD)iIndex >= p->m_dwTotalNum) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemberMgrBase::FreeIndex, Invalid iIndex[%d]", iIndex);
        CoreBase_SetLastError(iIndex < 0 ? NET_LUM_PARAM_ERROR : NET_LUM_MAX_NUM_ERROR);
        return FALSE;
    }
    CRWLock* pLock = p->m_pMemberLock[iIndex].load();
    // Waits for readers to leave, so a thread that still holds the slot's read lock must not call
    // this: its own count would keep it waiting for good.
    if (pLock == nullptr || !pLock->WriteLock()) {
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    CMemberBase* pMember = p->m_pMember[iIndex].load();
    BOOL bRet = FALSE;
    if (pMember != nullptr) {
        if (bStop) {
            pMember->Stop();
        }
        delete pMember;
        p->m_pMember[iIndex].store(nullptr);
        p->m_dwCurrNum.fetch_sub(1);
        bRet = TRUE;
    } else {
        // While other members remain, a second free of the same index ends here and leaves the
        // count alone.
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
    }
    pLock->WriteUnlock();
    return bRet;
}

// The first failing check picks the error. In a manager with 8 slots and some members, index 8
// gives NET_LUM_MAX_NUM_ERROR when bHighIs46 is set and NET_LUM_PARAM_ERROR when not, while -1
// gives NET_LUM_PARAM_ERROR either way. With no members at all, any index gives
// NET_LUM_ORDER_ERROR.
CRWLock* CMemberMgrBase::CheckSlotLock(int iIndex, BOOL bHighIs46, BOOL bSetError)
{
    CMemberMgrBasePrivate* p = m_pPrivate;
    int iError = NET_LUM_NOERROR;
    CRWLock* pLock = nullptr;
    if (p->m_dwCurrNum.load() == 0) {
        iError = NET_LUM_ORDER_ERROR;
    } else if (iIndex < 0) {
        iError = NET_LUM_PARAM_ERROR;
    } else if ((DWORD)iIndex >= p->m_dwTotalNum) {
        iError = bHighIs46 ? NET_LUM_MAX_NUM_ERROR : NET_LUM_PARAM_ERROR;
    } else if (!p->m_bInitSucc) {
        iError = NET_LUM_RESOURCE_ERROR;
    } else if (p->m_pbMemberLock[iIndex].load() == 0 || (pLock = p->m_pMemberLock[iIndex].load()) == nullptr) {
        iError = NET_LUM_ORDER_ERROR;
    }
    if (iError != NET_LUM_NOERROR) {
        if (bSetError) {
            CoreBase_SetLastError(iError);
        }
        return nullptr;
    }
    return pLock;
}

// Unlike CheckSlotLock it ignores the member count, so a held lock can still be released after the
// count has fallen to 0.
CRWLock* CMemberMgrBase::SlotLockForUnlock(int iIndex)
{
    CMemberMgrBasePrivate* p = m_pPrivate;
    if (iIndex < 0 || (DWORD)iIndex >= p->m_dwTotalNum || !p->m_bInitSucc || p->m_pbMemberLock[iIndex].load() == 0) {
        return nullptr;
    }
    return p->m_pMemberLock[iIndex].load();
}

// Success says that the lock is held, not that the slot has a member: the lock stays after
// FreeIndex, so GetMember still needs a null check.
BOOL CMemberMgrBase::TakeSlotLock(int iIndex, BOOL bHighIs46, BOOL (CRWLock::*pfnTake)())
{
    if (m_pPrivate == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    CRWLock* pLock = CheckSlotLock(iIndex, bHighIs46, TRUE);
    if (pLock == nullptr) {
        return FALSE;
    }
    if (!(pLock->*pfnTake)()) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return TRUE;
}

BOOL CMemberMgrBase::LockMember(int iIndex)
{
    return TakeSlotLock(iIndex, TRUE, &CRWLock::WriteLock);
}

BOOL CMemberMgrBase::ReadLockMember(int iIndex)
{
    return TakeSlotLock(iIndex, FALSE, &CRWLock::ReadLock);
}

BOOL CMemberMgrBase::TryReadLockMember(int iIndex)
{
    return TakeSlotLock(iIndex, FALSE, &CRWLock::TryReadLock);
}

// A busy lock or a bad index returns FALSE and leaves the last error untouched.
BOOL CMemberMgrBase::TryLockMember(int iIndex)
{
    if (m_pPrivate == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    CRWLock* pLock = CheckSlotLock(iIndex, TRUE, FALSE);
    return pLock != nullptr && pLock->TryWriteLock() ? TRUE : FALSE;
}

BOOL CMemberMgrBase::UnlockMember(int iIndex)
{
    if (m_pPrivate == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    CRWLock* pLock = SlotLockForUnlock(iIndex);
    return pLock == nullptr ? FALSE : pLock->WriteUnlock();
}

BOOL CMemberMgrBase::ReadUnlockMember(int iIndex)
{
    if (m_pPrivate == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    CRWLock* pLock = SlotLockForUnlock(iIndex);
    return pLock == nullptr ? FALSE : pLock->ReadUnlock();
}

} // namespace Marlo
