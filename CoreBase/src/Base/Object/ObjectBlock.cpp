#include "ObjectBlock.h"

#include "ComInterfaceCoreBase.h"

#include <cstdint>

namespace Marlo {

void* ObjectBlockNew(int iMemPoolIndex, size_t uSize, BOOL* pbFromPool)
{
    /* Pool blocks come from the memory manager; until it serves them every index takes the heap. */
    (void)iMemPoolIndex;
    *pbFromPool = FALSE;
    if (uSize > UINT32_MAX) {
        return nullptr;
    }
    return CoreBase_NewArray((DWORD)uSize);
}

void ObjectBlockDelete(void* pBlock, BOOL bFromPool)
{
    (void)bFromPool;
    CoreBase_DelArray(pBlock);
}

} // namespace Marlo
