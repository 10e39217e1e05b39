/* Small free functions of the core library: flexible thread pools and their statistics table,
 * socket-address and IP-text conversions, domain resolution, paths, and a few odds and ends. */
#ifndef UTILS_H
#define UTILS_H

#include "Utils_Assert.h"
#include "VDL.h"

/* ---- flexible thread pools ---- */
#define UTILS_THREADPOOL_IDLE_TIME 30000
#define UTILS_THREADPOOL_STACK_SIZE 0x18000
#define UTILS_THREADPOOL_NAME_LEN 128
#define UTILS_THREADPOOL_TABLE_SIZE 16

/* iThreadNum 0 takes the default pool limit; the handle, or null. */
VDL_THREADPOOL_T Utils_CreateThreadPool(VDL_POOL_WORK fnWork, int iThreadNum);
BOOL Utils_DestroyThreadPool(VDL_THREADPOOL_T hThreadPool);
/* fnWork is not used: the pool runs the routine it was created with. */
BOOL Utils_PostWorkToThreadPool(VDL_THREADPOOL_T hThreadPool, VDL_POOL_WORK fnWork, void* pData);
/* Statistics table of the core control object. */
BOOL Utils_AddThreadPoolInfo(void* hHandle, DWORD dwMaxThreads, const char* szName);
BOOL Utils_AddThreadPoolTask(void* hHandle);

/* ---- addresses and IP texts ---- */
/* 0 on success, -1 on failure. An address in square brackets is taken from between them. */
int Utils_MakeAddr(int iAf, const char* szAddr, WORD wPort, void* pSockAddr);
/* Resolves a domain name into its first address text other than "::1"; a text that is not a
 * domain is copied. The result is terminated and bounded by iOutLen. */
void Utils_DomainParse(const char* szIn, char* szOut, int iOutLen);
/* 1 when the text is a numeric IPv4 (*piFamily 0) or IPv6 (*piFamily 1) address. */
BOOL Utils_IsIPAddr(const char* szText, int* piFamily);
BOOL Utils_IsDomain(const char* szText);
/* Prints a host-order value, highest byte first. */
void Utils_IntToIPv4(DWORD dwIP, char szOut[16]);
/* Reads a dotted text into a value whose lowest byte is the first number; 0 when it is not one. */
DWORD Utils_StringToIPv4(const char* szIP);
#define UTILS_IPV6_TEXT_LEN 128
/* szOut holds UTILS_IPV6_TEXT_LEN characters. 1 / 0. */
BOOL Utils_IntToIPv6(const BYTE pIP[16], char* szOut);
/* 1 / 0; on failure pOut is zeroed. */
BOOL Utils_StringToIPv6(const char* szIP, BYTE pOut[16]);
BOOL Utils_GetAddrAndPort(const VDL_SOCKADDR* pAddr, char* szOut, DWORD dwOutLen, WORD* pwPort);

/* ---- paths and directories ---- */
BOOL Utils_GetCurExeDir(char* szBuf, DWORD dwLen);
BOOL Utils_ReplaceBlackSlash(char* szPath, int iBufLen, BOOL bAddTail);
/* The buffer must have room for one more character. */
void Utils_FormatDirPath(char* szPath);
BOOL Utils_MakeDirs(char* szPath);
#define UTILS_DOUBLE_SLASH_BUF_LEN 261
/* szPath is a buffer of UTILS_DOUBLE_SLASH_BUF_LEN bytes. */
void Utils_RemoveDoubleSlash(char* szPath);
const char* Utils_GetFileName(const char* szPath);
/* szOut holds VDL_MAX_PATH characters. */
BOOL Utils_SplitFileName(const char* szPath, char* szOut);
const char* Utils_StrNStr(const char* szText, const char* szFind, DWORD dwLen);

/* ---- other ---- */
const char* Utils_GetMqttMsgTypeName(int iMsgType);
/* A non-negative random number from the system's cryptographic source. */
int Utils_Rand(BOOL bSeed);
size_t Utils_GetThreadStackSize(void);
int Utils_GetSysLastError(void);
int Utils_MutexCreate(VDL_MUTEX_T* pMutex);
int Utils_MutexDestroy(VDL_MUTEX_T* pMutex);
int Utils_MutexLock(VDL_MUTEX_T* pMutex);
int Utils_MutexUnlock(VDL_MUTEX_T* pMutex);

#endif
