/* The start check of the CoreBase_ functions: before the core is started every checking function
 * answers its failure value with last error 3, and the functions without the check still run. */
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Link.h"

#include "LogCapture.h"
#include "TimerProxy.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// One row of the start check table. Results of different types (BOOL, int, port numbers, pointers)
// are widened to long long, so a single comparison in the test serves them all.
struct StartCase {
    const char* szName;
    std::function<long long()> fnCall;
    // Compared after widening, so the signedness of the real return type matters: the port getters
    // are listed with 0xFFFF, which is 65535 here and would not match -1.
    long long llFailure;
};

// Goes through intptr_t so that the integer has the width of a pointer before it is widened. A
// null pointer becomes 0, the failure value in every row that uses this helper.
long long Ptr(const void* p)
{
    return (long long)(intptr_t)p;
}

// Gives the thread pool rows a valid function pointer, so that a refusal cannot be put down to a
// null callback. Its body is empty because no work should be run before the start.
void Work(void*) {}

// Builds the table of functions that return a value. Nothing is called here: each lambda runs
// later, in the test loop, when this function has already returned, and that decides how its
// arguments have to be stored.
std::vector<StartCase> CheckedFunctions()
{
    // The arguments are static because the lambdas use them after this function has returned.
    // Static objects need no capture and stay valid, whereas a plain local reached by reference
    // would be gone by then.
    static char szText[256];
    // Used both as a byte buffer for the IPv6 and receive rows and as the address behind the
    // made-up link, log and pool pointers below.
    static BYTE byBuf[256];
    // Some rows pass it for two outputs at once, as GetConnectTimeOut does. That is enough here,
    // since only the result and the last error are compared, not the outputs.
    static int iValue;
    static DWORD dwValue;
    static WORD wValue;
    // This and the other statics without an initializer start out zeroed, so the calls get defined
    // contents on every run.
    static COREBASE_BIND_INFO struBind;
    // An ordered, non-empty range, 20000 to 20010, so the two local configuration rows are not
    // refused for a malformed argument.
    static COREBASE_PORT_RANGE struRange = {20000, 20010};
    static COREBASE_PEER_ADDR struPeer;
    static INTER_LINK_COND struLinkCond;
    static INTER_LINK_COND_SHORT struLinkShort;
    static COREBASE_RECV_PARAM struRecv;
    static INTER_LOG_PARAM struLogParam;
    static TIMER_PROXY_PARAM struProxy;
    static TIMER_PROXY_SESSION struSession;
    static VDL_SOCKADDR struAddr;
    // A pointer that is never dereferenced: the check answers before any use.
    Marlo::CLinkBase* pLink = reinterpret_cast<Marlo::CLinkBase*>(&byBuf[0]);
    // Unlike the static buffers, these pointers are automatic variables, so the lambdas that need
    // them have to capture them by value. Capturing by reference would leave the rows with
    // dangling references.
    Marlo::CLogService* pLog = reinterpret_cast<Marlo::CLogService*>(&byBuf[0]);
    // Not null, so the 0 expected from the thread pool rows cannot come from a null handle.
    void* hPool = &byBuf[0];
    return {
        {"SetSDKLocalCfg",
         [] { return (long long)CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE, &struRange); }, 0},
        {"GetSDKLocalCfg",
         [] { return (long long)CoreBase_GetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE, &struRange); }, 0},
        {"SetConnectTimeOut", [] { return (long long)CoreBase_SetConnectTimeOut(3000, 3); }, 0},
        {"GetConnectTimeOut", [] { return (long long)CoreBase_GetConnectTimeOut(&iValue, &iValue); }, 0},
        {"SetRecvTimeOut", [] { return (long long)CoreBase_SetRecvTimeOut(2000); }, 0},
        {"GetRecvTimeOut", [] { return (long long)CoreBase_GetRecvTimeOut(); }, 0},
        {"SetUseNagle", [] { return (long long)CoreBase_SetUseNagle(1); }, 0},
        {"GetUseNagle", [] { return (long long)CoreBase_GetUseNagle(&iValue); }, 0},
        {"GetNagleValue", [] { return (long long)CoreBase_GetNagleValue(); }, 6},
        {"IsUseAsyncIO", [] { return (long long)CoreBase_IsUseAsyncIO(); }, 0},
        {"IsFixedTiming", [] { return (long long)CoreBase_IsFixedTiming(); }, 0},
        {"IsEnableBind", [] { return (long long)CoreBase_IsEnableBind(); }, 0},
        {"PerformanceMonitor", [] { return (long long)CoreBase_PerformanceMonitor(TRUE, 5000); }, 0},
        {"UpdateLocalIP", [] { return (long long)CoreBase_UpdateLocalIP(); }, -1},
        {"GetLocalIPv4List", [] { return (long long)CoreBase_GetLocalIPv4List(szText, &iValue, &iValue); }, 0},
        {"GetLocalIPv6List", [] { return (long long)CoreBase_GetLocalIPv6List(byBuf, &iValue, &iValue); }, 0},
        {"GetDefaultIPv4", [] { return (long long)CoreBase_GetDefaultIPv4(szText); }, -1},
        {"GetDefaultIPv6", [] { return (long long)CoreBase_GetDefaultIPv6(byBuf); }, -1},
        {"GetBindInfo", [] { return (long long)CoreBase_GetBindInfo(&struBind); }, 0},
        {"SetValidIP", [] { return (long long)CoreBase_SetValidIP(0, 1); }, 0},
        {"SetLocalIPv6", [] { return (long long)CoreBase_SetLocalIPv6(0, 1); }, 0},
        {"MakeAddr", [] { return (long long)CoreBase_MakeAddr(VDL_AF_INET, "127.0.0.1", 80, &struAddr); }, -1},
        {"IsDomain", [] { return (long long)CoreBase_IsDomain("example.com"); }, 0},
        {"IsIPv6Addr", [] { return (long long)CoreBase_IsIPv6Addr("::1"); }, 0},
        {"IntToIPv6", [] { return (long long)CoreBase_IntToIPv6(byBuf, szText); }, 0},
        {"StringToIPv6", [] { return (long long)CoreBase_StringToIPv6("::1", byBuf); }, 0},
        {"CreateTcpPortPool", [] { return (long long)CoreBase_CreateTcpPortPool(); }, -1},
        {"CreateUdpPortPool", [] { return (long long)CoreBase_CreateUdpPortPool(); }, -1},
        {"GetTcpPort", [] { return (long long)CoreBase_GetTcpPort(VDL_AF_INET, FALSE); }, 0xFFFF},
        {"GetUdpPort", [] { return (long long)CoreBase_GetUdpPort(VDL_AF_INET); }, 0xFFFF},
        {"SetTcpPortRange", [] { return (long long)CoreBase_SetTcpPortRange(20000, 20010); }, 0},
        {"SetPortRange", [] { return (long long)CoreBase_SetPortRange(20000, 20010); }, 0},
        {"IsUseTcpPortPool", [] { return (long long)CoreBase_IsUseTcpPortPool(); }, 0},
        {"IsUseUdpPortPool", [] { return (long long)CoreBase_IsUseUdpPortPool(); }, 0},
        {"CreateTcpPortPoolEx",
         [] { return (long long)CoreBase_CreateTcpPortPoolEx("127.0.0.1", 20000, 20010, FALSE); }, -1},
        {"GetTcpPortEx", [] { return (long long)CoreBase_GetTcpPortEx(0); }, 0},
        {"DestroyTcpPortPoolEx", [] { return (long long)CoreBase_DestroyTcpPortPoolEx(0); }, 0},
        {"InsertPortList", [] { return (long long)CoreBase_InsertPortList(0, struPeer, 20000); }, -1},
        {"DeletePortList", [] { return (long long)CoreBase_DeletePortList(0, 20000, struPeer, &iValue); }, -1},
        {"FindMultiplexPort", [] { return (long long)CoreBase_FindMultiplexPort(0, struPeer, &wValue); }, -1},
        {"FindMultiplexEvenPort", [] { return (long long)CoreBase_FindMultiplexEvenPort(1, struPeer, &wValue); }, -1},
        {"IsUsePortMultiList", [] { return (long long)CoreBase_IsUsePortMultiList(); }, -1},
        {"GetVersion", [] { return (long long)CoreBase_GetVersion(); }, 0},
        {"NewByMemoryPool", [] { return Ptr(CoreBase_NewByMemoryPool(0, 16)); }, 0},
        {"DelByMemoryPool", [] { return (long long)CoreBase_DelByMemoryPool(byBuf); }, 0},
        {"ReleaseAllIdleMemPool", [] { return (long long)CoreBase_ReleaseAllIdleMemPool(); }, 0},
        {"CreateThreadPool", [] { return Ptr(CoreBase_CreateThreadPool(Work)); }, 0},
        {"CreateThreadPoolEx", [] { return Ptr(CoreBase_CreateThreadPoolEx(Work, 2)); }, 0},
        {"DestroyThreadPool", [hPool] { return (long long)CoreBase_DestroyThreadPool(hPool); }, 0},
        {"PostWorkToThreadPool", [hPool] { return (long long)CoreBase_PostWorkToThreadPool(hPool, Work, nullptr); }, 0},
        {"AddThreadPoolInfo", [hPool] { return (long long)CoreBase_AddThreadPoolInfo(hPool, 4, "pool"); }, 0},
        {"AddThreadPoolTask", [hPool] { return (long long)CoreBase_AddThreadPoolTask(hPool); }, 0},
        {"CreateTimerProxy", [] { return (long long)CoreBase_CreateTimerProxy(&struProxy); }, -1},
        {"DestroryTimerProxy", [] { return (long long)CoreBase_DestroryTimerProxy(0); }, 0},
        {"RigisterTimerProxy", [] { return (long long)CoreBase_RigisterTimerProxy(0, &struSession); }, 0},
        {"UnRigisterTimerProxy", [] { return (long long)CoreBase_UnRigisterTimerProxy(0, 0); }, 0},
        {"CreateLink", [] { return Ptr(CoreBase_CreateLink(&struLinkShort, FALSE, nullptr)); }, 0},
        {"CreateLinkEx", [] { return Ptr(CoreBase_CreateLinkEx(&struLinkCond, FALSE, nullptr)); }, 0},
        {"ResetLink", [pLink] { return (long long)CoreBase_ResetLink(pLink); }, 0},
        {"ChangeConnectTypeByLink", [pLink] { return (long long)CoreBase_ChangeConnectTypeByLink(pLink); }, 0},
        {"GetLinkParam", [pLink] { return (long long)CoreBase_GetLinkParam(pLink, 0, nullptr, 0, byBuf, 4); }, 0},
        {"GetSockByLink", [pLink] { return (long long)CoreBase_GetSockByLink(pLink); }, -1},
        {"SendDataByLink", [pLink] { return (long long)CoreBase_SendDataByLink(pLink, szText, 4, 100); }, -1},
        {"RecvDataEx", [pLink] { return (long long)CoreBase_RecvDataEx(pLink, byBuf, 4, &dwValue, &struRecv); }, 0},
        {"RecvData", [pLink] { return (long long)CoreBase_RecvData(pLink, byBuf, 4, &dwValue, TRUE); }, 0},
        {"SetLogFile", [] { return (long long)CoreBase_SetLogFile(1, "./sdklog/", TRUE); }, 0},
        {"SetLogToFile", [] { return (long long)CoreBase_SetLogToFile(1, "./sdklog/", 0); }, 0},
        {"SetModuleLogToFile", [pLog] { return (long long)CoreBase_SetModuleLogToFile(pLog, 1, "./sdklog/", 0); }, 0},
        {"SetLogParamEx", [] { return (long long)CoreBase_SetLogParamEx(FALSE, 1, "./sdklog/", TRUE); }, 0},
        {"SetLogParamV2Ex", [] { return (long long)CoreBase_SetLogParamV2Ex(FALSE, &struLogParam); }, 0},
        {"SetLogOutput", [] { return (long long)CoreBase_SetLogOutput(1, 1, TRUE, 0, 0); }, 0},
        {"SetLogToDebugOutputEx", [] { return (long long)CoreBase_SetLogToDebugOutputEx(TRUE); }, 0},
        {"SetModuleLogToDebugOutput", [pLog] { return (long long)CoreBase_SetModuleLogToDebugOutput(pLog, TRUE); }, 0},
        {"SetLogFilePrefix", [] { return (long long)CoreBase_SetLogFilePrefix("x_"); }, 0},
        {"SetModuleLogFilePrefix", [pLog] { return (long long)CoreBase_SetModuleLogFilePrefix(pLog, "x_"); }, 0},
        {"SetLogFileHeader", [] { return (long long)CoreBase_SetLogFileHeader("header"); }, 0},
        {"RegisterLogCallBack", [] { return (long long)CoreBase_RegisterLogCallBack(1, nullptr, nullptr); }, 0},
        {"GetLogLevel", [] { return (long long)CoreBase_GetLogLevel(); }, -1},
        {"CreateModuleLog", [] { return Ptr(CoreBase_CreateModuleLog()); }, 0},
        {"SetLogReserved", [] { return (long long)CoreBase_SetLogReserved(1, 1); }, 0},
    };
}

/* Functions without a result: they do nothing, not even write their outputs. */
std::vector<std::pair<const char*, std::function<void()>>> CheckedProcedures(char* szOut, WORD* pwOut)
{
    // The made-up objects lie in the caller's output buffer. If a procedure wrote through one of
    // these pointers, the byte pattern that the test compares afterwards would change.
    Marlo::CLinkBase* pLink = reinterpret_cast<Marlo::CLinkBase*>(szOut);
    Marlo::CLogService* pLog = reinterpret_cast<Marlo::CLogService*>(szOut);
    // The lambdas copy the two pointers, not the memory behind them. The caller owns that memory
    // and must keep it alive as long as it uses the returned list.
    return {
        {"DomainParse", [=] { CoreBase_DomainParse("localhost", szOut, 16); }},
        {"IntToIPv4", [=] { CoreBase_IntToIPv4(0x7F000001, szOut); }},
        {"GetTcpPortRange", [=] { CoreBase_GetTcpPortRange(pwOut, pwOut); }},
        {"ClearTcpPortPool", [] { CoreBase_ClearTcpPortPool(); }},
        {"ClearUdpPortPool", [] { CoreBase_ClearUdpPortPool(); }},
        {"ResuseTcpPort", [] { CoreBase_ResuseTcpPort(20000); }},
        {"ResuseUdpPort", [] { CoreBase_ResuseUdpPort(20000); }},
        {"ResuseTcpPortEx", [] { CoreBase_ResuseTcpPortEx(0, 20000); }},
        {"DestroyLink", [=] { CoreBase_DestroyLink(pLink); }},
        {"CloseLinkSocket", [=] { CoreBase_CloseLinkSocket(pLink); }},
        {"SetLogToDebugOutput", [] { CoreBase_SetLogToDebugOutput(TRUE); }},
        {"SetLogHeaderCallBack", [] { CoreBase_SetLogHeaderCallBack(nullptr, nullptr); }},
        {"DestroyModuleLog", [=] { CoreBase_DestroyModuleLog(pLog); }},
    };
}

} // namespace

// Walks both tables with the core stopped. Functions with a result are judged by that result and
// the last error; procedures have no result, so they are judged by the last error and by outputs
// that stay untouched.
TEST(CoreBaseStartCheck, EveryCheckingFunctionAnswersItsFailureValueBeforeTheStart)
{
    // An ASSERT rather than an EXPECT, because the rows below pass pointers to objects that do not
    // exist. With a started core the calls would get past the check and use them, so the test has
    // to stop here.
    ASSERT_EQ(0u, CoreBase_GetVersion()); // not started
    for (const StartCase& st : CheckedFunctions()) {
        // All rows share the same two EXPECT lines, so the function name has to be added to the
        // failure message to tell which row failed.
        SCOPED_TRACE(st.szName);
        // Cleared before each row, since otherwise the error left by the row before, or by the
        // version query above, would satisfy the comparison.
        CoreBase_SetLastError(0);
        EXPECT_EQ(st.llFailure, st.fnCall());
        // The result alone proves little where the failure value is also an ordinary answer, such
        // as 0 from IsUseNagle-like queries. The last error shows that the start check gave it.
        EXPECT_EQ(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());
    }
    char szOut[64];
    // A recognisable value that is set only once, since no procedure may change it. If one does,
    // the rows after it fail as well, so the first failing row is the one to look at.
    WORD wOut = 0x1234;
    for (const auto& st : CheckedProcedures(szOut, &wOut)) {
        SCOPED_TRACE(st.first);
        // Refilled for every row, so a write is charged to the procedure that made it. The list
        // above was built before the first fill, which is fine because it only holds the address.
        memset(szOut, 0x5A, sizeof(szOut));
        CoreBase_SetLastError(0);
        st.second();
        EXPECT_EQ(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());
        // Both strings are built with an explicit length because the filled buffer has no
        // terminating zero. All 64 bytes are compared, so a single written terminator is noticed
        // too.
        EXPECT_EQ(std::string(sizeof(szOut), '\x5A'), std::string(szOut, sizeof(szOut)));
        EXPECT_EQ(0x1234, wOut);
    }
}

// The counterpart of the test above: these functions either work on a stopped core or fail for a
// reason of their own, which shows as a last error other than the start check's.
TEST(CoreBaseStartCheck, FunctionsWithoutTheCheckRunBeforeTheStart)
{
    ASSERT_EQ(0u, CoreBase_GetVersion());
    // The version query above is itself a checking function and has just set the start error, so
    // it has to be cleared before the next calls are judged.
    CoreBase_SetLastError(0);
    {
        // The size-class pools come with the start: without them there is no block, but no start
        // check either.
        zepa_test::AssertCounter asserts;
        DWORD dwReal = 0;
        EXPECT_EQ(nullptr, CoreBase_NewAlignMem(1, &dwReal));
        // The missing pool is reported through exactly one assertion. The counter is declared in
        // this inner block, so it covers this allocation only.
        EXPECT_EQ(1, asserts.Hits());
        EXPECT_NE(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());
    }
    // Cleared once more because the check after the address helpers expects 0, meaning that none
    // of them set an error.
    CoreBase_SetLastError(0);

    // Starts at a value the call should not produce, so the 0 expected below must have been
    // written by the call.
    int iFamily = -1;
    EXPECT_TRUE(CoreBase_IsIPAddr("192.168.1.20", &iFamily));
    EXPECT_EQ(0, iFamily);
    // Compared with the utility function instead of a literal, so the test does not depend on the
    // byte order of the result.
    EXPECT_EQ(Utils_StringToIPv4("10.1.2.3"), CoreBase_StringToIPv4("10.1.2.3"));
    EXPECT_EQ(0, CoreBase_GetLastError());

    // The server-link functions fail in their own way: there is no manager before the start.
    INTER_SERVER_LINK_COND stCond;
    // Zeroes all fields first, so the link type is the only setting that differs from zero and the
    // outcome does not depend on stack contents.
    memset(&stCond, 0, sizeof(stCond));
    stCond.byProType = ENUM_LINK_TYPE_TCP;
    EXPECT_EQ(-1, CoreBase_CreateServerLink(&stCond));
    EXPECT_EQ(NET_LUM_RESOURCE_ERROR, CoreBase_GetLastError());
    EXPECT_FALSE(CoreBase_CloseServerLink(0));
    EXPECT_EQ(NET_LUM_RESOURCE_ERROR, CoreBase_GetLastError());

    // The remaining calls check results only. The success values differ: the hex dump answers
    // TRUE, while the string dump is expected to answer 0.
    EXPECT_EQ(-1, CoreBase_SplittingSend(VDL_INVALID_SOCKET, "x", 1));
    const BYTE byData[4] = {1, 2, 3, 4};
    EXPECT_TRUE(CoreBase_DumpDataByHex(byData, sizeof(byData)));
    EXPECT_EQ(0, CoreBase_DumpDataByString(1, "text", 4));
    EXPECT_EQ(-1, CoreBase_CreateTimeConsumingTest(0, 1, "name"));
}
