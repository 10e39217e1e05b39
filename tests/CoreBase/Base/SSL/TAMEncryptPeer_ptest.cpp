// The crypto facade and the crypto provider against independent peers: ZEPA session-key packages of
// way 0 (python3-cryptography P-256 ECDH and AES-256-ECB) and way 3 (SM2-curve ECDH in plain integers,
// SM3, SM4-ECB), RSA key packages made with `openssl pkeyutl`, PKCS#7 CBC and zlib's crc32.
#include "SSLCryptoTestUtil.h"

#include "ComInterfaceCoreBase_Crypto.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "ComInterfaceCoreBase_Zlib.h"
#include "CryptoProvider.h"
#include "SSLCryptoParam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

using namespace ssl_test;
using Marlo::CCryptoProvider;
using Marlo::CSSLTransInterface;
using Marlo::CTamCryptInterface;

namespace {

// The command prefix for the peer script. It ends in a blank because the tests append a subcommand
// and its arguments directly.
const std::string PEER = std::string("/usr/bin/python3 ") + ZEPA_SOURCE_DIR + "/tests/peers/facade_peer.py ";

// Splits the peer's output at white space. Runs of blanks and the final newline give no empty
// fields, and empty output gives an empty vector, which the callers catch by asserting the number
// of fields before they index.
std::vector<std::string> Fields(const std::string& str)
{
    std::istringstream in(str);
    std::vector<std::string> vec;
    std::string strField;
    while (in >> strField) {
        vec.push_back(strField);
    }
    return vec;
}

// Lets the smart pointer hand the facade back through the function that pairs with
// Interim_CreateTAMEncrypt instead of deleting it directly.
struct FacadeDeleter {
    void operator()(CTamCryptInterface* p) const { Interim_DestroyTAMEncrypt(p); }
};
typedef std::unique_ptr<CTamCryptInterface, FacadeDeleter> Facade;

// Gives each test a started core, the shared crypto instance, a facade of its own and a scratch
// directory for the files exchanged with the openssl command.
class TAMEncryptPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_log.Started());
        // Borrowed: the core owns this instance, so the fixture does not destroy it.
        m_p = Interim_GetCryptionIns();
        ASSERT_NE(nullptr, m_p);
        m_facade.reset(Interim_CreateTAMEncrypt());
        ASSERT_NE(nullptr, m_facade.get());
        ASSERT_TRUE(m_dir.Make("facadepeer"));
    }
    std::string Path(const std::string& strName) const { return m_dir.Path(strName); }
    void Write(const std::string& strName, const Bytes& vec) const { m_dir.Write(strName, vec); }
    Bytes Read(const std::string& strName) const { return m_dir.Read(strName); }
    /* A fresh RSA key of iBits as DER RSAPrivateKey, and the link key encrypted to it by openssl pkeyutl. */
    void RSAPackage(int iBits, const Bytes& vecLinkKey, Bytes& vecPriDer, Bytes& vecCipher)
    {
        const std::string strKey = Path("rsa" + std::to_string(iBits) + ".pem");
        // Must be on disk before the command line runs, as pkeyutl reads the plaintext from this
        // file.
        Write("link.bin", vecLinkKey);
        // Three steps joined by &&, so a failed one stops the rest: make the key, write it as
        // traditional DER, which is the PKCS#1 form and not PKCS#8, and encrypt the link key with
        // PKCS#1 padding. Naming the padding keeps the package independent of the tool's default.
        RunShell("openssl genrsa -out " + strKey + " " + std::to_string(iBits) + " 2>/dev/null && openssl rsa -in " +
                 strKey + " -traditional -outform DER -out " + Path("pri.der") +
                 " 2>/dev/null && openssl pkeyutl -encrypt -inkey " + strKey + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                 Path("link.bin") + " -out " + Path("cipher.bin"));
        vecPriDer = Read("pri.der");
        vecCipher = Read("cipher.bin");
    }

    // Members are destroyed in reverse order, so the scratch directory and the facade go before
    // m_log.
    CoreLog m_log;
    CSSLTransInterface* m_p = nullptr;
    Facade m_facade;
    CScratchDir m_dir;
};

/* ---------------------------------------------------------------- ZEPA key unwraps */

TEST_F(TAMEncryptPeerTest, Way0SessionKeyUnwrapsWithAes256Ecb)
{
    // The peer plays the device and prints four hex fields: the private key for this side, the
    // device's public key, the wrapped session key and the session key expected after unwrapping.
    const std::vector<std::string> vecF = Fields(RunShell(PEER + "way0"));
    ASSERT_EQ(4u, vecF.size());
    Bytes vecPri = Unhex(vecF[0]);
    const Bytes vecDevPub = Unhex(vecF[1]), vecWrapped = Unhex(vecF[2]), vecSessionKey = Unhex(vecF[3]);
    // A P-256 public key in DER SubjectPublicKeyInfo form has 91 bytes: 26 of header and the
    // 65-byte uncompressed point.
    ASSERT_EQ(91u, vecDevPub.size());
    // The session record keeps the key in a 512-byte buffer, zero-filled behind it.
    vecPri.resize(512, 0);
    // The whole 512-byte buffer is passed as the private key length below, so the key parser has
    // to find the end of the DER structure by itself and ignore the zeros.
    BYTE abySecret[256] = {};
    DWORD dwSecret = sizeof(abySecret);
    ASSERT_TRUE(m_p->SSLTrans_ECCDHComputeShareKey(TYPE_SECP_256_R1, abySecret, &dwSecret, vecPri.data(), 512,
                                                   vecDevPub.data(), (int)vecDevPub.size()));
    // The unwrap uses the first 32 bytes of the secret as its AES-256 key, so fewer would leave
    // part of the key unset.
    ASSERT_GE(dwSecret, 32u);
    BYTE abyArea[64] = {};
    INTER_AES_PARAM struAes = {};
    struAes.pInterface = m_facade.get();
    // The record has non-const pointers for input and output alike, hence the cast.
    struAes.pInputBuf = const_cast<BYTE*>(vecWrapped.data());
    struAes.iInputBufLen = 64;
    struAes.pOutputBuf = abyArea;
    struAes.iOutputBufLen = 64;
    struAes.pKey = abySecret;
    struAes.iKeyLen = 32;
    ASSERT_TRUE(Interim_DecryptByAesEcb(&struAes));
    // Four blocks are decrypted, but the session key is the first two; the 32 bytes behind it are
    // not compared.
    EXPECT_EQ(Hex(vecSessionKey), Hex(abyArea, 32));
    // A wrong K (one bit off) must not give the key.
    abySecret[0] ^= 1;
    // The record still points to abySecret, so the flipped bit takes effect without filling it
    // again. The call itself succeeds, because ECB has no integrity check: a wrong key shows in
    // the output alone.
    ASSERT_TRUE(Interim_DecryptByAesEcb(&struAes));
    EXPECT_NE(Hex(vecSessionKey), Hex(abyArea, 32));
}

TEST_F(TAMEncryptPeerTest, Way3SessionKeyUnwrapsWithSM3AndSM4Ecb)
{
    // Room for an uncompressed point, 1 + 32 + 32 bytes, and for a 32-byte scalar.
    BYTE abyPub[65], abyScalar[32];
    int iPub = 0, iScalar = 0;
    ASSERT_TRUE(m_p->SSLTrans_GenerateSM2Key(abyPub, &iPub, abyScalar, &iScalar));
    ASSERT_EQ(32, iScalar);
    // Here the key pair is made on this side and the scalar goes to the peer in hex. The peer
    // answers with the device's point, the wrapped key and the expected session key.
    const std::vector<std::string> vecF = Fields(RunShell(PEER + "way3 " + Hex(abyScalar, 32)));
    ASSERT_EQ(3u, vecF.size());
    const Bytes vecDevPoint = Unhex(vecF[0]), vecWrapped = Unhex(vecF[1]), vecSessionKey = Unhex(vecF[2]);
    // The key agreement takes a DER private key, so the bare scalar is wrapped first and then
    // zero-filled to 512 bytes, as in way 0.
    Bytes vecPri = EcPrivateDer(Bytes(abyScalar, abyScalar + 32));
    vecPri.resize(512, 0);
    BYTE abySecret[256] = {};
    DWORD dwSecret = sizeof(abySecret);
    ASSERT_TRUE(m_p->SSLTrans_ECDHComputeShareKey(TYPE_SECP_SM2, abySecret, &dwSecret, vecPri.data(), 512,
                                                  vecDevPoint.data(), 65));
    BYTE abyDigest[32];
    // The secret is not used as a key directly. SM3 runs over all dwSecret bytes of it, and the
    // first 16 of the 32 digest bytes become the SM4 key.
    ASSERT_TRUE(m_p->SSLTrans_SM3(abySecret, dwSecret, abyDigest));
    BYTE abyArea[64] = {};
    INTER_SM4_PARAM struSM4 = {};
    struSM4.pInterface = m_facade.get();
    struSM4.pInputBuf = const_cast<BYTE*>(vecWrapped.data());
    struSM4.iInputBufLen = 32;
    struSM4.pOutputBuf = abyArea;
    // Goes in as the room available and comes back as the length written. Two blocks are
    // decrypted, and the 16 reported afterwards show that the second one was padding and is taken
    // off.
    struSM4.iOutputBufLen = 32;
    struSM4.pKey = abyDigest;
    struSM4.iKeyLen = 16;
    struSM4.mode = ENUM_SM4_MODE_ECB;
    ASSERT_TRUE(Interim_SM4(&struSM4, FALSE));
    EXPECT_EQ(16, struSM4.iOutputBufLen);
    EXPECT_EQ(Hex(vecSessionKey), Hex(abyArea, 16));
}

/* ---------------------------------------------------------------- RSA with a given key */

struct RSARow {
    // Also the suffix of the test's name, so it has to be made of letters and digits.
    const char* szName;
    int iBits;
};

// The fixture is a gtest Test already, so just the parameter interface is added; TestWithParam
// would bring in a second Test base.
class TAMEncryptRSATest : public TAMEncryptPeerTest, public ::testing::WithParamInterface<RSARow> {};

TEST_P(TAMEncryptRSATest, PkeyutlPackageDecryptsWithTheGivenKey)
{
    const Bytes vecLinkKey = Unhex("00112233445566778899aabbccddeeff");
    Bytes vecPri, vecCipher;
    RSAPackage(GetParam().iBits, vecLinkKey, vecPri, vecCipher);
    // An RSA ciphertext is as long as the modulus: 128 bytes for 1024 bits, 256 for 2048 and 384
    // for 3072. An empty file from a failed command is caught here too.
    ASSERT_EQ((size_t)GetParam().iBits / 8, vecCipher.size());
    ASSERT_FALSE(vecPri.empty());
    // Sized like the ciphertext and not like the 16-byte link key; the comparison then takes the
    // first 16 bytes.
    Bytes vecOut(vecCipher.size(), 0);
    m_facade->SetPrivateKey(vecPri.data(), (DWORD)vecPri.size());
    ASSERT_TRUE(Interim_DecryptByPrivateKey(m_facade.get(), (int)vecCipher.size(), vecCipher.data(), vecOut.data()));
    EXPECT_EQ(Hex(vecLinkKey), Hex(vecOut.data(), 16));
    // A refused key replaces the good one: nothing is decrypted with a stale key.
    Bytes vecHuge(4096, 0x30);
    // At 4096 bytes this key is refused by SetPrivateKey itself. That call returns nothing here,
    // so the refusal is seen in the log and in the failing decryption.
    m_facade->SetPrivateKey(vecHuge.data(), (DWORD)vecHuge.size());
    EXPECT_EQ(1, m_log.Count("CTAMEncrypt::SetPrivateKey, Invalid Param"));
    EXPECT_FALSE(Interim_DecryptByPrivateKey(m_facade.get(), (int)vecCipher.size(), vecCipher.data(), vecOut.data()));
    // Puts the good key back and proves that it works, so the failure after the null key below
    // cannot be left over from the refused one.
    m_facade->SetPrivateKey(vecPri.data(), (DWORD)vecPri.size());
    ASSERT_TRUE(Interim_DecryptByPrivateKey(m_facade.get(), (int)vecCipher.size(), vecCipher.data(), vecOut.data()));
    // A null pointer with a length other than zero must also clear the stored key.
    m_facade->SetPrivateKey(nullptr, 100);
    EXPECT_FALSE(Interim_DecryptByPrivateKey(m_facade.get(), (int)vecCipher.size(), vecCipher.data(), vecOut.data()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, TAMEncryptRSATest,
                         ::testing::Values(RSARow{"Rsa1024SecureLink", 1024}, RSARow{"Rsa2048", 2048},
                                           RSARow{"Rsa3072", 3072}),
                         [](const ::testing::TestParamInfo<RSARow>& info) { return std::string(info.param.szName); });

// The opposite direction to the test above: the facade makes the pair, gives out the public half
// and keeps the private one, so no SetPrivateKey is needed before decrypting.
TEST_F(TAMEncryptPeerTest, GeneratedPublicKeyTakesAnOpensslCiphertext)
{
    BYTE abyPub[1024];
    int iPub = 0;
    ASSERT_TRUE(Interim_GeneratePublicKey(m_facade.get(), abyPub, &iPub));
    Write("pub.der", Bytes(abyPub, abyPub + iPub));
    Write("link.bin", Text("0123456789abcdef"));
    // The facade's public key is a bare PKCS#1 RSAPublicKey. The first command turns it into the
    // PEM public key that pkeyutl takes with -pubin.
    RunShell("openssl rsa -RSAPublicKey_in -inform DER -in " + Path("pub.der") + " -pubout -out " + Path("pub.pem") +
             " 2>/dev/null && openssl pkeyutl -encrypt -pubin -inkey " + Path("pub.pem") + " -in " + Path("link.bin") +
             " -out " + Path("cipher.bin"));
    const Bytes vecCipher = Read("cipher.bin");
    // 128 bytes mean that the generated pair has a 1024-bit modulus.
    ASSERT_EQ(128u, vecCipher.size());
    BYTE abyOut[128] = {};
    ASSERT_TRUE(Interim_DecryptByPrivateKey(m_facade.get(), 128, vecCipher.data(), abyOut));
    EXPECT_EQ("0123456789abcdef", std::string((const char*)abyOut, 16));
}

/* ---------------------------------------------------------------- provider against PKCS#7 */

struct ProviderRow {
    const char* szName;
    // Selects the cipher, 0 for AES and 1 for SM4; szAlg is the matching name passed to the peer.
    BYTE byCryptoType;
    const char* szAlg;
    size_t uLen;
    const char* szIv; /* empty: none given */
};

class CryptoProviderPeerTest : public TAMEncryptPeerTest, public ::testing::WithParamInterface<ProviderRow> {};

TEST_P(CryptoProviderPeerTest, MatchesPkcs7CbcAndDecryptsBack)
{
    const ProviderRow& row = GetParam();
    // Key and data are random for each run, so the expected ciphertext has to come from the peer
    // and cannot be a constant.
    Bytes vecKey(16), vecData(row.uLen);
    ASSERT_EQ(1, m_p->SSLTrans_RAND_Bytes(vecKey.data(), 16));
    if (row.uLen > 0) {
        ASSERT_EQ(1, m_p->SSLTrans_RAND_Bytes(vecData.data(), (int)row.uLen));
    }
    Bytes vecIv = Unhex(row.szIv);
    Bytes vecIn(vecData);
    // Leaves 16 bytes behind the data, the most that padding can add, because Encrypt may write
    // the padding into the input buffer. dwInputDataLen still gives the length without them.
    vecIn.resize(row.uLen + 16);
    Bytes vecOut(row.uLen + 16, 0);
    DWORD dwOutLen = 0;
    INTER_CRYPTO_PARAM struParam = {};
    struParam.byCryptoType = row.byCryptoType;
    struParam.dwIndex = 7;
    struParam.pKey = vecKey.data();
    // A null pointer asks for the provider's default IV; an empty vector's data() is not sure to
    // be null, so the choice is spelled out.
    struParam.pIv = vecIv.empty() ? nullptr : vecIv.data();
    struParam.pInputData = vecIn.data();
    struParam.dwInputDataLen = (DWORD)row.uLen;
    struParam.pOutputData = vecOut.data();
    struParam.dwOutputDataSize = (DWORD)vecOut.size();
    struParam.pOutputDataLen = &dwOutLen;
    struParam.byPaddingType = 1;
    ASSERT_TRUE(CCryptoProvider::Encrypt(&struParam));
    // For 21 bytes the padding is 11 and the ciphertext 32 long; for 16 bytes a whole block is
    // added, giving 32 as well.
    const DWORD dwCipherLen = (DWORD)row.uLen + CCryptoProvider::CalcPaddingLen(1, (DWORD)row.uLen);
    ASSERT_EQ(dwCipherLen, dwOutLen);
    // The peer needs an explicit IV, so the rows on the default IV are checked by the round trip
    // below and not against the peer.
    if (!vecIv.empty()) {
        EXPECT_EQ(RunShell(PEER + "cbc " + row.szAlg + " " + Hex(vecKey) + " " + Hex(vecIv) + " " + Hex(vecData)),
                  Hex(vecOut.data(), dwOutLen));
    }
    Bytes vecPlain(dwCipherLen, 0);
    // The copy keeps the cipher, key, IV and padding type, and its pOutputDataLen still points to
    // dwOutLen. That is why dwOutLen is cleared before the call: the ciphertext length must not
    // linger there.
    INTER_CRYPTO_PARAM struBack = struParam;
    struBack.pInputData = vecOut.data();
    struBack.dwInputDataLen = dwCipherLen;
    struBack.pOutputData = vecPlain.data();
    struBack.dwOutputDataSize = dwCipherLen;
    dwOutLen = 0;
    ASSERT_TRUE(CCryptoProvider::Decrypt(&struBack));
    // Decrypt reports the length with the padding taken off, so the 32 bytes of the 21-byte row
    // come back as 21.
    ASSERT_EQ(row.uLen, dwOutLen);
    EXPECT_EQ(Hex(vecData), Hex(vecPlain.data(), row.uLen));
}

// The lengths lie on both sides of the block limit: 1 and 15 fill up a block, and 16 needs a
// second one. The IVs with a zero first byte make sure that such an IV is not mistaken for a
// missing one.
INSTANTIATE_TEST_SUITE_P(
    Rows, CryptoProviderPeerTest,
    ::testing::Values(ProviderRow{"AesOneByte", 0, "aes", 1, "0f0e0d0c0b0a09080706050403020100"},
                      ProviderRow{"AesFifteen", 0, "aes", 15, "a1a2a3a4a5a6a7a8a9aaabacadaeafa0"},
                      ProviderRow{"AesWholeBlockAddsABlock", 0, "aes", 16, "0102030405060708090a0b0c0d0e0f10"},
                      ProviderRow{"AesLong", 0, "aes", 1000, "ffeeddccbbaa99887766554433221100"},
                      ProviderRow{"AesIvStartingWithZero", 0, "aes", 40, "00aabbccddeeff112233445566778899"},
                      ProviderRow{"AesDefaultIv", 0, "aes", 21, ""},
                      ProviderRow{"Sm4OneByte", 1, "sm4", 1, "0f0e0d0c0b0a09080706050403020100"},
                      ProviderRow{"Sm4WholeBlock", 1, "sm4", 16, "0102030405060708090a0b0c0d0e0f10"},
                      ProviderRow{"Sm4IvStartingWithZero", 1, "sm4", 77, "00112233445566778899aabbccddeeff"},
                      ProviderRow{"Sm4DefaultIv", 1, "sm4", 33, ""}),
    [](const ::testing::TestParamInfo<ProviderRow>& info) { return std::string(info.param.szName); });

/* ---------------------------------------------------------------- CRC-32 */

TEST_F(TAMEncryptPeerTest, Crc32MatchesZlibIncludingChained)
{
    // The start value of the chained row is the CRC-32 of "123456789", the data of the first row,
    // so its result must equal one CRC over both texts in sequence.
    const struct {
        const char* szName;
        DWORD dwInit;
        Bytes vecData;
    } aRows[] = {{"check", 0, Text("123456789")},
                 {"chained", 0xCBF43926u, Text("more")},
                 {"zeros", 0, Bytes(134, 0)},
                 {"binary", 12345, Unhex("ff00ff00deadbeef0102")}};
    for (const auto& row : aRows) {
        DWORD dwCrc = 0;
        ASSERT_TRUE(Interim_CRC32(row.dwInit, row.vecData.data(), (DWORD)row.vecData.size(), &dwCrc)) << row.szName;
        // The peer takes the start value in decimal and the data in hex, and prints the CRC in
        // decimal, hence the string comparison.
        EXPECT_EQ(RunShell(PEER + "crc " + std::to_string(row.dwInit) + " " + Hex(row.vecData)), std::to_string(dwCrc))
            << row.szName;
    }
}

} // namespace
