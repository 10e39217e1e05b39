/* Threads, sleeping and thread-local slots over pthreads. */
#include "VDL.h"
#include "VDL_Internal.h"

#include <limits.h>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

using vdl_internal::FailWith;
using vdl_internal::FromPthread;

namespace {

// Starts joinable or detached threads through one shared helper and wraps sleeping, thread ids and
// thread-local slots. A joinable thread is represented by a heap object that VDL_Thread_Create
// allocates and VDL_Thread_Wait frees after the join, so each handle is waited for once and not
// used afterwards. Detached threads get no object and can't be waited for.
struct ThreadObject {
    pthread_t tid;
    size_t stackSize; /* what the thread really got */
};

} // namespace

namespace vdl_internal {

// Returns a pthread error number and leaves errno to the callers. Each step runs only if the
// previous one succeeded, and the attributes are destroyed on either outcome.
int StartThread(pthread_t* pTid, VDL_THREAD_ROUTINE fnRoutine, void* pParam, DWORD dwStackSize, bool bDetached)
{
    if (pTid == nullptr || fnRoutine == nullptr) {
        return EINVAL;
    }
    pthread_attr_t attr;
    int iRet = pthread_attr_init(&attr);
    if (iRet != 0) {
        return iRet;
    }
    if (dwStackSize != 0) {
        // pthread refuses stacks below PTHREAD_STACK_MIN, so a request of 1 byte is raised to that
        // minimum; 0 skips this block and keeps the default size.
        size_t stackSize = dwStackSize < (size_t)PTHREAD_STACK_MIN ? (size_t)PTHREAD_STACK_MIN : dwStackSize;
        iRet = pthread_attr_setstacksize(&attr, stackSize);
    }
    if (iRet == 0 && bDetached) {
        iRet = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    if (iRet == 0) {
        iRet = pthread_create(pTid, &attr, fnRoutine, pParam);
    }
    pthread_attr_destroy(&attr);
    return iRet;
}

} // namespace vdl_internal

extern "C" {

VDL_THREAD_T VDL_Thread_Create(VDL_THREAD_ROUTINE fnRoutine, void* pParam, DWORD dwStackSize)
{
    ThreadObject* pObj = new (std::nothrow) ThreadObject;
    if (pObj == nullptr) {
        errno = ENOMEM;
        return VDL_INVALID_THREAD;
    }
    int iRet = vdl_internal::StartThread(&pObj->tid, fnRoutine, pParam, dwStackSize, false);
    if (iRet != 0) {
        // No thread was started, so nothing else refers to the object.
        delete pObj;
        errno = iRet;
        return VDL_INVALID_THREAD;
    }
    /* A joinable thread keeps its descriptor until joined, so this is valid even if it already ended. */
    pObj->stackSize = 0;
    pthread_attr_t attr;
    // Asks the running thread for its attributes, since the size may differ from the request; if
    // the query fails, the stored size stays 0.
    if (pthread_getattr_np(pObj->tid, &attr) == 0) {
        size_t stackSize = 0;
        if (pthread_attr_getstacksize(&attr, &stackSize) == 0) {
            pObj->stackSize = stackSize;
        }
        pthread_attr_destroy(&attr);
    }
    return pObj;
}

int VDL_Thread_Wait(VDL_THREAD_T hThread)
{
    if (hThread == VDL_INVALID_THREAD) {
        return FailWith(EINVAL);
    }
    ThreadObject* pObj = static_cast<ThreadObject*>(hThread);
    int iRet = pthread_join(pObj->tid, nullptr);
    // A failed join keeps the object, so the handle remains usable; the thread's own return value
    // is discarded.
    if (iRet != 0) {
        return FailWith(iRet);
    }
    delete pObj;
    return VDL_OK;
}

int VDL_ThreadDetached_Create(VDL_THREAD_ROUTINE fnRoutine, void* pParam, DWORD dwStackSize)
{
    pthread_t tid;
    return FromPthread(vdl_internal::StartThread(&tid, fnRoutine, pParam, dwStackSize, true));
}

size_t VDL_Thread_GetStackSize(VDL_THREAD_T hThread)
{
    if (hThread == VDL_INVALID_THREAD) {
        return 0;
    }
    return static_cast<ThreadObject*>(hThread)->stackSize;
}

UINT64 VDL_GetCurrentThreadId(void)
{
    // This is the kernel's thread id, not the pthread_t kept in ThreadObject.
    return (UINT64)syscall(SYS_gettid);
}

void VDL_Sleep(DWORD dwMs)
{
    timespec ts;
    ts.tv_sec = dwMs / 1000;
    ts.tv_nsec = (long)(dwMs % 1000) * 1000000L;
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into ts, so the
    // loop sleeps only the rest: 2500 ms interrupted after 1 s continues with 1.5 s.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int VDL_ThreadTls_Create(VDL_TLS_T* pKey)
{
    if (pKey == nullptr) {
        return FailWith(EINVAL);
    }
    // No destructor is registered, so values still stored when a thread ends are not freed by the
    // slot.
    return FromPthread(pthread_key_create(pKey, nullptr));
}

int VDL_ThreadTls_SetValue(VDL_TLS_T key, void* pValue)
{
    return FromPthread(pthread_setspecific(key, pValue));
}

void* VDL_ThreadTls_GetValue(VDL_TLS_T key)
{
    return pthread_getspecific(key);
}

int VDL_ThreadTls_Destroy(VDL_TLS_T key)
{
    return FromPthread(pthread_key_delete(key));
}

} // extern "C"
