/* The KDW-over-DTLS server link. The road of a datagram: the receive thread relays it into the route of
 * its device when there is one; otherwise the cookie gate answers a hello without a valid cookie
 * from the listening socket, drops anything else, and only an admitted hello makes a route, claims a
 * peer entry and starts a handshake job. What a session writes leaves through its route and the
 * listening socket.
 *
 * Locking: m_csMapLock guards m_mapPeer and each entry's state moves (claim, release, generation).
 * An entry's mutex serialises everything done with its session (listen, accept, read, write, free);
 * the owner's callback runs without it. One read job at most runs per entry (iJob), so the events of
 * one device reach the owner in the order they came. */
#include "ServerLinkKDWDTLS.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "DatagramBatch.h"
#include "DtlsCookieGate.h"
#include "SSLParam.h"
#include "SSLTrans.h"
#include "SSLTransInterface.h"
#include "Utils_Assert.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

namespace Marlo {

namespace {

// These two hold for the whole process and are read at the time of use, so a change also reaches
// links that are already running: the handshake limit when an accept job starts, the idle limit at
// the next sweep.
std::atomic<DWORD> g_dwHandshakeTimeOut{INTER_DTLS_HANDSHAKE_TIMEOUT};
std::atomic<DWORD> g_dwIdleTimeOut{INTER_DTLS_IDLE_TIMEOUT};

/* The process-wide cookie secret, and the device each session's cookie is made for (the session
 * itself only sees its loopback route). */
CDtlsCookieGate g_gate;
// Guards the map below and also the drawing of the gate's secret in OpenLink.
VDL_Mutex g_mutexCookie;
// Keyed by the session's address in memory. An entry must go before its session is freed, since a
// later session may be given the same address and would then find the wrong device.
std::map<const SSL*, VDL_SOCKADDR> g_mapCookiePeer;

/* Records read per job before the job makes room for other devices. */
const int DTLS_READS_PER_JOB = 64;
/* The handshake waits on its socket at most this long per call, to see the stop flag and deadline. */
const DWORD DTLS_HANDSHAKE_WAIT_MS = 200;
// Least time between two idle sweeps. The sweep runs on the receive thread between waits of up to
// 200 ms, so on a quiet link it comes roughly every 1000 to 1200 ms.
const DWORD DTLS_SWEEP_MS = 1000;
/* A route's socket holds a burst of the device's datagrams until its worker reads them. */
const int DTLS_ROUTE_RECV_BUFFER = 1 << 20;
const DWORD OPENSSL_1_1_1A = 0x1010101F;
const int DTLS_CTRL_LISTEN_CMD = 75;

// Stores a copy of the address, so the caller's structure need not outlive the call.
void RegisterCookiePeer(const SSL* pSSL, const VDL_SOCKADDR* pDevice)
{
    VDL_Guard guard(&g_mutexCookie);
    g_mapCookiePeer[pSSL] = *pDevice;
}

void UnregisterCookiePeer(const SSL* pSSL)
{
    VDL_Guard guard(&g_mutexCookie);
    g_mapCookiePeer.erase(pSSL);
}

// Copies the address out under the lock, so the cookie callbacks can go on using it after the lock
// is gone, even if the map changes.
BOOL CookiePeerOf(const SSL* pSSL, VDL_SOCKADDR* pDevice)
{
    VDL_Guard guard(&g_mutexCookie);
    auto it = g_mapCookiePeer.find(pSSL);
    if (it == g_mapCookiePeer.end()) {
        return FALSE;
    }
    *pDevice = it->second;
    return TRUE;
}

// Builds the text key of a device, its address and port joined by a colon. A failed conversion
// gives an empty key, which ClaimPeer refuses. SendData builds its lookup key in the same form, so
// the two formats must change together.
std::string KeyOf(const VDL_SOCKADDR* pDevice)
{
    char szIP[64] = {0};
    if (pDevice == nullptr || VDL_GetAddrStringEx(pDevice, szIP, sizeof(szIP)) != VDL_OK || szIP[0] == '\0') {
        return "";
    }
    char szKey[96];
    snprintf(szKey, sizeof(szKey), "%s:%d", szIP, (int)VDL_GetAddrPort(pDevice));
    return szKey;
}

// Splits milliseconds into the seconds and microseconds a timeval needs: 200 becomes 0 s and
// 200000 us, 1500 becomes 1 s and 500000 us.
void SetBioTimeOut(BIO* pBio, DWORD dwMs)
{
    struct timeval tv;
    tv.tv_sec = (time_t)(dwMs / 1000);
    tv.tv_usec = (suseconds_t)((dwMs % 1000) * 1000);
    COpenSSLAPI::GetInstance()->Call<ENUM_OPENSSL_BIO_ctrl>(0L, pBio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0L, &tv);
}

} // namespace

/* A job of the DTLS pool: made by the poster, freed by the worker. */
struct CServerLinkKDWDTLS::INTER_DTLS_LINK_MSG {
    // A plain pointer that does not keep the link alive, so the pool has to be shut down before
    // the link goes away.
    CServerLinkKDWDTLS* pServer;
    int32_t iType; /* 0 accept job, 1 read job */
    // Index into m_pPeers without a generation: the entry may have changed hands while the job was
    // queued, so the worker checks the entry's state again under its mutex.
    int32_t iEntry;
};

// Zero brings back the built-in default and does not mean "no limit".
void CServerLinkKDWDTLS::SetHandshakeTimeOut(DWORD dwMs)
{
    g_dwHandshakeTimeOut.store(dwMs != 0 ? dwMs : INTER_DTLS_HANDSHAKE_TIMEOUT);
}

// As with the handshake limit, zero restores the default, so idle removal cannot be switched off
// this way.
void CServerLinkKDWDTLS::SetIdleTimeOut(DWORD dwMs)
{
    g_dwIdleTimeOut.store(dwMs != 0 ? dwMs : INTER_DTLS_IDLE_TIMEOUT);
}

// The pool's stop flag starts at 1, so PostJob refuses work until Start has created a pool.
CServerLinkKDWDTLS::CServerLinkKDWDTLS()
    : m_hPool(nullptr), m_bPoolStop(1), m_pSSLTrans(nullptr), m_pPeers(new PEER[INTER_DTLS_PEER_NUM]),
      m_dwOpenSSLVersion(0), m_qwLastSweep(0), m_qwHelloVerify(0), m_qwAdmit(0), m_qwGateDrop(0), m_qwSessionsMade(0),
      m_qwHandshakeFailed(0)
{
    memset(&m_struLocal, 0, sizeof(m_struLocal));
}

CServerLinkKDWDTLS::~CServerLinkKDWDTLS()
{
    // The pool goes first because its workers use the routes and the sessions. The sessions are
    // then freed before the context they were made from.
    StopPool();
    m_pServerRoute.reset();
    FreeAllPeers();
    if (m_pSSLTrans != nullptr) {
        Interim_DestroySSLTrans(m_pSSLTrans);
        m_pSSLTrans = nullptr;
    }
}

BOOL CServerLinkKDWDTLS::Start(UINT64 qwStartParam)
{
    // The flag is cleared and the pool created before the base start, because the receive thread
    // begins inside that start and may post a handshake job straight away.
    m_bPoolStop.store(0);
    m_hPool = VDL_ThreadPoolFlex_Create(INTER_DTLS_POOL_THREADS, INTER_DTLS_POOL_IDLE_MS, DTLSThreadPoolProcess,
                                        INTER_DTLS_POOL_STACK);
    if (m_hPool == nullptr) {
        m_bPoolStop.store(1);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CServerLinkKDWDTLS::Start, VDL_ThreadPoolFlex_Create Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    if (!CServerLinkKDW::Start(qwStartParam)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkKDWDTLS::Start, CServerLinkKDW::Start Failed");
        // OpenLink may already have shut the pool down through CloseLink on its failure path; the
        // second call then finds a null handle and does nothing more.
        StopPool();
        return FALSE;
    }
    // A version that cannot be read does not fail the start. The stored value is then 0, which
    // RunHandshake treats like a recent library.
    DWORD dwVersion = 0;
    if (!COpenSSLAPI::GetInstance()->GetOpenSSLVersion(&dwVersion)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkKDWDTLS::Start, GetOpenSSLVersion Failed");
    }
    m_dwOpenSSLVersion.store(dwVersion);
    return TRUE;
}

// The flag is raised before the pool is destroyed, so that running jobs leave their loops and
// PostJob takes no new work. Callers go on to stop routes or free sessions, so they count on no
// worker running once this returns. The null handle makes a repeated call harmless.
void CServerLinkKDWDTLS::StopPool()
{
    m_bPoolStop.store(1);
    if (m_hPool != nullptr) {
        VDL_ThreadPoolFlex_Destroy(m_hPool);
        m_hPool = nullptr;
    }
}

BOOL CServerLinkKDWDTLS::Stop()
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkKDWDTLS::Stop", GetIndex());
    /* workers in a handshake see the flag within one wait on their socket */
    m_bPoolStop.store(1);
    // Ends the receive thread and then closes the link, which also shuts the pool down. The
    // sessions are freed after that, when neither the receive thread nor a worker can be using
    // them.
    BOOL bRet = CServerLinkKDW::Stop();
    FreeAllPeers();
    return bRet;
}

void CServerLinkKDWDTLS::CloseLink()
{
    /* the receive thread has ended; the workers go first, since they read and write the routes */
    StopPool();
    // There is no route object when OpenLink failed before making one. This method also runs more
    // than once during a stop, so its steps must bear being repeated.
    if (m_pServerRoute) {
        m_pServerRoute->Stop();
    }
    CServerLinkKDW::CloseLink();
}

// Builds the server context from the settings TakeStartCond copied. On failure m_pSSLTrans is null
// again, so the next attempt to open the link starts afresh.
BOOL CServerLinkKDWDTLS::CreateSSLCTX()
{
    m_pSSLTrans = Interim_CreateSSLServerEx(m_struExtend.dwSSLVersion, TRUE);
    if (m_pSSLTrans == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkKDWDTLS::CreateSSLCTX, Interim_CreateSSLServerEx Failed, dwSSLVersion[%d]",
                          GetIndex(), (int)m_struExtend.dwSSLVersion);
        return FALSE;
    }
    INTER_SSL_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.byVerifyMode = m_struExtend.byVerifyMode;
    struParam.byCertificateFileType = m_struExtend.byCertificateFileType;
    struParam.byPrivateKeyFileType = m_struExtend.byPrivateKeyFileType;
    struParam.pUserCertificateFile = m_struExtend.pUserCertificateFile;
    struParam.pUserPrivateKeyFile = m_struExtend.pUserPrivateKeyFile;
    /* the CA file is what a device certificate is checked against; without it none passes */
    struParam.pCACertificateFile = m_struExtend.pCACertificateFile;
    // Mode 0 turns OpenSSL's session cache off, so the context does not collect finished sessions
    // for later resumption.
    m_pSSLTrans->SSLTrans_CTX_ctrl(SSL_CTRL_SET_SESS_CACHE_MODE, 0, nullptr);
    if (!Interim_SetSSLServerParam(m_pSSLTrans, &struParam, sizeof(struParam))) {
        int iCertError = 0;
        // The reason is read before the context is destroyed and set again afterwards, so the
        // clean-up cannot change it. A certificate or key error is passed on as such; other causes
        // are reported as a parameter error.
        if (CoreBase_GetLastError() == NET_LUM_CERT_KEY_ERROR) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CServerLinkKDWDTLS::CreateSSLCTX, Interim_SetSSLServerParam Failed", GetIndex());
            iCertError = NET_LUM_CERT_KEY_ERROR;
        }
        Interim_DestroySSLTrans(m_pSSLTrans);
        m_pSSLTrans = nullptr;
        if (iCertError == 0) {
            iCertError = NET_LUM_PARAM_ERROR;
        }
        CoreBase_SetLastError(iCertError);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDWDTLS::CreateSSLCTX, Failed, dwCertError[%d]",
                          GetIndex(), iCertError);
        return FALSE;
    }
    /* asked once; a device without a certificate is let in, one with a certificate that does not verify
     * is not */
    m_pSSLTrans->SSLTrans_CTX_set_verify(SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, nullptr);
    // With read-ahead the library asks the socket for as much as its buffer holds and not just a
    // record header. On a datagram socket, whatever one read leaves behind is lost.
    m_pSSLTrans->SSLTrans_CTX_ctrl(SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    // The session checks the hello's cookie for itself as well. Both callbacks use the same gate
    // that answered the device, so a cookie the gate issued is also good for the session.
    m_pSSLTrans->SSLTrans_CTX_set_cookie_generate_cb(GenerateCookie);
    m_pSSLTrans->SSLTrans_CTX_set_cookie_verify_cb(VerifyCookie);
    return TRUE;
}

BOOL CServerLinkKDWDTLS::OpenLink()
{
    m_pServerRoute.reset();
    BOOL bOk = FALSE;
    // Runs once: a step that fails breaks out to the clean-up below, with the last error already
    // set by that step.
    do {
        // A context left from an earlier start is used again.
        if (m_pSSLTrans == nullptr && !CreateSSLCTX()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDWDTLS::OpenLink, CreateSSLCTX Failed", GetIndex());
            break;
        }
        {
            /* the secret is drawn once per process; a draw that fails fails the start */
            VDL_Guard guard(&g_mutexCookie);
            if (!g_gate.Init()) {
                CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
                break;
            }
        }
        if (!CreateSocket()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDWDTLS::OpenLink, CreateSocket Failed", GetIndex());
            break;
        }
        if (!GetLocalAddress(&m_struLocal)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDWDTLS::OpenLink, GetLocalAddress Failed",
                              GetIndex());
            break;
        }
        /* no address reuse: a second socket on the port would take this one's devices */
        if (VDL_Bind(m_socket.load(), &m_struLocal) != VDL_OK) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CServerLinkKDWDTLS::OpenLink, VDL_Bind Failed, syserror[%d], m_socket[%d]",
                              GetIndex(), CoreBase_GetSysLastError(), m_socket.load());
            CoreBase_SetLastError(NET_LUM_BIND_SOCKET_ERROR);
            break;
        }
        m_pServerRoute.reset(new (std::nothrow) CServerRoute());
        if (!m_pServerRoute) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDWDTLS::Start, New m_pServerRoute Failed, size[%d]",
                              GetIndex(), (int)sizeof(CServerRoute));
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            break;
        }
        // The route object calls back into this link through these static functions: one makes a
        // session for a new device, one sends a session's output to the device, and one reports
        // that data is waiting for a session. The last field is handed back to them as the user
        // pointer.
        SERVER_ROUTE_MSG struMsg = {ServerDTLSCreate, SendServerDTLSDataStatic, PostDataToDTLSStatic, this};
        if (!m_pServerRoute->Start(&struMsg)) {
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            break;
        }
        bOk = TRUE;
    } while (0);
    // Undoes whatever was reached. CloseLink comes first, since it stops the workers and the
    // routes before the route object and the context are destroyed.
    if (!bOk) {
        CloseLink();
        m_pServerRoute.reset();
        if (m_pSSLTrans != nullptr) {
            Interim_DestroySSLTrans(m_pSSLTrans);
            m_pSSLTrans = nullptr;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkKDWDTLS::Start, Start Failed", GetIndex());
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkKDWDTLS::Start, SUCC, m_pServerRoute[0x%X]", GetIndex(),
                      (unsigned)(uintptr_t)m_pServerRoute.get());
    return TRUE;
}

/* ---------------------------------------------------------------- receive thread */

void CServerLinkKDWDTLS::RecvData()
{
    // Works like the loop of the plain KDW link, with two differences: it runs the idle sweep, and
    // it passes datagrams to HandleDatagram and not to the owner, who gets decrypted data from the
    // pool's workers.
    VDL_SOCKET s = m_socket.load();
    if (s == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDWDTLS::RecData, Invalid m_socket[%d]", GetIndex(), s);
        Utils_Assert();
        return;
    }
    /* the stop flag and the idle sweep are seen within this much */
    const int iWaitMs = RecvWaitMs(m_dwRecTimeOut);
    VDL_SetNonBlock(s, 1);
    CDatagramBatch<SERVER_LINK_KDW_BATCH, SERVER_LINK_KDW_RECV_LEN> batch;
    m_qwLastSweep = VDL_GetTimeTick();
    while (!IsRecvStopping()) {
        // Checked at the top of the loop, ahead of the wait, so the sweep comes round on a busy
        // link as well as on a silent one.
        if (VDL_GetTimeTick() - m_qwLastSweep >= DTLS_SWEEP_MS) {
            SweepIdle();
        }
        int iReady = 0;
        DATAGRAM_WAIT enumWait = WaitDatagrams(s, iWaitMs, &iReady);
        if (enumWait == DATAGRAM_IDLE || enumWait == DATAGRAM_AGAIN) {
            continue;
        }
        if (enumWait == DATAGRAM_FAILED) {
            if (IsRecvStopping()) {
                break;
            }
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CServerLinkKDWDTLS::RecData, VDL_Select Failed, m_socket[%d], syserror[%d], "
                              "iSelectLen[%d]",
                              GetIndex(), s, errno, iReady);
            VDL_Sleep(10);
            continue;
        }
        int iCount = batch.Receive(s);
        if (iCount < 0) {
            int iErr = errno;
            if (iErr != EAGAIN && iErr != EWOULDBLOCK && iErr != ECONNREFUSED && iErr != EINTR) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CServerLinkKDWDTLS::RecData, VDL_RecvFrom Failed, iRecvlen[%d], m_socket[%d], "
                                  "syserror[%d], iSelectLen[%d]",
                                  GetIndex(), iCount, s, iErr, iReady);
            }
            continue;
        }
        for (int i = 0; i < iCount && !IsRecvStopping(); ++i) {
            if (batch.Truncated(i)) {
                /* never handed on cut short */
                CountTruncated();
                continue;
            }
            if (batch.Len(i) > 0) {
                HandleDatagram(batch.Data(i), (int)batch.Len(i), &batch.From(i));
            }
        }
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkKDWDTLS::RecData, Exit", GetIndex());
}

void CServerLinkKDWDTLS::HandleDatagram(const BYTE* pData, int iLen, const VDL_SOCKADDR* pFrom)
{
    // A negative result means the device has no route yet. Trying the route first spares
    // established devices the cookie check, whose gate would drop their encrypted records because
    // they are not hellos.
    if (m_pServerRoute->RelayToKnownRoute(pData, iLen, pFrom) >= 0) {
        return;
    }
    BYTE abyReply[DTLS_HELLO_VERIFY_LEN];
    int iReply = 0;
    switch (g_gate.Inspect(pData, iLen, pFrom, abyReply, &iReply)) {
    // The answer is sent without storing anything about the sender, so a flood of hellos from
    // invented addresses uses up no peer entries.
    case CDtlsCookieGate::DTLS_GATE_NEED_COOKIE:
        m_qwHelloVerify.fetch_add(1);
        if (VDL_SendTo(m_socket.load(), abyReply, iReply, pFrom) < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CServerLinkKDWDTLS::SendServerDTLSDataStatic, VDL_SendTo Failed, iBuCount[%d], "
                              "syserror[%d]",
                              GetIndex(), iReply, CoreBase_GetSysLastError());
        }
        break;
    case CDtlsCookieGate::DTLS_GATE_ADMIT:
        m_qwAdmit.fetch_add(1);
        // The hello itself is passed on too, because the new session does its own listen step and
        // has to read that hello from its route's socket.
        m_pServerRoute->ProcessRecvedClientData(pData, iLen, pFrom);
        break;
    default:
        m_qwGateDrop.fetch_add(1);
        break;
    }
}

// Looks at ready entries only; one still in its handshake has its own deadline. The scan takes no
// lock, so what it sees may be out of date by the time it acts.
void CServerLinkKDWDTLS::SweepIdle()
{
    UINT64 qwNow = VDL_GetTimeTick();
    m_qwLastSweep = qwNow;
    DWORD dwIdle = g_dwIdleTimeOut.load();
    for (int i = 0; i < INTER_DTLS_PEER_NUM; ++i) {
        PEER& peer = m_pPeers[i];
        if (peer.iState.load() == PEER_READY && qwNow - peer.qwLastTick.load() > dwIdle) {
            CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkKDWDTLS::SweepIdle, Idle, iEntry[%d]", GetIndex(),
                                 i);
            // The generation goes along so that RemovePeer leaves the entry alone if it has been
            // released and given to another device since the check.
            RemovePeer(i, peer.dwGeneration.load());
        }
    }
}

/* ---------------------------------------------------------------- peer entries */

int CServerLinkKDWDTLS::GetPeerCount()
{
    // Counts claimed entries, so devices in the middle of a handshake or of a removal are included
    // until ReleasePeer runs.
    VDL_Guard guard(&m_csMapLock);
    return (int)m_mapPeer.size();
}

size_t CServerLinkKDWDTLS::GetRouteCount()
{
    return m_pServerRoute ? m_pServerRoute->GetRouteCount() : 0;
}

// Returns the entry's index, or -1, with the generation it had under the map lock. The lock is
// gone when the caller uses them, so the caller has to compare the generation again before acting
// on the session.
int CServerLinkKDWDTLS::FindPeer(const VDL_SOCKADDR* pDevice, DWORD* pdwGeneration)
{
    std::string strKey = KeyOf(pDevice);
    VDL_Guard guard(&m_csMapLock);
    auto it = m_mapPeer.find(strKey);
    if (it == m_mapPeer.end()) {
        return -1;
    }
    *pdwGeneration = m_pPeers[it->second].dwGeneration.load();
    return it->second;
}

// Reserves a free entry for the key and moves it to the handshake state. It gives -1 for an empty
// or overlong key, for a device that already has an entry, and when no entry is free. The
// duplicate check keeps a device address to one session at a time.
int CServerLinkKDWDTLS::ClaimPeer(const std::string& strKey)
{
    VDL_Guard guard(&m_csMapLock);
    if (strKey.empty() || strKey.size() > INTER_DTLS_KEY_LEN || m_mapPeer.count(strKey) != 0) {
        return -1;
    }
    for (int i = 0; i < INTER_DTLS_PEER_NUM; ++i) {
        int32_t iFree = PEER_FREE;
        if (m_pPeers[i].iState.compare_exchange_strong(iFree, PEER_HANDSHAKE)) {
            m_mapPeer[strKey] = i;
            return i;
        }
    }
    return -1;
}

void CServerLinkKDWDTLS::ReleasePeer(int iIndex)
{
    PEER& peer = m_pPeers[iIndex];
    VDL_Guard guard(&m_csMapLock);
    auto it = m_mapPeer.find(peer.szKey);
    // The index is compared so that a mapping of the same key to a different entry is left in
    // place.
    if (it != m_mapPeer.end() && it->second == iIndex) {
        m_mapPeer.erase(it);
    }
    // The generation moves on before the entry becomes free. A thread that remembered generation 4
    // finds 5 and stands back, even if another device has taken the entry by then. Marking it free
    // has to come last, since that is what ClaimPeer looks for.
    peer.dwGeneration.fetch_add(1);
    peer.iState.store(PEER_FREE);
}

// The caller must hold the entry's mutex. With bNotify the device is sent a close_notify first.
// Freeing the session also frees its BIO, but the socket stays open because the BIO was made with
// BIO_NOCLOSE; clearing the pointer makes a second call harmless.
void CServerLinkKDWDTLS::FreePeerSession(PEER* pPeer, BOOL bNotify)
{
    if (pPeer->pSSL == nullptr) {
        return;
    }
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    if (bNotify) {
        pAPI->SSLTrans_shutdown(pPeer->pSSL, 0);
    }
    UnregisterCookiePeer(pPeer->pSSL);
    pAPI->SSLTrans_free(pPeer->pSSL);
    pPeer->pSSL = nullptr;
}

void CServerLinkKDWDTLS::RemovePeer(int iIndex, DWORD dwGeneration)
{
    PEER& peer = m_pPeers[iIndex];
    {
        VDL_Guard guard(&peer.mutex);
        // Takes a ready entry of the expected generation and nothing else, so when the sweep, a
        // reader and DelDtlsClient come together, the first one removes the session and the rest
        // return here.
        if (peer.iState.load() != PEER_READY || peer.dwGeneration.load() != dwGeneration) {
            return;
        }
        /* one remover only: the entry is nobody's until it is released */
        peer.iState.store(PEER_CLOSING);
        FreePeerSession(&peer, TRUE);
    }
    if (m_pServerRoute) {
        // The route goes after the session, because the close_notify still has to leave through
        // it. The address can be read without the mutex: the closing state keeps the entry from
        // being claimed, so nobody overwrites it.
        m_pServerRoute->DelSingleRoute(&peer.struDevice);
    }
    ReleasePeer(iIndex);
}

BOOL CServerLinkKDWDTLS::DelDtlsClient(const VDL_SOCKADDR* pDevice)
{
    if (!m_pServerRoute || pDevice == nullptr) {
        return FALSE;
    }
    m_pServerRoute->DelSingleRoute(pDevice);
    DWORD dwGeneration = 0;
    int iIndex = FindPeer(pDevice, &dwGeneration);
    // FALSE means that there was no ready session to remove; the device's route has been deleted
    // by then all the same.
    if (iIndex < 0 || m_pPeers[iIndex].iState.load() != PEER_READY) {
        return FALSE;
    }
    RemovePeer(iIndex, dwGeneration);
    return TRUE;
}

// Frees the sessions without telling the devices. It also resets the job counters, so it may run
// only when no receive thread and no worker is left, as in Stop and the destructor.
void CServerLinkKDWDTLS::FreeAllPeers()
{
    for (int i = 0; i < INTER_DTLS_PEER_NUM; ++i) {
        PEER& peer = m_pPeers[i];
        {
            VDL_Guard guard(&peer.mutex);
            FreePeerSession(&peer, FALSE);
        }
        if (peer.iState.load() != PEER_FREE) {
            ReleasePeer(i);
        }
        // A job dropped along with the pool leaves its counter at 1 or 2. Unless it is reset,
        // SchedulePeer would take the job for still running and would not post another for this
        // entry after a restart.
        peer.iJob.store(0);
    }
}

/* ---------------------------------------------------------------- relay callbacks */

int CServerLinkKDWDTLS::ServerDTLSCreate(void* pUser, VDL_SOCKET sockOut, const VDL_SOCKADDR* pDevice)
{
    if (pUser == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkKDWDTLS::ServerDTLSCreate, NULL == pUserdata");
        return 0;
    }
    return static_cast<CServerLinkKDWDTLS*>(pUser)->CreateServerDTLSLocal(sockOut, pDevice);
}

int CServerLinkKDWDTLS::CreateServerDTLSLocal(VDL_SOCKET sockOut, const VDL_SOCKADDR* pDevice)
{
    // Claims an entry for the new device, builds a session on the route's socket and posts the
    // handshake job. It returns 1 on success; on 0 the entry has been given back.
    std::string strKey = KeyOf(pDevice);
    int iIndex = ClaimPeer(strKey);
    if (iIndex < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CServerLinkKDWDTLS::DTLSThreadPoolProcess, pDtlsInfo == NULL, Addr[%s]",
                          strKey.c_str());
        return 0;
    }
    PEER& peer = m_pPeers[iIndex];
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    int iBuf = DTLS_ROUTE_RECV_BUFFER;
    // The result is ignored, since the route also works with the system's default buffer, only
    // with less room for a burst.
    setsockopt(sockOut, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
    {
        // Held until the job is posted and the outcome settled. A worker that picks the job up
        // early waits on this mutex in AcceptProcess, so it cannot see a half-filled entry.
        VDL_Guard guard(&peer.mutex);
        snprintf(peer.szKey, sizeof(peer.szKey), "%s", strKey.c_str());
        peer.struDevice = *pDevice;
        peer.sockOut = sockOut;
        peer.qwAdmitTick = VDL_GetTimeTick();
        peer.qwLastTick.store(peer.qwAdmitTick);
        // BIO_NOCLOSE leaves the socket with the route, so freeing the session does not close it.
        BIO* pBio = pAPI->SSLTrans_bio_new_dgram((int)sockOut, BIO_NOCLOSE);
        if (pBio == nullptr) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[%d]CServerLinkKDWDTLS::CreateServerDTLSLocal, SSLTrans_bio_new_dgram Failed, routeOut[%d]",
                GetIndex(), sockOut);
        } else {
            // Without a receive time-out, a silent device could hold a worker inside one OpenSSL
            // call, and neither the deadline nor the stop flag would be seen.
            SetBioTimeOut(pBio, DTLS_HANDSHAKE_WAIT_MS);
            peer.pSSL = pAPI->SSLTrans_new(m_pSSLTrans->SSLTrans_GetSelfCtx());
            if (peer.pSSL == nullptr) {
                // No session owns the BIO yet, so it has to be freed by hand here. Once
                // SSLTrans_set_bio has run, it belongs to the session, which uses it for both
                // reading and writing.
                pAPI->Call<ENUM_OPENSSL_BIO_free>(0, pBio);
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CServerLinkKDWDTLS::CreateServerDTLSLocal, SSLTrans_new Failed", GetIndex());
            } else {
                pAPI->SSLTrans_set_bio(peer.pSSL, pBio, pBio);
                // Makes the session itself demand a valid cookie, which it checks through
                // VerifyCookie.
                pAPI->SSLTrans_ctrl(peer.pSSL, OPENSSL_CTRL_OPTIONS, (long)SSL_OP_COOKIE_EXCHANGE, nullptr, 0);
                // Must happen before the job runs, because the cookie callbacks refuse a session
                // they cannot match to a device.
                RegisterCookiePeer(peer.pSSL, pDevice);
                CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                                     "[%d]CServerLinkKDWDTLS::CreateServerDTLSLocal, pSSL[0x%X], Addr[%s]", GetIndex(),
                                     (unsigned)(uintptr_t)peer.pSSL, strKey.c_str());
            }
        }
        // When the job cannot be posted the session is freed, which clears pSSL, so this case
        // shares the exit below with the earlier failures.
        if (peer.pSSL != nullptr && !PostJob(0, iIndex)) {
            FreePeerSession(&peer, FALSE);
        }
        if (peer.pSSL == nullptr) {
            // The entry's mutex is let go before ReleasePeer takes the map lock. The two are not
            // held together anywhere in this class, so they cannot deadlock whatever order threads
            // want them in.
            guard.Release();
            ReleasePeer(iIndex);
            return 0;
        }
    }
    return 1;
}

void CServerLinkKDWDTLS::SendServerDTLSDataStatic(void* pUser, const BYTE* pData, int iLen, const VDL_SOCKADDR* pDevice)
{
    CServerLinkKDWDTLS* pLink = static_cast<CServerLinkKDWDTLS*>(pUser);
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "SendServerDTLSDataStatic pUserdata is null");
        return;
    }
    // Sent from the listening socket, so the device gets its answers from the same port it wrote
    // to. A failed send is only logged; to the device it looks like a lost datagram, and DTLS
    // repeats lost handshake messages itself.
    if (VDL_SendTo(pLink->m_socket.load(), pData, iLen, pDevice) < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkKDWDTLS::SendServerDTLSDataStatic, VDL_SendTo Failed, iBuCount[%d], "
                          "syserror[%d]",
                          pLink->GetIndex(), iLen, CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
    }
}

int CServerLinkKDWDTLS::PostDataToDTLSStatic(void* pUser, const VDL_SOCKADDR* pDevice)
{
    CServerLinkKDWDTLS* pLink = static_cast<CServerLinkKDWDTLS*>(pUser);
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CServerLinkKDWDTLS::PostDataToDTLSStatic, NULL == pUserdata");
        return 0;
    }
    DWORD dwGeneration = 0;
    int iIndex = pLink->FindPeer(pDevice, &dwGeneration);
    // Returns 1 here as well, so 0 is left for a missing user pointer.
    if (iIndex < 0) {
        /* a route whose handshake failed lingers until it is closed */
        return 1;
    }
    /* during the handshake its own job reads the socket */
    if (pLink->m_pPeers[iIndex].iState.load() == PEER_READY) {
        pLink->SchedulePeer(iIndex);
    }
    // Nothing is lost when no job was scheduled during the handshake: the data stays in the
    // route's socket, and AcceptProcess schedules a read as soon as the session is ready.
    return 1;
}

/* ---------------------------------------------------------------- the pool */

BOOL CServerLinkKDWDTLS::PostJob(int iType, int iIndex)
{
    // Ownership of the message passes to the worker once the pool has accepted it; on the failure
    // paths it is deleted here. The pool's stop flag turns new jobs away while the link is
    // shutting down.
    INTER_DTLS_LINK_MSG* pMsg = new (std::nothrow) INTER_DTLS_LINK_MSG{this, iType, iIndex};
    if (pMsg == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkKDWDTLS::CreateServerDTLSLocal, New pInterDTLSLinkMsg Failed, size[%d]",
                          GetIndex(), (int)sizeof(INTER_DTLS_LINK_MSG));
        return FALSE;
    }
    if (m_hPool == nullptr || m_bPoolStop.load() != 0 || VDL_ThreadPoolFlex_Work(m_hPool, pMsg) != 0) {
        delete pMsg;
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkKDWDTLS::CreateServerDTLSLocal, VDL_ThreadPoolFlex_Work Failed, syserror[%d]",
                          GetIndex(), CoreBase_GetSysLastError());
        return FALSE;
    }
    return TRUE;
}

// iJob is 0 with no job, 1 with a job queued or running, and 2 when more data came in meanwhile.
// If three datagrams arrive in a row, the first moves 0 to 1 and posts a job, the second moves 1
// to 2, and the third changes nothing, because the running job will look again anyway.
void CServerLinkKDWDTLS::SchedulePeer(int iIndex)
{
    std::atomic<int32_t>& iJob = m_pPeers[iIndex].iJob;
    int32_t iNow = iJob.load();
    for (;;) {
        if (iNow == 0) {
            // A failed exchange, which the weak form may also report without cause, loads the
            // current value into iNow, and the loop then decides again from that value.
            if (iJob.compare_exchange_weak(iNow, 1)) {
                if (!PostJob(1, iIndex)) {
                    // Back to 0, so that the next datagram of this device tries to post again.
                    iJob.store(0);
                }
                return;
            }
        } else if (iNow == 1) {
            if (iJob.compare_exchange_weak(iNow, 2)) {
                return;
            }
        } else {
            return;
        }
    }
}

void CServerLinkKDWDTLS::DTLSThreadPoolProcess(void* pParam)
{
    INTER_DTLS_LINK_MSG* pMsg = static_cast<INTER_DTLS_LINK_MSG*>(pParam);
    if (pMsg == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CServerLinkKDWDTLS::DTLSThreadPoolProcess, NULL == Param");
        return;
    }
    // Copied and freed at once, so none of the later returns can leak the message.
    INTER_DTLS_LINK_MSG struMsg = *pMsg;
    delete pMsg;
    if (struMsg.pServer == nullptr || struMsg.iEntry < 0 || struMsg.iEntry >= INTER_DTLS_PEER_NUM) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CServerLinkKDWDTLS::DTLSThreadPoolProcess, NULL == pServer");
        return;
    }
    if (struMsg.iType == 0) {
        struMsg.pServer->AcceptProcess(struMsg.iEntry);
    } else {
        struMsg.pServer->ReadProcess(struMsg.iEntry);
    }
}

// Runs the listen step and then the accept step; the caller holds the entry's mutex throughout.
// The deadline is an absolute tick shared by both steps: for a device admitted at 10000 with 5000
// ms allowed, a listen step that ends at 13000 leaves 2000 ms for the accept. It returns TRUE only
// when the accept has completed.
BOOL CServerLinkKDWDTLS::RunHandshake(PEER* pPeer, UINT64 qwDeadline)
{
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    const char* szAddr = pPeer->szKey;
    unsigned uTid = (unsigned)VDL_GetCurrentThreadId();
    /* the peer buffer of the listen step, as big as any BIO_ADDR */
    alignas(16) BYTE abyPeer[128];
    memset(abyPeer, 0, sizeof(abyPeer));
    UINT64 qwStart = VDL_GetTimeTick();
    int iListen = 0;
    while (iListen < 1 && m_bPoolStop.load() == 0 && VDL_GetTimeTick() < qwDeadline) {
        DWORD dwVersion = m_dwOpenSSLVersion.load();
        // From 1.1.1a on, or when the version is unknown, the listen step is called as a function
        // that fills a BIO_ADDR; older libraries are reached through the control command.
        iListen = dwVersion >= OPENSSL_1_1_1A || dwVersion == 0
                      ? pAPI->Call<ENUM_OPENSSL_DTLSv1_listen>(-1, pPeer->pSSL, reinterpret_cast<BIO_ADDR*>(abyPeer))
                      : (int)pAPI->SSLTrans_ctrl(pPeer->pSSL, DTLS_CTRL_LISTEN_CMD, 0, abyPeer, -1);
        // An error does not end the loop, so a bad datagram costs one round and the device can
        // still succeed before the deadline. A result of 0 just means that no acceptable hello has
        // come yet.
        if (iListen < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CServerLinkKDWDTLS::DTLSThreadPoolProcess, DTLS_CTRL_LISTEN Failed, "
                              "nSSLErrorCode[%d], ssl[0x%X], Addr[%s], TID[%d]",
                              GetIndex(), pAPI->SSLTrans_get_error(pPeer->pSSL, iListen, 0),
                              (unsigned)(uintptr_t)pPeer->pSSL, szAddr, uTid);
        }
    }
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                         "[%d]CServerLinkKDWDTLS::DTLSThreadPoolProcess, DTLS_CTRL_LISTEN, Cost[%d]ms, ssl[0x%X], "
                         "Addr[%s], TID[%d]",
                         GetIndex(), (int)(VDL_GetTimeTick() - qwStart), (unsigned)(uintptr_t)pPeer->pSSL, szAddr,
                         uTid);
    if (iListen < 1) {
        return FALSE;
    }
    qwStart = VDL_GetTimeTick();
    int iAccept = 0;
    while (m_bPoolStop.load() == 0 && VDL_GetTimeTick() < qwDeadline) {
        iAccept = pAPI->SSLTrans_accept(pPeer->pSSL, -1);
        if (iAccept == 1) {
            break;
        }
        int iError = pAPI->SSLTrans_get_error(pPeer->pSSL, iAccept, 0);
        /* a wait on the socket that ran out, not a failure */
        if (iError != SSL_ERROR_WANT_READ && iError != SSL_ERROR_WANT_WRITE) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CServerLinkKDWDTLS::DTLSThreadPoolProcess, SSLTrans_accept Failed, "
                              "nSSLErrorCode[%d], Addr[%s], ssl[0x%X], TID[%d]",
                              GetIndex(), iError, szAddr, (unsigned)(uintptr_t)pPeer->pSSL, uTid);
            return FALSE;
        }
    }
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                         "[%d]CServerLinkKDWDTLS::DTLSThreadPoolProcess, SSLTrans_accept, Cost[%d]ms, ssl[0x%X], "
                         "Addr[%s], TID[%d]",
                         GetIndex(), (int)(VDL_GetTimeTick() - qwStart), (unsigned)(uintptr_t)pPeer->pSSL, szAddr,
                         uTid);
    // Leaving the loop because of the deadline or the stop flag also ends here, with iAccept not
    // equal to 1, and counts as a failure.
    return iAccept == 1 ? TRUE : FALSE;
}

// Takes an entry from the handshake state either to ready or back to free. The mutex is held for
// the whole handshake, so a SendData to this device waits until the outcome is known.
void CServerLinkKDWDTLS::AcceptProcess(int iIndex)
{
    PEER& peer = m_pPeers[iIndex];
    BOOL bReady = FALSE;
    {
        VDL_Guard guard(&peer.mutex);
        // The entry may have been cleared since the job was queued; whoever cleared it has also
        // released it, so there is nothing to undo.
        if (peer.iState.load() != PEER_HANDSHAKE || peer.pSSL == nullptr) {
            return;
        }
        CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                             "CServerLinkKDWDTLS::DTLSThreadPoolProcess, Accept & Listen In, Addr[%s], TID[%d]",
                             peer.szKey, (int)VDL_GetCurrentThreadId());
        /* the time counts from the admission: a job that waited in the queue has less of it */
        if (RunHandshake(&peer, peer.qwAdmitTick + g_dwHandshakeTimeOut.load())) {
            /* from now on jobs read what is there and leave */
            VDL_SetNonBlock(peer.sockOut, 1);
            // The tick is refreshed before the state turns ready. The sweep looks at ready
            // entries, so in the other order it could judge the new session by the time of its
            // admission.
            peer.qwLastTick.store(VDL_GetTimeTick());
            peer.iState.store(PEER_READY);
            m_qwSessionsMade.fetch_add(1);
            bReady = TRUE;
            CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                                 "[%d]CServerLinkKDWDTLS::DTLSThreadPoolProcess, Accept SUCC, {Addr[%s], ssl[0x%X]}, "
                                 "TID[%d]",
                                 GetIndex(), peer.szKey, (unsigned)(uintptr_t)peer.pSSL, (int)VDL_GetCurrentThreadId());
        } else {
            FreePeerSession(&peer, FALSE);
        }
    }
    if (!bReady) {
        /* the device may try again once its route is gone */
        if (m_pServerRoute) {
            m_pServerRoute->DelSingleRoute(&peer.struDevice);
        }
        // Comes after the route is deleted: once the entry is free, another device can claim it
        // and overwrite struDevice, and the wrong route would be removed.
        ReleasePeer(iIndex);
        /* counted once its peer is gone, so whoever reads the count finds no peer left */
        m_qwHandshakeFailed.fetch_add(1);
        return;
    }
    /* what came right after the handshake had no job yet */
    SchedulePeer(iIndex);
}

// The one read job of an entry. It drains the session, and it ends either by passing the rest to a
// new job or by bringing iJob from 1 back to 0.
void CServerLinkKDWDTLS::ReadProcess(int iIndex)
{
    std::unique_ptr<BYTE[]> pBuf(new (std::nothrow) BYTE[INTER_DTLS_RECV_LEN]);
    if (!pBuf) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDWDTLS::DTLSThreadPoolProcess, New pRecvBuffer Failed",
                          GetIndex());
        // The waiting data stays in the route's socket, and the next datagram can start a new job
        // because the counter is 0 again.
        m_pPeers[iIndex].iJob.store(0);
        return;
    }
    std::atomic<int32_t>& iJob = m_pPeers[iIndex].iJob;
    for (;;) {
        if (!DrainPeer(iIndex, pBuf.get()) && m_bPoolStop.load() == 0) {
            /* more is waiting: behind the other devices' jobs */
            iJob.store(1);
            // The counter is already at 1 for the follow-up job. If that job cannot be posted,
            // this one carries on reading, so the waiting data is not stranded without a reader.
            if (PostJob(1, iIndex)) {
                return;
            }
            continue;
        }
        int32_t iOne = 1;
        // Works only if nothing was reported since the last read. If a datagram came in after the
        // session looked empty, SchedulePeer has set the counter to 2; the exchange then fails,
        // and the session is drained once more. Simply storing 0 would leave that datagram unread
        // until the next one arrived.
        if (iJob.compare_exchange_strong(iOne, 0)) {
            return;
        }
        /* more came while this job read */
        iJob.store(1);
    }
}

// Returns TRUE when there is nothing more to do: the socket is empty, the session is gone or the
// pool is stopping. FALSE means that the 64 reads were used up and more may be waiting.
BOOL CServerLinkKDWDTLS::DrainPeer(int iIndex, BYTE* pBuf)
{
    PEER& peer = m_pPeers[iIndex];
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    INTER_R_LINK_DATA struEvent;
    for (int n = 0; n < DTLS_READS_PER_JOB; ++n) {
        if (m_bPoolStop.load() != 0) {
            return TRUE;
        }
        DWORD dwGeneration = 0;
        int iRead = 0, iError = 0;
        SSL* pSSL = nullptr;
        {
            // Held for one read and not for the callback, so the owner can call SendData for the
            // same device from inside its callback.
            VDL_Guard guard(&peer.mutex);
            if (peer.iState.load() != PEER_READY || peer.pSSL == nullptr) {
                return TRUE;
            }
            // Kept as a number for the log lines after the mutex is released; the session may be
            // freed by then and must not be used through it.
            pSSL = peer.pSSL;
            dwGeneration = peer.dwGeneration.load();
            UINT64 qwStart = VDL_GetTimeTick();
            iRead = pAPI->SSLTrans_read(peer.pSSL, pBuf, INTER_DTLS_RECV_LEN, -1);
            iError = iRead > 0 ? 0 : pAPI->SSLTrans_get_error(peer.pSSL, iRead, 0);
            UINT64 qwCost = VDL_GetTimeTick() - qwStart;
            if (qwCost > 1000) {
                CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                                     "[%d]CServerLinkKDWDTLS::DTLSThreadPoolProcess, SSLTrans_read Cost[%d]ms, "
                                     "ssl[0x%X], TID[%d]",
                                     GetIndex(), (int)qwCost, (unsigned)(uintptr_t)pSSL, (int)VDL_GetCurrentThreadId());
            }
            if (iRead > 0) {
                // The remote address is copied while the mutex is held, because the entry can pass
                // to another device as soon as it is released.
                InitEvent(&struEvent, 0, ENUM_LINK_TYPE_KDW);
                struEvent.iLinkHandle = OwnHandle();
                DatagramPeerText(peer.struDevice, struEvent.szRemoteIP, sizeof(struEvent.szRemoteIP),
                                 &struEvent.wRemotePort);
            }
        }
        if (iRead > 0) {
            /* only what decrypts keeps a device alive: a device that restarted and sends new hellos
             * into its old session is let go when it falls idle */
            peer.qwLastTick.store(VDL_GetTimeTick());
            // Points into the job's buffer, which the next read overwrites, so the owner has to
            // copy what it wants to keep before it returns.
            struEvent.pData = pBuf;
            struEvent.dwDataLen = (DWORD)iRead;
            PushDataToCallBack(&struEvent);
            continue;
        }
        // The session has no complete record left. This is the usual end of a drain.
        if (iError == SSL_ERROR_WANT_READ || iError == SSL_ERROR_WANT_WRITE) {
            return TRUE;
        }
        /* a close_notify or a fatal alert: the device has gone */
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkKDWDTLS::DTLSThreadPoolProcess, SSLTrans_read Failed, nSSLErrorCode[%d], "
                          "ssl[0x%X]",
                          GetIndex(), iError, (unsigned)(uintptr_t)pSSL);
        // The mutex is no longer held, so the generation read together with the error makes sure
        // that the session removed is the one that failed.
        RemovePeer(iIndex, dwGeneration);
        return TRUE;
    }
    return FALSE;
}

/* ---------------------------------------------------------------- send and cookies */

int CServerLinkKDWDTLS::SendData(const INTER_SERVER_SEND_DATA* pSendData)
{
    // Encrypts one message into the device's session, whose output then leaves through the route.
    // It returns the number of bytes written, or -1 with the last error set for a bad argument or
    // a failed send.
    VDL_SOCKET s = m_socket.load();
    if (s == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkKDW::SendData, Invalid m_socket[%d]", GetIndex(), s);
        return -1;
    }
    if (pSendData == nullptr || pSendData->szIP == nullptr || pSendData->pData == nullptr ||
        pSendData->dwDataLen == 0 || pSendData->dwDataLen > INTER_DTLS_RECV_LEN) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    char szKey[INTER_DTLS_KEY_LEN + 16];
    // Must match the text KeyOf made for the device, so szIP has to be spelled the way
    // VDL_GetAddrStringEx writes it; another spelling of the same address is not found.
    snprintf(szKey, sizeof(szKey), "%s:%d", pSendData->szIP, pSendData->wPort);
    int iRet = -1;
    int iIndex = -1;
    DWORD dwGeneration = 0;
    {
        // The map lock covers the lookup only and is released before the entry's mutex is taken,
        // so a slow session does not hold up lookups for other devices.
        VDL_Guard guard(&m_csMapLock);
        auto it = m_mapPeer.find(szKey);
        if (it != m_mapPeer.end()) {
            iIndex = it->second;
            dwGeneration = m_pPeers[iIndex].dwGeneration.load();
        }
    }
    if (iIndex >= 0) {
        PEER& peer = m_pPeers[iIndex];
        VDL_Guard guard(&peer.mutex);
        // Closes the gap between the two locks: if the entry was released and claimed again in
        // between, its generation differs, and the data is not sent to the wrong device.
        if (peer.iState.load() == PEER_READY && peer.dwGeneration.load() == dwGeneration && peer.pSSL != nullptr) {
            iRet =
                COpenSSLAPI::GetInstance()->SSLTrans_write(peer.pSSL, pSendData->pData, (int)pSendData->dwDataLen, -1);
        }
    }
    // An unknown device, a session that is not ready and a failed write all arrive here, since
    // iRet starts at -1.
    if (iRet <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkKDW::SendData, Failed, syserror[%d], m_socket[%d], Addr[%s:%d]", GetIndex(),
                          CoreBase_GetSysLastError(), s, pSendData->szIP, pSendData->wPort);
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
        return -1;
    }
    return iRet;
}

// Called by OpenSSL from inside the session's handshake. It makes the cookie from the registered
// device address, and 0 tells the library that no cookie could be made.
int CServerLinkKDWDTLS::GenerateCookie(SSL* pSSL, unsigned char* pCookie, unsigned int* puLen)
{
    VDL_SOCKADDR struDevice;
    if (pCookie == nullptr || puLen == nullptr || !CookiePeerOf(pSSL, &struDevice) ||
        !g_gate.MakeCookie(&struDevice, pCookie)) {
        return 0;
    }
    *puLen = DTLS_COOKIE_LEN;
    return 1;
}

int CServerLinkKDWDTLS::VerifyCookie(SSL* pSSL, const unsigned char* pCookie, unsigned int uLen)
{
    VDL_SOCKADDR struDevice;
    // A session without a registered device has nothing to check the cookie against, so the cookie
    // is refused.
    if (!CookiePeerOf(pSSL, &struDevice)) {
        return 0;
    }
    return g_gate.VerifyCookie(&struDevice, pCookie, (int)uLen) ? 1 : 0;
}

} // namespace Marlo
