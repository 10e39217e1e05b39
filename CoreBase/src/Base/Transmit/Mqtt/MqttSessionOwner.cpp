// The contract between an MQTT session and its owner: the events and their records, and the SetInfo
// commands with which the owner steers the session.
#include "MqttServerSession.h"
#include "Utils.h"
#include "Utils_Assert.h"

namespace Marlo {

namespace {
// Index of the session whose owner callback is running on this thread, or -1 outside any callback.
// CallOwner sets and restores it.
thread_local int t_iCallbackSession = -1;
// The exact length MQTT_CMD_SETINFO_ALIVE_PARAM insists on, although only the first two DWORDs of
// the buffer are read.
const DWORD ALIVE_PARAM_LEN = 32;
/* A PUBLISH whose topic holds this is acknowledged but not handed to the owner. */
const char* const DISCARD_TOPIC_MARK = "/1100/";

// Copies at most dwOutSize - 1 characters and then terminates, so a 16-byte field takes 15.
// dwOutSize must be at least 1, since 0 would wrap around in the subtraction.
void CopyTextBounded(char* szOut, DWORD dwOutSize, const char* szIn)
{
    size_t n = strnlen(szIn, dwOutSize - 1);
    memcpy(szOut, szIn, n);
    szOut[n] = '\0';
}

// Reads a 16-bit number in network byte order: the bytes 0x01 0x02 give 258. Two readable bytes
// are required, so callers check for a length of 2 first.
WORD ReadWord(const BYTE* p)
{
    return (WORD)((p[0] << 8) | p[1]);
}
} // namespace

int CMqttServerSession::GetCallbackSession()
{
    return t_iCallbackSession;
}

// Used for both kinds of event record. No lock is taken: Start reads the addresses before the
// keep-alive is registered and before the link receives.
void CMqttServerSession::FillAddresses(INTER_MQTT_MSG_INFO* pInfo)
{
    CopyTextBounded(pInfo->szRemoteIP, sizeof(pInfo->szRemoteIP), m_szRemoteIP);
    pInfo->wRemotePort = m_wRemotePort;
    CopyTextBounded(pInfo->szLocalIP, sizeof(pInfo->szLocalIP), m_szLocalIP);
    pInfo->wLocalPort = m_wLocalPort;
    pInfo->dwServerLinkValue = m_stParam.dwServerLinkValue;
}

// Fills what the events of PostMqttMessage have in common. The caller has zeroed the record, and
// FillEventData may still change single fields afterwards.
void CMqttServerSession::FillCommon(INTER_MQTT_MSG_INFO* pInfo, DWORD dwType, DWORD dwStats)
{
    pInfo->dwStats = dwStats;
    pInfo->byMsgType = dwType;
    // The texts hold up to 256 bytes; the record's fields keep room for their terminator.
    {
        // SetInfo writes the key under the same mutex. The block ends before the owner is called,
        // so a SetInfo made from inside the callback can take the mutex.
        VDL_Guard guard(&m_TextMutex);
        CopyTextBounded(pInfo->szClientID, sizeof(pInfo->szClientID), m_szClientID);
        CopyTextBounded(pInfo->szUserName, sizeof(pInfo->szUserName), m_szUserName);
        pInfo->byCryptoType = m_bKeySet.load() ? m_stKey.byCryptoType : 0;
    }
    pInfo->dwOwnerFlag = m_dwOwnerFlag.load();
    FillAddresses(pInfo);
    pInfo->byOwnerByte = m_byOwnerByte.load();
    pInfo->dwThreadIndex = (DWORD)m_iThreadIndex;
}

int CMqttServerSession::CallOwner(INTER_MQTT_MSG_INFO* pInfo)
{
    // Callbacks can nest on one thread. If session 3's callback leads to one for session 7, the
    // index reads 7 inside the inner call and 3 again after it, which a plain reset to -1 would
    // lose.
    int iPrevious = t_iCallbackSession;
    t_iCallbackSession = GetIndex();
    int iRet = m_stParam.fnCB(GetIndex(), pInfo, m_stParam.pUser);
    t_iCallbackSession = iPrevious;
    return iRet;
}

// Describes the stored CONNECT, not the frame being handled. The fields are handed over as pointer
// and length without a copy or an added terminator, so the owner must go by the lengths.
void CMqttServerSession::FillConnectInfo(INTER_MQTT_CONNECT_INFO* pConnect)
{
    const INTER_MQTT_FRAME& st = m_stConnect;
    pConnect->byStandardMQTT = st.byStandardMQTT;
    pConnect->wKeepAlive = st.wKeepAlive;
    // Without a will message the pointer and length keep the zeros PostMqttMessage put there.
    if (st.stSlot[MQTT_SLOT_WILL_MESSAGE].dwLen > 0) {
        pConnect->pWillMessage = const_cast<BYTE*>(FieldOf(&st, st.stSlot[MQTT_SLOT_WILL_MESSAGE]));
        pConnect->wWillMessageLen = (WORD)st.stSlot[MQTT_SLOT_WILL_MESSAGE].dwLen;
    }
    if (st.byStandardMQTT == 1 || st.byStandardMQTT == 2) {
        pConnect->pClientID = const_cast<BYTE*>(FieldOf(&st, st.stSlot[MQTT_SLOT_CLIENT_ID]));
        pConnect->wClientIDLen = (WORD)st.stSlot[MQTT_SLOT_CLIENT_ID].dwLen;
        pConnect->pUserName = const_cast<BYTE*>(FieldOf(&st, st.stSlot[MQTT_SLOT_USER_NAME]));
        pConnect->wUserNameLen = (WORD)st.stSlot[MQTT_SLOT_USER_NAME].dwLen;
        pConnect->pPassword = const_cast<BYTE*>(FieldOf(&st, st.stSlot[MQTT_SLOT_PASSWORD]));
        pConnect->wPasswordLen = (WORD)st.stSlot[MQTT_SLOT_PASSWORD].dwLen;
    }
    if (st.byStandardMQTT == 2) {
        const INTER_MQTT_SLOT& stMax = st.stProperty[MQTT_PROPERTY_TOPIC_ALIAS_MAX];
        // The property counts only when it is exactly two bytes long. Otherwise the maximum is 0,
        // which in MQTT 5 means that the client accepts no topic aliases.
        const BYTE* pMax = stMax.dwLen == 2 ? FieldOf(&st, stMax) : nullptr;
        pConnect->wTopicAliasMax = pMax != nullptr ? ReadWord(pMax) : 0;
        pConnect->pAuthMethod = const_cast<BYTE*>(FieldOf(&st, st.stProperty[MQTT_PROPERTY_AUTH_METHOD]));
        pConnect->wAuthMethodLen = (WORD)st.stProperty[MQTT_PROPERTY_AUTH_METHOD].dwLen;
        pConnect->pAuthData = const_cast<BYTE*>(FieldOf(&st, st.stProperty[MQTT_PROPERTY_AUTH_DATA]));
        pConnect->wAuthDataLen = (WORD)st.stProperty[MQTT_PROPERTY_AUTH_DATA].dwLen;
    }
}

/* FALSE: the PUBLISH is not posted (discarded topic or unknown alias); it is still acknowledged. */
BOOL CMqttServerSession::FillPublishInfo(INTER_MQTT_MSG_INFO* pInfo, INTER_MQTT_FRAME* pFrame,
                                         INTER_MQTT_USER_PROPERTY_BLOCK* pProps)
{
    // The slots are shared between packet types: for a PUBLISH the client ID slot holds the topic
    // and the will message slot holds the payload.
    const INTER_MQTT_SLOT& stTopic = pFrame->stSlot[MQTT_SLOT_CLIENT_ID];
    const BYTE* pTopic = FieldOf(pFrame, stTopic);
    // Leaves the last byte of the 256-byte topic field at its zero, which terminates the text. A
    // topic of 300 bytes is handed over as its first 255.
    DWORD dwTopicLen = stTopic.dwLen < 255 ? stTopic.dwLen : 255;
    if (pTopic != nullptr && dwTopicLen > 0) {
        memcpy(pInfo->szTopic, pTopic, dwTopicLen);
    }
    if (strstr(pInfo->szTopic, DISCARD_TOPIC_MARK) != nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]CMqttServerSession::PostMqttMessage, Discarded type[%d][%s], dwStats[%d] topic[%s]",
                          GetIndex(), MSG_PUBLISH, Utils_GetMqttMsgTypeName(MSG_PUBLISH), 0, pInfo->szTopic);
        return FALSE;
    }
    WORD wAlias = 0;
    if (pFrame->byStandardMQTT == 2) {
        const INTER_MQTT_SLOT& stAlias = pFrame->stProperty[MQTT_PROPERTY_TOPIC_ALIAS];
        const BYTE* pAlias = stAlias.dwLen == 2 ? FieldOf(pFrame, stAlias) : nullptr;
        wAlias = pAlias != nullptr ? ReadWord(pAlias) : 0;
        // In MQTT 5 a topic sent together with an alias defines the mapping, while an empty topic
        // with an alias refers to an earlier one. Both the received topic and the output field are
        // therefore passed. Alias 0 stands for no alias and skips the lookup.
        if (wAlias != 0 &&
            !ProcMQTTTopicAlias(wAlias, reinterpret_cast<const char*>(pTopic), dwTopicLen, pInfo->szTopic, 256)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CMqttServerSession::PostMqttMessage, ProcMQTTTopicAlias Failed, wTopicAlias[%d], "
                              "szTopic[%s]",
                              GetIndex(), wAlias, pInfo->szTopic);
            return FALSE;
        }
        pInfo->byMqtt5 = 1;
        // Keeps the loop within the entry limit; properties beyond it are not passed on.
        DWORD dwNum = pFrame->dwUserPropertyNum < MQTT_MAX_USER_PROPERTY_NUM ? pFrame->dwUserPropertyNum
                                                                             : MQTT_MAX_USER_PROPERTY_NUM;
        for (DWORD i = 0; i < dwNum; ++i) {
            const INTER_MQTT_USER_PROPERTY& stProp = pFrame->stUserProperty[i];
            pProps->struEntry[i].pKey = const_cast<BYTE*>(FieldOf(pFrame, stProp.stKey));
            pProps->struEntry[i].dwKeyLen = stProp.stKey.dwLen;
            pProps->struEntry[i].pValue = const_cast<BYTE*>(FieldOf(pFrame, stProp.stValue));
            pProps->struEntry[i].dwValueLen = stProp.stValue.dwLen;
        }
        pProps->dwUserPropertyNum = dwNum;
        pProps->wTopicAlias = wAlias;
        // The block is a local of PostMqttMessage, so the owner may use it only until its callback
        // returns.
        pInfo->pUserProperty = pProps;
    }
    const INTER_MQTT_SLOT& stPayload = pFrame->stSlot[MQTT_SLOT_WILL_MESSAGE];
    pInfo->pData = const_cast<BYTE*>(FieldOf(pFrame, stPayload));
    // A missing payload gets length 0, so a null pointer is not paired with a length.
    pInfo->dwDataLen = pInfo->pData != nullptr ? stPayload.dwLen : 0;
    pInfo->dwMessageID = pFrame->wMessageID;
    return TRUE;
}

/* FALSE: the event is not posted. */
BOOL CMqttServerSession::FillEventData(INTER_MQTT_MSG_INFO* pInfo, DWORD dwType, INTER_MQTT_FRAME* pFrame,
                                       INTER_MQTT_CONNECT_INFO* pConnect, INTER_MQTT_AUTH_INFO* pAuth,
                                       INTER_MQTT_USER_PROPERTY_BLOCK* pProps)
{
    // Types without a case of their own go out with the common fields alone. MSG_AUTH,
    // MSG_UNSUBSCRIBE and the ordinary MSG_SUBSCRIBE path read pFrame directly, so their callers
    // must pass a frame when they get that far.
    switch (dwType) {
    case MSG_CONNECT:
        FillConnectInfo(pConnect);
        pInfo->pData = pConnect;
        pInfo->dwDataLen = sizeof(*pConnect);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF,
                          "[%d]CMqttServerSession::PostMqttMessage, MSG_CONNECT, wKeepAlive[%d], wWillLength[%d]",
                          GetIndex(), pConnect->wKeepAlive, pConnect->wWillMessageLen);
        return TRUE;
    case MSG_PUBLISH:
        return pFrame != nullptr && FillPublishInfo(pInfo, pFrame, pProps);
    case MSG_SUBSCRIBE:
    case MSG_UNSUBSCRIBE:
        // With byStandardMQTT 0 and a will message in the CONNECT, the subscribe event carries
        // that will message instead of anything from the SUBSCRIBE frame.
        if (dwType == MSG_SUBSCRIBE && m_stConnect.pBuffer != nullptr &&
            m_stConnect.stSlot[MQTT_SLOT_WILL_MESSAGE].dwLen > 0 && m_stConnect.byStandardMQTT == 0) {
            // The member makes later events carry the flag. The record needs it too, because
            // FillCommon has already copied the earlier value.
            m_dwOwnerFlag.store(1);
            pInfo->dwOwnerFlag = 1;
            pInfo->pData = const_cast<BYTE*>(FieldOf(&m_stConnect, m_stConnect.stSlot[MQTT_SLOT_WILL_MESSAGE]));
            pInfo->dwDataLen = pInfo->pData != nullptr ? m_stConnect.stSlot[MQTT_SLOT_WILL_MESSAGE].dwLen : 0;
            return TRUE;
        }
        // Reached with byStandardMQTT 0 by every UNSUBSCRIBE, and by a SUBSCRIBE whose CONNECT had
        // no will message. The owner is not called and PostMqttMessage returns 0.
        if (m_stConnect.byStandardMQTT != 1 && m_stConnect.byStandardMQTT != 2) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_INF,
                "[%d]CMqttServerSession::PostMqttMessage, Discarded type[%d][%s], dwStats[%d] m_fnCB[0x%X]", GetIndex(),
                (int)dwType, Utils_GetMqttMsgTypeName((int)dwType), 0, (unsigned)(uintptr_t)m_stParam.fnCB);
            return FALSE;
        }
        pInfo->pData = const_cast<BYTE*>(FieldOf(pFrame, pFrame->stSlot[MQTT_SLOT_WILL_MESSAGE]));
        pInfo->dwDataLen = pInfo->pData != nullptr ? pFrame->stSlot[MQTT_SLOT_WILL_MESSAGE].dwLen : 0;
        pInfo->dwMessageID = pFrame->wMessageID;
        return TRUE;
    case MSG_AUTH:
        // 0x19 is the MQTT 5 reason code for re-authentication; other codes are reported with
        // bReAuth 0.
        pAuth->bReAuth = pFrame->byReasonCode == 0x19 ? 1 : 0;
        pAuth->pAuthMethod = const_cast<BYTE*>(FieldOf(pFrame, pFrame->stProperty[MQTT_PROPERTY_AUTH_METHOD]));
        pAuth->wAuthMethodLen = (WORD)pFrame->stProperty[MQTT_PROPERTY_AUTH_METHOD].dwLen;
        pAuth->pAuthData = const_cast<BYTE*>(FieldOf(pFrame, pFrame->stProperty[MQTT_PROPERTY_AUTH_DATA]));
        pAuth->wAuthDataLen = (WORD)pFrame->stProperty[MQTT_PROPERTY_AUTH_DATA].dwLen;
        if (pAuth->bReAuth) {
            // Stored before the owner is called, so it already holds if the owner answers from
            // inside the callback. An AUTH with another reason code does not clear it here.
            m_bReAuth.store(TRUE);
        }
        pInfo->pData = pAuth;
        pInfo->dwDataLen = sizeof(*pAuth);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[%d]CMqttServerSession::PostMqttMessage, MSG_AUTH[%d]", GetIndex(),
                          pFrame->byReasonCode);
        return TRUE;
    case MSG_PRIVATE_SESSION_KEY_SEARCH:
        // Gives the owner the way back into the session: it calls this function with pSession as
        // the last argument, for instance to set the key. The pointer must be cast back to
        // SetInfoProxy's exact signature.
        pInfo->fnSetInfo = reinterpret_cast<void*>(&CMqttServerSession::SetInfoProxy);
        pInfo->pSession = this;
        return TRUE;
    default:
        return TRUE;
    }
}

// Builds the record on the stack, fills it and calls the owner on the current thread. Returns the
// owner's answer, 0 when the event is not posted, or 1 for a PUBLISH that is held back.
int CMqttServerSession::PostMqttMessage(DWORD dwType, INTER_MQTT_FRAME* pFrame, DWORD /*dwFrameLen*/, DWORD dwStats)
{
    if (m_bCloseCallBack.load() || m_stParam.fnCB == nullptr || !m_bRunning.load()) {
        return 0;
    }
    // The session's worker and the keep-alive can report an error at the same moment. The atomic
    // exchange lets one of them through, and from then on the check above stops every further
    // event.
    if (dwType == MSG_PRIVATE_ERROR && m_bCloseCallBack.exchange(TRUE)) {
        return 0; // exactly one MSG_PRIVATE_ERROR per session
    }
    INTER_MQTT_MSG_INFO stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    INTER_MQTT_CONNECT_INFO stConnect;
    memset(&stConnect, 0, sizeof(stConnect));
    INTER_MQTT_AUTH_INFO stAuth;
    memset(&stAuth, 0, sizeof(stAuth));
    INTER_MQTT_USER_PROPERTY_BLOCK stProps;
    memset(&stProps, 0, sizeof(stProps));
    FillCommon(&stInfo, dwType, dwStats);
    if (!FillEventData(&stInfo, dwType, pFrame, &stConnect, &stAuth, &stProps)) {
        // The 1 lets a held-back PUBLISH count as handled, so that it is still acknowledged.
        return dwType == MSG_PUBLISH ? 1 : 0;
    }
    return CallOwner(&stInfo);
}

// Unlike PostMqttMessage, this hands the owner the parsed frame itself and the way back through
// SetInfoProxy. Client ID, user name, owner flag and thread index stay zero in this record.
int CMqttServerSession::PostAuthMessage(DWORD dwType, INTER_MQTT_FRAME* pFrame, DWORD dwFrameLen, DWORD dwStats)
{
    if (m_bCloseCallBack.load() || m_stParam.fnCB == nullptr || !m_bRunning.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::PostAuthMessage, type[%d][%s], dwStats[%d] m_fnCB[0x%X], "
                          "m_bRunning[%d]",
                          GetIndex(), (int)dwType, Utils_GetMqttMsgTypeName((int)dwType), (int)dwStats,
                          (unsigned)(uintptr_t)m_stParam.fnCB, (int)m_bRunning.load());
        return 0;
    }
    INTER_MQTT_MSG_INFO stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    stInfo.dwStats = dwStats;
    stInfo.byMsgType = dwType;
    stInfo.pData = pFrame;
    stInfo.dwDataLen = dwFrameLen;
    stInfo.fnSetInfo = reinterpret_cast<void*>(&CMqttServerSession::SetInfoProxy);
    stInfo.pSession = this;
    FillAddresses(&stInfo);
    return CallOwner(&stInfo);
}

// The error code travels in dwStats, with no frame. It is called from the session's work items and
// from the keep-alive thread.
void CMqttServerSession::PostPrivateError(DWORD dwError)
{
    PostMqttMessage(MSG_PRIVATE_ERROR, nullptr, 0, dwError);
}

// Copies under the mutex SetInfo writes with, so the caller cannot get a mix of old and new key.
// The destructor wipes only the member; the copy is the caller's to clear.
void CMqttServerSession::CopyKey(INTER_MQTT_SESSION_KEY* pKey)
{
    VDL_Guard guard(&m_TextMutex);
    memcpy(pKey, &m_stKey, sizeof(*pKey));
}

int CMqttServerSession::SetInfoProxy(DWORD dwCommand, void* pBuf, DWORD dwBufLen, void* pSession)
{
    if (pSession == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerSession::SetInfoProxy, pSession NULL");
        return -1;
    }
    return static_cast<CMqttServerSession*>(pSession)->SetInfo(dwCommand, pBuf, dwBufLen);
}

// Returns 0 when a command is done and -1 when its buffer is refused;
// MQTT_CMD_SETINFO_CONNACK_AUTH passes on the result of ProcessConnackOrAuth instead.
int CMqttServerSession::SetInfo(DWORD dwCommand, void* pBuf, DWORD dwBufLen)
{
    int iIndex = GetIndex();
    // This holds for every command. Even MQTT_CMD_SETINFO_STOP, which does not read the buffer,
    // needs a non-null pointer, and null cannot be used to remove an authenticator or topic
    // filter.
    if (pBuf == nullptr) {
        Utils_Assert();
        return -1;
    }
    switch (dwCommand) {
    case MQTT_CMD_SETINFO_SESSIONKEY:
        if (dwBufLen != sizeof(INTER_MQTT_SESSION_KEY)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CMqttServerSession::SetInfo, MQTT_CMD_SETINFO_SESSIONKEY, iBufLen[%d], Limit:[%d]",
                              iIndex, (int)dwBufLen, (int)sizeof(INTER_MQTT_SESSION_KEY));
            return -1;
        }
        {
            VDL_Guard guard(&m_TextMutex);
            memcpy(&m_stKey, pBuf, sizeof(m_stKey));
        }
        // Set only after the copy is complete, so a reader that sees TRUE does not meet a key that
        // was never written.
        m_bKeySet.store(TRUE);
        return 0;
    case MQTT_CMD_SETINFO_ALIVE_TIMEOUT:
        if (dwBufLen != sizeof(DWORD)) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[%d]CMqttServerSession::SetInfo, MQTT_CMD_SETINFO_ALIVE_TIMEOUT, iBufLen[%d], Limit:[%d]", iIndex,
                (int)dwBufLen, (int)sizeof(DWORD));
            return -1;
        }
        memcpy(&m_stParam.dwAliveTimeOut, pBuf, sizeof(DWORD));
        // Turns the timeout into keep-alive cycles and restarts the count. A timeout of 60000 with
        // a cycle of 5000 gives 12; one of 3000 gives 0, which is raised to 1.
        RecomputeLimit();
        return 0;
    case MQTT_CMD_SETINFO_AUTHENTICATOR:
        // pBuf is the object itself and the session takes ownership: it is deleted here when
        // replaced, in Stop or in the destructor. It must come from new, be passed as a
        // CMqttAuthenticator pointer and differ from the one already held.
        delete m_pAuthenticator;
        m_pAuthenticator = static_cast<CMqttAuthenticator*>(pBuf);
        CoreBase_WriteTagLog(5,
                             "[%d]CMqttServerSession::SetInfo, MQTT_CMD_SETINFO_AUTHENTICATOR, m_pAuthenticator[0x%x]",
                             iIndex, (unsigned)(uintptr_t)m_pAuthenticator);
        return 0;
    case MQTT_CMD_SETINFO_TOPIC_FILTER:
        // The buffer pointer is itself the function's address, not a pointer to a variable holding
        // it.
        m_fnTopicFilter.store(reinterpret_cast<MQTT_TOPIC_FILTER_CB>(pBuf));
        return 0;
    case MQTT_CMD_SETINFO_OWNER_FLAG:
    case MQTT_CMD_SETINFO_OWNER_FLAG2: {
        DWORD dwValue = 0;
        memcpy(&dwValue, pBuf, sizeof(dwValue));
        m_dwOwnerFlag.store(dwValue);
        return 0;
    }
    case MQTT_CMD_SETINFO_OWNER_BYTE:
        m_byOwnerByte.store(*static_cast<BYTE*>(pBuf));
        return 0;
    // The first DWORD is the new timeout, and any non-zero second DWORD sets m_bNoPingResp. The
    // values 60000 and 1 therefore change the timeout and turn the flag on.
    case MQTT_CMD_SETINFO_ALIVE_PARAM: {
        if (dwBufLen != ALIVE_PARAM_LEN) {
            return -1;
        }
        DWORD adwValue[2] = {0, 0};
        memcpy(adwValue, pBuf, sizeof(adwValue));
        m_stParam.dwAliveTimeOut = adwValue[0];
        m_bNoPingResp.store(adwValue[1] != 0 ? TRUE : FALSE);
        RecomputeLimit();
        return 0;
    }
    case MQTT_CMD_SETINFO_CONNACK_AUTH:
        return ProcessConnackOrAuth(static_cast<INTER_MQTT_AUTH_RESULT*>(pBuf), dwBufLen);
    case MQTT_CMD_SETINFO_STOP:
        // Only lowers the flag: no further work or events are posted and the receive path ends.
        // Nothing is waited for, so the owner can use it inside its callback, but closing the link
        // and leaving the timer proxy remain Stop's job.
        m_bRunning.store(FALSE);
        return 0;
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[%d]CMqttServerSession::SetInfo, dwCommand:%d not support!", iIndex,
                          (int)dwCommand);
        // An unknown command also answers 0, so the return value does not show that a command is
        // supported.
        return 0;
    }
}

} // namespace Marlo
