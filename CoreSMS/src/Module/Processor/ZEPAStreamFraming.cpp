/* The ZEPA framing of the processor base: the 8-byte '#' header, the command dispatch, the stream-data
 * body with its RTP frame gathering, the media head, the encryption way of a header, and the packets
 * of the loss-recovery exchange. KALO processors replace the header and dispatch with their own. */
#include "CoreSMSProcessor.h"

#include "ComInterfaceCoreBase.h"

#include <stdlib.h>
#include <string.h>

namespace {

// RTP keeps its version in the top two bits of the first byte, so a packet starting with 0x80
// gives 0x80 >> 6 = 2. ParseStreamData uses this to tell RTP from other payloads.
const BYTE ZEPA_RTP_VERSION = 2;
/* System formats of the media head and the stream packet types they give. */
const WORD SYSTEM_FORMAT_4 = 4;
const WORD SYSTEM_FORMAT_2 = 2;
// Byte position of a two-byte field, so a head must hold at least ten bytes before
// GetStreamPacketType may read it.
const DWORD MEDIA_HEAD_FORMAT_OFFSET = 8;
/* Body of the SDP reply: the session ID buffer. */
const DWORD SDP_REPLY_BODY_LEN = INTER_SMS_SESSION_ID_LEN;
/* Payload layouts of the encrypted ways: inner header and digest of way 0, IV of way 3. */
const DWORD CHACHA20_OVERHEAD = 43;
const DWORD SM4_IV_LEN = 16;

// Writes the high byte first, the order in which ParseFixedHeader reads it back: 300 becomes 01
// 2C.
void PutBigEndian16(BYTE* p, WORD w)
{
    p[0] = (BYTE)(w >> 8);
    p[1] = (BYTE)w;
}

/* The way a header's channel byte names on a link of this encryption, or FALSE. */
BOOL DeriveEncryptWay(BYTE byLinkEncrypt, const INTER_SMS_FIXED_HEADER* pHeader, BYTE* pbyWay)
{
    // The channel values accepted depend on the link's encryption, so the same byte can be valid
    // on one link and refused on another. *pbyWay is written only when TRUE is returned.
    BYTE byChannel = pHeader->byChannel;
    // Channel 0x01 names the plain way whatever the link encryption is, so the test comes before
    // the link-specific ones.
    if (byChannel == 0x01) {
        *pbyWay = ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE;
        return TRUE;
    }
    if (byLinkEncrypt == 1) {
        if (byChannel == 0x20 || byChannel == 0x21) {
            *pbyWay = ENUM_ZEPA_SMS_ENCRYPT_WAY_TLS;
            return TRUE;
        }
        return FALSE;
    }
    if (byLinkEncrypt == 2) {
        if (byChannel == 0x40 || byChannel == 0x41) {
            *pbyWay = ENUM_ZEPA_SMS_ENCRYPT_WAY_LINK2;
            return TRUE;
        }
        return FALSE;
    }
    // Reached for a link encryption other than 1 and 2. Here the channel byte itself chooses
    // between the two ways whose payload is decrypted in this processor.
    if (byChannel == 0x10 || byChannel == 0x11) {
        *pbyWay = ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20;
        return TRUE;
    }
    if (byChannel == 0x30 || byChannel == 0x31) {
        *pbyWay = ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4;
        return TRUE;
    }
    // Channel 0x00 counts as plain only when the header announces a body. With wLength 0 it names
    // no way and the function returns FALSE.
    if (byChannel == 0x00 && pHeader->wLength != 0) {
        *pbyWay = ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE;
        return TRUE;
    }
    return FALSE;
}

// The TLS and LINK2 ways are not counted here, so ParseStreamData reads their payload as it
// arrived and ParseStream ignores an ECDH header on them.
BOOL IsEncryptedWay(BYTE byWay)
{
    return byWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20 || byWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4;
}

} // namespace

namespace NETTirel {

// Returns 0 for a complete, accepted header, 1 when more bytes are needed and -1 for a bad header
// or state. Once the arguments pass, *pdwConsumed tells the caller how many bytes of the block
// belonged to the header, even when the header is then refused.
int CCoreSMSProcessor::ParseFixedHeader(BYTE* pData, DWORD dwDataLen, DWORD* pdwConsumed)
{
    if (m_pSessionParam == nullptr || pdwConsumed == nullptr ||
        m_pSessionParam->byFixedHeaderLen != INTER_SMS_ZEPA_HEADER_LEN) {
        return -1;
    }
    const BYTE* p = pData;
    if (m_dwFixedHeaderGathered == 0 && dwDataLen >= INTER_SMS_ZEPA_HEADER_LEN) {
        /* the usual case, a whole header in the block: read where it lies, nothing gathered */
        *pdwConsumed = INTER_SMS_ZEPA_HEADER_LEN;
    } else {
        // A header split over blocks is collected in m_byFixedHeaderBuf. If 3 bytes came first, 5
        // are missing; a next block of 100 bytes gives up 5 and *pdwConsumed is 5. The count is
        // not reset here, so it must be back at 0 before the next header starts, or the old bytes
        // would be parsed again.
        DWORD dwMissing = INTER_SMS_ZEPA_HEADER_LEN - m_dwFixedHeaderGathered;
        DWORD dwCopy = dwDataLen < dwMissing ? dwDataLen : dwMissing;
        if (dwCopy > 0) {
            memcpy(m_byFixedHeaderBuf + m_dwFixedHeaderGathered, pData, dwCopy);
        }
        m_dwFixedHeaderGathered += dwCopy;
        *pdwConsumed = dwCopy;
        if (m_dwFixedHeaderGathered < INTER_SMS_ZEPA_HEADER_LEN) {
            return 1;
        }
        p = m_byFixedHeaderBuf;
    }
    m_struFixedHeader.byStart = p[0];
    m_struFixedHeader.byChannel = p[1];
    // Multi-byte fields are big-endian and are put together byte by byte, so neither host byte
    // order nor alignment of the block matters. Bytes 01 2C give a length of 300.
    m_struFixedHeader.wLength = (WORD)((p[2] << 8) | p[3]);
    m_struFixedHeader.wSeq = (WORD)((p[4] << 8) | p[5]);
    m_struFixedHeader.wCmdID = (WORD)((p[6] << 8) | p[7]);
    // Set before the checks below, so it means that eight bytes were read, not that the header was
    // accepted. The return value tells that.
    m_bFixedHeaderComplete = TRUE;
    if (m_struFixedHeader.byStart != INTER_SMS_ZEPA_START) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ParseFixedHeader, Invalid FixHeader[%d]",
                          Handle(), m_struFixedHeader.byStart);
        return -1;
    }
    WORD wCmdID = m_struFixedHeader.wCmdID;
    WORD wLength = m_struFixedHeader.wLength;
    // These commands mean nothing without a body, so a zero length is refused before anyone waits
    // for body bytes. A command in neither this list nor the next passes with any length.
    BOOL bNeedsBody = wCmdID == ENUM_CMDID_SESSIONID || wCmdID == 2 || wCmdID == ENUM_CMDID_SDPINFO ||
                      wCmdID == ENUM_CMDID_STREAMDATA || wCmdID == 7 || wCmdID == ENUM_CMDID_SDPWITHKDW ||
                      wCmdID == ENUM_CMDID_RTCP || wCmdID == ENUM_CMDID_KDWDATA || wCmdID == ENUM_CMDID_ECDHHEADER;
    BOOL bEmpty = wCmdID == ENUM_CMDID_HEARTBEAT || wCmdID == ENUM_CMDID_END;
    if ((bNeedsBody && wLength == 0) || (bEmpty && wLength != 0)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CCoreSMSProcessor::ParseFixedHeader, wCmdID[%d], wLength[%d]",
                          Handle(), wCmdID, wLength);
        return -1;
    }
    return 0;
}

// Dispatches one whole frame body by its command. FALSE means the frame was refused or its handler
// failed.
BOOL CCoreSMSProcessor::ParseStream(BYTE* pFrame, DWORD dwFrameLen, INTER_SMS_FIXED_HEADER* pFixedHeader)
{
    if (pFrame == nullptr || pFixedHeader == nullptr || m_pSessionParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ParseStream, Param error, pRecvData[0x%x], pFixedHeader[0x%x]",
                          Handle(), (unsigned)(uintptr_t)pFrame, (unsigned)(uintptr_t)pFixedHeader);
        return FALSE;
    }
    INTER_SMS_SESSION_PARAM* pParam = m_pSessionParam;
    switch (pFixedHeader->wCmdID) {
    case ENUM_CMDID_SESSIONID: {
        if (pParam->bNewLinkSucc) {
            /* the application answered this link once; a second session ID is bad data */
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[%d]CCoreSMSProcessor::ParseStream, NewLinkCallback Failed, bNewLinkSucc is TRUE, pSessionID[%.128s]",
                Handle(), SessionIDText());
            return FALSE;
        }
        // The buffer is allocated once and reused if a session ID frame arrives again before the
        // link has been accepted.
        if (pParam->pSessionID == nullptr) {
            DWORD dwReal = 0;
            pParam->pSessionID = static_cast<BYTE*>(CoreBase_NewAlignMem(INTER_SMS_SESSION_ID_LEN, &dwReal));
            if (pParam->pSessionID == nullptr) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CCoreSMSProcessor::ParseStream, SessionID CoreBase_NewAlignMem Failed",
                                  Handle());
                return FALSE;
            }
            pParam->dwSessionIDLen = INTER_SMS_SESSION_ID_LEN;
        }
        // Clearing first leaves zeros behind an ID shorter than the buffer, with nothing left of
        // an earlier one. A longer ID is cut to INTER_SMS_SESSION_ID_LEN.
        memset(pParam->pSessionID, 0, INTER_SMS_SESSION_ID_LEN);
        memcpy(pParam->pSessionID, pFrame,
               dwFrameLen < INTER_SMS_SESSION_ID_LEN ? dwFrameLen : INTER_SMS_SESSION_ID_LEN);
        // The member header is brought up to date before NewLinkCallback runs. When the caller
        // passed the member itself, there is nothing to copy.
        if (pFixedHeader != &m_struFixedHeader) {
            m_struFixedHeader = *pFixedHeader;
        }
        if (!NewLinkCallback()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::ParseStream, NewLinkCallback Failed, pSessionID[%.128s]",
                              Handle(), SessionIDText());
            return FALSE;
        }
        return TRUE;
    }
    case ENUM_CMDID_SDPINFO:
        // A body shorter than a media head skips the format lookup, which would read past its end,
        // and still goes on to ProcessStreamHead. The packet type then keeps its earlier value.
        if (dwFrameLen >= INTER_SMS_MEDIA_HEAD_LEN && !GetStreamPacketType(pParam, pFrame)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::ParseStream, ENUM_CMDID_SDPINFO, GetStreamPacketType Failed, "
                              "pSessionID[%.128s]",
                              Handle(), SessionIDText());
            return FALSE;
        }
        return ProcessStreamHead(pFrame, dwFrameLen);
    case ENUM_CMDID_STREAMDATA:
        return ParseStreamData(pFrame, dwFrameLen, pFixedHeader);
    case ENUM_CMDID_END:
        AsyncDestroyOrCallback(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END);
        return TRUE;
    case ENUM_CMDID_SDPWITHKDW:
        return ProcessSDPWithKDW(pFrame, dwFrameLen);
    case ENUM_CMDID_KDWDATA:
        return ProcessKDWData(pFrame, dwFrameLen);
    case ENUM_CMDID_ECDHHEADER: {
        BYTE byWay = 0;
        if (!CheckFrameEncryptWay(pFixedHeader, &byWay)) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[%d]CCoreSMSProcessor::ParseStream, ENUM_CMDID_ECDHHEADER, GetEncryptWay Failed, pSessionID[%.128s]",
                Handle(), SessionIDText());
            return FALSE;
        }
        // On a way that this processor does not decrypt, the key header has no use. The frame is
        // accepted and dropped, so the link goes on.
        if (!IsEncryptedWay(byWay)) {
            return TRUE;
        }
        return ParseECDHHeader(pFrame, dwFrameLen, pFixedHeader);
    }
    // Commands without a case, heartbeat among them, are accepted without any action instead of
    // failing the link.
    default:
        return TRUE;
    }
}

// Fixes the way of the session from a header by storing it in byEncryptWay. CheckFrameEncryptWay
// later compares frames with that value and leaves it unchanged.
BOOL CCoreSMSProcessor::GetEncryptWay(INTER_SMS_SESSION_PARAM* pSessionParam,
                                      const INTER_SMS_FIXED_HEADER* pFixedHeader)
{
    if (pSessionParam == nullptr || pFixedHeader == nullptr) {
        return FALSE;
    }
    BYTE byWay = 0;
    if (!DeriveEncryptWay(pSessionParam->byLinkEncrypt, pFixedHeader, &byWay)) {
        // A channel that does not fit the link marks the session itself as refused, besides
        // failing this call.
        pSessionParam->byLinkEncrypt = INTER_SMS_LINK_ENCRYPT_REFUSED;
        return FALSE;
    }
    pSessionParam->byEncryptWay = byWay;
    return TRUE;
}

// Derives the way of one frame and hands it back without storing it in the session. Until
// bNewLinkSucc is set, a channel valid for the link is enough; after that the way must also equal
// the session's.
BOOL CCoreSMSProcessor::CheckFrameEncryptWay(const INTER_SMS_FIXED_HEADER* pFixedHeader, BYTE* pbyWay)
{
    INTER_SMS_SESSION_PARAM* pParam = m_pSessionParam;
    if (!DeriveEncryptWay(pParam->byLinkEncrypt, pFixedHeader, pbyWay)) {
        pParam->byLinkEncrypt = INTER_SMS_LINK_ENCRYPT_REFUSED;
        return FALSE;
    }
    if (pParam->bNewLinkSucc && *pbyWay != pParam->byEncryptWay) {
        /* no frame may switch the session to another way, plaintext least of all */
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::CheckFrameEncryptWay, Invalid byChannel[%d], byEncryptWay[%d]",
                          Handle(), pFixedHeader->byChannel, pParam->byEncryptWay);
        return FALSE;
    }
    return TRUE;
}

// Works out the stream's packet type from the media head and decides whether the stream has to be
// converted. The caller must make sure that the head is long enough, since no length is passed.
BOOL CCoreSMSProcessor::GetStreamPacketType(INTER_SMS_SESSION_PARAM* pSessionParam, const BYTE* pHead)
{
    if (pSessionParam == nullptr || pHead == nullptr) {
        return FALSE;
    }
    // This field is little-endian, unlike the fixed header: bytes 04 00 give format 4. A format
    // other than 2 and 4 leaves the packet type at 0.
    WORD wSystemFormat = (WORD)(pHead[MEDIA_HEAD_FORMAT_OFFSET] | (pHead[MEDIA_HEAD_FORMAT_OFFSET + 1] << 8));
    BYTE byPacketType = 0;
    if (wSystemFormat == SYSTEM_FORMAT_4) {
        byPacketType = ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4;
    } else if (wSystemFormat == SYSTEM_FORMAT_2) {
        byPacketType = ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT2;
    }
    pSessionParam->byPacketType = byPacketType;
    // Conversion is asked for only when both formats are known and differ. If byCbStreamFormat
    // holds the SYSFORMAT2 type and the head says 4, bNeedConvert is set and the requested format
    // stays. An unknown format, type 0, does not lead to conversion.
    if (pSessionParam->byCbStreamFormat != 0 && byPacketType != 0 && pSessionParam->byCbStreamFormat != byPacketType) {
        pSessionParam->bNeedConvert = TRUE;
    } else {
        /* the data records report the format actually delivered */
        pSessionParam->byCbStreamFormat = byPacketType;
    }
    return TRUE;
}

// Takes one stream-data body through the state checks, the offset step, the way check and, where
// needed, decryption. The plain bytes then go either to the RTP frame gathering or to
// DispatchStreamData.
BOOL CCoreSMSProcessor::ParseStreamData(BYTE* pData, DWORD dwDataLen, INTER_SMS_FIXED_HEADER* pFixedHeader)
{
    INTER_SMS_SESSION_PARAM* pParam = m_pSessionParam;
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSProcessor::ParseStreamData, m_pSessionParam == NULL");
        return FALSE;
    }
    if (pData == nullptr || dwDataLen == 0 || pFixedHeader == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ParseStreamData, Invalid Param, pRecvData[0x%X], dwRecvDataLen[%d], "
                          "bNewLinkSucc[%d], "
                          "pFixedHeader[0x%X]",
                          Handle(), (unsigned)(uintptr_t)pData, (int)dwDataLen, pParam->bNewLinkSucc,
                          (unsigned)(uintptr_t)pFixedHeader);
        return FALSE;
    }
    // Stream data counts only after the application has accepted the link; before that it is an
    // error, not something to hold back.
    if (!pParam->bNewLinkSucc) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ParseStreamData, bNewLinkSucc[%d], dwRecvDataLen[%d]", Handle(),
                          pParam->bNewLinkSucc, (int)dwDataLen);
        return FALSE;
    }
    // While stopping, data is dropped but reported as handled, so a normal shutdown does not look
    // like a stream error.
    if (m_bStopping.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CCoreSMSProcessor::ParseStreamData, Stoping...", Handle());
        return TRUE;
    }
    if (pParam->byEncryptWay > ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CCoreSMSProcessor::ParseStreamData, Invalid byEncryptWay[%d], bNewLinkSucc[%d], dwRecvDataLen[%d]",
            Handle(), pParam->byEncryptWay, pParam->bNewLinkSucc, (int)dwDataLen);
        return FALSE;
    }
    BYTE* pPayload = nullptr;
    DWORD dwPayloadLen = 0;
    if (!OffsetStreamData(&pPayload, &dwPayloadLen, pData, dwDataLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ParseStreamData, OffsetStreamData Failed, dwRecvDataLen[%d]",
                          Handle(), (int)dwDataLen);
        return FALSE;
    }
    BYTE byWay = 0;
    if (!CheckFrameEncryptWay(pFixedHeader, &byWay)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ParseStreamData, GetEncryptWay Failed", Handle());
        return FALSE;
    }
    BYTE* pPlain = pPayload;
    DWORD dwPlainLen = dwPayloadLen;
    // The lower bound is tested first because the lengths are unsigned: 40 - 43 would wrap to a
    // huge number. A payload of 1043 bytes leaves 1000 for the stream data, and that rest must fit
    // into byPlain.
    if (byWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20) {
        if (dwPayloadLen < CHACHA20_OVERHEAD || dwPayloadLen - CHACHA20_OVERHEAD > INTER_SMS_MAX_STREAM_DATA_SIZE) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[%d]CCoreSMSProcessor::ParseStreamData, Invalid dwRecvDataLen[%d] > INTER_SMS_MAX_STREAM_DATA_SIZE",
                Handle(), (int)dwDataLen);
            return FALSE;
        }
    }
    if (byWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4) {
        // A payload of exactly 16 bytes is an IV with nothing behind it and is refused, so 17 is
        // the shortest accepted. The rest must fit into byPlain.
        if (dwPayloadLen <= SM4_IV_LEN || dwPayloadLen - SM4_IV_LEN > INTER_SMS_MAX_STREAM_DATA_SIZE) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[%d]CCoreSMSProcessor::ParseStreamData, Invalid dwRecvDataLen[%d] > INTER_SMS_MAX_STREAM_DATA_SIZE",
                Handle(), (int)dwDataLen);
            return FALSE;
        }
    }
    // Lives on the stack for this call only, so whatever must outlast the call has to be copied,
    // as GatherRtpFrame does with its pieces.
    BYTE byPlain[INTER_SMS_MAX_STREAM_DATA_SIZE];
    if (IsEncryptedWay(byWay)) {
        if (!DecryptStreamPayload(byWay, pPayload, dwPayloadLen, byPlain, &dwPlainLen)) {
            return FALSE;
        }
        pPlain = byPlain;
        // A frame that decrypts to nothing is valid and has nothing to deliver.
        if (dwPlainLen == 0) {
            return TRUE;
        }
    } else if (dwDataLen > INTER_SMS_MAX_STREAM_DATA_SIZE) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CCoreSMSProcessor::ParseStreamData, Invalid dwRecvDataLen[%d] > INTER_SMS_MAX_STREAM_DATA_SIZE",
            Handle(), (int)dwDataLen);
        return FALSE;
    }
    /* a plain payload is read where it lies; a stream being converted reaches the converter packet by
     * packet */
    if (pParam->byPacketType == ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4 && !pParam->bKdw && !pParam->bNeedConvert &&
        dwPlainLen >= 2 && (pPlain[0] >> 6) == ZEPA_RTP_VERSION &&
        (pPlain[1] & 0x7F) == INTER_SMS_RTP_FRAME_PAYLOAD_TYPE) {
        // The payload type is compared without the top bit of the second byte. That bit is the RTP
        // marker, and GatherRtpFrame reads it to find the end of the frame.
        return GatherRtpFrame(pPlain, dwPlainLen);
    }
    return DispatchStreamData(pPlain, dwPlainLen);
}

/* The gathering buffer starts at this size and doubles as frames need it, up to
 * INTER_SMS_RTP_FRAME_BUF_LEN: a stream of small frames never makes the whole limit resident. */
static const DWORD RTP_FRAME_FIRST_BUF_LEN = 65536;
/* First-size buffers a thread keeps for the next frames it begins. */
static const DWORD RTP_FRAME_CACHE_NUM = 4;

namespace {

/* First-size gathering buffers are lent to a frame and given back to the thread that finished it:
 * the next frame that thread begins gathers into memory it touched last, not into a buffer of its
 * own session gone cold since that session's previous frame, and a session between frames holds
 * none. They come from the system allocator, since a thread empties its cache when it ends, which
 * may be after the core has stopped. */
struct RTP_FRAME_CACHE {
    // Used as a stack: the entries below dwCount are owned by the cache, those from dwCount on are
    // stale or null and must not be used.
    BYTE* apBuf[RTP_FRAME_CACHE_NUM] = {};
    DWORD dwCount = 0;
    ~RTP_FRAME_CACHE()
    {
        while (dwCount > 0) {
            free(apBuf[--dwCount]);
        }
    }
};

// Each thread has its own cache, so taking and giving need no lock. A buffer may be given back on
// another thread than the one that took it; it then simply joins that thread's cache.
thread_local RTP_FRAME_CACHE t_struRtpFrameCache;

// Hands out the buffer given back last, or a new one when the cache is empty. The caller owns it;
// the contents are not cleared, and the result is null if the allocation fails.
BYTE* TakeFirstFrameBuffer()
{
    RTP_FRAME_CACHE& struCache = t_struRtpFrameCache;
    if (struCache.dwCount > 0) {
        return struCache.apBuf[--struCache.dwCount];
    }
    // aligned_alloc expects the size to be a multiple of the alignment; 65536 is 1024 times 64.
    // Keep that in mind when changing either number.
    return static_cast<BYTE*>(aligned_alloc(64, RTP_FRAME_FIRST_BUF_LEN));
}

// Takes over ownership, so the caller must not touch the buffer afterwards. With four buffers
// already kept, a fifth is freed at once.
void GiveFirstFrameBuffer(BYTE* pBuf)
{
    RTP_FRAME_CACHE& struCache = t_struRtpFrameCache;
    if (struCache.dwCount < RTP_FRAME_CACHE_NUM) {
        struCache.apBuf[struCache.dwCount++] = pBuf;
        return;
    }
    free(pBuf);
}

// The size alone tells which allocator a buffer came from: first-size buffers from the system,
// larger ones from CoreBase. GrowRtpFrameBuffer allocates by the same rule, and the two must
// change together.
void FreeFrameBuffer(BYTE* pBuf, DWORD dwSize)
{
    if (dwSize == RTP_FRAME_FIRST_BUF_LEN) {
        GiveFirstFrameBuffer(pBuf);
    } else {
        CoreBase_DelAlignMem(pBuf);
    }
}

} // namespace

// Can be called with no buffer held. The gathered length is left alone, so a caller dropping a
// half-gathered frame has to reset it as well.
void CCoreSMSProcessor::ReleaseRtpFrameBuffer()
{
    if (m_pRtpFrameBuffer != nullptr) {
        FreeFrameBuffer(m_pRtpFrameBuffer, m_dwRtpFrameBufferSize);
    }
    m_pRtpFrameBuffer = nullptr;
    m_dwRtpFrameBufferSize = 0;
}

// Makes room for dwNeed bytes in total, not in addition, and keeps what has been gathered. On
// failure the old buffer and its size stay as they were.
BOOL CCoreSMSProcessor::GrowRtpFrameBuffer(DWORD dwNeed)
{
    DWORD dwSize = m_dwRtpFrameBufferSize == 0 ? RTP_FRAME_FIRST_BUF_LEN : m_dwRtpFrameBufferSize;
    // Doubling keeps the number of copies low for a growing frame. A need of 150000 goes from
    // 65536 over 131072 to 262144, as far as the limit allows.
    while (dwSize < dwNeed && dwSize < INTER_SMS_RTP_FRAME_BUF_LEN) {
        dwSize *= 2;
    }
    if (dwSize > INTER_SMS_RTP_FRAME_BUF_LEN) {
        dwSize = INTER_SMS_RTP_FRAME_BUF_LEN;
    }
    if (dwNeed > dwSize) {
        return FALSE;
    }
    DWORD dwReal = 0;
    BYTE* pNew = dwSize == RTP_FRAME_FIRST_BUF_LEN ? TakeFirstFrameBuffer()
                                                   : static_cast<BYTE*>(CoreBase_NewAlignMem(dwSize, &dwReal));
    if (pNew == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ParseStreamData, CoreBase_NewAlignMem Failed",
                          Handle());
        return FALSE;
    }
    // Only the bytes gathered so far are copied, not the whole old buffer, and the old one is
    // released only after that.
    if (m_pRtpFrameBuffer != nullptr) {
        memcpy(pNew, m_pRtpFrameBuffer, m_dwRtpFrameLength);
        FreeFrameBuffer(m_pRtpFrameBuffer, m_dwRtpFrameBufferSize);
    }
    m_pRtpFrameBuffer = pNew;
    m_dwRtpFrameBufferSize = dwSize;
    return TRUE;
}

// Appends the payload of one RTP packet to the current frame and delivers the frame when the
// packet has the marker bit. Pieces of 1400, 1400 and 200 payload bytes, the last one marked,
// reach the callback as one block of 3000.
BOOL CCoreSMSProcessor::GatherRtpFrame(BYTE* pPiece, DWORD dwPieceLen)
{
    if (dwPieceLen < INTER_SMS_RTP_HEADER_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ParseStreamData, Invalid RTP dwDataLen[%d] < %d",
                          Handle(), (int)dwPieceLen, INTER_SMS_RTP_HEADER_LEN);
        return FALSE;
    }
    DWORD dwPayloadLen = dwPieceLen - INTER_SMS_RTP_HEADER_LEN;
    // Comparing with the room left avoids an overflow in the sum; it relies on the gathered length
    // staying within the limit. A frame that would be too long is dropped whole, and the next
    // piece starts at length 0.
    if (dwPayloadLen > INTER_SMS_RTP_FRAME_BUF_LEN - m_dwRtpFrameLength) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ParseStreamData, Invalid RTP Frame Length[%u] > %u", Handle(),
                          (unsigned)m_dwRtpFrameLength + (unsigned)dwPayloadLen, (unsigned)INTER_SMS_RTP_FRAME_BUF_LEN);
        m_dwRtpFrameLength = 0;
        return FALSE;
    }
    DWORD dwNeed = m_dwRtpFrameLength + dwPayloadLen;
    // The null test matters even for a need of 0: after a lent buffer has gone back, the session
    // holds none.
    if ((m_pRtpFrameBuffer == nullptr || dwNeed > m_dwRtpFrameBufferSize) && !GrowRtpFrameBuffer(dwNeed)) {
        m_dwRtpFrameLength = 0;
        return FALSE;
    }
    if (dwPayloadLen > 0) {
        memcpy(m_pRtpFrameBuffer + m_dwRtpFrameLength, pPiece + INTER_SMS_RTP_HEADER_LEN, dwPayloadLen);
        m_dwRtpFrameLength = dwNeed;
    }
    // The marker bit ends the frame, also when this last packet carries no payload of its own.
    if ((pPiece[1] & 0x80) != 0) {
        /* the callback is handed exactly the frame's bytes, so nothing older needs clearing */
        BYTE* pFrame = m_pRtpFrameBuffer;
        DWORD dwFrameLen = m_dwRtpFrameLength;
        // Reset before the callback, so the session is ready for the first piece of the next frame
        // whatever the callback does.
        m_dwRtpFrameLength = 0;
        /* a first-size buffer goes back to this thread once the callback is done with it; a grown
         * one stays with the session, whose frames need it */
        BOOL bLent = m_dwRtpFrameBufferSize == RTP_FRAME_FIRST_BUF_LEN;
        // The session lets go of the buffer before the callback runs. A ReleaseRtpFrameBuffer
        // during the callback then finds nothing to free, and the bytes being read stay valid
        // until GiveFirstFrameBuffer.
        if (bLent) {
            m_pRtpFrameBuffer = nullptr;
            m_dwRtpFrameBufferSize = 0;
        }
        StreamDataCallBack(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA, ZEPA_SMS_STREAM_SUBTYPE_RTP_FRAME, pFrame, dwFrameLen);
        if (bLent) {
            GiveFirstFrameBuffer(pFrame);
        }
    }
    return TRUE;
}

/* ---- the loss-recovery exchange ---- */

BOOL CCoreSMSProcessor::ProcessSDPWithKDW(BYTE* pSDP, DWORD dwLen)
{
    // Without loss recovery the SDP is simply handed to the application, and no server is started
    // or reply sent.
    if (!m_pSessionParam->bKdw) {
        return StreamDataCallBack(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_SDP, 0, pSDP, dwLen) != 0 ? TRUE : FALSE;
    }
    if (dwLen > INTER_SMS_MAX_SDP_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ProcessSDPWithKDW, Param error, dwSDPLen[%d]",
                          Handle(), (int)dwLen);
        return FALSE;
    }
    if (!StartKDWServer(pSDP, dwLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ProcessSDPWithKDW, StartKDWServer Failed",
                          Handle());
        return FALSE;
    }
    m_pSessionParam->bKdwHeartBeat = TRUE;
    BOOL bReplied = FALSE;
    // The reply goes out three times and one successful send is enough. ProcessReplySDP stands on
    // the left of the ||, so it is called in each round even after an earlier success.
    for (int i = 0; i < 3; ++i) {
        bReplied = ProcessReplySDP() || bReplied;
    }
    if (!bReplied) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ProcessSDPWithKDW, ProcessReplySDP Failed, pSessionID[%.128s] ",
                          Handle(), SessionIDText());
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[%d]CCoreSMSProcessor::ProcessSDPWithKDW, Reply Sucess, pSessionID[%.128s]",
                      Handle(), SessionIDText());
    return TRUE;
}

// Builds header and body in one stack buffer, so that they leave in a single send. Returns what
// SendToSession returns, or -1 for a bad body; the callers here treat 0 and below as failure.
int CCoreSMSProcessor::SendZepaPacket(WORD wCmdID, const BYTE* pBody, DWORD dwBodyLen)
{
    BYTE bySend[INTER_SMS_ZEPA_HEADER_LEN + INTER_SMS_MAX_SDP_LEN];
    // Keeps the copy below inside bySend. A null body is fine with length 0, which is how the
    // heartbeat is sent.
    if (dwBodyLen > INTER_SMS_MAX_SDP_LEN || (dwBodyLen > 0 && pBody == nullptr)) {
        return -1;
    }
    bySend[0] = INTER_SMS_ZEPA_START;
    bySend[1] = m_pSessionParam->byEncryptWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20 ? 0x10 : 0x00;
    // The length field counts the body alone, without the eight header bytes.
    PutBigEndian16(bySend + 2, (WORD)dwBodyLen);
    // Taking the number is one atomic step, so concurrent senders do not get the same one. It is
    // used up even if the send then fails.
    PutBigEndian16(bySend + 4, m_wSendSeq.fetch_add(1));
    PutBigEndian16(bySend + 6, wCmdID);
    if (dwBodyLen > 0) {
        memcpy(bySend + INTER_SMS_ZEPA_HEADER_LEN, pBody, dwBodyLen);
    }
    return SendToSession(bySend, INTER_SMS_ZEPA_HEADER_LEN + dwBodyLen);
}

// Sends a body of fixed size holding the session ID, or zeros when the session has none yet.
BOOL CCoreSMSProcessor::ProcessReplySDP()
{
    BYTE byBody[SDP_REPLY_BODY_LEN];
    memset(byBody, 0, sizeof(byBody));
    if (m_pSessionParam->pSessionID != nullptr) {
        // Reads the full INTER_SMS_SESSION_ID_LEN bytes, so the ID buffer must be at least that
        // large, as the one allocated in ParseStream is.
        memcpy(byBody, m_pSessionParam->pSessionID, sizeof(byBody));
    }
    int iSent = SendZepaPacket(ENUM_CMDID_SDPREPLY, byBody, sizeof(byBody));
    if (iSent <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ProcessReplySDP, SendData Failed, dwSendLen[%d]",
                          Handle(), (int)(INTER_SMS_ZEPA_HEADER_LEN + sizeof(byBody)));
        return FALSE;
    }
    return TRUE;
}

// The heartbeat is a bare header with length 0, so eight bytes go out.
BOOL CCoreSMSProcessor::ProcessSendKDWHeart()
{
    int iSent = SendZepaPacket(ENUM_CMDID_KDWHEART, nullptr, 0);
    if (iSent <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ProcessSendKDWHeart, SendData Failed, dwSendLen[%d]", Handle(),
                          INTER_SMS_ZEPA_HEADER_LEN);
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreSMSProcessor::ProcessSendRTCP(BYTE* pData, DWORD dwDataLen)
{
    // The upper limit is the one SendZepaPacket enforces; testing it here gives a log line that
    // names the bad argument instead of a failed send.
    if (pData == nullptr || dwDataLen == 0 || dwDataLen > INTER_SMS_MAX_SDP_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ProcessSendRTCP, Param error, pData[0x%x] dwDataLen[%d]", Handle(),
                          (unsigned)(uintptr_t)pData, (int)dwDataLen);
        return FALSE;
    }
    int iSent = SendZepaPacket(ENUM_CMDID_RTCP, pData, dwDataLen);
    if (iSent <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ProcessSendRTCP, SendData Failed, dwSendLen[%d]",
                          Handle(), (int)(INTER_SMS_ZEPA_HEADER_LEN + dwDataLen));
        return FALSE;
    }
    return TRUE;
}

} // namespace NETTirel
