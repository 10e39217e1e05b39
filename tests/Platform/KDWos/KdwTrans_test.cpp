// The core's binding of the KDW library with our libKDWos.so: a missing library gives 256 and a later
// call loads it; the wrapper starts a receiver that hands back frames in order and asks for a missing
// packet with a NACK in an RTCP compound packet; a sender report has a lost first packet asked for; the
// version text is read; a second stop fails with 12.
#include "ComInterfaceCoreBase.h"
#include "DependLibLoader.h"
#include "KDWos.h"
#include "KdwTrans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Marlo::CKdwTrans;
using Marlo::CKdwTransInterface;

namespace {

// What the data callback has delivered so far. The test thread reads the vectors while a callback
// may be appending to them, so both sides hold mtx for each access.
struct Collected {
    std::mutex mtx;
    std::vector<std::string> vecFrames;
    std::vector<std::vector<uint8_t>> vecFeedback;
};

// pUser must be the Collected given to StartKdwService, so that object has to outlive the service.
// The bytes are copied, which leaves the test independent of the caller's buffer, and data of
// another type is ignored.
void OnData(int, int iType, BYTE* pData, DWORD dwLen, void* pUser)
{
    Collected* p = static_cast<Collected*>(pUser);
    std::lock_guard<std::mutex> g(p->mtx);
    if (iType == KDW_DATA_VIDEO) {
        p->vecFrames.emplace_back(reinterpret_cast<char*>(pData), dwLen);
    } else if (iType == KDW_DATA_RTCP) {
        p->vecFeedback.emplace_back(pData, pData + dwLen);
    }
}

// Builds a packet with the 12-byte RTP header, its numbers high byte first. The marker is the top
// bit above payload type 96, so a marked packet has 0xE0 as its second byte. The source is fixed
// at 0xABCDEF01, which makes all packets one stream and matches SenderReport.
std::vector<uint8_t> Rtp(uint16_t wSeq, uint32_t dwTs, bool bMarker, const std::string& strPayload)
{
    std::vector<uint8_t> v = {0x80,
                              (uint8_t)((bMarker ? 0x80 : 0) | 96),
                              (uint8_t)(wSeq >> 8),
                              (uint8_t)wSeq,
                              (uint8_t)(dwTs >> 24),
                              (uint8_t)(dwTs >> 16),
                              (uint8_t)(dwTs >> 8),
                              (uint8_t)dwTs,
                              0xAB,
                              0xCD,
                              0xEF,
                              0x01};
    for (char c : strPayload) {
        v.push_back((uint8_t)c);
    }
    return v;
}

// Polls fn about every 2 ms until it holds or iMs has passed. The condition is tested before the
// deadline, so one that already holds returns without a sleep. fn takes its own lock and drops it
// on return, so callbacks can append during the sleep.
template <class F>
bool WaitUntil(F fn, int iMs = 5000)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (!fn()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/* The first generic NACK's PID in a compound packet, -1 when there is none. */
int FirstNackPid(const std::vector<uint8_t>& v)
{
    size_t nPos = 0;
    while (nPos + 4 <= v.size()) {
        // The RTCP length field counts 32-bit words less one: a field of 3 gives 4 * (3 + 1) = 16
        // bytes. The result is at least 4, so the walk moves on even when the field is 0.
        size_t nLen = 4 * (((size_t)v[nPos + 2] << 8 | v[nPos + 3]) + 1);
        // Type 205 with format 1 is a generic NACK. Its first entry follows the 4-byte header and
        // two 4-byte source numbers, so the PID is at offset 12 and the whole entry needs 16
        // bytes.
        if (v[nPos + 1] == 205 && (v[nPos] & 0x1F) == 1 && nPos + 16 <= v.size()) {
            return v[nPos + 12] << 8 | v[nPos + 13];
        }
        nPos += nLen;
    }
    return -1;
}

TEST(KdwTrans, MissingLibraryGives256ThenLoadsAndRepairsAStream)
{
    ASSERT_TRUE(CoreBase_Init());
    // The bad path has to be tried before the good one: the test shows that a failed load is not
    // remembered and that a new path is used by the next create.
    ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_KDW, "/nonexistent/dir/libKDWos.so"));
    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, CoreBase_CreateKdwTrans());
    EXPECT_EQ(NET_LUM_LOAD_KDW_ERROR, CoreBase_GetLastError());

    ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_KDW, KDWOS_PATH));
    CKdwTransInterface* pTrans = CoreBase_CreateKdwTrans();
    ASSERT_NE(nullptr, pTrans);

    // The array starts with 9s so that an element GetVersion leaves unwritten would show,
    // including the one expected to be 0.
    BYTE byVersion[4] = {9, 9, 9, 9};
    ASSERT_TRUE(pTrans->GetVersion(byVersion));
    EXPECT_EQ(1, byVersion[0]);
    EXPECT_EQ(0, byVersion[1]);
    EXPECT_EQ(2, byVersion[2]);
    EXPECT_EQ(3, byVersion[3]);

    Collected col;
    EXPECT_FALSE(pTrans->InputData(KDW_TRANS_INPUT_PACKET, nullptr, 0)) << "not started";
    ASSERT_TRUE(pTrans->StartKdwService(0, 15, OnData, &col, "v=0\r\nm=video 0 RTP/AVP 96\r\n"));
    // Sequences 10 and 11 share timestamp 0 and form the frame "ab". Sequences 12 and 13 are
    // marked and have their own timestamps, so each is a frame by itself.
    std::vector<std::vector<uint8_t>> vecPackets = {Rtp(10, 0, false, "a"), Rtp(11, 0, true, "b"),
                                                    Rtp(12, 90, true, "c"), Rtp(13, 180, true, "d")};
    // Index 2, sequence 12, is held back, so the receiver sees a jump from 11 to 13.
    for (int i : {0, 1, 3}) {
        ASSERT_TRUE(pTrans->InputData(KDW_TRANS_INPUT_PACKET, vecPackets[i].data(), (DWORD)vecPackets[i].size()));
    }
    /* the first frame leaves once the settling time after the first packet is over */
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(col.mtx);
        for (const auto& v : col.vecFeedback) {
            if (FirstNackPid(v) == 12) {
                // The NACK may arrive before the first frame has left. Returning the state of
                // vecFrames makes the poll go on until both have happened.
                return !col.vecFrames.empty();
            }
        }
        return false;
    })) << "a NACK for sequence 12, and the first frame";
    {
        std::lock_guard<std::mutex> g(col.mtx);
        // The frame "d" has arrived complete but must not be handed out yet, because the one
        // before it is still missing.
        EXPECT_EQ(std::vector<std::string>({"ab"}), col.vecFrames);
        ASSERT_FALSE(col.vecFeedback.empty());
        EXPECT_EQ(201, col.vecFeedback[0][1]) << "a compound packet starts with a receiver report";
    }
    // The late packet closes the gap, and both "c" and the waiting "d" are expected by the time
    // InputData returns, so there is no polling here.
    ASSERT_TRUE(pTrans->InputData(KDW_TRANS_INPUT_PACKET, vecPackets[2].data(), (DWORD)vecPackets[2].size()));
    {
        std::lock_guard<std::mutex> g(col.mtx);
        EXPECT_EQ(std::vector<std::string>({"ab", "c", "d"}), col.vecFrames);
    }
    BYTE byBad[3] = {1, 2, 3};
    EXPECT_FALSE(pTrans->InputData(KDW_TRANS_INPUT_PACKET, byBad, sizeof(byBad))) << "not RTP";

    KDW_STAT st{};
    ASSERT_TRUE(pTrans->GetState(KDW_STAT_VIDEO, &st));
    // Four packets were valid; the three refused bytes are not counted. Sequence 12 came after it
    // was asked for, so it counts as recovered and not as lost.
    EXPECT_EQ(4u, st.dwRecvPackets);
    EXPECT_EQ(1u, st.dwRecoveredPackets);
    EXPECT_EQ(0u, st.dwLostPackets);
    // Clearing the last error first ensures that the code read below was set by the failing call
    // and is not left over from an earlier one.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(pTrans->GetState(7, &st));
    EXPECT_EQ(NET_LUM_KDW_ERROR_BASE + 2, CoreBase_GetLastError());

    ASSERT_TRUE(pTrans->StopKdwService());
    size_t nAfterStop = 0;
    {
        std::lock_guard<std::mutex> g(col.mtx);
        // The count is taken once the stop has returned. The 50 ms pause that follows gives a late
        // feedback callback time to show itself as a larger count.
        nAfterStop = col.vecFeedback.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> g(col.mtx);
        EXPECT_EQ(nAfterStop, col.vecFeedback.size()) << "no callback after the stop";
    }
    CoreBase_SetLastError(0);
    EXPECT_FALSE(pTrans->StopKdwService());
    EXPECT_EQ(NET_LUM_ORDER_ERROR, CoreBase_GetLastError());
    CoreBase_DestroyKdwTrans(pTrans);
    CoreBase_Fini();
}

/* An RTCP sender report of source 0xABCDEF01 (the packets' source) at RTP time dwTs, dwCount sent. */
std::vector<uint8_t> SenderReport(uint32_t dwTs, uint32_t dwCount)
{
    // The length field 6 stands for 4 * (6 + 1) = 28 bytes: these 16, then the RTP time, the
    // packet count and a zero octet count of 4 bytes each.
    std::vector<uint8_t> v = {0x80, 200, 0, 6, 0xAB, 0xCD, 0xEF, 0x01, 0, 0, 0, 1, 0, 0, 0, 0};
    for (uint32_t dw : {dwTs, dwCount, 0u}) {
        for (int i = 24; i >= 0; i -= 8) {
            v.push_back((uint8_t)(dw >> i));
        }
    }
    return v;
}

// The first packet to arrive is 21, so no gap in the sequence numbers reveals that 20 existed. The
// report does: it says three packets were sent by RTP time 0, while just 21 and 22 with that
// timestamp have come in.
TEST(KdwTrans, ASenderReportHasALostFirstPacketAskedForAndItsFrameLeavesWhole)
{
    ASSERT_TRUE(CoreBase_Init());
    ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_KDW, KDWOS_PATH));
    CKdwTransInterface* pTrans = CoreBase_CreateKdwTrans();
    ASSERT_NE(nullptr, pTrans);
    Collected col;
    ASSERT_TRUE(pTrans->StartKdwService(0, 15, OnData, &col, "v=0\r\nm=video 0 RTP/AVP 96\r\n"));
    std::vector<std::vector<uint8_t>> vecPackets = {Rtp(20, 0, false, "a"), Rtp(21, 0, false, "b"),
                                                    Rtp(22, 0, true, "c"), Rtp(23, 90, true, "d")};
    for (int i : {1, 2, 3}) {
        ASSERT_TRUE(pTrans->InputData(KDW_TRANS_INPUT_PACKET, vecPackets[i].data(), (DWORD)vecPackets[i].size()));
    }
    std::vector<uint8_t> vecReport = SenderReport(0, 3);
    ASSERT_TRUE(pTrans->InputData(KDW_TRANS_INPUT_PACKET, vecReport.data(), (DWORD)vecReport.size()));
    // Dropping 4 bytes leaves 24 while the length field still promises 28.
    std::vector<uint8_t> vecCut(vecReport.begin(), vecReport.end() - 4);
    EXPECT_FALSE(pTrans->InputData(KDW_TRANS_INPUT_PACKET, vecCut.data(), (DWORD)vecCut.size()))
        << "an RTCP packet shorter than its length";
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(col.mtx);
        for (const auto& v : col.vecFeedback) {
            if (FirstNackPid(v) == 20) {
                return true;
            }
        }
        return false;
    })) << "a NACK for the first packet, 20";
    {
        std::lock_guard<std::mutex> g(col.mtx);
        EXPECT_TRUE(col.vecFrames.empty()) << "the first frame waits for its first packet";
    }
    ASSERT_TRUE(pTrans->InputData(KDW_TRANS_INPUT_PACKET, vecPackets[0].data(), (DWORD)vecPackets[0].size()));
    {
        std::lock_guard<std::mutex> g(col.mtx);
        // With 20 in place the first frame leaves whole, as "abc" and not as a partial "bc", and
        // "d", which waited behind it, follows.
        EXPECT_EQ(std::vector<std::string>({"abc", "d"}), col.vecFrames);
    }
    KDW_STAT st{};
    ASSERT_TRUE(pTrans->GetState(KDW_STAT_VIDEO, &st));
    EXPECT_EQ(1u, st.dwRecoveredPackets);
    EXPECT_EQ(0u, st.dwFramesDropped);
    ASSERT_TRUE(pTrans->StopKdwService());
    CoreBase_DestroyKdwTrans(pTrans);
    CoreBase_Fini();
}

// One row for ParseVersionText; byVersion is compared just when bOk is true.
struct VersionCase {
    const char* szName;
    const char* szText;
    bool bOk;
    BYTE byVersion[4];
};

class KdwVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(KdwVersion, TextGivesThreeNumbersAndAMarker)
{
    const VersionCase& c = GetParam();
    BYTE by[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Comparing with TRUE means that another non-zero result does not pass as success. ASSERT ends
    // the case on a wrong result, so the bytes are not judged after it.
    ASSERT_EQ(c.bOk, CKdwTrans::ParseVersionText(c.szText, by) == TRUE);
    if (c.bOk) {
        EXPECT_EQ(std::vector<BYTE>(c.byVersion, c.byVersion + 4), std::vector<BYTE>(by, by + 4));
    }
}

// The fourth byte is the text's fourth number if there is one. Otherwise the rows expect 3, except
// for 1.3.0, which gives 0. A number is cut after three digits, so "v1234.5" starts with 123, goes
// on with 5 after the dot and has 0 for the absent third number.
INSTANTIATE_TEST_SUITE_P(Texts, KdwVersion,
                         ::testing::Values(VersionCase{"Release130", "KDW V1.3.0 build 7", true, {1, 3, 0, 0}},
                                           VersionCase{"LastNumberTaken", "v2.1.4", true, {2, 1, 4, 3}},
                                           VersionCase{"Ours", "KDWos v1.0.2 build 20261227", true, {1, 0, 2, 3}},
                                           VersionCase{"FourNumbers", "v1.2.3.4", true, {1, 2, 3, 4}},
                                           VersionCase{"LongNumberCut", "v1234.5", true, {123, 5, 0, 3}},
                                           VersionCase{"NoV", "KDW 1.3.0", false, {0, 0, 0, 0}}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.szName; });

struct ErrorCase {
    const char* szName;
    int iKdwRet;
    int iError;
};

class KdwErrorMap : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(KdwErrorMap, ResultsMapToLastErrors)
{
    EXPECT_EQ(GetParam().iError, Marlo::KdwResultToError(GetParam().iKdwRet));
}

// Results 0x80000001 to 0x80000005 become 8001 to 8005. The value just past that range and the
// unrelated 7 come back unchanged, while -1 gives 256, the same code as a library that cannot be
// loaded.
INSTANTIATE_TEST_SUITE_P(Results, KdwErrorMap,
                         ::testing::Values(ErrorCase{"First", (int)0x80000001u, 8001},
                                           ErrorCase{"Last", (int)0x80000005u, 8005},
                                           ErrorCase{"PastLast", (int)0x80000006u, (int)0x80000006u},
                                           ErrorCase{"Missing", -1, 256}, ErrorCase{"Other", 7, 7}),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.szName; });

} // namespace
