// The key helpers against real peers: the share key against a hashlib reference, the AES-128-CBC
// padding helper against what `openssl enc` encrypts; and the version negotiation table.
#include "LogCapture.h"

#include <gtest/gtest.h>

#include "PubZEPAHelpers.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using zepa_test::CoreLogCapture;

// Compares the crypto helpers with independent tools and the version and time helpers with fixed
// tables. Run hands a command to the shell and collects its standard output; ReferenceShareKey
// builds a python command for it and OpensslEncrypt an openssl one, and the tests set that output
// against what the PUB_ functions return. Run does not report an exit status: a command that
// cannot start yields an empty string, which then fails the caller's size or equality check. The
// share key salt is state that lives on between calls, so the test that changes it reads the
// default first and sets it again at the end.
std::string Run(const std::string& strCmd)
{
    std::string strOut;
    FILE* pPipe = popen(strCmd.c_str(), "r");
    if (pPipe == nullptr) {
        return strOut;
    }
    char szBuf[4096];
    size_t uRead = 0;
    while ((uRead = fread(szBuf, 1, sizeof(szBuf), pPipe)) > 0) {
        strOut.append(szBuf, uRead);
    }
    pclose(pPipe);
    return strOut;
}

/* The share key as the reference derives it: upper-case hex MD5 steps over SHA-256 of the input. */
std::string ReferenceShareKey(const std::string& strInput, const std::string& strID, const std::string& strSalt)
{
    const std::string strPy = "import hashlib,sys\n"
                              "i,d,s=sys.argv[1].encode(),sys.argv[2].encode(),sys.argv[3].encode()\n"
                              "h1=hashlib.md5(hashlib.sha256(i).digest()+d).hexdigest().upper()\n"
                              "h2=hashlib.md5(h1.encode()+s).hexdigest().upper()\n"
                              "sys.stdout.write(hashlib.md5(h2.encode()).hexdigest().upper())\n";
    // The shell sees four single-quoted arguments, so none of the inputs may hold a single quote.
    // The script keeps to double quotes for the same reason.
    return Run("/usr/bin/python3 -c '" + strPy + "' '" + strInput + "' '" + strID + "' '" + strSalt + "'");
}

class PubCrypto : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a log capture
    // that did not start.
    void SetUp() override { ASSERT_TRUE(m_log.Started()); }
    CoreLogCapture m_log;
};

struct ShareRow {
    const char* szName;
    std::string strInput;
    std::string strID;
    bool bOk;
};

TEST_F(PubCrypto, ShareKeyMatchesTheReference)
{
    // The extra byte is for the terminator, since the salt comes back as a C string of 16
    // characters.
    char szSalt[PUB_SHARE_KEY_SALT_LEN + 1];
    PUB_GetShareKeySalt(szSalt);
    EXPECT_EQ(strlen(szSalt), 16u);
    // The two long rows sit on either side of the ID limit: 480 characters are accepted and 481
    // refused. An empty input is still a valid input.
    const ShareRow aRows[] = {
        {"short", "password", "DS-1234", true},
        {"empty_input", "", "dev", true},
        {"id_480", "k", std::string(480, 'a'), true},
        {"id_481", "k", std::string(481, 'a'), false},
    };
    for (const auto& row : aRows) {
        BYTE abyKey[PUB_SHARE_KEY_LEN + 1] = {0};
        // The key fills exactly PUB_SHARE_KEY_LEN bytes. This marker sits right behind it and must
        // survive the call, which a written terminator would overwrite.
        abyKey[PUB_SHARE_KEY_LEN] = 0x7E;
        const BOOL bOk = PUB_Generate_Sharekey(row.strInput.c_str(), row.strID.c_str(), abyKey);
        ASSERT_EQ(bOk != FALSE, row.bOk) << row.szName;
        EXPECT_EQ(abyKey[PUB_SHARE_KEY_LEN], 0x7E) << row.szName; /* no terminator written */
        if (row.bOk) {
            // The key has no terminator, so the string is built with an explicit length of 32.
            EXPECT_EQ(std::string((char*)abyKey, 32), ReferenceShareKey(row.strInput, row.strID, szSalt)) << row.szName;
        }
    }
    EXPECT_FALSE(PUB_Generate_Sharekey(nullptr, "d", nullptr));
}

TEST_F(PubCrypto, ShareKeySaltIsASetting)
{
    char szDefault[PUB_SHARE_KEY_SALT_LEN + 1];
    PUB_GetShareKeySalt(szDefault);
    // Made under the default salt, to show further down that the same password and ID give another
    // key once the salt changes.
    BYTE abyOld[32];
    ASSERT_TRUE(PUB_Generate_Sharekey("pw", "dev", abyOld));
    // The salt must be exactly 16 characters: 5, 17 and a null pointer are refused, and the next
    // call succeeds with 16.
    EXPECT_FALSE(PUB_SetShareKeySalt("short"));
    EXPECT_FALSE(PUB_SetShareKeySalt("seventeen-chars!!"));
    EXPECT_FALSE(PUB_SetShareKeySalt(nullptr));
    ASSERT_TRUE(PUB_SetShareKeySalt("0123456789ABCDEF"));
    BYTE abyNew[32];
    ASSERT_TRUE(PUB_Generate_Sharekey("pw", "dev", abyNew));
    EXPECT_EQ(std::string((char*)abyNew, 32), ReferenceShareKey("pw", "dev", "0123456789ABCDEF"));
    EXPECT_NE(0, memcmp(abyOld, abyNew, 32));
    // The salt set above stays in force for later calls, so the default saved at the start goes
    // back.
    ASSERT_TRUE(PUB_SetShareKeySalt(szDefault));
}

// Writes two lower-case digits per byte, high half first, so 0x2b becomes "2b". This is the form
// openssl takes for -K and -iv.
std::string Hex(const BYTE* p, size_t n)
{
    static const char* s_szDigits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += s_szDigits[p[i] >> 4];
        s += s_szDigits[p[i] & 15];
    }
    return s;
}

/* Encrypts with openssl enc under the default IV; bPad 0 asks for no padding. */
std::vector<BYTE> OpensslEncrypt(const BYTE* pKey, const std::vector<BYTE>& vecPlain, bool bPad)
{
    // The decrypting helper takes no IV argument, so its output can match only if it starts from
    // this same default IV.
    BYTE abyIV[16];
    PUB_GenerateDefaultIV(abyIV, sizeof(abyIV));
    // mkstemp writes the final name over the X characters, so this must be a writable array. It
    // then serves as the path for openssl and for unlink.
    char szIn[] = "/tmp/zepa-aes-in.XXXXXX";
    const int iFd = mkstemp(szIn);
    if (iFd < 0) {
        return {};
    }
    // An empty plaintext skips the write and leaves an empty file, which openssl with padding
    // still turns into one block.
    if (!vecPlain.empty() && write(iFd, vecPlain.data(), vecPlain.size()) != (ssize_t)vecPlain.size()) {
        close(iFd);
        return {};
    }
    close(iFd);
    // With -nopad the input must be a whole number of 16-byte blocks. That mode lets a test choose
    // the padding bytes itself.
    const std::string strOut = Run("openssl enc -aes-128-cbc -K " + Hex(pKey, 16) + " -iv " + Hex(abyIV, 16) +
                                   (bPad ? "" : " -nopad") + " -in " + szIn);
    unlink(szIn);
    return std::vector<BYTE>(strOut.begin(), strOut.end());
}

TEST_F(PubCrypto, AesCbcPaddingMatchesOpensslEnc)
{
    const BYTE abyKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    // The lengths lie on both sides of the block edge, where the amount of padding jumps from 1
    // byte (15) to a whole block (16).
    for (size_t uLen : {0u, 1u, 15u, 16u, 17u, 100u}) {
        std::vector<BYTE> vecPlain(uLen);
        for (size_t i = 0; i < uLen; ++i) {
            vecPlain[i] = (BYTE)(i * 7 + 3);
        }
        const std::vector<BYTE> vecCipher = OpensslEncrypt(abyKey, vecPlain, true);
        // Padding adds 1 to 16 bytes and never none: 15 bytes give 16, 16 give 32 and 100 give
        // 112.
        ASSERT_EQ(vecCipher.size(), (uLen / 16 + 1) * 16) << uLen;
        std::vector<BYTE> vecOut(vecCipher.size());
        // The start value equals none of the tested lengths, so a match proves the helper wrote
        // the length.
        DWORD dwOutLen = 0xFFFF;
        ASSERT_TRUE(PUB_General_AesCbc128DecPadding(abyKey, vecCipher.data(), (DWORD)vecCipher.size(), vecOut.data(),
                                                    &dwOutLen))
            << uLen;
        EXPECT_EQ(dwOutLen, uLen);
        EXPECT_TRUE(std::equal(vecPlain.begin(), vecPlain.end(), vecOut.begin())) << uLen;
    }
}

struct PadRow {
    const char* szName;
    std::vector<BYTE> vecLastBlock; /* the plain block, encrypted without padding */
    bool bOk;
    // Compared only when bOk is true; refused rows carry 0 as filler.
    DWORD dwWantLen;
};

TEST_F(PubCrypto, AesCbcPaddingRefusals)
{
    const BYTE abyKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    std::vector<BYTE> vecZero(16, 'a');
    vecZero[15] = 0;
    std::vector<BYTE> vec17(16, 17);
    std::vector<BYTE> vecMixed(16, 4);
    // The last byte says 4, so bytes 12 to 15 should all be 4. Changing byte 13 leaves the count
    // valid and breaks just the comparison of the padding bytes.
    vecMixed[13] = 3;
    // A block of sixteen 16s is pure padding and decrypts to length 0. Counts of 0 and 17 lie
    // outside the valid range of 1 to 16.
    const PadRow aRows[] = {
        {"full_block_of_16", std::vector<BYTE>(16, 16), true, 0},
        {"last_byte_0", vecZero, false, 0},
        {"last_byte_17", vec17, false, 0},
        {"padding_bytes_differ", vecMixed, false, 0},
    };
    for (const auto& row : aRows) {
        // Encrypted without added padding, so the helper meets exactly the final block the row
        // describes.
        const std::vector<BYTE> vecCipher = OpensslEncrypt(abyKey, row.vecLastBlock, false);
        ASSERT_EQ(vecCipher.size(), 16u) << row.szName;
        BYTE abyOut[16];
        DWORD dwOutLen = 99;
        EXPECT_EQ(PUB_General_AesCbc128DecPadding(abyKey, vecCipher.data(), 16, abyOut, &dwOutLen) != FALSE, row.bOk)
            << row.szName;
        if (row.bOk) {
            EXPECT_EQ(dwOutLen, row.dwWantLen);
        }
    }
    // Lengths 0 and 20 are not a positive multiple of 16. The log tells which check refused them:
    // two lines about the length and none that names SSLTrans_AesCbcDecrypt.
    BYTE abyIn[20] = {0};
    BYTE abyOut[20];
    DWORD dwOutLen = 0;
    m_log.Clear();
    EXPECT_FALSE(PUB_General_AesCbc128DecPadding(abyKey, abyIn, 0, abyOut, &dwOutLen));
    EXPECT_FALSE(PUB_General_AesCbc128DecPadding(abyKey, abyIn, 20, abyOut, &dwOutLen));
    EXPECT_EQ(m_log.Matching("Invalid dwInputLength").size(), 2u);
    EXPECT_TRUE(m_log.Matching("SSLTrans_AesCbcDecrypt").empty());
}

TEST(PubDefaultIV, EightCharactersThenZeros)
{
    BYTE abyIV[16];
    // The non-zero fill shows that the zeros in bytes 8 to 15 are written by the helper and were
    // not there before.
    memset(abyIV, 0xCC, sizeof(abyIV));
    ASSERT_TRUE(PUB_GenerateDefaultIV(abyIV, sizeof(abyIV)));
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(abyIV[i] >= 0x20 && abyIV[i] <= 0x7E);
    }
    for (int i = 8; i < 16; ++i) {
        EXPECT_EQ(abyIV[i], 0);
    }
    // Seven bytes cannot hold the eight leading characters.
    EXPECT_FALSE(PUB_GenerateDefaultIV(abyIV, 7));
}

struct NegotiationRow {
    const char* szName;
    BYTE byDevParam1;
    std::vector<BYTE> vecDev;
    BYTE bySDKParam1;
    BYTE bySDKParam2;
    BOOL bOk;
    // The version expected in the output, compared only when bOk is TRUE.
    BYTE byWant;
};

TEST(PubNegotiation, Table)
{
    // A TRUE result does not by itself mean a common version: with no match the call still
    // succeeds and answers 255, so a caller has to look at both. FALSE is kept for SDK options
    // that are refused, as in the last row.
    const NegotiationRow aRows[] = {
        {"class1_highest_common", 3, {1, 3}, 1, 2, TRUE, 3},
        {"class4_sixteen", 32, {16}, 6, 1, TRUE, 16},
        {"no_class_answers_255", 9, {7, 8}, 1, 2, TRUE, 255},
        {"falls_back_to_class1", 2, {2, 1}, 1, 1, TRUE, 1},
        {"falls_back_in_order_3_before_4", 2, {4, 16}, 5, 1, TRUE, 4},
        {"options_refused_everywhere", 3, {1, 3}, 9, 9, FALSE, 0},
    };
    BYTE abySDK[6];
    for (const auto& row : aRows) {
        PUB_PROTOCOL_INFO struSDK = {row.bySDKParam1, row.bySDKParam2, abySDK, 6};
        // Fills abySDK from the two SDK parameters in the struct, so it has to run before the
        // negotiation reads that list.
        ASSERT_TRUE(PUB_GetSDKProtocolVersionList(&struSDK));
        // The row is const, so a copy supplies the writable buffer the struct points to.
        std::vector<BYTE> vecDev = row.vecDev;
        PUB_PROTOCOL_INFO struDev = {row.byDevParam1, 0, vecDev.data(), (BYTE)vecDev.size()};
        BYTE byVersion = 0;
        EXPECT_EQ(PUB_ProtocolVersionNegotiation(&struDev, &struSDK, &byVersion), row.bOk) << row.szName;
        if (row.bOk) {
            EXPECT_EQ(byVersion, row.byWant) << row.szName;
        }
    }
    // The list needs room for 6 entries. With 5 the call fails and leaves the first byte as it
    // was.
    BYTE abySmall[5] = {0};
    PUB_PROTOCOL_INFO struSmall = {0, 0, abySmall, 5};
    EXPECT_FALSE(PUB_GetSDKProtocolVersionList(&struSmall));
    EXPECT_EQ(abySmall[0], 0);
    // 255 is the answer for a value that belongs to no class, the same number the negotiation
    // gives when nothing matches.
    EXPECT_EQ(PUB_GetProtocolVersionClass(32), 4);
    EXPECT_EQ(PUB_GetProtocolVersionClass(5), 255);
}

TEST(PubTime, ISO8601Forms)
{
    // Accepted forms have a T between date and time, then optional fraction digits, then either a
    // single Z or a signed offset with a colon. Each refused text breaks one of these points.
    EXPECT_TRUE(PUB_CheckISO8601Time("2024-01-02T03:04:05Z"));
    EXPECT_TRUE(PUB_CheckISO8601Time("2024-01-02T03:04:05+08:00"));
    EXPECT_TRUE(PUB_CheckISO8601Time("2024-01-02T03:04:05.123-05:30"));
    EXPECT_FALSE(PUB_CheckISO8601Time("2024-01-02 03:04:05Z"));
    EXPECT_FALSE(PUB_CheckISO8601Time("2024-01-02T03:04:05ZZ"));
    EXPECT_FALSE(PUB_CheckISO8601Time("2024-01-02T03:04:05*08:00"));
    EXPECT_FALSE(PUB_CheckISO8601Time("2024-01-02T03:04:05.1a3-05:30"));
    EXPECT_FALSE(PUB_CheckISO8601Time("2024-01-02T03:04:05+0800"));
    EXPECT_FALSE(PUB_CheckISO8601Time(nullptr));
}

} // namespace
