/* The completion queue: one epoll instance, sockets registered one-shot, a pool of workers.
 *
 * Each bound socket has a state with its pending receives, sends and connect. Every system call on a
 * socket and every change of its queues happens under the state's mutex, so unbinding (which takes that
 * mutex) is a barrier: after it no operation of that socket touches its buffer again. Routines run
 * without the mutex. A worker that runs a socket's routines tries the operations those routines post on
 * the same socket directly afterwards (a stream's next receive usually finds data waiting), and arms
 * epoll only when they would block. Completions that no socket event carries (aborted operations, a
 * connect that finished at once) go through a list drained by the workers, woken by an eventfd. */
#include "VDL_AsyncIO.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

enum { OP_RECV = 0, OP_SEND = 1, OP_CONNECT = 2 };

struct AsyncOp {
    int iType = OP_RECV;
    char* pBuf = nullptr; /* receive target, or the send copy */
    DWORD dwLen = 0;
    DWORD dwDone = 0;
    DWORD dwError = 0;
    UINT64 u64User = 0;
    VDL_ASYNCIO_ROUTINE fnRoutine = nullptr;
    bool bTried = false; /* run once directly; after that only on readiness */
    std::vector<char> vecOwn;
};

/* ---- kept operation records ---- */
/* Besides the count, the bytes kept in copies are bounded, so a burst of large sends is not held forever. */
const size_t kMaxKeptBytes = 32u * 1024u * 1024u;

/* Never destroyed: workers of a queue nobody destroyed may still give records back during exit. */
struct KEPT_OPS {
    std::mutex csLock;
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
        std::lock_guard<std::mutex> lock(k.csLock);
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
    pOp->dwLen = pOp->dwDone = pOp->dwError = 0;
    pOp->u64User = 0;
    pOp->fnRoutine = nullptr;
    pOp->bTried = false;
    pOp->vecOwn.clear();
    KEPT_OPS& k = Kept();
    {
        std::lock_guard<std::mutex> lock(k.csLock);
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

struct FdState {
    int fd = -1;
    int iOrigFlags = 0; /* given back at unbind: the socket's next owner expects it as it was */
    UINT64 u64Id = 0;
    std::mutex mtx;
    std::deque<AsyncOp*> dqRecv;
    std::deque<AsyncOp*> dqSend;
    AsyncOp* pConnect = nullptr;
    uint32_t uArmed = 0;
    bool bClosed = false;
};
using FdStatePtr = std::shared_ptr<FdState>;

class CAsyncQueue;
thread_local CAsyncQueue* t_pWorkerOf = nullptr;
thread_local FdState* t_pDispatching = nullptr;

class CAsyncQueue {
public:
    CAsyncQueue(DWORD dwMaxThreads, DWORD dwStackSize) : m_dwMaxThreads(dwMaxThreads), m_dwStackSize(dwStackSize) {}

    bool Create()
    {
        m_iEpoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_iEpoll < 0) {
            return false;
        }
        m_iEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
        if (m_iEvent < 0) {
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0; /* id 0: the completion list */
        if (epoll_ctl(m_iEpoll, EPOLL_CTL_ADD, m_iEvent, &ev) != 0) {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_csThreads);
        return StartWorkerLocked();
    }

    void CloseFds()
    {
        if (m_iEvent >= 0) {
            close(m_iEvent);
            m_iEvent = -1;
        }
        if (m_iEpoll >= 0) {
            close(m_iEpoll);
            m_iEpoll = -1;
        }
    }

    int Destroy()
    {
        if (t_pWorkerOf == this) {
            errno = EDEADLK;
            return VDL_ERROR;
        }
        m_bStopping = true;
        std::vector<FdStatePtr> vecAll;
        {
            std::lock_guard<std::mutex> lock(m_csMap);
            for (auto& kv : m_mapById) {
                vecAll.push_back(kv.second);
            }
            m_mapById.clear();
            m_mapByFd.clear();
        }
        for (auto& pState : vecAll) {
            AbortState(pState);
        }
        size_t nWorkers;
        {
            std::lock_guard<std::mutex> lock(m_csThreads);
            m_bExiting = true;
            nWorkers = m_vecThreads.size();
        }
        if (nWorkers > 0) {
            uint64_t u64 = nWorkers;
            /* one exit token per worker; each worker leaves on the first token that finds no completion */
            while (write(m_iEvent, &u64, sizeof(u64)) < 0 && errno == EINTR) {
            }
        }
        for (VDL_THREAD_T hThread : m_vecThreads) {
            VDL_Thread_Wait(hThread);
        }
        m_vecThreads.clear();
        /* completions pushed after the workers left run here */
        for (AsyncOp* pOp = PopDone(); pOp != nullptr; pOp = PopDone()) {
            Complete(pOp);
        }
        CloseFds();
        return VDL_OK;
    }

    int Bind(int fd)
    {
        if (fd < 0) {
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
        FdStatePtr pState = std::make_shared<FdState>();
        pState->fd = fd;
        pState->iOrigFlags = iFlags;
        std::lock_guard<std::mutex> lock(m_csMap);
        if (m_mapByFd.count(fd) != 0) {
            errno = EEXIST;
            return VDL_ERROR;
        }
        pState->u64Id = m_u64NextId++;
        epoll_event ev{};
        ev.events = EPOLLONESHOT; /* registered disarmed: posts arm it */
        ev.data.u64 = pState->u64Id;
        if (epoll_ctl(m_iEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            return VDL_ERROR;
        }
        m_mapByFd[fd] = pState;
        m_mapById[pState->u64Id] = pState;
        return VDL_OK;
    }

    int Unbind(int fd)
    {
        FdStatePtr pState;
        {
            std::lock_guard<std::mutex> lock(m_csMap);
            auto it = m_mapByFd.find(fd);
            if (it == m_mapByFd.end()) {
                errno = EBADF;
                return VDL_ERROR;
            }
            pState = it->second;
            m_mapByFd.erase(it);
            m_mapById.erase(pState->u64Id);
        }
        AbortState(pState);
        fcntl(fd, F_SETFL, pState->iOrigFlags);
        return VDL_OK;
    }

    int Post(int fd, int iType, void* pBuf, const void* pSendData, DWORD dwLen, const VDL_SOCKADDR* pAddr,
             UINT64 u64User, VDL_ASYNCIO_ROUTINE fnRoutine)
    {
        FdStatePtr pState = Find(fd);
        if (!pState) {
            errno = m_bStopping ? ESHUTDOWN : EBADF;
            return VDL_ERROR;
        }
        AsyncOp* pOp = NewOp();
        if (pOp == nullptr) {
            errno = ENOMEM;
            return VDL_ERROR;
        }
        pOp->iType = iType;
        pOp->dwLen = dwLen;
        pOp->u64User = u64User;
        pOp->fnRoutine = fnRoutine;
        try {
            if (iType == OP_SEND) {
                const char* p = static_cast<const char*>(pSendData);
                pOp->vecOwn.assign(p, p + dwLen);
                pOp->pBuf = pOp->vecOwn.data();
            } else if (iType == OP_RECV) {
                if (pBuf == nullptr) {
                    pOp->vecOwn.resize(dwLen);
                    pOp->pBuf = pOp->vecOwn.data();
                } else {
                    pOp->pBuf = static_cast<char*>(pBuf);
                }
            }
        } catch (...) {
            FreeOp(pOp);
            errno = ENOMEM;
            return VDL_ERROR;
        }

        std::unique_lock<std::mutex> lock(pState->mtx);
        if (pState->bClosed) {
            lock.unlock();
            FreeOp(pOp);
            errno = EBADF;
            return VDL_ERROR;
        }
        if (iType == OP_CONNECT) {
            if (pState->pConnect != nullptr) {
                lock.unlock();
                FreeOp(pOp);
                errno = EALREADY;
                return VDL_ERROR;
            }
            socklen_t len = pAddr->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            int iRet;
            do {
                iRet = connect(fd, reinterpret_cast<const sockaddr*>(pAddr), len);
            } while (iRet != 0 && errno == EINTR);
            if (iRet != 0 && errno == EINPROGRESS) {
                pState->pConnect = pOp;
                Rearm(*pState);
                return VDL_OK;
            }
            pOp->dwError = iRet == 0 ? 0 : MapSocketError(errno);
            lock.unlock();
            PushDone(pOp);
            return VDL_OK;
        }
        (iType == OP_SEND ? pState->dqSend : pState->dqRecv).push_back(pOp);
        /* the worker running this socket's routines tries it when they return */
        if (t_pDispatching != pState.get()) {
            Rearm(*pState);
        }
        return VDL_OK;
    }

    void GetStat(VDL_ASYNCIO_STAT* pStat)
    {
        {
            std::lock_guard<std::mutex> lock(m_csThreads);
            pStat->dwThreads = (DWORD)m_vecThreads.size();
        }
        pStat->dwMaxThreads = m_dwMaxThreads;
        {
            std::lock_guard<std::mutex> lock(m_csMap);
            pStat->dwBound = (DWORD)m_mapByFd.size();
        }
        pStat->u64Completed = m_u64Completed.load();
    }

private:
    static void* WorkerMain(void* pParam)
    {
        static_cast<CAsyncQueue*>(pParam)->WorkerLoop();
        return nullptr;
    }

    bool StartWorkerLocked()
    {
        if (m_bExiting || m_vecThreads.size() >= m_dwMaxThreads) {
            return false;
        }
        VDL_THREAD_T hThread = VDL_Thread_Create(WorkerMain, this, m_dwStackSize);
        if (hThread == VDL_INVALID_THREAD) {
            return false;
        }
        m_vecThreads.push_back(hThread);
        return true;
    }

    void WorkerLoop()
    {
        t_pWorkerOf = this;
        for (;;) {
            epoll_event ev{};
            m_nIdle.fetch_add(1);
            int n = epoll_wait(m_iEpoll, &ev, 1, -1);
            int nIdle = m_nIdle.fetch_sub(1) - 1;
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (n == 0) {
                continue;
            }
            if (nIdle == 0) {
                /* nobody left waiting: add a worker while under the limit */
                std::lock_guard<std::mutex> lock(m_csThreads);
                StartWorkerLocked();
            }
            if (ev.data.u64 == 0) {
                uint64_t u64;
                if (read(m_iEvent, &u64, sizeof(u64)) != (ssize_t)sizeof(u64)) {
                    continue; /* another worker took the token */
                }
                AsyncOp* pOp = PopDone();
                if (pOp != nullptr) {
                    Complete(pOp);
                } else if (m_bExiting) {
                    break;
                }
                continue;
            }
            FdStatePtr pState = FindById(ev.data.u64);
            if (pState) {
                HandleEvent(pState, ev.events);
            }
        }
        t_pWorkerOf = nullptr;
    }

    void HandleEvent(const FdStatePtr& pState, uint32_t uEvents)
    {
        /* routines never re-enter this on their thread, so one list per thread serves */
        thread_local std::vector<AsyncOp*> vecDone;
        vecDone.clear();
        {
            std::lock_guard<std::mutex> lock(pState->mtx);
            if (pState->bClosed) {
                return;
            }
            pState->uArmed = 0; /* one-shot: the event disarmed it */
            RunOps(*pState, uEvents, vecDone);
            Rearm(*pState);
        }
        const int kMaxDirectRounds = 64;
        int nRounds = 0;
        while (!vecDone.empty()) {
            FdState* pPrev = t_pDispatching;
            t_pDispatching = pState.get();
            for (AsyncOp* pOp : vecDone) {
                Complete(pOp);
            }
            vecDone.clear();
            t_pDispatching = pPrev;

            std::lock_guard<std::mutex> lock(pState->mtx);
            if (pState->bClosed) {
                break;
            }
            if (++nRounds < kMaxDirectRounds) {
                RunOps(*pState, 0, vecDone);
            }
            Rearm(*pState);
        }
    }

    /* Runs what can run now; with no readiness given only operations not tried yet. Under the state mutex. */
    static void RunOps(FdState& st, uint32_t uEvents, std::vector<AsyncOp*>& vecDone)
    {
        bool bIn = (uEvents & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
        bool bOut = (uEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
        if (st.pConnect != nullptr) {
            if (!bOut) {
                return; /* nothing else runs while the connect is on its way */
            }
            int iErr = 0;
            socklen_t len = sizeof(iErr);
            if (getsockopt(st.fd, SOL_SOCKET, SO_ERROR, &iErr, &len) != 0) {
                iErr = errno;
            }
            st.pConnect->dwError = iErr == 0 ? 0 : MapSocketError(iErr);
            vecDone.push_back(st.pConnect);
            st.pConnect = nullptr;
            if (iErr != 0) {
                return;
            }
        }
        while (!st.dqRecv.empty()) {
            AsyncOp* pOp = st.dqRecv.front();
            if (!bIn && pOp->bTried) {
                break;
            }
            pOp->bTried = true;
            ssize_t n = recv(st.fd, pOp->pBuf, pOp->dwLen, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            pOp->dwDone = n < 0 ? 0 : (DWORD)n;
            pOp->dwError = n < 0 ? MapSocketError(errno) : 0;
            st.dqRecv.pop_front();
            vecDone.push_back(pOp);
        }
        while (!st.dqSend.empty()) {
            AsyncOp* pOp = st.dqSend.front();
            if (!bOut && pOp->bTried) {
                break;
            }
            pOp->bTried = true;
            if (pOp->dwDone < pOp->dwLen) {
                ssize_t n = send(st.fd, pOp->pBuf + pOp->dwDone, pOp->dwLen - pOp->dwDone, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                }
                if (n < 0) {
                    pOp->dwError = MapSocketError(errno);
                } else {
                    pOp->dwDone += (DWORD)n;
                    if (pOp->dwDone < pOp->dwLen) {
                        continue; /* the rest when the socket takes more */
                    }
                }
            }
            st.dqSend.pop_front();
            vecDone.push_back(pOp);
        }
    }

    /* Arms the socket for what its pending operations wait on. Under the state mutex. */
    void Rearm(FdState& st)
    {
        uint32_t uNeed = 0;
        if (st.pConnect != nullptr) {
            uNeed = EPOLLOUT;
        } else {
            if (!st.dqRecv.empty()) {
                uNeed |= EPOLLIN | EPOLLRDHUP;
            }
            if (!st.dqSend.empty()) {
                uNeed |= EPOLLOUT;
            }
        }
        if (uNeed == 0 || (uNeed & ~st.uArmed) == 0) {
            return;
        }
        epoll_event ev{};
        ev.events = uNeed | EPOLLONESHOT;
        ev.data.u64 = st.u64Id;
        if (epoll_ctl(m_iEpoll, EPOLL_CTL_MOD, st.fd, &ev) == 0) {
            st.uArmed = uNeed;
            return;
        }
        /* the socket cannot be waited on (closed under us): fail what waits rather than hang it */
        std::vector<AsyncOp*> vecFailed;
        TakeAll(st, MapSocketError(errno), vecFailed);
        for (AsyncOp* pOp : vecFailed) {
            PushDone(pOp);
        }
    }

    static void TakeAll(FdState& st, DWORD dwError, std::vector<AsyncOp*>& vecOut)
    {
        if (st.pConnect != nullptr) {
            vecOut.push_back(st.pConnect);
            st.pConnect = nullptr;
        }
        for (AsyncOp* pOp : st.dqRecv) {
            vecOut.push_back(pOp);
        }
        for (AsyncOp* pOp : st.dqSend) {
            vecOut.push_back(pOp);
        }
        st.dqRecv.clear();
        st.dqSend.clear();
        for (AsyncOp* pOp : vecOut) {
            pOp->dwError = dwError;
            pOp->dwDone = 0;
        }
    }

    void AbortState(const FdStatePtr& pState)
    {
        std::vector<AsyncOp*> vecAborted;
        {
            std::lock_guard<std::mutex> lock(pState->mtx);
            if (pState->bClosed) {
                return;
            }
            pState->bClosed = true;
            epoll_ctl(m_iEpoll, EPOLL_CTL_DEL, pState->fd, nullptr);
            TakeAll(*pState, VDL_EABORTED, vecAborted);
        }
        for (AsyncOp* pOp : vecAborted) {
            PushDone(pOp);
        }
    }

    void PushDone(AsyncOp* pOp)
    {
        {
            std::lock_guard<std::mutex> lock(m_csDone);
            m_dqDone.push_back(pOp);
        }
        uint64_t u64 = 1;
        while (write(m_iEvent, &u64, sizeof(u64)) < 0 && errno == EINTR) {
        }
    }

    AsyncOp* PopDone()
    {
        std::lock_guard<std::mutex> lock(m_csDone);
        if (m_dqDone.empty()) {
            return nullptr;
        }
        AsyncOp* pOp = m_dqDone.front();
        m_dqDone.pop_front();
        return pOp;
    }

    void Complete(AsyncOp* pOp)
    {
        if (pOp->fnRoutine != nullptr) {
            pOp->fnRoutine(pOp->dwError, pOp->dwDone, pOp->u64User);
        }
        m_u64Completed.fetch_add(1);
        FreeOp(pOp);
    }

    FdStatePtr Find(int fd)
    {
        std::lock_guard<std::mutex> lock(m_csMap);
        auto it = m_mapByFd.find(fd);
        return it == m_mapByFd.end() ? FdStatePtr() : it->second;
    }

    FdStatePtr FindById(UINT64 u64Id)
    {
        std::lock_guard<std::mutex> lock(m_csMap);
        auto it = m_mapById.find(u64Id);
        return it == m_mapById.end() ? FdStatePtr() : it->second;
    }

    const DWORD m_dwMaxThreads;
    const DWORD m_dwStackSize;
    int m_iEpoll = -1;
    int m_iEvent = -1;
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bExiting{false};
    std::atomic<int> m_nIdle{0};
    std::atomic<UINT64> m_u64Completed{0};

    std::mutex m_csMap;
    std::unordered_map<int, FdStatePtr> m_mapByFd;
    std::unordered_map<UINT64, FdStatePtr> m_mapById;
    UINT64 m_u64NextId = 1;

    std::mutex m_csDone;
    std::deque<AsyncOp*> m_dqDone;

    std::mutex m_csThreads;
    std::vector<VDL_THREAD_T> m_vecThreads;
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
        std::lock_guard<std::mutex> lock(k.csLock);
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

int VDL_AsyncIO_RecvEx(VDL_ASYNCIO_QUEUE hQueue, VDL_SOCKET s, void* pBuf, DWORD dwLen, UINT64 u64UserData,
                       VDL_ASYNCIO_ROUTINE fnRoutine)
{
    if (hQueue == nullptr) {
        errno = EINVAL;
        return VDL_ERROR;
    }
    return ToQueue(hQueue)->Post(s, OP_RECV, pBuf, nullptr, dwLen, nullptr, u64UserData, fnRoutine);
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
