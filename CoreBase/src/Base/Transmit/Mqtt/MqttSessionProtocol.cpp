// What an MQTT session does with each frame: the state machine, CONNECT handling (standard clients and
// the private variant), data-phase packets with their answers, payload decryption and topic aliases.
// Everything here runs on the session's worker under its shared member lock.
#include "CryptoProvider.h"
#include "MqttServerSession.h"
#include "Utils.h"

#include <new>

namespace Marlo {

namespace {
// MQTT 5 numbers its failures from 0x80 upwards, while a 3.1.1 CONNACK uses small return codes
// such as 5, so one refusal needs a different value for each protocol version.
const BYTE MQTT5_REASON_PROTOCOL_ERROR = 0x82;
const BYTE MQTT5_REASON_NOT_AUTHORIZED = 0x87;
const BYTE MQTT311_NOT_AUTHORIZED = 5;

/* Copies at most dwCap bytes of a field into a text of dwCap + 1 bytes, terminated. */
void CopyText(char* szOut, DWORD dwCap, const BYTE* p, DWORD dwLen)
{
    // With dwCap 255 and a 300-byte field, n is 255 and the terminator lands in szOut[255], the
    // last byte of the text. A null p must come with dwLen 0 if the text is to be empty.
    DWORD n = dwLen < dwCap ? dwLen : dwCap;
    if (p != nullptr && n > 0) {
        memcpy(szOut, p, n);
    }
    szOut[n] = '\0';
}
} // namespace

// Turns a parsed slot (offset and length) into a pointer into the frame's buffer, or nullptr when
// the slot does not fit the data. The pointer is borrowed: it is good only while the frame keeps
// this buffer and its contents are not swapped.
const BYTE* CMqttServerSession::FieldOf(const INTER_MQTT_FRAME* pFrame, const INTER_MQTT_SLOT& stSlot) const
{
    const CBuffer* pBuf = pFrame->pBuffer;
    // The sum is taken in 64 bits so it cannot wrap: 0xFFFFFFF0 + 0x20 would become 0x10 in a
    // DWORD and pass the check.
    if (pBuf == nullptr || !pBuf->IsValid() || (QWORD)stSlot.dwPos + stSlot.dwLen > pBuf->GetDataLen()) {
        return nullptr;
    }
    const BYTE* pBase = pBuf->GetData(0);
    // Slot offsets count from the start of the buffer, whereas GetData(0) starts at the read
    // position, so the read position is taken off first.
    return pBase == nullptr ? nullptr : pBase - pBuf->GetReadPos() + stSlot.dwPos;
}

// Drains the parser's queue frame by frame. TRUE means the queue is empty or the session is
// stopping or closed. FALSE means the session failed: the last error is set and the remaining
// frames are dropped.
BOOL CMqttServerSession::ProcessFrameData()
{
    int iIndex = GetIndex();
    CMqttFrameQueue* pQueue = m_Parser.GetFrameQueue();
    if (!m_bRunning.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CMqttServerSession::ProcessFrameData, Stopping 1", iIndex);
        return TRUE;
    }
    for (;;) {
        // Tested before each frame because handling the previous one can set the flag, as a
        // refused AUTH does in AnswerMqttData.
        if (m_bCloseCallBack.load()) {
            // The owner was told the session failed: nothing more is handled or acknowledged.
            pQueue->Clear();
            return TRUE;
        }
        INTER_MQTT_FRAME stFrame;
        if (!pQueue->Dequeue(&stFrame)) {
            return TRUE;
        }
        // The session can be stopped between the first check and the dequeue. The frame has left
        // the queue by now, so its buffer has to be freed here.
        if (!m_bRunning.load()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CMqttServerSession::ProcessFrameData, Stopping 2", iIndex);
            delete stFrame.pBuffer;
            return TRUE;
        }
        if (stFrame.pBuffer == nullptr || !stFrame.pBuffer->IsValid()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessFrameData, Frame Buffer is NULL",
                              iIndex);
            delete stFrame.pBuffer;
            pQueue->Clear();
            CoreBase_SetLastError(NET_LUM_DATA_ERROR);
            return FALSE;
        }
        // Clearing the error first keeps a stale code from an earlier call from being taken for
        // this frame's failure. A handler that fails without setting one gets NET_LUM_DATA_ERROR
        // below.
        CoreBase_SetLastError(NET_LUM_NOERROR);
        if (!DispatchFrame(&stFrame)) {
            pQueue->Clear();
            // Back to INIT, so a later frame would be classified afresh instead of being treated
            // as part of a connected session.
            m_enumState.store(ENUM_MQTT_STATE_INIT);
            if (CoreBase_GetLastError() == NET_LUM_NOERROR) {
                CoreBase_SetLastError(NET_LUM_DATA_ERROR);
            }
            return FALSE;
        }
        if (!m_bRunning.load()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CMqttServerSession::ProcessFrameData, Stopping 4", iIndex);
            return TRUE;
        }
    }
}

/* Takes the frame's buffer: every path frees it or hands it on. */
BOOL CMqttServerSession::DispatchFrame(INTER_MQTT_FRAME* pFrame)
{
    int iIndex = GetIndex();
    // A state change followed by continue runs the same frame again under the new state. A first
    // CONNECT can thus pass from INIT through CONNECTING to CONNECTED in one call.
    for (;;) {
        int iState = m_enumState.load();
        CoreBase_WriteTagLog(5, "[%d]CMqttServerSession::ProcessFrameData, m_enumState[%d], wMessageID[%d]", iIndex,
                             iState, pFrame->wMessageID);
        switch (iState) {
        case ENUM_MQTT_STATE_INIT:
            // The parser's classification of the frame is itself the next state, so its return
            // values must stay in step with the state constants.
            m_enumState.store(m_Parser.GetConnectState(pFrame));
            continue;
        case ENUM_MQTT_STATE_CONNECTING:
            // Nothing is freed here on either result: ProcessConnectting moves the buffer into
            // m_stConnect and clears the frame's pointer.
            if (!ProcessConnectting(pFrame)) {
                return FALSE;
            }
            m_enumState.store(ENUM_MQTT_STATE_CONNECTED);
            return TRUE;
        case ENUM_MQTT_STATE_INIT_AUTH:
            if (!InitAuthContext(pFrame)) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CMqttServerSession::ProcessFrameData, InitAuthContext Failed, wMessageID[%d]",
                                  iIndex, pFrame->wMessageID);
                delete pFrame->pBuffer;
                pFrame->pBuffer = nullptr;
                return FALSE;
            }
            m_enumState.store(ENUM_MQTT_STATE_AUTHENTICATING);
            continue;
        case ENUM_MQTT_STATE_AUTHENTICATING:
        case 4:
            // Each frame that arrives during authentication is classified again. A result of 1
            // hands it, buffer included, to the connect path; other frames go to the authenticator
            // and are freed afterwards.
            if (m_Parser.GetConnectState(pFrame) == 1) {
                m_enumState.store(ENUM_MQTT_STATE_CONNECTING);
                continue;
            } else {
                int iRet = ProcessAuthenticating(pFrame);
                delete pFrame->pBuffer;
                pFrame->pBuffer = nullptr;
                return iRet != 0 ? TRUE : FALSE;
            }
        case ENUM_MQTT_STATE_SUBSCRIBED:
        case ENUM_MQTT_STATE_CONNECTED: {
            // The state is not written here because ProcessMqttData may already have changed it,
            // on SUBSCRIBE or UNSUBSCRIBE.
            BOOL bRet = ProcessMqttData(pFrame);
            delete pFrame->pBuffer;
            pFrame->pBuffer = nullptr;
            if (!bRet) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CMqttServerSession::ProcessFrameData, ProcessMqttData Failed, wMessageID[%d]",
                                  iIndex, pFrame->wMessageID);
            }
            return bRet;
        }
        default:
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessFrameData, Invalid m_enumState[%d]",
                              iIndex, iState);
            delete pFrame->pBuffer;
            pFrame->pBuffer = nullptr;
            return FALSE;
        }
    }
}

BOOL CMqttServerSession::InitAuthContext(INTER_MQTT_FRAME* pFrame)
{
    BYTE byMsgType = pFrame->pBuffer->GetByte(0) >> 4;
    CoreBase_WriteTagLog(5, "[%d]CMqttServerSession::InitAuthContext, byMsgType[%d][%s], Addr[%s:%d], protocol[%d]",
                         GetIndex(), byMsgType, Utils_GetMqttMsgTypeName(byMsgType), m_szRemoteIP, m_wRemotePort,
                         pFrame->byStandardMQTT);
    // The owner gets this message before m_pAuthenticator is tested, so the authenticator has to
    // be in place by the time the call returns; otherwise the frame fails with an order error.
    PostAuthMessage(MSG_PRIVATE_INIT_AUTH_CONTEXT, pFrame, sizeof(INTER_MQTT_FRAME), 0);
    if (m_pAuthenticator == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::InitAuthContext, m_pAuthenticator NULL",
                          GetIndex());
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    return TRUE;
}

// Hands the frame to the authenticator, which reports and replies through the two static proxies,
// with this session as their context. A result of 0 makes DispatchFrame fail. The buffer stays
// with DispatchFrame, which deletes it after the call.
int CMqttServerSession::ProcessAuthenticating(INTER_MQTT_FRAME* pFrame)
{
    if (m_pAuthenticator == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessAuthenticating, m_pAuthenticator == NULL",
                          GetIndex());
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return 0;
    }
    // The frame carries the session's index and link value, so both are filled in before the
    // authenticator sees it.
    pFrame->dwSessionIndex = (DWORD)GetIndex();
    pFrame->dwServerLinkValue = m_stParam.dwServerLinkValue;
    CoreBase_WriteTagLog(5, "[%d]CMqttServerSession::ProcessAuthenticating, byMsgType[%d], Addr[%s:%d]", GetIndex(),
                         pFrame->pBuffer->GetByte(0) >> 4, m_szRemoteIP, m_wRemotePort);
    return m_pAuthenticator->Process(pFrame, &CMqttServerSession::SetInfoProxy, &CMqttServerSession::SendToClientProxy,
                                     this);
}

// Parses the CONNECT, keeps it in m_stConnect, then answers a parser refusal, serves a standard
// client or passes the frame to ProcessPrivateConnect. TRUE is returned only once a CONNACK has
// been sent and the session has left its pre-session stage.
BOOL CMqttServerSession::ProcessConnectting(INTER_MQTT_FRAME* pFrame)
{
    int iIndex = GetIndex();
    int iRet = m_Parser.ParserConnectData(pFrame);
    // The previously stored CONNECT is released before it is overwritten, or its buffer would
    // leak. Parsing comes first so that the copy includes the fields the parser filled in. From
    // here on m_stConnect owns the buffer on every path, including the failures.
    ReleaseStoredConnect();
    m_stConnect = *pFrame;
    pFrame->pBuffer = nullptr;
    const char* szUser = m_Parser.GetVersionParser() != nullptr ? m_Parser.GetVersionParser()->GetUserName() : "";
    // A result of -1 gets no CONNACK at all; other nonzero results are sent to the client as the
    // refusal code.
    if (iRet == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::ProcessConnectting, ParserConnectPackage Error, Addr[%s:%d], "
                          "UserName[%s], wKeepAlive[%d]",
                          iIndex, m_szRemoteIP, m_wRemotePort, szUser, m_stConnect.wKeepAlive);
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        return FALSE;
    }
    if (iRet != 0) {
        int iSent = 0;
        // The value selects the packet format: 0x82 goes out as an MQTT 5 reason, 5 as a 3.1.1
        // return code. A failed send is only logged, since the connect fails either way.
        if (iRet >= 0x80) {
            INTER_MQTT_AUTH_RESULT stAuth;
            memset(&stAuth, 0, sizeof(stAuth));
            stAuth.byReasonCode = (BYTE)iRet;
            iSent = SendMqtt5Connack(&stAuth);
        } else {
            iSent = SendConnectAck((BYTE)iRet);
        }
        if (iSent < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessConnectting, SendConnectAck Failed",
                              iIndex);
        }
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        return FALSE;
    }
    const INTER_MQTT_SLOT& stId = m_stConnect.stSlot[MQTT_SLOT_CLIENT_ID];
    const INTER_MQTT_SLOT& stName = m_stConnect.stSlot[MQTT_SLOT_USER_NAME];
    BOOL bStandard = FALSE;
    {
        // The lock covers both copies and the rewrite of the client ID, so another holder of this
        // mutex never sees the ID with its suffix still attached.
        VDL_Guard guard(&m_TextMutex);
        CopyText(m_szClientID, MQTT_MAX_CONNECT_FIELD_LEN, FieldOf(&m_stConnect, stId), stId.dwLen);
        CopyText(m_szUserName, MQTT_MAX_CONNECT_FIELD_LEN, FieldOf(&m_stConnect, stName), stName.dwLen);
        const char* pBar = strchr(m_szClientID, '|');
        // The client is standard when the part of its ID before the first '|' equals the user
        // name. With user "dev1", the ID "dev1|x" matches: the bar is at offset 4 and strlen is 4.
        // "dev10|x" fails on length, and an ID without a bar fails outright.
        bStandard = stId.dwLen > 0 && stName.dwLen > 0 && pBar != nullptr &&
                    (size_t)(pBar - m_szClientID) == strlen(m_szUserName) &&
                    strncmp(m_szClientID, m_szUserName, (size_t)(pBar - m_szClientID)) == 0;
        if (bStandard) {
            // The stored client ID becomes the bare user name, so the text from the bar onwards is
            // dropped.
            memcpy(m_szClientID, m_szUserName, sizeof(m_szClientID));
        }
    }
    // A new CONNECT starts with no re-authentication in progress, which decides how AnswerMqttData
    // ends a refused AUTH.
    m_bReAuth.store(FALSE);
    if (!bStandard) {
        return ProcessPrivateConnect(&m_stConnect);
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF,
                      "[%d]CMqttServerSession::ProcessConnectting, Standard MQTT connect, UserName[%s]", iIndex,
                      m_szUserName);
    m_dwOwnerFlag.store(1);
    // 2 marks MQTT 5 and is kept; other values are set to 1 before the owner sees the frame.
    if (m_stConnect.byStandardMQTT != 2) {
        m_stConnect.byStandardMQTT = 1;
    }
    int iAnswer = PostMqttMessage(MSG_CONNECT, &m_stConnect, sizeof(INTER_MQTT_FRAME), 0);
    // The owner's answer shapes the CONNACK. Here 0 is the failure value, unlike SendConnectAck
    // and SendMqtt5Connack, whose failures are negative.
    if (SendStandMQTTConnack(iAnswer) == 0) {
        return FALSE;
    }
    LeavePreSession();
    return TRUE;
}

/* A private-variant client: the owner supplies its key and decides it; without a key it is refused
 * rather than served in plaintext. */
BOOL CMqttServerSession::ProcessPrivateConnect(INTER_MQTT_FRAME* pFrame)
{
    int iIndex = GetIndex();
    // Posted before m_bKeySet is read, because the owner's key has to be set by the time this call
    // returns.
    PostMqttMessage(MSG_PRIVATE_SESSION_KEY_SEARCH, nullptr, 0, 0);
    BOOL bMqtt5 = pFrame->byStandardMQTT == 2 ? TRUE : FALSE;
    BOOL bAccept = m_bKeySet.load();
    if (!bAccept) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::ProcessConnectting, no session key, Addr[%s:%d], "
                          "UserName[%s]",
                          iIndex, m_szRemoteIP, m_wRemotePort, m_szUserName);
    }
    // The will is decrypted before MSG_CONNECT so that the owner receives it as plaintext. If that
    // fails, the connect ends with no CONNACK and the owner is told of a decrypt error instead.
    if (bAccept && pFrame->stSlot[MQTT_SLOT_WILL_MESSAGE].dwLen > 0 && !DecryptWill(pFrame)) {
        PostMqttMessage(MSG_PRIVATE_DECRYPT_ERROR, nullptr, 0, 0);
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        return FALSE;
    }
    if (bAccept) {
        // The owner is asked only when a key exists; a nonzero answer accepts the client.
        bAccept = PostMqttMessage(MSG_CONNECT, pFrame, sizeof(INTER_MQTT_FRAME), 0) != 0 ? TRUE : FALSE;
    }
    int iSent = 0;
    if (bMqtt5) {
        INTER_MQTT_AUTH_RESULT stAuth;
        memset(&stAuth, 0, sizeof(stAuth));
        // A refusal is answered too, so the client learns the reason (0x87 in MQTT 5, 5 otherwise)
        // before the FALSE below ends the connect.
        stAuth.byReasonCode = bAccept ? 0 : MQTT5_REASON_NOT_AUTHORIZED;
        iSent = SendMqtt5Connack(&stAuth);
    } else {
        iSent = SendConnectAck(bAccept ? 0 : MQTT311_NOT_AUTHORIZED);
    }
    if (iSent < 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CMqttServerSession::ProcessConnectting, SendConnectAck Failed, Addr[%s:%d], UserName[%s]", iIndex,
            m_szRemoteIP, m_wRemotePort, m_szUserName);
        return FALSE;
    }
    if (!bAccept) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    LeavePreSession();
    return TRUE;
}

// Decrypts one field with the session key. On success *pdwOutLen is at most dwOutSize, so callers
// can copy that many bytes without checking again.
BOOL CMqttServerSession::DecryptInto(const BYTE* pIn, DWORD dwInLen, BYTE* pOut, DWORD dwOutSize, DWORD* pdwOutLen)
{
    INTER_MQTT_SESSION_KEY stKey;
    // stParam holds pointers into this local copy, so stKey must stay in scope and unchanged until
    // Decrypt returns.
    CopyKey(&stKey);
    INTER_CRYPTO_PARAM stParam;
    memset(&stParam, 0, sizeof(stParam));
    stParam.byCryptoType = stKey.byCryptoType;
    stParam.dwIndex = (DWORD)GetIndex();
    stParam.pKey = stKey.byKey;
    stParam.pIv = stKey.byIV[0] != 0 ? stKey.byIV : nullptr;
    stParam.pInputData = const_cast<BYTE*>(pIn);
    stParam.dwInputDataLen = dwInLen;
    stParam.pOutputData = pOut;
    stParam.dwOutputDataSize = dwOutSize;
    stParam.pOutputDataLen = pdwOutLen;
    stParam.byPaddingType = 1;
    BOOL bOk = CCryptoProvider::Decrypt(&stParam) && *pdwOutLen <= dwOutSize ? TRUE : FALSE;
    memset(&stKey, 0, sizeof(stKey));
    return bOk;
}

// Replaces the encrypted will in the CONNECT with its plaintext. On failure the frame's buffer and
// slot are left as they were.
BOOL CMqttServerSession::DecryptWill(INTER_MQTT_FRAME* pFrame)
{
    INTER_MQTT_SLOT& stWill = pFrame->stSlot[MQTT_SLOT_WILL_MESSAGE];
    const BYTE* pWill = FieldOf(pFrame, stWill);
    // The whole packet is copied because fields such as the user name can follow the will, and
    // their slots must stay valid.
    CBuffer* pCopy = new (std::nothrow) CBuffer(*pFrame->pBuffer);
    BYTE* pPlain = static_cast<BYTE*>(CoreBase_NewArray(stWill.dwLen + 16));
    // A will slot that lies outside the buffer gives a null pWill and is handled here together
    // with the failed allocations. Either allocation may have succeeded, so both are released.
    if (pCopy == nullptr || !pCopy->IsValid() || pPlain == nullptr || pWill == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::ProcessConnectting, New CBuffer Failed, dwSize[%d]", GetIndex(),
                          (int)pFrame->pBuffer->GetSize());
        delete pCopy;
        if (pPlain != nullptr) {
            CoreBase_DelArray(pPlain);
        }
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    DWORD dwOut = 0;
    // The output limit is the ciphertext length, so the plaintext cannot run over the field after
    // the will.
    BOOL bOk = DecryptInto(pWill, stWill.dwLen, pPlain, stWill.dwLen, &dwOut);
    if (bOk) {
        BYTE* pDst = pCopy->GetData(0) - pCopy->GetReadPos() + stWill.dwPos;
        memcpy(pDst, pPlain, dwOut);
        // Only this slot's length changes. A 32-byte will at offset 40 that decrypts to 20 bytes
        // becomes 40/20; later fields keep their offsets, and the bytes from 60 to 71 are no
        // longer part of any will.
        stWill.dwLen = dwOut;
        // After the swap the frame holds the plaintext version, and deleting pCopy frees the old
        // contents.
        pFrame->pBuffer->Swap(*pCopy);
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::ProcessConnectting, Decrypt Failed, iLen[%d][%d]", GetIndex(),
                          (int)stWill.dwLen, (int)dwOut);
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
    }
    memset(pPlain, 0, stWill.dwLen + 16);
    CoreBase_DelArray(pPlain);
    delete pCopy;
    return bOk;
}

// Decrypts a PUBLISH payload in place of the ciphertext. TRUE also covers payloads deliberately
// left as received: no key, an empty payload, or a topic the filter turns down.
BOOL CMqttServerSession::DecryptPublish(INTER_MQTT_FRAME* pFrame)
{
    // Slots are shared between packet types: for a PUBLISH, the will-message slot holds the
    // payload and the client-ID slot holds the topic.
    INTER_MQTT_SLOT& stPayload = pFrame->stSlot[MQTT_SLOT_WILL_MESSAGE];
    if (!m_bKeySet.load() || stPayload.dwLen == 0) {
        return TRUE;
    }
    // Loaded once, so the pointer tested for null is the one called even if the filter is changed
    // meanwhile. Without a filter, every topic is decrypted.
    MQTT_TOPIC_FILTER_CB fnFilter = m_fnTopicFilter.load();
    if (fnFilter != nullptr) {
        char szTopic[256] = {0};
        const INTER_MQTT_SLOT& stTopic = pFrame->stSlot[MQTT_SLOT_CLIENT_ID];
        // The filter sees at most the first 255 bytes of the topic; a longer one is cut.
        CopyText(szTopic, sizeof(szTopic) - 1, FieldOf(pFrame, stTopic), stTopic.dwLen);
        if (fnFilter(szTopic) == 0) {
            return TRUE;
        }
    }
    DWORD dwSize = pFrame->pBuffer->GetSize();
    CBuffer* pNew = new (std::nothrow) CBuffer(dwSize);
    BYTE* pPlain = static_cast<BYTE*>(CoreBase_NewArray(stPayload.dwLen + 16));
    const BYTE* pCipher = FieldOf(pFrame, stPayload);
    if (pNew == nullptr || !pNew->IsValid() || pPlain == nullptr || pCipher == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessMqttData, New CBuffer Failed, dwSize[%d]",
                          GetIndex(), (int)dwSize);
        delete pNew;
        if (pPlain != nullptr) {
            CoreBase_DelArray(pPlain);
        }
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    DWORD dwOut = 0;
    BOOL bOk = DecryptInto(pCipher, stPayload.dwLen, pPlain, dwSize - stPayload.dwPos, &dwOut);
    if (bOk) {
        // The payload ends the packet, so the new buffer is the untouched header followed by the
        // plaintext. With a payload at offset 12 that decrypts to 25 bytes, bytes 0 to 11 are
        // copied and the data ends at 37. The length in the fixed header keeps its received value,
        // so readers must use the slot.
        pNew->Write(pCipher - stPayload.dwPos, stPayload.dwPos);
        pNew->Write(pPlain, dwOut);
        stPayload.dwLen = dwOut;
        pFrame->pBuffer->Swap(*pNew);
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessMqttData, Decrypt Failed, iLen[%d]",
                          GetIndex(), (int)stPayload.dwLen);
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
    }
    memset(pPlain, 0, stPayload.dwLen + 16);
    CoreBase_DelArray(pPlain);
    delete pNew;
    return bOk;
}

// Handles one packet after the connect, in a fixed order: parse, decrypt, tell the owner, answer.
// A packet that fails to parse or decrypt neither reaches the owner nor gets acknowledged. The
// caller frees the buffer.
BOOL CMqttServerSession::ProcessMqttData(INTER_MQTT_FRAME* pFrame)
{
    int iIndex = GetIndex();
    if (pFrame->pBuffer == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessMqttData, pBuffer == NULL", iIndex);
        return FALSE;
    }
    // The packet type is the high half of the first byte: 0x32 >> 4 is 3, a PUBLISH.
    BYTE byMsgType = pFrame->pBuffer->GetByte(0) >> 4;
    CoreBase_WriteTagLog(5, "[%d]CMqttServerSession::ProcessMqttData, byMsgType[%d][%s], Addr[%s:%d]", iIndex,
                         byMsgType, Utils_GetMqttMsgTypeName(byMsgType), m_szRemoteIP, m_wRemotePort);
    if (m_Parser.ParsePackage(pFrame) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::ProcessMqttData, ParsePackage Failed, byMsgType[%d], Addr[%s:%d]",
                          iIndex, byMsgType, m_szRemoteIP, m_wRemotePort);
        // Only an MQTT 5 client is told why, since 3.1.1 has no DISCONNECT from the server.
        if (byMsgType == MSG_PUBLISH && IsMqtt5()) {
            SendDisconnect(MQTT5_REASON_PROTOCOL_ERROR);
        }
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        return FALSE;
    }
    if (byMsgType == MSG_PUBLISH && !DecryptPublish(pFrame)) {
        return FALSE;
    }
    // The owner handles the packet before any acknowledgement goes out. Its result matters only
    // for AUTH; a PUBLISH is acknowledged whatever it returns.
    int iEventResult = PostMqttMessage(byMsgType, pFrame, sizeof(INTER_MQTT_FRAME), 0);
    return AnswerMqttData(pFrame, byMsgType, iEventResult);
}

// Sends the reply a packet type calls for and moves the subscription state. iSent stays 0 when no
// reply is due, so only a send that really failed makes this return FALSE.
BOOL CMqttServerSession::AnswerMqttData(INTER_MQTT_FRAME* pFrame, BYTE byMsgType, int iEventResult)
{
    int iSent = 0;
    switch (byMsgType) {
    case MSG_PUBLISH:
        // Bits 1 and 2 of the first byte are the QoS. 0x32 gives 1 and is acknowledged; 0x30 gives
        // 0 and gets no reply.
        if (((pFrame->pBuffer->GetByte(0) >> 1) & 3) != 0) {
            iSent = SendPublishAck(pFrame->wMessageID);
        }
        break;
    case MSG_SUBSCRIBE:
        // The stored CONNECT is kept for use until the client subscribes, then its buffer is let
        // go.
        ReleaseStoredConnect();
        iSent = SendSubscribeAck(pFrame->wMessageID);
        m_enumState.store(ENUM_MQTT_STATE_SUBSCRIBED);
        break;
    case MSG_UNSUBSCRIBE:
        iSent = SendUnSubscribeAck(pFrame->wMessageID);
        // DispatchFrame treats SUBSCRIBED and CONNECTED alike, so this change does not affect
        // which packets are accepted.
        m_enumState.store(ENUM_MQTT_STATE_CONNECTED);
        break;
    case MSG_PINGREQ:
        if (!m_bNoPingResp.load()) {
            iSent = SendPingResp();
        }
        break;
    case MSG_AUTH:
        if (iEventResult == 0) {
            // A refused re-authentication is announced to the client and reported to the owner as
            // an error, with NET_LUM_PARAM_ERROR standing in when none was recorded. Both refusal
            // paths still return TRUE, because AUTH leaves iSent at 0.
            if (m_bReAuth.load()) {
                SendDisconnect(MQTT5_REASON_NOT_AUTHORIZED);
                PostPrivateError(m_dwLastError.load() != 0 ? m_dwLastError.load() : (DWORD)NET_LUM_PARAM_ERROR);
            } else {
                // Refused outright: the connection ends without further events.
                m_bCloseCallBack.store(TRUE);
                m_bRecvEnded.store(TRUE);
                // The flags are set before the shutdown, so they are already visible when the
                // socket closes. ProcessFrameData then clears the queue on its next pass.
                VDL_ShutDown((VDL_SOCKET)m_stParam.sockHandle, VDL_SHUT_RDWR);
            }
        }
        break;
    default:
        break;
    }
    if (iSent < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::ProcessMqttData, Send byMsgType[%d] Ack Failed, Addr[%s:%d]",
                          GetIndex(), byMsgType, m_szRemoteIP, m_wRemotePort);
        return FALSE;
    }
    return TRUE;
}

/* ---------------------------------------------------------------- topic aliases */

BOOL CMqttServerSession::ProcMQTTTopicAlias(WORD wAlias, const char* pTopic, DWORD dwTopicLen, char* pOut,
                                            DWORD dwOutLen)
{
    // Alias 0 is not valid in MQTT. pOut is required even when a topic is being registered,
    // although only a lookup writes to it.
    if (wAlias == 0 || pOut == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // A topic sent with an alias defines or redefines it; an empty topic asks for the one stored
    // earlier.
    if (dwTopicLen > 0) {
        return SetClientTopicAlias(wAlias, pTopic, dwTopicLen);
    }
    return FindServerTopicAlias(wAlias, pOut, dwOutLen);
}

BOOL CMqttServerSession::SetClientTopicAlias(WORD wAlias, const char* pTopic, DWORD dwTopicLen)
{
    // Only the aliases the CONNACK allowed are kept, so a client cannot grow the map past what its owner
    // chose (up to 65535 topics otherwise).
    WORD wMax = m_wTopicAliasMax.load();
    // Aliases run from 1 to wMax inclusive. With a maximum of 0 every alias is refused.
    if (wAlias > wMax) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SetClientTopicAlias, wTopicAlias[%d] above wTopicAliasMax[%d]",
                          GetIndex(), wAlias, wMax);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    VDL_Guard guard(&m_AliasMutex);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::SetClientTopicAlias, VDL_MutexLock Failed",
                          GetIndex());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // The topic is built from its explicit length, so pTopic need not be terminated.
    std::string strTopic(pTopic, dwTopicLen);
    auto it = m_mapTopicAlias.find(wAlias);
    if (it == m_mapTopicAlias.end()) {
        // The log line has to come before the move, which leaves strTopic without its text.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]CMqttServerSession::SetClientTopicAlias, insert pTopic[%s], wTopicAlias[%d]", GetIndex(),
                          strTopic.c_str(), wAlias);
        m_mapTopicAlias.emplace(wAlias, std::move(strTopic));
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]CMqttServerSession::SetClientTopicAlias, update pTopic[%s], wTopicAlias[%d]", GetIndex(),
                          strTopic.c_str(), wAlias);
        // MQTT 5 lets a client point an alias at a new topic, so a repeated alias replaces the old
        // text instead of failing.
        it->second = std::move(strTopic);
    }
    return TRUE;
}

// Looks in the same map that SetClientTopicAlias fills, so it finds only topics this client has
// registered. The text is copied out under the lock, so the caller holds no reference into the
// map.
BOOL CMqttServerSession::FindServerTopicAlias(WORD wAlias, char* pOut, DWORD dwOutLen)
{
    VDL_Guard guard(&m_AliasMutex);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::FindServerTopicAlias, VDL_MutexLock Failed",
                          GetIndex());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    auto it = m_mapTopicAlias.find(wAlias);
    if (it == m_mapTopicAlias.end()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::FindServerTopicAlias, no pTopic[%s]", GetIndex(),
                          pOut);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // One byte of dwOutLen is kept for the terminator: a 300-byte topic read into 256 bytes comes
    // back as its first 255, and the call still succeeds.
    CopyText(pOut, dwOutLen - 1, reinterpret_cast<const BYTE*>(it->second.data()), (DWORD)it->second.size());
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "[%d]CMqttServerSession::FindServerTopicAlias, find pTopic[%s], wTopicAlias[%d]", GetIndex(),
                      pOut, wAlias);
    return TRUE;
}

} // namespace Marlo
