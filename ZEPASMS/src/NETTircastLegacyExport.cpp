// The NET_TIRCAST_ exports with logic of their own: the legacy listens, their stops, the legacy data
// callbacks of a session and the legacy voice send.
#include "QXZEPASMS.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSMSServer.h"
#include "CoreSMSSession.h"
#include "CoreSessionManager.h"
#include "UseCountAutoDec.h"
#include "ZEPASMSExportFrame.h"
#include "ZEPASMSGlobalCtrl.h"
#include "ZEPASMSListenConvert.h"
#include "ZEPASMSSession.h"

#include <string.h>

using NETTirel::CUseCountAutoDec;

namespace {

/* An address text is read into this many zero-filled bytes for its checks and log lines. */
const size_t LEGACY_IP_TEXT_LEN = 129;

/* A refused argument: the line (the export's name first, then the values), last error 17. */
LONG RefuseLegacy(const char* szFormat, const char* szName, int iValue1 = 0, int iValue2 = 0)
{
    // Both values are passed whatever the text asks for; a format with fewer placeholders leaves
    // the rest unread. "%s, Invalid byLinkMode[%d]" with the values 5 and 1 prints the 5. Every
    // format must therefore begin with the name's %s, followed by at most two %d.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, szFormat, szName, iValue1, iValue2);
    CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    // The -1 suits the exports that return a handle or a length. As a BOOL it would count as true,
    // so BOOL functions drop it and return FALSE themselves.
    return -1;
}

/* A line naming the export and a session handle: a text that opens with the handle tag "[%d]" takes
 * the handle first, any other the name first. */
void WriteHandleLine(int iLevel, const char* szFormat, const char* szName, LONG iHandle)
{
    // The arguments are variadic, so their order has to follow the text: a name and a handle in
    // the wrong places would make %s read an integer as a pointer. Only the first four characters
    // are compared, hence a tag further back in a text does not count.
    if (strncmp(szFormat, "[%d]", 4) == 0) {
        CoreBase_WriteLog(iLevel, szFormat, (int)iHandle, szName);
    } else {
        CoreBase_WriteLog(iLevel, szFormat, szName, (int)iHandle);
    }
}

/* A refused argument named with a session handle: the line, last error 17. */
LONG RefuseWithHandle(const char* szFormat, const char* szName, LONG iHandle)
{
    WriteHandleLine(ENUM_LOG_LEVEL_ERR, szFormat, szName, iHandle);
    CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    // Nonzero like the result of RefuseLegacy, so a BOOL caller must not return it as its own
    // result.
    return -1;
}

/* What one legacy listen does differently; every other line is the same text after its name. */
struct LEGACY_LISTEN_EXPORT {
    // Fills the first %s of the log texts, so it has to be the exported function's own name for a
    // line to point at the right call.
    const char* szName;
    const char* szNullRecord;
    const char* szNoCallback;
    const char* szLinkMode; /* takes the name, byLinkMode, byLinkEncrypt */
    BOOL bKdwAllowed;       /* KDW may be asked for, and then it is refused with TLS */
    BOOL bDtlsFirst;        /* the KDW-over-TLS check comes before the byLinkEncrypt check */
    // Receives a server record that is already zeroed, after the checks of mode, address, port and
    // encryption have passed; FALSE is answered with the parameter error.
    BOOL (*fnConvert)(const NET_TIRCAST_LISTEN_PARAM*, INTER_SMS_SERVER_PARAM*);
    // The converter's name for the failure line; it has to be kept in step with fnConvert by hand.
    const char* szConvert;
};

/* The checks after the address, in the export's order. */
BOOL CheckLegacyEncrypt(const LEGACY_LISTEN_EXPORT& struExport, BYTE byLinkMode, BYTE byLinkEncrypt)
{
    const char* szNoDtls = "%s, Not suuport KDW-DTLS, byLinkEncrypt[%d], byLinkMode[%d]";
    // The values 0, 1 and 2 pass and 3 is the first one refused.
    BOOL bBadEncrypt = byLinkEncrypt >= 3;
    // An export that does not allow KDW can never get TRUE here, so the position of the check
    // makes no difference to it.
    BOOL bKdwTls = struExport.bKdwAllowed && byLinkMode == ENUM_ZEPA_SMS_LINK_MODE_KDW &&
                   byLinkEncrypt == ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS;
    // The order can matter just for a request that fails both checks, as it decides which line is
    // logged. The outcome is the same either way: the parameter error and FALSE.
    if (struExport.bDtlsFirst && bKdwTls) {
        RefuseLegacy(szNoDtls, struExport.szName, byLinkEncrypt, byLinkMode);
        return FALSE;
    }
    if (bBadEncrypt) {
        RefuseLegacy("%s, Invalid Param, byLinkEncrypt[%d]", struExport.szName, byLinkEncrypt);
        return FALSE;
    }
    if (!struExport.bDtlsFirst && bKdwTls) {
        RefuseLegacy(szNoDtls, struExport.szName, byLinkEncrypt, byLinkMode);
        return FALSE;
    }
    return TRUE;
}

// Runs one legacy listen from its description and returns the server handle, or -1. The checks
// come before the manager is asked for anything, so a refused request has created nothing that
// would need to be undone. Their order decides which line a request with several mistakes gets.
LONG StartLegacyListen(const LEGACY_LISTEN_EXPORT& struExport, NET_TIRCAST_LISTEN_PARAM* pListenParam)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return -1;
    }
    const char* szName = struExport.szName;
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s Start", szName);
    if (pListenParam == nullptr) {
        return RefuseLegacy(struExport.szNullRecord, szName);
    }
    // A listen without this callback is refused, so the converter can count on it being set.
    if (pListenParam->fnNewLinkCB == nullptr) {
        return RefuseLegacy(struExport.szNoCallback, szName);
    }
    BYTE byLinkMode = pListenParam->byLinkMode;
    BYTE byLinkEncrypt = pListenParam->byLinkEncrypt;
    // TCP is open to every legacy listen, KDW to those whose description allows it. For voice talk
    // a KDW request therefore ends here and does not get as far as the encryption check.
    BOOL bModeAllowed = byLinkMode == ENUM_ZEPA_SMS_LINK_MODE_TCP ||
                        (struExport.bKdwAllowed && byLinkMode == ENUM_ZEPA_SMS_LINK_MODE_KDW);
    if (!bModeAllowed) {
        return RefuseLegacy(struExport.szLinkMode, szName, byLinkMode, byLinkEncrypt);
    }
    char szIP[LEGACY_IP_TEXT_LEN];
    memset(szIP, 0, sizeof(szIP));
    // The whole source array is copied, not just its text, so it must not be larger than szIP.
    // When it is shorter, the zeros behind it end the text even if the field was filled to its
    // last byte.
    memcpy(szIP, pListenParam->szIP, sizeof(pListenParam->szIP));
    if (szIP[0] == '\0') {
        return RefuseLegacy("%s, Invalid Param, Empty IP", szName);
    }
    // In a socket bind port 0 leaves the choice to the system, so a listen at a known address
    // needs a real number.
    if (pListenParam->wPort == 0) {
        return RefuseLegacy("%s, Invalid Param, wPort == 0", szName);
    }
    // The check has already written its line and set the last error; both are left as they are.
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
    // Fields that the converter does not fill then hold zero instead of whatever was on the stack.
    memset(&struServerParam, 0, sizeof(struServerParam));
    if (!struExport.fnConvert(pListenParam, &struServerParam)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, %s Failed", szName, struExport.szConvert);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    /* legacy listens have no address-in-use check: the server link decides */
    DWORD dwServerType = struExport.bKdwAllowed ? (DWORD)byLinkMode : (DWORD)ENUM_ZEPA_SMS_LINK_MODE_TCP;
    // Where KDW is not allowed the type is given as TCP outright, which agrees with byLinkMode
    // because the mode check let nothing else through.
    int iHandle = pManager->Create(dwServerType, &struServerParam);
    // Only -1 is a failure, so handle 0 is returned as a valid one. The last error set during
    // Create is logged and left for the caller, not replaced by a general code.
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Create Failed, Error[%d], byLinkMode[%d], Addr[%s:%d]", szName,
                          CoreBase_GetLastError(), byLinkMode, szIP, pListenParam->wPort);
        return -1;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s, SUCC, iHandle[%d], byLinkMode[%d], Addr[%s:%d]", szName, iHandle,
                      byLinkMode, szIP, pListenParam->wPort);
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return iHandle;
}

// The values go by position, and the two neighbouring BOOLs would compile just as well if swapped:
// first whether KDW is allowed, then whether KDW with TLS is checked before the encryption range.
// Preview allows KDW and checks the range first.
const LEGACY_LISTEN_EXPORT g_struListenPreview = {"NET_TIRCAST_StartListenPreview",
                                                  "%s, Invalid Param, pListenParam == NULL",
                                                  "%s, Invalid Param, fnNewLinkCB == NULL",
                                                  "%s, Invalid byLinkMode[%d]",
                                                  TRUE,
                                                  FALSE,
                                                  NETTirel::ConvertKALOPreviewToServerParam,
                                                  "ConvertKALOPreviewToServerParam"};
// Playback also allows KDW but looks for KDW with TLS before the range. Its link mode text prints
// both values, whereas the other two print the mode alone.
const LEGACY_LISTEN_EXPORT g_struListenPlayBack = {"NET_TIRCAST_StartListenPlayBack",
                                                   "%s, Invalid Param, pSSListenParam is null",
                                                   "%s, Invalid Param, fnNewLinkCB is null",
                                                   "%s, Invalid byLinkMode[%d], byLinkEncrypt[%d]",
                                                   TRUE,
                                                   TRUE,
                                                   NETTirel::ConvertKALORecordToServerParam,
                                                   "ConvertKALORecordToServerParam"};
// Voice talk accepts TCP alone, which leaves the second BOOL without effect.
const LEGACY_LISTEN_EXPORT g_struListenVoiceTalk = {"NET_TIRCAST_StartListenVoiceTalk",
                                                    "%s, Invalid Param, pSSListenParam is null",
                                                    "%s, Invalid Param, fnNewLinkCB is null",
                                                    "%s, Invalid byLinkMode[%d]",
                                                    FALSE,
                                                    FALSE,
                                                    NETTirel::ConvertKALOVoiceToServerParam,
                                                    "ConvertKALOVoiceToServerParam"};

/* What one legacy data-callback setter does differently; its lock, member and success lines are the
 * same text around its name. */
struct LEGACY_DATA_CB_EXPORT {
    const char* szName;
    BOOL bStartLine;
    const char* szInvalidHandle; /* takes the name and the handle (see WriteHandleLine) */
    const char* szNoManager;     /* the same */
    // TRUE asks for the member's exclusive lock, FALSE for its read lock; the access object has to
    // release the same kind.
    BOOL bWriteLock;
};

// The manager text has no place for the handle. It is passed all the same and stays unread, since
// this text takes the name first.
const LEGACY_DATA_CB_EXPORT g_struDataCBPreview = {"NET_TIRCAST_SetPreviewDataCB", FALSE, "%s, iHandle[%d]",
                                                   "%s, pSessionManager fail", FALSE};
const LEGACY_DATA_CB_EXPORT g_struDataCBPlayBack = {"NET_TIRCAST_SetPlayBackDataCB", FALSE, "%s, iHandle[%d]",
                                                    "%s, pSessionManager fail", FALSE};
const LEGACY_DATA_CB_EXPORT g_struDataCBStandardPreview = {"NET_TIRCAST_SetStandardPreviewDataCB", FALSE,
                                                           "%s, iHandle[%d]", "%s, GetSMSSessionManager Failed", FALSE};
// Voice talk differs from the other three setters: it logs its start, puts the handle before the
// name and takes the write lock.
const LEGACY_DATA_CB_EXPORT g_struDataCBVoiceTalk = {"NET_TIRCAST_SetVoiceTalkDataCB", TRUE, "[%d]%s, Invalid iHandle",
                                                     "[%d]%s, GetSMSSessionManager Failed", TRUE};

/* The session at a handle for the length of an export. Inside that session's own callback it is the
 * calling session itself, which stays while its callback runs: no member lock is taken, as a stop may
 * hold it while it waits for this very callback. Elsewhere the member's lock is taken, and from
 * another session's callback only tried. */
class CLegacySessionAccess {
public:
    // Decides once, at construction, how the session is reached; the destructor relies on
    // m_bLocked to know whether there is anything to release.
    CLegacySessionAccess(NETTirel::CCoreSessionManager* pManager, LONG iHandle, BOOL bWriteLock)
        : m_pManager(pManager), m_iHandle(iHandle), m_bWriteLock(bWriteLock), m_bLocked(FALSE), m_pSession(nullptr)
    {
        NETTirel::CCoreSMSSession* pCalling = NETTirel::CCoreSMSSession::GetCallbackSession();
        // A negative handle must not match here, whatever index the calling session has.
        if (pCalling != nullptr && iHandle >= 0 && pCalling->GetIndex() == iHandle) {
            m_pSession = pCalling;
            return;
        }
        // Waiting here from a callback could deadlock. Say a stop holds session 3 and waits for
        // its callback, which wants session 5, while another stop holds 5 and waits for a callback
        // that wants 3: nobody could go on. With the try, one callback is refused and the chain
        // breaks.
        if (bWriteLock) {
            m_bLocked = pCalling != nullptr ? pManager->TryLockMember(iHandle) : pManager->LockMember(iHandle);
        } else {
            m_bLocked = pCalling != nullptr ? pManager->TryReadLockMember(iHandle) : pManager->ReadLockMember(iHandle);
        }
        if (m_bLocked) {
            // Looked up after the lock is taken, so the member is read under it. The result may be
            // null, which is why the callers test the lock and the member separately and log
            // different lines.
            m_pSession = pManager->GetMember(iHandle);
        }
    }
    ~CLegacySessionAccess()
    {
        // The unlock must be of the same kind as the lock. For the calling session itself, or
        // after a failed lock, m_bLocked is FALSE and nothing is released.
        if (m_bLocked && m_bWriteLock) {
            m_pManager->UnlockMember(m_iHandle);
        } else if (m_bLocked) {
            m_pManager->ReadUnlockMember(m_iHandle);
        }
    }
    // A copy would release the same lock a second time in its own destructor.
    CLegacySessionAccess(const CLegacySessionAccess&) = delete;
    CLegacySessionAccess& operator=(const CLegacySessionAccess&) = delete;

    /* FALSE: the lock failed. */
    BOOL IsHeld() const { return m_bLocked || m_pSession != nullptr; }
    // May be null although IsHeld is TRUE, when the lock was taken but the handle has no session.
    // The pointer must not be used once this object is gone.
    Marlo::CMemberBase* GetMember() const { return m_pSession; }

private:
    NETTirel::CCoreSessionManager* m_pManager;
    LONG m_iHandle;
    BOOL m_bWriteLock;
    // Stays FALSE when the session is the calling one, so it answers whether a lock must be
    // released, not whether a session was found.
    BOOL m_bLocked;
    Marlo::CMemberBase* m_pSession;
};

// Finds the session at the handle and gives it the callback record, for all four setters. The
// returns inside the inner block run the access destructor first, so a lock that was taken is
// released on those paths as well.
BOOL SetLegacyDataCB(const LEGACY_DATA_CB_EXPORT& struExport, LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return FALSE;
    }
    const char* szName = struExport.szName;
    if (struExport.bStartLine) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s Start", szName);
    }
    if (iHandle < 0) {
        RefuseWithHandle(struExport.szInvalidHandle, szName, iHandle);
        return FALSE;
    }
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    if (pManager == nullptr) {
        WriteHandleLine(ENUM_LOG_LEVEL_ERR, struExport.szNoManager, szName, iHandle);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    BOOL bRet = FALSE;
    {
        // The inner block ends the access before the success line is written, so the member is not
        // kept locked while logging.
        CLegacySessionAccess access(pManager, iHandle, struExport.bWriteLock);
        if (!access.IsHeld()) {
            RefuseWithHandle("[%d]%s, LockMember Failed", szName, iHandle);
            return FALSE;
        }
        // The cast covers two cases at once: a null member stays null, and a session of a class
        // that does not derive from CZEPASMSSession becomes null. Both are refused with the same
        // line.
        NETTirel::CZEPASMSSession* pSession = dynamic_cast<NETTirel::CZEPASMSSession*>(access.GetMember());
        if (pSession == nullptr) {
            RefuseWithHandle("[%d]%s, GetMember Failed", szName, iHandle);
            return FALSE;
        }
        // pDataCBParam is handed on as it came, null included. If the session returns FALSE, no
        // line is written and no last error is set here.
        bRet = pSession->SetStreamDataCallback(pDataCBParam);
    }
    if (bRet) {
        WriteHandleLine(ENUM_LOG_LEVEL_DBG, "[%d]%s, SUCC", szName, iHandle);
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

// Each stop passes its own name, the name of the export it forwards to and that export's function.
// The second name is plain text, so it has to be changed together with the function.
BOOL NET_TIRCAST_StopListenPreview(LONG iListenHandle)
{
    return NETTirel::TircastStopForward(iListenHandle, "NET_TIRCAST_StopListenPreview",
                                        "ZEPA_SMS_StopListenLiveStreaming", ZEPA_SMS_StopListenLiveStreaming);
}

BOOL NET_TIRCAST_StopListenPlayBack(LONG iListenHandle)
{
    return NETTirel::TircastStopForward(iListenHandle, "NET_TIRCAST_StopListenPlayBack",
                                        "ZEPA_SMS_StopListenRecordStreaming", ZEPA_SMS_StopListenRecordStreaming);
}

BOOL NET_TIRCAST_StopListenVoiceTalk(LONG iListenHandle)
{
    return NETTirel::TircastStopForward(iListenHandle, "NET_TIRCAST_StopListenVoiceTalk", "ZEPA_SMS_StopListenVoice",
                                        ZEPA_SMS_StopListenVoice);
}

BOOL NET_TIRCAST_StopPreview(LONG iHandle)
{
    return NETTirel::TircastStopForward(iHandle, "NET_TIRCAST_StopPreview", "ZEPA_SMS_StopLiveStreaming",
                                        ZEPA_SMS_StopLiveStreaming);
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
    return SetLegacyDataCB(g_struDataCBPreview, iHandle, pDataCBParam);
}

BOOL NET_TIRCAST_SetPlayBackDataCB(LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam)
{
    return SetLegacyDataCB(g_struDataCBPlayBack, iHandle, pDataCBParam);
}

BOOL NET_TIRCAST_SetStandardPreviewDataCB(LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam)
{
    return SetLegacyDataCB(g_struDataCBStandardPreview, iHandle, pDataCBParam);
}

BOOL NET_TIRCAST_SetVoiceTalkDataCB(LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam)
{
    return SetLegacyDataCB(g_struDataCBVoiceTalk, iHandle, pDataCBParam);
}

// Sends one block of voice data and returns its length, or -1. The record, its buffer and its
// length are checked before a session is looked for, so a bad argument is reported as such even if
// the handle is wrong too.
LONG NET_TIRCAST_SendVoiceTalkData(LONG iHandle, NET_TIRCAST_VOICE_TALK_DATA* pVoicTalkData)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return -1;
    }
    const char* szName = "NET_TIRCAST_SendVoiceTalkData";
    if (pVoicTalkData == nullptr) {
        return RefuseLegacy("%s, pVoicTalkData is null", szName);
    }
    if (pVoicTalkData->pSendBuf == nullptr) {
        return RefuseWithHandle("%s, pSendBuf == NULL, iHandle[%d]", szName, iHandle);
    }
    if (pVoicTalkData->dwDataLen == 0) {
        return RefuseWithHandle("%s, dwDataLen == 0, iHandle[%d]", szName, iHandle);
    }
    // The new record points at the caller's buffer without copying it, so pSendBuf must stay valid
    // at least until SendData returns.
    ZEPA_SMS_VOICE_DATA struVoice;
    memset(&struVoice, 0, sizeof(struVoice));
    struVoice.pData = pVoicTalkData->pSendBuf;
    struVoice.dwDataLen = pVoicTalkData->dwDataLen;
    struVoice.dwReserved = pVoicTalkData->dwReserved;
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    if (pManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, GetSMSSessionManager fail", szName);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    LONG iResult = -1;
    {
        // The write lock keeps other users of this member's lock out for the whole send. From the
        // session's own callback no lock is taken, so a callback can answer with voice data
        // without waiting for itself.
        CLegacySessionAccess access(pManager, iHandle, TRUE);
        if (!access.IsHeld()) {
            return RefuseWithHandle("[%d]%s, LockMember Failed", szName, iHandle);
        }
        // The base session class is enough because SendData is called through it; the callback
        // setters need the more derived CZEPASMSSession.
        NETTirel::CCoreSMSSession* pSession = dynamic_cast<NETTirel::CCoreSMSSession*>(access.GetMember());
        if (pSession == nullptr) {
            return RefuseWithHandle("[%d]%s, GetMember Failed", szName, iHandle);
        }
        int iRet = pSession->SendData(&struVoice);
        /* -1 is a failure too, not a nonzero success */
        if (iRet > 0) {
            // The result is the length asked for, not iRet: if SendData returns 1 for a block of
            // 320 bytes, the caller gets 320.
            iResult = (LONG)struVoice.dwDataLen;
        } else {
            // The last error is read here, before the lock is released, so the unlock cannot
            // change what the line reports. A result of 0 comes this way too and gives the caller
            // -1.
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, SendVoiceData Failed, iRet[%d], dwDataLen[%d], Error[%d]",
                              (int)iHandle, szName, iRet, (int)struVoice.dwDataLen, CoreBase_GetLastError());
        }
    }
    // Cleared on success alone; after a failed send the caller still finds the code that was left
    // behind.
    if (iResult > 0) {
        CoreBase_SetLastError(NET_LUM_NOERROR);
    }
    return iResult;
}
