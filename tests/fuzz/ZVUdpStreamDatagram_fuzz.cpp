// Arbitrary datagrams through the stream-mode parse: records of a 2-byte big-endian length and that
// many bytes, each one datagram in a heap copy of its exact size; every payload byte is read.
#include "FuzzSink.h"
#include "ZVUdpStreamWire.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void Consume(const ZVUDP_STREAM_PACKET& st)
{
    BYTE bySum = st.byType;
    for (int i = 0; st.pPayload != nullptr && i < st.iPayloadLen; ++i) {
        bySum = (BYTE)(bySum + st.pPayload[i]);
    }
    for (WORD i = 0; i < st.wACKCopied; ++i) {
        bySum = (BYTE)(bySum + st.adwACK[i]);
    }
    g_byFuzzSink = bySum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t uSize)
{
    size_t uPos = 0;
    std::vector<BYTE> dgram;
    while (FuzzNextRecord(pInput, uSize, &uPos, &dgram)) {
        ZVUDP_STREAM_PACKET st;
        if (ZVUdpStream_Parse(dgram.data(), (int)dgram.size(), &st) == ZVUDP_STREAM_PARSE_OK) {
            Consume(st);
        }
    }
    return 0;
}
