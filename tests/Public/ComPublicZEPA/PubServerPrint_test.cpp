// The listen-server table in the log file: one line per listener with its kind, address and start time,
// and nothing when printing is off.
#include "LogFileTestUtil.h"

#include <gtest/gtest.h>

#include "BaseServer.h"
#include "BaseServerManager.h"
#include "ComInterfaceCoreBase.h"
#include "LogFileInterface.h"
#include "PubServerPrint.h"

#include <cstring>
#include <regex>

namespace {

using namespace logfile_test;

/* A listen server with nothing behind it: the table only reads its address and start time. */
class CPrintServer : public NETTirel::CBaseServer {
public:
    BOOL Start(UINT64) override { return TRUE; }
    BOOL StartServer() override { return TRUE; }
    BOOL StopServer() override { return TRUE; }
    int RecvDataCallback(INTER_R_LINK_DATA*) override { return 0; }
    BOOL SetServerStatus(DWORD) override { return TRUE; }
};

class CPrintManager : public NETTirel::CBaseServerManager {
public:
    CPrintManager() : CBaseServerManager(4) {}
    ~CPrintManager() override { DestroyAll(); }
    Marlo::CMemberBase* NewMemoryObject(UINT64) override { return new (-1) CPrintServer(); }
    /* Places a listener on the address; bStart runs the base start, which stamps the start time. */
    int Open(const char* szIP, WORD wPort, DWORD dwLinkType, bool bStart)
    {
        int iHandle = AllocIndex2(0, 0);
        if (iHandle >= 0 && LockMember(iHandle)) {
            INTER_SMS_SERVER_ADDR struAddr;
            memset(&struAddr, 0, sizeof(struAddr));
            strncpy(struAddr.szIP, szIP, sizeof(struAddr.szIP) - 1);
            struAddr.wPort = wPort;
            struAddr.dwLinkType = dwLinkType;
            auto* pServer = static_cast<CPrintServer*>(GetMember(iHandle));
            pServer->SetAddress(&struAddr);
            if (bStart) {
                EXPECT_TRUE(pServer->CBaseServer::Start(0));
            }
            UnlockMember(iHandle);
        }
        return iHandle;
    }
};

class PubServerPrint : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        INTER_LOG_PARAM stParam = {};
        m_strDir = m_Dir.Path();
        stParam.dwLogLevel = ENUM_LOG_LEVEL_INF;
        stParam.bAutoDelete = 1;
        stParam.szLogDir = &m_strDir[0];
        stParam.wFileSizeMB = 1;
        ASSERT_TRUE(CoreBase_SetLogParamV2(TRUE, &stParam, FALSE));
    }
    void TearDown() override { CoreBase_Fini(); }
    /* The log files' text so far (raw lines are written at once). */
    std::string Logged()
    {
        std::string str;
        for (const std::string& strName : ListFiles(m_Dir.Path(), ANY_LOG)) {
            str += ReadFile(m_Dir.Dir() + strName);
        }
        return str;
    }

    CTempDir m_Dir;
    std::string m_strDir;
};

TEST_F(PubServerPrint, EveryListenerIsPrintedWithItsKindAddressAndStartTime)
{
    CPrintManager manager;
    ASSERT_EQ(manager.Open("127.0.0.1", 7000, 0, true), 0);
    ASSERT_EQ(manager.Open("::1", 7001, 1, false), 1);
    ASSERT_EQ(manager.Open("10.0.0.9", 7002, 22, true), 2);

    PUB_PrintServerManager(&manager, FALSE);
    EXPECT_EQ(Logged().find("ServerManager:"), std::string::npos) << "nothing unless asked";

    PUB_PrintServerManager(&manager, TRUE);
    const std::string strLog = Logged();
    EXPECT_NE(strLog.find("ServerManager: ServerCount[3]"), std::string::npos) << strLog;
    const char* szTime = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])";
    EXPECT_TRUE(std::regex_search(strLog, std::regex(std::string(R"(ServerManager: iListenHandle\[0\], TCP, )"
                                                                 R"(Addr\[127\.0\.0\.1:7000\], StartTime)") +
                                                     szTime)))
        << strLog;
    // a listener that never started has no start time yet
    EXPECT_NE(strLog.find("ServerManager: iListenHandle[1], UDP, Addr[::1:7001], StartTime[]"), std::string::npos)
        << strLog;
    EXPECT_TRUE(std::regex_search(
        strLog, std::regex(std::string(R"(ServerManager: iListenHandle\[2\], Type\[22\], Addr\[10\.0\.0\.9:7002\], )"
                                       R"(StartTime)") +
                           szTime)))
        << strLog;
    EXPECT_EQ(strLog.find("iListenHandle[3]"), std::string::npos) << "an empty slot is skipped";

    // a manager of no listener prints only its count
    CPrintManager empty;
    PUB_PrintServerManager(&empty, TRUE);
    EXPECT_NE(Logged().find("ServerManager: ServerCount[0]"), std::string::npos);
    PUB_PrintServerManager(nullptr, TRUE);
}

} // namespace
