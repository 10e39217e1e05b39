/* The TLS listen server: a plain TCP server link hands it every accepted socket, and it makes a TLS
 * device session of each, whose long link runs the TLS handshake. It starts and stops as the TCP
 * listen server does, and keeps the certificate files that were configured when it started, so that
 * its sessions serve those files whatever is configured later. */
#ifndef ZEPASMS_TLS_SERVER_H
#define ZEPASMS_TLS_SERVER_H

#include "CoreSMSGlobalCtrl.h"
#include "ZEPASMSTcpServer.h"

namespace NETTirel {

/* The TLS files of one listener: certificate, private key and CA certificate, each terminated. */
struct INTER_SMS_TLS_FILES {
    char szCertificate[CORE_SMS_PATH_FIELD_LEN];
    char szPrivateKey[CORE_SMS_PATH_FIELD_LEN];
    char szCACertificate[CORE_SMS_PATH_FIELD_LEN];
};

class CZEPASMSTlsServer : public CZEPASMSTcpServer {
public:
    CZEPASMSTlsServer();
    ~CZEPASMSTlsServer() override;

    /* Takes the TLS files of the init configuration, then starts as the TCP listen server. */
    BOOL Start(UINT64 qwStartParam) override;
    /* Takes any new-link event (whatever its link kind) into a TLS session. */
    int RecvDataCallback(INTER_R_LINK_DATA* pStruData) override;

    /* The files of the TLS listen server that is making a session on the calling thread, null when
     * none is. */
    static const INTER_SMS_TLS_FILES* GetCreatingFiles();

private:
    INTER_SMS_TLS_FILES m_struFiles;
};

} // namespace NETTirel

#endif
