// The crypto slots of the transport object against public known-answer vectors (SP 800-38A, RFC 8439,
// GB/T 32907, GB/T 32905, RFC 4231, RFC 2202, RFC 7914, RFC 5903) and their refusals and edge cases.
#include "SSLCryptoTestUtil.h"

#include "ComInterfaceCoreBase_SSL.h"
#include "SSLCryptoParam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace ssl_test;
using Marlo::CSSLTrans;
using Marlo::CSSLTransInterface;

namespace {

// Drives the crypto calls of one transport object with published vectors or round trips, then with
// input they must refuse. The fixture fetches the object and clears the log before each test body.
// A refusal shows in the return value, often in a log line naming the step that failed, and in
// several tests in an output buffer pre-filled with 0xEE that must come back unchanged. Log lines
// add up within a test, so a test clears the log before it provokes a line that may already be
// there. Byte vectors own the buffers, and the parameter structures only point into them.
class SSLTransCryptoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_log.Started());
        m_p = Interim_GetCryptionIns();
        // A fatal failure in SetUp keeps the test body from running, so the tests use m_p without
        // checking it again.
        ASSERT_NE(nullptr, m_p);
        // Drops whatever start-up and fetching the object logged, so a test's line counts start at
        // 0.
        m_log.Clear();
    }
    CoreLog m_log;
    // Fetched, not created, by the fixture, which has no TearDown to destroy it.
    CSSLTransInterface* m_p = nullptr;
};

// Four 16-byte blocks, 64 bytes in all. The blanks just separate blocks and rely on Unhex passing
// over them.
const char* const SP_PLAIN = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                             "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
// Also compared as text with the output of Hex, so it has to stay lower case and without blanks.
const char* const SP_IV = "000102030405060708090a0b0c0d0e0f";
const char* const SP_KEY128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const SP_KEY256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// The result points into the four vectors and owns nothing: they must outlive it and must not be
// resized while it is in use. The lengths are taken from the vectors, and a test that wants a
// wrong length overwrites the member afterwards.
INTER_SM4_PARAM Sm4Param(const Bytes& vecIn, Bytes& vecOut, const Bytes& vecKey, const Bytes& vecIv, DWORD dwMode)
{
    INTER_SM4_PARAM st;
    memset(&st, 0, sizeof(st));
    // The structure's pointers are not const, even for buffers that are input here, hence the
    // casts.
    st.pInputBuf = const_cast<BYTE*>(vecIn.data());
    st.iInputBufLen = (int)vecIn.size();
    st.pOutputBuf = vecOut.data();
    // Goes in as the room available and comes back from a successful call as the bytes written, so
    // callers read the length from the structure and not from the vector.
    st.iOutputBufLen = (int)vecOut.size();
    st.pKey = const_cast<BYTE*>(vecKey.data());
    st.iKeyLen = (int)vecKey.size();
    st.pIv = const_cast<BYTE*>(vecIv.data());
    st.iIvLen = (int)vecIv.size();
    st.mode = dwMode;
    return st;
}

} // namespace

// Each row encrypts the same 64 bytes, compares them with the published ciphertext and decrypts
// them again. The key length in bytes, 16 or 32, selects AES-128 or AES-256.
TEST_F(SSLTransCryptoTest, AesMatchesSP800_38A)
{
    struct {
        const char* szName;
        const char* szKey;
        bool bCbc;
        const char* szCipher;
    } const rows[] = {
        {"ECB-AES128", SP_KEY128, false,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8a"
         "d3f8223207104725dd4"},
        {"ECB-AES256", SP_KEY256, false,
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f"
         "3ff067d8d8f9e24ecc7"},
        {"CBC-AES128", SP_KEY128, true,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fa"
         "c09120eca307586e1a7"},
        {"CBC-AES256", SP_KEY256, true,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be"
         "9fcda6c19078c6a9d1b"},
    };
    const Bytes vecPlain = Unhex(SP_PLAIN);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        const Bytes vecKey = Unhex(row.szKey);
        // The IV is decoded anew for each row because CBC encryption writes into it.
        Bytes vecOut(64), vecBack(64), vecIv = Unhex(SP_IV);
        if (row.bCbc) {
            ASSERT_TRUE(m_p->SSLTrans_AesCbcEncrypt(vecKey.data(), vecPlain.data(), vecOut.data(), 64,
                                                    (DWORD)vecKey.size(), vecIv.data()));
            // 64 bytes are 128 hex digits, so the last 16-byte block is the 32 digits from
            // position 96 on.
            EXPECT_EQ(Hex(vecOut).substr(96), Hex(vecIv)) << "the IV buffer holds the last cipher block";
            // Encryption has replaced the IV with the last cipher block; decrypting with that
            // would garble the first plaintext block.
            vecIv = Unhex(SP_IV);
            ASSERT_TRUE(m_p->SSLTrans_AesCbcDecrypt(vecKey.data(), vecOut.data(), vecBack.data(), 64,
                                                    (DWORD)vecKey.size(), vecIv.data()));
            EXPECT_EQ(SP_IV, Hex(vecIv)) << "decryption leaves the IV alone";
        } else {
            ASSERT_TRUE(
                m_p->SSLTrans_AesEcbEncrypt(vecKey.data(), vecPlain.data(), vecOut.data(), 64, (DWORD)vecKey.size()));
            ASSERT_TRUE(
                m_p->SSLTrans_AesEcbDecrypt(vecKey.data(), vecOut.data(), vecBack.data(), 64, (DWORD)vecKey.size()));
        }
        EXPECT_EQ(row.szCipher, Hex(vecOut));
        EXPECT_EQ(vecPlain, vecBack);
    }
}

// The 24-byte length is a real AES size in the standard, but these four calls accept 16 and 32
// only.
TEST_F(SSLTransCryptoTest, AesRefusesKeysOtherThan16Or32Bytes)
{
    // A 24-byte key sits at the end of a 24-byte block: reading 32 bytes of it would overread.
    Bytes vecKey(24, 0x11), vecIn(16, 0), vecOut(32, 0xEE), vecIv(16, 0);
    // 33 and 64 claim more than the 24 bytes the key has, so the length must be refused before the
    // key is read.
    for (DWORD dwKeyLen : {0u, 1u, 15u, 17u, 24u, 31u, 33u, 64u}) {
        SCOPED_TRACE(dwKeyLen);
        m_log.Clear();
        EXPECT_FALSE(m_p->SSLTrans_AesEcbEncrypt(vecKey.data(), vecIn.data(), vecOut.data(), 16, dwKeyLen));
        EXPECT_FALSE(m_p->SSLTrans_AesEcbDecrypt(vecKey.data(), vecIn.data(), vecOut.data(), 16, dwKeyLen));
        EXPECT_FALSE(
            m_p->SSLTrans_AesCbcEncrypt(vecKey.data(), vecIn.data(), vecOut.data(), 16, dwKeyLen, vecIv.data()));
        EXPECT_FALSE(
            m_p->SSLTrans_AesCbcDecrypt(vecKey.data(), vecIn.data(), vecOut.data(), 16, dwKeyLen, vecIv.data()));
        // One line from each of the four calls. The closing bracket keeps a search for [1] from
        // matching [15] or [17].
        EXPECT_EQ(4, m_log.Count("Invalid dwKeyLen[" + std::to_string(dwKeyLen) + "]")) << m_log.Dump("CSSLTrans");
    }
    EXPECT_EQ(Bytes(32, 0xEE), vecOut) << "nothing written";
    EXPECT_EQ(Bytes(16, 0), vecIv);
}

// Shows how the calls treat lengths that are not a multiple of 16, and that CBC can be continued
// from one call to the next through the IV buffer.
TEST_F(SSLTransCryptoTest, AesPartialBlocksAndChains)
{
    const Bytes vecKey = Unhex(SP_KEY128), vecPlain = Unhex(SP_PLAIN);
    // ECB of 20 bytes: 32 written, decrypting gives the 20 bytes and 12 zeros.
    Bytes vecOut(32), vecBack(32);
    // The length rounds up to whole blocks, 20 to 32, so the output buffer must have the rounded
    // size. The ciphertext does not record the 20; the caller has to remember it.
    ASSERT_TRUE(m_p->SSLTrans_AesEcbEncrypt(vecKey.data(), vecPlain.data(), vecOut.data(), 20, 16));
    ASSERT_TRUE(m_p->SSLTrans_AesEcbDecrypt(vecKey.data(), vecOut.data(), vecBack.data(), 32, 16));
    Bytes vecExpect(vecPlain.begin(), vecPlain.begin() + 20);
    vecExpect.resize(32, 0);
    EXPECT_EQ(vecExpect, vecBack);
    m_log.Clear();
    // Encryption fills up a partial block, but decryption takes whole blocks only.
    EXPECT_FALSE(m_p->SSLTrans_AesEcbDecrypt(vecKey.data(), vecOut.data(), vecBack.data(), 20, 16));
    EXPECT_EQ(1, m_log.Count("CSSLTrans::SSLTrans_AesEcbDecrypt, Invalid nLength[20]"));
    // CBC decryption of a partial block would read a whole block: refused.
    Bytes vecIv = Unhex(SP_IV);
    // The IV is used again below without being reset, so the chain check also relies on this
    // refused call leaving it alone.
    EXPECT_FALSE(m_p->SSLTrans_AesCbcDecrypt(vecKey.data(), vecOut.data(), vecBack.data(), 20, 16, vecIv.data()));
    // Two one-block CBC calls on one IV buffer equal one call over both blocks.
    Bytes vecTwo(32), vecOne(32);
    // This call leaves its cipher block in vecIv, and the next call takes it from there as the
    // chaining value for the second block.
    ASSERT_TRUE(m_p->SSLTrans_AesCbcEncrypt(vecKey.data(), vecPlain.data(), vecTwo.data(), 16, 16, vecIv.data()));
    ASSERT_TRUE(
        m_p->SSLTrans_AesCbcEncrypt(vecKey.data(), vecPlain.data() + 16, vecTwo.data() + 16, 16, 16, vecIv.data()));
    // Back to the starting IV, since the two calls above have moved it on.
    vecIv = Unhex(SP_IV);
    ASSERT_TRUE(m_p->SSLTrans_AesCbcEncrypt(vecKey.data(), vecPlain.data(), vecOne.data(), 32, 16, vecIv.data()));
    EXPECT_EQ(Hex(vecOne), Hex(vecTwo));
    // The first two blocks of the CBC-AES128 vector. Without this, two equally wrong results would
    // pass the comparison above.
    EXPECT_EQ("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2", Hex(vecOne));
}

// ChaCha20 XORs its key stream onto the input, so encrypting 64 zero bytes yields the key stream
// itself, which is what the vectors list.
TEST_F(SSLTransCryptoTest, ChaCha20AtCounter0MatchesRFC8439)
{
    struct {
        const char* szName;
        const char* szKey;
        const char* szNonce;
        const char* szStream;
    } const rows[] = {
        {"A.1 #1 / A.2 #1", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000",
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a"
         "11cc387b669b2ee6586"},
        {"A.1 #5", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000002",
         "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c78a970e0e955c14f3a88e741b97c286f75f8fc299e8148"
         "362fa198a39531bed6d"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        const Bytes vecKey = Unhex(row.szKey), vecNonce = Unhex(row.szNonce), vecZero(64, 0);
        Bytes vecOut(64), vecBack(64);
        int iLen = 0;
        ASSERT_TRUE(
            m_p->SSLTrans_ChaCha20(vecOut.data(), &iLen, vecZero.data(), 64, vecKey.data(), 0, vecNonce.data()));
        EXPECT_EQ(64, iLen);
        EXPECT_EQ(row.szStream, Hex(vecOut));
        // XORing the same key stream a second time cancels it and gives the zeros back.
        ASSERT_TRUE(
            m_p->SSLTrans_ChaCha20(vecBack.data(), &iLen, vecOut.data(), 64, vecKey.data(), 0, vecNonce.data()));
        EXPECT_EQ(vecZero, vecBack) << "decrypting is the same call";
    }
    int iLen = 0;
    Bytes vec(8);
    // One 8-byte buffer serves as output, input, key and nonce, though a ChaCha20 key has 32
    // bytes. The zero length has to be refused before the key is read.
    EXPECT_FALSE(m_p->SSLTrans_ChaCha20(vec.data(), &iLen, vec.data(), 0, vec.data(), 0, vec.data()));
    EXPECT_EQ(1, m_log.Count("CSSLTrans::SSLTrans_ChaCha20, Invalid parameter"));
}

// Covers the padded modes, where the output is longer than the input, and the stream modes, where
// both are equally long.
TEST_F(SSLTransCryptoTest, SM4MatchesGBT32907AndItsModes)
{
    const Bytes vecKey = Unhex("0123456789abcdeffedcba9876543210"), vecIv(16, 0x5A);
    Bytes vecOut(32);
    // The standard's example encrypts the key with itself, so vecKey is both input and key. ECB
    // uses no IV; one is passed because the helper fills every member.
    INTER_SM4_PARAM st = Sm4Param(vecKey, vecOut, vecKey, vecIv, ENUM_SM4_MODE_ECB);
    ASSERT_TRUE(m_p->SSLTrans_SM4(&st, TRUE));
    EXPECT_EQ(32, st.iOutputBufLen) << "a whole block of padding follows an aligned input";
    // 32 hex digits are the first block. The second block is encrypted padding and is not part of
    // the published vector.
    EXPECT_EQ("681edf34d206965e86b3e94f536e4246", Hex(vecOut).substr(0, 32));
    Bytes vecBack(32);
    INTER_SM4_PARAM stBack = Sm4Param(vecOut, vecBack, vecKey, vecIv, ENUM_SM4_MODE_ECB);
    ASSERT_TRUE(m_p->SSLTrans_SM4(&stBack, FALSE));
    // The 16 padding bytes are removed again, so 32 bytes in give 16 out. The rest of vecBack is
    // not message and is left out of the comparison.
    EXPECT_EQ(16, stBack.iOutputBufLen);
    EXPECT_EQ(Hex(vecKey), Hex(vecBack.data(), 16));

    // Mode 5 is mode 0; mode 6 is refused.
    Bytes vecCbc(32), vecCbc2(32);
    INTER_SM4_PARAM stCbc = Sm4Param(vecKey, vecCbc, vecKey, vecIv, ENUM_SM4_MODE_CBC);
    INTER_SM4_PARAM stCbc2 = Sm4Param(vecKey, vecCbc2, vecKey, vecIv, ENUM_SM4_MODE_CBC2);
    ASSERT_TRUE(m_p->SSLTrans_SM4(&stCbc, TRUE));
    ASSERT_TRUE(m_p->SSLTrans_SM4(&stCbc2, TRUE));
    EXPECT_EQ(32, stCbc.iOutputBufLen);
    EXPECT_EQ(vecCbc, vecCbc2);
    INTER_SM4_PARAM stBad = Sm4Param(vecKey, vecCbc, vecKey, vecIv, 6);
    EXPECT_FALSE(m_p->SSLTrans_SM4(&stBad, TRUE));

    // The stream modes give as many bytes as they get.
    for (DWORD dwMode : {ENUM_SM4_MODE_CFB128, ENUM_SM4_MODE_OFB, ENUM_SM4_MODE_CTR}) {
        SCOPED_TRACE(dwMode);
        const Bytes vecFive = Text("hello");
        // Both buffers are exactly 5 bytes, so a mode that wanted a padded 16-byte block would not
        // fit.
        Bytes vecEnc(5), vecDec(5);
        INTER_SM4_PARAM stE = Sm4Param(vecFive, vecEnc, vecKey, vecIv, dwMode);
        ASSERT_TRUE(m_p->SSLTrans_SM4(&stE, TRUE));
        EXPECT_EQ(5, stE.iOutputBufLen);
        INTER_SM4_PARAM stD = Sm4Param(vecEnc, vecDec, vecKey, vecIv, dwMode);
        ASSERT_TRUE(m_p->SSLTrans_SM4(&stD, FALSE));
        EXPECT_EQ(vecFive, vecDec);
    }
}

// Each row has one wrong size. For a 16-byte input the padded modes need 32 bytes of output, so 16
// and 31 are too few; OFB needs just 16, so 15 is one short.
TEST_F(SSLTransCryptoTest, SM4RefusesWhatDoesNotFit)
{
    const Bytes vecKey(16, 1), vecIv(16, 2), vecIn(16, 3);
    struct {
        const char* szName;
        DWORD dwMode;
        int iOutSize;
        int iKeyLen;
        int iIvLen;
        BOOL bEncrypt;
    } const rows[] = {
        {"CBC encryption needs room for its padding", ENUM_SM4_MODE_CBC, 16, 16, 16, TRUE},
        {"ECB encryption likewise", ENUM_SM4_MODE_ECB, 31, 16, 16, TRUE},
        {"OFB output shorter than its input", ENUM_SM4_MODE_OFB, 15, 16, 16, TRUE},
        {"a key that is not 16 bytes", ENUM_SM4_MODE_OFB, 16, 8, 16, TRUE},
        {"a short IV", ENUM_SM4_MODE_CTR, 16, 16, 4, FALSE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        // The real buffer has 64 bytes whatever size the row claims, so a call that wrongly went
        // ahead would show as changed bytes instead of writing out of bounds.
        Bytes vecOut(64, 0xEE);
        INTER_SM4_PARAM st = Sm4Param(vecIn, vecOut, vecKey, vecIv, row.dwMode);
        st.iOutputBufLen = row.iOutSize;
        st.iKeyLen = row.iKeyLen;
        st.iIvLen = row.iIvLen;
        EXPECT_FALSE(m_p->SSLTrans_SM4(&st, row.bEncrypt));
        EXPECT_EQ(Bytes(64, 0xEE), vecOut);
    }
    // A bad padding fails at the final step.
    Bytes vecOut(32);
    INTER_SM4_PARAM st = Sm4Param(vecIn, vecOut, vecKey, vecIv, ENUM_SM4_MODE_CBC);
    m_log.Clear();
    EXPECT_FALSE(m_p->SSLTrans_SM4(&st, FALSE));
    EXPECT_EQ(1, m_log.Count("CSSLTrans::SSLTrans_SM4, EVP Final_ex Failed")) << m_log.Dump("CSSLTrans");
}

// GCM decryption produces plaintext before the tag is verified at the final step. The test checks
// that the call holds that plaintext back when the tag does not match.
TEST_F(SSLTransCryptoTest, AesGcmChecksTheTagBeforeAnyPlaintextGoesOut)
{
    const Bytes vecKey(16, 0x42), vecPlain = Text("media payload under GCM");
    const int iLen = (int)vecPlain.size();
    // GCM adds no padding: the 23 bytes of text give 23 bytes of ciphertext, with the 16-byte tag
    // kept apart.
    Bytes vecCipher(iLen), vecTag(16), vecBack(iLen, 0xEE);
    int iOut = 0;
    ASSERT_TRUE(m_p->SSLTrans_AesGcmEncrypt(vecCipher.data(), &iOut, vecTag.data(), nullptr, 0, vecKey.data(),
                                            vecPlain.data(), iLen));
    EXPECT_EQ(iLen, iOut);
    ASSERT_TRUE(m_p->SSLTrans_AesGcmDecrypt(vecBack.data(), &iOut, vecTag.data(), 16, 0, vecKey.data(),
                                            vecCipher.data(), iLen));
    EXPECT_EQ(vecPlain, vecBack);
    EXPECT_EQ(iLen, iOut);

    // One flipped bit each, in a copy, so that every row pairs one damaged part with one intact
    // part.
    Bytes vecBadTag = vecTag;
    vecBadTag[3] ^= 1;
    Bytes vecBadCipher = vecCipher;
    vecBadCipher[0] ^= 0x80;
    struct {
        const char* szName;
        const Bytes* pCipher;
        const Bytes* pTag;
    } const rows[] = {{"changed tag", &vecCipher, &vecBadTag}, {"changed ciphertext", &vecBadCipher, &vecTag}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        m_log.Clear();
        // A new 0xEE buffer for each row, since vecBack already holds the right plaintext and
        // could not show whether something was written.
        Bytes vecOut(iLen, 0xEE);
        EXPECT_FALSE(m_p->SSLTrans_AesGcmDecrypt(vecOut.data(), &iOut, row.pTag->data(), 16, 0, vecKey.data(),
                                                 row.pCipher->data(), iLen));
        EXPECT_EQ(Bytes(iLen, 0xEE), vecOut) << "no plaintext handed out";
        EXPECT_EQ(1, m_log.Count("CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_DecryptFinal_ex Failed"));
    }
    EXPECT_FALSE(m_p->SSLTrans_AesGcmEncrypt(vecCipher.data(), &iOut, vecTag.data(), nullptr, 1, vecKey.data(),
                                             vecPlain.data(), iLen))
        << "a flag other than 0 selects no cipher";
    // A GCM tag has at most 16 bytes, so a length of 17 is refused.
    EXPECT_FALSE(m_p->SSLTrans_AesGcmDecrypt(vecBack.data(), &iOut, vecTag.data(), 17, 0, vecKey.data(),
                                             vecCipher.data(), iLen));
}

TEST_F(SSLTransCryptoTest, DigestsMatchTheirStandards)
{
    const Bytes vecAbc = Text("abc");
    // Sized for SHA-512, the longest digest here. Each call overwrites the one before, and the Hex
    // length picks the part that belongs to the current digest.
    BYTE aby[64];
    ASSERT_TRUE(m_p->SSLTrans_SM3(vecAbc.data(), 3, aby));
    EXPECT_EQ("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0", Hex(aby, 32)) << "GB/T 32905";
    // The SHA and MD5 calls return the buffer they were given, whereas the SM3 call returns a
    // truth value.
    ASSERT_EQ(aby, m_p->SSLTrans_SHA256(vecAbc.data(), 3, aby));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Hex(aby, 32));
    ASSERT_EQ(aby, m_p->SSLTrans_SHA384(vecAbc.data(), 3, aby));
    EXPECT_EQ("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
              Hex(aby, 48));
    ASSERT_EQ(aby, m_p->SSLTrans_SHA512(vecAbc.data(), 3, aby));
    EXPECT_EQ("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
              "643ce80e2a9ac94fa54ca49f",
              Hex(aby, 64));
    ASSERT_EQ(aby, m_p->SSLTrans_MD5(vecAbc.data(), 3, aby));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(aby, 16));
    // The step-wise SHA-256 over two pieces equals the one-shot.
    SHA256_CTX ctx;
    ASSERT_EQ(1, m_p->SSLTrans_SHA256Init(&ctx));
    ASSERT_EQ(1, m_p->SSLTrans_SHA256Update(&ctx, "a", 1));
    ASSERT_EQ(1, m_p->SSLTrans_SHA256Update(&ctx, "bc", 2));
    // The buffer held the MD5 result until now, so the match below cannot come from the earlier
    // SHA-256 call.
    ASSERT_EQ(1, m_p->SSLTrans_SHA256Final(aby, &ctx));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Hex(aby, 32));
}

// Two keys and two messages run through three hash types, followed by an unknown type and the SM3
// variant.
TEST_F(SSLTransCryptoTest, HmacMatchesRFC4231AndRFC2202)
{
    const Bytes vecKey1(20, 0x0b), vecData1 = Text("Hi There"), vecJefe = Text("Jefe"),
                                   vecData2 = Text("what do ya want for nothing?");
    struct {
        const char* szName;
        int iType;
        const Bytes* pKey;
        const Bytes* pData;
        const char* szMac;
    } const rows[] = {
        {"RFC 4231 1 SHA-256", ENUM_HMAC_SHA_256, &vecKey1, &vecData1,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 2 SHA-256", ENUM_HMAC_SHA_256, &vecJefe, &vecData2,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 1 SHA-384", ENUM_HMAC_SHA_384, &vecKey1, &vecData1,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"RFC 4231 2 SHA-384", ENUM_HMAC_SHA_384, &vecJefe, &vecData2,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {"RFC 2202 1 SHA-1", ENUM_HMAC_SHA_1, &vecKey1, &vecData1, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"RFC 2202 2 SHA-1", ENUM_HMAC_SHA_1, &vecJefe, &vecData2, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        BYTE aby[64];
        unsigned int uLen = 0;
        ASSERT_EQ(aby, m_p->SSLTrans_HMAC_SHA(row.iType, row.pKey->data(), (int)row.pKey->size(), row.pData->data(),
                                              row.pData->size(), aby, &uLen));
        // The hex text is cut at the length the call reports, so a wrong uLen fails here just as a
        // wrong MAC does.
        EXPECT_EQ(row.szMac, Hex(aby, uLen));
    }
    BYTE aby[64];
    unsigned int uLen = 0;
    // An unknown type gives null in place of the buffer. The log line for it carries the name
    // SSLTrans_SSLHMAC, not that of the call made here.
    EXPECT_EQ(nullptr, m_p->SSLTrans_HMAC_SHA(3, vecJefe.data(), 4, vecData2.data(), vecData2.size(), aby, &uLen));
    EXPECT_EQ(1, m_log.Count("CSSLTrans::SSLTrans_SSLHMAC, Invalid enumType[3]"));
    // No vector for this one: the returned buffer and the 32-byte length are what is checked.
    ASSERT_EQ(aby, m_p->SSLTrans_HMAC_SM3(vecJefe.data(), 4, vecData2.data(), vecData2.size(), aby, &uLen));
    EXPECT_EQ(32u, uLen);
}

// 64 bytes are two SHA-256 outputs, so the vectors cover the joining of two derived blocks as
// well. The 80000 iterations of the second row make it by far the slowest.
TEST_F(SSLTransCryptoTest, Pbkdf2MatchesRFC7914)
{
    struct {
        const char* szPass;
        const char* szSalt;
        int iIter;
        const char* szKey;
    } const rows[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30"
         "bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d"
         "078478f62b397f33c8d"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szPass);
        BYTE aby[64];
        ASSERT_EQ(1,
                  m_p->SSLTrans_PKCS5_PBKDF2_HMAC_SHA256(row.szPass, (int)strlen(row.szPass), (const BYTE*)row.szSalt,
                                                         (int)strlen(row.szSalt), row.iIter, 64, aby));
        EXPECT_EQ(row.szKey, Hex(aby, 64));
    }
    BYTE abySm3[32];
    // Checks success alone; the derived bytes are not compared with a vector.
    EXPECT_EQ(1, m_p->SSLTrans_PKCS5_PBKDF2_HMAC_SM3("pw", 2, (const BYTE*)"salt", 4, 10, 32, abySm3));
}

// Takes one side's private key and the other side's public point from the RFC and expects the
// shared X coordinate: 32 bytes on P-256 and 48 on P-384.
TEST_F(SSLTransCryptoTest, EcdhMatchesRFC5903)
{
    struct {
        const char* szName;
        int iType;
        const char* szPriv;
        const char* szPeerX;
        const char* szPeerY;
        const char* szShared;
    } const rows[] = {
        {"P-256", TYPE_SECP_256_R1, "C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433",
         "D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63",
         "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB",
         "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de"},
        {"P-384", TYPE_SECP_384_R1,
         "099F3C7034D4A2C699884D73A375A67F7624EF7C6B3C0F160647B67414DCE655E35B538041E649EE3FAEF896783AB194",
         "E558DBEF53EECDE3D3FCCFC1AEA08A89A987475D12FD950D83CFA41732BC509D0D1AC43A0336DEF96FDA41D0774A3571",
         "DCFBEC7AACF3196472169E838430367F66EEBE3C6E70C416DD5F0C68759DD1FFF83FA40142209DFF5EAAD96DB9E6386C",
         "11187331c279962d93d604243fd592cb9d0a926f422e47187521287e7156c5c4d603135569b9e9d09cf5d4a270f59746"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        // The call wants the private key as a DER structure, while the RFC gives the bare number.
        const Bytes vecDer = EcPrivateDer(Unhex(row.szPriv));
        // 04 marks an uncompressed point, followed by X and Y: 1 + 32 + 32 = 65 bytes on P-256 and
        // 1 + 48 + 48 = 97 on P-384.
        Bytes vecPoint = Unhex(std::string("04") + row.szPeerX + row.szPeerY);
        BYTE aby[64];
        // Purely a result: it goes in as 0 and the call still succeeds, so it does not tell the
        // call how much room aby has.
        DWORD dwLen = 0;
        ASSERT_TRUE(m_p->SSLTrans_ECDHComputeShareKey(row.iType, aby, &dwLen, vecDer.data(), (int)vecDer.size(),
                                                      vecPoint.data(), (int)vecPoint.size()));
        EXPECT_EQ(row.szShared, Hex(aby, dwLen));
        // Byte 10 lies inside X on both curves. With Y unchanged the pair no longer satisfies the
        // curve equation, and decoding the point fails before any secret is computed.
        vecPoint[10] ^= 1;
        m_log.Clear();
        EXPECT_FALSE(m_p->SSLTrans_ECDHComputeShareKey(row.iType, aby, &dwLen, vecDer.data(), (int)vecDer.size(),
                                                       vecPoint.data(), (int)vecPoint.size()));
        EXPECT_EQ(1, m_log.Count("SSLTrans_EC_POINT_oct2point Failed")) << "a point off the curve";
    }
}

// With fresh keys there is no fixed answer to compare with, so the test relies on both sides of
// the exchange reaching the same secret.
TEST_F(SSLTransCryptoTest, EcKeyPairsAndBothEcdhSlotsAgree)
{
    BYTE abyPub[512], abyPri[512], abyDer[512];
    int iPub = 0;
    DWORD dwPri = 0, dwDer = 0;
    // The last two arguments receive the public key in DER form and may be null when it is not
    // wanted.
    ASSERT_TRUE(m_p->SSLTrans_GenerateECDHPubPriKey(TYPE_SECP_384_R1, abyPub, &iPub, abyPri, &dwPri, nullptr, nullptr));
    EXPECT_EQ(97, iPub);
    EXPECT_EQ(0x04, abyPub[0]);
    // Copied because the next call overwrites abyPub; the P-384 point is needed at the end as a
    // key from the wrong curve.
    const Bytes vecP384(abyPub, abyPub + iPub);
    ASSERT_TRUE(m_p->SSLTrans_GenerateECDHPubPriKey(TYPE_SECP_256_R1, abyPub, &iPub, abyPri, &dwPri, abyDer, &dwDer));
    EXPECT_EQ(65, iPub);
    // The DER form wraps the 65-byte point in a header, so it has to be longer.
    EXPECT_GT(dwDer, 65u);
    BYTE abyPub2[512], abyPri2[512];
    int iPub2 = 0;
    DWORD dwPri2 = 0;
    // The second DER key goes into the upper half of abyDer, and dwDer then holds the length of
    // that key, no longer of the first.
    ASSERT_TRUE(
        m_p->SSLTrans_GenerateECDHPubPriKey(TYPE_SECP_256_R1, abyPub2, &iPub2, abyPri2, &dwPri2, abyDer + 256, &dwDer));
    BYTE abyA[64], abyB[64], abyC[64];
    DWORD dwA = 0, dwB = 0, dwC = 0;
    // A uses private key 2 with public key 1 and B private key 1 with public key 2. Both arrive at
    // the same curve point, so the secrets must agree.
    ASSERT_TRUE(m_p->SSLTrans_ECDHComputeShareKey(TYPE_SECP_256_R1, abyA, &dwA, abyPri2, (int)dwPri2, abyPub, iPub));
    ASSERT_TRUE(m_p->SSLTrans_ECDHComputeShareKey(TYPE_SECP_256_R1, abyB, &dwB, abyPri, (int)dwPri, abyPub2, iPub2));
    // Same inputs as B, but public key 2 is handed over as DER instead of as a raw point.
    ASSERT_TRUE(
        m_p->SSLTrans_ECCDHComputeShareKey(TYPE_SECP_256_R1, abyC, &dwC, abyPri, (int)dwPri, abyDer + 256, (int)dwDer));
    EXPECT_EQ(32u, dwA);
    EXPECT_EQ(Hex(abyA, dwA), Hex(abyB, dwB));
    EXPECT_EQ(Hex(abyA, dwA), Hex(abyC, dwC)) << "raw point and DER key give the same secret";
    m_log.Clear();
    // A 97-byte P-384 point cannot be decoded on P-256, so the curve type and the key have to
    // belong together.
    EXPECT_FALSE(
        m_p->SSLTrans_ECDHComputeShareKey(TYPE_SECP_256_R1, abyA, &dwA, abyPri, (int)dwPri, vecP384.data(), 97));
    EXPECT_EQ(1, m_log.Count("SSLTrans_EC_POINT_oct2point Failed"));
    // Refusals of an unknown curve type and, below, of a private key of length 0.
    EXPECT_FALSE(m_p->SSLTrans_GenerateECDHPubPriKey(5, abyPub, &iPub, abyPri, &dwPri, abyDer, &dwDer));
    EXPECT_FALSE(m_p->SSLTrans_ECDHComputeShareKey(TYPE_SECP_256_R1, abyA, &dwA, abyPri, 0, abyPub2, iPub2));
}

// SM2 ciphertext is laid out here as C1, C3, C2: a 65-byte point, a 32-byte hash and then as many
// bytes as the message has. The offsets of the damaged bytes below depend on that order.
TEST_F(SSLTransCryptoTest, SM2RoundTripAndTampering)
{
    BYTE abyPub[65], abyPri[32];
    int iPub = 0, iPri = 0;
    ASSERT_TRUE(m_p->SSLTrans_GenerateSM2Key(abyPub, &iPub, abyPri, &iPri));
    ASSERT_EQ(65, iPub);
    ASSERT_EQ(32, iPri);
    // 65 + 32 + 10 = 107 bytes, which is where the fixed overhead of 97 comes from.
    Bytes vecMsg = Text("ten bytes!"), vecCipher(107);
    INTER_SM2_PARAM st = {nullptr, vecMsg.data(), 10, vecCipher.data(), 106, abyPub, 65};
    EXPECT_FALSE(m_p->SSLTrans_SM2Encrypt(&st)) << "106 bytes do not hold 10 + 97";
    EXPECT_EQ(1, m_log.Count("CSSLTrans::SSLTrans_SM2Encrypt, lpSM2Param->iOutputBufLen[106]"));
    st.iOutputBufLen = 107;
    ASSERT_TRUE(m_p->SSLTrans_SM2Encrypt(&st));
    EXPECT_EQ(107, st.iOutputBufLen);
    EXPECT_EQ(0x04, vecCipher[0]);

    // Decrypts with the private key above into 10 bytes that are reset to 0xEE each time, so a
    // failed call can be checked for stray output. The input is taken by value because the
    // structure wants a pointer that is not const.
    auto decrypt = [&](Bytes vecIn, Bytes& vecOut) {
        vecOut.assign(10, 0xEE);
        INTER_SM2_PARAM stD = {nullptr, vecIn.data(), (int)vecIn.size(), vecOut.data(), 10, abyPri, 32};
        return m_p->SSLTrans_SM2Decrypt(&stD);
    };
    Bytes vecOut;
    ASSERT_TRUE(decrypt(vecCipher, vecOut));
    EXPECT_EQ(vecMsg, vecOut);
    Bytes vecOtherLead = vecCipher;
    vecOtherLead[0] = 0x07;
    EXPECT_TRUE(decrypt(vecOtherLead, vecOut)) << "the leading byte of C1 is not examined";
    struct {
        const char* szName;
        size_t uAt;
        const char* szLine;
    } const rows[] = {
        {"C3 changed", 70, "COpenSSLAPI::SSLTrans_SM2Decrypt,memcmp failed"},
        {"C2 changed", 100, "COpenSSLAPI::SSLTrans_SM2Decrypt,memcmp failed"},
        {"C1 off the curve", 40, "COpenSSLAPI::SSLTrans_SM2Decrypt,m_fnEcPointIsOnCurve failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        Bytes vecBad = vecCipher;
        vecBad[row.uAt] ^= 0x01;
        m_log.Clear();
        EXPECT_FALSE(decrypt(vecBad, vecOut));
        // The recovered message must not reach the caller before the hash has been compared.
        EXPECT_EQ(Bytes(10, 0xEE), vecOut) << "nothing written";
        EXPECT_EQ(1, m_log.Count(row.szLine)) << m_log.Dump("SM2");
    }
    // 97 bytes are C1 and C3 alone, which leaves a message of length 0.
    EXPECT_FALSE(decrypt(Bytes(vecCipher.begin(), vecCipher.begin() + 97), vecOut)) << "no message";
}

TEST_F(SSLTransCryptoTest, Asn1OctetStrings)
{
    BYTE aby[16];
    // Tag 04, length 03 and the three characters make 5 bytes, and the return value is that total.
    ASSERT_EQ(5, m_p->SSLTrans_ASN1_Encode((const BYTE*)"abc", 3, aby, sizeof(aby)));
    EXPECT_EQ("0403616263", Hex(aby, 5));
    // The decoding below reads aby again, so this refused call must also leave the first encoding
    // in place.
    EXPECT_EQ(-1, m_p->SSLTrans_ASN1_Encode((const BYTE*)"abc", 3, aby, 4)) << "4 bytes do not hold 5";
    BYTE abyOut[8];
    // Two bytes of room do not hold the three of the content; the next call shows that exactly
    // three are enough.
    EXPECT_EQ(-1, m_p->SSLTrans_ASN1_Decode(aby, 5, abyOut, 2));
    ASSERT_EQ(3, m_p->SSLTrans_ASN1_Decode(aby, 5, abyOut, 3));
    EXPECT_EQ("616263", Hex(abyOut, 3));
    // The length byte still promises 3 bytes, but only 2 follow.
    EXPECT_EQ(-1, m_p->SSLTrans_ASN1_Decode(aby, 4, abyOut, 8)) << "a truncated encoding";
}

TEST_F(SSLTransCryptoTest, RandomBytesAndRsa)
{
    BYTE abyA[32] = {0}, abyB[32] = {0};
    ASSERT_EQ(1, m_p->SSLTrans_RAND_Bytes(abyA, 32));
    ASSERT_EQ(1, m_p->SSLTrans_RAND_Bytes(abyB, 32));
    // Two equal draws of 32 random bytes are too unlikely to matter. The next check catches a call
    // that reports success but leaves the buffer at zero.
    EXPECT_NE(Hex(abyA, 32), Hex(abyB, 32));
    EXPECT_NE(Hex(abyA, 32), std::string(64, '0'));
    EXPECT_EQ(-1, m_p->SSLTrans_RAND_Bytes(nullptr, 8));

    BYTE abyPub[1024], abyPri[1024], abyOut[128];
    int iPub = 0, iPri = 0;
    ASSERT_TRUE(m_p->SSLTrans_GeneralRSAKey(abyPub, &iPub, abyPri, &iPri));
    // 0x30 is the DER tag of a SEQUENCE, the outer element of an encoded key. The private key also
    // carries the public values, so it has to be the longer one.
    EXPECT_EQ(0x30, abyPub[0]);
    EXPECT_GT(iPri, iPub);
    BYTE abyJunk[128] = {1};
    m_log.Clear();
    // The key is intact and the input is not a ciphertext, so the log line must name the
    // decryption step.
    EXPECT_FALSE(m_p->SSLTrans_DecryptByPrivateKey(128, abyJunk, abyOut, abyPri, iPri));
    EXPECT_EQ(1, m_log.Count("CSSLTrans::SSLTrans_DecryptByPrivateKey, SSLTrans_RSA_private_decrypt Failed"));
    // Here the key is cut to 10 bytes, so parsing it fails before any decryption is tried.
    EXPECT_FALSE(m_p->SSLTrans_DecryptByPrivateKey2048(128, abyJunk, abyOut, abyPri, 10));
    EXPECT_EQ(1, m_log.Count("CSSLTrans::SSLTrans_DecryptByPrivateKey2048, SSLTrans_d2i_RSAPrivateKey Failed"));
    CSSLTrans* pTrans = dynamic_cast<CSSLTrans*>(m_p);
    ASSERT_NE(nullptr, pTrans);
    // 100 is the room claimed for the public key, against 1024 for the private one, so this checks
    // that the call respects the caller's buffer size.
    EXPECT_FALSE(pTrans->GeneralRSAKeyEx(1024, abyPub, 100, &iPub, abyPri, 1024, &iPri))
        << "100 bytes do not hold the key";
}

TEST_F(SSLTransCryptoTest, EightThreadsShareTheCryptoInstance)
{
    // The slots keep nothing in the object: eight threads at once get the answers one thread gets.
    const Bytes vecKey(32, 0x33), vecNonce(12, 0x44), vecData = Text("the same bytes on every thread");
    // The reference results are made on this thread before any other starts, and the threads only
    // read them.
    Bytes vecChaRef(vecData.size()), vecSm3Ref(32);
    int iLen = 0;
    ASSERT_TRUE(m_p->SSLTrans_ChaCha20(vecChaRef.data(), &iLen, vecData.data(), (DWORD)vecData.size(), vecKey.data(), 0,
                                       vecNonce.data()));
    ASSERT_TRUE(m_p->SSLTrans_SM3(vecData.data(), (DWORD)vecData.size(), vecSm3Ref.data()));
    BYTE abyPub[65], abyPri[32];
    int iPub = 0, iPri = 0;
    ASSERT_TRUE(m_p->SSLTrans_GenerateSM2Key(abyPub, &iPub, abyPri, &iPri));
    // The threads count mismatches here instead of asserting, and the main thread judges the total
    // once they are done.
    std::atomic<int> iBad{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 8; ++t) {
        // Captures by reference, which holds because all threads are joined before the captured
        // locals go out of scope.
        vecThreads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // Output buffers are local to each pass; what the threads share is the object, the
                // inputs and the key pair. The SM2 buffer has the message length plus the 97 bytes
                // of overhead.
                Bytes vecCha(vecData.size()), vecSm3(32), vecSm2(vecData.size() + 97), vecBack(vecData.size());
                int iOut = 0;
                INTER_SM2_PARAM stE = {nullptr,
                                       const_cast<BYTE*>(vecData.data()),
                                       (int)vecData.size(),
                                       vecSm2.data(),
                                       (int)vecSm2.size(),
                                       abyPub,
                                       65};
                // Takes its input length before the encryption has run. That works because vecSm2
                // has exactly the ciphertext's size.
                INTER_SM2_PARAM stD = {
                    nullptr, vecSm2.data(), (int)vecSm2.size(), vecBack.data(), (int)vecBack.size(), abyPri, 32};
                // The order matters: && runs left to right, so encryption fills vecSm2 before
                // decryption reads it, and a failed step stops the rest.
                const bool bOk = m_p->SSLTrans_ChaCha20(vecCha.data(), &iOut, vecData.data(), (DWORD)vecData.size(),
                                                        vecKey.data(), 0, vecNonce.data()) &&
                                 m_p->SSLTrans_SM3(vecData.data(), (DWORD)vecData.size(), vecSm3.data()) &&
                                 m_p->SSLTrans_SM2Encrypt(&stE) && m_p->SSLTrans_SM2Decrypt(&stD);
                // SM2 encryption draws a random number each time, so its ciphertext has no
                // reference value and is checked by decrypting it again.
                if (!bOk || vecCha != vecChaRef || vecSm3 != vecSm3Ref || vecBack != vecData) {
                    ++iBad;
                }
            }
        });
    }
    // Joining comes first so that every count is in, and because destroying a std::thread that is
    // still joinable ends the process.
    for (auto& th : vecThreads) {
        th.join();
    }
    EXPECT_EQ(0, iBad.load());
}
