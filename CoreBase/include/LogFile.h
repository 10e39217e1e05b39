/* Names and limits of the log service's files: log files "<dir><prefix>YYYYMMDD_hhmmssmmm_w.log" while
 * written, without "_w" when full, and zip archives named after the oldest log they hold. */
#ifndef LOG_FILE_H
#define LOG_FILE_H

#include "VDL.h"

#include <stddef.h>

/* Longest full path of a log file or archive, without its terminator. */
#define LOGFILE_PATH_MAX 260
/* A directory entry is a log file or archive only when its name is shorter than this. */
#define LOGFILE_NAME_MAX 33
/* "Keep all": the limit of NoCover mode. */
#define LOGFILE_KEEP_ALL 65535u
/* Archives are written in pieces of this size. */
#define LOGFILE_ZIP_PIECE 3145728u

namespace Marlo {

/* A directory entry's name is one of this prefix's files with extension szExt (".log" or ".zip"): it
 * starts with the prefix, its first szExt is its end, it is at least 4 characters longer than the
 * prefix and shorter than LOGFILE_NAME_MAX. */
BOOL LogFile_IsLogName(const char* szName, const char* szPrefix, const char* szExt);
/* The name of a log file opened at pTime, with "_w". */
BOOL LogFile_MakeLogName(char* szOut, size_t uOut, const char* szDir, const char* szPrefix,
                         const VDL_LOCAL_TIME* pTime);
/* A full file's name: "_w.log" at the end becomes ".log". */
BOOL LogFile_MakeFinalName(char* szOut, size_t uOut, const char* szPath);
/* The archive named after a log file: its "_w.log" (or else ".log") ending becomes ".zip". */
BOOL LogFile_MakeZipName(char* szOut, size_t uOut, const char* szLogPath);
/* Index of the last line feed among the first dwLen bytes, -1 when there is none. */
int LogFile_FindLineEnd(const char* pData, DWORD dwLen);

} // namespace Marlo

#endif
