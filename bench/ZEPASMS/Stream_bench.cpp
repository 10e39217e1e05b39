// Stream throughput: N simulated devices (1, 64 and 1024) stream plain ZEPA RTP frames over loopback
// into a live listener whose data callback only counts; the same devices then stream the same bytes
// into a plain TCP server that only reads. Prints, per N, the frames delivered to the callback per
// second and as payload bytes, the ratio to the plain server, the process CPU seconds per delivered
// GB (devices included, in both runs), and the frames lost (sent by the devices, never delivered).
//
// usage: Stream_bench [--seconds S] [--devices N[,N...]] [--frame-size B]
#include "DevSim.h"
#include "LoopbackSockets.h"
#include "QXZEPASMS.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Adds user and system time of the whole process, so the threads of the devices, the library and
// the plain server all count. The value only means something as a difference between two calls.
// For example, 2 s + 500000 us of user time and 1 s + 250000 us of system time give 3.75.
double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

using loopback::FreePort;

// Outcome of one run. bOk starts as false, so an early return with only error set already reads as
// a failure; main derives all the rates from these raw totals.
struct RunResult {
    bool bOk = false;
    std::string error;
    double dSeconds = 0;
    double dCpu = 0;
    uint64_t qwWireBytes = 0;   /* what the devices wrote */
    uint64_t qwPayloadSent = 0; /* content bytes the devices sent */
    uint64_t qwFramesSent = 0;
    uint64_t qwPayloadDelivered = 0;
    uint64_t qwFramesDelivered = 0;
};

// Builds the device setup for both runs; sharing it is what makes the ratio between library and
// plain server a fair one. The time limit leaves 30 s beyond the streaming time: 3 s gives a
// duration of 3000 ms and a limit of 33000 ms.
DevSim::RunnerConfig Devices(WORD wPort, int iDevices, uint32_t dwSeconds, size_t uFrameSize)
{
    DevSim::RunnerConfig rc;
    rc.base.wPort = wPort;
    rc.base.kind = DevSim::Kind::Live;
    rc.base.sessionId = "bench";
    rc.base.payload = DevSim::Payload::Rtp;
    rc.base.dwFrameSize = uFrameSize;
    // Largest RTP payload that still fits one plain body together with the packet header and the
    // RTP header.
    rc.base.dwRtpMaxPayload = DevSim::kMaxPlainBody - DevSim::kPacketHeaderLen - DevSim::kRtpHeaderLen;
    rc.base.dwDurationMs = dwSeconds * 1000;
    rc.base.dwCloseWaitMs = 100;
    rc.base.dwConnectTimeoutMs = 10000;
    rc.base.dwTimeLimitMs = dwSeconds * 1000 + 30000;
    rc.iDevices = iDevices;
    // Never more threads than devices, and at most four: 1 device runs on 1 thread, 64 devices
    // share 4.
    rc.iThreads = iDevices < 4 ? iDevices : 4;
    rc.dwTimeLimitMs = rc.base.dwTimeLimitMs;
    return rc;
}

// Sums the counters of every device, including those that failed, so the totals stay usable for
// the loss figure. A single device that did not connect or complete fails the whole run; with
// several failures the error text is that of the last one.
void Totals(const DevSim::RunnerReport& rr, RunResult& r)
{
    r.bOk = rr.bStarted;
    r.error = rr.error;
    for (const DevSim::Report& d : rr.devices) {
        r.qwWireBytes += d.qwBytesSent;
        r.qwPayloadSent += d.qwPayloadBytes;
        r.qwFramesSent += d.qwFrames;
        if (!d.bConnected || !d.bCompleted) {
            r.bOk = false;
            r.error = d.sessionId + ": " + (d.error.empty() ? "not completed" : d.error);
        }
    }
}

/* ---- the library: a live listener with a callback that counts ---- */

struct Counter {
    std::atomic<uint64_t> qwBytes{0};
    std::atomic<uint64_t> qwFrames{0};
    // Raised under mtx although it is atomic: otherwise the increment and notify could fall
    // between the waiter's check and its sleep, and the wakeup would be lost.
    std::atomic<int> iEnds{0};
    std::atomic<int> iLinks{0};
    std::mutex mtx;
    std::condition_variable cv;
};
// Global because the callbacks ignore their user pointer. RunLibrary resets it at its start, so
// two library runs must not overlap.
Counter g_counter;

// Counts and does nothing more, so the measured cost is that of the library. Data takes no lock,
// only relaxed additions; the mutex is taken just once per session, at its end.
int OnData(LONG, void* pRecord, void*)
{
    const ZEPA_SMS_STREAM_DATA* p = static_cast<const ZEPA_SMS_STREAM_DATA*>(pRecord);
    if (p->byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
        g_counter.qwBytes.fetch_add(p->dwDataLen, std::memory_order_relaxed);
        g_counter.qwFrames.fetch_add(1, std::memory_order_relaxed);
    } else if (p->byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END) {
        std::lock_guard<std::mutex> lock(g_counter.mtx);
        ++g_counter.iEnds;
        g_counter.cv.notify_all();
    }
    return 1;
}

// Accepts each link and hands over OnData, through which the session's data and its end are
// counted.
BOOL OnNewLink(LONG, ZEPA_SMS_NEW_LINK_OUT*, void* pIn, void*)
{
    ZEPA_SMS_NEW_LINK_IN* p = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
    p->fnDataCB = &OnData;
    ++g_counter.iLinks;
    return TRUE;
}

RunResult RunLibrary(int iDevices, uint32_t dwSeconds, size_t uFrameSize)
{
    RunResult r;
    g_counter.qwBytes = 0;
    g_counter.qwFrames = 0;
    g_counter.iEnds = 0;
    g_counter.iLinks = 0;
    WORD wPort = FreePort();
    // Zeroed first, so every field not set below is passed as 0.
    ZEPA_SMS_LISTEN_PARAM struListen;
    memset(&struListen, 0, sizeof(struListen));
    strcpy(struListen.szIP, "127.0.0.1");
    struListen.wPort = wPort;
    struListen.fnNewLinkCB = &OnNewLink;
    LONG iListen = ZEPA_SMS_StartListenLiveStreaming(&struListen);
    if (iListen < 0) {
        r.error = "listen failed, error " + std::to_string(ZEPA_SMS_GetLastError());
        return r;
    }
    // Both clocks start once the listener is up, which keeps its setup out of the figures.
    double dCpu0 = CpuSeconds();
    auto t0 = Clock::now();
    DevSim::RunnerReport rr = DevSim::RunDevices(Devices(wPort, iDevices, dwSeconds, uFrameSize));
    {
        /* every end comes behind its session's data */
        std::unique_lock<std::mutex> lock(g_counter.mtx);
        // The devices may be finished while data is still on its way to the callback, so wait for
        // one end per device. The 20 s cap keeps a session that never ends from hanging the
        // benchmark.
        g_counter.cv.wait_for(lock, std::chrono::seconds(20), [&] { return g_counter.iEnds.load() >= iDevices; });
    }
    auto t1 = Clock::now();
    r.dCpu = CpuSeconds() - dCpu0;
    r.dSeconds = std::chrono::duration<double>(t1 - t0).count();
    Totals(rr, r);
    r.qwPayloadDelivered = g_counter.qwBytes.load();
    r.qwFramesDelivered = g_counter.qwFrames.load();
    // Missing ends are reported only when no device has failed, so that a more precise device
    // error is not overwritten.
    if (g_counter.iEnds.load() < iDevices && r.bOk) {
        r.bOk = false;
        r.error = "ends " + std::to_string(g_counter.iEnds.load()) + " of " + std::to_string(iDevices);
    }
    ZEPA_SMS_StopListenLiveStreaming(iListen);
    return r;
}

/* ---- the plain server: accepts and reads, nothing else ---- */

class CPlainServer {
public:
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
    // The order matters. The flag is set before shutdown wakes the blocked accept, so the loop
    // sees it and returns. The accept thread is joined before m_fds is walked, which is why no
    // lock is needed here, and the readers are joined before any descriptor they might use is
    // closed.
    void Stop()
    {
        m_bStop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_accept.join();
        for (std::thread& t : m_readers) {
            t.join();
        }
        for (int fd : m_fds) {
            close(fd);
        }
        close(m_epoll);
        close(m_listen);
    }
    uint64_t Bytes() const { return m_qwBytes.load(); }
    int Closed() const { return m_iClosed.load(); }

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
            {
                std::lock_guard<std::mutex> lock(m_mtx);
                m_fds.push_back(fd);
            }
            epoll_event ev{};
            // All readers wait on the same epoll set. One-shot disarms the socket after an event,
            // so only one reader at a time handles it.
            ev.events = EPOLLIN | EPOLLONESHOT;
            ev.data.fd = fd;
            epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
        }
    }
    void ReadLoop()
    {
        std::vector<uint8_t> buf(0x8000);
        epoll_event events[64];
        while (!m_bStop) {
            // The 50 ms timeout bounds how long an idle reader takes to notice m_bStop.
            int n = epoll_wait(m_epoll, events, 64, 50);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                bool bOpen = true;
                for (;;) {
                    // Reads until the socket is empty. MSG_DONTWAIT makes the last call return
                    // instead of blocking this reader, and with it the other connections.
                    ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (r > 0) {
                        m_qwBytes.fetch_add((uint64_t)r, std::memory_order_relaxed);
                        continue;
                    }
                    // 0 means the peer closed; errno counts only for a negative result. Just "no
                    // data now" keeps the connection open.
                    bOpen = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                    break;
                }
                if (bOpen) {
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLONESHOT;
                    ev.data.fd = fd;
                    // Arms the socket again after the one-shot event. Bytes that came in since the
                    // last recv are reported at once, so none are stranded.
                    epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
                } else {
                    // The descriptor is only shut down here, since it is still listed in m_fds and
                    // Stop closes it. Closing it twice could hit a reused number.
                    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
                    shutdown(fd, SHUT_RDWR);
                    ++m_iClosed;
                }
            }
        }
    }

    int m_listen = -1;
    int m_epoll = -1;
    std::atomic<bool> m_bStop{false};
    std::thread m_accept;
    std::vector<std::thread> m_readers;
    std::mutex m_mtx;
    std::vector<int> m_fds;
    std::atomic<uint64_t> m_qwBytes{0};
    std::atomic<int> m_iClosed{0};
};

RunResult RunPlain(int iDevices, uint32_t dwSeconds, size_t uFrameSize)
{
    RunResult r;
    CPlainServer server;
    WORD wPort = FreePort();
    if (!server.Start(wPort)) {
        r.error = "plain server failed";
        return r;
    }
    double dCpu0 = CpuSeconds();
    auto t0 = Clock::now();
    DevSim::RunnerReport rr = DevSim::RunDevices(Devices(wPort, iDevices, dwSeconds, uFrameSize));
    Totals(rr, r);
    auto tEnd = Clock::now() + std::chrono::seconds(10);
    // Waits until the server has read all that the devices wrote, for at most 10 s, so bytes still
    // in socket buffers are included in the time.
    while (server.Bytes() < r.qwWireBytes && Clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto t1 = Clock::now();
    r.dCpu = CpuSeconds() - dCpu0;
    r.dSeconds = std::chrono::duration<double>(t1 - t0).count();
    server.Stop();
    /* the same share of payload in the bytes read as in the bytes written */
    double dShare = r.qwWireBytes > 0 ? (double)r.qwPayloadSent / (double)r.qwWireBytes : 0;
    // The server cannot tell payload from headers, so it is estimated by share: 1000 bytes written
    // with 900 of payload, and 500 read, give 450.
    r.qwPayloadDelivered = (uint64_t)((double)server.Bytes() * dShare);
    // Frames are not parsed either, so they count all or nothing.
    r.qwFramesDelivered = server.Bytes() == r.qwWireBytes ? r.qwFramesSent : 0;
    return r;
}

// Splits at commas: "1,64,1024" gives 1, 64 and 1024. Text that is no number becomes 0, which
// main's range check rejects.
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

} // namespace

int main(int argc, char** argv)
{
    uint32_t dwSeconds = 3;
    std::vector<int> devices = {1, 64, 1024};
    size_t uFrameSize = 64 * 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--seconds") {
            dwSeconds = (uint32_t)atoi(argv[i + 1]);
        } else if (opt == "--devices") {
            devices = ParseList(argv[i + 1]);
        } else if (opt == "--frame-size") {
            uFrameSize = (size_t)atol(argv[i + 1]);
        } else {
            fprintf(stderr, "usage: %s [--seconds S] [--devices N[,N...]] [--frame-size B]\n", argv[0]);
            return 2;
        }
    }
    // Also catches negative input: -1 seconds wraps to 4294967295 and is over 60.
    if (dwSeconds == 0 || dwSeconds > 60 || uFrameSize == 0 || uFrameSize > 1048576) {
        fprintf(stderr, "seconds 1..60, frame size 1..1048576\n");
        return 2;
    }
    for (int n : devices) {
        if (n < 1 || n > DevSim::kMaxDevices) {
            fprintf(stderr, "devices 1..%d\n", DevSim::kMaxDevices);
            return 2;
        }
    }
    /* 1024 devices and their 1024 sessions need the descriptors */
    rlimit rl{};
    // Raises the soft limit to the hard limit, which needs no privileges.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (!ZEPA_SMS_Init()) {
        fprintf(stderr, "ZEPA_SMS_Init failed, error %u\n", (unsigned)ZEPA_SMS_GetLastError());
        return 1;
    }
    printf("Stream_bench: plain ZEPA RTP over loopback, %u s per run, frames of %zu bytes in RTP pieces of up to %zu\n",
           (unsigned)dwSeconds, uFrameSize,
           (size_t)(DevSim::kMaxPlainBody - DevSim::kPacketHeaderLen - DevSim::kRtpHeaderLen));
    printf("%8s %14s %12s %12s %10s %14s %14s %12s\n", "devices", "frames/s", "MB/s", "plain MB/s", "ratio", "CPU s/GB",
           "plain CPU s/GB", "frames lost");
    int iRet = 0;
    for (int n : devices) {
        // The two runs follow one another, because CpuSeconds covers the whole process and could
        // not separate them.
        RunResult lib = RunLibrary(n, dwSeconds, uFrameSize);
        RunResult plain = RunPlain(n, dwSeconds, uFrameSize);
        double dLibMBs = lib.dSeconds > 0 ? (double)lib.qwPayloadDelivered / lib.dSeconds / 1e6 : 0;
        double dPlainMBs = plain.dSeconds > 0 ? (double)plain.qwPayloadDelivered / plain.dSeconds / 1e6 : 0;
        // CPU time per decimal gigabyte: 1.5 s for 3000000000 bytes gives 0.50.
        double dLibCpuGB = lib.qwPayloadDelivered > 0 ? lib.dCpu / ((double)lib.qwPayloadDelivered / 1e9) : 0;
        double dPlainCpuGB = plain.qwPayloadDelivered > 0 ? plain.dCpu / ((double)plain.qwPayloadDelivered / 1e9) : 0;
        // Signed, so more frames delivered than sent shows as a negative number instead of
        // wrapping.
        long long llLost = (long long)lib.qwFramesSent - (long long)lib.qwFramesDelivered;
        printf("%8d %14.0f %12.1f %12.1f %10.2f %14.2f %14.2f %12lld\n", n,
               lib.dSeconds > 0 ? lib.qwFramesDelivered / lib.dSeconds : 0, dLibMBs, dPlainMBs,
               dPlainMBs > 0 ? dLibMBs / dPlainMBs : 0, dLibCpuGB, dPlainCpuGB, llLost);
        // Payload is compared as well, since the frame counts can match while bytes are missing. A
        // failure sets the exit status, but the remaining device counts still run.
        if (!lib.bOk || !plain.bOk || llLost != 0 || lib.qwPayloadDelivered != lib.qwPayloadSent) {
            printf("    failed: library[%s] plain[%s] payload sent %llu delivered %llu\n", lib.error.c_str(),
                   plain.error.c_str(), (unsigned long long)lib.qwPayloadSent,
                   (unsigned long long)lib.qwPayloadDelivered);
            iRet = 1;
        }
        fflush(stdout);
    }
    ZEPA_SMS_Fini();
    return iRet;
}
