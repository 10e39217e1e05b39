/* Long links over accepted sockets of this process, on the receive thread and through the
 * asynchronous IO queue. */
#include "BaseProtocol.h"
#include "LinkTestUtil.h"
#include "LongLinkPrivate.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using link_test::AcceptedCond;
using link_test::ClientCond;
using link_test::LoopSocket;
using link_test::RecvSome;
using link_test::TcpPair;
using Marlo::CLongLinkPrivate;
using zepa_test::CoreLogCapture;

namespace {

UINT64 Now()
{
    return VDL_GetTimeTick();
}

/* What the long link delivered, and how the owner answers. */
class Owner {
public:
    /* Answer to data and to failures; a time-out is answered with bAnswerTimeOut. */
    BOOL bAnswerData = TRUE;
    // Only a NET_LUM_NETWORK_RECV_TIMEOUT is answered with this flag; every other code, the final
    // close included, gets bAnswerData. The callback reads both flags on the receiving side and a
    // test's write to them takes no lock, so tests set them before the link starts.
    BOOL bAnswerTimeOut = FALSE;

    // pUser is the Owner that was handed to StartRecvThread, so it has to live as long as the link
    // may still call back. Each call adds one entry to m_vecErrors, while m_strData grows only for
    // NET_LUM_NOERROR with a block: two blocks and one time-out leave three errors and the bytes
    // of two blocks.
    static BOOL OnData(void* pUser, BYTE* pData, DWORD dwLen, DWORD dwError)
    {
        Owner* pThis = static_cast<Owner*>(pUser);
        std::lock_guard<std::mutex> lock(pThis->m_mtx);
        pThis->m_vecErrors.push_back(dwError);
        if (dwError == NET_LUM_NOERROR && pData != nullptr) {
            pThis->m_strData.append(reinterpret_cast<const char*>(pData), dwLen);
        }
        // The lock is still held here, so a woken waiter evaluates its predicate only after this
        // call has let go of it, and sees the new error and its data together. The waiter can run
        // before the link has acted on the answer returned below.
        pThis->m_cv.notify_all();
        return dwError == NET_LUM_NETWORK_RECV_TIMEOUT ? pThis->bAnswerTimeOut : pThis->bAnswerData;
    }

    /* Waits until the predicate over (data, errors) holds, at most iTimeOutMs. */
    template <class Pred>
    bool WaitFor(Pred pred, int iTimeOutMs = 3000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        // The result is the predicate's last value, so a condition that already holds returns true
        // without waiting and false means the time ran out. The predicate runs with m_mtx held: it
        // must use its two arguments and not call Data(), Errors(), Count() or Calls(), which lock
        // the same non-recursive mutex.
        return m_cv.wait_for(lock, std::chrono::milliseconds(iTimeOutMs), [&] { return pred(m_strData, m_vecErrors); });
    }
    std::string Data()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_strData;
    }
    std::vector<DWORD> Errors()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecErrors;
    }
    size_t Count(DWORD dwError)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        size_t n = 0;
        for (DWORD e : m_vecErrors) {
            n += e == dwError ? 1 : 0;
        }
        return n;
    }
    // Counts time-outs and errors as well as data blocks, so a result of 0 means complete silence
    // from the link.
    size_t Calls()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecErrors.size();
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::string m_strData;
    std::vector<DWORD> m_vecErrors;
};

bool IsOpenDescriptor(int fd)
{
    // F_GETFD fails on a number that is not open in this process. A number that was closed and
    // then taken by another file would count as open, so the check belongs right after the close
    // it looks for.
    return fcntl(fd, F_GETFD) != -1;
}

/* The error that ends a stream whose peer closed: the receive thread reads the close, the queue
 * reports a finished peer. */
DWORD PeerClosedError(bool bAsync)
{
    return bAsync ? NET_LUM_NETWORK_RECV_ERROR : NET_LUM_SOCKETCLOSE_ERROR;
}

/* A long link over the accepted end of a loopback pair; the client end is the test's. */
class LongLinkFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_log.Started());
        /* the progress lines of the links */
        ASSERT_TRUE(CoreBase_AddLogTag(1));
        ASSERT_TRUE(m_pair.Open());
        m_pLong = new (-1) CLongLinkPrivate();
        ASSERT_NE(nullptr, m_pLong);
    }
    void TearDown() override
    {
        // gtest calls TearDown even when an ASSERT in SetUp failed, and the pointer is still null
        // if that happened before the allocation.
        if (m_pLong != nullptr) {
            // Many tests have stopped the link themselves by now. A repeated Stop returns TRUE, as
            // StopAfterTheReceivingEndedDestroysTheLink expects.
            m_pLong->Stop();
            delete m_pLong;
        }
    }

    CoreLogCapture m_log{ENUM_LOG_LEVEL_DBG};
    TcpPair m_pair;
    CLongLinkPrivate* m_pLong = nullptr;
};

class LongLinkTest : public LongLinkFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool Async() const { return GetParam(); }

    /* The owners' start sequence over the accepted socket. */
    bool StartOwner(Owner* pOwner, DWORD dwRecvTimeout = 0)
    {
        INTER_LINK_COND cond = AcceptedCond(m_pair.accepted);
        cond.dwRecvTimeout = dwRecvTimeout;
        cond.struExtend.byLinkRole = INTER_LINK_ROLE_ACCEPTED;
        cond.struExtend.bySyncSend = 1;
        // The order matters. StartRecvThread leaves receiving paused, so the callback can be
        // enabled before ResumeRecvThread lets the first block in; a block that arrives while the
        // callback is disabled is dropped. The chain ends at the first step that fails and leaves
        // what was built to Stop in TearDown. From creation on, the link owns the accepted socket
        // and closes it in Stop, unless RestSocketByNoClose gives it back.
        return m_pLong->CreateGeneralLink(&cond, Async() ? TRUE : FALSE) &&
               m_pLong->StartRecvThread(&Owner::OnData, pOwner, INTER_LONG_LINK_RECV_BUF_SIZE) &&
               m_pLong->SetDataCallbackEnable(TRUE) && m_pLong->ResumeRecvThread();
    }
    void ClientSend(const std::string& str)
    {
        // A failed ASSERT returns from this helper only; the calling test is marked as failed but
        // carries on.
        ASSERT_EQ((int)str.size(), VDL_Sendn(m_pair.client, str.data(), (int)str.size(), 3000));
    }
};

} // namespace

// Each TEST_P of this suite runs once per mode, and the generator ends the test names in Thread or
// Async instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(Modes, LongLinkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Async" : "Thread"; });

TEST_P(LongLinkTest, EveryBlockReachesTheCallbackThenTheClose)
{
    Owner owner;
    ASSERT_TRUE(StartOwner(&owner));
    std::string strAll;
    for (int i = 0; i < 40; ++i) {
        // The second argument grows from 1500 to 2943 (39 * 37 = 1443 more). TCP keeps no message
        // borders, so callback blocks need not match these sends and only the joined text is
        // compared.
        std::string strBlock = link_test::PeerPattern(i, 1500 + i * 37);
        strAll += strBlock;
        ClientSend(strBlock);
    }
    // Waiting for at least the full size, not for equality, lets surplus or repeated bytes end the
    // wait too; the comparison below then shows them.
    EXPECT_TRUE(
        owner.WaitFor([&](const std::string& d, const std::vector<DWORD>&) { return d.size() >= strAll.size(); }));
    EXPECT_EQ(strAll, owner.Data());
    m_pair.CloseClient();
    DWORD dwEnd = PeerClosedError(Async());
    EXPECT_TRUE(owner.WaitFor(
        [&](const std::string&, const std::vector<DWORD>& e) { return !e.empty() && e.back() == dwEnd; }));
    /* the end is reported once, whatever the owner answered */
    VDL_Sleep(200);
    EXPECT_EQ(1u, owner.Count(dwEnd));
    // No receive time-out was asked for, so besides data and the one end code nothing may have
    // been reported, not even a time-out.
    for (DWORD e : owner.Errors()) {
        EXPECT_TRUE(e == NET_LUM_NOERROR || e == dwEnd) << e;
    }
}

TEST_P(LongLinkTest, AnswerZeroToDataStopsReceiving)
{
    Owner owner;
    owner.bAnswerData = FALSE;
    ASSERT_TRUE(StartOwner(&owner));
    ClientSend("first");
    EXPECT_TRUE(owner.WaitFor([](const std::string& d, const std::vector<DWORD>&) { return !d.empty(); }));
    // OnData wakes the test before its FALSE has reached the link. The pause gives the link time
    // to act on that answer, otherwise "second" could arrive while receiving still goes on.
    VDL_Sleep(50);
    ClientSend("second");
    // That nothing arrives can only be seen by waiting. The single call counted afterwards also
    // rules out an error report for the stop.
    VDL_Sleep(200);
    EXPECT_EQ(1u, owner.Calls());
    EXPECT_EQ("first", owner.Data());
}

TEST_P(LongLinkTest, SendsGoOutOnTheLink)
{
    Owner owner;
    ASSERT_TRUE(StartOwner(&owner));
    std::string strBlock(70000, 'q');
    INTER_DATA_BUF buf;
    buf.pData = reinterpret_cast<BYTE*>(&strBlock[0]);
    buf.dwBufSize = 0;
    buf.dwDataLen = (DWORD)strBlock.size();
    // The test reads from the client end only after this call returns, so the link has to report
    // all 70000 bytes as taken before the test has received one of them.
    EXPECT_EQ((int)strBlock.size(), m_pLong->SendNakeData(&buf, 0));
    EXPECT_EQ(strBlock, RecvSome(m_pair.client, strBlock.size()));
    char szIP[128] = {0};
    WORD wPort = 0;
    m_pLong->GetRemoteAddr(szIP, &wPort, sizeof(szIP));
    EXPECT_STREQ("127.0.0.1", szIP);
    EXPECT_NE(0, wPort);
    EXPECT_TRUE(m_pLong->HasCreateLink());
}

TEST_P(LongLinkTest, StopFromAnotherThreadEndsReceivingAtOnce)
{
    Owner owner;
    owner.bAnswerTimeOut = TRUE;
    // With a receive time-out of 10000 ms, a Stop that merely waited for the pending receive to
    // end would take up to ten seconds and miss the 1000 ms bound below.
    ASSERT_TRUE(StartOwner(&owner, 10000));
    ClientSend("x");
    EXPECT_TRUE(owner.WaitFor([](const std::string& d, const std::vector<DWORD>&) { return !d.empty(); }));
    VDL_Sleep(50);
    UINT64 qwStart = Now();
    EXPECT_TRUE(m_pLong->Stop());
    EXPECT_LT(Now() - qwStart, 1000u);
    // Taken after Stop has returned, so any later difference would be a callback from a link that
    // is already stopped. The expected value of 1 also shows that Stop itself reports nothing to
    // the owner.
    size_t uCalls = owner.Calls();
    EXPECT_FALSE(m_pLong->HasCreateLink());
    // Stop closed the accepted descriptor, because the link had taken it over and
    // RestSocketByNoClose was not called.
    EXPECT_FALSE(IsOpenDescriptor(m_pair.accepted));
    // This send still succeeds: the closed peer reaches the client as an end of stream, which does
    // not keep the client from writing.
    ClientSend("late");
    VDL_Sleep(100);
    EXPECT_EQ(uCalls, owner.Calls());
    EXPECT_EQ(1u, uCalls);
    /* the peer sees the connection end */
    EXPECT_EQ("", RecvSome(m_pair.client, 1, 1000));
}

TEST_P(LongLinkTest, RestSocketByNoCloseLeavesTheSocketToItsOwner)
{
    Owner owner;
    INTER_LINK_COND cond = AcceptedCond(m_pair.accepted);
    ASSERT_TRUE(m_pLong->CreateGeneralLink(&cond, Async() ? TRUE : FALSE));
    // Receiving is set up but never resumed, so no byte is taken from the socket before it is
    // given back, and the owner's call count stays at 0.
    ASSERT_TRUE(m_pLong->StartRecvThread(&Owner::OnData, &owner, INTER_LONG_LINK_RECV_BUF_SIZE));
    /* an owner whose start fails after this point gives the socket back */
    m_pLong->RestSocketByNoClose();
    EXPECT_TRUE(m_pLong->Stop());
    EXPECT_FALSE(m_pLong->HasCreateLink());
    // An ASSERT, because the lines below send on this descriptor and close it.
    ASSERT_TRUE(IsOpenDescriptor(m_pair.accepted));
    EXPECT_EQ(4, VDL_Send(m_pair.accepted, "mine", 4));
    EXPECT_EQ("mine", RecvSome(m_pair.client, 4));
    EXPECT_EQ(0u, owner.Calls());
    // The link no longer closes this descriptor after giving it back, so the test does.
    VDL_CloseSocket(m_pair.accepted);
}

TEST_P(LongLinkTest, StopAfterTheReceivingEndedDestroysTheLink)
{
    Owner owner;
    // The FALSE answer ends receiving before Stop is called, so Stop meets a link whose receiving
    // is already over. The second Stop below finds no link left and still returns TRUE.
    owner.bAnswerData = FALSE;
    ASSERT_TRUE(StartOwner(&owner));
    ClientSend("end");
    EXPECT_TRUE(owner.WaitFor([](const std::string& d, const std::vector<DWORD>&) { return !d.empty(); }));
    VDL_Sleep(50);
    EXPECT_TRUE(m_pLong->Stop());
    EXPECT_FALSE(m_pLong->HasCreateLink());
    EXPECT_TRUE(m_pLong->Stop());
}

TEST_P(LongLinkTest, SendThreadRunsOnceAndStopJoinsIt)
{
    // Static, because the routine is passed as a plain function pointer and so its lambda may not
    // capture. The value outlives one run of the test, hence the reset for the second mode.
    static std::atomic<int> s_iRuns;
    s_iRuns = 0;
    auto fnRoutine = [](void* p) -> void* {
        s_iRuns.fetch_add(1);
        // p points at dwSleep on the test's stack, which stays valid because Stop joins the thread
        // before the test returns.
        VDL_Sleep(*static_cast<DWORD*>(p));
        return nullptr;
    };
    // Above the 100 ms from which Stop writes its cost line: joining the sleeping send thread is
    // what makes this Stop slow.
    DWORD dwSleep = 150;
    Owner owner;
    ASSERT_TRUE(StartOwner(&owner));
    EXPECT_TRUE(m_pLong->StartSendThread(fnRoutine, &dwSleep));
    // Both a second start and a null routine return TRUE yet start nothing. Each writes one
    // "Invalid Param" line, which makes the two lines counted below, and the run counter stays at
    // 1.
    EXPECT_TRUE(m_pLong->StartSendThread(fnRoutine, &dwSleep));
    EXPECT_TRUE(m_pLong->StartSendThread(nullptr, &dwSleep));
    EXPECT_EQ(2u, m_log.Matching("CLongLinkPrivateBase::StartSendThread, Invalid Param").size());
    EXPECT_TRUE(m_pLong->Stop());
    // Read only after Stop has joined the thread, so the increment has surely happened.
    EXPECT_EQ(1, s_iRuns.load());
    /* a stop that took above 100 ms says what it spent */
    EXPECT_EQ(1u, m_log.Matching("CLongLinkPrivate::Stop, Cost1[").size());
}

TEST_P(LongLinkTest, QuickStopWritesNoCostLine)
{
    Owner owner;
    ASSERT_TRUE(StartOwner(&owner));
    EXPECT_TRUE(m_pLong->Stop());
    EXPECT_EQ(0u, m_log.Matching("CLongLinkPrivate::Stop, Cost1[").size());
}

namespace {

// These tests have no mode parameter: they use the receive thread alone, by passing FALSE to
// CreateGeneralLink or by creating a push link.
class LongLinkThreadTest : public LongLinkFixture {};

} // namespace

TEST_F(LongLinkThreadTest, TimeOutsKeepTheThreadGoingWhateverTheAnswer)
{
    Owner owner;
    // FALSE in answer to a data block would end receiving. Here it answers time-outs only, and the
    // thread is expected to go on regardless.
    owner.bAnswerTimeOut = FALSE;
    owner.bAnswerData = TRUE;
    INTER_LINK_COND cond = AcceptedCond(m_pair.accepted);
    cond.dwRecvTimeout = 100;
    ASSERT_TRUE(m_pLong->CreateGeneralLink(&cond, FALSE));
    ASSERT_TRUE(m_pLong->StartRecvThread(&Owner::OnData, &owner, INTER_LONG_LINK_RECV_BUF_SIZE));
    ASSERT_TRUE(m_pLong->ResumeRecvThread());
    // Three time-outs of 100 ms take about 300 ms, well within the default wait of 3000 ms. No
    // data has been sent yet, so every entry must be a time-out.
    EXPECT_TRUE(owner.WaitFor([](const std::string&, const std::vector<DWORD>& e) { return e.size() >= 3; }));
    for (DWORD e : owner.Errors()) {
        EXPECT_EQ((DWORD)NET_LUM_NETWORK_RECV_TIMEOUT, e);
    }
    ASSERT_EQ(4, VDL_Send(m_pair.client, "late", 4));
    EXPECT_TRUE(owner.WaitFor([](const std::string& d, const std::vector<DWORD>&) { return d == "late"; }));
    /* time-outs keep coming every 100 ms: the thread stops before its owner goes */
    EXPECT_TRUE(m_pLong->Stop());
}

TEST_F(LongLinkThreadTest, ThreadWaitsPausedUntilResumed)
{
    Owner owner;
    INTER_LINK_COND cond = AcceptedCond(m_pair.accepted);
    ASSERT_TRUE(m_pLong->CreateGeneralLink(&cond, FALSE));
    ASSERT_TRUE(m_pLong->StartRecvThread(&Owner::OnData, &owner, INTER_LONG_LINK_RECV_BUF_SIZE));
    // The bytes wait in the socket's receive buffer while the thread is paused, and the resume
    // below delivers them without another send.
    ASSERT_EQ(3, VDL_Send(m_pair.client, "abc", 3));
    VDL_Sleep(150);
    EXPECT_EQ(0u, owner.Calls());
    ASSERT_TRUE(m_pLong->ResumeRecvThread());
    EXPECT_TRUE(owner.WaitFor([](const std::string& d, const std::vector<DWORD>&) { return d == "abc"; }));
}

TEST_F(LongLinkThreadTest, SecondStartReplacesTheFirstThread)
{
    Owner first;
    Owner second;
    INTER_LINK_COND cond = AcceptedCond(m_pair.accepted);
    ASSERT_TRUE(m_pLong->CreateGeneralLink(&cond, FALSE));
    ASSERT_TRUE(m_pLong->StartRecvThread(&Owner::OnData, &first, INTER_LONG_LINK_RECV_BUF_SIZE));
    // The second start comes before any resume, so the first thread has not called its owner yet.
    // The one ResumeRecvThread below acts on the replacement, and "two" goes to the second owner
    // alone.
    ASSERT_TRUE(m_pLong->StartRecvThread(&Owner::OnData, &second, INTER_LONG_LINK_RECV_BUF_SIZE));
    ASSERT_TRUE(m_pLong->ResumeRecvThread());
    ASSERT_EQ(3, VDL_Send(m_pair.client, "two", 3));
    EXPECT_TRUE(second.WaitFor([](const std::string& d, const std::vector<DWORD>&) { return d == "two"; }));
    EXPECT_EQ(0u, first.Calls());
}

TEST_F(LongLinkThreadTest, PushLinkReceivesOnItsThread)
{
    Owner owner;
    // A push link is made from the bare socket, without an INTER_LINK_COND.
    ASSERT_TRUE(m_pLong->CreatePushLink(m_pair.accepted));
    ASSERT_TRUE(m_pLong->StartRecvThread(&Owner::OnData, &owner, INTER_LONG_LINK_RECV_BUF_SIZE));
    ASSERT_TRUE(m_pLong->ResumeRecvThread());
    ASSERT_EQ(4, VDL_Send(m_pair.client, "push", 4));
    EXPECT_TRUE(owner.WaitFor([](const std::string& d, const std::vector<DWORD>&) { return d == "push"; }));
    /* no greeting on the accepted socket: the SOCKS5 handshake fails and leaves no link */
    CLongLinkPrivate other;
    // This link reads from the same descriptor as the running thread of m_pLong, so "push" has to
    // be delivered before the handshake starts looking for a greeting.
    EXPECT_FALSE(other.CreateSocks5PushLink(m_pair.accepted));
    EXPECT_FALSE(other.HasCreateLink());
    /* that handshake waits out a receive time-out, which the thread reports too: stop it before its
     * owner goes */
    EXPECT_TRUE(m_pLong->Stop());
}

TEST(LongLinkAsync, DisabledCallbackDropsBlocksAndReceivingGoesOn)
{
    CoreLogCapture log;
    ASSERT_TRUE(log.Started());
    if (!GetCoreGlobalCtrl()->IsUseAsyncIO()) {
        GTEST_SKIP() << "asynchronous IO is off";
    }
    TcpPair pair;
    ASSERT_TRUE(pair.Open());
    Owner owner;
    // Declared after owner, so an ASSERT that leaves the test early destroys the link before the
    // Owner it calls.
    CLongLinkPrivate longLink;
    INTER_LINK_COND cond = AcceptedCond(pair.accepted);
    ASSERT_TRUE(longLink.CreateGeneralLink(&cond, TRUE));
    ASSERT_TRUE(longLink.StartRecvThread(&Owner::OnData, &owner, INTER_LONG_LINK_RECV_BUF_SIZE));
    ASSERT_TRUE(longLink.SetDataCallbackEnable(FALSE));
    ASSERT_TRUE(longLink.ResumeRecvThread());
    ASSERT_EQ(7, VDL_Send(pair.client, "dropped", 7));
    // Gives the block time to arrive and be dropped; enabling the callback too soon could still
    // deliver it.
    VDL_Sleep(200);
    EXPECT_EQ(0u, owner.Calls());
    longLink.SetDataCallbackEnable(TRUE);
    ASSERT_EQ(4, VDL_Send(pair.client, "kept", 4));
    // The exact match with "kept" shows that the seven earlier bytes were discarded and not held
    // back for later delivery.
    EXPECT_TRUE(owner.WaitFor([](const std::string& d, const std::vector<DWORD>&) { return d == "kept"; }));
    EXPECT_TRUE(longLink.Stop());
}

TEST(LongLinkCreate, ByAddressServesOnlyKindsItCanOpen)
{
    CoreLogCapture log;
    ASSERT_TRUE(log.Started());
    LoopSocket listener;
    struct Case {
        DWORD enumLinkType;
        bool bCreated;
        // Compared only for rows where creation fails.
        int iError;
    } cases[] = {
        {ENUM_LINK_TYPE_TCP, true, 0},
        {ENUM_LINK_TYPE_UDP, false, NET_LUM_PARAM_ERROR},
        {ENUM_LINK_TYPE_MCAST, false, NET_LUM_PARAM_ERROR},
        {11, false, NET_LUM_PARAM_ERROR},
        {12, false, NET_LUM_PARAM_ERROR},
        {15, false, NET_LUM_PARAM_ERROR},
        {ENUM_LINK_TYPE_TCP_TLS, false, NET_LUM_PARAM_ERROR},
        {ENUM_LINK_TYPE_TCP_SSL_GM, false, NET_LUM_PARAM_ERROR},
        // opened, then the plain listener never answers the handshake
        {ENUM_LINK_TYPE_TCP_SSL, false, NET_LUM_SSL_CONNECT_ERROR},
        {ENUM_LINK_TYPE_TCP_SOCKS5, false, NET_LUM_PARAM_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.enumLinkType));
        // Clears the code left by the previous row, so a failure that sets no error cannot pass on
        // an old one.
        CoreBase_SetLastError(0);
        INTER_LINK_CREATE_PARAM param;
        memset(&param, 0, sizeof(param));
        param.enumLinkType = c.enumLinkType;
        param.dwConnectTimeout = 2000;
        Marlo::CLinkBase* pLink = Interim_CreateLinkByIPEx("127.0.0.1", listener.Port(), &param, 7);
        EXPECT_EQ(c.bCreated, pLink != nullptr);
        if (pLink != nullptr) {
            // Takes the finished connection off the listener's queue, which also proves that the
            // link really connected.
            VDL_SOCKET s = listener.Accept();
            EXPECT_NE(VDL_INVALID_SOCKET, s);
            VDL_CloseSocket(s);
            Link_DestroyLink(pLink);
        } else {
            EXPECT_EQ(c.iError, CoreBase_GetLastError());
        }
    }
    EXPECT_EQ(nullptr, Interim_CreateLinkByIPEx("127.0.0.1", listener.Port(), nullptr, 0));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(1u, log.Matching("Interim_CreateLinkByIPEx pLinkCond is NULL").size());

    /* through the long link's creation records, the short one widened */
    CLongLinkPrivate longLink;
    INTER_LINK_CREATE_PARAM_SHORT shortParam;
    memset(&shortParam, 0, sizeof(shortParam));
    shortParam.pServerIP = const_cast<char*>("127.0.0.1");
    shortParam.wServerPort = listener.Port();
    shortParam.dwConnectTimeout = 2000;
    // The creation record comes in two types: 3 goes with the short record here, and 1 with the
    // full INTER_LINK_CREATE_PARAM in the next test.
    ASSERT_TRUE(longLink.CreateLinkEx(3, nullptr, &shortParam));
    VDL_SOCKET s = listener.Accept();
    EXPECT_NE(VDL_INVALID_SOCKET, s);
    EXPECT_TRUE(longLink.HasCreateLink());
    EXPECT_TRUE(longLink.Stop());
    VDL_CloseSocket(s);
    // The cast selects the overload for the short record, since a bare nullptr would fit the full
    // one as well.
    EXPECT_FALSE(longLink.CreateLinkEx(3, nullptr, static_cast<INTER_LINK_CREATE_PARAM_SHORT*>(nullptr)));
}

TEST(LongLinkCreate, ResetServerAddrReopensToTheNewAddress)
{
    CoreLogCapture log;
    ASSERT_TRUE(log.Started());
    LoopSocket first;
    ASSERT_NE(0, first.Port());
    /* the same port on another loopback address */
    VDL_SOCKET second = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_STREAM, 0);
    VDL_SOCKADDR addr;
    // ResetServerAddr takes an address but no port, so the second listener has to share the first
    // one's port. Where that bind is not possible the test is skipped, not failed.
    VDL_MakeAddrByString(VDL_AF_INET, "127.100.100.100", first.Port(), &addr);
    if (VDL_Bind(second, &addr) != VDL_OK || VDL_Listen(second, 4) != VDL_OK) {
        VDL_CloseSocket(second);
        GTEST_SKIP() << "port " << first.Port() << " is taken on 127.100.100.100";
    }
    CLongLinkPrivate longLink;
    // Before any link was created there is no connection to reopen, so the call is refused.
    EXPECT_FALSE(longLink.ResetServerAddr("127.100.100.100"));
    INTER_LINK_CREATE_PARAM param;
    memset(&param, 0, sizeof(param));
    param.pServerIP = const_cast<char*>("127.0.0.1");
    param.wServerPort = first.Port();
    param.dwConnectTimeout = 2000;
    ASSERT_TRUE(longLink.CreateLinkEx(1, nullptr, &param));
    VDL_SOCKET s1 = first.Accept();
    EXPECT_NE(VDL_INVALID_SOCKET, s1);

    ASSERT_TRUE(longLink.ResetServerAddr("127.100.100.100"));
    VDL_SOCKET s2 = VDL_Accept(second, nullptr, 2000);
    ASSERT_NE(VDL_INVALID_SOCKET, s2);
    INTER_DATA_BUF buf;
    buf.pData = reinterpret_cast<BYTE*>(const_cast<char*>("moved"));
    buf.dwBufSize = 0;
    buf.dwDataLen = 5;
    EXPECT_EQ(5, longLink.SendNakeData(&buf, 1000));
    // Reading from s2 shows that sends follow the new connection and not the one accepted as s1.
    EXPECT_EQ("moved", RecvSome(s2, 5));
    /* a text that is no address is refused */
    EXPECT_FALSE(longLink.ResetServerAddr("127.100.100.1000"));
    EXPECT_TRUE(longLink.Stop());
    VDL_CloseSocket(s1);
    VDL_CloseSocket(s2);
    VDL_CloseSocket(second);
}
