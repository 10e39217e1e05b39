/* Bounded memory and string operations with a process-wide error hook.
 * Every operation takes the destination and its size in bytes first and answers a code:
 *   0   success
 *   22  the destination pointer is null
 *   34  the destination size is 0 or above VDL_RSIZE_MAX (nothing written)
 *   150 the source is null; the destination was reset
 *   162 the data does not fit; the destination was reset (VDL_MEMSET_S: filled to its full size)
 *   182 source and destination overlap; the destination was reset
 * "Reset" means zero-filled over its size for the memory copy, and an empty string for the
 * string copies. */
#ifndef VDL_SAFEC_H
#define VDL_SAFEC_H

#include "VDL_Types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VDL_RSIZE_MAX ((QWORD)2147483647)

#define VDL_SAFEC_OK 0
#define VDL_SAFEC_EINVAL 22
#define VDL_SAFEC_ERANGE 34
#define VDL_SAFEC_ESNULLP (22 + 128)
#define VDL_SAFEC_ESNOSPC (34 + 128)
#define VDL_SAFEC_ESOVRLP (54 + 128)

int VDL_MEMSET_S(void* pDest, QWORD qwDestMax, int iValue, QWORD qwCount);
int VDL_MEMCPY_S(void* pDest, QWORD qwDestMax, const void* pSrc, QWORD qwCount);
int VDL_STRCPY_S(char* szDest, QWORD qwDestMax, const char* szSrc);
int VDL_STRNCPY_S(char* szDest, QWORD qwDestMax, const char* szSrc, QWORD qwCount);

/* Result of the latest bounded operation made through VDL_SAFEC_CALL (any thread). */
extern VDL_EXPORT int32_t __vdl_safec_errno_t;
extern VDL_EXPORT int32_t __vdl_safec_check_arg_errno_t;
extern VDL_EXPORT const char* __vdl_safec_str_t;

typedef void (*VDL_SAFEC_ERROR_HANDLER)(const char* szFile, QWORD qwLine, const char* szFunction, const char* szName,
                                        int32_t iErrno);

/* Hands the report to the registered handler; without one it does nothing. */
VDL_EXPORT void __vdl_safec_error_handle(const char* szFile, QWORD qwLine, const char* szFunction, const char* szName,
                                         int32_t iErrno);
/* Registers the process-wide handler (null removes it); answers the previous one. */
VDL_SAFEC_ERROR_HANDLER VDL_SafeC_RegisterErrorHandle(VDL_SAFEC_ERROR_HANDLER fnHandler);

/* Stores the code of one call site and reports a nonzero code; answers the code.
 * szCall is the call's text: a text beginning with an operation's name reports that name. */
int VDL_SafeC_Report(int iCode, const char* szCall, const char* szFile, QWORD qwLine, const char* szFunction);

#ifdef __cplusplus
}
#endif

/* One line per bounded operation: VDL_SAFEC_CALL(VDL_MEMCPY_S(dst, sizeof dst, src, n));
 * a failure is reported and the caller carries on (the code is the macro's value). */
#define VDL_SAFEC_CALL(call) VDL_SafeC_Report((call), #call, __FILE__, (QWORD)__LINE__, __func__)

#endif
