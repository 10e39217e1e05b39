/* What the fuzz targets read every handed-over byte into, and the length-prefixed records some of them
 * split their input into. */
#ifndef ZEPA_FUZZ_SINK_H
#define ZEPA_FUZZ_SINK_H

#include <cstddef>
#include <cstdint>
#include <vector>

/* Written with what was read, so the reads cannot be left out. */
inline volatile uint8_t g_byFuzzSink = 0;

/* Reads all uLen bytes at pData (none where pData is null). */
inline void FuzzTouch(const void* pData, size_t uLen)
{
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    uint8_t bySum = 0;
    for (size_t i = 0; p != nullptr && i < uLen; ++i) {
        bySum = (uint8_t)(bySum + p[i]);
    }
    g_byFuzzSink = bySum;
}

/* The next record at *pPos: a 2-byte big-endian length and that many bytes (fewer where the input ends
 * first), copied into *pRecord at its exact size so a read past it is caught. False at the input's end. */
inline bool FuzzNextRecord(const uint8_t* pInput, size_t uSize, size_t* pPos, std::vector<uint8_t>* pRecord)
{
    size_t uPos = *pPos;
    if (uPos + 2 > uSize) {
        return false;
    }
    size_t uLen = ((size_t)pInput[uPos] << 8) | pInput[uPos + 1];
    uPos += 2;
    if (uLen > uSize - uPos) {
        uLen = uSize - uPos;
    }
    /* a fresh vector, not assign(): a reused one may hold more than it shows */
    *pRecord = std::vector<uint8_t>(pInput + uPos, pInput + uPos + uLen);
    *pPos = uPos + uLen;
    return true;
}

#endif
