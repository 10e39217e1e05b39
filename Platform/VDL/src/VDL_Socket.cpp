/* Sockets and addresses over BSD sockets and poll. Records carry the families 2 and 23;
 * the system's own values are used only here. */
#include "VDL.h"
#include "VDL_Internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

using vdl_internal::FailWith;

namespace {

// Offers BSD sockets, name lookup and adapter listing as C functions with VDL_ results and
// time-outs in milliseconds. Family arguments and the iAf fields of results hold VDL_AF_ values,
// translated by the two functions here, whereas a VDL_SOCKADDR holds the system's own layout and
// family and is cast straight to sockaddr. Timed operations go through PollFor, which works
// against a deadline on the clock of VDL_GetTimeTick; a negative time-out waits without limit.
// Plain sends and receives repeat a call that a signal interrupted.
int ToNativeFamily(int iAf)
{
    switch (iAf) {
    case VDL_AF_INET:
        return AF_INET;
    case VDL_AF_INET6:
        return AF_INET6;
    default:
        return -1;
    }
}

// The -1 for other families lets the list builders skip entries such as link-layer addresses.
int ToRecordFamily(int iNative)
{
    switch (iNative) {
    case AF_INET:
        return VDL_AF_INET;
    case AF_INET6:
        return VDL_AF_INET6;
    default:
        return -1;
    }
}

// Expects the system's family value, not a VDL_AF_ one. The 0 for an unknown family is what
// callers test to reject an address before handing it to the system.
socklen_t AddrLen(const VDL_SOCKADDR* pAddr)
{
    switch (pAddr->ss_family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return 0;
    }
}

/* Milliseconds left until qwDeadline; -1 stays "without limit". */
int TimeLeft(int iTimeOutMs, UINT64 qwDeadline)
{
    if (iTimeOutMs < 0) {
        return -1;
    }
    UINT64 qwNow = VDL_GetTimeTick();
    // A deadline of 5250 at tick 5000 leaves 250. A deadline already passed gives 0, which keeps
    // the unsigned subtraction from wrapping.
    return qwNow >= qwDeadline ? 0 : (int)(qwDeadline - qwNow);
}

/* poll that resumes after signals with the time still left. */
int PollFor(pollfd* pFds, nfds_t nCount, int iTimeOutMs)
{
    // Fixed before the loop, so signals cannot stretch the wait: with 1000 ms and a signal after
    // 400 ms, the next poll gets about 600.
    UINT64 qwDeadline = VDL_GetTimeTick() + (iTimeOutMs > 0 ? (UINT64)iTimeOutMs : 0);
    for (;;) {
        int iRet = poll(pFds, nCount, TimeLeft(iTimeOutMs, qwDeadline));
        if (iRet >= 0 || errno != EINTR) {
            return iRet;
        }
    }
}

// Values above INT_MAX, such as 0xFFFFFFFF, mean waiting without limit.
int DwordToTimeOut(DWORD dwMs)
{
    return dwMs > (DWORD)INT_MAX ? -1 : (int)dwMs;
}

/* Finds the interface index of an IPv6 local address or interface name; 0 lets the system choose. */
unsigned int Ipv6InterfaceIndex(const char* szLocal)
{
    if (szLocal == nullptr || szLocal[0] == '\0') {
        return 0;
    }
    // Tried as an interface name first; only if no interface has that name is the text parsed as
    // an address and searched for among the local ones.
    unsigned int uIndex = if_nametoindex(szLocal);
    if (uIndex != 0) {
        return uIndex;
    }
    in6_addr addr;
    if (inet_pton(AF_INET6, szLocal, &addr) != 1) {
        return 0;
    }
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) {
        return 0;
    }
    for (ifaddrs* p = pList; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_INET6 &&
            memcmp(&reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr, &addr, sizeof(addr)) == 0) {
            uIndex = if_nametoindex(p->ifa_name);
            break;
        }
    }
    freeifaddrs(pList);
    return uIndex;
}

int ChangeMembership(VDL_SOCKET s, const char* szGroup, const char* szLocal, bool bJoin)
{
    if (s < 0 || szGroup == nullptr) {
        return FailWith(EINVAL);
    }
    // A colon occurs only in IPv6 text, so the group itself decides the protocol. It has to match
    // the socket's family, which is not checked here.
    if (strchr(szGroup, ':') != nullptr) {
        ipv6_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        if (inet_pton(AF_INET6, szGroup, &mreq.ipv6mr_multiaddr) != 1) {
            return FailWith(EINVAL);
        }
        // A local text that matches nothing gives index 0 and leaves the choice to the system,
        // unlike the IPv4 branch, where malformed local text is an error.
        mreq.ipv6mr_interface = Ipv6InterfaceIndex(szLocal);
        return setsockopt(s, IPPROTO_IPV6, bJoin ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) == 0
                   ? VDL_OK
                   : VDL_ERROR;
    }
    ip_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    if (inet_pton(AF_INET, szGroup, &mreq.imr_multiaddr) != 1) {
        return FailWith(EINVAL);
    }
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    // inet_pton takes addresses only, so an interface name is refused here.
    if (szLocal != nullptr && szLocal[0] != '\0' && inet_pton(AF_INET, szLocal, &mreq.imr_interface) != 1) {
        return FailWith(EINVAL);
    }
    return setsockopt(s, IPPROTO_IP, bJoin ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) == 0
               ? VDL_OK
               : VDL_ERROR;
}

int FdIndex(VDL_SOCKET s, const VDL_FD_SET* pSet)
{
    for (int i = 0; i < pSet->iCount; ++i) {
        if (pSet->aFd[i] == s) {
            return i;
        }
    }
    return -1;
}

/* Adds the set's descriptors to the poll list (one entry per descriptor); -1 when it is full. */
int CollectFds(const VDL_FD_SET* pSet, short sEvents, pollfd* pFds, int* piCount, int iMax)
{
    if (pSet == nullptr) {
        return 0;
    }
    for (int i = 0; i < pSet->iCount; ++i) {
        int j = 0;
        while (j < *piCount && pFds[j].fd != pSet->aFd[i]) {
            ++j;
        }
        if (j == *piCount) {
            if (j == iMax) {
                return -1;
            }
            pFds[j].fd = pSet->aFd[i];
            pFds[j].events = 0;
            pFds[j].revents = 0;
            ++*piCount;
        }
        pFds[j].events |= sEvents;
    }
    return 0;
}

/* Marks the ready members of the set as select would; answers how many. */
int MarkReady(VDL_FD_SET* pSet, short sReadyMask, const pollfd* pFds, int iCount)
{
    if (pSet == nullptr) {
        return 0;
    }
    int iReady = 0;
    for (int i = 0; i < pSet->iCount; ++i) {
        pSet->aReady[i] = 0;
        for (int j = 0; j < iCount; ++j) {
            if (pFds[j].fd == pSet->aFd[i]) {
                if (pFds[j].revents & sReadyMask) {
                    pSet->aReady[i] = 1;
                    ++iReady;
                }
                break;
            }
        }
    }
    return iReady;
}

} // namespace

extern "C" {

VDL_SOCKET VDL_CreateSocket(int iAf, int iType, int iProtocol)
{
    int iNativeAf = ToNativeFamily(iAf);
    if (iNativeAf < 0) {
        errno = EAFNOSUPPORT;
        return VDL_INVALID_SOCKET;
    }
    int iNativeType;
    if (iType == VDL_SOCK_STREAM) {
        iNativeType = SOCK_STREAM;
    } else if (iType == VDL_SOCK_DGRAM) {
        iNativeType = SOCK_DGRAM;
    } else {
        errno = EINVAL;
        return VDL_INVALID_SOCKET;
    }
    // SOCK_CLOEXEC sets the flag together with the creation, so a program started by another
    // thread in between cannot inherit the descriptor.
    int s = socket(iNativeAf, iNativeType | SOCK_CLOEXEC, iProtocol);
    return s < 0 ? VDL_INVALID_SOCKET : s;
}

int VDL_CloseSocket(VDL_SOCKET s)
{
    if (s < 0) {
        return FailWith(EBADF);
    }
    // Not repeated after EINTR: Linux has released the descriptor by then, and a second close
    // could hit one that another thread has just opened.
    return close(s) == 0 ? VDL_OK : VDL_ERROR;
}

int VDL_ShutDown(VDL_SOCKET s, int iHow)
{
    // Any value other than the two named ones shuts down both directions.
    int iNativeHow = iHow == VDL_SHUT_RD ? SHUT_RD : iHow == VDL_SHUT_WR ? SHUT_WR : SHUT_RDWR;
    return shutdown(s, iNativeHow) == 0 ? VDL_OK : VDL_ERROR;
}

int VDL_Bind(VDL_SOCKET s, const VDL_SOCKADDR* pAddr)
{
    if (pAddr == nullptr || AddrLen(pAddr) == 0) {
        return FailWith(EINVAL);
    }
    return bind(s, reinterpret_cast<const sockaddr*>(pAddr), AddrLen(pAddr)) == 0 ? VDL_OK : VDL_ERROR;
}

int VDL_Listen(VDL_SOCKET s, int iBacklog)
{
    return listen(s, iBacklog) == 0 ? VDL_OK : VDL_ERROR;
}

// Waits for a connection first, which is where the time-out applies. No connection in time gives
// the invalid socket with errno ETIMEDOUT. The peer address is received into a local record, so
// pPeer stays untouched on failure and may be null.
VDL_SOCKET VDL_Accept(VDL_SOCKET s, VDL_SOCKADDR* pPeer, int iTimeOutMs)
{
    int iReady = VDL_WaitSocket(s, VDL_POLL_READ, iTimeOutMs);
    if (iReady < 0) {
        return VDL_INVALID_SOCKET;
    }
    if (iReady == 0) {
        errno = ETIMEDOUT;
        return VDL_INVALID_SOCKET;
    }
    VDL_SOCKADDR peer;
    socklen_t len = sizeof(peer);
    int c;
    do {
        c = accept4(s, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    if (c < 0) {
        return VDL_INVALID_SOCKET;
    }
    if (pPeer != nullptr) {
        memcpy(pPeer, &peer, sizeof(peer));
    }
    return c;
}

// Switches the socket to non-blocking so that connect returns at once, then waits for it to become
// writable within the limit. A socket that was non-blocking already is waited for just the same.
// After a time-out it stays open with the attempt not cancelled, so closing it is left to the
// caller.
int VDL_ConnectWithTimeOut(VDL_SOCKET s, const VDL_SOCKADDR* pAddr, DWORD dwTimeOutMs)
{
    if (s < 0 || pAddr == nullptr || AddrLen(pAddr) == 0) {
        return FailWith(EINVAL);
    }
    int iFlags = fcntl(s, F_GETFL, 0);
    if (iFlags < 0) {
        return VDL_ERROR;
    }
    if (!(iFlags & O_NONBLOCK) && fcntl(s, F_SETFL, iFlags | O_NONBLOCK) < 0) {
        return VDL_ERROR;
    }
    int iErr = 0;
    if (connect(s, reinterpret_cast<const sockaddr*>(pAddr), AddrLen(pAddr)) != 0) {
        iErr = errno;
        // An interrupted connect goes on in the background just like one in progress; calling it
        // again would not give its result.
        if (iErr == EINPROGRESS || iErr == EINTR) {
            pollfd pfd = {s, POLLOUT, 0};
            int iReady = PollFor(&pfd, 1, DwordToTimeOut(dwTimeOutMs));
            if (iReady < 0) {
                iErr = errno;
            } else if (iReady == 0) {
                iErr = ETIMEDOUT;
            } else {
                socklen_t len = sizeof(iErr);
                // Writable only means that the attempt has ended. SO_ERROR tells how, and on
                // success overwrites the EINPROGRESS in iErr with 0.
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, &iErr, &len) != 0) {
                    iErr = errno;
                }
            }
        }
    }
    // The outcome is kept in iErr and reported last, because this fcntl may change errno.
    if (!(iFlags & O_NONBLOCK)) {
        fcntl(s, F_SETFL, iFlags);
    }
    return iErr == 0 ? VDL_OK : FailWith(iErr);
}

// May send fewer bytes than asked; VDL_Sendn loops until everything is out. MSG_NOSIGNAL makes a
// connection closed by the peer show up as EPIPE instead of a SIGPIPE that would end the process.
int VDL_Send(VDL_SOCKET s, const void* pBuf, int iLen)
{
    if (pBuf == nullptr || iLen < 0) {
        return FailWith(EINVAL);
    }
    ssize_t n;
    do {
        n = send(s, pBuf, (size_t)iLen, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? VDL_ERROR : (int)n;
}

// Returns the number of bytes sent, and a count below iLen means the time ran out, with errno
// ETIMEDOUT: if 600 of 1000 bytes went out in time, the result is 600. Any other failure returns
// VDL_ERROR, even when part of the data has already left. The limit covers the whole transfer, not
// each piece.
int VDL_Sendn(VDL_SOCKET s, const void* pBuf, int iLen, int iTimeOutMs)
{
    if (s < 0 || (pBuf == nullptr && iLen > 0) || iLen < 0) {
        return FailWith(EINVAL);
    }
    const char* pData = static_cast<const char*>(pBuf);
    UINT64 qwDeadline = VDL_GetTimeTick() + (iTimeOutMs > 0 ? (UINT64)iTimeOutMs : 0);
    int iSent = 0;
    while (iSent < iLen) {
        /* Never block inside send: a blocking socket would overrun the time-out. */
        ssize_t n = send(s, pData + iSent, (size_t)(iLen - iSent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            iSent += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return VDL_ERROR;
        }
        int iLeft = TimeLeft(iTimeOutMs, qwDeadline);
        // Time-out 0 ends here as soon as the send buffer is full, so such a call sends what fits
        // and does not wait.
        if (iLeft == 0) {
            errno = ETIMEDOUT;
            break;
        }
        pollfd pfd = {s, POLLOUT, 0};
        // An error on the socket also ends this wait; the next send then reports it.
        int iReady = PollFor(&pfd, 1, iLeft);
        if (iReady < 0) {
            return VDL_ERROR;
        }
        if (iReady == 0) {
            errno = ETIMEDOUT;
            break;
        }
    }
    return iSent;
}

// On a stream socket 0 means that the peer has finished sending, provided iLen was not 0.
int VDL_Recv(VDL_SOCKET s, void* pBuf, int iLen)
{
    if (pBuf == nullptr || iLen < 0) {
        return FailWith(EINVAL);
    }
    ssize_t n;
    do {
        n = recv(s, pBuf, (size_t)iLen, 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? VDL_ERROR : (int)n;
}

int VDL_SendTo(VDL_SOCKET s, const void* pBuf, int iLen, const VDL_SOCKADDR* pTo)
{
    if (pBuf == nullptr || iLen < 0 || pTo == nullptr || AddrLen(pTo) == 0) {
        return FailWith(EINVAL);
    }
    ssize_t n;
    do {
        n = sendto(s, pBuf, (size_t)iLen, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(pTo), AddrLen(pTo));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? VDL_ERROR : (int)n;
}

int VDL_RecvFrom(VDL_SOCKET s, void* pBuf, int iLen, VDL_SOCKADDR* pFrom)
{
    if (pBuf == nullptr || iLen < 0) {
        return FailWith(EINVAL);
    }
    VDL_SOCKADDR from;
    socklen_t len = sizeof(from);
    // Cleared because a connected stream socket need not supply a sender; pFrom then has family 0,
    // for which VDL_GetAddrFamily answers -1.
    memset(&from, 0, sizeof(from));
    ssize_t n;
    do {
        n = recvfrom(s, pBuf, (size_t)iLen, 0, reinterpret_cast<sockaddr*>(&from), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return VDL_ERROR;
    }
    if (pFrom != nullptr) {
        memcpy(pFrom, &from, sizeof(from));
    }
    return (int)n;
}

// Returns the ready events as a mask of VDL_POLL_ bits, 0 when the time ran out, or an error.
// VDL_Accept depends on telling these three apart.
int VDL_WaitSocket(VDL_SOCKET s, int iEvents, int iTimeOutMs)
{
    if (s < 0) {
        return FailWith(EBADF);
    }
    pollfd pfd = {s, 0, 0};
    if (iEvents & VDL_POLL_READ) {
        pfd.events |= POLLIN;
    }
    if (iEvents & VDL_POLL_WRITE) {
        pfd.events |= POLLOUT;
    }
    int iRet = PollFor(&pfd, 1, iTimeOutMs < 0 ? -1 : iTimeOutMs);
    if (iRet <= 0) {
        return iRet;
    }
    // poll reports a descriptor that is not open as an event and not as a failure, so it is turned
    // into an error here.
    if (pfd.revents & POLLNVAL) {
        return FailWith(EBADF);
    }
    /* An error or hang-up makes the next call report it, so it counts as ready. */
    int iReady = 0;
    if ((iEvents & VDL_POLL_READ) && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
        iReady |= VDL_POLL_READ;
    }
    if ((iEvents & VDL_POLL_WRITE) && (pfd.revents & (POLLOUT | POLLHUP | POLLERR))) {
        iReady |= VDL_POLL_WRITE;
    }
    return iReady;
}

void VDL_FdZero(VDL_FD_SET* pSet)
{
    if (pSet != nullptr) {
        // Old entries may stay in the arrays, since every loop over a set stops at iCount.
        pSet->iCount = 0;
    }
}

// Adding a socket twice keeps one entry and only marks it again. A new socket beyond
// VDL_FD_SET_MAX fails with ENOSPC.
int VDL_FdSet(VDL_SOCKET s, VDL_FD_SET* pSet)
{
    if (pSet == nullptr || s < 0) {
        return FailWith(EINVAL);
    }
    int i = FdIndex(s, pSet);
    if (i < 0) {
        if (pSet->iCount >= VDL_FD_SET_MAX) {
            return FailWith(ENOSPC);
        }
        i = pSet->iCount++;
        pSet->aFd[i] = s;
    }
    // Makes VDL_FdIsSet true right after adding, as with FD_SET; the next successful VDL_Select
    // replaces the mark with the real state.
    pSet->aReady[i] = 1;
    return VDL_OK;
}

int VDL_FdIsSet(VDL_SOCKET s, const VDL_FD_SET* pSet)
{
    if (pSet == nullptr) {
        return 0;
    }
    int i = FdIndex(s, pSet);
    return i >= 0 && pSet->aReady[i] != 0;
}

// Returns the sum over both sets, so a socket ready for reading and writing counts twice. Null
// sets are allowed; without any sockets the call just sleeps for the time-out.
int VDL_Select(VDL_FD_SET* pRead, VDL_FD_SET* pWrite, int iTimeOutMs)
{
    // Room for two full sets without a common member.
    pollfd aFds[2 * VDL_FD_SET_MAX];
    int iCount = 0;
    if (CollectFds(pRead, POLLIN, aFds, &iCount, 2 * VDL_FD_SET_MAX) < 0 ||
        CollectFds(pWrite, POLLOUT, aFds, &iCount, 2 * VDL_FD_SET_MAX) < 0) {
        return FailWith(EINVAL);
    }
    int iRet = PollFor(aFds, (nfds_t)iCount, iTimeOutMs < 0 ? -1 : iTimeOutMs);
    if (iRet < 0) {
        return VDL_ERROR;
    }
    // Checked before any marking, so a closed descriptor fails the call and leaves the marks of
    // both sets as they were.
    for (int j = 0; j < iCount; ++j) {
        if (aFds[j].revents & POLLNVAL) {
            return FailWith(EBADF);
        }
    }
    return MarkReady(pRead, POLLIN | POLLHUP | POLLERR, aFds, iCount) +
           MarkReady(pWrite, POLLOUT | POLLHUP | POLLERR, aFds, iCount);
}

int VDL_SetNonBlock(VDL_SOCKET s, int bNonBlock)
{
    int iFlags = fcntl(s, F_GETFL, 0);
    if (iFlags < 0) {
        return VDL_ERROR;
    }
    // Changes this one bit and keeps the other status flags, which F_SETFL would otherwise clear.
    iFlags = bNonBlock ? (iFlags | O_NONBLOCK) : (iFlags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, iFlags) == 0 ? VDL_OK : VDL_ERROR;
}

int VDL_SetNoDelay(VDL_SOCKET s, int bOn)
{
    int iOn = bOn ? 1 : 0;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn)) == 0 ? VDL_OK : VDL_ERROR;
}

// Affects a later bind, so it has to be called before VDL_Bind.
int VDL_SetReuseAddr(VDL_SOCKET s, int bOn)
{
    int iOn = bOn ? 1 : 0;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn)) == 0 ? VDL_OK : VDL_ERROR;
}

int VDL_LingerOn(VDL_SOCKET s, int iSeconds)
{
    // With 0 seconds, which negative values also become, closing a TCP connection drops unsent
    // data and resets it; otherwise close waits up to that long for the data to go out.
    linger stLinger = {1, iSeconds < 0 ? 0 : iSeconds};
    return setsockopt(s, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger)) == 0 ? VDL_OK : VDL_ERROR;
}

// Back to the default: close returns at once and the system goes on sending what is left.
int VDL_LingerOff(VDL_SOCKET s)
{
    linger stLinger = {0, 0};
    return setsockopt(s, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger)) == 0 ? VDL_OK : VDL_ERROR;
}

int VDL_SetBuffSize(VDL_SOCKET s, int iWhich, int iSize)
{
    if (iSize < 0) {
        return FailWith(EINVAL);
    }
    return setsockopt(s, SOL_SOCKET, iWhich == 0 ? SO_RCVBUF : SO_SNDBUF, &iSize, sizeof(iSize)) == 0 ? VDL_OK
                                                                                                      : VDL_ERROR;
}

int VDL_GetBuffSize(VDL_SOCKET s, int iWhich)
{
    int iSize = 0;
    socklen_t len = sizeof(iSize);
    if (getsockopt(s, SOL_SOCKET, iWhich == 0 ? SO_RCVBUF : SO_SNDBUF, &iSize, &len) != 0) {
        return VDL_ERROR;
    }
    // Linux doubles the size it is given for its own bookkeeping and reports the doubled value.
    // Halving it gives back what VDL_SetBuffSize asked for: 65536 is reported as 131072 and
    // returned as 65536, unless a system limit changed it.
    return iSize / 2;
}

int VDL_JoinMultiCastGroup(VDL_SOCKET s, const char* szGroup, const char* szLocal)
{
    return ChangeMembership(s, szGroup, szLocal, true);
}

int VDL_LeaveMultiCastGroup(VDL_SOCKET s, const char* szGroup, const char* szLocal)
{
    return ChangeMembership(s, szGroup, szLocal, false);
}

// Takes the port in host byte order and stores it in network order. The record is cleared before
// the text is parsed, so on a later failure it holds family 0, which the other functions reject.
int VDL_MakeAddrByString(int iAf, const char* szIP, WORD wPort, VDL_SOCKADDR* pAddr)
{
    if (szIP == nullptr || pAddr == nullptr) {
        return FailWith(EINVAL);
    }
    memset(pAddr, 0, sizeof(*pAddr));
    if (iAf == VDL_AF_INET) {
        sockaddr_in* pIn = reinterpret_cast<sockaddr_in*>(pAddr);
        if (inet_pton(AF_INET, szIP, &pIn->sin_addr) != 1) {
            return FailWith(EINVAL);
        }
        pIn->sin_family = AF_INET;
        pIn->sin_port = htons(wPort);
        return VDL_OK;
    }
    if (iAf == VDL_AF_INET6) {
        /* getaddrinfo keeps a scope such as "fe80::1%eth0"; numeric only, so nothing is resolved. */
        addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET6;
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* pList = nullptr;
        if (getaddrinfo(szIP, nullptr, &hints, &pList) != 0 || pList == nullptr) {
            return FailWith(EINVAL);
        }
        memcpy(pAddr, pList->ai_addr, sizeof(sockaddr_in6));
        freeaddrinfo(pList);
        reinterpret_cast<sockaddr_in6*>(pAddr)->sin6_port = htons(wPort);
        return VDL_OK;
    }
    return FailWith(EAFNOSUPPORT);
}

// Writes the address alone, without port or IPv6 scope. A buffer that is too small makes inet_ntop
// fail, and szOut is then left as an empty string.
int VDL_GetAddrStringEx(const VDL_SOCKADDR* pAddr, char* szOut, DWORD dwOutLen)
{
    if (pAddr == nullptr || szOut == nullptr || dwOutLen == 0) {
        return FailWith(EINVAL);
    }
    const char* szRet = nullptr;
    if (pAddr->ss_family == AF_INET) {
        szRet = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(pAddr)->sin_addr, szOut, dwOutLen);
    } else if (pAddr->ss_family == AF_INET6) {
        szRet = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(pAddr)->sin6_addr, szOut, dwOutLen);
    } else {
        errno = EAFNOSUPPORT;
    }
    if (szRet == nullptr) {
        szOut[0] = '\0';
        return VDL_ERROR;
    }
    return VDL_OK;
}

// Answers in host byte order. 0 can mean a null record, an unknown family or a port that really is
// 0.
WORD VDL_GetAddrPort(const VDL_SOCKADDR* pAddr)
{
    if (pAddr == nullptr) {
        return 0;
    }
    if (pAddr->ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(pAddr)->sin_port);
    }
    if (pAddr->ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(pAddr)->sin6_port);
    }
    return 0;
}

int VDL_GetAddrFamily(const VDL_SOCKADDR* pAddr)
{
    return pAddr == nullptr ? -1 : ToRecordFamily(pAddr->ss_family);
}

// bPeer chooses the remote end, which fails while the socket is not connected; otherwise the local
// end is given. The record is cleared first, so it holds no leftovers after a failure.
int VDL_GetAddrBySockFd(VDL_SOCKET s, VDL_SOCKADDR* pAddr, int bPeer)
{
    if (pAddr == nullptr) {
        return FailWith(EINVAL);
    }
    memset(pAddr, 0, sizeof(*pAddr));
    socklen_t len = sizeof(*pAddr);
    int iRet = bPeer ? getpeername(s, reinterpret_cast<sockaddr*>(pAddr), &len)
                     : getsockname(s, reinterpret_cast<sockaddr*>(pAddr), &len);
    return iRet == 0 ? VDL_OK : VDL_ERROR;
}

DWORD VDL_GetAddrLen(const VDL_SOCKADDR* pAddr)
{
    return pAddr == nullptr ? 0 : (DWORD)AddrLen(pAddr);
}

// Resolves szHost into a list in the resolver's order, which the caller frees with
// VDL_FreeAddressInfo. Family 0 asks for both kinds. The ports in the records are 0, because no
// service is passed.
int VDL_GetAddressInfo(const char* szHost, int iAf, VDL_ADDRINFO** ppInfo)
{
    if (szHost == nullptr || ppInfo == nullptr) {
        return FailWith(EINVAL);
    }
    *ppInfo = nullptr;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    if (iAf == 0) {
        hints.ai_family = AF_UNSPEC;
    } else if ((hints.ai_family = ToNativeFamily(iAf)) < 0) {
        return FailWith(EAFNOSUPPORT);
    }
    hints.ai_socktype = SOCK_STREAM; /* one entry per address */
    addrinfo* pList = nullptr;
    int iRet = getaddrinfo(szHost, nullptr, &hints, &pList);
    if (iRet != 0) {
        // EAI_SYSTEM means that the cause is already in errno; the other resolver codes are not
        // errno values and have to be translated below.
        if (iRet == EAI_SYSTEM) {
            return VDL_ERROR;
        }
        return FailWith(iRet == EAI_MEMORY ? ENOMEM : iRet == EAI_AGAIN ? EAGAIN : ENOENT);
    }
    VDL_ADDRINFO** ppTail = ppInfo;
    for (addrinfo* p = pList; p != nullptr; p = p->ai_next) {
        int iRecordAf = ToRecordFamily(p->ai_family);
        // The size test keeps the copy below within stAddr. Skipped entries may leave the list
        // empty although the call succeeds.
        if (iRecordAf < 0 || p->ai_addr == nullptr || p->ai_addrlen > sizeof(VDL_SOCKADDR)) {
            continue;
        }
        VDL_ADDRINFO* pItem = new (std::nothrow) VDL_ADDRINFO;
        if (pItem == nullptr) {
            freeaddrinfo(pList);
            // The list is complete up to the last linked item, so the usual free function can take
            // back a partial result.
            VDL_FreeAddressInfo(*ppInfo);
            *ppInfo = nullptr;
            return FailWith(ENOMEM);
        }
        // Clearing also sets pNext to null, so the list is properly ended after each step.
        memset(pItem, 0, sizeof(*pItem));
        pItem->iAf = iRecordAf;
        memcpy(&pItem->stAddr, p->ai_addr, p->ai_addrlen);
        *ppTail = pItem;
        // Points at the link to fill next, which appends items in order without a special case for
        // the first.
        ppTail = &pItem->pNext;
    }
    freeaddrinfo(pList);
    return VDL_OK;
}

void VDL_FreeAddressInfo(VDL_ADDRINFO* pInfo)
{
    while (pInfo != nullptr) {
        // Read before the delete, since the item's memory is gone afterwards. A null list is
        // simply empty.
        VDL_ADDRINFO* pNext = pInfo->pNext;
        delete pInfo;
        pInfo = pNext;
    }
}

// Fills one record per address, so an adapter with an IPv4 and an IPv6 address takes two. Returns
// the number filled and stops silently at dwMax; a result equal to dwMax may therefore mean that
// there were more.
int VDL_GetAdapterInfo(VDL_ADAPTER_INFO* pInfo, DWORD dwMax)
{
    if (pInfo == nullptr && dwMax != 0) {
        return FailWith(EINVAL);
    }
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) {
        return VDL_ERROR;
    }
    DWORD dwCount = 0;
    for (ifaddrs* p = pList; p != nullptr && dwCount < dwMax; p = p->ifa_next) {
        // Interfaces without an address are listed with a null pointer here.
        if (p->ifa_addr == nullptr) {
            continue;
        }
        int iAf = ToRecordFamily(p->ifa_addr->sa_family);
        if (iAf < 0) {
            continue;
        }
        VDL_ADAPTER_INFO* pOut = &pInfo[dwCount];
        memset(pOut, 0, sizeof(*pOut));
        snprintf(pOut->szName, sizeof(pOut->szName), "%s", p->ifa_name != nullptr ? p->ifa_name : "");
        pOut->iAf = iAf;
        const void* pIp = iAf == VDL_AF_INET ? (const void*)&reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr
                                             : (const void*)&reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr;
        if (inet_ntop(p->ifa_addr->sa_family, pIp, pOut->szIP, sizeof(pOut->szIP)) == nullptr) {
            // dwCount has not moved yet, so the next entry reuses this record.
            continue;
        }
        // A missing mask or one of another family leaves szMask empty from the clearing above.
        if (p->ifa_netmask != nullptr && p->ifa_netmask->sa_family == p->ifa_addr->sa_family) {
            const void* pMask = iAf == VDL_AF_INET
                                    ? (const void*)&reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr
                                    : (const void*)&reinterpret_cast<sockaddr_in6*>(p->ifa_netmask)->sin6_addr;
            if (inet_ntop(p->ifa_addr->sa_family, pMask, pOut->szMask, sizeof(pOut->szMask)) == nullptr) {
                pOut->szMask[0] = '\0';
            }
        }
        pOut->bUp = (p->ifa_flags & IFF_UP) ? 1 : 0;
        pOut->bLoopback = (p->ifa_flags & IFF_LOOPBACK) ? 1 : 0;
        ++dwCount;
    }
    freeifaddrs(pList);
    return (int)dwCount;
}

// Swaps the bytes on little-endian machines, so 0x1234 becomes 0x3412, and changes nothing on
// big-endian ones.
WORD VDL_Htons(WORD w)
{
    return htons(w);
}

WORD VDL_Ntohs(WORD w)
{
    return ntohs(w);
}

DWORD VDL_Htonl(DWORD dw)
{
    return htonl(dw);
}

DWORD VDL_Ntohl(DWORD dw)
{
    return ntohl(dw);
}

} // extern "C"
