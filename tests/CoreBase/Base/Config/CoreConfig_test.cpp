// The core configuration store on its own: defaults, accepted and refused values, clamps, the CA
// directory rule, the proxy table and what survives SetDefaults; the local address tables against
// what `ip -j addr` reports on this machine.
#include "CoreConfig.h"

#include "ComInterfaceCoreBase.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using Marlo::CCoreConfig;

namespace {

// Each test builds its own store on the heap and owns it through the unique_ptr. No defaults call
// is made here, so the default values checked below are those the constructor leaves behind.
std::unique_ptr<CCoreConfig> NewConfig()
{
    return std::unique_ptr<CCoreConfig>(new CCoreConfig());
}

// Works out the expected limit from the machine the test runs on: twice the online processors plus
// two, but never under 64. With 8 processors 18 becomes 64, with 40 it is 82. If sysconf fails
// with -1 the sum is 0 and the floor of 64 applies.
DWORD ExpectedAsyncIOMax()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return (DWORD)std::max<long>(64, 2 * n + 2);
}

} // namespace

TEST(CoreConfigDefaults, ThreadPoolRows)
{
    auto cfg = NewConfig();
    // One expected row per pool type. Index 2 has no enumerator here: it is inside the table, so
    // reading it succeeds, but its stack size and maximum are both 0.
    struct Row {
        int iType;
        DWORD dwStack;
        DWORD dwMax;
    } rows[] = {
        {ENUM_COREBASE_THREADPOOL_DEFAULT, 0x18000, 128},
        {ENUM_COREBASE_THREADPOOL_MSGCB, 0x18000, 10},
        {2, 0, 0},
        {ENUM_COREBASE_THREADPOOL_SERVERLINK, 0x18000, 10},
        {ENUM_COREBASE_THREADPOOL_TIMERPROXY, 0x18000, 64},
        {ENUM_COREBASE_THREADPOOL_ASYNCIO, 0x18000, ExpectedAsyncIOMax()},
    };
    for (const Row& r : rows) {
        COREBASE_THREADPOOL_PARAM p;
        // p is not initialised, so the test has to stop when the read is refused; the comparisons
        // below would otherwise look at indeterminate values.
        ASSERT_TRUE(cfg->GetThreadPoolParam(r.iType, &p)) << r.iType;
        EXPECT_EQ(r.dwStack, p.dwStackSize) << r.iType;
        EXPECT_EQ(0u, p.dwRes) << r.iType;
        EXPECT_EQ(r.dwMax, p.dwMaxCount) << r.iType;
    }
    COREBASE_THREADPOOL_PARAM p;
    EXPECT_FALSE(cfg->GetThreadPoolParam(-1, &p));
    EXPECT_FALSE(cfg->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_NUM, &p));
    // The overload that returns by value has no way to report failure. For an index past the end
    // it hands back a record whose maximum is 0.
    EXPECT_EQ(0u, cfg->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_NUM).dwMaxCount);
}

TEST(CoreConfigDefaults, MemoryPoolTable)
{
    auto cfg = NewConfig();
    // Each value lists the member size, the members per bucket and the maximum number of members,
    // in that order. Rows missing from the map (5, 7, 8 and 9) are expected to be empty.
    std::map<int, std::vector<DWORD>> expected = {
        {0, {32, 64, 819200}},
        {1, {128, 64, 409600}},
        {2, {33792, 64, 409600}},
        {3, {176, 64, 409600}},
        {4, {COREBASE_MEMPOOL_LINK_OBJECT_SIZE, 16, 409600}},
        {6, {16, 256, 1638400}},
    };
    // From row 10 on, the member size doubles with each row while the bucket gets smaller. Row 10
    // is 32 with 64 per bucket, row 18 is 32 << 8 = 8192 with 16, and row 26 is 32 << 16 = 2097152
    // with 1.
    const DWORD bucket[] = {64, 64, 64, 64, 32, 32, 32, 32, 16, 16, 16, 16, 8, 4, 4, 2, 1}; // rows 10..26
    for (int row = 10; row <= 26; ++row)
        expected[row] = {32u << (row - 10), bucket[row - 10], 409600};

    for (int row = 0; row < COREBASE_MEMPOOL_ROW_NUM; ++row) {
        INTER_MEMPOOL_PARAM p;
        ASSERT_TRUE(cfg->GetMemPoolParam(row, &p));
        // The store holds sizes and makes no pools itself, so the pool index is -1 for filled and
        // empty rows alike.
        EXPECT_EQ(-1, p.iMemPoolIndex) << row;
        auto it = expected.find(row);
        // A row without an expectation must be empty in both views: IsPoolRow denies it and its
        // three numbers are 0. The read itself still succeeds, because the row lies inside the
        // table.
        if (it == expected.end()) {
            EXPECT_FALSE(CCoreConfig::IsPoolRow(row)) << row;
            EXPECT_EQ(0u, p.dwMaxMemberSize + p.dwBucketMemberNum + p.dwMaxMemberNum) << row;
            continue;
        }
        EXPECT_TRUE(CCoreConfig::IsPoolRow(row)) << row;
        EXPECT_EQ(it->second[0], p.dwMaxMemberSize) << row;
        EXPECT_EQ(it->second[1], p.dwBucketMemberNum) << row;
        EXPECT_EQ(it->second[2], p.dwMaxMemberNum) << row;
    }
    INTER_MEMPOOL_PARAM p;
    EXPECT_FALSE(cfg->GetMemPoolParam(27, &p));
    ASSERT_TRUE(cfg->GetMemPoolParam(26, &p));
    // The size of the last row is written out as a number, so the shift formula above is not the
    // sole check on it. Row 26 is also the last index that can be read; 27 is refused.
    EXPECT_EQ(2097152u, p.dwMaxMemberSize);
}

TEST(CoreConfigDefaults, SwitchesAndTimeOuts)
{
    auto cfg = NewConfig();
    EXPECT_EQ(65535u, cfg->GetMaxMqttConnection());
    EXPECT_TRUE(cfg->IsUseMemPool());
    DWORD dwMs = 0;
    int iSecond = 0;
    // The connect time-out has two independent parts, milliseconds and a separate integer. The 3
    // is stored as such and is not computed from the 3500.
    cfg->GetConnectTimeOut(&dwMs, &iSecond);
    EXPECT_EQ(3500u, dwMs);
    EXPECT_EQ(3, iSecond);
    EXPECT_EQ(5000u, cfg->GetRecvTimeOut());
    EXPECT_FALSE(cfg->GetUseNagle());
    // This value follows the switch and has no setter used here: 6 while it is off, 18 once
    // SetUseNagle(TRUE) has been called at the end of the test.
    EXPECT_EQ(6, cfg->GetNagleValue());
    EXPECT_TRUE(cfg->IsUseAsyncIO());
    EXPECT_FALSE(cfg->IsUsePortPool(FALSE));
    EXPECT_FALSE(cfg->IsUsePortPool(TRUE));
    EXPECT_FALSE(cfg->IsUsePortMultiplex());
    EXPECT_FALSE(cfg->IsFixedTiming());
    EXPECT_FALSE(cfg->IsEnableBind());
    cfg->SetUseNagle(TRUE);
    EXPECT_EQ(18, cfg->GetNagleValue());
}

TEST(CoreConfigInit, AcceptedAndRefused)
{
    COREBASE_INIT_CFG_ABILITY ability0 = {0}, ability100 = {100};
    COREBASE_INIT_CFG_MEMPOOL pool0 = {}, pool1 = {}, pool2 = {};
    pool1.bNoMemPool = 1;
    pool2.bNoMemPool = 2;
    // A 0 in this record means "leave that maximum as it is", so this one asks for a single
    // change, the second field to 20.
    COREBASE_INIT_CFG_THREADPOOL threads = {0, 20, 0, 0, 0};
    // Both flags of this record take 0 or 1. Two of the three records break one flag each, one
    // with 2 and one with -1, so a check of just the first flag or just the upper bound would be
    // noticed.
    COREBASE_INIT_CFG_MINI_RESOURCE mini11 = {1, 1, {}}, mini20 = {2, 0, {}}, mini0m1 = {0, -1, {}};
    // The record pointer is untyped and iType alone says what it points to. The cases for types 0
    // and 5 therefore pass a valid ability record, which leaves the type as the reason for the
    // refusal.
    struct Case {
        const char* name;
        int iType;
        const void* p;
        BOOL bOk;
        int iError;
    } cases[] = {
        {"ability null", ENUM_COREBASE_INIT_CFG_ABILITY, nullptr, FALSE, 17},
        {"mempool null", ENUM_COREBASE_INIT_CFG_MEMPOOL, nullptr, FALSE, 17},
        {"threadpool null", ENUM_COREBASE_INIT_CFG_THREADPOOL, nullptr, FALSE, 17},
        {"mini null", ENUM_COREBASE_INIT_CFG_MINI_RESOURCE_MODE, nullptr, FALSE, 17},
        {"ability 0", ENUM_COREBASE_INIT_CFG_ABILITY, &ability0, TRUE, 0},
        {"ability 100", ENUM_COREBASE_INIT_CFG_ABILITY, &ability100, TRUE, 0},
        {"mempool 0", ENUM_COREBASE_INIT_CFG_MEMPOOL, &pool0, TRUE, 0},
        {"mempool 1", ENUM_COREBASE_INIT_CFG_MEMPOOL, &pool1, TRUE, 0},
        {"mempool 2", ENUM_COREBASE_INIT_CFG_MEMPOOL, &pool2, FALSE, 17},
        {"threadpool", ENUM_COREBASE_INIT_CFG_THREADPOOL, &threads, TRUE, 0},
        {"mini 1 1", ENUM_COREBASE_INIT_CFG_MINI_RESOURCE_MODE, &mini11, TRUE, 0},
        {"mini 2 0", ENUM_COREBASE_INIT_CFG_MINI_RESOURCE_MODE, &mini20, FALSE, 17},
        {"mini 0 -1", ENUM_COREBASE_INIT_CFG_MINI_RESOURCE_MODE, &mini0m1, FALSE, 17},
        {"type 0", 0, &ability100, FALSE, 17},
        {"type 5", 5, &ability100, FALSE, 17},
    };
    for (const Case& c : cases) {
        auto cfg = NewConfig();
        // The last error is primed with 99 and not 0, so that a success which cleared it would
        // show up as well. A refusal has to replace the 99 with 17.
        CoreBase_SetLastError(99);
        EXPECT_EQ(c.bOk, cfg->SetInitConfig(c.iType, c.p)) << c.name;
        // Success leaves the last error alone.
        EXPECT_EQ(c.bOk ? 99 : c.iError, CoreBase_GetLastError()) << c.name;
    }
}

TEST(CoreConfigInit, StoredEffects)
{
    auto cfg = NewConfig();
    COREBASE_INIT_CFG_ABILITY ability = {100};
    ASSERT_TRUE(cfg->SetInitConfig(ENUM_COREBASE_INIT_CFG_ABILITY, &ability));
    EXPECT_EQ(100u, cfg->GetMaxMqttConnection());
    // 0 is accepted but is not stored as a limit of zero connections: the getter goes from 100
    // back to 65535.
    ability.dwMaxMqttConnection = 0;
    ASSERT_TRUE(cfg->SetInitConfig(ENUM_COREBASE_INIT_CFG_ABILITY, &ability));
    EXPECT_EQ(65535u, cfg->GetMaxMqttConnection());

    // Only the message-callback maximum changes.
    COREBASE_INIT_CFG_THREADPOOL threads = {0, 20, 0, 0, 0};
    // The maxima are read from the store before the change, so the loop below compares each row
    // with its own earlier value and the default numbers need not be repeated.
    std::vector<DWORD> before;
    for (int i = 0; i < ENUM_COREBASE_THREADPOOL_NUM; ++i)
        before.push_back(cfg->GetThreadPoolParam(i).dwMaxCount);
    ASSERT_TRUE(cfg->SetInitConfig(ENUM_COREBASE_INIT_CFG_THREADPOOL, &threads));
    for (int i = 0; i < ENUM_COREBASE_THREADPOOL_NUM; ++i) {
        EXPECT_EQ(i == ENUM_COREBASE_THREADPOOL_MSGCB ? 20u : before[i], cfg->GetThreadPoolParam(i).dwMaxCount) << i;
        EXPECT_EQ(i == 2 ? 0u : 0x18000u, cfg->GetThreadPoolParam(i).dwStackSize) << i;
    }
    COREBASE_INIT_CFG_THREADPOOL all = {1, 2, 3, 4, 5};
    ASSERT_TRUE(cfg->SetInitConfig(ENUM_COREBASE_INIT_CFG_THREADPOOL, &all));
    // The five fields of the record map in order to these rows, with row 2 left out. The third
    // field (3) lands in row 3 and the fifth (5) in row 5.
    const int rows[] = {0, 1, 3, 4, 5};
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ((DWORD)(k + 1), cfg->GetThreadPoolParam(rows[k]).dwMaxCount);

    // The memory-pool record is kept whole; bNoMemPool switches pools off.
    COREBASE_INIT_CFG_MEMPOOL pool = {};
    pool.bNoMemPool = 1;
    // Counting up from 0 to 255 gives each of these bytes its own value, so a shifted or shortened
    // copy of the record fails the memcmp below.
    for (int i = 0; i < 256; ++i)
        pool.byRes[i] = (BYTE)i;
    ASSERT_TRUE(cfg->SetInitConfig(ENUM_COREBASE_INIT_CFG_MEMPOOL, &pool));
    EXPECT_FALSE(cfg->IsUseMemPool());
    COREBASE_INIT_CFG_MEMPOOL back;
    cfg->GetMemPoolCfg(&back);
    EXPECT_EQ(0, std::memcmp(&pool, &back, sizeof(pool)));

    COREBASE_INIT_CFG_MINI_RESOURCE mini = {1, 0, {}};
    std::memset(mini.byRes, 0x5a, sizeof(mini.byRes));
    ASSERT_TRUE(cfg->SetInitConfig(ENUM_COREBASE_INIT_CFG_MINI_RESOURCE_MODE, &mini));
    COREBASE_INIT_CFG_MINI_RESOURCE miniBack;
    cfg->GetMiniResourceCfg(&miniBack);
    EXPECT_EQ(0, std::memcmp(&mini, &miniBack, sizeof(mini)));

    // A refused record changes nothing.
    pool.bNoMemPool = 7;
    EXPECT_FALSE(cfg->SetInitConfig(ENUM_COREBASE_INIT_CFG_MEMPOOL, &pool));
    EXPECT_FALSE(cfg->IsUseMemPool());

    // SetDefaults has to undo the accepted records above: the connection limit, the pool switch,
    // the thread maxima and the mini resource record. The asynchronous I/O maximum returns to the
    // value derived from the processors, not to a constant.
    cfg->SetDefaults();
    EXPECT_EQ(65535u, cfg->GetMaxMqttConnection());
    EXPECT_TRUE(cfg->IsUseMemPool());
    EXPECT_EQ(10u, cfg->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_MSGCB).dwMaxCount);
    EXPECT_EQ(ExpectedAsyncIOMax(), cfg->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_ASYNCIO).dwMaxCount);
    cfg->GetMiniResourceCfg(&miniBack);
    EXPECT_EQ(0, miniBack.bMiniResource);
}

TEST(CoreConfigInit, MemPoolParamOnlyRaises)
{
    auto cfg = NewConfig();
    // Each number is compared with the table on its own. For row 0 the size goes from 32 to 64,
    // the bucket count stays 64 because 8 is smaller, and the maximum goes from 819200 to 900000.
    // The index 5 is ignored.
    INTER_MEMPOOL_PARAM raise = {64, 8, 900000, {}, 5};
    ASSERT_TRUE(cfg->SetMemPoolParam(0, &raise, FALSE));
    INTER_MEMPOOL_PARAM p;
    cfg->GetMemPoolParam(0, &p);
    EXPECT_EQ(64u, p.dwMaxMemberSize);   // raised from 32
    EXPECT_EQ(64u, p.dwBucketMemberNum); // 8 does not lower 64
    EXPECT_EQ(900000u, p.dwMaxMemberNum);
    EXPECT_EQ(-1, p.iMemPoolIndex);

    EXPECT_FALSE(cfg->SetMemPoolParam(0, &raise, TRUE)); // pools already made
    // The rows run from 0 to 26. These two calls sit just outside either end and pass FALSE for
    // "pools made", so the row number is what gets them refused.
    EXPECT_FALSE(cfg->SetMemPoolParam(27, &raise, FALSE));
    EXPECT_FALSE(cfg->SetMemPoolParam(-1, &raise, FALSE));

    COREBASE_INIT_CFG_MEMPOOL off = {};
    off.bNoMemPool = 1;
    ASSERT_TRUE(cfg->SetInitConfig(ENUM_COREBASE_INIT_CFG_MEMPOOL, &off));
    // The size and bucket count here are larger than row 1 holds (128 and 64) and would raise it
    // if they were applied. Reading 128 afterwards shows that the accepted call changed nothing,
    // and that the off switch counts before the "pools made" argument.
    INTER_MEMPOOL_PARAM big = {4096, 4096, 4096, {}, 0};
    EXPECT_TRUE(cfg->SetMemPoolParam(1, &big, TRUE)); // pools off: accepted, nothing done
    cfg->GetMemPoolParam(1, &p);
    EXPECT_EQ(128u, p.dwMaxMemberSize);
}

TEST(CoreConfigLocal, PortRangeRule)
{
    // A range is valid when it is 0..0, or when the minimum is above 0 and not above the maximum.
    // So 10..10 is a range of one port, while 0..10 and 20..10 are refused.
    struct Case {
        WORD wMin, wMax;
        BOOL bValid;
    } cases[] = {
        {0, 10, FALSE}, {20, 10, FALSE}, {0, 0, TRUE}, {10, 10, TRUE}, {10, 20, TRUE}, {1, 65535, TRUE},
    };
    for (const Case& c : cases) {
        COREBASE_PORT_RANGE r = {c.wMin, c.wMax};
        EXPECT_EQ(c.bValid, CCoreConfig::IsValidPortRange(r)) << c.wMin << "," << c.wMax;
    }
    auto cfg = NewConfig();
    // The first argument picks one of two separate ranges. Setting both to different values shows
    // that neither call overwrites the other.
    cfg->SetPortRange(FALSE, {100, 200});
    cfg->SetPortRange(TRUE, {300, 400});
    EXPECT_EQ(100, cfg->GetPortRange(FALSE).wMinPort);
    EXPECT_EQ(400, cfg->GetPortRange(TRUE).wMaxPort);
    // A true value other than 1 is stored as TRUE: the 5 would fail the exact comparison on the
    // next line if it were kept as passed.
    cfg->SetUsePortPool(TRUE, 5);
    EXPECT_EQ(TRUE, cfg->IsUsePortPool(TRUE));
    EXPECT_FALSE(cfg->IsUsePortPool(FALSE));
}

TEST(CoreConfigLocal, TimeOutClamps)
{
    // A value outside 300..75000 is moved to the nearer limit and the call still succeeds: 299
    // becomes 300 and 75001 becomes 75000. Values on the limits are kept.
    struct Case {
        DWORD dwIn, dwStored;
    } connect[] = {{0, 300},     {100, 300},     {299, 300},     {300, 300},
                   {3500, 3500}, {75000, 75000}, {75001, 75000}, {100000, 75000}};
    for (const Case& c : connect) {
        auto cfg = NewConfig();
        // The -7 comes back untouched below, which shows that the clamp works on the milliseconds
        // and not on the second part.
        ASSERT_TRUE(cfg->SetConnectTimeOut(c.dwIn, -7));
        DWORD dwMs = 0;
        int iSecond = 0;
        cfg->GetConnectTimeOut(&dwMs, &iSecond);
        EXPECT_EQ(c.dwStored, dwMs) << c.dwIn;
        EXPECT_EQ(-7, iSecond) << c.dwIn;
        EXPECT_EQ(c.dwStored, cfg->GetConnectTimeOut());
    }
    // For the receive time-out these cases check a floor of 1000: 999 is raised and 6000 is kept.
    Case recv[] = {{0, 1000}, {10, 1000}, {999, 1000}, {1000, 1000}, {6000, 6000}};
    for (const Case& c : recv) {
        auto cfg = NewConfig();
        ASSERT_TRUE(cfg->SetRecvTimeOut(c.dwIn));
        EXPECT_EQ(c.dwStored, cfg->GetRecvTimeOut()) << c.dwIn;
    }

    auto cfg = NewConfig();
    // While fixed timing is on, a new connect time-out is refused with 186 and the stored 3500
    // stays. The same call with the same numbers succeeds as soon as the switch is off.
    cfg->SetFixedTiming(TRUE);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(cfg->SetConnectTimeOut(1000, 1));
    EXPECT_EQ(186, CoreBase_GetLastError());
    EXPECT_EQ(3500u, cfg->GetConnectTimeOut());
    cfg->SetFixedTiming(FALSE);
    EXPECT_TRUE(cfg->SetConnectTimeOut(1000, 1));
    EXPECT_EQ(1000u, cfg->GetConnectTimeOut());
}

TEST(CoreConfigLocal, CAPathSeparator)
{
    struct Case {
        std::string in;
        BOOL bOk;
        std::string stored;
    };
    // These lengths sit at the edge of the 256-byte field. 254 characters plus '/' plus the
    // terminator fill it exactly, and so do 255 characters that already end in '/'. 255 characters
    // without one would need 257 bytes.
    std::string s254(254, 'a'), s255(255, 'b'), s255slash = std::string(254, 'c') + "/";
    std::vector<Case> cases = {
        {"", TRUE, ""},
        {"/etc/ssl/certs", TRUE, "/etc/ssl/certs/"},
        {"/etc/ssl/certs/", TRUE, "/etc/ssl/certs/"},
        {"C:\\certs\\", TRUE, "C:\\certs\\/"},
        {s254, TRUE, s254 + "/"},
        {s255slash, TRUE, s255slash},
        {s255, FALSE, ""}, // no room for the separator and the terminator
    };
    for (const Case& c : cases) {
        auto cfg = NewConfig();
        // The record must start zeroed: the memcpy below copies the characters without a
        // terminator, and the zeros behind them end the string.
        COREBASE_CA_PATH_CFG in = {};
        std::memcpy(in.szCAPath, c.in.data(), c.in.size());
        // The pointers are arbitrary numbers that are stored and compared but not followed.
        // Together with the last reserved byte they show that the record is copied beyond the
        // path.
        in.fnVerifyCB = reinterpret_cast<void*>(0x1234);
        in.pVerifyUser = reinterpret_cast<void*>(0x5678);
        in.byRes[63] = 0x77;
        CoreBase_SetLastError(0);
        ASSERT_EQ(c.bOk, cfg->SetCAPathCfg(&in)) << c.in.size();
        COREBASE_CA_PATH_CFG out;
        // Filling the output with 0xff makes a field that the getter did not write visible. The
        // strnlen check then has to come before the std::string is built, which would read past
        // the field if there were no terminator.
        std::memset(&out, 0xff, sizeof(out));
        cfg->GetCAPathCfg(&out);
        ASSERT_LT(strnlen(out.szCAPath, sizeof(out.szCAPath)), sizeof(out.szCAPath));
        EXPECT_EQ(c.stored, std::string(out.szCAPath)) << c.in.size();
        if (c.bOk) {
            EXPECT_EQ(in.fnVerifyCB, out.fnVerifyCB);
            EXPECT_EQ(in.pVerifyUser, out.pVerifyUser);
            EXPECT_EQ(0x77, out.byRes[63]);
        } else {
            EXPECT_EQ(17, CoreBase_GetLastError());
            EXPECT_EQ(nullptr, out.fnVerifyCB); // refused: the old (empty) record stays
        }
    }
    // A directory that fills its field without a terminator is refused.
    auto cfg = NewConfig();
    COREBASE_CA_PATH_CFG full;
    std::memset(&full, 0, sizeof(full));
    // Filling the field with '/' means the path already ends in a separator. The missing
    // terminator is then what the refusal rests on.
    std::memset(full.szCAPath, '/', sizeof(full.szCAPath));
    EXPECT_FALSE(cfg->SetCAPathCfg(&full));
    EXPECT_EQ(17, CoreBase_GetLastError());
    EXPECT_FALSE(cfg->SetCAPathCfg(nullptr));
}

TEST(CoreConfigLocal, ProxyTableAndDefaults)
{
    auto cfg = NewConfig();
    std::vector<COREBASE_PROXY_INFO> table(COREBASE_PROXY_NUM);
    for (int i = 0; i < COREBASE_PROXY_NUM; ++i) {
        std::memset(&table[i], 0, sizeof(table[i]));
        std::snprintf(table[i].szProxyIP, sizeof(table[i].szProxyIP), "10.0.0.%d", i + 1);
        table[i].wProxyPort = (WORD)(1080 + i);
    }
    cfg->SetProxyTable(table.data());
    for (int h : {0, 17, 31}) {
        COREBASE_PROXY_INFO p;
        ASSERT_TRUE(cfg->GetProxyByID(h, &p));
        EXPECT_EQ(0, std::memcmp(&table[h], &p, sizeof(p))) << h;
    }
    // Handles run from 0 to 31. A refused one leaves the caller's record alone, which is why p
    // starts zeroed and its address text must still be empty.
    for (int h : {-1, 32, 1000}) {
        COREBASE_PROXY_INFO p = {};
        EXPECT_FALSE(cfg->GetProxyByID(h, &p)) << h;
        EXPECT_EQ('\0', p.szProxyIP[0]);
    }

    // The address of this local stands in for functions and user data. The store keeps such
    // pointers without calling them, so any distinct address will do.
    int iConvert = 0;
    cfg->SetConvertFunc(&iConvert);
    COREBASE_LOG_CALLBACK_CFG log = {7, 3, {}, &iConvert, &iConvert};
    cfg->SetLogCallbackCfg(log);
    COREBASE_CA_PATH_CFG ca = {};
    std::strcpy(ca.szCAPath, "/tmp");
    ASSERT_TRUE(cfg->SetCAPathCfg(&ca));
    COREBASE_TIMER_CALLBACK_CFG timer = {};
    timer.pUser = &iConvert;
    cfg->SetTimerCallbackCfg(timer);
    COREBASE_RELATED_POOL_CFG related = {};
    related.hRelatedPool = 42;
    related.dwThreadNum = 4;
    cfg->SetRelatedPoolCfg(related);
    cfg->SetPortMultiplex(TRUE);
    cfg->SetFixedTiming(TRUE);
    cfg->SetPortRange(FALSE, {5000, 6000});
    cfg->SetUsePortPool(FALSE, TRUE);
    ASSERT_TRUE(cfg->SetRecvTimeOut(9000));
    // These reads come before SetDefaults on purpose: they show that values were really stored, so
    // the zeros checked afterwards are the effect of the reset.
    EXPECT_EQ(42u, cfg->GetRelatedPoolCfg().hRelatedPool);
    EXPECT_EQ(3, cfg->GetLogCallbackCfg().byLogLevel);

    cfg->SetDefaults();
    // The proxy table and the conversion function stay; the rest is back to its default.
    COREBASE_PROXY_INFO p;
    ASSERT_TRUE(cfg->GetProxyByID(5, &p));
    EXPECT_STREQ("10.0.0.6", p.szProxyIP);
    EXPECT_EQ(&iConvert, cfg->GetConvertFunc());
    EXPECT_EQ(nullptr, cfg->GetLogCallbackCfg().fnLogCB);
    COREBASE_CA_PATH_CFG caBack;
    cfg->GetCAPathCfg(&caBack);
    EXPECT_STREQ("", caBack.szCAPath);
    EXPECT_EQ(nullptr, cfg->GetTimerCallbackCfg().pUser);
    EXPECT_EQ(0u, cfg->GetRelatedPoolCfg().hRelatedPool);
    EXPECT_FALSE(cfg->IsUsePortMultiplex());
    EXPECT_FALSE(cfg->IsFixedTiming());
    EXPECT_EQ(0, cfg->GetPortRange(FALSE).wMaxPort);
    EXPECT_FALSE(cfg->IsUsePortPool(FALSE));
    EXPECT_EQ(5000u, cfg->GetRecvTimeOut());
}

/* ---------------------------------------------------------------- local address tables */

namespace {

struct SysAddr {
    bool bIPv6;
    std::string ip;
    std::string mac; // "aa:bb:..." or empty
};

// What `ip -j addr` reports, flattened by python3 into "4|6 address mac" lines.
std::vector<SysAddr> ReadIpAddr()
{
    // The script prints three words for each address, with "-" when the adapter has no hardware
    // address, so the >> parsing below stays in step. Other address families are skipped. If ip is
    // missing or gives no valid JSON, nothing is printed and the result is empty.
    const char* cmd = "ip -j addr 2>/dev/null | /usr/bin/python3 -c '"
                      "import json,sys\n"
                      "for i in json.load(sys.stdin):\n"
                      "  for a in i.get(\"addr_info\",[]):\n"
                      "    f={\"inet\":\"4\",\"inet6\":\"6\"}.get(a.get(\"family\"))\n"
                      "    if f: print(f, a[\"local\"], i.get(\"address\") or \"-\")\n"
                      "'";
    std::vector<SysAddr> out;
    FILE* fp = popen(cmd, "r");
    if (fp == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof(line), fp)) {
        std::istringstream is(line);
        std::string fam, ip, mac;
        if (!(is >> fam >> ip >> mac)) continue;
        out.push_back({fam == "6", ip, mac == "-" ? "" : mac});
    }
    pclose(fp);
    return out;
}

// Reads six bytes and writes them in lower-case hex with colons, the form ip prints, so the two
// can be compared as plain strings.
std::string MacText(const BYTE* b)
{
    char s[32];
    std::snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return s;
}

std::string IPv6Text(const BYTE* b)
{
    char s[64];
    inet_ntop(AF_INET6, b, s, sizeof(s));
    return s;
}

} // namespace

TEST(CoreConfigLocalIP, TablesMatchIpAddr)
{
    std::vector<SysAddr> sys = ReadIpAddr();
    if (sys.empty()) GTEST_SKIP() << "ip -j addr gave nothing";
    std::multiset<std::string> wantV4, wantV6;
    for (const SysAddr& a : sys) {
        if (!a.bIPv6 && a.ip != "127.0.0.1" && a.ip != "0.0.0.0") wantV4.insert(a.ip);
        if (a.bIPv6 && a.ip != "::1") wantV6.insert(a.ip);
    }
    if (wantV4.size() > COREBASE_LOCAL_IP_LIST_NUM || wantV6.size() > COREBASE_LOCAL_IP_LIST_NUM)
        GTEST_SKIP() << "more addresses than the lists hand out";

    auto cfg = NewConfig();
    int iResult = cfg->UpdateLocalIP();
    // One address of either family is enough for 0; the update answers -1 when both tables end up
    // empty.
    EXPECT_EQ(wantV4.empty() && wantV6.empty() ? -1 : 0, iResult);

    char szList[COREBASE_LOCAL_IP_LIST_NUM][COREBASE_IPV4_TEXT_LEN];
    int iCount = -1, bBind = -1;
    ASSERT_EQ(0, cfg->GetLocalIPv4List(szList, &iCount, &bBind));
    EXPECT_EQ(0, bBind);
    std::multiset<std::string> gotV4;
    for (int i = 0; i < iCount; ++i)
        gotV4.insert(szList[i]);
    EXPECT_EQ(wantV4, gotV4);

    BYTE byList[COREBASE_LOCAL_IP_LIST_NUM][16];
    ASSERT_EQ(0, cfg->GetLocalIPv6List(byList, &iCount, &bBind));
    std::multiset<std::string> gotV6;
    for (int i = 0; i < iCount; ++i)
        gotV6.insert(IPv6Text(byList[i]));
    EXPECT_EQ(wantV6, gotV6);
    EXPECT_EQ(-1, cfg->GetLocalIPv6List(byList, nullptr, &bBind));

    // Every address leads to its adapter's hardware address.
    for (const SysAddr& a : sys) {
        BYTE mac[6] = {1, 1, 1, 1, 1, 1};
        if (!a.bIPv6) {
            if (wantV4.count(a.ip) == 0) continue;
            in_addr v4;
            ASSERT_EQ(1, inet_pton(AF_INET, a.ip.c_str(), &v4));
            // An IPv4 address goes in as a number in host byte order with a null IPv6 pointer; the
            // last argument tells the call which of the two to use. The IPv6 branch passes 16
            // bytes in network order and 0 for the number.
            ASSERT_TRUE(cfg->GetMacAddrByIP(mac, nullptr, ntohl(v4.s_addr), FALSE)) << a.ip;
            if (!a.mac.empty()) {
                EXPECT_EQ(a.mac, MacText(mac)) << a.ip;
            }
            EXPECT_EQ(ntohl(v4.s_addr), cfg->GetDefaultIPv4Int()) << "a hit becomes the default";
        } else {
            if (wantV6.count(a.ip) == 0) continue;
            BYTE v6[16];
            ASSERT_EQ(1, inet_pton(AF_INET6, a.ip.c_str(), v6));
            ASSERT_TRUE(cfg->GetMacAddrByIP(mac, v6, 0, TRUE)) << a.ip;
            if (!a.mac.empty()) {
                EXPECT_EQ(a.mac, MacText(mac)) << a.ip;
            }
            BYTE def[16];
            cfg->GetDefaultIPv6(def);
            EXPECT_EQ(0, std::memcmp(v6, def, 16));
        }
    }
}

TEST(CoreConfigLocalIP, LookupMissAndDefaults)
{
    auto cfg = NewConfig();
    cfg->SetRefreshInterval(0);
    int iRes = cfg->UpdateLocalIP();
    char szList[COREBASE_LOCAL_IP_LIST_NUM][COREBASE_IPV4_TEXT_LEN];
    int iCount = 0, bBind = 0;
    cfg->GetLocalIPv4List(szList, &iCount, &bBind);
    if (iRes != 0 || iCount == 0) GTEST_SKIP() << "no local IPv4 address";

    // FALSE picks the default entry without binding to it. That matters below, where a lookup miss
    // has to fail; once bound, the lookup no longer depends on the address.
    ASSERT_EQ(0, cfg->SetDefaultIPv4Index(0, FALSE));
    char szBefore[COREBASE_IPV4_TEXT_LEN];
    cfg->GetDefaultIPv4(szBefore);
    EXPECT_STREQ(szList[0], szBefore);

    // 203.0.113.1 (TEST-NET-3) is on no adapter: failure, nothing copied, default unchanged.
    BYTE mac[6] = {9, 9, 9, 9, 9, 9};
    CoreBase_SetLastError(0);
    EXPECT_FALSE(cfg->GetMacAddrByIP(mac, nullptr, 0xCB007101, FALSE));
    EXPECT_NE(0, CoreBase_GetLastError());
    EXPECT_EQ(9, mac[0]);
    char szAfter[COREBASE_IPV4_TEXT_LEN];
    cfg->GetDefaultIPv4(szAfter);
    EXPECT_STREQ(szBefore, szAfter);
    BYTE unknown6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    EXPECT_FALSE(cfg->GetMacAddrByIP(mac, unknown6, 0, TRUE));
    EXPECT_FALSE(cfg->GetMacAddrByIP(mac, nullptr, 0, TRUE));
    EXPECT_FALSE(cfg->GetMacAddrByIP(nullptr, nullptr, 0xCB007101, FALSE));
    // Loopback succeeds and picks entry 0.
    EXPECT_TRUE(cfg->GetMacAddrByIP(mac, nullptr, 0x7f000001, FALSE));

    // Default index rule: above 15 or an empty entry is refused with 17.
    CoreBase_SetLastError(0);
    EXPECT_EQ(-1, cfg->SetDefaultIPv4Index(16, TRUE));
    EXPECT_EQ(17, CoreBase_GetLastError());
    // Entries 0 to iCount - 1 are filled, so with three addresses index 3 is the first one
    // refused. Both refused calls ask for binding, and the next check shows that neither switched
    // it on.
    EXPECT_EQ(-1, cfg->SetDefaultIPv4Index((DWORD)iCount, TRUE)); // first empty entry (iCount <= 16)
    EXPECT_FALSE(cfg->IsEnableBind());

    ASSERT_EQ(0, cfg->SetDefaultIPv4Index((DWORD)(iCount - 1), TRUE));
    COREBASE_BIND_INFO bind;
    std::memset(&bind, 0xee, sizeof(bind));
    ASSERT_EQ(1, cfg->GetBindInfo(&bind));
    EXPECT_EQ(1u, bind.bEnableBind);
    EXPECT_EQ(iCount - 1, bind.byIndex);
    EXPECT_EQ(0, bind.byIPv6);
    EXPECT_EQ(-1, cfg->GetBindInfo(nullptr));
    // Bound: the default entry answers whatever the address.
    EXPECT_TRUE(cfg->GetMacAddrByIP(mac, nullptr, 0xCB007101, FALSE));

    cfg->SetDefaults();
    EXPECT_FALSE(cfg->IsEnableBind());
    std::memset(&bind, 0xee, sizeof(bind));
    cfg->GetBindInfo(&bind);
    EXPECT_EQ(0u, bind.bEnableBind);
    EXPECT_EQ(0xee, bind.byIndex); // not written when not bound
    cfg->GetLocalIPv4List(szList, &iCount, &bBind);
    EXPECT_EQ(0, iCount);
    // The cleared tables are refilled by the next refresh, however recent the last one was.
    cfg->SetRefreshInterval(3600ull * 1000000);
    EXPECT_EQ(0, cfg->RefreshLocalIP());
    cfg->GetLocalIPv4List(szList, &iCount, &bBind);
    EXPECT_GT(iCount, 0);
}
