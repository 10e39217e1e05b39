// The completion queue against real TCP connections on 127.0.0.1.
#include "VDL_AsyncIO.h"

#include "LoopbackSockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace loopback;

namespace {

// The three arguments a routine was called with, kept as a record so that a test can check them on
// its own thread after the routine has returned.
struct Completion {
    DWORD dwError;
    DWORD dwBytes;
    UINT64 u64User;
};

// Collects completions; routines are plain functions, so the collector is reached through a global.
class Collector {
public:
    // Runs inside a completion routine while the test thread may be waiting or copying, so the
    // append is made under the mutex. It wakes every waiter, and each one tests the size against
    // its own target.
    void Add(DWORD e, DWORD b, UINT64 u)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vec.push_back({e, b, u});
        m_cv.notify_all();
    }
    // Waits until at least n completions have been collected since the collector was made, not
    // since the last call. If they are already there it returns at once; after iMs it gives up and
    // returns false. Because the test is "at least", a surplus completion passes here and has to
    // be caught by a separate size or count check.
    bool WaitCount(size_t n, int iMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_vec.size() >= n; });
    }
    // Returns a copy taken under the mutex, so a caller can loop over it or index it while further
    // routines still add entries. An index is valid only once WaitCount has confirmed that many
    // entries.
    std::vector<Completion> Get()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vec;
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<Completion> m_vec;
};

// Must point to a live collector whenever Record can run, so it is set before a queue is created
// and cleared only after that queue is destroyed.
Collector* g_pCollector = nullptr;
// A routine receives only the error, the byte count and one user number, with no room for an
// object pointer, hence the detour through the global.
void Record(DWORD e, DWORD b, UINT64 u)
{
    g_pCollector->Add(e, b, u);
}

// Gives each test a queue, a connected TCP pair and a collector. m_fd[0] is the end bound to the
// queue and driven by posted requests; m_fd[1] is the peer, which the tests drive with ordinary
// blocking socket calls.
class AsyncIOTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs. That is why the
    // members start as null and -1 and are checked before they are released.
    void SetUp() override
    {
        g_pCollector = &m_collector;
        m_hQueue = VDL_AsyncIO_CreateQueueEx_New(8, 0);
        ASSERT_NE(nullptr, m_hQueue);
        ASSERT_TRUE(TcpPair(m_fd));
        ASSERT_EQ(0, VDL_AsyncIO_BindIOHandleToQueueEx(m_fd[0], m_hQueue));
    }
    // The order matters: destroying the queue completes what is still pending, and those routines
    // may call Record, so the collector pointer is cleared last. The sockets are closed only once
    // the queue no longer works on them.
    void TearDown() override
    {
        // A test that destroyed the queue itself sets the handle to null, which keeps it from
        // being destroyed twice.
        if (m_hQueue != nullptr) {
            EXPECT_EQ(0, VDL_AsyncIO_DestroyQueueEx(m_hQueue));
        }
        for (int fd : m_fd) {
            if (fd >= 0) {
                close(fd);
            }
        }
        g_pCollector = nullptr;
    }

    Collector m_collector;
    VDL_ASYNCIO_QUEUE m_hQueue = nullptr;
    // -1 means "not open". A test that closes an end early has to put -1 back, or TearDown would
    // close a number that may by then belong to another descriptor.
    int m_fd[2] = {-1, -1};
};

TEST_F(AsyncIOTest, ReceiveCompletesWithTheBytesThatArrived)
{
    char buf[64];
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(0, VDL_AsyncIO_RecvEx(m_hQueue, m_fd[0], buf, sizeof(buf), 0x1234, Record));
    // Nothing has been sent yet, so 20 ms is the time given for a premature completion to show up.
    usleep(20000);
    EXPECT_TRUE(m_collector.Get().empty()) << "completed before any data";
    ASSERT_EQ(5, send(m_fd[1], "hello", 5, 0));
    ASSERT_TRUE(m_collector.WaitCount(1));
    Completion c = m_collector.Get()[0];
    EXPECT_EQ(0u, c.dwError);
    EXPECT_EQ(5u, c.dwBytes);
    EXPECT_EQ(0x1234u, c.u64User);
    EXPECT_EQ(std::string("hello"), std::string(buf, 5));
}

TEST_F(AsyncIOTest, SendDataIsCopiedAndKeepsItsOrder)
{
    // Many sends posted back to back from one reused buffer; the peer must see every original chunk in order.
    const int kChunks = 200;
    const int kChunk = 5000;
    std::vector<char> buf(kChunk);
    std::string expect;
    for (int i = 0; i < kChunks; ++i) {
        // The letter changes with each chunk and repeats after 26: chunk 0 is all 'A', chunk 27
        // all 'B'. Swapped neighbours or a lost chunk therefore change the received text.
        memset(buf.data(), 'A' + (i % 26), buf.size());
        expect.append(buf.data(), buf.size());
        ASSERT_EQ(0, VDL_AsyncIO_SendEx(m_hQueue, m_fd[0], buf.data(), (DWORD)buf.size(), (UINT64)i, Record));
        // '#' is not among the letters used, so a send that still read from the caller's buffer
        // after the post returned would leave visible marks in the received stream.
        memset(buf.data(), '#', buf.size()); // the caller reuses its buffer at once
    }
    std::string got;
    char tmp[65536];
    // TCP keeps no chunk borders: one recv may return part of a chunk or several at once. The loop
    // therefore collects until the total, 200 * 5000 = 1,000,000 bytes, is there and compares the
    // joined text.
    while (got.size() < expect.size()) {
        ssize_t n = recv(m_fd[1], tmp, sizeof(tmp), 0);
        ASSERT_GT(n, 0);
        got.append(tmp, (size_t)n);
    }
    EXPECT_TRUE(got == expect);
    ASSERT_TRUE(m_collector.WaitCount(kChunks));
    // Each completion must report its whole chunk of 5000 bytes, however many partial writes it
    // took. The order of the completions themselves is not checked, only that of the bytes.
    for (const Completion& c : m_collector.Get()) {
        EXPECT_EQ(0u, c.dwError);
        EXPECT_EQ((DWORD)kChunk, c.dwBytes);
    }
}

TEST_F(AsyncIOTest, LargeSendWaitsForASlowReader)
{
    // With both socket buffers kept small, the kernel cannot take in the 4 MiB send while nobody
    // reads, so the request has to stay pending and be continued piece by piece.
    int iSmall = 65536;
    setsockopt(m_fd[0], SOL_SOCKET, SO_SNDBUF, &iSmall, sizeof(iSmall));
    setsockopt(m_fd[1], SOL_SOCKET, SO_RCVBUF, &iSmall, sizeof(iSmall));
    std::vector<char> big(4 * 1024 * 1024);
    for (size_t i = 0; i < big.size(); ++i) {
        // Neighbouring bytes differ and the pattern repeats only every 256 bytes: it starts 7,
        // 138, 13. A piece resent or skipped at a partial write would normally shift it and break
        // the comparison.
        big[i] = (char)(i * 131 + 7);
    }
    ASSERT_EQ(0, VDL_AsyncIO_SendEx(m_hQueue, m_fd[0], big.data(), (DWORD)big.size(), 7, Record));
    // The peer has read nothing yet. A completion within these 50 ms would mean that the send was
    // reported done before all its bytes had been handed to the socket.
    usleep(50000);
    EXPECT_TRUE(m_collector.Get().empty()) << "the send cannot be done before the reader drained it";
    std::vector<char> got;
    char tmp[8192];
    while (got.size() < big.size()) {
        ssize_t n = recv(m_fd[1], tmp, sizeof(tmp), 0);
        ASSERT_GT(n, 0);
        got.insert(got.end(), tmp, tmp + n);
    }
    EXPECT_TRUE(got == big);
    ASSERT_TRUE(m_collector.WaitCount(1));
    EXPECT_EQ(0u, m_collector.Get()[0].dwError);
    // One send gives one completion with the full length, although the data left in many parts.
    EXPECT_EQ((DWORD)big.size(), m_collector.Get()[0].dwBytes);
}

TEST_F(AsyncIOTest, PeerEndsTheStream)
{
    // Both rows end a pending receive with zero bytes; the error code is what tells them apart: 0
    // for an orderly close, VDL_ECONNRESET for a reset.
    struct Case {
        const char* szName;
        bool bReset;
        DWORD dwError;
    };
    const Case cases[] = {{"graceful close", false, 0}, {"reset", true, VDL_ECONNRESET}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        // The first row leaves the peer at -1, so the second row needs a new pair. The old socket
        // is unbound before it is closed because TcpPair may get the same descriptor number again,
        // and binding a number that is still bound is refused.
        if (m_fd[1] < 0) {
            VDL_AsyncIO_UnBindIOHandleEx(m_fd[0], m_hQueue);
            close(m_fd[0]);
            ASSERT_TRUE(TcpPair(m_fd));
            ASSERT_EQ(0, VDL_AsyncIO_BindIOHandleToQueueEx(m_fd[0], m_hQueue));
        }
        // The collector is not emptied between rows. The second row starts with one entry, waits
        // for two and looks at index 1.
        size_t nBefore = m_collector.Get().size();
        char buf[64];
        ASSERT_EQ(0, VDL_AsyncIO_RecvEx(m_hQueue, m_fd[0], buf, sizeof(buf), 1, Record));
        // Gives the receive time to become pending, so that the close or reset hits a waiting
        // request.
        usleep(10000);
        if (c.bReset) {
            ResetClose(m_fd[1]);
        } else {
            close(m_fd[1]);
        }
        // Marks the peer as gone, both for the next row's check and for TearDown.
        m_fd[1] = -1;
        ASSERT_TRUE(m_collector.WaitCount(nBefore + 1));
        Completion got = m_collector.Get()[nBefore];
        EXPECT_EQ(c.dwError, got.dwError);
        EXPECT_EQ(0u, got.dwBytes);
    }
}

TEST_F(AsyncIOTest, SendToAResetPeerFails)
{
    ResetClose(m_fd[1]);
    m_fd[1] = -1;
    // Leaves time for the reset to arrive, so that the send meets a connection that is already
    // broken.
    usleep(10000);
    char buf[1024] = {0};
    // Posting still succeeds on the broken connection. The failure is reported through the
    // routine, so a caller has to handle both the return value and the completion.
    ASSERT_EQ(0, VDL_AsyncIO_SendEx(m_hQueue, m_fd[0], buf, sizeof(buf), 9, Record));
    ASSERT_TRUE(m_collector.WaitCount(1));
    EXPECT_EQ((DWORD)VDL_ECONNRESET, m_collector.Get()[0].dwError);
}

// Covers the handover of a socket: after the unbind, the queue must neither write to the posted
// buffers nor take bytes from the socket, and every pending receive must still get its completion.
TEST_F(AsyncIOTest, UnbindAbortsPendingAndNeverTouchesTheBuffer)
{
    std::vector<char> buf(256, 'x');
    ASSERT_EQ(0, VDL_AsyncIO_RecvEx(m_hQueue, m_fd[0], buf.data(), (DWORD)buf.size(), 11, Record));
    ASSERT_EQ(0, VDL_AsyncIO_RecvEx(m_hQueue, m_fd[0], buf.data(), (DWORD)buf.size(), 12, Record));
    ASSERT_EQ(0, VDL_AsyncIO_UnBindIOHandleEx(m_fd[0], m_hQueue));
    ASSERT_EQ(3, send(m_fd[1], "abc", 3, 0)); // data after the unbind stays in the socket
    // The aborted completions are waited for, so this test does not require that they have run by
    // the time the unbind returns.
    ASSERT_TRUE(m_collector.WaitCount(2));
    for (const Completion& c : m_collector.Get()) {
        EXPECT_EQ((DWORD)VDL_EABORTED, c.dwError);
        EXPECT_EQ(0u, c.dwBytes);
    }
    usleep(20000);
    // The buffer was filled with 'x' beforehand; if either aborted receive had still picked up
    // "abc", three of its bytes would have changed.
    EXPECT_EQ(std::vector<char>(256, 'x'), buf);
    char tmp[8];
    EXPECT_EQ(3, recv(m_fd[0], tmp, sizeof(tmp), 0)) << "the bytes are still there for the socket's next owner";
    EXPECT_EQ(-1, VDL_AsyncIO_RecvEx(m_hQueue, m_fd[0], buf.data(), 1, 13, Record)) << "posting after unbind";
    // A second unbind is refused too, since the socket is no longer known to the queue.
    EXPECT_EQ(-1, VDL_AsyncIO_UnBindIOHandleEx(m_fd[0], m_hQueue));
}

TEST_F(AsyncIOTest, DestroyCompletesEverythingBeforeItReturns)
{
    char buf[3][32];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, VDL_AsyncIO_RecvEx(m_hQueue, m_fd[0], buf[i], sizeof(buf[i]), (UINT64)i, Record));
    }
    ASSERT_EQ(0, VDL_AsyncIO_DestroyQueueEx(m_hQueue));
    // Tells TearDown that the queue is already gone.
    m_hQueue = nullptr;
    // There is deliberately no WaitCount here: all three routines must have run by the time the
    // destroy call returned, which is what lets a caller free buffers and context right after it.
    std::vector<Completion> got = m_collector.Get();
    ASSERT_EQ(3u, got.size());
    for (const Completion& c : got) {
        EXPECT_EQ((DWORD)VDL_EABORTED, c.dwError);
    }
}

// Every routine counts once, whichever worker ran it and whether it came from an event or was aborted.
TEST(AsyncIOQueue, CompletedCountsEveryRoutineOnce)
{
    // This test does not use the fixture, so it sets up and clears the collector global itself.
    Collector collector;
    g_pCollector = &collector;
    VDL_ASYNCIO_QUEUE hQueue = VDL_AsyncIO_CreateQueueEx_New(8, 0);
    ASSERT_NE(nullptr, hQueue);
    const int kPairs = 12;
    std::vector<std::array<int, 2>> vecPairs(kPairs);
    // Two buffers per pair: entries 0 to 11 serve the receives that get data, 12 to 23 those that
    // are aborted, so no buffer is shared between the rounds.
    std::vector<std::array<char, 8>> vecBufs(kPairs * 2);
    for (int i = 0; i < kPairs; ++i) {
        ASSERT_TRUE(TcpPair(vecPairs[i].data()));
        ASSERT_EQ(0, VDL_AsyncIO_BindIOHandleToQueueEx(vecPairs[i][0], hQueue));
        ASSERT_EQ(0, VDL_AsyncIO_RecvEx(hQueue, vecPairs[i][0], vecBufs[i].data(), 8, (UINT64)i, Record));
        ASSERT_EQ(1, send(vecPairs[i][1], "x", 1, 0));
    }
    // All first receives must be finished before the second round, otherwise an unbind could abort
    // one of them and the split between delivered and aborted would no longer be 12 to 12.
    ASSERT_TRUE(collector.WaitCount(kPairs));
    for (int i = 0; i < kPairs; ++i) {
        // No data is left for this receive, so it is still pending when the unbind on the next
        // line aborts it. Together with the first round this makes 12 + 12 = 24 routines.
        ASSERT_EQ(0, VDL_AsyncIO_RecvEx(hQueue, vecPairs[i][0], vecBufs[kPairs + i].data(), 8, 0, Record));
        ASSERT_EQ(0, VDL_AsyncIO_UnBindIOHandleEx(vecPairs[i][0], hQueue));
    }
    ASSERT_TRUE(collector.WaitCount(2 * kPairs));
    // a routine counts once it returned: wait for the last count, then make sure nothing counted twice
    VDL_ASYNCIO_STAT st{};
    // Polls for up to five seconds (500 * 10 ms). The collector can already hold an entry whose
    // routine has not yet returned, so the statistic may lag behind WaitCount.
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(0, VDL_AsyncIO_GetStat(hQueue, &st));
        if (st.u64Completed >= 2u * kPairs) {
            break;
        }
        usleep(10000);
    }
    // The loop stops as soon as 24 is reached. The extra wait and the new reading show a count
    // that goes on rising, and the check after it demands exactly 24.
    usleep(20000);
    ASSERT_EQ(0, VDL_AsyncIO_GetStat(hQueue, &st));
    EXPECT_EQ(2u * kPairs, st.u64Completed);
    size_t nAborted = 0;
    for (const Completion& c : collector.Get()) {
        nAborted += c.dwError == (DWORD)VDL_EABORTED ? 1 : 0;
    }
    EXPECT_EQ((size_t)kPairs, nAborted);
    EXPECT_EQ(0, VDL_AsyncIO_DestroyQueueEx(hQueue));
    for (auto& pair : vecPairs) {
        close(pair[0]);
        close(pair[1]);
    }
    g_pCollector = nullptr;
}

// Bad requests are turned down by the return value of the call itself: -1 for binds and posts, a
// null handle for a queue with no workers allowed.
TEST_F(AsyncIOTest, BindAndPostRefusals)
{
    EXPECT_EQ(-1, VDL_AsyncIO_BindIOHandleToQueueEx(m_fd[0], m_hQueue)) << "bound twice";
    // A null buffer alone is allowed for a receive, so the refusal here comes from the socket not
    // being bound. For the send on the next line, a null buffer with a length of 4 is itself the
    // reason.
    EXPECT_EQ(-1, VDL_AsyncIO_RecvEx(m_hQueue, m_fd[1], nullptr, 4, 0, Record)) << "not bound";
    EXPECT_EQ(-1, VDL_AsyncIO_SendEx(m_hQueue, m_fd[0], nullptr, 4, 0, Record));
    EXPECT_EQ(-1, VDL_AsyncIO_BindIOHandleToQueueEx(-1, m_hQueue));
    EXPECT_EQ(nullptr, VDL_AsyncIO_CreateQueueEx_New(0, 0));
}

TEST_F(AsyncIOTest, ReceiveWithoutBufferDropsTheBytes)
{
    // The length still acts as an upper limit without a buffer: up to 100 bytes may be taken, and
    // the completion tells how many were, here 7.
    ASSERT_EQ(0, VDL_AsyncIO_RecvEx(m_hQueue, m_fd[0], nullptr, 100, 5, Record));
    ASSERT_EQ(7, send(m_fd[1], "1234567", 7, 0));
    ASSERT_TRUE(m_collector.WaitCount(1));
    EXPECT_EQ(0u, m_collector.Get()[0].dwError);
    EXPECT_EQ(7u, m_collector.Get()[0].dwBytes);
}

TEST_F(AsyncIOTest, ConnectReportsItsResult)
{
    WORD wPort;
    int l = Listener(&wPort);
    WORD wClosed;
    int lClosed = Listener(&wClosed);
    // Listening and then closing yields a real port number on which a connection attempt is
    // refused.
    close(lClosed); // nobody listens there now
    struct Case {
        WORD wPort;
        DWORD dwError;
    };
    const Case cases[] = {{wPort, 0}, {wClosed, VDL_ECONNREFUSED}};
    // Counts the completions expected so far. The successful row uses two, for the connect and the
    // send, so the refused connect is the third and sits at index 2.
    size_t n = 0;
    for (const Case& c : cases) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(0, VDL_AsyncIO_BindIOHandleToQueueEx(s, m_hQueue));
        VDL_SOCKADDR st = Addr(c.wPort);
        // As with a send, the post succeeds in both rows; whether the connection came about is
        // told only by the completion.
        ASSERT_EQ(0, VDL_AsyncIO_ConnectEx(m_hQueue, s, &st, 77, Record));
        ASSERT_TRUE(m_collector.WaitCount(++n));
        EXPECT_EQ(c.dwError, m_collector.Get()[n - 1].dwError) << "port " << c.wPort;
        if (c.dwError == 0) {
            // a send posted after the connect goes out on the connected socket
            ASSERT_EQ(0, VDL_AsyncIO_SendEx(m_hQueue, s, "ok", 2, 78, Record));
            // The kernel finishes the handshake for a listening socket by itself, so the connect
            // can complete before this accept is reached.
            int a = accept(l, nullptr, nullptr);
            char tmp[2];
            // MSG_WAITALL makes recv wait for both bytes even if they arrive separately.
            EXPECT_EQ(2, recv(a, tmp, 2, MSG_WAITALL));
            close(a);
            ASSERT_TRUE(m_collector.WaitCount(++n));
        }
        VDL_AsyncIO_UnBindIOHandleEx(s, m_hQueue);
        close(s);
    }
    close(l);
}

// Counts routines that have started and is not lowered when they return. While the release flag is
// off it equals the number of occupied workers; afterwards it goes on up to the number of all
// routines run.
std::atomic<int> g_nBlocked{0};
std::atomic<bool> g_bRelease{false};
// Holds its worker until the test sets the flag, which makes the number of workers visible as the
// number of routines started at the same time.
void BlockingRoutine(DWORD, DWORD, UINT64)
{
    g_nBlocked.fetch_add(1);
    while (!g_bRelease.load()) {
        usleep(1000);
    }
}

TEST(AsyncIOQueue, WorkersGrowUpToTheLimitOnly)
{
    const DWORD kMax = 3;
    g_nBlocked = 0;
    g_bRelease = false;
    VDL_ASYNCIO_QUEUE hQueue = VDL_AsyncIO_CreateQueueEx_New(kMax, 0x18000);
    ASSERT_NE(nullptr, hQueue);
    // Twice as many ready sockets as workers allowed, so three receives have to wait while the
    // first three routines are held.
    const int kLinks = 6;
    int fds[kLinks][2];
    char buf[kLinks][8];
    for (int i = 0; i < kLinks; ++i) {
        ASSERT_TRUE(TcpPair(fds[i]));
        ASSERT_EQ(0, VDL_AsyncIO_BindIOHandleToQueueEx(fds[i][0], hQueue));
        ASSERT_EQ(0, VDL_AsyncIO_RecvEx(hQueue, fds[i][0], buf[i], sizeof(buf[i]), (UINT64)i, BlockingRoutine));
        ASSERT_EQ(1, send(fds[i][1], "x", 1, 0));
    }
    // Waits up to one second for the third worker. The pause after the loop then gives a surplus
    // worker time to start, which would push the count above 3.
    for (int i = 0; i < 200 && g_nBlocked.load() < (int)kMax; ++i) {
        usleep(5000);
    }
    usleep(50000);
    VDL_ASYNCIO_STAT st{};
    ASSERT_EQ(0, VDL_AsyncIO_GetStat(hQueue, &st));
    EXPECT_EQ(kMax, st.dwThreads);
    EXPECT_EQ((int)kMax, g_nBlocked.load()) << "every worker is busy; the rest wait";
    // The held routines return and their workers take the three waiting receives. Those find the
    // flag already set and return at once, bringing the count to 6.
    g_bRelease = true;
    for (int i = 0; i < 400 && g_nBlocked.load() < kLinks; ++i) {
        usleep(5000);
    }
    EXPECT_EQ(kLinks, g_nBlocked.load());
    for (int i = 0; i < kLinks; ++i) {
        VDL_AsyncIO_UnBindIOHandleEx(fds[i][0], hQueue);
        close(fds[i][0]);
        close(fds[i][1]);
    }
    EXPECT_EQ(0, VDL_AsyncIO_DestroyQueueEx(hQueue));
}

// The watcher's looks cost a wake-up each: few while every worker waits, frequent while one is busy, and
// a worker stuck after a quiet spell is still noticed (a worker is added that serves the next socket).
UINT64 LooksOver(VDL_ASYNCIO_QUEUE hQueue, int iMs)
{
    VDL_ASYNCIO_STAT st0{};
    VDL_ASYNCIO_STAT st1{};
    VDL_AsyncIO_GetStat(hQueue, &st0);
    usleep((useconds_t)iMs * 1000);
    VDL_AsyncIO_GetStat(hQueue, &st1);
    // The counter only adds up, so the looks within the period are the difference of two readings.
    // For iMs = 600 the readings are 600,000 microseconds apart.
    return st1.u64Looks - st0.u64Looks;
}

TEST(AsyncIOQueue, WatcherLooksOftenOnlyWhileAWorkerIsBusy)
{
    const DWORD kMax = 4; // one shard: three workers at the start, room for a fourth
    g_nBlocked = 0;
    g_bRelease = false;
    VDL_ASYNCIO_QUEUE hQueue = VDL_AsyncIO_CreateQueueEx_New(kMax, 0x18000);
    ASSERT_NE(nullptr, hQueue);
    usleep(200000); // a quiet spell: the look interval grows to its longest
    // at the short interval 600 ms would take about 120 looks
    EXPECT_LE(LooksOver(hQueue, 600), 30u) << "every worker waits";

    const int kLinks = 4;
    int fds[kLinks][2];
    char buf[kLinks][8];
    for (int i = 0; i < kLinks; ++i) {
        ASSERT_TRUE(TcpPair(fds[i]));
        ASSERT_EQ(0, VDL_AsyncIO_BindIOHandleToQueueEx(fds[i][0], hQueue));
        ASSERT_EQ(0, VDL_AsyncIO_RecvEx(hQueue, fds[i][0], buf[i], sizeof(buf[i]), (UINT64)i, BlockingRoutine));
    }
    // Only three of the four sockets get data, one for each starting worker. The fourth receive
    // stays posted until all three are known to be held.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(1, send(fds[i][1], "x", 1, 0));
    }
    for (int i = 0; i < 400 && g_nBlocked.load() < 3; ++i) {
        usleep(5000);
    }
    ASSERT_EQ(3, g_nBlocked.load()) << "the three first workers are blocked";
    // the fourth receive needs the worker the watcher adds for the stuck ones
    ASSERT_EQ(1, send(fds[3][1], "x", 1, 0));
    // The three workers cannot serve the fourth socket, so the count reaches 4 only if another
    // worker is added within the five seconds allowed here.
    for (int i = 0; i < 1000 && g_nBlocked.load() < kLinks; ++i) {
        usleep(5000);
    }
    EXPECT_EQ(kLinks, g_nBlocked.load()) << "a stuck worker after a quiet spell is noticed";
    EXPECT_GE(LooksOver(hQueue, 300), 15u) << "a worker is busy: the short interval";
    // The routines loop until this is set, so it has to come before the queue is destroyed;
    // otherwise the workers would still be held inside them.
    g_bRelease = true;
    for (int i = 0; i < kLinks; ++i) {
        VDL_AsyncIO_UnBindIOHandleEx(fds[i][0], hQueue);
        close(fds[i][0]);
        close(fds[i][1]);
    }
    EXPECT_EQ(0, VDL_AsyncIO_DestroyQueueEx(hQueue));
}

// Workers stuck in their routines get a helper whether they sleep there or compute; a worker that only
// waits for a processor gets one later (after a few looks), so the computing row takes a little longer.
std::atomic<int> g_nHeld{0};
std::atomic<bool> g_bLetGo{false};
// Holds its worker asleep in the kernel for nearly the whole time, using hardly any processor
// time.
void SleepingRoutine(DWORD, DWORD, UINT64)
{
    g_nHeld.fetch_add(1);
    while (!g_bLetGo.load()) {
        usleep(1000);
    }
}
// Holds its worker without sleeping, so the thread stays runnable and uses processor time
// throughout. The volatile counter makes each pass do a real read and write.
void ComputingRoutine(DWORD, DWORD, UINT64)
{
    g_nHeld.fetch_add(1);
    volatile unsigned uSpin = 0;
    while (!g_bLetGo.load()) {
        uSpin = uSpin + 1;
    }
}

// One row per way of holding a worker; the test body is the same for both.
struct GrowthCase {
    const char* pszName;
    VDL_ASYNCIO_ROUTINE fnHold;
};

class AsyncIOGrowthTest : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(AsyncIOGrowthTest, WorkersStuckInRoutinesGetAHelper)
{
    const DWORD kMax = 4; // one shard: three workers at the start, room for a fourth
    g_nHeld = 0;
    g_bLetGo = false;
    VDL_ASYNCIO_QUEUE hQueue = VDL_AsyncIO_CreateQueueEx_New(kMax, 0x18000);
    ASSERT_NE(nullptr, hQueue);
    const int kLinks = 4;
    int fds[kLinks][2];
    char buf[kLinks][8];
    for (int i = 0; i < kLinks; ++i) {
        ASSERT_TRUE(TcpPair(fds[i]));
        ASSERT_EQ(0, VDL_AsyncIO_BindIOHandleToQueueEx(fds[i][0], hQueue));
        ASSERT_EQ(0, VDL_AsyncIO_RecvEx(hQueue, fds[i][0], buf[i], sizeof(buf[i]), (UINT64)i, GetParam().fnHold));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(1, send(fds[i][1], "x", 1, 0));
    }
    for (int i = 0; i < 1000 && g_nHeld.load() < 3; ++i) {
        usleep(5000);
    }
    EXPECT_EQ(3, g_nHeld.load()) << "the three first workers are held";
    ASSERT_EQ(1, send(fds[3][1], "x", 1, 0));
    for (int i = 0; i < 1000 && g_nHeld.load() < kLinks; ++i) {
        usleep(5000);
    }
    EXPECT_EQ(kLinks, g_nHeld.load()) << "the fourth receive ran on a worker added for the held ones";
    VDL_ASYNCIO_STAT st{};
    ASSERT_EQ(0, VDL_AsyncIO_GetStat(hQueue, &st));
    // The limit is 4 and three workers were held, so this confirms that exactly one was added.
    EXPECT_EQ(kMax, st.dwThreads);
    g_bLetGo = true;
    for (int i = 0; i < kLinks; ++i) {
        VDL_AsyncIO_UnBindIOHandleEx(fds[i][0], hQueue);
        close(fds[i][0]);
        close(fds[i][1]);
    }
    EXPECT_EQ(0, VDL_AsyncIO_DestroyQueueEx(hQueue));
}

INSTANTIATE_TEST_SUITE_P(Cases, AsyncIOGrowthTest,
                         ::testing::Values(GrowthCase{"RoutineSleeps", SleepingRoutine},
                                           GrowthCase{"RoutineComputes", ComputingRoutine}),
                         [](const ::testing::TestParamInfo<GrowthCase>& info) {
                             // The test framework accepts only letters, digits and underscores in
                             // these names and needs them to be unique, which a new row must
                             // respect.
                             return std::string(info.param.pszName);
                         });

// Global because the routine has no other way to get at the handle of the queue it runs on.
VDL_ASYNCIO_QUEUE g_hSelf = nullptr;
// Starts at 1, a value neither outcome checked here uses (0 for success, -1 for refusal), so the
// test can tell "not run yet" from a result.
std::atomic<int> g_iSelfDestroy{1};
// Calls destroy on a worker of the same queue. Destroy waits for routines to finish, so from here
// it would be waiting for its own caller; the call has to return -1 instead.
void DestroyFromInside(DWORD, DWORD, UINT64)
{
    g_iSelfDestroy = VDL_AsyncIO_DestroyQueueEx(g_hSelf);
}

TEST(AsyncIOQueue, DestroyFromItsOwnRoutineIsRefused)
{
    g_iSelfDestroy = 1;
    g_hSelf = VDL_AsyncIO_CreateQueueEx_New(2, 0);
    ASSERT_NE(nullptr, g_hSelf);
    int fds[2];
    ASSERT_TRUE(TcpPair(fds));
    ASSERT_EQ(0, VDL_AsyncIO_BindIOHandleToQueueEx(fds[0], g_hSelf));
    ASSERT_EQ(0, VDL_AsyncIO_SendEx(g_hSelf, fds[0], "z", 1, 1, DestroyFromInside));
    for (int i = 0; i < 400 && g_iSelfDestroy.load() == 1; ++i) {
        usleep(5000);
    }
    EXPECT_EQ(-1, g_iSelfDestroy.load());
    VDL_AsyncIO_UnBindIOHandleEx(fds[0], g_hSelf);
    // The refused call must have left the queue intact: the same handle is destroyed normally from
    // the test thread.
    EXPECT_EQ(0, VDL_AsyncIO_DestroyQueueEx(g_hSelf));
    close(fds[0]);
    close(fds[1]);
}

// A stream pumped by routines that post the next receive themselves (the links' pattern).
struct Pump {
    VDL_ASYNCIO_QUEUE hQueue;
    int fd;
    char buf[16384];
    // Atomic because the test thread polls it while the routines run.
    std::atomic<UINT64> u64Bytes{0};
    // Set when the chain of receives stops: on an error, at the end of the stream, or when the
    // next post is refused. No further receive is posted after it.
    std::atomic<bool> bEnd{false};
    UINT64 u64Sum = 0;       // touched only by the one receive in flight
    int iRoutineSleepUs = 0; // lets data arrive between a short read and the next post
};
Pump* g_pPump = nullptr;
// Handles one receive and posts the next, so one call starts a chain that keeps itself going until
// the stream ends.
void PumpRoutine(DWORD dwError, DWORD dwBytes, UINT64)
{
    Pump* p = g_pPump;
    // Zero bytes without an error is the peer's orderly end of stream, so it stops the chain just
    // as an error does.
    if (dwError != 0 || dwBytes == 0) {
        p->bEnd = true;
        return;
    }
    for (DWORD i = 0; i < dwBytes; ++i) {
        // Plain char may be signed; without the cast a byte such as 0xFF would subtract 1 instead
        // of adding 255, and the sum would depend on the platform.
        p->u64Sum += (unsigned char)p->buf[i];
    }
    p->u64Bytes += dwBytes;
    if (p->iRoutineSleepUs > 0) {
        usleep(p->iRoutineSleepUs);
    }
    // Must stay the last step. Once the receive is posted, another worker may fill buf and run
    // this routine again, so the buffer and the plain u64Sum may no longer be touched here.
    if (VDL_AsyncIO_RecvEx(p->hQueue, p->fd, p->buf, sizeof(p->buf), 0, PumpRoutine) != 0) {
        p->bEnd = true;
    }
}

TEST_F(AsyncIOTest, ReceivesPostedFromTheRoutineCarryAWholeStream)
{
    auto pPump = std::make_unique<Pump>();
    pPump->hQueue = m_hQueue;
    pPump->fd = m_fd[0];
    g_pPump = pPump.get();
    ASSERT_EQ(0, VDL_AsyncIO_RecvEx(m_hQueue, m_fd[0], pPump->buf, sizeof(pPump->buf), 0, PumpRoutine));
    const size_t kTotal = 8u * 1024u * 1024u;
    UINT64 u64Sum = 0;
    std::vector<char> chunk(100000);
    size_t nSent = 0;
    while (nSent < kTotal) {
        // The last piece is shorter: 83 pieces of 100,000 bytes leave 88,608 of the 8,388,608.
        size_t n = std::min(chunk.size(), kTotal - nSent);
        for (size_t i = 0; i < n; ++i) {
            chunk[i] = (char)((nSent + i) * 2654435761u >> 13);
            u64Sum += (unsigned char)chunk[i];
        }
        ASSERT_EQ((ssize_t)n, send(m_fd[1], chunk.data(), n, 0));
        nSent += n;
    }
    // Closes only the sending direction. The receiver first gets all bytes still on their way and
    // then the zero-byte completion that sets bEnd.
    shutdown(m_fd[1], SHUT_WR);
    for (int i = 0; i < 1000 && !pPump->bEnd.load(); ++i) {
        usleep(5000);
    }
    // This has to hold before u64Sum is read. The sum is not atomic, and seeing bEnd set is what
    // guarantees that the routines' additions are complete and visible to this thread.
    ASSERT_TRUE(pPump->bEnd.load());
    EXPECT_EQ(kTotal, pPump->u64Bytes.load());
    EXPECT_EQ(u64Sum, pPump->u64Sum);
    g_pPump = nullptr;
}

// Small writes make every read short; what arrives after a short read (while the routine runs, or while
// no receive is posted at all) must still wake a worker.
struct TrickleCase {
    const char* pszName;
    int iRoutineSleepUs;
    bool bPostFromOutside;
};

// Takes the parameter through WithParamInterface because the fixture already derives from the
// framework's Test class; TestWithParam would bring in a second copy of it.
class AsyncIOTrickleTest : public AsyncIOTest, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(AsyncIOTrickleTest, DataAfterAShortReadIsDelivered)
{
    const TrickleCase& tc = GetParam();
    auto pPump = std::make_unique<Pump>();
    pPump->hQueue = m_hQueue;
    pPump->fd = m_fd[0];
    pPump->iRoutineSleepUs = tc.iRoutineSleepUs;
    g_pPump = pPump.get();
    const int kPieces = 300;
    const size_t kPiece = 100;
    UINT64 u64Sum = 0;
    char piece[kPiece];
    if (tc.bPostFromOutside) {
        // one receive at a time, posted by this thread after the last completed; every other piece is
        // sent before its receive is posted, the others after
        for (int i = 0; i < kPieces; ++i) {
            for (size_t j = 0; j < kPiece; ++j) {
                piece[j] = (char)(i * 31 + j);
            }
            // Even pieces are posted first and sent after, odd ones the other way round, so both
            // the pending receive and the data that arrives while none is posted are covered.
            bool bDataFirst = i % 2 == 1;
            if (bDataFirst) {
                ASSERT_EQ((ssize_t)kPiece, send(m_fd[1], piece, kPiece, 0));
                usleep(200);
            }
            ASSERT_EQ(0, VDL_AsyncIO_RecvEx(m_hQueue, m_fd[0], pPump->buf, sizeof(pPump->buf), 0, Record));
            if (!bDataFirst) {
                usleep(200);
                ASSERT_EQ((ssize_t)kPiece, send(m_fd[1], piece, kPiece, 0));
            }
            ASSERT_TRUE(m_collector.WaitCount((size_t)i + 1)) << "piece " << i;
            Completion c = m_collector.Get()[(size_t)i];
            ASSERT_EQ(0u, c.dwError);
            // The full 100 bytes can be expected in one completion because the piece before was
            // taken completely and the next one is not sent yet, so nothing else is in the stream.
            ASSERT_EQ(kPiece, c.dwBytes) << "piece " << i;
            ASSERT_EQ(0, memcmp(piece, pPump->buf, kPiece)) << "piece " << i;
        }
        g_pPump = nullptr;
        return;
    }
    ASSERT_EQ(0, VDL_AsyncIO_RecvEx(m_hQueue, m_fd[0], pPump->buf, sizeof(pPump->buf), 0, PumpRoutine));
    for (int i = 0; i < kPieces; ++i) {
        for (size_t j = 0; j < kPiece; ++j) {
            piece[j] = (char)(i * 31 + j);
            u64Sum += (unsigned char)piece[j];
        }
        ASSERT_EQ((ssize_t)kPiece, send(m_fd[1], piece, kPiece, 0));
        // A short pause after every third piece mixes back-to-back writes with spaced ones, so a
        // read may find one piece or several joined together.
        if (i % 3 == 0) {
            usleep(100);
        }
    }
    // no end of stream: the last pieces must arrive on their own wake-ups
    for (int i = 0; i < 1000 && pPump->u64Bytes.load() < kPieces * kPiece; ++i) {
        usleep(5000);
    }
    // All 300 * 100 = 30,000 bytes must arrive while the connection is still open. Otherwise the
    // wake-up caused by the later shutdown could deliver a forgotten rest and hide the loss.
    EXPECT_EQ((UINT64)kPieces * kPiece, pPump->u64Bytes.load());
    EXPECT_FALSE(pPump->bEnd.load());
    shutdown(m_fd[1], SHUT_WR);
    for (int i = 0; i < 1000 && !pPump->bEnd.load(); ++i) {
        usleep(5000);
    }
    EXPECT_TRUE(pPump->bEnd.load());
    EXPECT_EQ(u64Sum, pPump->u64Sum);
    g_pPump = nullptr;
}

// The 300 microsecond row keeps the routine busy after its read, so new pieces tend to arrive
// before the next receive is posted.
INSTANTIATE_TEST_SUITE_P(Cases, AsyncIOTrickleTest,
                         ::testing::Values(TrickleCase{"PostedByTheRoutine", 0, false},
                                           TrickleCase{"DataComesWhileTheRoutineRuns", 300, false},
                                           TrickleCase{"PostedFromAnotherThread", 0, true}),
                         [](const ::testing::TestParamInfo<TrickleCase>& info) {
                             return std::string(info.param.pszName);
                         });

} // namespace

/* A socket its owner read empty is armed rather than tried: bytes that come after the mark, and bytes
 * that were already there, still complete the receive. */
TEST_F(AsyncIOTest, ReceiveAfterTheOwnerReadTheSocketEmpty)
{
    // In the second row the mark is wrong on purpose: bytes are waiting although the socket is
    // declared empty. A queue that relied on the mark alone would wait for an arrival that has
    // already happened.
    struct {
        const char* szName;
        bool bSendFirst;
    } rows[] = {{"BytesComeAfterTheMark", false}, {"BytesWereAlreadyWaiting", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        size_t nBefore = m_collector.Get().size();
        if (row.bSendFirst) {
            ASSERT_EQ(3, send(m_fd[1], "abc", 3, 0));
            // Lets the bytes reach the receiving socket before it is marked.
            usleep(20000);
        }
        ASSERT_EQ(0, VDL_AsyncIO_MarkRecvDrainedEx(m_fd[0], m_hQueue));
        char buf[16];
        memset(buf, 0, sizeof(buf));
        ASSERT_EQ(0, VDL_AsyncIO_RecvEx(m_hQueue, m_fd[0], buf, sizeof(buf), 7, Record));
        if (!row.bSendFirst) {
            // After the mark, the receive has to stay pending until the bytes come.
            usleep(20000);
            EXPECT_EQ(nBefore, m_collector.Get().size()) << "completed before any data";
            ASSERT_EQ(3, send(m_fd[1], "abc", 3, 0));
        }
        ASSERT_TRUE(m_collector.WaitCount(nBefore + 1));
        Completion c = m_collector.Get()[nBefore];
        EXPECT_EQ(0u, c.dwError);
        EXPECT_EQ(3u, c.dwBytes);
        EXPECT_EQ(std::string("abc"), std::string(buf, 3));
    }
    // A pair that is not bound to the queue; marking one of its sockets must be refused.
    int fdOther[2] = {-1, -1};
    ASSERT_TRUE(TcpPair(fdOther));
    EXPECT_NE(0, VDL_AsyncIO_MarkRecvDrainedEx(fdOther[0], m_hQueue)) << "an unbound socket";
    EXPECT_NE(0, VDL_AsyncIO_MarkRecvDrainedEx(m_fd[0], nullptr));
    close(fdOther[0]);
    close(fdOther[1]);
}

namespace {

// What a routine found at VDL_AsyncIO_RecvData, with its completion.
struct SeenData {
    std::mutex mtx;
    std::vector<std::pair<Completion, std::string>> vec; // the bytes, or "<null>"
};
SeenData* g_pSeen = nullptr;
// Copies the bytes while still inside the routine, because the pointer belongs to this call and is
// null outside of one.
void RecordWithData(DWORD e, DWORD b, UINT64 u)
{
    const char* p = VDL_AsyncIO_RecvData();
    std::lock_guard<std::mutex> lock(g_pSeen->mtx);
    g_pSeen->vec.push_back({{e, b, u}, p == nullptr ? std::string("<null>") : std::string(p, b)});
    // Comes after the data entry is stored: when WaitCount succeeds on the test thread, the
    // matching entry in vec is already there.
    g_pCollector->Add(e, b, u);
}

TEST_F(AsyncIOTest, WorkerBufferReceiveHandsItsBytesToItsOwnRoutine)
{
    SeenData seen;
    g_pSeen = &seen;
    EXPECT_EQ(nullptr, VDL_AsyncIO_RecvData()) << "outside any routine";
    EXPECT_NE(0, VDL_AsyncIO_RecvToWorkerEx(m_hQueue, m_fd[0], 0, 1, RecordWithData)) << "a receive of nothing";
    EXPECT_NE(0, VDL_AsyncIO_RecvToWorkerEx(nullptr, m_fd[0], 10, 1, RecordWithData));
    // a send and a worker-buffer receive complete in the same round of the socket
    ASSERT_EQ(16, send(m_fd[1], "0123456789ABCDEF", 16, 0));
    usleep(20000);
    ASSERT_EQ(0, VDL_AsyncIO_SendEx(m_hQueue, m_fd[0], "xy", 2, 2, RecordWithData));
    // The limit of 10 cuts the 16 waiting bytes: this receive gets "0123456789", and the later
    // one, which asks for up to 100, gets the remaining "ABCDEF".
    ASSERT_EQ(0, VDL_AsyncIO_RecvToWorkerEx(m_hQueue, m_fd[0], 10, 1, RecordWithData));
    // Waits for both before the next receive is posted, so the first ten bytes are sure to have
    // gone to user number 1.
    ASSERT_TRUE(m_collector.WaitCount(2));
    ASSERT_EQ(0, VDL_AsyncIO_RecvToWorkerEx(m_hQueue, m_fd[0], 100, 3, RecordWithData));
    ASSERT_TRUE(m_collector.WaitCount(3));
    // two worker-buffer receives pending at once: each routine sees the bytes of its own read
    ASSERT_EQ(0, VDL_AsyncIO_RecvToWorkerEx(m_hQueue, m_fd[0], 4, 5, RecordWithData));
    ASSERT_EQ(0, VDL_AsyncIO_RecvToWorkerEx(m_hQueue, m_fd[0], 4, 6, RecordWithData));
    ASSERT_EQ(8, send(m_fd[1], "abcdefgh", 8, 0));
    ASSERT_TRUE(m_collector.WaitCount(5));
    // more than one read may take: at most VDL_ASYNCIO_WORKER_RECV_LEN arrive in one completion
    std::vector<char> big(3 * VDL_ASYNCIO_WORKER_RECV_LEN, 'q');
    ASSERT_EQ((ssize_t)big.size(), send(m_fd[1], big.data(), big.size(), 0));
    usleep(20000);
    ASSERT_EQ(0, VDL_AsyncIO_RecvToWorkerEx(m_hQueue, m_fd[0], 1u << 20, 4, RecordWithData));
    ASSERT_TRUE(m_collector.WaitCount(6));
    std::lock_guard<std::mutex> lock(seen.mtx);
    ASSERT_EQ(6u, seen.vec.size());
    // Routines may finish in a different order than they were posted, so the results are looked up
    // by user number and not by position.
    std::map<UINT64, std::pair<Completion, std::string>> byUser;
    for (auto& e : seen.vec) {
        byUser[e.first.u64User] = e;
    }
    EXPECT_EQ("<null>", byUser[2].second) << "a send's routine has no receive bytes";
    EXPECT_EQ(2u, byUser[2].first.dwBytes);
    EXPECT_EQ("0123456789", byUser[1].second);
    EXPECT_EQ("ABCDEF", byUser[3].second);
    // How much one read takes is not fixed, so only the range is checked: more than nothing and at
    // most the worker buffer's length.
    EXPECT_GT(byUser[4].first.dwBytes, 0u);
    EXPECT_LE(byUser[4].first.dwBytes, (DWORD)VDL_ASYNCIO_WORKER_RECV_LEN);
    EXPECT_EQ(std::string(byUser[4].first.dwBytes, 'q'), byUser[4].second);
    EXPECT_EQ("abcd", byUser[5].second);
    EXPECT_EQ("efgh", byUser[6].second);
    g_pSeen = nullptr;
}

// Streams on several sockets pumped through worker buffers, each routine posting its next receive: every
// stream's bytes arrive whole and in order, however the sockets share the workers and their buffers.
struct WorkerPump {
    VDL_ASYNCIO_QUEUE hQueue = nullptr;
    int fd = -1;
    std::atomic<bool> bEnd{false};
    UINT64 u64Pos = 0;  // touched only by the one receive in flight
    UINT64 u64Hash = 0; // position-weighted, so a byte out of place or from another stream shows
    // Tells a missing data pointer apart from an ordinary end of stream, since both set bEnd.
    bool bNullData = false;
};
// The user number of a receive is the index into this list. It is filled completely before the
// first receive is posted, because routines read it without a lock and adding an entry could move
// its storage.
std::vector<WorkerPump*> g_vecWorkerPumps;
void WorkerPumpRoutine(DWORD dwError, DWORD dwBytes, UINT64 u64User)
{
    WorkerPump* p = g_vecWorkerPumps[(size_t)u64User];
    const char* pData = VDL_AsyncIO_RecvData();
    if (dwError != 0 || dwBytes == 0) {
        p->bEnd = true;
        return;
    }
    if (pData == nullptr) {
        p->bNullData = true;
        p->bEnd = true;
        return;
    }
    for (DWORD i = 0; i < dwBytes; ++i) {
        // Each byte is weighted with its position, counted from 1. Bytes 1, 2 give 1*1 + 2*2 = 5,
        // swapped they give 4, whereas a plain sum would be 3 both times.
        p->u64Hash += (unsigned char)pData[i] * (p->u64Pos + 1);
        ++p->u64Pos;
    }
    // Last for the same reason as in the simple pump: the next routine may run on another worker
    // at once and goes on from u64Pos and u64Hash.
    if (VDL_AsyncIO_RecvToWorkerEx(p->hQueue, p->fd, VDL_ASYNCIO_WORKER_RECV_LEN, u64User, WorkerPumpRoutine) != 0) {
        p->bEnd = true;
    }
}

TEST_F(AsyncIOTest, WorkerBufferStreamsOnSeveralSocketsKeepTheirOwnBytes)
{
    const size_t kStreams = 6;
    const size_t kTotal = 4u * 1024u * 1024u;
    std::vector<std::array<int, 2>> vecFd(kStreams, {-1, -1});
    std::vector<std::unique_ptr<WorkerPump>> vecPump;
    for (size_t s = 0; s < kStreams; ++s) {
        ASSERT_TRUE(TcpPair(vecFd[s].data()));
        ASSERT_EQ(0, VDL_AsyncIO_BindIOHandleToQueueEx(vecFd[s][0], m_hQueue));
        // Allocated one by one so that each pump keeps its address while the vector grows; the
        // global list and the routines hold plain pointers to them.
        vecPump.push_back(std::make_unique<WorkerPump>());
        vecPump.back()->hQueue = m_hQueue;
        vecPump.back()->fd = vecFd[s][0];
        g_vecWorkerPumps.push_back(vecPump.back().get());
    }
    for (size_t s = 0; s < kStreams; ++s) {
        ASSERT_EQ(0,
                  VDL_AsyncIO_RecvToWorkerEx(m_hQueue, vecFd[s][0], VDL_ASYNCIO_WORKER_RECV_LEN, s, WorkerPumpRoutine));
    }
    std::vector<UINT64> vecWant(kStreams, 0);
    std::vector<std::thread> vecSenders;
    for (size_t s = 0; s < kStreams; ++s) {
        // The stream number is captured by value because the loop goes on changing it while the
        // thread runs; the rest is shared by reference. Each thread writes only its own element of
        // vecWant.
        vecSenders.emplace_back([&, s] {
            std::vector<char> chunk(70000);
            size_t nSent = 0;
            UINT64 u64Hash = 0;
            while (nSent < kTotal) {
                size_t n = std::min(chunk.size(), kTotal - nSent);
                for (size_t i = 0; i < n; ++i) {
                    // The shift by s * 37 gives the streams different bytes at the same position,
                    // so data delivered to the wrong socket changes the hash.
                    chunk[i] = (char)(((nSent + i) * 2654435761u >> 13) + s * 37);
                    u64Hash += (unsigned char)chunk[i] * (nSent + i + 1);
                }
                if (send(vecFd[s][1], chunk.data(), n, 0) != (ssize_t)n) {
                    break;
                }
                nSent += n;
            }
            vecWant[s] = u64Hash;
            shutdown(vecFd[s][1], SHUT_WR);
        });
    }
    // The expected hashes may be read only after the threads that write them have been joined.
    for (auto& t : vecSenders) {
        t.join();
    }
    for (size_t s = 0; s < kStreams; ++s) {
        // Waits up to ten seconds for each stream. The plain fields are compared only after bEnd
        // was seen set, when no routine changes them any more.
        for (int i = 0; i < 2000 && !vecPump[s]->bEnd.load(); ++i) {
            usleep(5000);
        }
        SCOPED_TRACE("stream " + std::to_string(s));
        ASSERT_TRUE(vecPump[s]->bEnd.load());
        EXPECT_FALSE(vecPump[s]->bNullData);
        EXPECT_EQ(kTotal, vecPump[s]->u64Pos);
        EXPECT_EQ(vecWant[s], vecPump[s]->u64Hash);
    }
    for (auto& fds : vecFd) {
        VDL_AsyncIO_UnBindIOHandleEx(fds[0], m_hQueue);
        close(fds[0]);
        close(fds[1]);
    }
    // The list holds pointers to pumps that are freed when the test returns. All streams have
    // ended by now, so no routine looks in it any more.
    g_vecWorkerPumps.clear();
}

} // namespace
