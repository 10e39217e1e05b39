/* Byte builders and readers of the device side. */
#include "DevSim.h"

#include <cstring>
#include <stdexcept>

namespace DevSim {

namespace {

// Builds the packets a simulated device sends and cuts received bytes back into frames. Most
// builders end in AppendFrame, which puts an eight-byte header (start byte, channel, length,
// sequence number, command) before the body; the Kalo builders use a shorter header that starts
// with '$', and the RTP builders add none of these. FrameReader reverses the first layout and
// keeps incomplete input between calls. GenerateFrame and Digest64 give repeatable test data and a
// running checksum over bytes.
void PutBE16(Bytes& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void PutBE32(Bytes& out, uint32_t v)
{
    PutBE16(out, static_cast<uint16_t>(v >> 16));
    PutBE16(out, static_cast<uint16_t>(v));
}

uint16_t GetBE16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Keeps an oversized body from being sent with a truncated length: 65535 passes, while 65536 would
// be cast to 0 and so throws.
uint16_t CheckedLength(size_t dwLen)
{
    if (dwLen > 0xFFFF) {
        throw std::length_error("body longer than a 16-bit length can state");
    }
    return static_cast<uint16_t>(dwLen);
}

void Append(Bytes& out, const uint8_t* p, size_t n)
{
    // An empty part may come with a null pointer, so the pointer is not used at all when n is 0.
    if (n != 0) {
        out.insert(out.end(), p, p + n);
    }
}

Bytes FramedText(const std::string& text, uint8_t byChannel, uint16_t wSeq, uint16_t wCmdID)
{
    Bytes out;
    AppendFrame(out, byChannel, wSeq, wCmdID, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return out;
}

uint64_t SplitMix64(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

} // namespace

// wLength counts the body only, not these header bytes, and FrameReader relies on that when it
// looks for the end of a frame.
Bytes BuildHeader(uint8_t byChannel, uint16_t wLength, uint16_t wSeq, uint16_t wCmdID)
{
    Bytes out;
    out.reserve(kZepaHeaderLen);
    out.push_back(kZepaStart);
    out.push_back(byChannel);
    PutBE16(out, wLength);
    PutBE16(out, wSeq);
    PutBE16(out, wCmdID);
    return out;
}

void AppendFrame(Bytes& out, uint8_t byChannel, uint16_t wSeq, uint16_t wCmdID, const uint8_t* pPart1,
                 size_t dwPart1Len, const uint8_t* pPart2, size_t dwPart2Len)
{
    // The length is checked before out is touched, so a body that is too long throws and leaves
    // out as it was.
    uint16_t wLength = CheckedLength(dwPart1Len + dwPart2Len);
    Bytes header = BuildHeader(byChannel, wLength, wSeq, wCmdID);
    out.reserve(out.size() + header.size() + wLength);
    Append(out, header.data(), header.size());
    Append(out, pPart1, dwPart1Len);
    Append(out, pPart2, dwPart2Len);
}

Bytes BuildFrame(uint8_t byChannel, uint16_t wSeq, uint16_t wCmdID, const Bytes& body)
{
    Bytes out;
    AppendFrame(out, byChannel, wSeq, wCmdID, body.data(), body.size());
    return out;
}

Bytes BuildSessionIdPacket(const std::string& sessionId, uint8_t byChannel, uint16_t wSeq)
{
    return FramedText(sessionId, byChannel, wSeq, kCmdSessionId);
}

Bytes BuildMediaHeadPacket(const Bytes& head, uint8_t byChannel, uint16_t wSeq)
{
    return BuildFrame(byChannel, wSeq, kCmdSdpInfo, head);
}

Bytes BuildStreamDataPacket(const uint8_t* pPacketHeader, const uint8_t* pPayload, size_t dwPayloadLen,
                            uint8_t byChannel, uint16_t wSeq)
{
    Bytes out;
    // A null packet header counts as zero bytes, so the frame body is then the payload alone.
    AppendFrame(out, byChannel, wSeq, kCmdStreamData, pPacketHeader, pPacketHeader ? kPacketHeaderLen : 0, pPayload,
                dwPayloadLen);
    return out;
}

Bytes BuildEndPacket(uint8_t byChannel, uint16_t wSeq)
{
    return BuildHeader(byChannel, 0, wSeq, kCmdEnd);
}

Bytes BuildMediaHead(uint16_t wSystemFormat)
{
    Bytes head(kMediaHeadLen, 0);
    std::memcpy(head.data(), "VXRT", 4);
    // The format goes in low byte first, unlike the frame header: 0x0102 is stored as 02 01.
    // BuildVoiceMediaHead stores its type high byte first, at the very start.
    head[8] = static_cast<uint8_t>(wSystemFormat);
    head[9] = static_cast<uint8_t>(wSystemFormat >> 8);
    return head;
}

Bytes BuildVoiceMediaHead(uint16_t wAudioType)
{
    Bytes head(kMediaHeadLen, 0);
    head[0] = static_cast<uint8_t>(wAudioType >> 8);
    head[1] = static_cast<uint8_t>(wAudioType);
    return head;
}

Bytes BuildRtpPiece(const RtpHeader& header, const uint8_t* pPayload, size_t dwPayloadLen)
{
    Bytes out;
    out.reserve(kRtpHeaderLen + dwPayloadLen);
    out.push_back(0x80); /* version 2 */
    // The marker takes the top bit and the mask keeps the payload type out of it: type 96 with the
    // marker gives 0xE0, without it 0x60.
    out.push_back(static_cast<uint8_t>((header.bMarker ? 0x80 : 0) | (header.byPayloadType & 0x7F)));
    PutBE16(out, header.wSeq);
    PutBE32(out, header.dwTimestamp);
    PutBE32(out, header.dwSsrc);
    Append(out, pPayload, dwPayloadLen);
    return out;
}

// Splits one frame into RTP pieces that share a timestamp. 2500 bytes with a maximum of 1000 give
// pieces of 1000, 1000 and 500, and just the last has the marker. wSeq is the caller's counter: it
// moves on by one per piece, wraps from 65535 to 0 and is ready for the next frame.
std::vector<Bytes> PacketizeFrame(const uint8_t* pFrame, size_t dwFrameLen, size_t dwMaxPayload, uint16_t& wSeq,
                                  uint32_t dwTimestamp, uint32_t dwSsrc, uint8_t byPayloadType)
{
    if (dwMaxPayload == 0) {
        // With a maximum of 0 the offset would never advance and the loop would not end.
        dwMaxPayload = 1;
    }
    std::vector<Bytes> pieces;
    size_t dwOffset = 0;
    // The test comes last so that an empty frame still yields one piece, with no payload and the
    // marker set.
    do {
        size_t dwChunk = dwFrameLen - dwOffset < dwMaxPayload ? dwFrameLen - dwOffset : dwMaxPayload;
        RtpHeader header;
        header.byPayloadType = byPayloadType;
        header.wSeq = wSeq++;
        header.dwTimestamp = dwTimestamp;
        header.dwSsrc = dwSsrc;
        header.bMarker = dwOffset + dwChunk == dwFrameLen;
        pieces.push_back(BuildRtpPiece(header, pFrame ? pFrame + dwOffset : nullptr, dwChunk));
        dwOffset += dwChunk;
    } while (dwOffset < dwFrameLen);
    return pieces;
}

Bytes BuildKaloHeader(uint8_t byCmd, uint16_t wLength)
{
    Bytes out{'$', byCmd};
    PutBE16(out, wLength);
    return out;
}

Bytes BuildKaloFirstPacket(const std::string& sessionId)
{
    Bytes out = BuildKaloHeader(1, CheckedLength(sessionId.size()));
    Append(out, reinterpret_cast<const uint8_t*>(sessionId.data()), sessionId.size());
    return out;
}

Bytes BuildKaloVoiceHeader(uint8_t byKind, uint16_t wLength, uint16_t wSeq, uint16_t wMessageKey)
{
    Bytes out = BuildKaloHeader(byKind, wLength);
    PutBE16(out, wSeq);
    PutBE16(out, wMessageKey);
    return out;
}

Bytes BuildKaloVoiceLinkPacket(const Bytes& body, uint16_t wSeq)
{
    // The stated length is that of the body; the sequence number and message key that follow the
    // length field are not counted.
    Bytes out = BuildKaloVoiceHeader(1, CheckedLength(body.size()), wSeq, 0);
    Append(out, body.data(), body.size());
    return out;
}

// Takes input cut at any point and calls fnFrame once for each complete frame, in order. A wrong
// start byte breaks the reader for good: frames before it are still delivered, then this and every
// later call return false.
bool FrameReader::Feed(const uint8_t* pData, size_t dwLen, const FrameFn& fnFrame)
{
    if (m_bBroken) {
        return false;
    }
    Append(m_buf, pData, dwLen);
    size_t dwPos = 0;
    while (dwPos < m_buf.size()) {
        const uint8_t* p = m_buf.data() + dwPos;
        // Checked before the header length, so a single wrong byte is enough to detect a lost
        // frame boundary.
        if (p[0] != kZepaStart) {
            m_bBroken = true;
            break;
        }
        if (m_buf.size() - dwPos < kZepaHeaderLen) {
            break;
        }
        ZepaHeader header;
        header.byChannel = p[1];
        header.wLength = GetBE16(p + 2);
        header.wSeq = GetBE16(p + 4);
        header.wCmdID = GetBE16(p + 6);
        // The body has not fully arrived; the frame stays buffered from its start byte and is
        // parsed again on the next call.
        if (m_buf.size() - dwPos < kZepaHeaderLen + header.wLength) {
            break;
        }
        if (fnFrame) {
            // The body pointer leads into m_buf, so the callback must copy what it keeps and must
            // not feed this same reader.
            fnFrame(header, p + kZepaHeaderLen, header.wLength);
        }
        dwPos += kZepaHeaderLen + header.wLength;
    }
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(dwPos));
    return !m_bBroken;
}

Bytes GenerateFrame(uint64_t qwSeed, uint64_t qwIndex, size_t dwSize)
{
    // The multiplier is odd, so under one seed different indexes start from different states. The
    // same seed and index always give the same bytes.
    uint64_t state = qwSeed ^ (qwIndex * 0xD1B54A32D192ED03ULL);
    Bytes out(dwSize);
    size_t i = 0;
    while (i < dwSize) {
        uint64_t v = SplitMix64(state);
        // Bytes are taken low end first whatever the host's byte order, and the last value is cut
        // to fit: 13 bytes use eight of the first value and five of the second.
        for (int b = 0; b < 8 && i < dwSize; ++b, ++i) {
            out[i] = static_cast<uint8_t>(v >> (8 * b));
        }
    }
    return out;
}

// FNV-1a step per byte. The value carries over between calls, so data fed in pieces gives the same
// digest as data fed whole.
void Digest64::Update(const uint8_t* pData, size_t dwLen)
{
    uint64_t h = m_qwValue;
    for (size_t i = 0; i < dwLen; ++i) {
        h ^= pData[i];
        h *= 0x100000001b3ULL;
    }
    m_qwValue = h;
}

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Live:
        return "live";
    case Kind::Record:
        return "record";
    case Kind::Voice:
        return "voice";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

} // namespace DevSim
