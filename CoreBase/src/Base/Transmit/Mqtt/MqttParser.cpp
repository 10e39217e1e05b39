// Cuts an MQTT byte stream into frames and dispatches their decoding to the protocol level's rules.
#include "MqttParser.h"

#include <new>

namespace Marlo {

// Collects received bytes into complete MQTT frames and queues them, then decodes frames on
// request. ParseByteStream gathers the fixed header in m_byHead, StartFrame allocates the buffer
// once the length is known, and QueueFrame passes the finished frame on and resets the state for
// the next one. Decoding needs a CONNECT first: ParserConnectData creates the level's parser in
// m_pParse, and until then the forwarded calls log an error and return 0.
CMqttParser::CMqttParser()
    : m_dwNeedToRecv(0), m_dwHeadCount(0), m_iSessionIndex(-1), m_pData(nullptr), m_pParse(nullptr),
      m_dwMaxFrameLen(MQTT_DEFAULT_MAX_FRAME_LEN), m_bRefused(FALSE)
{
    memset(m_byHead, 0, sizeof(m_byHead));
}

CMqttParser::~CMqttParser()
{
    // Frees a frame still being received. Buffers already queued belong to the queue and go with
    // Clear.
    delete m_pData;
    delete m_pParse;
    m_FrameQueue.Clear();
}

void CMqttParser::SetIndex(int iSessionIndex)
{
    m_iSessionIndex = iSessionIndex;
    // The parser keeps its own copy of the index for its log lines, so an existing one has to be
    // updated too.
    if (m_pParse != nullptr) {
        m_pParse->SetIndex(iSessionIndex);
    }
}

void CMqttParser::SetMaxFrameLen(DWORD dwMaxLen)
{
    // Zero selects the default limit; it does not mean unlimited.
    m_dwMaxFrameLen = dwMaxLen == 0 ? MQTT_DEFAULT_MAX_FRAME_LEN : dwMaxLen;
}

// Decodes the remaining length from the header bytes gathered so far, or returns -1 while it is
// incomplete. Header 30 C1 02 gives 0x41 | (2 << 7) = 321. It runs after each header byte, so -1
// normally just means that more bytes are needed.
int CMqttParser::GetRemainLen() const
{
    if (m_dwHeadCount < 2) {
        return -1;
    }
    DWORD dwValue = 0;
    for (DWORD i = 1; i < m_dwHeadCount; i++) {
        dwValue |= (DWORD)(m_byHead[i] & 0x7F) << (7 * (i - 1));
        if (m_byHead[i] < 0x80) {
            return (int)dwValue;
        }
    }
    return -1;
}

// Takes ownership of pBuffer, which is null for a malformed record. ParsePackage and
// ParserConnectData reject such a record, so the reader of the queue learns of the error in stream
// order.
void CMqttParser::QueueFrame(CBuffer* pBuffer, DWORD dwHeadLen)
{
    INTER_MQTT_FRAME stFrame;
    memset(&stFrame, 0, sizeof(stFrame));
    stFrame.pBuffer = pBuffer;
    stFrame.dwHeadLen = dwHeadLen;
    memset(m_byHead, 0, sizeof(m_byHead));
    m_dwHeadCount = 0;
    m_dwNeedToRecv = 0;
    // Cleared before the hand-over, because the buffer then belongs to the queue and the
    // destructor must not delete it again.
    m_pData = nullptr;
    // If the queue can't take the frame, it is dropped here. The receive state is already reset,
    // so the next byte starts a new header.
    if (!m_FrameQueue.Enqueue(&stFrame)) {
        delete pBuffer;
    }
}

/* The header is complete: size the frame, refuse it above the limit, allocate and seed it. */
int CMqttParser::StartFrame()
{
    DWORD dwRemain = (DWORD)GetRemainLen();
    // Summed in 64 bits and compared with the limit before any allocation, so a huge announced
    // length costs no memory. For the header 30 C1 02 the frame length is 3 + 321 = 324.
    QWORD qwFrameLen = (QWORD)m_dwHeadCount + dwRemain;
    if (qwFrameLen > m_dwMaxFrameLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttParser::ParseByteStream, frame too large, iFrameLen[%u], dwMaxFrameLen[%u]",
                          m_iSessionIndex, (unsigned)qwFrameLen, (unsigned)m_dwMaxFrameLen);
        CoreBase_SetLastError(11);
        // This is sticky: later ParseByteStream calls return 0 at once. The bytes after an
        // oversized header are its body and can't be read as new frames.
        m_bRefused = TRUE;
        return 0;
    }
    m_dwNeedToRecv = (DWORD)qwFrameLen;
    CBuffer* pBuffer = new (std::nothrow) CBuffer(m_dwNeedToRecv);
    if (pBuffer == nullptr || !pBuffer->IsValid()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttParser::ParseByteStream, new m_pData Failed, m_dwNeedToRecv[%d], iFrameLen[%d]",
                          m_iSessionIndex, (int)m_dwNeedToRecv, (int)qwFrameLen);
        delete pBuffer;
        m_dwNeedToRecv = 0;
        CoreBase_SetLastError(41);
        return 0;
    }
    // The buffer holds the whole frame including the fixed header, so decoders find the packet
    // type at position 0. In the example, 324 minus the 3 header bytes leaves 321 to receive.
    pBuffer->Write(m_byHead, m_dwHeadCount);
    m_dwNeedToRecv -= m_dwHeadCount;
    m_pData = pBuffer;
    return 1;
}

// Accepts chunks cut at arbitrary points; a partial header or body stays in the members until the
// next call. One chunk may also complete several frames. Returns 0 if a frame was refused or could
// not be allocated, and 1 otherwise. Frames completed earlier in the same call stay queued.
int CMqttParser::ParseByteStream(const BYTE* pData, DWORD dwLen)
{
    if (m_bRefused) {
        return 0;
    }
    DWORD dwPos = 0;
    while (dwPos < dwLen) {
        if (m_pData == nullptr) {
            if (m_dwHeadCount == sizeof(m_byHead)) {
                // Four length bytes all carried the continuation bit: hand on a malformed record.
                QueueFrame(nullptr, sizeof(m_byHead));
                continue;
            }
            // The header is taken byte by byte because its size is known only when a length byte
            // without the continuation bit arrives.
            m_byHead[m_dwHeadCount++] = pData[dwPos++];
            if (GetRemainLen() < 0) {
                continue;
            }
            if (StartFrame() == 0) {
                return 0;
            }
        }
        // Takes no more than the current frame needs, leaving the rest for the next header. With
        // 321 bytes missing and 100 available, 100 are copied and 221 remain.
        DWORD dwTake = dwLen - dwPos < m_dwNeedToRecv ? dwLen - dwPos : m_dwNeedToRecv;
        if (dwTake > 0) {
            m_pData->Write(pData + dwPos, dwTake);
            dwPos += dwTake;
            m_dwNeedToRecv -= dwTake;
        }
        // Tested even when nothing was copied: a packet without a body, such as C0 00, is complete
        // as soon as its header is.
        if (m_dwNeedToRecv == 0) {
            QueueFrame(m_pData, m_dwHeadCount);
        }
    }
    return 1;
}

int CMqttParser::CheckConnectFlag(BYTE byFlags)
{
    if ((byFlags & 0x01) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParser::CheckConnectFlag, Invalid byReserver[%d]",
                          m_iSessionIndex, byFlags & 0x01);
        return 0;
    }
    // Without a will, its QoS and retain bits must be zero, and QoS 3 is invalid in any case. So
    // 0x08 (QoS 1, no will) and 0x1C (will with QoS 3) fail, while 0x0E (will with QoS 1, clean
    // session) passes.
    BYTE byWillFlag = (byFlags >> 2) & 1, byWillQos = (byFlags >> 3) & 3, byWillRetain = (byFlags >> 5) & 1;
    if ((byWillFlag == 0 && (byWillRetain != 0 || byWillQos != 0)) || byWillQos == 3) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CMqttParser::CheckConnectFlag, Invalid Param, byWillFlag[%d], byWillRetain[%d], "
                          "byWillQos[%d]",
                          m_iSessionIndex, byWillFlag, byWillRetain, byWillQos);
        return 0;
    }
    return 1;
}

int CMqttParser::CreateParser(BYTE byLevel)
{
    // Each accepted CONNECT replaces the parser, and the state kept in the old one, such as the
    // user name, goes with it.
    delete m_pParse;
    m_pParse = nullptr;
    if (byLevel == 5) {
        m_pParse = new (std::nothrow) CMqtt5Parse(m_iSessionIndex);
    } else {
        m_pParse = new (std::nothrow) CMqtt311Parse(m_iSessionIndex);
    }
    if (m_pParse == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParser::CreateParser, new Failed, byLevel[%d]", m_iSessionIndex,
                          byLevel);
        return 0;
    }
    return 1;
}

// Entry point for CONNECT, which ParsePackage does not handle. Returns 0 on success, 1 for an
// unsupported protocol level, -1 for a malformed packet or failed allocation, and otherwise the
// code from the level's own parser.
int CMqttParser::ParserConnectData(INTER_MQTT_FRAME* pFrame)
{
    CBuffer* pBuf = pFrame != nullptr ? pFrame->pBuffer : nullptr;
    const BYTE* pHead = pBuf != nullptr ? pBuf->GetData(pFrame->dwHeadLen) : nullptr;
    // The ten bytes cover the protocol name, level, flags and keep-alive, so the fixed offsets 6
    // and 7 below are within the frame.
    if (pHead == nullptr || pBuf->GetDataLen() < pFrame->dwHeadLen + 10) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, pHead == NULL", m_iSessionIndex);
        return -1;
    }
    BYTE byLevel = pHead[6];
    if (byLevel != 4 && byLevel != 5) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, Invalid byProtocolLevel[%d]",
                          m_iSessionIndex, byLevel);
        return 1;
    }
    // Checked before the parser is created, so the level-specific code can rely on the flags when
    // it decides which fields are present.
    if (CheckConnectFlag(pHead[7]) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, CheckConnectFlag Failed",
                          m_iSessionIndex);
        return -1;
    }
    if (CreateParser(byLevel) == 0) {
        return -1;
    }
    return m_pParse->ParserConnectData(pFrame);
}

// Returns 1 if the frame carries the protocol name "MQTT" and 2 otherwise, including for null or
// short frames. It changes nothing, so it can be called before ParserConnectData.
int CMqttParser::GetConnectState(const INTER_MQTT_FRAME* pFrame)
{
    const CBuffer* pBuf = pFrame != nullptr ? pFrame->pBuffer : nullptr;
    if (pBuf == nullptr || !pBuf->IsValid() || (QWORD)pBuf->GetDataLen() < (QWORD)pFrame->dwHeadLen + 10) {
        return 2;
    }
    // The + 2 steps over the length prefix of the protocol name.
    const BYTE* pName = pBuf->GetData(pFrame->dwHeadLen + 2);
    return pName != nullptr && memcmp(pName, "MQTT", 4) == 0 ? 1 : 2;
}

BOOL CMqttParser::ParserPingReq(const INTER_MQTT_FRAME* pFrame)
{
    BYTE byHeader = pFrame->pBuffer->GetByte(0);
    if ((byHeader & 0x0F) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParser::ParserPingReq, Invalid byMqttHeader[%d]",
                          m_iSessionIndex, byHeader);
        return FALSE;
    }
    return TRUE;
}

BOOL CMqttParser::ParserDisconnect(const INTER_MQTT_FRAME* pFrame)
{
    BYTE byHeader = pFrame->pBuffer->GetByte(0);
    if ((byHeader & 0x0F) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParser::ParserDisconnect, Invalid byMqttHeader[%d]",
                          m_iSessionIndex, byHeader);
        return FALSE;
    }
    CoreBase_WriteTagLog(5, "[%d]CMqttParser::ParserDisconnect", m_iSessionIndex);
    return TRUE;
}

// Decodes a frame of an established session. The packet type is the upper half of the first byte,
// so 0x32 gives 3, a PUBLISH. Returns 1 on success and 0 for a null or invalid buffer, an unknown
// type or failed decoding. CONNECT, type 1, ends in the default branch.
int CMqttParser::ParsePackage(INTER_MQTT_FRAME* pFrame)
{
    if (pFrame == nullptr || pFrame->pBuffer == nullptr || !pFrame->pBuffer->IsValid()) {
        return 0;
    }
    BYTE byMsgType = pFrame->pBuffer->GetByte(0) >> 4;
    BOOL bResult = FALSE;
    switch (byMsgType) {
    case 3:
        bResult = ParserPublish(pFrame);
        break;
    case 8:
        bResult = ParserSubscribe(pFrame);
        break;
    case 10:
        bResult = ParserUnSubscribe(pFrame);
        break;
    case 12:
        bResult = ParserPingReq(pFrame);
        break;
    // Accepted without looking at its contents.
    case 13:
        bResult = TRUE;
        break;
    case 14:
        bResult = ParserDisconnect(pFrame);
        break;
    case 15:
        bResult = ParserAuth(pFrame);
        break;
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttServerSession::ParsePackage, Invalid byMsgType[%d]",
                          m_iSessionIndex, byMsgType);
        return 0;
    }
    // Rewinds after success and failure alike, since decoders leave the read position inside the
    // frame and the header lookups expect it at the start.
    pFrame->pBuffer->ResetReadPos();
    return bResult ? 1 : 0;
}

// Expands to several statements ending in a return, so it has to be the last thing in a function
// body. The 0 it returns without a parser means FALSE or "no bytes written", depending on the
// caller. fn must be a string literal, as it is joined into the log text.
#define MQTT_FORWARD(fn, call)                                                                                         \
    if (m_pParse == nullptr) {                                                                                         \
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParser::" fn ", NULL == m_pParse", m_iSessionIndex);           \
        return 0;                                                                                                      \
    }                                                                                                                  \
    return m_pParse->call

BOOL CMqttParser::ParserPublish(INTER_MQTT_FRAME* pFrame)
{
    MQTT_FORWARD("ParserPublish", ParserPublish(pFrame));
}
BOOL CMqttParser::ParserSubscribe(INTER_MQTT_FRAME* pFrame)
{
    MQTT_FORWARD("ParserSubscribe", ParserSubscribe(pFrame));
}
BOOL CMqttParser::ParserUnSubscribe(INTER_MQTT_FRAME* pFrame)
{
    MQTT_FORWARD("ParserUnSubscribe", ParserUnSubscribe(pFrame));
}
BOOL CMqttParser::ParserAuth(INTER_MQTT_FRAME* pFrame)
{
    MQTT_FORWARD("ParserAuth", ParserAuth(pFrame));
}

DWORD CMqttParser::PacketSubAck(const INTER_MQTT_SUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen)
{
    // The level parsers use both pointers without checking them, so null is stopped here.
    if (pParam == nullptr || pBuf == nullptr || dwBufLen == 0) {
        return 0;
    }
    MQTT_FORWARD("PacketSubAck", PacketSubAck(pParam, pBuf, dwBufLen));
}

DWORD CMqttParser::PacketUnSubAck(const INTER_MQTT_UNSUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen)
{
    if (pParam == nullptr || pBuf == nullptr || dwBufLen == 0) {
        return 0;
    }
    MQTT_FORWARD("PacketUnSubAck", PacketUnSubAck(pParam, pBuf, dwBufLen));
}

#undef MQTT_FORWARD

// Follows the same rules as the level parsers' version, but works without a parser, so it is
// usable before any CONNECT. Error 17 reports a null pointer, 11 a length that doesn't fit.
BOOL CMqttParser::ReadLength(const BYTE* pMsg, WORD* pLength, DWORD dwRemainLen)
{
    if (pMsg == nullptr || pLength == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParser::ReadLength, Invalid pMsg[0x%X], pLength[0x%X]",
                          m_iSessionIndex, (unsigned)(uintptr_t)pMsg, (unsigned)(uintptr_t)pLength);
        CoreBase_SetLastError(17);
        return FALSE;
    }
    if (dwRemainLen < 2) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParser::ReadLength, Invalid package dwRemainLen[%d]",
                          m_iSessionIndex, (int)dwRemainLen);
        CoreBase_SetLastError(11);
        return FALSE;
    }
    *pLength = (WORD)((pMsg[0] << 8) | pMsg[1]);
    // *pLength is already written at this point, so its value must not be used when FALSE is
    // returned.
    if (*pLength > dwRemainLen - 2) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMqttParser::ReadLength, *pLength[%d] > dwRemainLen[%d]",
                          m_iSessionIndex, *pLength, (int)dwRemainLen);
        CoreBase_SetLastError(11);
        return FALSE;
    }
    return TRUE;
}

} // namespace Marlo
