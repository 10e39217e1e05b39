// The crypto facade's checks and kept state, its flat functions, and the crypto provider's padding and
// parameter rules, on the core's own crypto instance.
#include "SSLCryptoTestUtil.h"

#include "ComInterfaceCoreBase_Crypto.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "CryptoProvider.h"
#include "SSLCryptoParam.h"
#include "TAMEncrypt.h"
#include "Utils_Assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace ssl_test;
using Marlo::CCryptoProvider;
using Marlo::CTamCryptInterface;

namespace {

// A unique_ptr does not call its deleter for null, so an empty Facade stays clear of the log line
// and the assertion that Interim_DestroyTAMEncrypt raises for a null pointer.
struct FacadeDeleter {
    void operator()(CTamCryptInterface* p) const { Interim_DestroyTAMEncrypt(p); }
};
typedef std::unique_ptr<CTamCryptInterface, FacadeDeleter> Facade;

// At file scope because the observer that counts here is a lambda without captures and cannot
// reach a test's local variable.
std::atomic<int> s_iAsserts{0};

// Each test gets a fresh facade, so a key, an IV or a key pair set in one test is not seen by the
// next.
class TAMEncryptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_log.Started());
        m_facade.reset(Interim_CreateTAMEncrypt());
        ASSERT_NE(nullptr, m_facade.get());
    }
    // Runs one ECB encryption through the flat function. The output size is separate from the
    // input length so that a test can offer too little room. The key goes into the facade's state
    // first, which is why a refused key is visible in a later result.
    BOOL EcbEncrypt(const BYTE* pKey, int iKeyLen, const BYTE* pIn, BYTE* pOut, int iLen, int iOutSize)
    {
        INTER_AES_PARAM struAes = {};
        struAes.pInterface = m_facade.get();
        struAes.pInputBuf = const_cast<BYTE*>(pIn);
        struAes.iInputBufLen = iLen;
        struAes.pOutputBuf = pOut;
        struAes.iOutputBufLen = iOutSize;
        struAes.pKey = const_cast<BYTE*>(pKey);
        struAes.iKeyLen = iKeyLen;
        return Interim_EncryptByAesEcb(&struAes);
    }

    CoreLog m_log;
    Facade m_facade;
};

// A refused AES key leaves the previous one in force, and the call still succeeds with it. This
// differs from the RSA private key, where a refusal clears what was stored.
TEST_F(TAMEncryptTest, RefusedAesKeyKeepsThePreviousOne)
{
    BYTE abyKey[33], abyIn[16], abyFirst[16], abySecond[16];
    for (int i = 0; i < 33; ++i) {
        abyKey[i] = (BYTE)(0xA0 + i);
    }
    memset(abyIn, 0x5A, sizeof(abyIn));
    ASSERT_TRUE(EcbEncrypt(abyKey, 16, abyIn, abyFirst, 16, 16));
    BYTE abyOther[33];
    memset(abyOther, 0x11, sizeof(abyOther));
    // 33 bytes are one more than an AES-256 key. The bytes also differ from abyKey, so the equal
    // ciphertexts below can come from the old key alone.
    ASSERT_TRUE(EcbEncrypt(abyOther, 33, abyIn, abySecond, 16, 16));
    EXPECT_EQ(1, m_log.Count("CTAMEncrypt::SetAesCbcKey, pKey["));
    EXPECT_EQ(Hex(abyFirst, 16), Hex(abySecond, 16));
    // A fresh facade has no AES key: the operation fails instead of running with an empty one.
    Facade fresh(Interim_CreateTAMEncrypt());
    // Called on the object directly, since the flat function would set a key first.
    EXPECT_FALSE(fresh->AesEcbEncrypt(abyIn, 16, abySecond, 16));
}

TEST_F(TAMEncryptTest, AesRefusesOutputsSmallerThanTheBlocksWritten)
{
    BYTE abyKey[16] = {1}, abyIn[17] = {}, abyOut[32] = {};
    // 17 bytes take two blocks, so 32 bytes are written. The 16 offered here are refused, though
    // they would hold most of the data, and the 32 offered next are enough.
    EXPECT_FALSE(EcbEncrypt(abyKey, 16, abyIn, abyOut, 17, 16));
    EXPECT_EQ(1, m_log.Count("CTAMEncrypt::AesEcbEncrypt, Output Buf no enough"));
    EXPECT_TRUE(EcbEncrypt(abyKey, 16, abyIn, abyOut, 17, 32));
    // Zero input is a parameter error and not an empty success, even with room in the output.
    EXPECT_FALSE(EcbEncrypt(abyKey, 16, abyIn, abyOut, 0, 32));
    EXPECT_EQ(1, m_log.Count("CTAMEncrypt::AesEcbEncrypt, Invalid Param"));
}

// CBC chains each block into the next, and a cipher call may leave its last block in the IV
// buffer. The facade has to start each call from the IV that was set: if the chain carried on, the
// second ciphertext would differ from the first and the decryption would give a wrong first block.
TEST_F(TAMEncryptTest, CbcKeepsTheSetIvAcrossCalls)
{
    BYTE abyKey[16] = {7}, abyIv[16] = {9}, abyIn[32] = {3}, abyA[32], abyB[32], abyBack[32];
    m_facade->SetAesCbcKey(abyKey, 16);
    m_facade->SetAesCbcIv(abyIv, 16);
    ASSERT_TRUE(m_facade->AesCbcEncrypt(abyIn, 32, abyA, 32));
    ASSERT_TRUE(m_facade->AesCbcEncrypt(abyIn, 32, abyB, 32));
    EXPECT_EQ(Hex(abyA, 32), Hex(abyB, 32));
    ASSERT_TRUE(m_facade->AesCbcDecrypt(abyA, 32, abyBack, 32));
    EXPECT_EQ(Hex(abyIn, 32), Hex(abyBack, 32));
}

TEST_F(TAMEncryptTest, SM4IvRuleDependsOnTheMode)
{
    BYTE abyKey[16] = {1}, abyIn[16] = {2}, abyOut[32] = {};
    // One record serves the whole test, and each later step changes the one or two fields it is
    // about.
    INTER_SM4_PARAM struSM4 = {};
    struSM4.pInterface = m_facade.get();
    struSM4.pInputBuf = abyIn;
    struSM4.iInputBufLen = 16;
    struSM4.pOutputBuf = abyOut;
    struSM4.iOutputBufLen = 32;
    struSM4.pKey = abyKey;
    struSM4.iKeyLen = 16;
    struSM4.mode = ENUM_SM4_MODE_ECB;
    EXPECT_TRUE(Interim_SM4(&struSM4, TRUE));
    // A full 16-byte block gets a block of padding, so the length comes back as 32.
    EXPECT_EQ(32, struSM4.iOutputBufLen);
    // The field is overwritten with the written length by a successful call, so it is set to the
    // room available again before the next one.
    struSM4.iOutputBufLen = 32;
    struSM4.mode = ENUM_SM4_MODE_OFB;
    // ECB above ran without an IV; OFB needs one, and the missing pointer with length 0 is
    // refused.
    EXPECT_FALSE(Interim_SM4(&struSM4, TRUE));
    EXPECT_EQ(1, m_log.Count("CTAMEncrypt::SM4, Invalid Param, pIv[NULL], iIvLen[0]"));
    struSM4.pKey = nullptr;
    // Back to ECB, so that the missing IV cannot be the reason and the refusal is about the key.
    struSM4.mode = ENUM_SM4_MODE_ECB;
    EXPECT_FALSE(Interim_SM4(&struSM4, TRUE));
    EXPECT_EQ(1, m_log.Count("CTAMEncrypt::SM4, Invalid Key Param"));
    EXPECT_FALSE(Interim_SM4(nullptr, TRUE));
}

// The private half of the pair does not leave the facade: the caller gets the public point,
// encrypts with it, and has to come back to the same facade to decrypt.
TEST_F(TAMEncryptTest, SM2PairStaysInTheFacade)
{
    BYTE abyCipher[256] = {};
    BYTE abyOut[64] = {};
    // Never generated: the all-zero private key does not decrypt.
    EXPECT_EQ(-1, m_facade->DecryptBySM2PrivateKey(abyCipher, 120, abyOut, sizeof(abyOut)));
    BYTE abyPub[65];
    int iPub = 0;
    // Stores the new private key in the facade and writes the 65-byte uncompressed point to the
    // caller.
    ASSERT_TRUE(Interim_GenerateSM2PublicKey(m_facade.get(), abyPub, &iPub));
    ASSERT_EQ(65, iPub);
    BYTE abyPlain[23];
    // The text has exactly 23 characters, so the array holds no terminating zero and is compared
    // by length.
    memcpy(abyPlain, "session key for the sm2", sizeof(abyPlain));
    INTER_SM2_PARAM struSM2 = {};
    struSM2.pInterface = m_facade.get();
    struSM2.pInputBuf = abyPlain;
    struSM2.iInputBufLen = (int)sizeof(abyPlain);
    struSM2.pOutputBuf = abyCipher;
    struSM2.iOutputBufLen = (int)sizeof(abyCipher);
    struSM2.pKey = abyPub;
    struSM2.iKeyLen = 65;
    ASSERT_TRUE(Interim_SM2(&struSM2, TRUE));
    // The output length enters as the 256 bytes of room and leaves as the ciphertext size, the 23
    // bytes of plaintext plus a fixed overhead. The decryption below needs this exact value as its
    // input length.
    ASSERT_EQ((int)sizeof(abyPlain) + SM2_CIPHER_OVERHEAD, struSM2.iOutputBufLen);
    EXPECT_EQ((int)sizeof(abyPlain),
              Interim_DecryptBySM2PrivateKey(m_facade.get(), abyCipher, struSM2.iOutputBufLen, abyOut, sizeof(abyOut)));
    EXPECT_EQ(0, memcmp(abyPlain, abyOut, sizeof(abyPlain)));
    // The flat function answers a null facade with 0, whereas the facade's own method answered a
    // failed decryption with -1.
    EXPECT_EQ(0, Interim_DecryptBySM2PrivateKey(nullptr, abyCipher, 10, abyOut, 10));
    EXPECT_EQ(1, m_log.Count("Interim_DecryptBySM2PrivateKey, Invalid Param, pInterface[0x0], iInputBufLen[10]"));
    // A key longer than the point is refused without running the cipher.
    struSM2.iKeyLen = 66;
    // Just the key length has changed since the successful call, so the refusal can have no other
    // cause.
    EXPECT_FALSE(Interim_SM2(&struSM2, TRUE));
    EXPECT_EQ(1, m_log.Count("CTAMEncrypt::SM2, Invalid Key Param"));
}

TEST_F(TAMEncryptTest, FlatFunctionsRefuseMissingRecords)
{
    // All zero, so the record itself is present but its facade pointer is null. The two calls
    // below tell a missing record from a missing facade.
    INTER_AES_PARAM struAes = {};
    EXPECT_FALSE(Interim_DecryptByAesCbc(nullptr));
    EXPECT_EQ(1, m_log.Count("Interim_DecryptByAesCbc, Invalid Param, lpAesParam[0x0]"));
    EXPECT_FALSE(Interim_DecryptByAesCbc(&struAes));
    // The pattern begins with the bracket that closes the field before, so it matches the line of
    // the second call and not that of the first, which has no pInterface field.
    EXPECT_EQ(1, m_log.Count("], pInterface[0x0]"));
    // Cleared so that the parameter error below can be traced to the call with the null length
    // pointer.
    CoreBase_SetLastError(0);
    BYTE abyKey[16];
    EXPECT_FALSE(Interim_GeneratePublicKey2048(m_facade.get(), abyKey, nullptr));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    // This facade has neither generated a pair nor been given a key. The logged key length of 0
    // shows that this is the reason for the refusal.
    EXPECT_FALSE(Interim_DecryptByPrivateKey(m_facade.get(), 128, abyKey, abyKey));
    EXPECT_EQ(1, m_log.Count("CTAMEncrypt::DecryptByPrivateKey, Invalid Param, dwPriKeyLen[0]"));
}

TEST_F(TAMEncryptTest, DestroyOfNullIsLoggedAndAsserted)
{
    // The counter outlives the test, so it starts from zero here, also when the test is repeated
    // in one process.
    s_iAsserts = 0;
    // Replaces the process-wide observer and keeps the former one, which goes back in place right
    // after the single call under test and before the checks.
    UTILS_ASSERT_OBSERVER fnOld = Utils_SetAssertObserver([] { s_iAsserts.fetch_add(1); });
    Interim_DestroyTAMEncrypt(nullptr);
    Utils_SetAssertObserver(fnOld);
    EXPECT_EQ(1, s_iAsserts.load());
    EXPECT_EQ(1, m_log.Count("Interim_DestroyTAMEncrypt, pEncrypt == NULL"));
}

// These functions take no facade: their keys come from the stores that the core itself holds, so
// both stores are asserted first.
TEST_F(TAMEncryptTest, StoreFunctionsAnswerFromTheCoresStores)
{
    ASSERT_NE(nullptr, GetCoreGlobalCtrl()->GetRSAEncrypt());
    BYTE abyPub[4096], abyPri[4096];
    int iPub = 0, iPri = 0;
    EXPECT_TRUE(Interim_GenerateRSAKey(abyPub, &iPub, abyPri, &iPri));
    EXPECT_GT(iPub, 0);
    EXPECT_GT(iPri, 0);

    ASSERT_NE(nullptr, GetCoreGlobalCtrl()->GetECDHEncrypt());
    BYTE abyEcPri[256], abyEcPub[256];
    INTER_ECDH_KEY struKey = {};
    struKey.pPriKeyBuf = abyEcPri;
    struKey.pPubKeyBuf = abyEcPub;
    // The two sizes tell the function how much room the caller's buffers have; the lengths in the
    // same record are filled in by the call.
    struKey.dwPriKeyBufSize = sizeof(abyEcPri);
    struKey.dwPubKeyBufSize = sizeof(abyEcPub);
    EXPECT_TRUE(Interim_GenerateECDHKey(TYPE_SECP_256_R1, &struKey));
    EXPECT_GT(struKey.dwPubKeyLen, 0u);
    // A missing record must be refused although the curve is valid.
    EXPECT_FALSE(Interim_GenerateECDHKey(TYPE_SECP_256_R1, nullptr));
}

/* ---------------------------------------------------------------- crypto provider */

struct ProviderCase {
    const char* szName;
    BYTE byCryptoType;
    // For AES, 0 fills with zeros and 1 writes the padding count into each padding byte. Other
    // values are refused. SM4 does not look at this field.
    BYTE byPaddingType;
    DWORD dwLen;
    // When FALSE, the test ends after checking the reported length and the log line, and
    // dwCipherLen is not used.
    BOOL bOk;
    DWORD dwCipherLen;   /* bytes written when bOk */
    DWORD dwReportedLen; /* *pOutputDataLen afterwards; 999 = not written */
    const char* szLine;  /* a line that must be logged, or "" */
};

class CryptoProviderTest : public ::testing::TestWithParam<ProviderCase> {
protected:
    CoreLog m_log;
};

// Encrypts one row, checks the reported length, the log line and any zero padding, then decrypts
// the output with the same record and compares the data.
TEST_P(CryptoProviderTest, EncryptPadsAsTheRowSays)
{
    ASSERT_TRUE(m_log.Started());
    const ProviderCase& row = GetParam();
    BYTE abyKey[16] = {0x2B}, abyIv[16] = {0x01};
    BYTE abyIn[64], abyOut[64] = {};
    // The whole buffer is filled and not just the data, so zeros found behind the data later can
    // come from Encrypt alone.
    memset(abyIn, 0xEE, sizeof(abyIn));
    // A value no row can produce, so an untouched length is told apart from a reported one.
    DWORD dwOutLen = 999;
    INTER_CRYPTO_PARAM struParam = {};
    struParam.byCryptoType = row.byCryptoType;
    struParam.dwIndex = 3;
    struParam.pKey = abyKey;
    struParam.pIv = abyIv;
    struParam.pInputData = abyIn;
    struParam.dwInputDataLen = row.dwLen;
    struParam.pOutputData = abyOut;
    struParam.dwOutputDataSize = sizeof(abyOut);
    struParam.pOutputDataLen = &dwOutLen;
    struParam.byPaddingType = row.byPaddingType;
    EXPECT_EQ(row.bOk, CCryptoProvider::Encrypt(&struParam));
    EXPECT_EQ(row.dwReportedLen, dwOutLen);
    if (row.szLine[0] != '\0') {
        EXPECT_EQ(1, m_log.Count(row.szLine)) << m_log.Dump("CCryptoProvider");
    }
    if (!row.bOk) {
        return;
    }
    if (row.byCryptoType == 0 && row.byPaddingType == 0) {
        // Zero padding is written into the caller's input buffer, so that buffer must be longer
        // than the data. For 5 bytes the zeros are at 5 to 15; for a full block of 16 they are at
        // 16 to 31.
        for (DWORD i = row.dwLen; i < row.dwCipherLen; ++i) {
            ASSERT_EQ(0, abyIn[i]) << i;
        }
    }
    BYTE abyBack[64] = {};
    DWORD dwBackLen = 999;
    // Output and input change places, while the cipher, key, IV and padding type stay as they were
    // for the encryption.
    struParam.pInputData = abyOut;
    struParam.dwInputDataLen = row.dwCipherLen;
    struParam.pOutputData = abyBack;
    struParam.pOutputDataLen = &dwBackLen;
    ASSERT_TRUE(CCryptoProvider::Decrypt(&struParam));
    // Zeros used as padding cannot be told from zeros in the data, so for AES with zero padding no
    // length is reported and the 999 stays. The other accepted rows report the length without
    // padding.
    EXPECT_EQ(row.byPaddingType == 0 && row.byCryptoType == 0 ? 999u : row.dwLen, dwBackLen);
    EXPECT_EQ(Hex(std::vector<unsigned char>(row.dwLen, 0xEE)), Hex(abyBack, row.dwLen));
}

// The two rows with crypto type 2 fix the order of the checks: with padding type 0 the crypto type
// is blamed, but with padding type 1 the refusal names the padding type.
INSTANTIATE_TEST_SUITE_P(Cases, CryptoProviderTest,
                         ::testing::Values(ProviderCase{"AesCountWholeBlock", 0, 1, 16, TRUE, 32, 32, ""},
                                           ProviderCase{"AesZeroFiveBytes", 0, 0, 5, TRUE, 16, 999, ""},
                                           ProviderCase{"AesZeroWholeBlockAddsZeros", 0, 0, 16, TRUE, 32, 999, ""},
                                           ProviderCase{"Sm4WholeBlock", 1, 0, 16, TRUE, 32, 32, ""},
                                           ProviderCase{"Sm4PaddingTypeIgnored", 1, 7, 16, TRUE, 32, 32, ""},
                                           ProviderCase{"AesPaddingTypeTwo", 0, 2, 5, FALSE, 0, 999,
                                                        "CCryptoProvider::Encrypt, Invalid Param, byPaddingType[2]"},
                                           ProviderCase{"CryptoTypeTwo", 2, 0, 5, FALSE, 0, 999,
                                                        "CCryptoProvider::Encrypt, Invalid Param, byCryptoType[2]"},
                                           ProviderCase{"CryptoTypeTwoCountPadding", 2, 1, 5, FALSE, 0, 999,
                                                        "CCryptoProvider::Encrypt, Invalid Param, byPaddingType[1]"},
                                           ProviderCase{"NoInput", 0, 1, 0, FALSE, 0, 999,
                                                        "CCryptoProvider::Encrypt, Invalid Param, pInputData["}),
                         [](const ::testing::TestParamInfo<ProviderCase>& info) {
                             return std::string(info.param.szName);
                         });

// Prepares a record for AES with count padding and leaves pIv null. CipherEndingIn then supplies a
// ciphertext with a chosen last plaintext byte, so a test can hand Decrypt padding that Encrypt
// would not write.
class CryptoProviderDecryptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_log.Started());
        m_struParam.pKey = m_abyKey;
        m_struParam.pInputData = m_abyIn;
        m_struParam.pOutputData = m_abyOut;
        m_struParam.dwOutputDataSize = sizeof(m_abyOut);
        // The record points into the fixture's own members, so m_dwOutLen shows directly whether
        // Decrypt reported a length.
        m_struParam.pOutputDataLen = &m_dwOutLen;
        m_struParam.byPaddingType = 1;
    }
    /* The AES-CBC ciphertext, under the given IV, of 16 bytes 0x41 whose last byte is byLast. */
    void CipherEndingIn(BYTE byLast)
    {
        // The encryption gets a copy of the IV, because the cipher call may change it in place and
        // Decrypt needs the original.
        BYTE abyIv[16];
        memcpy(abyIv, m_abyIvGiven, 16);
        BYTE abyPlain[16];
        memset(abyPlain, 0x41, 16);
        abyPlain[15] = byLast;
        // Goes to the crypto instance directly: 16 bytes in and 16 out, with no padding added, so
        // the last byte of the plaintext stays the one asked for.
        ASSERT_TRUE(CSSLTransInterfaceRef()->SSLTrans_AesCbcEncrypt(m_abyKey, abyPlain, m_abyIn, 16, 16, abyIv));
        m_struParam.pIv = m_abyIvGiven;
        m_struParam.dwInputDataLen = 16;
    }
    static Marlo::CSSLTransInterface* CSSLTransInterfaceRef() { return Interim_GetCryptionIns(); }

    CoreLog m_log;
    BYTE m_abyKey[16] = {0x10, 0x20};
    // The first byte is zero on purpose: an IV judged by its first byte would look as if it were
    // missing.
    BYTE m_abyIvGiven[16] = {0x00, 0x99, 0x98};
    BYTE m_abyIn[32] = {};
    BYTE m_abyOut[32] = {};
    DWORD m_dwOutLen = 999;
    INTER_CRYPTO_PARAM m_struParam = {};
};

// 20 leaves a remainder of 4 against the block size of 16. The length is refused on its own
// account, before the missing IV or the content of the input matters.
TEST_F(CryptoProviderDecryptTest, LengthOffTheBlockFailsFirst)
{
    m_struParam.dwInputDataLen = 20;
    EXPECT_FALSE(CCryptoProvider::Decrypt(&m_struParam));
    EXPECT_EQ(1, m_log.Count("CCryptoProvider::Decrypt, Invalid Param, dwInputDataLen[20]"));
}

// The last plaintext byte gives the number of padding bytes, each of which must hold the same
// value. 0 and 17 are outside 1 to 16. A 3 is in range, but the byte before it is 0x41, which is
// the 65 in the log line, found at the second position from the end.
TEST_F(CryptoProviderDecryptTest, BadCountPaddingIsCaught)
{
    const struct {
        const char* szName;
        BYTE byLast;
        const char* szLine;
    } aRows[] = {{"zero", 0, "Invalid byPaddingChar[0], dwInputDataLen[16]"},
                 {"seventeen", 17, "Invalid byPaddingChar[17], dwInputDataLen[16]"},
                 {"mismatch", 3, "byOtherChar[65] != byPaddingChar[3], dwInputDataLen[16], i[2]"}};
    for (const auto& row : aRows) {
        CipherEndingIn(row.byLast);
        EXPECT_FALSE(CCryptoProvider::Decrypt(&m_struParam)) << row.szName;
        EXPECT_EQ(1, m_log.Count(row.szLine)) << row.szName;
        // The length stays at 999 through all three rows, so a refused padding does not report a
        // length.
        EXPECT_EQ(999u, m_dwOutLen) << row.szName;
    }
}

TEST_F(CryptoProviderDecryptTest, GivenIvStartingWithZeroIsUsed)
{
    // The plaintext ends in a valid count block only under the given IV, not under the default one.
    CipherEndingIn(1);
    // Under another IV the last plaintext byte would differ from 1 if the IVs differ in that
    // place, so success depends on the right IV. The 1 stands for one byte of padding, which
    // leaves 15.
    ASSERT_TRUE(CCryptoProvider::Decrypt(&m_struParam)) << m_log.Dump("CCryptoProvider");
    EXPECT_EQ(15u, m_dwOutLen);
    EXPECT_EQ(Hex(std::vector<unsigned char>(15, 0x41)), Hex(m_abyOut, 15));
}

TEST(CryptoProviderThreads, CallsFromSeveralThreadsRunApart)
{
    CoreLog log;
    ASSERT_TRUE(log.Started());
    std::atomic<int> iGood{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 4; ++t) {
        // Each thread has its own key, IV, buffers and record, so the crypto instance behind the
        // provider is what the threads share.
        vecThreads.emplace_back([t, &iGood] {
            for (int i = 0; i < 20; ++i) {
                BYTE abyKey[16] = {(BYTE)t}, abyIv[16] = {(BYTE)i};
                BYTE abyIn[48], abyOut[48] = {}, abyBack[48] = {};
                // The fill value is different for each thread and round and at most 3 * 16 + 19 =
                // 67, so data mixed up between two calls would not compare equal.
                memset(abyIn, t * 16 + i, sizeof(abyIn));
                DWORD dwLen = 0, dwBack = 0;
                INTER_CRYPTO_PARAM struParam = {};
                // Even rounds use AES and odd ones SM4, so both ciphers are in use side by side.
                struParam.byCryptoType = (BYTE)(i & 1);
                struParam.pKey = abyKey;
                struParam.pIv = abyIv;
                struParam.pInputData = abyIn;
                // 20 bytes are padded to 32, which fits the 48-byte buffers for input and output.
                struParam.dwInputDataLen = 20;
                struParam.pOutputData = abyOut;
                struParam.dwOutputDataSize = sizeof(abyOut);
                struParam.pOutputDataLen = &dwLen;
                struParam.byPaddingType = 1;
                if (!CCryptoProvider::Encrypt(&struParam)) {
                    // A failed call is not reported from the thread; it is missing from the total
                    // below, where 4 threads with 20 rounds must give 80.
                    continue;
                }
                struParam.pInputData = abyOut;
                struParam.dwInputDataLen = dwLen;
                struParam.pOutputData = abyBack;
                struParam.pOutputDataLen = &dwBack;
                if (CCryptoProvider::Decrypt(&struParam) && dwBack == 20 && memcmp(abyBack, abyIn, 20) == 0) {
                    iGood.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : vecThreads) {
        th.join();
    }
    EXPECT_EQ(80, iGood.load());
}

// The length is 16 minus the remainder of the data length, so 15 bytes get 1, while 0 and 32 get a
// whole block. It is never 0, since Decrypt reads a count from the last byte. The first argument,
// here 0, 1 and 9, does not change the result.
TEST(CryptoProviderPaddingLen, IsOneToSixteen)
{
    EXPECT_EQ(16u, CCryptoProvider::CalcPaddingLen(0, 0));
    EXPECT_EQ(15u, CCryptoProvider::CalcPaddingLen(1, 1));
    EXPECT_EQ(1u, CCryptoProvider::CalcPaddingLen(9, 15));
    EXPECT_EQ(16u, CCryptoProvider::CalcPaddingLen(1, 32));
}

} // namespace
