// An MQTT session's life: start and stop, the receive path, the work items of its worker and the keep-alive.
//
// Threads: the long link's receive path parses and posts; one index of the related pool runs every work
// item of the session in order; a timer-proxy worker runs the keep-alive. The member lock of the manager
// guards the object's life: work items hold it shared (retrying try-lock), Stop runs under it exclusively.
// m_iPostTaskCount counts work items posted and not yet finished, so Stop can wait for them.
#include "MqttServerSession.h"

#include "AsyncManager.h"
#include "CoreGlobalCtrlBase.h"
#include "MqttServerMgr.h"
#include "TimerProxy.h"
#include "Utils_Assert.h"
#include "VDL_AsyncIO.h"

#include <cerrno>
#include <new>
#include <thread>

namespace Marlo {

namespace {
/* A work item that finds the member lock held exclusively (SetBuffSize, a destroy) waits in short steps. */
const DWORD WORK_LOCK_RETRY_MS = 1;
const int WORK_LOCK_SPINS = 64;
const DWORD STOP_POLL_MS = 10;
const DWORD STOP_WARN_MS = 6000;
} // namespace

CMqttServerSession::CMqttServerSession()
{
    memset(&m_stParam, 0, sizeof(m_stParam));
    m_stParam.iListenHandle = -1;
    memset(&m_stConnect, 0, sizeof(m_stConnect));
    memset(&m_stKey, 0, sizeof(m_stKey));
    // The mutexes are made with the object; one that failed shows as a failed lock where it is used.
    m_bResource = TRUE;
}

CMqttServerSession::~CMqttServerSession()
{
    m_bRunning.store(FALSE);
    delete m_pAuthenticator;
    m_pAuthenticator = nullptr;
    ReleaseStoredConnect();
    {
        VDL_Guard guard(&m_AliasMutex);
        m_mapTopicAlias.clear();
    }
    if (m_pLongCtrl != nullptr) {
        m_pLongCtrl->Stop();
        delete m_pLongCtrl;
        m_pLongCtrl = nullptr;
    }
    // The key is a secret: wiped before the memory goes back.
    memset(&m_stKey, 0, sizeof(m_stKey));
    LeavePreSession();
}

void CMqttServerSession::ReleaseStoredConnect()
{
    delete m_stConnect.pBuffer;
    m_stConnect.pBuffer = nullptr;
}

BOOL CMqttServerSession::Start(UINT64 qwStartParam)
{
    INTER_MQTT_SERVER_PARAM* pParam = reinterpret_cast<INTER_MQTT_SERVER_PARAM*>(qwStartParam);
    int iIndex = GetIndex();
    if (!m_bResource) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::Start, m_bResource is False", iIndex);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::Start, pServerParam == NULL", iIndex);
        return FALSE;
    }
    if (pParam->fnCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::Start, fnCB == NULL", iIndex);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    CMqttServerMgr* pMgr = GetMqttServerMgr();
    if (pMgr == nullptr || pMgr->GetRelatedPool() == nullptr || pMgr->GetRelatedThreadNum() == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::Start, no related thread pool", iIndex);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    m_hRelatedPool = pMgr->GetRelatedPool();
    m_iThreadIndex = (int)((DWORD)iIndex % pMgr->GetRelatedThreadNum());
    memcpy(&m_stParam, pParam, sizeof(m_stParam));
    if (m_stParam.dwIntervalTime == 0) {
        m_stParam.dwIntervalTime = MQTT_DEFAULT_INTERVAL_TIME;
    }
    if (!pMgr->EnterPreSession()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::Start, too many connections without CONNECT[%d]",
                          iIndex, pMgr->GetPreSessionCount());
        CoreBase_SetLastError(NET_LUM_MAX_NUM_ERROR);
        return FALSE;
    }
    m_bPreSession.store(TRUE);
    m_qwAcceptTick = VDL_GetTimeTick();

    m_bRunning.store(TRUE);
    if (!CreateLink(&m_stParam)) {
        m_bRunning.store(FALSE);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::Start, CreateLink Failed, socket[%d], iListenHandle[%d], "
                          "m_LongCtrl[0x%X]",
                          iIndex, (int)m_stParam.sockHandle, m_stParam.iListenHandle, (unsigned)(uintptr_t)m_pLongCtrl);
        LeavePreSession();
        return FALSE;
    }
    m_Parser.SetIndex(iIndex);
    ReadAddresses();
    RecomputeLimit();
    // Everything that can fail comes before the link receives: afterwards the socket is the session's.
    if (!RegisterToHeartbeatProxy()) {
        m_bRunning.store(FALSE);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::Start, RegisterToHeartbeatProxy Failed, m_LongCtrl[0x%X]", iIndex,
                          (unsigned)(uintptr_t)m_pLongCtrl);
        m_pLongCtrl->RestSocketByNoClose();
        LeavePreSession();
        return FALSE;
    }
    if (!StartReceiving()) {
        AbandonReceiving();
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "[%d]CMqttServerSession::Start, SUCC, Addr[%s:%d], socket[%d], m_LongCtrl[0x%X], "
                      "m_dwTimeoutLimitCount[%d], dwIntervalTime[%d]",
                      iIndex, m_szRemoteIP, m_wRemotePort, (int)m_stParam.sockHandle, (unsigned)(uintptr_t)m_pLongCtrl,
                      (int)m_dwTimeoutLimitCount.load(), (int)m_stParam.dwIntervalTime);
    return TRUE;
}

/* The receive is set up here but resumed by ResumeReceiving once Start has released the member lock: a
 * frame that is already waiting is then worked on at once instead of finding the lock held. */
BOOL CMqttServerSession::StartReceiving()
{
    return m_pLongCtrl->StartRecvThread(&CMqttServerSession::ProMqttClientDataCBStatic, this,
                                        MQTT_SESSION_RECV_BUF_SIZE) &&
                   m_pLongCtrl->SetDataCallbackEnable(TRUE)
               ? TRUE
               : FALSE;
}

/* Under the member's shared lock, right after a successful Start. On failure the session is left as a
 * failed Start leaves it (not running, socket detached) and the caller frees it. */
BOOL CMqttServerSession::ResumeReceiving()
{
    if (!m_bRunning.load() || m_pLongCtrl == nullptr) {
        return TRUE; // stopped meanwhile: its socket went with it
    }
    if (!TakeWaitingBytes()) {
        return TRUE; // the stream ended with those bytes (or the session stopped): the owner hears of it
    }
    if (m_pLongCtrl->ResumeRecvThread()) {
        return TRUE;
    }
    AbandonReceiving();
    return FALSE;
}

/* A receive that could not be set up or resumed: the session is left as a failed Start leaves it (not
 * running, no keep-alive, socket detached for the caller to close). */
void CMqttServerSession::AbandonReceiving()
{
    int iError = CoreBase_GetLastError();
    m_bRunning.store(FALSE);
    UnRegisterFromHeartbeatProxy();
    m_pLongCtrl->RestSocketByNoClose();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::Start Failed, error[%d], m_LongCtrl[0x%X]",
                      GetIndex(), iError, (unsigned)(uintptr_t)m_pLongCtrl);
    LeavePreSession();
    CoreBase_SetLastError(iError);
}

/* A client sends its CONNECT right behind its connect, so by now it usually waits in the socket: read
 * here, it goes to the session's worker at once instead of waking a receive worker first. FALSE when the
 * receive path said to read no more. The link's receive is not armed yet, so nothing else reads the
 * socket, and the bytes after these come through the link in order. */
BOOL CMqttServerSession::TakeWaitingBytes()
{
    if (!ReadsPlainSocket()) {
        return TRUE;
    }
    BYTE byBuf[MQTT_SESSION_FIRST_READ_SIZE];
    // Binding to the queue made the socket non-blocking: this read never waits.
    int n = VDL_Recv((VDL_SOCKET)m_stParam.sockHandle, byBuf, (int)sizeof(byBuf));
    BOOL bDrained = (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || (n > 0 && (size_t)n < sizeof(byBuf));
    if (bDrained) {
        // The link's first receive then waits for more instead of taking a worker to find nothing.
        CAsyncManager* pAsync = GetAsyncManager();
        if (pAsync != nullptr) {
            VDL_AsyncIO_MarkRecvDrainedEx((VDL_SOCKET)m_stParam.sockHandle, pAsync->GetProtocolAsyncIO());
        }
    }
    if (n <= 0) {
        return TRUE; // nothing yet, closed or failed: the link's receive finds out and says so
    }
    return ProMqttClientDataCB(byBuf, (DWORD)n, NET_LUM_NOERROR);
}

void CMqttServerSession::FillLinkCond(INTER_LINK_COND* pCond, INTER_MQTT_SERVER_PARAM* pParam)
{
    pCond->dwServerMode = ENUM_SERVER_TCP;
    pCond->sock = pParam->sockHandle;
    pCond->enumLinkType = ENUM_LINK_TYPE_TCP;
    pCond->dwRecvTimeout = pParam->dwAliveTimeOut;
    pCond->dwSendTimeout = pParam->dwSendTimeOut;
    pCond->struExtend.byLinkRole = INTER_LINK_ROLE_ACCEPTED;
    pCond->struExtend.bySyncSend = 1;
    pCond->struExtend.dwCloseWaitTime = 3000;
}

BOOL CMqttServerSession::CreateLink(INTER_MQTT_SERVER_PARAM* pParam)
{
    INTER_LINK_COND stCond;
    memset(&stCond, 0, sizeof(stCond));
    FillLinkCond(&stCond, pParam);
    if (m_pLongCtrl == nullptr) {
        m_pLongCtrl = new (-1) CLongLinkPrivate();
    }
    if (m_pLongCtrl == nullptr || !m_pLongCtrl->CreateGeneralLink(&stCond, TRUE)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]%s::CreateLink, CreateGeneralLink Failed, error[%d], sockHandle[%d], m_LongCtrl[0x%X]",
                          GetIndex(), ClassName(), CoreBase_GetLastError(), (int)pParam->sockHandle,
                          (unsigned)(uintptr_t)m_pLongCtrl);
        return FALSE;
    }
    return TRUE;
}

void CStandMqttTLSServerSession::FillLinkCond(INTER_LINK_COND* pCond, INTER_MQTT_SERVER_PARAM* pParam)
{
    CMqttServerSession::FillLinkCond(pCond, pParam);
    pCond->enumLinkType = ENUM_LINK_TYPE_TCP_SSL;
    pCond->struExtend.byVerifyMode = pParam->byVerifyMode;
    pCond->struExtend.pUserCertificateFile = pParam->pCertFile;
    pCond->struExtend.pUserPrivateKeyFile = pParam->pKeyFile;
    pCond->struExtend.pCACertificateFile = pParam->pCAFile;
    // The handshake runs on the receive path: no shared worker waits for a slow or silent client.
    pCond->struExtend.byAcceptOnRecv = 1;
}

void CMqttServerSession::ReadAddresses()
{
    m_pLongCtrl->GetLocalAddr(m_szLocalIP, &m_wLocalPort, sizeof(m_szLocalIP));
    m_pLongCtrl->GetRemoteAddr(m_szRemoteIP, &m_wRemotePort, sizeof(m_szRemoteIP));
    m_szLocalIP[sizeof(m_szLocalIP) - 1] = '\0';
    m_szRemoteIP[sizeof(m_szRemoteIP) - 1] = '\0';
}

/* The limit counts cycles of the proxy that really runs the keep-alive. */
void CMqttServerSession::RecomputeLimit()
{
    CMqttServerMgr* pMgr = GetMqttServerMgr();
    DWORD dwCycle = pMgr != nullptr && pMgr->GetProxyCycle() != 0 ? pMgr->GetProxyCycle() : m_stParam.dwIntervalTime;
    DWORD dwLimit = dwCycle != 0 ? m_stParam.dwAliveTimeOut / dwCycle : 1;
    m_dwTimeoutLimitCount.store(dwLimit < 1 ? 1 : dwLimit);
    m_dwRecvTimeOutCount.store(0);
}

BOOL CMqttServerSession::RegisterToHeartbeatProxy()
{
    CMqttServerMgr* pMgr = GetMqttServerMgr();
    if (pMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerSession::RegisterToHeartbeatProxy, GetMqttServerMgr Failed");
        return FALSE;
    }
    int iProxyID = pMgr->GetProxyID();
    if (iProxyID == -1) {
        return FALSE;
    }
    TIMER_PROXY_SESSION stSession;
    memset(&stSession, 0, sizeof(stSession));
    stSession.dwSessionIndex = (DWORD)GetIndex();
    stSession.bAutoDel = 0;
    stSession.pUserData = this;
    stSession.fnDataCallBack = &CMqttServerSession::HeartbeatProxy;
    if (!Interim_RigisterTimerProxy(iProxyID, &stSession)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::RegisterToHeartbeatProxy, Interim_RigisterTimerProxy Failed, "
                          "error[%d]",
                          GetIndex(), CoreBase_GetLastError());
        m_iTimerProxyID = -1;
        return FALSE;
    }
    m_iTimerProxyID = iProxyID;
    return TRUE;
}

void CMqttServerSession::UnRegisterFromHeartbeatProxy()
{
    if (m_iTimerProxyID != -1) {
        Interim_UnRigisterTimerProxy(m_iTimerProxyID, GetIndex());
        m_iTimerProxyID = -1;
    }
}

void CMqttServerSession::CloseLink()
{
    if (m_pLongCtrl == nullptr) {
        return;
    }
    if (m_bServerClosed.load()) {
        m_pLongCtrl->SetServerClosed();
    }
    m_pLongCtrl->SetLinkForceClose();
    m_pLongCtrl->Stop();
}

BOOL CMqttServerSession::Stop()
{
    int iIndex = GetIndex();
    m_bRunning.store(FALSE);
    UnRegisterFromHeartbeatProxy();
    CloseLink();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CMqttServerSession::Stop, CloseLink Finish", iIndex);
    int iDelTask = 0;
    if (m_hRelatedPool != nullptr) {
        iDelTask = CoreBase_DeleteRelatedTask(m_hRelatedPool, m_iThreadIndex, this);
    }
    if (iDelTask > 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CMqttServerSession::Stop, m_iPostTaskCount[%d], iDelTask[%d]",
                          iIndex, m_iPostTaskCount.load(), iDelTask);
        m_iPostTaskCount.fetch_sub(iDelTask);
    }
    DWORD dwSleepTotal = 0;
    while (m_iPostTaskCount.load() > 0) {
        VDL_Sleep(STOP_POLL_MS);
        dwSleepTotal += STOP_POLL_MS;
        if (dwSleepTotal >= STOP_WARN_MS && dwSleepTotal % 1000 == 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CMqttServerSession::Stop, Error, dwSleepTotal[%d]ms, m_iPostTaskCount[%d], "
                              "m_iThreadIndex[%d]",
                              iIndex, (int)dwSleepTotal, m_iPostTaskCount.load(), m_iThreadIndex);
        }
    }
    delete m_pAuthenticator;
    m_pAuthenticator = nullptr;
    LeavePreSession();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "[%d]CMqttServerSession::Stop, Finish, Addr[%s:%d], m_LongCtrl[0x%X], iDelTask[%d]", iIndex,
                      m_szRemoteIP, m_wRemotePort, (unsigned)(uintptr_t)m_pLongCtrl, iDelTask);
    return TRUE;
}

BOOL CMqttServerSession::MarkServerClosed(int iListenHandle)
{
    if (iListenHandle == m_stParam.iListenHandle) {
        m_bServerClosed.store(TRUE);
        m_bRunning.store(FALSE);
    }
    return TRUE;
}

BOOL CMqttServerSession::SetBuffSize(DWORD dwSndMult, DWORD dwRcvMult)
{
    if (m_pLongCtrl != nullptr && m_pLongCtrl->HasCreateLink()) {
        return m_pLongCtrl->EnlargeBufferSize(dwSndMult, dwRcvMult);
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::SetBuffSize Failed, dwSndMult[%d], dwRcvMult[%d]",
                      GetIndex(), (int)dwSndMult, (int)dwRcvMult);
    return FALSE;
}

void CMqttServerSession::LeavePreSession()
{
    if (m_bPreSession.exchange(FALSE)) {
        CMqttServerMgr* pMgr = GetMqttServerMgr();
        if (pMgr != nullptr) {
            pMgr->LeavePreSession();
        }
    }
}

/* A connection that sent no acceptable CONNECT in time: its socket is shut so it holds nothing more
 * than the member until the owner closes it. */
void CMqttServerSession::AbortPreSession()
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::DoExchange, no CONNECT in time, Addr[%s:%d]",
                      GetIndex(), m_szRemoteIP, m_wRemotePort);
    m_bRecvEnded.store(TRUE);
    LeavePreSession();
    VDL_ShutDown((VDL_SOCKET)m_stParam.sockHandle, VDL_SHUT_RDWR);
}

/* ---------------------------------------------------------------- receive path */

BOOL CMqttServerSession::ProMqttClientDataCBStatic(void* pUser, BYTE* pData, DWORD dwDataLen, DWORD dwError)
{
    CMqttServerSession* pSession = static_cast<CMqttServerSession*>(pUser);
    if (pSession == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerSession::ProMqttClientDataCBStatic, pSession == NULL");
        return FALSE;
    }
    return pSession->ProMqttClientDataCB(pData, dwDataLen, dwError);
}

BOOL CMqttServerSession::ProMqttClientDataCB(BYTE* pData, DWORD dwDataLen, DWORD dwError)
{
    int iIndex = GetIndex();
    if (!m_bRunning.load() || m_bRecvEnded.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CMqttServerSession::ProMqttClientDataCB, Stopping", iIndex);
        return FALSE;
    }
    if (dwError == NET_LUM_NETWORK_RECV_TIMEOUT) {
        return TRUE; // the keep-alive decides
    }
    if (pData == nullptr || dwDataLen == 0 || dwError != NET_LUM_NOERROR) {
        // Closed or failed: receiving ends here, and the owner hears of it once.
        m_bRecvEnded.store(TRUE);
        m_dwLastError.store(dwError != NET_LUM_NOERROR ? dwError : (DWORD)NET_LUM_SOCKETCLOSE_ERROR);
        PostWork(&CMqttServerSession::ErrorWorkProc,
                 "[%d]CMqttServerSession::ProMqttClientDataCB, bPostPrivateError CoreBase_PostWorkToRelatedThreadPool "
                 "Failed");
        return FALSE;
    }
    m_dwRecvTimeOutCount.store(0);
    CoreBase_WriteTagLog(5,
                         "[%d]CMqttServerSession::ResetTimoutCounter, m_dwRecvTimeOutCount[%d], "
                         "m_dwTimeoutLimitCount[%d]",
                         iIndex, 0, (int)m_dwTimeoutLimitCount.load());
    CoreBase_SetLastError(NET_LUM_NOERROR);
    if (!m_Parser.ParseByteStream(pData, dwDataLen)) {
        // An oversized or unallocatable frame ends the stream.
        m_bRecvEnded.store(TRUE);
        int iError = CoreBase_GetLastError();
        m_dwLastError.store(iError != 0 ? (DWORD)iError : (DWORD)NET_LUM_DATA_ERROR);
        PostWork(&CMqttServerSession::ErrorWorkProc,
                 "[%d]CMqttServerSession::ProMqttClientDataCB, bPostPrivateError CoreBase_PostWorkToRelatedThreadPool "
                 "Failed");
        return FALSE;
    }
    if (!m_bRunning.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CMqttServerSession::ProMqttClientDataCB, 2 Stopping", iIndex);
        return FALSE;
    }
    return PostWork(&CMqttServerSession::FrameWorkProc,
                    "[%d]CMqttServerSession::ProMqttClientDataCB, CoreBase_PostWorkToRelatedThreadPool Failed");
}

BOOL CMqttServerSession::PostWork(void (*fnWork)(void*), const char* szFailLine)
{
    if (!m_bRunning.load()) {
        return FALSE;
    }
    m_iPostTaskCount.fetch_add(1);
    if (!CoreBase_PostWorkToRelatedThreadPool(m_hRelatedPool, this, 0, (DWORD)m_iThreadIndex, fnWork, 0)) {
        m_iPostTaskCount.fetch_sub(1);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, szFailLine, GetIndex());
        return FALSE;
    }
    return TRUE;
}

BOOL CMqttServerSession::LockForWork()
{
    CMqttServerMgr* pMgr = GetMqttServerMgr();
    if (pMgr == nullptr) {
        return FALSE;
    }
    for (int iTry = 0; !pMgr->TryReadLockMember(GetIndex()); ++iTry) {
        if (!m_bRunning.load()) {
            return FALSE;
        }
        if (iTry < WORK_LOCK_SPINS) {
            std::this_thread::yield();
        } else {
            VDL_Sleep(WORK_LOCK_RETRY_MS);
        }
    }
    return TRUE;
}

void CMqttServerSession::UnlockForWork()
{
    CMqttServerMgr* pMgr = GetMqttServerMgr();
    if (pMgr != nullptr) {
        pMgr->ReadUnlockMember(GetIndex());
    }
}

void CMqttServerSession::FrameWorkProc(void* pData)
{
    CMqttServerSession* pSession = static_cast<CMqttServerSession*>(pData);
    if (pSession->LockForWork()) {
        CoreBase_SetLastError(NET_LUM_NOERROR);
        if (!pSession->ProcessFrameData()) {
            int iError = CoreBase_GetLastError();
            pSession->m_dwLastError.store(iError != 0 ? (DWORD)iError : (DWORD)NET_LUM_DATA_ERROR);
            if (pSession->m_bRunning.load()) {
                pSession->PostPrivateError(pSession->m_dwLastError.load());
            }
        }
        pSession->UnlockForWork();
    }
    pSession->m_iPostTaskCount.fetch_sub(1);
}

void CMqttServerSession::ErrorWorkProc(void* pData)
{
    CMqttServerSession* pSession = static_cast<CMqttServerSession*>(pData);
    UINT64 qwStart = VDL_GetTimeTick();
    if (pSession->LockForWork()) {
        pSession->PostPrivateError(pSession->m_dwLastError.load());
        pSession->UnlockForWork();
    }
    if (VDL_GetTimeTick() - qwStart > MQTT_SLOW_WORK_MS) {
        Utils_Assert();
    }
    pSession->m_iPostTaskCount.fetch_sub(1);
}

/* ---------------------------------------------------------------- keep-alive */

int CMqttServerSession::HeartbeatProxy(void* pUser)
{
    CMqttServerSession* pSession = static_cast<CMqttServerSession*>(pUser);
    if (pSession == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerSession::HeartbeatProxy, NULL == pSession");
        return 0;
    }
    if (pSession->DoExchange() == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[%d]CMqttServerSession::HeartbeatProxy, DoExchange Failed",
                          pSession->GetIndex());
        return 0;
    }
    return 1;
}

int CMqttServerSession::DoExchange()
{
    int iIndex = GetIndex();
    if (!m_bRunning.load()) {
        return 1;
    }
    if (m_pLongCtrl == nullptr || !m_pLongCtrl->HasCreateLink() || m_bCloseCallBack.load()) {
        CoreBase_WriteTagLog(5, "[%d]CMqttServerSession::DoExchange Failed, Link Closed, m_bCloseCallBack[%d]", iIndex,
                             (int)m_bCloseCallBack.load());
        return 1;
    }
    CMqttServerMgr* pMgr = GetMqttServerMgr();
    if (m_bPreSession.load() && pMgr != nullptr && VDL_GetTimeTick() - m_qwAcceptTick >= pMgr->GetPreSessionTimeout()) {
        AbortPreSession();
        PostPrivateError(NET_LUM_NETWORK_RECV_TIMEOUT);
        return 0;
    }
    DWORD dwCount = m_dwRecvTimeOutCount.fetch_add(1) + 1;
    DWORD dwLimit = m_dwTimeoutLimitCount.load();
    if (dwCount >= dwLimit) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::DoExchange, Timeout, Callback MSG_PRIVATE_ERROR, "
                          "m_dwRecvTimeOutCnt[%d] >= m_dwLimitCnt[%d]",
                          iIndex, (int)dwCount, (int)dwLimit);
        PostPrivateError(NET_LUM_NETWORK_RECV_TIMEOUT);
        return 0;
    }
    return 1;
}

} // namespace Marlo
