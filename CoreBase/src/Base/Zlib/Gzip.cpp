/* In-memory gzip over the run-time zlib binding; the stream lives on the caller's stack. */
#include "ZlibAPI.h"

#include "ComInterfaceCoreBase.h"

#include <cstring>

namespace Marlo {

namespace {
/* deflateInit2_ / inflateInit2_ only check the major number of this text. */
const char* const GZIP_ZLIB_VERSION = ZLIB_REQUIRED_VERSION;
/* 15 window bits plus 16: the gzip wrapper. */
const int GZIP_WINDOW_BITS = 15 + 16;
const int GZIP_MEM_LEVEL = 8;

BOOL IsGzipArgValid(const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen)
{
    if (pSrc == nullptr || iSrcLen <= 0 || pDst == nullptr || iDstLen <= 0) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return TRUE;
}

int GzipFail(int iError)
{
    CoreBase_SetLastError(iError);
    return ZLIB_GZIP_FAILED;
}
} // namespace

int GzipCompressBy(CZlibAPI* pZlib, const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen)
{
    if (pZlib == nullptr) {
        return ZLIB_GZIP_NO_BINDING;
    }
    if (!IsGzipArgValid(pSrc, iSrcLen, pDst, iDstLen)) {
        return ZLIB_GZIP_FAILED;
    }
    if (!pZlib->HasDeflate()) {
        return GzipFail(NET_LUM_LOAD_ZLIB_ERROR);
    }
    z_stream stStream;
    memset(&stStream, 0, sizeof(stStream));
    if (pZlib->DeflateInit2(&stStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, GZIP_MEM_LEVEL,
                            Z_DEFAULT_STRATEGY, GZIP_ZLIB_VERSION, (int)sizeof(z_stream), Z_STREAM_ERROR) != Z_OK) {
        return GzipFail(NET_LUM_RESOURCE_ERROR);
    }
    stStream.next_in = const_cast<Bytef*>(pSrc);
    stStream.avail_in = (uInt)iSrcLen;
    stStream.next_out = pDst;
    stStream.avail_out = (uInt)iDstLen;

    while (stStream.avail_in > 0 && stStream.total_out < (uLong)iDstLen) {
        if (pZlib->Deflate(&stStream, Z_NO_FLUSH, Z_STREAM_ERROR) != Z_OK) {
            pZlib->DeflateEnd(&stStream, Z_STREAM_ERROR);
            return GzipFail(NET_LUM_RESOURCE_ERROR);
        }
    }
    if (stStream.avail_in > 0) {
        /* The output is full before all input was taken: the stream would be cut. */
        pZlib->DeflateEnd(&stStream, Z_STREAM_ERROR);
        return GzipFail(NET_LUM_BUFFER_FULL_ERROR);
    }
    for (;;) {
        int iRet = pZlib->Deflate(&stStream, Z_FINISH, Z_STREAM_ERROR);
        if (iRet == Z_STREAM_END) {
            break;
        }
        if (iRet != Z_OK) {
            pZlib->DeflateEnd(&stStream, Z_STREAM_ERROR);
            return GzipFail(iRet == Z_BUF_ERROR || stStream.avail_out == 0 ? NET_LUM_BUFFER_FULL_ERROR
                                                                           : NET_LUM_RESOURCE_ERROR);
        }
    }
    if (pZlib->DeflateEnd(&stStream, Z_STREAM_ERROR) != Z_OK) {
        return GzipFail(NET_LUM_RESOURCE_ERROR);
    }
    return (int)stStream.total_out;
}

int GzipUnCompressBy(CZlibAPI* pZlib, const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen)
{
    if (pZlib == nullptr) {
        return ZLIB_GZIP_NO_BINDING;
    }
    if (!IsGzipArgValid(pSrc, iSrcLen, pDst, iDstLen)) {
        return ZLIB_GZIP_FAILED;
    }
    if (!pZlib->HasInflate()) {
        return GzipFail(NET_LUM_LOAD_ZLIB_ERROR);
    }
    z_stream stStream;
    memset(&stStream, 0, sizeof(stStream));
    if (pZlib->InflateInit2(&stStream, GZIP_WINDOW_BITS, GZIP_ZLIB_VERSION, (int)sizeof(z_stream), Z_STREAM_ERROR) !=
        Z_OK) {
        return GzipFail(NET_LUM_RESOURCE_ERROR);
    }
    stStream.next_in = const_cast<Bytef*>(pSrc);
    stStream.avail_in = (uInt)iSrcLen;
    stStream.next_out = pDst;
    stStream.avail_out = (uInt)iDstLen;

    /* The whole stream must be in the input and its data must fit. */
    int iRet = pZlib->Inflate(&stStream, Z_FINISH, Z_STREAM_ERROR);
    int iResult = ZLIB_GZIP_FAILED;
    if (iRet == Z_STREAM_END) {
        iResult = (int)stStream.total_out;
    } else if (iRet == Z_BUF_ERROR && stStream.avail_out == 0) {
        CoreBase_SetLastError(NET_LUM_BUFFER_FULL_ERROR);
    } else {
        CoreBase_SetLastError(iRet == Z_MEM_ERROR ? NET_LUM_RESOURCE_ERROR : NET_LUM_DATA_ERROR);
    }
    pZlib->InflateEnd(&stStream, Z_STREAM_ERROR);
    return iResult;
}

int GzipCompress(const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen)
{
    return GzipCompressBy(GetZlibAPI(), pSrc, iSrcLen, pDst, iDstLen);
}

int GzipUnCompress(const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen)
{
    return GzipUnCompressBy(GetZlibAPI(), pSrc, iSrcLen, pDst, iDstLen);
}

} // namespace Marlo
