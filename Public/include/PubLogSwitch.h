/* The log switch file: an XML file in the working directory that, while it is there and valid, governs
 * the core log (level, directory, sizes, archives, debug tags) and may carry the performance monitor's
 * setting; the exports that set the same things are then refused with error 103. */
#ifndef PUB_LOG_SWITCH_H
#define PUB_LOG_SWITCH_H

#include "VDL.h"

#define PUB_LOG_SWITCH_FILE "./QXZEPASDK_Log_Switch.xml"
#define PUB_LOG_SWITCH_LOG_SECTION "SMSLog"
#define PUB_LOG_SWITCH_MONITOR_SECTION "SMSPerfmMonitor"
/* Bytes of the file that are read and parsed. */
#define PUB_LOG_SWITCH_MAX_SIZE 3072
#define PUB_LOG_SWITCH_DIR_LEN 260

#ifndef PUB_LOG_SWITCH_INFO_DEFINED
#define PUB_LOG_SWITCH_INFO_DEFINED
/* What the reader found; zero-filled before reading. */
typedef struct PUB_LOG_SWITCH_INFO {
    int iLogLevel; /* 1 to 3 */
    char szLogDir[PUB_LOG_SWITCH_DIR_LEN];
    BOOL bAutoDelete;
    BOOL bMonitorValid; /* the monitor section was read and accepted */
    BOOL bUseMonitor;
    int iMonitorInterval; /* milliseconds, as written */
    WORD wReservedNum;    /* 10 to 50 */
    WORD wCompressNum;    /* 10 to 50 */
    WORD wFileSizeMB;     /* 2 to 10 */
} PUB_LOG_SWITCH_INFO;
#endif

/* TRUE when the log section of szPath was read and accepted (the monitor section may still be missing or
 * refused: bMonitorValid 0). Enables the file's debug tags, or clears all when it lists none. Any null
 * argument but szMonitorSection gives FALSE. */
BOOL PUB_CheckLogSwitchFile(const char* szLogSection, const char* szMonitorSection, const char* szPath,
                            PUB_LOG_SWITCH_INFO* pInfo);

/* The stream server's file: "./QXZEPASDK_Log_Switch.xml" with sections SMSLog and SMSPerfmMonitor. Read
 * at the moment of a call, TRUE means the file is in force: the log-file exports are refused with 103, and
 * with bMonitorValid the monitor export too. */
BOOL PUB_ReadLogSwitchFile(PUB_LOG_SWITCH_INFO* pInfo);
/* The housekeeping thread's log switch step after its read (about once a second): a file in force
 * (bInForce) is applied to the core log, with its monitor section when that was accepted; otherwise the
 * core log gets its export settings back. */
void PUB_ApplyLogSwitchFile(BOOL bInForce, const PUB_LOG_SWITCH_INFO* pInfo);

#endif
