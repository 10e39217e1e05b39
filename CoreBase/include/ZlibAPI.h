/* The binding of zlib, loaded at run time as dependent library 3: the library handle, its entry points,
 * the version check, thin calls that answer a caller's default when an entry point is missing, and the
 * in-memory gzip compressor and decompressor on top of them. zlib.h is included for its types only:
 * nothing here links against zlib. */
#ifndef ZLIB_API_H
#define ZLIB_API_H

#include "VDL_Types.h"

#include <zlib.h>

#include <atomic>

/* The oldest zlib the log archiver accepts. */
#define ZLIB_REQUIRED_VERSION "1.2.13"
/* Characters kept of the loaded zlib's version text, terminator included. */
#define ZLIB_VERSION_TEXT_LEN 256
#define ZLIB_PATH_TEXT_LEN 260

/* Results of the gzip functions besides a length. */
#define ZLIB_GZIP_FAILED (-1)
#define ZLIB_GZIP_NO_BINDING (-102)

namespace Marlo {

class CZlibAPI {
public:
    CZlibAPI();
    ~CZlibAPI();
    CZlibAPI(const CZlibAPI&) = delete;
    CZlibAPI& operator=(const CZlibAPI&) = delete;

    /* 1 when zlib is loaded; otherwise loads it, 0 with last error 161 when that fails. */
    BOOL LoadZlib();
    /* The same without log lines, for the quiet retries on every later use. */
    BOOL LoadZlibNoLog();
    /* Looks up the entry points in the loaded library; 0 when nothing is loaded. */
    BOOL LoadAPI();
    BOOL IsLoaded() const { return m_hZlibCom.load(std::memory_order_acquire) != nullptr; }

    /* 1 when the loaded zlib is at least ZLIB_REQUIRED_VERSION, compared as numbers. */
    BOOL CompareVersion();
    /* The binding's version line: raw into the log file (bRaw 1) or as a debug line. */
    void PrintZlibInfo(BOOL bRaw);
    /* 1 when all eleven entry points exist. */
    BOOL CheckAllFunction();

    const char* GetCurZlibVersion() const;
    const char* GetCurZlibPath() const { return m_szCurZlibPath; }

    /* Dotted version texts compared number by number ("1.10" is newer than "1.2.13"); a missing part
     * counts as 0 and each part ends at its first character that is not a digit. <0, 0 or >0. */
    static int CompareVersionText(const char* szVersion, const char* szRequired);

    /* ---- thin calls: the entry point's result, or the default when it is missing ---- */
    uLong Crc32(uLong uCrc, const Bytef* pBuf, uInt uLen, uLong uDefault);
    int Deflate(z_streamp pStream, int iFlush, int iDefault);
    int DeflateEnd(z_streamp pStream, int iDefault);
    int DeflateInit2(z_streamp pStream, int iLevel, int iMethod, int iWindowBits, int iMemLevel, int iStrategy,
                     const char* szVersion, int iStreamSize, int iDefault);
    const z_crc_t* GetCrcTable(const z_crc_t* pDefault);
    int Inflate(z_streamp pStream, int iFlush, int iDefault);
    int InflateEnd(z_streamp pStream, int iDefault);
    int InflateInit2(z_streamp pStream, int iWindowBits, const char* szVersion, int iStreamSize, int iDefault);
    int Compress(Bytef* pDst, uLongf* pDstLen, const Bytef* pSrc, uLong uSrcLen, int iDefault);
    int UnCompress(Bytef* pDst, uLongf* pDstLen, const Bytef* pSrc, uLong uSrcLen, int iDefault);
    const char* ZlibVersion(const char* szDefault);

    /* True when the entry points the gzip compressor / decompressor need exist. */
    BOOL HasDeflate() const;
    BOOL HasInflate() const;

private:
    BOOL Load(BOOL bLog);
    void LookUpAll(void* hLib);
    /* Stores zlibVersion()'s text once; false when there is no such entry point. */
    BOOL StoreVersion();
    void ClearAPI();

    typedef decltype(&::crc32) FN_CRC32;
    typedef decltype(&::deflateEnd) FN_DEFLATEEND;
    typedef decltype(&::deflate) FN_DEFLATE;
    typedef decltype(&::deflateInit2_) FN_DEFLATEINIT2;
    typedef decltype(&::get_crc_table) FN_GETCRCTABLE;
    typedef decltype(&::zlibVersion) FN_ZLIBVERSION;
    typedef decltype(&::inflateEnd) FN_INFLATEEND;
    typedef decltype(&::inflate) FN_INFLATE;
    typedef decltype(&::inflateInit2_) FN_INFLATEINIT2;
    typedef decltype(&::compress) FN_COMPRESS;
    typedef decltype(&::uncompress) FN_UNCOMPRESS;

    char m_szCurZlibVersion[ZLIB_VERSION_TEXT_LEN];
    char m_szCurZlibPath[ZLIB_PATH_TEXT_LEN];
    /* Published after the entry points, so a reader that sees it sees them. */
    std::atomic<void*> m_hZlibCom;
    std::atomic<BOOL> m_bVersionStored;

    std::atomic<FN_CRC32> m_fnCrc32;
    std::atomic<FN_DEFLATEEND> m_fnDeflateEnd;
    std::atomic<FN_DEFLATE> m_fnDeflate;
    std::atomic<FN_DEFLATEINIT2> m_fnDeflateInit2;
    std::atomic<FN_GETCRCTABLE> m_fnGetCrcTable;
    std::atomic<FN_ZLIBVERSION> m_fnZlibVersion;
    std::atomic<FN_INFLATEEND> m_fnInflateEnd;
    std::atomic<FN_INFLATE> m_fnInflate;
    std::atomic<FN_INFLATEINIT2> m_fnInflateInit2;
    std::atomic<FN_COMPRESS> m_fnCompress;
    std::atomic<FN_UNCOMPRESS> m_fnUnCompress;
};

/* The core control's binding (created and loaded on first use), or null. */
CZlibAPI* GetZlibAPI();

/* gzip stream of pSrc into pDst: its length; -1 on failure (an output that does not fit included,
 * last error 43); -102 when there is no binding. */
int GzipCompress(const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen);
/* The whole gzip stream pSrc decompressed into pDst: its length; -1 on failure; -102 without binding. */
int GzipUnCompress(const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen);

/* The same over a given binding (null: -102). */
int GzipCompressBy(CZlibAPI* pZlib, const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen);
int GzipUnCompressBy(CZlibAPI* pZlib, const BYTE* pSrc, int iSrcLen, BYTE* pDst, int iDstLen);

} // namespace Marlo

#endif
