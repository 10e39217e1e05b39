/* Start and stop, errors, time, dynamic libraries, UUIDs, debugger output and randomness. */
#include "VDL.h"
#include "VDL_Internal.h"

#include <atomic>
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

using vdl_internal::FailWith;

namespace {

// Wraps Linux clock, loader, random and error services behind C functions that answer with VDL_
// codes. The functions share no state of their own apart from the start counter, which VDL_InitEx
// raises and VDL_FiniEx lowers. Error causes travel in errno, which VDL_GetLastError translates
// through VDL_MapErrno, so a caller must ask before another call overwrites it. VDL_GetUUID draws
// its bytes from VDL_GetRandomBytes, and VDL_StringFromUUID turns the result into text.
std::atomic<int> g_iInitCount{0};

} // namespace

extern "C" {

int VDL_InitEx(void)
{
    g_iInitCount.fetch_add(1, std::memory_order_acq_rel);
    return VDL_OK;
}

// Takes back one VDL_InitEx. A failed exchange reloads iCount, so the loop retries with the fresh
// value and the counter never drops below zero; a call without a matching start finds 0 and fails
// with EPERM.
int VDL_FiniEx(void)
{
    int iCount = g_iInitCount.load(std::memory_order_acquire);
    while (iCount > 0 && !g_iInitCount.compare_exchange_weak(iCount, iCount - 1, std::memory_order_acq_rel)) {
    }
    return iCount > 0 ? VDL_OK : FailWith(EPERM);
}

int VDL_MapErrno(int iErrno)
{
    switch (iErrno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // The label exists only where the two values differ, since a duplicate case value would not
    // compile.
    case EWOULDBLOCK:
#endif
        return VDL_EWOULDBLOCK;
    case ECONNRESET:
        return VDL_ECONNRESET;
    case ECANCELED:
        return VDL_EABORTED;
    case ETIMEDOUT:
        return VDL_ETIMEDOUT;
    case ECONNREFUSED:
        return VDL_ECONNREFUSED;
    // Codes without a VDL_ counterpart pass through, so the result may be a plain errno value.
    default:
        return iErrno;
    }
}

int VDL_GetSystemLastError(void)
{
    return VDL_MapErrno(errno);
}

int VDL_GetLastError(void)
{
    return VDL_MapErrno(errno);
}

// Milliseconds of the monotonic clock, unaffected by changes of the wall clock: 5 s and 250000000
// ns give 5250. Only differences between two ticks mean anything.
UINT64 VDL_GetTimeTick(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (UINT64)ts.tv_sec * 1000u + (UINT64)(ts.tv_nsec / 1000000L);
}

void VDL_GetLocalTime(VDL_LOCAL_TIME* pTime)
{
    if (pTime == nullptr) {
        return;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmLocal;
    memset(&tmLocal, 0, sizeof(tmLocal));
    time_t tNow = ts.tv_sec;
    localtime_r(&tNow, &tmLocal);
    pTime->iYear = tmLocal.tm_year + 1900;
    pTime->iMonth = tmLocal.tm_mon + 1;
    pTime->iDay = tmLocal.tm_mday;
    pTime->iHour = tmLocal.tm_hour;
    pTime->iMinute = tmLocal.tm_min;
    pTime->iSecond = tmLocal.tm_sec;
    pTime->iMilliSecond = (int)(ts.tv_nsec / 1000000L);
    pTime->iWeekDay = tmLocal.tm_wday;
}

INT64 VDL_GetUTCTimeSec(void)
{
    return (INT64)time(nullptr);
}

void* VDL_LoadDSo(const char* szPath)
{
    if (szPath == nullptr || szPath[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    // RTLD_NOW makes unresolved symbols fail here instead of at their first call; RTLD_LOCAL keeps
    // the library's symbols from resolving those of libraries loaded later.
    void* hDso = dlopen(szPath, RTLD_NOW | RTLD_LOCAL);
    if (hDso == nullptr) {
        errno = ENOENT;
    }
    return hDso;
}

void* VDL_GetDsoSym(void* hDso, const char* szName)
{
    if (hDso == nullptr || szName == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    void* pSym = dlsym(hDso, szName);
    if (pSym == nullptr) {
        errno = ENOENT;
    }
    return pSym;
}

int VDL_UnloadDSo(void* hDso)
{
    if (hDso == nullptr) {
        return FailWith(EINVAL);
    }
    return dlclose(hDso) == 0 ? VDL_OK : FailWith(EINVAL);
}

int VDL_GetDsoPath(void* hDso, char* szOut, DWORD dwOutLen)
{
    if (hDso == nullptr || szOut == nullptr || dwOutLen == 0) {
        return FailWith(EINVAL);
    }
    // Emptied first, so the failures below leave a terminated string behind.
    szOut[0] = '\0';
    struct link_map* pMap = nullptr;
    if (dlinfo(hDso, RTLD_DI_LINKMAP, &pMap) != 0 || pMap == nullptr || pMap->l_name == nullptr) {
        return FailWith(ENOENT);
    }
    size_t len = strlen(pMap->l_name);
    // len leaves out the terminator: a path of 10 characters needs a buffer of 11.
    if (len >= dwOutLen) {
        return FailWith(ENAMETOOLONG);
    }
    memcpy(szOut, pMap->l_name, len + 1);
    return VDL_OK;
}

int VDL_GetCPUNumber(void)
{
    long lCount = sysconf(_SC_NPROCESSORS_ONLN);
    return lCount > 0 ? (int)lCount : 1;
}

int VDL_GetRandomBytes(void* pBuf, size_t len)
{
    if (pBuf == nullptr && len != 0) {
        return FailWith(EINVAL);
    }
    BYTE* pOut = static_cast<BYTE*>(pBuf);
    size_t done = 0;
    while (done < len) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from what has arrived.
        ssize_t got = getrandom(pOut + done, len - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return VDL_ERROR;
        }
        done += (size_t)got;
    }
    return VDL_OK;
}

int VDL_GetUUID(VDL_UUID* pUuid)
{
    if (pUuid == nullptr) {
        return FailWith(EINVAL);
    }
    if (VDL_GetRandomBytes(pUuid->by, sizeof(pUuid->by)) != VDL_OK) {
        return VDL_ERROR;
    }
    /* Random (version 4) UUID of the RFC 4122 variant. */
    pUuid->by[6] = (BYTE)((pUuid->by[6] & 0x0F) | 0x40);
    // The top two bits become 10, so 0xFF turns into 0xBF and this byte prints with a first digit
    // of 8, 9, a or b.
    pUuid->by[8] = (BYTE)((pUuid->by[8] & 0x3F) | 0x80);
    return VDL_OK;
}

int VDL_StringFromUUID(const VDL_UUID* pUuid, char* szOut, DWORD dwOutLen)
{
    // 32 hex digits, 4 hyphens and the terminator make 37.
    if (pUuid == nullptr || szOut == nullptr || dwOutLen < 37) {
        return FailWith(EINVAL);
    }
    const BYTE* b = pUuid->by;
    snprintf(szOut, dwOutLen, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return VDL_OK;
}

void VDL_OutputDebugString(const char* szText)
{
    if (szText == nullptr) {
        return;
    }
    /* One write per text, so lines of concurrent callers do not interleave; the caller's errno
     * is still to be reported after this. */
    int iSavedErrno = errno;
    vdl_internal::WriteAll(STDERR_FILENO, szText, strlen(szText));
    errno = iSavedErrno;
}

void VDL_OutputDebug(const char* szText)
{
    VDL_OutputDebugString(szText);
}

} // extern "C"
