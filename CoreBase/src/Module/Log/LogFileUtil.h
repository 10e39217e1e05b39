/* Small helpers the log service's units share: bounded field copies and the directory text of the
 * file output. */
#ifndef LOG_FILE_UTIL_H
#define LOG_FILE_UTIL_H

#include "LogModule.h"

#include <cstring>

namespace Marlo {
namespace LogFileUtil {

/* Longest directory text a setting may give. */
const int LOG_MAX_DIR_ARG = 200;

/* Copies a text into a fixed field when it fits with its terminator. */
template <size_t N>
BOOL CopyField(char (&szField)[N], const char* szText)
{
    const size_t uLen = strlen(szText);
    if (uLen >= N) {
        return FALSE;
    }
    memcpy(szField, szText, uLen + 1);
    return TRUE;
}

/* '\' to '/', a final '/', runs of '/' collapsed. */
inline void FormatDirPath(char (&szOut)[LOGMODULE_DIR_LEN], const char* szDir)
{
    size_t n = 0;
    for (const char* p = szDir; *p != '\0' && n + 2 < sizeof(szOut); ++p) {
        const char c = (*p == '\\') ? '/' : *p;
        if (c == '/' && n > 0 && szOut[n - 1] == '/') {
            continue;
        }
        szOut[n++] = c;
    }
    if (n == 0 || szOut[n - 1] != '/') {
        szOut[n++] = '/';
    }
    szOut[n] = '\0';
}

/* The file-name part of a path (after its last '/'). */
inline const char* FileNamePart(const char* szPath)
{
    const char* p = strrchr(szPath, '/');
    return p != nullptr ? p + 1 : szPath;
}

} // namespace LogFileUtil
} // namespace Marlo

#endif
