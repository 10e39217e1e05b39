/* The memory manager: a table of 2048 pool slots; pools are made and released by index, pieces are
 * taken by pool index and given back by address. With memory pools switched off every operation
 * falls back to the heap or does nothing. */
#ifndef COREBASE_MEMORYMGR_H
#define COREBASE_MEMORYMGR_H

#include "MemPool.h"

#define INTER_MEMORYMGR_POOL_NUM 2048

/* The power-of-two size classes of CoreBase_NewAlignMem: 32 bytes to 2 MB. */
#define INTER_ALIGNMEM_CLASS_NUM 17
#define INTER_ALIGNMEM_MIN_SIZE 32u
#define INTER_ALIGNMEM_MAX_SIZE 2097152u

#ifdef __cplusplus
#include <atomic>
#include <mutex>

namespace Marlo {

class CMemoryMgr {
public:
    /* bUseMemPool FALSE: pools switched off (heap blocks, no pools). */
    explicit CMemoryMgr(BOOL bUseMemPool = TRUE);
    virtual ~CMemoryMgr();
    CMemoryMgr(const CMemoryMgr&) = delete;
    CMemoryMgr& operator=(const CMemoryMgr&) = delete;

    BOOL IsValid() const { return m_bValid; }
    BOOL IsUseMemPool() const { return m_bUseMemPool; }
    DWORD GetTotalMemPoolCount() const { return m_dwTotalMemPoolCount; }

    /* Zero pieces per bucket and zero maximum get their defaults, written back into pParam; the
     * index of the new pool, or -1. */
    int AllocMemoryPoolByIndex(INTER_MEMPOOL_PARAM* pParam, CMemPool** ppMemPool);
    BOOL ReleaseMemoryPool(int iMemPoolIndex);
    void* NewMemory(DWORD dwNeedSize, int iMemPoolIndex);
    BOOL DelMemory(const void* pAddr);
    void ReleaseIdleMemeoryPool(BOOL bTimer);
    /* The pool in a slot (null when none); for statistics. */
    CMemPool* GetMemPool(int iMemPoolIndex) const;

    /* A heap block (null with last error 41) and its release. */
    static void* NewFromSys(size_t nSize);
    static void DelFromSys(void* pAddr);

    /* Blocks of CoreBase_NewAlignMem: aiClassPool holds the pool index of each size class. A zeroed
     * block of at least dwSize bytes (its usable size through pdwRealSize), or null. */
    void* NewAlignMem(DWORD dwSize, DWORD* pdwRealSize, const int aiClassPool[INTER_ALIGNMEM_CLASS_NUM]);
    BOOL DelAlignMem(const void* pBlock);
    /* The size class of a request (-1 above 2 MB) and the size of a class. */
    static int GetAlignClass(DWORD dwSize);
    static DWORD GetAlignClassSize(int iClass) { return INTER_ALIGNMEM_MIN_SIZE << iClass; }

private:
    struct SLOT_INFO {
        BOOL bInUse;
        INTER_MEMPOOL_PARAM stParam;
    };

    BOOL m_bValid;
    BOOL m_bUseMemPool;
    std::mutex m_csLock;
    std::atomic<CMemPool*>* m_pMemPool;
    SLOT_INFO* m_pSlot;
    DWORD m_dwTotalMemPoolCount;
};

} // namespace Marlo
#endif /* __cplusplus */

#endif
