/*
 * Sends a caller's buffer over a session's long link and reports all or nothing: the full length
 * on success, -1 otherwise. The arguments, the link, the server manager and the running state of
 * the session's server are checked in that order before any byte is handed over, and each refusal
 * writes its own log line.
 */
#include "ZEPASMSTcpSession.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSMSServer.h"
#include "LongLinkPrivate.h"

namespace NETTirel {

CZEPASMSTcpSession::CZEPASMSTcpSession() {}

CZEPASMSTcpSession::~CZEPASMSTcpSession() {}

int CZEPASMSTcpSession::SendData2(BYTE* pData, DWORD dwDataLen)
{
    int iServerHandle = m_struSessionParam.iServerHandle;
    if (pData == nullptr || dwDataLen == 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CZEPASMSTcpSession::SendData, Invalid Param, pData[0x%X], dwDataLen[%d], iServerHandle[%d]",
            GetIndex(), (unsigned)(uintptr_t)pData, (int)dwDataLen, iServerHandle);
        return -1;
    }
    if (m_pLongCtrl == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSTcpSession::SendData, m_pLongCtrl == NULL, iServerHandle[%d]", GetIndex(),
                          iServerHandle);
        return -1;
    }
    CCoreSMSServerManager* pServerManager = GetSMSServerManager();
    if (pServerManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSTcpSession::SendData, GetSMSServerManager Failed, iServerHandle[%d]", GetIndex(),
                          iServerHandle);
        return -1;
    }
    if (!pServerManager->IsServerRunning(iServerHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSTcpSession::SendData, Server is Stopping or Stopped, iServerHandle[%d]",
                          GetIndex(), iServerHandle);
        return -1;
    }
    // The descriptor borrows the caller's bytes without a copy, so pData must stay valid at least
    // until SendNakeData returns.
    INTER_DATA_BUF struBuf;
    struBuf.pData = pData;
    struBuf.dwBufSize = dwDataLen;
    struBuf.dwDataLen = dwDataLen;
    int iRet = m_pLongCtrl->SendNakeData(&struBuf, INTER_SMS_SEND_TIMEOUT);
    // A partial send counts as a failure: if 600 of 1000 bytes are reported, the caller gets -1
    // and cannot tell from it how much went out.
    if (iRet != (int)dwDataLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSTcpSession::SendData, SendNakeData Failed, error[%d], iRet[%d], dwDataLen[%d]",
                          GetIndex(), CoreBase_GetLastError(), iRet, (int)dwDataLen);
        return -1;
    }
    return (int)dwDataLen;
}

} // namespace NETTirel
