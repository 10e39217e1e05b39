/* Client links: one socket with its addresses, time-outs and the operations the rest of the system
 * needs on it. CLinkBase holds what every kind shares; CLinkTCP, CLinkUDP and CLinkMcast are the
 * plain transports. Links are made and ended only through the Link_ functions. */
#ifndef LINK_BASE_H
#define LINK_BASE_H

#include "InterRecords.h"
#include "LinkAsyncIO.h"
#include "ObjectBase.h"
#include "PortListDef.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>

/* What CLinkBase::Start reads; Link_CreateLinkEx builds it from an INTER_LINK_COND. */
typedef struct INTER_CONNECT_COND {
    char* pServerIP;
    WORD wServerPort;
    char* pSecondIP;
    WORD wSecondPort;
    char* pLocalIP;
    DWORD dwFlag; /* not used by the links */
    DWORD dwConnectTimeout;
    DWORD dwRecvTimeout;
    DWORD dwSendTimeout;
    DWORD dwCommand;
    DWORD dwServerMode; /* ENUM_CLIENT_MODE, ENUM_SERVER_TCP or ENUM_SERVER_GIVEN_PEER */
    INT64 sock;
    INTER_LINK_EXTEND struExtend;
} INTER_CONNECT_COND;

/* Address texts the links keep. */
#define INTER_LINK_IP_LEN 48

/* GetLinkParam code of the local port chosen in command mode. */
#define INTER_LINK_PARAM_ASYNC_LOCAL_PORT 0x10200

/* Read modes of DoRecvForRealRecv. */
#define INTER_RECV_MODE_PLAIN 0
#define INTER_RECV_MODE_TLS 1

/* Default send time-out of a TCP link whose own is 0. */
#define INTER_LINK_DEFAULT_SEND_TIMEOUT 5000

namespace Marlo {

class CLinkBase : public CObjectBase {
public:
    CLinkBase();
    ~CLinkBase() override;

    virtual BOOL Start(INTER_CONNECT_COND* pConnectCond);
    virtual BOOL Stop();
    virtual int SendData(const char* pSendBuf, DWORD uiSendLen, int iTimeOut) = 0;
    virtual BOOL RecvData(char* pRecvBuf, DWORD uiBufSize, int* piRecvLen, DWORD dwTimeOut, BOOL bReturnOnData);
    /* One receive on the socket: bytes, 0 when the peer closed, -1 on failure. */
    virtual int RecvRaw(VDL_SOCKET* pSocket, char* pRecvBuf, DWORD uiBufSize);
    virtual void CloseLink();
    virtual BOOL GetLinkParam(DWORD dwCode, const void* lpIn, DWORD dwInLen, void* lpOut, DWORD dwOutLen);
    virtual BOOL StartRecv(ASYNC_RECV_DATA_CB fnRecvCB, void* pUser, DWORD dwBufSize);
    virtual BOOL OpenLink() = 0;
    virtual BOOL DoConnect();
    virtual void WaitPeerClose();
    virtual void SetSSLBioReadWrite();
    /* The read of TLS mode: bytes, -1 on failure; *pbSelect is the TLS object's readiness hint.
     * A link without a TLS object answers -1. */
    virtual int ReadThroughSSL(char* pRecvBuf, DWORD uiBufSize, BOOL* pbSelect);

    BOOL ResetConnect();
    void RestSocketByNoClose();
    BOOL SetServerClosed();
    BOOL SetLinkForceClose();
    void SetRecvTimeout(DWORD dwTime);
    void SetSendTimeout(DWORD dwTime);
    BOOL SetServerIP(const char* pIP, const char* pSecondIP, WORD wPort, WORD wSecondPort);
    BOOL GetServerIPBySocket(INTER_CONNECT_COND* pConnectCond);
    VDL_SOCKET GetSocket() const { return m_socket.load(); }
    int GetUserID() const { return m_struExtend.iUserID; }
    void GetLocalAddr(char* pIP, WORD* pwPort, DWORD dwIPLen);
    void GetRemoteAddr(char* pIP, WORD* pwPort, DWORD dwIPLen);
    BOOL GetIPAddrInfo(INTER_LOCAL_IP_INFO* pInfo);
    BOOL GetMacAddr(BYTE* pMACAddr);
    BOOL SetBuffSize(DWORD dwSendSize, DWORD dwRecvSize);
    /* After a send: waits up to 10 ms for readability; 1 only when the wait itself failed. */
    BOOL WaitReadable(BOOL bFlag);
    BOOL ResumeRecvThread();
    WORD GetServerPort() const { return m_wServerPort; }
    WORD GetSecondPort() const { return m_wSecondPort; }

    BOOL IsStarted() const { return m_bStart.load(); }
    BOOL IsBindSocket() const { return m_bBindSocket.load(); }
    int GetTransType() const { return m_enumTransType; }
    const INTER_LINK_EXTEND& GetExtend() const { return m_struExtend; }

protected:
    /* Counts a send or receive on the socket for its scope, so that closing can wait for it. */
    class CSocketUse {
    public:
        CSocketUse(std::atomic<int>& iCount) : m_iCount(iCount) { m_iCount.fetch_add(1); }
        ~CSocketUse() { m_iCount.fetch_sub(1); }
        CSocketUse(const CSocketUse&) = delete;
        CSocketUse& operator=(const CSocketUse&) = delete;

    private:
        std::atomic<int>& m_iCount;
    };

    BOOL CreateSocket();
    BOOL BindSockToLocalAddr();
    BOOL ProcessLocalIPAndPort();
    BOOL HeartAsyncConnect();
    void Cleanup();
    /* Closes the socket once: wakes a send or receive in progress on another thread, waits until it
     * has left the socket, then closes. The caller holds m_csClose. */
    void CloseSocketOnce(BOOL bShutdownFirst);
    /* Gives the local port back to the multiplex list or its pool. */
    void ReleaseLocalPort(const char* szDeleteFailedLine);
    /* Builds the default local address of the link's family with a port; 0 on failure. */
    BOOL MakeDefaultLocalAddr(WORD wPort, BOOL bUseDefaultIP, VDL_SOCKADDR* pAddr);
    /* The peer key the port multiplex list compares. */
    void MakePeerKey(BYTE byKey[PORT_LIST_PEER_ADDR_LEN]) const;
    BOOL IsUdpTransport() const { return m_enumTransType != ENUM_LINK_TYPE_TCP; }

    BOOL m_bIPv6;
    int m_iAf;
    int m_enumTransType;
    std::atomic<VDL_SOCKET> m_socket;
    char m_szServerIP[INTER_LINK_IP_LEN];
    WORD m_wServerPort;
    char m_szLocalIP[INTER_LINK_IP_LEN];
    WORD m_wLocalPort;
    char m_szSecondIP[INTER_LINK_IP_LEN];
    WORD m_wSecondPort;
    WORD m_wAsyncLocalPort;
    DWORD m_dwConncetTimeout;
    std::atomic<DWORD> m_dwRecvTimeout;
    std::atomic<DWORD> m_dwSendTimeout;
    std::atomic<BOOL> m_bCloseSocket;
    VDL_SOCKADDR m_struLocalAddr;
    VDL_SOCKADDR m_struServerAddr;
    DWORD m_dwCommand;
    CLinkAsyncIO m_LinkAsyncIO;
    std::atomic<BOOL> m_bBindSocket;
    BOOL m_bUseCmdAsync;
    INTER_LINK_EXTEND m_struExtend;
    std::atomic<BOOL> m_bForceClose;
    BOOL m_bInPortList;
    std::atomic<BOOL> m_bServerClosed;
    std::atomic<BOOL> m_bStart;

    /* The local port came from a port pool (server modes hold the accepted socket's port). */
    BOOL m_bPortFromPool;
    std::atomic<int> m_iRecvInUse;
    std::atomic<int> m_iSendInUse;
    VDL_Mutex m_csClose;
};

/* The timed receive shared by the links and the TCP server link: reads into pBuf until dwWantLen
 * bytes arrived, the time-out passed or (bReturnOnData) a read returned. The select set and the
 * time value may be null (then per call); pbCloseSocket and pLink may be null. Answers 0, 9 (failed),
 * 10 (time-out) or 73 (peer closed); *piRecvLen holds what arrived. */
DWORD DoRecvForRealRecv(VDL_SOCKET* pSocket, char* pBuf, DWORD dwWantLen, int* piRecvLen, DWORD dwTimeOut,
                        VDL_FD_SET* pReadSet, DWORD* pdwTimeValue, const BOOL* pbCloseSocket, CLinkBase* pLink,
                        BOOL bReturnOnData, int iReadMode, BOOL bSelect);

/* One wait for readability with the time value (ms): *pdwCode 0 readable, 10 time-out, 9 failed.
 * Answers the wait's result. */
int DoSelectWin(VDL_SOCKET* pSocket, VDL_FD_SET* pReadSet, DWORD* pdwTimeValue, DWORD* pdwCode);

} // namespace Marlo

#endif
