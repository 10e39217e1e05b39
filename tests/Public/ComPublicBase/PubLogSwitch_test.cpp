/*
 * Feeds small XML texts to PUB_CheckLogSwitchFile and checks three results: the settings it fills
 * in, the log tags it switches in the core, and the lines it logs when it refuses something. Each
 * fixture test runs between CoreBase_Init and CoreBase_Fini, and Read rewrites one scratch file
 * before every parse. Tags are shared core state that outlasts a single parse, so the order of the
 * Read calls inside a test matters. The last test stands apart and checks the local time text
 * without starting the core.
 */
#include "PubLocalTime.h"
#include "PubLogSwitch.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogModule.h"

#include "LogCapture.h"
#include "LogFileTestUtil.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using namespace logfile_test;

namespace {

/* A log switch file: the given SMSLog content, and an optional monitor section. */
std::string SwitchXml(const std::string& strLog, const std::string& strMonitor = "")
{
    // The monitor section goes behind the log section, as its sibling, because the elements are
    // looked up in document order.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SdkLocal>\n<SMSLog>" + strLog + "</SMSLog>\n" + strMonitor +
           "</SdkLocal>\n";
}

// The smallest log section that is accepted: level, directory, and autoDelete or its substitute
// logOutMode. Tests append optional elements behind it, so it has to stay first. The empty
// directory counts as present and yields LOGMODULE_DEFAULT_DIR.
const std::string VALID_LOG = "<logLevel>2</logLevel><logDirectory></logDirectory><autoDelete>TRUE</autoDelete>";

class PubLogSwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        // Tags are cleared on both sides of a test, so one test's tags cannot decide another's
        // checks.
        CoreBase_ClearLogTag();
        m_strPath = m_Dir.Dir() + "QXZEPASDK_Log_Switch.xml";
    }
    void TearDown() override
    {
        CoreBase_ClearLogTag();
        CoreBase_Fini();
    }
    // Returns the parser's verdict on the given text. The settings in pInfo belong to this call
    // alone, but the tags switched by earlier calls in the same test are still there.
    BOOL Read(const std::string& strXml, PUB_LOG_SWITCH_INFO* pInfo)
    {
        WriteFile(m_strPath, strXml);
        return PUB_CheckLogSwitchFile("SMSLog", "SMSPerfmMonitor", m_strPath.c_str(), pInfo);
    }

    CTempDir m_Dir;
    std::string m_strPath;
};

} // namespace

TEST_F(PubLogSwitchTest, AValidLogSectionIsInForceWithItsDefaults)
{
    PUB_LOG_SWITCH_INFO stInfo;
    // Filled with a non-zero pattern so that a field the call leaves untouched shows up. The three
    // monitor fields must come back as zero although the file has no monitor section.
    memset(&stInfo, 0x5A, sizeof(stInfo));
    ASSERT_TRUE(Read(SwitchXml(VALID_LOG), &stInfo));
    EXPECT_EQ(2, stInfo.iLogLevel);
    EXPECT_STREQ(LOGMODULE_DEFAULT_DIR, stInfo.szLogDir);
    EXPECT_TRUE(stInfo.bAutoDelete);
    EXPECT_EQ(2, stInfo.wFileSizeMB);
    EXPECT_EQ(10, stInfo.wReservedNum);
    EXPECT_EQ(50, stInfo.wCompressNum);
    EXPECT_FALSE(stInfo.bMonitorValid);
    EXPECT_FALSE(stInfo.bUseMonitor);
    EXPECT_EQ(0, stInfo.iMonitorInterval);
}

// The file size is held within 2 to 10, the other two numbers within 10 to 50. Text is read by its
// leading number, so "7MB" gives 7, and "abc" ends at the lower bound 2. The compression number
// has a special case: zero or less means 50, while 1 is raised to 10.
TEST_F(PubLogSwitchTest, SizesAreHeldInsideTheirBounds)
{
    const struct {
        const char* szElement;
        const char* szText;
        int iExpected;
    } stCases[] = {
        {"logFileSize", "1", 2},
        {"logFileSize", "-5", 2},
        {"logFileSize", "3", 3},
        {"logFileSize", "7", 7},
        {"logFileSize", "10", 10},
        {"logFileSize", "99", 10},
        {"logFileSize", "7MB", 7},
        {"logFileSize", " +8", 8},
        {"logFileSize", "abc", 2},
        {"logFileReservedNum", "5", 10},
        {"logFileReservedNum", "11", 11},
        {"logFileReservedNum", "30", 30},
        {"logFileReservedNum", "80", 50},
        {"logFileReservedNum", "-1", 10},
        {"logTriggeredCompressionNum", "0", 50},
        {"logTriggeredCompressionNum", "-3", 50},
        {"logTriggeredCompressionNum", "1", 10},
        {"logTriggeredCompressionNum", "5", 10},
        {"logTriggeredCompressionNum", "11", 11},
        {"logTriggeredCompressionNum", "20", 20},
        {"logTriggeredCompressionNum", "99", 50},
        {"logTriggeredCompressionNum", "99999999999999", 50},
    };
    for (const auto& c : stCases) {
        PUB_LOG_SWITCH_INFO stInfo;
        const std::string strElement = std::string("<") + c.szElement + ">" + c.szText + "</" + c.szElement + ">";
        ASSERT_TRUE(Read(SwitchXml(VALID_LOG + strElement), &stInfo)) << strElement;
        // Picks the field that the element feeds. A name other than the first two falls through to
        // wCompressNum, so a row for a further element needs its own branch here.
        const int iValue = std::string(c.szElement) == "logFileSize"          ? stInfo.wFileSizeMB
                           : std::string(c.szElement) == "logFileReservedNum" ? stInfo.wReservedNum
                                                                              : stInfo.wCompressNum;
        EXPECT_EQ(c.iExpected, iValue) << strElement;
    }
}

TEST_F(PubLogSwitchTest, ElementsAreReadInOrderAndTextsAreCutAt31Characters)
{
    PUB_LOG_SWITCH_INFO stInfo;
    /* An element standing before one already found is not seen. */
    ASSERT_TRUE(Read(SwitchXml("<logFileSize>7</logFileSize>" + VALID_LOG), &stInfo));
    // The 7 stood before logLevel, so the search had already passed it and the default 2 remains.
    EXPECT_EQ(2, stInfo.wFileSizeMB);
    ASSERT_TRUE(Read(SwitchXml(VALID_LOG + "<logFileReservedNum>30</logFileReservedNum><logFileSize>7</logFileSize>"),
                     &stInfo));
    EXPECT_EQ(7, stInfo.wFileSizeMB);
    // The size is looked up before the reserved number. Finding logFileSize moves the search past
    // the 30 in front of it, which leaves the default 10.
    EXPECT_EQ(10, stInfo.wReservedNum);
    /* The 31st character is read, the 32nd is not. */
    ASSERT_TRUE(Read(SwitchXml(VALID_LOG + "<logFileSize>" + std::string(29, '0') + "07</logFileSize>"), &stInfo));
    // 29 zeros and "07" make 31 characters, so the 7 is just inside the cut.
    EXPECT_EQ(7, stInfo.wFileSizeMB);
    ASSERT_TRUE(Read(SwitchXml(VALID_LOG + "<logFileSize>" + std::string(30, '0') + "07</logFileSize>"), &stInfo));
    // With 30 zeros the 7 is character 32 and is dropped. The zeros left over give 0, which is
    // raised to 2.
    EXPECT_EQ(2, stInfo.wFileSizeMB);
    /* The directory is taken up to 259 characters. */
    const std::string strDir(300, 'd');
    ASSERT_TRUE(Read(
        SwitchXml("<logLevel>1</logLevel><logDirectory>" + strDir + "</logDirectory><autoDelete>false</autoDelete>"),
        &stInfo));
    EXPECT_EQ(strDir.substr(0, 259), stInfo.szLogDir);
    EXPECT_FALSE(stInfo.bAutoDelete);
}

// Levels 1 to 3 are accepted, so 0 and 4 mark both edges. A document that cannot be parsed logs
// the path inside "Parse[...] Failed"; a bad or absent element logs the path followed by the
// reason.
TEST_F(PubLogSwitchTest, ARefusedLogSectionIsAbsentAndSaysWhy)
{
    CLogCapture capture(Marlo::CCoreGlobalCtrlBase::GetLogService());
    const std::string strLevel = "<logLevel>2</logLevel>";
    const std::string strDir = "<logDirectory>./x</logDirectory>";
    const struct {
        std::string strXml;
        const char* szLine; /* null: refused without a line */
    } stCases[] = {
        {SwitchXml("<logLevel>4</logLevel>" + strDir + "<autoDelete>true</autoDelete>"), "Invalid logLevel[4]"},
        {SwitchXml("<logLevel>0</logLevel>" + strDir + "<autoDelete>true</autoDelete>"), "Invalid logLevel[0]"},
        {SwitchXml(strDir + "<autoDelete>true</autoDelete>"), "No logLevel"},
        {SwitchXml(strLevel + "<autoDelete>true</autoDelete>"), "No logDirectory"},
        {SwitchXml(strLevel + strDir + "<autoDelete>yes</autoDelete>"), "Invalid autoDelete[yes]"},
        {SwitchXml(strLevel + strDir), "No autoDelete or logOutMode"},
        {SwitchXml(strLevel + strDir + "<logOutMode>3</logOutMode>"), "Invalid logOutMode[3]"},
        {SwitchXml(strLevel + strDir + "<logOutMode>-1</logOutMode>"), "Invalid logOutMode[-1]"},
        {"<SdkLocal><SMSLog>" + strLevel, "Failed"},
        {"not xml at all <", "Failed"},
        {"<Other><SMSLog>" + strLevel + strDir + "<autoDelete>true</autoDelete></SMSLog></Other>", nullptr},
        {"<SdkLocal><Other/></SdkLocal>", nullptr},
        {"<SdkLocal><SMSLog></SMSLog></SdkLocal>", nullptr},
    };
    for (const auto& c : stCases) {
        // Without this, a line left from an earlier row could satisfy the wait below.
        capture.Clear();
        PUB_LOG_SWITCH_INFO stInfo;
        EXPECT_FALSE(Read(c.strXml, &stInfo)) << c.strXml;
        if (c.szLine != nullptr) {
            EXPECT_TRUE(capture.WaitFor(
                std::string("PUB_CheckLogSwitchFile, ") +
                (std::string(c.szLine) == "Failed" ? "Parse[" + m_strPath + "] Failed" : m_strPath + " " + c.szLine)))
                << c.strXml;
        }
    }
    // Starts the count for the silent refusals: only what is logged from here on is in the final
    // size check.
    capture.Clear();
    PUB_LOG_SWITCH_INFO stInfo;
    EXPECT_FALSE(PUB_CheckLogSwitchFile("SMSLog", "SMSPerfmMonitor", (m_Dir.Dir() + "missing.xml").c_str(), &stInfo));
    EXPECT_FALSE(PUB_CheckLogSwitchFile("SMSLog", "SMSPerfmMonitor", m_Dir.Path().c_str(), &stInfo)); /* a directory */
    // The log section name, the path and the result pointer are all required. The monitor section
    // name is not, as the monitor test shows.
    EXPECT_FALSE(PUB_CheckLogSwitchFile(nullptr, "SMSPerfmMonitor", m_strPath.c_str(), &stInfo));
    EXPECT_FALSE(PUB_CheckLogSwitchFile("SMSLog", "SMSPerfmMonitor", nullptr, &stInfo));
    EXPECT_FALSE(PUB_CheckLogSwitchFile("SMSLog", "SMSPerfmMonitor", m_strPath.c_str(), nullptr));
    /* The missing and unreadable files left no line. */
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "marker after the silent refusals");
    ASSERT_TRUE(capture.WaitFor("marker after the silent refusals"));
    // Counted only after the marker has arrived. The marker is the single line expected, so a line
    // from any of the five calls above would make it two.
    EXPECT_EQ(1u, capture.Lines().size());
}

// Modes 0 and 1 both mean automatic deletion and 2 means none. Other values refuse the whole
// section, as the refusal table shows for 3 and -1.
TEST_F(PubLogSwitchTest, TheOutputModeStandsInForAutoDelete)
{
    const struct {
        const char* szMode;
        BOOL bAutoDelete;
    } stCases[] = {{"0", TRUE}, {"1", TRUE}, {"2", FALSE}};
    for (const auto& c : stCases) {
        PUB_LOG_SWITCH_INFO stInfo;
        ASSERT_TRUE(Read(SwitchXml(std::string("<logLevel>3</logLevel><logDirectory>d</logDirectory><logOutMode>") +
                                   c.szMode + "</logOutMode>"),
                         &stInfo))
            << c.szMode;
        EXPECT_EQ(c.bAutoDelete, stInfo.bAutoDelete) << c.szMode;
    }
}

TEST_F(PubLogSwitchTest, TagsOfTheListAreEnabledAndAnEmptyListClearsThem)
{
    PUB_LOG_SWITCH_INFO stInfo;
    /* 1007 stands for 1008 to 1010 and 1002 for 1005; from the first logTag on every element counts. */
    ASSERT_TRUE(
        Read(SwitchXml(VALID_LOG + "<logTagList><skipped>300</skipped><logTag>1007</logTag><logTag>1002</logTag>"
                                   "<logTag>42</logTag><other>51</other></logTagList>"),
             &stInfo));
    for (int iTag : {1008, 1009, 1010, 1005, 42, 51}) {
        EXPECT_TRUE(CoreBase_HasLogTag(iTag)) << iTag;
    }
    // 1007 and 1002 only stand for other tags and are not enabled themselves; 300 came before the
    // first logTag.
    for (int iTag : {1007, 1002, 300}) {
        EXPECT_FALSE(CoreBase_HasLogTag(iTag)) << iTag;
    }
    /* A tag no longer listed stays enabled while the list has tags. */
    ASSERT_TRUE(Read(SwitchXml(VALID_LOG + "<logTagList><logTag>7</logTag></logTagList>"), &stInfo));
    EXPECT_TRUE(CoreBase_HasLogTag(7));
    EXPECT_TRUE(CoreBase_HasLogTag(42));
    /* Elements after the list are still read. */
    ASSERT_TRUE(
        Read(SwitchXml(VALID_LOG + "<logTagList><logTag>8</logTag></logTagList>",
                       "<SMSPerfmMonitor><UsePerfmMonitor>true</UsePerfmMonitor><MonitorInterval>900</MonitorInterval>"
                       "</SMSPerfmMonitor>"),
             &stInfo));
    // Shows that the search leaves the tag list again and reaches the section behind it.
    EXPECT_TRUE(stInfo.bMonitorValid);
    EXPECT_TRUE(CoreBase_HasLogTag(8));
    for (const std::string& strList : {std::string("<logTagList></logTagList>"), std::string("")}) {
        // 77 is set directly, not through a file, so its removal shows that clearing is not
        // limited to tags a file enabled. It is added again for each round because the first round
        // has already cleared everything else.
        CoreBase_AddLogTag(77);
        ASSERT_TRUE(Read(SwitchXml(VALID_LOG + strList), &stInfo)) << strList;
        for (int iTag : {7, 8, 42, 77, 1008}) {
            EXPECT_FALSE(CoreBase_HasLogTag(iTag)) << iTag << strList;
        }
    }
}

// A refused monitor section does not refuse the file: Read still succeeds and the three monitor
// fields are zero, even where UsePerfmMonitor itself was valid. The interval is passed on
// unchecked, so -7 comes back as -7.
TEST_F(PubLogSwitchTest, TheMonitorSectionIsReadOnlyWhenWhole)
{
    CLogCapture capture(Marlo::CCoreGlobalCtrlBase::GetLogService());
    const struct {
        std::string strMonitor;
        BOOL bValid;
        BOOL bUse;
        int iInterval;
        const char* szLine;
    } stCases[] = {
        {"<SMSPerfmMonitor><UsePerfmMonitor>True</UsePerfmMonitor><MonitorInterval>5000</MonitorInterval></"
         "SMSPerfmMonitor>",
         TRUE, TRUE, 5000, nullptr},
        {"<SMSPerfmMonitor><UsePerfmMonitor>FALSE</UsePerfmMonitor><MonitorInterval>-7</MonitorInterval></"
         "SMSPerfmMonitor>",
         TRUE, FALSE, -7, nullptr},
        {"<SMSPerfmMonitor><UsePerfmMonitor>yes</UsePerfmMonitor><MonitorInterval>5000</MonitorInterval></"
         "SMSPerfmMonitor>",
         FALSE, FALSE, 0, "Invalid UsePerfmMonitor[yes]"},
        {"<SMSPerfmMonitor><UsePerfmMonitor>true</UsePerfmMonitor></SMSPerfmMonitor>", FALSE, FALSE, 0,
         "No MonitorInterval"},
        {"<SMSPerfmMonitor><MonitorInterval>5000</MonitorInterval></SMSPerfmMonitor>", FALSE, FALSE, 0,
         "No UsePerfmMonitor"},
        {"<SMSPerfmMonitor></SMSPerfmMonitor>", FALSE, FALSE, 0, "No UsePerfmMonitor"},
        {"", FALSE, FALSE, 0, nullptr},
    };
    for (const auto& c : stCases) {
        capture.Clear();
        PUB_LOG_SWITCH_INFO stInfo;
        ASSERT_TRUE(Read(SwitchXml(VALID_LOG, c.strMonitor), &stInfo)) << c.strMonitor;
        EXPECT_EQ(c.bValid, stInfo.bMonitorValid) << c.strMonitor;
        EXPECT_EQ(c.bUse, stInfo.bUseMonitor) << c.strMonitor;
        EXPECT_EQ(c.iInterval, stInfo.iMonitorInterval) << c.strMonitor;
        if (c.szLine != nullptr) {
            EXPECT_TRUE(capture.WaitFor("PUB_CheckLogSwitchFile, " + m_strPath + " " + c.szLine)) << c.strMonitor;
        }
    }
    /* Without a monitor section name only the log section is read. */
    WriteFile(m_strPath, SwitchXml(VALID_LOG, stCases[0].strMonitor));
    PUB_LOG_SWITCH_INFO stInfo;
    // Row 0 holds a complete monitor section, so only the null name can make bMonitorValid false.
    ASSERT_TRUE(PUB_CheckLogSwitchFile("SMSLog", nullptr, m_strPath.c_str(), &stInfo));
    EXPECT_FALSE(stInfo.bMonitorValid);
}

TEST_F(PubLogSwitchTest, OnlyTheFirst3072BytesAreParsed)
{
    PUB_LOG_SWITCH_INFO stInfo;
    /* A file that ends right at byte 3072 is read whole; one byte more and its last ">" is cut off. */
    const std::string strHead = "<SdkLocal><SMSLog>" + VALID_LOG + "</SMSLog>";
    const std::string strEnd = "</SdkLocal>";
    // Padding that brings head, blanks and end tag to exactly PUB_LOG_SWITCH_MAX_SIZE bytes.
    // Blanks between elements do not affect the parse, so only the length is tested.
    const size_t uPad = PUB_LOG_SWITCH_MAX_SIZE - strHead.size() - strEnd.size();
    EXPECT_TRUE(Read(strHead + std::string(uPad, ' ') + strEnd, &stInfo));
    EXPECT_FALSE(Read(strHead + std::string(uPad + 1, ' ') + strEnd, &stInfo));
    /* The log section cut off in the middle. */
    const std::string strComment = "<!--" + std::string(3100, 'c') + "-->";
    EXPECT_FALSE(Read(SwitchXml(strComment + VALID_LOG), &stInfo));
    // Here the log section lies whole within the limit, but the cut falls inside the comment. The
    // document is then malformed and is refused as a whole.
    EXPECT_FALSE(Read(SwitchXml(VALID_LOG + strComment), &stInfo));
}

TEST(PubLocalTime, TheTextIsTheLocalTimeWithMillisecondsWithinTheGivenSize)
{
    char szTime[64];
    // The filler makes sure that the terminator found later was written by the call.
    memset(szTime, 'x', sizeof(szTime));
    PUB_GetLocalTimeString(szTime, 63);
    EXPECT_TRUE(std::regex_match(szTime, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"))) << szTime;
    const time_t tNow = time(nullptr);
    struct tm stTm;
    ASSERT_NE(nullptr, localtime_r(&tNow, &stTm));
    char szYear[16];
    snprintf(szYear, sizeof(szYear), "%04d-", stTm.tm_year + 1900);
    // Compares five characters, the four year digits and the dash, against the local year.
    EXPECT_EQ(0, strncmp(szTime, szYear, 5));
    char szShort[11];
    memset(szShort, 'x', sizeof(szShort));
    PUB_GetLocalTimeString(szShort, 10);
    // The size includes the terminator: 10 leaves room for 9 characters of the text.
    EXPECT_EQ(9u, strlen(szShort));
    EXPECT_EQ(0, strncmp(szShort, szTime, 5));
    PUB_GetLocalTimeString(nullptr, 63);
    PUB_GetLocalTimeString(szShort, 0);
    // A null buffer or a size of 0 is ignored, so the earlier short text is still intact.
    EXPECT_EQ(9u, strlen(szShort));
}
