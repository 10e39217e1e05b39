/* The TLS listen server: TCP listening, TLS sessions with the files configured at its start. */
#include "ZEPASMSTlsServer.h"

#include "ComInterfaceCoreBase.h"

#include <string.h>

namespace {
/* Set while a TLS listen server makes a session on this thread: the session's start reads it. */
thread_local const NETTirel::INTER_SMS_TLS_FILES* t_pCreatingFiles = nullptr;
} // namespace

namespace NETTirel {

CZEPASMSTlsServer::CZEPASMSTlsServer()
{
    memset(&m_struFiles, 0, sizeof(m_struFiles));
}

CZEPASMSTlsServer::~CZEPASMSTlsServer() {}

const INTER_SMS_TLS_FILES* CZEPASMSTlsServer::GetCreatingFiles()
{
    return t_pCreatingFiles;
}

BOOL CZEPASMSTlsServer::Start(UINT64 qwStartParam)
{
    CCoreSMSGlobalCtrl* pCtrl = GetSMSCoreGlobalCtrl();
    if (pCtrl != nullptr) {
        pCtrl->GetCertificatePath(m_struFiles.szCertificate);
        pCtrl->GetPrivateKeyPath(m_struFiles.szPrivateKey);
        pCtrl->GetCACertificatePath(m_struFiles.szCACertificate);
    }
    return CZEPASMSTcpServer::Start(qwStartParam);
}

int CZEPASMSTlsServer::RecvDataCallback(INTER_R_LINK_DATA* pStruData)
{
    /* any link kind, no link-mode check, TLS sessions */
    static const STREAM_SERVER_STEPS s_struSteps = {"CZEPASMSTlsServer",       "", FALSE, FALSE, TRUE, TRUE,
                                                    INTER_SMS_SESSION_TYPE_TLS};
    const INTER_SMS_TLS_FILES* pOuter = t_pCreatingFiles;
    t_pCreatingFiles = &m_struFiles;
    int iRet = AcceptConnection(pStruData, s_struSteps);
    t_pCreatingFiles = pOuter;
    return iRet;
}

} // namespace NETTirel
