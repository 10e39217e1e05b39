/* The stream server's listen-server base: it keeps the start record, answers the status word through
 * the server manager, and carries the start, stop and new-connection steps that the TCP-like listen
 * servers share; each of them gives its own steps (its log name, its checks, its session type). */
#ifndef CORE_SMS_SERVER_H
#define CORE_SMS_SERVER_H

#include "BaseServer.h"
#include "BaseServerManager.h"
#include "InterSMS.h"

namespace NETTirel {

class CCoreSessionManager;

class CCoreSMSServer : public CBaseServer {
public:
    CCoreSMSServer();
    ~CCoreSMSServer() override;

    /* The start argument is the INTER_SMS_SERVER_PARAM*. */
    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override;
    BOOL StartServer() override;
    BOOL StopServer() override;
    int RecvDataCallback(INTER_R_LINK_DATA* pStruData) override;
    BOOL SetServerStatus(DWORD dwStatus) override;
    virtual BOOL CheckServerParam();
    virtual BOOL NewLinkCB();

    const INTER_SMS_SERVER_PARAM* GetServerParam() const { return &m_struServerParam; }

    /* The owner callback registered with the server link; the user pointer is the listen server. */
    static int ServerDataCallBack(void* pUser, INTER_R_LINK_DATA* pStruData);

protected:
    /* How the shared steps differ between the listen servers that use them. */
    struct STREAM_SERVER_STEPS {
        const char* szClass;      /* log prefix */
        const char* szCreateWhat; /* what the failed session creation names */
        BOOL bCheckLinkMode;      /* start and new connections require byLinkMode 0 */
        BOOL bWriteHandle;        /* start writes the handle into the start records */
        BOOL bCheckRunning;       /* a new connection for a stopped listener gets no session */
        BOOL bAnyLinkType;        /* a new connection of any link kind is taken */
        DWORD dwSessionType;      /* the session type asked of the session manager */
    };

    /* The steps of this listen server. */
    virtual const STREAM_SERVER_STEPS& GetSteps() const;
    /* The new-connection step under the given steps (a listen server may take connections under
     * other steps than it starts and stops with). */
    int AcceptConnection(INTER_R_LINK_DATA* pStruData, const STREAM_SERVER_STEPS& struSteps);

    INTER_SMS_SERVER_PARAM m_struServerParam;
};

class CCoreSMSServerManager : public CBaseServerManager {
public:
    explicit CCoreSMSServerManager(DWORD dwTotalNum) : CBaseServerManager(dwTotalNum) {}
    ~CCoreSMSServerManager() override {}
};

} // namespace NETTirel

namespace NETTirel {
class CCoreSMSGlobalCtrl;
}

/* The stream server's control object, and its two managers, made on first use after the start; null
 * before the start, during the last stop and when they cannot be made. */
NETTirel::CCoreSMSGlobalCtrl* GetSMSCoreGlobalCtrl();
NETTirel::CCoreSMSServerManager* GetSMSServerManager();
NETTirel::CCoreSessionManager* GetSMSSessionManager();

#endif
