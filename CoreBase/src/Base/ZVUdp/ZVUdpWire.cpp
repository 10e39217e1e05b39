/* Building and checking RUDP datagrams; every field is read only after the length covers it. */
#include "ZVUdpWire.h"

#include <cstring>

namespace {

const BYTE g_abyMagic[4] = {'R', 'U', 'D', 'P'};

// Writes the twelve bytes that open every RUDP datagram. The last four hold a recognize code in
// control packets and the sequence in DATA packets.
void PutBase(BYTE* pOut, BYTE byHeadLength, BYTE byType, BYTE byHigh, WORD wSessionId, DWORD dwCodeOrSeq)
{
    memcpy(pOut, g_abyMagic, 4);
    pOut[4] = byHeadLength;
    // Two values share the byte: type in the low six bits, byHigh in the top two. Type 5 with
    // byHigh 2 gives 0x85; byHigh must not exceed 3 or its upper bits are lost, which is why
    // callers mask it.
    pOut[5] = (BYTE)((byHigh << 6) | (byType & 0x3F));
    ZVUdp_Put16(pOut + 6, wSessionId);
    ZVUdp_Put32(pOut + 8, dwCodeOrSeq);
}

/* The DATA fields past the base header; the header length must be one of the three versions. */
int ParseData(const BYTE* pData, int iLen, ZVUDP_PACKET_INFO* pInfo)
{
    BYTE byHead = pInfo->byHeadLength;
    if (byHead != ZVUDP_DATA_HEAD_V0 && byHead != ZVUDP_DATA_HEAD_V1 && byHead != ZVUDP_DATA_HEAD_V2) {
        return ZVUDP_PARSE_MALFORMED;
    }
    // Checked against the version's header length before any field past the base header is read. A
    // datagram with no payload passes, with iPayloadLen 0.
    if (iLen < byHead || iLen > ZVUDP_UNIT_BUF) {
        return ZVUDP_PARSE_MALFORMED;
    }
    pInfo->dwAckSequence = ZVUdp_Get32(pData + 12);
    // Each version extends the one before, so the tests build on each other and rely on the header
    // lengths rising with the version. Fields an older header lacks stay 0 from the caller's
    // memset.
    if (byHead >= ZVUDP_DATA_HEAD_V1) {
        pInfo->wSrcSessionId = ZVUdp_Get16(pData + 16);
        pInfo->byDataVersion = (BYTE)(pData[18] & 0x0F);
    }
    if (byHead >= ZVUDP_DATA_HEAD_V2) {
        pInfo->dwDataRecognizeCode = ZVUdp_Get32(pData + 20);
    }
    // No copy is made: the payload is valid only while the received buffer is.
    pInfo->pPayload = pData + byHead;
    pInfo->iPayloadLen = iLen - byHead;
    return ZVUDP_PARSE_OK;
}

} // namespace

BOOL ZVUdp_IsRudp(const BYTE* pData, int iLen)
{
    return pData != nullptr && iLen >= ZVUDP_HEAD_LEN && memcmp(pData, g_abyMagic, 4) == 0 ? TRUE : FALSE;
}

// On RAW *pInfo is left untouched, but on MALFORMED it has been cleared and holds the base fields,
// so the return value must be checked before using the rest.
int ZVUdp_ParseDatagram(const BYTE* pData, int iLen, ZVUDP_PACKET_INFO* pInfo)
{
    if (!ZVUdp_IsRudp(pData, iLen)) {
        return ZVUDP_PARSE_RAW;
    }
    memset(pInfo, 0, sizeof(*pInfo));
    pInfo->byHeadLength = pData[4];
    pInfo->byType = (BYTE)(pData[5] & 0x3F);
    pInfo->byHighBits = (BYTE)(pData[5] >> 6);
    pInfo->wSessionId = ZVUdp_Get16(pData + 6);
    pInfo->dwCodeOrSeq = ZVUdp_Get32(pData + 8);
    switch (pInfo->byType) {
    case ZVUDP_S_DATA_PACKET:
        return ParseData(pData, iLen, pInfo);
    case ZVUDP_S_INIT_ACK_PACKET:
        // IsRudp vouched only for the base header, so each type with more fields checks its own
        // length first.
        if (iLen < ZVUDP_INIT_ACK_LEN) {
            return ZVUDP_PARSE_MALFORMED;
        }
        pInfo->wSrcSessionId = ZVUdp_Get16(pData + 12);
        return ZVUDP_PARSE_OK;
    case ZVUDP_S_ACK_PACKET:
        if (iLen < ZVUDP_ACK_LEN) {
            return ZVUDP_PARSE_MALFORMED;
        }
        pInfo->dwMaxSequence = ZVUdp_Get32(pData + 12);
        pInfo->dwAckSequence = ZVUdp_Get32(pData + 16);
        return ZVUDP_PARSE_OK;
    // These types carry nothing past the base header that is read here, so no further length check
    // is needed.
    case ZVUDP_S_INIT_PACKET:
    case ZVUDP_S_UNNAMED_PACKET:
    case ZVUDP_S_FIN_PACKET:
    case ZVUDP_S_FIN_RET_PACKET:
    case ZVUDP_S_HEART_PACKET:
    case ZVUDP_S_HEART_RET_PACKET:
    case ZVUDP_S_INVALID_PACKET:
        return ZVUDP_PARSE_OK;
    default:
        return ZVUDP_PARSE_MALFORMED;
    }
}

// The version travels in the top two bits of the type byte, the same bits that hold the fragment
// value in DATA packets.
int ZVUdp_BuildControl(BYTE* pOut, BYTE byType, BYTE byVersion, WORD wSessionId, DWORD dwRecognizeCode)
{
    PutBase(pOut, ZVUDP_HEAD_LEN, byType, (BYTE)(byVersion & 0x03), wSessionId, dwRecognizeCode);
    return ZVUDP_HEAD_LEN;
}

// Appends to a control header whose length byte still says ZVUDP_HEAD_LEN; pOut needs
// ZVUDP_INIT_ACK_LEN bytes.
int ZVUdp_BuildInitAck(BYTE* pOut, BYTE byVersion, WORD wSessionId, DWORD dwRecognizeCode, WORD wSrcSessionId)
{
    ZVUdp_BuildControl(pOut, ZVUDP_S_INIT_ACK_PACKET, byVersion, wSessionId, dwRecognizeCode);
    ZVUdp_Put16(pOut + 12, wSrcSessionId);
    return ZVUDP_INIT_ACK_LEN;
}

// Places the two sequences at 12 and 16, where ParseDatagram reads them; pOut needs ZVUDP_ACK_LEN
// bytes.
int ZVUdp_BuildAck(BYTE* pOut, BYTE byVersion, WORD wSessionId, DWORD dwRecognizeCode, DWORD dwMaxSequence,
                   DWORD dwAckSequence)
{
    ZVUdp_BuildControl(pOut, ZVUDP_S_ACK_PACKET, byVersion, wSessionId, dwRecognizeCode);
    ZVUdp_Put32(pOut + 12, dwMaxSequence);
    ZVUdp_Put32(pOut + 16, dwAckSequence);
    return ZVUDP_ACK_LEN;
}

// Builds the header alone and returns its length, which is where the payload must start. A version
// above the maximum gives -1 and writes nothing, so the result must be checked before it is used
// as an offset.
int ZVUdp_BuildDataHead(BYTE* pOut, BYTE byVersion, BYTE byFragment, WORD wSessionId, DWORD dwSequence,
                        DWORD dwAckSequence, WORD wSrcSessionId, DWORD dwRecognizeCode)
{
    static const int s_aiHead[ZVUDP_MAX_VERSION + 1] = {ZVUDP_DATA_HEAD_V0, ZVUDP_DATA_HEAD_V1, ZVUDP_DATA_HEAD_V2};
    if (byVersion > ZVUDP_MAX_VERSION) {
        return -1;
    }
    int iHead = s_aiHead[byVersion];
    // Clears bytes that no field covers, such as offset 19 in the longer headers, so stale buffer
    // contents are not sent.
    memset(pOut, 0, (size_t)iHead);
    PutBase(pOut, (BYTE)iHead, ZVUDP_S_DATA_PACKET, (BYTE)(byFragment & 0x03), wSessionId, dwSequence);
    ZVUdp_Put32(pOut + 12, dwAckSequence);
    if (byVersion >= 1) {
        ZVUdp_Put16(pOut + 16, wSrcSessionId);
        pOut[18] = (BYTE)(byVersion & 0x0F);
    }
    if (byVersion >= 2) {
        ZVUdp_Put32(pOut + 20, dwRecognizeCode);
    }
    return iHead;
}

// Builds the INVALID reply to a DATA packet, addressed to the sender's session; 0 means there is
// nothing to send.
int ZVUdp_BuildInvalidFor(BYTE* pOut, const ZVUDP_PACKET_INFO* pData)
{
    BYTE byVersion = (BYTE)(pData->byDataVersion & 0x03);
    switch (pData->byHeadLength) {
    case ZVUDP_DATA_HEAD_V0:
        // This header has no source session id, so there is no session to address a reply to.
        return 0;
    case ZVUDP_DATA_HEAD_V1:
        // This version names the source session but carries no recognize code, so all ones stands
        // in its place.
        return ZVUdp_BuildControl(pOut, ZVUDP_S_INVALID_PACKET, byVersion, pData->wSrcSessionId, 0xFFFFFFFFu);
    case ZVUDP_DATA_HEAD_V2:
        return ZVUdp_BuildControl(pOut, ZVUDP_S_INVALID_PACKET, byVersion, pData->wSrcSessionId,
                                  pData->dwDataRecognizeCode);
    default:
        // With any other header length ParseData stops before reading the session or code, so the
        // reply carries zeros.
        return ZVUdp_BuildControl(pOut, ZVUDP_S_INVALID_PACKET, 0, 0, 0);
    }
}
