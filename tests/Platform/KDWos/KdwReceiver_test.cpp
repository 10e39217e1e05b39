// The RTP receiver of our KDW library, driven with a test clock: frames leave whole and in order
// whatever order the packets came in, sequence numbers wrap, missing packets are asked for with NACK
// entries, and a loss that is never repaired drops only the frames it touched and is counted.
#include "KdwReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using kdwos::CFrameSink;
using kdwos::CKdwReceiver;
using kdwos::KDW_TUNING;
using kdwos::RTP_VIEW;

namespace {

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
    uint16_t wSeq = wFirstSeq;
    for (int f = 0; f < iFrames; ++f) {
        for (int p = 0; p < iPackets; ++p) {
            vec.push_back({wSeq++, (uint32_t)(f * 3000), p == iPackets - 1,
                           "f" + std::to_string(f) + "p" + std::to_string(p) + ";"});
        }
    }
    return vec;
}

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
    CKdwReceiver rx(KDW_DATA_VIDEO, KDW_TUNING(), &sink);
    for (int i : c.vecOrder) {
        Feed(rx, vec[i], 0);
    }
    EXPECT_EQ(ExpectedFrames(vec), sink.vecFrames);
    KDW_STAT st = Stat(rx);
    EXPECT_EQ(12u, st.dwRecvPackets);
    EXPECT_EQ(0u, st.dwLostPackets);
    EXPECT_EQ(4u, st.dwFrames);
}

INSTANTIATE_TEST_SUITE_P(Orders, KdwReceiverOrder,
                         ::testing::Values(OrderCase{"InOrder", 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                                           OrderCase{"Swapped", 100, {0, 2, 1, 3, 5, 4, 6, 8, 7, 9, 11, 10}},
                                           OrderCase{"LateBlock", 100, {0, 4, 5, 6, 1, 2, 3, 7, 8, 9, 10, 11}},
                                           OrderCase{"WrapInOrder", 65530, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                                           OrderCase{"WrapReordered", 65531, {0, 1, 2, 3, 6, 5, 4, 7, 9, 8, 11, 10}}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.szName; });

TEST(KdwReceiver, DuplicatesAreCountedAndNotDeliveredTwice)
{
    std::vector<Packet> vec = MakeStream(7, 2, 2);
    Sink sink;
    CKdwReceiver rx(KDW_DATA_VIDEO, KDW_TUNING(), &sink);
    for (int i : {0, 1, 1, 0, 3, 2, 3}) {
        Feed(rx, vec[i], 0);
    }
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
    Feed(rx, vec[4], 30);
    Feed(rx, vec[2], 30);
    EXPECT_EQ(ExpectedFrames(vec), sink.vecFrames);
    KDW_STAT st = Stat(rx);
    EXPECT_EQ(2u, st.dwRecoveredPackets);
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
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    for (int i = 0; i < (int)vec.size(); ++i) {
        if (i != c.iLost) {
            Feed(rx, vec[i], 0);
        }
    }
    rx.Expire(99);
    EXPECT_EQ((size_t)(c.iLost / 3), sink.vecFrames.size()) << "still waiting for the lost packet";
    rx.Expire(100);
    EXPECT_EQ(ExpectedFrames(vec, c.vecGone), sink.vecFrames);
    KDW_STAT st = Stat(rx);
    EXPECT_EQ(1u, st.dwLostPackets);
    EXPECT_EQ(c.vecGone.size(), st.dwFramesDropped);
    EXPECT_EQ(8, st.byLossPercent); // 1 of 12
}

INSTANTIATE_TEST_SUITE_P(Losses, KdwReceiverLoss,
                         ::testing::Values(LossCase{"MiddleOfFrame", 4, {3000}}, LossCase{"FirstOfFrame", 3, {3000}},
                                           LossCase{"LastOfFrameTakesTheNextToo", 5, {3000, 6000}}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.szName; });

TEST(KdwReceiver, PacketBeyondTheWindowGivesUpTheOldestGap)
{
    KDW_TUNING t;
    t.dwWindow = 16;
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
    CKdwReceiver rx(KDW_DATA_VIDEO, t, &sink);
    uint8_t byBlock[24];
    EXPECT_FALSE(rx.BuildReportBlock(byBlock)) << "no source yet";
    std::vector<Packet> vec = MakeStream(65534, 4, 1);
    Feed(rx, vec[0], 0);
    Feed(rx, vec[2], 0);
    Feed(rx, vec[3], 0);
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

const std::vector<uint8_t> kHead = {0x80, 0xE0, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 2};
std::vector<uint8_t> With(std::vector<uint8_t> v, std::initializer_list<uint8_t> tail)
{
    for (uint8_t b : tail) {
        v.push_back(b);
    }
    return v;
}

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

} // namespace
