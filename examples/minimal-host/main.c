/* The smallest host of the installed QXZEPASMS module: start the library, open a live-streaming
 * listener on 127.0.0.1, close it again and stop. Exit status 0 when every step succeeded.
 * Usage: zepasms-minimal-host [port]; without a port it takes a free one from the kernel. */
#include <QXZEPASMS.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* This host takes no device: a new link is refused. */
static BOOL OnNewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
{
    (void)pOut;
    (void)pIn;
    (void)pUser;
    printf("minimal-host: session %d refused\n", (int)iHandle);
    return FALSE;
}

/* A port no socket holds right now (the listener needs a real port: 0 is refused). */
static WORD FreePort(void)
{
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    WORD wPort = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof(a)) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0) {
        wPort = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return wPort;
}

static LONG Listen(WORD wPort)
{
    ZEPA_SMS_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    snprintf(struParam.szIP, sizeof(struParam.szIP), "127.0.0.1");
    struParam.wPort = wPort;
    struParam.byLinkMode = 0;    /* TCP */
    struParam.byLinkEncrypt = 0; /* none */
    struParam.fnNewLinkCB = OnNewLink;
    return ZEPA_SMS_StartListenLiveStreaming(&struParam);
}

int main(int argc, char** argv)
{
    WORD wPort = argc > 1 ? (WORD)atoi(argv[1]) : 0;
    LONG iListen = -1;
    int iTry;
    if (!ZEPA_SMS_Init()) {
        fprintf(stderr, "minimal-host: ZEPA_SMS_Init failed, error %u\n", (unsigned)ZEPA_SMS_GetLastError());
        return 1;
    }
    DWORD dwVersion = ZEPA_SMS_GetBuildVersion();
    printf("minimal-host: QXZEPASMS %u.%u.%u.%u\n", (unsigned)(dwVersion >> 24) & 0xFF,
           (unsigned)(dwVersion >> 16) & 0xFF, (unsigned)(dwVersion >> 8) & 0xFF, (unsigned)dwVersion & 0xFF);
    /* a free port may be taken by another process before the listener binds it: try a few */
    for (iTry = 0; iTry < 5 && iListen < 0; ++iTry) {
        WORD wTry = wPort != 0 ? wPort : FreePort();
        iListen = Listen(wTry);
        if (iListen < 0) {
            fprintf(stderr, "minimal-host: listener on 127.0.0.1:%u failed, error %u\n", (unsigned)wTry,
                    (unsigned)ZEPA_SMS_GetLastError());
        } else {
            printf("minimal-host: live listener on 127.0.0.1:%u, handle %d\n", (unsigned)wTry, (int)iListen);
        }
        if (wPort != 0) {
            break;
        }
    }
    int iRet = iListen >= 0 ? 0 : 1;
    if (iListen >= 0 && !ZEPA_SMS_StopListenLiveStreaming(iListen)) {
        fprintf(stderr, "minimal-host: stopping the listener failed, error %u\n", (unsigned)ZEPA_SMS_GetLastError());
        iRet = 1;
    }
    if (!ZEPA_SMS_Fini()) {
        fprintf(stderr, "minimal-host: ZEPA_SMS_Fini failed, error %u\n", (unsigned)ZEPA_SMS_GetLastError());
        iRet = 1;
    }
    printf("minimal-host: %s\n", iRet == 0 ? "done" : "failed");
    return iRet;
}
