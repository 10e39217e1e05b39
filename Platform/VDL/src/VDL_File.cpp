/* Files and directories over POSIX descriptors. Writes go straight to the kernel (no buffer of
 * our own), so a flush has nothing left to hand over. */
#include "VDL.h"
#include "VDL_Internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <new>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using vdl_internal::FailWith;

namespace {

// Implements file and directory calls on POSIX descriptors. An open file is a heap object holding
// its descriptor; VDL_OpenFile creates it, the other handle calls reach the descriptor through
// FdOf, and VDL_CloseFile frees both. Bad arguments are refused with EINVAL before any system
// call, and other failures generally leave the system's errno for the caller. Reads and writes
// loop over partial transfers and signals, so callers needn't repeat them.
struct FileObject {
    int fd;
};

int FdOf(VDL_FILE_T hFile)
{
    // Any value other than VDL_INVALID_FILE is dereferenced, so the handle must come from
    // VDL_OpenFile and not be closed yet.
    return hFile == VDL_INVALID_FILE ? -1 : static_cast<FileObject*>(hFile)->fd;
}

bool IsDirectory(const char* szPath)
{
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one; a missing path or a
    // dangling link gives false.
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

namespace vdl_internal {

int WriteAll(int fd, const void* pBuf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        // The kernel may accept less than asked: with len 10 and a first write of 4, the next
        // starts at byte 4 with 6 left. An error after that returns VDL_ERROR, without saying that
        // 4 bytes were already written.
        ssize_t n = write(fd, static_cast<const char*>(pBuf) + done, len - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return VDL_ERROR;
        }
        done += (size_t)n;
    }
    return (int)done;
}

} // namespace vdl_internal

extern "C" {

VDL_FILE_T VDL_OpenFile(const char* szPath, int iFlags)
{
    if (szPath == nullptr || szPath[0] == '\0') {
        errno = EINVAL;
        return VDL_INVALID_FILE;
    }
    bool bRead = (iFlags & VDL_FILE_READ) != 0;
    // Append implies writing, so it works without the write flag.
    bool bWrite = (iFlags & (VDL_FILE_WRITE | VDL_FILE_APPEND)) != 0;
    int iOpen;
    if (bRead && bWrite) {
        iOpen = O_RDWR;
    } else if (bWrite) {
        iOpen = O_WRONLY;
    } else if (bRead) {
        iOpen = O_RDONLY;
    } else {
        errno = EINVAL;
        return VDL_INVALID_FILE;
    }
    if (iFlags & VDL_FILE_CREATE) {
        iOpen |= O_CREAT;
    }
    if (iFlags & VDL_FILE_APPEND) {
        iOpen |= O_APPEND;
    }
    // Truncation is dropped for a read-only open, because POSIX leaves O_TRUNC with O_RDONLY
    // undefined.
    if ((iFlags & VDL_FILE_TRUNCATE) && bWrite) {
        iOpen |= O_TRUNC;
    }
    // Allocated before open, so running out of memory can't leave a descriptor open or a file
    // already created or truncated.
    FileObject* pObj = new (std::nothrow) FileObject;
    if (pObj == nullptr) {
        errno = ENOMEM;
        return VDL_INVALID_FILE;
    }
    do {
        // O_CLOEXEC keeps the descriptor from passing to programs started by exec. The mode
        // matters only when a file is created, and the umask still applies.
        pObj->fd = open(szPath, iOpen | O_CLOEXEC, 0644);
    } while (pObj->fd < 0 && errno == EINTR);
    if (pObj->fd < 0) {
        // Saved because delete may change errno, and the caller needs the reason open failed.
        int iErr = errno;
        delete pObj;
        errno = iErr;
        return VDL_INVALID_FILE;
    }
    return pObj;
}

int VDL_ReadFile(VDL_FILE_T hFile, void* pBuf, int iLen)
{
    int fd = FdOf(hFile);
    if (fd < 0 || pBuf == nullptr || iLen < 0) {
        return FailWith(EINVAL);
    }
    int iDone = 0;
    while (iDone < iLen) {
        ssize_t n = read(fd, static_cast<char*>(pBuf) + iDone, (size_t)(iLen - iDone));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return VDL_ERROR;
        }
        // End of file ends the loop with a short count: asking for 100 bytes with 30 left returns
        // 30, and the next call returns 0.
        if (n == 0) {
            break;
        }
        iDone += (int)n;
    }
    return iDone;
}

int VDL_WriteFile(VDL_FILE_T hFile, const void* pBuf, int iLen)
{
    int fd = FdOf(hFile);
    if (fd < 0 || pBuf == nullptr || iLen < 0) {
        return FailWith(EINVAL);
    }
    return vdl_internal::WriteAll(fd, pBuf, (size_t)iLen);
}

INT64 VDL_SeekFile(VDL_FILE_T hFile, INT64 i64Offset, int iWhence)
{
    int fd = FdOf(hFile);
    // An iWhence outside 0, 1 and 2 becomes -1, which the check below rejects.
    int iNative = iWhence == 0 ? SEEK_SET : iWhence == 1 ? SEEK_CUR : iWhence == 2 ? SEEK_END : -1;
    if (fd < 0 || iNative < 0) {
        return FailWith(EINVAL);
    }
    off_t off = lseek(fd, (off_t)i64Offset, iNative);
    return off < 0 ? VDL_ERROR : (INT64)off;
}

INT64 VDL_GetFileSize(VDL_FILE_T hFile)
{
    int fd = FdOf(hFile);
    if (fd < 0) {
        return FailWith(EINVAL);
    }
    struct stat st;
    return fstat(fd, &st) == 0 ? (INT64)st.st_size : VDL_ERROR;
}

int VDL_FileFlush(VDL_FILE_T hFile)
{
    // Only checks the handle. VDL_OK doesn't mean the data is on disk, as the kernel may still
    // hold it in its cache.
    return FdOf(hFile) < 0 ? FailWith(EINVAL) : VDL_OK;
}

int VDL_CloseFile(VDL_FILE_T hFile)
{
    int fd = FdOf(hFile);
    if (fd < 0) {
        return FailWith(EINVAL);
    }
    // The descriptor was copied out above, so the object can go first. The handle is dead even
    // when close fails, and must not be closed again.
    delete static_cast<FileObject*>(hFile);
    return close(fd) == 0 ? VDL_OK : VDL_ERROR;
}

int VDL_DeleteFile(const char* szPath)
{
    if (szPath == nullptr) {
        return FailWith(EINVAL);
    }
    return unlink(szPath) == 0 ? VDL_OK : VDL_ERROR;
}

int VDL_RenameFile(const char* szOld, const char* szNew)
{
    if (szOld == nullptr || szNew == nullptr) {
        return FailWith(EINVAL);
    }
    // An existing file at szNew is replaced.
    return rename(szOld, szNew) == 0 ? VDL_OK : VDL_ERROR;
}

int VDL_AccessFile(const char* szPath)
{
    if (szPath == nullptr) {
        return FailWith(EINVAL);
    }
    return access(szPath, F_OK) == 0 ? VDL_OK : VDL_ERROR;
}

int VDL_MakeDir(const char* szPath)
{
    if (szPath == nullptr || szPath[0] == '\0') {
        return FailWith(EINVAL);
    }
    std::string strPath(szPath);
    /* Each prefix ending before a separator, then the whole path. */
    for (size_t pos = 1; pos <= strPath.size(); ++pos) {
        // For "/a/b" this makes "/a" and then "/a/b". Starting at 1 avoids an empty prefix for the
        // leading slash.
        if (pos != strPath.size() && strPath[pos] != '/') {
            continue;
        }
        std::string strPrefix = strPath.substr(0, pos);
        if (mkdir(strPrefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return VDL_ERROR;
        }
    }
    // EEXIST was accepted above, but it also arises when a plain file has that name, so the result
    // is checked to be a directory.
    return IsDirectory(szPath) ? VDL_OK : FailWith(ENOTDIR);
}

int VDL_ListDir(const char* szPath, VDL_DIR_ENTRY fnEntry, void* pUser)
{
    if (szPath == nullptr || fnEntry == nullptr) {
        return FailWith(EINVAL);
    }
    DIR* pDir = opendir(szPath);
    if (pDir == nullptr) {
        return VDL_ERROR;
    }
    std::string strBase(szPath);
    if (strBase.empty() || strBase.back() != '/') {
        strBase += '/';
    }
    while (dirent* pEntry = readdir(pDir)) {
        const char* szName = pEntry->d_name;
        if (strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0) {
            continue;
        }
        bool bDir = pEntry->d_type == DT_DIR;
        // Some filesystems don't report a type, and a link's own type doesn't tell what it points
        // to, so both are resolved with stat on the full path.
        if (pEntry->d_type == DT_UNKNOWN || pEntry->d_type == DT_LNK) {
            bDir = IsDirectory((strBase + szName).c_str());
        }
        // A nonzero return stops the listing, which still counts as VDL_OK. The name belongs to
        // readdir's buffer, so the callback must copy it to keep it.
        if (fnEntry(szName, bDir ? 1 : 0, pUser) != 0) {
            break;
        }
    }
    closedir(pDir);
    return VDL_OK;
}

int VDL_GetCurExePath(char* szOut, DWORD dwOutLen)
{
    if (szOut == nullptr || dwOutLen == 0) {
        return FailWith(EINVAL);
    }
    char szPath[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
    if (n < 0) {
        szOut[0] = '\0';
        return VDL_ERROR;
    }
    // readlink cuts long paths silently, so a completely filled buffer is treated as too long. The
    // output also needs room for the terminator: a 10-character path requires dwOutLen of at least
    // 11.
    if ((size_t)n >= sizeof(szPath) - 1 || (size_t)n >= dwOutLen) {
        szOut[0] = '\0';
        return FailWith(ENAMETOOLONG);
    }
    memcpy(szOut, szPath, (size_t)n);
    // readlink doesn't terminate its result.
    szOut[n] = '\0';
    return VDL_OK;
}

} // extern "C"
