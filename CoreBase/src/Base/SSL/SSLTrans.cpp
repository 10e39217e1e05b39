/* The TLS, DTLS and crypto object: construction on a shared context, the session's release, and the
 * session and certificate slots, which are not part of this build: each answers its failure value
 * with its line and last error 41. The crypto slots are in SSLTransCipher.cpp, SSLTransDigest.cpp and
 * SSLTransKey.cpp. */
#include "SSLTrans.h"

#include "ComInterfaceCoreBase.h"

namespace Marlo {

CSSLTrans::CSSLTrans(BOOL bServerLink, BOOL bDTLS) : CSSLTrans(bServerLink, bDTLS, FALSE) {}

CSSLTrans::CSSLTrans(BOOL bServerLink, BOOL bDTLS, BOOL bGM)
    : m_bServer(bServerLink ? TRUE : FALSE), m_pSelfCtx(nullptr), m_pCtxInfo(nullptr), m_pSSL(nullptr),
      m_pDataBuf(nullptr), m_dwDataBufLen(SSL_TRANS_DATA_BUF_LEN), m_dwDataLen(0), m_iSocket(VDL_INVALID_SOCKET),
      m_pRecvBio(nullptr), m_pSendBio(nullptr), m_bDTLS(bServerLink && bDTLS ? TRUE : FALSE),
      m_bGM(bServerLink && bGM ? TRUE : FALSE)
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

void CSSLTrans::Unsupported(const char* szSlot) const
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Not Supported", (unsigned)(uintptr_t)this, szSlot);
    CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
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

/* ---------------------------------------------------------------- slots not part of this build */

BOOL CSSLTrans::SSLTrans_new()
{
    return Unsupported("SSLTrans_new", FALSE);
}

BOOL CSSLTrans::SSLTrans_connect(VDL_SOCKET)
{
    return Unsupported("SSLTrans_connect", FALSE);
}

BOOL CSSLTrans::SSLTrans_shutdown()
{
    return Unsupported("SSLTrans_shutdown", FALSE);
}

BOOL CSSLTrans::SSLTrans_accept(VDL_SOCKET)
{
    return Unsupported("SSLTrans_accept", FALSE);
}

BOOL CSSLTrans::SSLTrans_accept_with_timeout(VDL_SOCKET, int)
{
    return Unsupported("SSLTrans_accept_with_timeout", FALSE);
}

BOOL CSSLTrans::SSLTrans_SynAccept_with_timeout(VDL_SOCKET, int)
{
    return Unsupported("SSLTrans_SynAccept_with_timeout", FALSE);
}

int CSSLTrans::SSLTrans_write(const void*, int)
{
    return Unsupported("SSLTrans_write", -1);
}

int CSSLTrans::SSLTrans_read(void*, DWORD, BOOL*)
{
    return Unsupported("SSLTrans_read", -1);
}

BOOL CSSLTrans::SSLTrans_connect_with_timeout(VDL_SOCKET, int)
{
    return Unsupported("SSLTrans_connect_with_timeout", FALSE);
}

int CSSLTrans::SSLTrans_write_with_timeout(VDL_SOCKET, const void*, int, int)
{
    return Unsupported("SSLTrans_write_with_timeout", -1);
}

int CSSLTrans::SSLTrans_read_with_timeout(VDL_SOCKET, void*, int, int)
{
    return Unsupported("SSLTrans_read_with_timeout", -1);
}

int CSSLTrans::SSLTrans_read_with_BIO(const void*, int, void*, int, int*)
{
    return Unsupported("SSLTrans_read_with_BIO", -1);
}

int CSSLTrans::SSLTrans_write_with_BIO(const void*, int, void*, int)
{
    return Unsupported("SSLTrans_write_with_BIO", 0);
}

BIO* CSSLTrans::SSLTrans_BIO_new(const BIO_METHOD*)
{
    return Unsupported("SSLTrans_BIO_new", (BIO*)nullptr);
}

const BIO_METHOD* CSSLTrans::SSLTrans_BIO_s_mem()
{
    return Unsupported("SSLTrans_BIO_s_mem", (const BIO_METHOD*)nullptr);
}

void CSSLTrans::SSLTrans_set_bio(SSL*, BIO*, BIO*)
{
    Unsupported("SSLTrans_set_bio");
}

int CSSLTrans::SSLTrans_BIO_read(BIO*, void*, int)
{
    return Unsupported("SSLTrans_BIO_read", 0);
}

int CSSLTrans::SSLTrans_BIO_write(BIO*, const void*, int)
{
    return Unsupported("SSLTrans_BIO_write", 0);
}

BOOL CSSLTrans::SSL_BIO_set_read_write()
{
    return Unsupported("SSL_BIO_set_read_write", FALSE);
}

BIO* CSSLTrans::SSLTrans_BIO_new_dgram(VDL_SOCKET, int)
{
    return Unsupported("SSLTrans_BIO_new_dgram", (BIO*)nullptr);
}

int CSSLTrans::SSLTrans_CTX_set_alpn_protos(const unsigned char*, unsigned int)
{
    return Unsupported("SSLTrans_CTX_set_alpn_protos", 0);
}

int CSSLTrans::SSLTrans_set_alpn_protos(const unsigned char*, unsigned int)
{
    return Unsupported("SSLTrans_set_alpn_protos", 0);
}

long CSSLTrans::SSLTrans_set_tlsext_host_name(const char*)
{
    return Unsupported("SSLTrans_set_tlsext_host_name", 0L);
}

void CSSLTrans::SSLTrans_CTX_set_alpn_select_cb(SSLTRANS_ALPN_SELECT_CB, void*)
{
    Unsupported("SSLTrans_CTX_set_alpn_select_cb");
}

int CSSLTrans::SSLTrans_select_next_proto(unsigned char**, unsigned char*, const unsigned char*, unsigned int,
                                          const unsigned char*, unsigned int)
{
    return Unsupported("SSLTrans_select_next_proto", 0);
}

void CSSLTrans::SSLTrans_get0_alpn_selected(const unsigned char**, unsigned int*)
{
    Unsupported("SSLTrans_get0_alpn_selected");
}

int CSSLTrans::SSLTrans_CTX_use_certificate_file(const char*, int)
{
    return Unsupported("SSLTrans_CTX_use_certificate_file", -1);
}

int CSSLTrans::SSLTrans_CTX_use_PrivateKey_file(const char*, int)
{
    return Unsupported("SSLTrans_CTX_use_PrivateKey_file", -1);
}

int CSSLTrans::SSLTrans_CTX_check_private_key()
{
    return Unsupported("SSLTrans_CTX_check_private_key", -1);
}

void CSSLTrans::SSLTrans_CTX_set_verify(int, SSLTRANS_VERIFY_CB)
{
    Unsupported("SSLTrans_CTX_set_verify");
}

int CSSLTrans::SSLTrans_CTX_load_verify_locations(const char*)
{
    return Unsupported("SSLTrans_CTX_load_verify_locations", -1);
}

long CSSLTrans::SSLTrans_CTX_ctrl(DWORD, DWORD, void*)
{
    return Unsupported("SSLTrans_CTX_ctrl", -1L);
}

int CSSLTrans::SSLTrans_set_cipher_list(const char*)
{
    return Unsupported("SSLTrans_set_cipher_list", 0);
}

int CSSLTrans::SSLTrans_CTX_set_cipher_list(const char*)
{
    return Unsupported("SSLTrans_CTX_set_cipher_list", 0);
}

int CSSLTrans::SSLTrans_CTX_set_dhparam(void*)
{
    return Unsupported("SSLTrans_CTX_set_dhparam", 0);
}

int CSSLTrans::SSLTrans_CTX_set_ecdhparam()
{
    return Unsupported("SSLTrans_CTX_set_ecdhparam", -1);
}

void CSSLTrans::SSLTrans_CTX_set_cookie_generate_cb(SSLTRANS_COOKIE_GENERATE_CB)
{
    Unsupported("SSLTrans_CTX_set_cookie_generate_cb");
}

void CSSLTrans::SSLTrans_CTX_set_cookie_verify_cb(SSLTRANS_COOKIE_VERIFY_CB)
{
    Unsupported("SSLTrans_CTX_set_cookie_verify_cb");
}

long CSSLTrans::SSLTrans_ctrl(int, long, void*, long lDefault)
{
    return Unsupported("SSLTrans_ctrl", lDefault);
}

} // namespace Marlo
