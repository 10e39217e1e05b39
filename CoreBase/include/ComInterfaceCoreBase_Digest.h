/* Digests written as hexadecimal text, and the hexadecimal writer they use. */
#ifndef COM_INTERFACE_CORE_BASE_DIGEST_H
#define COM_INTERFACE_CORE_BASE_DIGEST_H

#include "VDL_Types.h"

/* Characters of a SHA-256 digest written as hexadecimal text, without the terminator. */
#define COREBASE_SHA256_HEX_LEN 64

/* SHA-256 of the data through the process-wide crypto instance, as 64 lower-case hexadecimal
 * characters and a terminator in szOut (at least 65 bytes); 0 when the instance or the digest fails
 * or an argument is missing. */
BOOL CoreBase_StrSHA256Hex(const BYTE* pData, DWORD dwLen, char* szOut);

/* Writes 2 * dwLen hexadecimal characters ("%02X" per byte when bUpper, else "%02x") and a
 * terminator; the caller sizes szOut. Nothing is written for a null argument. */
void CoreBase_HexEncode(const BYTE* pData, DWORD dwLen, BOOL bUpper, char* szOut);

#endif
