/* Helpers of the KDW tests: a UDP relay between devices and the listener that drops and reorders
 * the devices' media datagrams by rule (first copies only, so that retransmissions get through, or a
 * sequence number for good), and a host application that keeps each session's media digest. */
#ifndef TESTS_SUPPORT_KDW_TEST_SUPPORT_H
#define TESTS_SUPPORT_KDW_TEST_SUPPORT_H

#include "DevSimUdp.h"
#include "QXZEPASMS.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kdw_test {

/* A UDP port of 127.0.0.1 that was free a moment ago. */
inline uint16_t FreeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

/* The RTP sequence number of a device's media datagram (ZEPA command 4 or KALO media), -1 for others
 * (the device's RTCP sender reports among them). */
inline int MediaSeq(const uint8_t* p, size_t n)
{
    if (n >= 8 + 4 + 12 && p[0] == '#' && p[6] == 0 && p[7] == 4 && (p[8 + 4 + 1] < 192 || p[8 + 4 + 1] > 223)) {
        return (p[8 + 4 + 2] << 8) | p[8 + 4 + 3];
    }
    if (n >= 12 + 12 && p[0] == 0x80 && p[1] == 0x60 && (p[12 + 1] < 192 || p[12 + 1] > 223)) {
        return (p[12 + 2] << 8) | p[12 + 3];
    }
    return -1;
}

struct RelayRules {
    double dLoss = 0;            /* share of first copies dropped */
    double dReorder = 0;         /* share of datagrams held back behind the next one */
    std::set<int> setAlwaysDrop; /* sequence numbers never let through */
    std::set<int> setDropFirst;  /* sequence numbers whose first copy is dropped */
    std::set<int> setHoldFirst;  /* sequence numbers whose first copy is held back behind the next datagram */
    uint32_t dwSeed = 7;
};

/* Devices send to Port(); each device address gets its own upstream socket towards the listener. */
class CUdpRelay {
public:
    CUdpRelay(uint16_t wServerPort, RelayRules rules) : m_rules(rules), m_rng(rules.dwSeed)
    {
        m_fd = Bind();
        m_server.sin_family = AF_INET;
        m_server.sin_port = htons(wServerPort);
        m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_thread = std::thread([this] { Loop(); });
    }
    ~CUdpRelay()
    {
        m_bStop = true;
        m_thread.join();
        close(m_fd);
        for (auto& kv : m_mapUp) {
            close(kv.second.fd);
        }
    }
    uint16_t Port() const { return m_wPort; }
    uint64_t Dropped() const { return m_qwDropped.load(); }
    uint64_t Reordered() const { return m_qwReordered.load(); }

private:
    struct Up {
        int fd;
        sockaddr_in device;
    };

    int Bind()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        int iBuf = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
        if (m_wPort == 0) {
            socklen_t len = sizeof(a);
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            m_wPort = ntohs(a.sin_port);
        }
        return fd;
    }

    void Upstream(Up& up, const uint8_t* p, size_t n)
    {
        int iSeq = MediaSeq(p, n);
        if (iSeq >= 0) {
            if (m_rules.setAlwaysDrop.count(iSeq) != 0) {
                ++m_qwDropped;
                return;
            }
            bool bFirst = m_setSeen.insert((uint64_t)up.fd << 16 | (uint64_t)iSeq).second;
            if (bFirst && m_rules.setDropFirst.count(iSeq) != 0) {
                ++m_qwDropped;
                return;
            }
            if (bFirst && m_dist(m_rng) < m_rules.dLoss) {
                ++m_qwDropped;
                return;
            }
            bool bHold = bFirst && m_rules.setHoldFirst.count(iSeq) != 0;
            if (m_held.empty() && (bHold || m_dist(m_rng) < m_rules.dReorder)) {
                m_held.assign(p, p + n);
                m_iHeldFd = up.fd;
                ++m_qwReordered;
                return;
            }
        }
        sendto(up.fd, p, n, 0, reinterpret_cast<sockaddr*>(&m_server), sizeof(m_server));
        if (!m_held.empty()) {
            sendto(m_iHeldFd, m_held.data(), m_held.size(), 0, reinterpret_cast<sockaddr*>(&m_server),
                   sizeof(m_server));
            m_held.clear();
        }
    }

    void Loop()
    {
        uint8_t buf[65536];
        while (!m_bStop) {
            std::vector<pollfd> vec{{m_fd, POLLIN, 0}};
            std::vector<Up*> vecUp{nullptr};
            for (auto& kv : m_mapUp) {
                vec.push_back({kv.second.fd, POLLIN, 0});
                vecUp.push_back(&kv.second);
            }
            if (poll(vec.data(), vec.size(), 20) <= 0) {
                continue;
            }
            for (size_t i = 0; i < vec.size(); ++i) {
                if (!(vec[i].revents & POLLIN)) {
                    continue;
                }
                for (;;) {
                    sockaddr_in from{};
                    socklen_t len = sizeof(from);
                    ssize_t n =
                        recvfrom(vec[i].fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
                    if (n <= 0) {
                        break;
                    }
                    if (i == 0) {
                        uint64_t key = (uint64_t)from.sin_addr.s_addr << 16 | ntohs(from.sin_port);
                        auto it = m_mapUp.find(key);
                        if (it == m_mapUp.end()) {
                            it = m_mapUp.emplace(key, Up{Bind(), from}).first;
                        }
                        Upstream(it->second, buf, (size_t)n);
                    } else {
                        sendto(m_fd, buf, (size_t)n, 0, reinterpret_cast<sockaddr*>(&vecUp[i]->device),
                               sizeof(vecUp[i]->device));
                    }
                }
            }
        }
    }

    RelayRules m_rules;
    std::mt19937 m_rng;
    std::uniform_real_distribution<double> m_dist{0.0, 1.0};
    int m_fd = -1;
    uint16_t m_wPort = 0;
    sockaddr_in m_server{};
    std::map<uint64_t, Up> m_mapUp;
    std::set<uint64_t> m_setSeen;
    std::vector<uint8_t> m_held;
    int m_iHeldFd = -1;
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_qwDropped{0};
    std::atomic<uint64_t> m_qwReordered{0};
    std::thread m_thread;
};

/* What the host got from one session. */
struct HostSession {
    std::string strSessionID;
    uint16_t wPort = 0;
    DevSim::Digest64 digest;
    uint64_t qwBytes = 0;
    uint64_t qwDataCalls = 0;
    uint64_t qwHeads = 0;
    bool bEnded = false;
};

/* The application of the single-way live listener and the legacy preview listener. */
class CKdwHost {
public:
    /* The data records of both kinds of listener keep the type at 0, the length at 4 and the data at 8. */
    static_assert(offsetof(ZEPA_SMS_MULTI_STREAM_DATA, dwDataLen) == offsetof(ZEPA_SMS_STREAM_DATA, dwDataLen),
                  "record layout");
    static_assert(offsetof(ZEPA_SMS_MULTI_STREAM_DATA, pData) == offsetof(ZEPA_SMS_STREAM_DATA, pData),
                  "record layout");

    /* Every data callback sleeps this long first (to fill the listener's queue). */
    std::atomic<int> iCallbackDelayMs{0};
    /* A time-out or exception report stops the session from the callback, as an application does. */
    std::atomic<bool> bStopOnReport{false};
    std::atomic<uint64_t> qwReports{0};
    /* The session is stopped from the data callback that delivers this many data blocks (0: never). */
    std::atomic<uint64_t> qwStopAfterData{0};
    std::atomic<int> iStopResult{-1};

    /* The listener is a general one: the answer is a ZEPA_SMS_MULTI_NEW_LINK_IN choosing live. */
    bool bGeneral = false;

    static BOOL OnNewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
    {
        CKdwHost* pHost = static_cast<CKdwHost*>(pUser);
        if (pHost->bGeneral) {
            ZEPA_SMS_MULTI_NEW_LINK_IN* pMulti = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
            pMulti->fnDataCB = &CKdwHost::OnData;
            pMulti->pUser = pHost;
            pMulti->byWayType = ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;
        } else {
            ZEPA_SMS_NEW_LINK_IN* pAnswer = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
            pAnswer->fnDataCB = &CKdwHost::OnData;
            pAnswer->pUser = pHost;
        }
        std::lock_guard<std::mutex> g(pHost->m_mtx);
        HostSession& s = pHost->m_map[iHandle];
        s.strSessionID.assign(pOut->szSessionID, strnlen(pOut->szSessionID, sizeof(pOut->szSessionID)));
        s.wPort = pOut->wPort;
        pHost->m_cv.notify_all();
        return TRUE;
    }

    static int OnData(LONG iHandle, void* pStreamData, void* pUser)
    {
        CKdwHost* pHost = static_cast<CKdwHost*>(pUser);
        if (pHost->iCallbackDelayMs.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pHost->iCallbackDelayMs.load()));
        }
        ZEPA_SMS_STREAM_DATA* p = static_cast<ZEPA_SMS_STREAM_DATA*>(pStreamData);
        uint64_t qwCalls = pHost->Record(iHandle, p->byDataType, p->pData, p->dwDataLen);
        if (p->byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA && qwCalls == pHost->qwStopAfterData.load()) {
            pHost->iStopResult = ZEPA_SMS_StopLiveStreaming(iHandle) ? 1 : 0;
        }
        if (p->byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT ||
            p->byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION) {
            ++pHost->qwReports;
            if (pHost->bStopOnReport.load()) {
                ZEPA_SMS_StopLiveStreaming(iHandle);
            }
        }
        return 1;
    }

    /* Answers the session's data calls so far. */
    uint64_t Record(LONG iHandle, BYTE byType, const BYTE* pData, DWORD dwLen)
    {
        std::lock_guard<std::mutex> g(m_mtx);
        HostSession& s = m_map[iHandle];
        if (byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
            s.digest.Update(pData, dwLen);
            s.qwBytes += dwLen;
            ++s.qwDataCalls;
        } else if (byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD) {
            ++s.qwHeads;
        } else if (byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END) {
            s.bEnded = true;
        }
        m_cv.notify_all();
        return s.qwDataCalls;
    }

    /* Waits until fn holds over the sessions, or iMs passed. */
    template <class Fn>
    bool WaitFor(Fn fn, int iMs = 10000)
    {
        std::unique_lock<std::mutex> lk(m_mtx);
        return m_cv.wait_for(lk, std::chrono::milliseconds(iMs), [&] { return fn(m_map); });
    }
    std::map<LONG, HostSession> Sessions()
    {
        std::lock_guard<std::mutex> g(m_mtx);
        return m_map;
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::map<LONG, HostSession> m_map;
};

/* A live listener of link mode 8 on 127.0.0.1. */
inline LONG ListenKdw(CKdwHost* pHost, uint16_t wPort, bool bRecord = false, bool bGeneral = false)
{
    ZEPA_SMS_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    strncpy(struParam.szIP, "127.0.0.1", sizeof(struParam.szIP) - 1);
    struParam.wPort = wPort;
    struParam.byLinkMode = ENUM_ZEPA_SMS_LINK_MODE_KDW;
    struParam.fnNewLinkCB = &CKdwHost::OnNewLink;
    struParam.pUser = pHost;
    if (bGeneral) {
        return ZEPA_SMS_StartListen(&struParam);
    }
    return bRecord ? ZEPA_SMS_StartListenRecordStreaming(&struParam) : ZEPA_SMS_StartListenLiveStreaming(&struParam);
}

} // namespace kdw_test

#endif
