/* The device side of ZEPA and KALO streams over UDP through the KDW loss-recovery transport: the
 * device opens with its first datagram, hands its SDP, waits for the server's SDP reply, then sends its
 * frames as RTP packets (RFC 3550), keeps what it sent, and sends again whatever the server's generic
 * NACKs (RFC 4585) ask for. */
#ifndef DEVSIM_UDP_H
#define DEVSIM_UDP_H

#include "DevSim.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace DevSim {

enum class UdpProtocol { Zepa, Kalo };

/* When a UDP device has one, every datagram it sends and receives goes through it (DTLS, DevSimDtls.h,
 * library devsim_tls). */
class DatagramTransport {
public:
    virtual ~DatagramTransport() = default;
    /* On the device's socket, connected to the server, within dwTimeoutMs; false with error set. */
    virtual bool Open(int fd, uint32_t dwTimeoutMs, std::string& error) = 0;
    virtual bool Send(const uint8_t* pData, size_t dwLen) = 0;
    /* One datagram's payload: its length, 0 when nothing waits, -1 when the server ended it. */
    virtual ssize_t Recv(uint8_t* pBuf, size_t dwLen) = 0;
};
using DatagramTransportFactory = std::function<std::unique_ptr<DatagramTransport>()>;

struct UdpDeviceConfig {
    std::string host = "127.0.0.1";
    uint16_t wPort = 0;
    UdpProtocol protocol = UdpProtocol::Zepa;
    std::string sessionId = "devsim-udp"; /* ZEPA */
    uint32_t dwKaloSessionId = 1001;      /* KALO: the numeric session ID */
    std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\n";
    /* Content: the listed frames, or generated ones (seed, size, count). */
    std::vector<Bytes> frames;
    uint64_t qwSeed = 1;
    size_t dwFrameSize = 4096;
    uint64_t qwFrameCount = 16;
    size_t dwRtpMaxPayload = 1200;
    uint32_t dwSsrc = 0x4B440001;
    uint16_t wFirstSeq = 0;
    double fps = 0; /* 0: as fast as the socket takes them */
    /* A sender report (RTCP) follows the last packet of each of the first three frames and of every
     * this many frames after them; 0 sends none after the first three. */
    uint32_t dwSenderReportFrames = 25;
    bool bSenderReports = true;
    /* Packets kept for retransmission. */
    size_t dwHistory = 8192;
    uint32_t dwSdpReplyWaitMs = 3000;
    /* After the content, NACKs are served until none came for this long. */
    uint32_t dwQuietMs = 600;
    uint32_t dwTimeLimitMs = 30000;
    bool bSendEnd = true;
    /* Plain datagrams when empty. */
    DatagramTransportFactory transport;
};

struct UdpReport {
    bool bOpened = false;    /* the SDP reply came */
    bool bCompleted = false; /* all content (and the end) went out */
    std::string error;
    uint16_t wLocalPort = 0;
    uint64_t qwFrames = 0;
    uint64_t qwPackets = 0;
    uint64_t qwPayloadBytes = 0;
    uint64_t qwPayloadDigest = Digest64().Value();
    uint64_t qwSdpReplies = 0;
    uint64_t qwHeartbeats = 0; /* ZEPA command 11, or KALO heartbeat answers */
    uint64_t qwFeedback = 0;   /* RTCP packets received */
    uint64_t qwNacked = 0;     /* sequence numbers asked for */
    uint64_t qwRetransmitted = 0;
    uint64_t qwUnknownNacks = 0; /* asked for but no longer kept */
};

/* An RTCP sender report without report blocks: the RTP time of the frame just sent, and the packets and
 * payload octets sent so far; it tells the receiver where the stream began. */
Bytes BuildSenderReport(uint32_t dwSsrc, uint32_t dwRtpTimestamp, uint32_t dwPacketCount, uint32_t dwOctetCount);
/* Whether a sender report follows frame qwFrame. */
bool SenderReportDue(uint64_t qwFrame, uint32_t dwEvery);

/* The PIDs a compound RTCP packet's generic NACKs name, with their bitmasks expanded. */
std::vector<uint16_t> ParseNackSequences(const uint8_t* pData, size_t dwLen);

/* The first datagram of a KALO KDW device: 0x80 0x70, the session ID at 8, the media head at 12, the
 * SDP length at 56 and the SDP at 60. */
Bytes BuildKaloKdwSdpInfo(uint32_t dwSessionId, const Bytes& mediaHead, const std::string& sdp);
/* A KALO media datagram: 0x80 0x60, the session ID at 8, then one RTP packet. */
Bytes BuildKaloKdwMedia(uint32_t dwSessionId, const Bytes& rtpPacket);

class UdpDevice {
public:
    explicit UdpDevice(UdpDeviceConfig config);
    ~UdpDevice();
    UdpDevice(const UdpDevice&) = delete;
    UdpDevice& operator=(const UdpDevice&) = delete;

    /* Binds its socket (127.0.0.1, any port); false with the report's error. */
    bool Open();
    uint16_t LocalPort() const;
    /* Raw datagram to the server. */
    bool SendRaw(const Bytes& datagram);
    /* The whole run on the calling thread. */
    UdpReport Run();
    /* Reads what the server sends for dwMs (answers NACKs, counts replies and heartbeats). */
    void Serve(uint32_t dwMs);
    /* KALO: one device heartbeat ('$' 8, 64 bytes). */
    bool SendKaloHeartbeat();
    const UdpReport& GetReport() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

/* One line per UDP device, in the form of FormatReport (session and digest fields alike). */
std::string FormatUdpReport(const UdpReport& report, const std::string& sessionId, int iIndex);
/* The UDP run of the command line: live devices from the runner's base (host, port, session ID,
 * seed, frame size, fps and seconds); prints a line per device and answers the exit status. */
int RunUdpCommandLine(const RunnerConfig& config, DatagramTransportFactory transport = nullptr);

/* Runs iDevices devices from the base, one thread each (at most 1024); device i gets session ID
 * "<id>-<i>", KALO ID + i and seed + i. */
std::vector<UdpReport> RunUdpDevices(const UdpDeviceConfig& base, int iDevices);

} // namespace DevSim

#endif
