/* A ZEPA or KALO device over UDP: first datagram, SDP, RTP media with retransmission on NACK. */
#include "DevSimUdp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace DevSim {

namespace {

constexpr uint8_t kKdwPayloadType = 96;
constexpr size_t kMaxDatagram = 2048;
// The time given to each round of OpenStream before the SDP goes out again.
constexpr uint32_t kSdpRetryMs = 300;

// Taken from the steady clock, so that setting the system time cannot shorten or stretch a
// deadline.
uint64_t NowMs()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

} // namespace

// Walks a compound RTCP packet and lists the sequence numbers asked for, in wire order and with
// duplicates kept. Parts other than generic NACK (type 205, format 1) are stepped over. A part
// with a wrong version or a length past the end stops the walk, and what was found before it is
// still returned.
std::vector<uint16_t> ParseNackSequences(const uint8_t* pData, size_t dwLen)
{
    std::vector<uint16_t> vec;
    size_t nPos = 0;
    while (nPos + 4 <= dwLen) {
        // RTCP states its length in 32-bit words less one: a field of 3 means 16 bytes. The added
        // one makes nLen at least 4, so the walk cannot stand still.
        size_t nLen = 4 * ((((size_t)pData[nPos + 2] << 8) | pData[nPos + 3]) + 1);
        if (nPos + nLen > dwLen || (pData[nPos] >> 6) != 2) {
            break;
        }
        if (pData[nPos + 1] == 205 && (pData[nPos] & 0x1F) == 1) {
            // The entries start behind the 4-byte header and the two SSRCs. Each is a packet
            // number followed by a bit mask.
            for (size_t n = nPos + 12; n + 4 <= nPos + nLen; n += 4) {
                uint16_t wPid = (uint16_t)((pData[n] << 8) | pData[n + 1]);
                uint16_t wBlp = (uint16_t)((pData[n + 2] << 8) | pData[n + 3]);
                vec.push_back(wPid);
                for (int i = 0; i < 16; ++i) {
                    if (wBlp & (1u << i)) {
                        // Bit i asks for the packet i + 1 after wPid: number 100 with mask 0x0005
                        // gives 100, 101 and 103. The cast wraps, so the one after 65535 is 0.
                        vec.push_back((uint16_t)(wPid + i + 1));
                    }
                }
            }
        }
        nPos += nLen;
    }
    return vec;
}

/* Seconds from 1900 to 1970, for the NTP time of a sender report. */
constexpr uint64_t kNtpEpochOffset = 2208988800ull;

/* The RTCP sender report (RFC 3550 6.4.1) a device sends behind the last packet of a frame. */
Bytes BuildSenderReport(uint32_t dwSsrc, uint32_t dwRtpTimestamp, uint32_t dwPacketCount, uint32_t dwOctetCount)
{
    Bytes out(28, 0);
    out[0] = 0x80; /* version 2, no report blocks */
    out[1] = 200;
    out[3] = 6; /* 28 bytes: 7 words less one */
    Put32(&out[4], dwSsrc);
    // The report needs wall-clock time, which the steady clock behind NowMs cannot give.
    auto since = std::chrono::system_clock::now().time_since_epoch();
    uint64_t qwUs = (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    Put32(&out[8], (uint32_t)(qwUs / 1000000 + kNtpEpochOffset));
    // The NTP fraction counts in units of 1/2^32 second: 500000 microseconds become 0x80000000.
    // The product stays below 2^52, so 64 bits hold it.
    Put32(&out[12], (uint32_t)(((qwUs % 1000000) << 32) / 1000000));
    Put32(&out[16], dwRtpTimestamp);
    Put32(&out[20], dwPacketCount);
    Put32(&out[24], dwOctetCount);
    return out;
}

// With dwEvery at 25 the frames are 0, 1, 2, 25, 50 and so on. Zero leaves just the first three,
// and testing for it first avoids a division by zero.
bool SenderReportDue(uint64_t qwFrame, uint32_t dwEvery)
{
    /* the first frames each, so that a lost report does not leave the start unknown; then now and then */
    return qwFrame < 3 || (dwEvery != 0 && qwFrame % dwEvery == 0);
}

// Sixty bytes come before the SDP text: the session number at 8, the media head at 12 and the
// text's length at 56. Bytes not written stay zero.
Bytes BuildKaloKdwSdpInfo(uint32_t dwSessionId, const Bytes& mediaHead, const std::string& sdp)
{
    Bytes out(60 + sdp.size(), 0);
    out[0] = 0x80;
    out[1] = 0x70;
    Put32(&out[8], dwSessionId);
    // The head has 40 bytes of room; a longer one is cut so that it cannot run on towards the
    // length at 56, and a shorter one leaves zeros.
    memcpy(&out[12], mediaHead.data(), mediaHead.size() < 40 ? mediaHead.size() : 40);
    Put32(&out[56], (uint32_t)sdp.size());
    if (!sdp.empty()) {
        memcpy(&out[60], sdp.data(), sdp.size());
    }
    return out;
}

Bytes BuildKaloKdwMedia(uint32_t dwSessionId, const Bytes& rtpPacket)
{
    Bytes out(12 + rtpPacket.size(), 0);
    out[0] = 0x80;
    out[1] = 0x60;
    Put32(&out[8], dwSessionId);
    // With an empty packet out has just 12 bytes, and out[12] would already be past its end.
    if (!rtpPacket.empty()) {
        memcpy(&out[12], rtpPacket.data(), rtpPacket.size());
    }
    return out;
}

struct UdpDevice::Impl {
    UdpDeviceConfig cfg;
    UdpReport report;
    int fd = -1;
    sockaddr_in server{};
    std::unique_ptr<DatagramTransport> pTransport;
    // A ring of datagrams as they were sent, wrapper included, with sequence number modulo size as
    // the slot.
    std::vector<Bytes> history;
    // Which sequence number each slot holds. It is wider than 16 bits so that -1 can mark an empty
    // slot without matching a real number.
    std::vector<int32_t> historySeq;
    // Numbers each new ZEPA packet, whatever its kind. Retransmitted packets go out from the
    // history and keep their old number.
    uint16_t wZepaSeq = 0;
    uint64_t qwLastNack = 0;
    /* the last RTP sequence number sent, and the highest one the server's reports confirm */
    bool bSentAny = false;
    uint16_t wLastSent = 0;
    bool bContentDone = false;
    bool bConfirmed = false;

    // False when the datagram was not taken whole. An installed transport replaces sendto
    // completely.
    bool SendDatagram(const Bytes& d)
    {
        if (pTransport) {
            return pTransport->Send(d.data(), d.size());
        }
        ssize_t n =
            sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&server), sizeof(server));
        return n == (ssize_t)d.size();
    }

    // For ZEPA each call uses up a packet number, so a packet is wrapped once and that result is
    // kept for sending again.
    Bytes Wrap(const Bytes& rtp)
    {
        if (cfg.protocol == UdpProtocol::Kalo) {
            return BuildKaloKdwMedia(cfg.dwKaloSessionId, rtp);
        }
        static const uint8_t kPacketHeader[kPacketHeaderLen] = {0, 0, 0, 0};
        return BuildStreamDataPacket(kPacketHeader, rtp.data(), rtp.size(), kChannelPlain, wZepaSeq++);
    }

    void Retransmit(uint16_t wSeq)
    {
        ++report.qwNacked;
        size_t i = wSeq % history.size();
        // A slot is reused after history.size() packets, so its owner must be checked. With 512
        // slots, 600 and 1112 share slot 88; once 1112 is stored, a request for 600 counts as
        // unknown and the wrong packet is not sent.
        if (historySeq[i] != (int32_t)wSeq) {
            ++report.qwUnknownNacks;
            return;
        }
        if (SendDatagram(history[i])) {
            ++report.qwRetransmitted;
        }
    }

    /* A receiver report that lags behind what was sent once the content is out: the tail was lost
     * where no later packet could show the gap, so it goes again. */
    void OnReport(const uint8_t* p, size_t n)
    {
        size_t nPos = 0;
        while (nPos + 8 <= n) {
            size_t nLen = 4 * ((((size_t)p[nPos + 2] << 8) | p[nPos + 3]) + 1);
            if (nPos + nLen > n) {
                return;
            }
            // Only receiver reports (type 201) with at least one report block count. Such a part
            // takes 32 bytes: 8 of header and sender SSRC, then 24 for the block.
            if (p[nPos + 1] == 201 && (p[nPos] & 0x1F) >= 1 && nLen >= 32) {
                // The low half of the block's extended highest sequence number; the half before it
                // counts the wraps and is not needed here.
                uint16_t wHighest = (uint16_t)((p[nPos + 8 + 10] << 8) | p[nPos + 8 + 11]);
                // While content is still going out the server is naturally behind, and resending
                // on that account would only double the traffic.
                if (bContentDone && bSentAny) {
                    if (wHighest == wLastSent) {
                        bConfirmed = true;
                    } else {
                        // Compared with != because the numbers wrap: with 65534 confirmed and 1
                        // sent last, the loop sends 65535, 0 and 1.
                        for (uint16_t w = (uint16_t)(wHighest + 1); w != (uint16_t)(wLastSent + 1); ++w) {
                            Retransmit(w);
                        }
                    }
                }
            }
            nPos += nLen;
        }
    }

    // One compound packet may hold a receiver report and NACKs, so both readers go over the same
    // bytes. A NACK restarts the quiet time that Run waits for, even when the packet asked for is
    // no longer kept.
    void OnFeedback(const uint8_t* p, size_t n)
    {
        ++report.qwFeedback;
        OnReport(p, n);
        std::vector<uint16_t> vec = ParseNackSequences(p, n);
        if (!vec.empty()) {
            qwLastNack = NowMs();
        }
        for (uint16_t w : vec) {
            Retransmit(w);
        }
    }

    // Sorts what the server sends by protocol. KALO datagrams are told apart by their first two
    // bytes, and RTCP lies behind a 12-byte header; ZEPA frames go by the command at bytes 6 and
    // 7. Whatever fits nothing is dropped without being counted.
    void OnDatagram(const uint8_t* p, size_t n)
    {
        if (cfg.protocol == UdpProtocol::Kalo) {
            if (n >= 16 && p[0] == 0x80 && p[1] == 0x70) {
                ++report.qwSdpReplies;
            } else if (n > 12 && p[0] == 0x80 && p[1] == 0x80) {
                OnFeedback(p + 12, n - 12);
            } else if (n >= 4 && p[0] == '$' && p[1] == 8) {
                ++report.qwHeartbeats;
            }
            return;
        }
        if (n < kZepaHeaderLen || p[0] != kZepaStart) {
            return;
        }
        uint16_t wLen = (uint16_t)((p[2] << 8) | p[3]);
        uint16_t wCmd = (uint16_t)((p[6] << 8) | p[7]);
        // The stated length is handed on as the size of the RTCP data, so it must not reach past
        // the bytes that came.
        if (kZepaHeaderLen + wLen > n) {
            return;
        }
        if (wCmd == kCmdSdpReply) {
            ++report.qwSdpReplies;
        } else if (wCmd == kCmdKdwHeart) {
            ++report.qwHeartbeats;
        } else if (wCmd == kCmdRtcp) {
            OnFeedback(p + kZepaHeaderLen, wLen);
        }
    }

    /* Reads what is there now, waiting up to iWaitMs for the first datagram. */
    void Drain(int iWaitMs)
    {
        uint8_t buf[kMaxDatagram];
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, iWaitMs) <= 0) {
            return;
        }
        // Several datagrams may be queued behind one wake-up. MSG_DONTWAIT makes recv fail once
        // the queue is empty, which ends the loop.
        for (;;) {
            ssize_t n = pTransport ? pTransport->Recv(buf, sizeof(buf)) : recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) {
                return;
            }
            OnDatagram(buf, (size_t)n);
        }
    }

    // Drain returns as soon as the first batch is read, so it is called with the remaining time
    // until dwMs is really over.
    void ServeFor(uint32_t dwMs)
    {
        uint64_t qwEnd = NowMs() + dwMs;
        for (uint64_t now = NowMs(); now < qwEnd; now = NowMs()) {
            Drain((int)(qwEnd - now));
        }
    }

    // Opens the stream and waits for the SDP reply; no media may go out before it has returned
    // true. KALO puts session, media head and SDP in its first datagram, while ZEPA sends them as
    // three separate packets.
    bool OpenStream()
    {
        Bytes first = cfg.protocol == UdpProtocol::Kalo
                          ? BuildKaloKdwSdpInfo(cfg.dwKaloSessionId, BuildMediaHead(2), cfg.sdp)
                          : BuildSessionIdPacket(cfg.sessionId, kChannelPlain, wZepaSeq++);
        if (!SendDatagram(first)) {
            report.error = "first datagram not sent";
            return false;
        }
        Bytes sdp(cfg.sdp.begin(), cfg.sdp.end());
        Bytes sdpFrame = BuildFrame(kChannelPlain, wZepaSeq++, kCmdSdpWithKdw, sdp);
        uint64_t qwDeadline = NowMs() + cfg.dwSdpReplyWaitMs;
        // Each round lasts the full 300 ms, even if the reply comes early. A wait of 1000 ms has
        // room for four rounds, starting at about 0, 300, 600 and 900 ms.
        while (report.qwSdpReplies == 0 && NowMs() < qwDeadline) {
            if (cfg.protocol == UdpProtocol::Zepa && !SendDatagram(sdpFrame)) {
                report.error = "SDP not sent";
                return false;
            }
            ServeFor(kSdpRetryMs);
            if (cfg.protocol == UdpProtocol::Kalo && report.qwSdpReplies == 0) {
                /* the first one may have been lost: a later copy is ignored once one was taken */
                SendDatagram(first);
            }
        }
        if (report.qwSdpReplies == 0) {
            report.error = "no SDP reply";
            return false;
        }
        report.bOpened = true;
        if (cfg.protocol == UdpProtocol::Zepa) {
            // KALO's media head was already in its first datagram; ZEPA sends it now, ahead of the
            // first RTP packet.
            SendDatagram(BuildMediaHeadPacket(BuildMediaHead(2), kChannelPlain, wZepaSeq++));
        }
        return true;
    }

    void SendContent(uint64_t qwDeadline)
    {
        Digest64 digest;
        uint16_t wSeq = cfg.wFirstSeq;
        // Frames supplied by the caller take the place of generated ones, and qwFrameCount is then
        // ignored.
        uint64_t qwCount = cfg.frames.empty() ? cfg.qwFrameCount : cfg.frames.size();
        auto tStart = std::chrono::steady_clock::now();
        for (uint64_t f = 0; f < qwCount && NowMs() < qwDeadline; ++f) {
            Bytes frame = cfg.frames.empty() ? GenerateFrame(cfg.qwSeed, f, cfg.dwFrameSize) : cfg.frames[f];
            const uint32_t dwRtpTime = (uint32_t)(f * 3600);
            std::vector<Bytes> pieces = PacketizeFrame(frame.data(), frame.size(), cfg.dwRtpMaxPayload, wSeq, dwRtpTime,
                                                       cfg.dwSsrc, kKdwPayloadType);
            for (const Bytes& rtp : pieces) {
                // Read back from the RTP header, so that the history slot follows the number
                // actually in the packet.
                uint16_t wPieceSeq = (uint16_t)((rtp[2] << 8) | rtp[3]);
                Bytes d = Wrap(rtp);
                size_t i = wPieceSeq % history.size();
                // Stored before sending, because a Drain during the send may already bring a
                // request for this packet.
                history[i] = d;
                historySeq[i] = wPieceSeq;
                wLastSent = wPieceSeq;
                bSentAny = true;
                // A send can fail while buffers are full. Drain(1) waits up to a millisecond and
                // keeps answering the server, and the time limit ends the attempts.
                while (!SendDatagram(d) && NowMs() < qwDeadline) {
                    Drain(1);
                }
                ++report.qwPackets;
                // Requests are answered between packets, while those asked for are still likely to
                // be in the history.
                Drain(0);
            }
            // Taken over the frames and not the packets, so retransmission and payload size do not
            // change the digest.
            digest.Update(frame);
            ++report.qwFrames;
            report.qwPayloadBytes += frame.size();
            if (cfg.bSenderReports && SenderReportDue(f, cfg.dwSenderReportFrames)) {
                /* not kept for retransmission: a later one replaces it */
                SendDatagram(Wrap(BuildSenderReport(cfg.dwSsrc, dwRtpTime, (uint32_t)report.qwPackets,
                                                    (uint32_t)report.qwPayloadBytes)));
            }
            if (cfg.fps > 0) {
                // Counted from the start of sending, so delays do not add up: at 25 fps frame 0 is
                // followed by a wait until 40 ms, frame 9 by one until 400 ms.
                auto tDue = tStart + std::chrono::microseconds((int64_t)((double)(f + 1) * 1e6 / cfg.fps));
                for (auto t = std::chrono::steady_clock::now(); t < tDue; t = std::chrono::steady_clock::now()) {
                    // The conversion rounds down; without the added millisecond a remainder of 0.4
                    // ms would become 0 and the loop would spin.
                    Drain((int)std::chrono::duration_cast<std::chrono::milliseconds>(tDue - t).count() + 1);
                }
            }
        }
        report.qwPayloadDigest = digest.Value();
    }

    void SendEnd()
    {
        if (cfg.protocol == UdpProtocol::Kalo) {
            Bytes end(12, 0);
            end[0] = '$';
            end[1] = kKaloCmdEnd;
            SendDatagram(end);
        } else {
            SendDatagram(BuildEndPacket(kChannelPlain, wZepaSeq++));
        }
    }
};

UdpDevice::UdpDevice(UdpDeviceConfig config) : m_pImpl(new Impl)
{
    m_pImpl->cfg = std::move(config);
    // At least one slot, because the slot is found by a division by the history's size.
    size_t n = m_pImpl->cfg.dwHistory == 0 ? 1 : m_pImpl->cfg.dwHistory;
    m_pImpl->history.resize(n);
    m_pImpl->historySeq.assign(n, -1);
}

UdpDevice::~UdpDevice()
{
    if (m_pImpl->fd >= 0) {
        close(m_pImpl->fd);
    }
}

// Binds to the loopback address with port 0, so the system picks a free port, which is read back
// for the report. The host has to be a numeric IPv4 address, as inet_pton resolves no names.
bool UdpDevice::Open()
{
    Impl& d = *m_pImpl;
    d.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    d.server.sin_family = AF_INET;
    d.server.sin_port = htons(d.cfg.wPort);
    if (d.fd < 0 || bind(d.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        inet_pton(AF_INET, d.cfg.host.c_str(), &d.server.sin_addr) != 1) {
        d.report.error = "socket: " + std::string(strerror(errno));
        return false;
    }
    // Asks for 4 MiB, so that bursts of feedback are less likely to be dropped while the device is
    // busy sending; the system may grant less.
    int iBuf = 4 << 20;
    setsockopt(d.fd, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
    socklen_t len = sizeof(local);
    getsockname(d.fd, reinterpret_cast<sockaddr*>(&local), &len);
    d.report.wLocalPort = ntohs(local.sin_port);
    if (d.cfg.transport) {
        d.pTransport = d.cfg.transport();
        // The transport is given just the descriptor and no address, so the socket must be
        // connected to the server before Open.
        if (!d.pTransport || connect(d.fd, reinterpret_cast<const sockaddr*>(&d.server), sizeof(d.server)) != 0 ||
            !d.pTransport->Open(d.fd, d.cfg.dwSdpReplyWaitMs, d.report.error)) {
            if (d.report.error.empty()) {
                d.report.error = "transport not opened";
            }
            return false;
        }
    }
    return true;
}

uint16_t UdpDevice::LocalPort() const
{
    return m_pImpl->report.wLocalPort;
}

bool UdpDevice::SendRaw(const Bytes& datagram)
{
    return m_pImpl->SendDatagram(datagram);
}

void UdpDevice::Serve(uint32_t dwMs)
{
    m_pImpl->ServeFor(dwMs);
}

// Byte 3 holds 64, the length behind the four-byte head, which makes 68 bytes in all.
bool UdpDevice::SendKaloHeartbeat()
{
    Bytes hb(68, 0);
    hb[0] = '$';
    hb[1] = 8;
    hb[3] = 64;
    return m_pImpl->SendDatagram(hb);
}

const UdpReport& UdpDevice::GetReport() const
{
    return m_pImpl->report;
}

// Opens the socket only if that has not been done, so a caller may call Open first, for instance
// to learn the local port. The time limit starts here and covers opening, content and the wait for
// late requests.
UdpReport UdpDevice::Run()
{
    Impl& d = *m_pImpl;
    uint64_t qwDeadline = NowMs() + d.cfg.dwTimeLimitMs;
    if ((d.fd < 0 && !Open()) || !d.OpenStream()) {
        return d.report;
    }
    d.SendContent(qwDeadline);
    // From now on receiver reports can confirm the last packet or cause the tail to be sent again.
    d.bContentDone = true;
    /* what the server still misses is asked for until its report shows the last packet and it has
     * got or given up the rest */
    d.qwLastNack = NowMs();
    // Two things must hold to finish early: a report has confirmed the last packet, and no NACK
    // has come for dwQuietMs. Otherwise the time limit ends the wait.
    while (NowMs() < qwDeadline && (!d.bConfirmed || NowMs() - d.qwLastNack < d.cfg.dwQuietMs)) {
        d.Drain(20);
    }
    if (d.cfg.bSendEnd) {
        d.SendEnd();
    }
    d.report.bCompleted = NowMs() < qwDeadline;
    return d.report;
}

// Runs each device on a thread of its own, with the number held between 1 and kMaxDevices. Session
// ids, KALO session numbers and seeds are offset by the index, so the streams differ.
std::vector<UdpReport> RunUdpDevices(const UdpDeviceConfig& base, int iDevices)
{
    if (iDevices < 1) {
        iDevices = 1;
    }
    if (iDevices > kMaxDevices) {
        iDevices = kMaxDevices;
    }
    // Sized before the threads start: each writes just its own element, so no lock is needed and
    // nothing moves under them.
    std::vector<UdpReport> reports((size_t)iDevices);
    std::vector<std::thread> threads;
    for (int i = 0; i < iDevices; ++i) {
        // The index is captured by value, since the loop goes on changing i while the thread runs.
        threads.emplace_back([&, i] {
            UdpDeviceConfig cfg = base;
            cfg.sessionId = base.sessionId + "-" + std::to_string(i);
            cfg.dwKaloSessionId = base.dwKaloSessionId + (uint32_t)i;
            cfg.qwSeed = base.qwSeed + (uint64_t)i;
            UdpDevice dev(cfg);
            reports[(size_t)i] = dev.Run();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return reports;
}

std::string FormatUdpReport(const UdpReport& r, const std::string& sessionId, int iIndex)
{
    char line[512];
    int n = std::snprintf(line, sizeof(line),
                          "device[%d] session[%s] transport[udp] opened[%d] completed[%d] packets[%" PRIu64
                          "] frames[%" PRIu64 "] payload[%" PRIu64 "] digest[%016" PRIx64 "] sdpReplies[%" PRIu64
                          "] heartbeats[%" PRIu64 "] nacked[%" PRIu64 "] retransmitted[%" PRIu64 "]",
                          iIndex, sessionId.c_str(), r.bOpened ? 1 : 0, r.bCompleted ? 1 : 0, r.qwPackets, r.qwFrames,
                          r.qwPayloadBytes, r.qwPayloadDigest, r.qwSdpReplies, r.qwHeartbeats, r.qwNacked,
                          r.qwRetransmitted);
    // snprintf returns the length the full text would have had. When a long session id makes it
    // exceed the buffer, only the 511 characters that fit are taken.
    std::string out(line, n > 0 ? std::min(static_cast<size_t>(n), sizeof(line) - 1) : 0);
    // Appended outside the fixed buffer, so the error is kept whole even when the line was cut.
    if (!r.error.empty()) {
        out += " error[" + r.error + "]";
    }
    return out;
}

// Carries the shared settings over to UDP, prints a line for each device and a summary, and
// returns 0 only if no device failed, for use as an exit status.
int RunUdpCommandLine(const RunnerConfig& config, DatagramTransportFactory transport)
{
    UdpDeviceConfig base;
    base.transport = std::move(transport);
    base.host = config.base.host;
    base.wPort = config.base.wPort;
    base.sessionId = config.base.sessionId;
    base.qwSeed = config.base.qwSeed;
    base.dwFrameSize = config.base.dwFrameSize;
    base.fps = config.base.fps;
    double dSeconds = config.base.dwDurationMs / 1000.0;
    // 10000 ms at 25 fps make 250 frames. Without a rate the duration gives no count, so 1000 is
    // used; a duration shorter than one frame is raised to 1 below.
    base.qwFrameCount = config.base.fps > 0 ? (uint64_t)(dSeconds * config.base.fps) : 1000;
    if (base.qwFrameCount == 0) {
        base.qwFrameCount = 1;
    }
    // Thirty seconds on top of the sending time leave room for opening the stream and for the
    // requests that follow the content.
    base.dwTimeLimitMs = config.base.dwDurationMs + 30000;
    std::vector<UdpReport> reports = RunUdpDevices(base, config.iDevices);
    int iFailed = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
        std::printf("%s\n", FormatUdpReport(reports[i], base.sessionId + "-" + std::to_string(i), (int)i).c_str());
        // A device passes only if it opened, ended within its time limit and left no error text.
        iFailed += reports[i].bOpened && reports[i].bCompleted && reports[i].error.empty() ? 0 : 1;
    }
    std::printf("devices[%zu] failed[%d] kind[live] transport[%s]\n", reports.size(), iFailed,
                base.transport ? "dtls" : "udp");
    return iFailed == 0 ? 0 : 1;
}

} // namespace DevSim
