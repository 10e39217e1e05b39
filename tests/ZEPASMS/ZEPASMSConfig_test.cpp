// Configuration through ZEPA_SMS_SetSDKInitCfg, ZEPA_SMS_SetSDKLocalCfg and the legacy local
// configuration, driven in-process.
#include "SMSTestSupport.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "DependLibLoader.h"
#include "ZEPASMSGlobalCtrl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Planted as the last error before a call, so the check afterwards can tell three outcomes apart:
// the call wrote an error code, it wrote NET_LUM_NOERROR, or it left the value alone and 4242 is
// still there.
const int SENTINEL_ERROR = 4242;
/* The last error a refused value of types 48 to 50 leaves: none of its own. */
const int UNCHANGED = -1;

// Builds a string argument as raw bytes with its terminator. uSize is a minimum: Text("ca.pem",
// 260) gives 260 bytes with a tail of zeros, while Text of 260 characters gives 261 bytes and is
// not cut. When the result is a temporary passed through data(), the pointer is good only until
// the end of that statement.
std::vector<BYTE> Text(const std::string& str, size_t uSize = 0)
{
    std::vector<BYTE> vec(str.begin(), str.end());
    vec.push_back(0);
    if (vec.size() < uSize) {
        vec.resize(uSize, 0);
    }
    return vec;
}

// Copies the object representation of a record so that records and strings can share one buffer
// type in the tables. T has to be a plain record: a pointer or an owning member would be copied as
// bits only.
template <class T>
std::vector<BYTE> Bytes(const T& struRecord)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(&struRecord);
    return std::vector<BYTE>(p, p + sizeof(T));
}

// Value initialisation zeroes whatever the four assignments do not cover, so no field of the
// record reaches the call with an indeterminate value.
std::vector<BYTE> Ability(DWORD dwMulti, DWORD dwStreaming, DWORD dwRecord, DWORD dwVoice)
{
    CORE_SMS_ABILITY_CFG stru = {};
    stru.dwMaxMultiCount = dwMulti;
    stru.dwMaxStreamingCount = dwStreaming;
    stru.dwMaxRecordCount = dwRecord;
    stru.dwMaxVoiceCount = dwVoice;
    return Bytes(stru);
}

std::vector<BYTE> Threads(DWORD dwDefault, DWORD dwAsyncIO, DWORD dwMsgCB, DWORD dwServerLink, DWORD dwTimerProxy)
{
    CORE_SMS_THREADPOOL_CFG stru = {};
    stru.dwDefaultThreadCount = dwDefault;
    stru.dwAsyncIOThreadCount = dwAsyncIO;
    stru.dwMsgCBThreadCount = dwMsgCB;
    stru.dwServerLinkThreadCount = dwServerLink;
    stru.dwTimerProxyThreadCount = dwTimerProxy;
    return Bytes(stru);
}

// Takes a DWORD and not a truth value, because the tables also need to pass 2, which must be
// refused.
std::vector<BYTE> MemPool(DWORD bNoMemPool)
{
    CORE_SMS_MEMPOOL_CFG stru = {};
    stru.bNoMemPool = bNoMemPool;
    return Bytes(stru);
}

// One call and its expected outcome. vecBuff owns the argument bytes, so the row stays valid after
// the helper that built it returns. iError is either the code the call must leave or UNCHANGED,
// which the loop turns into SENTINEL_ERROR.
struct InitCfgRow {
    const char* szCase;
    DWORD dwType;
    std::vector<BYTE> vecBuff;
    BOOL bResult;
    int iError;
};

// Reads a slot of the SMS library table. The buffer starts zeroed, so a getter that writes nothing
// yields an empty string and a failed comparison instead of stray bytes.
std::string SmsDllPath(int iIndex)
{
    char szPath[DEPEND_LIB_PATH_LEN + 1] = {0};
    GetSMSGlobalCtrl()->GetDllLoadPath(iIndex, szPath, sizeof(szPath));
    return szPath;
}

// Reads the same slot from the core's own loader, which holds a second table. Tests compare both,
// since a path set through the SMS function has to arrive in each.
std::string CoreDllPath(int iIndex)
{
    char szPath[DEPEND_LIB_PATH_LEN + 1] = {0};
    GetCoreGlobalCtrl()->GetDependLibLoader()->GetDllLoadPath(iIndex, szPath, sizeof(szPath));
    return szPath;
}

// The getter receives no size, so the buffer must have the full CORE_SMS_COM_DIR_LEN.
std::string ComDir()
{
    char szDir[CORE_SMS_COM_DIR_LEN] = {0};
    GetSMSGlobalCtrl()->GetWOVComPath(szDir);
    return szDir;
}

// The result is expected to end with a separator: the tests append a library file name to it
// directly.
std::string ExeDir()
{
    char szDir[DEPEND_LIB_PATH_LEN + 1] = {0};
    CoreBase_GetCurExeDir(szDir, sizeof(szDir));
    return szDir;
}

/* Settings made before a start live until the next last stop: every test ends with a start and a stop,
 * so the next one begins from the defaults. */
class ZEPASMSInitCfg : public ::testing::Test {
protected:
    // The start and stop form a pair even for a test that has already stopped the library itself,
    // because settings made after that stop would otherwise remain. EXPECT is used so that the
    // stop is still attempted when the start reports failure.
    void TearDown() override
    {
        EXPECT_TRUE(ZEPA_SMS_Init());
        EXPECT_TRUE(ZEPA_SMS_Fini());
    }
};

// The rows run one after another on the same global state with no reset between them, so a row may
// only be judged by its return value and its error, not by what is stored. Stored values are the
// subject of the tests that follow.
TEST_F(ZEPASMSInitCfg, EveryTypeTakesItsValuesAndRefusesTheOthersBeforeTheStart)
{
    const std::string str260(260, 'a');
    // Despite its name this string is 260 characters long: 259 letters and the separator. A
    // component directory without a final separator gets one added, so 260 letters would grow to
    // 261 and are refused, while these 260 characters need no addition and fit. 261 characters are
    // refused even though they end with a separator.
    const std::string str259 = std::string(259, 'b') + "/";
    // The rows sit on both sides of each limit. A 260 byte path field needs its terminator inside:
    // 259 characters plus the zero fill it exactly, 260 letters leave no room. Ability counts
    // accept 0, 64 and 1024 and refuse 63 and 1025. Thread counts are raised one above their limit
    // singly, such as 257 with zeros elsewhere, so that a refusal can be traced to one field. A
    // refused value in the ability, thread and pool records expects UNCHANGED, whereas a refused
    // path or an unknown type expects NET_LUM_PARAM_ERROR.
    const std::vector<InitCfgRow> rows = {
        {"crypto path", CORE_SMS_INIT_CFG_LIBEAY_PATH, Text("/opt/ssl/libcrypto.so.3"), TRUE, NET_LUM_NOERROR},
        {"crypto path empty", CORE_SMS_INIT_CFG_LIBEAY_PATH, Text(""), FALSE, NET_LUM_PARAM_ERROR},
        {"ssl path", CORE_SMS_INIT_CFG_SSLEAY_PATH, Text("/opt/ssl/libssl.so.3"), TRUE, NET_LUM_NOERROR},
        {"ssl path empty", CORE_SMS_INIT_CFG_SSLEAY_PATH, Text(""), FALSE, NET_LUM_PARAM_ERROR},
        {"iconv path", CORE_SMS_INIT_CFG_LIBICONV_PATH, Text("/usr/lib/libiconv.so.2"), TRUE, NET_LUM_NOERROR},
        {"iconv path empty", CORE_SMS_INIT_CFG_LIBICONV_PATH, Text(""), FALSE, NET_LUM_PARAM_ERROR},
        {"zlib path", CORE_SMS_INIT_CFG_ZLIB_PATH, Text("/usr/lib/libz.so.1"), TRUE, NET_LUM_NOERROR},
        {"zlib path empty", CORE_SMS_INIT_CFG_ZLIB_PATH, Text(""), FALSE, NET_LUM_PARAM_ERROR},
        {"certificate", CORE_SMS_INIT_CFG_CERTIFICATE_PATH, Text("server.pem", 260), TRUE, NET_LUM_NOERROR},
        {"certificate empty", CORE_SMS_INIT_CFG_CERTIFICATE_PATH, Text("", 260), FALSE, NET_LUM_PARAM_ERROR},
        {"certificate unterminated", CORE_SMS_INIT_CFG_CERTIFICATE_PATH, std::vector<BYTE>(260, 'a'), FALSE,
         NET_LUM_PARAM_ERROR},
        {"certificate of 259", CORE_SMS_INIT_CFG_CERTIFICATE_PATH, Text(std::string(259, 'c')), TRUE, NET_LUM_NOERROR},
        {"private key", CORE_SMS_INIT_CFG_PRIVATE_KEY_PATH, Text("server.key", 260), TRUE, NET_LUM_NOERROR},
        {"private key empty", CORE_SMS_INIT_CFG_PRIVATE_KEY_PATH, Text("", 260), FALSE, NET_LUM_PARAM_ERROR},
        {"private key unterminated", CORE_SMS_INIT_CFG_PRIVATE_KEY_PATH, std::vector<BYTE>(260, 'k'), FALSE,
         NET_LUM_PARAM_ERROR},
        {"ca", CORE_SMS_INIT_CFG_CA_CERTIFICATE_PATH, Text("ca.pem", 260), TRUE, NET_LUM_NOERROR},
        {"ca empty", CORE_SMS_INIT_CFG_CA_CERTIFICATE_PATH, Text("", 260), FALSE, NET_LUM_PARAM_ERROR},
        {"ca unterminated", CORE_SMS_INIT_CFG_CA_CERTIFICATE_PATH, std::vector<BYTE>(260, 'z'), FALSE,
         NET_LUM_PARAM_ERROR},
        {"extra 1", CORE_SMS_INIT_CFG_EXTRA_PATH1, Text("extra1", 260), TRUE, NET_LUM_NOERROR},
        {"extra 2 empty", CORE_SMS_INIT_CFG_EXTRA_PATH2, Text("", 260), FALSE, NET_LUM_PARAM_ERROR},
        {"extra 3 unterminated", CORE_SMS_INIT_CFG_EXTRA_PATH3, std::vector<BYTE>(260, 'e'), FALSE,
         NET_LUM_PARAM_ERROR},
        {"openssl dir", CORE_SMS_INIT_CFG_OPENSSL_DIR, Text("/opt/ssl"), TRUE, NET_LUM_NOERROR},
        {"openssl dir empty", CORE_SMS_INIT_CFG_OPENSSL_DIR, Text(""), FALSE, NET_LUM_PARAM_ERROR},
        {"com dir", CORE_SMS_INIT_CFG_COM_DIR, Text("com\\dir"), TRUE, NET_LUM_NOERROR},
        {"com dir empty", CORE_SMS_INIT_CFG_COM_DIR, Text(""), FALSE, NET_LUM_PARAM_ERROR},
        {"com dir of 260 without a separator", CORE_SMS_INIT_CFG_COM_DIR, Text(str260), FALSE, NET_LUM_PARAM_ERROR},
        {"com dir of 260 with a separator", CORE_SMS_INIT_CFG_COM_DIR, Text(str259), TRUE, NET_LUM_NOERROR},
        {"com dir of 261", CORE_SMS_INIT_CFG_COM_DIR, Text(str260 + "/"), FALSE, NET_LUM_PARAM_ERROR},
        {"ability zeros", CORE_SMS_INIT_CFG_ABILITY, Ability(0, 0, 0, 0), TRUE, NET_LUM_NOERROR},
        {"ability 64", CORE_SMS_INIT_CFG_ABILITY, Ability(64, 64, 64, 64), TRUE, NET_LUM_NOERROR},
        {"ability 1024", CORE_SMS_INIT_CFG_ABILITY, Ability(1024, 1024, 1024, 1024), TRUE, NET_LUM_NOERROR},
        {"ability multi 63", CORE_SMS_INIT_CFG_ABILITY, Ability(63, 0, 0, 0), FALSE, UNCHANGED},
        {"ability multi 1025", CORE_SMS_INIT_CFG_ABILITY, Ability(1025, 0, 0, 0), FALSE, UNCHANGED},
        {"ability streaming 1", CORE_SMS_INIT_CFG_ABILITY, Ability(0, 1, 0, 0), FALSE, UNCHANGED},
        {"ability record 2000", CORE_SMS_INIT_CFG_ABILITY, Ability(0, 0, 2000, 0), FALSE, UNCHANGED},
        {"ability voice 63", CORE_SMS_INIT_CFG_ABILITY, Ability(0, 0, 0, 63), FALSE, UNCHANGED},
        {"threads zeros", CORE_SMS_INIT_CFG_THREADPOOL, Threads(0, 0, 0, 0, 0), TRUE, NET_LUM_NOERROR},
        {"threads at their limits", CORE_SMS_INIT_CFG_THREADPOOL, Threads(256, 128, 128, 256, 128), TRUE,
         NET_LUM_NOERROR},
        {"threads default 257", CORE_SMS_INIT_CFG_THREADPOOL, Threads(257, 0, 0, 0, 0), FALSE, UNCHANGED},
        {"threads async 129", CORE_SMS_INIT_CFG_THREADPOOL, Threads(0, 129, 0, 0, 0), FALSE, UNCHANGED},
        {"threads callbacks 129", CORE_SMS_INIT_CFG_THREADPOOL, Threads(0, 0, 129, 0, 0), FALSE, UNCHANGED},
        {"threads server links 257", CORE_SMS_INIT_CFG_THREADPOOL, Threads(0, 0, 0, 257, 0), FALSE, UNCHANGED},
        {"threads timer proxies 129", CORE_SMS_INIT_CFG_THREADPOOL, Threads(0, 0, 0, 0, 129), FALSE, UNCHANGED},
        {"pools on", CORE_SMS_INIT_CFG_MEMPOOL, MemPool(0), TRUE, NET_LUM_NOERROR},
        {"pools off", CORE_SMS_INIT_CFG_MEMPOOL, MemPool(1), TRUE, NET_LUM_NOERROR},
        {"pools 2", CORE_SMS_INIT_CFG_MEMPOOL, MemPool(2), FALSE, UNCHANGED},
        {"type 10", 10, Text("x", 300), FALSE, NET_LUM_PARAM_ERROR},
        {"type 31", 31, Text("x", 300), FALSE, NET_LUM_PARAM_ERROR},
        {"type 34", 34, Text("x", 300), FALSE, NET_LUM_PARAM_ERROR},
        {"type 51", 51, Text("x", 300), FALSE, NET_LUM_PARAM_ERROR},
    };
    for (const InitCfgRow& row : rows) {
        SCOPED_TRACE(row.szCase);
        // The table is const, so its data() would be a pointer to const; the copy supplies a
        // writable buffer for the call.
        std::vector<BYTE> vecBuff = row.vecBuff;
        CoreBase_SetLastError(SENTINEL_ERROR);
        EXPECT_EQ(ZEPA_SMS_SetSDKInitCfg(row.dwType, vecBuff.data()), row.bResult);
        // The error is read from the core here, because before a start the public getter answers
        // NET_LUM_NOT_INIT_ERROR whatever the call left behind. The next check pins down that
        // answer.
        EXPECT_EQ(CoreBase_GetLastError(), row.iError == UNCHANGED ? SENTINEL_ERROR : row.iError);
        EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_NOT_INIT_ERROR) << "not started";
    }
    // A null buffer is treated differently from a bad value: types 48 to 50 leave the last error
    // alone when they refuse a record, but here they must set NET_LUM_PARAM_ERROR like the path
    // types.
    for (DWORD dwType : {0u, 2u, 33u, 48u, 49u, 50u}) {
        SCOPED_TRACE(dwType);
        CoreBase_SetLastError(SENTINEL_ERROR);
        EXPECT_FALSE(ZEPA_SMS_SetSDKInitCfg(dwType, nullptr));
        EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
    }
}

TEST_F(ZEPASMSInitCfg, LibraryPathsReachBothLibraryTables)
{
    // Each buffer is a temporary that is gone when its statement ends, so the comparisons further
    // down also show that the text was kept beyond the call. The four paths use three directories
    // to make a mixed-up slot visible.
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_LIBEAY_PATH, Text("/opt/a/libcrypto.so.3").data()));
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_SSLEAY_PATH, Text("/opt/a/libssl.so.3").data()));
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_LIBICONV_PATH, Text("/opt/b/libiconv.so.2").data()));
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_ZLIB_PATH, Text("/opt/c/libz.so.1").data()));
    const struct {
        int iIndex;
        const char* szPath;
    } rows[] = {
        {ENUM_DEPEND_LIB_LIBEAY, "/opt/a/libcrypto.so.3"},
        {ENUM_DEPEND_LIB_SSLEAY, "/opt/a/libssl.so.3"},
        {ENUM_DEPEND_LIB_ICONV, "/opt/b/libiconv.so.2"},
        {ENUM_DEPEND_LIB_ZLIB, "/opt/c/libz.so.1"},
    };
    // Every slot is checked in both tables, so a path stored in only one of them fails here under
    // its index.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.iIndex);
        EXPECT_EQ(SmsDllPath(row.iIndex), row.szPath);
        EXPECT_EQ(CoreDllPath(row.iIndex), row.szPath);
    }

    // The directory replaces the directories of both OpenSSL slots and keeps their file names.
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_OPENSSL_DIR, Text("/usr\\local\\ssl").data()));
    // The expected path is the directory with its backslashes turned into slashes, a separator
    // added, and the file name left from the earlier setting: /opt/a/libcrypto.so.3 becomes
    // /usr/local/ssl/libcrypto.so.3.
    EXPECT_EQ(SmsDllPath(ENUM_DEPEND_LIB_LIBEAY), "/usr/local/ssl/libcrypto.so.3");
    EXPECT_EQ(SmsDllPath(ENUM_DEPEND_LIB_SSLEAY), "/usr/local/ssl/libssl.so.3");
    EXPECT_EQ(CoreDllPath(ENUM_DEPEND_LIB_LIBEAY), "/usr/local/ssl/libcrypto.so.3");
    EXPECT_EQ(CoreDllPath(ENUM_DEPEND_LIB_SSLEAY), "/usr/local/ssl/libssl.so.3");
}

// Setting the directory has two effects that must agree: the stored text and the path of the
// remuxor library, which is expected to be that stored text followed by the library's file name.
TEST_F(ZEPASMSInitCfg, TheComponentDirectoryIsNormalisedAndLeadsTheStreamFormatLibrary)
{
    const struct {
        const char* szIn;
        const char* szStored;
    } rows[] = {
        {"C:\\sdk\\com", "C:/sdk/com/"},
        {"plugins\\", "plugins/"},
        {"/opt/zepa/com/", "/opt/zepa/com/"},
        {"a\\b/c", "a/b/c/"},
    };
    // The order of the rows matters at the end of the test. The last accepted row leaves a/b/c/,
    // and that is the value the refused directory must not disturb, so a row added at the end
    // changes that expectation too.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szIn);
        ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_COM_DIR, Text(row.szIn).data()));
        EXPECT_EQ(ComDir(), row.szStored);
        EXPECT_EQ(SmsDllPath(ENUM_DEPEND_LIB_REMUXOR), std::string(row.szStored) + DEPEND_LIB_NAME_REMUXOR);
    }
    // A refused directory leaves the last one in place.
    EXPECT_FALSE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_COM_DIR, Text(std::string(260, 'd')).data()));
    EXPECT_EQ(ComDir(), "a/b/c/");
}

// Zero in an ability or thread record asks for the default and is not stored as a count of zero.
// The test also follows the thread and pool values into the core, where they are consulted.
TEST_F(ZEPASMSInitCfg, AbilityThreadAndPoolValuesTakeTheirDefaultsForZero)
{
    // Zeros and explicit counts alternate in one record to show that the default is chosen per
    // field: 0, 64, 0, 512 must read back as 1024, 64, 1024, 512.
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_ABILITY, Ability(0, 64, 0, 512).data()));
    CORE_SMS_ABILITY_CFG struAbility = GetSMSGlobalCtrl()->GetAbility();
    EXPECT_EQ(struAbility.dwMaxMultiCount, 1024u);
    EXPECT_EQ(struAbility.dwMaxStreamingCount, 64u);
    EXPECT_EQ(struAbility.dwMaxRecordCount, 1024u);
    EXPECT_EQ(struAbility.dwMaxVoiceCount, 512u);

    // This default depends on the machine, so the test computes it. With 8 processors 2 * 8 + 2 is
    // 18 and the floor of 64 wins; with 32 processors the formula gives 66 and is used.
    const DWORD dwAsync = (DWORD)std::max(64, 2 * VDL_GetCPUNumber() + 2);
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_THREADPOOL, Threads(0, 0, 0, 0, 0).data()));
    const struct {
        int iPool;
        DWORD dwWant;
    } defaults[] = {
        {ENUM_COREBASE_THREADPOOL_DEFAULT, 128},   {ENUM_COREBASE_THREADPOOL_ASYNCIO, dwAsync},
        {ENUM_COREBASE_THREADPOOL_MSGCB, 10},      {ENUM_COREBASE_THREADPOOL_SERVERLINK, 10},
        {ENUM_COREBASE_THREADPOOL_TIMERPROXY, 64},
    };
    for (const auto& row : defaults) {
        SCOPED_TRACE(row.iPool);
        EXPECT_EQ(GetCoreGlobalCtrl()->GetThreadPoolParam(row.iPool).dwMaxCount, row.dwWant);
    }
    // The copy kept by the SMS side must hold the resolved default as well, not the zero that was
    // passed in.
    EXPECT_EQ(GetSMSGlobalCtrl()->GetThreadPoolCfg().dwAsyncIOThreadCount, dwAsync);

    // Each count reaches its own pool.
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_THREADPOOL, Threads(200, 100, 50, 40, 30).data()));
    // The five counts are all different, so two pools that received each other's value would be
    // noticed.
    const struct {
        int iPool;
        DWORD dwWant;
    } given[] = {
        {ENUM_COREBASE_THREADPOOL_DEFAULT, 200},   {ENUM_COREBASE_THREADPOOL_ASYNCIO, 100},
        {ENUM_COREBASE_THREADPOOL_MSGCB, 50},      {ENUM_COREBASE_THREADPOOL_SERVERLINK, 40},
        {ENUM_COREBASE_THREADPOOL_TIMERPROXY, 30},
    };
    for (const auto& row : given) {
        SCOPED_TRACE(row.iPool);
        EXPECT_EQ(GetCoreGlobalCtrl()->GetThreadPoolParam(row.iPool).dwMaxCount, row.dwWant);
    }
    // A refused record reaches nothing.
    EXPECT_FALSE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_THREADPOOL, Threads(257, 1, 1, 1, 1).data()));
    // Only the first count of the refused record is out of range; the asynchronous count of 1
    // would be valid alone. Finding 100 here shows that the record is checked as a whole before a
    // field is applied. With field by field handling this could read 1.
    EXPECT_EQ(GetCoreGlobalCtrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_ASYNCIO).dwMaxCount, 100u);

    // The record's flag is negative and the core's query is positive, so the sense flips:
    // bNoMemPool 1 means that IsUseMemPool answers false. Both values are set in turn to show that
    // the setting can be reversed before a start.
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_MEMPOOL, MemPool(1).data()));
    EXPECT_FALSE(GetCoreGlobalCtrl()->IsUseMemPool());
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_MEMPOOL, MemPool(0).data()));
    EXPECT_TRUE(GetCoreGlobalCtrl()->IsUseMemPool());

    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_CERTIFICATE_PATH, Text("/etc/zepa/server.pem", 260).data()));
    // Left uninitialised on purpose of the check: the comparison can only be relied on when the
    // getter writes both the text and its terminator.
    char szCert[CORE_SMS_PATH_FIELD_LEN];
    GetSMSGlobalCtrl()->GetCertificatePath(szCert);
    EXPECT_STREQ(szCert, "/etc/zepa/server.pem");
}

// The ability, thread and pool records shape what a start creates, so they are accepted only
// before it. The buffers used here are valid ones, which leaves the order of calls as the reason
// for the refusal.
TEST_F(ZEPASMSInitCfg, StartShapingTypesAreRefusedWithTwelveOnceStarted)
{
    ASSERT_TRUE(ZEPA_SMS_Init());
    const struct {
        DWORD dwType;
        std::vector<BYTE> vecBuff;
    } rows[] = {
        {CORE_SMS_INIT_CFG_ABILITY, Ability(64, 64, 64, 64)},
        {CORE_SMS_INIT_CFG_THREADPOOL, Threads(0, 0, 0, 0, 0)},
        {CORE_SMS_INIT_CFG_MEMPOOL, MemPool(0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dwType);
        std::vector<BYTE> vecBuff = row.vecBuff;
        EXPECT_FALSE(ZEPA_SMS_SetSDKInitCfg(row.dwType, vecBuff.data()));
        // The public getter can be used now, since the library is started and it reports the real
        // last error.
        EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_ORDER_ERROR);
    }
    // The refused record asked for 64; the default of 1024 must still be in force.
    EXPECT_EQ(GetSMSGlobalCtrl()->GetAbility().dwMaxMultiCount, 1024u);
    // Paths may still be set.
    EXPECT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_COM_DIR, Text("late").data()));
    EXPECT_EQ(ComDir(), "late/");
    EXPECT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_ZLIB_PATH, Text("/late/libz.so.1").data()));
    EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_NOERROR);
    // This stop drops the late paths again. TearDown then runs its own start and stop on a library
    // that is already stopped.
    EXPECT_TRUE(ZEPA_SMS_Fini());
}

// Gives settings of each kind a value that differs from its default, stops the library once, and
// reads them back. A setting left at its default beforehand would prove nothing about the reset.
TEST_F(ZEPASMSInitCfg, TheLastStopBringsEveryDefaultBack)
{
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_ABILITY, Ability(64, 64, 64, 64).data()));
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_THREADPOOL, Threads(200, 100, 50, 40, 30).data()));
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_COM_DIR, Text("/opt/com").data()));
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_CA_CERTIFICATE_PATH, Text("ca.pem", 260).data()));
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_LIBEAY_PATH, Text("/opt/a/libcrypto.so.3").data()));
    // The ability and thread records above have to come before this call, as they are refused
    // afterwards. The settings below are made on the started library.
    ASSERT_TRUE(ZEPA_SMS_Init());
    // The first member must carry the size of the record, because the legacy functions compare it
    // with the size they expect for the type. The following member is the value under test, here
    // 2.
    NET_TIRCAST_ACCESS_SECURITY_CFG struAccess = {sizeof(struAccess), 2, {0}};
    ASSERT_TRUE(NET_TIRCAST_SetSDKLocalCfg(ACTIVE_ACCESS_SECURITY, &struAccess));
    NET_TIRCAST_PLAYBACK_CFG struPlayback = {sizeof(struPlayback), 7, {0}};
    ASSERT_TRUE(NET_TIRCAST_SetSDKLocalCfg(STREAM_PLAYBACK_PARAM, &struPlayback));
    ZEPA_SMS_EXCEPTION_PARAM struException = {};
    struException.byMode = ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_EXCEPTION_CB;
    // A lambda without captures converts to the plain function pointer the field needs. Mode 1 is
    // refused when no callback is given.
    struException.fnCB = [](ZEPA_SMS_EXCEPTION_INFO*, void*) {};
    ASSERT_TRUE(ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_EXCEPTION_MODE, &struException));
    // Confirms that the changed values are in force before the stop. Without this, the defaults
    // found afterwards could simply mean that the settings had never arrived.
    EXPECT_EQ(GetSMSGlobalCtrl()->GetAbility().dwMaxMultiCount, 64u);
    EXPECT_EQ(GetSMSGlobalCtrl()->GetExceptionCBMode(), 1);
    ASSERT_TRUE(ZEPA_SMS_Fini());

    CORE_SMS_ABILITY_CFG struAbility = GetSMSGlobalCtrl()->GetAbility();
    EXPECT_EQ(struAbility.dwMaxMultiCount, 1024u);
    EXPECT_EQ(struAbility.dwMaxStreamingCount, 1024u);
    EXPECT_EQ(struAbility.dwMaxRecordCount, 1024u);
    EXPECT_EQ(struAbility.dwMaxVoiceCount, 1024u);
    CORE_SMS_THREADPOOL_CFG struThreads = GetSMSGlobalCtrl()->GetThreadPoolCfg();
    EXPECT_EQ(struThreads.dwDefaultThreadCount, 128u);
    EXPECT_EQ(struThreads.dwMsgCBThreadCount, 10u);
    EXPECT_EQ(struThreads.dwServerLinkThreadCount, 10u);
    EXPECT_EQ(struThreads.dwTimerProxyThreadCount, 64u);
    EXPECT_EQ(struThreads.dwAsyncIOThreadCount, (DWORD)std::max(64, 2 * VDL_GetCPUNumber() + 2));
    // Only the disappearance of the 200 set earlier is required of the core's own parameter; the
    // value that replaces it is not fixed here.
    EXPECT_NE(GetCoreGlobalCtrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_DEFAULT).dwMaxCount, 200u);
    EXPECT_EQ(ComDir(), CORE_SMS_DEFAULT_COM_DIR);
    char szCA[CORE_SMS_PATH_FIELD_LEN];
    GetSMSGlobalCtrl()->GetCACertificatePath(szCA);
    EXPECT_STREQ(szCA, "");
    EXPECT_EQ(GetSMSGlobalCtrl()->GetAccessSecurity(), 0);
    EXPECT_EQ(GetSMSGlobalCtrl()->GetStreamPlaybackParam(), 0);
    EXPECT_EQ(GetSMSGlobalCtrl()->GetExceptionCBMode(), 0);
    EXPECT_EQ(SmsDllPath(ENUM_DEPEND_LIB_LIBEAY), ExeDir() + DEPEND_LIB_NAME_LIBEAY);
}

// Uses no fixture and changes nothing: it reads the table as it stands, so it depends on the other
// tests having brought the defaults back. The four support libraries are looked up beside the
// executable, the two component libraries in a folder relative to the working directory.
TEST(ZEPASMSLibraryTable, DefaultsNameTheExecutableDirectoryAndTheComponentFolder)
{
    const struct {
        int iIndex;
        std::string strPath;
    } rows[] = {
        {ENUM_DEPEND_LIB_SSLEAY, ExeDir() + "libssl.so.3"},
        {ENUM_DEPEND_LIB_LIBEAY, ExeDir() + "libcrypto.so.3"},
        {ENUM_DEPEND_LIB_ICONV, ExeDir() + "libiconv.so.2"},
        {ENUM_DEPEND_LIB_ZLIB, ExeDir() + "libz.so.1"},
        {ENUM_DEPEND_LIB_RELAYKIT, "./QXZEPASDKCom/libRelaykit.so"},
        {ENUM_DEPEND_LIB_REMUXOR, "./QXZEPASDKCom/libRemuxor.so"},
    };
    // With an empty directory the expected paths would shrink to bare file names, and a table
    // built from the same empty directory would match them. This check keeps such a match from
    // passing.
    ASSERT_FALSE(ExeDir().empty());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.iIndex);
        EXPECT_EQ(SmsDllPath(row.iIndex), row.strPath);
    }
}

// The legacy function accepts types 0 to 3 only. Higher numbers are turned away by it even where
// the current function knows them, as with type 48.
TEST(ZEPASMSLegacyInitCfg, OnlyTheFirstFourTypesAreForwarded)
{
    // Planted once for the whole loop. As no refused call may touch the error, the value has to
    // survive all six, and a call that changed it would be caught in its own pass.
    CoreBase_SetLastError(SENTINEL_ERROR);
    for (DWORD dwType : {4u, 5u, 9u, 32u, 33u, 48u}) {
        SCOPED_TRACE(dwType);
        EXPECT_FALSE(NET_TIRCAST_SetSDKInitCfg(dwType, Text("value", 260).data()));
        EXPECT_EQ(CoreBase_GetLastError(), SENTINEL_ERROR) << "the legacy refusal sets no error";
    }
    // Each type is tried with a path and with an empty string. The NET_LUM_PARAM_ERROR for the
    // empty one shows that the refusal comes from the function behind, since the legacy refusal
    // leaves the error untouched.
    for (DWORD dwType : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(dwType);
        CoreBase_SetLastError(SENTINEL_ERROR);
        EXPECT_TRUE(NET_TIRCAST_SetSDKInitCfg(dwType, Text("/opt/x/file", 260).data()));
        EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_NOERROR);
        CoreBase_SetLastError(SENTINEL_ERROR);
        EXPECT_FALSE(NET_TIRCAST_SetSDKInitCfg(dwType, Text("", 260).data()));
        EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
    }
    // There is no fixture to clean up, so this pair discards the paths the loop has just stored.
    ASSERT_TRUE(ZEPA_SMS_Init());
    ASSERT_TRUE(ZEPA_SMS_Fini());
}

/* ---------------------------------------------------------------- local configuration */

class ZEPASMSLocalCfg : public SMSStartedTest {};

// Each row has a single reason for refusal wherever possible, and the log lines checked at the end
// show which test inside the library caught it.
TEST_F(ZEPASMSLocalCfg, RefusalsOfEachType)
{
    ZEPA_SMS_LOG_CALLBACK_PARAM struLog = {};
    // A valid callback is supplied so that level 4 is what gets refused, not a missing function.
    struLog.fnLogCB = [](ZEPA_SMS_LOG_INFO*, void*) {};
    struLog.byLogLevel = 4;
    ZEPA_SMS_PERFORMANCE_MONITOR_PARAM struShort = {1, 4999};
    ZEPA_SMS_PERFORMANCE_MONITOR_PARAM struLong = {1, 120001};
    // The interval is checked even when the monitor is being switched off: 100 is refused although
    // the first member is 0.
    ZEPA_SMS_PERFORMANCE_MONITOR_PARAM struOffShort = {0, 100};
    // This record has no callback either, yet the log line awaited below names mode 2, so the mode
    // is judged before the callback.
    ZEPA_SMS_EXCEPTION_PARAM struMode2 = {};
    struMode2.byMode = 2;
    ZEPA_SMS_EXCEPTION_PARAM struMode1NoCB = {};
    struMode1NoCB.byMode = 1;
    BYTE byAny[256] = {0};
    const struct {
        const char* szCase;
        DWORD dwType;
        void* pBuff;
    } rows[] = {
        {"null", ENUM_ZEPA_SMS_LOG_CALLBACK, nullptr},
        {"log level 4", ENUM_ZEPA_SMS_LOG_CALLBACK, &struLog},
        {"interval 4999", ENUM_ZEPA_SMS_PERFORMANCE_MONITOR, &struShort},
        {"interval 120001", ENUM_ZEPA_SMS_PERFORMANCE_MONITOR, &struLong},
        {"interval 100 while switching off", ENUM_ZEPA_SMS_PERFORMANCE_MONITOR, &struOffShort},
        {"mode 2", ENUM_ZEPA_SMS_EXCEPTION_MODE, &struMode2},
        {"mode 1 without callback", ENUM_ZEPA_SMS_EXCEPTION_MODE, &struMode1NoCB},
        {"type 0", 0, byAny},
        {"type 4", 4, byAny},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szCase);
        CoreBase_SetLastError(SENTINEL_ERROR);
        EXPECT_FALSE(ZEPA_SMS_SetSDKLocalCfg(row.dwType, row.pBuff));
        EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_PARAM_ERROR);
    }
    // Log lines reach the collector through the log writer, so they are waited for instead of
    // being looked up at once.
    EXPECT_TRUE(m_Log.WaitFor("ZEPA_SMS_SetSDKLocalCfg, Invalid enumType[4]"));
    EXPECT_TRUE(m_Log.WaitFor("CoreBase_PerformanceMonitor, Invalid Param dwMonitorInterval[4999]"));
    EXPECT_TRUE(m_Log.WaitFor("CCoreSMSGlobalCtrl::SetExceptionCBMode, Failed, byMode[2]"));
    EXPECT_TRUE(m_Log.WaitFor("CCoreSMSGlobalCtrl::SetExceptionCBMode, Failed, fnCB == NULL, byMode[1]"));
    EXPECT_TRUE(m_Log.WaitFor("ZEPA_SMS_SetSDKLocalCfg, ENUM_ZEPA_SMS_EXCEPTION_MODE, bRet[0], error[17]"));
}

TEST_F(ZEPASMSLocalCfg, AcceptedValuesOfEachType)
{
    // An interval of 0 is accepted even though 4999 is too short, so zero is a special case
    // outside the range. The record below uses 120000, the largest accepted value, one less than
    // the refused 120001.
    ZEPA_SMS_PERFORMANCE_MONITOR_PARAM struOn = {1, 0};
    ZEPA_SMS_PERFORMANCE_MONITOR_PARAM struOff = {0, 120000};
    ZEPA_SMS_EXCEPTION_PARAM struMode1 = {};
    struMode1.byMode = 1;
    struMode1.fnCB = [](ZEPA_SMS_EXCEPTION_INFO*, void*) {};
    ZEPA_SMS_EXCEPTION_PARAM struMode0 = {};
    const struct {
        const char* szCase;
        DWORD dwType;
        void* pBuff;
        // The exception mode expected after the row, given all rows before it. The monitor rows
        // must leave it at 0, the third row raises it to 1 and the last brings it back, so
        // reordering the rows means recalculating this column.
        BYTE byModeAfter;
    } rows[] = {
        {"monitor on, interval 0", ENUM_ZEPA_SMS_PERFORMANCE_MONITOR, &struOn, 0},
        {"monitor off", ENUM_ZEPA_SMS_PERFORMANCE_MONITOR, &struOff, 0},
        {"exception mode 1", ENUM_ZEPA_SMS_EXCEPTION_MODE, &struMode1, 1},
        {"exception mode 0", ENUM_ZEPA_SMS_EXCEPTION_MODE, &struMode0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szCase);
        CoreBase_SetLastError(SENTINEL_ERROR);
        EXPECT_TRUE(ZEPA_SMS_SetSDKLocalCfg(row.dwType, row.pBuff));
        EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_NOERROR);
        EXPECT_EQ(GetSMSGlobalCtrl()->GetExceptionCBMode(), row.byModeAfter);
    }
    EXPECT_TRUE(m_Log.WaitFor("ZEPA_SMS_SetSDKLocalCfg, SUCC, enumType[3]"));
    EXPECT_TRUE(m_Log.WaitFor("CCoreSMSGlobalCtrl::SetExceptionCBMode, SUCC, m_byExceptionCBMode[1]"));
}

// The callback is attached at error level, so lines of lower importance must be filtered out
// before they reach it.
TEST(ZEPASMSLogCallback, TheLogCallbackGetsLinesUpToItsLevel)
{
    CSMSLogCollector errorsOnly; // outlives the stop: the log writer calls it until then
    ASSERT_TRUE(ZEPA_SMS_Init());
    ASSERT_TRUE(errorsOnly.Attach(ENUM_LOG_LEVEL_ERR));
    // The error line is written last on purpose. Once it has arrived, the debug and info lines
    // written before it would have arrived too, so a count of zero means they were filtered and
    // not merely late.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "debug marker");
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "info marker");
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "error marker");
    ASSERT_TRUE(errorsOnly.WaitFor("error marker"));
    EXPECT_EQ(errorsOnly.Count("debug marker"), 0u);
    EXPECT_EQ(errorsOnly.Count("info marker"), 0u);
    for (const SMSLogLine& line : errorsOnly.Matching("marker")) {
        EXPECT_EQ(line.dwLevel, (DWORD)ENUM_LOG_LEVEL_ERR);
        // A search is used instead of an equality test because text may precede the level tag. The
        // match still fixes the tag, the message and the closing carriage return and line feed.
        EXPECT_NE(line.strText.find("[ERR] error marker\r\n"), std::string::npos);
    }
    EXPECT_TRUE(ZEPA_SMS_Fini());
}

TEST_F(ZEPASMSLocalCfg, LegacyLocalConfigurationTable)
{
    NET_TIRCAST_ACCESS_SECURITY_CFG struAccess = {sizeof(struAccess), 0, {0}};
    NET_TIRCAST_PLAYBACK_CFG struPlayback = {sizeof(struPlayback), 0, {0}};
    // Fills the one shared record and returns its address. The next call overwrites it, so the
    // pointer must be used before the helper runs again.
    auto Access = [&](DWORD dwSize, BYTE by) {
        struAccess.dwSize = dwSize;
        struAccess.byAccessSecurity = by;
        return (void*)&struAccess;
    };
    auto Playback = [&](DWORD dwSize, BYTE by) {
        struPlayback.dwSize = dwSize;
        struPlayback.byPlaybackParam = by;
        return (void*)&struPlayback;
    };
    char szDir[] = "legacy\\com";
    BYTE byAny[300] = {0};
    const struct {
        const char* szCase;
        int iType;
        // The buffer is produced by a function so that the shared record is filled just before its
        // own call. Storing the pointers in the table would make all access rows point at the same
        // record, holding whatever the last row had put there.
        std::function<void*()> fnBuff;
        BOOL bResult;
    } rows[] = {
        {"undefined", UNDEFINE, [&] { return (void*)byAny; }, FALSE},
        {"access size 131", ACTIVE_ACCESS_SECURITY, [&] { return Access(131, 0); }, FALSE},
        {"access 1", ACTIVE_ACCESS_SECURITY, [&] { return Access(132, 1); }, FALSE},
        {"access 3", ACTIVE_ACCESS_SECURITY, [&] { return Access(132, 3); }, FALSE},
        {"access 2", ACTIVE_ACCESS_SECURITY, [&] { return Access(132, 2); }, TRUE},
        {"access 0", ACTIVE_ACCESS_SECURITY, [&] { return Access(132, 0); }, TRUE},
        {"access 2 again", ACTIVE_ACCESS_SECURITY, [&] { return Access(132, 2); }, TRUE},
        {"playback size 132", STREAM_PLAYBACK_PARAM, [&] { return Playback(132, 1); }, FALSE},
        {"playback 200", STREAM_PLAYBACK_PARAM, [&] { return Playback(136, 200); }, TRUE},
        {"com dir", WOV_COM_PATH, [&] { return (void*)szDir; }, TRUE},
        {"com dir empty", WOV_COM_PATH, [&] { return (void*)byAny; }, FALSE},
        {"type 1", 1, [&] { return (void*)byAny; }, FALSE},
        {"type 7", 7, [&] { return (void*)byAny; }, FALSE},
        {"null", ACTIVE_ACCESS_SECURITY, [] { return (void*)nullptr; }, FALSE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szCase);
        CoreBase_SetLastError(SENTINEL_ERROR);
        EXPECT_EQ(NET_TIRCAST_SetSDKLocalCfg((DWORD)row.iType, row.fnBuff()), row.bResult);
        EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)(row.bResult ? NET_LUM_NOERROR : NET_LUM_PARAM_ERROR));
    }
    EXPECT_TRUE(m_Log.WaitFor("NET_TIRCAST_SetSDKLocalCfg, Failed, enumType[7]"));
    EXPECT_TRUE(m_Log.WaitFor("CCoreSMSGlobalCtrl::SetAccessSecurity, Invalid byAccessSecurity[1]"));

    // What was set comes back.
    NET_TIRCAST_ACCESS_SECURITY_CFG struAccessOut = {sizeof(struAccessOut), 0xFF, {0}};
    EXPECT_TRUE(NET_TIRCAST_GetSDKLocalCfg(ACTIVE_ACCESS_SECURITY, &struAccessOut));
    EXPECT_EQ(struAccessOut.byAccessSecurity, 2);
    NET_TIRCAST_PLAYBACK_CFG struPlaybackOut = {sizeof(struPlaybackOut), 0, {0}};
    EXPECT_TRUE(NET_TIRCAST_GetSDKLocalCfg(STREAM_PLAYBACK_PARAM, &struPlaybackOut));
    EXPECT_EQ(struPlaybackOut.byPlaybackParam, 200);
    char szOut[CORE_SMS_COM_DIR_LEN];
    // Filling the buffer with letters leaves no zero in it, so a correct string proves that the
    // getter wrote the terminator itself.
    memset(szOut, 'x', sizeof(szOut));
    EXPECT_TRUE(NET_TIRCAST_GetSDKLocalCfg(WOV_COM_PATH, szOut));
    EXPECT_STREQ(szOut, "legacy/com/");
    EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_NOERROR);

    // Here the pointers may be stored directly: each helper is called once and they fill different
    // records. The two sizes are swapped on purpose, 132 belonging to the access record and 136 to
    // the playback record, which shows that the size is checked against the type.
    const struct {
        const char* szCase;
        int iType;
        void* pBuff;
    } refusals[] = {
        {"playback with the access size", STREAM_PLAYBACK_PARAM, Playback(132, 0)},
        {"access with the playback size", ACTIVE_ACCESS_SECURITY, Access(136, 0)},
        {"undefined", UNDEFINE, byAny},
        {"type 2", 2, byAny},
        {"null", WOV_COM_PATH, nullptr},
    };
    for (const auto& row : refusals) {
        SCOPED_TRACE(row.szCase);
        CoreBase_SetLastError(SENTINEL_ERROR);
        EXPECT_FALSE(NET_TIRCAST_GetSDKLocalCfg((DWORD)row.iType, row.pBuff));
        EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_PARAM_ERROR);
    }
    EXPECT_TRUE(m_Log.WaitFor("NET_TIRCAST_GetSDKLocalCfg, STREAM_PLAYBACK_PARAM, Invalid dwSize[132]"));
}

// The getter is called once with tag 1000 off and once with it on, with the same result both
// times. Only the second call may write the success line.
TEST_F(ZEPASMSLocalCfg, TheSuccessLineOfTheLegacyGetterIsATaggedLine)
{
    NET_TIRCAST_PLAYBACK_CFG struOut = {sizeof(struOut), 0, {0}};
    ASSERT_TRUE(NET_TIRCAST_GetSDKLocalCfg(STREAM_PLAYBACK_PARAM, &struOut));
    ASSERT_TRUE(CoreBase_AddLogTag(1000));
    ASSERT_TRUE(NET_TIRCAST_GetSDKLocalCfg(STREAM_PLAYBACK_PARAM, &struOut));
    ASSERT_TRUE(m_Log.WaitFor("NET_TIRCAST_GetSDKLocalCfg, SUCC, enumType[9]"));
    // Had the first call written the line as well, it would have come before the one just awaited
    // and the count would be 2.
    EXPECT_EQ(m_Log.Count("NET_TIRCAST_GetSDKLocalCfg, SUCC, enumType[9]"), 1u) << "written only while tag 1000 is on";
    // The tag was switched on by this test, so it is switched off here to keep tagged lines out of
    // what runs later.
    CoreBase_RemoveLogTag(1000);
}

} // namespace
