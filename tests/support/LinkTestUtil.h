/* Helpers of the link tests: a listening socket on 127.0.0.1, creation records, and the python peer of
 * tests/peers/link_peer.py run as a child whose stdout lines the test reads. */
#ifndef TESTS_LINK_TEST_UTIL_H
#define TESTS_LINK_TEST_UTIL_H

#include "InterRecords.h"
#include "LinkBase.h"
#include "LinkInterface.h"
#include "VDL.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace link_test {

/* A TCP (or UDP) socket bound to an address of 127/8 with a port the system chose. */
class LoopSocket {
public:
    explicit LoopSocket(int iType = VDL_SOCK_STREAM, const char* szIP = "127.0.0.1")
    {
        m_sock = VDL_CreateSocket(VDL_AF_INET, iType, 0);
        VDL_SOCKADDR addr;
        VDL_MakeAddrByString(VDL_AF_INET, szIP, 0, &addr);
        if (m_sock != VDL_INVALID_SOCKET && VDL_Bind(m_sock, &addr) == VDL_OK &&
            (iType != VDL_SOCK_STREAM || VDL_Listen(m_sock, 16) == VDL_OK)) {
            VDL_SOCKADDR bound;
            VDL_GetAddrBySockFd(m_sock, &bound, 0);
            m_wPort = VDL_GetAddrPort(&bound);
        }
    }
    ~LoopSocket() { Close(); }
    LoopSocket(const LoopSocket&) = delete;
    LoopSocket& operator=(const LoopSocket&) = delete;

    void Close()
    {
        if (m_sock != VDL_INVALID_SOCKET) {
            VDL_CloseSocket(m_sock);
            m_sock = VDL_INVALID_SOCKET;
        }
    }
    /* One accepted connection, or -1 after the time-out. */
    VDL_SOCKET Accept(int iTimeOutMs = 3000) { return VDL_Accept(m_sock, nullptr, iTimeOutMs); }
    VDL_SOCKET Socket() const { return m_sock; }
    WORD Port() const { return m_wPort; }

private:
    VDL_SOCKET m_sock = VDL_INVALID_SOCKET;
    WORD m_wPort = 0;
};

/* A connected pair over loopback TCP: the client socket and the accepted one. */
struct TcpPair {
    VDL_SOCKET client = VDL_INVALID_SOCKET;
    VDL_SOCKET accepted = VDL_INVALID_SOCKET;

    bool Open()
    {
        LoopSocket listener;
        client = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_STREAM, 0);
        VDL_SOCKADDR addr;
        VDL_MakeAddrByString(VDL_AF_INET, "127.0.0.1", listener.Port(), &addr);
        if (client == VDL_INVALID_SOCKET || VDL_ConnectWithTimeOut(client, &addr, 2000) != VDL_OK) {
            return false;
        }
        accepted = listener.Accept();
        return accepted != VDL_INVALID_SOCKET;
    }
    void CloseClient()
    {
        if (client != VDL_INVALID_SOCKET) {
            VDL_CloseSocket(client);
            client = VDL_INVALID_SOCKET;
        }
    }
    ~TcpPair()
    {
        CloseClient();
        /* the accepted socket belongs to whoever adopted it; the test closes it when it kept it */
    }
};

inline INTER_LINK_COND ClientCond(DWORD enumLinkType, const char* szIP, WORD wPort)
{
    INTER_LINK_COND cond;
    memset(&cond, 0, sizeof(cond));
    cond.enumLinkType = enumLinkType;
    cond.pServerIP = const_cast<char*>(szIP);
    cond.wServerPort = wPort;
    cond.dwConnectTimeout = 2000;
    return cond;
}

inline INTER_LINK_COND AcceptedCond(VDL_SOCKET sock)
{
    INTER_LINK_COND cond;
    memset(&cond, 0, sizeof(cond));
    cond.enumLinkType = ENUM_LINK_TYPE_TCP;
    cond.dwServerMode = ENUM_SERVER_TCP;
    cond.sock = sock;
    return cond;
}

/* Reads from a raw socket until iWant bytes arrived or the time-out passed. */
inline std::string RecvSome(VDL_SOCKET sock, size_t uWant, int iTimeOutMs = 3000)
{
    std::string str;
    char buf[65536];
    UINT64 qwEnd = VDL_GetTimeTick() + (UINT64)iTimeOutMs;
    while (str.size() < uWant && VDL_GetTimeTick() < qwEnd) {
        if (VDL_WaitSocket(sock, VDL_POLL_READ, 100) <= 0) {
            continue;
        }
        int n = VDL_Recv(sock, buf, (int)std::min(sizeof(buf), uWant - str.size()));
        if (n <= 0) {
            break;
        }
        str.append(buf, (size_t)n);
    }
    return str;
}

/* The python peer: one child process whose stdout is read line by line. */
class PyPeer {
public:
    explicit PyPeer(const std::string& strArgs)
    {
        std::string strCmd = "timeout 20 /usr/bin/python3 " ZEPA_SOURCE_DIR "/tests/peers/link_peer.py " + strArgs;
        m_pPipe = popen(strCmd.c_str(), "r");
    }
    ~PyPeer() { Wait(); }
    PyPeer(const PyPeer&) = delete;
    PyPeer& operator=(const PyPeer&) = delete;

    bool Running() const { return m_pPipe != nullptr; }
    /* The words of the next line that starts with strKey (earlier lines are skipped); empty at the end. */
    std::vector<std::string> Expect(const std::string& strKey)
    {
        char szLine[512];
        while (m_pPipe != nullptr && fgets(szLine, sizeof(szLine), m_pPipe) != nullptr) {
            std::istringstream in(szLine);
            std::vector<std::string> vecWords;
            std::string strWord;
            while (in >> strWord) {
                vecWords.push_back(strWord);
            }
            if (!vecWords.empty() && vecWords[0] == strKey) {
                return vecWords;
            }
        }
        return {};
    }
    WORD Port()
    {
        std::vector<std::string> vec = Expect("PORT");
        return vec.size() >= 2 ? (WORD)std::stoi(vec[1]) : 0;
    }
    int Wait()
    {
        int iStatus = -1;
        if (m_pPipe != nullptr) {
            iStatus = pclose(m_pPipe);
            m_pPipe = nullptr;
        }
        return iStatus;
    }

private:
    FILE* m_pPipe = nullptr;
};

/* The pattern link_peer.py sends as block i. */
inline std::string PeerPattern(int iIndex, int iSize)
{
    std::string str((size_t)iSize, '\0');
    int iSeed = iIndex * 131;
    for (int i = 0; i < iSize; ++i) {
        str[(size_t)i] = (char)((iSeed + i * 7) & 0xFF);
    }
    return str;
}

} // namespace link_test

#endif
