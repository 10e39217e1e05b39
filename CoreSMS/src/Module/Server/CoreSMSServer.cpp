/*
 * Runs a listening TCP server and turns the connections it accepts into sessions. Start copies the
 * caller's parameters, marks the server running and has StartServer open the server link; that
 * link then calls ServerDataCallBack, which leads to AcceptConnection and the session manager's
 * Create. The server's own index ties the parts together: it keys the status kept by the server
 * manager and is stamped on the sessions made here, so that StopServer can end them by it. The
 * table from GetSteps decides which optional checks run and which session type is made.
 */
#include "CoreSMSServer.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Link.h"
#include "CoreSessionManager.h"

#include <string.h>

namespace NETTirel {

CCoreSMSServer::CCoreSMSServer()
{
    memset(&m_struServerParam, 0, sizeof(m_struServerParam));
}

CCoreSMSServer::~CCoreSMSServer() {}

// The table is a function-local static, so the returned reference stays valid after the call and
// callers can hold it while they work.
const CCoreSMSServer::STREAM_SERVER_STEPS& CCoreSMSServer::GetSteps() const
{
    // The trailing space in the second text belongs to the log line, where "Create %sFailed" then
    // reads "Create ENUM_LINK_TYPE_TCP Failed".
    static const STREAM_SERVER_STEPS s_struSteps = {
        "CCoreSMSServer", "ENUM_LINK_TYPE_TCP ", TRUE, TRUE, FALSE, FALSE, INTER_SMS_SESSION_TYPE_TCP};
    return s_struSteps;
}

// The status lives in the server manager under this server's index, where IsServerRunning finds it
// for new connections and for sessions.
BOOL CCoreSMSServer::SetServerStatus(DWORD dwStatus)
{
    CCoreSMSServerManager* pManager = GetSMSServerManager();
    if (pManager == nullptr) {
        return FALSE;
    }
    return pManager->SetServerStatus(GetIndex(), dwStatus);
}

BOOL CCoreSMSServer::CheckServerParam()
{
    return TRUE;
}

BOOL CCoreSMSServer::NewLinkCB()
{
    CoreBase_Assert();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSServer::NewLinkCB", GetIndex());
    return FALSE;
}

// pUser is the this pointer that StartServer put into the link condition; it has to be stored as a
// CCoreSMSServer pointer, because a cast back from void* adjusts nothing.
int CCoreSMSServer::ServerDataCallBack(void* pUser, INTER_R_LINK_DATA* pStruData)
{
    CCoreSMSServer* pServer = static_cast<CCoreSMSServer*>(pUser);
    if (pServer == nullptr) {
        return 0;
    }
    return pServer->RecvDataCallback(pStruData);
}

// qwStartParam carries the address of the caller's parameter block as an integer. The block is
// copied, yet it must stay valid for the whole call: with bWriteHandle set, the handle is also
// written back into it, the index on success and -1 when StartServer fails.
BOOL CCoreSMSServer::Start(UINT64 qwStartParam)
{
    const STREAM_SERVER_STEPS& struSteps = GetSteps();
    INTER_SMS_SERVER_PARAM* pParams = reinterpret_cast<INTER_SMS_SERVER_PARAM*>(qwStartParam);
    if (pParams == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::Start, pParams == NULL", GetIndex(), struSteps.szClass);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (struSteps.bCheckLinkMode && pParams->byLinkMode != ENUM_ZEPA_SMS_LINK_MODE_TCP) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::Start, Invalid byLinkMode[%d]", GetIndex(), struSteps.szClass,
                          pParams->byLinkMode);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    memcpy(&m_struServerParam, pParams, sizeof(m_struServerParam));
    // Ends the text even if the caller filled the whole array, since it is later printed with %s
    // and handed to the link as a C string.
    m_struServerParam.szIP[sizeof(m_struServerParam.szIP) - 1] = '\0';
    // Set before the listener opens: a client can connect before StartServer returns, and
    // AcceptConnection would refuse it if the server did not count as running yet. A failed start
    // takes the status back.
    SetServerStatus(SMS_SERVER_STATUS_RUNNING);
    if (!StartServer()) {
        SetServerStatus(SMS_SERVER_STATUS_STOPPED);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::Start, StartServer Failed, Addr[%s:%d]", GetIndex(),
                          struSteps.szClass, m_struServerParam.szIP, m_struServerParam.wPort);
        if (struSteps.bWriteHandle) {
            m_struServerParam.iServerHandle = -1;
            pParams->iServerHandle = -1;
        }
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]%s::Start, StartServer SUCC, Addr[%s:%d]", GetIndex(), struSteps.szClass,
                      m_struServerParam.szIP, m_struServerParam.wPort);
    INTER_SMS_SERVER_ADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    memcpy(struAddr.szIP, m_struServerParam.szIP, sizeof(struAddr.szIP));
    struAddr.wPort = m_struServerParam.wPort;
    struAddr.dwLinkType = ENUM_LINK_TYPE_TCP;
    SetAddress(&struAddr);
    if (struSteps.bWriteHandle) {
        m_struServerParam.iServerHandle = GetIndex();
        pParams->iServerHandle = GetIndex();
    }
    TakeGeneration();
    return TRUE;
}

// The stopping status comes first, so that AcceptConnection and the sessions' receive callbacks
// turn work away while StopServer takes the link and the sessions down.
BOOL CCoreSMSServer::Stop()
{
    const STREAM_SERVER_STEPS& struSteps = GetSteps();
    SetServerStatus(SMS_SERVER_STATUS_STOPPING);
    BOOL bRet = StopServer();
    SetServerStatus(SMS_SERVER_STATUS_STOPPED);
    if (bRet) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]%s::Stop, SUCC", GetIndex(), struSteps.szClass);
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::Stop, Failed", GetIndex(), struSteps.szClass);
    }
    return bRet;
}

BOOL CCoreSMSServer::StartServer()
{
    const STREAM_SERVER_STEPS& struSteps = GetSteps();
    INTER_SERVER_LINK_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    struCond.pLocalIP = m_struServerParam.szIP;
    struCond.wPort = m_struServerParam.wPort;
    struCond.byProType = ENUM_LINK_TYPE_TCP;
    /* the link hands every accepted socket over and reads nothing from it */
    struCond.byManagerMode = 1;
    struCond.fnServerDataCB = ServerDataCallBack;
    struCond.bCheckHead = 1;
    struCond.pUser = this;
    // Tested here whatever bCheckLinkMode says, so a table that skips the check in Start still
    // cannot open a listener with another link mode.
    if (m_struServerParam.byLinkMode != ENUM_ZEPA_SMS_LINK_MODE_TCP) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::StartServer, Invalid byLinkMode[%d]", GetIndex(),
                          struSteps.szClass, m_struServerParam.byLinkMode);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    int iLinkHandle = CoreBase_CreateServerLink(&struCond);
    // Stored on failure too: the -1 then tells StopServer that there is no link to close or
    // destroy.
    m_iListenServerHandle.store(iLinkHandle);
    if (iLinkHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]%s::StartServer, CoreBase_CreateServerLink Failed, error[%d], Addr[%s:%d]", GetIndex(),
                          struSteps.szClass, CoreBase_GetLastError(), m_struServerParam.szIP, m_struServerParam.wPort);
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreSMSServer::StopServer()
{
    const STREAM_SERVER_STEPS& struSteps = GetSteps();
    /* no new connection while the sessions go; the server link goes last */
    int iLinkHandle = m_iListenServerHandle.load();
    if (iLinkHandle != -1) {
        CoreBase_CloseServerLink(iLinkHandle);
    }
    // Becomes the total of both stop passes: 3 from the first and 1 from the second log 4. It
    // stays -1 when there is no session manager.
    int nCount = -1;
    CCoreSessionManager* pSessionManager = GetSMSSessionManager();
    if (pSessionManager != nullptr) {
        nCount = pSessionManager->StopByServerHandle(GetIndex());
    }
    if (iLinkHandle != -1) {
        CoreBase_DestroyServerLink(iLinkHandle);
        // Reset so that a second stop does not close or destroy the same link again.
        m_iListenServerHandle.store(-1);
    }
    if (pSessionManager != nullptr) {
        /* a connection already being handed over when the link closed may have made a session since */
        nCount += pSessionManager->StopByServerHandle(GetIndex());
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]%s::StopServer, m_iListenServerHandle[%d], nCount[%d]", GetIndex(),
                      struSteps.szClass, iLinkHandle, nCount);
    return TRUE;
}

int CCoreSMSServer::RecvDataCallback(INTER_R_LINK_DATA* pStruData)
{
    return AcceptConnection(pStruData, GetSteps());
}

// Returns 1 only when a session was made and took the socket over. Every refusal returns 0, which
// leaves the socket to the server link, so a path that returns 0 must not close the socket itself.
int CCoreSMSServer::AcceptConnection(INTER_R_LINK_DATA* pStruData, const STREAM_SERVER_STEPS& struSteps)
{
    if (pStruData == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::RecvDataCallback, Param error, NULL == pStruData", GetIndex(),
                          struSteps.szClass);
        return 0;
    }
    CCoreSMSServerManager* pServerManager = GetSMSServerManager();
    if (struSteps.bCheckRunning && pServerManager != nullptr && !pServerManager->IsServerRunning(GetIndex())) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::RecvDataCallback, Server is Stopping or Stopped", GetIndex(),
                          struSteps.szClass);
        /* refused, so that the server link closes the socket: nobody else would */
        return 0;
    }
    if (pStruData->dwMsgType != ENUM_R_LINK_STATUS_NEW ||
        (!struSteps.bAnyLinkType && pStruData->enumLinkType != ENUM_LINK_TYPE_TCP)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::RecvDataCallback, Invalid enumLinkType[%d]", GetIndex(),
                          struSteps.szClass, (int)pStruData->enumLinkType);
        return 0;
    }
    INTER_SMS_SESSION_PARAM struSession;
    memset(&struSession, 0, sizeof(struSession));
    struSession.bMulti = m_struServerParam.bMulti;
    struSession.bLegacy = m_struServerParam.bLegacy;
    struSession.byProtocolType = m_struServerParam.byProtocolType;
    struSession.byLinkEncrypt = m_struServerParam.byLinkEncrypt;
    struSession.byWayType = m_struServerParam.byWayType;
    struSession.byMode = m_struServerParam.byMode;
    struSession.fnNewLinkCB = m_struServerParam.fnNewLinkCB;
    struSession.pUser = m_struServerParam.pUser;
    struSession.fnDataCB = m_struServerParam.fnDataCB;
    struSession.pDataUser = m_struServerParam.pDataUser;
    struSession.hSocket = pStruData->sockAccept;
    // Ties the session to this server: StopServer ends sessions by this value, and the session
    // passes it to IsServerRunning before it takes or sends data.
    struSession.iServerHandle = GetIndex();

    // Stays -1 on each refusal below, so the single test after the chain also covers a missing
    // manager and a wrong link mode.
    int iSessionHandle = -1;
    CCoreSessionManager* pSessionManager = GetSMSSessionManager();
    if (pSessionManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::RecvDataCallback, GetSMSSessionManager Failed", GetIndex(),
                          struSteps.szClass);
    } else if (struSteps.bCheckLinkMode && m_struServerParam.byLinkMode != ENUM_ZEPA_SMS_LINK_MODE_TCP) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]%s::RecvDataCallback, Invalid Param, byLinkMode[%d], byLinkEncrypt[%d]", GetIndex(),
                          struSteps.szClass, m_struServerParam.byLinkMode, m_struServerParam.byLinkEncrypt);
    } else {
        iSessionHandle = pSessionManager->Create(struSteps.dwSessionType, &struSession);
    }
    if (iSessionHandle != -1) {
        /* the socket now belongs to the session's long link */
        return 1;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::RecvDataCallback, Create %sFailed, socket[%d], byLinkEncrypt[%d]",
                      GetIndex(), struSteps.szClass, struSteps.szCreateWhat, (int)pStruData->sockAccept,
                      m_struServerParam.byLinkEncrypt);
    return 0;
}

} // namespace NETTirel
