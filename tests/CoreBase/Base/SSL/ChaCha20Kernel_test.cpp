// The vector ChaCha20 kernel gives EVP_chacha20's bytes for every length its batches split at (one
// to sixteen, sixteen plus eight, several batches and partial last blocks), in place and apart, and
// across the 32-bit block counter's wrap, where OpenSSL carries into the second counter word only.
#include "SSLCryptoTestUtil.h"

#include "ChaCha20Kernel.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ssl_test;
using Marlo::COpenSSLAPI;

namespace {

/* What EVP_chacha20 of the loaded library makes of pIn under the key and 16-byte counter block. */
Bytes EvpChaCha20(const Bytes& vecKey, const BYTE* pBlock, const Bytes& vecIn)
{
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    EVP_CIPHER_CTX* pCtx = pAPI->Call<Marlo::ENUM_OPENSSL_EVP_CIPHER_CTX_new>((EVP_CIPHER_CTX*)nullptr);
    const EVP_CIPHER* pCipher = pAPI->Call<Marlo::ENUM_OPENSSL_EVP_chacha20>((const EVP_CIPHER*)nullptr);
    Bytes vecOut(vecIn.size());
    int iOut = 0;
    bool bOk = pCtx != nullptr && pCipher != nullptr &&
               pAPI->Call<Marlo::ENUM_OPENSSL_EVP_EncryptInit_ex>(0, pCtx, pCipher, (ENGINE*)nullptr, vecKey.data(),
                                                                  pBlock) == 1 &&
               pAPI->Call<Marlo::ENUM_OPENSSL_EVP_EncryptUpdate>(0, pCtx, vecOut.data(), &iOut, vecIn.data(),
                                                                 (int)vecIn.size()) == 1 &&
               iOut == (int)vecIn.size();
    if (pCtx != nullptr) {
        pAPI->CallVoid<Marlo::ENUM_OPENSSL_EVP_CIPHER_CTX_free>(pCtx);
    }
    return bOk ? vecOut : Bytes();
}

Bytes Pattern(size_t uLen, unsigned uSeed)
{
    Bytes v(uLen);
    for (size_t i = 0; i < uLen; ++i) {
        v[i] = (BYTE)((i * 197u + uSeed * 31u + (i >> 5)) & 0xFF);
    }
    return v;
}

class ChaCha20KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_log.Started());
        /* the crypto instance loads the library the reference runs on */
        ASSERT_NE(nullptr, Interim_GetCryptionIns());
        if (!Marlo::ChaCha20Kernel_Available()) {
            GTEST_SKIP() << "this processor lacks AVX-512: the slot runs on EVP";
        }
    }
    CoreLog m_log;
};

TEST_F(ChaCha20KernelTest, EveryLengthMatchesEvpInPlaceAndApart)
{
    struct Row {
        const char* szName;
        DWORD dwCounterWord; /* state word 12, little-endian in the block's first four bytes */
        DWORD dwSecondWord;  /* state word 13 */
    } const rows[] = {
        {"counter 0 (what the stream ways pass)", 0, 0x00000000},
        {"counter 1", 1, 0x11223344},
        {"counter bytes 0xFE (the counter 254 mod 255)", 0xFEFEFEFE, 0x01020304},
        {"wrap inside the first batch, carry into word 13", 0xFFFFFFFA, 0x0000FFFF},
        {"wrap with word 13 at its top: no carry beyond it", 0xFFFFFFF1, 0xFFFFFFFF},
    };
    const size_t auLen[] = {1,    63,   64,   65,   127,  448,  511,  512,  513,  575,  1023, 1024,
                            1025, 1400, 1408, 1535, 1536, 1537, 2047, 2148, 2560, 4097, 16384};
    const Bytes vecKey = Pattern(32, 7);
    for (const Row& row : rows) {
        BYTE abyBlock[16];
        memcpy(abyBlock, &row.dwCounterWord, 4);
        memcpy(abyBlock + 4, &row.dwSecondWord, 4);
        memcpy(abyBlock + 8, "\x5a\xa5\x01\x80\x7f\x00\xff\x10", 8);
        for (size_t uLen : auLen) {
            SCOPED_TRACE(std::string(row.szName) + ", " + std::to_string(uLen) + " bytes");
            const Bytes vecIn = Pattern(uLen, (unsigned)uLen);
            const Bytes vecWant = EvpChaCha20(vecKey, abyBlock, vecIn);
            ASSERT_EQ(uLen, vecWant.size());
            /* a guard byte behind the output shows no write past uLen */
            Bytes vecOut(uLen + 1, 0xC3);
            Marlo::ChaCha20Kernel_Xor(vecOut.data(), vecIn.data(), uLen, vecKey.data(), abyBlock);
            EXPECT_EQ(0xC3, vecOut[uLen]);
            vecOut.resize(uLen);
            EXPECT_EQ(Hex(vecWant), Hex(vecOut));
            Bytes vecInPlace = vecIn;
            Marlo::ChaCha20Kernel_Xor(vecInPlace.data(), vecInPlace.data(), uLen, vecKey.data(), abyBlock);
            EXPECT_EQ(vecWant, vecInPlace) << "in place";
        }
    }
}

TEST_F(ChaCha20KernelTest, AnUnalignedBufferAndAZeroLengthAreHandled)
{
    const Bytes vecKey = Pattern(32, 3);
    BYTE abyBlock[16] = {0};
    memcpy(abyBlock + 4, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12);
    const Bytes vecIn = Pattern(1403, 9);
    const Bytes vecWant = EvpChaCha20(vecKey, abyBlock, Bytes(vecIn.begin() + 3, vecIn.end()));
    ASSERT_EQ(1400u, vecWant.size());
    Bytes vecOut(1405, 0);
    Marlo::ChaCha20Kernel_Xor(vecOut.data() + 5, vecIn.data() + 3, 1400, vecKey.data(), abyBlock);
    EXPECT_EQ(vecWant, Bytes(vecOut.begin() + 5, vecOut.end()));
    Bytes vecUntouched(4, 0x77);
    Marlo::ChaCha20Kernel_Xor(vecUntouched.data(), vecIn.data(), 0, vecKey.data(), abyBlock);
    EXPECT_EQ(Bytes(4, 0x77), vecUntouched);
}

} // namespace
