/* The TCP server link against 50 concurrent python clients (tests/peers/serverlink_peer.py): in manager
 * mode 1 every socket reaches the owner once and the owner answers on it; in manager mode 0 the link
 * receives for the owner, which answers through the link, while the pool's cap holds the rest back. */
#include "ServerLinkTCP.h"

#include "LogCapture.h"
#include "ServerLinkMgr.h"
#include "ServerLinkTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

using namespace serverlink_test;

namespace {

const int CLIENTS = 50;

/* Runs the peer and returns its stdout. */
std::string RunClients(WORD wPort, int iCount)
{
    std::string strCmd = std::string("/usr/bin/python3 ") + ZEPA_SOURCE_DIR +
                         "/tests/peers/serverlink_peer.py clients " + std::to_string(wPort) + " " +
                         std::to_string(iCount);
    FILE* pPipe = popen(strCmd.c_str(), "r");
    if (pPipe == nullptr) {
        return "";
    }
    std::string strOut;
    char szLine[256];
    while (fgets(szLine, sizeof(szLine), pPipe) != nullptr) {
        strOut += szLine;
    }
    pclose(pPipe);
    return strOut;
}

/* "ID:i\n" from a buffer, -1 when it is not one. */
int ParseId(const std::string& str)
{
    int iId = -1;
    return sscanf(str.c_str(), "ID:%d\n", &iId) == 1 ? iId : -1;
}

/* The ids the owner saw, each with how often. */
class IdCount {
public:
    void Add(int iId)
    {
        std::lock_guard<std::mutex> guard(m_mtx);
        ++m_mapSeen[iId];
    }
    std::map<int, int> Seen()
    {
        std::lock_guard<std::mutex> guard(m_mtx);
        return m_mapSeen;
    }

private:
    std::mutex m_mtx;
    std::map<int, int> m_mapSeen;
};

void ExpectEachOnce(IdCount& ids, const std::string& strPeer)
{
    EXPECT_NE(std::string::npos, strPeer.find("OK " + std::to_string(CLIENTS) + "\n")) << strPeer;
    std::map<int, int> mapSeen = ids.Seen();
    EXPECT_EQ((size_t)CLIENTS, mapSeen.size());
    for (const auto& it : mapSeen) {
        EXPECT_EQ(1, it.second) << "client " << it.first;
        EXPECT_GE(it.first, 0);
        EXPECT_LT(it.first, CLIENTS);
    }
}

} // namespace

TEST(ServerLinkPeer, ModeOneHandsFiftyConcurrentClientsToTheOwnerOnce)
{
    zepa_test::CoreLogCapture log;
    ASSERT_TRUE(log.Started());
    IdCount ids;
    Owner owner;
    owner.SetHandler([&](INTER_R_LINK_DATA* p) {
        // The socket is the owner's now: read the client's id on it, answer, close.
        VDL_SOCKET s = (VDL_SOCKET)p->sockAccept;
        std::string str;
        char c = 0;
        while (str.size() < 16 && VDL_WaitSocket(s, VDL_POLL_READ, 5000) > 0 && recv(s, &c, 1, 0) == 1) {
            str += c;
            if (c == '\n') {
                break;
            }
        }
        int iId = ParseId(str);
        if (iId >= 0) {
            ids.Add(iId);
            std::string strAck = "ACK:" + std::to_string(iId);
            VDL_Sendn(s, strAck.data(), (int)strAck.size(), 2000);
        }
        VDL_ShutDown(s, VDL_SHUT_WR);
        VDL_WaitSocket(s, VDL_POLL_READ, 2000); // the client's close
        VDL_CloseSocket(s);
        return 1;
    });
    INTER_SERVER_LINK_COND stCond = MakeCond(&owner, 1);
    LinkGuard guard;
    int h = guard.h = Interim_CreateServerLink(&stCond);
    ASSERT_GE(h, 0);
    std::string strPeer = RunClients(LinkPort(h), CLIENTS);
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_NEW, CLIENTS));
    ExpectEachOnce(ids, strPeer);
    EXPECT_EQ((size_t)CLIENTS, owner.Events().size()); // nothing but the new-connection events
}

TEST(ServerLinkPeer, ModeZeroServesFiftyConcurrentClientsThroughAPoolOfTen)
{
    zepa_test::CoreLogCapture log;
    ASSERT_TRUE(log.Started());
    ASSERT_TRUE(CoreBase_SetRecvTimeOut(1000));
    IdCount ids;
    Owner owner;
    std::atomic<int> h{-1};
    owner.SetHandler([&](INTER_R_LINK_DATA* p) {
        if (p->dwMsgType != ENUM_R_LINK_STATUS_DATA || p->dwError != 0) {
            return 1;
        }
        int iId = ParseId(std::string(reinterpret_cast<const char*>(p->pData), p->dwDataLen));
        if (iId >= 0) {
            ids.Add(iId);
            std::string strAck = "ACK:" + std::to_string(iId);
            INTER_SERVER_SEND_DATA st;
            memset(&st, 0, sizeof(st));
            st.pData = reinterpret_cast<BYTE*>(&strAck[0]);
            st.dwDataLen = (DWORD)strAck.size();
            st.sockAccept = p->sockAccept;
            Interim_ServerLinkSendData(h, &st);
        }
        return 1;
    });
    INTER_SERVER_LINK_COND stCond = MakeCond(&owner, 0);
    LinkGuard guard;
    h = guard.h = Interim_CreateServerLink(&stCond);
    ASSERT_GE(h, 0);
    std::string strPeer = RunClients(LinkPort(h), CLIENTS);
    ASSERT_TRUE(owner.WaitCount(ENUM_R_LINK_STATUS_STOP, CLIENTS, 10000));
    ExpectEachOnce(ids, strPeer);
    EXPECT_EQ((size_t)CLIENTS, owner.EventsOf(ENUM_R_LINK_STATUS_NEW).size());
    EXPECT_TRUE(WaitUntil([&] { return TcpLink(h)->GetUsedSlotCount() == 0; }));
}
