/* Stream-mode datagrams: every field is read only after the datagram's length covers it. */
#include "ZVUdpStreamWire.h"

#include "ZVUdpWire.h"

#include <cstring>

namespace {

// Writes the first eight bytes shared by all builders here except ACK and UPPER_DATA, whose code
// starts at offset 6. Byte 3 is the one the parser returns as byResend.
void PutCommon(BYTE* pOut, WORD wHead, BYTE byType, WORD wLinkId, WORD wDataLength)
{
    ZVUdp_Put16(pOut, wHead);
    pOut[2] = byType;
    pOut[3] = 0;
    ZVUdp_Put16(pOut + 4, wLinkId);
    ZVUdp_Put16(pOut + 6, wDataLength);
}

// The header length comes from the datagram, so a longer header is accepted and its extra bytes
// are skipped.
int ParseData(const BYTE* pData, int iLen, ZVUDP_STREAM_PACKET* pPkt)
{
    if (iLen < ZVUDP_STREAM_HEAD_LEN || pPkt->wHeadLength < ZVUDP_STREAM_HEAD_LEN || pPkt->wHeadLength > iLen) {
        return ZVUDP_STREAM_PARSE_DROP;
    }
    WORD wDataLength = ZVUdp_Get16(pData + 6);
    // The stated length must match exactly, so both truncated datagrams and trailing bytes are
    // dropped. A 120-byte datagram with a 20-byte header has to state 100.
    if ((int)wDataLength != iLen - pPkt->wHeadLength) {
        return ZVUDP_STREAM_PARSE_DROP;
    }
    pPkt->dwSequence = ZVUdp_Get32(pData + 8);
    // Points into the caller's buffer, so the packet is usable only as long as that buffer is.
    pPkt->pPayload = pData + pPkt->wHeadLength;
    pPkt->iPayloadLen = wDataLength;
    return ZVUDP_STREAM_PARSE_OK;
}

int ParseAck(const BYTE* pData, int iLen, ZVUDP_STREAM_PACKET* pPkt)
{
    if (iLen < ZVUDP_STREAM_ACK_HEAD) {
        return ZVUDP_STREAM_PARSE_DROP;
    }
    pPkt->dwRecognizeCode = ZVUdp_Get32(pData + 6);
    pPkt->wACKNum = ZVUdp_Get16(pData + 10);
    // The count is a 16-bit value from the datagram; the entries are read only once the length is
    // known to cover all of them.
    if (iLen < ZVUDP_STREAM_ACK_HEAD + 4 * (int)pPkt->wACKNum) {
        return ZVUDP_STREAM_PARSE_DROP;
    }
    // A longer list is cut to the array instead of being rejected. wACKNum keeps the stated count,
    // so loops over adwACK must be bounded by wACKCopied.
    WORD wCopy = pPkt->wACKNum < ZVUDP_STREAM_ACK_MAX ? pPkt->wACKNum : (WORD)ZVUDP_STREAM_ACK_MAX;
    for (WORD i = 0; i < wCopy; ++i) {
        pPkt->adwACK[i] = ZVUdp_Get32(pData + ZVUDP_STREAM_ACK_HEAD + 4 * i);
    }
    pPkt->wACKCopied = wCopy;
    return ZVUDP_STREAM_PARSE_OK;
}

int ParseUpper(const BYTE* pData, int iLen, ZVUDP_STREAM_PACKET* pPkt)
{
    // At least one payload byte is required: a bare header is dropped, as is a payload over the
    // maximum that BuildUpper also keeps to.
    if (iLen <= ZVUDP_STREAM_UPPER_HEAD || iLen > ZVUDP_STREAM_UPPER_HEAD + ZVUDP_STREAM_UPPER_MAX) {
        return ZVUDP_STREAM_PARSE_DROP;
    }
    pPkt->dwRecognizeCode = ZVUdp_Get32(pData + 6);
    pPkt->pPayload = pData + ZVUDP_STREAM_UPPER_HEAD;
    pPkt->iPayloadLen = iLen - ZVUDP_STREAM_UPPER_HEAD;
    return ZVUDP_STREAM_PARSE_OK;
}

int ParseByType(const BYTE* pData, int iLen, ZVUDP_STREAM_PACKET* pPkt)
{
    switch (pPkt->byType) {
    case ZVUDP_STREAM_HEART:
    case ZVUDP_STREAM_HEART_RET:
        // A short heartbeat still counts as valid; its code then stays 0 from the cleared
        // structure.
        if (iLen >= ZVUDP_STREAM_HEART_LEN) {
            pPkt->dwRecognizeCode = ZVUdp_Get32(pData + 8);
        }
        return ZVUDP_STREAM_PARSE_OK;
    case ZVUDP_STREAM_DATA:
        return ParseData(pData, iLen, pPkt);
    case ZVUDP_STREAM_ACK:
        return ParseAck(pData, iLen, pPkt);
    case ZVUDP_STREAM_SYN:
        // A SYN may be short, with absent fields read as 0. One of exactly 20 bytes yields the
        // code from offset 16 but a window of 0.
        pPkt->dwRecognizeCode = iLen >= 20 ? ZVUdp_Get32(pData + 16) : 0;
        pPkt->dwWindow = iLen >= ZVUDP_STREAM_SYN_LEN ? ZVUdp_Get32(pData + 20) : 0;
        return ZVUDP_STREAM_PARSE_OK;
    case ZVUDP_STREAM_SYN_RET:
        if (iLen < ZVUDP_STREAM_SYN_RET_LEN) {
            return ZVUDP_STREAM_PARSE_DROP;
        }
        // In a SYN_RET the slot at offset 6 carries a link id instead of a data length, as
        // BuildSynRet writes it; wLinkId holds the answering side's own link.
        pPkt->wPeerLinkId = ZVUdp_Get16(pData + 6);
        pPkt->dwRecognizeCode = ZVUdp_Get32(pData + 16);
        return ZVUDP_STREAM_PARSE_OK;
    case ZVUDP_STREAM_FIN:
    case ZVUDP_STREAM_FIN_RET:
        if (iLen < ZVUDP_STREAM_FIN_LEN) {
            return ZVUDP_STREAM_PARSE_DROP;
        }
        pPkt->dwRecognizeCode = ZVUdp_Get32(pData + 12);
        return ZVUDP_STREAM_PARSE_OK;
    case ZVUDP_STREAM_UPPER_DATA:
        return ParseUpper(pData, iLen, pPkt);
    // Types without a case, ZVUDP_STREAM_START among them, are reported as ignored, which callers
    // can tell apart from a malformed packet.
    default:
        return ZVUDP_STREAM_PARSE_IGNORED;
    }
}

} // namespace

// A cheap first test on length and leading byte. A datagram with the RUDP magic passes as well,
// since 'R' is 0x52, so this alone does not tell the two formats apart.
BOOL ZVUdpStream_IsPacket(const BYTE* pData, int iLen)
{
    return pData != nullptr && iLen >= 3 && pData[0] < 0x80 ? TRUE : FALSE;
}

// Answers RAW for data that is not in this format, DROP for a bad packet, IGNORED for an unhandled
// type. The result is built in a local copy, so *pPkt is written only on OK and otherwise keeps
// its old contents.
int ZVUdpStream_Parse(const BYTE* pData, int iLen, ZVUDP_STREAM_PACKET* pPkt)
{
    if (!ZVUdpStream_IsPacket(pData, iLen)) {
        return ZVUDP_STREAM_PARSE_RAW;
    }
    if (iLen < 4) {
        return ZVUDP_STREAM_PARSE_DROP;
    }
    ZVUDP_STREAM_PACKET stPkt;
    memset(&stPkt, 0, sizeof(stPkt));
    stPkt.wHeadLength = ZVUdp_Get16(pData);
    stPkt.byType = pData[2];
    stPkt.byResend = pData[3];
    if (iLen >= 6) {
        stPkt.wLinkId = ZVUdp_Get16(pData + 4);
    } else if (stPkt.byType <= ZVUDP_STREAM_UPPER_DATA && stPkt.byType != ZVUDP_STREAM_START) {
        return ZVUDP_STREAM_PARSE_DROP;
    }
    int iResult = ParseByType(pData, iLen, &stPkt);
    if (iResult == ZVUDP_STREAM_PARSE_OK) {
        *pPkt = stPkt;
    }
    return iResult;
}

int ZVUdpStream_BuildHeart(BYTE* pOut, BYTE byType, WORD wLinkId, DWORD dwCode)
{
    PutCommon(pOut, ZVUDP_STREAM_HEART_LEN, byType, wLinkId, 0);
    ZVUdp_Put32(pOut + 8, dwCode);
    return ZVUDP_STREAM_HEART_LEN;
}

// The header field states the common header length although the datagram goes on to
// ZVUDP_STREAM_SYN_LEN, so pOut needs the larger size. Code and window sit where ParseByType reads
// them, at 16 and 20.
int ZVUdpStream_BuildSyn(BYTE* pOut, WORD wOwnLink, DWORD dwCode, DWORD dwWindow)
{
    PutCommon(pOut, ZVUDP_STREAM_HEAD_LEN, ZVUDP_STREAM_SYN, wOwnLink, 0);
    ZVUdp_Put32(pOut + 8, 0);
    ZVUdp_Put32(pOut + 12, ZVUDP_STREAM_SYN_VERSION);
    ZVUdp_Put32(pOut + 16, dwCode);
    ZVUdp_Put32(pOut + 20, dwWindow);
    return ZVUDP_STREAM_SYN_LEN;
}

int ZVUdpStream_BuildSynRet(BYTE* pOut, WORD wChildLink, WORD wClientLink, DWORD dwCode)
{
    // The client's link goes into the data-length slot, where ParseByType picks it up as
    // wPeerLinkId.
    PutCommon(pOut, ZVUDP_STREAM_HEAD_LEN, ZVUDP_STREAM_SYN_RET, wChildLink, wClientLink);
    ZVUdp_Put32(pOut + 8, 0);
    ZVUdp_Put32(pOut + 12, 0);
    ZVUdp_Put32(pOut + 16, dwCode);
    return ZVUDP_STREAM_SYN_RET_LEN;
}

// Writes the header only; the caller places wPayloadLen bytes directly behind it, or ParseData
// will reject the datagram. The sequence is stored twice, and ParseData reads the copy at offset
// 8.
int ZVUdpStream_BuildDataHead(BYTE* pOut, WORD wLinkId, DWORD dwSeq, WORD wPayloadLen)
{
    PutCommon(pOut, ZVUDP_STREAM_HEAD_LEN, ZVUDP_STREAM_DATA, wLinkId, wPayloadLen);
    ZVUdp_Put32(pOut + 8, dwSeq);
    ZVUdp_Put32(pOut + 12, dwSeq);
    return ZVUDP_STREAM_HEAD_LEN;
}

// Serves both FIN and FIN_RET through byType. The code sits at offset 12, not at 16 as in SYN.
int ZVUdpStream_BuildFin(BYTE* pOut, BYTE byType, WORD wLinkId, DWORD dwCode)
{
    PutCommon(pOut, ZVUDP_STREAM_HEAD_LEN, byType, wLinkId, 0);
    ZVUdp_Put32(pOut + 8, 0);
    ZVUdp_Put32(pOut + 12, dwCode);
    return ZVUDP_STREAM_FIN_LEN;
}

// Returns 0 and writes nothing when the list is null, empty or over the maximum. Otherwise pOut
// needs the header plus four bytes per entry.
int ZVUdpStream_BuildAck(BYTE* pOut, WORD wLinkId, DWORD dwCode, const DWORD* pSeq, int iCount)
{
    if (pSeq == nullptr || iCount < 1 || iCount > ZVUDP_STREAM_ACK_MAX) {
        return 0;
    }
    int iLen = ZVUDP_STREAM_ACK_HEAD + 4 * iCount;
    // Here the header length field covers the whole datagram, table included, unlike in the other
    // builders with a variable part.
    ZVUdp_Put16(pOut, (WORD)iLen);
    pOut[2] = ZVUDP_STREAM_ACK;
    pOut[3] = 0;
    ZVUdp_Put16(pOut + 4, wLinkId);
    ZVUdp_Put32(pOut + 6, dwCode);
    ZVUdp_Put16(pOut + 10, (WORD)iCount);
    for (int i = 0; i < iCount; ++i) {
        ZVUdp_Put32(pOut + ZVUDP_STREAM_ACK_HEAD + 4 * i, pSeq[i]);
    }
    return iLen;
}

// Returns 0 without touching pOut for a null, empty or oversized payload, matching the limits in
// ParseUpper.
int ZVUdpStream_BuildUpper(BYTE* pOut, WORD wLinkId, DWORD dwCode, const BYTE* pPayload, int iLen)
{
    if (pPayload == nullptr || iLen <= 0 || iLen > ZVUDP_STREAM_UPPER_MAX) {
        return 0;
    }
    ZVUdp_Put16(pOut, ZVUDP_STREAM_UPPER_HEAD);
    pOut[2] = ZVUDP_STREAM_UPPER_DATA;
    pOut[3] = 0;
    ZVUdp_Put16(pOut + 4, wLinkId);
    ZVUdp_Put32(pOut + 6, dwCode);
    memcpy(pOut + ZVUDP_STREAM_UPPER_HEAD, pPayload, (size_t)iLen);
    return ZVUDP_STREAM_UPPER_HEAD + iLen;
}
