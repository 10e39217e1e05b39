/* Log archives checked by real zip readers (unzip, python's zipfile), and the module checked for a zlib
 * or minizip it must not need. */
#include "LogModule.h"

#include "ComInterfaceCoreBase.h"
#include "LogFileTestUtil.h"
#include "ZlibAPI.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

using Marlo::CLogService;
using namespace logfile_test;

namespace {

/* The exit status of a shell command; its standard output and error go to pOut. */
int RunCommand(const std::string& strCommand, std::string* pOut)
{
    // popen catches standard output only; joining the error output to it puts a failing tool's
    // message into the assertion text.
    FILE* fp = popen((strCommand + " 2>&1").c_str(), "r");
    if (fp == nullptr) {
        return -1;
    }
    char buf[4096];
    size_t n;
    // The pipe is read to its end even when pOut is null, because a child still writing into a
    // closed pipe could be ended by a signal and lose its exit status.
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
        if (pOut != nullptr) {
            pOut->append(buf, n);
        }
    }
    const int iStatus = pclose(fp);
    // A command ended by a signal gives -1, as a failed popen does, so neither can pass for an
    // exit status of 0.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

std::string FileContent(size_t uFile)
{
    return MakeLines(uFile * 64, 64, 64);
}

// Makes one archive with the log service before each test and leaves its path in m_strZip. The
// tests hand that path to an outside reader, and ExpectExtracted compares what the reader unpacked
// with the lines originally written.
class LogFileZipPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(Marlo::GetZlibAPI() != nullptr && Marlo::GetZlibAPI()->IsLoaded());
        /* Fifty-one files of 4096 bytes: the fifty full ones are packed. */
        CLogService log;
        ASSERT_TRUE(log.SetLogToFile(TRUE, m_Logs.Path().c_str(), 4096, LOGMODULE_FILE_MODE_COVER));
        for (size_t i = 0; i < 51; ++i) {
            const std::string str = FileContent(i);
            ASSERT_TRUE(log.WriteLogFile(str.data(), static_cast<DWORD>(str.size())));
        }
        // The archive is looked for right after the last write and without waiting: packing has to
        // be finished when the write that opens file 51 returns.
        const std::vector<std::string> vecZips = ListFiles(m_Logs.Path(), ZIP_FILE);
        ASSERT_EQ(1u, vecZips.size());
        m_strZip = m_Logs.Dir() + vecZips[0];
    }
    void TearDown() override { CoreBase_Fini(); }

    /* The extracted files, in name order, hold the fifty packed files and nothing else. */
    static void ExpectExtracted(const std::string& strDir)
    {
        // With an error code a missing folder gives an empty walk instead of an exception, and the
        // counts report it.
        std::error_code ec;
        size_t uEntries = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(strDir, ec)) {
            (void)entry;
            // Folders count too, so a path inside an entry name would push the number above fifty.
            uEntries++;
        }
        const std::vector<std::string> vecNames = ListFiles(strDir, FULL_LOG);
        ASSERT_EQ(50u, vecNames.size());
        EXPECT_EQ(50u, uEntries);
        for (size_t i = 0; i < vecNames.size(); ++i) {
            EXPECT_EQ(FileContent(i), ReadFile(strDir + "/" + vecNames[i])) << vecNames[i];
        }
    }

    CTempDir m_Logs;
    CTempDir m_Target;
    std::string m_strZip;
};

} // namespace

TEST_F(LogFileZipPeer, UnzipTestsTheArchiveAndExtractsItInsideTheTargetFolder)
{
    std::string strOut;
    ASSERT_EQ(0, RunCommand("unzip -t '" + m_strZip + "'", &strOut)) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("No errors detected")) << strOut;
    strOut.clear();
    // The relative folder "out" is made below the scratch folder, because the shell changes there
    // first.
    ASSERT_EQ(0, RunCommand("cd '" + m_Target.Path() + "' && unzip -q '" + m_strZip + "' -d out", &strOut)) << strOut;
    ExpectExtracted(m_Target.Path() + "/out");
}

TEST_F(LogFileZipPeer, PythonsZipfileAcceptsTheArchive)
{
    std::string strOut;
    const std::string strScript = std::string(ZEPA_SOURCE_DIR) + "/tests/peers/logfile_zipcheck.py";
    ASSERT_EQ(0,
              RunCommand("/usr/bin/python3 '" + strScript + "' '" + m_strZip + "' '" + m_Target.Path() + "'", &strOut))
        << strOut;
    // One line for each entry is expected. Error output is in the same text, so an additional
    // message breaks the count.
    EXPECT_EQ(50, static_cast<int>(std::count(strOut.begin(), strOut.end(), '\n'))) << strOut;
    EXPECT_NE(std::string::npos, strOut.find(".log 4096\n")) << strOut;
    ExpectExtracted(m_Target.Path());
}

TEST(LogFileModulePeer, TheModuleNeedsNoZlibAndNoMinizip)
{
    const std::string strModule = std::string(ZEPA_BINARY_DIR) + "/lib/libQXZEPASMS.so";
    ASSERT_TRUE(std::filesystem::exists(strModule)) << strModule;
    std::string strNeeded;
    ASSERT_EQ(0, RunCommand("readelf -d '" + strModule + "'", &strNeeded)) << strNeeded;
    // Proves that the list was really printed; the two searches after it would also succeed on an
    // empty text.
    EXPECT_NE(std::string::npos, strNeeded.find("(NEEDED)")) << strNeeded;
    EXPECT_EQ(std::string::npos, strNeeded.find("libz.so")) << strNeeded;
    EXPECT_EQ(std::string::npos, strNeeded.find("libminizip")) << strNeeded;
    /* The zlib names minizip calls stay inside the module. */
    std::string strSymbols;
    ASSERT_EQ(0, RunCommand("nm -D --defined-only '" + strModule + "'", &strSymbols)) << strSymbols;
    // The blank before and the line feed after each name match it whole, so a longer symbol such
    // as crc32_z is not taken for crc32.
    for (const char* szName : {" deflate\n", " crc32\n", " zipOpen64\n", " deflateInit2_\n"}) {
        EXPECT_EQ(std::string::npos, strSymbols.find(szName)) << szName;
    }
}
