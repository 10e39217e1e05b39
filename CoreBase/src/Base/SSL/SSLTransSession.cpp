/* The session slots of the TLS object: the session on the shared context, the handshakes (one
 * attempt, or non-blocking within a time-out), and the three data modes (socket with a staging
 * buffer, socket driven by waits with a time-out, memory BIOs the link feeds and drains itself).
 *
 * Locking: every slot here takes m_csSession (recursive), so a receive path and a send path on two
 * threads never drive the session at once. The error queue is cleared before each I/O call, so that
 * SSL_get_error reads only what that call left. */
#include "SSLTrans.h"

#include "ComInterfaceCoreBase.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

#include <algorithm>
#include <new>

namespace Marlo {

namespace {

// Keeps only the low 32 bits of a pointer, so that it matches the %X in the log formats. On a
// 64-bit build the printed value is good for matching log lines with each other, not for getting
// the address back.
#define PTR_TEXT(p) ((unsigned)(uintptr_t)(p))

// The leading argument of Call is not an OpenSSL parameter. The handshake, read and write calls
// below pass a value there that lies on the failing side of their own check, for example -1 for
// SSL_connect, which is tested against 1.
COpenSSLAPI* API()
{
    return COpenSSLAPI::GetInstance();
}

// The OpenSSL error queue belongs to the thread, so it has to be cleared on the thread that makes
// the I/O call. An old entry left in it would make SSL_get_error report SSL_ERROR_SSL for a call
// that merely has to be repeated.
void ClearErrors()
{
    API()->CallVoid<ENUM_OPENSSL_ERR_clear_error>();
}

/* Waits up to iMs for the socket to become readable and/or writable: 1 ready, 0 time-out, -1 failed. */
int WaitSocket(VDL_SOCKET iSocket, BOOL bRead, BOOL bWrite, int iMs)
{
    struct pollfd stFd;
    stFd.fd = iSocket;
    stFd.events = (short)((bRead ? POLLIN : 0) | (bWrite ? POLLOUT : 0));
    stFd.revents = 0;
    int iRet;
    do {
        // A negative time is turned into 0, because poll would take it as a wait without end. A
        // hang-up or socket error also counts as ready, so the caller's next SSL call is what
        // finds the failure.
        iRet = poll(&stFd, 1, iMs < 0 ? 0 : iMs);
    } while (iRet < 0 && errno == EINTR);
    return iRet;
}

int Remaining(UINT64 qwStart, int iTimeOutMs)
{
    // Works out what is left of a time-out, never below 0. With 5000 ms and a start tick of 1000,
    // a tick of 4200 leaves 1800, and a tick of 6500 gives -500, which becomes 0. The signed types
    // are needed for that negative step.
    INT64 llLeft = (INT64)iTimeOutMs - (INT64)(VDL_GetTimeTick() - qwStart);
    return llLeft > 0 ? (int)llLeft : 0;
}

} // namespace

/* ---------------------------------------------------------------- session */

BOOL CSSLTrans::SSLTrans_new()
{
    // Needs m_pSelfCtx to be set before. The order is: drop an old session, create the new one,
    // then apply the server or client settings, so that they are in force before any handshake
    // slot runs.
    VDL_Guard guard(&m_csSession);
    if (m_pSelfCtx == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "CSSLTrans::SSLTrans_new, NULL == m_pSelfCtx");
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    // An existing session is reported as an order error, yet the call goes on and can still return
    // TRUE. Callers have to go by the return value and not by the last error alone.
    if (m_pSSL != nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "CSSLTrans::SSLTrans_new, m_pSSL[0x%X] != NULL", PTR_TEXT(m_pSSL));
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        // The old session is released, not leaked, before the new one takes its place.
        SSLTrans_free();
    }
    // The mark belongs to one session. Without this reset a new session would start with the
    // broken state that the memory-BIO read set on the one before.
    m_bBroken = FALSE;
    m_pSSL = API()->SSLTrans_new(m_pSelfCtx);
    if (m_pSSL == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "CSSLTrans::SSLTrans_new, SSLTrans_new, Failed, m_pSelfCtx[0x%X]",
                          PTR_TEXT(m_pSelfCtx));
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // A session whose settings failed is released at once, so no handshake can run on one that
    // lacks its own CA, certificate or key.
    if (!(m_bServer ? ApplyServerSettings() : ApplyClientSettings())) {
        SSLTrans_free();
        return FALSE;
    }
    CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "CSSLTrans::SSLTrans_new, m_pSSL[0x%X], m_pSelfCtx[0x%X]", PTR_TEXT(m_pSSL),
                         PTR_TEXT(m_pSelfCtx));
    return TRUE;
}

// Puts this listener's verification mode, CA and certificate on the session, in that order, and
// stops at the first that fails. Two-way mode demands a certificate from the client; any other
// mode asks for none. A DTLS session skips all of it and keeps what it took over from its context.
BOOL CSSLTrans::ApplyServerSettings()
{
    if (m_bDTLS) {
        return TRUE;
    }
    COpenSSLAPI* pAPI = API();
    // The mode is the session's own: one listener's client-certificate choice never changes another's.
    pAPI->CallVoid<ENUM_OPENSSL_SSL_set_verify>(m_pSSL, m_iServerVerifyMode == INTER_SSL_VERIFY_TWO_WAY ? 3 : 0,
                                                nullptr);
    // A CA that is named but cannot be loaded fails the session. Going on would check clients
    // against a different set of CAs than the listener was given.
    if (!m_strOwnCA.empty() && !UseOwnVerifyStoreLocked(m_strOwnCA.c_str())) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_new, Own CA Not Loaded, m_pSSL[0x%X]",
                          PTR_TEXT(this), PTR_TEXT(m_pSSL));
        CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
        return FALSE;
    }
    // With no certificate of its own the session uses the one it inherited from the context when
    // it was created.
    if (m_strOwnCert.empty()) {
        return TRUE;
    }
    // The three calls depend on their order: the private key is checked against the certificate
    // loaded just before it, so a key that belongs to another certificate is caught here and not
    // in the middle of a handshake.
    if (pAPI->Call<ENUM_OPENSSL_SSL_use_certificate_file>(-1, m_pSSL, m_strOwnCert.c_str(), m_iOwnCertType) <= 0 ||
        pAPI->Call<ENUM_OPENSSL_SSL_use_PrivateKey_file>(-1, m_pSSL, m_strOwnKey.c_str(), m_iOwnKeyType) <= 0 ||
        pAPI->Call<ENUM_OPENSSL_SSL_check_private_key>(0, m_pSSL) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_new, Own Certificate Not Loaded, m_pSSL[0x%X]",
                          PTR_TEXT(this), PTR_TEXT(m_pSSL));
        CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
        return FALSE;
    }
    return TRUE;
}

// With CA certificates loaded, a server chain that does not verify makes the handshake fail.
// Otherwise the session keeps the mode inherited from its context. Nothing in here can fail, so
// the result is TRUE in every case.
BOOL CSSLTrans::ApplyClientSettings()
{
    // A client with CA certificates in its context checks the server even without a mode of its own.
    INTER_SSL_CTX_INFO* pInfo = &s_astCtx[ENUM_SSL_CTX_CLIENT];
    if (pInfo->bCertLoaded.load()) {
        API()->CallVoid<ENUM_OPENSSL_SSL_set_verify>(m_pSSL, 1, nullptr);
    }
    return TRUE;
}

// Gives each handshake a fresh, zeroed staging buffer and sets its fill level to 0, so plain bytes
// left from an earlier session cannot be delivered as data of the new one. szSlot only names the
// calling slot in the log. The caller must hold m_csSession.
BOOL CSSLTrans::HandshakePrelude(const char* szSlot)
{
    delete[] m_pDataBuf;
    // The nothrow form returns null in place of throwing, and the fill level is reset before the
    // check. After a failure the members therefore agree: no buffer, no bytes, and a later
    // delete[] on the null pointer does nothing.
    m_pDataBuf = new (std::nothrow) BYTE[m_dwDataBufLen]();
    m_dwDataLen = 0;
    if (m_pDataBuf == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, New m_pDataBuf Failed, m_dwDataBufLen[%d]",
                          PTR_TEXT(this), szSlot, (int)m_dwDataBufLen);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return TRUE;
}

// Makes a single SSL_connect call, so it is meant for a blocking socket. On a non-blocking one the
// first "want read" would count as a failure and release the session;
// SSLTrans_connect_with_timeout handles that case.
BOOL CSSLTrans::SSLTrans_connect(VDL_SOCKET iSocket)
{
    VDL_Guard guard(&m_csSession);
    if (m_pSSL == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLTrans_connect, NULL == m_pSSL");
        return FALSE;
    }
    if (!HandshakePrelude("SSLTrans_connect")) {
        SSLTrans_free();
        return FALSE;
    }
    COpenSSLAPI* pAPI = API();
    // SSL_set_fd attaches the descriptor without taking it over: freeing the SSL object does not
    // close the socket, which stays the caller's to close.
    if (pAPI->Call<ENUM_OPENSSL_SSL_set_fd>(0, m_pSSL, iSocket) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSSLTrans::SSLTrans_connect, SSLTrans_set_fd Failed, fdSocket[%d], m_pSSL[0x%X]", iSocket,
                          PTR_TEXT(m_pSSL));
        SSLTrans_free();
        return FALSE;
    }
    ClearErrors();
    // 0 is a handshake the peer ended: a failure, never an established session.
    if (pAPI->Call<ENUM_OPENSSL_SSL_connect>(-1, m_pSSL) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSSLTrans::SSLTrans_connect, SSLTrans_connect Failed, m_pSSL[0x%X], fdSocket[%d]",
                          PTR_TEXT(m_pSSL), iSocket);
        SSLTrans_free();
        return FALSE;
    }
    // Recorded only after the handshake succeeded, because SSLTrans_write and the two slots with a
    // time-out take a valid m_iSocket as the sign that they may run.
    m_iSocket = iSocket;
    CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "CSSLTrans::SSLTrans_connect, SUCC, m_iSocket[%d], m_pSSL[0x%X]", m_iSocket,
                         PTR_TEXT(m_pSSL));
    return TRUE;
}

// Ends the session by releasing it. The result is TRUE in every case and does not tell whether the
// peer was notified.
BOOL CSSLTrans::SSLTrans_shutdown()
{
    VDL_Guard guard(&m_csSession);
    SSLTrans_free();
    CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "[0x%X]CSSLTrans::SSLTrans_shutdown, m_iSocket[%d], bRet[%d]",
                         PTR_TEXT(this), m_iSocket, TRUE);
    return TRUE;
}

// Moves a finished server handshake from the socket to the memory BIOs. From here on OpenSSL no
// longer reads or writes the socket: received cipher bytes go in through SSLTrans_read_with_BIO,
// and outgoing ones are fetched with SSLTrans_write_with_BIO or TakeCipher. m_iSocket is still
// recorded. The caller must hold m_csSession.
BOOL CSSLTrans::FinishAccept(const char* szSlot, VDL_SOCKET iSocket)
{
    if (!SSL_BIO_set_read_write()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSL_BIO_set_read_write Failed, m_pSSL[0x%X]",
                          PTR_TEXT(this), szSlot, PTR_TEXT(m_pSSL));
        SSLTrans_free();
        return FALSE;
    }
    m_iSocket = iSocket;
    CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "[0x%X]CSSLTrans::%s, SUCC, m_iSocket[%d]", PTR_TEXT(this), szSlot,
                         m_iSocket);
    return TRUE;
}

// Makes one accept attempt and, on success, leaves the session in memory-BIO mode. Every failure
// after the null check releases the session, so the caller needs a new SSLTrans_new before it
// tries again.
BOOL CSSLTrans::SSLTrans_accept(VDL_SOCKET iSocket)
{
    VDL_Guard guard(&m_csSession);
    if (m_pSSL == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_accept, NULL == m_pSSL", PTR_TEXT(this));
        return FALSE;
    }
    if (!HandshakePrelude("SSLTrans_accept")) {
        SSLTrans_free();
        return FALSE;
    }
    COpenSSLAPI* pAPI = API();
    // A DTLS session gets no descriptor here, so its BIO has to be attached before this call, for
    // example one from SSLTrans_BIO_new_dgram given to SSLTrans_set_bio.
    if (!m_bDTLS && pAPI->Call<ENUM_OPENSSL_SSL_set_fd>(0, m_pSSL, iSocket) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_accept, SSLTrans_set_fd Failed, m_pSSL[%d], fdSocket[%d]",
                          PTR_TEXT(this), PTR_TEXT(m_pSSL), iSocket);
        SSLTrans_free();
        return FALSE;
    }
    ClearErrors();
    int iRet = pAPI->SSLTrans_accept(m_pSSL, -1);
    if (iRet != 1) {
        // The error has to be fetched with the result of the accept call itself, and before the
        // session is released, because SSL_get_error reads the state of the SSL object.
        int iSSLError = pAPI->SSLTrans_get_error(m_pSSL, iRet, 0);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_accept, SSLTrans_accept Failed, m_pSSL[0x%X], iRet:%d, "
                          "iSSLError:%d, systemerr:%d",
                          PTR_TEXT(this), PTR_TEXT(m_pSSL), iRet, iSSLError, CoreBase_GetSysLastError());
        SSLTrans_free();
        return FALSE;
    }
    return FinishAccept("SSLTrans_accept", iSocket);
}

// Repeats the accept on a non-blocking socket until it succeeds, fails or runs out of time.
// OpenSSL keeps the handshake state in the session, so each call goes on where the last one
// stopped. bToMemory decides whether the finished session moves to memory BIOs or stays on the
// socket. The two public slots take the lock before they call this.
BOOL CSSLTrans::AcceptLoop(const char* szSlot, VDL_SOCKET iSocket, int iTimeOutMs, BOOL bToMemory)
{
    if (m_pSSL == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, NULL == m_pSSL", PTR_TEXT(this), szSlot);
        return FALSE;
    }
    if (!HandshakePrelude(szSlot)) {
        SSLTrans_free();
        return FALSE;
    }
    // The loop depends on this: with a blocking socket one accept call could wait for the peer far
    // beyond iTimeOutMs. The mode is not set back on any exit, so the socket is still non-blocking
    // afterwards.
    VDL_SetNonBlock(iSocket, 1);
    COpenSSLAPI* pAPI = API();
    if (pAPI->Call<ENUM_OPENSSL_SSL_set_fd>(0, m_pSSL, iSocket) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_set_fd Failed, m_pSSL[%d], fdSocket[%d]",
                          PTR_TEXT(this), szSlot, PTR_TEXT(m_pSSL), iSocket);
        SSLTrans_free();
        return FALSE;
    }
    UINT64 qwStart = VDL_GetTimeTick();
    // With a time-out of 0 or less the test fails at once, as 0 < 0 is false. No accept is tried,
    // and the call ends as a time-out with the session released.
    while ((INT64)(VDL_GetTimeTick() - qwStart) < (INT64)iTimeOutMs) {
        ClearErrors();
        int iRet = pAPI->SSLTrans_accept(m_pSSL, -1);
        if (iRet == 1) {
            if (!bToMemory) {
                m_iSocket = iSocket;
                CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "[0x%X]CSSLTrans::%s, SUCC, m_iSocket[%d]", PTR_TEXT(this),
                                     szSlot, m_iSocket);
                return TRUE;
            }
            return FinishAccept(szSlot, iSocket);
        }
        int iSSLError = pAPI->SSLTrans_get_error(m_pSSL, iRet, 0);
        // Only a negative result with a "want" code is worth repeating. A 0 means the handshake
        // was ended and falls through to the failure branch.
        if (iRet < 0 && (iSSLError == SSL_ERROR_WANT_READ || iSSLError == SSL_ERROR_WANT_WRITE)) {
            // Woken by the peer's bytes at once, or after one polling step at the latest.
            WaitSocket(iSocket, iSSLError == SSL_ERROR_WANT_READ, iSSLError == SSL_ERROR_WANT_WRITE,
                       std::min(Remaining(qwStart, iTimeOutMs), SSL_TRANS_POLL_STEP_MS));
            // The result of the wait is not looked at. Ready, timed out or failed, the loop
            // condition checks the clock and the next accept call brings up any socket error.
            continue;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::%s, SSLTrans_accept Failed, iSSLError[%d], m_pSSL[0x%X], fdSocket[%d], "
                          "iTimeout[%d], systemerr[%d]",
                          PTR_TEXT(this), szSlot, iSSLError, PTR_TEXT(m_pSSL), iSocket, iTimeOutMs,
                          CoreBase_GetSysLastError());
        SSLTrans_free();
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Timeout, m_pSSL[0x%X], fdSocket[%d], iTimeout[%d]",
                      PTR_TEXT(this), szSlot, PTR_TEXT(m_pSSL), iSocket, iTimeOutMs);
    SSLTrans_free();
    return FALSE;
}

// For links that move the cipher bytes themselves: after success the session is on memory BIOs,
// and the socket slots no longer reach the peer through it.
BOOL CSSLTrans::SSLTrans_accept_with_timeout(VDL_SOCKET iSocket, int iTimeOutMs)
{
    VDL_Guard guard(&m_csSession);
    return AcceptLoop("SSLTrans_accept_with_timeout", iSocket, iTimeOutMs, TRUE);
}

// Runs the same loop as SSLTrans_accept_with_timeout but leaves the session on the socket, ready
// for SSLTrans_read, SSLTrans_write and the slots with a time-out.
BOOL CSSLTrans::SSLTrans_SynAccept_with_timeout(VDL_SOCKET iSocket, int iTimeOutMs)
{
    VDL_Guard guard(&m_csSession);
    return AcceptLoop("SSLTrans_SynAccept_with_timeout", iSocket, iTimeOutMs, FALSE);
}

// Prepares a server session without exchanging a byte. The handshake then runs inside
// SSLTrans_read_with_BIO as the client's bytes are fed in. Its answers collect in m_pSendBio and
// must be sent by way of GetPendingCipher and TakeCipher, and IsHandshakeDone tells when it is
// over.
BOOL CSSLTrans::PrepareAcceptOnRecv(VDL_SOCKET iSocket)
{
    VDL_Guard guard(&m_csSession);
    if (m_pSSL == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::PrepareAcceptOnRecv, NULL == m_pSSL", PTR_TEXT(this));
        return FALSE;
    }
    if (!HandshakePrelude("PrepareAcceptOnRecv")) {
        SSLTrans_free();
        return FALSE;
    }
    // No explicit accept call follows, so the session has to be told its role here. Without it
    // SSL_read could not start the handshake and would fail.
    API()->CallVoid<ENUM_OPENSSL_SSL_set_accept_state>(m_pSSL);
    if (!SSL_BIO_set_read_write()) {
        SSLTrans_free();
        return FALSE;
    }
    m_iSocket = iSocket;
    return TRUE;
}

BOOL CSSLTrans::IsHandshakeDone()
{
    VDL_Guard guard(&m_csSession);
    return m_pSSL != nullptr && API()->Call<ENUM_OPENSSL_SSL_is_init_finished>(0, m_pSSL) == 1;
}

// The receive BIO alone is enough to tell the mode, because SSL_BIO_set_read_write drops it again
// when the send BIO cannot be made.
BOOL CSSLTrans::IsMemoryBIO()
{
    VDL_Guard guard(&m_csSession);
    return m_pSSL != nullptr && m_pRecvBio != nullptr ? TRUE : FALSE;
}

// Client handshake on a non-blocking socket with one time budget for the whole exchange. Each
// round waits for the direction OpenSSL asked for last, then calls SSL_connect again, which
// resumes where it stopped. Unlike the accept loop it waits for all the time left and not in
// polling steps. The socket stays non-blocking afterwards.
BOOL CSSLTrans::SSLTrans_connect_with_timeout(VDL_SOCKET iSocket, int iTimeOutMs)
{
    VDL_Guard guard(&m_csSession);
    if (m_pSSL == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, NULL == m_pSSL",
                          PTR_TEXT(this));
        return FALSE;
    }
    if (!HandshakePrelude("SSLTrans_connect_with_timeout")) {
        return FALSE;
    }
    VDL_SetNonBlock(iSocket, 1);
    COpenSSLAPI* pAPI = API();
    if (pAPI->Call<ENUM_OPENSSL_SSL_set_fd>(0, m_pSSL, iSocket) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, SSLTrans_set_fd Failed, m_pSSL[0x%X], "
                          "fdSocket[%d]",
                          PTR_TEXT(this), PTR_TEXT(m_pSSL), iSocket);
        SSLTrans_free();
        return FALSE;
    }
    // SSL_CTRL_MODE adds this bit to the modes the session already has and does not replace them.
    pAPI->SSLTrans_ctrl(m_pSSL, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr, 0);
    UINT64 qwStart = VDL_GetTimeTick();
    // 0 means that OpenSSL has not asked for anything yet. The first round must skip the wait,
    // since the client speaks first and the peer sends nothing before it has the client's opening
    // message.
    int iWant = 0;
    for (;;) {
        // Taken anew in every round, so the waits share one budget. With 3000 ms and 1200 already
        // used, the next wait lasts at most 1800. A time-out of 0 or less ends here before the
        // first attempt.
        int iLeft = Remaining(qwStart, iTimeOutMs);
        if (iLeft <= 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, Timeout, m_pSSL[0x%X], fdSocket[%d], "
                              "iTimeout[%d]",
                              PTR_TEXT(this), PTR_TEXT(m_pSSL), iSocket, iTimeOutMs);
            break;
        }
        if (iWant != 0) {
            int iReady = WaitSocket(iSocket, iWant == SSL_ERROR_WANT_READ, iWant == SSL_ERROR_WANT_WRITE, iLeft);
            if (iReady < 0) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, select Failed, m_pSSL[0x%X], "
                                  "fdSocket[%d], iTimeout[%d], syserror[%d]",
                                  PTR_TEXT(this), PTR_TEXT(m_pSSL), iSocket, iTimeOutMs, CoreBase_GetSysLastError());
                break;
            }
            if (iReady == 0) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, select Timeout, m_pSSL[0x%X], "
                                  "fdSocket[%d], iTimeout[%d]",
                                  PTR_TEXT(this), PTR_TEXT(m_pSSL), iSocket, iTimeOutMs);
                break;
            }
        }
        ClearErrors();
        int iRet = pAPI->Call<ENUM_OPENSSL_SSL_connect>(-1, m_pSSL);
        int iSSLError = pAPI->SSLTrans_get_error(m_pSSL, iRet, SSL_ERROR_SSL);
        if (iRet == 1) {
            m_iSocket = iSocket;
            CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG,
                                 "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, SUCC, m_pSSL[0x%X], fdSocket[%d]",
                                 PTR_TEXT(this), PTR_TEXT(m_pSSL), iSocket);
            return TRUE;
        }
        if (iRet < 0 && (iSSLError == SSL_ERROR_WANT_READ || iSSLError == SSL_ERROR_WANT_WRITE)) {
            iWant = iSSLError;
            continue;
        }
        // Read while the session still exists. It lets the log separate a rejected server
        // certificate from a network or protocol failure.
        long lVerify = pAPI->Call<ENUM_OPENSSL_SSL_get_verify_result>((long)X509_V_OK, m_pSSL);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, SSLTrans_connect Failed, iSSLError[%d], "
                          "m_pSSL[0x%X], fdSocket[%d], iTimeout[%d], iVerifyResult[%d]",
                          PTR_TEXT(this), iSSLError, PTR_TEXT(m_pSSL), iSocket, iTimeOutMs, (int)lVerify);
        break;
    }
    // Every way out of the loop other than success ends up here, so a failed or late handshake
    // leaves no half-open session behind.
    SSLTrans_free();
    return FALSE;
}

/* ---------------------------------------------------------------- socket mode with a staging buffer */

int CSSLTrans::SSLTrans_write(const void* pData, int iLen)
{
    // Sends everything or reports failure: the result is iLen or -1, and a length of 0 returns 0
    // without a write. After -1 some of the data may already have gone out. That count appears
    // only in the log, so the caller cannot resume in the middle.
    VDL_Guard guard(&m_csSession);
    if (m_iSocket == VDL_INVALID_SOCKET || m_pSSL == nullptr || pData == nullptr || iLen < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF,
                          "[0x%X]CSSLTrans::SSLTrans_write, Invalid Param, m_iSocket[%d], m_pSSL[0x%X]", PTR_TEXT(this),
                          m_iSocket, PTR_TEXT(m_pSSL));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    COpenSSLAPI* pAPI = API();
    const char* pByte = static_cast<const char*>(pData);
    int iDone = 0;
    UINT64 qwStart = VDL_GetTimeTick();
    while (iDone < iLen) {
        ClearErrors();
        // A failed attempt leaves iDone unchanged, so the retry passes the same pointer and
        // length. OpenSSL by default requires this, because the record it has already built
        // belongs to exactly those bytes.
        int iRet = pAPI->SSLTrans_write(m_pSSL, pByte + iDone, iLen - iDone, -1);
        if (iRet > 0) {
            iDone += iRet;
            continue;
        }
        int iSSLError = pAPI->SSLTrans_get_error(m_pSSL, iRet, SSL_ERROR_SYSCALL);
        // Only a socket that cannot take more data is tried again. Any other code,
        // SSL_ERROR_WANT_READ included, ends the call.
        BOOL bRetry = iSSLError == SSL_ERROR_WANT_WRITE ||
                      (iSSLError == SSL_ERROR_SYSCALL && VDL_GetSystemLastError() == VDL_EWOULDBLOCK);
        // The limit counts from the start of the call but is looked at only after a write that
        // failed. A long transfer that keeps moving is therefore not cut off by it.
        int iLeft = Remaining(qwStart, SSL_TRANS_WRITE_TIMEOUT_MS);
        if (!bRetry || iLeft <= 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_write, Failed, iSSLError[%d], iDone[%d]",
                              PTR_TEXT(this), iSSLError, iDone);
            return -1;
        }
        // Waits in short steps and ignores the outcome, since the next write shows whether the
        // socket has room or has failed.
        WaitSocket(m_iSocket, FALSE, TRUE, std::min(iLeft, SSL_TRANS_POLL_STEP_MS));
    }
    return iLen;
}

// Hands out the oldest staged bytes and moves the rest to the front. With 10 bytes staged and 4
// wanted it copies 4, shifts 6 down, and sets *pbSelect to FALSE. FALSE tells the caller to read
// again without waiting on the socket, which would not signal bytes that are already decrypted.
// The caller must hold the lock and have a buffer.
int CSSLTrans::DeliverStaged(void* pBuf, DWORD dwWanted, BOOL* pbSelect)
{
    DWORD dwGive = dwWanted < m_dwDataLen ? dwWanted : m_dwDataLen;
    if (dwGive > 0) {
        memcpy(pBuf, m_pDataBuf, dwGive);
        // The two ranges can overlap, which memmove allows and memcpy does not.
        memmove(m_pDataBuf, m_pDataBuf + dwGive, m_dwDataLen - dwGive);
        m_dwDataLen -= dwGive;
    }
    if (pbSelect != nullptr) {
        *pbSelect = m_dwDataLen == 0 ? TRUE : FALSE;
    }
    return (int)dwGive;
}

/* One record (and whatever the session holds decrypted) into the staging buffer: bytes added, 0 when
 * nothing is there now (errno would-block) or the peer closed (errno 0), -1 on failure. */
int CSSLTrans::ReadIntoStaging()
{
    COpenSSLAPI* pAPI = API();
    int iAdded = 0;
    int iWantReadTries = 0;
    // Stops when the buffer is full. Decrypted bytes that did not fit stay in the session and come
    // with a later call.
    while (m_dwDataLen < m_dwDataBufLen) {
        int iRoom = (int)(m_dwDataBufLen - m_dwDataLen);
        // After the first successful read only bytes the session already holds decrypted are
        // taken, and the request is cut down to that number. This keeps the loop from going back
        // to the socket for another record while there is data to deliver.
        if (iAdded > 0) {
            int iPending = pAPI->Call<ENUM_OPENSSL_SSL_pending>(0, m_pSSL);
            if (iPending <= 0) {
                break;
            }
            iRoom = iPending < iRoom ? iPending : iRoom;
        }
        ClearErrors();
        int iRet = pAPI->SSLTrans_read(m_pSSL, m_pDataBuf + m_dwDataLen, iRoom, -1);
        if (iRet > 0) {
            m_dwDataLen += (DWORD)iRet;
            iAdded += iRet;
            continue;
        }
        int iSSLError = pAPI->SSLTrans_get_error(m_pSSL, iRet, SSL_ERROR_SSL);
        if (iSSLError == SSL_ERROR_WANT_READ || iSSLError == SSL_ERROR_WANT_WRITE) {
            if (iAdded > 0) {
                break;
            }
            // The first "want" result is given one polling step for the missing bytes to arrive.
            // The second one ends the call, so a silent peer cannot hold the session lock for
            // long.
            if (iWantReadTries++ == 0) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                                  "[0x%X]CSSLTrans::SSLTrans_read, SSL_ERROR_WANT_READ, m_pSSL[0x%X]", PTR_TEXT(this),
                                  PTR_TEXT(m_pSSL));
                WaitSocket(m_iSocket, TRUE, iSSLError == SSL_ERROR_WANT_WRITE, SSL_TRANS_POLL_STEP_MS);
                continue;
            }
            // Set by hand because the calls in between can leave any value in errno, and errno is
            // the only thing that separates "nothing yet" from a close when the result is 0.
            errno = EAGAIN;
            return 0;
        }
        if (iAdded > 0) {
            break; // the end is reported with the next read, after these bytes
        }
        // The peer closed in the regular way. An errno of 0 marks this as the end of the stream.
        if (iSSLError == SSL_ERROR_ZERO_RETURN) {
            errno = 0;
            return 0;
        }
        if (iSSLError == SSL_ERROR_SYSCALL && VDL_GetSystemLastError() == VDL_EWOULDBLOCK) {
            return 0;
        }
        if (iSSLError == SSL_ERROR_SYSCALL) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read, SSL_ERROR_SYSCALL, syserror[%d]",
                              PTR_TEXT(this), CoreBase_GetSysLastError());
            if (iRet == 0) {
                errno = 0; // the peer went without a close notification: a close
                return 0;
            }
            return -1;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read, SSLTrans_read Failed, iSSLError[%d]",
                          PTR_TEXT(this), iSSLError);
        return -1;
    }
    return iAdded;
}

// Serves staged bytes first and goes to the session only when there are none, so the order of the
// stream is kept and one call never mixes the two. It returns the bytes copied or -1 on failure. A
// 0 after a read from the session is explained by errno, as set in ReadIntoStaging.
int CSSLTrans::SSLTrans_read(void* pBuf, DWORD dwWanted, BOOL* pbSelect)
{
    VDL_Guard guard(&m_csSession);
    if (m_pSSL == nullptr || m_pDataBuf == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read, NULL == m_pSSL", PTR_TEXT(this));
        return -1;
    }
    if (pBuf == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    if (m_dwDataLen > 0) {
        return DeliverStaged(pBuf, dwWanted, pbSelect);
    }
    int iRet = ReadIntoStaging();
    if (iRet < 0) {
        return -1;
    }
    // A result of 0 has its meaning only through errno, so the value is carried over the delivery
    // step and put back just before the return.
    int iSaved = errno;
    int iGiven = DeliverStaged(pBuf, dwWanted, pbSelect);
    errno = iSaved;
    return iGiven;
}

/* ---------------------------------------------------------------- socket mode with waits */

int CSSLTrans::SSLTrans_read_with_timeout(VDL_SOCKET iSocket, void* pBuf, int iBufLen, int iTimeOutMs)
{
    // Returns as soon as some data is there: the number of bytes, 0 for a time-out or a close by
    // the peer, or -1 on failure. The wait is on iSocket while the read goes through the session,
    // so both must belong to the same connection.
    VDL_Guard guard(&m_csSession);
    if (m_pSSL == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, NULL == m_pSSL",
                          PTR_TEXT(this));
        return -1;
    }
    if (m_iSocket == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, Invalid m_iSocket[%d]",
                          PTR_TEXT(this), m_iSocket);
        return -1;
    }
    if (pBuf == nullptr || iBufLen <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, NULL == pRecvBuf, fdSocket[%d]", PTR_TEXT(this),
                          iSocket);
        return -1;
    }
    COpenSSLAPI* pAPI = API();
    char* pOut = static_cast<char*>(pBuf);
    int iOffset = 0;
    // Bytes a short buffer left behind last time come first; nothing taken from the session is lost.
    if (m_pDataBuf != nullptr && m_dwDataLen > 0) {
        iOffset = DeliverStaged(pOut, (DWORD)iBufLen, nullptr);
        // Going on to the session is allowed only with room left and the staging buffer empty.
        // Otherwise newer bytes would overtake older ones.
        if (iOffset == iBufLen || m_dwDataLen > 0) {
            return iOffset;
        }
    }
    // This bounds each single wait and not the whole call. When only a part of a record has
    // arrived, the loop comes back and waits up to the same time again.
    int iWait = iTimeOutMs < 0 ? 0 : iTimeOutMs;
    BOOL bWantWrite = FALSE;
    for (;;) {
        // Bytes that are already decrypted do not make the socket readable, so waiting while some
        // are pending could run into the time-out with data at hand.
        if (pAPI->Call<ENUM_OPENSSL_SSL_pending>(0, m_pSSL) <= 0) {
            int iReady = WaitSocket(iSocket, TRUE, bWantWrite, iWait);
            if (iReady < 0) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, select Failed, syserror[%d], "
                                  "fdSocket[%d]",
                                  PTR_TEXT(this), CoreBase_GetSysLastError(), iSocket);
                return -1;
            }
            if (iReady == 0) {
                if (iOffset == 0) {
                    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                                      "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, select time out, iTimeout[%d], "
                                      "fdSocket[%d]",
                                      PTR_TEXT(this), iTimeOutMs, iSocket);
                }
                return iOffset;
            }
        }
        // Reads in pieces of at most 1024 bytes. For a record of 2500 bytes and a buffer of 3000,
        // the loop takes 1024, 1024 and 452, finds nothing pending, and returns 2500 without
        // another wait.
        int iPiece = iBufLen - iOffset < 1024 ? iBufLen - iOffset : 1024;
        ClearErrors();
        int iRet = pAPI->SSLTrans_read(m_pSSL, pOut + iOffset, iPiece, -1);
        if (iRet <= 0) {
            int iSSLError = pAPI->SSLTrans_get_error(m_pSSL, iRet, SSL_ERROR_SSL);
            if (iSSLError == SSL_ERROR_ZERO_RETURN) {
                return iOffset;
            }
            if (iSSLError == SSL_ERROR_WANT_READ || iSSLError == SSL_ERROR_WANT_WRITE) {
                // A read can be held up by something the session itself has to send. Adding
                // writability to the next wait lets it go on once the socket has room.
                bWantWrite = iSSLError == SSL_ERROR_WANT_WRITE;
                if (iOffset > 0) {
                    return iOffset;
                }
                continue;
            }
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, Other Error, iSSLError[%d], fdSocket[%d]",
                              PTR_TEXT(this), iSSLError, iSocket);
            // Bytes already copied are handed over before the failure is reported, since -1 would
            // make the caller drop them.
            return iOffset > 0 ? iOffset : -1;
        }
        iOffset += iRet;
        if (iOffset >= iBufLen || pAPI->Call<ENUM_OPENSSL_SSL_pending>(0, m_pSSL) <= 0) {
            return iOffset;
        }
    }
}

int CSSLTrans::SSLTrans_write_with_timeout(VDL_SOCKET iSocket, const void* pData, int iLen, int iTimeOutMs)
{
    // Returns iLen when all was sent, a smaller count (possibly 0) when time ran out, and -1 on
    // failure. The partial count after a time-out tells how much OpenSSL has accepted.
    VDL_Guard guard(&m_csSession);
    if (m_pSSL == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, NULL == m_pSSL",
                          PTR_TEXT(this));
        return -1;
    }
    if (m_iSocket == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, Invalid m_iSocket[%d]",
                          PTR_TEXT(this), m_iSocket);
        return -1;
    }
    if (pData == nullptr || iLen <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, Invalid Param, pSendData[0x%X], iDataLen[%d]",
                          PTR_TEXT(this), PTR_TEXT(pData), iLen);
        return -1;
    }
    COpenSSLAPI* pAPI = API();
    const char* pByte = static_cast<const char*>(pData);
    // Without a time-out the write still gives up once the socket stayed blocked for the longest wait.
    const int iLimit = iTimeOutMs < 0 ? SSL_TRANS_WRITE_MAX_WAIT_MS : iTimeOutMs;
    UINT64 qwStart = VDL_GetTimeTick();
    int iDone = 0;
    BOOL bWantRead = FALSE;
    while (iDone < iLen) {
        // When nothing is left, WaitSocket still polls once with 0 ms. A time-out of 0 therefore
        // sends as long as the socket takes data at once, and an expired limit stops the call only
        // when the socket is blocked.
        int iLeft = Remaining(qwStart, iLimit);
        int iReady = WaitSocket(iSocket, bWantRead, TRUE, iLeft);
        if (iReady < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, select Failed, fdSocket[%d], syserror[%d]",
                              PTR_TEXT(this), iSocket, CoreBase_GetSysLastError());
            return -1;
        }
        if (iReady == 0) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, select Timeout, fdSocket[%d], iTimeout[%d]",
                PTR_TEXT(this), iSocket, iTimeOutMs);
            return iDone;
        }
        ClearErrors();
        // After a "want" result iDone is unchanged, so the next round repeats the write with the
        // same pointer and length, as OpenSSL by default demands.
        int iRet = pAPI->SSLTrans_write(m_pSSL, pByte + iDone, iLen - iDone, -1);
        if (iRet > 0) {
            iDone += iRet;
            bWantRead = FALSE;
            continue;
        }
        int iError = pAPI->SSLTrans_get_error(m_pSSL, iRet, SSL_ERROR_SSL);
        if (iError == SSL_ERROR_WANT_READ || iError == SSL_ERROR_WANT_WRITE) {
            bWantRead = iError == SSL_ERROR_WANT_READ;
            continue;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, SSLTrans_write Failed, fdSocket[%d], "
                          "iResult[%d], iError[%d]",
                          PTR_TEXT(this), iSocket, iRet, iError);
        return -1;
    }
    return iDone;
}

/* ---------------------------------------------------------------- memory-BIO mode */

int CSSLTrans::SSLTrans_read_with_BIO(const void* pCipher, int iCipherLen, void* pPlain, int iPlainSize, int* piFlag)
{
    // Feeds cipher bytes in and takes plain bytes out. The result is the plain length, -1 when
    // more cipher is needed, or 0 when the session is over and m_bBroken is set. *piFlag says on
    // entry whether the chunk was fed before, and on return whether to call again. With two
    // records in a chunk, the calls return the first with flag 1, the second with flag 1, then -1
    // with flag 0.
    VDL_Guard guard(&m_csSession);
    // The incoming value is saved before it is reset, so each exit except a successful read leaves
    // the flag at 0.
    int iFlag = piFlag != nullptr ? *piFlag : 0;
    if (piFlag != nullptr) {
        *piFlag = 0;
    }
    if (m_pSSL == nullptr || m_pRecvBio == nullptr || pPlain == nullptr || iPlainSize <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_BIO, Invalid Param, m_pSSL[0x%X]",
                          PTR_TEXT(this), PTR_TEXT(m_pSSL));
        m_bBroken = TRUE;
        return 0;
    }
    COpenSSLAPI* pAPI = API();
    // A flag above 0 skips the feed. Writing the same chunk twice would repeat records in the
    // stream and break the session.
    if (iFlag <= 0 && pCipher != nullptr && iCipherLen > 0) {
        int iWritten = pAPI->Call<ENUM_OPENSSL_BIO_write>(-1, m_pRecvBio, pCipher, iCipherLen);
        // A chunk taken only in part leaves a gap in the record stream that cannot be repaired, so
        // the session is marked as broken.
        if (iWritten != iCipherLen) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[0x%X]CSSLTrans::SSLTrans_read_with_BIO, SSLTrans_bio_write Failed, bytes[%d] != in_len[%d]",
                PTR_TEXT(this), iWritten, iCipherLen);
            m_bBroken = TRUE;
            return 0;
        }
    }
    ClearErrors();
    // During a handshake prepared by PrepareAcceptOnRecv this call also drives the handshake and
    // puts the answers into m_pSendBio. The caller should therefore look at GetPendingCipher even
    // when the result is -1.
    int iRet = pAPI->SSLTrans_read(m_pSSL, pPlain, iPlainSize, -1);
    if (iRet > 0) {
        if (piFlag != nullptr) {
            *piFlag = 1;
        }
        return iRet;
    }
    int iSSLError = pAPI->SSLTrans_get_error(m_pSSL, iRet, SSL_ERROR_SSL);
    if (iSSLError == SSL_ERROR_WANT_READ || iSSLError == SSL_ERROR_WANT_WRITE) {
        // More cipher bytes are needed (a partial record, or the handshake's next flight).
        return -1;
    }
    // The peer's close or a fatal alert: the session is over.
    m_bBroken = TRUE;
    if (iSSLError == SSL_ERROR_ZERO_RETURN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSLTrans_read_with_BIO, SSLTrans_read Failed",
                          PTR_TEXT(this));
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_read_with_BIO, SSLTrans_read Failed, bytes[%d]", PTR_TEXT(this),
                          iRet);
    }
    return 0;
}

// Encrypts the plain bytes and fetches up to iCipherSize bytes of the result. Without plain data
// it only drains what is waiting. Cipher text is longer than its plain text, so a buffer of equal
// size leaves a rest that TakeCipher can fetch. The BIO gives bytes in the order they were
// written, so older ones come out first.
int CSSLTrans::SSLTrans_write_with_BIO(const void* pPlain, int iPlainLen, void* pCipher, int iCipherSize)
{
    VDL_Guard guard(&m_csSession);
    if (m_pSSL == nullptr || m_pSendBio == nullptr || pCipher == nullptr || iCipherSize <= 0) {
        return 0;
    }
    COpenSSLAPI* pAPI = API();
    int iSSLError = 0;
    if (pPlain != nullptr && iPlainLen > 0) {
        ClearErrors();
        int iRet = pAPI->SSLTrans_write(m_pSSL, pPlain, iPlainLen, -1);
        if (iRet <= 0) {
            iSSLError = pAPI->SSLTrans_get_error(m_pSSL, iRet, SSL_ERROR_SSL);
        }
    }
    // After a failed encryption the BIO is left alone, and bytes already waiting in it stay for a
    // later call.
    int iRead = iSSLError == 0 ? pAPI->Call<ENUM_OPENSSL_BIO_read>(0, m_pSendBio, pCipher, iCipherSize) : 0;
    if (iRead <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_write_with_BIO, SSLTrans_bio_read Failed, nBIORead[%d], "
                          "iSSLError[%d]",
                          PTR_TEXT(this), iRead, iSSLError);
        return 0;
    }
    return iRead;
}

// Gives the number of cipher bytes waiting to be sent, and 0 when the session has no send BIO.
int CSSLTrans::GetPendingCipher()
{
    VDL_Guard guard(&m_csSession);
    if (m_pSendBio == nullptr) {
        return 0;
    }
    return (int)API()->Call<ENUM_OPENSSL_BIO_ctrl>(0L, m_pSendBio, BIO_CTRL_PENDING, 0L, nullptr);
}

// Fetches waiting cipher bytes without encrypting anything, to be called until it returns 0. With
// 5000 bytes waiting and a buffer of 2048 the calls return 2048, 2048, 904 and then 0.
// GetPendingCipher takes the same lock again, which works only because the lock is recursive.
int CSSLTrans::TakeCipher(void* pBuf, int iSize)
{
    VDL_Guard guard(&m_csSession);
    if (m_pSendBio == nullptr || pBuf == nullptr || iSize <= 0 || GetPendingCipher() <= 0) {
        return 0;
    }
    int iRead = API()->Call<ENUM_OPENSSL_BIO_read>(0, m_pSendBio, pBuf, iSize);
    return iRead > 0 ? iRead : 0;
}

// Puts a pair of memory BIOs on the session. A second call finds both and changes nothing, so
// cipher bytes waiting in them are kept.
BOOL CSSLTrans::SSL_BIO_set_read_write()
{
    VDL_Guard guard(&m_csSession);
    if (m_pRecvBio != nullptr && m_pSendBio != nullptr) {
        return TRUE;
    }
    if (m_pSSL == nullptr) {
        return FALSE;
    }
    COpenSSLAPI* pAPI = API();
    const BIO_METHOD* pMem = pAPI->Call<ENUM_OPENSSL_BIO_s_mem>((const BIO_METHOD*)nullptr);
    m_pRecvBio = pMem != nullptr ? pAPI->Call<ENUM_OPENSSL_BIO_new>((BIO*)nullptr, pMem) : nullptr;
    if (m_pRecvBio == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSL_BIO_set_read_write, SSLTrans_bio_mem Recv Failed",
                          PTR_TEXT(this));
        return FALSE;
    }
    m_pSendBio = pAPI->Call<ENUM_OPENSSL_BIO_new>((BIO*)nullptr, pMem);
    if (m_pSendBio == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSL_BIO_set_read_write, SSLTrans_bio_mem Send Failed",
                          PTR_TEXT(this));
        // The receive BIO is not attached to the session yet, so it has to be freed here. Clearing
        // the pointer also keeps IsMemoryBIO from reporting a half-made pair.
        pAPI->Call<ENUM_OPENSSL_BIO_free>(0, m_pRecvBio);
        m_pRecvBio = nullptr;
        return FALSE;
    }
    // SSL_set_bio hands both BIOs over to the session and releases those it had, such as the
    // socket BIO from SSL_set_fd. From here on the two members only borrow the BIOs and must not
    // be freed on their own.
    pAPI->SSLTrans_set_bio(m_pSSL, m_pRecvBio, m_pSendBio);
    return TRUE;
}

/* ---------------------------------------------------------------- pass-through slots */

BIO* CSSLTrans::SSLTrans_BIO_new(const BIO_METHOD* pMethod)
{
    // The new BIO belongs to the caller until it is given to a session with SSLTrans_set_bio.
    return API()->Call<ENUM_OPENSSL_BIO_new>((BIO*)nullptr, pMethod);
}

const BIO_METHOD* CSSLTrans::SSLTrans_BIO_s_mem()
{
    return API()->Call<ENUM_OPENSSL_BIO_s_mem>((const BIO_METHOD*)nullptr);
}

void CSSLTrans::SSLTrans_set_bio(SSL* pSSL, BIO* pRead, BIO* pWrite)
{
    // Works on the session passed in and not on m_pSSL, so m_csSession is not taken and m_pRecvBio
    // and m_pSendBio do not change.
    API()->SSLTrans_set_bio(pSSL, pRead, pWrite);
}

int CSSLTrans::SSLTrans_BIO_read(BIO* pBio, void* pBuf, int iLen)
{
    return API()->Call<ENUM_OPENSSL_BIO_read>(0, pBio, pBuf, iLen);
}

int CSSLTrans::SSLTrans_BIO_write(BIO* pBio, const void* pData, int iLen)
{
    return API()->Call<ENUM_OPENSSL_BIO_write>(0, pBio, pData, iLen);
}

// iCloseFlag decides who closes the socket: with BIO_CLOSE it is closed together with the BIO,
// with BIO_NOCLOSE it stays with the caller.
BIO* CSSLTrans::SSLTrans_BIO_new_dgram(VDL_SOCKET iSocket, int iCloseFlag)
{
    return API()->SSLTrans_bio_new_dgram(iSocket, iCloseFlag);
}

// Sets the protocol list on the context, for sessions created from it afterwards. The list is in
// wire form, each name after a length byte: "h2" and "http/1.1" take 1 + 2 + 1 + 8 = 12 bytes.
int CSSLTrans::SSLTrans_CTX_set_alpn_protos(const unsigned char* pProtos, unsigned int uLen)
{
    return m_pSelfCtx == nullptr ? 0 : API()->Call<ENUM_OPENSSL_SSL_CTX_set_alpn_protos>(0, m_pSelfCtx, pProtos, uLen);
}

// Takes the same list format as the context slot but applies to this session alone. It has to come
// after SSLTrans_new and before the handshake, in which the list is sent.
int CSSLTrans::SSLTrans_set_alpn_protos(const unsigned char* pProtos, unsigned int uLen)
{
    VDL_Guard guard(&m_csSession);
    return m_pSSL == nullptr ? 0 : API()->Call<ENUM_OPENSSL_SSL_set_alpn_protos>(0, m_pSSL, pProtos, uLen);
}

// Sets the server name a client sends in its first message, so it has to be called between
// SSLTrans_new and the connect. OpenSSL keeps its own copy of the name. The result is 0 without a
// session or a name.
long CSSLTrans::SSLTrans_set_tlsext_host_name(const char* szHostName)
{
    VDL_Guard guard(&m_csSession);
    if (m_pSSL == nullptr || szHostName == nullptr) {
        return 0;
    }
    return API()->Call<ENUM_OPENSSL_SSL_ctrl>(0L, m_pSSL, SSL_CTRL_SET_TLSEXT_HOSTNAME, (long)TLSEXT_NAMETYPE_host_name,
                                              (void*)szHostName);
}

// The callback is stored in the context and runs inside the server handshake of its sessions, on
// the thread that drives the handshake. pArg must stay valid for as long as such handshakes can
// run.
void CSSLTrans::SSLTrans_CTX_set_alpn_select_cb(SSLTRANS_ALPN_SELECT_CB fnCallBack, void* pArg)
{
    if (m_pSelfCtx != nullptr) {
        API()->CallVoid<ENUM_OPENSSL_SSL_CTX_set_alpn_select_cb>(m_pSelfCtx, fnCallBack, pArg);
    }
}

// Picks the first protocol of the server list that the client offers too. *ppOut then points into
// one of the two lists and is not a copy, so it is valid only as long as they are.
int CSSLTrans::SSLTrans_select_next_proto(unsigned char** ppOut, unsigned char* pbyOutLen, const unsigned char* pServer,
                                          unsigned int uServerLen, const unsigned char* pClient,
                                          unsigned int uClientLen)
{
    return API()->Call<ENUM_OPENSSL_SSL_select_next_proto>(0, ppOut, pbyOutLen, pServer, uServerLen, pClient,
                                                           uClientLen);
}

// Both outputs are cleared first, so the caller reads null and 0 when there is no session or no
// protocol was agreed. The name belongs to the session, has no terminating zero, and must not be
// used after the session is released.
void CSSLTrans::SSLTrans_get0_alpn_selected(const unsigned char** ppData, unsigned int* puLen)
{
    VDL_Guard guard(&m_csSession);
    if (ppData != nullptr) {
        *ppData = nullptr;
    }
    if (puLen != nullptr) {
        *puLen = 0;
    }
    if (m_pSSL != nullptr && ppData != nullptr && puLen != nullptr) {
        API()->CallVoid<ENUM_OPENSSL_SSL_get0_alpn_selected>(m_pSSL, ppData, puLen);
    }
}

// Sets the ciphers for TLS 1.2 and below; TLS 1.3 suites are configured separately in OpenSSL. The
// result is that of the list alone.
int CSSLTrans::SSLTrans_set_cipher_list(const char* szList)
{
    VDL_Guard guard(&m_csSession);
    if (m_pSSL == nullptr) {
        return 0;
    }
    COpenSSLAPI* pAPI = API();
    int iRet = pAPI->Call<ENUM_OPENSSL_SSL_set_cipher_list>(0, m_pSSL, szList);
    // Makes a server choose by its own order and not by the client's. It is applied even when the
    // list was refused.
    pAPI->SSLTrans_ctrl(m_pSSL, OPENSSL_CTRL_OPTIONS, (long)SSL_OP_CIPHER_SERVER_PREFERENCE, nullptr, 0);
    return iRet;
}

// Without a session it returns lDefault, so the caller can choose a value that the command itself
// would not give.
long CSSLTrans::SSLTrans_ctrl(int iCmd, long lArg, void* pArg, long lDefault)
{
    VDL_Guard guard(&m_csSession);
    if (m_pSSL == nullptr) {
        return lDefault;
    }
    return API()->SSLTrans_ctrl(m_pSSL, iCmd, lArg, pArg, lDefault);
}

} // namespace Marlo
