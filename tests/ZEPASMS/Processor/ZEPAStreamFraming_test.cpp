// The ZEPA framing of the processor base: headers gathered across reads, frames reassembled in the
// stream buffer, the command dispatch, stream-data bodies, RTP frame gathering and the media head.
// Each case is a byte stream fed to a live (or record) processor of a single-kind listener, cut into
// reads as a socket might deliver them.
#include "ProcessorTestSupport.h"

#include <functional>
#include <memory>
#include <thread>

using namespace proc_test;

namespace {

const std::string kSessionId = "cam-0001";

// The packet that opens each stream below. It completes the new link, which has to be done before
// the frames after it are handled.
Bytes Opening()
{
    return SessionId(kSessionId);
}

Bytes MediaHead(uint16_t wFormat)
{
    return DevSim::BuildMediaHead(wFormat);
}

// One byte stream and what must come out of it. Bytes left over after the cuts go in one last
// read, so empty cuts mean a single read of the whole stream. For a refused stream the expected
// lists hold what was delivered before the refusal.
struct StreamCase {
    const char* szName;
    Kind kind;
    std::function<Bytes()> fnStream;             // the whole byte stream after the session ID
    std::vector<size_t> cuts;                    // read sizes over the whole stream (session ID included)
    bool bAccepted;                              // every read answered 1
    std::function<std::vector<Bytes>()> fnHeads; // heads the application must get, in order
    std::function<std::vector<Bytes>()> fnData;  // data deliveries, in order
    std::vector<BYTE> subTypes;                  // sub-type of each data delivery (empty: all 0)
    std::vector<BYTE> reports;                   // what the session was asked to report
};

// GoogleTest finds this overload when it prints a parameter, so a failure shows the case name and
// not a dump of the struct's bytes.
void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.szName;
}

/* a body of 19996 bytes: with its header, a frame of 20004 bytes */
const Bytes kBig = Pattern(19996, 3);
// The payloads differ in size and each stays below the 2144 bytes one plain live body can carry,
// so a wrong boundary or a swapped frame shows up in the comparison.
const Bytes kF1 = Pattern(700, 10);
const Bytes kF2 = Pattern(1300, 20);
const Bytes kF3 = Pattern(2000, 30);
const Bytes kRtp1 = Pattern(1000, 40);
const Bytes kRtp2 = Pattern(1400, 50);
const Bytes kRtp3 = Pattern(333, 60);

std::vector<StreamCase> StreamCases()
{
    // The length of the opening packet, used as the first cut so that the later cuts count from
    // the first frame behind it.
    const size_t uOpen = Opening().size();
    return {
        {"HeaderSplit3Plus3Plus2",
         Kind::Live,
         [] {
             // The cuts 3, 3 and 2 add up to the 8-byte header, so it is complete only after three
             // reads. The body arrives in a read of its own.
             return Cat({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(2))});
         },
         {uOpen, 3, 3, 2},
         true,
         [] { return std::vector<Bytes>{MediaHead(2)}; },
         [] { return std::vector<Bytes>{}; },
         {},
         {}},
        {"TwoAndAHalfFramesInOneBlock",
         Kind::Live,
         [] {
             // A live frame is 8 header bytes, 4 packet header bytes and the payload: 712, 1312
             // and 2012 bytes here. The second read takes 712 + 1312 + 1006 = 3030 bytes, so the
             // third frame is cut in its middle and finished by the last read.
             return Cat({Opening(), LiveData(kF1), LiveData(kF2), LiveData(kF3)});
         },
         {uOpen, LiveData(kF1).size() + LiveData(kF2).size() + LiveData(kF3).size() / 2},
         true,
         [] { return std::vector<Bytes>{}; },
         [] {
             return std::vector<Bytes>{kF1, kF2, kF3};
         },
         {},
         {}},
        {"FrameOf20004BytesIn8000_8000_4004",
         Kind::Live,
         [] {
             // The frame is spread over reads of 8000, 8000 and 4004 bytes and must be delivered
             // once, whole. It is sent as a media head, since a stream-data body this long would
             // be refused.
             return Cat({Opening(), DevSim::BuildMediaHeadPacket(kBig)});
         },
         {uOpen, 8000, 8000, 4004},
         true,
         [] { return std::vector<Bytes>{kBig}; },
         [] { return std::vector<Bytes>{}; },
         {},
         {}},
        {"EndWithLengthZeroLastInBlock",
         Kind::Live,
         [] {
             // One read holds the whole stream and ends with the 8 bytes of the end packet. With
             // no body to wait for, the end must be reported from the header alone, as no later
             // read would trigger it.
             return Cat({Opening(), LiveData(kF1), DevSim::BuildEndPacket()});
         },
         {uOpen + LiveData(kF1).size() + 8},
         true,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{kF1}; },
         {},
         {ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END}},
        {"EndWithLengthOneRefused",
         Kind::Live,
         [] {
             // An end packet must have no body. With a length of 1 it is refused and no end is
             // reported to the session.
             return Cat({Opening(), Header(ENUM_CMDID_END, 1), Bytes{0}});
         },
         {},
         false,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{}; },
         {},
         {}},
        {"ThreeRtp107PiecesGiveOneFrame",
         Kind::Live,
         [] {
             // Only the last piece has the marker that closes the frame. The application gets one
             // delivery of 1000 + 1400 + 333 = 2733 bytes, without the RTP headers.
             return Cat({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(4)), LiveData(RtpPiece(kRtp1, false)),
                         LiveData(RtpPiece(kRtp2, false)), LiveData(RtpPiece(kRtp3, true))});
         },
         {},
         true,
         [] { return std::vector<Bytes>{MediaHead(4)}; },
         [] {
             return std::vector<Bytes>{Cat({kRtp1, kRtp2, kRtp3})};
         },
         {ZEPA_SMS_STREAM_SUBTYPE_RTP_FRAME},
         {}},
        {"RtpFramesBackToBackKeepTheirOwnBytes",
         Kind::Live,
         [] {
             // The first frame is 2800 bytes and the second 333. Gathering has to start again at
             // zero after a marker, or the second delivery would carry the first frame's bytes
             // too.
             return Cat({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(4)), LiveData(RtpPiece(kRtp2, false)),
                         LiveData(RtpPiece(kRtp2, true)), LiveData(RtpPiece(kRtp3, true))});
         },
         {},
         true,
         [] { return std::vector<Bytes>{MediaHead(4)}; },
         [] {
             return std::vector<Bytes>{Cat({kRtp2, kRtp2}), kRtp3};
         },
         {ZEPA_SMS_STREAM_SUBTYPE_RTP_FRAME, ZEPA_SMS_STREAM_SUBTYPE_RTP_FRAME},
         {}},
        {"RtpPayloadType96IsPlainData",
         Kind::Live,
         [] {
             // Pieces of payload type 96 are not gathered. They pass through with their RTP header
             // in place and sub-type 0.
             return Cat({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(4)), LiveData(RtpPiece(kRtp1, true, 96))});
         },
         {},
         true,
         [] { return std::vector<Bytes>{MediaHead(4)}; },
         [] { return std::vector<Bytes>{RtpPiece(kRtp1, true, 96)}; },
         {0},
         {}},
        {"RtpOnAStreamOfPacketType2IsPlainData",
         Kind::Live,
         [] {
             // The media head decides as well: after system format 2 the same kind of piece is
             // delivered unchanged, even with its marker set.
             return Cat({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(2)), LiveData(RtpPiece(kRtp1, true))});
         },
         {},
         true,
         [] { return std::vector<Bytes>{MediaHead(2)}; },
         [] { return std::vector<Bytes>{RtpPiece(kRtp1, true)}; },
         {0},
         {}},
        {"RtpPieceShorterThanItsHeaderRefused",
         Kind::Live,
         [] {
             Bytes piece = RtpPiece({}, true);
             // An RTP header takes 12 bytes, so a piece of 11 cannot hold one. The media head
             // before it has already been delivered.
             piece.resize(11);
             return Cat({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(4)), LiveData(piece)});
         },
         {},
         false,
         [] { return std::vector<Bytes>{MediaHead(4)}; },
         [] { return std::vector<Bytes>{}; },
         {},
         {}},
        {"RecordDataFromTheFirstBodyByte",
         Kind::Record,
         [] {
             // Record bodies have no 4-byte packet header, so the payload starts at the first body
             // byte and nothing may be skipped.
             return Cat({Opening(), RecordData(kF1)});
         },
         {},
         true,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{kF1}; },
         {},
         {}},
        {"LiveDataFromTheFifthBodyByte",
         Kind::Live,
         [] {
             // The four leading bytes are skipped whatever they hold: 9, 9, 9, 9 is accepted just
             // as zeros are.
             return Cat({Opening(), Frame(ENUM_CMDID_STREAMDATA, Cat({Bytes{9, 9, 9, 9}, kF2}))});
         },
         {},
         true,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{kF2}; },
         {},
         {}},
        {"PlainBodyOf2148Accepted",
         Kind::Live,
         [] {
             // The upper bound of a plain body: 2144 payload bytes and the 4-byte packet header
             // make 2148.
             return Cat({Opening(), LiveData(Pattern(2144))});
         },
         {},
         true,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{Pattern(2144)}; },
         {},
         {}},
        {"PlainBodyOf2149Refused",
         Kind::Live,
         [] {
             // One byte over the bound, 2145 + 4 = 2149, and nothing of the frame is delivered.
             return Cat({Opening(), LiveData(Pattern(2145))});
         },
         {},
         false,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{}; },
         {},
         {}},
        {"LiveBodyOfOnlyThePacketHeaderRefused",
         Kind::Live,
         [] {
             // Once the 4 header bytes are skipped no payload is left, and an empty delivery is
             // refused and not passed on.
             return Cat({Opening(), Frame(ENUM_CMDID_STREAMDATA, Bytes{0, 0, 0, 0})});
         },
         {},
         false,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{}; },
         {},
         {}},
        {"MediaHeadOf39BytesWithoutPacketType",
         Kind::Live,
         [] {
             // A head this short is still delivered byte for byte.
             return Cat({Opening(), Frame(ENUM_CMDID_SDPINFO, Pattern(39))});
         },
         {},
         true,
         [] { return std::vector<Bytes>{Pattern(39)}; },
         [] { return std::vector<Bytes>{}; },
         {},
         {}},
        {"UnknownCommandIgnored",
         Kind::Live,
         [] {
             // Ignored commands still have their bodies consumed, 77 and 3 bytes here. Otherwise
             // the data frame behind them would be read from the wrong place.
             return Cat({Opening(), Frame(13, Pattern(77)), Frame(2, Pattern(3)), LiveData(kF1)});
         },
         {},
         true,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{kF1}; },
         {},
         {}},
        {"HeartbeatFromTheDeviceIgnored",
         Kind::Live,
         [] {
             // A heartbeat is a header alone, so the next frame starts right behind its 8 bytes.
             return Cat({Opening(), Header(ENUM_CMDID_HEARTBEAT, 0), LiveData(kF1)});
         },
         {},
         true,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{kF1}; },
         {},
         {}},
        {"NotAHeaderWhereOneStarts",
         Kind::Live,
         [] {
             // A frame has to start with 0x23. The '$' is 0x24, which is refused here although it
             // is an accepted first byte for a connection of another protocol type.
             return Cat({Opening(), Bytes{'$', 1, 0, 0, 0, 0, 0, 4}});
         },
         {},
         false,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{}; },
         {},
         {}},
        {"DataClaimingAnotherWayRefused",
         Kind::Live,
         [] {
             // The second frame claims channel 0x10 on a link opened as plain. The frame before it
             // is already delivered from the same read, and the one after it is not reached.
             return Cat({Opening(), LiveData(kF1), LiveData(kF2, 0x10), LiveData(kF3)});
         },
         {},
         false,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{kF1}; },
         {},
         {}},
        {"KeyHeaderOnAPlainLinkIgnored",
         Kind::Live,
         [] {
             // On the plain channel the key header is skipped with its 166 bytes, and the stream
             // goes on.
             return Cat({Opening(), Frame(ENUM_CMDID_ECDHHEADER, Pattern(166)), LiveData(kF1)});
         },
         {},
         true,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{kF1}; },
         {},
         {}},
        {"KeyHeaderClaimingAnEncryptedWayRefused",
         Kind::Live,
         [] {
             // The same key header is refused once its channel byte names an encrypted way, so the
             // data behind it is not delivered.
             return Cat({Opening(), Frame(ENUM_CMDID_ECDHHEADER, Pattern(166), 0x10), LiveData(kF1)});
         },
         {},
         false,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{}; },
         {},
         {}},
        {"SecondSessionIdRefused",
         Kind::Live,
         [] {
             // The link is already made, so a second ID ends the stream. The application is not
             // asked again, which the test body checks for each case by expecting one new link.
             return Cat({Opening(), LiveData(kF1), SessionId("other"), LiveData(kF2)});
         },
         {},
         false,
         [] { return std::vector<Bytes>{}; },
         [] { return std::vector<Bytes>{kF1}; },
         {},
         {}},
    };
}

class StreamCaseTest : public ProcessorTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamCaseTest, DeliversExactlyWhatTheStreamHolds)
{
    const StreamCase& c = GetParam();
    CProcessorRig rig(c.kind);
    Bytes stream = c.fnStream();
    size_t uCut = 0;
    for (size_t s : c.cuts) {
        uCut += s;
    }
    // Cuts reaching past the stream would make iterators beyond its end, so a badly written case
    // stops here.
    ASSERT_LE(uCut, stream.size());
    std::vector<Bytes> blocks;
    size_t uPos = 0;
    for (size_t s : c.cuts) {
        blocks.emplace_back(stream.begin() + (long)uPos, stream.begin() + (long)(uPos + s));
        uPos += s;
    }
    // What the cuts do not cover becomes the last read. Nothing is added when they cover the
    // stream exactly, so no empty block is fed.
    if (uPos < stream.size()) {
        blocks.emplace_back(stream.begin() + (long)uPos, stream.end());
    }
    bool bAll = true;
    for (const Bytes& b : blocks) {
        // Feeding stops at the first refused read, so the results below show the state at the
        // refusal.
        if (!rig.Feed(b)) {
            bAll = false;
            break;
        }
    }
    EXPECT_EQ(bAll, c.bAccepted);
    ASSERT_EQ(rig.app.newLinks.size(), 1u);

    std::vector<Bytes> heads;
    for (const DataCall& d : rig.app.OfType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD)) {
        heads.push_back(d.data);
    }
    // Heads and data are compared as two separate lists. Each list has its own order checked.
    EXPECT_EQ(heads, c.fnHeads());
    std::vector<DataCall> data = rig.app.OfType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA);
    std::vector<Bytes> want = c.fnData();
    // An ASSERT, because the loop below indexes both lists by the same counter.
    ASSERT_EQ(data.size(), want.size());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(data[i].data, want[i]) << "delivery " << i;
        // Deliveries without an entry of their own are expected to have sub-type 0.
        BYTE bySub = i < c.subTypes.size() ? c.subTypes[i] : 0;
        EXPECT_EQ(data[i].bySubType, bySub) << "delivery " << i;
    }
    EXPECT_EQ(rig.Session()->reports, c.reports);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamCaseTest, ::testing::ValuesIn(StreamCases()),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             // GoogleTest needs names that are unique and made of letters, digits
                             // and underscores, which binds szName in the table too.
                             return std::string(info.param.szName);
                         });

// ---- the fixed header's validity, command by command ----

struct HeaderCase {
    uint16_t wCmd;
    // The length the header claims. No body follows it in this test.
    uint16_t wLength;
    bool bAccepted;
};

class HeaderRuleTest : public ProcessorTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderRuleTest, CommandAndLengthDecide)
{
    const HeaderCase& c = GetParam();
    CProcessorRig rig(Kind::Live);
    ASSERT_TRUE(rig.Feed(Opening()));
    // only the header: a refusal must come before any body byte is seen
    BOOL bRet = rig.Feed(Header(c.wCmd, c.wLength));
    // Commands 1 to 4, 7 to 10 and 255 are refused with length 0, and 5 and 6 with length 1.
    // Commands 11 to 13 pass with length 0. An accepted header with a length, such as command 4
    // with 10, just leaves the processor waiting for the body.
    EXPECT_EQ(bRet != FALSE, c.bAccepted) << "command " << c.wCmd << " length " << c.wLength;
    EXPECT_TRUE(rig.app.data.empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, HeaderRuleTest,
                         ::testing::Values(HeaderCase{1, 0, false}, HeaderCase{2, 0, false}, HeaderCase{3, 0, false},
                                           HeaderCase{4, 0, false}, HeaderCase{7, 0, false}, HeaderCase{8, 0, false},
                                           HeaderCase{9, 0, false}, HeaderCase{10, 0, false}, HeaderCase{255, 0, false},
                                           HeaderCase{5, 0, true}, HeaderCase{5, 1, false}, HeaderCase{6, 1, false},
                                           HeaderCase{11, 0, true}, HeaderCase{12, 0, true}, HeaderCase{13, 0, true},
                                           HeaderCase{13, 500, true}, HeaderCase{4, 10, true}),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) {
                             return "Command" + std::to_string(info.param.wCmd) + "Length" +
                                    std::to_string(info.param.wLength);
                         });

// ---- RTP frames that would outgrow the gathering buffer ----

TEST_F(ProcessorTest, RtpFrameOverTheGatheringBufferIsRefusedWithoutOverrun)
{
    CProcessorRig rig(Kind::Live);
    ASSERT_TRUE(rig.Feed(Cat({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(4))})));
    // The plain body limit less both headers: 2148 - 4 - 12 = 2132.
    const Bytes payload = Pattern(2132, 5); // the largest RTP payload of one plain body
    size_t uGathered = 0;
    BOOL bRet = TRUE;
    int iPieces = 0;
    // uGathered also counts the piece that was refused. The loop therefore ends either on a
    // refusal or once more than the limit has been taken in, and the two checks below tell these
    // apart: a refusal that came too early would leave uGathered at or below the limit.
    while (bRet && uGathered <= INTER_SMS_RTP_FRAME_BUF_LEN) {
        // The marker is never set, so the frame stays open and keeps growing.
        bRet = rig.Feed(LiveData(RtpPiece(payload, false, 107, (uint16_t)iPieces)));
        uGathered += payload.size();
        ++iPieces;
    }
    EXPECT_FALSE(bRet);
    EXPECT_GT(uGathered, (size_t)INTER_SMS_RTP_FRAME_BUF_LEN);
    EXPECT_TRUE(rig.app.OfType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA).empty());
}

TEST_F(ProcessorTest, RtpFrameOfExactlyTheGatheringBufferIsDelivered)
{
    CProcessorRig rig(Kind::Live);
    ASSERT_TRUE(rig.Feed(Cat({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(4))})));
    // The frame fills the limit to the last byte, the counterpart of the test above: the bound
    // itself still belongs to the accepted range.
    Bytes frame = DevSim::GenerateFrame(7, 0, INTER_SMS_RTP_FRAME_BUF_LEN);
    uint16_t wSeq = 0;
    std::vector<Bytes> pieces = DevSim::PacketizeFrame(frame.data(), frame.size(), 2132, wSeq, 0, 1);
    for (const Bytes& piece : pieces) {
        ASSERT_TRUE(rig.Feed(LiveData(piece)));
    }
    std::vector<DataCall> data = rig.app.OfType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, frame);
    EXPECT_EQ(data[0].bySubType, ZEPA_SMS_STREAM_SUBTYPE_RTP_FRAME);
}

// The gathering buffer grows while a frame is gathered and keeps its size after: frames of any size in
// any order come out whole, with no byte of a longer earlier frame behind a shorter one.
TEST_F(ProcessorTest, RtpFramesOfChangingSizeAreDeliveredWhole)
{
    CProcessorRig rig(Kind::Live);
    ASSERT_TRUE(rig.Feed(Cat({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(4))})));
    // The order matters. Two equal sizes reuse the buffer, 300000 makes it grow, and 1000 right
    // after it would show stale bytes. The limit, 70000 and a single byte repeat this at the
    // extremes.
    const size_t aSizes[] = {40960, 40960, 300000, 1000, INTER_SMS_RTP_FRAME_BUF_LEN, 70000, 1};
    std::vector<Bytes> frames;
    uint16_t wSeq = 0;
    for (size_t i = 0; i < sizeof(aSizes) / sizeof(aSizes[0]); ++i) {
        frames.push_back(DevSim::GenerateFrame(9, i, aSizes[i]));
        for (const Bytes& piece :
             DevSim::PacketizeFrame(frames.back().data(), frames.back().size(), 1388, wSeq, (uint32_t)i, 1)) {
            ASSERT_TRUE(rig.Feed(LiveData(piece))) << "frame " << i;
        }
    }
    // Compared only after all frames are fed, so each frame went through a buffer already used by
    // the ones before it.
    std::vector<DataCall> data = rig.app.OfType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA);
    ASSERT_EQ(data.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(data[i].data, frames[i]) << "frame " << i << " of " << aSizes[i] << " bytes";
    }
}

// Frame buffers are lent per frame and given back to the thread that finished the frame: sessions
// gathering at once on one thread (more of them than a thread keeps buffers for), and frames begun on
// one thread and finished on another, each get exactly their own bytes.
TEST_F(ProcessorTest, InterleavedSessionsOnOneThreadKeepTheirOwnFrames)
{
    const int kSessions = 7;
    const int kFrames = 3;
    // Held by pointer, since the session record keeps the address of the rig's application object.
    // Rigs stored by value would move when the vector grows.
    std::vector<std::unique_ptr<CProcessorRig>> rigs;
    std::vector<std::vector<Bytes>> frames(kSessions);
    std::vector<std::vector<Bytes>> pieces(kSessions);
    for (int s = 0; s < kSessions; ++s) {
        rigs.emplace_back(new CProcessorRig(Kind::Live));
        ASSERT_TRUE(rigs.back()->Feed(Cat({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(4))})));
        uint16_t wSeq = 0;
        for (int f = 0; f < kFrames; ++f) {
            /* one session's second frame outgrows the first size: that buffer stays with the session */
            size_t uSize = (s == 3 && f == 1) ? 100000 : 20000 + 997 * (size_t)s;
            // Sizes run from 20000 for session 0 to 25982 for session 6, so a buffer handed to the
            // wrong session gives a wrong length as well as wrong bytes.
            frames[s].push_back(DevSim::GenerateFrame((uint32_t)s, (uint32_t)f, uSize));
            for (const Bytes& piece :
                 DevSim::PacketizeFrame(frames[s].back().data(), frames[s].back().size(), 1388, wSeq, f, 1)) {
                // The pieces are only collected here. Feeding them now would finish each frame
                // before another session had begun one.
                pieces[s].push_back(LiveData(piece));
            }
        }
    }
    /* round robin, a piece at a time: every session is mid-frame while others finish theirs */
    for (size_t i = 0;; ++i) {
        bool bAny = false;
        for (int s = 0; s < kSessions; ++s) {
            // A session that has run out of pieces sits out the round. The loop ends after the
            // first round in which none had a piece left, so the longer frames of session 3 are
            // fed to their end.
            if (i < pieces[s].size()) {
                ASSERT_TRUE(rigs[s]->Feed(pieces[s][i])) << "session " << s << " piece " << i;
                bAny = true;
            }
        }
        if (!bAny) {
            break;
        }
    }
    for (int s = 0; s < kSessions; ++s) {
        std::vector<DataCall> data = rigs[s]->app.OfType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA);
        ASSERT_EQ(data.size(), (size_t)kFrames) << "session " << s;
        for (int f = 0; f < kFrames; ++f) {
            EXPECT_EQ(data[f].data, frames[s][f]) << "session " << s << " frame " << f;
        }
    }
}

TEST_F(ProcessorTest, AFrameBegunOnOneThreadAndFinishedOnAnotherIsWhole)
{
    CProcessorRig rig(Kind::Live);
    ASSERT_TRUE(rig.Feed(Cat({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(4))})));
    std::vector<Bytes> frames;
    std::vector<std::vector<Bytes>> pieces;
    uint16_t wSeq = 0;
    for (uint32_t f = 0; f < 6; ++f) {
        // Sizes grow from 30000 to 35000, so no two frames have the same length.
        frames.push_back(DevSim::GenerateFrame(11, f, 30000 + 1000 * f));
        pieces.push_back({});
        for (const Bytes& piece :
             DevSim::PacketizeFrame(frames.back().data(), frames.back().size(), 1388, wSeq, f, 1)) {
            pieces.back().push_back(LiveData(piece));
        }
    }
    /* each frame's first half on one thread and the rest on a second, the threads taking turns */
    for (size_t f = 0; f < frames.size(); ++f) {
        // The split is by pieces, not bytes, so each thread feeds complete packets and the frame
        // alone is left half done in between.
        size_t uHalf = pieces[f].size() / 2;
        bool bFirst = false;
        bool bSecond = false;
        std::thread first(
            [&] { bFirst = rig.FeedAll(std::vector<Bytes>(pieces[f].begin(), pieces[f].begin() + (long)uHalf)); });
        // The join comes before the second thread starts, so the processor is never entered by two
        // threads at once. It also makes bFirst readable here without a lock.
        first.join();
        std::thread second(
            [&] { bSecond = rig.FeedAll(std::vector<Bytes>(pieces[f].begin() + (long)uHalf, pieces[f].end())); });
        second.join();
        // Checked on the test's own thread, because an ASSERT inside a thread's lambda would only
        // leave that lambda.
        ASSERT_TRUE(bFirst && bSecond) << "frame " << f;
    }
    std::vector<DataCall> data = rig.app.OfType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA);
    ASSERT_EQ(data.size(), frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        EXPECT_EQ(data[f].data, frames[f]) << "frame " << f;
    }
}

// ---- the media head, the packet type and the format the records report ----

struct HeadCase {
    int iSystemFormat; // -1: a head of 39 bytes
    BYTE byAsked;      // byCbStreamFormat of the new-link answer
    // System format 4 gives packet type 1 and format 2 gives type 2. Format 9 and the 39-byte head
    // give 0.
    BYTE byPacketType;
    // The format actually delivered, not the one asked for: system format 4 with 2 asked still
    // reports 1, as no converter is set in this test.
    BYTE byReported;
};

class MediaHeadTest : public ProcessorTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(MediaHeadTest, PacketTypeAndReportedFormat)
{
    const HeadCase& c = GetParam();
    CProcessorRig rig(Kind::Live);
    rig.app.byCbStreamFormat = c.byAsked;
    // The short head is a plain pattern, so it carries no system format to read.
    Bytes head = c.iSystemFormat < 0 ? Pattern(39) : MediaHead((uint16_t)c.iSystemFormat);
    ASSERT_TRUE(rig.FeedAll({Opening(), DevSim::BuildMediaHeadPacket(head), LiveData(kF1)}));
    std::vector<DataCall> heads = rig.app.OfType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].data, head);
    std::vector<DataCall> data = rig.app.OfType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, kF1);
    // The head record and the data record must both carry the values, so they are already set when
    // the head itself is delivered.
    for (const DataCall* p : {&heads[0], &data[0]}) {
        EXPECT_EQ(p->byStreamPacketType, c.byPacketType);
        EXPECT_EQ(p->byCbStreamFormat, c.byReported);
    }
}

// Without a converter a stream asked for in another format is delivered as it came, and says so.
INSTANTIATE_TEST_SUITE_P(Heads, MediaHeadTest,
                         ::testing::Values(HeadCase{-1, 0, 0, 0}, HeadCase{4, 0, 1, 1}, HeadCase{2, 0, 2, 2},
                                           HeadCase{9, 0, 0, 0}, HeadCase{4, 1, 1, 1}, HeadCase{2, 1, 2, 2},
                                           HeadCase{4, 2, 1, 1}, HeadCase{9, 2, 0, 0}),
                         [](const ::testing::TestParamInfo<HeadCase>& info) {
                             std::string strHead = info.param.iSystemFormat < 0
                                                       ? "ShortHead"
                                                       : "System" + std::to_string(info.param.iSystemFormat);
                             return strHead + "Asked" + std::to_string(info.param.byAsked);
                         });

// ---- the converter glue ----

class CFakeConverter : public NETTirel::CSMSStreamConverter {
public:
    // Records what it was called with and returns the answer the test chose. It copies
    // INTER_SMS_MEDIA_HEAD_LEN bytes without being told a length, so the caller's head must be at
    // least that long.
    int CreateHead(const char* pFileName, BYTE* pHead, DWORD dwTargetType, BOOL bSaveFile) override
    {
        bFileName = pFileName != nullptr;
        head.assign(pHead, pHead + INTER_SMS_MEDIA_HEAD_LEN);
        dwTarget = dwTargetType;
        bSave = bSaveFile;
        return iCreateAnswer;
    }
    int SetDataCallback(SMS_CONVERT_DATA_CB fn, void* pUser) override
    {
        fnCB = fn;
        pCBUser = pUser;
        return 0;
    }
    int InputData(BYTE* pData, int iBufLen) override
    {
        // Copied, so the comparison at the end of a test does not depend on what becomes of the
        // caller's buffer.
        inputs.emplace_back(pData, pData + iBufLen);
        return 0;
    }
    // Plays the converter's side by calling the registered callback directly. SetDataCallback must
    // have run first. The output record lives on the stack and is valid only during the call.
    void Output(DWORD dwType, const Bytes& data)
    {
        INTER_SMS_CONVERT_OUTPUT out{const_cast<BYTE*>(data.data()), (DWORD)data.size(), dwType};
        fnCB(&out, pCBUser);
    }

    // 0 lets the converter start, and a test sets -1 to make the start fail.
    int iCreateAnswer = 0;
    bool bFileName = false;
    Bytes head;
    DWORD dwTarget = 0;
    // Starts as TRUE so that the check for FALSE passes only if CreateHead was really called with
    // it.
    BOOL bSave = TRUE;
    std::vector<Bytes> inputs;
    SMS_CONVERT_DATA_CB fnCB = nullptr;
    void* pCBUser = nullptr;
};

// The manager's lambdas capture nothing, so they reach the running test through these globals.
CFakeConverter* g_pFake = nullptr;
int g_iCreated = 0;
// Handles in the order they were destroyed. Comparing the whole list also catches a handle freed
// twice.
std::vector<int> g_vecDestroyed;

class ConverterTest : public ProcessorTest {
protected:
    void SetUp() override
    {
        ProcessorTest::SetUp();
        g_pFake = &m_fake;
        g_iCreated = 0;
        g_vecDestroyed.clear();
        // Static because only its address is handed over and it is used after SetUp has returned.
        // It is built once and serves every test, as its lambdas read the globals anew on each
        // call. Handles start at 40, and the lookup gives the one fake whatever the handle.
        static const NETTirel::INTER_SMS_CONVERT_MGR s_struMgr = {
            [] { return 40 + g_iCreated++; }, [](int) -> NETTirel::CSMSStreamConverter* { return g_pFake; },
            [](int iHandle) -> BOOL {
                g_vecDestroyed.push_back(iHandle);
                return TRUE;
            }};
        NETTirel::CCoreSMSProcessor::SetStreamConvertMgr(&s_struMgr);
    }
    void TearDown() override
    {
        // Unset before the fake goes away, so that later tests run without a converter again.
        NETTirel::CCoreSMSProcessor::SetStreamConvertMgr(nullptr);
        g_pFake = nullptr;
        ProcessorTest::TearDown();
    }
    CFakeConverter m_fake;
};

TEST_F(ConverterTest, AStreamInAnotherFormatGoesThroughTheConverter)
{
    CProcessorRig rig(Kind::Live);
    // The device sends system format 2 and the application asks for 4. This difference is what
    // brings in the converter.
    rig.app.byCbStreamFormat = ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4;
    Bytes head = MediaHead(2);
    ASSERT_TRUE(rig.FeedAll({Opening(), DevSim::BuildMediaHeadPacket(head), LiveData(kF1), LiveData(kF2)}));
    EXPECT_EQ(g_iCreated, 1);
    EXPECT_EQ(m_fake.head, head);
    EXPECT_EQ(m_fake.dwTarget, 4u);
    EXPECT_FALSE(m_fake.bFileName);
    EXPECT_FALSE(m_fake.bSave);
    // The converter gets the bare payloads: the fixed header and the 4-byte packet header are
    // already removed.
    EXPECT_EQ(m_fake.inputs, (std::vector<Bytes>{kF1, kF2}));
    EXPECT_TRUE(rig.app.data.empty()); // the device's own head and data stay with the converter

    // output types 1 head, 2 and 3 data; others dropped
    m_fake.Output(1, kF3);
    m_fake.Output(2, kF1);
    m_fake.Output(3, kF2);
    m_fake.Output(7, kF3);
    // Four outputs give three records, as type 7 is dropped.
    ASSERT_EQ(rig.app.data.size(), 3u);
    EXPECT_EQ(rig.app.data[0].byDataType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
    EXPECT_EQ(rig.app.data[0].data, kF3);
    EXPECT_EQ(rig.app.data[1].byDataType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA);
    EXPECT_EQ(rig.app.data[1].data, kF1);
    EXPECT_EQ(rig.app.data[2].data, kF2);
    EXPECT_EQ(rig.app.data[1].byCbStreamFormat, ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4);

    rig.Processor()->Stop(TRUE);
    // The first handle is 40. It is freed once, by the stop.
    EXPECT_EQ(g_vecDestroyed, std::vector<int>{40});
}

// A converter that cannot start is freed, and the stream goes on as the device sends it, its records
// naming the format delivered.
TEST_F(ConverterTest, AFailedStartOfTheConverterDeliversTheStreamAsItCameAndFreesIt)
{
    CProcessorRig rig(Kind::Live);
    // Has to be set before the media head is fed, since that is when the converter is started.
    m_fake.iCreateAnswer = -1;
    rig.app.byCbStreamFormat = ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT2;
    ASSERT_TRUE(rig.Feed(Opening()));
    Bytes head = MediaHead(4);
    EXPECT_TRUE(rig.Feed(DevSim::BuildMediaHeadPacket(head)));
    EXPECT_EQ(m_fake.dwTarget, 2u);
    // Already freed at this point, without waiting for a stop.
    EXPECT_EQ(g_vecDestroyed, std::vector<int>{40});
    EXPECT_TRUE(rig.Feed(LiveData(kF1)));
    EXPECT_TRUE(m_fake.inputs.empty());
    ASSERT_EQ(rig.app.data.size(), 2u);
    EXPECT_EQ(rig.app.data[0].byDataType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
    EXPECT_EQ(rig.app.data[0].data, head);
    EXPECT_EQ(rig.app.data[1].data, kF1);
    // Format 2 was asked for, but the record names 4, the format the device sends.
    EXPECT_EQ(rig.app.data[1].byCbStreamFormat, ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4);
}

// RTP pieces of a stream being converted reach the converter one by one instead of being gathered.
TEST_F(ConverterTest, RtpPiecesOfAConvertedStreamGoToTheConverterUngathered)
{
    CProcessorRig rig(Kind::Live);
    rig.app.byCbStreamFormat = ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT2;
    ASSERT_TRUE(rig.FeedAll({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(4))}));
    DevSim::RtpHeader h1;
    h1.wSeq = 1;
    h1.dwTimestamp = 90;
    DevSim::RtpHeader h2 = h1;
    // The second piece follows in sequence and has the marker. Without a converter the two would
    // be gathered into one frame and delivered.
    h2.wSeq = 2;
    h2.bMarker = true;
    Bytes rtp1 = DevSim::BuildRtpPiece(h1, kF1.data(), kF1.size());
    Bytes rtp2 = DevSim::BuildRtpPiece(h2, kF2.data(), kF2.size());
    ASSERT_TRUE(rig.FeedAll({LiveData(rtp1), LiveData(rtp2)}));
    // The pieces arrive with their RTP headers intact, in the order they were fed.
    EXPECT_EQ(m_fake.inputs, (std::vector<Bytes>{rtp1, rtp2}));
    EXPECT_TRUE(rig.app.data.empty());
}

TEST_F(ConverterTest, AStreamAlreadyInTheAskedFormatNeedsNoConverter)
{
    CProcessorRig rig(Kind::Live);
    rig.app.byCbStreamFormat = ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4;
    ASSERT_TRUE(rig.FeedAll({Opening(), DevSim::BuildMediaHeadPacket(MediaHead(4)), LiveData(kF1)}));
    // The asked format matches the head, so no converter is even created and the data goes
    // straight to the application.
    EXPECT_EQ(g_iCreated, 0);
    EXPECT_EQ(rig.app.OfType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA).size(), 1u);
}

// ---- answers of the application that count ----

TEST_F(ProcessorTest, AHeadAnsweredZeroEndsTheSessionDataAnswersDoNot)
{
    {
        CProcessorRig rig(Kind::Live);
        rig.app.iDataAnswer = 0;
        ASSERT_TRUE(rig.Feed(Opening()));
        // A data record answered with 0 does not stop the stream, while the same answer to the
        // head below does.
        EXPECT_TRUE(rig.Feed(LiveData(kF1)));
        EXPECT_FALSE(rig.Feed(DevSim::BuildMediaHeadPacket(MediaHead(2))));
    }
    {
        CProcessorRig rig(Kind::Live);
        ASSERT_TRUE(rig.Feed(Opening()));
        rig.app.iDataAnswer = 0;
        // The SDP block counts like a head. It is delivered first, and the application's 0 then
        // makes the read fail.
        EXPECT_FALSE(rig.Feed(Frame(ENUM_CMDID_SDPWITHKDW, Text("v=0"))));
        ASSERT_EQ(rig.app.data.size(), 1u);
        EXPECT_EQ(rig.app.data[0].byDataType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_SDP);
        EXPECT_EQ(rig.app.data[0].data, Text("v=0"));
    }
}

TEST_F(ProcessorTest, ABlockAfterStopIsDroppedQuietly)
{
    CProcessorRig rig(Kind::Live);
    ASSERT_TRUE(rig.Feed(Cat({Opening(), LiveData(kF1)})));
    ASSERT_TRUE(rig.Processor()->Stop(TRUE));
    EXPECT_TRUE(rig.Feed(LiveData(kF2)));
    // These two bytes could not start a frame and a running processor would refuse them. Being
    // accepted shows that the block is not parsed at all after the stop.
    EXPECT_TRUE(rig.Feed(Bytes{'x', 'y'}));
    EXPECT_EQ(rig.app.OfType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA).size(), 1u);
}

TEST_F(ProcessorTest, ASessionIdOver128BytesIsCutTo128)
{
    CProcessorRig rig(Kind::Live);
    std::string strLong(200, 'L');
    for (size_t i = 0; i < strLong.size(); ++i) {
        // A running alphabet and not one repeated letter, so a cut that starts at the wrong place
        // gives different text. The last byte kept, index 127, is 'X' (127 % 26 = 23).
        strLong[i] = (char)('A' + i % 26);
    }
    ASSERT_TRUE(rig.Feed(SessionId(strLong)));
    ASSERT_EQ(rig.app.newLinks.size(), 1u);
    EXPECT_EQ(rig.app.newLinks[0].sessionId, Bytes(strLong.begin(), strLong.begin() + 128));
    ASSERT_NE(rig.Param()->pSessionID, nullptr);
    EXPECT_EQ(rig.Param()->dwSessionIDLen, 128u);
    EXPECT_EQ(Bytes(rig.Param()->pSessionID, rig.Param()->pSessionID + 128),
              Bytes(strLong.begin(), strLong.begin() + 128));
    // the unterminated ID is printed within its bound
    ASSERT_TRUE(rig.Feed(SessionId("again")) == FALSE);
    // The second ID is refused, and the log line of that refusal prints the stored one.
    ASSERT_TRUE(m_Log.WaitFor("bNewLinkSucc is TRUE"));
    for (const SMSLogLine& line : m_Log.Matching("bNewLinkSucc is TRUE")) {
        // The closing bracket must follow the 128th character directly, which shows that printing
        // stopped at the bound and ran into no bytes behind it.
        EXPECT_NE(line.strText.find(strLong.substr(0, 128) + "]"), std::string::npos) << line.strText;
    }
}

// ---- the first byte of a connection ----

struct ProtocolCase {
    Bytes first;
    BYTE byKnown; // protocol already in the record
    bool bOk;
    // The type left in the record afterwards. A refusal leaves it at 0.
    BYTE byProtocol;
};

class ProtocolTypeTest : public ProcessorTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolTypeTest, FirstByteDecides)
{
    const ProtocolCase& c = GetParam();
    INTER_SMS_SESSION_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.byProtocolType = c.byKnown;
    // An empty case passes a null pointer with length 0, so it also covers a call without a
    // buffer.
    BOOL bRet = NETTirel::CCoreSMSProcessor::ParseProtocolType(
        &struParam, c.first.empty() ? nullptr : const_cast<BYTE*>(c.first.data()), (DWORD)c.first.size());
    EXPECT_EQ(bRet != FALSE, c.bOk);
    EXPECT_EQ(struParam.byProtocolType, c.byProtocol);
}

// From an unset record 0x23 gives type 1, and 0x24 and 0x80 give type 4. 0x41 or no byte is
// refused. Once a type is known it stands: 0x41 on type 1 and no byte on type 4 are both accepted
// and change nothing.
INSTANTIATE_TEST_SUITE_P(FirstBytes, ProtocolTypeTest,
                         ::testing::Values(ProtocolCase{{0x23}, 0, true, 1}, ProtocolCase{{0x24}, 0, true, 4},
                                           ProtocolCase{{0x80}, 0, true, 4}, ProtocolCase{{0x41}, 0, false, 0},
                                           ProtocolCase{{}, 0, false, 0}, ProtocolCase{{0x41}, 1, true, 1},
                                           ProtocolCase{{}, 4, true, 4}),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) {
                             const ProtocolCase& c = info.param;
                             std::string strFirst = c.first.empty() ? "NoByte" : "Byte" + std::to_string(c.first[0]);
                             return strFirst + "Known" + std::to_string(c.byKnown);
                         });

} // namespace
