/* The TLS, DTLS and crypto object: construction on a shared context and the session's release. The
 * session slots are in SSLTransSession.cpp, the certificate slots in SSLTransCert.cpp, the crypto slots
 * in SSLTransCipher.cpp, SSLTransDigest.cpp and SSLTransKey.cpp. */
#include "SSLTrans.h"

#include "ComInterfaceCoreBase.h"

namespace Marlo {

CSSLTrans::CSSLTrans(BOOL bServerLink, BOOL bDTLS) : CSSLTrans(bServerLink, bDTLS, FALSE) {}

CSSLTrans::CSSLTrans(BOOL bServerLink, BOOL bDTLS, BOOL bGM)
    : m_bServer(bServerLink ? TRUE : FALSE), m_pSelfCtx(nullptr), m_pCtxInfo(nullptr), m_pSSL(nullptr),
      m_pDataBuf(nullptr), m_dwDataBufLen(SSL_TRANS_DATA_BUF_LEN), m_dwDataLen(0), m_iSocket(VDL_INVALID_SOCKET),
      m_pRecvBio(nullptr), m_pSendBio(nullptr), m_bDTLS(bServerLink && bDTLS ? TRUE : FALSE),
      m_bGM(bServerLink && bGM ? TRUE : FALSE), m_bBroken(FALSE), m_iServerVerifyMode(0), m_iOwnCertType(0),
      m_iOwnKeyType(0)
{
    Bind(bServerLink, bDTLS);
    CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "CSSLTrans::CSSLTrans, bServerLink[%d], m_pSelfCtx[0x%X]", m_bServer,
                         (unsigned)(uintptr_t)m_pSelfCtx);
}

CSSLTrans::~CSSLTrans()
{
    SSLTrans_free();
}

void CSSLTrans::Bind(BOOL bServerLink, BOOL bDTLS)
{
    const int iKind = !bServerLink ? ENUM_SSL_CTX_CLIENT : bDTLS ? ENUM_SSL_CTX_DTLS_SERVER : ENUM_SSL_CTX_TLS_SERVER;
    m_pCtxInfo = &s_astCtx[iKind];
    m_pSelfCtx = m_pCtxInfo->pCtx.load(std::memory_order_acquire);
}

void CSSLTrans::SSLTrans_free()
{
    VDL_Guard guard(&m_csSession);
    CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "CSSLTrans::SSLTrans_free, m_pSSL[0x%X], m_pSelfCtx[0x%X]",
                         (unsigned)(uintptr_t)m_pSSL, (unsigned)(uintptr_t)m_pSelfCtx);
    if (m_pSSL != nullptr) {
        COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
        pAPI->SSLTrans_shutdown(m_pSSL, 0);
        // The memory BIOs belong to the session and go with it.
        pAPI->SSLTrans_free(m_pSSL);
        m_pSSL = nullptr;
    }
    m_pRecvBio = nullptr;
    m_pSendBio = nullptr;
    if (m_pDataBuf != nullptr) {
        // Decrypted bytes still staged are the peer's data: not left in freed memory.
        COpenSSLAPI::GetInstance()->SSLTrans_cleanse(m_pDataBuf, m_dwDataBufLen);
    }
    delete[] m_pDataBuf;
    m_pDataBuf = nullptr;
    m_dwDataLen = 0;
}

int CSSLTrans::SetCtxSSLVersion(SSL_CTX* pCtx, const SSL_METHOD* pMethod)
{
    if (m_pSelfCtx == nullptr) {
        return -1;
    }
    return COpenSSLAPI::GetInstance()->Call<ENUM_OPENSSL_SSL_CTX_set_ssl_version>(-1, pCtx, pMethod);
}

int CSSLTrans::ErrorCallback(const char* /*szText*/, size_t /*uLen*/, void* /*pUser*/)
{
    CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "CSSLTrans::ErrorCallback");
    return 0;
}

BOOL CSSLTrans::SSLTrans_Reserved()
{
    return FALSE;
}

SSL* CSSLTrans::SSLTrans_GetSSL()
{
    return m_pSSL;
}

SSL_CTX* CSSLTrans::SSLTrans_GetSelfCtx()
{
    return m_pSelfCtx;
}

} // namespace Marlo
