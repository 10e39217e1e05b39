/* The portable runtime: threads, locks, sockets, pools, files and libraries over POSIX.
 * Result convention unless stated: 0 success, -1 failure (errno kept for VDL_GetSystemLastError). */
#ifndef VDL_H
#define VDL_H

#include "VDL_Types.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VDL_OK 0
#define VDL_ERROR (-1)
#define VDL_MAX_PATH 260
#define VDL_INFINITE (-1)
/* The null handle of a library or other runtime object. */
#define VDL_INVALID_HANDLE ((void*)0)

/* Windows socket codes the callers test for, mapped from errno. */
#define VDL_EWOULDBLOCK 10035
#define VDL_ECONNRESET 10054
#define VDL_EABORTED 995
#define VDL_ETIMEDOUT 10060
#define VDL_ECONNREFUSED 10061

/* ---- start and stop ---- */
int VDL_InitEx(void);
int VDL_FiniEx(void);

/* ---- errors ---- */
/* The calling thread's errno, with socket errors mapped to the Windows codes above. */
int VDL_GetSystemLastError(void);
int VDL_GetLastError(void);
/* Maps one errno value to the code the callers test for. */
int VDL_MapErrno(int iErrno);

/* ---- mutexes (re-entrant for their holder) ---- */
typedef pthread_mutex_t VDL_MUTEX_T; /* 40 bytes of lock state */
int VDL_MutexCreate(VDL_MUTEX_T* pMutex);
int VDL_MutexLock(VDL_MUTEX_T* pMutex);
int VDL_MutexTryLock(VDL_MUTEX_T* pMutex); /* 0 taken, -1 busy or failed */
int VDL_MutexUnlock(VDL_MUTEX_T* pMutex);
int VDL_MutexDestroy(VDL_MUTEX_T* pMutex);

/* ---- semaphores ---- */
typedef void* VDL_SEM_T;
int VDL_SemCreate(VDL_SEM_T* pSem, unsigned int uInitCount);
int VDL_SemPost(VDL_SEM_T* pSem);
int VDL_SemWait(VDL_SEM_T* pSem);
/* Waits at most dwMs milliseconds on the monotonic clock: 0 signalled, -1 time-out or failure. */
int VDL_SemTimedWait(VDL_SEM_T* pSem, DWORD dwMs);
int VDL_SemDestroy(VDL_SEM_T* pSem);

/* ---- condition ---- */
typedef void* VDL_COND_T;
int VDL_CondCreate(VDL_COND_T* pCond);
int VDL_CondSignal(VDL_COND_T* pCond);
int VDL_CondBroadcast(VDL_COND_T* pCond);
/* 0 signalled, -1 time-out. The caller holds pMutex exactly once: the wait releases one level only. */
int VDL_CondTimedWait(VDL_COND_T* pCond, VDL_MUTEX_T* pMutex, DWORD dwMs);
int VDL_CondDestroy(VDL_COND_T* pCond);

/* ---- atomic 32-bit counters: Inc/Dec/Add answer the new value, Set the old one ---- */
int32_t VDL_AtomicInc(volatile int32_t* pValue);
int32_t VDL_AtomicDec(volatile int32_t* pValue);
int32_t VDL_AtomicAdd(volatile int32_t* pValue, int32_t iAdd);
int32_t VDL_AtomicSet(volatile int32_t* pValue, int32_t iNew);
int32_t VDL_AtomicGet(volatile int32_t* pValue);

/* ---- threads ---- */
typedef void* (*VDL_THREAD_ROUTINE)(void* pParam);
typedef void* VDL_THREAD_T;
#define VDL_INVALID_THREAD ((VDL_THREAD_T)0)
/* Joinable thread; a stack size of 0 takes the system default. Null on failure. */
VDL_THREAD_T VDL_Thread_Create(VDL_THREAD_ROUTINE fnRoutine, void* pParam, DWORD dwStackSize);
/* Joins the thread and releases its handle. */
int VDL_Thread_Wait(VDL_THREAD_T hThread);
int VDL_ThreadDetached_Create(VDL_THREAD_ROUTINE fnRoutine, void* pParam, DWORD dwStackSize);
/* The stack size the thread was created with (0 when unknown). */
size_t VDL_Thread_GetStackSize(VDL_THREAD_T hThread);
UINT64 VDL_GetCurrentThreadId(void);
void VDL_Sleep(DWORD dwMs);

/* ---- thread-local slots ---- */
typedef pthread_key_t VDL_TLS_T;
int VDL_ThreadTls_Create(VDL_TLS_T* pKey);
int VDL_ThreadTls_SetValue(VDL_TLS_T key, void* pValue);
void* VDL_ThreadTls_GetValue(VDL_TLS_T key);
int VDL_ThreadTls_Destroy(VDL_TLS_T key);

/* ---- thread pools ---- */
typedef void (*VDL_POOL_WORK)(void* pData);
typedef void* VDL_THREADPOOL_T;
/* Flexible pool: up to dwMaxThreads threads, each leaving after dwIdleMs without work, all running fnWork. */
VDL_THREADPOOL_T VDL_ThreadPoolFlex_Create(DWORD dwMaxThreads, DWORD dwIdleMs, VDL_POOL_WORK fnWork, DWORD dwStackSize);
int VDL_ThreadPoolFlex_Work(VDL_THREADPOOL_T hPool, void* pData); /* 0 when the item was taken */
int VDL_ThreadPoolFlex_Destroy(VDL_THREADPOOL_T hPool);           /* waits for queued items */
/* Fixed pool: dwMinThreads started at once, growing up to dwMaxThreads; each item carries its routine. */
VDL_THREADPOOL_T VDL_ThreadPool_CreateEx(DWORD dwMinThreads, DWORD dwMaxThreads, DWORD dwStackSize);
/* bCopy is kept for the callers' convention; the item is queued when 0 is returned. */
int VDL_ThreadPool_WorkEx(VDL_THREADPOOL_T hPool, VDL_POOL_WORK fnWork, void* pData, int bCopy);
int VDL_ThreadPool_Destroy(VDL_THREADPOOL_T hPool);
/* Counters of a pool of either kind: threads alive, threads busy, items waiting. */
int VDL_ThreadPool_GetStat(VDL_THREADPOOL_T hPool, DWORD* pdwThreads, DWORD* pdwBusy, DWORD* pdwQueued);

/* ---- sockets ---- */
typedef int VDL_SOCKET;
#define VDL_INVALID_SOCKET (-1)
#define VDL_SOCK_STREAM 1
#define VDL_SOCK_DGRAM 2
#define VDL_SHUT_RD 0
#define VDL_SHUT_WR 1
#define VDL_SHUT_RDWR 2

/* Large enough for IPv4 and IPv6. */
typedef struct sockaddr_storage VDL_SOCKADDR;

/* iAf is 2 (IPv4) or 23 (IPv6); iType VDL_SOCK_STREAM or VDL_SOCK_DGRAM. */
VDL_SOCKET VDL_CreateSocket(int iAf, int iType, int iProtocol);
int VDL_CloseSocket(VDL_SOCKET s);
int VDL_ShutDown(VDL_SOCKET s, int iHow);
int VDL_Bind(VDL_SOCKET s, const VDL_SOCKADDR* pAddr);
int VDL_Listen(VDL_SOCKET s, int iBacklog);
/* Waits up to iTimeOutMs (-1 without limit) for a connection; VDL_INVALID_SOCKET on time-out or failure. */
VDL_SOCKET VDL_Accept(VDL_SOCKET s, VDL_SOCKADDR* pPeer, int iTimeOutMs);
/* 0 connected within the time-out, -1 on time-out, refusal or failure; the socket's blocking mode is restored. */
int VDL_ConnectWithTimeOut(VDL_SOCKET s, const VDL_SOCKADDR* pAddr, DWORD dwTimeOutMs);
int VDL_Send(VDL_SOCKET s, const void* pBuf, int iLen);
/* Sends all iLen bytes within iTimeOutMs (-1 without limit): the bytes sent (less on time-out), -1 on error. */
int VDL_Sendn(VDL_SOCKET s, const void* pBuf, int iLen, int iTimeOutMs);
/* Bytes received, 0 when the peer closed, -1 on error. */
int VDL_Recv(VDL_SOCKET s, void* pBuf, int iLen);
int VDL_SendTo(VDL_SOCKET s, const void* pBuf, int iLen, const VDL_SOCKADDR* pTo);
int VDL_RecvFrom(VDL_SOCKET s, void* pBuf, int iLen, VDL_SOCKADDR* pFrom);

/* Waits for one socket: iEvents a mix of VDL_POLL_READ/WRITE; answers the ready events,
 * 0 on time-out, -1 on failure. */
#define VDL_POLL_READ 1
#define VDL_POLL_WRITE 2
int VDL_WaitSocket(VDL_SOCKET s, int iEvents, int iTimeOutMs);

/* A descriptor set for VDL_Select, kept as a poll list (no limit on descriptor numbers). */
#define VDL_FD_SET_MAX 64
typedef struct VDL_FD_SET {
    int iCount;
    VDL_SOCKET aFd[VDL_FD_SET_MAX];
    short aReady[VDL_FD_SET_MAX];
} VDL_FD_SET;
void VDL_FdZero(VDL_FD_SET* pSet);
int VDL_FdSet(VDL_SOCKET s, VDL_FD_SET* pSet);
int VDL_FdIsSet(VDL_SOCKET s, const VDL_FD_SET* pSet);
/* Ready count, 0 on time-out, -1 on failure; iTimeOutMs -1 waits without limit. */
int VDL_Select(VDL_FD_SET* pRead, VDL_FD_SET* pWrite, int iTimeOutMs);

int VDL_SetNonBlock(VDL_SOCKET s, int bNonBlock);
int VDL_SetNoDelay(VDL_SOCKET s, int bOn);
int VDL_SetReuseAddr(VDL_SOCKET s, int bOn);
int VDL_LingerOn(VDL_SOCKET s, int iSeconds);
int VDL_LingerOff(VDL_SOCKET s);
/* iWhich: 0 receive buffer, 1 send buffer. Sizes are those the caller set: the kernel's doubled
 * bookkeeping value is halved on reading, so a size read and set again stays the same. */
int VDL_SetBuffSize(VDL_SOCKET s, int iWhich, int iSize);
int VDL_GetBuffSize(VDL_SOCKET s, int iWhich);
int VDL_JoinMultiCastGroup(VDL_SOCKET s, const char* szGroup, const char* szLocal);
int VDL_LeaveMultiCastGroup(VDL_SOCKET s, const char* szGroup, const char* szLocal);

/* ---- addresses ---- */
/* Builds a socket address from a numeric text; iAf 2 or 23. */
int VDL_MakeAddrByString(int iAf, const char* szIP, WORD wPort, VDL_SOCKADDR* pAddr);
/* Numeric text of the address into szOut (bounded, terminated). */
int VDL_GetAddrStringEx(const VDL_SOCKADDR* pAddr, char* szOut, DWORD dwOutLen);
WORD VDL_GetAddrPort(const VDL_SOCKADDR* pAddr);
/* The record's family (2 or 23) of an address, -1 for any other. */
int VDL_GetAddrFamily(const VDL_SOCKADDR* pAddr);
/* bPeer 0: the local address, 1: the peer's. */
int VDL_GetAddrBySockFd(VDL_SOCKET s, VDL_SOCKADDR* pAddr, int bPeer);
DWORD VDL_GetAddrLen(const VDL_SOCKADDR* pAddr);

typedef struct VDL_ADDRINFO {
    int iAf; /* 2 or 23 */
    VDL_SOCKADDR stAddr;
    struct VDL_ADDRINFO* pNext;
} VDL_ADDRINFO;
/* Resolves a host name; iAf 0 takes any family. The list is freed with VDL_FreeAddressInfo. */
int VDL_GetAddressInfo(const char* szHost, int iAf, VDL_ADDRINFO** ppInfo);
void VDL_FreeAddressInfo(VDL_ADDRINFO* pInfo);

typedef struct VDL_ADAPTER_INFO {
    char szName[64];
    int iAf; /* 2 or 23 */
    char szIP[64];
    char szMask[64];
    int bUp;
    int bLoopback;
} VDL_ADAPTER_INFO;
/* Fills at most dwMax entries; answers the count, -1 on failure. */
int VDL_GetAdapterInfo(VDL_ADAPTER_INFO* pInfo, DWORD dwMax);

WORD VDL_Htons(WORD w);
WORD VDL_Ntohs(WORD w);
DWORD VDL_Htonl(DWORD dw);
DWORD VDL_Ntohl(DWORD dw);

/* ---- dynamic libraries ---- */
void* VDL_LoadDSo(const char* szPath); /* null on failure */
void* VDL_GetDsoSym(void* hDso, const char* szName);
int VDL_UnloadDSo(void* hDso);
/* The file a loaded library came from, into szOut; 0 on success. */
int VDL_GetDsoPath(void* hDso, char* szOut, DWORD dwOutLen);

/* ---- time ---- */
/* Milliseconds of a monotonic clock. */
UINT64 VDL_GetTimeTick(void);
typedef struct VDL_LOCAL_TIME {
    int iYear, iMonth, iDay, iHour, iMinute, iSecond, iMilliSecond, iWeekDay;
} VDL_LOCAL_TIME;
void VDL_GetLocalTime(VDL_LOCAL_TIME* pTime);
INT64 VDL_GetUTCTimeSec(void);

/* ---- files and directories ---- */
typedef void* VDL_FILE_T;
#define VDL_INVALID_FILE ((VDL_FILE_T)0)
#define VDL_FILE_READ 1
#define VDL_FILE_WRITE 2
#define VDL_FILE_CREATE 4
#define VDL_FILE_APPEND 8
#define VDL_FILE_TRUNCATE 16
VDL_FILE_T VDL_OpenFile(const char* szPath, int iFlags);
int VDL_ReadFile(VDL_FILE_T hFile, void* pBuf, int iLen);           /* bytes read, -1 */
int VDL_WriteFile(VDL_FILE_T hFile, const void* pBuf, int iLen);    /* bytes written, -1 */
INT64 VDL_SeekFile(VDL_FILE_T hFile, INT64 i64Offset, int iWhence); /* new offset, -1 */
INT64 VDL_GetFileSize(VDL_FILE_T hFile);
int VDL_FileFlush(VDL_FILE_T hFile);
int VDL_CloseFile(VDL_FILE_T hFile);
int VDL_DeleteFile(const char* szPath);
int VDL_RenameFile(const char* szOld, const char* szNew);
/* 0 when the path exists. */
int VDL_AccessFile(const char* szPath);
/* Creates the directory and its missing parents. */
int VDL_MakeDir(const char* szPath);
/* Calls fnEntry for each entry name of a directory (not "." and ".."); a nonzero answer stops. */
typedef int (*VDL_DIR_ENTRY)(const char* szName, int bDir, void* pUser);
int VDL_ListDir(const char* szPath, VDL_DIR_ENTRY fnEntry, void* pUser);
/* Full path of the running executable. */
int VDL_GetCurExePath(char* szOut, DWORD dwOutLen);

/* ---- other ---- */
int VDL_GetCPUNumber(void);
typedef struct VDL_UUID {
    BYTE by[16];
} VDL_UUID;
int VDL_GetUUID(VDL_UUID* pUuid);
/* 36-character text form plus terminator. */
int VDL_StringFromUUID(const VDL_UUID* pUuid, char* szOut, DWORD dwOutLen);
/* The debugger output: stderr here. */
void VDL_OutputDebugString(const char* szText);
void VDL_OutputDebug(const char* szText);
/* Bytes from the system's cryptographic source; 0 when all were filled. */
int VDL_GetRandomBytes(void* pBuf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
