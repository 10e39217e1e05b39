// The stream server control object: module exceptions in both delivery modes, the managers' getters,
// and the threads of a start.
#include "SMSTestSupport.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSMSServer.h"
#include "CoreSessionManager.h"
#include "MsgCallBack.h"
#include "ZEPASMSGlobalCtrl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

/* What reached one of the application's callbacks. */
struct Delivery {
    LONG iHandle;
    // A copy of the record's bytes, 144 from OnData and sizeof(ZEPA_SMS_EXCEPTION_INFO) from
    // OnException, so a test can compare them after the callback has returned.
    std::vector<BYTE> vecRecord;
    DWORD dwValue; /* what pData pointed to, during the call */
    void* pUser;
};

// Collects deliveries under one mutex, so callbacks may add from another thread while a test
// waits. Entries pile up until Clear, and the counts that WaitCount and Take give run from the
// last Clear.
class CDeliveries {
public:
    void Add(const Delivery& d)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vec.push_back(d);
        m_cv.notify_all();
    }
    // Waits until at least n deliveries are held, or gives false after iMs. The size is tested
    // before the first sleep, so a delivery that came before the call counts too. More than n also
    // passes, which is why tests check the exact size afterwards.
    bool WaitCount(size_t n, int iMs = 3000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_vec.size() >= n; });
    }
    // Returns a copy and leaves the collection as it was. A later Take shows the same entries
    // again, and a WaitCount for a count already reached returns at once.
    std::vector<Delivery> Take()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vec;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vec.clear();
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<Delivery> m_vec;
};

// Shared by the tests of this fixture, because the callbacks below are plain functions with no
// object to store into. The fixture's SetUp empties both.
CDeliveries g_DataCalls;
CDeliveries g_ExceptionCalls;

// The session's data callback. It copies the first 144 bytes of the record and also the DWORD
// behind the record's data pointer, which is read here because it need not outlive the call.
int OnData(LONG iHandle, void* pStreamData, void* pUser)
{
    const BYTE* p = static_cast<const BYTE*>(pStreamData);
    Delivery d{iHandle, std::vector<BYTE>(p, p + 144), 0, pUser};
    BYTE* pData = nullptr;
    // The pointer sits at byte 8 of the record. It is taken out with memcpy because the record is
    // handled here as plain bytes. When it is null, dwValue stays 0.
    memcpy(&pData, p + 8, sizeof(pData));
    if (pData != nullptr) {
        memcpy(&d.dwValue, pData, sizeof(d.dwValue));
    }
    g_DataCalls.Add(d);
    return 1;
}

// The application's exception callback. It keeps the whole record as bytes, padding included, so a
// test can compare it in one step. dwValue is left at 0, as no data pointer is followed here.
void OnException(ZEPA_SMS_EXCEPTION_INFO* pInfo, void* pUser)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(pInfo);
    g_ExceptionCalls.Add({pInfo->iHandle, std::vector<BYTE>(p, p + sizeof(*pInfo)), 0, pUser});
}

// The caller must leave four bytes from uOffset on inside vec, since no bound is checked. memcpy
// makes any alignment of the offset valid.
DWORD ReadDword(const std::vector<BYTE>& vec, size_t uOffset)
{
    DWORD dw = 0;
    memcpy(&dw, vec.data() + uOffset, sizeof(dw));
    return dw;
}

// Builds the record that the tests post. With bWithCallback false the callback field holds a null
// function pointer, which is how the missing callback cases are made.
INTER_MODULE_EXCEPTION Exception(DWORD dwModule, DWORD dwType, LONG iHandle, DWORD dwError, BYTE byWay, BYTE byMode,
                                 void* pUser, bool bWithCallback = true)
{
    INTER_MODULE_EXCEPTION stru;
    memset(&stru, 0, sizeof(stru));
    stru.dwModuleType = dwModule;
    stru.dwExceptionType = dwType;
    stru.iUserID = iHandle;
    stru.dwError = dwError;
    ZEPA_SMS_STREAM_DATA_CB fn = bWithCallback ? &OnData : nullptr;
    // The function pointer is copied as bytes, which avoids a cast to the field's type. The field
    // must be at least as large as a function pointer.
    memcpy(&stru.pCbData, &fn, sizeof(fn));
    stru.pUser = pUser;
    stru.byWayType = byWay;
    stru.byMode = byMode;
    return stru;
}

class CoreSMSModuleException : public SMSStartedTest {
protected:
    void SetUp() override
    {
        SMSStartedTest::SetUp();
        // Emptied once the base fixture is set up, so that deliveries left by an earlier test
        // can't satisfy this test's first WaitCount.
        g_DataCalls.Clear();
        g_ExceptionCalls.Clear();
    }
};

TEST_F(CoreSMSModuleException, ModeZeroDeliversThroughTheSessionsDataCallback)
{
    // Its value is never used. The address serves as a recognisable user pointer that must come
    // back unchanged.
    int iUser = 0;
    const struct {
        const char* szCase;
        DWORD dwModule;
        DWORD dwType;
        BYTE byWay;
        BYTE byMode;
        // Where the record holds the data length as a DWORD: byte 4 in three of the rows and byte
        // 16 for voice. The length is 4, the size of the error code.
        size_t uLenOffset;
        // Offset and value of the leading bytes. Byte 0 is 3 for a time-out, 4 for an end and 2
        // for an exception. In the live, record and voice rows byte 1 is byMode, and byWay appears
        // nowhere: live posts way 1 and mode 5 and expects 3, 5. The general row carries both, so
        // way 2 and mode 1 give 3, 2, 1.
        std::vector<std::pair<size_t, BYTE>> vecBytes;
    } rows[] = {
        {"live time-out",
         ENUM_ZEPA_SMS_MODULE_TYPE_LIVE_STREAMING,
         ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT,
         1,
         5,
         4,
         {{0, 3}, {1, 5}}},
        {"record end",
         ENUM_ZEPA_SMS_MODULE_TYPE_RECORD_STREAMING,
         ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END,
         2,
         0,
         4,
         {{0, 4}, {1, 0}}},
        {"voice exception",
         ENUM_ZEPA_SMS_MODULE_TYPE_VOICE,
         ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION,
         3,
         2,
         16,
         {{0, 2}, {1, 2}}},
        {"general time-out",
         ENUM_ZEPA_SMS_MODULE_TYPE_MULTI,
         ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT,
         2,
         1,
         4,
         {{0, 3}, {1, 2}, {2, 1}}},
    };
    // Raised before use, so the rows get handles 21 to 24. The different numbers tie a delivery
    // and its log line to one row.
    LONG iHandle = 20;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szCase);
        INTER_MODULE_EXCEPTION stru =
            Exception(row.dwModule, row.dwType, ++iHandle, NET_LUM_NETWORK_RECV_TIMEOUT, row.byWay, row.byMode, &iUser);
        ASSERT_TRUE(GetSMSGlobalCtrl()->PostModuleException(&stru));
        ASSERT_TRUE(g_DataCalls.WaitCount(1));
        std::vector<Delivery> vec = g_DataCalls.Take();
        ASSERT_EQ(vec.size(), 1u);
        const Delivery& d = vec[0];
        EXPECT_EQ(d.iHandle, iHandle);
        EXPECT_EQ(d.pUser, &iUser);
        EXPECT_EQ(d.dwValue, (DWORD)NET_LUM_NETWORK_RECV_TIMEOUT) << "pData points to the error";
        EXPECT_EQ(ReadDword(d.vecRecord, row.uLenOffset), 4u);
        // Every byte not named is zero (the pointer at 8 aside).
        std::vector<BYTE> vecWant(144, 0);
        for (const auto& by : row.vecBytes) {
            vecWant[by.first] = by.second;
        }
        // Setting the lowest byte is enough on a little-endian machine, where a DWORD of 4 is
        // stored as 4, 0, 0, 0.
        vecWant[row.uLenOffset] = 4;
        std::vector<BYTE> vecGot = d.vecRecord;
        // The pointer's value differs from run to run, so its eight bytes are blanked before the
        // whole record is compared. What it pointed to was checked above through dwValue.
        memset(vecGot.data() + 8, 0, 8);
        EXPECT_EQ(vecGot, vecWant);
        // Without this the next row's WaitCount(1) would return at once on this row's delivery.
        g_DataCalls.Clear();
        EXPECT_TRUE(m_Log.WaitFor("[" + std::to_string(iHandle) +
                                  "]CCoreCMSGlobalCtrl::ModuleExceptionCallback, dwModuleType[" +
                                  std::to_string(row.dwModule) + "]"));
    }
    EXPECT_TRUE(g_ExceptionCalls.Take().empty());
}

TEST_F(CoreSMSModuleException, ModeOneDeliversTheExceptionRecordOnly)
{
    // Two user pointers are in play: the application's is passed as the callback's argument, while
    // the session's travels inside the record. Different addresses show that they are not mixed
    // up.
    int iAppUser = 0;
    int iSessionUser = 0;
    ZEPA_SMS_EXCEPTION_PARAM struParam = {};
    struParam.byMode = ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_EXCEPTION_CB;
    struParam.fnCB = &OnException;
    struParam.pUser = &iAppUser;
    ASSERT_TRUE(ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_EXCEPTION_MODE, &struParam));

    INTER_MODULE_EXCEPTION stru =
        Exception(ENUM_ZEPA_SMS_MODULE_TYPE_LIVE_STREAMING, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT, 9,
                  NET_LUM_NETWORK_RECV_TIMEOUT, 1, 0, &iSessionUser);
    ASSERT_TRUE(GetSMSGlobalCtrl()->PostModuleException(&stru));
    ASSERT_TRUE(g_ExceptionCalls.WaitCount(1));
    std::vector<Delivery> vec = g_ExceptionCalls.Take();
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(vec[0].pUser, &iAppUser);
    ZEPA_SMS_EXCEPTION_INFO struWant;
    // Clears the padding as well, since the comparison below covers all bytes of the struct.
    memset(&struWant, 0, sizeof(struWant));
    struWant.dwModuleType = ENUM_ZEPA_SMS_MODULE_TYPE_LIVE_STREAMING;
    struWant.iHandle = 9;
    struWant.dwError = NET_LUM_NETWORK_RECV_TIMEOUT;
    struWant.pUser = &iSessionUser;
    struWant.byWayType = 1;
    const BYTE* pWant = reinterpret_cast<const BYTE*>(&struWant);
    EXPECT_EQ(vec[0].vecRecord, std::vector<BYTE>(pWant, pWant + sizeof(struWant)));
    EXPECT_TRUE(
        m_Log.WaitFor("[9]CCoreCMSGlobalCtrl::ModuleExceptionCallback, byWayType[1], byMode[0], dwModuleType[1]"));

    // Back to mode 0: the data callback again.
    ZEPA_SMS_EXCEPTION_PARAM struMode0 = {};
    ASSERT_TRUE(ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_EXCEPTION_MODE, &struMode0));
    ASSERT_TRUE(GetSMSGlobalCtrl()->PostModuleException(&stru));
    ASSERT_TRUE(g_DataCalls.WaitCount(1));
    // Take did not empty the collection, so the count of 1 is the earlier delivery. The second
    // post added nothing to it.
    EXPECT_EQ(g_ExceptionCalls.Take().size(), 1u);
}

TEST_F(CoreSMSModuleException, UnknownModulesAndMissingCallbacksDeliverNothing)
{
    // A data callback is set here, so the lack of a delivery comes from the module type 5 and not
    // from a missing callback.
    INTER_MODULE_EXCEPTION struUnknown = Exception(5, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END, 1, 0, 0, 0, nullptr);
    ASSERT_TRUE(GetSMSGlobalCtrl()->PostModuleException(&struUnknown));
    EXPECT_TRUE(m_Log.WaitFor("CCoreCMSGlobalCtrl::ModuleExceptionCallback, unknown module type, dwModuleType[5]"));

    INTER_MODULE_EXCEPTION struNoLive = Exception(ENUM_ZEPA_SMS_MODULE_TYPE_LIVE_STREAMING,
                                                  ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END, 2, 0, 0, 0, nullptr, false);
    INTER_MODULE_EXCEPTION struNoMulti =
        Exception(ENUM_ZEPA_SMS_MODULE_TYPE_MULTI, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END, 3, 0, 0, 0, nullptr, false);
    ASSERT_TRUE(GetSMSGlobalCtrl()->PostModuleException(&struNoLive));
    ASSERT_TRUE(GetSMSGlobalCtrl()->PostModuleException(&struNoMulti));
    EXPECT_FALSE(GetSMSGlobalCtrl()->PostModuleException(nullptr));
    EXPECT_TRUE(
        m_Log.WaitFor("CCoreCMSGlobalCtrl::PostModuleException, CoreBase_PostModuleException Failed, dwModuleType[0], "
                      "dwExceptionType[0], iUserID[0], dwError[0]"));
    // Called directly, because a null record is already refused by PostModuleException and a null
    // control object can't be produced by posting.
    NETTirel::CCoreSMSGlobalCtrl::ModuleExceptionCallback(nullptr, GetSMSGlobalCtrl());
    NETTirel::CCoreSMSGlobalCtrl::ModuleExceptionCallback(&struUnknown, nullptr);
    EXPECT_TRUE(m_Log.WaitFor("CCoreCMSGlobalCtrl::ModuleExceptionCallback, pStreamDataCB == NULL dwModuleType[1]"));
    EXPECT_TRUE(
        m_Log.WaitFor("CCoreCMSGlobalCtrl::ModuleExceptionCallback, pMultiStreamDataCB == NULL dwModuleType[4]"));
    EXPECT_TRUE(m_Log.WaitFor("CCoreCMSGlobalCtrl::ModuleExceptionCallback, pExceptionInfo == NULL"));
    EXPECT_TRUE(m_Log.WaitFor("CCoreCMSGlobalCtrl::ModuleExceptionCallback, pThis == NULL. dwModuleType[5]"));
    // Checked after the log lines have been seen. By then the posted exceptions have reached the
    // callback, so an empty collection means no delivery and not one still on its way.
    EXPECT_TRUE(g_DataCalls.Take().empty());
    EXPECT_TRUE(g_ExceptionCalls.Take().empty());
}

TEST(CoreSMSManagers, NoManagerBeforeTheStartOneOfEachAfterItNoneAfterTheStop)
{
    // Holds only while the stream server is stopped, so whatever ran earlier in this process must
    // have ended its own start.
    EXPECT_EQ(GetSMSGlobalCtrl()->GetSMSServerManager(), nullptr);
    EXPECT_EQ(GetSMSGlobalCtrl()->GetSMSSessionManager(), nullptr);
    ASSERT_TRUE(ZEPA_SMS_Init());
    Marlo::CMemberMgrBase* pServerMgr = GetSMSGlobalCtrl()->GetSMSServerManager();
    Marlo::CMemberMgrBase* pSessionMgr = GetSMSGlobalCtrl()->GetSMSSessionManager();
    ASSERT_NE(pServerMgr, nullptr);
    ASSERT_NE(pSessionMgr, nullptr);
    EXPECT_EQ(pServerMgr->GetTotalNum(), 8u);
    EXPECT_EQ(pSessionMgr->GetTotalNum(), (DWORD)CORE_SMS_MAX_ABILITY);
    EXPECT_EQ(GetSMSGlobalCtrl()->GetSMSServerManager(), pServerMgr);
    EXPECT_EQ(GetSMSGlobalCtrl()->GetSMSSessionManager(), pSessionMgr);
    // the bases reach the module's object and its managers through its registration
    EXPECT_EQ(GetSMSCoreGlobalCtrl(), GetSMSGlobalCtrl());
    EXPECT_EQ(static_cast<Marlo::CMemberMgrBase*>(GetSMSServerManager()), pServerMgr);
    EXPECT_EQ(static_cast<Marlo::CMemberMgrBase*>(GetSMSSessionManager()), pSessionMgr);
    EXPECT_TRUE(ZEPA_SMS_Fini());
    // The stop withdraws both managers, so pServerMgr and pSessionMgr must not be used from here
    // on.
    EXPECT_EQ(GetSMSGlobalCtrl()->GetSMSServerManager(), nullptr);
    EXPECT_EQ(GetSMSGlobalCtrl()->GetSMSSessionManager(), nullptr);
}

// Thread ids of this process, read from the entry names in /proc/self/task. The names that begin
// with a dot are the directory's own entries and are skipped. If the directory can't be opened the
// set is empty.
std::set<int> TaskIds()
{
    std::set<int> ids;
    DIR* pDir = opendir("/proc/self/task");
    for (dirent* p = pDir != nullptr ? readdir(pDir) : nullptr; p != nullptr; p = readdir(pDir)) {
        if (p->d_name[0] != '.') {
            ids.insert(atoi(p->d_name));
        }
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    return ids;
}

/* True once one of the threads in ids has ended, within iMs. */
bool OneOfThemEnds(const std::set<int>& ids, int iMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    // The threads are looked at once before the deadline is tested, so even an iMs of 0 gives one
    // check. After that they are polled about every 10 ms.
    do {
        std::set<int> now = TaskIds();
        for (int id : ids) {
            if (now.count(id) == 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST(CoreSMSStart, TheStartRunsTheHousekeepingThreadAndTheStopJoinsIt)
{
    const int iBaseline = ThreadBaseline();
    // The core is started first so that its threads are already in coreOnly. Otherwise they would
    // be counted among those the stream server adds.
    ASSERT_TRUE(CoreBase_Init());
    const std::set<int> coreOnly = TaskIds();
    ASSERT_TRUE(ZEPA_SMS_Init());
    // The core was started already: the stream server adds its housekeeping thread (a worker of
    // the core's pools may start beside it on a loaded machine, so threads are told apart by id).
    std::set<int> added;
    for (int id : TaskIds()) {
        if (coreOnly.count(id) == 0) {
            added.insert(id);
        }
    }
    EXPECT_GE(added.size(), 1u);
    EXPECT_TRUE(GetSMSGlobalCtrl()->IsReady());
    ASSERT_TRUE(ZEPA_SMS_Fini());
    EXPECT_TRUE(OneOfThemEnds(added, 10000)) << "the stop joins the housekeeping thread";
    EXPECT_FALSE(GetSMSGlobalCtrl()->IsReady());
    // The core stays started for its other user.
    EXPECT_EQ(CoreBase_GetVersion(), (DWORD)COREBASE_VERSION);
    // Releases the start made by this test itself, after which the thread count must fall back to
    // the baseline taken before either start.
    ASSERT_TRUE(CoreBase_Fini());
    EXPECT_EQ(WaitThreadCount(iBaseline), iBaseline);
}

/* Voluntary context switches of a thread of this process: each is a sleep that ended in a wake-up. */
long VoluntarySwitches(int iTid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(iTid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The match must be at the start of the line, because the status file also has a
        // nonvoluntary_ctxt_switches line that contains the same text.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return atol(line.c_str() + strlen("voluntary_ctxt_switches:"));
        }
    }
    // Given when the thread has no status file, as after its end, or when the line is absent. A
    // real count is never negative, so callers can tell the two apart.
    return -1;
}

TEST(CoreSMSStart, TheHousekeepingThreadSleepsBetweenItsStepsAndStopsAtOnce)
{
    ASSERT_TRUE(CoreBase_Init());
    const std::set<int> before = TaskIds();
    ASSERT_TRUE(ZEPA_SMS_Init());
    std::vector<int> added;
    for (int iTid : TaskIds()) {
        if (before.count(iTid) == 0) {
            added.push_back(iTid);
        }
    }
    // Exactly one new thread is required here, since the switches are read from added[0] and
    // another thread's count would say nothing about the housekeeping.
    ASSERT_EQ(added.size(), 1u) << "the housekeeping thread";
    const long lSwitches0 = VoluntarySwitches(added[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const long lSwitches1 = VoluntarySwitches(added[0]);
    ASSERT_GE(lSwitches0, 0);
    // turns of 10 ms slept one by one would switch about 60 times
    EXPECT_LE(lSwitches1 - lSwitches0, 10) << "it sleeps out the log switch interval in one wait";
    auto tStop = std::chrono::steady_clock::now();
    ASSERT_TRUE(ZEPA_SMS_Fini());
    auto msStop =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStop).count();
    // The stop is timed as a whole, joining included. A thread that slept out a long wait before
    // it noticed the stop would exceed this limit.
    EXPECT_LT(msStop, 500) << "the stop cuts the wait short";
    // the thread starts again after a stop
    ASSERT_TRUE(ZEPA_SMS_Init());
    EXPECT_TRUE(GetSMSGlobalCtrl()->IsReady());
    ASSERT_TRUE(ZEPA_SMS_Fini());
    ASSERT_TRUE(CoreBase_Fini());
}

} // namespace
