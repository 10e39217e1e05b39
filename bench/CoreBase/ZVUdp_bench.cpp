// Reliable-UDP goodput and message latency through the tests' lossy relay at 0, 1 and 10% loss, and
// in the same run TCP on loopback through a stream relay with the same delay and jitter. Messages of
// 1024 bytes carry their send time; the receiver takes p50 and p99 of the one-way latency. Prints
// one row per run and the ratios against TCP.
//
// A user-space relay cannot drop TCP segments (the kernel resends what it acknowledged to the relay),
// and this machine has neither netem nor a TUN device to do it below TCP: the TCP rows therefore carry
// the relay's delay and jitter but no loss.
#include "ComInterfaceCoreBase.h"
#include "LoopbackSockets.h"
#include "LossyRelay.h"
#include "ZVUdpTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace zvudp_test;

namespace {

const int kMessageLen = 1024;
const int kDelayUs = 200;
const int kJitterUs = 800;

using Clock = std::chrono::steady_clock;

long long NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Result {
    const char* szMode;
    double dLoss;
    int iMessages;
    double dMBps;
    double dP50Ms;
    double dP99Ms;
};

/* Latencies of received messages, and the time of the last. */
class Sink {
public:
    void Take(const BYTE* p, size_t uLen)
    {
        if (uLen < 8) {
            return;
        }
        long long llSent;
        memcpy(&llSent, p, sizeof(llSent));
        long long llNow = NowNs();
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecUs.push_back((double)(llNow - llSent) / 1000.0);
        m_llLast = llNow;
        m_uBytes += uLen;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecUs.size();
    }
    Result Finish(const char* szMode, double dLoss, long long llStart)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        std::vector<double> v = m_vecUs;
        std::sort(v.begin(), v.end());
        Result r{szMode, dLoss, (int)v.size(), 0, 0, 0};
        if (!v.empty()) {
            r.dMBps = (double)m_uBytes / ((double)(m_llLast - llStart) / 1e9) / 1e6;
            r.dP50Ms = v[v.size() / 2] / 1000.0;
            r.dP99Ms = v[std::min(v.size() - 1, v.size() * 99 / 100)] / 1000.0;
        }
        return r;
    }

private:
    std::mutex m_mtx;
    std::vector<double> m_vecUs;
    long long m_llLast = 0;
    size_t m_uBytes = 0;
};

Result RunRudp(double dLoss, int iMessages)
{
    Server server;
    Sink sink;
    server.Store().SetKeep(false);
    server.Store().SetHook([&sink](const Record& r) {
        if (r.iType == ENUM_ZVUDP_DATA_RUDP && r.dwStatus != ENUM_ZVUDP_RECV_CLOSE) {
            sink.Take(r.data.data(), r.data.size());
        }
    });
    zepa_test::RelayParam param;
    param.dLoss = dLoss;
    param.iDelayUs = kDelayUs;
    param.iJitterUs = kJitterUs;
    param.uSeed = 7;
    zepa_test::LossyRelay relay(server.Port(), param);
    Client client;
    if (!server.Ok() || !client.Connect(relay.Port())) {
        fprintf(stderr, "rudp: no connection\n");
        return Result{"RUDP", dLoss, 0, 0, 0, 0};
    }
    std::vector<BYTE> msg(kMessageLen, 0x5A);
    long long llStart = NowNs();
    for (int i = 0; i < iMessages; ++i) {
        long long llNow = NowNs();
        memcpy(msg.data(), &llNow, sizeof(llNow));
        if (client.Send(msg.data(), kMessageLen, 30000) != kMessageLen) {
            break;
        }
    }
    auto tEnd = Clock::now() + std::chrono::seconds(60);
    while (sink.Count() < (size_t)iMessages && Clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sink.Finish("RUDP", dLoss, llStart);
}

/* A TCP relay of one connection: every chunk read is released after the relay's delay plus jitter,
 * in order (a stream cannot reorder). */
class TcpRelay {
public:
    TcpRelay(WORD wServerPort) : m_rng(7)
    {
        m_iListen = loopback::Listener(&m_wPort);
        m_thread = std::thread([this, wServerPort] { Run(wServerPort); });
    }
    ~TcpRelay()
    {
        m_bStop = true;
        m_thread.join();
        close(m_iListen);
    }
    WORD Port() const { return m_wPort; }

private:
    struct Chunk {
        Clock::time_point t;
        std::vector<char> data;
    };
    void Run(WORD wServerPort)
    {
        int c = accept(m_iListen, nullptr, nullptr);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        VDL_SOCKADDR a = loopback::Addr(wServerPort);
        if (c < 0 || connect(s, (sockaddr*)&a, sizeof(sockaddr_in)) != 0) {
            return;
        }
        int iOne = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
        std::deque<Chunk> queue;
        Clock::time_point tLast = Clock::now();
        char buf[1448];
        while (!m_bStop) {
            pollfd fd{c, POLLIN, 0};
            poll(&fd, 1, queue.empty() ? 5 : 0);
            if ((fd.revents & POLLIN) != 0) {
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) {
                    break;
                }
                Clock::time_point t = Clock::now() + std::chrono::microseconds(kDelayUs + (int)(m_rng() % kJitterUs));
                tLast = std::max(tLast, t);
                queue.push_back(Chunk{tLast, std::vector<char>(buf, buf + n)});
            }
            while (!queue.empty() && queue.front().t <= Clock::now()) {
                send(s, queue.front().data.data(), queue.front().data.size(), MSG_NOSIGNAL);
                queue.pop_front();
            }
        }
        close(c);
        close(s);
    }

    int m_iListen;
    WORD m_wPort = 0;
    std::mt19937 m_rng;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

Result RunTcp(int iMessages)
{
    WORD wPort = 0;
    int l = loopback::Listener(&wPort);
    Sink sink;
    std::thread reader([&] {
        int s = accept(l, nullptr, nullptr);
        std::vector<BYTE> frame(kMessageLen);
        for (int i = 0; i < iMessages; ++i) {
            size_t uGot = 0;
            while (uGot < frame.size()) {
                ssize_t n = recv(s, frame.data() + uGot, frame.size() - uGot, 0);
                if (n <= 0) {
                    close(s);
                    return;
                }
                uGot += (size_t)n;
            }
            sink.Take(frame.data(), frame.size());
        }
        close(s);
    });
    Result r{"TCP", 0, 0, 0, 0, 0};
    {
        TcpRelay relay(wPort);
        int c = socket(AF_INET, SOCK_STREAM, 0);
        VDL_SOCKADDR a = loopback::Addr(relay.Port());
        if (connect(c, (sockaddr*)&a, sizeof(sockaddr_in)) == 0) {
            std::vector<BYTE> msg(kMessageLen, 0x5A);
            long long llStart = NowNs();
            for (int i = 0; i < iMessages; ++i) {
                long long llNow = NowNs();
                memcpy(msg.data(), &llNow, sizeof(llNow));
                if (send(c, msg.data(), msg.size(), MSG_NOSIGNAL) != (ssize_t)msg.size()) {
                    break;
                }
            }
            reader.join();
            r = sink.Finish("TCP", 0, llStart);
        } else {
            reader.detach();
        }
        close(c);
    }
    close(l);
    return r;
}

void Print(const Result& r)
{
    printf("%-5s loss %4.1f%%  %6d msgs  goodput %8.2f MB/s  p50 %8.3f ms  p99 %8.3f ms\n", r.szMode, r.dLoss * 100,
           r.iMessages, r.dMBps, r.dP50Ms, r.dP99Ms);
}

} // namespace

int main()
{
    if (!CoreBase_Init()) {
        fprintf(stderr, "CoreBase_Init failed\n");
        return 1;
    }
    printf("1024-byte messages, relay delay %d us + jitter up to %d us\n", kDelayUs, kJitterUs);
    Result tcp = RunTcp(20000);
    Print(tcp);
    std::vector<Result> rudp;
    for (double dLoss : {0.0, 0.01, 0.10}) {
        rudp.push_back(RunRudp(dLoss, dLoss < 0.05 ? 20000 : 5000));
        Print(rudp.back());
    }
    for (const Result& r : rudp) {
        printf("RUDP at %4.1f%% / TCP without loss: goodput %.2f\n", r.dLoss * 100,
               tcp.dMBps > 0 ? r.dMBps / tcp.dMBps : 0.0);
    }
    CoreBase_Fini();
    return 0;
}
