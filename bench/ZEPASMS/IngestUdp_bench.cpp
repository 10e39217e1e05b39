// What the KDW listener costs to take in many UDP devices' media, against a plain recvmmsg loop of the
// same datagrams in the same run. Each device is a socket of its own that opens its session (session
// ID, SDP), then a sender thread sends every device's ZEPA command-4 datagrams (4-byte packet header and
// an RTP packet of 1200 payload bytes, four per 4096-byte frame) round robin. Both sides are fed with
// the same window of datagrams in flight, so that the loopback's receive buffer never overflows and the
// rate measured is the receiver's. Printed per device count: payload MB/s of each, their ratio (goal
// at least 0.5), receiver CPU seconds per GB (the sender thread's CPU taken out) and frames lost.
//
// usage: IngestUdp_bench [--devices N[,N...]] [--packets P] [--kdw PATH]
#include "ComInterfaceCoreBase.h"
#include "DependLibLoader.h"
#include "DevSim.h"
#include "QXZEPASMS.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A 4096-byte frame cut into pieces of 1200 gives three full ones and a remainder, hence the
// factor of four used by Send, by both window callbacks and by the frame arithmetic in main.
// Changing either size means changing those fours too.
constexpr size_t kFrameSize = 4096;
constexpr size_t kPayload = 1200;
constexpr uint64_t kWindow = 96; /* datagrams in flight, well within the default receive buffer */

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of all threads, the sending one included; the callers subtract what Send reports to be
// left with the receiver's share.
double ProcessCpu()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// CPU time of the calling thread alone, so both readings of a difference must be taken on the same
// thread, as Send does.
double ThreadCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Opens a UDP socket bound to loopback. With a null pointer or a port of 0 the kernel picks a free
// port, and a non-null pointer receives the number actually bound. Returns -1 when binding fails.
int UdpSocket(uint16_t* pwPort)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(pwPort != nullptr ? *pwPort : 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    // Reads the address back, because after a bind to port 0 only the kernel knows the chosen
    // number.
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (pwPort != nullptr) {
        *pwPort = ntohs(a.sin_port);
    }
    return fd;
}

/* The media of one device: its datagrams in order. */
std::vector<DevSim::Bytes> DeviceMedia(int iDevice, uint64_t qwFrames)
{
    std::vector<DevSim::Bytes> vec;
    uint16_t wSeq = 0;
    static const uint8_t kHeader[4] = {0, 0, 0, 0};
    for (uint64_t f = 0; f < qwFrames; ++f) {
        DevSim::Bytes frame = DevSim::GenerateFrame((uint64_t)iDevice + 1, f, kFrameSize);
        // The timestamp advances by 3600 per frame, the 0x1000-based number differs per device,
        // and 96 is the payload type that RunLibrary announces in its SDP.
        for (const DevSim::Bytes& rtp : DevSim::PacketizeFrame(frame.data(), frame.size(), kPayload, wSeq,
                                                               (uint32_t)(f * 3600), 0x1000u + (uint32_t)iDevice, 96)) {
            vec.push_back(DevSim::BuildStreamDataPacket(kHeader, rtp.data(), rtp.size(), DevSim::kChannelPlain));
        }
    }
    return vec;
}

// Written by the library's callbacks and polled by RunLibrary. qwLinks tells when the sessions are
// open, and qwFrames both drives the send window and tells when all media has arrived.
struct Counting {
    std::atomic<uint64_t> qwBytes{0};
    std::atomic<uint64_t> qwFrames{0};
    std::atomic<uint64_t> qwLinks{0};
};
Counting g_count;

// Each data record is counted as one whole frame. The window in RunLibrary depends on this, as it
// multiplies the count by four to get datagrams.
int OnData(LONG, void* pStreamData, void*)
{
    ZEPA_SMS_STREAM_DATA* p = static_cast<ZEPA_SMS_STREAM_DATA*>(pStreamData);
    if (p->byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
        g_count.qwBytes += p->dwDataLen;
        ++g_count.qwFrames;
    }
    return 1;
}

BOOL OnNewLink(LONG, ZEPA_SMS_NEW_LINK_OUT*, void* pIn, void*)
{
    ZEPA_SMS_NEW_LINK_IN* p = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
    p->fnDataCB = &OnData;
    ++g_count.qwLinks;
    return TRUE;
}

// Totals of one side over its measured span. dCpu already has the sending thread's time taken out.
struct Result {
    double dSeconds = 0;
    double dCpu = 0;
    uint64_t qwBytes = 0;
    uint64_t qwFrames = 0;
};

/* Sends every device's frames round robin, a frame's datagrams together, while fewer than kWindow
 * datagrams are in flight by fnDone (datagrams taken). */
template <class Done>
double Send(const std::vector<int>& vecFds, const sockaddr_in& to, const std::vector<std::vector<DevSim::Bytes>>& media,
            Done fnDone, double dLimit)
{
    // The time spent yielding while the window is full is also sender CPU and falls inside this
    // measurement, so it is not charged to the receiver.
    double dCpuStart = ThreadCpu();
    uint64_t qwSent = 0;
    size_t nMax = 0;
    for (const auto& v : media) {
        nMax = std::max(nMax, v.size());
    }
    const size_t nPerFrame = 4;
    // i is the datagram index at which the current frame starts in every device's list; it moves
    // on by one frame after all devices had their turn.
    for (size_t i = 0; i < nMax && Now() < dLimit; i += nPerFrame) {
        for (size_t d = 0; d < media.size(); ++d) {
            if (i >= media[d].size()) {
                continue;
            }
            // Waits until a whole frame fits. With 92 sent and 0 taken, 96 is not above the window
            // and the frame goes out; with 96 sent, 100 is, and sending resumes once 4 are taken.
            // Datagrams that are lost remain counted as in flight, so the deadline is what
            // guarantees an end.
            while (qwSent + nPerFrame - fnDone() > kWindow && Now() < dLimit) {
                std::this_thread::yield();
            }
            for (size_t k = i; k < i + nPerFrame && k < media[d].size(); ++k) {
                const DevSim::Bytes& b = media[d][k];
                sendto(vecFds[d], b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
                ++qwSent;
            }
        }
    }
    return ThreadCpu() - dCpuStart;
}

// Measures the library: starts a KDW listener, opens one session per device, sends the media, and
// reads the counters the callbacks filled. The set-up happens before the clock starts. If
// listening fails, the result stays all zero.
Result RunLibrary(int iDevices, const std::vector<std::vector<DevSim::Bytes>>& media, uint64_t qwExpectedFrames)
{
    Result r;
    g_count.qwBytes = 0;
    g_count.qwFrames = 0;
    g_count.qwLinks = 0;
    uint16_t wPort = 0;
    // Binds a socket just to learn a free port number, then closes it so that the listener can
    // bind the same port.
    int fdProbe = UdpSocket(&wPort);
    close(fdProbe);
    ZEPA_SMS_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    strcpy(struParam.szIP, "127.0.0.1");
    struParam.wPort = wPort;
    struParam.byLinkMode = ENUM_ZEPA_SMS_LINK_MODE_KDW;
    struParam.fnNewLinkCB = &OnNewLink;
    LONG iListen = ZEPA_SMS_StartListenLiveStreaming(&struParam);
    if (iListen < 0) {
        fprintf(stderr, "listen failed: %u\n", ZEPA_SMS_GetLastError());
        return r;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(wPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> vecFds;
    std::string strSdp = "v=0\r\nm=video 0 RTP/AVP 96\r\n";
    DevSim::Bytes sdp(strSdp.begin(), strSdp.end());
    for (int d = 0; d < iDevices; ++d) {
        vecFds.push_back(UdpSocket(nullptr));
        // The session ID goes first and is what lets the listener announce a link; the name
        // differs per device so that the sessions stay apart.
        DevSim::Bytes first = DevSim::BuildSessionIdPacket("bench-" + std::to_string(d));
        sendto(vecFds[d], first.data(), first.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        // A 5 ms pause after every 32 devices keeps the opening packets from arriving as one
        // burst, since Send's window does not cover them. 1024 devices give 32 pauses, about 160
        // ms.
        if (d % 32 == 31) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Waits up to 500 x 10 ms = 5 s for the links to be announced before the SDP is sent on them.
    // It goes on after that even if some are missing; their frames then show up as lost.
    for (int i = 0; i < 500 && g_count.qwLinks.load() < (uint64_t)iDevices; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int d = 0; d < iDevices; ++d) {
        DevSim::Bytes frame = DevSim::BuildFrame(DevSim::kChannelPlain, 1, DevSim::kCmdSdpWithKdw, sdp);
        sendto(vecFds[d], frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (d % 32 == 31) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Gives the listener time to work through the SDP packets, so that this work is not counted in
    // the CPU and time readings that follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double dCpu0 = ProcessCpu();
    double t0 = Now();
    // Four datagrams count as taken for each frame delivered to the callback, so the window
    // follows what has passed through the library, not what was merely read from the socket.
    // Sending gives up 60 s after the start.
    double dSenderCpu = Send(
        vecFds, to, media, [] { return g_count.qwFrames.load() * 4; }, t0 + 60);
    // Lets the last frames in flight arrive, for at most 300 x 5 ms = 1.5 s. This wait is part of
    // dSeconds, so a run with missing frames is charged the full 1.5 s.
    for (int i = 0; i < 300 && g_count.qwFrames.load() < qwExpectedFrames; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.dSeconds = Now() - t0;
    r.dCpu = ProcessCpu() - dCpu0 - dSenderCpu;
    r.qwBytes = g_count.qwBytes.load();
    r.qwFrames = g_count.qwFrames.load();
    ZEPA_SMS_StopListenLiveStreaming(iListen);
    for (int fd : vecFds) {
        close(fd);
    }
    return r;
}

// The yardstick: the same datagrams under the same window, received by a bare recvmmsg loop that
// just counts them. Sending happens on the calling thread, as in RunLibrary, while the loop has a
// thread of its own.
Result RunBaseline(int iDevices, const std::vector<std::vector<DevSim::Bytes>>& media)
{
    Result r;
    uint16_t wPort = 0;
    int fdServer = UdpSocket(&wPort);
    std::atomic<uint64_t> qwPackets{0};
    std::atomic<uint64_t> qwBytes{0};
    std::atomic<bool> bStop{false};
    uint64_t qwTotal = 0;
    for (const auto& v : media) {
        qwTotal += v.size();
    }
    std::thread reader([&] {
        constexpr int kBatch = 16;
        // A media datagram has at most 1200 payload bytes plus 24 of headers, so 2048 bytes per
        // slot hold it whole.
        static uint8_t buf[kBatch][2048];
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        while (!bStop.load()) {
            pollfd p{fdServer, POLLIN, 0};
            // The 20 ms timeout lets the loop notice bStop when no more datagrams come; a wait
            // without end would block the join.
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            // recvmmsg writes results into these headers, so they are set up afresh for every
            // batch.
            memset(msgs, 0, sizeof(msgs));
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {buf[i], sizeof(buf[i])};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            // Takes what is already queued, up to 16 datagrams, without waiting for a full batch.
            // A result of -1 skips the loop below, and the n > 0 test keeps it from being added to
            // the packet count as a huge unsigned number.
            int n = recvmmsg(fdServer, msgs, kBatch, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < n; ++i) {
                /* the media bytes behind the ZEPA, packet and RTP headers */
                qwBytes += msgs[i].msg_len > 24 ? msgs[i].msg_len - 24 : 0;
            }
            if (n > 0) {
                qwPackets += (uint64_t)n;
            }
        }
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(wPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> vecFds;
    for (int d = 0; d < iDevices; ++d) {
        vecFds.push_back(UdpSocket(nullptr));
    }
    double dCpu0 = ProcessCpu();
    double t0 = Now();
    // Here the window counts single datagrams as they leave the socket, so no factor of four is
    // needed.
    double dSenderCpu = Send(
        vecFds, to, media, [&] { return qwPackets.load(); }, t0 + 60);
    for (int i = 0; i < 300 && qwPackets.load() < qwTotal; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.dSeconds = Now() - t0;
    r.dCpu = ProcessCpu() - dCpu0 - dSenderCpu;
    // The thread must be joined before the socket is closed and before its counters are read for
    // the result, because it uses both until it ends.
    bStop = true;
    reader.join();
    r.qwBytes = qwBytes.load();
    r.qwFrames = qwPackets.load() / 4;
    close(fdServer);
    for (int fd : vecFds) {
        close(fd);
    }
    return r;
}

} // namespace

// Measures both sides for each device count in turn and prints one row for each. Options come in
// name and value pairs; an unknown pair is skipped, as is a last name without a value.
int main(int argc, char** argv)
{
    std::vector<int> vecDevices = {1, 64, 1024};
    uint64_t qwPackets = 40000;
    std::string strKdw = KDWOS_PATH;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--devices") {
            vecDevices.clear();
            for (char* p = strtok(argv[i + 1], ","); p != nullptr; p = strtok(nullptr, ",")) {
                vecDevices.push_back(atoi(p));
            }
        } else if (opt == "--packets") {
            qwPackets = strtoull(argv[i + 1], nullptr, 10);
        } else if (opt == "--kdw") {
            strKdw = argv[i + 1];
        }
    }
    // Every device has a socket of its own, so the largest default count of 1024 would pass a
    // common soft limit of 1024 open files. The soft limit is raised to the hard one.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // The KDW library's path is set after initialisation and before the first listener in KDW mode
    // is started.
    if (!ZEPA_SMS_Init() || !CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_KDW, strKdw.c_str())) {
        fprintf(stderr, "start failed\n");
        return 1;
    }
    printf("%8s %10s %10s %7s %12s %12s %8s\n", "devices", "lib MB/s", "plain MB/s", "ratio", "lib CPU s/GB",
           "plain s/GB", "lost");
    for (int iDevices : vecDevices) {
        // --packets is the total over all devices, so the load stays about equal between rows.
        // With 40000, one device sends 10000 frames, 64 send 156 each and 1024 send 9 each; a very
        // small total still gives one frame per device.
        uint64_t qwFramesPerDevice = std::max<uint64_t>(1, qwPackets / 4 / (uint64_t)iDevices);
        std::vector<std::vector<DevSim::Bytes>> media;
        for (int d = 0; d < iDevices; ++d) {
            // Built in advance and handed to both sides, so that generating frames costs no
            // measured time and the two receive identical bytes.
            media.push_back(DeviceMedia(d, qwFramesPerDevice));
        }
        uint64_t qwExpected = qwFramesPerDevice * (uint64_t)iDevices;
        Result lib = RunLibrary(iDevices, media, qwExpected);
        Result plain = RunBaseline(iDevices, media);
        double dLib = lib.qwBytes / lib.dSeconds / 1e6;
        double dPlain = plain.qwBytes / plain.dSeconds / 1e6;
        // CPU is scaled to a gigabyte of payload: 0.5 s for 250 MB prints as 2.00. The lost count
        // is capped at the expected number before subtracting, so a surplus of frames prints 0 and
        // does not wrap around.
        printf("%8d %10.1f %10.1f %7.2f %12.2f %12.2f %8llu\n", iDevices, dLib, dPlain, dPlain > 0 ? dLib / dPlain : 0,
               lib.qwBytes > 0 ? lib.dCpu / (lib.qwBytes / 1e9) : 0,
               plain.qwBytes > 0 ? plain.dCpu / (plain.qwBytes / 1e9) : 0,
               (unsigned long long)(qwExpected - std::min(qwExpected, lib.qwFrames)));
        // Shows each row as soon as it is measured, even when the output goes to a pipe or file.
        fflush(stdout);
    }
    ZEPA_SMS_Fini();
    return 0;
}
