/* Asynchronous socket IO: a completion queue over epoll.
 *
 * Sockets are bound to a queue; receives, sends and connects are posted with a 64-bit user value and a
 * completion routine. A worker of the queue runs each operation when the socket is ready and then calls
 * the routine with (error, bytes, user value): error 0 on success, a mapped socket code otherwise
 * (VDL_EABORTED when the socket was unbound or the queue destroyed before the operation ran).
 *
 * Guarantees the callers rely on:
 * - Posted send data is copied: the caller may reuse its buffer as soon as the post returns.
 * - A receive writes into its buffer only on a worker, before its routine is called, and never after
 *   VDL_AsyncIO_UnBindIOHandleEx for that socket has returned: pending operations are then completed
 *   as aborted, without touching their buffers.
 * - Routines always run on the queue's workers, never on the posting thread.
 * - Operations of one kind on one socket run in the order they were posted.
 * A routine must not wait for an operation it posts on its own socket: that operation is tried when the
 * routine returns.
 */
#ifndef VDL_ASYNCIO_H
#define VDL_ASYNCIO_H

#include "VDL.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* VDL_ASYNCIO_QUEUE;

/* Completion routine: (error code, bytes transferred, user value of the post). */
typedef void (*VDL_ASYNCIO_ROUTINE)(DWORD dwError, DWORD dwBytes, UINT64 u64UserData);

/* A queue served by up to dwMaxThreads workers (started as the load asks for them), each with a stack
 * of dwStackSize bytes (0: the system default). Null on failure. */
VDL_ASYNCIO_QUEUE VDL_AsyncIO_CreateQueueEx_New(DWORD dwMaxThreads, DWORD dwStackSize);

/* Completes every pending operation as aborted, waits for the routines and stops the workers.
 * Refused (-1) from inside one of the queue's own routines. */
int VDL_AsyncIO_DestroyQueueEx(VDL_ASYNCIO_QUEUE hQueue);

/* Keeps up to dwMaxCount finished operation records (with their send copies) for reuse when bUse is
 * set; bUse 0 frees the kept ones and stops keeping. Process-wide. */
int VDL_AsyncIO_UsePreMemEx(DWORD dwMaxCount, BOOL bUse);

/* Binds a socket (switched to non-blocking); -1 when it is already bound or the queue is stopping. */
int VDL_AsyncIO_BindIOHandleToQueueEx(VDL_SOCKET s, VDL_ASYNCIO_QUEUE hQueue);

/* Says that the caller has just read the bound socket until it was empty: its next receive waits for the
 * socket's readiness instead of being tried at once by a worker (a read that would find nothing). Data
 * that came meanwhile is still seen when the receive is armed. Nothing changes while a receive is
 * pending or the socket is being run. */
int VDL_AsyncIO_MarkRecvDrainedEx(VDL_SOCKET s, VDL_ASYNCIO_QUEUE hQueue);

/* Unbinds a socket and completes what is pending on it as aborted. The socket stays open. */
int VDL_AsyncIO_UnBindIOHandleEx(VDL_SOCKET s, VDL_ASYNCIO_QUEUE hQueue);

/* Receives up to dwLen bytes into pBuf. With pBuf null the bytes go to memory of the queue's own and
 * are dropped (the routine still learns how many arrived). 0 when posted. */
int VDL_AsyncIO_RecvEx(VDL_ASYNCIO_QUEUE hQueue, VDL_SOCKET s, void* pBuf, DWORD dwLen, UINT64 u64UserData,
                       VDL_ASYNCIO_ROUTINE fnRoutine);

/* The most one worker-buffer receive reads. */
#define VDL_ASYNCIO_WORKER_RECV_LEN 65536

/* Receives up to dwLen bytes (at most VDL_ASYNCIO_WORKER_RECV_LEN) into a buffer of the worker that runs
 * the receive; its routine finds them at VDL_AsyncIO_RecvData(). A stream read this way needs no buffer of
 * its own and reads from memory its worker keeps warm. 0 when posted. */
int VDL_AsyncIO_RecvToWorkerEx(VDL_ASYNCIO_QUEUE hQueue, VDL_SOCKET s, DWORD dwLen, UINT64 u64UserData,
                               VDL_ASYNCIO_ROUTINE fnRoutine);

/* Inside a routine: the bytes its worker-buffer receive read, valid until the routine returns; null in
 * any other routine and outside routines. */
char* VDL_AsyncIO_RecvData(void);

/* Sends a copy of the dwLen bytes at pBuf; the routine is called once all of them went out (or failed). */
int VDL_AsyncIO_SendEx(VDL_ASYNCIO_QUEUE hQueue, VDL_SOCKET s, const void* pBuf, DWORD dwLen, UINT64 u64UserData,
                       VDL_ASYNCIO_ROUTINE fnRoutine);

/* Starts a connect to pAddr; the routine reports its result. 0 when posted. */
int VDL_AsyncIO_ConnectEx(VDL_ASYNCIO_QUEUE hQueue, VDL_SOCKET s, const VDL_SOCKADDR* pAddr, UINT64 u64UserData,
                          VDL_ASYNCIO_ROUTINE fnRoutine);

/* Counters of a queue, for tests and the log. */
typedef struct VDL_ASYNCIO_STAT {
    DWORD dwThreads;     /* workers running */
    DWORD dwMaxThreads;  /* the limit */
    DWORD dwBound;       /* sockets bound */
    UINT64 u64Completed; /* routines called */
    UINT64 u64Looks;     /* times the watcher looked at the workers for stuck ones */
} VDL_ASYNCIO_STAT;
int VDL_AsyncIO_GetStat(VDL_ASYNCIO_QUEUE hQueue, VDL_ASYNCIO_STAT* pStat);

#ifdef __cplusplus
}
#endif

#endif
