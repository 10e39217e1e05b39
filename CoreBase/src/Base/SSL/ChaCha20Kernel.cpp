/* The ChaCha20 keystream on AVX-512: sixteen blocks at once in 512-bit registers (one block per lane),
 * eight in 256-bit registers for a short tail (beside sixteen, their rounds interleaved, for a piece of
 * 1025 to 1536 bytes), transposed back to byte order and XORed into the output.
 *
 * Why our own: the EVP interface costs a context init per call and a second keystream call for a
 * partial last block, about as much as the cipher itself for a 1400-byte media piece. The block
 * function is RFC 8439's; the tests hold it to EVP_chacha20, python3-cryptography and `openssl enc`. */
#include "ChaCha20Kernel.h"

#include <string.h>

#if defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
/* GCC 12's AVX-512 intrinsics pass a self-initialised "undefined" vector that -Wuninitialized flags in
 * its own header */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#endif

namespace Marlo {

#if defined(__x86_64__)

namespace {

const size_t BLOCK_LEN = 64;
const size_t WIDE_LANES = 16;
const size_t NARROW_LANES = 8;

#define CHACHA_TARGET __attribute__((target("avx512f,avx512vl")))
/* The fixed loops over state words unrolled, so their arrays stay in registers. */
#define CHACHA_UNROLL _Pragma("GCC unroll 16")

uint32_t Load32(const uint8_t* p)
{
    uint32_t v; /* x86-64 is little-endian, the byte order of the state words */
    memcpy(&v, p, sizeof(v));
    return v;
}

void InitState(uint32_t* pState, const uint8_t* pKey, const uint8_t* pBlock)
{
    pState[0] = 0x61707865; /* "expand 32-byte k" */
    pState[1] = 0x3320646e;
    pState[2] = 0x79622d32;
    pState[3] = 0x6b206574;
    CHACHA_UNROLL
    for (int i = 0; i < 8; ++i) {
        pState[4 + i] = Load32(pKey + 4 * i);
    }
    CHACHA_UNROLL
    for (int i = 0; i < 4; ++i) {
        pState[12 + i] = Load32(pBlock + 4 * i);
    }
}

/* XOR of the last, partial block through a stack copy of its keystream. */
void XorPartial(uint8_t* pOut, const uint8_t* pIn, const uint8_t* pStream, size_t uLen)
{
    for (size_t i = 0; i < uLen; ++i) {
        pOut[i] = (uint8_t)(pIn[i] ^ pStream[i]);
    }
}

#define CHACHA_QR(ADD, XOR, ROL, a, b, c, d)                                                                           \
    do {                                                                                                               \
        a = ADD(a, b);                                                                                                 \
        d = ROL(XOR(d, a), 16);                                                                                        \
        c = ADD(c, d);                                                                                                 \
        b = ROL(XOR(b, c), 12);                                                                                        \
        a = ADD(a, b);                                                                                                 \
        d = ROL(XOR(d, a), 8);                                                                                         \
        c = ADD(c, d);                                                                                                 \
        b = ROL(XOR(b, c), 7);                                                                                         \
    } while (0)

#define CHACHA_ROUND(ADD, XOR, ROL, x)                                                                                 \
    do {                                                                                                               \
        CHACHA_QR(ADD, XOR, ROL, x[0], x[4], x[8], x[12]);                                                             \
        CHACHA_QR(ADD, XOR, ROL, x[1], x[5], x[9], x[13]);                                                             \
        CHACHA_QR(ADD, XOR, ROL, x[2], x[6], x[10], x[14]);                                                            \
        CHACHA_QR(ADD, XOR, ROL, x[3], x[7], x[11], x[15]);                                                            \
        CHACHA_QR(ADD, XOR, ROL, x[0], x[5], x[10], x[15]);                                                            \
        CHACHA_QR(ADD, XOR, ROL, x[1], x[6], x[11], x[12]);                                                            \
        CHACHA_QR(ADD, XOR, ROL, x[2], x[7], x[8], x[13]);                                                             \
        CHACHA_QR(ADD, XOR, ROL, x[3], x[4], x[9], x[14]);                                                             \
    } while (0)

#define CHACHA_ROUND16(x) CHACHA_ROUND(_mm512_add_epi32, _mm512_xor_si512, _mm512_rol_epi32, x)
#define CHACHA_ROUND8(x) CHACHA_ROUND(_mm256_add_epi32, _mm256_xor_si256, _mm256_rol_epi32, x)

#define CHACHA_INLINE CHACHA_TARGET inline __attribute__((always_inline))

/* The block counters of sixteen or eight lanes. */
CHACHA_INLINE __m512i Counters16(uint32_t dwCounter)
{
    return _mm512_add_epi32(_mm512_set1_epi32((int)dwCounter),
                            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

CHACHA_INLINE __m256i Counters8(uint32_t dwCounter)
{
    return _mm256_add_epi32(_mm256_set1_epi32((int)dwCounter), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

/* Sixteen blocks' states, one block per lane, from block counter dwCounter. */
CHACHA_INLINE void Setup16(__m512i* x, const uint32_t* pState, uint32_t dwCounter)
{
    CHACHA_UNROLL
    for (int i = 0; i < 16; ++i) {
        x[i] = _mm512_set1_epi32((int)pState[i]);
    }
    x[12] = Counters16(dwCounter);
}

/* Adds the input state, transposes to byte order and XORs uLen bytes (1 to 1024) into pOut. */
CHACHA_INLINE void Finish16(uint8_t* pOut, const uint8_t* pIn, size_t uLen, __m512i* x, const uint32_t* pState,
                            uint32_t dwCounter)
{
    CHACHA_UNROLL
    for (int i = 0; i < 16; ++i) {
        x[i] = _mm512_add_epi32(x[i], i == 12 ? Counters16(dwCounter) : _mm512_set1_epi32((int)pState[i]));
    }
    /* x[w] holds word w of every block; o[b] becomes block b. Words are interleaved in pairs, then in
     * fours; u[4g + m] then holds, in its 128-bit lane k, words 4g..4g+3 of block 4k + m. */
    __m512i t[16], u[16], o[16];
    CHACHA_UNROLL
    for (int p = 0; p < 8; ++p) {
        t[2 * p] = _mm512_unpacklo_epi32(x[2 * p], x[2 * p + 1]);
        t[2 * p + 1] = _mm512_unpackhi_epi32(x[2 * p], x[2 * p + 1]);
    }
    CHACHA_UNROLL
    for (int g = 0; g < 4; ++g) {
        u[4 * g] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
    CHACHA_UNROLL
    for (int m = 0; m < 4; ++m) {
        /* a 4x4 transpose of 128-bit lanes across the four word groups */
        __m512i v0 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);
        __m512i v1 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xEE);
        __m512i v2 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
        __m512i v3 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xEE);
        o[m] = _mm512_shuffle_i32x4(v0, v2, 0x88);
        o[4 + m] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
        o[8 + m] = _mm512_shuffle_i32x4(v1, v3, 0x88);
        o[12 + m] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
    }
    size_t uFull = uLen / BLOCK_LEN;
    for (size_t b = 0; b < uFull; ++b) {
        __m512i in = _mm512_loadu_si512(pIn + b * BLOCK_LEN);
        _mm512_storeu_si512(pOut + b * BLOCK_LEN, _mm512_xor_si512(in, o[b]));
    }
    if (uLen % BLOCK_LEN != 0) {
        alignas(64) uint8_t abyStream[BLOCK_LEN];
        _mm512_store_si512(abyStream, o[uFull]);
        XorPartial(pOut + uFull * BLOCK_LEN, pIn + uFull * BLOCK_LEN, abyStream, uLen % BLOCK_LEN);
        _mm512_store_si512(abyStream, _mm512_setzero_si512());
    }
}

CHACHA_INLINE void Setup8(__m256i* x, const uint32_t* pState, uint32_t dwCounter)
{
    CHACHA_UNROLL
    for (int i = 0; i < 16; ++i) {
        x[i] = _mm256_set1_epi32((int)pState[i]);
    }
    x[12] = Counters8(dwCounter);
}

/* As Finish16 for eight blocks (uLen 1 to 512): a block is then the low or high lanes of u[m],
 * u[4 + m] (words 0-7) and of u[8 + m], u[12 + m] (words 8-15). */
CHACHA_INLINE void Finish8(uint8_t* pOut, const uint8_t* pIn, size_t uLen, __m256i* x, const uint32_t* pState,
                           uint32_t dwCounter)
{
    CHACHA_UNROLL
    for (int i = 0; i < 16; ++i) {
        x[i] = _mm256_add_epi32(x[i], i == 12 ? Counters8(dwCounter) : _mm256_set1_epi32((int)pState[i]));
    }
    __m256i t[16], u[16], o[16]; /* o[2b], o[2b + 1]: the two halves of block b */
    CHACHA_UNROLL
    for (int p = 0; p < 8; ++p) {
        t[2 * p] = _mm256_unpacklo_epi32(x[2 * p], x[2 * p + 1]);
        t[2 * p + 1] = _mm256_unpackhi_epi32(x[2 * p], x[2 * p + 1]);
    }
    CHACHA_UNROLL
    for (int g = 0; g < 4; ++g) {
        u[4 * g] = _mm256_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
    CHACHA_UNROLL
    for (int m = 0; m < 4; ++m) {
        o[2 * m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x20);
        o[2 * m + 1] = _mm256_permute2x128_si256(u[8 + m], u[12 + m], 0x20);
        o[2 * (4 + m)] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x31);
        o[2 * (4 + m) + 1] = _mm256_permute2x128_si256(u[8 + m], u[12 + m], 0x31);
    }
    size_t uFull = uLen / BLOCK_LEN;
    for (size_t b = 0; b < uFull; ++b) {
        const uint8_t* pSrc = pIn + b * BLOCK_LEN;
        uint8_t* pDst = pOut + b * BLOCK_LEN;
        __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc));
        __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst), _mm256_xor_si256(lo, o[2 * b]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + 32), _mm256_xor_si256(hi, o[2 * b + 1]));
    }
    if (uLen % BLOCK_LEN != 0) {
        alignas(64) uint8_t abyStream[BLOCK_LEN];
        _mm256_store_si256(reinterpret_cast<__m256i*>(abyStream), o[2 * uFull]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(abyStream + 32), o[2 * uFull + 1]);
        XorPartial(pOut + uFull * BLOCK_LEN, pIn + uFull * BLOCK_LEN, abyStream, uLen % BLOCK_LEN);
        _mm256_store_si256(reinterpret_cast<__m256i*>(abyStream), _mm256_setzero_si256());
        _mm256_store_si256(reinterpret_cast<__m256i*>(abyStream + 32), _mm256_setzero_si256());
    }
}

/* Up to sixteen blocks from block counter dwCounter: uLen bytes, 1 to 1024. */
CHACHA_TARGET void Xor16(uint8_t* pOut, const uint8_t* pIn, size_t uLen, const uint32_t* pState, uint32_t dwCounter)
{
    __m512i x[16];
    Setup16(x, pState, dwCounter);
    for (int r = 0; r < 10; ++r) {
        CHACHA_ROUND16(x);
    }
    Finish16(pOut, pIn, uLen, x, pState, dwCounter);
}

/* Up to eight blocks: uLen bytes, 1 to 512. */
CHACHA_TARGET void Xor8(uint8_t* pOut, const uint8_t* pIn, size_t uLen, const uint32_t* pState, uint32_t dwCounter)
{
    __m256i x[16];
    Setup8(x, pState, dwCounter);
    for (int r = 0; r < 10; ++r) {
        CHACHA_ROUND8(x);
    }
    Finish8(pOut, pIn, uLen, x, pState, dwCounter);
}

/* Sixteen blocks and up to eight more (uLen 1025 to 1536) with the rounds of both interleaved: one
 * batch alone is bound by the rounds' dependency chain, two side by side fill the vector units. */
CHACHA_TARGET void Xor24(uint8_t* pOut, const uint8_t* pIn, size_t uLen, const uint32_t* pState, uint32_t dwCounter)
{
    __m512i x[16];
    __m256i y[16];
    Setup16(x, pState, dwCounter);
    Setup8(y, pState, dwCounter + (uint32_t)WIDE_LANES);
    for (int r = 0; r < 10; ++r) {
        CHACHA_ROUND16(x);
        CHACHA_ROUND8(y);
    }
    Finish16(pOut, pIn, WIDE_LANES * BLOCK_LEN, x, pState, dwCounter);
    Finish8(pOut + WIDE_LANES * BLOCK_LEN, pIn + WIDE_LANES * BLOCK_LEN, uLen - WIDE_LANES * BLOCK_LEN, y, pState,
            dwCounter + (uint32_t)WIDE_LANES);
}

/* uLen bytes from the state's block counter on; the counter must not pass 2^32 inside the run (blocks
 * computed beyond uLen may, their keystream is dropped). */
void XorRun(uint8_t* pOut, const uint8_t* pIn, size_t uLen, const uint32_t* pState)
{
    uint32_t dwCounter = pState[12];
    while (uLen > (WIDE_LANES + NARROW_LANES) * BLOCK_LEN) {
        Xor16(pOut, pIn, WIDE_LANES * BLOCK_LEN, pState, dwCounter);
        dwCounter += (uint32_t)WIDE_LANES;
        pOut += WIDE_LANES * BLOCK_LEN;
        pIn += WIDE_LANES * BLOCK_LEN;
        uLen -= WIDE_LANES * BLOCK_LEN;
    }
    if (uLen > WIDE_LANES * BLOCK_LEN) {
        Xor24(pOut, pIn, uLen, pState, dwCounter);
    } else if (uLen > NARROW_LANES * BLOCK_LEN) {
        Xor16(pOut, pIn, uLen, pState, dwCounter);
    } else if (uLen > 0) {
        Xor8(pOut, pIn, uLen, pState, dwCounter);
    }
}

} // namespace

bool ChaCha20Kernel_Available()
{
    static const bool s_bAvailable = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    return s_bAvailable;
}

void ChaCha20Kernel_Xor(uint8_t* pOut, const uint8_t* pIn, size_t uLen, const uint8_t* pKey, const uint8_t* pBlock)
{
    uint32_t adwState[16];
    InitState(adwState, pKey, pBlock);
    while (uLen > 0) {
        /* split where the 32-bit block counter wraps; like OpenSSL, carry into the next word only */
        const uint64_t qwToWrap = ((uint64_t)1 << 32) - adwState[12];
        size_t uRun = qwToWrap < (uLen + BLOCK_LEN - 1) / BLOCK_LEN ? (size_t)qwToWrap * BLOCK_LEN : uLen;
        XorRun(pOut, pIn, uRun, adwState);
        pOut += uRun;
        pIn += uRun;
        uLen -= uRun;
        if (uLen > 0) {
            adwState[12] = 0;
            ++adwState[13];
        }
    }
    explicit_bzero(adwState, sizeof(adwState));
}

#else

bool ChaCha20Kernel_Available()
{
    return false;
}

void ChaCha20Kernel_Xor(uint8_t*, const uint8_t*, size_t, const uint8_t*, const uint8_t*) {}

#endif

} // namespace Marlo
