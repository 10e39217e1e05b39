/*
 * Runs the life of one TCP or UDP connection: it opens or adopts a socket, receives on it, and
 * closes it together with its local port. Start copies the connect settings, then either takes
 * over a given socket or has OpenLink make one; DoConnect relies on the socket from CreateSocket
 * and the port choice from ProcessLocalIPAndPort. Data then comes either through blocking RecvData
 * calls or through m_LinkAsyncIO, and m_bBindSocket marks the second case. CloseLink and Cleanup
 * end the link, guarding the shared socket state with m_csClose. The local port goes back last,
 * because until then the socket may still be bound to it.
 */
#include "LinkBase.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LinkLog.h"
#include "Utils.h"

#include <limits.h>
#include <string.h>

namespace Marlo {

namespace {

// Pause between shutting a socket down and closing it, so that the shutdown has a moment to take
// effect first.
const DWORD LINK_SHUTDOWN_WAIT_MS = 5;
const int LINK_READABLE_WAIT_MS = 10;

/* A socket buffer value: above 1023 a size in bytes, 1 to 1023 a multiple of the current size, 0
 * keeps it. */
int BufferSizeFor(DWORD dwValue, int iCurrent)
{
    // With a current size of 65536, the value 4 asks for 262144 bytes, while 1024 is already taken
    // as a plain 1024 bytes. Anything above INT_MAX is cut to INT_MAX, as the socket option takes
    // an int.
    if (dwValue > 1023) {
        return dwValue > (DWORD)INT_MAX ? INT_MAX : (int)dwValue;
    }
    if (dwValue == 0) {
        return iCurrent;
    }
    // The product is formed in 64 bits because 1023 times a current size of a few megabytes no
    // longer fits an int; the clamp on the next line needs the true value.
    long long llSize = (long long)iCurrent * (long long)dwValue;
    return llSize > INT_MAX ? INT_MAX : (int)llSize;
}

// The subtraction is done in 64 bits and then cut to 32, which is enough for the short closing
// steps that CloseLink measures.
DWORD ElapsedMs(UINT64 qwStart)
{
    return (DWORD)(VDL_GetTimeTick() - qwStart);
}

} // namespace

// A new link is an IPv4 TCP link without a socket. Port 0 in m_wLocalPort means that no local port
// has been chosen, and the functions that bind, register and release ports all test for it.
CLinkBase::CLinkBase()
    : m_bIPv6(FALSE), m_iAf(VDL_AF_INET), m_enumTransType(ENUM_LINK_TYPE_TCP), m_socket(VDL_INVALID_SOCKET),
      m_wServerPort(0), m_wLocalPort(0), m_wSecondPort(0), m_wAsyncLocalPort(0), m_dwConncetTimeout(0),
      m_dwRecvTimeout(0), m_dwSendTimeout(0), m_bCloseSocket(FALSE), m_dwCommand(0), m_bBindSocket(FALSE),
      m_bUseCmdAsync(FALSE), m_bForceClose(FALSE), m_bInPortList(FALSE), m_bServerClosed(FALSE), m_bStart(FALSE),
      m_bPortFromPool(FALSE), m_iRecvInUse(0), m_iSendInUse(0)
{
    memset(m_szServerIP, 0, sizeof(m_szServerIP));
    memset(m_szLocalIP, 0, sizeof(m_szLocalIP));
    memset(m_szSecondIP, 0, sizeof(m_szSecondIP));
    memset(&m_struLocalAddr, 0, sizeof(m_struLocalAddr));
    memset(&m_struServerAddr, 0, sizeof(m_struServerAddr));
    memset(&m_struExtend, 0, sizeof(m_struExtend));
}

// Closes nothing itself: the socket and the local port are given back through Stop, CloseLink or
// Cleanup.
CLinkBase::~CLinkBase() {}

// Two server modes adopt pConnectCond->sock, the others connect to pServerIP through OpenLink.
// Every failure leaves m_bStart FALSE, so RecvData refuses to work on a link that did not come up.
BOOL CLinkBase::Start(INTER_CONNECT_COND* pConnectCond)
{
    if (pConnectCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::Start, pConnectCond == NULL", LINK_PTR(this));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Raised before the link is set up, since RecvData turns callers away while it is FALSE; the
    // failure paths below lower it again.
    m_bStart = TRUE;
    m_dwCommand = pConnectCond->dwCommand;
    m_dwRecvTimeout = pConnectCond->dwRecvTimeout;
    m_dwConncetTimeout = pConnectCond->dwConnectTimeout;
    m_dwSendTimeout = pConnectCond->dwSendTimeout;
    VDL_SAFEC_CALL(
        VDL_MEMCPY_S(&m_struExtend, sizeof(m_struExtend), &pConnectCond->struExtend, sizeof(pConnectCond->struExtend)));
    // The host name arrives as a fixed array that may be filled to its last byte, so the end is
    // forced before it is used as text.
    m_struExtend.szSNIHostName[sizeof(m_struExtend.szSNIHostName) - 1] = '\0';
    // Has to be settled before OpenLink, because CreateSocket, BindSockToLocalAddr and DoConnect
    // all choose their path by m_bUseCmdAsync.
    if (m_struExtend.byCmdAsync == 1) {
        m_bUseCmdAsync = TRUE;
    }

    if (pConnectCond->dwServerMode == ENUM_SERVER_TCP || pConnectCond->dwServerMode == ENUM_SERVER_GIVEN_PEER) {
        INT64 i64Sock = pConnectCond->sock;
        // The 64-bit value is checked before the cast. Without that, 4294967301 would be cut to 5
        // and the link would take over an unrelated descriptor; here it becomes
        // VDL_INVALID_SOCKET.
        m_socket = (i64Sock < 0 || i64Sock > INT_MAX) ? VDL_INVALID_SOCKET : (VDL_SOCKET)i64Sock;
        if (!GetServerIPBySocket(pConnectCond)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLinkBase::Start, GetServerIPBySocket Failed, dwServerMode[%d]", LINK_PTR(this),
                              (int)pConnectCond->dwServerMode);
            m_bStart = FALSE;
            return FALSE;
        }
    } else {
        // Comes before OpenLink because it derives m_iAf from the address text, and the socket and
        // the local address are both made for that family.
        if (!SetServerIP(pConnectCond->pServerIP, pConnectCond->pSecondIP, pConnectCond->wServerPort,
                         pConnectCond->wSecondPort)) {
            m_bStart = FALSE;
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::Start, SetServerIP Failed", LINK_PTR(this));
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        if (pConnectCond->pLocalIP != nullptr) {
            LinkCopyText(m_szLocalIP, sizeof(m_szLocalIP), pConnectCond->pLocalIP);
        }
        if (!OpenLink()) {
            m_bStart = FALSE;
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::Start, OpenLink Failed", LINK_PTR(this));
            return FALSE;
        }
    }
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::Start, SUCC, dwServerMode[%d], m_LinkAsyncIO[0x%X]",
                         LINK_PTR(this), (int)pConnectCond->dwServerMode, LINK_PTR(&m_LinkAsyncIO));
    return TRUE;
}

// m_bStart goes down before CloseLink, so new RecvData calls are refused while the closing waits
// for those still running.
BOOL CLinkBase::Stop()
{
    m_bStart = FALSE;
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::Stop, m_LinkAsyncIO[0x%X]", LINK_PTR(this),
                         LINK_PTR(&m_LinkAsyncIO));
    CloseLink();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CLinkBase::Stop, CloseLink Finish", LINK_PTR(this));
    return TRUE;
}

// Takes one of three ways: a command link reads through m_LinkAsyncIO, a socket bound for
// asynchronous receiving is refused, and any other socket is read directly. A timeout on the
// direct way returns TRUE, so the caller must look at the last error or the received length to
// tell it from data.
BOOL CLinkBase::RecvData(char* pRecvBuf, DWORD uiBufSize, int* piRecvLen, DWORD dwTimeOut, BOOL bReturnOnData)
{
    if (!m_bStart) {
        return FALSE;
    }
    if (pRecvBuf == nullptr || uiBufSize == 0) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (m_bUseCmdAsync) {
        if (!m_LinkAsyncIO.RecvCmdDataSync(pRecvBuf, uiBufSize)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLinkBase::RecvData, RecvCmdDataSync Failed, UserID[%d], m_wAsyncLocalPort[%d]",
                              LINK_PTR(this), m_struExtend.iUserID, m_wAsyncLocalPort);
            return FALSE;
        }
        return TRUE;
    }
    // After StartRecv the data belongs to the asynchronous receiver; a direct read here would take
    // bytes out of its stream.
    if (m_bBindSocket) {
        return FALSE;
    }
    // The timeout falls back in two steps: a call with 0 on a link set to 5000 waits 5000, and if
    // the link holds 0 as well the global receive timeout applies.
    if (dwTimeOut == 0) {
        dwTimeOut = m_dwRecvTimeout;
    }
    if (dwTimeOut == 0) {
        dwTimeOut = GetCoreGlobalCtrl()->GetRecvTimeOut();
    }

    int iRecvLen = 0;
    DWORD dwRet;
    {
        // The use is counted before the socket is read. CloseSocketOnce hides the socket first and
        // checks the counts afterwards, so either it sees this reader and waits, or this reader
        // gets the invalid socket. Swapping the two lines would let a descriptor be closed while
        // it is being read.
        CSocketUse use(m_iRecvInUse);
        VDL_SOCKET sock = m_socket.load();
        BOOL bCloseSocket = m_bCloseSocket.load();
        dwRet = DoRecvForRealRecv(&sock, pRecvBuf, uiBufSize, &iRecvLen, dwTimeOut, nullptr, nullptr, &bCloseSocket,
                                  this, bReturnOnData, INTER_RECV_MODE_PLAIN, TRUE);
    }
    if (piRecvLen != nullptr) {
        *piRecvLen = iRecvLen;
    }
    // Set on success too, so that an error left by an earlier call is not mistaken for the result
    // of this one.
    CoreBase_SetLastError((int)dwRet);
    if (dwRet == NET_LUM_NOERROR || dwRet == NET_LUM_NETWORK_RECV_TIMEOUT) {
        return TRUE;
    }
    CoreBase_WriteLog(
        ENUM_LOG_LEVEL_ERR,
        "[0x%X]CLinkBase::RecvData, DoRealRecvEx Failed, m_socket[%d], Addr[%s:%d], UserID[%d], dwRet[%d]",
        LINK_PTR(this), m_socket.load(), m_szServerIP, m_wServerPort, m_struExtend.iUserID, (int)dwRet);
    return FALSE;
}

// Reads once from the given socket and hands back the result of VDL_Recv unchanged; a null pSocket
// gives -1.
int CLinkBase::RecvRaw(VDL_SOCKET* pSocket, char* pRecvBuf, DWORD uiBufSize)
{
    if (pSocket == nullptr) {
        return -1;
    }
    // VDL_Recv takes an int length, so a request for 3000000000 bytes is cut to 2147483647 instead
    // of turning negative. The caller must accept a shorter read anyway.
    return VDL_Recv(*pSocket, pRecvBuf, uiBufSize > (DWORD)INT_MAX ? INT_MAX : (int)uiBufSize);
}

int CLinkBase::ReadThroughSSL(char* pRecvBuf, DWORD uiBufSize, BOOL* pbSelect)
{
    (void)pRecvBuf;
    (void)uiBufSize;
    (void)pbSelect;
    // The base link has no SSL layer to read from, so every call fails and the arguments stay
    // untouched.
    return -1;
}

// Closes in one of two ways: a socket bound to m_LinkAsyncIO is stopped there, any other goes
// through Cleanup. The duration of each step is kept for the log line at the end, where a slow
// close shows which step held it up.
void CLinkBase::CloseLink()
{
    UINT64 qwStart = VDL_GetTimeTick();
    // Runs while the socket is still open, since after the steps below there would be no
    // connection left to wait on.
    WaitPeerClose();
    DWORD dwCost1 = ElapsedMs(qwStart);
    DWORD dwCost2 = 0, dwCost3 = 0, dwCost4 = 0, dwCost5 = 0;
    BOOL bAsyncIO = GetCoreGlobalCtrl()->IsUseAsyncIO();
    BOOL bBindAsync = m_LinkAsyncIO.IsBindAsync();
    // Both are needed: the global switch may be on while this link was never bound, and such a
    // socket has to be closed by Cleanup.
    if (bAsyncIO && bBindAsync) {
        UINT64 qwStep = VDL_GetTimeTick();
        CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::CloseLink, m_socket[%d]", LINK_PTR(this), m_socket.load());
        // Passed on before Stop, because this branch does not shut down or close the descriptor
        // itself but leaves that to m_LinkAsyncIO.
        m_LinkAsyncIO.SetShutdown(m_struExtend.byShutdown);
        if (m_bServerClosed) {
            m_LinkAsyncIO.SetNoWaitStop(TRUE);
        }
        dwCost2 = ElapsedMs(qwStep);
        /* not under the close lock: a completion that is being delivered may close the link itself */
        qwStep = VDL_GetTimeTick();
        m_LinkAsyncIO.Stop();
        dwCost3 = ElapsedMs(qwStep);
        // From here on just the members change, so the lock is held briefly. It keeps this apart
        // from a Cleanup or RestSocketByNoClose running at the same time.
        VDL_Guard lock(&m_csClose);
        qwStep = VDL_GetTimeTick();
        m_bCloseSocket = TRUE;
        m_socket = VDL_INVALID_SOCKET;
        m_bBindSocket = FALSE;
        dwCost4 = ElapsedMs(qwStep);
        qwStep = VDL_GetTimeTick();
        // The text is a format for the address of this link and then the port; ReleaseLocalPort
        // passes the arguments in that order.
        ReleaseLocalPort("[0x%X]CLinkBase::CloseLink, DeletePortList Failed, m_wLocalPort[%d]!");
        dwCost5 = ElapsedMs(qwStep);
    } else {
        UINT64 qwStep = VDL_GetTimeTick();
        Cleanup();
        dwCost5 = ElapsedMs(qwStep);
    }
    // Cost1 is WaitPeerClose, Cost2 the preparation, Cost3 the asynchronous stop, Cost4 the reset
    // of the members and Cost5 the port release. On the other path Cost5 covers the whole of
    // Cleanup and Cost2 to Cost4 stay 0.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "[0x%X]CLinkBase::CloseLink, m_bForceClose[%d], ProtocolAsyn[%d], BindAsync[%d], Cost1[%d], "
                      "Cost2[%d], Cost3[%d], Cost4[%d], Cost5[%d]",
                      LINK_PTR(this), m_bForceClose.load(), bAsyncIO, bBindAsync, (int)dwCost1, (int)dwCost2,
                      (int)dwCost3, (int)dwCost4, (int)dwCost5);
}

BOOL CLinkBase::GetLinkParam(DWORD dwCode, const void* lpIn, DWORD dwInLen, void* lpOut, DWORD dwOutLen)
{
    (void)lpIn;
    (void)dwInLen;
    if (dwCode == INTER_LINK_PARAM_ASYNC_LOCAL_PORT && lpOut != nullptr && dwOutLen >= sizeof(WORD)) {
        WORD wPort = m_wAsyncLocalPort;
        memcpy(lpOut, &wPort, sizeof(wPort));
    }
    return FALSE;
}

// Hands the socket to m_LinkAsyncIO, which reports received data through fnRecvCB. It needs an
// open socket and the global asynchronous switch.
BOOL CLinkBase::StartRecv(ASYNC_RECV_DATA_CB fnRecvCB, void* pUser, DWORD dwBufSize)
{
    SetSSLBioReadWrite();
    if (!GetCoreGlobalCtrl()->IsUseAsyncIO()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::StartRecv, Failed, IsProtocolUseAysn is False",
                          LINK_PTR(this));
        return FALSE;
    }
    BOOL bRet = m_LinkAsyncIO.Start(m_socket.load(), fnRecvCB, pUser, dwBufSize);
    if (bRet) {
        // Set after a successful start only; from now on RecvData refuses direct reads and
        // ResumeRecvThread is allowed.
        m_bBindSocket = TRUE;
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::StartRecv, m_LinkAsyncIO.Start Failed, m_socket[%d]",
                          LINK_PTR(this), m_socket.load());
    }
    return bRet;
}

// Binds the local side, builds the peer address and connects. Afterwards it records which local
// address and port the connection really uses, as these may be chosen by the system during the
// connect.
BOOL CLinkBase::DoConnect()
{
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    VDL_SOCKET sock = m_socket.load();
    // Must come before the connect, which would otherwise give the socket a local port of the
    // system's choice.
    if (!BindSockToLocalAddr()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::DoConnect, BindSockToLocalAddr Failed, m_socket[%d]",
                          LINK_PTR(this), sock);
        return FALSE;
    }
    // The global default is stored in the member, so a later ResetConnect uses the same value.
    if (m_dwConncetTimeout == 0) {
        pCtrl->GetConnectTimeOut(&m_dwConncetTimeout);
    }
    BOOL bMultiList = pCtrl->IsUsePortMultiList();
    // With the port list in use ProcessLocalIPAndPort has already filled m_struServerAddr, as it
    // needs the peer for its key; otherwise it is built here.
    if (!bMultiList && Utils_MakeAddr(m_iAf, m_szServerIP, m_wServerPort, &m_struServerAddr) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::DoConnect, Utils_MakeAddr Failed, m_socket[%d]",
                          LINK_PTR(this), sock);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // A command link connects through m_LinkAsyncIO, to which CreateSocket has bound the socket,
    // and not with the blocking call below.
    if (m_enumTransType == ENUM_LINK_TYPE_TCP && m_bUseCmdAsync) {
        return HeartAsyncConnect();
    }
    if (VDL_ConnectWithTimeOut(sock, &m_struServerAddr, m_dwConncetTimeout) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkBase::DoConnect, VDL_ConnectWithTimeOut Failed, m_iAf[%d], Addr[%s:%d], "
                          "m_socket[%d], m_dwCommand[%d], syserror[%d], m_dwConncetTimeout[%d]",
                          LINK_PTR(this), m_iAf, m_szServerIP, m_wServerPort, sock, (int)m_dwCommand,
                          CoreBase_GetSysLastError(), (int)m_dwConncetTimeout);
        CoreBase_SetLastError(NET_LUM_NETWORK_CONNECT_ERROR);
        return FALSE;
    }
    VDL_SOCKADDR struLocal;
    // A failure here does not fail the connect: the link works, it just has no record of its local
    // address.
    if (VDL_GetAddrBySockFd(sock, &struLocal, 0) == VDL_OK) {
        // With binding enabled GetIPAddrInfo and GetMacAddr report the default address instead, so
        // m_struLocalAddr is refreshed for the other case.
        if (!pCtrl->IsEnableBind()) {
            m_struLocalAddr = struLocal;
        }
        // Port 0 means the system picked one. If it picked 50412, that port is now registered for
        // this peer so that the list knows it is taken.
        if (m_wLocalPort == 0 && bMultiList) {
            WORD wRealPort = VDL_GetAddrPort(&struLocal);
            BYTE struKey[PORT_LIST_PEER_ADDR_LEN];
            MakePeerKey(struKey);
            if (pCtrl->InsertPortList(IsUdpTransport(), struKey, wRealPort)) {
                m_bInPortList = TRUE;
            }
            // Stored even if the insertion failed; m_bInPortList then stays FALSE and
            // ReleaseLocalPort does not try to delete an entry this link never made.
            m_wLocalPort = wRealPort;
        }
    }
    m_wAsyncLocalPort = m_wLocalPort;
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "[0x%X]CLinkBase::DoConnect, SUCC, m_iAf[%d], Addr[%s:%d], wLocalPort[%d], m_socket[%d], "
                      "m_dwCommand[%d], m_dwConncetTimeout[%d]",
                      LINK_PTR(this), m_iAf, m_szServerIP, m_wServerPort, m_wLocalPort, sock, (int)m_dwCommand,
                      (int)m_dwConncetTimeout);
    return TRUE;
}

// The base link has nothing to wait for. CloseLink calls this first, while the socket is still
// usable.
void CLinkBase::WaitPeerClose() {}

// Nothing to set up without SSL; StartRecv calls it before the socket is handed to the
// asynchronous receiver.
void CLinkBase::SetSSLBioReadWrite() {}

// Closes and opens again with the addresses, timeouts and extended settings kept from Start. If
// OpenLink fails, m_bStart is not raised here.
BOOL CLinkBase::ResetConnect()
{
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::ResetConnect", LINK_PTR(this));
    CloseLink();
    if (!OpenLink()) {
        return FALSE;
    }
    /* closing stopped the link; the reopened one works again */
    m_bStart = TRUE;
    return TRUE;
}

// Lets go of the socket without closing it, so the descriptor must have another owner by now.
// Cleanup will find no socket afterwards and leave that descriptor open.
void CLinkBase::RestSocketByNoClose()
{
    VDL_Guard lock(&m_csClose);
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::RestSocketByNoClose", LINK_PTR(this));
    m_socket = VDL_INVALID_SOCKET;
    m_LinkAsyncIO.ResetSocket();
}

// Records that the peer has ended the connection but closes nothing. RecvData refuses from now on,
// and a later CloseLink on the asynchronous path asks for a stop without waiting.
BOOL CLinkBase::SetServerClosed()
{
    m_bStart = FALSE;
    m_bServerClosed = TRUE;
    return TRUE;
}

// Sets the flag and nothing more; the socket stays open until CloseLink or Cleanup runs.
BOOL CLinkBase::SetLinkForceClose()
{
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::SetLinkForceClose", LINK_PTR(this));
    m_bForceClose = TRUE;
    return TRUE;
}

// Applies to later RecvData calls that bring no timeout of their own; 0 hands the choice back to
// the global setting.
void CLinkBase::SetRecvTimeout(DWORD dwTime)
{
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::SetRecvTimeout, dwTime[%d]", LINK_PTR(this), (int)dwTime);
    m_dwRecvTimeout = dwTime;
}

void CLinkBase::SetSendTimeout(DWORD dwTime)
{
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::SetSendTimeout, dwTime[%d]", LINK_PTR(this), (int)dwTime);
    m_dwSendTimeout = dwTime;
}

// Stores the peer and derives the address family from the text. Both checks come before the first
// member is written, so a refused address leaves the previous one in place.
BOOL CLinkBase::SetServerIP(const char* pIP, const char* pSecondIP, WORD wPort, WORD wSecondPort)
{
    if (pIP == nullptr) {
        CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::SetServerIP, pIP == NULL", LINK_PTR(this));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    BOOL bColon = strchr(pIP, ':') != nullptr;
    if (!bColon && strnlen(pIP, 16) >= 16) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    m_bIPv6 = bColon;
    LinkCopyText(m_szServerIP, sizeof(m_szServerIP), pIP);
    // Without a second address the one stored earlier stays as it is.
    if (pSecondIP != nullptr) {
        LinkCopyText(m_szSecondIP, sizeof(m_szSecondIP), pSecondIP);
    }
    m_wServerPort = wPort;
    m_wSecondPort = wSecondPort;
    m_iAf = m_bIPv6 ? VDL_AF_INET6 : VDL_AF_INET;
    return TRUE;
}

// Fills in the peer of an adopted socket. ENUM_SERVER_GIVEN_PEER takes it from the caller and does
// not ask the socket; otherwise the socket itself is asked for both ends.
BOOL CLinkBase::GetServerIPBySocket(INTER_CONNECT_COND* pConnectCond)
{
    BOOL bRet = FALSE;
    if (pConnectCond->dwServerMode == ENUM_SERVER_GIVEN_PEER) {
        if (pConnectCond->pServerIP != nullptr) {
            m_wServerPort = pConnectCond->wServerPort;
            LinkCopyText(m_szServerIP, sizeof(m_szServerIP), pConnectCond->pServerIP);
            bRet = TRUE;
        } else {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CLinkBase::GetServerIPBySocket, pConnectCond->pServerIP == NULL");
        }
    } else {
        VDL_SOCKET sock = m_socket.load();
        VDL_SOCKADDR struLocal;
        VDL_SOCKADDR struPeer;
        // The last argument selects the end: 0 is the local address, 1 the peer. The peer query
        // fails on a socket that is not connected, and the adoption fails with it.
        if (VDL_GetAddrBySockFd(sock, &struLocal, 0) != VDL_OK || VDL_GetAddrBySockFd(sock, &struPeer, 1) != VDL_OK) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CLinkBase::GetServerIPBySocket VDL_GetAddrBySockFd failed fd[%d] err[%d]", sock,
                              CoreBase_GetSysLastError());
        } else {
            m_struLocalAddr = struLocal;
            m_struServerAddr = struPeer;
            m_wServerPort = VDL_GetAddrPort(&struPeer);
            VDL_GetAddrStringEx(&struPeer, m_szServerIP, sizeof(m_szServerIP));
            m_wLocalPort = VDL_GetAddrPort(&struLocal);
            VDL_GetAddrStringEx(&struLocal, m_szLocalIP, sizeof(m_szLocalIP));
            if (m_enumTransType == ENUM_LINK_TYPE_TCP) {
                BOOL bNagle = FALSE;
                GetCoreGlobalCtrl()->GetUseNagle(&bNagle);
                // Small packets are sent without delay unless the setting is exactly 1;
                // CreateSocket applies the same rule to the sockets it makes.
                if (bNagle != 1) {
                    VDL_SetNoDelay(sock, 1);
                }
            }
            bRet = TRUE;
        }
    }
    if (!bRet) {
        /* the socket stays with its owner */
        m_socket = VDL_INVALID_SOCKET;
        // With m_socket already invalid, Cleanup does no more than lower m_bStart and return.
        Cleanup();
    }
    return bRet;
}

// Asks the socket rather than the members, so it gives the real port even when the system chose it
// and m_wLocalPort is still 0. On failure the outputs are not written, so callers should preset
// them.
void CLinkBase::GetLocalAddr(char* pIP, WORD* pwPort, DWORD dwIPLen)
{
    if (pIP == nullptr || pwPort == nullptr || dwIPLen < INTER_LINK_IP_LEN) {
        return;
    }
    VDL_SOCKADDR struLocal;
    if (VDL_GetAddrBySockFd(m_socket.load(), &struLocal, 0) != VDL_OK) {
        return;
    }
    *pwPort = VDL_GetAddrPort(&struLocal);
    VDL_GetAddrStringEx(&struLocal, pIP, dwIPLen);
}

// Answers from the stored peer, so unlike GetLocalAddr it needs no open socket. The buffer must
// hold at least INTER_LINK_IP_LEN bytes.
void CLinkBase::GetRemoteAddr(char* pIP, WORD* pwPort, DWORD dwIPLen)
{
    if (pIP == nullptr || pwPort == nullptr || dwIPLen < INTER_LINK_IP_LEN) {
        return;
    }
    LinkCopyText(pIP, INTER_LINK_IP_LEN, m_szServerIP);
    *pwPort = m_wServerPort;
}

// Reports the local address and its MAC. bIPv6 tells which of the two address fields was meant to
// be filled; the other is left as the caller passed it.
BOOL CLinkBase::GetIPAddrInfo(INTER_LOCAL_IP_INFO* pInfo)
{
    if (pInfo == nullptr) {
        return FALSE;
    }
    // A missing MAC address is no error: the field is zeroed and the IP address is still reported.
    if (!GetMacAddr(pInfo->byMac)) {
        memset(pInfo->byMac, 0, sizeof(pInfo->byMac));
    }
    pInfo->bIPv6 = m_bIPv6 ? 1 : 0;
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    if (pCtrl->IsEnableBind()) {
        if (m_bIPv6) {
            pCtrl->GetDefaultIPv6(pInfo->byIPv6);
        } else {
            pCtrl->GetDefaultIPv4Int(&pInfo->dwIPv4);
        }
    } else if (m_bIPv6) {
        const sockaddr_in6* pIn6 = reinterpret_cast<const sockaddr_in6*>(&m_struLocalAddr);
        memcpy(pInfo->byIPv6, &pIn6->sin6_addr, sizeof(pInfo->byIPv6));
    } else {
        const sockaddr_in* pIn = reinterpret_cast<const sockaddr_in*>(&m_struLocalAddr);
        pInfo->dwIPv4 = VDL_Ntohl(pIn->sin_addr.s_addr);
    }
    return TRUE;
}

// Chooses the local address by the same rule as GetIPAddrInfo, then looks up the MAC that belongs
// to it, so both describe the same interface.
BOOL CLinkBase::GetMacAddr(BYTE* pMACAddr)
{
    if (pMACAddr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::GetMacAddr, NULL == pMACAddr", LINK_PTR(this));
        return FALSE;
    }
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    BYTE byIPv6[16] = {0};
    DWORD dwIPv4 = 0;
    if (pCtrl->IsEnableBind()) {
        if (m_bIPv6) {
            pCtrl->GetDefaultIPv6(byIPv6);
        } else {
            pCtrl->GetDefaultIPv4Int(&dwIPv4);
        }
    } else if (m_bIPv6) {
        memcpy(byIPv6, &reinterpret_cast<const sockaddr_in6*>(&m_struLocalAddr)->sin6_addr, sizeof(byIPv6));
    } else {
        dwIPv4 = VDL_Ntohl(reinterpret_cast<const sockaddr_in*>(&m_struLocalAddr)->sin_addr.s_addr);
    }
    // Both addresses are passed, the unused one still zero; m_bIPv6 says which one counts.
    return pCtrl->GetMacAddrByIP(pMACAddr, byIPv6, dwIPv4, m_bIPv6);
}

// Each argument follows the rule of BufferSizeFor, so the current sizes are read first. The send
// side is set before the receive side, so a FALSE may come after the send size has already
// changed.
BOOL CLinkBase::SetBuffSize(DWORD dwSendSize, DWORD dwRecvSize)
{
    VDL_SOCKET sock = m_socket.load();
    if (sock == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::CloseLink, SetBuffSize Failed, Invalid m_socket[%d]",
                          LINK_PTR(this), sock);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    int iCurSend = VDL_GetBuffSize(sock, 1);
    int iCurRecv = VDL_GetBuffSize(sock, 0);
    // A negative size means the query failed. It is replaced by 0 for the calculation, and the
    // check below then gives up before either size is set.
    int iSendSize = BufferSizeFor(dwSendSize, iCurSend < 0 ? 0 : iCurSend);
    int iRecvSize = BufferSizeFor(dwRecvSize, iCurRecv < 0 ? 0 : iCurRecv);
    if (iCurSend < 0 || iCurRecv < 0 || VDL_SetBuffSize(sock, 1, iSendSize) != VDL_OK ||
        VDL_SetBuffSize(sock, 0, iRecvSize) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkBase::CloseLink, VDL_SetBuffSize Failed, m_socket[%d], nSendSize[%d], "
                          "nRecvSize[%d], syserror[%d]",
                          LINK_PTR(this), sock, iSendSize, iRecvSize, CoreBase_GetSysLastError());
        return FALSE;
    }
    return TRUE;
}

BOOL CLinkBase::WaitReadable(BOOL bFlag)
{
    VDL_SOCKET sock = m_socket.load();
    if (sock == VDL_INVALID_SOCKET || !bFlag) {
        return FALSE;
    }
    int iRet = VDL_WaitSocket(sock, VDL_POLL_READ, LINK_READABLE_WAIT_MS);
    if (iRet > 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CoreBase_SplittingSendWithTimeout, VDL_Select SUCC, iSockFd[%d], iSeletcRet[%d]", sock,
                          iRet);
        return FALSE;
    }
    if (iRet == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CoreBase_SplittingSendWithTimeout, VDL_Select Timeout, iSockFd[%d]",
                          sock);
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CoreBase_SplittingSendWithTimeout, VDL_Select Failed, iSockFd[%d]", sock);
    return TRUE;
}

// Valid only once the socket is bound to m_LinkAsyncIO, by StartRecv or by CreateSocket on a
// command link.
BOOL CLinkBase::ResumeRecvThread()
{
    if (!m_bBindSocket) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::ResumeRecvThread, Failed, m_bBindSocket is False",
                          LINK_PTR(this));
        return FALSE;
    }
    BOOL bRet = m_LinkAsyncIO.ResumeRecvThread();
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::ResumeRecvThread, ResumeRecvThread bRet[%d]", LINK_PTR(this),
                         bRet);
    return bRet;
}

// Makes the socket for the family and transport already chosen and, on a command link, binds it to
// m_LinkAsyncIO at once, because the connect will go through that object.
BOOL CLinkBase::CreateSocket()
{
    BOOL bTcp = m_enumTransType == ENUM_LINK_TYPE_TCP;
    // 6 and 17 are the IP protocol numbers of TCP and UDP.
    VDL_SOCKET sock = VDL_CreateSocket(m_iAf, bTcp ? VDL_SOCK_STREAM : VDL_SOCK_DGRAM, bTcp ? 6 : 17);
    // Address reuse has to be set before the bind in BindSockToLocalAddr to have an effect there.
    // It lets several links share one local port, as the port list does for different peers.
    if (sock == VDL_INVALID_SOCKET || VDL_SetReuseAddr(sock, 1) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkBase::CreateSocket, CreateSocket Failed, Addr[%s:%d], m_enumTransType[%d], "
                          "syserror[%d]",
                          LINK_PTR(this), m_szServerIP, m_wServerPort, m_enumTransType, CoreBase_GetSysLastError());
        if (sock != VDL_INVALID_SOCKET) {
            VDL_CloseSocket(sock);
        }
        CoreBase_SetLastError(NET_LUM_CREATE_SOCKET_ERROR);
        return FALSE;
    }
    m_socket = sock;
    // The previous close on this object raised the flag; left standing, it would mark the new
    // socket as closing.
    m_bCloseSocket = FALSE;
    if (m_bUseCmdAsync) {
        // On failure the new socket is already in m_socket, where Cleanup can find and close it.
        if (!m_LinkAsyncIO.StartCmdAsync(sock, TRUE)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLinkBase::CreateSocket, asychronous m_LinkAsyncIO.Start Failed, Addr[%s:%d], "
                              "m_socket[%d], m_enumTransType[%d], syserror[%d]",
                              LINK_PTR(this), m_szServerIP, m_wServerPort, sock, m_enumTransType,
                              CoreBase_GetSysLastError());
            return FALSE;
        }
        m_bBindSocket = TRUE;
    }
    if (bTcp) {
        BOOL bNagle = FALSE;
        GetCoreGlobalCtrl()->GetUseNagle(&bNagle);
        if (bNagle != 1) {
            VDL_SetNoDelay(sock, 1);
        }
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CLinkBase::CreateSocket, SUCC, m_socket[%d], m_enumTransType[%d]",
                      LINK_PTR(this), sock, m_enumTransType);
    return TRUE;
}

BOOL CLinkBase::MakeDefaultLocalAddr(WORD wPort, BOOL bUseDefaultIP, VDL_SOCKADDR* pAddr)
{
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    memset(pAddr, 0, sizeof(*pAddr));
    if (m_iAf == VDL_AF_INET6) {
        // All zeros is the IPv6 wildcard address, which is what remains if the default IP is not
        // asked for.
        BYTE byIP[16] = {0};
        if (bUseDefaultIP && pCtrl->GetDefaultIPv6(byIP) != 0) {
            return FALSE;
        }
        sockaddr_in6* pIn6 = reinterpret_cast<sockaddr_in6*>(pAddr);
        pIn6->sin6_family = AF_INET6;
        pIn6->sin6_port = VDL_Htons(wPort);
        memcpy(&pIn6->sin6_addr, byIP, sizeof(byIP));
        return TRUE;
    }
    char szIP[COREBASE_IPV4_TEXT_LEN] = "0.0.0.0";
    if (bUseDefaultIP && pCtrl->GetDefaultIPv4(szIP) != 0) {
        return FALSE;
    }
    // The getter may succeed with an empty text when no default is set; that is taken as the
    // wildcard.
    if (szIP[0] == '\0') {
        LinkCopyText(szIP, sizeof(szIP), "0.0.0.0");
    }
    return Utils_MakeAddr(VDL_AF_INET, szIP, wPort, pAddr) == 0;
}

// Chooses the local port before the bind, in this order: a port the list can share for this peer,
// then one from the pool, and otherwise 0, which leaves the choice to the system. The flags set on
// the way tell ReleaseLocalPort how to give the port back.
BOOL CLinkBase::ProcessLocalIPAndPort()
{
    if (m_iAf != VDL_AF_INET && m_iAf != VDL_AF_INET6) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::ProcessLocalIPAndPort, Invalid m_iAf[%d]",
                          LINK_PTR(this), m_iAf);
        return FALSE;
    }
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    BOOL bMultiList = pCtrl->IsUsePortMultiList();
    BOOL bUdp = IsUdpTransport();
    BYTE struKey[PORT_LIST_PEER_ADDR_LEN];
    if (bMultiList) {
        if (Utils_MakeAddr(m_iAf, m_szServerIP, m_wServerPort, &m_struServerAddr) != 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLinkBase::ProcessLocalIPAndPort, Utils_MakeAddr Failed, m_iAf[%d], Addr[%s:%d]",
                              LINK_PTR(this), m_iAf, m_szServerIP, m_wServerPort);
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        MakePeerKey(struKey);
        WORD wPort = 0;
        // A shared port comes already entered in the list, so the function ends here and does not
        // touch the pool or insert it again.
        if (pCtrl->GetMultiplexPort(bUdp, struKey, &wPort, FALSE) && wPort != 0) {
            m_bInPortList = TRUE;
            m_wLocalPort = wPort;
            return TRUE;
        }
    }
    if (bUdp ? pCtrl->IsUseUdpPortPool() : pCtrl->IsUseTcpPortPool()) {
        m_wLocalPort = bUdp ? pCtrl->GetUdpPort(m_iAf) : pCtrl->GetTcpPort(m_iAf, FALSE);
        // The pool answers 0 when it has no port to give; going on would silently use a port
        // outside the configured range.
        if (m_wLocalPort == 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              bUdp
                                  ? "[0x%X]CLinkBase::ProcessLocalIPAndPort, GetUdpPort Failed, m_iAf[%d], Addr[%s:%d]"
                                  : "[0x%X]CLinkBase::ProcessLocalIPAndPort, GetTcpPort Failed, m_iAf[%d], Addr[%s:%d]",
                              LINK_PTR(this), m_iAf, m_szServerIP, m_wServerPort);
            CoreBase_SetLastError(NET_LUM_NO_UDP_PORT_ERROR);
            return FALSE;
        }
        // Remembered because m_wLocalPort can also hold a port that came from the system or an
        // adopted socket, and such a port must not go into the pool.
        m_bPortFromPool = TRUE;
    }
    if (!bMultiList) {
        BOOL bEnableBind = pCtrl->IsEnableBind();
        if (bEnableBind) {
            VDL_SOCKADDR struLocal;
            // A failure is passed over here, since BindSockToLocalAddr builds the same address
            // again and reports it.
            if (MakeDefaultLocalAddr(m_wLocalPort, TRUE, &struLocal)) {
                m_struLocalAddr = struLocal;
            }
        }
        return TRUE;
    }
    // A port still at 0 cannot be registered yet; DoConnect or HeartAsyncConnect does that once
    // the system has picked one.
    if (m_wLocalPort != 0) {
        if (!pCtrl->InsertPortList(bUdp, struKey, m_wLocalPort)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLinkBase::ProcessLocalIPAndPort, InsertPortList Failed, m_iAf[%d], "
                              "m_enumTransType[%d], m_wLocalPort[%d]",
                              LINK_PTR(this), m_iAf, m_enumTransType, m_wLocalPort);
            return FALSE;
        }
        m_bInPortList = TRUE;
    }
    return TRUE;
}

// Binds in one of three ways. A chosen port, or enabled binding on a link that is not a command
// link, is bound as it stands. A plain link with neither stays unbound and gets its port on
// connecting. A command link is bound to port 0 and the port it received is read back.
BOOL CLinkBase::BindSockToLocalAddr()
{
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    BOOL bEnableBind = pCtrl->IsEnableBind();
    VDL_SOCKET sock = m_socket.load();
    if (m_wLocalPort != 0 || (!m_bUseCmdAsync && bEnableBind)) {
        VDL_SOCKADDR struAddr;
        if (!MakeDefaultLocalAddr(m_wLocalPort, bEnableBind, &struAddr) || VDL_Bind(sock, &struAddr) != VDL_OK) {
            CoreBase_WriteTagLog(LINK_LOG_TAG,
                                 "[0x%X]CLinkBase::BindSockToLocalAddr, VDL_Bind Failed, m_socket[%d], syserror[%d]",
                                 LINK_PTR(this), sock, CoreBase_GetSysLastError());
            CoreBase_SetLastError(NET_LUM_BIND_SOCKET_ERROR);
            return FALSE;
        }
        return TRUE;
    }
    // A full list is only logged: the connection can still be made, it may just end up without an
    // entry.
    if (pCtrl->IsUsePortMultiList() && pCtrl->GetPortMultiTotalNum(IsUdpTransport()) >= PORT_LIST_MAX_NODE) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkBase::BindSockToLocalAddr, PortMultiTotalNum MAXLISTLEN m_enumTransType[%d]",
                          LINK_PTR(this), m_enumTransType);
    }
    if (!m_bUseCmdAsync) {
        return TRUE;
    }
    VDL_SOCKADDR struAddr;
    // Port 0 lets the system pick a free port now, so that it is known before the connect is
    // handed over.
    if (!MakeDefaultLocalAddr(0, TRUE, &struAddr) || VDL_Bind(sock, &struAddr) != VDL_OK) {
        CoreBase_WriteTagLog(LINK_LOG_TAG,
                             "[0x%X]CLinkBase::BindSockToLocalAddr, VDL_Bind Failed, m_socket[%d], syserror[%d]",
                             LINK_PTR(this), sock, CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_BIND_SOCKET_ERROR);
        return FALSE;
    }
    VDL_SOCKADDR struBound;
    if (VDL_GetAddrBySockFd(sock, &struBound, 0) != VDL_OK) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[0x%X]CLinkBase::BindSockToLocalAddr, VDL_GetAddrBySockFd Failed, m_socket[%d], syserror[%d]",
            LINK_PTR(this), sock, CoreBase_GetSysLastError());
        return FALSE;
    }
    // HeartAsyncConnect registers this port in the list, as it does not query the socket itself.
    m_wAsyncLocalPort = VDL_GetAddrPort(&struBound);
    return TRUE;
}

// Hands the connect to m_LinkAsyncIO and then registers the local port. It relies on
// m_struServerAddr from DoConnect or ProcessLocalIPAndPort, and on the port found during the bind.
BOOL CLinkBase::HeartAsyncConnect()
{
    VDL_SOCKADDR struPeer = m_struServerAddr;
    if (!m_LinkAsyncIO.PostConnect(&struPeer, m_struExtend.iUserID)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkBase::HeartAsyncConnect, ConnLinkAsync Failed, m_iAf[%d], Addr[%s:%d], "
                          "m_socket[%d], m_dwCommand[%d]",
                          LINK_PTR(this), m_iAf, m_szServerIP, m_wServerPort, m_socket.load(), (int)m_dwCommand);
        CoreBase_SetLastError(NET_LUM_NETWORK_CONNECT_ERROR);
        return FALSE;
    }
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    // A port chosen earlier was registered by ProcessLocalIPAndPort; inserting it again would
    // count this link twice.
    if (m_wLocalPort == 0 && pCtrl->IsUsePortMultiList()) {
        BYTE struKey[PORT_LIST_PEER_ADDR_LEN];
        MakePeerKey(struKey);
        if (pCtrl->InsertPortList(IsUdpTransport(), struKey, m_wAsyncLocalPort)) {
            m_bInPortList = TRUE;
        }
        m_wLocalPort = m_wAsyncLocalPort;
    }
    return TRUE;
}

// Closes the socket if there is one and gives the port back. It may be called repeatedly: the
// second call finds m_socket invalid and returns before the port is touched.
void CLinkBase::Cleanup()
{
    VDL_Guard lock(&m_csClose);
    m_bStart = FALSE;
    if (m_socket.load() == VDL_INVALID_SOCKET) {
        return;
    }
    m_bCloseSocket = TRUE;
    if (m_bUseCmdAsync && m_LinkAsyncIO.IsBindAsync()) {
        m_LinkAsyncIO.SetShutdown(m_struExtend.byShutdown);
        m_LinkAsyncIO.Stop();
        CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::Cleanup, m_LinkAsyncIO.Stop, m_socket[%d]", LINK_PTR(this),
                             m_socket.load());
        m_socket = VDL_INVALID_SOCKET;
        m_bBindSocket = FALSE;
    } else {
        CloseSocketOnce(m_struExtend.byShutdown == 1);
    }
    // Follows the closing, so the port is not offered to another link while this one still holds
    // it.
    ReleaseLocalPort("[0x%X]CLinkBase::CloseLink, DeletePortList Failed, m_wLocalPort[%d]");
}

// Only one caller closes the descriptor: if two threads arrive while m_socket is 12, the exchange
// gives 12 to one and the invalid socket to the other, which returns.
void CLinkBase::CloseSocketOnce(BOOL bShutdownFirst)
{
    /* Linux neither wakes a thread blocked on a closed descriptor nor keeps the number from being
     * handed out again: hide the socket, wake its users, wait for them, then close. */
    VDL_SOCKET sock = m_socket.exchange(VDL_INVALID_SOCKET);
    if (sock == VDL_INVALID_SOCKET) {
        return;
    }
    if (bShutdownFirst) {
        VDL_ShutDown(sock, VDL_SHUT_RDWR);
        CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::Cleanup, VDL_ShutDown, m_socket[%d]", LINK_PTR(this),
                             sock);
        VDL_Sleep(LINK_SHUTDOWN_WAIT_MS);
    } else if (m_iSendInUse.load() > 0) {
        // A blocked sender is not woken by shutting the read side, so both directions go down
        // here.
        VDL_ShutDown(sock, VDL_SHUT_RDWR);
    } else if (m_iRecvInUse.load() > 0) {
        /* the read side only: the peer still gets the reset of the linger-0 close */
        VDL_ShutDown(sock, VDL_SHUT_RD);
    }
    // The wait has no time limit and ends when the last CSocketUse is gone. A thread that holds
    // one itself must therefore never call this, or it would wait for itself.
    while (m_iRecvInUse.load() > 0 || m_iSendInUse.load() > 0) {
        VDL_Sleep(1);
    }
    VDL_CloseSocket(sock);
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLinkBase::Cleanup, VDL_CloseSocket, m_socket[%d]", LINK_PTR(this), sock);
}

// Gives the local port back according to how it was obtained: through the port list, to the pool,
// or not at all. The peer address must still be the one used for the insertion, because the list
// entry is found by its key.
void CLinkBase::ReleaseLocalPort(const char* szDeleteFailedLine)
{
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    BOOL bMultiList = pCtrl->IsUsePortMultiList();
    BOOL bUdp = IsUdpTransport();
    if (bMultiList && m_bInPortList) {
        BYTE struKey[PORT_LIST_PEER_ADDR_LEN];
        MakePeerKey(struKey);
        BOOL bFreed = FALSE;
        // The entry goes away for this link, and bFreed tells whether the port itself has become
        // free. While it is not, other links still share it and ReleasePort must not be called.
        if (pCtrl->DeletePortList(bUdp, m_wLocalPort, struKey, &bFreed) || m_wLocalPort == 0) {
            m_bInPortList = FALSE;
            if (bFreed) {
                pCtrl->ReleasePort(bUdp, m_wLocalPort);
            }
        } else {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, szDeleteFailedLine, LINK_PTR(this), m_wLocalPort);
        }
    }
    if (m_wLocalPort != 0 && !bMultiList) {
        /* only a port taken from a pool goes back to it */
        if (m_bPortFromPool) {
            if (bUdp) {
                pCtrl->ReleaseUdpPort(m_wLocalPort);
            } else {
                pCtrl->ReleaseTcpPort(m_wLocalPort);
            }
        }
        m_bPortFromPool = FALSE;
        // Forgetting the port makes the next open choose again instead of binding to one that may
        // by now belong to another link.
        m_wLocalPort = 0;
    }
}

// m_struServerAddr must be filled before this is called, and insertion and deletion must see the
// same value, or the entry will not be found again.
void CLinkBase::MakePeerKey(BYTE byKey[PORT_LIST_PEER_ADDR_LEN]) const
{
    /* the peer's address and port in network order, the rest zero, so that keys compare byte for byte */
    memset(byKey, 0, PORT_LIST_PEER_ADDR_LEN);
    if (m_struServerAddr.ss_family == AF_INET6) {
        const sockaddr_in6* pIn6 = reinterpret_cast<const sockaddr_in6*>(&m_struServerAddr);
        // Copied field by field, so that flow label and scope id stay zero; otherwise two links to
        // the same peer could get different keys.
        sockaddr_in6 struPeer;
        memset(&struPeer, 0, sizeof(struPeer));
        struPeer.sin6_family = AF_INET6;
        struPeer.sin6_port = pIn6->sin6_port;
        struPeer.sin6_addr = pIn6->sin6_addr;
        static_assert(sizeof(struPeer) <= PORT_LIST_PEER_ADDR_LEN, "IPv6 peer key");
        memcpy(byKey, &struPeer, sizeof(struPeer));
    } else {
        const sockaddr_in* pIn = reinterpret_cast<const sockaddr_in*>(&m_struServerAddr);
        sockaddr_in struPeer;
        memset(&struPeer, 0, sizeof(struPeer));
        struPeer.sin_family = AF_INET;
        struPeer.sin_port = pIn->sin_port;
        struPeer.sin_addr = pIn->sin_addr;
        memcpy(byKey, &struPeer, sizeof(struPeer));
    }
}

} // namespace Marlo
