/*
 * Runs one accepted connection from start to stop. Start takes the parameters, enters the session
 * in the manager's ledger of connections without a completed new link, and opens a long link. Its
 * data passes through RecvDataCallbackStatic to RecvDataCallback, which handles the new link,
 * creates the processor and feeds it the stream. A timer tick watches for a late first packet and
 * for silence, and failures end in a report to the application or an asynchronous destroy.
 * m_mutexState serialises receives and ticks, while m_lockProcessor keeps Stop from deleting the
 * processor during a receive.
 */
#include "CoreSMSSession.h"

#include "BaseServer.h"
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Link.h"
#include "CoreSMSGlobalCtrl.h"
#include "CoreSMSServer.h"
#include "CoreSessionManager.h"
#include "LongLinkPrivate.h"
#include "MsgCallBack.h"
#include "TimerProxy.h"

#include <exception>
#include <string.h>

namespace {
// The two limits reach differently far. TakeSessionParam copies this one into a session at its
// start, so a change touches only later sessions; the first-packet limit below is read at each
// check and also moves the deadline of sessions already waiting.
std::atomic<DWORD> g_dwTimeoutLimit{INTER_SMS_SESSION_TIMEOUT_LIMIT};
std::atomic<DWORD> g_dwFirstPacketTimeout{INTER_SMS_FIRST_PACKET_TIMEOUT};
// Per thread, because several links can receive at the same time; null when the thread is in no
// session's callback.
thread_local NETTirel::CCoreSMSSession* t_pCallbackSession = nullptr;
/* Per handle: the reports posted but not yet delivered. A session does not give its handle back before
 * its reports reached the application, so a report never meets a later session of the same handle.
 * Read without the session table. */
struct HANDLE_REPORTS {
    std::atomic<int> iInFlight{0};
};
HANDLE_REPORTS g_struHandleReports[INTER_SMS_MAX_SESSION_NUM];

// Gives null for a handle outside the table, so callers must test the result; a report of such a
// handle is posted without being counted.
HANDLE_REPORTS* HandleReports(int iHandle)
{
    return iHandle >= 0 && iHandle < INTER_SMS_MAX_SESSION_NUM ? &g_struHandleReports[iHandle] : nullptr;
}

/* The report the calling thread is delivering to the application. */
thread_local const INTER_MODULE_EXCEPTION* t_pDeliveredReport = nullptr;

/* The longest a stopping session waits for its reports; a lost report must not hold it for ever. */
const DWORD REPORT_WAIT_LIMIT_MS = 5000;

} // namespace

namespace NETTirel {

void CCoreSMSSession::SetTimeoutLimit(DWORD dwMs)
{
    g_dwTimeoutLimit.store(dwMs);
}

DWORD CCoreSMSSession::GetTimeoutLimit()
{
    return g_dwTimeoutLimit.load();
}

void CCoreSMSSession::SetFirstPacketTimeout(DWORD dwMs)
{
    g_dwFirstPacketTimeout.store(dwMs);
}

DWORD CCoreSMSSession::GetFirstPacketTimeout()
{
    return g_dwFirstPacketTimeout.load();
}

CCoreSMSSession* CCoreSMSSession::GetCallbackSession()
{
    return t_pCallbackSession;
}

CCoreSMSSession::CCoreSMSSession()
    : m_bStoping(FALSE), m_pProcessor(nullptr), m_iTimerProxyID(-1), m_bRegisterTimer(FALSE), m_pLongCtrl(nullptr),
      m_qwLastRecvTick(VDL_GetTimeTick()), m_bCallbackReported(FALSE), m_bNewLinkParsed(FALSE), m_dwReportCount(0),
      m_pAdmittedBy(nullptr), m_dwGeneration(0), m_iNewLinkState(NEW_LINK_NONE), m_qwAcceptTick(0)
{
    memset(&m_struSessionParam, 0, sizeof(m_struSessionParam));
    // A zero left by the memset would read as the server with index 0.
    m_struSessionParam.iServerHandle = -1;
    memset(m_bySessionKey, 0, sizeof(m_bySessionKey));
}

// Serves sessions that never started as well as stopped ones, since each step copes with what is
// already gone. The ledger is left first, while the session is still whole.
CCoreSMSSession::~CCoreSMSSession()
{
    /* a session whose start failed was never stopped */
    LeaveLedger();
    if (m_pLongCtrl != nullptr) {
        delete m_pLongCtrl;
        m_pLongCtrl = nullptr;
    }
    CCoreSMSProcessor* pProcessor = m_pProcessor.exchange(nullptr);
    delete pProcessor;
    /* buffers of a new-link step whose processor never came */
    CCoreSMSProcessor::FreePrivatePublicKey(&m_struSessionParam);
    // A plain memset on memory that is about to die may be optimised away and leave the key
    // behind; explicit_bzero is not.
    explicit_bzero(m_bySessionKey, sizeof(m_bySessionKey));
}

// The copy has to come first because it overwrites the whole block; the session's own fields are
// then set on top. The key pointer leads to a member array, so it lives exactly as long as the
// session and must not be freed.
void CCoreSMSSession::TakeSessionParam(const INTER_SMS_SESSION_PARAM* pSessionParam)
{
    memcpy(&m_struSessionParam, pSessionParam, sizeof(m_struSessionParam));
    m_struSessionParam.iHandle = GetIndex();
    m_struSessionParam.pSession = this;
    m_struSessionParam.pSessionKey = m_bySessionKey;
    m_struSessionParam.dwSessionKeyLen = INTER_SMS_SESSION_KEY_LEN;
    m_struSessionParam.dwTimeoutLimit = g_dwTimeoutLimit.load();
    m_struSessionParam.bCheckTimeout = TRUE;
    m_qwLastRecvTick.store(VDL_GetTimeTick());
    /* before the link runs: the application may stop the session from its first callback */
    m_dwGeneration.store(SMS_NextGeneration());
}

// The order carries the start: parameters, then a place in the ledger, then the link, because data
// can arrive as soon as CreateLongLink resumes the receive thread. When a step returns FALSE, the
// ledger entry and the link object made so far are left to the destructor.
BOOL CCoreSMSSession::Start(UINT64 qwStartParam)
{
    const INTER_SMS_SESSION_PARAM* pSessionParam = reinterpret_cast<const INTER_SMS_SESSION_PARAM*>(qwStartParam);
    if (pSessionParam == nullptr) {
        CoreBase_Assert();
        return FALSE;
    }
    TakeSessionParam(pSessionParam);
    /* nothing may fail once the link receives: the socket would then be closed twice */
    CCoreSessionManager* pSessionManager = GetSMSSessionManager();
    if (pSessionManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSSession::::Start, NULL == pSessionManager", GetIndex());
        return FALSE;
    }
    if (!AdmitPreSession(pSessionManager)) {
        return FALSE;
    }
    if (!CreateLongLink(ENUM_LINK_TYPE_TCP, "CCoreSMSSession::CreateLongLink", 1, nullptr, nullptr, nullptr)) {
        return FALSE;
    }
    FinishStart(pSessionManager);
    return TRUE;
}

BOOL CCoreSMSSession::CreateLongLink(DWORD dwLinkType, const char* szWhere, BYTE byVerifyMode, char* pCertFile,
                                     char* pKeyFile, char* pCAFile)
{
    INTER_LINK_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    struCond.enumLinkType = dwLinkType;
    struCond.dwServerMode = ENUM_SERVER_TCP;
    struCond.sock = m_struSessionParam.hSocket;
    struCond.struExtend.byLinkRole = INTER_LINK_ROLE_ACCEPTED;
    struCond.struExtend.bySyncSend = 1;
    struCond.struExtend.byVerifyMode = byVerifyMode;
    struCond.struExtend.pUserCertificateFile = pCertFile;
    struCond.struExtend.pUserPrivateKeyFile = pKeyFile;
    struCond.struExtend.pCACertificateFile = pCAFile;
    try {
        m_pLongCtrl = new (-1) Marlo::CLongLinkPrivate();
    } catch (const std::exception&) {
        m_pLongCtrl = nullptr;
    }
    if (m_pLongCtrl == nullptr) {
        CoreBase_Assert();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, New CLongLinkPrivate Failed", GetIndex(), szWhere);
        return FALSE;
    }
    if (!m_pLongCtrl->CreateGeneralLink(&struCond, TRUE)) {
        /* the link leaves the socket with the server link */
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, CreateGeneralLink Async Failed", GetIndex(), szWhere);
        return FALSE;
    }
    // The callback is installed and enabled before the thread is resumed, so the first bytes find
    // a receiver. The chain stops at the first step that fails.
    if (!m_pLongCtrl->StartRecvThread(RecvDataCallbackStatic, this, INTER_SMS_LONG_LINK_BUF_SIZE) ||
        !m_pLongCtrl->SetDataCallbackEnable(TRUE) || !m_pLongCtrl->ResumeRecvThread()) {
        // Lets go of the socket without closing it, because after a failed start it still belongs
        // to the server link. A second close could hit a descriptor number already reused by
        // another connection.
        m_pLongCtrl->RestSocketByNoClose();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, m_pLongCtrl[0x%X] StartRecvThread Failed", GetIndex(), szWhere,
                          (unsigned)(uintptr_t)m_pLongCtrl);
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]%s, SUCC, sock[%d], m_pLongCtrl[0x%X]", GetIndex(), szWhere,
                      (int)m_struSessionParam.hSocket, (unsigned)(uintptr_t)m_pLongCtrl);
    return TRUE;
}

BOOL CCoreSMSSession::AdmitPreSession(CCoreSessionManager* pSessionManager)
{
    char szAddr[INTER_SMS_ADDR_TEXT_LEN] = {0};
    WORD wPort = 0;
    /* a peer whose address cannot be read counts with the other unknown ones */
    CCoreSMSProcessor::GetRemoteAddress(m_struSessionParam.hSocket, szAddr, sizeof(szAddr), &wPort);
    return AdmitPreSession(pSessionManager, szAddr, wPort);
}

// The state becomes pending before the ledger call, because the session can be chosen for eviction
// from the moment it is listed, and TryEvict works only on a pending one. m_pAdmittedBy is set
// only after success, so LeaveLedger does nothing for a session that was turned away.
BOOL CCoreSMSSession::AdmitPreSession(CCoreSessionManager* pSessionManager, const char* szAddr, WORD wPort)
{
    m_qwAcceptTick = VDL_GetTimeTick();
    m_iNewLinkState.store(NEW_LINK_PENDING);
    if (!pSessionManager->AdmitPreSession(this, szAddr)) {
        m_iNewLinkState.store(NEW_LINK_NONE);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSSession::Start, AdmitPreSession Failed, Addr[%s:%d]",
                          GetIndex(), szAddr, wPort);
        return FALSE;
    }
    m_pAdmittedBy.store(pSessionManager);
    return TRUE;
}

// One atomic exchange decides between eviction and new-link work. It succeeds only from pending,
// so a session that is busy with a block, or already has its new link, cannot be evicted.
BOOL CCoreSMSSession::TryEvict()
{
    int iExpected = NEW_LINK_PENDING;
    return m_iNewLinkState.compare_exchange_strong(iExpected, NEW_LINK_EVICTED) ? TRUE : FALSE;
}

// The result says whether the receive may go on; *pbEntered says whether this call made the
// session busy and so owes a LeaveNewLinkWork. A session whose new link is done gets TRUE with
// *pbEntered FALSE, an evicted one gets FALSE.
BOOL CCoreSMSSession::EnterNewLinkWork(BOOL* pbEntered)
{
    *pbEntered = FALSE;
    int iState = m_iNewLinkState.load();
    if (iState == NEW_LINK_PENDING && m_iNewLinkState.compare_exchange_strong(iState, NEW_LINK_BUSY)) {
        *pbEntered = TRUE;
        return TRUE;
    }
    /* a failed exchange leaves the state that won it: only an eviction can */
    return iState != NEW_LINK_EVICTED ? TRUE : FALSE;
}

// Done is final and gives up the ledger place. Without a successful new link the session returns
// to pending, so a peer that sends its request in small pieces can still be evicted between them
// and stays under the first-packet limit.
void CCoreSMSSession::LeaveNewLinkWork()
{
    if (m_struSessionParam.bNewLinkSucc) {
        m_iNewLinkState.store(NEW_LINK_DONE);
        LeaveLedger();
        return;
    }
    m_iNewLinkState.store(NEW_LINK_PENDING);
}

// The receive path, the tick, Stop and the destructor can all come here. The exchange hands the
// manager pointer to just one of them, so LeavePreSession runs once per admission.
void CCoreSMSSession::LeaveLedger()
{
    CCoreSessionManager* pManager = m_pAdmittedBy.exchange(nullptr);
    if (pManager != nullptr) {
        pManager->LeavePreSession(this);
    }
}

// The age counts from admission and must exceed the limit: with an accept tick of 1000 and a limit
// of 3000, tick 4000 is in time and 4001 is late. This alone does not show that the session is
// still waiting, so the caller pairs it with TryEvict.
BOOL CCoreSMSSession::IsFirstPacketLate()
{
    return VDL_GetTimeTick() - m_qwAcceptTick > g_dwFirstPacketTimeout.load() ? TRUE : FALSE;
}

void CCoreSMSSession::FinishStart(CCoreSessionManager* pSessionManager)
{
    m_iTimerProxyID = pSessionManager->GetTimerProxyID();
    /* a failed registration is only logged: the session then runs without time-out */
    RegisterToTimerProxy();
}

// The order is the point: new receives are refused, the processor gets its stop while the link is
// open, the timer and then the link end, and only then is the processor deleted. The caller must
// not hold m_mutexState, because unregistering waits for a running tick and that tick needs the
// mutex.
BOOL CCoreSMSSession::Stop()
{
    m_bStoping = TRUE;
    BOOL bServerRunning = TRUE;
    CCoreSMSServerManager* pServerManager = GetSMSServerManager();
    if (pServerManager != nullptr) {
        bServerRunning = pServerManager->IsServerRunning(m_struSessionParam.iServerHandle);
    }
    CCoreSMSProcessor* pProcessor = m_pProcessor.load();
    if (pProcessor != nullptr) {
        /* the link is still open: a stop request can still go out */
        pProcessor->Stop(bServerRunning);
    }
    UnRegisterToTimerProxy();
    if (m_pLongCtrl != nullptr && m_pLongCtrl->HasCreateLink()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CCoreSMSSession::Stop, m_pLongCtrl[0x%X] Stop, bServerRunning[%d]",
                          GetIndex(), (unsigned)(uintptr_t)m_pLongCtrl, bServerRunning);
        if (!bServerRunning) {
            m_pLongCtrl->SetServerClosed();
        }
        m_pLongCtrl->SetLinkForceClose();
        m_pLongCtrl->Stop();
    }
    // Waits for receives that hold the read lock and may be using the processor. One that gets the
    // read lock later sees m_bStoping set and leaves the processor alone.
    if (m_lockProcessor.WriteLock()) {
        pProcessor = m_pProcessor.exchange(nullptr);
        delete pProcessor;
        m_lockProcessor.WriteUnlock();
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSSession::Stop, WriteLock Failed, syserror[%d]", GetIndex(),
                          CoreBase_GetSysLastError());
        pProcessor = m_pProcessor.exchange(nullptr);
        delete pProcessor;
    }
    /* nothing receives or ticks any more */
    LeaveLedger();
    /* the handle goes back only when the application has its reports */
    WaitReportsDelivered();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CCoreSMSSession::Stop, Finish", GetIndex());
    return TRUE;
}

int CCoreSMSSession::GetServerHandle()
{
    return m_struSessionParam.iServerHandle;
}

// The processor is created by RecvDataCallback from received data, so a send before that finds
// none and returns -1. A server that is no longer running refuses with NET_LUM_PARAM_ERROR.
int CCoreSMSSession::SendData(void* pVoiceData)
{
    CCoreSMSServerManager* pServerManager = GetSMSServerManager();
    if (pServerManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSSession::SendData, GetSMSServerManager Failed, iServerHandle[%d]", GetIndex(),
                          m_struSessionParam.iServerHandle);
        return -1;
    }
    if (!pServerManager->IsServerRunning(m_struSessionParam.iServerHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSSession::SendData, Server is Stopping or Stopped, iServerHandle[%d]", GetIndex(),
                          m_struSessionParam.iServerHandle);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    CCoreSMSProcessor* pProcessor = m_pProcessor.load();
    if (pProcessor == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSSession::SendData1, Error", GetIndex());
        return -1;
    }
    return pProcessor->SendStreamData(pVoiceData);
}

int CCoreSMSSession::SendData2(BYTE* pData, DWORD dwDataLen)
{
    (void)pData;
    (void)dwDataLen;
    CoreBase_Assert();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSSession::SendData2, Error", GetIndex());
    return -1;
}

// iUserID holds the session handle, by which WaitReportsDelivered and CSessionReportScope match a
// report to its counter. The error comes from the thread's last error, so a caller with a specific
// code must set it before the report is filled.
void CCoreSMSSession::FillException(INTER_MODULE_EXCEPTION* pException, BYTE byCallbackType, DWORD dwModuleType)
{
    memset(pException, 0, sizeof(*pException));
    pException->dwModuleType = dwModuleType;
    pException->dwExceptionType = byCallbackType;
    pException->iUserID = GetIndex();
    /* an end is no failure: the thread's code belongs to an earlier event */
    pException->dwError =
        byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END ? (DWORD)NET_LUM_NOERROR : (DWORD)CoreBase_GetLastError();
    pException->pCbData = m_struSessionParam.fnDataCB;
    pException->pUser = m_struSessionParam.pDataUser;
    pException->byWayType = m_struSessionParam.byWayType;
    pException->byMode = m_struSessionParam.byMode;
}

// A processor for which IsTircastSession holds is told directly on this thread; other reports are
// posted. m_dwReportCount rises on both ways, which is how RecvDataCallback notices that the block
// in hand was already reported.
void CCoreSMSSession::TellApplication(INTER_MODULE_EXCEPTION* pException, BYTE byCallbackType)
{
    ++m_dwReportCount;
    CCoreSMSProcessor* pProcessor = m_pProcessor.load();
    if (pProcessor != nullptr && pProcessor->IsTircastSession()) {
        pProcessor->StreamDataCallBack(byCallbackType, 0, nullptr, 0);
        return;
    }
    CCoreSMSGlobalCtrl* pCtrl = GetSMSCoreGlobalCtrl();
    HANDLE_REPORTS* pReports = HandleReports(GetIndex());
    if (pReports != nullptr) {
        // Counted before the post, because another thread may deliver the report and count it down
        // before PostModuleException returns. A failed post takes the count back, or Stop would
        // wait for a report that never comes.
        ++pReports->iInFlight;
    }
    if ((pCtrl == nullptr || !pCtrl->PostModuleException(pException)) && pReports != nullptr) {
        --pReports->iInFlight;
    }
}

// Chooses between telling the application and removing the session. A multi session with a
// completed new link and a data callback, or one whose processor has its new link, is reported and
// left standing; otherwise the session is destroyed. m_bCallbackReported lets one report through
// until a good receive re-arms it.
void CCoreSMSSession::AsyncDestroyOrCallback(BYTE byCallbackType)
{
    // Receives and ticks already hold this mutex when they come here, so it must be one that the
    // same thread can lock again.
    VDL_Guard guard(&m_mutexState);
    INTER_MODULE_EXCEPTION struException;
    CCoreSMSProcessor* pProcessor = m_pProcessor.load();
    if (m_struSessionParam.bNewLinkSucc && m_struSessionParam.bMulti && m_struSessionParam.fnDataCB != nullptr) {
        FillException(&struException, byCallbackType, ENUM_ZEPA_SMS_MODULE_TYPE_MULTI);
        if (m_bCallbackReported.exchange(TRUE)) {
            return;
        }
        TellApplication(&struException, byCallbackType);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]CCoreSMSSession::AsyncDestroyOrCallback, Multi, fnDataCB, byCallbackType[%d]",
                          GetIndex(), byCallbackType);
        return;
    }
    if (pProcessor != nullptr && pProcessor->IsNewLinkSucc()) {
        FillException(&struException, byCallbackType, m_struSessionParam.byWayType);
        if (m_bCallbackReported.exchange(TRUE)) {
            return;
        }
        TellApplication(&struException, byCallbackType);
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_DBG,
            "[%d]CCoreSMSSession::AsyncDestroyOrCallback, Processor StreamDataCallBack, byCallbackType[%d]", GetIndex(),
            byCallbackType);
        return;
    }
    DestroySelfAsync();
    CoreBase_WriteLog(
        ENUM_LOG_LEVEL_DBG,
        "[%d]CCoreSMSSession::AsyncDestroyOrCallback, DestroyAsync, bNewLinkSucc[%d], bMulti[%d], fnDataCB[0x%X], "
        "byCallbackType[%d], m_pProcessor[0x%X]",
        GetIndex(), m_struSessionParam.bNewLinkSucc, m_struSessionParam.bMulti,
        (unsigned)(uintptr_t)m_struSessionParam.fnDataCB, byCallbackType, (unsigned)(uintptr_t)pProcessor);
}

// Used when ParseNewLink fails although bNewLinkSucc is already set. Unlike
// AsyncDestroyOrCallback, which does one or the other, this both reports and destroys.
void CCoreSMSSession::ReportAcceptedFailure()
{
    /* the application holds the handle but will get no stream: it hears once, and the session goes */
    VDL_Guard guard(&m_mutexState);
    INTER_MODULE_EXCEPTION struException;
    FillException(&struException, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION, ENUM_ZEPA_SMS_MODULE_TYPE_MULTI);
    if (!m_bCallbackReported.exchange(TRUE)) {
        TellApplication(&struException, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION);
    }
    DestroySelfAsync();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "[%d]CCoreSMSSession::AsyncDestroyOrCallback, Accepted, DestroyAsync, error[%d]", GetIndex(),
                      (int)struException.dwError);
}

// The destroy has to be asynchronous: the caller stands in a receive or a tick, and a direct Stop
// would wait for that same tick or for the read lock this thread holds. The generation goes along
// because the handle number can later belong to another session.
void CCoreSMSSession::DestroySelfAsync()
{
    CCoreSessionManager* pSessionManager = GetSMSSessionManager();
    if (pSessionManager != nullptr) {
        pSessionManager->DestroyAsync(GetIndex(), GetGeneration());
    }
}

int CCoreSMSSession::ProcessStream(void* pPacket)
{
    (void)pPacket;
    return -1;
}

// Entry for calls from the long link. The stop flag is tested early to turn calls away without
// locking, and again under the read lock, because Stop may have deleted the processor in between.
// Locks are taken in the order m_lockProcessor, then m_mutexState; other code that needs both must
// keep it.
BOOL CCoreSMSSession::RecvDataCallbackStatic(void* pUser, BYTE* pData, DWORD dwDataLen, DWORD dwStatus)
{
    CCoreSMSSession* pSession = static_cast<CCoreSMSSession*>(pUser);
    if (pSession == nullptr) {
        return FALSE;
    }
    int iServerHandle = pSession->m_struSessionParam.iServerHandle;
    CCoreSMSServerManager* pServerManager = GetSMSServerManager();
    if (pServerManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreSMSSession::RecvDataCallbackStatic, GetSMSServerManager Failed, iServerHandle[%d]",
                          iServerHandle);
        return FALSE;
    }
    if (pSession->m_bStoping.load() || !pServerManager->IsServerRunning(iServerHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreSMSSession::RecvDataCallbackStatic, Server is Stopping or Stopped, iServerHandle[%d]",
                          iServerHandle);
        return FALSE;
    }
    if (!pSession->m_lockProcessor.ReadLock()) {
        return FALSE;
    }
    BOOL bRet = FALSE;
    if (!pSession->m_bStoping.load()) {
        // The previous value is kept and put back, so a callback nested inside another session's
        // callback does not wipe the outer one.
        CCoreSMSSession* pOuter = t_pCallbackSession;
        t_pCallbackSession = pSession;
        {
            VDL_Guard guard(&pSession->m_mutexState);
            BOOL bEntered = FALSE;
            if (dwStatus == NET_LUM_NETWORK_RECV_TIMEOUT) {
                /* a receive time-out brings no data: it must not hold the session busy when the ledger
                 * needs its place */
                bRet = pSession->RecvDataCallback(pData, dwDataLen, dwStatus);
            } else if (pSession->EnterNewLinkWork(&bEntered)) {
                /* an evicted session takes nothing more: its destroy is on the way */
                bRet = pSession->RecvDataCallback(pData, dwDataLen, dwStatus);
                if (bEntered) {
                    pSession->LeaveNewLinkWork();
                }
            }
        }
        t_pCallbackSession = pOuter;
    }
    pSession->m_lockProcessor.ReadUnlock();
    return bRet;
}

// A block passes up to four stages: new link (multi sessions, until parsed), protocol type,
// processor, stream. A failure in the first three sets bFailed and skips the rest; a failed stream
// call falls through to the same ending, which reports or destroys and returns FALSE. Runs with
// m_mutexState held by RecvDataCallbackStatic.
BOOL CCoreSMSSession::RecvDataCallback(BYTE* pData, DWORD dwDataLen, DWORD dwStatus)
{
    CCoreSMSServerManager* pServerManager = GetSMSServerManager();
    if (pServerManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSSession::RecvDataCallback, GetSMSServerManager Failed, iServerHandle[%d]",
                          GetIndex(), m_struSessionParam.iServerHandle);
        return -1;
    }
    if (m_bStoping.load() || !pServerManager->IsServerRunning(m_struSessionParam.iServerHandle)) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CCoreSMSSession::RecvDataCallback, Session or Server is Stopping, iServerHandle[%d], m_bStoping[%d]",
            GetIndex(), m_struSessionParam.iServerHandle, m_bStoping.load());
        return -1;
    }
    if (dwStatus == NET_LUM_NETWORK_RECV_TIMEOUT) {
        /* silence is judged by the timer */
        return TRUE;
    }
    if (dwStatus == 0) {
        /* a failure of this block reports its own code, not one an earlier event left */
        CoreBase_SetLastError(NET_LUM_NOERROR);
    }
    int iParseResult = ENUM_SMS_NEW_LINK_ACCEPTED;
    BOOL bFailed = FALSE;
    BYTE* pRest = pData;
    DWORD dwRestLen = dwDataLen;
    if (dwStatus != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSSession::RecvDataCallback, Failed, dwStatus[%d]", GetIndex(),
                          (int)dwStatus);
        bFailed = TRUE;
    }
    if (!bFailed && m_struSessionParam.bMulti && !m_bNewLinkParsed) {
        DWORD dwParsed = 0;
        iParseResult = ParseNewLink(pData, dwDataLen, &dwParsed);
        // An incomplete request is no failure. m_bNewLinkParsed stays unset, so the next block
        // goes to ParseNewLink again before any processor exists.
        if (iParseResult == ENUM_SMS_NEW_LINK_NEED_MORE) {
            return TRUE;
        }
        if (iParseResult != ENUM_SMS_NEW_LINK_ACCEPTED) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSSession::RecvDataCallback, ParseNewLink Failed, enumStatus[%d]", GetIndex(),
                              iParseResult);
            bFailed = TRUE;
        } else if (dwParsed > dwDataLen) {
            CoreBase_Assert();
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSSession::RecvDataCallback, dwParsedDataLength[%d] > dwRecvDataLenTemp[%d]",
                              GetIndex(), (int)dwParsed, (int)dwDataLen);
            bFailed = TRUE;
        } else {
            m_bNewLinkParsed = TRUE;
            // Only the bytes behind the request are stream data: a 300-byte block with 120 bytes
            // parsed leaves 180. A request that fills the block leaves 0, and that empty rest goes
            // to ProcessStream even when bKdw is set.
            pRest = pData + dwParsed;
            dwRestLen = dwDataLen - dwParsed;
        }
    }
    if (!bFailed && !CCoreSMSProcessor::ParseProtocolType(&m_struSessionParam, pData, dwDataLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSSession::RecvDataCallback, ParseProtocolType Failed",
                          GetIndex());
        CoreBase_Assert();
        bFailed = TRUE;
    }
    if (!bFailed && m_pProcessor.load() == nullptr && !CreateProcessor()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSSession::RecvDataCallback, CreateProcessor Failed",
                          GetIndex());
        CoreBase_Assert();
        bFailed = TRUE;
    }
    if (!bFailed) {
        /* only a time stamp for the silence check: no fence on every read */
        m_qwLastRecvTick.store(VDL_GetTimeTick(), std::memory_order_relaxed);
        CCoreSMSProcessor* pProcessor = m_pProcessor.load();
        // Compared after the stream call. If the processor reported during this block, the count
        // has moved, say from 2 to 3, and the report flag stays set so that the same end is not
        // told twice.
        DWORD dwReportsBefore = m_dwReportCount;
        BOOL bRet = m_struSessionParam.bKdw && dwRestLen > 0 ? pProcessor->ProcessKDWStream(pRest, dwRestLen)
                                                             : pProcessor->ProcessStream(pRest, dwRestLen);
        if (bRet) {
            /* a good receive re-arms the report, unless this very block was reported (the device's end) */
            if (m_dwReportCount == dwReportsBefore && m_bCallbackReported.load(std::memory_order_relaxed)) {
                m_bCallbackReported = FALSE;
            }
            return bRet;
        }
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "[%d]CCoreSMSSession::RecvDataCallback exception, dwStatus[%d], bNewLinkSucc[%d]", GetIndex(),
                      (int)dwStatus, m_struSessionParam.bNewLinkSucc);
    if (dwStatus != 0) {
        // Has to precede the report, since FillException copies the thread's last error into it.
        CoreBase_SetLastError((int)dwStatus);
    }
    if (iParseResult == ENUM_SMS_NEW_LINK_FAILED && m_struSessionParam.bNewLinkSucc) {
        ReportAcceptedFailure();
    } else {
        AsyncDestroyOrCallback(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION);
    }
    return FALSE;
}

// This version knows no request format and fails, so a multi session that relies on it ends at its
// first data block.
int CCoreSMSSession::ParseNewLink(BYTE* pData, DWORD dwDataLen, DWORD* pdwParsedDataLen)
{
    (void)pData;
    (void)dwDataLen;
    (void)pdwParsedDataLen;
    CoreBase_Assert();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSSession::ParseNewLink, Error", GetIndex());
    return ENUM_SMS_NEW_LINK_FAILED;
}

// This version makes no processor, which RecvDataCallback treats as a failure of the block; a
// working session needs one that stores m_pProcessor and returns TRUE.
BOOL CCoreSMSSession::CreateProcessor()
{
    CoreBase_Assert();
    return FALSE;
}

// TRUE also covers the cases with nothing to do: no timer proxy, or already registered.
// m_bRegisterTimer is set only after success, so that UnRegisterToTimerProxy acts only on a
// registration that was made.
BOOL CCoreSMSSession::RegisterToTimerProxy()
{
    if (m_iTimerProxyID == -1 || m_bRegisterTimer) {
        return TRUE;
    }
    TIMER_PROXY_SESSION struSession;
    memset(&struSession, 0, sizeof(struSession));
    struSession.dwSessionIndex = (DWORD)GetIndex();
    struSession.bAutoDel = 0;
    // Comes back as pUser at each tick, so the registration must be gone before the session is
    // freed; Stop sees to that.
    struSession.pUserData = this;
    struSession.fnDataCallBack = TimerProxyCallbackStatic;
    if (!CoreBase_RigisterTimerProxy(m_iTimerProxyID, &struSession)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSSession::RegisterToTimerProxy, Failed, iTimerProxyID[%d], error[%d]", GetIndex(),
                          m_iTimerProxyID, CoreBase_GetLastError());
        return FALSE;
    }
    m_bRegisterTimer = TRUE;
    return TRUE;
}

void CCoreSMSSession::UnRegisterToTimerProxy()
{
    if (m_bRegisterTimer) {
        /* waits for a tick of this session that is running */
        CoreBase_UnRigisterTimerProxy(m_iTimerProxyID, GetIndex());
        m_bRegisterTimer = FALSE;
    }
}

int CCoreSMSSession::TimerProxyCallbackStatic(void* pUser)
{
    CCoreSMSSession* pSession = static_cast<CCoreSMSSession*>(pUser);
    if (pSession == nullptr) {
        return 0;
    }
    return pSession->OnTimerProxyTimeout();
}

// A tick stops at its first finding, in the order eviction, late first packet, silence, failed
// heartbeat. The late first packet destroys the session without a report, because no new link has
// been completed that the application could know of.
BOOL CCoreSMSSession::OnTimerProxyTimeout()
{
    VDL_Guard guard(&m_mutexState);
    if (m_iNewLinkState.load() == NEW_LINK_EVICTED) {
        /* its destroy is on the way */
        return TRUE;
    }
    /* claimed the way an eviction claims it, so the tick never holds the session busy for the ledger */
    if (IsFirstPacketLate() && TryEvict()) {
        /* it takes no more data, so that no new link can come after the destroy was asked for */
        LeaveLedger();
        CoreBase_SetLastError(NET_LUM_NETWORK_RECV_TIMEOUT);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSSession::OnTimerProxyTimeout, First packet timeout, dwFirstPacketTimeout[%d]",
                          GetIndex(), (int)g_dwFirstPacketTimeout.load());
        DestroySelfAsync();
        return FALSE;
    }
    // Receives renew the stamp under m_mutexState, which this tick holds, so it cannot move
    // between the two reads and wrap the unsigned difference. With a limit of 60000 and the last
    // block at 100000, tick 160000 is still quiet and 160001 counts as silence.
    UINT64 qwSilent = VDL_GetTimeTick() - m_qwLastRecvTick.load();
    if (m_struSessionParam.bCheckTimeout && qwSilent > m_struSessionParam.dwTimeoutLimit) {
        // Set first because the report copies it. While the silence lasts, later ticks come here
        // again, but m_bCallbackReported holds back a repeated report.
        CoreBase_SetLastError(NET_LUM_NETWORK_RECV_TIMEOUT);
        AsyncDestroyOrCallback(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSSession::OnTimerProxyTimeout, Recv timeout, dwTimeoutLimit[%d]", GetIndex(),
                          (int)m_struSessionParam.dwTimeoutLimit);
        return FALSE;
    }
    CCoreSMSProcessor* pProcessor = m_pProcessor.load();
    if (m_struSessionParam.bKdwHeartBeat && pProcessor != nullptr && !pProcessor->SendHeartBeat(0)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSSession::OnTimerProxyTimeout, SendHeartBeat Failed",
                          GetIndex());
        return FALSE;
    }
    return TRUE;
}

const INTER_MODULE_EXCEPTION* CCoreSMSSession::GetDeliveredReport()
{
    return t_pDeliveredReport;
}

// Answers for the calling thread and not for one particular session: it is true inside a receive
// callback as well as during the delivery of a report.
BOOL CCoreSMSSession::IsInSessionCallback()
{
    return t_pCallbackSession != nullptr || t_pDeliveredReport != nullptr ? TRUE : FALSE;
}

// Polls the counter that TellApplication raises and CSessionReportScope lowers. Keeping Stop here
// keeps the handle from being reused while an old report could still reach the application under
// it.
void CCoreSMSSession::WaitReportsDelivered()
{
    HANDLE_REPORTS* pReports = HandleReports(GetIndex());
    if (pReports == nullptr) {
        return;
    }
    /* the report this thread delivers is one of them */
    const INTER_MODULE_EXCEPTION* pOwn = t_pDeliveredReport;
    // A report that this very thread is delivering cannot finish while the thread waits here, so
    // it is allowed to remain: with 1 in flight and iOwn 1 the loop ends at once. With 3 in flight
    // it waits for the other two. Delivering another session's report gives 0.
    int iOwn = pOwn != nullptr && pOwn->iUserID == GetIndex() ? 1 : 0;
    UINT64 qwStart = VDL_GetTimeTick();
    while (pReports->iInFlight.load() > iOwn) {
        if (VDL_GetTimeTick() - qwStart > REPORT_WAIT_LIMIT_MS) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSSession::Stop, Reports not delivered[%d]", GetIndex(),
                              pReports->iInFlight.load() - iOwn);
            break;
        }
        VDL_Sleep(1);
    }
}

// Marks the thread as being in pSession's callback for the life of the scope; the outer session is
// remembered so that scopes can nest.
CSessionCallbackScope::CSessionCallbackScope(CCoreSMSSession* pSession) : m_pOuter(t_pCallbackSession)
{
    t_pCallbackSession = pSession;
}

CSessionCallbackScope::~CSessionCallbackScope()
{
    t_pCallbackSession = m_pOuter;
}

CSessionReportScope::CSessionReportScope(const INTER_MODULE_EXCEPTION* pException)
    : m_pException(pException), m_pOuter(t_pDeliveredReport)
{
    t_pDeliveredReport = pException;
}

// The report counts as delivered when the scope ends, which can release a Stop waiting in
// WaitReportsDelivered. The test for a count above zero keeps a report that was not counted from
// driving the counter negative.
CSessionReportScope::~CSessionReportScope()
{
    t_pDeliveredReport = m_pOuter;
    HANDLE_REPORTS* pReports = m_pException != nullptr ? HandleReports(m_pException->iUserID) : nullptr;
    if (pReports != nullptr && pReports->iInFlight.load() > 0) {
        --pReports->iInFlight;
    }
}

} // namespace NETTirel
