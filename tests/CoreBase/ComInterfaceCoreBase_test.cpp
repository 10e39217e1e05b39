/*
 * Exercises the CoreBase_ interface on a stopped and on a started core: the start count, the last
 * error per thread, memory, log tags, the limits of log lines and the splitting of sends. A
 * CoreLogCapture starts the core for its own scope and collects the written lines, so its place in
 * a test decides which calls see a running core. Tests that expect a stopped core rely on earlier
 * ones having stopped it again. The send tests use real sockets on the loopback address.
 */
#include "ComInterfaceCoreBase.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using zepa_test::CoreLogCapture;

namespace {
// Matches 31 characters: 25 for the bracketed time, 5 for the bracketed level and one space. The
// line length check further down counts on this number.
const std::regex kLinePrefix(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[(ERR|DBG|INF)\] )");

// Returns the text between the prefix and the closing CR LF, or a marker that equals no expected
// text, so a malformed line fails in the caller's comparison.
std::string TextOf(const std::string& strLine)
{
    std::smatch m;
    // The size condition keeps the subtractions below from wrapping around. A 31-character prefix
    // followed by one character would give 32 - 31 - 2, which as an unsigned number is huge.
    if (!std::regex_search(strLine, m, kLinePrefix) || strLine.size() < (size_t)m.length(0) + 2) {
        return "<no prefix>";
    }
    EXPECT_EQ("\r\n", strLine.substr(strLine.size() - 2));
    return strLine.substr(m.length(0), strLine.size() - m.length(0) - 2);
}

// Turns variable arguments into the va_list that the formatter takes. The buffer is passed as a
// reference to an array, so its size is part of the type and a smaller buffer does not compile.
int FormatRaw(char (&szBuf)[COREBASE_RAW_TEXT_BUF], const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    int n = Marlo::FormatRawLogText(szBuf, szFormat, args);
    va_end(args);
    return n;
}
} // namespace

// Starts are counted: after two starts the first stop leaves the core running, the second takes
// the log service away, and a third is refused.
TEST(CoreBaseControl, InitFiniCountsAndVersion)
{
    CoreBase_SetLastError(0);
    EXPECT_EQ(0u, CoreBase_GetVersion());
    EXPECT_EQ(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());
    EXPECT_FALSE(CoreBase_Fini());
    EXPECT_EQ(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());

    ASSERT_TRUE(CoreBase_Init());
    ASSERT_TRUE(CoreBase_Init());
    EXPECT_EQ(0x01010014u, CoreBase_GetVersion());
    EXPECT_NE(nullptr, Marlo::CCoreGlobalCtrlBase::GetLogService());
    EXPECT_TRUE(CoreBase_Fini());
    EXPECT_EQ(0x01010014u, CoreBase_GetVersion());
    EXPECT_TRUE(CoreBase_Fini());
    EXPECT_EQ(nullptr, Marlo::CCoreGlobalCtrlBase::GetLogService());
    EXPECT_EQ(0u, CoreBase_GetVersion());
    EXPECT_FALSE(CoreBase_Fini());
    EXPECT_EQ(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());
}

TEST(CoreBaseLastError, EachThreadKeepsItsOwn)
{
    const int iThreads = 8;
    std::atomic<int> iReady{0};
    std::atomic<int> iWrong{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < iThreads; ++t) {
        // The index is captured by value because the loop changes it while threads are already
        // running. The rest is captured by reference, which holds because all threads are joined
        // before those variables go away.
        vecThreads.emplace_back([&, t] {
            CoreBase_SetLastError(1000 + t);
            CoreBase_SetLastErrorEx(t, -t);
            iReady.fetch_add(1);
            // Holds each thread until all eight have stored their values. With one shared store
            // only the last writer could read back its own, so the other threads would count as
            // wrong.
            while (iReady.load() < iThreads) {
                std::this_thread::yield();
            }
            int a = 0, b = 0;
            CoreBase_GetLastErrorEx(&a, &b);
            if (CoreBase_GetLastError() != 1000 + t || a != t || b != -t) {
                iWrong.fetch_add(1);
            }
        });
    }
    for (auto& th : vecThreads) {
        th.join();
    }
    EXPECT_EQ(0, iWrong.load());

    /* Started or not, the value stays per thread. */
    CoreLogCapture log;
    CoreBase_SetLastError(5);
    // Joined at once, so the other thread has certainly stored its 6 before this thread's 5 is
    // read back.
    std::thread([] { CoreBase_SetLastError(6); }).join();
    EXPECT_EQ(5, CoreBase_GetLastError());
}

TEST(CoreBaseMemory, HeapArraysAndNullFree)
{
    zepa_test::AssertCounter asserts;
    void* p = CoreBase_NewArray(100);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16);
    CoreBase_DelArray(p);
    EXPECT_EQ(0, asserts.Hits());
    CoreBase_DelArray(nullptr);
    // Freeing null is survived but counts as one assertion, while the proper pair of calls above
    // raised none.
    EXPECT_EQ(1, asserts.Hits());

    EXPECT_EQ(nullptr, CoreBase_NewByMemoryPool(-1, 16));
    EXPECT_EQ(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());
    CoreLogCapture log;
    EXPECT_EQ(nullptr, CoreBase_NewByMemoryPool(-1, 16)); /* no pool of that index */
    void* q = CoreBase_NewByMemoryPool(CoreBase_GetMemPoolIndex(0), 16);
    ASSERT_NE(nullptr, q);
    // The block is given back before the capture leaves its scope and stops the core.
    EXPECT_TRUE(CoreBase_DelByMemoryPool(q));
}

TEST(CoreBaseLogTags, AddTwiceTakesOneSlotAndThe33rdIsRefused)
{
    EXPECT_FALSE(CoreBase_AddLogTag(5)) << "refused before the core's mutexes exist";
    {
        CoreLogCapture log;
        ASSERT_TRUE(log.Started());
        EXPECT_FALSE(CoreBase_HasLogTag(5));
        EXPECT_FALSE(CoreBase_AddLogTag(0));
        EXPECT_TRUE(CoreBase_AddLogTag(5));
        EXPECT_TRUE(CoreBase_AddLogTag(5));
        EXPECT_TRUE(CoreBase_HasLogTag(5));
        // Adds 100 to 130, which is 31 tags. Together with tag 5, which took one slot although it
        // was added twice, this fills 32, so 200 below finds no room until 5 is removed.
        for (int iTag = 100; iTag < 131; ++iTag) {
            EXPECT_TRUE(CoreBase_AddLogTag(iTag)) << iTag;
        }
        EXPECT_FALSE(CoreBase_AddLogTag(200)) << "33rd distinct tag";
        EXPECT_FALSE(CoreBase_HasLogTag(200));
        EXPECT_TRUE(CoreBase_RemoveLogTag(5));
        EXPECT_FALSE(CoreBase_HasLogTag(5));
        EXPECT_TRUE(CoreBase_AddLogTag(200));

        /* Tagged lines go out at DBG only for enabled tags, with the text formatted once. */
        log.Clear();
        CoreBase_WriteTagLog(200, "tagged %d", 7);
        CoreBase_WriteTagLog(201, "hidden %d", 8);
        auto vecLines = log.Lines();
        ASSERT_EQ(1u, vecLines.size());
        EXPECT_NE(std::string::npos, vecLines[0].find("][DBG] tagged 7\r\n"));
        EXPECT_FALSE(CoreBase_HasLogTag(0));
    }
    {
        CoreLogCapture log;
        EXPECT_FALSE(CoreBase_HasLogTag(200)) << "the list is empty after a stop and a start";
        EXPECT_TRUE(CoreBase_ClearLogTag());
    }
    EXPECT_FALSE(CoreBase_ClearLogTag());
}

TEST(CoreBaseWriteLog, LineLimitsAndLevels)
{
    CoreLogCapture log(ENUM_LOG_LEVEL_DBG);
    ASSERT_TRUE(log.Started());
    struct Case {
        size_t uLen;
        BOOL bWritten;
    };
    // The limit lies at 991 characters: 31 of prefix, 991 of text and 2 for CR LF make 1024. A
    // longer text is dropped as a whole, not cut.
    const Case cases[] = {{1, TRUE}, {991, TRUE}, {992, FALSE}, {1100, FALSE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uLen);
        log.Clear();
        std::string strText(c.uLen, 'x');
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", strText.c_str());
        auto vecLines = log.Lines();
        if (c.bWritten) {
            ASSERT_EQ(1u, vecLines.size());
            EXPECT_EQ(31u + c.uLen + 2, vecLines[0].size());
            EXPECT_EQ(strText, TextOf(vecLines[0]));
        } else {
            EXPECT_TRUE(vecLines.empty());
        }
    }
    log.Clear();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "debug %s", "line");
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "info line");
    CoreBase_WriteLogWithPos(ENUM_LOG_LEVEL_ERR, "file.cpp", 12, "with pos %d", 3);
    CoreBase_WriteLogText(ENUM_LOG_LEVEL_ERR, nullptr, 0, "text %d unchanged");
    auto vecLines = log.Lines();
    // Four calls but three lines: with the level set to DBG, the INF line is not written.
    ASSERT_EQ(3u, vecLines.size());
    EXPECT_EQ("debug line", TextOf(vecLines[0]));
    EXPECT_NE(std::string::npos, vecLines[0].find("][DBG] "));
    EXPECT_EQ("with pos 3", TextOf(vecLines[1]));
    EXPECT_EQ("text %d unchanged", TextOf(vecLines[2]));
}

TEST(CoreBaseWriteRawLog, CutAt1021AndCrLfOnlyAfterAFittingText)
{
    struct Case {
        size_t uLen;
        size_t uOut;
        BOOL bCrLf;
    };
    // A single character gets no line end, 2 become 4, and 1021 become 1023. From 1022 on the text
    // is cut to 1021 and the line end is left out.
    const Case cases[] = {{1, 1, FALSE}, {2, 4, TRUE}, {1021, 1023, TRUE}, {1022, 1021, FALSE}, {1100, 1021, FALSE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uLen);
        char szBuf[COREBASE_RAW_TEXT_BUF];
        std::string strText(c.uLen, 'r');
        // The result is the length of the full text, even when the buffer received only a part of
        // it.
        EXPECT_EQ((int)c.uLen, FormatRaw(szBuf, "%s", strText.c_str()));
        std::string strOut(szBuf);
        EXPECT_EQ(c.uOut, strOut.size());
        EXPECT_EQ(c.bCrLf, strOut.size() >= 2 && strOut.substr(strOut.size() - 2) == "\r\n");
    }
}

namespace {
/* A UDP pair on 127.0.0.1: each send of the sender is one datagram at the receiver. */
struct UdpPair {
    VDL_SOCKET sRecv = VDL_INVALID_SOCKET;
    VDL_SOCKET sSend = VDL_INVALID_SOCKET;
    UdpPair()
    {
        VDL_SOCKADDR stAddr;
        sRecv = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_DGRAM, 0);
        // Port 0 lets the system pick a free port. It is read back after the bind, so that the
        // sender can be connected to it.
        VDL_MakeAddrByString(VDL_AF_INET, "127.0.0.1", 0, &stAddr);
        VDL_SetBuffSize(sRecv, 0, 1 << 20);
        VDL_Bind(sRecv, &stAddr);
        VDL_GetAddrBySockFd(sRecv, &stAddr, 0);
        sSend = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_DGRAM, 0);
        VDL_ConnectWithTimeOut(sSend, &stAddr, 1000);
    }
    ~UdpPair()
    {
        VDL_CloseSocket(sSend);
        VDL_CloseSocket(sRecv);
    }
    /* The sizes of the datagrams that arrive within iWaitMs of each other. */
    std::vector<int> Received(int iWaitMs)
    {
        std::vector<int> vec;
        char buf[4096];
        // The wait starts anew for each datagram, so the loop ends only after iWaitMs without an
        // arrival. The buffer is larger than a 1460-byte chunk, so the sizes are not cut short.
        while (VDL_WaitSocket(sRecv, VDL_POLL_READ, iWaitMs) > 0) {
            int n = VDL_Recv(sRecv, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            vec.push_back(n);
        }
        return vec;
    }
};
} // namespace

TEST(CoreBaseSplittingSend, SendsChunksOf1460)
{
    UdpPair pair;
    ASSERT_NE(VDL_INVALID_SOCKET, pair.sRecv);
    ASSERT_NE(VDL_INVALID_SOCKET, pair.sSend);
    std::vector<char> vecData(3000, 'd');
    struct Case {
        int iLen;
        int iTimeOut;
        int iResult;
        std::vector<int> vecChunks;
    };
    // With a timeout of -1 or 1000 everything is sent, 3000 bytes as 1460 + 1460 + 80. With 0 or
    // -5 nothing is sent and the result is 0, not an error.
    const Case cases[] = {
        {3000, -1, 3000, {1460, 1460, 80}},
        {3000, 1000, 3000, {1460, 1460, 80}},
        {1460, -1, 1460, {1460}},
        {10, 1000, 10, {10}},
        {3000, 0, 0, {}},
        {3000, -5, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iLen);
        SCOPED_TRACE(c.iTimeOut);
        EXPECT_EQ(c.iResult, CoreBase_SplittingSendWithTimeout(pair.sSend, vecData.data(), c.iLen, c.iTimeOut));
        // Where nothing should arrive the whole wait always passes, so a shorter one is used.
        EXPECT_EQ(c.vecChunks, pair.Received(c.vecChunks.empty() ? 50 : 200));
    }
}

TEST(CoreBaseSplittingSend, RefusesBadArgumentsAndReportsSendErrors)
{
    char buf[8] = {0};
    EXPECT_EQ(-1, CoreBase_SplittingSendWithTimeout(VDL_INVALID_SOCKET, buf, 8, -1));
    EXPECT_EQ(-1, CoreBase_SplittingSendWithTimeout(3, nullptr, 8, -1));
    EXPECT_EQ(-1, CoreBase_SplittingSendWithTimeout(3, buf, 0, -1));

    /* A TCP link whose sending side is shut down fails at once with error 8. */
    VDL_SOCKADDR stAddr;
    VDL_SOCKET sListen = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_STREAM, 0);
    ASSERT_NE(VDL_INVALID_SOCKET, sListen);
    VDL_MakeAddrByString(VDL_AF_INET, "127.0.0.1", 0, &stAddr);
    ASSERT_EQ(0, VDL_Bind(sListen, &stAddr));
    ASSERT_EQ(0, VDL_Listen(sListen, 1));
    VDL_GetAddrBySockFd(sListen, &stAddr, 0);
    VDL_SOCKET sClient = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_STREAM, 0);
    // Succeeds before the accept below, because the system completes the connection in the listen
    // queue.
    ASSERT_EQ(0, VDL_ConnectWithTimeOut(sClient, &stAddr, 1000));
    VDL_SOCKET sPeer = VDL_Accept(sListen, nullptr, 1000);
    ASSERT_NE(VDL_INVALID_SOCKET, sPeer);
    VDL_ShutDown(sClient, VDL_SHUT_WR);
    std::vector<char> vecData(3000, 'e');
    CoreBase_SetLastError(0);
    EXPECT_EQ(-1, CoreBase_SplittingSendWithTimeout(sClient, vecData.data(), 3000, 1000));
    EXPECT_EQ(NET_LUM_NETWORK_SEND_ERROR, CoreBase_GetLastError());
    // The peer stays open until the send has been judged, so the error comes from the shut down
    // sending side and not from a closed peer.
    VDL_CloseSocket(sPeer);
    VDL_CloseSocket(sClient);
    VDL_CloseSocket(sListen);
}
