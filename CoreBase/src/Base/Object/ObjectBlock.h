/* Blocks of the object framework, with a 16-byte head in front of the caller's part. The head lies
 * outside the object, so nothing the constructor or the destructor does can touch it, and the part
 * behind it stays 16-byte aligned. */
#ifndef OBJECT_BLOCK_H
#define OBJECT_BLOCK_H

#include "VDL_Types.h"

#include <cstddef>

namespace Marlo {

class CObjectBasePrivate;

/* Head of an object's block. */
struct alignas(16) OBJECT_BLOCK_HEAD {
    CObjectBasePrivate* pPrivate;
    uint32_t dwMagic;
    int32_t iRes;
};

/* Head of a private part's block. */
struct alignas(16) PRIVATE_BLOCK_HEAD {
    int32_t iSelfFromPool;
    uint32_t dwMagic;
    int64_t i64Res;
};

static_assert(sizeof(OBJECT_BLOCK_HEAD) == 16, "head keeps the object 16-byte aligned");
static_assert(sizeof(PRIVATE_BLOCK_HEAD) == 16, "head keeps the private part 16-byte aligned");

const uint32_t OBJECT_BLOCK_MAGIC = 0x4F424A42;  /* "OBJB" */
const uint32_t PRIVATE_BLOCK_MAGIC = 0x50525642; /* "PRVB" */

/* uSize bytes from memory pool iMemPoolIndex, or from the heap when the index is < 0; *pbFromPool
 * tells which. Null on failure. */
void* ObjectBlockNew(int iMemPoolIndex, size_t uSize, BOOL* pbFromPool);
/* Gives a block of ObjectBlockNew back where it came from. */
void ObjectBlockDelete(void* pBlock, BOOL bFromPool);

} // namespace Marlo

#endif
