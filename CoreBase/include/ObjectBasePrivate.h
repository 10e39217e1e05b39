/* Base of the private parts: knows where its own block came from, and where the block of the object
 * it belongs to came from. */
#ifndef OBJECT_BASE_PRIVATE_H
#define OBJECT_BASE_PRIVATE_H

#include "VDL_Types.h"

#include <cstddef>

namespace Marlo {

class CObjectBasePrivate {
public:
    CObjectBasePrivate();
    virtual ~CObjectBasePrivate();
    CObjectBasePrivate(const CObjectBasePrivate&) = delete;
    CObjectBasePrivate& operator=(const CObjectBasePrivate&) = delete;

    /* A block from memory pool iMemPoolIndex (the heap when < 0), or null. */
    static void* operator new(size_t uSize, int iMemPoolIndex) noexcept;
    /* Refused: private parts are made with a pool index. */
    static void* operator new(size_t uSize) noexcept;
    static void operator delete(void* pBlock) noexcept;
    /* Only when a constructor threw after the pool-aware allocation. */
    static void operator delete(void* pBlock, int iMemPoolIndex) noexcept;

    /* 1 when this part's own block came from a memory pool. */
    int32_t GetSelfFromPool() const;

    /* 1 when the owning object's block came from a memory pool (set by the object's allocation). */
    int32_t m_iOwnerFromPool;
};

} // namespace Marlo

#endif
