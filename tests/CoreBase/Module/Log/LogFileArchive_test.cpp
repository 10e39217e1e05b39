/*
 * Drives a log service through many full files and checks what becomes of them once fifty have
 * collected: packed into one zip archive, limited to ten archives in Cover mode, or left in place
 * when packing fails. The fixture starts the core and insists on a loaded zlib before a test runs.
 * One chunk written is exactly one file of 4096 bytes, so a chunk's index is also its file's index
 * and the expected bytes can be made again from that index alone. The small central directory
 * reader lets the tests compare names, sizes and CRCs without unpacking anything.
 */
#include "LogFile.h"
#include "LogModule.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogFileTestUtil.h"
#include "ZlibAPI.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using Marlo::CLogService;
using namespace logfile_test;

namespace {

const DWORD SMALL_FILE = 4096;
const size_t LINES_A_FILE = 64; /* of 64 bytes: one full file */

/* An entry of a zip archive's central directory. */
struct ZIP_ENTRY {
    std::string strName;
    uint16_t wMethod;
    uint32_t dwCrc;
    uint32_t dwSize;
};

uint32_t Le32(const std::string& str, size_t uPos)
{
    // Each byte goes through unsigned char first: a plain char of 0x80 or more may be negative and
    // would spread its sign over the upper bytes. The lowest byte comes first, so the bytes 50 4b
    // 05 06 read as 0x06054b50.
    return static_cast<uint32_t>(static_cast<unsigned char>(str[uPos])) |
           static_cast<uint32_t>(static_cast<unsigned char>(str[uPos + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(str[uPos + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(str[uPos + 3])) << 24;
}
uint16_t Le16(const std::string& str, size_t uPos)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(str[uPos]) | static_cast<unsigned char>(str[uPos + 1])
                                                                             << 8);
}

/* The central directory of an archive without comment; empty when it is not one. */
std::vector<ZIP_ENTRY> ReadCentralDirectory(const std::string& strZip)
{
    std::vector<ZIP_ENTRY> vec;
    // The size is tested first, so neither read leaves the string. The end record is taken to be
    // exactly the last 22 bytes, which holds only without an archive comment.
    if (strZip.size() < 22 || Le32(strZip, strZip.size() - 22) != 0x06054b50u || Le32(strZip, 0) != 0x04034b50u) {
        return vec;
    }
    const size_t uEnd = strZip.size() - 22;
    const uint16_t wCount = Le16(strZip, uEnd + 10);
    size_t uPos = Le32(strZip, uEnd + 16);
    // A wrong signature or a header that would run into the end record stops the loop, so a
    // damaged directory gives fewer entries than wCount and the callers' checks for fifty fail.
    for (uint16_t i = 0; i < wCount && uPos + 46 <= uEnd && Le32(strZip, uPos) == 0x02014b50u; ++i) {
        const uint16_t wName = Le16(strZip, uPos + 28);
        vec.push_back({strZip.substr(uPos + 46, wName), Le16(strZip, uPos + 10), Le32(strZip, uPos + 16),
                       Le32(strZip, uPos + 24)});
        // A record is 46 fixed bytes followed by name, extra field and comment; leaving out one
        // length would put the next read inside a record.
        uPos += 46u + wName + Le16(strZip, uPos + 30) + Le16(strZip, uPos + 32);
    }
    return vec;
}

std::string FileContent(size_t uFile)
{
    return MakeLines(uFile * LINES_A_FILE, LINES_A_FILE, 64);
}

class LogFileArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        Marlo::CZlibAPI* pZlib = Marlo::GetZlibAPI();
        ASSERT_NE(pZlib, nullptr);
        // Without zlib no archive would ever appear; stopping here shows the real cause instead of
        // a wrong count later.
        ASSERT_TRUE(pZlib->IsLoaded());
    }
    void TearDown() override { CoreBase_Fini(); }

    /* Files uFrom to uTo - 1, one full file each. */
    static void WriteFiles(CLogService& log, size_t uFrom, size_t uTo)
    {
        for (size_t i = uFrom; i < uTo; ++i) {
            const std::string str = FileContent(i);
            // A fatal failure leaves only this helper and the calling test goes on, so the index
            // is put into the message.
            ASSERT_TRUE(log.WriteLogFile(str.data(), static_cast<DWORD>(str.size()))) << i;
        }
    }
    static uint32_t Crc(const std::string& str)
    {
        return static_cast<uint32_t>(Marlo::GetZlibAPI()->Crc32(0, reinterpret_cast<const Bytef*>(str.data()),
                                                                static_cast<uInt>(str.size()), 0));
    }

    CTempDir m_Dir;
};

} // namespace

TEST_F(LogFileArchiveTest, CoverPacksTheFiftyOldestIntoAnArchiveNamedAfterTheOldest)
{
    CLogService log;
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Path().c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_COVER));
    WriteFiles(log, 0, 50);
    const std::vector<std::string> vecBefore = ListFiles(m_Dir.Path(), ANY_LOG);
    ASSERT_EQ(50u, vecBefore.size());
    EXPECT_TRUE(ListFiles(m_Dir.Path(), ZIP_FILE).empty());

    /* The 51st file opens: the fifty full ones go into one archive. */
    WriteFiles(log, 50, 51);
    const std::vector<std::string> vecLeft = ListFiles(m_Dir.Path(), ANY_LOG);
    ASSERT_EQ(1u, vecLeft.size());
    EXPECT_TRUE(std::regex_match(vecLeft[0], std::regex(OPEN_LOG)));
    // The names carry a time stamp, so string order is age order.
    EXPECT_GT(vecLeft[0], vecBefore.back());
    EXPECT_EQ(FileContent(50), ReadFile(m_Dir.Dir() + vecLeft[0]));
    const std::vector<std::string> vecZips = ListFiles(m_Dir.Path(), ZIP_FILE);
    ASSERT_EQ(1u, vecZips.size());
    // 25 characters are the 7 of the prefix, 8 of the date, an underscore and 9 of the time.
    // Cutting there drops ".log" and "_w.log" alike.
    EXPECT_EQ(vecBefore.front().substr(0, 25) + ".zip", vecZips[0]);

    const std::vector<ZIP_ENTRY> vecEntries = ReadCentralDirectory(ReadFile(m_Dir.Dir() + vecZips[0]));
    ASSERT_EQ(50u, vecEntries.size());
    for (size_t i = 0; i < vecEntries.size(); ++i) {
        const std::string strName = vecBefore[i].substr(0, 25) + ".log"; /* renamed when full */
        EXPECT_EQ(strName, vecEntries[i].strName) << i;
        EXPECT_EQ(Z_DEFLATED, vecEntries[i].wMethod) << i;
        EXPECT_EQ(SMALL_FILE, vecEntries[i].dwSize) << i;
        EXPECT_EQ(Crc(FileContent(i)), vecEntries[i].dwCrc) << i;
    }
}

TEST_F(LogFileArchiveTest, CoverKeepsTenArchivesAndNoCoverKeepsThemAll)
{
    const struct {
        int iMode;
        size_t uArchives;
    } stCases[] = {{LOGMODULE_FILE_MODE_COVER, 10}, {LOGMODULE_FILE_MODE_NOCOVER, 11}};
    for (const auto& c : stCases) {
        // Declared before the log, so the directory object outlives the log that writes into it.
        CTempDir dir;
        CLogService log;
        ASSERT_TRUE(log.SetLogToFile(TRUE, dir.Path().c_str(), SMALL_FILE, c.iMode));
        // 551 files: the last one opens behind 550 full ones, which makes eleven archives. Cover
        // drops the oldest, so its first archive left starts at file 50; NoCover's starts at file
        // 0.
        WriteFiles(log, 0, 11 * 50 + 1);
        const std::vector<std::string> vecZips = ListFiles(dir.Path(), ZIP_FILE);
        ASSERT_EQ(c.uArchives, vecZips.size()) << c.iMode;
        EXPECT_EQ(1u, ListFiles(dir.Path(), ANY_LOG).size()) << c.iMode;
        /* The archives left hold the newest files, in order, fifty each. */
        const size_t uFirstFile = (11 - c.uArchives) * 50;
        for (size_t k = 0; k < vecZips.size(); ++k) {
            const std::vector<ZIP_ENTRY> vecEntries = ReadCentralDirectory(ReadFile(dir.Dir() + vecZips[k]));
            ASSERT_EQ(50u, vecEntries.size()) << vecZips[k];
            EXPECT_EQ(Crc(FileContent(uFirstFile + k * 50)), vecEntries.front().dwCrc) << vecZips[k];
            EXPECT_EQ(Crc(FileContent(uFirstFile + k * 50 + 49)), vecEntries.back().dwCrc) << vecZips[k];
        }
    }
}

TEST_F(LogFileArchiveTest, ArchivesOfAnEarlierRunCountTowardsTheTen)
{
    for (int i = 0; i < 12; ++i) {
        // The padding zero keeps string order equal to number order; without it 10 would sort
        // before 2.
        WriteFile(m_Dir.Dir() + "SdkLog_20200101_0000" + (i < 10 ? "0" : "") + std::to_string(i) + "000.zip", "old");
    }
    const std::vector<std::string> vecOld = ListFiles(m_Dir.Path(), ZIP_FILE);
    ASSERT_EQ(12u, vecOld.size());
    CLogService log;
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Path().c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_COVER));
    // The limit is applied by the setting itself, before anything is written: twelve archives less
    // the two oldest.
    EXPECT_EQ(std::vector<std::string>(vecOld.begin() + 2, vecOld.end()), ListFiles(m_Dir.Path(), ZIP_FILE));
}

TEST_F(LogFileArchiveTest, AnArchiveThatCannotBeMadeLetsCoverDeleteTheOldestInstead)
{
    CLogService log;
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Path().c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_COVER));
    WriteFiles(log, 0, 50);
    const std::vector<std::string> vecBefore = ListFiles(m_Dir.Path(), ANY_LOG);
    /* A directory stands where the archive would go. */
    const std::string strZip = m_Dir.Dir() + vecBefore.front().substr(0, 25) + ".zip";
    ASSERT_TRUE(std::filesystem::create_directory(strZip));
    WriteFiles(log, 50, 51);
    const std::vector<std::string> vecLogs = ListFiles(m_Dir.Path(), ANY_LOG);
    ASSERT_EQ(10u, vecLogs.size());
    // After the failed packing the limit of ten log files applies. Of 51 files 41 go, indexes 0 to
    // 40, which leaves nine full ones and the open one.
    EXPECT_EQ(vecBefore[41], vecLogs.front());
    EXPECT_TRUE(std::filesystem::is_directory(strZip));
}

TEST_F(LogFileArchiveTest, AnArchiveThatFailsHalfWayLosesNoLogFile)
{
    CLogService log;
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Path().c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_NOCOVER));
    WriteFiles(log, 0, 50);
    std::vector<std::string> vecBefore = ListFiles(m_Dir.Path(), ANY_LOG);
    ASSERT_EQ(50u, vecBefore.size());
    /* The fourth oldest cannot be read any more when its turn comes. */
    const std::string strBroken = m_Dir.Dir() + vecBefore[3];
    ASSERT_TRUE(std::filesystem::remove(strBroken));
    ASSERT_TRUE(std::filesystem::create_directory(strBroken));
    WriteFiles(log, 50, 51);
    EXPECT_TRUE(ListFiles(m_Dir.Path(), ZIP_FILE).empty());
    std::vector<std::string> vecAfter = ListFiles(m_Dir.Path(), ANY_LOG);
    ASSERT_EQ(50u, vecAfter.size());
    for (size_t i = 0; i < 50; ++i) {
        if (i != 3) {
            // The removed file leaves a gap: files 0 to 2 keep their index, file 4 is found at
            // index 3. The directory in its place is not listed.
            EXPECT_EQ(FileContent(i), ReadFile(m_Dir.Dir() + vecAfter[i < 3 ? i : i - 1])) << i;
        }
    }
    /* Archiving stays off: more files are only kept. */
    WriteFiles(log, 51, 60);
    EXPECT_TRUE(ListFiles(m_Dir.Path(), ZIP_FILE).empty());
    EXPECT_EQ(59u, ListFiles(m_Dir.Path(), ANY_LOG).size());
}
