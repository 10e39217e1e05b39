/* A small DTLS server harness on the TLS object's DTLS server context: certificate settings through
 * Interim_SetSSLServerParam, cookie callbacks through the context slots, and one session driven
 * through the OpenSSL table as the DTLS server link does; openssl s_client -dtls1_2 completes the
 * cookie exchange and the handshake, and its line arrives; handshakes at once only read the context's
 * certificates. */
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"
#include "SSLParam.h"
#include "SSLTrans.h"
#include "TlsTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Marlo::COpenSSLAPI;
using Marlo::CSSLTransInterface;

namespace {

// Runs DTLS 1.2 server sessions over loopback UDP and checks them from the client's side as well
// as the server's. The first test answers an openssl client in a child process, going through
// listen, accept, read and shutdown on one session. The second leaves the cookie exchange out and
// steps both ends of a handshake from one thread, with four such threads sharing a server context.
// In both, the certificate is loaded into the context before a session is made from it, because a
// new session takes its certificate from the context.
std::atomic<int> g_iGenerated{0};
std::atomic<int> g_iVerified{0};
// Filled with random bytes before the callbacks are installed and then left alone: a change
// between the two hellos would make the returned cookie fail its check.
unsigned char g_abySecret[32];

/* The cookie: HMAC-SHA256 of the peer's address under a random secret. */
bool CookieOf(SSL* pSSL, unsigned char* pOut, unsigned int* puLen)
{
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    BIO* pBio = pAPI->Call<Marlo::ENUM_OPENSSL_SSL_get_rbio>((BIO*)nullptr, pSSL);
    sockaddr_storage stPeer;
    // The whole structure is hashed, though an IPv4 address fills only its first 16 bytes. Zeroing
    // makes the rest equal in both calls; stack leftovers there would give the same peer two
    // different cookies.
    memset(&stPeer, 0, sizeof(stPeer));
    // The address includes the port, so a hello repeated from another port gets another cookie.
    // With no peer address there is nothing to bind the cookie to, and both callbacks report
    // failure.
    if (pBio == nullptr || pAPI->Call<Marlo::ENUM_OPENSSL_BIO_ctrl>(0L, pBio, BIO_CTRL_DGRAM_GET_PEER,
                                                                    (long)sizeof(stPeer), &stPeer) <= 0) {
        return false;
    }
    return pAPI->SSLTrans_HMAC(pAPI->Call<Marlo::ENUM_OPENSSL_EVP_sha256>((const EVP_MD*)nullptr), g_abySecret,
                               sizeof(g_abySecret), reinterpret_cast<const unsigned char*>(&stPeer), sizeof(stPeer),
                               pOut, puLen) != nullptr;
}

int GenerateCookie(SSL* pSSL, unsigned char* pCookie, unsigned int* puLen)
{
    ++g_iGenerated;
    return CookieOf(pSSL, pCookie, puLen) ? 1 : 0;
}

int VerifyCookie(SSL* pSSL, const unsigned char* pCookie, unsigned int uLen)
{
    ++g_iVerified;
    // The cookie is not stored between hellos but computed again. The lengths are compared first,
    // since a cookie from the wire may be longer than this buffer and memcmp would then read past
    // its end.
    unsigned char abyWant[EVP_MAX_MD_SIZE];
    unsigned int uWant = 0;
    return CookieOf(pSSL, abyWant, &uWant) && uWant == uLen && memcmp(abyWant, pCookie, uLen) == 0 ? 1 : 0;
}

} // namespace

TEST(SSLTransDTLS, OpensslClientCompletesTheCookieExchange)
{
    ASSERT_TRUE(CoreBase_Init());
    {
        // The inner block ends the lives of the certificate directory and the client process
        // before CoreBase_Fini runs.
        tls_test::CertDir certs;
        ASSERT_TRUE(certs.Ok());
        CSSLTransInterface* pServer = Interim_CreateSSLServerEx(ENUM_SSL_VERSION_DTLSV1_2, TRUE);
        ASSERT_NE(nullptr, pServer);
        ASSERT_TRUE(Marlo::CSSLTrans::FromInterface(pServer)->IsDTLS());
        ASSERT_EQ(1, pServer->SSLTrans_RAND_Bytes(g_abySecret, sizeof(g_abySecret)));
        std::string strCert = certs.Path("server.pem"), strKey = certs.Path("server.key");
        INTER_SSL_PARAM stParam;
        memset(&stParam, 0, sizeof(stParam));
        // The parameter block holds bare pointers into these strings, so they must outlive each
        // call that uses it.
        stParam.pUserCertificateFile = &strCert[0];
        stParam.pUserPrivateKeyFile = &strKey[0];
        ASSERT_TRUE(Interim_SetSSLServerParam(pServer, &stParam, sizeof(stParam)));
        // A wrong key for the certificate is refused with its code.
        std::string strOtherKey = certs.Path("client.key");
        stParam.pUserPrivateKeyFile = &strOtherKey[0];
        EXPECT_FALSE(Interim_SetSSLServerParam(pServer, &stParam, sizeof(stParam)));
        EXPECT_EQ(NET_LUM_CERT_KEY_ERROR, CoreBase_GetLastError());
        // The matching key is loaded again so that the handshake below runs on a pair the call has
        // accepted.
        stParam.pUserPrivateKeyFile = &strKey[0];
        ASSERT_TRUE(Interim_SetSSLServerParam(pServer, &stParam, sizeof(stParam)));
        // Both callbacks must be on the context before DTLSv1_listen runs, which fails if it has
        // none to make or check a cookie.
        pServer->SSLTrans_CTX_set_cookie_generate_cb(GenerateCookie);
        pServer->SSLTrans_CTX_set_cookie_verify_cb(VerifyCookie);
        SSL_CTX* pCtx = pServer->SSLTrans_GetSelfCtx();
        ASSERT_NE(nullptr, pCtx);

        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in stAddr;
        memset(&stAddr, 0, sizeof(stAddr));
        stAddr.sin_family = AF_INET;
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)));
        socklen_t uLen = sizeof(stAddr);
        // The bind asked for port 0, so the system chose one; reading it back gives the port for
        // the client's command line.
        ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&stAddr), &uLen));
        // The socket blocks, and this 200 ms limit is what returns control to the listen and read
        // loops when no datagram comes.
        timeval stWait = {0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stWait, sizeof(stWait));

        COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
        SSL* pSSL = pAPI->SSLTrans_new(pCtx);
        ASSERT_NE(nullptr, pSSL);
        BIO* pBio = pServer->SSLTrans_BIO_new_dgram(fd, BIO_NOCLOSE);
        ASSERT_NE(nullptr, pBio);
        pServer->SSLTrans_set_bio(pSSL, pBio, pBio);
        // Set on this session alone, so other sessions of the context are not made to ask for a
        // cookie.
        pAPI->SSLTrans_ctrl(pSSL, OPENSSL_CTRL_OPTIONS, (long)SSL_OP_COOKIE_EXCHANGE, nullptr, 0);

        tls_test::Child client;
        // The socket is already bound, so an early hello waits in its queue. The sleep holds the
        // client's input open after the line, as end of input would make it quit, and
        // -verify_return_error makes it give up on a bad certificate.
        ASSERT_TRUE(client.Start("(printf 'HELLO-DTLS\\n'; sleep 8) | timeout 20 openssl s_client -dtls1_2 -connect "
                                 "127.0.0.1:" +
                                     std::to_string(ntohs(stAddr.sin_port)) + " -CAfile '" + certs.Path("ca.pem") +
                                     "' -verify_return_error",
                                 certs.Path("dtls_client.log")));
        BIO_ADDR* pPeer = pAPI->Call<Marlo::ENUM_OPENSSL_BIO_ADDR_new>((BIO_ADDR*)nullptr);
        ASSERT_NE(nullptr, pPeer);
        int iListen = 0;
        for (int i = 0; i < 100 && iListen <= 0; ++i) {
            // Only 1 means that a hello with a valid cookie has arrived. Zero or less is tried
            // again: 100 waits of 200 ms allow about 20 s for the client to start.
            iListen = pAPI->Call<Marlo::ENUM_OPENSSL_DTLSv1_listen>(-1, pSSL, pPeer);
        }
        pAPI->CallVoid<Marlo::ENUM_OPENSSL_BIO_ADDR_free>(pPeer);
        ASSERT_EQ(1, iListen) << client.Log();
        EXPECT_GE(g_iGenerated.load(), 1) << "the first hello is answered with a cookie";
        EXPECT_GE(g_iVerified.load(), 1) << "the second hello carries it back";
        // This must be the session that listened, because it already holds the verified hello and
        // continues from there.
        EXPECT_EQ(1, pAPI->SSLTrans_accept(pSSL, -1)) << client.Log();
        char szBuf[256] = {0};
        int iRead = 0;
        for (int i = 0; i < 50 && iRead <= 0; ++i) {
            iRead = pAPI->SSLTrans_read(pSSL, szBuf, sizeof(szBuf) - 1, -1);
        }
        // A failed read leaves a negative count, which would turn into a huge length if cast, so
        // it is taken as empty.
        EXPECT_EQ("HELLO-DTLS\n", std::string(szBuf, iRead > 0 ? (size_t)iRead : 0));
        EXPECT_NE(std::string::npos, client.Log().find("Verify return code: 0 (ok)")) << client.Log();
        // The shutdown still sends through the socket, and BIO_NOCLOSE leaves the descriptor to
        // the test, so it is closed only after the session is freed.
        pAPI->SSLTrans_shutdown(pSSL, 0);
        pAPI->SSLTrans_free(pSSL);
        close(fd);
        Interim_DestroySSLTrans(pServer);
    }
    CoreBase_Fini();
}

namespace {

/* A loopback UDP socket, non-blocking, bound to a free port; -1 on failure. */
int LoopbackSocket(sockaddr_in* pAddr)
{
    // Non-blocking because one thread drives both ends: a read waiting at one end would keep the
    // other from sending what it waits for.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    memset(pAddr, 0, sizeof(*pAddr));
    pAddr->sin_family = AF_INET;
    pAddr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLen = sizeof(*pAddr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(pAddr), sizeof(*pAddr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(pAddr), &uLen) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

/* An end of a handshake on a socket connected to the other end. */
SSL* EndOf(SSL_CTX* pCtx, int fd, const sockaddr_in* pOther)
{
    SSL* pSSL = SSL_new(pCtx);
    if (pSSL == nullptr) {
        return nullptr;
    }
    connect(fd, reinterpret_cast<const sockaddr*>(pOther), sizeof(*pOther));
    BIO* pBio = BIO_new_dgram(fd, BIO_NOCLOSE);
    if (pBio == nullptr) {
        SSL_free(pSSL);
        return nullptr;
    }
    // Connecting the socket does not inform the BIO. Without this the client's BIO would have no
    // peer address for its first hello.
    BIO_ctrl(pBio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, const_cast<sockaddr_in*>(pOther));
    // The session now owns the BIO, and SSL_free releases it. The descriptor stays with the
    // caller.
    SSL_set_bio(pSSL, pBio, pBio);
    return pSSL;
}

/* Whether the step left the end finished (1), waiting (0) or failed (-1). */
int Step(SSL* pSSL)
{
    int iRet = SSL_do_handshake(pSSL);
    if (iRet == 1) {
        return 1;
    }
    int iErr = SSL_get_error(pSSL, iRet);
    return iErr == SSL_ERROR_WANT_READ || iErr == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

/* One DTLS handshake of a session of the shared server context with a client, both ends driven
 * from this thread over loopback; 1 when both finish within 10 s. */
int HandshakeOnce(SSL_CTX* pServerCtx, SSL_CTX* pClientCtx)
{
    sockaddr_in stServer, stClient;
    int fdServer = LoopbackSocket(&stServer);
    int fdClient = LoopbackSocket(&stClient);
    // Both sockets must be bound before either end is built, since each connects to the other's
    // address. Any failure leaves null pointers that skip the handshake and fall through to the
    // clean-up.
    SSL* pServer = fdServer >= 0 && fdClient >= 0 ? EndOf(pServerCtx, fdServer, &stClient) : nullptr;
    SSL* pClient = pServer != nullptr ? EndOf(pClientCtx, fdClient, &stServer) : nullptr;
    int iResult = -1;
    if (pClient != nullptr) {
        // the device has no certificate: this session asks for none
        SSL_set_verify(pServer, SSL_VERIFY_NONE, nullptr);
        SSL_set_accept_state(pServer);
        SSL_set_connect_state(pClient);
        int iServer = 0, iClient = 0;
        // A failed end stops the loop at once, while a finished one keeps its 1 and is not stepped
        // again. With client 1 and server 0, only the server goes on. 1000 rounds of at most 10 ms
        // in poll give the 10 s.
        for (int i = 0; i < 1000 && iServer >= 0 && iClient >= 0 && (iServer == 0 || iClient == 0); ++i) {
            iClient = iClient == 1 ? 1 : Step(pClient);
            iServer = iServer == 1 ? 1 : Step(pServer);
            pollfd afd[2] = {{fdServer, POLLIN, 0}, {fdClient, POLLIN, 0}};
            poll(afd, 2, 10);
            // UDP may drop a flight, and on non-blocking sockets the library resends only when
            // asked. The call does nothing until the session's timer has run out.
            DTLSv1_handle_timeout(pClient);
            DTLSv1_handle_timeout(pServer);
        }
        iResult = iServer == 1 && iClient == 1 ? 1 : -1;
    }
    for (SSL* p : {pServer, pClient}) {
        if (p != nullptr) {
            SSL_free(p);
        }
    }
    for (int fd : {fdServer, fdClient}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return iResult;
}

} // namespace

TEST(SSLTransDTLS, HandshakesAtOnceOnlyReadTheContextsCertificates)
{
    ASSERT_TRUE(CoreBase_Init());
    {
        tls_test::CertDir certs;
        ASSERT_TRUE(certs.Ok());
        CSSLTransInterface* pServer = Interim_CreateSSLServerEx(ENUM_SSL_VERSION_DTLSV1_2, TRUE);
        ASSERT_NE(nullptr, pServer);
        std::string strCert = certs.Path("server.pem"), strKey = certs.Path("server.key");
        std::string strCA = certs.Path("ca.pem");
        INTER_SSL_PARAM stParam;
        memset(&stParam, 0, sizeof(stParam));
        // The mode and the CA file belong to the server's settings; HandshakeOnce switches
        // verification off for each session, so a client without a certificate can still finish.
        stParam.byVerifyMode = INTER_SSL_VERIFY_TWO_WAY;
        stParam.pUserCertificateFile = &strCert[0];
        stParam.pUserPrivateKeyFile = &strKey[0];
        stParam.pCACertificateFile = &strCA[0];
        // A new context does not verify its peer, so the clients need no CA file here.
        SSL_CTX* pClientCtx = SSL_CTX_new(DTLS_client_method());
        ASSERT_NE(nullptr, pClientCtx);
        // Each round loads the certificate afresh, then four handshakes run at once on the context:
        // under the thread checker, a certificate cache one of them fills shows as a race in another.
        const int kRounds = 30, kAtOnce = 4;
        for (int iRound = 0; iRound < kRounds; ++iRound) {
            // The previous round's threads have all been joined, so the load never overlaps a
            // handshake.
            ASSERT_TRUE(Interim_SetSSLServerParam(pServer, &stParam, sizeof(stParam)));
            SSL_CTX* pCtx = pServer->SSLTrans_GetSelfCtx();
            ASSERT_NE(nullptr, pCtx);
            // Sized before the threads start, so each writes its own element and nothing is
            // reallocated under them.
            std::vector<int> vecResult(kAtOnce, 0);
            std::vector<std::thread> vecThreads;
            for (int i = 0; i < kAtOnce; ++i) {
                // The index is captured by value because the loop changes it while the threads
                // run; the references stay valid until the joins below.
                vecThreads.emplace_back([&, i] { vecResult[(size_t)i] = HandshakeOnce(pCtx, pClientCtx); });
            }
            for (std::thread& t : vecThreads) {
                t.join();
            }
            for (int i = 0; i < kAtOnce; ++i) {
                EXPECT_EQ(1, vecResult[(size_t)i]) << "round " << iRound << ", handshake " << i;
            }
        }
        SSL_CTX_free(pClientCtx);
        Interim_DestroySSLTrans(pServer);
    }
    CoreBase_Fini();
}
