/* Eight threads allocate from and free into shared pools, handing pieces to each other, while the
 * idle release runs beside them; every piece keeps what its owner wrote into it. */
#include "MemoryMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using Marlo::CMemoryMgr;

namespace {

const DWORD STRESS_MAGIC = 0x5354524Du;

// Written to the start of a piece, 16 bytes, which leaves 16 for the fill in the smallest size of
// 32. The size travels in the piece, so a thread that gets only a pointer from the exchange can
// still check it.
struct PieceMark {
    DWORD dwMagic;
    DWORD dwOwner;
    DWORD dwSeq;
    DWORD dwSize;
};

struct Live {
    BYTE* p;
    DWORD dwSize;
};

void Mark(BYTE* p, DWORD dwSize, DWORD dwOwner, DWORD dwSeq)
{
    PieceMark st = {STRESS_MAGIC, dwOwner, dwSeq, dwSize};
    memcpy(p, &st, sizeof(st));
    memset(p + sizeof(st), static_cast<int>(dwSeq & 0xFF), dwSize - sizeof(st));
}

// The magic is tested before st.dwSize serves as an index, as a damaged mark could point anywhere.
// Only the first and last fill bytes are looked at; for sequence 300 both must be 44.
bool Check(const BYTE* p)
{
    PieceMark st;
    memcpy(&st, p, sizeof(st));
    if (st.dwMagic != STRESS_MAGIC) {
        return false;
    }
    const BYTE byFill = static_cast<BYTE>(st.dwSeq & 0xFF);
    return p[sizeof(st)] == byFill && p[st.dwSize - 1] == byFill;
}

} // namespace

TEST(MemPoolStress, EightThreadsAllocateAndFreeAcrossPoolsAndThreads)
{
    CMemoryMgr mgr;
    const DWORD adwSize[] = {32, 176, 4096};
    int aiPool[3];
    for (int i = 0; i < 3; ++i) {
        INTER_MEMPOOL_PARAM st;
        memset(&st, 0, sizeof(st));
        st.dwMaxMemberSize = adwSize[i];
        st.dwBucketMemberNum = 16;
        // The threads hold at most 8 * 64 pieces and 64 lie in the exchange, so 576 are in use at
        // once, far below this limit.
        st.dwMaxMemberNum = 409600;
        aiPool[i] = mgr.AllocMemoryPoolByIndex(&st, nullptr);
        ASSERT_GE(aiPool[i], 0);
    }

    const int iThreads = 8;
    const int iRounds = 30000;
    std::atomic<BYTE*> apExchange[64];
    for (auto& a : apExchange) {
        a.store(nullptr);
    }
    std::atomic<int> iBad{0};
    std::atomic<int> iFailedFree{0};
    std::atomic<int> iFailedAlloc{0};
    std::atomic<bool> bStop{false};

    auto SizeOf = [&](const BYTE* p) {
        PieceMark st;
        memcpy(&st, p, sizeof(st));
        return st.dwSize;
    };

    std::thread tIdle([&] {
        while (!bStop.load()) {
            mgr.ReleaseIdleMemeoryPool(TRUE);
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> vecThreads;
    for (int t = 0; t < iThreads; ++t) {
        vecThreads.emplace_back([&, t] {
            // t + 1 keeps the seed from being 0, on which the shifts below would stick forever.
            // Fixed seeds give a thread the same numbers in each run.
            DWORD dwRand = 0x9E3779B9u * static_cast<DWORD>(t + 1);
            auto Next = [&] {
                dwRand ^= dwRand << 13;
                dwRand ^= dwRand >> 17;
                dwRand ^= dwRand << 5;
                return dwRand;
            };
            std::vector<Live> vecLive;
            for (int r = 0; r < iRounds; ++r) {
                const DWORD dwOp = Next();
                // Bit 0 chooses between taking and freeing, but an empty list must take and a list
                // of 64 must free. The bits above it pick the size or the piece, bit 8 the
                // handover and bits 9 up the slot.
                if (vecLive.empty() || (vecLive.size() < 64 && (dwOp & 1))) {
                    const int iKind = static_cast<int>((dwOp >> 1) % 3);
                    BYTE* p = static_cast<BYTE*>(mgr.NewMemory(adwSize[iKind], aiPool[iKind]));
                    if (p == nullptr) {
                        iFailedAlloc++;
                        continue;
                    }
                    Mark(p, adwSize[iKind], static_cast<DWORD>(t), static_cast<DWORD>(r));
                    vecLive.push_back({p, adwSize[iKind]});
                    continue;
                }
                const size_t uAt = (dwOp >> 1) % vecLive.size();
                Live stLive = vecLive[uAt];
                // The last entry fills the gap, so removal moves nothing else; it also works when
                // the chosen piece is the last.
                vecLive[uAt] = vecLive.back();
                vecLive.pop_back();
                if (!Check(stLive.p) || SizeOf(stLive.p) != stLive.dwSize) {
                    iBad++;
                }
                if (dwOp & 0x100) {
                    /* Hand it over: another thread frees it. */
                    BYTE* pOld = apExchange[(dwOp >> 9) % 64].exchange(stLive.p);
                    // The exchange swaps in one atomic step, so a parked piece leaves its slot to
                    // one thread only. Null means the slot was empty and the new piece waits
                    // there.
                    if (pOld != nullptr) {
                        if (!Check(pOld)) {
                            iBad++;
                        }
                        if (!mgr.DelMemory(pOld)) {
                            iFailedFree++;
                        }
                    }
                } else if (!mgr.DelMemory(stLive.p)) {
                    iFailedFree++;
                }
            }
            for (const Live& st : vecLive) {
                if (!Check(st.p) || !mgr.DelMemory(st.p)) {
                    iBad++;
                }
            }
        });
    }
    for (auto& th : vecThreads) {
        th.join();
    }
    bStop = true;
    tIdle.join();
    // Pieces can still be parked when the threads have ended; unless they are freed here, the used
    // counts below would not reach 0.
    for (auto& a : apExchange) {
        BYTE* p = a.exchange(nullptr);
        if (p != nullptr) {
            EXPECT_TRUE(Check(p));
            EXPECT_TRUE(mgr.DelMemory(p));
        }
    }
    EXPECT_EQ(0, iBad.load());
    EXPECT_EQ(0, iFailedFree.load());
    EXPECT_EQ(0, iFailedAlloc.load());
    // The workers have ended and this thread has freed the parked pieces itself, so with nothing
    // in use one last release brings the pools down to 0 buckets.
    mgr.ReleaseIdleMemeoryPool(TRUE);
    for (int i = 0; i < 3; ++i) {
        INTER_MEMPOOL_STAT st;
        mgr.GetMemPool(aiPool[i])->GetStatistic(&st);
        EXPECT_EQ(0u, st.dwActualUsed) << adwSize[i];
        EXPECT_EQ(0u, st.dwAllocFromSysCount) << adwSize[i];
        EXPECT_EQ(0u, st.dwCreateCount) << adwSize[i];
    }
}
