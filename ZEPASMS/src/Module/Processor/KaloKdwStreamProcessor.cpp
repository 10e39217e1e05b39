/* The KALO KDW datagrams: SDP info, media, the device's heartbeat and end, and the packets sent back. */
#include "KaloKdwStreamProcessor.h"

#include "ComInterfaceCoreBase.h"

#include <stdio.h>
#include <string.h>

namespace NETTirel {

namespace {

/* Live KDW streams; a session of way 2 reports its legacy exceptions as playback. Both deliver the
 * legacy types HEAD 1, DATA 2 and END 3, as the playback kind of the core does. */
const KALO_PROCESSOR_KIND g_struKdwPreviewKind = {
    "CKALOSMSKDWStreamProcessor", TRUE, KALO_CMD_DATA, "fnPreviewDataCB", NET_TIRCAST_EXCEPTION_PREVIEW, FALSE, FALSE};
// Differs from the preview kind only in the exception type it reports.
const KALO_PROCESSOR_KIND g_struKdwPlaybackKind = {
    "CKALOSMSKDWStreamProcessor", TRUE, KALO_CMD_DATA, "fnPreviewDataCB", NET_TIRCAST_EXCEPTION_PLAYBACK, FALSE, FALSE};

// Called from the constructor's initializer list, before the body's null check, so it must accept
// a null record; null and every way other than record streaming get the preview kind.
const KALO_PROCESSOR_KIND* KindOf(const INTER_SMS_SESSION_PARAM* pParam)
{
    return pParam != nullptr && pParam->byWayType == ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING ? &g_struKdwPlaybackKind
                                                                                             : &g_struKdwPreviewKind;
}

// Reads four bytes, most significant first, whatever the host's byte order: 00 00 01 2C gives 300.
// Each byte is widened to DWORD before its shift, because a byte of 0x80 or more shifted by 24 as
// a plain int would run into the sign bit.
DWORD Get32(const BYTE* p)
{
    return ((DWORD)p[0] << 24) | ((DWORD)p[1] << 16) | ((DWORD)p[2] << 8) | p[3];
}

// The inverse of Get32, used for the session ID and SDP length sent back: 300 is written as 00 00
// 01 2C. The caller must have four bytes free at p.
void Put32(BYTE* p, DWORD v)
{
    p[0] = (BYTE)(v >> 24);
    p[1] = (BYTE)(v >> 16);
    p[2] = (BYTE)(v >> 8);
    p[3] = (BYTE)v;
}

} // namespace

CKALOSMSKDWStreamProcessor::CKALOSMSKDWStreamProcessor(INTER_SMS_SESSION_PARAM* pSessionParam)
    : CCoreSMSProcessor(pSessionParam), m_dwSDPLen(0), m_bHeartAnswered(FALSE), m_bHasHead(FALSE),
      m_Kalo(KindOf(pSessionParam), pSessionParam)
{
    // A null record is tolerated here only; the packet methods below use m_pSessionParam without
    // checking it.
    if (m_pSessionParam != nullptr) {
        m_pSessionParam->byEncryptWay = ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE;
        m_pSessionParam->byFixedHeaderLen = INTER_SMS_KALO_HEADER_LEN;
        m_pSessionParam->bCheckTimeout = TRUE;
        /* heartbeats are answers only */
        m_pSessionParam->bKdwHeartBeat = FALSE;
    }
}

CKALOSMSKDWStreamProcessor::~CKALOSMSKDWStreamProcessor()
{
    StopKDWServer();
}

// Finds where the payload starts, counted from the datagram's first byte, since both callers add
// the result to pData. The answer is -1 for a null or short datagram, 1 or 2 when byte 12 is 0x0D
// or 0x1C, and otherwise KALO_KDW_MIN_LEN.
int CKALOSMSKDWStreamProcessor::GetDataOffset(const BYTE* pData, DWORD dwDataLen)
{
    if (pData == nullptr || dwDataLen < KALO_KDW_MIN_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSKDWStreamProcessor::GetDataOffset, Invalid Param, pRecvdata[%d], dwDatalen[%d]",
                          Handle(), (int)(uintptr_t)pData, (int)dwDataLen);
        return -1;
    }
    // The marker byte is looked at only when something follows the minimum length; a datagram of
    // exactly KALO_KDW_MIN_LEN bytes takes the default offset.
    if (dwDataLen > KALO_KDW_MIN_LEN) {
        if (pData[12] == 0x0D) {
            return 1;
        }
        if (pData[12] == 0x1C) {
            return 2;
        }
    }
    return KALO_KDW_MIN_LEN;
}

BOOL CKALOSMSKDWStreamProcessor::ProcessStream(BYTE* pData, DWORD dwDataLen)
{
    // An empty block counts as success here; passed on, it would fail the length check, be logged
    // as an error and answer FALSE.
    return dwDataLen == 0 ? TRUE : ProcessKDWStream(pData, dwDataLen);
}

// Sorts one datagram by its first bytes: 80 70 is SDP info, 80 60 is media, and '$' starts a
// heartbeat or an end. Only the SDP and media branches, or a bad argument, can answer FALSE; an
// unknown datagram is ignored with TRUE.
BOOL CKALOSMSKDWStreamProcessor::ProcessKDWStream(BYTE* pData, DWORD dwDataLen)
{
    if (pData == nullptr || dwDataLen < KALO_KDW_MIN_LEN) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CKALOSMSKDWStreamProcessor::ProcessKDWStream, Invalid pRecvData[0x%X], dwRecvDataLen[%d]", Handle(),
            (unsigned)(uintptr_t)pData, (int)dwDataLen);
        return FALSE;
    }
    // Once the stop has begun, datagrams are dropped as handled, so a late one neither opens the
    // link nor delivers data.
    if (IsStopping()) {
        return TRUE;
    }
    if (pData[0] == 0x80 && pData[1] == 0x70) {
        return ProcStreamSDPInfo(pData, dwDataLen);
    }
    if (pData[0] == 0x80 && pData[1] == 0x60) {
        return ProcStreamData(pData, dwDataLen);
    }
    // The answer to the device's heartbeat is best effort: a failed send leaves m_bHeartAnswered
    // as it was, and the datagram still counts as handled.
    if (pData[0] == '$' && pData[1] == 8 && pData[2] == 0 && pData[3] == KALO_KDW_HEART_BODY) {
        if (ProcessSendKDWHeart()) {
            m_bHeartAnswered = TRUE;
        }
        return TRUE;
    }
    if (pData[0] == '$' && pData[1] == KALO_CMD_END) {
        AsyncDestroyOrCallback(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END);
    }
    return TRUE;
}

// Opens the stream from the device's SDP datagram. The order matters: the session ID is read
// before the new-link call that needs it, the application accepts before the head is processed and
// the KDW server started, and the device is answered last, when that server is already running.
BOOL CKALOSMSKDWStreamProcessor::ProcStreamSDPInfo(BYTE* pData, DWORD dwDataLen)
{
    {
        // Testing and setting the flag under one lock lets a single datagram through; a repeated
        // SDP datagram returns TRUE without a second new-link call or server start.
        VDL_Guard guard(&m_mutexHead);
        if (m_bHasHead) {
            return TRUE;
        }
        m_bHasHead = TRUE;
    }
    if (dwDataLen < KALO_KDW_SDP_INFO_MIN_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSKDWStreamProcessor::ProcStreamSDPInfo, Invalid Length, dwDatalen[%d], "
                          "dwDataNeedLen[%d]",
                          Handle(), (int)dwDataLen, KALO_KDW_SDP_INFO_MIN_LEN);
        return FALSE;
    }
    // An ID with its top bit set, such as 80 00 00 01, turns negative in this cast and is refused
    // later by NewLinkCallback.
    m_pSessionParam->iSessionID = (LONG)Get32(pData + 8);
    int iOffset = GetDataOffset(pData, dwDataLen);
    if (iOffset < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSKDWStreamProcessor::ProcStreamSDPInfo, GetDataOffset Failed, iSessionID[%d], "
                          "dwDatalen[%d]",
                          Handle(), (int)m_pSessionParam->iSessionID, (int)dwDataLen);
        return FALSE;
    }
    // The length field is read only if the datagram reaches the SDP text; otherwise the value is
    // 0xFFFFFFFF, which also shows in the log line. The next test checks the datagram length
    // first, so its unsigned subtraction cannot wrap, and subtracting avoids the overflow that
    // adding a length from the device could cause.
    m_dwSDPLen = dwDataLen >= KALO_KDW_SDP_OFFSET ? Get32(pData + KALO_KDW_SDP_LEN_OFFSET) : 0xFFFFFFFFu;
    if (dwDataLen < KALO_KDW_SDP_OFFSET || m_dwSDPLen > INTER_SMS_MAX_SDP_LEN ||
        dwDataLen - KALO_KDW_SDP_OFFSET < m_dwSDPLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSKDWStreamProcessor::ProcStreamSDPInfo, Param error, dwSDPLen[%d], "
                          "dwRecvDataLen[%d]",
                          Handle(), (int)m_dwSDPLen, (int)dwDataLen);
        return FALSE;
    }
    // The extra zeroed byte keeps the text terminated even when the SDP has the full
    // INTER_SMS_MAX_SDP_LEN bytes.
    BYTE bySDP[INTER_SMS_MAX_SDP_LEN + 1];
    memset(bySDP, 0, sizeof(bySDP));
    memcpy(bySDP, pData + KALO_KDW_SDP_OFFSET, m_dwSDPLen);
    if (!NewLinkCallback()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSKDWStreamProcessor::ProcStreamSDPInfo, NewLinkCB Failed, "
                          "ENUM_PROCDATA_DESTROY_SESSION, iSessionID[%d]",
                          Handle(), (int)m_pSessionParam->iSessionID);
        return FALSE;
    }
    /* the head lies within the first 52 bytes whatever the offset */
    ProcessStreamHead(pData + iOffset, INTER_SMS_KALO_MEDIA_HEAD_LEN);
    if (!StartKDWServer(bySDP, m_dwSDPLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSKDWStreamProcessor::ProcStreamSDPInfo, StartKDWServer Failed, "
                          "ENUM_PROCDATA_PARAM_ERROR, iSessionID[%d]",
                          Handle(), (int)m_pSessionParam->iSessionID);
        return FALSE;
    }
    BOOL bReplied = FALSE;
    for (int i = 0; i < 3; ++i) {
        // Datagrams can get lost, so the reply goes out three times and one successful send is
        // enough. The call stands left of the ||, since on the right it would be skipped after the
        // first success.
        bReplied = ProcessReplySDP() || bReplied;
    }
    if (!bReplied) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSKDWStreamProcessor::ProcStreamSDPInfo, ProcessReplySDP Failed, "
                          "ENUM_PROCDATA_PARAM_ERROR, iSessionID[%d]",
                          Handle(), (int)m_pSessionParam->iSessionID);
        return FALSE;
    }
    return TRUE;
}

// Media is accepted only after an SDP datagram has set m_bHasHead; earlier media is refused with
// FALSE.
BOOL CKALOSMSKDWStreamProcessor::ProcStreamData(BYTE* pData, DWORD dwDataLen)
{
    BOOL bHasHead = FALSE;
    {
        // The lock covers just the copy of the flag, so it is not held while the payload is
        // processed.
        VDL_Guard guard(&m_mutexHead);
        bHasHead = m_bHasHead;
    }
    if (!bHasHead) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSKDWStreamProcessor::ProcStreamData, m_bHasHead is False",
                          Handle());
        return FALSE;
    }
    int iOffset = GetDataOffset(pData, dwDataLen);
    if (iOffset < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSKDWStreamProcessor::ProcStreamData, GetDataOffset Failed, dwDatalen[%d]",
                          Handle(), (int)dwDataLen);
        return FALSE;
    }
    // A datagram that ends at its payload offset carries no data, and is accepted without being
    // passed on.
    if ((DWORD)iOffset < dwDataLen) {
        ProcessKDWData(pData + iOffset, dwDataLen - (DWORD)iOffset);
    }
    return TRUE;
}

// Keeps the numeric session ID as decimal text in the session record: 300 becomes "300" with
// length 3, the terminator not counted. The buffer is allocated once and reused by later calls;
// FALSE means that the allocation failed.
BOOL CKALOSMSKDWStreamProcessor::SetSessionIDText()
{
    if (m_pSessionParam->pSessionID == nullptr) {
        DWORD dwReal = 0;
        m_pSessionParam->pSessionID = static_cast<BYTE*>(CoreBase_NewAlignMem(INTER_SMS_KALO_SESSION_ID_LEN, &dwReal));
        if (m_pSessionParam->pSessionID == nullptr) {
            return FALSE;
        }
    }
    memset(m_pSessionParam->pSessionID, 0, INTER_SMS_KALO_SESSION_ID_LEN);
    int iLen = snprintf(reinterpret_cast<char*>(m_pSessionParam->pSessionID), INTER_SMS_KALO_SESSION_ID_LEN, "%d",
                        (int)m_pSessionParam->iSessionID);
    m_pSessionParam->dwSessionIDLen = iLen > 0 ? (DWORD)iLen : 0;
    return TRUE;
}

// Checks what the new-link call depends on and stores the ID text before m_Kalo makes the call.
// iSessionID must already be set, which ProcStreamSDPInfo does.
BOOL CKALOSMSKDWStreamProcessor::NewLinkCallback()
{
    if (m_pSessionParam->fnNewLinkCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSKDWStreamProcessor::NewLinkCallback, fnNewLinkCB == NULL",
                          Handle());
        return FALSE;
    }
    if (m_pSessionParam->iSessionID < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSKDWStreamProcessor::NewLinkCallback, Invalid iSessionID[%d]",
                          Handle(), (int)m_pSessionParam->iSessionID);
        return FALSE;
    }
    if (!SetSessionIDText()) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return m_Kalo.NewLinkCallback();
}

int CKALOSMSKDWStreamProcessor::StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen)
{
    if (m_Kalo.IsMultiSession()) {
        // The qualified name calls the base's version directly; an unqualified call would come
        // back to this override without end.
        return CCoreSMSProcessor::StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen);
    }
    return m_Kalo.StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen, m_dwRecvDataLen);
}

BOOL CKALOSMSKDWStreamProcessor::SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam)
{
    return m_Kalo.SetStreamDataCallback(pParam);
}

// Echoes the session ID at byte 8 and the SDP length at byte 12, all other bytes after the 80 70
// mark being zero. It relies on ProcStreamSDPInfo having stored both values.
BOOL CKALOSMSKDWStreamProcessor::ProcessReplySDP()
{
    BYTE byPacket[KALO_KDW_SDP_REPLY_LEN];
    memset(byPacket, 0, sizeof(byPacket));
    byPacket[0] = 0x80;
    byPacket[1] = 0x70;
    Put32(byPacket + 8, (DWORD)m_pSessionParam->iSessionID);
    Put32(byPacket + 12, m_dwSDPLen);
    if (SendToSession(byPacket, sizeof(byPacket)) <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSKDWStreamProcessor::ProcessReplySDP, SendData Failed, dwSendLen[%d]", Handle(),
                          (int)sizeof(byPacket));
        return FALSE;
    }
    return TRUE;
}

BOOL CKALOSMSKDWStreamProcessor::ProcessSendKDWHeart()
{
    BYTE byPacket[KALO_KDW_HEART_LEN];
    memset(byPacket, 0, sizeof(byPacket));
    byPacket[0] = '$';
    byPacket[1] = 8;
    // Byte 2 stays zero from the memset, so the answer starts with the same four bytes by which
    // ProcessKDWStream recognises the device's heartbeat.
    byPacket[3] = KALO_KDW_HEART_BODY;
    snprintf(reinterpret_cast<char*>(byPacket + 4), KALO_KDW_HEART_BODY, "%d", (int)m_pSessionParam->iSessionID);
    if (SendToSession(byPacket, sizeof(byPacket)) <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSKDWStreamProcessor::ProcessSendKDWHeart, SendData Failed, dwSendLen[%d]",
                          Handle(), (int)sizeof(byPacket));
        return FALSE;
    }
    return TRUE;
}

// Puts a head with the 80 80 mark and the session ID in front of the caller's data and sends both
// as one datagram. The length cap keeps the copy inside byPacket and the sum in dwSendLen from
// overflowing.
BOOL CKALOSMSKDWStreamProcessor::ProcessSendRTCP(BYTE* pData, DWORD dwDataLen)
{
    if (pData == nullptr || dwDataLen == 0 || dwDataLen > INTER_SMS_MAX_SDP_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSKDWStreamProcessor::ProcessSendRTCP, Param error, pData[0x%x] dwDataLen[%d]",
                          Handle(), (unsigned)(uintptr_t)pData, (int)dwDataLen);
        return FALSE;
    }
    BYTE byPacket[KALO_KDW_RTCP_HEAD_LEN + INTER_SMS_MAX_SDP_LEN];
    // Clearing the head is enough, because the copied data fills the rest of what is sent.
    memset(byPacket, 0, KALO_KDW_RTCP_HEAD_LEN);
    byPacket[0] = 0x80;
    byPacket[1] = 0x80;
    Put32(byPacket + 8, (DWORD)m_pSessionParam->iSessionID);
    memcpy(byPacket + KALO_KDW_RTCP_HEAD_LEN, pData, dwDataLen);
    DWORD dwSendLen = KALO_KDW_RTCP_HEAD_LEN + dwDataLen;
    if (SendToSession(byPacket, dwSendLen) <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CKALOSMSKDWStreamProcessor::ProcessSendRTCP, SendData Failed, dwSendLen[%d]", Handle(),
                          (int)dwSendLen);
        return FALSE;
    }
    return TRUE;
}

} // namespace NETTirel
