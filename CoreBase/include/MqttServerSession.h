/* One accepted MQTT client connection: its long link, parser, keep-alive, protocol state machine,
 * writers and the owner events, living as a member of CMqttServerMgr. */
#ifndef MQTT_SERVER_SESSION_H
#define MQTT_SERVER_SESSION_H

#include "ComInterfaceCoreBase_Mqtt.h"
#include "LongLinkPrivate.h"
#include "MemberBase.h"
#include "MqttParser.h"
#include "VDL_Classes.h"

#include <atomic>
#include <map>
#include <string>

/* The session's protocol state. */
typedef enum ENUM_MQTT_SESSION_STATE {
    ENUM_MQTT_STATE_INIT = 0,
    ENUM_MQTT_STATE_CONNECTING = 1,
    ENUM_MQTT_STATE_INIT_AUTH = 2,
    ENUM_MQTT_STATE_AUTHENTICATING = 3,
    ENUM_MQTT_STATE_SUBSCRIBED = 5,
    ENUM_MQTT_STATE_CONNECTED = 6
} ENUM_MQTT_SESSION_STATE;

/* Receive block of a session's long link. */
#define MQTT_SESSION_RECV_BUF_SIZE 0x8000
/* What a session reads from its socket before its link receives: enough for a usual CONNECT. */
#define MQTT_SESSION_FIRST_READ_SIZE 2048
/* Keep-alive divisor when the start record gives none, ms. */
#define MQTT_DEFAULT_INTERVAL_TIME 5000
/* A work item that takes longer than this calls the assertion hook, ms. */
#define MQTT_SLOW_WORK_MS 5000

namespace Marlo {

class CMqttServerSession : public CMemberBase {
public:
    CMqttServerSession();
    ~CMqttServerSession() override;

    /* The start argument is the INTER_MQTT_SERVER_PARAM*. */
    BOOL Start(UINT64 qwStartParam) override;
    /* Lets the started session receive; called by the manager once Start released the member lock. */
    BOOL ResumeReceiving();
    /* Unregisters, closes the link, drops the queued work and waits for running work; 1. */
    BOOL Stop() override;
    virtual BOOL CreateLink(INTER_MQTT_SERVER_PARAM* pParam);
    virtual int SendPublish(const BYTE* pData, DWORD dwDataLen);

    int SetInfo(DWORD dwCommand, void* pBuf, DWORD dwBufLen);
    /* Packets of the owner: bytes sent or -1. */
    int Send(BYTE byMsgType, const BYTE* pData, DWORD dwDataLen, BOOL bRaw);
    BOOL SetBuffSize(DWORD dwSndMult, DWORD dwRcvMult);
    BOOL MarkServerClosed(int iListenHandle);
    int GetListenHandle() const { return m_stParam.iListenHandle; }
    BOOL IsRunning() const { return m_bRunning.load() ? TRUE : FALSE; }
    /* Pre-session: no CONNECT has been accepted yet. */
    BOOL IsPreSession() const { return m_bPreSession.load() ? TRUE : FALSE; }
    int GetState() const { return m_enumState.load(); }

    static BOOL ProMqttClientDataCBStatic(void* pUser, BYTE* pData, DWORD dwDataLen, DWORD dwError);
    static int HeartbeatProxy(void* pUser);
    static int SetInfoProxy(DWORD dwCommand, void* pBuf, DWORD dwBufLen, void* pSession);
    static int SendToClientProxy(BYTE byHeader, const BYTE* pBody, DWORD dwBodyLen, void* pSession, DWORD dwWait);

    /* Writers (the fixed header is added here); bytes sent or -1. */
    int SendToClient(BYTE byHeader, const BYTE* pBody, DWORD dwBodyLen, DWORD dwWait);
    int SendConnectAck(BYTE byCode);
    int SendMqtt5Connack(INTER_MQTT_AUTH_RESULT* pAuth);
    int SendMqtt5Auth(INTER_MQTT_AUTH_RESULT* pAuth);
    int ProcessConnackOrAuth(INTER_MQTT_AUTH_RESULT* pAuth, DWORD dwLen);
    int SendStandMQTTConnack(int iAnswer);
    int SendPublishAck(WORD wMessageID);
    int SendSubscribeAck(WORD wMessageID);
    int SendUnSubscribeAck(WORD wMessageID);
    int SendPingResp();
    int SendDisconnect(BYTE byReason);
    int SendSubscribe(const char* szTopic);
    static DWORD EncodeRemainLen(BYTE* pOut, DWORD dwValue);
    static DWORD GetRemainLenSize(DWORD dwValue);

    /* Protocol handling, on the session's worker. */
    BOOL ProcessFrameData();

    /* The handle of the session whose owner callback the calling thread is running, -1 when none. */
    static int GetCallbackSession();

protected:
    /* Logged name of the class in the CreateLink failure line. */
    virtual const char* ClassName() const { return "CMqttServerSession"; }
    /* Fills the link condition for the accepted socket. */
    virtual void FillLinkCond(INTER_LINK_COND* pCond, INTER_MQTT_SERVER_PARAM* pParam);
    /* The socket carries the client's bytes as they are (not TLS records): they may be read before the
     * link's receive is armed. */
    virtual BOOL ReadsPlainSocket() const { return TRUE; }

    CLongLinkPrivate* m_pLongCtrl = nullptr;
    INTER_MQTT_SERVER_PARAM m_stParam;

private:
    BOOL StartReceiving();
    BOOL TakeWaitingBytes();
    void AbandonReceiving();
    void RecomputeLimit();
    BOOL RegisterToHeartbeatProxy();
    void UnRegisterFromHeartbeatProxy();
    int DoExchange();
    void CloseLink();
    void ReadAddresses();
    BOOL ProMqttClientDataCB(BYTE* pData, DWORD dwDataLen, DWORD dwError);
    BOOL PostWork(void (*fnWork)(void*), const char* szFailLine);
    static void FrameWorkProc(void* pData);
    static void ErrorWorkProc(void* pData);
    /* Takes the member read lock for a work item; FALSE when the session stopped meanwhile. */
    BOOL LockForWork();
    void UnlockForWork();
    void LeavePreSession();
    void AbortPreSession();

    BOOL DispatchFrame(INTER_MQTT_FRAME* pFrame);
    BOOL ProcessConnectting(INTER_MQTT_FRAME* pFrame);
    BOOL ProcessPrivateConnect(INTER_MQTT_FRAME* pFrame);
    BOOL ProcessMqttData(INTER_MQTT_FRAME* pFrame);
    BOOL AnswerMqttData(INTER_MQTT_FRAME* pFrame, BYTE byMsgType, int iEventResult);
    BOOL InitAuthContext(INTER_MQTT_FRAME* pFrame);
    int ProcessAuthenticating(INTER_MQTT_FRAME* pFrame);
    BOOL DecryptWill(INTER_MQTT_FRAME* pFrame);
    BOOL DecryptPublish(INTER_MQTT_FRAME* pFrame);
    /* A copy of the key record, taken under its lock; the caller wipes it. */
    void CopyKey(INTER_MQTT_SESSION_KEY* pKey);
    BOOL DecryptInto(const BYTE* pIn, DWORD dwInLen, BYTE* pOut, DWORD dwOutSize, DWORD* pdwOutLen);
    int PostMqttMessage(DWORD dwType, INTER_MQTT_FRAME* pFrame, DWORD dwFrameLen, DWORD dwStats);
    int PostAuthMessage(DWORD dwType, INTER_MQTT_FRAME* pFrame, DWORD dwFrameLen, DWORD dwStats);
    void PostPrivateError(DWORD dwError);
    void FillCommon(INTER_MQTT_MSG_INFO* pInfo, DWORD dwType, DWORD dwStats);
    void FillAddresses(INTER_MQTT_MSG_INFO* pInfo);
    int CallOwner(INTER_MQTT_MSG_INFO* pInfo);
    BOOL FillEventData(INTER_MQTT_MSG_INFO* pInfo, DWORD dwType, INTER_MQTT_FRAME* pFrame,
                       INTER_MQTT_CONNECT_INFO* pConnect, INTER_MQTT_AUTH_INFO* pAuth,
                       INTER_MQTT_USER_PROPERTY_BLOCK* pProps);
    void FillConnectInfo(INTER_MQTT_CONNECT_INFO* pConnect);
    BOOL FillPublishInfo(INTER_MQTT_MSG_INFO* pInfo, INTER_MQTT_FRAME* pFrame, INTER_MQTT_USER_PROPERTY_BLOCK* pProps);
    BOOL ProcMQTTTopicAlias(WORD wAlias, const char* pTopic, DWORD dwTopicLen, char* pOut, DWORD dwOutLen);
    BOOL SetClientTopicAlias(WORD wAlias, const char* pTopic, DWORD dwTopicLen);
    BOOL FindServerTopicAlias(WORD wAlias, char* pOut, DWORD dwOutLen);
    void ReleaseStoredConnect();
    BOOL IsMqtt5() const { return m_stConnect.byStandardMQTT == 2 ? TRUE : FALSE; }
    const BYTE* FieldOf(const INTER_MQTT_FRAME* pFrame, const INTER_MQTT_SLOT& stSlot) const;

    char m_szRemoteIP[MQTT_ADDR_TEXT_LEN] = {0};
    WORD m_wRemotePort = 0;
    char m_szLocalIP[MQTT_ADDR_TEXT_LEN] = {0};
    WORD m_wLocalPort = 0;
    VDL_Mutex m_SendMutex;
    VDL_Mutex m_AliasMutex;
    /* The identifier texts and the key record: written on the worker or by the owner, read by the
     * keep-alive's error event too. */
    VDL_Mutex m_TextMutex;
    BOOL m_bResource = FALSE;
    std::atomic<BOOL> m_bCloseCallBack{FALSE};
    std::atomic<DWORD> m_dwTimeoutLimitCount{1};
    std::atomic<DWORD> m_dwRecvTimeOutCount{0};
    std::atomic<BOOL> m_bNoPingResp{FALSE};
    int m_iTimerProxyID = -1;
    std::atomic<DWORD> m_dwLastError{0};
    CMqttParser m_Parser;
    std::atomic<int> m_enumState{ENUM_MQTT_STATE_INIT};
    INTER_MQTT_FRAME m_stConnect;
    std::atomic<BYTE> m_byOwnerByte{0};
    char m_szClientID[MQTT_MAX_CONNECT_FIELD_LEN + 1] = {0};
    char m_szUserName[MQTT_MAX_CONNECT_FIELD_LEN + 1] = {0};
    CMqttAuthenticator* m_pAuthenticator = nullptr;
    std::atomic<DWORD> m_dwOwnerFlag{0};
    std::atomic<BOOL> m_bKeySet{FALSE};
    INTER_MQTT_SESSION_KEY m_stKey;
    std::atomic<MQTT_TOPIC_FILTER_CB> m_fnTopicFilter{nullptr};
    std::atomic<BOOL> m_bReAuth{FALSE};
    std::map<WORD, std::string> m_mapTopicAlias;
    /* The Topic Alias Maximum this session's CONNACK announced: a client may set no alias above it. */
    std::atomic<WORD> m_wTopicAliasMax{0};
    std::atomic<BOOL> m_bRunning{FALSE};
    std::atomic<BOOL> m_bServerClosed{FALSE};
    /* After the peer closed or failed: nothing more is received, no further work is posted. */
    std::atomic<BOOL> m_bRecvEnded{FALSE};
    std::atomic<BOOL> m_bPreSession{FALSE};
    UINT64 m_qwAcceptTick = 0;
    void* m_hRelatedPool = nullptr;
    int m_iThreadIndex = 0;
    std::atomic<int> m_iPostTaskCount{0};
};

/* The same session over TLS: a TLS link and unencrypted PUBLISH payloads towards the client. */
class CStandMqttTLSServerSession : public CMqttServerSession {
public:
    int SendPublish(const BYTE* pData, DWORD dwDataLen) override;

protected:
    const char* ClassName() const override { return "CStandMqttTLSServerSession"; }
    BOOL ReadsPlainSocket() const override { return FALSE; }
    void FillLinkCond(INTER_LINK_COND* pCond, INTER_MQTT_SERVER_PARAM* pParam) override;
};

} // namespace Marlo

#endif
