/*
 * Binds zlib at run time: the library is loaded once, its entry points go into atomic slots, and
 * each wrapper calls through its slot or returns the default its caller supplied. Loading runs
 * under the zlib core mutex and fills the slots before the handle is stored, so a load has to
 * succeed before the wrappers give anything but defaults. The version text is copied once under
 * the same mutex and then read without it, guarded by a stored flag. Version checks compare the
 * numeric parts of the library's own text with the required one.
 */
#include "ZlibAPI.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "DependLibLoader.h"
#include "LogModule.h"

#include <cstdio>
#include <cstring>

namespace Marlo {

namespace {
/* The INF line of a too-old zlib is written once per process. */
std::atomic<int> s_iOldVersionReported{0};

// A symbol that is not found leaves null in its slot, and the wrappers turn that into their
// default. The release store pairs with the acquire loads there.
template <typename FN>
void LookUp(std::atomic<FN>& fnSlot, void* hLib, const char* szName)
{
    fnSlot.store(reinterpret_cast<FN>(VDL_GetDsoSym(hLib, szName)), std::memory_order_release);
}

/* Reads one decimal part of a version text; moves past it and its '.'. */
unsigned long ReadVersionPart(const char*& p)
{
    // Stops adding digits once the value has nine of them: the largest result is 999999999, which
    // fits a 32-bit unsigned long. Further digits are skipped, so the pointer still reaches the
    // end of the part.
    unsigned long uValue = 0;
    while (*p >= '0' && *p <= '9') {
        if (uValue < 100000000UL) {
            uValue = uValue * 10 + (unsigned long)(*p - '0');
        }
        ++p;
    }
    if (*p == '.') {
        ++p;
    } else {
        /* Anything else ends the numbers ("1.3.0.1-motley"). */
        while (*p != '\0') {
            ++p;
        }
    }
    return uValue;
}
} // namespace

CZlibAPI::CZlibAPI()
    : m_hZlibCom(nullptr), m_bVersionStored(FALSE), m_fnCrc32(nullptr), m_fnDeflateEnd(nullptr), m_fnDeflate(nullptr),
      m_fnDeflateInit2(nullptr), m_fnGetCrcTable(nullptr), m_fnZlibVersion(nullptr), m_fnInflateEnd(nullptr),
      m_fnInflate(nullptr), m_fnInflateInit2(nullptr), m_fnCompress(nullptr), m_fnUnCompress(nullptr)
{
    memset(m_szCurZlibVersion, 0, sizeof(m_szCurZlibVersion));
    memset(m_szCurZlibPath, 0, sizeof(m_szCurZlibPath));
}

// With the slots emptied, a wrapper called on this object finds null and falls back to its
// default.
CZlibAPI::~CZlibAPI()
{
    /* The library stays mapped for the rest of the process. */
    m_hZlibCom.store(nullptr);
    ClearAPI();
}

// Slots are cleared one by one, not as a unit, so a concurrent reader can see some entries gone
// and others still set.
void CZlibAPI::ClearAPI()
{
    m_fnCrc32.store(nullptr);
    m_fnDeflateEnd.store(nullptr);
    m_fnDeflate.store(nullptr);
    m_fnDeflateInit2.store(nullptr);
    m_fnGetCrcTable.store(nullptr);
    m_fnZlibVersion.store(nullptr);
    m_fnInflateEnd.store(nullptr);
    m_fnInflate.store(nullptr);
    m_fnInflateInit2.store(nullptr);
    m_fnCompress.store(nullptr);
    m_fnUnCompress.store(nullptr);
}

BOOL CZlibAPI::LoadZlib()
{
    return Load(TRUE);
}

BOOL CZlibAPI::LoadZlibNoLog()
{
    return Load(FALSE);
}

// Returns at once when already loaded, else takes the mutex and tests the handle again, because
// another thread may have finished the load while this one waited. With bLog FALSE the quiet
// loader is used and no error line is written, but the last error is set all the same.
BOOL CZlibAPI::Load(BOOL bLog)
{
    if (IsLoaded()) {
        return TRUE;
    }
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    VDL_Guard guard(pCtrl->CoreMutex(ENUM_CORE_MUTEX_ZLIB_LIB));
    if (!guard.IsLocked()) {
        CoreBase_SetLastError(NET_LUM_LOAD_ZLIB_ERROR);
        return FALSE;
    }
    BOOL bRet = TRUE;
    // This second test keeps two racing threads from both loading the library.
    if (m_hZlibCom.load() == nullptr) {
        void* hLib =
            bLog ? pCtrl->LoadDependLib(ENUM_DEPEND_LIB_ZLIB) : pCtrl->LoadDependLibNoLog(ENUM_DEPEND_LIB_ZLIB);
        if (hLib == nullptr) {
            if (bLog) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZlibAPI::LoadZlib, LoadDSo BASE_DLL_ZLIB Failed, syserror[%d]",
                                  CoreBase_GetSysLastError());
            }
            CoreBase_SetLastError(NET_LUM_LOAD_ZLIB_ERROR);
            bRet = FALSE;
        } else {
            /* The entry points are looked up before the handle is published. */
            LookUpAll(hLib);
            m_hZlibCom.store(hLib, std::memory_order_release);
        }
    }
    return bRet;
}

// Repeats the symbol lookup on a handle that Load has already stored. It neither loads the library
// nor takes the mutex, and a single missing symbol does not make it return FALSE.
BOOL CZlibAPI::LoadAPI()
{
    void* hLib = m_hZlibCom.load(std::memory_order_relaxed);
    if (hLib == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZlibAPI::LoadAPI, m_hZlibCom[%d]", (int)(intptr_t)hLib);
        return FALSE;
    }
    LookUpAll(hLib);
    return TRUE;
}

// The names must match zlib's exports exactly. deflateInit2_ and inflateInit2_ carry the
// underscore because the plain names are macros in zlib.h, not functions.
void CZlibAPI::LookUpAll(void* hLib)
{
    LookUp(m_fnCrc32, hLib, "crc32");
    LookUp(m_fnDeflateEnd, hLib, "deflateEnd");
    LookUp(m_fnDeflate, hLib, "deflate");
    LookUp(m_fnDeflateInit2, hLib, "deflateInit2_");
    LookUp(m_fnGetCrcTable, hLib, "get_crc_table");
    LookUp(m_fnZlibVersion, hLib, "zlibVersion");
    LookUp(m_fnInflateEnd, hLib, "inflateEnd");
    LookUp(m_fnInflate, hLib, "inflate");
    LookUp(m_fnInflateInit2, hLib, "inflateInit2_");
    LookUp(m_fnCompress, hLib, "compress");
    LookUp(m_fnUnCompress, hLib, "uncompress");
}

// Compares part by part as numbers, so "1.2.11" is later than "1.2.3" although a plain text
// comparison would say otherwise. A text that runs out first supplies zeros, which makes "1.3"
// equal to "1.3.0". Null counts as an empty text.
int CZlibAPI::CompareVersionText(const char* szVersion, const char* szRequired)
{
    const char* p = szVersion != nullptr ? szVersion : "";
    const char* q = szRequired != nullptr ? szRequired : "";
    // Every turn moves each unfinished text past a part or to its end, so the loop ends even for
    // text without digits.
    while (*p != '\0' || *q != '\0') {
        unsigned long uHave = ReadVersionPart(p);
        unsigned long uWant = ReadVersionPart(q);
        if (uHave != uWant) {
            return uHave < uWant ? -1 : 1;
        }
    }
    return 0;
}

// Copies the library's version text once. TRUE means the copy exists, whether made now or earlier;
// FALSE means no entry point, no lock or a null text, and a later call can try again.
BOOL CZlibAPI::StoreVersion()
{
    FN_ZLIBVERSION fnVersion = m_fnZlibVersion.load(std::memory_order_acquire);
    if (fnVersion == nullptr) {
        return FALSE;
    }
    if (m_bVersionStored.load(std::memory_order_acquire)) {
        return TRUE;
    }
    /* Several threads may check the version at once: one of them stores it. */
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    VDL_Guard guard(pCtrl->CoreMutex(ENUM_CORE_MUTEX_ZLIB_LIB));
    if (!guard.IsLocked()) {
        return FALSE;
    }
    if (!m_bVersionStored.load()) {
        const char* szVersion = fnVersion();
        if (szVersion != nullptr) {
            // The constructor zeroed the buffer and the copy leaves out its last byte, so a longer
            // text is cut but stays terminated.
            strncpy(m_szCurZlibVersion, szVersion, sizeof(m_szCurZlibVersion) - 1);
            // Set after the text is complete: a reader that sees the flag with an acquire load
            // also sees the whole text, which is not rewritten afterwards.
            m_bVersionStored.store(TRUE, std::memory_order_release);
        }
    }
    return m_bVersionStored.load(std::memory_order_acquire);
}

const char* CZlibAPI::GetCurZlibVersion() const
{
    return m_bVersionStored.load(std::memory_order_acquire) ? m_szCurZlibVersion : "";
}

// The verdict comes from the library's live answer, so a failed StoreVersion only empties the
// stored version in the log line. FALSE covers both a missing entry point, which is not logged,
// and a version that is too old.
BOOL CZlibAPI::CompareVersion()
{
    FN_ZLIBVERSION fnVersion = m_fnZlibVersion.load(std::memory_order_acquire);
    if (fnVersion == nullptr) {
        return FALSE;
    }
    StoreVersion();
    const char* szVersion = fnVersion();
    if (szVersion != nullptr && CompareVersionText(szVersion, ZLIB_REQUIRED_VERSION) >= 0) {
        return TRUE;
    }
    // exchange hands 0 to the first caller only, so threads that arrive together still write one
    // line.
    if (s_iOldVersionReported.exchange(1) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF,
                          "CZlibAPI::CompareVersion, Zlib required [%s] and Later Version, m_fnZlibVersion[%s], "
                          "m_szCurZlibVersion[%s], m_szCurZlibPath[%s]",
                          ZLIB_REQUIRED_VERSION, szVersion != nullptr ? szVersion : "", GetCurZlibVersion(),
                          m_szCurZlibPath);
    }
    return FALSE;
}

// The first call after a load may find no stored version: it prints the live one and stores it,
// and later calls print both. bRaw picks the raw log instead of a debug-level line.
void CZlibAPI::PrintZlibInfo(BOOL bRaw)
{
    char szLine[1024] = {0};
    FN_ZLIBVERSION fnVersion = m_fnZlibVersion.load(std::memory_order_acquire);
    if (fnVersion == nullptr) {
        snprintf(szLine, sizeof(szLine),
                 "Zlib: m_fnZlibVersion[0x0], Unload, m_szCurZlibVersion[%s], m_szCurZlibPath[%s]", GetCurZlibVersion(),
                 m_szCurZlibPath);
    } else {
        const char* szVersion = fnVersion();
        if (szVersion == nullptr) {
            szVersion = "";
        }
        if (m_bVersionStored.load(std::memory_order_acquire)) {
            snprintf(szLine, sizeof(szLine), "Zlib: m_fnZlibVersion[%s], m_szCurZlibVersion[%s], m_szCurZlibPath[%s]",
                     szVersion, GetCurZlibVersion(), m_szCurZlibPath);
        } else {
            StoreVersion();
            snprintf(szLine, sizeof(szLine), "Zlib: m_fnZlibVersion[%s], m_szCurZlibPath[%s]", szVersion,
                     m_szCurZlibPath);
        }
    }
    if (bRaw) {
        // The line goes in as an argument, so a percent sign in the path is not taken for a
        // format.
        LogModule_WriteRawLog("%s", szLine);
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s", szLine);
    }
}

// Stops at the first null slot in table order, so the log names one missing function even when
// several are absent.
BOOL CZlibAPI::CheckAllFunction()
{
    const struct {
        const void* pFn;
        const char* szName;
    } stList[] = {
        {(const void*)m_fnCrc32.load(), "crc32"},
        {(const void*)m_fnDeflateEnd.load(), "deflateEnd"},
        {(const void*)m_fnDeflate.load(), "deflate"},
        {(const void*)m_fnDeflateInit2.load(), "deflateInit2_"},
        {(const void*)m_fnGetCrcTable.load(), "get_crc_table"},
        {(const void*)m_fnZlibVersion.load(), "zlibVersion"},
        {(const void*)m_fnInflateEnd.load(), "inflateEnd"},
        {(const void*)m_fnInflate.load(), "inflate"},
        {(const void*)m_fnInflateInit2.load(), "inflateInit2_"},
        {(const void*)m_fnCompress.load(), "compress"},
        {(const void*)m_fnUnCompress.load(), "uncompress"},
    };
    for (const auto& st : stList) {
        if (st.pFn == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZlibAPI::IsFunctionExist, Function[%s] Unload", st.szName);
            return FALSE;
        }
    }
    return TRUE;
}

// A deflate stream needs all three entries: without the end call, the memory taken by the init
// could not be given back. GzipCompressBy asks this before it starts.
BOOL CZlibAPI::HasDeflate() const
{
    return m_fnDeflateInit2.load(std::memory_order_acquire) != nullptr &&
           m_fnDeflate.load(std::memory_order_acquire) != nullptr &&
           m_fnDeflateEnd.load(std::memory_order_acquire) != nullptr;
}

BOOL CZlibAPI::HasInflate() const
{
    return m_fnInflateInit2.load(std::memory_order_acquire) != nullptr &&
           m_fnInflate.load(std::memory_order_acquire) != nullptr &&
           m_fnInflateEnd.load(std::memory_order_acquire) != nullptr;
}

// The slot is read once into a local, here and in the wrappers below, so a ClearAPI between the
// test and the call cannot turn the pointer null.
uLong CZlibAPI::Crc32(uLong uCrc, const Bytef* pBuf, uInt uLen, uLong uDefault)
{
    FN_CRC32 fn = m_fnCrc32.load(std::memory_order_acquire);
    return fn != nullptr ? fn(uCrc, pBuf, uLen) : uDefault;
}

int CZlibAPI::Deflate(z_streamp pStream, int iFlush, int iDefault)
{
    FN_DEFLATE fn = m_fnDeflate.load(std::memory_order_acquire);
    return fn != nullptr ? fn(pStream, iFlush) : iDefault;
}

int CZlibAPI::DeflateEnd(z_streamp pStream, int iDefault)
{
    FN_DEFLATEEND fn = m_fnDeflateEnd.load(std::memory_order_acquire);
    return fn != nullptr ? fn(pStream) : iDefault;
}

// zlib checks szVersion and iStreamSize against its own build and refuses a mismatch, so both must
// come from the headers the caller was compiled with.
int CZlibAPI::DeflateInit2(z_streamp pStream, int iLevel, int iMethod, int iWindowBits, int iMemLevel, int iStrategy,
                           const char* szVersion, int iStreamSize, int iDefault)
{
    FN_DEFLATEINIT2 fn = m_fnDeflateInit2.load(std::memory_order_acquire);
    return fn != nullptr ? fn(pStream, iLevel, iMethod, iWindowBits, iMemLevel, iStrategy, szVersion, iStreamSize)
                         : iDefault;
}

const z_crc_t* CZlibAPI::GetCrcTable(const z_crc_t* pDefault)
{
    FN_GETCRCTABLE fn = m_fnGetCrcTable.load(std::memory_order_acquire);
    return fn != nullptr ? fn() : pDefault;
}

int CZlibAPI::Inflate(z_streamp pStream, int iFlush, int iDefault)
{
    FN_INFLATE fn = m_fnInflate.load(std::memory_order_acquire);
    return fn != nullptr ? fn(pStream, iFlush) : iDefault;
}

int CZlibAPI::InflateEnd(z_streamp pStream, int iDefault)
{
    FN_INFLATEEND fn = m_fnInflateEnd.load(std::memory_order_acquire);
    return fn != nullptr ? fn(pStream) : iDefault;
}

int CZlibAPI::InflateInit2(z_streamp pStream, int iWindowBits, const char* szVersion, int iStreamSize, int iDefault)
{
    FN_INFLATEINIT2 fn = m_fnInflateInit2.load(std::memory_order_acquire);
    return fn != nullptr ? fn(pStream, iWindowBits, szVersion, iStreamSize) : iDefault;
}

// pDstLen holds the room in pDst on entry and the written size on success. It stays untouched when
// iDefault is returned for a missing entry.
int CZlibAPI::Compress(Bytef* pDst, uLongf* pDstLen, const Bytef* pSrc, uLong uSrcLen, int iDefault)
{
    FN_COMPRESS fn = m_fnCompress.load(std::memory_order_acquire);
    return fn != nullptr ? fn(pDst, pDstLen, pSrc, uSrcLen) : iDefault;
}

int CZlibAPI::UnCompress(Bytef* pDst, uLongf* pDstLen, const Bytef* pSrc, uLong uSrcLen, int iDefault)
{
    FN_UNCOMPRESS fn = m_fnUnCompress.load(std::memory_order_acquire);
    return fn != nullptr ? fn(pDst, pDstLen, pSrc, uSrcLen) : iDefault;
}

const char* CZlibAPI::ZlibVersion(const char* szDefault)
{
    FN_ZLIBVERSION fn = m_fnZlibVersion.load(std::memory_order_acquire);
    return fn != nullptr ? fn() : szDefault;
}

// The object belongs to the global control, so callers must not delete it.
CZlibAPI* GetZlibAPI()
{
    return GetCoreGlobalCtrl()->GetZlibAPI();
}

} // namespace Marlo
