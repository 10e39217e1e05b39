// The RUDP bytes: golden datagrams of every packet type, the checks every received datagram passes
// before a field is used, the INVALID answers and sequence comparison across the 32-bit wrap.
#include "ZVUdpWire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Turns spaced hex text into bytes. Spaces may stand only between pairs of digits, an odd digit at
// the end is dropped, and an empty text gives no bytes.
Bytes Hex(const std::string& strHex)
{
    Bytes v;
    for (size_t i = 0; i + 1 < strHex.size(); i += 2) {
        if (strHex[i] == ' ') {
            // The loop adds two after the continue, so stepping back first skips just the one
            // space. In "0C 81" the space is at index 2, i becomes 1 and then 3, where "81"
            // begins.
            --i;
            continue;
        }
        v.push_back((BYTE)std::stoi(strHex.substr(i, 2), nullptr, 16));
    }
    return v;
}

Bytes Control(BYTE byType, BYTE byVersion, WORD wSession, DWORD dwCode)
{
    Bytes v(ZVUDP_HEAD_LEN);
    // A function that returns a value cannot use ASSERT, so a wrong length is reported here and
    // the caller goes on with the buffer.
    EXPECT_EQ(ZVUDP_HEAD_LEN, ZVUdp_BuildControl(v.data(), byType, byVersion, wSession, dwCode));
    return v;
}

struct GoldenRow {
    const char* szName;
    // A plain function pointer is enough because the lambdas capture nothing. The checks inside
    // them run when a test calls fnBuild, not when the table is set up.
    Bytes (*fnBuild)();
    const char* szHex;
};

// Byte 4 is the head length and byte 5 packs two values: the type in the low six bits and, above
// it, the version of a control packet or the fragment kind of a data packet. Init with version 2
// gives 2 * 64 + 1 = 0x81, and a middle fragment gives 0x40. Numbers of more than one byte are
// written high byte first. InitAck and Ack are 14 and 20 bytes long, yet their length byte stays
// 0x0C.
const GoldenRow g_aGolden[] = {
    {"Init", [] { return Control(ZVUDP_S_INIT_PACKET, 2, 0x0001, 0x11223344); }, "52554450 0C 81 0001 11223344"},
    {"InitAck",
     [] {
         Bytes v(ZVUDP_INIT_ACK_LEN);
         EXPECT_EQ(14, ZVUdp_BuildInitAck(v.data(), 2, 0x0005, 0xA1B2C3D4, 0x4FFF));
         return v;
     },
     "52554450 0C 82 0005 A1B2C3D4 4FFF"},
    {"Unnamed3", [] { return Control(ZVUDP_S_UNNAMED_PACKET, 0, 0x0102, 0); }, "52554450 0C 03 0102 00000000"},
    {"Ack",
     [] {
         Bytes v(ZVUDP_ACK_LEN);
         EXPECT_EQ(20, ZVUdp_BuildAck(v.data(), 1, 0x0007, 0x01020304, 0x10, 0xFFFFFFFF));
         return v;
     },
     "52554450 0C 44 0007 01020304 00000010 FFFFFFFF"},
    {"Fin", [] { return Control(ZVUDP_S_FIN_PACKET, 2, 0x4FFF, 0xDEADBEEF); }, "52554450 0C 85 4FFF DEADBEEF"},
    {"FinRet", [] { return Control(ZVUDP_S_FIN_RET_PACKET, 0, 0x0003, 0x00000001); }, "52554450 0C 06 0003 00000001"},
    {"Heart", [] { return Control(ZVUDP_S_HEART_PACKET, 1, 0x0010, 0x7FFFFFFF); }, "52554450 0C 47 0010 7FFFFFFF"},
    {"HeartRet", [] { return Control(ZVUDP_S_HEART_RET_PACKET, 2, 0xFFFF, 0x80000000); },
     "52554450 0C 88 FFFF 80000000"},
    {"Invalid", [] { return Control(ZVUDP_S_INVALID_PACKET, 2, 0x0009, 0xFFFFFFFF); }, "52554450 0C 89 0009 FFFFFFFF"},
    {"DataV0Whole",
     [] {
         Bytes v(16);
         // The last two arguments are the source session and the code, and the version decides
         // whether they are written. Version 0 ends after 16 bytes and drops both, version 1 needs
         // 20 bytes and adds the session, and version 2 needs 28 and adds the code as well.
         EXPECT_EQ(16, ZVUdp_BuildDataHead(v.data(), 0, ZVUDP_FRAG_WHOLE, 0x0002, 0xFFFFFFFF, 0x00000004, 0x0033,
                                           0x55667788));
         return v;
     },
     "52554450 10 C0 0002 FFFFFFFF 00000004"},
    {"DataV1First",
     [] {
         Bytes v(20);
         EXPECT_EQ(20, ZVUdp_BuildDataHead(v.data(), 1, ZVUDP_FRAG_FIRST, 0x0002, 0x00000000, 0xFFFFFFFF, 0x0033,
                                           0x55667788));
         return v;
     },
     "52554450 14 00 0002 00000000 FFFFFFFF 0033 01 00"},
    {"DataV2Middle",
     [] {
         Bytes v(28);
         EXPECT_EQ(28, ZVUdp_BuildDataHead(v.data(), 2, ZVUDP_FRAG_MIDDLE, 0x1234, 0x00000101, 0x00000100, 0x4321,
                                           0x55667788));
         return v;
     },
     "52554450 1C 40 1234 00000101 00000100 4321 02 00 55667788 00000000"},
    {"DataV2Last",
     [] {
         Bytes v(28);
         EXPECT_EQ(28, ZVUdp_BuildDataHead(v.data(), 2, ZVUDP_FRAG_LAST, 0x0001, 7, 6, 0x0002, 0x01020304));
         return v;
     },
     "52554450 1C 80 0001 00000007 00000006 0002 02 00 01020304 00000000"},
};

class Golden : public ::testing::TestWithParam<GoldenRow> {};

TEST_P(Golden, BytesAreExact)
{
    EXPECT_EQ(Hex(GetParam().szHex), GetParam().fnBuild());
}

TEST_P(Golden, ParsesBackToItsFields)
{
    Bytes v = GetParam().fnBuild();
    ZVUDP_PACKET_INFO st;
    ASSERT_EQ(ZVUDP_PARSE_OK, ZVUdp_ParseDatagram(v.data(), (int)v.size(), &st));
    // The expected values are read from the built bytes at fixed offsets, so this test checks the
    // parser against the layout while BytesAreExact checks the layout itself.
    EXPECT_EQ(ZVUdp_Get16(&v[6]), st.wSessionId);
    EXPECT_EQ(ZVUdp_Get32(&v[8]), st.dwCodeOrSeq);
    EXPECT_EQ(v[5] & 0x3F, st.byType);
    EXPECT_EQ(v[5] >> 6, st.byHighBits);
    if (st.byType == ZVUDP_S_DATA_PACKET) {
        EXPECT_EQ(v[4], st.byHeadLength);
        // The golden data rows hold a head and nothing after it, so no payload may be found.
        EXPECT_EQ(0, st.iPayloadLen);
    } else {
        EXPECT_EQ(12, st.byHeadLength) << "control packets say 12 whatever follows";
    }
}

// The row name becomes part of the test name. GoogleTest accepts only letters, digits and
// underscores there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(EveryPacketType, Golden, ::testing::ValuesIn(g_aGolden),
                         [](const ::testing::TestParamInfo<GoldenRow>& info) { return info.param.szName; });

struct ParseRow {
    const char* szName;
    const char* szHex;
    int iExpected;
};

// RAW means the datagram is not taken for this protocol at all, because it is under 12 bytes or
// has another magic. MALFORMED means it passed that test and then broke a rule of its type. Most
// bad rows miss by little: ShortInitAck has 13 of 14 bytes and ShortAck 19 of 20. DataHeadLength17
// really has 17 bytes, but 17 is not one of the head sizes 16, 20 and 28.
const ParseRow g_aParse[] = {
    {"ElevenBytesWithMagicAreRaw", "52554450 0C 01 0001 112233", ZVUDP_PARSE_RAW},
    {"OtherMagicIsRaw", "52554451 0C 01 0001 11223344", ZVUDP_PARSE_RAW},
    {"Type10IsDropped", "52554450 0C 0A 0001 11223344", ZVUDP_PARSE_MALFORMED},
    {"Type63IsDropped", "52554450 0C 3F 0001 11223344", ZVUDP_PARSE_MALFORMED},
    {"ShortInitAck", "52554450 0C 82 0005 A1B2C3D4 4F", ZVUDP_PARSE_MALFORMED},
    {"ShortAck", "52554450 0C 04 0007 01020304 00000010 FFFFFF", ZVUDP_PARSE_MALFORMED},
    {"DataHeadLength17", "52554450 11 C0 0002 00000000 00000000 00", ZVUDP_PARSE_MALFORMED},
    {"DataHeadLongerThanDatagram", "52554450 1C C0 0002 00000000 00000000 0033 02 00", ZVUDP_PARSE_MALFORMED},
    {"DataShorterThanV0Head", "52554450 10 C0 0002 00000000 0000", ZVUDP_PARSE_MALFORMED},
    {"Type3Accepted", "52554450 0C 03 0002 00000000", ZVUDP_PARSE_OK},
    {"FinWithTrailingBytes", "52554450 0C 05 0002 00000000 AABB", ZVUDP_PARSE_OK},
    {"DataV0WithPayload", "52554450 10 C0 0002 00000000 FFFFFFFF 616263", ZVUDP_PARSE_OK},
};

class Parse : public ::testing::TestWithParam<ParseRow> {};

TEST_P(Parse, LengthIsCheckedBeforeEachField)
{
    Bytes v = Hex(GetParam().szHex);
    /* a copy of exactly the received bytes: a read past them is caught by the sanitizer build */
    std::vector<BYTE>* p = new std::vector<BYTE>(v);
    ZVUDP_PACKET_INFO st;
    EXPECT_EQ(GetParam().iExpected, ZVUdp_ParseDatagram(p->data(), (int)p->size(), &st));
    delete p;
}

INSTANTIATE_TEST_SUITE_P(Datagrams, Parse, ::testing::ValuesIn(g_aParse),
                         [](const ::testing::TestParamInfo<ParseRow>& info) { return info.param.szName; });

TEST(ZVUdpWire, DataLongerThanOneUnitBufferIsDropped)
{
    // One byte above the limit is refused, and after pop_back the same datagram is accepted, so
    // the limit itself is still allowed.
    Bytes v(ZVUDP_UNIT_BUF + 1, 0x41);
    ZVUdp_BuildDataHead(v.data(), 2, ZVUDP_FRAG_WHOLE, 1, 0, 0, 1, 1);
    ZVUDP_PACKET_INFO st;
    EXPECT_EQ(ZVUDP_PARSE_MALFORMED, ZVUdp_ParseDatagram(v.data(), (int)v.size(), &st));
    v.pop_back();
    ASSERT_EQ(ZVUDP_PARSE_OK, ZVUdp_ParseDatagram(v.data(), (int)v.size(), &st));
    EXPECT_EQ(ZVUDP_UNIT_SIZE, st.iPayloadLen);
    // The payload pointer points into the datagram, just behind the 28-byte head, so it is valid
    // only as long as that buffer is.
    EXPECT_EQ(v.data() + 28, st.pPayload);
}

TEST(ZVUdpWire, InvalidAnswersNameTheSendingSession)
{
    // The session in the answer is the source session of the data packet, such as 0033, and not
    // the 0002 it was sent to. Version 0 carries no source session, so there is nobody to name and
    // the length returned is 0.
    struct Row {
        const char* szName;
        const char* szData;
        const char* szInvalid; /* empty: no answer */
    } rows[] = {
        {"V0NamesNoSource", "52554450 10 C0 0002 00000000 FFFFFFFF", ""},
        {"V1GetsAllOnesCode", "52554450 14 C0 0002 00000000 FFFFFFFF 0033 01 00", "52554450 0C 49 0033 FFFFFFFF"},
        {"V2CopiesItsCode", "52554450 1C C0 0002 00000000 FFFFFFFF 0044 02 00 0A0B0C0D 00000000",
         "52554450 0C 89 0044 0A0B0C0D"},
    };
    for (const Row& row : rows) {
        Bytes v = Hex(row.szData);
        ZVUDP_PACKET_INFO st;
        ASSERT_EQ(ZVUDP_PARSE_OK, ZVUdp_ParseDatagram(v.data(), (int)v.size(), &st)) << row.szName;
        Bytes out(ZVUDP_HEAD_LEN);
        int iLen = ZVUdp_BuildInvalidFor(out.data(), &st);
        // A length of 0 empties the buffer, which then equals the bytes of the empty text in the
        // first row.
        out.resize((size_t)iLen);
        EXPECT_EQ(Hex(row.szInvalid), out) << row.szName;
    }
}

TEST(ZVUdpWire, SequenceComparisonSurvivesTheWrap)
{
    // The difference is taken modulo 2^32 and read as signed: 5 - 0xFFFFFFF0 gives 0x15, which is
    // 21 steps ahead. The row with 0x7FFFFFFF and 0x80000000 checks the point where a comparison
    // of signed values would turn round.
    struct Row {
        DWORD a, b;
        int32_t iDiff;
    } rows[] = {
        {0, 0xFFFFFFFF, 1}, {0xFFFFFFFF, 0, -1}, {5, 0xFFFFFFF0, 21}, {0x7FFFFFFF, 0x80000000, -1}, {100, 100, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.iDiff, ZVUdp_SeqDiff(row.a, row.b)) << row.a << " - " << row.b;
    }
}

} // namespace
