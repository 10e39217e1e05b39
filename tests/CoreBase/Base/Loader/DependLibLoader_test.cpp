/*
 * Checks how CDependLibLoader keeps one path for each slot, 0 to 15, and turns it into a loaded
 * library. A path is set whole or by directory, and LoadLib then tries it in full (Step1 in the
 * log) and by its bare file name through the system search (Step3). An SSL slot gets one more pass
 * under an older library name. A returned handle does not tell which attempt won, so the load
 * tests read the captured log lines, and they unload each handle they obtain.
 */
#include "DependLibLoader.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

using namespace Marlo;
namespace fs = std::filesystem;

namespace {
// Returns the directory with its final slash, so callers append a file name directly. The zeroed
// buffer gives an empty string if the lookup fails without writing. EXPECT is used because a fatal
// ASSERT cannot stand in a function that returns a value.
std::string ExeDir()
{
    char szDir[DEPEND_LIB_PATH_LEN + 1] = {0};
    EXPECT_TRUE(CDependLibLoader::GetExeDir(szDir, sizeof(szDir)));
    return szDir;
}

std::string PathOf(CDependLibLoader& loader, int iIndex)
{
    char szPath[DEPEND_LIB_PATH_LEN + 1] = {0};
    EXPECT_TRUE(loader.GetDllLoadPath(iIndex, szPath));
    return szPath;
}

/* A copy of the system's zlib under another name, to load from a chosen place. */
std::string SystemZlib()
{
    // The first existing candidate wins. An empty result means that none was found, and the caller
    // then skips its test.
    for (const char* sz :
         {"/usr/lib/x86_64-linux-gnu/libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib64/libz.so.1"}) {
        if (fs::exists(sz)) {
            return sz;
        }
    }
    return "";
}
} // namespace

TEST(DependLibLoader, CoreSlotsDefaultToTheExecutableDirectory)
{
    std::string strDir = ExeDir();
    ASSERT_FALSE(strDir.empty());
    EXPECT_EQ('/', strDir.back());
    // The defaults are read from the loader of the global control; the other tests use loaders of
    // their own, so the paths they set do not reach this one.
    CDependLibLoader* pLoader = GetCoreGlobalCtrl()->GetDependLibLoader();
    struct Case {
        int iIndex;
        const char* szName;
    };
    const Case cases[] = {{ENUM_DEPEND_LIB_SSLEAY, "libssl.so.3"},
                          {ENUM_DEPEND_LIB_LIBEAY, "libcrypto.so.3"},
                          {ENUM_DEPEND_LIB_ICONV, "libiconv.so.2"},
                          {ENUM_DEPEND_LIB_ZLIB, "libz.so.1"},
                          {ENUM_DEPEND_LIB_KDW, "libKDWos.so"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iIndex);
        EXPECT_EQ(strDir + c.szName, PathOf(*pLoader, c.iIndex));
    }
    // A slot without a default is not an error: PathOf expects the call to succeed and yields an
    // empty path.
    for (int iIndex : {5, 9, 12, 14, 15}) {
        EXPECT_EQ("", PathOf(*pLoader, iIndex));
    }
}

TEST(DependLibLoader, FileNameAndDirectoryRules)
{
    CDependLibLoader loader;
    struct NameCase {
        const char* szPath;
        const char* szName;
    };
    // The name is whatever follows the last separator, and both slash and backslash count as one.
    // A path that ends in a separator has an empty name, yet the call still succeeds.
    const NameCase names[] = {{"libz.so.1", "libz.so.1"},
                              {"/opt/x/libz.so.1", "libz.so.1"},
                              {"c:\\dll\\zlib1.dll", "zlib1.dll"},
                              {"./QXZEPASDKCom/libRemuxor.so", "libRemuxor.so"},
                              {"dir/", ""}};
    for (const auto& c : names) {
        SCOPED_TRACE(c.szPath);
        ASSERT_TRUE(loader.SetDllLoadPath(3, c.szPath));
        char szName[DEPEND_LIB_PATH_LEN + 1] = {0};
        EXPECT_TRUE(loader.GetDllFileName(3, szName));
        EXPECT_STREQ(c.szName, szName);
    }

    struct DirCase {
        const char* szDir;
        const char* szExpect;
    };
    // SetDllLoadDir keeps the file name of the stored path and replaces what stands before it.
    // Backslashes become slashes, a missing final slash is added and an existing one is not
    // doubled; an empty directory leaves the bare name.
    const DirCase dirs[] = {
        {"d:\\libs\\ssl", "d:/libs/ssl/libz.so.1"}, {"/opt/libs/", "/opt/libs/libz.so.1"}, {"", "libz.so.1"}};
    for (const auto& c : dirs) {
        SCOPED_TRACE(c.szDir);
        // Set anew in each round, so the result depends on this directory alone and not on the one
        // before.
        ASSERT_TRUE(loader.SetDllLoadPath(3, "/usr/lib/old/libz.so.1"));
        EXPECT_TRUE(loader.SetDllLoadDir(3, c.szDir));
        EXPECT_EQ(c.szExpect, PathOf(loader, 3));
    }

    /* A directory of 260 characters that needs its separator is refused and changes nothing. */
    std::string strLong(DEPEND_LIB_PATH_LEN, 'a');
    CoreBase_SetLastError(0);
    EXPECT_FALSE(loader.SetDllLoadDir(3, strLong.c_str()));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    // The bare name is what the last case, the empty directory, left in the slot.
    EXPECT_EQ("libz.so.1", PathOf(loader, 3));

    /* Paths are kept to 260 characters. */
    std::string strTooLong(400, 'p');
    ASSERT_TRUE(loader.SetDllLoadPath(6, strTooLong.c_str()));
    EXPECT_EQ(std::string(DEPEND_LIB_PATH_LEN, 'p'), PathOf(loader, 6));
    char szSmall[8];
    // A small buffer also cuts the path without failing: 8 bytes take 7 characters and the
    // terminator.
    EXPECT_TRUE(loader.GetDllLoadPath(6, szSmall, sizeof(szSmall)));
    EXPECT_STREQ("ppppppp", szSmall);

    /* An empty slot has no file name, without an error. */
    char szName[DEPEND_LIB_PATH_LEN + 1] = {0};
    CoreBase_SetLastError(0);
    EXPECT_FALSE(loader.GetDllFileName(7, szName));
    // The untouched last error tells an empty slot from a bad index, for which the same call sets
    // NET_LUM_PARAM_ERROR.
    EXPECT_EQ(0, CoreBase_GetLastError());
    EXPECT_EQ(nullptr, loader.LoadLib(7));
}

TEST(DependLibLoader, BadIndexFailsWith17Everywhere)
{
    CDependLibLoader loader;
    char szBuf[DEPEND_LIB_PATH_LEN + 1] = {0};
    // These are the nearest values outside the valid range of 0 to 15.
    for (int iIndex : {-1, 16}) {
        SCOPED_TRACE(iIndex);
        // The two load calls return a pointer, which is mapped to TRUE or FALSE so that one loop
        // can check all the operations alike.
        const std::function<BOOL()> ops[] = {
            [&] { return loader.SetDllLoadPath(iIndex, "libz.so.1"); },
            [&] { return loader.SetDllLoadDir(iIndex, "/tmp"); },
            [&] { return loader.GetDllLoadPath(iIndex, szBuf); },
            [&] { return loader.GetDllFileName(iIndex, szBuf); },
            [&] { return loader.LoadLib(iIndex) != nullptr ? TRUE : FALSE; },
            [&] { return loader.LoadLibNoLog(iIndex) != nullptr ? TRUE : FALSE; },
        };
        for (const auto& op : ops) {
            // Cleared before each operation, or the error left by the previous one would satisfy
            // the check.
            CoreBase_SetLastError(0);
            EXPECT_FALSE(op());
            EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
        }
    }
    CoreBase_SetLastError(0);
    EXPECT_FALSE(loader.SetDllLoadPath(0, nullptr));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    // No path was stored in this test, yet the result is the full number of slots, so it does not
    // count the filled ones.
    EXPECT_EQ(ENUM_DEPEND_LIB_MAX, loader.PrintAllDllLoadPath());
}

TEST(DependLibLoader, MissingFullPathFallsBackToTheSystemSearch)
{
    zepa_test::CoreLogCapture log;
    ASSERT_TRUE(log.Started());
    CDependLibLoader loader;
    ASSERT_TRUE(loader.SetDllLoadPath(ENUM_DEPEND_LIB_ZLIB, "/nonexistent/dir/libz.so.1"));
    void* hDso = loader.LoadLib(ENUM_DEPEND_LIB_ZLIB);
    ASSERT_NE(nullptr, hDso);
    // Step1 logs the path as it was set, while Step3 logs only the name cut from it, here
    // libz.so.1.
    EXPECT_EQ(1u, log.Matching("Load Step1 Failed, iDllIndex[3], szFullPath[/nonexistent/dir/libz.so.1]").size());
    EXPECT_EQ(1u, log.Matching("Load Step3 SUCC, iDllIndex[3], szFileName[libz.so.1]").size());
    auto vecReal = log.Matching("VDL_LoadDSo SUCC, iDllIndex[3]");
    ASSERT_EQ(1u, vecReal.size());
    // The opening slash shows that the log gives the absolute place the library was loaded from,
    // not the bare name that was searched for.
    EXPECT_NE(std::string::npos, vecReal[0].find("m_szRealLoadPath[/")) << vecReal[0];
    VDL_UnloadDSo(hDso);

    /* Slot 3 without the library anywhere fails after two attempts. */
    log.Clear();
    // The file name changes too, because libz.so.1 would again be found by the system search.
    ASSERT_TRUE(loader.SetDllLoadPath(ENUM_DEPEND_LIB_ZLIB, "/nonexistent/libnozlib-xyz.so"));
    EXPECT_EQ(nullptr, loader.LoadLib(ENUM_DEPEND_LIB_ZLIB));
    EXPECT_EQ(1u, log.Matching("Load Step1 Failed").size());
    EXPECT_EQ(1u, log.Matching("Load Step3 Failed").size());
    EXPECT_EQ(1u, log.Matching("CDependLibLoader::LoadLib, Failed, iDllIndex[3]").size());

    /* The quiet form writes no failure line. */
    log.Clear();
    EXPECT_EQ(nullptr, loader.LoadLibNoLog(ENUM_DEPEND_LIB_ZLIB));
    EXPECT_TRUE(log.Lines().empty());
}

TEST(DependLibLoader, SslSlotsTryTheOlderNamesOnce)
{
    zepa_test::CoreLogCapture log;
    ASSERT_TRUE(log.Started());
    CDependLibLoader loader;
    // The name must be missing from the system search as well, since a hit in Step3 would end the
    // load before the older name is tried.
    ASSERT_TRUE(loader.SetDllLoadPath(ENUM_DEPEND_LIB_SSLEAY, "/nonexistent/libssl-none.so"));
    void* hDso = loader.LoadLib(ENUM_DEPEND_LIB_SSLEAY);
    std::string strDir = ExeDir();
    EXPECT_EQ(1u, log.Matching("Load Step1 Failed, iDllIndex[0], szFullPath[/nonexistent/libssl-none.so]").size());
    EXPECT_EQ(1u, log.Matching("Load Step3 Failed, iDllIndex[0], szFileName[libssl-none.so]").size());
    // The second pass drops the directory that was set and looks for libssl.so.1.1 beside the
    // executable.
    EXPECT_EQ(1u, log.Matching("Load Step1 Failed, iDllIndex[0], szFullPath[" + strDir + "libssl.so.1.1]").size());
    // Whether the machine has libssl.so.1.1 is not known here, so both outcomes are accepted as
    // long as the log agrees with the handle.
    if (hDso == nullptr) {
        EXPECT_EQ(1u, log.Matching("Load Step3 Failed, iDllIndex[0], szFileName[libssl.so.1.1]").size());
        EXPECT_EQ(1u, log.Matching("CDependLibLoader::LoadLib, Failed, iDllIndex[0]").size());
    } else {
        EXPECT_EQ(1u, log.Matching("Load Step3 SUCC, iDllIndex[0], szFileName[libssl.so.1.1]").size());
        VDL_UnloadDSo(hDso);
    }
    EXPECT_EQ(2u, log.Matching("Load Step1").size()) << "one fallback pass only";
}

TEST(DependLibLoader, RelativePathsAreTakenFromTheExecutableDirectoryNotTheWorkingDirectory)
{
    std::string strZlib = SystemZlib();
    if (strZlib.empty()) {
        GTEST_SKIP() << "no system zlib to copy";
    }
    zepa_test::CoreLogCapture log;
    // The process id in both directory names keeps test runs at the same time from sharing files.
    fs::path pathWork = fs::temp_directory_path() / ("zepa_loader_" + std::to_string(getpid()));
    fs::path pathExeSub = fs::path(ExeDir()) / ("zepa_plant_" + std::to_string(getpid()));
    fs::create_directories(pathWork / "plant");
    fs::copy_file(strZlib, pathWork / "plant" / "libplanted.so", fs::copy_options::overwrite_existing);
    fs::path pathOld = fs::current_path();
    // The relative path below now names a real library from the working directory, so a loader
    // that passed it on unchanged would succeed.
    fs::current_path(pathWork);

    CDependLibLoader loader;
    ASSERT_TRUE(loader.SetDllLoadPath(5, "./plant/libplanted.so"));
    EXPECT_EQ(nullptr, loader.LoadLib(5)) << "the copy in the working directory must not be loaded";

    fs::create_directories(pathExeSub);
    fs::copy_file(strZlib, pathExeSub / "libplanted.so", fs::copy_options::overwrite_existing);
    std::string strRel = "./" + pathExeSub.filename().string() + "/libplanted.so";
    // The path has the same form as before, but its directory exists only beside the executable,
    // so a successful load shows which base was used.
    ASSERT_TRUE(loader.SetDllLoadPath(5, strRel.c_str()));
    log.Clear();
    void* hDso = loader.LoadLib(5);
    EXPECT_NE(nullptr, hDso);
    auto vecReal = log.Matching("VDL_LoadDSo SUCC, iDllIndex[5]");
    ASSERT_EQ(1u, vecReal.size());
    // The full real path is compared, because a handle alone would not show which copy was loaded.
    EXPECT_NE(std::string::npos, vecReal[0].find("m_szRealLoadPath[" + (pathExeSub / "libplanted.so").string() + "]"))
        << vecReal[0];
    if (hDso != nullptr) {
        VDL_UnloadDSo(hDso);
    }

    // The working directory belongs to the whole process, so it is restored for later tests, and
    // before the directory it pointed to is removed.
    fs::current_path(pathOld);
    fs::remove_all(pathWork);
    fs::remove_all(pathExeSub);
}
