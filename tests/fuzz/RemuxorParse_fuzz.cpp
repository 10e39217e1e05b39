// Arbitrary bytes through the stream-format library's readers and on through its writers. Byte 0
// picks the reader (bit 0: program stream, else RTP); for a program stream byte 1 is the piece size
// (0: one piece); for RTP the rest is packets, each behind a 16-bit big-endian length.
#include "RemuxCore.h"

#include <cstddef>
#include <cstdint>

namespace {

volatile uint8_t g_bySink = 0;

void Touch(const uint8_t* p, size_t n)
{
    uint8_t by = 0;
    for (size_t i = 0; i < n; ++i) {
        by = (uint8_t)(by + p[i]);
    }
    g_bySink = by;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 2) {
        return 0;
    }
    remux::CPsMuxer psOut;
    remux::CRtpPacketizer rtpOut(0x100);
    remux::BlockSink touch = [](const uint8_t* p, size_t n) { Touch(p, n); };
    if (pData[0] & 1) {
        remux::CPsDemuxer ps([&](const remux::EsUnit& u) {
            Touch(u.pData, u.uLen);
            rtpOut.Write(u, touch);
        });
        size_t uStep = pData[1] == 0 ? uSize : pData[1];
        for (size_t i = 2; i < uSize; i += uStep) {
            size_t n = uSize - i < uStep ? uSize - i : uStep;
            ps.Feed(pData + i, n);
        }
        return 0;
    }
    remux::CRtpDepacketizer rtp([&](const remux::EsUnit& u) {
        Touch(u.pData, u.uLen);
        psOut.Write(u, touch);
    });
    size_t i = 1;
    while (i + 2 <= uSize) {
        size_t n = (size_t)pData[i] << 8 | pData[i + 1];
        i += 2;
        if (n > uSize - i) {
            n = uSize - i;
        }
        rtp.Feed(pData + i, n); /* exactly the packet's bytes: an overread shows */
        i += n;
    }
    return 0;
}
