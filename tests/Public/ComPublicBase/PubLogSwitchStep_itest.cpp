/* The log switch file in a working directory of its own, applied by a housekeeping tick as the stream
 * server runs it: it takes over the core log within about a second and a half and gives it back when
 * removed. */
#include "PubLogSwitch.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogFileInterface.h"
#include "LogModule.h"

#include "../../CoreBase/Module/Log/LogFileTestUtil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

using namespace logfile_test;
using Clock = std::chrono::steady_clock;

namespace {

const int TICK_MS = 100;
const int IN_FORCE_WITHIN_MS = 1500;

/* The housekeeping thread's log switch step on a short tick. */
class CSwitchTicker {
public:
    CSwitchTicker() : m_Thread([this] { Loop(); }) {}
    ~CSwitchTicker()
    {
        m_bStop.store(true);
        m_Thread.join();
    }
    int HeaderBlocks() const { return m_iHeaders.load(); }

private:
    void Loop()
    {
        PUB_LOG_SWITCH_STEP stStep;
        memset(&stStep, 0, sizeof(stStep));
        while (!m_bStop.load()) {
            PUB_LogSwitchStep(&stStep, nullptr);
            if (stStep.bHeaderDue) {
                m_iHeaders.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(TICK_MS));
        }
    }

    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_iHeaders{0};
    std::thread m_Thread;
};

/* Milliseconds until the condition held, or -1 when it did not within iMs. */
long WaitMs(const std::function<bool()>& fnDone, int iMs = 3000)
{
    const auto tStart = Clock::now();
    while (Clock::now() - tStart < std::chrono::milliseconds(iMs)) {
        if (fnDone()) {
            return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

const std::string SWITCH_FILE =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<SdkLocal>\n"
    "  <SMSLog>\n"
    "    <logLevel>3</logLevel>\n"
    "    <logDirectory>./switchlogs</logDirectory>\n"
    "    <autoDelete>false</autoDelete>\n"
    "    <logFileSize>3</logFileSize>\n"
    "    <logTagList><logTag>1007</logTag></logTagList>\n"
    "  </SMSLog>\n"
    "  <SMSPerfmMonitor>\n"
    "    <UsePerfmMonitor>True</UsePerfmMonitor>\n"
    "    <MonitorInterval>1000</MonitorInterval>\n"
    "  </SMSPerfmMonitor>\n"
    "</SdkLocal>\n";

/* A line of the core log that reached a file of the directory. */
bool InFiles(const std::string& strDir, const std::string& strText)
{
    for (const std::string& strName : ListFiles(strDir, ANY_LOG)) {
        if (ReadFile(strDir + strName).find(strText) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(PubLogSwitchStep, TheFileGovernsTheCoreLogWhileItIsThereAndGivesItBackWhenRemoved)
{
    ASSERT_TRUE(CoreBase_Init());
    CoreBase_ClearLogTag();
    CTempDir work;
    char szSavedCwd[4096];
    ASSERT_NE(nullptr, getcwd(szSavedCwd, sizeof(szSavedCwd)));
    ASSERT_EQ(0, chdir(work.Path().c_str()));
    Marlo::CLogService* pCore = Marlo::CCoreGlobalCtrlBase::GetLogService();
    /* The application's setting comes first. The log service's setting fields are read only while no
     * tick runs. */
    const std::string strApp = work.Dir("app");
    ASSERT_TRUE(CoreBase_SetLogFile(ENUM_LOG_LEVEL_ERR, strApp.c_str(), TRUE));
    {
        CSwitchTicker ticker;
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * TICK_MS));
        EXPECT_FALSE(PUB_IsLogSwitchFileInForce());
        EXPECT_FALSE(LogModule_IsUseCfgFile(pCore));
        EXPECT_EQ(0, ticker.HeaderBlocks());

        WriteFile(PUB_LOG_SWITCH_FILE, SWITCH_FILE);
        const long lTakeOver = WaitMs([&] { return LogModule_IsUseCfgFile(pCore) != 0; });
        ASSERT_GE(lTakeOver, 0);
        EXPECT_LE(lTakeOver, IN_FORCE_WITHIN_MS);
        EXPECT_TRUE(PUB_IsLogSwitchFileInForce());
        EXPECT_TRUE(PUB_IsLogSwitchMonitorInForce());
        EXPECT_GE(WaitMs([&] { return ticker.HeaderBlocks() == 1; }), 0);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "an info line under the switch file");
        EXPECT_GE(WaitMs([&] { return InFiles(work.Dir("switchlogs"), "an info line under the switch file"); }), 0);
    }
    EXPECT_STREQ("./switchlogs/", LogModule_GetLogDir(pCore));
    EXPECT_EQ(ENUM_LOG_LEVEL_INF, pCore->GetLevel());
    EXPECT_EQ(LOGMODULE_FILE_MODE_NOCOVER, pCore->GetFileMode());
    EXPECT_EQ(3u * 1048576u, pCore->GetMaxFileSize());
    EXPECT_TRUE(CoreBase_HasLogTag(1008));
    EXPECT_FALSE(CoreBase_HasLogTag(1007));
    {
        /* A new start finds the file in force: a header block; removed and back: another one. */
        CSwitchTicker ticker;
        EXPECT_GE(WaitMs([&] { return ticker.HeaderBlocks() == 1; }), 0);
        ASSERT_EQ(0, unlink(PUB_LOG_SWITCH_FILE));
        const long lWithdraw = WaitMs([&] { return LogModule_IsUseCfgFile(pCore) == 0; });
        ASSERT_GE(lWithdraw, 0);
        EXPECT_LE(lWithdraw, IN_FORCE_WITHIN_MS);
        EXPECT_FALSE(PUB_IsLogSwitchFileInForce());
        EXPECT_FALSE(PUB_IsLogSwitchMonitorInForce());
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "an error line back with the application");
        EXPECT_GE(WaitMs([&] { return InFiles(strApp, "an error line back with the application"); }), 0);

        WriteFile(PUB_LOG_SWITCH_FILE, SWITCH_FILE);
        EXPECT_GE(WaitMs([&] { return ticker.HeaderBlocks() == 2; }), 0);
        EXPECT_TRUE(LogModule_IsUseCfgFile(pCore));
        ASSERT_EQ(0, unlink(PUB_LOG_SWITCH_FILE));
        EXPECT_GE(WaitMs([&] { return LogModule_IsUseCfgFile(pCore) == 0; }), 0);
    }
    EXPECT_EQ(strApp, LogModule_GetLogDir(pCore));
    EXPECT_EQ(ENUM_LOG_LEVEL_ERR, pCore->GetLevel());
    EXPECT_EQ(LOGMODULE_FILE_MODE_COVER, pCore->GetFileMode());
    EXPECT_EQ(LOGMODULE_DEFAULT_FILE_SIZE, pCore->GetMaxFileSize());
    /* Tags the file enabled stay after it is withdrawn. */
    EXPECT_TRUE(CoreBase_HasLogTag(1008));
    EXPECT_EQ(0, chdir(szSavedCwd));
    CoreBase_ClearLogTag();
    CoreBase_Fini();
}

TEST(PubLogSwitchStep, AStepWithoutStateOrFileDoesNothing)
{
    ASSERT_TRUE(CoreBase_Init());
    CTempDir work;
    EXPECT_FALSE(PUB_LogSwitchStep(nullptr, nullptr));
    PUB_LOG_SWITCH_STEP stStep;
    memset(&stStep, 0, sizeof(stStep));
    EXPECT_FALSE(PUB_LogSwitchStep(&stStep, (work.Dir() + "absent.xml").c_str()));
    EXPECT_FALSE(stStep.bInForce);
    EXPECT_FALSE(stStep.bHeaderDue);
    EXPECT_FALSE(LogModule_IsUseCfgFile(Marlo::CCoreGlobalCtrlBase::GetLogService()));
    CoreBase_Fini();
}
