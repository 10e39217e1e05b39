/*
 * Keeps one configured path per dependent library, addressed by index, and loads the library from
 * it on request. The setters fill or re-root the configured path. LoadLib and LoadLibNoLog both
 * end in LoadLibByOrder, which tries the full path, then the bare file name, and for two of the
 * libraries repeats both steps with an older name. After a successful load the path the system
 * reports is stored beside the configured one, for the log. A path has to be set before a load,
 * because an empty entry counts as not configured.
 */
#include "DependLibLoader.h"

#include "ComInterfaceCoreBase.h"
#include "VDL.h"

#include <cstdint>
#include <cstring>

namespace Marlo {

namespace {
// Guards every use of an index on the two path arrays; the valid range is 0 to ENUM_DEPEND_LIB_MAX
// - 1.
inline BOOL IsValidIndex(int iDllIndex)
{
    return iDllIndex >= 0 && iDllIndex < ENUM_DEPEND_LIB_MAX;
}

/* The part of a path after its last "/" or "\". */
const char* FileNamePart(const char* szPath)
{
    // Without a separator the result is szPath itself, which LoadFullPath relies on to recognise a
    // bare name. A path ending in a separator gives an empty string.
    const char* pName = szPath;
    for (const char* p = szPath; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            pName = p + 1;
        }
    }
    return pName;
}

/* Bounded copy: at most uMax characters, always terminated (szDst holds uMax + 1). */
void CopyBounded(char* szDst, const char* szSrc, size_t uMax)
{
    // strnlen stops at uMax, so a longer source is cut: with uMax 3, "abcd" is stored as "abc".
    size_t uLen = strnlen(szSrc, uMax);
    memcpy(szDst, szSrc, uLen);
    szDst[uLen] = '\0';
}

/* A refused argument: the operation's line, error 17. */
BOOL RefuseArgument(const char* szFormat, int iDllIndex, const void* pArg)
{
    // The pointer is narrowed to 32 bits to match %X, so on 64-bit platforms the log shows only
    // its low half.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, szFormat, iDllIndex, (unsigned)(uintptr_t)pArg);
    CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    return FALSE;
}

// Null means the library has no older name, which ends the search in LoadLibByOrder after its
// first pass.
const char* FallbackName(int iDllIndex)
{
    if (iDllIndex == ENUM_DEPEND_LIB_SSLEAY) {
        return DEPEND_LIB_NAME_SSLEAY_OLD;
    }
    if (iDllIndex == ENUM_DEPEND_LIB_LIBEAY) {
        return DEPEND_LIB_NAME_LIBEAY_OLD;
    }
    return nullptr;
}
} // namespace

CDependLibLoader::CDependLibLoader()
{
    // A zero first character marks an entry as not set; GetDllFileName and LoadLibByOrder test for
    // exactly that.
    memset(m_szDllLoadPath, 0, sizeof(m_szDllLoadPath));
    memset(m_szRealLoadPath, 0, sizeof(m_szRealLoadPath));
}

// Handles returned by the load methods are not kept in the object, so destroying it unloads
// nothing.
CDependLibLoader::~CDependLibLoader()
{
    memset(m_szDllLoadPath, 0, sizeof(m_szDllLoadPath));
}

// The result keeps its trailing separator, so callers can append a name directly. For
// "/opt/app/server" the name starts at offset 9, giving "/opt/app/", and dwLen must be at least 10
// to hold the terminator too. An executable path without a directory part is a failure.
BOOL CDependLibLoader::GetExeDir(char* szDir, DWORD dwLen)
{
    char szExe[VDL_MAX_PATH + 1] = {0};
    if (szDir == nullptr || dwLen == 0 || VDL_GetCurExePath(szExe, sizeof(szExe)) != 0) {
        return FALSE;
    }
    const char* pName = FileNamePart(szExe);
    size_t uDir = (size_t)(pName - szExe);
    if (uDir == 0 || uDir >= dwLen) {
        return FALSE;
    }
    memcpy(szDir, szExe, uDir);
    szDir[uDir] = '\0';
    return TRUE;
}

BOOL CDependLibLoader::SetDllLoadPath(int iDllIndex, const char* szPath)
{
    if (!IsValidIndex(iDllIndex) || szPath == nullptr) {
        return RefuseArgument("CDependLibLoader::SetDllLoadPath, Invalid iDllIndex[%d], pPath[0x%X]", iDllIndex,
                              szPath);
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CDependLibLoader::SetDllLoadPath, iDllIndex[%d], pPath[%s]", iDllIndex,
                      szPath);
    CopyBounded(m_szDllLoadPath[iDllIndex], szPath, DEPEND_LIB_PATH_LEN);
    return TRUE;
}

// Replaces the directory of the stored path and keeps its file name: with "./libx.so" stored, the
// directory "/opt\lib" gives "/opt/lib/libx.so". The file name comes from the entry itself, so the
// path has to be set first.
BOOL CDependLibLoader::SetDllLoadDir(int iDllIndex, const char* szDir)
{
    if (!IsValidIndex(iDllIndex) || szDir == nullptr) {
        return RefuseArgument("CDependLibLoader::SetDllLoadDir, Invalid iDllIndex[%d], pDir[0x%X]", iDllIndex, szDir);
    }
    char szNewDir[DEPEND_LIB_PATH_LEN + 2] = {0};
    CopyBounded(szNewDir, szDir, DEPEND_LIB_PATH_LEN);
    size_t uDir = strlen(szNewDir);
    for (size_t i = 0; i < uDir; ++i) {
        if (szNewDir[i] == '\\') {
            szNewDir[i] = '/';
        }
    }
    // An empty directory gets no slash, since that would turn the bare name into a path at the
    // root. A directory that leaves no room for the slash is refused before the stored entry is
    // touched.
    if (uDir > 0 && szNewDir[uDir - 1] != '/') {
        if (uDir >= DEPEND_LIB_PATH_LEN) {
            return RefuseArgument("CDependLibLoader::SetDllLoadDir, Invalid iDllIndex[%d], pDir[0x%X]", iDllIndex,
                                  szDir);
        }
        szNewDir[uDir++] = '/';
        szNewDir[uDir] = '\0';
    }
    char szFileName[DEPEND_LIB_PATH_LEN + 1] = {0};
    CopyBounded(szFileName, FileNamePart(m_szDllLoadPath[iDllIndex]), DEPEND_LIB_PATH_LEN);

    // Built in a local buffer because the file name is read from the entry that is about to be
    // cleared. The lengths below limit directory and name together to DEPEND_LIB_PATH_LEN - 1
    // characters.
    char szPath[DEPEND_LIB_PATH_LEN] = {0};
    size_t uName = strlen(szFileName);
    size_t uRoom = sizeof(szPath) - 1;
    size_t uCopyDir = uDir < uRoom ? uDir : uRoom;
    memcpy(szPath, szNewDir, uCopyDir);
    size_t uCopyName = uName < uRoom - uCopyDir ? uName : uRoom - uCopyDir;
    memcpy(szPath + uCopyDir, szFileName, uCopyName);
    szPath[uCopyDir + uCopyName] = '\0';

    memset(m_szDllLoadPath[iDllIndex], 0, sizeof(m_szDllLoadPath[iDllIndex]));
    memcpy(m_szDllLoadPath[iDllIndex], szPath, uCopyDir + uCopyName);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CDependLibLoader::SetDllLoadDir, iDllIndex[%d], pDir[%s], Path[%s]",
                      iDllIndex, szNewDir, m_szDllLoadPath[iDllIndex]);
    return TRUE;
}

BOOL CDependLibLoader::GetDllLoadPath(int iDllIndex, char* szPath, DWORD dwLen)
{
    if (!IsValidIndex(iDllIndex) || szPath == nullptr || dwLen == 0) {
        return RefuseArgument("CDependLibLoader::GetDllLoadPath, Invalid iDllIndex[%d], pPath[0x%X]", iDllIndex,
                              szPath);
    }
    // dwLen counts the terminator, so a buffer of 10 receives at most 9 characters; a longer path
    // is cut and the call still returns TRUE.
    size_t uMax = dwLen - 1 < DEPEND_LIB_PATH_LEN ? dwLen - 1 : DEPEND_LIB_PATH_LEN;
    CopyBounded(szPath, m_szDllLoadPath[iDllIndex], uMax);
    return TRUE;
}

BOOL CDependLibLoader::GetDllFileName(int iDllIndex, char* szFileName, DWORD dwLen)
{
    if (!IsValidIndex(iDllIndex) || szFileName == nullptr || dwLen == 0) {
        return RefuseArgument("CDependLibLoader::GetDllFileName, Invalid iDllIndex[%d], pFileName[0x%X]", iDllIndex,
                              szFileName);
    }
    if (m_szDllLoadPath[iDllIndex][0] == '\0') {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CDependLibLoader::GetDllFileName, Empty Path, iDllIndex[%d]", iDllIndex);
        return FALSE;
    }
    size_t uMax = dwLen - 1 < DEPEND_LIB_PATH_LEN ? dwLen - 1 : DEPEND_LIB_PATH_LEN;
    CopyBounded(szFileName, FileNamePart(m_szDllLoadPath[iDllIndex]), uMax);
    return TRUE;
}

void* CDependLibLoader::LoadDSo(const char* szPath)
{
    if (szPath == nullptr) {
        return nullptr;
    }
    void* hDso = VDL_LoadDSo(szPath);
    if (hDso == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CDependLibLoader::LoadDSo, syserror[%d], pPath[%s]",
                          CoreBase_GetSysLastError(), szPath);
    }
    return hDso;
}

/* A path with a directory part that is not absolute is taken from the executable's directory, so a
 * library is never picked up from the working directory. */
void* CDependLibLoader::LoadFullPath(const char* szPath, BOOL bLog)
{
    const char* pLoad = szPath;
    char szResolved[DEPEND_LIB_PATH_LEN + 1] = {0};
    // Absolute paths and bare names pass through unchanged; only something like "libs/a.so" is
    // resolved.
    if (szPath[0] != '/' && FileNamePart(szPath) != szPath) {
        const char* pRel = szPath;
        // Repeated "./" prefixes are dropped, so "././libs/a.so" becomes "libs/a.so". A leading
        // "../" stays and is joined to the executable's directory as it is.
        while (pRel[0] == '.' && (pRel[1] == '/' || pRel[1] == '\\')) {
            pRel += 2;
        }
        char szExeDir[DEPEND_LIB_PATH_LEN + 1] = {0};
        // The sum may equal DEPEND_LIB_PATH_LEN because szResolved has one more byte for the
        // terminator. If the path does not fit, no load is attempted.
        if (!GetExeDir(szExeDir, sizeof(szExeDir)) || strlen(szExeDir) + strlen(pRel) > DEPEND_LIB_PATH_LEN) {
            return nullptr;
        }
        strcpy(szResolved, szExeDir);
        strcat(szResolved, pRel);
        pLoad = szResolved;
    }
    return bLog ? LoadDSo(pLoad) : VDL_LoadDSo(pLoad);
}

// Returns the handle of the first attempt that succeeds, or null. bLog selects whether the
// messages for the single steps are written; the order of attempts is the same either way.
void* CDependLibLoader::LoadLibByOrder(int iDllIndex, BOOL bLog)
{
    if (!IsValidIndex(iDllIndex)) {
        if (bLog) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CDependLibLoader::LoadLib, Invalid iDllIndex[%d]", iDllIndex);
        }
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return nullptr;
    }
    if (m_szDllLoadPath[iDllIndex][0] == '\0') {
        if (bLog) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CDependLibLoader::LoadLib, Path is NULL, iDllIndex[%d]", iDllIndex);
        }
        return nullptr;
    }
    char szFileName[DEPEND_LIB_PATH_LEN + 1] = {0};
    if (!GetDllFileName(iDllIndex, szFileName)) {
        if (bLog) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CDependLibLoader::LoadLib, GetDllFileName Failed, iDllIndex[%d], m_szDllLoadPath[%s]",
                              iDllIndex, m_szDllLoadPath[iDllIndex]);
        }
        return nullptr;
    }
    char szFullPath[DEPEND_LIB_PATH_LEN + 1] = {0};
    // A working copy, since the second pass overwrites it while the configured path must stay as
    // set.
    CopyBounded(szFullPath, m_szDllLoadPath[iDllIndex], DEPEND_LIB_PATH_LEN);

    void* hDso = nullptr;
    // Pass 0 uses the configured path and name; pass 1 runs only if both its attempts failed and
    // an older name exists, looking for that name beside the executable first.
    for (int iPass = 0; iPass < 2 && hDso == nullptr; ++iPass) {
        if (iPass == 1) {
            const char* szFallback = FallbackName(iDllIndex);
            char szExeDir[DEPEND_LIB_PATH_LEN + 1] = {0};
            if (szFallback == nullptr) {
                break;
            }
            CopyBounded(szFileName, szFallback, DEPEND_LIB_PATH_LEN);
            if (!GetExeDir(szExeDir, sizeof(szExeDir)) || strlen(szExeDir) + strlen(szFallback) > DEPEND_LIB_PATH_LEN) {
                // An empty full path skips the first step of this pass, but the bare older name is
                // still tried below.
                szFullPath[0] = '\0';
            } else {
                strcpy(szFullPath, szExeDir);
                strcat(szFullPath, szFallback);
            }
        }
        hDso = szFullPath[0] != '\0' ? LoadFullPath(szFullPath, bLog) : nullptr;
        if (hDso != nullptr) {
            if (bLog) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                                  "CDependLibLoader::LoadLib, Load Step1 SUCC, iDllIndex[%d], szFullPath[%s]",
                                  iDllIndex, szFullPath);
            }
            break;
        }
        if (bLog) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CDependLibLoader::LoadLib, Load Step1 Failed, iDllIndex[%d], szFullPath[%s]", iDllIndex,
                              szFullPath);
        }
        // The name carries no directory here, so where it is looked for is left to VDL_LoadDSo.
        hDso = bLog ? LoadDSo(szFileName) : VDL_LoadDSo(szFileName);
        if (hDso != nullptr) {
            if (bLog) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                                  "CDependLibLoader::LoadLib, Load Step3 SUCC, iDllIndex[%d], szFileName[%s]",
                                  iDllIndex, szFileName);
            }
            break;
        }
        if (bLog) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CDependLibLoader::LoadLib, Load Step3 Failed, iDllIndex[%d], szFileName[%s]", iDllIndex,
                              szFileName);
        }
    }

    if (hDso == nullptr) {
        if (bLog) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CDependLibLoader::LoadLib, Failed, iDllIndex[%d], m_szRealLoadPath[%s]", iDllIndex,
                              m_szRealLoadPath[iDllIndex]);
        }
        return nullptr;
    }
    char szReal[DEPEND_LIB_PATH_LEN + 1] = {0};
    // Failing to get the real path does not fail the load: the handle is still returned and the
    // entry keeps its earlier value.
    if (VDL_GetDsoPath(hDso, szReal, sizeof(szReal)) == 0) {
        memset(m_szRealLoadPath[iDllIndex], 0, sizeof(m_szRealLoadPath[iDllIndex]));
        CopyBounded(m_szRealLoadPath[iDllIndex], szReal, DEPEND_LIB_PATH_LEN);
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_DBG,
            "CDependLibLoader::LoadLib, VDL_LoadDSo SUCC, iDllIndex[%d], m_szDllLoadPath[%s], m_szRealLoadPath[%s]",
            iDllIndex, m_szDllLoadPath[iDllIndex], m_szRealLoadPath[iDllIndex]);
    }
    return hDso;
}

void* CDependLibLoader::LoadLib(int iDllIndex)
{
    return LoadLibByOrder(iDllIndex, TRUE);
}

void* CDependLibLoader::LoadLibNoLog(int iDllIndex)
{
    return LoadLibByOrder(iDllIndex, FALSE);
}

// The real path prints as empty until a load of this index has succeeded and reported one.
void CDependLibLoader::PrintDllLoadPath(int iDllIndex)
{
    if (!IsValidIndex(iDllIndex)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CDependLibLoader::LoadLib, Invalid iDllIndex[%d]", iDllIndex);
        return;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "CDependLibLoader::PrintDllLoadPath, iDllIndex[%d], m_szDllLoadPath[%s], m_szRealLoadPath[%s]",
                      iDllIndex, m_szDllLoadPath[iDllIndex], m_szRealLoadPath[iDllIndex]);
}

// Returns the number of entries printed, which includes libraries with no path set or not loaded.
int CDependLibLoader::PrintAllDllLoadPath()
{
    for (int i = 0; i < ENUM_DEPEND_LIB_MAX; ++i) {
        PrintDllLoadPath(i);
    }
    return ENUM_DEPEND_LIB_MAX;
}

} // namespace Marlo
