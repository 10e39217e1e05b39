/* One stream's RTP receiver: packets go into a window slot by their extended sequence number, leave it
 * in order into the frame assembler, and what is missing is asked for (NACK) until it is given up and
 * skipped. Nothing leaves before the start of the stream is settled (a short time after the first
 * packet, or at once when the sender's report names the first packet), so that the first frame is
 * whole or dropped. The caller gives the clock, so the timers are tested without sleeping. Not locked:
 * the owner serialises every call. */
#ifndef KDW_RECEIVER_H
#define KDW_RECEIVER_H

#include "KDWos.h"

#include <stdint.h>
#include <vector>

namespace kdwos {

/* Where a receiver puts complete frames. */
class CFrameSink {
public:
    virtual ~CFrameSink() {}
    virtual void OnFrame(int iDataType, uint8_t* pData, uint32_t dwLen) = 0;
};

struct KDW_TUNING {
    uint32_t dwWindow = 1024;
    uint32_t dwNackMs = 20;
    uint32_t dwGiveUpMs = 3000;
    uint32_t dwReportMs = 1000;
    /* Nothing leaves before this long after the first packet: an earlier packet overtaken by it still
     * moves the start of the stream back. 0 starts at the first packet seen. */
    uint32_t dwSettleMs = 100;
    bool bNack = true;
};

/* The fixed part of an RTP packet (RFC 3550 5.1) once its header has been checked. */
struct RTP_VIEW {
    uint16_t wSeq;
    uint32_t dwTimestamp;
    uint32_t dwSSRC;
    uint8_t byPayloadType;
    bool bMarker;
    const uint8_t* pPayload;
    uint32_t dwPayloadLen;
};

/* Checks version, padding, CSRC count and extension against the bytes present. */
bool ParseRtp(const uint8_t* pData, uint32_t dwLen, RTP_VIEW* pView);

/* The sender information of an RTCP sender report (RFC 3550 6.4.1). */
struct RTCP_SR_VIEW {
    uint32_t dwSSRC;
    uint32_t dwTimestamp; /* RTP time of the report */
    uint32_t dwPacketCount;
    uint32_t dwOctetCount;
};

/* Whether a datagram of the stream is RTCP rather than RTP (payload type byte 192..223, RFC 5761 4). */
bool IsRtcp(const uint8_t* pData, uint32_t dwLen);
/* Walks an RTCP compound packet: false when a packet's length runs past the bytes present or its
 * version is not 2; otherwise true, with *pbFound telling whether it held a sender report (the first
 * one is taken). */
bool ParseSenderReport(const uint8_t* pData, uint32_t dwLen, RTCP_SR_VIEW* pView, bool* pbFound);

/* Largest frame assembled; a larger one is dropped and counted. */
constexpr uint32_t KDW_MAX_FRAME_LEN = 4u << 20;
/* Largest RTP packet taken. */
constexpr uint32_t KDW_MAX_PACKET_LEN = 1500;
constexpr uint32_t KDW_MAX_WINDOW = 8192;

class CKdwReceiver {
public:
    CKdwReceiver(int iDataType, const KDW_TUNING& struTuning, CFrameSink* pSink);

    /* One packet at qwNowMs: in-order frames go to the sink now. */
    void Input(const RTP_VIEW& struPacket, uint64_t qwNowMs);
    /* A sender report while the start is not settled: its packet count, sent just behind the last packet
     * of the frame of its RTP time, tells the stream's first sequence number. Reports of another source
     * are ignored; one that comes before any packet waits for the first. */
    void InputSenderReport(const RTCP_SR_VIEW& struReport, uint64_t qwNowMs);
    /* Gives up on packets missing too long (their frames are dropped) and drains what follows. */
    void Expire(uint64_t qwNowMs);
    /* Appends the NACK FCI entries (PID, BLP; RFC 4585 6.2.1) of the packets due to be asked for
     * again, at most dwMaxEntries; answers how many. */
    uint32_t CollectNacks(uint64_t qwNowMs, std::vector<uint32_t>* pEntries, uint32_t dwMaxEntries);
    /* The RTCP report block (RFC 3550 6.4.1) for this stream, 24 bytes; false before any packet. */
    bool BuildReportBlock(uint8_t* pBlock);

    bool HasSource() const { return m_bStarted; }
    bool IsSettled() const { return m_bSettled; }
    uint32_t GetSourceSSRC() const { return m_dwSSRC; }
    void FillStat(KDW_STAT* pStat) const;

private:
    enum SLOT_STATE : uint8_t { SLOT_EMPTY = 0, SLOT_PRESENT, SLOT_MISSING };
    struct SLOT {
        uint64_t qwExt = 0;
        SLOT_STATE enumState = SLOT_EMPTY;
        bool bNacked = false;
        bool bMarker = false;
        uint32_t dwTimestamp = 0;
        uint64_t qwMissingSince = 0;
        uint64_t qwLastNack = 0;
        std::vector<uint8_t> vecPayload;
    };

    uint64_t Extend(uint16_t wSeq) const;
    /* Marks [qwFrom, qwTo) missing, to be asked for. */
    void MarkMissing(uint64_t qwFrom, uint64_t qwTo, uint64_t qwNowMs);
    /* Moves the start of the stream back to qwExt (nothing has left yet). */
    void MoveStartBack(uint64_t qwExt, bool bMissing, uint64_t qwNowMs);
    /* Fixes the start: bKnown when the first packet of the window begins a frame, else the frame it
     * lies in is dropped. */
    void Settle(bool bKnown);
    /* Ends the settling time once it is over. */
    void SettleIfDue(uint64_t qwNowMs);
    /* Ties the kept sender report to the last packet of its frame, once that is here. */
    void TryReport(uint64_t qwNowMs);
    SLOT& SlotOf(uint64_t qwExt) { return m_vecSlots[qwExt % m_vecSlots.size()]; }
    /* Skips the next packet, which is missing. */
    void SkipNext();
    void Drain();
    void Assemble(SLOT& struSlot);
    void EndFrame();

    int m_iDataType;
    KDW_TUNING m_struTuning;
    CFrameSink* m_pSink;
    std::vector<SLOT> m_vecSlots;
    bool m_bStarted;
    uint32_t m_dwSSRC;
    bool m_bSettled;         /* the start is fixed; frames may leave */
    uint64_t m_qwFirstAt;    /* when the first packet came */
    uint64_t m_qwBaseExt;    /* the stream's first sequence number, as far as known */
    uint64_t m_qwNextExt;    /* next to leave the window */
    uint64_t m_qwHighestExt; /* highest seen */

    std::vector<uint8_t> m_vecFrame;
    bool m_bFrameOpen;
    bool m_bFrameDamaged;
    bool m_bLossBeforeNext; /* a packet was skipped since the last one assembled */
    uint32_t m_dwFrameTimestamp;

    bool m_bHaveReport; /* a sender report kept for the start */
    RTCP_SR_VIEW m_struReport;

    uint32_t m_dwRecv;
    uint32_t m_dwLost;
    uint32_t m_dwRecovered;
    uint32_t m_dwEverMissing;
    uint32_t m_dwFrames;
    uint32_t m_dwFramesDropped;
    uint32_t m_dwNacked;
    uint32_t m_dwDuplicates;
    uint32_t m_dwTooLarge;
    uint64_t m_qwDelivered;
    /* for the fraction lost of each report */
    uint64_t m_qwExpectedPrior;
    uint32_t m_dwRecvPrior;
};

} // namespace kdwos

#endif
