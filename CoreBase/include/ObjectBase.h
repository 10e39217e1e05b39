/* Base of every long-lived object: made only through the allocation that takes a memory-pool index,
 * which attaches the private part before the constructor runs; deleting gives both blocks back
 * where they came from. */
#ifndef OBJECT_BASE_H
#define OBJECT_BASE_H

#include "ObjectBasePrivate.h"

#include <cstddef>

namespace Marlo {

class CObjectBase {
public:
    CObjectBase();
    virtual ~CObjectBase();
    CObjectBase(const CObjectBase&) = delete;
    CObjectBase& operator=(const CObjectBase&) = delete;

    /* A block for the object with its private part attached, or null (the constructor does not run). */
    static void* operator new(size_t uSize, int iMemPoolIndex) noexcept;
    /* Refused: objects of this family are made with a pool index. */
    static void* operator new(size_t uSize) noexcept;
    static void operator delete(void* pBlock) noexcept;
    /* Only when a constructor threw after the pool-aware allocation. */
    static void operator delete(void* pBlock, int iMemPoolIndex) noexcept;

    /* The private part attached to this object, null when it was lost. */
    CObjectBasePrivate* GetObjectPrivate() const;

    /* The private part attached to the block of an object made by the allocation above (the
     * address of the complete object), and its replacement. */
    static CObjectBasePrivate* GetBlockPrivate(const void* pObject);
    static void SetBlockPrivate(void* pObject, CObjectBasePrivate* pPrivate);
};

} // namespace Marlo

#endif
