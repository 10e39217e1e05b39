// The KALO preview and playback processors fed byte streams directly, cut into reads as a table says:
// the '$' header across reads, several frames per read, frames across reads, the command sets, the
// session ID, the head once, the packet-header rules and the legacy records.
#include "SMSTestSupport.h"

#include "ComInterfaceCoreBase.h"
#include "KaloPreviewStreamProcessor.h"
#include "KaloRecordProcessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Frames a body as the processors expect it: the '$' byte 0x24, the command, the body length in
// two bytes with the high one first, then the body. A 20004-byte body (0x4E24) gets the length
// bytes 0x4E 0x24. The length field is 16 bits wide, so a body must stay below 65536 bytes.
Bytes Packet(BYTE byCmd, const Bytes& body)
{
    Bytes out = {0x24, byCmd, (BYTE)(body.size() >> 8), (BYTE)body.size()};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Byte i is bySeed + 7 * i + i / 256, cut to eight bits. The last term matters for long blocks: 7
// * 256 is 0 modulo 256, so without it the pattern would repeat every 256 bytes and a lost or
// doubled piece of that size would be harder to see. With seed 3, byte 0 is 3 and byte 256 is 4.
Bytes Pattern(size_t n, BYTE bySeed)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = (BYTE)(bySeed + i * 7 + (i >> 8));
    }
    return out;
}

// The shortest payload the tests expect to be taken as the stream head: "VXRT" and 40 bytes in
// all. One byte less and it counts as data.
Bytes Head()
{
    Bytes head(40, 0);
    memcpy(head.data(), "VXRT", 4);
    head[8] = 2;
    return head;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The four bytes in front of a payload that the processors drop or keep by their own rules. A
// delivery that kept them is four bytes longer than its payload, which the comparisons catch.
const Bytes PACKET_HEADER = {0xEE, 0xEE, 0xEE, 0xEE};

Bytes WithPacketHeader(const Bytes& payload)
{
    return Join({PACKET_HEADER, payload});
}

struct Got {
    DWORD dwType;
    Bytes data;
};

/* The application side of a legacy session: the new-link answer and the deliveries. */
struct Host {
    // The answer OnNewLink gives. It has to be set before the session ID frame is fed, because the
    // link is asked for while that frame is parsed.
    BOOL bAccept = TRUE;
    int iNewLinks = 0;
    LONG iSessionID = -1;
    std::vector<Got> got;

    // A static function, so the Host travels as the user pointer. The data callback and its user
    // pointer are filled in even when the link is then refused; the return value alone says no.
    static BOOL OnNewLink(LONG, void* pInfo, void* pUser)
    {
        Host* pThis = static_cast<Host*>(pUser);
        NET_TIRCAST_PLAYBACK_NEW_LINK* pLink = static_cast<NET_TIRCAST_PLAYBACK_NEW_LINK*>(pInfo);
        ++pThis->iNewLinks;
        pThis->iSessionID = pLink->iSessionID;
        pLink->fnPlayBackDataCB = OnData;
        pLink->pUserData = pThis;
        return pThis->bAccept;
    }
    static int OnData(LONG, void* pStreamData, void* pUser)
    {
        const NET_TIRCAST_STREAM_DATA* p = static_cast<const NET_TIRCAST_STREAM_DATA*>(pStreamData);
        // The bytes are copied, so the checks made after Feed returns do not depend on the
        // processor's buffers.
        static_cast<Host*>(pUser)->got.push_back({p->dwDataType, Bytes(p->pData, p->pData + p->dwDataLen)});
        return 0;
    }
    // Leaves out the head and the extras and ignores where one delivery ends, so tests that care
    // about those limits check got as well.
    Bytes DataJoined() const
    {
        Bytes out;
        for (const Got& g : got) {
            if (g.dwType == NET_TIRCAST_STREAM_DATA_TYPE_DATA) {
                out.insert(out.end(), g.data.begin(), g.data.end());
            }
        }
        return out;
    }
    size_t Count(DWORD dwType) const
    {
        size_t n = 0;
        for (const Got& g : got) {
            n += g.dwType == dwType ? 1 : 0;
        }
        return n;
    }
};

enum class Kind { Preview, Playback };

// A test calls Make for one processor and then Feed as often as it likes; parser state carries
// over from one Feed to the next. The processor works on m_struParam by pointer, which is why the
// tests read its results from there.
class KaloProcessorTest : public SMSStartedTest {
protected:
    /* the processor's buffers go back to the pools before the last stop releases them */
    void TearDown() override
    {
        m_pProcessor.reset();
        SMSStartedTest::TearDown();
    }
    void Make(Kind kind)
    {
        // The record starts at zero, so whatever the tests later find in the fields not set below
        // was written by the processor. m_host is not reset here; loops assign a new Host before
        // they call Make.
        memset(&m_struParam, 0, sizeof(m_struParam));
        // The handle is the "[5]" at the start of the log lines the tests wait for.
        m_struParam.iHandle = 5;
        m_struParam.bLegacy = TRUE;
        m_struParam.byProtocolType = 4;
        m_struParam.byWayType = kind == Kind::Preview ? 1 : 2;
        m_struParam.fnNewLinkCB = reinterpret_cast<void*>(&Host::OnNewLink);
        m_struParam.pUser = &m_host;
        // No socket stands behind the processor; the bytes come from Feed.
        m_struParam.hSocket = -1;
        if (kind == Kind::Preview) {
            m_pProcessor.reset(new NETTirel::CKALOSMSPreviewStreamProcessor(&m_struParam));
        } else {
            m_pProcessor.reset(new NETTirel::CKALOSMSRecordProcessor(&m_struParam));
        }
    }
    /* Feeds the stream in reads of the sizes (the rest in one read); false at the first refused read. */
    bool Feed(const Bytes& stream, const std::vector<size_t>& cuts = {})
    {
        // The cuts may not add up to more than the stream, or the last read would start past its
        // end. With a 20-byte stream and cuts {8, 5} the reads are 8, 5 and 7 bytes.
        size_t dwPos = 0;
        for (size_t dwCut : cuts) {
            if (!m_pProcessor->ProcessStream(const_cast<BYTE*>(stream.data()) + dwPos, (DWORD)dwCut)) {
                return false;
            }
            dwPos += dwCut;
        }
        Bytes rest(stream.begin() + (std::ptrdiff_t)dwPos, stream.end());
        return m_pProcessor->ProcessStream(rest.data(), (DWORD)rest.size()) ? true : false;
    }

    INTER_SMS_SESSION_PARAM m_struParam;
    Host m_host;
    std::unique_ptr<NETTirel::CCoreSMSProcessor> m_pProcessor;
};

TEST_F(KaloProcessorTest, ConstructionPresetsThePlainWayAndTheFourByteHeader)
{
    // Make clears the record, so the values checked here come from the constructors, and both
    // kinds must set the same ones.
    for (Kind kind : {Kind::Preview, Kind::Playback}) {
        Make(kind);
        EXPECT_EQ(m_struParam.byEncryptWay, 2);
        EXPECT_EQ(m_struParam.byFixedHeaderLen, 4);
        EXPECT_TRUE(m_struParam.bCheckTimeout);
        EXPECT_FALSE(m_struParam.bKdwHeartBeat);
    }
}

TEST_F(KaloProcessorTest, StreamsCutIntoAnyReadsGiveTheSameDeliveries)
{
    const Bytes big = Pattern(20000, 3);
    // The frames are 8, 48, 18, 308 and 20008 bytes long: 4 for the '$' header, 4 for the packet
    // header except in the session ID frame, and the payload.
    const Bytes stream =
        Join({Packet(1, Text("1001")), Packet(2, WithPacketHeader(Head())), Packet(2, WithPacketHeader(Pattern(10, 1))),
              Packet(2, WithPacketHeader(Pattern(300, 2))), Packet(2, WithPacketHeader(big))});
    // Where the last frame begins: its 20000 payload bytes and two 4-byte headers taken from the
    // end, which leaves 382.
    const size_t dwBigStart = stream.size() - big.size() - 8;
    struct ROW {
        const char* szWhat;
        std::vector<size_t> cuts;
    };
    // 120 single bytes cover the first three frames (74 bytes) and 46 bytes of the fourth. 8 + 48
    // + 9 stops halfway through the 18-byte third frame. The last row cuts the big frame after 2
    // of its 4 header bytes, then 1 byte past the header, so a header has to survive between two
    // reads.
    const ROW rows[] = {
        {"one read", {}},
        {"the first header in 3 + 3 + 2 bytes, one at a time after", {1, 2, 1, 1, 1, 1, 1}},
        {"byte by byte through the first frames", std::vector<size_t>(120, 1)},
        {"two and a half frames, then the rest", {8 + 48 + 9}},
        /* the 20000-byte frame (8 header bytes included) in 8000, 8000 and 4008 */
        {"the big frame in 8000 / 8000 / 4008", {dwBigStart, 8000, 8000}},
        {"the big frame's header split", {dwBigStart + 2, 3, 19000}},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.szWhat);
        // Assigned in place, so the Host keeps the address that Make hands to the processor.
        m_host = Host();
        Make(Kind::Preview);
        ASSERT_TRUE(Feed(stream, row.cuts));
        EXPECT_EQ(m_host.iNewLinks, 1);
        EXPECT_EQ(m_host.iSessionID, 1001);
        // Five frames give four deliveries, as the session ID frame opens the link and delivers
        // nothing.
        ASSERT_EQ(m_host.got.size(), 4u);
        EXPECT_EQ(m_host.got[0].dwType, (DWORD)NET_TIRCAST_STREAM_DATA_TYPE_HEAD);
        EXPECT_EQ(m_host.got[0].data, Head());
        EXPECT_EQ(m_host.DataJoined(), Join({Pattern(10, 1), Pattern(300, 2), big}));
        EXPECT_EQ(m_host.got[3].data.size(), big.size()) << "a frame split across reads arrives whole";
    }
}

TEST_F(KaloProcessorTest, CommandSetsOfPreviewAndPlayback)
{
    struct ROW {
        BYTE byCmd;
        bool bPreviewTakes;
        bool bPlaybackTakes;
        DWORD dwPlaybackType; /* what playback delivers for the body; 0 nothing */
    };
    // Commands 1 and 7 are missing because they do other work: 1 opens the session and 7 switches
    // the keep-alive, each with its own test.
    const ROW rows[] = {
        {0, false, false, 0},
        {2, true, true, NET_TIRCAST_STREAM_DATA_TYPE_DATA},
        {3, false, true, NET_TIRCAST_STREAM_DATA_TYPE_DATA},
        {4, false, true, 0},
        {5, false, true, 0},
        {6, false, true, 0},
        {8, false, true, 0},
        {9, false, true, 15},
        {10, false, true, 16},
        {11, false, false, 0},
        {255, false, false, 0},
    };
    // 4 header bytes and 12 of pattern make the 16 that the refusal line shows as wLength.
    const Bytes body = WithPacketHeader(Pattern(12, 9));
    for (const ROW& row : rows) {
        for (Kind kind : {Kind::Preview, Kind::Playback}) {
            SCOPED_TRACE(std::to_string(row.byCmd) + (kind == Kind::Preview ? " preview" : " playback"));
            m_host = Host();
            Make(kind);
            // The link has to be open first, or data would be refused for the missing session
            // instead of for its command.
            ASSERT_TRUE(Feed(Packet(1, Text("9"))));
            bool bTakes = kind == Kind::Preview ? row.bPreviewTakes : row.bPlaybackTakes;
            // Fed on its own, so the result tells about this command and not about the session ID
            // before it.
            EXPECT_EQ(Feed(Packet(row.byCmd, body)), bTakes);
            if (!bTakes) {
                std::string strClass =
                    kind == Kind::Preview ? "CKALOSMSPreviewStreamProcessor" : "CKALOSMSRecordProcessor";
                EXPECT_TRUE(m_Log.WaitFor(strClass + "::ParseFixedHeader, byCmd[" + std::to_string(row.byCmd) +
                                          "], wLength[16]"));
                EXPECT_TRUE(m_host.got.empty());
                continue;
            }
            // Command 2 is the one row that preview takes, so its type is plain data.
            DWORD dwType = kind == Kind::Preview ? NET_TIRCAST_STREAM_DATA_TYPE_DATA : row.dwPlaybackType;
            if (dwType == 0) {
                EXPECT_TRUE(m_host.got.empty());
                continue;
            }
            ASSERT_EQ(m_host.got.size(), 1u);
            EXPECT_EQ(m_host.got[0].dwType, dwType);
            /* data loses its packet header before the head; extras keep the whole body */
            EXPECT_EQ(m_host.got[0].data, dwType == NET_TIRCAST_STREAM_DATA_TYPE_DATA ? Pattern(12, 9) : body);
        }
    }
}

TEST_F(KaloProcessorTest, ZeroLengthsAreRefusedForEveryCommandAndAForeignStartByte)
{
    for (Kind kind : {Kind::Preview, Kind::Playback}) {
        for (BYTE byCmd : {1, 2, 5, 7}) {
            SCOPED_TRACE(std::to_string(byCmd));
            Make(kind);
            // No session ID goes first: the length is refused at the header, before the command or
            // the link state counts.
            EXPECT_FALSE(Feed(Bytes{0x24, byCmd, 0, 0}));
        }
        Make(kind);
        // Length and body are valid here, so the start byte alone is at fault. 0x23 is the 35 in
        // the log line below.
        EXPECT_FALSE(Feed(Bytes{0x23, 1, 0, 1, 0}));
    }
    EXPECT_TRUE(m_Log.WaitFor("[5]CKALOSMSRecordProcessor::ParseFixedHeader, byCmd[5], wLength[0]"));
    EXPECT_TRUE(m_Log.WaitFor("[5]CKALOSMSRecordProcessor::ParseFixedHeader, Invalid FixHeader[35]"));
    EXPECT_TRUE(m_Log.WaitFor("[5]CCoreSMSProcessor::ProcessStream, ParseFixedHeader Failed"));
}

TEST_F(KaloProcessorTest, TheHeadIsDeliveredOnceAndPlaybackKeepsWholeBodiesAfterIt)
{
    struct ROW {
        Kind kind;
        std::vector<Bytes> bodies; /* after the session ID */
        std::vector<Got> want;
    };
    const Bytes p8 = Pattern(8, 4);
    const Bytes head = Head();
    // One byte below the 40 a head needs, with "VXRT" still in front.
    const Bytes shortHead(head.begin(), head.begin() + 39);
    // The wanted types stand as numbers, 1 for the head and 2 for data. In the playback row the
    // first 12-byte body arrives as 8 bytes, the same body after the head as 12, and a bare second
    // head as 40 bytes of data.
    const ROW rows[] = {
        /* preview drops the packet header of every body, head or not */
        {Kind::Preview,
         {WithPacketHeader(Head()), WithPacketHeader(Head()), WithPacketHeader(p8)},
         {{1, Head()}, {2, Head()}, {2, p8}}},
        /* playback drops it until the head, then keeps the body whole */
        {Kind::Playback,
         {WithPacketHeader(p8), WithPacketHeader(Head()), WithPacketHeader(p8), Head()},
         {{2, p8}, {1, Head()}, {2, WithPacketHeader(p8)}, {2, Head()}}},
        /* a "VXRT" payload shorter than 40 bytes is data, and the head may still come */
        {Kind::Preview, {WithPacketHeader(shortHead), WithPacketHeader(head)}, {{2, shortHead}, {1, head}}},
    };
    for (const ROW& row : rows) {
        m_host = Host();
        Make(row.kind);
        Bytes stream = Packet(1, Text("1"));
        for (const Bytes& body : row.bodies) {
            stream = Join({stream, Packet(2, body)});
        }
        // The whole session goes in as one read, so the switch at the head must take effect
        // between frames of the same read.
        ASSERT_TRUE(Feed(stream));
        ASSERT_EQ(m_host.got.size(), row.want.size());
        for (size_t i = 0; i < row.want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(m_host.got[i].dwType, row.want[i].dwType);
            EXPECT_EQ(m_host.got[i].data, row.want[i].data);
        }
        EXPECT_TRUE(m_struParam.bHeadDelivered);
    }
}

TEST_F(KaloProcessorTest, BadDataBodiesEndTheSession)
{
    struct ROW {
        const char* szWhat;
        Kind kind;
        Bytes stream;
        const char* szLine;
    };
    // The logged lengths are body lengths: 4 + 5 gives the 9 of the first row. A body of exactly 4
    // bytes is refused too, since nothing would be left behind the packet header. Preview reports
    // this from the base class, playback from its own OffsetStreamData.
    const ROW rows[] = {
        {"data before the session ID", Kind::Preview, Packet(2, WithPacketHeader(Pattern(5, 1))),
         "[5]CKALOSMSPreviewStreamProcessor::ParseStreamData, bNewLinkSucc[0], dwRecvDataLen[9]"},
        {"a preview body of 4 bytes", Kind::Preview, Join({Packet(1, Text("1")), Packet(2, PACKET_HEADER)}),
         "[5]CCoreSMSProcessor::OffsetStreamData, Invalid dwStreamDataLen[4] <= INTER_SMS_PACKET_HEADER_LEN"},
        {"a playback body of 3 bytes before the head", Kind::Playback,
         Join({Packet(1, Text("1")), Packet(3, Pattern(3, 1))}),
         "[5]CKALOSMSRecordProcessor::OffsetStreamData, Invalid dwStreamDataLen[3] <= INTER_SMS_PACKET_HEADER_LEN"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.szWhat);
        m_host = Host();
        Make(row.kind);
        EXPECT_FALSE(Feed(row.stream));
        EXPECT_TRUE(m_Log.WaitFor(row.szLine)) << row.szLine;
        EXPECT_TRUE(m_host.got.empty());
    }
    // The playback row logs twice, once where the length is checked and once in the caller that
    // gives up on it.
    EXPECT_TRUE(
        m_Log.WaitFor("[5]CKALOSMSRecordProcessor::ParseStreamData, OffsetStreamData Failed, dwRecvDataLen[3]"));
}

TEST_F(KaloProcessorTest, SessionIDsAreKeptToSixtyFourBytesAndARefusedLinkEndsTheStream)
{
    Make(Kind::Playback);
    // 80 bytes, 16 more than the record keeps.
    const std::string strLong = "12345" + std::string(75, 'x');
    ASSERT_TRUE(Feed(Packet(1, Text(strLong))));
    ASSERT_EQ(m_struParam.dwSessionIDLen, 64u);
    // Compared over a fixed 64 bytes, as an ID that fills the field leaves no terminator to stop
    // at.
    EXPECT_EQ(std::string((const char*)m_struParam.pSessionID, 64), strLong.substr(0, 64));
    EXPECT_EQ(m_host.iSessionID, 12345) << "the leading digits as the number";
    /* a second, shorter ID does not keep the first one's tail */
    ASSERT_TRUE(Feed(Packet(1, Text("42"))));
    EXPECT_EQ(std::string((const char*)m_struParam.pSessionID, 64), std::string("42") + std::string(62, '\0'));

    m_host = Host();
    // Set after the new Host is assigned, which would put TRUE back.
    m_host.bAccept = FALSE;
    Make(Kind::Preview);
    EXPECT_FALSE(Feed(Packet(1, Text("55"))));
    EXPECT_FALSE(m_struParam.bNewLinkSucc);
    EXPECT_TRUE(
        m_Log.WaitFor("[5]CKALOSMSPreviewStreamProcessor::ParseStream, NewLinkCallback Failed, pSessionID[55]"));
}

TEST_F(KaloProcessorTest, PlaybackSwitchesItsKeepAliveByTheFirstBodyByte)
{
    Make(Kind::Playback);
    ASSERT_TRUE(Feed(Packet(1, Text("1"))));
    // {1, 0} switches on and {0, 1} switches off, so the second byte does not count. 200 shows
    // that the value need not be 1.
    ASSERT_TRUE(Feed(Packet(7, Bytes{1, 0})));
    EXPECT_TRUE(m_struParam.bKdwHeartBeat);
    ASSERT_TRUE(Feed(Packet(7, Bytes{0, 1})));
    EXPECT_FALSE(m_struParam.bKdwHeartBeat);
    ASSERT_TRUE(Feed(Packet(7, Bytes{200})));
    EXPECT_TRUE(m_struParam.bKdwHeartBeat);
}

TEST_F(KaloProcessorTest, AStoppedProcessorDropsWhatArrives)
{
    Make(Kind::Preview);
    ASSERT_TRUE(Feed(Packet(1, Text("1"))));
    ASSERT_TRUE(m_pProcessor->Stop(TRUE));
    // Success although nothing is delivered. The next read starts with 0x00, which a running
    // processor would refuse, so the bytes are dropped before any header is parsed.
    EXPECT_TRUE(Feed(Packet(2, WithPacketHeader(Pattern(10, 1)))));
    EXPECT_TRUE(Feed(Bytes{0x00, 0x01}));
    EXPECT_TRUE(m_host.got.empty());
}

TEST_F(KaloProcessorTest, TheDataCallbackSetterNeedsARecord)
{
    Make(Kind::Preview);
    EXPECT_FALSE(m_pProcessor->SetStreamDataCallback(nullptr));
    Host other;
    // The callback comes first and its user pointer second.
    NET_TIRCAST_DATA_CB_PARAM struCB = {Host::OnData, &other};
    EXPECT_TRUE(m_pProcessor->SetStreamDataCallback(&struCB));
    /* the new link answers a callback of its own, which wins */
    ASSERT_TRUE(Feed(Join({Packet(1, Text("1")), Packet(2, WithPacketHeader(Pattern(6, 1)))})));
    EXPECT_TRUE(other.got.empty());
    EXPECT_EQ(m_host.got.size(), 1u);
    // Set after the link is up, the callback replaces the link's one, and the next frame goes to
    // the other Host.
    EXPECT_TRUE(m_pProcessor->SetStreamDataCallback(&struCB));
    ASSERT_TRUE(Feed(Packet(2, WithPacketHeader(Pattern(6, 2)))));
    ASSERT_EQ(other.got.size(), 1u);
    EXPECT_EQ(other.got[0].data, Pattern(6, 2));
}

} // namespace
