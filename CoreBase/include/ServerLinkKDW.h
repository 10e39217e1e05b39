/* The KDW server link: one IPv4 UDP socket on the listen address whose receive thread hands every
 * datagram, with its sender's address, to the owner; the owner's sessions send their datagrams back
 * through SendData. The link does not read KDW itself. */
#ifndef SERVER_LINK_KDW_H
#define SERVER_LINK_KDW_H

#include "ServerLinkBase.h"

#include <atomic>

/* One datagram buffer of the receive thread. */
#define SERVER_LINK_KDW_RECV_LEN 0x8000
/* Datagrams taken from the socket in one system call. */
#define SERVER_LINK_KDW_BATCH 16
#define SERVER_LINK_KDW_STACK 0x20000

namespace Marlo {

class CServerLinkKDW : public CServerLinkBase {
public:
    CServerLinkKDW();
    ~CServerLinkKDW() override;

    /* Keeps its own handle for the events, then the base's start. */
    BOOL Start(UINT64 qwStartParam) override;
    /* Ends the receive thread (flag, shutdown, join), then closes the socket; 1. */
    BOOL Stop() override;
    /* One datagram to szIP:wPort: the bytes sent, or -1 (error 8 when the send failed). */
    int SendData(const INTER_SERVER_SEND_DATA* pSendData) override;
    BOOL StartSever() override;
    BOOL OpenLink() override;
    /* Always IPv4, whatever the address text says. */
    BOOL CreateSocket() override;
    BOOL EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) override;
    /* The receive loop of the thread. */
    virtual void RecvData();

    /* Datagrams dropped because they did not fit the receive buffer. */
    DWORD GetTruncatedCount() const { return m_dwTruncated.load(); }
    /* The receive loop's wait from the link's receive time-out, at most 200 ms. */
    static int RecvWaitMs(DWORD dwRecTimeOut);

protected:
    BOOL IsRecvStopping() const { return m_bStopThread.load() != 0 ? TRUE : FALSE; }
    int OwnHandle() const { return m_iOwnHandle; }
    void CountTruncated() { m_dwTruncated.fetch_add(1); }

private:
    static void* RecvThreadProc(void* pParam);

    VDL_THREAD_T m_hRecvThread;
    std::atomic<int32_t> m_bStopThread;
    int m_iOwnHandle;
    std::atomic<DWORD> m_dwTruncated;
};

} // namespace Marlo

#endif
