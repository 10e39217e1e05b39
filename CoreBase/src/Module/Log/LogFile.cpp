/* The file output of a log service: files named after the moment they were opened, switched at the last
 * line end that fits, renamed without "_w" when full, and the directory kept in bounds by deleting or
 * packing old files (LogArchive.cpp). */
#include "LogFile.h"
#include "LogFileUtil.h"
#include "LogModule.h"

#include "ComInterfaceCoreBase.h"
#include "ZlibAPI.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace Marlo {

using LogFileUtil::CopyField;
using LogFileUtil::LOG_MAX_DIR_ARG;

namespace {

// MakeLogName writes this same ending from its own format text, and the renaming and zip names
// look for it here. If the two drift apart, a full file can no longer be given its final name.
const char* const LOG_OPEN_SUFFIX = "_w.log";

/* Milliseconds tried after the moment of opening when names of that moment are taken. */
const int LOG_NAME_TRIES = 1000;

/* Disk full: the bytes cannot go anywhere else on this disk. */
BOOL IsDiskFull(int iError)
{
    // A used-up quota counts as a full disk, because a next file would meet the same limit.
    return (iError == ENOSPC || iError == EDQUOT) ? TRUE : FALSE;
}

/* szPath with its ending szOld replaced by szNew; false when it does not end so or does not fit. */
BOOL ReplaceEnd(char* szOut, size_t uOut, const char* szPath, const char* szOld, const char* szNew)
{
    if (szOut == nullptr || szPath == nullptr) {
        return FALSE;
    }
    const size_t uLen = strlen(szPath);
    const size_t uOld = strlen(szOld);
    // The lengths are compared first, so the unsigned subtraction cannot wrap when the path is
    // shorter than the ending.
    if (uLen < uOld || strcmp(szPath + uLen - uOld, szOld) != 0) {
        return FALSE;
    }
    // The precision cuts the old ending off while copying: "/a/x_w.log" has 10 characters and
    // "_w.log" 6, so 4 are kept and ".log" makes "/a/x.log".
    const int n = snprintf(szOut, uOut, "%.*s%s", static_cast<int>(uLen - uOld), szPath, szNew);
    // snprintf returns the length it wanted to write, so a result of uOut or more means the text
    // was cut, and a cut path is refused.
    return (n > 0 && static_cast<size_t>(n) < uOut && n <= LOGFILE_PATH_MAX) ? TRUE : FALSE;
}

// Gathers the plain file names for InitLogDir. pUser has to be the vector of strings that was
// handed to VDL_ListDir.
int DirEntry(const char* szName, int bDir, void* pUser)
{
    if (!bDir) {
        static_cast<std::vector<std::string>*>(pUser)->emplace_back(szName);
    }
    return 0;
}

} // namespace

/* ------------------------------------------------------------------ names */

BOOL LogFile_IsLogName(const char* szName, const char* szPrefix, const char* szExt)
{
    if (szName == nullptr || szPrefix == nullptr || szExt == nullptr) {
        return FALSE;
    }
    const size_t uLen = strlen(szName);
    const size_t uPrefix = strlen(szPrefix);
    const size_t uExt = strlen(szExt);
    // At least four characters must follow the prefix, the length of the ".log" and ".zip" that
    // InitLogDir asks for.
    if (uLen < uPrefix + 4 || uLen >= LOGFILE_NAME_MAX || strncmp(szName, szPrefix, uPrefix) != 0) {
        return FALSE;
    }
    // strstr finds the first match, so the extension may occur once only: "a.log" passes and
    // "a.log.log" does not. A name ending in "_w.log" passes too, so files left open by an earlier
    // run count towards the limits.
    const char* pExt = strstr(szName, szExt);
    return (pExt != nullptr && static_cast<size_t>(pExt - szName) + uExt == uLen) ? TRUE : FALSE;
}

// The zero-padded, fixed-width fields make text order equal to time order, which the sorted lists
// rely on: 07:08:09.010 ends the name as "_070809010_w.log". No separator is put in, so szDir must
// already end with '/'.
BOOL LogFile_MakeLogName(char* szOut, size_t uOut, const char* szDir, const char* szPrefix, const VDL_LOCAL_TIME* pTime)
{
    if (szOut == nullptr || szDir == nullptr || szPrefix == nullptr || pTime == nullptr) {
        return FALSE;
    }
    const int n =
        snprintf(szOut, uOut, "%s%s%04d%02d%02d_%02d%02d%02d%03d_w%s", szDir, szPrefix, pTime->iYear, pTime->iMonth,
                 pTime->iDay, pTime->iHour, pTime->iMinute, pTime->iSecond, pTime->iMilliSecond, ".log");
    return (n > 0 && static_cast<size_t>(n) < uOut && n <= LOGFILE_PATH_MAX) ? TRUE : FALSE;
}

// Fails for a path that does not end in "_w.log", so a file that already has its final name is not
// renamed again.
BOOL LogFile_MakeFinalName(char* szOut, size_t uOut, const char* szPath)
{
    return ReplaceEnd(szOut, uOut, szPath, LOG_OPEN_SUFFIX, ".log");
}

// The longer ending is tried first. With ".log" first, "x_w.log" would become "x_w.zip" instead of
// "x.zip".
BOOL LogFile_MakeZipName(char* szOut, size_t uOut, const char* szLogPath)
{
    return (ReplaceEnd(szOut, uOut, szLogPath, LOG_OPEN_SUFFIX, ".zip") ||
            ReplaceEnd(szOut, uOut, szLogPath, ".log", ".zip"))
               ? TRUE
               : FALSE;
}

int LogFile_FindLineEnd(const char* pData, DWORD dwLen)
{
    if (pData == nullptr) {
        return -1;
    }
    // i stays one above the index it tests, so the unsigned counter can stop at 0 without
    // wrapping, and a length of 0 gives -1. For "ab\ncd" with length 5 the result is 2.
    for (DWORD i = dwLen; i > 0; --i) {
        if (pData[i - 1] == '\n') {
            return static_cast<int>(i - 1);
        }
    }
    return -1;
}

/* ------------------------------------------------------------------ settings */

BOOL CLogService::IsZipUsable()
{
    CZlibAPI* pZlib = GetZlibAPI();
    // The order matters: the pointer is tested before it is used, and the version is compared only
    // once the library reports itself loaded.
    return (pZlib != nullptr && pZlib->IsLoaded() && pZlib->CompareVersion()) ? TRUE : FALSE;
}

// Switches the file output on or off under the file lock. Switching on opens no file yet:
// InitLogDir only prepares the directory and the lists, and the first write creates the file.
BOOL CLogService::SetLogToFile(BOOL bOn, const char* szDir, DWORD dwSize, int iMode)
{
    if (!m_bValid) {
        return FALSE;
    }
    if (!bOn) {
        VDL_Guard file(&m_csFileLock);
        CloseLogFile();
        m_iFileMode = LOGMODULE_FILE_MODE_NONE;
        return TRUE;
    }
    /* Asked before the file lock: loading zlib takes the core control's lock and may log. */
    const BOOL bZipFine = IsZipUsable();
    VDL_Guard file(&m_csFileLock);
    // InitLogDir reads m_iFileMode, so the new mode has to be set before the call and is put back
    // when the directory is refused.
    const int iPrevMode = m_iFileMode;
    m_bZipFine = bZipFine;
    m_iFileMode = iMode;
    if (!InitLogDir(szDir, dwSize)) {
        m_iFileMode = iPrevMode;
        return FALSE;
    }
    return TRUE;
}

// The caller holds the file lock. The work runs from checks that can fail to changes of state, and
// the output flag is set last.
BOOL CLogService::InitLogDir(const char* szDir, DWORD dwSize)
{
    char szFormatted[LOGMODULE_DIR_LEN];
    if (szDir == nullptr || szDir[0] == '\0') {
        CopyField(szFormatted, LOGMODULE_DEFAULT_DIR);
    } else {
        if (strlen(szDir) > static_cast<size_t>(LOG_MAX_DIR_ARG)) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        LogFileUtil::FormatDirPath(szFormatted, szDir);
    }
    VDL_MakeDir(szFormatted);
    // The lists serve only deleting and packing. When files are neither deleted nor packed, the
    // directory need not be read at all.
    const BOOL bKeepLists = (m_iFileMode == LOGMODULE_FILE_MODE_COVER || m_bZipFine) ? TRUE : FALSE;
    std::vector<std::string> vecNames;
    try {
        /* Read before anything changes, so that a directory that cannot be read leaves the output as it was. */
        if (bKeepLists && VDL_ListDir(szFormatted, DirEntry, &vecNames) != 0) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        // The open file still belongs to the old directory. It is only marked here, and the next
        // WriteLogFile closes it. CloseLogFile empties the stored directory, so switching on again
        // after it counts as a change as well.
        if (strcmp(szFormatted, m_szLogDir) != 0) {
            m_bDirChanged = TRUE;
            m_vecLogFiles.clear();
            m_vecZipFiles.clear();
        }
        CopyField(m_szLogDir, szFormatted);
        m_dwMaxFileSize = dwSize != 0 ? dwSize : LOGMODULE_DEFAULT_FILE_SIZE;
        if (bKeepLists) {
            // The merge works on copies and is swapped in at the end, so running out of memory
            // halfway leaves the member lists whole.
            std::vector<std::string> vecLogs(m_vecLogFiles);
            std::vector<std::string> vecZips(m_vecZipFiles);
            for (const std::string& strName : vecNames) {
                const std::string strPath = std::string(m_szLogDir) + strName;
                // A path over the limit is left out of the lists, so it is neither counted nor
                // deleted.
                if (strPath.size() > LOGFILE_PATH_MAX) {
                    continue;
                }
                if (LogFile_IsLogName(strName.c_str(), m_szPrefix, ".log")) {
                    vecLogs.push_back(strPath);
                } else if (LogFile_IsLogName(strName.c_str(), m_szPrefix, ".zip")) {
                    vecZips.push_back(strPath);
                }
            }
            /* Names carry their time stamp: in path order the oldest comes first. */
            for (std::vector<std::string>* pList : {&vecLogs, &vecZips}) {
                std::sort(pList->begin(), pList->end());
                // A file can come both from the old list and from the directory. Counted twice, it
                // would make the limits strike too early; unique needs the sorting before it.
                pList->erase(std::unique(pList->begin(), pList->end()), pList->end());
            }
            m_vecLogFiles.swap(vecLogs);
            m_vecZipFiles.swap(vecZips);
            CheckLogFileNum();
        } else {
            m_vecLogFiles.clear();
            m_vecZipFiles.clear();
        }
    } catch (...) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // Writers look at this flag before they take the lock, so it is raised only when the
    // directory, size and lists are in place.
    m_bFileOutput.store(TRUE);
    return TRUE;
}

BOOL CLogService::CloseLogFile()
{
    // exchange lets the closing run once per switching on, while the lists are emptied on each
    // call. The file is closed without a rename and so keeps its "_w".
    if (m_bFileOutput.exchange(FALSE)) {
        CloseOpenFile();
        m_szLogDir[0] = '\0';
        m_dwMaxFileSize = 0;
    }
    m_vecLogFiles.clear();
    m_vecZipFiles.clear();
    return TRUE;
}

/* ------------------------------------------------------------------ limits */

BOOL CLogService::CheckLogFileNum()
{
    // A setting of 0 means the default: 10 files kept, and packing once there are more than 50.
    const DWORD dwKept = m_wReservedNum != 0 ? m_wReservedNum : 10;
    const DWORD dwTrigger = m_wCompressNum != 0 ? m_wCompressNum : 50;
    if (m_iFileMode == LOGMODULE_FILE_MODE_COVER) {
        if (m_bZipFine) {
            m_dwZipTrigger = dwTrigger;
            m_dwZipReserved = dwKept;
        } else {
            m_dwLogFileReserved = dwKept;
        }
    } else if (m_iFileMode == LOGMODULE_FILE_MODE_NOCOVER) {
        // In this mode no archive is ever dropped, and log files leave the list only by being
        // packed.
        m_dwZipReserved = LOGFILE_KEEP_ALL;
        if (m_bZipFine) {
            m_dwZipTrigger = dwTrigger;
        } else {
            m_dwLogFileReserved = LOGFILE_KEEP_ALL;
        }
    } else {
        return FALSE;
    }
    // Each round must shorten the list, otherwise the loop ends, so files that can be neither
    // packed nor deleted cannot keep it running. With 10 kept, no zlib and 11 files, one round
    // deletes the oldest and the next finds 10 and stops.
    for (;;) {
        const size_t uLimit = m_bZipFine ? m_dwZipTrigger : m_dwLogFileReserved;
        const size_t uBefore = m_vecLogFiles.size();
        if (uBefore <= uLimit) {
            break;
        }
        BOOL bDone = FALSE;
        if (m_bZipFine) {
            bDone = ZipLogFiles();
        }
        // Deleting steps in when packing failed or is not possible. It goes down to
        // m_dwLogFileReserved, not to the packing trigger.
        if (!bDone && m_iFileMode == LOGMODULE_FILE_MODE_COVER) {
            DeleteLogFiles();
        }
        if (m_vecLogFiles.size() >= uBefore) {
            break;
        }
    }
    if (m_iFileMode == LOGMODULE_FILE_MODE_COVER) {
        DeleteZipFiles();
    }
    return TRUE;
}

BOOL CLogService::IsOpenFile(const std::string& strPath) const
{
    // m_szCurFileName outlives the closing of its file, so the handle has to be tested as well.
    return (m_hFile != VDL_INVALID_FILE && strPath == m_szCurFileName) ? TRUE : FALSE;
}

void CLogService::DeleteLogFiles()
{
    /* The file being written is never deleted, wherever it sorts. */
    size_t i = 0;
    // Erasing moves the next entry to index i, so i advances only past the open file. With 2 kept
    // and a, b, c listed while a is open, b is deleted and a and c remain.
    while (m_vecLogFiles.size() > m_dwLogFileReserved && i < m_vecLogFiles.size()) {
        if (IsOpenFile(m_vecLogFiles[i])) {
            i++;
            continue;
        }
        // The entry leaves the list whatever the deletion returned, so a file that cannot be
        // removed does not hold up the loop.
        VDL_DeleteFile(m_vecLogFiles[i].c_str());
        m_vecLogFiles.erase(m_vecLogFiles.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void CLogService::DeleteZipFiles()
{
    // The list is sorted by path, so the front is the oldest archive.
    while (m_vecZipFiles.size() > m_dwZipReserved) {
        VDL_DeleteFile(m_vecZipFiles.front().c_str());
        m_vecZipFiles.erase(m_vecZipFiles.begin());
    }
}

/* ------------------------------------------------------------------ writing */

BOOL CLogService::WriteLogFile(const char* pData, DWORD dwLen)
{
    if (!m_bFileOutput.load() || pData == nullptr || dwLen == 0) {
        return FALSE;
    }
    VDL_Guard file(&m_csFileLock);
    // Tested again under the lock, because the output may have been switched off while this thread
    // waited for it.
    if (!m_bFileOutput.load()) {
        return FALSE;
    }
    if (m_bDirChanged) {
        m_bDirChanged = FALSE;
        CloseOpenFile();
    }
    if (m_hFile == VDL_INVALID_FILE && !CreateLogFile()) {
        return FALSE;
    }
    if (m_hFile == VDL_INVALID_FILE) {
        /* The header callback switched the output off. */
        return FALSE;
    }
    /* A new file's header goes in whole, however small the maximum. */
    if (!m_bWritingHeader) {
        const INT64 i64Size = VDL_GetFileSize(m_hFile);
        const UINT64 u64Size = i64Size > 0 ? static_cast<UINT64>(i64Size) : 0;
        const DWORD dwMax = m_dwMaxFileSize != 0 ? m_dwMaxFileSize : LOGMODULE_DEFAULT_FILE_SIZE;
        // The sum is made in 64 bits and so cannot wrap. A file may reach the maximum exactly: at
        // 90 of 100 bytes, 10 more still fit and 11 cause a switch.
        if (u64Size + dwLen > dwMax) {
            // pData and dwLen go in by reference and come back past the lines that still fitted
            // into the old file.
            if (!SwitchLogFile(pData, dwLen, u64Size)) {
                CloseOpenFile();
                return FALSE;
            }
            if (m_hFile == VDL_INVALID_FILE) {
                return FALSE;
            }
        }
    }
    if (dwLen == 0) {
        return TRUE;
    }
    return VDL_WriteFile(m_hFile, pData, static_cast<int>(dwLen)) == static_cast<int>(dwLen) ? TRUE : FALSE;
}

BOOL CLogService::SwitchLogFile(const char*& pData, DWORD& dwLen, UINT64 u64Size)
{
    const DWORD dwMax = m_dwMaxFileSize != 0 ? m_dwMaxFileSize : LOGMODULE_DEFAULT_FILE_SIZE;
    const UINT64 u64Room = u64Size >= dwMax ? 0 : dwMax - u64Size;
    const DWORD dwLook = u64Room < dwLen ? static_cast<DWORD>(u64Room) : dwLen;
    // Only whole lines go into the remaining room. With 90 of 100 bytes used and
    // "abcd\r\nefgh\r\n" to write, the last line end within 10 bytes is at index 5, so 6 bytes
    // finish the old file and 6 open the next.
    const int iEnd = LogFile_FindLineEnd(pData, dwLook);
    if (iEnd >= 0) {
        const DWORD dwHead = static_cast<DWORD>(iEnd) + 1;
        if (VDL_WriteFile(m_hFile, pData, static_cast<int>(dwHead)) == static_cast<int>(dwHead)) {
            pData += dwHead;
            dwLen -= dwHead;
        } else if (IsDiskFull(VDL_GetSystemLastError())) {
            return FALSE;
        }
        /* Otherwise the lines that did not go in stay with the rest and go into the next file. */
    }
    // The order is fixed: RenameLogFile works on m_szCurFileName, which CreateLogFile overwrites,
    // and the limits are checked last so that the new file is counted.
    CloseOpenFile();
    RenameLogFile();
    if (!CreateLogFile()) {
        return FALSE;
    }
    CheckLogFileNum();
    return TRUE;
}

BOOL CLogService::CreateLogFile()
{
    if (!m_bFileOutput.load()) {
        return FALSE;
    }
    // WriteLogFile already holds this lock when it calls here, so the lock must allow the same
    // thread to take it again.
    VDL_Guard file(&m_csFileLock);
    if (m_hFile != VDL_INVALID_FILE) {
        return FALSE;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    INT64 i64Ms = static_cast<INT64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    /* Names sort in the order the files were made, also when files come faster than one a millisecond. */
    if (i64Ms < m_i64NextNameMs) {
        i64Ms = m_i64NextNameMs;
    }
    char szName[LOGMODULE_DIR_LEN];
    char szFinal[LOGMODULE_DIR_LEN];
    VDL_FILE_T hFile = VDL_INVALID_FILE;
    /* A file of an earlier moment's name, open or finished, is never reused: the next free
     * millisecond names the new one. Appending keeps even a file made in between whole. */
    for (int iTry = 0; iTry < LOG_NAME_TRIES; ++iTry, ++i64Ms) {
        // Worked out anew on each try, as the added milliseconds can carry into the next second:
        // 1999 is second 1 with 999, 2000 is second 2 with 000.
        const time_t tSec = static_cast<time_t>(i64Ms / 1000);
        struct tm stTm;
        if (localtime_r(&tSec, &stTm) == nullptr) {
            return FALSE;
        }
        const VDL_LOCAL_TIME stTime = {stTm.tm_year + 1900,
                                       stTm.tm_mon + 1,
                                       stTm.tm_mday,
                                       stTm.tm_hour,
                                       stTm.tm_min,
                                       stTm.tm_sec,
                                       static_cast<int>(i64Ms % 1000),
                                       stTm.tm_wday};
        if (!LogFile_MakeLogName(szName, sizeof(szName), m_szLogDir, m_szPrefix, &stTime) ||
            !LogFile_MakeFinalName(szFinal, sizeof(szFinal), szName)) {
            return FALSE;
        }
        if (VDL_AccessFile(szName) == 0 || VDL_AccessFile(szFinal) == 0) {
            continue;
        }
        hFile = VDL_OpenFile(szName, VDL_FILE_WRITE | VDL_FILE_CREATE | VDL_FILE_APPEND);
        if (hFile == VDL_INVALID_FILE) {
            return FALSE;
        }
        // A file that appeared between the check and the opening already has content; it is closed
        // untouched and the next millisecond is tried.
        if (VDL_GetFileSize(hFile) == 0) {
            break;
        }
        VDL_CloseFile(hFile);
        hFile = VDL_INVALID_FILE;
    }
    if (hFile == VDL_INVALID_FILE) {
        return FALSE;
    }
    m_hFile = hFile;
    m_i64NextNameMs = i64Ms + 1;
    CopyField(m_szCurFileName, szName);
    if (m_iFileMode == LOGMODULE_FILE_MODE_COVER || m_bZipFine) {
        try {
            // When memory runs out the file is still used; it is just missing from the list and so
            // not counted.
            m_vecLogFiles.emplace_back(szName);
        } catch (...) {
        }
    }
    m_dwLogIndex++;
    // Comes last because the header goes through WriteLogFile, which needs the handle in place.
    // The callback may switch the output off, so callers look at m_hFile again after a TRUE.
    WriteLogFileHeader();
    return TRUE;
}

void CLogService::WriteLogFileHeader()
{
    // The file lock is held all through the header, so no other thread's line can slip past the
    // size check while this is set.
    m_bWritingHeader = TRUE;
    if (m_szHeader[0] != '\0') {
        WriteLogFile(m_szHeader, static_cast<DWORD>(strlen(m_szHeader)));
    }
    if (m_fnHeaderCallBack != nullptr) {
        m_fnHeaderCallBack(m_pHeaderUser);
    }
    m_bWritingHeader = FALSE;
}

void CLogService::RenameLogFile()
{
    char szNew[LOGMODULE_DIR_LEN];
    if (!LogFile_MakeFinalName(szNew, sizeof(szNew), m_szCurFileName)) {
        return;
    }
    /* A rename replaces what it moves onto: a file of that name is kept, and this one keeps "_w". */
    if (VDL_AccessFile(szNew) == 0 || VDL_RenameFile(m_szCurFileName, szNew) != 0) {
        VDL_OutputDebug("CLogService::RenameLogFile---rename Failed");
        return;
    }
    // The list has to follow the rename, otherwise a later deletion would aim at the old name and
    // leave the file on the disk.
    for (std::string& strName : m_vecLogFiles) {
        if (strName == m_szCurFileName) {
            strName = szNew;
        }
    }
    CopyField(m_szCurFileName, szNew);
}

void CLogService::CloseOpenFile()
{
    // m_szCurFileName is left as it is, because RenameLogFile needs it after the closing.
    if (m_hFile != VDL_INVALID_FILE) {
        VDL_CloseFile(m_hFile);
        m_hFile = VDL_INVALID_FILE;
    }
}

} // namespace Marlo
