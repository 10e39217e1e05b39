/* The MQTT server's two member managers (sessions and listeners) and the listener itself. */
#ifndef MQTT_SERVER_MGR_H
#define MQTT_SERVER_MGR_H

#include "ComInterfaceCoreBase_Mqtt.h"
#include "InterRecords.h"
#include "MemberBase.h"
#include "MemberMgrBase.h"

#include <atomic>

#define MQTT_LISTEN_MGR_SIZE 32
#define MQTT_SERVER_MGR_DEFAULT_SIZE 65535
/* The keep-alive proxy's cycle, ms. */
#define MQTT_SERVER_PROXY_CYCLE 5000
/* Workers of the related pool the manager makes when the core configuration names none. */
#define MQTT_DEFAULT_RELATED_THREADS 8
#define MQTT_RELATED_IDLE_MS 10000
/* Connections that have not had their CONNECT accepted: at most this many at once, each for at most
 * this long (ms). */
#define MQTT_DEFAULT_MAX_PRE_SESSIONS 4096
#define MQTT_DEFAULT_PRE_SESSION_TIMEOUT 10000

namespace Marlo {

class CMqttServerMgr : public CMemberMgrBase {
public:
    explicit CMqttServerMgr(DWORD dwTotalNum);
    ~CMqttServerMgr() override;

    BOOL CheckResource() override;
    CMemberBase* NewMemoryObject(UINT64 qwCondition) override;

    /* The session handle, or -1. */
    int Create(INTER_MQTT_SERVER_PARAM* pServerParam);
    BOOL Destroy(int iMQTTHandle);
    int GetProxyID() const { return m_iTimeOutProxyID; }
    /* The real cycle of the keep-alive proxy, ms. */
    DWORD GetProxyCycle() const { return m_dwProxyCycle; }
    BOOL CheckHandle(int iMQTTHandle);

    /* The related pool and its thread count every session posts to (never 0 threads). */
    void* GetRelatedPool() const { return m_hRelatedPool; }
    DWORD GetRelatedThreadNum() const { return m_dwRelatedThreadNum; }

    /* Pre-session ledger: FALSE when the bound is reached. */
    BOOL EnterPreSession();
    void LeavePreSession();
    int GetPreSessionCount() const { return m_iPreSessions.load(); }
    DWORD GetPreSessionTimeout() const { return s_dwPreSessionTimeout.load(); }

    /* Settings read when a manager is made (cycle) or at each use (the others); 0 restores the default. */
    static void SetProxyCycle(DWORD dwCycleMs);
    static void SetPreSessionLimits(DWORD dwMaxCount, DWORD dwTimeOutMs);

private:
    BOOL CreateProxy(DWORD dwMaxNum);
    void DestroyProxy();
    BOOL TakeRelatedPool();

    int m_iTimeOutProxyID = -1;
    BOOL m_bInitSucc = FALSE;
    DWORD m_dwProxyCycle = MQTT_SERVER_PROXY_CYCLE;
    void* m_hRelatedPool = nullptr;
    DWORD m_dwRelatedThreadNum = 0;
    BOOL m_bOwnRelatedPool = FALSE;
    std::atomic<int> m_iPreSessions{0};
    static std::atomic<DWORD> s_dwProxyCycle;
    static std::atomic<DWORD> s_dwMaxPreSessions;
    static std::atomic<DWORD> s_dwPreSessionTimeout;
};

class CMqttListenSession : public CMemberBase {
public:
    CMqttListenSession() = default;
    ~CMqttListenSession() override;
    /* The start argument is the INTER_MQTT_LISTEN_PARAM*. */
    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override;
    int GetListenHandle() const { return m_iListenHandle.load(); }
    static int ServerDataCallBack(void* pUser, INTER_R_LINK_DATA* pData);

private:
    void CleanupResource();

    DWORD m_dwSendTimeOut = 0;
    DWORD m_dwAliveTimeOut = 0;
    DWORD m_dwIntervalTime = 0;
    MQTT_SERVER_MSG_CB m_fnCB = nullptr;
    void* m_pUser = nullptr;
    std::atomic<int> m_iListenHandle{-1};
    std::atomic<BOOL> m_bRunning{FALSE};
};

class CMqttListenMgr : public CMemberMgrBase {
public:
    CMqttListenMgr() : CMemberMgrBase(MQTT_LISTEN_MGR_SIZE) {}
    ~CMqttListenMgr() override = default;
    CMemberBase* NewMemoryObject(UINT64 qwCondition) override;
    int Create(INTER_MQTT_LISTEN_PARAM* pParam);
    BOOL Destroy(int iListenHandle);
};

} // namespace Marlo

#endif
