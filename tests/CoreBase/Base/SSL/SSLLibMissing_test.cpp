// OpenSSL's libraries missing from the configured paths: the crypto library first (156), then the TLS
// library alone (157), each creation failing cleanly, the header saying the table is unloaded, and a
// load that succeeds once the paths are right without loading the crypto library again.
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"
#include "SSLTestUtil.h"
#include "SSLTrans.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

using Marlo::COpenSSLAPI;
using Marlo::CSSLTrans;

namespace {

/* Every way of asking for the library, with the line its failure adds. */
struct Creator {
    // Shown by SCOPED_TRACE, so a failed check in the shared loop tells which creator it belongs
    // to.
    const char* szName;
    Marlo::CSSLTransInterface* (*fnCreate)();
    // Null where no creator-specific line is checked; the result and the error code are still
    // tested.
    const char* szLine;
};
// The lambdas capture nothing, so they convert to plain function pointers. The version each one
// passes must match the number in its expected line, as 5 does for the TLS server and 10 for the
// DTLS server.
const Creator CREATORS[] = {
    {"client", [] { return Interim_CreateSSLTransEx(0); },
     "Interim_CreateSSLTransEx, LoadSSLLib Failed, dwSSLVersion[0]"},
    {"TLS server", [] { return Interim_CreateSSLServerEx(5, FALSE); },
     "Interim_CreateSSLServerEx, LoadSSLLib Failed, dwSSLVersion[5]"},
    {"DTLS server", [] { return Interim_CreateSSLServerEx(10, TRUE); },
     "Interim_CreateSSLServerEx, LoadSSLLib Failed, dwSSLVersion[10]"},
    {"GM server", [] { return Interim_CreateSSLServerGMEx(0, FALSE); },
     "Interim_CreateSSLServerGMEx, LoadSSLLib Failed, dwSSLVersion[0]"},
    {"crypto instance", [] { return Interim_GetCryptionIns(); }, nullptr},
    {"guard", [] { return CoreBase_CreateSSLTrans(); }, nullptr},
};

// Runs each creator from a cleared log and a zero error, so one creator's line or code cannot
// satisfy the check of the next. Each must also leave the library unloaded, which shows that a
// failed attempt is not taken for a finished load.
void ExpectEveryCreatorFails(ssl_test::CoreLog& log, int iError)
{
    for (const Creator& c : CREATORS) {
        SCOPED_TRACE(c.szName);
        log.Clear();
        CoreBase_SetLastError(0);
        EXPECT_EQ(nullptr, c.fnCreate());
        EXPECT_EQ(iError, CoreBase_GetLastError());
        if (c.szLine != nullptr) {
            EXPECT_EQ(1, log.Count(c.szLine)) << log.Dump("Failed");
        }
        EXPECT_FALSE(CSSLTrans::IsSSLLibLoaded());
    }
}

} // namespace

// The stages share one process and build on each other: neither library, then crypto alone, then
// both. They cannot be reordered, because a library once loaded is kept and its absence could no
// longer be tested.
TEST(SSLLibMissing, MissingLibrariesGive156Then157AndLoadOnceTheyAreThere)
{
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
    char szTemplate[] = "/tmp/ssl_missing_testXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szTemplate));
    const std::string strEmptyDir = szTemplate;
    const std::string strLogDir = strEmptyDir + "/log/";
    {
        // Declared in an inner scope so that its destructor stops the core before the temporary
        // directory is deleted.
        ssl_test::CoreLog log;
        ASSERT_TRUE(log.Started());
        ASSERT_FALSE(CSSLTrans::IsSSLLibLoaded()) << "this process must not have loaded OpenSSL before";
        // Names that exist nowhere, so neither the directory nor the system search finds them.
        const std::string strNoCrypto = strEmptyDir + "/libcrypto-absent.so.3";
        const std::string strNoSSL = strEmptyDir + "/libssl-absent.so.3";
        ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_LIBEAY, strNoCrypto.c_str()));
        ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_SSLEAY, strNoSSL.c_str()));

        ExpectEveryCreatorFails(log, NET_LUM_LOAD_LIBEAY_ERROR);
        log.Clear();
        EXPECT_EQ(nullptr, Interim_CreateSSLTransEx(0));
        EXPECT_EQ(1, log.Count("[ERR] CSSLTrans::LoadSSLLib, LoadDSo BASE_DLL_LIBEAY Failed, syserror["));
        EXPECT_EQ(1, log.Count("[ERR] CDependLibLoader::LoadLib, Failed, iDllIndex[1]"));
        EXPECT_EQ(0, log.Count("iDllIndex[0]")) << "the TLS library is not tried without the crypto library";

        // A log file made now says that the table is empty.
        ASSERT_TRUE(CoreBase_SetLogToFile(ENUM_LOG_LEVEL_INF, strLogDir.c_str(), 2));
        // The line gives the log writer something to write, which makes it open the file and put
        // the header in it.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "SSLLibMissing_test, first line of the file");
        std::string strHeader;
        // The file is written by another thread, so it is polled for up to 500 times 10 ms, about
        // 5 seconds. Each pass replaces strHeader with the whole file, so a partly written header
        // is simply read again until the MemInfo text shows up. On a timeout the loop just ends
        // and the check below prints what was read.
        for (int i = 0; i < 500 && strHeader.find("CoreBase: MemInfo") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (const auto& entry : std::filesystem::directory_iterator(strLogDir)) {
                std::ifstream in(entry.path(), std::ios::binary);
                strHeader.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
        EXPECT_NE(std::string::npos,
                  strHeader.find("OpenSSL: m_fnSSLeayVersion[0x0], m_fnOpenSSLVersion[0x0] Unload\r\n"))
            << strHeader;
        ASSERT_TRUE(CoreBase_SetLogToFile(0, strLogDir.c_str(), 0));

        // The crypto library found, the TLS library still missing.
        ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_LIBEAY, DEPEND_LIB_NAME_LIBEAY));
        log.Clear();
        EXPECT_EQ(nullptr, Interim_CreateSSLTransEx(0));
        EXPECT_EQ(NET_LUM_LOAD_SSLEAY_ERROR, CoreBase_GetLastError());
        EXPECT_EQ(1, log.Count("[ERR] CSSLTrans::LoadSSLLib, LoadDSo BASE_DLL_SSLEASY Failed, syserror["));
        // This has to be checked before the creators run again: the crypto library loads on this
        // first attempt, and later attempts log no further line for index 1.
        EXPECT_EQ(1, log.Count("VDL_LoadDSo SUCC, iDllIndex[1]"));
        ExpectEveryCreatorFails(log, NET_LUM_LOAD_SSLEAY_ERROR);
        log.Clear();
        EXPECT_EQ(nullptr, Interim_CreateSSLServerEx(0, FALSE));
        EXPECT_EQ(0, log.Count("iDllIndex[1]")) << "the crypto library is kept, not loaded again";
        EXPECT_EQ(1, log.Count("[ERR] CDependLibLoader::LoadLib, Failed, iDllIndex[0]"));
        // The crypto library alone is loaded by now, yet the version is still 0, so the table is
        // filled only after both libraries are in.
        EXPECT_EQ(0u, COpenSSLAPI::GetInstance()->GetVersionNum()) << "nothing bound without both libraries";

        // Both there: the load completes and the creators work.
        ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_SSLEAY, DEPEND_LIB_NAME_SSLEAY));
        log.Clear();
        Marlo::CSSLTransInterface* pClient = Interim_CreateSSLTransEx(0);
        ASSERT_NE(nullptr, pClient);
        EXPECT_TRUE(CSSLTrans::IsSSLLibLoaded());
        EXPECT_EQ(0, log.Count("iDllIndex[1]"));
        EXPECT_EQ(1, log.Count("VDL_LoadDSo SUCC, iDllIndex[0]"));
        // OpenSSL 3 numbers start at 0x30000000, 3.0.2 being 0x30000020, while a 1.1.1 library
        // reports 0x101010xx and would fail here.
        EXPECT_GE(COpenSSLAPI::GetInstance()->GetVersionNum(), 0x30000000u);
        EXPECT_NE(nullptr, Interim_GetCryptionIns());
        // The client is released while the core is still running, before the scope's end shuts it
        // down.
        Interim_DestroySSLTrans(pClient);
    }
    // With an error_code the removal reports failure instead of throwing, so a leftover directory
    // does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(szTemplate, ec);
}
