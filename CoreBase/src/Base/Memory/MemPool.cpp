#include "MemPool.h"

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"
#include "Utils_Assert.h"
#include "VDL_Classes.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace Marlo {

/* Pieces are laid out in lanes: bucket slot s belongs to lane s % lanes, each lane with its own lock
 * and counters, so threads that allocate from one pool at the same time work on different buckets.
 * A thread keeps to one lane (a new bucket there before the free pieces of others) and moves to
 * another only when its own can neither serve nor grow. The lane count is a power of two, so lanes
 * are found by masks, not divisions. */
static const DWORD MEMPOOL_MAX_LANES = 16;

/* A piece a caller frees goes first into a small cache of the freeing thread, from which that
 * thread's next allocations of the pool are served without any lock. The piece's state still
 * changes from in use to cached with one compare-and-swap, so a second free of it (by any thread)
 * is refused at once, as is a free of a piece that is free in its bucket. Cached pieces count as
 * taken from their buckets and as free in the statistics; a full cache gives its older half back,
 * a thread gives its caches back when it ends, and the idle release asks every thread to give
 * its cache back on its next use of the pool, so buckets a cache held go at the release after. */
static const DWORD MEMPOOL_CACHE_MAX = 64;
static const DWORD MEMPOOL_CACHE_BYTES = 16384; /* bounds what a thread keeps of one pool */
static const DWORD MEMPOOL_THREAD_SLOTS = 64;   /* caches a thread keeps at once, by pool index */

static const BYTE PIECE_FREE = 0;
static const BYTE PIECE_IN_USE = 1;
static const BYTE PIECE_CACHED = 2;

struct CMemPool::PIECE_DESC {
    BYTE* pPiece; /* the piece header; the caller's address is behind it */
    DWORD dwBuck;
    std::atomic<BYTE> byState;
    BYTE byRes[3];
};
static_assert(sizeof(void*) != 8 || sizeof(CMemPool::PIECE_DESC) == 16, "piece descriptor");

struct CMemPool::BUCKET {
    BYTE* pFirst;
    BYTE* pLast;
    std::atomic<void*> pBlock; /* null: slot empty; read without the lock by frees */
    DWORD dwPieces;
    DWORD dwFree;
    DWORD dwHint;
};

struct alignas(64) CMemPool::LANE {
    CMemSpinLock csLock;
    std::atomic<DWORD> dwFree{0}; /* read without the lock as a hint by other lanes' threads */
    DWORD dwCreated = 0;
    DWORD dwUsed = 0;
    DWORD dwBuckets = 0;
    DWORD dwCurMaxBuck = 0; /* highest slot of this lane holding a block (meaningful while dwBuckets) */
    DWORD dwCurBuck = 0;    /* slot where the next search starts */
    DWORD dwEmptyHint = 0;  /* no slot of this lane below it is empty */
};

struct CMemPool::CACHE {
    CMemPool* pPool;  /* valid while !bOrphan */
    UINT64 u64Serial; /* of the pool */
    CACHE* pPrev;     /* the pool's list, under the registry lock */
    CACHE* pNext;
    BOOL bOrphan;               /* the pool is gone; under the registry lock */
    DWORD dwEpoch;              /* the pool's flush epoch last seen; owner only */
    std::atomic<DWORD> dwCount; /* written by the owner only, read by the statistics */
    PIECE_DESC* apDesc[MEMPOOL_CACHE_MAX];
};

/* Guards the pools' lists of caches and the orphan flags; taken before any lane lock. Never
 * destroyed, so threads ending after the static destructors still find it. */
static VDL_Mutex& CacheRegistryLock()
{
    static VDL_Mutex* s_pLock = new VDL_Mutex();
    return *s_pLock;
}

struct THREAD_CACHES {
    CMemPool::CACHE* apSlot[MEMPOOL_THREAD_SLOTS];
};

/* Plain pointers with the initial-exec model: the lookup on every allocation and free is one
 * load, without a call into the dynamic loader. */
static thread_local THREAD_CACHES* t_pCaches __attribute__((tls_model("initial-exec"))) = nullptr;
static thread_local BOOL t_bCachesGone __attribute__((tls_model("initial-exec"))) = FALSE;

/* Gives the thread's caches back when the thread ends. */
struct CThreadCachesOwner {
    BOOL bArmed = FALSE;
    ~CThreadCachesOwner()
    {
        THREAD_CACHES* pCaches = t_pCaches;
        t_pCaches = nullptr;
        t_bCachesGone = TRUE;
        if (pCaches == nullptr) {
            return;
        }
        for (DWORD i = 0; i < MEMPOOL_THREAD_SLOTS; i++) {
            if (pCaches->apSlot[i] != nullptr) {
                CMemPool::DetachCache(pCaches->apSlot[i]);
            }
        }
        free(pCaches);
    }
};
static thread_local CThreadCachesOwner t_stCachesOwner;

static std::atomic<UINT64> s_u64PoolSerial{1};

inline CMemPool::BUCKET& CMemPool::BucketAt(DWORD dwSlot) const
{
    return m_pBucket[(dwSlot & m_dwLaneMask) * static_cast<size_t>(m_dwSlotsPerLane) + (dwSlot >> m_dwLaneShift)];
}

static DWORD NextLaneTicket()
{
    static std::atomic<DWORD> s_dwTicket{0};
    return s_dwTicket.fetch_add(1, std::memory_order_relaxed);
}

static thread_local DWORD t_dwLaneTicket = 0xFFFFFFFFu;

static inline DWORD MyLaneTicket()
{
    if (t_dwLaneTicket == 0xFFFFFFFFu) {
        t_dwLaneTicket = NextLaneTicket() % MEMPOOL_MAX_LANES;
    }
    return t_dwLaneTicket;
}

static inline CMemPool::PIECE_DESC* DescOf(void* pBlock)
{
    return static_cast<CMemPool::PIECE_DESC*>(pBlock);
}

CMemPool::CMemPool(const INTER_MEMPOOL_PARAM& stParam)
    : m_pBucket(nullptr), m_pLane(nullptr), m_bValid(FALSE), m_iPoolIndex(stParam.iMemPoolIndex),
      m_dwMaxMemberSize(stParam.dwMaxMemberSize), m_dwPieceSize(0), m_dwMaxMemberNum(stParam.dwMaxMemberNum),
      m_dwBucketCount(0), m_dwBucketMemberNum(stParam.dwBucketMemberNum), m_dwLastBucketMemberNum(0), m_nBucketBytes(0),
      m_nLastBucketBytes(0), m_dwLaneCount(1), m_dwLaneMask(0), m_dwLaneShift(0), m_dwSlotsPerLane(0), m_dwCacheCap(0),
      m_u64Serial(s_u64PoolSerial.fetch_add(1, std::memory_order_relaxed)), m_pCacheHead(nullptr)
{
    if (m_dwBucketMemberNum == 0) {
        m_dwBucketMemberNum = INTER_MEMPOOL_DEFAULT_BUCKET_MEMBER_NUM;
    }
    if (m_dwMaxMemberNum == 0) {
        m_dwMaxMemberNum = INTER_MEMPOOL_DEFAULT_MAX_MEMBER_NUM;
    }
    /* The caller's part is rounded to 16 so every piece (and so every address handed out) stays
     * 16-byte aligned. */
    UINT64 u64Piece =
        ((static_cast<UINT64>(m_dwMaxMemberSize) + 15u) & ~static_cast<UINT64>(15u)) + INTER_MEMPOOL_HEAD_SIZE;
    if (u64Piece > 0xFFFFFFF0ull) {
        return;
    }
    m_dwPieceSize = static_cast<DWORD>(u64Piece);
    m_dwCacheCap = MEMPOOL_CACHE_BYTES / m_dwPieceSize;
    if (m_dwCacheCap > MEMPOOL_CACHE_MAX) {
        m_dwCacheCap = MEMPOOL_CACHE_MAX;
    } else if (m_dwCacheCap < 8) {
        m_dwCacheCap = 0; /* large pieces: a cache would hold too much memory */
    }
    m_dwBucketCount = m_dwMaxMemberNum / m_dwBucketMemberNum;
    m_dwLastBucketMemberNum = m_dwMaxMemberNum % m_dwBucketMemberNum;
    if (m_dwLastBucketMemberNum == 0) {
        m_dwLastBucketMemberNum = m_dwBucketMemberNum;
    } else {
        m_dwBucketCount++;
    }
    size_t nPerPiece = sizeof(PIECE_DESC) + m_dwPieceSize;
    if (__builtin_mul_overflow(nPerPiece, static_cast<size_t>(m_dwBucketMemberNum), &m_nBucketBytes) ||
        __builtin_mul_overflow(nPerPiece, static_cast<size_t>(m_dwLastBucketMemberNum), &m_nLastBucketBytes)) {
        return;
    }
    while (m_dwLaneCount * 2 <= MEMPOOL_MAX_LANES && m_dwLaneCount * 2 <= m_dwBucketCount) {
        m_dwLaneCount *= 2;
        m_dwLaneShift++;
    }
    m_dwLaneMask = m_dwLaneCount - 1;
    m_pLane = new (std::nothrow) LANE[m_dwLaneCount];
    m_dwSlotsPerLane = (m_dwBucketCount + m_dwLaneMask) >> m_dwLaneShift;
    m_pBucket = static_cast<BUCKET*>(calloc(static_cast<size_t>(m_dwSlotsPerLane) * m_dwLaneCount, sizeof(BUCKET)));
    if (m_pLane == nullptr || m_pBucket == nullptr) {
        delete[] m_pLane;
        m_pLane = nullptr;
        free(m_pBucket);
        m_pBucket = nullptr;
        return;
    }
    for (size_t i = 0; i < static_cast<size_t>(m_dwSlotsPerLane) * m_dwLaneCount; i++) {
        new (&m_pBucket[i]) BUCKET();
    }
    for (DWORD i = 0; i < m_dwLaneCount; i++) {
        m_pLane[i].dwCurMaxBuck = i;
        m_pLane[i].dwCurBuck = i;
        m_pLane[i].dwEmptyHint = i;
    }
    m_bValid = TRUE;
}

CMemPool::~CMemPool()
{
    {
        /* Threads' caches of this pool become orphans: their owners free them without looking at
         * the pool. */
        VDL_Guard guard(&CacheRegistryLock());
        for (CACHE* p = m_pCacheHead; p != nullptr; p = p->pNext) {
            p->bOrphan = TRUE;
        }
        m_pCacheHead = nullptr;
    }
    if (m_pBucket != nullptr) {
        for (DWORD l = 0; l < m_dwLaneCount; l++) {
            m_pLane[l].csLock.Lock();
        }
        for (DWORD i = 0; i < m_dwBucketCount; i++) {
            free(BucketAt(i).pBlock.load(std::memory_order_relaxed));
        }
        free(m_pBucket);
        m_pBucket = nullptr;
        for (DWORD l = 0; l < m_dwLaneCount; l++) {
            m_pLane[l].csLock.Unlock();
        }
    }
    delete[] m_pLane;
    m_pLane = nullptr;
    m_bValid = FALSE;
}

/* Under the lane's lock, with free pieces in the lane. */
void* CMemPool::AllocFromFree(LANE& stLane)
{
    const DWORD dwLane = LaneNo(stLane.dwCurBuck);
    DWORD dwSlot = stLane.dwCurBuck;
    for (DWORD dwSeen = 0; dwSeen <= ((stLane.dwCurMaxBuck - dwLane) >> m_dwLaneShift); dwSeen++) {
        BUCKET& stBuck = BucketAt(dwSlot);
        void* pBlock = stBuck.pBlock.load(std::memory_order_relaxed);
        if (pBlock != nullptr && stBuck.dwFree > 0) {
            PIECE_DESC* pDesc = DescOf(pBlock);
            DWORD dwPiece = stBuck.dwHint;
            for (DWORD n = 0; n < stBuck.dwPieces; n++) {
                if (pDesc[dwPiece].byState.load(std::memory_order_relaxed) == PIECE_FREE) {
                    pDesc[dwPiece].byState.store(PIECE_IN_USE, std::memory_order_relaxed);
                    stBuck.dwFree--;
                    stBuck.dwHint = dwPiece;
                    stLane.dwFree.store(stLane.dwFree.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
                    stLane.dwUsed++;
                    stLane.dwCurBuck = dwSlot;
                    return pDesc[dwPiece].pPiece + INTER_MEMPOOL_HEAD_SIZE;
                }
                if (++dwPiece == stBuck.dwPieces) {
                    dwPiece = 0;
                }
            }
        }
        dwSlot += m_dwLaneCount;
        if (dwSlot > stLane.dwCurMaxBuck) {
            dwSlot = dwLane;
        }
    }
    return nullptr;
}

/* Under the lane's lock: the lane's first empty slot gets a bucket, whose piece 0 is handed out. */
void* CMemPool::AllocNewBucket(LANE& stLane)
{
    DWORD dwSlot = stLane.dwEmptyHint;
    while (dwSlot < m_dwBucketCount && BucketAt(dwSlot).pBlock.load(std::memory_order_relaxed) != nullptr) {
        dwSlot += m_dwLaneCount;
    }
    if (dwSlot >= m_dwBucketCount) {
        stLane.dwEmptyHint = dwSlot;
        return nullptr;
    }
    const BOOL bLast = (dwSlot == m_dwBucketCount - 1);
    const DWORD dwPieces = bLast ? m_dwLastBucketMemberNum : m_dwBucketMemberNum;
    void* pBlock = malloc(bLast ? m_nLastBucketBytes : m_nBucketBytes);
    if (pBlock == nullptr) {
        return nullptr;
    }
    PIECE_DESC* pDesc = DescOf(pBlock);
    BYTE* pPiece0 = static_cast<BYTE*>(pBlock) + static_cast<size_t>(dwPieces) * sizeof(PIECE_DESC);
    for (DWORD i = 0; i < dwPieces; i++) {
        BYTE* pPiece = pPiece0 + static_cast<size_t>(i) * m_dwPieceSize;
        INTER_MEMPOOL_PIECE_HEAD stHead;
        stHead.dwPoolIndex = static_cast<DWORD>(m_iPoolIndex);
        stHead.dwBuckIndex = dwSlot;
        stHead.dwPieceIndex = i;
        stHead.dwCheck = MemPool_HeadCheck(stHead.dwPoolIndex, dwSlot, i);
        memcpy(pPiece, &stHead, sizeof(stHead));
        PIECE_DESC* pOne = new (&pDesc[i]) PIECE_DESC();
        pOne->pPiece = pPiece;
        pOne->dwBuck = dwSlot;
        pOne->byState.store(i == 0 ? PIECE_IN_USE : PIECE_FREE, std::memory_order_relaxed);
    }

    BUCKET& stBuck = BucketAt(dwSlot);
    stBuck.pFirst = pPiece0;
    stBuck.pLast = pPiece0 + static_cast<size_t>(dwPieces - 1) * m_dwPieceSize;
    stBuck.dwPieces = dwPieces;
    stBuck.dwFree = dwPieces - 1;
    stBuck.dwHint = dwPieces > 1 ? 1 : 0;
    /* Published last: a free that sees the block sees its descriptors and size. */
    stBuck.pBlock.store(pBlock, std::memory_order_release);

    stLane.dwCreated += dwPieces;
    stLane.dwFree.store(stLane.dwFree.load(std::memory_order_relaxed) + dwPieces - 1, std::memory_order_relaxed);
    stLane.dwUsed++;
    if (stLane.dwBuckets == 0 || dwSlot > stLane.dwCurMaxBuck) {
        stLane.dwCurMaxBuck = dwSlot;
    }
    stLane.dwBuckets++;
    stLane.dwCurBuck = dwSlot;
    stLane.dwEmptyHint = dwSlot + m_dwLaneCount;
    return pPiece0 + INTER_MEMPOOL_HEAD_SIZE;
}

inline CMemPool::CACHE* CMemPool::MyCache() const
{
    THREAD_CACHES* pCaches = t_pCaches;
    if (pCaches == nullptr) {
        return nullptr;
    }
    CACHE* pCache = pCaches->apSlot[static_cast<DWORD>(m_iPoolIndex) & (MEMPOOL_THREAD_SLOTS - 1)];
    return (pCache != nullptr && pCache->u64Serial == m_u64Serial) ? pCache : nullptr;
}

CMemPool::CACHE* CMemPool::AttachCache()
{
    if (m_dwCacheCap == 0 || t_bCachesGone) {
        return nullptr;
    }
    if (t_pCaches == nullptr) {
        t_pCaches = static_cast<THREAD_CACHES*>(calloc(1, sizeof(THREAD_CACHES)));
        if (t_pCaches == nullptr) {
            return nullptr;
        }
        t_stCachesOwner.bArmed = TRUE;
    }
    CACHE*& pSlot = t_pCaches->apSlot[static_cast<DWORD>(m_iPoolIndex) & (MEMPOOL_THREAD_SLOTS - 1)];
    if (pSlot != nullptr) {
        CACHE* pOld = pSlot;
        pSlot = nullptr;
        DetachCache(pOld);
    }
    void* pMem = malloc(sizeof(CACHE));
    if (pMem == nullptr) {
        return nullptr;
    }
    CACHE* pCache = new (pMem) CACHE();
    pCache->pPool = this;
    pCache->u64Serial = m_u64Serial;
    pCache->pPrev = nullptr;
    pCache->bOrphan = FALSE;
    pCache->dwEpoch = m_dwFlushEpoch.load(std::memory_order_relaxed);
    pCache->dwCount.store(0, std::memory_order_relaxed);
    {
        VDL_Guard guard(&CacheRegistryLock());
        pCache->pNext = m_pCacheHead;
        if (m_pCacheHead != nullptr) {
            m_pCacheHead->pPrev = pCache;
        }
        m_pCacheHead = pCache;
    }
    pSlot = pCache;
    return pCache;
}

void CMemPool::DetachCache(CACHE* pCache)
{
    {
        VDL_Guard guard(&CacheRegistryLock());
        if (!pCache->bOrphan) {
            CMemPool* pPool = pCache->pPool;
            pPool->FlushCache(*pCache, pCache->dwCount.load(std::memory_order_relaxed));
            if (pCache->pPrev != nullptr) {
                pCache->pPrev->pNext = pCache->pNext;
            } else {
                pPool->m_pCacheHead = pCache->pNext;
            }
            if (pCache->pNext != nullptr) {
                pCache->pNext->pPrev = pCache->pPrev;
            }
        }
    }
    pCache->~CACHE();
    free(pCache);
}

/* Owner only. */
void CMemPool::FlushCache(CACHE& stCache, DWORD dwCount)
{
    const DWORD dwHeld = stCache.dwCount.load(std::memory_order_relaxed);
    if (dwCount > dwHeld) {
        dwCount = dwHeld;
    }
    if (dwCount == 0) {
        return;
    }
    ReturnToLanes(stCache.apDesc, dwCount);
    memmove(stCache.apDesc, stCache.apDesc + dwCount, (dwHeld - dwCount) * sizeof(stCache.apDesc[0]));
    stCache.dwCount.store(dwHeld - dwCount, std::memory_order_relaxed);
}

/* Pieces the caller took (state cached) go back to their buckets, each lane's lock taken once per
 * run of pieces of that lane. */
void CMemPool::ReturnToLanes(PIECE_DESC* const* ppDesc, DWORD dwCount)
{
    LANE* pHeld = nullptr;
    for (DWORD i = 0; i < dwCount; i++) {
        PIECE_DESC* pDesc = ppDesc[i];
        const DWORD dwBuck = pDesc->dwBuck;
        LANE* pLane = &m_pLane[LaneNo(dwBuck)];
        if (pLane != pHeld) {
            if (pHeld != nullptr) {
                pHeld->csLock.Unlock();
            }
            pLane->csLock.Lock();
            pHeld = pLane;
        }
        BUCKET& stBuck = BucketAt(dwBuck);
        pDesc->byState.store(PIECE_FREE, std::memory_order_relaxed);
        stBuck.dwHint = static_cast<DWORD>(pDesc - DescOf(stBuck.pBlock.load(std::memory_order_relaxed)));
        stBuck.dwFree++;
        pLane->dwFree.store(pLane->dwFree.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        pLane->dwUsed--;
        pLane->dwCurBuck = dwBuck;
    }
    if (pHeld != nullptr) {
        pHeld->csLock.Unlock();
    }
}

void* CMemPool::NewAlloc()
{
    if (!m_bValid) {
        return nullptr;
    }
    CACHE* pCache = MyCache();
    if (pCache != nullptr) {
        if (pCache->dwEpoch != m_dwFlushEpoch.load(std::memory_order_relaxed)) {
            pCache->dwEpoch = m_dwFlushEpoch.load(std::memory_order_relaxed);
            FlushCache(*pCache, MEMPOOL_CACHE_MAX);
        }
        const DWORD dwHeld = pCache->dwCount.load(std::memory_order_relaxed);
        if (dwHeld > 0) {
            PIECE_DESC* pDesc = pCache->apDesc[dwHeld - 1];
            pCache->dwCount.store(dwHeld - 1, std::memory_order_relaxed);
            pDesc->byState.store(PIECE_IN_USE, std::memory_order_release);
            return pDesc->pPiece + INTER_MEMPOOL_HEAD_SIZE;
        }
    }
    return AllocFromLanes();
}

/* Kept out of NewAlloc, so the cached case stays short. */
void* CMemPool::AllocFromLanes()
{
    DWORD dwOwn = MyLaneTicket() & m_dwLaneMask;
    if (!m_pLane[dwOwn].csLock.TryLock()) {
        /* Another thread works in this lane: move to a free one and stay there, so threads that
         * met in a lane spread out. */
        DWORD i = 1;
        while (i < m_dwLaneCount && !m_pLane[(dwOwn + i) & m_dwLaneMask].csLock.TryLock()) {
            i++;
        }
        if (i < m_dwLaneCount) {
            dwOwn = (dwOwn + i) & m_dwLaneMask;
            t_dwLaneTicket = (t_dwLaneTicket & ~(MEMPOOL_MAX_LANES - 1)) | dwOwn;
        } else {
            m_pLane[dwOwn].csLock.Lock();
        }
    }
    void* p = nullptr;
    {
        LANE& stOwn = m_pLane[dwOwn];
        p = stOwn.dwFree.load(std::memory_order_relaxed) > 0 ? AllocFromFree(stOwn) : AllocNewBucket(stOwn);
        stOwn.csLock.Unlock();
    }
    if (p != nullptr) {
        return p;
    }
    /* The own lane is full: free pieces of the others, then new buckets in theirs. */
    for (DWORD i = 1; i < m_dwLaneCount && p == nullptr; i++) {
        LANE& stLane = m_pLane[(dwOwn + i) & m_dwLaneMask];
        if (stLane.dwFree.load(std::memory_order_relaxed) == 0) {
            continue;
        }
        CMemSpinGuard guard(stLane.csLock);
        if (stLane.dwFree.load(std::memory_order_relaxed) > 0) {
            p = AllocFromFree(stLane);
        }
    }
    for (DWORD i = 1; i < m_dwLaneCount && p == nullptr; i++) {
        LANE& stLane = m_pLane[(dwOwn + i) & m_dwLaneMask];
        CMemSpinGuard guard(stLane.csLock);
        p = stLane.dwFree.load(std::memory_order_relaxed) > 0 ? AllocFromFree(stLane) : AllocNewBucket(stLane);
    }
    return p;
}

BOOL CMemPool::DelAlloc(DWORD dwBuckIndex, DWORD dwPieceIndex, const void* pAddr)
{
    if (!m_bValid) {
        Utils_Assert();
        return FALSE;
    }
    if (dwBuckIndex < m_dwBucketCount) {
        /* The common case without a lock: a bucket that holds a live piece is not released. */
        BUCKET& stBuck = BucketAt(dwBuckIndex);
        void* pBlock = stBuck.pBlock.load(std::memory_order_acquire);
        if (pBlock != nullptr && dwPieceIndex < stBuck.dwPieces) {
            PIECE_DESC& stDesc = DescOf(pBlock)[dwPieceIndex];
            if (stDesc.pPiece + INTER_MEMPOOL_HEAD_SIZE != pAddr) {
                /* The header names this piece but the address is not it: not ours. */
                Utils_Assert();
                return FALSE;
            }
            BYTE byState = PIECE_IN_USE;
            if (!stDesc.byState.compare_exchange_strong(byState, PIECE_CACHED, std::memory_order_acq_rel)) {
                return FALSE; /* free already, in a bucket or a cache */
            }
            CACHE* pCache = MyCache();
            if (pCache != nullptr && pCache->dwEpoch == m_dwFlushEpoch.load(std::memory_order_relaxed)) {
                const DWORD dwHeld = pCache->dwCount.load(std::memory_order_relaxed);
                if (dwHeld < m_dwCacheCap) {
                    pCache->apDesc[dwHeld] = &stDesc;
                    pCache->dwCount.store(dwHeld + 1, std::memory_order_relaxed);
                    return TRUE;
                }
            }
            FreeToCacheSlow(&stDesc);
            return TRUE;
        }
    }
    return DelAllocLocked(dwBuckIndex, dwPieceIndex, pAddr);
}

/* A cached piece whose thread has no cache of the pool yet, a full one or one to flush. */
void CMemPool::FreeToCacheSlow(PIECE_DESC* pDesc)
{
    CACHE* pCache = MyCache();
    if (pCache == nullptr) {
        pCache = AttachCache();
    }
    if (pCache == nullptr) {
        ReturnToLanes(&pDesc, 1);
        return;
    }
    if (pCache->dwEpoch != m_dwFlushEpoch.load(std::memory_order_relaxed)) {
        pCache->dwEpoch = m_dwFlushEpoch.load(std::memory_order_relaxed);
        FlushCache(*pCache, MEMPOOL_CACHE_MAX);
    }
    DWORD dwHeld = pCache->dwCount.load(std::memory_order_relaxed);
    if (dwHeld >= m_dwCacheCap) {
        FlushCache(*pCache, dwHeld - m_dwCacheCap / 2);
        dwHeld = pCache->dwCount.load(std::memory_order_relaxed);
    }
    pCache->apDesc[dwHeld] = pDesc;
    pCache->dwCount.store(dwHeld + 1, std::memory_order_relaxed);
}

/* Addresses the lock-free part could not place: checked again under the lane's lock. */
BOOL CMemPool::DelAllocLocked(DWORD dwBuckIndex, DWORD dwPieceIndex, const void* pAddr)
{
    DWORD dwCurMax = 0;
    if (dwBuckIndex < m_dwBucketCount) {
        LANE& stLane = m_pLane[LaneNo(dwBuckIndex)];
        stLane.csLock.Lock();
        if (stLane.dwBuckets > 0 && dwBuckIndex <= stLane.dwCurMaxBuck) {
            BUCKET& stBuck = BucketAt(dwBuckIndex);
            void* pBlock = stBuck.pBlock.load(std::memory_order_relaxed);
            if (pBlock == nullptr || dwPieceIndex >= stBuck.dwPieces) {
                stLane.csLock.Unlock();
                Utils_Assert();
                return FALSE;
            }
            PIECE_DESC& stDesc = DescOf(pBlock)[dwPieceIndex];
            if (stDesc.pPiece + INTER_MEMPOOL_HEAD_SIZE != pAddr) {
                /* The header names this piece but the address is not it: not ours. */
                stLane.csLock.Unlock();
                Utils_Assert();
                return FALSE;
            }
            BYTE byState = PIECE_IN_USE;
            if (!stDesc.byState.compare_exchange_strong(byState, PIECE_FREE, std::memory_order_acq_rel)) {
                stLane.csLock.Unlock();
                return FALSE;
            }
            stBuck.dwHint = dwPieceIndex;
            stBuck.dwFree++;
            stLane.dwFree.store(stLane.dwFree.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            stLane.dwUsed--;
            stLane.dwCurBuck = dwBuckIndex;
            stLane.csLock.Unlock();
            return TRUE;
        }
        dwCurMax = stLane.dwCurMaxBuck;
        stLane.csLock.Unlock();
    }
    LogModule_WriteLog(
        ENUM_LOG_LEVEL_ERR,
        "CMemPool::DelAlloc, Invalid dwBuckIndex[%d], m_dwCurMaxBuckIndex[%d], dwPieceIndex[%d], pAddr[0x%X]",
        dwBuckIndex, dwCurMax, dwPieceIndex, (unsigned)(uintptr_t)pAddr);
    Utils_Assert();
    return FALSE;
}

void CMemPool::FreeBucket(BUCKET& stBuck)
{
    free(stBuck.pBlock.load(std::memory_order_relaxed));
    stBuck.pBlock.store(nullptr, std::memory_order_relaxed);
    stBuck.pFirst = nullptr;
    stBuck.pLast = nullptr;
    stBuck.dwPieces = 0;
    stBuck.dwFree = 0;
    stBuck.dwHint = 0;
}

void CMemPool::ReleaseIdleBuckets()
{
    if (!m_bValid) {
        return;
    }
    /* The caller's own cache goes back now, the other threads' on their next use of the pool. */
    m_dwFlushEpoch.fetch_add(1, std::memory_order_relaxed);
    CACHE* pCache = MyCache();
    if (pCache != nullptr) {
        pCache->dwEpoch = m_dwFlushEpoch.load(std::memory_order_relaxed);
        FlushCache(*pCache, MEMPOOL_CACHE_MAX);
    }
    for (DWORD l = 0; l < m_dwLaneCount; l++) {
        LANE& stLane = m_pLane[l];
        CMemSpinGuard guard(stLane.csLock);
        if (stLane.dwBuckets == 0) {
            continue;
        }
        DWORD dwMax = 0;
        DWORD dwBest = 0;
        DWORD dwBestFree = 0;
        BOOL bAny = FALSE;
        for (DWORD s = l; s <= stLane.dwCurMaxBuck; s += m_dwLaneCount) {
            BUCKET& stBuck = BucketAt(s);
            if (stBuck.pBlock.load(std::memory_order_relaxed) == nullptr) {
                continue;
            }
            if (stBuck.dwFree == stBuck.dwPieces) {
                stLane.dwFree.store(stLane.dwFree.load(std::memory_order_relaxed) - stBuck.dwPieces,
                                    std::memory_order_relaxed);
                stLane.dwCreated -= stBuck.dwPieces;
                stLane.dwBuckets--;
                FreeBucket(stBuck);
                if (s < stLane.dwEmptyHint) {
                    stLane.dwEmptyHint = s;
                }
                continue;
            }
            bAny = TRUE;
            dwMax = s;
            if (stBuck.dwFree > dwBestFree) {
                dwBestFree = stBuck.dwFree;
                dwBest = s;
            }
        }
        if (!bAny) {
            stLane.dwCurMaxBuck = l;
            stLane.dwCurBuck = l;
        } else {
            stLane.dwCurMaxBuck = dwMax;
            if (dwBestFree > 0) {
                stLane.dwCurBuck = dwBest;
            } else if (stLane.dwCurBuck > dwMax ||
                       BucketAt(stLane.dwCurBuck).pBlock.load(std::memory_order_relaxed) == nullptr) {
                stLane.dwCurBuck = dwMax;
            }
        }
    }
}

void CMemPool::GetStatistic(INTER_MEMPOOL_STAT* pStat) const
{
    if (pStat == nullptr) {
        return;
    }
    memset(pStat, 0, sizeof(*pStat));
    pStat->dwBucketCount = m_dwBucketCount;
    pStat->dwPieceSize = m_dwPieceSize;
    pStat->dwLaneCount = m_dwLaneCount;
    if (!m_bValid) {
        return;
    }
    for (DWORD l = 0; l < m_dwLaneCount; l++) {
        LANE& stLane = m_pLane[l];
        CMemSpinGuard guard(stLane.csLock);
        pStat->dwFreeCount += stLane.dwFree.load(std::memory_order_relaxed);
        pStat->dwCreateCount += stLane.dwCreated;
        pStat->dwActualUsed += stLane.dwUsed;
        pStat->dwAllocFromSysCount += stLane.dwBuckets;
        if (stLane.dwBuckets > 0 && stLane.dwCurMaxBuck > pStat->dwCurMaxBuckIndex) {
            pStat->dwCurMaxBuckIndex = stLane.dwCurMaxBuck;
        }
    }
    DWORD dwCached = 0;
    {
        VDL_Guard guard(&CacheRegistryLock());
        for (const CACHE* p = m_pCacheHead; p != nullptr; p = p->pNext) {
            dwCached += p->dwCount.load(std::memory_order_relaxed);
        }
    }
    /* Cached pieces are taken from their buckets but free for callers. */
    pStat->dwCachedCount = dwCached;
    pStat->dwFreeCount += dwCached;
    pStat->dwActualUsed = pStat->dwActualUsed > dwCached ? pStat->dwActualUsed - dwCached : 0;
}

} // namespace Marlo
