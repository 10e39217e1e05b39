/*
 * Carries a ZEPA session from its session-ID frame to the application's data callback.
 * ZEPA_NewLinkStep describes the device to the application, asks through fnNewLinkCB, and stores
 * the data callback, user pointer and mode it gets back in the session record.
 * ZEPA_StreamRecordCallBack later reads those same fields to deliver stream data, so it depends on
 * a link step that got as far as storing them. ZEPA_CountDelivery keeps the running byte total
 * that data deliveries add to and the end of the stream logs.
 */
#include "ZEPASMSProcessorSteps.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Encode.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

/* The in-record of a voice listen is longer than the others: its first bytes are the same layout. */
const size_t VOICE_NEW_LINK_IN_LEN = 288;

// The callback gets a pointer to struIn, but a voice application may fill the longer voice record
// through it. byVoice reserves those 288 bytes, so such a write stays inside this local variable
// instead of running over the stack.
union NEW_LINK_IN {
    ZEPA_SMS_NEW_LINK_IN struIn;
    BYTE byVoice[VOICE_NEW_LINK_IN_LEN];
};

/* One line "[handle]Class::NewLinkCallback, <text>", with the device address behind it when asked. */
void StepLog(const NETTirel::ZEPA_NEW_LINK_STEP& struStep, int iHandle, BOOL bAddr,
             const ZEPA_SMS_NEW_LINK_OUT& struOut, const char* szFormat, ...) __attribute__((format(printf, 5, 6)));

void StepLog(const NETTirel::ZEPA_NEW_LINK_STEP& struStep, int iHandle, BOOL bAddr,
             const ZEPA_SMS_NEW_LINK_OUT& struOut, const char* szFormat, ...)
{
    // vsnprintf cuts a longer text to 767 characters and terminates it, so a long session ID
    // shortens the log line and does no more.
    char szText[768];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szText, sizeof(szText), szFormat, args);
    va_end(args);
    // The address is printed when both the call and the processor's step ask for it. Calls made
    // before struOut holds an address pass FALSE.
    if (bAddr && struStep.bAddrInLines) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::NewLinkCallback, %s, Addr[%s:%d]", iHandle, struStep.szClass,
                          szText, struOut.szIP, struOut.wPort);
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::NewLinkCallback, %s", iHandle, struStep.szClass, szText);
    }
}

} // namespace

namespace NETTirel {

BOOL ZEPA_NewLinkStep(INTER_SMS_SESSION_PARAM* pParam, const INTER_SMS_FIXED_HEADER* pFixedHeader,
                      const ZEPA_NEW_LINK_STEP& struStep)
{
    int iHandle = pParam->iHandle;
    ZEPA_SMS_NEW_LINK_OUT struOut;
    // Zeroed first, so whatever this step leaves unset reaches the application as zero and the
    // early log calls can take the record as it is.
    memset(&struOut, 0, sizeof(struOut));
    ZEPA_SMS_NEW_LINK_CB fnNewLinkCB = reinterpret_cast<ZEPA_SMS_NEW_LINK_CB>(pParam->fnNewLinkCB);
    if (fnNewLinkCB == nullptr) {
        StepLog(struStep, iHandle, FALSE, struOut, "fnNewLinkCB == NULL");
        return FALSE;
    }
    if (pParam->pSessionID == nullptr || pParam->dwSessionIDLen == 0) {
        StepLog(struStep, iHandle, FALSE, struOut, "Invalid pSessionID[0x%X], dwSessionIDLen[%d]",
                (unsigned)(uintptr_t)pParam->pSessionID, (int)pParam->dwSessionIDLen);
        return FALSE;
    }
    // A KDW listener serves many peers through one link, so the peer's address comes from the
    // session record, where the server put it from the datagram. Other sessions ask their own
    // socket.
    if (pParam->bKdw) {
        memcpy(struOut.szIP, pParam->szRemoteIP, sizeof(struOut.szIP));
        struOut.szIP[sizeof(struOut.szIP) - 1] = '\0';
        struOut.wPort = pParam->wRemotePort;
    } else if (!CCoreSMSProcessor::GetRemoteAddress(pParam->hSocket, struOut.szIP, sizeof(struOut.szIP),
                                                    &struOut.wPort)) {
        // Logged but not fatal: the address is information for the application, and the link goes
        // on without it.
        StepLog(struStep, iHandle, FALSE, struOut, "GetRemoteAddress Failed");
    }
    /* a channel byte that names no way cannot be negotiated, and the way must hold for the session */
    if (!CCoreSMSProcessor::GetEncryptWay(pParam, pFixedHeader)) {
        StepLog(struStep, iHandle, TRUE, struOut, "GetEncryptWay Failed, byChannel[%d]", pFixedHeader->byChannel);
        return FALSE;
    }
    /* the session ID may fill its 128 bytes: the record's field then has no terminator */
    DWORD dwIDLen =
        pParam->dwSessionIDLen < sizeof(struOut.szSessionID) ? pParam->dwSessionIDLen : sizeof(struOut.szSessionID);
    memcpy(struOut.szSessionID, pParam->pSessionID, dwIDLen);
    // The length is given to each %.*s below, which stops the print at the end of the field even
    // when a full-length ID leaves no terminator.
    const int iIDLen = (int)sizeof(struOut.szSessionID);
    const char* szID = struOut.szSessionID;
    struOut.byEncryptWay = pParam->byEncryptWay;

    // A general listener's session leaves here with the result of DoNewLinkCallback. The key, mode
    // and callback checks below are for single-kind listeners.
    if (pParam->bMulti && struStep.bGeneral) {
        ZEPA_SMS_MULTI_NEW_LINK_IN struMultiIn;
        memset(&struMultiIn, 0, sizeof(struMultiIn));
        return CCoreSMSProcessor::DoNewLinkCallback(pParam, &struOut, &struMultiIn);
    }
    BYTE byWay = pParam->byEncryptWay;
    // Two of the ways need an encryption object. One that the session already has is kept, so a
    // repeated step does not replace it.
    if ((byWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20 || byWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4) &&
        pParam->pEncrypt == nullptr) {
        pParam->pEncrypt = CoreBase_CreateTAMEncrypt();
        if (pParam->pEncrypt == nullptr) {
            StepLog(struStep, iHandle, FALSE, struOut, "CoreBase_CreateTAMEncrypt Failed");
            return FALSE;
        }
    }
    // The key buffers must exist before the application is asked, because the record handed to it
    // points at the private one.
    if (!CCoreSMSProcessor::AllocPrivatePublicKey(pParam, INTER_SMS_KEY_BUF_LEN, INTER_SMS_KEY_BUF_LEN)) {
        StepLog(struStep, iHandle, FALSE, struOut, "AllocPrivateKey Failed");
        return FALSE;
    }
    NEW_LINK_IN uIn;
    memset(&uIn, 0, sizeof(uIn));
    ZEPA_SMS_NEW_LINK_IN* pIn = &uIn.struIn;
    // Starts out as the session's own key buffer. The key check further down gets this pointer as
    // the application left it, together with the session's buffer.
    pIn->pPrivateKey = pParam->pPriKey;
    // Any non-zero answer becomes TRUE. The flag records the application's consent alone and stays
    // TRUE when one of the later checks fails.
    pParam->bNewLinkSucc = fnNewLinkCB(iHandle, &struOut, pIn, pParam->pUser) ? TRUE : FALSE;
    if (!pParam->bNewLinkSucc) {
        StepLog(struStep, iHandle, TRUE, struOut, "Failed, SessionID[%.*s], m_bNewLinkSUCC[%d], fnDataCB[0x%X]", iIDLen,
                szID, pParam->bNewLinkSucc, (unsigned)(uintptr_t)pIn->fnDataCB);
        return FALSE;
    }
    // Consent without a data callback is refused, since the stream would have nowhere to go.
    if (pIn->fnDataCB == nullptr) {
        StepLog(struStep, iHandle, TRUE, struOut, "Failed, SessionID[%.*s], fnDataCB[0x%X]", iIDLen, szID,
                (unsigned)(uintptr_t)pIn->fnDataCB);
        return FALSE;
    }
    /* accepted: from here on the application holds the handle, so a failed check must reach it */
    pParam->pDataUser = pIn->pUser;
    pParam->fnDataCB = reinterpret_cast<void*>(pIn->fnDataCB);
    // The mode is tested against the listener's way before it is stored, so byMode in the session
    // changes only after both this check and the key check have passed.
    if (!CCoreSMSProcessor::CheckWayTypeAndMode(struStep.byWayType, pIn->byMode)) {
        StepLog(struStep, iHandle, TRUE, struOut, "CheckWayTypeAndMode Failed, szSessionID[%.*s], byMode[%d]", iIDLen,
                szID, pIn->byMode);
        return FALSE;
    }
    if (!CCoreSMSProcessor::CheckEncryptWayAndPrivateKey(byWay, pIn->pPrivateKey, pParam->pPriKey,
                                                         pIn->dwPrivateKeyLen)) {
        StepLog(struStep, iHandle, TRUE, struOut, "CheckEncryptWayAndPrivateKey Failed, szSessionID[%.*s], byMode[%d]",
                iIDLen, szID, pIn->byMode);
        return FALSE;
    }
    pParam->byMode = pIn->byMode;
    // Only live streaming takes a stream format from the application; for the other ways the
    // session's value is left untouched.
    if (struStep.byWayType == ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING) {
        pParam->byCbStreamFormat = pIn->byCbStreamFormat;
    }
    if (struStep.byWayType == ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_DBG,
            "[%d]%s::NewLinkCallback, SUCC, SessionID[%.*s], fnDataCB[0x%X], byCbStreamFormat[%d], Addr[%s:%d]",
            iHandle, struStep.szClass, iIDLen, szID, (unsigned)(uintptr_t)pIn->fnDataCB, pIn->byCbStreamFormat,
            struOut.szIP, struOut.wPort);
    } else {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_DBG, "[%d]%s::NewLinkCallback, SUCC, SessionID[%.*s], fnDataCB[0x%X], Addr[%s:%d]", iHandle,
            struStep.szClass, iIDLen, szID, (unsigned)(uintptr_t)pIn->fnDataCB, struOut.szIP, struOut.wPort);
    }
    return TRUE;
}

// Adds up data bytes and logs the sum when the end arrives: two data calls of 1400 and 600 bytes
// give dwRecvDataLen[2000]. Other callback types, such as the head, are neither counted nor
// logged.
void ZEPA_CountDelivery(std::atomic<DWORD>& dwRecvDataLen, int iHandle, const char* szClass, BYTE byCallbackType,
                        DWORD dwDataLen)
{
    if (byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
        dwRecvDataLen.fetch_add(dwDataLen);
    } else if (byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]%s::StreamDataCallBack, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END, dwRecvDataLen[%d]", iHandle,
                          szClass, (int)dwRecvDataLen.load());
    }
}

// Calls fnDataCB without testing it, so the caller must have ruled out null. pData is passed on as
// it came, without a copy, and the application's return value goes back unchanged.
int ZEPA_StreamRecordCallBack(INTER_SMS_SESSION_PARAM* pParam, std::atomic<DWORD>& dwRecvDataLen, const char* szClass,
                              BOOL bLive, BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen)
{
    ZEPA_SMS_STREAM_DATA struData;
    memset(&struData, 0, sizeof(struData));
    struData.byDataType = byCallbackType;
    struData.byMode = pParam->byMode;
    struData.bySubType = bySubType;
    struData.dwDataLen = dwDataLen;
    struData.pData = pData;
    // Without bLive these two fields keep the zero from the memset.
    if (bLive) {
        struData.byStreamPacketType = pParam->byPacketType;
        struData.byCbStreamFormat = pParam->byCbStreamFormat;
    }
    // Counted before the application is called, so the total is logged before the application
    // hears of the end.
    ZEPA_CountDelivery(dwRecvDataLen, pParam->iHandle, szClass, byCallbackType, dwDataLen);
    ZEPA_SMS_STREAM_DATA_CB fnDataCB = reinterpret_cast<ZEPA_SMS_STREAM_DATA_CB>(pParam->fnDataCB);
    return fnDataCB(pParam->iHandle, &struData, pParam->pDataUser);
}

} // namespace NETTirel
