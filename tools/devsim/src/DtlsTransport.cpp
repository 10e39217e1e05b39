/* DTLS for simulated UDP devices over OpenSSL: a client session on the device's connected socket; the
 * handshake waits in short steps so that lost flights are sent again (RFC 6347 4.2.4). */
#include "DevSimDtls.h"
#include "SslError.h"

#include <chrono>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace DevSim {

namespace {

// Splits milliseconds into the seconds and microseconds of a timeval: 100 becomes {0, 100000} and
// 1500 becomes {1, 500000}. Zero must not be passed, as SO_RCVTIMEO takes a zero time as "wait
// without end".
void SetReceiveWait(int fd, int iMs)
{
    timeval tv{iMs / 1000, (iMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

using CtxPtr = std::shared_ptr<SSL_CTX>;

/* Fills each CA certificate's cache of its extensions now: devices verifying at once then only read it. */
void WarmCaCache(SSL_CTX* pCtx)
{
    STACK_OF(X509_OBJECT)* pObjects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(pCtx));
    for (int i = 0; pObjects != nullptr && i < sk_X509_OBJECT_num(pObjects); ++i) {
        X509* pCert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(pObjects, i));
        if (pCert != nullptr) {
            X509_check_purpose(pCert, -1, 0);
        }
    }
}

class DtlsTransport : public DatagramTransport {
public:
    explicit DtlsTransport(CtxPtr pCtx) : m_pCtx(std::move(pCtx)) {}
    // SSL_shutdown sends the close alert through the descriptor, so the descriptor must still be
    // open here. SSL_free also releases the BIO, but BIO_NOCLOSE leaves the socket to its owner.
    ~DtlsTransport() override
    {
        if (m_pSsl != nullptr) {
            SSL_shutdown(m_pSsl);
            SSL_free(m_pSsl);
        }
    }

    // Drives SSL_connect in steps of about 100 ms until it succeeds, fails for good or runs past
    // dwTimeoutMs. The deadline is looked at only after a try, so even a timeout of 0 makes one
    // attempt.
    bool Open(int fd, uint32_t dwTimeoutMs, std::string& error) override
    {
        m_pSsl = SSL_new(m_pCtx.get());
        BIO* pBio = m_pSsl != nullptr ? BIO_new_dgram(fd, BIO_NOCLOSE) : nullptr;
        if (pBio == nullptr) {
            error = LastSslError("SSL_new");
            return false;
        }
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        // The BIO is told its peer because the socket is already connected; it then sends without
        // naming an address for each datagram.
        BIO_ctrl(pBio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);
        // From here the session owns the BIO, given as both its read and its write side, so it has
        // no free of its own.
        SSL_set_bio(m_pSsl, pBio, pBio);
        SSL_set_connect_state(m_pSsl);
        SetReceiveWait(fd, 100);
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
        for (;;) {
            // SSL_get_error also looks at this thread's error queue; an old entry would make a
            // plain WANT_READ look like a fatal error.
            ERR_clear_error();
            int iRet = SSL_connect(m_pSsl);
            if (iRet == 1) {
                break;
            }
            int iErr = SSL_get_error(m_pSsl, iRet);
            if ((iErr != SSL_ERROR_WANT_READ && iErr != SSL_ERROR_WANT_WRITE) ||
                std::chrono::steady_clock::now() >= tEnd) {
                long lVerify = SSL_get_verify_result(m_pSsl);
                error = LastSslError("SSL_connect");
                if (lVerify != X509_V_OK) {
                    error += std::string(" (") + X509_verify_cert_error_string(lVerify) + ")";
                }
                return false;
            }
            // Resends the last flight only if its retransmission timer has run out; otherwise it
            // does nothing and the loop goes on waiting.
            DTLSv1_handle_timeout(m_pSsl);
        }
        /* from now on a read takes what is there and returns */
        SetReceiveWait(fd, 1);
        m_fd = fd;
        return true;
    }

    bool Send(const uint8_t* pData, size_t dwLen) override
    {
        ERR_clear_error();
        // One call makes one DTLS record, so anything but the full length counts as a failure.
        return SSL_write(m_pSsl, pData, static_cast<int>(dwLen)) == static_cast<int>(dwLen);
    }

    ssize_t Recv(uint8_t* pBuf, size_t dwLen) override
    {
        ERR_clear_error();
        /* nothing waiting: leave at once instead of on the socket's wait */
        uint8_t byPeek = 0;
        // SSL_pending comes first: when pBuf was smaller than the last record, the rest is already
        // decrypted inside the session and a look at the socket would miss it.
        if (SSL_pending(m_pSsl) == 0 && recv(m_fd, &byPeek, 1, MSG_PEEK | MSG_DONTWAIT) < 0) {
            return 0;
        }
        int iRet = SSL_read(m_pSsl, pBuf, static_cast<int>(dwLen));
        if (iRet > 0) {
            return iRet;
        }
        int iErr = SSL_get_error(m_pSsl, iRet);
        // A datagram may carry no application data, such as a repeated handshake message; that
        // gives 0, "nothing now", while -1 means the session can't go on.
        return iErr == SSL_ERROR_WANT_READ || iErr == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }

private:
    CtxPtr m_pCtx;
    SSL* m_pSsl = nullptr;
    int m_fd = -1;
};

} // namespace

DatagramTransportFactory MakeDtlsTransport(const TlsOptions& options, std::string& error)
{
    CtxPtr pCtx(SSL_CTX_new(DTLS_client_method()), SSL_CTX_free);
    if (!pCtx) {
        error = LastSslError("SSL_CTX_new");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(pCtx.get(), DTLS1_2_VERSION);
    SSL_CTX_set_read_ahead(pCtx.get(), 1);
    if (!options.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(pCtx.get(), options.caFile.c_str(), nullptr) != 1) {
            error = LastSslError(("CA file " + options.caFile).c_str());
            return nullptr;
        }
        SSL_CTX_set_verify(pCtx.get(), SSL_VERIFY_PEER, nullptr);
        WarmCaCache(pCtx.get());
    }
    // The certificate goes in before the key, so that OpenSSL can check that the key belongs to
    // it.
    if (!options.certFile.empty() &&
        (SSL_CTX_use_certificate_chain_file(pCtx.get(), options.certFile.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(pCtx.get(), options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)) {
        error = LastSslError(("certificate " + options.certFile).c_str());
        return nullptr;
    }
    // The lambda and each transport it makes hold a share of the one context, which is freed when
    // the last of them is gone.
    return [pCtx]() { return std::unique_ptr<DatagramTransport>(new DtlsTransport(pCtx)); };
}

} // namespace DevSim
