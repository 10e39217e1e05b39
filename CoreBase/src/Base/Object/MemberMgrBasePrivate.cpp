/*
 * Holds the arrays behind a member manager and their making and release. AllocMemory has to
 * succeed before the arrays are used, and m_bInitSucc says that it did. The members themselves are
 * not deleted here; the manager's destructor does that first.
 */
#include "MemberMgrBasePrivate.h"

#include "ComInterfaceCoreBase.h"

#include <new>

namespace Marlo {

namespace {
const DWORD SEARCH_RANGE_STEP = 16;
}

// The search window starts at 16 slots, or at the total if that is smaller: 5 slots give 5, 100
// give 16.
CMemberMgrBasePrivate::CMemberMgrBasePrivate(DWORD dwTotalNum)
    : m_dwTotalNum(dwTotalNum), m_pMember(nullptr), m_bInitSucc(FALSE), m_dwCurrNum(0), m_dwNextIndex(0),
      m_dwSearchRange(dwTotalNum < SEARCH_RANGE_STEP ? dwTotalNum : SEARCH_RANGE_STEP), m_pMemberLock(nullptr),
      m_pbMemberLock(nullptr), m_iMemPoolIndex(-1)
{}

CMemberMgrBasePrivate::~CMemberMgrBasePrivate()
{
    FreeMemory();
}

BOOL CMemberMgrBasePrivate::AllocMemory()
{
    m_pMember = new (std::nothrow) std::atomic<CMemberBase*>[m_dwTotalNum];
    if (m_pMember == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMemberMgrBasePrivate::AllocMemory, New m_pMember Failed, m_dwTotalNum[%d]",
                          (int)m_dwTotalNum);
        FreeMemory();
        return FALSE;
    }
    m_pMemberLock = new (std::nothrow) std::atomic<CRWLock*>[m_dwTotalNum];
    if (m_pMemberLock == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMemberMgrBasePrivate::AllocMemory, New m_pMemberLock Failed, m_dwTotalNum[%d]",
                          (int)m_dwTotalNum);
        FreeMemory();
        return FALSE;
    }
    m_pbMemberLock = new (std::nothrow) std::atomic<int32_t>[m_dwTotalNum];
    if (m_pbMemberLock == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMemberMgrBasePrivate::AllocMemory, New m_pbMemberLock Failed, m_dwTotalNum[%d]",
                          (int)m_dwTotalNum);
        FreeMemory();
        return FALSE;
    }
    // Plain new[] need not set the atomics, so each entry is filled before m_bInitSucc lets anyone
    // use the arrays.
    for (DWORD i = 0; i < m_dwTotalNum; ++i) {
        m_pMember[i].store(nullptr);
        m_pMemberLock[i].store(nullptr);
        m_pbMemberLock[i].store(0);
    }
    m_bInitSucc = TRUE;
    return TRUE;
}

// The pointers are reset to null, so the destructor's call after a failed AllocMemory finds
// nothing left to release.
void CMemberMgrBasePrivate::FreeMemory()
{
    m_bInitSucc = FALSE;
    if (m_pMemberLock != nullptr) {
        for (DWORD i = 0; i < m_dwTotalNum; ++i) {
            delete m_pMemberLock[i].exchange(nullptr);
        }
    }
    delete[] m_pMember;
    m_pMember = nullptr;
    delete[] m_pMemberLock;
    m_pMemberLock = nullptr;
    delete[] m_pbMemberLock;
    m_pbMemberLock = nullptr;
}

} // namespace Marlo
