// The NET_TIRCAST_ exports with logic of their own: the legacy listens, their stops, the legacy data
// callbacks of a session and the legacy voice send.
#include "QXZEPASMS.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSMSServer.h"
#include "CoreSMSSession.h"
#include "CoreSessionManager.h"
#include "ZEPASMSSession.h"
#include "UseCountAutoDec.h"
#include "ZEPASMSExportFrame.h"
#include "ZEPASMSGlobalCtrl.h"
#include "ZEPASMSListenConvert.h"

#include <string.h>

using NETTirel::CUseCountAutoDec;

namespace {

/* An address text is read into this many zero-filled bytes for its checks and log lines. */
const size_t LEGACY_IP_TEXT_LEN = 129;

LONG RefuseLegacy(const char* szFormat, int iValue1 = 0, int iValue2 = 0)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, szFormat, iValue1, iValue2);
    CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    return -1;
}

/* The texts and rules of one legacy listen. */
struct LEGACY_LISTEN_EXPORT {
    const char* szName;
    const char* szNullRecord;
    const char* szNoCallback;
    const char* szLinkMode; /* takes byLinkMode, byLinkEncrypt */
    const char* szEmptyIP;
    const char* szZeroPort;
    const char* szEncrypt; /* takes byLinkEncrypt */
    const char* szNoDtls;  /* takes byLinkEncrypt, byLinkMode; null: no such check */
    BOOL bDtlsFirst;       /* the KDW-over-TLS check comes before the byLinkEncrypt check */
    BOOL bKdwAllowed;
    BOOL (*fnConvert)(const NET_TIRCAST_LISTEN_PARAM*, INTER_SMS_SERVER_PARAM*);
    const char* szConvert;
};

/* The checks after the address, in the export's order. */
BOOL CheckLegacyEncrypt(const LEGACY_LISTEN_EXPORT& struExport, BYTE byLinkMode, BYTE byLinkEncrypt)
{
    BOOL bBadEncrypt = byLinkEncrypt >= 3;
    BOOL bKdwTls = struExport.szNoDtls != nullptr && byLinkMode == ENUM_ZEPA_SMS_LINK_MODE_KDW &&
                   byLinkEncrypt == ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS;
    if (struExport.bDtlsFirst && bKdwTls) {
        RefuseLegacy(struExport.szNoDtls, byLinkEncrypt, byLinkMode);
        return FALSE;
    }
    if (bBadEncrypt) {
        RefuseLegacy(struExport.szEncrypt, byLinkEncrypt);
        return FALSE;
    }
    if (!struExport.bDtlsFirst && bKdwTls) {
        RefuseLegacy(struExport.szNoDtls, byLinkEncrypt, byLinkMode);
        return FALSE;
    }
    return TRUE;
}

LONG StartLegacyListen(const LEGACY_LISTEN_EXPORT& struExport, NET_TIRCAST_LISTEN_PARAM* pListenParam)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return -1;
    }
    const char* szName = struExport.szName;
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s Start", szName);
    if (pListenParam == nullptr) {
        return RefuseLegacy(struExport.szNullRecord);
    }
    if (pListenParam->fnNewLinkCB == nullptr) {
        return RefuseLegacy(struExport.szNoCallback);
    }
    BYTE byLinkMode = pListenParam->byLinkMode;
    BYTE byLinkEncrypt = pListenParam->byLinkEncrypt;
    BOOL bModeAllowed = byLinkMode == ENUM_ZEPA_SMS_LINK_MODE_TCP ||
                        (struExport.bKdwAllowed && byLinkMode == ENUM_ZEPA_SMS_LINK_MODE_KDW);
    if (!bModeAllowed) {
        return RefuseLegacy(struExport.szLinkMode, byLinkMode, byLinkEncrypt);
    }
    char szIP[LEGACY_IP_TEXT_LEN];
    memset(szIP, 0, sizeof(szIP));
    memcpy(szIP, pListenParam->szIP, sizeof(pListenParam->szIP));
    if (szIP[0] == '\0') {
        return RefuseLegacy(struExport.szEmptyIP);
    }
    if (pListenParam->wPort == 0) {
        return RefuseLegacy(struExport.szZeroPort);
    }
    if (!CheckLegacyEncrypt(struExport, byLinkMode, byLinkEncrypt)) {
        return -1;
    }
    NETTirel::CCoreSMSServerManager* pManager = GetSMSServerManager();
    if (pManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, GetSMSServerManager fail", szName);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    INTER_SMS_SERVER_PARAM struServerParam;
    memset(&struServerParam, 0, sizeof(struServerParam));
    if (!struExport.fnConvert(pListenParam, &struServerParam)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, %s Failed", szName, struExport.szConvert);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    /* legacy listens have no address-in-use check: the server link decides */
    DWORD dwServerType = struExport.bKdwAllowed ? (DWORD)byLinkMode : (DWORD)ENUM_ZEPA_SMS_LINK_MODE_TCP;
    int iHandle = pManager->Create(dwServerType, &struServerParam);
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Create Failed, Error[%d], byLinkMode[%d], Addr[%s:%d]", szName,
                          CoreBase_GetLastError(), byLinkMode, szIP, pListenParam->wPort);
        return -1;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s, SUCC, iHandle[%d], byLinkMode[%d], Addr[%s:%d]", szName, iHandle, byLinkMode, szIP,
                      pListenParam->wPort);
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return iHandle;
}

const LEGACY_LISTEN_EXPORT g_struListenPreview = {
    "NET_TIRCAST_StartListenPreview",
    "NET_TIRCAST_StartListenPreview, Invalid Param, pListenParam == NULL",
    "NET_TIRCAST_StartListenPreview, Invalid Param, fnNewLinkCB == NULL",
    "NET_TIRCAST_StartListenPreview, Invalid byLinkMode[%d]",
    "NET_TIRCAST_StartListenPreview, Invalid Param, Empty IP",
    "NET_TIRCAST_StartListenPreview, Invalid Param, wPort == 0",
    "NET_TIRCAST_StartListenPreview, Invalid Param, byLinkEncrypt[%d]",
    "NET_TIRCAST_StartListenPreview, Not suuport KDW-DTLS, byLinkEncrypt[%d], byLinkMode[%d]",
    FALSE,
    TRUE,
    NETTirel::ConvertKALOPreviewToServerParam,
    "ConvertKALOPreviewToServerParam"};

const LEGACY_LISTEN_EXPORT g_struListenPlayBack = {
    "NET_TIRCAST_StartListenPlayBack",
    "NET_TIRCAST_StartListenPlayBack, Invalid Param, pSSListenParam is null",
    "NET_TIRCAST_StartListenPlayBack, Invalid Param, fnNewLinkCB is null",
    "NET_TIRCAST_StartListenPlayBack, Invalid byLinkMode[%d], byLinkEncrypt[%d]",
    "NET_TIRCAST_StartListenPlayBack, Invalid Param, Empty IP",
    "NET_TIRCAST_StartListenPlayBack, Invalid Param, wPort == 0",
    "NET_TIRCAST_StartListenPlayBack, Invalid Param, byLinkEncrypt[%d]",
    "NET_TIRCAST_StartListenPlayBack, Not suuport KDW-DTLS, byLinkEncrypt[%d], byLinkMode[%d]",
    TRUE,
    TRUE,
    NETTirel::ConvertKALORecordToServerParam,
    "ConvertKALORecordToServerParam"};

const LEGACY_LISTEN_EXPORT g_struListenVoiceTalk = {
    "NET_TIRCAST_StartListenVoiceTalk",
    "NET_TIRCAST_StartListenVoiceTalk, Invalid Param, pSSListenParam is null",
    "NET_TIRCAST_StartListenVoiceTalk, Invalid Param, fnNewLinkCB is null",
    "NET_TIRCAST_StartListenVoiceTalk, Invalid byLinkMode[%d]",
    "NET_TIRCAST_StartListenVoiceTalk, Invalid Param, Empty IP",
    "NET_TIRCAST_StartListenVoiceTalk, Invalid Param, wPort == 0",
    "NET_TIRCAST_StartListenVoiceTalk, Invalid Param, byLinkEncrypt[%d]",
    nullptr,
    FALSE,
    FALSE,
    NETTirel::ConvertKALOVoiceToServerParam,
    "ConvertKALOVoiceToServerParam"};

/* The texts and the lock side of one legacy data-callback setter. */
struct LEGACY_DATA_CB_EXPORT {
    const char* szStart; /* null: no start line */
    const char* szInvalidHandle;
    const char* szNoManager;
    const char* szLockFailed;
    const char* szMemberFailed;
    const char* szSucc;
    BOOL bWriteLock;
};

/* The session at a handle for the length of an export. Inside that session's own callback it is the
 * calling session itself, which stays while its callback runs: no member lock is taken, as a stop may
 * hold it while it waits for this very callback. Elsewhere the member's lock is taken, and from
 * another session's callback only tried. */
class CLegacySessionAccess {
public:
    CLegacySessionAccess(NETTirel::CCoreSessionManager* pManager, LONG iHandle, BOOL bWriteLock)
        : m_pManager(pManager), m_iHandle(iHandle), m_bWriteLock(bWriteLock), m_bLocked(FALSE), m_pSession(nullptr)
    {
        NETTirel::CCoreSMSSession* pCalling = NETTirel::CCoreSMSSession::GetCallbackSession();
        if (pCalling != nullptr && iHandle >= 0 && pCalling->GetIndex() == iHandle) {
            m_pSession = pCalling;
            return;
        }
        if (bWriteLock) {
            m_bLocked = pCalling != nullptr ? pManager->TryLockMember(iHandle) : pManager->LockMember(iHandle);
        } else {
            m_bLocked = pCalling != nullptr ? pManager->TryReadLockMember(iHandle) : pManager->ReadLockMember(iHandle);
        }
        if (m_bLocked) {
            m_pSession = pManager->GetMember(iHandle);
        }
    }
    ~CLegacySessionAccess()
    {
        if (m_bLocked && m_bWriteLock) {
            m_pManager->UnlockMember(m_iHandle);
        } else if (m_bLocked) {
            m_pManager->ReadUnlockMember(m_iHandle);
        }
    }
    CLegacySessionAccess(const CLegacySessionAccess&) = delete;
    CLegacySessionAccess& operator=(const CLegacySessionAccess&) = delete;

    /* FALSE: the lock failed. */
    BOOL IsHeld() const { return m_bLocked || m_pSession != nullptr; }
    Marlo::CMemberBase* GetMember() const { return m_pSession; }

private:
    NETTirel::CCoreSessionManager* m_pManager;
    LONG m_iHandle;
    BOOL m_bWriteLock;
    BOOL m_bLocked;
    Marlo::CMemberBase* m_pSession;
};

BOOL SetLegacyDataCB(const LEGACY_DATA_CB_EXPORT& struExport, LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return FALSE;
    }
    if (struExport.szStart != nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s", struExport.szStart);
    }
    if (iHandle < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, struExport.szInvalidHandle, (int)iHandle);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    if (pManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, struExport.szNoManager, (int)iHandle);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    BOOL bRet = FALSE;
    {
        CLegacySessionAccess access(pManager, iHandle, struExport.bWriteLock);
        if (!access.IsHeld()) {
            RefuseLegacy(struExport.szLockFailed, (int)iHandle);
            return FALSE;
        }
        NETTirel::CZEPASMSSession* pSession = dynamic_cast<NETTirel::CZEPASMSSession*>(access.GetMember());
        if (pSession == nullptr) {
            RefuseLegacy(struExport.szMemberFailed, (int)iHandle);
            return FALSE;
        }
        bRet = pSession->SetStreamDataCallback(pDataCBParam);
    }
    if (bRet) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, struExport.szSucc, (int)iHandle);
        CoreBase_SetLastError(NET_LUM_NOERROR);
    }
    return bRet;
}

} // namespace

LONG NET_TIRCAST_StartListenPreview(NET_TIRCAST_LISTEN_PARAM* pListenParam)
{
    return StartLegacyListen(g_struListenPreview, pListenParam);
}

LONG NET_TIRCAST_StartListenPlayBack(NET_TIRCAST_LISTEN_PARAM* pSSListenParam)
{
    return StartLegacyListen(g_struListenPlayBack, pSSListenParam);
}

LONG NET_TIRCAST_StartListenVoiceTalk(NET_TIRCAST_LISTEN_PARAM* pSSListenParam)
{
    return StartLegacyListen(g_struListenVoiceTalk, pSSListenParam);
}

BOOL NET_TIRCAST_StopListenPreview(LONG iListenHandle)
{
    return NETTirel::TircastStopForward(iListenHandle, "NET_TIRCAST_StopListenPreview", "ZEPA_SMS_StopListenLiveStreaming",
                                        ZEPA_SMS_StopListenLiveStreaming);
}

BOOL NET_TIRCAST_StopListenPlayBack(LONG iListenHandle)
{
    return NETTirel::TircastStopForward(iListenHandle, "NET_TIRCAST_StopListenPlayBack", "ZEPA_SMS_StopListenRecordStreaming",
                                        ZEPA_SMS_StopListenRecordStreaming);
}

BOOL NET_TIRCAST_StopListenVoiceTalk(LONG iListenHandle)
{
    return NETTirel::TircastStopForward(iListenHandle, "NET_TIRCAST_StopListenVoiceTalk", "ZEPA_SMS_StopListenVoice",
                                        ZEPA_SMS_StopListenVoice);
}

BOOL NET_TIRCAST_StopPreview(LONG iHandle)
{
    return NETTirel::TircastStopForward(iHandle, "NET_TIRCAST_StopPreview", "ZEPA_SMS_StopLiveStreaming", ZEPA_SMS_StopLiveStreaming);
}

BOOL NET_TIRCAST_StopPlayBack(LONG iHandle)
{
    return NETTirel::TircastStopForward(iHandle, "NET_TIRCAST_StopPlayBack", "ZEPA_SMS_StopRecordStreaming",
                                        ZEPA_SMS_StopRecordStreaming);
}

BOOL NET_TIRCAST_StopVoiceTalk(LONG iHandle)
{
    return NETTirel::TircastStopForward(iHandle, "NET_TIRCAST_StopVoiceTalk", "ZEPA_SMS_StopVoice", ZEPA_SMS_StopVoice);
}

BOOL NET_TIRCAST_SetPreviewDataCB(LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam)
{
    static const LEGACY_DATA_CB_EXPORT s_struExport = {nullptr,
                                                       "NET_TIRCAST_SetPreviewDataCB, iHandle[%d]",
                                                       "NET_TIRCAST_SetPreviewDataCB, pSessionManager fail",
                                                       "[%d]NET_TIRCAST_SetPreviewDataCB, LockMember Failed",
                                                       "[%d]NET_TIRCAST_SetPreviewDataCB, GetMember Failed",
                                                       "[%d]NET_TIRCAST_SetPreviewDataCB, SUCC",
                                                       FALSE};
    return SetLegacyDataCB(s_struExport, iHandle, pDataCBParam);
}

BOOL NET_TIRCAST_SetPlayBackDataCB(LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam)
{
    static const LEGACY_DATA_CB_EXPORT s_struExport = {nullptr,
                                                       "NET_TIRCAST_SetPlayBackDataCB, iHandle[%d]",
                                                       "NET_TIRCAST_SetPlayBackDataCB, pSessionManager fail",
                                                       "[%d]NET_TIRCAST_SetPlayBackDataCB, LockMember Failed",
                                                       "[%d]NET_TIRCAST_SetPlayBackDataCB, GetMember Failed",
                                                       "[%d]NET_TIRCAST_SetPlayBackDataCB, SUCC",
                                                       FALSE};
    return SetLegacyDataCB(s_struExport, iHandle, pDataCBParam);
}

BOOL NET_TIRCAST_SetStandardPreviewDataCB(LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam)
{
    static const LEGACY_DATA_CB_EXPORT s_struExport = {nullptr,
                                                       "NET_TIRCAST_SetStandardPreviewDataCB, iHandle[%d]",
                                                       "NET_TIRCAST_SetStandardPreviewDataCB, GetSMSSessionManager Failed",
                                                       "[%d]NET_TIRCAST_SetStandardPreviewDataCB, LockMember Failed",
                                                       "[%d]NET_TIRCAST_SetStandardPreviewDataCB, GetMember Failed",
                                                       "[%d]NET_TIRCAST_SetStandardPreviewDataCB, SUCC",
                                                       FALSE};
    return SetLegacyDataCB(s_struExport, iHandle, pDataCBParam);
}

BOOL NET_TIRCAST_SetVoiceTalkDataCB(LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam)
{
    static const LEGACY_DATA_CB_EXPORT s_struExport = {"NET_TIRCAST_SetVoiceTalkDataCB Start",
                                                       "[%d]NET_TIRCAST_SetVoiceTalkDataCB, Invalid iHandle",
                                                       "[%d]NET_TIRCAST_SetVoiceTalkDataCB, GetSMSSessionManager Failed",
                                                       "[%d]NET_TIRCAST_SetVoiceTalkDataCB, LockMember Failed",
                                                       "[%d]NET_TIRCAST_SetVoiceTalkDataCB, GetMember Failed",
                                                       "[%d]NET_TIRCAST_SetVoiceTalkDataCB, SUCC",
                                                       TRUE};
    return SetLegacyDataCB(s_struExport, iHandle, pDataCBParam);
}

LONG NET_TIRCAST_SendVoiceTalkData(LONG iHandle, NET_TIRCAST_VOICE_TALK_DATA* pVoicTalkData)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return -1;
    }
    if (pVoicTalkData == nullptr) {
        return RefuseLegacy("NET_TIRCAST_SendVoiceTalkData, pVoicTalkData is null");
    }
    if (pVoicTalkData->pSendBuf == nullptr) {
        return RefuseLegacy("NET_TIRCAST_SendVoiceTalkData, pSendBuf == NULL, iHandle[%d]", (int)iHandle);
    }
    if (pVoicTalkData->dwDataLen == 0) {
        return RefuseLegacy("NET_TIRCAST_SendVoiceTalkData, dwDataLen == 0, iHandle[%d]", (int)iHandle);
    }
    ZEPA_SMS_VOICE_DATA struVoice;
    memset(&struVoice, 0, sizeof(struVoice));
    struVoice.pData = pVoicTalkData->pSendBuf;
    struVoice.dwDataLen = pVoicTalkData->dwDataLen;
    struVoice.dwReserved = pVoicTalkData->dwReserved;
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    if (pManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "NET_TIRCAST_SendVoiceTalkData, GetSMSSessionManager fail");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    LONG iResult = -1;
    {
        CLegacySessionAccess access(pManager, iHandle, TRUE);
        if (!access.IsHeld()) {
            return RefuseLegacy("[%d]NET_TIRCAST_SendVoiceTalkData, LockMember Failed", (int)iHandle);
        }
        NETTirel::CCoreSMSSession* pSession = dynamic_cast<NETTirel::CCoreSMSSession*>(access.GetMember());
        if (pSession == nullptr) {
            return RefuseLegacy("[%d]NET_TIRCAST_SendVoiceTalkData, GetMember Failed", (int)iHandle);
        }
        int iRet = pSession->SendData(&struVoice);
        /* -1 is a failure too, not a nonzero success */
        if (iRet > 0) {
            iResult = (LONG)struVoice.dwDataLen;
        } else {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]NET_TIRCAST_SendVoiceTalkData, SendVoiceData Failed, iRet[%d], dwDataLen[%d], Error[%d]", (int)iHandle,
                              iRet, (int)struVoice.dwDataLen, CoreBase_GetLastError());
        }
    }
    if (iResult > 0) {
        CoreBase_SetLastError(NET_LUM_NOERROR);
    }
    return iResult;
}
