/*
 * Owns the time-measuring members and the one timer proxy that drives their reports. The
 * constructor makes the proxy, and each member registers itself there through the proxy id kept
 * here. Creating and destroying a member goes through the index handling of the base class, with
 * the parameters passed along as an integer. The proxy has to outlive the members, so the
 * destructor frees them first.
 */
#include "TimeConsuming.h"

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"
#include "TimerProxy.h"

#include <cstring>
#include <new>

namespace Marlo {

// A negative total counts as 0 and a zero cycle selects the default. The constructor cannot return
// a failure, so a missing proxy shows only in CheckResource.
CTimeConsumingMgr::CTimeConsumingMgr(int iTotal, DWORD dwCycleMs)
    : CMemberMgrBase(iTotal > 0 ? static_cast<DWORD>(iTotal) : 0), m_iTimerProxyID(-1), m_bProxyMade(FALSE)
{
    CTimerProxyMgr* pProxyMgr = GetTimerProxyMgr();
    if (pProxyMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTimeConsumingMgr::CTimeConsumingMgr, GetTimerProxyMgr Failed");
        return;
    }
    TIMER_PROXY_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.dwMaxNum = iTotal > 0 ? static_cast<DWORD>(iTotal) : 0;
    struParam.dwCycle = dwCycleMs != 0 ? dwCycleMs : TIME_CONSUMING_CYCLE_MS;
    struParam.byThreadNum = 1;
    m_iTimerProxyID = pProxyMgr->Create(&struParam);
    m_bProxyMade = m_iTimerProxyID != -1 ? TRUE : FALSE;
}

CTimeConsumingMgr::~CTimeConsumingMgr()
{
    /* Members leave the proxy before it goes: a member stopped later would unregister from a
     * proxy id that may belong to someone else by then. */
    for (DWORD i = 0; i < GetTotalNum() && GetCurrNum() > 0; ++i) {
        if (GetMember(static_cast<int>(i)) != nullptr) {
            FreeIndex(static_cast<int>(i), TRUE);
        }
    }
    CTimerProxyMgr* pProxyMgr = GetTimerProxyMgr();
    if (pProxyMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTimeConsumingMgr::~CTimeConsumingMgr, GetTimerProxyMgr Failed");
    } else if (m_iTimerProxyID != -1) {
        pProxyMgr->Destroy(m_iTimerProxyID);
    }
    m_iTimerProxyID = -1;
    m_bProxyMade = FALSE;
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
    // The pointer travels as a UINT64 and is turned back in CTimeConsuming::Start, which copies
    // the name.
    return AllocIndex2(0, reinterpret_cast<UINT64>(pParam));
}

BOOL CTimeConsumingMgr::Destroy(int iHandle)
{
    return FreeIndex(iHandle, TRUE);
}

} // namespace Marlo
