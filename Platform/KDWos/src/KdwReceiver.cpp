/* The reorder window, loss repair requests and frame assembly of one RTP stream. */
#include "KdwReceiver.h"

#include <string.h>

namespace kdwos {

namespace {
/* Extended sequence numbers start here so that a step back never goes below zero. */
constexpr uint64_t EXT_ORIGIN = 1ull << 32;

uint16_t Get16(const uint8_t* p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

uint32_t Get32(const uint8_t* p)
{
    // The high bytes are widened to uint32_t before the shift, because p[0] << 24 on a plain int
    // would overflow from 0x80 upwards.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* Time since qwSince; a clock read before qwSince (another thread read it before taking the lock) is
 * no time at all, never an age of many years. */
uint64_t Elapsed(uint64_t qwNowMs, uint64_t qwSince)
{
    return qwNowMs > qwSince ? qwNowMs - qwSince : 0;
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
} // namespace

// The view is filled once all the checks have passed and is left untouched on failure. pPayload
// points into pData, so the packet buffer must outlive the view; Input copies the payload into a
// slot. A payload of length zero is accepted.
bool ParseRtp(const uint8_t* pData, uint32_t dwLen, RTP_VIEW* pView)
{
    if (pData == nullptr || dwLen < 12 || dwLen > KDW_MAX_PACKET_LEN || (pData[0] >> 6) != 2) {
        return false;
    }
    // The header length grows field by field and is compared with dwLen before the next field is
    // read. Two CSRC entries and an extension of one word give 12 + 8 + 4 + 4 = 28 bytes.
    uint32_t dwHeader = 12 + 4u * (pData[0] & 0x0F);
    if (dwHeader > dwLen) {
        return false;
    }
    if (pData[0] & 0x10) {
        if (dwHeader + 4 > dwLen) {
            return false;
        }
        dwHeader += 4 + 4u * Get16(pData + dwHeader + 2);
        if (dwHeader > dwLen) {
            return false;
        }
    }
    uint32_t dwPadding = 0;
    if (pData[0] & 0x20) {
        // The last byte gives the padding length and counts itself, so zero is malformed. With a
        // 12-byte header, 4 bytes of padding and dwLen 20, the payload is 4 bytes.
        dwPadding = pData[dwLen - 1];
        if (dwPadding == 0 || dwHeader + dwPadding > dwLen) {
            return false;
        }
    }
    pView->bMarker = (pData[1] & 0x80) != 0;
    pView->byPayloadType = pData[1] & 0x7F;
    pView->wSeq = Get16(pData + 2);
    pView->dwTimestamp = Get32(pData + 4);
    pView->dwSSRC = Get32(pData + 8);
    pView->pPayload = pData + dwHeader;
    pView->dwPayloadLen = dwLen - dwHeader - dwPadding;
    return true;
}

bool IsRtcp(const uint8_t* pData, uint32_t dwLen)
{
    // In an RTP packet the second byte holds the marker bit and the payload type, so RTP with the
    // marker set and a type from 64 to 95 matches here as well: 0x80 | 72 is 200.
    return pData != nullptr && dwLen >= 2 && (pData[0] >> 6) == 2 && pData[1] >= 192 && pData[1] <= 223;
}

// Walks a compound packet from one length field to the next and keeps the first sender report. If
// a later part is malformed the result is false although *pbFound is set and the view filled, so
// callers must look at the return value first.
bool ParseSenderReport(const uint8_t* pData, uint32_t dwLen, RTCP_SR_VIEW* pView, bool* pbFound)
{
    *pbFound = false;
    if (pData == nullptr || dwLen < 4 || dwLen > KDW_MAX_PACKET_LEN) {
        return false;
    }
    uint32_t dwPos = 0;
    while (dwPos < dwLen) {
        if (dwLen - dwPos < 4 || (pData[dwPos] >> 6) != 2) {
            return false;
        }
        // The length field counts 32-bit words less one: 6 means 28 bytes. Even a field of 0 gives
        // 4 bytes, so the walk moves forward on each turn.
        uint32_t dwPacketLen = 4u * (Get16(pData + dwPos + 2) + 1u);
        if (dwPacketLen > dwLen - dwPos) {
            return false;
        }
        /* SSRC, NTP time (8), RTP time, packet count, octet count */
        if (pData[dwPos + 1] == 200 && !*pbFound && dwPacketLen >= 28) {
            const uint8_t* p = pData + dwPos;
            pView->dwSSRC = Get32(p + 4);
            pView->dwTimestamp = Get32(p + 16);
            pView->dwPacketCount = Get32(p + 20);
            pView->dwOctetCount = Get32(p + 24);
            *pbFound = true;
        }
        dwPos += dwPacketLen;
    }
    return true;
}

CKdwReceiver::CKdwReceiver(int iDataType, const KDW_TUNING& struTuning, CFrameSink* pSink)
    : m_iDataType(iDataType), m_struTuning(struTuning), m_pSink(pSink), m_bStarted(false), m_dwSSRC(0),
      m_bSettled(false), m_qwFirstAt(0), m_qwBaseExt(0), m_qwNextExt(0), m_qwHighestExt(0), m_bFrameOpen(false),
      m_bFrameDamaged(false), m_bLossBeforeNext(false), m_dwFrameTimestamp(0), m_bHaveReport(false), m_struReport(),
      m_dwRecv(0), m_dwLost(0), m_dwRecovered(0), m_dwEverMissing(0), m_dwFrames(0), m_dwFramesDropped(0),
      m_dwNacked(0), m_dwDuplicates(0), m_dwTooLarge(0), m_qwDelivered(0), m_qwExpectedPrior(0), m_dwRecvPrior(0)
{
    // The window is held between 16 and KDW_MAX_WINDOW whatever the tuning asks for. The number of
    // slots is also the span of sequence numbers that Input can hold at once.
    uint32_t dwWindow = m_struTuning.dwWindow;
    if (dwWindow < 16) {
        dwWindow = 16;
    }
    if (dwWindow > KDW_MAX_WINDOW) {
        dwWindow = KDW_MAX_WINDOW;
    }
    m_struTuning.dwWindow = dwWindow;
    m_vecSlots.resize(dwWindow);
}

uint64_t CKdwReceiver::Extend(uint16_t wSeq) const
{
    // The signed 16-bit difference picks the nearest number on either side of the highest one,
    // which carries the count across the wrap. With 65534 as the highest, a packet numbered 1 is 3
    // ahead, while 65530 is 4 behind.
    int16_t sDiff = (int16_t)(uint16_t)(wSeq - (uint16_t)m_qwHighestExt);
    return (uint64_t)((int64_t)m_qwHighestExt + sDiff);
}

// Stores one packet in its slot, then lets TryReport and Drain act on it. Numbers from m_qwNextExt
// to m_qwHighestExt are either held or still waited for, and the steps below keep the two ends
// less than a window apart.
void CKdwReceiver::Input(const RTP_VIEW& struPacket, uint64_t qwNowMs)
{
    if (!m_bStarted) {
        m_bStarted = true;
        m_dwSSRC = struPacket.dwSSRC;
        m_qwFirstAt = qwNowMs;
        m_qwBaseExt = m_qwNextExt = m_qwHighestExt = EXT_ORIGIN + struPacket.wSeq;
        // A report that came before the first packet was kept without knowing the stream, so it is
        // checked against the SSRC here.
        if (m_bHaveReport && m_struReport.dwSSRC != m_dwSSRC) {
            m_bHaveReport = false;
        }
        if (m_struTuning.dwSettleMs == 0) {
            Settle(true);
        }
    }
    SettleIfDue(qwNowMs);
    uint64_t qwExt = Extend(struPacket.wSeq);
    if (qwExt < m_qwNextExt) {
        /* before anything left, an earlier packet is the stream's start if the window still holds it */
        if (m_bSettled || m_qwHighestExt - qwExt >= m_vecSlots.size()) {
            // This counter takes repeats and also packets that are too late: their number was
            // already delivered or given up, or lies too far back for the window.
            ++m_dwDuplicates;
            return;
        }
        MoveStartBack(qwExt, false, qwNowMs);
    }
    /* a packet beyond the window pushes its start on: what is missing there is given up */
    if (qwExt - m_qwNextExt >= m_vecSlots.size() && !m_bSettled) {
        Settle(true);
    }
    while (qwExt - m_qwNextExt >= m_vecSlots.size()) {
        // Slots are reused, so a slot stands for this number when its stored number matches too.
        // The head is delivered if it is here and given up if not. With a window of 16 and 100 as
        // the next number, packet 120 moves the start to 105.
        SLOT& struHead = SlotOf(m_qwNextExt);
        if (struHead.enumState == SLOT_PRESENT && struHead.qwExt == m_qwNextExt) {
            Assemble(struHead);
            struHead.enumState = SLOT_EMPTY;
            ++m_qwNextExt;
        } else {
            SkipNext();
        }
    }
    SLOT& struSlot = SlotOf(qwExt);
    if (struSlot.qwExt == qwExt && struSlot.enumState == SLOT_PRESENT) {
        ++m_dwDuplicates;
        return;
    }
    // A packet counts as recovered when CollectNacks had asked for it; one that was merely out of
    // order and came before a request does not.
    if (struSlot.qwExt == qwExt && struSlot.enumState == SLOT_MISSING && struSlot.bNacked) {
        ++m_dwRecovered;
    }
    if (qwExt > m_qwHighestExt) {
        // A step from 10 to 13 marks 11 and 12 as missing and starts their give-up time. This must
        // run before m_qwHighestExt moves, since that is the lower end of the gap.
        MarkMissing(m_qwHighestExt + 1, qwExt, qwNowMs);
        m_qwHighestExt = qwExt;
    }
    struSlot.qwExt = qwExt;
    struSlot.enumState = SLOT_PRESENT;
    struSlot.bMarker = struPacket.bMarker;
    struSlot.dwTimestamp = struPacket.dwTimestamp;
    struSlot.vecPayload.assign(struPacket.pPayload, struPacket.pPayload + struPacket.dwPayloadLen);
    ++m_dwRecv;
    // The packet just stored may be the marker packet a pending report refers to. Trying the
    // report before Drain lets delivery begin in this same call.
    TryReport(qwNowMs);
    Drain();
}

void CKdwReceiver::MarkMissing(uint64_t qwFrom, uint64_t qwTo, uint64_t qwNowMs)
{
    for (uint64_t qwGap = qwFrom; qwGap < qwTo; ++qwGap) {
        SLOT& struGap = SlotOf(qwGap);
        struGap.qwExt = qwGap;
        struGap.enumState = SLOT_MISSING;
        // With bNacked false the gap is due for a request at once; qwLastNack is not read until a
        // first request has been noted.
        struGap.bNacked = false;
        struGap.qwMissingSince = qwNowMs;
        struGap.qwLastNack = 0;
        ++m_dwEverMissing;
    }
}

// Used while nothing has been delivered. bMissing says whether qwExt itself is still to come, as
// with a start worked out from a report, or is the packet Input is about to store. m_qwBaseExt
// moves as well, so the expected count covers the added numbers.
void CKdwReceiver::MoveStartBack(uint64_t qwExt, bool bMissing, uint64_t qwNowMs)
{
    MarkMissing(bMissing ? qwExt : qwExt + 1, m_qwNextExt, qwNowMs);
    m_qwNextExt = m_qwBaseExt = qwExt;
}

// Fixes the start of the stream, which lets Drain deliver and makes Input refuse earlier numbers.
// With bKnown false, Assemble opens the first frame as damaged and EndFrame drops it.
void CKdwReceiver::Settle(bool bKnown)
{
    m_bSettled = true;
    m_bHaveReport = false;
    /* the packet before the first one is unknown: the frame it may have begun cannot be delivered */
    m_bLossBeforeNext = !bKnown;
}

void CKdwReceiver::SettleIfDue(uint64_t qwNowMs)
{
    if (m_bStarted && !m_bSettled && Elapsed(qwNowMs, m_qwFirstAt) >= m_struTuning.dwSettleMs) {
        /* no earlier packet came and no report placed the start: the first packet seen is the first */
        Settle(true);
    }
}

void CKdwReceiver::InputSenderReport(const RTCP_SR_VIEW& struReport, uint64_t qwNowMs)
{
    // Reports serve to find the start, so they are ignored once it is fixed. Before the first
    // packet there is no SSRC to compare with, and the report is kept; a later one replaces it.
    if (m_bSettled || (m_bStarted && struReport.dwSSRC != m_dwSSRC) || struReport.dwPacketCount == 0) {
        return;
    }
    m_struReport = struReport;
    m_bHaveReport = true;
    if (m_bStarted) {
        SettleIfDue(qwNowMs);
        TryReport(qwNowMs);
        Drain();
    }
}

// Works out the first sequence number from the sender's packet count. If the marker packet with
// the report's timestamp is 1010 and the count is 11, the stream began at 1010 + 1 - 11 = 1000.
// With 1003 as the earliest number here, 1000 to 1002 become missing and can be requested.
void CKdwReceiver::TryReport(uint64_t qwNowMs)
{
    if (!m_bHaveReport || m_bSettled) {
        return;
    }
    /* the last packet of the report's frame: the sender had sent the report's count up to it */
    uint64_t qwLast = 0;
    for (uint64_t qwExt = m_qwNextExt; qwExt <= m_qwHighestExt; ++qwExt) {
        SLOT& s = SlotOf(qwExt);
        if (s.qwExt == qwExt && s.enumState == SLOT_PRESENT && s.bMarker && s.dwTimestamp == m_struReport.dwTimestamp) {
            qwLast = qwExt;
            break;
        }
    }
    // The marker packet has not come yet; the report stays for the next packet. Zero can mean "not
    // found" because extended numbers start around EXT_ORIGIN.
    if (qwLast == 0) {
        return;
    }
    if (m_struReport.dwPacketCount > qwLast) {
        /* more packets than numbers behind: the stream began long before this window */
        Settle(false);
        return;
    }
    uint64_t qwFirst = qwLast + 1 - m_struReport.dwPacketCount;
    if (qwFirst > m_qwNextExt) {
        /* a packet came from before the first the report names: it does not fit, it is not used */
        m_bHaveReport = false;
        return;
    }
    if (m_qwHighestExt - qwFirst >= m_vecSlots.size()) {
        /* the start is further back than the window: the first frame here may lack its beginning */
        Settle(false);
        return;
    }
    if (qwFirst < m_qwNextExt) {
        MoveStartBack(qwFirst, true, qwNowMs);
    }
    Settle(true);
}

void CKdwReceiver::Drain()
{
    if (!m_bSettled) {
        return;
    }
    while (m_qwNextExt <= m_qwHighestExt) {
        SLOT& struSlot = SlotOf(m_qwNextExt);
        // A gap at the head stops delivery; the packets behind it wait in their slots until it is
        // filled, Expire gives it up or Input pushes the window on.
        if (struSlot.enumState != SLOT_PRESENT || struSlot.qwExt != m_qwNextExt) {
            return;
        }
        ++m_qwNextExt;
        struSlot.enumState = SLOT_EMPTY;
        Assemble(struSlot);
    }
}

void CKdwReceiver::SkipNext()
{
    SLOT& struSlot = SlotOf(m_qwNextExt);
    struSlot.enumState = SLOT_EMPTY;
    ++m_qwNextExt;
    ++m_dwLost;
    /* the lost packet belonged to the open frame, or began the next one: neither may be delivered */
    if (m_bFrameOpen) {
        m_bFrameDamaged = true;
    }
    m_bLossBeforeNext = true;
}

// Moves the stream on by time alone. It must be called regularly, or a gap could hold back packets
// for as long as no new one arrives.
void CKdwReceiver::Expire(uint64_t qwNowMs)
{
    SettleIfDue(qwNowMs);
    if (!m_bSettled) {
        return;
    }
    Drain();
    while (m_qwNextExt <= m_qwHighestExt) {
        SLOT& struSlot = SlotOf(m_qwNextExt);
        // Gaps are given up strictly in order, each by its own age. The loop ends at the first one
        // still within dwGiveUpMs, and the Drain after each skip delivers what had waited behind
        // it.
        if (struSlot.enumState != SLOT_MISSING || struSlot.qwExt != m_qwNextExt ||
            Elapsed(qwNowMs, struSlot.qwMissingSince) < m_struTuning.dwGiveUpMs) {
            return;
        }
        SkipNext();
        Drain();
    }
}

void CKdwReceiver::Assemble(SLOT& struSlot)
{
    // A changed timestamp ends the frame when its marker packet was lost. This comes before the
    // payload is added, so bytes of two frames do not mix.
    if (m_bFrameOpen && struSlot.dwTimestamp != m_dwFrameTimestamp) {
        EndFrame();
    }
    if (!m_bFrameOpen) {
        m_bFrameOpen = true;
        m_dwFrameTimestamp = struSlot.dwTimestamp;
        // If a packet is lost between timestamps 900 and 1800 while frame 900 is open, both frames
        // are dropped: SkipNext damages the open one, and the flag damages the next. Had a marker
        // already closed frame 900, the loss would cost just the next frame.
        m_bFrameDamaged = m_bLossBeforeNext;
        m_vecFrame.clear();
    }
    /* a loss just before a packet of the open frame was inside that frame */
    m_bLossBeforeNext = false;
    if (!m_bFrameDamaged) {
        if (m_vecFrame.size() + struSlot.vecPayload.size() > KDW_MAX_FRAME_LEN) {
            // Marking the frame as damaged keeps its later packets out of this branch, so it is
            // counted here once, and again as dropped in EndFrame.
            ++m_dwTooLarge;
            m_bFrameDamaged = true;
            m_vecFrame.clear();
        } else {
            m_vecFrame.insert(m_vecFrame.end(), struSlot.vecPayload.begin(), struSlot.vecPayload.end());
        }
    }
    if (struSlot.bMarker) {
        EndFrame();
    }
}

void CKdwReceiver::EndFrame()
{
    if (m_bFrameDamaged) {
        ++m_dwFramesDropped;
    } else if (!m_vecFrame.empty()) {
        ++m_dwFrames;
        m_qwDelivered += m_vecFrame.size();
        // The buffer is cleared right after this call, so the sink must use or copy the bytes
        // before OnFrame returns. An intact frame without payload is neither delivered nor
        // counted.
        m_pSink->OnFrame(m_iDataType, m_vecFrame.data(), (uint32_t)m_vecFrame.size());
    }
    m_bFrameOpen = false;
    m_bFrameDamaged = false;
    m_vecFrame.clear();
}

// Appends up to dwMaxEntries entries, with the first missing number in the upper 16 bits and a
// mask of the 16 following numbers in the lower. Missing 100, 101 and 103 give 100 << 16 | 5. Gaps
// beyond the limit are not marked and stay due for the next call.
uint32_t CKdwReceiver::CollectNacks(uint64_t qwNowMs, std::vector<uint32_t>* pEntries, uint32_t dwMaxEntries)
{
    if (!m_struTuning.bNack || !m_bStarted) {
        return 0;
    }
    auto IsDue = [&](uint64_t qwExt) {
        SLOT& s = SlotOf(qwExt);
        return s.enumState == SLOT_MISSING && s.qwExt == qwExt &&
               (!s.bNacked || Elapsed(qwNowMs, s.qwLastNack) >= m_struTuning.dwNackMs);
    };
    auto Mark = [&](uint64_t qwExt) {
        SLOT& s = SlotOf(qwExt);
        s.bNacked = true;
        s.qwLastNack = qwNowMs;
        ++m_dwNacked;
    };
    uint32_t dwAdded = 0;
    for (uint64_t qwExt = m_qwNextExt; qwExt <= m_qwHighestExt && dwAdded < dwMaxEntries; ++qwExt) {
        if (!IsDue(qwExt)) {
            continue;
        }
        Mark(qwExt);
        uint16_t wBlp = 0;
        for (uint32_t i = 1; i <= 16 && qwExt + i <= m_qwHighestExt; ++i) {
            if (IsDue(qwExt + i)) {
                Mark(qwExt + i);
                wBlp |= (uint16_t)(1u << (i - 1));
            }
        }
        pEntries->push_back(((uint32_t)(uint16_t)qwExt << 16) | wBlp);
        ++dwAdded;
        // With the loop's own step this passes 17 numbers: the one named and the 16 its mask
        // covers.
        qwExt += 16;
    }
    return dwAdded;
}

bool CKdwReceiver::BuildReportBlock(uint8_t* pBlock)
{
    if (!m_bStarted) {
        return false;
    }
    uint64_t qwExpected = m_qwHighestExt - m_qwBaseExt + 1;
    // Packets still waited for count as lost here, unlike in m_dwLost. The result is held to
    // 0x7FFFFF, the largest positive value of the signed 24-bit field.
    int64_t llLost = (int64_t)qwExpected - (int64_t)m_dwRecv;
    if (llLost < 0) {
        llLost = 0;
    }
    if (llLost > 0x7FFFFF) {
        llLost = 0x7FFFFF;
    }
    // The fraction covers the time since the previous block, so building a block changes state and
    // ends the interval. 100 expected and 95 received give (5 << 8) / 100 = 12.
    uint64_t qwExpectedInterval = qwExpected - m_qwExpectedPrior;
    uint64_t qwRecvInterval = (uint64_t)(m_dwRecv - m_dwRecvPrior);
    uint8_t byFraction = 0;
    if (qwExpectedInterval > qwRecvInterval && qwExpectedInterval != 0) {
        byFraction = (uint8_t)(((qwExpectedInterval - qwRecvInterval) << 8) / qwExpectedInterval);
    }
    m_qwExpectedPrior = qwExpected;
    m_dwRecvPrior = m_dwRecv;
    // The caller supplies 24 bytes. Bytes 12 to 23, the jitter and the two sender report time
    // fields, stay zero.
    memset(pBlock, 0, 24);
    Put32(pBlock, m_dwSSRC);
    Put32(pBlock + 4, ((uint32_t)byFraction << 24) | (uint32_t)llLost);
    /* cycles are counted from the cycle of the stream's first sequence number */
    Put32(pBlock + 8, (uint32_t)(m_qwHighestExt - (m_qwBaseExt & ~(uint64_t)0xFFFF)));
    return true;
}

void CKdwReceiver::FillStat(KDW_STAT* pStat) const
{
    pStat->dwStreamType = (uint32_t)m_iDataType;
    pStat->dwRecvPackets = m_dwRecv;
    // Counts numbers given up for good, so a gap that may still be filled does not show here yet.
    pStat->dwLostPackets = m_dwLost;
    pStat->dwRecoveredPackets = m_dwRecovered;
    uint64_t qwExpected = m_bStarted ? m_qwHighestExt - m_qwBaseExt + 1 : 0;
    // Percentages are rounded down, so 3 lost of 200 expected show as 1. Before the first packet
    // the expected count is 0 and the division is skipped.
    pStat->byLossPercent = qwExpected != 0 ? (uint8_t)((uint64_t)m_dwLost * 100 / qwExpected) : 0;
    pStat->byRecoverPercent = m_dwEverMissing != 0 ? (uint8_t)((uint64_t)m_dwRecovered * 100 / m_dwEverMissing) : 0;
    pStat->dwFrames = m_dwFrames;
    pStat->dwFramesDropped = m_dwFramesDropped;
    pStat->dwNackedPackets = m_dwNacked;
    pStat->dwDuplicates = m_dwDuplicates;
    pStat->qwDeliveredBytes = m_qwDelivered;
    pStat->dwTooLarge = m_dwTooLarge;
}

} // namespace kdwos
