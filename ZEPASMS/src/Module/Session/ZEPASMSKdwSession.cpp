/* The KDW session: start without a link, the session-ID filter on received datagrams, the general
 * listener's first-datagram parse, the processor choice of KDW peers and the datagram send. */
#include "ZEPASMSKdwSession.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Link.h"
#include "CoreSessionManager.h"
#include "KaloKdwStreamProcessor.h"
#include "ServerLinkBase.h"
#include "ZEPASMSKdwServer.h"
#include "ZEPASMSLiveStreamingProcessor.h"
#include "ZEPASMSRecordProcessor.h"

#include <exception>
#include <stdio.h>
#include <string.h>

namespace NETTirel {

CZEPASMSKdwSession::CZEPASMSKdwSession() : m_bRecvSDPHead(FALSE) {}

CZEPASMSKdwSession::~CZEPASMSKdwSession() {}

void CZEPASMSKdwSession::MakePeerKey(const char* szIP, WORD wPort, char* szKey, DWORD dwKeyLen)
{
    snprintf(szKey, dwKeyLen, "%s:%d", szIP, wPort);
}

BOOL CZEPASMSKdwSession::Start(UINT64 qwStartParam)
{
    const INTER_SMS_SESSION_PARAM* pParams = reinterpret_cast<const INTER_SMS_SESSION_PARAM*>(qwStartParam);
    if (pParams == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwSession::Start, NULL == pParams", GetIndex());
        return FALSE;
    }
    TakeSessionParam(pParams);
    // Both addresses are used as C strings from here on, by the peer key, the sender comparison
    // and the send, so each is closed at its last byte whatever the caller supplied.
    m_struSessionParam.szRemoteIP[sizeof(m_struSessionParam.szRemoteIP) - 1] = '\0';
    m_struSessionParam.szServerIP[sizeof(m_struSessionParam.szServerIP) - 1] = '\0';
    m_struSessionParam.iSessionID = -1;
    m_struSessionParam.bKdw = TRUE;
    CCoreSessionManager* pSessionManager = GetSMSSessionManager();
    if (pSessionManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwSession::Start, NULL == pSessionManager", GetIndex());
        return FALSE;
    }
    /* a peer that has not identified itself holds a bounded share of the table, for a bounded time */
    if (!AdmitPreSession(pSessionManager, m_struSessionParam.szRemoteIP, m_struSessionParam.wRemotePort)) {
        return FALSE;
    }
    // Admission comes before this step, so a refused peer returns FALSE without FinishStart having
    // run.
    FinishStart(pSessionManager);
    // A failed timer registration is logged only; the session still counts as started and TRUE is
    // returned.
    if (!m_bRegisterTimer) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwSession::Start, RegisterToTimerProxy Failed", GetIndex());
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZEPASMSKdwSession::Start, SUCC", GetIndex());
    return TRUE;
}

// Takes this peer's entry out of its server first, then runs the common stop. The server is found
// by the handle kept in the session parameters and the entry by the rebuilt peer key, so both must
// be unchanged since the start. The result is TRUE whatever the common stop reports.
BOOL CZEPASMSKdwSession::Stop()
{
    char szIndex[256] = {0};
    MakePeerKey(m_struSessionParam.szRemoteIP, m_struSessionParam.wRemotePort, szIndex, sizeof(szIndex));
    CZEPASMSKdwServer::DeletePreviewSessionOf(m_struSessionParam.iServerHandle, szIndex);
    CCoreSMSSession::Stop();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZEPASMSKdwSession::Stop, Finish, szIndex[%s]", GetIndex(), szIndex);
    return TRUE;
}

// Sends through the link of the listen server, since a KDW session has no link of its own; the
// peer's address therefore goes with every datagram. The record only points at the session's IP
// text and at the caller's buffer. A result of zero or below is logged and handed back unchanged.
int CZEPASMSKdwSession::SendData2(BYTE* pData, DWORD dwDataLen)
{
    if (pData == nullptr || dwDataLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwSession::SendData, Invailed pData[0x%x], dwDataLen[%d]",
                          GetIndex(), (unsigned)(uintptr_t)pData, (int)dwDataLen);
        return -1;
    }
    INTER_SERVER_SEND_DATA struSend;
    memset(&struSend, 0, sizeof(struSend));
    struSend.szIP = m_struSessionParam.szRemoteIP;
    struSend.wPort = m_struSessionParam.wRemotePort;
    struSend.pData = pData;
    struSend.dwDataLen = dwDataLen;
    int iRet = CoreBase_ServerLinkSendData(m_struSessionParam.iLinkHandle, &struSend);
    if (iRet <= 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CZEPASMSKdwSession::SendData, CoreBase_ServerLinkSendData Failed, error[%d], syserror[%d]", GetIndex(),
            CoreBase_GetLastError(), CoreBase_GetSysLastError());
    }
    return iRet;
}

// Takes one datagram for this session, filters it and passes the rest to the common receive path.
// A null packet or one from another address returns -1, which is apart from the ENUM_PROCDATA
// results used once the sender matches.
int CZEPASMSKdwSession::ProcessStream(void* pPacket)
{
    const INTER_KDW_PACKET* pStruData = static_cast<const INTER_KDW_PACKET*>(pPacket);
    if (pStruData == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZEPASMSKdwSession::ProcessStream, Param error, NULL == pStruData",
                          GetIndex());
        return -1;
    }
    /* a handle given back and taken by another peer is not this peer's session */
    if (pStruData->wPort != m_struSessionParam.wRemotePort ||
        strncmp(pStruData->szIP, m_struSessionParam.szRemoteIP, sizeof(pStruData->szIP)) != 0) {
        return -1;
    }
    // The stated length is capped at the size of the packet's data array, so a larger value cannot
    // make later steps read past byData.
    DWORD dwLen = pStruData->dwDataLen > INTER_KDW_PACKET_DATA_LEN ? INTER_KDW_PACKET_DATA_LEN : pStruData->dwDataLen;
    const BYTE* pData = pStruData->byData;
    if (pStruData->dwStatus == 0 && dwLen > 0 && pData[0] == INTER_SMS_ZEPA_START) {
        // The command ID sits in bytes 6 and 7, so at least 8 bytes are needed to read it. A
        // shorter datagram is dropped but reported as processed.
        if (dwLen <= 7) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSSession::ProcessKDWSDPHead, Data Error, dwDatalen[%d]",
                              GetIndex(), (int)dwLen);
            CoreBase_Assert();
            return ENUM_PROCDATA_SUCC;
        }
        if (pData[6] == 0x00 && pData[7] == 0x01) {
            /* the device repeats its session ID until it hears from us: only the first one counts */
            VDL_Guard guard(&m_mutexKdw);
            // The test and the set happen under one lock, so of two session-ID datagrams arriving
            // together just one goes on. The guard ends with this block, which leaves m_mutexKdw
            // free during the receive callback; CreateProcessor takes the same mutex.
            if (m_bRecvSDPHead) {
                return ENUM_PROCDATA_SUCC;
            }
            m_bRecvSDPHead = TRUE;
        }
    }
    BOOL bRet = RecvDataCallbackStatic(this, const_cast<BYTE*>(pData), dwLen, pStruData->dwStatus);
    return bRet ? ENUM_PROCDATA_SUCC : ENUM_PROCDATA_PARAM_ERROR;
}

// Identifies a peer from its first datagram. Unlike the stream session's parser it gathers
// nothing: the whole session ID must be in this one datagram. A wLength of 20 needs 28 bytes, and
// 27 are refused as bad data, not waited for.
int CZEPASMSKdwSession::ParseNewLink(BYTE* pData, DWORD dwDataLen, DWORD* pdwParsedDataLen)
{
    if (pData == nullptr || dwDataLen == 0 || pdwParsedDataLen == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSKdwSession::ParseNewLink, Invalid Param, pRecvData[0x%X], dwRecvDataLen[%d], "
                          "pParsedDataLen[0x%X]",
                          GetIndex(), (unsigned)(uintptr_t)pData, (int)dwDataLen,
                          (unsigned)(uintptr_t)pdwParsedDataLen);
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        return ENUM_SMS_NEW_LINK_BAD_DATA;
    }
    *pdwParsedDataLen = 0;
    // Accepted with a parsed length of zero, so none of the datagram counts as consumed and the
    // processor can still read it from its first byte.
    if (pData[0] == INTER_SMS_KALO_KDW_START) {
        /* the KALO processor reads the SDP and asks the application itself */
        m_struSessionParam.byProtocolType = INTER_SMS_PROTOCOL_KALO;
        return ENUM_SMS_NEW_LINK_ACCEPTED;
    }
    if (pData[0] != INTER_SMS_ZEPA_START) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwSession::ParseNewLink, Invalid pRecvData[0]=%d",
                          GetIndex(), pData[0]);
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        return ENUM_SMS_NEW_LINK_BAD_DATA;
    }
    if (dwDataLen < 8) {
        return ENUM_SMS_NEW_LINK_BAD_DATA;
    }
    m_struSessionParam.byProtocolType = INTER_SMS_PROTOCOL_ZEPA;
    // The 16-bit fields are big-endian: bytes 00 14 in positions 2 and 3 give a wLength of 20. The
    // header is built in a local and copied to the member only after the checks, so a refused
    // datagram leaves m_struZepaHeader as it was.
    INTER_ZEPA_HEADER struHeader;
    struHeader.byStart = pData[0];
    struHeader.byFlag = pData[1];
    struHeader.wLength = (WORD)(pData[2] << 8 | pData[3]);
    struHeader.wSeq = (WORD)(pData[4] << 8 | pData[5]);
    struHeader.wCmdID = (WORD)(pData[6] << 8 | pData[7]);
    if (struHeader.wCmdID != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwSession::ParseNewLink, ZEPA Invalid wCmdID[%d]",
                          GetIndex(), struHeader.wCmdID);
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        return ENUM_SMS_NEW_LINK_BAD_DATA;
    }
    // This bound must stay ahead of the memcpy below, which relies on it to keep the header and
    // session ID within m_byNewLinkData, and ahead of the narrowing of the length to one byte.
    if (struHeader.wLength > INTER_SMS_SESSION_ID_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwSession::ParseNewLink, ZEPA Invalid wLength[%d]",
                          GetIndex(), struHeader.wLength);
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        return ENUM_SMS_NEW_LINK_BAD_DATA;
    }
    if (dwDataLen < (DWORD)struHeader.wLength + 8) {
        return ENUM_SMS_NEW_LINK_BAD_DATA;
    }
    m_struZepaHeader = struHeader;
    *pdwParsedDataLen = (DWORD)struHeader.wLength + 8;
    // Fills the same fields that the stream parser fills, because NewLinkWithApplication reads
    // them for both kinds of session. The session ID pointer refers to the session's own copy, so
    // it does not depend on the receive buffer staying alive.
    memcpy(m_byNewLinkData, pData, *pdwParsedDataLen);
    m_dwNewLinkDataLen = *pdwParsedDataLen;
    m_dwNewLinkNeedLen = *pdwParsedDataLen;
    m_pNewLinkSessionID = m_byNewLinkData + 8;
    m_bySessionIDLen = (BYTE)struHeader.wLength;
    if (m_struSessionParam.fnNewLinkCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwSession::ParseNewLink, fnNewLinkCB == NULL", GetIndex());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return ENUM_SMS_NEW_LINK_FAILED;
    }
    return NewLinkWithApplication();
}

// Derives the encryption way from the protocol. For KALO only the link's encryption counts; for
// ZEPA only the header flag does, and its lowest bit makes no difference: 0x10 and 0x11 give the
// same way. Other flags and protocols end at the last return.
BYTE CZEPASMSKdwSession::GetEncryptWay()
{
    if (m_struSessionParam.byProtocolType == INTER_SMS_PROTOCOL_KALO) {
        return m_struSessionParam.byLinkEncrypt == ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS ? 1 : 2;
    }
    if (m_struSessionParam.byProtocolType == INTER_SMS_PROTOCOL_ZEPA) {
        BYTE byFlag = m_struZepaHeader.byFlag;
        if (byFlag == 0x00 || byFlag == 0x01) {
            return ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE;
        }
        if (byFlag == 0x10 || byFlag == 0x11) {
            return ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20;
        }
    }
    return INTER_SMS_ENCRYPT_WAY_NONE;
}

// May be called more than once: an existing processor is kept and TRUE returned, where the stream
// session asserts and returns FALSE. The lock covers the test, the construction and the store, so
// two threads cannot both make a processor.
BOOL CZEPASMSKdwSession::CreateProcessor()
{
    VDL_Guard guard(&m_mutexKdw);
    if (m_pProcessor.load() != nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZEPASMSKdwSession::CreateProcessor, already CreateProcessor.",
                          GetIndex());
        return TRUE;
    }
    BYTE byProtocolType = m_struSessionParam.byProtocolType;
    BYTE byWayType = m_struSessionParam.byWayType;
    CCoreSMSProcessor* pProcessor = nullptr;
    // Keeps two failures apart that both leave pProcessor null: an unknown protocol and way ends
    // as NET_LUM_PARAM_ERROR, a constructor that threw as NET_LUM_RESOURCE_ERROR.
    BOOL bKnown = TRUE;
    try {
        // A way that was not chosen (0) counts as live streaming for ZEPA here, though stream
        // links refuse it. KALO has one processor for every way up to record streaming, 0
        // included.
        if (byProtocolType == INTER_SMS_PROTOCOL_ZEPA &&
            (byWayType == 0 || byWayType == ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING)) {
            pProcessor = new CZEPASMSLiveStreamingProcessor(&m_struSessionParam);
        } else if (byProtocolType == INTER_SMS_PROTOCOL_ZEPA && byWayType == ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING) {
            pProcessor = new CZEPASMSRecordProcessor(&m_struSessionParam);
        } else if (byProtocolType == INTER_SMS_PROTOCOL_KALO && byWayType <= ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING) {
            pProcessor = new CKALOSMSKDWStreamProcessor(&m_struSessionParam);
        } else {
            bKnown = FALSE;
        }
    } catch (const std::exception&) {
        pProcessor = nullptr;
    }
    if (!bKnown) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSKdwSession::CreateProcessor, Invalid byProtocolType[%d], byWayType[%d]",
                          GetIndex(), byProtocolType, byWayType);
        CoreBase_Assert();
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pProcessor == nullptr) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CZEPASMSKdwSession::CreateProcessor, pProcessor == NULL, byProtocolType[%d], byWayType[%d] ",
            GetIndex(), byProtocolType, byWayType);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // Stored only once fully constructed, because readers such as SetStreamDataCallback load the
    // pointer without taking m_mutexKdw.
    m_pProcessor.store(pProcessor);
    return TRUE;
}

// Adds the end of the link's receive thread for this device to the KDW stop. The address is built
// before the session stops and used after it, so the session has left its server's table by then.
// If the address text cannot be converted, only the receive-thread step is left out.
BOOL CZEPASMSKdwDtlsSession::Stop()
{
    VDL_SOCKADDR struDevice;
    memset(&struDevice, 0, sizeof(struDevice));
    BOOL bAddr = VDL_MakeAddrByString(VDL_AF_INET, m_struSessionParam.szRemoteIP, m_struSessionParam.wRemotePort,
                                      &struDevice) == VDL_OK;
    BOOL bRet = CZEPASMSKdwSession::Stop();
    /* the device that comes back shakes hands anew */
    if (bAddr) {
        CoreBase_ExitRecvThreadByAddr(m_struSessionParam.iLinkHandle, &struDevice);
    }
    return bRet;
}

} // namespace NETTirel
