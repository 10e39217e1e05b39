/* TLS links: the client handshake of a dialled connection, the server handshake of an accepted one,
 * and sending and receiving through the link's TLS object in its two modes (the session on the socket,
 * or memory BIOs the link or the asynchronous queue feeds and drains).
 *
 * Ordering: every encryption and the send or post of its records happen under the TLS object's one
 * session lock, which the queue's decryption also takes; so records leave in the order they were made
 * and the session is never driven by two threads at once. */
#include "LinkTCPSSL.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "CoreGlobalCtrlBase.h"
#include "LinkLog.h"
#include "SSLParam.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

namespace Marlo {

namespace {

/* Plaintext per encryption on the memory-BIO path: one record. */
const DWORD TLS_PLAIN_PIECE = 16384;
/* Cipher bytes read off the socket per feed in the thread mode. */
const int TLS_FEED_SIZE = 16384;
/* The ALPN identifier of HTTP/1.1 in wire form. */
const unsigned char TLS_ALPN_HTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Picks the cipher buffer size for a send: 100 bytes of plaintext give 256, 1000 give 2000, and
// 50000 give 32768, because one piece is at most 16384. Doubling leaves room for record headers
// and tags, and the fixed 256 covers short sends, where twice the length would be too little.
DWORD ScratchSize(DWORD uiSendLen)
{
    if (uiSendLen <= 127) {
        return 256;
    }
    DWORD dwPiece = uiSendLen < TLS_PLAIN_PIECE ? uiSendLen : TLS_PLAIN_PIECE;
    return dwPiece * 2;
}

} // namespace

// m_bSelect starts TRUE because a new session holds no plaintext, so the first receive has to wait
// on the socket.
CLinkTCPSSL::CLinkTCPSSL(BOOL bGM)
    : m_bSelect(TRUE), m_bUseH2(FALSE), m_pSSLTrans(nullptr), m_bGM(bGM), m_bAcceptPending(FALSE),
      m_bAcceptFailed(FALSE), m_qwAcceptStart(0)
{
    memset(m_szAlpnSelected, 0, sizeof(m_szAlpnSelected));
}

CLinkTCPSSL::~CLinkTCPSSL()
{
    DestroySSL();
    m_bGM = FALSE;
}

// The queue is told to forget the session before the object is destroyed, or it could go on using
// a dead pointer. The exchange hands the pointer to one caller only, so a repeated call destroys
// nothing twice.
void CLinkTCPSSL::DestroySSL()
{
    m_LinkAsyncIO.SetSSLTrans(nullptr);
    CSSLTransInterface* p = m_pSSLTrans.exchange(nullptr);
    if (p != nullptr) {
        Interim_DestroySSLTrans(p);
    }
}

// Any earlier TLS object is released first, so opening again does not leak one. The protocol
// version comes from m_struExtend, which must be filled in before this call.
BOOL CLinkTCPSSL::CreateSSL()
{
    DestroySSL();
    CSSLTransInterface* p = Interim_CreateSSLTransEx(m_struExtend.dwSSLVersion);
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CLinkTCPSSL::CreateSSL, Interim_CreateSSLTransEx FAILED");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    m_pSSLTrans.store(p);
    return TRUE;
}

// The base class does the common start. Only an accepted connection, ENUM_SERVER_TCP, has its
// server handshake run or prepared from here; a dialled one gets its client handshake in
// DoSSLConnect.
BOOL CLinkTCPSSL::Start(INTER_CONNECT_COND* pConnectCond)
{
    if (pConnectCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::Start, pConnectCond == NULL", LINK_PTR(this));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!CLinkBase::Start(pConnectCond)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::Start, CLinkTCP::Start Failed, m_socket[%d], Addr[%s:%d]", LINK_PTR(this),
                          m_socket.load(), m_szServerIP, m_wServerPort);
        return FALSE;
    }
    if (pConnectCond->dwServerMode != ENUM_SERVER_TCP) {
        CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkTCPSSL::Start, SUCC, m_socket[%d], Addr[%s:%d]", LINK_PTR(this),
                             m_socket.load(), m_szServerIP, m_wServerPort);
        return TRUE;
    }
    if (!DoSSLAccept()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::Start, DoSSLAccept Failed, m_socket[%d], Addr[%s:%d]",
                          LINK_PTR(this), m_socket.load(), m_szServerIP, m_wServerPort);
        // The base start has already succeeded, so the flag is taken back. After this SendData
        // fails with NET_LUM_ORDER_ERROR and RecvData returns FALSE.
        m_bStart = FALSE;
        return FALSE;
    }
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkTCPSSL::Start, SUCC, ENUM_SERVER_TCP, m_socket[%d], Addr[%s:%d]",
                         LINK_PTR(this), m_socket.load(), m_szServerIP, m_wServerPort);
    return TRUE;
}

// The TLS object is made before dialling, so a failure to create it costs no connection. If the
// TCP part fails, the object stays in m_pSSLTrans until the next CreateSSL or the destructor
// releases it.
BOOL CLinkTCPSSL::OpenLink()
{
    if (!CreateSSL()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::OpenLink, Interim_CreateSSLTransEx Failed, m_socket[%d], Addr[%s:%d]",
                          LINK_PTR(this), m_socket.load(), m_szServerIP, m_wServerPort);
        return FALSE;
    }
    if (!CLinkTCP::OpenLink()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::OpenLink, CLinkTCP::OpenLink Failed, m_socket[%d], Addr[%s:%d]",
                          LINK_PTR(this), m_socket.load(), m_szServerIP, m_wServerPort);
        return FALSE;
    }
    if (!DoSSLConnect()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::OpenLink, DoSSLConnect Failed, m_socket[%d], Addr[%s:%d]", LINK_PTR(this),
                          m_socket.load(), m_szServerIP, m_wServerPort);
        return FALSE;
    }
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkTCPSSL::OpenLink, SUCC, m_socket[%d], Addr[%s:%d]", LINK_PTR(this),
                         m_socket.load(), m_szServerIP, m_wServerPort);
    return TRUE;
}

// Runs the client handshake on a socket that is already connected, with an object CreateSSL has
// made. Verification, ALPN and the host name are set before the connect call because the handshake
// uses them from its first message. ChangeConnectType also comes through here to turn an open
// plain connection into a TLS one.
BOOL CLinkTCPSSL::DoSSLConnect()
{
    CSSLTransInterface* p = m_pSSLTrans.load();
    VDL_SOCKET sock = m_socket.load();
    // The session is destroyed before CloseLink runs, so CloseLink finds nothing to shut down. The
    // error is set last, so that the cleanup cannot overwrite it; passing 0 sets none here and
    // leaves the code to the step that failed.
    auto fnFail = [&](int iError) {
        DestroySSL();
        CloseLink();
        if (iError != 0) {
            CoreBase_SetLastError(iError);
        }
        return FALSE;
    };
    if (p == nullptr || !p->SSLTrans_new()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::DoSSLConnect, SSLTrans_new Failed, m_pSSLTrans[0x%X], m_socket[%d]",
                          LINK_PTR(this), LINK_PTR(p), sock);
        return fnFail(NET_LUM_RESOURCE_ERROR);
    }
    const BYTE byMode = m_struExtend.byVerifyMode;
    // The mode is an unsigned byte, so the upper bound alone rejects each unknown value.
    if (byMode > INTER_SSL_VERIFY_CALLBACK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::DoSSLConnect, Invalid byVerifyMode[%d], m_pSSLTrans[0x%X], m_socket[%d]",
                          LINK_PTR(this), byMode, LINK_PTR(p), sock);
        return fnFail(NET_LUM_PARAM_ERROR);
    }
    // A CA file is applied in every mode: with it the server's certificate is checked.
    if (byMode != INTER_SSL_VERIFY_NONE || m_struExtend.pCACertificateFile != nullptr) {
        INTER_SSL_PARAM stParam;
        memset(&stParam, 0, sizeof(stParam));
        stParam.byVerifyMode = byMode;
        // The client's own certificate and key are filled in only when both sides authenticate. In
        // the other modes these fields keep the zeros from the memset.
        if (byMode == INTER_SSL_VERIFY_TWO_WAY) {
            stParam.byCertificateFileType = m_struExtend.byCertificateFileType;
            stParam.byPrivateKeyFileType = m_struExtend.byPrivateKeyFileType;
            stParam.pUserCertificateFile = m_struExtend.pUserCertificateFile;
            stParam.pUserPrivateKeyFile = m_struExtend.pUserPrivateKeyFile;
        }
        stParam.pCACertificateFile = m_struExtend.pCACertificateFile;
        if (!Interim_SetSSLClientParam(p, &stParam, sizeof(stParam))) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLinkTCPSSL::DoSSLConnect, Interim_SetSSLClientParam Failed, m_pSSLTrans[0x%X], "
                              "m_socket[%d]",
                              LINK_PTR(this), LINK_PTR(p), sock);
            return fnFail(0);
        }
    }
    if (m_struExtend.pAlpnProtos != nullptr && m_struExtend.dwAlpnProtosLen != 0 &&
        p->SSLTrans_set_alpn_protos(m_struExtend.pAlpnProtos, m_struExtend.dwAlpnProtosLen) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::DoSSLConnect, SSLTrans_set_alpn_protos Failed, m_pSSLTrans[0x%X], "
                          "m_socket[%d]",
                          LINK_PTR(this), LINK_PTR(p), sock);
        return fnFail(NET_LUM_PARAM_ERROR);
    }
    if (m_struExtend.szSNIHostName[0] != '\0') {
        // A refused host name is logged and does not stop the handshake.
        if (p->SSLTrans_set_tlsext_host_name(m_struExtend.szSNIHostName) == 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CLinkTCPSSL::DoSSLConnect, SSLTrans_set_tlsext_host_name Failed[%s]",
                              m_struExtend.szSNIHostName);
        }
        // The name is also the one the server's certificate must carry whenever it is checked.
        Trans()->SetVerifyHost(m_struExtend.szSNIHostName);
    }
    // The queue learns of the session before the handshake starts. If a later step calls fnFail,
    // DestroySSL takes the pointer back from the queue.
    m_LinkAsyncIO.SetSSLTrans(Trans());
    if (!p->SSLTrans_connect_with_timeout(sock, (int)m_dwConncetTimeout)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::DoSSLConnect, SSLTrans_connect_with_timeout Failed, m_pSSLTrans[0x%X], "
                          "m_socket[%d], m_dwConncetTimeout[%d]",
                          LINK_PTR(this), LINK_PTR(p), sock, (int)m_dwConncetTimeout);
        return fnFail(NET_LUM_SSL_CONNECT_ERROR);
    }
    const unsigned char* pAlpn = nullptr;
    unsigned int uAlpnLen = 0;
    // The selected protocol is a counted byte string with no terminator, so length and content are
    // both compared. "h2" with length 2 gives TRUE; "http/1.1", or no selection with length 0,
    // gives FALSE.
    p->SSLTrans_get0_alpn_selected(&pAlpn, &uAlpnLen);
    m_bUseH2 = (uAlpnLen == 2 && pAlpn != nullptr && memcmp(pAlpn, "h2", 2) == 0) ? TRUE : FALSE;
    // The switch to memory BIOs has to wait until here, because the handshake above runs directly
    // on the socket.
    if (m_struExtend.bSSLBioReadWrite == 1 && !p->SSL_BIO_set_read_write()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::DoSSLConnect, SSL_BIO_set_read_write Failed, m_pSSLTrans[0x%X], "
                          "m_socket[%d]",
                          LINK_PTR(this), LINK_PTR(p), sock);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return TRUE;
}

// Prepares the server side of an accepted connection in one of two ways. Normally the whole
// handshake runs here and blocks the caller for up to INTER_TLS_ACCEPT_TIMEOUT_MS. With
// byAcceptOnRecv set to 1 the session is only made ready, and the handshake advances later as
// received bytes are fed to it.
BOOL CLinkTCPSSL::DoSSLAccept()
{
    CSSLTransInterface* p = m_bGM ? Interim_CreateSSLServerGMEx(m_struExtend.dwSSLVersion, FALSE)
                                  : Interim_CreateSSLServerEx(m_struExtend.dwSSLVersion, FALSE);
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::DoSSLAccept, Interim_CreateSSLServerEx Failed",
                          LINK_PTR(this));
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    m_pSSLTrans.store(p);
    INTER_SSL_PARAM stParam;
    memset(&stParam, 0, sizeof(stParam));
    stParam.byVerifyMode = m_struExtend.byVerifyMode;
    stParam.byCertificateFileType = m_struExtend.byCertificateFileType;
    stParam.byPrivateKeyFileType = m_struExtend.byPrivateKeyFileType;
    stParam.pUserCertificateFile = m_struExtend.pUserCertificateFile;
    stParam.pUserPrivateKeyFile = m_struExtend.pUserPrivateKeyFile;
    stParam.pCACertificateFile = m_struExtend.pCACertificateFile;
    VDL_SOCKET sock = m_socket.load();
    if (!Interim_SetSSLServerParam(p, &stParam, sizeof(stParam))) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::DoSSLAccept, Interim_SetSSLServerParam Failed, m_pSSLTrans[0x%X]",
                          LINK_PTR(this), LINK_PTR(p));
        // The error is read before DestroySSL can change it. A certificate and key error is passed
        // on as it is, so the caller can tell it from other bad settings, which all become
        // NET_LUM_PARAM_ERROR.
        int iError = CoreBase_GetLastError() == NET_LUM_CERT_KEY_ERROR ? NET_LUM_CERT_KEY_ERROR : NET_LUM_PARAM_ERROR;
        DestroySSL();
        CoreBase_SetLastError(iError);
        return FALSE;
    }
    if (!p->SSLTrans_new()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::DoSSLAccept, SSLTrans_new Failed, m_pSSLTrans[0x%X]",
                          LINK_PTR(this), LINK_PTR(p));
        // The same rule as above, except that other failures are reported as
        // NET_LUM_RESOURCE_ERROR.
        int iError =
            CoreBase_GetLastError() == NET_LUM_CERT_KEY_ERROR ? NET_LUM_CERT_KEY_ERROR : NET_LUM_RESOURCE_ERROR;
        DestroySSL();
        CoreBase_SetLastError(iError);
        return FALSE;
    }
    if (m_struExtend.byAcceptOnRecv == 1) {
        if (!Trans()->PrepareAcceptOnRecv(sock)) {
            DestroySSL();
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            return FALSE;
        }
        // The start time and the cleared failure flag are stored before m_bAcceptPending is
        // raised, because other methods read m_qwAcceptStart only once that flag is set. The queue
        // gets the session last, when it is ready to be fed.
        m_qwAcceptStart = VDL_GetTimeTick();
        m_bAcceptFailed = FALSE;
        m_bAcceptPending = TRUE;
        m_LinkAsyncIO.SetSSLTrans(Trans());
        // TRUE here means only that the handshake can begin. GetHandshakeState tells how it ends.
        return TRUE;
    }
    m_LinkAsyncIO.SetSSLTrans(Trans());
    if (!p->SSLTrans_accept_with_timeout(sock, INTER_TLS_ACCEPT_TIMEOUT_MS)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::DoSSLAccept, SSLTrans_accept Failed, m_pSSLTrans[0x%X], m_socket[%d]",
                          LINK_PTR(this), LINK_PTR(p), sock);
        DestroySSL();
        CoreBase_SetLastError(NET_LUM_NETWORK_CONNECT_ERROR);
        return FALSE;
    }
    return TRUE;
}

// Works out the state afresh on each call from the flags, the session and the clock. Failure is
// tested first, so a session that broke after a completed handshake reports failed, not done.
DWORD CLinkTCPSSL::GetHandshakeState()
{
    CSSLTrans* pTrans = Trans();
    if (m_bAcceptFailed || (pTrans != nullptr && pTrans->IsSessionBroken())) {
        return INTER_TLS_HANDSHAKE_FAILED;
    }
    if (pTrans == nullptr) {
        // Without a TLS object, a deferred accept has lost its session and counts as failed. Any
        // other link has simply not started its handshake.
        return m_bAcceptPending ? INTER_TLS_HANDSHAKE_FAILED : INTER_TLS_HANDSHAKE_PENDING;
    }
    // The time limit applies only to a deferred accept that is still unfinished. A client
    // handshake or a blocking accept carries its own timeout, and a finished handshake does not
    // expire.
    if (!m_bAcceptPending || pTrans->IsHandshakeDone()) {
        return pTrans->IsHandshakeDone() ? INTER_TLS_HANDSHAKE_DONE : INTER_TLS_HANDSHAKE_PENDING;
    }
    // Expiry is only reported here; m_bAcceptFailed is left alone. RecvData is the method that
    // turns an expired handshake into a lasting failure.
    return VDL_GetTimeTick() - m_qwAcceptStart >= INTER_TLS_ACCEPT_TIMEOUT_MS ? INTER_TLS_HANDSHAKE_EXPIRED
                                                                              : INTER_TLS_HANDSHAKE_PENDING;
}

/* ---------------------------------------------------------------- sending */

int CLinkTCPSSL::SendThroughBIO(const char* pSendBuf, DWORD uiSendLen, int iTimeOut, BOOL bAsync)
{
    // Encrypts into a scratch buffer and sends the records through the queue or from this thread.
    // The session must exist, which SendData has checked. The result is all or nothing, uiSendLen
    // or -1, though with -1 some earlier records may already have gone out.
    CSSLTrans* pTrans = Trans();
    DWORD dwScratch = ScratchSize(uiSendLen);
    char* pScratch = static_cast<char*>(CoreBase_NewArray(dwScratch));
    if (pScratch == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::SendData, New pSendBufSSL Failed, nSendBufSSL[%d], m_LinkAsyncIO[0x%X]",
                          LINK_PTR(this), (int)dwScratch, LINK_PTR(&m_LinkAsyncIO));
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    memset(pScratch, 0, dwScratch);
    // Passes on one stretch of cipher bytes. A short direct send counts as failure, because the
    // peer cannot decrypt a record with a part missing.
    auto fnOut = [&](int iLen) {
        if (bAsync) {
            return m_LinkAsyncIO.SendData(pScratch, (UINT)iLen);
        }
        CSocketUse use(m_iSendInUse);
        return CoreBase_SplittingSendWithTimeout(m_socket.load(), pScratch, iLen, iTimeOut) == iLen ? TRUE : FALSE;
    };
    int iResult = (int)uiSendLen;
    {
        // The lock is held across all pieces, so the data of one call stays together and another
        // sender cannot put its records in the middle. It also covers the timed send, so
        // decryption on this session waits while a slow peer holds the send up.
        VDL_Guard guard(pTrans->GetSessionLock());
        for (DWORD dwDone = 0; dwDone < uiSendLen && iResult >= 0;) {
            // A send of 40000 bytes is cut into pieces of 16384, 16384 and 7232.
            DWORD dwPiece = uiSendLen - dwDone < TLS_PLAIN_PIECE ? uiSendLen - dwDone : TLS_PLAIN_PIECE;
            int iCipher = pTrans->SSLTrans_write_with_BIO(pSendBuf + dwDone, (int)dwPiece, pScratch, (int)dwScratch);
            // A piece of plaintext always yields some cipher bytes, so a result of 0 is as much a
            // failure as a negative one.
            if (iCipher < 1) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[0x%X]CLinkTCPSSL::SendData, SSLTrans_write_with_BIO, iSendLenSSL[%d] < 0, "
                                  "m_LinkAsyncIO[0x%X]",
                                  LINK_PTR(this), iCipher, LINK_PTR(&m_LinkAsyncIO));
                iResult = -1;
                break;
            }
            // A record larger than the scratch buffer comes out in several pieces, all before the next.
            for (; iCipher > 0; iCipher = pTrans->TakeCipher(pScratch, (int)dwScratch)) {
                if (!fnOut(iCipher)) {
                    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                      "[0x%X]CLinkTCPSSL::SendData, Failed, iSendLenSSL[%d], m_LinkAsyncIO[0x%X]",
                                      LINK_PTR(this), iCipher, LINK_PTR(&m_LinkAsyncIO));
                    CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
                    iResult = -1;
                    // This leaves only the inner loop. The outer one then stops because its
                    // condition tests iResult.
                    break;
                }
            }
            dwDone += dwPiece;
        }
    }
    CoreBase_DelArray(pScratch);
    if (iResult >= 0) {
        CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkTCPSSL::SendData, iSendLenSSL[%d], m_LinkAsyncIO[0x%X]",
                             LINK_PTR(this), iResult, LINK_PTR(&m_LinkAsyncIO));
    }
    return iResult;
}

// Chooses the path by the state of the session: memory BIOs go through SendThroughBIO, and a
// session on the socket writes by itself with the timeout. Without a TLS object nothing is sent
// and the call fails, so plaintext cannot leave by this route.
int CLinkTCPSSL::SendData(const char* pSendBuf, DWORD uiSendLen, int iTimeOut)
{
    if (!m_bStart) {
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return -1;
    }
    if (pSendBuf == nullptr || uiSendLen > (DWORD)INT_MAX) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::SendData, NULL == pSendBuf, m_socket[%d]",
                          LINK_PTR(this), m_socket.load());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    if (iTimeOut == 0) {
        iTimeOut = (int)m_dwSendTimeout.load();
    }
    if (iTimeOut == 0) {
        iTimeOut = INTER_LINK_DEFAULT_SEND_TIMEOUT;
    }
    int iResult = -1;
    CSSLTrans* pTrans = Trans();
    // An empty send succeeds without touching the session, but only where there is one. Without
    // it, iResult stays -1 and the call ends as a failure.
    if (pTrans != nullptr && uiSendLen == 0) {
        return 0;
    }
    if (pTrans != nullptr && pTrans->IsMemoryBIO()) {
        // The queue is used only when the link is bound to it and the queue has a valid socket.
        // Otherwise the same records are sent directly from this thread.
        BOOL bAsync = m_bBindSocket.load() && m_LinkAsyncIO.IsValidSocket();
        iResult = SendThroughBIO(pSendBuf, uiSendLen, iTimeOut, bAsync);
    } else if (pTrans != nullptr) {
        CSocketUse use(m_iSendInUse);
        iResult = pTrans->SSLTrans_write_with_timeout(m_socket.load(), pSendBuf, (int)uiSendLen, iTimeOut);
    }
    // A short count is returned unchanged but still sets the send error, so the caller has to
    // compare the result with the length it asked for.
    if (iResult != (int)uiSendLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCPSSL::SendData, Failed, iSendLen[%d] != dwSendLen[%d], m_socket[%d], "
                          "syserror[%d]",
                          LINK_PTR(this), iResult, (int)uiSendLen, m_socket.load(), CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
    }
    return iResult;
}

/* ---------------------------------------------------------------- receiving */

BOOL CLinkTCPSSL::FlushCipherSync(CSSLTrans* pTrans, int iTimeOut)
{
    // Taking the cipher bytes and sending them happen under one hold of the lock. If it were
    // released in between, SendThroughBIO could send newer records ahead of these.
    VDL_Guard guard(pTrans->GetSessionLock());
    char szCipher[4096];
    // Drains at most 4096 bytes at a time until the session has no output left. With nothing
    // pending the loop does not run and the result is TRUE.
    for (int iLen = pTrans->TakeCipher(szCipher, sizeof(szCipher)); iLen > 0;
         iLen = pTrans->TakeCipher(szCipher, sizeof(szCipher))) {
        CSocketUse use(m_iSendInUse);
        if (CoreBase_SplittingSendWithTimeout(m_socket.load(), szCipher, iLen, iTimeOut) != iLen) {
            return FALSE;
        }
    }
    return TRUE;
}

int CLinkTCPSSL::ReadThroughBIO(CSSLTrans* pTrans, char* pRecvBuf, DWORD uiBufSize, BOOL* pbSelect)
{
    // The result and errno together tell the receive loop what happened. A positive value is
    // plaintext, 0 with EAGAIN means nothing readable yet, 0 with errno 0 means the connection or
    // session has ended, and -1 is a socket or send error.
    int iSize = uiBufSize > (DWORD)INT_MAX ? INT_MAX : (int)uiBufSize;
    // Plaintext the session still holds comes first, without touching the socket.
    int iFlag = 1;
    int iRet = pTrans->SSLTrans_read_with_BIO(nullptr, 0, pRecvBuf, iSize, &iFlag);
    // The socket is read only when the session gave no plaintext and is still usable, and at most
    // once per call.
    if (iRet <= 0 && !pTrans->IsSessionBroken()) {
        char szCipher[TLS_FEED_SIZE];
        int iRecv = VDL_Recv(m_socket.load(), szCipher, sizeof(szCipher));
        if (iRecv < 0) {
            if (VDL_GetSystemLastError() != VDL_EWOULDBLOCK) {
                return -1;
            }
            *pbSelect = TRUE;
            // DoRecvForRealRecv takes a zero result without a would-block error for a closed
            // connection, so errno is set right before returning.
            errno = EAGAIN;
            return 0;
        }
        if (iRecv == 0) {
            // The peer has closed its side. Clearing errno keeps an old EAGAIN from making this
            // look like a read to be tried again.
            errno = 0;
            return 0;
        }
        iFlag = 0;
        // One feed need not complete a record. A full record of 16384 plaintext bytes is longer
        // than TLS_FEED_SIZE once its header and tag are added, so its first feed yields no
        // plaintext and a later call brings the rest.
        iRet = pTrans->SSLTrans_read_with_BIO(szCipher, iRecv, pRecvBuf, iSize, &iFlag);
    }
    // Handshake flights and alerts the feed produced go out before anything else is read.
    if (!FlushCipherSync(pTrans, INTER_LINK_DEFAULT_SEND_TIMEOUT)) {
        return -1;
    }
    if (iRet > 0) {
        *pbSelect = FALSE; // more may be waiting in the session
        return iRet;
    }
    // This test comes after the flush, so an alert made by the broken session has been sent before
    // the link reports its end.
    if (pTrans->IsSessionBroken()) {
        errno = 0;
        return 0;
    }
    *pbSelect = FALSE; // the rest of what came may already be in the socket; the next read polls it
    errno = EAGAIN;
    return 0;
}

// Reads plaintext in the mode the session is in and remembers whether the next read has to wait
// for the socket. The receive loop calls it once per pass.
int CLinkTCPSSL::ReadThroughSSL(char* pRecvBuf, DWORD uiBufSize, BOOL* pbSelect)
{
    CSSLTrans* pTrans = Trans();
    if (pTrans == nullptr || pRecvBuf == nullptr || pbSelect == nullptr) {
        return -1;
    }
    int iRet;
    if (pTrans->IsMemoryBIO()) {
        iRet = ReadThroughBIO(pTrans, pRecvBuf, uiBufSize, pbSelect);
    } else {
        iRet = pTrans->SSLTrans_read(pRecvBuf, uiBufSize, pbSelect);
    }
    // The loop looks at the system error after this returns, so it is saved around the store to
    // m_bSelect. Keeping that flag in the link carries it over to the next RecvData: with
    // plaintext left in the session, that call starts reading without a select.
    int iSaved = errno;
    m_bSelect = *pbSelect;
    errno = iSaved;
    return iRet;
}

// Returns TRUE for a timeout as well as for data, so the caller has to look at the last error and
// *piRecvLen to tell them apart. While a deferred handshake is running, this call also drives it
// and enforces its time limit.
BOOL CLinkTCPSSL::RecvData(char* pRecvBuf, DWORD uiBufSize, int* piRecvLen, DWORD dwTimeOut, BOOL bReturnOnData)
{
    if (!m_bStart) {
        return FALSE;
    }
    // On a bound link the queue does the receiving. A direct read here would take cipher bytes
    // away from it and leave its session with gaps.
    if (m_bBindSocket) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::RecvData, m_bBindSocket is True", LINK_PTR(this));
        return FALSE;
    }
    if (pRecvBuf == nullptr || uiBufSize == 0) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // A zero timeout falls back to the link's setting, and if that is zero too, to the global one.
    if (dwTimeOut == 0) {
        dwTimeOut = m_dwRecvTimeout;
    }
    if (dwTimeOut == 0) {
        dwTimeOut = GetCoreGlobalCtrl()->GetRecvTimeOut();
    }
    // A handshake still running bounds the wait; one past its time ends the link.
    BOOL bHandshaking = m_bAcceptPending.load() && GetHandshakeState() != INTER_TLS_HANDSHAKE_DONE;
    if (bHandshaking) {
        UINT64 qwUsed = VDL_GetTimeTick() - m_qwAcceptStart;
        if (qwUsed >= INTER_TLS_ACCEPT_TIMEOUT_MS) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::RecvData, Handshake Timeout, m_socket[%d]",
                              LINK_PTR(this), m_socket.load());
            // The flag makes the failure last: from now on GetHandshakeState reports failed
            // whatever the clock says.
            m_bAcceptFailed = TRUE;
            CoreBase_SetLastError(NET_LUM_NETWORK_CONNECT_ERROR);
            return FALSE;
        }
        // The shorter wait wins. With 3000 ms left for the handshake, a request for 5000 ms waits
        // 3000, while one for 1000 ms stays as it is. The subtraction cannot go below zero because
        // the check above has already returned in that case.
        DWORD dwLeft = (DWORD)(INTER_TLS_ACCEPT_TIMEOUT_MS - qwUsed);
        dwTimeOut = dwTimeOut < dwLeft ? dwTimeOut : dwLeft;
    }
    int iRecvLen = 0;
    DWORD dwRet;
    {
        CSocketUse use(m_iRecvInUse);
        VDL_SOCKET sock = m_socket.load();
        // The loop gets a copy of the flag and uses it only in its timeout log line.
        BOOL bCloseSocket = m_bCloseSocket.load();
        // The link passes itself so that the loop reads through ReadThroughSSL, and m_bSelect
        // carries the wait decision left by the previous read.
        dwRet = DoRecvForRealRecv(&sock, pRecvBuf, uiBufSize, &iRecvLen, dwTimeOut, nullptr, nullptr, &bCloseSocket,
                                  this, bReturnOnData, INTER_RECV_MODE_TLS, m_bSelect.load());
    }
    if (piRecvLen != nullptr) {
        *piRecvLen = iRecvLen;
    }
    // A timeout has two meanings during a handshake. If the caller's own shorter wait ran out, it
    // stays an ordinary timeout and the call can be repeated. If the handshake limit is reached,
    // the link has failed. The state is asked again because the handshake may have finished during
    // this very receive.
    if (bHandshaking && dwRet == NET_LUM_NETWORK_RECV_TIMEOUT && GetHandshakeState() != INTER_TLS_HANDSHAKE_DONE &&
        VDL_GetTimeTick() - m_qwAcceptStart >= INTER_TLS_ACCEPT_TIMEOUT_MS) {
        m_bAcceptFailed = TRUE;
        dwRet = NET_LUM_NETWORK_CONNECT_ERROR;
    }
    CoreBase_SetLastError((int)dwRet);
    if (dwRet == NET_LUM_NOERROR || dwRet == NET_LUM_NETWORK_RECV_TIMEOUT) {
        return TRUE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "[0x%X]CLinkTCPSSL::RecvData, DoRealRecvEx Failed, dwRet[%d], m_socket[%d], m_bCloseSocket[%d], "
                      "m_bSelect[%d], dwTimeout[%d]",
                      LINK_PTR(this), (int)dwRet, m_socket.load(), m_bCloseSocket.load(), m_bSelect.load(),
                      (int)dwTimeOut);
    return FALSE;
}

// Moves an existing session to memory BIOs on request, and does nothing when there is no TLS
// object. SendData, ReadThroughSSL and CloseLink each ask IsMemoryBIO on every call, so they need
// no other notice of the change.
void CLinkTCPSSL::SetSSLBioReadWrite()
{
    CSSLTransInterface* p = m_pSSLTrans.load();
    if (p != nullptr) {
        p->SSL_BIO_set_read_write();
    }
}

// Closes the connection but keeps the TLS object, which is freed only through DestroySSL.
void CLinkTCPSSL::CloseLink()
{
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkTCPSSL::CloseLink, m_socket[%d], Addr[%s:%d]", LINK_PTR(this),
                         m_socket.load(), m_szServerIP, m_wServerPort);
    // A session on the socket says goodbye while the descriptor is still this link's: once closed, the
    // number may already belong to another connection.
    CSSLTrans* pTrans = Trans();
    // A session on memory BIOs is left out because its closing alert would only land in the output
    // buffer, not on the socket.
    if (pTrans != nullptr && !pTrans->IsMemoryBIO()) {
        pTrans->SSLTrans_shutdown();
    }
    CLinkBase::CloseLink();
}

// Answers the two TLS questions itself and passes other codes to the base class. The output size
// must be exactly that of a DWORD; a larger buffer is refused too.
BOOL CLinkTCPSSL::GetLinkParam(DWORD dwCode, const void* lpIn, DWORD dwInLen, void* lpOut, DWORD dwOutLen)
{
    if (dwCode == INTER_LINK_PARAM_USE_H2 || dwCode == INTER_LINK_PARAM_TLS_HANDSHAKE) {
        if (lpOut == nullptr || dwOutLen != sizeof(DWORD)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLinkTCPSSL::GetLinkParam, Invalid Param, lpOut[0x%X], lpInOutLen[%d]",
                              LINK_PTR(this), LINK_PTR(lpOut), (int)dwOutLen);
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        DWORD dwValue = dwCode == INTER_LINK_PARAM_USE_H2 ? (DWORD)m_bUseH2.load() : GetHandshakeState();
        // Copying bytes lets the caller pass a buffer of any alignment.
        memcpy(lpOut, &dwValue, sizeof(dwValue));
        return TRUE;
    }
    return CLinkBase::GetLinkParam(dwCode, lpIn, dwInLen, lpOut, dwOutLen);
}

// Chooses the application protocol for an accepted connection, with the link as pArg. The link's
// configured list is tried first and HTTP/1.1 second, so a client that offers both "h2" and
// "http/1.1" to a link without a list gets HTTP/1.1 and m_bUseH2 stays FALSE.
int CLinkTCPSSL::AlpnSelectCallback(SSL* /*pSSL*/, const unsigned char** ppOut, unsigned char* pbyOutLen,
                                    const unsigned char* pIn, unsigned int uInLen, void* pArg)
{
    CLinkTCPSSL* pThis = static_cast<CLinkTCPSSL*>(pArg);
    if (pThis == nullptr) {
        return SSL_TLSEXT_ERR_OK;
    }
    CSSLTransInterface* p = pThis->m_pSSLTrans.load();
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CLinkTCPSSL::AlpnSelectCallback, pThis == NULL");
        return SSL_TLSEXT_ERR_NOACK;
    }
    const INTER_LINK_EXTEND& stExt = pThis->m_struExtend;
    unsigned char* pSelected = nullptr;
    unsigned char byLen = 0;
    // The selected name may point into the client's offer, which lasts no longer than the
    // handshake step. Copying it into the link gives the TLS library a pointer that remains valid
    // after the callback returns.
    auto fnKeep = [&]() {
        memset(pThis->m_szAlpnSelected, 0, sizeof(pThis->m_szAlpnSelected));
        memcpy(pThis->m_szAlpnSelected, pSelected, byLen);
        *ppOut = reinterpret_cast<const unsigned char*>(pThis->m_szAlpnSelected);
        *pbyOutLen = byLen;
    };
    // A match in the configured list is what marks the connection as HTTP/2 here. The matched name
    // itself is not compared, unlike in DoSSLConnect.
    if (stExt.pAlpnProtos != nullptr && stExt.dwAlpnProtosLen != 0 &&
        p->SSLTrans_select_next_proto(&pSelected, &byLen, stExt.pAlpnProtos, stExt.dwAlpnProtosLen, pIn, uInLen) ==
            OPENSSL_NPN_NEGOTIATED) {
        p->SSLTrans_CTX_set_cipher_list(CCoreGlobalCtrlBase::GetCipherList());
        p->SSLTrans_CTX_set_ecdhparam();
        fnKeep();
        pThis->m_bUseH2 = TRUE;
        return SSL_TLSEXT_ERR_OK;
    }
    // Cleared before the second try, so both an HTTP/1.1 match and no match at all leave the flag
    // FALSE.
    pThis->m_bUseH2 = FALSE;
    if (p->SSLTrans_select_next_proto(&pSelected, &byLen, TLS_ALPN_HTTP11, sizeof(TLS_ALPN_HTTP11), pIn, uInLen) ==
        OPENSSL_NPN_NEGOTIATED) {
        fnKeep();
        return SSL_TLSEXT_ERR_OK;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::AlpnSelectCallback, SSLTrans_select_next_proto, Failed",
                      LINK_PTR(pThis));
    // This answer does not abort the handshake: it goes on with no application protocol agreed.
    return SSL_TLSEXT_ERR_NOACK;
}

/* ---------------------------------------------------------------- CLinkTCPTLS */

CLinkTCPTLS::CLinkTCPTLS() : m_bTLSActive(FALSE) {}

CLinkTCPTLS::~CLinkTCPTLS() {}

// Opens only the TCP connection and deliberately bypasses CLinkTCPSSL::OpenLink. The link carries
// plaintext until ChangeConnectType is called.
BOOL CLinkTCPTLS::OpenLink()
{
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkTCPTLS::OpenLink, m_socket[%d], Addr[%s:%d]", LINK_PTR(this),
                         m_socket.load(), m_szServerIP, m_wServerPort);
    return CLinkTCP::OpenLink();
}

// Upgrades the open connection to TLS in place, so the socket must already be connected. The flag
// is set first and is not taken back on failure: later sends then find no TLS object and fail, and
// do not fall back to plaintext. A failed handshake also closes the link.
BOOL CLinkTCPTLS::ChangeConnectType()
{
    m_bTLSActive = TRUE;
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkTCPTLS::ChangeConnectType, m_socket[%d], Addr[%s:%d]",
                         LINK_PTR(this), m_socket.load(), m_szServerIP, m_wServerPort);
    if (!CreateSSL()) {
        return FALSE;
    }
    return DoSSLConnect();
}

// The flag alone decides the route. Before the upgrade this is the plain TCP send with its queues,
// afterwards the encrypting one.
int CLinkTCPTLS::SendData(const char* pSendBuf, DWORD uiSendLen, int iTimeOut)
{
    return m_bTLSActive ? CLinkTCPSSL::SendData(pSendBuf, uiSendLen, iTimeOut)
                        : CLinkTCP::SendData(pSendBuf, uiSendLen, iTimeOut);
}

// Receiving switches on the same flag as sending, so both directions change over together.
BOOL CLinkTCPTLS::RecvData(char* pRecvBuf, DWORD uiBufSize, int* piRecvLen, DWORD dwTimeOut, BOOL bReturnOnData)
{
    return m_bTLSActive ? CLinkTCPSSL::RecvData(pRecvBuf, uiBufSize, piRecvLen, dwTimeOut, bReturnOnData)
                        : CLinkBase::RecvData(pRecvBuf, uiBufSize, piRecvLen, dwTimeOut, bReturnOnData);
}

} // namespace Marlo
