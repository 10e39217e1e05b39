/* The flat CoreBase_ interface of the core library: start and stop, the calling thread's last error,
 * heap and pool blocks, the log printers, the debug-log tags and the chunked socket send. */
#ifndef COM_INTERFACE_CORE_BASE_H
#define COM_INTERFACE_CORE_BASE_H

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

struct INTER_MEMPOOL_PARAM;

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
void CoreBase_DelAlignMem(const void* pBlock);

/* ---- log printers (all write to the core log) ---- */
void CoreBase_WriteLog(int iLevel, const char* szFormat, ...) COREBASE_PRINTF(2, 3);
void CoreBase_WriteLogWithPos(int iLevel, const char* szFile, int iLine, const char* szFormat, ...) COREBASE_PRINTF(4, 5);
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

/* ---- configuration, libraries, performance monitor ---- */
struct INTER_MODULE_EXCEPTION;
struct INTER_EXCEPTION_CB_PARAM;
/* The core control's init configuration (refused while the core is started); no start check. */
BOOL CoreBase_SetSDKInitCfg(DWORD dwType, const void* pInBuff);
BOOL CoreBase_SetSDKLocalCfg(DWORD dwType, const void* pInBuff);
/* The core control's library slots; no start check. */
BOOL CoreBase_SetDllLoadPath(int iDllIndex, const char* szPath);
/* The executable's directory with its trailing separator. */
BOOL CoreBase_GetCurExeDir(char* szBuf, DWORD dwLen);
BOOL CoreBase_PerformanceMonitor(BOOL bUse, DWORD dwIntervalMs);
void CoreBase_Assert(void);

/* ---- settings of the core log ---- */
/* Level 0 to 3 (0 turns the file off); bAutoDelete picks the covering file mode. */
BOOL CoreBase_SetLogFile(DWORD dwLogLevel, const char* szLogDir, BOOL bAutoDelete);
void CoreBase_SetLogToDebugOutput(BOOL bOn);
BOOL CoreBase_SetLogFilePrefix(const char* szPrefix);
/* Puts the core's version line in front of szText: the head of every new log file. */
BOOL CoreBase_SetLogFileHeader(const char* szText);
/* Called with pUser for every new log file; null clears it. */
void CoreBase_SetLogHeaderCallBack(void (*fnCallBack)(void* pUser), void* pUser);

/* ---- message and exception callbacks (no start check) ---- */
BOOL CoreBase_PostModuleException(const INTER_MODULE_EXCEPTION* pExceptionParam);
BOOL CoreBase_SetExceptionCallBack_V30(DWORD dwMessage, void* hWnd,
                                       void (*fnCallBack)(DWORD dwType, LONG iUserID, LONG lHandle, void* pUser),
                                       void* pUser);
BOOL CoreBase_SetModuleExceptionCallback(const INTER_EXCEPTION_CB_PARAM* pExceptionParam);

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
