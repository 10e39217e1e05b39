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

int GzipFail(int iError)
{
    CoreBase_SetLastError(iError);
    return ZLIB_GZIP_FAILED;
}

/* 0 when the call can go ahead, else its result. */
int CheckGzipCall(CZlibAPI* pZlib, const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen, BOOL bHasEntries)
{
    if (pZlib == nullptr) {
        return ZLIB_GZIP_NO_BINDING;
    }
    if (pSrc == nullptr || iSrcLen <= 0 || pDst == nullptr || iDstLen <= 0) {
        return GzipFail(NET_LUM_PARAM_ERROR);
    }
    if (!bHasEntries) {
        return GzipFail(NET_LUM_LOAD_ZLIB_ERROR);
    }
    return 0;
}

/* The buffers go in before the init: zlib reads next_in and avail_in there. */
void PrepareStream(z_stream* pStream, const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen)
{
    memset(pStream, 0, sizeof(*pStream));
    pStream->next_in = const_cast<Bytef*>(pSrc);
    pStream->avail_in = (uInt)iSrcLen;
    pStream->next_out = pDst;
    pStream->avail_out = (uInt)iDstLen;
}
} // namespace

int GzipCompressBy(CZlibAPI* pZlib, const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen)
{
    int iCheck = CheckGzipCall(pZlib, pSrc, iSrcLen, pDst, iDstLen, pZlib != nullptr && pZlib->HasDeflate());
    if (iCheck != 0) {
        return iCheck;
    }
    z_stream stStream;
    PrepareStream(&stStream, pSrc, iSrcLen, pDst, iDstLen);
    if (pZlib->DeflateInit2(&stStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, GZIP_MEM_LEVEL,
                            Z_DEFAULT_STRATEGY, GZIP_ZLIB_VERSION, (int)sizeof(z_stream), Z_STREAM_ERROR) != Z_OK) {
        return GzipFail(NET_LUM_RESOURCE_ERROR);
    }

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
    int iCheck = CheckGzipCall(pZlib, pSrc, iSrcLen, pDst, iDstLen, pZlib != nullptr && pZlib->HasInflate());
    if (iCheck != 0) {
        return iCheck;
    }
    z_stream stStream;
    PrepareStream(&stStream, pSrc, iSrcLen, pDst, iDstLen);
    if (pZlib->InflateInit2(&stStream, GZIP_WINDOW_BITS, GZIP_ZLIB_VERSION, (int)sizeof(z_stream), Z_STREAM_ERROR) !=
        Z_OK) {
        return GzipFail(NET_LUM_RESOURCE_ERROR);
    }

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
