// The stream-mode bytes: golden packets of every type the mode sends, the raw/packet split, and the
// length checks every received datagram passes before a field is used.
#include "ZVUdpStreamWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Checks the byte layout of the stream mode in both directions without a connection. Packets are
// written as hex text, which Hex turns into bytes; the builders' output is compared with such
// text, and the parser is fed with built packets and with text that no builder makes. The parser's
// four results are told apart: raw data, a bad packet to drop, a type to ignore and a good packet.
// The last tests go to the size limits, where builder and parser must agree.
Bytes Hex(const std::string& strHex)
{
    Bytes v;
    std::string strDigits;
    for (char c : strHex) {
        // Spaces are dropped before pairing, so a packet can be grouped by its fields: "000c 01"
        // gives 00, 0c, 01.
        if (c != ' ') {
            strDigits.push_back(c);
        }
    }
    // Takes two digits at a time; a single digit left at the end would be ignored.
    for (size_t i = 0; i + 1 < strDigits.size(); i += 2) {
        v.push_back((BYTE)std::stoi(strDigits.substr(i, 2), nullptr, 16));
    }
    return v;
}

int Parse(const Bytes& v, ZVUDP_STREAM_PACKET* pPkt)
{
    return ZVUdpStream_Parse(v.data(), (int)v.size(), pPkt);
}

struct GoldenCase {
    const char* szName;
    Bytes built;
    const char* szHex;
};

// Takes a plain function pointer, which a lambda converts to only if it captures nothing. That is
// why the cases below keep their arrays inside the lambda.
Bytes Built(int (*fn)(BYTE*))
{
    Bytes v(64);
    // Builders return the length written, which must stay within the 64 bytes. A refusal returns 0
    // and leaves an empty vector that matches no golden text.
    v.resize((size_t)fn(v.data()));
    return v;
}

TEST(ZVUdpStreamWire, GoldenPacketsOfEveryType)
{
    // The text begins with a 16-bit length, the type and a flag byte, high byte first. That length
    // is not always the whole packet: syn says 0010, 16, but is 24 bytes long, while ack says 0018
    // and is 24.
    const GoldenCase aCases[] = {
        {"heart", Built([](BYTE* p) { return ZVUdpStream_BuildHeart(p, ZVUDP_STREAM_HEART, 0x0102, 0xA1B2C3D4); }),
         "000c 00 00 0102 0000 a1b2c3d4"},
        {"heart_ret",
         Built([](BYTE* p) { return ZVUdpStream_BuildHeart(p, ZVUDP_STREAM_HEART_RET, 0x0007, 0x11223344); }),
         "000c 01 00 0007 0000 11223344"},
        {"syn", Built([](BYTE* p) { return ZVUdpStream_BuildSyn(p, 0x0005, 0xDEADBEEF, 25); }),
         "0010 05 00 0005 0000 00000000 00100000 deadbeef 00000019"},
        {"syn_ret", Built([](BYTE* p) { return ZVUdpStream_BuildSynRet(p, 0x0009, 0x0005, 0xDEADBEEF); }),
         "0010 06 00 0009 0005 00000000 00000000 deadbeef"},
        {"data_head", Built([](BYTE* p) { return ZVUdpStream_BuildDataHead(p, 0x0009, 0x01020304, 0x05DC); }),
         "0010 03 00 0009 05dc 01020304 01020304"},
        {"fin", Built([](BYTE* p) { return ZVUdpStream_BuildFin(p, ZVUDP_STREAM_FIN, 0x0009, 0xCAFEBABE); }),
         "0010 07 00 0009 0000 00000000 cafebabe"},
        {"fin_ret", Built([](BYTE* p) { return ZVUdpStream_BuildFin(p, ZVUDP_STREAM_FIN_RET, 0x0005, 0xCAFEBABE); }),
         "0010 08 00 0005 0000 00000000 cafebabe"},
        {"ack", Built([](BYTE* p) {
             // Deliberately unsorted: the entries must go out in the order given, 7, 3, 5.
             const DWORD adw[3] = {7, 3, 5};
             return ZVUdpStream_BuildAck(p, 0x0005, 0x0A0B0C0D, adw, 3);
         }),
         "0018 04 00 0005 0a0b0c0d 0003 00000007 00000003 00000005"},
        {"upper", Built([](BYTE* p) {
             const BYTE aby[3] = {'a', 'b', 'c'};
             return ZVUdpStream_BuildUpper(p, 0x0005, 0x01020304, aby, 3);
         }),
         "000a 09 00 0005 01020304 616263"},
    };
    for (const GoldenCase& c : aCases) {
        EXPECT_EQ(Hex(c.szHex), c.built) << c.szName;
    }
}

TEST(ZVUdpStreamWire, ParsesWhatItBuilds)
{
    BYTE aby[64];
    ZVUDP_STREAM_PACKET st;
    // A window of 300 does not fit one byte, so a window cut to its low byte would be noticed.
    int iLen = ZVUdpStream_BuildSyn(aby, 0x0005, 0xDEADBEEF, 300);
    ASSERT_EQ(ZVUDP_STREAM_PARSE_OK, ZVUdpStream_Parse(aby, iLen, &st));
    EXPECT_EQ(ZVUDP_STREAM_SYN, st.byType);
    EXPECT_EQ(5, st.wLinkId);
    EXPECT_EQ(0xDEADBEEFu, st.dwRecognizeCode);
    EXPECT_EQ(300u, st.dwWindow);

    iLen = ZVUdpStream_BuildSynRet(aby, 9, 5, 0x1234);
    ASSERT_EQ(ZVUDP_STREAM_PARSE_OK, ZVUdpStream_Parse(aby, iLen, &st));
    EXPECT_EQ(9, st.wLinkId);
    EXPECT_EQ(5, st.wPeerLinkId);
    EXPECT_EQ(0x1234u, st.dwRecognizeCode);

    // Written by hand because BuildDataHead makes only the 16-byte head with flag 00. Here the
    // flag is 01 and a payload of 3 bytes follows, matching the 0003 in the head.
    Bytes data = Hex("0010 03 01 0009 0003 00000042 00000042 616263");
    ASSERT_EQ(ZVUDP_STREAM_PARSE_OK, Parse(data, &st));
    EXPECT_EQ(0x42u, st.dwSequence);
    EXPECT_EQ(1, st.byResend);
    ASSERT_EQ(3, st.iPayloadLen);
    EXPECT_EQ(0, memcmp(st.pPayload, "abc", 3));

    Bytes fin = Hex("0010 07 00 0009 0000 00000000 cafebabe");
    ASSERT_EQ(ZVUDP_STREAM_PARSE_OK, Parse(fin, &st));
    EXPECT_EQ(0xCAFEBABEu, st.dwRecognizeCode);
}

// One datagram and the result the parser must give for it, whatever it may have read into the
// packet struct.
struct ClassifyCase {
    const char* szName;
    const char* szHex;
    int iResult;
};

TEST(ZVUdpStreamWire, ClassifiesAndChecksLengths)
{
    // Most rows sit at a limit. An acknowledgement needs 12 + 4 * count bytes: count 3 needs 24
    // and is dropped at 20, count 2 needs exactly 20 and passes. For data the stated payload
    // length must equal what follows the head, so both 4 and 2 fail with 3 bytes there. A SYN too
    // short to hold its code still parses, so a caller cannot take OK as proof that the code was
    // in the datagram.
    const ClassifyCase aCases[] = {
        {"rtp_v2_is_raw", "80 60 0001 00000000 00000000", ZVUDP_STREAM_PARSE_RAW},
        {"first_byte_ff_is_raw", "ff 00 03 00 0000", ZVUDP_STREAM_PARSE_RAW},
        {"two_bytes_is_raw", "0010", ZVUDP_STREAM_PARSE_RAW},
        {"three_bytes_dropped", "0010 03", ZVUDP_STREAM_PARSE_DROP},
        {"data_length_too_long", "0010 03 00 0009 0004 00000001 00000001 616263", ZVUDP_STREAM_PARSE_DROP},
        {"data_length_too_short", "0010 03 00 0009 0002 00000001 00000001 616263", ZVUDP_STREAM_PARSE_DROP},
        {"data_head_past_end", "0040 03 00 0009 0000 00000001 00000001", ZVUDP_STREAM_PARSE_DROP},
        {"data_head_below_16", "0008 03 00 0009 0008 00000001 00000001", ZVUDP_STREAM_PARSE_DROP},
        {"data_empty_payload", "0010 03 00 0009 0000 00000001 00000001", ZVUDP_STREAM_PARSE_OK},
        {"data_short", "0010 03 00 0009 0000 0000", ZVUDP_STREAM_PARSE_DROP},
        {"ack_count_3_in_20_bytes", "0014 04 00 0005 00000001 0003 00000001 00000001", ZVUDP_STREAM_PARSE_DROP},
        {"ack_count_2_in_20_bytes", "0014 04 00 0005 00000001 0002 00000001 00000001", ZVUDP_STREAM_PARSE_OK},
        {"ack_below_12", "000c 04 00 0005 00000001 00", ZVUDP_STREAM_PARSE_DROP},
        {"syn_ret_below_20", "0010 06 00 0009 0005 00000000 00000000", ZVUDP_STREAM_PARSE_DROP},
        {"fin_below_16", "0010 07 00 0009 0000 00000000 cafe", ZVUDP_STREAM_PARSE_DROP},
        {"upper_head_only", "000a 09 00 0005 01020304", ZVUDP_STREAM_PARSE_DROP},
        {"type_2_ignored", "0010 02 00 0005 0000 00000000 00000000", ZVUDP_STREAM_PARSE_IGNORED},
        {"type_10_ignored", "0010 0a 00 0005 0000", ZVUDP_STREAM_PARSE_IGNORED},
        {"short_syn_reads_no_code", "0010 05 00 0005 0000 00000000", ZVUDP_STREAM_PARSE_OK},
    };
    for (const ClassifyCase& c : aCases) {
        ZVUDP_STREAM_PACKET st;
        EXPECT_EQ(c.iResult, Parse(Hex(c.szHex), &st)) << c.szName;
    }
}

TEST(ZVUdpStreamWire, UpperDataBoundsAt1510Bytes)
{
    ZVUDP_STREAM_PACKET st;
    Bytes v = Hex("000a 09 00 0005 01020304");
    // The head is 10 bytes, so 1510 in all leaves 1500 of payload, the largest allowed; one byte
    // more must drop the packet.
    v.resize(1510, 0x5A);
    ASSERT_EQ(ZVUDP_STREAM_PARSE_OK, Parse(v, &st)) << "1510 bytes";
    EXPECT_EQ(1500, st.iPayloadLen);
    EXPECT_EQ(0x01020304u, st.dwRecognizeCode);
    v.push_back(0x5A);
    EXPECT_EQ(ZVUDP_STREAM_PARSE_DROP, Parse(v, &st)) << "1511 bytes";

    // Exactly the largest packet, so the builder has to refuse 1501 bytes by returning 0 before it
    // writes them.
    BYTE abyOut[ZVUDP_STREAM_UPPER_HEAD + ZVUDP_STREAM_UPPER_MAX];
    Bytes payload(1501, 1);
    EXPECT_EQ(0, ZVUdpStream_BuildUpper(abyOut, 5, 1, payload.data(), 1501));
    EXPECT_EQ(1510, ZVUdpStream_BuildUpper(abyOut, 5, 1, payload.data(), 1500));
}

TEST(ZVUdpStreamWire, AckCopiesAtMostTenEntriesButChecksTheWholeCount)
{
    // The count 000c announces 12 entries. The leading length is 0000 and the packet still parses,
    // so for this type the length is judged from the count.
    Bytes v = Hex("0000 04 00 0005 00000001 000c");
    for (int i = 0; i < 12; ++i) {
        // Entry i holds the value i in four bytes, high byte first, so a misplaced copy would
        // show.
        v.insert(v.end(), {0, 0, 0, (BYTE)i});
    }
    ZVUDP_STREAM_PACKET st;
    ASSERT_EQ(ZVUDP_STREAM_PARSE_OK, Parse(v, &st));
    EXPECT_EQ(12, st.wACKNum);
    // The struct keeps the first ten entries, while wACKNum still reports 12; a loop over adwACK
    // has to run to wACKCopied. Entry 9 is the tenth and last one copied.
    EXPECT_EQ(10, st.wACKCopied);
    EXPECT_EQ(9u, st.adwACK[9]);
    // Leaves 59 bytes where 12 + 12 * 4 = 60 are needed. The ten entries that would be copied end
    // at byte 52, yet the packet is dropped for its whole count.
    v.pop_back();
    EXPECT_EQ(ZVUDP_STREAM_PARSE_DROP, Parse(v, &st));
    const DWORD adw[11] = {0};
    BYTE abyOut[64];
    // The builder takes 1 to 10 entries; 11 and 0 both return 0, which means nothing to send.
    EXPECT_EQ(0, ZVUdpStream_BuildAck(abyOut, 5, 1, adw, 11));
    EXPECT_EQ(0, ZVUdpStream_BuildAck(abyOut, 5, 1, adw, 0));
}

} // namespace
