// Plain sockets on 127.0.0.1 for tests and benchmarks: listeners, connected pairs, free ports and resets.
#ifndef TESTS_LOOPBACK_SOCKETS_H
#define TESTS_LOOPBACK_SOCKETS_H

#include "VDL.h"
#include "Wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

using zepa_test::WaitUntil;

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

// A stream socket listening on 127.0.0.1:wPort (address reuse on), or -1.
inline int ListenOn(WORD wPort, int iBacklog)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int iOne = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(wPort);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, iBacklog) != 0) {
        close(l);
        return -1;
    }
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

// A connected pair: [0] is the connecting side (the one the tests hand to the queue), [1] the accepted
// peer; false when either is missing.
inline bool TcpPair(int fds[2])
{
    WORD wPort = 0;
    int l = Listener(&wPort);
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    VDL_SOCKADDR st = Addr(wPort);
    bool bConnected = connect(fds[0], (sockaddr*)&st, sizeof(sockaddr_in)) == 0;
    fds[1] = bConnected ? accept(l, nullptr, nullptr) : -1;
    close(l);
    return bConnected && fds[1] >= 0;
}

// A loopback port nothing listens on right now (for servers that refuse port 0); 0 when none.
inline WORD FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    WORD wPort = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        wPort = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return wPort;
}

// Closes with a reset instead of a graceful finish.
inline void ResetClose(int fd)
{
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

} // namespace loopback

#endif
