/* Helpers of the server-link tests: an owner that records every event and answers through a
 * replaceable handler, creation records, the bound port of a link and loopback clients. */
#ifndef TESTS_SERVER_LINK_TEST_UTIL_H
#define TESTS_SERVER_LINK_TEST_UTIL_H

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "InterRecords.h"
#include "ServerLinkMgr.h"
#include "ServerLinkTCP.h"
#include "VDL.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace serverlink_test {

using zepa_test::Gate;
using zepa_test::WaitUntil;

/* What an owner saw of one event. */
struct Event {
    DWORD dwMsgType = 0;
    DWORD dwLinkType = 0;
    int iLinkHandle = -1;
    int iAcceptHandle = -1;
    DWORD dwError = 0;
    std::string strData;
    std::string strToken; /* the first 16 bytes of the TCP extra area */
    int iStreamHandle = 0;
    INT64 sockAccept = -1;
    std::string strOwner; /* the owner block */
};

/* The owner of a link: keeps every event and answers through the handler (default: keep it). */
class Owner {
public:
    using Handler = std::function<int(INTER_R_LINK_DATA*)>;

    void SetHandler(Handler fn)
    {
        std::lock_guard<std::mutex> guard(m_mtx);
        m_fnHandler = std::move(fn);
    }

    static int OnEvent(void* pUser, INTER_R_LINK_DATA* pData)
    {
        Owner* pSelf = static_cast<Owner*>(pUser);
        Event ev;
        ev.dwMsgType = pData->dwMsgType;
        ev.dwLinkType = pData->enumLinkType;
        ev.iLinkHandle = pData->iLinkHandle;
        ev.iAcceptHandle = pData->iAcceptHandle;
        ev.dwError = pData->dwError;
        if (pData->pData != nullptr && pData->dwDataLen > 0) {
            ev.strData.assign(reinterpret_cast<const char*>(pData->pData), pData->dwDataLen);
        }
        ev.strToken.assign(reinterpret_cast<const char*>(pData->byExtraArea), SERVER_LINK_CMD_TOKEN_LEN);
        ev.iStreamHandle = Marlo::CServerLinkBase::GetEventStreamHandle(pData);
        ev.sockAccept = pData->sockAccept;
        ev.strOwner.assign(reinterpret_cast<const char*>(pData->struOwnerInfo), sizeof(pData->struOwnerInfo));
        Handler fn;
        {
            std::lock_guard<std::mutex> guard(pSelf->m_mtx);
            fn = pSelf->m_fnHandler;
        }
        int iRet = fn ? fn(pData) : 1;
        {
            std::lock_guard<std::mutex> guard(pSelf->m_mtx);
            pSelf->m_vecEvents.push_back(ev);
        }
        pSelf->m_cv.notify_all();
        return iRet;
    }

    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> guard(m_mtx);
        return m_vecEvents;
    }
    std::vector<Event> EventsOf(DWORD dwMsgType)
    {
        std::vector<Event> vec;
        for (const Event& ev : Events()) {
            if (ev.dwMsgType == dwMsgType) {
                vec.push_back(ev);
            }
        }
        return vec;
    }
    /* Waits until at least n events of the type have come. */
    bool WaitCount(DWORD dwMsgType, size_t n, int iTimeOutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iTimeOutMs), [&] {
            size_t c = 0;
            for (const Event& ev : m_vecEvents) {
                c += ev.dwMsgType == dwMsgType ? 1 : 0;
            }
            return c >= n;
        });
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<Event> m_vecEvents;
    Handler m_fnHandler;
};

/* Destroys a link when the scope ends; declared after the link's owner, it goes first. */
struct LinkGuard {
    int h = -1;
    LinkGuard() = default;
    LinkGuard(const LinkGuard&) = delete;
    LinkGuard& operator=(const LinkGuard&) = delete;
    ~LinkGuard()
    {
        if (h >= 0) {
            Interim_DestroyServerLink(h);
        }
    }
};

inline INTER_SERVER_LINK_COND MakeCond(Owner* pOwner, BYTE byManagerMode, DWORD bCheckHead = 0,
                                       const char* szIP = "127.0.0.1", WORD wPort = 0)
{
    INTER_SERVER_LINK_COND st;
    memset(&st, 0, sizeof(st));
    st.pLocalIP = const_cast<char*>(szIP);
    st.wPort = wPort;
    st.byProType = ENUM_LINK_TYPE_TCP;
    st.byManagerMode = byManagerMode;
    st.fnServerDataCB = Owner::OnEvent;
    st.pUser = pOwner;
    st.bCheckHead = bCheckHead;
    return st;
}

/* The link behind a handle; only while the test knows the link exists. */
inline Marlo::CServerLinkTCP* TcpLink(int iHandle)
{
    Marlo::CServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetServerLinkMgr();
    return pMgr == nullptr ? nullptr : dynamic_cast<Marlo::CServerLinkTCP*>(pMgr->GetMember(iHandle));
}

inline WORD BoundPort(VDL_SOCKET sock)
{
    VDL_SOCKADDR addr;
    memset(&addr, 0, sizeof(addr));
    if (VDL_GetAddrBySockFd(sock, &addr, 0) != VDL_OK) {
        return 0;
    }
    return VDL_GetAddrPort(&addr);
}

inline WORD LinkPort(int iHandle)
{
    Marlo::CServerLinkTCP* pLink = TcpLink(iHandle);
    return pLink == nullptr ? 0 : BoundPort(pLink->GetSocket());
}

/* A client connected to 127.0.0.1:port (or ::1), -1 on failure; Nagle off so small sends leave at once.
 * The deadline outlasts the first SYN resends: a loaded machine may drop a loopback handshake packet. */
inline VDL_SOCKET Connect(WORD wPort, int iAf = VDL_AF_INET)
{
    VDL_SOCKET s = VDL_CreateSocket(iAf, VDL_SOCK_STREAM, 0);
    VDL_SOCKADDR addr;
    memset(&addr, 0, sizeof(addr));
    VDL_MakeAddrByString(iAf, iAf == VDL_AF_INET ? "127.0.0.1" : "::1", wPort, &addr);
    if (s == VDL_INVALID_SOCKET || VDL_ConnectWithTimeOut(s, &addr, 10000) != VDL_OK) {
        if (s != VDL_INVALID_SOCKET) {
            VDL_CloseSocket(s);
        }
        return VDL_INVALID_SOCKET;
    }
    VDL_SetNoDelay(s, 1);
    return s;
}

inline bool SendAll(VDL_SOCKET s, const std::string& str)
{
    return VDL_Sendn(s, str.data(), (int)str.size(), 2000) == (int)str.size();
}

/* Reads until the peer closes or the time-out passes: what arrived, and whether the peer closed. */
inline std::string ReadToEnd(VDL_SOCKET s, bool* pbClosed, int iTimeOutMs = 3000)
{
    std::string str;
    *pbClosed = false;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeOutMs);
    char buf[4096];
    while (std::chrono::steady_clock::now() < tEnd) {
        if (VDL_WaitSocket(s, VDL_POLL_READ, 50) <= 0) {
            continue;
        }
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) {
            *pbClosed = true;
            break;
        }
        str.append(buf, (size_t)n);
    }
    return str;
}

/* A 52-byte command head with the magic, the head-length byte and a token of 16 distinct bytes. */
inline std::string MakeHead(BYTE byCmdHeadLen = SERVER_LINK_CMD_HEAD_LEN)
{
    std::string str(SERVER_LINK_CMD_HEAD_LEN, '\0');
    memcpy(&str[0], SERVER_LINK_CMD_HEAD_MAGIC, 4);
    for (size_t i = 4; i < str.size(); ++i) {
        str[i] = (char)(0x40 + i);
    }
    str[SERVER_LINK_CMD_HEAD_LEN_OFFSET] = (char)byCmdHeadLen;
    return str;
}

} // namespace serverlink_test

#endif
