/* The KDW-over-DTLS server link: a KDW server link whose devices wrap their KDW datagrams in DTLS.
 * A stateless cookie gate on the shared socket answers every ClientHello without a valid cookie, so
 * nothing exists for a device before it has shown it receives at its own address; an admitted device
 * gets a loopback route (CServerRoute), a peer entry and a DTLS session that a worker pool shakes
 * hands with and reads. The owner sees one KDW event per decrypted datagram, as from the KDW link. */
#ifndef SERVER_LINK_KDW_DTLS_H
#define SERVER_LINK_KDW_DTLS_H

#include "OpenSSLAPI.h"
#include "ServerLinkKDW.h"
#include "ServerRoute.h"
#include "VDL_Classes.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>

#define INTER_DTLS_PEER_NUM 128
/* The device key "%s:%d" of address text and port. */
#define INTER_DTLS_KEY_LEN 32
#define INTER_DTLS_POOL_THREADS 32
#define INTER_DTLS_POOL_IDLE_MS 60000
#define INTER_DTLS_POOL_STACK 0x20000
#define INTER_DTLS_RECV_LEN 0x8000
/* A handshake that has not finished this long after its device was admitted is given up (ms). */
#define INTER_DTLS_HANDSHAKE_TIMEOUT 10000
/* A peer that sent nothing for this long has gone away: its session and route are removed (ms). */
#define INTER_DTLS_IDLE_TIMEOUT 60000

namespace Marlo {

class CSSLTransInterface;

class CServerLinkKDWDTLS : public CServerLinkKDW {
public:
    CServerLinkKDWDTLS();
    ~CServerLinkKDWDTLS() override;

    BOOL Start(UINT64 qwStartParam) override;
    /* Receive thread, workers and route thread ended; every session and route freed. 1. */
    BOOL Stop() override;
    /* SSL_write to the device's session: the bytes written, or -1 with error 8. */
    int SendData(const INTER_SERVER_SEND_DATA* pSendData) override;
    BOOL OpenLink() override;
    /* Workers and the route thread end before the listening socket closes: both send through it. */
    void CloseLink() override;
    void RecvData() override;

    /* Drops the device's route and DTLS session (its entry is free again); 1 when it had a session. */
    BOOL DelDtlsClient(const VDL_SOCKADDR* pDevice);

    /* What the gate did with datagrams from devices without a route. */
    UINT64 GetHelloVerifyCount() const { return m_qwHelloVerify.load(); }
    UINT64 GetAdmitCount() const { return m_qwAdmit.load(); }
    UINT64 GetGateDropCount() const { return m_qwGateDrop.load(); }
    /* Entries taken (in handshake or with a session), routes, and sessions made so far. */
    int GetPeerCount();
    size_t GetRouteCount();
    UINT64 GetSessionsMade() const { return m_qwSessionsMade.load(); }
    UINT64 GetHandshakesFailed() const { return m_qwHandshakeFailed.load(); }

    /* Time-outs from now on (0: the default); tests shorten them. */
    static void SetHandshakeTimeOut(DWORD dwMs);
    static void SetIdleTimeOut(DWORD dwMs);

private:
    enum { PEER_FREE = 0, PEER_HANDSHAKE = 1, PEER_READY = 2, PEER_CLOSING = 3 };
    struct PEER {
        VDL_Mutex mutex; /* serialises all work on pSSL */
        std::atomic<int32_t> iState{PEER_FREE};
        std::atomic<DWORD> dwGeneration{0};
        /* read jobs: 0 none, 1 one queued or running, 2 more datagrams came while it ran */
        std::atomic<int32_t> iJob{0};
        std::atomic<UINT64> qwLastTick{0};
        UINT64 qwAdmitTick = 0;
        SSL* pSSL = nullptr;
        VDL_SOCKET sockOut = VDL_INVALID_SOCKET;
        VDL_SOCKADDR struDevice{};
        char szKey[INTER_DTLS_KEY_LEN + 1] = {0};
    };
    struct INTER_DTLS_LINK_MSG;

    BOOL CreateSSLCTX();
    void StopPool();
    void FreeAllPeers();
    void HandleDatagram(const BYTE* pData, int iLen, const VDL_SOCKADDR* pFrom);
    void SweepIdle();
    int FindPeer(const VDL_SOCKADDR* pDevice, DWORD* pdwGeneration);
    int ClaimPeer(const std::string& strKey);
    void ReleasePeer(int iIndex);
    /* Under the entry's mutex: the session shut down and freed. */
    void FreePeerSession(PEER* pPeer, BOOL bNotify);
    void RemovePeer(int iIndex, DWORD dwGeneration);
    BOOL PostJob(int iType, int iIndex);
    void SchedulePeer(int iIndex);
    void AcceptProcess(int iIndex);
    BOOL RunHandshake(PEER* pPeer, UINT64 qwDeadline);
    void ReadProcess(int iIndex);
    /* Reads what waits on the entry's session; false when the cap was reached with more to read. */
    BOOL DrainPeer(int iIndex, BYTE* pBuf);

    static int ServerDTLSCreate(void* pUser, VDL_SOCKET sockOut, const VDL_SOCKADDR* pDevice);
    int CreateServerDTLSLocal(VDL_SOCKET sockOut, const VDL_SOCKADDR* pDevice);
    static void SendServerDTLSDataStatic(void* pUser, const BYTE* pData, int iLen, const VDL_SOCKADDR* pDevice);
    static int PostDataToDTLSStatic(void* pUser, const VDL_SOCKADDR* pDevice);
    static void DTLSThreadPoolProcess(void* pParam);
    static int GenerateCookie(SSL* pSSL, unsigned char* pCookie, unsigned int* puLen);
    static int VerifyCookie(SSL* pSSL, const unsigned char* pCookie, unsigned int uLen);

    VDL_THREADPOOL_T m_hPool;
    std::atomic<int32_t> m_bPoolStop;
    std::unique_ptr<CServerRoute> m_pServerRoute;
    CSSLTransInterface* m_pSSLTrans;
    VDL_Mutex m_csMapLock; /* guards m_mapPeer, claims and releases of entries */
    std::map<std::string, int> m_mapPeer;
    std::unique_ptr<PEER[]> m_pPeers;
    std::atomic<DWORD> m_dwOpenSSLVersion;
    VDL_SOCKADDR m_struLocal;
    UINT64 m_qwLastSweep;
    std::atomic<UINT64> m_qwHelloVerify;
    std::atomic<UINT64> m_qwAdmit;
    std::atomic<UINT64> m_qwGateDrop;
    std::atomic<UINT64> m_qwSessionsMade;
    std::atomic<UINT64> m_qwHandshakeFailed;
};

} // namespace Marlo

#endif
