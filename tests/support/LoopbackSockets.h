// Socket helpers of the asynchronous IO tests: listeners, connected pairs and resets on 127.0.0.1.
#ifndef TESTS_LOOPBACK_SOCKETS_H
#define TESTS_LOOPBACK_SOCKETS_H

#include "VDL.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

namespace loopback {

// A socket bound to 127.0.0.1 with a port of the system's choice (listening when a stream socket).
inline int Listener(WORD* pPort, int iType = SOCK_STREAM)
{
    int l = socket(AF_INET, iType, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, (sockaddr*)&a, sizeof(a));
    if (iType == SOCK_STREAM) {
        listen(l, 16);
    }
    socklen_t len = sizeof(a);
    getsockname(l, (sockaddr*)&a, &len);
    *pPort = ntohs(a.sin_port);
    return l;
}

inline VDL_SOCKADDR Addr(WORD wPort)
{
    VDL_SOCKADDR st{};
    sockaddr_in* p = reinterpret_cast<sockaddr_in*>(&st);
    p->sin_family = AF_INET;
    p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p->sin_port = htons(wPort);
    return st;
}

// A connected pair: [0] is the connecting side (the one the tests hand to the queue), [1] the accepted peer.
inline void TcpPair(int fds[2])
{
    WORD wPort;
    int l = Listener(&wPort);
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    VDL_SOCKADDR st = Addr(wPort);
    ASSERT_EQ(0, connect(fds[0], (sockaddr*)&st, sizeof(sockaddr_in)));
    fds[1] = accept(l, nullptr, nullptr);
    close(l);
}

// Closes with a reset instead of a graceful finish.
inline void ResetClose(int fd)
{
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

inline bool WaitUntil(const std::function<bool()>& fn, int iMs = 5000)
{
    for (int i = 0; i < iMs; ++i) {
        if (fn()) {
            return true;
        }
        usleep(1000);
    }
    return fn();
}

} // namespace loopback

#endif
