/* The container work of the stream-format library: reading MPEG-2 program streams and RTP packets into
 * elementary-stream access units, and writing access units as program-stream packs or RTP packets. */
#ifndef REMUX_CORE_H
#define REMUX_CORE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace remux {

enum EsKind { ES_VIDEO = 0, ES_AUDIO = 1, ES_KIND_NUM = 2 };

/* One access unit of one elementary stream; the bytes are valid only during the sink's call. */
struct EsUnit {
    EsKind kind;
    bool bHasPts;
    uint64_t qwPts; /* 90 kHz, 33 bits */
    const uint8_t* pData;
    size_t uLen;
};

using UnitSink = std::function<void(const EsUnit&)>;
using BlockSink = std::function<void(const uint8_t*, size_t)>;

/* Gathers the pieces of one access unit per stream; a unit past REMUX_MAX_UNIT_LEN is dropped. */
class CUnitGather {
public:
    /* Opens a unit (handing on the open one first when bFlush). */
    void Open(const UnitSink& sink, bool bHasPts, uint64_t qwPts);
    /* False when the unit outgrew the limit and was dropped. */
    bool Append(const uint8_t* p, size_t n);
    void Flush(const UnitSink& sink);
    bool IsOpen() const { return m_bOpen; }
    uint64_t Pts() const { return m_qwPts; }
    void SetKind(EsKind kind) { m_kind = kind; }

private:
    std::vector<uint8_t> m_vecData;
    EsKind m_kind = ES_VIDEO;
    bool m_bOpen = false;
    bool m_bDropped = false;
    bool m_bHasPts = false;
    uint64_t m_qwPts = 0;
};

/* Reads a program stream given in blocks of any size. The first video (0xE0..0xEF) and the first audio
 * (0xC0..0xDF) stream are carried; a PES packet with a PTS starts a new access unit of its stream, so a
 * unit is handed on when the next one begins. Other packets are skipped by their length. */
class CPsDemuxer {
public:
    explicit CPsDemuxer(UnitSink sink);
    /* False when bytes were malformed and dropped (the reader finds the next start code). */
    bool Feed(const uint8_t* pData, size_t uLen);

private:
    /* The length of the packet at p (avail bytes), 0 when more bytes are needed, -1 when malformed. */
    long PacketLength(const uint8_t* p, size_t uAvail) const;
    bool ParsePes(const uint8_t* p, size_t uLen);

    UnitSink m_sink;
    std::vector<uint8_t> m_vecBuf;
    int m_aiStreamId[ES_KIND_NUM];
    CUnitGather m_aGather[ES_KIND_NUM];
};

/* Reads one RTP packet per call (RFC 3550: CSRC list, header extension and padding are honoured).
 * Payload type 107 is the video stream, 108 the audio stream; the marker ends an access unit, and so
 * does a change of timestamp. */
class CRtpDepacketizer {
public:
    explicit CRtpDepacketizer(UnitSink sink);
    /* False for a malformed packet or a payload type that is neither stream. */
    bool Feed(const uint8_t* pData, size_t uLen);

private:
    UnitSink m_sink;
    CUnitGather m_aGather[ES_KIND_NUM];
};

/* Writes each access unit as one program-stream pack (the first pack also carries the system header),
 * split into PES packets, the first with the unit's PTS. */
class CPsMuxer {
public:
    void Write(const EsUnit& unit, const BlockSink& sink);

private:
    std::vector<uint8_t> m_vecOut;
    bool m_bSystemHeaderDone = false;
    uint64_t m_qwLastPts = 0;
};

/* Writes each access unit as RTP packets of at most REMUX_RTP_MAX_PAYLOAD bytes, the marker on the
 * last; timestamp from the PTS. */
class CRtpPacketizer {
public:
    explicit CRtpPacketizer(uint32_t dwSsrcBase);
    void Write(const EsUnit& unit, const BlockSink& sink);

private:
    uint16_t m_awSeq[ES_KIND_NUM] = {0, 0};
    uint32_t m_adwTs[ES_KIND_NUM] = {0, 0};
    uint32_t m_dwSsrcBase;
    std::vector<uint8_t> m_vecOut;
};

} // namespace remux

#endif
