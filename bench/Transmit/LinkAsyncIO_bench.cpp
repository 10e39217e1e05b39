// Loopback TCP throughput into a stream-mode link (a counting callback on the queue's workers) against
// a plain blocking recv loop on one thread, in the same run. Prints both rates and their ratio.
#include "LinkAsyncIO.h"

#include "AsyncManager.h"
#include "ComInterfaceCoreBase.h"
#include "LoopbackSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace Marlo;

namespace {

// Serves both as the sender's buffer size and as the most bytes it passes to one send call.
const size_t kChunk = 65536;

// Never returns on failure: the process exits with status 1, so callers use both descriptors
// unchecked.
void TcpPair(int fds[2])
{
    if (!loopback::TcpPair(fds)) {
        perror("connect");
        exit(1);
    }
}

// Sends uTotal bytes and closes the sending side.
std::thread StartSender(int fd, UINT64 uTotal)
{
    // The lambda copies fd and uTotal, so the caller must keep the descriptor open until it has
    // joined the returned thread.
    return std::thread([fd, uTotal] {
        std::vector<char> buf(kChunk, 'x');
        UINT64 uSent = 0;
        while (uSent < uTotal) {
            // Cuts the last chunk to what is left: for 100000 bytes the calls ask for 65536 and
            // then 34464. A short send only advances uSent by r, and restarting at the buffer's
            // beginning is harmless because every byte is 'x'.
            size_t n = (size_t)std::min<UINT64>(kChunk, uTotal - uSent);
            ssize_t r = send(fd, buf.data(), n, MSG_NOSIGNAL);
            if (r <= 0) {
                break;
            }
            uSent += (UINT64)r;
        }
        // Also reached after a failed send, so the receiver sees the end of the stream and its
        // loop finishes instead of waiting for bytes that will not come.
        shutdown(fd, SHUT_WR);
    });
}

double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double RunBlocking(UINT64 uTotal)
{
    int fds[2];
    TcpPair(fds);
    auto t0 = std::chrono::steady_clock::now();
    std::thread sender = StartSender(fds[1], uTotal);
    std::vector<char> buf(ASYNC_RECV_BUF_SIZE);
    UINT64 uGot = 0;
    for (;;) {
        ssize_t n = recv(fds[0], buf.data(), buf.size(), 0);
        // End of stream (0) and an error (-1) both end the loop; the comparison with uTotal below
        // tells a short run from a full one.
        if (n <= 0) {
            break;
        }
        uGot += (UINT64)n;
    }
    // Taken before the join and the closes, so teardown stays out of the rate.
    double dSec = Seconds(t0);
    sender.join();
    close(fds[0]);
    close(fds[1]);
    if (uGot != uTotal) {
        fprintf(stderr, "blocking: got %llu of %llu\n", (unsigned long long)uGot, (unsigned long long)uTotal);
    }
    return (double)uGot / dSec;
}

struct Counter {
    std::atomic<UINT64> uBytes{0};
    std::atomic<bool> bEnd{false};
};

// Data arrives with status 0 and is only counted. The first other status marks the end, which
// RunLink polls for.
BOOL CountCB(void* pInfo, char*, DWORD dwLen, DWORD dwStatus)
{
    Counter* c = static_cast<Counter*>(pInfo);
    if (dwStatus != 0) {
        c->bEnd.store(true);
        return FALSE;
    }
    c->uBytes.fetch_add(dwLen, std::memory_order_relaxed);
    return TRUE;
}

double RunLink(UINT64 uTotal)
{
    int fds[2];
    TcpPair(fds);
    // Declared before the link, so it is destroyed after it and the pointer given to Start stays
    // valid for the link's lifetime.
    Counter counter;
    CLinkAsyncIO link;
    if (!link.Start(fds[0], CountCB, &counter, 0)) {
        fprintf(stderr, "link start failed\n");
        exit(1);
    }
    auto t0 = std::chrono::steady_clock::now();
    std::thread sender = StartSender(fds[1], uTotal);
    link.ResumeRecvThread();
    // The 200 microsecond sleep keeps this thread from spinning against the workers; it can
    // lengthen the measured time by about one sleep.
    while (!counter.bEnd.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double dSec = Seconds(t0);
    sender.join();
    link.Stop();
    close(fds[1]);
    if (counter.uBytes.load() != uTotal) {
        fprintf(stderr, "link: got %llu of %llu\n", (unsigned long long)counter.uBytes.load(),
                (unsigned long long)uTotal);
    }
    return (double)counter.uBytes.load() / dSec;
}

} // namespace

int main(int argc, char** argv)
{
    UINT64 uMB = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    int nRounds = argc > 2 ? atoi(argv[2]) : 3;
    if (!CoreBase_Init()) {
        fprintf(stderr, "core start failed\n");
        return 1;
    }
    UINT64 uTotal = uMB * 1024 * 1024;
    double dBestBlocking = 0;
    double dBestLink = 0;
    // Both receivers run in each round, so a change in machine load tends to touch both, and the
    // best round of each is the one least disturbed.
    for (int i = 0; i < nRounds; ++i) {
        dBestBlocking = std::max(dBestBlocking, RunBlocking(uTotal));
        dBestLink = std::max(dBestLink, RunLink(uTotal));
    }
    CoreBase_Fini();
    printf("stream of %llu MB, best of %d rounds\n", (unsigned long long)uMB, nRounds);
    printf("blocking recv loop : %8.1f MB/s\n", dBestBlocking / 1048576.0);
    printf("stream-mode link   : %8.1f MB/s\n", dBestLink / 1048576.0);
    printf("ratio link/blocking: %8.3f\n", dBestLink / dBestBlocking);
    return 0;
}
