/*
 * Turns the TCP bytes of a KALO device into application callbacks for both preview and playback,
 * with a constant kind record supplying the differences. ParseFixedHeader gathers and checks a
 * frame header and leaves it in m_struHeader, whose command then decides what ParseStream does
 * with the body. The session ID frame has to come before media, because it runs the new-link
 * callback that sets bNewLinkSucc, and ParseStreamData refuses media until then. Frames are handed
 * on through the owning processor's own methods. The data callback and its user pointer form one
 * pair under a mutex, and the mutex is released before the application is called.
 */
#include "KaloStreamCore.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Link.h"
#include "ZEPASMSProcessorSteps.h"

#include <stdlib.h>
#include <string.h>

namespace {

/* The body of the playback keep-alive. */
const WORD KALO_KEEPALIVE_BODY_LEN = INTER_SMS_KALO_KEEPALIVE_LEN - INTER_SMS_KALO_HEADER_LEN;

/* The legacy record's data types. */
DWORD LegacyDataType(BYTE byCallbackType, BOOL bPlayback)
{
    // Head and data have legacy values of their own for both kinds, while the end is translated
    // for playback alone. Other types, such as KALO_DATA_TYPE_EXTRA_15, reach the application with
    // their number unchanged.
    switch (byCallbackType) {
    case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD:
        return NET_TIRCAST_STREAM_DATA_TYPE_HEAD;
    case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA:
        return NET_TIRCAST_STREAM_DATA_TYPE_DATA;
    case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END:
        return bPlayback ? NET_TIRCAST_STREAM_DATA_TYPE_END : byCallbackType;
    default:
        return byCallbackType;
    }
}

} // namespace

namespace NETTirel {

// The third value is the highest command ParseFixedHeader accepts, so a preview header with a
// command numbered above KALO_CMD_DATA is refused.
const KALO_PROCESSOR_KIND g_struKaloPreviewKind = {
    "CKALOSMSPreviewStreamProcessor", FALSE, KALO_CMD_DATA, "fnPreviewDataCB",
    NET_TIRCAST_EXCEPTION_PREVIEW,    FALSE, FALSE};
// The upper limit is KALO_CMD_EXTRA_16 here, which lets the end, keep-alive switch and extra data
// commands through to ParseStream.
const KALO_PROCESSOR_KIND g_struKaloPlaybackKind = {
    "CKALOSMSRecordProcessor", TRUE, KALO_CMD_EXTRA_16, "fnPlayBackDataCB", NET_TIRCAST_EXCEPTION_PLAYBACK, TRUE, TRUE};

// Both pointers are kept, not copied, so the kind and the session parameter must outlive this
// object.
CKaloStreamCore::CKaloStreamCore(const KALO_PROCESSOR_KIND* pKind, INTER_SMS_SESSION_PARAM* pSessionParam)
    : m_pKind(pKind), m_pSessionParam(pSessionParam), m_fnDataCB(nullptr), m_pDataUser(nullptr)
{
    memset(&m_struHeader, 0, sizeof(m_struHeader));
    if (m_pSessionParam != nullptr) {
        // ParseStreamData compares against this value later; with it in place, media is accepted
        // on a link that has no link encryption.
        m_pSessionParam->byEncryptWay = INTER_SMS_KALO_ENCRYPT_WAY;
        m_pSessionParam->byFixedHeaderLen = INTER_SMS_KALO_HEADER_LEN;
        m_pSessionParam->bCheckTimeout = TRUE;
        // The keep-alive starts switched off and is turned on by a KALO_CMD_KEEPALIVE_SWITCH frame
        // of a playback link.
        m_pSessionParam->bKdwHeartBeat = FALSE;
        // A callback already present in the session becomes the first delivery target; a new-link
        // answer can replace it later.
        m_fnDataCB = m_pSessionParam->fnDataCB;
        m_pDataUser = m_pSessionParam->pDataUser;
    }
}

// Returns 0 for a complete and valid header, 1 when more bytes are needed and -1 when the header
// or a parameter is refused. The caller advances its input by *pdwConsumed, because any bytes
// after the header belong to the body.
int CKaloStreamCore::ParseFixedHeader(const KALO_HEADER_GATHER& struGather, BYTE* pData, DWORD dwDataLen,
                                      DWORD* pdwConsumed)
{
    if (m_pSessionParam == nullptr || pdwConsumed == nullptr ||
        m_pSessionParam->byFixedHeaderLen != INTER_SMS_KALO_HEADER_LEN) {
        return -1;
    }
    // The counter belongs to the caller and is updated through the reference, so a header split
    // over several receives continues where it stopped. It must never exceed the header length, as
    // the subtraction below is unsigned, and it must go back to 0 before the next header.
    DWORD& dwGathered = *struGather.pdwGathered;
    DWORD dwMissing = INTER_SMS_KALO_HEADER_LEN - dwGathered;
    // Takes no more than the header still lacks: with 1 byte missing and 10 arriving, 1 is copied
    // and 9 stay with the caller.
    DWORD dwCopy = dwDataLen < dwMissing ? dwDataLen : dwMissing;
    if (dwCopy > 0) {
        memcpy(struGather.pBuf + dwGathered, pData, dwCopy);
    }
    dwGathered += dwCopy;
    *pdwConsumed = dwCopy;
    // The bytes so far stay in the gather buffer, and m_struHeader is not touched until the header
    // is whole.
    if (dwGathered < INTER_SMS_KALO_HEADER_LEN) {
        return 1;
    }
    const BYTE* p = struGather.pBuf;
    m_struHeader.byStart = p[0];
    m_struHeader.byCmd = p[1];
    // The length travels high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
    m_struHeader.wLength = (WORD)((p[2] << 8) | p[3]);
    if (m_struHeader.byStart != INTER_SMS_KALO_START) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParseFixedHeader, Invalid FixHeader[%d]", GetHandle(),
                          m_pKind->szClass, m_struHeader.byStart);
        return -1;
    }
    // An empty body is refused along with a command outside the kind's range. ParseStream relies
    // on this when it reads pFrame[0] for the keep-alive switch.
    if (m_struHeader.byCmd < KALO_CMD_SESSION_ID || m_struHeader.byCmd > m_pKind->byMaxCmd ||
        m_struHeader.wLength == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]%s::ParseFixedHeader, byCmd[%d], wLength[%d]", GetHandle(),
                          m_pKind->szClass, m_struHeader.byCmd, m_struHeader.wLength);
        return -1;
    }
    return 0;
}

void CKaloStreamCore::ResetFixedHeader()
{
    // Clears the parsed header only; the gather buffer and its count are the caller's to reset.
    memset(&m_struHeader, 0, sizeof(m_struHeader));
}

/* ---- frames ---- */

BOOL CKaloStreamCore::TakeSessionID(const BYTE* pBody, DWORD dwBodyLen)
{
    // The buffer is allocated once per session and used again when another session ID frame
    // arrives.
    if (m_pSessionParam->pSessionID == nullptr) {
        DWORD dwReal = 0;
        m_pSessionParam->pSessionID = static_cast<BYTE*>(CoreBase_NewAlignMem(INTER_SMS_KALO_SESSION_ID_LEN, &dwReal));
        if (m_pSessionParam->pSessionID == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParseStream, SessionID CoreBase_NewAlignMem Failed",
                              GetHandle(), m_pKind->szClass);
            return FALSE;
        }
        // This is the size of the whole field, not the length of the received text;
        // NewLinkCallback only tests it for 0.
        m_pSessionParam->dwSessionIDLen = INTER_SMS_KALO_SESSION_ID_LEN;
    }
    // A longer ID is cut to the field, and a shorter one is padded with zeros by the memset below.
    DWORD dwCopy = dwBodyLen < INTER_SMS_KALO_SESSION_ID_LEN ? dwBodyLen : INTER_SMS_KALO_SESSION_ID_LEN;
    /* a shorter second ID must not keep the tail of the first */
    memset(m_pSessionParam->pSessionID, 0, INTER_SMS_KALO_SESSION_ID_LEN);
    memcpy(m_pSessionParam->pSessionID, pBody, dwCopy);
    return TRUE;
}

// The text buffer has one byte more than the ID field, so an ID that fills the field still ends in
// a zero. Without a stored ID the result is an empty text.
void CKaloStreamCore::SessionIDText(char (&szText)[INTER_SMS_KALO_SESSION_ID_LEN + 1]) const
{
    memset(szText, 0, sizeof(szText));
    if (m_pSessionParam != nullptr && m_pSessionParam->pSessionID != nullptr) {
        memcpy(szText, m_pSessionParam->pSessionID, INTER_SMS_KALO_SESSION_ID_LEN);
    }
}

// Dispatches one frame body by the command of the header parsed before it, so m_struHeader must
// still hold that header. FALSE comes back only when a session ID or media frame fails; the other
// commands give TRUE.
BOOL CKaloStreamCore::ParseStream(CCoreSMSProcessor* pOwner, BYTE* pFrame, DWORD dwFrameLen)
{
    BYTE byCmd = m_struHeader.byCmd;
    if (byCmd == KALO_CMD_SESSION_ID) {
        // The ID has to be stored first, because NewLinkCallback takes it from the session and not
        // from the frame.
        if (!TakeSessionID(pFrame, dwFrameLen)) {
            return FALSE;
        }
        if (!pOwner->NewLinkCallback()) {
            char szSessionID[INTER_SMS_KALO_SESSION_ID_LEN + 1];
            SessionIDText(szSessionID);
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParseStream, NewLinkCallback Failed, pSessionID[%s]",
                              GetHandle(), m_pKind->szClass, szSessionID);
            return FALSE;
        }
        return TRUE;
    }
    if (byCmd == KALO_CMD_DATA || (m_pKind->bPlayback && byCmd == KALO_CMD_DATA2)) {
        return ParseStreamData(pOwner, pFrame, dwFrameLen);
    }
    // A preview frame with any other accepted command is dropped without an error.
    if (!m_pKind->bPlayback) {
        return TRUE;
    }
    switch (byCmd) {
    case KALO_CMD_END:
        // The end has no payload to deliver, so it takes the owner's asynchronous route instead of
        // StreamDataCallBack.
        pOwner->AsyncDestroyOrCallback(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END);
        return TRUE;
    case KALO_CMD_KEEPALIVE_SWITCH:
        // Any non-zero first byte switches the keep-alive on and 0 switches it off; further bytes
        // are ignored.
        m_pSessionParam->bKdwHeartBeat = pFrame[0] != 0 ? TRUE : FALSE;
        return TRUE;
    // The result of the callback is ignored for both extra kinds, so the application's return
    // value does not fail the frame.
    case KALO_CMD_EXTRA_15:
        pOwner->StreamDataCallBack(KALO_DATA_TYPE_EXTRA_15, 0, pFrame, dwFrameLen);
        return TRUE;
    case KALO_CMD_EXTRA_16:
        pOwner->StreamDataCallBack(KALO_DATA_TYPE_EXTRA_16, 0, pFrame, dwFrameLen);
        return TRUE;
    default:
        return TRUE;
    }
}

BOOL CKaloStreamCore::OffsetStreamData(BYTE** ppStreamData, DWORD* pdwStreamDataLen, BYTE* pData, DWORD dwDataLen)
{
    // A body of exactly the packet header's length is refused too, since no payload would be left.
    // On success the output points into pData, so nothing is copied and the payload lives only as
    // long as that buffer.
    if (ppStreamData == nullptr || pdwStreamDataLen == nullptr || pData == nullptr ||
        dwDataLen <= INTER_SMS_PACKET_HEADER_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]%s::OffsetStreamData, Invalid dwStreamDataLen[%d] <= INTER_SMS_PACKET_HEADER_LEN",
                          GetHandle(), m_pKind->szClass, (int)dwDataLen);
        return FALSE;
    }
    *ppStreamData = pData + INTER_SMS_PACKET_HEADER_LEN;
    *pdwStreamDataLen = dwDataLen - INTER_SMS_PACKET_HEADER_LEN;
    return TRUE;
}

// Checks the link state, strips the packet header where there is one and passes the payload on as
// head or data. The result tells whether the frame was acceptable, not what the application
// returned.
BOOL CKaloStreamCore::ParseStreamData(CCoreSMSProcessor* pOwner, BYTE* pData, DWORD dwDataLen)
{
    if (m_pSessionParam == nullptr) {
        CoreBase_Assert();
        return FALSE;
    }
    int iHandle = GetHandle();
    const char* szClass = m_pKind->szClass;
    if (pData == nullptr || dwDataLen == 0) {
        CoreBase_Assert();
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]%s::ParseStreamData, Invalid Param, pRecvData[0x%X], dwRecvDataLen[%d], bNewLinkSucc[%d]", iHandle,
            szClass, (unsigned)(uintptr_t)pData, (int)dwDataLen, m_pSessionParam->bNewLinkSucc);
        return FALSE;
    }
    // Media that still arrives while a preview is stopping is dropped with TRUE, so it does not
    // count as a stream error.
    if (!m_pKind->bPlayback && pOwner->IsStopping()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CKALOSMSPreviewStreamProcessor::ParseStreamData, Stoping...",
                          iHandle);
        return TRUE;
    }
    // Catches media that arrives before the session ID frame, or after the application has refused
    // the link.
    if (!m_pSessionParam->bNewLinkSucc) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParseStreamData, bNewLinkSucc[%d], dwRecvDataLen[%d]", iHandle,
                          szClass, m_pSessionParam->bNewLinkSucc, (int)dwDataLen);
        return FALSE;
    }
    // Either condition is enough: the KALO way set by the constructor, or some link encryption.
    if (m_pSessionParam->byEncryptWay != INTER_SMS_KALO_ENCRYPT_WAY && m_pSessionParam->byLinkEncrypt == 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]%s::ParseStreamData, Invalid byEncryptWay[%d], bNewLinkSucc[%d], dwRecvDataLen[%d], byLinkEncrypt[%d]",
            iHandle, szClass, m_pSessionParam->byEncryptWay, m_pSessionParam->bNewLinkSucc, (int)dwDataLen,
            m_pSessionParam->byLinkEncrypt);
        return FALSE;
    }
    // The whole body is the payload unless OffsetStreamData replaces both values below. For
    // playback that happens until the media head has been recognised, for preview on every frame.
    BYTE* pPayload = pData;
    DWORD dwPayloadLen = dwDataLen;
    /* playback takes the whole body once its media head is through */
    BOOL bSkipPacketHeader = !m_pKind->bPlayback || !m_pSessionParam->bHeadDelivered;
    if (bSkipPacketHeader && !pOwner->OffsetStreamData(&pPayload, &dwPayloadLen, pData, dwDataLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::ParseStreamData, OffsetStreamData Failed, dwRecvDataLen[%d]",
                          iHandle, szClass, (int)dwDataLen);
        return FALSE;
    }
    // A payload that is too short or lacks the mark goes out as data, even when it is the first.
    // For playback the flag then stays FALSE, so the next frame loses its packet header as well.
    if (!m_pSessionParam->bHeadDelivered && dwPayloadLen >= INTER_SMS_KALO_MEDIA_HEAD_LEN &&
        memcmp(pPayload, "VXRT", 4) == 0) {
        // Once this is set, a later payload that starts with the same mark is delivered as
        // ordinary data.
        m_pSessionParam->bHeadDelivered = TRUE;
        pOwner->StreamDataCallBack(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD, 0, pPayload, dwPayloadLen);
        return TRUE;
    }
    pOwner->StreamDataCallBack(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA, 0, pPayload, dwPayloadLen);
    return TRUE;
}

/* ---- new link ---- */

BOOL CKaloStreamCore::NewLinkCallback()
{
    int iHandle = GetHandle();
    const char* szClass = m_pKind->szClass;
    if (m_pSessionParam == nullptr || m_pSessionParam->fnNewLinkCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::NewLinkCallback, fnNewLinkCB == NULL", iHandle, szClass);
        return FALSE;
    }
    // The application is told which session has connected, so it is not asked before TakeSessionID
    // has stored an ID.
    if (m_pSessionParam->pSessionID == nullptr || m_pSessionParam->dwSessionIDLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::NewLinkCallback, Invalid pSessionID[0x%X], dwSessionIDLen[%d]",
                          iHandle, szClass, (unsigned)(uintptr_t)m_pSessionParam->pSessionID,
                          (int)m_pSessionParam->dwSessionIDLen);
        return FALSE;
    }
    char szSessionID[INTER_SMS_KALO_SESSION_ID_LEN + 1];
    SessionIDText(szSessionID);
    // fnNewLinkCB is an untyped pointer, and bLegacy tells which signature it really has. It must
    // match the function the application registered, because the call goes through a cast.
    if (m_pSessionParam->bLegacy) {
        return LegacyNewLink(szSessionID);
    }
    ZEPA_SMS_NEW_LINK_OUT struOut;
    memset(&struOut, 0, sizeof(struOut));
    memcpy(struOut.szSessionID, szSessionID, INTER_SMS_KALO_SESSION_ID_LEN);
    // Only TLS is reported as encryption; every other value of byLinkEncrypt is reported as none.
    struOut.byEncryptWay = m_pSessionParam->byLinkEncrypt == ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS
                               ? (BYTE)ENUM_ZEPA_SMS_ENCRYPT_WAY_TLS
                               : (BYTE)ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE;
    if (m_pSessionParam->bMulti) {
        /* a general listen negotiated when the session read the first packet: a second attempt is refused there */
        ZEPA_SMS_MULTI_NEW_LINK_IN struMultiIn;
        memset(&struMultiIn, 0, sizeof(struMultiIn));
        return CCoreSMSProcessor::DoNewLinkCallback(m_pSessionParam, &struOut, &struMultiIn);
    }
    return SingleNewLink(szSessionID, &struOut);
}

// Asks the application through the legacy record, which also carries its answer: the callback
// writes its data callback and user pointer into the record, and they are read back after it
// returns.
BOOL CKaloStreamCore::LegacyNewLink(const char* szSessionID)
{
    int iHandle = GetHandle();
    const char* szClass = m_pKind->szClass;
    /* both records keep the session ID at 256 and the data callback pair at 280 */
    NET_TIRCAST_PREVIEW_NEW_LINK struPreview;
    NET_TIRCAST_PLAYBACK_NEW_LINK struPlayback;
    memset(&struPreview, 0, sizeof(struPreview));
    memset(&struPlayback, 0, sizeof(struPlayback));
    // The legacy record holds a number: the text "1024" becomes 1024, and a text that does not
    // start with a number becomes 0.
    LONG iSessionID = (LONG)strtol(szSessionID, nullptr, 10);
    NET_TIRCAST_DATA_CB fnAnswered = nullptr;
    void* pAnsweredUser = nullptr;
    NET_TIRCAST_NEW_LINK_CB fnNewLinkCB = reinterpret_cast<NET_TIRCAST_NEW_LINK_CB>(m_pSessionParam->fnNewLinkCB);
    if (m_pKind->bPlayback) {
        struPlayback.iSessionID = iSessionID;
        // The answer is stored in the session because ParseStreamData tests it for each media
        // frame.
        m_pSessionParam->bNewLinkSucc = fnNewLinkCB(iHandle, &struPlayback, m_pSessionParam->pUser) ? TRUE : FALSE;
        fnAnswered = struPlayback.fnPlayBackDataCB;
        pAnsweredUser = struPlayback.pUserData;
    } else {
        struPreview.iSessionID = iSessionID;
        m_pSessionParam->bNewLinkSucc = fnNewLinkCB(iHandle, &struPreview, m_pSessionParam->pUser) ? TRUE : FALSE;
        fnAnswered = struPreview.fnPreviewDataCB;
        pAnsweredUser = struPreview.pUserData;
    }
    if (!m_pSessionParam->bNewLinkSucc) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR, "[%d]%s::NewLinkCallback, Failed, SessionID[%s], m_bNewLinkSUCC[%d], %s[0x%X]", iHandle,
            szClass, szSessionID, m_pSessionParam->bNewLinkSucc, m_pKind->szDataCB, (unsigned)(uintptr_t)fnAnswered);
        return FALSE;
    }
    // The members are what delivery uses; the session gets the same pair so that both agree.
    if (fnAnswered != nullptr) {
        SetDataCallback(reinterpret_cast<void*>(fnAnswered), pAnsweredUser);
        m_pSessionParam->fnDataCB = reinterpret_cast<void*>(fnAnswered);
        m_pSessionParam->pDataUser = pAnsweredUser;
    } else {
        /* the application may have set it from inside its new-link callback */
        void* fnDataCB = nullptr;
        void* pDataUser = nullptr;
        GetDataCallback(&fnDataCB, &pDataUser);
        if (fnDataCB == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::NewLinkCallback, Failed, SessionID[%s], fnDataCB is NULL",
                              iHandle, szClass, szSessionID);
            return FALSE;
        }
    }
    return TRUE;
}

// Asks the application for one link and checks its answer before taking it over. Mode, format and
// data callback are written only after every check has passed; bNewLinkSucc is set earlier,
// straight from the return value.
BOOL CKaloStreamCore::SingleNewLink(const char* szSessionID, ZEPA_SMS_NEW_LINK_OUT* pOut)
{
    int iHandle = GetHandle();
    const char* szClass = m_pKind->szClass;
    ZEPA_SMS_NEW_LINK_OUT& struOut = *pOut;
    ZEPA_SMS_NEW_LINK_IN struIn;
    memset(&struIn, 0, sizeof(struIn));
    /* a failure is logged; the application is still asked, with an empty address */
    CCoreSMSProcessor::GetRemoteAddress(m_pSessionParam->hSocket, struOut.szIP, sizeof(struOut.szIP), &struOut.wPort);
    ZEPA_SMS_NEW_LINK_CB fnNewLinkCB = reinterpret_cast<ZEPA_SMS_NEW_LINK_CB>(m_pSessionParam->fnNewLinkCB);
    m_pSessionParam->bNewLinkSucc = fnNewLinkCB(iHandle, &struOut, &struIn, m_pSessionParam->pUser) ? TRUE : FALSE;
    if (!m_pSessionParam->bNewLinkSucc) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]%s::NewLinkCallback, Failed, SessionID[%s], m_bNewLinkSUCC[%d], fnDataCB[0x%X]", iHandle,
                          szClass, szSessionID, m_pSessionParam->bNewLinkSucc, (unsigned)(uintptr_t)struIn.fnDataCB);
        return FALSE;
    }
    // The data callback must come in the answer record here; unlike the legacy path, one set
    // separately is not looked up.
    if (struIn.fnDataCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::NewLinkCallback, Failed, SessionID[%s], fnDataCB[0x%X]", iHandle,
                          szClass, szSessionID, (unsigned)(uintptr_t)struIn.fnDataCB);
        return FALSE;
    }
    // The mode must suit the way type of the session, and it is checked before SingleStreamData
    // can report it with the data.
    if (!CCoreSMSProcessor::CheckWayTypeAndMode(m_pSessionParam->byWayType, struIn.byMode)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]%s::NewLinkCallback, CheckWayTypeAndMode Failed, szSessionID[%s], byMode[%d]", iHandle,
                          szClass, szSessionID, struIn.byMode);
        return FALSE;
    }
    m_pSessionParam->byMode = struIn.byMode;
    m_pSessionParam->byCbStreamFormat = struIn.byCbStreamFormat;
    m_pSessionParam->fnDataCB = reinterpret_cast<void*>(struIn.fnDataCB);
    m_pSessionParam->pDataUser = struIn.pUser;
    // Comes after the mode and format, which SingleStreamData reads together with this callback.
    SetDataCallback(reinterpret_cast<void*>(struIn.fnDataCB), struIn.pUser);
    return TRUE;
}

/* ---- delivery ---- */

void CKaloStreamCore::SetDataCallback(void* fnDataCB, void* pDataUser)
{
    // Function and user pointer change under one lock, so a delivery on another thread can't pair
    // a new function with an old user pointer.
    VDL_Guard guard(&m_mtxDataCB);
    m_fnDataCB = fnDataCB;
    m_pDataUser = pDataUser;
}

void CKaloStreamCore::GetDataCallback(void** pfnDataCB, void** ppDataUser)
{
    // The pair is copied out and the lock ends with this method, so the application can call
    // SetStreamDataCallback from inside its data callback without blocking on it.
    VDL_Guard guard(&m_mtxDataCB);
    *pfnDataCB = m_fnDataCB;
    *ppDataUser = m_pDataUser;
}

// The callback stays registered; this reads the pair and logs when there is none, for both
// delivery paths.
BOOL CKaloStreamCore::TakeDataCallback(void** pfnDataCB, void** ppDataUser)
{
    GetDataCallback(pfnDataCB, ppDataUser);
    if (*pfnDataCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::StreamDataCallBack, fnDataCB == NULL", GetHandle(),
                          m_pKind->szClass);
        return FALSE;
    }
    return TRUE;
}

BOOL CKaloStreamCore::SetStreamDataCallback(const NET_TIRCAST_DATA_CB_PARAM* pParam)
{
    if (pParam == nullptr) {
        return FALSE;
    }
    // A null function is accepted and stops data delivery, since TakeDataCallback then returns
    // FALSE. The copy in the session is left as it was.
    SetDataCallback(reinterpret_cast<void*>(pParam->fnDataCB), pParam->pUserData);
    return TRUE;
}

int CKaloStreamCore::StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen,
                                        std::atomic<DWORD>& dwRecvDataLen)
{
    if (m_pSessionParam == nullptr) {
        CoreBase_Assert();
        return 0;
    }
    // The legacy record has no place for bySubType, so it is dropped on that path.
    return m_pSessionParam->bLegacy ? LegacyStreamData(byCallbackType, pData, dwDataLen, dwRecvDataLen)
                                    : SingleStreamData(byCallbackType, bySubType, pData, dwDataLen, dwRecvDataLen);
}

int CKaloStreamCore::LegacyStreamData(BYTE byCallbackType, BYTE* pData, DWORD dwDataLen,
                                      std::atomic<DWORD>& dwRecvDataLen)
{
    int iHandle = GetHandle();
    if (byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION ||
        byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT) {
        /* A message, not data: it reaches the application even when the link has no data callback, or
         * the application would never learn to stop the session. It names the session's handle so
         * that the application can tell which device failed. */
        return CoreBase_MsgOrCallBack((int)m_pKind->dwLegacyMessage, 0, iHandle, CoreBase_GetLastError());
    }
    // Everything that is not an exception or a timeout needs a data callback; without one the
    // result is 0 and nothing is counted.
    void* fnDataCB = nullptr;
    void* pDataUser = nullptr;
    if (!TakeDataCallback(&fnDataCB, &pDataUser)) {
        return 0;
    }
    NET_TIRCAST_STREAM_DATA struData;
    memset(&struData, 0, sizeof(struData));
    DWORD dwType = LegacyDataType(byCallbackType, m_pKind->bPlayback);
    // Playback fills the whole type field, while preview writes only its first byte and leaves the
    // rest at the zero set by memset.
    if (m_pKind->bPlayback) {
        struData.dwDataType = dwType;
    } else {
        *reinterpret_cast<BYTE*>(&struData.dwDataType) = (BYTE)dwType;
    }
    struData.pData = pData;
    struData.dwDataLen = dwDataLen;
    ZEPA_CountDelivery(dwRecvDataLen, iHandle, m_pKind->szClass, byCallbackType, dwDataLen);
    // The record is a local and the payload is not copied, so the application must take what it
    // needs before it returns. Its return value is ignored and 1 is reported.
    reinterpret_cast<NET_TIRCAST_DATA_CB>(fnDataCB)(iHandle, &struData, pDataUser);
    return 1;
}

// Unlike the legacy path, exceptions and timeouts come through here as ordinary records and need a
// data callback. The application's own return value is handed back.
int CKaloStreamCore::SingleStreamData(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen,
                                      std::atomic<DWORD>& dwRecvDataLen)
{
    int iHandle = GetHandle();
    void* fnDataCB = nullptr;
    void* pDataUser = nullptr;
    if (!TakeDataCallback(&fnDataCB, &pDataUser)) {
        return 0;
    }
    ZEPA_SMS_STREAM_DATA struData;
    memset(&struData, 0, sizeof(struData));
    struData.byDataType = byCallbackType;
    struData.byMode = m_pSessionParam->byMode;
    struData.bySubType = bySubType;
    struData.dwDataLen = dwDataLen;
    struData.pData = pData;
    // For playback the packet type and stream format stay 0.
    if (!m_pKind->bPlayback) {
        struData.byStreamPacketType = m_pSessionParam->byPacketType;
        struData.byCbStreamFormat = m_pSessionParam->byCbStreamFormat;
    }
    ZEPA_CountDelivery(dwRecvDataLen, iHandle, m_pKind->szClass, byCallbackType, dwDataLen);
    return reinterpret_cast<ZEPA_SMS_STREAM_DATA_CB>(fnDataCB)(iHandle, &struData, pDataUser);
}

/* ---- keep-alive ---- */

void CKaloStreamCore::BuildKeepAlive(BYTE (&byPacket)[INTER_SMS_KALO_KEEPALIVE_LEN]) const
{
    // The cleared body also covers the case without a session ID, where the packet goes out with a
    // body of zeros.
    memset(byPacket, 0, sizeof(byPacket));
    byPacket[0] = INTER_SMS_KALO_START;
    byPacket[1] = KALO_CMD_KEEPALIVE;
    // High byte first, as ParseFixedHeader reads it, and counting the body without the header.
    byPacket[2] = (BYTE)(KALO_KEEPALIVE_BODY_LEN >> 8);
    byPacket[3] = (BYTE)KALO_KEEPALIVE_BODY_LEN;
    if (m_pSessionParam != nullptr && m_pSessionParam->pSessionID != nullptr) {
        // The whole field is sent, including the zeros that pad a short ID.
        memcpy(byPacket + INTER_SMS_KALO_HEADER_LEN, m_pSessionParam->pSessionID, INTER_SMS_KALO_SESSION_ID_LEN);
    }
}

} // namespace NETTirel
