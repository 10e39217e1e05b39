/* Fixed-size memory pools: a pool hands out pieces of one size from buckets it takes from the heap
 * on demand and gives whole idle buckets back. Every piece carries a header in front of the
 * caller's address that names its pool, bucket and piece, so a free needs only the address. */
#ifndef COREBASE_MEMPOOL_H
#define COREBASE_MEMPOOL_H

#include "VDL_Types.h"

/* The parameters of one memory pool. */
typedef struct INTER_MEMPOOL_PARAM {
    DWORD dwMaxMemberSize;   /* the largest piece a caller may ask for */
    DWORD dwBucketMemberNum; /* pieces per bucket, 0 gives 8 */
    DWORD dwMaxMemberNum;    /* maximum pieces of the pool, 0 gives 409600 */
    BYTE byRes[8];
    LONG iMemPoolIndex; /* filled in by the memory manager */
} INTER_MEMPOOL_PARAM;

#define INTER_MEMPOOL_DEFAULT_BUCKET_MEMBER_NUM 8
#define INTER_MEMPOOL_DEFAULT_MAX_MEMBER_NUM 409600

#ifdef __cplusplus
#include <atomic>
#include <sched.h>

/* The header in front of every piece. The fields are full words, so every pool the manager can
 * hold and every bucket and piece a pool can make is named exactly; 16 bytes keep the caller's
 * address 16-byte aligned. dwCheck ties the three fields together. */
typedef struct INTER_MEMPOOL_PIECE_HEAD {
    DWORD dwPoolIndex;
    DWORD dwBuckIndex;
    DWORD dwPieceIndex;
    DWORD dwCheck;
} INTER_MEMPOOL_PIECE_HEAD;

#define INTER_MEMPOOL_HEAD_SIZE 16
static_assert(sizeof(INTER_MEMPOOL_PIECE_HEAD) == INTER_MEMPOOL_HEAD_SIZE, "piece header");

inline DWORD MemPool_HeadCheck(DWORD dwPool, DWORD dwBuck, DWORD dwPiece)
{
    return (dwPool * 0x9E3779B1u) ^ (dwBuck * 0x85EBCA77u) ^ (dwPiece * 0xC2B2AE3Du) ^ 0x4D504C48u;
}

/* Counters of a pool, summed over its lanes. */
typedef struct INTER_MEMPOOL_STAT {
    DWORD dwFreeCount;         /* free pieces in allocated buckets */
    DWORD dwCreateCount;       /* pieces in allocated buckets */
    DWORD dwActualUsed;        /* pieces handed out */
    DWORD dwAllocFromSysCount; /* buckets allocated */
    DWORD dwBucketCount;       /* bucket slots */
    DWORD dwCurMaxBuckIndex;   /* highest bucket slot in use (0 when none) */
    DWORD dwPieceSize;         /* header plus the caller's part, rounded to 16 */
    DWORD dwLaneCount;
    DWORD dwCachedCount; /* free pieces held in threads' caches (part of dwFreeCount) */
} INTER_MEMPOOL_STAT;

namespace Marlo {

/* The lock of a pool lane (and of the log's staging ring): the critical sections are a few dozen
 * instructions, so a short spin beats a kernel mutex; a holder that was preempted is waited for with
 * sched_yield. */
class CMemSpinLock {
public:
    void Lock()
    {
        if (!m_iLocked.exchange(1, std::memory_order_acquire)) {
            return;
        }
        LockSlow();
    }
    bool TryLock()
    {
        return !m_iLocked.load(std::memory_order_relaxed) && !m_iLocked.exchange(1, std::memory_order_acquire);
    }
    void Unlock() { m_iLocked.store(0, std::memory_order_release); }

private:
    void LockSlow()
    {
        unsigned uSpin = 0;
        for (;;) {
            while (m_iLocked.load(std::memory_order_relaxed)) {
                if (++uSpin < 64) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } else {
                    sched_yield();
                }
            }
            if (!m_iLocked.exchange(1, std::memory_order_acquire)) {
                return;
            }
        }
    }

    std::atomic<int> m_iLocked{0};
};

class CMemSpinGuard {
public:
    explicit CMemSpinGuard(CMemSpinLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CMemSpinGuard() { m_lock.Unlock(); }
    CMemSpinGuard(const CMemSpinGuard&) = delete;
    CMemSpinGuard& operator=(const CMemSpinGuard&) = delete;

private:
    CMemSpinLock& m_lock;
};

class CMemPool {
public:
    /* The parameters must already carry their defaults and the pool index. */
    explicit CMemPool(const INTER_MEMPOOL_PARAM& stParam);
    virtual ~CMemPool();
    CMemPool(const CMemPool&) = delete;
    CMemPool& operator=(const CMemPool&) = delete;

    BOOL IsValid() const { return m_bValid; }
    int GetPoolIndex() const { return m_iPoolIndex; }
    DWORD GetMaxMemberSize() const { return m_dwMaxMemberSize; }
    DWORD GetPieceSize() const { return m_dwPieceSize; }
    DWORD GetBucketCount() const { return m_dwBucketCount; }

    /* One piece (not cleared), or null when the pool is exhausted or the heap fails. */
    void* NewAlloc();
    /* Gives the piece at pAddr back: 1 when a piece in use was freed; 0 for a piece already free or
     * an address that is not the named piece. */
    BOOL DelAlloc(DWORD dwBuckIndex, DWORD dwPieceIndex, const void* pAddr);
    /* Gives every bucket whose pieces are all free back to the heap. */
    void ReleaseIdleBuckets();
    void GetStatistic(INTER_MEMPOOL_STAT* pStat) const;

    /* Layout records, defined with the code. */
    struct PIECE_DESC;
    struct BUCKET;
    struct LANE;
    struct CACHE;

    /* Gives the pieces of a thread's cache back to their pools and frees the cache; also for a
     * cache whose pool is gone. */
    static void DetachCache(CACHE* pCache);

private:
    CACHE* MyCache() const;
    __attribute__((noinline)) void* AllocFromLanes();
    __attribute__((noinline)) void FreeToCacheSlow(PIECE_DESC* pDesc);
    __attribute__((noinline)) BOOL DelAllocLocked(DWORD dwBuckIndex, DWORD dwPieceIndex, const void* pAddr);
    CACHE* AttachCache();
    /* Gives the first dwCount pieces of the cache back to their buckets. */
    void FlushCache(CACHE& stCache, DWORD dwCount);
    void ReturnToLanes(PIECE_DESC* const* ppDesc, DWORD dwCount);
    void* AllocFromFree(LANE& stLane);
    void* AllocNewBucket(LANE& stLane);
    DWORD LaneNo(DWORD dwBuckIndex) const { return dwBuckIndex & m_dwLaneMask; }
    /* The records of one lane lie together, so lanes do not share cache lines. */
    inline BUCKET& BucketAt(DWORD dwSlot) const;
    void FreeBucket(BUCKET& stBucket);

    BUCKET* m_pBucket;
    LANE* m_pLane;
    BOOL m_bValid;
    int m_iPoolIndex;
    DWORD m_dwMaxMemberSize;
    DWORD m_dwPieceSize;
    DWORD m_dwMaxMemberNum;
    DWORD m_dwBucketCount;
    DWORD m_dwBucketMemberNum;
    DWORD m_dwLastBucketMemberNum;
    size_t m_nBucketBytes;
    size_t m_nLastBucketBytes;
    DWORD m_dwLaneCount; /* a power of two */
    DWORD m_dwLaneMask;
    DWORD m_dwLaneShift;
    DWORD m_dwSlotsPerLane;
    DWORD m_dwCacheCap;                   /* pieces a thread may keep; 0: no thread caches */
    UINT64 m_u64Serial;                   /* tells a new pool from a gone one at the same address */
    std::atomic<DWORD> m_dwFlushEpoch{0}; /* raised by the idle release: threads flush their caches */
    CACHE* m_pCacheHead;                  /* the threads' caches of this pool, under the cache registry lock */
};

} // namespace Marlo
#endif /* __cplusplus */

#endif
