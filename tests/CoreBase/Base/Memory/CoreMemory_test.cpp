/* The memory manager behind the core: global pools made by the first start and released by the last
 * stop, the CoreBase_ pool and aligned-block functions, pools of member managers, and the switch that
 * turns pools off. */
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "MemberMgrBase.h"
#include "MemoryMgr.h"
#include "Utils_Assert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

using Marlo::CCoreGlobalCtrlBase;
using Marlo::CMemoryMgr;

namespace {

// The head of a piece lies INTER_MEMPOOL_HEAD_SIZE bytes in front of the pointer the caller holds.
// It is copied out rather than read in place, and p must be a pool piece: the aligned-block test
// asks only where a pool row is expected.
INTER_MEMPOOL_PIECE_HEAD HeadOf(const void* p)
{
    INTER_MEMPOOL_PIECE_HEAD st;
    memcpy(&st, static_cast<const BYTE*>(p) - INTER_MEMPOOL_HEAD_SIZE, sizeof(st));
    return st;
}

// An index without a pool gives a record of zeros, so a zero count from here does not show that
// the pool exists.
INTER_MEMPOOL_STAT StatOf(int iPool)
{
    INTER_MEMPOOL_STAT st;
    memset(&st, 0, sizeof(st));
    Marlo::CMemPool* pPool = GetCoreGlobalCtrl()->GetMemoryMgr()->GetMemPool(iPool);
    if (pPool != nullptr) {
        pPool->GetStatistic(&st);
    }
    return st;
}

class CTestMember : public Marlo::CMemberBase {
public:
    BOOL Start(UINT64) override { return TRUE; }
    BYTE m_byBody[200] = {0};
};

class CTestMemberMgr : public Marlo::CMemberMgrBase {
public:
    explicit CTestMemberMgr(DWORD dwTotal) : CMemberMgrBase(dwTotal)
    {
        INTER_MEMPOOL_PARAM st;
        memset(&st, 0, sizeof(st));
        st.dwMaxMemberSize = sizeof(CTestMember);
        // Four members to a bucket, so the ten members of the pool test need three buckets: 4 + 4
        // + 2.
        st.dwBucketMemberNum = 4;
        st.dwMaxMemberNum = dwTotal;
        m_bPool = CreateMemoryPool(&st);
    }
    // The pool index goes to an operator new that takes it. With pools off the index is -1 and the
    // member is still made.
    Marlo::CMemberBase* NewMemoryObject(UINT64) override { return new (GetMemPoolIndex()) CTestMember(); }
    BOOL m_bPool = FALSE;
};

// The caller sets this ahead of CoreBase_Init, and the global pools are then not made. On failure
// ASSERT_TRUE leaves only this helper, not the test that called it.
void SetPoolsOff(DWORD bNoMemPool)
{
    COREBASE_INIT_CFG_MEMPOOL st;
    memset(&st, 0, sizeof(st));
    st.bNoMemPool = bNoMemPool;
    ASSERT_TRUE(GetCoreGlobalCtrl()->SetInitConfig(ENUM_COREBASE_INIT_CFG_MEMPOOL, &st));
}

} // namespace

TEST(CoreMemory, TheFirstStartMakesAPoolPerUsedRowAndTheLastStopReleasesThem)
{
    ASSERT_TRUE(CoreBase_Init());
    std::set<int> setPools;
    // The range runs one past the rows on both sides, -1 and 27, and over the gap from 5 to 9.
    // Rows 0 to 4 and 10 to 26 give 5 + 17 = 22 pools, and the set shows that no two rows share
    // one.
    for (int iType = -1; iType <= 27; ++iType) {
        const int iPool = CoreBase_GetMemPoolIndex(iType);
        const bool bRow = (iType >= 0 && iType <= 4) || (iType >= 10 && iType <= 26);
        EXPECT_EQ(bRow, iPool >= 0) << iType;
        if (iPool >= 0) {
            setPools.insert(iPool);
        }
    }
    EXPECT_EQ(22u, setPools.size());
    EXPECT_GE(GetCoreGlobalCtrl()->GetObjPrivatePoolIndex(), 0);
    EXPECT_EQ(0u, setPools.count(GetCoreGlobalCtrl()->GetObjPrivatePoolIndex()));
    ASSERT_TRUE(CoreBase_Fini());
    EXPECT_EQ(-1, CoreBase_GetMemPoolIndex(0));
    EXPECT_FALSE(GetCoreGlobalCtrl()->IsGlobalPoolsCreated());
}

TEST(CoreMemory, AlignedBlocksComeZeroedFromTheirClassPool)
{
    ASSERT_TRUE(CoreBase_Init());
    // Sizes around the class limits: 1 byte takes a 32 byte piece, 33 no longer fit and take 64,
    // 2097152 still has a pool, and one byte more goes to the heap with its size unrounded.
    struct {
        DWORD dwSize;
        DWORD dwReal;
        int iRow; /* -1: the heap */
    } const aCases[] = {{1, 32, 10}, {33, 64, 11}, {4096, 4096, 17}, {2097152, 2097152, 26}, {2097153, 2097153, -1}};
    for (const auto& c : aCases) {
        DWORD dwReal = 0;
        BYTE* pDirty = static_cast<BYTE*>(CoreBase_NewAlignMem(c.dwSize, &dwReal));
        ASSERT_NE(nullptr, pDirty) << c.dwSize;
        // Dirtying the block up to its real size before the free gives the next allocation
        // something to clear; memory fresh from the system could be zero by itself.
        memset(pDirty, 0x77, dwReal);
        CoreBase_DelAlignMem(pDirty);
        BYTE* p = static_cast<BYTE*>(CoreBase_NewAlignMem(c.dwSize, &dwReal));
        ASSERT_NE(nullptr, p) << c.dwSize;
        EXPECT_EQ(c.dwReal, dwReal) << c.dwSize;
        EXPECT_EQ(std::vector<BYTE>(dwReal, 0), std::vector<BYTE>(p, p + dwReal)) << c.dwSize;
        if (c.iRow >= 0) {
            EXPECT_EQ(static_cast<DWORD>(CoreBase_GetMemPoolIndex(c.iRow)), HeadOf(p).dwPoolIndex) << c.dwSize;
            EXPECT_EQ(1u, StatOf(CoreBase_GetMemPoolIndex(c.iRow)).dwActualUsed) << c.dwSize;
        }
        CoreBase_DelAlignMem(p);
        if (c.iRow >= 0) {
            EXPECT_EQ(0u, StatOf(CoreBase_GetMemPoolIndex(c.iRow)).dwActualUsed) << c.dwSize;
        }
    }
    EXPECT_EQ(nullptr, CoreBase_NewAlignMem(0, nullptr));
    ASSERT_TRUE(CoreBase_Fini());
}

TEST(CoreMemory, MembersAndTheirPrivatePartsComeFromPoolsAndIdlePoolsShrink)
{
    ASSERT_TRUE(CoreBase_Init());
    {
        // The manager lives in an inner block so that it is destroyed while the core is still
        // started.
        CTestMemberMgr mgr(16);
        ASSERT_TRUE(mgr.m_bPool);
        const int iPool = mgr.GetMemPoolIndex();
        ASSERT_GE(iPool, 0);
        std::vector<int> vecIndex;
        for (int i = 0; i < 10; ++i) {
            vecIndex.push_back(mgr.AllocIndex2(0, 0));
            ASSERT_GE(vecIndex.back(), 0);
        }
        EXPECT_EQ(10u, StatOf(iPool).dwActualUsed);
        EXPECT_EQ(3u, StatOf(iPool).dwAllocFromSysCount);
        Marlo::CObjectBasePrivate* pPrivate = mgr.GetMember(vecIndex[0])->GetObjectPrivate();
        ASSERT_NE(nullptr, pPrivate);
        EXPECT_EQ(1, pPrivate->m_iOwnerFromPool);
        EXPECT_EQ(1, pPrivate->GetSelfFromPool());
        for (int iIndex : vecIndex) {
            ASSERT_TRUE(mgr.FreeIndex(iIndex, TRUE));
        }
        EXPECT_EQ(0u, StatOf(iPool).dwActualUsed);
        EXPECT_TRUE(GetCoreGlobalCtrl()->ReleaseAllIdleMemPool(TRUE));
        EXPECT_EQ(0u, StatOf(iPool).dwAllocFromSysCount);
    }
    ASSERT_TRUE(CoreBase_Fini());
}

TEST(CoreMemory, WithPoolsSwitchedOffEveryBlockIsAHeapBlockUntilTheLastStop)
{
    // The switch is set before the start, because the first start is where the global pools are
    // made.
    SetPoolsOff(1);
    ASSERT_TRUE(CoreBase_Init());
    EXPECT_FALSE(GetCoreGlobalCtrl()->IsUseMemPool());
    EXPECT_FALSE(GetCoreGlobalCtrl()->IsGlobalPoolsCreated());
    for (int iType : {0, 1, 4, 10, 26}) {
        EXPECT_EQ(-1, CoreBase_GetMemPoolIndex(iType)) << iType;
    }
    INTER_MEMPOOL_PARAM st;
    memset(&st, 0, sizeof(st));
    st.dwMaxMemberSize = 64;
    EXPECT_EQ(-1, CoreBase_CreateMemoryPool(&st));
    EXPECT_FALSE(CoreBase_DestroyMemoryPool(0));

    DWORD dwReal = 0;
    BYTE* p = static_cast<BYTE*>(CoreBase_NewAlignMem(40, &dwReal));
    ASSERT_NE(nullptr, p);
    // Without a class pool the size is not rounded up: 40 stays 40.
    EXPECT_EQ(40u, dwReal);
    EXPECT_EQ(std::vector<BYTE>(40, 0), std::vector<BYTE>(p, p + 40));
    CoreBase_DelAlignMem(p);

    // Index 3 has no pool behind it here; the block still has its full 5000 bytes, which the
    // memset writes from end to end.
    BYTE* q = static_cast<BYTE*>(CoreBase_NewByMemoryPool(3, 5000));
    ASSERT_NE(nullptr, q);
    memset(q, 1, 5000);
    EXPECT_TRUE(CoreBase_DelByMemoryPool(q));
    {
        CTestMemberMgr mgr(4);
        // Creating the pool reports success although there is none, as the index of -1 shows, so a
        // manager can be written without regard to the switch.
        EXPECT_TRUE(mgr.m_bPool);
        EXPECT_EQ(-1, mgr.GetMemPoolIndex());
        const int iIndex = mgr.AllocIndex2(0, 0);
        ASSERT_GE(iIndex, 0);
        EXPECT_EQ(0, mgr.GetMember(iIndex)->GetObjectPrivate()->m_iOwnerFromPool);
        EXPECT_TRUE(mgr.FreeIndex(iIndex, TRUE));
    }
    ASSERT_TRUE(CoreBase_Fini());
    /* The last stop brings the default back: pools on at the next start. */
    ASSERT_TRUE(CoreBase_Init());
    EXPECT_TRUE(GetCoreGlobalCtrl()->IsUseMemPool());
    EXPECT_GE(CoreBase_GetMemPoolIndex(0), 0);
    ASSERT_TRUE(CoreBase_Fini());
}
