/* The encoding and certificate-time helpers against real peers: Base64 against base64 -w 80, the
 * ASN.1 wrapper against openssl asn1parse, certificate times against python's calendar.timegm. */
#include "ECDHKey.h"
#include "SSLCertTime.h"
#include "SSLCryptoTestUtil.h"
#include "SSLEncode.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

using namespace ssl_test;

namespace {

/* A temporary file that goes with its scope. */
class TempFile {
public:
    // mkstemp fills in the name in place, so the template must be a writable array. It also
    // creates the file; the descriptor is closed at once because Write, Read and the tools open
    // the file by its path.
    TempFile()
    {
        char szName[] = "/tmp/sslencode_XXXXXX";
        const int fd = mkstemp(szName);
        if (fd >= 0) {
            close(fd);
        }
        m_strPath = szName;
    }
    ~TempFile() { unlink(m_strPath.c_str()); }
    const std::string& Path() const { return m_strPath; }
    void Write(const Bytes& vec) const
    {
        std::ofstream out(m_strPath, std::ios::binary | std::ios::trunc);
        out.write((const char*)vec.data(), (std::streamsize)vec.size());
    }
    Bytes Read() const
    {
        std::ifstream in(m_strPath, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string m_strPath;
};

// Repeatable bytes starting 0b, 30, 55; the three-byte ASN.1 case below compares against them
// literally.
Bytes Pattern(int iLen)
{
    Bytes vec;
    for (int i = 0; i < iLen; ++i) {
        vec.push_back((unsigned char)(i * 37 + 11));
    }
    return vec;
}

/* What base64 -w 80 writes, with CR LF line ends and without the final break it always adds. */
std::string PeerBase64(const Bytes& vec)
{
    TempFile file;
    file.Write(vec);
    std::string strPeer = RunShell("base64 -w 80 " + file.Path());
    std::string strOut;
    for (char c : strPeer) {
        if (c == '\n') {
            strOut += "\r\n";
        } else {
            strOut += c;
        }
    }
    return strOut;
}

class SSLEncodeTest : public ::testing::Test {
protected:
    CoreLog m_log;
};

} // namespace

TEST_F(SSLEncodeTest, Base64MatchesThePeerAtLineBoundaries)
{
    // iChars counts four characters for each started group of three bytes, plus a CR LF after each
    // full 80-character line, which holds 60 bytes. 60 bytes give 80 + 2 = 82 and 61 give 80 + 2 +
    // 4 = 86. 200 bytes give 268 characters and three breaks, so 274.
    struct Row {
        const char* szName;
        int iLen;
        int iChars;
    } aRows[] = {{"Bytes57", 57, 76}, {"Bytes60", 60, 82},    {"Bytes61", 61, 86},   {"Bytes1", 1, 4},
                 {"Bytes2", 2, 4},    {"Bytes120", 120, 164}, {"Bytes200", 200, 274}};
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.szName);
        const Bytes vec = Pattern(row.iLen);
        char szOut[512];
        const int iOut = Marlo::Base64Encode(vec.data(), row.iLen, szOut, sizeof(szOut));
        ASSERT_EQ(row.iChars, iOut);
        std::string strPeer = PeerBase64(vec);
        // Our encoder ends a full last line with its CR LF, the peer's final break is dropped above.
        if (row.iLen % 60 == 0) {
            strPeer += "\r\n";
        }
        EXPECT_EQ(strPeer, std::string(szOut, (size_t)iOut));
        // The decoder writes a zero after the data, so its buffer needs one byte more than the
        // decoded length.
        BYTE abyBack[512];
        ASSERT_EQ(row.iLen, Marlo::Base64Decode(szOut, iOut, abyBack));
        EXPECT_EQ(0, memcmp(abyBack, vec.data(), vec.size()));
        EXPECT_EQ(0, abyBack[row.iLen]) << "terminated";
        // Room for all but the last character is refused.
        EXPECT_EQ(-1, Marlo::Base64Encode(vec.data(), row.iLen, szOut, iOut - 1));
    }
    char szOut[8];
    // Three bytes need four characters, so room for three is refused. The next call has room
    // enough but no input, which also gives -1 and not an empty result.
    EXPECT_EQ(-1, Marlo::Base64Encode((const BYTE*)"abc", 3, szOut, 3));
    EXPECT_EQ(-1, Marlo::Base64Encode((const BYTE*)"abc", 0, szOut, 8));
}

TEST_F(SSLEncodeTest, Base64DecodeRefusesWhatIsNotBase64)
{
    // A line break is accepted only between groups of four characters. Padding may only end the
    // last group, so data after it, a pad in third place followed by a letter, and a leading pad
    // are all refused. The input is a std::string so that its exact length is passed on.
    struct Row {
        const char* szName;
        std::string strIn;
        int iResult;
    } aRows[] = {
        {"Plain", "YWJj", 3},
        {"OnePad", "YWI=", 2},
        {"TwoPad", "YQ==", 1},
        {"BreakBetweenGroups", "YWJj\r\nYWJj", 6},
        {"OutsideAlphabet", "YW*j", -1},
        {"HighByte", std::string("YW\xC3j"), -1},
        {"BreakInsideGroup", "YW\r\nJj", -1},
        {"CutGroup", "YWJjYW", -1},
        {"PadThenData", "YQ==YWJj", -1},
        {"PadInThirdOnly", "YW=j", -1},
        {"PadAtStart", "=WJj", -1},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.szName);
        BYTE abyOut[32];
        EXPECT_EQ(row.iResult, Marlo::Base64Decode(row.strIn.data(), (int)row.strIn.size(), abyOut));
    }
    BYTE abyOut[8];
    // The text itself is valid here; the zero length alone causes the refusal. The call after it
    // has a length but no data.
    EXPECT_EQ(-1, Marlo::Base64Decode("YWJj", 0, abyOut));
    EXPECT_EQ(-1, Marlo::Base64Decode(nullptr, 4, abyOut));
}

TEST_F(SSLEncodeTest, ASN1WrapperMatchesAsn1parse)
{
    // The lengths cover each form of the DER length field: 127 is the largest that fits in one
    // byte, 200 needs one extra byte and 300 needs two.
    for (int iLen : {3, 127, 200, 300}) {
        SCOPED_TRACE(iLen);
        const Bytes vec = Pattern(iLen);
        Bytes vecOut(iLen + 16);
        const int iOut = Marlo::ASN1_Encode(vec.data(), iLen, vecOut.data(), (int)vecOut.size());
        // iHead is the OCTET STRING's tag and length field. Around it come two bytes that open the
        // indefinite-length sequence and two zero bytes that close it, so 300 bytes of data make 2
        // + 4 + 300 + 2 = 308.
        const int iHead = iLen < 128 ? 2 : (iLen < 256 ? 3 : 4);
        ASSERT_EQ(2 + iHead + iLen + 2, iOut);
        vecOut.resize((size_t)iOut);
        if (iLen == 3) {
            EXPECT_EQ("30800403" + Hex(vec) + "0000", Hex(vecOut));
        }
        TempFile file;
        file.Write(vecOut);
        const std::string strParse = RunShell("openssl asn1parse -inform DER -in " + file.Path());
        EXPECT_NE(std::string::npos, strParse.find("l=inf  cons: SEQUENCE")) << strParse;
        EXPECT_NE(std::string::npos, strParse.find("prim: EOC")) << strParse;
        std::string strHex = Hex(vec);
        // asn1parse dumps in upper case while Hex writes lower case.
        for (char& c : strHex)
            c = (char)toupper((unsigned char)c);
        EXPECT_NE(std::string::npos, strParse.find("OCTET STRING      [HEX DUMP]:" + strHex)) << strParse;
        Bytes vecBack(iLen);
        // Room for exactly the data is enough for decoding, as no terminating zero is added to the
        // count; one byte less is refused.
        ASSERT_EQ(iLen, Marlo::ASN1_Decode(vecOut.data(), iOut, vecBack.data(), iLen));
        EXPECT_EQ(vec, vecBack);
        EXPECT_EQ(-1, Marlo::ASN1_Decode(vecOut.data(), iOut, vecBack.data(), iLen - 1)) << "no room";
        EXPECT_EQ(-1, Marlo::ASN1_Encode(vec.data(), iLen, vecOut.data(), iOut - 1)) << "no room";
    }
    // A bare OCTET STRING the peer wrote.
    TempFile file;
    // The decoder must also take an OCTET STRING without the outer sequence, although the encoder
    // never writes one in this test.
    RunShell("openssl asn1parse -genstr FORMAT:HEX,OCTETSTRING:0102ff80 -noout -out " + file.Path());
    const Bytes vecDer = file.Read();
    ASSERT_EQ("04040102ff80", Hex(vecDer));
    BYTE abyOut[16];
    ASSERT_EQ(4, Marlo::ASN1_Decode(vecDer.data(), (int)vecDer.size(), abyOut, sizeof(abyOut)));
    EXPECT_EQ("0102ff80", Hex(abyOut, 4));
}

TEST_F(SSLEncodeTest, ASN1DecodeRefusesBadShapesWithoutOverreading)
{
    // Each row breaks one property of the shape: the closing zeros, the indefinite length, a
    // length that fits the input, the tag, or the minimum size. LengthPastInput, for example,
    // claims 9 bytes where 5 are left. The blanks are only for reading, since Unhex skips them.
    struct Row {
        const char* szName;
        const char* szHex;
    } aRows[] = {
        {"LastByteNotZero", "3080040361626300 01"},
        {"DefiniteSequence", "3007040361626300 00"},
        {"LengthPastInput", "30800409616263 0000"},
        {"BareLengthPastInput", "040561626364"},
        {"OtherTag", "0c03616263"},
        {"HeadOnly", "3080"},
        {"TooShort", "30800000"},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.szName);
        // Exactly the input's bytes on the heap: an overread is an AddressSanitizer fault.
        const Bytes vecIn = Unhex(row.szHex);
        // A vector may own more memory than its size, which would hide a read past the end; this
        // array is exactly as long as the input.
        std::unique_ptr<BYTE[]> pIn(new BYTE[vecIn.size()]);
        memcpy(pIn.get(), vecIn.data(), vecIn.size());
        BYTE abyOut[64];
        EXPECT_EQ(-1, Marlo::ASN1_Decode(pIn.get(), (int)vecIn.size(), abyOut, sizeof(abyOut)));
    }
}

namespace {

/* python's calendar.timegm of the fields, less the zone offset in minutes. */
long long PeerTimegm(int y, int mo, int d, int h, int mi, int s, int iOffsetMin)
{
    char szCmd[256];
    snprintf(szCmd, sizeof(szCmd),
             "/usr/bin/python3 -c 'import calendar; print(calendar.timegm((%d,%d,%d,%d,%d,%d,0,0,0)) - %d * 60)'", y,
             mo, d, h, mi, s, iOffsetMin);
    // stoll throws when python printed nothing, so a missing peer fails the test and is not taken
    // for the time 0.
    return std::stoll(RunShell(szCmd));
}

// Builds the ASN1_STRING by hand so that type, text and length can disagree. A negative iLength
// means the whole text; a smaller one leaves a non-zero character at the stated end.
INT64 Convert(int iType, const std::string& strText, int iLength = -1)
{
    std::string strData = strText; // keeps the terminating zero after the text
    ASN1_STRING st;
    memset(&st, 0, sizeof(st));
    st.type = iType;
    st.length = iLength < 0 ? (int)strData.size() : iLength;
    st.data = (unsigned char*)&strData[0];
    return Marlo::ASN1TimeToTime(&st);
}

} // namespace

TEST_F(SSLEncodeTest, CertificateTimesMatchTimegm)
{
    // Types 23 and 24 are OpenSSL's UTCTime and GeneralizedTime. Two-digit years turn over between
    // 49, read as 2049, and 50, read as 1950. The first of March in 1600, 1800, 2100 and 2400
    // follows a leap day only in 1600 and 2400. Fractions are dropped, and iOffset is in minutes,
    // so -0130 is -90 and the expected time lies 5400 seconds later.
    struct Row {
        const char* szName;
        int iType;
        const char* szText;
        int y, mo, d, h, mi, s, iOffset;
    } aRows[] = {
        {"Utc2049", 23, "491231235959Z", 2049, 12, 31, 23, 59, 59, 0},
        {"Utc1950", 23, "500101000000Z", 1950, 1, 1, 0, 0, 0, 0},
        {"UtcNoSeconds", 23, "0002291230Z", 2000, 2, 29, 12, 30, 0, 0},
        {"UtcMinusOffset", 23, "991231235959-0130", 1999, 12, 31, 23, 59, 59, -90},
        {"Gen2050", 24, "20500101000000Z", 2050, 1, 1, 0, 0, 0, 0},
        {"GenFractionPlus0800", 24, "20240229120000.123+0800", 2024, 2, 29, 12, 0, 0, 480},
        {"GenFractionZ", 24, "20240229120000,5Z", 2024, 2, 29, 12, 0, 0, 0},
        {"Gen1969", 24, "19691231235959Z", 1969, 12, 31, 23, 59, 59, 0},
        {"Gen1800", 24, "18000301000000Z", 1800, 3, 1, 0, 0, 0, 0},
        {"Gen1600", 24, "16000301000000Z", 1600, 3, 1, 0, 0, 0, 0},
        {"Gen2100", 24, "21000301000000Z", 2100, 3, 1, 0, 0, 0, 0},
        {"Gen2400", 24, "24000301000000Z", 2400, 3, 1, 0, 0, 0, 0},
        {"Gen9999", 24, "99991231235959Z", 9999, 12, 31, 23, 59, 59, 0},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.szName);
        const INT64 llGot = Convert(row.iType, row.szText);
        EXPECT_EQ(PeerTimegm(row.y, row.mo, row.d, row.h, row.mi, row.s, row.iOffset), llGot);
    }
    // The largest signed 32-bit number of seconds is passed in January 2038, so the result must
    // keep its 64 bits.
    EXPECT_GT(Convert(24, "20500101000000Z"), (INT64)0x7FFFFFFF) << "beyond 2038";
    // At +0800 the clock is eight hours ahead of UTC, so the same reading is a moment 28800
    // seconds earlier.
    EXPECT_EQ(Convert(24, "20240229120000.123Z") - 8 * 3600, Convert(24, "20240229120000.123+0800"));
}

TEST_F(SSLEncodeTest, CertificateTimesWithoutZoneAreLocal)
{
    // The child process inherits this process's time zone setting, so both sides mean the same
    // local time. The final -1 lets mktime decide on summer time, which matters for a date in
    // June.
    const std::string strPeer =
        RunShell("/usr/bin/python3 -c 'import time; print(int(time.mktime((2024,6,15,12,0,0,0,0,-1))))'");
    EXPECT_EQ(std::stoll(strPeer), Convert(24, "20240615120000"));
}

TEST_F(SSLEncodeTest, CertificateTimesRefuseBadTexts)
{
    // A refusal is reported as 0, which is also the time value of the start of 1970; no row of the
    // accepted times uses that moment. UtcWithoutZone is refused here, while a GeneralizedTime
    // without a zone is read as local time above.
    struct Row {
        const char* szName;
        int iType;
        const char* szText;
    } aRows[] = {
        {"Month13", 23, "491331235959Z"},
        {"Month0", 24, "20490031235959Z"},
        {"Day32", 23, "490132000000Z"},
        {"Feb29NotLeap", 23, "230229000000Z"},
        {"Feb29In2100", 24, "21000229000000Z"},
        {"Hour24", 23, "491231240000Z"},
        {"Minute60", 23, "491231236000Z"},
        {"Second60", 23, "491231235960Z"},
        {"TrailingAfterZ", 23, "491231235959ZX"},
        {"UtcWithoutZone", 23, "491231235959"},
        {"NonDigit", 23, "49A231235959Z"},
        {"MissingMinute", 23, "49123123Z"},
        {"ShortOffset", 23, "491231235959+08"},
        {"OffsetMinutes60", 23, "491231235959+0860"},
        {"OtherZone", 23, "491231235959Q"},
        {"OtherType", 22, "491231235959Z"},
        {"Empty", 23, ""},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.szName);
        EXPECT_EQ(0, Convert(row.iType, row.szText));
    }
    // A length short of the text: not terminated at its length.
    EXPECT_EQ(0, Convert(23, "491231235959Z", 12));
    // A zero byte inside the text.
    EXPECT_EQ(0, Convert(23, std::string("4912312359\0"
                                         "9Z",
                                         13)));
    EXPECT_EQ(0, Marlo::ASN1TimeToTime(nullptr));
}

TEST_F(SSLEncodeTest, CAPathComesFromTheLocalConfiguration)
{
    ASSERT_TRUE(m_log.Started());
    EXPECT_TRUE(Marlo::IsLoadCAEnabled());
    COREBASE_CA_PATH_CFG stCfg;
    memset(&stCfg, 0, sizeof(stCfg));
    snprintf(stCfg.szCAPath, sizeof(stCfg.szCAPath), "%s", "/etc/ssl/certs");
    // The setting is kept even where the refresh of the shared context it triggers fails.
    GetCoreGlobalCtrl()->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_CA_PATH, &stCfg);
    char szBuf[300];
    // The filler makes a missing terminator visible in the string comparison below.
    memset(szBuf, 'x', sizeof(szBuf));
    // The limit concerns the size of the buffer, not of the path: 255 is refused although the path
    // needs only 16 bytes with its terminator, and 256 is accepted.
    EXPECT_FALSE(Marlo::GetCAPath(szBuf, 255));
    ASSERT_TRUE(Marlo::GetCAPath(szBuf, 256));
    EXPECT_STREQ("/etc/ssl/certs/", szBuf) << "the configuration adds the separator";
    // A cleared path takes the setting back, after which GetCAPath fails even with a large enough
    // buffer.
    memset(&stCfg, 0, sizeof(stCfg));
    GetCoreGlobalCtrl()->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_CA_PATH, &stCfg);
    EXPECT_FALSE(Marlo::GetCAPath(szBuf, sizeof(szBuf)));
}

TEST_F(SSLEncodeTest, StoredP256PairIsOneKeyForOpenssl)
{
    Marlo::CECDHKey* pStore = GetCoreGlobalCtrl()->GetECDHEncrypt();
    ASSERT_NE(nullptr, pStore);
    BYTE abyPri[512], abyPub[512];
    // Both keys come back as DER in these buffers. dwPriKeyLen and dwPubKeyLen give the bytes in
    // use after the call, and the files and comparisons below are cut to them.
    INTER_ECDH_KEY st = {abyPri, abyPub, sizeof(abyPri), sizeof(abyPub), 0, 0, 1};
    ASSERT_TRUE(pStore->GetECDHKey(TYPE_SECP_256_R1, &st));
    TempFile pri;
    pri.Write(Bytes(abyPri, abyPri + st.dwPriKeyLen));
    TempFile pub;
    // The tool derives the public key from the private one alone, so equal bytes prove that the
    // two stored halves belong together.
    RunShell("openssl ec -inform DER -in " + pri.Path() + " -pubout -outform DER -out " + pub.Path() + " 2>/dev/null");
    EXPECT_EQ(Hex(abyPub, st.dwPubKeyLen), Hex(pub.Read())) << "the DER public key is the private key's";
    const std::string strText = RunShell("openssl ec -inform DER -in " + pri.Path() + " -noout -text 2>/dev/null");
    // prime256v1 is OpenSSL's name for the P-256 curve, also called secp256r1.
    EXPECT_NE(std::string::npos, strText.find("prime256v1")) << strText;
}
