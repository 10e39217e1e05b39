// What an MQTT session writes to its client: framing, its own acknowledgements, CONNACK and AUTH on the
// owner's behalf, the owner's packets and the private variant's PUBLISH encryption.
#include "CryptoProvider.h"
#include "MqttServerSession.h"

#include <new>

namespace Marlo {

namespace {
// Capacity handed to the parser when it packs a SUBACK or UNSUBACK on the stack; a packed length
// of 0 is treated as failure by both callers.
const DWORD ACK_AREA_LEN = 128;
// Holds a whole SUBSCRIBE body: five fixed bytes plus the topic, so the longest topic
// SendSubscribe accepts is 507 bytes.
const DWORD SUBSCRIBE_AREA_LEN = 512;
// SendToClient only tests this for non-zero, so the 10 is neither a time nor a count.
const DWORD WAIT_READABLE_FLAG = 10;
// Limit on header and body together. A 509-byte body needs a 3-byte header and just fits at 512;
// one byte more goes out in two sends.
const DWORD SMALL_PACKET_LEN = 512;

/* A zeroed block of CoreBase_NewArray, freed at scope end. */
struct ArrayBlock {
    // Null when the allocation failed, so users of the block must test it before writing.
    BYTE* p;
    explicit ArrayBlock(DWORD dwLen) : p(static_cast<BYTE*>(CoreBase_NewArray(dwLen)))
    {
        if (p != nullptr) {
            memset(p, 0, dwLen);
        }
    }
    ~ArrayBlock()
    {
        if (p != nullptr) {
            CoreBase_DelArray(p);
        }
    }
    // A copy would free the same block twice, so copying is ruled out.
    ArrayBlock(const ArrayBlock&) = delete;
    ArrayBlock& operator=(const ArrayBlock&) = delete;
};

// Writes the high byte first, as MQTT requires, and returns the next write position so that calls
// can be chained. 0x1234 becomes 12 34.
BYTE* PutWord(BYTE* p, WORD w)
{
    p[0] = (BYTE)(w >> 8);
    p[1] = (BYTE)w;
    return p + 2;
}

/* A length-prefixed property: identifier, 16-bit length, bytes. */
BYTE* PutProperty(BYTE* p, BYTE byId, const BYTE* pValue, WORD wLen)
{
    *p++ = byId;
    p = PutWord(p, wLen);
    // An empty value may come with a null pointer, which must not reach memcpy.
    if (wLen > 0) {
        memcpy(p, pValue, wLen);
    }
    // The property has taken wLen + 3 bytes. The senders add the same 3 when they size their
    // blocks, so the two must change together.
    return p + wLen;
}
} // namespace

// Splits the value into 7-bit groups, lowest first, and sets the top bit on each byte that has
// another after it. 321 gives C1 02: the low group 0x41 with the top bit set, then 2. pOut needs
// room for five bytes, the most a DWORD can take. The result is the number of bytes written.
DWORD CMqttServerSession::EncodeRemainLen(BYTE* pOut, DWORD dwValue)
{
    DWORD n = 0;
    // The test comes last so that zero still yields one byte, 00.
    do {
        BYTE by = (BYTE)(dwValue & 0x7F);
        dwValue >>= 7;
        pOut[n++] = dwValue != 0 ? (BYTE)(by | 0x80) : by;
    } while (dwValue != 0);
    return n;
}

// Predicts how many bytes EncodeRemainLen will write, so a block can be sized before it is filled:
// 127 needs one byte, 128 two and 16384 three. If the two methods disagreed, the lengths sent
// would not match the bytes.
DWORD CMqttServerSession::GetRemainLenSize(DWORD dwValue)
{
    DWORD n = 1;
    while (dwValue > 127) {
        dwValue >>= 7;
        ++n;
    }
    return n;
}

// The session's other senders in this code all end here. Adds the fixed header to a finished body,
// writes both under m_SendMutex and returns header plus body length, or -1. The body stays the
// caller's and is not changed.
int CMqttServerSession::SendToClient(BYTE byHeader, const BYTE* pBody, DWORD dwBodyLen, DWORD dwWait)
{
    int iIndex = GetIndex();
    // The type byte and at most five length bytes are used.
    BYTE byHead[9] = {0};
    byHead[0] = byHeader;
    DWORD dwHeadLen = 1 + EncodeRemainLen(byHead + 1, dwBodyLen);
    // A cheap refusal before waiting for the mutex. The same flag is read again once the mutex is
    // held, because the session may be stopped during that wait.
    if (!m_bRunning.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendToClient, Stopping 1", iIndex);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return -1;
    }
    // Held until the method returns, so that another thread's packet cannot land between this
    // packet's header and its body.
    VDL_Guard guard(&m_SendMutex);
    if (!m_bResource || !guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendToClient, Lock Failed, syserror[%d]", iIndex,
                          CoreBase_GetSysLastError());
        return -1;
    }
    if (!m_bRunning.load() || m_pLongCtrl == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendToClient, Stopping 2", iIndex);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return -1;
    }
    // A small packet leaves in one send: two small writes would wait on each other's acknowledgement.
    BYTE bySmall[SMALL_PACKET_LEN];
    if (pBody != nullptr && dwBodyLen > 0 && dwHeadLen + dwBodyLen <= sizeof(bySmall)) {
        memcpy(bySmall, byHead, dwHeadLen);
        memcpy(bySmall + dwHeadLen, pBody, dwBodyLen);
        INTER_DATA_BUF stOne = {bySmall, dwHeadLen + dwBodyLen, dwHeadLen + dwBodyLen};
        int iOne = m_pLongCtrl->SendNakeData(&stOne, (int)m_stParam.dwSendTimeOut);
        // A single comparison catches both a negative result and a send that stopped short of the
        // full packet.
        if (iOne < (int)(dwHeadLen + dwBodyLen)) {
            CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CMqttServerSession::SendToClient, SendNakeData Failed, error[%d], iActLen[%d], "
                              "iHeadLen[%d]",
                              iIndex, NET_LUM_NETWORK_SEND_ERROR, iOne, (int)dwHeadLen);
            return -1;
        }
        // A null body with a non-zero length now means the packet has gone, which makes the header
        // and body sends below step aside.
        pBody = nullptr;
    }
    INTER_DATA_BUF stBuf = {byHead, dwHeadLen, dwHeadLen};
    // A packet without a body, such as PINGRESP, sends its header here. After the joined send, the
    // header length is filled in instead so that the check below passes.
    int iActLen = pBody != nullptr || dwBodyLen == 0 ? m_pLongCtrl->SendNakeData(&stBuf, (int)m_stParam.dwSendTimeOut)
                                                     : (int)dwHeadLen;
    if (iActLen < (int)dwHeadLen) {
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendToClient, SendNakeData Failed, error[%d], iActLen[%d], "
                          "iHeadLen[%d]",
                          iIndex, NET_LUM_NETWORK_SEND_ERROR, iActLen, (int)dwHeadLen);
        return -1;
    }
    // A larger body goes straight from the caller's memory, which saves a copy; the mutex is still
    // held from the header send.
    if (pBody != nullptr && dwBodyLen > 0) {
        INTER_DATA_BUF stBody = {const_cast<BYTE*>(pBody), dwBodyLen, dwBodyLen};
        iActLen = m_pLongCtrl->SendNakeData(&stBody, (int)m_stParam.dwSendTimeOut);
        if (iActLen < (int)dwBodyLen) {
            CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CMqttServerSession::SendToClient, SendNakeData 2 Failed, error[%d], iActLen[%d], "
                              "iHeadLen[%d]",
                              iIndex, NET_LUM_NETWORK_SEND_ERROR, iActLen, (int)dwHeadLen);
            return -1;
        }
    }
    // The CONNACK senders ask for this when their code is non-zero, that is, when the client is
    // being refused.
    if (dwWait != 0) {
        m_pLongCtrl->WaitReadable(TRUE);
    }
    return (int)(dwHeadLen + dwBodyLen);
}

// Gives code that holds only an untyped pointer a way to SendToClient. pSession must have been a
// CMqttServerSession pointer when it was turned into void*, because the cast back makes no
// adjustment for a derived or second base class.
int CMqttServerSession::SendToClientProxy(BYTE byHeader, const BYTE* pBody, DWORD dwBodyLen, void* pSession,
                                          DWORD dwWait)
{
    if (pSession == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttServerSession::SendToClientProxy, pSession NULL");
        return -1;
    }
    return static_cast<CMqttServerSession*>(pSession)->SendToClient(byHeader, pBody, dwBodyLen, dwWait);
}

// The two-byte CONNACK used before MQTT 5: acknowledge flags, left at 0 for no stored session,
// then the return code. A non-zero code also asks for the wait after the send.
int CMqttServerSession::SendConnectAck(BYTE byCode)
{
    BYTE byBody[2] = {0x00, byCode};
    return SendToClient(0x20, byBody, sizeof(byBody), byCode != 0 ? WAIT_READABLE_FLAG : 0);
}

// Adds up the property lengths, allocates once, then writes the fields in the order they were
// counted. pAuth is also an output: bySendResult changes only after a successful send.
int CMqttServerSession::SendMqtt5Connack(INTER_MQTT_AUTH_RESULT* pAuth)
{
    int iIndex = GetIndex();
    // MQTT 5 does not allow authentication data without a method, and a non-zero length needs a
    // pointer behind it.
    if ((pAuth->wAuthMethodLen == 0 && pAuth->wAuthDataLen != 0) ||
        (pAuth->wAuthMethodLen != 0 && pAuth->pAuthMethod == nullptr) ||
        (pAuth->wAuthDataLen != 0 && pAuth->pAuthData == nullptr)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendMqtt5Connack, Param error, wAuthMethodLen[%d], wAuthDataLen[%d]",
                          iIndex, pAuth->wAuthMethodLen, pAuth->wAuthDataLen);
        return -1;
    }
    // Three bytes are always there for the topic alias maximum: identifier and 16-bit value. A
    // 5-byte method adds 8 and 10 bytes of data add 13, so the properties come to 24.
    DWORD dwPropLen = 3;
    dwPropLen += pAuth->wAuthMethodLen != 0 ? pAuth->wAuthMethodLen + 3u : 0u;
    dwPropLen += pAuth->wAuthDataLen != 0 ? pAuth->wAuthDataLen + 3u : 0u;
    // The leading 2 covers the acknowledge flags and the reason code. With 24 bytes of properties
    // the body is 2 + 1 + 24 = 27.
    DWORD dwVarilLen = 2 + GetRemainLenSize(dwPropLen) + dwPropLen;
    // The extra byte is never sent, as dwVarilLen alone sets the length on the wire.
    ArrayBlock block(dwVarilLen + 1);
    if (block.p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendMqtt5Connack, CoreBase_NewArray Failed, dwVarilLen[%d]", iIndex,
                          (int)dwVarilLen);
        return -1;
    }
    BYTE* p = block.p;
    *p++ = 0x00;
    *p++ = pAuth->byReasonCode;
    // The property length uses the same variable-length coding as the packet's remaining length
    // and does not count its own bytes.
    p += EncodeRemainLen(p, dwPropLen);
    *p++ = 0x22;
    // Completes property 0x22, the topic alias maximum. It has a fixed size, so it carries no
    // length and PutProperty would not fit.
    p = PutWord(p, pAuth->wTopicAliasMax);
    if (pAuth->wAuthMethodLen != 0) {
        // 0x15 is the authentication method and 0x16, below, the authentication data. Both are
        // left out when empty, just as they were in the count.
        p = PutProperty(p, 0x15, pAuth->pAuthMethod, pAuth->wAuthMethodLen);
    }
    if (pAuth->wAuthDataLen != 0) {
        p = PutProperty(p, 0x16, pAuth->pAuthData, pAuth->wAuthDataLen);
    }
    int iRet = SendToClient(0x20, block.p, dwVarilLen, pAuth->byReasonCode != 0 ? WAIT_READABLE_FLAG : 0);
    if (iRet < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendMqtt5Connack, SendToClient Failed, byReasonCode[%d], "
                          "dwValueLen[%d]",
                          iIndex, pAuth->byReasonCode, (int)dwVarilLen);
        return -1;
    }
    // 2 records that a CONNACK went out, whether it accepted or refused; SendMqtt5Auth stores 0 or
    // 1 in the same field.
    pAuth->bySendResult = 2;
    // The session takes over the alias limit only once the client has been told of it in an
    // accepting CONNACK.
    if (pAuth->byReasonCode == 0) {
        m_wTopicAliasMax.store(pAuth->wTopicAliasMax);
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CMqttServerSession::SendMqtt5Connack, byReasonCode[%d], dwValueLen[%d]",
                      iIndex, pAuth->byReasonCode, (int)dwVarilLen);
    return iRet;
}

// Builds an AUTH packet from reason code, property length, method and optional data. Unlike in the
// CONNACK, the method is required here.
int CMqttServerSession::SendMqtt5Auth(INTER_MQTT_AUTH_RESULT* pAuth)
{
    int iIndex = GetIndex();
    if (pAuth->pAuthMethod == nullptr || pAuth->wAuthMethodLen == 0 ||
        (pAuth->wAuthDataLen != 0 && pAuth->pAuthData == nullptr)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendMqtt5Auth, Param error, pAuthMethod[0x%x], wAuthMethodLen[%d]",
                          iIndex, (unsigned)(uintptr_t)pAuth->pAuthMethod, pAuth->wAuthMethodLen);
        return -1;
    }
    DWORD dwPropLen = pAuth->wAuthMethodLen + 3u + (pAuth->wAuthDataLen != 0 ? pAuth->wAuthDataLen + 3u : 0u);
    // The 1 is the reason code. A 5-byte method without data gives 8 bytes of properties and a
    // body of 1 + 1 + 8 = 10.
    DWORD dwAuthLen = 1 + GetRemainLenSize(dwPropLen) + dwPropLen;
    ArrayBlock block(dwAuthLen + 1);
    if (block.p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendMqtt5Auth, CoreBase_NewArray Failed, dwAuthLen[%d]", iIndex,
                          (int)dwAuthLen);
        return -1;
    }
    BYTE* p = block.p;
    *p++ = pAuth->byReasonCode;
    p += EncodeRemainLen(p, dwPropLen);
    p = PutProperty(p, 0x15, pAuth->pAuthMethod, pAuth->wAuthMethodLen);
    if (pAuth->wAuthDataLen != 0) {
        PutProperty(p, 0x16, pAuth->pAuthData, pAuth->wAuthDataLen);
    }
    int iRet = SendToClient(0xF0, block.p, dwAuthLen, 0);
    if (iRet < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendMqtt5Auth Failed, byReasonCode[%d], dwValueLen[%d]", iIndex,
                          pAuth->byReasonCode, (int)dwAuthLen);
        return -1;
    }
    // 1 marks the closing AUTH with reason 0, while 0 means the exchange goes on and another
    // answer is expected.
    pAuth->bySendResult = pAuth->byReasonCode == 0 ? 1 : 0;
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CMqttServerSession::SendMqtt5Auth, byReasonCode[%d], dwValueLen[%d]",
                      iIndex, pAuth->byReasonCode, (int)dwAuthLen);
    return iRet;
}

// Picks the packet that answers an authentication step. CONNACK ends a first login; while the
// exchange continues, or when a connected client authenticates again, the answer is AUTH, since a
// client gets only one CONNACK per connection.
int CMqttServerSession::ProcessConnackOrAuth(INTER_MQTT_AUTH_RESULT* pAuth, DWORD dwLen)
{
    // The length must equal the structure's size, which catches a caller that passes some other
    // block.
    if (pAuth == nullptr || dwLen != sizeof(INTER_MQTT_AUTH_RESULT)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::ProcessConnackOrAuth, Param error, pStruAuth[0x%x], dwAuthLen[%d]",
                          GetIndex(), (unsigned)(uintptr_t)pAuth, (int)dwLen);
        return -1;
    }
    if (pAuth->bContinue == 0 && !m_bReAuth.load()) {
        return SendMqtt5Connack(pAuth);
    }
    // 0x18 is MQTT 5's code for continuing authentication and 0x00 its success code. This writes
    // over the value in the caller's structure, whereas the CONNACK path sends the caller's own
    // code.
    pAuth->byReasonCode = pAuth->bContinue != 0 ? 0x18 : 0x00;
    return SendMqtt5Auth(pAuth);
}

// Turns the owner's answer to a connect into what the client's protocol level needs. Returns
// iAnswer when the connection may go on and 0 when it was refused or its acknowledgement could not
// be sent.
int CMqttServerSession::SendStandMQTTConnack(int iAnswer)
{
    int iIndex = GetIndex();
    switch (m_stConnect.byStandardMQTT) {
    case 1:
        if (iAnswer != 0) {
            // An accepted client that cannot be told so counts as failed, hence 0 in place of
            // iAnswer.
            if (SendConnectAck(0) < 0) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CMqttServerSession::SendStandMQTTConnack, SendConnectAck Failed, Addr[%s:%d], "
                                  "UserName[%s]",
                                  iIndex, m_szRemoteIP, m_wRemotePort, m_szUserName);
                return 0;
            }
            return iAnswer;
        }
        // Return code 4 means a bad user name or password before MQTT 5. The result is 0 whether
        // or not the refusal reaches the client.
        if (SendConnectAck(4) < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CStandMqttServerSession::SendStandMQTTConnack, SendConnectAck Failed", iIndex);
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendStandMQTTConnack, MSG_CONNECT Failed, Addr[%s:%d], UserName[%s]",
                          iIndex, m_szRemoteIP, m_wRemotePort, m_szUserName);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return 0;
    case 2: {
        // Nothing is written for an accepted MQTT 5 client here; ProcessConnackOrAuth is what
        // builds its CONNACK.
        if (iAnswer != 0) {
            return iAnswer;
        }
        INTER_MQTT_AUTH_RESULT stAuth;
        memset(&stAuth, 0, sizeof(stAuth));
        // 0x86 is MQTT 5's bad user name or password. With the rest zeroed the body is 00 86 03 22
        // 00 00: only the alias property, with value 0.
        stAuth.byReasonCode = 0x86;
        if (SendMqtt5Connack(&stAuth) < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CStandMqttServerSession::SendStandMQTTConnack, ENUM_MQTT_5_0 SendConnectAck Failed",
                              iIndex);
        }
        // Set after the send so that it replaces whatever error a failed send left behind.
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return 0;
    }
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CStandMqttServerSession::SendStandMQTTConnack, Param error, byStandardMQTT[%d]", iIndex,
                          m_stConnect.byStandardMQTT);
        return 0;
    }
}

// PUBACK carries just the message identifier of the PUBLISH it answers, high byte first, so the
// packet is 40 02 and those two bytes.
int CMqttServerSession::SendPublishAck(WORD wMessageID)
{
    BYTE byBody[2];
    PutWord(byBody, wMessageID);
    int iRet = SendToClient(0x40, byBody, sizeof(byBody), 0);
    if (iRet < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendPublishAck, SendToClient Failed, wMessageID[0x%X]", GetIndex(),
                          wMessageID);
    } else {
        CoreBase_WriteTagLog(5, "[%d]CMqttServerSession::SendPublishAck, SUCC, wMessageID[0x%X]", GetIndex(),
                             wMessageID);
    }
    return iRet;
}

int CMqttServerSession::SendSubscribeAck(WORD wMessageID)
{
    // The area receives only what follows the fixed header, because SendToClient adds type and
    // length itself.
    BYTE byArea[ACK_AREA_LEN] = {0};
    INTER_MQTT_SUBACK_PARAM stParam = {wMessageID, 0};
    DWORD dwLen = m_Parser.PacketSubAck(&stParam, byArea, sizeof(byArea));
    if (dwLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendSubscribeAck, PacketSubAck Failed, wMessageID[0x%X]", GetIndex(),
                          wMessageID);
        return -1;
    }
    return SendToClient(0x90, byArea, dwLen, 0);
}

// Works like SendSubscribeAck: the parser packs the body, a length of 0 stops the send, and
// SendToClient frames it with 0xB0.
int CMqttServerSession::SendUnSubscribeAck(WORD wMessageID)
{
    BYTE byArea[ACK_AREA_LEN] = {0};
    INTER_MQTT_UNSUBACK_PARAM stParam = {wMessageID};
    DWORD dwLen = m_Parser.PacketUnSubAck(&stParam, byArea, sizeof(byArea));
    if (dwLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendUnSubscribeAck, PacketUnSubAck Failed, wMessageID[0x%X]",
                          GetIndex(), wMessageID);
        return -1;
    }
    int iRet = SendToClient(0xB0, byArea, dwLen, 0);
    if (iRet < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendUnSubscribeAck, SendToClient Failed, wMessageID[0x%X]",
                          GetIndex(), wMessageID);
    } else {
        CoreBase_WriteTagLog(5, "[%d]CMqttServerSession::SendUnSubscribeAck, SUCC, wMessageID[0x%X]", GetIndex(),
                             wMessageID);
    }
    return iRet;
}

// With no body this takes the header-only route and puts D0 00 on the wire.
int CMqttServerSession::SendPingResp()
{
    return SendToClient(0xD0, nullptr, 0, 0);
}

// Uses the MQTT 5 layout: the reason code, then a property length of 0.
int CMqttServerSession::SendDisconnect(BYTE byReason)
{
    BYTE byBody[2] = {byReason, 0x00};
    return SendToClient(0xE0, byBody, sizeof(byBody), 0);
}

// Sends a subscription from this side to the client. The body is packet identifier, topic length,
// topic and requested QoS; a null topic counts as length 0.
int CMqttServerSession::SendSubscribe(const char* szTopic)
{
    DWORD dwTopicLen = szTopic != nullptr ? (DWORD)strlen(szTopic) : 0;
    // A topic of 507 bytes passes, as 511 is below 512, and fills the area exactly: 2 + 2 + 507 +
    // 1. One of 508 is refused.
    if (dwTopicLen + 4 >= SUBSCRIBE_AREA_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendSubscribe, Invalid dwTopicLen[%d]",
                          GetIndex(), (int)dwTopicLen);
        return -1;
    }
    BYTE byArea[SUBSCRIBE_AREA_LEN] = {0};
    // The packet identifier is fixed at 1, so identifiers cannot tell two of these subscriptions
    // apart.
    BYTE* p = PutWord(byArea, 1);
    p = PutWord(p, (WORD)dwTopicLen);
    memcpy(p, szTopic, dwTopicLen);
    p += dwTopicLen;
    *p++ = 1;
    return SendToClient(0x80, byArea, (DWORD)(p - byArea), 0);
}

// The owner's way to send a packet. It needs a running session that is connected or subscribed,
// then either encrypts a PUBLISH or passes the body on as it is.
int CMqttServerSession::Send(BYTE byMsgType, const BYTE* pData, DWORD dwDataLen, BOOL bRaw)
{
    int iIndex = GetIndex();
    if (!m_bRunning.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::Send, Stopping", iIndex);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return -1;
    }
    int iState = m_enumState.load();
    if (iState != ENUM_MQTT_STATE_SUBSCRIBED && iState != ENUM_MQTT_STATE_CONNECTED) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::Send, Invalid byMsgType[%d] and m_enumState[%d]",
                          iIndex, byMsgType, iState);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return -1;
    }
    // Encryption needs all three: a PUBLISH, a caller that did not ask for raw sending, and a
    // session key already set.
    if (byMsgType == MSG_PUBLISH && !bRaw && m_bKeySet.load()) {
        return SendPublish(pData, dwDataLen);
    }
    // The type fills the upper four bits and the flags stay 0, so type 3 gives 0x30.
    return SendToClient((BYTE)(byMsgType << 4), pData, dwDataLen, 0);
}

// Encrypts the payload but leaves the topic readable. pData must start with the 16-bit topic
// length and the topic; all that follows is payload. As 0x30 means QoS 0, there is no packet
// identifier between them.
int CMqttServerSession::SendPublish(const BYTE* pData, DWORD dwDataLen)
{
    int iIndex = GetIndex();
    WORD wTopicLen = 0;
    if (pData == nullptr || dwDataLen < 2 || !m_Parser.ReadLength(pData, &wTopicLen, dwDataLen)) {
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendPublish, ReadLength Failed, dwDataLen[%d]",
                          iIndex, (int)dwDataLen);
        return -1;
    }
    DWORD dwTopicPart = wTopicLen + 2u;
    // With dwDataLen 20 and a 5-byte topic, the topic part is 7 and the payload 13. The
    // subtraction is unsigned, so the topic part must lie within dwDataLen.
    DWORD n = dwDataLen - dwTopicPart;
    DWORD dwPaddingLen = n + CCryptoProvider::CalcPaddingLen(1, n);
    // Sized for topic and ciphertext together, so the result can be sent as one body.
    ArrayBlock enc(dwPaddingLen + dwTopicPart);
    // AES pads in place: the work block has room for a whole extra block.
    ArrayBlock work(dwPaddingLen + 16);
    if (enc.p == nullptr || work.p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttServerSession::SendPublish, NewArray Failed, pEncData[0x%X], pBufTmp[0x%X], "
                          "dwPaddingLen[%d], dwTopicLen[%d]",
                          iIndex, (unsigned)(uintptr_t)enc.p, (unsigned)(uintptr_t)work.p, (int)dwPaddingLen,
                          (int)wTopicLen);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    if (n > 0) {
        memcpy(work.p, pData + dwTopicPart, n);
    }
    DWORD dwOutLen = 0;
    INTER_MQTT_SESSION_KEY stKey;
    CopyKey(&stKey);
    INTER_CRYPTO_PARAM stParam;
    memset(&stParam, 0, sizeof(stParam));
    stParam.byCryptoType = stKey.byCryptoType;
    stParam.dwIndex = (DWORD)iIndex;
    stParam.pKey = stKey.byKey;
    stParam.pIv = stKey.byIV[0] != 0 ? stKey.byIV : nullptr;
    stParam.pInputData = work.p;
    // The unpadded length goes in, and padding type 1 matches the type given to CalcPaddingLen;
    // the output size depends on that match.
    stParam.dwInputDataLen = n;
    stParam.pOutputData = enc.p + dwTopicPart;
    stParam.dwOutputDataSize = dwPaddingLen;
    stParam.pOutputDataLen = &dwOutLen;
    stParam.byPaddingType = 1;
    BOOL bOk = CCryptoProvider::Encrypt(&stParam);
    // Key and plaintext copies are cleared before the result is examined, so the failure return is
    // covered as well.
    memset(&stKey, 0, sizeof(stKey));
    memset(work.p, 0, dwPaddingLen + 16);
    if (!bOk || dwOutLen > dwPaddingLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendPublish, Encrypt Failed", iIndex);
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        return -1;
    }
    // The ciphertext already sits behind this gap, and the topic with its length prefix goes in
    // front unchanged. The length sent uses dwOutLen, the size actually produced.
    memcpy(enc.p, pData, dwTopicPart);
    return SendToClient(0x30, enc.p, dwTopicPart + dwOutLen, 0);
}

// Frames the data as a QoS 0 PUBLISH without touching the payload; no session key is used and no
// copy is made here.
int CStandMqttTLSServerSession::SendPublish(const BYTE* pData, DWORD dwDataLen)
{
    return SendToClient(0x30, pData, dwDataLen, 0);
}

} // namespace Marlo
