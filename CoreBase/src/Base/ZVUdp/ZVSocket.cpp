/* The RUDP engine's UDP socket over the portable runtime. */
#include "ZVSocket.h"

#include "ComInterfaceCoreBase.h"

#include <cstring>
#include <errno.h>
#include <sys/socket.h>

namespace Marlo {

namespace {
// Stands in for a zero size in SetBuffSize when the other direction has a size: 0x8000 is 32768
// bytes.
const int DEFAULT_BUFF = 0x8000;
// Spent in RecvData when a poll said readable but the read found nothing, so a caller's receive
// loop does not spin.
const DWORD WOULD_BLOCK_PAUSE_MS = 5;
/* The most datagrams one batch call moves. */
const int MAX_BATCH = 64;

// The storage type is wider than either address, so sendmmsg must be told the length that fits the
// family.
socklen_t SockLen(const VDL_SOCKADDR* pAddr)
{
    return pAddr->ss_family == AF_INET6 ? (socklen_t)sizeof(sockaddr_in6) : (socklen_t)sizeof(sockaddr_in);
}

// The text is emptied first, so an address that cannot be converted prints as an empty string
// instead of stack garbage. dwLen must be at least 1.
void AddrText(const VDL_SOCKADDR* pAddr, char* szOut, DWORD dwLen)
{
    szOut[0] = '\0';
    VDL_GetAddrStringEx(pAddr, szOut, dwLen);
}
} // namespace

// No socket is opened here. The invalid value tells CloseSocket, and through it the destructor,
// that there is nothing to close until CreateSocket succeeds.
CZVSocket::CZVSocket() : m_iLocalPort(0), m_wRemotePort(0), m_Socket(VDL_INVALID_SOCKET)
{
    memset(&m_LocalAddr, 0, sizeof(m_LocalAddr));
    memset(&m_RemoteAddr, 0, sizeof(m_RemoteAddr));
}

CZVSocket::~CZVSocket()
{
    CloseSocket();
}

// Returns 0 with a socket open, or -1 with m_Socket still invalid, in which case CloseSocket has
// nothing to do.
int CZVSocket::CreateSocket(int iAf)
{
    m_Socket = VDL_CreateSocket(iAf, VDL_SOCK_DGRAM, 17);
    if (m_Socket == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CZVSocket::CreateSocket, VDL_CreateSocket Failed, syserror[%d]",
                          (unsigned)(uintptr_t)this, CoreBase_GetSysLastError());
        return -1;
    }
    /* Linux reports no ICMP port-unreachable on an unconnected UDP socket: nothing to switch off. */
    return 0;
}

// Needs a socket from CreateSocket. On failure the recorded local address and port keep their old
// values.
int CZVSocket::Bind(const VDL_SOCKADDR* pAddr)
{
    if (VDL_Bind(m_Socket, pAddr) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CZVSocket::Bind, VDL_Bind Failed, m_Socket[%d], syserror[%d]",
                          (unsigned)(uintptr_t)this, m_Socket, CoreBase_GetSysLastError());
        return -1;
    }
    /* The port actually bound (a port 0 request gets one from the system). */
    VDL_SOCKADDR stBound;
    memset(&stBound, 0, sizeof(stBound));
    if (VDL_GetAddrBySockFd(m_Socket, &stBound, 0) == 0) {
        m_LocalAddr = stBound;
    } else {
        // If the system cannot be asked, the requested address is recorded, so a port 0 request
        // leaves the local port at 0.
        m_LocalAddr = *pAddr;
    }
    m_iLocalPort.store(VDL_GetAddrPort(&m_LocalAddr));
    return 0;
}

// The argument is not read: the socket becomes non-blocking for either value. A failure is logged
// and not returned.
void CZVSocket::SetNoBlock(BOOL)
{
    if (VDL_SetNonBlock(m_Socket, 1) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CZVSocket::SetNoBlock, VDL_SetNonBlock Failed, m_Socket[%d], syserror[%d]",
                          (unsigned)(uintptr_t)this, m_Socket, CoreBase_GetSysLastError());
    }
}

// Two zeros leave the socket's sizes alone. With one zero, that direction gets DEFAULT_BUFF: (0,
// 65536) sets 32768 for sending and 65536 for receiving.
BOOL CZVSocket::SetBuffSize(int iSndBuffSize, int iRcvBuffSize)
{
    if (iSndBuffSize == 0 && iRcvBuffSize == 0) {
        return TRUE;
    }
    int iSnd = iSndBuffSize == 0 ? DEFAULT_BUFF : iSndBuffSize;
    int iRcv = iRcvBuffSize == 0 ? DEFAULT_BUFF : iRcvBuffSize;
    // The second argument picks the direction, 1 for send and 0 for receive. If the send size is
    // refused, the receive size is not tried.
    if (VDL_SetBuffSize(m_Socket, 1, iSnd) != 0 || VDL_SetBuffSize(m_Socket, 0, iRcv) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CZVSocket::SetBuffSize, VDL_SetBuffSize Failed, m_Socket[%d], syserror[%d], "
                          "iSndBuffSize[%d], iRcvBuffSize[%d]",
                          (unsigned)(uintptr_t)this, m_Socket, CoreBase_GetSysLastError(), iSnd, iRcv);
        return FALSE;
    }
    return TRUE;
}

// Both sizes are read before either output is written, so a failure leaves the caller's values
// untouched. Either pointer may be null.
int CZVSocket::GetBuffSize(int* piSndBuffSize, int* piRcvBuffSize)
{
    int iSnd = VDL_GetBuffSize(m_Socket, 1);
    int iRcv = VDL_GetBuffSize(m_Socket, 0);
    if (iSnd < 0 || iRcv < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CZVSocket::GetBuffSize, VDL_GetBuffSize Failed, m_Socket[%d], syserror[%d]",
                          (unsigned)(uintptr_t)this, m_Socket, CoreBase_GetSysLastError());
        return -1;
    }
    if (piSndBuffSize != nullptr) {
        *piSndBuffSize = iSnd;
    }
    if (piRcvBuffSize != nullptr) {
        *piRcvBuffSize = iRcv;
    }
    return 0;
}

// To affect a Bind, this has to run after CreateSocket and before that Bind.
int CZVSocket::SetReuseAddr(BOOL bYesNo)
{
    return VDL_SetReuseAddr(m_Socket, bYesNo ? 1 : 0);
}

// Returns 1 when a datagram can be read, 0 when the time ran out, and a negative value on failure.
int CZVSocket::SocketPoll(int iTimeOutMs)
{
    int iRet = VDL_WaitSocket(m_Socket, VDL_POLL_READ, iTimeOutMs);
    // A positive result without the read bit means the wait ended on some other event. It is
    // logged and turned into -1 below.
    if (iRet == 0 || (iRet > 0 && (iRet & VDL_POLL_READ) != 0)) {
        return iRet > 0 ? 1 : 0;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "[0x%X]CZVSocket::SocketPoll, VDL_Select iSelectLen[%d], m_Socket[%d], syserror[%d]",
                      (unsigned)(uintptr_t)this, iRet, m_Socket, CoreBase_GetSysLastError());
    return iRet > 0 ? -1 : iRet;
}

// Waits up to iTimeOutMs, then reads one datagram. The result is its length, 0 for nothing to
// handle this time, or a negative value for a real failure.
int CZVSocket::RecvData(BYTE* pBuf, int iSize, VDL_SOCKADDR* pFrom, int iTimeOutMs)
{
    int iPoll = SocketPoll(iTimeOutMs);
    if (iPoll <= 0) {
        return iPoll;
    }
    int iRet = VDL_RecvFrom(m_Socket, pBuf, iSize, pFrom);
    if (iRet > 0) {
        return iRet;
    }
    // The error code is taken before the logging and the sleep below, which may change it.
    int iErr = CoreBase_GetSysLastError();
    // UDP allows an empty datagram. It returns 0, which the caller sees just like a timeout.
    if (iRet == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CZVSocket::RecvData, VDL_RecvFrom iSize[%d] = 0, m_Socket[%d], syserror[%d]",
                          (unsigned)(uintptr_t)this, iRet, m_Socket, iErr);
        return 0;
    }
    if (iErr == VDL_EWOULDBLOCK) {
        VDL_Sleep(WOULD_BLOCK_PAUSE_MS);
        iRet = 0;
    } else if (iErr == VDL_ECONNRESET || iErr == VDL_ECONNREFUSED) {
        // These errors report that an earlier send found no open port at the peer. The socket
        // itself still works, so the result becomes 0 and the caller can go on reading.
        iRet = 0;
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CZVSocket::RecvData, VDL_RecvFrom iSize[%d], m_Socket[%d], syserror[%d], "
                          "LocalPort[%d], RemotePort[%d]",
                          (unsigned)(uintptr_t)this, iRet, m_Socket, iErr, m_iLocalPort.load(), m_wRemotePort);
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "[0x%X]CZVSocket::RecvData, VDL_RecvFrom iSize[%d] < 0, m_Socket[%d], syserror[%d]",
                      (unsigned)(uintptr_t)this, iRet, m_Socket, iErr);
    return iRet;
}

// ppBuf, piLen and pFrom are parallel arrays, and each buffer must hold iSize bytes. The return
// value counts the datagrams taken, and the lengths go to piLen.
int CZVSocket::RecvBatch(BYTE* const* ppBuf, int iSize, int* piLen, VDL_SOCKADDR* pFrom, int iMax, int iTimeOutMs)
{
    int iPoll = SocketPoll(iTimeOutMs);
    if (iPoll <= 0) {
        return iPoll;
    }
    mmsghdr astMsg[MAX_BATCH];
    iovec astIov[MAX_BATCH];
    // With iMax 100 one call takes at most 64 datagrams; the rest stay queued in the socket for
    // the next call.
    const int iCount = iMax < MAX_BATCH ? iMax : MAX_BATCH;
    for (int i = 0; i < iCount; ++i) {
        astIov[i].iov_base = ppBuf[i];
        astIov[i].iov_len = (size_t)iSize;
        memset(&astMsg[i], 0, sizeof(astMsg[i]));
        astMsg[i].msg_hdr.msg_iov = &astIov[i];
        astMsg[i].msg_hdr.msg_iovlen = 1;
        astMsg[i].msg_hdr.msg_name = &pFrom[i];
        // The kernel overwrites this length with the sender's real one, so it is set to the full
        // storage size before the call.
        astMsg[i].msg_hdr.msg_namelen = sizeof(VDL_SOCKADDR);
    }
    int iGot;
    // The waiting was done in SocketPoll, so MSG_DONTWAIT takes what is queued without waiting for
    // iCount datagrams. A signal that interrupts the call causes a retry.
    do {
        iGot = recvmmsg(m_Socket, astMsg, (unsigned)iCount, MSG_DONTWAIT, nullptr);
    } while (iGot < 0 && errno == EINTR);
    if (iGot < 0) {
        /* Another reader took them, or the peer's port was gone: nothing this time. */
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED || errno == ECONNRESET) {
            return 0;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CZVSocket::RecvData, recvmmsg Failed, m_Socket[%d], syserror[%d]",
                          (unsigned)(uintptr_t)this, m_Socket, errno);
        return -1;
    }
    for (int i = 0; i < iGot; ++i) {
        // A datagram longer than iSize was cut by the kernel. Its length becomes -1 but it still
        // counts in the result, so callers must test each length.
        const BOOL bCut = (astMsg[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        piLen[i] = bCut ? -1 : (int)astMsg[i].msg_len;
    }
    return iGot;
}

// Sends to the address stored by SetRemoteSock, which must be called first. The result may be
// below iCount, as one call handles at most 64, so the caller resubmits from that index.
int CZVSocket::SendBatch(const BYTE* const* ppData, const int* piLen, int iCount)
{
    mmsghdr astMsg[MAX_BATCH];
    iovec astIov[MAX_BATCH];
    const int iMax = iCount < MAX_BATCH ? iCount : MAX_BATCH;
    for (int i = 0; i < iMax; ++i) {
        astIov[i].iov_base = const_cast<BYTE*>(ppData[i]);
        astIov[i].iov_len = (size_t)piLen[i];
        memset(&astMsg[i], 0, sizeof(astMsg[i]));
        astMsg[i].msg_hdr.msg_iov = &astIov[i];
        astMsg[i].msg_hdr.msg_iovlen = 1;
        astMsg[i].msg_hdr.msg_name = &m_RemoteAddr;
        astMsg[i].msg_hdr.msg_namelen = SockLen(&m_RemoteAddr);
    }
    int iSent = 0;
    // sendmmsg may accept fewer than asked. If it takes 6 of 10, the next round starts at entry 6
    // with 4 left.
    while (iSent < iMax) {
        int iRet = sendmmsg(m_Socket, astMsg + iSent, (unsigned)(iMax - iSent), MSG_NOSIGNAL);
        if (iRet < 0 && errno == EINTR) {
            continue;
        }
        // Datagrams already accepted are gone, so the count so far is returned instead of -1.
        if (iRet <= 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CZVSocket::SendData, sendmmsg Failed, iSent[%d] != iCount[%d], m_Socket[%d], "
                              "syserror[%d]",
                              (unsigned)(uintptr_t)this, iSent, iMax, m_Socket, errno);
            CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
            break;
        }
        iSent += iRet;
    }
    return iSent;
}

// Returns the full length on success, -1 for bad arguments or a failed send, or the short count. A
// length of zero is accepted.
int CZVSocket::SendData(const BYTE* pData, int iDataLength, const VDL_SOCKADDR* pTo)
{
    if (pData == nullptr || iDataLength < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CZVSocket::SendData, Invalid Param, pbyData[0x%X], iDataLength[%d]",
                          (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)pData, iDataLength);
        return -1;
    }
    int iSize = VDL_SendTo(m_Socket, pData, iDataLength, pTo);
    if (iSize != iDataLength) {
        char szAddr[64];
        AddrText(pTo, szAddr, sizeof(szAddr));
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CZVSocket::SendData, VDL_SendTo Failed, iSize[%d] != iDataLength[%d], m_Socket[%d], "
                          "syserror[%d], Addr[%s:%d]",
                          (unsigned)(uintptr_t)this, iSize, iDataLength, m_Socket, CoreBase_GetSysLastError(), szAddr,
                          VDL_GetAddrPort(pTo));
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
        return iSize < 0 ? -1 : iSize;
    }
    return iSize;
}

int CZVSocket::SendData(const BYTE* pData, int iDataLength)
{
    return SendData(pData, iDataLength, &m_RemoteAddr);
}

// The address is stored without connecting the socket, so datagrams from other senders still
// arrive.
void CZVSocket::SetRemoteSock(const VDL_SOCKADDR* pAddr)
{
    m_RemoteAddr = *pAddr;
    m_wRemotePort = VDL_GetAddrPort(pAddr);
    char szAddr[64];
    AddrText(pAddr, szAddr, sizeof(szAddr));
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CZVSocket::SetRemoteSock, Addr[%s:%d], m_wRemotePort[%d]",
                      (unsigned)(uintptr_t)this, szAddr, m_wRemotePort, m_wRemotePort);
}

void CZVSocket::GetRemoteSock(VDL_SOCKADDR* pAddr) const
{
    *pAddr = m_RemoteAddr;
}

// The descriptor stays open, so CloseSocket is still needed. Linux reports ENOTCONN for an
// unconnected UDP socket, so a failure here does not mean the socket is broken.
int CZVSocket::ShutDown(int iHow)
{
    int iRet = VDL_ShutDown(m_Socket, iHow);
    if (iRet != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[0x%X]CZVSocket::ShutDown, VDL_ShutDown Failed, m_Socket[%d], syserror[%d]",
                          (unsigned)(uintptr_t)this, m_Socket, CoreBase_GetSysLastError());
    }
    return iRet;
}

// Returns -1 when no socket is open, which makes a repeated call harmless to a descriptor opened
// since.
int CZVSocket::CloseSocket()
{
    if (m_Socket == VDL_INVALID_SOCKET) {
        return -1;
    }
    int iRet = VDL_CloseSocket(m_Socket);
    if (iRet != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CZVSocket::CloseSocket, VDL_CloseSocket failed, m_Socket[%d], syserror[%d]",
                          (unsigned)(uintptr_t)this, m_Socket, CoreBase_GetSysLastError());
    }
    // Cleared even when closing failed: Linux has normally released the number by then, and a
    // second close could hit another file that reused it.
    m_Socket = VDL_INVALID_SOCKET;
    return iRet;
}

} // namespace Marlo
