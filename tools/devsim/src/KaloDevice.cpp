/* The device side of KALO preview and playback: '$' packets out, keep-alives in. */
#include "DevSim.h"
#include "KaloWire.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace DevSim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time can't bend the measured intervals.
uint64_t MsSince(SteadyClock::time_point t)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count());
}

} // namespace

// The header states the body length in 16 bits, so a longer body is refused by exception instead
// of being cut. pBody may be null when the length is 0.
Bytes BuildKaloPacket(uint8_t byCmd, const uint8_t* pBody, size_t dwBodyLen)
{
    if (dwBodyLen > kKaloMaxBody) {
        throw std::length_error("body longer than a 16-bit length can state");
    }
    Bytes out = BuildKaloHeader(byCmd, static_cast<uint16_t>(dwBodyLen));
    if (dwBodyLen != 0) {
        out.insert(out.end(), pBody, pBody + dwBodyLen);
    }
    return out;
}

// A packet header, when given, must have kPacketHeaderLen bytes. It is part of the body, so it
// counts towards the stated length and takes room from the payload.
Bytes BuildKaloDataPacket(uint8_t byCmd, const uint8_t* pPacketHeader, const uint8_t* pPayload, size_t dwPayloadLen)
{
    Bytes body;
    body.reserve((pPacketHeader ? kPacketHeaderLen : 0) + dwPayloadLen);
    if (pPacketHeader != nullptr) {
        body.insert(body.end(), pPacketHeader, pPacketHeader + kPacketHeaderLen);
    }
    if (dwPayloadLen != 0) {
        body.insert(body.end(), pPayload, pPayload + dwPayloadLen);
    }
    return BuildKaloPacket(byCmd, body.data(), body.size());
}

Bytes BuildKaloKeepAliveSwitch(bool bOn)
{
    uint8_t byOn = bOn ? 1 : 0;
    return BuildKaloPacket(kKaloCmdKeepAliveSwitch, &byOn, 1);
}

Bytes BuildKaloEndPacket()
{
    uint8_t byZero = 0;
    return BuildKaloPacket(kKaloCmdEnd, &byZero, 1);
}

// Bytes are collected in m_buf across calls, because a read may end in the middle of a packet.
// Once the stream is found broken, the reader stays broken and later calls return false without
// taking data.
bool KaloFrameReader::Feed(const uint8_t* pData, size_t dwLen, const std::function<void(const KaloFrame&)>& fnFrame)
{
    if (m_bBroken) {
        return false;
    }
    if (dwLen != 0) {
        m_buf.insert(m_buf.end(), pData, pData + dwLen);
    }
    m_bBroken = !KaloTakeFrames(m_buf, kKaloHeaderLen, [&fnFrame](const uint8_t* p, size_t dwBody) {
        if (fnFrame) {
            KaloFrame frame;
            frame.byCmd = p[1];
            // The body is copied, so a callback may keep the frame after Feed returns.
            frame.body.assign(p + kKaloHeaderLen, p + kKaloHeaderLen + dwBody);
            fnFrame(frame);
        }
    });
    return !m_bBroken;
}

// Holds the settings, counters and socket link of one device. KaloDevice's methods send through
// SendPacket, and received bytes run from ReadOnce through the reader to OnFrame.
struct KaloDevice::Impl {
    KaloDeviceConfig config;
    KaloReport report;
    bool bHeadSent = false;
    SteadyClock::time_point tConnected = SteadyClock::now();
    Digest64 payloadDigest;
    KaloFrameReader reader;

    // The link writes into the report through these pointers, so an Impl must not be copied or
    // moved; KaloDevice keeps it behind a unique_ptr.
    KaloLink link{&report.error, &report.bPeerClosed};

    void Fail(const std::string& what, int iErrno) { link.Fail(what, iErrno); }

    bool WriteAll(const uint8_t* p, size_t n) { return link.WriteAll(p, n, &report.qwBytesSent); }

    // Packets are counted only once written in full, whereas WriteAll passes the byte counter on
    // to the link.
    bool SendPacket(const Bytes& packet, bool bData)
    {
        if (!WriteAll(packet.data(), packet.size())) {
            return false;
        }
        ++report.qwPackets;
        report.qwDataPackets += bData ? 1 : 0;
        return true;
    }

    void OnFrame(const KaloFrame& frame)
    {
        if (frame.byCmd != kKaloCmdKeepAlive) {
            ++report.qwOtherFrames;
            return;
        }
        ++report.qwKeepAlives;
        report.keepAliveMs.push_back(MsSince(tConnected));
        Bytes want(kKaloKeepAliveBodyLen, 0);
        // The expected body is the session ID, cut to kKaloSessionIdKept bytes and followed by
        // zeros. The vectors are compared by length too, so a body that is too short or too long
        // counts as bad.
        std::memcpy(want.data(), config.sessionId.data(), std::min(config.sessionId.size(), kKaloSessionIdKept));
        if (frame.body != want) {
            ++report.qwBadKeepAlives;
        }
    }

    /* Reads what is there within iWaitMs; false once the server closed or the link failed. */
    bool ReadOnce(int iWaitMs)
    {
        return link.ReadSome(iWaitMs, 4096, [this](const uint8_t* p, size_t n) {
            report.qwBytesReceived += static_cast<uint64_t>(n);
            if (!reader.Feed(p, n, [this](const KaloFrame& frame) { OnFrame(frame); })) {
                // A broken stream can't be brought back in step, so the error is noted and false
                // ends the reading.
                Fail("the server sent a byte that opens no '$' packet", 0);
                return false;
            }
            return true;
        });
    }

    /* Reads until the deadline, the server's close, or fnDone. */
    bool ReadUntil(uint32_t dwMs, const std::function<bool()>& fnDone)
    {
        // With no socket there is nothing to wait for; the answer is whether the server had closed
        // earlier.
        if (link.fd < 0) {
            return report.bPeerClosed;
        }
        SteadyClock::time_point tEnd = SteadyClock::now() + std::chrono::milliseconds(dwMs);
        // fnDone is asked before the deadline is looked at, so a condition that already holds ends
        // the wait without a read, even when dwMs is 0.
        while (!(fnDone && fnDone())) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - SteadyClock::now()).count();
            if (left <= 0) {
                break;
            }
            // Waits in slices of at most 20 ms: with 50 ms left the waits are about 20, 20 and 10.
            if (!ReadOnce(static_cast<int>(left < 20 ? left : 20))) {
                break;
            }
        }
        return report.bPeerClosed;
    }
};

KaloDevice::KaloDevice(KaloDeviceConfig config) : m_pImpl(std::make_unique<Impl>())
{
    m_pImpl->config = std::move(config);
    m_pImpl->report.sessionId = m_pImpl->config.sessionId;
}

KaloDevice::~KaloDevice()
{
    Close();
}

bool KaloDevice::Connect()
{
    Impl& d = *m_pImpl;
    if (!d.link.Connect(d.config.host, d.config.wPort, d.config.dwConnectTimeoutMs)) {
        return false;
    }
    d.report.bConnected = true;
    // Restarts the clock set at construction, so that keep-alive times count from the moment of
    // connection.
    d.tConnected = SteadyClock::now();
    return true;
}

bool KaloDevice::Send(const Bytes& data)
{
    // Sends raw bytes with no header of their own: they show up in the byte count but not among
    // the packets.
    return m_pImpl->WriteAll(data.data(), data.size());
}

bool KaloDevice::SendSessionId()
{
    return m_pImpl->SendPacket(BuildKaloFirstPacket(m_pImpl->config.sessionId), false);
}

// Sends the configured media head, or a built one if none is set. Its digest is kept apart from
// the payload digest, which covers frames only.
bool KaloDevice::SendHead()
{
    Impl& d = *m_pImpl;
    Bytes head = d.config.mediaHead.empty() ? BuildMediaHead(2) : d.config.mediaHead;
    Digest64 digest;
    digest.Update(head);
    d.report.qwHeadDigest = digest.Value();
    if (!d.SendPacket(BuildKaloDataPacket(d.config.byDataCmd, d.config.packetHeader.data(), head.data(), head.size()),
                      true)) {
        return false;
    }
    // Set only after a successful send; from then on SendFrame leaves the packet header off for
    // playback.
    d.bHeadSent = true;
    return true;
}

bool KaloDevice::SendFrame(const Bytes& payload)
{
    Impl& d = *m_pImpl;
    /* playback bodies lose their packet header once the media head is through */
    bool bPacketHeader = d.config.kind == KaloKind::Preview || !d.bHeadSent;
    size_t dwRoom = kKaloMaxBody - (bPacketHeader ? kPacketHeaderLen : 0);
    // A dwMaxPayload of 0 means "as much as fits", and a larger value than fits is cut to that.
    // With a limit of 1000, a frame of 2500 bytes goes out as 1000, 1000 and 500.
    size_t dwStep = d.config.dwMaxPayload == 0 || d.config.dwMaxPayload > dwRoom ? dwRoom : d.config.dwMaxPayload;
    size_t dwOffset = 0;
    // The test stands at the end so that an empty frame still sends one packet.
    do {
        size_t dwChunk = payload.size() - dwOffset < dwStep ? payload.size() - dwOffset : dwStep;
        Bytes packet = BuildKaloDataPacket(d.config.byDataCmd, bPacketHeader ? d.config.packetHeader.data() : nullptr,
                                           payload.data() + dwOffset, dwChunk);
        if (!d.SendPacket(packet, true)) {
            return false;
        }
        d.payloadDigest.Update(payload.data() + dwOffset, dwChunk);
        dwOffset += dwChunk;
    } while (dwOffset < payload.size());
    // Reached only when each piece went out, so a frame broken off midway isn't counted and the
    // reported digest stays at the last whole frame.
    ++d.report.qwFrames;
    d.report.qwPayloadBytes += payload.size();
    d.report.qwPayloadDigest = d.payloadDigest.Value();
    return true;
}

bool KaloDevice::SendKeepAliveSwitch(bool bOn)
{
    return m_pImpl->SendPacket(BuildKaloKeepAliveSwitch(bOn), false);
}

bool KaloDevice::SendEnd()
{
    return m_pImpl->SendPacket(BuildKaloEndPacket(), false);
}

bool KaloDevice::ReadFor(uint32_t dwMs)
{
    return m_pImpl->ReadUntil(dwMs, nullptr);
}

// qwCount is the total since the device was made, not the number of new ones. The counter decides
// the result, so it's true even if the server closed right after the last one.
bool KaloDevice::WaitKeepAlives(uint64_t qwCount, uint32_t dwMs)
{
    Impl& d = *m_pImpl;
    d.ReadUntil(dwMs, [&d, qwCount] { return d.report.qwKeepAlives >= qwCount; });
    return d.report.qwKeepAlives >= qwCount;
}

void KaloDevice::Close()
{
    m_pImpl->link.Close();
}

// Plays the whole session in the order the protocol needs: connect, session ID, media head,
// frames, end packet for playback, then a last read. A failed send closes the link and returns the
// report with bCompleted still false.
KaloReport KaloDevice::Run()
{
    Impl& d = *m_pImpl;
    if (!Connect() || !SendSessionId()) {
        Close();
        return d.report;
    }
    if (d.config.bSendMediaHead && !SendHead()) {
        Close();
        return d.report;
    }
    std::chrono::nanoseconds interval{0};
    if (d.config.fps > 0) {
        // The time between frames in nanoseconds: 25 frames a second give 40,000,000, or 40 ms. At
        // 0 or below the interval stays 0 and frames go out without a pause.
        interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / d.config.fps));
    }
    SteadyClock::time_point tNext = SteadyClock::now();
    // Frames given in the configuration take the place of generated ones, and their number
    // overrides qwFrameCount.
    uint64_t qwCount = d.config.frames.empty() ? d.config.qwFrameCount : d.config.frames.size();
    for (uint64_t i = 0; i < qwCount; ++i) {
        if (interval.count() > 0) {
            std::this_thread::sleep_until(tNext);
            // The next time is counted from the schedule and not from now, so one slow send
            // doesn't delay the rest: late frames follow at once until the plan is met again.
            tNext += interval;
        }
        Bytes generated;
        if (d.config.frames.empty()) {
            generated = GenerateFrame(d.config.qwSeed, i, d.config.dwFrameSize);
        }
        if (!SendFrame(d.config.frames.empty() ? generated : d.config.frames[i])) {
            Close();
            return d.report;
        }
    }
    if (d.config.kind == KaloKind::Playback && d.config.bSendEnd && !SendEnd()) {
        Close();
        return d.report;
    }
    d.report.bCompleted = true;
    ::shutdown(d.link.fd, SHUT_WR);
    // Only the sending side is shut by now, so the server sees the end of the stream while its
    // last keep-alives can still be read. Closing first would lose them.
    ReadFor(d.config.dwCloseWaitMs);
    Close();
    return d.report;
}

// The reference follows the live report and ends with the device, whereas Run returns a copy.
const KaloReport& KaloDevice::GetReport() const
{
    return m_pImpl->report;
}

} // namespace DevSim
