// The MQTT packet parser: stream cutting, the frame size limit, CONNECT and data-phase decoding.
#include "MqttParser.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace Marlo;

namespace {

using Bytes = std::vector<BYTE>;

// High byte first, as MQTT orders its integers: 0x1234 becomes 0x12, 0x34. Sizes above 65535 lose
// their upper bits.
void Put16(Bytes& v, size_t n)
{
    v.push_back((BYTE)(n >> 8));
    v.push_back((BYTE)n);
}
void PutStr(Bytes& v, const std::string& s)
{
    Put16(v, s.size());
    v.insert(v.end(), s.begin(), s.end());
}
// MQTT's variable byte integer: seven bits per byte, lowest group first, with 0x80 set while more
// bytes follow. 200 gives 0xC8 0x01, and 997 gives 0xE5 0x07. The loop body runs before its test,
// so 0 still writes one byte.
void PutVari(Bytes& v, size_t n)
{
    do {
        BYTE b = n & 0x7F;
        n >>= 7;
        v.push_back(n > 0 ? (BYTE)(b | 0x80) : b);
    } while (n > 0);
}
// The length field counts the body only, not the header byte or itself.
Bytes Packet(BYTE byHeader, const Bytes& body)
{
    Bytes v{byHeader};
    PutVari(v, body.size());
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

// The defaults form a CONNECT that the parser accepts: level 4 (MQTT 3.1.1), only the Clean
// Session bit 0x02 set, and a client id.
struct ConnectSpec {
    BYTE byLevel = 4;
    BYTE byFlags = 0x02;
    WORD wKeepAlive = 60;
    Bytes props; // MQTT 5 property list (without its length)
    std::string strClientId = "dev1";
    // Written only when byFlags has 0x80 for the user name or 0x40 for the password; setting the
    // text alone changes nothing in the packet.
    std::string strUser, strPassword;
};
Bytes Connect(const ConnectSpec& c)
{
    Bytes b;
    PutStr(b, "MQTT");
    b.push_back(c.byLevel);
    b.push_back(c.byFlags);
    Put16(b, c.wKeepAlive);
    // Level 5 alone has a property list here, and its length is written even when the list is
    // empty.
    if (c.byLevel == 5) {
        PutVari(b, c.props.size());
        b.insert(b.end(), c.props.begin(), c.props.end());
    }
    PutStr(b, c.strClientId);
    if (c.byFlags & 0x80) {
        PutStr(b, c.strUser);
    }
    if (c.byFlags & 0x40) {
        PutStr(b, c.strPassword);
    }
    return Packet(0x10, b);
}

/* A parser fed whole streams; frames are taken off its queue and freed with the fixture. */
class MqttParserTest : public ::testing::Test {
protected:
    ~MqttParserTest() override
    {
        // Frames taken off the queue own their buffers, and this is where they are released. A
        // record without a buffer holds null, which delete accepts.
        for (INTER_MQTT_FRAME& f : m_frames) {
            delete f.pBuffer;
        }
    }
    void Feed(const Bytes& v) { ASSERT_EQ(1, m_parser.ParseByteStream(v.data(), (DWORD)v.size())); }
    // Frames are added to m_frames and never removed, so the size of the result counts all frames
    // drained in the test so far, not just the new ones.
    std::vector<INTER_MQTT_FRAME>& Drain()
    {
        INTER_MQTT_FRAME f;
        while (m_parser.GetFrameQueue()->Dequeue(&f)) {
            m_frames.push_back(f);
        }
        return m_frames;
    }
    /* The one frame that v gives. */
    INTER_MQTT_FRAME* One(const Bytes& v)
    {
        size_t n = m_frames.size();
        Feed(v);
        Drain();
        EXPECT_EQ(n + 1, m_frames.size());
        // Points into the vector, so the pointer is valid only until another frame is drained;
        // later growth may move the elements.
        return &m_frames.back();
    }
    std::string Text(const INTER_MQTT_FRAME* f, const INTER_MQTT_SLOT& s)
    {
        // The slots are read with the read position at 0. Once the buffer has been skipped to its
        // end, GetData(1) gives null, as MqttBufferTest shows.
        f->pBuffer->ResetReadPos();
        return std::string((const char*)f->pBuffer->GetData(s.dwPos), s.dwLen);
    }
    // Here 0 means accepted and other values are refusals, unlike ParsePackage and
    // ParseByteStream, where 1 is success and 0 is failure.
    int ConnectResult(const ConnectSpec& c) { return m_parser.ParserConnectData(One(Connect(c))); }

    CMqttParser m_parser;
    std::vector<INTER_MQTT_FRAME> m_frames;
};

TEST_F(MqttParserTest, PingSplitOverTwoReadsIsOneFrame)
{
    // The header byte alone is no frame yet. The parser has to remember it until the next call
    // brings the length byte, and the finished frame then holds both.
    Feed({0xC0});
    EXPECT_TRUE(Drain().empty());
    Feed({0x00});
    ASSERT_EQ(1u, Drain().size());
    EXPECT_EQ(2u, m_frames[0].pBuffer->GetDataLen());
    EXPECT_EQ(2u, m_frames[0].dwHeadLen);
}

TEST_F(MqttParserTest, TwoPublishesAndPartOfAThird)
{
    Bytes body;
    PutStr(body, "a/b");
    body.push_back('x');
    Bytes p = Packet(0x30, body), stream = p;
    // Each packet takes 8 bytes: 2 of header, 2 of topic length, 3 of topic and 1 of payload. The
    // stream is therefore 17 bytes, and the last one opens a third packet that the 7 bytes fed
    // later complete.
    stream.insert(stream.end(), p.begin(), p.end());
    stream.push_back(p[0]);
    Feed(stream);
    EXPECT_EQ(2u, Drain().size());
    Feed(Bytes(p.begin() + 1, p.end()));
    ASSERT_EQ(3u, Drain().size());
    EXPECT_EQ(0, memcmp(m_frames[2].pBuffer->GetData(0), p.data(), p.size()));
}

TEST_F(MqttParserTest, FourByteLengthGivesWholeFrame)
{
    // The length bytes 0x80 0x80 0x80 0x01 stand for 1 * 128 * 128 * 128 = 2097152, the smallest
    // value that needs four of them. No frame appears until the whole body has come.
    Feed({0x30, 0x80, 0x80, 0x80, 0x01});
    EXPECT_TRUE(Drain().empty());
    m_parser.SetMaxFrameLen(0); // the default still admits 2 MiB
    Bytes rest(2097152, 0x55);
    Feed(rest);
    ASSERT_EQ(1u, Drain().size());
    EXPECT_EQ(5u + 2097152u, m_frames[0].pBuffer->GetDataLen());
    EXPECT_EQ(5u, m_frames[0].dwHeadLen);
}

TEST_F(MqttParserTest, FifthLengthByteGivesRecordWithoutBufferAndRestarts)
{
    // The fourth length byte still has its continuation bit set, which MQTT does not allow. The
    // parser queues a record with a null buffer and a head length of 5, then treats 0xC0 as the
    // start of a new packet, so the ping after it comes through. The call as a whole still returns
    // 1.
    Feed({0x30, 0x80, 0x80, 0x80, 0x80, 0xC0, 0x00});
    ASSERT_EQ(2u, Drain().size());
    EXPECT_EQ(nullptr, m_frames[0].pBuffer);
    EXPECT_EQ(5u, m_frames[0].dwHeadLen);
    ASSERT_NE(nullptr, m_frames[1].pBuffer);
    EXPECT_EQ(0xC0, m_frames[1].pBuffer->GetByte(0));
    EXPECT_EQ(0, m_parser.ParsePackage(&m_frames[0]));
}

TEST_F(MqttParserTest, FrameAboveLimitRefusedBeforeAllocation)
{
    m_parser.SetMaxFrameLen(1000);
    Bytes ok = Packet(0x30, Bytes(997, 0)); // 3 header bytes + 997 = the limit
    Feed(ok);
    EXPECT_EQ(1u, Drain().size());
    Bytes big{0x30, 0xFF, 0xFF, 0xFF, 0x7F}; // 256 MiB announced, nothing more sent
    EXPECT_EQ(0, m_parser.ParseByteStream(big.data(), (DWORD)big.size()));
    EXPECT_EQ(11, CoreBase_GetLastError());
    // The stream stays refused: the session closes instead of resynchronising.
    EXPECT_EQ(0, m_parser.ParseByteStream(ok.data(), (DWORD)ok.size()));
    EXPECT_EQ(1u, Drain().size());
}

// No limit is set here. Together with FourByteLengthGivesWholeFrame this places the default
// between a frame of 2097157 bytes, which passes, and one of 268435460 bytes, which does not.
TEST_F(MqttParserTest, DefaultLimitRefusesProtocolMaximum)
{
    Bytes big{0x30, 0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(0, m_parser.ParseByteStream(big.data(), (DWORD)big.size()));
}

// iExpect is what ParserConnectData returns: 0 when accepted, otherwise a refusal value that
// depends on the fault and on the protocol level.
struct ConnectRow {
    const char* szName;
    BYTE byLevel;
    BYTE byFlags;
    WORD wKeepAlive;
    const char* szClientId;
    int iExpect;
};

class MqttConnectTable : public MqttParserTest, public ::testing::WithParamInterface<ConnectRow> {};

TEST_P(MqttConnectTable, Result)
{
    const ConnectRow& r = GetParam();
    ConnectSpec c;
    c.byLevel = r.byLevel;
    c.byFlags = r.byFlags;
    c.wKeepAlive = r.wKeepAlive;
    c.strClientId = r.szClientId;
    EXPECT_EQ(r.iExpect, ConnectResult(c));
}

// The keep-alive rows test both edges of the range at level 5: 5 and 600 pass, 4 and 601 fail.
// Flags 0x03 set the reserved lowest bit, and 0x22 asks for Will Retain (0x20) without the Will
// flag (0x04). An empty client id passes with Clean Session; without it the answer is 11 at level
// 4 and 0x81 at level 5.
INSTANTIATE_TEST_SUITE_P(
    Rows, MqttConnectTable,
    ::testing::Values(
        ConnectRow{"Level3", 3, 0x02, 60, "c", 1}, ConnectRow{"Level5KeepAlive4", 5, 0x02, 4, "c", -1},
        ConnectRow{"Level5KeepAlive601", 5, 0x02, 601, "c", -1}, ConnectRow{"Level5KeepAlive5", 5, 0x02, 5, "c", 0},
        ConnectRow{"Level5KeepAlive600", 5, 0x02, 600, "c", 0}, ConnectRow{"KeepAlive0", 4, 0x02, 0, "c", -1},
        ConnectRow{"ReservedBit", 4, 0x03, 60, "c", -1}, ConnectRow{"WillRetainWithoutWill", 4, 0x22, 60, "c", -1},
        ConnectRow{"WillQos3", 4, 0x1E, 60, "c", -1}, ConnectRow{"Empty311NoClean", 4, 0x00, 60, "", 11},
        ConnectRow{"Empty5NoClean", 5, 0x00, 60, "", 0x81}, ConnectRow{"Empty311Clean", 4, 0x02, 60, "", 0}),
    [](const ::testing::TestParamInfo<ConnectRow>& i) { return std::string(i.param.szName); });

TEST_F(MqttParserTest, EmptyClientIdTakesUserName)
{
    ConnectSpec c;
    // 0x80 for the user name plus 0x02 for Clean Session.
    c.byFlags = 0x82;
    c.strClientId = "";
    c.strUser = "alice";
    INTER_MQTT_FRAME* f = One(Connect(c));
    ASSERT_EQ(0, m_parser.ParserConnectData(f));
    // Slot 0 is the client id and slot 2 the user name. Equal positions mean that the empty id was
    // pointed at the user name's bytes within the same buffer.
    EXPECT_EQ(f->stSlot[0].dwPos, f->stSlot[2].dwPos);
    EXPECT_EQ(5u, f->stSlot[0].dwLen);
    EXPECT_STREQ("alice", m_parser.GetVersionParser()->GetUserName());
    EXPECT_EQ(0, f->byStandardMQTT);
    // The decoder moves the read position while it works and must put it back to 0, so that
    // whoever gets the frame next can read it from its start.
    EXPECT_EQ(0u, f->pBuffer->GetReadPos());
}

TEST_F(MqttParserTest, LongClientIdCappedAndLaterFieldsFound)
{
    ConnectSpec c;
    c.byFlags = 0xC2;
    c.strClientId = std::string(300, 'i');
    c.strUser = "bob";
    c.strPassword = "secret";
    INTER_MQTT_FRAME* f = One(Connect(c));
    ASSERT_EQ(0, m_parser.ParserConnectData(f));
    // Only the reported length is cut to 256. The decoder still has to step over all 300 bytes, or
    // the remaining 44 would be read as the user name's length and text.
    EXPECT_EQ(256u, f->stSlot[0].dwLen);
    EXPECT_EQ("bob", Text(f, f->stSlot[2]));
    EXPECT_EQ("secret", Text(f, f->stSlot[3]));
    EXPECT_EQ(60, f->wKeepAlive);
}

TEST_F(MqttParserTest, LongUserNameCappedAndTerminated)
{
    ConnectSpec c;
    c.byFlags = 0x82;
    c.strUser = std::string(300, 'u');
    INTER_MQTT_FRAME* f = One(Connect(c));
    ASSERT_EQ(0, m_parser.ParserConnectData(f));
    EXPECT_EQ(256u, f->stSlot[2].dwLen);
    // GetUserName gives a C string, so the comparison reads up to the terminator: a missing one,
    // or a 257th character, would make it fail.
    EXPECT_EQ(std::string(256, 'u'), m_parser.GetVersionParser()->GetUserName());
}

TEST_F(MqttParserTest, Mqtt5TopicAliasMaximumSlot)
{
    ConnectSpec c;
    c.byLevel = 5;
    // Two properties of two-byte values: 0x21, Receive Maximum, with 20 and 0x22, Topic Alias
    // Maximum, with 10.
    c.props = {0x21, 0x00, 0x14, 0x22, 0x00, 0x0A};
    INTER_MQTT_FRAME* f = One(Connect(c));
    ASSERT_EQ(0, m_parser.ParserConnectData(f));
    ASSERT_EQ(2u, f->stProperty[0].dwLen);
    f->pBuffer->ResetReadPos();
    // The slot covers the value without its identifier byte: 0x00 0x0A, read high byte first, is
    // 10.
    const BYTE* p = f->pBuffer->GetData(f->stProperty[0].dwPos);
    EXPECT_EQ(10, (p[0] << 8) | p[1]);
    EXPECT_EQ(2, f->byStandardMQTT);
}

TEST_F(MqttParserTest, Mqtt5ConnectPropertyFaults)
{
    ConnectSpec c;
    c.byLevel = 5;
    c.props = {0x0B, 0x01}; // subscription identifier is not a CONNECT property
    // 0x82 is the MQTT 5 reason code for a protocol error, and all three faulty lists end in it.
    // The same parser takes each CONNECT in turn, so one refusal does not block the next.
    EXPECT_EQ(0x82, ConnectResult(c));
    c.props = {0x15, 0x00, 0x09, 'a'}; // method length runs past the list
    EXPECT_EQ(0x82, ConnectResult(c));
    c.props = {0x11, 0x00}; // fixed value cut short
    EXPECT_EQ(0x82, ConnectResult(c));
}

/* Sets the fixture's parser to a protocol level. */
class MqttDataTest : public MqttParserTest {
protected:
    // An accepted CONNECT is what gives the parser its decoder for the level; without one,
    // ParsePackage returns 0. It also leaves its own frame in m_frames, so tests look at
    // m_frames.back() and not at the first element.
    void Level(BYTE byLevel)
    {
        ConnectSpec c;
        c.byLevel = byLevel;
        ASSERT_EQ(0, ConnectResult(c));
    }
    // A null pProps writes no property field, as level 4 needs, whereas an empty list would write
    // a length of 0, as level 5 needs. With bWithId false, a QoS 1 packet lacks the message id
    // that it must carry.
    Bytes Publish(BYTE byQos, const std::string& strTopic, const Bytes* pProps, const std::string& strPayload,
                  bool bWithId = true)
    {
        Bytes b;
        PutStr(b, strTopic);
        if (byQos > 0 && bWithId) {
            Put16(b, 0x1234);
        }
        if (pProps != nullptr) {
            PutVari(b, pProps->size());
            b.insert(b.end(), pProps->begin(), pProps->end());
        }
        b.insert(b.end(), strPayload.begin(), strPayload.end());
        // QoS sits in bits 1 and 2 of the header byte, so QoS 1 gives 0x32.
        return Packet((BYTE)(0x30 | (byQos << 1)), b);
    }
    int Parse(const Bytes& v) { return m_parser.ParsePackage(One(v)); }
};

TEST_F(MqttDataTest, PublishTopicBoundaryAndFields)
{
    Level(4);
    EXPECT_EQ(1, Parse(Publish(1, std::string(255, 't'), nullptr, "pay")));
    // Used up before the next Parse, which may move the frames.
    INTER_MQTT_FRAME* f = &m_frames.back();
    EXPECT_EQ(255u, f->stSlot[0].dwLen);
    EXPECT_EQ("pay", Text(f, f->stSlot[1]));
    EXPECT_EQ(0x1234, f->wMessageID);
    EXPECT_EQ(0u, f->pBuffer->GetReadPos());
    // 255 bytes is the longest topic accepted; one more is refused.
    EXPECT_EQ(0, Parse(Publish(0, std::string(256, 't'), nullptr, "pay")));
    // With an empty payload the body ends right after the topic, so no two bytes remain to be read
    // as a message id.
    EXPECT_EQ(0, Parse(Publish(1, "a/b", nullptr, "", false)));
    EXPECT_EQ(1, Parse(Publish(0, "", nullptr, "")));
}

TEST_F(MqttDataTest, Mqtt5PublishProperties)
{
    Level(5);
    Bytes props;
    // Twenty user properties (0x26), keys k0 to k19, fill the table to the largest count that is
    // accepted.
    for (int i = 0; i < 20; i++) {
        props.push_back(0x26);
        PutStr(props, "k" + std::to_string(i));
        PutStr(props, "v");
    }
    Bytes alias = {0x23, 0x00, 0x07};
    props.insert(props.end(), alias.begin(), alias.end());
    EXPECT_EQ(1, Parse(Publish(1, "t", &props, "data")));
    INTER_MQTT_FRAME* f = &m_frames.back();
    EXPECT_EQ(20u, f->dwUserPropertyNum);
    EXPECT_EQ("k19", Text(f, f->stUserProperty[19].stKey));
    EXPECT_EQ("data", Text(f, f->stSlot[1]));
    // Topic Alias, 0x23, lands in property slot 1 with its two value bytes, even though it comes
    // after all the user properties.
    EXPECT_EQ(2u, f->stProperty[1].dwLen);
    EXPECT_EQ(2, f->byStandardMQTT);

    // The twenty-first user property makes the whole packet fail; it is not dropped silently.
    props.push_back(0x26);
    PutStr(props, "k20");
    PutStr(props, "v");
    EXPECT_EQ(0, Parse(Publish(1, "t", &props, "data")));
    Bytes subId = {0x0B, 0x01};
    EXPECT_EQ(0, Parse(Publish(0, "t", &subId, "")));
    // The string claims 5 bytes, but the list holds just one more.
    Bytes overrun = {0x03, 0x00, 0x05, 'a'};
    EXPECT_EQ(0, Parse(Publish(0, "t", &overrun, "")));
}

TEST_F(MqttDataTest, PropertyListLongerThanFrameRejected)
{
    Level(5);
    Bytes b;
    PutStr(b, "t");
    // 200 is written as 0xC8 0x01 and the body ends there, so the list length has to be checked
    // against the bytes left in the frame.
    PutVari(b, 200); // announces 200 bytes of properties, none follow
    EXPECT_EQ(0, Parse(Packet(0x30, b)));
}

TEST_F(MqttDataTest, SubscribeThreeFiltersAndSubAck)
{
    // The same parser goes from level 4 to level 5: the later CONNECT replaces the earlier choice
    // of decoder.
    for (BYTE byLevel : {4, 5}) {
        Level(byLevel);
        Bytes b;
        Put16(b, 7);
        if (byLevel == 5) {
            b.push_back(0);
        }
        DWORD dwFirst = 0;
        for (const char* s : {"a/#", "b/+", "c"}) {
            PutStr(b, s);
            b.push_back(1);
            if (dwFirst == 0) {
                dwFirst = (DWORD)b.size();
            }
        }
        EXPECT_EQ(1, Parse(Packet(0x82, b)));
        INTER_MQTT_FRAME* f = &m_frames.back();
        EXPECT_EQ("a/#", Text(f, f->stSlot[0]));
        EXPECT_EQ(7, f->wMessageID);
        // Slot 1 spans the whole filter list, beginning after the 2-byte message id and, at level
        // 5, the 1-byte property length. The body has 18 or 19 bytes, so both levels give 16. Slot
        // 0 holds the first filter's text only.
        EXPECT_EQ(b.size() - (byLevel == 5 ? 3 : 2), f->stSlot[1].dwLen);
        BYTE out[16];
        INTER_MQTT_SUBACK_PARAM ack{7, 1};
        DWORD n = m_parser.PacketSubAck(&ack, out, sizeof(out));
        // The count is that of the packet body without its fixed header: two bytes of message id
        // and one return code, with a property length byte between them at level 5.
        ASSERT_EQ(byLevel == 5 ? 4u : 3u, n);
        EXPECT_EQ(1, out[n - 1]);
        INTER_MQTT_UNSUBACK_PARAM un{7};
        // At level 4 an UNSUBACK body is just the message id; level 5 adds a property length and a
        // reason code.
        EXPECT_EQ(byLevel == 5 ? 4u : 2u, m_parser.PacketUnSubAck(&un, out, sizeof(out)));
        EXPECT_EQ(0u, m_parser.PacketSubAck(&ack, out, 0));
    }
}

TEST_F(MqttDataTest, SubscribeFilterBoundary)
{
    Level(4);
    // The longest filter accepted is 254 bytes, one less than for a PUBLISH topic.
    for (size_t n : {254u, 255u}) {
        Bytes b;
        Put16(b, 1);
        PutStr(b, std::string(n, 'f'));
        b.push_back(1);
        EXPECT_EQ(n == 254u ? 1 : 0, Parse(Packet(0x82, b))) << n;
    }
}

TEST_F(MqttDataTest, AuthLevel5AndShortForm)
{
    Level(5);
    Bytes b{0x18};
    Bytes props{0x15};
    PutStr(props, "SCRAM");
    props.push_back(0x1F);
    PutStr(props, "why");
    PutVari(b, props.size());
    b.insert(b.end(), props.begin(), props.end());
    EXPECT_EQ(1, Parse(Packet(0xF0, b)));
    INTER_MQTT_FRAME* f = &m_frames.back();
    EXPECT_EQ(0x18, f->byReasonCode);
    EXPECT_EQ("SCRAM", Text(f, f->stProperty[2]));
    // A body with nothing but the reason code is refused, so the property length has to be
    // present.
    EXPECT_EQ(0, Parse(Packet(0xF0, {0x18})));
    // AUTH came with MQTT 5, so the packet accepted above must fail once the parser is at level 4.
    Level(4);
    EXPECT_EQ(0, Parse(Packet(0xF0, b)));
}

struct TypeRow {
    const char* szName;
    Bytes packet;
    int iExpect;
};
class MqttTypeTable : public MqttDataTest, public ::testing::WithParamInterface<TypeRow> {};

TEST_P(MqttTypeTable, Accepted)
{
    Level(4);
    EXPECT_EQ(GetParam().iExpect, Parse(GetParam().packet));
}

// The low four bits of the first byte are fixed for these types, so 0xC1 and 0xE2 fail where 0xC0
// and 0xE0 pass. A second CONNECT fails in ParsePackage, since that type is decoded by
// ParserConnectData. The accepted UNSUBSCRIBE has 5 body bytes: 2 of message id, 2 of filter
// length and 1 of filter.
INSTANTIATE_TEST_SUITE_P(
    Rows, MqttTypeTable,
    ::testing::Values(TypeRow{"PingReq", {0xC0, 0x00}, 1}, TypeRow{"PingReqFlags", {0xC1, 0x00}, 0},
                      TypeRow{"Disconnect", {0xE0, 0x00}, 1}, TypeRow{"DisconnectFlags", {0xE2, 0x00}, 0},
                      TypeRow{"PingResp", {0xD0, 0x00}, 1}, TypeRow{"PubAck", {0x40, 0x02, 0x00, 0x01}, 0},
                      TypeRow{"ConnectAgain", {0x10, 0x00}, 0}, TypeRow{"UnsubscribeNoId", {0xA2, 0x01, 0x00}, 0},
                      TypeRow{"Unsubscribe", {0xA2, 0x05, 0x00, 0x02, 0x00, 0x01, 'x'}, 1}),
    [](const ::testing::TestParamInfo<TypeRow>& i) { return std::string(i.param.szName); });

// No CONNECT has been decoded here, so the parser has no level yet, and both decoding and building
// an answer return 0.
TEST_F(MqttParserTest, WithoutVersionParserDecodersFail)
{
    Bytes b;
    PutStr(b, "t");
    EXPECT_EQ(0, m_parser.ParsePackage(One(Packet(0x30, b))));
    INTER_MQTT_SUBACK_PARAM ack{1, 1};
    BYTE out[8];
    EXPECT_EQ(0u, m_parser.PacketSubAck(&ack, out, sizeof(out)));
}

TEST_F(MqttParserTest, ConnectStateAndQueueClear)
{
    ConnectSpec c;
    // The state comes from the frame itself: a CONNECT gives 1 and a ping gives 2, although
    // ParserConnectData was never called.
    EXPECT_EQ(1, m_parser.GetConnectState(One(Connect(c))));
    EXPECT_EQ(2, m_parser.GetConnectState(One({0xC0, 0x00})));
    // Feed does not drain, so both pings stay in the queue for the count and for Clear.
    Feed({0xC0, 0x00, 0xC0, 0x00});
    EXPECT_EQ(2u, m_parser.GetFrameQueue()->GetCount());
    m_parser.GetFrameQueue()->Clear(); // frees the buffers (the asan build checks)
    EXPECT_EQ(0u, m_parser.GetFrameQueue()->GetCount());
    INTER_MQTT_FRAME f;
    EXPECT_FALSE(m_parser.GetFrameQueue()->Dequeue(&f));
}

/* The receive thread queues while the worker takes frames off: every frame arrives once, in order. */
TEST(MqttFrameQueueTest, ProducerAndConsumerThreads)
{
    CMqttFrameQueue queue;
    const DWORD dwFrames = 20000;
    std::thread producer([&] {
        for (DWORD i = 0; i < dwFrames; i++) {
            INTER_MQTT_FRAME f;
            memset(&f, 0, sizeof(f));
            // Enqueue passes the pointer on with the record, so from then on the buffer belongs to
            // the consumer, which deletes it.
            f.pBuffer = new CBuffer(4);
            // The head length serves as a sequence number here: a lost, repeated or reordered
            // frame breaks the comparison in the consumer.
            f.dwHeadLen = i;
            ASSERT_TRUE(queue.Enqueue(&f));
        }
    });
    DWORD dwNext = 0;
    while (dwNext < dwFrames) {
        INTER_MQTT_FRAME f;
        // An empty queue is normal while the producer is behind, and Dequeue does not wait, so the
        // consumer yields and tries again.
        if (!queue.Dequeue(&f)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(dwNext, f.dwHeadLen);
        delete f.pBuffer;
        dwNext++;
    }
    producer.join();
    EXPECT_EQ(0u, queue.GetCount());
}

TEST(MqttBufferTest, WriteSkipAndCopy)
{
    CBuffer b(4);
    BYTE d[5] = {1, 2, 3, 4, 5};
    // A write goes in completely or not at all: 5 bytes exceed the capacity of 4, and after 3 were
    // stored another 2 would make 5.
    EXPECT_FALSE(b.Write(d, 5));
    EXPECT_TRUE(b.Write(d, 3));
    EXPECT_FALSE(b.Write(d, 2));
    b.Skip(2);
    EXPECT_EQ(1u, b.GetRemainLen());
    // Skipping stops at the end of the data: from position 2, a skip of 9 ends at 3 and not at 11.
    b.Skip(9);
    EXPECT_EQ(3u, b.GetReadPos());
    EXPECT_EQ(0u, b.GetRemainLen());
    EXPECT_EQ(nullptr, b.GetData(1));
    // The copy takes over the read position along with the data, so it has to be reset before byte
    // 1 can be read.
    CBuffer c(b);
    EXPECT_EQ(3u, c.GetDataLen());
    EXPECT_EQ(3u, c.GetReadPos());
    c.ResetReadPos();
    EXPECT_EQ(2, c.GetByte(1));
    // A buffer of capacity 0 is invalid. Swap exchanges the whole state, so validity moves to e
    // and the empty state to c.
    CBuffer e(0);
    EXPECT_FALSE(e.IsValid());
    e.Swap(c);
    EXPECT_TRUE(e.IsValid());
    EXPECT_FALSE(c.IsValid());
}

} // namespace
