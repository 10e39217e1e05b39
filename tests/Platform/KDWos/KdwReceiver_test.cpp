// The RTP receiver of our KDW library, driven with a test clock: frames leave whole and in order
// whatever order the packets came in, sequence numbers wrap, missing packets are asked for with NACK
// entries, and a loss that is never repaired drops only the frames it touched and is counted. Nothing
// leaves during the settling time after the first packet; an earlier packet moves the start back, and
// a sender report tells the stream's first packet, so a lost first packet is asked for and a first
// frame whose beginning is missing is dropped, never delivered short.
#include "KdwReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using kdwos::CFrameSink;
using kdwos::CKdwReceiver;
using kdwos::KDW_TUNING;
using kdwos::RTCP_SR_VIEW;
using kdwos::RTP_VIEW;

namespace {

// Keeps each frame as a copied string. The receiver is given its address, so every test declares
// the sink before the receiver, which is then destroyed first.
struct Sink : CFrameSink {
    std::vector<std::string> vecFrames;
    void OnFrame(int, uint8_t* pData, uint32_t dwLen) override
    {
        vecFrames.emplace_back(reinterpret_cast<char*>(pData), dwLen);
    }
};

/* One packet of a frame: its sequence number, the frame's timestamp, whether it ends the frame. */
struct Packet {
    uint16_t wSeq;
    uint32_t dwTs;
    bool bMarker;
    std::string strPayload;
};

/* Frames of iPackets packets each, numbered from wFirstSeq. */
std::vector<Packet> MakeStream(uint16_t wFirstSeq, int iFrames, int iPackets)
{
    std::vector<Packet> vec;
    // Sixteen bits wide, so the numbers wrap: counting from 65530 gives 65535 to the sixth packet
    // and 0 to the seventh.
    uint16_t wSeq = wFirstSeq;
    for (int f = 0; f < iFrames; ++f) {
        for (int p = 0; p < iPackets; ++p) {
            // The payload names frame and packet, so a joined frame such as "f1p0;f1p1;f1p2;"
            // shows at once what is missing or out of place. Timestamps step by 3000, so 3000
            // means frame 1 in the cases below.
            vec.push_back({wSeq++, (uint32_t)(f * 3000), p == iPackets - 1,
                           "f" + std::to_string(f) + "p" + std::to_string(p) + ";"});
        }
    }
    return vec;
}

// Joins payloads up to each marker, so vec must be in sending order and start at a frame's first
// packet. A frame whose timestamp is in vecSkipTs is left out: {3000} removes frame 1.
std::vector<std::string> ExpectedFrames(const std::vector<Packet>& vec, const std::vector<uint32_t>& vecSkipTs = {})
{
    std::vector<std::string> vecFrames;
    std::string strCur;
    for (const Packet& p : vec) {
        strCur += p.strPayload;
        if (p.bMarker) {
            if (std::find(vecSkipTs.begin(), vecSkipTs.end(), p.dwTs) == vecSkipTs.end()) {
                vecFrames.push_back(strCur);
            }
            strCur.clear();
        }
    }
    return vecFrames;
}

// Hands over a ready view, bypassing ParseRtp. The payload pointer leads into p, so p has to live
// through the call. The source 0x1234 is the default of Report as well, since a report from
// another source is ignored.
void Feed(CKdwReceiver& rx, const Packet& p, uint64_t qwNow)
{
    RTP_VIEW v{};
    v.wSeq = p.wSeq;
    v.dwTimestamp = p.dwTs;
    v.dwSSRC = 0x1234;
    v.bMarker = p.bMarker;
    v.byPayloadType = 96;
    v.pPayload = reinterpret_cast<const uint8_t*>(p.strPayload.data());
    v.dwPayloadLen = (uint32_t)p.strPayload.size();
    rx.Input(v, qwNow);
}

/* The sender report sent right behind the last packet of the frame of timestamp dwTs, the sender having
 * sent dwCount packets by then. */
void Report(CKdwReceiver& rx, uint32_t dwTs, uint32_t dwCount, uint64_t qwNow, uint32_t dwSSRC = 0x1234)
{
    RTCP_SR_VIEW r{};
    r.dwSSRC = dwSSRC;
    r.dwTimestamp = dwTs;
    // Together with dwTs this places the stream's start: the frame's last sequence number minus
    // the count plus one. Frame 0 of a stream from 100 ends at 102, and 102 - 3 + 1 is 100.
    r.dwPacketCount = dwCount;
    rx.InputSenderReport(r, qwNow);
}

/* The PIDs and bitmask bits of NACK entries, as sequence numbers. */
std::vector<uint16_t> NackedSeqs(const std::vector<uint32_t>& vecEntries)
{
    std::vector<uint16_t> vec;
    for (uint32_t e : vecEntries) {
        // The upper half is the first missing number, and bit i stands for the number i + 1 behind
        // it: 1002 with mask 0x0002 gives 1002 and 1004. The cast keeps the sum in 16 bits across
        // a wrap.
        vec.push_back((uint16_t)(e >> 16));
        for (int i = 0; i < 16; ++i) {
            if (e & (1u << i)) {
                vec.push_back((uint16_t)((e >> 16) + i + 1));
            }
        }
    }
    return vec;
}

KDW_STAT Stat(const CKdwReceiver& rx)
{
    KDW_STAT st{};
    rx.FillStat(&st);
    return st;
}

struct OrderCase {
    const char* szName;
    uint16_t wFirstSeq;
    std::vector<int> vecOrder; /* indexes into a stream of 4 frames of 3 packets */
};

class KdwReceiverOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(KdwReceiverOrder, FramesLeaveWholeAndInOrder)
{
    const OrderCase& c = GetParam();
    std::vector<Packet> vec = MakeStream(c.wFirstSeq, 4, 3);
    Sink sink;
    KDW_TUNING t;
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    /* one packet a millisecond from 1000 on, all within the settling time */
    uint64_t qwNow = 1000;
    for (int i : c.vecOrder) {
        Feed(rx, vec[i], qwNow++);
    }
    EXPECT_TRUE(sink.vecFrames.empty()) << "nothing before the settling time is over";
    // The settling time counts from the first packet to arrive, at 1000, even where an earlier
    // packet of the stream came later.
    rx.Expire(1000 + t.dwSettleMs);
    EXPECT_EQ(ExpectedFrames(vec), sink.vecFrames);
    KDW_STAT st = Stat(rx);
    EXPECT_EQ(12u, st.dwRecvPackets);
    EXPECT_EQ(0u, st.dwLostPackets);
    EXPECT_EQ(4u, st.dwFrames);
    EXPECT_EQ(0u, st.dwDuplicates) << "an overtaken first packet is no duplicate";
    EXPECT_EQ(0u, st.dwFramesDropped);
}

// The wrap rows put the step from 65535 to 0 in different places: between indexes 5 and 6 from
// 65530, inside a reversed group from 65531, and between the first two packets from 65535, where
// number 0 arrives first and the start has to move back to 65535.
INSTANTIATE_TEST_SUITE_P(
    Orders, KdwReceiverOrder,
    ::testing::Values(OrderCase{"InOrder", 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                      OrderCase{"Swapped", 100, {0, 2, 1, 3, 5, 4, 6, 8, 7, 9, 11, 10}},
                      OrderCase{"LateBlock", 100, {0, 4, 5, 6, 1, 2, 3, 7, 8, 9, 10, 11}},
                      OrderCase{"WrapInOrder", 65530, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                      OrderCase{"WrapReordered", 65531, {0, 1, 2, 3, 6, 5, 4, 7, 9, 8, 11, 10}},
                      OrderCase{"FirstOvertakenBySecond", 100, {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                      OrderCase{"FirstFrameOvertaken", 100, {2, 1, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11}},
                      OrderCase{"WrapFirstOvertaken", 65535, {1, 2, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.szName; });

TEST(KdwReceiver, DuplicatesAreCountedAndNotDeliveredTwice)
{
    std::vector<Packet> vec = MakeStream(7, 2, 2);
    Sink sink;
    KDW_TUNING t;
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    // Three of the seven are repeats: the second 1, the second 0 and the second 3. The 2 that
    // comes after 3 is only late and must not count.
    for (int i : {0, 1, 1, 0, 3, 2, 3}) {
        Feed(rx, vec[i], 0);
    }
    rx.Expire(t.dwSettleMs);
    EXPECT_EQ(ExpectedFrames(vec), sink.vecFrames);
    EXPECT_EQ(3u, Stat(rx).dwDuplicates);
}

TEST(KdwReceiver, MissingPacketIsNackedAgainAfterTheIntervalAndRecovered)
{
    std::vector<Packet> vec = MakeStream(1000, 3, 3);
    Sink sink;
    KDW_TUNING t;
    t.dwNackMs = 20;
    t.dwGiveUpMs = 1000;
    t.dwSettleMs = 30; /* over when the missing packets come */
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    for (size_t i = 0; i < vec.size(); ++i) {
        if (i != 2 && i != 4) {
            Feed(rx, vec[i], 0);
        }
    }
    EXPECT_TRUE(sink.vecFrames.empty()) << "nothing after the first gap may leave";
    std::vector<uint32_t> vecNack;
    ASSERT_EQ(1u, rx.CollectNacks(0, &vecNack, 10));
    // PID 1002 and, in the bitmask, 1004 (bit 1).
    EXPECT_EQ((1002u << 16) | 0x0002u, vecNack[0]);
    vecNack.clear();
    EXPECT_EQ(0u, rx.CollectNacks(10, &vecNack, 10)) << "not again before the interval";
    EXPECT_EQ(1u, rx.CollectNacks(25, &vecNack, 10));
    // Packet 1004 closes the later gap first; frames may leave only once 1002 is in. The settling
    // time is over by then, so they leave from Feed itself, without Expire.
    Feed(rx, vec[4], 30);
    Feed(rx, vec[2], 30);
    EXPECT_EQ(ExpectedFrames(vec), sink.vecFrames);
    KDW_STAT st = Stat(rx);
    EXPECT_EQ(2u, st.dwRecoveredPackets);
    // Two packets asked for twice each make four; requests are counted, not distinct packets.
    EXPECT_EQ(4u, st.dwNackedPackets);
    EXPECT_EQ(100, st.byRecoverPercent);
}

struct LossCase {
    const char* szName;
    int iLost;                     /* index of the packet never delivered, in 4 frames of 3 */
    std::vector<uint32_t> vecGone; /* timestamps of the frames that may not be delivered */
};

class KdwReceiverLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(KdwReceiverLoss, UnrepairedLossDropsOnlyItsFramesAfterTheGiveUp)
{
    const LossCase& c = GetParam();
    std::vector<Packet> vec = MakeStream(500, 4, 3);
    Sink sink;
    KDW_TUNING t;
    t.dwGiveUpMs = 100;
    t.dwSettleMs = 50;
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    for (int i = 0; i < (int)vec.size(); ++i) {
        if (i != c.iLost) {
            Feed(rx, vec[i], 0);
        }
    }
    // The settling time ended at 50, so the frames before the gap are out: each case loses a
    // packet of frame 1, and iLost / 3 gives 1, which is frame 0.
    rx.Expire(99);
    EXPECT_EQ((size_t)(c.iLost / 3), sink.vecFrames.size()) << "still waiting for the lost packet";
    // The gap dates from 0, and an age equal to dwGiveUpMs is already enough.
    rx.Expire(100);
    EXPECT_EQ(ExpectedFrames(vec, c.vecGone), sink.vecFrames);
    KDW_STAT st = Stat(rx);
    EXPECT_EQ(1u, st.dwLostPackets);
    EXPECT_EQ(c.vecGone.size(), st.dwFramesDropped);
    EXPECT_EQ(8, st.byLossPercent); // 1 of 12
}

// Without packet 5 frame 1 has no marker, so the receiver cannot tell whether the lost packet
// ended frame 1 or began frame 2, and both go. Packet 3 follows the marker of packet 2, so its
// loss touches frame 1 only.
INSTANTIATE_TEST_SUITE_P(Losses, KdwReceiverLoss,
                         ::testing::Values(LossCase{"MiddleOfFrame", 4, {3000}}, LossCase{"FirstOfFrame", 3, {3000}},
                                           LossCase{"LastOfFrameTakesTheNextToo", 5, {3000, 6000}}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.szName; });

/* A stream of 4 frames of 3 packets whose first packet is held back; the sender's report after
 * frame 0 (3 packets sent) names the first one. */
struct StartCase {
    const char* szName;
    uint16_t wFirstSeq;
    bool bReportFirst; /* the report comes before any packet */
    bool bRecovered;   /* the first packet comes once asked for; else never */
};

class KdwReceiverStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(KdwReceiverStart, ALostFirstPacketIsAskedForAndItsFrameNeverLeavesShort)
{
    const StartCase& c = GetParam();
    std::vector<Packet> vec = MakeStream(c.wFirstSeq, 4, 3);
    Sink sink;
    KDW_TUNING t;
    t.dwGiveUpMs = 500;
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    // A report that comes first finds no packet to measure from, so it has to take effect later,
    // once packets of frame 0 are in.
    if (c.bReportFirst) {
        Report(rx, 0, 3, 1000);
    }
    for (size_t i = 1; i < vec.size(); ++i) {
        Feed(rx, vec[i], 1000 + i);
    }
    if (!c.bReportFirst) {
        Report(rx, 0, 3, 1020);
    }
    std::vector<uint32_t> vecNack;
    rx.CollectNacks(1030, &vecNack, 10);
    // The braces make a vector of one element, not a vector of that size; the request must name
    // the first packet and nothing else.
    EXPECT_EQ(std::vector<uint16_t>{c.wFirstSeq}, NackedSeqs(vecNack)) << "the first packet is asked for";
    rx.Expire(1035);
    EXPECT_TRUE(rx.IsSettled()) << "the report placed the start";
    if (c.bRecovered) {
        EXPECT_TRUE(sink.vecFrames.empty()) << "nothing before the first packet";
        Feed(rx, vec[0], 1040);
        EXPECT_EQ(ExpectedFrames(vec), sink.vecFrames);
        EXPECT_EQ(1u, Stat(rx).dwRecoveredPackets);
        EXPECT_EQ(0u, Stat(rx).dwFramesDropped);
    } else {
        // That is 1600, past the latest time the gap can have been marked, 1020, plus the 500 of
        // waiting.
        rx.Expire(1000 + t.dwGiveUpMs + 100);
        EXPECT_EQ(ExpectedFrames(vec, {0}), sink.vecFrames) << "the first frame is dropped, not delivered short";
        KDW_STAT st = Stat(rx);
        EXPECT_EQ(1u, st.dwLostPackets);
        EXPECT_EQ(1u, st.dwFramesDropped);
        EXPECT_EQ(3u, st.dwFrames);
    }
}

// From 65535 the start is found across the wrap: frame 0 ends at number 1, and 1 - 3 + 1 is -1,
// which is 65535 in 16 bits.
INSTANTIATE_TEST_SUITE_P(Starts, KdwReceiverStart,
                         ::testing::Values(StartCase{"FirstLostAndRecovered", 100, false, true},
                                           StartCase{"ReportBeforeAnyPacket", 100, true, true},
                                           StartCase{"FirstLostForGood", 100, false, false},
                                           StartCase{"WrapFirstLostAndRecovered", 65535, false, true},
                                           StartCase{"WrapFirstLostForGood", 65535, true, false}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.szName; });

TEST(KdwReceiver, NothingLeavesBeforeTheSettlingTimeAndAnEarlierPacketAfterItIsOld)
{
    std::vector<Packet> vec = MakeStream(200, 3, 2);
    Sink sink;
    KDW_TUNING t;
    t.dwSettleMs = 40;
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    for (size_t i = 1; i < vec.size(); ++i) {
        Feed(rx, vec[i], 500);
    }
    rx.Expire(520);
    // Comes one millisecond before the settling time ends and moves the start back to 200. It does
    // not restart the time, which still runs out at 500 + 40.
    Feed(rx, vec[0], 539);
    rx.Expire(539);
    EXPECT_TRUE(sink.vecFrames.empty()) << "still settling";
    EXPECT_FALSE(rx.IsSettled());
    rx.Expire(540);
    EXPECT_TRUE(rx.IsSettled());
    EXPECT_EQ(ExpectedFrames(vec), sink.vecFrames);
    // One number before the start, with a timestamp that lies 4096 ticks before 0 when counted
    // around the wrap. It is counted with the duplicates and opens no gap.
    Packet struOld{199, 0xFFFFF000u, true, "old;"};
    Feed(rx, struOld, 541);
    EXPECT_EQ(1u, Stat(rx).dwDuplicates) << "after the settling time an earlier packet is old";
    EXPECT_EQ(ExpectedFrames(vec), sink.vecFrames);
    std::vector<uint32_t> vecNack;
    EXPECT_EQ(0u, rx.CollectNacks(600, &vecNack, 10)) << "nothing before the start is asked for";
}

TEST(KdwReceiver, ZeroSettlingTimeStartsAtTheFirstPacket)
{
    std::vector<Packet> vec = MakeStream(300, 2, 2);
    Sink sink;
    KDW_TUNING t;
    t.dwSettleMs = 0;
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    Feed(rx, vec[0], 0);
    Feed(rx, vec[1], 0);
    // No Expire is called, so the marker of the second packet has to release the frame by itself.
    EXPECT_EQ(1u, sink.vecFrames.size()) << "the first frame leaves at once";
}

/* Joining a stream: the report says the sender had sent far more packets than the window holds. */
TEST(KdwReceiver, AStreamJoinedMidFrameDropsThatFrameAndDeliversTheNext)
{
    std::vector<Packet> vec = MakeStream(40000, 4, 3);
    Sink sink;
    KDW_TUNING t;
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    /* from the second packet of frame 1 on; the report follows frame 1 after 5000 packets */
    for (size_t i = 4; i < vec.size(); ++i) {
        // Index 4 is 40004, the middle of frame 1, whose first packet 40003 never comes.
        Feed(rx, vec[i], 10);
    }
    // Frame 1 ends at 40005, so 5000 packets put the start at 35006. No gap that old is opened;
    // the report ends the settling at 12 instead, and the frames leave without Expire.
    Report(rx, 3000, 5000, 12);
    EXPECT_TRUE(rx.IsSettled()) << "the report told the start lies beyond the window";
    std::vector<Packet> vecWhole(vec.begin() + 6, vec.end());
    EXPECT_EQ(ExpectedFrames(vecWhole), sink.vecFrames) << "frame 1, begun before the window, is dropped";
    KDW_STAT st = Stat(rx);
    EXPECT_EQ(1u, st.dwFramesDropped);
    EXPECT_EQ(2u, st.dwFrames);
    std::vector<uint32_t> vecNack;
    EXPECT_EQ(0u, rx.CollectNacks(20, &vecNack, 10)) << "nothing beyond the window is asked for";
}

struct ReportCase {
    const char* szName;
    uint32_t dwSSRC;
    uint32_t dwTs;
    uint32_t dwCount;
};

class KdwReceiverIgnoredReport : public ::testing::TestWithParam<ReportCase> {};

/* Reports that do not fit move no start: nothing is asked for and the settling time ends the start. */
TEST_P(KdwReceiverIgnoredReport, TheStartStaysAtTheFirstPacketSeen)
{
    const ReportCase& c = GetParam();
    std::vector<Packet> vec = MakeStream(700, 2, 3);
    Sink sink;
    KDW_TUNING t;
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    for (const Packet& p : vec) {
        Feed(rx, p, 0);
    }
    Report(rx, c.dwTs, c.dwCount, 1, c.dwSSRC);
    std::vector<uint32_t> vecNack;
    EXPECT_EQ(0u, rx.CollectNacks(2, &vecNack, 10));
    EXPECT_FALSE(rx.IsSettled());
    EXPECT_TRUE(sink.vecFrames.empty());
    rx.Expire(t.dwSettleMs);
    EXPECT_EQ(ExpectedFrames(vec), sink.vecFrames);
    EXPECT_EQ(0u, Stat(rx).dwFramesDropped);
}

// The stream runs from 700 to 705. The third row points at frame 1, which ends at 705, and 705 - 2
// + 1 is 704, later than the 700 already seen. In the second row 12345 matches neither timestamp,
// 0 nor 3000.
INSTANTIATE_TEST_SUITE_P(Reports, KdwReceiverIgnoredReport,
                         ::testing::Values(ReportCase{"OtherSource", 0x9999, 0, 5},
                                           ReportCase{"NoFrameOfItsTime", 0x1234, 12345, 3},
                                           ReportCase{"StartAfterAPacketSeen", 0x1234, 3000, 2},
                                           ReportCase{"NothingSent", 0x1234, 0, 0}),
                         [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.szName; });

/* The service thread reads the clock before it takes the handle's lock; an input holding the lock may
 * mark a gap a millisecond later. That older reading is no age at all. */
TEST(KdwReceiver, AClockReadingOlderThanAGapOrTheFirstPacketGivesNothingUpAndEndsNoSettling)
{
    std::vector<Packet> vec = MakeStream(50, 3, 3);
    Sink sink;
    KDW_TUNING t;
    t.dwGiveUpMs = 100;
    t.dwSettleMs = 40;
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    Feed(rx, vec[0], 1000);
    // With plain unsigned subtraction 999 - 1000 would come out as a huge age and end the settling
    // at once, so an older reading has to count as no time passed.
    rx.Expire(999);
    EXPECT_FALSE(rx.IsSettled()) << "the settling time has not begun at 999";
    for (size_t i = 1; i < vec.size(); ++i) {
        if (i != 4) {
            // At 1040 the 40 ms are over, so these inputs end the settling without Expire. Frame 0
            // leaves, and the gap at index 4 holds back frames 1 and 2.
            Feed(rx, vec[i], 1040);
        }
    }
    ASSERT_TRUE(rx.IsSettled());
    EXPECT_EQ(1u, sink.vecFrames.size());
    rx.Expire(1039);
    EXPECT_EQ(0u, Stat(rx).dwLostPackets) << "a gap marked at 1040 is not given up at 1039";
    EXPECT_EQ(1u, sink.vecFrames.size());
    Feed(rx, vec[4], 1050);
    EXPECT_EQ(ExpectedFrames(vec), sink.vecFrames);
    EXPECT_EQ(0u, Stat(rx).dwFramesDropped);
}

TEST(KdwReceiver, PacketBeyondTheWindowGivesUpTheOldestGap)
{
    KDW_TUNING t;
    t.dwWindow = 16;
    // So long that time can give nothing up; the clock stays at 0 as well, which leaves the window
    // of 16 as the only ground for giving up packet 1.
    t.dwGiveUpMs = 100000;
    Sink sink;
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    std::vector<Packet> vec = MakeStream(0, 40, 1);
    Feed(rx, vec[0], 0);
    for (int i = 2; i < 40; ++i) {
        Feed(rx, vec[i], 0);
    }
    KDW_STAT st = Stat(rx);
    EXPECT_EQ(1u, st.dwLostPackets);
    // frame 1 is lost, and frame 2 with it (a loss right before a new frame cannot be placed)
    EXPECT_EQ(38u, sink.vecFrames.size());
    EXPECT_EQ("f0p0;", sink.vecFrames.front());
    EXPECT_EQ("f3p0;", sink.vecFrames[1]);
}

TEST(KdwReceiver, ReportBlockCarriesSourceLossAndHighestSequence)
{
    Sink sink;
    KDW_TUNING t;
    t.dwGiveUpMs = 10;
    t.dwSettleMs = 10;
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    // Size of one RTCP report block: source in bytes 0 to 3, fraction lost in 4, cumulative loss
    // in 5 to 7, extended highest sequence in 8 to 11, high byte first.
    uint8_t byBlock[24];
    EXPECT_FALSE(rx.BuildReportBlock(byBlock)) << "no source yet";
    // Numbers 65534, 65535, 0 and 1; index 1, the 65535, is never fed.
    std::vector<Packet> vec = MakeStream(65534, 4, 1);
    Feed(rx, vec[0], 0);
    Feed(rx, vec[2], 0);
    Feed(rx, vec[3], 0);
    // Past both limits of 10 ms, so the settling has ended and the gap has been given up.
    rx.Expire(20);
    ASSERT_TRUE(rx.BuildReportBlock(byBlock));
    EXPECT_EQ(0x00, byBlock[0]);
    EXPECT_EQ(0x34, byBlock[3]);
    EXPECT_EQ(64, byBlock[4]) << "fraction lost: 1 of 4 is 64/256";
    EXPECT_EQ(1, byBlock[7]) << "cumulative lost";
    // highest 1 after one wrap: cycles 1, sequence 1
    EXPECT_EQ(0x00, byBlock[8]);
    EXPECT_EQ(0x01, byBlock[9]);
    EXPECT_EQ(0x00, byBlock[10]);
    EXPECT_EQ(0x01, byBlock[11]);
}

struct ParseCase {
    const char* szName;
    std::vector<uint8_t> vecBytes;
    bool bOk;
    uint32_t dwPayloadLen;
};

class KdwRtpParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(KdwRtpParse, HeaderIsCheckedAgainstTheBytesPresent)
{
    const ParseCase& c = GetParam();
    RTP_VIEW v{};
    EXPECT_EQ(c.bOk, kdwos::ParseRtp(c.vecBytes.data(), (uint32_t)c.vecBytes.size(), &v));
    if (c.bOk) {
        EXPECT_EQ(c.dwPayloadLen, v.dwPayloadLen);
    }
}

// The twelve bytes of a fixed RTP header: version 2, marker with payload type 96, sequence 1,
// timestamp 1, source 2.
const std::vector<uint8_t> kHead = {0x80, 0xE0, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 2};
std::vector<uint8_t> With(std::vector<uint8_t> v, std::initializer_list<uint8_t> tail)
{
    for (uint8_t b : tail) {
        v.push_back(b);
    }
    return v;
}

// Lengths claimed by the header are held against the bytes behind it: 0x82 announces two
// contributing sources, 8 bytes, where 4 follow; the extension claims 9 words and has none; a
// padding count of 9 meets 2 bytes. The Padding row keeps 2, since its last byte says that 2 of
// the 4 are padding.
INSTANTIATE_TEST_SUITE_P(
    Headers, KdwRtpParse,
    ::testing::Values(
        ParseCase{"Plain", With(kHead, {1, 2, 3}), true, 3}, ParseCase{"TooShort", {0x80, 0x60, 0, 1}, false, 0},
        ParseCase{"Version1", With({0x40, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2}, {1}), false, 0},
        ParseCase{"CsrcBeyondEnd", With({0x82, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2}, {1, 2, 3, 4}), false, 0},
        ParseCase{"ExtensionBeyondEnd", With({0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2}, {0xBE, 0xDE, 0, 9}), false, 0},
        ParseCase{"Padding", With({0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2}, {7, 7, 0, 2}), true, 2},
        ParseCase{"PaddingTooLong", With({0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2}, {7, 9}), false, 0}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.szName; });

// bOk and bFound are independent: a well-formed compound may hold no usable sender report, and a
// broken one may have given its report before the fault.
struct ReportParseCase {
    const char* szName;
    std::vector<uint8_t> vecBytes;
    bool bRtcp;
    bool bOk;
    bool bFound;
    uint32_t dwCount;
};

class KdwRtcpParse : public ::testing::TestWithParam<ReportParseCase> {};

TEST_P(KdwRtcpParse, CompoundIsWalkedWithinTheBytesPresent)
{
    const ReportParseCase& c = GetParam();
    EXPECT_EQ(c.bRtcp, kdwos::IsRtcp(c.vecBytes.data(), (uint32_t)c.vecBytes.size()));
    RTCP_SR_VIEW v{};
    // Starts as true, so the rows without a report pass only if the parser clears it, even when it
    // refuses the bytes.
    bool bFound = true;
    EXPECT_EQ(c.bOk, kdwos::ParseSenderReport(c.vecBytes.data(), (uint32_t)c.vecBytes.size(), &v, &bFound));
    EXPECT_EQ(c.bFound, bFound);
    if (c.bFound) {
        EXPECT_EQ(0x11223344u, v.dwSSRC);
        EXPECT_EQ(0x00000E10u, v.dwTimestamp);
        EXPECT_EQ(c.dwCount, v.dwPacketCount);
    }
}

/* SR of source 0x11223344, RTP time 3600, count 9, octets 0x100. */
const std::vector<uint8_t> kSr = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1, 0, 0,
                                  0,    2,   0, 0, 0x0E, 0x10, 0,    0,    0, 9, 0, 0, 1, 0};
// The length field counts 32-bit words less one, so 1 means 8 bytes here and the 6 in kSr means
// 28.
const std::vector<uint8_t> kRr = {0x80, 201, 0, 1, 0x55, 0x66, 0x77, 0x88};
std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// LengthPastTheEnd has 24 bytes left of the 28 announced. ShortSenderReport is consistent in its 8
// bytes but has no room for the sender's fields, so it is passed over without error.
// BadVersionBehind keeps the report already read although the walk then fails. RtpWithMarker has
// 224 as its second byte, where the reports here have 200 or 201.
INSTANTIATE_TEST_SUITE_P(
    Reports, KdwRtcpParse,
    ::testing::Values(
        ReportParseCase{"SenderReport", kSr, true, true, true, 9},
        ReportParseCase{"AfterAReceiverReport", Join(kRr, kSr), true, true, true, 9},
        ReportParseCase{"ReceiverReportOnly", kRr, true, true, false, 0},
        ReportParseCase{"LengthPastTheEnd", std::vector<uint8_t>(kSr.begin(), kSr.end() - 4), true, false, false, 0},
        ReportParseCase{"ShortSenderReport", {0x80, 200, 0, 1, 0x11, 0x22, 0x33, 0x44}, true, true, false, 0},
        ReportParseCase{"BadVersionBehind", Join(kSr, {0x40, 201, 0, 0}), true, false, true, 9},
        ReportParseCase{"RtpWithMarker", With(kHead, {1, 2, 3}), false, false, false, 0}),
    [](const ::testing::TestParamInfo<ReportParseCase>& info) { return info.param.szName; });

} // namespace
