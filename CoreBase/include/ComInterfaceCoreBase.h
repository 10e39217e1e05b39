/* The flat CoreBase_ interface of the core library: start and stop, configuration, the calling
 * thread's last error, local addresses and ports, memory, thread pools, the log printers and log
 * settings, the debug-log tags and the chunked socket sends. Links, server links, timers and
 * callbacks are in ComInterfaceCoreBase_Link.h. Nothing here is exported from the module.
 * Functions marked "started" check that the core is started first: when it is not, they set last
 * error 3 and answer their failure value. */
#ifndef COM_INTERFACE_CORE_BASE_H
#define COM_INTERFACE_CORE_BASE_H

#include "CoreConfig.h"
#include "LogFileInterface.h"
#include "LogModule.h"
#include "ThreadPool.h"
#include "VDL.h"

#include <stdarg.h>

/* One list of failure reasons for the whole system; also the error values of receive callbacks.
 * The module's public header carries the same list under the same guard. */
#ifndef NET_LUM_ERROR_CODE_DEFINED
#define NET_LUM_ERROR_CODE_DEFINED
typedef enum NET_LUM_ERROR_CODE {
    NET_LUM_NOERROR = 0,
    NET_LUM_NOT_INIT_ERROR = 3,
    NET_LUM_NETWORK_CONNECT_ERROR = 7,
    NET_LUM_NETWORK_SEND_ERROR = 8,
    NET_LUM_NETWORK_RECV_ERROR = 9,
    NET_LUM_NETWORK_RECV_TIMEOUT = 10,
    NET_LUM_DATA_ERROR = 11,
    NET_LUM_ORDER_ERROR = 12,
    NET_LUM_PARAM_ERROR = 17,
    NET_LUM_FILE_ERROR = 35,
    NET_LUM_NO_CA_PATH_ERROR = 40,
    NET_LUM_RESOURCE_ERROR = 41,
    NET_LUM_BUFFER_FULL_ERROR = 43,
    NET_LUM_CREATE_SOCKET_ERROR = 44,
    NET_LUM_MAX_NUM_ERROR = 46,
    NET_LUM_GET_LOCAL_IP_ERROR = 53,
    NET_LUM_JOIN_MULTICAST_ERROR = 70,
    NET_LUM_BIND_SOCKET_ERROR = 72,
    NET_LUM_SOCKETCLOSE_ERROR = 73,
    NET_LUM_LISTEN_SOCKET_ERROR = 75,
    NET_LUM_LOAD_REMUX_ERROR = 85,
    NET_LUM_ZEPABUF_ERROR = 100,
    NET_LUM_CONFIG_FILE_IN_FORCE = 103,
    NET_LUM_NO_UDP_PORT_ERROR = 104,
    NET_LUM_CERT_KEY_ERROR = 147,
    NET_LUM_LOAD_LIBEAY_ERROR = 156,
    NET_LUM_LOAD_SSLEAY_ERROR = 157,
    NET_LUM_LOAD_ICONV_ERROR = 158,
    NET_LUM_SSL_CONNECT_ERROR = 159,
    NET_LUM_LOAD_ZLIB_ERROR = 161,
    NET_LUM_SSL_NOT_LOAD_ERROR = 162,
    NET_LUM_PORT_LIST_ERROR = 184,
    NET_MARLO_ERR_FUNCTION_INVALID = 186,
    NET_LUM_PORT_LIST_FULL_ERROR = 187,
    NET_LUM_LOAD_KDW_ERROR = 256,
    NET_LUM_KDW_ERROR_BASE = 8000, /* 8001 to 8005: the KDW library's 0x80000001 to 0x80000005 */
    NET_LUM_KDW_API_ERROR = 8101
} NET_LUM_ERROR_CODE;
#endif

/* Level of a log line and threshold of a log output: a line of level L passes threshold T when L <= T. */
enum ENUM_LOG_LEVEL {
    ENUM_LOG_LEVEL_DISABLE = 0,
    ENUM_LOG_LEVEL_ERR = 1,
    ENUM_LOG_LEVEL_DBG = 2,
    ENUM_LOG_LEVEL_INF = 3
};

/* Core library version 1.1.0.20. */
#define COREBASE_VERSION 0x01010014

/* Enabled debug-log tags at most. */
#define COREBASE_MAX_LOG_TAG 32

/* Chunk size of CoreBase_SplittingSendWithTimeout. */
#define COREBASE_SEND_CHUNK_SIZE 1460

#if defined(__GNUC__)
#define COREBASE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define COREBASE_PRINTF(f, a)

#endif

/* Core version line of the log headers: 1.1.0.20 of this build date. */
#define COREBASE_BUILD_DATE "2025_07_11"
#define COREBASE_VERSION_LINE "QXCoreBase version is %d.%d.%d.%d, %s. Async:%d."

/* A peer address handed by value to the port-list functions: an IPv4 or IPv6 socket address. */
#define COREBASE_PEER_ADDR_LEN 28
typedef struct COREBASE_PEER_ADDR {
    BYTE byAddr[COREBASE_PEER_ADDR_LEN];
} COREBASE_PEER_ADDR;

/* CoreBase_DumpDataByHex shows at most this many bytes; CoreBase_DumpDataByString logs pieces of this size. */
#define COREBASE_DUMP_HEX_MAX 128
#define COREBASE_DUMP_STRING_PIECE 500
/* CoreBase_IsIPAddr reads at most this many characters (the longest numeric IPv6 text). */
#define COREBASE_IP_TEXT_MAX 45
/* The 16-entry address lists of CoreBase_GetLocalIPv4List and CoreBase_GetLocalIPv6List. */
#define COREBASE_IP_LIST_BYTES (COREBASE_LOCAL_IP_LIST_NUM * 16)
/* CoreBase_NewAlignMem: size classes from 32 bytes to 2 MB. */
#define COREBASE_ALIGN_MIN_SIZE 32u
#define COREBASE_ALIGN_MAX_SIZE 2097152u

/* ---- start and stop ---- */
BOOL CoreBase_Init(void);
BOOL CoreBase_Fini(void);
BOOL CoreBase_StopTimerThread(void);
BOOL CoreBase_PrintInitInfo(void);
/* 0x01010014 while the core is started, 0 (last error 3) when not. */
DWORD CoreBase_GetVersion(void);

/* ---- the calling thread's last error ---- */
void CoreBase_SetLastError(int iError);
int CoreBase_GetLastError(void);
/* Two further per-thread values, stored and read as a pair. */
void CoreBase_SetLastErrorEx(int iValue1, int iValue2);
void CoreBase_GetLastErrorEx(int* piValue1, int* piValue2);
/* The operating system's last error of the calling thread (printed as "syserror[%d]"). */
int CoreBase_GetSysLastError(void);

/* ---- memory ---- */
/* Heap block, or null with last error 41. */
void* CoreBase_NewArray(DWORD dwSize);
/* Frees a block of CoreBase_NewArray; null calls the assertion hook. */
void CoreBase_DelArray(void* pBlock);
void* CoreBase_NewByMemoryPool(int iMemPoolIndex, DWORD dwSize);
BOOL CoreBase_DelByMemoryPool(void* pBlock);
int CoreBase_CreateMemoryPool(INTER_MEMPOOL_PARAM* pParam);
BOOL CoreBase_DestroyMemoryPool(int iMemPoolIndex);
/* The pool index of a core object type, -1 when pools are off or the type has no pool. */
int CoreBase_GetMemPoolIndex(int iObjectType);
/* A zeroed block of at least dwSize bytes from the power-of-two classes of 32 bytes to 2 MB (above
 * them from the heap); its usable size through pdwRealSize. Null for 0 or on failure. */
void* CoreBase_NewAlignMem(DWORD dwSize, DWORD* pdwRealSize);
/* Gives a block of CoreBase_NewAlignMem back; null only calls the assertion hook. */
void CoreBase_DelAlignMem(const void* pBlock);
/* A data block of dwLen bytes with room for a pool's work item in front (Utils_NewWorkItem). */
void* CoreBase_NewWorkItem(DWORD dwLen, BOOL bAlignMem);
BOOL CoreBase_DelWorkItem(void* pData, BOOL bAlignMem);

/* ---- log printers (all write to the core log) ---- */
void CoreBase_WriteLog(int iLevel, const char* szFormat, ...) COREBASE_PRINTF(2, 3);
void CoreBase_WriteLogWithPos(int iLevel, const char* szFile, int iLine, const char* szFormat, ...)
    COREBASE_PRINTF(4, 5);
void CoreBase_WriteLogText(int iLevel, const char* szUnused1, int iUnused2, const char* szText);
void CoreBase_WriteRawLog(const char* szFormat, ...) COREBASE_PRINTF(1, 2);
void CoreBase_WriteTagLog(int iTag, const char* szFormat, ...) COREBASE_PRINTF(2, 3);

/* ---- debug-log tags (tag 0 is not allowed) ---- */
BOOL CoreBase_AddLogTag(int iTag);
BOOL CoreBase_RemoveLogTag(int iTag);
BOOL CoreBase_ClearLogTag(void);
BOOL CoreBase_HasLogTag(int iTag);

/* ---- sockets ---- */
/* Sends iBufLen bytes in chunks of 1460 within iTimeOutMs (-1 without limit): the bytes sent, -1 on error. */
int CoreBase_SplittingSendWithTimeout(VDL_SOCKET iSockFd, const char* pBuf, int iBufLen, int iTimeOutMs);

/* ---- init configuration and addresses as text (no start check) ---- */
/* The core's init configuration (refused while started). */
BOOL CoreBase_SetSDKInitCfg(DWORD dwType, const void* pInBuf);
/* 1 when the text is a numeric IPv4 (*piFamily 0) or IPv6 (*piFamily 1) address; piFamily may be null. */
BOOL CoreBase_IsIPAddr(const char* szText, int* piFamily);
BOOL CoreBase_CheckIPAddr(const char* szText);
DWORD CoreBase_StringToIPv4(const char* szIP);

/* ---- control and configuration ---- */
BOOL CoreBase_SetSDKLocalCfg(DWORD dwType, const void* pInBuf);        /* started */
BOOL CoreBase_GetSDKLocalCfg(DWORD dwType, void* pOutBuf);             /* started */
BOOL CoreBase_SetConnectTimeOut(DWORD dwTimeOut, DWORD dwSecondValue); /* started */
BOOL CoreBase_GetConnectTimeOut(int* piTimeOut, int* piSecondValue);   /* started */
BOOL CoreBase_SetRecvTimeOut(DWORD dwTimeOut);                         /* started; below 1000 gives 1000 */
DWORD CoreBase_GetRecvTimeOut(void);                                   /* started; 0 */
BOOL CoreBase_SetUseNagle(int iValue);                                 /* started; 0 or 1, else 17 */
BOOL CoreBase_GetUseNagle(int* piValue);                               /* started */
int CoreBase_GetNagleValue(void);                                      /* started; 18 on, 6 off or stopped */
BOOL CoreBase_IsUseAsyncIO(void);                                      /* started */
BOOL CoreBase_IsFixedTiming(void);                                     /* started */
BOOL CoreBase_IsEnableBind(void);                                      /* started */
BOOL CoreBase_SetDllLoadPath(int iDllIndex, const char* szPath);
BOOL CoreBase_SetDllLoadDir(int iDllIndex, const char* szDir);
/* The module handle, or null. */
void* CoreBase_LoadDependLib(int iDllIndex);
BOOL CoreBase_GetCurExeDir(char* szBuf, DWORD dwLen);
BOOL CoreBase_ReplaceBlackSlash(char* szPath, int iBufLen, BOOL bAddTail);
/* The default log directory, terminated, when dwLen leaves room for it. */
BOOL CoreBase_GetDefaultLogDir(char* szBuf, DWORD dwLen);
/* The performance monitor on or off with its sampling interval (started / without the check). */
BOOL CoreBase_PerformanceMonitor(BOOL bUse, DWORD dwIntervalMs);
BOOL CoreBase_PerformanceMonitorNoCheck(BOOL bUse, DWORD dwIntervalMs);
void CoreBase_Assert(void);

/* ---- local addresses (all started) ---- */
/* Refreshes the address tables at most once every 4 s: 0, or -1 when the lock or the refresh fails. */
int CoreBase_UpdateLocalIP(void);
/* szIPList: 16 entries of 16 characters; pbyIPList: 16 entries of 16 bytes. */
BOOL CoreBase_GetLocalIPv4List(char* szIPList, int* piCount, int* pbEnableBind);
BOOL CoreBase_GetLocalIPv6List(BYTE* pbyIPList, int* piCount, int* pbEnableBind);
int CoreBase_GetDefaultIPv4(char* szIP);  /* 16 characters; 0 or -1 */
int CoreBase_GetDefaultIPv6(BYTE* pbyIP); /* 16 bytes; 0 or -1 */
BOOL CoreBase_GetBindInfo(COREBASE_BIND_INFO* pInfo);
BOOL CoreBase_SetValidIP(DWORD dwIPIndex, DWORD bEnableBind);
BOOL CoreBase_SetLocalIPv6(DWORD dwIPIndex, DWORD bEnableBind);
/* iAf 2 or 23: 0, or -1 with error 17. */
int CoreBase_MakeAddr(int iAf, const char* szAddr, WORD wPort, void* pSockAddr);
void CoreBase_DomainParse(const char* szIn, char* szOut, int iOutLen);
BOOL CoreBase_IsDomain(const char* szText);
BOOL CoreBase_IsIPv6Addr(const char* szText);
void CoreBase_IntToIPv4(DWORD dwIP, char szOut[16]);
BOOL CoreBase_IntToIPv6(const BYTE pIP[16], char* szOut);
BOOL CoreBase_StringToIPv6(const char* szIP, BYTE pOut[16]);

/* ---- port pools and port multiplex lists (all started but CoreBase_SetTcpPortRangeByRef) ---- */
int CoreBase_CreateTcpPortPool(void); /* 0, or -1 without a range */
int CoreBase_CreateUdpPortPool(void);
void CoreBase_ClearTcpPortPool(void);
void CoreBase_ClearUdpPortPool(void);
WORD CoreBase_GetTcpPort(int iAf, BOOL bSkipOdd); /* 0 when none, 0xFFFF when not started */
WORD CoreBase_GetUdpPort(int iAf);
void CoreBase_ResuseTcpPort(WORD wPort);
void CoreBase_ResuseUdpPort(WORD wPort);
void CoreBase_GetTcpPortRange(WORD* pwMin, WORD* pwMax);
BOOL CoreBase_SetTcpPortRange(WORD wMin, WORD wMax);
BOOL CoreBase_SetPortRange(WORD wMin, WORD wMax);
BOOL CoreBase_SetTcpPortRangeByRef(const WORD* pwMin, const WORD* pwMax);
BOOL CoreBase_IsUseTcpPortPool(void);
BOOL CoreBase_IsUseUdpPortPool(void);
int CoreBase_CreateTcpPortPoolEx(const char* szIP, WORD wMinPort, WORD wMaxPort, BOOL bIPv6); /* 0..7, or -1 */
WORD CoreBase_GetTcpPortEx(int iHandle);
void CoreBase_ResuseTcpPortEx(int iHandle, WORD wPort);
BOOL CoreBase_DestroyTcpPortPoolEx(int iHandle);
/* Any nonzero wUdp selects the UDP list. -1 when not started. */
int CoreBase_InsertPortList(WORD wUdp, COREBASE_PEER_ADDR struPeer, WORD wLocalPort);
int CoreBase_DeletePortList(WORD wUdp, WORD wLocalPort, COREBASE_PEER_ADDR struPeer, int* piFreed);
int CoreBase_FindMultiplexPort(WORD wUdp, COREBASE_PEER_ADDR struPeer, WORD* pwPort);
int CoreBase_FindMultiplexEvenPort(WORD wUdp, COREBASE_PEER_ADDR struPeer, WORD* pwPort);
int CoreBase_IsUsePortMultiList(void);

/* ---- memory records ---- */
BOOL CoreBase_ReleaseAllIdleMemPool(void); /* started */
BOOL CoreBase_AddObjectRecord(void* pKey, UINT64 qwValue);
BOOL CoreBase_DelObjectRecord(void* pKey);

/* ---- thread pools ---- */
VDL_THREADPOOL_T CoreBase_CreateThreadPool(VDL_POOL_WORK fnWork);                              /* started */
VDL_THREADPOOL_T CoreBase_CreateThreadPoolEx(VDL_POOL_WORK fnWork, int iThreadNum);            /* started */
BOOL CoreBase_DestroyThreadPool(VDL_THREADPOOL_T hPool);                                       /* started */
BOOL CoreBase_PostWorkToThreadPool(VDL_THREADPOOL_T hPool, VDL_POOL_WORK fnWork, void* pData); /* started */
BOOL CoreBase_AddThreadPoolInfo(void* hPool, DWORD dwMaxThreads, const char* szName);          /* started */
BOOL CoreBase_AddThreadPoolTask(void* hPool);                                                  /* started */
void* CoreBase_CreatePriorityThreadPool(UTILS_THREAD_WORK fnWork, DWORD dwMaxThreads, DWORD dwStackSize, BYTE byLevels);
BOOL CoreBase_PostWorkToPriorityThreadPool(void* hPool, void* pData, int iPostType, BYTE byPriority);
BOOL CoreBase_DestroyPriorityThreadPool(void* hPool, BOOL bWait);
BOOL CoreBase_SetPriorityThreadPoolName(void* hPool, const char* szName);
/* Per level the average queueing delay in ms of its tasks now running. */
BOOL CoreBase_GetPriorityThreadPoolCost(void* hPool, int aiAvg[UTILS_PRIORITY_MAX_LEVEL]);
/* Tasks posted and their total cost in ms; szName (UTILS_POOL_NAME_LEN characters) may be null. */
BOOL CoreBase_GetPriorityThreadPoolInfo(void* hPool, int* piTasks, int* piCost, char* szName);
void* CoreBase_CreateRelatedThreadPool(DWORD dwThreadNum, int iIdleTimeout, UTILS_THREAD_WORK fnWork,
                                       DWORD dwStackSize);
BOOL CoreBase_PostWorkToRelatedThreadPool(void* hPool, void* pData, int iPostType, DWORD dwThreadIndex,
                                          UTILS_THREAD_WORK fnWork, int iValue);
int CoreBase_DeleteRelatedTask(void* hPool, int iSlot, void* pOwner);
BOOL CoreBase_DestroyRelatedThreadPool(void* hPool, int iWaitTime);
BOOL CoreBase_GetRelatedThreadPoolParam(void* hPool, INTER_RELATED_POOL_PARAM* pParam);
/* Copies the 48-byte related-pool record of the local configuration; returns pOut. */
void* CoreBase_GetRelatedThreadPoolCfg(void* pOut);
size_t CoreBase_GetThreadStackSize(void);
int CoreBase_Rand(BOOL bSeed);

/* ---- log settings (started unless said otherwise); a module log is a CLogService of its owner ---- */
BOOL CoreBase_SetLogFile(DWORD dwLogLevel, const char* szLogDir, BOOL bAutoDelete);
/* dwKind 0 Cover, 1 or 2 NoCover. */
BOOL CoreBase_SetLogToFile(DWORD dwLogLevel, const char* szLogDir, DWORD dwKind);
BOOL CoreBase_SetModuleLogToFile(Marlo::CLogService* pLog, DWORD dwLogLevel, const char* szLogDir, DWORD dwKind);
/* CoreBase_SetLogParam and CoreBase_SetLogParamV2 (LogFileInterface.h) with the zlib check. */
BOOL CoreBase_SetLogParamEx(BOOL bUseCfgFile, DWORD dwLogLevel, const char* szLogDir, BOOL bAutoDelete);
BOOL CoreBase_SetLogParamV2Ex(BOOL bUseCfgFile, INTER_LOG_PARAM* pParam);
/* iLevel 1 to 3 becomes the level; iTarget 1 the console, 2 the debugger output. */
BOOL CoreBase_SetLogOutput(int iLevel, int iTarget, BOOL bOn, int iRes1, int iRes2);
void CoreBase_SetLogToDebugOutput(BOOL bOn);
BOOL CoreBase_SetLogToDebugOutputEx(BOOL bOn);
BOOL CoreBase_SetModuleLogToDebugOutput(Marlo::CLogService* pLog, BOOL bOn);
BOOL CoreBase_SetLogFilePrefix(const char* szPrefix);
BOOL CoreBase_SetModuleLogFilePrefix(Marlo::CLogService* pLog, const char* szPrefix);
/* The version line and szText become the header of every new log file; 0 when they do not fit. */
BOOL CoreBase_SetLogFileHeader(const char* szText);
void CoreBase_SetLogHeaderCallBack(INTER_LOG_HEADER_CALLBACK fnCallBack, void* pUser);
BOOL CoreBase_RegisterLogCallBack(DWORD dwLevel, INTER_LOG_CALLBACK fnCallBack, void* pUser);
/* The level once the writer runs, 0 before; -1 without a core log. */
int CoreBase_GetLogLevel(void);
Marlo::CLogService* CoreBase_CreateModuleLog(void);
void CoreBase_DestroyModuleLog(Marlo::CLogService* pLog);
BOOL CoreBase_WriteModuleLog(Marlo::CLogService* pLog, int iLevel, const char* szText); /* no start check */
int CoreBase_SetLogReserved(int iRes1, int iRes2);
/* At most 128 bytes as hex at level 2: 1, or 0 for no data. */
BOOL CoreBase_DumpDataByHex(const BYTE* pData, DWORD dwLen);
/* Only for an enabled tag: the data in pieces of 500 characters at level 2. Always 0. */
int CoreBase_DumpDataByString(DWORD dwTag, const char* pData, DWORD dwLen);

/* ---- message and exception callbacks (no start check) ---- */
struct INTER_EXCEPTION_PARAM;
struct INTER_MODULE_EXCEPTION;
struct INTER_EXCEPTION_CB_PARAM;
/* 1 when the message went out to the window poster or the message callback. */
BOOL CoreBase_MsgOrCallBack(int iMsgType, int iUserID, int iHandle, int iOwner);
BOOL CoreBase_PostException(const INTER_EXCEPTION_PARAM* pParam);
BOOL CoreBase_PostModuleException(const INTER_MODULE_EXCEPTION* pParam);
BOOL CoreBase_SetExceptionCallBack_V30(DWORD dwMessage, void* hWnd,
                                       void (*fnCallBack)(DWORD dwType, LONG iUserID, LONG lHandle, void* pUser),
                                       void* pUser);
BOOL CoreBase_SetExceptionCallback(const INTER_EXCEPTION_CB_PARAM* pParam);
BOOL CoreBase_SetModuleExceptionCallback(const INTER_EXCEPTION_CB_PARAM* pParam);

/* ---- sockets ---- */
/* Sends in chunks of 1460 with blocking sends: the bytes sent, -1 for bad arguments or a failed send (8). */
int CoreBase_SplittingSend(VDL_SOCKET iSockFd, const void* pBuf, int iLen);

/* ---- the texts the printers hand to the log service ---- */
/* Buffer sizes: a level line's text (1023 characters and terminator), a raw line (1021 characters,
 * CR LF and terminator). */
#define COREBASE_LOG_TEXT_BUF 1024
#define COREBASE_RAW_TEXT_BUF 1024
namespace Marlo {
/* Formats a level line's text, cut at 1023 characters; the formatted length, -1 on a format error. */
int FormatLogText(char (&szBuf)[COREBASE_LOG_TEXT_BUF], const char* szFormat, va_list args);
/* Formats a raw line, cut at 1021 characters; CR LF follows a text of 2 to 1021 characters. The full
 * formatted length, -1 on a format error. */
int FormatRawLogText(char (&szBuf)[COREBASE_RAW_TEXT_BUF], const char* szFormat, va_list args);
} // namespace Marlo

#endif
