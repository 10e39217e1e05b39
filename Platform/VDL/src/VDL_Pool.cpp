/* Thread pools. The flexible pool starts threads on demand up to its maximum, each leaving after
 * its idle time, and hands every posted data pointer to one work routine. The fixed pool starts
 * its minimum at once, grows up to its maximum and keeps its threads; each item carries its
 * routine. Both are one engine. */
#include "VDL.h"
#include "VDL_Internal.h"

#include <deque>
#include <new>
#include <utility>
#include <vector>

using vdl_internal::FailWith;
using vdl_internal::FromPthread;

namespace {

// Runs posted work on a bounded set of threads fed from one queue. Post appends an item and may
// start a thread, Run takes items from the front and calls them with the mutex released, and
// Destroy refuses new items, lets the queue drain and joins the threads. One mutex guards the
// queue, the counters and the list of ended threads. The C functions at the end check that a
// handle is of the right kind, then forward to the pool and turn its pthread-style error numbers
// into VDL_ results.
class ThreadPool;

/* The pool the calling thread works for, so a worker cannot wait for itself. */
thread_local ThreadPool* t_pCurrentPool = nullptr;

struct PoolItem {
    VDL_POOL_WORK fnWork;
    void* pData;
};

/* A thread that ended and waits to be joined (a type of this file keeps the container out of the
 * module's exports). */
struct ExitedThread {
    pthread_t tid;
};

// Init must succeed before any other method is used, because the mutex and conditions do not exist
// until then. The counters m_dwAlive, m_dwBusy and m_dwIdle, like the queue, may be touched only
// with m_mutex held.
class ThreadPool {
public:
    ThreadPool(bool bFlex, DWORD dwMax, DWORD dwIdleMs, VDL_POOL_WORK fnWork, DWORD dwStackSize)
        : m_bFlex(bFlex), m_dwMax(dwMax), m_dwIdleMs(dwIdleMs), m_fnWork(fnWork), m_dwStackSize(dwStackSize)
    {}

    // Returns 0 or a pthread error number. A failing step undoes the earlier ones itself and
    // leaves m_bInit false, so the destructor does not destroy them a second time.
    int Init()
    {
        int iRet = pthread_mutex_init(&m_mutex, nullptr);
        if (iRet != 0) {
            return iRet;
        }
        // This is the condition that Run waits on with a deadline; m_condDone is only waited on
        // without one.
        iRet = vdl_internal::InitMonotonicCond(&m_condWork);
        if (iRet != 0) {
            pthread_mutex_destroy(&m_mutex);
            return iRet;
        }
        iRet = pthread_cond_init(&m_condDone, nullptr);
        if (iRet != 0) {
            pthread_cond_destroy(&m_condWork);
            pthread_mutex_destroy(&m_mutex);
            return iRet;
        }
        m_bInit = true;
        return 0;
    }

    ~ThreadPool()
    {
        if (m_bInit) {
            pthread_cond_destroy(&m_condDone);
            pthread_cond_destroy(&m_condWork);
            pthread_mutex_destroy(&m_mutex);
        }
    }

    bool IsFlex() const { return m_bFlex; }
    VDL_POOL_WORK FlexWork() const { return m_fnWork; }

    /* Starts dwCount threads at once; the error of the first failed start, else 0. */
    int StartThreads(DWORD dwCount)
    {
        // Held over the whole loop, so new workers block at the start of Run until the last thread
        // has been started. Threads started before a failure stay alive; the caller has to destroy
        // the pool.
        pthread_mutex_lock(&m_mutex);
        int iRet = 0;
        for (DWORD i = 0; i < dwCount && iRet == 0; ++i) {
            iRet = SpawnLocked();
        }
        pthread_mutex_unlock(&m_mutex);
        return iRet;
    }

    // Returns 0 or an error number. Also callable from a work routine, since Run holds no lock
    // while the routine runs.
    int Post(VDL_POOL_WORK fnWork, void* pData)
    {
        std::vector<ExitedThread> vecExited;
        pthread_mutex_lock(&m_mutex);
        if (m_bStopping) {
            pthread_mutex_unlock(&m_mutex);
            return ESHUTDOWN;
        }
        try {
            m_queue.push_back(PoolItem{fnWork, pData});
        } catch (...) {
            pthread_mutex_unlock(&m_mutex);
            return ENOMEM;
        }
        /* Waiting threads each take one item; start another only when items outnumber them. */
        if (m_queue.size() > m_dwIdle && m_dwAlive < m_dwMax) {
            int iRet = SpawnLocked();
            // A failed start matters only if no thread is left to take the item; otherwise a
            // living worker gets to it later. The mutex has been held since the push, so the last
            // entry is still this item.
            if (iRet != 0 && m_dwAlive == 0) {
                m_queue.pop_back();
                pthread_mutex_unlock(&m_mutex);
                return iRet;
            }
        }
        pthread_cond_signal(&m_condWork);
        vecExited.swap(m_vecExited);
        pthread_mutex_unlock(&m_mutex);
        // Done after the unlock, so waiting for ended threads to finish does not hold up other
        // users of the pool.
        JoinAll(vecExited);
        return 0;
    }

    /* Runs what is queued, then joins every thread. */
    int Destroy()
    {
        // A worker would wait for m_dwAlive to reach 0 while counting as alive itself. The test
        // comes before m_bStopping is set, so a refused call leaves the pool working.
        if (t_pCurrentPool == this) {
            return EDEADLK;
        }
        pthread_mutex_lock(&m_mutex);
        m_bStopping = true;
        pthread_cond_broadcast(&m_condWork);
        while (m_dwAlive > 0) {
            pthread_cond_wait(&m_condDone, &m_mutex);
        }
        std::vector<ExitedThread> vecExited;
        vecExited.swap(m_vecExited);
        pthread_mutex_unlock(&m_mutex);
        // A worker announces its end while it still holds the mutex. Joining makes sure it has
        // finished with the pool before DestroyPool deletes it.
        JoinAll(vecExited);
        return 0;
    }

    // The values are read under one lock and so belong to the same moment. A null pointer skips
    // its value; the thread count covers busy and waiting threads alike.
    void GetStat(DWORD* pdwThreads, DWORD* pdwBusy, DWORD* pdwQueued)
    {
        pthread_mutex_lock(&m_mutex);
        if (pdwThreads != nullptr) {
            *pdwThreads = m_dwAlive;
        }
        if (pdwBusy != nullptr) {
            *pdwBusy = m_dwBusy;
        }
        if (pdwQueued != nullptr) {
            *pdwQueued = (DWORD)m_queue.size();
        }
        pthread_mutex_unlock(&m_mutex);
    }

private:
    static void* WorkerMain(void* pParam)
    {
        static_cast<ThreadPool*>(pParam)->Run();
        return nullptr;
    }

    // Needs m_mutex held. The thread is counted here and not in Run, so that the next Post already
    // sees it when it checks the maximum.
    int SpawnLocked()
    {
        pthread_t tid;
        int iRet = vdl_internal::StartThread(&tid, WorkerMain, this, m_dwStackSize, false);
        if (iRet == 0) {
            m_dwAlive++;
        }
        return iRet;
    }

    static void JoinAll(const std::vector<ExitedThread>& vecThreads)
    {
        for (const ExitedThread& thread : vecThreads) {
            pthread_join(thread.tid, nullptr);
        }
    }

    void Run()
    {
        t_pCurrentPool = this;
        pthread_mutex_lock(&m_mutex);
        for (;;) {
            if (m_queue.empty() && !m_bStopping) {
                // Set once per idle spell, so a wake-up that finds the queue empty does not
                // prolong the thread's stay.
                timespec tsDeadline = vdl_internal::DeadlineAfter(m_dwIdleMs);
                while (m_queue.empty() && !m_bStopping) {
                    m_dwIdle++;
                    int iRet = m_bFlex ? pthread_cond_timedwait(&m_condWork, &m_mutex, &tsDeadline)
                                       : pthread_cond_wait(&m_condWork, &m_mutex);
                    m_dwIdle--;
                    // Only leaves the wait. An item that arrived together with the time-out is
                    // still found by the check below and is run.
                    if (iRet == ETIMEDOUT) {
                        break;
                    }
                }
            }
            if (m_queue.empty()) {
                break; /* idle too long, or stopping with nothing left */
            }
            // Copied out because pop_front destroys the queue's entry before the routine is
            // called.
            PoolItem item = m_queue.front();
            m_queue.pop_front();
            m_dwBusy++;
            pthread_mutex_unlock(&m_mutex);
            item.fnWork(item.pData);
            pthread_mutex_lock(&m_mutex);
            m_dwBusy--;
        }
        m_dwAlive--;
        /* Joined by the next post or by Destroy; without memory for that it cleans up after itself. */
        try {
            m_vecExited.push_back(ExitedThread{pthread_self()});
        } catch (...) {
            pthread_detach(pthread_self());
        }
        if (m_dwAlive == 0) {
            pthread_cond_broadcast(&m_condDone);
        }
        pthread_mutex_unlock(&m_mutex);
        t_pCurrentPool = nullptr;
    }

    const bool m_bFlex;
    const DWORD m_dwMax;
    const DWORD m_dwIdleMs;
    const VDL_POOL_WORK m_fnWork;
    const DWORD m_dwStackSize;

    bool m_bInit = false;
    pthread_mutex_t m_mutex;
    pthread_cond_t m_condWork; /* work queued or stopping */
    pthread_cond_t m_condDone; /* the last thread left */
    std::deque<PoolItem> m_queue;
    std::vector<ExitedThread> m_vecExited;
    DWORD m_dwAlive = 0;
    DWORD m_dwBusy = 0;
    DWORD m_dwIdle = 0;
    bool m_bStopping = false;
};

ThreadPool* NewPool(bool bFlex, DWORD dwMax, DWORD dwIdleMs, VDL_POOL_WORK fnWork, DWORD dwStackSize)
{
    ThreadPool* pPool = new (std::nothrow) ThreadPool(bFlex, dwMax, dwIdleMs, fnWork, dwStackSize);
    if (pPool == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    int iRet = pPool->Init();
    if (iRet != 0) {
        delete pPool;
        errno = iRet;
        return nullptr;
    }
    return pPool;
}

// Deletes the pool only after Destroy succeeded; after EDEADLK the handle remains valid.
int DestroyPool(ThreadPool* pPool)
{
    int iRet = pPool->Destroy();
    if (iRet == 0) {
        delete pPool;
    }
    return FromPthread(iRet);
}

} // namespace

extern "C" {

VDL_THREADPOOL_T VDL_ThreadPoolFlex_Create(DWORD dwMaxThreads, DWORD dwIdleMs, VDL_POOL_WORK fnWork, DWORD dwStackSize)
{
    if (dwMaxThreads == 0 || fnWork == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return NewPool(true, dwMaxThreads, dwIdleMs, fnWork, dwStackSize);
}

// pData is queued as a bare pointer, so what it points to must stay valid until the work routine
// is done with it.
int VDL_ThreadPoolFlex_Work(VDL_THREADPOOL_T hPool, void* pData)
{
    ThreadPool* pPool = static_cast<ThreadPool*>(hPool);
    if (pPool == nullptr || !pPool->IsFlex()) {
        return FailWith(EINVAL);
    }
    return FromPthread(pPool->Post(pPool->FlexWork(), pData));
}

int VDL_ThreadPoolFlex_Destroy(VDL_THREADPOOL_T hPool)
{
    ThreadPool* pPool = static_cast<ThreadPool*>(hPool);
    if (pPool == nullptr || !pPool->IsFlex()) {
        return FailWith(EINVAL);
    }
    return DestroyPool(pPool);
}

VDL_THREADPOOL_T VDL_ThreadPool_CreateEx(DWORD dwMinThreads, DWORD dwMaxThreads, DWORD dwStackSize)
{
    // A minimum above the maximum wins: 4 and 2 give a pool of exactly 4 threads. Minimum 0 with
    // maximum 3 starts none until the first post.
    if (dwMaxThreads < dwMinThreads) {
        dwMaxThreads = dwMinThreads;
    }
    if (dwMaxThreads == 0) {
        errno = EINVAL;
        return nullptr;
    }
    ThreadPool* pPool = NewPool(false, dwMaxThreads, 0, nullptr, dwStackSize);
    if (pPool == nullptr) {
        return nullptr;
    }
    int iRet = pPool->StartThreads(dwMinThreads);
    if (iRet != 0) {
        DestroyPool(pPool);
        // Set after DestroyPool, whose calls may change errno.
        errno = iRet;
        return nullptr;
    }
    return pPool;
}

int VDL_ThreadPool_WorkEx(VDL_THREADPOOL_T hPool, VDL_POOL_WORK fnWork, void* pData, int /*bCopy*/)
{
    ThreadPool* pPool = static_cast<ThreadPool*>(hPool);
    if (pPool == nullptr || pPool->IsFlex() || fnWork == nullptr) {
        return FailWith(EINVAL);
    }
    return FromPthread(pPool->Post(fnWork, pData));
}

int VDL_ThreadPool_Destroy(VDL_THREADPOOL_T hPool)
{
    ThreadPool* pPool = static_cast<ThreadPool*>(hPool);
    if (pPool == nullptr || pPool->IsFlex()) {
        return FailWith(EINVAL);
    }
    return DestroyPool(pPool);
}

int VDL_ThreadPool_GetStat(VDL_THREADPOOL_T hPool, DWORD* pdwThreads, DWORD* pdwBusy, DWORD* pdwQueued)
{
    if (hPool == nullptr) {
        return FailWith(EINVAL);
    }
    static_cast<ThreadPool*>(hPool)->GetStat(pdwThreads, pdwBusy, pdwQueued);
    return VDL_OK;
}

} // extern "C"
