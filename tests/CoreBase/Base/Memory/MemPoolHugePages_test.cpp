/* A pool on huge pages: its buckets start on a huge page and its threads fill one bucket before
 * another is made, where an ordinary pool starts a bucket in each thread's own lane. */
#include "MemoryMgr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

using Marlo::CMemoryMgr;
using Marlo::CMemPool;

namespace {

const DWORD kPieceSize = 16384;
const DWORD kPerBucket = 128; /* 128 pieces of 16 KB: a bucket of just over 2 MB */
const uintptr_t kHugePage = 2u * 1024u * 1024u;

struct CPool {
    explicit CPool(bool bHuge)
    {
        INTER_MEMPOOL_PARAM st;
        memset(&st, 0, sizeof(st));
        st.dwMaxMemberSize = kPieceSize;
        st.dwBucketMemberNum = kPerBucket;
        st.dwMaxMemberNum = 32 * kPerBucket;
        iPool = mgr.AllocMemoryPoolByIndex(&st, &pPool);
        if (pPool != nullptr && bHuge) {
            pPool->UseHugePages();
        }
    }
    ~CPool()
    {
        for (void* p : vecHeld) {
            mgr.DelMemory(p);
        }
    }
    /* Each of iThreads threads takes iEach pieces and keeps them. */
    void TakeOnThreads(int iThreads, int iEach)
    {
        for (int t = 0; t < iThreads; ++t) {
            std::vector<void*> vecMine;
            std::thread([&] {
                for (int i = 0; i < iEach; ++i) {
                    vecMine.push_back(mgr.NewMemory(kPieceSize, iPool));
                }
            }).join();
            for (void* p : vecMine) {
                ASSERT_NE(nullptr, p);
                vecHeld.push_back(p);
            }
        }
    }
    DWORD Buckets() const
    {
        INTER_MEMPOOL_STAT st;
        memset(&st, 0, sizeof(st));
        pPool->GetStatistic(&st);
        return st.dwAllocFromSysCount;
    }
    CMemoryMgr mgr;
    CMemPool* pPool = nullptr;
    int iPool = -1;
    std::vector<void*> vecHeld;
};

} // namespace

TEST(MemPoolHugePages, ThreadsFillOneBucketBeforeAnotherIsMade)
{
    struct ROW {
        const char* szName;
        bool bHuge;
        int iThreads;
        int iEach;
        DWORD dwBuckets; /* 0: more than one */
    };
    const ROW aRows[] = {
        {"huge pages: 8 threads of 10 pieces share one bucket", true, 8, 10, 1},
        {"huge pages: the 129th piece makes the second bucket", true, 3, 43, 2},
        {"ordinary: each thread starts a bucket in its own lane", false, 8, 10, 0},
    };
    for (const ROW& row : aRows) {
        SCOPED_TRACE(row.szName);
        CPool pool(row.bHuge);
        ASSERT_NE(nullptr, pool.pPool);
        pool.TakeOnThreads(row.iThreads, row.iEach);
        if (row.dwBuckets != 0) {
            EXPECT_EQ(row.dwBuckets, pool.Buckets());
        } else {
            EXPECT_GT(pool.Buckets(), 1u);
        }
    }
}

TEST(MemPoolHugePages, ABucketStartsOnAHugePage)
{
    CPool pool(true);
    ASSERT_NE(nullptr, pool.pPool);
    pool.TakeOnThreads(1, (int)kPerBucket);
    ASSERT_EQ(1u, pool.Buckets());
    /* all but the bucket's last piece lie whole within one aligned 2 MB window */
    std::map<uintptr_t, int> mapWindows;
    for (void* p : pool.vecHeld) {
        uintptr_t u = reinterpret_cast<uintptr_t>(p);
        if (u / kHugePage == (u + kPieceSize - 1) / kHugePage) {
            ++mapWindows[u / kHugePage];
        }
    }
    int iMost = 0;
    for (const auto& kv : mapWindows) {
        iMost = std::max(iMost, kv.second);
    }
    EXPECT_GE(iMost, (int)kPerBucket - 1);
}
