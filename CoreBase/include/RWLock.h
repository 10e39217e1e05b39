/* Reader/writer lock over a re-entrant mutex: readers hold the mutex only while they count
 * themselves in and out; a writer waits until no reader is left and keeps the mutex for its whole
 * write section, so the thread that holds the write side may take it again. */
#ifndef RW_LOCK_H
#define RW_LOCK_H

#include "VDL_Classes.h"

#include <atomic>

namespace Marlo {

class CRWLock {
public:
    CRWLock();
    virtual ~CRWLock();
    CRWLock(const CRWLock&) = delete;
    CRWLock& operator=(const CRWLock&) = delete;

    BOOL CheckResource() const { return TRUE; }
    BOOL ReadLock();
    BOOL ReadUnlock();
    BOOL TryReadLock();
    /* Polls every 1 ms while readers are in, without a time limit. */
    BOOL WriteLock();
    BOOL WriteUnlock();
    BOOL TryWriteLock();
    /* Mode 0 does nothing, 1 the read side, any other value the write side. */
    BOOL LockByMode(int iMode);
    BOOL UnlockByMode(int iMode);

private:
    /* The write side holds it from WriteLock to WriteUnlock, across calls: no guard can. */
    VDL_Mutex m_mutex;
    std::atomic<int32_t> m_iReadCount;
    std::atomic<int32_t> m_iWriteCount;
};

} // namespace Marlo

#endif
