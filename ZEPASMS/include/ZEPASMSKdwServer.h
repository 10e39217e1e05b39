/* The KDW listen server (link mode 8): one KDW server link receives every peer's datagrams; each is
 * copied into a packet block and queued for one of the workers, chosen by the peer's address so that
 * one peer's datagrams are handled in order by one worker at a time. A peer gets a session when a
 * datagram that may open one arrives (a ZEPA session-ID header or a KALO SDP packet). */
#ifndef ZEPASMS_KDW_SERVER_H
#define ZEPASMS_KDW_SERVER_H

#include "CoreSMSGlobalCtrl.h"
#include "CoreSMSServer.h"
#include "RWLock.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>

#define INTER_KDW_PACKET_DATA_LEN 1500
#define INTER_KDW_WORKER_NUM 10
#define INTER_KDW_MAX_PACKET_NUM 20000
#define INTER_KDW_WORKER_STACK 0x20000
/* Receive buffer of the listener's socket, bytes. */
#define INTER_KDW_RECV_BUFFER (4u << 20)

/* One received datagram. */
typedef struct INTER_KDW_PACKET {
    BYTE byData[INTER_KDW_PACKET_DATA_LEN];
    DWORD dwDataLen;
    DWORD dwStatus;
    char szIP[128];
    WORD wPort;
} INTER_KDW_PACKET;

namespace NETTirel {

class CZEPASMSKdwServer : public CCoreSMSServer {
public:
    CZEPASMSKdwServer();
    ~CZEPASMSKdwServer() override;

    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override;
    BOOL StartServer() override;
    int RecvDataCallback(INTER_R_LINK_DATA* pStruData) override;

    /* Whether a peer's datagram may open a session. */
    static BOOL CheckSDPInfo(const INTER_KDW_PACKET* pPacket);
    /* Removes the peer's key from the map (its session stops). */
    BOOL DeletePreviewSession(const char* szIndex);

    /* DeletePreviewSession of the KDW listener at iServerHandle, when one runs there: a session that
     * stops leaves its listener's map this way. */
    static BOOL DeletePreviewSessionOf(int iServerHandle, const char* szIndex);

    /* Datagrams refused for their length, and blocks queued now (for tests and the host's figures). */
    DWORD GetOversizeCount() const { return m_dwOversize.load(); }
    DWORD GetQueuedCount() const { return m_dwQueued.load(); }
    /* The queue limit from now on (0: the default); tests lower it. */
    static void SetMaxPacketNum(DWORD dwMax);

protected:
    const STREAM_SERVER_STEPS& GetSteps() const override;
    /* What the server link is made with beyond the address, the owner and the callback. */
    virtual void FillLinkCond(INTER_SERVER_LINK_COND* pCond);
    /* The session type of the peers. */
    virtual DWORD SessionType() const;

private:
    struct WORKER {
        VDL_Mutex mutex;
        VDL_Cond cond;
        std::deque<INTER_KDW_PACKET*> dequePacket;
        VDL_THREAD_T hThread = VDL_INVALID_THREAD;
        CZEPASMSKdwServer* pServer = nullptr;
    };

    static void* ProcessThread(void* pParam);
    BOOL ProcessRecvData(WORKER* pWorker);
    void HandlePacket(INTER_KDW_PACKET* pPacket);
    int CreateKDWSession(const char* szKey, const INTER_KDW_PACKET* pPacket);
    BOOL CreateRecvThread();
    void StopThreads();
    void FreeQueued();
    BOOL IsRunning();
    WORKER* WorkerOf(const char* szIP, WORD wPort);
    void Register(BOOL bIn);

    std::map<std::string, int> m_mapSession;
    Marlo::CRWLock m_lockMap;
    std::atomic<DWORD> m_bStopThread;
    DWORD m_dwThreadNum;
    std::unique_ptr<WORKER[]> m_pWorkers;
    std::atomic<DWORD> m_dwQueued;
    DWORD m_dwMaxPacketNum;
    std::atomic<DWORD> m_dwOversize;
};

/* The KDW listener with link encryption 1: the same listener over a KDW-over-DTLS server link, with
 * the certificate files configured when it started, and KDW-over-DTLS sessions. */
class CZEPASMSKdwDtlsServer : public CZEPASMSKdwServer {
public:
    CZEPASMSKdwDtlsServer();
    ~CZEPASMSKdwDtlsServer() override;

    /* Takes the certificate files of the init configuration, then starts as the KDW listener. */
    BOOL Start(UINT64 qwStartParam) override;

protected:
    void FillLinkCond(INTER_SERVER_LINK_COND* pCond) override;
    DWORD SessionType() const override;

private:
    char m_szCertificate[CORE_SMS_PATH_FIELD_LEN];
    char m_szPrivateKey[CORE_SMS_PATH_FIELD_LEN];
    char m_szCACertificate[CORE_SMS_PATH_FIELD_LEN];
};

} // namespace NETTirel

#endif
