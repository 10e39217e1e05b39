/*
 * Puts each object behind a 16-byte head that points to its private part and carries a magic
 * number. operator new takes a pool index and builds block, private part and head; operator delete
 * steps back from the object to the head and releases them. The lookups check the magic before
 * they use the pointer.
 */
#include "ObjectBase.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "ObjectBlock.h"
#include "Utils_Assert.h"

namespace Marlo {

namespace {
OBJECT_BLOCK_HEAD* HeadOf(const void* pObject)
{
    return reinterpret_cast<OBJECT_BLOCK_HEAD*>(const_cast<char*>(static_cast<const char*>(pObject)) -
                                                sizeof(OBJECT_BLOCK_HEAD));
}

/* Releases the private part and the block; a block without its private part is left alone. */
void FreeObjectBlock(void* pObject)
{
    OBJECT_BLOCK_HEAD* pHead = HeadOf(pObject);
    CObjectBasePrivate* pPrivate = pHead->dwMagic == OBJECT_BLOCK_MAGIC ? pHead->pPrivate : nullptr;
    if (pPrivate == nullptr) {
        Utils_Assert();
        return;
    }
    // Read now, because the flag lies in the private part that is deleted next.
    BOOL bFromPool = pPrivate->m_iOwnerFromPool ? TRUE : FALSE;
    delete pPrivate;
    pHead->pPrivate = nullptr;
    pHead->dwMagic = 0;
    ObjectBlockDelete(pHead, bFromPool);
}
} // namespace

CObjectBase::CObjectBase() {}

CObjectBase::~CObjectBase() {}

void* CObjectBase::operator new(size_t uSize, int iMemPoolIndex) noexcept
{
    BOOL bFromPool = FALSE;
    void* pBlock = ObjectBlockNew(iMemPoolIndex, sizeof(OBJECT_BLOCK_HEAD) + uSize, &bFromPool);
    if (pBlock == nullptr) {
        return nullptr;
    }
    // The private part follows the object: a pool if the object came from one, the heap (-1) if
    // not.
    int iPrivatePool = bFromPool ? GetCoreGlobalCtrl()->GetObjPrivatePoolIndex() : -1;
    CObjectBasePrivate* pPrivate = new (iPrivatePool) CObjectBasePrivate();
    if (pPrivate == nullptr) {
        ObjectBlockDelete(pBlock, bFromPool);
        return nullptr;
    }
    pPrivate->m_iOwnerFromPool = bFromPool ? 1 : 0;
    OBJECT_BLOCK_HEAD* pHead = static_cast<OBJECT_BLOCK_HEAD*>(pBlock);
    pHead->pPrivate = pPrivate;
    pHead->dwMagic = OBJECT_BLOCK_MAGIC;
    pHead->iRes = 0;
    return pHead + 1;
}

// The form without a pool index is refused; being noexcept, its null makes the new expression
// yield null without running the constructor.
void* CObjectBase::operator new(size_t uSize) noexcept
{
    (void)uSize;
    Utils_Assert();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Can't get memory user this function.");
    return nullptr;
}

void CObjectBase::operator delete(void* pBlock) noexcept
{
    if (pBlock != nullptr) {
        FreeObjectBlock(pBlock);
    }
}

void CObjectBase::operator delete(void* pBlock, int iMemPoolIndex) noexcept
{
    (void)iMemPoolIndex;
    Utils_Assert();
    if (pBlock != nullptr) {
        FreeObjectBlock(pBlock);
    }
}

CObjectBasePrivate* CObjectBase::GetObjectPrivate() const
{
    // The cast gives the start of the complete object. With several bases, this may lie further
    // in, and stepping back 16 bytes from there would miss the head.
    return GetBlockPrivate(dynamic_cast<const void*>(this));
}

CObjectBasePrivate* CObjectBase::GetBlockPrivate(const void* pObject)
{
    if (pObject == nullptr) {
        return nullptr;
    }
    OBJECT_BLOCK_HEAD* pHead = HeadOf(pObject);
    return pHead->dwMagic == OBJECT_BLOCK_MAGIC ? pHead->pPrivate : nullptr;
}

// The former private part is not deleted, so the caller has to keep track of it.
void CObjectBase::SetBlockPrivate(void* pObject, CObjectBasePrivate* pPrivate)
{
    if (pObject != nullptr && HeadOf(pObject)->dwMagic == OBJECT_BLOCK_MAGIC) {
        HeadOf(pObject)->pPrivate = pPrivate;
    }
}

} // namespace Marlo
