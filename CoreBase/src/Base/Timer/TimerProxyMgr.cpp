/* The process-wide table of timer proxies, and the registration entry points. */
#include "TimerProxy.h"

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "Utils_Assert.h"

namespace Marlo {

CTimerProxyMgr::CTimerProxyMgr(DWORD dwTotalNum) : CMemberMgrBase(dwTotalNum) {}

CTimerProxyMgr::~CTimerProxyMgr() {}

CMemberBase* CTimerProxyMgr::NewMemoryObject(UINT64 qwCondition)
{
    CTimerProxy* pProxy = new (-1) CTimerProxy((DWORD)qwCondition);
    if (pProxy == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTimerProxyMgr::NewMemoryObject, new CTimerProxy exception!!");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pProxy;
}

int CTimerProxyMgr::Create(const TIMER_PROXY_PARAM* pParam)
{
    if (pParam == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    TIMER_PROXY_PARAM struParam = *pParam;
    DWORD dwLimit = GetCoreGlobalCtrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_TIMERPROXY).dwMaxCount;
    if (struParam.byThreadNum > dwLimit) {
        struParam.byThreadNum = (BYTE)dwLimit;
    }
    int iProxyID = AllocIndex2(struParam.dwMaxNum, reinterpret_cast<UINT64>(&struParam));
    CoreBase_WriteTagLog(1, "CTimerProxyMgr::Create, iProxyID[%d]", iProxyID);
    return iProxyID;
}

BOOL CTimerProxyMgr::Destroy(int iProxyID)
{
    CoreBase_WriteTagLog(1, "CTimerProxyMgr::Destroy, iProxyID[%d]", iProxyID);
    return FreeIndex(iProxyID, TRUE);
}

} // namespace Marlo

using namespace Marlo;

namespace {

/* The proxy with its use count raised, or null with the line written. The manager's lock of the
 * index is held only while the count is raised, so Stop (run under that lock) waits for the caller.
 * A proxy's own callback reaches it directly: the proxy cannot go away while its callback runs, and
 * the manager's lock may be held by a thread that waits for that very callback. */
CTimerProxy* AcquireProxy(int iProxyID, const char* szFunc, int iSessionIndex, BOOL bUnRegister)
{
    if (iProxyID == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, iProxyID == SDK_INVALID_ID", szFunc);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return nullptr;
    }
    CTimerProxy* pRunning = CTimerProxy::GetRunningProxy();
    if (pRunning != nullptr && pRunning->GetIndex() == iProxyID) {
        pRunning->AddUseCount();
        return pRunning;
    }
    CTimerProxyMgr* pMgr = GetTimerProxyMgr();
    if (pMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, GetTimerProxyMgr Failed", iProxyID, szFunc);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return nullptr;
    }
    CTimerProxy* pProxy = nullptr;
    if (pMgr->LockMember(iProxyID)) {
        CMemberBase* pMember = pMgr->GetMember(iProxyID);
        pProxy = dynamic_cast<CTimerProxy*>(pMember);
        if (pProxy != nullptr) {
            pProxy->AddUseCount();
        } else {
            Utils_Assert();
            CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        }
        pMgr->UnlockMember(iProxyID);
    }
    if (pProxy == nullptr) {
        if (bUnRegister) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, pProxy == NULL, iSessionIndex[%d]", iProxyID, szFunc,
                              iSessionIndex);
        } else {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, pProxy == NULL", iProxyID, szFunc);
        }
    }
    return pProxy;
}

} // namespace

BOOL Interim_RigisterTimerProxy(int iProxyID, TIMER_PROXY_SESSION* pProxyParam)
{
    CTimerProxy* pProxy = AcquireProxy(iProxyID, "Interim_RigisterTimerProxy", 0, FALSE);
    if (pProxy == nullptr) {
        return FALSE;
    }
    BOOL bRet = pProxy->Rigister(pProxyParam);
    pProxy->DecUseCount();
    return bRet;
}

BOOL Interim_UnRigisterTimerProxy(int iProxyID, int iSessionIndex)
{
    CTimerProxy* pProxy = AcquireProxy(iProxyID, "Interim_UnRigisterTimerProxy", iSessionIndex, TRUE);
    if (pProxy == nullptr) {
        return FALSE;
    }
    BOOL bRet = pProxy->UnRigister(iSessionIndex);
    pProxy->DecUseCount();
    return bRet;
}
