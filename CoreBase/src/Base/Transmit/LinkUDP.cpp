/*
 * Opens a UDP link and sends data on it, either through the asynchronous I/O object or directly to
 * the stored server address. Opening creates the socket, settles the local address and then fixes
 * the peer; the first step that fails cleans up and ends it.
 */
#include "LinkUDP.h"

#include "ComInterfaceCoreBase.h"
#include "LinkLog.h"

#include <limits.h>

namespace Marlo {

CLinkUDP::CLinkUDP()
{
    m_enumTransType = ENUM_LINK_TYPE_UDP;
}

CLinkUDP::~CLinkUDP() {}

// On the asynchronous path the full length means that m_LinkAsyncIO accepted the data. A length
// above INT_MAX skips that path and is refused by SendDatagram.
int CLinkUDP::SendData(const char* pSendBuf, DWORD uiSendLen, int iTimeOut)
{
    (void)iTimeOut;
    if (m_bBindSocket && uiSendLen <= (DWORD)INT_MAX) {
        if (m_LinkAsyncIO.SendData(pSendBuf, uiSendLen)) {
            return (int)uiSendLen;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkUDP::SendData, m_LinkAsyncIO.SendData Failed, uiSendLen[%d], syserror[%d]",
                          LINK_PTR(this), (int)uiSendLen, CoreBase_GetSysLastError());
        return -1;
    }
    return SendDatagram(pSendBuf, uiSendLen, &m_struServerAddr,
                        "[0x%X]CLinkUDP::SendData, VDL_SendTo Failed, m_socket[%d], uiSendLen[%d], syserror[%d]");
}

// szShortLine is a format that must take four values in this order: object, socket, length, system
// error. A null pTo sends nothing and fails like a send error.
int CLinkUDP::SendDatagram(const char* pSendBuf, DWORD uiSendLen, const VDL_SOCKADDR* pTo, const char* szShortLine)
{
    if (uiSendLen > (DWORD)INT_MAX) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    int iRet = -1;
    if (pTo != nullptr) {
        CSocketUse use(m_iSendInUse);
        iRet = VDL_SendTo(m_socket.load(), pSendBuf, (int)uiSendLen, pTo);
    }
    // A short send sets the error too, yet its count is returned, so callers must compare it with
    // the length.
    if (iRet < (int)uiSendLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, szShortLine, LINK_PTR(this), m_socket.load(), (int)uiSendLen,
                          CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
    }
    return iRet;
}

BOOL CLinkUDP::OpenLink()
{
    if (!CreateSocket()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkUDP::OpenLink, CreateSocket Failed, syserror[%d]",
                          LINK_PTR(this), CoreBase_GetSysLastError());
        Cleanup();
        return FALSE;
    }
    if (!ProcessLocalIPAndPort()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkUDP::OpenLink, ProcessLocalIPAndPort Failed, syserror[%d]",
                          LINK_PTR(this), CoreBase_GetSysLastError());
        Cleanup();
        return FALSE;
    }
    /* connecting a datagram socket fixes its default peer */
    if (!DoConnect()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkUDP::OpenLink, DoConnect Failed, syserror[%d]",
                          LINK_PTR(this), CoreBase_GetSysLastError());
        Cleanup();
        return FALSE;
    }
    return TRUE;
}

} // namespace Marlo
