// Reliable-UDP goodput and message latency through the tests' lossy relay at 0, 1 and 10% loss, and
// in the same run TCP on loopback through a stream relay with the same delay and jitter. Messages of
// 1024 bytes carry their send time; the receiver takes p50 and p99 of the one-way latency. Prints
// one row per run and the ratios against TCP.
//
// A user-space relay cannot drop TCP segments (the kernel has acknowledged what the relay read), so
// TCP loss is made below TCP: the benchmark moves into a network namespace of its own and has nft
// drop that share of the segments between the stream relay and the TCP server, both ways, as the
// datagram relay does. Without a namespace or nft the lossy TCP rows are reported unmeasured.
#include "ComInterfaceCoreBase.h"
#include "LoopbackSockets.h"
#include "LossyRelay.h"
#include "ZVUDPLinkMgr.h"
#include "ZVUdp.h"
#include "ZVUdpTestUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace zvudp_test;

namespace {

const int kMessageLen = 1024;
const int kDelayUs = 200;
const int kJitterUs = 800;

using Clock = std::chrono::steady_clock;

extern "C" char** environ;

/* Runs a program to its end: true when it exited with 0. */
bool RunTool(std::vector<std::string> vecArgs)
{
    std::vector<char*> argv;
    for (std::string& str : vecArgs) {
        argv.push_back(&str[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int iErr = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int iStatus = 0;
    return iErr == 0 && waitpid(pid, &iStatus, 0) == pid && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

bool WriteFile(const char* szPath, const std::string& strText)
{
    int fd = open(szPath, O_WRONLY);
    if (fd < 0) {
        return false;
    }
    bool bOk = write(fd, strText.data(), strText.size()) == (ssize_t)strText.size();
    close(fd);
    return bOk;
}

/* Moves the process, before any thread exists, into a user and network namespace of its own with
 * loopback up (MTU 1500): the packet filter set up below then touches nothing outside it. */
bool EnterPrivateNetwork()
{
    const unsigned uUid = getuid();
    const unsigned uGid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uUid) + " 1\n") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(uGid) + " 1\n")) {
        return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool bOk = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    bOk = bOk && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) {
        close(s);
    }
    /* Segments of one Ethernet frame each, as the datagrams are: the filter then drops TCP segments
     * of the datagrams' size, not 64 KB offload batches. */
    return bOk && RunTool({"ip", "link", "set", "lo", "mtu", "1500", "gso_max_size", "1500", "gro_max_size", "1500"});
}

bool Nft(const std::string& strCommands)
{
    return RunTool({"nft", strCommands});
}

/* Drops the share of TCP segments to and from the port (in the private namespace only). */
class TcpLoss {
public:
    TcpLoss(bool bPrivate, WORD wPort, double dLoss)
    {
        if (!bPrivate || dLoss <= 0) {
            m_bOk = bPrivate;
            return;
        }
        const std::string strPer = std::to_string((int)(dLoss * 1000 + 0.5));
        const std::string strPort = std::to_string(wPort);
        m_bOk = Nft("add table inet zvbench; add chain inet zvbench out { type filter hook output priority 0; }; "
                    "add rule inet zvbench out tcp dport " +
                    strPort + " numgen random mod 1000 < " + strPer +
                    " drop; "
                    "add rule inet zvbench out tcp sport " +
                    strPort + " numgen random mod 1000 < " + strPer + " drop");
        m_bTable = m_bOk;
    }
    ~TcpLoss()
    {
        if (m_bTable) {
            Nft("delete table inet zvbench");
        }
    }
    bool Ok() const { return m_bOk; }

private:
    bool m_bOk = false;
    bool m_bTable = false;
};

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
    std::string strNote; /* printed under the row */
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
        Result r{szMode, dLoss, (int)v.size(), 0, 0, 0, ""};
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
        return Result{"RUDP", dLoss, 0, 0, 0, 0, ""};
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
    Result r = sink.Finish("RUDP", dLoss, llStart);
    {
        Marlo::CRWGuard guard(FirstConnection(client.Handle()));
        Marlo::CZVUdp* pConn = dynamic_cast<Marlo::CZVUdp*>(guard.Get());
        if (pConn != nullptr) {
            const Marlo::CZVUdp::ResendStats st = pConn->GetResendStats();
            char szNote[256];
            snprintf(szNote, sizeof(szNote),
                     "      resends: %u found by the highest-seen numbers (%u of them by order), %u at the in-order "
                     "point or time-out, "
                     "%u needless; reordering allowance %.2f ms, least round trip %.2f ms; relay dropped %ld of %ld\n",
                     st.dwSackResends, st.dwByOrder, st.dwInOrderResends, st.dwSpurious, st.dwReorderUs / 1000.0,
                     st.dwRttMinUs / 1000.0, relay.Dropped(), relay.Dropped() + relay.Forwarded());
            r.strNote = szNote;
        }
    }
    return r;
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

Result RunTcp(int iMessages, double dLoss, bool bPrivate)
{
    WORD wPort = 0;
    int l = loopback::Listener(&wPort);
    TcpLoss loss(bPrivate, wPort, dLoss);
    if (!loss.Ok()) {
        close(l);
        return Result{"TCP", dLoss, -1, 0, 0, 0, ""};
    }
    Sink sink;
    std::thread reader([&] {
        int s = accept(l, nullptr, nullptr);
        timeval tv{60, 0}; /* a stalled stream ends the row instead of the run */
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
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
    Result r{"TCP", dLoss, 0, 0, 0, 0, ""};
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
            r = sink.Finish("TCP", dLoss, llStart);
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
    if (r.iMessages < 0) {
        printf("%-5s loss %4.1f%%  unmeasured (no private network namespace or no nft)\n", r.szMode, r.dLoss * 100);
        return;
    }
    printf("%-5s loss %4.1f%%  %6d msgs  goodput %8.2f MB/s  p50 %8.3f ms  p99 %8.3f ms\n%s", r.szMode, r.dLoss * 100,
           r.iMessages, r.dMBps, r.dP50Ms, r.dP99Ms, r.strNote.c_str());
}

} // namespace

int main()
{
    /* Before CoreBase_Init: a namespace is entered only while the process has one thread. */
    const bool bPrivate = EnterPrivateNetwork();
    if (!CoreBase_Init()) {
        fprintf(stderr, "CoreBase_Init failed\n");
        return 1;
    }
    printf("1024-byte messages, relay delay %d us + jitter up to %d us, %s\n", kDelayUs, kJitterUs,
           bPrivate ? "own network namespace" : "host network (no namespace: lossy TCP unmeasured)");
    const double adLoss[] = {0.0, 0.01, 0.10};
    std::vector<Result> tcp;
    std::vector<Result> rudp;
    for (double dLoss : adLoss) {
        const int iMessages = dLoss < 0.05 ? 20000 : 5000;
        tcp.push_back(RunTcp(iMessages, dLoss, bPrivate));
        Print(tcp.back());
        rudp.push_back(RunRudp(dLoss, iMessages));
        Print(rudp.back());
    }
    for (size_t i = 0; i < rudp.size(); ++i) {
        const Result& r = rudp[i];
        printf("RUDP at %4.1f%% / TCP without loss: goodput %.2f", r.dLoss * 100,
               tcp[0].dMBps > 0 ? r.dMBps / tcp[0].dMBps : 0.0);
        if (tcp[i].iMessages > 0 && tcp[i].dMBps > 0) {
            printf("; / TCP at %4.1f%%: %.2f", tcp[i].dLoss * 100, r.dMBps / tcp[i].dMBps);
        }
        printf("\n");
    }
    CoreBase_Fini();
    return 0;
}
