/* A thread-safe ring buffer of bytes with a capacity fixed at construction. Made, like every object
 * of the core, with the allocation that takes a memory-pool index. */
#ifndef CYCLE_BUFFER_H
#define CYCLE_BUFFER_H

#include "ObjectBase.h"
#include "VDL_Types.h"

namespace Marlo {

class CCycleBufferPrivate;

class CCycleBuffer : public CObjectBase {
public:
    explicit CCycleBuffer(DWORD dwBuffSize);
    ~CCycleBuffer() override;

    /* Appends dwLen bytes, all or nothing; 0 when they do not fit (error 43 for a full buffer or a
     * write that would fill it while wrapping). */
    BOOL Write(const void* pData, DWORD dwLen);
    /* Takes exactly dwLen bytes; 0 when fewer are held. */
    BOOL Read(void* pOut, DWORD dwLen);
    /* Takes every byte held into pOut (room for the capacity): the count, 0 when empty, -1 on failure. */
    int ReadAll(void* pOut);
    BOOL Clear();
    DWORD GetDataLen();
    BOOL IsEmpty();
    BOOL InitCheck();

private:
    CCycleBufferPrivate* m_pPrivate;
};

} // namespace Marlo

#endif
