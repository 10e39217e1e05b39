/* One RUDP connection on a dispatcher's socket: its send list and receive window, acknowledgements,
 * retransmission of the oldest unit after its time-out, the round-trip estimate, keep-alive and close.
 * It never reads the socket: the dispatcher hands it every datagram addressed to it. */
#ifndef ZVUDP_H
#define ZVUDP_H

#include "ZVSocket.h"
#include "ZVUdpBase.h"
#include "ZVUdpQueue.h"
#include "ZVUdpWire.h"

#include <atomic>

/* Units in flight beyond the peer's last acknowledged needed number. */
#define ZVUDP_SEND_WINDOW 127
/* A unit is given up (and the connection closed) when its send count reaches this. */
#define ZVUDP_MAX_SEND_COUNT 128
#define ZVUDP_INIT_RTO 300
#define ZVUDP_MAX_RTO 500
/* The least variance the time-out allows for (ms): above a loaded host's scheduling delays, far below
 * a wide-area 200 ms floor that would stall a connection at every lost tail unit. */
#define ZVUDP_MIN_RTTVAR 30
#define ZVUDP_FAST_RESEND_SLACK_MS 1
#define ZVUDP_FAST_RESEND_REORDER_MS 3
/* An ACK whose highest seen unit is this far past its in-order one marks the next unit lost. */
#define ZVUDP_FAST_RESEND_BEYOND 3
/* What SendProcess answers when no resend is pending. */
#define ZVUDP_RESEND_IDLE 0xFFFFFFFFu

namespace Marlo {

/* How a dispatcher sets a connection up right after creating it. */
typedef struct ZVUDP_CONN_SETUP {
    int iLinkMode;
    BYTE byVersion;
    WORD wRemoteSessionId;
    DWORD dwRecognizeCode;
    int iFatherLink;
    VDL_SOCKET hSocket;
    int iLocalPort;
    ZVUDP_SOCKADDR stPeer;
} ZVUDP_CONN_SETUP;

class CZVUdp : public CZVUdpBase {
public:
    CZVUdp();
    ~CZVUdp() override;

    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override;
    int ShutDown(int iHow) override;
    int SendFin() override;
    /* Queues one message (at most 8192 bytes) and sends what the window allows: iBufLen, or -1. */
    int SendTo(const BYTE* pBuf, int iBufLen, const ZVUDP_SOCKADDR* pstAddr, int nTimeOut) override;
    int GetFatherLink() override { return m_iFatherLink.load(); }
    VDL_SOCKET GetSocket() override { return m_oZVSocket.GetSocket(); }

    void Setup(const ZVUDP_CONN_SETUP& stSetup);
    /* The dispatcher destroys the connection itself: its Stop leaves the dispatcher's table alone. */
    void SkipFatherOnStop() { m_bSkipFather.store(TRUE); }
    /* One datagram (already checked by ZVUdp_ParseDatagram): 0, or -1. *piDataNum: new in-order units. */
    int ManageRecvData(const BYTE* pData, int iLen, const ZVUDP_PACKET_INFO& stInfo, BOOL* pbNewData, int* piDataNum);
    /* Sends the acknowledgement that DATA taken since the last one is owed. */
    void FlushAck()
    {
        if (m_bAckDue.exchange(FALSE)) {
            SendAck();
            if (m_bAckTwice.exchange(FALSE)) {
                SendAck();
            }
        }
    }
    /* The keep-alive check at tick dwNow. */
    void CheckDoKeepLive(DWORD dwNow);
    BOOL IsTimeout() const { return m_bTimeout.load(); }
    BOOL IsFin() const { return m_bFin.load(); }
    BOOL IsPeerGone() const { return m_bRecvFin.load(); }
    void CallBackLinkClose(int iHandle, ZVUDP_RECV_CB fnRecvCB, void* pUser);
    /* Delivers every whole message waiting. */
    void CallBackRecvData(BYTE* pBuf, int iBufSize, int iHandle, ZVUDP_RECV_CB fnRecvCB, void* pUser);
    int RecvFromWithTimeOut(BYTE* pBuf, int iBufSize, ZVUDP_SOCKADDR* pstAddr, int nTimeOut);
    BOOL HasWholeMessage() { return m_oRecvQueue.IsHaveWholePacket(); }
    /* Queued-once flag of the dispatcher's delivery queue: the previous value. */
    BOOL MarkQueued() { return m_bQueued.exchange(TRUE); }
    void ClearQueued() { m_bQueued.store(FALSE); }
    void PostSem() { m_hSem.Post(); }
    int WaitSem(DWORD dwMs) { return m_hSem.TimedWait(dwMs); }

    int SendInitData();
    int SendInitAckData();
    BOOL HaveRecvInitAck() const { return m_bHaveRecvInitAck.load(); }
    void SetRecognizeCode(DWORD dwCode) { m_dwRecognizeCode.store(dwCode); }
    DWORD GetRecognizeCode() const { return m_dwRecognizeCode.load(); }
    BOOL CheckAddr(const ZVUDP_SOCKADDR* pstAddr) const;
    BOOL CheckSameRemote(DWORD dwRecognizeCode) const;
    const ZVUDP_SOCKADDR& Peer() const { return m_stPeer; }
    /* Resend check, then first sends: the send thread's step. The milliseconds until the oldest
     * unit's resend is due (ZVUDP_RESEND_IDLE with nothing unacknowledged). */
    DWORD SendProcess();

    /* For tests: the RTO and where the next unit's sequence starts. */
    DWORD GetRTO();
    void SetSendSeq(DWORD dwSeq);
    void SetNeedSeq(DWORD dwSeq);

private:
    int DoData(const BYTE* pData, int iLen, const ZVUDP_PACKET_INFO& stInfo, BOOL* pbNewData, int* piDataNum);
    void DoAckSeq(DWORD dwAckSequence);
    void DoAck(const ZVUDP_PACKET_INFO& stInfo);
    void UpdateRTT(DWORD dwSequence);
    /* How long after its last send a unit proved missing goes again (under m_csLock). */
    int32_t ResendGapMs() const;
    /* The wait before the next send of a unit already sent iSendCount times. */
    static int32_t BackedOff(int32_t iBase, int iSendCount);
    int SendAck();
    int SendControl(BYTE byType, WORD wSessionId);
    void DoFin(const ZVUDP_PACKET_INFO& stInfo);
    void ParseInitAckData(const ZVUDP_PACKET_INFO& stInfo);
    void ParseInvalidData();
    void SendDataToSocket();
    DWORD ResendData();
    /* The peer holds units beyond the one it needs: that one is resent at once, at most once per
     * round trip, instead of after the retransmission time-out. */
    void FastResend(DWORD dwAckSequence);
    /* A unit was given up: the connection is closed and reported by the keep-alive sweep. */
    void GiveUp(DWORD dwSequence, int iSendCount);
    static DWORD NowMs();

    int m_iLinkMode;
    std::atomic<BOOL> m_bFin;
    VDL_Mutex m_csLock;
    VDL_Sema m_hSem;
    VDL_Sema m_hSendSem; /* posted when acknowledgements free the send list */
    CZVSocket m_oZVSocket;
    DWORD m_dwNeedSeq;
    std::atomic<DWORD> m_dwRemoteNeedSeq;
    DWORD m_dwMaxRecvSeq;
    CSndQueue m_oSndQueue;
    CRecvQueue m_oRecvQueue;
    std::atomic<BYTE> m_byVersion;
    BYTE m_byMaxVersion;
    std::atomic<WORD> m_wRemoteSessionId;
    BOOL m_bNotifiedNew;
    std::atomic<BOOL> m_bRecvFin;
    std::atomic<BOOL> m_bRecvFinRet;
    std::atomic<DWORD> m_dwKeepLiveTick;
    ZVUDP_SOCKADDR m_stPeer;
    std::atomic<int> m_iFatherLink;
    int m_iZVUDPHandle;
    std::atomic<DWORD> m_dwRecognizeCode;
    std::atomic<BOOL> m_bHaveRecvInitAck;
    std::atomic<BOOL> m_bTimeout;
    std::atomic<BOOL> m_bQueued;
    std::atomic<BOOL> m_bFirstSend;
    std::atomic<BOOL> m_bSkipFather;
    std::atomic<BOOL> m_bAckDue;
    std::atomic<BOOL> m_bAckTwice;     /* the owed acknowledgement closes a gap: it goes twice */
    std::atomic<DWORD> m_dwPeerMaxSeq; /* highest unit the peer's ACKs said it holds */
    /* Under m_csLock. */
    DWORD m_dwSRtt;
    DWORD m_dwMdev;
    DWORD m_dwMdevMax;
    DWORD m_dwRttVar;
    DWORD m_dwRttTime;
    DWORD m_dwRTO;
};

} // namespace Marlo

#endif
