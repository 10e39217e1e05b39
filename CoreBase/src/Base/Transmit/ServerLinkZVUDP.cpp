/* The secure reliable-UDP server link over the Interim_Secure functions. The secure layer calls the
 * receive callback on its own threads, with the session's member lock held while it delivers that
 * session's data: the session cannot be destroyed from inside its own event, so the owner's close of
 * it there becomes the destroy answer of the event. The listener handle is cleared before the
 * listener is closed, so sends from events still running at the stop are refused. */
#include "ServerLinkZVUDP.h"

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"
#include "MemoryMgr.h"
#include "Utils_Assert.h"

#include <cstring>

namespace Marlo {

namespace {

/* The session whose event the calling thread is delivering, and whether its owner closed it. */
thread_local int t_iDelivering = -1;
thread_local BOOL t_bCloseAsked = FALSE;

DWORD ReadResult(const INTER_R_LINK_DATA& st, size_t uOffset)
{
    DWORD dw = 0;
    memcpy(&dw, st.byResultArea + uOffset, sizeof(dw));
    return dw;
}

/* Bounded and terminated; an absent text stays empty. */
void CopyAddr(char* szTo, size_t uSize, const char* szFrom)
{
    memset(szTo, 0, uSize);
    if (szFrom != nullptr) {
        memcpy(szTo, szFrom, strnlen(szFrom, uSize - 1));
    }
}

} // namespace

CServerLinkZVUDP::CServerLinkZVUDP() : m_lHandle(-1), m_bServing(0), m_dwDropped(0)
{
    memset(&m_struFuncs, 0, sizeof(m_struFuncs));
    m_struFuncs.fnNew = &CMemoryMgr::NewFromSys;
    m_struFuncs.fnDel = &CMemoryMgr::DelFromSys;
    m_struFuncs.fnLog = &LogModule_WriteLogWithPos;
}

CServerLinkZVUDP::~CServerLinkZVUDP()
{
    CloseLink();
}

BOOL CServerLinkZVUDP::CreateSocket()
{
    const int iHandle = Interim_SecureCreate(&m_struFuncs, m_iAf == VDL_AF_INET6 ? 1 : 0, 0);
    if (iHandle < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkZVUDP::CreateSocket, Interim_SecureCreate Failed, Addr[%s:%d]", GetIndex(),
                          m_szIP, m_wPort);
        CoreBase_SetLastError(NET_LUM_CREATE_SOCKET_ERROR);
        return FALSE;
    }
    m_lHandle.store(iHandle);
    if (!Interim_SecureServSetRecvFun(iHandle, &CServerLinkZVUDP::RecvDataCallback, this)) {
        // Without the callback nothing would ever reach the owner.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkZVUDP::CreateSocket, Interim_SecureServSetRecvFun Failed, m_lHandle[%d]",
                          GetIndex(), iHandle);
        CloseLink();
        CoreBase_SetLastError(NET_LUM_CREATE_SOCKET_ERROR);
        return FALSE;
    }
    // No address reuse: on a datagram socket it only lets another socket bind this port too (a bind to
    // port 0 may even be given a port that such a socket holds), and that socket takes part of the peers'
    // datagrams.
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkZVUDP::CreateSocket, SUCC, m_lHandle[%d], Addr[%s:%d]",
                         GetIndex(), iHandle, m_szIP, m_wPort);
    return TRUE;
}

BOOL CServerLinkZVUDP::OpenLink()
{
    if (!CreateSocket()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkZVUDP::OpenLink, CreateSocket Failed", GetIndex());
        return FALSE;
    }
    VDL_SOCKADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (!GetLocalAddress(&struAddr)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkZVUDP::OpenLink, GetLocalAddress Failed", GetIndex());
        CloseLink();
        return FALSE;
    }
    ZVUDP_SOCKADDR struBind;
    CopyAddr(struBind.szAddr, sizeof(struBind.szAddr), m_szIP);
    struBind.wPort = m_wPort;
    if (!Interim_SecureBind(m_lHandle.load(), &struBind)) {
        const int iError = CoreBase_GetLastError();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkZVUDP::OpenLink, Interim_SecureBind Failed, error[%d], Addr[%s:%d]",
                          GetIndex(), iError, m_szIP, m_wPort);
        CloseLink();
        CoreBase_SetLastError(iError);
        return FALSE;
    }
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkZVUDP::OpenLink, SUCC", GetIndex());
    return TRUE;
}

BOOL CServerLinkZVUDP::EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult)
{
    const int iHandle = m_lHandle.load();
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkZVUDP::EnlargeBufferSize, Invalid m_lHandle[%d]",
                          GetIndex(), iHandle);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    int nSendSize = 0;
    int nRecvSize = 0;
    BOOL bRet = Interim_SecureGetSockBuffSize(iHandle, &nSendSize, &nRecvSize);
    if (bRet) {
        nSendSize = BufferRuleSize(nSendSize, dwSendMult);
        nRecvSize = BufferRuleSize(nRecvSize, dwRecvMult);
        bRet = Interim_SecureSetSockBuffSize(iHandle, nSendSize, nRecvSize);
    }
    if (!bRet) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CServerLinkZVUDP::EnlargeBufferSize, Interim_SecureSetSockBuffSize Failed, m_lHandle[%d], "
            "nSendSize[%d], nRecvSize[%d]",
            GetIndex(), iHandle, nSendSize, nRecvSize);
    }
    return bRet;
}

BOOL CServerLinkZVUDP::StartSever()
{
    // The listener receives from its bind on; the owner's callback is in place only from here.
    m_bServing.store(1);
    return TRUE;
}

void CServerLinkZVUDP::CloseLink()
{
    SetRunning(FALSE);
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkZVUDP::CloseLink, m_lHandle[%d]", GetIndex(),
                         m_lHandle.load());
    const int iHandle = m_lHandle.exchange(-1);
    if (iHandle == -1) {
        return;
    }
    Interim_SecureShutDown(iHandle, 2);
    VDL_Sleep(5);
    // The close reports every session's end to the owner before it returns.
    Interim_SecureClose(iHandle);
    m_bServing.store(0);
}

BOOL CServerLinkZVUDP::Stop()
{
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkZVUDP::Stop", GetIndex());
    CloseLink();
    return TRUE;
}

int CServerLinkZVUDP::CloseSessionHandle(int iAcceptHandle)
{
    const int iHandle = m_lHandle.load();
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                         "[%d]CServerLinkZVUDP::CloseSessionHandle, m_lHandle[%d], iAcceptHandle[%d]", GetIndex(),
                         iHandle, iAcceptHandle);
    if (GetCallBackLink() == this && iAcceptHandle >= 0 && iAcceptHandle == t_iDelivering) {
        t_bCloseAsked = TRUE;
        return 0;
    }
    if (iHandle == -1 || !Interim_SecureServCloseRemote(iHandle, iAcceptHandle)) {
        return -1;
    }
    return 0;
}

int CServerLinkZVUDP::SetInfo(int iAcceptHandle, DWORD dwCommand, void* pBuf, int iLen)
{
    const int iHandle = m_lHandle.load();
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkZVUDP::SetInfo, Invalid m_lHandle[%d], iSecureLinkHandle[%d]", GetIndex(),
                          iHandle, iAcceptHandle);
        return -1;
    }
    return Interim_SecureSetInfo(iAcceptHandle, dwCommand, pBuf, iLen);
}

int CServerLinkZVUDP::SendData(const INTER_SERVER_SEND_DATA* pSendData)
{
    const int iHandle = m_lHandle.load();
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkZVUDP::SendData, Invalid m_lHandle[%d]", GetIndex(),
                          iHandle);
        return -1;
    }
    if (pSendData == nullptr || (pSendData->pData == nullptr && pSendData->dwDataLen != 0) ||
        pSendData->dwDataLen > 0x7FFFFFFF) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    ZVUDP_SOCKADDR struAddr;
    CopyAddr(struAddr.szAddr, sizeof(struAddr.szAddr), pSendData->szIP);
    struAddr.wPort = pSendData->wPort;
    SECURE_SEND_DATA struSend;
    memset(&struSend, 0, sizeof(struSend));
    // Without an address a session sends on its own connection or to its own peer.
    struSend.pstSockAddr = pSendData->szIP != nullptr ? &struAddr : nullptr;
    struSend.iSessionID = pSendData->iAcceptHandle;
    struSend.nTimeOut = (int32_t)pSendData->dwValue;
    struSend.dwCommand = pSendData->dwCommand;
    struSend.dwSequence = pSendData->dwSequence;
    struSend.dwCmdParam = pSendData->dwValue2;
    struSend.byWithCmdInfo = pSendData->byFlag1;
    struSend.byCmdInfoType = pSendData->byFlag2;
    struSend.bRaw = pSendData->byNaked;
    struSend.pData = pSendData->pData;
    struSend.dwDataLen = pSendData->dwDataLen;
    const int iRet = Interim_SecureServSendTo(iHandle, &struSend);
    if (iRet < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]CServerLinkZVUDP::SendData, Interim_SecureServSendTo Failed, m_lHandle[%d], "
                          "dwCommand[%d], dwSequence[0x%X], error[%d], Addr[%s:%d]",
                          GetIndex(), iHandle, (int)pSendData->dwCommand, pSendData->dwSequence,
                          CoreBase_GetLastError(), struAddr.szAddr, struAddr.wPort);
    }
    return iRet;
}

int CServerLinkZVUDP::RecvDataCallback(int iSecureHandle, SECURE_RECV_DATA* pSecureData, void* pUserData)
{
    CServerLinkZVUDP* pLink = static_cast<CServerLinkZVUDP*>(pUserData);
    if (pSecureData == nullptr || pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CServerLinkZVUDP::RecvDataCallback, Invalid Param, pSecureData[0x%X], pUserData[0x%X]",
                          (unsigned)(uintptr_t)pSecureData, (unsigned)(uintptr_t)pUserData);
        return 0;
    }
    if (!pLink->m_bServing.load()) {
        pLink->m_dwDropped.fetch_add(1);
        return 0;
    }
    if (iSecureHandle < -1 || iSecureHandle >= SERVER_LINK_SECURE_SESSIONS) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkZVUDP::RecvDataCallback, Invalid iSecureHandle[%d]",
                          pLink->GetIndex(), iSecureHandle);
        pLink->m_dwDropped.fetch_add(1);
        return 0;
    }
    pLink->Deliver(iSecureHandle, pSecureData);
    return 0;
}

void CServerLinkZVUDP::Deliver(int iSecureHandle, SECURE_RECV_DATA* pSecureData)
{
    // The layer reports a session's end as a record without data: the owner gets it as the stop.
    const BOOL bClosed = pSecureData->pData == nullptr && pSecureData->dwDataLen == 0 &&
                         pSecureData->dwStatus == SECURE_RECV_STATUS_CLOSED;
    INTER_R_LINK_DATA struData;
    memset(&struData, 0, sizeof(struData));
    struData.dwMsgType = bClosed ? ENUM_R_LINK_STATUS_STOP : ENUM_R_LINK_STATUS_NEW;
    struData.enumLinkType = ENUM_LINK_TYPE_UDP;
    struData.iAcceptHandle = iSecureHandle;
    struData.pData = pSecureData->pData;
    struData.dwDataLen = pSecureData->dwDataLen;
    CopyAddr(struData.szRemoteIP, sizeof(struData.szRemoteIP), pSecureData->szAddr);
    struData.wRemotePort = pSecureData->wPort;
    memcpy(struData.byExtraArea, pSecureData->byExtra, sizeof(struData.byExtraArea));

    const int iOuterSession = t_iDelivering;
    const BOOL bOuterClose = t_bCloseAsked;
    t_iDelivering = bClosed ? -1 : iSecureHandle;
    t_bCloseAsked = FALSE;
    PushDataToCallBack(&struData);
    const BOOL bCloseAsked = t_bCloseAsked;
    t_iDelivering = iOuterSession;
    t_bCloseAsked = bOuterClose;
    // The token of a command is the device's: it does not stay on this stack.
    volatile BYTE* pToken = struData.byExtraArea;
    for (size_t i = 0; i < sizeof(struData.byExtraArea); ++i) {
        pToken[i] = 0;
    }
    if (bClosed) {
        return;
    }
    pSecureData->dwStatus = ReadResult(struData, SERVER_LINK_SECURE_STATUS_OFFSET);
    pSecureData->bDestroy = (int32_t)ReadResult(struData, SERVER_LINK_SECURE_DESTROY_OFFSET);
    if (bCloseAsked) {
        pSecureData->bDestroy = 1;
    }
}

void* CServerLinkZVUDP::StartRecvData(void* pParam)
{
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkZVUDP::StartRecvData, NULL == param");
    }
    return nullptr;
}

} // namespace Marlo
