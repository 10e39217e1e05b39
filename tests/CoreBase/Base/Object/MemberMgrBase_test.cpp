/*
 * Checks a manager that hands out numbered slots, using a subclass whose factory builds members
 * that count their starts, stops and deletions. AllocIndex2 passes its first argument to that
 * factory and its second to the new member's Start; the tests then compare the returned index, the
 * error code and the shared counters. Allocation order is replayed from a table of steps, so an
 * expected index depends on the steps before it. The later tests cover error codes, the per-slot
 * locks, which outlive the member in the slot, and several threads allocating at once.
 */
#include "MemberMgrBase.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace Marlo;

namespace {

// Passed as the first argument of AllocIndex2, this makes the factory build a member that refuses
// to start; other values give one that starts.
const UINT64 COND_START_FAILS = 1;
const int START_FAIL_ERROR = 777;

struct MemberCounters {
    std::atomic<int> iStarts{0};
    std::atomic<int> iStops{0};
    std::atomic<int> iDeletes{0};
};

// Reports through a pointer to counters held elsewhere, because the counts are read after the
// member itself has been deleted.
class CTestMember : public CMemberBase {
public:
    CTestMember(BOOL bStartOk, MemberCounters* pCounters) : m_bStartOk(bStartOk), m_pCounters(pCounters) {}
    ~CTestMember() override { m_pCounters->iDeletes.fetch_add(1); }
    BOOL Start(UINT64 qwStartParam) override
    {
        m_qwStartParam = qwStartParam;
        // Taken inside Start, so a test can tell that the manager had set the index before it
        // called Start.
        m_iIndexAtStart = GetIndex();
        m_pCounters->iStarts.fetch_add(1);
        if (!m_bStartOk) {
            // Set only on a refused start, so the test can check that this code is still the last
            // error after AllocIndex2 has cleaned up.
            CoreBase_SetLastError(START_FAIL_ERROR);
        }
        return m_bStartOk;
    }
    BOOL Stop() override
    {
        m_pCounters->iStops.fetch_add(1);
        return TRUE;
    }
    UINT64 m_qwStartParam = 0;
    // -2 means Start never ran; -1 would mean it ran before the member was given an index.
    int m_iIndexAtStart = -2;

private:
    BOOL m_bStartOk;
    MemberCounters* m_pCounters;
};

class CTestMgr : public CMemberMgrBase {
public:
    explicit CTestMgr(DWORD dwTotal) : CMemberMgrBase(dwTotal) {}
    CMemberBase* NewMemoryObject(UINT64 qwCondition) override
    {
        // The placement argument is the pool index for the member's memory. A plain new without
        // one is refused and gives null.
        return new (GetMemPoolIndex()) CTestMember(qwCondition != COND_START_FAILS, &m_stCounters);
    }
    MemberCounters m_stCounters;
};

/* One step of an allocation scenario: allocate (expecting an index, -1 for a refusal) or free. */
struct Step {
    enum Kind { ALLOC, FREE } eKind;
    // For ALLOC the index the manager must return, for FREE the index to release.
    int iValue;
};

Step Alloc(int iExpected)
{
    return {Step::ALLOC, iExpected};
}
Step Free(int iIndex)
{
    return {Step::FREE, iIndex};
}

/* Fills slots 0..n-1 in order. */
std::vector<Step> FillTo(int n)
{
    std::vector<Step> vec;
    // FillTo(16) expects 0 to 15, so the step after it is the first that has to look beyond a full
    // window of 16.
    for (int i = 0; i < n; ++i) {
        vec.push_back(Alloc(i));
    }
    return vec;
}

// Each scenario runs on a fresh manager of this capacity. Its steps can't be reordered, since the
// cursor carries over from one to the next.
struct Scenario {
    const char* szName;
    DWORD dwCapacity;
    std::vector<Step> vecSteps;
};

std::vector<Scenario> Scenarios()
{
    // Both lists come by value, so the first can be extended in place and returned.
    auto join = [](std::vector<Step> a, std::vector<Step> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In the last row 7 is freed before 2, yet 2 is expected first: the search goes by slot
    // number, not by the order of release.
    return {
        /* The window starts at 16: a slot freed inside it is found before index 16 is used. */
        {"window_starts_at_16", 40, join(FillTo(16), {Free(3), Alloc(3), Alloc(16)})},
        /* The 17th member takes 16 (window 32), the 33rd takes 32 (window 40). */
        {"window_widens_by_16", 40,
         join(FillTo(32), {Free(20), Alloc(20), Alloc(32), Alloc(33), Alloc(34), Alloc(35), Alloc(36), Alloc(37),
                           Alloc(38), Alloc(39), Alloc(-1), Free(0), Alloc(0)})},
        /* Capacity 3: the cursor wraps to the freed index; then the manager is full. */
        {"capacity_3_wraps", 3, {Alloc(0), Alloc(1), Alloc(2), Free(1), Alloc(1), Alloc(-1)}},
        /* A freed index is not reused at once: the cursor goes on from where it stopped. */
        {"no_immediate_reuse", 20, join(FillTo(5), {Free(0), Alloc(5), Alloc(6)})},
        /* Window equal to the capacity from the start: after the wrap the lowest freed slot comes first. */
        {"capacity_16_round_robin", 16, join(FillTo(16), {Free(7), Free(2), Alloc(2), Alloc(7), Alloc(-1)})},
    };
}

} // namespace

TEST(MemberMgrBase, IndexAllocationFollowsTheRoundRobinWindow)
{
    for (const auto& sc : Scenarios()) {
        SCOPED_TRACE(sc.szName);
        CTestMgr mgr(sc.dwCapacity);
        ASSERT_TRUE(mgr.CheckResource());
        int iStep = 0;
        for (const auto& step : sc.vecSteps) {
            // The step number goes into the failure message because one index can be expected
            // twice in a scenario, as 3 is in the first.
            SCOPED_TRACE(iStep++);
            if (step.eKind == Step::ALLOC) {
                int iIndex = mgr.AllocIndex2(0, 0);
                EXPECT_EQ(step.iValue, iIndex);
                // A negative expectation is a refusal, which must also leave the code for a full
                // manager.
                if (step.iValue < 0) {
                    EXPECT_EQ(NET_LUM_MAX_NUM_ERROR, CoreBase_GetLastError());
                } else {
                    // Fatal on null, because the next line dereferences the member.
                    ASSERT_NE(nullptr, mgr.GetMember(iIndex));
                    EXPECT_EQ(iIndex, mgr.GetMember(iIndex)->GetIndex());
                }
            } else {
                EXPECT_TRUE(mgr.FreeIndex(step.iValue, TRUE));
                EXPECT_EQ(nullptr, mgr.GetMember(step.iValue));
            }
        }
    }
}

TEST(MemberMgrBase, AllocIndex2StartsUnderTheIndexAndFreesAFailedStartWithoutStop)
{
    CTestMgr mgr(4);
    // All eight bytes of the parameter differ, so a value cut to 32 bits or with swapped halves
    // would not compare equal.
    int iIndex = mgr.AllocIndex2(0, 0x1122334455667788ULL);
    ASSERT_EQ(0, iIndex);
    auto* pMember = static_cast<CTestMember*>(mgr.GetMember(iIndex));
    EXPECT_EQ(0x1122334455667788ULL, pMember->m_qwStartParam);
    EXPECT_EQ(0, pMember->m_iIndexAtStart);

    // The second member gets slot 1, is started and refuses. It must be deleted without a Stop,
    // and the slot must be empty again.
    EXPECT_EQ(-1, mgr.AllocIndex2(COND_START_FAILS, 0));
    EXPECT_EQ(START_FAIL_ERROR, CoreBase_GetLastError());
    // Two starts are the good one and the refused one; the single deletion is the refused member,
    // which leaves one member in the manager.
    EXPECT_EQ(2, mgr.m_stCounters.iStarts.load());
    EXPECT_EQ(0, mgr.m_stCounters.iStops.load());
    EXPECT_EQ(1, mgr.m_stCounters.iDeletes.load());
    EXPECT_EQ(1u, mgr.GetCurrNum());
    EXPECT_EQ(nullptr, mgr.GetMember(1));
}

TEST(MemberMgrBase, FreeIndexStopsOnlyWhenAsked)
{
    CTestMgr mgr(8);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(i, mgr.AllocIndex2(0, 0));
    }
    // FALSE deletes the member without calling Stop, so the stop count stays at 0 while the
    // deletion count rises.
    EXPECT_TRUE(mgr.FreeIndex(0, FALSE));
    EXPECT_EQ(0, mgr.m_stCounters.iStops.load());
    EXPECT_TRUE(mgr.FreeIndex(1, TRUE));
    EXPECT_EQ(1, mgr.m_stCounters.iStops.load());
    // Both ways of freeing delete: two of the four members are gone and two remain.
    EXPECT_EQ(2, mgr.m_stCounters.iDeletes.load());
    EXPECT_EQ(2u, mgr.GetCurrNum());
}

TEST(MemberMgrBase, DestructorStopsAndDeletesEveryMember)
{
    // These counters live outside the manager because they are read after its destructor has run.
    MemberCounters stCounters;
    class CCountingMgr : public CMemberMgrBase {
    public:
        CCountingMgr(MemberCounters* p) : CMemberMgrBase(6), m_p(p) {}
        CMemberBase* NewMemoryObject(UINT64) override { return new (-1) CTestMember(TRUE, m_p); }
        MemberCounters* m_p;
    };
    {
        CCountingMgr mgr(&stCounters);
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(i, mgr.AllocIndex2(0, 0));
        }
        // Removes one of five members without a Stop. The destructor then stops and deletes the
        // other four, which gives 4 stops and 5 deletions.
        ASSERT_TRUE(mgr.FreeIndex(2, FALSE));
    }
    EXPECT_EQ(4, stCounters.iStops.load());
    EXPECT_EQ(5, stCounters.iDeletes.load());
}

TEST(MemberMgrBase, FreeIndexAndLockErrorCodes)
{
    zepa_test::CoreLogCapture log;
    ASSERT_TRUE(log.Started());
    const int iCap = 5;
    CTestMgr mgr(iCap);

    /* Empty manager: 12 for every index, and no log line. */
    struct EmptyCase {
        const char* szName;
        // A plain function pointer is enough, since the lambdas in the tables capture nothing.
        BOOL (*fn)(CTestMgr&, int);
        int iIndex;
    };
    const EmptyCase emptyCases[] = {
        {"FreeIndex", [](CTestMgr& m, int i) { return m.FreeIndex(i, TRUE); }, 0},
        {"FreeIndex(-1)", [](CTestMgr& m, int i) { return m.FreeIndex(i, TRUE); }, -1},
        {"LockMember", [](CTestMgr& m, int i) { return m.LockMember(i); }, 0},
        {"ReadLockMember", [](CTestMgr& m, int i) { return m.ReadLockMember(i); }, 0},
        {"TryReadLockMember", [](CTestMgr& m, int i) { return m.TryReadLockMember(i); }, 0},
    };
    for (const auto& c : emptyCases) {
        SCOPED_TRACE(c.szName);
        // Cleared before each call, so the code read afterwards comes from this call and not from
        // the previous row.
        CoreBase_SetLastError(0);
        EXPECT_FALSE(c.fn(mgr, c.iIndex));
        EXPECT_EQ(NET_LUM_ORDER_ERROR, CoreBase_GetLastError());
    }
    EXPECT_TRUE(log.Matching("CMemberMgrBase::FreeIndex").empty());

    ASSERT_EQ(0, mgr.AllocIndex2(0, 0));
    ASSERT_EQ(1, mgr.AllocIndex2(0, 0));
    // Leaves slot 0 occupied, slot 1 used and freed, and slots 2 to 4 never used. The one
    // remaining member matters: in an empty manager even index -1 gives the order error, not the
    // parameter error expected below.
    ASSERT_TRUE(mgr.FreeIndex(1, TRUE));

    struct Case {
        const char* szName;
        BOOL (*fn)(CTestMgr&, int);
        int iIndex;
        int iError;
    };
    // An index equal to the capacity is reported differently by side: FreeIndex and LockMember
    // give the maximum-number error, the read locks the parameter error.
    const Case cases[] = {
        {"FreeIndex(-1)", [](CTestMgr& m, int i) { return m.FreeIndex(i, TRUE); }, -1, NET_LUM_PARAM_ERROR},
        {"FreeIndex(capacity)", [](CTestMgr& m, int i) { return m.FreeIndex(i, TRUE); }, iCap, NET_LUM_MAX_NUM_ERROR},
        {"FreeIndex(freed slot)", [](CTestMgr& m, int i) { return m.FreeIndex(i, TRUE); }, 1, NET_LUM_ORDER_ERROR},
        {"FreeIndex(never used)", [](CTestMgr& m, int i) { return m.FreeIndex(i, TRUE); }, 3, NET_LUM_ORDER_ERROR},
        {"LockMember(-1)", [](CTestMgr& m, int i) { return m.LockMember(i); }, -1, NET_LUM_PARAM_ERROR},
        {"LockMember(capacity)", [](CTestMgr& m, int i) { return m.LockMember(i); }, iCap, NET_LUM_MAX_NUM_ERROR},
        {"LockMember(never used)", [](CTestMgr& m, int i) { return m.LockMember(i); }, 3, NET_LUM_ORDER_ERROR},
        {"ReadLockMember(-1)", [](CTestMgr& m, int i) { return m.ReadLockMember(i); }, -1, NET_LUM_PARAM_ERROR},
        {"ReadLockMember(capacity)", [](CTestMgr& m, int i) { return m.ReadLockMember(i); }, iCap, NET_LUM_PARAM_ERROR},
        {"ReadLockMember(never used)", [](CTestMgr& m, int i) { return m.ReadLockMember(i); }, 4, NET_LUM_ORDER_ERROR},
        {"TryReadLockMember(capacity)", [](CTestMgr& m, int i) { return m.TryReadLockMember(i); }, iCap,
         NET_LUM_PARAM_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        CoreBase_SetLastError(0);
        EXPECT_FALSE(c.fn(mgr, c.iIndex));
        EXPECT_EQ(c.iError, CoreBase_GetLastError());
    }
    // Four rows call FreeIndex, but only two log lines are expected, and the empty manager above
    // added none.
    EXPECT_EQ(2u, log.Matching("CMemberMgrBase::FreeIndex, Invalid iIndex").size());

    /* TryLockMember fails without a code; the unlocks of slots without a lock answer 0 without one. */
    const int kSentinel = 4242;
    // One index below the range, one just past it (5) and one valid slot that was never used.
    for (int iIndex : {-1, iCap, 3}) {
        // A nonzero sentinel also reveals a call that resets the error to 0.
        CoreBase_SetLastError(kSentinel);
        EXPECT_FALSE(mgr.TryLockMember(iIndex));
        EXPECT_FALSE(mgr.UnlockMember(iIndex));
        EXPECT_FALSE(mgr.ReadUnlockMember(iIndex));
        EXPECT_EQ(kSentinel, CoreBase_GetLastError());
    }
    /* A freed slot keeps its lock: it can be locked while empty. */
    EXPECT_TRUE(mgr.LockMember(1));
    EXPECT_EQ(nullptr, mgr.GetMember(1));
    EXPECT_TRUE(mgr.UnlockMember(1));
}

TEST(MemberMgrBase, HolderOfTheWriteLockMayLockAgainAndFreeTheSlot)
{
    CTestMgr mgr(4);
    ASSERT_EQ(0, mgr.AllocIndex2(0, 0));
    // The same thread locks twice and so owes two unlocks, even though the slot is freed in
    // between.
    ASSERT_TRUE(mgr.LockMember(0));
    ASSERT_TRUE(mgr.LockMember(0));

    // Starts as TRUE, so the check below passes only if the other thread really was refused.
    std::atomic<BOOL> bOtherGot{TRUE};
    // The probe needs its own thread, because the holder would be let in again. Joining at once
    // keeps the steps in order.
    std::thread([&] { bOtherGot = mgr.TryReadLockMember(0); }).join();
    EXPECT_FALSE(bOtherGot.load());

    EXPECT_TRUE(mgr.FreeIndex(0, TRUE));
    EXPECT_EQ(1, mgr.m_stCounters.iStops.load());
    EXPECT_TRUE(mgr.UnlockMember(0));
    EXPECT_TRUE(mgr.UnlockMember(0));

    // The cursor moves on to 1 instead of reusing 0, so slot 0 is still empty when its lock is
    // probed.
    ASSERT_EQ(1, mgr.AllocIndex2(0, 0));
    std::thread([&] {
        bOtherGot = mgr.TryLockMember(0);
        // The lock belongs to the thread that took it, so the probe has to release it before it
        // ends.
        if (bOtherGot) {
            mgr.UnlockMember(0);
        }
    }).join();
    EXPECT_TRUE(bOtherGot.load());
}

TEST(MemberMgrBase, ConcurrentAllocAndFreeKeepSlotsExclusive)
{
    const DWORD dwCap = 32;
    const int iThreads = 4;
    const int iRounds = 300;
    CTestMgr mgr(dwCap);
    // Holds the number of the thread that has each slot, or -1 when no thread claims it.
    std::atomic<int> iOwner[dwCap];
    for (auto& o : iOwner) {
        o.store(-1);
    }
    std::atomic<int> iConflicts{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < iThreads; ++t) {
        // The thread number is copied because the loop variable changes; the rest is shared by
        // reference and lives until the joins.
        vecThreads.emplace_back([&, t] {
            for (int r = 0; r < iRounds; ++r) {
                int iIndex = mgr.AllocIndex2(0, 0);
                if (iIndex < 0) {
                    continue;
                }
                int iExpected = -1;
                // Claims the slot only if it is unclaimed. Finding another thread's number means
                // one index was handed out twice.
                if (!iOwner[iIndex].compare_exchange_strong(iExpected, t)) {
                    iConflicts.fetch_add(1);
                }
                if (mgr.ReadLockMember(iIndex)) {
                    if (mgr.GetMember(iIndex) == nullptr) {
                        iConflicts.fetch_add(1);
                    }
                    mgr.ReadUnlockMember(iIndex);
                }
                // The claim must be dropped before FreeIndex. Once freed, the slot may go to
                // another thread at once, which would find the old claim and count a false
                // conflict.
                iOwner[iIndex].store(-1);
                if (!mgr.FreeIndex(iIndex, TRUE)) {
                    iConflicts.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : vecThreads) {
        th.join();
    }
    EXPECT_EQ(0, iConflicts.load());
    EXPECT_EQ(0u, mgr.GetCurrNum());
    // Holds for any number of refused allocations: each started member must have been deleted, at
    // most 4 * 300 = 1200 of them.
    EXPECT_EQ(mgr.m_stCounters.iStarts.load(), mgr.m_stCounters.iDeletes.load());
}
