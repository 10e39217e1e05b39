/*
 * Exercises Marlo::CMemoryMgr from the outside: a parameter record makes a pool, pieces are taken
 * from it by pool index, and they are given back by address alone. The results are read from the
 * pool's counters and from the header that lies in front of a piece, so the tests depend on that
 * layout as well as on return values. The plain fixture gives a test its own manager and counts
 * asserts through a global observer. The log fixture also starts the core, so that the text of a
 * refusal can be awaited. Pools are made before pieces are requested, and the counters are
 * compared before and after frees to show which buckets exist.
 */
#include "MemoryMgr.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogCapture.h"
#include "Utils_Assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

using Marlo::CMemoryMgr;
using Marlo::CMemPool;

namespace {

// Tests that expect an exact number zero this right before the call, so that the count belongs to
// that call alone.
std::atomic<int> g_iAsserts{0};
void CountAssert()
{
    g_iAsserts.fetch_add(1);
}

// The record is zeroed first, so fields not named here have a known value. The index starts at -1,
// which is no valid slot, so a slot number found there later was written by the manager.
INTER_MEMPOOL_PARAM Param(DWORD dwSize, DWORD dwPerBucket, DWORD dwMax)
{
    INTER_MEMPOOL_PARAM st;
    memset(&st, 0, sizeof(st));
    st.dwMaxMemberSize = dwSize;
    st.dwBucketMemberNum = dwPerBucket;
    st.dwMaxMemberNum = dwMax;
    st.iMemPoolIndex = -1;
    return st;
}

// A slot without a pool gives an all-zero record. An expectation of 0 therefore does not prove by
// itself that the pool exists.
INTER_MEMPOOL_STAT Stat(CMemoryMgr& mgr, int iPool)
{
    INTER_MEMPOOL_STAT st;
    memset(&st, 0, sizeof(st));
    CMemPool* pPool = mgr.GetMemPool(iPool);
    if (pPool != nullptr) {
        pPool->GetStatistic(&st);
    }
    return st;
}

// Reads the header INTER_MEMPOOL_HEAD_SIZE bytes in front of the address. The result means
// something only for a piece that came from a pool; a block taken straight from the heap has no
// pool indexes there. The copy keeps the values after the piece itself is freed.
INTER_MEMPOOL_PIECE_HEAD HeadOf(const void* p)
{
    INTER_MEMPOOL_PIECE_HEAD st;
    memcpy(&st, static_cast<const BYTE*>(p) - INTER_MEMPOOL_HEAD_SIZE, sizeof(st));
    return st;
}

class MemoryMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter is shared by the whole test program, so asserts of an earlier test must not
        // carry over.
        g_iAsserts = 0;
        Utils_SetAssertObserver(CountAssert);
    }
    void TearDown() override { Utils_SetAssertObserver(nullptr); }

    // The manager is built before SetUp and destroyed after TearDown. In the log fixture it
    // therefore outlives the core, and pieces a test leaves in use are still held when the core
    // stops.
    CMemoryMgr m_mgr;
};

/* With the core started, so the manager's lines reach a log callback. */
class MemoryMgrLogTest : public MemoryMgrTest {
protected:
    // The capture is made from the core's log service, so the core has to be started first. If an
    // assertion here fails, the test body is skipped but TearDown still runs.
    void SetUp() override
    {
        MemoryMgrTest::SetUp();
        ASSERT_TRUE(CoreBase_Init());
        m_pCapture.reset(new CLogCapture(Marlo::CCoreGlobalCtrlBase::GetLogService()));
        ASSERT_TRUE(m_pCapture->IsRegistered());
    }
    // Undone in reverse: the capture goes while the log service it was made from still exists,
    // then the core stops, and the assert observer is removed last.
    void TearDown() override
    {
        m_pCapture.reset();
        CoreBase_Fini();
        MemoryMgrTest::TearDown();
    }
    std::unique_ptr<CLogCapture> m_pCapture;
};

} // namespace

// The zeros are replaced in st itself, not just inside the pool, so a caller can read back what it
// was given: 8 pieces per bucket and a maximum of 409600.
TEST_F(MemoryMgrTest, ZeroPiecesPerBucketAndMaximumGetTheirDefaultsInTheCallersRecord)
{
    INTER_MEMPOOL_PARAM st = Param(40, 0, 0);
    CMemPool* pPool = nullptr;
    const int iIndex = m_mgr.AllocMemoryPoolByIndex(&st, &pPool);
    ASSERT_GE(iIndex, 0);
    EXPECT_EQ(8u, st.dwBucketMemberNum);
    EXPECT_EQ(409600u, st.dwMaxMemberNum);
    EXPECT_EQ(iIndex, st.iMemPoolIndex);
    ASSERT_NE(nullptr, pPool);
    EXPECT_EQ(pPool, m_mgr.GetMemPool(iIndex));
    // 409600 pieces at 8 per bucket make 51200 buckets. This is the number the pool may have; no
    // piece has been requested yet.
    EXPECT_EQ(409600u / 8u, pPool->GetBucketCount());
}

// On a fresh manager the i-th pool must land in slot i, up to 2047. Once the table is full the
// answer is -1. After slot 700 is released it is the only free one, so the next pool has to take
// it.
TEST_F(MemoryMgrTest, PoolSlotsAreTakenFromTheFirstFreeOneAndRunOutAt2048)
{
    std::vector<int> vecIndex;
    for (int i = 0; i < INTER_MEMORYMGR_POOL_NUM; ++i) {
        INTER_MEMPOOL_PARAM st = Param(16, 1, 1);
        vecIndex.push_back(m_mgr.AllocMemoryPoolByIndex(&st, nullptr));
        ASSERT_EQ(i, vecIndex.back());
    }
    INTER_MEMPOOL_PARAM st = Param(16, 1, 1);
    EXPECT_EQ(-1, m_mgr.AllocMemoryPoolByIndex(&st, nullptr));
    EXPECT_TRUE(m_mgr.ReleaseMemoryPool(700));
    EXPECT_EQ(700, m_mgr.AllocMemoryPoolByIndex(&st, nullptr));
}

// 20 pieces at 8 per bucket need 8 + 8 + 4, that is three buckets with the last one only partly
// filled.
TEST_F(MemoryMgrLogTest, ThePoolOf20PiecesIn8PerBucketHoldsThreeBucketsAndRefusesThe21st)
{
    INTER_MEMPOOL_PARAM st = Param(24, 8, 20);
    const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
    ASSERT_GE(iPool, 0);
    std::vector<void*> vecPieces;
    std::map<DWORD, int> mapPerBucket;
    for (int i = 0; i < 20; ++i) {
        void* p = m_mgr.NewMemory(24, iPool);
        ASSERT_NE(nullptr, p) << i;
        vecPieces.push_back(p);
        // The header of each piece names its bucket, so the map counts how many pieces came from
        // which one.
        mapPerBucket[HeadOf(p).dwBuckIndex]++;
    }
    EXPECT_EQ((std::map<DWORD, int>{{0, 8}, {1, 8}, {2, 4}}), mapPerBucket);
    INTER_MEMPOOL_STAT stStat = Stat(m_mgr, iPool);
    EXPECT_EQ(3u, stStat.dwBucketCount);
    EXPECT_EQ(3u, stStat.dwAllocFromSysCount);
    // 20 and not 24: the third bucket is cut to the 4 pieces left under the maximum, so no spare
    // piece exists and the free count is 0.
    EXPECT_EQ(20u, stStat.dwCreateCount);
    EXPECT_EQ(20u, stStat.dwActualUsed);
    EXPECT_EQ(0u, stStat.dwFreeCount);

    EXPECT_EQ(nullptr, m_mgr.NewMemory(24, iPool));
    EXPECT_TRUE(
        m_pCapture->WaitFor("CMemoryMgr::NewMemory, NewAlloc Failed, iMemPoolIndex[" + std::to_string(iPool) + "]"));
    // The exact number of asserts on this path is left open; at least one must be raised.
    EXPECT_GT(g_iAsserts.load(), 0);
    for (void* p : vecPieces) {
        EXPECT_TRUE(m_mgr.DelMemory(p));
    }
}

TEST_F(MemoryMgrLogTest, ARequestLargerThanThePieceFailsWithError41)
{
    INTER_MEMPOOL_PARAM st = Param(100, 4, 16);
    const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
    ASSERT_GE(iPool, 0);
    // The limit is the piece size itself: 100 fits and 101 does not, while 0 still yields a piece.
    // The largest DWORD would wrap round to a small number if anything were added to it before the
    // comparison, and then pass wrongly.
    struct {
        DWORD dwNeed;
        bool bOk;
    } const aCases[] = {{0, true}, {1, true}, {100, true}, {101, false}, {0xFFFFFFFFu, false}};
    for (const auto& c : aCases) {
        // Cleared for each case, so that an error left by the previous refusal cannot satisfy the
        // check below.
        CoreBase_SetLastError(0);
        void* p = m_mgr.NewMemory(c.dwNeed, iPool);
        EXPECT_EQ(c.bOk, p != nullptr) << c.dwNeed;
        if (p != nullptr) {
            memset(p, 0x5A, 100); /* the whole piece is the caller's */
            EXPECT_TRUE(m_mgr.DelMemory(p));
        } else {
            EXPECT_EQ(NET_LUM_RESOURCE_ERROR, CoreBase_GetLastError());
        }
    }
    EXPECT_TRUE(m_pCapture->WaitFor("CMemoryMgr::NewMemory, CheckAllocSize Failed, dwNeedSize[101]"));
}

TEST_F(MemoryMgrLogTest, BadPoolIndexesAreRefusedWithTheirLines)
{
    // -1 and 2048 lie just outside the valid slots 0 to 2047. Slot 5 is in range but holds no
    // pool, so it fails at a later step and logs another line, with the index in hex.
    struct {
        int iIndex;
        const char* szLine;
    } const aCases[] = {
        {-1, "CMemoryMgr::NewMemory, Invalid Param, iMemPoolIndex[-1]"},
        {2048, "CMemoryMgr::NewMemory, Invalid Param, iMemPoolIndex[2048]"},
        {5, "CMemoryMgr::NewMemory, AllocMemoryPoolByIndex Failed, dwNeedSize[8], iMemPoolIndex[0x5]"},
    };
    for (const auto& c : aCases) {
        g_iAsserts = 0;
        EXPECT_EQ(nullptr, m_mgr.NewMemory(8, c.iIndex));
        // One refusal raises exactly one assert, which is why the counter is zeroed for each case.
        EXPECT_EQ(1, g_iAsserts.load());
        EXPECT_TRUE(m_pCapture->WaitFor(c.szLine)) << c.szLine;
    }
    EXPECT_FALSE(m_mgr.ReleaseMemoryPool(-3));
    EXPECT_TRUE(
        m_pCapture->WaitFor("CMemoryMgr::ReleaseMemoryPool, Invalid iMemPoolIndex[-3], m_dwTotalMemPoolCount[2048]"));
}

// The second free must fail on the piece's own state, because the address and the pool are both
// still valid. q stays in use, so a second free that was counted by mistake would take
// dwActualUsed from 1 to 0.
TEST_F(MemoryMgrTest, ASecondFreeOfOnePieceIsRefusedAndChangesNoCounter)
{
    INTER_MEMPOOL_PARAM st = Param(32, 4, 64);
    const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
    void* p = m_mgr.NewMemory(32, iPool);
    void* q = m_mgr.NewMemory(32, iPool);
    ASSERT_NE(nullptr, p);
    ASSERT_NE(nullptr, q);
    EXPECT_TRUE(m_mgr.DelMemory(p));
    const INTER_MEMPOOL_STAT stBefore = Stat(m_mgr, iPool);
    EXPECT_FALSE(m_mgr.DelMemory(p));
    const INTER_MEMPOOL_STAT stAfter = Stat(m_mgr, iPool);
    // Comparing the whole record catches a change in a counter that no line here names.
    EXPECT_EQ(0, memcmp(&stBefore, &stAfter, sizeof(stBefore)));
    EXPECT_EQ(1u, stAfter.dwActualUsed);
    EXPECT_TRUE(m_mgr.DelMemory(q));
}

// DelMemory gets nothing but an address and must find the pool, bucket and piece through the
// header in front of it. Each case gives it a header that is wrong in one way, and the live piece
// must stay in use throughout.
TEST_F(MemoryMgrLogTest, AddressesThatAreNoLivePieceAreRefusedWithoutFreeingAnything)
{
    INTER_MEMPOOL_PARAM st = Param(64, 4, 64);
    const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
    BYTE* pLive = static_cast<BYTE*>(m_mgr.NewMemory(64, iPool));
    ASSERT_NE(nullptr, pLive);
    const INTER_MEMPOOL_PIECE_HEAD stLive = HeadOf(pLive);

    /* Forged headers in memory of the test's own. */
    alignas(16) BYTE byArea[256];
    // 64 bytes into the array leaves room for a header in front and keeps the address a multiple
    // of 16, as for a real piece. A refusal is then not due to alignment.
    BYTE* pForeign = byArea + 64;
    // With bCheck the check word fits the three indexes, so the header passes as genuine and the
    // refusal has to come from a later test of the indexes or the address.
    auto Forge = [&](DWORD dwPool, DWORD dwBuck, DWORD dwPiece, bool bCheck) {
        memset(byArea, 0, sizeof(byArea));
        INTER_MEMPOOL_PIECE_HEAD stHead = {dwPool, dwBuck, dwPiece,
                                           bCheck ? MemPool_HeadCheck(dwPool, dwBuck, dwPiece) : 0u};
        memcpy(pForeign - INTER_MEMPOOL_HEAD_SIZE, &stHead, sizeof(stHead));
    };
    // The pool has 4 pieces per bucket, so piece 4 is the first one past 0 to 3. Its maximum of 64
    // allows 16 buckets, so bucket 9 is within the pool's limit but above the one bucket in use.
    // Slot 1500 is in the table but empty, and 5000 is past its end. The second case copies the
    // live piece's indexes, so only the address gives it away.
    struct {
        const char* szCase;
        DWORD dwPool, dwBuck, dwPiece;
        bool bCheck;
    } const aCases[] = {
        {"zeroed header", 0, 0, 0, false},
        {"header of a live piece at another address", stLive.dwPoolIndex, stLive.dwBuckIndex, stLive.dwPieceIndex,
         true},
        {"pool slot without a pool", 1500, 0, 0, true},
        {"pool index beyond the table", 5000, 0, 0, true},
        {"piece beyond its bucket", stLive.dwPoolIndex, stLive.dwBuckIndex, 4, true},
        {"bucket beyond the highest in use", stLive.dwPoolIndex, 9, 0, true},
    };
    for (const auto& c : aCases) {
        Forge(c.dwPool, c.dwBuck, c.dwPiece, c.bCheck);
        g_iAsserts = 0;
        EXPECT_FALSE(m_mgr.DelMemory(pForeign)) << c.szCase;
        EXPECT_GE(g_iAsserts.load(), 1) << c.szCase;
        // Still 1 after every refusal: the live piece was not released in place of the forged one.
        EXPECT_EQ(1u, Stat(m_mgr, iPool).dwActualUsed) << c.szCase;
    }
    EXPECT_TRUE(m_pCapture->WaitFor("CMemPool::DelAlloc, Invalid dwBuckIndex[9]"));
    g_iAsserts = 0;
    EXPECT_FALSE(m_mgr.DelMemory(nullptr));
    EXPECT_EQ(1, g_iAsserts.load());
    /* The real piece is still in use and is given back once. */
    EXPECT_TRUE(m_mgr.DelMemory(pLive));
    EXPECT_EQ(0u, Stat(m_mgr, iPool).dwActualUsed);
}

// A bucket is allocated only when no freed piece is left. dwAllocFromSysCount shows this, as it
// rises just when a new bucket is made.
TEST_F(MemoryMgrTest, FreedPiecesAreHandedOutAgainBeforeANewBucketIsMade)
{
    INTER_MEMPOOL_PARAM st = Param(48, 4, 4096);
    const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
    /* Alloc, free, alloc: the same piece. */
    void* p = m_mgr.NewMemory(48, iPool);
    ASSERT_TRUE(m_mgr.DelMemory(p));
    EXPECT_EQ(p, m_mgr.NewMemory(48, iPool));

    std::vector<void*> vec{p};
    // Eleven more pieces join the one already held, which makes 12 and fills three buckets of 4.
    for (int i = 0; i < 11; ++i) {
        vec.push_back(m_mgr.NewMemory(48, iPool));
        ASSERT_NE(nullptr, vec.back());
    }
    ASSERT_EQ(3u, Stat(m_mgr, iPool).dwAllocFromSysCount);
    /* Free one piece in each of the first two buckets: the last freed is found first, then the other. */
    void* pFirst = vec[1];
    // Entries 1 and 6 of the list lie in different buckets when buckets of 4 are filled in turn;
    // the assertion below confirms it.
    void* pSecond = vec[6];
    ASSERT_NE(HeadOf(pFirst).dwBuckIndex, HeadOf(pSecond).dwBuckIndex);
    EXPECT_TRUE(m_mgr.DelMemory(pSecond));
    EXPECT_TRUE(m_mgr.DelMemory(pFirst));
    std::set<void*> setAgain{m_mgr.NewMemory(48, iPool), m_mgr.NewMemory(48, iPool)};
    // Compared as sets, so the order in which the two pieces return is not checked.
    EXPECT_EQ((std::set<void*>{pFirst, pSecond}), setAgain);
    EXPECT_EQ(3u, Stat(m_mgr, iPool).dwAllocFromSysCount);
    /* The pool is full again: the next piece comes from a new bucket. */
    EXPECT_NE(nullptr, m_mgr.NewMemory(48, iPool));
    // The 13th piece in use no longer fits into 3 x 4, so a fourth bucket is needed.
    EXPECT_EQ(4u, Stat(m_mgr, iPool).dwAllocFromSysCount);
}

// With 12 pieces at 4 per bucket the pool has exactly three bucket slots. Once one is given back,
// it is the only place where a new bucket can go, and the header must name it.
TEST_F(MemoryMgrTest, IdleBucketsGoBackToTheHeapAndTheEmptySlotIsFilledFirst)
{
    INTER_MEMPOOL_PARAM st = Param(32, 4, 12);
    const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
    std::map<DWORD, std::vector<void*>> mapByBucket;
    for (int i = 0; i < 12; ++i) {
        void* p = m_mgr.NewMemory(32, iPool);
        ASSERT_NE(nullptr, p);
        mapByBucket[HeadOf(p).dwBuckIndex].push_back(p);
    }
    ASSERT_EQ(3u, mapByBucket.size());
    // Takes the lowest, the middle and the highest bucket in turn, since giving back the highest
    // one may also move the highest index in use.
    for (DWORD dwIdle : {0u, 1u, 2u}) {
        /* Every piece of one bucket freed: the idle release returns exactly that bucket. */
        for (void* p : mapByBucket[dwIdle]) {
            ASSERT_TRUE(m_mgr.DelMemory(p));
        }
        m_mgr.ReleaseIdleMemeoryPool(TRUE);
        INTER_MEMPOOL_STAT stStat = Stat(m_mgr, iPool);
        // One of three buckets is gone: 2 remain with 2 x 4 = 8 pieces, all in use, so none is
        // free.
        EXPECT_EQ(2u, stStat.dwAllocFromSysCount) << dwIdle;
        EXPECT_EQ(8u, stStat.dwCreateCount) << dwIdle;
        EXPECT_EQ(0u, stStat.dwFreeCount) << dwIdle;
        /* The next piece makes a new bucket in the slot that was given back. */
        mapByBucket[dwIdle].clear();
        for (int i = 0; i < 4; ++i) {
            void* p = m_mgr.NewMemory(32, iPool);
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(dwIdle, HeadOf(p).dwBuckIndex);
            mapByBucket[dwIdle].push_back(p);
        }
        EXPECT_EQ(3u, Stat(m_mgr, iPool).dwAllocFromSysCount);
    }
    for (auto& kv : mapByBucket) {
        for (void* p : kv.second) {
            ASSERT_TRUE(m_mgr.DelMemory(p));
        }
    }
    // All three buckets are idle now, and the call with FALSE gives them back as well. With no
    // bucket left the highest index returns to 0.
    m_mgr.ReleaseIdleMemeoryPool(FALSE);
    INTER_MEMPOOL_STAT stStat = Stat(m_mgr, iPool);
    EXPECT_EQ(0u, stStat.dwAllocFromSysCount);
    EXPECT_EQ(0u, stStat.dwCreateCount);
    EXPECT_EQ(0u, stStat.dwCurMaxBuckIndex);
}

// The sizes lie on and around multiples of 16, where a wrong rounding of the step between pieces
// would show. Twelve pieces at 5 per bucket span three buckets, so both the start of a bucket and
// the steps inside it are covered.
TEST_F(MemoryMgrTest, EveryPieceIs16ByteAligned)
{
    for (DWORD dwSize : {1u, 8u, 15u, 16u, 24u, 32u, 33u, 100u, 176u, 33792u}) {
        INTER_MEMPOOL_PARAM st = Param(dwSize, 5, 40);
        const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
        std::vector<void*> vec;
        for (int i = 0; i < 12; ++i) {
            void* p = m_mgr.NewMemory(dwSize, iPool);
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16) << dwSize;
            memset(p, 0xC3, dwSize);
            vec.push_back(p);
        }
        for (void* p : vec) {
            EXPECT_TRUE(m_mgr.DelMemory(p));
        }
    }
}

/* The header names pools, buckets and pieces beyond the 10/12/10-bit fields of a 32-bit word. */
TEST_F(MemoryMgrTest, HeadersNameBucketsPiecesAndPoolsBeyondTheNarrowFieldLimits)
{
    // Each row passes one limit: bucket index 4999 is above 4095, piece index 2999 is above 1023,
    // and 1100 filler pools push the pool index above 1023. A header that cut an index to such a
    // width would lead the free to the wrong piece.
    struct {
        const char* szCase;
        DWORD dwPerBucket, dwMax;
        int iExtraPools;
    } const aCases[] = {
        {"5000 buckets of one piece", 1, 5000, 0},
        {"one bucket of 3000 pieces", 3000, 3000, 0},
        {"pool index above 1023", 4, 64, 1100},
    };
    for (const auto& c : aCases) {
        // A manager of its own for each row, so the fillers start at slot 0 and the pool under
        // test comes after them.
        CMemoryMgr mgr;
        for (int i = 0; i < c.iExtraPools; ++i) {
            INTER_MEMPOOL_PARAM stFill = Param(16, 1, 1);
            ASSERT_GE(mgr.AllocMemoryPoolByIndex(&stFill, nullptr), 0);
        }
        INTER_MEMPOOL_PARAM st = Param(16, c.dwPerBucket, c.dwMax);
        const int iPool = mgr.AllocMemoryPoolByIndex(&st, nullptr);
        ASSERT_GE(iPool, c.iExtraPools) << c.szCase;
        std::vector<void*> vec;
        for (DWORD i = 0; i < c.dwMax; ++i) {
            void* p = mgr.NewMemory(16, iPool);
            ASSERT_NE(nullptr, p) << c.szCase << " " << i;
            // Each piece is stamped with its number, and the stamps are read only after all pieces
            // have been written. An overlap would have destroyed one by then.
            memcpy(p, &i, sizeof(i));
            vec.push_back(p);
        }
        EXPECT_EQ(c.dwMax, Stat(mgr, iPool).dwActualUsed) << c.szCase;
        for (DWORD i = 0; i < c.dwMax; ++i) {
            DWORD dwSeen = 0;
            memcpy(&dwSeen, vec[i], sizeof(dwSeen));
            ASSERT_EQ(i, dwSeen) << c.szCase; /* no two pieces overlap */
            ASSERT_TRUE(mgr.DelMemory(vec[i])) << c.szCase << " " << i;
        }
        INTER_MEMPOOL_STAT stStat = Stat(mgr, iPool);
        EXPECT_EQ(0u, stStat.dwActualUsed) << c.szCase;
        // Freed pieces stay with the pool until an idle release is asked for, so all of them are
        // counted as free here.
        EXPECT_EQ(c.dwMax, stStat.dwFreeCount) << c.szCase;
    }
}

/* Row 0 of the default memory-pool table (32 bytes, 64 per bucket, 819200 pieces: 12800 buckets). */
TEST_F(MemoryMgrTest, TheLargestDefaultRowIsAddressedToItsLastBucket)
{
    INTER_MEMPOOL_PARAM st = Param(32, 64, 819200);
    const int iPool = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
    ASSERT_GE(iPool, 0);
    std::vector<void*> vec;
    vec.reserve(819200);
    for (int i = 0; i < 819200; ++i) {
        void* p = m_mgr.NewMemory(32, iPool);
        ASSERT_NE(nullptr, p) << i;
        vec.push_back(p);
    }
    // The maximum is reached exactly: 12800 x 64 = 819200 pieces are out, and one more is refused.
    EXPECT_EQ(nullptr, m_mgr.NewMemory(32, iPool));
    std::set<DWORD> setBuckets;
    for (void* p : vec) {
        setBuckets.insert(HeadOf(p).dwBuckIndex);
    }
    EXPECT_EQ(12800u, setBuckets.size());
    // 12800 different indexes with 12799 as the greatest can only be 0 to 12799 without a gap.
    EXPECT_EQ(12799u, *setBuckets.rbegin());
    for (void* p : vec) {
        ASSERT_TRUE(m_mgr.DelMemory(p));
    }
    m_mgr.ReleaseIdleMemeoryPool(TRUE);
    EXPECT_EQ(0u, Stat(m_mgr, iPool).dwAllocFromSysCount);
}

// A manager built with FALSE makes no pools, so asking for one gives -1, while releasing one still
// reports success. The pool index 7 passed to NewMemory names no pool and does not matter. An
// aligned request keeps its exact size, 40 and not the 64 of a class, and accepts a null class
// table.
TEST_F(MemoryMgrTest, WithPoolsOffEveryBlockComesFromTheHeap)
{
    CMemoryMgr mgr(FALSE);
    INTER_MEMPOOL_PARAM st = Param(32, 4, 16);
    EXPECT_EQ(-1, mgr.AllocMemoryPoolByIndex(&st, nullptr));
    EXPECT_TRUE(mgr.ReleaseMemoryPool(3));
    for (DWORD dwSize : {1u, 64u, 100000u}) {
        BYTE* p = static_cast<BYTE*>(mgr.NewMemory(dwSize, 7));
        ASSERT_NE(nullptr, p);
        memset(p, 0x11, dwSize); /* the sanitizer checks the block's bounds */
        EXPECT_TRUE(mgr.DelMemory(p));
    }
    DWORD dwReal = 0;
    BYTE* p = static_cast<BYTE*>(mgr.NewAlignMem(40, &dwReal, nullptr));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(40u, dwReal);
    for (DWORD i = 0; i < dwReal; ++i) {
        ASSERT_EQ(0, p[i]);
    }
    EXPECT_TRUE(mgr.DelAlignMem(p));
}

// A request goes to the smallest class that holds it, and the real size reported is that of the
// class: 33 bytes give 64, 1000 give 1024. Above 2097152 bytes the heap serves it at the exact
// size.
TEST_F(MemoryMgrTest, AlignedBlocksComeFromTheSmallestClassZeroedOrFromTheHeapAbove2MB)
{
    int aiClassPool[INTER_ALIGNMEM_CLASS_NUM];
    // Fewer pieces per bucket as the classes grow: 64 pieces of 32 bytes take 2 KB, while a bucket
    // of the 2 MB class is a single piece.
    const DWORD adwPerBucket[INTER_ALIGNMEM_CLASS_NUM] = {64, 64, 64, 64, 32, 32, 32, 32, 16,
                                                          16, 16, 16, 8,  4,  4,  2,  1};
    for (int c = 0; c < INTER_ALIGNMEM_CLASS_NUM; ++c) {
        INTER_MEMPOOL_PARAM st = Param(CMemoryMgr::GetAlignClassSize(c), adwPerBucket[c], 409600);
        aiClassPool[c] = m_mgr.AllocMemoryPoolByIndex(&st, nullptr);
        ASSERT_GE(aiClassPool[c], 0);
    }
    struct {
        DWORD dwSize;
        DWORD dwReal;
        int iPool; /* index into aiClassPool, -1 the heap */
    } const aCases[] = {
        {1, 32, 0},
        {32, 32, 0},
        {33, 64, 1},
        {1000, 1024, 5},
        {4097, 8192, 8},
        {1048577, 2097152, 16},
        {2097152, 2097152, 16},
        {2097153, 2097153, -1},
        {5000000, 5000000, -1},
    };
    for (const auto& c : aCases) {
        /* Dirty a block of the class first, so the zero fill is seen. */
        DWORD dwReal = 0;
        BYTE* pDirty = static_cast<BYTE*>(m_mgr.NewAlignMem(c.dwSize, &dwReal, aiClassPool));
        ASSERT_NE(nullptr, pDirty) << c.dwSize;
        memset(pDirty, 0xEE, dwReal);
        // Given back at once, so that the next request of this class gets the same dirty piece
        // again.
        ASSERT_TRUE(m_mgr.DelAlignMem(pDirty));

        dwReal = 0;
        BYTE* p = static_cast<BYTE*>(m_mgr.NewAlignMem(c.dwSize, &dwReal, aiClassPool));
        ASSERT_NE(nullptr, p) << c.dwSize;
        EXPECT_EQ(c.dwReal, dwReal) << c.dwSize;
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16);
        // Counted and checked once, since an expectation per byte would run up to 5000000 times
        // for the largest row.
        size_t uNonZero = 0;
        for (DWORD i = 0; i < dwReal; ++i) {
            uNonZero += p[i] != 0;
        }
        EXPECT_EQ(0u, uNonZero) << c.dwSize;
        // Heap rows have no pool whose index or counters could be compared.
        if (c.iPool >= 0) {
            EXPECT_EQ(static_cast<DWORD>(aiClassPool[c.iPool]), HeadOf(p).dwPoolIndex) << c.dwSize;
            EXPECT_EQ(1u, Stat(m_mgr, aiClassPool[c.iPool]).dwActualUsed) << c.dwSize;
        }
        EXPECT_TRUE(m_mgr.DelAlignMem(p)) << c.dwSize;
        if (c.iPool >= 0) {
            EXPECT_EQ(0u, Stat(m_mgr, aiClassPool[c.iPool]).dwActualUsed) << c.dwSize;
        }
    }
    // A size of 0 is refused, although NewMemory accepts it for a pool piece.
    EXPECT_EQ(nullptr, m_mgr.NewAlignMem(0, nullptr, aiClassPool));
    g_iAsserts = 0;
    EXPECT_FALSE(m_mgr.DelAlignMem(nullptr));
    EXPECT_EQ(1, g_iAsserts.load());
}
