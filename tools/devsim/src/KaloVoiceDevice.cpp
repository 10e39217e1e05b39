/* The device side of KALO voice talk: link frame, talk-service replies and audio both ways. */
#include "KaloVoiceDevice.h"
#include "KaloWire.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace DevSim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Writes v seven bits at a time, lowest first, with the top bit set on each byte that has another
// behind it. 300 becomes AC 02: its low seven bits are 0x2C, marked to 0xAC, and 300 >> 7 is 2.
void PutVarint(Bytes& out, uint64_t v)
{
    // The body runs before the test, so zero still gives the one byte 00; without it a zero value
    // would leave a tag with nothing behind it.
    do {
        uint8_t b = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
        out.push_back(v != 0 ? static_cast<uint8_t>(b | 0x80) : b);
    } while (v != 0);
}

// Reads one varint and leaves pos just behind it. False means the input ended inside the number or
// ten bytes in a row were marked as continued; pos has moved by then, so the caller has to give up
// the whole message.
bool GetVarint(const uint8_t* p, size_t n, size_t& pos, uint64_t& v)
{
    v = 0;
    // Shifts 0, 7 and so on to 63 allow ten bytes, as many as 64 bits can need, and keep the shift
    // below the type's width.
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= n) {
            return false;
        }
        uint8_t b = p[pos++];
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

std::string Text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

} // namespace

// Splits a protobuf message into its top-level fields in wire order. Varint (0) and
// length-delimited (2) fields are taken; another wire type or a cut-off field returns false, with
// the fields before it still in the vector. An empty message is valid and gives no fields.
bool PbParse(const uint8_t* pData, size_t dwLen, std::vector<PbField>& fields)
{
    fields.clear();
    size_t pos = 0;
    while (pos < dwLen) {
        uint64_t qwTag = 0;
        // The field number sits above three bits of wire type: 0x0A is field 1 of type 2. Protobuf
        // numbers run from 1 to 2^29 - 1.
        if (!GetVarint(pData, dwLen, pos, qwTag) || (qwTag >> 3) == 0 || (qwTag >> 3) > 0x1FFFFFFF) {
            return false;
        }
        PbField f;
        f.dwNumber = static_cast<uint32_t>(qwTag >> 3);
        f.byWireType = static_cast<uint8_t>(qwTag & 7);
        if (f.byWireType == 0) {
            if (!GetVarint(pData, dwLen, pos, f.qwVarint)) {
                return false;
            }
        } else if (f.byWireType == 2) {
            uint64_t qwLen = 0;
            // The length is held against what is left, because pos + qwLen could wrap round for a
            // huge declared length and pass the test.
            if (!GetVarint(pData, dwLen, pos, qwLen) || qwLen > dwLen - pos) {
                return false;
            }
            f.bytes.assign(pData + pos, pData + pos + qwLen);
            pos += static_cast<size_t>(qwLen);
        } else {
            return false;
        }
        fields.push_back(std::move(f));
    }
    return true;
}

// A negative value is widened to 64 bits and so takes ten bytes, as protobuf does for int32. Wire
// type 0 needs nothing added to the shifted number.
void PbPutVarintField(Bytes& out, uint32_t dwNumber, int64_t qwValue)
{
    PutVarint(out, static_cast<uint64_t>(dwNumber) << 3);
    PutVarint(out, static_cast<uint64_t>(qwValue));
}

void PbPutStringField(Bytes& out, uint32_t dwNumber, const std::string& text)
{
    PutVarint(out, (static_cast<uint64_t>(dwNumber) << 3) | 2);
    PutVarint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// The first field wins where a number is repeated. The pointer is into the vector and lasts only
// until that is changed.
const PbField* PbFind(const std::vector<PbField>& fields, uint32_t dwNumber)
{
    for (const PbField& f : fields) {
        if (f.dwNumber == dwNumber) {
            return &f;
        }
    }
    return nullptr;
}

// The size check has to come before the cast to 16 bits: a body of 65536 bytes would otherwise be
// announced as 0 and the reader would lose its place in the stream.
Bytes BuildKaloVoiceFrame(uint8_t byCmd, uint16_t wSeq, uint16_t wKey, const Bytes& body)
{
    if (body.size() > kKaloMaxBody) {
        throw std::length_error("body longer than a 16-bit length can state");
    }
    Bytes out = BuildKaloVoiceHeader(byCmd, static_cast<uint16_t>(body.size()), wSeq, wKey);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Twelve bytes: ten digits padded with zeros, a colon and the encode type as a raw byte, not a
// digit. Session 42 with type 1 gives "0000000042:" and then 01.
Bytes BuildKaloVoiceLinkBody(uint32_t dwTalkSessionNo, uint8_t byEncodeType)
{
    char szDigits[16];
    // The largest uint32_t, 4294967295, has ten digits, so the width is exact for each value and
    // the copy below can take a fixed ten.
    std::snprintf(szDigits, sizeof(szDigits), "%010u", dwTalkSessionNo);
    Bytes body(szDigits, szDigits + 10);
    body.push_back(':');
    body.push_back(byEncodeType);
    return body;
}

std::string BuildTalkMediaInfo(int iEncode, const char* szElement)
{
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<session>\r\n   <session_info ssn_des=\"0\"/>\r\n"
               "</session>\r\n<audio>\r\n   <media_num>1</media_num>\r\n   <media_des default_payload=\"1\">\r\n"
               "       <") +
           szElement + " payload=\"1\" encode=\"" + std::to_string(iEncode) +
           "\" sample=\"1\" bitrate=\"2\" tracks=\"1\"/>\r\n   </media_des>\r\n</audio>";
}

// With bCode false field 1 is left out, and with mediaInfo empty field 5 is, so a caller can also
// build replies that lack them.
Bytes BuildTalkStartRsp(int32_t iRspCode, const std::string& mediaInfo, bool bCode)
{
    Bytes out;
    if (bCode) {
        PbPutVarintField(out, 1, iRspCode);
    }
    PbPutStringField(out, 2, "talk");
    PbPutVarintField(out, 4, 1);
    if (!mediaInfo.empty()) {
        PbPutStringField(out, 5, mediaInfo);
    }
    return out;
}

// bTalkSsn false drops field 2 altogether, which is not the same as an empty talkssn: that one is
// written with length zero.
Bytes BuildTalkSsnRsp(int32_t iRspCode, const std::string& talkssn, bool bTalkSsn)
{
    Bytes out;
    PbPutVarintField(out, 1, iRspCode);
    if (bTalkSsn) {
        PbPutStringField(out, 2, talkssn);
    }
    return out;
}

// TCP may split or join frames, so bytes gather in m_buf and an unfinished frame waits for the
// next call. After a bad start byte the reader refuses all further input, since nothing marks
// where the next frame would begin.
bool KaloVoiceFrameReader::Feed(const uint8_t* pData, size_t dwLen,
                                const std::function<void(const KaloVoiceFrame&)>& fnFrame)
{
    if (m_bBroken) {
        return false;
    }
    m_buf.insert(m_buf.end(), pData, pData + dwLen);
    m_bBroken = !KaloTakeFrames(m_buf, kKaloVoiceHeaderLen, [&fnFrame](const uint8_t* p, size_t dwBody) {
        KaloVoiceFrame frame;
        frame.byCmd = p[1];
        frame.wSeq = static_cast<uint16_t>((p[4] << 8) | p[5]);
        frame.wKey = static_cast<uint16_t>((p[6] << 8) | p[7]);
        // The body is copied because p points into m_buf, from which the frame is erased once the
        // callbacks are done.
        frame.body.assign(p + kKaloVoiceHeaderLen, p + kKaloVoiceHeaderLen + dwBody);
        if (fnFrame) {
            fnFrame(frame);
        }
    });
    return !m_bBroken;
}

struct KaloVoiceDevice::Impl {
    KaloVoiceConfig config;
    KaloVoiceReport report;
    // One counter for the link packet, audio and replies. It is raised before use, so the first
    // number sent is 1, and it wraps from 65535 to 0.
    uint16_t wSeq = 0;
    Digest64 sentDigest;
    Digest64 audioDigest;
    KaloVoiceFrameReader reader;

    // Holds pointers into this object's own report, so an Impl must not be moved; the device keeps
    // it behind a unique_ptr.
    KaloLink link{&report.error, &report.bPeerClosed};

    void Fail(const std::string& what, int iErrno) { link.Fail(what, iErrno); }

    bool WriteAll(const Bytes& data) { return link.WriteAll(data.data(), data.size(), nullptr); }

    void Reply(uint16_t wKey, const Bytes& body) { WriteAll(BuildKaloVoiceFrame(kVoiceCommand, ++wSeq, wKey, body)); }

    // Each known request needs field 1 as a length-delimited value. A message that does not parse
    // or lacks it counts as a bad frame and gets no reply, and so does an unknown key.
    void OnCommand(const KaloVoiceFrame& frame)
    {
        std::vector<PbField> fields;
        if (!PbParse(frame.body.data(), frame.body.size(), fields)) {
            ++report.qwBadFrames;
            return;
        }
        const PbField* p1 = PbFind(fields, 1);
        if (p1 == nullptr || p1->byWireType != 2) {
            ++report.qwBadFrames;
            return;
        }
        switch (frame.wKey) {
        case kTalkStartReq: {
            ++report.qwStartRequests;
            report.talkUrl = Text(p1->bytes);
            const PbField* p4 = PbFind(fields, 4);
            report.mediaInfo = p4 != nullptr ? Text(p4->bytes) : std::string();
            if (config.bReplyStart) {
                Reply(kTalkStartRsp, BuildTalkStartRsp(config.iStartRspCode, BuildTalkMediaInfo(config.iReplyEncode)));
            }
            break;
        }
        case kTalkKeepAliveReq:
            ++report.qwKeepAlives;
            report.keepAliveTalkSsn = Text(p1->bytes);
            if (config.bReplyKeepAlive) {
                Reply(kTalkKeepAliveRsp, BuildTalkSsnRsp(0, report.keepAliveTalkSsn));
            }
            break;
        case kTalkStopReq:
            ++report.qwStopRequests;
            report.stopTalkSsn = Text(p1->bytes);
            Reply(kTalkStopRsp, BuildTalkSsnRsp(0, report.stopTalkSsn));
            break;
        default:
            ++report.qwBadFrames;
            break;
        }
    }

    void OnFrame(const KaloVoiceFrame& frame)
    {
        // Noted before the frame is judged, so seqs lists the numbers of bad frames too.
        report.seqs.push_back(frame.wSeq);
        if (frame.byCmd == kVoiceAudio) {
            ++report.qwAudioFrames;
            report.qwAudioBytes += frame.body.size();
            audioDigest.Update(frame.body);
            report.qwAudioDigest = audioDigest.Value();
            report.audioKeys.push_back(frame.wKey);
        } else if (frame.byCmd == kVoiceCommand) {
            OnCommand(frame);
        } else {
            ++report.qwBadFrames;
        }
    }

    /* false once the server closed or the link failed */
    bool ReadOnce(int iWaitMs)
    {
        return link.ReadSome(iWaitMs, 8192, [this](const uint8_t* p, size_t n) {
            if (!reader.Feed(p, n, [this](const KaloVoiceFrame& f) { OnFrame(f); })) {
                Fail("the server sent a byte that opens no '$' frame", 0);
                return false;
            }
            return true;
        });
    }
};

KaloVoiceDevice::KaloVoiceDevice(KaloVoiceConfig config) : m_pImpl(std::make_unique<Impl>())
{
    m_pImpl->config = std::move(config);
}

KaloVoiceDevice::~KaloVoiceDevice()
{
    Close();
}

bool KaloVoiceDevice::Connect()
{
    Impl& d = *m_pImpl;
    if (!d.link.Connect(d.config.host, d.config.wPort, d.config.dwConnectTimeoutMs)) {
        return false;
    }
    d.report.bConnected = true;
    return true;
}

bool KaloVoiceDevice::Send(const Bytes& data)
{
    return m_pImpl->WriteAll(data);
}

bool KaloVoiceDevice::SendLink()
{
    Impl& d = *m_pImpl;
    return d.WriteAll(BuildKaloVoiceLinkPacket(
        BuildKaloVoiceLinkBody(d.config.dwTalkSessionNo, d.config.byLinkEncodeType), ++d.wSeq));
}

// The counters and the digest move only after the whole frame is written, so they describe the
// same audio. The sequence number is used up even when the write fails.
bool KaloVoiceDevice::SendAudio(const Bytes& audio)
{
    Impl& d = *m_pImpl;
    if (!d.WriteAll(BuildKaloVoiceFrame(kVoiceAudio, ++d.wSeq, 0, audio))) {
        return false;
    }
    ++d.report.qwFramesSent;
    d.report.qwBytesSent += audio.size();
    d.sentDigest.Update(audio);
    d.report.qwSentDigest = d.sentDigest.Value();
    return true;
}

// Serves the link until fnDone holds, dwMs is over or the link ends. fnDone is asked before each
// read, so a condition already met returns at once. With a null fnDone the result is false in each
// case and says nothing about the link.
bool KaloVoiceDevice::ReadUntil(uint32_t dwMs, const std::function<bool(const KaloVoiceReport&)>& fnDone)
{
    Impl& d = *m_pImpl;
    if (d.link.fd < 0) {
        return false;
    }
    SteadyClock::time_point tEnd = SteadyClock::now() + std::chrono::milliseconds(dwMs);
    for (;;) {
        if (fnDone && fnDone(d.report)) {
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - SteadyClock::now()).count();
        /* past the deadline, what has already come is still read once */
        if (!d.ReadOnce(left <= 0 ? 0 : static_cast<int>(left < 20 ? left : 20)) || left <= 0) {
            return fnDone && fnDone(d.report);
        }
    }
}

void KaloVoiceDevice::Close()
{
    m_pImpl->link.Close();
}

// Audio starts only after the server's start request, for which it waits up to five seconds. Each
// way out closes the link and returns what the report holds by then.
KaloVoiceReport KaloVoiceDevice::Run(uint32_t dwTailMs)
{
    Impl& d = *m_pImpl;
    if (!Connect() || !SendLink()) {
        Close();
        return d.report;
    }
    if (!ReadUntil(5000, [](const KaloVoiceReport& r) { return r.qwStartRequests > 0; })) {
        d.Fail("no talk start request", 0);
        Close();
        return d.report;
    }
    std::chrono::nanoseconds interval{0};
    if (d.config.fps > 0) {
        // 25 fps gives 40,000,000 ns between frames; at zero or less the frames go out back to
        // back.
        interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / d.config.fps));
    }
    SteadyClock::time_point tNext = SteadyClock::now();
    for (uint64_t i = 0; i < d.config.qwFrameCount; ++i) {
        if (interval.count() > 0) {
            SteadyClock::time_point tNow = SteadyClock::now();
            if (tNext > tNow) {
                ReadUntil(
                    static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(tNext - tNow).count()),
                    nullptr);
            }
            // The step is added to the planned time, not to the present, so a late frame does not
            // delay those after it.
            tNext += interval;
        }
        if (!SendAudio(GenerateFrame(d.config.qwSeed, i, d.config.dwFrameSize))) {
            Close();
            return d.report;
        }
        // Without this read an unpaced run would leave keep-alive and stop requests unanswered
        // until the last frame was out.
        ReadUntil(0, nullptr);
    }
    ReadUntil(dwTailMs, nullptr);
    Close();
    return d.report;
}

const KaloVoiceReport& KaloVoiceDevice::GetReport() const
{
    return m_pImpl->report;
}

} // namespace DevSim
