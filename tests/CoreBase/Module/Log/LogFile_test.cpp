/*
 * Checks the log's file output in scratch directories: how file names are built and recognised,
 * where a chunk is split when a file is full, which old files go, and which of two competing
 * settings is in force. Most tests take zlib away after the core has started, so full files stay
 * on disk as plain logs that can be counted and joined. They usually write through a local
 * CLogService, then read the directory back at once and compare names and bytes. A few use the
 * core's own log instead, and the last one sets a raw writer against the callbacks to look for a
 * deadlock.
 */
#include "LogFile.h"
#include "LogFileInterface.h"
#include "LogModule.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogFileTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Marlo::CLogService;
using namespace logfile_test;

namespace {

const DWORD SMALL_FILE = 4096;
/* Priority of the application's file settings. */
const DWORD APP_PRIORITY = 2;

/* A started core (its zlib binding decides about archives) and a scratch directory. */
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }

    /* Writes bytes through the file output and expects it to take them. */
    static void Write(CLogService& log, const std::string& str)
    {
        ASSERT_TRUE(log.WriteLogFile(str.data(), static_cast<DWORD>(str.size())));
    }
    /* All files of the directory in name order, joined. */
    static std::string JoinedFiles(const std::string& strDir, const char* szPattern)
    {
        std::string str;
        // Name order is time order, so the joined text reads in the order it was written. The name
        // is simply appended, so strDir has to end with a slash.
        for (const std::string& strName : ListFiles(strDir, szPattern)) {
            str += ReadFile(strDir + strName);
        }
        return str;
    }

    CTempDir m_Dir;
};

/* The same without zlib: no archives. */
class LogFileNoZlibTest : public LogFileTest {
protected:
    void SetUp() override
    {
        // The override replaces the base's SetUp, so the core has to be started from here.
        LogFileTest::SetUp();
        SetZlibPath(MISSING_ZLIB);
    }
};

} // namespace

TEST(LogFileNames, RecognisedNamesFollowThePrefixAndTheLengthLimit)
{
    // The last four rows fence in the length limit. A prefix of ten characters, 18 of time stamp
    // and four of extension make 32, which passes; a prefix of eleven makes 33, which fails. With
    // a prefix of nine the full name has 31 and passes, while "_w" brings the open name to 33.
    const struct {
        const char* szName;
        const char* szPrefix;
        const char* szExt;
        BOOL bExpected;
    } stCases[] = {
        {"SdkLog_20250711_093015042.log", "SdkLog_", ".log", TRUE},
        {"SdkLog_20250711_093015042_w.log", "SdkLog_", ".log", TRUE},
        {"SdkLog_20250711_093015042.zip", "SdkLog_", ".zip", TRUE},
        {"SdkLog_20250711_093015042.zip", "SdkLog_", ".log", FALSE},
        {"SdkLog_20250711_093015042.log", "SdkLog_", ".zip", FALSE},
        {"SdkLog_x.log.log", "SdkLog_", ".log", FALSE}, /* the first ".log" is not the end */
        {"SdkLog_.log", "SdkLog_", ".log", TRUE},       /* exactly 4 characters longer */
        {"SdkLog.log", "SdkLog_", ".log", FALSE},
        {"OtherLog_20250711_093015042.log", "SdkLog_", ".log", FALSE},
        {"SdkLog_20250711_093015042.log.txt", "SdkLog_", ".log", FALSE},
        {"Prefix9__20250711_093015042.log", "Prefix9__", ".log", TRUE},    /* 31 characters */
        {"Prefix9__20250711_093015042_w.log", "Prefix9__", ".log", FALSE}, /* 33 characters */
        {"Prefix10__20250711_093015042.log", "Prefix10__", ".log", TRUE},
        {"Prefix11___20250711_093015042.log", "Prefix11___", ".log", FALSE},
    };
    for (const auto& c : stCases) {
        EXPECT_EQ(c.bExpected, Marlo::LogFile_IsLogName(c.szName, c.szPrefix, c.szExt)) << c.szName;
    }
    // A null name is answered with FALSE like any other name that does not fit.
    EXPECT_FALSE(Marlo::LogFile_IsLogName(nullptr, "SdkLog_", ".log"));
}

TEST(LogFileNames, OpenFinalAndArchiveNames)
{
    char szName[LOGFILE_PATH_MAX + 1];
    // The parts are padded with zeros: month 7 becomes 07 and 42 milliseconds become 042. The last
    // value, 5, does not show in the name.
    const VDL_LOCAL_TIME stTime = {2025, 7, 11, 9, 30, 15, 42, 5};
    ASSERT_TRUE(Marlo::LogFile_MakeLogName(szName, sizeof(szName), LOGMODULE_DEFAULT_DIR, "SdkLog_", &stTime));
    EXPECT_STREQ("./sdklog/SdkLog_20250711_093015042_w.log", szName);
    /* A path longer than a log path may be is refused. */
    const std::string strLongDir(250, 'd');
    EXPECT_FALSE(Marlo::LogFile_MakeLogName(szName, sizeof(szName), strLongDir.c_str(), "SdkLog_", &stTime));

    // The first path has ".log" in its folder name too, so a replacement at the first match would
    // change the folder. A final name exists only for a name ending in "_w.log"; an archive name
    // is made from the open and the full form alike, and both lead to the same one.
    const struct {
        const char* szPath;
        const char* szFinal; /* null: no final name */
        const char* szZip;   /* null: no archive name */
    } stCases[] = {
        {"/a.log/SdkLog_20250711_093015042_w.log", "/a.log/SdkLog_20250711_093015042.log",
         "/a.log/SdkLog_20250711_093015042.zip"},
        {"d/SdkLog_20250711_093015042.log", nullptr, "d/SdkLog_20250711_093015042.zip"},
        {"d/SdkLog_20250711_093015042.txt", nullptr, nullptr},
    };
    for (const auto& c : stCases) {
        char szOut[LOGFILE_PATH_MAX + 1];
        // The result is compared with 0 first, so a nonzero value other than 1 counts as success
        // too.
        EXPECT_EQ(c.szFinal != nullptr, Marlo::LogFile_MakeFinalName(szOut, sizeof(szOut), c.szPath) != 0) << c.szPath;
        if (c.szFinal != nullptr) {
            EXPECT_STREQ(c.szFinal, szOut);
        }
        EXPECT_EQ(c.szZip != nullptr, Marlo::LogFile_MakeZipName(szOut, sizeof(szOut), c.szPath) != 0) << c.szPath;
        if (c.szZip != nullptr) {
            EXPECT_STREQ(c.szZip, szOut);
        }
    }
}

TEST(LogFileNames, TheLineEndIsTheLastLineFeedWithinTheRoom)
{
    const std::string str = "ab\ncd\r\nef";
    // The line feeds stand at index 2 and 6. A room of 3 bytes just takes in the first. A room of
    // 6 ends on the carriage return at index 5, so the answer is still 2, and with 7 it becomes 6.
    // Without a line feed in the room the result is -1.
    const struct {
        DWORD dwLen;
        int iExpected;
    } stCases[] = {{0, -1}, {2, -1}, {3, 2}, {6, 2}, {7, 6}, {9, 6}};
    for (const auto& c : stCases) {
        EXPECT_EQ(c.iExpected, Marlo::LogFile_FindLineEnd(str.data(), c.dwLen)) << c.dwLen;
    }
}

TEST_F(LogFileNoZlibTest, AChunkThatPassesTheMaximumPutsTheLinesThatFitIntoTheOldFile)
{
    CLogService log;
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Path().c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_NOCOVER));
    const std::string strFirst = MakeLines(0, 30, 100);  /* 3000 bytes */
    const std::string strChunk = MakeLines(30, 20, 100); /* 2000 bytes, of which 1096 would fit */
    Write(log, strFirst);
    Write(log, strChunk);

    const std::vector<std::string> vecFull = ListFiles(m_Dir.Path(), FULL_LOG);
    const std::vector<std::string> vecOpen = ListFiles(m_Dir.Path(), OPEN_LOG);
    ASSERT_EQ(1u, vecFull.size());
    ASSERT_EQ(1u, vecOpen.size());
    // The file opened later has the later time stamp and so the greater name.
    EXPECT_LT(vecFull[0], vecOpen[0]);
    // 3000 bytes leave room for 1096. The last line end within that room closes the tenth line, so
    // 1000 bytes still go into the old file, which ends at 4000, and the other 1000 start the new
    // one.
    EXPECT_EQ(strFirst + strChunk.substr(0, 1000), ReadFile(m_Dir.Dir() + vecFull[0]));
    EXPECT_EQ(strChunk.substr(1000), ReadFile(m_Dir.Dir() + vecOpen[0]));
}

TEST_F(LogFileNoZlibTest, FullFilesEndAtALineEndAndTogetherHoldEverythingWritten)
{
    CLogService log;
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Path().c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_NOCOVER));
    std::string strAll;
    size_t uLine = 0;
    for (int i = 0; i < 200; ++i) {
        /* Single lines and runs of lines of varied lengths, as the writer hands them over. */
        const size_t uLen = 37 + (i * 53) % 700;
        // One to five lines of 37 to at most 736 bytes make a chunk of at most 3680, which fits
        // into one file. The varied lengths let the limit of 4096 fall at different places within
        // a chunk.
        const size_t n = 1 + i % 5;
        const std::string str = MakeLines(uLine, n, uLen);
        // The numbering runs on over the chunks, so a lost, doubled or swapped line changes the
        // joined text.
        uLine += n;
        Write(log, str);
        strAll += str;
    }
    const std::vector<std::string> vecFull = ListFiles(m_Dir.Path(), FULL_LOG);
    // Guards the loop below, which would prove little with only a few full files.
    ASSERT_GT(vecFull.size(), 20u);
    ASSERT_EQ(1u, ListFiles(m_Dir.Path(), OPEN_LOG).size());
    for (const std::string& strName : vecFull) {
        const std::string str = ReadFile(m_Dir.Dir() + strName);
        EXPECT_LE(str.size(), SMALL_FILE) << strName;
        ASSERT_GE(str.size(), 2u) << strName;
        EXPECT_EQ("\r\n", str.substr(str.size() - 2)) << strName;
        // Together with the line end checked above, this shows that no line is split between two
        // files.
        EXPECT_EQ(0u, str.find("line ")) << strName;
    }
    EXPECT_EQ(strAll, JoinedFiles(m_Dir.Dir(), ANY_LOG));
}

TEST_F(LogFileNoZlibTest, CoverKeepsTheNewestTenFilesAndNoCoverDeletesNothing)
{
    const struct {
        int iMode;
        size_t uExpected;
    } stCases[] = {{LOGMODULE_FILE_MODE_COVER, 10}, {LOGMODULE_FILE_MODE_NOCOVER, 15}};
    for (const auto& c : stCases) {
        CTempDir dir;
        CLogService log;
        ASSERT_TRUE(log.SetLogToFile(TRUE, dir.Path().c_str(), SMALL_FILE, c.iMode));
        /* One full file a chunk. */
        for (size_t i = 0; i < 15; ++i) {
            // 64 lines of 64 bytes fill an empty file to exactly 4096, so chunk i becomes file i.
            Write(log, MakeLines(i * 64, 64, 64));
        }
        const std::vector<std::string> vecLogs = ListFiles(dir.Path(), ANY_LOG);
        ASSERT_EQ(c.uExpected, vecLogs.size()) << c.iMode;
        EXPECT_TRUE(ListFiles(dir.Path(), ZIP_FILE).empty());
        /* The oldest went: the first file left holds the lines of the first file kept. */
        const size_t uFirstKept = 15 - c.uExpected;
        EXPECT_EQ(0u, ReadFile(dir.Dir() + vecLogs.front()).find("line " + std::to_string(uFirstKept * 64) + " "))
            << c.iMode;
    }
}

TEST_F(LogFileNoZlibTest, TheScanFindsOldFilesOfThePrefixOnlyAndAppliesTheLimit)
{
    /* Twelve old log files, and entries that are not log files of this prefix. */
    std::vector<std::string> vecOld;
    for (int i = 0; i < 12; ++i) {
        char szName[64];
        // Every second file has the open ending: files left open by an earlier run count as old
        // logs just as full ones do. The two digits of i come before the ending, so they alone
        // decide the order.
        snprintf(szName, sizeof(szName), "SdkLog_20200101_0000%02d000%s.log", i, i % 2 == 0 ? "" : "_w");
        vecOld.push_back(szName);
        WriteFile(m_Dir.Dir() + szName, "old\r\n");
    }
    // Each name misses in its own way: another prefix, another extension, more text behind the
    // extension, or nothing in common.
    const std::vector<std::string> vecOther = {"OtherLog_20200101_000000000.log", "SdkLog_20200101_000000000.txt",
                                               "SdkLog_20200101_000000000.log.bak", "README"};
    for (const std::string& strName : vecOther) {
        WriteFile(m_Dir.Dir() + strName, "other");
    }
    // A directory with a fitting name that is older than all the files: it would be the first to
    // go if the scan took it for a log.
    std::filesystem::create_directory(m_Dir.Dir() + "SdkLog_20190101_000000000.log");

    CLogService log;
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Path().c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_COVER));
    std::vector<std::string> vecLogs = ListFiles(m_Dir.Path(), ANY_LOG);
    // The setting alone brings the twelve files down to ten; nothing has been written yet.
    EXPECT_EQ(std::vector<std::string>(vecOld.begin() + 2, vecOld.end()), vecLogs);
    /* The first own file makes eleven; when it is full and the next one opens, the two oldest go. */
    const std::string strFull = MakeLines(0, 64, 64);
    Write(log, strFull);
    EXPECT_EQ(11u, ListFiles(m_Dir.Path(), ANY_LOG).size());
    Write(log, "new\r\n");
    vecLogs = ListFiles(m_Dir.Path(), ANY_LOG);
    ASSERT_EQ(10u, vecLogs.size());
    // Files 0 and 1 went with the setting, 2 and 3 when the second own file opened. Eight old
    // files are left at indexes 0 to 7, so the two own ones stand at 8 and 9.
    EXPECT_EQ(vecOld[4], vecLogs.front());
    EXPECT_EQ(strFull, ReadFile(m_Dir.Dir() + vecLogs[8]));
    EXPECT_EQ("new\r\n", ReadFile(m_Dir.Dir() + vecLogs[9]));
    for (const std::string& strName : vecOther) {
        EXPECT_EQ("other", ReadFile(m_Dir.Dir() + strName)) << strName;
    }
    EXPECT_TRUE(std::filesystem::is_directory(m_Dir.Dir() + "SdkLog_20190101_000000000.log"));
}

TEST_F(LogFileNoZlibTest, ANewFileNeverTakesTheNameOfAnExistingFile)
{
    /* Every name of the next half second exists already, open and full. */
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long llNow = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    std::set<std::string> setTaken;
    for (long long llMs = llNow; llMs < llNow + 500; ++llMs) {
        const time_t tSec = static_cast<time_t>(llMs / 1000);
        struct tm stTm;
        // The stamps are built in local time to meet the names the log makes itself; struct tm
        // counts years from 1900 and months from 0.
        ASSERT_NE(nullptr, localtime_r(&tSec, &stTm));
        char szStamp[64];
        snprintf(szStamp, sizeof(szStamp), "%04d%02d%02d_%02d%02d%02d%03d", stTm.tm_year + 1900, stTm.tm_mon + 1,
                 stTm.tm_mday, stTm.tm_hour, stTm.tm_min, stTm.tm_sec, static_cast<int>(llMs % 1000));
        // Both endings are taken for each of the 500 milliseconds, so the new file's open name and
        // its later final name are blocked alike.
        for (const char* szEnd : {"_w.log", ".log"}) {
            const std::string strName = std::string("SdkLog_") + szStamp + szEnd;
            WriteFile(m_Dir.Dir() + strName, "keep " + strName);
            setTaken.insert(strName);
        }
    }
    CLogService log;
    // NoCover, because Cover would cut the thousand prepared files down to ten.
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Path().c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_NOCOVER));
    Write(log, "fresh\r\n");
    size_t uFresh = 0;
    for (const std::string& strName : ListFiles(m_Dir.Path(), ANY_LOG)) {
        const std::string str = ReadFile(m_Dir.Dir() + strName);
        // A prepared file holds its own name as content, so an overwritten or extended one shows.
        // A name outside the set can only be the log's own file, and the count below asks for
        // exactly one.
        if (setTaken.count(strName) != 0) {
            EXPECT_EQ("keep " + strName, str);
        } else {
            EXPECT_EQ("fresh\r\n", str);
            uFresh++;
        }
    }
    EXPECT_EQ(1u, uFresh);
}

TEST_F(LogFileNoZlibTest, AFullFileWhoseFinalNameIsTakenKeepsItsOpenName)
{
    CLogService log;
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Path().c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_COVER));
    const std::string strFirst = MakeLines(0, 64, 64);
    Write(log, strFirst);
    // The file is full to the last byte but still has its open name: the renaming waits for the
    // write that needs a new file.
    const std::vector<std::string> vecOpen = ListFiles(m_Dir.Path(), OPEN_LOG);
    ASSERT_EQ(1u, vecOpen.size());
    char szFinal[LOGFILE_PATH_MAX + 1];
    // Works out the name the full file is about to take, so that another file can be put there
    // before the next write.
    ASSERT_TRUE(Marlo::LogFile_MakeFinalName(szFinal, sizeof(szFinal), (m_Dir.Dir() + vecOpen[0]).c_str()));
    WriteFile(szFinal, "someone else's");

    Write(log, MakeLines(64, 1, 64));
    EXPECT_EQ("someone else's", ReadFile(szFinal));
    EXPECT_EQ(strFirst, ReadFile(m_Dir.Dir() + vecOpen[0]));
    // Two open names: the full file that could not be renamed, and the new one.
    EXPECT_EQ(2u, ListFiles(m_Dir.Path(), OPEN_LOG).size());
    /* The file that kept its open name is still counted, and deleted when it is the oldest. */
    for (size_t i = 0; i < 12; ++i) {
        Write(log, MakeLines(100 + i * 64, 64, 64));
    }
    EXPECT_FALSE(std::filesystem::exists(m_Dir.Dir() + vecOpen[0]));
    EXPECT_EQ("someone else's", ReadFile(szFinal));
    // Ten counted files and the foreign one. That one appeared after the scan, so it is neither
    // counted nor deleted although its name fits.
    EXPECT_EQ(10u + 1u, ListFiles(m_Dir.Path(), ANY_LOG).size());
}

TEST_F(LogFileNoZlibTest, ChangingTheDirectoryClosesTheFileAtTheNextWriteAndItKeepsItsOpenName)
{
    CLogService log;
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Dir("a").c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_COVER));
    Write(log, "in a\r\n");
    // Changes the setting only; the file in "a" is left behind by the write that follows.
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Dir("b").c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_COVER));
    Write(log, "in b\r\n");
    const std::vector<std::string> vecA = ListFiles(m_Dir.Dir("a"), ANY_LOG);
    const std::vector<std::string> vecB = ListFiles(m_Dir.Dir("b"), ANY_LOG);
    ASSERT_EQ(1u, vecA.size());
    ASSERT_EQ(1u, vecB.size());
    // The final name marks a file that became full. This one was closed early and keeps "_w".
    EXPECT_TRUE(std::regex_match(vecA[0], std::regex(OPEN_LOG)));
    EXPECT_EQ("in a\r\n", ReadFile(m_Dir.Dir("a") + vecA[0]));
    EXPECT_EQ("in b\r\n", ReadFile(m_Dir.Dir("b") + vecB[0]));
}

TEST_F(LogFileNoZlibTest, TheHeaderOpensEveryFileWholeEvenWhenItIsLargerThanAFile)
{
    CLogService log;
    const std::string strHeader = "HEADER LINE ONE\r\nHEADER LINE TWO\r\n";
    // Header and callback are set before the file output, so the first file has them too.
    LogModule_SetLogFileHeader(&log, strHeader.c_str());
    struct HeaderUser {
        CLogService* pLog;
        int iCalls;
    } stUser = {&log, 0};
    LogModule_SetLogHeaderCallBack(
        &log,
        [](void* pUser) {
            // The lambda captures nothing, so it converts to a plain function pointer and gets its
            // state through pUser.
            auto* p = static_cast<HeaderUser*>(pUser);
            p->iCalls++;
            // Writes into the log while the new file is still being opened. The text has to land
            // behind the header in this same file; opening another file from here would call this
            // callback again without end.
            p->pLog->WriteRawLog("raw from the header callback\r\n");
        },
        &stUser);
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Path().c_str(), 16, LOGMODULE_FILE_MODE_NOCOVER));
    Write(log, "abc\r\n");
    Write(log, "def\r\n");
    const std::string strTop = strHeader + "raw from the header callback\r\n";
    const std::vector<std::string> vecLogs = ListFiles(m_Dir.Path(), ANY_LOG);
    // The first file holds nothing but its top. "abc" finds it over the maximum and goes to a
    // second file, and "def" goes to a third. A new file takes its line although the top alone
    // exceeds the limit; otherwise no line could ever be written.
    ASSERT_EQ(3u, vecLogs.size());
    EXPECT_EQ(3, stUser.iCalls);
    EXPECT_EQ(strTop, ReadFile(m_Dir.Dir() + vecLogs[0]));
    EXPECT_EQ(strTop + "abc\r\n", ReadFile(m_Dir.Dir() + vecLogs[1]));
    EXPECT_EQ(strTop + "def\r\n", ReadFile(m_Dir.Dir() + vecLogs[2]));
}

TEST_F(LogFileNoZlibTest, AFileThatCannotBeMadeIsAFailedWrite)
{
    const std::string strBlocker = m_Dir.Dir() + "plain-file";
    WriteFile(strBlocker, "x");
    CLogService log;
    /* The directory lies below a plain file: NoCover without archives does not scan, the write fails. */
    ASSERT_TRUE(log.SetLogToFile(TRUE, (strBlocker + "/logs").c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_NOCOVER));
    // The write itself reports the failure, since accepting the setting did not touch the
    // directory.
    EXPECT_FALSE(log.WriteLogFile("lost\r\n", 6));
    /* Cover scans the directory first: it cannot be read, 17, and the output stays as it was. */
    CoreBase_SetLastError(0);
    EXPECT_FALSE(log.SetLogToFile(TRUE, (strBlocker + "/other").c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_COVER));
    // The error was cleared just before the call, so the code comes from this call.
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    // A refused setting must leave the former one whole: both the mode and the directory are still
    // those of the first call.
    EXPECT_EQ(LOGMODULE_FILE_MODE_NOCOVER, log.GetFileMode());
    EXPECT_EQ(strBlocker + "/logs/", LogModule_GetLogDir(&log));
    /* Too long a directory. */
    CoreBase_SetLastError(0);
    EXPECT_FALSE(log.SetLogToFile(TRUE, std::string(201, 'd').c_str(), SMALL_FILE, LOGMODULE_FILE_MODE_NOCOVER));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
}

TEST_F(LogFileNoZlibTest, TheSwitchFileSettingPushesTheApplicationsAsideAndGivesItBack)
{
    CLogService log;
    const std::string strApp = m_Dir.Dir("app");
    const std::string strCfg = m_Dir.Dir("cfg");
    ASSERT_TRUE(
        LogModule_SetLogFile(&log, ENUM_LOG_LEVEL_DBG, strApp.c_str(), LOGMODULE_FILE_MODE_COVER, APP_PRIORITY));

    // The third value is the file size in megabytes; 1 gives the 1048576 bytes checked below.
    const INTER_LOG_SIZES stSizes = {12, 20, 1};
    // The second pass must not store the switch file's own values as those of the application, or
    // the withdrawal below would give back strCfg instead of strApp.
    for (int i = 0; i < 2; ++i) { /* applied again and again while the file is in force */
        EXPECT_TRUE(LogModule_SetLogParam(&log, TRUE, ENUM_LOG_LEVEL_INF, strCfg.c_str(), LOGMODULE_FILE_MODE_NOCOVER,
                                          &stSizes));
        EXPECT_TRUE(LogModule_IsUseCfgFile(&log));
        EXPECT_EQ(strCfg, LogModule_GetLogDir(&log));
        EXPECT_EQ(ENUM_LOG_LEVEL_INF, log.GetLevel());
        EXPECT_EQ(LOGMODULE_FILE_MODE_NOCOVER, log.GetFileMode());
        EXPECT_EQ(1048576u, log.GetMaxFileSize());
    }
    Write(log, "under the switch file\r\n");
    EXPECT_EQ(1u, ListFiles(strCfg, ANY_LOG).size());

    // FALSE withdraws the switch file, and the other arguments can then be zero or null.
    EXPECT_TRUE(LogModule_SetLogParam(&log, FALSE, 0, nullptr, 0, nullptr));
    EXPECT_FALSE(LogModule_IsUseCfgFile(&log));
    EXPECT_EQ(strApp, LogModule_GetLogDir(&log));
    EXPECT_EQ(ENUM_LOG_LEVEL_DBG, log.GetLevel());
    EXPECT_EQ(LOGMODULE_FILE_MODE_COVER, log.GetFileMode());
    // The application's call carried no size, so the default returns and not the megabyte of the
    // switch file.
    EXPECT_EQ(LOGMODULE_DEFAULT_FILE_SIZE, log.GetMaxFileSize());
    Write(log, "back with the application\r\n");
    EXPECT_EQ(1u, ListFiles(strApp, ANY_LOG).size());
    /* A second withdrawal finds nothing to give back. */
    EXPECT_TRUE(LogModule_SetLogParam(&log, FALSE, 0, nullptr, 0, nullptr));
    EXPECT_EQ(strApp, LogModule_GetLogDir(&log));
    EXPECT_FALSE(LogModule_SetLogParam(nullptr, FALSE, 0, nullptr, 0, nullptr));
}

TEST_F(LogFileNoZlibTest, WithdrawingTheSwitchFileOpensNoFileTheApplicationNeverAskedFor)
{
    CLogService log;
    log.SetLevel(ENUM_LOG_LEVEL_ERR); /* a level for the console, no file output */
    EXPECT_TRUE(LogModule_SetLogParam(&log, TRUE, ENUM_LOG_LEVEL_INF, m_Dir.Path().c_str(), LOGMODULE_FILE_MODE_COVER,
                                      nullptr));
    EXPECT_TRUE(log.IsFileOutput());
    EXPECT_TRUE(LogModule_SetLogParam(&log, FALSE, 0, nullptr, 0, nullptr));
    // A level set for the console is no file setting: the withdrawal gives the level back but must
    // not leave file output on.
    EXPECT_FALSE(log.IsFileOutput());
    EXPECT_EQ(ENUM_LOG_LEVEL_ERR, log.GetLevel());
}

TEST_F(LogFileNoZlibTest, TheFileSizeOfTheSwitchFileIsAByteCountHeldAtItsLargestValue)
{
    // A size of 0 gives 2097152 bytes, the others wMB * 1048576. 4095 gives 4293918720, the last
    // product that fits into a DWORD. 4096 would be 2^32 and wrap to 0, so from there on the value
    // is held at 0xFFFFFFFF.
    const struct {
        WORD wMB;
        DWORD dwExpected;
    } stCases[] = {{0, 2097152u},       {1, 1048576u},       {10, 10485760u},
                   {4095, 4293918720u}, {4096, 0xFFFFFFFFu}, {65535, 0xFFFFFFFFu}};
    for (const auto& c : stCases) {
        // A new log for each value, so no size set by an earlier case is carried over.
        CLogService log;
        const INTER_LOG_SIZES stSizes = {0, 0, c.wMB};
        LogModule_SetLogParam(&log, TRUE, ENUM_LOG_LEVEL_ERR, m_Dir.Path().c_str(), LOGMODULE_FILE_MODE_NOCOVER,
                              &stSizes);
        EXPECT_EQ(c.dwExpected, log.GetMaxFileSize()) << c.wMB;
    }
}

TEST_F(LogFileNoZlibTest, ApplicationSettingsKeepTheirPriorityAndLimits)
{
    CLogService log;
    const std::string strFirst = m_Dir.Dir("first");
    ASSERT_TRUE(LogModule_SetLogFile(&log, ENUM_LOG_LEVEL_ERR, strFirst.c_str(), LOGMODULE_FILE_MODE_COVER, 2));
    /* A lower priority is reported as success and changes nothing. */
    EXPECT_TRUE(
        LogModule_SetLogFile(&log, ENUM_LOG_LEVEL_INF, m_Dir.Dir("second").c_str(), LOGMODULE_FILE_MODE_NOCOVER, 1));
    // Directory and level are checked because the return value does not tell an ignored call from
    // one that took effect.
    EXPECT_EQ(strFirst, LogModule_GetLogDir(&log));
    EXPECT_EQ(ENUM_LOG_LEVEL_ERR, log.GetLevel());

    CoreBase_SetLastError(0);
    EXPECT_FALSE(LogModule_SetLogFile(&log, 4, strFirst.c_str(), LOGMODULE_FILE_MODE_COVER, 2));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    CoreBase_SetLastError(0);
    EXPECT_FALSE(
        LogModule_SetLogFile(&log, ENUM_LOG_LEVEL_ERR, std::string(201, 'd').c_str(), LOGMODULE_FILE_MODE_COVER, 2));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    /* Level 0 switches the file and the debugger output off. */
    log.SetDebugOutput(TRUE);
    // An equal priority is enough to change the setting, while the lower one above was not.
    EXPECT_TRUE(LogModule_SetLogFile(&log, 0, nullptr, 0, 2));
    EXPECT_FALSE(log.IsFileOutput());
    // Debugger output was switched on just before, so this shows a real change and not the
    // starting state.
    EXPECT_FALSE(log.IsDebugOutput());
}

TEST_F(LogFileNoZlibTest, TheCoreFileSettersCheckTheirArguments)
{
    // The last error is cleared before each refused call; otherwise the code left by the one
    // before would satisfy the check.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_SetLogFile(4, m_Dir.Path().c_str(), TRUE));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_SetLogParam(TRUE, 4, m_Dir.Path().c_str(), TRUE, TRUE));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_SetLogParamV2(TRUE, nullptr, TRUE));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    INTER_LOG_PARAM stParam = {};
    stParam.dwLogLevel = 4;
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_SetLogParamV2(TRUE, &stParam, TRUE));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());

    CLogService* pCore = Marlo::CCoreGlobalCtrlBase::GetLogService();
    ASSERT_TRUE(CoreBase_SetLogFile(ENUM_LOG_LEVEL_DBG, m_Dir.Path().c_str(), TRUE));
    // A successful call also replaces the error that the refused calls left behind.
    EXPECT_EQ(NET_LUM_NOERROR, CoreBase_GetLastError());
    EXPECT_EQ(LOGMODULE_FILE_MODE_COVER, pCore->GetFileMode());
    EXPECT_EQ(m_Dir.Dir(), LogModule_GetLogDir(pCore));
    // The same level and directory again with only the last argument changed, which chooses
    // between Cover and NoCover.
    ASSERT_TRUE(CoreBase_SetLogFile(ENUM_LOG_LEVEL_DBG, m_Dir.Path().c_str(), FALSE));
    EXPECT_EQ(LOGMODULE_FILE_MODE_NOCOVER, pCore->GetFileMode());
    // Level 0 ends the file output and needs no directory.
    ASSERT_TRUE(CoreBase_SetLogFile(0, nullptr, FALSE));
    EXPECT_FALSE(pCore->IsFileOutput());
}

TEST(LogFileCore, TheApplicationsFileSettingNeedsAStartedCore)
{
    CoreBase_SetLastError(0);
    // Level and directory are valid here, so only the core that was not started can be the reason
    // for the refusal.
    EXPECT_FALSE(CoreBase_SetLogFile(ENUM_LOG_LEVEL_ERR, "/tmp", TRUE));
    EXPECT_EQ(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());
}

TEST_F(LogFileTest, TheSwitchFileSizeOfOneMegabyteRotatesTheCoreLogAtALineEnd)
{
    INTER_LOG_PARAM stParam = {};
    std::string strDir = m_Dir.Path();
    stParam.dwLogLevel = ENUM_LOG_LEVEL_INF;
    stParam.bAutoDelete = 1;
    // The field takes a pointer to writable characters, hence a local string that can be written
    // to instead of the result of c_str().
    stParam.szLogDir = &strDir[0];
    stParam.wFileSizeMB = 1;
    ASSERT_TRUE(CoreBase_SetLogParamV2(TRUE, &stParam, FALSE));
    CLogService* pCore = Marlo::CCoreGlobalCtrlBase::GetLogService();
    EXPECT_EQ(1048576u, pCore->GetMaxFileSize());
    /* Raw lines go to the file at once; 1.5 MB of them pass one file. */
    const std::string strLine(998, 'r');
    // A raw line has 4 digits, a blank, 998 letters and a line end, 1005 bytes in all. 1500 of
    // them make 1507500 bytes, more than one file of 1048576 and less than two, so exactly one
    // rotation is expected.
    for (int i = 0; i < 1500; ++i) {
        CoreBase_WriteRawLog("%04d %s", i, strLine.c_str());
    }
    const std::vector<std::string> vecFull = ListFiles(m_Dir.Path(), FULL_LOG);
    const std::vector<std::string> vecOpen = ListFiles(m_Dir.Path(), OPEN_LOG);
    ASSERT_EQ(1u, vecFull.size());
    ASSERT_EQ(1u, vecOpen.size());
    const std::string strFull = ReadFile(m_Dir.Dir() + vecFull[0]);
    const std::string strOpen = ReadFile(m_Dir.Dir() + vecOpen[0]);
    EXPECT_LE(strFull.size(), 1048576u);
    // The file was closed because the next line did not fit, so less than one raw line of 1005
    // bytes may be left free.
    EXPECT_GT(strFull.size(), 1048576u - 1005u);
    EXPECT_EQ("\r\n", strFull.substr(strFull.size() - 2));
    /* Each new file of the core log starts with its parameter line. */
    for (const std::string* pStr : {&strFull, &strOpen}) {
        EXPECT_EQ(0u, pStr->find("LogParam, UseCfgFile[1], LogMod=Cover(AutoDel=TRUE), ")) << pStr->substr(0, 80);
    }
    /* Every line is whole: the header lines, lines of the queue, and the raw lines in their order. */
    const std::regex reRaw(R"(\d{4} r{998})");
    // The counter runs on over both files, so the first raw line of the open file must follow the
    // last one of the full file.
    int iNext = 0;
    for (const std::string* pStr : {&strFull, &strOpen}) {
        size_t uPos = 0;
        // Goes from line end to line end; uPos is the start of the current line and finally stands
        // behind the last line end.
        for (size_t uEnd = pStr->find("\r\n"); uEnd != std::string::npos;
             uPos = uEnd + 2, uEnd = pStr->find("\r\n", uPos)) {
            const std::string strText = pStr->substr(uPos, uEnd - uPos);
            if (std::regex_match(strText, reRaw)) {
                EXPECT_EQ(iNext, std::stoi(strText.substr(0, 4)));
                iNext++;
            } else {
                /* Header lines and queued lines; none holds a piece of a raw line. */
                EXPECT_EQ(std::string::npos, strText.find("rrrrrrrrrr")) << strText.substr(0, 80);
            }
        }
        // Nothing may follow the last line end, so neither file ends in a part of a line.
        EXPECT_EQ(pStr->size(), uPos);
    }
    // The order was checked line by line; the total shows that none is missing at the end.
    EXPECT_EQ(1500, iNext);
    // Withdraws the setting, so the core's log leaves the scratch directory before the fixture
    // ends.
    EXPECT_TRUE(CoreBase_SetLogParam(FALSE, 0, nullptr, FALSE, FALSE));
    EXPECT_FALSE(pCore->IsFileOutput());
}

TEST_F(LogFileNoZlibTest, NewFilesOpenedWhileALogCallbackWritesRawLinesDoNotDeadlock)
{
    CLogService log;
    /* Each new file's header prints the parameter line; the log callback writes into the file. */
    LogModule_SetLogHeaderCallBack(
        &log, [](void* pUser) { LogModule_PrintLogParam(static_cast<CLogService*>(pUser)); }, &log);
    // A raw line of 100 bytes is larger than a whole file of 64, so nearly every write opens a new
    // file and runs the header callback.
    ASSERT_TRUE(log.SetLogToFile(TRUE, m_Dir.Path().c_str(), 64, LOGMODULE_FILE_MODE_NOCOVER));
    std::atomic<int> iCalls{0};
    struct CallBackUser {
        CLogService* pLog;
        std::atomic<int>* piCalls;
    } stUser = {&log, &iCalls};
    ASSERT_TRUE(LogModule_RegisterLogCallBack(
        &log, ENUM_LOG_LEVEL_INF,
        [](INTER_LOG_CB_INFO*, void* pUser) {
            auto* p = static_cast<CallBackUser*>(pUser);
            p->pLog->WriteRawLog("from the log callback\r\n");
            p->piCalls->fetch_add(1);
        },
        &stUser));
    const int iLines = 200;
    // Two paths meet here. This thread opens files and runs the header callback on the way, while
    // the queued lines below lead to the log callback, which writes raw lines and so opens files
    // as well. If one path held a lock during its callback that the other waits for, both would
    // stop.
    auto fnRaw = std::async(std::launch::async, [&] {
        for (int i = 0; i < iLines; ++i) {
            log.WriteRawLog(MakeLines(static_cast<size_t>(i), 1, 100).c_str());
        }
    });
    for (int i = 0; i < iLines; ++i) {
        LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, "a queued line");
        // Short pauses spread the queued lines over time, so that they overlap with the raw
        // writes.
        if (i % 20 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits with a deadline, since get() would hang for good in a deadlock. The loop after it
    // shares the same deadline, so both waits together take about ten seconds at most.
    bool bDone = fnRaw.wait_until(tEnd) == std::future_status::ready;
    while (bDone && iCalls.load() < iLines && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The count has to be exact: one call for each queued line, and none for raw lines or for the
    // parameter line of a header.
    bDone = bDone && iCalls.load() == iLines;
    // Returning normally would run the destructor of the future, which waits for its thread and
    // would hang as well.
    if (!bDone) {
        ADD_FAILURE() << "raw writes and the log callback are stuck: " << iCalls.load() << " calls";
        std::_Exit(1); /* the threads hold each other's locks: nothing can be torn down */
    }
    // The callback is taken out first because it uses stUser and iCalls on this stack. Stopping
    // the writer thread before the directory is listed keeps it from opening files meanwhile.
    LogModule_RegisterLogCallBack(&log, 0, nullptr, nullptr);
    log.StopWriteThread();
    // Each of the 200 raw lines overfills a file by itself, so no two of them can share one.
    EXPECT_GE(ListFiles(m_Dir.Path(), ANY_LOG).size(), static_cast<size_t>(iLines));
}
