/*
 * Runs voice sessions in both directions: audio from the device goes to the application's
 * callback, and the application's audio is framed, sealed where the way asks for it, and sent
 * back. A finished link step, or a general negotiation that was over before construction, sets
 * m_byDataChannel and then m_bLinked. SendStreamData refuses to work until it sees m_bLinked.
 * Voice packets and heartbeats draw their numbers from the one counter m_wVoiceSeq, so the device
 * sees a single sequence.
 */
#include "ZEPASMSVoiceProcessor.h"

#include "ComInterfaceCoreBase.h"
#include "ZEPASMSProcessorSteps.h"

#include <string.h>

namespace {

/* Channel byte of the packets sent before a new link named one. */
const BYTE VOICE_CHANNEL_DEFAULT = 0x11;
/* Bytes a packet adds to the voice data, by way: header, packet header and the way's own layout. */
const DWORD VOICE_OVERHEAD_CHACHA20 = 47;
// SendStreamData uses these values both to size the packet and to check the length that sealing
// returns, so they must change together with the layout SealVoicePayload writes.
const DWORD VOICE_OVERHEAD_SM4 = 20;
const DWORD VOICE_OVERHEAD_PLAIN = INTER_SMS_PACKET_HEADER_LEN;

/* The channel byte a device of the way announces, plus one: what the voice packets carry. A
 * general listener's session never shows its processor the session-ID header. */
BYTE ReplyChannelOfWay(BYTE byWay)
{
    switch (byWay) {
    case ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20:
        return 0x11;
    case ENUM_ZEPA_SMS_ENCRYPT_WAY_TLS:
        return 0x21;
    case ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4:
        return 0x31;
    case ENUM_ZEPA_SMS_ENCRYPT_WAY_LINK2:
        return 0x41;
    default:
        return 0x02;
    }
}

// Maps the application's wCommand to the descriptor put in the first two bytes of the packet
// header; values other than 0 and 1 share one descriptor.
WORD AudioDescriptor(WORD wCommand)
{
    switch (wCommand) {
    case 0:
        return ZEPA_VOICE_DESCRIPTOR_0;
    case 1:
        return ZEPA_VOICE_DESCRIPTOR_1;
    default:
        return ZEPA_VOICE_DESCRIPTOR_OTHER;
    }
}

// Writes eight bytes, with the 16-bit fields high byte first. wLength counts what follows the
// header: 180 becomes 0x00 0xB4 in p[2] and p[3].
void PutHeader(BYTE* p, BYTE byChannel, WORD wLength, WORD wSeq, WORD wCmdID)
{
    p[0] = INTER_SMS_ZEPA_START;
    p[1] = byChannel;
    p[2] = (BYTE)(wLength >> 8);
    p[3] = (BYTE)wLength;
    p[4] = (BYTE)(wSeq >> 8);
    p[5] = (BYTE)wSeq;
    p[6] = (BYTE)(wCmdID >> 8);
    p[7] = (BYTE)wCmdID;
}

} // namespace

namespace NETTirel {

CZEPASMSVoiceProcessor::CZEPASMSVoiceProcessor(INTER_SMS_SESSION_PARAM* pSessionParam)
    : CCoreSMSProcessor(pSessionParam), m_wVoiceSeq(0), m_byDataChannel(VOICE_CHANNEL_DEFAULT), m_bLinked(FALSE)
{
    memset(m_byVoiceHead, 0, sizeof(m_byVoiceHead));
    if (m_pSessionParam != nullptr) {
        m_pSessionParam->byFixedHeaderLen = INTER_SMS_ZEPA_HEADER_LEN;
        m_pSessionParam->bCheckTimeout = FALSE;
        m_pSessionParam->bKdwHeartBeat = FALSE;
        // Here the link was negotiated before this processor existed and NewLinkCallback will not
        // set the channel, so it is derived from the way and sending is opened at once.
        if (m_pSessionParam->bMulti && m_pSessionParam->bNewLinkSucc) {
            m_byDataChannel = ReplyChannelOfWay(m_pSessionParam->byEncryptWay);
            m_bLinked.store(TRUE, std::memory_order_release);
        }
    }
}

CZEPASMSVoiceProcessor::~CZEPASMSVoiceProcessor() {}

BOOL CZEPASMSVoiceProcessor::NewLinkCallback()
{
    static const ZEPA_NEW_LINK_STEP s_struStep = {"CZEPASMSVoiceProcessor", ENUM_ZEPA_SMS_WAY_TYPE_VOICE, FALSE, TRUE};
    if (!ZEPA_NewLinkStep(m_pSessionParam, &m_struFixedHeader, s_struStep)) {
        return FALSE;
    }
    // The reply channel is the announced byte plus one, so a device that announced 0x10 is
    // answered on 0x11.
    m_byDataChannel = (BYTE)(m_struFixedHeader.byChannel + 1);
    // Must come last: the release store pairs with the acquire load in SendStreamData, so a
    // sending thread that sees TRUE also sees the channel, way and mode set before it.
    m_bLinked.store(TRUE, std::memory_order_release);
    return TRUE;
}

int CZEPASMSVoiceProcessor::StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen)
{
    ZEPA_SMS_STREAM_DATA_CB fnDataCB = reinterpret_cast<ZEPA_SMS_STREAM_DATA_CB>(m_pSessionParam->fnDataCB);
    if (fnDataCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSVoiceProcessor::StreamDataCallBack, fnDataCB == NULL",
                          Handle());
        return 0;
    }
    if (m_pSessionParam->bMulti) {
        return CCoreSMSProcessor::StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen);
    }
    BOOL bMedia =
        byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD || byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA;
    // In broadcast mode audio flows to the device only. Incoming head and data are dropped but
    // reported as handled with 1, while other types, such as the end, still reach the application.
    if (bMedia && m_pSessionParam->byMode == ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICEBROADCAST) {
        return 1;
    }
    ZEPA_SMS_VOICE_STREAM_DATA struData;
    memset(&struData, 0, sizeof(struData));
    struData.byDataType = byCallbackType;
    struData.byMode = m_pSessionParam->byMode;
    struData.bySubType = bySubType;
    struData.pData = pData;
    struData.dwDataLen = dwDataLen;
    if (byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD) {
        // The audio type takes two bytes, so a shorter head cannot be read.
        if (pData == nullptr || dwDataLen < 2) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZEPAVoiceTcpSession::StreamDataCallBack, Invalid Data, pData[0x%X], dwDataLen[%d]",
                              Handle(), (unsigned)(uintptr_t)pData, (int)dwDataLen);
            return 0;
        }
        // High byte first: 0x01 0x02 gives 258. The application does not get these raw bytes but
        // the head that BuildVoiceHead makes from them in m_byVoiceHead, which the next head
        // overwrites.
        WORD wAudioType = (WORD)((pData[0] << 8) | pData[1]);
        BuildVoiceHead(m_byVoiceHead, wAudioType);
        struData.pData = m_byVoiceHead;
        struData.dwDataLen = INTER_SMS_VOICE_HEAD_LEN;
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]CZEPAVoiceTcpSession::StreamDataCallBack, wAudioType[%d], m_byDataChannel[%d]", Handle(),
                          wAudioType, m_byDataChannel.load());
    } else {
        // The head is left out of the count; only what comes through this branch can add to the
        // total.
        ZEPA_CountDelivery(m_dwRecvDataLen, Handle(), "CZEPAVoiceTcpSession", byCallbackType, dwDataLen);
    }
    return fnDataCB(m_pSessionParam->iHandle, &struData, m_pSessionParam->pDataUser);
}

int CZEPASMSVoiceProcessor::SendStreamData(void* pVoiceData)
{
    const ZEPA_SMS_VOICE_DATA* pVoice = static_cast<const ZEPA_SMS_VOICE_DATA*>(pVoiceData);
    if (pVoice == nullptr || m_pSessionParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSVoiceProcessor::SendStreamData, pVoiceData == NULL",
                          Handle());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!m_bLinked.load(std::memory_order_acquire)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSVoiceProcessor::SendStreamData, NewLinkCallback not finished", Handle());
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    // A listen session only receives audio, so sending in it is an error of order, not of
    // parameters.
    if (m_pSessionParam->byMode == ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICELISTEN) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CZEPASMSVoiceProcessor::SendStreamData, byMode == ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICELISTEN", Handle());
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    // A null pointer is accepted together with length 0, which sends a packet without voice data.
    if (pVoice->pData == nullptr && pVoice->dwDataLen > 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSVoiceProcessor::SendStreamData, pVoiceData == NULL",
                          Handle());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    BYTE byWay = m_pSessionParam->byEncryptWay;
    DWORD dwOverhead = VOICE_OVERHEAD_PLAIN;
    if (byWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20) {
        dwOverhead = VOICE_OVERHEAD_CHACHA20;
    } else if (byWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4) {
        dwOverhead = VOICE_OVERHEAD_SM4;
    }
    // Summed in 64 bits so a huge length cannot wrap past the limit: 0xFFFFFFF0 plus 20 would be 4
    // in 32 bits. The test below also protects the fixed stack buffer bySend.
    UINT64 qwSendLen = (UINT64)INTER_SMS_ZEPA_HEADER_LEN + dwOverhead + pVoice->dwDataLen;
    if (qwSendLen > INTER_SMS_MAX_STREAM_DATA_SIZE) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSVoiceProcessor::SendStreamData, dwSendDataLen[%u], dwDataLen[%d]", Handle(),
                          (unsigned)qwSendLen, (int)pVoice->dwDataLen);
        CoreBase_SetLastError(NET_LUM_BUFFER_FULL_ERROR);
        return FALSE;
    }
    BYTE bySend[INTER_SMS_MAX_STREAM_DATA_SIZE];
    DWORD dwSendLen = (DWORD)qwSendLen;
    WORD wDescriptor = AudioDescriptor(pVoice->wCommand);
    BYTE* pPacketHeader = bySend + INTER_SMS_ZEPA_HEADER_LEN;
    // The packet header is the descriptor, high byte first, and two zero bytes. It lies before the
    // payload and is not sealed.
    pPacketHeader[0] = (BYTE)(wDescriptor >> 8);
    pPacketHeader[1] = (BYTE)wDescriptor;
    pPacketHeader[2] = 0;
    pPacketHeader[3] = 0;
    BYTE* pPayload = pPacketHeader + INTER_SMS_PACKET_HEADER_LEN;
    if (byWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20 || byWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4) {
        DWORD dwPayloadLen = 0;
        // The sealed length must equal what the overhead promised, because the frame length and
        // dwSendLen were worked out from it beforehand. With the 20-byte overhead and 160 voice
        // bytes the frame length is 180.
        if (!SealVoicePayload(byWay, pVoice->pData, pVoice->dwDataLen, pPayload, &dwPayloadLen) ||
            dwPayloadLen != dwOverhead - INTER_SMS_PACKET_HEADER_LEN + pVoice->dwDataLen) {
            return FALSE;
        }
    } else if (pVoice->dwDataLen > 0) {
        memcpy(pPayload, pVoice->pData, pVoice->dwDataLen);
    }
    /* the sequence number is taken only for a packet that goes out */
    PutHeader(bySend, m_byDataChannel.load(), (WORD)(dwOverhead + pVoice->dwDataLen), m_wVoiceSeq.fetch_add(1),
              ENUM_CMDID_STREAMDATA);
    int iSent = SendToSession(bySend, dwSendLen);
    // A partly sent packet counts as a failure too.
    if (iSent != (int)dwSendLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSVoiceProcessor::SendStreamData, SendData Failed, dwSendDataLen[%d], iRet[%d]",
                          Handle(), (int)dwSendLen, iSent);
        return FALSE;
    }
    return TRUE;
}

// Sends a bare header with length 0. It does not wait for m_bLinked; before a link the default
// channel byte is used.
BOOL CZEPASMSVoiceProcessor::SendHeartBeat(int iUnused)
{
    (void)iUnused;
    BYTE bySend[INTER_SMS_ZEPA_HEADER_LEN];
    PutHeader(bySend, m_byDataChannel.load(), 0, m_wVoiceSeq.fetch_add(1), ENUM_CMDID_HEARTBEAT);
    int iSent = SendToSession(bySend, sizeof(bySend));
    if (iSent != (int)sizeof(bySend)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSVoiceProcessor::SendHeartBeat, SendData Failed, dwSendDataLen[%d]", Handle(),
                          (int)sizeof(bySend));
        return FALSE;
    }
    return TRUE;
}

} // namespace NETTirel
