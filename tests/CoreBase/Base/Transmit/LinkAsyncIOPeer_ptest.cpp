// A python sender pushes 10 MB of random bytes through a stream-mode link; the bytes must arrive whole
// (SHA-256 of both sides), with one receive in flight at a time.
#include "LinkAsyncIO.h"

#include "AsyncManager.h"
#include "ComInterfaceCoreBase.h"
#include "LoopbackSockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

using namespace Marlo;

namespace {

// The script is passed to the shell inside single quotes, so it must not contain one itself. Send
// sizes vary between 1000 and 70999 bytes, apart from a shorter last one, so they do not line up
// with the receive buffers. The hash is printed after the last byte has been sent.
const char* kSender = R"PY(
import hashlib, os, socket, sys
port, size = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
h = hashlib.sha256()
left = size
while left > 0:
    n = min(left, 1000 + (left * 7919) % 70000)
    b = os.urandom(n)
    h.update(b)
    s.sendall(b)
    left -= n
s.shutdown(socket.SHUT_WR)
print(h.hexdigest(), flush=True)
s.close()
)PY";

// State shared between the callback and the test thread. strData is guarded by mtx while the link
// runs, and dwEndStatus stays 0xFFFFFFFF until the callback gets a status other than 0.
struct Sink {
    std::mutex mtx;
    std::string strData;
    std::atomic<int> nInside{0};
    std::atomic<int> nMaxInside{0};
    std::atomic<int> nMaxUnComp{0};
    std::atomic<DWORD> dwEndStatus{0xFFFFFFFF};
    CLinkAsyncIO* pLink = nullptr;
};

// Counts itself in and out, so nMaxInside would exceed 1 if a second call entered before the first
// had left. It also records the highest number of uncompleted posts seen.
BOOL SinkCB(void* pInfo, char* pData, DWORD dwLen, DWORD dwStatus)
{
    Sink* p = static_cast<Sink*>(pInfo);
    int n = p->nInside.fetch_add(1) + 1;
    if (n > p->nMaxInside.load()) {
        p->nMaxInside.store(n);
    }
    if (p->pLink->GetUnCompCount() > p->nMaxUnComp.load()) {
        p->nMaxUnComp.store(p->pLink->GetUnCompCount());
    }
    // Status 0 brings data; any other status is the end of the stream, and its arguments are not
    // read as data.
    if (dwStatus == 0) {
        std::lock_guard<std::mutex> lock(p->mtx);
        p->strData.append(pData, dwLen);
    } else {
        p->dwEndStatus.store(dwStatus);
    }
    p->nInside.fetch_sub(1);
    return TRUE;
}

// Hashes with the same python library as the sender, through a temporary file because the data is
// far too large for a command line. It returns an empty string when the file cannot be made or
// python prints nothing.
std::string Sha256Of(const std::string& strData)
{
    char szPath[] = "/tmp/linkasyncio_peer_XXXXXX";
    int fd = mkstemp(szPath);
    if (fd < 0) {
        return "";
    }
    size_t nDone = 0;
    // write may take less than it was given, so the loop goes on from nDone.
    while (nDone < strData.size()) {
        ssize_t n = write(fd, strData.data() + nDone, strData.size() - nDone);
        if (n <= 0) {
            break;
        }
        nDone += (size_t)n;
    }
    close(fd);
    std::string strCmd =
        std::string("/usr/bin/python3 -c \"import "
                    "hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\" ") +
        szPath;
    FILE* pPipe = popen(strCmd.c_str(), "r");
    char szOut[128] = {0};
    if (pPipe != nullptr) {
        if (fgets(szOut, sizeof(szOut), pPipe) == nullptr) {
            szOut[0] = '\0';
        }
        pclose(pPipe);
    }
    unlink(szPath);
    std::string s(szOut);
    // print ends the digest with a newline, which would spoil the comparison.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

TEST(LinkAsyncIOPeer, TenMegabytesFromPythonArriveWhole)
{
    ASSERT_TRUE(CoreBase_Init());
    const size_t kSize = 10u * 1024u * 1024u;
    WORD wPort = 0;
    int l = loopback::Listener(&wPort);
    std::string strCmd =
        "/usr/bin/python3 -c '" + std::string(kSender) + "' " + std::to_string(wPort) + " " + std::to_string(kSize);
    FILE* pPeer = popen(strCmd.c_str(), "r");
    ASSERT_NE(nullptr, pPeer);
    pollfd pfd{l, POLLIN, 0};
    // popen does not wait for python to start, so the accept is held behind a poll with a limit of
    // ten seconds.
    ASSERT_EQ(1, poll(&pfd, 1, 10000)) << "the python sender did not connect";
    int s = accept(l, nullptr, nullptr);
    close(l);

    Sink sink;
    // Reserved in advance, so the callback does not copy megabytes as the string grows.
    sink.strData.reserve(kSize);
    CLinkAsyncIO link;
    sink.pLink = &link;
    ASSERT_TRUE(link.Start(s, SinkCB, &sink, 0));
    // Start only binds the link; this call posts the first receive.
    ASSERT_TRUE(link.ResumeRecvThread());
    // Waits up to 2000 times 10 ms, about 20 seconds, for the end status.
    for (int i = 0; i < 2000 && sink.dwEndStatus.load() == 0xFFFFFFFF; ++i) {
        usleep(10000);
    }
    char szPeerHash[128] = {0};
    ASSERT_NE(nullptr, fgets(szPeerHash, sizeof(szPeerHash), pPeer));
    pclose(pPeer);
    std::string strPeerHash(szPeerHash);
    while (!strPeerHash.empty() && strPeerHash.back() == '\n') {
        strPeerHash.pop_back();
    }
    EXPECT_EQ((DWORD)NET_LUM_NETWORK_RECV_ERROR, sink.dwEndStatus.load()) << "the peer finished";
    // Stopped before strData is read below without the lock.
    EXPECT_TRUE(link.Stop());
    ASSERT_EQ(kSize, sink.strData.size());
    // Without this check two empty strings would compare equal and hide a failure of both hash
    // runs.
    EXPECT_EQ(64u, strPeerHash.size());
    EXPECT_EQ(strPeerHash, Sha256Of(sink.strData));
    EXPECT_EQ(1, sink.nMaxInside.load());
    EXPECT_EQ(1, sink.nMaxUnComp.load()) << "one receive in flight at a time";
    CoreBase_Fini();
}

} // namespace
