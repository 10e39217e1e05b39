/* The UDP socket of the RUDP engine: a dispatcher owns one; each of its connections shares the
 * dispatcher's handle and keeps its peer's address for sending. */
#ifndef ZV_SOCKET_H
#define ZV_SOCKET_H

#include "VDL.h"

#include <atomic>

namespace Marlo {

class CZVSocket {
public:
    CZVSocket();
    virtual ~CZVSocket();
    CZVSocket(const CZVSocket&) = delete;
    CZVSocket& operator=(const CZVSocket&) = delete;

    /* A datagram socket of the family (2 or 23): 0, or -1. */
    int CreateSocket(int iAf);
    int Bind(const VDL_SOCKADDR* pAddr);
    /* Always non-blocking, whatever the flag. */
    void SetNoBlock(BOOL bYesNo);
    /* Both 0 change nothing; a 0 among them becomes 32 KB. 1, or 0. */
    BOOL SetBuffSize(int iSndBuffSize, int iRcvBuffSize);
    int GetBuffSize(int* piSndBuffSize, int* piRcvBuffSize);
    int SetReuseAddr(BOOL bYesNo);
    /* Readable within the time: 1, 0 on time-out, negative on failure. */
    int SocketPoll(int iTimeOutMs);
    /* One datagram: its length, 0 for nothing (also would-block and reset), negative on failure. */
    int RecvData(BYTE* pBuf, int iSize, VDL_SOCKADDR* pFrom, int iTimeOutMs);
    /* Up to iMax datagrams waiting once the socket is readable within the time, in one system call:
     * their count (lengths in piLen, sources in pFrom), 0 for none, negative on failure. Each buffer
     * holds iSize bytes; a longer datagram is cut and its length given as -1. */
    int RecvBatch(BYTE* const* ppBuf, int iSize, int* piLen, VDL_SOCKADDR* pFrom, int iMax, int iTimeOutMs);
    /* Datagrams to the remote address in one system call: how many left (a short count on failure). */
    int SendBatch(const BYTE* const* ppData, const int* piLen, int iCount);
    /* Bytes sent, or -1 / a short count (last error 8). */
    int SendData(const BYTE* pData, int iDataLength, const VDL_SOCKADDR* pTo);
    int SendData(const BYTE* pData, int iDataLength);
    void SetRemoteSock(const VDL_SOCKADDR* pAddr);
    void GetRemoteSock(VDL_SOCKADDR* pAddr) const;
    const VDL_SOCKADDR* RemoteSock() const { return &m_RemoteAddr; }
    VDL_SOCKET GetSocket() const { return m_Socket; }
    void SetSocket(VDL_SOCKET s) { m_Socket = s; }
    int GetLocalPort() const { return m_iLocalPort.load(); }
    void SetLocalPort(int iPort) { m_iLocalPort.store(iPort); }
    int ShutDown(int iHow);
    /* -1 without a socket; else the runtime's result, the handle becomes -1. */
    int CloseSocket();

private:
    std::atomic<int> m_iLocalPort; /* written by Bind while the receive thread may read it */
    int m_wRemotePort;
    VDL_SOCKET m_Socket;
    VDL_SOCKADDR m_LocalAddr;
    VDL_SOCKADDR m_RemoteAddr;
};

} // namespace Marlo

#endif
