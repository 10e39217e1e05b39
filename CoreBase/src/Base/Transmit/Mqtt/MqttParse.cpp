// The decoding rules of MQTT 3.1.1 and MQTT 5: fields are recorded as positions in the frame buffer.
#include "MqttParser.h"

namespace Marlo {

namespace {

// Holds the field-level decoding shared by both protocol levels, plus the 3.1.1 packet routines.
// Each routine rewinds the frame buffer, skips the fixed header and then moves the read position
// field by field, storing positions and lengths in the frame instead of copying data. ReadLength
// is the bounds check beneath this, and ReadField adds slot filling and skipping. Differences
// between the levels are confined to m_bMqtt5 and SkipProperties, so a change to a Common routine
// affects MQTT 5 as well.
WORD ReadBE16(const BYTE* p)
{
    return (WORD)((p[0] << 8) | p[1]);
}

void SetSlot(INTER_MQTT_SLOT* pSlot, DWORD dwPos, DWORD dwLen)
{
    pSlot->dwPos = dwPos;
    pSlot->dwLen = dwLen;
}

/* A terminated copy of a slot for trace lines. */
void CopyText(const CBuffer* pBuf, const INTER_MQTT_SLOT& stSlot, char* szOut, DWORD dwOutSize)
{
    // Clips to one byte less than the output to leave room for the terminator. dwOutSize must be
    // at least 1, or the subtraction wraps.
    DWORD dwLen = stSlot.dwLen < dwOutSize - 1 ? stSlot.dwLen : dwOutSize - 1;
    CBuffer* pMutable = const_cast<CBuffer*>(pBuf);
    DWORD dwSaved = pMutable->GetReadPos();
    // Slot positions count from the start of the frame while GetData counts from the read
    // position, so the buffer is rewound first. The saved position is restored at the end, because
    // callers are in the middle of parsing.
    pMutable->ResetReadPos();
    const BYTE* p = dwLen > 0 ? pMutable->GetData(stSlot.dwPos) : nullptr;
    if (p != nullptr) {
        memcpy(szOut, p, dwLen);
    } else {
        dwLen = 0;
    }
    szOut[dwLen] = '\0';
    pMutable->Skip(dwSaved);
}

} // namespace

CMqttParseBase::CMqttParseBase(int iSessionIndex) : m_iSessionIndex(iSessionIndex)
{
    memset(m_szUserName, 0, sizeof(m_szUserName));
}

// Reads a 2-byte big-endian length and checks that the bytes it announces are present. dwRemainLen
// includes the prefix: bytes 00 04 pass with 6 remaining, since 4 <= 6 - 2, and fail with 5.
BOOL CMqttParseBase::ReadLength(const BYTE* pMsg, WORD* pLength, DWORD dwRemainLen)
{
    if (pMsg == nullptr || pLength == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParseBase::ReadLength, Invalid pMsg[0x%X], pLength[0x%X]",
                          m_iSessionIndex, (unsigned)(uintptr_t)pMsg, (unsigned)(uintptr_t)pLength);
        CoreBase_SetLastError(17);
        return FALSE;
    }
    // Must come before the subtraction below, which would wrap for 0 or 1 and let any length
    // through.
    if (dwRemainLen < 2) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParseBase::ReadLength, Invalid package dwRemainLen[%d]",
                          m_iSessionIndex, (int)dwRemainLen);
        CoreBase_SetLastError(11);
        return FALSE;
    }
    *pLength = ReadBE16(pMsg);
    if (*pLength > dwRemainLen - 2) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParseBase::ReadLength, *pLength[%d] > dwRemainLen[%d]",
                          m_iSessionIndex, *pLength, (int)dwRemainLen);
        CoreBase_SetLastError(11);
        return FALSE;
    }
    return TRUE;
}

// Consumes one length-prefixed field. A null pSlot still has the field checked and skipped. On
// failure the read position does not move.
BOOL CMqttParseBase::ReadField(CBuffer* pBuf, INTER_MQTT_SLOT* pSlot, DWORD dwCap)
{
    WORD wLen = 0;
    if (!ReadLength(pBuf->GetData(0), &wLen, pBuf->GetRemainLen())) {
        return FALSE;
    }
    if (pSlot != nullptr) {
        // Only the recorded length is cut to dwCap. The skip below uses the full wLen, so an
        // overlong field is truncated for the reader while the next field is still found at the
        // right place.
        SetSlot(pSlot, pBuf->GetReadPos() + 2, wLen < dwCap ? wLen : dwCap);
    }
    pBuf->Skip(2u + wLen);
    return TRUE;
}

// Expects the read position on the client id and reads the fields in the fixed wire order: client
// id, will properties (version 5 only), will topic, will message, user name, password. The flag
// bits decide which of them exist, so wrong flags would shift all later fields. Returns 0 on
// success, -1 for a truncated field, and 11 or 0x81 for the cases below.
int CMqttParseBase::ParserConnectPayload(INTER_MQTT_FRAME* pFrame, BYTE byFlags, BOOL bMqtt5)
{
    CBuffer* pBuf = pFrame->pBuffer;
    // Takes the will topic, which has to be consumed to reach the will message but is not kept in
    // the frame.
    INTER_MQTT_SLOT stDummy;
    if (!ReadField(pBuf, &pFrame->stSlot[MQTT_SLOT_CLIENT_ID], MQTT_MAX_CONNECT_FIELD_LEN)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserConnectData, ReadLength wClientIdLength Failed",
                          m_iSessionIndex, Name());
        return -1;
    }
    BOOL bCleanSession = (byFlags & 0x02) != 0;
    // An empty client id is accepted only together with the clean-session flag. The refusal code
    // depends on the protocol level.
    if (pFrame->stSlot[MQTT_SLOT_CLIENT_ID].dwLen == 0 && !bCleanSession) {
        if (!bMqtt5) {
            return 11;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqtt5Parse::ParserConnectData, Invalid wClientIdLength[0], byCleanSession[0]",
                          m_iSessionIndex);
        return 0x81;
    }
    if ((byFlags & 0x04) != 0) {
        if (bMqtt5) {
            int iCount = 0;
            int iLen = CMqtt5Parse::GetVariLen(pBuf->GetData(0), pBuf->GetRemainLen(), &iCount);
            // The sum is made in 64 bits and covers both the length prefix and the properties,
            // because the skip below passes over both. The will properties themselves are not
            // examined.
            if (iLen < 0 || (QWORD)iCount + (QWORD)iLen > pBuf->GetRemainLen()) {
                return 0x81;
            }
            pBuf->Skip((DWORD)iCount + (DWORD)iLen);
        }
        if (!ReadField(pBuf, &stDummy, 0xFFFF)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserConnectData, ReadLength iWillTopicLength Failed",
                              m_iSessionIndex, Name());
            return -1;
        }
        if (!ReadField(pBuf, &pFrame->stSlot[MQTT_SLOT_WILL_MESSAGE], 0xFFFF)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserConnectData, ReadLength wWillMessageLength Failed",
                              m_iSessionIndex, Name());
            return -1;
        }
    }
    if ((byFlags & 0x80) != 0) {
        INTER_MQTT_SLOT* pName = &pFrame->stSlot[MQTT_SLOT_USER_NAME];
        if (!ReadField(pBuf, pName, MQTT_MAX_CONNECT_FIELD_LEN)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserConnectData, ReadLength wUserNameLength Failed",
                              m_iSessionIndex, Name());
            return -1;
        }
        // Keeps a terminated copy in the parser, so the name outlasts the frame buffer. A longer
        // name is cut to the array's size.
        CopyText(pBuf, *pName, m_szUserName, sizeof(m_szUserName));
        // A client that sent no id is identified by its user name. Both slots then refer to the
        // same bytes. Without a user name the client id slot stays empty.
        if (pFrame->stSlot[MQTT_SLOT_CLIENT_ID].dwLen == 0) {
            pFrame->stSlot[MQTT_SLOT_CLIENT_ID] = *pName;
        }
    }
    if ((byFlags & 0x40) != 0) {
        if (!ReadField(pBuf, &pFrame->stSlot[MQTT_SLOT_PASSWORD], MQTT_MAX_CONNECT_FIELD_LEN)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserConnectData, ReadLength dwPasswordLength Failed",
                              m_iSessionIndex, Name());
            return -1;
        }
    }
    // Success leaves the buffer rewound; the error returns above leave the read position where
    // parsing stopped.
    pBuf->ResetReadPos();
    return 0;
}

/* ---- MQTT 3.1.1 ---- */

int CMqtt311Parse::ParserConnectData(INTER_MQTT_FRAME* pFrame)
{
    CBuffer* pBuf = pFrame->pBuffer;
    pBuf->ResetReadPos();
    pBuf->Skip(pFrame->dwHeadLen);
    const BYTE* pHead = pBuf->GetData(0);
    if (pHead == nullptr || pBuf->GetRemainLen() < 10) {
        return -1;
    }
    // m_bMqtt5 selects the value, so the same routine labels the frame for either level.
    pFrame->byStandardMQTT = m_bMqtt5 ? 2 : 0;
    WORD wKeepAlive = ReadBE16(pHead + 8);
    // The keep-alive must be from 5 to 600 inclusive; 0 is refused as well.
    if (wKeepAlive < 5 || wKeepAlive > 600) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserConnectData, Invalid wKeepAlive[%d]", m_iSessionIndex,
                          Name(), wKeepAlive);
        return -1;
    }
    pFrame->wKeepAlive = wKeepAlive;
    BYTE byFlags = pHead[7];
    pBuf->Skip(10);
    return ParserConnectPayload(pFrame, byFlags, m_bMqtt5);
}

BOOL CMqtt311Parse::PublishCommon(INTER_MQTT_FRAME* pFrame)
{
    CBuffer* pBuf = pFrame->pBuffer;
    // QoS sits in bits 1 and 2 of the fixed header: 0x32 >> 1 is 0x19, and & 3 leaves 1. The byte
    // is read before the skip, so the frame must arrive with its read position at the start.
    BYTE byQos = (pBuf->GetByte(0) >> 1) & 3;
    pBuf->ResetReadPos();
    pBuf->Skip(pFrame->dwHeadLen);
    WORD wTopicLen = 0;
    if (!ReadLength(pBuf->GetData(0), &wTopicLen, pBuf->GetRemainLen())) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserPublish, ReadLength wTopicLength Failed", m_iSessionIndex,
                          Name());
        return FALSE;
    }
    // Topics of up to 255 bytes pass, which is what fits in szTopic below with its terminator.
    if (wTopicLen >= 256) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserPublish, Invalid dwTopicLength[%d]", m_iSessionIndex,
                          Name(), wTopicLen);
        return FALSE;
    }
    SetSlot(&pFrame->stSlot[0], pBuf->GetReadPos() + 2, wTopicLen);
    pBuf->Skip(2u + wTopicLen);
    // The message id is on the wire only for QoS above 0. For QoS 0 the two bytes here already
    // belong to the next part, and wMessageID is left as it was.
    if (byQos > 0) {
        if (pBuf->GetRemainLen() < 2) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserPublish, Invalid Package without requested wMessageID",
                              m_iSessionIndex, Name());
            return FALSE;
        }
        pFrame->wMessageID = ReadBE16(pBuf->GetData(0));
        pBuf->Skip(2);
    }
    if (CoreBase_HasLogTag(5)) {
        char szTopic[256];
        CopyText(pBuf, pFrame->stSlot[0], szTopic, sizeof(szTopic));
        CoreBase_WriteTagLog(5, "[%d]%s::ParserPublish, wMessageID[0x%X], szTopic[%s]", m_iSessionIndex, Name(),
                             pFrame->wMessageID, szTopic);
    }
    // Must follow the message id and precede the payload slot, since version 5 puts its property
    // list between the two.
    if (!SkipProperties(pFrame, 3)) {
        return FALSE;
    }
    // The payload has no length of its own; it is whatever is left of the frame and may be empty.
    SetSlot(&pFrame->stSlot[1], pBuf->GetReadPos(), pBuf->GetRemainLen());
    pFrame->byStandardMQTT = m_bMqtt5 ? 2 : 0;
    return TRUE;
}

BOOL CMqtt311Parse::SubscribeCommon(INTER_MQTT_FRAME* pFrame)
{
    CBuffer* pBuf = pFrame->pBuffer;
    pBuf->ResetReadPos();
    pBuf->Skip(pFrame->dwHeadLen);
    if (pBuf->GetRemainLen() < 2) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserSubscribe, Invalid Package without requested wMessageID",
                          m_iSessionIndex, Name());
        return FALSE;
    }
    pFrame->wMessageID = ReadBE16(pBuf->GetData(0));
    pBuf->Skip(2);
    if (!SkipProperties(pFrame, 8)) {
        return FALSE;
    }
    // Set before the first filter is consumed, so slot 1 spans the complete list of filters and
    // their option bytes. Slot 0 below holds only the first filter's text.
    SetSlot(&pFrame->stSlot[1], pBuf->GetReadPos(), pBuf->GetRemainLen());
    WORD wFilterLen = 0;
    if (!ReadLength(pBuf->GetData(0), &wFilterLen, pBuf->GetRemainLen())) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserSubscribe, ReadLength wTopicFilterLength Failed",
                          m_iSessionIndex, Name());
        return FALSE;
    }
    // Filters here may have at most 254 bytes, one less than a PUBLISH topic.
    if (wFilterLen >= 255) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserSubscribe, Invalid dwTopicLength[%d]", m_iSessionIndex,
                          Name(), wFilterLen);
        return FALSE;
    }
    SetSlot(&pFrame->stSlot[0], pBuf->GetReadPos() + 2, wFilterLen);
    pBuf->Skip(2u + wFilterLen);
    // A missing option byte counts as 0. A value other than 1 is logged, but the packet is still
    // accepted.
    BYTE byQos = pBuf->GetRemainLen() > 0 ? pBuf->GetByte(0) : 0;
    if (byQos != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserSubscribe, Invalid byQos[%d], dwTopicLength[%d]",
                          m_iSessionIndex, Name(), byQos, wFilterLen);
    }
    if (CoreBase_HasLogTag(5)) {
        char szTopic[256];
        CopyText(pBuf, pFrame->stSlot[0], szTopic, sizeof(szTopic));
        CoreBase_WriteTagLog(5, "[%d]%s::ParserSubscribe, szTopic[%s]", m_iSessionIndex, Name(), szTopic);
    }
    return TRUE;
}

BOOL CMqtt311Parse::UnSubscribeCommon(INTER_MQTT_FRAME* pFrame)
{
    CBuffer* pBuf = pFrame->pBuffer;
    pBuf->ResetReadPos();
    pBuf->Skip(pFrame->dwHeadLen);
    if (pBuf->GetRemainLen() < 2) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParserUnSubscribe, Invalid Package without requested wMessageID",
                          m_iSessionIndex, m_bMqtt5 ? "CMqtt5Parse" : "CMqttParser");
        return FALSE;
    }
    pFrame->wMessageID = ReadBE16(pBuf->GetData(0));
    pBuf->Skip(2);
    if (!SkipProperties(pFrame, 10)) {
        return FALSE;
    }
    // The filters are recorded as one unparsed block, so their length prefixes are not checked
    // here and whoever reads slot 1 has to do so.
    SetSlot(&pFrame->stSlot[1], pBuf->GetReadPos(), pBuf->GetRemainLen());
    return TRUE;
}

BOOL CMqtt311Parse::ParserPublish(INTER_MQTT_FRAME* pFrame)
{
    return PublishCommon(pFrame);
}
BOOL CMqtt311Parse::ParserSubscribe(INTER_MQTT_FRAME* pFrame)
{
    return SubscribeCommon(pFrame);
}
BOOL CMqtt311Parse::ParserUnSubscribe(INTER_MQTT_FRAME* pFrame)
{
    return UnSubscribeCommon(pFrame);
}

// AUTH packets exist only from MQTT 5 on, so one arriving on a 3.1.1 session is an error.
BOOL CMqtt311Parse::ParserAuth(INTER_MQTT_FRAME*)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqtt311Parse::ParserAuth, Invalid Auth Type", m_iSessionIndex);
    return FALSE;
}

// Returns the number of bytes written after the fixed header, or 0 if the buffer is too small.
// Message id 0x1234 with QoS 1 gives 12 34 01.
DWORD CMqtt311Parse::PacketSubAck(const INTER_MQTT_SUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen)
{
    if (dwBufLen < 5) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqtt311Parse::PacketSubAck, dwBuffLen[%d]", m_iSessionIndex,
                          (int)dwBufLen);
        return 0;
    }
    pBuf[0] = (BYTE)(pParam->wMessageID >> 8);
    pBuf[1] = (BYTE)pParam->wMessageID;
    pBuf[2] = pParam->byQos;
    return 3;
}

// The 3.1.1 answer consists of the message id alone, with no result code.
DWORD CMqtt311Parse::PacketUnSubAck(const INTER_MQTT_UNSUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen)
{
    if (dwBufLen < 2) {
        return 0;
    }
    pBuf[0] = (BYTE)(pParam->wMessageID >> 8);
    pBuf[1] = (BYTE)pParam->wMessageID;
    return 2;
}

} // namespace Marlo
