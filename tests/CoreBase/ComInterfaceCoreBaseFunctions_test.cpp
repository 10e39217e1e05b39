/* The CoreBase_ functions with logic of their own, and their forwards to the services they reach. */
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Link.h"

#include "LinkTestUtil.h"
#include "LogCapture.h"
#include "ServerLinkTestUtil.h"
#include "TimerProxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

using zepa_test::CoreLogCapture;

namespace {

// Calls the library's functions and judges them by return value, last error and the log lines they
// write. The fixture keeps a CoreLogCapture running for the length of one test, and Matching()
// fetches the captured lines that contain a text. Many failure checks set the last error to 0
// first, so that the code read afterwards comes from the call under test. Work done on other
// threads is counted in atomics and awaited with WaitUntil before any result is compared. Tests
// declared with plain TEST do without the fixture, one of them because its setting has to come
// before the capture.
class CoreBaseFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pLog.reset(new CoreLogCapture());
        ASSERT_TRUE(m_pLog->Started());
    }
    void TearDown() override { m_pLog.reset(); }

    std::unique_ptr<CoreLogCapture> m_pLog;
};

/* A temporary directory, removed with what is in it. */
class TempDir {
public:
    TempDir()
    {
        char szTemplate[] = "/tmp/corebase_logXXXXXX";
        // The path ends with a slash because the tests compare it as text with the directory the
        // log reports. If mkdtemp fails it stays empty, which the destructor takes to mean that
        // there is nothing to remove.
        m_strPath = mkdtemp(szTemplate) != nullptr ? std::string(szTemplate) + "/" : std::string();
    }
    ~TempDir()
    {
        if (!m_strPath.empty()) {
            std::string strCmd = "rm -rf '" + m_strPath + "'";
            (void)system(strCmd.c_str());
        }
    }
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

} // namespace

TEST_F(CoreBaseFunctionsTest, AlignMemSizeClassesAndZeroedBlocks)
{
    // Sizes are rounded up to a power of two, 32 at the least: 33 becomes 64 and 65537 becomes
    // 131072. The largest rounded size is 2097152; one byte more is handed out as asked.
    const struct {
        DWORD dwSize;
        DWORD dwReal;
    } astCases[] = {
        {1, 32}, {32, 32}, {33, 64}, {1000, 1024}, {65537, 131072}, {2097152, 2097152}, {2097153, 2097153},
    };
    for (const auto& st : astCases) {
        SCOPED_TRACE(st.dwSize);
        DWORD dwReal = 0;
        BYTE* p = static_cast<BYTE*>(CoreBase_NewAlignMem(st.dwSize, &dwReal));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(st.dwReal, dwReal);
        // Non-zero bytes are counted instead of checked one by one, so a dirty block gives one
        // failure and not thousands.
        DWORD dwNonZero = 0;
        for (DWORD i = 0; i < dwReal; ++i) {
            dwNonZero += p[i] != 0 ? 1 : 0;
        }
        EXPECT_EQ(0u, dwNonZero);
        memset(p, 0xA5, dwReal); // the whole reported size is usable
        CoreBase_DelAlignMem(p);
    }
    EXPECT_EQ(nullptr, CoreBase_NewAlignMem(0, nullptr));

    void* pItem = CoreBase_NewWorkItem(16, FALSE);
    ASSERT_NE(nullptr, pItem);
    // The flag given here is the one the item was created with.
    EXPECT_TRUE(CoreBase_DelWorkItem(pItem, FALSE));
    EXPECT_FALSE(CoreBase_DelWorkItem(nullptr, FALSE));
}

// The pool setting is made before the capture exists. The fixture creates its capture in SetUp,
// ahead of the test body, so it cannot be used here.
TEST(CoreBaseAlignMem, WithoutPoolsABlockHasTheSizeAskedFor)
{
    COREBASE_INIT_CFG_MEMPOOL struPools;
    memset(&struPools, 0, sizeof(struPools));
    struPools.bNoMemPool = 1;
    ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_MEMPOOL, &struPools));
    CoreLogCapture log;
    ASSERT_TRUE(log.Started());
    for (DWORD dwSize : {1u, 33u, 2097153u}) {
        DWORD dwReal = 0;
        BYTE* p = static_cast<BYTE*>(CoreBase_NewAlignMem(dwSize, &dwReal));
        ASSERT_NE(nullptr, p);
        // Without pools nothing is rounded: 33 stays 33, where the test above gets 64.
        EXPECT_EQ(dwSize, dwReal);
        // The last byte asked for must be readable and zero, as in a pooled block.
        EXPECT_EQ(0, p[dwSize - 1]);
        CoreBase_DelAlignMem(p);
    }
}

TEST(CoreBaseIPText, FamiliesOfAddressTexts)
{
    // Family 0 is IPv4 and 1 is IPv6. In fe80::1:2:3:4:5:6 the double colon stands for a single
    // group, as seven of the eight are written out. The short form 1.2.3, which some address
    // parsers accept, is refused.
    const struct {
        const char* szText;
        BOOL bIP;
        int iFamily;
    } astCases[] = {
        {"192.168.100.200", TRUE, 0},
        {"::1", TRUE, 1},
        {"2001:0db8:85a3:0000:0000:8a2e:0370:7334", TRUE, 1},
        {"fe80::1:2:3:4:5:6", TRUE, 1},
        {"example.com", FALSE, -1},
        {"1.2.3", FALSE, -1},
        {"", FALSE, -1},
    };
    for (const auto& st : astCases) {
        SCOPED_TRACE(st.szText);
        // For a text that is no address the family must still read -1, so each row starts from
        // that value.
        int iFamily = -1;
        EXPECT_EQ(st.bIP, CoreBase_IsIPAddr(st.szText, &iFamily));
        EXPECT_EQ(st.iFamily, iFamily);
        EXPECT_EQ(st.bIP, CoreBase_CheckIPAddr(st.szText));
    }
    EXPECT_FALSE(CoreBase_IsIPAddr(nullptr, nullptr));
}

TEST_F(CoreBaseFunctionsTest, NagleSwitch)
{
    // The socket option value follows the switch: 18 while it is 1, and 6 once it is 0.
    ASSERT_TRUE(CoreBase_SetUseNagle(1));
    EXPECT_EQ(18, CoreBase_GetNagleValue());
    // Cleared so that the parameter error read below can only come from the refused value 2.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_SetUseNagle(2));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    int iValue = -1;
    EXPECT_TRUE(CoreBase_GetUseNagle(&iValue));
    EXPECT_EQ(1, iValue); // left as it was
    ASSERT_TRUE(CoreBase_SetUseNagle(0));
    EXPECT_EQ(6, CoreBase_GetNagleValue());
    EXPECT_FALSE(CoreBase_GetUseNagle(nullptr));
}

TEST_F(CoreBaseFunctionsTest, TimeOutsAndSwitches)
{
    // A value that is too small is raised, not refused: 500 reports success and reads back as
    // 1000, while 7000 is kept.
    EXPECT_TRUE(CoreBase_SetRecvTimeOut(500));
    EXPECT_EQ(1000u, CoreBase_GetRecvTimeOut());
    EXPECT_TRUE(CoreBase_SetRecvTimeOut(7000));
    EXPECT_EQ(7000u, CoreBase_GetRecvTimeOut());
    ASSERT_TRUE(CoreBase_SetConnectTimeOut(4000, 2));
    int iTimeOut = 0;
    int iSecond = 0;
    EXPECT_TRUE(CoreBase_GetConnectTimeOut(&iTimeOut, &iSecond));
    EXPECT_EQ(4000, iTimeOut);
    EXPECT_EQ(GetCoreGlobalCtrl()->IsUseAsyncIO(), CoreBase_IsUseAsyncIO());

    BOOL bFixed = TRUE;
    // Settings are passed by address together with their number. This one must show up both in its
    // own getter and in the general one.
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_FIXED_TIMING, &bFixed));
    EXPECT_TRUE(CoreBase_IsFixedTiming());
    BOOL bRead = FALSE;
    EXPECT_TRUE(CoreBase_GetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_FIXED_TIMING, &bRead));
    EXPECT_TRUE(bRead);

    char szDir[16] = {0};
    // The default directory text has 9 characters, so 9 bytes leave no room for the terminator and
    // the call fails.
    EXPECT_FALSE(CoreBase_GetDefaultLogDir(szDir, 9));
    EXPECT_TRUE(CoreBase_GetDefaultLogDir(szDir, sizeof(szDir)));
    EXPECT_STREQ("./sdklog/", szDir);
}

TEST_F(CoreBaseFunctionsTest, MakeAddrFamilies)
{
    VDL_SOCKADDR addr;
    memset(&addr, 0, sizeof(addr));
    // The square brackets, as used around IPv6 addresses in URLs, are accepted and do not appear
    // in the address text read back.
    ASSERT_EQ(0, CoreBase_MakeAddr(VDL_AF_INET6, "[::1]", 8080, &addr));
    char szText[64] = {0};
    VDL_GetAddrStringEx(&addr, szText, sizeof(szText));
    EXPECT_STREQ("::1", szText);
    EXPECT_EQ(8080, VDL_GetAddrPort(&addr));
    EXPECT_TRUE(CoreBase_IsIPv6Addr("::1"));
    EXPECT_FALSE(CoreBase_IsIPv6Addr("127.0.0.1"));

    // Each row has one fault: an unknown family, no place for the result, and an octet above 255.
    // All three must give -1 and the same error.
    const struct {
        int iAf;
        const char* szAddr;
        void* pOut;
    } astBad[] = {{5, "1.2.3.4", &addr}, {VDL_AF_INET, "1.2.3.4", nullptr}, {VDL_AF_INET, "1.2.3.400", &addr}};
    for (const auto& st : astBad) {
        SCOPED_TRACE(st.iAf);
        CoreBase_SetLastError(0);
        EXPECT_EQ(-1, CoreBase_MakeAddr(st.iAf, st.szAddr, 80, st.pOut));
        EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    }
}

TEST_F(CoreBaseFunctionsTest, LocalAddressLists)
{
    char szList[COREBASE_IP_LIST_BYTES];
    // Filled with a non-zero byte so that the unused entries can only be empty if the function
    // cleared them.
    memset(szList, 0x5A, sizeof(szList));
    int iCount = -1;
    int bBind = -1;
    ASSERT_TRUE(CoreBase_GetLocalIPv4List(szList, &iCount, &bBind));
    // A machine without an IPv4 address gives 0, which is a valid answer.
    ASSERT_GE(iCount, 0);
    ASSERT_LE(iCount, COREBASE_LOCAL_IP_LIST_NUM);
    for (int i = 0; i < COREBASE_LOCAL_IP_LIST_NUM; ++i) {
        // An entry takes 16 bytes, enough for the 15 characters of the longest IPv4 text and its
        // terminator. Entry 2, for example, starts at offset 32.
        const char* szEntry = szList + i * 16;
        if (i < iCount) {
            EXPECT_TRUE(CoreBase_IsIPAddr(szEntry, nullptr)) << szEntry;
        } else {
            EXPECT_EQ('\0', szEntry[0]);
        }
    }
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_GetLocalIPv4List(nullptr, &iCount, &bBind));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    EXPECT_FALSE(CoreBase_GetBindInfo(nullptr));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    COREBASE_BIND_INFO struBind;
    EXPECT_TRUE(CoreBase_GetBindInfo(&struBind));
    EXPECT_EQ(0, CoreBase_UpdateLocalIP());
    // Indexes count from 0, so the list size itself, 16, is the first one out of range. The log
    // line must name it.
    EXPECT_FALSE(CoreBase_SetValidIP(COREBASE_LOCAL_IP_LIST_NUM, 1));
    EXPECT_EQ(
        1u, m_pLog->Matching("CoreBase_SetValidIP, SetDefaultIPv4Index Failed, dwIPIndex[16], bEnableBind[1]").size());
}

TEST_F(CoreBaseFunctionsTest, PortRangeAndPool)
{
    // A range of 0 to 0 means that no ports are configured, and a pool cannot be made from it.
    ASSERT_TRUE(CoreBase_SetTcpPortRange(0, 0));
    EXPECT_EQ(-1, CoreBase_CreateTcpPortPool());
    EXPECT_EQ(-1, CoreBase_CreateUdpPortPool());
    EXPECT_EQ(
        1u,
        m_pLog->Matching("CCoreGlobalCtrlBase::CreateUdpPortPool, Invalid Param, m_wUdpMinPort[0], m_wUdpMaxPort[0]")
            .size());

    // The general setter also reaches the TCP range, as the TCP getter shows.
    ASSERT_TRUE(CoreBase_SetPortRange(42000, 42010));
    WORD wMin = 0;
    WORD wMax = 0;
    CoreBase_GetTcpPortRange(&wMin, &wMax);
    EXPECT_EQ(42000, wMin);
    EXPECT_EQ(42010, wMax);
    const WORD wMin2 = 43000;
    const WORD wMax2 = 43010;
    // The variant by reference does the same with pointers and fails if one of them is null.
    EXPECT_TRUE(CoreBase_SetTcpPortRangeByRef(&wMin2, &wMax2));
    CoreBase_GetTcpPortRange(&wMin, &wMax);
    EXPECT_EQ(43000, wMin);
    EXPECT_FALSE(CoreBase_SetTcpPortRangeByRef(nullptr, &wMax2));

    // The pool is created after the range is set, because its ports come from that range.
    ASSERT_EQ(0, CoreBase_CreateTcpPortPool());
    WORD wPort = CoreBase_GetTcpPort(VDL_AF_INET, FALSE);
    EXPECT_GE(wPort, 43000);
    // The upper end is expected to be excluded, so the last port that can come out is 43009.
    EXPECT_LT(wPort, 43010);
    // The port goes back before the pool is cleared. With the pool gone, asking for a port gives
    // 0, which stands for none.
    CoreBase_ResuseTcpPort(wPort);
    CoreBase_ClearTcpPortPool();
    EXPECT_EQ(0, CoreBase_GetTcpPort(VDL_AF_INET, FALSE));
    EXPECT_EQ(0, CoreBase_IsUsePortMultiList());
}

TEST_F(CoreBaseFunctionsTest, DumpDataByHexShowsAtMost128Bytes)
{
    BYTE byData[200];
    for (size_t i = 0; i < sizeof(byData); ++i) {
        byData[i] = (BYTE)i;
    }
    EXPECT_TRUE(CoreBase_DumpDataByHex(byData, sizeof(byData)));
    EXPECT_FALSE(CoreBase_DumpDataByHex(nullptr, 4));
    EXPECT_FALSE(CoreBase_DumpDataByHex(byData, 0));
    // Three calls were made but one line is expected: the null pointer and the zero length are
    // refused without a dump.
    std::vector<std::string> vec = m_pLog->Matching("CoreBase_DumpDataByHex[");
    ASSERT_EQ(1u, vec.size());
    std::string strHex;
    for (int i = 0; i < 128; ++i) {
        // Two digits, a blank and the terminator.
        char sz[4];
        snprintf(sz, sizeof(sz), "%02X ", i);
        strHex += sz;
    }
    // The line gives the full length 200, the shown length 128 and then the bytes 00 to 7F, with a
    // blank after the last one as well.
    EXPECT_NE(std::string::npos, vec[0].find("][200][128][" + strHex + "]"));
}

TEST_F(CoreBaseFunctionsTest, DumpDataByStringOnlyForEnabledTagsInPiecesOf500)
{
    std::string strData;
    for (int i = 0; i < 1200; ++i) {
        // The alphabet repeats every 26 characters, which does not divide 500. The second piece
        // therefore starts with g and the third with m, so swapped or repeated pieces would be
        // noticed.
        strData += (char)('a' + i % 26);
    }
    // The result is 0 whether or not the tag is enabled, so only the log shows if something was
    // written.
    EXPECT_EQ(0, CoreBase_DumpDataByString(7, strData.data(), (DWORD)strData.size()));
    EXPECT_TRUE(m_pLog->Matching("CoreBase_DumpDataByString[").empty());
    ASSERT_TRUE(CoreBase_AddLogTag(7));
    EXPECT_EQ(0, CoreBase_DumpDataByString(7, strData.data(), (DWORD)strData.size()));
    std::vector<std::string> vec = m_pLog->Matching("CoreBase_DumpDataByString[");
    ASSERT_EQ(3u, vec.size());
    // 1200 characters split into 500, 500 and the remaining 200. Each line repeats the total and
    // adds the length of its own piece.
    const size_t auPiece[] = {500, 500, 200};
    size_t uDone = 0;
    for (size_t i = 0; i < vec.size(); ++i) {
        std::string strExpect =
            "][1200][" + std::to_string(auPiece[i]) + "][" + strData.substr(uDone, auPiece[i]) + "]";
        EXPECT_NE(std::string::npos, vec[i].find(strExpect)) << i;
        uDone += auPiece[i];
    }
}

TEST_F(CoreBaseFunctionsTest, LogFileSettingsAndTheirPriorities)
{
    TempDir dirApp;
    TempDir dirModule;
    ASSERT_FALSE(dirApp.Path().empty());
    CoreBase_SetLastError(0);
    // Level 4 is one above the highest level, 3, and is refused.
    EXPECT_FALSE(CoreBase_SetLogFile(4, dirApp.Path().c_str(), TRUE));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());

    ASSERT_TRUE(CoreBase_SetLogFile(3, dirApp.Path().c_str(), TRUE));
    EXPECT_EQ(dirApp.Path(), LogModule_GetLogDir(Marlo::CCoreGlobalCtrlBase::GetLogService()));

    // A module log's setting reaches the core log with priority 1 only: the application's setting stays.
    Marlo::CLogService* pModule = CoreBase_CreateModuleLog();
    ASSERT_NE(nullptr, pModule);
    CoreLogCapture* pCapture = m_pLog.get();
    (void)pCapture;
    // The call succeeds and the module log moves to its own directory, although the core log keeps
    // the directory the application gave it.
    EXPECT_TRUE(CoreBase_SetModuleLogToFile(pModule, 3, dirModule.Path().c_str(), 1));
    EXPECT_EQ(dirModule.Path(), LogModule_GetLogDir(pModule));
    EXPECT_EQ(dirApp.Path(), LogModule_GetLogDir(Marlo::CCoreGlobalCtrlBase::GetLogService()));
    CoreBase_SetLastError(0);
    // The level is valid here; it is the last argument, 3, that is refused.
    EXPECT_FALSE(CoreBase_SetModuleLogToFile(pModule, 1, dirModule.Path().c_str(), 3));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    CoreBase_DestroyModuleLog(pModule);

    // Level 0 switches the file off and succeeds.
    EXPECT_TRUE(CoreBase_SetLogFile(0, dirApp.Path().c_str(), TRUE));
    // Only the file output is off; the log service itself is still there to be asked.
    EXPECT_FALSE(Marlo::CCoreGlobalCtrlBase::GetLogService()->IsFileOutput());
}

TEST_F(CoreBaseFunctionsTest, SetLogToFileWritesTheVersionLine)
{
    TempDir dir;
    // One row has a level that is too high and the other a kind that is too high, so both
    // arguments are checked on their own.
    const struct {
        DWORD dwLevel;
        DWORD dwKind;
    } astBad[] = {{4, 0}, {3, 3}};
    for (const auto& st : astBad) {
        CoreBase_SetLastError(0);
        EXPECT_FALSE(CoreBase_SetLogToFile(st.dwLevel, dir.Path().c_str(), st.dwKind));
        EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    }
    ASSERT_TRUE(CoreBase_SetLogToFile(3, dir.Path().c_str(), 2));
    EXPECT_EQ(0, CoreBase_GetLastError());
    EXPECT_TRUE(Marlo::CCoreGlobalCtrlBase::GetLogService()->IsFileOutput());
    // Level 3 of this call corresponds to the information level of the log.
    EXPECT_EQ(ENUM_LOG_LEVEL_INF, CoreBase_GetLogLevel());
    char szExpect[128];
    // The line ends with the current asynchronous I/O setting, so the expected text is put
    // together at run time.
    snprintf(szExpect, sizeof(szExpect), "QXCoreBase version is 1.1.0.20, 2025_07_11. Async:%d.",
             CoreBase_IsUseAsyncIO() ? 1 : 0);
    EXPECT_EQ(1u, m_pLog->Matching(szExpect).size());
    // Asking for the same directory and level a second time must succeed too, and so must
    // switching off with level 0.
    ASSERT_TRUE(CoreBase_SetLogToFile(3, dir.Path().c_str(), 2));
    EXPECT_TRUE(CoreBase_SetLogToFile(0, dir.Path().c_str(), 0));
    EXPECT_FALSE(Marlo::CCoreGlobalCtrlBase::GetLogService()->IsFileOutput());
}

TEST_F(CoreBaseFunctionsTest, LogParamSetters)
{
    TempDir dir;
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_SetLogParam(FALSE, 4, dir.Path().c_str(), TRUE, TRUE));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    EXPECT_FALSE(CoreBase_SetLogParamV2(FALSE, nullptr, TRUE));
    INTER_LOG_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.dwLogLevel = 5;
    // The field is a pointer to non-const characters, hence the cast. It points into the string of
    // dir, which lives until the test ends and so covers the later calls with this structure.
    struParam.szLogDir = const_cast<char*>(dir.Path().c_str());
    EXPECT_FALSE(CoreBase_SetLogParamV2(FALSE, &struParam, TRUE));
    EXPECT_EQ(1u, m_pLog->Matching("CoreBase_SetLogParamV2, Error Param LogLevel[5]").size());

    struParam.dwLogLevel = 2;
    // The size is given in megabytes and kept in bytes: 1 becomes 1048576.
    struParam.wFileSizeMB = 1;
    EXPECT_TRUE(CoreBase_SetLogParamV2Ex(TRUE, &struParam));
    EXPECT_EQ(1048576u, Marlo::CCoreGlobalCtrlBase::GetLogService()->GetMaxFileSize());
    EXPECT_TRUE(CoreBase_SetLogParamEx(FALSE, 1, dir.Path().c_str(), FALSE));
}

TEST_F(CoreBaseFunctionsTest, LogFileHeaderMustFitOneBlock)
{
    EXPECT_TRUE(CoreBase_SetLogFileHeader("stream server header"));
    // A header of 1000 characters is refused as a whole, not cut to length.
    EXPECT_FALSE(CoreBase_SetLogFileHeader(std::string(1000, 'h').c_str()));
    EXPECT_TRUE(CoreBase_SetLogFilePrefix("ZEPASMS_"));
    EXPECT_TRUE(CoreBase_SetLogOutput(2, 1, FALSE, 0, 0));
    EXPECT_TRUE(CoreBase_SetLogToDebugOutputEx(FALSE));
    EXPECT_EQ(0, CoreBase_SetLogReserved(1, 2));
}

TEST_F(CoreBaseFunctionsTest, ModuleLogsShareTheRegistryOf16)
{
    std::vector<Marlo::CLogService*> vecLogs;
    // Asks for more logs than the registry can hold and stops at the first null, so the number
    // collected is the number of free entries.
    for (int i = 0; i < 20; ++i) {
        Marlo::CLogService* p = CoreBase_CreateModuleLog();
        if (p == nullptr) {
            break;
        }
        vecLogs.push_back(p);
    }
    EXPECT_EQ(15u, vecLogs.size()); // the core log takes one entry

    // What the callback collects. The mutex is needed because log lines can be handed out on the
    // log's write thread while the test reads the vector.
    struct Seen {
        std::mutex mtx;
        std::vector<std::string> vec;
    } seen;
    // A lambda without captures turns into a plain function pointer, so the collector reaches it
    // through the user pointer. The text is copied by its length and need not be terminated.
    auto fnLine = [](INTER_LOG_CB_INFO* pInfo, void* pUser) {
        Seen* p = static_cast<Seen*>(pUser);
        std::lock_guard<std::mutex> guard(p->mtx);
        p->vec.emplace_back(pInfo->pLogText, pInfo->dwLogLen);
    };
    ASSERT_TRUE(LogModule_RegisterLogCallBack(vecLogs[0], ENUM_LOG_LEVEL_INF, fnLine, &seen));
    EXPECT_TRUE(CoreBase_WriteModuleLog(vecLogs[0], ENUM_LOG_LEVEL_ERR, "module line"));
    EXPECT_FALSE(CoreBase_WriteModuleLog(vecLogs[0], ENUM_LOG_LEVEL_ERR, nullptr));
    vecLogs[0]->StopWriteThread(); // hands out what is queued
    {
        std::lock_guard<std::mutex> guard(seen.mtx);
        ASSERT_EQ(1u, seen.vec.size());
        // The level tag and the closing CR and LF come from the log, not from the caller's text.
        EXPECT_NE(std::string::npos, seen.vec[0].find("[ERR] module line\r\n"));
    }
    // The core's own log is not a module log.
    CoreBase_DestroyModuleLog(Marlo::CCoreGlobalCtrlBase::GetLogService());
    EXPECT_NE(nullptr, Marlo::CCoreGlobalCtrlBase::GetLogService());
    for (Marlo::CLogService* p : vecLogs) {
        CoreBase_DestroyModuleLog(p);
    }
    // Creating one more log shows that destroying the others has given their entries back.
    Marlo::CLogService* pAgain = CoreBase_CreateModuleLog();
    EXPECT_NE(nullptr, pAgain);
    CoreBase_DestroyModuleLog(pAgain);
}

TEST_F(CoreBaseFunctionsTest, RegisterLogCallBackRefusesLevelsAbove3)
{
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_RegisterLogCallBack(4, nullptr, nullptr));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
}

TEST_F(CoreBaseFunctionsTest, SplittingSendDeliversEveryByte)
{
    link_test::TcpPair pair;
    ASSERT_TRUE(pair.Open());
    std::string strData;
    for (int i = 0; i < 3000; ++i) {
        // 7 is odd, so the bytes run through all 256 values, zero included. A send that stopped at
        // a zero byte would lose data.
        strData += (char)(i * 7);
    }
    EXPECT_EQ(3000, CoreBase_SplittingSend(pair.client, strData.data(), (int)strData.size()));
    std::string strGot;
    char buf[4096];
    // TCP keeps no message borders, so the bytes may arrive in several parts. The loop ends when
    // all are there or when nothing comes within the wait time.
    while (strGot.size() < strData.size() && VDL_WaitSocket(pair.accepted, VDL_POLL_READ, 2000) > 0) {
        ssize_t n = recv(pair.accepted, buf, sizeof(buf), 0);
        // The peer has closed or the read failed; the comparison below then shows what is missing.
        if (n <= 0) {
            break;
        }
        strGot.append(buf, (size_t)n);
    }
    EXPECT_EQ(strData, strGot);
    EXPECT_EQ(-1, CoreBase_SplittingSend(pair.client, nullptr, 10));
    EXPECT_EQ(-1, CoreBase_SplittingSend(pair.client, "x", 0));
}

TEST_F(CoreBaseFunctionsTest, ObjectRecordsAndRelatedPoolRecord)
{
    // The test compares with the count found at the start, as other objects may already be
    // recorded.
    int iBefore = GetCoreGlobalCtrl()->GetObjectRecordCount();
    int iKey = 0;
    EXPECT_TRUE(CoreBase_AddObjectRecord(&iKey, 5));
    // The key is the address. A second entry for the same address does not raise the count, and
    // one removal is enough afterwards.
    EXPECT_TRUE(CoreBase_AddObjectRecord(&iKey, 6));
    EXPECT_EQ(iBefore + 1, GetCoreGlobalCtrl()->GetObjectRecordCount());
    EXPECT_TRUE(CoreBase_DelObjectRecord(&iKey));
    EXPECT_EQ(iBefore, GetCoreGlobalCtrl()->GetObjectRecordCount());

    COREBASE_RELATED_POOL_CFG struCfg;
    // The structures are compared with memcmp below, padding included, so the whole block is
    // zeroed before the fields are set.
    memset(&struCfg, 0, sizeof(struCfg));
    struCfg.hRelatedPool = 0x1234;
    struCfg.dwThreadNum = 3;
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_RELATED_POOL, &struCfg));
    COREBASE_RELATED_POOL_CFG struOut;
    // Filled with a different pattern, so that a field the getter leaves out would show in the
    // comparison.
    memset(&struOut, 0xFF, sizeof(struOut));
    EXPECT_EQ(&struOut, CoreBase_GetRelatedThreadPoolCfg(&struOut));
    EXPECT_EQ(0, memcmp(&struCfg, &struOut, sizeof(struCfg)));
}

TEST_F(CoreBaseFunctionsTest, ThreadPoolForwardsRunWork)
{
    static std::atomic<int> s_iRuns{0};
    // The counter is static so that a lambda without captures can reach it. It therefore keeps its
    // value when the test is repeated in one process and has to be reset.
    s_iRuns.store(0);
    auto fnWork = [](void*) { s_iRuns.fetch_add(1); };
    void* hPool = CoreBase_CreatePriorityThreadPool(fnWork, 2, 0x20000, 2);
    ASSERT_NE(nullptr, hPool);
    EXPECT_TRUE(CoreBase_SetPriorityThreadPoolName(hPool, "test pool"));
    static int s_iData = 0;
    for (int i = 0; i < 5; ++i) {
        // The last argument alternates between priorities 0 and 1, so both levels get work.
        ASSERT_TRUE(CoreBase_PostWorkToPriorityThreadPool(hPool, &s_iData, ENUM_WORK_POST_MEMPOOL, (BYTE)(i % 2)));
    }
    EXPECT_TRUE(serverlink_test::WaitUntil([] { return s_iRuns.load() == 5; }));
    int iTasks = 0;
    int iCost = -1;
    char szName[UTILS_POOL_NAME_LEN] = {0};
    EXPECT_TRUE(CoreBase_GetPriorityThreadPoolInfo(hPool, &iTasks, &iCost, szName));
    // All five items have run by now, so this number is a total and not the count of items still
    // waiting.
    EXPECT_EQ(5, iTasks);
    EXPECT_STREQ("test pool", szName);
    int aiAvg[UTILS_PRIORITY_MAX_LEVEL];
    EXPECT_TRUE(CoreBase_GetPriorityThreadPoolCost(hPool, aiAvg));
    EXPECT_TRUE(CoreBase_DestroyPriorityThreadPool(hPool, TRUE));

    void* hRelated = CoreBase_CreateRelatedThreadPool(2, 1000, fnWork, 0x20000);
    ASSERT_NE(nullptr, hRelated);
    ASSERT_TRUE(CoreBase_PostWorkToRelatedThreadPool(hRelated, &s_iData, ENUM_WORK_POST_MEMPOOL, 1, nullptr, 0));
    // The counter was not reset after the first pool, so the single item posted here raises it
    // from 5 to 6.
    EXPECT_TRUE(serverlink_test::WaitUntil([] { return s_iRuns.load() == 6; }));
    INTER_RELATED_POOL_PARAM struParam;
    EXPECT_TRUE(CoreBase_GetRelatedThreadPoolParam(hRelated, &struParam));
    EXPECT_EQ(1u, struParam.dwPushCount);
    EXPECT_TRUE(CoreBase_DestroyRelatedThreadPool(hRelated, -1));
    EXPECT_GT(CoreBase_GetThreadStackSize(), 0u);
    EXPECT_GE(CoreBase_Rand(FALSE), 0);
}

TEST_F(CoreBaseFunctionsTest, TimerProxyThroughTheInterface)
{
    TIMER_PROXY_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.dwMaxNum = 4;
    struParam.dwCycle = 1000;
    int iProxy = CoreBase_CreateTimerProxy(&struParam);
    ASSERT_GE(iProxy, 0);
    static std::atomic<int> s_iTicks{0};
    TIMER_PROXY_SESSION struSession;
    memset(&struSession, 0, sizeof(struSession));
    // The number under which the session is taken out of the proxy again below.
    struSession.dwSessionIndex = 1;
    struSession.fnDataCallBack = [](void*) {
        s_iTicks.fetch_add(1);
        return 1;
    };
    ASSERT_TRUE(CoreBase_RigisterTimerProxy(iProxy, &struSession));
    // At least one tick is awaited, not an exact number, since the timer may fire again before the
    // session is removed.
    EXPECT_TRUE(serverlink_test::WaitUntil([] { return s_iTicks.load() >= 1; }, 3000));
    // The session goes first, then the proxy that drives it.
    EXPECT_TRUE(CoreBase_UnRigisterTimerProxy(iProxy, 1));
    EXPECT_TRUE(CoreBase_DestroryTimerProxy(iProxy));
}

TEST_F(CoreBaseFunctionsTest, ModuleExceptionReachesItsCallback)
{
    static std::atomic<int> s_iCalls{0};
    static std::atomic<DWORD> s_dwType{0};
    INTER_EXCEPTION_CB_PARAM struCB;
    memset(&struCB, 0, sizeof(struCB));
    struCB.fnCB = [](void* pRecord, void*) {
        // The type is stored before the counter is raised. The test waits for the counter, so the
        // type is in place once it reads 1.
        s_dwType.store(static_cast<INTER_MODULE_EXCEPTION*>(pRecord)->dwExceptionType);
        s_iCalls.fetch_add(1);
    };
    ASSERT_TRUE(CoreBase_SetModuleExceptionCallback(&struCB));
    EXPECT_EQ(1u, m_pLog->Matching("CoreBase_SetModuleExceptionCallback, SetModuleExceptionCallback SUCC").size());
    INTER_MODULE_EXCEPTION struRecord;
    memset(&struRecord, 0, sizeof(struRecord));
    struRecord.dwExceptionType = 3;
    ASSERT_TRUE(CoreBase_PostModuleException(&struRecord));
    // The callback is not required to have run when the post returns, so the test waits for it.
    EXPECT_TRUE(serverlink_test::WaitUntil([] { return s_iCalls.load() == 1; }));
    EXPECT_EQ(3u, s_dwType.load());
    EXPECT_FALSE(CoreBase_PostModuleException(nullptr));
    EXPECT_EQ(1u, m_pLog->Matching("CoreBase_PostModuleException, PostException Failed").size());
}

TEST_F(CoreBaseFunctionsTest, ClientAndServerLinksThroughTheInterface)
{
    serverlink_test::Owner owner;
    INTER_SERVER_LINK_COND stCond = serverlink_test::MakeCond(&owner, 0);
    serverlink_test::LinkGuard guard;
    int h = guard.h = CoreBase_CreateServerLink(&stCond);
    ASSERT_GE(h, 0);
    // The handler is set after the link exists because it needs the handle to answer. It sends
    // data that arrived without an error back on the connection it came from, which makes the
    // server an echo.
    owner.SetHandler([h](INTER_R_LINK_DATA* p) {
        if (p->dwMsgType == ENUM_R_LINK_STATUS_DATA && p->dwError == 0) {
            INTER_SERVER_SEND_DATA st;
            memset(&st, 0, sizeof(st));
            st.pData = p->pData;
            st.dwDataLen = p->dwDataLen;
            st.sockAccept = p->sockAccept;
            CoreBase_ServerLinkSendData(h, &st);
        }
        return 1;
    });

    INTER_LINK_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    // The condition holds a pointer to non-const characters, so the address is an array and not a
    // literal. It must live as long as struCond is used.
    char szIP[] = "127.0.0.1";
    struCond.pServerIP = szIP;
    // The port is asked from the running server link, so the client meets it wherever it listens.
    struCond.wServerPort = serverlink_test::LinkPort(h);
    struCond.enumLinkType = ENUM_LINK_TYPE_TCP;
    struCond.dwConnectTimeout = 2000;
    struCond.dwRecvTimeout = 2000;
    struCond.dwSendTimeout = 2000;
    Marlo::CLinkBase* pLink = CoreBase_CreateLinkEx(&struCond, FALSE, nullptr);
    ASSERT_NE(nullptr, pLink);
    EXPECT_NE(VDL_INVALID_SOCKET, CoreBase_GetSockByLink(pLink));
    ASSERT_EQ(5, CoreBase_SendDataByLink(pLink, "hello", 5, 2000));
    // Zeroed because the five received bytes bring no terminator; the remaining zeros let the
    // buffer be compared as a string.
    char buf[8] = {0};
    DWORD dwGot = 0;
    EXPECT_TRUE(CoreBase_RecvData(pLink, buf, 5, &dwGot, FALSE));
    EXPECT_EQ(5u, dwGot);
    EXPECT_STREQ("hello", buf);
    EXPECT_FALSE(CoreBase_RecvDataEx(pLink, buf, 5, &dwGot, nullptr));
    CoreBase_DestroyLink(pLink);

    // The server must notice that the client has left. Waiting before the server link is closed
    // makes sure that the stop message comes from the client's end.
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_STOP, 1));
    EXPECT_TRUE(CoreBase_CloseServerLink(h));
}
