/* One device as a state machine over a non-blocking socket, so that one thread can drive one device
 * (poll) or many (epoll). The caller owns the waiting; the engine owns the socket. */
#ifndef DEVSIM_DEVICE_ENGINE_H
#define DEVSIM_DEVICE_ENGINE_H

#include "DevSim.h"

#include <chrono>
#include <memory>

namespace DevSim {

using Clock = std::chrono::steady_clock;

/* The payload code of one encryption way: what it adds to each payload, what it sends before the
 * media, and how it seals and opens payloads. */
class PayloadWay {
public:
    virtual ~PayloadWay() = default;
    virtual uint8_t Channel() const = 0;
    virtual size_t Overhead() const = 0;
    /* Packets that go between the session ID and the media head (a key agreement header). */
    virtual void AppendPreamble(Bytes& out, uint16_t& wSeq) = 0;
    /* Answers the wire form of a payload, built in scratch when it differs from the plain bytes. */
    virtual const uint8_t* Seal(const uint8_t* pPlain, size_t dwLen, Bytes& scratch, size_t& dwOutLen) = 0;
    /* Answers the plain form of a received payload, or null when it cannot be opened. */
    virtual const uint8_t* Open(const uint8_t* pWire, size_t dwLen, Bytes& scratch, size_t& dwOutLen) = 0;
};

std::unique_ptr<PayloadWay> MakePlainWay(uint8_t byChannel);
/* The way the configuration names (EncryptedWay.cpp); an encrypted way's session key into pSessionKey. */
std::unique_ptr<PayloadWay> MakePayloadWay(const DeviceConfig& config, Bytes* pSessionKey);
/* False when the configuration names an encrypted way whose server point is not on the way's curve. */
bool ServerKeyUsable(const DeviceConfig& config);

/* Milliseconds to wait for wake, at most iCapMs, rounded up so that a wait does not end just short. */
int WaitMs(Clock::time_point wake, Clock::time_point now, int iCapMs);

class DeviceEngine {
public:
    explicit DeviceEngine(DeviceConfig config);
    ~DeviceEngine();
    DeviceEngine(const DeviceEngine&) = delete;
    DeviceEngine& operator=(const DeviceEngine&) = delete;

    /* Checks the configuration and starts connecting; false when the device is already finished. */
    bool Begin(Clock::time_point now);
    int Fd() const { return m_fd; }
    bool Finished() const { return m_state == State::Done; }
    bool WantsWrite() const;
    /* When the engine wants to be pumped even without socket events. */
    Clock::time_point NextWake() const;
    void Pump(bool bReadable, bool bWritable, Clock::time_point now);
    /* No more content: the end goes out next and the device closes. */
    void RequestEnd() { m_bEndRequested = true; }
    void Abort(const std::string& why, bool bTimedOut, Clock::time_point now);
    const Report& GetReport() const { return m_report; }

private:
    enum class State { Idle, Connecting, Handshaking, Streaming, Draining, ClosingWait, Done };

    std::string CheckConfig() const;
    void OnConnected(Clock::time_point now);
    void Handshake(Clock::time_point now);
    ssize_t SendBytes(const uint8_t* pData, size_t dwLen);
    ssize_t RecvBytes(uint8_t* pBuf, size_t dwLen);
    void Receive(Clock::time_point now);
    void OnFrame(const ZepaHeader& header, const uint8_t* pBody, size_t dwLen);
    void Produce(Clock::time_point now);
    bool ContentDone(Clock::time_point now) const;
    void QueueFrame(uint64_t qwIndex);
    void QueueDataPacket(const uint8_t* pPayload, size_t dwLen);
    void QueuePacket(uint16_t wCmdID, const uint8_t* pPart1, size_t dwPart1Len, const uint8_t* pPart2,
                     size_t dwPart2Len);
    void Flush();
    bool SegmentLimited() const { return m_dwSegIndex < m_config.segments.size(); }
    void NextSegment();
    size_t Pending() const { return m_out.size() - m_dwOutPos; }
    size_t PendingCap() const;
    bool CanWriteNow() const;
    void Fail(const std::string& what, int iErrno, Clock::time_point now);
    void Finish(Clock::time_point now);

    DeviceConfig m_config;
    std::unique_ptr<PayloadWay> m_pWay;
    std::unique_ptr<Transport> m_pTransport; /* null: plain TCP */
    Report m_report;
    State m_state = State::Idle;
    int m_fd = -1;

    Clock::time_point m_tBegin;
    Clock::time_point m_tHardDeadline;
    Clock::time_point m_tConnectDeadline;
    Clock::time_point m_tStreamStart;
    Clock::time_point m_tDurationEnd;
    Clock::time_point m_tNextFrame;
    Clock::time_point m_tCloseDeadline;
    Clock::duration m_frameInterval{};

    Bytes m_out;
    size_t m_dwOutPos = 0;
    Bytes m_scratch;
    uint16_t m_wSeq = 0;
    uint16_t m_wRtpSeq = 0;
    uint64_t m_qwNextFrame = 0;
    uint32_t m_dwTimestampStep = 3600;
    size_t m_dwBodyRoom = 0;
    size_t m_dwPacketHeaderLen = 0;
    bool m_bEndRequested = false;

    size_t m_dwSegIndex = 0;
    size_t m_dwSegRemaining = 0;

    Digest64 m_payloadDigest;
    Digest64 m_voiceDigest;
    FrameReader m_reader;
    Bytes m_rx;
};

} // namespace DevSim

#endif
