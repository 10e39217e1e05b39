/* The sending half of the stream mode: connects with SYN, keeps each DATA packet in a send ring until
 * an ACK shows it arrived, and retransmits on its own thread (fast resend and an RTO from RTT samples). */
#ifndef ZV_CLIENT_STREAM_H
#define ZV_CLIENT_STREAM_H

#include "ComInterfaceZVUdp.h"
#include "VDL.h"
#include "VDL_Classes.h"
#include "ZVUdpStreamWire.h"

#include <atomic>

namespace Marlo {

/* The largest payload the sender takes: what fits one datagram the receiving side reads. */
#define ZVCLIENT_MAX_PAYLOAD (ZVUDP_STREAM_RECV_BUF - ZVUDP_STREAM_HEAD_LEN)
#define ZVCLIENT_RING_DEFAULT 0x200000
/* Last error of a block refused because the send ring is full. */
#define ZVCLIENT_RING_FULL 10009

/* Sends one datagram: bytes sent or -1 with errno set (tests replace it). */
typedef int (*ZVCLIENT_SEND_FN)(VDL_SOCKET s, const void* pBuf, int iLen, const VDL_SOCKADDR* pTo);

class CZVClientStream {
public:
    CZVClientStream();
    virtual ~CZVClientStream();
    CZVClientStream(const CZVClientStream&) = delete;
    CZVClientStream& operator=(const CZVClientStream&) = delete;

    /* Four counters: bytes in the ring, acknowledged, sent, dropped; answers 0. */
    virtual int GetStatistics(DWORD* pOut);

    void SetSocket(VDL_SOCKET s) { m_socketUDP = s; }
    void SetRemoteAddr(const VDL_SOCKADDR& stAddr) { m_stPeer = stAddr; }
    void SetSendFunction(ZVCLIENT_SEND_FN fn) { m_fnSend = fn; }
    int Start();
    /* Joins the thread and frees the ring; the socket belongs to the link, which closes it. */
    int Stop();
    int ConnectRemote(WORD wLocalLink, DWORD dwRecognizeCode, int nTimeOut);
    int ParseSynRet(const BYTE* pData, int iLen);
    WORD GetRemoteLinkId() const { return m_wRemoteLink; }
    BOOL IsConnected() const { return m_bHadSendData.load() ? TRUE : FALSE; }
    /* Packet length taken, or 0 (last error 17 bad block, 10009 ring full, 8 send failed). */
    int SendVideoData(const BYTE* pData, DWORD dwLen);
    int ParseAck(const BYTE* pData, int iLen);
    void SetAjustParam(DWORD dwSendWndMax, DWORD dwOneSendWnd, DWORD dwResendCountMax, DWORD dwMaxGoBackTime);
    void SetBitrate(DWORD dwBitrate);
    void StopResend() { m_bResendStop = 1; }
    DWORD GetRTO() const { return m_dwRTO.load(); }
    DWORD GetSendWndMax() const { return m_dwSendWndMax; }

private:
    /* The storage head in front of each packet in the ring (28 bytes). */
    struct EntryHead {
        WORD wLen;
        BYTE byState;
        BYTE bySendCount;
        DWORD dwSeq;
        DWORD dwNeedResendTime;
        int32_t iLastSend;
        BYTE byNoSample;
        BYTE bySampled;
        BYTE abyPad[2];
        DWORD dwType;
        int32_t iFirstSend;
    };
    static_assert(sizeof(EntryHead) == 28, "ring entry head");

    static void* ThreadProc(void* pParam);
    void Run();
    static int32_t Now();
    EntryHead GetHead(DWORD dwOff) const;
    void PutHead(DWORD dwOff, const EntryHead& st);
    int SendRaw(const BYTE* pData, int iLen, const char* szWhere);
    int PutDataToRBufEnd(const BYTE* pPacket, DWORD dwLen);
    int SendEntry(DWORD dwOff);
    void UpdateSendStatus(DWORD dwOff);
    void UpdateRTT(DWORD dwSeq);
    void FastResend();
    int CopyAckTable(DWORD* pTable, DWORD* pNum);
    void RemoveAfterRecvSeq();
    void CheckAndResendData();
    void ApplyBitrateTable(DWORD dwAverage);

    std::atomic<int> m_bStop{1};
    VDL_SOCKET m_socketUDP = VDL_INVALID_SOCKET;
    ZVCLIENT_SEND_FN m_fnSend;
    VDL_Mutex m_oSendBuf; /* the ring and the counters of its entries */
    BYTE* m_pRSendBuf = nullptr;
    DWORD m_dwRBufSize = ZVCLIENT_RING_DEFAULT; /* applies from the next Start */
    DWORD m_dwRBufAlloc = 0;                    /* size of the ring that exists */
    DWORD m_dwRBufDataLen = 0;
    DWORD m_dwSequence = 0;
    DWORD m_dwSendWndMax = 25;
    DWORD m_dwResendCountMax = 3;
    DWORD m_dwOneSendWnd = 5;
    DWORD m_dwMaxGoBackTime = 500;
    DWORD m_dwInFlight = 0;
    DWORD m_dwResent = 0;
    VDL_THREAD_T m_hThread = VDL_INVALID_THREAD;
    VDL_Mutex m_csACK;
    DWORD m_wACKNum = 0;
    DWORD m_adwACK[ZVUDP_STREAM_ACK_MAX];
    BYTE m_abyPacket[ZVUDP_STREAM_RECV_BUF];
    std::atomic<int> m_bHadSendData{0};
    std::atomic<WORD> m_wRemoteLink{0xFFFF};
    VDL_SOCKADDR m_stPeer;
    std::atomic<DWORD> m_dwRecognizeCode{0};
    std::atomic<int> m_bResendStop{0};
    DWORD m_dwNeedSeq = 0;
    DWORD m_dwSRTT = 0;
    DWORD m_dwMDev = 0;
    DWORD m_dwMDevMax = 0;
    DWORD m_dwRTTVar = 0;
    int32_t m_iRTTPeriod = 0;
    std::atomic<DWORD> m_dwRTO{300};
    DWORD m_dwBitrateAvg = 0;
    VDL_SEM_T m_SemSignal = nullptr;
    DWORD m_adwStat[4] = {0, 0, 0, 0};
};

} // namespace Marlo

#endif
