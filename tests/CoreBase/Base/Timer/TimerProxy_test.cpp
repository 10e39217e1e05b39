/*
 * Tests timer proxies, whose numbered slots hold callbacks that an exchange thread hands to worker
 * threads once per cycle. A test creates a proxy through the fixture, registers a Member as user
 * data of a slot, and reads from it how often and how concurrently MemberCallBack ran.
 * Registration and removal go through the Interim functions, which report failures through the
 * last-error value. The exchange thread starts with the first registration and, unless resident,
 * ends with the last. Members and gates are locals of a test, so the slots using them must be
 * unregistered, or the proxy destroyed, before the test body ends.
 */
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "PoolTestUtil.h"
#include "TimerProxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

using namespace pooltest;
using Marlo::CTimerProxy;
using Marlo::CTimerProxyMgr;

namespace {

// Both the record and the script of one registered callback. Workers write the atomics while the
// test reads them; the plain fields are set before registration. The results start at -1, so a
// test can tell "not tried yet" from a refusal, which is 0.
struct Member {
    std::atomic<int> iCalls{0};
    std::atomic<int> iInside{0};
    std::atomic<int> iMaxInside{0};
    int iSleepMs = 0;
    int iResult = 1;
    Gate* pGate = nullptr;
    // What the callback does to the proxy from inside.
    int iProxyID = -1;
    int iUnregisterSlot = -1;
    int iRegisterSlot = -1;
    std::atomic<int> iUnregisterResult{-1};
    std::atomic<int> iRegisterResult{-1};
    Member* pRegisterWith = nullptr;
};

// Declared ahead because SessionOf stores this function and the function itself calls SessionOf.
int MemberCallBack(void* pUser);

TIMER_PROXY_SESSION SessionOf(DWORD dwSlot, Member* m, BYTE bAutoDel = 0)
{
    TIMER_PROXY_SESSION s;
    // Clears the whole structure first, so fields not set below are zero.
    memset(&s, 0, sizeof(s));
    s.dwSessionIndex = dwSlot;
    s.bAutoDel = bAutoDel;
    s.pUserData = m;
    s.fnDataCallBack = MemberCallBack;
    return s;
}

int MemberCallBack(void* pUser)
{
    Member* m = static_cast<Member*>(pUser);
    int now = ++m->iInside;
    int prev = m->iMaxInside.load();
    // Raises the maximum without losing a higher value from another worker. When the exchange
    // fails, prev is reloaded: with now at 2 and prev at 1, a rival storing 3 ends the loop and 3
    // stays.
    while (now > prev && !m->iMaxInside.compare_exchange_weak(prev, now)) {
    }
    if (m->pGate != nullptr) {
        m->pGate->Wait();
    }
    if (m->iSleepMs > 0) {
        SleepMs(m->iSleepMs);
    }
    // Removal comes before registration, so a callback can leave its slot and enter another in one
    // run. Each request is cleared after use and is carried out once, however often the callback
    // runs.
    if (m->iUnregisterSlot >= 0) {
        m->iUnregisterResult = Interim_UnRigisterTimerProxy(m->iProxyID, m->iUnregisterSlot);
        m->iUnregisterSlot = -1;
    }
    if (m->iRegisterSlot >= 0) {
        TIMER_PROXY_SESSION s = SessionOf((DWORD)m->iRegisterSlot, m->pRegisterWith);
        m->iRegisterResult = Interim_RigisterTimerProxy(m->iProxyID, &s);
        m->iRegisterSlot = -1;
    }
    // The call leaves iInside before it is counted, so a test that sees the last call counted does
    // not still find it inside.
    --m->iInside;
    ++m->iCalls;
    // Zero matters only for a session with bAutoDel set, where it gives up the slot.
    return m->iResult;
}

std::atomic<DWORD> g_dwNextCycle{0};
std::atomic<int> g_iCycleAsks{0};
// Takes no user data, so its answer and its call count live in globals that a test must set before
// creating the proxy.
DWORD CycleCallBack()
{
    ++g_iCycleAsks;
    return g_dwNextCycle.load();
}

class TimerProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        // With fixed timing, cycles below 1000 ms are used as given. Without it the short cycles
        // in these tests would be raised to 1000 and the timing checks would not hold.
        GetCoreGlobalCtrl()->GetCoreConfig()->SetFixedTiming(TRUE);
        m_pMgr = Marlo::GetTimerProxyMgr();
        ASSERT_NE(m_pMgr, nullptr);
    }
    void TearDown() override
    {
        // Proxies go before the core is stopped. If SetUp failed before finding the manager, the
        // list is empty and the null pointer is not touched.
        for (int id : m_vecIds) {
            m_pMgr->Destroy(id);
        }
        GetCoreGlobalCtrl()->GetCoreConfig()->SetFixedTiming(FALSE);
        CoreBase_Fini();
    }

    int Create(DWORD dwMaxNum, DWORD dwCycle, BYTE byThreads = 2, BYTE bResident = 0,
               TIMER_PROXY_CYCLE_CB fnCycle = nullptr)
    {
        TIMER_PROXY_PARAM p;
        memset(&p, 0, sizeof(p));
        p.dwMaxNum = dwMaxNum;
        p.dwCycle = dwCycle;
        p.byThreadNum = byThreads;
        p.bResidentThread = bResident;
        p.fnCycleCallBack = fnCycle;
        int id = m_pMgr->Create(&p);
        // A failed creation returns a negative id, which must not reach the list that TearDown
        // destroys.
        if (id >= 0) {
            m_vecIds.push_back(id);
        }
        return id;
    }
    void Destroy(int id)
    {
        EXPECT_TRUE(m_pMgr->Destroy(id));
        // Forgets the id so TearDown does not destroy it a second time. The list has no lock: when
        // this runs on another thread, the test must join that thread before using the list again.
        m_vecIds.erase(std::remove(m_vecIds.begin(), m_vecIds.end(), id), m_vecIds.end());
    }
    // The proxy is held with LockMember while its pointer is in use. An id that yields no proxy
    // gives 0, which differs from every cycle the tests expect.
    DWORD CycleOf(int id)
    {
        EXPECT_TRUE(m_pMgr->LockMember(id));
        CTimerProxy* p = dynamic_cast<CTimerProxy*>(m_pMgr->GetMember(id));
        DWORD dw = (p != nullptr) ? p->GetCycle() : 0;
        m_pMgr->UnlockMember(id);
        return dw;
    }

    CTimerProxyMgr* m_pMgr = nullptr;
    std::vector<int> m_vecIds;
};

TEST_F(TimerProxyTest, RegistrationErrorCodes)
{
    int id = Create(4, 20);
    ASSERT_GE(id, 0);
    Member m;
    struct {
        DWORD dwSlot;
        bool bNullCb;
    } bad[] = {{4, false}, {(DWORD)-1, false}, {100, false}, {0, true}};
    for (const auto& b : bad) {
        TIMER_PROXY_SESSION s = SessionOf(b.dwSlot, &m);
        if (b.bNullCb) {
            s.fnDataCallBack = nullptr;
        }
        // Reset before each attempt, so a code left by an earlier call cannot pass for the new
        // one.
        CoreBase_SetLastError(0);
        EXPECT_FALSE(Interim_RigisterTimerProxy(id, &s)) << b.dwSlot;
        EXPECT_EQ(CoreBase_GetLastError(), 17) << b.dwSlot;
    }
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_RigisterTimerProxy(id, nullptr));
    EXPECT_EQ(CoreBase_GetLastError(), 17);

    int iBase = ThreadBaseline();
    TIMER_PROXY_SESSION s = SessionOf(1, &m);
    ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s));
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_RigisterTimerProxy(id, &s));
    // A taken slot is reported with another code than a bad argument or a free slot.
    EXPECT_EQ(CoreBase_GetLastError(), 41);
    ASSERT_TRUE(WaitUntil([&] { return m.iCalls.load() > 0; }, 5000));

    // The refused second registration left the count at one: unregistering ends the exchange
    // thread (the worker that ran the callback stays for its idle time).
    ASSERT_TRUE(Interim_UnRigisterTimerProxy(id, 1));
    EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == iBase + 1; }, 3000))
        << CountProcessThreads() << " vs " << iBase;

    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_UnRigisterTimerProxy(id, 1)); // free slot
    EXPECT_EQ(CoreBase_GetLastError(), 17);
    struct {
        int iSlot;
    } badUnreg[] = {{-1}, {4}, {1000}};
    for (const auto& b : badUnreg) {
        CoreBase_SetLastError(0);
        EXPECT_FALSE(Interim_UnRigisterTimerProxy(id, b.iSlot)) << b.iSlot;
        EXPECT_EQ(CoreBase_GetLastError(), 17) << b.iSlot;
    }
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_RigisterTimerProxy(-1, &s));
    EXPECT_EQ(CoreBase_GetLastError(), 17);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_UnRigisterTimerProxy(-1, 0));
    EXPECT_EQ(CoreBase_GetLastError(), 17);
    // A proxy id that names no proxy.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_RigisterTimerProxy(TIMER_PROXY_MGR_SIZE - 1, &s));
    EXPECT_NE(CoreBase_GetLastError(), 0);
    CoreBase_SetLastError(0);
    // The first id past the manager's range; the one before it is within range but unused. For
    // both, just a nonzero error is required.
    EXPECT_FALSE(Interim_RigisterTimerProxy(TIMER_PROXY_MGR_SIZE, &s));
    EXPECT_NE(CoreBase_GetLastError(), 0);
}

TEST_F(TimerProxyTest, CycleIsRaisedUnlessTimingIsFixed)
{
    // Each proxy is created under the setting it is checked against: 300 becomes 1000 and 1500
    // stays without fixed timing, and 300 stays with it.
    GetCoreGlobalCtrl()->GetCoreConfig()->SetFixedTiming(FALSE);
    int idLow = Create(1, 300);
    ASSERT_GE(idLow, 0);
    EXPECT_EQ(CycleOf(idLow), 1000u);
    int idHigh = Create(1, 1500);
    EXPECT_EQ(CycleOf(idHigh), 1500u);
    GetCoreGlobalCtrl()->GetCoreConfig()->SetFixedTiming(TRUE);
    int idFixed = Create(1, 300);
    EXPECT_EQ(CycleOf(idFixed), 300u);
}

TEST_F(TimerProxyTest, CycleCallBackGovernsTheNextWaitWithoutLowerBound)
{
    g_dwNextCycle = 7;
    g_iCycleAsks = 0;
    int id = Create(2, 30, 1, 0, CycleCallBack);
    ASSERT_GE(id, 0);
    Member m;
    TIMER_PROXY_SESSION s = SessionOf(0, &m);
    ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s));
    // The answer is asked for once per round, so by the third question the first answer has been
    // taken over and the cycle reads 7 instead of the initial 30.
    ASSERT_TRUE(WaitUntil([&] { return g_iCycleAsks.load() >= 3; }, 5000));
    EXPECT_EQ(CycleOf(id), 7u);
    EXPECT_TRUE(Interim_UnRigisterTimerProxy(id, 0));
}

TEST_F(TimerProxyTest, CallbacksComeOncePerCycle)
{
    int id = Create(8, 25);
    ASSERT_GE(id, 0);
    Member a, b;
    TIMER_PROXY_SESSION sa = SessionOf(2, &a), sb = SessionOf(5, &b);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Interim_RigisterTimerProxy(id, &sa));
    ASSERT_TRUE(Interim_RigisterTimerProxy(id, &sb));
    // The first sweep comes one full cycle after the thread started.
    ASSERT_TRUE(WaitUntil([&] { return a.iCalls.load() > 0; }, 5000));
    auto first = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(first, 20);
    SleepMs(400);
    // Counted before the slots are released, so calls during the removal do not add to the
    // figures. The call that ended the wait and 16 more in 400 ms make 17, which the upper limit
    // of 18 admits; the lower limit leaves room for late ticks.
    int ca = a.iCalls.load(), cb = b.iCalls.load();
    EXPECT_TRUE(Interim_UnRigisterTimerProxy(id, 2));
    EXPECT_TRUE(Interim_UnRigisterTimerProxy(id, 5));
    // About 16 cycles of 25 ms (plus the pauses after each post) in 400 ms.
    EXPECT_GE(ca, 6);
    EXPECT_LE(ca, 18);
    EXPECT_GE(cb, 6);
    EXPECT_LE(cb, 18);
}

TEST_F(TimerProxyTest, SlowCallbackIsNotPostedAgainUntilItReturns)
{
    // About twelve cycles of 5 ms pass during one 60 ms call, and four workers are allowed. Only
    // the proxy's own check of a running slot prevents an overlap.
    int id = Create(2, 5, 4);
    ASSERT_GE(id, 0);
    Member m;
    m.iSleepMs = 60;
    TIMER_PROXY_SESSION s = SessionOf(0, &m);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s));
    // a loaded machine may run the ticks late: wait for the calls rather than for a fixed time
    EXPECT_TRUE(WaitUntil([&] { return m.iCalls.load() >= 3; }, 10000));
    EXPECT_TRUE(Interim_UnRigisterTimerProxy(id, 0));
    long lElapsedMs =
        (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(m.iMaxInside.load(), 1);
    // calls one after the other, each 60 ms long: no more than fit into the time that passed
    EXPECT_LE(m.iCalls.load(), lElapsedMs / 60 + 1);
}

TEST_F(TimerProxyTest, NoCallAfterUnregistrationReturns)
{
    int id = Create(1, 3, 4);
    ASSERT_GE(id, 0);
    for (int round = 0; round < 15; ++round) {
        Member m;
        m.iSleepMs = 4;
        TIMER_PROXY_SESSION s = SessionOf(0, &m);
        ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s));
        ASSERT_TRUE(WaitUntil([&] { return m.iInside.load() > 0 || m.iCalls.load() > 0; }, 5000));
        // Pauses of 0 to 3 ms against a 4 ms callback and a 3 ms cycle let the removal arrive at
        // different points of a call or between two calls.
        SleepMs(round % 4);
        ASSERT_TRUE(Interim_UnRigisterTimerProxy(id, 0));
        // A running callback was waited for; nothing of this member runs from here on.
        EXPECT_EQ(m.iInside.load(), 0);
        int iCalls = m.iCalls.load();
        // Several cycles long, so a call already handed to a worker would show. The member ends
        // with this round, and a later call would use dead memory.
        SleepMs(20);
        EXPECT_EQ(m.iCalls.load(), iCalls) << "round " << round;
    }
}

TEST_F(TimerProxyTest, UnregisterAndRegisterFromInsideTheCallback)
{
    int id = Create(4, 10);
    ASSERT_GE(id, 0);
    Member other;
    Member m;
    m.iProxyID = id;
    m.iUnregisterSlot = 0; // itself, the only slot: ends the exchange thread from a worker
    TIMER_PROXY_SESSION s = SessionOf(0, &m);
    ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s));
    // The callback removes its own slot, and removal otherwise waits for a running callback. Here
    // it must not wait for itself, or the result would stay at -1.
    ASSERT_TRUE(WaitUntil([&] { return m.iUnregisterResult.load() != -1; }, 5000)) << "callback hung";
    EXPECT_EQ(m.iUnregisterResult.load(), 1);
    int iCalls = m.iCalls.load();
    SleepMs(50);
    EXPECT_EQ(m.iCalls.load(), iCalls);

    // Now one that leaves and comes back under another slot.
    Member again;
    again.iProxyID = id;
    again.iUnregisterSlot = 1;
    again.iRegisterSlot = 2;
    again.pRegisterWith = &other;
    TIMER_PROXY_SESSION s1 = SessionOf(1, &again);
    ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s1));
    // The registration result is written last, so once it is set the removal result is final too.
    ASSERT_TRUE(WaitUntil([&] { return again.iRegisterResult.load() != -1; }, 5000)) << "callback hung";
    EXPECT_EQ(again.iUnregisterResult.load(), 1);
    EXPECT_EQ(again.iRegisterResult.load(), 1);
    // Slot 1 was the only one in use, so the callback emptied the proxy and then filled it again
    // from a worker. Calls to other prove that sweeping resumed.
    EXPECT_TRUE(WaitUntil([&] { return other.iCalls.load() >= 2; }, 5000));
    EXPECT_TRUE(Interim_UnRigisterTimerProxy(id, 2));
}

TEST_F(TimerProxyTest, AutoDeleteAfterAZeroResult)
{
    int id = Create(2, 10);
    ASSERT_GE(id, 0);
    Member m;
    m.iResult = 0;
    TIMER_PROXY_SESSION s = SessionOf(1, &m, 1);
    ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s));
    ASSERT_TRUE(WaitUntil([&] { return m.iCalls.load() == 1; }, 5000));
    // About six cycles, enough for a second call to appear if the slot were still held.
    SleepMs(60);
    EXPECT_EQ(m.iCalls.load(), 1);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_UnRigisterTimerProxy(id, 1)); // already gone
    EXPECT_EQ(CoreBase_GetLastError(), 17);
    // Without bAutoDel a zero result keeps the slot.
    Member k;
    k.iResult = 0;
    TIMER_PROXY_SESSION sk = SessionOf(0, &k);
    ASSERT_TRUE(Interim_RigisterTimerProxy(id, &sk));
    EXPECT_TRUE(WaitUntil([&] { return k.iCalls.load() >= 3; }, 5000));
    EXPECT_TRUE(Interim_UnRigisterTimerProxy(id, 0));
}

TEST_F(TimerProxyTest, ExchangeThreadLivesWithRegistrationsUnlessResident)
{
    int iBase = ThreadBaseline();
    struct {
        BYTE bResident;
        int iThreadsAfterLast;
    } cases[] = {{0, 1}, {1, 2}};
    for (const auto& c : cases) {
        int id = Create(2, 10, 1, c.bResident);
        ASSERT_GE(id, 0);
        EXPECT_EQ(CountProcessThreads(), iBase); // nothing runs before the first registration
        Member m;
        TIMER_PROXY_SESSION s = SessionOf(0, &m);
        ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s));
        ASSERT_TRUE(WaitUntil([&] { return m.iCalls.load() > 0; }, 5000));
        EXPECT_EQ(CountProcessThreads(), iBase + 2); // the exchange thread and one worker
        ASSERT_TRUE(Interim_UnRigisterTimerProxy(id, 0));
        // The worker stays for its idle time; the exchange thread only when resident.
        EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == iBase + c.iThreadsAfterLast; }, 3000))
            << "resident " << (int)c.bResident << ": " << CountProcessThreads() << " vs " << iBase;
        if (!c.bResident) {
            // A new first registration starts a new thread, whose first sweep is a cycle away.
            int iCalls = m.iCalls.load();
            ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s));
            EXPECT_TRUE(WaitUntil([&] { return m.iCalls.load() > iCalls; }, 5000));
            ASSERT_TRUE(Interim_UnRigisterTimerProxy(id, 0));
        }
        Destroy(id);
        // Has to return to the baseline before the next case, which compares against the same
        // number.
        EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == iBase; }, 3000))
            << CountProcessThreads() << " vs " << iBase;
    }
}

TEST_F(TimerProxyTest, WorkerCountIsLoweredToThePoolLimit)
{
    DWORD dwLimit = GetCoreGlobalCtrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_TIMERPROXY).dwMaxCount;
    ASSERT_EQ(dwLimit, 64u);
    const DWORD kSlots = 80;
    // Asks for 200 workers and fills 80 slots. With a limit of 64, the gate would collect more
    // than 64 waiters if the request were not lowered.
    int id = Create(kSlots, 10, 200);
    ASSERT_GE(id, 0);
    Gate gate;
    // Sized once here, since a Member holds atomics and cannot be moved when a vector grows.
    std::vector<Member> members(kSlots);
    for (DWORD i = 0; i < kSlots; ++i) {
        members[i].pGate = &gate;
        TIMER_PROXY_SESSION s = SessionOf(i, &members[i]);
        ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s));
    }
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() >= (int)dwLimit; }, 5000));
    // Ten more cycles give surplus workers time to show up at the gate.
    SleepMs(100);
    EXPECT_EQ(gate.Waiting(), (int)dwLimit);
    gate.Open();
    for (DWORD i = 0; i < kSlots; ++i) {
        EXPECT_TRUE(Interim_UnRigisterTimerProxy(id, (int)i));
    }
}

TEST_F(TimerProxyTest, DestroyWaitsForARunningCallbackAndStopsTheRest)
{
    int id = Create(3, 10, 2);
    ASSERT_GE(id, 0);
    Gate gate;
    Member slow, fast;
    slow.pGate = &gate;
    TIMER_PROXY_SESSION s0 = SessionOf(0, &slow), s1 = SessionOf(1, &fast);
    ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s0));
    ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s1));
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }, 5000));
    // Timed from before the opener starts: its sleep cannot begin earlier, however late it runs.
    auto t0 = std::chrono::steady_clock::now();
    std::thread opener([&] {
        SleepMs(80);
        gate.Open();
    });
    // Called while slot 0 is held at the gate, so it must last until the opener has slept its 80
    // ms; the check below allows 10 ms of tolerance.
    Destroy(id);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    opener.join();
    EXPECT_GE(ms, 70);
    EXPECT_EQ(slow.iInside.load(), 0);
    // The second worker kept serving slot 1 until the destroy call. From now on its count must
    // stand still for four cycles.
    int iFast = fast.iCalls.load();
    SleepMs(40);
    EXPECT_EQ(fast.iCalls.load(), iFast);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_UnRigisterTimerProxy(id, 0));
    EXPECT_NE(CoreBase_GetLastError(), 0);
}

TEST_F(TimerProxyTest, DestroyWaitsForARegistrationCallInside)
{
    int id = Create(2, 10, 2);
    ASSERT_GE(id, 0);
    Gate gate;
    Member m;
    m.pGate = &gate;
    TIMER_PROXY_SESSION s = SessionOf(0, &m);
    ASSERT_TRUE(Interim_RigisterTimerProxy(id, &s));
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }, 5000));
    // This call gets inside the proxy and waits there for the running callback.
    std::atomic<int> iUnreg{-1};
    std::thread unregister([&] { iUnreg = Interim_UnRigisterTimerProxy(id, 0); });
    // Gives the removal a head start, so it is already waiting inside the proxy when the destroy
    // call begins.
    SleepMs(30);
    std::atomic<bool> bDestroyed{false};
    std::thread destroyer([&] {
        Destroy(id);
        bDestroyed = true;
    });
    SleepMs(60);
    // Neither thread can finish while the gate is shut: the removal waits for the callback, and
    // the destroy call for the removal.
    EXPECT_FALSE(bDestroyed.load());
    EXPECT_EQ(iUnreg.load(), -1);
    gate.Open();
    unregister.join();
    destroyer.join();
    // The removal still succeeds, so the proxy lived until that call had left it.
    EXPECT_EQ(iUnreg.load(), 1);
    EXPECT_TRUE(bDestroyed.load());
}

TEST_F(TimerProxyTest, ManagerRefusals)
{
    EXPECT_EQ(m_pMgr->Create(nullptr), -1);
    EXPECT_FALSE(m_pMgr->Destroy(-1));
    EXPECT_FALSE(m_pMgr->Destroy(TIMER_PROXY_MGR_SIZE));
    EXPECT_EQ(m_pMgr->GetTotalNum(), (DWORD)TIMER_PROXY_MGR_SIZE);
}

// A plain test without the fixture, so the core is not started. Registration and removal both fail
// with 41 although id and slot are ordinary values, because there is no manager to ask.
TEST(TimerProxyStopped, NoManagerWhileTheCoreIsStopped)
{
    EXPECT_EQ(Marlo::GetTimerProxyMgr(), nullptr);
    Member m;
    TIMER_PROXY_SESSION s = SessionOf(0, &m);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_RigisterTimerProxy(0, &s));
    EXPECT_EQ(CoreBase_GetLastError(), 41);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_UnRigisterTimerProxy(0, 0));
    EXPECT_EQ(CoreBase_GetLastError(), 41);
}

} // namespace
