/* What the legacy-family and KALO tests share. */
#ifndef TESTS_KALO_TEST_SUPPORT_H
#define TESTS_KALO_TEST_SUPPORT_H

#include "QXZEPASMS.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

/* A loopback port nothing listens on right now (the legacy listens refuse port 0); 0 when none. */
inline WORD KaloFreePort()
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

#endif
