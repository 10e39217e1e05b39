/* The device side of KALO preview and playback: '$' packets out, keep-alives in. */
#include "DevSim.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace DevSim {

namespace {

using SteadyClock = std::chrono::steady_clock;

uint64_t MsSince(SteadyClock::time_point t)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count());
}

} // namespace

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

bool KaloFrameReader::Feed(const uint8_t* pData, size_t dwLen, const std::function<void(const KaloFrame&)>& fnFrame)
{
    if (m_bBroken) {
        return false;
    }
    if (dwLen != 0) {
        m_buf.insert(m_buf.end(), pData, pData + dwLen);
    }
    size_t dwPos = 0;
    while (dwPos < m_buf.size()) {
        const uint8_t* p = m_buf.data() + dwPos;
        if (p[0] != kKaloStart) {
            m_bBroken = true;
            break;
        }
        if (m_buf.size() - dwPos < kKaloHeaderLen) {
            break;
        }
        size_t dwBody = static_cast<size_t>((p[2] << 8) | p[3]);
        if (m_buf.size() - dwPos < kKaloHeaderLen + dwBody) {
            break;
        }
        if (fnFrame) {
            KaloFrame frame;
            frame.byCmd = p[1];
            frame.body.assign(p + kKaloHeaderLen, p + kKaloHeaderLen + dwBody);
            fnFrame(frame);
        }
        dwPos += kKaloHeaderLen + dwBody;
    }
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(dwPos));
    return !m_bBroken;
}

struct KaloDevice::Impl {
    KaloDeviceConfig config;
    KaloReport report;
    int fd = -1;
    bool bHeadSent = false;
    SteadyClock::time_point tConnected = SteadyClock::now();
    Digest64 payloadDigest;
    KaloFrameReader reader;

    void Fail(const std::string& what, int iErrno)
    {
        if (report.error.empty()) {
            report.error = what + (iErrno != 0 ? std::string(": ") + std::strerror(iErrno) : std::string());
        }
    }

    bool WriteAll(const uint8_t* p, size_t n)
    {
        if (fd < 0) {
            Fail("not connected", 0);
            return false;
        }
        while (n > 0) {
            ssize_t iSent = ::send(fd, p, n, MSG_NOSIGNAL);
            if (iSent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Fail("send", errno);
                return false;
            }
            p += iSent;
            n -= static_cast<size_t>(iSent);
            report.qwBytesSent += static_cast<uint64_t>(iSent);
        }
        return true;
    }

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
        std::memcpy(want.data(), config.sessionId.data(), std::min(config.sessionId.size(), kKaloSessionIdKept));
        if (frame.body != want) {
            ++report.qwBadKeepAlives;
        }
    }

    /* Reads what is there within iWaitMs; false once the server closed or the link failed. */
    bool ReadOnce(int iWaitMs)
    {
        pollfd pfd{fd, POLLIN, 0};
        int n = ::poll(&pfd, 1, iWaitMs);
        if (n <= 0) {
            return true;
        }
        uint8_t buf[4096];
        ssize_t iGot = ::recv(fd, buf, sizeof(buf), 0);
        if (iGot == 0) {
            report.bPeerClosed = true;
            return false;
        }
        if (iGot < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                return true;
            }
            if (errno == ECONNRESET) {
                report.bPeerClosed = true;
            } else {
                Fail("recv", errno);
            }
            return false;
        }
        report.qwBytesReceived += static_cast<uint64_t>(iGot);
        if (!reader.Feed(buf, static_cast<size_t>(iGot), [this](const KaloFrame& frame) { OnFrame(frame); })) {
            Fail("the server sent a byte that opens no '$' packet", 0);
            return false;
        }
        return true;
    }

    /* Reads until the deadline, the server's close, or fnDone. */
    bool ReadUntil(uint32_t dwMs, const std::function<bool()>& fnDone)
    {
        if (fd < 0) {
            return report.bPeerClosed;
        }
        SteadyClock::time_point tEnd = SteadyClock::now() + std::chrono::milliseconds(dwMs);
        while (!(fnDone && fnDone())) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - SteadyClock::now()).count();
            if (left <= 0) {
                break;
            }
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
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    std::string port = std::to_string(d.config.wPort);
    if (::getaddrinfo(d.config.host.c_str(), port.c_str(), &hints, &pList) != 0 || pList == nullptr) {
        d.Fail("cannot resolve " + d.config.host, 0);
        return false;
    }
    int fd = ::socket(pList->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::freeaddrinfo(pList);
        d.Fail("socket", errno);
        return false;
    }
    /* connect with a time-out: non-blocking while it runs */
    int iFlags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, iFlags | O_NONBLOCK);
    int iRet = ::connect(fd, pList->ai_addr, pList->ai_addrlen);
    ::freeaddrinfo(pList);
    if (iRet != 0 && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int iErr = ETIMEDOUT;
        if (::poll(&pfd, 1, static_cast<int>(d.config.dwConnectTimeoutMs)) > 0) {
            socklen_t len = sizeof(iErr);
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &iErr, &len);
        }
        iRet = iErr == 0 ? 0 : -1;
        errno = iErr;
    }
    if (iRet != 0) {
        d.Fail("connect", errno);
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, iFlags);
    int iOne = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    d.fd = fd;
    d.report.bConnected = true;
    d.tConnected = SteadyClock::now();
    return true;
}

bool KaloDevice::Send(const Bytes& data)
{
    return m_pImpl->WriteAll(data.data(), data.size());
}

bool KaloDevice::SendSessionId()
{
    return m_pImpl->SendPacket(BuildKaloFirstPacket(m_pImpl->config.sessionId), false);
}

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
    d.bHeadSent = true;
    return true;
}

bool KaloDevice::SendFrame(const Bytes& payload)
{
    Impl& d = *m_pImpl;
    /* playback bodies lose their packet header once the media head is through */
    bool bPacketHeader = d.config.kind == KaloKind::Preview || !d.bHeadSent;
    size_t dwRoom = kKaloMaxBody - (bPacketHeader ? kPacketHeaderLen : 0);
    size_t dwStep = d.config.dwMaxPayload == 0 || d.config.dwMaxPayload > dwRoom ? dwRoom : d.config.dwMaxPayload;
    size_t dwOffset = 0;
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

bool KaloDevice::WaitKeepAlives(uint64_t qwCount, uint32_t dwMs)
{
    Impl& d = *m_pImpl;
    d.ReadUntil(dwMs, [&d, qwCount] { return d.report.qwKeepAlives >= qwCount; });
    return d.report.qwKeepAlives >= qwCount;
}

void KaloDevice::Close()
{
    if (m_pImpl->fd >= 0) {
        ::close(m_pImpl->fd);
        m_pImpl->fd = -1;
    }
}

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
        interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / d.config.fps));
    }
    SteadyClock::time_point tNext = SteadyClock::now();
    uint64_t qwCount = d.config.frames.empty() ? d.config.qwFrameCount : d.config.frames.size();
    for (uint64_t i = 0; i < qwCount; ++i) {
        if (interval.count() > 0) {
            std::this_thread::sleep_until(tNext);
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
    ::shutdown(d.fd, SHUT_WR);
    ReadFor(d.config.dwCloseWaitMs);
    Close();
    return d.report;
}

const KaloReport& KaloDevice::GetReport() const
{
    return m_pImpl->report;
}

} // namespace DevSim
