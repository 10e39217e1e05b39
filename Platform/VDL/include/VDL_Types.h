/* Basic fixed-width types shared by the runtime, the core library and the public records.
 * LONG is 32 bits here as on the system's original platform (records depend on it). */
#ifndef VDL_TYPES_H
#define VDL_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef uint64_t QWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Address families as the records carry them. */
#define VDL_AF_INET 2
#define VDL_AF_INET6 23

#if defined(__GNUC__)
#define VDL_EXPORT __attribute__((visibility("default")))
#else
#define VDL_EXPORT
#endif

#endif
