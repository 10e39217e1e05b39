/* The device side of a plain TCP connection to a listener on 127.0.0.1: connect, send, receive, wait
 * for the server's close, and close orderly or with a reset. */
#ifndef TESTS_SUPPORT_PLAIN_DEVICE_H
#define TESTS_SUPPORT_PLAIN_DEVICE_H

#include "VDL.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

/* A device on a plain TCP socket to 127.0.0.1, for tests that write the bytes themselves. */
class CPlainDevice {
public:
    explicit CPlainDevice(WORD wPort)
    {
        m_sock = socket(AF_INET, SOCK_STREAM, 0);
        int iOne = 1;
        setsockopt(m_sock, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(wPort);
        m_bConnected = connect(m_sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~CPlainDevice() { Close(); }
    CPlainDevice(const CPlainDevice&) = delete;
    CPlainDevice& operator=(const CPlainDevice&) = delete;

    bool Connected() const { return m_bConnected; }
    bool Send(const std::vector<uint8_t>& data)
    {
        return send(m_sock, data.data(), data.size(), MSG_NOSIGNAL) == (ssize_t)data.size();
    }
    /* The device's own address, as the server must report it. */
    std::string LocalIP() const
    {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &len);
        char sz[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &addr.sin_addr, sz, sizeof(sz));
        return sz;
    }
    WORD LocalPort() const
    {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    /* Waits up to iMs for the server to close: 0 orderly close, the errno of a reset, -1 still open. */
    int WaitClosed(int iMs = 3000)
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        while (std::chrono::steady_clock::now() < tEnd) {
            pollfd pfd{m_sock, POLLIN, 0};
            if (poll(&pfd, 1, 20) > 0) {
                char buf[4096];
                ssize_t n = recv(m_sock, buf, sizeof(buf), 0);
                if (n == 0) {
                    return 0;
                }
                if (n < 0) {
                    return errno;
                }
            }
        }
        return -1;
    }
    /* Bytes the server sent, gathered for up to iMs until n arrived. */
    std::vector<uint8_t> Receive(size_t n, int iMs = 3000)
    {
        std::vector<uint8_t> out;
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        while (out.size() < n && std::chrono::steady_clock::now() < tEnd) {
            pollfd pfd{m_sock, POLLIN, 0};
            if (poll(&pfd, 1, 20) > 0) {
                uint8_t buf[4096];
                ssize_t r = recv(m_sock, buf, sizeof(buf), 0);
                if (r <= 0) {
                    break;
                }
                out.insert(out.end(), buf, buf + r);
            }
        }
        return out;
    }
    /* Closes with a reset instead of an orderly end. */
    void Abort()
    {
        linger struLinger{1, 0};
        setsockopt(m_sock, SOL_SOCKET, SO_LINGER, &struLinger, sizeof(struLinger));
        Close();
    }
    void Close()
    {
        if (m_sock >= 0) {
            close(m_sock);
            m_sock = -1;
        }
    }

private:
    int m_sock = -1;
    bool m_bConnected = false;
};

#endif
