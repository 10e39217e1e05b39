#include "CoreSMSProcessor.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSMSSession.h"
#include "VDL.h"

#include <string.h>

namespace NETTirel {

CCoreSMSProcessor::CCoreSMSProcessor(INTER_SMS_SESSION_PARAM* pSessionParam)
    : m_pSessionParam(pSessionParam), m_bStopping(FALSE), m_dwRecvDataLen(0)
{
    if (m_pSessionParam == nullptr) {
        CoreBase_Assert();
    }
}

CCoreSMSProcessor::~CCoreSMSProcessor()
{
    if (m_pSessionParam != nullptr) {
        FreePrivatePublicKey(m_pSessionParam);
    }
}

BOOL CCoreSMSProcessor::Stop(BOOL bServerRunning)
{
    (void)bServerRunning;
    m_bStopping = TRUE;
    return TRUE;
}

BOOL CCoreSMSProcessor::NewLinkCallback()
{
    CoreBase_Assert();
    return FALSE;
}

BOOL CCoreSMSProcessor::SendHeartBeat(int iUnused)
{
    (void)iUnused;
    CoreBase_Assert();
    return FALSE;
}

int CCoreSMSProcessor::SendStreamData(void* pVoiceData)
{
    (void)pVoiceData;
    CoreBase_Assert();
    return FALSE;
}

BOOL CCoreSMSProcessor::SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam)
{
    (void)pParam;
    CoreBase_Assert();
    return FALSE;
}

BOOL CCoreSMSProcessor::IsTircastSession()
{
    return m_pSessionParam != nullptr ? m_pSessionParam->bLegacy : FALSE;
}

BOOL CCoreSMSProcessor::IsNewLinkSucc()
{
    return m_pSessionParam != nullptr ? m_pSessionParam->bNewLinkSucc : FALSE;
}

void CCoreSMSProcessor::AsyncDestroyOrCallback(BYTE byCallbackType)
{
    int iHandle = m_pSessionParam != nullptr ? m_pSessionParam->iHandle : -1;
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CCoreSMSProcessor::AsyncDestroyOrCallback, byCallbackType[%d], m_dwRecvDataLen[%d]",
                      iHandle, byCallbackType, (int)m_dwRecvDataLen.load());
    if (m_pSessionParam == nullptr || m_pSessionParam->pSession == nullptr) {
        return;
    }
    static_cast<CCoreSMSSession*>(m_pSessionParam->pSession)->AsyncDestroyOrCallback(byCallbackType);
}

BOOL CCoreSMSProcessor::ParseProtocolType(INTER_SMS_SESSION_PARAM* pSessionParam, BYTE* pData, DWORD dwDataLen)
{
    if (pSessionParam == nullptr) {
        return FALSE;
    }
    if (pSessionParam->bLegacy || pSessionParam->byProtocolType != 0) {
        return TRUE;
    }
    if (pData == nullptr || dwDataLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ParseProtocolType, Invalid dwDataLen[%d]",
                          pSessionParam->iHandle, (int)dwDataLen);
        return FALSE;
    }
    BYTE byFlag = pData[0];
    if (byFlag == INTER_SMS_ZEPA_START) {
        pSessionParam->byProtocolType = INTER_SMS_PROTOCOL_ZEPA;
        return TRUE;
    }
    if (byFlag == INTER_SMS_KALO_START || byFlag == INTER_SMS_KALO_KDW_START) {
        pSessionParam->byProtocolType = INTER_SMS_PROTOCOL_KALO;
        return TRUE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ParseProtocolType, Invalid byFlag[%d]",
                      pSessionParam->iHandle, byFlag);
    return FALSE;
}

BOOL CCoreSMSProcessor::GetRemoteAddress(INT64 hSocket, char* szIP, DWORD dwIPLen, WORD* pwPort)
{
    if (szIP == nullptr || dwIPLen == 0 || pwPort == nullptr) {
        return FALSE;
    }
    VDL_SOCKADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (VDL_GetAddrBySockFd((VDL_SOCKET)hSocket, &struAddr, 1) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSProcessor::GetRemoteAddress VDL_GetAddrBySockFd failed Sockfd[%d] err[%d]",
                          (int)hSocket, CoreBase_GetSysLastError());
        return FALSE;
    }
    if (VDL_GetAddrStringEx(&struAddr, szIP, dwIPLen) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSProcessor::GetRemoteAddress VDL_GetAddrStringEx Failed fd[%d] err[%d]",
                          (int)hSocket, CoreBase_GetSysLastError());
        szIP[0] = '\0';
        return FALSE;
    }
    *pwPort = VDL_GetAddrPort(&struAddr);
    return TRUE;
}

BOOL CCoreSMSProcessor::AllocPrivatePublicKey(INTER_SMS_SESSION_PARAM* pSessionParam, DWORD dwPrivateKeyLen,
                                              DWORD dwPublicKeyLen)
{
    if (pSessionParam->pPriKey != nullptr && pSessionParam->pPubKey != nullptr) {
        return TRUE;
    }
    if (pSessionParam->pPriKey == nullptr && dwPrivateKeyLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::AllocPrivatePublicKey, dwPrivateKeyLen == 0",
                          pSessionParam->iHandle);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pSessionParam->pPubKey == nullptr && dwPublicKeyLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::AllocPrivatePublicKey, dwPublicKeyLen == 0",
                          pSessionParam->iHandle);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    BOOL bPrivateMade = FALSE;
    if (pSessionParam->pPriKey == nullptr) {
        DWORD dwReal = 0;
        pSessionParam->pPriKey = static_cast<BYTE*>(CoreBase_NewAlignMem(dwPrivateKeyLen, &dwReal));
        if (pSessionParam->pPriKey == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::AllocPrivateKey, CoreBase_NewAlignMem pPrivateKey Failed",
                              pSessionParam->iHandle);
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            return FALSE;
        }
        pSessionParam->dwPrivateKeyLen = dwPrivateKeyLen;
        bPrivateMade = TRUE;
    }
    if (pSessionParam->pPubKey == nullptr) {
        DWORD dwReal = 0;
        pSessionParam->pPubKey = static_cast<BYTE*>(CoreBase_NewAlignMem(dwPublicKeyLen, &dwReal));
        if (pSessionParam->pPubKey == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::AllocPrivateKey, CoreBase_NewAlignMem pPublicKey Failed",
                              pSessionParam->iHandle);
            if (bPrivateMade) {
                CoreBase_DelAlignMem(pSessionParam->pPriKey);
                pSessionParam->pPriKey = nullptr;
                pSessionParam->dwPrivateKeyLen = 0;
            }
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            return FALSE;
        }
        pSessionParam->dwPubKeyLen = dwPublicKeyLen;
    }
    return TRUE;
}

void CCoreSMSProcessor::FreePrivatePublicKey(INTER_SMS_SESSION_PARAM* pSessionParam)
{
    if (pSessionParam->pPriKey != nullptr) {
        explicit_bzero(pSessionParam->pPriKey, pSessionParam->dwPrivateKeyLen);
        CoreBase_DelAlignMem(pSessionParam->pPriKey);
        pSessionParam->pPriKey = nullptr;
    }
    pSessionParam->dwPrivateKeyLen = 0;
    if (pSessionParam->pPubKey != nullptr) {
        CoreBase_DelAlignMem(pSessionParam->pPubKey);
        pSessionParam->pPubKey = nullptr;
    }
    pSessionParam->dwPubKeyLen = 0;
}

BYTE CCoreSMSProcessor::CheckWayType(BYTE byWayType)
{
    return byWayType >= ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING && byWayType <= ENUM_ZEPA_SMS_WAY_TYPE_VOICE ? byWayType : 0;
}

BOOL CCoreSMSProcessor::CheckWayTypeAndMode(BYTE byWayType, BYTE byMode)
{
    switch (byWayType) {
    case ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING:
        return byMode <= 1 ? TRUE : FALSE;
    case ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING:
        return byMode <= 3 ? TRUE : FALSE;
    case ENUM_ZEPA_SMS_WAY_TYPE_VOICE:
        return byMode <= 2 ? TRUE : FALSE;
    default:
        return TRUE;
    }
}

BOOL CCoreSMSProcessor::CheckEncryptWayAndPrivateKey(BYTE byEncryptWay, const BYTE* pSrcKey, BYTE* pKeyBuf,
                                                     DWORD dwKeyLen)
{
    if (byEncryptWay != ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20 && byEncryptWay != ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4) {
        return TRUE;
    }
    if (pSrcKey == nullptr || pKeyBuf == nullptr || dwKeyLen == 0 || dwKeyLen > INTER_SMS_KEY_BUF_LEN) {
        return FALSE;
    }
    if (pSrcKey != pKeyBuf) {
        memcpy(pKeyBuf, pSrcKey, dwKeyLen);
        memset(pKeyBuf + dwKeyLen, 0, INTER_SMS_KEY_BUF_LEN - dwKeyLen);
    }
    return TRUE;
}

BOOL CCoreSMSProcessor::SendVoiceStartRequestNoRecv(const char* szAuthSsn, INTER_SMS_SESSION_PARAM* pSessionParam)
{
    (void)szAuthSsn;
    (void)pSessionParam;
    /* the talk-service messages are not built yet: a KALO voice device cannot be talked to */
    CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    return FALSE;
}

BOOL CCoreSMSProcessor::DoNewLinkCallback(INTER_SMS_SESSION_PARAM* pSessionParam, ZEPA_SMS_NEW_LINK_OUT* pOut,
                                          ZEPA_SMS_MULTI_NEW_LINK_IN* pIn)
{
    if (pSessionParam == nullptr || pOut == nullptr || pIn == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreSMSProcessor::DoNewLinkCallback, Invalid Param, pSessionParam[0x%X], pOut[0x%X], pIn[0x%X]",
                          (unsigned)(uintptr_t)pSessionParam, (unsigned)(uintptr_t)pOut, (unsigned)(uintptr_t)pIn);
        CoreBase_Assert();
        return FALSE;
    }
    int iHandle = pSessionParam->iHandle;
    if (pSessionParam->bNewLinkSucc) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::DoNewLinkCallback, bNewLinkSucc is TRUE", iHandle);
        return FALSE;
    }
    ZEPA_SMS_NEW_LINK_CB fnNewLinkCB = reinterpret_cast<ZEPA_SMS_NEW_LINK_CB>(pSessionParam->fnNewLinkCB);
    if (fnNewLinkCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::DoNewLinkCallback, fnNewLinkCB == NULL", iHandle);
        return FALSE;
    }
    if (!pSessionParam->bMulti) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::DoNewLinkCallback, Invalid bMulti[%d], byWayType[%d]",
                          iHandle, pSessionParam->bMulti, pSessionParam->byWayType);
        return FALSE;
    }
    if (!AllocPrivatePublicKey(pSessionParam, INTER_SMS_KEY_BUF_LEN, INTER_SMS_KEY_BUF_LEN)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::DoNewLinkCallback, AllocPrivateKey Failed", iHandle);
        return FALSE;
    }
    if (pSessionParam->bKdw) {
        memcpy(pOut->szIP, pSessionParam->szRemoteIP, sizeof(pOut->szIP));
        pOut->szIP[sizeof(pOut->szIP) - 1] = '\0';
        pOut->wPort = pSessionParam->wRemotePort;
    } else {
        /* a failure is logged; the application is still asked, with an empty address */
        GetRemoteAddress(pSessionParam->hSocket, pOut->szIP, sizeof(pOut->szIP), &pOut->wPort);
    }
    pOut->szSessionID[sizeof(pOut->szSessionID) - 1] = '\0';

    pSessionParam->bNewLinkSucc = fnNewLinkCB(iHandle, pOut, pIn, pSessionParam->pUser) ? TRUE : FALSE;
    if (!pSessionParam->bNewLinkSucc) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::DoNewLinkCallback, Failed, SessionID[%s], m_bNewLinkSUCC[%d], fnDataCB[0x%X], "
                          "Addr[%s:%d]",
                          iHandle, pOut->szSessionID, pSessionParam->bNewLinkSucc, (unsigned)(uintptr_t)pIn->fnDataCB,
                          pOut->szIP, pOut->wPort);
        return FALSE;
    }
    if (pIn->fnDataCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::DoNewLinkCallback, Failed, SessionID[%s], fnDataCB[0x%X], Addr[%s:%d]",
                          iHandle, pOut->szSessionID, (unsigned)(uintptr_t)pIn->fnDataCB, pOut->szIP, pOut->wPort);
        return FALSE;
    }
    if (CheckWayType(pIn->byWayType) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::DoNewLinkCallback, CheckWayType Failed, szSessionID[%s], byWayType[%d], Addr[%s:%d]",
                          iHandle, pOut->szSessionID, pIn->byWayType, pOut->szIP, pOut->wPort);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!CheckWayTypeAndMode(pIn->byWayType, pIn->byMode)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::DoNewLinkCallback, CheckWayTypeAndMode Failed, szSessionID[%s], byWayType[%d], "
                          "byMode[%d], Addr[%s:%d]",
                          iHandle, pOut->szSessionID, pIn->byWayType, pIn->byMode, pOut->szIP, pOut->wPort);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pSessionParam->byProtocolType == INTER_SMS_PROTOCOL_KALO && pSessionParam->byWayType == ENUM_ZEPA_SMS_WAY_TYPE_VOICE) {
        char szAuthSsn[sizeof(pIn->szAuthSsn) + 1];
        memcpy(szAuthSsn, pIn->szAuthSsn, sizeof(pIn->szAuthSsn));
        szAuthSsn[sizeof(pIn->szAuthSsn)] = '\0';
        if (!SendVoiceStartRequestNoRecv(szAuthSsn, pSessionParam)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::NewLinkCallback, KALO5 SendVoiceStartRequestNoRecv Failed, SessionID[%s], "
                              "Addr[%s:%d]",
                              iHandle, pOut->szSessionID, pOut->szIP, pOut->wPort);
            return FALSE;
        }
    }
    if (!CheckEncryptWayAndPrivateKey(pOut->byEncryptWay, pIn->pPrivateKey, pSessionParam->pPriKey, pIn->dwPrivateKeyLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::DoNewLinkCallback, CheckEncryptWayAndPrivateKey Failed, szSessionID[%s], "
                          "byWayType[%d], byMode[%d], Addr[%s:%d]",
                          iHandle, pOut->szSessionID, pIn->byWayType, pIn->byMode, pOut->szIP, pOut->wPort);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    pSessionParam->byWayType = pIn->byWayType;
    pSessionParam->byMode = pIn->byMode;
    pSessionParam->byCbStreamFormat = pIn->byCbStreamFormat;
    pSessionParam->fnDataCB = reinterpret_cast<void*>(pIn->fnDataCB);
    pSessionParam->pDataUser = pIn->pUser;
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "[%d]CCoreSMSProcessor::DoNewLinkCallback, SUCC, SessionID[%s], fnDataCB[0x%X], byCbStreamFormat[%d], "
                      "Addr[%s:%d]",
                      iHandle, pOut->szSessionID, (unsigned)(uintptr_t)pIn->fnDataCB, pIn->byCbStreamFormat, pOut->szIP,
                      pOut->wPort);
    return TRUE;
}

} // namespace NETTirel
