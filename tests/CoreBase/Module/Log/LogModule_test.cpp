/*
 * Checks the asynchronous log: texts are handed in through the LogModule_ and CoreBase_ functions,
 * queued in a ring, and passed by a writer thread to the console, the debugger output or a
 * registered callback. Results are observed from both ends, with CLogCapture collecting what the
 * callback receives and CFdCapture collecting what reaches a standard descriptor. Delivery is
 * asynchronous, so a test waits for a line or calls StopWriteThread, which drains the queue,
 * before it compares. Tests named LogService build their own CLogService, while CoreLogTest uses
 * the one owned by a started core. Callbacks and captures refer to objects on the test's stack, so
 * they have to be removed before those objects go.
 */
#include "LogModule.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using Marlo::CLogService;

namespace {

// Groups 1 to 7 are the date and time down to milliseconds, group 8 is the level and group 9 the
// text. The text may hold neither CR nor LF, so two lines delivered as one do not match.
const std::regex
    g_reLine(R"(^\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})\]\[(ERR|DBG|INF)\] ([^\r\n]*)\r\n$)");

/* Sends one of the process's standard descriptors into a file while it lives. */
class CFdCapture {
public:
    // The original descriptor is kept as a duplicate in m_iSaved, and iFd is then pointed at a
    // fresh temporary file, so writes through stdio and direct writes to the descriptor both land
    // there.
    explicit CFdCapture(int iFd) : m_iFd(iFd)
    {
        // Output buffered before the capture must leave now, or a later flush would put it into
        // the file.
        fflush(stdout);
        fflush(stderr);
        // mkstemp replaces the six X in place, so the path has to be a writable array.
        char szPath[] = "/tmp/logmodule_fdXXXXXX";
        m_iFile = mkstemp(szPath);
        m_strPath = szPath;
        m_iSaved = dup(iFd);
        dup2(m_iFile, iFd);
    }
    ~CFdCapture()
    {
        Restore();
        close(m_iFile);
        unlink(m_strPath.c_str());
    }
    // Puts the original descriptor back. It may be called early and again by the destructor,
    // because m_iSaved becomes -1 after the first run. The file stays until destruction, so Read
    // still works afterwards.
    void Restore()
    {
        if (m_iSaved >= 0) {
            // Text still in the stdio buffers belongs to the capture and must reach the file
            // before the descriptor is switched back.
            fflush(stdout);
            fflush(stderr);
            dup2(m_iSaved, m_iFd);
            close(m_iSaved);
            m_iSaved = -1;
        }
    }
    // Opens the file anew by its path, which gives the reader its own offset and leaves the
    // writing position alone. Nothing is flushed here, so the result holds what has reached the
    // descriptor so far. If the file can't be opened, the result is empty.
    std::string Read() const
    {
        std::string str;
        FILE* fp = fopen(m_strPath.c_str(), "rb");
        if (fp != nullptr) {
            char buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
                str.append(buf, n);
            }
            fclose(fp);
        }
        return str;
    }
    // Rereads the whole file about every 5 ms until the needle appears or iMs has passed. The
    // deadline is tested before the read, so an iMs of 0 returns false without looking.
    bool WaitFor(const std::string& strNeedle, int iMs = 3000) const
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        while (std::chrono::steady_clock::now() < tEnd) {
            if (Read().find(strNeedle) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    int m_iFd;
    int m_iFile;
    int m_iSaved;
    std::string m_strPath;
};

// Counts occurrences that do not overlap: "aa" is found twice in "aaaa". The needle must not be
// empty, since the search moves on by its length.
size_t CountOf(const std::string& str, const std::string& strNeedle)
{
    size_t n = 0;
    for (size_t pos = str.find(strNeedle); pos != std::string::npos;
         pos = str.find(strNeedle, pos + strNeedle.size())) {
        n++;
    }
    return n;
}

// Measures the prefix instead of assuming it: a one-character text gives a line of prefix + 1 + 2
// bytes for CR LF, so 3 is taken off. "[YYYY-MM-DD hh:mm:ss.mmm]" is 25 characters, "[ERR]" is 5
// and the space 1, which makes 31. The call leaves a running writer and a used ring behind, which
// is why some callers stop the writer next.
int PrefixLength(CLogService& log)
{
    CLogCapture cap(&log);
    LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, "x");
    EXPECT_TRUE(cap.WaitCount(1));
    return static_cast<int>(cap.Lines().at(0).dwLen) - 3;
}

} // namespace

// No output is opened here; the capture's callback alone is what makes the lines acceptable. The
// stamp is parsed back as local time and must lie between the clock readings taken around the
// writes.
TEST(LogService, LinesCarryTheLocalTimeTheLevelAndTheTextInTheLineFormat)
{
    CLogService log;
    ASSERT_TRUE(log.IsValid());
    CLogCapture cap(&log);
    const time_t tBefore = time(nullptr);
    struct {
        int iLevel;
        const char* szName;
    } const aCases[] = {{ENUM_LOG_LEVEL_ERR, "ERR"}, {ENUM_LOG_LEVEL_DBG, "DBG"}, {ENUM_LOG_LEVEL_INF, "INF"}};
    for (const auto& c : aCases) {
        ASSERT_TRUE(LogModule_WriteLogText(&log, c.iLevel, (std::string("text of ") + c.szName).c_str()));
    }
    // Must be fatal, because the loop below indexes three lines.
    ASSERT_TRUE(cap.WaitCount(3));
    const time_t tAfter = time(nullptr);
    auto vec = cap.Lines();
    for (size_t i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(vec[i].strText, m, g_reLine)) << vec[i].strText;
        EXPECT_EQ(aCases[i].szName, m[8].str());
        EXPECT_EQ(std::string("text of ") + aCases[i].szName, m[9].str());
        EXPECT_EQ(vec[i].strText.size(), vec[i].dwLen);
        EXPECT_EQ(static_cast<DWORD>(aCases[i].iLevel), vec[i].dwLevel);
        EXPECT_TRUE(vec[i].bReservedZero);
        struct tm stTm = {};
        stTm.tm_year = std::stoi(m[1]) - 1900;
        stTm.tm_mon = std::stoi(m[2]) - 1;
        stTm.tm_mday = std::stoi(m[3]);
        stTm.tm_hour = std::stoi(m[4]);
        stTm.tm_min = std::stoi(m[5]);
        stTm.tm_sec = std::stoi(m[6]);
        // With -1 mktime works out for itself whether daylight saving applies; a fixed value could
        // shift the result by an hour.
        stTm.tm_isdst = -1;
        const time_t tLine = mktime(&stTm);
        // The stamp and time() are both cut to whole seconds and may be read from different
        // clocks, so one second of slack is allowed at both ends.
        EXPECT_GE(tLine, tBefore - 1);
        EXPECT_LE(tLine, tAfter + 1);
    }
}

// A line is taken if at least one output wants it. The file level governs the console, and the
// callback has a level of its own. With callback level 1 and file level 3, an INF line is taken
// for the console but kept from the callback; with callback 3 over file level 1 and no console,
// the same line is taken for the callback alone.
TEST(LogService, TheLevelsAndTheOutputsDecideWhichLinesAreTaken)
{
    struct {
        const char* szCase;
        int iFileLevel;
        int iCbLevel; /* -1: no callback */
        bool bConsole;
        int iLine;
        bool bTaken;
        bool bToCallBack;
    } const aCases[] = {
        {"level 1, INF, console", 1, -1, true, ENUM_LOG_LEVEL_INF, false, false},
        {"level 3, INF, console", 3, -1, true, ENUM_LOG_LEVEL_INF, true, false},
        {"level 0, ERR, console", 0, -1, true, ENUM_LOG_LEVEL_ERR, false, false},
        {"level 3, no output", 3, -1, false, ENUM_LOG_LEVEL_ERR, false, false},
        {"callback 3 over level 1, INF", 1, 3, false, ENUM_LOG_LEVEL_INF, true, true},
        {"callback 1, level 3, INF reaches the console only", 3, 1, true, ENUM_LOG_LEVEL_INF, true, false},
        {"callback 1, level 3, ERR", 3, 1, true, ENUM_LOG_LEVEL_ERR, true, true},
        {"callback 0 takes nothing", 0, 0, false, ENUM_LOG_LEVEL_ERR, false, false},
    };
    for (const auto& c : aCases) {
        CLogService log;
        CFdCapture out(STDOUT_FILENO);
        LogModule_SetLogLevel(&log, c.iFileLevel);
        if (c.bConsole) {
            LogModule_OpenOutput(&log, LOGMODULE_OUTPUT_CONSOLE, nullptr, 0, 0);
        }
        std::unique_ptr<CLogCapture> pCap;
        if (c.iCbLevel >= 0) {
            pCap.reset(new CLogCapture(&log, static_cast<DWORD>(c.iCbLevel)));
        }
        const std::string strText = std::string("case ") + c.szCase;
        EXPECT_EQ(c.bTaken, LogModule_WriteLogText(&log, c.iLine, strText.c_str()) != 0) << c.szCase;
        // A refused line must not start the writer, so the running state follows the result of the
        // write.
        EXPECT_EQ(c.bTaken, log.IsWriterRunning() != 0) << c.szCase;
        if (c.bConsole && c.bTaken) {
            EXPECT_TRUE(out.WaitFor(strText + "\r\n")) << c.szCase;
        }
        if (pCap) {
            if (c.bToCallBack) {
                EXPECT_TRUE(pCap->WaitFor(strText)) << c.szCase;
            } else {
                log.StopWriteThread(); /* everything queued has been handed out */
                EXPECT_TRUE(pCap->Lines().empty()) << c.szCase;
            }
        }
        pCap.reset();
        // The writer has to end before stdout is restored, or a late line would go to the real
        // console and escape the check below.
        log.StopWriteThread();
        out.Restore();
        if (!c.bTaken) {
            EXPECT_EQ(std::string::npos, out.Read().find(strText)) << c.szCase;
        }
    }
}

TEST(LogService, RegisteringACallbackAboveLevel3FailsWithError17)
{
    CLogService log;
    // Clears the last error so that a stale value can't satisfy the check after the failed call.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(LogModule_RegisterLogCallBack(
        &log, 4, [](INTER_LOG_CB_INFO*, void*) {}, nullptr));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    EXPECT_FALSE(log.HasOutput());
    EXPECT_FALSE(LogModule_RegisterLogCallBack(nullptr, 1, nullptr, nullptr));
    // A null callback with a valid level is accepted; other tests use this form to remove a
    // callback.
    EXPECT_TRUE(LogModule_RegisterLogCallBack(&log, 3, nullptr, nullptr));
}

// The limit for a finished text is LOGMODULE_LINE_ROOM less the prefix. The full line is then 31 +
// 991 + 2 = 1024 bytes, and one more character makes the write fail instead of cutting the text.
TEST(LogService, FinishedTextsUpToTheLineLimitGoOutWholeAndLongerOnesAreDropped)
{
    CLogService log;
    const int iPrefix = PrefixLength(log);
    ASSERT_EQ(31, iPrefix);
    CLogCapture cap(&log);
    const std::string strFits(static_cast<size_t>(LOGMODULE_LINE_ROOM - iPrefix), 'a');
    const std::string strLong = strFits + "b";
    EXPECT_TRUE(LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, strFits.c_str()));
    EXPECT_FALSE(LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, strLong.c_str()));
    // This line marks the end: once it has arrived, the long line would have arrived too if it had
    // been queued.
    EXPECT_TRUE(LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, "after"));
    ASSERT_TRUE(cap.WaitFor("after"));
    auto vec = cap.Lines();
    ASSERT_EQ(2u, vec.size());
    /* The callback gets the whole 1024-byte line, not a shortened copy. */
    EXPECT_EQ(1024u, vec[0].dwLen);
    EXPECT_EQ(1024u, vec[0].strText.size());
    EXPECT_EQ(strFits + "\r\n", vec[0].strText.substr(static_cast<size_t>(iPrefix)));
}

TEST(LogService, ALineThatStraddlesTheRingsEndArrivesWholeAndInOrder)
{
    CLogService log;
    CFdCapture out(STDOUT_FILENO);
    LogModule_OpenOutput(&log, LOGMODULE_OUTPUT_CONSOLE, nullptr, 0, 0);
    const int iPrefix = PrefixLength(log);
    log.StopWriteThread(); /* the ring starts at its beginning again */
    CLogCapture cap(&log);
    /* Lines of 1000 bytes: 2097152 is no multiple of 1000, so line 2098 crosses the ring's end. */
    const int iLines = 2500;
    // 1000 - 31 - 2 leaves 967 characters of text: a six-digit sequence number and 961 filler
    // letters. The letter changes from line to line, so bytes from a neighbouring line show up in
    // the comparison.
    const size_t uText = static_cast<size_t>(1000 - iPrefix - 2);
    std::vector<std::string> vecSent;
    for (int i = 0; i < iLines; ++i) {
        char szSeq[16];
        snprintf(szSeq, sizeof(szSeq), "%06d", i);
        std::string strText = std::string(szSeq) + std::string(uText - 6, static_cast<char>('A' + i % 26));
        ASSERT_TRUE(LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, strText.c_str())) << i;
        vecSent.push_back(strText);
        // Waiting after every 400 lines keeps at most 400000 bytes outstanding, so no line is
        // refused for lack of room.
        if (i % 400 == 399) {
            ASSERT_TRUE(cap.WaitCount(static_cast<size_t>(i + 1))); /* never near the 1 MB a pass may take */
        }
    }
    ASSERT_TRUE(cap.WaitCount(iLines));
    EXPECT_EQ(0u, log.GetDropCount());
    auto vec = cap.Lines();
    ASSERT_EQ(static_cast<size_t>(iLines), vec.size());
    for (int i = 0; i < iLines; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(vec[i].strText, m, g_reLine)) << i;
        ASSERT_EQ(vecSent[i], m[9].str()) << i;
        ASSERT_EQ(1000u, vec[i].dwLen) << i;
    }
    log.StopWriteThread();
    out.Restore();
    const std::string strOut = out.Read();
    // The extra line is the one written by PrefixLength, which also went to the console because
    // that output was opened first.
    EXPECT_EQ(static_cast<size_t>(iLines + 1), CountOf(strOut, "\r\n"));
    EXPECT_NE(std::string::npos, strOut.find(vecSent[2097] + "\r\n"));
}

// With the writer stuck in the callback nothing is consumed, so the number of lines accepted shows
// exactly how much may be queued. The surplus must be refused and counted, and the accepted lines
// must come out unchanged and in order after the release.
TEST(LogService, LinesBeyondWhatAPassMayTakeAreDroppedAndCountedTheRestComeInOrder)
{
    CLogService log;
    const int iPrefix = PrefixLength(log);
    log.StopWriteThread();

    /* The callback holds the writer on the first line. */
    std::mutex mtx;
    std::condition_variable cv;
    bool bRelease = false;
    bool bHeld = false;
    std::vector<std::string> vecGot;
    // The callback is a plain function pointer, so its lambda can't capture; the test's state
    // travels through pUser as pointers instead.
    struct Ctx {
        std::mutex* pMtx;
        std::condition_variable* pCv;
        bool* pbRelease;
        bool* pbHeld;
        std::vector<std::string>* pvec;
    } ctx{&mtx, &cv, &bRelease, &bHeld, &vecGot};
    LogModule_RegisterLogCallBack(
        &log, 3,
        [](INTER_LOG_CB_INFO* pInfo, void* pUser) {
            Ctx* p = static_cast<Ctx*>(pUser);
            std::unique_lock<std::mutex> lock(*p->pMtx);
            p->pvec->push_back(pInfo->pLogText);
            *p->pbHeld = true;
            p->pCv->notify_all();
            // The predicate stays true once bRelease is set, so the calls after the first do not
            // block. The wait gives up the mutex, which lets the test thread read bHeld and set
            // bRelease.
            p->pCv->wait(lock, [&] { return *p->pbRelease; });
        },
        &ctx);
    ASSERT_TRUE(LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, "hold"));
    {
        std::unique_lock<std::mutex> lock(mtx);
        // The flood may start only when the writer is known to be inside the callback. Started
        // earlier, it could race with the consumption of "hold" and more lines might be accepted
        // than expected.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(3), [&] { return bHeld; }));
    }
    const std::string strText(static_cast<size_t>(1000 - iPrefix - 2), 'z');
    const int iOffered = 1200;
    int iTaken = 0;
    for (int i = 0; i < iOffered; ++i) {
        char szSeq[8];
        snprintf(szSeq, sizeof(szSeq), "%05d", i);
        // Five digits replace the first five filler characters, so the line stays at 1000 bytes.
        std::string str = szSeq + strText.substr(5);
        iTaken += LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, str.c_str()) ? 1 : 0;
    }
    // The division rounds down, since a line that fits only in part is refused whole.
    const int iExpected = static_cast<int>(LOGMODULE_RING_PASS / 1000u);
    EXPECT_EQ(iExpected, iTaken);
    EXPECT_EQ(static_cast<DWORD>(iOffered - iExpected), log.GetDropCount());
    {
        std::lock_guard<std::mutex> lock(mtx);
        bRelease = true;
        cv.notify_all();
    }
    // Drains the queue and ends the writer, after which vecGot can be read without the mutex.
    log.StopWriteThread();
    LogModule_RegisterLogCallBack(&log, 0, nullptr, nullptr);
    // The additional entry is "hold", which is why the sequence number i is looked for in entry i
    // + 1.
    ASSERT_EQ(static_cast<size_t>(iExpected + 1), vecGot.size());
    for (int i = 0; i < iExpected; ++i) {
        char szSeq[8];
        snprintf(szSeq, sizeof(szSeq), "%05d", i);
        ASSERT_EQ(static_cast<size_t>(iPrefix), vecGot[i + 1].find(szSeq)) << i;
    }
}

// Closing the only output must write out what is queued and end the writer. Three rounds on one
// service show that it can be started again, and that LogModule_GetLogLevel reports 0 while no
// writer runs, whatever level was set.
TEST(LogService, SwitchingTheLastOutputOffDrainsTheWriterAndTheNextLineStartsItAgain)
{
    CLogService log;
    // Results are stored per round and compared after the capture has gone, because gtest prints
    // failures to stdout and they would end up in the temporary file.
    struct Round {
        int iLevelBefore, iLevelRunning;
        BOOL bRunningAfterClose, bTakenWithoutOutput;
        std::string strOut;
    };
    std::vector<Round> vecRounds;
    {
        /* Nothing is asserted while the console goes into the file. */
        CFdCapture out(STDOUT_FILENO);
        LogModule_SetLogLevel(&log, ENUM_LOG_LEVEL_INF);
        LogModule_OpenOutput(&log, LOGMODULE_OUTPUT_CONSOLE, nullptr, 0, 0);
        for (int round = 0; round < 3; ++round) {
            Round st;
            st.iLevelBefore = LogModule_GetLogLevel(&log);
            for (int i = 0; i < 200; ++i) {
                LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_DBG,
                                       ("round " + std::to_string(round) + " line " + std::to_string(i)).c_str());
            }
            st.iLevelRunning = LogModule_GetLogLevel(&log);
            LogModule_CloseOutput(&log, LOGMODULE_OUTPUT_CONSOLE);
            st.bRunningAfterClose = log.IsWriterRunning();
            st.strOut = out.Read();
            // This write must be refused, and because it does not start a writer, the next round
            // again begins with a level of 0.
            st.bTakenWithoutOutput = LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_DBG, "no output");
            LogModule_OpenOutput(&log, LOGMODULE_OUTPUT_CONSOLE, nullptr, 0, 0);
            vecRounds.push_back(st);
        }
        log.StopWriteThread();
    }
    for (size_t round = 0; round < vecRounds.size(); ++round) {
        const Round& st = vecRounds[round];
        EXPECT_EQ(0, st.iLevelBefore) << round; /* no writer yet */
        EXPECT_EQ(ENUM_LOG_LEVEL_INF, st.iLevelRunning) << round;
        EXPECT_FALSE(st.bRunningAfterClose) << round;
        EXPECT_FALSE(st.bTakenWithoutOutput) << round;
        /* Every queued line was written before the writer ended. */
        EXPECT_EQ(200 * (round + 1), CountOf(st.strOut, "\r\n")) << round;
        EXPECT_NE(std::string::npos, st.strOut.find("round " + std::to_string(round) + " line 199\r\n")) << round;
    }
}

// A callback that logs adds to the queue being drained, and one that calls StopWriteThread does so
// from within the writer's own work. Neither may leave a stop from another thread waiting for
// good.
TEST(LogService, OutputsThatLogOrStopFromTheWriterDoNotDeadlockAStop)
{
    struct Ctx {
        CLogService* pLog;
        std::atomic<int> iCalls{0};
        std::atomic<bool> bStopFromCallBack{false};
    };
    struct {
        const char* szCase;
        bool bStopFromCallBack;
    } const aCases[] = {{"callback logs while the writer drains", false}, {"callback stops its own writer", true}};
    for (const auto& c : aCases) {
        CLogService log;
        Ctx ctx;
        ctx.pLog = &log;
        ctx.bStopFromCallBack = c.bStopFromCallBack;
        LogModule_RegisterLogCallBack(
            &log, 3,
            [](INTER_LOG_CB_INFO*, void* pUser) {
                Ctx* p = static_cast<Ctx*>(pUser);
                const int n = p->iCalls.fetch_add(1);
                // The bound lets the draining come to an end: if all are taken, 100 lines from the
                // test plus 300 from the callback give 400 calls. Without it each call would queue
                // another line.
                if (n < 300) {
                    LogModule_WriteLogText(p->pLog, ENUM_LOG_LEVEL_ERR, "from the callback");
                }
                if (p->bStopFromCallBack && n == 10) {
                    p->pLog->StopWriteThread();
                }
            },
            &ctx);
        for (int i = 0; i < 100; ++i) {
            LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, "line");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The stop runs in its own thread so that a hang is noticed after 10 seconds.
        auto fut = std::async(std::launch::async, [&] { return log.StopWriteThread(); });
        ASSERT_EQ(std::future_status::ready, fut.wait_for(std::chrono::seconds(10))) << c.szCase;
        EXPECT_TRUE(fut.get());
        EXPECT_FALSE(log.IsWriterRunning()) << c.szCase;
        /* A writer stopped either way starts again with the next line. */
        const int iBefore = ctx.iCalls.load();
        // Cleared so that the callback can't stop the writer that the next line starts. iBefore
        // was read after the stop, so a higher count can only come from that new writer.
        ctx.bStopFromCallBack = false;
        ASSERT_TRUE(LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, "again")) << c.szCase;
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (ctx.iCalls.load() == iBefore && std::chrono::steady_clock::now() < tEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_GT(ctx.iCalls.load(), iBefore) << c.szCase;
        log.StopWriteThread();
        // ctx is destroyed before log, as it was declared later, so the callback has to be removed
        // while ctx still exists.
        LogModule_RegisterLogCallBack(&log, 0, nullptr, nullptr);
    }
}

// The first write starts the writer, so a new service per round gives eight threads another chance
// to collide in that start. No line may be refused or lost by a thread that finds the start under
// way.
TEST(LogService, ThreadsRacingToStartTheWriterAllGetTheirLinesIn)
{
    for (int round = 0; round < 20; ++round) {
        CLogService log;
        CLogCapture cap(&log);
        std::atomic<int> iReady{0};
        std::atomic<int> iRefused{0};
        std::vector<std::thread> vec;
        for (int t = 0; t < 8; ++t) {
            vec.emplace_back([&, t] {
                iReady++;
                // A spinning barrier: the threads write only when all eight have arrived, which
                // brings their first writes close together.
                while (iReady.load() < 8) {
                }
                if (!LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, ("racer " + std::to_string(t)).c_str())) {
                    iRefused++;
                }
            });
        }
        for (auto& th : vec) {
            th.join();
        }
        EXPECT_EQ(0, iRefused.load()) << round;
        EXPECT_TRUE(cap.WaitCount(8)) << round;
    }
}

// The header belongs to the service's first output on that channel, not to a run of the writer, so
// the restart in the middle must not print it again. The debugger output is observed on stderr.
TEST(LogService, TheHeaderIsPrintedOnceBeforeTheFirstLineOnTheConsoleAndTheDebugger)
{
    struct {
        const char* szCase;
        int iFd;
        int iKind;
    } const aCases[] = {{"console", STDOUT_FILENO, LOGMODULE_OUTPUT_CONSOLE},
                        {"debugger", STDERR_FILENO, LOGMODULE_OUTPUT_DEBUGGER}};
    for (const auto& c : aCases) {
        CLogService log;
        CFdCapture out(c.iFd);
        LogModule_SetLogFileHeader(&log, std::string(1024, 'h').c_str()); /* too long: ignored */
        LogModule_SetLogFileHeader(&log, "THE HEADER\r\n");
        LogModule_SetLogLevel(&log, ENUM_LOG_LEVEL_ERR);
        LogModule_OpenOutput(&log, c.iKind, nullptr, 0, 0);
        LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, "first");
        LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, "second");
        ASSERT_TRUE(out.WaitFor("second\r\n")) << c.szCase;
        log.StopWriteThread();
        LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, "after a restart");
        ASSERT_TRUE(out.WaitFor("after a restart\r\n")) << c.szCase;
        log.StopWriteThread();
        out.Restore();
        const std::string str = out.Read();
        // Position 0 proves that nothing comes before the header, and the "[" proves that the
        // first line's stamp follows it directly.
        EXPECT_EQ(0u, str.find("THE HEADER\r\n[")) << c.szCase;
        EXPECT_EQ(1u, CountOf(str, "THE HEADER")) << c.szCase;
        EXPECT_EQ(3u, CountOf(str, "][ERR] ")) << c.szCase;
    }
}

// Covers the values accepted and refused by the setters, the results for a null service and the
// clean-up of the directory path.
TEST(LogService, SettersKeepTheirLimits)
{
    CLogService log;
    struct {
        const char* szPrefix;
        const char* szExpect;
    } const aPrefix[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ123", "ABCDEFGHIJKLMNOPQRSTUVWXYZ123"},  /* 29 characters */
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", "ABCDEFGHIJKLMNOPQRSTUVWXYZ123"}, /* 30: refused */
        {"", "SdkLog_"},
        {"ZEPASMS_", "ZEPASMS_"},
    };
    for (const auto& c : aPrefix) {
        LogModule_SetLogFilePrefix(&log, c.szPrefix);
        EXPECT_STREQ(c.szExpect, log.GetLogFilePrefix()) << c.szPrefix;
    }
    struct {
        int iKind;
        BOOL bOpen;
        BOOL bClose;
    } const aKinds[] = {{0, TRUE, TRUE}, {1, TRUE, TRUE}, {2, TRUE, TRUE}, {3, FALSE, FALSE}, {-1, FALSE, FALSE}};
    for (const auto& c : aKinds) {
        EXPECT_EQ(c.bOpen, LogModule_OpenOutput(&log, c.iKind, "/tmp/x", 0, LOGMODULE_FILE_MODE_COVER)) << c.iKind;
        EXPECT_EQ(c.bClose, LogModule_CloseOutput(&log, c.iKind)) << c.iKind;
    }
    EXPECT_FALSE(LogModule_OpenOutput(nullptr, 0, nullptr, 0, 0));
    EXPECT_FALSE(LogModule_CloseOutput(nullptr, 0));
    EXPECT_EQ(-6, LogModule_SetLogLevel(nullptr, 1));
    EXPECT_EQ(-6, LogModule_GetLogLevel(nullptr));
    EXPECT_EQ(nullptr, LogModule_GetLogDir(nullptr));

    // The literal holds two backslashes and a doubled slash. Backslashes become slashes, repeated
    // separators shrink to one and a closing slash is added. A size of 0 selects
    // LOGMODULE_DEFAULT_FILE_SIZE.
    LogModule_OpenOutput(&log, LOGMODULE_OUTPUT_FILE, "/tmp\\\\logs//a", 0, LOGMODULE_FILE_MODE_COVER);
    EXPECT_STREQ("/tmp/logs/a/", LogModule_GetLogDir(&log));
    EXPECT_TRUE(log.IsFileOutput());
    EXPECT_EQ(LOGMODULE_DEFAULT_FILE_SIZE, log.GetMaxFileSize());
    LogModule_CloseOutput(&log, LOGMODULE_OUTPUT_FILE);
    EXPECT_FALSE(log.IsFileOutput());

    char szDir[16] = {0};
    // A buffer of 9 bytes is too small for LOGMODULE_DEFAULT_DIR and makes the call fail, while 16
    // bytes hold it.
    EXPECT_FALSE(LogModule_GetDefaultLogDir(szDir, 9));
    EXPECT_TRUE(LogModule_GetDefaultLogDir(szDir, sizeof(szDir)));
    EXPECT_STREQ(LOGMODULE_DEFAULT_DIR, szDir);
}

/* The writers of the core log, through a started core. */
class CoreLogTest : public ::testing::Test {
protected:
    // A failed assertion here makes gtest skip the test body, so the tests can use m_pLog and
    // m_pCap without checking them.
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        m_pLog = Marlo::CCoreGlobalCtrlBase::GetLogService();
        ASSERT_NE(nullptr, m_pLog);
        m_pCap.reset(new CLogCapture(m_pLog));
    }
    void TearDown() override
    {
        // The capture is attached to the core's log service and must be released before
        // CoreBase_Fini. The tags are cleared so that one test's tags do not affect the next.
        m_pCap.reset();
        CoreBase_ClearLogTag();
        CoreBase_Fini();
    }
    // Borrowed from the core, so it is not deleted here.
    CLogService* m_pLog = nullptr;
    std::unique_ptr<CLogCapture> m_pCap;
};

// Formatted texts have one character less than finished ones: 31 + 990 + 2 gives 1023 bytes.
// LogModule_WriteLogWithPos returns that length, or -1 for a dropped line, and the equal length
// shows that file and line number are not added to the text.
TEST_F(CoreLogTest, FormattedLinesOf990CharactersFitAndOf991AreDropped)
{
    const std::string str990(990, 'f');
    EXPECT_TRUE(LogModule_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", str990.c_str()));
    EXPECT_FALSE(LogModule_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", (str990 + "g").c_str()));
    EXPECT_EQ(1023, LogModule_WriteLogWithPos(ENUM_LOG_LEVEL_DBG, __FILE__, __LINE__, "%s", str990.c_str()));
    EXPECT_EQ(-1, LogModule_WriteLogWithPos(ENUM_LOG_LEVEL_DBG, __FILE__, __LINE__, "%s", (str990 + "g").c_str()));
    EXPECT_TRUE(LogModule_WriteLog(ENUM_LOG_LEVEL_INF, "value[%d] name[%s]", 42, "abc"));
    ASSERT_TRUE(m_pCap->WaitFor("value[42] name[abc]"));
    auto vec = m_pCap->Lines();
    ASSERT_EQ(3u, vec.size());
    EXPECT_EQ(1023u, vec[0].dwLen);
    EXPECT_EQ(1023u, vec[1].dwLen);
    EXPECT_EQ(static_cast<DWORD>(ENUM_LOG_LEVEL_DBG), vec[1].dwLevel);
}

// The "%d" comes in through an argument and must survive, which shows that the formatted text is
// not used as a format string a second time. The write before CoreBase_AddLogTag is refused, so
// exactly one line arrives.
TEST_F(CoreLogTest, TaggedLinesAreWrittenLiterallyAtLevel2OnlyForEnabledTags)
{
    EXPECT_FALSE(LogModule_WriteTagLog(7, "tag seven %d", 1));
    ASSERT_TRUE(CoreBase_AddLogTag(7));
    EXPECT_TRUE(LogModule_WriteTagLog(7, "tag seven %s", "keeps %d as it is"));
    ASSERT_TRUE(m_pCap->WaitFor("tag seven keeps %d as it is"));
    auto vec = m_pCap->Lines();
    ASSERT_EQ(1u, vec.size());
    EXPECT_EQ(static_cast<DWORD>(ENUM_LOG_LEVEL_DBG), vec[0].dwLevel);
}

// Through CoreBase_WriteLog 991 characters still fit, as 31 + 991 + 2 = 1024, and 992 are dropped.
// That leaves four lines: the printed value, the long one, the tagged one and "last".
TEST_F(CoreLogTest, ThePrintersOfTheInterfaceRouteThroughTheCoreLog)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "printer %s[%d]", "value", 5);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", std::string(991, 'p').c_str());
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", std::string(992, 'q').c_str());
    CoreBase_AddLogTag(3);
    CoreBase_WriteTagLog(3, "tagged %d", 3);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "last");
    ASSERT_TRUE(m_pCap->WaitFor("last"));
    auto vec = m_pCap->Lines();
    ASSERT_EQ(4u, vec.size());
    EXPECT_NE(std::string::npos, vec[0].strText.find("printer value[5]"));
    EXPECT_EQ(1024u, vec[1].dwLen);
    EXPECT_NE(std::string::npos, vec[2].strText.find("[DBG] tagged 3"));
    /* Raw lines go only to the file, which is off. */
    EXPECT_FALSE(LogModule_WriteRawLog("raw %d", 1));
}

namespace {
struct HookedLine {
    int iLevel;
    std::string strFile;
    int iLine;
    std::string strText;
};
// Guards g_vecHooked, which the hook fills and the test reads.
std::mutex g_mtxHook;
std::vector<HookedLine> g_vecHooked;
void OnHook(int iLevel, const char* szFile, int iLine, const char* szText)
{
    std::lock_guard<std::mutex> lock(g_mtxHook);
    // A null file name is replaced by an empty string, since a std::string must not be built from
    // a null pointer.
    g_vecHooked.push_back({iLevel, szFile != nullptr ? szFile : "", iLine, szText});
}
} // namespace

// While a hook is set, lines are accepted even with level 0 and no output, and they go to the hook
// instead of the callback. The writes before and after it show that the acceptance depends on the
// hook.
TEST_F(CoreLogTest, TheLogOutputHookTakesTheLinesWhateverTheirLevel)
{
    // Takes away the callback that SetUp registered; m_pCap stays alive to prove at the end that
    // it received nothing.
    LogModule_RegisterLogCallBack(m_pLog, 0, nullptr, nullptr); /* no output, no level */
    LogModule_SetLogLevel(m_pLog, 0);
    EXPECT_FALSE(LogModule_WriteLog(ENUM_LOG_LEVEL_INF, "not taken"));
    GetCoreGlobalCtrl()->SetLogOutputHook(OnHook);
    EXPECT_TRUE(LogModule_WriteLog(ENUM_LOG_LEVEL_INF, "hooked %d", 1));
    const int iLen = LogModule_WriteLogWithPos(ENUM_LOG_LEVEL_ERR, "Source.cpp", 77, "hooked %s", "two");
    GetCoreGlobalCtrl()->SetLogOutputHook(nullptr);
    EXPECT_FALSE(LogModule_WriteLog(ENUM_LOG_LEVEL_INF, "not taken either"));
    std::lock_guard<std::mutex> lock(g_mtxHook);
    ASSERT_EQ(2u, g_vecHooked.size());
    EXPECT_EQ(ENUM_LOG_LEVEL_INF, g_vecHooked[0].iLevel);
    // LogModule_WriteLog takes no position from its caller, so the hook sees a fixed line number.
    EXPECT_EQ(3095, g_vecHooked[0].iLine);
    EXPECT_TRUE(std::regex_match(g_vecHooked[0].strText, g_reLine)) << g_vecHooked[0].strText;
    EXPECT_NE(std::string::npos, g_vecHooked[0].strText.find("[INF] hooked 1\r\n"));
    EXPECT_EQ("Source.cpp", g_vecHooked[1].strFile);
    EXPECT_EQ(77, g_vecHooked[1].iLine);
    // The returned length counts the prefix and the line end: 31 + 10 for "hooked two" + 2 = 43.
    EXPECT_EQ(static_cast<int>(g_vecHooked[1].strText.size()), iLen);
    EXPECT_TRUE(m_pCap->Lines().empty());
}

// Once LogModule_RegisterLogCallBack has returned, the old callback must neither be running nor be
// called again, so its owner may free the user data. Here ctx is declared before log and therefore
// outlives it in any case.
TEST(LogService, RemovingTheCallbackWaitsForACallThatRuns)
{
    struct Ctx {
        std::atomic<bool> bInside{false};
        std::atomic<int> iCalls{0};
    } ctx;
    CLogService log;
    LogModule_RegisterLogCallBack(
        &log, 3,
        [](INTER_LOG_CB_INFO*, void* pUser) {
            Ctx* p = static_cast<Ctx*>(pUser);
            p->bInside = true;
            p->iCalls++;
            // Keeps the call running long enough for the removal to fall inside it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            p->bInside = false;
        },
        &ctx);
    ASSERT_TRUE(LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, "slow"));
    // A second queued line gives the writer something it could wrongly hand to the removed
    // callback.
    LogModule_WriteLogText(&log, ENUM_LOG_LEVEL_ERR, "slower");
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!ctx.bInside.load() && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(ctx.bInside.load());
    EXPECT_TRUE(LogModule_RegisterLogCallBack(&log, 3, nullptr, nullptr));
    // bInside is cleared at the very end of the callback, so false means that the removal waited
    // for the running call.
    EXPECT_FALSE(ctx.bInside.load());
    const int iCalls = ctx.iCalls.load();
    log.StopWriteThread();
    // The stop drains what is left in the queue, and an unchanged count shows that none of it
    // reached the old callback.
    EXPECT_EQ(iCalls, ctx.iCalls.load());
}
