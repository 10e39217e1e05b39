/* Path and directory helpers. */
#include "Utils.h"

#include <cstring>

namespace {

// Longest directory prefix in characters; the buffer built from it adds one for the terminator.
const size_t MAX_PREFIX_LEN = 259;

// Accepts both slash kinds and returns null when there is none. szPath must not be null.
const char* LastSeparator(const char* szPath)
{
    const char* pLast = NULL;
    for (const char* p = szPath; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            pLast = p;
        }
    }
    return pLast;
}

} // namespace

// Cuts the executable's path after its last separator, which is kept: "/opt/app/run" becomes
// "/opt/app/". On a failed query the buffer is all zero.
BOOL Utils_GetCurExeDir(char* szBuf, DWORD dwLen)
{
    if (szBuf == NULL || dwLen < 2) {
        return FALSE;
    }
    memset(szBuf, 0, dwLen);
    if (VDL_GetCurExePath(szBuf, dwLen) != 0) {
        memset(szBuf, 0, dwLen);
        return FALSE;
    }
    szBuf[dwLen - 1] = '\0';
    const char* pSep = LastSeparator(szBuf);
    if (pSep != NULL) {
        size_t dwKeep = (size_t)(pSep - szBuf) + 1;
        memset(szBuf + dwKeep, 0, dwLen - dwKeep);
    }
    return TRUE;
}

// Turns backslashes into slashes in place, then adds or cuts one trailing slash as bAddTail says.
// When the buffer has no room for the added slash the path stays without it and the result is
// still TRUE.
BOOL Utils_ReplaceBlackSlash(char* szPath, int iBufLen, BOOL bAddTail)
{
    // The last byte of the buffer must be zero; this keeps the strlen below inside iBufLen.
    if (szPath == NULL || iBufLen < 2 || szPath[iBufLen - 1] != '\0') {
        return FALSE;
    }
    size_t len = strlen(szPath);
    for (size_t i = 0; i < len; ++i) {
        if (szPath[i] == '\\') {
            szPath[i] = '/';
        }
    }
    BOOL bEndsInSlash = (len > 0 && szPath[len - 1] == '/') ? TRUE : FALSE;
    if (bAddTail) {
        // Needs room for the slash and the terminator: with length 6, the buffer must have at
        // least 8 bytes.
        if (!bEndsInSlash && len + 2 <= (size_t)iBufLen) {
            szPath[len] = '/';
            szPath[len + 1] = '\0';
        }
    } else if (bEndsInSlash) {
        szPath[len - 1] = '\0';
    }
    return TRUE;
}

// No buffer size is passed, so the caller must leave one spare byte behind the terminator for the
// added slash. An empty path stays empty.
void Utils_FormatDirPath(char* szPath)
{
    if (szPath == NULL || szPath[0] == '\0') {
        return;
    }
    size_t len = strlen(szPath);
    for (size_t i = 0; i < len; ++i) {
        if (szPath[i] == '\\') {
            szPath[i] = '/';
        }
    }
    if (szPath[len - 1] != '/') {
        szPath[len] = '/';
        szPath[len + 1] = '\0';
    }
}

// Creates each level in turn: "/a/b" is first rewritten in place to "/a/b/", then "/a" and "/a/b"
// are made. TRUE does not prove that the directories exist, because the single results are
// ignored.
BOOL Utils_MakeDirs(char* szPath)
{
    if (szPath == NULL) {
        return FALSE;
    }
    Utils_FormatDirPath(szPath);
    size_t len = strlen(szPath);
    // Starts at 1 so that a leading slash does not produce an empty prefix.
    for (size_t i = 1; i < len; ++i) {
        if (szPath[i] != '/') {
            continue;
        }
        if (i > MAX_PREFIX_LEN) {
            break;
        }
        char szPrefix[MAX_PREFIX_LEN + 1] = {0};
        memcpy(szPrefix, szPath, i);
        // A step that fails (the directory exists) is not a failure of the whole.
        (void)VDL_MakeDir(szPrefix);
    }
    return TRUE;
}

// Collapses runs of slashes, "a///b" to "a/b". The caller's buffer must be at least
// UTILS_DOUBLE_SLASH_BUF_LEN bytes, because that whole size is cleared before the copy back.
void Utils_RemoveDoubleSlash(char* szPath)
{
    if (szPath == NULL) {
        return;
    }
    char szTmp[UTILS_DOUBLE_SLASH_BUF_LEN] = {0};
    size_t len = strnlen(szPath, UTILS_DOUBLE_SLASH_BUF_LEN - 1);
    size_t j = 0;
    for (size_t i = 0; i < len; ++i) {
        if (szPath[i] == '/' && j > 0 && szTmp[j - 1] == '/') {
            continue;
        }
        szTmp[j++] = szPath[i];
    }
    memset(szPath, 0, UTILS_DOUBLE_SLASH_BUF_LEN);
    memcpy(szPath, szTmp, j);
}

const char* Utils_GetFileName(const char* szPath)
{
    if (szPath == NULL) {
        return NULL;
    }
    const char* pSep = LastSeparator(szPath);
    return (pSep != NULL) ? pSep + 1 : szPath;
}

// Unlike Utils_GetFileName, the separator stays in the result: "/a/b.txt" gives "/b.txt". szOut
// needs up to VDL_MAX_PATH bytes, terminator included.
BOOL Utils_SplitFileName(const char* szPath, char* szOut)
{
    if (szPath == NULL || szOut == NULL) {
        return FALSE;
    }
    size_t len = strnlen(szPath, VDL_MAX_PATH);
    if (len == 0 || len >= VDL_MAX_PATH) {
        return FALSE;
    }
    const char* pSep = LastSeparator(szPath);
    const char* pFrom = (pSep != NULL) ? pSep : szPath;
    size_t dwCopy = len - (size_t)(pFrom - szPath);
    memcpy(szOut, pFrom, dwCopy);
    szOut[dwCopy] = '\0';
    return TRUE;
}

// Looks at no more than dwLen characters of szText, so the text need not be terminated within
// them. An empty or null szFind matches at the start.
const char* Utils_StrNStr(const char* szText, const char* szFind, DWORD dwLen)
{
    if (szText == NULL) {
        return NULL;
    }
    if (szFind == NULL || szFind[0] == '\0') {
        return szText;
    }
    size_t dwText = strnlen(szText, dwLen);
    size_t dwFind = strlen(szFind);
    if (dwFind > dwText) {
        return NULL;
    }
    // The whole match must lie inside the bounded text, which keeps memcmp from reading past it.
    for (size_t i = 0; i + dwFind <= dwText; ++i) {
        if (memcmp(szText + i, szFind, dwFind) == 0) {
            return szText + i;
        }
    }
    return NULL;
}
