/* Program-stream reading and writing, and the gathering of access units both readers share. */
#include "RemuxCore.h"
#include "Remuxor.h"

#include <cstring>

namespace remux {

namespace {
const uint8_t PS_PACK_START = 0xBA;
const uint8_t PS_SYSTEM_HEADER = 0xBB;
const uint8_t PS_END_CODE = 0xB9;
// Start code 4, clock reference 6, mux rate 3 and stuffing length 1. Stuffing bytes come on top of
// this.
const size_t PS_PACK_HEADER_LEN = 14;
const size_t PES_FIXED_LEN = 6;
// The 6 fixed bytes, two flag bytes and the length of the optional fields that follow.
const size_t PES_MPEG2_HEADER_LEN = 9;
const size_t PES_PTS_LEN = 5;
/* Payload of one PES packet written: its 16-bit length also counts the three flag bytes and the PTS. */
const size_t PES_MAX_PAYLOAD = 0xFFFF - 3 - PES_PTS_LEN;
const uint8_t VIDEO_STREAM_ID = 0xE0;
const uint8_t AUDIO_STREAM_ID = 0xC0;
/* Announced in the pack and system headers, in units of 50 bytes per second. */
const uint32_t PS_MUX_RATE = 0x3FFF;

bool IsStartCode(const uint8_t* p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

// The 33 bits lie in five bytes as 3, 8, 7, 8 and 7 bits, with marker bits between them that are
// shifted out. The bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000, and PutPts writes
// the same bytes for that value.
uint64_t ReadPts(const uint8_t* p)
{
    return ((uint64_t)((p[0] >> 1) & 0x07) << 30) | ((uint64_t)p[1] << 22) | ((uint64_t)(p[2] >> 1) << 15) |
           ((uint64_t)p[3] << 7) | (uint64_t)(p[4] >> 1);
}

void PutPts(std::vector<uint8_t>& v, uint64_t qwPts)
{
    v.push_back((uint8_t)(0x21 | ((qwPts >> 29) & 0x0E)));
    v.push_back((uint8_t)(qwPts >> 22));
    v.push_back((uint8_t)(((qwPts >> 14) & 0xFE) | 0x01));
    v.push_back((uint8_t)(qwPts >> 7));
    v.push_back((uint8_t)(((qwPts << 1) & 0xFE) | 0x01));
}

void PutStartCode(std::vector<uint8_t>& v, uint8_t byId)
{
    const uint8_t a[4] = {0, 0, 1, byId};
    v.insert(v.end(), a, a + 4);
}

void PutPackHeader(std::vector<uint8_t>& v, uint64_t qwScr)
{
    PutStartCode(v, PS_PACK_START);
    // The clock reference is split differently from a PTS: its 33 bits are spread as 3 + 2, 8, 5 +
    // 2, 8 and 5, with marker bits in between. PacketLength tests these same marker bits when
    // reading.
    v.push_back((uint8_t)(0x44 | ((qwScr >> 27) & 0x38) | ((qwScr >> 28) & 0x03)));
    v.push_back((uint8_t)(qwScr >> 20));
    v.push_back((uint8_t)(((qwScr >> 12) & 0xF8) | 0x04 | ((qwScr >> 13) & 0x03)));
    v.push_back((uint8_t)(qwScr >> 5));
    v.push_back((uint8_t)(((qwScr << 3) & 0xF8) | 0x04)); /* SCR extension 0 */
    v.push_back(0x01);
    // The rate takes 22 bits, followed by two marker bits. 0x3FFF stands for 16383 x 50 = 819150
    // bytes per second.
    v.push_back((uint8_t)(PS_MUX_RATE >> 14));
    v.push_back((uint8_t)(PS_MUX_RATE >> 6));
    v.push_back((uint8_t)(((PS_MUX_RATE << 2) & 0xFC) | 0x03));
    v.push_back(0xF8); /* no stuffing */
}

void PutSystemHeader(std::vector<uint8_t>& v)
{
    PutStartCode(v, PS_SYSTEM_HEADER);
    const uint8_t aBody[] = {
        (uint8_t)(0x80 | ((PS_MUX_RATE >> 15) & 0x7F)),
        (uint8_t)(PS_MUX_RATE >> 7),
        (uint8_t)(((PS_MUX_RATE << 1) & 0xFE) | 0x01),
        0x04, /* one audio stream, variable rate */
        0xE1, /* locked clocks, one video stream */
        0xFF, /* packet rate restricted, reserved bits */
        VIDEO_STREAM_ID,
        0xE0 | 0x20,
        0xE8, /* buffer bound 232 x 1024 */
        AUDIO_STREAM_ID,
        0xC0,
        0x20, /* buffer bound 32 x 128 */
    };
    v.push_back(0);
    // The length counts the bytes after itself, 12 here, so the high byte pushed before it is 0.
    v.push_back((uint8_t)sizeof(aBody));
    v.insert(v.end(), aBody, aBody + sizeof(aBody));
}
} // namespace

/* ---- access units ---- */

void CUnitGather::Open(const UnitSink& sink, bool bHasPts, uint64_t qwPts)
{
    // The previous unit must go out before the fields below are overwritten, since Flush hands on
    // its PTS from them.
    Flush(sink);
    m_bOpen = true;
    m_bDropped = false;
    m_bHasPts = bHasPts;
    m_qwPts = qwPts;
}

bool CUnitGather::Append(const uint8_t* p, size_t n)
{
    // Once a unit has outgrown the limit, its further pieces are refused until Open starts a new
    // one, so a unit with a hole in it is not handed on.
    if (m_bDropped) {
        return false;
    }
    // A unit of exactly REMUX_MAX_UNIT_LEN still fits; one more byte drops all that was gathered.
    if (m_vecData.size() + n > REMUX_MAX_UNIT_LEN) {
        m_vecData.clear();
        m_bDropped = true;
        return false;
    }
    m_vecData.insert(m_vecData.end(), p, p + n);
    return true;
}

void CUnitGather::Flush(const UnitSink& sink)
{
    if (m_bOpen && !m_bDropped && !m_vecData.empty()) {
        EsUnit unit = {m_kind, m_bHasPts, m_qwPts, m_vecData.data(), m_vecData.size()};
        sink(unit);
    }
    m_vecData.clear();
    m_bOpen = false;
    m_bDropped = false;
}

/* ---- reading ---- */

CPsDemuxer::CPsDemuxer(UnitSink sink) : m_sink(std::move(sink))
{
    // -1 means that no stream of this kind has been chosen; ParsePes sets the id from the first
    // packet it sees.
    m_aiStreamId[ES_VIDEO] = -1;
    m_aiStreamId[ES_AUDIO] = -1;
    m_aGather[ES_VIDEO].SetKind(ES_VIDEO);
    m_aGather[ES_AUDIO].SetKind(ES_AUDIO);
}

// The caller has checked that p holds a start code, so p[3] can be read. Zero makes Feed wait for
// more bytes, while -1 makes it search on from the next byte.
long CPsDemuxer::PacketLength(const uint8_t* p, size_t uAvail) const
{
    uint8_t byId = p[3];
    if (byId == PS_PACK_START) {
        if (uAvail < PS_PACK_HEADER_LEN) {
            return 0;
        }
        /* MPEG-2 pack: '01' and the marker bits of the SCR */
        if ((p[4] & 0xC4) != 0x44 || (p[6] & 0x04) == 0 || (p[8] & 0x04) == 0 || (p[9] & 0x01) == 0) {
            return -1;
        }
        // The low three bits give the number of stuffing bytes, so a pack header is 14 to 21 bytes
        // long.
        return (long)(PS_PACK_HEADER_LEN + (p[13] & 0x07));
    }
    if (byId == PS_END_CODE) {
        return 4;
    }
    if (byId < PS_SYSTEM_HEADER) {
        return -1;
    }
    if (uAvail < PES_FIXED_LEN) {
        return 0;
    }
    // The length field does not count the 6 bytes up to its own end: 07 08 (hex) is 1800, making a
    // packet of 1806 bytes.
    return (long)(PES_FIXED_LEN + ((size_t)p[4] << 8 | p[5]));
}

bool CPsDemuxer::Feed(const uint8_t* pData, size_t uLen)
{
    bool bClean = true;
    if (pData != nullptr && uLen > 0) {
        m_vecBuf.insert(m_vecBuf.end(), pData, pData + uLen);
    }
    size_t uPos = 0;
    while (m_vecBuf.size() - uPos >= 4) {
        const uint8_t* p = m_vecBuf.data() + uPos;
        size_t uAvail = m_vecBuf.size() - uPos;
        long lLen = IsStartCode(p) ? PacketLength(p, uAvail) : -1;
        if (lLen < 0) {
            bClean = false;
            ++uPos; /* look for the next start code */
            continue;
        }
        // An incomplete packet stays in m_vecBuf and is looked at again from its start code when
        // the next block comes.
        if (lLen == 0 || (size_t)lLen > uAvail) {
            break;
        }
        uint8_t byId = p[3];
        if ((byId & 0xE0) == 0xC0 || (byId & 0xF0) == 0xE0) {
            // ParsePes stands on the left of && so that it still runs after an earlier error; the
            // other way round, later good packets would be lost.
            bClean = ParsePes(p, (size_t)lLen) && bClean;
        }
        uPos += (size_t)lLen;
    }
    // Consumed bytes are removed once, after the loop, which keeps p valid during the walk and
    // avoids moving the rest for each packet.
    m_vecBuf.erase(m_vecBuf.begin(), m_vecBuf.begin() + (long)uPos);
    return bClean;
}

bool CPsDemuxer::ParsePes(const uint8_t* p, size_t uLen)
{
    EsKind kind = (p[3] & 0xF0) == 0xE0 ? ES_VIDEO : ES_AUDIO;
    if (m_aiStreamId[kind] < 0) {
        m_aiStreamId[kind] = p[3];
    }
    if (m_aiStreamId[kind] != p[3]) {
        return true; /* a second stream of the kind is not carried */
    }
    if (uLen < PES_MPEG2_HEADER_LEN || (p[6] & 0xC0) != 0x80) {
        return false;
    }
    size_t uHeaderLen = p[8];
    // The optional fields must end within the packet, or the payload length below would wrap to a
    // huge value. With 5 bytes of them the payload begins at offset 14.
    if (PES_MPEG2_HEADER_LEN + uHeaderLen > uLen) {
        return false;
    }
    bool bHasPts = (p[7] & 0x80) != 0;
    if (bHasPts && uHeaderLen < PES_PTS_LEN) {
        return false;
    }
    CUnitGather& gather = m_aGather[kind];
    if (bHasPts) {
        gather.Open(m_sink, true, ReadPts(p + PES_MPEG2_HEADER_LEN));
    } else if (!gather.IsOpen()) {
        gather.Open(m_sink, false, 0);
    }
    size_t uOff = PES_MPEG2_HEADER_LEN + uHeaderLen;
    return gather.Append(p + uOff, uLen - uOff);
}

/* ---- writing ---- */

void CPsMuxer::Write(const EsUnit& unit, const BlockSink& sink)
{
    if (unit.bHasPts) {
        // A unit without a PTS reuses the last one as the clock of its pack, or 0 if none has come
        // yet.
        m_qwLastPts = unit.qwPts;
    }
    m_vecOut.clear();
    PutPackHeader(m_vecOut, m_qwLastPts);
    if (!m_bSystemHeaderDone) {
        PutSystemHeader(m_vecOut);
        m_bSystemHeaderDone = true;
    }
    uint8_t byId = unit.kind == ES_VIDEO ? VIDEO_STREAM_ID : AUDIO_STREAM_ID;
    size_t uOff = 0;
    bool bFirst = true;
    // bFirst makes an empty unit still produce one PES packet.
    while (uOff < unit.uLen || bFirst) {
        // A unit of 100000 bytes with a PTS becomes payloads of 65527 and 34473 bytes. The first
        // length field is then 3 + 5 + 65527 = 65535, the most that 16 bits hold.
        size_t uChunk = unit.uLen - uOff < PES_MAX_PAYLOAD ? unit.uLen - uOff : PES_MAX_PAYLOAD;
        bool bPts = bFirst && unit.bHasPts;
        size_t uPesLen = 3 + (bPts ? PES_PTS_LEN : 0) + uChunk;
        PutStartCode(m_vecOut, byId);
        m_vecOut.push_back((uint8_t)(uPesLen >> 8));
        m_vecOut.push_back((uint8_t)uPesLen);
        m_vecOut.push_back(bFirst ? 0x84 : 0x80); /* '10', data alignment on the unit's first packet */
        m_vecOut.push_back(bPts ? 0x80 : 0x00);
        m_vecOut.push_back(bPts ? (uint8_t)PES_PTS_LEN : 0);
        if (bPts) {
            PutPts(m_vecOut, unit.qwPts);
        }
        m_vecOut.insert(m_vecOut.end(), unit.pData + uOff, unit.pData + uOff + uChunk);
        uOff += uChunk;
        bFirst = false;
    }
    sink(m_vecOut.data(), m_vecOut.size());
}

} // namespace remux
