// What the library costs to take in many devices' media at once, against plain readers of the same
// bytes in the same run. The devices run in a child process (this program started again with
// --sender), so the CPU and memory measured are the server's alone; each device sends a pre-built
// byte stream of ZEPA RTP frames in 1400-byte pieces, the frame's first 8 payload bytes holding the
// monotonic time it was sent.
//
// Rows:
//  - devices x fps x frame size, frames spread over each frame interval ("spread") or all at the tick
//    ("burst"): the library's live listener (data callback reads the time stamp) beside a plain epoll
//    reader that finds the same stamps by offset. Printed: frames lost, CPU cores of each and their
//    ratio, device-to-callback latency p50/p99/p99.9 of each and the ratios, resident KB per session.
//  - one stream as fast as the sender goes: library frames/s over plain blocking recv loops' (64 KB
//    reads, and 16 KB reads: the size of a link's receive buffer).
//  - --ways: one stream each on the plain way, ChaCha20 and SM4-OFB (IngestWays.cpp).
//  - --churn S: for S seconds, rounds of devices that connect, stream for a second and leave; the heap
//    in use, the resident size and the open descriptors are printed at the start and the end.
//
// usage: Ingest_bench [--seconds S] [--devices N[,N...]] [--fps F] [--frame-size B]
//                     [--pattern spread|burst|both] [--single] [--no-many] [--churn S] [--ways] [--tls N]
//                     [--accept-threads N]
//  - --tls N: N devices as fast as they go over plain TCP, then over TLS (IngestTls.cpp).
//  - --accept-threads N: the server-link pool's thread count (the application's setting; it also
//    bounds the accepted connections that wait for a thread), 0 for the library's default.
#include "DevSim.h"
#include "IngestTls.h"
#include "LoopbackSockets.h"
#include "QXZEPASMS.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// One process acts as server and, started again, as sender: main picks the role from its first
// argument, and a run pairs a reader in this process with a spawned child that writes the prepared
// stream into loopback sockets. The child stamps each paced frame with the monotonic clock, and
// both readers feed the age of that stamp into the same global histograms, so runs must follow one
// another and reset that state first. A run takes its baselines, starts the child, waits for its
// result line and for the sessions to end, and then reads the counters. Lost frames are the
// difference between what the child says it sent and what the reader counted.
extern char** environ;

// Declared outside the anonymous namespace so that it links to a definition in another source
// file. Its return value becomes the exit code of a --ways run.
int RunEncryptedWays(int iSeconds);

namespace {

const size_t kPieceLen = 1400; /* RTP header and payload */
// Counted from the first byte of a frame's first packet: the payload starts right behind the three
// headers. The sender writes the stamp here and the plain reader looks for it here, so both depend
// on this one sum.
const size_t kStampOffset = DevSim::kZepaHeaderLen + DevSim::kPacketHeaderLen + DevSim::kRtpHeaderLen;

// CLOCK_MONOTONIC is one clock for the whole machine, so a stamp taken in the child can be
// subtracted from a time read in the server.
uint64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Sleeps to an absolute time, so a signal that interrupts it can simply be followed by the same
// call without making the wait longer. A time already past returns at once. Example: 2500000000
// becomes 2 s and 500000000 ns.
void SleepUntilNs(uint64_t u64Ns)
{
    timespec ts{};
    ts.tv_sec = (time_t)(u64Ns / 1000000000ull);
    ts.tv_nsec = (long)(u64Ns % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// User plus system time of this process's threads. RUSAGE_SELF leaves the child out, which is why
// the sender's work does not count. The value only means something as a difference between two
// calls.
double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

/* Context switches of the whole process so far, threads that ended included. */
double Switches()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_nvcsw + (double)ru.ru_nivcsw;
}

// The second field of statm is the resident size in pages; with 4096-byte pages, 2500 of them give
// 10000 KB. If the file can't be opened or parsed, the result is 0.
long RssKB()
{
    FILE* f = fopen("/proc/self/statm", "r");
    long lSize = 0, lRes = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &lSize, &lRes) != 2) {
            lRes = 0;
        }
        fclose(f);
    }
    return lRes * (sysconf(_SC_PAGESIZE) / 1024);
}

// Lifts the soft limit to the hard one, which needs no privilege. Both processes do this, as each
// holds one descriptor per device and a run may have 4096 of them.
void RaiseFdLimit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The socket
// never listened or connected, so the port can be bound again right after the close.
WORD FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

/* ---- the byte stream every device sends ---- */
struct StreamBytes {
    DevSim::Bytes preamble; /* session ID and media head */
    DevSim::Bytes frame;    /* one frame's packets; the stamp goes at kStampOffset */
    DevSim::Bytes end;
};

// Both sides call this with the same frame size: the sender for the bytes, the plain readers for
// the lengths of preamble and frame. That works because the frame is packetized once and the same
// bytes are sent for each frame, the stamp aside, so each frame has the same length on the wire.
StreamBytes BuildStream(size_t uFrameSize)
{
    StreamBytes sb;
    sb.preamble = DevSim::BuildSessionIdPacket("bench");
    DevSim::Bytes head = DevSim::BuildMediaHeadPacket(DevSim::BuildMediaHead(4), DevSim::kChannelPlain, 1);
    sb.preamble.insert(sb.preamble.end(), head.begin(), head.end());
    // The content is never shorter than 8 bytes, so that the stamp fits into it.
    DevSim::Bytes content = DevSim::GenerateFrame(1, 0, std::max<size_t>(uFrameSize, 8));
    uint16_t wRtpSeq = 0;
    uint8_t abyPacketHeader[DevSim::kPacketHeaderLen] = {0, 0, 0, 0};
    // The piece length leaves room for the RTP header, so header and payload together stay within
    // kPieceLen.
    for (const DevSim::Bytes& piece :
         DevSim::PacketizeFrame(content.data(), content.size(), kPieceLen - DevSim::kRtpHeaderLen, wRtpSeq, 0, 7)) {
        DevSim::Bytes pkt =
            DevSim::BuildStreamDataPacket(abyPacketHeader, piece.data(), piece.size(), DevSim::kChannelPlain, 2);
        sb.frame.insert(sb.frame.end(), pkt.begin(), pkt.end());
    }
    sb.end = DevSim::BuildEndPacket(DevSim::kChannelPlain, 3);
    return sb;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process. The sockets are blocking, so a
// receiver that falls behind holds the caller here.
bool SendAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// Tries up to 200 times with 10 ms between, about two seconds in all, and returns -1 after that.
// The caller owns the descriptor it gets.
int Connect(WORD wPort)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(wPort);
    for (int i = 0; i < 200; ++i) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            int iOne = 1;
            // Without this, Nagle's algorithm could hold back the tail of a frame until earlier
            // bytes are acknowledged, and that wait would show up as reader latency.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
            return fd;
        }
        close(fd);
        usleep(10000);
        // Each try gets a new socket, since the state of a socket after a failed connect is not
        // specified.
        fd = socket(AF_INET, SOCK_STREAM, 0);
    }
    close(fd);
    return -1;
}

/* ---- the sender (child process) ---- */
struct SenderArgs {
    WORD wPort = 0;
    int iDevices = 1;
    int iSeconds = 3;
    int iFps = 25;
    // With 25 frames/s this default makes about 1 MB/s for each device (40960 x 25 = 1024000
    // bytes).
    size_t uFrameSize = 40960;
    // Without effect when bFlood is set.
    bool bSpread = true;
    bool bFlood = false; /* one stream, as fast as it goes */
};

// Connects the devices one after another and sends each preamble at once, then sends frames either
// flooding or paced, then the end packets, and last prints the one line that WaitSender parses.
// The exit code is 0 only if no connect and no media send failed.
int RunSender(const SenderArgs& a)
{
    RaiseFdLimit();
    StreamBytes sb = BuildStream(a.uFrameSize);
    std::vector<int> fds;
    for (int i = 0; i < a.iDevices; ++i) {
        int fd = Connect(a.wPort);
        if (fd < 0 || !SendAll(fd, sb.preamble.data(), sb.preamble.size())) {
            // This text does not match the format WaitSender expects, so the run is reported as
            // failed with 0 frames.
            printf("error connect %d\n", i);
            return 1;
        }
        fds.push_back(fd);
    }
    std::atomic<uint64_t> qwFrames{0};
    std::atomic<uint64_t> qwLateNs{0};
    std::atomic<bool> bFailed{false};
    if (a.bFlood) {
        /* 64 frames pre-built back to back, sent over and over */
        DevSim::Bytes many;
        for (int i = 0; i < 64; ++i) {
            many.insert(many.end(), sb.frame.begin(), sb.frame.end());
        }
        uint64_t u64End = NowNs() + (uint64_t)a.iSeconds * 1000000000ull;
        // The clock is looked at once per 64 frames, so a run can last slightly longer than asked.
        // The frames carry no fresh stamp here, so latencies taken from a flood run mean nothing.
        while (NowNs() < u64End) {
            if (!SendAll(fds[0], many.data(), many.size())) {
                bFailed = true;
                break;
            }
            // Counted after the whole batch went out; a batch that failed midway adds nothing.
            qwFrames += 64;
        }
    } else {
        // Devices are dealt out in turn to at most 8 threads: with 256 devices, thread 1 has 1, 9,
        // 17 and so on.
        const int iThreads = std::min(a.iDevices, 8);
        // 25 frames/s give 40000000 ns.
        const uint64_t u64Interval = 1000000000ull / (uint64_t)a.iFps;
        // The first tick lies 200 ms ahead, so that the threads are up and have their lists before
        // anything is due.
        const uint64_t u64Start = NowNs() + 200000000ull;
        const int iTicks = a.iSeconds * a.iFps;
        std::vector<std::thread> threads;
        for (int t = 0; t < iThreads; ++t) {
            threads.emplace_back([&, t] {
                // A copy for each thread, because the stamp is written into the frame before each
                // send.
                DevSim::Bytes frame = sb.frame;
                std::vector<int> mine;
                for (int d = t; d < a.iDevices; d += iThreads) {
                    mine.push_back(d); /* in phase order: phases grow with the device number */
                }
                uint64_t u64MaxLate = 0;
                // A failure in one thread sets bFailed, and the others stop at their next tick.
                for (int k = 0; k < iTicks && !bFailed; ++k) {
                    for (int d : mine) {
                        // Spreads the devices evenly over one interval: with 40 ms and 256
                        // devices, device 64 sends 10 ms after the tick. In a burst the phase is 0
                        // for all.
                        uint64_t u64Phase = a.bSpread ? u64Interval * (uint64_t)d / (uint64_t)a.iDevices : 0;
                        // Worked out from the common start and not from the previous send, so one
                        // late frame does not push back those after it.
                        uint64_t u64Due = u64Start + (uint64_t)k * u64Interval + u64Phase;
                        SleepUntilNs(u64Due);
                        // The stamp is the real send time and not the due time, so the sender's
                        // own delay stays out of the readers' latency and is reported apart as
                        // lateness. The sleep has returned, so u64Now is not before u64Due and the
                        // unsigned difference can't wrap.
                        uint64_t u64Now = NowNs();
                        u64MaxLate = std::max(u64MaxLate, u64Now - u64Due);
                        // memcpy because the offset need not be aligned for a 64-bit store. Host
                        // byte order will do, as the reader runs on the same machine.
                        memcpy(frame.data() + kStampOffset, &u64Now, sizeof(u64Now));
                        if (!SendAll(fds[(size_t)d], frame.data(), frame.size())) {
                            bFailed = true;
                            break;
                        }
                        qwFrames.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                // Merges this thread's worst lateness into the common maximum. A failed exchange
                // reloads u64Old, so the loop ends once the stored value is at least as large.
                uint64_t u64Old = qwLateNs.load();
                while (u64MaxLate > u64Old && !qwLateNs.compare_exchange_weak(u64Old, u64MaxLate)) {
                }
            });
        }
        for (std::thread& th : threads) {
            th.join();
        }
    }
    for (int fd : fds) {
        SendAll(fd, sb.end.data(), sb.end.size());
        // Ends only the sending direction: the reader sees the end of the stream after the last
        // byte, while this side can still notice when the reader closes.
        shutdown(fd, SHUT_WR);
    }
    /* a reader closes once it has read everything; a device does not wait for that long */
    uint64_t u64Give = NowNs() + 2000000000ull;
    // The two seconds are shared by the whole list and do not start anew for each socket. Bytes
    // from the server are read and dropped, because closing a socket with unread data resets the
    // connection, and a reset can cost the peer data it has not read yet.
    for (int fd : fds) {
        pollfd pfd{fd, POLLIN, 0};
        char buf[256];
        while (NowNs() < u64Give && poll(&pfd, 1, 50) >= 0) {
            if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && recv(fd, buf, sizeof(buf), MSG_DONTWAIT) <= 0) {
                break;
            }
        }
        close(fd);
    }
    // The wording must match the sscanf in WaitSender, and nothing else may go to stdout before it
    // in this process. Lateness is turned from ns into us here.
    printf("frames %llu late_us %llu failed %d\n", (unsigned long long)qwFrames.load(),
           (unsigned long long)(qwLateNs.load() / 1000), bFailed.load() ? 1 : 0);
    return bFailed ? 1 : 0;
}

/* Starts this program as the sender; its one output line comes back through the pipe. */
struct SenderChild {
    pid_t pid = -1;
    int fdOut = -1;
};

SenderChild StartSender(const SenderArgs& a)
{
    SenderChild c;
    int p[2];
    if (pipe(p) != 0) {
        return c;
    }
    // The order is the one main reads back from argv[2] to argv[7], and the count of 8 is part of
    // how main recognises the sender. Flood wins over the spread setting.
    std::vector<std::string> args = {"Ingest_bench",
                                     "--sender",
                                     std::to_string(a.wPort),
                                     std::to_string(a.iDevices),
                                     std::to_string(a.iSeconds),
                                     std::to_string(a.iFps),
                                     std::to_string(a.uFrameSize),
                                     a.bFlood ? "flood" : (a.bSpread ? "spread" : "burst")};
    // posix_spawn wants an array of writable char pointers ended by a null. They point into the
    // strings of args, which therefore must stay unchanged until the spawn is done.
    std::vector<char*> argv;
    for (std::string& s : args) {
        argv.push_back(&s[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's printf output lands in the pipe. The read end is of no use there and is closed
    // in the next step.
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    // /proc/self/exe starts this same binary whatever directory or name it was started with.
    if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) {
        c.pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write end: as long as a copy is open, the read loop in WaitSender
    // would not see the end of the output, even after the child has exited.
    close(p[1]);
    c.fdOut = p[0];
    return c;
}

struct SenderResult {
    bool bOk = false;
    uint64_t qwFrames = 0;
    uint64_t qwLateUs = 0;
};

// Reads the pipe to its end before reaping the child, so this blocks for the whole run. The
// child's descriptor is closed here, so each SenderChild can be waited for once.
SenderResult WaitSender(SenderChild& c)
{
    SenderResult r;
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(c.fdOut, buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t)n);
    }
    close(c.fdOut);
    int iStatus = 0;
    waitpid(c.pid, &iStatus, 0);
    unsigned long long f = 0, l = 0;
    // Starts as failed, so only a complete line from the child can clear it.
    int iFailed = 1;
    if (sscanf(out.c_str(), "frames %llu late_us %llu failed %d", &f, &l, &iFailed) == 3) {
        // Needs the line's own verdict and a normal exit with code 0; a child killed by a signal
        // does not pass.
        r.bOk = iFailed == 0 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
        r.qwFrames = f;
        r.qwLateUs = l;
    }
    return r;
}

/* ---- latency: 1 us buckets up to 1 s ---- */
class Histogram {
public:
    // One million 4-byte counters, about 4 MB for each histogram. Clearing them in the constructor
    // touches the pages before a run takes its baseline, so they don't appear as session memory.
    Histogram() : m_aBuckets(new std::atomic<uint32_t>[kBuckets]) { Reset(); }
    // Clears bucket by bucket, so no reader may be adding samples meanwhile; the runs call it
    // before their listener starts.
    void Reset()
    {
        for (size_t i = 0; i < kBuckets; ++i) {
            m_aBuckets[i].store(0, std::memory_order_relaxed);
        }
    }
    // May be called from several threads at once. 1234567 ns goes to bucket 1234; a second or more
    // goes to the last bucket, so very long delays are counted but their size is lost.
    void Add(uint64_t u64Ns)
    {
        uint64_t u = u64Ns / 1000;
        m_aBuckets[u < kBuckets ? u : kBuckets - 1].fetch_add(1, std::memory_order_relaxed);
    }
    /* the value in us below which the share q of the samples lies */
    double Quantile(double q) const
    {
        uint64_t n = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            n += m_aBuckets[i].load(std::memory_order_relaxed);
        }
        // The number of samples to leave behind: with 100 samples and q = 0.5 it is 50, and the
        // bucket that holds the 51st is the answer.
        uint64_t want = (uint64_t)(q * (double)n);
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += m_aBuckets[i].load(std::memory_order_relaxed);
            if (seen > want) {
                // The upper edge of the bucket, so a sample of 1234.5 us reads as 1235.
                return (double)i + 1;
            }
        }
        // Also the result for an empty histogram, where seen never exceeds 0: a printed 1000000
        // can mean that there were no samples.
        return (double)kBuckets;
    }

private:
    static const size_t kBuckets = 1000000;
    std::unique_ptr<std::atomic<uint32_t>[]> m_aBuckets;
};

// Shared by the library run and the plain run, which is why TakeLatency has to copy the figures
// out before the next run resets them.
Histogram g_hist;
Histogram g_histSteady; /* frames sent more than a second after the first arrived: no session start in them */

// u64FirstNs comes from the caller, since each reader keeps its own first arrival; 0 means none
// yet. The steady histogram goes by the time of sending, so a frame sent early and delivered late
// stays out of it.
void AddLatency(uint64_t u64Sent, uint64_t u64Now, uint64_t u64FirstNs)
{
    g_hist.Add(u64Now - u64Sent);
    if (u64FirstNs != 0 && u64Sent > u64FirstNs + 1000000000ull) {
        g_histSteady.Add(u64Now - u64Sent);
    }
}

/* Sessions that began after the run's first frame had arrived: their frames waited in the kernel
 * until the server took them on, which the whole-run tail shows and the after-the-first-second one
 * does not. */
class LateStarts {
public:
    void Reset()
    {
        m_iCount = 0;
        m_qwMaxNs = 0;
    }
    /* a session begins now; u64FirstNs is the first frame's arrival, 0 while none came */
    void Note(uint64_t u64FirstNs)
    {
        uint64_t u64Now = NowNs();
        if (u64FirstNs == 0 || u64Now <= u64FirstNs) {
            return;
        }
        ++m_iCount;
        uint64_t u64Late = u64Now - u64FirstNs;
        uint64_t u64Old = m_qwMaxNs.load();
        // Keeps the largest value without a lock when calls overlap, in the same way as the sender
        // merges its lateness.
        while (u64Late > u64Old && !m_qwMaxNs.compare_exchange_weak(u64Old, u64Late)) {
        }
    }
    int Count() const { return m_iCount.load(); }
    double MaxMs() const { return (double)m_qwMaxNs.load() / 1e6; }

private:
    std::atomic<int> m_iCount{0};
    std::atomic<uint64_t> m_qwMaxNs{0};
};
LateStarts g_lateStarts;

/* What both readers measure over one run: begun before it, read after it. */
void ResetLatency()
{
    g_hist.Reset();
    g_histSteady.Reset();
    g_lateStarts.Reset();
}

/* ---- the library ---- */
struct LibCounter {
    std::atomic<uint64_t> qwFrames{0};
    // 0 stands for no frame yet; the first data callback sets it and later ones leave it.
    std::atomic<uint64_t> qwFirstNs{0};
    std::atomic<uint64_t> qwLastNs{0};
    // Sessions whose end reached the callback. RunLibrary waits for this to reach the number of
    // devices.
    std::atomic<int> iEnds{0};
};
LibCounter g_lib;

// Takes the latency and counts for each data callback, so whatever is added here is charged to the
// library's CPU and delays its later frames. It can run for many sessions, so the shared state is
// atomic.
int OnData(LONG, void* pRecord, void*)
{
    const ZEPA_SMS_STREAM_DATA* p = static_cast<const ZEPA_SMS_STREAM_DATA*>(pRecord);
    if (p->byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
        // The clock is read before the bookkeeping, so that the latency holds none of this
        // function's own work.
        uint64_t u64Now = NowNs();
        // Data too short for a stamp gives no latency but still counts as a frame.
        if (p->dwDataLen >= 8) {
            uint64_t u64Sent;
            memcpy(&u64Sent, p->pData, sizeof(u64Sent));
            AddLatency(u64Sent, u64Now, g_lib.qwFirstNs.load(std::memory_order_relaxed));
        }
        uint64_t u64Zero = 0;
        // Succeeds only for the first frame of the run. A failed exchange overwrites u64Zero, so
        // it is set afresh on each call.
        g_lib.qwFirstNs.compare_exchange_strong(u64Zero, u64Now);
        g_lib.qwLastNs.store(u64Now, std::memory_order_relaxed);
        g_lib.qwFrames.fetch_add(1, std::memory_order_relaxed);
    } else if (p->byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END) {
        ++g_lib.iEnds;
    }
    return 1;
}

// Hooks OnData to each new session, which is how the stream data reaches the counters. The
// late-start note comes first and uses the first-frame time as it stands now.
BOOL OnNewLink(LONG, ZEPA_SMS_NEW_LINK_OUT*, void* pIn, void*)
{
    g_lateStarts.Note(g_lib.qwFirstNs.load());
    static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn)->fnDataCB = &OnData;
    return TRUE;
}

struct Run {
    bool bOk = false;
    std::string error;
    SenderResult sender;
    // Frames that arrived. Loss is sender.qwFrames minus this, and bOk does not cover it: the
    // callers compare the two.
    uint64_t qwFrames = 0;
    double dSeconds = 0; /* first to last frame */
    double dCpu = 0;
    double dSwitches = 0; /* context switches over the run */
    // From just before the child is started until the sessions have ended, so start-up and
    // connecting are included. CPU seconds over this give the cores in use.
    double dWall = 0;
    double dP50 = 0, dP99 = 0, dP999 = 0;
    double dSteadyP99 = 0, dSteadyP999 = 0; /* after the first second */
    int iLateStarts = 0;                    /* sessions begun after the first frame */
    double dLateStartMs = 0;                /* the latest of them, after the first frame */
    // Growth of the resident size from the baseline to the largest sample, divided by the devices.
    long lRssPerSessionKB = 0;
};

// Call it after the last sample of a run and before the next ResetLatency. The figures are in
// microseconds, except the late start in milliseconds.
void TakeLatency(Run* r)
{
    r->dP50 = g_hist.Quantile(0.5);
    r->dP99 = g_hist.Quantile(0.99);
    r->dP999 = g_hist.Quantile(0.999);
    r->dSteadyP99 = g_histSteady.Quantile(0.99);
    r->dSteadyP999 = g_histSteady.Quantile(0.999);
    r->iLateStarts = g_lateStarts.Count();
    r->dLateStartMs = g_lateStarts.MaxMs();
}

/* Waits for the sender while sampling the resident size; the largest sample is kept. */
SenderResult WaitSampling(SenderChild& c, long* plMaxRss)
{
    std::atomic<bool> bDone{false};
    // One sample every 200 ms while the main thread blocks in WaitSender. Peaks between two
    // samples are missed. Its small CPU cost falls on both kinds of run alike.
    std::thread sampler([&] {
        while (!bDone) {
            *plMaxRss = std::max(*plMaxRss, RssKB());
            usleep(200000);
        }
    });
    SenderResult r = WaitSender(c);
    // The flag has to be set before the join, or the sampler would not end. After the join no
    // other thread writes *plMaxRss, so the caller can read it without a lock.
    bDone = true;
    sampler.join();
    return r;
}

// Runs the live listener against one sender child. The run fails if the listener can't start, the
// sender fails or some session's end never comes; lost frames alone leave bOk true.
Run RunLibrary(const SenderArgs& base)
{
    Run r;
    // The counters are cleared before the listener starts, since callbacks may write to them from
    // then on.
    g_lib.qwFrames = 0;
    g_lib.qwFirstNs = 0;
    g_lib.qwLastNs = 0;
    g_lib.iEnds = 0;
    ResetLatency();
    SenderArgs a = base;
    a.wPort = FreePort();
    ZEPA_SMS_LISTEN_PARAM struListen;
    memset(&struListen, 0, sizeof(struListen));
    strcpy(struListen.szIP, "127.0.0.1");
    struListen.wPort = a.wPort;
    struListen.fnNewLinkCB = &OnNewLink;
    LONG iListen = ZEPA_SMS_StartListenLiveStreaming(&struListen);
    if (iListen < 0) {
        r.error = "listen failed";
        return r;
    }
    // The baselines are taken once the listener is up, so its own set-up counts neither as session
    // memory nor as run CPU.
    long lRss0 = RssKB();
    long lRssMax = lRss0;
    double dCpu0 = CpuSeconds();
    double dSwitches0 = Switches();
    uint64_t u64T0 = NowNs();
    SenderChild c = StartSender(a);
    r.sender = WaitSampling(c, &lRssMax);
    // The child is done when its bytes are sent, not when they are delivered, so this waits for
    // the end callbacks, up to 2000 x 10 ms = 20 s. The wall time below runs until this wait is
    // over.
    for (int i = 0; i < 2000 && g_lib.iEnds.load() < a.iDevices; ++i) {
        usleep(10000);
    }
    r.dWall = (double)(NowNs() - u64T0) / 1e9;
    r.dCpu = CpuSeconds() - dCpu0;
    r.dSwitches = Switches() - dSwitches0;
    r.qwFrames = g_lib.qwFrames.load();
    r.dSeconds = (double)(g_lib.qwLastNs.load() - g_lib.qwFirstNs.load()) / 1e9;
    TakeLatency(&r);
    // Growth of 51200 KB with 256 devices gives 200; the division drops fractions of a KB.
    r.lRssPerSessionKB = (lRssMax - lRss0) / a.iDevices;
    r.bOk = r.sender.bOk && g_lib.iEnds.load() >= a.iDevices;
    if (!r.bOk) {
        r.error = "sender " + std::to_string(r.sender.bOk) + ", ends " + std::to_string(g_lib.iEnds.load());
    }
    // Comes after the readings above, so that tearing down the listener is not measured.
    ZEPA_SMS_StopListenLiveStreaming(iListen);
    return r;
}

/* ---- the plain epoll reader: finds the stamps by offset, as it knows the stream's layout ---- */
struct PlainConn {
    int fd = -1;
    // Bytes of this connection seen so far, preamble included. It is the whole parser state apart
    // from the stamp.
    uint64_t qwPos = 0;
    // Kept with the connection because a stamp can be split over two reads.
    uint8_t abyStamp[8] = {};
};

// One thread accepts and four read from a shared epoll set. Each connection is armed for one event
// at a time, so only one reader works on a PlainConn at any moment and its fields need no lock.
class CPlainReader {
public:
    // The two lengths must be exactly those the sender uses, as positions in the stream are found
    // from them alone.
    CPlainReader(size_t uPreamble, size_t uFrame) : m_uPreamble(uPreamble), m_uFrame(uFrame) {}

    // On failure no thread has been started, so Stop must not follow; after success it must be
    // called once.
    bool Start(WORD wPort)
    {
        m_listen = loopback::ListenOn(wPort, 1024);
        if (m_listen < 0) {
            return false;
        }
        m_epoll = epoll_create1(0);
        m_accept = std::thread([this] { AcceptLoop(); });
        for (int i = 0; i < 4; ++i) {
            m_readers.emplace_back([this] { ReadLoop(); });
        }
        return true;
    }
    void Stop()
    {
        // The flag goes first, because the shutdown wakes the accept call with an error and
        // AcceptLoop then looks at the flag to decide whether to leave. The readers see it after
        // at most one 50 ms epoll wait.
        m_bStop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_accept.join();
        for (std::thread& t : m_readers) {
            t.join();
        }
        // Closed only after the joins, so no thread can still be using a descriptor whose number
        // the system might hand out again.
        for (auto& p : m_conns) {
            close(p->fd);
        }
        close(m_epoll);
        close(m_listen);
    }
    uint64_t Frames() const { return m_qwFrames.load(); }
    int Closed() const { return m_iClosed.load(); }
    uint64_t FirstNs() const { return m_qwFirstNs.load(); }
    uint64_t LastNs() const { return m_qwLastNs.load(); }

private:
    void AcceptLoop()
    {
        while (!m_bStop) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) {
                if (m_bStop) {
                    return;
                }
                continue;
            }
            g_lateStarts.Note(m_qwFirstNs.load());
            PlainConn* pConn = new PlainConn;
            pConn->fd = fd;
            {
                std::lock_guard<std::mutex> lock(m_mtx);
                // The vector owns the connection until the reader object goes. epoll keeps the
                // bare pointer, which stays valid when the vector grows because the PlainConn
                // itself does not move.
                m_conns.emplace_back(pConn);
            }
            epoll_event ev{};
            // EPOLLONESHOT disarms the connection after one event until ReadLoop arms it again.
            // Without it two readers could scan the same connection at once and take its bytes out
            // of order.
            ev.events = EPOLLIN | EPOLLONESHOT;
            ev.data.ptr = pConn;
            epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
        }
    }
    /* the stamp bytes and frame ends in [pos, pos + n) */
    void Scan(PlainConn& c, const uint8_t* p, size_t n)
    {
        uint64_t qwEnd = c.qwPos + n;
        while (c.qwPos < qwEnd) {
            if (c.qwPos < m_uPreamble) {
                // Skips the preamble, or as much of it as this read holds. The continue keeps the
                // frame-end test below from counting the end of the preamble as a frame.
                c.qwPos = std::min<uint64_t>(qwEnd, m_uPreamble);
                continue;
            }
            uint64_t qwInFrame = (c.qwPos - m_uPreamble) % m_uFrame;
            uint64_t qwFrameLeft = m_uFrame - qwInFrame;
            if (qwInFrame >= kStampOffset && qwInFrame < kStampOffset + 8) {
                // qwEnd - n is the stream position where this read began, so the index is the
                // offset into the buffer: with a read that began at 5000, position 5003 is p[3].
                c.abyStamp[qwInFrame - kStampOffset] = p[c.qwPos - (qwEnd - n)];
                ++c.qwPos;
                continue;
            }
            // Jumps to the stamp if it is still ahead, else to the end of the frame, but no
            // further than the bytes at hand. The payload is passed over without being looked at.
            uint64_t qwStep = qwInFrame < kStampOffset ? kStampOffset - qwInFrame : qwFrameLeft;
            qwStep = std::min<uint64_t>(qwStep, qwEnd - c.qwPos);
            c.qwPos += qwStep;
            // The position has just moved forward, so a remainder of 0 means that this step
            // reached the end of a frame, and each end reached here is counted once.
            if ((c.qwPos - m_uPreamble) % m_uFrame == 0) {
                uint64_t u64Now = NowNs();
                uint64_t u64Sent;
                memcpy(&u64Sent, c.abyStamp, sizeof(u64Sent));
                /* the end packet follows the last frame: it is not a frame */
                AddLatency(u64Sent, u64Now, m_qwFirstNs.load(std::memory_order_relaxed));
                uint64_t u64Zero = 0;
                m_qwFirstNs.compare_exchange_strong(u64Zero, u64Now);
                m_qwLastNs.store(u64Now, std::memory_order_relaxed);
                m_qwFrames.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    void ReadLoop()
    {
        std::vector<uint8_t> buf(0x8000);
        epoll_event events[64];
        while (!m_bStop) {
            // The timeout is there for m_bStop: idle readers would otherwise not notice it. A
            // failed wait gives -1 and the loop below is skipped.
            int n = epoll_wait(m_epoll, events, 64, 50);
            for (int i = 0; i < n; ++i) {
                PlainConn& c = *static_cast<PlainConn*>(events[i].data.ptr);
                bool bOpen = true;
                for (;;) {
                    // Reads until nothing is left, so that one event handles all that has arrived,
                    // and then either arms the socket again or retires it.
                    ssize_t r = recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (r > 0) {
                        Scan(c, buf.data(), (size_t)r);
                        continue;
                    }
                    // Only an empty socket counts as open; a return of 0, the peer's close, or
                    // another error ends the connection.
                    bOpen = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                    break;
                }
                if (bOpen) {
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLONESHOT;
                    ev.data.ptr = &c;
                    // Must be the last use of c in this pass, as another reader may get the
                    // connection the moment it is armed. Bytes that came in after the last recv
                    // raise an event at once, so none are left waiting.
                    epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &ev);
                } else {
                    epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
                    // Tells the sender that all was read, which ends its wait. The descriptor
                    // itself stays open until Stop closes it.
                    shutdown(c.fd, SHUT_RDWR);
                    ++m_iClosed;
                }
            }
        }
    }

    const size_t m_uPreamble;
    const size_t m_uFrame;
    int m_listen = -1;
    int m_epoll = -1;
    std::atomic<bool> m_bStop{false};
    std::thread m_accept;
    std::vector<std::thread> m_readers;
    std::mutex m_mtx;
    std::vector<std::unique_ptr<PlainConn>> m_conns;
    std::atomic<uint64_t> m_qwFrames{0};
    std::atomic<uint64_t> m_qwFirstNs{0};
    std::atomic<uint64_t> m_qwLastNs{0};
    std::atomic<int> m_iClosed{0};
};

// Takes the same measurements at the same points as RunLibrary, so a change to one needs the same
// change in the other to keep the ratios fair.
Run RunPlain(const SenderArgs& base)
{
    Run r;
    ResetLatency();
    SenderArgs a = base;
    a.wPort = FreePort();
    // Only the lengths are used here; the child builds the bytes for itself.
    StreamBytes sb = BuildStream(a.uFrameSize);
    /* the end packet is shorter than a frame, so it never completes one */
    CPlainReader reader(sb.preamble.size(), sb.frame.size());
    if (!reader.Start(a.wPort)) {
        r.error = "plain reader failed";
        return r;
    }
    long lRss0 = RssKB();
    long lRssMax = lRss0;
    double dCpu0 = CpuSeconds();
    double dSwitches0 = Switches();
    uint64_t u64T0 = NowNs();
    SenderChild c = StartSender(a);
    r.sender = WaitSampling(c, &lRssMax);
    // Waits up to 20 s until each connection was read to its end, as the library run does for its
    // end callbacks.
    for (int i = 0; i < 2000 && reader.Closed() < a.iDevices; ++i) {
        usleep(10000);
    }
    r.dWall = (double)(NowNs() - u64T0) / 1e9;
    r.dCpu = CpuSeconds() - dCpu0;
    r.dSwitches = Switches() - dSwitches0;
    // After the CPU and wall readings, so the joins are not measured, and before the counts, which
    // can't change once the readers are gone.
    reader.Stop();
    r.qwFrames = reader.Frames();
    r.dSeconds = (double)(reader.LastNs() - reader.FirstNs()) / 1e9;
    TakeLatency(&r);
    r.lRssPerSessionKB = (lRssMax - lRss0) / a.iDevices;
    // Tells only how the sender fared; main compares the frame counts itself.
    r.bOk = r.sender.bOk;
    return r;
}

/* ---- one stream: the library against a plain blocking recv loop ---- */
Run RunPlainBlocking(const SenderArgs& base, size_t uReadSize)
{
    Run r;
    SenderArgs a = base;
    a.wPort = FreePort();
    StreamBytes sb = BuildStream(a.uFrameSize);
    // Listening before the child is started, so that its first connect can be queued.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int iOne = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(a.wPort);
    if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(ls, 4) != 0) {
        r.error = "listen";
        close(ls);
        return r;
    }
    double dCpu0 = CpuSeconds();
    SenderChild c = StartSender(a);
    int fd = accept(ls, nullptr, nullptr);
    std::vector<uint8_t> buf(uReadSize);
    uint64_t qwBytes = 0;
    uint64_t u64First = 0;
    ssize_t n;
    // Ends with 0 when the sender shuts down its side, or below 0 on an error.
    while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0) {
        // Timing starts with the first bytes, so starting the child and connecting do not lower
        // the rate.
        if (u64First == 0) {
            u64First = NowNs();
        }
        qwBytes += (uint64_t)n;
    }
    uint64_t u64Last = NowNs();
    // Closed before the child is waited for, since the child holds its socket until it sees this
    // close or its two seconds are over.
    close(fd);
    close(ls);
    r.sender = WaitSender(c);
    r.dCpu = CpuSeconds() - dCpu0;
    // The end packet is still in this sum, but it is shorter than a frame, so the whole-number
    // division below drops it.
    size_t uBody = qwBytes > sb.preamble.size() ? (size_t)(qwBytes - sb.preamble.size()) : 0;
    r.qwFrames = uBody / sb.frame.size();
    r.dSeconds = (double)(u64Last - u64First) / 1e9;
    r.bOk = r.sender.bOk;
    return r;
}

// Counts the entries of /proc/self/fd, or gives -1 if the directory can't be opened.
int OpenFds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n - 3; /* ., .. and the directory's own descriptor */
}

// The start and end lines are meant to be compared: growth that keeps up over the rounds means
// something is not given back. uordblks covers blocks in use from the arenas, hblkhd those mapped
// on their own.
void PrintChurnState(const char* szWhen, int iRounds)
{
    struct mallinfo2 mi = mallinfo2();
    printf("churn %-5s rounds %5d  heap in use %8zu KB  resident %8ld KB  descriptors %5d\n", szWhen, iRounds,
           (mi.uordblks + mi.hblkhd) / 1024, RssKB(), OpenFds());
}

/* Rounds of devices that connect, stream and leave, until the time is up. */
int RunChurn(const SenderArgs& base, int iSeconds)
{
    SenderArgs a = base;
    a.iSeconds = 1;
    a.bSpread = true;
    int iRounds = 0;
    int iRet = 0;
    /* one round first, so that pools and threads are there when the start is measured */
    Run warm = RunLibrary(a);
    if (!warm.bOk) {
        printf("churn: first round failed: %s\n", warm.error.c_str());
        return 1;
    }
    PrintChurnState("start", iRounds);
    uint64_t u64End = NowNs() + (uint64_t)iSeconds * 1000000000ull;
    // Checked between rounds, so the last round always runs to its end.
    while (NowNs() < u64End) {
        // Varies the number of devices between 16 and base.iDevices. With 256 the sequence starts
        // 16, 53, 90 (37 more each round, wrapping at 241 steps); with 16 or fewer it is 16 each
        // time.
        a.iDevices = 16 + (iRounds * 37) % (base.iDevices > 16 ? base.iDevices - 15 : 1);
        Run r = RunLibrary(a);
        ++iRounds;
        // A round must deliver exactly what was sent. A failure is remembered for the exit code,
        // but the rounds go on.
        if (!r.bOk || r.qwFrames != r.sender.qwFrames) {
            printf("churn: round %d failed: %s, frames %llu of %llu\n", iRounds, r.error.c_str(),
                   (unsigned long long)r.qwFrames, (unsigned long long)r.sender.qwFrames);
            iRet = 1;
        }
        if (iRounds % 50 == 0) {
            PrintChurnState("now", iRounds);
        }
    }
    /* the last sessions' links go when their stops have run */
    usleep(500000);
    PrintChurnState("end", iRounds);
    return iRet;
}

// "256,1024" gives 256 and 1024. Text that is no number becomes 0, which main's range check then
// refuses; an empty string gives an empty list.
std::vector<int> ParseList(const std::string& s)
{
    std::vector<int> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        out.push_back(atoi(item.c_str()));
    }
    return out;
}

// Gives 0 where there is nothing to divide by, so a printed 0 can mean a missing baseline.
double Ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Line buffering also when stdout is a pipe or file, so rows show up as they are finished.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Handled before the options and before ZEPA_SMS_Init, so the child never starts the library
    // and its load stays that of a plain sender.
    if (argc == 8 && strcmp(argv[1], "--sender") == 0) {
        SenderArgs a;
        a.wPort = (WORD)atoi(argv[2]);
        a.iDevices = atoi(argv[3]);
        a.iSeconds = atoi(argv[4]);
        a.iFps = atoi(argv[5]);
        a.uFrameSize = (size_t)atol(argv[6]);
        a.bFlood = strcmp(argv[7], "flood") == 0;
        // Any word other than flood and spread leaves both flags false, which means burst.
        a.bSpread = strcmp(argv[7], "spread") == 0;
        return RunSender(a);
    }
    if (argc >= 2 && strcmp(argv[1], "--tls-sender") == 0) {
        return IngestTlsSender(argc, argv);
    }
    SenderArgs a;
    a.iSeconds = 10;
    std::vector<int> devices = {256, 1024};
    std::string pattern = "both";
    bool bSingle = false;
    bool bMany = true;
    int iChurnSeconds = 0;
    bool bWays = false;
    int iTlsDevices = 0;
    int iAcceptThreads = 0;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        // An option that needs a value but comes last matches no branch below and ends in the
        // usage text.
        bool bHasValue = i + 1 < argc;
        if (opt == "--ways") {
            bWays = true;
        } else if (opt == "--single") {
            bSingle = true;
        } else if (opt == "--no-many") {
            bMany = false;
        } else if (opt == "--churn" && bHasValue) {
            iChurnSeconds = atoi(argv[++i]);
        } else if (opt == "--seconds" && bHasValue) {
            a.iSeconds = atoi(argv[++i]);
        } else if (opt == "--devices" && bHasValue) {
            devices = ParseList(argv[++i]);
        } else if (opt == "--fps" && bHasValue) {
            a.iFps = atoi(argv[++i]);
        } else if (opt == "--frame-size" && bHasValue) {
            a.uFrameSize = (size_t)atol(argv[++i]);
        } else if (opt == "--pattern" && bHasValue) {
            pattern = argv[++i];
        } else if (opt == "--tls" && bHasValue) {
            iTlsDevices = atoi(argv[++i]);
        } else if (opt == "--accept-threads" && bHasValue) {
            iAcceptThreads = atoi(argv[++i]);
        } else {
            fprintf(
                stderr,
                "usage: %s [--seconds S] [--devices N[,N...]] [--fps F] [--frame-size B] [--pattern spread|burst|both] "
                "[--single] [--no-many] [--ways] [--tls N] [--accept-threads N]\n",
                argv[0]);
            return 2;
        }
    }
    // RunSender divides by iFps, so 0 must not get past this check, and a frame has to hold the
    // 8-byte stamp.
    if (a.iSeconds < 1 || a.iSeconds > 120 || a.iFps < 1 || a.iFps > 1000 || a.uFrameSize < 8 ||
        a.uFrameSize > 1000000) {
        fprintf(stderr, "seconds 1..120, fps 1..1000, frame size 8..1000000\n");
        return 2;
    }
    if (iTlsDevices < 0 || iTlsDevices > 1024) {
        fprintf(stderr, "tls devices 1..1024\n");
        return 2;
    }
    for (int n : devices) {
        if (n < 1 || n > 4096) {
            fprintf(stderr, "devices 1..4096\n");
            return 2;
        }
    }
    if (iAcceptThreads < 0 || iAcceptThreads > 256) {
        fprintf(stderr, "accept threads 0..256\n");
        return 2;
    }
    RaiseFdLimit();
    if (iAcceptThreads > 0) {
        /* the other counts at 0 keep their defaults */
        CORE_SMS_THREADPOOL_CFG struThreads;
        memset(&struThreads, 0, sizeof(struThreads));
        struThreads.dwServerLinkThreadCount = (DWORD)iAcceptThreads;
        if (!ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_THREADPOOL, &struThreads)) {
            fprintf(stderr, "ZEPA_SMS_SetSDKInitCfg failed, error %u\n", (unsigned)ZEPA_SMS_GetLastError());
            return 1;
        }
    }
    // From here on each way out of main calls ZEPA_SMS_Fini first.
    if (!ZEPA_SMS_Init()) {
        fprintf(stderr, "ZEPA_SMS_Init failed, error %u\n", (unsigned)ZEPA_SMS_GetLastError());
        return 1;
    }
    // Printed with the results because other load on the machine moves the latency tails; -1 means
    // it could not be read.
    double dLoad[3] = {0, 0, 0};
    if (getloadavg(dLoad, 3) < 0) {
        dLoad[0] = -1;
    }
    printf("Ingest_bench: %d s per run, %d frames/s of %zu bytes in %zu-byte RTP pieces, %ld processors, load %.1f at "
           "start\n",
           a.iSeconds, a.iFps, a.uFrameSize, kPieceLen, sysconf(_SC_NPROCESSORS_ONLN), dLoad[0]);
    if (iAcceptThreads > 0) {
        printf("server-link pool: %d threads\n", iAcceptThreads);
    }
    int iRet = 0;
    // --ways and then --churn each run alone and return, so the rows below are skipped with them.
    if (bWays) {
        iRet = RunEncryptedWays(std::min(a.iSeconds, 10));
        ZEPA_SMS_Fini();
        return iRet;
    }
    if (iChurnSeconds > 0) {
        SenderArgs churn = a;
        // The last entry of the --devices list sets the upper end of the churn's device counts.
        churn.iDevices = devices.empty() ? 256 : devices.back();
        iRet = RunChurn(churn, std::min(iChurnSeconds, 1800));
        ZEPA_SMS_Fini();
        return iRet;
    }
    if (bMany) {
        printf("%7s %7s %6s %8s %8s %6s %9s %9s %9s %9s %9s %9s %6s %6s %8s %8s %6s %6s\n", "devices", "pattern",
               "lost", "lib cpu", "pln cpu", "ratio", "lib p50", "lib p99", "lib p999", "pln p50", "pln p99",
               "pln p999", "p99x", "p999x", "KB/sess", "late ms", "lib cs", "pln cs");
        std::vector<bool> patterns;
        if (pattern == "spread" || pattern == "both") {
            patterns.push_back(true);
        }
        if (pattern == "burst" || pattern == "both") {
            patterns.push_back(false);
        }
        for (int n : devices) {
            for (bool bSpread : patterns) {
                SenderArgs run = a;
                run.iDevices = n;
                run.bSpread = bSpread;
                // The two runs follow each other with the same settings and never overlap, as they
                // share the histograms and the process's CPU count.
                Run lib = RunLibrary(run);
                Run plain = RunPlain(run);
                // 5 CPU seconds over a 10 s run are 0.50 cores.
                double dLibCores = Ratio(lib.dCpu, lib.dWall);
                double dPlainCores = Ratio(plain.dCpu, plain.dWall);
                // Signed, so that more frames delivered than sent shows as a negative loss and not
                // as a huge number.
                long long llLost = (long long)lib.sender.qwFrames - (long long)lib.qwFrames;
                printf("%7d %7s %6lld %8.2f %8.2f %6.2f %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f %6.2f %6.2f %8ld %8.1f "
                       "%6.3f %6.3f\n",
                       n, bSpread ? "spread" : "burst", llLost, dLibCores, dPlainCores, Ratio(lib.dCpu, plain.dCpu),
                       lib.dP50, lib.dP99, lib.dP999, plain.dP50, plain.dP99, plain.dP999, Ratio(lib.dP99, plain.dP99),
                       Ratio(lib.dP999, plain.dP999), lib.lRssPerSessionKB,
                       (double)std::max(lib.sender.qwLateUs, plain.sender.qwLateUs) / 1000.0,
                       Ratio(lib.dSwitches, (double)lib.qwFrames), Ratio(plain.dSwitches, (double)plain.qwFrames));
                printf("%15s after the first second: lib p99 %.0f p999 %.0f, plain p99 %.0f p999 %.0f (p99x %.2f "
                       "p999x %.2f)\n",
                       "", lib.dSteadyP99, lib.dSteadyP999, plain.dSteadyP99, plain.dSteadyP999,
                       Ratio(lib.dSteadyP99, plain.dSteadyP99), Ratio(lib.dSteadyP999, plain.dSteadyP999));
                printf("%15s sessions begun after the first frame: lib %d (the last %.1f ms after it), plain %d (%.1f "
                       "ms)\n",
                       "", lib.iLateStarts, lib.dLateStartMs, plain.iLateStarts, plain.dLateStartMs);
                // A row passes only if both readers got exactly the frames sent. A failed row sets
                // the exit code and the next rows still run.
                if (!lib.bOk || !plain.bOk || llLost != 0 || plain.qwFrames != plain.sender.qwFrames) {
                    printf("    failed: library[%s] plain[%s] plain frames %llu of %llu\n", lib.error.c_str(),
                           plain.error.c_str(), (unsigned long long)plain.qwFrames,
                           (unsigned long long)plain.sender.qwFrames);
                    iRet = 1;
                }
                fflush(stdout);
            }
        }
        printf("(cpu: cores of the server process over the run; latency in us, device send to callback; late: the "
               "senders' worst lateness; cs: the server process's context switches per frame)\n");
    }
    if (bSingle) {
        /* the three readers take turns in rounds, so that each meets the machine's moods alike (the sender
         * and reader land on processors that share a cache or not, which moves one run by up to 1.5x) */
        const int kRounds = 3;
        SenderArgs run = a;
        run.iDevices = 1;
        run.bFlood = true;
        // The time is divided among the rounds: 10 s become three rounds of 3 s for each reader,
        // and no round is shorter than 1 s.
        run.iSeconds = std::max(1, a.iSeconds / kRounds);
        std::vector<double> vecLib, vecPlain, vecPlain16, vecRatio, vecRatio16;
        long long llLost = 0;
        bool bOk = true;
        std::string strError;
        for (int i = 0; i < kRounds; ++i) {
            Run lib = RunLibrary(run);
            Run plain = RunPlainBlocking(run, 65536);
            Run plain16 = RunPlainBlocking(run, 16384);
            vecLib.push_back(Ratio((double)lib.qwFrames, lib.dSeconds));
            vecPlain.push_back(Ratio((double)plain.qwFrames, plain.dSeconds));
            vecPlain16.push_back(Ratio((double)plain16.qwFrames, plain16.dSeconds));
            // Compares runs of the same round, and the median is taken over these ratios, so the
            // printed ratio need not equal the quotient of the two printed rates.
            vecRatio.push_back(Ratio(vecLib.back(), vecPlain.back()));
            vecRatio16.push_back(Ratio(vecLib.back(), vecPlain16.back()));
            llLost += (long long)lib.sender.qwFrames - (long long)lib.qwFrames;
            if (!lib.bOk || !plain.bOk || !plain16.bOk || lib.sender.qwFrames != lib.qwFrames) {
                bOk = false;
                strError = "library[" + lib.error + "] plain[" + plain.error + "]";
            }
        }
        // Takes the vector by value because sorting must not disturb the round order of vecRatio,
        // printed further down. Three values give index 1, the middle one; the vector must not be
        // empty.
        auto fnMedian = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        double dLibFps = fnMedian(vecLib);
        // MB/s counts the frame content alone, without packet headers: 25000 frames/s of 40960
        // bytes are 1024 MB/s.
        printf("one stream (median of %d alternating rounds of %d s): library %.0f frames/s (%.0f MB/s); plain "
               "blocking recv of 64 KB %.0f frames/s, ratio %.2f; of 16 KB %.0f frames/s, ratio %.2f; lost %lld\n",
               kRounds, run.iSeconds, dLibFps, dLibFps * (double)a.uFrameSize / 1e6, fnMedian(vecPlain),
               fnMedian(vecRatio), fnMedian(vecPlain16), fnMedian(vecRatio16), llLost);
        printf("    rounds, ratio to 64 KB recv:");
        for (double d : vecRatio) {
            printf(" %.2f", d);
        }
        printf("\n");
        if (!bOk) {
            printf("    failed: %s\n", strError.c_str());
            iRet = 1;
        }
    }
    if (iTlsDevices > 0) {
        // Or-ed in, so that a good TLS row does not hide an earlier failure.
        iRet |= RunIngestTlsRow(iTlsDevices, a.iSeconds, a.uFrameSize);
    }
    ZEPA_SMS_Fini();
    return iRet;
}
