// The built module as a host loads it: dlopen, the exports by name, start and stop with the thread
// count of the process, and the module's dynamic symbol table against the public header.
// Nothing here calls the library's code directly: every call goes through the loaded module.
#include "QXZEPASMS.h"

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The path is absolute or not as the build directory is, but it holds a slash, so dlopen takes it
// as a file and searches no library path. The nm call below uses the same constant, so both look
// at one and the same build.
const char* const MODULE_PATH = ZEPA_BINARY_DIR "/lib/libQXZEPASMS.so";

// Each thread of a process has one entry in /proc/self/task, so the count is the number of entries
// less the two directory links. A process with one thread lists ".", ".." and one id: 3 - 2 = 1. A
// directory that cannot be opened gives -2, which is no real thread count.
int CountThreads()
{
    int n = 0;
    DIR* pDir = opendir("/proc/self/task");
    while (pDir != nullptr && readdir(pDir) != nullptr) {
        ++n;
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    return n - 2; /* "." and ".." */
}

// Polls up to 400 times, 5 ms apart, so about two seconds at the longest. A thread that has just
// ended can still be listed for a moment, so one reading right after a stop would be unreliable.
// The last count is returned even when it is not the wanted one, so the caller's comparison shows
// the real number.
int WaitThreads(int iWant)
{
    int n = CountThreads();
    for (int i = 0; i < 400 && n != iWant; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = CountThreads();
    }
    return n;
}

/* The lines the module hands to the host's log callback. */
struct HostLog {
    // Guards vecLines, which OnLine fills and WaitFor reads, possibly on different threads.
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<std::string> vecLines;

    // Static, so that its address fits a plain C function pointer; the object comes back through
    // pUser and must therefore outlive the registration.
    static void OnLine(ZEPA_SMS_LOG_INFO* pInfo, void* pUser)
    {
        HostLog* pThis = static_cast<HostLog*>(pUser);
        std::lock_guard<std::mutex> lock(pThis->mtx);
        // The text is copied with its stated length, so the line stays valid after the callback
        // returns and no terminator is relied on.
        pThis->vecLines.emplace_back(pInfo->pLogText, pInfo->dwLogLen);
        pThis->cv.notify_all();
    }
    // The predicate scans all the lines from the first on, so a line that came before the call
    // counts too. The lock is released while waiting, which lets OnLine add lines; after three
    // seconds without a match the result is false.
    bool WaitFor(const std::string& strNeedle)
    {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::seconds(3), [&] {
            for (const auto& str : vecLines) {
                if (str.find(strNeedle) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
};

class ModuleLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves the module's undefined functions at load time, so a missing one fails
        // here and not in the middle of a test. RTLD_LOCAL keeps its names out of the global
        // scope, which leaves dlsym on this handle as the way to reach them.
        m_hModule = dlopen(MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_hModule, nullptr) << dlerror();
    }
    // The module stays loaded, as in most hosts: the portable runtime keeps one record of its
    // asynchronous IO for the life of the process.
    template <class Fn>
    Fn Get(const char* szName)
    {
        // A missing name is recorded as a failure but does not stop the test: Get then returns a
        // null function, and the caller has to check it before the call.
        void* p = dlsym(m_hModule, szName);
        EXPECT_NE(p, nullptr) << szName;
        Fn fn = nullptr;
        // The bits are copied because C++ does not guarantee a cast from an object pointer to a
        // function pointer.
        memcpy(&fn, &p, sizeof(fn));
        return fn;
    }

    void* m_hModule = nullptr;
};

using BoolFn = BOOL (*)(void);
using DwordFn = DWORD (*)(void);
using LocalCfgFn = BOOL (*)(DWORD, void*);

TEST_F(ModuleLoad, BothFamiliesStartAndStopTheLibraryAsAHostSeesIt)
{
    const struct {
        const char* szPrefix;
    } families[] = {{"ZEPA_SMS_"}, {"NET_TIRCAST_"}};
    LocalCfgFn fnSetLocal = Get<LocalCfgFn>("ZEPA_SMS_SetSDKLocalCfg");
    ASSERT_NE(fnSetLocal, nullptr);
    std::thread([] {}).join(); // a sanitizer's own thread exists from the first thread on
    // Taken before the first Init, so it is the count that every complete stop has to come back
    // to.
    const int iBaseline = CountThreads();
    for (const auto& family : families) {
        SCOPED_TRACE(family.szPrefix);
        const std::string strPrefix = family.szPrefix;
        BoolFn fnInit = Get<BoolFn>((strPrefix + "Init").c_str());
        BoolFn fnFini = Get<BoolFn>((strPrefix + "Fini").c_str());
        DwordFn fnVersion = Get<DwordFn>((strPrefix + "GetBuildVersion").c_str());
        DwordFn fnLastError = Get<DwordFn>((strPrefix + "GetLastError").c_str());
        ASSERT_TRUE(fnInit && fnFini && fnVersion && fnLastError);

        // The state before a start: an error from GetLastError, version 0 and a refused Fini. In
        // the second round this also shows that the first family's last stop left nothing started.
        EXPECT_EQ(fnLastError(), (DWORD)NET_LUM_NOT_INIT_ERROR);
        EXPECT_EQ(fnVersion(), 0u);
        EXPECT_FALSE(fnFini());

        ASSERT_TRUE(fnInit());
        // Declared inside the round and destroyed at its end, after the last fnFini, because the
        // library holds its address as pUser while it runs.
        HostLog log;
        ZEPA_SMS_LOG_CALLBACK_PARAM struLog;
        memset(&struLog, 0, sizeof(struLog));
        struLog.fnLogCB = &HostLog::OnLine;
        struLog.pUser = &log;
        struLog.byLogLevel = 3;
        ASSERT_TRUE(fnSetLocal(ENUM_ZEPA_SMS_LOG_CALLBACK, &struLog));
        EXPECT_EQ(fnVersion(), 0x0200009Au);
        EXPECT_EQ(fnLastError(), (DWORD)NET_LUM_NOERROR);
        EXPECT_TRUE(log.WaitFor("[DBG] QXZEPASMS version is 2.0.0.154 build2026_01_05 Linux 64 release.\r\n"));

        // Starts are counted: after this second Init the first Fini leaves the library running,
        // and the next one really stops it.
        ASSERT_TRUE(fnInit());
        ASSERT_TRUE(fnFini());
        EXPECT_EQ(fnVersion(), 0x0200009Au) << "still started after one of two stops";
        ASSERT_TRUE(fnFini());
        EXPECT_EQ(fnLastError(), (DWORD)NET_LUM_NOT_INIT_ERROR);
        EXPECT_EQ(fnVersion(), 0u);
        EXPECT_EQ(WaitThreads(iBaseline), iBaseline) << "no thread of the library is left";
    }
}

std::set<std::string> HeaderExports()
{
    std::ifstream in(ZEPA_SOURCE_DIR "/include/QXZEPASMS.h");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string strText = ss.str();
    std::set<std::string> setNames;
    // The part before the name may contain neither ";" nor "(", so a match cannot run on from one
    // declaration into the next. From "ZEPA_SMS_API BOOL ZEPA_SMS_Init(" the captured group is
    // "ZEPA_SMS_Init". A header that cannot be read yields an empty set, which the caller's size
    // check catches.
    std::regex re(R"(ZEPA_SMS_API[^;(]*\b((?:ZEPA_SMS|NET_TIRCAST)_\w+)\s*\()");
    for (auto it = std::sregex_iterator(strText.begin(), strText.end(), re); it != std::sregex_iterator(); ++it) {
        setNames.insert((*it)[1].str());
    }
    return setNames;
}

struct DynSymbol {
    char cType;
    std::string strName;
};

// Runs nm and reads its output line by line. A failure to run it gives an empty vector, and its
// error text is discarded, so the caller has to treat empty as an error.
std::vector<DynSymbol> DefinedDynamicSymbols()
{
    std::vector<DynSymbol> vec;
    std::string strCmd = std::string("nm -D --defined-only ") + MODULE_PATH + " 2>/dev/null";
    FILE* pPipe = popen(strCmd.c_str(), "r");
    if (pPipe == nullptr) {
        return vec;
    }
    char szLine[4096];
    while (fgets(szLine, sizeof(szLine), pPipe) != nullptr) {
        std::istringstream is(szLine);
        std::string strAddr, strType, strName;
        // A line is address, type letter and name. The names are still mangled and hold no blanks,
        // so the third field takes the whole name; a line with fewer fields is skipped.
        if (is >> strAddr >> strType >> strName) {
            vec.push_back({strType[0], strName});
        }
    }
    pclose(pPipe);
    return vec;
}

std::string Demangle(const std::string& strName)
{
    int iStatus = 0;
    char* p = abi::__cxa_demangle(strName.c_str(), nullptr, nullptr, &iStatus);
    std::string str = (iStatus == 0 && p != nullptr) ? p : strName;
    // __cxa_demangle allocates its result with malloc, so it is released with free, after the copy
    // into str; on failure p is null and free does nothing.
    free(p);
    return str;
}

bool IsRuntimeHelper(const std::string& strName)
{
    if (strName.rfind("__vdl_safec_", 0) == 0) {
        return true;
    }
    if (strName.rfind("_Z", 0) != 0) {
        return false;
    }
    const std::string strPlain = Demangle(strName);
    for (const char* szScope : {"vdl::", "VDL_Guard::", "VDL_Mutex::", "VDL_Sema::", "VDL_Cond::", "typeinfo for vdl::",
                                "typeinfo name for vdl::", "vtable for vdl::"}) {
        // The scope has to open the demangled text. A function that merely takes a vdl type as an
        // argument, such as "Foo(vdl::Bar*)", is not accepted.
        if (strPlain.rfind(szScope, 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST(ModuleExports, TheModuleExportsTheHeaderFamiliesAndTheRuntimeHelpersOnly)
{
    const std::set<std::string> setHeader = HeaderExports();
    ASSERT_GT(setHeader.size(), 40u) << "the header's declarations were not found";
    const std::vector<DynSymbol> vecSymbols = DefinedDynamicSymbols();
    ASSERT_FALSE(vecSymbols.empty()) << "nm gave nothing for " << MODULE_PATH;

    std::set<std::string> setDefined;
    for (const DynSymbol& sym : vecSymbols) {
        SCOPED_TRACE(sym.strName);
        for (const char* szInner : {"CoreBase_", "Interim_", "Link_", "Utils_", "COM_ZVUDP_"}) {
            // Searched anywhere in the name and not just at its start, because a mangled C++ name
            // puts "_Z" and a length before it.
            EXPECT_EQ(sym.strName.find(szInner), std::string::npos);
        }
        if (sym.strName.rfind("ZEPA_SMS_", 0) == 0 || sym.strName.rfind("NET_TIRCAST_", 0) == 0) {
            // nm prints 'T' for a global symbol in the code section, so exported data or a weak
            // symbol fails here.
            EXPECT_EQ(sym.cType, 'T') << "an export is a function";
            EXPECT_EQ(setHeader.count(sym.strName), 1u) << "exported but not declared in the header";
            setDefined.insert(sym.strName);
        } else {
            EXPECT_TRUE(IsRuntimeHelper(sym.strName)) << Demangle(sym.strName);
        }
    }
    // The exports built so far.
    const std::set<std::string> setBuilt = {
        "ZEPA_SMS_Init",
        "ZEPA_SMS_Fini",
        "ZEPA_SMS_GetBuildVersion",
        "ZEPA_SMS_GetLastError",
        "ZEPA_SMS_SetLogToFile",
        "ZEPA_SMS_SetSDKInitCfg",
        "ZEPA_SMS_SetSDKLocalCfg",
        "NET_TIRCAST_Init",
        "NET_TIRCAST_Fini",
        "NET_TIRCAST_GetBuildVersion",
        "NET_TIRCAST_GetLastError",
        "NET_TIRCAST_SetLogToFile",
        "NET_TIRCAST_SetSDKInitCfg",
        "NET_TIRCAST_GetSDKLocalCfg",
        "NET_TIRCAST_SetSDKLocalCfg",
        "NET_TIRCAST_SetExceptionCallBack",
        "ZEPA_SMS_StartListen",
        "ZEPA_SMS_StartListenLiveStreaming",
        "ZEPA_SMS_StartListenRecordStreaming",
        "ZEPA_SMS_StartListenVoice",
        "ZEPA_SMS_StopListen",
        "ZEPA_SMS_StopListenLiveStreaming",
        "ZEPA_SMS_StopListenRecordStreaming",
        "ZEPA_SMS_StopListenVoice",
        "ZEPA_SMS_StopLiveStreaming",
        "ZEPA_SMS_StopRecordStreaming",
        "ZEPA_SMS_StopStreaming",
        "ZEPA_SMS_StopVoice",
        "ZEPA_SMS_SendVoiceData",
        "NET_TIRCAST_StartListenPreview",
        "NET_TIRCAST_StartListenPlayBack",
        "NET_TIRCAST_StartListenVoiceTalk",
        "NET_TIRCAST_StopListenPreview",
        "NET_TIRCAST_StopListenPlayBack",
        "NET_TIRCAST_StopListenVoiceTalk",
        "NET_TIRCAST_StopPreview",
        "NET_TIRCAST_StopPlayBack",
        "NET_TIRCAST_StopVoiceTalk",
        "NET_TIRCAST_SetPreviewDataCB",
        "NET_TIRCAST_SetPlayBackDataCB",
        "NET_TIRCAST_SetStandardPreviewDataCB",
        "NET_TIRCAST_SetVoiceTalkDataCB",
        "NET_TIRCAST_SendVoiceTalkData",
    };
    // Set equality works both ways: an export that vanished and one that was added both fail, so a
    // new export needs its entry in setBuilt as well as its declaration in the header.
    EXPECT_EQ(setDefined, setBuilt);
}

} // namespace
