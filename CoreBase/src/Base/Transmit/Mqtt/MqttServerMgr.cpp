// The MQTT session manager (memory pool, keep-alive proxy, related pool, pre-session ledger), the
// listener manager and the listener that turns accepted sockets into sessions.
#include "MqttServerMgr.h"

#include "CoreGlobalCtrlBase.h"
#include "MqttServerSession.h"
#include "ServerLinkMgr.h"
#include "TimerProxy.h"
#include "Utils_Assert.h"

#include <algorithm>
#include <new>

namespace Marlo {

namespace {
const DWORD SESSION_MEMPOOL_BUCKET = 128;
// One memory pool serves both session classes, so a piece must hold the larger one: with sizes of
// 900 and 1200 bytes, pieces would be 1200. A further session class built by NewMemoryObject has
// to be added here too.
const DWORD SESSION_PIECE_SIZE = (DWORD)std::max(sizeof(CMqttServerSession), sizeof(CStandMqttTLSServerSession));

// Fills the callback parameter when TakeRelatedPool creates a pool of its own.
void NoRelatedWork(void*) {}
} // namespace

std::atomic<DWORD> CMqttServerMgr::s_dwProxyCycle{MQTT_SERVER_PROXY_CYCLE};
std::atomic<DWORD> CMqttServerMgr::s_dwMaxPreSessions{MQTT_DEFAULT_MAX_PRE_SESSIONS};
std::atomic<DWORD> CMqttServerMgr::s_dwPreSessionTimeout{MQTT_DEFAULT_PRE_SESSION_TIMEOUT};

// CreateProxy reads the cycle when a manager is built, so a new value does not change the proxy of
// an existing manager. Zero restores the default.
void CMqttServerMgr::SetProxyCycle(DWORD dwCycleMs)
{
    s_dwProxyCycle.store(dwCycleMs != 0 ? dwCycleMs : MQTT_SERVER_PROXY_CYCLE);
}

// Each zero restores its own default independently: (0, 5000) means the default count with a
// timeout of 5000. The count is read on every EnterPreSession, so a lower limit affects the next
// entry but does not remove those already counted.
void CMqttServerMgr::SetPreSessionLimits(DWORD dwMaxCount, DWORD dwTimeOutMs)
{
    s_dwMaxPreSessions.store(dwMaxCount != 0 ? dwMaxCount : MQTT_DEFAULT_MAX_PRE_SESSIONS);
    s_dwPreSessionTimeout.store(dwTimeOutMs != 0 ? dwTimeOutMs : MQTT_DEFAULT_PRE_SESSION_TIMEOUT);
}

// A constructor cannot return failure, so each failed step returns early and m_bInitSucc is set
// only at the very end. CheckResource reports that flag, which makes a half-built manager
// recognisable.
CMqttServerMgr::CMqttServerMgr(DWORD dwTotalNum) : CMemberMgrBase(dwTotalNum)
{
    INTER_MEMPOOL_PARAM stPool;
    memset(&stPool, 0, sizeof(stPool));
    stPool.dwMaxMemberSize = SESSION_PIECE_SIZE;
    stPool.dwBucketMemberNum = SESSION_MEMPOOL_BUCKET;
    // The base version is named on purpose: this class's own CheckResource also demands
    // m_bInitSucc, which is not set until the constructor has finished.
    if (!CMemberMgrBase::CheckResource() || !CreateMemoryPool(&stPool)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerMgr::CMqttServerMgr, CreateMemoryPool Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CMqttServerMgr::CMqttServerMgr, CreateMemoryPool SUCC, MemPoolIndex[%d]",
                      GetMemPoolIndex());
    if (!TakeRelatedPool()) {
        return;
    }
    if (!CreateProxy(dwTotalNum)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerMgr::CMqttServerMgr, CreateProxy Failed, error[%d]",
                          CoreBase_GetLastError());
        return;
    }
    m_bInitSucc = TRUE;
}

CMqttServerMgr::~CMqttServerMgr()
{
    // Sessions first: their Stop unregisters from the proxy and drops work from the related pool.
    DWORD dwTotal = GetTotalNum();
    // Stops early once no live member remains, so a large, nearly empty table is not walked to its
    // end.
    for (DWORD i = 0; i < dwTotal && GetCurrNum() > 0; ++i) {
        if (GetMember((int)i) != nullptr) {
            FreeIndex((int)i, TRUE);
        }
    }
    DestroyProxy();
    // Only a pool created by TakeRelatedPool is destroyed. A configured one is merely borrowed,
    // and others may still be using it.
    if (m_bOwnRelatedPool && m_hRelatedPool != nullptr) {
        CoreBase_DestroyRelatedThreadPool(m_hRelatedPool, -1);
    }
    m_hRelatedPool = nullptr;
}

/* The configured related pool, or one of our own: sessions work without any configuration. */
BOOL CMqttServerMgr::TakeRelatedPool()
{
    COREBASE_RELATED_POOL_CFG stCfg = GetCoreGlobalCtrl()->GetRelatedThreadPoolCfg();
    // Both values are needed: a configured handle with a thread count of 0 is ignored and a pool
    // is created instead.
    if (stCfg.hRelatedPool != 0 && stCfg.dwThreadNum != 0) {
        m_hRelatedPool = reinterpret_cast<void*>(stCfg.hRelatedPool);
        m_dwRelatedThreadNum = stCfg.dwThreadNum;
        return TRUE;
    }
    m_hRelatedPool = CoreBase_CreateRelatedThreadPool(MQTT_DEFAULT_RELATED_THREADS, MQTT_RELATED_IDLE_MS,
                                                      &NoRelatedWork, (DWORD)CoreBase_GetThreadStackSize());
    if (m_hRelatedPool == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerMgr::CMqttServerMgr, CreateRelatedThreadPool Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // Set only after creation succeeded, because the destructor takes this flag as the sign of
    // ownership.
    m_bOwnRelatedPool = TRUE;
    m_dwRelatedThreadNum = MQTT_DEFAULT_RELATED_THREADS;
    return TRUE;
}

// Creates the timer proxy with room for dwMaxNum members, the manager's own total, so that each
// session index can have a place in it. The caller reads the last error after a failure.
BOOL CMqttServerMgr::CreateProxy(DWORD dwMaxNum)
{
    CTimerProxyMgr* pProxyMgr = GetTimerProxyMgr();
    if (pProxyMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerMgr::CreateProxy, GetTimerProxyMgr Failed");
        return FALSE;
    }
    TIMER_PROXY_PARAM stParam;
    memset(&stParam, 0, sizeof(stParam));
    stParam.dwMaxNum = dwMaxNum;
    stParam.dwCycle = s_dwProxyCycle.load();
    DWORD dwThreads = GetCoreGlobalCtrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_TIMERPROXY).dwMaxCount;
    // The field is one byte wide, so the count is capped before the cast: 300 becomes 255, whereas
    // the cast alone would give 44.
    stParam.byThreadNum = (BYTE)std::min<DWORD>(dwThreads, 255);
    stParam.bResidentThread = 1;
    m_iTimeOutProxyID = pProxyMgr->Create(&stParam);
    if (m_iTimeOutProxyID < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMqttServerMgr::CreateProxy, CreateProxy Failed!, error[%d], dwMaxNum[%d]",
                          CoreBase_GetLastError(), (int)dwMaxNum);
        // Folds every negative result into -1, the value that DestroyProxy also leaves behind.
        m_iTimeOutProxyID = -1;
        return FALSE;
    }
    // The limit of each session counts this proxy's real cycle.
    if (pProxyMgr->ReadLockMember(m_iTimeOutProxyID)) {
        CTimerProxy* pProxy = dynamic_cast<CTimerProxy*>(pProxyMgr->GetMember(m_iTimeOutProxyID));
        // If the proxy cannot be locked or reports a cycle of 0, m_dwProxyCycle keeps its earlier
        // value and creation still counts as a success.
        if (pProxy != nullptr && pProxy->GetCycle() != 0) {
            m_dwProxyCycle = pProxy->GetCycle();
        }
        pProxyMgr->ReadUnlockMember(m_iTimeOutProxyID);
    }
    CoreBase_WriteTagLog(1, "CMqttServerMgr::CreateProxy, m_iTimeOutProxyID[%d], dwMaxNum[%d]", m_iTimeOutProxyID,
                         (int)dwMaxNum);
    return TRUE;
}

// Must run after the sessions are gone, since they unregister from the proxy as they stop. The id
// is reset even when the proxy manager cannot be reached, so a second call returns at the first
// test.
void CMqttServerMgr::DestroyProxy()
{
    if (m_iTimeOutProxyID < 0) {
        return;
    }
    CoreBase_WriteTagLog(1, "CMqttServerMgr::DestroyProxy, m_iTimeOutProxyID[%d]", m_iTimeOutProxyID);
    CTimerProxyMgr* pProxyMgr = GetTimerProxyMgr();
    if (pProxyMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerMgr::DestroyProxy, GetTimerProxyMgr Failed");
    } else {
        pProxyMgr->Destroy(m_iTimeOutProxyID);
    }
    m_iTimeOutProxyID = -1;
}

// Stays FALSE until the constructor has completed every step, even when the base class is already
// in order. CheckHandle relies on this before it looks at an index.
BOOL CMqttServerMgr::CheckResource()
{
    if (!CMemberMgrBase::CheckResource() || !m_bInitSucc) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerMgr::CheckResource, Failed, m_bInitSucc[%d]", m_bInitSucc);
        return FALSE;
    }
    return TRUE;
}

// qwCondition is the address of the INTER_MQTT_SERVER_PARAM given to Create, carried as an
// integer. The structure therefore has to stay alive during AllocIndex2; ServerDataCallBack keeps
// it on its stack.
CMemberBase* CMqttServerMgr::NewMemoryObject(UINT64 qwCondition)
{
    const INTER_MQTT_SERVER_PARAM* pCond = reinterpret_cast<const INTER_MQTT_SERVER_PARAM*>(qwCondition);
    if (pCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerMgr::NewMemoryObject, pCond == NULL");
        return nullptr;
    }
    CMqttServerSession* pSession = nullptr;
    // Type 1 builds the TLS session and types 0, 2 and 3 the common one. Sockets accepted by a
    // listener arrive with type 0, because ServerDataCallBack zeroes the structure and never sets
    // this field.
    switch (pCond->byMQTTType) {
    case 1:
        pSession = new (GetMemPoolIndex()) CStandMqttTLSServerSession();
        break;
    case 0:
    case 2:
    case 3:
        pSession = new (GetMemPoolIndex()) CMqttServerSession();
        break;
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerMgr::NewMemoryObject, Invalid byMQTTType[%d]",
                          pCond->byMQTTType);
        return nullptr;
    }
    if (pSession == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerMgr::NewMemoryObject, new CMqttServerSession exception!!");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pSession;
}

// Works in two stages: AllocIndex2 builds and starts the session, then receiving is switched on
// under the shared lock. A handle is returned only if both went through or the session was already
// destroyed in between.
int CMqttServerMgr::Create(INTER_MQTT_SERVER_PARAM* pServerParam)
{
    if (pServerParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerMgr::Create, pServerParam == NULL");
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return -1;
    }
    UINT64 qwParam = reinterpret_cast<UINT64>(pServerParam);
    // The same address is passed twice, once as the condition NewMemoryObject reads to choose the
    // class and once as the parameter for Start.
    int iHandle = AllocIndex2(qwParam, qwParam);
    if (iHandle < 0) {
        return -1;
    }
    // Start ran under the exclusive member lock; receiving begins only now that it is released.
    if (!ReadLockMember(iHandle)) {
        return iHandle; // destroyed meanwhile, socket and all
    }
    CMqttServerSession* pSession = dynamic_cast<CMqttServerSession*>(GetMember(iHandle));
    // A missing session counts as resumed: it has been destroyed meanwhile, so nothing is left to
    // clean up here.
    BOOL bResumed = pSession == nullptr || pSession->ResumeReceiving();
    ReadUnlockMember(iHandle);
    if (!bResumed) {
        // Saved because FreeIndex tears the session down and may overwrite the last error; the
        // caller should see why receiving could not begin.
        int iError = CoreBase_GetLastError();
        FreeIndex(iHandle, TRUE);
        CoreBase_SetLastError(iError);
        return -1;
    }
    return iHandle;
}

BOOL CMqttServerMgr::Destroy(int iMQTTHandle)
{
    return FreeIndex(iMQTTHandle, TRUE);
}

// Accepts 0 up to GetTotalNum() - 1, so with a total of 100 the last valid handle is 99. It tests
// the range only; whether a session lives at that index is settled by locking it.
BOOL CMqttServerMgr::CheckHandle(int iMQTTHandle)
{
    if (!CheckResource()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerMgr::CheckHandle, CheckResource Failed, iMQTTHandle[%d]",
                          iMQTTHandle);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    if (iMQTTHandle < 0 || (DWORD)iMQTTHandle >= GetTotalNum()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerMgr::CheckHandle, Invalid iMQTTHandle[%d]", iMQTTHandle);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return TRUE;
}

// Takes a place first and tests afterwards, so two threads cannot both claim the last one.
// fetch_add returns the old count: with a limit of 2, old values 0 and 1 are admitted, while 2 is
// refused and its place given back.
BOOL CMqttServerMgr::EnterPreSession()
{
    if ((DWORD)m_iPreSessions.fetch_add(1) >= s_dwMaxPreSessions.load()) {
        m_iPreSessions.fetch_sub(1);
        return FALSE;
    }
    return TRUE;
}

// Call it exactly once for each successful EnterPreSession; a refused entry has already undone its
// own count. An extra call could bring the counter to -1, which reads as 4294967295 when cast to
// DWORD and makes later entries fail.
void CMqttServerMgr::LeavePreSession()
{
    m_iPreSessions.fetch_sub(1);
}

/* ---------------------------------------------------------------- listeners */

CMqttListenSession::~CMqttListenSession()
{
    // Covers a listener that was not stopped before. After an earlier Stop the stored handle is
    // -1, so the link is not destroyed a second time.
    Stop();
}

// Copies the settings that new sessions will inherit, then opens the server link with this object
// as callback user. Timeouts of zero are replaced by defaults, but a missing callback is refused,
// since accepted sessions would have nobody to report to.
BOOL CMqttListenSession::Start(UINT64 qwStartParam)
{
    const INTER_MQTT_LISTEN_PARAM* pParam = reinterpret_cast<const INTER_MQTT_LISTEN_PARAM*>(qwStartParam);
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttListenSession::Start, pServerParam == NULL", GetIndex());
        return FALSE;
    }
    if (pParam->fnCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttListenSession::Start, fnCB == NULL", GetIndex());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    m_dwSendTimeOut = pParam->dwSendTimeOut != 0 ? pParam->dwSendTimeOut : 5000;
    m_dwAliveTimeOut = pParam->dwAliveTimeOut != 0 ? pParam->dwAliveTimeOut : 90000;
    m_dwIntervalTime = pParam->dwIntervalTime != 0 ? pParam->dwIntervalTime : MQTT_DEFAULT_INTERVAL_TIME;
    m_fnCB = pParam->fnCB;
    m_pUser = pParam->pUser;
    // Set before the link exists, as are the fields above: a connection may arrive before
    // Interim_CreateServerLink returns, and the callback turns sockets away while this flag is
    // FALSE.
    m_bRunning.store(TRUE);

    // One byte longer than the source field and zeroed, so the text is terminated even when the
    // address fills szIP completely.
    char szIP[sizeof(pParam->szIP) + 1] = {0};
    memcpy(szIP, pParam->szIP, sizeof(pParam->szIP));
    INTER_SERVER_LINK_COND stCond;
    memset(&stCond, 0, sizeof(stCond));
    stCond.pLocalIP = szIP;
    stCond.wPort = pParam->wPort;
    stCond.byProType = ENUM_LINK_TYPE_TCP;
    stCond.byManagerMode = 1;
    stCond.fnServerDataCB = &CMqttListenSession::ServerDataCallBack;
    // The link keeps a plain pointer to this listener, so it has to be destroyed before the object
    // goes; Stop sees to that, also from the destructor.
    stCond.pUser = this;
    int iHandle = Interim_CreateServerLink(&stCond);
    if (iHandle < 0) {
        m_bRunning.store(FALSE);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttListenSession::Start, Interim_CreateServerLink Failed, error[%d], Addr[%s:%d]",
                          GetIndex(), CoreBase_GetLastError(), szIP, pParam->wPort);
        return FALSE;
    }
    m_iListenHandle.store(iHandle);
    CoreBase_WriteTagLog(1, "[0x%X]CMqttListenSession::Start, SUCC, m_iListenHandle[%d], Addr[%s:%d]",
                         (unsigned)(uintptr_t)this, iHandle, szIP, pParam->wPort);
    return TRUE;
}

BOOL CMqttListenSession::Stop()
{
    CoreBase_WriteTagLog(1, "[0x%X]CMqttListenSession::Stop, in, m_iListenHandle[%d]", (unsigned)(uintptr_t)this,
                         m_iListenHandle.load());
    // Cleared before the link is destroyed, so connections that still come in during the teardown
    // are turned away instead of becoming sessions.
    m_bRunning.store(FALSE);
    CleanupResource();
    CoreBase_WriteTagLog(1, "[0x%X]CMqttListenSession::Stop, Finish, m_iListenHandle[%d]", (unsigned)(uintptr_t)this,
                         m_iListenHandle.load());
    return TRUE;
}

void CMqttListenSession::CleanupResource()
{
    // The exchange hands the handle to a single caller. If Stop runs again, for instance from the
    // destructor, it gets -1 and leaves the link alone.
    int iHandle = m_iListenHandle.exchange(-1);
    CoreBase_WriteTagLog(1, "[%d]CMqttListenSession::CleanupResource, m_iListenHandle[%d]", GetIndex(), iHandle);
    if (iHandle >= 0) {
        Interim_DestroyServerLink(iHandle);
    }
}

// Called by the server link for an accepted socket. Returns 1 only when the socket has become a
// session, and 0 on every other path: bad arguments, a stopping listener, another message type or
// a failed Create.
int CMqttListenSession::ServerDataCallBack(void* pUser, INTER_R_LINK_DATA* pData)
{
    CMqttListenSession* pListen = static_cast<CMqttListenSession*>(pUser);
    if (pListen == nullptr || pData == nullptr) {
        CoreBase_SetLastError(NET_LUM_NETWORK_RECV_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttListenSession::ServerDataCallBack, NULL == pUserData");
        return 0;
    }
    if (!pListen->m_bRunning.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttListenSession::ServerDataCallBack, Stopping",
                          pListen->GetIndex());
        return 0;
    }
    if (pData->dwMsgType != ENUM_R_LINK_STATUS_NEW) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttListenSession::ServerDataCallBack, Invalid dwMsgType[%d]",
                          pListen->GetIndex(), (int)pData->dwMsgType);
        return 0;
    }
    INTER_MQTT_SERVER_PARAM stParam;
    memset(&stParam, 0, sizeof(stParam));
    stParam.sockHandle = pData->sockAccept;
    stParam.dwSendTimeOut = pListen->m_dwSendTimeOut;
    stParam.dwAliveTimeOut = pListen->m_dwAliveTimeOut;
    stParam.dwIntervalTime = pListen->m_dwIntervalTime;
    // Taken from the link's data rather than from m_iListenHandle, which Start stores only after
    // the link has been created and which may still be unset for an early connection.
    // CloseByListen later compares against this value.
    stParam.iListenHandle = pData->iLinkHandle;
    stParam.fnCB = pListen->m_fnCB;
    stParam.pUser = pListen->m_pUser;
    CMqttServerMgr* pMgr = GetMqttServerMgr();
    if (pMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttListenSession::ServerDataCallBack, GetMqttServerMgr Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return 0;
    }
    int iHandle = pMgr->Create(&stParam);
    if (iHandle < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttListenSession::ServerDataCallBack, Create Failed, error[%d], socket[%d], "
                          "iListenHandle[%d]",
                          pListen->GetIndex(), CoreBase_GetLastError(), (int)pData->sockAccept, pData->iLinkHandle);
        return 0;
    }
    CoreBase_WriteTagLog(1,
                         "[%d]CMqttListenSession::ServerDataCallBack, Create SUCC, socket[%d], iMQTTHandle[%d], "
                         "iListenHandle[%d]",
                         pListen->GetIndex(), (int)pData->sockAccept, iHandle, pData->iLinkHandle);
    return 1;
}

// The condition is ignored because there is just one listener class to build.
CMemberBase* CMqttListenMgr::NewMemoryObject(UINT64 /*qwCondition*/)
{
    CMqttListenSession* pListen = new (-1) CMqttListenSession();
    if (pListen == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttListenMgr::NewMemoryObject, new CMqttListenSession Exception!!");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pListen;
}

// Does not test pParam itself: CMqttListenSession::Start refuses a null pointer or a missing
// callback, and the failure comes back as a negative index.
int CMqttListenMgr::Create(INTER_MQTT_LISTEN_PARAM* pParam)
{
    UINT64 qwParam = reinterpret_cast<UINT64>(pParam);
    return AllocIndex2(qwParam, qwParam);
}

// Two numbers are in play: iListenHandle is the index in this manager, while iLinkHandle is what
// sessions store. Listener 0 may own link 7, and its sessions then carry 7.
BOOL CMqttListenMgr::Destroy(int iListenHandle)
{
    // Must be read before FreeIndex, because stopping the listener resets its link handle to -1.
    // Without a link the marking is skipped, but the listener is still freed.
    int iLinkHandle = Interim_MqttServerGetListenHandle(iListenHandle);
    CMqttServerMgr* pMgr = GetMqttServerMgr();
    if (iLinkHandle >= 0 && pMgr != nullptr) {
        DWORD dwTotal = pMgr->GetTotalNum();
        for (DWORD i = 0; i < dwTotal && pMgr->GetCurrNum() > 0; ++i) {
            if (pMgr->GetMember((int)i) == nullptr || !pMgr->ReadLockMember((int)i)) {
                continue;
            }
            CMqttServerSession* pSession = dynamic_cast<CMqttServerSession*>(pMgr->GetMember((int)i));
            if (pSession != nullptr) {
                // Every live session is visited, not just this listener's, so the link handle goes
                // along to tell which listener is closing. The shared lock keeps the session in
                // place during the call.
                pSession->MarkServerClosed(iLinkHandle);
            }
            pMgr->ReadUnlockMember((int)i);
        }
    }
    return FreeIndex(iListenHandle, TRUE);
}

} // namespace Marlo
