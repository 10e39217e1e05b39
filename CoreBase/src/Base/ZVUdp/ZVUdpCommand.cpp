/* The RUDP socket dispatcher.
 *
 * Threads: one receive thread (every datagram, INIT handling, the keep-alive sweep), one data-transfer
 * thread (the owner's callback), up to 32 send threads (retransmission and first sends of the
 * connections of their slots), and the owner's threads calling the slots.
 * Locking: every connection is reached through its handle's reader lock (CRWGuard), so it cannot be
 * freed while used; m_csLinkLock guards inserts into and removals from the table, which the scans read
 * without it; m_csLock guards the delivery queue. The dispatcher's own threads never take its handle's
 * lock (their CRWGuard passes through), so Stop, which runs under the writer side, can join them. */
#include "ZVUdpCommand.h"

#include "ComInterfaceCoreBase.h"
#include "Utils.h"
#include "ZVUDPLinkMgr.h"
#include "ZVUdpGuard.h"

#include <cstring>

namespace Marlo {

namespace {
const int LOG_TAG_FLOW = 1;
const int LOG_TAG_FIRST = 6;
const DWORD THREAD_STACK = 0x20000;
const DWORD SEND_THREAD_STACK = 100 * 1024;
// Longest sleep of the data-transfer thread on an empty queue. Stop does not post the semaphore,
// so an idle thread sees its stop flag only after this wait runs out.
const DWORD DATA_WAIT_MS = 100;
// Pause after a failed batch receive, so a socket that keeps returning errors does not turn the
// receive loop into a busy spin.
const DWORD RECV_ERROR_PAUSE_MS = 10;

// Index of the dispatcher whose own thread is running, or -1 on any other thread. OwnerScope sets
// it and CurrentThreadOwner reads it.
thread_local int t_iOwner = -1;
/* The dispatcher whose receive batch the calling thread is working on, if any. */
thread_local const void* t_pBatch = nullptr;

// Writes a peer address in the text form used throughout the dispatcher. The struct is cleared
// first and the last byte forced to zero, so the text is terminated whatever the conversion wrote.
void ToZVAddr(const VDL_SOCKADDR* pAddr, ZVUDP_SOCKADDR* pOut)
{
    memset(pOut, 0, sizeof(*pOut));
    VDL_GetAddrStringEx(pAddr, pOut->szAddr, sizeof(pOut->szAddr));
    pOut->szAddr[ZVUDP_ADDR_LEN - 1] = '\0';
    pOut->wPort = VDL_GetAddrPort(pAddr);
}

// Turns address text and port into a socket address; callers take 0 as success. The text is copied
// and terminated first, because strchr would run past a field that the caller filled to its last
// byte. A colon in the text selects family 23, any other text family 2.
int MakeAddr(const ZVUDP_SOCKADDR* pstAddr, VDL_SOCKADDR* pOut)
{
    char szAddr[ZVUDP_ADDR_LEN];
    memcpy(szAddr, pstAddr->szAddr, sizeof(szAddr));
    szAddr[ZVUDP_ADDR_LEN - 1] = '\0';
    memset(pOut, 0, sizeof(*pOut));
    return Utils_MakeAddr(strchr(szAddr, ':') != nullptr ? 23 : 2, szAddr, pstAddr->wPort, pOut);
}

/* Sets the calling thread's dispatcher for its life. */
struct OwnerScope {
    // Must be constructed before the thread touches a handle, since the lock pass-through
    // described above depends on the thread's owner being known.
    explicit OwnerScope(int iOwner) { t_iOwner = iOwner; }
    ~OwnerScope() { t_iOwner = -1; }
};
} // namespace

// Returns -1 for a thread that no dispatcher started, such as one of the owner's.
int CZVUdpCommand::CurrentThreadOwner()
{
    return t_iOwner;
}

// Creates no socket and no thread: Start opens the socket, Listen, SetRecvFun or a client's
// connect start the threads. The mode set here is server until Start reads the real one.
CZVUdpCommand::CZVUdpCommand()
    : m_bStop(FALSE), m_bStopRecv(FALSE), m_bStopDataTrans(FALSE), m_iLinkMode(ENUM_ZVUDP_MODE_SERVER),
      m_iMaxLinkNum(ZVUDP_MAX_LINKS), m_hThread(VDL_INVALID_THREAD), m_fnRecvCB(nullptr), m_pUser(nullptr),
      m_bStopSend(FALSE), m_dwLinkCount(0), m_iAckDueCount(0), m_iRecvDataHead(0), m_iRecvDataCount(0),
      m_hDataTransThread(VDL_INVALID_THREAD), m_iSynDataIndex(0), m_dwInitCount(0), m_dwInitTick(0),
      m_dwKeepLiveCheckTick(0), m_iAf(2), m_dwMalformed(0), m_bFirstRecv(TRUE)
{
    for (auto& h : m_ahSendThread) {
        h = VDL_INVALID_THREAD;
    }
    // Scans treat any value of 0 or more as a live handle, so an empty slot has to hold -1 and not
    // 0.
    for (auto& i : m_aiZVUDPHandle) {
        i.store(-1, std::memory_order_relaxed);
    }
    memset(m_astSendThreadParam, 0, sizeof(m_astSendThreadParam));
    memset(m_abySynData, 0, sizeof(m_abySynData));
}

CZVUdpCommand::~CZVUdpCommand()
{
    Stop();
}

// Opens the socket and fixes the mode. The integer parameter carries a pointer to a
// ZVUDP_CREATE_COND_EX, read only during this call; null is refused. Nothing is received until a
// receive thread starts or RecvFrom is called.
BOOL CZVUdpCommand::Start(UINT64 qwStartParam)
{
    const ZVUDP_CREATE_COND_EX* pCond = reinterpret_cast<const ZVUDP_CREATE_COND_EX*>(qwStartParam);
    if (pCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdpCommand::Start, pstZVUdpLinkNew == NULL", GetIndex());
        return FALSE;
    }
    m_iAf = pCond->stCond.iAf;
    if (m_oZVSocket.CreateSocket(m_iAf) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdpCommand::Start, CreateSocket Failed", GetIndex());
        Stop();
        return FALSE;
    }
    m_oZVSocket.SetNoBlock(TRUE);
    /* Room for every connection's full window of units while the receive thread waits for a CPU:
     * the system default holds fewer than one window (an owner may still set its own sizes). */
    m_oZVSocket.SetBuffSize(ZVUDP_SOCK_BUF, ZVUDP_SOCK_BUF);
    m_iLinkMode = pCond->stCond.enumMode;
    // A client uses one slot, which is why the client methods below go straight to slot 0.
    m_iMaxLinkNum = m_iLinkMode == ENUM_ZVUDP_MODE_CLIENT ? 1 : ZVUDP_MAX_LINKS;
    return TRUE;
}

// Ends the threads first, then the connections, then the socket. The destructor calls it too, so
// it must cope with a dispatcher that never started or is already stopped: invalid thread handles
// and empty slots are passed over.
BOOL CZVUdpCommand::Stop()
{
    CoreBase_WriteTagLog(LOG_TAG_FLOW, "[%d]CZVUdpCommand::Stop, in", GetIndex());
    // All the flags go up before the first join, so the threads wind down side by side instead of
    // one after another. m_bStop also ends a ConnectRemote that is still repeating its INIT.
    m_bStop.store(TRUE);
    m_bStopDataTrans.store(TRUE);
    m_bStopSend.store(TRUE);
    StopRecvThread();
    if (m_hDataTransThread != VDL_INVALID_THREAD) {
        VDL_Thread_Wait(m_hDataTransThread);
        m_hDataTransThread = VDL_INVALID_THREAD;
    }
    for (auto& h : m_ahSendThread) {
        if (h != VDL_INVALID_THREAD) {
            VDL_Thread_Wait(h);
            h = VDL_INVALID_THREAD;
        }
    }
    CZVUDPLinkMgr* pMgr = GetZVUDPLinkMgr();
    // Runs once the dispatcher's threads are joined. The scan ends early when the link count
    // reaches 0.
    for (int i = 0; i < m_iMaxLinkNum && m_dwLinkCount.load() > 0; ++i) {
        // The exchange takes the handle and empties the slot in one step, so a DeleteHandle
        // running at the same time cannot lower the count for the same slot again.
        int iHandle = m_aiZVUDPHandle[i].exchange(-1);
        if (iHandle < 0) {
            continue;
        }
        m_dwLinkCount.fetch_sub(1);
        BOOL bOwn = FALSE;
        {
            CRWGuard guard(iHandle);
            CZVUdp* pConn = OwnConnection(guard);
            if (pConn != nullptr) {
                pConn->SkipFatherOnStop();
                bOwn = TRUE;
            }
        }
        // Destroy waits until the guard's scope has closed, because a connection cannot be freed
        // while its reader lock is held. The handle of another dispatcher's connection is dropped
        // from the table but not destroyed.
        if (bOwn && pMgr != nullptr) {
            pMgr->Destroy(iHandle);
        }
    }
    // The socket goes last: Setup handed its descriptor to each connection, so it stays open until
    // they are gone.
    m_oZVSocket.CloseSocket();
    m_pUser.store(nullptr);
    m_fnRecvCB.store(nullptr);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZVUdpCommand::Stop, out", GetIndex());
    return TRUE;
}

// Gives the connection behind a guard, or null if the guard is empty, holds another type of
// object, or belongs to another dispatcher. The pointer is good only while the guard lives, so
// callers keep both in the same scope and test for null.
CZVUdp* CZVUdpCommand::OwnConnection(const CRWGuard& guard) const
{
    CZVUdp* pConn = dynamic_cast<CZVUdp*>(guard.Get());
    /* A handle of another dispatcher's connection is not ours to drive from this socket. */
    return pConn != nullptr && pConn->GetFatherLink() == GetIndex() ? pConn : nullptr;
}

/* ---------------------------------------------------------------- socket slots */

int CZVUdpCommand::ShutDown(int iHow)
{
    return m_oZVSocket.ShutDown(iHow);
}

// Returns 1 on success and 0 on failure, the reverse of the socket's own convention, where 0 is
// success. A null address, unusable text and a refused bind all end in the same branch.
int CZVUdpCommand::Bind(const ZVUDP_SOCKADDR* pstAddr)
{
    VDL_SOCKADDR stAddr;
    if (pstAddr == nullptr || MakeAddr(pstAddr, &stAddr) != 0 || m_oZVSocket.Bind(&stAddr) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdpCommand::Bind, Bind Failed", GetIndex());
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdpCommand::Bind, Bind Failed, Addr[%s:%d]", GetIndex(),
                          pstAddr != nullptr ? pstAddr->szAddr : "", pstAddr != nullptr ? pstAddr->wPort : 0);
        return 0;
    }
    return 1;
}

BOOL CZVUdpCommand::SetSockBuffSize(int iSndBuffSize, int iRcvBuffSize)
{
    return m_oZVSocket.SetBuffSize(iSndBuffSize, iRcvBuffSize);
}

// Starts the receive and data-transfer threads; returns 1 on success and 0 on failure. It refuses
// a null callback and a dispatcher with either thread already running, since overwriting a handle
// would leave a thread that nobody joins. Send threads come later, with the first connection of
// their slots.
int CZVUdpCommand::Listen(void* pUser, ZVUDP_RECV_CB fnRecvCB)
{
    if (m_hThread.load() != VDL_INVALID_THREAD || m_hDataTransThread != VDL_INVALID_THREAD || fnRecvCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdpCommand::Listen, Invalid Param, m_hThread[%d], fnRecvCB[0x%X], "
                          "m_hDataTransThread[%d]",
                          GetIndex(), m_hThread.load() != VDL_INVALID_THREAD, (unsigned)(uintptr_t)fnRecvCB,
                          m_hDataTransThread != VDL_INVALID_THREAD);
        return 0;
    }
    // The callback and its user pointer are in place before the receive thread exists, so the
    // first datagram already finds them. The stop flags are cleared for the same reason: a new
    // thread checks its flag at once.
    m_fnRecvCB.store(fnRecvCB);
    m_pUser.store(pUser);
    m_bStop.store(FALSE);
    m_bStopDataTrans.store(FALSE);
    m_bStopSend.store(FALSE);
    if (StartRecvThread() != 0) {
        m_fnRecvCB.store(nullptr);
        m_pUser.store(nullptr);
        return 0;
    }
    if (CreateDataTransThread() != 0) {
        // Takes the receive thread down again, so a failed Listen leaves no thread behind and can
        // be called again.
        StopRecvThread();
        m_fnRecvCB.store(nullptr);
        m_pUser.store(nullptr);
        return 0;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZVUdpCommand::Listen, SUCC, m_wPort[%d]", GetIndex(),
                      m_oZVSocket.GetLocalPort());
    return 1;
}

// Replaces the callback and starts the data-transfer thread if there is none. Unlike Listen it
// returns 0 on success and -1 on failure.
int CZVUdpCommand::SetRecvFun(ZVUDP_RECV_CB fnRecvCB, void* pUser)
{
    // The user pointer goes in before the function. DeliverRaw and the sweep load the function
    // first, so once they see the new function they also see its pointer.
    m_pUser.store(pUser);
    m_fnRecvCB.store(fnRecvCB);
    if (m_hDataTransThread == VDL_INVALID_THREAD) {
        m_bStopDataTrans.store(FALSE);
        return CreateDataTransThread();
    }
    return 0;
}

// Returns 0 or -1. The flag is cleared before the thread is created, because a thread that found
// it still set would leave its loop at once.
int CZVUdpCommand::StartRecvThread()
{
    m_bStopRecv.store(FALSE);
    m_hThread.store(VDL_Thread_Create(&CZVUdpCommand::RecvThreadProc, this, THREAD_STACK));
    if (m_hThread.load() == VDL_INVALID_THREAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdpCommand::Listen, VDL_Thread_Create ZVUDP_Recv_Data_Proc Failed, syserror[%d]",
                          GetIndex(), CoreBase_GetSysLastError());
        return -1;
    }
    return 0;
}

// Raises the flag and waits for the thread, which notices after its current batch or poll. The
// exchange lets only one of several callers join the handle. The receive thread must not call
// this, as it would wait for itself.
void CZVUdpCommand::StopRecvThread()
{
    m_bStopRecv.store(TRUE);
    VDL_THREAD_T hThread = m_hThread.exchange(VDL_INVALID_THREAD);
    if (hThread != VDL_INVALID_THREAD) {
        VDL_Thread_Wait(hThread);
    }
}

int CZVUdpCommand::CreateDataTransThread()
{
    m_hDataTransThread = VDL_Thread_Create(&CZVUdpCommand::DataTransThreadProc, this, THREAD_STACK);
    if (m_hDataTransThread == VDL_INVALID_THREAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdpCommand::CreateDataTransThread, VDL_Thread_Create Failed, syserror[%d]",
                          GetIndex(), CoreBase_GetSysLastError());
        return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------- threads */

void* CZVUdpCommand::RecvThreadProc(void* pParam)
{
    CZVUdpCommand* pThis = static_cast<CZVUdpCommand*>(pParam);
    OwnerScope scope(pThis->GetIndex());
    pThis->RecvLoop();
    return nullptr;
}

// Each round runs the keep-alive sweep if it is due, takes up to ZVUDP_RECV_BATCH datagrams,
// handles them in order and then sends the acknowledgements they caused. The buffers are reused
// every round, so nothing may keep a pointer into them past its datagram.
void CZVUdpCommand::RecvLoop()
{
    BYTE* apBuf[ZVUDP_RECV_BATCH];
    for (int i = 0; i < ZVUDP_RECV_BATCH; ++i) {
        apBuf[i] = m_abyDgramBuf[i];
    }
    VDL_SOCKADDR astFrom[ZVUDP_RECV_BATCH];
    int aiLen[ZVUDP_RECV_BATCH];
    while (!m_bStopRecv.load()) {
        const DWORD dwNow = (DWORD)VDL_GetTimeTick();
        // Unsigned subtraction stays right when the 32-bit tick wraps: from 0xFFFFFFF0 to
        // 0x00000010 it gives 0x20, which is 32 ms.
        if (dwNow - m_dwKeepLiveCheckTick > ZVUdpTimers::SweepMs()) {
            CheckDoKeepLive(dwNow);
            m_dwKeepLiveCheckTick = dwNow;
        }
        // The wait is the smaller of the sweep interval and the poll time, so an idle socket
        // delays neither the sweep nor the check of the stop flag by more than that.
        int iCount = m_oZVSocket.RecvBatch(
            apBuf, ZVUDP_DGRAM_BUF, aiLen, astFrom, ZVUDP_RECV_BATCH,
            (int)(ZVUdpTimers::SweepMs() < ZVUDP_RECV_POLL_MS ? ZVUdpTimers::SweepMs() : ZVUDP_RECV_POLL_MS));
        if (iCount < 0) {
            VDL_Sleep(RECV_ERROR_PAUSE_MS);
            continue;
        }
        // Tells AckLater that this thread will call FlushAcks after the batch. It is cleared again
        // before the flush, so the due list is open only while datagrams are being handled.
        t_pBatch = this;
        for (int i = 0; i < iCount; ++i) {
            if (aiLen[i] < 0) {
                m_dwMalformed.fetch_add(1); /* longer than any datagram this socket takes */
            } else if (aiLen[i] > 0) {
                ProcessDatagram(apBuf[i], aiLen[i], &astFrom[i]);
            }
        }
        t_pBatch = nullptr;
        FlushAcks();
    }
}

// Puts off the acknowledgement of a data packet to the end of the batch, so ten packets of one
// connection in a batch lead to one FlushAck. The caller holds the connection's guard.
void CZVUdpCommand::AckLater(int iHandle, CZVUdp* pConn)
{
    // Off the receive batch, as when RecvFrom handles a datagram on the owner's thread, no flush
    // would follow, so it is sent now. This check also keeps the unlocked due list to the receive
    // thread.
    if (t_pBatch != this) {
        pConn->FlushAck();
        return;
    }
    // A connection is listed once per batch, however many packets it received.
    for (int i = 0; i < m_iAckDueCount; ++i) {
        if (m_aiAckDue[i] == iHandle) {
            return;
        }
    }
    // A batch has at most ZVUDP_RECV_BATCH datagrams and each adds at most one handle, so the list
    // has room for them; the other branch keeps the bound explicit and loses no acknowledgement.
    if (m_iAckDueCount < ZVUDP_RECV_BATCH) {
        m_aiAckDue[m_iAckDueCount++] = iHandle;
    } else {
        pConn->FlushAck();
    }
}

// Looks every handle up again, because the guards taken while the batch was handled are released
// and a connection may have been closed since. Such a handle is skipped.
void CZVUdpCommand::FlushAcks()
{
    for (int i = 0; i < m_iAckDueCount; ++i) {
        CRWGuard guard(m_aiAckDue[i]);
        CZVUdp* pConn = OwnConnection(guard);
        if (pConn != nullptr) {
            pConn->FlushAck();
        }
    }
    m_iAckDueCount = 0;
}

void* CZVUdpCommand::DataTransThreadProc(void* pParam)
{
    CZVUdpCommand* pThis = static_cast<CZVUdpCommand*>(pParam);
    OwnerScope scope(pThis->GetIndex());
    pThis->DataTransLoop();
    return nullptr;
}

// Takes one connection at a time from the delivery queue and hands its data to the owner's
// callback. All connections share this thread and its buffer, so a slow callback delays the
// deliveries of the others.
void CZVUdpCommand::DataTransLoop()
{
    while (!m_bStopDataTrans.load()) {
        int iHandle = GetRecvDataSessionId();
        if (iHandle < 0) {
            m_hSem.TimedWait(DATA_WAIT_MS);
            continue;
        }
        CRWGuard guard(iHandle);
        CZVUdp* pConn = OwnConnection(guard);
        if (pConn != nullptr) {
            /* Cleared before reading: data arriving meanwhile queues the connection again. */
            pConn->ClearQueued();
            // The guard is held through the callback, so the connection cannot be freed under it.
            // The callback is loaded anew for each turn, so one set by SetRecvFun takes effect
            // with the next connection.
            pConn->CallBackRecvData(m_byRecvBuf, sizeof(m_byRecvBuf), iHandle, m_fnRecvCB.load(), m_pUser.load());
        }
    }
    CoreBase_WriteTagLog(LOG_TAG_FIRST, "[%d]CZVUdpCommand::DataTransThread, Exit", GetIndex());
}

void* CZVUdpCommand::SendThreadProc(void* pParam)
{
    // The parameter is an element of m_astSendThreadParam, not a temporary, and Stop joins the
    // thread before the dispatcher goes, so the pointer stays valid for the thread's life.
    SEND_THREAD_PARAM* p = static_cast<SEND_THREAD_PARAM*>(pParam);
    OwnerScope scope(p->pThis->GetIndex());
    p->pThis->SendLoop(p->iIndex);
    return nullptr;
}

// Serves every slot whose number leaves iIndex as remainder by ZVUDP_SEND_THREADS. With 32
// threads, thread 3 takes slots 3, 35, 67 and so on, so no slot is served by two threads.
void CZVUdpCommand::SendLoop(int iIndex)
{
    while (!m_bStopSend.load()) {
        /* The next pass comes when the earliest resend of these connections is due, so a lost unit
         * waits its time-out and not the rest of a fixed pass. */
        DWORD dwSleep = ZVUDP_SEND_PASS_MS;
        for (int i = iIndex; i < m_iMaxLinkNum && !m_bStopSend.load(); i += ZVUDP_SEND_THREADS) {
            int iHandle = m_aiZVUDPHandle[i].load();
            if (iHandle < 0) {
                continue;
            }
            CRWGuard guard(iHandle);
            CZVUdp* pConn = OwnConnection(guard);
            if (pConn != nullptr) {
                const DWORD dwDue = pConn->SendProcess();
                // Keeps the earliest due time of the pass. With connections due in 40 and 15 ms
                // the thread sleeps 15, provided that lies between the two limits.
                if (dwDue < dwSleep) {
                    dwSleep = dwDue;
                }
            }
        }
        // The lower limit keeps a connection that is due at once from making the thread spin; the
        // upper limit is the starting value, which also applies when all its slots are empty.
        VDL_Sleep(dwSleep < ZVUDP_SEND_PASS_MIN_MS ? ZVUDP_SEND_PASS_MIN_MS : dwSleep);
    }
}

// Starts the send thread of a slot on first use: with 32 threads, slot 35 belongs to thread 3. A
// running thread is kept and 0 returned. Threads are not ended with their connections; they pass
// over empty slots until Stop.
int CZVUdpCommand::CreateSendThread(int iSlot)
{
    const int iIndex = iSlot % ZVUDP_SEND_THREADS;
    if (m_ahSendThread[iIndex] != VDL_INVALID_THREAD) {
        return 0;
    }
    m_astSendThreadParam[iIndex].pThis = this;
    m_astSendThreadParam[iIndex].iIndex = iIndex;
    m_ahSendThread[iIndex] =
        VDL_Thread_Create(&CZVUdpCommand::SendThreadProc, &m_astSendThreadParam[iIndex], SEND_THREAD_STACK);
    if (m_ahSendThread[iIndex] == VDL_INVALID_THREAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdpCommand::CreateSendThread, ZVUDP_Thread_Create Failed, syserror[%d], dwIndex[%d]",
                          GetIndex(), CoreBase_GetSysLastError(), iIndex);
        return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------- datagrams */

void CZVUdpCommand::ProcessDatagram(const BYTE* pData, int iLen, const VDL_SOCKADDR* pFrom)
{
    ZVUDP_SOCKADDR stFrom;
    ToZVAddr(pFrom, &stFrom);
    if (m_bFirstRecv.exchange(FALSE)) {
        CoreBase_WriteTagLog(LOG_TAG_FIRST,
                             "[%d]CZVUdpCommand::RecvFromNoZV, Recv First Packet, iSize[%d], Addr[%s:%d]", GetIndex(),
                             iLen, stFrom.szAddr, stFrom.wPort);
    }
    // Both kinds of traffic share the socket. RUDP datagrams go to their connection, any other
    // bytes go to the owner as they came.
    if (ZVUdp_IsRudp(pData, iLen)) {
        ProccessRUDPData(pData, iLen, stFrom);
    } else {
        DeliverRaw(pData, iLen, stFrom);
    }
}

// Hands a non-RUDP datagram to the callback on the receive thread itself, past the delivery queue,
// so the callback holds up all reception while it runs. The data points into the receive buffer
// and is good only during the call; the handle is -1 because no connection is involved. Without a
// callback the datagram is dropped.
void CZVUdpCommand::DeliverRaw(const BYTE* pData, int iLen, const ZVUDP_SOCKADDR& stFrom)
{
    ZVUDP_RECV_CB fnRecvCB = m_fnRecvCB.load();
    if (fnRecvCB == nullptr) {
        return;
    }
    ZVUDP_RECV_DATA stData;
    memset(&stData, 0, sizeof(stData));
    stData.dwStatus = ENUM_ZVUDP_RECV_FIRST;
    stData.enumDataType = ENUM_ZVUDP_DATA_RAW;
    stData.iZVUDPHandle = -1;
    memcpy(stData.szAddr, stFrom.szAddr, ZVUDP_ADDR_LEN);
    stData.wPort = stFrom.wPort;
    stData.pData = const_cast<BYTE*>(pData);
    stData.dwDataLen = (DWORD)iLen;
    fnRecvCB(m_pUser.load(), &stData);
}

// Answers a data packet that fits no connection here, so that its sender learns of it. Nothing is
// sent when the builder returns no length; a failed send is only logged.
void CZVUdpCommand::SendInvalid(const ZVUDP_PACKET_INFO& stInfo, const ZVUDP_SOCKADDR& stFrom)
{
    BYTE abyInvalid[ZVUDP_HEAD_LEN];
    int iLen = ZVUdp_BuildInvalidFor(abyInvalid, &stInfo);
    if (iLen > 0 && DirectSendTo(abyInvalid, iLen, &stFrom) != iLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdpCommand::ProccessRUDPData, SendData Failed, iZVUDPHandle[%d], Addr[%s:%d]",
                          GetIndex(), (int)stInfo.wSessionId, stFrom.szAddr, stFrom.wPort);
    }
}

// Routes one RUDP datagram: malformed ones are counted and dropped, INIT goes to ProcessInit, the
// rest goes to the connection named by the session id. It normally runs on the receive thread, but
// RecvFrom calls it on the owner's thread when there is none.
void CZVUdpCommand::ProccessRUDPData(const BYTE* pData, int iLen, const ZVUDP_SOCKADDR& stFrom)
{
    ZVUDP_PACKET_INFO stInfo;
    if (ZVUdp_ParseDatagram(pData, iLen, &stInfo) != ZVUDP_PARSE_OK) {
        m_dwMalformed.fetch_add(1);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdpCommand::ProccessRUDPData, Invalid byPacketType[%d], dwDataLen[%d], Addr[%s:%d]",
                          GetIndex(), pData[5] & 0x3F, iLen, stFrom.szAddr, stFrom.wPort);
        return;
    }
    // Handled before the lookup because the session id in an INIT is the sender's own, passed on
    // as the remote session id, and not a handle of this side.
    if (stInfo.byType == ZVUDP_S_INIT_PACKET) {
        ProcessInit(stInfo, pData, stFrom);
        return;
    }
    const int iHandle = stInfo.wSessionId;
    // The id comes straight from the network, so it is held to the handle range before it is used
    // for a lookup.
    if (iHandle > ZVUDP_MAX_HANDLE) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]CZVUdpCommand::ProccessRUDPData, Invalid iZVUDPHandle[%d], dwDataLen[%d], "
                          "byPacketType[%d], Addr[%s:%d]",
                          GetIndex(), iHandle, iLen, stInfo.byType, stFrom.szAddr, stFrom.wPort);
        return;
    }
    CRWGuard guard(iHandle);
    CZVUdp* pConn = OwnConnection(guard);
    if (pConn == nullptr) {
        CoreBase_WriteTagLog(LOG_TAG_FLOW,
                             "[%d]CZVUdpCommand::ProccessRUDPData, poZVUdp is NULL, iZVUDPHandle[%d], dwDataLen[%d], "
                             "byPacketType[%d], Addr[%s:%d]",
                             GetIndex(), iHandle, iLen, stInfo.byType, stFrom.szAddr, stFrom.wPort);
        // Only data packets with a head longer than the V0 head get the answer; other types for an
        // unknown connection are dropped in silence.
        if (stInfo.byType == ZVUDP_S_DATA_PACKET && stInfo.byHeadLength > ZVUDP_DATA_HEAD_V0) {
            SendInvalid(stInfo, stFrom);
        }
        return;
    }
    // Handles are reused, so a late packet may name a connection that now belongs to someone else.
    // Heads longer than V1 carry the recognize code, and a mismatch is answered like an unknown
    // connection; shorter heads skip this check.
    if (stInfo.byType == ZVUDP_S_DATA_PACKET && stInfo.byHeadLength > ZVUDP_DATA_HEAD_V1 &&
        stInfo.dwDataRecognizeCode != pConn->GetRecognizeCode()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdpCommand::ProccessRUDPData, CheckSameRemote Failed, dwRecognizeCode[%u], "
                          "iZVUDPHandle[%d], Addr[%s:%d]",
                          GetIndex(), stInfo.dwDataRecognizeCode, iHandle, stFrom.szAddr, stFrom.wPort);
        SendInvalid(stInfo, stFrom);
        return;
    }
    if (stInfo.byType == ZVUDP_S_INVALID_PACKET && !pConn->CheckAddr(&stFrom)) {
        /* Only the connection's own peer may end it. */
        m_dwMalformed.fetch_add(1);
        return;
    }
    if (pConn->IsFin()) {
        CoreBase_WriteTagLog(LOG_TAG_FLOW,
                             "[%d]CZVUdpCommand::ProccessRUDPData, m_bFin is TRUE, dwDataLen[%d], Addr[%s:%d]",
                             GetIndex(), iLen, stFrom.szAddr, stFrom.wPort);
        return;
    }
    BOOL bNewData = FALSE;
    int iDataNum = 0;
    if (pConn->ManageRecvData(pData, iLen, stInfo, &bNewData, &iDataNum) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdpCommand::ProccessRUDPData, ManageRecvData Failed, iZVUDPHandle[%d], "
                          "dwDataLen[%d], iDataNum[%d], Addr[%s:%d]",
                          GetIndex(), iHandle, iLen, iDataNum, stFrom.szAddr, stFrom.wPort);
        return;
    }
    // Data packets are acknowledged even if they brought nothing new.
    if (stInfo.byType == ZVUDP_S_DATA_PACKET) {
        AckLater(iHandle, pConn);
    }
    if (bNewData) {
        // With a callback the connection is queued for the data-transfer thread. Without one its
        // semaphore is posted, for an owner that fetches the data itself.
        if (m_fnRecvCB.load() != nullptr) {
            StoreRecvData(iHandle, pConn);
        } else {
            pConn->PostSem();
        }
    }
}

// Limits how many INITs are looked at. Up to ZVUDP_INIT_FLOOD_COUNT pass and are counted; after
// that all are refused until more than ZVUDP_INIT_FLOOD_MS have gone by since m_dwInitTick. The
// INIT that reopens the allowance passes without being counted, and the tick moves only then.
BOOL CZVUdpCommand::TakeInit(DWORD dwNow)
{
    if (m_dwInitCount < ZVUDP_INIT_FLOOD_COUNT) {
        ++m_dwInitCount;
        return TRUE;
    }
    if (ZVUdp_SeqDiff(dwNow, m_dwInitTick) > ZVUDP_INIT_FLOOD_MS) {
        m_dwInitCount = 0;
        m_dwInitTick = dwNow;
        return TRUE;
    }
    return FALSE;
}

// Tells whether the same INIT head is among the last ZVUDP_SYN_RING different ones, and records it
// if not. A match is not recorded again, so a peer repeating one INIT does not push the others
// out; a new head overwrites the oldest.
BOOL CZVUdpCommand::SynSeen(const BYTE* pSyn)
{
    for (int i = 0; i < ZVUDP_SYN_RING; ++i) {
        if (memcmp(m_abySynData[i], pSyn, ZVUDP_HEAD_LEN) == 0) {
            return TRUE;
        }
    }
    memcpy(m_abySynData[m_iSynDataIndex], pSyn, ZVUDP_HEAD_LEN);
    m_iSynDataIndex = (m_iSynDataIndex + 1) % ZVUDP_SYN_RING;
    return FALSE;
}

// Answers a connection request in server mode. A head not seen before goes through CreateZVObj, a
// repeated one only prompts the existing connection to answer again. The allowance is checked
// first, so refused INITs cost neither a ring search nor a table scan.
void CZVUdpCommand::ProcessInit(const ZVUDP_PACKET_INFO& stInfo, const BYTE* pData, const ZVUDP_SOCKADDR& stFrom)
{
    if (m_iLinkMode == ENUM_ZVUDP_MODE_CLIENT) {
        return; /* a client accepts no connections */
    }
    if (!TakeInit((DWORD)VDL_GetTimeTick())) {
        return;
    }
    if (SynSeen(pData)) {
        /* The answer may have been lost: the connection it made answers again, from its peer only. */
        int iSlot = -1;
        int iExisting = FindZVUdpId(stFrom, &iSlot);
        CRWGuard guard(iExisting);
        // The lookup may have returned -1, in which case the guard is not consulted. The recognize
        // code must match as well, so an INIT from an earlier run of the same peer gets no answer.
        CZVUdp* pConn = iExisting >= 0 ? OwnConnection(guard) : nullptr;
        if (pConn != nullptr && pConn->GetRecognizeCode() == stInfo.dwCodeOrSeq) {
            pConn->SendInitAckData();
        } else {
            CoreBase_WriteTagLog(LOG_TAG_FLOW,
                                 "[%d]CZVUdpCommand::SynFloodContrl, iIndex[%d], pSynData[0x%X], dwLength[%d]",
                                 GetIndex(), iSlot, (unsigned)(uintptr_t)pData, ZVUDP_HEAD_LEN);
        }
        return;
    }
    CoreBase_WriteTagLog(LOG_TAG_FLOW,
                         "[%d]CZVUdpCommand::ProccessRUDPData, ZVUDP_S_INIT_PACKET, m_wRemoteSessionId[%d], "
                         "m_dwRecognizeCode[%u], m_byRemoteVersion[%d], Addr[%s:%d]",
                         GetIndex(), (int)stInfo.wSessionId, stInfo.dwCodeOrSeq, stInfo.byHighBits, stFrom.szAddr,
                         stFrom.wPort);
    // The connection uses the lower of the peer's version and the highest one supported here.
    BYTE byVersion = stInfo.byHighBits > ZVUDP_MAX_VERSION ? ZVUDP_MAX_VERSION : stInfo.byHighBits;
    // This may return an existing handle: a new INIT with the address and code of a live
    // connection is answered by that connection and creates none.
    int iHandle = CreateZVObj(stFrom, byVersion, stInfo.wSessionId, stInfo.dwCodeOrSeq);
    if (iHandle < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdpCommand::ManageInitPacket, CreateZVObj Failed, Addr[%s:%d]",
                          GetIndex(), stFrom.szAddr, stFrom.wPort);
        return;
    }
    CRWGuard guard(iHandle);
    CZVUdp* pConn = OwnConnection(guard);
    if (pConn == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdpCommand::ManageInitPacket, Invalid iSessionId[%d], Addr[%s:%d]", GetIndex(),
                          iHandle, stFrom.szAddr, stFrom.wPort);
        return;
    }
    pConn->SendInitAckData();
}

/* ---------------------------------------------------------------- connections */

int CZVUdpCommand::FindZVUdpId(const ZVUDP_SOCKADDR& stAddr, int* piSlot)
{
    // Counts occupied slots to end the scan early: with three connections in slots 0, 1 and 5 it
    // stops after slot 5. The count is read once, so a connection added meanwhile may be missed.
    DWORD dwMet = 0;
    const DWORD dwCount = m_dwLinkCount.load();
    for (int i = 0; i < m_iMaxLinkNum && dwMet < dwCount; ++i) {
        int iHandle = m_aiZVUDPHandle[i].load();
        if (iHandle < 0) {
            continue;
        }
        // Counted before the ownership check, because the link count covers occupied slots and not
        // usable connections.
        ++dwMet;
        CRWGuard guard(iHandle);
        CZVUdp* pConn = OwnConnection(guard);
        if (pConn != nullptr && pConn->CheckAddr(&stAddr)) {
            *piSlot = i;
            return iHandle;
        }
    }
    CoreBase_WriteTagLog(LOG_TAG_FLOW, "[%d]CZVUdpCommand::FindZVUdpId, Failed, Addr[%s:%d]", GetIndex(), stAddr.szAddr,
                         stAddr.wPort);
    return -1;
}

// Empties the slot holding this handle and returns whether there was one. The handle must be 0 or
// more, since -1 would match every empty slot and lower the count for each. The connection itself
// is not destroyed here.
BOOL CZVUdpCommand::DeleteHandle(int iZVUDPHandle)
{
    VDL_Guard guard(&m_csLinkLock);
    BOOL bDel = FALSE;
    for (int i = 0; i < m_iMaxLinkNum; ++i) {
        // Set anew in each round, because a failed compare_exchange_strong overwrites it with the
        // value it found.
        int iExpected = iZVUDPHandle;
        if (m_aiZVUDPHandle[i].compare_exchange_strong(iExpected, -1)) {
            m_dwLinkCount.fetch_sub(1);
            bDel = TRUE;
        }
    }
    CoreBase_WriteTagLog(LOG_TAG_FLOW, "[%d]CZVUdpCommand::DeleteHandle, iZVUDPHandle[%d], bDelSucc[%d]", GetIndex(),
                         iZVUDPHandle, bDel);
    return bDel;
}

// Ends one connection in a fixed order: mark it, take it out of the table, stop the receive thread
// if asked, then destroy it. Scans that start after the removal no longer meet the handle.
// bCloseThread must be FALSE on the receive thread, which would otherwise wait for itself; no
// caller's guard on the handle may be open.
void CZVUdpCommand::CloseZVObj(int iZVUDPHandle, BOOL bCloseThread)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZVUdpCommand::CloseZVObj, iZVUDPHandle[%d], bCloseThread[%d]",
                      GetIndex(), iZVUDPHandle, bCloseThread);
    BOOL bOwn = FALSE;
    {
        CRWGuard guard(iZVUDPHandle);
        CZVUdp* pConn = OwnConnection(guard);
        if (pConn != nullptr) {
            pConn->SkipFatherOnStop();
            bOwn = TRUE;
        }
    }
    DeleteHandle(iZVUDPHandle);
    if (bCloseThread) {
        StopRecvThread();
    }
    CZVUDPLinkMgr* pMgr = GetZVUDPLinkMgr();
    if (bOwn && pMgr != nullptr) {
        pMgr->Destroy(iZVUDPHandle);
    }
}

// Returns the handle of a connection to stAddr, or -1. One with the same address and remote is
// reused, one with the same address but another remote is closed and replaced. A new connection is
// created, set up, entered in the table and given a send thread, and each later failure undoes the
// steps before it.
int CZVUdpCommand::CreateZVObj(const ZVUDP_SOCKADDR& stAddr, BYTE byVersion, WORD wRemoteSessionId,
                               DWORD dwRecognizeCode)
{
    int iSlot = -1;
    int iOld = FindZVUdpId(stAddr, &iSlot);
    if (iOld >= 0) {
        BOOL bSame = FALSE;
        {
            CRWGuard guard(iOld);
            CZVUdp* pConn = OwnConnection(guard);
            if (pConn == nullptr) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdpCommand::CheckSameRemote, Invalid iZVUDPHandle[%d]",
                                  GetIndex(), iOld);
            } else {
                bSame = pConn->CheckSameRemote(dwRecognizeCode);
                if (!bSame) {
                    /* The client restarted: its old connection ends. */
                    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                      "[%d]CZVUdpCommand::CreateZVObj, CheckSameRemote Failed, CloseZVObj, "
                                      "iZVUDPHandle[%d], Addr[%s:%d]",
                                      GetIndex(), iOld, stAddr.szAddr, stAddr.wPort);
                    // The owner hears of the end while the connection still exists; the
                    // destruction follows below, after the guard is released.
                    pConn->CallBackLinkClose(iOld, m_fnRecvCB.load(), m_pUser.load());
                }
            }
        }
        if (bSame) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                              "[%d]CZVUdpCommand::CreateZVObj, CheckSameRemote SUCC, iZVUDPHandle[%d], Addr[%s:%d]",
                              GetIndex(), iOld, stAddr.szAddr, stAddr.wPort);
            return iOld;
        }
        CloseZVObj(iOld, FALSE);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]CZVUdpCommand::CreateZVObj, CloseZVObj Finish, iZVUDPHandle[%d], Addr[%s:%d]",
                          GetIndex(), iOld, stAddr.szAddr, stAddr.wPort);
    }
    /* A client before its first connect has no receive thread yet; a server's came with Listen. */
    if (m_iLinkMode == ENUM_ZVUDP_MODE_CLIENT && m_hThread.load() == VDL_INVALID_THREAD && StartRecvThread() != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdpCommand::CreateZVObj, VDL_Thread_Create Failed, syserror[%d]",
                          GetIndex(), CoreBase_GetSysLastError());
        return -1;
    }
    CZVUDPLinkMgr* pMgr = GetZVUDPLinkMgr();
    ZVUDP_CREATE_COND_EX stCond;
    // Clears the fields not set below, so the manager sees zeros there and no stack contents.
    memset(&stCond, 0, sizeof(stCond));
    stCond.stCond.iAf = m_iAf;
    stCond.stCond.enumType = ENUM_ZVUDP_TYPE_RUDP;
    stCond.stCond.enumMode = m_iLinkMode;
    stCond.bCreateFlag = 0;
    int iHandle = pMgr != nullptr ? pMgr->Create(&stCond) : -1;
    if (iHandle < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdpCommand::CreateZVObj, Create Failed", GetIndex());
        return -1;
    }
    {
        CRWGuard guard(iHandle);
        // OwnConnection cannot be used yet: the father index it compares is handed over by the
        // Setup call just below.
        CZVUdp* pConn = dynamic_cast<CZVUdp*>(guard.Get());
        if (pConn != nullptr) {
            ZVUDP_CONN_SETUP stSetup;
            stSetup.iLinkMode = m_iLinkMode;
            stSetup.byVersion = byVersion;
            stSetup.wRemoteSessionId = wRemoteSessionId;
            stSetup.dwRecognizeCode = dwRecognizeCode;
            stSetup.iFatherLink = GetIndex();
            stSetup.hSocket = m_oZVSocket.GetSocket();
            stSetup.iLocalPort = m_oZVSocket.GetLocalPort();
            stSetup.stPeer = stAddr;
            // Done before the handle enters the table, so the sweep and the send threads, which
            // find connections there, never meet one without its peer and socket.
            pConn->Setup(stSetup);
        }
    }
    {
        // Search and store form one step under the lock, so two threads creating connections
        // cannot choose the same slot. iSlot is reset because the address lookup above may have
        // set it.
        VDL_Guard guard(&m_csLinkLock);
        iSlot = -1;
        for (int i = 0; i < m_iMaxLinkNum && iSlot < 0; ++i) {
            if (m_aiZVUDPHandle[i].load() < 0) {
                iSlot = i;
            }
        }
        if (iSlot >= 0) {
            m_aiZVUDPHandle[iSlot].store(iHandle);
            m_dwLinkCount.fetch_add(1);
        }
    }
    if (iSlot < 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CZVUdpCommand::CreateZVObj, m_aiZVUDPHandle is Full, iIndex[%d], Destroy iZVUDPHandle[%d]", GetIndex(),
            m_iMaxLinkNum, iHandle);
        // The handle is not in the table, so the removal inside finds nothing and only the
        // destruction takes effect.
        CloseZVObj(iHandle, FALSE);
        return -1;
    }
    CoreBase_WriteLog(
        ENUM_LOG_LEVEL_DBG,
        "[%d]CZVUdpCommand::CreateZVObj, iZVUDPHandle[%d], m_wRemoteSessionId[%d], m_dwRecognizeCode[%u], "
        "Addr[%s:%d]",
        GetIndex(), iHandle, (int)wRemoteSessionId, dwRecognizeCode, stAddr.szAddr, stAddr.wPort);
    // Comes after the insertion because the slot number decides which thread serves the
    // connection. On failure the close empties the slot again.
    if (CreateSendThread(iSlot) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdpCommand::CreateZVObj, CreateSendThread Failed, syserror[%d], Destroy, "
                          "iZVUDPHandle[%d]",
                          GetIndex(), CoreBase_GetSysLastError(), iHandle);
        CloseZVObj(iHandle, FALSE);
        return -1;
    }
    return iHandle;
}

/* ---------------------------------------------------------------- delivery queue */

void CZVUdpCommand::StoreRecvData(int iZVUDPHandle, CZVUdp* pConn)
{
    // The mark allows a connection only one place in the queue, so ZVUDP_MAX_LINKS entries are
    // enough for a full table. The caller holds the connection's guard.
    if (pConn->MarkQueued()) {
        return; /* already waiting: that turn delivers this data too */
    }
    {
        VDL_Guard guard(&m_csLock);
        if (m_iRecvDataCount >= ZVUDP_MAX_LINKS) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUdpCommand::StoreRecvData, Invalid m_iRecvDataCount[%d], iDataNum[%d], "
                              "iZVUDPHandle[%d]",
                              GetIndex(), m_iRecvDataCount, 1, iZVUDPHandle);
            pConn->ClearQueued(); /* the sweep queues it again */
            return;
        }
        // The queue is a ring. With the head at 5 and 3 waiting, the new handle goes to 8; with
        // the head on the last index and 2 waiting, it wraps to 1.
        m_aiRecvDataSession[(m_iRecvDataHead + m_iRecvDataCount) % ZVUDP_MAX_LINKS] = iZVUDPHandle;
        ++m_iRecvDataCount;
    }
    // Posted after the lock is released, so the woken thread does not run straight into it.
    m_hSem.Post();
}

// Takes the oldest waiting handle, or returns -1 if there is none. The connection may have been
// closed while it waited, so the caller must look the handle up again.
int CZVUdpCommand::GetRecvDataSessionId()
{
    VDL_Guard guard(&m_csLock);
    if (m_iRecvDataCount <= 0) {
        return -1;
    }
    int iHandle = m_aiRecvDataSession[m_iRecvDataHead];
    m_iRecvDataHead = (m_iRecvDataHead + 1) % ZVUDP_MAX_LINKS;
    --m_iRecvDataCount;
    return iHandle;
}

/* ---------------------------------------------------------------- keep-alive */

void CZVUdpCommand::CheckDoKeepLive(DWORD dwNow)
{
    CZVUDPLinkMgr* pMgr = GetZVUDPLinkMgr();
    // Loaded once, so the whole sweep works with the same callback even if SetRecvFun changes it
    // meanwhile.
    const ZVUDP_RECV_CB fnRecvCB = m_fnRecvCB.load();
    void* pUser = m_pUser.load();
    DWORD dwMet = 0;
    const DWORD dwCount = m_dwLinkCount.load();
    for (int i = 0; i < m_iMaxLinkNum && dwMet < dwCount && !m_bStopRecv.load(); ++i) {
        int iHandle = m_aiZVUDPHandle[i].load();
        if (iHandle < 0) {
            continue;
        }
        ++dwMet;
        BOOL bDestroy = FALSE;
        {
            CRWGuard guard(iHandle);
            CZVUdp* pConn = OwnConnection(guard);
            if (pConn == nullptr) {
                continue;
            }
            // Runs before the time-out test, so a connection that expires in this sweep is closed
            // in it and not one interval later.
            pConn->CheckDoKeepLive(dwNow);
            if (pConn->IsTimeout()) {
                pConn->CallBackLinkClose(iHandle, fnRecvCB, pUser);
                /* A client's connection stays until its owner closes it. */
                bDestroy = m_iLinkMode == ENUM_ZVUDP_MODE_SERVER;
                if (bDestroy) {
                    pConn->SkipFatherOnStop();
                }
            } else if (fnRecvCB != nullptr && pConn->HasWholeMessage()) {
                // Picks up whole messages that have no turn waiting, for instance after a full
                // queue or when the callback was set after the data came. A connection already
                // queued is not queued twice.
                StoreRecvData(iHandle, pConn);
            }
        }
        // Runs after the guard is released. The handle leaves the table before the destruction, so
        // later scans do not find it.
        if (bDestroy && pMgr != nullptr) {
            DeleteHandle(iHandle);
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                              "[%d]CZVUdpCommand::CheckDoKeepLive, Timeout, Destroy iZVUDPHandle[%d], dwLinkCount[%d], "
                              "iIndex[%d]",
                              GetIndex(), iHandle, (int)m_dwLinkCount.load(), i);
            pMgr->Destroy(iHandle);
        }
    }
}

/* ---------------------------------------------------------------- client */

int CZVUdpCommand::ConnectRemote(const ZVUDP_SOCKADDR* pstAddr, int nTimeOut)
{
    if (pstAddr == nullptr) {
        return 0;
    }
    ZVUDP_SOCKADDR stAddr = *pstAddr;
    stAddr.szAddr[ZVUDP_ADDR_LEN - 1] = '\0';
    /* The text the receive thread will see as the datagrams' source. */
    VDL_SOCKADDR stSock;
    // IPv6 allows several spellings of one address, such as ::1 and 0:0:0:0:0:0:0:1, so the
    // caller's text is replaced by the one ToZVAddr gives. Text that cannot be converted stays as
    // it is.
    if (MakeAddr(&stAddr, &stSock) == 0) {
        ToZVAddr(&stSock, &stAddr);
    }
    // The recognize code is still 0 here; the overload below draws the real one and sets it before
    // the first INIT leaves.
    if (CreateZVObj(stAddr, ZVUDP_MAX_VERSION, ZVUDP_NO_SESSION, 0) < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[%d]CZVUdpCommand::ConnectRemote, CreateZVObj Failed", GetIndex());
        return 0;
    }
    return ConnectRemote(nTimeOut);
}

// Shakes hands on the connection in slot 0, which must already exist. It repeats the INIT until
// the answer arrives, the time is up or Stop is called, and returns 1 only for the answer. On
// failure the connection and the receive thread are taken down.
int CZVUdpCommand::ConnectRemote(int nTimeOut)
{
    DWORD dwCode = 0;
    // Draws again while the code is 0, and stops as well when the call returns something other
    // than 0.
    while (dwCode == 0 && VDL_GetRandomBytes(&dwCode, sizeof(dwCode)) == 0) {
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[%d]CZVUdpCommand::ConnectRemote, m_dwRecognizeCode[%u], nTimeOut[%d]",
                      GetIndex(), dwCode, nTimeOut);
    const int iHandle = m_aiZVUDPHandle[0].load();
    BOOL bOk = FALSE;
    {
        // Held for the whole handshake, so the connection cannot be freed in the middle. It is a
        // reader lock, so the receive thread can still reach the connection to deliver the answer.
        // The scope must end before CloseZVObj below.
        CRWGuard guard(iHandle);
        CZVUdp* pConn = OwnConnection(guard);
        if (pConn == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUdpCommand::ConnectRemote, GetMember Failed, m_aiZVUDPHandle[0][%d]", GetIndex(),
                              iHandle);
            return 0;
        }
        pConn->SetRecognizeCode(dwCode);
        const UINT64 qwStart = VDL_GetTimeTick();
        while (!m_bStop.load()) {
            pConn->SendInitData();
            // Tested after sending, so at least one INIT goes out. A time-out of 0 or less sends
            // that one and fails without waiting. The wait below is not shortened to the time
            // left, so the call may overrun by up to ZVUDP_INIT_REPEAT_MS.
            if (VDL_GetTimeTick() >= qwStart + (UINT64)(nTimeOut < 0 ? 0 : nTimeOut)) {
                CoreBase_WriteLog(
                    ENUM_LOG_LEVEL_DBG,
                    "[%d]CZVUdpCommand::ConnectRemote, Timeout, iTimeCount[%d], iTimeCountBase[%d], nTimeOut[%d]",
                    GetIndex(), (int)VDL_GetTimeTick(), (int)qwStart, nTimeOut);
                break;
            }
            pConn->WaitSem(ZVUDP_INIT_REPEAT_MS);
            // The semaphore may also have been posted for another reason, or the wait may have run
            // out, so the connection's state decides and not the wake-up.
            if (pConn->HaveRecvInitAck()) {
                CoreBase_WriteTagLog(LOG_TAG_FLOW, "[%d]CZVUdpCommand::ConnectRemote, HaveRecvInitAck SUCC",
                                     GetIndex());
                bOk = TRUE;
                break;
            }
        }
    }
    if (!bOk) {
        CloseZVObj(iHandle, TRUE);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdpCommand::ConnectRemote, ConnectRemote Failed, nTimeOut[%d]",
                          GetIndex(), nTimeOut);
        return 0;
    }
    return 1;
}

// Closes the connection in slot 0 and stops the receive thread; the next client connect starts one
// again. Returns FALSE if the slot is empty.
BOOL CZVUdpCommand::CloseConnect()
{
    int iHandle = m_aiZVUDPHandle[0].load();
    if (iHandle < 0) {
        return FALSE;
    }
    CloseZVObj(iHandle, TRUE);
    return TRUE;
}

// Has each connection send its FIN and leaves them all in the table; closing is a separate step.
// The result is 1 even when there was no connection.
int CZVUdpCommand::SendFin()
{
    for (int i = 0; i < m_iMaxLinkNum; ++i) {
        int iHandle = m_aiZVUDPHandle[i].load();
        if (iHandle < 0) {
            continue;
        }
        CRWGuard guard(iHandle);
        CZVUdp* pConn = OwnConnection(guard);
        if (pConn != nullptr) {
            pConn->SendFin();
        }
    }
    return 1;
}

// Sends bytes from the dispatcher's socket without any connection, so nothing is resent. A null or
// unusable address gives 0, otherwise the result is the socket's, which the caller must compare
// with iBufLen.
int CZVUdpCommand::DirectSendTo(const BYTE* pBuf, int iBufLen, const ZVUDP_SOCKADDR* pstAddr)
{
    VDL_SOCKADDR stAddr;
    if (pstAddr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdpCommand::DirectSendTo, NULL == pstSockAddr, iBufLen[%d]",
                          GetIndex(), iBufLen);
        return 0;
    }
    if (MakeAddr(pstAddr, &stAddr) != 0) {
        return 0;
    }
    int iSize = m_oZVSocket.SendData(pBuf, iBufLen, &stAddr);
    if (iSize != iBufLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdpCommand::DirectSendTo, SendData Failed, iBufLen[%d], iSize[%d], Addr[%s:%d]",
                          GetIndex(), iBufLen, iSize, pstAddr->szAddr, pstAddr->wPort);
    }
    return iSize;
}

// A client with a connection sends through it. A server, or a client without one, sends a plain
// datagram to pstAddr, where nTimeOut appears only in the log and a result below 1 becomes -1.
int CZVUdpCommand::SendTo(const BYTE* pBuf, int iBufLen, const ZVUDP_SOCKADDR* pstAddr, int nTimeOut)
{
    const int iHandle = m_aiZVUDPHandle[0].load();
    if (m_iLinkMode == ENUM_ZVUDP_MODE_CLIENT && iHandle >= 0) {
        CRWGuard guard(iHandle);
        CZVUdp* pConn = OwnConnection(guard);
        if (pConn == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUdpCommand::SendTo, GetMember Failed, iZVUDPHandle[%d], iBufLen[%d]", GetIndex(),
                              iHandle, iBufLen);
            return 0;
        }
        int iRet = pConn->SendTo(pBuf, iBufLen, pstAddr, nTimeOut);
        if (iRet < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUdpCommand::SendTo, SendTo Failed, iZVUDPHandle[%d], iBufLen[%d], Addr[%s:%d]",
                              GetIndex(), iHandle, iBufLen, pConn->Peer().szAddr, pConn->Peer().wPort);
        }
        return iRet;
    }
    int iSize = DirectSendTo(pBuf, iBufLen, pstAddr);
    if (iSize < 1) {
        CoreBase_WriteTagLog(
            LOG_TAG_FLOW,
            m_iLinkMode == ENUM_ZVUDP_MODE_SERVER
                ? "[%d]CZVUdpCommand::SendTo, ENUM_ZVUDP_MODE_SERVER DirectSendTo Failed, iBufLen[%d], nTimeOut[%d], "
                  "iSize[%d]"
                : "[%d]CZVUdpCommand::SendTo, [0] DirectSendTo Failed, iBufLen[%d], nTimeOut[%d], iSize[%d]",
            GetIndex(), iBufLen, nTimeOut, iSize);
        return -1;
    }
    return iSize;
}

// Reads from the connection in slot 0 if there is one. Without one it reads the socket directly,
// but only while no receive thread is running, since both would compete for the same datagrams.
int CZVUdpCommand::RecvFrom(BYTE* pBuf, int iBufCount, ZVUDP_SOCKADDR* pstAddr, int nTimeOut)
{
    const int iHandle = m_aiZVUDPHandle[0].load();
    if (iHandle >= 0) {
        CRWGuard guard(iHandle);
        CZVUdp* pConn = OwnConnection(guard);
        if (pConn == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUdpCommand::RecvFromZV, GetMember Failed, iZVUDPHandle[%d], iBufCount[%d]",
                              GetIndex(), iHandle, iBufCount);
            return 0;
        }
        return pConn->RecvFromWithTimeOut(pBuf, iBufCount, pstAddr, nTimeOut);
    }
    if (m_hThread.load() != VDL_INVALID_THREAD) {
        return 0; /* the receive thread reads this socket */
    }
    VDL_SOCKADDR stFrom;
    memset(&stFrom, 0, sizeof(stFrom));
    int iSize = m_oZVSocket.RecvData(pBuf, iBufCount, &stFrom, nTimeOut);
    if (iSize <= 0) {
        return iSize;
    }
    ZVUDP_SOCKADDR stZV;
    ToZVAddr(&stFrom, &stZV);
    if (pstAddr != nullptr) {
        *pstAddr = stZV;
    }
    // Plain datagrams are returned to the caller. An RUDP one is protocol traffic, so it is
    // processed here in place of the receive thread and the call returns 0; pstAddr has been
    // filled in by then.
    if (!ZVUdp_IsRudp(pBuf, iSize)) {
        return iSize;
    }
    ProccessRUDPData(pBuf, iSize, stZV);
    return 0;
}

} // namespace Marlo
