/* The RTCP sender report (RFC 3550 6.4.1) a UDP device sends behind the last packet of a frame. */
#include "DevSimUdp.h"

#include <chrono>

namespace DevSim {

namespace {

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* Seconds from 1900 to 1970, for the NTP time. */
constexpr uint64_t kNtpEpochOffset = 2208988800ull;

} // namespace

Bytes BuildSenderReport(uint32_t dwSsrc, uint32_t dwRtpTimestamp, uint32_t dwPacketCount, uint32_t dwOctetCount)
{
    Bytes out(28, 0);
    out[0] = 0x80; /* version 2, no report blocks */
    out[1] = 200;
    out[3] = 6; /* 28 bytes: 7 words less one */
    Put32(&out[4], dwSsrc);
    auto since = std::chrono::system_clock::now().time_since_epoch();
    uint64_t qwUs = (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    Put32(&out[8], (uint32_t)(qwUs / 1000000 + kNtpEpochOffset));
    Put32(&out[12], (uint32_t)(((qwUs % 1000000) << 32) / 1000000));
    Put32(&out[16], dwRtpTimestamp);
    Put32(&out[20], dwPacketCount);
    Put32(&out[24], dwOctetCount);
    return out;
}

bool SenderReportDue(uint64_t qwFrame, uint32_t dwEvery)
{
    /* the first frames each, so that a lost report does not leave the start unknown; then now and then */
    return qwFrame < 3 || (dwEvery != 0 && qwFrame % dwEvery == 0);
}

} // namespace DevSim
