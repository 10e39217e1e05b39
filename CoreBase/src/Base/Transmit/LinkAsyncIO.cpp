/*
 * Runs receives, sends and connects of one socket on a VDL completion queue and hands received
 * stream data to the owner's callback, directly or through a TLS session. Start claims a slot in
 * the async manager and binds the socket; ResumeRecvThread posts the first receive, and each
 * delivery posts the next. A completion finds its link through the slot number packed in its user
 * data, and the generation beside it rejects leftovers of earlier owners. Stop closes the socket,
 * waits for m_nUnCompCount to fall and frees the slot. In command mode, completions are only
 * counted.
 */
#include "LinkAsyncIO.h"

#include "AsyncManager.h"
#include "ComInterfaceCoreBase.h"
#include "SSLTrans.h"
#include "Utils_Assert.h"

#include <cstring>

namespace Marlo {

namespace {

// Keeps the low 32 bits to match %X in the logs, so the text tells objects apart but is not a full
// 64-bit address.
#define PTR_TEXT(p) ((unsigned)(uintptr_t)(p))

/* Bits of a post's user data: the async handle, the operation type, the low 16 bits of the socket and
 * the slot's generation (the socket alone cannot tell owners apart: descriptor numbers come back at once). */
inline int UserHandle(UINT64 u64)
{
    return (int)(u64 & 0xFFFF);
}
inline int UserOpType(UINT64 u64)
{
    return (int)((u64 >> 16) & 0xFF);
}
inline WORD UserSocket(UINT64 u64)
{
    return (WORD)((u64 >> 24) & 0xFFFF);
}
inline DWORD UserGeneration(UINT64 u64)
{
    // Only 24 bits travel with a post, and IsOwnersCompletion compares them with the slot's whole
    // value, so the slot's generation has to stay within 24 bits to match.
    return (DWORD)((u64 >> 40) & 0xFFFFFF);
}

const DWORD kStopWaitStepMs = 10;
// 51 sleeps of 10 ms make about half a second. The 5000 ms limit takes effect only when the sleeps
// last far longer than asked.
const int kStopWaitSteps = 51;
const UINT64 kStopWaitLimitMs = 5000;

/* The completion a thread is delivering, so that a Stop from inside it neither waits for itself nor
 * frees what the delivery still uses. */
struct COMPLETION_SCOPE {
    // Used as a key to compare addresses; once bStopped is set, the object behind it may no longer
    // exist.
    CLinkAsyncIO* pLink;
    BOOL bStopped;
    // The receive buffer that a Stop inside the callback took from the link. AsyncIOCallBack frees
    // it after the delivery has returned.
    char* pDeferredBuf;
    BOOL bDeferredFromPool;
    // The scope that was current before this one, restored at the end, so deliveries nested on one
    // thread keep their own entries.
    COMPLETION_SCOPE* pPrev;
};
// The scopes live on the stack of AsyncIOCallBack. Being per thread, the list tells a Stop made
// from inside the delivery from one made on another thread, which does not find the scope and may
// have to wait.
thread_local COMPLETION_SCOPE* t_pScope = nullptr;

// Searches from the innermost delivery outwards, since the link being stopped need not be the one
// whose callback was entered last.
COMPLETION_SCOPE* FindScope(const CLinkAsyncIO* pLink)
{
    for (COMPLETION_SCOPE* p = t_pScope; p != nullptr; p = p->pPrev) {
        if (p->pLink == pLink) {
            return p;
        }
    }
    return nullptr;
}

/* True when the link was stopped inside the delivery this thread runs for it. It takes the address
 * only: the link may be gone, so nothing of it is touched. */
BOOL StoppedInCallback(const CLinkAsyncIO* pLink)
{
    COMPLETION_SCOPE* pScope = FindScope(pLink);
    return pScope != nullptr && pScope->bStopped;
}

/* True when the completion belongs to the slot's present owner. Under the slot's lock. */
BOOL IsOwnersCompletion(CAsyncManager* pMgr, UINT64 u64UserData)
{
    INTER_ASYNC_INFO* pInfo = pMgr->GetAsyncInfo(UserHandle(u64UserData));
    return pInfo != nullptr && pInfo->dwGeneration.load() == UserGeneration(u64UserData);
}

} // namespace

CLinkAsyncIO::CLinkAsyncIO()
    : m_socketAsyncIO(VDL_INVALID_SOCKET), m_pRecvBuf(nullptr), m_dwRecvBufSize(0), m_bRecvBufFromPool(FALSE),
      m_hAsyncIOQueue(nullptr), m_pRecvFun(nullptr), m_pInfo(nullptr), m_nUnCompCount(0), m_bBindAsync(FALSE),
      m_bFirstRecvDone(FALSE), m_iAsyncHandle(-1), m_dwAsyncGeneration(0), m_pSSLTrans(nullptr), m_byShutdown(0),
      m_nUserID(-1), m_bCmdAsync(FALSE), m_bNoWaitStop(FALSE), m_bRecvOwned(FALSE), m_bStreamEnded(FALSE)
{}

CLinkAsyncIO::~CLinkAsyncIO()
{
    /* a bound part must leave the handle table before its memory goes */
    if (m_bBindAsync.load()) {
        Stop();
    }
    // After a Stop this finds m_pRecvBuf already null and frees nothing twice.
    ReleaseRecvBuf();
}

// Packs the value that the User functions above take apart. Handle 5, operation 1, socket 0x12 and
// generation 3 give 0x030012010005. Two bits are kept of the operation type, so a type above 3
// would be cut. The callbacks ignore a value of 0.
UINT64 CLinkAsyncIO::MakeUserData(int iOpType) const
{
    return ((UINT64)(m_iAsyncHandle.load() & 0xFFFF)) | ((UINT64)(iOpType & 0x3) << 16) |
           ((UINT64)(m_socketAsyncIO.load() & 0xFFFF) << 24) | ((UINT64)(m_dwAsyncGeneration & 0xFFFFFF) << 40);
}

// Command mode makes Start skip the callback check and the stream buffer. With bCmdAsync FALSE,
// Start refuses the null callback passed here and the call fails. The flag stays set on the object
// for later calls of Start.
BOOL CLinkAsyncIO::StartCmdAsync(VDL_SOCKET sock, BOOL bCmdAsync)
{
    m_bCmdAsync = bCmdAsync;
    return Start(sock, nullptr, nullptr, 0);
}

// Claims a slot, binds the socket to the queue and, for a stream, gets the buffer. No receive is
// posted yet; that takes ResumeRecvThread. On success the link owns the socket and Stop closes it,
// while on failure the socket stays open and remains the caller's.
BOOL CLinkAsyncIO::Start(VDL_SOCKET sock, ASYNC_RECV_DATA_CB pRecvFun, void* pInfo, DWORD dwBufSize)
{
    (void)dwBufSize; /* the stream buffer is always ASYNC_RECV_BUF_SIZE */
    if (m_bBindAsync.load()) {
        return FALSE;
    }
    if (!m_bCmdAsync) {
        if (pRecvFun == nullptr || pInfo == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLinkAsyncIO::Start, Invalid Param, pRecvFun[0x%X], pInfo[0x%X]", PTR_TEXT(this),
                              PTR_TEXT(pRecvFun), PTR_TEXT(pInfo));
            return FALSE;
        }
        m_pRecvFun = pRecvFun;
        m_pInfo = pInfo;
    }
    CAsyncManager* pMgr = GetAsyncManager();
    if (pMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::Start, GetAsyncManager Failed", PTR_TEXT(this));
        return FALSE;
    }
    UINT64 u64Begin = VDL_GetTimeTick();
    DWORD dwGeneration = 0;
    int iHandle = pMgr->CreateHandle(this, &dwGeneration);
    if (iHandle < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::Start, CreateHandle Failed", PTR_TEXT(this));
        return FALSE;
    }
    // The slot number, its generation and the socket go into the user data of each post, so they
    // are set before anything can be posted. The counters and flags are cleared so that a link can
    // start again after a Stop.
    m_iAsyncHandle.store(iHandle);
    m_dwAsyncGeneration = dwGeneration;
    m_nUnCompCount.store(0);
    m_bFirstRecvDone.store(FALSE);
    m_bStreamEnded.store(FALSE);
    m_bRecvOwned.store(FALSE);
    m_socketAsyncIO.store(sock);

    // Undoes the steps in reverse: the socket leaves the queue before the slot is freed. The
    // socket itself is not closed.
    auto fnFail = [&](BOOL bBound) {
        if (bBound) {
            VDL_AsyncIO_UnBindIOHandleEx(sock, m_hAsyncIOQueue);
        }
        pMgr->DestroyHandle(iHandle);
        m_iAsyncHandle.store(-1);
        m_socketAsyncIO.store(VDL_INVALID_SOCKET);
        m_hAsyncIOQueue = nullptr;
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    };

    m_hAsyncIOQueue = pMgr->GetProtocolAsyncIO();
    if (m_hAsyncIOQueue == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkAsyncIO::Start, GetProtocolAsyncIO Failed, m_socketAsyncIO[%d], syserror[%d]",
                          PTR_TEXT(this), sock, VDL_GetSystemLastError());
        return fnFail(FALSE);
    }
    UINT64 u64BeforeBind = VDL_GetTimeTick();
    if (VDL_AsyncIO_BindIOHandleToQueueEx(sock, m_hAsyncIOQueue) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkAsyncIO::Start, VDL_AsyncIO_BindIOHandleToQueueEx Failed, m_socketAsyncIO[%d], "
                          "m_hAsyncIOQueue[%d], syserror[%d]",
                          PTR_TEXT(this), sock, PTR_TEXT(m_hAsyncIOQueue), VDL_GetSystemLastError());
        return fnFail(FALSE);
    }
    UINT64 u64AfterBind = VDL_GetTimeTick();
    if (u64AfterBind - u64Begin > 1000) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::Start, m_socketAsyncIO[%d], Coast1[%d], Coast2[%d]",
                          PTR_TEXT(this), sock, (int)(u64BeforeBind - u64Begin), (int)(u64AfterBind - u64BeforeBind));
    }
    if (!m_bCmdAsync) {
        // Plain stream data arrives in the worker's buffer, yet this one is needed for TLS too,
        // where it receives the plaintext. It must exist in either case: ResumeRecvThread refuses
        // without it, and AsyncIOCallBack delivers nothing while it is null.
        m_pRecvBuf = pMgr->NewRecvBuf(&m_bRecvBufFromPool);
        if (m_pRecvBuf == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLinkAsyncIO::Start, New m_pRecvBuf Failed, m_dwRecvBufSize[%d], syserror[%d]",
                              PTR_TEXT(this), ASYNC_RECV_BUF_SIZE, VDL_GetSystemLastError());
            return fnFail(TRUE);
        }
        m_dwRecvBufSize = ASYNC_RECV_BUF_SIZE;
    }
    // Set last, because ResumeRecvThread, RecvCmdDataSync and Stop take this flag as the sign that
    // the setup is complete.
    m_bBindAsync.store(TRUE);
    CoreBase_WriteTagLog(ASYNC_LOG_TAG, "[0x%X]CLinkAsyncIO::Start, SUCC, socketAsynIO[%d], m_bCmdAsync[%d]",
                         PTR_TEXT(this), sock, m_bCmdAsync);
    return TRUE;
}

// Starts or restarts the chain of stream receives. It is needed after Start and again after the
// callback has returned FALSE for data, since no further receive is posted then. A call while a
// receive is already out succeeds and does nothing.
BOOL CLinkAsyncIO::ResumeRecvThread()
{
    if (!m_bBindAsync.load()) {
        return FALSE;
    }
    if (m_pRecvBuf == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::ResumeRecvThread, m_pRecvBuf == NULL",
                          PTR_TEXT(this));
        return FALSE;
    }
    /* one stream receive at a time: a second would hand the callback its bytes beside the first's */
    if (m_bRecvOwned.exchange(TRUE)) {
        return TRUE;
    }
    BOOL bPosted = FALSE;
    BOOL bRet = PostStreamRecv(&bPosted);
    // The claim is returned whenever no receive went out. That includes a closed socket, where
    // PostStreamRecv returns TRUE without posting.
    if (!bPosted) {
        m_bRecvOwned.store(FALSE);
    }
    if (!bRet) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::ResumeRecvThread, AsyncIOPostRecv Failed",
                          PTR_TEXT(this));
    }
    return bRet;
}

BOOL CLinkAsyncIO::PostStreamRecv(BOOL* pbPosted)
{
    /* A stream is read into its worker's warm buffer, as much as one read takes: a per-link buffer is cold
     * again by the link's next read, and a frame of a few pieces comes in one read, not one per 16 KB. */
    return AsyncIOPostRecv(nullptr, VDL_ASYNCIO_WORKER_RECV_LEN, AsyncIOCallBack, pbPosted, TRUE);
}

// Posts one receive. TRUE does not prove that one is pending: a closed socket also gives TRUE, and
// only *pbPosted tells the two apart. Code that holds the m_bRecvOwned claim has to look at the
// flag, or the claim would stay taken with no receive to release it.
BOOL CLinkAsyncIO::AsyncIOPostRecv(char* pBuf, DWORD dwLen, VDL_ASYNCIO_ROUTINE fnRoutine, BOOL* pbPosted,
                                   BOOL bToWorker)
{
    if (pbPosted != nullptr) {
        *pbPosted = FALSE;
    }
    // Stop and ResetSocket change the socket under the same lock, so it cannot be unbound or
    // closed between the check and the post.
    VDL_Guard guard(&m_csSocketLock);
    VDL_SOCKET sock = m_socketAsyncIO.load();
    if (sock == VDL_INVALID_SOCKET) {
        return TRUE; /* closed: nothing to receive */
    }
    // Counted before the post, because the completion can run on another thread before the post
    // returns and would then lower a count that was never raised. A refused post brings no
    // completion, so the failure path takes the count back itself.
    m_nUnCompCount.fetch_add(1);
    UINT64 u64User = MakeUserData(ASYNC_OP_RECV);
    int iRet = bToWorker ? VDL_AsyncIO_RecvToWorkerEx(m_hAsyncIOQueue, sock, dwLen, u64User, fnRoutine)
                         : VDL_AsyncIO_RecvEx(m_hAsyncIOQueue, sock, pBuf, dwLen, u64User, fnRoutine);
    if (iRet != 0) {
        m_nUnCompCount.fetch_sub(1);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkAsyncIO::AsyncIOPostRecv, VDL_AsyncIO_RecvEx Failed, m_socketAsyncIO[%d], "
                          "syserror[%d], m_nUserID[%d]",
                          PTR_TEXT(this), sock, VDL_GetSystemLastError(), m_nUserID.load());
        CoreBase_SetLastError(NET_LUM_NETWORK_RECV_ERROR);
        return FALSE;
    }
    if (pbPosted != nullptr) {
        *pbPosted = TRUE;
    }
    return TRUE;
}

// Posts one piece of a send. The closed socket is an error here, while for a receive it counts as
// success.
BOOL CLinkAsyncIO::AsyncIOPostSend(const char* pBuf, DWORD dwLen, VDL_ASYNCIO_ROUTINE fnRoutine)
{
    VDL_Guard guard(&m_csSocketLock);
    VDL_SOCKET sock = m_socketAsyncIO.load();
    if (sock == VDL_INVALID_SOCKET) {
        /* the bytes would be lost: a send on a closed link fails */
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
        return FALSE;
    }
    // Raised first for the same reason as in AsyncIOPostRecv.
    m_nUnCompCount.fetch_add(1);
    if (VDL_AsyncIO_SendEx(m_hAsyncIOQueue, sock, pBuf, dwLen, MakeUserData(ASYNC_OP_SEND), fnRoutine) != 0) {
        m_nUnCompCount.fetch_sub(1);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkAsyncIO::AsyncIOPostSend, VDL_AsyncIO_SendEx Failed, m_socketAsyncIO[%d], "
                          "syserror[%d], m_nUserID[%d]",
                          PTR_TEXT(this), sock, VDL_GetSystemLastError(), m_nUserID.load());
        return FALSE;
    }
    return TRUE;
}

// Unlike the send and the receive, it takes finished user data from its caller. Zero is refused
// because the callbacks return at once on zero, and the count raised here would never come down.
BOOL CLinkAsyncIO::AsyncIOPostConnect(const VDL_SOCKADDR* pAddr, VDL_ASYNCIO_ROUTINE fnRoutine, UINT64 u64UserData)
{
    VDL_Guard guard(&m_csSocketLock);
    VDL_SOCKET sock = m_socketAsyncIO.load();
    if (sock == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::AsyncIOPostConnect, Invalid m_socketAsyncIO",
                          PTR_TEXT(this));
        return FALSE;
    }
    if (fnRoutine == nullptr || u64UserData == 0 || pAddr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkAsyncIO::AsyncIOPostConnect, Invalid Param, pCallBack[0x%X], pUserData[0x%X]",
                          PTR_TEXT(this), PTR_TEXT(fnRoutine), (unsigned)u64UserData);
        return FALSE;
    }
    m_nUnCompCount.fetch_add(1);
    if (VDL_AsyncIO_ConnectEx(m_hAsyncIOQueue, sock, pAddr, u64UserData, fnRoutine) != 0) {
        m_nUnCompCount.fetch_sub(1);
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[0x%X]CLinkAsyncIO::AsyncIOPostConnect, VDL_AsyncIO_ConnectEx Failed, syserror[%d], m_nUserID[%d]",
            PTR_TEXT(this), VDL_GetSystemLastError(), m_nUserID.load());
        return FALSE;
    }
    return TRUE;
}

// TRUE means that the connect was posted, not that it succeeded: AsynIOCmdCallBack drops the
// result and only lowers the count. The user ID is stored first so that the log lines of this
// connect carry it.
BOOL CLinkAsyncIO::PostConnect(const VDL_SOCKADDR* pPeerAddr, int nUserID)
{
    m_nUserID.store(nUserID);
    return AsyncIOPostConnect(pPeerAddr, AsynIOCmdCallBack, MakeUserData(ASYNC_OP_CONNECT));
}

// Posts the data in pieces of at most ASYNC_SEND_CHUNK_SIZE; two full chunks and one byte more
// make three posts, the last of 1 byte. On failure *puiPosted tells how many bytes were already
// queued, and those are not withdrawn. The socket lock is taken per piece, so callers sending on
// several threads must serialize themselves to keep long messages whole.
BOOL CLinkAsyncIO::PostChunks(const char* pSendBuf, UINT uiSendLen, VDL_ASYNCIO_ROUTINE fnRoutine, UINT* puiPosted)
{
    UINT uiPosted = 0;
    while (uiPosted < uiSendLen) {
        UINT uiChunk = uiSendLen - uiPosted;
        if (uiChunk > ASYNC_SEND_CHUNK_SIZE) {
            uiChunk = ASYNC_SEND_CHUNK_SIZE;
        }
        if (!AsyncIOPostSend(pSendBuf + uiPosted, uiChunk, fnRoutine)) {
            *puiPosted = uiPosted;
            return FALSE;
        }
        uiPosted += uiChunk;
    }
    *puiPosted = uiPosted;
    return TRUE;
}

// Common part of both sends; fnRoutine decides what a completion does and which text a failure
// logs. After a FALSE, part of the data may already be on its way, so sending the whole buffer
// again would repeat those bytes.
BOOL CLinkAsyncIO::PostSendData(const char* pSendBuf, UINT uiSendLen, VDL_ASYNCIO_ROUTINE fnRoutine, const char* szName)
{
    if (pSendBuf == nullptr || uiSendLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::%s, Invalid Param, pSendBuf[0x%X], uiSendLen[%d]",
                          PTR_TEXT(this), szName, PTR_TEXT(pSendBuf), uiSendLen);
        return FALSE;
    }
    UINT uiPosted = 0;
    if (!PostChunks(pSendBuf, uiSendLen, fnRoutine, &uiPosted)) {
        if (fnRoutine == AsyncIOCallBack) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLinkAsyncIO::SendData, Failed, NeedSendLen[%d], RealSendLen[%d]", PTR_TEXT(this),
                              uiSendLen, uiPosted);
        } else {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[0x%X]CLinkAsyncIO::SendCmdDataSync, AsyncIOPostSend, Failed, uiSendLen[%d], nRealSendLen[%d]",
                PTR_TEXT(this), uiSendLen, uiPosted);
        }
        return FALSE;
    }
    return TRUE;
}

// Its completions go through AsyncIOCallBack, so a send that fails later still reaches the owner
// as the end of the stream.
BOOL CLinkAsyncIO::SendData(const char* pSendBuf, UINT uiSendLen)
{
    return PostSendData(pSendBuf, uiSendLen, AsyncIOCallBack, "SendData");
}

// Returns once the pieces are posted, without waiting for them. The completions are only counted,
// so a later send error is not reported.
BOOL CLinkAsyncIO::SendCmdDataSync(const char* pSendBuf, UINT uiSendLen)
{
    return PostSendData(pSendBuf, uiSendLen, AsynIOCmdCallBack, "SendCmdDataSync");
}

// Posts a receive and returns without waiting. The received bytes are not handed to the caller,
// and TRUE does not mean that any have arrived.
BOOL CLinkAsyncIO::RecvCmdDataSync(char* pBuf, UINT uiLen)
{
    (void)pBuf; /* the receive outlives this call, so it must not write into the caller's buffer */
    if (!m_bBindAsync.load()) {
        return FALSE;
    }
    if (!AsyncIOPostRecv(nullptr, uiLen, AsynIOCmdCallBack)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::RecvCmdDataSync, AsyncIOPostRecv Failed",
                          PTR_TEXT(this));
        return FALSE;
    }
    return TRUE;
}

// Takes the socket away from the link and the queue without closing it. The slot and the buffer
// stay until Stop, which then finds no socket to unbind or close. The exchange lets a second call,
// or a Stop after this one, see that nothing is left to unbind.
void CLinkAsyncIO::ResetSocket()
{
    VDL_Guard guard(&m_csSocketLock);
    VDL_SOCKET sock = m_socketAsyncIO.exchange(VDL_INVALID_SOCKET);
    if (sock != VDL_INVALID_SOCKET && m_bBindAsync.load()) {
        VDL_AsyncIO_UnBindIOHandleEx(sock, m_hAsyncIOQueue);
    }
}

// A second check behind the generation: the socket and the handle in the user data must be the
// link's present ones. Only the low 16 bits of the socket travel with a post, so socket 65541 is
// compared as 5.
BOOL CLinkAsyncIO::CheckAsyncCallbackUserData(UINT64 u64UserData) const
{
    VDL_SOCKET sock = m_socketAsyncIO.load();
    if (sock == VDL_INVALID_SOCKET) {
        // After a Stop or ResetSocket there is no socket to compare with. Its completions still
        // have to pass, or the command callback would not count them down.
        return TRUE;
    }
    WORD wSocket = UserSocket(u64UserData);
    WORD wSocketTemp = (WORD)(sock & 0xFFFF);
    if (wSocket != wSocketTemp) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkAsyncIO::CheckAsyncCallbackUserData, wSocket[%d] != wSocketTemp[%d], "
                          "m_socketAsyncIO[%d], nAsyncHandle[%d], pUserData[0x%X], m_nUserID[%d]",
                          PTR_TEXT(this), wSocket, wSocketTemp, sock, UserHandle(u64UserData), (unsigned)u64UserData,
                          m_nUserID.load());
        return FALSE;
    }
    int nAsyncHandle = UserHandle(u64UserData);
    if (nAsyncHandle != m_iAsyncHandle.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkAsyncIO::CheckAsyncCallbackUserData, nAsyncHandle[%d] != m_iAsyncHandle[%d], "
                          "m_socketAsyncIO[%d], pUserData[0x%X], m_nUserID[%d]",
                          PTR_TEXT(this), nAsyncHandle, m_iAsyncHandle.load(), sock, (unsigned)u64UserData,
                          m_nUserID.load());
        return FALSE;
    }
    return TRUE;
}

// Entry for stream completions on the queue's threads. It locks the slot, checks that the slot
// still belongs to the link that posted, and holds the slot through the whole delivery, so
// DestroyHandle cannot finish in the middle. The owner's callback thus runs with the slot locked.
void CLinkAsyncIO::AsyncIOCallBack(DWORD dwError, DWORD dwBytes, UINT64 u64UserData)
{
    if (u64UserData == 0) {
        return;
    }
    CAsyncManager* pMgr = GetAsyncManager();
    if (pMgr == nullptr) {
        Utils_Assert();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CLinkAsyncIO::AsyncIOCallBack, GetAsyncManager Failed");
        return;
    }
    /* the clock is read only when the time of the deliveries is summed */
    const BOOL bTimed = pMgr->IsTimeAccounting();
    UINT64 u64Begin = bTimed ? VDL_GetTimeTick() : 0;
    int iHandle = UserHandle(u64UserData);
    int iOpType = UserOpType(u64UserData);
    // Without the slot there is no link to reach, so no count is lowered; the task is still added
    // to the manager's figures.
    if (!pMgr->LockHandle(iHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLinkAsyncIO::AsyncIOCallBack, LockMember Failed iAsyncHandle[%d], pUsrData[0x%X]", 0u,
                          iHandle, (unsigned)u64UserData);
        pMgr->AddTask(bTimed ? (DWORD)(VDL_GetTimeTick() - u64Begin) : 0);
        return;
    }
    CLinkAsyncIO* pInstance = pMgr->GetObjectByHandle(iHandle);
    if (pInstance == nullptr) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CLinkAsyncIO::AsyncIOCallBack, pInstance is NULL, iAsyncHandle[%d], pUsrData[0x%X], OpType[%d]", iHandle,
            (unsigned)u64UserData, iOpType);
    } else if (IsOwnersCompletion(pMgr, u64UserData)) {
        // Entered before the delivery, so that a Stop called from the owner's callback finds
        // itself through FindScope.
        COMPLETION_SCOPE stScope = {pInstance, FALSE, nullptr, FALSE, t_pScope};
        t_pScope = &stScope;
        // The buffer is null for a link in command mode, so such a completion is counted below but
        // not delivered.
        if (pInstance->m_pRecvBuf != nullptr && pInstance->CheckAsyncCallbackUserData(u64UserData)) {
            switch (iOpType) {
            case ASYNC_OP_RECV:
                pInstance->RecvStreamDataSync(dwError, dwBytes, VDL_AsyncIO_RecvData());
                break;
            case ASYNC_OP_SEND:
                pInstance->SendStreamDone(dwError);
                break;
            case 2:
                break;
            default:
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::AsyncIOCallBack, Unknown OpType[%d]",
                                  PTR_TEXT(pInstance), iOpType);
                break;
            }
        }
        // Restored from the local scope, not from the link, which may have been deleted by its
        // callback.
        t_pScope = stScope.pPrev;
        // After a Stop in the callback the link may be gone, so its counter must not be touched.
        // Otherwise the count falls only now, after the delivery, so a Stop on another thread
        // waits for the callback to return.
        if (!stScope.bStopped) {
            pInstance->m_nUnCompCount.fetch_sub(1);
        }
        /* a Stop inside the delivery left the buffer for here: the callback had it until now */
        CAsyncManager::DelRecvBuf(stScope.pDeferredBuf, stScope.bDeferredFromPool);
    }
    /* otherwise a completion of an earlier owner of the handle: not this owner's to count */
    pMgr->UnlockHandle(iHandle);
    pMgr->AddTask(bTimed ? (DWORD)(VDL_GetTimeTick() - u64Begin) : 0);
}

// Completion of connects and of command sends and receives: its whole work is to lower the count.
// It takes the same slot lock and owner checks as the stream callback, so a leftover of an earlier
// owner cannot lower the present one's count.
void CLinkAsyncIO::AsynIOCmdCallBack(DWORD dwError, DWORD dwBytes, UINT64 u64UserData)
{
    (void)dwError;
    (void)dwBytes;
    if (u64UserData == 0) {
        return;
    }
    CAsyncManager* pMgr = GetAsyncManager();
    if (pMgr == nullptr) {
        Utils_Assert();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CLinkAsyncIO::AsynIOCmdCallBack, GetAsyncManager Failed");
        return;
    }
    int iHandle = UserHandle(u64UserData);
    if (!pMgr->LockHandle(iHandle)) {
        return;
    }
    CLinkAsyncIO* pInstance = pMgr->GetObjectByHandle(iHandle);
    if (pInstance != nullptr && IsOwnersCompletion(pMgr, u64UserData) &&
        pInstance->CheckAsyncCallbackUserData(u64UserData)) {
        pInstance->m_nUnCompCount.fetch_sub(1);
    }
    pMgr->UnlockHandle(iHandle);
}

// Without a callback, as in command mode, the data counts as accepted. A FALSE from the owner on
// received data ends the chain of receives until ResumeRecvThread is called.
BOOL CLinkAsyncIO::CallUserRecvCB(char* pData, DWORD dwLen, DWORD dwStatus)
{
    if (m_pRecvFun == nullptr) {
        return TRUE;
    }
    return m_pRecvFun(m_pInfo, pData, dwLen, dwStatus);
}

BOOL CLinkAsyncIO::ReportStreamEnd(char* pData, DWORD dwLen, DWORD dwStatus)
{
    // Both a failed send and a failed receive can end the stream; the exchange lets only the first
    // of them reach the owner. Repeats answer TRUE so that the caller does not log a failure.
    if (m_bStreamEnded.exchange(TRUE)) {
        return TRUE; /* reported once already */
    }
    return CallUserRecvCB(pData, dwLen, dwStatus);
}

// Sends good data to the TLS path when a session is set. Errors, a zero length and data after the
// reported end go to RecvStreamData even with a session, since they hold nothing to decrypt and
// the end is handled there.
void CLinkAsyncIO::RecvStreamDataSync(DWORD dwError, DWORD dwBytes, char* pData)
{
    // Read once, so that a single delivery works with one session even if the member changes
    // meanwhile.
    CSSLTrans* pSSLTrans = m_pSSLTrans.load();
    if (dwError == 0 && dwBytes > 0 && pSSLTrans != nullptr && !m_bStreamEnded.load()) {
        RecvTLSStreamData(pSSLTrans, pData, dwBytes);
        return;
    }
    RecvStreamData(dwError, dwBytes, pData);
}

// Sends whatever the TLS session has ready to go out, in pieces of up to 4096 bytes: 10000 pending
// bytes go as 4096, 4096 and 1808. FALSE means that bytes already taken from the session were not
// fully posted, so the peer's record stream would have a gap and the connection cannot go on.
BOOL CLinkAsyncIO::FlushTLSCipher(CSSLTrans* pSSLTrans)
{
    // Held over both the take and the post. TLS records must reach the peer in the order in which
    // the session made them, and two threads that took pieces in turn could post them the other
    // way round.
    VDL_Guard guard(pSSLTrans->GetSessionLock());
    char szCipher[4096];
    for (int iLen = pSSLTrans->TakeCipher(szCipher, sizeof(szCipher)); iLen > 0;
         iLen = pSSLTrans->TakeCipher(szCipher, sizeof(szCipher))) {
        if (!SendData(szCipher, (UINT)iLen)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Feeds the cipher bytes to the session once, then hands out plaintext until none is left. A
// length above 0 is plaintext, -1 asks for more input and leads to the next receive, and another
// result ends the stream.
void CLinkAsyncIO::RecvTLSStreamData(CSSLTrans* pSSLTrans, char* pCipher, DWORD dwBytes)
{
    BOOL bPosted = FALSE;
    m_bFirstRecvDone.store(TRUE);
    int iStatus = 0;
    int iLen = pSSLTrans->SSLTrans_read_with_BIO(pCipher, (int)dwBytes, m_pRecvBuf, (int)m_dwRecvBufSize, &iStatus);
    // Flushed even when no plaintext came out: during a handshake the session may owe the peer an
    // answer, and without it the peer would send nothing more.
    BOOL bFlushed = FlushTLSCipher(pSSLTrans);
    while (iLen > 0) {
        // The next read overwrites m_pRecvBuf, so the owner has to use or copy the bytes before
        // its callback returns.
        BOOL bRet = CallUserRecvCB(m_pRecvBuf, (DWORD)iLen, NET_LUM_NOERROR);
        if (StoppedInCallback(this)) {
            return; /* the owner stopped the link from its callback: it may be gone */
        }
        // The owner wants no more for now. The claim is released without a new post, so that
        // ResumeRecvThread can take it later.
        if (!bRet) {
            m_bRecvOwned.store(FALSE);
            return;
        }
        // Plaintext still held by the session is drained before another receive is posted.
        iLen = iStatus > 0 ? pSSLTrans->SSLTrans_read_with_BIO(nullptr, 0, m_pRecvBuf, (int)m_dwRecvBufSize, &iStatus)
                           : -1;
        // The flush stands on the left of the && so that it runs even after an earlier one failed,
        // while that failure is still remembered.
        bFlushed = FlushTLSCipher(pSSLTrans) && bFlushed;
    }
    if (iLen == -1 && bFlushed) {
        if (!PostStreamRecv(&bPosted)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::RecvStreamDataSync, AsyncIOPostRecv Failed",
                              PTR_TEXT(this));
            BOOL bRet = ReportStreamEnd(nullptr, 0, NET_LUM_NETWORK_RECV_ERROR);
            if (StoppedInCallback(this)) {
                return;
            }
            if (!bRet) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::RecvStreamDataSync, CallUserRecvCB Failed",
                                  PTR_TEXT(this));
            }
        }
    } else {
        // The peer closed, a fatal alert came or the session's flight could not be sent: the end.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CLinkAsyncIO::RecvStreamDataSync, nLength[%d], nStatus[%d]",
                          PTR_TEXT(this), iLen, iStatus);
        BOOL bRet = ReportStreamEnd(nullptr, 0, NET_LUM_SOCKETCLOSE_ERROR);
        if (StoppedInCallback(this)) {
            return;
        }
        if (!bRet) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLinkAsyncIO::RecvStreamDataSync, CallUserRecvCB Failed, nLength[%d], nStatus[%d]",
                              PTR_TEXT(this), iLen, iStatus);
        }
    }
    // With a receive out, the claim passes on to it and is released by a later delivery. Without
    // one, also when the socket was closed meanwhile, it is released here.
    if (!bPosted) {
        m_bRecvOwned.store(FALSE);
    }
}

// Handles one plain receive and each kind of end. Data goes to the owner and, if accepted, the
// next receive is posted; an error or zero bytes is reported as the end, and nothing is posted
// after it. The exit at the bottom releases the claim unless a new receive is out.
void CLinkAsyncIO::RecvStreamData(DWORD dwError, DWORD dwBytes, char* pData)
{
    BOOL bPosted = FALSE;
    auto fnRepost = [&]() { return PostStreamRecv(&bPosted); };
    VDL_SOCKET sock = m_socketAsyncIO.load();
    // An abort before anything was received is not taken for the end: the receive is posted again.
    // The exchange sets the flag, so this happens once, and a second abort goes to the error
    // branch below.
    if (dwError == VDL_EABORTED && !m_bFirstRecvDone.exchange(TRUE)) {
        if (!fnRepost()) {
            CoreBase_WriteTagLog(ASYNC_LOG_TAG, "[0x%X]CLinkAsyncIO::RecvStreamData, AsyncIOPostRecv Failed",
                                 PTR_TEXT(this));
        }
    } else if (m_bStreamEnded.load()) {
        /* the end was reported already (a failed send): nothing more goes to the owner */
    } else if (dwError != 0) {
        // With the socket already given up by Stop or ResetSocket, the error is the expected
        // abort, and the owner is not told.
        if (sock != VDL_INVALID_SOCKET) {
            CoreBase_WriteTagLog(
                ASYNC_LOG_TAG,
                "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB NET_LUM_SOCKETCLOSE_ERROR, m_socketAsyncIO[%d]",
                PTR_TEXT(this), sock);
            BOOL bRet = ReportStreamEnd(m_pRecvBuf, dwBytes, NET_LUM_SOCKETCLOSE_ERROR);
            if (StoppedInCallback(this)) {
                return;
            }
            if (!bRet) {
                CoreBase_WriteTagLog(ASYNC_LOG_TAG,
                                     "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB 1 Failed, m_socketAsyncIO[%d]",
                                     PTR_TEXT(this), sock);
            }
        }
    } else if (dwBytes == 0) {
        CoreBase_WriteTagLog(
            ASYNC_LOG_TAG,
            "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB NET_LUM_NETWORK_RECV_ERROR, m_socketAsyncIO[%d]",
            PTR_TEXT(this), sock);
        // No error but zero bytes is how a stream socket shows that the peer has finished sending.
        // The owner gets it with another status than a failed receive.
        BOOL bRet = ReportStreamEnd(m_pRecvBuf, 0, NET_LUM_NETWORK_RECV_ERROR);
        if (StoppedInCallback(this)) {
            return;
        }
        if (!bRet) {
            CoreBase_WriteTagLog(ASYNC_LOG_TAG,
                                 "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB 2 Failed, m_socketAsyncIO[%d]",
                                 PTR_TEXT(this), sock);
        }
    } else {
        if (!m_bFirstRecvDone.load(std::memory_order_relaxed)) {
            m_bFirstRecvDone.store(TRUE); /* once: a store on every read would be a fence on every read */
        }
        BOOL bRet = CallUserRecvCB(pData, dwBytes, NET_LUM_NOERROR);
        if (StoppedInCallback(this)) {
            return; /* the owner stopped the link from its callback: it may be gone */
        }
        if (!bRet) {
            CoreBase_WriteTagLog(
                ASYNC_LOG_TAG,
                "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB False, NET_LUM_NOERROR, m_socketAsyncIO[%d]",
                PTR_TEXT(this), m_socketAsyncIO.load());
        } else if (!fnRepost()) {
            CoreBase_WriteTagLog(ASYNC_LOG_TAG,
                                 "[0x%X]CLinkAsyncIO::RecvStreamData, AsyncIOPostRecv Failed, "
                                 "NET_LUM_NETWORK_RECV_ERROR, m_socketAsyncIO[%d]",
                                 PTR_TEXT(this), m_socketAsyncIO.load());
            bRet = ReportStreamEnd(nullptr, 0, NET_LUM_NETWORK_RECV_ERROR);
            if (StoppedInCallback(this)) {
                return;
            }
            if (!bRet) {
                CoreBase_WriteTagLog(ASYNC_LOG_TAG,
                                     "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB NET_LUM_NETWORK_RECV_ERROR "
                                     "Failed, m_socketAsyncIO[%d]",
                                     PTR_TEXT(this), m_socketAsyncIO.load());
            }
        }
    }
    // Set on the other paths too, so an abort after an earlier error or end is no longer posted
    // again.
    m_bFirstRecvDone.store(TRUE);
    if (!bPosted) {
        m_bRecvOwned.store(FALSE);
    }
}

// Only failures matter here. On a link whose socket was already given up, the failure is the
// expected abort and stays silent.
void CLinkAsyncIO::SendStreamDone(DWORD dwError)
{
    if (dwError == 0 || m_socketAsyncIO.load() == VDL_INVALID_SOCKET) {
        return;
    }
    /* bytes the owner handed over did not go out: the link is broken, and the owner must know */
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "[0x%X]CLinkAsyncIO::AsyncIOCallBack, Send Failed, dwError[%d], m_socketAsyncIO[%d]",
                      PTR_TEXT(this), (int)dwError, m_socketAsyncIO.load());
    // Kept as the last step, because the owner may stop and delete the link in this callback. Once
    // the end is reported, data that still arrives is dropped by RecvStreamData.
    ReportStreamEnd(nullptr, 0, NET_LUM_SOCKETCLOSE_ERROR);
}

// Shuts the link down in a fixed order: socket marked closed and unbound, socket closed,
// completions awaited, slot freed, buffer freed. Returns FALSE when the link is not bound, so a
// second call does no harm. The socket given to Start is closed here. It may be called from the
// owner's callback, which may then delete the link.
BOOL CLinkAsyncIO::Stop()
{
    CoreBase_WriteTagLog(ASYNC_LOG_TAG, "[0x%X]CLinkAsyncIO::Stop, m_socketAsyncIO[%d]", PTR_TEXT(this),
                         m_socketAsyncIO.load());
    if (!m_bBindAsync.load()) {
        return FALSE;
    }
    // Not null when this thread is inside a delivery of this very link, that is, when the owner's
    // callback is the caller.
    COMPLETION_SCOPE* pScope = FindScope(this);
    UINT64 u64Begin = VDL_GetTimeTick();
    VDL_Guard socketGuard(&m_csSocketLock);
    UINT64 u64Locked = VDL_GetTimeTick();
    /* the socket is marked closed before its pending operations come back aborted, so none of them
     * reports to the owner or posts again */
    VDL_SOCKET sock = m_socketAsyncIO.exchange(VDL_INVALID_SOCKET);
    if (sock != VDL_INVALID_SOCKET) {
        VDL_AsyncIO_UnBindIOHandleEx(sock, m_hAsyncIOQueue);
    }
    UINT64 u64Unbound = VDL_GetTimeTick();
    if (sock != VDL_INVALID_SOCKET) {
        // Shuts both directions down before the close when this mode is set; otherwise the socket
        // is just closed.
        if (m_byShutdown == 1) {
            VDL_ShutDown(sock, VDL_SHUT_RDWR);
        }
        VDL_CloseSocket(sock);
    }
    // Released before the wait: a delivery still running may be about to post and needs this lock,
    // and waiting with it held would block the very completions being awaited.
    socketGuard.Release();
    UINT64 u64Closed = VDL_GetTimeTick();
    /* From inside this link's own delivery the others wait for the slot this thread holds: no wait. */
    if (!m_bCmdAsync && !m_bNoWaitStop && pScope == nullptr) {
        int i = 0;
        // Ends when the count reaches zero, after 51 sleeps or after the time limit, whichever
        // comes first. Operations still out then are logged and left behind.
        while (m_nUnCompCount.load() > 0 && i < kStopWaitSteps && VDL_GetTimeTick() - u64Closed < kStopWaitLimitMs) {
            VDL_Sleep(kStopWaitStepMs);
            ++i;
        }
        if (m_nUnCompCount.load() > 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLinkAsyncIO::DebugStopStatus, m_nUnCompCount[%d], m_iAsyncHandle[%d]",
                              PTR_TEXT(this), m_nUnCompCount.load(), m_iAsyncHandle.load());
        }
    }
    UINT64 u64Waited = VDL_GetTimeTick();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "[0x%X]CLinkAsyncIO::Stop, m_socketAsyncIO[%d], Cost1[%d], Cost2[%d], Cost3[%d], Cost4[%d]",
                      PTR_TEXT(this), sock, (int)(u64Unbound - u64Locked), (int)(u64Locked - u64Begin),
                      (int)(u64Closed - u64Unbound), (int)(u64Waited - u64Closed));
    /* The buffer can go now even when the wait gave up: the queue writes into a buffer only before the
     * unbind above returned, and a delivery that reads it holds the slot that DestroyHandle waits for;
     * completions left over find another generation in the slot and are dropped. */
    CAsyncManager* pMgr = GetAsyncManager();
    if (pMgr != nullptr) {
        // Run after the wait and outside the socket lock, because it waits for a delivery that
        // holds the slot, and that delivery may itself need the socket lock.
        pMgr->DestroyHandle(m_iAsyncHandle.load());
    }
    m_iAsyncHandle.store(-1);
    m_bBindAsync.store(FALSE);
    if (pScope != nullptr) {
        pScope->bStopped = TRUE;
        // The callback may still be reading the buffer, so AsyncIOCallBack gets it to free
        // afterwards, and clearing m_pRecvBuf keeps ReleaseRecvBuf from freeing it now. If the
        // link is started and stopped again within the same callback, the first buffer stays
        // deferred and the later one is freed at once.
        if (pScope->pDeferredBuf == nullptr) {
            pScope->pDeferredBuf = m_pRecvBuf;
            pScope->bDeferredFromPool = m_bRecvBufFromPool;
            m_pRecvBuf = nullptr;
        }
    }
    ReleaseRecvBuf();
    m_hAsyncIOQueue = nullptr;
    return TRUE;
}

// The flag from NewRecvBuf goes back with the buffer, so that it returns to where it came from.
// Calling this with no buffer is harmless.
void CLinkAsyncIO::ReleaseRecvBuf()
{
    if (m_pRecvBuf != nullptr) {
        CAsyncManager::DelRecvBuf(m_pRecvBuf, m_bRecvBufFromPool);
        m_pRecvBuf = nullptr;
    }
    m_dwRecvBufSize = 0;
}

} // namespace Marlo
