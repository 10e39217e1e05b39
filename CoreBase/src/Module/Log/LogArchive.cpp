/* Packing old log files into a zip archive with minizip. minizip is linked statically; the zlib calls it
 * makes are defined here and go to the zlib loaded at run time, so no zlib is linked into the module.
 * The build renames minizip's zlib calls (LogZip_deflate for deflate, and so on; CoreBase/CMakeLists.txt),
 * so these definitions never stand in for the real zlib of a host that links one. */
#include "LogFile.h"
#include "LogFileUtil.h"
#include "LogModule.h"

#include "ZlibAPI.h"

#include <minizip/zip.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <new>

/* ------------------------------------------------------------------ minizip's zlib */

/* Answers of the calls below when the core has no binding, and when the entry point is missing. */
#define LOGZIP_NO_BINDING (-102)
#define LOGZIP_NO_FUNCTION (-1)

extern "C" {

int LogZip_deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                         const char* version, int stream_size)
{
    Marlo::CZlibAPI* pZlib = Marlo::GetZlibAPI();
    return pZlib == nullptr ? LOGZIP_NO_BINDING
                            : pZlib->DeflateInit2(strm, level, method, windowBits, memLevel, strategy, version,
                                                  stream_size, LOGZIP_NO_FUNCTION);
}

int LogZip_deflate(z_streamp strm, int flush)
{
    Marlo::CZlibAPI* pZlib = Marlo::GetZlibAPI();
    return pZlib == nullptr ? LOGZIP_NO_BINDING : pZlib->Deflate(strm, flush, LOGZIP_NO_FUNCTION);
}

int LogZip_deflateEnd(z_streamp strm)
{
    Marlo::CZlibAPI* pZlib = Marlo::GetZlibAPI();
    return pZlib == nullptr ? LOGZIP_NO_BINDING : pZlib->DeflateEnd(strm, LOGZIP_NO_FUNCTION);
}

uLong LogZip_crc32(uLong crc, const Bytef* buf, uInt len)
{
    Marlo::CZlibAPI* pZlib = Marlo::GetZlibAPI();
    return pZlib == nullptr ? static_cast<uLong>(LOGZIP_NO_BINDING)
                            : pZlib->Crc32(crc, buf, len, static_cast<uLong>(LOGZIP_NO_FUNCTION));
}

const z_crc_t* LogZip_get_crc_table(void)
{
    Marlo::CZlibAPI* pZlib = Marlo::GetZlibAPI();
    return pZlib == nullptr ? nullptr : pZlib->GetCrcTable(nullptr);
}

} // extern "C"

namespace Marlo {

namespace {

const int ZIP_MEM_LEVEL = 8;

/* minizip checks no CRC result: an archive is only begun when the CRC-32 entry point is there too. */
BOOL CanDeflate()
{
    CZlibAPI* pZlib = GetZlibAPI();
    /* crc32 of nothing is 0; the default 1 means the entry point is missing. */
    return (pZlib != nullptr && pZlib->HasDeflate() && pZlib->Crc32(0, Z_NULL, 0, 1) == 0) ? TRUE : FALSE;
}

void FillZipTime(zip_fileinfo* pInfo)
{
    memset(pInfo, 0, sizeof(*pInfo));
    const time_t tNow = time(nullptr);
    struct tm stTm;
    if (localtime_r(&tNow, &stTm) == nullptr) {
        return;
    }
    pInfo->tmz_date.tm_sec = static_cast<uInt>(stTm.tm_sec);
    pInfo->tmz_date.tm_min = static_cast<uInt>(stTm.tm_min);
    pInfo->tmz_date.tm_hour = static_cast<uInt>(stTm.tm_hour);
    pInfo->tmz_date.tm_mday = static_cast<uInt>(stTm.tm_mday);
    pInfo->tmz_date.tm_mon = static_cast<uInt>(stTm.tm_mon);
    pInfo->tmz_date.tm_year = static_cast<uInt>(stTm.tm_year + 1900);
}

/* One deflated entry holding the file at szPath; false when the file cannot be read whole or the
 * archive does not take it. */
BOOL AddFileToZip(zipFile hZip, const zip_fileinfo* pInfo, const char* szPath, const char* szEntry)
{
    if (zipOpenNewFileInZip3(hZip, szEntry, pInfo, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION,
                             0, -MAX_WBITS, ZIP_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0) != ZIP_OK) {
        return FALSE;
    }
    std::unique_ptr<char[]> pBuf(new (std::nothrow) char[LOGFILE_ZIP_PIECE]);
    VDL_FILE_T hFile = pBuf ? VDL_OpenFile(szPath, VDL_FILE_READ) : VDL_INVALID_FILE;
    BOOL bOk = hFile != VDL_INVALID_FILE ? TRUE : FALSE;
    while (bOk) {
        const int n = VDL_ReadFile(hFile, pBuf.get(), static_cast<int>(LOGFILE_ZIP_PIECE));
        if (n <= 0) {
            bOk = n == 0 ? TRUE : FALSE;
            break;
        }
        bOk = zipWriteInFileInZip(hZip, pBuf.get(), static_cast<unsigned>(n)) == ZIP_OK ? TRUE : FALSE;
    }
    if (hFile != VDL_INVALID_FILE) {
        VDL_CloseFile(hFile);
    }
    /* Closing the entry finishes its deflate stream: it can fail too. */
    if (zipCloseFileInZip(hZip) != ZIP_OK) {
        bOk = FALSE;
    }
    return bOk;
}

} // namespace

BOOL CLogService::ZipLogFiles()
{
    if (m_vecLogFiles.empty()) {
        return FALSE;
    }
    char szZip[LOGMODULE_DIR_LEN];
    if (!LogFile_MakeZipName(szZip, sizeof(szZip), m_vecLogFiles.front().c_str())) {
        return FALSE;
    }
    if (!CanDeflate()) {
        m_bZipFine = FALSE;
        return FALSE;
    }
    zipFile hZip = zipOpen64(szZip, APPEND_STATUS_CREATE);
    if (hZip == nullptr) {
        return FALSE;
    }
    zip_fileinfo stInfo;
    FillZipTime(&stInfo);
    std::vector<size_t> vecPacked;
    BOOL bOk = TRUE;
    try {
        size_t i = 0;
        while (vecPacked.size() < m_dwZipTrigger && i < m_vecLogFiles.size()) {
            const std::string& strPath = m_vecLogFiles[i];
            if (IsOpenFile(strPath)) {
                i++;
                continue;
            }
            if (VDL_AccessFile(strPath.c_str()) != 0) {
                m_vecLogFiles.erase(m_vecLogFiles.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            /* Entry names are relative, so that unpacking stays inside the target folder. */
            if (!AddFileToZip(hZip, &stInfo, strPath.c_str(), LogFileUtil::FileNamePart(strPath.c_str()))) {
                bOk = FALSE;
                break;
            }
            vecPacked.push_back(i);
            i++;
        }
    } catch (...) {
        bOk = FALSE;
    }
    if (zipClose(hZip, nullptr) != ZIP_OK) {
        bOk = FALSE;
    }
    if (!bOk) {
        VDL_DeleteFile(szZip);
        m_bZipFine = FALSE;
        return FALSE;
    }
    if (vecPacked.empty()) {
        VDL_DeleteFile(szZip);
        return TRUE;
    }
    /* The packed files go only once the archive is complete, so a failure loses none of them. */
    for (size_t k = vecPacked.size(); k > 0; --k) {
        const size_t uIndex = vecPacked[k - 1];
        VDL_DeleteFile(m_vecLogFiles[uIndex].c_str());
        m_vecLogFiles.erase(m_vecLogFiles.begin() + static_cast<std::ptrdiff_t>(uIndex));
    }
    if (m_iFileMode == LOGMODULE_FILE_MODE_COVER) {
        try {
            m_vecZipFiles.emplace_back(szZip);
        } catch (...) {
        }
    }
    return TRUE;
}

} // namespace Marlo
