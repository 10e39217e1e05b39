/* The server route relay. Locking: m_csMap guards the map and its records. The inward send runs under
 * it, so that the route thread cannot close a socket in use; only the route thread erases routes
 * while running, and Stop closes the rest after joining it. Callbacks run without the lock. */
#include "ServerRoute.h"

#include "ComInterfaceCoreBase.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

namespace Marlo {

namespace {

/* The route thread sees new routes and the stop flag within this much. */
const int ROUTE_POLL_MS = 50;

/* Binds to 127.0.0.1 with a port the system chooses; the bound address in *pAddr. */
BOOL BindLoopback(VDL_SOCKET s, VDL_SOCKADDR* pAddr)
{
    // Zeroing the address also sets port 0, which is what asks the system to choose a free port.
    memset(pAddr, 0, sizeof(*pAddr));
    sockaddr_in* p = reinterpret_cast<sockaddr_in*>(pAddr);
    p->sin_family = AF_INET;
    p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(*p);
    // getsockname must follow the bind, since the chosen port exists only then. The caller needs
    // it to connect the other end of the pair.
    return bind(s, reinterpret_cast<sockaddr*>(p), len) == 0 &&
                   getsockname(s, reinterpret_cast<sockaddr*>(pAddr), &len) == 0
               ? TRUE
               : FALSE;
}

// Connecting a datagram socket sends nothing; it fixes the peer, so plain send and recv work and
// datagrams from other addresses are filtered out. The length is that of an IPv4 address, which
// suits the loopback pair.
BOOL ConnectTo(VDL_SOCKET s, const VDL_SOCKADDR* pAddr)
{
    return connect(s, reinterpret_cast<const sockaddr*>(pAddr), sizeof(sockaddr_in)) == 0 ? TRUE : FALSE;
}

} // namespace

// The stop flag starts at 1 because no thread runs until Start succeeds.
CServerRoute::CServerRoute()
    : m_hThread(VDL_INVALID_THREAD), m_bStop(1), m_dwDeleteDelay(SERVER_ROUTE_DELETE_DELAY_MS), m_dwTruncated(0)
{
    memset(&m_struMsg, 0, sizeof(m_struMsg));
}

CServerRoute::~CServerRoute()
{
    Stop();
}

// Starts the route thread once; a second call before Stop returns FALSE and leaves the running
// callbacks unchanged.
BOOL CServerRoute::Start(const SERVER_ROUTE_MSG* pMsg)
{
    if (pMsg == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CServerRoute::Start, pMsg == NULL", (unsigned)(uintptr_t)this);
        return FALSE;
    }
    if (m_hThread != VDL_INVALID_THREAD) {
        return FALSE;
    }
    // The callbacks are copied and the stop flag cleared before the thread exists: the thread
    // reads m_struMsg without a lock, and a flag still at 1 would end its loop at once.
    m_struMsg = *pMsg;
    m_bStop.store(0);
    m_hThread = VDL_Thread_Create(RouteThreadProc, this, SERVER_ROUTE_STACK);
    if (m_hThread == VDL_INVALID_THREAD) {
        m_bStop.store(1);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CServerRoute::Start, VDL_Thread_Create Failed",
                          (unsigned)(uintptr_t)this);
        return FALSE;
    }
    return TRUE;
}

// Joins the thread, then closes what is left. The wait lasts until the current poll or sleep and
// any running callback are over. It must not be called from fnSendToClientCb, which runs on the
// very thread being joined. A repeated call finds no thread and an empty map.
BOOL CServerRoute::Stop()
{
    m_bStop.store(1);
    if (m_hThread != VDL_INVALID_THREAD) {
        VDL_Thread_Wait(m_hThread);
        m_hThread = VDL_INVALID_THREAD;
    }
    VDL_Guard lock(&m_csMap);
    int nCount = (int)m_mapRoute.size();
    // Both ends are closed, including the sockOut that was given to the new-route callback, so a
    // session must have finished with it by now.
    for (auto& kv : m_mapRoute) {
        CloseRoute(&kv.second);
    }
    m_mapRoute.clear();
    if (nCount > 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CServerRoute::Stop, Finish, nCount[%d]", (unsigned)(uintptr_t)this,
                          nCount);
    }
    return TRUE;
}

std::string CServerRoute::MakeKey(const VDL_SOCKADDR* pDevice)
{
    if (pDevice == nullptr) {
        return "";
    }
    char szIP[64] = {0};
    if (VDL_GetAddrStringEx(pDevice, szIP, sizeof(szIP)) != VDL_OK || szIP[0] == '\0') {
        return "";
    }
    char szKey[96];
    snprintf(szKey, sizeof(szKey), "%s:%d", szIP, (int)VDL_GetAddrPort(pDevice));
    return szKey;
}

// Each socket is marked invalid after closing, so a second call on the same record does nothing.
// Copies of a Route share the descriptors, so only one copy may be closed.
void CServerRoute::CloseRoute(Route* pRoute)
{
    if (pRoute->sockIn != VDL_INVALID_SOCKET) {
        VDL_CloseSocket(pRoute->sockIn);
        pRoute->sockIn = VDL_INVALID_SOCKET;
    }
    if (pRoute->sockOut != VDL_INVALID_SOCKET) {
        VDL_CloseSocket(pRoute->sockOut);
        pRoute->sockOut = VDL_INVALID_SOCKET;
    }
}

// Builds the socket pair for a new device. What is sent into sockIn comes out at sockOut for the
// session, and what the session writes to sockOut comes back at sockIn for the route thread.
BOOL CServerRoute::MakeRoute(const std::string& strKey, Route* pRoute, const VDL_SOCKADDR* pDevice)
{
    if (m_struMsg.fnNewRouteCb == nullptr) {
        return FALSE;
    }
    Route route;
    route.sockIn = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_DGRAM, 0);
    route.sockOut = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_DGRAM, 0);
    VDL_SOCKADDR struIn;
    /* the pair is connected both ways: nothing but the other end is read on either */
    if (route.sockIn == VDL_INVALID_SOCKET || route.sockOut == VDL_INVALID_SOCKET ||
        !BindLoopback(route.sockIn, &struIn) || !BindLoopback(route.sockOut, &route.struOutAddr) ||
        !ConnectTo(route.sockIn, &route.struOutAddr) || !ConnectTo(route.sockOut, &struIn) ||
        VDL_SetNonBlock(route.sockIn, 1) != VDL_OK) {
        // The system error is read for the log before CloseRoute, whose close calls could change
        // it. CloseRoute skips an end that was never opened.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CServerRoute::MakeRoute, socket pair Failed, syserror[%d]",
                          (unsigned)(uintptr_t)this, CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_CREATE_SOCKET_ERROR);
        CloseRoute(&route);
        return FALSE;
    }
    route.struDevice = *pDevice;
    route.iAlive = 1;
    {
        // The route enters the map before the callback, so an answer the session writes at once is
        // already watched. If another thread added the same key first, emplace fails; this pair is
        // closed and the existing route stays.
        VDL_Guard lock(&m_csMap);
        if (!m_mapRoute.emplace(strKey, route).second) {
            CloseRoute(&route);
            return FALSE;
        }
    }
    // Called without the lock, so the callback may use methods that take it, such as
    // GetRouteOutSocket. Since the map can change meanwhile, a refusal looks the key up again.
    if (m_struMsg.fnNewRouteCb(m_struMsg.pUser, route.sockOut, pDevice) == 0) {
        VDL_Guard lock(&m_csMap);
        auto it = m_mapRoute.find(strKey);
        if (it != m_mapRoute.end()) {
            CloseRoute(&it->second);
            m_mapRoute.erase(it);
        }
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CServerRoute::MakeRoute, SUCC, sockIn[%d], sockOut[%d], Addr[%s]",
                      (unsigned)(uintptr_t)this, route.sockIn, route.sockOut, strKey.c_str());
    *pRoute = route;
    return TRUE;
}

// Returns -1 when there is no route, 0 when the send failed and 1 when the datagram went in.
// Callers depend on the difference: only -1 may lead to a new route.
int CServerRoute::RelayKnown(const std::string& strKey, const BYTE* pData, int iLen, const VDL_SOCKADDR* pDevice)
{
    {
        VDL_Guard lock(&m_csMap);
        auto it = m_mapRoute.find(strKey);
        if (it == m_mapRoute.end()) {
            return -1;
        }
        // MSG_DONTWAIT matters because the lock is held: a full socket buffer makes the send fail
        // and the datagram is lost, where a wait would stall everyone needing the map.
        if (send(it->second.sockIn, pData, (size_t)iLen, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CServerRoute::ProcessRecvedClientData, VDL_SendTo Failed, sockIn[%d], "
                              "syserror[%d], Addr[%s]",
                              (unsigned)(uintptr_t)this, it->second.sockIn, errno, strKey.c_str());
            CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
            return 0;
        }
    }
    // Runs after the lock is released and only after a successful send. A failing callback is
    // logged, but the result stays 1 because the data is already in the socket.
    if (m_struMsg.fnPostDTLSServerDataCb != nullptr &&
        m_struMsg.fnPostDTLSServerDataCb(m_struMsg.pUser, pDevice) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CServerRoute::ProcessRecvedClientData, m_fnPostDTLSServerDataCb Failed, Addr[%s]",
                          (unsigned)(uintptr_t)this, strKey.c_str());
    }
    return 1;
}

// Relays without ever creating a route, so the caller can decide what -1 means. Bad input gives 0,
// the same as a failed send.
int CServerRoute::RelayToKnownRoute(const BYTE* pData, int iLen, const VDL_SOCKADDR* pDevice)
{
    std::string strKey = MakeKey(pDevice);
    if (strKey.empty() || pData == nullptr || iLen <= 0) {
        return 0;
    }
    return RelayKnown(strKey, pData, iLen, pDevice);
}

// For the first datagram of a new device RelayKnown gives -1, MakeRoute builds the pair and the
// datagram is sent below. The second finds the route, gives 1 and also triggers the post-data
// callback.
BOOL CServerRoute::ProcessRecvedClientData(const BYTE* pData, int iLen, const VDL_SOCKADDR* pDevice)
{
    std::string strKey = MakeKey(pDevice);
    if (strKey.empty() || pData == nullptr || iLen <= 0) {
        return FALSE;
    }
    int iKnown = RelayKnown(strKey, pData, iLen, pDevice);
    if (iKnown >= 0) {
        return iKnown > 0 ? TRUE : FALSE;
    }
    Route route;
    if (!MakeRoute(strKey, &route, pDevice)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CServerRoute::ProcessRecvedClientData, MakeRoute Failed, Addr[%s]",
                          (unsigned)(uintptr_t)this, strKey.c_str());
        return FALSE;
    }
    /* the session the new-route callback started reads this one; no post-data call */
    VDL_Guard lock(&m_csMap);
    // The lock was not held since MakeRoute returned, so the route is looked up afresh and its
    // absence handled like a failed send.
    auto it = m_mapRoute.find(strKey);
    if (it == m_mapRoute.end() || send(it->second.sockIn, pData, (size_t)iLen, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CServerRoute::ProcessRecvedClientData, VDL_SendTo Failed, syserror[%d], Addr[%s]",
                          (unsigned)(uintptr_t)this, errno, strKey.c_str());
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
        return FALSE;
    }
    return TRUE;
}

// Only marks the route; its sockets are closed later by SweepAndCollect on the route thread, which
// may be polling them now.
BOOL CServerRoute::DelSingleRoute(const VDL_SOCKADDR* pDevice)
{
    std::string strKey = MakeKey(pDevice);
    BOOL bFound = FALSE;
    {
        VDL_Guard lock(&m_csMap);
        auto it = m_mapRoute.find(strKey);
        if (it != m_mapRoute.end()) {
            // A repeated delete keeps the first tick. Marked at 1000 and deleted again at 3000,
            // the delay still counts from 1000.
            if (it->second.iAlive != 0) {
                it->second.iAlive = 0;
                it->second.qwDeleteTick = VDL_GetTimeTick();
            }
            bFound = TRUE;
        }
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      bFound ? "CServerRoute::DelSingleRoute, SUCC, Addr[%s]"
                             : "CServerRoute::DelSingleRoute, Find Failed, Addr[%s]",
                      strKey.c_str());
    return bFound;
}

size_t CServerRoute::GetRouteCount()
{
    VDL_Guard lock(&m_csMap);
    return m_mapRoute.size();
}

// The route keeps ownership of the returned socket: the caller must not close it, and it becomes
// invalid when the route is closed. A route already marked deleted is still found.
VDL_SOCKET CServerRoute::GetRouteOutSocket(const VDL_SOCKADDR* pDevice)
{
    VDL_Guard lock(&m_csMap);
    auto it = m_mapRoute.find(MakeKey(pDevice));
    return it == m_mapRoute.end() ? VDL_INVALID_SOCKET : it->second.sockOut;
}

void* CServerRoute::RouteThreadProc(void* pParam)
{
    static_cast<CServerRoute*>(pParam)->RouteLoop();
    return nullptr;
}

// Copies sockets and device addresses out under the lock, so that the loop can poll and call back
// without holding it.
void CServerRoute::SweepAndCollect(std::vector<std::pair<VDL_SOCKET, VDL_SOCKADDR>>* pWatch)
{
    pWatch->clear();
    UINT64 qwNow = VDL_GetTimeTick();
    VDL_Guard lock(&m_csMap);
    for (auto it = m_mapRoute.begin(); it != m_mapRoute.end();) {
        Route& route = it->second;
        if (route.iAlive == 0 && qwNow - route.qwDeleteTick > m_dwDeleteDelay.load()) {
            CloseRoute(&route);
            // erase gives the next element, so the iterator moves on by itself here and is
            // advanced by hand only for a route that stays.
            it = m_mapRoute.erase(it);
            continue;
        }
        /* a route marked deleted still relays until it is closed */
        pWatch->emplace_back(route.sockIn, route.struDevice);
        ++it;
    }
}

void CServerRoute::RouteLoop()
{
    std::unique_ptr<BYTE[]> pBuf(new BYTE[SERVER_ROUTE_RECV_LEN]);
    std::vector<std::pair<VDL_SOCKET, VDL_SOCKADDR>> vecWatch;
    std::vector<pollfd> vecPoll;
    while (m_bStop.load() == 0) {
        SweepAndCollect(&vecWatch);
        if (vecWatch.empty()) {
            VDL_Sleep(ROUTE_POLL_MS);
            continue;
        }
        // Both vectors keep the same order, so index i of a ready socket also finds its device
        // address in vecWatch.
        vecPoll.resize(vecWatch.size());
        for (size_t i = 0; i < vecWatch.size(); ++i) {
            vecPoll[i] = {vecWatch[i].first, POLLIN, 0};
        }
        /* only this thread closes the watched sockets while it runs */
        int iReady = poll(vecPoll.data(), (nfds_t)vecPoll.size(), ROUTE_POLL_MS);
        // A timeout and a poll error are treated alike: the next round collects the routes again.
        if (iReady <= 0 || m_bStop.load() != 0) {
            continue;
        }
        for (size_t i = 0; i < vecPoll.size() && m_bStop.load() == 0; ++i) {
            if ((vecPoll[i].revents & POLLIN) == 0) {
                continue;
            }
            /* drain what the session wrote, one datagram at a time */
            for (;;) {
                // MSG_TRUNC makes recv return the datagram's real length even if the buffer is
                // smaller. One byte more than SERVER_ROUTE_RECV_LEN therefore shows as a larger n,
                // and the datagram is counted and skipped.
                ssize_t n = recv(vecPoll[i].fd, pBuf.get(), SERVER_ROUTE_RECV_LEN, MSG_DONTWAIT | MSG_TRUNC);
                // An empty datagram gives 0 and ends the drain as well; anything behind it is read
                // in the next round.
                if (n <= 0) {
                    break;
                }
                if (n > SERVER_ROUTE_RECV_LEN) {
                    /* never handed on cut short */
                    m_dwTruncated.fetch_add(1);
                    continue;
                }
                if (m_struMsg.fnSendToClientCb != nullptr) {
                    // The buffer is reused for the next datagram, so the callback must copy
                    // whatever it wants to keep.
                    m_struMsg.fnSendToClientCb(m_struMsg.pUser, pBuf.get(), (int)n, &vecWatch[i].second);
                }
            }
        }
    }
}

} // namespace Marlo
