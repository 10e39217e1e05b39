/* The UDP server link's socket, receive thread and datagram send. The receive thread takes a batch of
 * datagrams per wake-up and hands each to the owner from one event record it reuses; the owner copies
 * what it keeps during the call. */
#include "ServerLinkUDP.h"

#include "ComInterfaceCoreBase.h"
#include "DatagramBatch.h"
#include "Utils.h"
#include "Utils_Assert.h"

#include <errno.h>
#include <string.h>

#include <memory>

namespace Marlo {

// VDL_INVALID_THREAD stands for "no receive thread": StartSever tests the handle against it before
// it creates one.
CServerLinkUDP::CServerLinkUDP() : m_hndRecvThread(VDL_INVALID_THREAD), m_bStopThread(0), m_dwTruncated(0) {}

CServerLinkUDP::~CServerLinkUDP()
{
    // The thread has to end before the socket is closed. RecData works on the socket value it
    // copied at entry, so after a close it would go on waiting on a dead descriptor, or on one the
    // system has since given to something else.
    StopThread();
    CloseLink();
}

BOOL CServerLinkUDP::CreateSocket()
{
    VDL_SOCKET s = VDL_CreateSocket(m_iAf, VDL_SOCK_DGRAM, 17);
    if (s == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkUDP::CreateSocket, VDL_CreateSocket Failed, Addr[%s:%d], syserror[%d]",
                          GetIndex(), m_szIP, m_wPort, CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_CREATE_SOCKET_ERROR);
        return FALSE;
    }
    // Published before the bind, so the failure paths of OpenLink can already release it through
    // CloseLink.
    m_socket.store(s);
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkUDP::CreateSocket, SUCC, m_socket[%d], Addr[%s:%d]",
                         GetIndex(), s, m_szIP, m_wPort);
    return TRUE;
}

// Creates and binds the socket but reads nothing; receiving begins with StartSever. Any failure
// after the creation closes the link again before FALSE is returned.
BOOL CServerLinkUDP::OpenLink()
{
    if (!CreateSocket()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkUDP::OpenLink, CreateSocket Failed", GetIndex());
        return FALSE;
    }
    VDL_SOCKADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (!GetLocalAddress(&struAddr)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkUDP::OpenLink, GetLocalAddress Failed", GetIndex());
        CloseLink();
        return FALSE;
    }
    if (VDL_Bind(m_socket.load(), &struAddr) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkUDP::OpenLink, VDL_Bind socket[%d] Failed, syserror[%d], Addr[%s:%d]",
                          GetIndex(), m_socket.load(), CoreBase_GetSysLastError(), m_szIP, m_wPort);
        // The system error is logged before the close and the last error is set after it, so
        // nothing the close does can hide why the bind failed.
        CloseLink();
        CoreBase_SetLastError(NET_LUM_BIND_SOCKET_ERROR);
        return FALSE;
    }
    return TRUE;
}

BOOL CServerLinkUDP::EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult)
{
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkUDP::EnlargeBufferSize, SUCC, m_socket[%d], Addr[%s:%d]",
                         GetIndex(), m_socket.load(), m_szIP, m_wPort);
    return SetBuffSize(m_socket.load(), dwSendMult, dwRecvMult);
}

// Thread entry; pParam is the link itself, passed as this by StartSever. The link must therefore
// outlive the thread.
void* CServerLinkUDP::RecvThreadProc(void* pParam)
{
    CServerLinkUDP* pLink = static_cast<CServerLinkUDP*>(pParam);
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkUDP::StartRecvThread, NULL == pLink");
        Utils_Assert();
        return nullptr;
    }
    pLink->RecData();
    return nullptr;
}

// One receive thread per link: while a handle is held, a second call returns FALSE and leaves the
// running thread alone. The socket must be open beforehand, because RecData reads it once at entry
// and ends at once if it is invalid, even though this call has returned TRUE.
BOOL CServerLinkUDP::StartSever()
{
    if (m_hndRecvThread != VDL_INVALID_THREAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkUDP::StartSever, Already Start, m_hndRecvThread[%d]",
                          GetIndex(), (int)(uintptr_t)m_hndRecvThread);
        return FALSE;
    }
    // Cleared before the thread exists; a flag still set from an earlier stop would end the
    // receive loop before its first wait.
    m_bStopThread.store(0);
    m_hndRecvThread = VDL_Thread_Create(RecvThreadProc, this, SERVER_LINK_UDP_STACK);
    if (m_hndRecvThread == VDL_INVALID_THREAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkUDP::StartSever, VDL_Thread_Create Failed, m_socket[%d], Addr[%s:%d], "
                          "syserror[%d]",
                          GetIndex(), m_socket.load(), m_szIP, m_wPort, CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                         "[%d]CServerLinkUDP::StartSever, SUCC, m_socket[%d], Addr[%s:%d], m_hndRecvThread[%d]",
                         GetIndex(), m_socket.load(), m_szIP, m_wPort, (int)(uintptr_t)m_hndRecvThread);
    return TRUE;
}

void CServerLinkUDP::StopThread()
{
    StopDatagramThread(&m_bStopThread, m_socket.load(), &m_hndRecvThread);
}

BOOL CServerLinkUDP::Stop()
{
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkUDP::Stop, m_socket[%d], Addr[%s:%d]", GetIndex(),
                         m_socket.load(), m_szIP, m_wPort);
    StopThread();
    CloseLink();
    return CServerLinkBase::Stop();
}

void CServerLinkUDP::RecData()
{
    VDL_SOCKET s = m_socket.load();
    if (s == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkUDP::RecData, Invalid m_socket[%d], Addr[%s:%d]",
                          GetIndex(), s, m_szIP, m_wPort);
        Utils_Assert();
        return;
    }
    /* the stop flag is seen within this much even with a long receive time-out */
    const int iWaitMs = 200;
    // Sums the idle waits up to m_dwRecTimeOut. With a time-out of 500 the sum goes 200, 400, 600,
    // so the third idle wait writes the log line and counting restarts from 0. Reaching it only
    // logs; the link stays open.
    DWORD dwIdleMs = 0;
    // A socket reported ready may still have nothing to read, and a blocking receive would then
    // hold the thread past the stop flag. SendData uses the same socket, so from here on a send
    // can also fail instead of waiting for buffer space.
    VDL_SetNonBlock(s, 1);

    CDatagramBatch<SERVER_LINK_UDP_BATCH, SERVER_LINK_UDP_RECV_LEN> batch;
    std::unique_ptr<INTER_R_LINK_DATA> pEvent(new INTER_R_LINK_DATA);
    // Filled once for the whole loop. Each datagram rewrites only the peer address, port, data
    // pointer and length, so a change the owner makes to another field would carry over into later
    // events.
    InitEvent(pEvent.get(), 0, ENUM_LINK_TYPE_UDP);
    pEvent->iLinkHandle = 0;

    while (m_bStopThread.load() == 0) {
        int iReady = 0;
        DATAGRAM_WAIT enumWait = WaitDatagrams(s, iWaitMs, &iReady);
        if (enumWait == DATAGRAM_IDLE) {
            dwIdleMs += (DWORD)iWaitMs;
            if (dwIdleMs >= m_dwRecTimeOut) {
                dwIdleMs = 0;
                CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                                     "[%d]CServerLinkUDP::RecData, VDL_Select Timeout, m_dwRecTimeOut[%d], "
                                     "m_socket[%d], Addr[%s:%d], syserror[%d]",
                                     GetIndex(), (int)m_dwRecTimeOut, s, m_szIP, m_wPort, 0);
            }
            continue;
        }
        dwIdleMs = 0;
        if (enumWait == DATAGRAM_AGAIN) {
            continue;
        }
        if (enumWait == DATAGRAM_FAILED) {
            // A stop can itself make the wait fail; looking at the flag again keeps a normal
            // shutdown out of the error log.
            if (m_bStopThread.load() != 0) {
                break;
            }
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CServerLinkUDP::RecData, VDL_Select Failed, iSelectLen[%d], m_dwRecTimeOut[%d], "
                              "m_socket[%d], Addr[%s:%d], syserror[%d]",
                              GetIndex(), iReady, (int)m_dwRecTimeOut, s, m_szIP, m_wPort, errno);
            // Without the pause a lasting failure would spin the thread and flood the log; 10 ms
            // holds it to about 100 lines a second.
            VDL_Sleep(10);
            continue;
        }
        int iCount = batch.Receive(s);
        if (iCount < 0) {
            // Copied first, since the log call may change errno.
            int iErr = errno;
            // These three mean nothing to read just now or a call interrupted by a signal, so the
            // loop quietly waits again.
            if (iErr != EAGAIN && iErr != EWOULDBLOCK && iErr != EINTR) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CServerLinkUDP::RecData, VDL_RecvFrom Failed, m_socket[%d], Addr[%s:%d], "
                                  "syserror[%d]",
                                  GetIndex(), s, m_szIP, m_wPort, iErr);
            }
            continue;
        }
        // The flag is checked per datagram: if a stop is seen after 3 of 8, the other 5 are
        // dropped undelivered.
        for (int i = 0; i < iCount && m_bStopThread.load() == 0; ++i) {
            DWORD dwLen = batch.Len(i);
            // Counted but not logged, so m_dwTruncated is the only trace of such a drop here.
            if (batch.Truncated(i)) {
                /* never handed on cut short */
                m_dwTruncated.fetch_add(1);
                continue;
            }
            // An empty datagram is legal in UDP and does not mean the peer has closed, so it is
            // skipped and the loop goes on.
            if (dwLen == 0) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CServerLinkUDP::RecData, VDL_RecvFrom return 0, m_socket[%d], Addr[%s:%d], "
                                  "syserror[%d]",
                                  GetIndex(), s, m_szIP, m_wPort, 0);
                continue;
            }
            DatagramPeerText(batch.From(i), pEvent->szRemoteIP, sizeof(pEvent->szRemoteIP), &pEvent->wRemotePort);
            pEvent->pData = batch.Data(i);
            pEvent->dwDataLen = dwLen;
            PushDataToCallBack(pEvent.get());
        }
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkUDP::RecData, Exit, m_socket[%d], Addr[%s:%d]", GetIndex(), s,
                      m_szIP, m_wPort);
}

// Runs on the caller's thread and needs only the open socket, not the receive thread. A closed
// socket gives -1 without setting a last error; bad parameters and failed sends set one.
int CServerLinkUDP::SendData(const INTER_SERVER_SEND_DATA* pSendData)
{
    VDL_SOCKET s = m_socket.load();
    if (s == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkUDP::SendData, Invalid, m_socket[%d], Addr[%s:%d]",
                          GetIndex(), s, m_szIP, m_wPort);
        return -1;
    }
    if (pSendData == nullptr || pSendData->szIP == nullptr || pSendData->pData == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    VDL_SOCKADDR struTo;
    memset(&struTo, 0, sizeof(struTo));
    // A colon occurs in IPv6 text but never in dotted IPv4. The family follows the target's text,
    // not the m_iAf the socket was created with.
    int iAf = strchr(pSendData->szIP, ':') != nullptr ? VDL_AF_INET6 : VDL_AF_INET;
    // Starting at -1 lets an address that cannot be converted take the same error path as a failed
    // send.
    int iRet = -1;
    if (Utils_MakeAddr(iAf, pSendData->szIP, pSendData->wPort, &struTo) == 0) {
        iRet = VDL_SendTo(s, pSendData->pData, (int)pSendData->dwDataLen, &struTo);
    }
    if (iRet < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkUDP::SendData, VDL_SendTo Failed, syserror[%d], m_socket[%d], Addr[%s:%d]",
                          GetIndex(), CoreBase_GetSysLastError(), s, pSendData->szIP, pSendData->wPort);
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
    }
    return iRet;
}

} // namespace Marlo
