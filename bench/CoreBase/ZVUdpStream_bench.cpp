// Stream mode against SRT (Debian's srt-live-transmit) over the same lossy relay, at 0, 1 and 5% loss:
// both carry the same paced load of 1316-byte blocks; the run prints goodput, mean latency and the
// delivered share of each, and their ratios. Without srt-live-transmit only the stream mode runs.
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceZVUdp.h"
#include "LossyRelay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// With GAP_US between blocks, sending one run takes 3000 * 200 us = 0.6 s. Delivered shares are
// also measured against this number.
const int BLOCKS = 3000;
const int BLOCK_LEN = 1316;
const int GAP_US = 200; /* about 6.5 MB/s offered */

// A run that fails or delivers nothing keeps the zeros, and main() reads zero goodput or latency
// as no result to compare with.
struct Result {
    double dGoodputMBs = 0;
    double dLatencyMs = 0;
    double dDelivered = 0;
};

// The steady clock keeps clock adjustments out of the latencies. Its stamps mean something only on
// this machine, which is enough as both ends of each path are in this process.
int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Layout: the index in bytes 0 to 3, the send time in bytes 4 to 11, both in host byte order. The
// vector must hold at least 12 bytes.
void Stamp(std::vector<unsigned char>& v, int i)
{
    int64_t t = NowUs();
    memcpy(v.data(), &i, 4);
    memcpy(v.data() + 4, &t, 8);
}

/* What the receiving side saw: count, bytes, sum of latencies, time of the last block. */
struct Sink {
    std::atomic<int> iCount{0};
    std::atomic<int64_t> llLatencyUs{0};
    std::atomic<int64_t> llLastUs{0};
    // Each call counts as one whole block, whatever uLen is, and the index is not read.
    void Take(const unsigned char* p, size_t uLen)
    {
        // 4 bytes of index and 8 of time: anything shorter carries no complete stamp.
        if (uLen < 12) {
            return;
        }
        int64_t t;
        memcpy(&t, p + 4, 8);
        int64_t now = NowUs();
        llLatencyUs += now - t;
        llLastUs = now;
        // Raised last, so a thread that sees the new count also finds this block's latency and
        // arrival time in the sums.
        ++iCount;
    }
};

// Time runs from the first send to the last arrival, so the idle wait in WaitDone() does not lower
// the goodput. Example: 2850 blocks, the last after 0.75 s, give a share of 0.95 and 2850 * 1316 /
// 0.75 = 5.0 MB/s. With no arrivals llLastUs is still 0 and the guards return zeros.
Result Summarise(Sink& sink, int64_t llStartUs)
{
    Result r;
    int n = sink.iCount.load();
    double dSecs = (double)(sink.llLastUs.load() - llStartUs) / 1e6;
    r.dDelivered = (double)n / BLOCKS;
    r.dGoodputMBs = n > 0 && dSecs > 0 ? (double)n * BLOCK_LEN / dSecs / 1e6 : 0;
    r.dLatencyMs = n > 0 ? (double)sink.llLatencyUs.load() / n / 1000.0 : 0;
    return r;
}

int OnRecv(void* pUser, ZVUDP_RECV_DATA* p)
{
    if (p->enumDataType == ENUM_ZVUDP_DATA_RUDP && p->dwStatus != ENUM_ZVUDP_RECV_CLOSE) {
        static_cast<Sink*>(pUser)->Take(p->pData, p->dwDataLen);
    }
    return 0;
}

WORD PortOfSocket(int s)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(s, (sockaddr*)&a, &len);
    return ntohs(a.sin_port);
}

// Ends when all blocks are in, after iMs, or once the count has stood still for 2 s; the last case
// covers runs in which lost blocks never arrive. iLast starts at -1 so that the first pass
// restarts the quiet timer.
void WaitDone(Sink& sink, int iMs)
{
    auto tEnd = Clock::now() + std::chrono::milliseconds(iMs);
    int iLast = -1;
    auto tQuiet = Clock::now();
    while (Clock::now() < tEnd && sink.iCount.load() < BLOCKS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (sink.iCount.load() != iLast) {
            iLast = sink.iCount.load();
            tQuiet = Clock::now();
        } else if (Clock::now() - tQuiet > std::chrono::seconds(2)) {
            break;
        }
    }
}

Result RunStream(double dLoss, DWORD dwBitrate)
{
    Sink sink;
    ZVUDP_CREATE_COND st;
    memset(&st, 0, sizeof(st));
    st.iAf = 2;
    st.enumType = ENUM_ZVUDP_TYPE_STREAM;
    int iFather = Interim_ZVUDP_Create(&st);
    ZVUDP_SOCKADDR stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    strcpy(stAddr.szAddr, "127.0.0.1");
    Interim_ZVUDP_Bind(iFather, &stAddr);
    Interim_ZVUDP_Listen(iFather, &sink, &OnRecv);
    zepa_test::RelayParam param;
    param.dLoss = dLoss;
    // stAddr still has port 0 at the bind, so the port is read back from the listening socket. The
    // client knows only the relay's port, so its handshake crosses the lossy path too.
    zepa_test::LossyRelay relay(PortOfSocket(COM_ZVUDP_GetSocket(iFather)), param);
    st.enumMode = ENUM_ZVUDP_MODE_CLIENT;
    int iClient = Interim_ZVUDP_Create(&st);
    if (dwBitrate != 0) {
        COM_ZVUDP_SetStreamBitrate(iClient, dwBitrate); /* sizes the window before the SYN announces it */
    }
    stAddr.wPort = relay.Port();
    Result r;
    if (COM_ZVUDP_Connect(iClient, &stAddr, 5000)) {
        std::vector<unsigned char> v(BLOCK_LEN, 0x5A);
        int64_t llStart = NowUs();
        for (int i = 0; i < BLOCKS; ++i) {
            Stamp(v, i);
            // A refused block is retried with the stamp it already has, so time spent waiting for
            // room counts as latency.
            while (COM_ZVUDP_SendTo(iClient, v.data(), BLOCK_LEN, nullptr, 0) < 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(500)); /* ring full */
            }
            // Deadlines are counted from llStart, not from the previous block: block 0 waits until
            // +200 us, block 2999 until +600000 us. Oversleeping does not add up, and after a
            // stall blocks go out without a pause until the schedule is met again.
            std::this_thread::sleep_until(
                Clock::time_point(std::chrono::microseconds(llStart + (int64_t)(i + 1) * GAP_US)));
        }
        WaitDone(sink, 30000);
        r = Summarise(sink, llStart);
    }
    Interim_ZVUDP_Close(iClient);
    Interim_ZVUDP_Close(iFather);
    return r;
}

int UdpBound(WORD* pPort)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr*)&a, sizeof(a));
    *pPort = PortOfSocket(s);
    return s;
}

// Closes the socket again so that srt-live-transmit can bind the port itself.
WORD FreeUdpPort()
{
    WORD w = 0;
    close(UdpBound(&w));
    return w;
}

// Path of a block: sIn, the sending srt-live-transmit, the relay, the listening one, sOut, the
// reader thread. The setup runs backwards along it, as each stage needs the port of the next.
Result RunSrt(double dLoss)
{
    Sink sink;
    WORD wOut = 0;
    int sOut = UdpBound(&wOut);
    WORD wListen = FreeUdpPort();
    WORD wIn = FreeUdpPort();
    std::string strRecv = "srt-live-transmit -q 'srt://127.0.0.1:" + std::to_string(wListen) +
                          "?mode=listener&latency=120' udp://127.0.0.1:" + std::to_string(wOut) +
                          " >/dev/null 2>&1 & echo $!";
    // The shell puts the program in the background and prints its pid, the only text on the pipe.
    // The program's own output goes to /dev/null, so it does not hold the pipe open.
    FILE* p1 = popen(strRecv.c_str(), "r");
    int iPid1 = 0;
    if (fscanf(p1, "%d", &iPid1) != 1) {
        iPid1 = 0;
    }
    pclose(p1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    zepa_test::RelayParam param;
    param.dLoss = dLoss;
    zepa_test::LossyRelay relay(wListen, param);
    std::string strSend = "srt-live-transmit -q udp://127.0.0.1:" + std::to_string(wIn) +
                          " 'srt://127.0.0.1:" + std::to_string(relay.Port()) +
                          "?mode=caller&latency=120' >/dev/null 2>&1 & echo $!";
    FILE* p2 = popen(strSend.c_str(), "r");
    int iPid2 = 0;
    if (fscanf(p2, "%d", &iPid2) != 1) {
        iPid2 = 0;
    }
    pclose(p2);
    std::atomic<bool> bStop{false};
    // The 50 ms poll timeout lets the thread notice bStop when nothing arrives. It uses sink and
    // sOut by reference, so it is joined before sOut is closed.
    std::thread reader([&] {
        unsigned char buf[2048];
        while (!bStop) {
            pollfd fd{sOut, POLLIN, 0};
            if (poll(&fd, 1, 50) > 0) {
                ssize_t n = recv(sOut, buf, sizeof(buf), 0);
                if (n > 0) {
                    sink.Take(buf, (size_t)n);
                }
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); /* the SRT handshake */
    int sIn = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(wIn);
    std::vector<unsigned char> v(BLOCK_LEN, 0x5A);
    int64_t llStart = NowUs();
    for (int i = 0; i < BLOCKS; ++i) {
        Stamp(v, i);
        sendto(sIn, v.data(), v.size(), 0, (sockaddr*)&to, sizeof(to));
        std::this_thread::sleep_until(
            Clock::time_point(std::chrono::microseconds(llStart + (int64_t)(i + 1) * GAP_US)));
    }
    WaitDone(sink, 30000);
    Result r = Summarise(sink, llStart);
    bStop = true;
    reader.join();
    for (int iPid : {iPid2, iPid1}) {
        // A pid of 0 means none was read; kill(0) would signal this process's own group.
        if (iPid > 0) {
            kill(iPid, SIGTERM);
        }
    }
    close(sIn);
    close(sOut);
    return r;
}

} // namespace

int main()
{
    bool bSrt = system("command -v srt-live-transmit >/dev/null 2>&1") == 0;
    CoreBase_Init();
    // Bytes per microsecond equal MB/s: 1316 / 200 = 6.58.
    printf("offered %.2f MB/s in %d blocks of %d bytes; stream at the default window and at the 9000 kbit/s one\n",
           (double)BLOCK_LEN / GAP_US, BLOCKS, BLOCK_LEN);
    printf("%-9s %-22s %-22s %s\n", "loss,mode", "stream MB/s ms share", "srt MB/s ms share", "ratios goodput latency");
    // A bitrate of 0 leaves the default window. SRT runs afresh for every row, so each loss rate
    // measures it twice.
    for (auto [dLoss, dwBitrate] :
         {std::pair<double, DWORD>{0.0, 0}, {0.0, 9000}, {0.01, 0}, {0.01, 9000}, {0.05, 0}, {0.05, 9000}}) {
        Result ours = RunStream(dLoss, dwBitrate);
        Result srt = bSrt ? RunSrt(dLoss) : Result();
        printf("%2.0f%% %-5s %6.2f %7.2f %5.3f   %6.2f %7.2f %5.3f   ", dLoss * 100, dwBitrate != 0 ? "9000" : "dflt",
               ours.dGoodputMBs, ours.dLatencyMs, ours.dDelivered, srt.dGoodputMBs, srt.dLatencyMs, srt.dDelivered);
        // A goodput ratio above 1 and a latency ratio below 1 favour the stream mode.
        if (srt.dGoodputMBs > 0 && srt.dLatencyMs > 0) {
            printf("%.2f %.2f\n", ours.dGoodputMBs / srt.dGoodputMBs, ours.dLatencyMs / srt.dLatencyMs);
        } else {
            printf("(no srt run)\n");
        }
        fflush(stdout);
    }
    CoreBase_Fini();
    return 0;
}
