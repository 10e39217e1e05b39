/* A device session over TLS, with its handshake off the shared accept workers. */
#include "ZEPASMSTlsSession.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSessionManager.h"
#include "LongLinkPrivate.h"

#include <string.h>

namespace {
/* The link takes no file for an empty field. */
char* FileOrNull(char* szPath)
{
    return szPath[0] != '\0' ? szPath : nullptr;
}
} // namespace

namespace NETTirel {

CZEPASMSTlsSession::CZEPASMSTlsSession()
    : m_iHandshakeState(HANDSHAKE_NONE), m_bHandshakeAbort(FALSE), m_hHandshakeThread(VDL_INVALID_THREAD)
{
    memset(&m_struFiles, 0, sizeof(m_struFiles));
}

CZEPASMSTlsSession::~CZEPASMSTlsSession()
{
    EndHandshake();
}

BOOL CZEPASMSTlsSession::Start(UINT64 qwStartParam)
{
    const INTER_SMS_SESSION_PARAM* pSessionParam = reinterpret_cast<const INTER_SMS_SESSION_PARAM*>(qwStartParam);
    if (pSessionParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSTlsSession::Start, pSessionParam == NULL", GetIndex());
        CoreBase_Assert();
        return FALSE;
    }
    const INTER_SMS_TLS_FILES* pFiles = CZEPASMSTlsServer::GetCreatingFiles();
    if (pFiles == nullptr) {
        /* only a TLS listen server knows which files its sessions serve */
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSTlsSession::Start, No TLS listen server", GetIndex());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    memcpy(&m_struFiles, pFiles, sizeof(m_struFiles));
    TakeSessionParam(pSessionParam);
    CCoreSessionManager* pSessionManager = GetSMSSessionManager();
    if (pSessionManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSTlsSession::Start, NULL == pSessionManager", GetIndex());
        return FALSE;
    }
    if (!AdmitPreSession(pSessionManager)) {
        return FALSE;
    }
    /* the timer bounds the handshake as it bounds the first packet */
    FinishStart(pSessionManager);
    m_iHandshakeState = HANDSHAKE_RUNNING;
    m_hHandshakeThread = VDL_Thread_Create(HandshakeThreadProc, this, HANDSHAKE_STACK_SIZE);
    if (m_hHandshakeThread == VDL_INVALID_THREAD) {
        m_iHandshakeState = HANDSHAKE_NONE;
        UnRegisterToTimerProxy();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSTlsSession::Start, Create handshake thread Failed",
                          GetIndex());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return TRUE;
}

void* CZEPASMSTlsSession::HandshakeThreadProc(void* pParam)
{
    static_cast<CZEPASMSTlsSession*>(pParam)->Handshake();
    return nullptr;
}

void CZEPASMSTlsSession::Handshake()
{
    BOOL bLinked =
        CreateLongLink(ENUM_LINK_TYPE_TCP_SSL, "CZEPASMSTlsSession::Start", 0, FileOrNull(m_struFiles.szCertificate),
                       FileOrNull(m_struFiles.szPrivateKey), FileOrNull(m_struFiles.szCACertificate));
    BOOL bAborted = FALSE;
    {
        VDL_Guard guard(&m_mutexHandshake);
        bAborted = m_bHandshakeAbort;
        if (bLinked) {
            m_iHandshakeState = HANDSHAKE_LINKED;
        } else {
            /* the server link gave the socket up when the session took it: nobody else closes it */
            VDL_CloseSocket((VDL_SOCKET)m_struSessionParam.hSocket);
            m_iHandshakeState = HANDSHAKE_CLOSED;
        }
    }
    if (!bLinked && !bAborted) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSTlsSession::Start, Handshake Failed, error[%d]", GetIndex(),
                          CoreBase_GetLastError());
        /* the application never heard of this connection: it goes without a report */
        DestroySelfAsync();
    }
}

void CZEPASMSTlsSession::EndHandshake()
{
    {
        VDL_Guard guard(&m_mutexHandshake);
        m_bHandshakeAbort = TRUE;
        if (m_iHandshakeState == HANDSHAKE_RUNNING) {
            /* the handshake's reads and writes fail at once */
            VDL_ShutDown((VDL_SOCKET)m_struSessionParam.hSocket, VDL_SHUT_RDWR);
        }
    }
    if (m_hHandshakeThread != VDL_INVALID_THREAD) {
        VDL_Thread_Wait(m_hHandshakeThread);
        m_hHandshakeThread = VDL_INVALID_THREAD;
    }
}

BOOL CZEPASMSTlsSession::Stop()
{
    EndHandshake();
    return CZEPASMSTcpSession::Stop();
}

} // namespace NETTirel
