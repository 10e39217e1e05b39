/* The TCP link both KALO device kinds share. */
#include "KaloWire.h"

#include "DevSim.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace DevSim {

void KaloLink::Fail(const std::string& what, int iErrno)
{
    if (m_pError->empty()) {
        *m_pError = what + (iErrno != 0 ? std::string(": ") + std::strerror(iErrno) : std::string());
    }
}

bool KaloLink::Connect(const std::string& host, uint16_t wPort, uint32_t dwTimeoutMs)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    std::string port = std::to_string(wPort);
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &pList) != 0 || pList == nullptr) {
        Fail("cannot resolve " + host, 0);
        return false;
    }
    int iFd = ::socket(pList->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iFd < 0) {
        // Saved first, because freeing the list may change errno.
        int iErr = errno;
        ::freeaddrinfo(pList);
        Fail("socket", iErr);
        return false;
    }
    /* connect with a time-out: non-blocking while it runs */
    int iFlags = ::fcntl(iFd, F_GETFL, 0);
    ::fcntl(iFd, F_SETFL, iFlags | O_NONBLOCK);
    // A non-blocking connect normally reports EINPROGRESS; 0 means that it succeeded at once and
    // the wait below is skipped.
    int iErr = ::connect(iFd, pList->ai_addr, pList->ai_addrlen) != 0 ? errno : 0;
    ::freeaddrinfo(pList);
    if (iErr == EINPROGRESS) {
        pollfd pfd{iFd, POLLOUT, 0};
        // Stands as the result unless poll finds the socket ready. A refused connection makes it
        // ready as well, so SO_ERROR then decides, with 0 for success.
        iErr = ETIMEDOUT;
        if (::poll(&pfd, 1, static_cast<int>(dwTimeoutMs)) > 0) {
            socklen_t len = sizeof(iErr);
            ::getsockopt(iFd, SOL_SOCKET, SO_ERROR, &iErr, &len);
        }
    }
    if (iErr != 0) {
        Fail("connect", iErr);
        ::close(iFd);
        return false;
    }
    ::fcntl(iFd, F_SETFL, iFlags);
    int iOne = 1;
    ::setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    // Set last, so a failed attempt closes its own socket and leaves fd untouched.
    fd = iFd;
    return true;
}

bool KaloLink::WriteAll(const uint8_t* p, size_t n, uint64_t* pSent)
{
    if (fd < 0) {
        Fail("not connected", 0);
        return false;
    }
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an EPIPE error instead of a signal that would end the process.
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
        if (pSent != nullptr) {
            *pSent += static_cast<uint64_t>(iSent);
        }
    }
    return true;
}

bool KaloLink::ReadSome(int iWaitMs, size_t dwCap, const std::function<bool(const uint8_t* p, size_t n)>& fnData)
{
    pollfd pfd{fd, POLLIN, 0};
    // Nothing in time is no failure: the link stays up and fnData is not called.
    if (::poll(&pfd, 1, iWaitMs) <= 0) {
        return true;
    }
    uint8_t buf[kMaxRead];
    ssize_t iGot = ::recv(fd, buf, dwCap < sizeof(buf) ? dwCap : sizeof(buf), 0);
    // A reset counts as the server closing, so it sets the flag and leaves no error text.
    if (iGot == 0 || (iGot < 0 && errno == ECONNRESET)) {
        *m_pPeerClosed = true;
        return false;
    }
    if (iGot < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return true;
        }
        Fail("recv", errno);
        return false;
    }
    return fnData(buf, static_cast<size_t>(iGot));
}

void KaloLink::Close()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool KaloTakeFrames(std::vector<uint8_t>& buf, size_t dwHeaderLen,
                    const std::function<void(const uint8_t* pFrame, size_t dwBody)>& fnFrame)
{
    bool bOk = true;
    size_t dwPos = 0;
    while (dwPos < buf.size()) {
        const uint8_t* p = buf.data() + dwPos;
        // Tested before the header is complete, so a wrong byte is noticed as soon as it arrives.
        // An unfinished header or body just ends the loop with bOk still true.
        if (p[0] != kKaloStart) {
            bOk = false;
            break;
        }
        if (buf.size() - dwPos < dwHeaderLen) {
            break;
        }
        // The length is big-endian and leaves out the header: 01 2C is 300, so with an 8-byte
        // header the frame takes 308 bytes.
        size_t dwBody = static_cast<size_t>((p[2] << 8) | p[3]);
        if (buf.size() - dwPos < dwHeaderLen + dwBody) {
            break;
        }
        fnFrame(p, dwBody);
        dwPos += dwHeaderLen + dwBody;
    }
    // Pointers given to fnFrame die here. The unfinished rest, or the bad byte, becomes the front
    // of buf.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(dwPos));
    return bOk;
}

} // namespace DevSim
