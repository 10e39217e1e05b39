/* The protocol object of a long link: it owns the long link's client link and its receive buffer. */
#ifndef BASE_PROTOCOL_H
#define BASE_PROTOCOL_H

#include "InterRecords.h"
#include "VDL.h"

namespace Marlo {

class CLinkBase;

/* Size of the long link's receive buffer. */
#define INTER_LONG_LINK_RECV_BUF_SIZE 0x8000

class CBaseProtocol {
public:
    CBaseProtocol();
    virtual ~CBaseProtocol();
    CBaseProtocol(const CBaseProtocol&) = delete;
    CBaseProtocol& operator=(const CBaseProtocol&) = delete;

    /* Asynchronous IO is on in the core and the owner asked for it. */
    virtual BOOL IsProtocolUseAysn();
    /* The short record (or null) widened with a zeroed extension. */
    virtual BOOL CreateLinkEx(const char* pServerIP, WORD wServerPort, const INTER_LINK_CREATE_PARAM_SHORT* pParam,
                              DWORD dwCommand);
    virtual BOOL CreateLinkEx(DWORD dwCommand, void* pUnused, const INTER_LINK_CREATE_PARAM_SHORT* pParam);
    virtual BOOL CreateLinkEx(const char* pServerIP, WORD wServerPort, INTER_LINK_CREATE_PARAM* pParam,
                              DWORD dwCommand);
    /* With the record's own address and port. */
    virtual BOOL CreateLinkEx(DWORD dwCommand, void* pUnused, INTER_LINK_CREATE_PARAM* pParam);
    /* Closes the socket; the link object stays. */
    virtual BOOL CloseLink();
    /* Stops and deletes the link, and releases the receive buffer. */
    virtual BOOL DestroyLink();
    virtual CLinkBase* GetLink();
    /* A link held before is destroyed first. */
    virtual void SetLink(CLinkBase* pLink, BOOL bUseAsyn);
    virtual BOOL GetLinkParam(DWORD dwCode, const void* lpIn, DWORD dwInLen, void* lpOut, DWORD dwOutLen);
    /* Makes the link from the link memory pool; a link held before is kept as it is. */
    virtual BOOL CreateGeneralLink(INTER_LINK_COND* pLinkCond, BOOL bUseAsyn);
    virtual BOOL SetLinkForceClose();
    virtual void GetRemoteAddr(char* pIP, WORD* pwPort, DWORD dwIPLen);
    virtual void GetLocalAddr(char* pIP, WORD* pwPort, DWORD dwIPLen);
    /* One receive into the protocol's buffer (reused by the next receive); null when the buffer cannot
     * be had. On failure *pdwError is the link's code; a receive without data gives 10. */
    virtual BYTE* RecvData(DWORD* pdwRecvLen, DWORD* pdwError, DWORD dwTimeOut, BOOL bReturnOnData);

    /* Wraps an accepted socket in a TCP link (a SOCKS5 server link). */
    BOOL CreatePushLink(VDL_SOCKET sockListen);
    BOOL CreateSocks5PushLink(VDL_SOCKET sockListen);
    BOOL EnlargeBufferSize(DWORD dwSndMult, DWORD dwRcvMult);
    void RestSocketByNoClose();
    int SendNakeData(INTER_DATA_BUF* pDataBuf, int iTimeOut);
    void SetRecvTimeout(DWORD dwTime);
    BOOL SetServerClosed();
    BOOL WaitReadable(BOOL bFlag);
    BOOL GetLocalIPInfo(INTER_LOCAL_IP_INFO* pInfo);
    /* For a SOCKS5 server link: the destination its client asked for (129-byte field, port in network
     * byte order); 0 for any other link. */
    BOOL GetProxyLinkDstAddr(char* pAddr, WORD* pwPort);
    /* Stops the link, takes the text as its peer address and opens it again. */
    BOOL ResetServerAddr(const char* pIP);
    /* Called only when no receive can use the buffer any more. */
    void ReleaseRecvBuffer();

private:
    BOOL CreatePushLinkOfType(VDL_SOCKET sockListen, DWORD enumLinkType);

    CLinkBase* m_pLink;
    BYTE* m_pRecvBuf;
    DWORD m_dwRecvBufSize;
    DWORD m_dwLastRecvLen;
    BOOL m_bUseAsyn;
};

} // namespace Marlo

/* A client link for the record: the record's kind when this function can serve it (TCP, TLS, SOCKS5),
 * made from the link memory pool; null with error 17 for a null record or a kind it cannot serve. */
Marlo::CLinkBase* Interim_CreateLinkByIPEx(const char* pServerIP, WORD wServerPort, INTER_LINK_CREATE_PARAM* pParam,
                                           DWORD dwCommand);

#endif
