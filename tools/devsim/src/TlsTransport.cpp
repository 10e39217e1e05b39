/* TLS for simulated devices over OpenSSL: a non-blocking client session on the device's socket. */
#include "DevSimTls.h"
#include "SslError.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

namespace DevSim {

namespace {

using CtxPtr = std::shared_ptr<SSL_CTX>;

// One TLS session. The first Handshake creates the SSL object that Send, Recv and ShutdownWrite
// rely on, so it has to come before them. The descriptor remains the caller's: the destructor
// frees the session and does not close the socket.
class TlsTransport : public Transport {
public:
    TlsTransport(CtxPtr pCtx, std::string serverName) : m_pCtx(std::move(pCtx)), m_serverName(std::move(serverName)) {}
    ~TlsTransport() override
    {
        if (m_pSsl != nullptr) {
            SSL_free(m_pSsl);
        }
    }

    // Returns 1 when the session is up, 0 when it must be called again once the socket is ready,
    // and -1 with error filled in when it failed.
    int Handshake(int fd, std::string& error) override
    {
        if (m_pSsl == nullptr && !Create(fd, error)) {
            return -1;
        }
        // SSL_get_error also looks at the thread's error queue. One thread drives many devices, so
        // an entry left by another session would be taken for a failure of this one.
        ERR_clear_error();
        int iRet = SSL_connect(m_pSsl);
        if (iRet == 1) {
            return 1;
        }
        int iErr = SSL_get_error(m_pSsl, iRet);
        if (iErr == SSL_ERROR_WANT_READ || iErr == SSL_ERROR_WANT_WRITE) {
            m_bWantsWrite = iErr == SSL_ERROR_WANT_WRITE;
            return 0;
        }
        // OpenSSL's queued error says only that verification failed; this result adds the reason,
        // such as an expired certificate.
        long lVerify = SSL_get_verify_result(m_pSsl);
        error = LastSslError("SSL_connect");
        if (lVerify != X509_V_OK) {
            error += std::string(" (") + X509_verify_cert_error_string(lVerify) + ")";
        }
        return -1;
    }
    bool HandshakeWantsWrite() const override { return m_bWantsWrite; }

    // SSL_write takes an int, so the length is capped at 2^30 for one call. Fewer bytes than asked
    // for may be taken, and the caller has to offer the rest again.
    ssize_t Send(int, const uint8_t* pData, size_t dwLen) override
    {
        ERR_clear_error();
        int iRet = SSL_write(m_pSsl, pData, static_cast<int>(std::min<size_t>(dwLen, 1 << 30)));
        return iRet > 0 ? iRet : Fail(iRet);
    }
    ssize_t Recv(int, uint8_t* pBuf, size_t dwLen) override
    {
        ERR_clear_error();
        int iRet = SSL_read(m_pSsl, pBuf, static_cast<int>(std::min<size_t>(dwLen, 1 << 30)));
        if (iRet > 0) {
            return iRet;
        }
        int iErr = SSL_get_error(m_pSsl, iRet);
        /* the server's close_notify, or its plain end of the connection */
        if (iErr == SSL_ERROR_ZERO_RETURN || (iErr == SSL_ERROR_SYSCALL && errno == 0)) {
            return 0;
        }
        return Fail(iRet);
    }
    void ShutdownWrite(int fd) override
    {
        // The close_notify has to go out before the TCP write side is shut, after which nothing
        // more could be sent.
        SSL_shutdown(m_pSsl);
        ::shutdown(fd, SHUT_WR);
    }

private:
    bool Create(int fd, std::string& error)
    {
        m_pSsl = SSL_new(m_pCtx.get());
        if (m_pSsl == nullptr || SSL_set_fd(m_pSsl, fd) != 1) {
            error = LastSslError("SSL_new");
            return false;
        }
        // The name serves twice: as SNI in the client's hello and as the host that certificate
        // verification compares with.
        if (!m_serverName.empty()) {
            SSL_set_tlsext_host_name(m_pSsl, m_serverName.c_str());
            SSL_set1_host(m_pSsl, m_serverName.c_str());
        }
        return true;
    }
    /* -1 with errno as a socket call leaves it. */
    ssize_t Fail(int iRet)
    {
        int iErr = SSL_get_error(m_pSsl, iRet);
        if (iErr == SSL_ERROR_WANT_READ || iErr == SSL_ERROR_WANT_WRITE) {
            // Lets the caller treat a session that must wait like a plain non-blocking socket.
            errno = EAGAIN;
        } else if (iErr != SSL_ERROR_SYSCALL || errno == 0) {
            // A TLS-level failure sets no errno of its own, so one is supplied and the caller does
            // not act on a stale or zero value.
            errno = ECONNRESET;
        }
        ERR_clear_error();
        return -1;
    }

    // Shared by the factory and its transports, so the context lives until the last of them is
    // gone.
    CtxPtr m_pCtx;
    std::string m_serverName;
    SSL* m_pSsl = nullptr;
    bool m_bWantsWrite = false;
};

} // namespace

// Builds and checks the context once, so a bad version, suite or file shows up here and not in
// each device's handshake. On failure the factory returned is empty and error holds the reason.
TransportFactory MakeTlsTransport(const TlsOptions& options, std::string& error)
{
    if (options.iVersion != 0 && options.iVersion != 12 && options.iVersion != 13) {
        error = "TLS version must be 1.2 or 1.3";
        return TransportFactory();
    }
    CtxPtr pCtx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!pCtx) {
        error = LastSslError("SSL_CTX_new");
        return TransportFactory();
    }
    SSL_CTX* ctx = pCtx.get();
    // 0 leaves the range from 1.2 to 1.3 open; 12 or 13 sets both ends to that one version.
    int iMin = options.iVersion == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    int iMax = options.iVersion == 12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(ctx, iMin);
    SSL_CTX_set_max_proto_version(ctx, iMax);
    /* the engine hands over what is pending, which may have moved or grown since a short write */
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!options.suites.empty() && SSL_CTX_set_ciphersuites(ctx, options.suites.c_str()) != 1) {
        error = LastSslError(("cipher suites " + options.suites).c_str());
        return TransportFactory();
    }
    if (!options.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) != 1) {
            error = LastSslError(("CA file " + options.caFile).c_str());
            return TransportFactory();
        }
        // From here on a handshake succeeds only if the server's chain leads to a certificate in
        // the CA file.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    // Either path alone enters this branch, so naming just one of the two ends in an error and not
    // in a connection without a device certificate.
    if (!options.certFile.empty() || !options.keyFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            error = LastSslError("device certificate or key");
            return TransportFactory();
        }
    }
    // Copied, so that the factory does not depend on options after this call returns.
    std::string serverName = options.serverName;
    return
        [pCtx, serverName]() -> std::unique_ptr<Transport> { return std::make_unique<TlsTransport>(pCtx, serverName); };
}

} // namespace DevSim
