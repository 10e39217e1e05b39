/* TLS links: a TCP link whose bytes pass through the link's own TLS object. CLinkTCPSSL dials out and
 * runs the client handshake, or wraps an accepted socket and runs the server handshake (inside Start,
 * or on the receive path when the extension asks for it); CLinkTCPTLS starts plain and switches to
 * TLS when its owner asks. */
#ifndef LINK_TCP_SSL_H
#define LINK_TCP_SSL_H

#include "LinkTCP.h"
#include "SSLTrans.h"

/* GetLinkParam code 1: whether ALPN agreed "h2" (32-bit out). */
#define INTER_LINK_PARAM_USE_H2 1
/* GetLinkParam code of the accept handshake's state (32-bit out), for an owner that times it out. */
#define INTER_LINK_PARAM_TLS_HANDSHAKE 0x10201
#define INTER_TLS_HANDSHAKE_PENDING 0
#define INTER_TLS_HANDSHAKE_DONE 1
#define INTER_TLS_HANDSHAKE_EXPIRED 2
#define INTER_TLS_HANDSHAKE_FAILED 3
/* The accept handshake's time-out. */
#define INTER_TLS_ACCEPT_TIMEOUT_MS 5000
#define INTER_TLS_ALPN_LEN 256

namespace Marlo {

class CLinkTCPSSL : public CLinkTCP {
public:
    explicit CLinkTCPSSL(BOOL bGM = FALSE);
    ~CLinkTCPSSL() override;

    BOOL Start(INTER_CONNECT_COND* pConnectCond) override;
    int SendData(const char* pSendBuf, DWORD uiSendLen, int iTimeOut) override;
    BOOL RecvData(char* pRecvBuf, DWORD uiBufSize, int* piRecvLen, DWORD dwTimeOut, BOOL bReturnOnData) override;
    void CloseLink() override;
    BOOL GetLinkParam(DWORD dwCode, const void* lpIn, DWORD dwInLen, void* lpOut, DWORD dwOutLen) override;
    BOOL OpenLink() override;
    void SetSSLBioReadWrite() override;
    int ReadThroughSSL(char* pRecvBuf, DWORD uiBufSize, BOOL* pbSelect) override;

    BOOL CreateSSL();
    BOOL DoSSLConnect();
    BOOL DoSSLAccept();
    /* The accept handshake's state: one of INTER_TLS_HANDSHAKE_*. */
    DWORD GetHandshakeState();
    CSSLTransInterface* GetSSLTrans() const { return m_pSSLTrans.load(); }
    BOOL IsUseH2() const { return m_bUseH2.load(); }
    /* ALPN selection of an accepted connection: 0 accepts the selection, 3 answers nothing. */
    static int AlpnSelectCallback(SSL* pSSL, const unsigned char** ppOut, unsigned char* pbyOutLen,
                                  const unsigned char* pIn, unsigned int uInLen, void* pArg);

protected:
    void DestroySSL();
    CSSLTrans* Trans() const { return CSSLTrans::FromInterface(m_pSSLTrans.load()); }
    /* Encrypts and posts to the queue, or sends on the socket, in one hold of the session lock. */
    int SendThroughBIO(const char* pSendBuf, DWORD uiSendLen, int iTimeOut, BOOL bAsync);
    /* Cipher bytes the session made (handshake flights, alerts) out on the socket. */
    BOOL FlushCipherSync(CSSLTrans* pTrans, int iTimeOut);
    int ReadThroughBIO(CSSLTrans* pTrans, char* pRecvBuf, DWORD uiBufSize, BOOL* pbSelect);

    std::atomic<BOOL> m_bSelect;
    std::atomic<BOOL> m_bUseH2;
    std::atomic<CSSLTransInterface*> m_pSSLTrans;
    char m_szAlpnSelected[INTER_TLS_ALPN_LEN];
    BOOL m_bGM;
    /* The accept handshake runs on the receive path; when it began, and whether it failed. */
    std::atomic<BOOL> m_bAcceptPending;
    std::atomic<BOOL> m_bAcceptFailed;
    UINT64 m_qwAcceptStart;
};

class CLinkTCPTLS : public CLinkTCPSSL {
public:
    CLinkTCPTLS();
    ~CLinkTCPTLS() override;

    int SendData(const char* pSendBuf, DWORD uiSendLen, int iTimeOut) override;
    BOOL RecvData(char* pRecvBuf, DWORD uiBufSize, int* piRecvLen, DWORD dwTimeOut, BOOL bReturnOnData) override;
    BOOL OpenLink() override;
    BOOL ChangeConnectType();

private:
    std::atomic<BOOL> m_bTLSActive;
};

} // namespace Marlo

#endif
