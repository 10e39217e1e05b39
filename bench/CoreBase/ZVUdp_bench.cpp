// Reliable-UDP goodput and message latency through the tests' lossy relay at 0, 1 and 10% loss, and
// in the same run TCP under the same relay rules. Messages of 1024 bytes carry their send time; the
// receiver takes p50 and p99 of the one-way latency. Prints one row per run and the ratios against TCP.
//
// A user-space relay of a byte stream cannot drop TCP segments (the kernel has acknowledged what the
// relay read), so TCP runs over IP: the benchmark moves into a network namespace of its own, makes a
// second one for the TCP server, joins them with a TUN device in each, and a relay thread moves whole
// IP packets between the two devices under the datagram relay's rules (LossyRules: the same seeded
// drop each way, delay and jitter). Without TUN devices the TCP rows are reported unmeasured.
#include "ComInterfaceCoreBase.h"
#include "LossyRelay.h"
#include "ZVUDPLinkMgr.h"
#include "ZVUdp.h"
#include "ZVUdpTestUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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
const int kRowSeconds = 25; /* a stalled row ends itself, and the run stays bounded */

using Clock = std::chrono::steady_clock;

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

sockaddr_in Ipv4(const char* szAddr, WORD wPort)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, szAddr, &a.sin_addr);
    a.sin_port = htons(wPort);
    return a;
}

/* Sets an interface of the current namespace up, with an address and netmask when given. */
bool SetUp(const char* szName, const char* szAddr, const char* szMask)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    ifreq ifr{};
    strncpy(ifr.ifr_name, szName, IFNAMSIZ - 1);
    bool bOk = true;
    if (szAddr != nullptr) {
        sockaddr_in a = Ipv4(szAddr, 0);
        memcpy(&ifr.ifr_addr, &a, sizeof(a));
        bOk = ioctl(s, SIOCSIFADDR, &ifr) == 0;
        a = Ipv4(szMask, 0);
        memcpy(&ifr.ifr_netmask, &a, sizeof(a));
        bOk = bOk && ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
        ifr.ifr_mtu = 1500;
        bOk = bOk && ioctl(s, SIOCSIFMTU, &ifr) == 0;
        /* Room for a window's burst while the relay thread waits for a CPU, where the namespace's
         * owner may set it (the devices' own drops are counted, see QueueDrops). */
        ifr.ifr_qlen = 8192;
        ioctl(s, SIOCSIFTXQLEN, &ifr);
    }
    bOk = bOk && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    bOk = bOk && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return bOk;
}

/* Moves the process, before any thread exists, into a user and network namespace of its own with
 * loopback up: the devices made below then touch nothing outside it. */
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
    return SetUp("lo", nullptr, nullptr);
}

const char* const kClientAddr = "10.77.0.1";
const char* const kServerAddr = "10.77.0.2";

/* A TUN device (whole IP packets, no offloads) in this namespace, or -1. */
int OpenTun(const char* szName, const char* szAddr)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, szName, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0 || !SetUp(szName, szAddr, "255.255.255.252")) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Two network namespaces joined by a TUN device each: the client's (the process's own) holds
 * 10.77.0.1/30 on one, the server's 10.77.0.2/30 on the other; what one device sends reaches the other
 * only through a relay of the two descriptors. The devices and the server's namespace go with the
 * descriptors. */
class TunPair {
public:
    /* Before any thread exists, in the private namespace. */
    bool Open()
    {
        m_iClientNs = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        m_iClientTun = OpenTun("zvc0", kClientAddr);
        if (m_iClientNs < 0 || m_iClientTun < 0 || unshare(CLONE_NEWNET) != 0) {
            return false;
        }
        m_iServerNs = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        SetUp("lo", nullptr, nullptr);
        m_iServerTun = OpenTun("zvs0", kServerAddr);
        const bool bBack = setns(m_iClientNs, CLONE_NEWNET) == 0;
        return bBack && m_iServerNs >= 0 && m_iServerTun >= 0;
    }
    ~TunPair()
    {
        for (int fd : {m_iClientTun, m_iServerTun, m_iClientNs, m_iServerNs}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int ClientTun() const { return m_iClientTun; }
    int ServerTun() const { return m_iServerTun; }

    /* A TCP socket of the server's namespace (the calling thread visits it for the call). */
    int ServerSocket() const
    {
        int s = -1;
        InServer([&s] { s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        return s;
    }
    /* Packets both devices dropped themselves (a full queue), outside the relay's rules. */
    long QueueDrops() const
    {
        long l = DeviceDrops("zvc0");
        InServer([&l] { l += DeviceDrops("zvs0"); });
        return l;
    }

private:
    template <class F>
    void InServer(F fn) const
    {
        if (setns(m_iServerNs, CLONE_NEWNET) != 0) {
            return;
        }
        fn();
        if (setns(m_iClientNs, CLONE_NEWNET) != 0) {
            abort(); /* the rest of the run would use the wrong namespace */
        }
    }
    static long DeviceDrops(const char* szName)
    {
        ifaddrs* pList = nullptr;
        if (getifaddrs(&pList) != 0) {
            return 0;
        }
        long l = 0;
        for (ifaddrs* p = pList; p != nullptr; p = p->ifa_next) {
            if (p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_PACKET && p->ifa_data != nullptr &&
                strcmp(p->ifa_name, szName) == 0) {
                const rtnl_link_stats* pStats = static_cast<const rtnl_link_stats*>(p->ifa_data);
                l += (long)pStats->tx_dropped + (long)pStats->rx_dropped;
            }
        }
        freeifaddrs(pList);
        return l;
    }

private:
    int m_iClientNs = -1;
    int m_iServerNs = -1;
    int m_iClientTun = -1;
    int m_iServerTun = -1;
};

/* Moves IPv4 packets between the two TUN devices under the datagram relay's rules; other packets
 * (IPv6 the kernel sends on its own) are not passed and do not draw from the generator. */
class TunRelay {
public:
    TunRelay(const TunPair& tun, const zepa_test::RelayParam& param)
        : m_iClient(tun.ClientTun()), m_iServer(tun.ServerTun()), m_rules(param)
    {
        unsigned char buf[2048];
        for (int fd : {m_iClient, m_iServer}) { /* what an earlier row's connection left behind */
            while (read(fd, buf, sizeof(buf)) > 0) {
            }
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~TunRelay()
    {
        m_bStop = true;
        m_thread.join();
    }
    TunRelay(const TunRelay&) = delete;
    TunRelay& operator=(const TunRelay&) = delete;
    const zepa_test::LossyRules& Rules() const { return m_rules; }
    long WriteFailed() const { return m_lWriteFailed.load(); }

private:
    void Run()
    {
        unsigned char buf[65536];
        while (!m_bStop) {
            pollfd fds[2] = {{m_iClient, POLLIN, 0}, {m_iServer, POLLIN, 0}};
            poll(fds, 2, m_rules.WaitMs(5));
            for (int k = 0; k < 64; ++k) { /* a batch from each side per wake-up, as the datagram relay */
                bool bAny = false;
                ssize_t n = read(m_iClient, buf, sizeof(buf));
                if (n > 0) {
                    bAny = true;
                    if ((buf[0] >> 4) == 4) {
                        m_rules.Take(true, buf, (int)n);
                    }
                }
                n = read(m_iServer, buf, sizeof(buf));
                if (n > 0) {
                    bAny = true;
                    if ((buf[0] >> 4) == 4) {
                        m_rules.Take(false, buf, (int)n);
                    }
                }
                if (!bAny) {
                    break;
                }
            }
            m_rules.Release([this](const zepa_test::LossyRules::Packet& p) {
                if (write(p.bToServer ? m_iServer : m_iClient, p.data.data(), p.data.size()) < 0) {
                    ++m_lWriteFailed;
                }
            });
        }
    }

    int m_iClient;
    int m_iServer;
    zepa_test::LossyRules m_rules;
    std::atomic<long> m_lWriteFailed{0};
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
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
    const auto tEnd = Clock::now() + std::chrono::seconds(kRowSeconds);
    for (int i = 0; i < iMessages && Clock::now() < tEnd; ++i) {
        long long llNow = NowNs();
        memcpy(msg.data(), &llNow, sizeof(llNow));
        if (client.Send(msg.data(), kMessageLen, 5000) != kMessageLen) {
            break;
        }
    }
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

Result RunTcp(int iMessages, double dLoss, const TunPair* pTun)
{
    if (pTun == nullptr) {
        return Result{"TCP", dLoss, -1, 0, 0, 0, ""};
    }
    Result r{"TCP", dLoss, 0, 0, 0, 0, ""};
    int l = pTun->ServerSocket();
    sockaddr_in a = Ipv4(kServerAddr, 0);
    socklen_t len = sizeof(a);
    if (l < 0 || bind(l, (sockaddr*)&a, sizeof(a)) != 0 || listen(l, 4) != 0 ||
        getsockname(l, (sockaddr*)&a, &len) != 0) {
        fprintf(stderr, "tcp: no listener in the server's namespace\n");
        if (l >= 0) {
            close(l);
        }
        return r;
    }
    zepa_test::RelayParam param;
    param.dLoss = dLoss;
    param.iDelayUs = kDelayUs;
    param.iJitterUs = kJitterUs;
    param.uSeed = 7;
    const long lQueueBefore = pTun->QueueDrops();
    TunRelay relay(*pTun, param);
    const timeval tv{kRowSeconds, 0};
    const int iOne = 1;
    Sink sink;
    std::thread reader([&] {
        pollfd fd{l, POLLIN, 0};
        if (poll(&fd, 1, kRowSeconds * 1000) != 1) {
            return;
        }
        int s = accept(l, nullptr, nullptr);
        if (s < 0) {
            return;
        }
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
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
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int iSyns = 3; /* a connect gives up after about 15 s */
    setsockopt(c, IPPROTO_TCP, TCP_SYNCNT, &iSyns, sizeof(iSyns));
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    if (connect(c, (sockaddr*)&a, sizeof(a)) == 0) {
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
        fprintf(stderr, "tcp: no connection through the TUN relay\n");
        reader.join();
    }
    tcp_info info{};
    socklen_t uInfo = sizeof(info);
    getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &uInfo);
    close(c);
    close(l);
    const long lQueueDrops = pTun->QueueDrops() - lQueueBefore + relay.WriteFailed();
    const zepa_test::LossyRules& rules = relay.Rules();
    char szNote[320];
    snprintf(szNote, sizeof(szNote),
             "      relay dropped %ld of %ld packets to the server (%.1f%%), %ld of %ld to the client (%.1f%%); "
             "TUN devices dropped or refused %ld; sender resent %u segments, reordering it allows %u\n",
             rules.Dropped(true), rules.Seen(true), 100.0 * rules.Dropped(true) / std::max(1L, rules.Seen(true)),
             rules.Dropped(false), rules.Seen(false), 100.0 * rules.Dropped(false) / std::max(1L, rules.Seen(false)),
             lQueueDrops, info.tcpi_total_retrans, info.tcpi_reordering);
    r.strNote = szNote;
    return r;
}

void Print(const Result& r)
{
    if (r.iMessages < 0) {
        printf("%-5s loss %4.1f%%  unmeasured (no private network namespace or no TUN device)\n", r.szMode,
               r.dLoss * 100);
        return;
    }
    printf("%-5s loss %4.1f%%  %6d msgs  goodput %8.2f MB/s  p50 %8.3f ms  p99 %8.3f ms\n%s", r.szMode, r.dLoss * 100,
           r.iMessages, r.dMBps, r.dP50Ms, r.dP99Ms, r.strNote.c_str());
}

} // namespace

int main()
{
    /* Before CoreBase_Init: the namespaces are made while the process has one thread. */
    const bool bPrivate = EnterPrivateNetwork();
    TunPair tun;
    const bool bTun = bPrivate && tun.Open();
    if (!CoreBase_Init()) {
        fprintf(stderr, "CoreBase_Init failed\n");
        return 1;
    }
    printf("1024-byte messages, relay delay %d us + jitter up to %d us, seed 7; %s\n", kDelayUs, kJitterUs,
           bTun ? "TCP over two TUN devices in two namespaces, its IP packets under the relay's rules"
                : "no private namespace or no TUN device: TCP unmeasured");
    const double adLoss[] = {0.0, 0.01, 0.10};
    std::vector<Result> tcp;
    std::vector<Result> rudp;
    for (double dLoss : adLoss) {
        const int iMessages = dLoss < 0.05 ? 20000 : 5000;
        tcp.push_back(RunTcp(iMessages, dLoss, bTun ? &tun : nullptr));
        Print(tcp.back());
        rudp.push_back(RunRudp(dLoss, iMessages));
        Print(rudp.back());
    }
    for (size_t i = 0; i < rudp.size(); ++i) {
        const Result& r = rudp[i];
        printf("RUDP at %4.1f%%", r.dLoss * 100);
        if (tcp[0].iMessages > 0 && tcp[0].dMBps > 0) {
            printf(" / TCP without loss: goodput %.2f", r.dMBps / tcp[0].dMBps);
        }
        if (tcp[i].iMessages > 0 && tcp[i].dMBps > 0) {
            printf("; / TCP at %4.1f%%: %.2f", tcp[i].dLoss * 100, r.dMBps / tcp[i].dMBps);
        }
        printf("\n");
    }
    CoreBase_Fini();
    return 0;
}
