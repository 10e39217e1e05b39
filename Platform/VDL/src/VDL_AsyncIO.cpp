/* The completion queue: sockets spread over a few epoll instances (shards), each served by its own workers.
 *
 * Locking rule. Each bound socket has a state in a slot of the queue's table, indexed by descriptor; a post
 * finds it by descriptor and an event by descriptor and generation, with no process-wide lock. Slots live
 * as long as the queue, so a late event of an earlier binding finds another generation and does nothing.
 * Every system call on a socket and every change of its pending operations happens under the slot's
 * mutex, so unbinding (which takes that mutex) is a barrier: after it no operation of that socket touches
 * its buffer again. Routines run without the mutex. A shard's list lock is taken under a slot mutex,
 * never the other way round; the kept-records lock is innermost.
 *
 * Sockets are registered one-shot and armed only for what a pending operation waits on after the socket
 * said EAGAIN; an event records readiness. One worker at a time owns a socket: it runs what can run, calls
 * the routines, runs what they posted and lets the socket go (arming it) only when nothing can run, so a
 * stream stays on one worker, its next receive is read without another wake-up, and data arriving while
 * it is read wakes nobody (edge-triggered registration woke an idle worker for every arrival). A post
 * from another thread onto a ready socket nobody owns hands the socket to its shard's list, as do
 * completions that no event carries (aborted operations, a connect that finished at once); the list's
 * eventfd wakes a worker per entry.
 *
 * A shard starts with three workers. A watcher looks at the shards every few milliseconds while a worker
 * is busy, and less and less often while all of them wait: a worker that neither waits nor finished a
 * routine since the last look is stuck (a routine that blocks), so the events it took but did not reach
 * go to the shard's list, and a worker is added while under the limit.
 *
 * Each state keeps one receive record inside it: a stream has exactly one receive outstanding, so the
 * usual post takes no record from the process-wide kept list.
 *
 * A worker-buffer receive reads into the buffer of the worker that runs it, which that worker's reads keep
 * warm, where a buffer per stream is cold again by its stream's next read. A round of a socket runs at most
 * one such receive, and the worker calls no other routine before that receive's, so its bytes stay in
 * place until its routine returns. */
#include "VDL_AsyncIO.h"

#include "VDL_Classes.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum { OP_RECV = 0, OP_SEND = 1, OP_CONNECT = 2, OP_RECV_TO_WORKER = 3 /* posted only: runs as OP_RECV */ };

struct AsyncOp {
    int iType = OP_RECV;
    char* pBuf = nullptr; /* receive target, or the send copy */
    DWORD dwLen = 0;
    DWORD dwDone = 0;
    UINT64 u64User = 0;
    VDL_ASYNCIO_ROUTINE fnRoutine = nullptr;
    AsyncOp* pNext = nullptr;
    bool bInState = false;  /* the record kept inside a socket's state */
    bool bToWorker = false; /* a receive into the buffer of the worker that runs it */
    std::vector<char> vecOwn;
};

/* What a routine is called with; taken out of the record so that the record is free again at once. */
struct Completion {
    VDL_ASYNCIO_ROUTINE fnRoutine;
    DWORD dwError;
    DWORD dwBytes;
    UINT64 u64User;
    char* pData; /* a worker-buffer receive's bytes, in the worker's buffer until the routine returns */
};

/* ---- kept operation records ---- */
/* Besides the count, the bytes kept in copies are bounded, so a burst of large sends is not held forever. */
const size_t kMaxKeptBytes = 32u * 1024u * 1024u;

/* Never destroyed: workers of a queue nobody destroyed may still give records back during exit. */
struct KEPT_OPS {
    VDL_Mutex csLock;
    std::vector<AsyncOp*> vecOps;
    size_t nMax = 0;
    size_t nBytes = 0;
    bool bKeep = false;
};
KEPT_OPS& Kept()
{
    static KEPT_OPS* s_pKept = new KEPT_OPS;
    return *s_pKept;
}

AsyncOp* NewOp()
{
    KEPT_OPS& k = Kept();
    {
        VDL_Guard guard(&k.csLock);
        if (!k.vecOps.empty()) {
            AsyncOp* pOp = k.vecOps.back();
            k.vecOps.pop_back();
            k.nBytes -= pOp->vecOwn.capacity();
            return pOp;
        }
    }
    return new (std::nothrow) AsyncOp;
}

void FreeOp(AsyncOp* pOp)
{
    pOp->pBuf = nullptr;
    pOp->dwLen = pOp->dwDone = 0;
    pOp->u64User = 0;
    pOp->fnRoutine = nullptr;
    pOp->pNext = nullptr;
    pOp->bToWorker = false;
    pOp->vecOwn.clear();
    KEPT_OPS& k = Kept();
    {
        VDL_Guard guard(&k.csLock);
        size_t nCap = pOp->vecOwn.capacity();
        if (k.bKeep && k.vecOps.size() < k.nMax && k.nBytes + nCap <= kMaxKeptBytes) {
            k.vecOps.push_back(pOp);
            k.nBytes += nCap;
            return;
        }
    }
    delete pOp;
}

DWORD MapSocketError(int iErr)
{
    if (iErr == EPIPE) {
        return VDL_ECONNRESET; /* the peer is gone: what a reset reports */
    }
    return (DWORD)VDL_MapErrno(iErr);
}

/* A first-in first-out list threaded through the records. */
struct OpList {
    AsyncOp* pHead = nullptr;
    AsyncOp* pTail = nullptr;

    bool Empty() const { return pHead == nullptr; }
    void Push(AsyncOp* pOp)
    {
        pOp->pNext = nullptr;
        (pTail != nullptr ? pTail->pNext : pHead) = pOp;
        pTail = pOp;
    }
    AsyncOp* Pop()
    {
        AsyncOp* pOp = pHead;
        pHead = pOp->pNext;
        if (pHead == nullptr) {
            pTail = nullptr;
        }
        pOp->pNext = nullptr;
        return pOp;
    }
};

struct Shard;

/* A socket's state; everything but the mutex is read and written under the mutex. */
struct FdState {
    VDL_Mutex mtx;
    int fd = -1;
    int iOrigFlags = 0; /* given back at unbind: the socket's next owner expects it as it was */
    uint32_t uGen = 0;  /* changes with every bind; 0 is never a bound generation */
    bool bBound = false;
    bool bReadable = false; /* readiness seen and not yet used up */
    bool bWritable = false;
    bool bOwned = false;  /* a worker runs this socket's operations and routines */
    bool bListed = false; /* waiting in its shard's list to be run */
    uint32_t uArmed = 0;  /* events the one-shot registration waits for; an event disarms it */
    Shard* pShard = nullptr;
    AsyncOp recvOp;
    bool bRecvOpBusy = false;
    OpList lstRecv;
    OpList lstSend;
    AsyncOp* pConnect = nullptr;
};

UINT64 EventData(int fd, uint32_t uGen)
{
    return ((UINT64)uGen << 32) | (uint32_t)fd;
}

const UINT64 kListToken = ~(UINT64)0; /* the event of a shard's eventfd */

/* A worker as the watcher sees it; the events it took and has not reached can be handed on. */
struct Worker {
    VDL_THREAD_T hThread = VDL_INVALID_THREAD;
    Shard* pShard = nullptr;
    std::atomic<bool> bWaiting{false};
    std::atomic<UINT64> u64Progress{0};
    std::atomic<UINT64> u64Tid{0};
    UINT64 u64Seen = 0;       /* the watcher's own */
    unsigned nStuckLooks = 0; /* the watcher's own: looks in a row that found it stuck */
    VDL_Mutex csTaken;
    std::vector<epoll_event> vecTaken;
    size_t nNext = 0;
    std::unique_ptr<char[]> pRecvArea; /* VDL_ASYNCIO_WORKER_RECV_LEN bytes for worker-buffer receives */
};

/* One entry of a shard's list: a completion, or a socket to run. */
struct ListEntry {
    Completion stDone;
    bool bSocket;
    int fd;
    uint32_t uGen;
};

class CAsyncQueue;

struct Shard {
    CAsyncQueue* pQueue = nullptr;
    int iEpoll = -1;
    int iEvent = -1;
    DWORD dwMaxWorkers = 1;
    std::atomic<UINT64> u64Completed{0};
    VDL_Mutex csList;
    std::deque<ListEntry> dqList;
    std::vector<std::unique_ptr<Worker>> vecWorkers; /* under the queue's thread lock */
};

thread_local CAsyncQueue* t_pWorkerOf = nullptr;
thread_local FdState* t_pDispatching = nullptr;
thread_local uint32_t t_uDispatchingGen = 0;
thread_local char* t_pRecvData = nullptr; /* what VDL_AsyncIO_RecvData answers in a routine */

const int kMaxEvents = 64;
const int kMaxOwnedRounds =
    64; /* then, unless a worker of the shard is idle, the socket goes to the back of its list */
const int kWatchMs = 5;
const int kIdleWatchMs = 40; /* the longest look interval while every worker waits */
/* A stuck worker that the scheduler has not run (it waits for a processor, as on a loaded machine) gets no
 * help from another thread competing for the same processors: it adds a worker only after this many looks;
 * one that sleeps in its routine adds one at once. Its events are handed on at the first look either way. */
const unsigned kStuckLooksToGrow = 4;
const DWORD kFirstWorkers = 3; /* per shard */
const size_t kSlotsPerChunk = 1024;
const size_t kMaxChunks = 4096; /* descriptors below 4 Mi */

class CAsyncQueue {
public:
    CAsyncQueue(DWORD dwMaxThreads, DWORD dwStackSize) : m_dwMaxThreads(dwMaxThreads), m_dwStackSize(dwStackSize)
    {
        for (auto& p : m_apChunk) {
            p.store(nullptr, std::memory_order_relaxed);
        }
    }

    ~CAsyncQueue()
    {
        for (auto& p : m_apChunk) {
            delete[] p.load(std::memory_order_relaxed);
        }
    }

    bool Create()
    {
        /* A shard per six processors, with at least four workers' room each: a shard of one worker
         * stalls all its sockets whenever that worker is preempted, and too many workers on one epoll
         * instance contend for it (measured: two shards of three beat fifteen of one and one of four). */
        int iCpus = VDL_GetCPUNumber();
        DWORD dwShards = iCpus > 0 ? (DWORD)iCpus / 6 : 1;
        if (dwShards > m_dwMaxThreads / 4) {
            dwShards = m_dwMaxThreads / 4;
        }
        if (dwShards == 0) {
            dwShards = 1;
        }
        m_iStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_iStop < 0) {
            return false;
        }
        for (DWORD i = 0; i < dwShards; ++i) {
            std::unique_ptr<Shard> pShard(new (std::nothrow) Shard);
            if (!pShard) {
                errno = ENOMEM;
                return false;
            }
            pShard->pQueue = this;
            pShard->dwMaxWorkers = m_dwMaxThreads / dwShards + (i < m_dwMaxThreads % dwShards ? 1 : 0);
            pShard->iEpoll = epoll_create1(EPOLL_CLOEXEC);
            if (pShard->iEpoll < 0) {
                return false;
            }
            m_vecShards.push_back(std::move(pShard));
            Shard& sh = *m_vecShards.back();
            sh.iEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
            if (sh.iEvent < 0) {
                return false;
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = kListToken;
            if (epoll_ctl(sh.iEpoll, EPOLL_CTL_ADD, sh.iEvent, &ev) != 0) {
                return false;
            }
        }
        VDL_Guard guard(&m_csThreads);
        for (auto& pShard : m_vecShards) {
            for (DWORD i = 0; i < kFirstWorkers && i < pShard->dwMaxWorkers; ++i) {
                if (!StartWorkerLocked(*pShard)) {
                    return false;
                }
            }
        }
        m_hWatcher = VDL_Thread_Create(WatcherMain, this, m_dwStackSize);
        return m_hWatcher != VDL_INVALID_THREAD;
    }

    int Destroy()
    {
        if (t_pWorkerOf == this) {
            errno = EDEADLK;
            return VDL_ERROR;
        }
        m_bStopping = true;
        ForEachBound([this](FdState& st) { Abort(st); });
        if (m_hWatcher != VDL_INVALID_THREAD) {
            Signal(m_iStop, 1);
            VDL_Thread_Wait(m_hWatcher);
            m_hWatcher = VDL_INVALID_THREAD;
        }
        {
            VDL_Guard guard(&m_csThreads);
            m_bExiting = true;
        }
        /* one exit token per worker; each worker leaves on the first token that finds its list empty */
        for (auto& pShard : m_vecShards) {
            if (!pShard->vecWorkers.empty()) {
                Signal(pShard->iEvent, pShard->vecWorkers.size());
            }
        }
        for (auto& pShard : m_vecShards) {
            for (auto& pWorker : pShard->vecWorkers) {
                VDL_Thread_Wait(pWorker->hThread);
            }
            pShard->vecWorkers.clear();
        }
        /* completions listed after the workers left run here */
        for (auto& pShard : m_vecShards) {
            ListEntry e;
            while (PopList(*pShard, &e)) {
                if (!e.bSocket) {
                    Complete(*pShard, e.stDone);
                }
            }
        }
        CloseFds();
        return VDL_OK;
    }

    void CloseFds()
    {
        for (auto& pShard : m_vecShards) {
            if (pShard->iEvent >= 0) {
                close(pShard->iEvent);
                pShard->iEvent = -1;
            }
            if (pShard->iEpoll >= 0) {
                close(pShard->iEpoll);
                pShard->iEpoll = -1;
            }
        }
        if (m_iStop >= 0) {
            close(m_iStop);
            m_iStop = -1;
        }
    }

    int Bind(int fd)
    {
        if (fd < 0 || (size_t)fd >= kSlotsPerChunk * kMaxChunks) {
            errno = EBADF;
            return VDL_ERROR;
        }
        if (m_bStopping) {
            errno = ESHUTDOWN;
            return VDL_ERROR;
        }
        int iFlags = fcntl(fd, F_GETFL);
        if (iFlags < 0 || fcntl(fd, F_SETFL, iFlags | O_NONBLOCK) != 0) {
            return VDL_ERROR;
        }
        FdState* pState = Slot(fd, true);
        if (pState == nullptr) {
            errno = ENOMEM;
            return VDL_ERROR;
        }
        FdState& st = *pState;
        VDL_Guard guard(&st.mtx);
        if (st.bBound) {
            errno = EEXIST;
            return VDL_ERROR;
        }
        uint32_t uGen = st.uGen + 1;
        if (uGen == 0) {
            uGen = 1;
        }
        Shard& sh = *m_vecShards[m_uNextShard.fetch_add(1, std::memory_order_relaxed) % m_vecShards.size()];
        epoll_event ev{};
        ev.events = EPOLLONESHOT; /* registered disarmed: posts that meet EAGAIN arm it */
        ev.data.u64 = EventData(fd, uGen);
        if (epoll_ctl(sh.iEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            return VDL_ERROR;
        }
        st.fd = fd;
        st.iOrigFlags = iFlags;
        st.uGen = uGen;
        st.bBound = true;
        st.bReadable = st.bWritable = true; /* tried first; the first EAGAIN arms the socket */
        st.bOwned = st.bListed = false;
        st.uArmed = 0;
        st.pShard = &sh;
        m_nBound.fetch_add(1, std::memory_order_relaxed);
        return VDL_OK;
    }

    int Unbind(int fd)
    {
        FdState* pState = Slot(fd, false);
        int iOrigFlags = 0;
        if (pState == nullptr || !Abort(*pState, &iOrigFlags)) {
            errno = EBADF;
            return VDL_ERROR;
        }
        fcntl(fd, F_SETFL, iOrigFlags);
        return VDL_OK;
    }

    /* The caller read the socket empty: its next receive is armed instead of tried at once. */
    int MarkRecvDrained(int fd)
    {
        FdState* pState = Slot(fd, false);
        if (pState == nullptr) {
            errno = EBADF;
            return VDL_ERROR;
        }
        FdState& st = *pState;
        VDL_Guard guard(&st.mtx);
        if (!st.bBound) {
            errno = EBADF;
            return VDL_ERROR;
        }
        if (!st.bOwned && !st.bListed && st.lstRecv.Empty()) {
            st.bReadable = false;
        }
        return VDL_OK;
    }

    int Post(int fd, int iType, void* pBuf, const void* pSendData, DWORD dwLen, const VDL_SOCKADDR* pAddr,
             UINT64 u64User, VDL_ASYNCIO_ROUTINE fnRoutine)
    {
        FdState* pState = Slot(fd, false);
        if (pState == nullptr) {
            errno = m_bStopping ? ESHUTDOWN : EBADF;
            return VDL_ERROR;
        }
        FdState& st = *pState;
        std::vector<Completion> vecNow;
        Shard* pShard = nullptr;
        {
            VDL_Guard guard(&st.mtx);
            if (!st.bBound) {
                errno = m_bStopping ? ESHUTDOWN : EBADF;
                return VDL_ERROR;
            }
            if (iType == OP_CONNECT && st.pConnect != nullptr) {
                errno = EALREADY;
                return VDL_ERROR;
            }
            bool bToWorker = iType == OP_RECV_TO_WORKER;
            if (bToWorker) {
                iType = OP_RECV;
            }
            AsyncOp* pOp = TakeRecord(st, iType);
            if (pOp == nullptr || !FillRecord(*pOp, iType, bToWorker, pBuf, pSendData, dwLen)) {
                if (pOp != nullptr) {
                    GiveRecord(st, pOp);
                }
                errno = ENOMEM;
                return VDL_ERROR;
            }
            pOp->iType = iType;
            pOp->u64User = u64User;
            pOp->fnRoutine = fnRoutine;
            if (iType == OP_CONNECT) {
                if (!StartConnect(st, pOp, pAddr, vecNow)) {
                    pShard = st.pShard;
                } else {
                    Rearm(st);
                }
            } else {
                (iType == OP_SEND ? st.lstSend : st.lstRecv).Push(pOp);
                /* the worker running this socket's routines runs it when they return */
                bool bOwnPost = t_pDispatching == &st && t_uDispatchingGen == st.uGen;
                bool bReady = iType == OP_SEND ? st.bWritable : st.bReadable;
                if (!bOwnPost && !st.bOwned && !st.bListed && bReady && st.pConnect == nullptr) {
                    st.bListed = true;
                    ListEntry e{};
                    e.bSocket = true;
                    e.fd = st.fd;
                    e.uGen = st.uGen;
                    PushList(*st.pShard, e);
                } else if (!bOwnPost && !st.bOwned) {
                    Rearm(st);
                }
            }
        }
        for (const Completion& c : vecNow) {
            ListEntry e{};
            e.stDone = c;
            PushList(*pShard, e);
        }
        return VDL_OK;
    }

    void GetStat(VDL_ASYNCIO_STAT* pStat)
    {
        DWORD dwThreads = 0;
        {
            VDL_Guard guard(&m_csThreads);
            for (auto& pShard : m_vecShards) {
                dwThreads += (DWORD)pShard->vecWorkers.size();
            }
        }
        pStat->dwThreads = dwThreads;
        pStat->dwMaxThreads = m_dwMaxThreads;
        pStat->dwBound = (DWORD)m_nBound.load(std::memory_order_relaxed);
        UINT64 u64 = 0;
        for (auto& pShard : m_vecShards) {
            u64 += pShard->u64Completed.load(std::memory_order_relaxed);
        }
        pStat->u64Completed = u64;
        pStat->u64Looks = m_u64Looks.load(std::memory_order_relaxed);
    }

private:
    /* ---- the slot table ---- */
    FdState* Slot(int fd, bool bCreate)
    {
        if (fd < 0 || (size_t)fd >= kSlotsPerChunk * kMaxChunks) {
            return nullptr;
        }
        std::atomic<FdState*>& chunk = m_apChunk[(size_t)fd / kSlotsPerChunk];
        FdState* pChunk = chunk.load(std::memory_order_acquire);
        if (pChunk == nullptr && bCreate) {
            VDL_Guard guard(&m_csChunks);
            pChunk = chunk.load(std::memory_order_acquire);
            if (pChunk == nullptr) {
                pChunk = new (std::nothrow) FdState[kSlotsPerChunk];
                chunk.store(pChunk, std::memory_order_release);
            }
        }
        return pChunk == nullptr ? nullptr : &pChunk[(size_t)fd % kSlotsPerChunk];
    }

    template <typename Fn>
    void ForEachBound(Fn fn)
    {
        for (auto& chunk : m_apChunk) {
            FdState* pChunk = chunk.load(std::memory_order_acquire);
            for (size_t i = 0; pChunk != nullptr && i < kSlotsPerChunk; ++i) {
                fn(pChunk[i]);
            }
        }
    }

    /* ---- records, under the state mutex ---- */
    static AsyncOp* TakeRecord(FdState& st, int iType)
    {
        if (iType == OP_RECV && !st.bRecvOpBusy) {
            st.bRecvOpBusy = true;
            st.recvOp.bInState = true;
            return &st.recvOp;
        }
        return NewOp();
    }

    static void GiveRecord(FdState& st, AsyncOp* pOp)
    {
        if (pOp->bInState) {
            pOp->pBuf = nullptr;
            pOp->pNext = nullptr;
            pOp->dwDone = 0;
            pOp->bToWorker = false;
            st.bRecvOpBusy = false;
            return;
        }
        FreeOp(pOp);
    }

    static bool FillRecord(AsyncOp& op, int iType, bool bToWorker, void* pBuf, const void* pSendData, DWORD dwLen)
    {
        op.dwLen = dwLen;
        op.dwDone = 0;
        op.bToWorker = bToWorker;
        if (bToWorker) {
            op.pBuf = nullptr;
            return true;
        }
        try {
            if (iType == OP_SEND) {
                const char* p = static_cast<const char*>(pSendData);
                op.vecOwn.assign(p, p + dwLen);
                op.pBuf = op.vecOwn.data();
            } else if (iType == OP_RECV) {
                if (pBuf == nullptr) {
                    op.vecOwn.resize(dwLen);
                    op.pBuf = op.vecOwn.data();
                } else {
                    op.pBuf = static_cast<char*>(pBuf);
                }
            }
        } catch (...) {
            return false;
        }
        return true;
    }

    static void Finish(FdState& st, AsyncOp* pOp, DWORD dwError, std::vector<Completion>& vecDone,
                       char* pData = nullptr)
    {
        vecDone.push_back(Completion{pOp->fnRoutine, dwError, pOp->dwDone, pOp->u64User, pData});
        GiveRecord(st, pOp);
    }

    /* Under the state mutex; false when the connect finished at once (its completion is in vecNow). */
    static bool StartConnect(FdState& st, AsyncOp* pOp, const VDL_SOCKADDR* pAddr, std::vector<Completion>& vecNow)
    {
        socklen_t len = pAddr->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        int iRet;
        do {
            iRet = connect(st.fd, reinterpret_cast<const sockaddr*>(pAddr), len);
        } while (iRet != 0 && errno == EINTR);
        if (iRet != 0 && errno == EINPROGRESS) {
            st.pConnect = pOp;
            st.bWritable = false; /* the event of the finished connect sets it */
            return true;
        }
        Finish(st, pOp, iRet == 0 ? 0 : MapSocketError(errno), vecNow);
        return false;
    }

    /* Runs what the socket's readiness lets run, worker-buffer receives into pArea. Under the state mutex. */
    static void RunOps(FdState& st, char* pArea, std::vector<Completion>& vecDone)
    {
        if (st.pConnect != nullptr) {
            if (!st.bWritable) {
                return; /* nothing else runs while the connect is on its way */
            }
            /* the readiness may be older than the connect: ask the socket */
            pollfd pfd{st.fd, POLLOUT, 0};
            if (poll(&pfd, 1, 0) == 0) {
                st.bWritable = false;
                return;
            }
            int iErr = 0;
            socklen_t len = sizeof(iErr);
            if (getsockopt(st.fd, SOL_SOCKET, SO_ERROR, &iErr, &len) != 0) {
                iErr = errno;
            }
            AsyncOp* pOp = st.pConnect;
            st.pConnect = nullptr;
            Finish(st, pOp, iErr == 0 ? 0 : MapSocketError(iErr), vecDone);
            if (iErr != 0) {
                return;
            }
        }
        while (st.bReadable && !st.lstRecv.Empty()) {
            AsyncOp* pOp = st.lstRecv.pHead;
            char* pTarget = pOp->bToWorker ? pArea : pOp->pBuf;
            DWORD dwWant = pOp->bToWorker ? std::min<DWORD>(pOp->dwLen, VDL_ASYNCIO_WORKER_RECV_LEN) : pOp->dwLen;
            ssize_t n = recv(st.fd, pTarget, dwWant, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                st.bReadable = false;
                break;
            }
            st.lstRecv.Pop();
            if (n > 0 && (DWORD)n < dwWant) {
                /* a short read emptied the socket: the arming that follows asks the socket again, so
                 * data that came since wakes a worker, and the read that would say EAGAIN is saved */
                st.bReadable = false;
            }
            pOp->dwDone = n < 0 ? 0 : (DWORD)n;
            bool bToWorker = pOp->bToWorker;
            Finish(st, pOp, n < 0 ? MapSocketError(errno) : 0, vecDone, bToWorker && n > 0 ? pTarget : nullptr);
            if (bToWorker) {
                break; /* the worker's buffer holds these bytes until their routine returns */
            }
        }
        while (st.bWritable && !st.lstSend.Empty()) {
            AsyncOp* pOp = st.lstSend.pHead;
            DWORD dwError = 0;
            if (pOp->dwDone < pOp->dwLen) {
                ssize_t n = send(st.fd, pOp->pBuf + pOp->dwDone, pOp->dwLen - pOp->dwDone, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    st.bWritable = false;
                    break;
                }
                if (n < 0) {
                    dwError = MapSocketError(errno);
                } else {
                    pOp->dwDone += (DWORD)n;
                    if (pOp->dwDone < pOp->dwLen) {
                        continue; /* the rest when the socket takes more */
                    }
                }
            }
            st.lstSend.Pop();
            Finish(st, pOp, dwError, vecDone);
        }
    }

    static bool CanRun(const FdState& st)
    {
        if (st.pConnect != nullptr) {
            return st.bWritable;
        }
        return (st.bReadable && !st.lstRecv.Empty()) || (st.bWritable && !st.lstSend.Empty());
    }

    /* Arms the socket for what its pending operations wait on. Under the state mutex, by the owner
     * letting the socket go or by a post onto a socket nobody owns. */
    void Rearm(FdState& st)
    {
        uint32_t uNeed = 0;
        if (st.pConnect != nullptr) {
            uNeed = st.bWritable ? 0u : (uint32_t)EPOLLOUT;
        } else {
            if (!st.lstRecv.Empty() && !st.bReadable) {
                uNeed |= EPOLLIN | EPOLLRDHUP;
            }
            if (!st.lstSend.Empty() && !st.bWritable) {
                uNeed |= EPOLLOUT;
            }
        }
        if (uNeed == 0 || (uNeed & ~st.uArmed) == 0) {
            return;
        }
        epoll_event ev{};
        ev.events = uNeed | st.uArmed | EPOLLONESHOT;
        ev.data.u64 = EventData(st.fd, st.uGen);
        if (epoll_ctl(st.pShard->iEpoll, EPOLL_CTL_MOD, st.fd, &ev) == 0) {
            st.uArmed |= uNeed;
            return;
        }
        /* the socket cannot be waited on (closed under us): fail what waits rather than hang it */
        std::vector<Completion> vecFailed;
        TakeAll(st, MapSocketError(errno), vecFailed);
        for (const Completion& c : vecFailed) {
            ListEntry e{};
            e.stDone = c;
            PushList(*st.pShard, e);
        }
    }

    /* Takes every pending operation out as failed. Under the state mutex. */
    static void TakeAll(FdState& st, DWORD dwError, std::vector<Completion>& vecOut)
    {
        auto fnFail = [&](AsyncOp* pOp) {
            pOp->dwDone = 0;
            Finish(st, pOp, dwError, vecOut);
        };
        if (st.pConnect != nullptr) {
            AsyncOp* pOp = st.pConnect;
            st.pConnect = nullptr;
            fnFail(pOp);
        }
        while (!st.lstRecv.Empty()) {
            fnFail(st.lstRecv.Pop());
        }
        while (!st.lstSend.Empty()) {
            fnFail(st.lstSend.Pop());
        }
    }

    /* Unbinds the state and lists what was pending as aborted; false when it was not bound. */
    bool Abort(FdState& st, int* piOrigFlags = nullptr)
    {
        std::vector<Completion> vecAborted;
        Shard* pShard = nullptr;
        {
            VDL_Guard guard(&st.mtx);
            if (!st.bBound) {
                return false;
            }
            st.bBound = false;
            pShard = st.pShard;
            epoll_ctl(pShard->iEpoll, EPOLL_CTL_DEL, st.fd, nullptr);
            TakeAll(st, VDL_EABORTED, vecAborted);
            m_nBound.fetch_sub(1, std::memory_order_relaxed);
            if (piOrigFlags != nullptr) {
                *piOrigFlags = st.iOrigFlags;
            }
        }
        for (const Completion& c : vecAborted) {
            ListEntry e{};
            e.stDone = c;
            PushList(*pShard, e);
        }
        return true;
    }

    /* ---- shard lists ---- */
    static void Signal(int iEventFd, uint64_t u64Count)
    {
        while (write(iEventFd, &u64Count, sizeof(u64Count)) < 0 && errno == EINTR) {
        }
    }

    static void PushList(Shard& sh, const ListEntry& e)
    {
        {
            VDL_Guard guard(&sh.csList);
            sh.dqList.push_back(e);
        }
        Signal(sh.iEvent, 1);
    }

    static bool PopList(Shard& sh, ListEntry* pEntry)
    {
        VDL_Guard guard(&sh.csList);
        if (sh.dqList.empty()) {
            return false;
        }
        *pEntry = sh.dqList.front();
        sh.dqList.pop_front();
        return true;
    }

    void Complete(Shard& sh, const Completion& c)
    {
        if (c.fnRoutine != nullptr) {
            char* pOuter = t_pRecvData;
            t_pRecvData = c.pData;
            c.fnRoutine(c.dwError, c.dwBytes, c.u64User);
            t_pRecvData = pOuter;
        }
        sh.u64Completed.fetch_add(1, std::memory_order_relaxed);
    }

    /* ---- workers ---- */
    static void* WorkerMain(void* pParam)
    {
        Worker* pWorker = static_cast<Worker*>(pParam);
        pWorker->pShard->pQueue->WorkerLoop(*pWorker);
        return nullptr;
    }

    static void* WatcherMain(void* pParam)
    {
        static_cast<CAsyncQueue*>(pParam)->WatchLoop();
        return nullptr;
    }

    bool StartWorkerLocked(Shard& sh)
    {
        if (m_bExiting || sh.vecWorkers.size() >= sh.dwMaxWorkers) {
            return false;
        }
        std::unique_ptr<Worker> pWorker(new (std::nothrow) Worker);
        if (!pWorker) {
            return false;
        }
        pWorker->pShard = &sh;
        pWorker->vecTaken.reserve(kMaxEvents);
        pWorker->pRecvArea.reset(new (std::nothrow) char[VDL_ASYNCIO_WORKER_RECV_LEN]);
        if (!pWorker->pRecvArea) {
            return false;
        }
        pWorker->hThread = VDL_Thread_Create(WorkerMain, pWorker.get(), m_dwStackSize);
        if (pWorker->hThread == VDL_INVALID_THREAD) {
            return false;
        }
        sh.vecWorkers.push_back(std::move(pWorker));
        return true;
    }

    void WorkerLoop(Worker& w)
    {
        t_pWorkerOf = this;
        w.u64Tid.store(VDL_GetCurrentThreadId(), std::memory_order_relaxed);
        Shard& sh = *w.pShard;
        epoll_event aEvents[kMaxEvents];
        for (;;) {
            w.bWaiting.store(true, std::memory_order_relaxed);
            int n = epoll_wait(sh.iEpoll, aEvents, kMaxEvents, -1);
            w.bWaiting.store(false, std::memory_order_relaxed);
            w.u64Progress.fetch_add(1, std::memory_order_relaxed);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            {
                VDL_Guard guard(&w.csTaken);
                w.vecTaken.assign(aEvents, aEvents + n);
                w.nNext = 0;
            }
            epoll_event ev;
            while (NextTaken(w, &ev)) {
                if (ev.data.u64 != kListToken) {
                    RunSocket((int)(uint32_t)ev.data.u64, (uint32_t)(ev.data.u64 >> 32), ev.events, w);
                } else if (!RunListed(sh, w)) {
                    t_pWorkerOf = nullptr;
                    return;
                }
            }
        }
        t_pWorkerOf = nullptr;
    }

    static bool NextTaken(Worker& w, epoll_event* pEv)
    {
        VDL_Guard guard(&w.csTaken);
        if (w.nNext >= w.vecTaken.size()) {
            return false;
        }
        *pEv = w.vecTaken[w.nNext++];
        return true;
    }

    /* One token of the shard's list; false when it is the worker's exit token. */
    bool RunListed(Shard& sh, Worker& w)
    {
        uint64_t u64;
        if (read(sh.iEvent, &u64, sizeof(u64)) != (ssize_t)sizeof(u64)) {
            return true; /* another worker took the token */
        }
        ListEntry e;
        if (!PopList(sh, &e)) {
            return !m_bExiting;
        }
        if (!e.bSocket) {
            Complete(sh, e.stDone);
            w.u64Progress.fetch_add(1, std::memory_order_relaxed);
        } else {
            RunSocket(e.fd, e.uGen, 0, w, true);
        }
        return true;
    }

    /* Records what an event says; a delivered event disarmed the one-shot registration. Under the state mutex. */
    static void NoteEvent(FdState& st, uint32_t uEvents)
    {
        if (uEvents == 0) {
            return; /* a listed run, not an event */
        }
        st.uArmed = 0;
        if ((uEvents & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
            st.bReadable = true;
        }
        if ((uEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
            st.bWritable = true;
        }
    }

    /* Records the readiness of an event and, unless another worker owns the socket, runs it. */
    void RunSocket(int fd, uint32_t uGen, uint32_t uEvents, Worker& w, bool bListed = false)
    {
        FdState* pState = Slot(fd, false);
        if (pState == nullptr) {
            return;
        }
        FdState& st = *pState;
        /* routines never re-enter this on their thread, so one list per thread serves */
        thread_local std::vector<Completion> vecDone;
        {
            VDL_Guard guard(&st.mtx);
            if (!st.bBound || st.uGen != uGen) {
                return;
            }
            NoteEvent(st, uEvents);
            if (bListed) {
                st.bListed = false;
            }
            if (st.bOwned) {
                return; /* the owner sees the readiness when its routines return */
            }
            st.bOwned = true;
        }
        for (int nRound = 0;; ++nRound) {
            vecDone.clear();
            if (nRound == kMaxOwnedRounds && AnyWaiting(*w.pShard)) {
                /* a worker of the shard is idle, so nothing else waits for this one: the stream stays
                 * here rather than moving to another worker's cache through the list */
                nRound = 0;
            }
            {
                VDL_Guard guard(&st.mtx);
                if (!st.bBound || st.uGen != uGen) {
                    return; /* unbound while the routines ran: the next binding starts unowned */
                }
                if (nRound == kMaxOwnedRounds) {
                    /* others of the shard get their turn; this socket goes to the back */
                    st.bOwned = false;
                    if (CanRun(st) && !st.bListed) {
                        st.bListed = true;
                        ListEntry e{};
                        e.bSocket = true;
                        e.fd = fd;
                        e.uGen = uGen;
                        PushList(*st.pShard, e);
                    } else {
                        Rearm(st);
                    }
                    return;
                }
                RunOps(st, w.pRecvArea.get(), vecDone);
                if (vecDone.empty()) {
                    st.bOwned = false;
                    Rearm(st);
                    return;
                }
            }
            FdState* pPrev = t_pDispatching;
            uint32_t uPrevGen = t_uDispatchingGen;
            t_pDispatching = &st;
            t_uDispatchingGen = uGen;
            for (const Completion& c : vecDone) {
                /* the worker's shard, not the state's: a routine may unbind and another thread bind again */
                Complete(*w.pShard, c);
                w.u64Progress.fetch_add(1, std::memory_order_relaxed);
            }
            t_pDispatching = pPrev;
            t_uDispatchingGen = uPrevGen;
        }
    }

    /* Whether a worker of the shard waits for events. Takes the thread lock: never under a state mutex. */
    bool AnyWaiting(Shard& sh)
    {
        VDL_Guard guard(&m_csThreads);
        for (auto& pWorker : sh.vecWorkers) {
            if (pWorker->bWaiting.load(std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    /* ---- the watcher ---- */
    /* Every wake-up of the watcher costs about what a worker's does, so while every worker waits for events
     * it looks less and less often: a worker only becomes stuck after it took an event, and the look that
     * sees it busy brings the short interval back. */
    void WatchLoop()
    {
        int iWaitMs = kWatchMs;
        for (;;) {
            pollfd pfd{m_iStop, POLLIN, 0};
            if (poll(&pfd, 1, iWaitMs) != 0 && (pfd.revents & POLLIN) != 0) {
                return;
            }
            bool bAnyBusy = false;
            m_u64Looks.fetch_add(1, std::memory_order_relaxed);
            {
                VDL_Guard guard(&m_csThreads);
                for (auto& pShard : m_vecShards) {
                    bAnyBusy = WatchShard(*pShard) || bAnyBusy;
                }
            }
            iWaitMs = bAnyBusy ? kWatchMs : std::min(iWaitMs * 2, kIdleWatchMs);
        }
    }

    /* Under the thread lock; true when a worker of the shard was not waiting for events. */
    bool WatchShard(Shard& sh)
    {
        bool bAnyWaiting = false;
        bool bAnyBusy = false;
        bool bGrow = false; /* a stuck worker asks for another */
        for (auto& pWorker : sh.vecWorkers) {
            Worker& w = *pWorker;
            UINT64 u64Now = w.u64Progress.load(std::memory_order_relaxed);
            bool bWaiting = w.bWaiting.load(std::memory_order_relaxed);
            bool bStuck = !bWaiting && u64Now == w.u64Seen;
            w.u64Seen = u64Now;
            bAnyWaiting = bAnyWaiting || bWaiting;
            bAnyBusy = bAnyBusy || !bWaiting;
            if (!bStuck) {
                w.nStuckLooks = 0;
                continue;
            }
            ++w.nStuckLooks;
            bGrow = bGrow || w.nStuckLooks >= kStuckLooksToGrow || !IsRunnable(w);
            /* the events it took and has not reached go to the others */
            std::vector<epoll_event> vecLeft;
            {
                VDL_Guard guard(&w.csTaken);
                vecLeft.assign(w.vecTaken.begin() + (std::ptrdiff_t)w.nNext, w.vecTaken.end());
                w.nNext = w.vecTaken.size();
            }
            for (const epoll_event& ev : vecLeft) {
                HandOn(sh, ev);
            }
        }
        if (bGrow && !bAnyWaiting) {
            StartWorkerLocked(sh);
        }
        return bAnyBusy;
    }

    /* Whether the worker's thread is running or waits for a processor, rather than sleeping in a routine. */
    static bool IsRunnable(const Worker& w)
    {
        char szPath[64];
        snprintf(szPath, sizeof(szPath), "/proc/self/task/%llu/stat",
                 (unsigned long long)w.u64Tid.load(std::memory_order_relaxed));
        int fd = open(szPath, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        char szStat[256];
        ssize_t n = read(fd, szStat, sizeof(szStat) - 1);
        close(fd);
        if (n <= 0) {
            return false;
        }
        szStat[n] = '\0';
        /* "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')' */
        const char* p = strrchr(szStat, ')');
        return p != nullptr && p[1] == ' ' && p[2] == 'R';
    }

    /* An event a stuck worker took: its readiness is recorded and the socket listed. */
    void HandOn(Shard& sh, const epoll_event& ev)
    {
        if (ev.data.u64 == kListToken) {
            return; /* the token is still in the eventfd, which wakes the others while it is there */
        }
        int fd = (int)(uint32_t)ev.data.u64;
        uint32_t uGen = (uint32_t)(ev.data.u64 >> 32);
        FdState* pState = Slot(fd, false);
        if (pState == nullptr) {
            return;
        }
        VDL_Guard guard(&pState->mtx);
        if (!pState->bBound || pState->uGen != uGen) {
            return;
        }
        NoteEvent(*pState, ev.events);
        if (!pState->bOwned && !pState->bListed && CanRun(*pState)) {
            pState->bListed = true;
            ListEntry e{};
            e.bSocket = true;
            e.fd = fd;
            e.uGen = uGen;
            PushList(sh, e);
        } else if (!pState->bOwned) {
            Rearm(*pState);
        }
    }

    const DWORD m_dwMaxThreads;
    const DWORD m_dwStackSize;
    int m_iStop = -1;
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bExiting{false};
    std::atomic<size_t> m_nBound{0};
    std::atomic<size_t> m_uNextShard{0};
    std::atomic<UINT64> m_u64Looks{0};

    VDL_Mutex m_csChunks;
    std::atomic<FdState*> m_apChunk[kMaxChunks];

    std::vector<std::unique_ptr<Shard>> m_vecShards; /* fixed after Create */

    VDL_Mutex m_csThreads;
    VDL_THREAD_T m_hWatcher = VDL_INVALID_THREAD;
};

CAsyncQueue* ToQueue(VDL_ASYNCIO_QUEUE hQueue)
{
    return static_cast<CAsyncQueue*>(hQueue);
}

} // namespace

VDL_ASYNCIO_QUEUE VDL_AsyncIO_CreateQueueEx_New(DWORD dwMaxThreads, DWORD dwStackSize)
{
    if (dwMaxThreads == 0) {
        errno = EINVAL;
        return nullptr;
    }
    CAsyncQueue* pQueue = new (std::nothrow) CAsyncQueue(dwMaxThreads, dwStackSize);
    if (pQueue == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!pQueue->Create()) {
        int iErr = errno;
        pQueue->Destroy();
        delete pQueue;
        errno = iErr;
        return nullptr;
    }
    return pQueue;
}

int VDL_AsyncIO_DestroyQueueEx(VDL_ASYNCIO_QUEUE hQueue)
{
    if (hQueue == nullptr) {
        errno = EINVAL;
        return VDL_ERROR;
    }
    if (ToQueue(hQueue)->Destroy() != VDL_OK) {
        return VDL_ERROR;
    }
    delete ToQueue(hQueue);
    return VDL_OK;
}

int VDL_AsyncIO_UsePreMemEx(DWORD dwMaxCount, BOOL bUse)
{
    std::vector<AsyncOp*> vecFree;
    KEPT_OPS& k = Kept();
    {
        VDL_Guard guard(&k.csLock);
        k.bKeep = bUse != 0;
        k.nMax = bUse ? dwMaxCount : 0;
        while (k.vecOps.size() > k.nMax) {
            k.nBytes -= k.vecOps.back()->vecOwn.capacity();
            vecFree.push_back(k.vecOps.back());
            k.vecOps.pop_back();
        }
    }
    for (AsyncOp* pOp : vecFree) {
        delete pOp;
    }
    return VDL_OK;
}

int VDL_AsyncIO_BindIOHandleToQueueEx(VDL_SOCKET s, VDL_ASYNCIO_QUEUE hQueue)
{
    if (hQueue == nullptr) {
        errno = EINVAL;
        return VDL_ERROR;
    }
    return ToQueue(hQueue)->Bind(s);
}

int VDL_AsyncIO_UnBindIOHandleEx(VDL_SOCKET s, VDL_ASYNCIO_QUEUE hQueue)
{
    if (hQueue == nullptr) {
        errno = EINVAL;
        return VDL_ERROR;
    }
    return ToQueue(hQueue)->Unbind(s);
}

int VDL_AsyncIO_MarkRecvDrainedEx(VDL_SOCKET s, VDL_ASYNCIO_QUEUE hQueue)
{
    if (hQueue == nullptr) {
        errno = EINVAL;
        return VDL_ERROR;
    }
    return ToQueue(hQueue)->MarkRecvDrained(s);
}

int VDL_AsyncIO_RecvEx(VDL_ASYNCIO_QUEUE hQueue, VDL_SOCKET s, void* pBuf, DWORD dwLen, UINT64 u64UserData,
                       VDL_ASYNCIO_ROUTINE fnRoutine)
{
    if (hQueue == nullptr) {
        errno = EINVAL;
        return VDL_ERROR;
    }
    return ToQueue(hQueue)->Post(s, OP_RECV, pBuf, nullptr, dwLen, nullptr, u64UserData, fnRoutine);
}

int VDL_AsyncIO_RecvToWorkerEx(VDL_ASYNCIO_QUEUE hQueue, VDL_SOCKET s, DWORD dwLen, UINT64 u64UserData,
                               VDL_ASYNCIO_ROUTINE fnRoutine)
{
    if (hQueue == nullptr || dwLen == 0) {
        errno = EINVAL;
        return VDL_ERROR;
    }
    return ToQueue(hQueue)->Post(s, OP_RECV_TO_WORKER, nullptr, nullptr, dwLen, nullptr, u64UserData, fnRoutine);
}

char* VDL_AsyncIO_RecvData(void)
{
    return t_pRecvData;
}

int VDL_AsyncIO_SendEx(VDL_ASYNCIO_QUEUE hQueue, VDL_SOCKET s, const void* pBuf, DWORD dwLen, UINT64 u64UserData,
                       VDL_ASYNCIO_ROUTINE fnRoutine)
{
    if (hQueue == nullptr || (pBuf == nullptr && dwLen > 0)) {
        errno = EINVAL;
        return VDL_ERROR;
    }
    return ToQueue(hQueue)->Post(s, OP_SEND, nullptr, pBuf, dwLen, nullptr, u64UserData, fnRoutine);
}

int VDL_AsyncIO_ConnectEx(VDL_ASYNCIO_QUEUE hQueue, VDL_SOCKET s, const VDL_SOCKADDR* pAddr, UINT64 u64UserData,
                          VDL_ASYNCIO_ROUTINE fnRoutine)
{
    if (hQueue == nullptr || pAddr == nullptr || (pAddr->ss_family != AF_INET && pAddr->ss_family != AF_INET6)) {
        errno = EINVAL;
        return VDL_ERROR;
    }
    return ToQueue(hQueue)->Post(s, OP_CONNECT, nullptr, nullptr, 0, pAddr, u64UserData, fnRoutine);
}

int VDL_AsyncIO_GetStat(VDL_ASYNCIO_QUEUE hQueue, VDL_ASYNCIO_STAT* pStat)
{
    if (hQueue == nullptr || pStat == nullptr) {
        errno = EINVAL;
        return VDL_ERROR;
    }
    ToQueue(hQueue)->GetStat(pStat);
    return VDL_OK;
}
