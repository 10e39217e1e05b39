/*
 * Forwards compression, gzip and CRC-32 calls to the zlib binding that GetZlibAPI returns. The
 * four compression calls first pass through GetStartedZlib and give -1 when the core is not
 * started, while the CRC calls skip that check. Compress and uncompress share one path that turns
 * zlib's status into a byte count, or into -1 with a last error. The gzip calls only flatten
 * negative results to -1 and set no error of their own here.
 */
#include "ComInterfaceCoreBase_Zlib.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "ZlibAPI.h"

#include <climits>

using Marlo::CZlibAPI;

namespace {
/* What a thin call answers when zlib's entry point is missing; zlib's one-call functions never do. */
const int ZLIB_NO_ENTRY = Z_ERRNO;
const uLong ZLIB_NO_CRC = (uLong)-1;

/* The binding for a compression call of a started core, or null (logged). */
CZlibAPI* GetStartedZlib(const char* szFailedLine)
{
    // A core that is not started is refused without a log line or a last error from here, so the
    // caller sees just the -1.
    if (!GetCoreGlobalCtrl()->IsInit()) {
        return nullptr;
    }
    CZlibAPI* pZlib = Marlo::GetZlibAPI();
    if (pZlib == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szFailedLine);
    }
    return pZlib;
}

/* The length of a one-call result, or -1 with the reason. */
int OneCallResult(int iRet, uLongf uLen)
{
    switch (iRet) {
    case Z_OK:
        // The length is returned as an int, so a result above 2147483647 is reported as a full
        // buffer even though zlib succeeded.
        if (uLen <= (uLongf)INT_MAX) {
            return (int)uLen;
        }
        CoreBase_SetLastError(NET_LUM_BUFFER_FULL_ERROR);
        break;
    // This can be told apart from a real zlib failure because compress and uncompress do not
    // return Z_ERRNO themselves.
    case ZLIB_NO_ENTRY:
        CoreBase_SetLastError(NET_LUM_LOAD_ZLIB_ERROR);
        break;
    case Z_BUF_ERROR:
        CoreBase_SetLastError(NET_LUM_BUFFER_FULL_ERROR);
        break;
    case Z_MEM_ERROR:
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        break;
    default:
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        break;
    }
    return -1;
}

/* Gzip results of the interface: every failure is -1. */
int GzipResult(int iRet)
{
    return iRet >= 0 ? iRet : -1;
}

// Lets OneCall serve both directions, so the two members must keep the same signature. The last
// argument is the value to answer when the entry point is missing.
typedef int (CZlibAPI::*FN_ONE_CALL)(Bytef*, uLongf*, const Bytef*, uLong, int);

/* zlib's compress or uncompress through the binding of a started core. */
int OneCall(FN_ONE_CALL fnCall, const char* szFailedLine, const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstLen)
{
    CZlibAPI* pZlib = GetStartedZlib(szFailedLine);
    if (pZlib == nullptr) {
        return -1;
    }
    // Checked only after the binding, so a core that is not started gives -1 without this error.
    // Zero lengths are passed on to zlib.
    if (pSrc == nullptr || pDst == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    // Goes in as the capacity of pDst and comes back as the number of bytes written, which is why
    // a separate variable is needed.
    uLongf uDstLen = dwDstLen;
    int iRet = (pZlib->*fnCall)(pDst, &uDstLen, pSrc, dwSrcLen, ZLIB_NO_ENTRY);
    return OneCallResult(iRet, uDstLen);
}
} // namespace

int CoreBase_Compress(const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstLen)
{
    return OneCall(&CZlibAPI::Compress, "CoreBase_Compress, GetZlibAPI Failed", pSrc, dwSrcLen, pDst, dwDstLen);
}

int CoreBase_UnCompress(const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstLen)
{
    return OneCall(&CZlibAPI::UnCompress, "CoreBase_UnCompress, GetZlibAPI Failed", pSrc, dwSrcLen, pDst, dwDstLen);
}

int CoreBase_GzipCompress(const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen)
{
    CZlibAPI* pZlib = GetStartedZlib("CoreBase_Compress, GetZlibAPI Failed");
    if (pZlib == nullptr) {
        return -1;
    }
    // Pointers and lengths are handed over unchecked, so judging them is left to GzipCompressBy.
    return GzipResult(Marlo::GzipCompressBy(pZlib, pSrc, iSrcLen, pDst, iDstLen));
}

int CoreBase_GzipUnCompress(const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen)
{
    CZlibAPI* pZlib = GetStartedZlib("CoreBase_UnCompress, GetZlibAPI Failed");
    if (pZlib == nullptr) {
        return -1;
    }
    return GzipResult(Marlo::GzipUnCompressBy(pZlib, pSrc, iSrcLen, pDst, iDstLen));
}

// Works without a started core. dwCrc is the running value: 0 begins a checksum, and passing the
// previous result continues it over the next block.
BOOL Interim_CRC32(DWORD dwCrc, const BYTE* pData, DWORD dwLen, DWORD* pdwCrcOut)
{
    // A null pData is accepted with length 0. On every failure path *pdwCrcOut keeps its old
    // value.
    if (pdwCrcOut == nullptr || (pData == nullptr && dwLen > 0)) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    CZlibAPI* pZlib = Marlo::GetZlibAPI();
    if (pZlib == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_CRC32, GetZlibAPI Failed");
        return FALSE;
    }
    uLong uCrc = pZlib->Crc32(dwCrc, pData, dwLen, ZLIB_NO_CRC);
    // Compared as uLong before the cast to DWORD, because the marker may be wider than 32 bits.
    if (uCrc == ZLIB_NO_CRC) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_CRC32, ZlibCrc32 Failed");
        CoreBase_SetLastError(NET_LUM_LOAD_ZLIB_ERROR);
        return FALSE;
    }
    *pdwCrcOut = (DWORD)uCrc;
    return TRUE;
}

// The same call under another name, so it also works before the core is started.
BOOL CoreBase_CRC32(DWORD dwCrc, const BYTE* pData, DWORD dwLen, DWORD* pdwCrcOut)
{
    return Interim_CRC32(dwCrc, pData, dwLen, pdwCrcOut);
}
