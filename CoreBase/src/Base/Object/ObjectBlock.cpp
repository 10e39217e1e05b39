#include "ObjectBlock.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "MemoryMgr.h"
#include "Utils_Assert.h"

#include <cstdint>

namespace Marlo {

void* ObjectBlockNew(int iMemPoolIndex, size_t uSize, BOOL* pbFromPool)
{
    *pbFromPool = FALSE;
    if (uSize > UINT32_MAX) {
        return nullptr;
    }
    if (iMemPoolIndex >= 0) {
        CMemoryMgr* pMgr = GetMemoryMgr();
        if (pMgr == nullptr) {
            return nullptr;
        }
        /* An object larger than the pieces of its pool (the pool table gives sizes, the block adds
         * its head) takes the heap instead of failing. */
        CMemPool* pPool = pMgr->GetMemPool(iMemPoolIndex);
        if (!pMgr->IsUseMemPool() || pPool == nullptr || uSize <= pPool->GetMaxMemberSize()) {
            void* pBlock = pMgr->NewMemory(static_cast<DWORD>(uSize), iMemPoolIndex);
            *pbFromPool = pBlock != nullptr ? TRUE : FALSE;
            return pBlock;
        }
    }
    return CoreBase_NewArray(static_cast<DWORD>(uSize));
}

void ObjectBlockDelete(void* pBlock, BOOL bFromPool)
{
    if (!bFromPool) {
        CoreBase_DelArray(pBlock);
        return;
    }
    CMemoryMgr* pMgr = GetMemoryMgr();
    if (pMgr == nullptr || !pMgr->DelMemory(pBlock)) {
        Utils_Assert();
    }
}

} // namespace Marlo
