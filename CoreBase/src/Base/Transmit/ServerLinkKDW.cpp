/* The KDW server link's socket, receive thread and datagram send. The receive thread takes a batch
 * of datagrams per wake-up and hands each to the owner from one event record it reuses; the owner
 * copies what it keeps during the call. */
#include "ServerLinkKDW.h"

#include "ComInterfaceCoreBase.h"
#include "DatagramBatch.h"
#include "Utils.h"
#include "Utils_Assert.h"

#include <errno.h>
#include <string.h>

#include <memory>

namespace Marlo {

// The stop flag starts at 1, and StartSever clears it just before it creates the thread.
CServerLinkKDW::CServerLinkKDW()
    : m_hRecvThread(VDL_INVALID_THREAD), m_bStopThread(1), m_iOwnHandle(-1), m_dwTruncated(0)
{}

CServerLinkKDW::~CServerLinkKDW() {}

BOOL CServerLinkKDW::Start(UINT64 qwStartParam)
{
    // Taken before the base start, because that call already launches the receive thread, which
    // puts this handle into its events.
    m_iOwnHandle = GetIndex();
    return CServerLinkBase::Start(qwStartParam);
}

BOOL CServerLinkKDW::CreateSocket()
{
    VDL_SOCKET s = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_DGRAM, 0);
    if (s == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDW::CreateSocket, Addr[%s:%d], syserror[%d]", GetIndex(),
                          m_szIP, m_wPort, CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_CREATE_SOCKET_ERROR);
        return FALSE;
    }
    m_socket.store(s);
    return TRUE;
}

// Creates the socket, works out the local address and binds. A failure after the socket exists
// goes through CloseLink, so no half-opened socket is left behind.
BOOL CServerLinkKDW::OpenLink()
{
    if (!CreateSocket()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDW::OpenLink, CreateSocket Failed", GetIndex());
        return FALSE;
    }
    VDL_SOCKADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (!GetLocalAddress(&struAddr)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDW::OpenLink, GetLocalAddress Failed", GetIndex());
        CloseLink();
        return FALSE;
    }
    /* the socket is IPv4: an IPv6 address cannot be bound */
    if (VDL_Bind(m_socket.load(), &struAddr) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDW::OpenLink, VDL_Bind Failed, syserror[%d]", GetIndex(),
                          CoreBase_GetSysLastError());
        CloseLink();
        // Set after the close, so that nothing done during the clean-up can replace the error the
        // caller will read.
        CoreBase_SetLastError(NET_LUM_BIND_SOCKET_ERROR);
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkKDW::OpenLink, SUCC, m_socket[%d]", GetIndex(),
                      m_socket.load());
    return TRUE;
}

// Zero leaves a direction unchanged; other values follow the rule in ApplyBufferRule.
BOOL CServerLinkKDW::EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult)
{
    return SetBuffSize(m_socket.load(), dwSendMult, dwRecvMult);
}

void* CServerLinkKDW::RecvThreadProc(void* pParam)
{
    CServerLinkKDW* pLink = static_cast<CServerLinkKDW*>(pParam);
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkKDW::StartRecvThread, NULL == pLink");
        Utils_Assert();
        return nullptr;
    }
    pLink->RecvData();
    return nullptr;
}

// Refuses to start while a thread handle is still held, since overwriting it would lose the means
// to end the earlier thread.
BOOL CServerLinkKDW::StartSever()
{
    if (m_hRecvThread != VDL_INVALID_THREAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDW::StartSever, m_hRecvThread[%d] != VDL_INVALID_THREAD",
                          GetIndex(), (int)(uintptr_t)m_hRecvThread);
        return FALSE;
    }
    // Cleared before the thread is created; otherwise the new thread could find the flag still set
    // and leave its loop at once.
    m_bStopThread.store(0);
    m_hRecvThread = VDL_Thread_Create(RecvThreadProc, this, SERVER_LINK_KDW_STACK);
    if (m_hRecvThread == VDL_INVALID_THREAD) {
        m_bStopThread.store(1);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDW::StartSever, VDL_Thread_Create Failed, syserror[%d]",
                          GetIndex(), CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return TRUE;
}

// The thread is ended while the socket is still open, and the socket is closed after that. The
// receive loop works on its own copy of the handle, so closing first could leave it using a number
// the system has given to another socket.
BOOL CServerLinkKDW::Stop()
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkKDW::Stop, m_socket[%d]", GetIndex(), m_socket.load());
    StopDatagramThread(&m_bStopThread, m_socket.load(), &m_hRecvThread);
    CloseLink();
    return CServerLinkBase::Stop();
}

// Turns the configured time-out into the wait per round: 0 and 1000 both give 200, while 50 stays
// 50.
int CServerLinkKDW::RecvWaitMs(DWORD dwRecTimeOut)
{
    /* the stop flag is seen within this much even with a long receive time-out */
    return dwRecTimeOut == 0 || dwRecTimeOut > 200 ? 200 : (int)dwRecTimeOut;
}

void CServerLinkKDW::RecvData()
{
    VDL_SOCKET s = m_socket.load();
    if (s == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkKDW::RecvData, Invalid m_socket[%d]", GetIndex(), s);
        Utils_Assert();
        return;
    }
    const int iWaitMs = RecvWaitMs(m_dwRecTimeOut);
    // Non-blocking, so that a wake-up with nothing left to read returns to the loop, where the
    // stop flag is checked, and does not hold the thread in the receive call.
    VDL_SetNonBlock(s, 1);

    CDatagramBatch<SERVER_LINK_KDW_BATCH, SERVER_LINK_KDW_RECV_LEN> batch;
    std::unique_ptr<INTER_R_LINK_DATA> pEvent(new INTER_R_LINK_DATA);
    // The fields that stay the same for all datagrams are filled in once here; the loop replaces
    // the peer, data, length and error for each delivery.
    InitEvent(pEvent.get(), 0, ENUM_LINK_TYPE_KDW);
    pEvent->dwMsgType = 0;
    pEvent->iLinkHandle = m_iOwnHandle;

    while (m_bStopThread.load() == 0) {
        int iReady = 0;
        DATAGRAM_WAIT enumWait = WaitDatagrams(s, iWaitMs, &iReady);
        if (enumWait == DATAGRAM_IDLE || enumWait == DATAGRAM_AGAIN) {
            continue;
        }
        if (enumWait == DATAGRAM_FAILED) {
            // A wait that fails while the link is stopping is an ordinary way out, so it is not
            // logged as an error.
            if (m_bStopThread.load() != 0) {
                break;
            }
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CServerLinkKDW::RecvData, VDL_Select Failed, m_socket[%d], syserror[%d], "
                              "iSelectLen[%d]",
                              GetIndex(), s, errno, iReady);
            // The pause keeps a failure that persists from turning the loop into a busy spin that
            // floods the log.
            VDL_Sleep(10);
            continue;
        }
        int iCount = batch.Receive(s);
        if (iCount < 0) {
            int iErr = errno;
            /* would block, and a reset reported for an earlier datagram, are not failures */
            if (iErr != EAGAIN && iErr != EWOULDBLOCK && iErr != ECONNREFUSED && iErr != EINTR) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CServerLinkKDW::RecvData, VDL_RecvFrom Failed, m_socket[%d], syserror[%d], "
                                  "iRecvlen[%d]",
                                  GetIndex(), s, iErr, iCount);
            }
            continue;
        }
        // The flag is also checked between datagrams, so a stop takes effect in the middle of a
        // batch and the rest of that batch is dropped.
        for (int i = 0; i < iCount && m_bStopThread.load() == 0; ++i) {
            DWORD dwLen = batch.Len(i);
            if (batch.Truncated(i)) {
                /* never handed on cut short */
                m_dwTruncated.fetch_add(1);
                continue;
            }
            // An empty datagram is valid in UDP, but it carries nothing for the owner, so it is
            // logged and skipped.
            if (dwLen == 0) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CServerLinkKDW::RecvData, VDL_RecvFrom Failed, m_socket[%d], syserror[%d]",
                                  GetIndex(), s, 0);
                continue;
            }
            DatagramPeerText(batch.From(i), pEvent->szRemoteIP, sizeof(pEvent->szRemoteIP), &pEvent->wRemotePort);
            pEvent->pData = batch.Data(i);
            pEvent->dwDataLen = dwLen;
            pEvent->dwError = 0;
            PushDataToCallBack(pEvent.get());
        }
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkKDW::RecvData, Exit", GetIndex());
}

// Returns what the send call returned, or -1 when there is no socket, an argument is missing or
// the address text cannot be parsed.
int CServerLinkKDW::SendData(const INTER_SERVER_SEND_DATA* pSendData)
{
    VDL_SOCKET s = m_socket.load();
    if (s == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkKDW::SendData, Invalid m_socket[%d]", GetIndex(), s);
        return -1;
    }
    if (pSendData == nullptr || pSendData->szIP == nullptr || pSendData->pData == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    VDL_SOCKADDR struTo;
    memset(&struTo, 0, sizeof(struTo));
    int iAf = strchr(pSendData->szIP, ':') != nullptr ? VDL_AF_INET6 : VDL_AF_INET;
    // Starting at -1 lets an address that does not parse share the error path of a failed send.
    int iRet = -1;
    if (VDL_MakeAddrByString(iAf, pSendData->szIP, pSendData->wPort, &struTo) == VDL_OK) {
        iRet = VDL_SendTo(s, pSendData->pData, (int)pSendData->dwDataLen, &struTo);
    }
    if (iRet < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkKDW::SendData, VDL_SendTo Failed, iRet[%d], syserror[%d], m_socket[%d], "
                          "Addr[%s:%d], dwSendLen[%d]",
                          GetIndex(), iRet, CoreBase_GetSysLastError(), s, pSendData->szIP, pSendData->wPort,
                          (int)pSendData->dwDataLen);
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
    }
    return iRet;
}

} // namespace Marlo
