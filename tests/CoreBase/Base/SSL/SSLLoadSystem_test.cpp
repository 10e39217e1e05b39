// Debian's OpenSSL 3 loaded through the dependent-library loader by the first log file's header:
// where it came from, what the table bound, the version, and the header and log lines.
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"
#include "SSLTestUtil.h"
#include "SSLTrans.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

using Marlo::COpenSSLAPI;
using Marlo::CSSLTrans;

namespace {

/* The file the system maps for a library already loaded in this process, empty when it is not. */
std::string MappedPath(const char* szName)
{
    void* h = dlopen(szName, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) {
        return "";
    }
    struct link_map* pMap = nullptr;
    std::string strPath;
    if (dlinfo(h, RTLD_DI_LINKMAP, &pMap) == 0 && pMap != nullptr && pMap->l_name != nullptr) {
        strPath = pMap->l_name;
    }
    dlclose(h);
    return strPath;
}

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* The names today's library has under no name of the table (their successors are macros or gone). */
const std::set<std::string> LACKED_BY_OPENSSL_3 = {
    "SSLv2_method",     "SSLv2_client_method",    "SSLv2_server_method",
    "SSLv3_method",     "SSLv3_client_method",    "SSLv3_server_method",
    "CRYPTO_num_locks", "CRYPTO_set_id_callback", "CRYPTO_set_locking_callback",
};
/* The names bound to the function today's library has in their place. */
const std::set<std::string> BOUND_TO_SUCCESSOR = {
    "SSL_library_init", "SSLeay_version",       "OpenSSL_add_all_ciphers", "OpenSSL_add_all_digests",
    "SSLv23_method",    "SSLv23_client_method", "SSLv23_server_method",
};

} // namespace

TEST(SSLLoadSystem, DebianOpenSSLLoadsThroughTheLoaderAndHeadsTheLogFile)
{
    char szTemplate[] = "/tmp/ssl_load_testXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szTemplate));
    const std::string strDir = std::string(szTemplate) + "/";
    {
        ssl_test::CoreLog log;
        ASSERT_TRUE(log.Started());
        COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
        ASSERT_FALSE(CSSLTrans::IsSSLLibLoaded()) << "this process must not have loaded OpenSSL before";
        ASSERT_EQ("", MappedPath("libssl.so.3"));

        // Before any load the version line says what is missing.
        pAPI->PrintOpenSSLVersion(FALSE);
        EXPECT_EQ(1, log.Count("[DBG] OpenSSL: m_fnSSLeayVersion[0x0], m_fnOpenSSLVersion[0x0] Unload"));

        // The first log file's header loads the library; the writer opens the file with its next line.
        ASSERT_TRUE(CoreBase_SetLogToFile(ENUM_LOG_LEVEL_INF, strDir.c_str(), 2));
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "SSLLoadSystem_test, first line of the file");
        for (int i = 0; i < 1000 && !CSSLTrans::IsSSLLibLoaded(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(CSSLTrans::IsSSLLibLoaded());
        const std::string strCrypto = MappedPath("libcrypto.so.3");
        const std::string strSSL = MappedPath("libssl.so.3");
        ASSERT_NE("", strCrypto);
        ASSERT_NE("", strSSL);
        EXPECT_EQ(0u, std::filesystem::canonical(strSSL).string().rfind("/usr/lib/", 0)) << strSSL;
        EXPECT_EQ(1, log.Count("CDependLibLoader::LoadLib, VDL_LoadDSo SUCC, iDllIndex[1]"));
        EXPECT_EQ(1, log.Count("m_szRealLoadPath[" + strCrypto + "]")) << log.Dump("iDllIndex[1]");
        EXPECT_EQ(1, log.Count("m_szRealLoadPath[" + strSSL + "]")) << log.Dump("iDllIndex[0]");

        // The version is the library's own number.
        void* hCrypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(nullptr, hCrypto);
        auto fnNum = reinterpret_cast<unsigned long (*)(void)>(dlsym(hCrypto, "OpenSSL_version_num"));
        auto fnText = reinterpret_cast<const char* (*)(int)>(dlsym(hCrypto, "OpenSSL_version"));
        ASSERT_NE(nullptr, fnNum);
        ASSERT_NE(nullptr, fnText);
        EXPECT_EQ((DWORD)fnNum(), pAPI->GetVersionNum());
        EXPECT_GE(pAPI->GetVersionNum(), 0x30000000u);
        const std::string strText = fnText(OPENSSL_VERSION);
        char szVersion[64];
        snprintf(szVersion, sizeof(szVersion), "[DBG] COpenSSLAPI::LoadAPI, m_dwOpenSSLVeresion[0x%X]",
                 (unsigned)fnNum());
        EXPECT_EQ(1, log.Count(szVersion));
        EXPECT_EQ(1, log.Count("[DBG] OpenSSL: OpenSSL Version[" + strText + "]"));

        // Every entry the library has is bound; the required check names the first it lacks.
        for (int i = 0; i < Marlo::ENUM_OPENSSL_ENTRY_COUNT; ++i) {
            const std::string strName = COpenSSLAPI::GetEntryName(i);
            void* hLib = COpenSSLAPI::GetEntryLib(i) == OPENSSL_LIB_SSL
                             ? dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD)
                             : dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
            ASSERT_NE(nullptr, hLib);
            const bool bExported = dlsym(hLib, strName.c_str()) != nullptr;
            dlclose(hLib);
            EXPECT_EQ(LACKED_BY_OPENSSL_3.count(strName) == 0, pAPI->IsLoaded(i) != 0) << strName;
            EXPECT_EQ(!bExported, LACKED_BY_OPENSSL_3.count(strName) + BOUND_TO_SUCCESSOR.count(strName) == 1)
                << strName;
        }
        EXPECT_FALSE(pAPI->CheckRequiredAPI());
        EXPECT_EQ(2, log.Count("[DBG] COpenSSLAPI::IsAllAPILoaded, Function[SSLv2_method] Unload"))
            << "once at the load, once now";
        EXPECT_EQ(1, log.Count("[DBG] CSSLTrans::LoadSSLLib, Not All Function Loaded!"));
        EXPECT_FALSE(CSSLTrans::IsSSLLibInit()) << "3.x initialises itself";
        EXPECT_EQ(0, CSSLTrans::GetLockCount());

        // Entries bound work.
        unsigned char abyRand[32] = {0};
        EXPECT_EQ(1, pAPI->SSLTrans_RAND_Bytes(abyRand, sizeof(abyRand)));
        EXPECT_EQ(1, pAPI->SSLTrans_library_init(-1));

        // The log file carries the version line in its header, and the crypto instance exists.
        EXPECT_NE(nullptr, Interim_GetCryptionIns());
        ASSERT_TRUE(CoreBase_SetLogToFile(0, strDir.c_str(), 0));
        std::string strAll;
        for (const auto& entry : std::filesystem::directory_iterator(strDir)) {
            strAll += ReadAll(entry.path());
        }
        EXPECT_NE(std::string::npos, strAll.find("OpenSSL: OpenSSL Version[" + strText + "]\r\n"))
            << strAll.substr(0, 2000);
        EXPECT_EQ(std::string::npos, strAll.find("pOpenSSLAPI is NULL"));
        dlclose(hCrypto);
    }
    std::error_code ec;
    std::filesystem::remove_all(szTemplate, ec);
}
