// The ChaCha20 and SM4 slots keep their cipher contexts between calls: eight threads on the one shared
// instance, each call with a key, nonce or IV of its own and the modes interleaved, must get exactly
// what a fresh object gives for the same input (no key, IV, counter or padding state carried over from
// an earlier call, no context handed to two callers at once).
#include "SSLCryptoTestUtil.h"

#include "ComInterfaceCoreBase_SSL.h"
#include "SSLCryptoParam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace ssl_test;
using Marlo::CSSLTransInterface;

namespace {

enum Op { CHACHA20, SM4_OFB_ENC, SM4_OFB_DEC, SM4_CBC_ENC, SM4_CBC_DEC, SM4_CTR_ENC, SM4_ECB_ENC, OP_COUNT };

struct Call {
    Op op;
    Bytes key, iv, in;
};

Bytes Pattern(size_t uLen, unsigned uSeed)
{
    Bytes v(uLen);
    for (size_t i = 0; i < uLen; ++i) {
        v[i] = (BYTE)((i * 131u + uSeed * 7919u + (i >> 3) * uSeed) & 0xFF);
    }
    return v;
}

/* The call's output, empty when the slot failed. */
Bytes CallSlot(CSSLTransInterface* p, const Call& c)
{
    Bytes out(c.in.size() + 32);
    if (c.op == CHACHA20) {
        int iOut = 0;
        if (!p->SSLTrans_ChaCha20(out.data(), &iOut, c.in.data(), (DWORD)c.in.size(), c.key.data(), 0, c.iv.data())) {
            return Bytes();
        }
        out.resize((size_t)iOut);
        return out;
    }
    static const DWORD s_adwMode[OP_COUNT] = {0,
                                              ENUM_SM4_MODE_OFB,
                                              ENUM_SM4_MODE_OFB,
                                              ENUM_SM4_MODE_CBC,
                                              ENUM_SM4_MODE_CBC,
                                              ENUM_SM4_MODE_CTR,
                                              ENUM_SM4_MODE_ECB};
    INTER_SM4_PARAM st;
    memset(&st, 0, sizeof(st));
    st.pInputBuf = const_cast<BYTE*>(c.in.data());
    st.iInputBufLen = (int)c.in.size();
    st.pOutputBuf = out.data();
    st.iOutputBufLen = (int)out.size();
    st.pKey = const_cast<BYTE*>(c.key.data());
    st.iKeyLen = (int)c.key.size();
    st.pIv = const_cast<BYTE*>(c.iv.data());
    st.iIvLen = (int)c.iv.size();
    st.mode = s_adwMode[c.op];
    const BOOL bEncrypt = c.op != SM4_OFB_DEC && c.op != SM4_CBC_DEC;
    if (!p->SSLTrans_SM4(&st, bEncrypt)) {
        return Bytes();
    }
    out.resize((size_t)st.iOutputBufLen);
    return out;
}

Call MakeCall(unsigned uIndex)
{
    Call c;
    c.op = (Op)(uIndex % OP_COUNT);
    c.key = Pattern(c.op == CHACHA20 ? 32 : 16, uIndex + 1);
    c.iv = Pattern(c.op == CHACHA20 ? 12 : 16, uIndex + 1000);
    // lengths off the block size too, so padding and partial blocks are left behind in a context
    c.in = Pattern(c.op == SM4_CBC_DEC ? 64 : 1 + (uIndex * 37) % 1500, uIndex + 5000);
    return c;
}

} // namespace

TEST(CipherCtxCache, InterleavedCallsOnTheSharedInstanceMatchAFreshObject)
{
    CoreLog log;
    ASSERT_TRUE(log.Started());
    CSSLTransInterface* pShared = Interim_GetCryptionIns();
    ASSERT_NE(nullptr, pShared);
    const unsigned THREADS = 8, CALLS = 300;
    std::vector<Call> vecCalls;
    std::vector<Bytes> vecExpected;
    for (unsigned i = 0; i < THREADS * CALLS; ++i) {
        vecCalls.push_back(MakeCall(i));
    }
    // A CBC decryption of a ciphertext made here, so its padding checks.
    for (Call& c : vecCalls) {
        if (c.op == SM4_CBC_DEC) {
            Call enc = c;
            enc.op = SM4_CBC_ENC;
            CSSLTransInterface* pFresh = Interim_CreateSSLTransEx(0);
            ASSERT_NE(nullptr, pFresh);
            c.in = CallSlot(pFresh, enc);
            Interim_DestroySSLTrans(pFresh);
            ASSERT_FALSE(c.in.empty());
        }
    }
    for (const Call& c : vecCalls) {
        CSSLTransInterface* pFresh = Interim_CreateSSLTransEx(0);
        ASSERT_NE(nullptr, pFresh);
        vecExpected.push_back(CallSlot(pFresh, c));
        Interim_DestroySSLTrans(pFresh);
        ASSERT_FALSE(vecExpected.back().empty()) << "op " << (int)c.op;
    }
    std::atomic<int> iWrong{0};
    std::vector<std::thread> vecThreads;
    for (unsigned t = 0; t < THREADS; ++t) {
        vecThreads.emplace_back([&, t] {
            for (unsigned i = 0; i < CALLS; ++i) {
                // each thread walks the whole table from its own place, so every op meets every other
                size_t uIndex = (t * CALLS + i * 7) % vecCalls.size();
                if (CallSlot(pShared, vecCalls[uIndex]) != vecExpected[uIndex]) {
                    ++iWrong;
                }
            }
        });
    }
    for (std::thread& th : vecThreads) {
        th.join();
    }
    EXPECT_EQ(0, iWrong.load());
    // and one thread again, alternating two keys on the same op: nothing of the last key stays
    for (unsigned i = 0; i < 50; ++i) {
        size_t uIndex = (i % 2) * OP_COUNT;
        EXPECT_EQ(CallSlot(pShared, vecCalls[uIndex]), vecExpected[uIndex]) << i;
    }
}
