// The OpenSSL table over injected lookups: version rules, the required check and its order, the
// functions today's libraries have in place of the older names, and wrappers that never call what
// is missing.
#include "OpenSSLAPI.h"
#include "SSLTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using Marlo::COpenSSLAPI;

namespace {

/* ---- fakes: each records how it was called ---- */
unsigned long g_ulVersionNum = 0;
// The texts are borrowed: each test points them at literals or at an empty string, and nothing
// frees them.
const char* g_szVersionText = "";
const char* g_szSSLeayText = "";
int g_iInitSSLCalls = 0;
// Starts with all bits set because the value expected later is 0: a fake that was never reached
// would then fail the check and not pass it by chance.
uint64_t g_u64InitSSLOpts = ~0ULL;
// A marker for the same reason, since the expected argument is null. It is only compared, never
// followed.
const OPENSSL_INIT_SETTINGS* g_pInitSSLSettings = reinterpret_cast<const OPENSSL_INIT_SETTINGS*>(1);
int g_iInitCryptoCalls = 0;
uint64_t g_u64InitCryptoOpts = 0;
int g_iLibraryInitCalls = 0;
int g_iSetOptionsCalls = 0;
uint64_t g_u64Options = 0;
int g_iCtxCtrlCalls = 0;
int g_iCtxCtrlCmd = -1;
int g_iRandCalls = 0;
const char* g_szFreeFile = nullptr;
int g_iFreeLine = 0;
void* g_pFreed = nullptr;

unsigned long FakeVersionNum(void)
{
    return g_ulVersionNum;
}
// Gives the same text for whatever kind of version text is asked for.
const char* FakeVersionText(int)
{
    return g_szVersionText;
}
const char* FakeSSLeayText(int)
{
    return g_szSSLeayText;
}
int FakeInitSSL(uint64_t u64Opts, const OPENSSL_INIT_SETTINGS* pSettings)
{
    ++g_iInitSSLCalls;
    g_u64InitSSLOpts = u64Opts;
    g_pInitSSLSettings = pSettings;
    return 1;
}
// The options are gathered over calls, so two calls with one flag each show both flags at the end.
// FakeInitSSL keeps only those of its last call.
int FakeInitCrypto(uint64_t u64Opts, const OPENSSL_INIT_SETTINGS*)
{
    ++g_iInitCryptoCalls;
    g_u64InitCryptoOpts |= u64Opts;
    return 1;
}
// Returns the running count, so the first call looks like success with 1 and a second one would
// return 2.
int FakeLibraryInit(void)
{
    return ++g_iLibraryInitCalls;
}
// Returns the whole mask after the change, as the real function does: from 0, setting 0x400000
// returns 0x400000.
uint64_t FakeCtxSetOptions(SSL_CTX*, uint64_t u64Op)
{
    ++g_iSetOptionsCalls;
    g_u64Options |= u64Op;
    return g_u64Options;
}
// The 7 is a marker that differs from the option mask and from the callers' defaults, so a result
// of 7 can only have come through here.
long FakeCtxCtrl(SSL_CTX*, int iCmd, long, void*)
{
    ++g_iCtxCtrlCalls;
    g_iCtxCtrlCmd = iCmd;
    return 7;
}
int FakeRandBytes(unsigned char* pBuf, int iNum)
{
    ++g_iRandCalls;
    memset(pBuf, 0xAB, (size_t)iNum);
    return 1;
}
// Only records its arguments and releases nothing, so a test may hand it the address of a local
// variable.
void FakeCryptoFree(void* p, const char* szFile, int iLine)
{
    g_pFreed = p;
    g_szFreeFile = szFile;
    g_iFreeLine = iLine;
}
/* Stands for every entry a test only needs to be present; none of them is ever called. */
void NeverCalled(void)
{
    // Marks the test as failed and returns, without ending it. A test that means to call a wrapper
    // must first put a fake of its own under that name.
    ADD_FAILURE() << "an entry the test did not expect to be called was called";
}

// The fakes keep their state in globals, so this runs before each test and again between two
// libraries within one test. The markers go back to their unusual start values, not to 0.
void ResetFakes()
{
    g_ulVersionNum = 0;
    g_szVersionText = "";
    g_szSSLeayText = "";
    g_iInitSSLCalls = g_iInitCryptoCalls = g_iLibraryInitCalls = g_iSetOptionsCalls = g_iCtxCtrlCalls = g_iRandCalls =
        0;
    g_u64InitSSLOpts = ~0ULL;
    g_pInitSSLSettings = reinterpret_cast<const OPENSSL_INIT_SETTINGS*>(1);
    g_u64InitCryptoOpts = g_u64Options = 0;
    g_iCtxCtrlCmd = -1;
    g_szFreeFile = nullptr;
    g_iFreeLine = 0;
    g_pFreed = nullptr;
}

/* A library pair made of a name map; remembers in which library each name was asked for. */
struct FakeLibs {
    // A name that is not in the map counts as a function the library does not have.
    std::map<std::string, void*> mapEntry;
    // Holds one element per name, with the library of the latest request.
    std::map<std::string, int> mapAskedLib;

    /* Every entry of the table present (today's names of the older ones included), the version
     * entries giving the fakes' answers. */
    static FakeLibs Full()
    {
        FakeLibs libs;
        // Filled from the table's own names, so an entry added to the table is present here
        // without a change. The version entries are replaced afterwards because loading calls
        // them, and NeverCalled would fail the test.
        for (int i = 0; i < Marlo::ENUM_OPENSSL_ENTRY_COUNT; ++i) {
            libs.mapEntry[COpenSSLAPI::GetEntryName(i)] = reinterpret_cast<void*>(&NeverCalled);
        }
        libs.mapEntry["OpenSSL_version_num"] = reinterpret_cast<void*>(&FakeVersionNum);
        libs.mapEntry["OpenSSL_version"] = reinterpret_cast<void*>(&FakeVersionText);
        libs.mapEntry["SSLeay_version"] = reinterpret_cast<void*>(&FakeSSLeayText);
        return libs;
    }
    // Names not in the map are ignored. The result refers to this same object, so a chain that
    // begins with Full() must be copied into a variable in the same statement, as the tests do: a
    // reference to it would outlive the temporary.
    FakeLibs& Without(std::initializer_list<const char*> names)
    {
        for (const char* sz : names) {
            mapEntry.erase(sz);
        }
        return *this;
    }
    // Adds the entry or replaces the one there, so for one and the same name the order matters:
    // Without() after With() takes it out again.
    FakeLibs& With(const char* szName, void* pEntry)
    {
        mapEntry[szName] = pEntry;
        return *this;
    }
    // Static so that it fits a plain function pointer, with the map passed as the user pointer.
    // The request is noted before the search, so names that are missing are recorded as well.
    static void* Lookup(void* pUser, int iLib, const char* szName)
    {
        FakeLibs* pSelf = static_cast<FakeLibs*>(pUser);
        pSelf->mapAskedLib[szName] = iLib;
        auto it = pSelf->mapEntry.find(szName);
        return it != pSelf->mapEntry.end() ? it->second : nullptr;
    }
    // A failed assertion leaves only this function and the calling test goes on with an api that
    // did not load, though it is already marked as failed.
    void LoadInto(COpenSSLAPI& api) { ASSERT_TRUE(api.LoadAPIBy(Lookup, this)); }
};

class OpenSSLAPITest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked first, since an assertion failing here keeps the test body from running. The log
        // is cleared last, so lines written while starting up are not counted by the tests.
        ASSERT_TRUE(m_log.Started());
        ResetFakes();
        m_log.Clear();
    }
    ssl_test::CoreLog m_log;
};

} // namespace

// Each row offers only the version functions it has a value for. The first row has both a number
// and a text, and its log line shows that the number wins. Letters count from a: w is 22 steps on,
// so 1.1.1w gives 0x1010101F + 22 = 0x10101035, and u is 20 steps on, so 1.0.2u gives 0x10002033.
TEST_F(OpenSSLAPITest, VersionRules)
{
    struct {
        const char* szName;
        unsigned long ulNum;       /* 0: no OpenSSL_version_num */
        const char* szVersionText; /* null: no OpenSSL_version */
        const char* szSSLeayText;  /* null: no SSLeay_version */
        // Kept apart from the number because 0 has two meanings: 1.1.1 without a letter is
        // detected with 0, while a library with no version function is not detected at all.
        BOOL bDetected;
        DWORD dwVersion;
        const char* szLine;
    } const rows[] = {
        {"3.0.x reports its number", 0x300000D0UL, "OpenSSL 3.0.13 30 Jan 2024", nullptr, TRUE, 0x300000D0,
         "COpenSSLAPI::GetOpenSSLVersion, m_fnOpenSSLVersionNum, OpensslVersion[0x300000D0]"},
        {"1.1.1w from its text", 0, "OpenSSL 1.1.1w  11 Sep 2023", nullptr, TRUE, 0x1010101F + 22,
         "COpenSSLAPI::GetOpenSSLVersion, m_fnOpenSSLVersion, OpensslVersion[OpenSSL 1.1.1w  11 Sep 2023]"},
        {"1.1.1a is the first new one", 0, "OpenSSL 1.1.1a  20 Nov 2018", nullptr, TRUE, 0x1010101F, nullptr},
        {"1.0.2u from the SSLeay text", 0, nullptr, "OpenSSL 1.0.2u  20 Dec 2019", TRUE, 0x1000201F + 20,
         "COpenSSLAPI::GetOpenSSLVersion, m_fnSSLeayVersion, OpensslVersion[OpenSSL 1.0.2u  20 Dec 2019]"},
        {"1.1.1 without a letter stays legacy", 0, "OpenSSL 1.1.1  11 Sep 2018", nullptr, TRUE, 0, nullptr},
        {"no version function", 0, nullptr, nullptr, FALSE, 0,
         "COpenSSLAPI::GetOpenSSLVersion, m_fnSSLeayVersion[0x0] or m_fnOpenSSLVersion[0x0] or "
         "m_fnOpenSSLVersionNum[0x0] Unload"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        ResetFakes();
        m_log.Clear();
        FakeLibs libs = FakeLibs::Full().Without({"OpenSSL_version_num", "OpenSSL_version", "SSLeay_version"});
        if (row.ulNum != 0) {
            g_ulVersionNum = row.ulNum;
            libs.With("OpenSSL_version_num", reinterpret_cast<void*>(&FakeVersionNum));
        }
        if (row.szVersionText != nullptr) {
            g_szVersionText = row.szVersionText;
            libs.With("OpenSSL_version", reinterpret_cast<void*>(&FakeVersionText));
        }
        if (row.szSSLeayText != nullptr) {
            g_szSSLeayText = row.szSSLeayText;
            libs.With("SSLeay_version", reinterpret_cast<void*>(&FakeSSLeayText));
        }
        COpenSSLAPI api;
        libs.LoadInto(api);
        EXPECT_EQ(row.dwVersion, api.GetVersionNum());
        // Filled with a value no row expects: a failed detection must leave it as it is, while a
        // detected version of 0 must overwrite it.
        DWORD dwOut = 0xFFFFFFFF;
        EXPECT_EQ(row.bDetected, api.GetOpenSSLVersion(&dwOut));
        EXPECT_EQ(row.bDetected ? row.dwVersion : 0xFFFFFFFF, dwOut);
        if (row.szLine != nullptr) {
            // At least one and not exactly one, because loading already asks for the version and
            // the call above asks again.
            EXPECT_GE(m_log.Count(row.szLine), 1) << m_log.Dump("GetOpenSSLVersion");
        }
        char szLoad[96];
        // The spelling of the member name follows the logged text and has to change together with
        // it.
        snprintf(szLoad, sizeof(szLoad),
                 row.bDetected ? "[DBG] COpenSSLAPI::LoadAPI, m_dwOpenSSLVeresion[0x%X]"
                               : "[ERR] COpenSSLAPI::LoadAPI, GetOpenSSLVersion Failed, m_dwOpenSSLVeresion[0x%X]",
                 (unsigned)row.dwVersion);
        EXPECT_EQ(1, m_log.Count(szLoad)) << m_log.Dump("LoadAPI");
    }
}

// The check stops at the first gap, so a row with two missing names shows which one is looked at
// earlier: without SSL_get_rbio and SSL_CTX_new it reports SSL_CTX_new. Where a newer name can
// stand in, the entry counts as missing only if both are gone, and the older name is the one
// reported.
TEST_F(OpenSSLAPITest, RequiredCheckNamesTheFirstMissingEntryInCheckOrder)
{
    struct {
        const char* szName;
        std::vector<const char*> vecMissing;
        const char* szReported; /* null: the check passes */
    } const rows[] = {
        {"complete", {}, nullptr},
        {"optional entries may be missing", {"DTLSv1_listen", "EVP_sm3", "EVP_sm4_ofb", "d2i_RSAPublicKey"}, nullptr},
        {"the first entry", {"SSL_library_init", "OPENSSL_init_ssl"}, "SSL_library_init"},
        {"SSL_library_init done by OPENSSL_init_ssl", {"SSL_library_init"}, nullptr},
        {"OpenSSL_add_all_* done by OPENSSL_init_crypto",
         {"OpenSSL_add_all_ciphers", "OpenSSL_add_all_digests"},
         nullptr},
        {"SSLv23 methods are today's TLS methods",
         {"SSLv23_method", "SSLv23_client_method", "SSLv23_server_method"},
         nullptr},
        {"SSLv23 with neither name", {"SSLv23_client_method", "TLS_client_method"}, "SSLv23_client_method"},
        {"SSLv2 has no successor", {"SSLv2_method"}, "SSLv2_method"},
        {"one in the middle", {"SSL_CTX_new"}, "SSL_CTX_new"},
        {"the last one", {"d2i_EC_PUBKEY"}, "d2i_EC_PUBKEY"},
        {"the BIO getters follow BIO_new_dgram", {"SSL_get_rbio", "SSL_CTX_new"}, "SSL_CTX_new"},
        {"the BIO getters before BIO_int_ctrl", {"BIO_int_ctrl", "SSL_get_wbio"}, "SSL_get_wbio"},
        {"ECDH_compute_key follows i2d_ECPrivateKey", {"ECDH_compute_key", "EC_POINT_new"}, "EC_POINT_new"},
        {"ECDH_compute_key before i2d_EC_PUBKEY", {"ECDH_compute_key", "i2d_EC_PUBKEY"}, "ECDH_compute_key"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        g_ulVersionNum = 0x30000000UL;
        FakeLibs libs = FakeLibs::Full();
        for (const char* sz : row.vecMissing) {
            libs.Without({sz});
        }
        COpenSSLAPI api;
        libs.LoadInto(api);
        // Cleared after loading, so only lines of the check itself are counted.
        m_log.Clear();
        EXPECT_EQ(row.szReported == nullptr, api.CheckRequiredAPI() != 0);
        const std::string strPrefix = "[DBG] COpenSSLAPI::IsAllAPILoaded, Function[";
        if (row.szReported == nullptr) {
            EXPECT_EQ(0, m_log.Count(strPrefix));
        } else {
            // The bare prefix is counted as well as the full line: one hit for each means the
            // expected name was reported and no other.
            EXPECT_EQ(1, m_log.Count(strPrefix)) << m_log.Dump(strPrefix);
            EXPECT_EQ(1, m_log.Count(strPrefix + row.szReported + "] Unload")) << m_log.Dump(strPrefix);
        }
    }
}

// The library cannot be read off the prefix: SSLeay_version is looked up in the crypto library,
// while SSL_CTX_get_cert_store belongs to the SSL one.
TEST_F(OpenSSLAPITest, EachNameIsAskedForInItsLibrary)
{
    FakeLibs libs = FakeLibs::Full();
    COpenSSLAPI api;
    libs.LoadInto(api);
    struct {
        const char* szName;
        int iLib;
    } const rows[] = {
        {"SSL_library_init", OPENSSL_LIB_SSL},
        {"SSLeay_version", OPENSSL_LIB_CRYPTO},
        {"OpenSSL_version_num", OPENSSL_LIB_CRYPTO},
        {"TLS_server_method", OPENSSL_LIB_SSL},
        {"DTLS_server_method", OPENSSL_LIB_SSL},
        {"SSL_CTX_set_cipher_list", OPENSSL_LIB_SSL},
        {"DTLSv1_listen", OPENSSL_LIB_SSL},
        {"BIO_new", OPENSSL_LIB_CRYPTO},
        {"SSL_set_bio", OPENSSL_LIB_SSL},
        {"BIO_int_ctrl", OPENSSL_LIB_CRYPTO},
        {"CRYPTO_num_locks", OPENSSL_LIB_CRYPTO},
        {"SSL_CTX_get_cert_store", OPENSSL_LIB_SSL},
        {"SSL_CTX_set_cert_store", OPENSSL_LIB_SSL},
        {"X509_free", OPENSSL_LIB_CRYPTO},
        {"HMAC", OPENSSL_LIB_CRYPTO},
        {"EVP_sm4_ctr", OPENSSL_LIB_CRYPTO},
        {"d2i_ASN1_OCTET_STRING", OPENSSL_LIB_CRYPTO},
        {"OPENSSL_init_ssl", OPENSSL_LIB_SSL},
        {"OPENSSL_init_crypto", OPENSSL_LIB_CRYPTO},
    };
    for (const auto& row : rows) {
        // Asked with count() first, because the index operator below would insert an absent name
        // with library 0 and change the size compared at the end.
        ASSERT_EQ(1u, libs.mapAskedLib.count(row.szName)) << row.szName;
        EXPECT_EQ(row.iLib, libs.mapAskedLib[row.szName]) << row.szName;
    }
    // Each entry asked for once; an older name present needs no second lookup.
    EXPECT_EQ((size_t)Marlo::ENUM_OPENSSL_ENTRY_COUNT, libs.mapAskedLib.size());
}

TEST_F(OpenSSLAPITest, MissingEntriesAnswerTheCallersDefaultWithoutACall)
{
    COpenSSLAPI api;
    // Both TLS_server_method and SSLv23_server_method are taken out, since either one alone would
    // still fill the SSLv23 slot.
    FakeLibs libs =
        FakeLibs::Full().Without({"SSL_CTX_new", "RAND_bytes", "CRYPTO_num_locks", "SSL_new", "SSL_read",
                                  "SSL_CTX_set_cipher_list", "CRYPTO_set_locking_callback", "SSL_free", "BIO_new_dgram",
                                  "EVP_sha1", "HMAC", "TLS_server_method", "SSLv23_server_method"});
    libs.LoadInto(api);
    unsigned char abyBuf[8] = {0};
    // Null and made-up pointers will do in these calls, since each wrapper must answer before any
    // library function is reached.
    EXPECT_EQ(nullptr, api.SSLTrans_CTX_new(reinterpret_cast<const SSL_METHOD*>(&abyBuf)));
    EXPECT_EQ(-1, api.SSLTrans_RAND_Bytes(abyBuf, 8));
    EXPECT_EQ(-1, api.SSLTrans_CRYPTO_num_locks(-1));
    EXPECT_EQ(nullptr, api.SSLTrans_new(nullptr));
    // Where the wrapper takes a default, an odd value such as -5 or 3 shows that the answer is the
    // caller's own and not a fixed one.
    EXPECT_EQ(-5, api.SSLTrans_read(nullptr, abyBuf, 8, -5));
    EXPECT_EQ(3, api.SSLTrans_CTX_set_cipher_list(nullptr, "x", 3));
    EXPECT_EQ(nullptr, api.SSLTrans_bio_new_dgram(3, 0));
    EXPECT_EQ(nullptr, api.SSLTrans_EVP_sha1());
    EXPECT_EQ(nullptr, api.SSLTrans_HMAC(nullptr, abyBuf, 8, abyBuf, 8, abyBuf, nullptr));
    EXPECT_EQ(nullptr, api.SSLTrans_Method(Marlo::ENUM_OPENSSL_TLS_server_method));
    EXPECT_EQ(nullptr, api.SSLTrans_Method(Marlo::ENUM_OPENSSL_SSLv23_server_method));
    EXPECT_EQ(nullptr, api.SSLTrans_Method(Marlo::ENUM_OPENSSL_SSL_CTX_new)) << "not a method entry";
    api.SSLTrans_CRYPTO_set_locking_callback(nullptr);
    api.SSLTrans_free(nullptr);
    EXPECT_FALSE(api.IsLoaded(Marlo::ENUM_OPENSSL_RAND_bytes));
    // Still all zero, so the failed random call has not touched the buffer.
    for (BYTE by : abyBuf) {
        EXPECT_EQ(0, by);
    }

    // Present, the same wrapper calls through.
    COpenSSLAPI full;
    FakeLibs libs2 = FakeLibs::Full().With("RAND_bytes", reinterpret_cast<void*>(&FakeRandBytes));
    libs2.LoadInto(full);
    EXPECT_EQ(1, full.SSLTrans_RAND_Bytes(abyBuf, 8));
    EXPECT_EQ(1, g_iRandCalls);
    EXPECT_EQ(0xAB, abyBuf[7]);
}

TEST_F(OpenSSLAPITest, TodaysFunctionsStandInForTheOlderNames)
{
    // A 3.x-style library: no SSL_library_init, no OpenSSL_add_all_*, no SSLv23 methods.
    FakeLibs libs = FakeLibs::Full()
                        .Without({"SSL_library_init", "OpenSSL_add_all_ciphers", "OpenSSL_add_all_digests",
                                  "SSLv23_method", "SSLv23_client_method", "SSLv23_server_method", "SSLeay_version"})
                        .With("OPENSSL_init_ssl", reinterpret_cast<void*>(&FakeInitSSL))
                        .With("OPENSSL_init_crypto", reinterpret_cast<void*>(&FakeInitCrypto));
    g_ulVersionNum = 0x30000000UL;
    COpenSSLAPI api;
    libs.LoadInto(api);
    // The default of -9 differs from the fake's 1, so the result shows that OPENSSL_init_ssl was
    // really called.
    EXPECT_EQ(1, api.SSLTrans_library_init(-9));
    EXPECT_EQ(1, g_iInitSSLCalls);
    EXPECT_EQ(0u, g_u64InitSSLOpts);
    EXPECT_EQ(nullptr, g_pInitSSLSettings);
    EXPECT_TRUE(api.SSLTrans_add_all_ciphers());
    EXPECT_TRUE(api.SSLTrans_add_all_digests());
    EXPECT_EQ(2, g_iInitCryptoCalls);
    EXPECT_EQ((uint64_t)(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS), g_u64InitCryptoOpts);
    // The SSLv23 and SSLeay slots hold the functions of today's names.
    EXPECT_EQ(reinterpret_cast<void*>(&NeverCalled),
              reinterpret_cast<void*>(api.Fn<Marlo::ENUM_OPENSSL_SSLv23_server_method>()));
    // The two version fakes have different addresses, so this shows the slot was filled from
    // OpenSSL_version and not from the SSLeay name, which this library does not have.
    EXPECT_EQ(reinterpret_cast<void*>(&FakeVersionText),
              reinterpret_cast<void*>(api.Fn<Marlo::ENUM_OPENSSL_SSLeay_version>()));

    // A 1.0.2-style library keeps its own function; today's is not called.
    ResetFakes();
    // Both the older and the newer function are present here, which puts the preference to the
    // test: the older one has to win.
    FakeLibs old = FakeLibs::Full()
                       .With("SSL_library_init", reinterpret_cast<void*>(&FakeLibraryInit))
                       .With("OPENSSL_init_ssl", reinterpret_cast<void*>(&FakeInitSSL));
    COpenSSLAPI api102;
    old.LoadInto(api102);
    EXPECT_EQ(1, api102.SSLTrans_library_init(-9));
    EXPECT_EQ(1, g_iLibraryInitCalls);
    EXPECT_EQ(0, g_iInitSSLCalls);

    // Neither: the default, nothing called.
    ResetFakes();
    // OpenSSL_add_all_digests stays in the map as NeverCalled, so only the ciphers call can be
    // tried on this library.
    FakeLibs none = FakeLibs::Full().Without(
        {"SSL_library_init", "OPENSSL_init_ssl", "OpenSSL_add_all_ciphers", "OPENSSL_init_crypto"});
    COpenSSLAPI apiNone;
    none.LoadInto(apiNone);
    EXPECT_EQ(-9, apiNone.SSLTrans_library_init(-9));
    EXPECT_FALSE(apiNone.SSLTrans_add_all_ciphers());
    EXPECT_EQ(0, g_iInitSSLCalls + g_iInitCryptoCalls);
}

TEST_F(OpenSSLAPITest, OptionsCommandGoesToSetOptions)
{
    FakeLibs libs = FakeLibs::Full()
                        .With("SSL_CTX_set_options", reinterpret_cast<void*>(&FakeCtxSetOptions))
                        .With("SSL_CTX_ctrl", reinterpret_cast<void*>(&FakeCtxCtrl));
    COpenSSLAPI api;
    libs.LoadInto(api);
    // Any address that is not null will do, because the fakes do not look at the context.
    SSL_CTX* pCtx = reinterpret_cast<SSL_CTX*>(&libs);
    // The result is the new mask from the set-options fake. Had the command gone to the control
    // function, it would be 7.
    EXPECT_EQ(0x400000L, api.SSLTrans_CTX_ctrl(pCtx, OPENSSL_CTRL_OPTIONS, 0x400000L, nullptr, -1));
    EXPECT_EQ(1, g_iSetOptionsCalls);
    EXPECT_EQ(0, g_iCtxCtrlCalls);
    EXPECT_EQ(7L, api.SSLTrans_CTX_ctrl(pCtx, 44, 0, nullptr, -1)) << "other commands stay controls";
    EXPECT_EQ(44, g_iCtxCtrlCmd);

    // A library whose options are a control command (1.1.1) gets the command itself.
    ResetFakes();
    // With set-options gone, the same call must now return 7 and pass the command number on
    // unchanged.
    FakeLibs old =
        FakeLibs::Full().Without({"SSL_CTX_set_options"}).With("SSL_CTX_ctrl", reinterpret_cast<void*>(&FakeCtxCtrl));
    COpenSSLAPI api111;
    old.LoadInto(api111);
    EXPECT_EQ(7L, api111.SSLTrans_CTX_ctrl(pCtx, OPENSSL_CTRL_OPTIONS, 0x400000L, nullptr, -1));
    EXPECT_EQ(OPENSSL_CTRL_OPTIONS, g_iCtxCtrlCmd);
    EXPECT_EQ(0, g_iSetOptionsCalls);

    // Never loaded, so neither function is there and the caller's -3 comes back.
    COpenSSLAPI empty;
    EXPECT_EQ(-3L, empty.SSLTrans_CTX_ctrl(pCtx, OPENSSL_CTRL_OPTIONS, 1, nullptr, -3));
}

// The wrapper takes only the pointer and adds file and line itself, so the recorded file is the
// wrapper's source and not this test.
TEST_F(OpenSSLAPITest, CryptoFreeIsGivenFileAndLine)
{
    FakeLibs libs = FakeLibs::Full().With("CRYPTO_free", reinterpret_cast<void*>(&FakeCryptoFree));
    COpenSSLAPI api;
    libs.LoadInto(api);
    int iBlock = 0;
    api.SSLTrans_CRYPTO_free(&iBlock);
    EXPECT_EQ(&iBlock, g_pFreed);
    // Has to end the test on null, because the search in the next line would read through the
    // pointer.
    ASSERT_NE(nullptr, g_szFreeFile);
    EXPECT_NE(nullptr, strstr(g_szFreeFile, "OpenSSLAPI"));
    EXPECT_GT(g_iFreeLine, 0);
}

TEST_F(OpenSSLAPITest, VersionLine)
{
    struct {
        const char* szName;
        const char* szVersionText;
        const char* szSSLeayText;
        const char* szLine;
    } const rows[] = {
        {"nothing loaded", nullptr, nullptr, "[DBG] OpenSSL: m_fnSSLeayVersion[0x0], m_fnOpenSSLVersion[0x0] Unload"},
        {"today's text", "OpenSSL 3.0.13 30 Jan 2024", nullptr,
         "[DBG] OpenSSL: OpenSSL Version[OpenSSL 3.0.13 30 Jan 2024]"},
        {"only the SSLeay text", nullptr, "OpenSSL 1.0.2u  20 Dec 2019",
         "[DBG] OpenSSL: SSLeay Version[OpenSSL 1.0.2u  20 Dec 2019]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        COpenSSLAPI api;
        // The first row loads nothing, so it prints from an api that is still in its initial
        // state.
        if (row.szVersionText != nullptr || row.szSSLeayText != nullptr) {
            FakeLibs libs = FakeLibs::Full().Without({"OpenSSL_version_num", "OpenSSL_version", "SSLeay_version"});
            // Loading reads these texts, so a missing one becomes an empty string and never null.
            g_szVersionText = row.szVersionText != nullptr ? row.szVersionText : "";
            g_szSSLeayText = row.szSSLeayText != nullptr ? row.szSSLeayText : "";
            if (row.szVersionText != nullptr) {
                libs.With("OpenSSL_version", reinterpret_cast<void*>(&FakeVersionText));
            } else {
                libs.With("SSLeay_version", reinterpret_cast<void*>(&FakeSSLeayText));
            }
            // The map ends with this block, so the printing below has to work from what loading
            // has stored in the api.
            libs.LoadInto(api);
        }
        // Loading logs the version too, so the log is emptied to count only the line printed next.
        m_log.Clear();
        api.PrintOpenSSLVersion(FALSE);
        EXPECT_EQ(1, m_log.Count(row.szLine)) << m_log.Dump("OpenSSL:");
    }
}

TEST_F(OpenSSLAPITest, LoadWithANullHandleLeavesTheTableEmpty)
{
    COpenSSLAPI api;
    // Its address only serves as a handle that is not null. The load must refuse before using it.
    int iHandle = 0;
    EXPECT_FALSE(api.LoadAPI(nullptr, &iHandle));
    EXPECT_FALSE(api.LoadAPI(&iHandle, nullptr));
    // The handle that is not null prints a varying value, so each search holds only the fixed
    // part: the first finds the call without an SSL handle, the second the one without a crypto
    // handle.
    EXPECT_EQ(1, m_log.Count("[ERR] COpenSSLAPI::LoadAPI, hSSLCom[0], hEAYCom[")) << m_log.Dump("LoadAPI");
    EXPECT_EQ(1, m_log.Count("], hEAYCom[0]")) << m_log.Dump("LoadAPI");
    for (int i = 0; i < Marlo::ENUM_OPENSSL_ENTRY_COUNT; ++i) {
        EXPECT_FALSE(api.IsLoaded(i)) << COpenSSLAPI::GetEntryName(i);
    }
    EXPECT_EQ(0u, api.GetVersionNum());
    EXPECT_FALSE(api.CheckRequiredAPI());
}
