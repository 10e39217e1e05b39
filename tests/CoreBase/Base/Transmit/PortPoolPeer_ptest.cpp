// A python peer records the source ports of connections and datagrams whose local ports came from the
// core's TCP and UDP port pools.
#include "CoreGlobalCtrlBase.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace Marlo;

namespace {

// Both sockets are bound to ports chosen by the system before the first line is printed, so the
// reader may connect and send as soon as it has the two numbers. Output goes to a pipe, so each
// print is flushed; otherwise the test would wait for a line stuck in the buffer. The script must
// not contain single quotes, since the shell command wraps it in them.
const char* kRecorder = R"PY(
import socket, sys
n = int(sys.argv[1])
tcp = socket.socket()
tcp.bind(("127.0.0.1", 0))
tcp.listen(16)
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 0))
print(tcp.getsockname()[1], udp.getsockname()[1], flush=True)
for i in range(n):
    c, a = tcp.accept()
    print("tcp", a[1], flush=True)
    c.close()
for i in range(n):
    d, a = udp.recvfrom(100)
    print("udp", a[1], flush=True)
)PY";

// Tries a bind on all interfaces without SO_REUSEADDR. The socket is closed again, so the answer
// holds only for that moment.
bool PortFree(WORD wPort, int iType)
{
    int s = socket(AF_INET, iType, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wPort);
    bool bOk = bind(s, (sockaddr*)&a, sizeof(a)) == 0;
    close(s);
    return bOk;
}

// Returns a socket bound to the given port, which the caller must close, or -1 with nothing left
// open.
int BoundSocket(int iType, WORD wLocalPort)
{
    int s = socket(AF_INET, iType, 0);
    int iOn = 1;
    // Has to be set before the bind; it allows a port to be bound again while an earlier
    // connection from it lingers.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(wLocalPort);
    if (bind(s, (sockaddr*)&a, sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

sockaddr_in Loopback(int iPort)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((WORD)iPort);
    return a;
}

TEST(PortPoolPeer, PeerSeesThePortsThePoolsHandedOut)
{
    const WORD kTcpBase = 22000;
    const WORD kUdpBase = 22100;
    // A busy port would upset the expected sequence, so the test is skipped and not failed.
    for (int i = 0; i < 4; ++i) {
        if (!PortFree(kTcpBase + i, SOCK_STREAM) || !PortFree(kUdpBase + i, SOCK_DGRAM)) {
            GTEST_SKIP() << "ports of the test ranges are in use on this machine";
        }
    }
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    // Both ends belong to the range: 22000 to 22003 gives four ports.
    auto fnRange = [&](DWORD dwType, WORD wMin, WORD wMax) {
        COREBASE_PORT_RANGE stRange = {wMin, wMax};
        return pCtrl->SetSDKLocalCfg(dwType, &stRange);
    };
    ASSERT_TRUE(fnRange(ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE, kTcpBase, kTcpBase + 3));
    ASSERT_TRUE(fnRange(ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE, kUdpBase, kUdpBase + 3));
    EXPECT_TRUE(pCtrl->IsUseTcpPortPool());
    EXPECT_TRUE(pCtrl->IsUseUdpPortPool());

    // Six uses of four ports make each pool wrap round and hand out its first two ports again.
    const int kCount = 6;
    std::string strCmd = "/usr/bin/python3 -c '" + std::string(kRecorder) + "' " + std::to_string(kCount);
    FILE* pPeer = popen(strCmd.c_str(), "r");
    ASSERT_NE(nullptr, pPeer);
    int iTcpPort = 0;
    int iUdpPort = 0;
    // Blocks until the recorder is listening, so no connection is tried too early.
    ASSERT_EQ(2, fscanf(pPeer, "%d %d", &iTcpPort, &iUdpPort));

    // Each port goes back to the end of the ring after use: 0,1,2,3 then 0,1 again.
    std::vector<int> vecTcp;
    std::vector<int> vecUdp;
    for (int i = 0; i < kCount; ++i) {
        WORD wPort = pCtrl->GetTcpPort(VDL_AF_INET, FALSE);
        ASSERT_NE(0, wPort);
        vecTcp.push_back(wPort);
        int s = BoundSocket(SOCK_STREAM, wPort);
        ASSERT_GE(s, 0);
        sockaddr_in to = Loopback(iTcpPort);
        ASSERT_EQ(0, connect(s, (sockaddr*)&to, sizeof(to)));
        char c;
        // Waiting for the end of the stream keeps the connections in step with the recorder. It
        // also lets the recorder close first, so TIME_WAIT falls on its side and not on the pool
        // port.
        EXPECT_EQ(0, recv(s, &c, 1, 0)) << "the recorder closes after noting the port";
        // The socket is closed before the port goes back, so the pool never offers a port that is
        // still bound here.
        close(s);
        pCtrl->ReleaseTcpPort(wPort);
    }
    // No reply is awaited here: the recorder's socket was bound from the start, so datagrams queue
    // there until it has finished with TCP.
    for (int i = 0; i < kCount; ++i) {
        WORD wPort = pCtrl->GetUdpPort(VDL_AF_INET);
        ASSERT_NE(0, wPort);
        vecUdp.push_back(wPort);
        int s = BoundSocket(SOCK_DGRAM, wPort);
        ASSERT_GE(s, 0);
        sockaddr_in to = Loopback(iUdpPort);
        ASSERT_EQ(1, sendto(s, "u", 1, 0, (sockaddr*)&to, sizeof(to)));
        close(s);
        pCtrl->ReleaseUdpPort(wPort);
    }
    std::vector<int> vecSeenTcp;
    std::vector<int> vecSeenUdp;
    char szKind[8];
    int iPort;
    // Runs until the recorder exits and the pipe ends. The width of 7 leaves room for the
    // terminator in the 8-byte buffer.
    while (fscanf(pPeer, "%7s %d", szKind, &iPort) == 2) {
        (std::string(szKind) == "tcp" ? vecSeenTcp : vecSeenUdp).push_back(iPort);
    }
    pclose(pPeer);
    const std::vector<int> vecExpectTcp = {kTcpBase, kTcpBase + 1, kTcpBase + 2, kTcpBase + 3, kTcpBase, kTcpBase + 1};
    const std::vector<int> vecExpectUdp = {kUdpBase, kUdpBase + 1, kUdpBase + 2, kUdpBase + 3, kUdpBase, kUdpBase + 1};
    EXPECT_EQ(vecExpectTcp, vecTcp);
    EXPECT_EQ(vecExpectUdp, vecUdp);
    EXPECT_EQ(vecTcp, vecSeenTcp) << "the source ports the peer saw";
    EXPECT_EQ(vecUdp, vecSeenUdp);

    // A range of 0 to 0 switches a pool off, after which it returns 0, the value the loops above
    // treat as no port. Both pools are reset because the control object outlives this test.
    ASSERT_TRUE(fnRange(ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE, 0, 0));
    EXPECT_FALSE(pCtrl->IsUseTcpPortPool());
    EXPECT_EQ(0, pCtrl->GetTcpPort(VDL_AF_INET, FALSE)) << "switched off and emptied";
    ASSERT_TRUE(fnRange(ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE, 0, 0));
}

} // namespace
