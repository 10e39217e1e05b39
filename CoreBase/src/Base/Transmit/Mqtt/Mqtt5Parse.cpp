// The MQTT 5 decoding rules: the 3.1.1 layout plus property lists, walked against a table per packet.
#include "MqttParser.h"

namespace Marlo {

namespace {

// Decodes MQTT 5 packets by combining the shared 3.1.1 field layout with property lists. Each list
// is checked against a zero-terminated rule table that gives, per property id, how its value is
// laid out and where it goes. ReadPropertyLen consumes the length prefix, WalkProperties validates
// and records the entries without moving the read position, and the caller then skips the list
// where more fields follow. Values are kept as positions and lengths in the frame buffer, so they
// stay usable only as long as that buffer lives.
enum ENUM_PROP_KIND { PROP_FIXED, PROP_STRING, PROP_PAIR };

// A rule for one property id. bySize matters only for PROP_FIXED; strings and pairs carry their
// own 2-byte length prefixes. Slots of -1 still have their value measured and bounds-checked,
// because the walk must know where the next id begins.
struct MqttPropRule {
    BYTE byId;
    BYTE byKind;
    BYTE bySize; /* fixed-size values */
    int iSlot;   /* property slot to fill, -1 to skip; -2 user-property table */
};

// The final all-zero entry ends the table, so new rules must go before it. An id that is not
// listed makes the whole list invalid instead of being skipped, since its size would be unknown.
const MqttPropRule s_ConnectRules[] = {{0x11, PROP_FIXED, 4, -1},
                                       {0x15, PROP_STRING, 0, MQTT_PROPERTY_AUTH_METHOD},
                                       {0x16, PROP_STRING, 0, MQTT_PROPERTY_AUTH_DATA},
                                       {0x17, PROP_FIXED, 1, -1},
                                       {0x19, PROP_FIXED, 1, -1},
                                       {0x21, PROP_FIXED, 2, -1},
                                       {0x22, PROP_FIXED, 2, MQTT_PROPERTY_TOPIC_ALIAS_MAX},
                                       {0x26, PROP_PAIR, 0, -1},
                                       {0x27, PROP_FIXED, 4, -1},
                                       {0, 0, 0, 0}};
// Here pairs use slot -2 and are collected in the frame's user-property table, whereas the CONNECT
// and AUTH tables only step over them.
const MqttPropRule s_PublishRules[] = {{0x01, PROP_FIXED, 1, -1},  {0x02, PROP_FIXED, 4, -1},
                                       {0x03, PROP_STRING, 0, -1}, {0x08, PROP_STRING, 0, -1},
                                       {0x09, PROP_STRING, 0, -1}, {0x23, PROP_FIXED, 2, MQTT_PROPERTY_TOPIC_ALIAS},
                                       {0x26, PROP_PAIR, 0, -2},   {0, 0, 0, 0}};
const MqttPropRule s_AuthRules[] = {{0x15, PROP_STRING, 0, MQTT_PROPERTY_AUTH_METHOD},
                                    {0x16, PROP_STRING, 0, MQTT_PROPERTY_AUTH_DATA},
                                    {0x1F, PROP_STRING, 0, -1},
                                    {0x26, PROP_PAIR, 0, -1},
                                    {0, 0, 0, 0}};

// Id 0 is the terminator, so a zero id in the input matches nothing and comes back as nullptr,
// like any unknown id.
const MqttPropRule* FindRule(const MqttPropRule* pRules, BYTE byId)
{
    for (; pRules->byId != 0; pRules++) {
        if (pRules->byId == byId) {
            return pRules;
        }
    }
    return nullptr;
}

/* One property list: its rules and the names its log lines carry. */
struct MqttPropWalk {
    const MqttPropRule* pRules;
    const char* szName;
    BYTE byMsgType;
};

} // namespace

CMqtt5Parse::CMqtt5Parse(int iSessionIndex) : CMqtt311Parse(iSessionIndex)
{
    m_bMqtt5 = TRUE;
}

// Decodes a variable-length integer, seven bits per byte with the lowest group first, where a set
// top bit means another byte follows. Bytes C1 02 give 0x41 | (2 << 7) = 65 + 256 = 321 with
// *piCount = 2. At most four bytes are read, so the result stays below 2^28 and can't collide with
// the -1 returned for truncated or overlong input. *piCount is written only on success.
int CMqtt5Parse::GetVariLen(const BYTE* p, DWORD dwAvail, int* piCount)
{
    if (p == nullptr || dwAvail == 0 || piCount == nullptr) {
        return -1;
    }
    int iValue = 0;
    for (DWORD i = 0; i < 4; i++) {
        if (i >= dwAvail) {
            return -1;
        }
        iValue |= (p[i] & 0x7F) << (7 * i);
        if (p[i] < 0x80) {
            *piCount = (int)i + 1;
            return iValue;
        }
    }
    return -1;
}

// Leaves the read position on the first property. On success the returned length is known to fit
// in the rest of the frame, so callers may skip that many bytes. After a failure the position may
// already have moved past the prefix.
int CMqtt5Parse::ReadPropertyLen(CBuffer* pBuf)
{
    int iCount = 0;
    int iLen = GetVariLen(pBuf->GetData(0), pBuf->GetRemainLen(), &iCount);
    if (iLen < 0) {
        return -1;
    }
    pBuf->Skip((DWORD)iCount);
    if ((DWORD)iLen > pBuf->GetRemainLen()) {
        return -1;
    }
    return iLen;
}

/* Walks dwMsgLen bytes of properties at the read position without moving it. */
static BOOL WalkProperties(CMqtt5Parse* pParser, int iIndex, INTER_MQTT_FRAME* pFrame, DWORD dwMsgLen,
                           const MqttPropWalk& stWalk)
{
    // pBuf's read position must stand on the first property id here, because both the bounds check
    // and the recorded positions start from it.
    CBuffer* pBuf = pFrame->pBuffer;
    if (dwMsgLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CMqtt5Parse::%s, dwMsgLen[%d]", iIndex, stWalk.szName, 0);
        return TRUE;
    }
    const BYTE* p = pBuf->GetData(0);
    if (p == nullptr || dwMsgLen > pBuf->GetRemainLen()) {
        return FALSE;
    }
    // dwPos counts within the list while slots hold positions from the start of the frame, hence
    // the base. With a base of 20, a 2-byte value whose id is the list's first byte is recorded at
    // 20 + 1 = 21.
    DWORD dwBase = pBuf->GetReadPos(), dwPos = 0;
    while (dwPos < dwMsgLen) {
        BYTE byId = p[dwPos++];
        const MqttPropRule* pRule = FindRule(stWalk.pRules, byId);
        // A string or pair needs at least its 2-byte length prefix. Testing that here gives it the
        // same log line as an unknown id, without the "default, " marker.
        BOOL bShort = pRule != nullptr && pRule->byKind != PROP_FIXED && dwMsgLen - dwPos < 2;
        if (pRule == nullptr || bShort) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqtt5Parse::%s, %sdwMsgLen[%d], dwTempLen[%d], byMsgType[%d]",
                              iIndex, stWalk.szName, (stWalk.byMsgType == 3 && !bShort) ? "default, " : "",
                              (int)dwMsgLen, (int)dwPos, stWalk.byMsgType);
            return FALSE;
        }
        if (pRule->byKind == PROP_FIXED) {
            // Compares against what is left of the list, not of the frame, so a value can't run on
            // into the fields behind the list. dwPos never exceeds dwMsgLen, which keeps the
            // subtraction from wrapping.
            if (dwMsgLen - dwPos < pRule->bySize) {
                return FALSE;
            }
            if (pRule->iSlot >= 0) {
                pFrame->stProperty[pRule->iSlot].dwPos = dwBase + dwPos;
                pFrame->stProperty[pRule->iSlot].dwLen = pRule->bySize;
            }
            dwPos += pRule->bySize;
            continue;
        }
        INTER_MQTT_SLOT stValue[2];
        // A pair is two length-prefixed strings in a row, key first, so one loop serves both
        // kinds.
        int iStrings = pRule->byKind == PROP_PAIR ? 2 : 1;
        for (int i = 0; i < iStrings; i++) {
            WORD wLen = 0;
            // Passing the remainder of the list as the limit makes ReadLength reject a string that
            // would cross the end of the list.
            if (!pParser->ReadLength(p + dwPos, &wLen, dwMsgLen - dwPos)) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqtt5Parse::%s, ReadLength %s Failed", iIndex,
                                  stWalk.szName,
                                  pRule->byKind == PROP_PAIR ? (i == 0 ? "Key" : "Value")
                                  : byId == 0x15             ? "AUTH Method"
                                                             : "Data Method");
                return FALSE;
            }
            // The slot points past the 2-byte prefix at the text itself. A string of length 5
            // whose prefix sits at position 30 gets dwPos 32 and dwLen 5, and the walk advances by
            // 7.
            stValue[i].dwPos = dwBase + dwPos + 2;
            stValue[i].dwLen = wLen;
            dwPos += 2u + wLen;
        }
        // If an id occurs twice, the later value replaces the earlier one in its slot.
        if (pRule->iSlot >= 0) {
            pFrame->stProperty[pRule->iSlot] = stValue[0];
        } else if (pRule->iSlot == -2) {
            // The table has a fixed size, so one pair too many fails the whole packet. Pairs
            // stored before that remain in the frame.
            if (pFrame->dwUserPropertyNum >= MQTT_MAX_USER_PROPERTY_NUM) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CMqtt5Parse::ParserPublishProperty, User Property num over limit "
                                  "MQTT_MAX_USER_PROPERTY_NUM",
                                  iIndex);
                return FALSE;
            }
            INTER_MQTT_USER_PROPERTY* pProp = &pFrame->stUserProperty[pFrame->dwUserPropertyNum++];
            pProp->stKey = stValue[0];
            pProp->stValue = stValue[1];
        }
    }
    return TRUE;
}

BOOL CMqtt5Parse::ParserConnectProperty(INTER_MQTT_FRAME* pFrame, DWORD dwMsgLen)
{
    return WalkProperties(this, m_iSessionIndex, pFrame, dwMsgLen, {s_ConnectRules, "ParserConnectProperty", 1});
}

BOOL CMqtt5Parse::ParserPublishProperty(INTER_MQTT_FRAME* pFrame, DWORD dwMsgLen)
{
    return WalkProperties(this, m_iSessionIndex, pFrame, dwMsgLen, {s_PublishRules, "ParserPublishProperty", 3});
}

BOOL CMqtt5Parse::ParserAuthProperty(INTER_MQTT_FRAME* pFrame, DWORD dwMsgLen)
{
    return WalkProperties(this, m_iSessionIndex, pFrame, dwMsgLen, {s_AuthRules, "ParserAuthProperty", 15});
}

/* The property list of PUBLISH (walked), SUBSCRIBE and UNSUBSCRIBE (skipped). */
BOOL CMqtt5Parse::SkipProperties(INTER_MQTT_FRAME* pFrame, BYTE byMsgType)
{
    CBuffer* pBuf = pFrame->pBuffer;
    // From here the read position is on the first property and iLen is known to fit in the frame.
    int iLen = ReadPropertyLen(pBuf);
    if (iLen < 0) {
        if (byMsgType == 10) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CMqtt5Parse::ParserUnSubscribe, GetVariLen failed, iPropertyLen < 0.",
                              m_iSessionIndex);
        }
        return FALSE;
    }
    // Only PUBLISH properties are interpreted. For SUBSCRIBE and UNSUBSCRIBE the list is passed
    // over by its length alone, with no check of the ids in it.
    if (byMsgType == 3 && !ParserPublishProperty(pFrame, (DWORD)iLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqtt5Parse::ParserPublish, ParserPublishProperty Failed",
                          m_iSessionIndex);
        return FALSE;
    }
    // The walk leaves the read position where it was, so this skip is what brings the caller to
    // the payload or the topic filters.
    pBuf->Skip((DWORD)iLen);
    return TRUE;
}

// Returns 0 on success, -1 for a broken header or field, and otherwise a code of 0x81 or 0x82 for
// version 5 errors. It expects CMqttParser to have checked the protocol level and the connect
// flags already.
int CMqtt5Parse::ParserConnectData(INTER_MQTT_FRAME* pFrame)
{
    CBuffer* pBuf = pFrame->pBuffer;
    pBuf->ResetReadPos();
    pBuf->Skip(pFrame->dwHeadLen);
    const BYTE* pHead = pBuf->GetData(0);
    // The ten bytes are the 2-byte name length, the four name bytes, the level at 6, the flags at
    // 7 and the keep-alive at 8 and 9.
    if (pHead == nullptr || pBuf->GetRemainLen() < 10) {
        return -1;
    }
    pFrame->byStandardMQTT = 2;
    WORD wKeepAlive = (WORD)((pHead[8] << 8) | pHead[9]);
    if (wKeepAlive < 5 || wKeepAlive > 600) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqtt5Parse::ParserConnectData, Invalid wKeepAlive[%d]",
                          m_iSessionIndex, wKeepAlive);
        return -1;
    }
    pFrame->wKeepAlive = wKeepAlive;
    BYTE byFlags = pHead[7];
    pBuf->Skip(10);
    int iCount = 0;
    // GetVariLen is called directly so that an unreadable length can be answered with 0x81. A
    // readable length that exceeds the frame is caught by the property walk and gives 0x82.
    int iLen = GetVariLen(pBuf->GetData(0), pBuf->GetRemainLen(), &iCount);
    if (iLen < 0) {
        return 0x81;
    }
    pBuf->Skip((DWORD)iCount);
    if (!ParserConnectProperty(pFrame, (DWORD)iLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqtt5Parse::ParserConnectData, ParserConnectProperty Failed",
                          m_iSessionIndex);
        return 0x82;
    }
    pBuf->Skip((DWORD)iLen);
    return ParserConnectPayload(pFrame, byFlags, TRUE);
}

// This and the two methods below use the shared routines, which call SkipProperties at the point
// where version 5 places its property list.
BOOL CMqtt5Parse::ParserPublish(INTER_MQTT_FRAME* pFrame)
{
    return PublishCommon(pFrame);
}
BOOL CMqtt5Parse::ParserSubscribe(INTER_MQTT_FRAME* pFrame)
{
    return SubscribeCommon(pFrame);
}
BOOL CMqtt5Parse::ParserUnSubscribe(INTER_MQTT_FRAME* pFrame)
{
    return UnSubscribeCommon(pFrame);
}

BOOL CMqtt5Parse::ParserAuth(INTER_MQTT_FRAME* pFrame)
{
    CBuffer* pBuf = pFrame->pBuffer;
    // Offset 0 is the fixed header only while the read position is at the start of the frame, so
    // it is fetched before the skip below. Its low four bits must be zero.
    BYTE byHeader = pBuf->GetByte(0);
    if ((byHeader & 0x0F) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParser::ParserAuth, Invalid byMqttHeader[%d]", m_iSessionIndex,
                          byHeader);
        return FALSE;
    }
    pBuf->ResetReadPos();
    pBuf->Skip(pFrame->dwHeadLen);
    // One byte for the reason code and at least one for the property length.
    if (pBuf->GetRemainLen() < 2) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqtt5Parse::ParserAuth, Invalid Package without requested wMessageID", m_iSessionIndex);
        return FALSE;
    }
    pFrame->byReasonCode = pBuf->GetByte(0);
    pBuf->Skip(1);
    int iLen = ReadPropertyLen(pBuf);
    if (iLen < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqtt5Parse::ParserAuth, GetVariLen Failed", m_iSessionIndex);
        return FALSE;
    }
    if (!ParserAuthProperty(pFrame, (DWORD)iLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqtt5Parse::ParserAuth, ParserAuthProperty Failed",
                          m_iSessionIndex);
        return FALSE;
    }
    return TRUE;
}

// Writes only the part after the fixed header and returns its size, or 0 on refusal. The third
// byte is an empty property list, which the 3.1.1 form lacks. Message id 0x1234 with QoS 1 gives
// 12 34 00 01.
DWORD CMqtt5Parse::PacketSubAck(const INTER_MQTT_SUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen)
{
    if (dwBufLen <= 5) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqtt5Parse::PacketSubAck, dwBuffLen[%d]", m_iSessionIndex,
                          (int)dwBufLen);
        return 0;
    }
    if (pParam->byQos >= 3) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqtt5Parse::PacketSubAck, byQos[%d]", m_iSessionIndex,
                          pParam->byQos);
        return 0;
    }
    pBuf[0] = (BYTE)(pParam->wMessageID >> 8);
    pBuf[1] = (BYTE)pParam->wMessageID;
    pBuf[2] = 0;
    pBuf[3] = pParam->byQos;
    return 4;
}

DWORD CMqtt5Parse::PacketUnSubAck(const INTER_MQTT_UNSUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen)
{
    if (dwBufLen < 4) {
        return 0;
    }
    pBuf[0] = (BYTE)(pParam->wMessageID >> 8);
    pBuf[1] = (BYTE)pParam->wMessageID;
    // An empty property list, followed by a single reason code of 0.
    pBuf[2] = 0;
    pBuf[3] = 0;
    return 4;
}

} // namespace Marlo
