/* The RUDP socket dispatcher: owns one UDP socket and every connection on it (up to 20480 as a
 * server, one as a client), reads every datagram, accepts INITs within a flood limit, routes the rest
 * to the connection they name, delivers whole messages to its owner and drives sending. */
#ifndef ZVUDP_COMMAND_H
#define ZVUDP_COMMAND_H

#include "ZVSocket.h"
#include "ZVUdp.h"
#include "ZVUdpBase.h"
#include "ZVUdpGuard.h"

#include <atomic>

#define ZVUDP_SEND_THREADS 32
#define ZVUDP_MAX_LINKS 20480
#define ZVUDP_SYN_RING 10000
#define ZVUDP_INIT_FLOOD_COUNT 20
#define ZVUDP_INIT_FLOOD_MS 200
#define ZVUDP_RECV_POLL_MS 200
#define ZVUDP_SEND_PASS_MS 80
#define ZVUDP_SEND_PASS_MIN_MS 1
#define ZVUDP_INIT_REPEAT_MS 300
#define ZVUDP_DGRAM_BUF 8192
/* Datagrams the receive thread takes per wake-up; each connection acknowledges once per batch. */
#define ZVUDP_RECV_BATCH 16
#define ZVUDP_SOCK_BUF (1 << 20)

namespace Marlo {

class CZVUdpCommand : public CZVUdpBase {
public:
    CZVUdpCommand();
    ~CZVUdpCommand() override;

    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override;
    int ShutDown(int iHow) override;
    int Bind(const ZVUDP_SOCKADDR* pstAddr) override;
    int ConnectRemote(const ZVUDP_SOCKADDR* pstAddr, int nTimeOut) override;
    int Listen(void* pUser, ZVUDP_RECV_CB fnRecvCB) override;
    int SendFin() override;
    int SendTo(const BYTE* pBuf, int iBufLen, const ZVUDP_SOCKADDR* pstAddr, int nTimeOut) override;
    BOOL SetSockBuffSize(int iSndBuffSize, int iRcvBuffSize) override;
    int RecvFrom(BYTE* pBuf, int iBufCount, ZVUDP_SOCKADDR* pstAddr, int nTimeOut) override;
    VDL_SOCKET GetSocket() override { return m_oZVSocket.GetSocket(); }
    /* The INIT loop of a client with the connection already made. */
    int ConnectRemote(int nTimeOut);

    /* 0, or -1 when the data-transfer thread cannot start. */
    int SetRecvFun(ZVUDP_RECV_CB fnRecvCB, void* pUser);
    BOOL CloseConnect();
    CZVSocket& Socket() { return m_oZVSocket; }
    /* Empties the table slot holding the handle: 1 when it was there. */
    BOOL DeleteHandle(int iZVUDPHandle);
    int GetLocalPort() const { return m_oZVSocket.GetLocalPort(); }
    /* Datagrams dropped as malformed. */
    DWORD GetMalformedCount() const { return m_dwMalformed.load(); }
    DWORD GetLinkCount() const { return m_dwLinkCount.load(); }
    /* The handle of the connection in table slot 0 (a client's), or -1. */
    int GetClientHandle() const { return m_aiZVUDPHandle[0].load(); }
    /* The dispatcher whose thread is the calling one, or -1. */
    static int CurrentThreadOwner();

private:
    struct SEND_THREAD_PARAM {
        CZVUdpCommand* pThis;
        int iIndex;
    };
    static void* RecvThreadProc(void* pParam);
    static void* DataTransThreadProc(void* pParam);
    static void* SendThreadProc(void* pParam);
    void RecvLoop();
    void DataTransLoop();
    void SendLoop(int iIndex);
    int StartRecvThread();
    void StopRecvThread();
    int CreateDataTransThread();

    void ProcessDatagram(const BYTE* pData, int iLen, const VDL_SOCKADDR* pFrom);
    void ProccessRUDPData(const BYTE* pData, int iLen, const ZVUDP_SOCKADDR& stFrom);
    /* A connection that took DATA acknowledges it: at the end of the receive thread's batch, or now. */
    void AckLater(int iHandle, CZVUdp* pConn);
    void FlushAcks();
    void ProcessInit(const ZVUDP_PACKET_INFO& stInfo, const BYTE* pData, const ZVUDP_SOCKADDR& stFrom);
    /* The flood window: TRUE when the INIT may go on. */
    BOOL TakeInit(DWORD dwNow);
    /* TRUE when these 12 bytes were seen recently; otherwise they are remembered. */
    BOOL SynSeen(const BYTE* pSyn);
    void DeliverRaw(const BYTE* pData, int iLen, const ZVUDP_SOCKADDR& stFrom);
    void SendInvalid(const ZVUDP_PACKET_INFO& stInfo, const ZVUDP_SOCKADDR& stFrom);
    /* The connection of this dispatcher at the handle, under the guard the caller holds. */
    CZVUdp* OwnConnection(const CRWGuard& guard) const;

    int CreateZVObj(const ZVUDP_SOCKADDR& stAddr, BYTE byVersion, WORD wRemoteSessionId, DWORD dwRecognizeCode);
    int FindZVUdpId(const ZVUDP_SOCKADDR& stAddr, int* piSlot);
    void CloseZVObj(int iZVUDPHandle, BOOL bCloseThread);
    int CreateSendThread(int iSlot);
    void StoreRecvData(int iZVUDPHandle, CZVUdp* pConn);
    int GetRecvDataSessionId();
    void CheckDoKeepLive(DWORD dwNow);
    int DirectSendTo(const BYTE* pBuf, int iBufLen, const ZVUDP_SOCKADDR* pstAddr);

    std::atomic<BOOL> m_bStop;
    std::atomic<BOOL> m_bStopRecv;
    std::atomic<BOOL> m_bStopDataTrans;
    VDL_Mutex m_csLock;
    VDL_Sema m_hSem;
    CZVSocket m_oZVSocket;
    int m_iLinkMode;
    int m_iMaxLinkNum;
    std::atomic<VDL_THREAD_T> m_hThread; /* also read by the receive thread itself */
    std::atomic<ZVUDP_RECV_CB> m_fnRecvCB;
    std::atomic<void*> m_pUser;
    VDL_THREAD_T m_ahSendThread[ZVUDP_SEND_THREADS];
    SEND_THREAD_PARAM m_astSendThreadParam[ZVUDP_SEND_THREADS];
    std::atomic<BOOL> m_bStopSend;
    std::atomic<int> m_aiZVUDPHandle[ZVUDP_MAX_LINKS];
    VDL_Mutex m_csLinkLock;
    std::atomic<DWORD> m_dwLinkCount;
    BYTE m_byRecvBuf[ZVUDP_MAX_MESSAGE];
    BYTE m_abyDgramBuf[ZVUDP_RECV_BATCH][ZVUDP_DGRAM_BUF];
    /* The receive thread's: connections owing an acknowledgement for the batch it is working on. */
    int m_aiAckDue[ZVUDP_RECV_BATCH];
    int m_iAckDueCount;
    /* Connections with new data, each at most once (its queued flag): a ring that cannot overflow. */
    int m_aiRecvDataSession[ZVUDP_MAX_LINKS];
    int m_iRecvDataHead;
    int m_iRecvDataCount;
    VDL_THREAD_T m_hDataTransThread;
    BYTE m_abySynData[ZVUDP_SYN_RING][ZVUDP_HEAD_LEN];
    int m_iSynDataIndex;
    DWORD m_dwInitCount;
    DWORD m_dwInitTick;
    DWORD m_dwKeepLiveCheckTick;
    int m_iAf;
    std::atomic<DWORD> m_dwMalformed;
    std::atomic<BOOL> m_bFirstRecv;
};

} // namespace Marlo

#endif
