/* The state of a member manager: the slots, their locks, the allocation cursor and window. */
#ifndef MEMBER_MGR_BASE_PRIVATE_H
#define MEMBER_MGR_BASE_PRIVATE_H

#include "MemberBase.h"
#include "RWLock.h"
#include "VDL_Classes.h"

#include <atomic>

namespace Marlo {

class CMemberMgrBasePrivate {
public:
    explicit CMemberMgrBasePrivate(DWORD dwTotalNum);
    ~CMemberMgrBasePrivate();
    CMemberMgrBasePrivate(const CMemberMgrBasePrivate&) = delete;
    CMemberMgrBasePrivate& operator=(const CMemberMgrBasePrivate&) = delete;

    /* Makes the three arrays; false (and nothing kept) when one cannot be made. */
    BOOL AllocMemory();
    void FreeMemory();

    DWORD m_dwTotalNum;
    std::atomic<CMemberBase*>* m_pMember;
    BOOL m_bInitSucc;
    std::atomic<DWORD> m_dwCurrNum;
    VDL_Mutex m_mtxAlloc;
    DWORD m_dwNextIndex;   /* under m_mtxAlloc */
    DWORD m_dwSearchRange; /* under m_mtxAlloc; only grows */
    std::atomic<CRWLock*>* m_pMemberLock;
    std::atomic<int32_t>* m_pbMemberLock;
    int m_iMemPoolIndex;
};

} // namespace Marlo

#endif
