/* The SOCKS5 links: the client handshake through a configured proxy, and the proxy's side that reads a
 * CONNECT request for its owner and confirms it without connecting anywhere. */
#include "LinkTCPSocks5.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LinkLog.h"
#include "Utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <limits.h>
#include <string.h>

namespace Marlo {

namespace {

/* Reads exactly dwLen bytes: a time-out, a close or a failure is a failure with its code as last error. */
BOOL RecvExact(VDL_SOCKET sock, BYTE* pBuf, DWORD dwLen, DWORD dwTimeOut)
{
    // Reached by a domain name of length 0 in ReadConnectRequest: such a read succeeds at once and
    // no receive is started for it.
    if (dwLen == 0) {
        return TRUE;
    }
    int iGot = 0;
    DWORD dwCode = DoRecvForRealRecv(&sock, reinterpret_cast<char*>(pBuf), dwLen, &iGot, dwTimeOut, nullptr, nullptr,
                                     nullptr, nullptr, FALSE, INTER_RECV_MODE_PLAIN, TRUE);
    // A short count without an error code fails as well and is stored as a general receive error,
    // so callers can return FALSE without setting a code of their own.
    if (dwCode != NET_LUM_NOERROR || iGot != (int)dwLen) {
        CoreBase_SetLastError(dwCode != NET_LUM_NOERROR ? dwCode : (DWORD)NET_LUM_NETWORK_RECV_ERROR);
        return FALSE;
    }
    return TRUE;
}

/* Sends all bytes; answers what the send reported (-1 on failure). */
int SendAll(VDL_SOCKET sock, const BYTE* pBuf, DWORD dwLen, DWORD dwTimeOut)
{
    // A time-out of 0 is replaced by the default send time-out before the call.
    return CoreBase_SplittingSendWithTimeout(sock, reinterpret_cast<const char*>(pBuf), (int)dwLen,
                                             dwTimeOut == 0 ? INTER_LINK_DEFAULT_SEND_TIMEOUT : (int)dwTimeOut);
}

// Uses the link's own time-out if there is one and the core-wide setting if it is 0. The proxy's
// side passes 0, so its handshake reads wait for the core-wide time.
DWORD CoreRecvTimeOut(DWORD dwOwn)
{
    return dwOwn != 0 ? dwOwn : GetCoreGlobalCtrl()->GetRecvTimeOut();
}

} // namespace

// Takes the proxy's address from the core's table by ID. The record is zeroed first and the
// lookup's result is not tested: if nothing is filled in, it stays empty and ConnectToProxy later
// refuses it with a parameter error.
CLinkTCPSocks5::CLinkTCPSocks5(BYTE byProxyID)
    : m_iProxyAf(VDL_AF_INET), m_bySelectedMethod(0), m_byMethod(INTER_SOCKS5_METHOD_PRIVATE)
{
    memset(&m_struProxy, 0, sizeof(m_struProxy));
    GetCoreGlobalCtrl()->GetProxyByID(byProxyID, &m_struProxy);
    // Forces an end to the text, so that string functions stop inside the array even if the stored
    // address fills it.
    m_struProxy.szProxyIP[sizeof(m_struProxy.szProxyIP) - 1] = '\0';
}

CLinkTCPSocks5::~CLinkTCPSocks5() {}

// Writes three bytes: the version, a method count of one and the single method offered. pOut must
// have room for them, as no size is passed; a null pointer writes nothing and reports nothing.
void CLinkTCPSocks5::BuildGreeting(BYTE* pOut)
{
    if (pOut == nullptr) {
        return;
    }
    pOut[0] = INTER_SOCKS5_VERSION;
    pOut[1] = 0x01;
    pOut[2] = m_byMethod;
}

// Asks for room for the longest request before it looks at the address, so a buffer that would
// just fit an IPv4 request is refused too. The length is 4 + 4 + 2 = 10 bytes for IPv4 and 4 + 16
// + 2 = 22 for IPv6. On failure *pdwLen is left as it was, though pOut may be partly written.
BOOL CLinkTCPSocks5::BuildConnectRequest(BYTE* pOut, DWORD dwSize, DWORD* pdwLen)
{
    if (pOut == nullptr || pdwLen == nullptr || dwSize < INTER_SOCKS5_CONNECT_MAX_LEN) {
        return FALSE;
    }
    // A colon occurs in IPv6 text and not in dotted IPv4 text, so it is enough to choose the
    // family; inet_pton then does the real check.
    BOOL bIPv6 = strchr(m_szServerIP, ':') != nullptr;
    pOut[0] = INTER_SOCKS5_VERSION;
    pOut[1] = INTER_SOCKS5_CMD_CONNECT;
    pOut[2] = 0x00;
    DWORD dwAddrLen = bIPv6 ? 16 : 4;
    pOut[3] = bIPv6 ? INTER_SOCKS5_ATYP_IPV6 : INTER_SOCKS5_ATYP_IPV4;
    /* the destination is the link's server address: only an address, never a name */
    if (inet_pton(bIPv6 ? AF_INET6 : AF_INET, m_szServerIP, pOut + 4) != 1) {
        return FALSE;
    }
    // The port goes out high byte first: 8000 is 0x1F40 and is sent as 1F 40. It is copied
    // bytewise because its place in the buffer need not be aligned.
    WORD wPort = htons(m_wServerPort);
    memcpy(pOut + 4 + dwAddrLen, &wPort, sizeof(wPort));
    *pdwLen = 4 + dwAddrLen + 2;
    return TRUE;
}

// Sets the family fields from the proxy before the base class opens the link, because the TCP
// connection runs to the proxy. The target may be of the other family; that matters just for the
// CONNECT request.
BOOL CLinkTCPSocks5::OpenLink()
{
    m_iAf = m_iProxyAf;
    m_bIPv6 = m_iProxyAf == VDL_AF_INET6;
    return CLinkTCP::OpenLink();
}

// Makes the plain TCP connection to the proxy, on which DoConnect then runs the handshake. The
// address in its log lines is the target behind the proxy, not the proxy.
BOOL CLinkTCPSocks5::ConnectToProxy()
{
    VDL_SOCKET sock = m_socket.load();
    VDL_SOCKADDR struProxy;
    memset(&struProxy, 0, sizeof(struProxy));
    /* an empty record names no proxy: never a connect to the any-address */
    if (m_struProxy.szProxyIP[0] == '\0' || m_struProxy.wProxyPort == 0 ||
        Utils_MakeAddr(m_iProxyAf, m_struProxy.szProxyIP, m_struProxy.wProxyPort, &struProxy) != 0) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // The default is stored in the member, so a later connect on this link uses the same value.
    if (m_dwConncetTimeout == 0) {
        GetCoreGlobalCtrl()->GetConnectTimeOut(&m_dwConncetTimeout);
    }
    if (VDL_ConnectWithTimeOut(sock, &struProxy, m_dwConncetTimeout) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Private connect %s:%d sock=%d this=%#x cmd=%#x sys_err=%d", m_szServerIP,
                          m_wServerPort, sock, LINK_PTR(this), (unsigned)m_dwCommand, CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_NETWORK_CONNECT_ERROR);
        return FALSE;
    }
    VDL_SOCKADDR struLocal;
    // Not learning the local address does not fail the connect. With binding enabled,
    // m_struLocalAddr keeps what it held before.
    if (VDL_GetAddrBySockFd(sock, &struLocal, 0) == VDL_OK && !GetCoreGlobalCtrl()->IsEnableBind()) {
        m_struLocalAddr = struLocal;
        if (m_dwCommand != INTER_LINK_PARAM_ASYNC_LOCAL_PORT) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "Private connect %s:%d sock=%d this=%#x cmd=%#x port=%d",
                              m_szServerIP, m_wServerPort, sock, LINK_PTR(this), (unsigned)m_dwCommand,
                              (int)VDL_GetAddrPort(&struLocal));
        }
    }
    return TRUE;
}

// Reads the proxy's two-byte answer to the greeting, version and chosen method. Both the private
// method and no authentication are accepted, and neither adds a further exchange before the
// CONNECT request.
BOOL CLinkTCPSocks5::ReadMethodSelection()
{
    BYTE bySel[2] = {0, 0};
    if (!RecvExact(m_socket.load(), bySel, sizeof(bySel), CoreRecvTimeOut(m_dwRecvTimeout.load()))) {
        return FALSE;
    }
    // Stored before the check, so after a refusal the field shows what the proxy answered.
    m_bySelectedMethod = bySel[1];
    if (bySel[0] != INTER_SOCKS5_VERSION ||
        (bySel[1] != INTER_SOCKS5_METHOD_NONE && bySel[1] != INTER_SOCKS5_METHOD_PRIVATE)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSocks5::DoConnect, method refused, ver[%d], method[%d]",
                          LINK_PTR(this), bySel[0], bySel[1]);
        CoreBase_SetLastError(NET_LUM_NETWORK_CONNECT_ERROR);
        return FALSE;
    }
    return TRUE;
}

// Reads the proxy's answer to the CONNECT request in pieces, because the length of its tail
// depends on the address type in the fourth byte. A reply code other than 0 is a refusal, and the
// rest of that reply is left unread.
BOOL CLinkTCPSocks5::ReadReply()
{
    VDL_SOCKET sock = m_socket.load();
    DWORD dwOwn = m_dwRecvTimeout.load();
    // A proxy answers after trying the destination itself, which can take far longer than a normal
    // receive. The link's own time-out is therefore stretched tenfold, 5000 becoming 50000; the
    // core-wide value is used as it is.
    DWORD dwTimeOut = dwOwn != 0 ? dwOwn * 10 : GetCoreGlobalCtrl()->GetRecvTimeOut();
    BYTE byHead[4];
    if (!RecvExact(sock, byHead, sizeof(byHead), dwTimeOut)) {
        return FALSE;
    }
    if (byHead[0] != INTER_SOCKS5_VERSION || byHead[1] != 0x00) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSocks5::DoConnect, CONNECT refused, ver[%d], rep[%d]",
                          LINK_PTR(this), byHead[0], byHead[1]);
        CoreBase_SetLastError(NET_LUM_NETWORK_CONNECT_ERROR);
        return FALSE;
    }
    /* the bound address must be read whole, or its bytes would reach the caller as data */
    BYTE byBound[255 + 2];
    // Counts the address and the two port bytes. The largest case is a name of 255 bytes, giving
    // 257, exactly the size of byBound.
    DWORD dwBoundLen;
    switch (byHead[3]) {
    case INTER_SOCKS5_ATYP_IPV4:
        dwBoundLen = 4 + 2;
        break;
    case INTER_SOCKS5_ATYP_IPV6:
        dwBoundLen = 16 + 2;
        break;
    // A name carries its length in front: a length byte of 11 leaves 11 + 2 = 13 bytes to read.
    case INTER_SOCKS5_ATYP_DOMAIN: {
        BYTE byLen = 0;
        if (!RecvExact(sock, &byLen, 1, dwTimeOut)) {
            return FALSE;
        }
        dwBoundLen = (DWORD)byLen + 2;
        break;
    }
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSocks5::DoConnect, unknown reply atyp[%d]", LINK_PTR(this),
                          byHead[3]);
        CoreBase_SetLastError(NET_LUM_NETWORK_CONNECT_ERROR);
        return FALSE;
    }
    return RecvExact(sock, byBound, dwBoundLen, dwTimeOut);
}

// Runs the handshake in the order SOCKS5 prescribes: connect, greeting, method selection, request,
// reply. Since the reads take exact lengths, the first byte left in the socket after success
// belongs to the destination's data. A failure returns without closing the socket here.
BOOL CLinkTCPSocks5::DoConnect()
{
    if (!ConnectToProxy()) {
        return FALSE;
    }
    VDL_SOCKET sock = m_socket.load();
    BYTE byGreeting[INTER_SOCKS5_GREETING_LEN];
    BuildGreeting(byGreeting);
    // The size is cast to int so that the comparison is signed; against an unsigned size, a result
    // of -1 would count as a huge number and pass as sent.
    if (SendAll(sock, byGreeting, sizeof(byGreeting), m_dwSendTimeout.load()) < (int)sizeof(byGreeting)) {
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
        return FALSE;
    }
    if (!ReadMethodSelection()) {
        return FALSE;
    }
    // Must not be smaller than INTER_SOCKS5_CONNECT_MAX_LEN, or BuildConnectRequest refuses it.
    BYTE byRequest[133];
    DWORD dwLen = 0;
    if (!BuildConnectRequest(byRequest, sizeof(byRequest), &dwLen)) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (SendAll(sock, byRequest, dwLen, m_dwSendTimeout.load()) < (int)dwLen) {
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
        return FALSE;
    }
    return ReadReply();
}

CLinkTCPSocks5Server::CLinkTCPSocks5Server() : m_dwDstIPv4(0), m_wDstPort(0), m_bySelectedMethod(0), m_byDstType(0)
{
    // These zeros also end a domain name, since ReadConnectRequest stores the name's bytes without
    // a terminator.
    memset(m_szDstAddr, 0, sizeof(m_szDstAddr));
}

CLinkTCPSocks5Server::~CLinkTCPSocks5Server() {}

// Takes over a socket that is already connected to the client and runs the proxy's side of the
// handshake on it before returning. Conditions for another server mode are refused before any
// field changes.
BOOL CLinkTCPSocks5Server::Start(INTER_CONNECT_COND* pConnectCond)
{
    if (pConnectCond == nullptr || pConnectCond->dwServerMode != ENUM_SERVER_TCP) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    m_bStart = TRUE;
    m_dwCommand = 0xFFFFFFFE;
    m_dwRecvTimeout = pConnectCond->dwRecvTimeout;
    m_dwConncetTimeout = pConnectCond->dwConnectTimeout;
    m_dwSendTimeout = pConnectCond->dwSendTimeout;
    INT64 i64Sock = pConnectCond->sock;
    // The socket arrives as a 64-bit value. Without the range check, 4294967299 would be cut down
    // to descriptor 3, which may be someone else's; such values become the invalid socket instead.
    m_socket = (i64Sock < 0 || i64Sock > INT_MAX) ? VDL_INVALID_SOCKET : (VDL_SOCKET)i64Sock;
    if (!GetServerIPBySocket(pConnectCond)) {
        m_bStart = FALSE;
        return FALSE;
    }
    if (!OpenLink()) {
        m_bStart = FALSE;
        /* the adopted socket stays with its owner */
        m_socket = VDL_INVALID_SOCKET;
        return FALSE;
    }
    return TRUE;
}

// Creates and connects nothing, because the socket was adopted in Start; just the handshake
// remains.
BOOL CLinkTCPSocks5Server::OpenLink()
{
    /* a failure to set lingering does not stop the handshake */
    VDL_LingerOn(m_socket.load(), 0);
    return DoConnect();
}

// Reads the client's greeting and answers with one method. The private method wins wherever it
// stands in the list, no authentication comes second, and an empty list or one with neither fails.
BOOL CLinkTCPSocks5Server::ChooseMethod()
{
    VDL_SOCKET sock = m_socket.load();
    DWORD dwTimeOut = CoreRecvTimeOut(0);
    BYTE byHead[2];
    if (!RecvExact(sock, byHead, sizeof(byHead), dwTimeOut) || byHead[1] == 0) {
        return FALSE;
    }
    // A one-byte count can announce at most 255 methods, so the array holds the longest list.
    BYTE byMethods[255];
    if (!RecvExact(sock, byMethods, byHead[1], dwTimeOut)) {
        return FALSE;
    }
    const BYTE* pBegin = byMethods;
    const BYTE* pEnd = byMethods + byHead[1];
    if (std::find(pBegin, pEnd, (BYTE)INTER_SOCKS5_METHOD_PRIVATE) != pEnd) {
        m_bySelectedMethod = INTER_SOCKS5_METHOD_PRIVATE;
    } else if (std::find(pBegin, pEnd, (BYTE)INTER_SOCKS5_METHOD_NONE) != pEnd) {
        m_bySelectedMethod = INTER_SOCKS5_METHOD_NONE;
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSocks5Server::DoConnect, no acceptable method",
                          LINK_PTR(this));
        return FALSE;
    }
    BYTE bySel[2] = {INTER_SOCKS5_VERSION, m_bySelectedMethod};
    return SendAll(sock, bySel, sizeof(bySel), m_dwSendTimeout.load()) >= (int)sizeof(bySel);
}

// Stores the destination as it came off the wire: an IPv4 address in m_dwDstIPv4, 16 raw IPv6
// bytes or a name in m_szDstAddr. The port stays in network order: 1F 40 means 8000 but reads as
// 16415 on a little-endian machine until converted.
BOOL CLinkTCPSocks5Server::ReadConnectRequest()
{
    VDL_SOCKET sock = m_socket.load();
    DWORD dwTimeOut = CoreRecvTimeOut(0);
    BYTE byHead[4];
    if (!RecvExact(sock, byHead, sizeof(byHead), dwTimeOut)) {
        return FALSE;
    }
    if (byHead[0] != INTER_SOCKS5_VERSION || byHead[1] != INTER_SOCKS5_CMD_CONNECT) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCPSocks5Server::DoConnect, refused ver[%d], cmd[%d]",
                          LINK_PTR(this), byHead[0], byHead[1]);
        return FALSE;
    }
    // Kept so that GetProxyLinkDstAddr knows which of the two address fields was filled.
    m_byDstType = byHead[3];
    BYTE* pPort = reinterpret_cast<BYTE*>(&m_wDstPort);
    switch (byHead[3]) {
    case INTER_SOCKS5_ATYP_IPV4:
        return RecvExact(sock, reinterpret_cast<BYTE*>(&m_dwDstIPv4), 4, dwTimeOut) &&
               RecvExact(sock, pPort, 2, dwTimeOut);
    case INTER_SOCKS5_ATYP_IPV6:
        return RecvExact(sock, reinterpret_cast<BYTE*>(m_szDstAddr), 16, dwTimeOut) &&
               RecvExact(sock, pPort, 2, dwTimeOut);
    case INTER_SOCKS5_ATYP_DOMAIN: {
        BYTE byLen = 0;
        // The length must be below the limit, not equal to it, which leaves a byte for the
        // terminating zero.
        if (!RecvExact(sock, &byLen, 1, dwTimeOut) || byLen >= INTER_SOCKS5_DST_ADDR_LEN) {
            return FALSE;
        }
        return RecvExact(sock, reinterpret_cast<BYTE*>(m_szDstAddr), byLen, dwTimeOut) &&
               RecvExact(sock, pPort, 2, dwTimeOut);
    }
    default:
        /* no address follows that this side knows how to read: the request counts as taken */
        return TRUE;
    }
}

BOOL CLinkTCPSocks5Server::DoConnect()
{
    if (!ChooseMethod() || !ReadConnectRequest()) {
        return FALSE;
    }
    // Bytes without an initialiser are zero, so the reply names a bound address and port of zero:
    // no outgoing connection exists that could supply real ones.
    static const BYTE byReply[INTER_SOCKS5_REPLY_LEN] = {INTER_SOCKS5_VERSION, 0x00, 0x00, INTER_SOCKS5_ATYP_IPV4};
    if (SendAll(m_socket.load(), byReply, sizeof(byReply), m_dwSendTimeout.load()) < 0) {
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
        return FALSE;
    }
    return TRUE;
}

// Hands out what ReadConnectRequest stored. pAddr needs room for the whole of m_szDstAddr even for
// IPv4, where four raw bytes overwrite its start. Either pointer may be null, the port is still in
// network order, and before a handshake the answer is TRUE with zeros.
BOOL CLinkTCPSocks5Server::GetProxyLinkDstAddr(char* pAddr, WORD* pwPort)
{
    if (pAddr != nullptr) {
        memcpy(pAddr, m_szDstAddr, sizeof(m_szDstAddr));
        if (m_byDstType == INTER_SOCKS5_ATYP_IPV4) {
            memcpy(pAddr, &m_dwDstIPv4, sizeof(m_dwDstIPv4));
        }
    }
    if (pwPort != nullptr) {
        *pwPort = m_wDstPort;
    }
    return TRUE;
}

} // namespace Marlo
