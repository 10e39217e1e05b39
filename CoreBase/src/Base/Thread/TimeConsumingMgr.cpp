#include "TimeConsuming.h"

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"

#include <new>

namespace Marlo {

CTimeConsumingMgr::CTimeConsumingMgr(int iTotal, DWORD dwCycleMs)
    : CMemberMgrBase(iTotal > 0 ? static_cast<DWORD>(iTotal) : 0), m_iTotal(iTotal > 0 ? iTotal : 0),
      m_dwCycleMs(dwCycleMs != 0 ? dwCycleMs : TIME_CONSUMING_CYCLE_MS), m_pbRegistered(nullptr), m_bProxyMade(FALSE),
      m_hStopSem(nullptr), m_hThread(VDL_INVALID_THREAD)
{
    m_pbRegistered = new (std::nothrow) std::atomic<BYTE>[static_cast<size_t>(m_iTotal) + 1];
    if (m_pbRegistered == nullptr) {
        return;
    }
    for (int i = 0; i <= m_iTotal; ++i) {
        m_pbRegistered[i].store(0);
    }
    if (VDL_SemCreate(&m_hStopSem, 0) != 0) {
        return;
    }
    m_hThread = VDL_Thread_Create(ReportThread, this, 0);
    if (m_hThread == VDL_INVALID_THREAD) {
        VDL_SemDestroy(&m_hStopSem);
        return;
    }
    m_bProxyMade = TRUE;
}

CTimeConsumingMgr::~CTimeConsumingMgr()
{
    /* The members leave the report through this manager, so they go before it (the report thread
     * skips a slot that is being freed). */
    for (int i = 0; i < m_iTotal && GetCurrNum() > 0; ++i) {
        if (GetMember(i) != nullptr) {
            FreeIndex(i, TRUE);
        }
    }
    if (m_bProxyMade) {
        m_bStop.store(TRUE);
        VDL_SemPost(&m_hStopSem);
        VDL_Thread_Wait(m_hThread);
        m_hThread = VDL_INVALID_THREAD;
        VDL_SemDestroy(&m_hStopSem);
        m_bProxyMade = FALSE;
    }
    delete[] m_pbRegistered;
    m_pbRegistered = nullptr;
}

BOOL CTimeConsumingMgr::CheckResource()
{
    return (CMemberMgrBase::CheckResource() && m_bProxyMade) ? TRUE : FALSE;
}

CMemberBase* CTimeConsumingMgr::NewMemoryObject(UINT64 qwCondition)
{
    (void)qwCondition;
    CTimeConsuming* pMember = new (-1) CTimeConsuming(this);
    if (pMember == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTimeConsumingMgr::NewMemoryObject, new CTimeConsumingTag Exception!!");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pMember;
}

int CTimeConsumingMgr::Create(const INTER_TIME_CONSUMING_PARAM* pParam)
{
    return AllocIndex2(0, reinterpret_cast<UINT64>(pParam));
}

BOOL CTimeConsumingMgr::Destroy(int iHandle)
{
    return FreeIndex(iHandle, TRUE);
}

BOOL CTimeConsumingMgr::Register(int iIndex)
{
    if (m_pbRegistered == nullptr || iIndex < 0 || iIndex >= m_iTotal) {
        return FALSE;
    }
    m_pbRegistered[iIndex].store(1);
    return TRUE;
}

BOOL CTimeConsumingMgr::Unregister(int iIndex)
{
    if (m_pbRegistered == nullptr || iIndex < 0 || iIndex >= m_iTotal) {
        return FALSE;
    }
    m_pbRegistered[iIndex].store(0);
    return TRUE;
}

void* CTimeConsumingMgr::ReportThread(void* pParam)
{
    static_cast<CTimeConsumingMgr*>(pParam)->ReportLoop();
    return nullptr;
}

void CTimeConsumingMgr::ReportLoop()
{
    while (!m_bStop.load()) {
        if (VDL_SemTimedWait(&m_hStopSem, m_dwCycleMs) == 0 || m_bStop.load()) {
            break;
        }
        for (int i = 0; i < m_iTotal && !m_bStop.load(); ++i) {
            /* A member that is being stopped holds its slot's write lock: skip it this cycle. */
            if (!m_pbRegistered[i].load() || !TryReadLockMember(i)) {
                continue;
            }
            CTimeConsuming* pMember = static_cast<CTimeConsuming*>(GetMember(i));
            if (pMember != nullptr && m_pbRegistered[i].load()) {
                pMember->Report();
            }
            ReadUnlockMember(i);
        }
    }
}

} // namespace Marlo
