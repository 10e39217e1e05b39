/* Bounded memory and string operations and the error hook behind VDL_SAFEC_CALL. */
#include "VDL_SafeC.h"

#include <atomic>
#include <string.h>

extern "C" {
// Copies, fills and terminates buffers with explicit size limits and reports failures through a
// replaceable handler. The operations first pass CheckDest, and once the destination is known to
// be usable a later failure still leaves it in a defined state: filled, zeroed or an empty string.
// They only return codes; VDL_SafeC_Report stores a code here and passes errors on to the
// registered handler. The stored code and the handler are shared by all threads.
int32_t __vdl_safec_errno_t = 0;
int32_t __vdl_safec_check_arg_errno_t = 0;
const char* __vdl_safec_str_t = nullptr;
}

namespace {

std::atomic<VDL_SAFEC_ERROR_HANDLER> g_fnHandler{nullptr};

bool Overlaps(const void* pA, QWORD qwLenA, const void* pB, QWORD qwLenB)
{
    uintptr_t a = (uintptr_t)pA;
    uintptr_t b = (uintptr_t)pB;
    // Both ranges exclude their end: 10 bytes at 100 overlap a range at 105, but not one at 110.
    return a < b + qwLenB && b < a + qwLenA;
}

/* The checks shared by every operation; 0 lets it go on. */
int CheckDest(const void* pDest, QWORD qwDestMax)
{
    // Tested before the pointer, so a null destination of size 0 gives ERANGE, not EINVAL. Callers
    // return at once on either, leaving the destination untouched.
    if (qwDestMax == 0 || qwDestMax > VDL_RSIZE_MAX) {
        return VDL_SAFEC_ERANGE;
    }
    if (pDest == nullptr) {
        return VDL_SAFEC_EINVAL;
    }
    return VDL_SAFEC_OK;
}

/* Copies the first qwLen bytes of szSrc and terminates, or resets the destination. */
int CopyString(char* szDest, QWORD qwDestMax, const char* szSrc, QWORD qwLen)
{
    if (qwLen >= qwDestMax) {
        szDest[0] = '\0';
        return VDL_SAFEC_ESNOSPC;
    }
    /* The terminator is written to the destination only; the source is read over qwLen bytes. */
    if (Overlaps(szDest, qwLen + 1, szSrc, qwLen)) {
        szDest[0] = '\0';
        return VDL_SAFEC_ESOVRLP;
    }
    memcpy(szDest, szSrc, qwLen);
    szDest[qwLen] = '\0';
    return VDL_SAFEC_OK;
}

} // namespace

extern "C" {

int VDL_MEMSET_S(void* pDest, QWORD qwDestMax, int iValue, QWORD qwCount)
{
    if (qwDestMax == 0 && qwCount == 0) {
        return VDL_SAFEC_OK;
    }
    int iRet = CheckDest(pDest, qwDestMax);
    if (iRet != VDL_SAFEC_OK) {
        return iRet;
    }
    // Too large a count still fills the whole buffer: size 8 and count 12 set 8 bytes and return
    // ESNOSPC.
    if (qwCount > qwDestMax) {
        memset(pDest, iValue, qwDestMax);
        return VDL_SAFEC_ESNOSPC;
    }
    memset(pDest, iValue, qwCount);
    return VDL_SAFEC_OK;
}

// Once the destination has passed CheckDest, each failure zeroes all qwDestMax bytes, so no stale
// data can be taken for a copy. With overlapping ranges this also wipes the shared part of the
// source.
int VDL_MEMCPY_S(void* pDest, QWORD qwDestMax, const void* pSrc, QWORD qwCount)
{
    int iRet = CheckDest(pDest, qwDestMax);
    if (iRet != VDL_SAFEC_OK) {
        return iRet;
    }
    if (pSrc == nullptr) {
        memset(pDest, 0, qwDestMax);
        return VDL_SAFEC_ESNULLP;
    }
    if (qwCount > qwDestMax) {
        memset(pDest, 0, qwDestMax);
        return VDL_SAFEC_ESNOSPC;
    }
    if (Overlaps(pDest, qwCount, pSrc, qwCount)) {
        memset(pDest, 0, qwDestMax);
        return VDL_SAFEC_ESOVRLP;
    }
    if (qwCount != 0) {
        memcpy(pDest, pSrc, qwCount);
    }
    return VDL_SAFEC_OK;
}

int VDL_STRCPY_S(char* szDest, QWORD qwDestMax, const char* szSrc)
{
    int iRet = CheckDest(szDest, qwDestMax);
    if (iRet != VDL_SAFEC_OK) {
        return iRet;
    }
    if (szSrc == nullptr) {
        szDest[0] = '\0';
        return VDL_SAFEC_ESNULLP;
    }
    // strnlen stops at qwDestMax, which CopyString refuses. With size 4, "abc" has length 3 and
    // fits, while "abcd" gives 4 and fails with ESNOSPC.
    return CopyString(szDest, qwDestMax, szSrc, strnlen(szSrc, qwDestMax));
}

int VDL_STRNCPY_S(char* szDest, QWORD qwDestMax, const char* szSrc, QWORD qwCount)
{
    int iRet = CheckDest(szDest, qwDestMax);
    if (iRet != VDL_SAFEC_OK) {
        return iRet;
    }
    if (qwCount > VDL_RSIZE_MAX) {
        szDest[0] = '\0';
        return VDL_SAFEC_ESNOSPC;
    }
    // Comes before the null check, so a count of 0 gives an empty string even without a source.
    if (qwCount == 0) {
        szDest[0] = '\0';
        return VDL_SAFEC_OK;
    }
    if (szSrc == nullptr) {
        szDest[0] = '\0';
        return VDL_SAFEC_ESNULLP;
    }
    // The source needs no terminator within qwCount bytes. With size 4, "abcdef" and count 3 give
    // "abc"; count 4 leaves no room for the terminator and fails.
    return CopyString(szDest, qwDestMax, szSrc, strnlen(szSrc, qwCount));
}

void __vdl_safec_error_handle(const char* szFile, QWORD qwLine, const char* szFunction, const char* szName,
                              int32_t iErrno)
{
    // Loaded once, so a handler unregistered by another thread between test and call cannot turn
    // into a null call.
    VDL_SAFEC_ERROR_HANDLER fnHandler = g_fnHandler.load(std::memory_order_acquire);
    if (fnHandler != nullptr) {
        fnHandler(szFile, qwLine, szFunction, szName, iErrno);
    }
}

// Returns the previous handler so that a caller can restore it; null switches the reporting off.
VDL_SAFEC_ERROR_HANDLER VDL_SafeC_RegisterErrorHandle(VDL_SAFEC_ERROR_HANDLER fnHandler)
{
    return g_fnHandler.exchange(fnHandler, std::memory_order_acq_rel);
}

int VDL_SafeC_Report(int iCode, const char* szCall, const char* szFile, QWORD qwLine, const char* szFunction)
{
    /* Many threads store here; only the latest value means anything. */
    __atomic_store_n(&__vdl_safec_errno_t, iCode, __ATOMIC_RELAXED);
    if (iCode == VDL_SAFEC_OK) {
        return iCode;
    }
    static const char* const s_aszNames[] = {"VDL_MEMSET_S", "VDL_MEMCPY_S", "VDL_STRCPY_S", "VDL_STRNCPY_S"};
    const char* szName = szCall;
    if (szCall != nullptr) {
        for (const char* szKnown : s_aszNames) {
            size_t len = strlen(szKnown);
            // The character after the name must end it, so a longer name with the same beginning
            // does not match. Without a match the handler gets the whole call text.
            if (strncmp(szCall, szKnown, len) == 0 && (szCall[len] == '(' || szCall[len] == ' ')) {
                szName = szKnown;
                break;
            }
        }
    }
    __vdl_safec_error_handle(szFile, qwLine, szFunction, szName, iCode);
    return iCode;
}

} // extern "C"
