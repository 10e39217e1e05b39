/* The CoreBase_ functions of the log switch file's setting of the core log's file output, which pushes
 * the application's setting aside while in force and gives it back when withdrawn. */
#ifndef LOG_FILE_INTERFACE_H
#define LOG_FILE_INTERFACE_H

#include "VDL.h"

/* The log switch file's settings. */
typedef struct INTER_LOG_PARAM {
    DWORD dwLogLevel;  /* 0 to 3 */
    DWORD bAutoDelete; /* nonzero Cover, zero NoCover */
    char* szLogDir;
    WORD wReservedNum; /* files kept, 0 gives 10 */
    WORD wCompressNum; /* archive trigger, 0 gives 50 */
    WORD wFileSizeMB;  /* size of one log file, 0 gives 2 */
    BYTE byRes[34];
} INTER_LOG_PARAM;

/* The switch file's setting (bUseCfgFile 1) or its withdrawal (0) without sizes; 17 for a level above 3. */
BOOL CoreBase_SetLogParam(BOOL bUseCfgFile, DWORD dwLogLevel, const char* szLogDir, BOOL bAutoDelete,
                          BOOL bSkipZlibCheck);
/* The same with the record's sizes; 17 for a null record or a level above 3. */
BOOL CoreBase_SetLogParamV2(BOOL bUseCfgFile, INTER_LOG_PARAM* pParam, BOOL bSkipZlibCheck);

#endif
