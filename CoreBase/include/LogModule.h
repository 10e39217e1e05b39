/* The log service: lines with a level and a local-time prefix, sent to the console, the debugger
 * output, an application callback and the log file. The first four writers go to the core log. */
#ifndef LOG_MODULE_H
#define LOG_MODULE_H

#include "VDL_Types.h"

#if defined(__GNUC__)
#define LOGMODULE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define LOGMODULE_PRINTF(f, a)
#endif

namespace Marlo {
class CLogService;
}

/* The record handed to the log callback (same layout as the exported ZEPA_SMS_LOG_INFO). */
typedef struct INTER_LOG_CB_INFO {
    const char* pLogText; /* one line, zero-terminated, CR LF included, at most 1023 characters */
    DWORD dwLogLen;
    DWORD dwLogLevel;
    BYTE byRes[120];
} INTER_LOG_CB_INFO;

typedef void (*INTER_LOG_CALLBACK)(INTER_LOG_CB_INFO* pLogInfo, void* pUser);
typedef void (*INTER_LOG_HEADER_CALLBACK)(void* pUser);

/* Sizes of the log switch file's setting; null means all defaults. */
typedef struct INTER_LOG_SIZES {
    WORD wReservedNum;
    WORD wCompressNum;
    WORD wFileSizeMB;
} INTER_LOG_SIZES;

/* Output kinds of LogModule_OpenOutput / LogModule_CloseOutput. */
#define LOGMODULE_OUTPUT_CONSOLE 0
#define LOGMODULE_OUTPUT_DEBUGGER 1
#define LOGMODULE_OUTPUT_FILE 2

/* ---- writers of the core log ---- */
BOOL LogModule_WriteLog(int iLevel, const char* szFormat, ...) LOGMODULE_PRINTF(2, 3);
BOOL LogModule_WriteTagLog(int iTag, const char* szFormat, ...) LOGMODULE_PRINTF(2, 3);
BOOL LogModule_WriteRawLog(const char* szFormat, ...) LOGMODULE_PRINTF(1, 2);
/* -1 when refused or too long, else the line length. */
int LogModule_WriteLogWithPos(int iLevel, const char* szFile, int iLine, const char* szFormat, ...) LOGMODULE_PRINTF(4, 5);

/* ---- writers of a given service ---- */
BOOL LogModule_WriteLogText(Marlo::CLogService* pLog, int iLevel, const char* szText);
BOOL LogModule_CheckLevel(Marlo::CLogService* pLog, int iLevel);
BOOL LogModule_WriteRawText(Marlo::CLogService* pLog, const char* szText);

/* ---- objects and settings ---- */
Marlo::CLogService* LogModule_CreateLog(void);
void LogModule_DestroyLog(Marlo::CLogService* pLog);
BOOL LogModule_OpenOutput(Marlo::CLogService* pLog, int iKind, const char* szDir, DWORD dwSize, int iFileMode);
BOOL LogModule_CloseOutput(Marlo::CLogService* pLog, int iKind);
/* 0, or -6 for a null service. */
int LogModule_SetLogLevel(Marlo::CLogService* pLog, int iLevel);
int LogModule_GetLogLevel(Marlo::CLogService* pLog);
void LogModule_SetDebugOutput(Marlo::CLogService* pLog, BOOL bOn);
BOOL LogModule_RegisterLogCallBack(Marlo::CLogService* pLog, DWORD dwLevel, INTER_LOG_CALLBACK fnCallBack, void* pUser);
void LogModule_SetLogFilePrefix(Marlo::CLogService* pLog, const char* szPrefix);
void LogModule_SetLogFileHeader(Marlo::CLogService* pLog, const char* szHeader);
void LogModule_SetLogHeaderCallBack(Marlo::CLogService* pLog, INTER_LOG_HEADER_CALLBACK fnCallBack, void* pUser);
const char* LogModule_GetLogDir(Marlo::CLogService* pLog);
BOOL LogModule_GetDefaultLogDir(char* szBuf, DWORD dwLen);
BOOL LogModule_IsUseCfgFile(Marlo::CLogService* pLog);
void LogModule_PrintLogParam(Marlo::CLogService* pLog);
BOOL LogModule_SetLogFile(Marlo::CLogService* pLog, int iLevel, const char* szDir, int iFileMode, DWORD dwPriority);
BOOL LogModule_SetLogParam(Marlo::CLogService* pLog, BOOL bUseCfgFile, int iLevel, const char* szDir, int iFileMode,
                           const INTER_LOG_SIZES* pSizes);

#endif
