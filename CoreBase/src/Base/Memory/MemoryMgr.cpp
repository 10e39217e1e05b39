/*
 * Hands out memory blocks either from up to INTER_MEMORYMGR_POOL_NUM fixed-size pools or, when
 * pooling is switched off, straight from the heap. A pool is created first, and the index returned
 * for it is what later allocations name. Freeing needs only the address, because a header in front
 * of the block says which pool, bucket and piece it came from. Creating, releasing and trimming
 * pools is serialised by m_csLock, while allocating and freeing only read the atomic pool
 * pointers. The aligned calls sit on top: they round a size up to a class, zero the block and send
 * oversized requests to the heap.
 */
#include "MemoryMgr.h"

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"
#include "Utils_Assert.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace Marlo {

/* The header of a CoreBase_NewAlignMem block above the largest class, which comes from the heap:
 * no pool has this index. */
static const DWORD ALIGNMEM_HEAP_POOL = 0xFFFFFFFFu;

// Copies the header out with memcpy, so the bytes in front of the block need no particular
// alignment. TRUE means the stored check matches the three indexes; only then may a caller act on
// them. The bytes must be readable, so this is not for blocks made with pooling off, which have no
// header.
static inline BOOL ReadHead(const void* pAddr, INTER_MEMPOOL_PIECE_HEAD* pHead)
{
    memcpy(pHead, static_cast<const BYTE*>(pAddr) - INTER_MEMPOOL_HEAD_SIZE, sizeof(*pHead));
    return pHead->dwCheck == MemPool_HeadCheck(pHead->dwPoolIndex, pHead->dwBuckIndex, pHead->dwPieceIndex);
}

CMemoryMgr::CMemoryMgr(BOOL bUseMemPool)
    : m_bValid(FALSE), m_bUseMemPool(bUseMemPool ? TRUE : FALSE), m_pMemPool(nullptr), m_pSlot(nullptr),
      m_dwTotalMemPoolCount(INTER_MEMORYMGR_POOL_NUM)
{
    // Both tables come from malloc rather than from a pool, since no pool exists yet.
    m_pSlot = static_cast<SLOT_INFO*>(NewFromSys(sizeof(SLOT_INFO) * m_dwTotalMemPoolCount));
    void* pArray = NewFromSys(sizeof(std::atomic<CMemPool*>) * m_dwTotalMemPoolCount);
    if (m_pSlot == nullptr || pArray == nullptr) {
        DelFromSys(m_pSlot);
        m_pSlot = nullptr;
        DelFromSys(pArray);
        return;
    }
    memset(static_cast<void*>(m_pSlot), 0, sizeof(SLOT_INFO) * m_dwTotalMemPoolCount);
    m_pMemPool = static_cast<std::atomic<CMemPool*>*>(pArray);
    for (DWORD i = 0; i < m_dwTotalMemPoolCount; i++) {
        // The array is raw malloc memory, so each atomic has to be constructed in place before its
        // first load or store.
        new (&m_pMemPool[i]) std::atomic<CMemPool*>(nullptr);
    }
    // Set last: if either table is missing, the early return leaves the manager invalid and the
    // pool calls refuse to work.
    m_bValid = TRUE;
}

CMemoryMgr::~CMemoryMgr()
{
    std::lock_guard<std::mutex> guard(m_csLock);
    m_bValid = FALSE;
    DelFromSys(m_pSlot);
    m_pSlot = nullptr;
    if (m_pMemPool != nullptr) {
        for (DWORD i = 0; i < m_dwTotalMemPoolCount; i++) {
            delete m_pMemPool[i].exchange(nullptr);
        }
        DelFromSys(m_pMemPool);
        m_pMemPool = nullptr;
    }
}

void* CMemoryMgr::NewFromSys(size_t nSize)
{
    // malloc(0) may legally return null, so one byte is asked for instead and null here always
    // means failure.
    void* p = malloc(nSize != 0 ? nSize : 1);
    if (p == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return p;
}

void CMemoryMgr::DelFromSys(void* pAddr)
{
    if (pAddr == nullptr) {
        Utils_Assert();
        return;
    }
    free(pAddr);
}

// Takes the first free slot and builds a pool from its parameters; the slot number is the pool
// index. Zero counts in pParam are replaced by the defaults, and the index is written back, so the
// caller's structure changes. Returns -1 when pooling is off or every slot is taken. An index can
// also come back without a pool, in which case *ppMemPool is null.
int CMemoryMgr::AllocMemoryPoolByIndex(INTER_MEMPOOL_PARAM* pParam, CMemPool** ppMemPool)
{
    if (!m_bUseMemPool || pParam == nullptr || !m_bValid) {
        return -1;
    }
    if (pParam->dwBucketMemberNum == 0) {
        pParam->dwBucketMemberNum = INTER_MEMPOOL_DEFAULT_BUCKET_MEMBER_NUM;
    }
    if (pParam->dwMaxMemberNum == 0) {
        pParam->dwMaxMemberNum = INTER_MEMPOOL_DEFAULT_MAX_MEMBER_NUM;
    }
    std::lock_guard<std::mutex> guard(m_csLock);
    DWORD dwIndex = 0;
    while (dwIndex < m_dwTotalMemPoolCount && m_pSlot[dwIndex].bInUse) {
        dwIndex++;
    }
    if (dwIndex >= m_dwTotalMemPoolCount) {
        return -1;
    }
    m_pSlot[dwIndex].bInUse = TRUE;
    // Written before the copy on the next line, so that the slot and the pool built from it both
    // carry the index.
    pParam->iMemPoolIndex = static_cast<LONG>(dwIndex);
    m_pSlot[dwIndex].stParam = *pParam;

    CMemPool* pPool = new (std::nothrow) CMemPool(m_pSlot[dwIndex].stParam);
    if (pPool != nullptr && !pPool->IsValid()) {
        delete pPool;
        pPool = nullptr;
    }
    if (pPool == nullptr) {
        /* The slot stays taken without a pool; NewMemory on it reports the missing pool. */
        Utils_Assert();
    }
    // The release store pairs with the acquire loads in NewMemory and DelMemory: a thread that
    // sees the pointer without taking the lock also sees a fully built pool.
    m_pMemPool[dwIndex].store(pPool, std::memory_order_release);
    LogModule_WriteLog(
        ENUM_LOG_LEVEL_DBG,
        "CMemoryMgr::AllocMemoryPoolByIndex, CMemoryMgr[0x%X], iMemPoolIndex[%d], MemPool[0x%X], dwMaxMemberSize[%d]",
        (unsigned)(uintptr_t)this, (int)dwIndex, (unsigned)(uintptr_t)pPool, pParam->dwMaxMemberSize);
    if (ppMemPool != nullptr) {
        *ppMemPool = pPool;
    }
    return static_cast<int>(dwIndex);
}

// Frees the slot for reuse and deletes its pool. A later AllocMemoryPoolByIndex can return the
// same index for a different pool, so callers must drop the index once this returns. With pooling
// off there is nothing to release and that counts as success.
BOOL CMemoryMgr::ReleaseMemoryPool(int iMemPoolIndex)
{
    if (!m_bUseMemPool) {
        return TRUE;
    }
    if (iMemPoolIndex < 0 || static_cast<DWORD>(iMemPoolIndex) >= m_dwTotalMemPoolCount) {
        LogModule_WriteLog(ENUM_LOG_LEVEL_ERR,
                           "CMemoryMgr::ReleaseMemoryPool, Invalid iMemPoolIndex[%d], m_dwTotalMemPoolCount[%d]",
                           iMemPoolIndex, m_dwTotalMemPoolCount);
        Utils_Assert();
        return FALSE;
    }
    LogModule_WriteTagLog(12, "CMemoryMgr::CreateMemoryPool, iMemPoolIndex[%d]", iMemPoolIndex);
    if (!m_bValid) {
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(m_csLock);
    if (!m_pSlot[iMemPoolIndex].bInUse) {
        Utils_Assert();
    }
    memset(&m_pSlot[iMemPoolIndex], 0, sizeof(m_pSlot[iMemPoolIndex]));
    delete m_pMemPool[iMemPoolIndex].exchange(nullptr, std::memory_order_acq_rel);
    return TRUE;
}

CMemPool* CMemoryMgr::GetMemPool(int iMemPoolIndex) const
{
    if (m_pMemPool == nullptr || iMemPoolIndex < 0 || static_cast<DWORD>(iMemPoolIndex) >= m_dwTotalMemPoolCount) {
        return nullptr;
    }
    return m_pMemPool[iMemPoolIndex].load(std::memory_order_acquire);
}

// With pooling off the index is ignored, which is why the -1 from AllocMemoryPoolByIndex does no
// harm there.
void* CMemoryMgr::NewMemory(DWORD dwNeedSize, int iMemPoolIndex)
{
    if (!m_bUseMemPool) {
        return NewFromSys(dwNeedSize);
    }
    if (!m_bValid || m_pMemPool == nullptr) {
        LogModule_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemoryMgr::NewMemory, CheckResource Failed or m_pMemPool[0x%X]==NULL",
                           (unsigned)(uintptr_t)m_pMemPool);
        Utils_Assert();
        return nullptr;
    }
    if (iMemPoolIndex < 0 || static_cast<DWORD>(iMemPoolIndex) >= m_dwTotalMemPoolCount) {
        LogModule_WriteLog(ENUM_LOG_LEVEL_ERR,
                           "CMemoryMgr::NewMemory, Invalid Param, iMemPoolIndex[%d], m_dwTotalPoolNum[0x%X]",
                           iMemPoolIndex, m_dwTotalMemPoolCount);
        Utils_Assert();
        return nullptr;
    }
    CMemPool* pPool = m_pMemPool[iMemPoolIndex].load(std::memory_order_acquire);
    if (pPool == nullptr) {
        LogModule_WriteLog(ENUM_LOG_LEVEL_ERR,
                           "CMemoryMgr::NewMemory, AllocMemoryPoolByIndex Failed, dwNeedSize[%d], iMemPoolIndex[0x%X]",
                           dwNeedSize, iMemPoolIndex);
        Utils_Assert();
        return nullptr;
    }
    // Pieces have one fixed size, so a request equal to the maximum member size passes and one
    // byte more is refused; it does not fall back to the heap.
    if (dwNeedSize > pPool->GetMaxMemberSize()) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        LogModule_WriteLog(ENUM_LOG_LEVEL_ERR,
                           "CMemoryMgr::NewMemory, CheckAllocSize Failed, dwNeedSize[%d], iMemPoolIndex[0x%X]",
                           dwNeedSize, iMemPoolIndex);
        Utils_Assert();
        return nullptr;
    }
    void* p = pPool->NewAlloc();
    if (p == nullptr) {
        LogModule_WriteLog(ENUM_LOG_LEVEL_ERR,
                           "CMemoryMgr::NewMemory, NewAlloc Failed, iMemPoolIndex[%d], m_pMemPool[0x%X]", iMemPoolIndex,
                           (unsigned)(uintptr_t)pPool);
        Utils_Assert();
    }
    return p;
}

BOOL CMemoryMgr::DelMemory(const void* pAddr)
{
    if (!m_bUseMemPool) {
        if (pAddr == nullptr) {
            Utils_Assert();
            return FALSE;
        }
        DelFromSys(const_cast<void*>(pAddr));
        return TRUE;
    }
    if (pAddr != nullptr && m_pMemPool != nullptr) {
        INTER_MEMPOOL_PIECE_HEAD stHead;
        // A heap block from NewAlignMem also passes the header check, but its index 0xFFFFFFFF is
        // not below the pool count. Such a block must go through DelAlignMem.
        if (ReadHead(pAddr, &stHead) && stHead.dwPoolIndex < m_dwTotalMemPoolCount) {
            CMemPool* pPool = m_pMemPool[stHead.dwPoolIndex].load(std::memory_order_acquire);
            if (pPool != nullptr) {
                return pPool->DelAlloc(stHead.dwBuckIndex, stHead.dwPieceIndex, pAddr);
            }
        }
    }
    Utils_Assert();
    return FALSE;
}

void CMemoryMgr::ReleaseIdleMemeoryPool(BOOL bTimer)
{
    (void)bTimer;
    if (!m_bUseMemPool || !m_bValid) {
        return;
    }
    // Holding the lock keeps ReleaseMemoryPool from deleting a pool while it is being trimmed.
    std::lock_guard<std::mutex> guard(m_csLock);
    for (DWORD i = 0; i < m_dwTotalMemPoolCount; i++) {
        CMemPool* pPool = m_pMemPool[i].load(std::memory_order_acquire);
        if (pPool == nullptr) {
            continue;
        }
        pPool->ReleaseIdleBuckets();
        LogModule_WriteTagLog(12, "[0x%X]CMemPool::PrintStatistic, MemPoolIndex[%d]", (unsigned)(uintptr_t)pPool,
                              (int)i);
    }
}

// Doubles the smallest size until it holds dwSize. INTER_ALIGNMEM_MIN_SIZE itself gives class 0,
// one byte more gives class 1, and one byte more than twice the minimum gives class 2. Above
// INTER_ALIGNMEM_MAX_SIZE the result is -1.
int CMemoryMgr::GetAlignClass(DWORD dwSize)
{
    if (dwSize > INTER_ALIGNMEM_MAX_SIZE) {
        return -1;
    }
    int iClass = 0;
    while ((INTER_ALIGNMEM_MIN_SIZE << iClass) < dwSize) {
        iClass++;
    }
    return iClass;
}

void* CMemoryMgr::NewAlignMem(DWORD dwSize, DWORD* pdwRealSize, const int aiClassPool[INTER_ALIGNMEM_CLASS_NUM])
{
    if (dwSize == 0) {
        return nullptr;
    }
    if (!m_bUseMemPool) {
        void* p = NewFromSys(dwSize);
        if (p == nullptr) {
            return nullptr;
        }
        memset(p, 0, dwSize);
        if (pdwRealSize != nullptr) {
            *pdwRealSize = dwSize;
        }
        return p;
    }
    const int iClass = GetAlignClass(dwSize);
    if (iClass < 0) {
        BYTE* pBase = static_cast<BYTE*>(NewFromSys(static_cast<size_t>(dwSize) + INTER_MEMPOOL_HEAD_SIZE));
        if (pBase == nullptr) {
            return nullptr;
        }
        // The requested size is stored in the bucket field, where it takes part in the check;
        // DelAlignMem looks only at the pool index.
        INTER_MEMPOOL_PIECE_HEAD stHead = {ALIGNMEM_HEAP_POOL, dwSize, 0,
                                           MemPool_HeadCheck(ALIGNMEM_HEAP_POOL, dwSize, 0)};
        memcpy(pBase, &stHead, sizeof(stHead));
        memset(pBase + INTER_MEMPOOL_HEAD_SIZE, 0, dwSize);
        if (pdwRealSize != nullptr) {
            *pdwRealSize = dwSize;
        }
        return pBase + INTER_MEMPOOL_HEAD_SIZE;
    }
    // Without a class table the index is -1, which NewMemory rejects.
    void* p = NewMemory(dwSize, aiClassPool != nullptr ? aiClassPool[iClass] : -1);
    if (p == nullptr) {
        return nullptr;
    }
    const DWORD dwClassSize = GetAlignClassSize(iClass);
    // Clears the whole class, not just dwSize bytes, because the caller is told it may use all of
    // it. The pool in aiClassPool[iClass] must therefore have pieces of at least the class size.
    memset(p, 0, dwClassSize);
    if (pdwRealSize != nullptr) {
        *pdwRealSize = dwClassSize;
    }
    return p;
}

BOOL CMemoryMgr::DelAlignMem(const void* pBlock)
{
    if (pBlock == nullptr) {
        Utils_Assert();
        return FALSE;
    }
    if (m_bUseMemPool) {
        INTER_MEMPOOL_PIECE_HEAD stHead;
        if (ReadHead(pBlock, &stHead) && stHead.dwPoolIndex == ALIGNMEM_HEAP_POOL) {
            // malloc returned the start of the header, so that address and not the block's own
            // must go to free.
            DelFromSys(const_cast<BYTE*>(static_cast<const BYTE*>(pBlock)) - INTER_MEMPOOL_HEAD_SIZE);
            return TRUE;
        }
    }
    return DelMemory(pBlock);
}

} // namespace Marlo
