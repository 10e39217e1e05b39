/* The log switch file in a working directory of its own, read by the stream server's housekeeping thread:
 * it takes over the core log within about a second and a half, the exports that set the same things are
 * refused with 103, and removing it gives the core log back. */
#include "PubLogSwitch.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogModule.h"
#include "QXZEPASMS.h"

#include "LogFileTestUtil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

using namespace logfile_test;
using Clock = std::chrono::steady_clock;

namespace {

const int IN_FORCE_WITHIN_MS = 1500;

/* Milliseconds until the condition held, or -1 when it did not within iMs. */
long WaitMs(const std::function<bool()>& fnDone, int iMs = 4000)
{
    const auto tStart = Clock::now();
    while (Clock::now() - tStart < std::chrono::milliseconds(iMs)) {
        if (fnDone()) {
            return static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

const std::string SWITCH_FILE = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                "<SdkLocal>\n"
                                "  <SMSLog>\n"
                                "    <logLevel>3</logLevel>\n"
                                "    <logDirectory>./switchlogs</logDirectory>\n"
                                "    <autoDelete>false</autoDelete>\n"
                                "    <logFileSize>3</logFileSize>\n"
                                "    <logTagList><logTag>1007</logTag></logTagList>\n"
                                "  </SMSLog>\n"
                                "  <SMSPerfmMonitor>\n"
                                "    <UsePerfmMonitor>False</UsePerfmMonitor>\n"
                                "    <MonitorInterval>5000</MonitorInterval>\n"
                                "  </SMSPerfmMonitor>\n"
                                "</SdkLocal>\n";

/* The stream server's log files. */
const char* const SMS_LOG = R"(ZEPASMS_\d{8}_\d{9}(_w)?\.log)";

/* A line of the core log that reached a file of the directory. */
bool InFiles(const std::string& strDir, const std::string& strText)
{
    for (const std::string& strName : ListFiles(strDir, SMS_LOG)) {
        if (ReadFile(strDir + strName).find(strText) != std::string::npos) {
            return true;
        }
    }
    return false;
}

/* The stream server started in a scratch working directory. */
class LogSwitchFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, getcwd(m_szSavedCwd, sizeof(m_szSavedCwd)));
        ASSERT_EQ(0, chdir(m_Work.Path().c_str()));
        ASSERT_TRUE(ZEPA_SMS_Init());
        CoreBase_ClearLogTag();
        m_pCore = Marlo::CCoreGlobalCtrlBase::GetLogService();
        ASSERT_NE(nullptr, m_pCore);
    }
    void TearDown() override
    {
        unlink(PUB_LOG_SWITCH_FILE);
        CoreBase_ClearLogTag();
        ZEPA_SMS_Fini();
        EXPECT_EQ(0, chdir(m_szSavedCwd));
    }
    bool InForce() const { return LogModule_IsUseCfgFile(m_pCore) != 0; }

    CTempDir m_Work;
    char m_szSavedCwd[4096] = {0};
    Marlo::CLogService* m_pCore = nullptr;
};

} // namespace

TEST_F(LogSwitchFileTest, TheFileGovernsTheCoreLogWhileItIsThereAndGivesItBackWhenRemoved)
{
    /* The application's setting comes first. */
    const std::string strApp = m_Work.Dir("app");
    ASSERT_TRUE(ZEPA_SMS_SetLogToFile(ENUM_LOG_LEVEL_ERR, strApp.c_str(), TRUE));
    EXPECT_FALSE(InForce());

    WriteFile(PUB_LOG_SWITCH_FILE, SWITCH_FILE);
    /* The exports read the file at the moment of the call. */
    EXPECT_FALSE(ZEPA_SMS_SetLogToFile(ENUM_LOG_LEVEL_DBG, strApp.c_str(), TRUE));
    EXPECT_EQ(static_cast<DWORD>(NET_LUM_CONFIG_FILE_IN_FORCE), ZEPA_SMS_GetLastError());
    EXPECT_FALSE(NET_TIRCAST_SetLogToFile(ENUM_LOG_LEVEL_DBG, strApp.c_str(), TRUE));
    EXPECT_EQ(static_cast<DWORD>(NET_LUM_CONFIG_FILE_IN_FORCE), ZEPA_SMS_GetLastError());
    ZEPA_SMS_PERFORMANCE_MONITOR_PARAM stMonitor = {1, 5000};
    EXPECT_FALSE(ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_PERFORMANCE_MONITOR, &stMonitor));
    EXPECT_EQ(static_cast<DWORD>(NET_LUM_CONFIG_FILE_IN_FORCE), ZEPA_SMS_GetLastError());

    const long lTakeOver = WaitMs([&] { return InForce(); });
    ASSERT_GE(lTakeOver, 0);
    EXPECT_LE(lTakeOver, IN_FORCE_WITHIN_MS);
    EXPECT_TRUE(CoreBase_HasLogTag(1008));
    EXPECT_FALSE(CoreBase_HasLogTag(1007));
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "an info line under the switch file");
    EXPECT_GE(WaitMs([&] { return InFiles(m_Work.Dir("switchlogs"), "an info line under the switch file"); }), 0);
    /* The header block opens the log written under the file's settings. */
    EXPECT_TRUE(InFiles(m_Work.Dir("switchlogs"), "LogParam, UseCfgFile[1], LogMod=NoCover(AutoDel=FALSE)"));

    ASSERT_EQ(0, unlink(PUB_LOG_SWITCH_FILE));
    const long lWithdraw = WaitMs([&] { return !InForce(); });
    ASSERT_GE(lWithdraw, 0);
    EXPECT_LE(lWithdraw, IN_FORCE_WITHIN_MS);
    EXPECT_TRUE(ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_PERFORMANCE_MONITOR, &stMonitor));
    stMonitor.nUsePerfmMonitor = 0;
    EXPECT_TRUE(ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_PERFORMANCE_MONITOR, &stMonitor));
    /* Back with the application: its level and directory; an info line no longer reaches any file. */
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "an info line after the withdrawal");
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "an error line back with the application");
    EXPECT_GE(WaitMs([&] { return InFiles(strApp, "an error line back with the application"); }), 0);
    EXPECT_FALSE(InFiles(strApp, "an info line after the withdrawal"));
    EXPECT_FALSE(InFiles(m_Work.Dir("switchlogs"), "an error line back with the application"));
    /* Tags the file enabled stay. */
    EXPECT_TRUE(CoreBase_HasLogTag(1008));
    EXPECT_TRUE(ZEPA_SMS_SetLogToFile(ENUM_LOG_LEVEL_DBG, strApp.c_str(), TRUE));
    EXPECT_EQ(static_cast<DWORD>(NET_LUM_NOERROR), ZEPA_SMS_GetLastError());
}

TEST_F(LogSwitchFileTest, ARefusedFileIsNotInForceAndAMonitorSectionThatIsRefusedLeavesTheMonitorExportFree)
{
    WriteFile(PUB_LOG_SWITCH_FILE,
              "<SdkLocal><SMSLog><logLevel>4</logLevel><logDirectory/><autoDelete>true</autoDelete>"
              "</SMSLog></SdkLocal>");
    EXPECT_TRUE(ZEPA_SMS_SetLogToFile(ENUM_LOG_LEVEL_ERR, m_Work.Dir("app").c_str(), TRUE));
    WriteFile(PUB_LOG_SWITCH_FILE,
              "<SdkLocal><SMSLog><logLevel>2</logLevel><logDirectory>./s</logDirectory>"
              "<autoDelete>true</autoDelete></SMSLog><SMSPerfmMonitor><UsePerfmMonitor>yes"
              "</UsePerfmMonitor><MonitorInterval>5000</MonitorInterval></SMSPerfmMonitor></SdkLocal>");
    EXPECT_FALSE(ZEPA_SMS_SetLogToFile(ENUM_LOG_LEVEL_ERR, m_Work.Dir("app").c_str(), TRUE));
    ZEPA_SMS_PERFORMANCE_MONITOR_PARAM stMonitor = {0, 5000};
    EXPECT_TRUE(ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_PERFORMANCE_MONITOR, &stMonitor));
    EXPECT_GE(WaitMs([&] { return InForce(); }), 0);
}

TEST(PubLogSwitchApply, WithdrawingWithoutAFileInForceChangesNothing)
{
    ASSERT_TRUE(CoreBase_Init());
    CTempDir work;
    Marlo::CLogService* pCore = Marlo::CCoreGlobalCtrlBase::GetLogService();
    ASSERT_TRUE(CoreBase_SetLogFile(ENUM_LOG_LEVEL_DBG, work.Path().c_str(), FALSE));
    PUB_ApplyLogSwitchFile(FALSE, nullptr);
    PUB_ApplyLogSwitchFile(TRUE, nullptr);
    EXPECT_FALSE(LogModule_IsUseCfgFile(pCore));
    EXPECT_EQ(work.Dir(), LogModule_GetLogDir(pCore));
    EXPECT_EQ(ENUM_LOG_LEVEL_DBG, pCore->GetLevel());
    CoreBase_Fini();
}
