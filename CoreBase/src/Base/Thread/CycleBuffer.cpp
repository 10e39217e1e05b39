/*
 * Implements a fixed-size byte ring with a write position, a read position and a count of held
 * bytes. Data goes in at the write position and comes out in the same order at the read position,
 * in two pieces when it crosses the end of the storage. Equal positions can mean empty or full,
 * and the count decides which. Changes to the three values happen under one mutex, while the
 * length queries read the atomic count without it. Requests are granted whole or refused, never in
 * part.
 */
#include "CycleBuffer.h"

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"
#include "ObjectBasePrivate.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>
#include <cstring>
#include <exception>

namespace Marlo {

namespace {
/* Core object type of the buffer's private part. */
const int CYCLE_BUFFER_PRIVATE_OBJECT_TYPE = 1;
} // namespace

class CCycleBufferPrivate : public CObjectBasePrivate {
public:
    explicit CCycleBufferPrivate(DWORD dwBuffSize)
        : m_pBuff(nullptr), m_dwBuffLen(dwBuffSize), m_dwDataLen(0), m_dwWritePos(0), m_dwReadPos(0),
          m_bInitResult(FALSE)
    {
        // A failed allocation does not throw here: the object stays alive with m_bInitResult
        // FALSE, and InitCheck reports it.
        m_pBuff = static_cast<BYTE*>(CoreBase_NewArray(m_dwBuffLen));
        if (m_pBuff == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CCycleBufferPrivate::CCycleBufferPrivate, New m_pBuff Failed, m_dwBuffLen[%d]",
                              m_dwBuffLen);
            return;
        }
        m_bInitResult = TRUE;
    }
    ~CCycleBufferPrivate() override
    {
        if (m_pBuff != nullptr) {
            CoreBase_DelArray(m_pBuff);
            m_pBuff = nullptr;
        }
    }

    BYTE* m_pBuff;
    DWORD m_dwBuffLen;
    /* Read without the mutex by GetDataLen and IsEmpty. */
    std::atomic<DWORD> m_dwDataLen;
    DWORD m_dwWritePos;
    DWORD m_dwReadPos;
    VDL_Mutex m_mutex;
    BOOL m_bInitResult;
};

CCycleBuffer::CCycleBuffer(DWORD dwBuffSize) : m_pPrivate(nullptr)
{
    try {
        m_pPrivate = new (CoreBase_GetMemPoolIndex(CYCLE_BUFFER_PRIVATE_OBJECT_TYPE)) CCycleBufferPrivate(dwBuffSize);
    } catch (const std::exception&) {
        m_pPrivate = nullptr;
    }
    if (m_pPrivate == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCycleBuffer::CCycleBuffer, new CCycleBufferPrivate exception!! dwBuffSize[%d]", dwBuffSize);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
}

CCycleBuffer::~CCycleBuffer()
{
    delete m_pPrivate;
    m_pPrivate = nullptr;
}

// Covers both ways construction can fail: no private object, or one without storage. The other
// methods call it before they touch the mutex, which lives in the private object.
BOOL CCycleBuffer::InitCheck()
{
    return m_pPrivate != nullptr ? m_pPrivate->m_bInitResult : FALSE;
}

// A momentary value: another thread may read or write before the caller acts on it.
DWORD CCycleBuffer::GetDataLen()
{
    return InitCheck() ? m_pPrivate->m_dwDataLen.load() : 0;
}

// Also FALSE when construction failed, so FALSE alone does not prove that there is data to read.
BOOL CCycleBuffer::IsEmpty()
{
    return (InitCheck() && m_pPrivate->m_dwDataLen.load() == 0) ? TRUE : FALSE;
}

BOOL CCycleBuffer::Write(const void* pData, DWORD dwLen)
{
    if (!InitCheck()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCycleBuffer::Write, InitCheck Failed");
        return FALSE;
    }
    CCycleBufferPrivate* p = m_pPrivate;
    VDL_Guard guard(&p->m_mutex);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCycleBuffer::Write, VDL_MutexLock Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        return FALSE;
    }
    BOOL bRet = FALSE;
    const DWORD dwData = p->m_dwDataLen.load();
    /* Positions are compared in 64 bits, so no length wraps the arithmetic around. */
    const UINT64 u64End = static_cast<UINT64>(p->m_dwWritePos) + dwLen;
    if (!p->m_bInitResult || p->m_pBuff == nullptr || p->m_dwBuffLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCycleBuffer::Write, Failed, m_bInitResult[%d], m_pBuff[0x%X], m_dwBuffLen[%d]",
                          p->m_bInitResult, (unsigned)(uintptr_t)p->m_pBuff, p->m_dwBuffLen);
    } else if (pData == nullptr && dwLen > 0) {
        // A null source is allowed only with length 0, which copies nothing.
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    } else if (p->m_dwWritePos == p->m_dwReadPos && dwData == p->m_dwBuffLen) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CCycleBuffer::Write, Failed, m_dwWritePos[%d], m_dwReadPos[%d], m_dwDataLen[%d], m_dwBuffLen[%d]",
            p->m_dwWritePos, p->m_dwReadPos, dwData, p->m_dwBuffLen);
        CoreBase_SetLastError(NET_LUM_BUFFER_FULL_ERROR);
    } else if (p->m_dwWritePos < p->m_dwReadPos) {
        // One byte of the gap stays free, so a write here cannot make the positions equal.
        if (u64End >= p->m_dwReadPos) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CCycleBuffer::Write, Failed, m_dwWritePos[%d], m_dwReadPos[%d], dwLen[%d]",
                              p->m_dwWritePos, p->m_dwReadPos, dwLen);
            CoreBase_SetLastError(NET_LUM_BUFFER_FULL_ERROR);
        } else {
            if (dwLen > 0) {
                memcpy(p->m_pBuff + p->m_dwWritePos, pData, dwLen);
            }
            p->m_dwWritePos = static_cast<DWORD>(u64End % p->m_dwBuffLen);
            bRet = TRUE;
        }
    } else if (u64End > p->m_dwBuffLen) {
        if (u64End - p->m_dwReadPos >= p->m_dwBuffLen) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "CCycleBuffer::Write, Failed, m_dwWritePos[%d], m_dwReadPos[%d], dwLen[%d], m_dwBuffLen[%d]",
                p->m_dwWritePos, p->m_dwReadPos, dwLen, p->m_dwBuffLen);
            CoreBase_SetLastError(NET_LUM_BUFFER_FULL_ERROR);
        } else {
            // In the example, 2 bytes go to positions 8 and 9, 1 byte goes to position 0, and the
            // write position becomes 1. The length cannot be 0 here, so pData is not null.
            const DWORD dwFirst = p->m_dwBuffLen - p->m_dwWritePos;
            memcpy(p->m_pBuff + p->m_dwWritePos, pData, dwFirst);
            memcpy(p->m_pBuff, static_cast<const BYTE*>(pData) + dwFirst, dwLen - dwFirst);
            p->m_dwWritePos = dwLen - dwFirst;
            bRet = TRUE;
        }
    } else {
        if (dwLen > 0) {
            memcpy(p->m_pBuff + p->m_dwWritePos, pData, dwLen);
        }
        // An end equal to the size becomes 0. If the read position is also 0, the ring is now
        // completely full, which the count records.
        p->m_dwWritePos = static_cast<DWORD>(u64End % p->m_dwBuffLen);
        bRet = TRUE;
    }
    if (bRet) {
        // Updated after the copy, and only for a granted write.
        p->m_dwDataLen.store(dwData + dwLen);
    }
    return bRet;
}

// Takes exactly dwLen bytes or nothing. An empty ring returns FALSE even for length 0, and a
// refused read leaves the positions alone.
BOOL CCycleBuffer::Read(void* pOut, DWORD dwLen)
{
    if (!InitCheck()) {
        return FALSE;
    }
    CCycleBufferPrivate* p = m_pPrivate;
    VDL_Guard guard(&p->m_mutex);
    if (!guard.IsLocked()) {
        return FALSE;
    }
    BOOL bRet = FALSE;
    const DWORD dwData = p->m_dwDataLen.load();
    const UINT64 u64End = static_cast<UINT64>(p->m_dwReadPos) + dwLen;
    /* A request for more than is held is never granted. */
    if (p->m_pBuff != nullptr && p->m_dwBuffLen != 0 && dwData > 0 && dwLen <= dwData &&
        (pOut != nullptr || dwLen == 0)) {
        // The request runs past the end of the storage. With size 10, read 8, write 3 and length
        // 4, the end is 12; the 2 bytes beyond the end lie within the 3 held at the front, so the
        // read position becomes 2.
        if (p->m_dwReadPos >= p->m_dwWritePos && u64End > p->m_dwBuffLen) {
            if (u64End - p->m_dwBuffLen <= p->m_dwWritePos) {
                const DWORD dwFirst = p->m_dwBuffLen - p->m_dwReadPos;
                memcpy(pOut, p->m_pBuff + p->m_dwReadPos, dwFirst);
                memcpy(static_cast<BYTE*>(pOut) + dwFirst, p->m_pBuff, dwLen - dwFirst);
                bRet = TRUE;
            }
        } else if (p->m_dwReadPos >= p->m_dwWritePos || u64End <= p->m_dwWritePos) {
            if (dwLen > 0) {
                memcpy(pOut, p->m_pBuff + p->m_dwReadPos, dwLen);
            }
            bRet = TRUE;
        }
        if (bRet) {
            p->m_dwReadPos = static_cast<DWORD>(u64End % p->m_dwBuffLen);
            p->m_dwDataLen.store(dwData - dwLen);
        }
    }
    return bRet;
}

// Drains the ring and returns the byte count: 0 when empty, -1 on failure. The output size is not
// passed, so the caller needs room for everything held; a buffer as large as the ring is enough
// even if writers are active.
int CCycleBuffer::ReadAll(void* pOut)
{
    if (!InitCheck() || pOut == nullptr) {
        return -1;
    }
    CCycleBufferPrivate* p = m_pPrivate;
    VDL_Guard guard(&p->m_mutex);
    if (!guard.IsLocked()) {
        return -1;
    }
    int iRet = -1;
    const DWORD dwData = p->m_dwDataLen.load();
    if (p->m_pBuff != nullptr && p->m_dwBuffLen != 0) {
        DWORD dwCount = 0;
        if (dwData == 0) {
            dwCount = 0;
        } else if (p->m_dwReadPos < p->m_dwWritePos) {
            dwCount = p->m_dwWritePos - p->m_dwReadPos;
            memcpy(pOut, p->m_pBuff + p->m_dwReadPos, dwCount);
        } else {
            // Also handles the full ring, where both positions are equal. With size 10 and both at
            // 0, it copies 10 bytes and then none.
            const DWORD dwFirst = p->m_dwBuffLen - p->m_dwReadPos;
            memcpy(pOut, p->m_pBuff + p->m_dwReadPos, dwFirst);
            memcpy(static_cast<BYTE*>(pOut) + dwFirst, p->m_pBuff, p->m_dwWritePos);
            dwCount = dwFirst + p->m_dwWritePos;
        }
        p->m_dwReadPos = p->m_dwWritePos;
        p->m_dwDataLen.store(dwData - dwCount);
        iRet = static_cast<int>(dwCount);
    }
    return iRet;
}

// Resets the positions and the count but leaves the old bytes in the storage. With both positions
// at 0, the next write may fill the whole ring.
BOOL CCycleBuffer::Clear()
{
    if (!InitCheck()) {
        return FALSE;
    }
    CCycleBufferPrivate* p = m_pPrivate;
    VDL_Guard guard(&p->m_mutex);
    if (!guard.IsLocked()) {
        return FALSE;
    }
    p->m_dwWritePos = 0;
    p->m_dwReadPos = 0;
    p->m_dwDataLen.store(0);
    return TRUE;
}

} // namespace Marlo
