// The computing CoreBase_ functions against independent tools: openssl dgst (HMAC-SHA256, SM3),
// python3-cryptography (ChaCha20 with the device's counter block), base64 -w 80, openssl asn1parse
// and the iconv command (GB18030 and UTF-8 both ways); and the text routines' stated cases.
#include "Base/SSL/SSLCryptoTestUtil.h"

#include "CharIConv.h"
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Encode.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ssl_test;

namespace {

// Compares digests, ChaCha20, Base64, ASN.1 and character conversion with what command-line tools
// print, and checks the text routines against constant results. The fixture starts the library and
// makes a scratch directory; its tests write their input there, and RunShell returns the peer's
// printed text, which is matched with our output, mostly in hex. Where a function has an inverse,
// the output is also fed back and must give the input again. The tests declared with plain TEST
// call their routines without starting the library.
const char* const kPython = "/usr/bin/python3";

// A failed assertion in SetUp keeps the test body from running, so the tests can rely on a started
// library and an existing directory.
class EncodePeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(m_dir.Make("zepa_encode_"));
    }
    void TearDown() override { CoreBase_Fini(); }
    CScratchDir m_dir;
};

// An empty key selects SM3, so a case for HMAC with an empty key cannot be written in this table.
struct DigestCase {
    const char* szName;
    std::string strData;
    std::string strKey; /* empty: SM3 */
};

TEST_F(EncodePeerTest, DigestsMatchOpensslDgst)
{
    // The sizes aim at the 64-byte block of both hashes. A 100-byte key is longer than a block, so
    // HMAC has to hash it first; 96 bytes of data fill one block and half of the next. The
    // 32-character key is used as 32 raw bytes, although it looks like hex.
    const DigestCase cases[] = {
        {"hmac empty data", "", "k"},
        {"hmac eight bytes", "12345670", "0123456789abcdef0123456789abcdef"},
        {"hmac long key", std::string(300, 'x'), std::string(100, 'K')},
        {"sm3 abc", "abc", ""},
        {"sm3 block and a half", std::string(96, 'q'), ""},
    };
    for (const DigestCase& c : cases) {
        m_dir.Write("in", Text(c.strData));
        BYTE byOut[32] = {0};
        std::string strCmd;
        if (c.strKey.empty()) {
            ASSERT_TRUE(CoreBase_SM3_Original((const BYTE*)c.strData.data(), (DWORD)c.strData.size(), byOut))
                << c.szName;
            strCmd = "openssl dgst -sm3 -r " + m_dir.Path("in");
            // 64 hex digits and the terminator.
            char szHex[65];
            // The text form must spell the same 32 bytes that the raw form has just delivered.
            ASSERT_TRUE(CoreBase_SM3((const BYTE*)c.strData.data(), (int)c.strData.size(), szHex));
            EXPECT_EQ(std::string(szHex), Hex(byOut, 32)) << c.szName;
        } else {
            ASSERT_TRUE(CoreBase_HMAC_SHA256((const BYTE*)c.strKey.data(), (DWORD)c.strKey.size(),
                                             (const BYTE*)c.strData.data(), (int)c.strData.size(), byOut, 0))
                << c.szName;
            // The key goes to openssl as hex digits, so no key byte can have a meaning for the
            // shell.
            strCmd = "openssl dgst -sha256 -r -mac HMAC -macopt hexkey:" + Hex(Text(c.strKey)) + " " + m_dir.Path("in");
        }
        std::string strPeer = RunShell(strCmd);
        // With -r openssl prints the digest first and the file name after it, so the first 64
        // characters are the 32 bytes in hex.
        EXPECT_EQ(strPeer.substr(0, 64), Hex(byOut, 32)) << c.szName << ": " << strPeer;
    }
}

TEST_F(EncodePeerTest, StrSHA256HexMatchesOpenssl)
{
    std::string strData = "the quick brown fox";
    m_dir.Write("in", Text(strData));
    char szHex[65];
    ASSERT_TRUE(CoreBase_StrSHA256Hex((const BYTE*)strData.data(), (int)strData.size(), szHex));
    EXPECT_EQ(std::string(szHex), RunShell("openssl dgst -sha256 -r " + m_dir.Path("in")).substr(0, 64));
}

TEST_F(EncodePeerTest, ChaCha20MatchesCryptographyWithTheCounterBlock)
{
    // ChaCha20 makes its key stream in blocks of 64 bytes. 63, 64 and 65 lie around the first
    // block's end, and 2148 is 33 full blocks and 36 bytes, so the counter has to advance from
    // block to block.
    const size_t lens[] = {1, 63, 64, 65, 2148};
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = (BYTE)(i * 7 + 3);
    }
    const BYTE nonce[12] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t n : lens) {
        Bytes plain(n);
        for (size_t i = 0; i < n; ++i) {
            plain[i] = (BYTE)(i * 13);
        }
        Bytes out(n);
        int iOut = 0;
        ASSERT_TRUE(CoreBase_CHACHA20(out.data(), &iOut, plain.data(), (DWORD)n, key.data(), 0, nonce));
        ASSERT_EQ((size_t)iOut, n);
        m_dir.Write("plain", plain);
        // The python class takes 16 bytes as its nonce: a four-byte little-endian block counter
        // and then the 12 nonce bytes. bytes(4) therefore starts the counter at zero.
        std::string strScript = "import sys\n"
                                "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms\n"
                                "key = bytes.fromhex(sys.argv[1]); nonce = bytes(4) + bytes.fromhex(sys.argv[2])\n"
                                "data = open(sys.argv[3], 'rb').read()\n"
                                "print(Cipher(algorithms.ChaCha20(key, nonce), None).encryptor().update(data).hex())\n";
        m_dir.Write("chacha.py", Text(strScript));
        std::string strPeer = RunShell(std::string(kPython) + " " + m_dir.Path("chacha.py") + " " + Hex(key) + " " +
                                       Hex(nonce, 12) + " " + m_dir.Path("plain"));
        EXPECT_EQ(strPeer, Hex(out)) << "length " << n;
        /* the same call opens it again */
        Bytes back(n);
        // Encryption XORs the data with the key stream. The same key, nonce and start give the
        // same stream, and a second XOR cancels the first.
        ASSERT_TRUE(CoreBase_CHACHA20(back.data(), &iOut, out.data(), (DWORD)n, key.data(), 0, nonce));
        EXPECT_EQ(back, plain);
    }
}

TEST_F(EncodePeerTest, Base64MatchesBase64Wrapped80)
{
    // 60 bytes become exactly 80 characters, one full line; 59 needs padding and 61 opens a second
    // line. The lengths 1, 2 and 3 give two, one and no padding characters, and 120 fills two
    // lines exactly.
    const size_t lens[] = {1, 2, 3, 59, 60, 61, 120, 500};
    for (size_t n : lens) {
        Bytes data(n);
        for (size_t i = 0; i < n; ++i) {
            data[i] = (BYTE)(i * 31 + n);
        }
        // Base64 needs four characters for three bytes, plus the line ends. For 500 bytes that is
        // 668 characters on 9 lines, well below the 1064 given here.
        std::vector<char> out(2 * n + 64);
        int iLen = CoreBase_Base64Encode(data.data(), (int)n, out.data(), (int)out.size());
        ASSERT_GT(iLen, 0);
        std::string strOurs(out.data(), (size_t)iLen);
        std::string strLF;
        // Carriage returns and the line ends at the very end are dropped, so the comparison is
        // about the characters and the places where lines break.
        for (char c : strOurs) {
            if (c != '\r') {
                strLF += c;
            }
        }
        while (!strLF.empty() && strLF.back() == '\n') {
            strLF.pop_back();
        }
        m_dir.Write("data", data);
        EXPECT_EQ(strLF, RunShell("base64 -w 80 " + m_dir.Path("data"))) << "length " << n;
        // The decoder is not told the size of its output buffer, so the caller has to bring enough
        // room.
        Bytes back(n + 8);
        EXPECT_EQ(CoreBase_Base64Decode(strOurs.data(), iLen, back.data()), (int)n);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + (long)n), data);
        Bytes back2(n + 8);
        // This decoder takes the output buffer before the text length, the other way round from
        // the one above.
        EXPECT_EQ(CoreBase_DecodeBase64(strOurs.data(), back2.data(), iLen), (int)n);
    }
}

TEST_F(EncodePeerTest, Asn1EncodeIsReadByAsn1parse)
{
    Bytes data = Text("session key material 0123456789");
    Bytes out(data.size() + 16);
    int iLen = CoreBase_ASN1_Encode(data.data(), (int)data.size(), out.data(), (int)out.size());
    ASSERT_GT(iLen, 0);
    // Cut to the encoded length, so that the file holds no zero bytes behind the structure.
    out.resize((size_t)iLen);
    m_dir.Write("der", out);
    std::string strParse = RunShell("openssl asn1parse -inform DER -in " + m_dir.Path("der") + " 2>&1");
    EXPECT_NE(strParse.find("SEQUENCE"), std::string::npos) << strParse;
    EXPECT_NE(strParse.find("OCTET STRING"), std::string::npos) << strParse;
    // asn1parse shows an octet string as text only when its bytes are printable, which is why the
    // sample data is plain text.
    EXPECT_NE(strParse.find("session key material 0123456789"), std::string::npos) << strParse;
    Bytes back(data.size());
    EXPECT_EQ(CoreBase_ASN1_Decode(out.data(), iLen, back.data(), (int)back.size()), (int)data.size());
    EXPECT_EQ(back, data);
}

TEST_F(EncodePeerTest, Gb18030AndUtf8MatchIconv)
{
    /* "中文测试 text" and a four-byte GB18030 sequence */
    const std::string strUtf8 = "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95 text \xF0\x9F\x98\x80";
    m_dir.Write("utf8", Text(strUtf8));
    std::string strGB = RunShell("iconv -f UTF-8 -t GB18030 " + m_dir.Path("utf8"));
    // A failed iconv prints nothing to its output. Stop here, since the text is the expected value
    // below and also the input of the way back.
    ASSERT_FALSE(strGB.empty());
    char szOut[256];
    DWORD dwLen = 0;
    ASSERT_TRUE(CoreBase_UTF82A(strUtf8.data(), (DWORD)strUtf8.size(), szOut, sizeof(szOut), &dwLen));
    // dwLen counts the converted bytes without a terminator; otherwise the string built from it
    // would be longer than iconv's.
    EXPECT_EQ(std::string(szOut, dwLen), strGB);
    ASSERT_TRUE(CoreBase_A2UTF8(strGB.data(), (DWORD)strGB.size(), szOut, sizeof(szOut), &dwLen));
    EXPECT_EQ(std::string(szOut, dwLen), strUtf8);
    m_dir.Write("gb", Text(strGB));
    EXPECT_EQ(RunShell("iconv -f GB18030 -t UTF-8 " + m_dir.Path("gb")), strUtf8);
    EXPECT_EQ(CoreBase_StrCmpGBToUTF8(strUtf8.c_str(), strGB.c_str()), 0);
    /* one byte too small is error 43, as is a conversion into a short buffer */
    EXPECT_FALSE(CoreBase_UTF82A(strUtf8.data(), (DWORD)strUtf8.size(), szOut, (DWORD)strGB.size() - 1, &dwLen));
    // The GB text has 18 bytes: four characters of two bytes, six of ASCII and one of four. The
    // limit passed is 17, and it is this number that counts, not the 256 bytes szOut really has.
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_BUFFER_FULL_ERROR);
    char szTiny[3];
    EXPECT_FALSE(CoreBase_CharEncodeConvert(strUtf8.data(), (DWORD)strUtf8.size(), 6, szTiny, sizeof(szTiny), 1));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_BUFFER_FULL_ERROR);
    /* ASCII passes through A2UTF8 unchanged */
    ASSERT_TRUE(CoreBase_A2UTF8("plain", 5, szOut, sizeof(szOut), &dwLen));
    EXPECT_EQ(std::string(szOut, dwLen), "plain");
    /* an invalid set number is error 11 */
    EXPECT_FALSE(CoreBase_CharEncodeConvert("a", 1, 22, szOut, sizeof(szOut), 6));
    // This differs from the code for a full buffer, so a caller can tell a wrong set number from a
    // lack of room.
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_DATA_ERROR);
}

// A conversion function with a result that is easy to recognise: up to three stars, fewer if the
// output is shorter, and 0 for success. An input of exactly 99 bytes makes it fail with -1. It
// cannot report how much it wrote, yet the test expects a length of 3 from the caller.
int ConvertToStar(const char*, DWORD dwInputLen, DWORD, char* pOutput, DWORD dwOutputLen, DWORD)
{
    if (dwInputLen == 99) {
        return -1;
    }
    memset(pOutput, '*', dwOutputLen < 3 ? dwOutputLen : 3);
    return 0;
}

TEST_F(EncodePeerTest, ARegisteredConversionFunctionTakesThePlaceOfIconv)
{
    void* fnConvert = reinterpret_cast<void*>(&ConvertToStar);
    // The setting takes the address of a variable that holds the function pointer, not the
    // function pointer itself.
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_CONVERT_FUNC, &fnConvert));
    const char szGB[] = "\xD6\xD0\xCE\xC4"; /* not UTF-8: converted */
    char szOut[32];
    DWORD dwLen = 0;
    EXPECT_TRUE(CoreBase_A2UTF8(szGB, 4, szOut, sizeof(szOut), &dwLen));
    EXPECT_EQ(std::string(szOut, dwLen), "***");
    // 99 bytes trigger the function's -1, which must come out as FALSE with the parameter error.
    std::string strLong(99, 'a');
    EXPECT_FALSE(CoreBase_CharEncodeConvert(strLong.data(), 99, 1, szOut, sizeof(szOut), 6));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
    // A variable holding null, passed by its address as before, takes the function out again. The
    // same four bytes then become the six UTF-8 bytes of the two characters, not stars.
    void* fnNone = nullptr;
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_CONVERT_FUNC, &fnNone));
    EXPECT_TRUE(CoreBase_A2UTF8(szGB, 4, szOut, sizeof(szOut), &dwLen));
    EXPECT_EQ(std::string(szOut, dwLen), "\xE4\xB8\xAD\xE6\x96\x87");
}

struct Utf8Case {
    const char* szName;
    Bytes data;
    // Where the malformed sequence starts. It is 0 for well-formed text as well, so the offset
    // alone does not tell the two apart; szText does.
    DWORD dwOffset;
    // 2 when the second byte is the wrong one, 1 when the lead byte is bad or its followers are
    // missing, 0 for good text.
    int iBad;
    const char* szText; /* null: well formed */
};

TEST(Utf8CheckTest, NamesTheFirstMalformedSequence)
{
    // In the F4 case the sequence starts at offset 2 and has one following byte where three are
    // needed. 0x90 would also be out of range after F4, but the expected text names the missing
    // bytes, so the length is judged first. ED A0 80 would encode a surrogate, which UTF-8 does
    // not allow.
    const Utf8Case cases[] = {
        {"E0 low second byte",
         {0xE0, 0x80, 0x80},
         0,
         2,
         "After a first byte of E0, expecting a 2nd byte between A0 and BF."},
        {"well formed", {0xC3, 0xA9, 0x41}, 0, 0, nullptr},
        {"F4 cut short", {'a', 'b', 0xF4, 0x90}, 2, 1, "After a first byte of F4, expecting three following bytes."},
        {"bad lead", {'x', 0xC0, 0x80}, 1, 1, "Expecting bytes in the following ranges: 00..7F C2..F4."},
        {"ED surrogate", {0xED, 0xA0, 0x80}, 0, 2, "After a first byte of ED, expecting 2nd byte between 80 and 9F."},
    };
    for (const Utf8Case& c : cases) {
        const char* szText = nullptr;
        // Starts at -1, while good text expects 0, so the routine has to write the count even when
        // it finds nothing wrong.
        int iBad = -1;
        EXPECT_EQ(IsUTF8Text(c.data.data(), (DWORD)c.data.size(), &szText, &iBad), c.dwOffset) << c.szName;
        EXPECT_EQ(iBad, c.iBad) << c.szName;
        EXPECT_STREQ(szText, c.szText) << c.szName;
        EXPECT_EQ(CoreBase_IsUTF8(c.data.data(), (int)c.data.size()), c.szText == nullptr) << c.szName;
    }
}

TEST(TextRoutineTest, StatedCases)
{
    // Starting from 5381, each byte is added to 33 times the hash so far: 177670 after a, 5863208
    // after b, 193485963 after c. A length of 0 gives 0 and not the start value.
    EXPECT_EQ(CoreBase_DJBHash((const BYTE*)"abc", 3), 193485963u);
    EXPECT_EQ(CoreBase_DJBHash((const BYTE*)"abc", 0), 0u);
    const BYTE byHex[2] = {0x0A, 0xFF};
    char szHex[5];
    CoreBase_HexEncode(byHex, 2, FALSE, szHex);
    EXPECT_STREQ(szHex, "0aff");
    CoreBase_HexEncode(byHex, 2, TRUE, szHex);
    EXPECT_STREQ(szHex, "0AFF");
    char szOut[16] = {0};
    // The length 7 counts the terminator of the six characters, while the result 4 does not. Only
    // the pair of CR and LF goes: the next case keeps a single LF and a single CR.
    EXPECT_EQ(CoreBase_EliminateCRLF("AB\r\nCD", 7, szOut), 4);
    EXPECT_EQ(std::string(szOut, 4), "ABCD");
    EXPECT_EQ(CoreBase_EliminateCRLF("A\nB\rC", 6, szOut), 5);
    EXPECT_EQ(std::string(szOut, 5), "A\nB\rC");
    // A plus sign would read as a blank in a URL query, so it is written as %2B and three
    // characters grow to five.
    EXPECT_EQ(CoreBase_EliminateCRLFForURL("a+b", 4, szOut), 5);
    EXPECT_EQ(std::string(szOut, 5), "a%2Bb");
    char szMid[16];
    EXPECT_TRUE(CoreBase_GetMidString("key=value;", 10, "key=", ";", szMid, 16));
    EXPECT_STREQ(szMid, "value");
    // The five letters of the value fit into 5 bytes but their terminator does not, so the call
    // fails.
    EXPECT_FALSE(CoreBase_GetMidString("key=value;", 10, "key=", ";", szMid, 5));
    char szDst[7];
    memset(szDst, 'x', sizeof(szDst));
    const BYTE byFour[4] = {1, 2, 3, 4};
    // Four bytes need eight digits, more than the 7 bytes allow. The buffer was filled with x, so
    // the check shows that it is zeroed as a whole and holds no partial text.
    CoreBase_ByteArrayToHexString(byFour, 4, szDst, 7);
    EXPECT_EQ(std::string(szDst, 7), std::string(7, '\0'));
}

TEST(TextRoutineTest, HexStringToByteArrayFailsOnABadPair)
{
    BYTE byOut[4] = {0};
    // Five digits make two pairs, 0a and Ff in mixed case.
    EXPECT_TRUE(CoreBase_HexStringToByteArray("0aFf1", 5, byOut, 4));
    EXPECT_EQ(byOut[0], 0x0A);
    EXPECT_EQ(byOut[1], 0xFF);
    EXPECT_EQ(byOut[2], 0x00); /* the trailing single digit is not read */
    // The first pair is good here, so one bad pair further on is enough to fail the whole call.
    EXPECT_FALSE(CoreBase_HexStringToByteArray("12zz34", 6, byOut, 4));
    EXPECT_FALSE(CoreBase_HexStringToByteArray("1g", 2, byOut, 4));
}

TEST(TextRoutineTest, RandomHexComesFromACryptographicSource)
{
    /* two IVs in the same second differ: nothing is seeded from the clock */
    char szA[16], szB[16];
    CoreBase_GenerateHexIV(szA);
    CoreBase_GenerateHexIV(szB);
    // The 16 digits have no terminator, so the strings are built with their length. They carry 64
    // bits, which makes an equal pair by chance negligible.
    EXPECT_NE(std::string(szA, 16), std::string(szB, 16));
    for (char c : std::string(szA, 16)) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
    }
    // An odd count cannot be made of whole bytes, yet exactly 7 digits are reported.
    char szOdd[7];
    EXPECT_EQ(CoreBase_GenerateRandomHex(szOdd, 7), 7u);
}

} // namespace
