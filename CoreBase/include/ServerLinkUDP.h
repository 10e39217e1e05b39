/* The UDP server link: one datagram socket of the listen address's family whose receive thread hands
 * every datagram, its sender's address and the owner block to the owner; SendData sends one datagram
 * to any address. */
#ifndef SERVER_LINK_UDP_H
#define SERVER_LINK_UDP_H

#include "ServerLinkBase.h"

#include <atomic>

/* One datagram buffer of the receive thread: larger datagrams are dropped and counted. */
#define SERVER_LINK_UDP_RECV_LEN 0x8000
/* Datagrams taken from the socket in one system call. */
#define SERVER_LINK_UDP_BATCH 16
#define SERVER_LINK_UDP_STACK 0x20000

namespace Marlo {

class CServerLinkUDP : public CServerLinkBase {
public:
    CServerLinkUDP();
    ~CServerLinkUDP() override;

    /* Ends the receive thread (flag, shutdown, join), then closes the socket; 1. */
    BOOL Stop() override;
    /* One datagram to szIP:wPort (IPv6 when the text has a colon): the bytes sent, or -1. */
    int SendData(const INTER_SERVER_SEND_DATA* pSendData) override;
    BOOL StartSever() override;
    BOOL OpenLink() override;
    /* A datagram socket of the link's family. */
    BOOL CreateSocket() override;
    BOOL EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) override;
    /* The receive loop of the thread. */
    virtual void RecData();

    /* Datagrams dropped because they did not fit the receive buffer. */
    DWORD GetTruncatedCount() const { return m_dwTruncated.load(); }

private:
    static void* RecvThreadProc(void* pParam);
    void StopThread();

    VDL_THREAD_T m_hndRecvThread;
    std::atomic<int32_t> m_bStopThread;
    std::atomic<DWORD> m_dwTruncated;
};

} // namespace Marlo

#endif
