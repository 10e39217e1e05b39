/* One device connection, from its acceptance until it is destroyed: the long link over the accepted
 * socket, the protocol processor that reads the stream, and the registration with the session
 * manager's timer proxy that ends sessions silent for too long. */
#ifndef CORE_SMS_SESSION_H
#define CORE_SMS_SESSION_H

#include "CoreSMSProcessor.h"
#include "InterSMS.h"
#include "MemberBase.h"
#include "MsgCallBack.h"
#include "RWLock.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>

namespace Marlo {
class CLongLinkPrivate;
}

namespace NETTirel {

class CCoreSessionManager;

class CCoreSMSSession : public Marlo::CMemberBase {
public:
    CCoreSMSSession();
    /* Deletes the long link and the processor when present. */
    ~CCoreSMSSession() override;

    /* The start argument is the INTER_SMS_SESSION_PARAM*. TCP: wraps the socket in a long link. */
    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override;
    virtual int GetServerHandle();
    /* Voice to the device (a ZEPA_SMS_VOICE_DATA): the processor's answer, or -1. */
    virtual int SendData(void* pVoiceData);
    /* Raw bytes to the device: the bytes sent, or -1. */
    virtual int SendData2(BYTE* pData, DWORD dwDataLen);
    /* Ends the session or tells the application that it ended (2 exception, 3 time-out, 4 end). */
    virtual void AsyncDestroyOrCallback(BYTE byCallbackType);
    /* One KDW packet: an ENUM_PROCDATA answer, -1 here. */
    virtual int ProcessStream(void* pPacket);
    virtual BOOL RecvDataCallback(BYTE* pData, DWORD dwDataLen, DWORD dwStatus);
    /* The first packet of a general listener: an ENUM_SMS_NEW_LINK_RESULT. */
    virtual int ParseNewLink(BYTE* pData, DWORD dwDataLen, DWORD* pdwParsedDataLen);
    virtual BOOL CreateProcessor();
    virtual BOOL RegisterToTimerProxy();
    virtual void UnRegisterToTimerProxy();
    virtual BOOL OnTimerProxyTimeout();

    INTER_SMS_SESSION_PARAM* GetSessionParam() { return &m_struSessionParam; }
    CCoreSMSProcessor* GetProcessor() { return m_pProcessor.load(); }
    /* 0 until the session has started. */
    DWORD GetGeneration() const { return m_dwGeneration.load(); }

    /* The session whose receive callback the calling thread is running, null when none. A stop from
     * there must not wait for that callback. */
    static CCoreSMSSession* GetCallbackSession();

    /* Silence limit of sessions started from now on (ms); tests shorten it. */
    static void SetTimeoutLimit(DWORD dwMs);
    static DWORD GetTimeoutLimit();
    /* How long after its acceptance a connection may take to finish its new-link step (ms), on
     * every listener kind; read at every timer tick, so a change reaches sessions already open. */
    static void SetFirstPacketTimeout(DWORD dwMs);
    static DWORD GetFirstPacketTimeout();

    /* The session manager makes room for a new connection: TRUE when this session has not finished
     * its new-link step and is not working on it now; it then takes no more data and is destroyed. */
    BOOL TryEvict();

    /* The report the calling thread is delivering, null when none. */
    static const INTER_MODULE_EXCEPTION* GetDeliveredReport();
    /* The calling thread runs a session's receive callback or delivers a session's report: a stop from
     * there must not wait for it. */
    static BOOL IsInSessionCallback();

protected:
    /* Copies the record and fills in what the session owns itself. */
    void TakeSessionParam(const INTER_SMS_SESSION_PARAM* pSessionParam);
    /* Wraps the accepted socket in a long link of the kind and starts receiving; logs under szWhere. */
    BOOL CreateLongLink(DWORD dwLinkType, const char* szWhere, BYTE byVerifyMode, char* pCertFile, char* pKeyFile,
                        char* pCAFile);
    /* Enters the session among those that have not finished their new-link step, by its peer
     * address; FALSE when the session manager has no room for it. */
    BOOL AdmitPreSession(CCoreSessionManager* pSessionManager);
    /* The same for a peer known by its address text (datagram sessions). */
    BOOL AdmitPreSession(CCoreSessionManager* pSessionManager, const char* szAddr, WORD wPort);
    /* The timer registration once the link runs. */
    void FinishStart(CCoreSessionManager* pSessionManager);
    /* Reports a session the application accepted whose new link then failed, and frees it: the
     * application holds its handle but gets no stream. */
    void ReportAcceptedFailure();
    void FillException(INTER_MODULE_EXCEPTION* pException, BYTE byCallbackType, DWORD dwModuleType);
    /* Legacy sessions through their processor, the others through the module exception callback. */
    void TellApplication(INTER_MODULE_EXCEPTION* pException, BYTE byCallbackType);
    /* Asks the session manager to destroy this session on its pool. */
    void DestroySelfAsync();
    /* Waits until the reports this session posted have reached the application. */
    void WaitReportsDelivered();

    static BOOL RecvDataCallbackStatic(void* pUser, BYTE* pData, DWORD dwDataLen, DWORD dwStatus);
    static int TimerProxyCallbackStatic(void* pUser);

    std::atomic<BOOL> m_bStoping;
    INTER_SMS_SESSION_PARAM m_struSessionParam;
    std::atomic<CCoreSMSProcessor*> m_pProcessor;
    int m_iTimerProxyID;
    BOOL m_bRegisterTimer;
    Marlo::CRWLock m_lockProcessor;
    Marlo::CLongLinkPrivate* m_pLongCtrl;
    std::atomic<UINT64> m_qwLastRecvTick;
    BYTE m_bySessionKey[INTER_SMS_SESSION_KEY_LEN + 1];
    std::atomic<BOOL> m_bCallbackReported;
    /* Held by the receive path and the timer callback: both read and write the record. */
    VDL_Mutex m_mutexState;
    BOOL m_bNewLinkParsed;
    /* Reports made so far (under the state mutex). */
    DWORD m_dwReportCount;
    /* The session manager whose ledger holds this session, null once it left it. */
    std::atomic<CCoreSessionManager*> m_pAdmittedBy;

private:
    /* Where the session stands with its new-link step. PENDING and BUSY sessions are in the session
     * manager's ledger; BUSY is held by the receive path or the timer while they work on it, so an
     * eviction (PENDING to EVICTED) never meets a new link being made. */
    enum { NEW_LINK_NONE, NEW_LINK_PENDING, NEW_LINK_BUSY, NEW_LINK_DONE, NEW_LINK_EVICTED };

    /* Before work on a session still in its new-link step: FALSE when it was evicted. */
    BOOL EnterNewLinkWork(BOOL* pbEntered);
    /* After that work: the session leaves the ledger once its new link is accepted. */
    void LeaveNewLinkWork();
    /* Out of the ledger for good (done, timed out or going). */
    void LeaveLedger();
    /* The first-packet time-out of a session still in its new-link step. */
    BOOL IsFirstPacketLate();

    std::atomic<DWORD> m_dwGeneration;
    std::atomic<int> m_iNewLinkState;
    UINT64 m_qwAcceptTick;
};

/* A thread that calls into a session's processor from outside the receive path (the loss-recovery
 * library's own threads) counts, for its scope, as inside that session's callback: a stop asked for
 * from there is handed to the destroy pool instead of freeing the processor under the caller. */
class CSessionCallbackScope {
public:
    explicit CSessionCallbackScope(CCoreSMSSession* pSession);
    ~CSessionCallbackScope();
    CSessionCallbackScope(const CSessionCallbackScope&) = delete;
    CSessionCallbackScope& operator=(const CSessionCallbackScope&) = delete;

private:
    CCoreSMSSession* m_pOuter;
};

/* The delivery of one session report to the application, for its scope: the report counts as delivered
 * when the scope ends, and the session may give its handle back. */
class CSessionReportScope {
public:
    explicit CSessionReportScope(const INTER_MODULE_EXCEPTION* pException);
    ~CSessionReportScope();
    CSessionReportScope(const CSessionReportScope&) = delete;
    CSessionReportScope& operator=(const CSessionReportScope&) = delete;

private:
    const INTER_MODULE_EXCEPTION* m_pException;
    const INTER_MODULE_EXCEPTION* m_pOuter;
};

} // namespace NETTirel

#endif
