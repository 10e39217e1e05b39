/* The server route relay: lets many datagram sessions share one listening UDP socket. Every device
 * address gets a pair of connected loopback sockets; the device's session reads and writes sockOut,
 * the relay carries datagrams between the pair and its owner's callbacks. It knows nothing of DTLS. */
#ifndef SERVER_ROUTE_H
#define SERVER_ROUTE_H

#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

/* A new device: the owner starts the session that reads sockOut; nonzero for success. */
typedef int (*SERVER_ROUTE_NEW_CB)(void* pUser, VDL_SOCKET sockOut, const VDL_SOCKADDR* pDevice);
/* A datagram the session wrote, for the device at pDevice. */
typedef void (*SERVER_ROUTE_SEND_CB)(void* pUser, const BYTE* pData, int iLen, const VDL_SOCKADDR* pDevice);
/* A datagram of a known device waits on its sockOut; nonzero for success. */
typedef int (*SERVER_ROUTE_POST_CB)(void* pUser, const VDL_SOCKADDR* pDevice);

typedef struct SERVER_ROUTE_MSG {
    SERVER_ROUTE_NEW_CB fnNewRouteCb;
    SERVER_ROUTE_SEND_CB fnSendToClientCb;
    SERVER_ROUTE_POST_CB fnPostDTLSServerDataCb;
    void* pUser;
} SERVER_ROUTE_MSG;

/* How long a route marked deleted keeps relaying before its sockets are closed (ms). */
#define SERVER_ROUTE_DELETE_DELAY_MS 5000
#define SERVER_ROUTE_RECV_LEN 0x8000
#define SERVER_ROUTE_STACK 0x20000

namespace Marlo {

class CServerRoute {
public:
    struct Route {
        VDL_SOCKET sockIn = VDL_INVALID_SOCKET;
        VDL_SOCKET sockOut = VDL_INVALID_SOCKET;
        VDL_SOCKADDR struOutAddr{};
        VDL_SOCKADDR struDevice{};
        int32_t iAlive = 0;
        UINT64 qwDeleteTick = 0;
    };

    CServerRoute();
    virtual ~CServerRoute();

    BOOL Start(const SERVER_ROUTE_MSG* pMsg);
    /* Joins the route thread, then closes every route's sockets; 1. */
    BOOL Stop();
    /* The inward path, on the owner's receive thread: relays the device's datagram to its session,
     * making the route on its first datagram; 1 when relayed. */
    BOOL ProcessRecvedClientData(const BYTE* pData, int iLen, const VDL_SOCKADDR* pDevice);
    /* The inward path for devices that already have a route: 1 relayed (and the post-data callback
     * called), 0 the send failed, -1 no route (nothing made). */
    int RelayToKnownRoute(const BYTE* pData, int iLen, const VDL_SOCKADDR* pDevice);
    /* Marks the device's route deleted; it is closed after the delete delay. 1 when found. */
    BOOL DelSingleRoute(const VDL_SOCKADDR* pDevice);

    size_t GetRouteCount();
    /* The session socket of a device's route, or VDL_INVALID_SOCKET. */
    VDL_SOCKET GetRouteOutSocket(const VDL_SOCKADDR* pDevice);
    void SetDeleteDelay(DWORD dwMs) { m_dwDeleteDelay.store(dwMs); }
    /* Outward datagrams dropped because they did not fit the buffer. */
    DWORD GetTruncatedCount() const { return m_dwTruncated.load(); }

private:
    static std::string MakeKey(const VDL_SOCKADDR* pDevice);
    int RelayKnown(const std::string& strKey, const BYTE* pData, int iLen, const VDL_SOCKADDR* pDevice);
    BOOL MakeRoute(const std::string& strKey, Route* pRoute, const VDL_SOCKADDR* pDevice);
    static void CloseRoute(Route* pRoute);
    static void* RouteThreadProc(void* pParam);
    void RouteLoop();
    /* Closes routes marked deleted longer than the delay ago; fills the descriptors to watch. */
    void SweepAndCollect(std::vector<std::pair<VDL_SOCKET, VDL_SOCKADDR>>* pWatch);

    std::map<std::string, Route> m_mapRoute;
    VDL_Mutex m_csMap;
    SERVER_ROUTE_MSG m_struMsg;
    VDL_THREAD_T m_hThread;
    std::atomic<int32_t> m_bStop;
    std::atomic<DWORD> m_dwDeleteDelay;
    std::atomic<DWORD> m_dwTruncated;
};

} // namespace Marlo

#endif
