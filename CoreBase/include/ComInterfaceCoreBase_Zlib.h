/* The compression and CRC-32 members of the CoreBase_ interface, over the core's zlib binding. */
#ifndef COM_INTERFACE_CORE_BASE_ZLIB_H
#define COM_INTERFACE_CORE_BASE_ZLIB_H

#include "VDL_Types.h"

/* The four need a started core (else -1, last error 3); each answers a length or -1. */
/* zlib's one-call compression (zlib format) of pSrc into pDst. */
int CoreBase_Compress(const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstLen);
/* zlib's one-call decompression. */
int CoreBase_UnCompress(const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstLen);
/* A gzip stream; an output buffer too small fails (last error 43). */
int CoreBase_GzipCompress(const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen);
/* The whole gzip stream in pSrc; its data must fit in pDst. */
int CoreBase_GzipUnCompress(const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen);

/* zlib's CRC-32 of pData continued from dwCrc (0 starts the standard CRC-32) into *pdwCrcOut;
 * 0 when zlib is not loaded. */
BOOL CoreBase_CRC32(DWORD dwCrc, const BYTE* pData, DWORD dwLen, DWORD* pdwCrcOut);
BOOL Interim_CRC32(DWORD dwCrc, const BYTE* pData, DWORD dwLen, DWORD* pdwCrcOut);

#endif
