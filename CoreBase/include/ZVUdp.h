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
/* Acknowledgements a connection holds before they leave in one system call (a receive batch). */
#define ZVUDP_ACK_BATCH 16
/* Reordering allowance (us) before any round trip was measured, and its least value. */
#define ZVUDP_REORDER_INIT_US 3000
#define ZVUDP_REORDER_MIN_US 250
/* The least round trip is kept per period (ms), over this period and the one before. */
#define ZVUDP_RTT_PERIOD_MS 1000
/* Named units above a unit that prove it lost on a path seen to reorder less (as TCP's three
 * duplicate acknowledgements). */
#define ZVUDP_OVERTAKE_MIN 3
/* In-order advances watched before order counts as a proof of loss: at heavy loss nearly every
 * advance fills a gap and says nothing of order, so the first ones must do. */
#define ZVUDP_OVERTAKE_SAMPLES 1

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
    /* Sends the acknowledgements owed for DATA taken since the last call in one system call
     * (receive thread). */
    void FlushAck();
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

    /* How units were resent: found missing by the acknowledgements' highest-seen numbers, found
     * at the in-order point or by the time-out, and resends seen to be needless (a lower bound:
     * only those answered too soon to be the resend's answer). */
    struct ResendStats {
        DWORD dwSackResends;
        DWORD dwByOrder; /* of them, for being overtaken by too many named units */
        DWORD dwInOrderResends;
        DWORD dwSpurious;
        DWORD dwReorderUs; /* the reordering allowance now */
        DWORD dwRttMinUs;
    };
    ResendStats GetResendStats();

    /* For tests: the RTO and where the next unit's sequence starts. */
    DWORD GetRTO();
    void SetSendSeq(DWORD dwSeq);
    void SetNeedSeq(DWORD dwSeq);

private:
    int DoData(const BYTE* pData, int iLen, const ZVUDP_PACKET_INFO& stInfo, BOOL* pbNewData, int* piDataNum);
    /* Takes the peer's in-order point, from an ACK or carried by DATA; TRUE when the window moved
     * (new units then leave at once when bSendNew). */
    BOOL DoAckSeq(DWORD dwAckSequence, BOOL bFromAck, BOOL bSendNew);
    void DoAck(const ZVUDP_PACKET_INFO& stInfo);
    void UpdateRTT(DWORD dwSequence);
    /* How long after its last send a unit proved missing goes again (under m_csLock). */
    int32_t ResendGapMs() const;
    /* The wait before the next send of a unit already sent iSendCount times. */
    static int32_t BackedOff(int32_t iBase, int iSendCount);
    /* Builds the acknowledgement of the DATA just taken into the connection's batch. */
    void QueueAck();
    /* Units the acknowledgements prove missing are resent at once (RACK-like, see ZVUdp.cpp). */
    void SackResend(DWORD dwMaxSequence);
    /* A round-trip sample in microseconds for the reordering allowance (under m_csLock). */
    void RttSampleUs(DWORD dwUs, DWORD dwNowMs);
    /* What the units an ACK puts in order tell of the path: round trip and reordering. */
    void LearnFromInOrder(DWORD dwAckSequence);
    /* A unit arrived after iNamedAbove units above it (under m_csLock). */
    void SeeOvertaken(int iNamedAbove, DWORD dwNowMs);
    /* How many named units may overtake one before it counts as lost (under m_csLock). */
    int OvertakeLimit() const;
    /* The reordering allowance in microseconds (under m_csLock). */
    DWORD ReorderUs() const;
    /* The shortest round trip seen lately in microseconds, 0 before any (under m_csLock). */
    DWORD RttMinUs() const;
    /* A resent unit now known held: counted needless when its answer came sooner than half the
     * least round trip after the resend (so it answered an earlier copy). */
    void CheckSpurious(const ZVUDP_SEND_BLOCK* pBlock, DWORD dwNowUs);
    static DWORD NowUs();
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
    /* Receive thread only: the acknowledgements owed, and whether the last closes a gap (it then
     * goes twice). */
    BYTE m_abyAck[ZVUDP_ACK_BATCH][ZVUDP_ACK_LEN];
    int m_iAckCount;
    BOOL m_bAckTwice;
    BOOL m_bAckOwed;                   /* DATA taken since the last acknowledgement built */
    std::atomic<DWORD> m_dwPeerMaxSeq; /* highest unit the peer's ACKs said it holds */
    std::atomic<DWORD> m_dwSackResends;
    std::atomic<DWORD> m_dwOrderResendsTotal;
    std::atomic<DWORD> m_dwInOrderResends;
    std::atomic<DWORD> m_dwSpurious;
    /* Under m_csLock: the least round trip (us) of this period and the one before, and the mean
     * excess over it (x 8). */
    DWORD m_adwRttMinUs[2];
    DWORD m_dwRttExcessUs8;
    DWORD m_dwRttPeriodMs;
    int m_iRttSamplesUs;
    /* Under m_csLock: the most named units seen to overtake one, this period and the one before. */
    int m_aiOvertaken[2];
    DWORD m_dwOvertakePeriodMs;
    int m_iOrderResends;  /* resends for order since the margin last widened */
    int m_iOrderSpurious; /* of them, answered too soon to have been needed */
    int m_iOvertakeSamples;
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
