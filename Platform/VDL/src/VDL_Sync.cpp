/* Mutexes, semaphores, conditions and atomic counters over pthreads. */
#include "VDL.h"
#include "VDL_Internal.h"

#include <atomic>
#include <new>

using vdl_internal::FailWith;
using vdl_internal::FromPthread;

namespace {

/* A counting semaphore built on a monotonic condition, so time-outs ignore wall-clock jumps.
 * References let copies of the header classes share one semaphore. */
struct SemObject {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // Counts posts not yet taken. It is read and changed with mutex held once the object is
    // shared, and waiters sleep only while it is 0.
    unsigned int uCount;
    // Number of handles sharing this object, starting at 1.
    std::atomic<int> iRefs;
};

// Holds no mutex of its own: the caller supplies one for each timed wait.
struct CondObject {
    pthread_cond_t cond;
    std::atomic<int> iRefs;
};

// fetch_sub returns the count before the subtraction, so whoever sees 1 held the last reference
// and frees the object: create, SemRetain and two destroys give 1, 2, 1, 0. Acquire-release
// ordering makes the other holders' earlier writes visible before the teardown.
void SemRelease(SemObject* pSem)
{
    if (pSem->iRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        pthread_cond_destroy(&pSem->cond);
        pthread_mutex_destroy(&pSem->mutex);
        delete pSem;
    }
}

// Uses the same last-reference test as SemRelease; no thread may still be waiting on the condition
// when it is destroyed.
void CondRelease(CondObject* pCond)
{
    if (pCond->iRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        pthread_cond_destroy(&pCond->cond);
        delete pCond;
    }
}

} // namespace

namespace vdl_internal {

// Turns a relative time-out into an absolute time on the clock that InitMonotonicCond gives the
// conditions. The two must stay on the same clock, or waits would end at the wrong moment.
timespec DeadlineAfter(DWORD dwMs)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += dwMs / 1000;
    ts.tv_nsec += (long)(dwMs % 1000) * 1000000L;
    // Both parts are below one second, so a single carry is enough: 1500 ms after 10.7 s first
    // gives 11 s and 1200000000 ns, then 12 s and 200000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Returns the plain pthread error number, which the create functions hand to FailWith. On failure
// no condition exists, so the caller must not destroy it.
int InitMonotonicCond(pthread_cond_t* pCond)
{
    pthread_condattr_t attr;
    int iRet = pthread_condattr_init(&attr);
    if (iRet != 0) {
        return iRet;
    }
    iRet = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (iRet == 0) {
        iRet = pthread_cond_init(pCond, &attr);
    }
    pthread_condattr_destroy(&attr);
    return iRet;
}

// The caller must already hold a reference, which keeps the object alive during the increment, so
// relaxed ordering is enough. Each retained handle needs its own VDL_SemDestroy; null passes
// through.
VDL_SEM_T SemRetain(VDL_SEM_T hSem)
{
    if (hSem != nullptr) {
        static_cast<SemObject*>(hSem)->iRefs.fetch_add(1, std::memory_order_relaxed);
    }
    return hSem;
}

VDL_COND_T CondRetain(VDL_COND_T hCond)
{
    if (hCond != nullptr) {
        static_cast<CondObject*>(hCond)->iRefs.fetch_add(1, std::memory_order_relaxed);
    }
    return hCond;
}

} // namespace vdl_internal

extern "C" {

int VDL_MutexCreate(VDL_MUTEX_T* pMutex)
{
    if (pMutex == nullptr) {
        return FailWith(EINVAL);
    }
    pthread_mutexattr_t attr;
    int iRet = pthread_mutexattr_init(&attr);
    if (iRet != 0) {
        return FailWith(iRet);
    }
    // Recursive, so the owning thread can lock again without blocking itself; every successful
    // lock needs a matching unlock before another thread can enter.
    iRet = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (iRet == 0) {
        iRet = pthread_mutex_init(pMutex, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return FromPthread(iRet);
}

int VDL_MutexLock(VDL_MUTEX_T* pMutex)
{
    if (pMutex == nullptr) {
        return FailWith(EINVAL);
    }
    return FromPthread(pthread_mutex_lock(pMutex));
}

// Doesn't wait: pthread gives EBUSY while another thread owns the mutex, but the owner itself
// succeeds again.
int VDL_MutexTryLock(VDL_MUTEX_T* pMutex)
{
    if (pMutex == nullptr) {
        return FailWith(EINVAL);
    }
    return FromPthread(pthread_mutex_trylock(pMutex));
}

int VDL_MutexUnlock(VDL_MUTEX_T* pMutex)
{
    if (pMutex == nullptr) {
        return FailWith(EINVAL);
    }
    return FromPthread(pthread_mutex_unlock(pMutex));
}

int VDL_MutexDestroy(VDL_MUTEX_T* pMutex)
{
    if (pMutex == nullptr) {
        return FailWith(EINVAL);
    }
    return FromPthread(pthread_mutex_destroy(pMutex));
}

// The handle is cleared first and set only when the object is complete, so a failed creation
// leaves null, which the other semaphore calls reject with EINVAL. Each failure undoes just the
// steps already done.
int VDL_SemCreate(VDL_SEM_T* pSem, unsigned int uInitCount)
{
    if (pSem == nullptr) {
        return FailWith(EINVAL);
    }
    *pSem = nullptr;
    SemObject* pObj = new (std::nothrow) SemObject;
    if (pObj == nullptr) {
        return FailWith(ENOMEM);
    }
    int iRet = pthread_mutex_init(&pObj->mutex, nullptr);
    if (iRet != 0) {
        delete pObj;
        return FailWith(iRet);
    }
    iRet = vdl_internal::InitMonotonicCond(&pObj->cond);
    if (iRet != 0) {
        pthread_mutex_destroy(&pObj->mutex);
        delete pObj;
        return FailWith(iRet);
    }
    pObj->uCount = uInitCount;
    pObj->iRefs.store(1, std::memory_order_relaxed);
    *pSem = pObj;
    return VDL_OK;
}

int VDL_SemPost(VDL_SEM_T* pSem)
{
    if (pSem == nullptr || *pSem == nullptr) {
        return FailWith(EINVAL);
    }
    SemObject* pObj = static_cast<SemObject*>(*pSem);
    pthread_mutex_lock(&pObj->mutex);
    pObj->uCount++;
    // One post can satisfy one waiter, so one wake-up suffices. Changing the count under the mutex
    // keeps a waiter from missing it between its test and its sleep.
    pthread_cond_signal(&pObj->cond);
    pthread_mutex_unlock(&pObj->mutex);
    return VDL_OK;
}

int VDL_SemWait(VDL_SEM_T* pSem)
{
    if (pSem == nullptr || *pSem == nullptr) {
        return FailWith(EINVAL);
    }
    SemObject* pObj = static_cast<SemObject*>(*pSem);
    pthread_mutex_lock(&pObj->mutex);
    // A loop, because wake-ups can be spurious and another thread may take the count first.
    while (pObj->uCount == 0) {
        pthread_cond_wait(&pObj->cond, &pObj->mutex);
    }
    pObj->uCount--;
    pthread_mutex_unlock(&pObj->mutex);
    return VDL_OK;
}

int VDL_SemTimedWait(VDL_SEM_T* pSem, DWORD dwMs)
{
    if (pSem == nullptr || *pSem == nullptr) {
        return FailWith(EINVAL);
    }
    SemObject* pObj = static_cast<SemObject*>(*pSem);
    // Computed once, before the loop, so repeated wake-ups don't lengthen the total wait.
    timespec tsDeadline = vdl_internal::DeadlineAfter(dwMs);
    pthread_mutex_lock(&pObj->mutex);
    while (pObj->uCount == 0) {
        int iRet = pthread_cond_timedwait(&pObj->cond, &pObj->mutex, &tsDeadline);
        // The count is tested again so that a post arriving right at the deadline is still taken
        // instead of being reported as a time-out.
        if (iRet == ETIMEDOUT && pObj->uCount == 0) {
            pthread_mutex_unlock(&pObj->mutex);
            return FailWith(ETIMEDOUT);
        }
    }
    pObj->uCount--;
    pthread_mutex_unlock(&pObj->mutex);
    return VDL_OK;
}

// Drops this handle's reference and clears only this variable; retained copies go on working.
int VDL_SemDestroy(VDL_SEM_T* pSem)
{
    if (pSem == nullptr || *pSem == nullptr) {
        return FailWith(EINVAL);
    }
    SemRelease(static_cast<SemObject*>(*pSem));
    *pSem = nullptr;
    return VDL_OK;
}

int VDL_CondCreate(VDL_COND_T* pCond)
{
    if (pCond == nullptr) {
        return FailWith(EINVAL);
    }
    *pCond = nullptr;
    CondObject* pObj = new (std::nothrow) CondObject;
    if (pObj == nullptr) {
        return FailWith(ENOMEM);
    }
    int iRet = vdl_internal::InitMonotonicCond(&pObj->cond);
    if (iRet != 0) {
        delete pObj;
        return FailWith(iRet);
    }
    pObj->iRefs.store(1, std::memory_order_relaxed);
    *pCond = pObj;
    return VDL_OK;
}

int VDL_CondSignal(VDL_COND_T* pCond)
{
    if (pCond == nullptr || *pCond == nullptr) {
        return FailWith(EINVAL);
    }
    pthread_cond_signal(&static_cast<CondObject*>(*pCond)->cond);
    return VDL_OK;
}

int VDL_CondBroadcast(VDL_COND_T* pCond)
{
    if (pCond == nullptr || *pCond == nullptr) {
        return FailWith(EINVAL);
    }
    pthread_cond_broadcast(&static_cast<CondObject*>(*pCond)->cond);
    return VDL_OK;
}

// Waits once, with no loop, so the caller must recheck its own condition after a wake-up; each new
// call starts a full dwMs again. The caller must hold pMutex, locked exactly once, because the
// wait may not fully release a recursive mutex locked more deeply.
int VDL_CondTimedWait(VDL_COND_T* pCond, VDL_MUTEX_T* pMutex, DWORD dwMs)
{
    if (pCond == nullptr || *pCond == nullptr || pMutex == nullptr) {
        return FailWith(EINVAL);
    }
    timespec tsDeadline = vdl_internal::DeadlineAfter(dwMs);
    return FromPthread(pthread_cond_timedwait(&static_cast<CondObject*>(*pCond)->cond, pMutex, &tsDeadline));
}

int VDL_CondDestroy(VDL_COND_T* pCond)
{
    if (pCond == nullptr || *pCond == nullptr) {
        return FailWith(EINVAL);
    }
    CondRelease(static_cast<CondObject*>(*pCond));
    *pCond = nullptr;
    return VDL_OK;
}

int32_t VDL_AtomicInc(volatile int32_t* pValue)
{
    return __atomic_add_fetch(pValue, 1, __ATOMIC_SEQ_CST);
}

int32_t VDL_AtomicDec(volatile int32_t* pValue)
{
    return __atomic_sub_fetch(pValue, 1, __ATOMIC_SEQ_CST);
}

int32_t VDL_AtomicAdd(volatile int32_t* pValue, int32_t iAdd)
{
    return __atomic_add_fetch(pValue, iAdd, __ATOMIC_SEQ_CST);
}

// Returns the value that was replaced, unlike the add and subtract functions, which return the new
// value.
int32_t VDL_AtomicSet(volatile int32_t* pValue, int32_t iNew)
{
    return __atomic_exchange_n(pValue, iNew, __ATOMIC_SEQ_CST);
}

int32_t VDL_AtomicGet(volatile int32_t* pValue)
{
    return __atomic_load_n(pValue, __ATOMIC_SEQ_CST);
}

} // extern "C"
