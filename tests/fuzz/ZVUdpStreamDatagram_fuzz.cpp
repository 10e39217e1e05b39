// Arbitrary datagrams through the stream-mode parse: records of a 2-byte big-endian length and that
// many bytes, each one datagram in a heap copy of its exact size; every payload byte is read.
#include "ZVUdpStreamWire.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

volatile BYTE g_bySink = 0;

void Consume(const ZVUDP_STREAM_PACKET& st)
{
    BYTE bySum = st.byType;
    for (int i = 0; st.pPayload != nullptr && i < st.iPayloadLen; ++i) {
        bySum = (BYTE)(bySum + st.pPayload[i]);
    }
    for (WORD i = 0; i < st.wACKCopied; ++i) {
        bySum = (BYTE)(bySum + st.adwACK[i]);
    }
    g_bySink = bySum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t uSize)
{
    size_t uPos = 0;
    while (uPos + 2 <= uSize) {
        size_t uLen = ((size_t)pInput[uPos] << 8) | pInput[uPos + 1];
        uPos += 2;
        if (uLen > uSize - uPos) {
            uLen = uSize - uPos;
        }
        std::vector<BYTE> dgram(pInput + uPos, pInput + uPos + uLen);
        uPos += uLen;
        ZVUDP_STREAM_PACKET st;
        if (ZVUdpStream_Parse(dgram.data(), (int)dgram.size(), &st) == ZVUDP_STREAM_PARSE_OK) {
            Consume(st);
        }
    }
    return 0;
}
