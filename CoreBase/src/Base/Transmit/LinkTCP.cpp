/*
 * Opens outgoing TCP connections, sends plain bytes on them or on accepted ones, and gives an
 * accepted peer time to close first. Opening creates the socket, sets its linger option, applies
 * the local address and connects, in that order, and cleans up at the first step that fails.
 * Sending needs a started link and takes one of three routes: the command queue, the asynchronous
 * queue, or a timed send on the calling thread. The wait for the peer borrows the shared receive
 * loop and throws away what it reads.
 */
#include "LinkTCP.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LinkLog.h"

#include <limits.h>

namespace Marlo {

CLinkTCP::CLinkTCP() {}

CLinkTCP::~CLinkTCP() {}

// The two queued routes return the full length once the queue has taken the data. A failure gives
// 0 on the command route and -1 on the other queue, so full success is a result equal to
// uiSendLen.
int CLinkTCP::SendData(const char* pSendBuf, DWORD uiSendLen, int iTimeOut)
{
    if (!m_bStart) {
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return -1;
    }
    // The result and the send call use int, so a longer buffer could not be counted.
    if (uiSendLen > (DWORD)INT_MAX) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    if (m_bUseCmdAsync) {
        if (m_LinkAsyncIO.SendCmdDataSync(pSendBuf, uiSendLen)) {
            return (int)uiSendLen;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCP::SendData, SendCmdDataSync Failed, m_socket[%d], Addr[%s:%d]", LINK_PTR(this),
                          m_socket.load(), m_szServerIP, m_wServerPort);
        return 0;
    }
    // An accepted link can ask through bySyncSend to send on the calling thread even while it is
    // bound to the queue.
    BOOL bSyncSend = m_struExtend.byLinkRole == INTER_LINK_ROLE_ACCEPTED && m_struExtend.bySyncSend == 1;
    if (m_bBindSocket && !bSyncSend) {
        if (m_LinkAsyncIO.SendData(pSendBuf, uiSendLen)) {
            return (int)uiSendLen;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkTCP::SendData, SendData Failed, m_socket[%d], Addr[%s:%d]",
                          LINK_PTR(this), m_socket.load(), m_szServerIP, m_wServerPort);
        return -1;
    }
    // Zero means "not given": the argument comes first, then the link's own setting, then the
    // built-in default.
    if (iTimeOut == 0) {
        iTimeOut = (int)m_dwSendTimeout.load();
    }
    if (iTimeOut == 0) {
        iTimeOut = INTER_LINK_DEFAULT_SEND_TIMEOUT;
    }
    int iSendLen;
    {
        // The block ends right after the send, so the CSocketUse object covers just the time the
        // descriptor is loaded and used.
        CSocketUse use(m_iSendInUse);
        VDL_SOCKET sock = m_socket.load();
        iSendLen = CoreBase_SplittingSendWithTimeout(sock, pSendBuf, (int)uiSendLen, iTimeOut);
    }
    if (iSendLen < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkTCP::SendData, CoreBase_SplittingSendWithTimeout Failed, m_socket[%d]",
                          LINK_PTR(this), m_socket.load());
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
        return iSendLen;
    }
    if (iSendLen == 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[0x%X]CLinkTCP::SendData, CoreBase_SplittingSendWithTimeout iSendLen[0], m_socket[%d], Addr[%s:%d]",
            LINK_PTR(this), m_socket.load(), m_szServerIP, m_wServerPort);
    }
    return iSendLen;
}

BOOL CLinkTCP::OpenLink()
{
    if (!CreateSocket()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::OpenLink, CreateSocket Failed", LINK_PTR(this));
        Cleanup();
        return FALSE;
    }
    VDL_SOCKET sock = m_socket.load();
    /* closing resets the connection: peers rely on it */
    if (VDL_LingerOn(sock, 0) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkBase::OpenLink, VDL_LingerOn Failed, m_socket[%d], syserror[%d]", LINK_PTR(this),
                          sock, CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        Cleanup();
        return FALSE;
    }
    if (!ProcessLocalIPAndPort()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::OpenLink, ProcessLocalIPAndPort Failed, m_socket[%d]",
                          LINK_PTR(this), sock);
        Cleanup();
        return FALSE;
    }
    if (!DoConnect()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkBase::OpenLink, DoConnect Failed, m_socket[%d]",
                          LINK_PTR(this), sock);
        Cleanup();
        return FALSE;
    }
    return TRUE;
}

// Returns at the first of three events: any byte arriving, the peer closing, or dwCloseWaitTime
// running out. The outcome is ignored because the caller is closing either way.
void CLinkTCP::WaitPeerClose()
{
    VDL_SOCKET sock = m_socket.load();
    if (m_bForceClose || sock == VDL_INVALID_SOCKET || m_struExtend.byLinkRole != INTER_LINK_ROLE_ACCEPTED ||
        m_struExtend.dwCloseWaitTime == 0) {
        return;
    }
    char szScratch[4];
    BOOL bCloseSocket = m_bCloseSocket.load();
    // No link is passed, so the loop reads the raw socket.
    DoRecvForRealRecv(&sock, szScratch, sizeof(szScratch), nullptr, m_struExtend.dwCloseWaitTime, nullptr, nullptr,
                      &bCloseSocket, nullptr, TRUE, INTER_RECV_MODE_PLAIN, TRUE);
}

} // namespace Marlo
