/* The device simulator: the device side of ZEPA live, record and voice streams over TCP.
 *
 * Three layers, each usable on its own:
 *  - wire builders (one header, one packet, one RTP piece, KALO first packets) for crafting input,
 *    good or bad, byte by byte;
 *  - Device: one simulated device that connects, sends its first packet, media head, stream data and
 *    end, receives what the server sends back, and reports both sides;
 *  - RunDevices: many devices at once, driven by a few threads over epoll, bounded in time.
 * Everything here speaks the plain way; the payload code is kept behind one seam so that an
 * encrypted way can be added without touching the framing. */
#ifndef DEVSIM_H
#define DEVSIM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace DevSim {

using Bytes = std::vector<uint8_t>;

/* ---- ZEPA wire facts ---- */
constexpr uint8_t kZepaStart = 0x23;     /* '#' */
constexpr size_t kZepaHeaderLen = 8;     /* start, channel, length, sequence, command */
constexpr size_t kPacketHeaderLen = 4;   /* in front of live and voice stream-data payloads */
constexpr size_t kMaxPlainBody = 2148;   /* largest stream-data body the server takes */
constexpr size_t kMaxSessionIdLen = 128; /* longest session ID a server keeps */
constexpr size_t kMediaHeadLen = 40;
constexpr size_t kRtpHeaderLen = 12;
constexpr uint8_t kRtpFramePayloadType = 107;
constexpr uint8_t kChannelPlain = 0x01; /* plain way, whatever the length */
/* Encryption ways a device may speak (ENUM_ZEPA_SMS_ENCRYPT_WAY): P-256 with ChaCha20, plain, SM2 with SM4. */
constexpr int kEncryptWayP256 = 0;
constexpr int kEncryptWayPlain = 2;
constexpr int kEncryptWaySm2 = 3;
/* RTP payload bytes per piece, as a camera cuts frames to fit an Ethernet frame: the simulator's
 * default, and what a load run should use to look like real devices. */
constexpr size_t kRtpPiecePayload = 1400;

enum ZepaCmd : uint16_t {
    kCmdSessionId = 1,
    kCmdSdpInfo = 3,
    kCmdStreamData = 4,
    kCmdHeartbeat = 5,
    kCmdEnd = 6,
    kCmdSdpWithKdw = 8,
    kCmdRtcp = 9,
    kCmdKdwData = 10,
    kCmdKdwHeart = 11,
    kCmdSdpReply = 12,
    kCmdEcdhHeader = 255,
};

struct ZepaHeader {
    uint8_t byStart = kZepaStart;
    uint8_t byChannel = 0;
    uint16_t wLength = 0;
    uint16_t wSeq = 0;
    uint16_t wCmdID = 0;
};

/* ---- builders ----
 * Header and frame builders write exactly what they are given (any channel, command or length), so
 * that a test can state a bad length or a bad command. A body longer than 65535 bytes cannot be
 * described by a 16-bit length: those builders throw std::length_error. */
Bytes BuildHeader(uint8_t byChannel, uint16_t wLength, uint16_t wSeq, uint16_t wCmdID);
/* Appends one '#' frame whose body is part1 followed by part2 (either may be empty). */
void AppendFrame(Bytes& out, uint8_t byChannel, uint16_t wSeq, uint16_t wCmdID, const uint8_t* pPart1,
                 size_t dwPart1Len, const uint8_t* pPart2 = nullptr, size_t dwPart2Len = 0);
Bytes BuildFrame(uint8_t byChannel, uint16_t wSeq, uint16_t wCmdID, const Bytes& body);
/* Command 1: the session ID text as the body (no terminator). */
Bytes BuildSessionIdPacket(const std::string& sessionId, uint8_t byChannel = kChannelPlain, uint16_t wSeq = 0);
/* Command 3 with the given media head. */
Bytes BuildMediaHeadPacket(const Bytes& head, uint8_t byChannel = kChannelPlain, uint16_t wSeq = 0);
/* Command 4. The packet header goes in front of the payload; record streams send none (pass null). */
Bytes BuildStreamDataPacket(const uint8_t* pPacketHeader, const uint8_t* pPayload, size_t dwPayloadLen,
                            uint8_t byChannel = kChannelPlain, uint16_t wSeq = 0);
/* Command 6, empty body. */
Bytes BuildEndPacket(uint8_t byChannel = kChannelPlain, uint16_t wSeq = 0);

/* The 40-byte media head of live and record streams: "VXRT", the system format at offset 8 as a
 * 16-bit little-endian value (4: RTP frames, 2: the other packet type), the rest zero. */
Bytes BuildMediaHead(uint16_t wSystemFormat);
/* The 40-byte media head of a voice device: the audio type as the big-endian 16 bits that open it. */
Bytes BuildVoiceMediaHead(uint16_t wAudioType);

/* ---- RTP ---- */
struct RtpHeader {
    bool bMarker = false;
    uint8_t byPayloadType = kRtpFramePayloadType;
    uint16_t wSeq = 0;
    uint32_t dwTimestamp = 0;
    uint32_t dwSsrc = 0;
};
/* One piece: the 12-byte fixed header (version 2, no padding, extension or CSRC) and the payload. */
Bytes BuildRtpPiece(const RtpHeader& header, const uint8_t* pPayload, size_t dwPayloadLen);
/* Cuts one frame into pieces of at most dwMaxPayload payload bytes (at least 1), as a camera
 * packetises a frame: consecutive sequence numbers from wSeq (advanced past the last piece), one
 * timestamp, the marker on the last piece only. An empty frame gives one empty piece with the marker. */
std::vector<Bytes> PacketizeFrame(const uint8_t* pFrame, size_t dwFrameLen, size_t dwMaxPayload, uint16_t& wSeq,
                                  uint32_t dwTimestamp, uint32_t dwSsrc, uint8_t byPayloadType = kRtpFramePayloadType);

/* ---- KALO first packets ---- */
/* The 4-byte '$' header: start, command, 16-bit big-endian length. */
Bytes BuildKaloHeader(uint8_t byCmd, uint16_t wLength);
/* The first packet of a KALO preview or playback device: '$', command 1, the ID's length, the ID. */
Bytes BuildKaloFirstPacket(const std::string& sessionId);
/* The 8-byte '$' header of KALO voice: start, kind, length, sequence, message key (big-endian). */
Bytes BuildKaloVoiceHeader(uint8_t byKind, uint16_t wLength, uint16_t wSeq, uint16_t wMessageKey);
/* The link frame (kind 1) a KALO voice device opens with; the body is usually the talk session number
 * as ten decimal digits, a separator and the audio encode type. */
Bytes BuildKaloVoiceLinkPacket(const Bytes& body, uint16_t wSeq = 0);

/* ---- reading what the server sends ---- */
/* Gathers '#' frames across reads. A byte other than '#' where a header must start stops it for good:
 * a device does not resynchronise. */
class FrameReader {
public:
    using FrameFn = std::function<void(const ZepaHeader& header, const uint8_t* pBody, size_t dwBodyLen)>;

    /* false once the stream is broken (this call or an earlier one). */
    bool Feed(const uint8_t* pData, size_t dwLen, const FrameFn& fnFrame);
    bool Broken() const { return m_bBroken; }
    /* Bytes of an incomplete frame held back. */
    size_t Pending() const { return m_buf.size(); }

private:
    Bytes m_buf;
    bool m_bBroken = false;
};

/* ---- content and digests ---- */
/* The bytes of frame dwIndex of a generated stream: a pure function of (seed, index, size). */
Bytes GenerateFrame(uint64_t qwSeed, uint64_t qwIndex, size_t dwSize);

/* FNV-1a, 64 bits, over a byte stream: the same value however the stream is cut into updates. */
class Digest64 {
public:
    void Update(const uint8_t* pData, size_t dwLen);
    void Update(const Bytes& data) { Update(data.data(), data.size()); }
    uint64_t Value() const { return m_qwValue; }

private:
    uint64_t m_qwValue = 0xcbf29ce484222325ULL;
};

/* ---- KALO preview and playback devices ----
 * A KALO device opens with '$' command 1 (its session ID), then sends '$' data packets: the first one
 * normally carries the 40-byte "VXRT" media head. Preview bodies always start with the 4-byte packet
 * header; playback bodies carry it only until the media head went out. Playback also ends its stream
 * with command 5 and switches the server's keep-alive (132-byte '$' 6 packets) with command 7. */
constexpr uint8_t kKaloStart = 0x24; /* '$' */
constexpr size_t kKaloHeaderLen = 4;
constexpr size_t kKaloSessionIdKept = 64; /* the session ID bytes a server keeps */
constexpr size_t kKaloKeepAliveBodyLen = 128;
constexpr size_t kKaloMaxBody = 0xFFFF;

enum KaloCmd : uint8_t {
    kKaloCmdSessionId = 1,
    kKaloCmdData = 2,
    kKaloCmdData2 = 3, /* playback only */
    kKaloCmdEnd = 5,
    kKaloCmdKeepAlive = 6,
    kKaloCmdKeepAliveSwitch = 7,
    kKaloCmdExtra15 = 9,
    kKaloCmdExtra16 = 10,
};

/* One '$' packet with any command and body (a body over 65535 bytes throws std::length_error). */
Bytes BuildKaloPacket(uint8_t byCmd, const uint8_t* pBody, size_t dwBodyLen);
/* A data packet: the packet header (null: none) in front of the payload. */
Bytes BuildKaloDataPacket(uint8_t byCmd, const uint8_t* pPacketHeader, const uint8_t* pPayload, size_t dwPayloadLen);
/* Command 7 with one body byte: 1 on, 0 off. */
Bytes BuildKaloKeepAliveSwitch(bool bOn);
/* Command 5; its body is one zero byte, as a '$' length is never 0. */
Bytes BuildKaloEndPacket();

struct KaloFrame {
    uint8_t byCmd = 0;
    Bytes body;
};

/* Gathers '$' packets across reads; a byte other than '$' where a header must start breaks it for good. */
class KaloFrameReader {
public:
    bool Feed(const uint8_t* pData, size_t dwLen, const std::function<void(const KaloFrame&)>& fnFrame);
    bool Broken() const { return m_bBroken; }
    size_t Pending() const { return m_buf.size(); }

private:
    Bytes m_buf;
    bool m_bBroken = false;
};

enum class KaloKind { Preview, Playback };

struct KaloDeviceConfig {
    std::string host = "127.0.0.1";
    uint16_t wPort = 0;
    KaloKind kind = KaloKind::Preview;
    std::string sessionId = "1001";
    /* Content: the listed payloads, or generated frames (seed, size) when the list is empty. */
    std::vector<Bytes> frames;
    uint64_t qwSeed = 1;
    size_t dwFrameSize = 4096;
    uint64_t qwFrameCount = 16;
    /* Payload bytes per data packet; longer frames go out as several packets. */
    size_t dwMaxPayload = 8192;
    uint8_t byDataCmd = kKaloCmdData; /* playback may use 3 */
    std::array<uint8_t, kPacketHeaderLen> packetHeader{};
    bool bSendMediaHead = true;
    Bytes mediaHead;      /* empty: BuildMediaHead(2) */
    bool bSendEnd = true; /* playback: command 5 after the content */
    /* Pacing: frames per second, or 0 for as fast as the socket takes them. */
    double fps = 0;
    /* After the content, the device reads on until the server closes or this much time has passed. */
    uint32_t dwCloseWaitMs = 500;
    uint32_t dwConnectTimeoutMs = 3000;
};

struct KaloReport {
    std::string sessionId;
    bool bConnected = false;
    bool bCompleted = false; /* all content (and the end) was written */
    bool bPeerClosed = false;
    std::string error;
    uint64_t qwBytesSent = 0;
    uint64_t qwPackets = 0;
    uint64_t qwDataPackets = 0;
    uint64_t qwFrames = 0;
    uint64_t qwPayloadBytes = 0;                   /* what a host gets as data */
    uint64_t qwPayloadDigest = Digest64().Value(); /* Digest64 of those bytes in order */
    uint64_t qwHeadDigest = Digest64().Value();
    /* received */
    uint64_t qwBytesReceived = 0;
    uint64_t qwKeepAlives = 0;
    uint64_t qwBadKeepAlives = 0; /* wrong length, or a body that is not the session ID zero-filled */
    uint64_t qwOtherFrames = 0;
    std::vector<uint64_t> keepAliveMs; /* arrival of each keep-alive, ms after the connection */
};

/* One KALO device over a blocking socket, step by step (tests craft their sequence) or as a whole
 * stream (Run). Not thread-safe: one thread drives it. */
class KaloDevice {
public:
    explicit KaloDevice(KaloDeviceConfig config);
    ~KaloDevice();
    KaloDevice(const KaloDevice&) = delete;
    KaloDevice& operator=(const KaloDevice&) = delete;

    bool Connect();
    /* Raw bytes, written whole. */
    bool Send(const Bytes& data);
    bool SendSessionId();
    /* The media head as the body of a data packet, with the packet header. */
    bool SendHead();
    /* One content frame in packets of at most dwMaxPayload payload bytes, by the kind's rules. */
    bool SendFrame(const Bytes& payload);
    bool SendKeepAliveSwitch(bool bOn);
    bool SendEnd();
    /* Reads what the server sends for dwMs, or until it closes (then true). */
    bool ReadFor(uint32_t dwMs);
    /* Reads until at least qwCount keep-alives arrived or dwMs passed. */
    bool WaitKeepAlives(uint64_t qwCount, uint32_t dwMs);
    void Close();
    /* The whole stream: connect, session ID, head, frames, end, then read until closed or dwCloseWaitMs. */
    KaloReport Run();
    const KaloReport& GetReport() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

/* ---- the byte stream under a device ----
 * Plain TCP unless a transport is given. A transport works on the device's connected non-blocking
 * socket; Send and Recv answer as send and recv do (a count, 0 for the peer's end on Recv, -1 with
 * errno, EAGAIN meaning "again when the socket is ready"). TLS lives in DevSimTls.h (library
 * devsim_tls), so that what links only the simulator links no TLS library. */
class Transport {
public:
    virtual ~Transport() = default;
    /* 1 done, 0 not yet (HandshakeWantsWrite: waiting to write rather than to read), -1 failed. */
    virtual int Handshake(int fd, std::string& error) = 0;
    virtual bool HandshakeWantsWrite() const = 0;
    virtual ssize_t Send(int fd, const uint8_t* pData, size_t dwLen) = 0;
    virtual ssize_t Recv(int fd, uint8_t* pBuf, size_t dwLen) = 0;
    /* Ends the sending side (TLS says so first). */
    virtual void ShutdownWrite(int fd) = 0;
};
using TransportFactory = std::function<std::unique_ptr<Transport>()>;

/* TLS as the command line asks for it; MakeTlsTransport (DevSimTls.h) turns it into a factory. */
struct TlsOptions {
    bool bEnabled = false;
    std::string caFile;   /* the server's chain is verified against it; empty: not verified */
    std::string certFile; /* the device's own certificate and key, when the server asks for one */
    std::string keyFile;
    std::string serverName; /* SNI and the name checked; empty: neither */
    int iVersion = 0;       /* 12 or 13 for exactly TLS 1.2 or 1.3, 0 for either */
    std::string suites;     /* TLS 1.3 cipher suites offered (OpenSSL's names); empty: its default */
};

/* ---- one device ---- */
enum class Kind { Live, Record, Voice };
enum class Payload { Rtp, Raw };

const char* KindName(Kind kind);

struct DeviceConfig {
    std::string host = "127.0.0.1";
    uint16_t wPort = 0;
    Kind kind = Kind::Live;
    std::string sessionId = "devsim";
    /* Channel byte of every packet the device sends; 0x01 is the plain way. */
    uint8_t byChannel = kChannelPlain;

    /* Content: the listed frames in order, or, when the list is empty, generated frames (seed, size)
     * until frameCount are sent or durationMs has passed. */
    std::vector<Bytes> frames;
    uint64_t qwSeed = 1;
    size_t dwFrameSize = 4096;
    uint64_t qwFrameCount = 0; /* 0: until durationMs */

    /* Live and record: RTP pieces of payload type 107 that make whole frames, or raw payloads (a frame
     * longer than one body goes out as several packets). Voice always sends raw audio. */
    Payload payload = Payload::Rtp;
    size_t dwRtpMaxPayload = kRtpPiecePayload;
    uint32_t dwSsrc = 0x5A5A0001;
    uint16_t wRtpFirstSeq = 0;
    /* The 4 bytes in front of live and voice payloads (the server skips them). */
    std::array<uint8_t, kPacketHeaderLen> packetHeader{};
    /* Largest body the device puts in one packet; raise it only to send what a server must refuse. */
    size_t dwMaxBodyLen = kMaxPlainBody;

    /* Media head (command 3) after the session ID. Empty head: the kind's default (live and record:
     * BuildMediaHead with systemFormat, or 4 for RTP and 2 for raw when systemFormat is negative; voice:
     * BuildVoiceMediaHead with audioType). */
    bool bSendMediaHead = true;
    Bytes mediaHead;
    int32_t iSystemFormat = -1;
    uint16_t wAudioType = 1;
    bool bSendEnd = true;

    /* Pacing: frames per second, or 0 for as fast as the socket takes them. */
    double fps = 0;
    uint32_t dwDurationMs = 0;
    /* After the end, the device shuts its sending side and reads on until the server closes or this
     * much time has passed. */
    uint32_t dwCloseWaitMs = 1000;
    uint32_t dwConnectTimeoutMs = 3000;
    /* Hard bound on the whole run, connection included. */
    uint32_t dwTimeLimitMs = 30000;

    /* Write segmentation of the outgoing byte stream: each write carries exactly the next size of the
     * list (waiting for content to fill it; only the stream's tail may be shorter). Past the list,
     * writes are free, or the list starts over when bRepeatSegments is set. */
    std::vector<size_t> segments;
    bool bRepeatSegments = false;
    /* Called on the device's thread after each listed segment went out, with the bytes written so far;
     * a test may block here until its server has read them, which keeps segments apart on the wire. */
    std::function<void(uint64_t qwBytesWritten)> onSegmentWritten;

    /* The byte stream: plain TCP when no factory is set. tls only records what was asked for: with
     * bEnabled and no factory the device fails at once instead of speaking plain TCP. */
    TransportFactory transport;
    TlsOptions tls;

    /* Voice blocks kept in the report with their descriptors (the counters and digest cover all). */
    size_t dwKeepVoiceBlocks = 256;
    bool bKeepVoiceData = false;

    /* Encryption way: kEncryptWayP256 or kEncryptWaySm2 agree a key with the server's public point
     * (65 bytes, uncompressed) and then encrypt every payload; the channel byte is then the way's
     * (0x10 or 0x30). Any other value sends plain with byChannel. */
    int iEncryptWay = kEncryptWayPlain;
    Bytes serverPublicKey;
    /* Faults a test may ask for: a key header whose digest is off by one bit; packets after the key
     * header that carry this channel byte instead of the way's (0: none). */
    bool bBadEcdhDigest = false;
    uint8_t byDataChannelOverride = 0;
};

/* A key pair for the server side of a way: the DER EC private key (SEC1) the application hands over,
 * and the public point a device is given. */
bool GenerateServerKey(int iEncryptWay, Bytes& privateDer, Bytes& publicPoint);
/* The 166-byte body of the key header (command 255) a device of the way sends: fresh ECDH with the
 * server's point, sessionKey (32 bytes for way 0, 16 for way 3) wrapped, the CRC digest (one bit off
 * with bBadDigest). Empty on failure. */
Bytes BuildKeyHeaderBody(int iEncryptWay, const Bytes& serverPoint, const Bytes& sessionKey, bool bBadDigest = false);
/* A stream-data payload as a device seals it: way 0 with the data ID that names the nonce, way 3 with
 * the 16-byte IV given. Empty on failure. */
Bytes SealChaCha20Payload(const Bytes& sessionKey, uint32_t dwDataId, const uint8_t* pPlain, size_t dwLen);
Bytes SealSm4OfbPayload(const Bytes& sessionKey, const uint8_t* pIv, const uint8_t* pPlain, size_t dwLen);

struct VoiceBlock {
    uint8_t byChannel = 0;
    uint16_t wSeq = 0;
    uint16_t wDescriptor = 0; /* first two bytes of the packet header, big-endian */
    uint16_t wPad = 0;        /* the two bytes after it */
    uint32_t dwDataLen = 0;
    uint64_t qwDigest = 0; /* Digest64 of this block's data */
    Bytes data;            /* only with bKeepVoiceData */
    Bytes wire;            /* only with bKeepVoiceData: the payload as received, before it was opened */
};

struct Report {
    std::string sessionId;
    bool bConnected = false;
    bool bCompleted = false; /* everything, the end included, was written */
    bool bPeerClosed = false;
    bool bTimedOut = false;
    int iErrno = 0;
    std::string error; /* empty when all went well */
    uint64_t qwElapsedMs = 0;

    /* sent */
    uint64_t qwBytesSent = 0;
    uint64_t qwWrites = 0;
    std::vector<size_t> writeSizes; /* the first 64 writes */
    /* Packets, frames and digests count what was queued; with bCompleted all of it was written. */
    uint64_t qwPackets = 0;      /* '#' packets of every command */
    uint64_t qwDataPackets = 0;  /* command 4 */
    uint64_t qwFrames = 0;       /* content frames */
    uint64_t qwPayloadBytes = 0; /* content bytes: what a host gets as data */
    /* Digest64 of the content bytes in order: the whole RTP frames a host gathers, or the raw
     * payloads joined; the same value however the host's deliveries cut them. */
    uint64_t qwPayloadDigest = Digest64().Value();
    uint64_t qwHeadDigest = Digest64().Value(); /* of the media head sent */

    /* received */
    uint64_t qwBytesReceived = 0;
    uint64_t qwFramesReceived = 0;
    uint64_t qwHeartbeats = 0;
    uint64_t qwOtherFrames = 0; /* commands other than 4 and 5 */
    uint64_t qwVoiceBlocks = 0;
    uint64_t qwVoiceBytes = 0;
    uint64_t qwVoiceDigest = Digest64().Value(); /* over the data of every block, in order */
    std::vector<VoiceBlock> voice;
    /* The session key of an encrypted way, for tests that open the voice with other tools. */
    Bytes sessionKey;
};

class Device {
public:
    explicit Device(DeviceConfig config);
    ~Device(); /* asks to stop and joins */
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    /* Runs to the end on the calling thread. */
    Report Run();
    /* Runs on a thread of its own; false when the thread cannot be made. */
    bool Start();
    /* Asks the running device to stop sending content: it sends the end and closes. */
    void Stop();
    /* Waits for the thread started by Start and answers its report. */
    Report Join();

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

/* ---- many devices ---- */
constexpr int kMaxDevices = 1024;

struct RunnerConfig {
    DeviceConfig base;
    int iDevices = 1; /* 1..1024 */
    int iThreads = 0; /* 0: min(4, devices) */
    uint32_t dwTimeLimitMs = 60000;
    /* A KALO kind of the command line (KaloCliKind in KaloVoiceDevice.h), 0 for the ZEPA kinds. */
    int iKaloKind = 0;
    /* --transport udp: the devices speak ZEPA over UDP through KDW (DevSimUdp.h) */
    bool bUdp = false;
    /* --transport dtls: the same over DTLS (DevSimDtls.h); bUdp is set too */
    bool bDtls = false;
    /* Shapes device i from the base; by default the session ID gets "-<i>" and the seed adds i. */
    std::function<void(int iIndex, DeviceConfig& config)> customise;
};

struct RunnerReport {
    bool bStarted = false; /* false: refused configuration (see error) */
    std::string error;
    bool bTimedOut = false;
    std::vector<Report> devices;
};

RunnerReport RunDevices(const RunnerConfig& config);

/* ---- command line of zepa-devsim ---- */
/* Reads the options CommandLineUsage lists. false with a message that names the option (and the value
 * refused) for anything else. "--help" stops the reading: true with *pbHelp set, or false without pbHelp. */
bool ParseCommandLine(int argc, const char* const* argv, RunnerConfig& config, std::string& error,
                      bool* pbHelp = nullptr);
/* The usage text of zepa-devsim, with its exit statuses. */
const char* CommandLineUsage();
/* One line per device: what it sent (and, for voice, what it received). */
std::string FormatReport(const Report& report, int iIndex);

} // namespace DevSim

#endif
