// The ZEPA_SMS_ exports that open and close listeners, end sessions and send voice to a device.
#include "QXZEPASMS.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSMSServer.h"
#include "CoreSMSSession.h"
#include "CoreSessionManager.h"
#include "UseCountAutoDec.h"
#include "ZEPASMSGlobalCtrl.h"
#include "ZEPASMSListenConvert.h"
#include "ZEPASMSServerManager.h"
#include "ZEPASMSSession.h"

#include <string.h>

using NETTirel::CUseCountAutoDec;

namespace {

/* The voice data one send may carry. */
const DWORD VOICE_DATA_MAX_LEN = 2048;
// Valid commands are 0 to 2; a wCommand of 3 is already refused.
const WORD VOICE_COMMAND_NUM = 3;
/* An address text is read into this many zero-filled bytes for its checks and log lines. */
const size_t LISTEN_IP_TEXT_LEN = 129;

/* The record's address text, terminated. */
void CopyListenIP(const char* szRecordIP, char (&szIP)[LISTEN_IP_TEXT_LEN])
{
    // At most 128 bytes are copied into 129, so the last byte stays zero and an address that fills
    // its whole field without a terminator still ends here.
    memset(szIP, 0, sizeof(szIP));
    memcpy(szIP, szRecordIP, LISTEN_IP_TEXT_LEN - 1);
}

/* A refused argument: the line, last error 17. */
LONG RefuseListen(const char* szFormat, const char* szName, int iValue1 = 0, int iValue2 = 0)
{
    // Both values are passed even when the format names just the export; surplus arguments to a
    // printf-style format are ignored. Formats must therefore take the name first and then up to
    // two integers.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, szFormat, szName, iValue1, iValue2);
    CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    return -1;
}

/* The server manager, or null with the export's line and last error 41. */
NETTirel::CCoreSMSServerManager* ServerManagerFor(const char* szName)
{
    // The error is set here, so a caller that gets null has nothing left to do but return its own
    // failure value.
    NETTirel::CCoreSMSServerManager* pManager = GetSMSServerManager();
    if (pManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, GetSMSServerManager Failed", szName);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pManager;
}

/* What ZEPA_SMS_StartListen and the two single-way listens share. */
struct LISTEN_EXPORT {
    const char* szName;
    const char* szNoCallback; /* the text of a missing new-link callback */
    BOOL bMulti;              /* the general listen: its own check order, conversion before the manager */
    // Fills a zeroed start record; its answer is looked at only once the server manager has been
    // found.
    BOOL (*fnConvert)(const ZEPA_SMS_LISTEN_PARAM*, INTER_SMS_SERVER_PARAM*);
    // The converter's name, for the log line when it fails.
    const char* szConvert;
};

/* The address check and the creation, after the start record is made. */
LONG CreateListener(const char* szName, NETTirel::CCoreSMSServerManager* pManager, const void* pListenRecord,
                    BYTE byLinkMode, BYTE byLinkEncrypt, INTER_SMS_SERVER_PARAM* pServerParam, const char* szIP,
                    WORD wPort)
{
    // The address compared is taken from the caller's record together with the link type. szIP and
    // wPort serve the log lines alone.
    INTER_SMS_SERVER_ADDR struAddr;
    NETTirel::MakeListenAddress(pListenRecord, byLinkMode, &struAddr);
    // An address in use is reported as a parameter error, the same code as a malformed argument,
    // so the log line is what tells the two apart.
    if (pManager->IsAddressUsed(&struAddr)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Server Address Used, Addr[%s:%d]", szName, szIP, wPort);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    // The link mode picks the kind of server, and the start record carries the rest. On -1 the
    // last error is not overwritten, so the host reads the code that the failed creation left.
    int iHandle = pManager->Create(byLinkMode, pServerParam);
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "%s, Create Failed, Error[%d], byLinkMode[%d], byLinkEncrypt[%d], Addr[%s:%d]", szName,
                          CoreBase_GetLastError(), byLinkMode, byLinkEncrypt, szIP, wPort);
        return -1;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s, SUCC, iHandle[%d], byLinkMode[%d], byLinkEncrypt[%d], Addr[%s:%d]",
                      szName, iHandle, byLinkMode, byLinkEncrypt, szIP, wPort);
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return iHandle;
}

// Checks the record, converts it and creates the listener, returning its handle or -1. The checks
// stop at the first failure, and their order decides which message is logged: a record with both
// byProtocolType 2 and an empty address is refused for the protocol. Each refused field gives last
// error 17, a missing manager 41. The name, callback text and converter come from struExport, so
// the three exports differ in data and in when they convert.
LONG StartListenExport(const LISTEN_EXPORT& struExport, ZEPA_SMS_LISTEN_PARAM* pListenParam)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return -1;
    }
    const char* szName = struExport.szName;
    // Must come first, since the checks after it read the record.
    if (pListenParam == nullptr) {
        return RefuseListen("%s, Invalid Param, NULL == pListenParam", szName);
    }
    // Without this callback the host could not be told of a new link, so a listener is not created
    // at all.
    if (pListenParam->fnNewLinkCB == nullptr) {
        return RefuseListen(struExport.szNoCallback, szName);
    }
    // Kept in locals because the checks, the creation and the log lines use the same two values.
    BYTE byLinkMode = pListenParam->byLinkMode;
    BYTE byLinkEncrypt = pListenParam->byLinkEncrypt;
    if (byLinkMode != ENUM_ZEPA_SMS_LINK_MODE_TCP && byLinkMode != ENUM_ZEPA_SMS_LINK_MODE_KDW) {
        return RefuseListen("%s, Invalid byLinkMode[%d]", szName, byLinkMode);
    }
    // Protocol types 0 and 1 pass.
    if (pListenParam->byProtocolType >= 2) {
        return RefuseListen("%s, Invalid byProtocolType[%d]", szName, pListenParam->byProtocolType);
    }
    char szIP[LISTEN_IP_TEXT_LEN];
    CopyListenIP(pListenParam->szIP, szIP);
    // Tests the first byte of the terminated copy, so only an empty text is caught here; the form
    // of the address is not examined.
    if (szIP[0] == '\0') {
        return RefuseListen("%s, Invalid Param, Empty IP", szName);
    }
    if (pListenParam->wPort == 0) {
        return RefuseListen("%s, Invalid Param, wPort == 0", szName);
    }
    // Values 0, 1 and 2 pass.
    if (byLinkEncrypt >= 3) {
        return RefuseListen("%s, Invalid Param, byLinkEncrypt[%d]", szName, byLinkEncrypt);
    }

    INTER_SMS_SERVER_PARAM struServerParam;
    // The converters leave several fields untouched, so without this clear they would hold stack
    // contents when the record reaches the manager.
    memset(&struServerParam, 0, sizeof(struServerParam));
    BOOL bConverted = FALSE;
    // The general listen converts before it looks for the manager and the single-way listens
    // after. The result is tested below in either case, so a missing manager is reported ahead of
    // a failed conversion.
    if (struExport.bMulti) {
        bConverted = struExport.fnConvert(pListenParam, &struServerParam);
    }
    NETTirel::CCoreSMSServerManager* pManager = ServerManagerFor(szName);
    if (pManager == nullptr) {
        return -1;
    }
    if (!struExport.bMulti) {
        bConverted = struExport.fnConvert(pListenParam, &struServerParam);
    }
    if (!bConverted) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, %s Failed", szName, struExport.szConvert);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    return CreateListener(szName, pManager, pListenParam, byLinkMode, byLinkEncrypt, &struServerParam, szIP,
                          pListenParam->wPort);
}

// The one entry with bMulti TRUE: its converter marks the start record as multi, while the two
// below fix one way type and leave multi off.
const LISTEN_EXPORT g_struStartListen = {"ZEPA_SMS_StartListen", "%s, Invalid Param, NULL == fnNewLinkCB", TRUE,
                                         NETTirel::ConvertZEPAMultiToServerParam, "ConvertZEPAMultiToServerParam"};
const LISTEN_EXPORT g_struStartListenLive = {
    "ZEPA_SMS_StartListenLiveStreaming", "%s, Invalid Param, fnNewLinkCB == NULL", FALSE,
    NETTirel::ConvertZEPALiveStreamingToServerParam, "ConvertZEPALiveStreamingToServerParam"};
const LISTEN_EXPORT g_struStartListenRecord = {
    "ZEPA_SMS_StartListenRecordStreaming", "%s, Invalid Param, NULL == fnNewLinkCB", FALSE,
    NETTirel::ConvertZEPARecordStreamToServerParam, "ConvertZEPARecordStreamToServerParam"};

/* What the four listener stops share. */
struct STOP_LISTEN_EXPORT {
    // Passed to the log formats as an argument, so the texts below can be shared between exports.
    const char* szName;
    // Receives the name first, then the handle.
    const char* szInvalid; /* the line of a negative handle */
    int iInvalidLevel;
    BOOL bLockError17;    /* a failed member lock sets 17 rather than keeping the lock's code */
    // Receives handle, name, elapsed milliseconds and result, in that order.
    const char* szFinish; /* the closing line */
};

// Stops a listener along one of two paths. On an ordinary thread it locks the member, destroys it
// and unlocks it before returning. Inside a session callback it hands the stop over instead,
// because waiting there would mean waiting for itself. A negative handle gives last error 17 and a
// missing manager 41; other failures keep the code of the step that failed, except where the paths
// below set their own.
BOOL StopListenExport(const STOP_LISTEN_EXPORT& struExport, LONG iListenHandle)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return FALSE;
    }
    const char* szName = struExport.szName;
    // Handle 0 is valid; only negative values, such as the -1 of a failed start, are turned away
    // here.
    if (iListenHandle < 0) {
        CoreBase_WriteLog(struExport.iInvalidLevel, struExport.szInvalid, szName, (int)iListenHandle);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    NETTirel::CCoreSMSServerManager* pManager = ServerManagerFor(szName);
    if (pManager == nullptr) {
        return FALSE;
    }
    // Taken before the lock, so the reported cost includes the time spent waiting for it.
    UINT64 qwStart = VDL_GetTimeTick();
    BOOL bRet = FALSE;
    if (NETTirel::CCoreSMSSession::IsInSessionCallback()) {
        /* from a session's callback: the listener's stop waits for that callback, so it goes to the pool */
        NETTirel::CCoreSessionManager* pSessionManager = GetSMSSessionManager();
        // A missing session manager ends the expression at FALSE before the call. TRUE on this
        // path means that the request was taken over, so the listener may still be running when
        // the export returns.
        bRet = pSessionManager != nullptr && pSessionManager->DestroyServerAsync(pManager, iListenHandle);
        if (!bRet) {
            // Both causes, no session manager and a refused request, are reported as 41.
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        }
    } else if (!pManager->LockMember(iListenHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, LockMember Failed", (int)iListenHandle, szName);
        // Of the four stops, only the voice one asks for this.
        if (struExport.bLockError17) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        }
        // Leaves at once, since there is no lock to release; the closing cost line is skipped on
        // this path.
        return FALSE;
    } else {
        // Destroy runs with the member locked, and the unlock follows whether or not it succeeded.
        // Returning between the two would leave the handle locked.
        bRet = pManager->Destroy(iListenHandle);
        pManager->UnlockMember(iListenHandle);
    }
    // Shared by the direct and the handed-over stop. A failure only adds a log line, so the last
    // error from above survives.
    if (bRet) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]%s, Destroy SUCC", (int)iListenHandle, szName);
        CoreBase_SetLastError(NET_LUM_NOERROR);
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, Destroy Failed", (int)iListenHandle, szName);
    }
    // The tick difference is narrowed to int to match the %d in the format.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, struExport.szFinish, (int)iListenHandle, szName,
                      (int)(VDL_GetTimeTick() - qwStart), bRet);
    return bRet;
}

const char* const STOP_LISTEN_INVALID = "%s, Invalid iListenHandle[%d]";
const char* const STOP_LISTEN_FINISH = "[%d]%s, Finish, Cost[%d]ms, bRet[%d]";

/* What the four session stops share. */
struct STOP_SESSION_EXPORT {
    const char* szName;
    // Receives the name first, then the handle; a text that wants them the other way round must
    // number its arguments.
    const char* szInvalid;
    int iInvalidLevel;
    // Receives the name alone.
    const char* szNoManager;
    // Receives handle, name and last error, in that order.
    const char* szDestroyFailed;
};

// Ends a device session by handle. Unlike StopListenExport it calls Destroy directly, with no
// member lock and no separate path for session callbacks here. TRUE clears the last error; a
// failed Destroy leaves its own code for the host.
BOOL StopSessionExport(const STOP_SESSION_EXPORT& struExport, LONG iHandle)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return FALSE;
    }
    const char* szName = struExport.szName;
    // As with listeners, 0 is a usable handle and negative values give last error 17.
    if (iHandle < 0) {
        CoreBase_WriteLog(struExport.iInvalidLevel, struExport.szInvalid, szName, (int)iHandle);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]%s, in ...", (int)iHandle, szName);
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    if (pManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, struExport.szNoManager, szName);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    if (!pManager->Destroy(iHandle)) {
        // The last error is read for the log without being changed.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, struExport.szDestroyFailed, (int)iHandle, szName,
                          CoreBase_GetLastError());
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]%s, Destroy SUCC", (int)iHandle, szName);
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return TRUE;
}

const char* const STOP_SESSION_NO_MANAGER = "%s, GetSMSSessionManager Failed";
const char* const STOP_SESSION_FAILED = "[%d]%s, Destroy Failed, Error[%d]";

/* The voice record's checks in their order: 0 with the line of the first that fails, 1 when all pass. */
BOOL CheckVoiceData(LONG iHandle, const ZEPA_SMS_VOICE_DATA* pVoiceData)
{
    const char* szName = "ZEPA_SMS_SendVoiceData";
    // The null test stands first, as the branches below read the record. A negative handle shares
    // this message, so the log shows both values; the pointer is cut to its low 32 bits to fit the
    // %X.
    if (pVoiceData == nullptr || iHandle < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, Invalid Param, pVoiceData[0x%X]", (int)iHandle, szName,
                          (unsigned)(uintptr_t)pVoiceData);
    } else if (pVoiceData->pData == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, Invalid Param, pData == NULL", (int)iHandle, szName);
    } else if (pVoiceData->dwDataLen == 0) {
        // Refusing 0 also matters to ZEPA_SMS_SendVoiceData, which returns the length on success
        // and takes a result above 0 as its sign.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, Invalid Param, dwDataLen == 0", (int)iHandle, szName);
    } else if (pVoiceData->dwDataLen > VOICE_DATA_MAX_LEN) {
        // The limit itself is allowed: 2048 bytes pass, 2049 are refused.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, Invalid dwDataLen[%d]", (int)iHandle, szName,
                          (int)pVoiceData->dwDataLen);
    } else if (pVoiceData->wCommand >= VOICE_COMMAND_NUM) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, Invalid wCommand[%d]", (int)iHandle, szName,
                          pVoiceData->wCommand);
    } else if (pVoiceData->byMultiplex > 1) {
        // The flag may be 0 or 1.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, Invalid byMultiplex[%d]", (int)iHandle, szName,
                          pVoiceData->byMultiplex);
    } else {
        return TRUE;
    }
    // Reached from each failed branch, so one place sets the error for them; the passing branch
    // has already returned.
    CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    return FALSE;
}

} // namespace

// Opens a listener that is not tied to one way type; its callback and link mode are checked as for
// the single-way listens.
LONG ZEPA_SMS_StartListen(ZEPA_SMS_LISTEN_PARAM* pListenParam)
{
    return StartListenExport(g_struStartListen, pListenParam);
}

LONG ZEPA_SMS_StartListenLiveStreaming(ZEPA_SMS_LISTEN_PARAM* pListenParam)
{
    return StartListenExport(g_struStartListenLive, pListenParam);
}

LONG ZEPA_SMS_StartListenRecordStreaming(ZEPA_SMS_LISTEN_PARAM* pListenParam)
{
    return StartListenExport(g_struStartListenRecord, pListenParam);
}

// Has its own body because the voice record is a different type with its own layout. It takes TCP
// alone and checks address and port before the protocol: a record with both an empty address and
// byProtocolType 2 is refused for the address here, but for the protocol in StartListenExport.
// Conversion and creation then follow the same path, and the answer is again a handle or -1.
LONG ZEPA_SMS_StartListenVoice(ZEPA_SMS_VOICE_LISTEN_PARAM* pListenParam)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return -1;
    }
    const char* szName = "ZEPA_SMS_StartListenVoice";
    if (pListenParam == nullptr) {
        return RefuseListen("%s, Invalid Param, NULL == pListenParam", szName);
    }
    if (pListenParam->fnNewLinkCB == nullptr) {
        return RefuseListen("%s, Invalid Param, NULL == fnNewLinkCB", szName);
    }
    // The general and single-way listens accept KDW as well; voice does not.
    if (pListenParam->byLinkMode != ENUM_ZEPA_SMS_LINK_MODE_TCP) {
        return RefuseListen("%s, Invalid Param, byLinkMode[%d]", szName, pListenParam->byLinkMode);
    }
    char szIP[LISTEN_IP_TEXT_LEN];
    CopyListenIP(pListenParam->szIP, szIP);
    if (szIP[0] == '\0') {
        return RefuseListen("%s, Invalid Param, IP is Empty", szName);
    }
    if (pListenParam->wPort == 0) {
        return RefuseListen("%s, Invalid Param, wPort == 0", szName);
    }
    if (pListenParam->byProtocolType >= 2) {
        return RefuseListen("%s, Invalid Param, byProtocolType == %d", szName, pListenParam->byProtocolType);
    }
    if (pListenParam->byLinkEncrypt >= 3) {
        return RefuseListen("%s, Invalid Param, byLinkEncrypt[%d]", szName, pListenParam->byLinkEncrypt);
    }
    NETTirel::CCoreSMSServerManager* pManager = ServerManagerFor(szName);
    if (pManager == nullptr) {
        return -1;
    }
    INTER_SMS_SERVER_PARAM struServerParam;
    // ConvertZEPAVoiceToServerParam does not write bMulti, among others, so this clear is what
    // makes it FALSE.
    memset(&struServerParam, 0, sizeof(struServerParam));
    if (!NETTirel::ConvertZEPAVoiceToServerParam(pListenParam, &struServerParam)) {
        return RefuseListen("%s, ConvertZEPAVoiceToServerParam fail", szName);
    }
    // The mode can be given as a constant because the check above let only TCP through.
    // CreateListener reads just the address head of the record, which both ZEPA record types
    // share.
    return CreateListener(szName, pManager, pListenParam, ENUM_ZEPA_SMS_LINK_MODE_TCP, pListenParam->byLinkEncrypt,
                          &struServerParam, szIP, pListenParam->wPort);
}

BOOL ZEPA_SMS_StopListen(LONG iListenHandle)
{
    // Static, so the record is built once and outlives the call. Its closing line lacks the word
    // Finish that the other three stops log.
    static const STOP_LISTEN_EXPORT s_struExport = {"ZEPA_SMS_StopListen", STOP_LISTEN_INVALID, ENUM_LOG_LEVEL_ERR,
                                                    FALSE, "[%d]%s, Cost[%d]ms, bRet[%d]"};
    return StopListenExport(s_struExport, iListenHandle);
}

BOOL ZEPA_SMS_StopListenLiveStreaming(LONG iListenHandle)
{
    // A negative handle is logged at debug level here, while the other listener stops log it as an
    // error; the last error is 17 either way.
    static const STOP_LISTEN_EXPORT s_struExport = {"ZEPA_SMS_StopListenLiveStreaming", STOP_LISTEN_INVALID,
                                                    ENUM_LOG_LEVEL_DBG, FALSE, STOP_LISTEN_FINISH};
    return StopListenExport(s_struExport, iListenHandle);
}

BOOL ZEPA_SMS_StopListenRecordStreaming(LONG iListenHandle)
{
    static const STOP_LISTEN_EXPORT s_struExport = {"ZEPA_SMS_StopListenRecordStreaming", STOP_LISTEN_INVALID,
                                                    ENUM_LOG_LEVEL_ERR, FALSE, STOP_LISTEN_FINISH};
    return StopListenExport(s_struExport, iListenHandle);
}

BOOL ZEPA_SMS_StopListenVoice(LONG iListenHandle)
{
    // The TRUE makes a failed member lock answer 17, the same code as a negative handle, so the
    // host sees one code for both.
    static const STOP_LISTEN_EXPORT s_struExport = {"ZEPA_SMS_StopListenVoice", "%s, Invalid Param, iListenHandle[%d]",
                                                    ENUM_LOG_LEVEL_ERR, TRUE, STOP_LISTEN_FINISH};
    return StopListenExport(s_struExport, iListenHandle);
}

BOOL ZEPA_SMS_StopLiveStreaming(LONG iHandle)
{
    // The numbered arguments swap the order that StopSessionExport passes, name then handle, so
    // handle -5 prints as "[-5]ZEPA_SMS_StopLiveStreaming, Invalid Param".
    static const STOP_SESSION_EXPORT s_struExport = {"ZEPA_SMS_StopLiveStreaming", "[%2$d]%1$s, Invalid Param",
                                                     ENUM_LOG_LEVEL_DBG, STOP_SESSION_NO_MANAGER, STOP_SESSION_FAILED};
    return StopSessionExport(s_struExport, iHandle);
}

BOOL ZEPA_SMS_StopRecordStreaming(LONG iHandle)
{
    static const STOP_SESSION_EXPORT s_struExport = {"ZEPA_SMS_StopRecordStreaming", "%s, Invalid iHandle[%d]",
                                                     ENUM_LOG_LEVEL_ERR, STOP_SESSION_NO_MANAGER, STOP_SESSION_FAILED};
    return StopSessionExport(s_struExport, iHandle);
}

BOOL ZEPA_SMS_StopStreaming(LONG iHandle)
{
    // Differs from the record-streaming stop in its name and in the text logged for a missing
    // manager.
    static const STOP_SESSION_EXPORT s_struExport = {"ZEPA_SMS_StopStreaming", "%s, Invalid iHandle[%d]",
                                                     ENUM_LOG_LEVEL_ERR, "%s, GetSMSSessionManager fail",
                                                     STOP_SESSION_FAILED};
    return StopSessionExport(s_struExport, iHandle);
}

BOOL ZEPA_SMS_StopVoice(LONG iVoiceHandle)
{
    // A negative handle is logged at debug level, as in ZEPA_SMS_StopLiveStreaming.
    static const STOP_SESSION_EXPORT s_struExport = {"ZEPA_SMS_StopVoice", "%s, Invalid iVoiceHandle[%d] < 0",
                                                     ENUM_LOG_LEVEL_DBG, STOP_SESSION_NO_MANAGER,
                                                     "[%d]%s, Destroy Failed,Error[%d]"};
    return StopSessionExport(s_struExport, iVoiceHandle);
}

// Sends one block of voice data on a session and returns the number of bytes given, or -1. The
// session is found and used while its member lock is held. The result is the caller's own length,
// not SendData's answer: if 320 bytes go out and SendData returns 1, the export returns 320.
LONG ZEPA_SMS_SendVoiceData(LONG iHandle, ZEPA_SMS_VOICE_DATA* pVoiceData)
{
    CUseCountAutoDec guard(GetSMSGlobalCtrl());
    if (!guard.IsInit()) {
        return -1;
    }
    // Runs before the manager is touched, so a bad record is reported as 17 even when there is no
    // manager.
    if (!CheckVoiceData(iHandle, pVoiceData)) {
        return -1;
    }
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    if (pManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPA_SMS_SendVoiceData, GetSMSSessionManager fail");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    /* from a session's callback a stop of this session may hold the lock while it waits for that
     * callback: do not wait for the lock there */
    if (NETTirel::CCoreSMSSession::IsInSessionCallback()) {
        if (!pManager->TryLockMember(iHandle)) {
            // A busy lock and another failure to take it look the same here: both give the order
            // error, and the host can try again outside the callback.
            CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
            return -1;
        }
    } else if (!pManager->LockMember(iHandle)) {
        // No code is set, so the last error stays as LockMember left it. Nothing is locked, so
        // there is nothing to release.
        return -1;
    }
    LONG iResult = -1;
    // The cast yields null for a missing member and for a session of another class, so both end as
    // a parameter error. The pointer must not be used after the unlock below.
    NETTirel::CZEPASMSSession* pSession = dynamic_cast<NETTirel::CZEPASMSSession*>(pManager->GetMember(iHandle));
    if (pSession == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    } else {
        int iRet = pSession->SendData(pVoiceData);
        /* -1 is a failure too, not a nonzero success */
        if (iRet > 0) {
            // Fits a LONG and is above 0, because CheckVoiceData held the length to 1 through
            // 2048.
            iResult = (LONG)pVoiceData->dwDataLen;
        } else {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]ZEPA_SMS_SendVoiceData, ZEPA SendData Failed, iRet[%d], dwDataLen[%d], Error[%d]",
                              (int)iHandle, iRet, (int)pVoiceData->dwDataLen, CoreBase_GetLastError());
        }
    }
    // Both the failed cast and the send come through here; a return added above would have to
    // unlock first.
    pManager->UnlockMember(iHandle);
    // Success is cleared after the unlock, so the unlock cannot leave a code behind a good send.
    // Failures skip this and keep theirs.
    if (iResult > 0) {
        CoreBase_SetLastError(NET_LUM_NOERROR);
    }
    return iResult;
}
