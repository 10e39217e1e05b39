/* The KALO voice processor: the receive path ('$' 8-byte frames, the link frame and the new link,
 * command replies, audio to the application) and the sending side (start, keep-alive and stop
 * requests, audio to the device). */
#include "KaloVoiceProcessor.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSMSSession.h"
#include "ZEPASMSProcessorSteps.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* The encrypt way of a KALO voice link: plain. */
const BYTE KALO_VOICE_ENCRYPT_WAY = 2;

/* The in-record of a voice listen is longer than the others: its first bytes are the same layout. */
const size_t VOICE_NEW_LINK_IN_LEN = 288;
// The callback is given the address of the union, so it has all 288 bytes to write to, while this
// code reads the shared leading fields through struIn. Passing a plain ZEPA_SMS_NEW_LINK_IN would
// let a longer record run past its end.
union VOICE_NEW_LINK_IN {
    ZEPA_SMS_NEW_LINK_IN struIn;
    BYTE byVoice[VOICE_NEW_LINK_IN_LEN];
};

/* The leading decimal digits of at most dwLen bytes. */
int LeadingNumber(const BYTE* p, DWORD dwLen)
{
    // The text needs no terminator: reading ends at dwLen or at the first byte that is not a
    // digit. An empty field, or one that starts with another character, gives 0.
    INT64 qwValue = 0;
    for (DWORD i = 0; i < dwLen && p[i] >= '0' && p[i] <= '9'; ++i) {
        qwValue = qwValue * 10 + (p[i] - '0');
        /* ten digits fit in 64 bits; the session number keeps the low 32 as the device's i32 */
    }
    // Values above the i32 range wrap instead of being clamped: "3000000000" becomes -1294967296.
    return (int)(DWORD)qwValue;
}

/* The general listen's builder, installed for the stream server's base. */
struct VOICE_START_REGISTRAR {
    // Runs during static initialization and hands the base a function pointer, so the base can
    // send a voice start request without depending on this class.
    VOICE_START_REGISTRAR()
    {
        NETTirel::CCoreSMSProcessor::SetVoiceStartRequestFn(
            &NETTirel::CKALOSMSVoiceProcessor::SendStartRequestForSession);
    }
};
// Nothing refers to this object; its construction is its whole purpose. Removing it as unused
// would leave the base without the start request function.
const VOICE_START_REGISTRAR g_struVoiceStartRegistrar;

/* Sends a start frame through the session: TRUE when all of it went out. */
BOOL SendStartFrame(const NETTirel::KALO_TALK_START_INFO& struInfo, WORD wSeq, INTER_SMS_SESSION_PARAM* pParam,
                    int (*fnSend)(INTER_SMS_SESSION_PARAM*, BYTE*, DWORD))
{
    BYTE byFrame[KALO_TALK_START_BUF_LEN];
    DWORD dwBodyLen = 0;
    DWORD dwFrameLen = NETTirel::KaloTalk_BuildStartFrame(struInfo, wSeq, byFrame, &dwBodyLen);
    // The builder answers 0 when it can't make a frame, and the && then skips the send. A partial
    // send is a failure as well, because the result must equal the full frame length.
    BOOL bSent = dwFrameLen != 0 && fnSend(pParam, byFrame, dwFrameLen) == (int)dwFrameLen;
    if (!bSent) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSVoiceProcessor::SendVoiceStartRequest, Failed",
                          pParam->iHandle);
    }
    return bSent;
}

int SendThroughSession(INTER_SMS_SESSION_PARAM* pParam, BYTE* pData, DWORD dwLen)
{
    // -1 can't equal a frame length, so SendStartFrame reports a missing session as a failed send.
    if (pParam->pSession == nullptr) {
        return -1;
    }
    return static_cast<NETTirel::CCoreSMSSession*>(pParam->pSession)->SendData2(pData, dwLen);
}

} // namespace

namespace NETTirel {

CKALOSMSVoiceProcessor::CKALOSMSVoiceProcessor(INTER_SMS_SESSION_PARAM* pSessionParam)
    : CCoreSMSProcessor(pSessionParam), m_byAudioEncodeType(0), m_wTalkChannel(0), m_iTalkSessionNo(0),
      m_bTalkStarted(FALSE), m_byMode(0), m_fnDataCB(nullptr), m_pDataUser(nullptr)
{
    // A zero header makes GetFrameLength return 0 until the first header has been parsed.
    memset(&m_struVoiceHeader, 0, sizeof(m_struVoiceHeader));
    if (m_pSessionParam == nullptr) {
        return;
    }
    if (m_pSessionParam->bMulti) {
        /* the session sent the start request with sequence 1 before this processor existed */
        m_bTalkStarted = TRUE;
        // Marks sequence 1 as used, so the frames sent from here continue the numbering of the
        // session's own start request.
        m_wSendSeq = 1;
    }
    // The session parameter is shared with the session, so these lines set how the link is run:
    // plain data and the fixed voice header length. ParseFixedHeader refuses to work if that
    // length is changed later.
    m_pSessionParam->byEncryptWay = KALO_VOICE_ENCRYPT_WAY;
    m_pSessionParam->byFixedHeaderLen = INTER_SMS_KALO_VOICE_HEADER_LEN;
    // Heartbeat and timeout checks start switched off, because the audio mode is not settled yet.
    // VoiceNewLink turns them on for the modes that need them.
    m_pSessionParam->bKdwHeartBeat = FALSE;
    m_pSessionParam->bCheckTimeout = FALSE;
    // Takes over a callback and mode that were given before the link was made. On a listening
    // link, the new-link callback can replace them.
    m_fnDataCB = m_pSessionParam->fnDataCB;
    m_pDataUser = m_pSessionParam->pDataUser;
    m_byMode = m_pSessionParam->byMode;
}

CKALOSMSVoiceProcessor::~CKALOSMSVoiceProcessor() {}

/* ---- receiving ---- */

int CKALOSMSVoiceProcessor::ParseFixedHeader(BYTE* pData, DWORD dwDataLen, DWORD* pdwConsumed)
{
    // The results are 0 for a complete valid header, 1 when more bytes are needed and -1 when the
    // stream can't be used.
    if (m_pSessionParam == nullptr || pdwConsumed == nullptr ||
        m_pSessionParam->byFixedHeaderLen != INTER_SMS_KALO_VOICE_HEADER_LEN) {
        return -1;
    }
    // The header may arrive in pieces. If 3 bytes come first, they are stored and the result is 1.
    // If 10 more follow, 5 complete the header, *pdwConsumed is 5, and the other 5 are left to the
    // caller as the start of the body.
    DWORD dwMissing = INTER_SMS_KALO_VOICE_HEADER_LEN - m_dwFixedHeaderGathered;
    DWORD dwCopy = dwDataLen < dwMissing ? dwDataLen : dwMissing;
    // Keeps memcpy from being called with a pointer that may be null when there is nothing to
    // copy.
    if (dwCopy > 0) {
        memcpy(m_byFixedHeaderBuf + m_dwFixedHeaderGathered, pData, dwCopy);
    }
    m_dwFixedHeaderGathered += dwCopy;
    *pdwConsumed = dwCopy;
    if (m_dwFixedHeaderGathered < INTER_SMS_KALO_VOICE_HEADER_LEN) {
        return 1;
    }
    const BYTE* p = m_byFixedHeaderBuf;
    m_struVoiceHeader.byStart = p[0];
    m_struVoiceHeader.byCmd = p[1];
    // The 16-bit fields are big-endian. Joining them byte by byte works for any host order and
    // alignment: 0x01 0x40 gives 320.
    m_struVoiceHeader.wLength = (WORD)((p[2] << 8) | p[3]);
    m_struVoiceHeader.wSeq = (WORD)((p[4] << 8) | p[5]);
    m_struVoiceHeader.wMessageKey = (WORD)((p[6] << 8) | p[7]);
    // There is no search for the next start byte. Once the framing is lost, the following lengths
    // would be meaningless too, so the stream is given up.
    if (m_struVoiceHeader.byStart != INTER_SMS_KALO_START) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSVoiceProcessor::ParseFixedHeader, Invalid FixHeader[%d]",
                          Handle(), m_struVoiceHeader.byStart);
        return -1;
    }
    // This check bounds what reaches ParseStream, whose default branch treats each remaining
    // command as audio. A frame with no body is refused here, so the body parsers are not entered
    // for a zero length.
    if (m_struVoiceHeader.byCmd > KALO_VOICE_CMD_AUDIO || m_struVoiceHeader.wLength == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CKALOSMSVoiceProcessor::ParseFixedHeader, byCmd[%d], wLength[%d]",
                          Handle(), m_struVoiceHeader.byCmd, m_struVoiceHeader.wLength);
        return -1;
    }
    return 0;
}

void CKALOSMSVoiceProcessor::ResetFixedHeader()
{
    // The parsed copy must go together with the gathered bytes that the base clears. Otherwise the
    // old length and command would still be visible while the next header is being collected.
    memset(&m_struVoiceHeader, 0, sizeof(m_struVoiceHeader));
    CCoreSMSProcessor::ResetFixedHeader();
}

DWORD CKALOSMSVoiceProcessor::GetFrameLength()
{
    // Counts the body alone, without the header, and is meaningful once ParseFixedHeader has
    // returned 0.
    return m_struVoiceHeader.wLength;
}

BOOL CKALOSMSVoiceProcessor::OffsetStreamData(BYTE** ppPayload, DWORD* pdwPayloadLen, BYTE* pData, DWORD dwDataLen)
{
    (void)ppPayload;
    (void)pdwPayloadLen;
    (void)pData;
    (void)dwDataLen;
    // The body is the payload as it stands, so the outputs are left untouched. That works because
    // ParseStreamData sets them to the whole buffer before calling.
    return TRUE;
}

BOOL CKALOSMSVoiceProcessor::ParseStream(BYTE* pFrame, DWORD dwFrameLen, INTER_SMS_FIXED_HEADER* pFixedHeader)
{
    // Dispatch uses the header stored by ParseFixedHeader, not pFixedHeader, so ResetFixedHeader
    // must not run until the body has been handled.
    switch (m_struVoiceHeader.byCmd) {
    case KALO_VOICE_CMD_COMMAND:
        return ParseCmdComm(pFrame, dwFrameLen);
    case KALO_VOICE_CMD_LINK:
        return ParseLinkFrame(pFrame, dwFrameLen);
    default:
        return ParseStreamData(pFrame, dwFrameLen, pFixedHeader);
    }
}

BOOL CKALOSMSVoiceProcessor::ParseLinkFrame(const BYTE* pBody, DWORD dwBodyLen)
{
    // A body shorter than the number field is read just as far as it goes.
    DWORD dwNumberLen = dwBodyLen < KALO_VOICE_LINK_NUMBER_LEN ? dwBodyLen : KALO_VOICE_LINK_NUMBER_LEN;
    int iTalkSessionNo = LeadingNumber(pBody, dwNumberLen);
    // Stored before the new-link callback runs, because the keep-alive and stop requests name the
    // talk by this number.
    m_iTalkSessionNo = iTalkSessionNo;
    // The strict comparison guarantees that the byte at the offset exists. A shorter body leaves
    // the encode type as it was, which is 0 on a new processor.
    if (dwBodyLen > KALO_VOICE_LINK_ENCODE_OFFSET) {
        m_byAudioEncodeType = pBody[KALO_VOICE_LINK_ENCODE_OFFSET];
    }
    // An ID buffer that is already there is reused, so a repeated link frame does not allocate a
    // second one.
    if (m_pSessionParam->pSessionID == nullptr) {
        DWORD dwReal = 0;
        m_pSessionParam->pSessionID = static_cast<BYTE*>(CoreBase_NewAlignMem(KALO_VOICE_SESSION_ID_LEN, &dwReal));
        if (m_pSessionParam->pSessionID == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CKALOSMSVoiceProcessor::ParseStream, SessionID CoreBase_NewAlignMem Failed",
                              Handle());
            return FALSE;
        }
    }
    char szNumber[KALO_VOICE_SESSION_ID_LEN];
    // The ID is printed from the parsed number, not copied from the frame, which drops leading
    // zeros and trailing bytes: "0042" becomes "42" with length 2. A number that wrapped appears
    // with its minus sign.
    int iLen = snprintf(szNumber, sizeof(szNumber), "%d", iTalkSessionNo);
    memset(m_pSessionParam->pSessionID, 0, KALO_VOICE_SESSION_ID_LEN);
    memcpy(m_pSessionParam->pSessionID, szNumber, (size_t)iLen);
    m_pSessionParam->dwSessionIDLen = (DWORD)iLen;
    // Runs the application's callback and sends the start request before this frame's handling
    // returns, so a refusal by the application fails the link frame itself.
    if (!NewLinkCallback()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::ParseStream, NewLinkCallback Failed, pSessionID[%s]", Handle(),
                          szNumber);
        return FALSE;
    }
    return TRUE;
}

BOOL CKALOSMSVoiceProcessor::ParseStreamData(BYTE* pData, DWORD dwDataLen, INTER_SMS_FIXED_HEADER* pFixedHeader)
{
    (void)pFixedHeader;
    if (m_pSessionParam == nullptr) {
        CoreBase_Assert();
        return FALSE;
    }
    if (pData == nullptr || dwDataLen == 0) {
        CoreBase_Assert();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::ParseStreamData, Invalid Param, pRecvData[0x%X], "
                          "dwRecvDataLen[%d], bNewLinkSucc[%d]",
                          Handle(), (unsigned)(uintptr_t)pData, (int)dwDataLen, m_pSessionParam->bNewLinkSucc);
        return FALSE;
    }
    // Audio is refused until the application has accepted the link, since the callback and the
    // mode may not be settled before that.
    if (!m_pSessionParam->bNewLinkSucc) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::ParseStreamData, bNewLinkSucc[%d], dwRecvDataLen[%d]", Handle(),
                          m_pSessionParam->bNewLinkSucc, (int)dwDataLen);
        return FALSE;
    }
    // Either the plain way or a nonzero link encryption is enough to pass. The constructor sets
    // the plain way, so this stops data only if the way was changed later and the link itself is
    // not encrypted.
    if (m_pSessionParam->byEncryptWay != KALO_VOICE_ENCRYPT_WAY && m_pSessionParam->byLinkEncrypt == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::ParseStreamData, Invalid byEncryptWay[%d], bNewLinkSucc[%d], "
                          "dwRecvDataLen[%d], byLinkEncrypt[%d]",
                          Handle(), m_pSessionParam->byEncryptWay, m_pSessionParam->bNewLinkSucc, (int)dwDataLen,
                          m_pSessionParam->byLinkEncrypt);
        return FALSE;
    }
    // Defaults to the whole body, which is what gets delivered when OffsetStreamData leaves its
    // outputs alone.
    BYTE* pPayload = pData;
    DWORD dwPayloadLen = dwDataLen;
    if (!OffsetStreamData(&pPayload, &dwPayloadLen, pData, dwDataLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::ParseStreamData, OffsetStreamData Failed, dwRecvDataLen[%d]",
                          Handle(), (int)dwDataLen);
        return FALSE;
    }
    // The application's result is dropped: a callback that reports failure does not make the frame
    // fail.
    StreamDataCallBack(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA, 0, pPayload, dwPayloadLen);
    return TRUE;
}

/* ---- talk-service replies ---- */

BOOL CKALOSMSVoiceProcessor::CheckStartReply(const BYTE* pBody, DWORD dwBodyLen)
{
    int iRspCode = 0;
    std::string strMediaInfo;
    // The reply is judged in two stages: first the reply message, then the media description it
    // carries. Failures set szFailed and share the log call at the end, except a refusal, which
    // logs its own line because it has a response code to show.
    ENUM_KALO_TALK_REPLY enumReply = KaloTalk_CheckStartReply(pBody, dwBodyLen, &iRspCode, &strMediaInfo);
    const char* szFailed = nullptr;
    switch (enumReply) {
    case ENUM_KALO_TALK_REPLY_OK:
        break;
    case ENUM_KALO_TALK_REPLY_PARSE_FAILED:
        szFailed = "JX_TALK_START_RSP ParseFromArray Failed";
        break;
    case ENUM_KALO_TALK_REPLY_REFUSED:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::ParseCmdComm, JX_TALK_START_RSP rspcode Failed, rspcode[%d]",
                          Handle(), iRspCode);
        return FALSE;
    default:
        szFailed = "JX_TALK_START_RSP mediainfo Failed";
        break;
    }
    // A null text means that the first stage passed and strMediaInfo can be read.
    if (szFailed == nullptr) {
        BYTE byEncodeType = 0;
        switch (KaloTalk_ReadEncodeType(strMediaInfo.c_str(), &byEncodeType)) {
        case ENUM_KALO_TALK_MEDIA_OK:
            // Written only after the whole description was understood, so a faulty reply keeps the
            // type from the link frame. From here on, outgoing audio is marked with the type the
            // device confirmed.
            m_byAudioEncodeType = byEncodeType;
            return TRUE;
        case ENUM_KALO_TALK_MEDIA_PARSE_FAILED:
            szFailed = "JX_TALK_START_RSP Parse mediainfo Failed";
            break;
        case ENUM_KALO_TALK_MEDIA_NO_AUDIO:
            szFailed = "JX_TALK_START_RSP No audio";
            break;
        case ENUM_KALO_TALK_MEDIA_NO_MEDIA_DES:
            szFailed = "JX_TALK_START_RSP No media_des";
            break;
        case ENUM_KALO_TALK_MEDIA_NO_MEDIA:
            szFailed = "JX_TALK_START_RSP No media";
            break;
        default:
            szFailed = "JX_TALK_START_RSP No encode";
            break;
        }
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSVoiceProcessor::ParseCmdComm, %s", Handle(), szFailed);
    return FALSE;
}

BOOL CKALOSMSVoiceProcessor::ParseCmdComm(BYTE* pBody, DWORD dwBodyLen)
{
    int iRspCode = 0;
    BOOL bOk = FALSE;
    // The message key says which request is being answered. The sequence number is not compared,
    // so a reply is not matched to one particular request.
    switch (m_struVoiceHeader.wMessageKey) {
    case KALO_TALK_KEY_START_RSP:
        bOk = CheckStartReply(pBody, dwBodyLen);
        break;
    case KALO_TALK_KEY_KEEPALIVE_RSP:
        switch (KaloTalk_CheckKeepAliveReply(pBody, dwBodyLen, &iRspCode)) {
        case ENUM_KALO_TALK_REPLY_OK:
            bOk = TRUE;
            break;
        case ENUM_KALO_TALK_REPLY_PARSE_FAILED:
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CKALOSMSVoiceProcessor::ParseCmdComm, JX_SSN_KEEPALIVE_RSP ParseFromArray Failed",
                              Handle());
            break;
        default:
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CKALOSMSVoiceProcessor::ParseCmdComm, JX_SSN_KEEPALIVE_RSP rspcode Failed",
                              Handle());
            break;
        }
        break;
    case KALO_TALK_KEY_STOP_RSP:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CKALOSMSVoiceProcessor::ParseCmdComm, JX_TALK_STOP_RSP", Handle());
        switch (KaloTalk_CheckStopReply(pBody, dwBodyLen, &iRspCode)) {
        case ENUM_KALO_TALK_REPLY_OK:
            bOk = TRUE;
            break;
        case ENUM_KALO_TALK_REPLY_PARSE_FAILED:
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CKALOSMSVoiceProcessor::ParseCmdComm, JX_TALK_STOP_RSP, ParseFromArray Failed",
                              Handle());
            break;
        default:
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CKALOSMSVoiceProcessor::ParseCmdComm, JX_TALK_STOP_RSP, rspcode Failed", Handle());
            break;
        }
        break;
    // An unknown key returns at once and so skips the flag change below: a stray message does not
    // affect whether a stop request is sent later.
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSVoiceProcessor::ParseCmdComm, Invalid wMessageKey[%d]",
                          Handle(), m_struVoiceHeader.wMessageKey);
        return FALSE;
    }
    // Applies to all three replies: a failed keep-alive or stop reply clears the flag just as a
    // failed start does, and SendVoiceStopRequestWithRecv then returns without sending.
    if (!bOk) {
        /* a refused talk gets no stop request */
        m_bTalkStarted = FALSE;
    }
    return bOk;
}

/* ---- the new link ---- */

BOOL CKALOSMSVoiceProcessor::NewLinkCallback()
{
    if (m_pSessionParam == nullptr || m_pSessionParam->fnNewLinkCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSVoiceProcessor::NewLinkCallback, fnNewLinkCB == NULL",
                          Handle());
        return FALSE;
    }
    // ParseLinkFrame fills both fields just before calling. The check matters for a call that
    // comes from elsewhere before a link frame has arrived.
    if (m_pSessionParam->pSessionID == nullptr || m_pSessionParam->dwSessionIDLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::NewLinkCallback, Invalid pSessionID[0x%X], dwSessionIDLen[%d]",
                          Handle(), (unsigned)(uintptr_t)m_pSessionParam->pSessionID,
                          (int)m_pSessionParam->dwSessionIDLen);
        return FALSE;
    }
    if (m_pSessionParam->bMulti) {
        /* the session negotiated the link: a link frame here is not a new link */
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSVoiceProcessor::NewLinkCallback, Invalid bMulti[%d]",
                          Handle(), m_pSessionParam->bMulti);
        return FALSE;
    }
    // One byte longer than the ID, so the copy can be terminated even when the ID fills its buffer
    // completely.
    char szSessionID[KALO_VOICE_SESSION_ID_LEN + 1];
    DWORD dwIDLen = m_pSessionParam->dwSessionIDLen < KALO_VOICE_SESSION_ID_LEN ? m_pSessionParam->dwSessionIDLen
                                                                                : KALO_VOICE_SESSION_ID_LEN;
    memcpy(szSessionID, m_pSessionParam->pSessionID, dwIDLen);
    szSessionID[dwIDLen] = '\0';
    // fnNewLinkCB is stored without its type, and bLegacy tells which signature and records it
    // expects. The flag must match the way the callback was registered, or the call would pass the
    // wrong arguments.
    return m_pSessionParam->bLegacy ? LegacyNewLink(szSessionID) : VoiceNewLink(szSessionID);
}

BOOL CKALOSMSVoiceProcessor::LegacyNewLink(const char* szSessionID)
{
    NET_TIRCAST_VOICE_TALK_NEW_LINK struLink;
    memset(&struLink, 0, sizeof(struLink));
    // This is the type from the link frame. The start reply that may correct it can't have come
    // yet, as the start request goes out further down.
    struLink.dwAudioEncodeType = m_byAudioEncodeType.load();
    struLink.dwChannel = m_wTalkChannel;
    struLink.iSessionID = (LONG)strtol(szSessionID, nullptr, 10);
    NET_TIRCAST_NEW_LINK_CB fnNewLinkCB = reinterpret_cast<NET_TIRCAST_NEW_LINK_CB>(m_pSessionParam->fnNewLinkCB);
    // Any nonzero answer is stored as TRUE. ParseStreamData tests this flag before it lets audio
    // through.
    m_pSessionParam->bNewLinkSucc = fnNewLinkCB(Handle(), &struLink, m_pSessionParam->pUser) ? TRUE : FALSE;
    if (!m_pSessionParam->bNewLinkSucc) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::NewLinkCallback, Failed, SessionID[%s], m_bNewLinkSUCC[%d], "
                          "fnVoiceTalkDataCB[0x%X]",
                          Handle(), szSessionID, m_pSessionParam->bNewLinkSucc,
                          (unsigned)(uintptr_t)struLink.fnVoiceTalkDataCB);
        return FALSE;
    }
    if (struLink.fnVoiceTalkDataCB != nullptr) {
        // The callback is kept twice: delivery reads the locked member, while the session
        // parameter holds a copy for other users of the session. Both are set before the start
        // request, so audio that answers it finds a receiver.
        SetDataCallback(reinterpret_cast<void*>(struLink.fnVoiceTalkDataCB), struLink.pUserData);
        m_pSessionParam->fnDataCB = reinterpret_cast<void*>(struLink.fnVoiceTalkDataCB);
        m_pSessionParam->pDataUser = struLink.pUserData;
    } else {
        /* the application may have set it through the export from inside its new-link callback */
        VDL_Guard guard(&m_mtxDataCB);
        if (m_fnDataCB == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CKALOSMSVoiceProcessor::NewLinkCallback, Failed, SessionID[%s], fnDataCB is NULL",
                              Handle(), szSessionID);
            return FALSE;
        }
    }
    char szAuthSsn[KALO_TALK_AUTH_SSN_LEN + 1];
    char szDeviceID[KALO_TALK_DEVICE_ID_LEN + 1];
    // The fields have a fixed size and may be full with no terminator, so each is copied into a
    // buffer one byte longer and ended there. The same is done in VoiceNewLink.
    memcpy(szAuthSsn, struLink.szAuthSsn, KALO_TALK_AUTH_SSN_LEN);
    szAuthSsn[KALO_TALK_AUTH_SSN_LEN] = '\0';
    memcpy(szDeviceID, struLink.szDeviceID, KALO_TALK_DEVICE_ID_LEN);
    szDeviceID[KALO_TALK_DEVICE_ID_LEN] = '\0';
    // If the application left the device ID empty, the request falls back to the channel form of
    // the URL.
    if (!SendVoiceStartRequest(szAuthSsn, szDeviceID)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::NewLinkCallback, KALO5 SendVoiceStartRequestNoRecv Failed, "
                          "SessionID[%s]",
                          Handle(), szSessionID);
        return FALSE;
    }
    return TRUE;
}

BOOL CKALOSMSVoiceProcessor::VoiceNewLink(const char* szSessionID)
{
    ZEPA_SMS_NEW_LINK_OUT struOut;
    memset(&struOut, 0, sizeof(struOut));
    // The terminator is not copied; the memset above supplies it.
    memcpy(struOut.szSessionID, szSessionID, strlen(szSessionID));
    struOut.byEncryptWay = m_pSessionParam->byLinkEncrypt == ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS
                               ? (BYTE)ENUM_ZEPA_SMS_ENCRYPT_WAY_TLS
                               : (BYTE)ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE;
    // A failure here is logged but does not end the link, as the address just informs the
    // application.
    if (!GetRemoteAddress(m_pSessionParam->hSocket, struOut.szIP, sizeof(struOut.szIP), &struOut.wPort)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSVoiceProcessor::NewLinkCallback, GetRemoteAddress Failed",
                          Handle());
    }
    VOICE_NEW_LINK_IN unIn;
    // Clearing the whole union, not just struIn, means fields the application leaves unset read as
    // zero: no callback, mode 0 and an empty string.
    memset(&unIn, 0, sizeof(unIn));
    ZEPA_SMS_NEW_LINK_IN& struIn = unIn.struIn;
    ZEPA_SMS_NEW_LINK_CB fnNewLinkCB = reinterpret_cast<ZEPA_SMS_NEW_LINK_CB>(m_pSessionParam->fnNewLinkCB);
    m_pSessionParam->bNewLinkSucc = fnNewLinkCB(Handle(), &struOut, &unIn, m_pSessionParam->pUser) ? TRUE : FALSE;
    if (!m_pSessionParam->bNewLinkSucc) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CKALOSMSVoiceProcessor::NewLinkCallback, Failed, SessionID[%s], m_bNewLinkSUCC[%d], fnDataCB[0x%X]",
            Handle(), szSessionID, m_pSessionParam->bNewLinkSucc, (unsigned)(uintptr_t)struIn.fnDataCB);
        return FALSE;
    }
    if (struIn.fnDataCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::NewLinkCallback, Failed, SessionID[%s], fnDataCB[0x%X]",
                          Handle(), szSessionID, (unsigned)(uintptr_t)struIn.fnDataCB);
        return FALSE;
    }
    // The mode comes from the application and must suit the way the link was opened. It is checked
    // before it is stored, so a rejected mode never reaches the session parameter.
    if (!CheckWayTypeAndMode(m_pSessionParam->byWayType, struIn.byMode)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::NewLinkCallback, CheckWayTypeAndMode Failed, szSessionID[%s], "
                          "byMode[%d]",
                          Handle(), szSessionID, struIn.byMode);
        return FALSE;
    }
    m_pSessionParam->byMode = struIn.byMode;
    // VoiceStreamData reports the mode from the session parameter, while SendStreamData reads this
    // atomic copy, since it may be called from another thread.
    m_byMode = struIn.byMode;
    m_pSessionParam->fnDataCB = reinterpret_cast<void*>(struIn.fnDataCB);
    m_pSessionParam->pDataUser = struIn.pUser;
    SetDataCallback(reinterpret_cast<void*>(struIn.fnDataCB), struIn.pUser);
    BYTE byMode = struIn.byMode;
    // The two tests overlap. Voice talk gets heartbeat and timeout check, broadcast gets the
    // heartbeat alone, and listen gets the timeout check alone, so the timeout is watched just
    // where audio is expected from the device.
    if (byMode == ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICETALK || byMode == ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICEBROADCAST) {
        m_pSessionParam->bKdwHeartBeat = TRUE;
    }
    if (byMode == ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICETALK || byMode == ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICELISTEN) {
        m_pSessionParam->bCheckTimeout = TRUE;
    }
    char szAuthSsn[KALO_TALK_AUTH_SSN_LEN + 1];
    memcpy(szAuthSsn, struIn.szAuthSsn, KALO_TALK_AUTH_SSN_LEN);
    szAuthSsn[KALO_TALK_AUTH_SSN_LEN] = '\0';
    // The empty device ID selects the channel form of the URL.
    if (!SendVoiceStartRequest(szAuthSsn, "")) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::NewLinkCallback, KALO5 SendVoiceStartRequestNoRecv Failed, "
                          "SessionID[%s]",
                          Handle(), szSessionID);
        return FALSE;
    }
    BYTE byHead[INTER_SMS_VOICE_HEAD_LEN];
    // The head is delivered inside the handling of the link frame, so the application has it
    // before audio parsed from later frames. It describes the type from the link frame, because
    // the start reply has not been read yet.
    BuildVoiceHead(byHead, (DWORD)ConvertKALOAudioType(m_byAudioEncodeType.load()));
    StreamDataCallBack(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD, 0, byHead, sizeof(byHead));
    return TRUE;
}

/* ---- delivery ---- */

void CKALOSMSVoiceProcessor::SetDataCallback(void* fnDataCB, void* pDataUser)
{
    // Function and user pointer change under one lock, so a reader can't pair a new function with
    // the old user pointer.
    VDL_Guard guard(&m_mtxDataCB);
    m_fnDataCB = fnDataCB;
    m_pDataUser = pDataUser;
}

BOOL CKALOSMSVoiceProcessor::TakeDataCallback(void** pfnDataCB, void** ppDataUser)
{
    {
        // The pair is copied out and the lock released before the caller uses it. The application
        // can therefore change its callback from inside the callback without waiting on a lock
        // held by its own thread.
        VDL_Guard guard(&m_mtxDataCB);
        *pfnDataCB = m_fnDataCB;
        *ppDataUser = m_pDataUser;
    }
    if (*pfnDataCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSVoiceProcessor::StreamDataCallBack, fnDataCB == NULL",
                          Handle());
        return FALSE;
    }
    return TRUE;
}

BOOL CKALOSMSVoiceProcessor::SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam)
{
    if (pParam == nullptr) {
        return FALSE;
    }
    // A null function is accepted and stops delivery: TakeDataCallback then logs and returns
    // FALSE, and the block is dropped.
    SetDataCallback(reinterpret_cast<void*>(pParam->fnDataCB), pParam->pUserData);
    return TRUE;
}

int CKALOSMSVoiceProcessor::StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen)
{
    if (m_pSessionParam == nullptr) {
        CoreBase_Assert();
        return 0;
    }
    // The legacy test comes first, so a link that is both legacy and multi is delivered in the
    // legacy form.
    if (m_pSessionParam->bLegacy) {
        return LegacyStreamData(byCallbackType, pData, dwDataLen);
    }
    if (m_pSessionParam->bMulti) {
        return CCoreSMSProcessor::StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen);
    }
    return VoiceStreamData(byCallbackType, bySubType, pData, dwDataLen);
}

int CKALOSMSVoiceProcessor::LegacyStreamData(BYTE byCallbackType, BYTE* pData, DWORD dwDataLen)
{
    // Handled before the data callback is taken, so a failure is reported even when no callback is
    // set.
    if (byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION ||
        byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT) {
        /* a message, not data: it names the session's handle so the application can tell which talk failed */
        return CoreBase_MsgOrCallBack(NET_TIRCAST_EXCEPTION_VOICETALK, 0, Handle(), CoreBase_GetLastError());
    }
    void* fnDataCB = nullptr;
    void* pDataUser = nullptr;
    if (!TakeDataCallback(&fnDataCB, &pDataUser)) {
        return 0;
    }
    // The legacy record is given no data type here; byCallbackType goes no further than the
    // delivery count.
    NET_TIRCAST_VOICE_TALK_STREAM_DATA struData;
    memset(&struData, 0, sizeof(struData));
    struData.pData = pData;
    struData.dwDataLen = dwDataLen;
    ZEPA_CountDelivery(m_dwRecvDataLen, Handle(), "CKALOSMSVoiceProcessor", byCallbackType, dwDataLen);
    reinterpret_cast<NET_TIRCAST_DATA_CB>(fnDataCB)(Handle(), &struData, pDataUser);
    // The legacy callback's result is not used, so 1 means that it was called and 0 that there was
    // none. VoiceStreamData passes on the application's own answer instead.
    return 1;
}

int CKALOSMSVoiceProcessor::VoiceStreamData(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen)
{
    void* fnDataCB = nullptr;
    void* pDataUser = nullptr;
    if (!TakeDataCallback(&fnDataCB, &pDataUser)) {
        return 0;
    }
    // Cleared first, so fields not set below reach the application as zero.
    ZEPA_SMS_VOICE_STREAM_DATA struData;
    memset(&struData, 0, sizeof(struData));
    struData.byDataType = byCallbackType;
    struData.byMode = m_pSessionParam->byMode;
    struData.bySubType = bySubType;
    struData.pData = pData;
    struData.dwDataLen = dwDataLen;
    ZEPA_CountDelivery(m_dwRecvDataLen, Handle(), "CKALOSMSVoiceProcessor", byCallbackType, dwDataLen);
    return reinterpret_cast<ZEPA_SMS_STREAM_DATA_CB>(fnDataCB)(Handle(), &struData, pDataUser);
}

/* ---- sending ---- */

BOOL CKALOSMSVoiceProcessor::SendVoiceStartRequest(const char* szAuthSsn, const char* szDeviceID)
{
    KALO_TALK_START_INFO struInfo;
    memset(&struInfo, 0, sizeof(struInfo));
    // A device ID that is null or empty means addressing by channel. LegacyNewLink may pass a real
    // one, while VoiceNewLink passes "".
    struInfo.enumForm =
        szDeviceID != nullptr && szDeviceID[0] != '\0' ? ENUM_KALO_TALK_URL_DEVICE : ENUM_KALO_TALK_URL_CHANNEL;
    // The record borrows its strings, so they need to stay valid until SendStartFrame returns,
    // which they do as arguments and session fields.
    struInfo.szHost = m_pSessionParam->szServerIP;
    struInfo.wPort = m_pSessionParam->wServerPort;
    struInfo.szDeviceID = szDeviceID;
    struInfo.wChannel = m_wTalkChannel;
    struInfo.szAuthSsn = szAuthSsn;
    struInfo.iSessionHandle = m_pSessionParam->iHandle;
    // NextSeq is taken before the send, so a failed request still uses up its number.
    if (!SendStartFrame(struInfo, NextSeq(), m_pSessionParam, &SendThroughSession)) {
        return FALSE;
    }
    // Set once the whole frame is out, without waiting for the reply. A stop request is then sent
    // even if the reply is still on its way, and ParseCmdComm clears the flag if the reply is a
    // failure.
    m_bTalkStarted = TRUE;
    return TRUE;
}

BOOL CKALOSMSVoiceProcessor::SendStartRequestForSession(const char* szAuthSsn, INTER_SMS_SESSION_PARAM* pSessionParam)
{
    // Works from the session parameter alone because no processor exists yet, so there is no talk
    // channel or sequence counter to use. The cleared record leaves the channel and device ID at
    // zero, and the URL form is the channel 0 one.
    KALO_TALK_START_INFO struInfo;
    memset(&struInfo, 0, sizeof(struInfo));
    struInfo.enumForm = ENUM_KALO_TALK_URL_CHANNEL0;
    struInfo.szHost = pSessionParam->szServerIP;
    struInfo.wPort = pSessionParam->wServerPort;
    struInfo.szAuthSsn = szAuthSsn;
    struInfo.iSessionHandle = pSessionParam->iHandle;
    // The fixed sequence 1 must agree with the constructor, which starts a multi session's counter
    // at 1 for this very frame.
    return SendStartFrame(struInfo, 1, pSessionParam, &SendThroughSession);
}

BOOL CKALOSMSVoiceProcessor::SendHeartBeat(int iUnused)
{
    (void)iUnused;
    BYTE byFrame[KALO_TALK_KEEPALIVE_BUF_LEN];
    DWORD dwBodyLen = 0;
    // The session number is 0 until a link frame has been parsed. It is loaded atomically, since
    // the heartbeat may run on a different thread from the one that receives.
    DWORD dwFrameLen = KaloTalk_BuildKeepAliveFrame(m_iTalkSessionNo.load(), NextSeq(), byFrame, &dwBodyLen);
    // Zero means that the frame could not be built. The log shows the body length because there is
    // no frame length to report.
    if (dwFrameLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSVoiceProcessor::SendHeartBeat, Invalid dwSendDataLen[%d]",
                          Handle(), (int)dwBodyLen);
        return FALSE;
    }
    if (SendToSession(byFrame, dwFrameLen) != (int)dwFrameLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::SendHeartBeat, SendData Failed, dwSendDataLen[%d]", Handle(),
                          (int)dwFrameLen);
        return FALSE;
    }
    return TRUE;
}

int CKALOSMSVoiceProcessor::SendStreamData(void* pVoiceData)
{
    const ZEPA_SMS_VOICE_DATA* pVoice = static_cast<const ZEPA_SMS_VOICE_DATA*>(pVoiceData);
    // A null data pointer is accepted together with length 0; the result is then a frame made of
    // the header alone.
    if (pVoice == nullptr || m_pSessionParam == nullptr || (pVoice->pData == nullptr && pVoice->dwDataLen > 0)) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Loaded once, so the value tested and the value logged are the same even if the new-link
    // callback changes the mode meanwhile.
    BYTE byMode = m_byMode.load();
    // In listen mode audio flows from the device alone, so sending is an error in the order of
    // calls, not in the parameters.
    if (byMode == ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICELISTEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSVoiceProcessor::SendStreamData, Invalid byMode[%d]",
                          Handle(), byMode);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    // This must come before the copy into the fixed stack buffer and before the length is narrowed
    // to 16 bits for the header.
    if (pVoice->dwDataLen > KALO_TALK_MAX_AUDIO_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOVoiceTcpSession::SendStreamData, Invalid dwSrcSendDataLen[%d]",
                          Handle(), (int)pVoice->dwDataLen);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    BYTE byFrame[KALO_TALK_AUDIO_BUF_LEN];
    // The header states the audio length without itself: 160 bytes of audio go out as 168 bytes
    // with 160 in the length field, as GetFrameLength reads it on the receiving side.
    DWORD dwFrameLen = INTER_SMS_KALO_VOICE_HEADER_LEN + pVoice->dwDataLen;
    // The encode type is read at each send, so audio follows the type from the start reply as soon
    // as that has been parsed.
    KaloTalk_PutHeader(byFrame, KALO_VOICE_CMD_AUDIO, (WORD)pVoice->dwDataLen, NextSeq(), m_byAudioEncodeType.load());
    if (pVoice->dwDataLen > 0) {
        memcpy(byFrame + INTER_SMS_KALO_VOICE_HEADER_LEN, pVoice->pData, pVoice->dwDataLen);
    }
    // A partial send also counts as an error, because the device would take the next frame's bytes
    // for the rest of this one.
    if (SendToSession(byFrame, dwFrameLen) != (int)dwFrameLen) {
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::SendStreamData, SendData Failed, dwSendDataLen[%d]", Handle(),
                          (int)dwFrameLen);
        return FALSE;
    }
    return TRUE;
}

void CKALOSMSVoiceProcessor::SendVoiceStopRequestWithRecv()
{
    // Without a start request that went out and was not refused, there is no talk to end on the
    // device.
    if (!m_bTalkStarted.load()) {
        return;
    }
    BYTE byFrame[KALO_TALK_STOP_BUF_LEN];
    DWORD dwBodyLen = 0;
    // Names the talk by the number from the link frame, as the keep-alive does.
    DWORD dwFrameLen = KaloTalk_BuildStopFrame(m_iTalkSessionNo.load(), NextSeq(), byFrame, &dwBodyLen);
    if (dwFrameLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::SendVoiceStopRequestWithRecv, Invalid dwDataSize[%d]", Handle(),
                          (int)dwBodyLen);
        return;
    }
    // Does not wait for the answer here: a stop reply is handled by ParseCmdComm when it arrives.
    // A failed send is just logged, as the talk is ending anyway.
    if (SendToSession(byFrame, dwFrameLen) != (int)dwFrameLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSVoiceProcessor::SendVoiceStopRequestWithRecv, SendData Failed, dwDataSize[%d]",
                          Handle(), (int)dwFrameLen);
    }
}

BOOL CKALOSMSVoiceProcessor::Stop(BOOL bWait)
{
    CCoreSMSProcessor::Stop(bWait);
    // The stop request goes out only when the caller is willing to wait; with bWait FALSE the
    // device gets no notice from this method.
    if (bWait) {
        SendVoiceStopRequestWithRecv();
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CKALOSMSVoiceProcessor::Stop, bWait[%d]", Handle(), bWait);
    // The result is TRUE even if the base's stop or the stop request failed, so callers can't
    // learn of such a failure from it.
    return TRUE;
}

} // namespace NETTirel
