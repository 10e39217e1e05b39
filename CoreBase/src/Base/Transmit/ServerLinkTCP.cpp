/*
 * Runs a TCP server link: a listen thread accepts connections and hands them to pool threads,
 * which report to the owner's callback. HandOver takes a slot in the accept table and posts a work
 * item; TCPLinkProc picks it up, RunConnection raises the new event, ReceiveLoop the data events,
 * and RunConnection the stop event. In manager mode 1 no slot is used, and the socket passes to
 * the owner after the new event. Listener, procedures and Stop share the slots' atomic flags and
 * two counters; Stop ends the listener first, then waits for the procedures.
 */
#include "ServerLinkTCP.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LinkBase.h"
#include "ServerLinkMgr.h"
#include "ThreadPool.h"
#include "Utils_Assert.h"

#include <climits>
#include <cstring>
#include <new>

namespace Marlo {

namespace {

/* The head bytes that came with earlier reads stay in front of the receive area, so that data held
 * back while the head was undecided is delivered with the read that decided it. */
const DWORD RECV_AREA_OFFSET = SERVER_LINK_CMD_HEAD_LEN;

int ThreadId(VDL_THREAD_T hThread)
{
    return (int)(intptr_t)hThread;
}

} // namespace

// Counts one accept and, once the window is over, reports the rate and begins a new window. With
// 50 accepts in 4000 ms, and a window shorter than that, the rate is 50 * 1000 / 4000 = 12, the
// fraction being cut off. The early return also keeps the divisor above zero.
BOOL SERVER_LINK_ACCEPT_RATE::Count(UINT64 qwNow, int* piRate, int* piCount)
{
    ++dwAcceptCount;
    UINT64 qwElapsed = qwNow - qwWindowStart;
    if (qwElapsed <= SERVER_LINK_RATE_WINDOW_MS) {
        return FALSE;
    }
    if (piRate != nullptr) {
        *piRate = (int)((UINT64)dwAcceptCount * 1000 / qwElapsed);
    }
    if (piCount != nullptr) {
        *piCount = (int)dwAcceptCount;
    }
    Restart(qwNow);
    return TRUE;
}

CServerLinkTCP::CServerLinkTCP()
    : m_hListenThread(VDL_INVALID_THREAD), m_pAcceptSlot(new (std::nothrow) ACCEPT_SLOT[SERVER_LINK_ACCEPT_NUM]),
      m_iCursor(0), m_dwSendMult(0), m_dwRecvMult(0), m_bStop(0), m_bCheckHead(TRUE), m_iSleepRequest(0),
      m_nTaskWait(0), m_nProcPending(0), m_bListenWaiting(0)
{}

CServerLinkTCP::~CServerLinkTCP()
{
    StopSever();
    // Deleted without Stop only after a failed start; nothing can be pending then, but never free
    // what a procedure still reads.
    while (m_nProcPending.load() > 0) {
        VDL_Sleep(10);
    }
    delete[] m_pAcceptSlot;
}

BOOL CServerLinkTCP::Start(UINT64 qwStartParam)
{
    if (m_pAcceptSlot == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::Start, VDL_MutexCreate Failed, syserror[%d]",
                          GetIndex(), CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // A free slot has bInUse 0 and bFinished 1. With bFinished at 0, AllocAcceptIndex would never
    // give the slot out and Stop would wait on it forever.
    for (int i = 0; i < SERVER_LINK_ACCEPT_NUM; ++i) {
        m_pAcceptSlot[i].bInUse.store(0);
        m_pAcceptSlot[i].iStreamHandle.store(-1);
        m_pAcceptSlot[i].bFinished.store(1);
    }
    const INTER_SERVER_LINK_COND* pCond = reinterpret_cast<const INTER_SERVER_LINK_COND*>(qwStartParam);
    if (pCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::Start, pCond == NULL", GetIndex());
        Utils_Assert();
        return FALSE;
    }
    m_bCheckHead = pCond->bCheckHead != 0 ? TRUE : FALSE;
    // Set before the base start, since RunConnection closes any connection that arrives while the
    // link is not running; a failed start takes it back.
    SetRunning(TRUE);
    BOOL bRet = CServerLinkBase::Start(qwStartParam);
    if (!bRet) {
        SetRunning(FALSE);
    }
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                         "[%d]CServerLinkTCP::Start, bRet[%d], Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]", GetIndex(),
                         bRet, m_szIP, m_wPort, m_iAf, m_byManagerMode);
    return bRet;
}

BOOL CServerLinkTCP::OpenLink()
{
    if (!CreateSocket()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::OpenLink, CreateSocket Failed", GetIndex());
        return FALSE;
    }
    VDL_SOCKADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (!GetLocalAddress(&struAddr)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::OpenLink, GetLocalAddress Failed", GetIndex());
        CloseLink();
        return FALSE;
    }
    VDL_SOCKET sock = m_socket.load();
    // Has to come before the bind to have an effect: it lets the address be bound again while
    // connections of an earlier run are still in TIME_WAIT.
    VDL_SetReuseAddr(sock, 1);
    if (VDL_Bind(sock, &struAddr) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::OpenLink, VDL_Bind Failed, syserror[%d]", GetIndex(),
                          CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_BIND_SOCKET_ERROR);
        CloseLink();
        return FALSE;
    }
    if (VDL_Listen(sock, SERVER_LINK_LISTEN_BACKLOG) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::OpenLink, VDL_Listen Failed, syserror[%d]",
                          GetIndex(), CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_LISTEN_SOCKET_ERROR);
        CloseLink();
        return FALSE;
    }
    CoreBase_WriteTagLog(
        SERVER_LINK_LOG_TAG,
        "[%d]CServerLinkTCP::OpenLink, SUCC, m_socket[%d], Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]", GetIndex(),
        sock, m_szIP, m_wPort, m_iAf, m_byManagerMode);
    return TRUE;
}

BOOL CServerLinkTCP::CreateSocket()
{
    VDL_SOCKET sock = VDL_CreateSocket(m_iAf, VDL_SOCK_STREAM, 6);
    if (sock == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CServerLinkTCP::CreateSocket, VDL_CreateSocket Failed, Addr[%s:%d], m_iAf[%d], syserror[%d]",
            GetIndex(), m_szIP, m_wPort, m_iAf, CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_CREATE_SOCKET_ERROR);
        return FALSE;
    }
    m_socket.store(sock);
    CoreBase_WriteTagLog(
        SERVER_LINK_LOG_TAG,
        "[%d]CServerLinkTCP::CreateSocket, SUCC, m_socket[%d], Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]", GetIndex(),
        sock, m_szIP, m_wPort, m_iAf, m_byManagerMode);
    return TRUE;
}

BOOL CServerLinkTCP::EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult)
{
    m_dwSendMult.store(dwSendMult);
    m_dwRecvMult.store(dwRecvMult);
    return TRUE;
}

BOOL CServerLinkTCP::StartSever()
{
    VDL_Guard guard(&m_csListen);
    if (m_hListenThread != VDL_INVALID_THREAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::StartSever, Already Start, m_hListenThread[%d]",
                          GetIndex(), ThreadId(m_hListenThread));
        return FALSE;
    }
    // Cleared before the thread exists. A 1 left by an earlier StopSever would end each new
    // connection's receive loop before its first read.
    m_bStop.store(0);
    m_hListenThread = VDL_Thread_Create(ListenProcessProc, this, SERVER_LINK_LISTEN_STACK);
    if (m_hListenThread == VDL_INVALID_THREAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::StartSever, VDL_Thread_Create Failed, syserror[%d]",
                          GetIndex(), CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkTCP::StartSever, SUCC, m_hListenThread[%d]", GetIndex(),
                         ThreadId(m_hListenThread));
    return TRUE;
}

BOOL CServerLinkTCP::StopSever()
{
    // Two closes may run at once (both on the read side of the slot lock): one joins the thread.
    VDL_Guard guard(&m_csListen);
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkTCP::StopSever, m_hListenThread[%d]", GetIndex(),
                         ThreadId(m_hListenThread));
    // With no thread to join, the call does nothing and returns TRUE, which lets Stop and the
    // destructor both make it. The stop flag set here also ends the receive loops of connections
    // still open.
    if (m_hListenThread != VDL_INVALID_THREAD) {
        m_bStop.store(1);
        // A closed descriptor does not wake a blocked accept on Linux, and its number may be reused at
        // once: wake the thread, join it, then close.
        VDL_SOCKET sock = m_socket.load();
        if (sock != VDL_INVALID_SOCKET) {
            VDL_ShutDown(sock, VDL_SHUT_RDWR);
        }
        VDL_Thread_Wait(m_hListenThread);
        m_hListenThread = VDL_INVALID_THREAD;
        DestroySocket();
    }
    return TRUE;
}

// The order matters. Running goes off first, so connections still queued are turned away; the
// listener is joined next, after which neither counter can rise; then the procedures are waited
// for. Their callbacks have to return too, so this must not run inside one of them.
BOOL CServerLinkTCP::Stop()
{
    SetRunning(FALSE);
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkTCP::Stop, Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]",
                         GetIndex(), m_szIP, m_wPort, m_iAf, m_byManagerMode);
    StopSever();
    if (m_pAcceptSlot != nullptr) {
        for (int i = 0; i < SERVER_LINK_ACCEPT_NUM; ++i) {
            m_pAcceptSlot[i].bInUse.store(0);
            m_pAcceptSlot[i].iStreamHandle.store(-1);
            // A procedure looks at the flags only between two reads, so this wait can last for a
            // receive time-out plus the connection's last callbacks.
            while (m_pAcceptSlot[i].bFinished.load() == 0) {
                VDL_Sleep(10);
            }
        }
    }
    // Manager mode 1 keeps no slots: the procedures are counted instead.
    while (m_nTaskWait.load() > 0 || m_nProcPending.load() > 0) {
        VDL_Sleep(10);
    }
    // The counters above matter with slots as well: bFinished rises inside ReleaseSlot, before the
    // procedure's last touch of the link. Only at zero may the link be taken down.
    return CServerLinkBase::Stop();
}

// Sends on an accepted socket, waiting up to the send time-out, and returns the bytes sent or a
// negative value. A short count comes back as it is with the last error set, so the caller has to
// compare it with dwDataLen: 300 back from 1000 means that 700 bytes were not sent.
int CServerLinkTCP::SendData(const INTER_SERVER_SEND_DATA* pSendData)
{
    if (pSendData == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    VDL_SOCKET sockListen = m_socket.load();
    if (sockListen == VDL_INVALID_SOCKET || pSendData->sockAccept == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkTCP::SendData, Invalid Socket, m_socket[%d], acceptSock[%d]", GetIndex(),
                          sockListen, (int)pSendData->sockAccept);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    if (!IsRunning()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::SendData, Stopping, m_socket[%d], acceptSock[%d]",
                          GetIndex(), sockListen, (int)pSendData->sockAccept);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return -1;
    }
    if (pSendData->dwDataLen > (DWORD)INT_MAX || pSendData->sockAccept > INT_MAX || pSendData->sockAccept < 0) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    int iSent = VDL_Sendn((VDL_SOCKET)pSendData->sockAccept, pSendData->pData, (int)pSendData->dwDataLen,
                          SERVER_LINK_SEND_TIMEOUT);
    if (iSent < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkTCP::SendData, VDL_Sendn Failed, acceptSock[%d], dwSendLen[%d], syserror[%d]",
                          GetIndex(), (int)pSendData->sockAccept, (int)pSendData->dwDataLen,
                          CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
    } else if ((DWORD)iSent < pSendData->dwDataLen) {
        // What did not leave within the time-out is lost for the caller: say so.
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
    }
    return iSent;
}

/* ---------------------------------------------------------------- accept table */

int CServerLinkTCP::AllocAcceptIndex()
{
    // No table entry is taken in this mode; 0 is merely a value other than -1, so that HandOver
    // goes on to post.
    if (m_byManagerMode == 1) {
        return 0;
    }
    VDL_Guard guard(&m_mtxAccept);
    if (!guard.IsLocked()) {
        return -1;
    }
    // Round the whole table from the cursor: a slot below it that became free is found as well.
    int iFound = -1;
    for (int i = 0; i < SERVER_LINK_ACCEPT_NUM; ++i) {
        int iSlot = (m_iCursor + i) % SERVER_LINK_ACCEPT_NUM;
        ACCEPT_SLOT& st = m_pAcceptSlot[iSlot];
        // Both flags are needed. DelAcceptIndex clears bInUse while the old procedure may still be
        // reading; until that one sets bFinished, a second connection in the slot would share its
        // state.
        if (st.bInUse.load() == 0 && st.bFinished.load() != 0) {
            st.bInUse.store(1);
            iFound = iSlot;
            break;
        }
    }
    if (iFound >= 0) {
        m_iCursor = (m_iCursor + 1) % SERVER_LINK_ACCEPT_NUM;
    }
    return iFound;
}

// Asks a connection to end, without waiting. The slot is not free yet: the receive loop finds
// bInUse at 0 before its next read and leaves, and ReleaseSlot then sets bFinished.
BOOL CServerLinkTCP::DelAcceptIndex(int iIndex)
{
    if (iIndex < 0 || iIndex >= SERVER_LINK_ACCEPT_NUM) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::DelAcceptIndex, Invalid index[%d]", GetIndex(),
                          iIndex);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (m_byManagerMode == 1) {
        return TRUE;
    }
    VDL_Guard guard(&m_mtxAccept);
    m_pAcceptSlot[iIndex].bInUse.store(0);
    return TRUE;
}

// Gives the slot back. bFinished is stored last, because from then on the listener may give the
// slot to a new connection, whose handle a later store of -1 would wipe out. Slot -1, which stands
// for a full table, is accepted and ignored.
void CServerLinkTCP::ReleaseSlot(int iSlot)
{
    if (m_byManagerMode == 1 || iSlot < 0 || iSlot >= SERVER_LINK_ACCEPT_NUM) {
        return;
    }
    ACCEPT_SLOT& st = m_pAcceptSlot[iSlot];
    st.iStreamHandle.store(-1);
    {
        VDL_Guard guard(&m_mtxAccept);
        st.bInUse.store(0);
    }
    st.bFinished.store(1);
}

void CServerLinkTCP::SetStreamHandle(int iIndex, int iHandle)
{
    if (iIndex >= 0 && iIndex < SERVER_LINK_ACCEPT_NUM) {
        m_pAcceptSlot[iIndex].iStreamHandle.store(iHandle);
    }
}

// Polls without a time limit and does not itself ask the connection to end. It must not be called
// from the procedure that holds the slot, since bFinished rises only after that procedure's
// callback has returned. In manager mode 1 bFinished stays 1, so it returns at once.
void CServerLinkTCP::WaitRecvFinished(int iIndex)
{
    if (iIndex < 0 || iIndex >= SERVER_LINK_ACCEPT_NUM) {
        return;
    }
    while (m_pAcceptSlot[iIndex].bFinished.load() == 0) {
        VDL_Sleep(5);
    }
}

int CServerLinkTCP::GetUsedSlotCount()
{
    int iCount = 0;
    for (int i = 0; i < SERVER_LINK_ACCEPT_NUM; ++i) {
        iCount += m_pAcceptSlot[i].bInUse.load() != 0 ? 1 : 0;
    }
    return iCount;
}

/* ---------------------------------------------------------------- listen thread */

void* CServerLinkTCP::ListenProcessProc(void* pParam)
{
    CServerLinkTCP* pServer = static_cast<CServerLinkTCP*>(pParam);
    if (pServer == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CServerLinkTCP::ListenProcess, pServer == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return nullptr;
    }
    pServer->ListenProcess();
    return nullptr;
}

void CServerLinkTCP::CloseAccepted(VDL_SOCKET sockAccept)
{
    VDL_ShutDown(sockAccept, VDL_SHUT_RDWR);
    VDL_Sleep(5);
    VDL_CloseSocket(sockAccept);
}

// Accepts until the link is told to stop. Leaving early for lack of a thread pool keeps
// m_hListenThread set, so StartSever is refused until StopSever has joined this thread.
void CServerLinkTCP::ListenProcess()
{
    CServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetServerLinkMgr();
    if (pMgr == nullptr || pMgr->GetThreadPoolHandle() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::ListenProcess, GetThreadPoolHandle Failed",
                          GetIndex());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return;
    }
    // The number of posted connections that may wait for a thread before accepting pauses: the
    // pool's thread count, or the default when that is 0. At a cap of 16, 16 waiting let the loop
    // go on and 17 hold it.
    int iPendingCap = pMgr->GetMaxThreads() != 0 ? (int)pMgr->GetMaxThreads() : SERVER_LINK_DEFAULT_PENDING_CAP;
    SERVER_LINK_ACCEPT_RATE struRate;
    struRate.Restart(VDL_GetTimeTick());

    while (!IsStopping()) {
        int iSleep = m_iSleepRequest.load();
        if (iSleep > 0) {
            VDL_Sleep((DWORD)iSleep);
            m_iSleepRequest.store(0);
            CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkTCP::ListenProcess, Sleep[%d]", GetIndex(),
                                 iSleep);
        }
        UINT64 qwWaitStart = VDL_GetTimeTick();
        BOOL bWaited = FALSE;
        while (m_nTaskWait.load() > iPendingCap && !IsStopping()) {
            bWaited = TRUE;
            WaitTaskStart(iPendingCap);
        }
        UINT64 qwWaited = VDL_GetTimeTick() - qwWaitStart;
        if (bWaited && qwWaited > SERVER_LINK_THROTTLE_LOG_MS) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CServerLinkTCP::ListenProcess, WaitThreadPool, Sleep[%d]ms",
                              (int)qwWaited);
        }
        if (IsStopping()) {
            break;
        }
        VDL_SOCKET sockAccept = VDL_Accept(m_socket.load(), nullptr, -1);
        if (sockAccept == VDL_INVALID_SOCKET) {
            // Keeps a lasting accept error from turning the loop into a busy spin; after a stop,
            // the loop's own condition ends it.
            VDL_Sleep(5);
            continue;
        }
        if (IsStopping()) {
            // Nobody would own it.
            CloseAccepted(sockAccept);
            break;
        }
        int iRate = 0;
        int iCount = 0;
        if (struRate.Count(VDL_GetTimeTick(), &iRate, &iCount)) {
            CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                                 "[%d]CServerLinkTCP::ListenProcess, Accept Rate[%d]/s, dwAcceptCount[%d]", GetIndex(),
                                 iRate, iCount);
        }
        HandOver(sockAccept, pMgr->GetThreadPoolHandle(), iPendingCap);
    }
}

/* One step of the pause while the pool is behind: at most 5 ms, cut short as soon as a waiting
 * connection's procedure begins, so a burst of connections is taken on at the pool's pace. The flag is
 * set before the count is read again and read after the count fell, so one side sees the other. */
void CServerLinkTCP::WaitTaskStart(int iPendingCap)
{
    VDL_Guard guard(&m_mtxTaskStart);
    m_bListenWaiting.store(1);
    // Tested and waited on under one mutex, and WakeListen signals under the same one, so a signal
    // cannot fall between the test and the wait.
    if (m_nTaskWait.load() > iPendingCap && !IsStopping()) {
        m_condTaskStart.TimedWait(m_mtxTaskStart, 5);
    }
    m_bListenWaiting.store(0);
}

void CServerLinkTCP::WakeListen()
{
    if (m_bListenWaiting.load() != 0) {
        VDL_Guard guard(&m_mtxTaskStart);
        m_condTaskStart.Signal();
    }
}

// Owns the accepted socket until the post succeeds: each failure before that closes it here. After
// success the socket and the work item belong to TCPLinkProc, and neither may be touched again.
void CServerLinkTCP::HandOver(VDL_SOCKET sockAccept, void* hPool, int iPendingCap)
{
    DWORD dwSendMult = m_dwSendMult.load();
    DWORD dwRecvMult = m_dwRecvMult.load();
    if (!SetBuffSize(sockAccept, dwSendMult, dwRecvMult)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkTCP::ListenProcess, SetBuffSize Failed, sockAccept[%d], dwSendMult[%d], "
                          "dwRecvMult[%d], VDL_CloseSocket[%d]",
                          GetIndex(), sockAccept, (int)dwSendMult, (int)dwRecvMult, sockAccept);
        VDL_CloseSocket(sockAccept);
        return;
    }
    if (VDL_LingerOn(sockAccept, 0) == VDL_ERROR) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]]CServerLinkTCP::ListenProcess, VDL_LingerOn Failed, sockAccept[%d], syserror[%d]",
                          GetIndex(), sockAccept, CoreBase_GetSysLastError());
        VDL_CloseSocket(sockAccept);
        return;
    }
    INTER_LINK_MSG* pMsg = static_cast<INTER_LINK_MSG*>(CoreBase_NewWorkItem(sizeof(INTER_LINK_MSG), FALSE));
    if (pMsg == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkTCP::ListenProcess, New INTER_LINK_MSG Failed, VDL_CloseSocket[%d]",
                          GetIndex(), sockAccept);
        VDL_CloseSocket(sockAccept);
        return;
    }
    memset(pMsg, 0, sizeof(*pMsg));
    // Stored as the base pointer because TCPLinkProc casts it back to exactly that type before it
    // goes down to CServerLinkTCP.
    pMsg->pServer = static_cast<CServerLinkBase*>(this);
    pMsg->dwFlag = 0;
    pMsg->sockAccept = sockAccept;
    int iSlot = AllocAcceptIndex();
    pMsg->iLinkIndex = iSlot;
    int iTaskWait = m_nTaskWait.load();
    if (iTaskWait > iPendingCap) {
        CoreBase_WriteTagLog(
            SERVER_LINK_LOG_TAG,
            "[%d]CServerLinkTCP::ListenProcess, VDL_Accept, socket[%d], iLinkIndex[%d], m_nTaskWait[%d]", GetIndex(),
            sockAccept, iSlot, iTaskWait);
    }
    BOOL bPosted = FALSE;
    if (iSlot != -1) {
        if (m_byManagerMode != 1) {
            // Set before the post: the procedure may run to its end before the post returns, and a
            // 0 stored after its bFinished of 1 would block the slot for good.
            m_pAcceptSlot[iSlot].bFinished.store(0);
        }
        // Raised before the post for the same reason, as the procedure lowers both; a failed post
        // takes them back.
        m_nTaskWait.fetch_add(1);
        m_nProcPending.fetch_add(1);
        bPosted = Utils_PostWorkToPriorityThreadPool(hPool, pMsg, ENUM_WORK_POST_IN_DATA, 0);
        if (!bPosted) {
            m_nTaskWait.fetch_sub(1);
            m_nProcPending.fetch_sub(1);
        }
    }
    if (!bPosted) {
        ReleaseSlot(iSlot);
        CoreBase_DelWorkItem(pMsg, FALSE);
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CServerLinkTCP::ListenProcess, VDL_ThreadPoolFlex_Work failed, syserror[%d], VDL_CloseSocket[%d]",
            GetIndex(), CoreBase_GetSysLastError(), sockAccept);
        VDL_CloseSocket(sockAccept);
    }
}

/* ---------------------------------------------------------------- connection procedure */

void CServerLinkTCP::TCPLinkProc(void* pParam)
{
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CServerLinkTCP::TCPLinkProc, NULL == Param");
        return;
    }
    INTER_LINK_MSG struMsgInfo;
    memcpy(&struMsgInfo, pParam, sizeof(struMsgInfo));
    CoreBase_DelWorkItem(pParam, FALSE);
    CServerLinkTCP* pServer = dynamic_cast<CServerLinkTCP*>(static_cast<CServerLinkBase*>(struMsgInfo.pServer));
    if (pServer == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CServerLinkTCP::TCPLinkProc, NULL == pServer, struMsgInfo.pServer[0x%X]",
                          (unsigned)(uintptr_t)struMsgInfo.pServer);
        VDL_CloseSocket((VDL_SOCKET)struMsgInfo.sockAccept);
        return;
    }
    // m_nTaskWait covers the time between post and start, m_nProcPending the whole run. The first
    // falls here, before the wake, so a listener held at 17 over a cap of 16 reads 16 and goes on.
    pServer->m_nTaskWait.fetch_sub(1);
    pServer->WakeListen();
    pServer->RunConnection(struMsgInfo.iLinkIndex, (VDL_SOCKET)struMsgInfo.sockAccept);
    // The last touch of the link: once the count falls, its Stop may go on and delete it.
    pServer->m_nProcPending.fetch_sub(1);
}

// Carries one connection through its life on a pool thread. If the callback returns 0 for the new
// event, the connection is refused and no stop event follows. Once accepted into a slot, it ends
// with one stop event, raised before the slot is released.
void CServerLinkTCP::RunConnection(int iSlot, VDL_SOCKET sockAccept)
{
    if (!IsRunning()) {
        // The link began stopping while the connection waited for a thread: nobody would own it.
        CloseAccepted(sockAccept);
        ReleaseSlot(iSlot);
        return;
    }
    // Lies on the pool thread's stack, so the stack size given to CServerLinkMgr has to leave room
    // for it.
    BYTE byBuffer[RECV_AREA_OFFSET + SERVER_LINK_RECV_BUF_LEN];
    INTER_R_LINK_DATA struData;
    InitEvent(&struData, ENUM_R_LINK_STATUS_NEW, ENUM_LINK_TYPE_TCP);
    struData.iAcceptHandle = iSlot;
    struData.pData = byBuffer + RECV_AREA_OFFSET;
    struData.dwDataLen = 0;
    struData.sockAccept = sockAccept;
    SetEventStreamHandle(&struData, -1);
    if (PushDataToCallBack(&struData) == 0) {
        CloseAccepted(sockAccept);
        ReleaseSlot(iSlot);
        return;
    }
    if (m_byManagerMode == 1) {
        return; // the socket is the owner's now
    }

    // A handle the owner set meanwhile through Interim_SetPreviewHandle stays unless the event names one.
    int iStreamHandle = GetEventStreamHandle(&struData);
    if (iStreamHandle != -1) {
        m_pAcceptSlot[iSlot].iStreamHandle.store(iStreamHandle);
    }
    VDL_LingerOn(sockAccept, 0);
    DWORD dwLastError = NET_LUM_NOERROR;
    // The fallback for the stop event when the connection ends before any data event.
    int iLastHandle = m_pAcceptSlot[iSlot].iStreamHandle.load();
    ReceiveLoop(iSlot, sockAccept, byBuffer, &dwLastError, &iLastHandle);

    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkTCP::TCPLinkProc, Stop Real Recv, VDL_CloseSocket[%d]",
                      GetIndex(), sockAccept);
    // Closed before the stop event, so the sockAccept in that event only identifies the
    // connection; the system may already have given the number to another socket.
    VDL_CloseSocket(sockAccept);
    // A stop clears the slot's handle first; the close event still names the connection's.
    int iKept = m_pAcceptSlot[iSlot].iStreamHandle.exchange(-1);
    if (iKept == -1) {
        iKept = iLastHandle;
    }
    InitEvent(&struData, ENUM_R_LINK_STATUS_STOP, ENUM_LINK_TYPE_TCP);
    struData.iAcceptHandle = iSlot;
    struData.dwError = dwLastError;
    struData.sockAccept = sockAccept;
    SetEventStreamHandle(&struData, iKept);
    PushDataToCallBack(&struData);
    CoreBase_SetLastError((int)dwLastError);
    // Comes last, so that a caller returning from WaitRecvFinished knows the stop event's callback
    // is over.
    ReleaseSlot(iSlot);
}

// Ends on a stop, a cleared slot, a closed or failed socket, or a malformed head; other receive
// errors are reported as events and the loop reads on. With head checking on, successful reads are
// held back until the first bytes are known to be a head or not; after that each read passes
// straight through.
void CServerLinkTCP::ReceiveLoop(int iSlot, VDL_SOCKET sockAccept, BYTE* pBuffer, DWORD* pdwLastError,
                                 int* piLastHandle)
{
    BYTE* pRecv = pBuffer + RECV_AREA_OFFSET;
    BOOL bCheckHead = m_bCheckHead;
    SERVER_LINK_HEAD_STATE struHead;
    memset(&struHead, 0, sizeof(struHead));
    INTER_R_LINK_DATA struData;
    // Fills the event for one delivery. The handle is read afresh, since the owner can set it
    // during the connection; the last one that was not -1 is kept for the stop event, because Stop
    // may clear the slot.
    auto fnRaise = [&](BYTE* pData, DWORD dwLen, DWORD dwError) {
        InitEvent(&struData, ENUM_R_LINK_STATUS_DATA, ENUM_LINK_TYPE_TCP);
        struData.iAcceptHandle = iSlot;
        struData.pData = pData;
        struData.dwDataLen = dwLen;
        struData.dwError = dwError;
        struData.sockAccept = sockAccept;
        int iHandle = m_pAcceptSlot[iSlot].iStreamHandle.load();
        if (iHandle != -1) {
            *piLastHandle = iHandle;
        }
        SetEventStreamHandle(&struData, iHandle);
    };

    while (m_bStop.load() == 0 && m_pAcceptSlot[iSlot].bInUse.load() != 0 && IsRunning()) {
        int iRecvLen = 0;
        DWORD dwRet = DoRecvForRealRecv(&sockAccept, reinterpret_cast<char*>(pRecv), SERVER_LINK_RECV_BUF_LEN,
                                        &iRecvLen, GetCoreGlobalCtrl()->GetRecvTimeOut(), nullptr, nullptr, nullptr,
                                        nullptr, TRUE, INTER_RECV_MODE_PLAIN, TRUE);
        DWORD dwLen = iRecvLen > 0 ? (DWORD)iRecvLen : 0;
        if (dwRet != NET_LUM_NOERROR) {
            BOOL bEnd = dwRet == NET_LUM_SOCKETCLOSE_ERROR || dwRet == NET_LUM_NETWORK_RECV_ERROR;
            // Say the peer sent 2 bytes, which were held back, and then closed: they are copied to
            // pRecv - 2 and delivered with length 2, ahead of the event that carries the error.
            if (bEnd && bCheckHead && struHead.dwHeld > 0 && struHead.dwHeld < 4) {
                // Too few bytes to tell a head: they are the connection's data.
                memcpy(pRecv - struHead.dwHeld, struHead.byHead, struHead.dwHeld);
                fnRaise(pRecv - struHead.dwHeld, struHead.dwHeld, NET_LUM_NOERROR);
                PushDataToCallBack(&struData);
            }
            fnRaise(pRecv, dwLen, dwRet);
            PushDataToCallBack(&struData);
            *pdwLastError = dwRet;
            if (dwRet == NET_LUM_SOCKETCLOSE_ERROR) {
                break;
            }
            if (dwRet == NET_LUM_NETWORK_RECV_ERROR) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CServerLinkTCP::TCPLinkProc DoRealRecvEx Failed, NET_LUM_NETWORK_RECV_ERROR",
                                  GetIndex());
                break;
            }
            continue;
        }
        if (!bCheckHead) {
            fnRaise(pRecv, dwLen, NET_LUM_NOERROR);
            PushDataToCallBack(&struData);
            continue;
        }
        // Taken before CheckHeadData adds this read to dwHeld. This read's bytes are still in
        // pRecv, so only the older ones have to be put back in front.
        DWORD dwHeldBefore = struHead.dwHeld;
        DWORD dwShift = 0;
        int iHead = CheckHeadData(pRecv, dwLen, &struHead, &dwShift);
        if (iHead == SERVER_LINK_HEAD_CLOSE) {
            break;
        }
        if (iHead == SERVER_LINK_HEAD_MORE) {
            continue;
        }
        // A shift above 0 means that a head was found. If the head were 32 bytes with 20 held, a
        // read of 100 would give a shift of 12, and 88 bytes would be delivered with the token in
        // byExtraArea. The length is 0 when the read ends exactly with the head.
        if (dwShift > 0) {
            fnRaise(pRecv + dwShift, dwLen - dwShift, NET_LUM_NOERROR);
            memcpy(struData.byExtraArea, struHead.byHead + SERVER_LINK_CMD_TOKEN_OFFSET, SERVER_LINK_CMD_TOKEN_LEN);
        } else {
            // No head: what earlier reads held back goes in front of this read.
            memcpy(pRecv - dwHeldBefore, struHead.byHead, dwHeldBefore);
            // With 3 bytes held before and 10 read now, the event starts at pRecv - 3 and has
            // length 13.
            fnRaise(pRecv - dwHeldBefore, dwLen + dwHeldBefore, NET_LUM_NOERROR);
        }
        bCheckHead = FALSE;
        PushDataToCallBack(&struData);
    }
}

// Gathers the connection's first bytes across reads and answers close, more or go on. Go on with a
// shift of 0 means no head; a shift above 0 is the count of this read's bytes that belong to the
// head. pBuffer is not changed, which lets the caller deliver from it.
int CServerLinkTCP::CheckHeadData(const BYTE* pBuffer, DWORD dwLen, SERVER_LINK_HEAD_STATE* pHead, DWORD* pdwShiftLen)
{
    if (pBuffer == nullptr || pdwShiftLen == nullptr || pHead == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkTCP::CheckHeadData, Invalid Param, pBuffer[0x%X], pShiftLen[0x%X]",
                          GetIndex(), (unsigned)(uintptr_t)pBuffer, (unsigned)(uintptr_t)pdwShiftLen);
        return SERVER_LINK_HEAD_CLOSE;
    }
    *pdwShiftLen = 0;
    if (pHead->dwHeld > SERVER_LINK_CMD_HEAD_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::CheckHeadData, Invalid dwCurCmdLen[%d]", GetIndex(),
                          (int)pHead->dwHeld);
        return SERVER_LINK_HEAD_CLOSE;
    }
    DWORD dwNeed = SERVER_LINK_CMD_HEAD_LEN - pHead->dwHeld;
    if (dwNeed == 0) {
        return SERVER_LINK_HEAD_GO_ON;
    }
    const DWORD dwMagicLen = sizeof(SERVER_LINK_CMD_HEAD_MAGIC) - 1;
    if (dwLen >= dwNeed) {
        memcpy(pHead->byHead + pHead->dwHeld, pBuffer, dwNeed);
        pHead->dwHeld = SERVER_LINK_CMD_HEAD_LEN;
        if (memcmp(pHead->byHead, SERVER_LINK_CMD_HEAD_MAGIC, dwMagicLen) != 0) {
            return SERVER_LINK_HEAD_GO_ON;
        }
        BYTE byCmdHeadLen = pHead->byHead[SERVER_LINK_CMD_HEAD_LEN_OFFSET];
        // A matching start with a length byte below the fixed head size is malformed, and it ends
        // the connection instead of passing as data.
        if (byCmdHeadLen < SERVER_LINK_CMD_HEAD_LEN) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkTCP::TCPLinkProc, Invalid byCmdHeadLen[%d]",
                              GetIndex(), byCmdHeadLen);
            return SERVER_LINK_HEAD_CLOSE;
        }
        *pdwShiftLen = dwNeed;
        return SERVER_LINK_HEAD_GO_ON;
    }
    memcpy(pHead->byHead + pHead->dwHeld, pBuffer, dwLen);
    pHead->dwHeld += dwLen;
    // A start shorter than the magic is not rejected yet, even if its first byte already differs.
    // Once enough bytes are there, a mismatch answers go on with a shift of 0, and the caller
    // delivers the held bytes together with this read.
    if (pHead->dwHeld < dwMagicLen || memcmp(pHead->byHead, SERVER_LINK_CMD_HEAD_MAGIC, dwMagicLen) == 0) {
        return SERVER_LINK_HEAD_MORE;
    }
    return SERVER_LINK_HEAD_GO_ON;
}

} // namespace Marlo
