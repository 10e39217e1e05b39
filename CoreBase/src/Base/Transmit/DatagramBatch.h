/* The receive steps shared by the datagram server links: a bounded wait on the socket, a batch of
 * datagrams taken in one system call into buffers the batch owns, and the end of the receive thread. */
#ifndef DATAGRAM_BATCH_H
#define DATAGRAM_BATCH_H

#include "VDL.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>

namespace Marlo {

/* What one wait on the socket came to. */
enum DATAGRAM_WAIT {
    DATAGRAM_READY,  /* datagrams are waiting */
    DATAGRAM_IDLE,   /* nothing came within the wait */
    DATAGRAM_AGAIN,  /* a signal cut the wait short */
    DATAGRAM_FAILED, /* poll failed or the socket reported no input; errno as poll left it */
};

/* Waits at most iWaitMs for s to be readable; *piReady gets poll's own result. */
inline DATAGRAM_WAIT WaitDatagrams(VDL_SOCKET s, int iWaitMs, int* piReady)
{
    struct pollfd struPoll = {s, POLLIN, 0};
    int iReady = poll(&struPoll, 1, iWaitMs);
    *piReady = iReady;
    if (iReady == 0) {
        return DATAGRAM_IDLE;
    }
    if (iReady < 0 || (struPoll.revents & POLLIN) == 0) {
        if (iReady < 0 && errno == EINTR) {
            return DATAGRAM_AGAIN;
        }
        return DATAGRAM_FAILED;
    }
    return DATAGRAM_READY;
}

/* The text and port of a sender of either family. */
inline void DatagramPeerText(const sockaddr_storage& st, char* szIP, size_t uLen, WORD* pwPort)
{
    if (st.ss_family == AF_INET6) {
        const sockaddr_in6* p = reinterpret_cast<const sockaddr_in6*>(&st);
        inet_ntop(AF_INET6, &p->sin6_addr, szIP, (socklen_t)uLen);
        *pwPort = ntohs(p->sin6_port);
    } else {
        const sockaddr_in* p = reinterpret_cast<const sockaddr_in*>(&st);
        inet_ntop(AF_INET, &p->sin_addr, szIP, (socklen_t)uLen);
        *pwPort = ntohs(p->sin_port);
    }
}

/* Up to BATCH datagrams of at most LEN bytes each. What Data(i) points to stays valid until the next
 * Receive; the batch is used by one thread. */
template <int BATCH, int LEN>
class CDatagramBatch {
public:
    CDatagramBatch() : m_pBuffers(new BYTE[(size_t)BATCH * LEN]) {}

    /* Takes what is waiting without blocking: the count, or -1 with errno set. */
    int Receive(VDL_SOCKET s)
    {
        memset(m_astMsg, 0, sizeof(m_astMsg));
        for (int i = 0; i < BATCH; ++i) {
            m_astIov[i].iov_base = m_pBuffers.get() + (size_t)i * LEN;
            m_astIov[i].iov_len = LEN;
            m_astMsg[i].msg_hdr.msg_iov = &m_astIov[i];
            m_astMsg[i].msg_hdr.msg_iovlen = 1;
            m_astMsg[i].msg_hdr.msg_name = &m_astFrom[i];
            m_astMsg[i].msg_hdr.msg_namelen = sizeof(m_astFrom[i]);
        }
        return recvmmsg(s, m_astMsg, BATCH, MSG_DONTWAIT, nullptr);
    }

    /* The datagram did not fit its buffer and was cut short. */
    bool Truncated(int i) const { return (m_astMsg[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
    DWORD Len(int i) const { return m_astMsg[i].msg_len; }
    BYTE* Data(int i) const { return static_cast<BYTE*>(m_astIov[i].iov_base); }
    const sockaddr_storage& From(int i) const { return m_astFrom[i]; }

private:
    std::unique_ptr<BYTE[]> m_pBuffers;
    struct mmsghdr m_astMsg[BATCH];
    struct iovec m_astIov[BATCH];
    struct sockaddr_storage m_astFrom[BATCH];
};

/* Ends a receive thread: the flag, a shutdown that wakes its wait, the join. The descriptor stays
 * open for the caller to close after, since a closed one could be reused at once. */
inline void StopDatagramThread(std::atomic<int32_t>* pbStop, VDL_SOCKET s, VDL_THREAD_T* phThread)
{
    pbStop->store(1);
    if (s != VDL_INVALID_SOCKET) {
        VDL_ShutDown(s, VDL_SHUT_RDWR);
    }
    if (*phThread != VDL_INVALID_THREAD) {
        VDL_Thread_Wait(*phThread);
        *phThread = VDL_INVALID_THREAD;
    }
}

} // namespace Marlo

#endif
