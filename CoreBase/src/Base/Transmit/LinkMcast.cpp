/*
 * Sends and receives datagrams through a multicast group whose address and port are held in the
 * second IP and port of the link. OpenLink creates the socket, binds it to the wildcard address
 * and joins the group; SendData addresses each datagram to that group; Stop leaves the group
 * before the base class shuts down. OpenLink stores the local address in m_struLocalAddr, and Stop
 * reads it again when leaving.
 */
#include "LinkMcast.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LinkLog.h"
#include "Utils.h"

#include <limits.h>
#include <string.h>

namespace Marlo {

CLinkMcast::CLinkMcast()
{
    m_enumTransType = ENUM_LINK_TYPE_MCAST;
}

CLinkMcast::~CLinkMcast() {}

BOOL CLinkMcast::MakeGroupAddr(VDL_SOCKADDR* pAddr) const
{
    return Utils_MakeAddr(m_bIPv6 ? VDL_AF_INET6 : VDL_AF_INET, m_szSecondIP, m_wSecondPort, pAddr) == 0;
}

BOOL CLinkMcast::Stop()
{
    // The handle is loaded once, so the test and the leave call use the same value. Leaving needs
    // a live socket and therefore precedes the base Stop. With no socket, as after a failed
    // CreateSocket, this step is skipped.
    VDL_SOCKET sock = m_socket.load();
    if (sock != VDL_INVALID_SOCKET) {
        char szLocal[INTER_LINK_IP_LEN] = {0};
        VDL_GetAddrStringEx(&m_struLocalAddr, szLocal, sizeof(szLocal));
        VDL_LeaveMultiCastGroup(sock, m_szSecondIP, szLocal);
    }
    CLinkBase::Stop();
    return TRUE;
}

int CLinkMcast::SendData(const char* pSendBuf, DWORD uiSendLen, int iTimeOut)
{
    (void)iTimeOut;
    VDL_SOCKADDR struGroup;
    // The group address is rebuilt on each call; if that fails, SendDatagram receives a null
    // destination. iTimeOut has no effect on this link type.
    return SendDatagram(pSendBuf, uiSendLen, MakeGroupAddr(&struGroup) ? &struGroup : nullptr,
                        "[0x%X]CLinkMcast::OpenLink, m_socket[%d], uiSendLen[%d], syserror[%d]");
}

BOOL CLinkMcast::OpenLink()
{
    if (!MakeDefaultLocalAddr(m_wSecondPort, TRUE, &m_struLocalAddr)) {
        // Failing to find a default local address does not end the open; zeroing keeps later reads
        // here and in Stop from seeing half-filled data.
        memset(&m_struLocalAddr, 0, sizeof(m_struLocalAddr));
    }
    if (!CreateSocket()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkMcast::OpenLink, CreateSocket Failed", LINK_PTR(this));
        Stop();
        return FALSE;
    }
    VDL_SOCKET sock = m_socket.load();
    INTER_LOCAL_IP_INFO struInfo;
    memset(&struInfo, 0, sizeof(struInfo));
    GetIPAddrInfo(&struInfo);

    VDL_SOCKADDR struBind;
    memset(&struBind, 0, sizeof(struBind));
    // Binds to the wildcard address because datagrams sent to a group do not carry a local unicast
    // address as destination; on Linux a socket bound to a unicast address would not receive them.
    if (m_iAf == VDL_AF_INET6) {
        Utils_MakeAddr(VDL_AF_INET6, "::", VDL_GetAddrPort(&m_struLocalAddr), &struBind);
    } else {
        Utils_MakeAddr(VDL_AF_INET, "0.0.0.0", VDL_GetAddrPort(&m_struLocalAddr), &struBind);
    }
    char szBind[INTER_LINK_IP_LEN] = {0};
    VDL_GetAddrStringEx(&struBind, szBind, sizeof(szBind));
    WORD wBindPort = VDL_GetAddrPort(&struBind);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[0x%X]CLinkMcast::OpenLink, m_socket[%d], Addr[%s:%d][%s:%d]",
                      LINK_PTR(this), sock, m_szSecondIP, m_wSecondPort, szBind, wBindPort);
    if (VDL_Bind(sock, &struBind) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkMcast::OpenLink, VDL_Bind Failed, m_socket[%d], Addr[%s:%d][%s:%d], syserror[%d]",
                          LINK_PTR(this), sock, m_szSecondIP, m_wSecondPort, szBind, wBindPort,
                          CoreBase_GetSysLastError());
        // The system error was read for the log before Stop, whose own socket calls could replace
        // it.
        CoreBase_SetLastError(NET_LUM_BIND_SOCKET_ERROR);
        Stop();
        return FALSE;
    }
    if (VDL_JoinMultiCastGroup(sock, m_szSecondIP, szBind) != VDL_OK) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[0x%X]CLinkMcast::OpenLink, VDL_JoinMultiCastGroup Failed, m_socket[%d], Addr[%s:%d][%s:%d], "
            "syserror[%d]",
            LINK_PTR(this), sock, m_szSecondIP, m_wSecondPort, szBind, wBindPort, CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_JOIN_MULTICAST_ERROR);
        Stop();
        return FALSE;
    }
    return TRUE;
}

} // namespace Marlo
