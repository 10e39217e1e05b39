#include "MemPool.h"

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"
#include "Utils_Assert.h"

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

struct CMemPool::PIECE_DESC {
    BYTE* pPiece; /* the piece header; the caller's address is behind it */
    BYTE byInUse;
    BYTE byRes[7];
};
static_assert(sizeof(void*) != 8 || sizeof(CMemPool::PIECE_DESC) == 16, "piece descriptor");

struct CMemPool::BUCKET {
    BYTE* pFirst;
    BYTE* pLast;
    void* pBlock; /* null: slot empty */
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
      m_nLastBucketBytes(0), m_dwLaneCount(1), m_dwLaneMask(0), m_dwLaneShift(0), m_dwSlotsPerLane(0)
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
    for (DWORD i = 0; i < m_dwLaneCount; i++) {
        m_pLane[i].dwCurMaxBuck = i;
        m_pLane[i].dwCurBuck = i;
        m_pLane[i].dwEmptyHint = i;
    }
    m_bValid = TRUE;
}

CMemPool::~CMemPool()
{
    if (m_pBucket != nullptr) {
        for (DWORD l = 0; l < m_dwLaneCount; l++) {
            m_pLane[l].csLock.Lock();
        }
        for (DWORD i = 0; i < m_dwBucketCount; i++) {
            free(BucketAt(i).pBlock);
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
        if (stBuck.pBlock != nullptr && stBuck.dwFree > 0) {
            PIECE_DESC* pDesc = DescOf(stBuck.pBlock);
            DWORD dwPiece = stBuck.dwHint;
            for (DWORD n = 0; n < stBuck.dwPieces; n++) {
                if (!pDesc[dwPiece].byInUse) {
                    pDesc[dwPiece].byInUse = 1;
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
    while (dwSlot < m_dwBucketCount && BucketAt(dwSlot).pBlock != nullptr) {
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
        pDesc[i].pPiece = pPiece;
        pDesc[i].byInUse = 0;
        memset(pDesc[i].byRes, 0, sizeof(pDesc[i].byRes));
    }
    pDesc[0].byInUse = 1;

    BUCKET& stBuck = BucketAt(dwSlot);
    stBuck.pFirst = pPiece0;
    stBuck.pLast = pPiece0 + static_cast<size_t>(dwPieces - 1) * m_dwPieceSize;
    stBuck.pBlock = pBlock;
    stBuck.dwPieces = dwPieces;
    stBuck.dwFree = dwPieces - 1;
    stBuck.dwHint = dwPieces > 1 ? 1 : 0;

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

void* CMemPool::NewAlloc()
{
    if (!m_bValid) {
        return nullptr;
    }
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
    DWORD dwCurMax = 0;
    if (dwBuckIndex < m_dwBucketCount) {
        LANE& stLane = m_pLane[LaneNo(dwBuckIndex)];
        stLane.csLock.Lock();
        if (stLane.dwBuckets > 0 && dwBuckIndex <= stLane.dwCurMaxBuck) {
            BUCKET& stBuck = BucketAt(dwBuckIndex);
            if (stBuck.pBlock == nullptr || dwPieceIndex >= stBuck.dwPieces) {
                stLane.csLock.Unlock();
                Utils_Assert();
                return FALSE;
            }
            PIECE_DESC& stDesc = DescOf(stBuck.pBlock)[dwPieceIndex];
            if (stDesc.pPiece + INTER_MEMPOOL_HEAD_SIZE != pAddr) {
                /* The header names this piece but the address is not it: not ours. */
                stLane.csLock.Unlock();
                Utils_Assert();
                return FALSE;
            }
            if (!stDesc.byInUse) {
                stLane.csLock.Unlock();
                return FALSE;
            }
            stDesc.byInUse = 0;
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
    free(stBuck.pBlock);
    memset(&stBuck, 0, sizeof(stBuck));
}

void CMemPool::ReleaseIdleBuckets()
{
    if (!m_bValid) {
        return;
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
            if (stBuck.pBlock == nullptr) {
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
            } else if (stLane.dwCurBuck > dwMax || BucketAt(stLane.dwCurBuck).pBlock == nullptr) {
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
}

} // namespace Marlo
