// A datagram relay on 127.0.0.1 between one client and one server that drops, duplicates, delays and
// so reorders datagrams from a seeded generator: the client sends to Port(), the server sees the
// relay's back socket as its client. Stop() (or the destructor) ends its thread. Its rules
// (LossyRules) also serve the benchmarks' packet relay between two TUN devices.
#ifndef TESTS_SUPPORT_LOSSY_RELAY_H
#define TESTS_SUPPORT_LOSSY_RELAY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <queue>
#include <random>
#include <thread>
#include <vector>

namespace zepa_test {

struct RelayParam {
    double dLoss = 0;      /* share of datagrams dropped, each way */
    double dDuplicate = 0; /* share sent twice */
    int iDelayUs = 0;      /* fixed delay */
    int iJitterUs = 0;     /* extra uniform delay: reorders datagrams closer than it */
    unsigned uSeed = 1;
};

/* The relay's rules on their own, for any packet path: which packets are dropped or sent twice, and
 * when each copy is due. One seeded generator serves both ways, in arrival order. */
class LossyRules {
public:
    explicit LossyRules(const RelayParam& param) : m_param(param), m_rng(param.uSeed) {}

    struct Packet {
        std::chrono::steady_clock::time_point t;
        long lOrder;
        bool bToServer;
        std::vector<unsigned char> data;
        bool operator>(const Packet& o) const { return t != o.t ? t > o.t : lOrder > o.lOrder; }
    };

    void Take(bool bToServer, const unsigned char* p, int iLen)
    {
        ++m_alSeen[bToServer ? 1 : 0];
        std::uniform_real_distribution<double> u01(0, 1);
        if (u01(m_rng) < m_param.dLoss) {
            ++m_alDropped[bToServer ? 1 : 0];
            return;
        }
        int iCopies = u01(m_rng) < m_param.dDuplicate ? 2 : 1;
        for (int i = 0; i < iCopies; ++i) {
            int iJitter = m_param.iJitterUs > 0 ? (int)(m_rng() % (unsigned)m_param.iJitterUs) : 0;
            Packet pend{std::chrono::steady_clock::now() + std::chrono::microseconds(m_param.iDelayUs + iJitter),
                        m_lOrder++, bToServer, std::vector<unsigned char>(p, p + iLen)};
            m_queue.push(std::move(pend));
        }
    }

    /* Hands every packet now due to fnSend(const Packet&), in due order. */
    template <class F>
    void Release(F fnSend)
    {
        auto now = std::chrono::steady_clock::now();
        while (!m_queue.empty() && m_queue.top().t <= now) {
            fnSend(m_queue.top());
            ++m_lForwarded;
            m_queue.pop();
        }
    }

    /* Milliseconds a poll may wait before the next packet is due (at most iMaxMs). */
    int WaitMs(int iMaxMs) const
    {
        if (m_queue.empty()) {
            return iMaxMs;
        }
        auto d =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_queue.top().t - std::chrono::steady_clock::now());
        return d.count() <= 0 ? 0 : (int)std::min<long>(iMaxMs, (long)d.count());
    }

    long Forwarded() const { return m_lForwarded.load(); }
    long Dropped() const { return m_alDropped[0].load() + m_alDropped[1].load(); }
    long Seen(bool bToServer) const { return m_alSeen[bToServer ? 1 : 0].load(); }
    long Dropped(bool bToServer) const { return m_alDropped[bToServer ? 1 : 0].load(); }

private:
    RelayParam m_param;
    std::mt19937 m_rng;
    std::priority_queue<Packet, std::vector<Packet>, std::greater<Packet>> m_queue;
    long m_lOrder = 0;
    std::atomic<long> m_lForwarded{0};
    std::atomic<long> m_alSeen[2] = {{0}, {0}};
    std::atomic<long> m_alDropped[2] = {{0}, {0}};
};

class LossyRelay {
public:
    LossyRelay(unsigned short wServerPort, const RelayParam& param) : m_rules(param)
    {
        m_iFront = Bound(&m_wPort);
        unsigned short wBack = 0;
        m_iBack = Bound(&wBack);
        m_server = Loopback(wServerPort);
        m_thread = std::thread([this] { Run(); });
    }
    ~LossyRelay() { Stop(); }
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    unsigned short Port() const { return m_wPort; }
    void Stop()
    {
        if (m_thread.joinable()) {
            m_bStop = true;
            m_thread.join();
            close(m_iFront);
            close(m_iBack);
        }
    }
    long Forwarded() const { return m_rules.Forwarded(); }
    long Dropped() const { return m_rules.Dropped(); }

private:
    static sockaddr_in Loopback(unsigned short wPort)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(wPort);
        return a;
    }
    static int Bound(unsigned short* pPort)
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        int iBuf = 4 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &iBuf, sizeof(iBuf));
        sockaddr_in a = Loopback(0);
        bind(s, (sockaddr*)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(s, (sockaddr*)&a, &len);
        *pPort = ntohs(a.sin_port);
        return s;
    }

    void Flush()
    {
        m_rules.Release([this](const LossyRules::Packet& p) {
            if (p.bToServer) {
                sendto(m_iBack, p.data.data(), p.data.size(), 0, (const sockaddr*)&m_server, sizeof(m_server));
            } else if (m_bHaveClient) {
                sendto(m_iFront, p.data.data(), p.data.size(), 0, (const sockaddr*)&m_client, sizeof(m_client));
            }
        });
    }

    void Run()
    {
        unsigned char buf[65536];
        while (!m_bStop) {
            pollfd fds[2] = {{m_iFront, POLLIN, 0}, {m_iBack, POLLIN, 0}};
            poll(fds, 2, m_rules.WaitMs(5));
            for (int k = 0; k < 64; ++k) { /* a batch from each side per wake-up */
                bool bAny = false;
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                ssize_t n = recvfrom(m_iFront, buf, sizeof(buf), MSG_DONTWAIT, (sockaddr*)&from, &len);
                if (n > 0) {
                    m_client = from;
                    m_bHaveClient = true;
                    m_rules.Take(true, buf, (int)n);
                    bAny = true;
                }
                n = recvfrom(m_iBack, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr);
                if (n > 0) {
                    m_rules.Take(false, buf, (int)n);
                    bAny = true;
                }
                if (!bAny) {
                    break;
                }
            }
            Flush();
        }
    }

    LossyRules m_rules;
    int m_iFront = -1;
    int m_iBack = -1;
    unsigned short m_wPort = 0;
    sockaddr_in m_server{};
    sockaddr_in m_client{};
    bool m_bHaveClient = false;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

} // namespace zepa_test

#endif
