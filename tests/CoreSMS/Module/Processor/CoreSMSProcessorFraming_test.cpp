// The processor base's ZEPA framing on its own: a processor over a session record of a general listener
// whose link was accepted, fed '#' frames cut into reads. This test links CoreSMS and the layers below
// it only, so it also shows that the framing needs nothing of the module.
#include "CoreSMSProcessor.h"

#include "ComInterfaceCoreBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

const BYTE kPlainChannel = 0x01;

// Writes the eight header bytes, with length, sequence and command high byte first, then the body.
// Left at SIZE_MAX, uLength means the body's own size: kA behind its 4-byte packet header is 704
// bytes, so the length bytes are 0x02 0xC0.
Bytes Frame(WORD wCmd, const Bytes& body, BYTE byChannel = kPlainChannel, size_t uLength = SIZE_MAX)
{
    WORD wLen = (WORD)(uLength == SIZE_MAX ? body.size() : uLength);
    // The sequence runs on through every frame built in the process, so its value depends on what
    // was built before; no expectation may rest on it.
    static WORD s_wSeq = 0;
    WORD wSeq = s_wSeq++;
    Bytes out = {INTER_SMS_ZEPA_START, byChannel,  (BYTE)(wLen >> 8), (BYTE)wLen,
                 (BYTE)(wSeq >> 8),    (BYTE)wSeq, (BYTE)(wCmd >> 8), (BYTE)wCmd};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes Pattern(size_t uLen, BYTE bySeed)
{
    Bytes out(uLen);
    for (size_t i = 0; i < uLen; ++i) {
        // The step of 7 shares no factor with 256, so a value comes back only after 256 bytes and
        // a lost or shifted byte shows in the comparison. Pattern(9, 4) starts 4, 11, 18.
        out[i] = (BYTE)(bySeed + i * 7);
    }
    return out;
}

/* A 40-byte media head naming a system format (little-endian at offset 8). */
Bytes MediaHead(WORD wFormat)
{
    Bytes head = Pattern(INTER_SMS_MEDIA_HEAD_LEN, 0x40);
    head[8] = (BYTE)wFormat;
    head[9] = (BYTE)(wFormat >> 8);
    return head;
}

/* A stream-data body: the 4-byte packet header, then the payload. */
Bytes StreamData(const Bytes& payload)
{
    Bytes body = {0x00, 0x01, 0x00, 0x00};
    body.insert(body.end(), payload.begin(), payload.end());
    return body;
}

// Changes nothing but the start byte, so a refusal of the result can only come from that byte. The
// frame must not be empty.
Bytes WithStart(BYTE byStart, Bytes frame)
{
    frame[0] = byStart;
    return frame;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct Delivery {
    BYTE byDataType;
    BYTE byWayType;
    BYTE byStreamPacketType;
    Bytes data;
};

class ProcessorFraming : public ::testing::Test {
protected:
    void SetUp() override
    {
        // processors run while the core is started: their buffers come from its memory manager
        ASSERT_TRUE(CoreBase_Init());
        memset(&m_struRecord, 0, sizeof(m_struRecord));
        m_struRecord.iHandle = 7;
        m_struRecord.bMulti = TRUE;
        m_struRecord.bNewLinkSucc = TRUE;
        m_struRecord.hSocket = -1;
        m_struRecord.byProtocolType = INTER_SMS_PROTOCOL_ZEPA;
        m_struRecord.byFixedHeaderLen = INTER_SMS_ZEPA_HEADER_LEN;
        m_struRecord.byWayType = ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;
        m_struRecord.byEncryptWay = ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE;
        // The callback goes in as a void pointer, so the compiler does not check its signature: a
        // change to Collect must be matched by hand to what the processor calls.
        m_struRecord.fnDataCB = reinterpret_cast<void*>(&ProcessorFraming::Collect);
        m_struRecord.pDataUser = this;
        // The processor gets the record's address, and tests rely on it working on that record:
        // one clears bNewLinkSucc after this line, another reads byPacketType back.
        m_pProcessor.reset(new NETTirel::CCoreSMSProcessor(&m_struRecord));
    }

    void TearDown() override
    {
        // Goes before CoreBase_Fini because the processor's buffers belong to the core's memory
        // manager. Left to the member's own destructor, it would be released after the core had
        // ended.
        m_pProcessor.reset();
        CoreBase_Fini();
    }

    // Static, so that it fits a plain function pointer; the fixture comes back through pUser. The
    // bytes are copied, so they can be compared after the feed.
    static int Collect(LONG iHandle, void* pStreamData, void* pUser)
    {
        auto* pThis = static_cast<ProcessorFraming*>(pUser);
        const auto* p = static_cast<const ZEPA_SMS_MULTI_STREAM_DATA*>(pStreamData);
        EXPECT_EQ(iHandle, 7);
        pThis->m_Got.push_back(
            {p->byDataType, p->byWayType, p->byStreamPacketType, Bytes(p->pData, p->pData + p->dwDataLen)});
        return 1;
    }

    /* Feeds the stream in reads of the given sizes (the rest in one read); FALSE at the first refusal. */
    BOOL Feed(const Bytes& stream, const std::vector<size_t>& cuts)
    {
        size_t uAt = 0;
        for (size_t uCut : cuts) {
            size_t uLen = std::min(uCut, stream.size() - uAt);
            // Each read gets a buffer of exactly its own size, so the rest of a cut frame does not
            // lie behind it and the processor has to keep the unfinished part itself.
            Bytes piece(stream.begin() + uAt, stream.begin() + uAt + uLen);
            if (!m_pProcessor->ProcessStream(piece.data(), (DWORD)piece.size())) {
                return FALSE;
            }
            uAt += uLen;
        }
        // Skipped when the cuts used up the stream, so no empty read is added at the end. With no
        // cuts the whole stream goes in here.
        if (uAt < stream.size()) {
            Bytes rest(stream.begin() + uAt, stream.end());
            return m_pProcessor->ProcessStream(rest.data(), (DWORD)rest.size());
        }
        return TRUE;
    }

    INTER_SMS_SESSION_PARAM m_struRecord;
    std::unique_ptr<NETTirel::CCoreSMSProcessor> m_pProcessor;
    std::vector<Delivery> m_Got;
};

struct FramingCase {
    const char* szName;
    Bytes stream;
    std::vector<size_t> cuts;
    bool bAccepted;
    std::vector<BYTE> types; // data types the application gets, in order
    std::vector<Bytes> data; // and their bytes
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of dumping its bytes.
void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.szName;
}

const Bytes kA = Pattern(700, 1);
const Bytes kB = Pattern(1300, 2);
/* with its packet header one byte over the largest plain body */
const Bytes kMax = Pattern(INTER_SMS_MAX_STREAM_DATA_SIZE - INTER_SMS_PACKET_HEADER_LEN, 6);
// StreamData(kBig) is one byte over INTER_SMS_MAX_STREAM_DATA_SIZE and StreamData(kMax) exactly
// that size, so the two cases hold the limit from both sides.
const Bytes kBig = Pattern(INTER_SMS_MAX_STREAM_DATA_SIZE - INTER_SMS_PACKET_HEADER_LEN + 1, 3);

std::vector<FramingCase> FramingCases()
{
    const Bytes head = MediaHead(2);
    const Bytes stream = Cat({Frame(ENUM_CMDID_SDPINFO, head), Frame(ENUM_CMDID_STREAMDATA, StreamData(kA)),
                              Frame(ENUM_CMDID_STREAMDATA, StreamData(kB))});
    // Header 8 plus head 40 makes 48. A first cut of 53 thus ends five bytes into the second
    // frame's header; 64 one-byte reads cover the head frame, the next header, the packet header
    // and four payload bytes, leaving 696 for the last read.
    const size_t uHeadFrame = INTER_SMS_ZEPA_HEADER_LEN + head.size();
    // In the accepted rows type 0 comes with the media head and type 1 with stream data; skipped
    // frames leave no entry. Each refused row holds a single frame, and nothing of it may be
    // delivered.
    return {
        {"HeadAndTwoFramesInOneRead", stream, {}, true, {0, 1, 1}, {head, kA, kB}},
        {"HeaderCut3Plus3Plus2", stream, {3, 3, 2}, true, {0, 1, 1}, {head, kA, kB}},
        {"FrameCutAcrossReads", stream, {uHeadFrame + 5, 300, 1}, true, {0, 1, 1}, {head, kA, kB}},
        {"OneByteReads",
         Cat({Frame(ENUM_CMDID_SDPINFO, head), Frame(ENUM_CMDID_STREAMDATA, StreamData(kA))}),
         std::vector<size_t>(uHeadFrame + 16, 1),
         true,
         {0, 1},
         {head, kA}},
        {"HeartbeatsAndUnknownCommandsAreSkipped",
         Cat({Frame(ENUM_CMDID_HEARTBEAT, {}), Frame(77, Pattern(9, 4)), Frame(ENUM_CMDID_STREAMDATA, StreamData(kA))}),
         {},
         true,
         {1},
         {kA}},
        {"BadStartByteRefused", WithStart('$', Frame(ENUM_CMDID_HEARTBEAT, {})), {}, false, {}, {}},
        {"HeartbeatWithABodyRefused", Frame(ENUM_CMDID_HEARTBEAT, Bytes{0}), {}, false, {}, {}},
        {"StreamDataWithoutBodyRefused", Frame(ENUM_CMDID_STREAMDATA, {}), {}, false, {}, {}},
        {"StreamDataNoLongerThanItsPacketHeaderRefused",
         Frame(ENUM_CMDID_STREAMDATA, Bytes{0, 1, 0, 0}),
         {},
         false,
         {},
         {}},
        {"PlainBodyOfTheLimitDelivered", Frame(ENUM_CMDID_STREAMDATA, StreamData(kMax)), {}, true, {1}, {kMax}},
        {"PlainBodyOverTheLimitRefused", Frame(ENUM_CMDID_STREAMDATA, StreamData(kBig)), {}, false, {}, {}},
        {"AnotherEncryptWayThanTheLinksRefused", Frame(ENUM_CMDID_STREAMDATA, StreamData(kA), 0x10), {}, false, {}, {}},
        {"ASecondSessionIdRefused", Frame(ENUM_CMDID_SESSIONID, Pattern(8, 5)), {}, false, {}, {}},
    };
}

class FramingCaseTest : public ProcessorFraming, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingCaseTest, DeliversExactlyWhatTheStreamHolds)
{
    const FramingCase& c = GetParam();
    EXPECT_EQ(Feed(c.stream, c.cuts), c.bAccepted ? TRUE : FALSE);
    // Stops here on a mismatch, because the loop uses m_Got's indexes on types and data.
    ASSERT_EQ(m_Got.size(), c.types.size());
    for (size_t i = 0; i < m_Got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m_Got[i].byDataType, c.types[i]);
        EXPECT_EQ(m_Got[i].byWayType, ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING);
        EXPECT_EQ(m_Got[i].data, c.data[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FramingCaseTest, ::testing::ValuesIn(FramingCases()),
                         [](const ::testing::TestParamInfo<FramingCase>& info) {
                             return std::string(info.param.szName);
                         });

TEST_F(ProcessorFraming, TheMediaHeadSetsThePacketTypeOfLaterRecords)
{
    ASSERT_TRUE(Feed(Cat({Frame(ENUM_CMDID_SDPINFO, MediaHead(4)), Frame(ENUM_CMDID_STREAMDATA, StreamData(kA))}), {}));
    EXPECT_EQ(m_struRecord.byPacketType, ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4);
    ASSERT_EQ(m_Got.size(), 2u);
    EXPECT_EQ(m_Got[1].byStreamPacketType, ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4);
    // Counts 700: neither the 40 bytes of the head nor the 4 of the packet header are in it.
    EXPECT_EQ(m_pProcessor->GetRecvDataLen(), (DWORD)kA.size());
}

TEST_F(ProcessorFraming, StreamDataBeforeTheLinkIsAcceptedIsRefused)
{
    // Taken back after construction; other cases see the same frame delivered, so only this flag
    // can cause the refusal.
    m_struRecord.bNewLinkSucc = FALSE;
    EXPECT_FALSE(Feed(Frame(ENUM_CMDID_STREAMDATA, StreamData(kA)), {}));
    EXPECT_TRUE(m_Got.empty());
}

TEST_F(ProcessorFraming, AfterStopBlocksAreDroppedAndAccepted)
{
    EXPECT_TRUE(m_pProcessor->Stop(TRUE));
    EXPECT_TRUE(Feed(Frame(ENUM_CMDID_STREAMDATA, StreamData(kA)), {}));
    // A wrong start byte is refused while running, as the '$' case shows; TRUE here means that
    // input is no longer checked after Stop.
    Bytes bad = {'!', 0, 0, 0};
    EXPECT_TRUE(m_pProcessor->ProcessStream(bad.data(), (DWORD)bad.size())) << "ignored while stopping";
    EXPECT_TRUE(m_Got.empty());
}

TEST_F(ProcessorFraming, SendsWithoutASessionFail)
{
    // the record names no session, so nothing can go out
    EXPECT_FALSE(m_pProcessor->ProcessReplySDP());
    EXPECT_FALSE(m_pProcessor->ProcessSendKDWHeart());
    BYTE byRtcp[4] = {0x80, 0xC9, 0, 1};
    EXPECT_FALSE(m_pProcessor->ProcessSendRTCP(byRtcp, sizeof(byRtcp)));
    EXPECT_FALSE(m_pProcessor->ProcessSendRTCP(nullptr, 4)) << "no data";
    std::vector<BYTE> big(INTER_SMS_MAX_SDP_LEN + 1, 0);
    EXPECT_FALSE(m_pProcessor->ProcessSendRTCP(big.data(), (DWORD)big.size())) << "over the packet limit";
}

} // namespace
