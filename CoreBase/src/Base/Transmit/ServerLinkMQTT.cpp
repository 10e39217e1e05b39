// The MQTT server link: accepts through an embedded TCP link, makes an MQTT session of every socket and
// raises each session event to its owner; slows accepting as the session table fills.
#include "ServerLinkMQTT.h"

#include "ComInterfaceCoreBase_SSL.h"
#include "CoreGlobalCtrlBase.h"
#include "MqttServerMgr.h"
#include "Utils_Assert.h"

#include <new>

namespace Marlo {

namespace {
// Stands in for a zero dwLinkTimeOut and reaches each session as its send timeout.
const DWORD MQTT_LINK_TIMEOUT_A = 5000;
// Stands in for a zero dwRecvTimeOut and reaches each session as its alive timeout.
const DWORD MQTT_LINK_TIMEOUT_B = 90000;
// Fixed for every session; the start condition has no say in it.
const DWORD MQTT_LINK_INTERVAL = 5000;
// Byte offset in struOwnerInfo of a four-byte value (bytes 8 to 11). It is read from the accept
// event into the session parameters, and FillEvent writes the session's value back at the same
// place.
const DWORD OWNER_VALUE_OFFSET = 8;
const DWORD OWNER_CRYPTO_OFFSET = 17;
const DWORD OWNER_THREAD_OFFSET = 20;

// Returns a pointer into the string's own buffer, so it holds only while that string is alive and
// unchanged. An empty string becomes null, which undoes what CopyPath does with a null path.
char* PathOrNull(std::string& str)
{
    return str.empty() ? nullptr : &str[0];
}

// Building a std::string from a null pointer is undefined, so null is stored as an empty string.
std::string CopyPath(const char* p)
{
    return p != nullptr ? std::string(p) : std::string();
}
} // namespace

// The embedded link is stopped before it is deleted, because its accept callback uses both this
// object and m_pTcp. After an earlier Stop, CloseLink does nothing more here and only the delete
// remains.
CServerLinkMQTT::~CServerLinkMQTT()
{
    CloseLink();
    delete m_pTcp;
    m_pTcp = nullptr;
}

BOOL CServerLinkMQTT::Start(UINT64 qwStartParam)
{
    const INTER_SERVER_LINK_COND* pCond = TakeStartCond(qwStartParam, "CServerLinkMQTT");
    if (pCond == nullptr) {
        return FALSE;
    }
    // The owner's callback must be in place before CreateMqttLink, since a connection can arrive
    // and raise events before Start returns.
    SetCallBack(pCond->fnServerDataCB, pCond->pUser);
    if (!CreateMqttLink(pCond)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::Start, CreateMqttLink Failed, Addr[%s:%d]",
                          GetIndex(), m_szIP, m_wPort);
        return FALSE;
    }
    m_byManagerMode = pCond->byManagerMode;
    SetRunning(TRUE);
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkMQTT::Start, SUCC, Addr[%s:%d], m_byManagerMode[%d]",
                         GetIndex(), m_szIP, m_wPort, m_byManagerMode);
    return TRUE;
}

/* Every check and setting comes first; the embedded link starts listening last, so a failure never leaves
 * a listener that accepted connections behind. TLS is checked only when asked for. */
BOOL CServerLinkMQTT::CreateMqttLink(const INTER_SERVER_LINK_COND* pCond)
{
    // The scan ends one byte past the limit, so an overlong or unterminated address is caught
    // without reading further. A null address counts as length 0 and passes.
    size_t uIPLen = pCond->pLocalIP != nullptr ? strnlen(pCond->pLocalIP, SERVER_LINK_IP_LEN + 1) : 0;
    if (uIPLen > SERVER_LINK_IP_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::CreateMqttLink, Invalid dwLocalIPLen[%d]",
                          GetIndex(), (int)uIPLen);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Only the exact value 1 turns TLS on; any other value gives plain MQTT.
    m_byTls = pCond->struOwnerInfo[SERVER_LINK_MQTT_TLS_OFFSET] == 1 ? 1 : 0;
    if (m_byTls) {
        // The paths are copied because ServerDataCallBack needs them for every later connection,
        // long after the caller's condition may be gone.
        m_byVerifyMode = pCond->struExtend.byVerifyMode;
        m_strCertFile = CopyPath(pCond->struExtend.pUserCertificateFile);
        m_strKeyFile = CopyPath(pCond->struExtend.pUserPrivateKeyFile);
        m_strCAFile = CopyPath(pCond->struExtend.pCACertificateFile);
        // A trial object, destroyed at once: if TLS objects cannot be created, the start fails
        // here instead of at each connection.
        CSSLTransInterface* pTrans = CoreBase_CreateSSLTrans();
        if (pTrans == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CServerLinkMQTT::CreateMqttLink, CoreBase_CreateSSLTrans Failed, error[%d]",
                              CoreBase_GetLastError());
            return FALSE;
        }
        CoreBase_DestroySSLTrans(pTrans);
    }
    // Zero means "use the default": a dwLinkTimeOut of 0 gives 5000, while 3000 stays 3000.
    m_dwTimeOutA = pCond->dwLinkTimeOut != 0 ? pCond->dwLinkTimeOut : MQTT_LINK_TIMEOUT_A;
    m_dwTimeOutB = pCond->dwRecvTimeOut != 0 ? pCond->dwRecvTimeOut : MQTT_LINK_TIMEOUT_B;
    m_dwInterval = MQTT_LINK_INTERVAL;
    if (GetMqttServerMgr() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::CreateMqttLink, GetMqttServerMgr Failed",
                          GetIndex());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }

    INTER_SERVER_LINK_COND stTcp;
    // Fields not set below, such as the timeouts and certificate paths, reach the TCP link as
    // zero; TLS settings go to the MQTT sessions instead.
    memset(&stTcp, 0, sizeof(stTcp));
    stTcp.pLocalIP = pCond->pLocalIP;
    stTcp.wPort = pCond->wPort;
    stTcp.byProType = ENUM_LINK_TYPE_TCP;
    stTcp.byManagerMode = 1;
    // Accepted sockets come back to ServerDataCallBack with this object as pUser, so this object
    // must outlive the running TCP link.
    stTcp.fnServerDataCB = &CServerLinkMQTT::ServerDataCallBack;
    stTcp.pUser = this;
    memcpy(stTcp.struOwnerInfo, pCond->struOwnerInfo, sizeof(stTcp.struOwnerInfo));
    m_pTcp = new (-1) CServerLinkTCP();
    if (m_pTcp == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // The TCP link gets this link's index before it starts. CloseLink later closes the sessions by
    // that same index.
    m_pTcp->SetIndex(GetIndex());
    // Callbacks may fire from here on and they dereference m_pTcp, so the member is assigned
    // before this call. On failure it goes back to null, which makes CloseLink and the destructor
    // skip it.
    if (!m_pTcp->Start(reinterpret_cast<UINT64>(&stTcp))) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::Start, Start Server Failed, error[%d], Addr[%s:%d]",
                          GetIndex(), CoreBase_GetLastError(), m_szIP, m_wPort);
        delete m_pTcp;
        m_pTcp = nullptr;
        return FALSE;
    }
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[0x%X]CServerLinkMQTT::Start, SUCC, m_iListenHandle[%d], Addr[%s:%d]",
                         (unsigned)(uintptr_t)this, GetIndex(), m_szIP, m_wPort);
    return TRUE;
}

// There is nothing to open here, as Start has already set the embedded link listening.
BOOL CServerLinkMQTT::OpenLink()
{
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkMQTT::OpenLink", GetIndex());
    return TRUE;
}

void CServerLinkMQTT::CloseLink()
{
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkMQTT::CloseLink, Addr[%s:%d]", GetIndex(), m_szIP,
                         m_wPort);
    // The exchange lets the shutdown run once, even when Stop is followed by the destructor.
    // Testing m_pTcp first leaves the flag alone on a link that never started. Once it is set,
    // SendData and SetInfo refuse further work.
    if (m_pTcp != nullptr && m_bDestroyLink.exchange(1) == 0) {
        // The listener stops before the sessions are closed, so that no newly accepted session is
        // added after the sweep.
        m_pTcp->Stop();
        Interim_MqttServerCloseByListen(GetIndex());
    }
}

// Ends listening and closes the sessions but keeps the TCP object, which only the destructor
// frees.
BOOL CServerLinkMQTT::Stop()
{
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkMQTT::Stop, Addr[%s:%d]", GetIndex(), m_szIP, m_wPort);
    SetRunning(FALSE);
    CloseLink();
    return TRUE;
}

int CServerLinkMQTT::CloseSessionHandle(int iMQTTHandle)
{
    // Negative handles and the largest positive int are refused. For any other handle the result
    // is 0, whatever the close itself reports.
    if (iMQTTHandle < 0 || iMQTTHandle == 0x7FFFFFFF) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::CloseSessionHandle, Invalid iMQTTHandle[%d]",
                          GetIndex(), iMQTTHandle);
        return -1;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkMQTT::CloseSessionHandle, iMQTTHandle[%d]", GetIndex(),
                      iMQTTHandle);
    Interim_MqttServerClose(iMQTTHandle);
    return 0;
}

int CServerLinkMQTT::SendData(const INTER_SERVER_SEND_DATA* pSendData)
{
    // A null request takes the same exit as a closed link; the logged flag tells them apart, being
    // 0 when only the request was null.
    if (m_bDestroyLink.load() != 0 || pSendData == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkMQTT::SendData, Link has been destoryed, m_bDestroyLink[%d]", GetIndex(),
                          m_bDestroyLink.load());
        return -1;
    }
    // iAcceptHandle is the MQTT session handle that FillEvent placed in the owner's event. The
    // result is passed back unchanged, and only -1 is logged.
    int iRet = Interim_MqttServerSend(pSendData->iAcceptHandle, pSendData->byMsgType, pSendData->pData,
                                      pSendData->dwDataLen, pSendData->byNaked);
    if (iRet == -1) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CServerLinkMQTT::SendData, Interim_MqttServerSend Failed, iAcceptHandle[%d], msgType[%d], "
            "iBufLen[%d], byNaked[%d]",
            GetIndex(), pSendData->iAcceptHandle, pSendData->byMsgType, (int)pSendData->dwDataLen, pSendData->byNaked);
    }
    return iRet;
}

int CServerLinkMQTT::SetInfo(int iMQTTHandle, DWORD dwCommand, void* pBuf, int iLen)
{
    if (m_bDestroyLink.load() == 0 && iMQTTHandle != -1) {
        return Interim_MqttServerSetInfo(iMQTTHandle, dwCommand, pBuf, (DWORD)iLen);
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "[%d]CServerLinkMQTT::SetInfo, Link Destoryed or Invalid Handle[%d], dwCommand[%d]", GetIndex(),
                      iMQTTHandle, (int)dwCommand);
    return -1;
}

// Acts on the session that most recently raised an event, as recorded by RecvDataCallback. A
// handle of -1 is reported as a call made in the wrong order.
BOOL CServerLinkMQTT::EnlargeBufferSize(DWORD dwSndMult, DWORD dwRcvMult)
{
    // Read once, so the check, the call and the logs all use one handle even if another event
    // stores a new one meanwhile.
    int iHandle = m_iAcceptHandle.load();
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::EnlargeBufferSize, Invalid m_iAcceptHandle[%d]",
                          GetIndex(), iHandle);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    if (!Interim_MqttServerSetBuffSize(iHandle, dwSndMult, dwRcvMult)) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CServerLinkMQTT::EnlargeBufferSize, Interim_MqttServerSetBuffSize Failed, m_iAcceptHandle[%d]",
            GetIndex(), iHandle);
        return FALSE;
    }
    CoreBase_WriteTagLog(
        SERVER_LINK_LOG_TAG,
        "[%d]CServerLinkMQTT::EnlargeBufferSize, SUCC, m_iAcceptHandle[%d], dwSndMult[%d], dwRcvMult[%d]", GetIndex(),
        iHandle, (int)dwSndMult, (int)dwRcvMult);
    return TRUE;
}

// Picks the accept wait from how full the session table is, testing the highest band first. With a
// total of 1000, a count of 700 gives 5, 800 gives 15, 900 gives 25 and 1000 gives 100. Below 700
// the current request is returned untouched, so a wait set by the owner survives.
int CServerLinkMQTT::BackPressureWait(DWORD dwCurrent, DWORD dwTotal, int iCurrentRequest)
{
    if (dwCurrent <= dwTotal / 2) {
        return iCurrentRequest;
    }
    // Widened before multiplying: a 32-bit count times 10 would wrap from 429,496,730 upwards. A
    // total of 0 with a non-zero count lands in the full case.
    QWORD qwCurrent = dwCurrent;
    if (qwCurrent >= dwTotal) {
        return 100;
    }
    if (qwCurrent * 10 >= (QWORD)dwTotal * 9) {
        return 25;
    }
    if (qwCurrent * 10 >= (QWORD)dwTotal * 8) {
        return 15;
    }
    if (qwCurrent * 10 >= (QWORD)dwTotal * 7) {
        return 5;
    }
    return iCurrentRequest;
}

// Runs for each socket the TCP link accepts. Returns 1 only once a session has been created for
// it, and 0 on every refusal.
int CServerLinkMQTT::ServerDataCallBack(void* pUser, INTER_R_LINK_DATA* pData)
{
    CServerLinkMQTT* pLink = static_cast<CServerLinkMQTT*>(pUser);
    if (pLink == nullptr || pData == nullptr) {
        CoreBase_SetLastError(NET_LUM_NETWORK_RECV_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkMQTT::ServerDataCallBack, NULL == pUserData");
        return 0;
    }
    if (pData->dwMsgType != ENUM_R_LINK_STATUS_NEW) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::ServerDataCallBack, Invalid dwMsgType[%d]",
                          pLink->GetIndex(), (int)pData->dwMsgType);
        return 0;
    }
    CMqttServerMgr* pMgr = GetMqttServerMgr();
    if (pMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::ServerDataCallBack, GetMqttServerMgr Failed",
                          pLink->GetIndex());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return 0;
    }
    int iRequest = pLink->m_pTcp->GetSleepRequest();
    // The count is taken before this socket gets its session. With 899 of 1000 in use the wait is
    // 15, although this connection may bring the table to 900.
    int iWait = BackPressureWait(pMgr->GetCurrNum(), pMgr->GetTotalNum(), iRequest);
    if (iWait != iRequest) {
        pLink->m_pTcp->SetSleepRequest(iWait);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkMQTT::ServerDataCallBack, SetWait[%d]", pLink->GetIndex(),
                          iWait);
    }
    INTER_MQTT_SERVER_PARAM stParam;
    memset(&stParam, 0, sizeof(stParam));
    stParam.sockHandle = pData->sockAccept;
    stParam.dwSendTimeOut = pLink->m_dwTimeOutA;
    stParam.dwAliveTimeOut = pLink->m_dwTimeOutB;
    stParam.dwIntervalTime = pLink->m_dwInterval;
    stParam.iListenHandle = pData->iLinkHandle;
    // The session reports to RecvDataCallback with this link as pUser, so the link must stay alive
    // while its sessions can raise events.
    stParam.fnCB = &CServerLinkMQTT::RecvDataCallback;
    stParam.pUser = pLink;
    if (pLink->m_byTls) {
        // These pointers refer to the link's own strings. Without TLS they stay null and
        // byMQTTType stays 0 from the memset.
        stParam.pCertFile = PathOrNull(pLink->m_strCertFile);
        stParam.pKeyFile = PathOrNull(pLink->m_strKeyFile);
        stParam.pCAFile = PathOrNull(pLink->m_strCAFile);
        stParam.byVerifyMode = pLink->m_byVerifyMode;
        stParam.byMQTTType = 1;
    }
    // Copied bytewise because the value sits inside a byte array, where DWORD alignment is not a
    // given.
    memcpy(&stParam.dwServerLinkValue, pData->struOwnerInfo + OWNER_VALUE_OFFSET, sizeof(DWORD));
    int iHandle = pMgr->Create(&stParam);
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttListenSession::ServerDataCallBack, Create Failed, error[%d], socket[%d], "
                          "iListenHandle[%d]",
                          pLink->GetIndex(), CoreBase_GetLastError(), (int)pData->sockAccept, pData->iLinkHandle);
        return 0;
    }
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                         "[%d]CMqttListenSession::ServerDataCallBack, Create SUCC, socket[%d], iMQTTHandle[%d], "
                         "iListenHandle[%d]",
                         pLink->GetIndex(), (int)pData->sockAccept, iHandle, pData->iLinkHandle);
    return 1;
}

// Translates session information into the link event the owner understands. Payload, user property
// and session are passed as addresses, not copies, so they must stay valid while the owner handles
// the event.
void CServerLinkMQTT::FillEvent(INTER_R_LINK_DATA* pEvent, int iMQTTHandle, const INTER_MQTT_MSG_INFO* pInfo) const
{
    // Every session event carries the status NEW; the owner tells them apart by byMqttFlag, which
    // holds the message type, and dwError, which holds the session's status.
    InitEvent(pEvent, ENUM_R_LINK_STATUS_NEW, ENUM_LINK_TYPE_MQTT);
    pEvent->iAcceptHandle = iMQTTHandle;
    SetEventStreamHandle(pEvent, -1);
    // Gives the owner a function and its matching pUser for changing the accept wait. The
    // const_cast is needed because this method is const while the proxy alters the embedded link.
    pEvent->fnMqttFunc = reinterpret_cast<void*>(&CServerLinkMQTT::SetServerLinkInfoProxy);
    pEvent->pMqttPtr = const_cast<CServerLinkMQTT*>(this);
    pEvent->dwError = pInfo->dwStats;
    pEvent->byMqttFlag = (BYTE)pInfo->byMsgType;
    pEvent->dwDataLen = pInfo->dwDataLen;
    pEvent->pData = static_cast<BYTE*>(pInfo->pData);
    // The fixed-size copies here take their length from the destination, so each source array must
    // be at least that large.
    memcpy(pEvent->szDeviceID, pInfo->szClientID, sizeof(pEvent->szDeviceID));
    memcpy(pEvent->byExtraArea, pInfo->szUserName, sizeof(pEvent->byExtraArea));
    pEvent->dwMqttValue = pInfo->dwOwnerFlag;
    memcpy(pEvent->byResultArea, pInfo->byRes2, sizeof(pEvent->byResultArea));
    pEvent->dwSequence = pInfo->dwMessageID;
    memcpy(pEvent->szRemoteIP, pInfo->szRemoteIP, sizeof(pEvent->szRemoteIP));
    pEvent->wRemotePort = pInfo->wRemotePort;
    memcpy(pEvent->szLocalIP, pInfo->szLocalIP, sizeof(pEvent->szLocalIP));
    pEvent->wLocalPort = pInfo->wLocalPort;
    memcpy(pEvent->szMqttText, pInfo->szTopic, sizeof(pEvent->szMqttText));
    // A topic that fills the buffer would arrive without a terminator; it loses its last character
    // instead.
    pEvent->szMqttText[sizeof(pEvent->szMqttText) - 1] = '\0';
    pEvent->u64MqttValue[0] = reinterpret_cast<UINT64>(pInfo->pUserProperty);
    pEvent->u64MqttValue[1] = reinterpret_cast<UINT64>(pInfo->fnSetInfo);
    pEvent->u64MqttValue[2] = reinterpret_cast<UINT64>(pInfo->pSession);
    pEvent->struOwnerInfo[OWNER_CRYPTO_OFFSET] = pInfo->byCryptoType;
    pEvent->byMqttFlag1 = pInfo->byOwnerByte;
    pEvent->byMqttFlag2 = pInfo->byMqtt5;
    memcpy(pEvent->struOwnerInfo + OWNER_VALUE_OFFSET, &pInfo->dwServerLinkValue, sizeof(DWORD));
    memcpy(pEvent->struOwnerInfo + OWNER_THREAD_OFFSET, &pInfo->dwThreadIndex, sizeof(DWORD));
}

int CServerLinkMQTT::RecvDataCallback(int iMQTTHandle, INTER_MQTT_MSG_INFO* pInfo, void* pUser)
{
    CServerLinkMQTT* pLink = static_cast<CServerLinkMQTT*>(pUser);
    if (pInfo == nullptr || pLink == nullptr) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CServerLinkMQTT::RecvDataCallback, Invalid Param, pData[0x%X], pUserData[0x%X], iMQTTHandle[%d]",
            (unsigned)(uintptr_t)pInfo, (unsigned)(uintptr_t)pUser, iMQTTHandle);
        return 0;
    }
    // Stored before the event is raised, so an owner that calls EnlargeBufferSize from inside its
    // callback reaches this session.
    pLink->m_iAcceptHandle.store(iMQTTHandle);
    INTER_R_LINK_DATA stEvent;
    pLink->FillEvent(&stEvent, iMQTTHandle, pInfo);
    return pLink->PushDataToCallBack(&stEvent);
}

// Called by the owner through the pointers set in FillEvent. It accepts one command, the accept
// wait, and answers -1 to anything else.
int CServerLinkMQTT::SetServerLinkInfoProxy(DWORD dwCommand, void* pValue, DWORD dwLen, void* pUser)
{
    CServerLinkMQTT* pLink = static_cast<CServerLinkMQTT*>(pUser);
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkMQTT::SetServerLinkInfoProxy, pSession NULL");
        return -1;
    }
    // A buffer longer than an int is accepted, but only its leading int is read.
    if (dwCommand != SERVER_LINK_MQTT_CMD_SET_WAIT || pValue == nullptr || dwLen < sizeof(int) ||
        pLink->m_pTcp == nullptr) {
        return -1;
    }
    int iWait = 0;
    memcpy(&iWait, pValue, sizeof(iWait));
    // The value lasts until an accept finds the table at 70% or more. An owner's 40 becomes 15 at
    // the next accept with 850 of 1000 in use, but stays 40 at 600.
    pLink->m_pTcp->SetSleepRequest(iWait);
    return 0;
}

} // namespace Marlo
