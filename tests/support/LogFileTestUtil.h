/* Helpers of the log-file tests: a scratch directory, its listing and contents, and the core's zlib slot. */
#ifndef TESTS_LOG_FILE_TEST_UTIL_H
#define TESTS_LOG_FILE_TEST_UTIL_H

#include "CoreGlobalCtrlBase.h"
#include "DependLibLoader.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace logfile_test {

/* A directory of its own below /tmp, removed with everything in it. */
class CTempDir {
public:
    CTempDir()
    {
        char szTemplate[] = "/tmp/logfile_testXXXXXX";
        const char* szDir = mkdtemp(szTemplate);
        EXPECT_NE(szDir, nullptr);
        m_strPath = szDir != nullptr ? szDir : "/tmp";
    }
    ~CTempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_strPath, ec);
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_strPath; }
    /* The directory with a final "/", as the log service writes it. */
    std::string Dir(const std::string& strSub = "") const
    {
        return m_strPath + "/" + (strSub.empty() ? "" : strSub + "/");
    }

private:
    std::string m_strPath;
};

/* Sorted names of the regular files of a directory that match a pattern. */
inline std::vector<std::string> ListFiles(const std::string& strDir, const std::string& strPattern = ".*")
{
    std::vector<std::string> vec;
    const std::regex re(strPattern);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(strDir, ec)) {
        const std::string strName = entry.path().filename().string();
        if (entry.is_regular_file() && std::regex_match(strName, re)) {
            vec.push_back(strName);
        }
    }
    std::sort(vec.begin(), vec.end());
    return vec;
}

/* Log files of the default prefix: full ones, the one still written ("_w"), and archives. */
const char* const FULL_LOG = R"(SdkLog_\d{8}_\d{9}\.log)";
const char* const OPEN_LOG = R"(SdkLog_\d{8}_\d{9}_w\.log)";
const char* const ANY_LOG = R"(SdkLog_\d{8}_\d{9}(_w)?\.log)";
const char* const ZIP_FILE = R"(SdkLog_\d{8}_\d{9}\.zip)";

inline std::string ReadFile(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& strPath, const std::string& strData)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out << strData;
}

/* Points the core's zlib slot at szPath; the core's last stop gives the slot its default back. Call it
 * after the first start, before anything uses the zlib binding. */
inline void SetZlibPath(const char* szPath)
{
    GetCoreGlobalCtrl()->GetDependLibLoader()->SetDllLoadPath(ENUM_DEPEND_LIB_ZLIB, szPath);
}

const char* const MISSING_ZLIB = "/nonexistent-dir/libz-absent.so.1";

/* n lines of exactly uLineLen bytes (CR LF included), numbered from uFirst. */
inline std::string MakeLines(size_t uFirst, size_t n, size_t uLineLen)
{
    std::string str;
    for (size_t i = 0; i < n; ++i) {
        std::string strLine = "line " + std::to_string(uFirst + i) + " ";
        strLine.resize(uLineLen - 2, 'x');
        str += strLine + "\r\n";
    }
    return str;
}

} // namespace logfile_test

#endif
