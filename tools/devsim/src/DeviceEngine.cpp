/*
 * Carries one device connection from connect to close over a non-blocking socket and records the
 * outcome in m_report. Begin comes first, then Pump is called repeatedly, with WantsWrite and
 * NextWake telling the caller what to wait for. Produce appends framed packets to m_out and Flush
 * sends from m_dwOutPos onward, so that buffer links content to socket. The state goes from
 * Connecting through Handshaking, when there is a transport, to Streaming, Draining, ClosingWait
 * and Done. Errors pass through Fail, which keeps the first one and closes the socket.
 */
#include "DeviceEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace DevSim {

namespace {

constexpr size_t kReadChunk = 65536;
// Bounds one Receive to 16 reads of 64 KiB, 1 MiB in all, so that a fast sender cannot hold back
// writing and the deadline checks.
constexpr int kReadsPerPump = 16;
constexpr int kRoundsPerPump = 4;
// A soft limit: it is tested before a frame is queued, so the buffer can exceed it by that frame.
constexpr size_t kPendingCap = 256 * 1024;
constexpr size_t kKeptWriteSizes = 64;
constexpr const char* kPeerClosed = "the server closed the connection";

bool PeerGone(int iErrno)
{
    return iErrno == EPIPE || iErrno == ECONNRESET;
}

class PlainWay : public PayloadWay {
public:
    explicit PlainWay(uint8_t byChannel) : m_byChannel(byChannel) {}
    uint8_t Channel() const override { return m_byChannel; }
    size_t Overhead() const override { return 0; }
    void AppendPreamble(Bytes&, uint16_t&) override {}
    // Hands back the input pointer without copying, so the result lives no longer than the
    // caller's buffer.
    const uint8_t* Seal(const uint8_t* pPlain, size_t dwLen, Bytes&, size_t& dwOutLen) override
    {
        dwOutLen = dwLen;
        return pPlain;
    }
    const uint8_t* Open(const uint8_t* pWire, size_t dwLen, Bytes&, size_t& dwOutLen) override
    {
        dwOutLen = dwLen;
        return pWire;
    }

private:
    uint8_t m_byChannel;
};

uint64_t MsBetween(Clock::time_point a, Clock::time_point b)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// An iErrno of 0 means that no system error is involved, and the text stays as it is.
std::string ErrnoText(const std::string& what, int iErrno)
{
    return iErrno ? what + ": " + std::strerror(iErrno) : what;
}

} // namespace

std::unique_ptr<PayloadWay> MakePlainWay(uint8_t byChannel)
{
    return std::make_unique<PlainWay>(byChannel);
}

DeviceEngine::DeviceEngine(DeviceConfig config) : m_config(std::move(config))
{
    // Reads m_config because the parameter has been moved from. Begin needs the way's overhead, so
    // it is made here.
    m_pWay = MakePayloadWay(m_config, &m_report.sessionKey);
    m_report.sessionId = m_config.sessionId;
    m_wRtpSeq = m_config.wRtpFirstSeq;
}

DeviceEngine::~DeviceEngine()
{
    // Finish leaves -1 behind, so this closes the socket just for an engine destroyed in mid-run.
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// Answers an empty string for a usable configuration. It reads m_dwBodyRoom, so Begin has to work
// that out first.
std::string DeviceEngine::CheckConfig() const
{
    if (m_config.wPort == 0) {
        return "no port";
    }
    if (m_config.frames.empty() && m_config.qwFrameCount == 0 && m_config.dwDurationMs == 0) {
        return "generated content needs a frame count or a duration";
    }
    if (m_config.fps < 0) {
        return "negative frame rate";
    }
    if (!ServerKeyUsable(m_config)) {
        return "the encrypted way needs the server's public point";
    }
    // A segment of 0 would make Flush send nothing and move on; a repeated list of zeros would
    // loop without progress.
    for (size_t s : m_config.segments) {
        if (s == 0) {
            return "segment of 0 bytes";
        }
    }
    bool bRtp = m_config.kind != Kind::Voice && m_config.payload == Payload::Rtp;
    // RTP needs its header and at least one byte. This also keeps the subtraction in QueueFrame
    // from wrapping below zero.
    if (m_dwBodyRoom < (bRtp ? kRtpHeaderLen + 1 : 1)) {
        return "largest body leaves no room for a payload";
    }
    if (m_config.tls.bEnabled && !m_config.transport) {
        return "TLS asked for, but no TLS transport given";
    }
    return std::string();
}

// A false answer means that Fail has run: the state is Done and the report holds the reason. After
// true, the caller goes on with Pump until Finished.
bool DeviceEngine::Begin(Clock::time_point now)
{
    // Set before the first possible Fail, because Finish measures the elapsed time from here.
    m_tBegin = now;
    m_tHardDeadline = now + std::chrono::milliseconds(m_config.dwTimeLimitMs);
    m_dwPacketHeaderLen = m_config.kind == Kind::Record ? 0 : kPacketHeaderLen;
    size_t dwMaxBody = std::min<size_t>(m_config.dwMaxBodyLen, 0xFFFF);
    size_t dwFixed = m_dwPacketHeaderLen + m_pWay->Overhead();
    // With a limit of 1400 and 20 fixed bytes, 1380 remain for payload. A limit below the fixed
    // part gives 0 rather than a huge wrapped value, and CheckConfig then refuses it.
    m_dwBodyRoom = dwMaxBody > dwFixed ? dwMaxBody - dwFixed : 0;
    if (m_config.fps > 0) {
        // At 25 frames a second the interval is 40 ms and the step 90000 / 25 = 3600; at 30 the
        // step is 3000. Without a rate the step keeps its initial 3600.
        m_frameInterval =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / m_config.fps));
        m_dwTimestampStep = static_cast<uint32_t>(90000.0 / m_config.fps);
    }

    std::string bad = CheckConfig();
    if (!bad.empty()) {
        Fail("configuration: " + bad, 0, now);
        return false;
    }
    if (m_config.transport) {
        m_pTransport = m_config.transport();
        if (!m_pTransport) {
            Fail("transport could not be made", 0, now);
            return false;
        }
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* pList = nullptr;
    std::string port = std::to_string(m_config.wPort);
    int iRet = ::getaddrinfo(m_config.host.c_str(), port.c_str(), &hints, &pList);
    if (iRet != 0 || pList == nullptr) {
        Fail(std::string("resolve ") + m_config.host + ": " + ::gai_strerror(iRet), 0, now);
        return false;
    }
    m_fd = ::socket(pList->ai_family, pList->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, pList->ai_protocol);
    if (m_fd < 0) {
        // Saved at once, since freeaddrinfo may change errno.
        int iErr = errno;
        ::freeaddrinfo(pList);
        Fail("socket", iErr, now);
        return false;
    }
    /* segments must leave as written, not wait for more */
    int iOne = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    iRet = ::connect(m_fd, pList->ai_addr, pList->ai_addrlen);
    int iErr = errno;
    ::freeaddrinfo(pList);
    // EINPROGRESS is the normal answer of a non-blocking connect; the real result is collected in
    // Pump once the socket reports readiness.
    if (iRet != 0 && iErr != EINPROGRESS) {
        Fail("connect", iErr, now);
        return false;
    }
    m_state = State::Connecting;
    m_tConnectDeadline = now + std::chrono::milliseconds(m_config.dwConnectTimeoutMs);
    if (iRet == 0) {
        Handshake(now);
    }
    return true;
}

// Called again on later pumps until the transport answers above 0 for done or below 0 for failed;
// 0 means that it needs more socket traffic. Plain TCP has nothing to negotiate and goes straight
// to streaming.
void DeviceEngine::Handshake(Clock::time_point now)
{
    if (!m_pTransport) {
        OnConnected(now);
        return;
    }
    if (m_state != State::Handshaking) {
        /* the handshake gets a connect time-out of its own */
        m_state = State::Handshaking;
        m_tConnectDeadline = now + std::chrono::milliseconds(m_config.dwConnectTimeoutMs);
    }
    std::string error;
    int iRet = m_pTransport->Handshake(m_fd, error);
    if (iRet > 0) {
        OnConnected(now);
    } else if (iRet < 0) {
        Fail("handshake: " + error, 0, now);
    } else if (now >= m_tConnectDeadline) {
        Fail("handshake", ETIMEDOUT, now);
    }
}

// MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE, which
// would end the process by default. Flush reads errno after a negative result, so a transport has
// to set it as send does.
ssize_t DeviceEngine::SendBytes(const uint8_t* pData, size_t dwLen)
{
    return m_pTransport ? m_pTransport->Send(m_fd, pData, dwLen) : ::send(m_fd, pData, dwLen, MSG_NOSIGNAL);
}

ssize_t DeviceEngine::RecvBytes(uint8_t* pBuf, size_t dwLen)
{
    return m_pTransport ? m_pTransport->Recv(m_fd, pBuf, dwLen) : ::recv(m_fd, pBuf, dwLen, 0);
}

// Fixes the order on the wire: session ID, preamble of the payload way, media head, then the
// stream. The packets are just queued here and leave with the next Flush.
void DeviceEngine::OnConnected(Clock::time_point now)
{
    m_report.bConnected = true;
    m_state = State::Streaming;
    // Duration and frame times count from here, so a slow connect or handshake does not shorten
    // the stream.
    m_tStreamStart = now;
    m_tNextFrame = now;
    m_tDurationEnd = now + std::chrono::milliseconds(m_config.dwDurationMs);
    if (!m_config.segments.empty()) {
        m_dwSegRemaining = m_config.segments[0];
    }

    const std::string& id = m_config.sessionId;
    QueuePacket(kCmdSessionId, reinterpret_cast<const uint8_t*>(id.data()), id.size(), nullptr, 0);
    m_pWay->AppendPreamble(m_out, m_wSeq);
    if (m_config.bSendMediaHead) {
        Bytes head = m_config.mediaHead;
        if (head.empty()) {
            if (m_config.kind == Kind::Voice) {
                head = BuildVoiceMediaHead(m_config.wAudioType);
            } else {
                // A negative iSystemFormat means not set, and the payload kind then decides; 0 and
                // above are taken as given.
                uint16_t wFormat = m_config.iSystemFormat >= 0        ? static_cast<uint16_t>(m_config.iSystemFormat)
                                   : m_config.payload == Payload::Rtp ? 4
                                                                      : 2;
                head = BuildMediaHead(wFormat);
            }
        }
        // Covers the head alone, without the framing that QueuePacket puts around it.
        Digest64 d;
        d.Update(head);
        m_report.qwHeadDigest = d.Value();
        QueuePacket(kCmdSdpInfo, head.data(), head.size(), nullptr, 0);
    }
}

// Asks for writability just when a pump could use it. An idle socket is nearly always writable, so
// asking without need would make the caller's wait return at once, over and over.
bool DeviceEngine::WantsWrite() const
{
    switch (m_state) {
    case State::Connecting:
        return true;
    case State::Handshaking:
        return m_pTransport->HandshakeWantsWrite();
    case State::Streaming:
        // Without a frame rate no timer calls for the next frame, so writability has to wake Pump
        // even while the buffer is empty. Paced streams are woken through NextWake.
        return CanWriteNow() || (m_config.fps <= 0 && Pending() < PendingCap());
    case State::Draining:
        return CanWriteNow();
    default:
        return false;
    }
}

// Takes the earliest deadline that matters in the current state; the overall time limit applies in
// all of them.
Clock::time_point DeviceEngine::NextWake() const
{
    Clock::time_point t = m_tHardDeadline;
    switch (m_state) {
    case State::Connecting:
    case State::Handshaking:
        t = std::min(t, m_tConnectDeadline);
        break;
    case State::Streaming:
        if (m_config.dwDurationMs != 0) {
            t = std::min(t, m_tDurationEnd);
        }
        if (m_config.fps > 0) {
            t = std::min(t, m_tNextFrame);
        }
        break;
    case State::ClosingWait:
        t = std::min(t, m_tCloseDeadline);
        break;
    default:
        break;
    }
    return t;
}

// Takes one time stamp for the whole step. The time limit comes first, then the connect result,
// reading, and last the rounds of producing and writing. In Idle and Done it does nothing, so a
// late call is harmless.
void DeviceEngine::Pump(bool bReadable, bool bWritable, Clock::time_point now)
{
    if (m_state == State::Done || m_state == State::Idle) {
        return;
    }
    if (now >= m_tHardDeadline) {
        Abort("time limit reached", true, now);
        return;
    }
    if (m_state == State::Connecting) {
        if (!bWritable && !bReadable) {
            if (now >= m_tConnectDeadline) {
                Fail("connect", ETIMEDOUT, now);
            }
            return;
        }
        int iErr = 0;
        socklen_t len = sizeof(iErr);
        // A failed connect makes the socket writable too, so readiness alone proves nothing;
        // SO_ERROR tells success from failure.
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &iErr, &len) != 0) {
            iErr = errno;
        }
        if (iErr != 0) {
            Fail("connect", iErr, now);
            return;
        }
        Handshake(now);
    } else if (m_state == State::Handshaking) {
        Handshake(now);
    }
    // Once connected, control falls through, so the first packets go out in this same pump.
    if (m_state == State::Handshaking || m_state == State::Done) {
        return;
    }
    if (bReadable) {
        Receive(now);
        if (m_state == State::Done) {
            return;
        }
    }
    // One round may go from Streaming through Draining to ClosingWait. The bound gives other
    // devices on the same thread their turn.
    for (int i = 0; i < kRoundsPerPump && m_state != State::Done; ++i) {
        if (m_state == State::Streaming) {
            Produce(now);
        }
        uint64_t qwBefore = m_report.qwBytesSent;
        Flush();
        if (m_state == State::Done) {
            return;
        }
        // Closes the sending half alone: the server sees the end of the stream while replies can
        // still be read. bCompleted therefore says that the socket took all the bytes, not that
        // the server has read them.
        if (m_state == State::Draining && Pending() == 0) {
            if (m_pTransport) {
                m_pTransport->ShutdownWrite(m_fd);
            } else {
                ::shutdown(m_fd, SHUT_WR);
            }
            m_report.bCompleted = true;
            m_state = State::ClosingWait;
            m_tCloseDeadline = now + std::chrono::milliseconds(m_config.dwCloseWaitMs);
        }
        // No new bytes means that the socket is full or nothing is due, so another round would
        // gain nothing. The clock is read afresh because now dates from the start of the pump.
        if (m_report.qwBytesSent == qwBefore || Clock::now() >= m_tHardDeadline) {
            break;
        }
    }
    if (m_state == State::ClosingWait && (m_report.bPeerClosed || now >= m_tCloseDeadline)) {
        Finish(now);
    }
}

// Reads until the socket is empty, the read limit is reached or the link ends. It leaves the
// normal finish in ClosingWait to Pump, which sees bPeerClosed.
void DeviceEngine::Receive(Clock::time_point now)
{
    m_rx.resize(kReadChunk);
    for (int i = 0; i < kReadsPerPump; ++i) {
        ssize_t n = RecvBytes(m_rx.data(), m_rx.size());
        if (n > 0) {
            m_report.qwBytesReceived += static_cast<uint64_t>(n);
            bool bOk = m_reader.Feed(m_rx.data(), static_cast<size_t>(n),
                                     [this](const ZepaHeader& h, const uint8_t* p, size_t len) { OnFrame(h, p, len); });
            if (!bOk) {
                Fail("received a byte other than '#' where a header starts", 0, now);
                return;
            }
            // OnFrame can fail the engine from inside Feed, and the socket is then already closed.
            if (m_state == State::Done) {
                return;
            }
            continue;
        }
        // An end of stream is an error while the device still has something to send, and the
        // expected ending once it waits for the close.
        if (n == 0) {
            m_report.bPeerClosed = true;
            if (m_state != State::ClosingWait) {
                Fail(kPeerClosed, 0, now);
            }
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ECONNRESET && m_state == State::ClosingWait) {
            /* everything went out: a server that closes a finished link with a reset ends it normally */
            m_report.bPeerClosed = true;
            return;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail(PeerGone(errno) ? kPeerClosed : "recv", errno, now);
        }
        return;
    }
}

void DeviceEngine::OnFrame(const ZepaHeader& header, const uint8_t* pBody, size_t dwLen)
{
    // One Feed can deliver several frames; those after a failing one are dropped here.
    if (m_state == State::Done) {
        return;
    }
    ++m_report.qwFramesReceived;
    if (header.wCmdID == kCmdHeartbeat) {
        ++m_report.qwHeartbeats;
        return;
    }
    if (header.wCmdID != kCmdStreamData) {
        ++m_report.qwOtherFrames;
        return;
    }
    // Keeps the length passed to Open from wrapping below zero.
    if (dwLen < kPacketHeaderLen) {
        Fail("received stream data shorter than its packet header", 0, Clock::now());
        return;
    }
    size_t dwDataLen = 0;
    // The result may point into pBody or m_scratch. Seal uses the same scratch, so the data has to
    // be used up before the next packet is sealed.
    const uint8_t* pData = m_pWay->Open(pBody + kPacketHeaderLen, dwLen - kPacketHeaderLen, m_scratch, dwDataLen);
    if (pData == nullptr) {
        Fail("received voice data that cannot be opened", 0, Clock::now());
        return;
    }
    // The block digest covers this block alone, while m_voiceDigest runs on over all blocks of the
    // connection.
    Digest64 block;
    block.Update(pData, dwDataLen);
    m_voiceDigest.Update(pData, dwDataLen);
    m_report.qwVoiceDigest = m_voiceDigest.Value();
    ++m_report.qwVoiceBlocks;
    m_report.qwVoiceBytes += dwDataLen;
    // The limit affects the stored details alone; the counters and the running digest above go on
    // for later blocks.
    if (m_report.voice.size() < m_config.dwKeepVoiceBlocks) {
        VoiceBlock v;
        v.byChannel = header.byChannel;
        v.wSeq = header.wSeq;
        // Both fields are big-endian: bytes 0x01 0x02 give 0x0102.
        v.wDescriptor = static_cast<uint16_t>((pBody[0] << 8) | pBody[1]);
        v.wPad = static_cast<uint16_t>((pBody[2] << 8) | pBody[3]);
        v.dwDataLen = static_cast<uint32_t>(dwDataLen);
        v.qwDigest = block.Value();
        if (m_config.bKeepVoiceData) {
            v.data.assign(pData, pData + dwDataLen);
            v.wire.assign(pBody + kPacketHeaderLen, pBody + dwLen);
        }
        m_report.voice.push_back(std::move(v));
    }
}

// A requested end or an expired duration wins over frames still left. Given frames are sent once
// and make qwFrameCount irrelevant; for generated ones a count of 0 sets no limit.
bool DeviceEngine::ContentDone(Clock::time_point now) const
{
    if (m_bEndRequested) {
        return true;
    }
    if (m_config.dwDurationMs != 0 && now >= m_tDurationEnd) {
        return true;
    }
    if (!m_config.frames.empty()) {
        return m_qwNextFrame >= m_config.frames.size();
    }
    return m_config.qwFrameCount != 0 && m_qwNextFrame >= m_config.qwFrameCount;
}

// While streaming, Flush waits for a whole segment. For a segment of 300000 bytes a cap of 262144
// would stop Produce too early, and both would wait forever, so the cap grows to what the segment
// still needs.
size_t DeviceEngine::PendingCap() const
{
    return SegmentLimited() ? std::max(kPendingCap, m_dwSegRemaining) : kPendingCap;
}

void DeviceEngine::Produce(Clock::time_point now)
{
    for (;;) {
        // Tested before the cap, so the end packet is queued even when the buffer is full. The
        // change to Draining keeps it from being queued twice.
        if (ContentDone(now)) {
            if (m_config.bSendEnd) {
                QueuePacket(kCmdEnd, nullptr, 0, nullptr, 0);
            }
            m_state = State::Draining;
            return;
        }
        if (Pending() >= PendingCap()) {
            return;
        }
        if (m_config.fps > 0) {
            // Counted from the stream start, so delays do not add up. At 25 frames a second frame
            // 3 is due at 120 ms, and a pump at 130 ms that finds nothing queued so far catches up
            // with frames 0 to 3, if the cap allows.
            m_tNextFrame = m_tStreamStart + m_frameInterval * static_cast<int64_t>(m_qwNextFrame);
            if (now < m_tNextFrame) {
                return;
            }
        }
        QueueFrame(m_qwNextFrame++);
    }
}

// With given frames qwIndex must be below their number, which ContentDone ensures before Produce
// calls this.
void DeviceEngine::QueueFrame(uint64_t qwIndex)
{
    // Declared outside the branch because pFrame may point to it until the end of the method.
    Bytes generated;
    const Bytes* pFrame = nullptr;
    if (!m_config.frames.empty()) {
        pFrame = &m_config.frames[qwIndex];
    } else {
        generated = GenerateFrame(m_config.qwSeed, qwIndex, m_config.dwFrameSize);
        pFrame = &generated;
    }
    const uint8_t* p = pFrame->data();
    size_t dwLen = pFrame->size();
    ++m_report.qwFrames;
    m_report.qwPayloadBytes += dwLen;
    m_payloadDigest.Update(p, dwLen);
    m_report.qwPayloadDigest = m_payloadDigest.Value();

    if (m_config.kind != Kind::Voice && m_config.payload == Payload::Rtp) {
        size_t dwMaxPayload = std::min(m_config.dwRtpMaxPayload, m_dwBodyRoom - kRtpHeaderLen);
        // The product is formed in 64 bits and cut to 32, so the timestamp wraps round on long
        // streams. Frame 10 with a step of 3600 gets 36000.
        uint32_t dwTs = static_cast<uint32_t>(qwIndex * m_dwTimestampStep);
        for (const Bytes& piece : PacketizeFrame(p, dwLen, dwMaxPayload, m_wRtpSeq, dwTs, m_config.dwSsrc)) {
            QueueDataPacket(piece.data(), piece.size());
        }
        return;
    }
    size_t dwOffset = 0;
    // Runs at least once, so an empty frame still gives one packet. With room for 1000 bytes, a
    // frame of 2500 goes out as 1000, 1000 and 500.
    do {
        size_t dwChunk = std::min(dwLen - dwOffset, m_dwBodyRoom);
        QueueDataPacket(p + dwOffset, dwChunk);
        dwOffset += dwChunk;
    } while (dwOffset < dwLen);
}

// Seals the payload alone; the packet header goes in front of it unsealed. A record device has a
// header length of 0 and sends none.
void DeviceEngine::QueueDataPacket(const uint8_t* pPayload, size_t dwLen)
{
    size_t dwWireLen = 0;
    const uint8_t* pWire = m_pWay->Seal(pPayload, dwLen, m_scratch, dwWireLen);
    QueuePacket(kCmdStreamData, m_dwPacketHeaderLen ? m_config.packetHeader.data() : nullptr, m_dwPacketHeaderLen,
                pWire, dwWireLen);
    ++m_report.qwDataPackets;
}

void DeviceEngine::QueuePacket(uint16_t wCmdID, const uint8_t* pPart1, size_t dwPart1Len, const uint8_t* pPart2,
                               size_t dwPart2Len)
{
    // Sent bytes stay at the front until the buffer is empty or more than 256 KiB of them have
    // piled up. Moving the rest forward that rarely keeps the copying cheap.
    if (m_dwOutPos == m_out.size()) {
        m_out.clear();
        m_dwOutPos = 0;
    } else if (m_dwOutPos > kPendingCap) {
        m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_dwOutPos));
        m_dwOutPos = 0;
    }
    // The sequence number is 16 bits wide and goes from 65535 back to 0.
    AppendFrame(m_out, m_pWay->Channel(), m_wSeq++, wCmdID, pPart1, dwPart1Len, pPart2, dwPart2Len);
    ++m_report.qwPackets;
}

// While streaming, a write waits until the segment can be filled: with 1000 bytes left in it and
// 600 pending the answer is false. In Draining no more content comes, so those 600 may go as a
// short tail.
bool DeviceEngine::CanWriteNow() const
{
    if (Pending() == 0) {
        return false;
    }
    bool bTailAllowed = m_state != State::Streaming;
    return !SegmentLimited() || Pending() >= m_dwSegRemaining || bTailAllowed;
}

// Without repetition the index runs past the list, SegmentLimited turns false and later writes
// take whatever is pending. With segments of 10 and 20 repeated, the sizes go 10, 20, 10 and so
// on.
void DeviceEngine::NextSegment()
{
    ++m_dwSegIndex;
    if (m_dwSegIndex >= m_config.segments.size() && m_config.bRepeatSegments) {
        m_dwSegIndex = 0;
    }
    if (SegmentLimited()) {
        m_dwSegRemaining = m_config.segments[m_dwSegIndex];
    }
}

// Sends until nothing may be written or the socket is full. After a full socket the unsent rest
// stays in m_out for a later pump.
void DeviceEngine::Flush()
{
    while (CanWriteNow()) {
        size_t dwLen = Pending();
        bool bLimited = SegmentLimited();
        if (bLimited) {
            dwLen = std::min(dwLen, m_dwSegRemaining);
        }
        ssize_t n = SendBytes(m_out.data() + m_dwOutPos, dwLen);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Fail(PeerGone(errno) ? kPeerClosed : "send", errno, Clock::now());
            }
            return;
        }
        size_t dwSent = static_cast<size_t>(n);
        m_dwOutPos += dwSent;
        m_report.qwBytesSent += dwSent;
        ++m_report.qwWrites;
        if (m_report.writeSizes.size() < kKeptWriteSizes) {
            m_report.writeSizes.push_back(dwSent);
        }
        if (bLimited) {
            // A short write keeps the segment open: 600 sent of 1000 leaves 400 for the next
            // write.
            m_dwSegRemaining -= std::min(m_dwSegRemaining, dwSent);
            if (m_dwSegRemaining == 0) {
                // Runs after the socket has taken the segment's last byte and before the next
                // segment is set up; the argument is the total sent so far.
                if (m_config.onSegmentWritten) {
                    m_config.onSegmentWritten(m_report.qwBytesSent);
                }
                NextSegment();
            }
        }
    }
}

void DeviceEngine::Fail(const std::string& what, int iErrno, Clock::time_point now)
{
    // The first error stays, since later ones tend to be its consequences.
    if (m_report.error.empty()) {
        m_report.error = ErrnoText(what, iErrno);
        m_report.iErrno = iErrno;
    }
    Finish(now);
}

void DeviceEngine::Abort(const std::string& why, bool bTimedOut, Clock::time_point now)
{
    // Keeps a finished report from being marked as timed out afterwards.
    if (m_state == State::Done) {
        return;
    }
    m_report.bTimedOut = bTimedOut;
    Fail(why, 0, now);
}

// Can run again without closing twice, because the descriptor is set to -1. That matters as the
// system may already have given the old number to another socket.
void DeviceEngine::Finish(Clock::time_point now)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_state = State::Done;
    m_report.qwElapsedMs = MsBetween(m_tBegin, now);
}

} // namespace DevSim
