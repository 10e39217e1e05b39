// The link part of asynchronous IO over the core's queue, with real sockets on 127.0.0.1.
#include "LinkAsyncIO.h"

#include "AsyncManager.h"
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LoopbackSockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace Marlo;
using namespace loopback;

namespace {

// What the receive callback saw.
struct Recorder {
    // Guards strData and vecStatus; the counters are atomic and are used without it.
    std::mutex mtx;
    std::condition_variable cv;
    std::string strData;
    std::vector<DWORD> vecStatus; // one entry per call
    std::atomic<int> nInside{0};
    std::atomic<int> nMaxInside{0};
    std::atomic<int> nMaxUnComp{0};
    // Callbacks that have got through their work. TearDown compares it with the number of statuses
    // to learn whether one is still running.
    std::atomic<size_t> nReturned{0};
    // May stay null, as in the tests with a recorder of their own; then the uncompleted posts are
    // not sampled.
    CLinkAsyncIO* pLink = nullptr;
    std::function<BOOL(char*, DWORD, DWORD)> fnHook; // runs inside the callback, its answer is returned

    // Returns false when n calls have not come within iMs. The condition is tested before sleeping
    // too, so calls made before the wait count.
    bool WaitCalls(size_t n, int iMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return vecStatus.size() >= n; });
    }
    bool WaitBytes(size_t n, int iMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return strData.size() >= n; });
    }
    // Returns a copy taken under the lock, so the caller can walk it while callbacks go on.
    std::vector<DWORD> Statuses()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return vecStatus;
    }
};

BOOL RecordCB(void* pInfo, char* pData, DWORD dwLen, DWORD dwStatus)
{
    Recorder* r = static_cast<Recorder*>(pInfo);
    int n = r->nInside.fetch_add(1) + 1;
    if (n > r->nMaxInside.load()) {
        r->nMaxInside.store(n);
    }
    // The link is read before the hook runs and not after it, because a hook may stop or even
    // delete the link.
    if (r->pLink != nullptr && r->pLink->GetUnCompCount() > r->nMaxUnComp.load()) {
        r->nMaxUnComp.store(r->pLink->GetUnCompCount());
    }
    // The hook runs without the lock, so it can take its time or call Stop while the test thread
    // polls Statuses.
    BOOL bRet = r->fnHook ? r->fnHook(pData, dwLen, dwStatus) : TRUE;
    r->nInside.fetch_sub(1);
    std::lock_guard<std::mutex> lock(r->mtx);
    // Data is kept for status 0 only, while the status is stored for every call, so strData and
    // vecStatus may grow at different rates.
    if (dwStatus == 0 && pData != nullptr) {
        r->strData.append(pData, dwLen);
    }
    r->vecStatus.push_back(dwStatus);
    r->cv.notify_all();
    r->nReturned.fetch_add(1); // the last touch of the recorder
    return bRet;
}

// The user data a post of this link carries (the system's layout: handle, type, socket, generation).
UINT64 OwnUserData(CLinkAsyncIO& link, int iOpType, DWORD dwGeneration)
{
    // Bits 0 to 15 hold the handle, 16 to 23 the type, 24 to 39 the low half of the socket and 40
    // to 63 the generation. Handle 5, type 1, socket 7 and generation 2 give 0x20007010005. A
    // generation above 24 bits loses its top.
    return (UINT64)(link.GetAsyncHandle() & 0xFFFF) | ((UINT64)iOpType << 16) |
           ((UINT64)(link.GetSocket() & 0xFFFF) << 24) | ((UINT64)dwGeneration << 40);
}

// Needs a running manager and a handle inside the table, since the slot record is used without a
// null check.
DWORD SlotGeneration(int iHandle)
{
    return GetAsyncManager()->GetAsyncInfo(iHandle)->dwGeneration.load();
}

// The core runs for the whole suite, while each test gets a fresh socket pair, link and recorder.
// A handle leaked by one test would stay in the shared table, which is why TearDown compares the
// count with the one taken in SetUp.
class LinkAsyncIOTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(CoreBase_Init()); }
    static void TearDownTestSuite() { CoreBase_Fini(); }

    void SetUp() override
    {
        ASSERT_NE(nullptr, GetAsyncManager());
        m_dwHandlesBefore = GetAsyncManager()->GetCurrentCount();
        ASSERT_TRUE(TcpPair(m_fd));
        m_rec.pLink = &m_link;
    }
    // The order matters: a callback still running uses the recorder, so it is waited for first;
    // then the link gives back its handle, and only then is the count compared.
    void TearDown() override
    {
        // a callback that stopped its link from inside is not waited for by that Stop
        EXPECT_TRUE(WaitUntil([&] { return m_rec.nReturned.load() == m_rec.Statuses().size(); }));
        if (m_link.IsBindAsync()) {
            m_link.Stop();
        } else if (m_fd[0] >= 0 && !m_bLinkOwnsSocket) {
            // Closed here only if no link took the socket over. Closing it a second time could hit
            // a descriptor that has since been given to something else.
            close(m_fd[0]);
        }
        if (m_fd[1] >= 0) {
            close(m_fd[1]);
        }
        EXPECT_EQ(m_dwHandlesBefore, GetAsyncManager()->GetCurrentCount()) << "every handle given back";
    }
    void StartStream()
    {
        ASSERT_TRUE(m_link.Start(m_fd[0], RecordCB, &m_rec, 0));
        // Reached only when Start succeeded, so after a refused start TearDown still closes the
        // socket itself.
        m_bLinkOwnsSocket = true;
    }

    // Declared before the link and so destroyed after it: the link's destructor stops a bound
    // link, and the recorder must still exist then.
    Recorder m_rec;
    CLinkAsyncIO m_link;
    // Index 0 is the link's end and index 1 the peer played by the test; -1 means there is nothing
    // for TearDown to close.
    int m_fd[2] = {-1, -1};
    bool m_bLinkOwnsSocket = false;
    DWORD m_dwHandlesBefore = 0;
};

TEST_F(LinkAsyncIOTest, StreamArrivesInOrderWithOneReceiveInFlight)
{
    StartStream();
    ASSERT_TRUE(m_link.ResumeRecvThread());
    ASSERT_TRUE(m_link.ResumeRecvThread()) << "a second resume while receiving posts nothing";
    // The peer has sent nothing yet, so the posted receive cannot have completed and a second one
    // would show as 2.
    EXPECT_EQ(1, m_link.GetUnCompCount());
    std::string expect;
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 1 to 3000 and the letter changes with every chunk, so lost or swapped
        // pieces show up: i = 100 gives 701 times 'w'.
        std::string chunk(1 + (i * 37) % 3000, (char)('a' + i % 26));
        expect += chunk;
        ASSERT_EQ((ssize_t)chunk.size(), send(m_fd[1], chunk.data(), chunk.size(), 0));
    }
    ASSERT_TRUE(m_rec.WaitBytes(expect.size()));
    EXPECT_TRUE(m_rec.strData == expect);
    EXPECT_EQ(1, m_rec.nMaxInside.load()) << "the callback is never entered twice at once";
    EXPECT_EQ(1, m_rec.nMaxUnComp.load()) << "one receive in flight";
    for (DWORD s : m_rec.Statuses()) {
        ASSERT_EQ(0u, s);
    }
}

TEST_F(LinkAsyncIOTest, PeerFinishingGivesOneCallWithStatus9)
{
    StartStream();
    ASSERT_TRUE(m_link.ResumeRecvThread());
    ASSERT_EQ(3, send(m_fd[1], "abc", 3, 0));
    // The data is awaited before the close, so that data and end arrive as two separate calls.
    ASSERT_TRUE(m_rec.WaitBytes(3));
    close(m_fd[1]);
    m_fd[1] = -1;
    ASSERT_TRUE(m_rec.WaitCalls(2));
    // Gives an unwanted third call time to show up; the wait above returns as soon as two are
    // there.
    usleep(50000);
    std::vector<DWORD> got = m_rec.Statuses();
    ASSERT_EQ(2u, got.size()) << "no receive is posted after the end";
    EXPECT_EQ((DWORD)NET_LUM_NETWORK_RECV_ERROR, got[1]);
    EXPECT_EQ(0, m_link.GetUnCompCount());
}

TEST_F(LinkAsyncIOTest, PeerResetEndsTheStreamOnceAndStopFreesEverything)
{
    StartStream();
    ASSERT_TRUE(m_link.ResumeRecvThread());
    // A reset is reported as NET_LUM_SOCKETCLOSE_ERROR, unlike the orderly close in the test
    // before, which gives NET_LUM_NETWORK_RECV_ERROR.
    ResetClose(m_fd[1]);
    m_fd[1] = -1;
    ASSERT_TRUE(m_rec.WaitCalls(1));
    usleep(50000);
    EXPECT_EQ(std::vector<DWORD>{NET_LUM_SOCKETCLOSE_ERROR}, m_rec.Statuses());
    EXPECT_EQ(0, m_link.GetUnCompCount());
    // The end of the stream leaves the link bound; Stop is still needed to give the handle back.
    EXPECT_TRUE(m_link.Stop());
    EXPECT_FALSE(m_link.IsBindAsync());
    EXPECT_EQ(-1, m_link.GetAsyncHandle());
    EXPECT_FALSE(m_link.Stop()) << "not bound any more";
}

TEST_F(LinkAsyncIOTest, LocalStopCompletesThePendingReceiveAsAborted)
{
    StartStream();
    ASSERT_TRUE(m_link.ResumeRecvThread());
    ASSERT_EQ(1, m_link.GetUnCompCount());
    auto t0 = std::chrono::steady_clock::now();
    // The peer never sends, so the pending receive can come back only because Stop aborts it.
    ASSERT_TRUE(m_link.Stop());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 400) << "the aborted receive came back at once";
    EXPECT_EQ(0, m_link.GetUnCompCount());
    EXPECT_TRUE(m_rec.Statuses().empty()) << "a local stop reports nothing to the owner";
    char c;
    // A return of 0 is the orderly end of the stream as the peer sees it.
    EXPECT_EQ(0, recv(m_fd[1], &c, 1, 0)) << "the socket was closed";
    EXPECT_FALSE(m_link.SendData("x", 1)) << "sending on a stopped link fails";
    EXPECT_FALSE(m_link.ResumeRecvThread());
}

TEST_F(LinkAsyncIOTest, StopFromInsideTheCallbackDoesNotWaitForItself)
{
    StartStream();
    // Starts at -1, which Stop's TRUE or FALSE cannot produce, so the wait below can tell that the
    // hook has run.
    std::atomic<int> iStop{-1};
    m_rec.fnHook = [&](char* pData, DWORD dwLen, DWORD) {
        auto t0 = std::chrono::steady_clock::now();
        // The completion being delivered belongs to the link that is stopped. If Stop waited for
        // this callback to return, it would wait for itself.
        iStop = m_link.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
        // The data stays readable until the callback returns (AddressSanitizer watches).
        volatile char c = 0;
        for (DWORD i = 0; i < dwLen; ++i) {
            c = (char)(c + pData[i]);
        }
        (void)c;
        return TRUE;
    };
    ASSERT_TRUE(m_link.ResumeRecvThread());
    ASSERT_EQ(4, send(m_fd[1], "data", 4, 0));
    ASSERT_TRUE(WaitUntil([&] { return iStop.load() != -1; }));
    EXPECT_EQ(1, iStop.load());
    usleep(30000);
    (void)send(m_fd[1], "more", 4, MSG_NOSIGNAL); // the link's end is closed: nobody may receive it
    usleep(30000);
    EXPECT_EQ(1u, m_rec.Statuses().size()) << "nothing after the stop";
    EXPECT_FALSE(m_link.IsBindAsync());
}

TEST_F(LinkAsyncIOTest, OwnerMayDeleteTheLinkInsideItsCallback)
{
    // On the heap, since the callback deletes it. m_link stays unbound in this test, so TearDown
    // neither stops it nor closes the socket that was handed over.
    auto* pLink = new CLinkAsyncIO();
    ASSERT_TRUE(pLink->Start(m_fd[0], RecordCB, &m_rec, 0));
    m_bLinkOwnsSocket = true;
    std::atomic<bool> bDeleted{false};
    m_rec.fnHook = [&](char*, DWORD, DWORD) {
        // From here on nothing may touch the link, neither RecordCB after the hook nor the code
        // that called it.
        delete pLink; // the destructor stops the bound link
        bDeleted = true;
        return TRUE;
    };
    ASSERT_TRUE(pLink->ResumeRecvThread());
    ASSERT_EQ(1, send(m_fd[1], "z", 1, 0));
    ASSERT_TRUE(WaitUntil([&] { return bDeleted.load(); }));
    usleep(30000);
    EXPECT_EQ(1u, m_rec.Statuses().size());
}

TEST_F(LinkAsyncIOTest, FailedSendIsReportedToTheOwnerAsBroken)
{
    StartStream(); // no receive posted: only the send can tell
    ResetClose(m_fd[1]);
    m_fd[1] = -1;
    // Lets the reset reach the link's socket before the send is posted.
    usleep(20000);
    std::vector<char> buf(1000, 'q');
    // SendData succeeds because the send is only posted; the failure comes later with its
    // completion and reaches the owner through the callback.
    ASSERT_TRUE(m_link.SendData(buf.data(), (UINT)buf.size()));
    ASSERT_TRUE(m_rec.WaitCalls(1));
    EXPECT_EQ(std::vector<DWORD>{NET_LUM_SOCKETCLOSE_ERROR}, m_rec.Statuses());
    // Still accepted after the break, but its failure must not lead to a second report.
    ASSERT_TRUE(m_link.SendData(buf.data(), (UINT)buf.size()));
    usleep(50000);
    EXPECT_EQ(1u, m_rec.Statuses().size()) << "the end of the stream is reported once";
}

TEST_F(LinkAsyncIOTest, SendOf40960GoesOutInThreeChunks)
{
    // Datagrams keep the boundaries of the posts.
    WORD wPort;
    int peer = Listener(&wPort, SOCK_DGRAM);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    VDL_SOCKADDR st = Addr(wPort);
    // Connecting the datagram socket fixes its destination, so the link can send without an
    // address.
    ASSERT_EQ(0, connect(s, (sockaddr*)&st, sizeof(sockaddr_in)));
    Recorder rec;
    CLinkAsyncIO link;
    ASSERT_TRUE(link.Start(s, RecordCB, &rec, 0));
    std::vector<char> data(40960);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = (char)(i * 7);
    }
    ASSERT_TRUE(link.SendData(data.data(), (UINT)data.size()));
    // The peer must still receive the old pattern, which shows that the link does not go back to
    // the caller's buffer once SendData has returned.
    std::fill(data.begin(), data.end(), 0); // reused at once
    std::vector<ssize_t> sizes;
    std::vector<char> got;
    // Larger than any chunk, so the sizes read are those of the datagrams and not cut by the
    // buffer.
    char tmp[65536];
    for (int i = 0; i < 3; ++i) {
        ssize_t n = recv(peer, tmp, sizeof(tmp), 0);
        sizes.push_back(n);
        if (n > 0) {
            got.insert(got.end(), tmp, tmp + n);
        }
    }
    // 40960 is 16384 + 16384 + 8192: two full chunks and the rest.
    EXPECT_EQ((std::vector<ssize_t>{16384, 16384, 8192}), sizes);
    ASSERT_EQ(40960u, got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ((char)(i * 7), got[i]) << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return link.GetUnCompCount() == 0; }));
    EXPECT_TRUE(link.Stop());
    close(peer);
}

TEST_F(LinkAsyncIOTest, StaleCompletionOfAReusedHandleIsIgnored)
{
    // The first owner of a handle stops; a new link gets the same handle and, as Linux hands descriptor
    // numbers out again at once, the same socket number. A completion of the first owner still on its way
    // must not reach the new owner.
    StartStream();
    int iHandle = m_link.GetAsyncHandle();
    int iOldFd = m_link.GetSocket();
    // Taken before Stop, which clears the link's handle and gives the slot back.
    UINT64 u64Stale = OwnUserData(m_link, ASYNC_OP_RECV, SlotGeneration(iHandle));
    ASSERT_TRUE(m_link.Stop());
    close(m_fd[1]);
    m_fd[1] = -1;

    Recorder rec;
    std::unique_ptr<CLinkAsyncIO> pNew;
    int pair[2] = {-1, -1};
    // The handle cursor rotates, so the old number returns only after a turn through the window.
    // 300 starts are more than two turns of a 128-slot window.
    for (int i = 0; i < 300 && (pNew == nullptr || pNew->GetAsyncHandle() != iHandle); ++i) {
        if (pNew) {
            // The previous candidate gives back its handle and the old socket number before the
            // next one is made; its peer end is closed by the test.
            pNew->Stop();
            close(pair[1]);
        }
        pNew = std::make_unique<CLinkAsyncIO>();
        ASSERT_TRUE(TcpPair(pair));
        if (pair[1] == iOldFd) { // keep the peer off the number the new link is to get
            int iMoved = dup(pair[1]);
            close(pair[1]);
            pair[1] = iMoved;
        }
        if (pair[0] != iOldFd) { // the new socket takes the old number, as the system would hand it out
            // dup2 puts the new connection on the old number, and the number it had before is
            // closed, leaving one descriptor for the link's end.
            ASSERT_EQ(iOldFd, dup2(pair[0], iOldFd));
            close(pair[0]);
            pair[0] = iOldFd;
        }
        ASSERT_TRUE(pNew->Start(pair[0], RecordCB, &rec, 0));
    }
    ASSERT_EQ(iHandle, pNew->GetAsyncHandle());
    // The mask keeps the low 40 bits, which hold everything but the generation. With those equal,
    // the generation is all that tells the two owners apart.
    ASSERT_EQ(u64Stale & 0xFFFFFFFFFFull, OwnUserData(*pNew, ASYNC_OP_RECV, 0)) << "same handle, type and socket";
    ASSERT_TRUE(pNew->ResumeRecvThread());
    int nBefore = pNew->GetUnCompCount();
    // Three kinds of late completion are tried: one with data, one for a broken socket and one
    // with the send type mixed in. None may call the owner or change its count.
    CLinkAsyncIO::AsyncIOCallBack(0, 100, u64Stale);
    CLinkAsyncIO::AsyncIOCallBack(NET_LUM_SOCKETCLOSE_ERROR, 0, u64Stale);
    CLinkAsyncIO::AsyncIOCallBack(0, 50, u64Stale | ((UINT64)ASYNC_OP_SEND << 16));
    EXPECT_TRUE(rec.Statuses().empty()) << "the stale completions reached the new owner";
    EXPECT_EQ(nBefore, pNew->GetUnCompCount()) << "nor its bookkeeping";
    // The new owner's own receive still works.
    ASSERT_EQ(2, send(pair[1], "ok", 2, 0));
    ASSERT_TRUE(rec.WaitBytes(2));
    EXPECT_EQ("ok", rec.strData);
    pNew->Stop();
    close(pair[1]);
}

TEST_F(LinkAsyncIOTest, FirstAbortedReceiveIsPostedAgainASecondEndsTheStream)
{
    StartStream();
    ASSERT_TRUE(m_link.ResumeRecvThread());
    // Built with the slot's present generation, so unlike a stale completion this one is accepted
    // as the link's own.
    UINT64 u64Own = OwnUserData(m_link, ASYNC_OP_RECV, SlotGeneration(m_link.GetAsyncHandle()));
    // A completion for a post of this link, as the queue hands an aborted receive back.
    CLinkAsyncIO::AsyncIOCallBack(VDL_EABORTED, 0, u64Own);
    EXPECT_TRUE(m_rec.Statuses().empty()) << "the first aborted receive is not reported";
    // The count went from 1 to 0 with the completion and back to 1 with the new post.
    EXPECT_EQ(1, m_link.GetUnCompCount()) << "it was posted again (its own completion counted down)";
    // One aborted receive is forgiven; the next in a row is reported as a closed socket.
    CLinkAsyncIO::AsyncIOCallBack(VDL_EABORTED, 0, u64Own);
    ASSERT_TRUE(m_rec.WaitCalls(1));
    EXPECT_EQ(std::vector<DWORD>{NET_LUM_SOCKETCLOSE_ERROR}, m_rec.Statuses());
}

TEST_F(LinkAsyncIOTest, CommandModePostsWithoutDeliveringData)
{
    CLinkAsyncIO link;
    // Command mode is started without a callback, so what a receive brings in cannot be handed to
    // an owner.
    ASSERT_TRUE(link.StartCmdAsync(m_fd[0], TRUE));
    m_bLinkOwnsSocket = true;
    // Sends go out whole and in order, in chunks.
    std::string big(40000, 'x');
    for (size_t i = 0; i < big.size(); ++i) {
        // The pattern repeats every 23 bytes, which does not divide the chunk size of 16384, so
        // chunks in the wrong order would not match.
        big[i] = (char)('A' + i % 23);
    }
    ASSERT_TRUE(link.SendCmdDataSync(big.data(), (UINT)big.size()));
    std::string got(big.size(), 0);
    // MSG_WAITALL collects the chunks into one read of the full 40000 bytes.
    ASSERT_EQ((ssize_t)big.size(), recv(m_fd[1], &got[0], got.size(), MSG_WAITALL));
    EXPECT_TRUE(got == big);
    // A receive never writes into the caller's buffer: the call returned long before the bytes came.
    std::vector<char> buf(64, '#');
    ASSERT_TRUE(link.RecvCmdDataSync(buf.data(), (UINT)buf.size()));
    ASSERT_EQ(10, send(m_fd[1], "0123456789", 10, 0));
    // The completion is awaited before the buffer is checked; otherwise unchanged bytes would
    // prove nothing.
    EXPECT_TRUE(WaitUntil([&] { return link.GetUnCompCount() == 0; }));
    EXPECT_EQ(std::vector<char>(64, '#'), buf);
    EXPECT_TRUE(link.Stop());
    // The link closed this socket in Stop, so the number is no longer the test's to use.
    m_fd[0] = -1;
}

TEST_F(LinkAsyncIOTest, CommandModeConnect)
{
    WORD wPort;
    int l = Listener(&wPort);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    CLinkAsyncIO link;
    VDL_SOCKADDR st = Addr(wPort);
    EXPECT_FALSE(link.PostConnect(&st, 7)) << "no socket yet";
    ASSERT_TRUE(link.StartCmdAsync(s, TRUE));
    ASSERT_TRUE(link.PostConnect(&st, 7));
    // The count returns to 0 when the connect completes. That does not need the accept below, as
    // the system finishes the connection from the listener's backlog.
    EXPECT_TRUE(WaitUntil([&] { return link.GetUnCompCount() == 0; }));
    int a = accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(link.SendCmdDataSync("hi", 2));
    char tmp[2];
    EXPECT_EQ(2, recv(a, tmp, 2, MSG_WAITALL));
    EXPECT_TRUE(link.Stop());
    close(a);
    close(l);
}

TEST_F(LinkAsyncIOTest, Refusals)
{
    CLinkAsyncIO link;
    // A refused Start must leave the link unbound and the socket usable: the same link starts on
    // the same socket further down.
    EXPECT_FALSE(link.Start(m_fd[0], nullptr, &m_rec, 0)) << "stream mode needs a callback";
    EXPECT_FALSE(link.Start(m_fd[0], RecordCB, nullptr, 0)) << "and its argument";
    EXPECT_FALSE(link.ResumeRecvThread()) << "not bound";
    EXPECT_FALSE(link.Stop()) << "not bound";
    EXPECT_FALSE(link.SendData(nullptr, 5));
    EXPECT_FALSE(link.SendData("x", 0));
    EXPECT_FALSE(link.SendCmdDataSync(nullptr, 5));
    // The arguments are valid this time, so it is the missing socket that makes the call fail.
    EXPECT_FALSE(link.SendData("x", 1)) << "no socket";
    EXPECT_FALSE(link.RecvCmdDataSync(nullptr, 5));
    ASSERT_TRUE(link.Start(m_fd[0], RecordCB, &m_rec, 1234));
    m_bLinkOwnsSocket = true;
    EXPECT_FALSE(link.Start(m_fd[0], RecordCB, &m_rec, 0)) << "bound already";
    EXPECT_TRUE(link.Stop());
}

TEST_F(LinkAsyncIOTest, ResetSocketLeavesTheQueueAndKeepsTheSocketOpen)
{
    StartStream();
    ASSERT_TRUE(m_link.ResumeRecvThread());
    m_link.ResetSocket();
    EXPECT_FALSE(m_link.IsValidSocket());
    // Awaited before the peer sends, because a receive still pending could take the bytes meant
    // for the plain recv below.
    EXPECT_TRUE(WaitUntil([&] { return m_link.GetUnCompCount() == 0; })) << "the pending receive came back";
    ASSERT_EQ(5, send(m_fd[1], "after", 5, 0));
    char tmp[8];
    ssize_t n = recv(m_fd[0], tmp, sizeof(tmp), 0);
    EXPECT_EQ(5, n) << "the socket is open, blocking again, and its bytes are the next owner's";
    EXPECT_TRUE(m_rec.Statuses().empty());
    // ResetSocket drops the socket but not the binding, so Stop still succeeds and gives the
    // handle back.
    EXPECT_TRUE(m_link.Stop());
    // Hands the socket back to TearDown, which closes it because the link no longer does.
    m_bLinkOwnsSocket = false; // Stop did not close what it forgot
}

// A plain TEST without the fixture, because it needs the core stopped at the start, while the
// fixture's suite keeps it running.
TEST(CoreAsyncManager, CreatedByTheFirstStartWhenAsyncIOIsOn)
{
    EXPECT_EQ(nullptr, GetAsyncManager()) << "not started";
    // Set before the start, as CoreBase_Init is where the choice takes effect.
    GetCoreGlobalCtrl()->SetUseAsyncIO(FALSE);
    ASSERT_TRUE(CoreBase_Init());
    EXPECT_EQ(nullptr, GetAsyncManager());
    CoreBase_Fini();
    EXPECT_TRUE(GetCoreGlobalCtrl()->IsUseAsyncIO()) << "the last stop restores the default";
    // The setting is not touched again before this start, so a manager appearing now shows that
    // the default is back in use.
    ASSERT_TRUE(CoreBase_Init());
    EXPECT_NE(nullptr, GetAsyncManager());
    CoreBase_Fini();
    EXPECT_EQ(nullptr, GetAsyncManager());
}

} // namespace
