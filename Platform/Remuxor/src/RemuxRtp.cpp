/* RTP reading and writing (RFC 3550) for the stream-format library. */
#include "RemuxCore.h"
#include "Remuxor.h"

namespace remux {

namespace {
const size_t RTP_HEADER_LEN = 12;
const uint8_t RTP_VERSION = 2;

uint32_t ReadBe32(const uint8_t* p)
{
    // The casts come before the shifts: a bare byte promotes to signed int, where a top byte of
    // 0x80 or more would not fit after a shift by 24.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void PutBe32(std::vector<uint8_t>& v, uint32_t dw)
{
    v.push_back((uint8_t)(dw >> 24));
    v.push_back((uint8_t)(dw >> 16));
    v.push_back((uint8_t)(dw >> 8));
    v.push_back((uint8_t)dw);
}
} // namespace

CRtpDepacketizer::CRtpDepacketizer(UnitSink sink) : m_sink(std::move(sink))
{
    m_aGather[ES_VIDEO].SetKind(ES_VIDEO);
    m_aGather[ES_AUDIO].SetKind(ES_AUDIO);
}

bool CRtpDepacketizer::Feed(const uint8_t* p, size_t uLen)
{
    if (p == nullptr || uLen < RTP_HEADER_LEN || (p[0] >> 6) != RTP_VERSION) {
        return false;
    }
    // The low four bits count 4-byte source entries after the fixed header: 0x82 gives 12 + 8 =
    // 20.
    size_t uOff = RTP_HEADER_LEN + 4 * (size_t)(p[0] & 0x0F);
    if (uOff > uLen) {
        return false;
    }
    if (p[0] & 0x10) {
        if (uOff + 4 > uLen) {
            return false;
        }
        // The length field counts 32-bit words beyond the extension's own 4 bytes, so a value of 2
        // skips 12.
        uOff += 4 + 4 * ((size_t)p[uOff + 2] << 8 | p[uOff + 3]);
        if (uOff > uLen) {
            return false;
        }
    }
    size_t uEnd = uLen;
    if (p[0] & 0x20) {
        size_t uPad = p[uLen - 1];
        // The last byte counts itself among the padding, so 0 is invalid. A count equal to the
        // remainder is accepted and leaves an empty payload.
        if (uPad == 0 || uPad > uEnd - uOff) {
            return false;
        }
        uEnd -= uPad;
    }
    uint8_t byPt = p[1] & 0x7F;
    if (byPt != REMUX_RTP_PT_VIDEO && byPt != REMUX_RTP_PT_AUDIO) {
        return false;
    }
    CUnitGather& gather = m_aGather[byPt == REMUX_RTP_PT_VIDEO ? ES_VIDEO : ES_AUDIO];
    uint32_t dwTs = ReadBe32(p + 4);
    if (!gather.IsOpen() || gather.Pts() != dwTs) {
        gather.Open(m_sink, true, dwTs); /* a unit whose marker was lost ends with its timestamp */
    }
    bool bRet = gather.Append(p + uOff, uEnd - uOff);
    // The marker closes the unit even when Append failed; the caller still gets Append's result.
    if (p[1] & 0x80) {
        gather.Flush(m_sink);
    }
    return bRet;
}

CRtpPacketizer::CRtpPacketizer(uint32_t dwSsrcBase) : m_dwSsrcBase(dwSsrcBase) {}

void CRtpPacketizer::Write(const EsUnit& unit, const BlockSink& sink)
{
    // A unit without a time stamp repeats the last one of its kind.
    if (unit.bHasPts) {
        m_adwTs[unit.kind] = (uint32_t)unit.qwPts;
    }
    uint8_t byPt = unit.kind == ES_VIDEO ? REMUX_RTP_PT_VIDEO : REMUX_RTP_PT_AUDIO;
    size_t uOff = 0;
    // An empty unit writes no packet and uses no sequence number.
    while (uOff < unit.uLen) {
        size_t uChunk = unit.uLen - uOff < REMUX_RTP_MAX_PAYLOAD ? unit.uLen - uOff : REMUX_RTP_MAX_PAYLOAD;
        bool bLast = uOff + uChunk == unit.uLen;
        // The buffer is reused, so a block is valid only during its sink call.
        m_vecOut.clear();
        m_vecOut.push_back(RTP_VERSION << 6);
        m_vecOut.push_back((uint8_t)((bLast ? 0x80 : 0x00) | byPt));
        uint16_t wSeq = m_awSeq[unit.kind]++;
        m_vecOut.push_back((uint8_t)(wSeq >> 8));
        m_vecOut.push_back((uint8_t)wSeq);
        PutBe32(m_vecOut, m_adwTs[unit.kind]);
        PutBe32(m_vecOut, m_dwSsrcBase + (uint32_t)unit.kind);
        m_vecOut.insert(m_vecOut.end(), unit.pData + uOff, unit.pData + uOff + uChunk);
        sink(m_vecOut.data(), m_vecOut.size());
        uOff += uChunk;
    }
}

} // namespace remux
