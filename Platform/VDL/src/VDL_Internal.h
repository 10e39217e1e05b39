/* Pieces shared between the runtime's own sources; not part of its interface. */
#ifndef VDL_INTERNAL_H
#define VDL_INTERNAL_H

#include "VDL.h"

#include <errno.h>
#include <time.h>

namespace vdl_internal {

/* Stores a pthread-style result code in errno, so the caller's syserror says why. */
inline int FailWith(int iErr)
{
    errno = iErr;
    return VDL_ERROR;
}

/* The runtime's result for a pthread-style return code. */
inline int FromPthread(int iRet)
{
    return iRet == 0 ? VDL_OK : FailWith(iRet);
}

/* Writes all iLen bytes, resuming after signals: iLen, or -1. */
int WriteAll(int fd, const void* pBuf, size_t len);

/* Absolute CLOCK_MONOTONIC deadline dwMs milliseconds from now. */
timespec DeadlineAfter(DWORD dwMs);

/* Starts a thread with at least PTHREAD_STACK_MIN of stack (0: the system default). */
int StartThread(pthread_t* pTid, VDL_THREAD_ROUTINE fnRoutine, void* pParam, DWORD dwStackSize, bool bDetached);

/* A condition variable waiting on the monotonic clock. */
int InitMonotonicCond(pthread_cond_t* pCond);

/* Copies share the semaphore or condition: each copy holds a reference. */
VDL_SEM_T SemRetain(VDL_SEM_T hSem);
VDL_COND_T CondRetain(VDL_COND_T hCond);

} // namespace vdl_internal

#endif
