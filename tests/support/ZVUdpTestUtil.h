// Reliable-UDP endpoints for tests and benchmarks: a server dispatcher on 127.0.0.1 that keeps every
// record its owner callback is handed, a client dispatcher connected to a port, and a raw UDP peer
// that speaks single datagrams.
#ifndef TESTS_SUPPORT_ZVUDP_TEST_UTIL_H
#define TESTS_SUPPORT_ZVUDP_TEST_UTIL_H

#include "ComInterfaceZVUdp.h"
#include "ZVUdpCommand.h"
#include "ZVUdpGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zvudp_test {

struct Record {
    DWORD dwStatus;
    int iType;
    int iHandle;
    std::string strAddr;
    WORD wPort;
    std::vector<BYTE> data;
};

/* The records one owner callback was handed; an optional hook sees each on the callback's thread. */
class RecordStore {
public:
    static int OnRecv(void* pUser, ZVUDP_RECV_DATA* p)
    {
        RecordStore* pThis = static_cast<RecordStore*>(pUser);
        Record r{p->dwStatus,
                 p->enumDataType,
                 p->iZVUDPHandle,
                 std::string(p->szAddr, strnlen(p->szAddr, 128)),
                 p->wPort,
                 p->pData != nullptr ? std::vector<BYTE>(p->pData, p->pData + p->dwDataLen) : std::vector<BYTE>()};
        std::function<void(const Record&)> fnHook;
        {
            std::lock_guard<std::mutex> lock(pThis->m_mtx);
            fnHook = pThis->m_fnHook;
        }
        if (fnHook) {
            fnHook(r);
        }
        std::lock_guard<std::mutex> lock(pThis->m_mtx);
        if (pThis->m_bKeep) {
            pThis->m_vec.push_back(std::move(r));
        }
        ++pThis->m_iCount[p->dwStatus > 2 ? 3 : p->dwStatus];
        pThis->m_cv.notify_all();
        return 0;
    }
    /* Called on the callback's thread before the record is kept. */
    void SetHook(std::function<void(const Record&)> fn)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_fnHook = std::move(fn);
    }
    void SetKeep(bool bKeep)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bKeep = bKeep;
    }
    int Count(DWORD dwStatus)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_iCount[dwStatus];
    }
    bool WaitCount(DWORD dwStatus, int n, int iMs)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_iCount[dwStatus] >= n; });
    }
    std::vector<Record> Records()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vec;
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<Record> m_vec;
    int m_iCount[4] = {0, 0, 0, 0};
    bool m_bKeep = true;
    std::function<void(const Record&)> m_fnHook;
};

inline ZVUDP_SOCKADDR Local(WORD wPort)
{
    ZVUDP_SOCKADDR st;
    memset(&st, 0, sizeof(st));
    strcpy(st.szAddr, "127.0.0.1");
    st.wPort = wPort;
    return st;
}

inline int Create(int iMode)
{
    ZVUDP_CREATE_COND st;
    memset(&st, 0, sizeof(st));
    st.iAf = 2;
    st.enumType = ENUM_ZVUDP_TYPE_RUDP;
    st.enumMode = iMode;
    return Interim_ZVUDP_Create(&st);
}

/* A dispatcher's local port, 0 when the handle is none. */
inline WORD PortOf(int iHandle)
{
    Marlo::CRWGuard guard(iHandle);
    Marlo::CZVUdpCommand* p = dynamic_cast<Marlo::CZVUdpCommand*>(guard.Get());
    return p != nullptr ? (WORD)p->GetLocalPort() : 0;
}

/* The handle in a dispatcher's first table slot (a client's connection), -1 none. */
inline int FirstConnection(int iHandle)
{
    Marlo::CRWGuard guard(iHandle);
    Marlo::CZVUdpCommand* p = dynamic_cast<Marlo::CZVUdpCommand*>(guard.Get());
    return p != nullptr ? p->GetClientHandle() : -1;
}

/* A listening server dispatcher on 127.0.0.1, closed with the object. */
class Server {
public:
    Server()
    {
        m_iHandle = Create(ENUM_ZVUDP_MODE_SERVER);
        ZVUDP_SOCKADDR st = Local(0);
        if (m_iHandle >= 0 && Interim_ZVUDP_Bind(m_iHandle, &st) &&
            Interim_ZVUDP_Listen(m_iHandle, &m_store, &RecordStore::OnRecv)) {
            m_wPort = PortOf(m_iHandle);
        }
    }
    ~Server() { Close(); }
    void Close()
    {
        if (m_iHandle >= 0) {
            Interim_ZVUDP_Close(m_iHandle);
            m_iHandle = -1;
        }
    }
    bool Ok() const { return m_wPort != 0; }
    int Handle() const { return m_iHandle; }
    WORD Port() const { return m_wPort; }
    RecordStore& Store() { return m_store; }

private:
    RecordStore m_store;
    int m_iHandle = -1;
    WORD m_wPort = 0;
};

/* A client dispatcher with callback delivery, connected by Connect. */
class Client {
public:
    Client()
    {
        m_iHandle = Create(ENUM_ZVUDP_MODE_CLIENT);
        ZVUDP_SOCKADDR st = Local(0);
        if (m_iHandle >= 0) {
            Interim_ZVUDP_Bind(m_iHandle, &st);
            COM_ZVUDP_SetRecvFun(m_iHandle, &RecordStore::OnRecv, &m_store);
        }
    }
    ~Client() { Close(); }
    void Close()
    {
        if (m_iHandle >= 0) {
            Interim_ZVUDP_Close(m_iHandle);
            m_iHandle = -1;
        }
    }
    bool Connect(WORD wPort, int iTimeOutMs = 5000)
    {
        ZVUDP_SOCKADDR st = Local(wPort);
        return COM_ZVUDP_Connect(m_iHandle, &st, iTimeOutMs) != 0;
    }
    int Send(const void* p, int iLen, int iTimeOutMs = 10000)
    {
        return COM_ZVUDP_SendTo(m_iHandle, p, iLen, nullptr, iTimeOutMs);
    }
    int Handle() const { return m_iHandle; }
    RecordStore& Store() { return m_store; }

private:
    RecordStore m_store;
    int m_iHandle = -1;
};

/* A plain UDP socket on 127.0.0.1 that sends datagrams to a port and waits for answers. */
class RawPeer {
public:
    RawPeer()
    {
        m_s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_s, (sockaddr*)&a, sizeof(a));
    }
    ~RawPeer() { close(m_s); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    void SendTo(WORD wPort, const std::vector<BYTE>& v)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(wPort);
        sendto(m_s, v.data(), v.size(), 0, (sockaddr*)&a, sizeof(a));
    }
    /* One datagram within iMs, empty on time-out; its sender is kept for Reply. */
    std::vector<BYTE> Recv(int iMs)
    {
        pollfd fd{m_s, POLLIN, 0};
        if (poll(&fd, 1, iMs) <= 0) {
            return {};
        }
        BYTE buf[2048];
        socklen_t len = sizeof(m_last);
        ssize_t n = recvfrom(m_s, buf, sizeof(buf), 0, (sockaddr*)&m_last, &len);
        return n > 0 ? std::vector<BYTE>(buf, buf + n) : std::vector<BYTE>();
    }
    /* To the sender of the last datagram received. */
    void Reply(const std::vector<BYTE>& v) { sendto(m_s, v.data(), v.size(), 0, (sockaddr*)&m_last, sizeof(m_last)); }
    WORD Port() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(m_s, (sockaddr*)&a, &len);
        return ntohs(a.sin_port);
    }
    /* The next datagram of the type within iMs (others are skipped), empty on time-out. */
    std::vector<BYTE> RecvType(BYTE byType, int iMs)
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        for (;;) {
            int iLeft =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now())
                    .count();
            if (iLeft <= 0) {
                return {};
            }
            std::vector<BYTE> v = Recv(iLeft);
            if (v.size() >= 12 && (v[5] & 0x3F) == byType) {
                return v;
            }
        }
    }

private:
    int m_s;
    sockaddr_in m_last{};
};

} // namespace zvudp_test

#endif
