// The secure link's bytes: golden hello replies and command heads, sorting, hello parsing and the
// command reassembly's length checks.
#include "SecureCmdReader.h"
#include "SecureLinkWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Marlo;

namespace {
// Takes ints so that character literals and hex numbers can be mixed in one list without narrowing
// errors.
std::vector<BYTE> Bytes(std::initializer_list<int> l)
{
    std::vector<BYTE> v;
    for (int i : l) {
        v.push_back((BYTE)i);
    }
    return v;
}

// Builds the 36-byte head: magic, big-endian head length at 4, type at 7 and three big-endian
// masks at 8, 12 and 16. wHeadLen changes only the declared length; the vector stays 36 bytes,
// which lets a test lie about it.
std::vector<BYTE> HelloHead(int iType, DWORD a1, DWORD a2, DWORD a3, WORD wHeadLen = 36)
{
    std::vector<BYTE> v(36, 0);
    memcpy(v.data(), "QZSC", 4);
    v[4] = (BYTE)(wHeadLen >> 8);
    v[5] = (BYTE)wHeadLen;
    v[7] = (BYTE)iType;
    DWORD a[3] = {a1, a2, a3};
    // Only the highest and lowest byte of a mask are written, so test values have to fit in those
    // two bytes.
    for (int i = 0; i < 3; ++i) {
        v[8 + 4 * i] = (BYTE)(a[i] >> 24);
        v[11 + 4 * i] = (BYTE)a[i];
    }
    return v;
}

/* XOR with 0x5A per byte, so a test sees that decryption ran over whole blocks. */
class XorSink : public ISecureCmdSink {
public:
    // XOR undoes itself, so this restores what Command encoded. The length is recorded before the
    // block check, so a refused call shows up in lens too.
    BOOL DecryptBlocks(const BYTE* pIn, DWORD dwLen, BYTE* pOut) override
    {
        lens.push_back(dwLen);
        if (dwLen % 16 != 0) {
            return FALSE;
        }
        for (DWORD i = 0; i < dwLen; ++i) {
            pOut[i] = pIn[i] ^ 0x5A;
        }
        // The output has already been written when bDecryptOk is FALSE, so a reader that ignored
        // the result would deliver readable data and fail the test.
        return bDecryptOk;
    }
    BOOL OnCmdHead(SECURE_CMD_HEAD*) override { return TRUE; }
    std::vector<DWORD> lens;
    BOOL bDecryptOk = TRUE;
};

// Builds a 52-byte head and the padded, XOR-encoded payload. iLenDelta and iHeadLen falsify only
// the declared lengths, not the real size: "abc" makes 52 + 16 = 68 bytes, and with iLenDelta 16
// the head claims 84.
std::vector<BYTE> Command(const std::string& strPlain, DWORD dwCommand, BYTE byInfo = 0, int iLenDelta = 0,
                          int iHeadLen = 52)
{
    SECURE_CMD_HEAD h{};
    DWORD dwPad = SecureLink_PaddedLen((DWORD)strPlain.size());
    h.dwLength = (DWORD)((int)(52 + dwPad) + iLenDelta);
    h.dwDataLen = (DWORD)strPlain.size();
    h.byCmdHeadLen = (BYTE)iHeadLen;
    h.byVersion = 4;
    h.byWithCmdInfo = byInfo;
    h.dwCommand = dwCommand;
    std::vector<BYTE> v(52 + dwPad, 0);
    SecureLink_WriteCmdHead(&h, v.data());
    for (size_t i = 0; i < dwPad; ++i) {
        v[52 + i] = (BYTE)((i < strPlain.size() ? (BYTE)strPlain[i] : 0) ^ 0x5A);
    }
    return v;
}
} // namespace

// Pins the byte layout as well as the round trip, because a writer and reader sharing the same
// mistake would still agree with each other. out is left uninitialized, so the writer must fill
// all 52 bytes, including the zero ones.
TEST(SecureLinkWire, HeartbeatHeadGoldenBytes)
{
    SECURE_CMD_HEAD h{};
    h.dwLength = 52;
    h.byCmdHeadLen = 52;
    h.byVersion = 4;
    h.dwSequence = 7;
    h.dwCommand = SECURE_CMD_HEARTBEAT;
    BYTE out[52];
    SecureLink_WriteCmdHead(&h, out);
    std::vector<BYTE> want = Bytes({'Q', 'Z', 'B', 'D', 0, 0, 0, 0x34, 0, 0, 0,    0, 0x34, 4, 0, 0,
                                    0,   0,   0,   7,   0, 0, 0, 0,    0, 0, 0x10, 1, 0,    0, 0, 0});
    want.resize(52, 0);
    EXPECT_EQ(std::vector<BYTE>(out, out + 52), want);
    SECURE_CMD_HEAD back{};
    ASSERT_TRUE(SecureLink_ReadCmdHead(out, 52, &back));
    EXPECT_EQ(back.dwSequence, 7u);
    EXPECT_EQ(back.dwCommand, (DWORD)SECURE_CMD_HEARTBEAT);
    EXPECT_EQ(back.dwLength, 52u);
}

// The three ones stand in the first byte of their four-byte groups (8, 12, 16), while a device's
// hello has the low byte of its masks last (11, 15, 19). The status is big-endian again: 0x64 in
// byte 23 is 100.
TEST(SecureLinkWire, HelloReplyGoldenBytes)
{
    BYTE out[36];
    EXPECT_EQ(SecureLink_WriteHelloReply(out, 1, 1, 1, SECURE_STATUS_HELLO), 36u);
    std::vector<BYTE> want =
        Bytes({'Q', 'Z', 'S', 'C', 0, 0x24, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x64});
    want.resize(36, 0);
    EXPECT_EQ(std::vector<BYTE>(out, out + 36), want);
}

// A non-zero length is rounded up past the next multiple of 16, so 16 becomes 32 and 17 also
// becomes 32. Zero stays zero, which makes a command without data a bare 52-byte head.
TEST(SecureLinkWire, PaddingAlwaysAddsABlockAndZeroIsNone)
{
    struct Row {
        DWORD in, out;
    } rows[] = {{0, 0}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}};
    for (const Row& r : rows) {
        EXPECT_EQ(SecureLink_PaddedLen(r.in), r.out) << r.in;
    }
}

// All four magic bytes must match, but nothing beyond them is required: the four bytes "QZBD"
// already count as a command, although a command head needs 52.
TEST(SecureLinkWire, SortByMagicInFull)
{
    struct Row {
        const char* name;
        std::string data;
        int want;
    } rows[] = {
        {"hello", "QZSC....", ENUM_SECURE_DATAGRAM_HELLO},    {"command", "QZBD", ENUM_SECURE_DATAGRAM_CMD},
        {"fourthLetter", "QZSD", ENUM_SECURE_DATAGRAM_PLAIN}, {"short", "QZS", ENUM_SECURE_DATAGRAM_PLAIN},
        {"plain", "hello", ENUM_SECURE_DATAGRAM_PLAIN},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(SecureLink_Sort((const BYTE*)r.data.data(), (DWORD)r.data.size()), r.want) << r.name;
    }
}

TEST(SecureLinkWire, HelloParseResults)
{
    struct Row {
        const char* name;
        std::vector<BYTE> data;
        DWORD want;
    };
    // A key package is the head, a two-byte big-endian key length and the key: 36 + 2 + 128 = 166
    // bytes. 128 is the longest key accepted.
    std::vector<BYTE> key = HelloHead(1, 1, 1, 1);
    key.push_back(0);
    key.push_back(128);
    key.resize(key.size() + 128, 0xAB);
    std::vector<BYTE> key129 = HelloHead(1, 1, 1, 1);
    key129.push_back(0);
    key129.push_back(129);
    key129.resize(key129.size() + 129, 0xAB);
    std::vector<BYTE> keyShort = key;
    keyShort.pop_back();
    // The declared head length decides where the key length is read, so 0xFFFF must be refused
    // before the parser looks there.
    std::vector<BYTE> keyHeadPastEnd = HelloHead(1, 1, 1, 1, 0xFFFF);
    // A longer head moves the key: the length field sits at 40 and the 16 key bytes start at 42,
    // giving 58 bytes in total.
    std::vector<BYTE> keyLongHead = HelloHead(1, 1, 1, 1, 40);
    keyLongHead.resize(40, 0);
    keyLongHead.push_back(0);
    keyLongHead.push_back(16);
    keyLongHead.resize(keyLongHead.size() + 16, 1);
    std::vector<BYTE> shortHello = HelloHead(0, 1, 1, 1);
    shortHello.pop_back();
    // The lowest bit of a mask decides: 0xFE and 2 fail, 3 passes. When several masks fail, the
    // result names the last one, as in highestWins, where all three lack the bit and NO_ABILITY3
    // comes back.
    Row rows[] = {
        {"accepted", HelloHead(0, 1, 1, 1), SECURE_HELLO_ACCEPTED},
        {"secondMaskZero", HelloHead(0, 1, 0, 1), SECURE_HELLO_NO_ABILITY2},
        {"highestWins", HelloHead(0, 0, 0, 2), SECURE_HELLO_NO_ABILITY3},
        {"firstOnly", HelloHead(0, 0xFE, 3, 1), SECURE_HELLO_NO_ABILITY1},
        {"unknownType", HelloHead(2, 1, 1, 1), SECURE_HELLO_BAD_PACKAGE},
        {"shortHead", shortHello, SECURE_HELLO_BAD_PACKAGE},
        {"key128", key, SECURE_HELLO_ACCEPTED},
        {"key129", key129, SECURE_HELLO_BAD_PACKAGE},
        {"keyPastEnd", keyShort, SECURE_HELLO_BAD_PACKAGE},
        {"headLenPastEnd", keyHeadPastEnd, SECURE_HELLO_BAD_PACKAGE},
        {"keyAtDeviceHeadLen", keyLongHead, SECURE_HELLO_ACCEPTED},
    };
    for (const Row& r : rows) {
        SECURE_HELLO_PACKAGE pkg;
        EXPECT_EQ(SecureLink_ParseHello(r.data.data(), (DWORD)r.data.size(), &pkg), r.want) << r.name;
    }
    SECURE_HELLO_PACKAGE pkg;
    ASSERT_EQ(SecureLink_ParseHello(keyLongHead.data(), (DWORD)keyLongHead.size(), &pkg), SECURE_HELLO_ACCEPTED);
    EXPECT_EQ(pkg.dwKeyLen, 16u);
    // pKey points into the datagram and is no copy, so the datagram must outlive the use of the
    // package.
    EXPECT_EQ(pkg.pKey, keyLongHead.data() + 42);
}

// The first text is 16 bytes and is padded to 32, the second is 3 bytes and padded to 16. The
// output joins the real lengths, 16 + 3 = 19 bytes, without the padding between them.
TEST(SecureCmdReader, TwoCommandsInOneDatagramDeliverTheSumOfTheirLengths)
{
    CSecureCmdReader r;
    ASSERT_TRUE(r.Init(8192));
    XorSink sink;
    std::vector<BYTE> d = Command("0123456789abcdef", 5);
    std::vector<BYTE> d2 = Command("xyz", 6);
    d.insert(d.end(), d2.begin(), d2.end());
    ASSERT_EQ(r.Append(d.data(), (DWORD)d.size(), &sink), ENUM_SECURE_READ_OK);
    EXPECT_EQ(std::string((const char*)r.Output(), r.OutputLen()), "0123456789abcdefxyz");
    EXPECT_EQ(sink.lens, (std::vector<DWORD>{32, 16}));
    EXPECT_EQ(r.Buffered(), 0u);
}

// 30 bytes are less than a 52-byte head, so the reader keeps them and waits; the other 38 bytes
// complete the command.
TEST(SecureCmdReader, ShortHeadStaysBufferedAndCompletesWithTheNextDatagram)
{
    CSecureCmdReader r;
    ASSERT_TRUE(r.Init(8192));
    XorSink sink;
    std::vector<BYTE> d = Command("payload", 9);
    ASSERT_EQ(r.Append(d.data(), 30, &sink), ENUM_SECURE_READ_SHORT);
    EXPECT_EQ(r.Buffered(), 30u);
    ASSERT_EQ(r.Append(d.data() + 30, (DWORD)d.size() - 30, &sink), ENUM_SECURE_READ_OK);
    EXPECT_EQ(std::string((const char*)r.Output(), r.OutputLen()), "payload");
}

// The block puts 280 bytes before the 2 payload bytes, hence 282. The second command asks for the
// block too, but its command number is 0 and it gets none. Its length of 2 also shows that Append
// starts the output afresh.
TEST(SecureCmdReader, InformationBlockOnlyForANonZeroCommand)
{
    CSecureCmdReader r;
    ASSERT_TRUE(r.Init(8192));
    XorSink sink;
    std::vector<BYTE> d = Command("ab", 0x22, 1);
    ASSERT_EQ(r.Append(d.data(), (DWORD)d.size(), &sink), ENUM_SECURE_READ_OK);
    ASSERT_EQ(r.OutputLen(), 282u);
    EXPECT_EQ(memcmp(r.Output(), "QZBD", 4), 0);
    DWORD dwCmd;
    memcpy(&dwCmd, r.Output() + 4, 4);
    EXPECT_EQ(dwCmd, 0x22u);
    EXPECT_EQ(r.Output()[277], 4);
    EXPECT_EQ(std::string((const char*)r.Output() + 280, 2), "ab");
    std::vector<BYTE> d0 = Command("ab", 0, 1);
    ASSERT_EQ(r.Append(d0.data(), (DWORD)d0.size(), &sink), ENUM_SECURE_READ_OK);
    EXPECT_EQ(r.OutputLen(), 2u);
}

TEST(SecureCmdReader, LengthsAreCheckedAgainstTheBufferedBytes)
{
    struct Row {
        const char* name;
        std::vector<BYTE> data;
        int want;
    };
    std::vector<BYTE> dataLenTooBig = Command("abc", 1);
    dataLenTooBig[11] = 17; // dwDataLen above the 16 payload bytes
    // 8124 characters are padded to 8128, so the command takes 8180 bytes and fits the 8192-byte
    // buffer. With the information block the output would need 280 + 8124 = 8404 bytes, which does
    // not fit.
    std::vector<BYTE> hugeInfo = Command(std::string(8192 - 52 - 16, 'x'), 1, 1);
    std::vector<BYTE> badMagic = Command("abc", 1);
    badMagic[3] = 'X';
    // A second command claiming more than is left after the first.
    std::vector<BYTE> secondPastEnd = Command("abc", 1);
    // The tail really has 68 bytes but claims 68 + 64 = 132. The first command is valid, yet its
    // output must be dropped with the rest.
    std::vector<BYTE> tail = Command("abcdef", 1, 0, 64);
    secondPastEnd.insert(secondPastEnd.end(), tail.begin(), tail.end());
    // Only an incomplete head is waited for. Once the 52 bytes are there, a length beyond the
    // buffered bytes is an error, not a reason to wait for more.
    Row rows[] = {
        {"lengthPastBuffer", Command("abc", 1, 0, 16), ENUM_SECURE_READ_BAD_LENGTH},
        {"lengthBelowHead", Command("", 1, 0, -1), ENUM_SECURE_READ_BAD_LENGTH},
        {"headLenBelow52", Command("abc", 1, 0, 0, 51), ENUM_SECURE_READ_BAD_LENGTH},
        {"headLenAboveLength", Command("abc", 1, 0, 0, 200), ENUM_SECURE_READ_BAD_LENGTH},
        {"dataLenAbovePayload", dataLenTooBig, ENUM_SECURE_READ_BAD_LENGTH},
        {"infoBlockDoesNotFit", hugeInfo, ENUM_SECURE_READ_BAD_LENGTH},
        {"badMagic", badMagic, ENUM_SECURE_READ_BAD_HEAD},
        {"secondPastEnd", secondPastEnd, ENUM_SECURE_READ_BAD_LENGTH},
    };
    for (const Row& row : rows) {
        CSecureCmdReader r;
        ASSERT_TRUE(r.Init(8192));
        XorSink sink;
        EXPECT_EQ(r.Append(row.data.data(), (DWORD)row.data.size(), &sink), row.want) << row.name;
        // Rejected bytes must not stay behind, or the next datagram would be appended to them and
        // misread.
        EXPECT_EQ(r.Buffered(), 0u) << row.name;
        EXPECT_EQ(r.OutputLen(), 0u) << row.name;
    }
}

TEST(SecureCmdReader, UnalignedPayloadIsDecryptedAsWholeBlocksAndOverflowKeepsTheBuffer)
{
    CSecureCmdReader r;
    ASSERT_TRUE(r.Init(8192));
    XorSink sink;
    std::vector<BYTE> d = Command("abcdefghij", 3);
    d.resize(52 + 10); // payload cut to 10 bytes
    // Byte 7 is the low byte of the big-endian total length, which must follow the cut; the data
    // length is 10 already.
    d[7] = 52 + 10;
    ASSERT_EQ(r.Append(d.data(), (DWORD)d.size(), &sink), ENUM_SECURE_READ_OK);
    // The 10 bytes are rounded up to one 16-byte block for decryption, and only 10 bytes are
    // delivered.
    EXPECT_EQ(sink.lens, (std::vector<DWORD>{16}));
    EXPECT_EQ(r.OutputLen(), 10u);
    // Forty bytes are less than a head, so the wrong magic is not noticed yet and they stay
    // buffered. Adding 8192 would need 8232 bytes; the refusal leaves the earlier 40 untouched.
    std::vector<BYTE> part(40, 'Q');
    ASSERT_EQ(r.Append(part.data(), 40, &sink), ENUM_SECURE_READ_SHORT);
    std::vector<BYTE> big(8192, 0);
    EXPECT_EQ(r.Append(big.data(), (DWORD)big.size(), &sink), ENUM_SECURE_READ_OVERFLOW);
    EXPECT_EQ(r.Buffered(), 40u);
}

TEST(SecureCmdReader, DecryptFailureClearsEverything)
{
    CSecureCmdReader r;
    ASSERT_TRUE(r.Init(8192));
    XorSink sink;
    sink.bDecryptOk = FALSE;
    std::vector<BYTE> d = Command("abc", 1);
    EXPECT_EQ(r.Append(d.data(), (DWORD)d.size(), &sink), ENUM_SECURE_READ_DECRYPT);
    EXPECT_EQ(r.Buffered(), 0u);
    EXPECT_EQ(r.OutputLen(), 0u);
}
