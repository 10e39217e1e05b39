/*
 * Allocates private parts behind a 16-byte head of their own, which records whether this block
 * came from a pool. That is kept apart from m_iOwnerFromPool, which tells the same about the
 * owning object; the two differ when the owner fits its pool but the private part has to go to the
 * heap.
 */
#include "ObjectBasePrivate.h"

#include "ObjectBlock.h"
#include "Utils_Assert.h"

namespace Marlo {

namespace {
PRIVATE_BLOCK_HEAD* HeadOf(const void* pPart)
{
    return reinterpret_cast<PRIVATE_BLOCK_HEAD*>(const_cast<char*>(static_cast<const char*>(pPart)) -
                                                 sizeof(PRIVATE_BLOCK_HEAD));
}

void FreePrivateBlock(void* pPart)
{
    PRIVATE_BLOCK_HEAD* pHead = HeadOf(pPart);
    if (pHead->dwMagic != PRIVATE_BLOCK_MAGIC) {
        Utils_Assert();
        return;
    }
    BOOL bFromPool = pHead->iSelfFromPool ? TRUE : FALSE;
    pHead->dwMagic = 0;
    ObjectBlockDelete(pHead, bFromPool);
}
} // namespace

CObjectBasePrivate::CObjectBasePrivate() : m_iOwnerFromPool(0) {}

CObjectBasePrivate::~CObjectBasePrivate() {}

void* CObjectBasePrivate::operator new(size_t uSize, int iMemPoolIndex) noexcept
{
    BOOL bFromPool = FALSE;
    void* pBlock = ObjectBlockNew(iMemPoolIndex, sizeof(PRIVATE_BLOCK_HEAD) + uSize, &bFromPool);
    if (pBlock == nullptr) {
        return nullptr;
    }
    PRIVATE_BLOCK_HEAD* pHead = static_cast<PRIVATE_BLOCK_HEAD*>(pBlock);
    pHead->iSelfFromPool = bFromPool ? 1 : 0;
    pHead->dwMagic = PRIVATE_BLOCK_MAGIC;
    pHead->i64Res = 0;
    return pHead + 1;
}

void* CObjectBasePrivate::operator new(size_t uSize) noexcept
{
    (void)uSize;
    Utils_Assert();
    return nullptr;
}

void CObjectBasePrivate::operator delete(void* pBlock) noexcept
{
    if (pBlock != nullptr) {
        FreePrivateBlock(pBlock);
    }
}

// Called by the language when a constructor throws after new with a pool index; the head says
// where the block belongs, so the index is not needed.
void CObjectBasePrivate::operator delete(void* pBlock, int iMemPoolIndex) noexcept
{
    (void)iMemPoolIndex;
    if (pBlock != nullptr) {
        FreePrivateBlock(pBlock);
    }
}

// Steps back from this directly, so the object must start right behind its head.
int32_t CObjectBasePrivate::GetSelfFromPool() const
{
    return HeadOf(this)->iSelfFromPool;
}

} // namespace Marlo
