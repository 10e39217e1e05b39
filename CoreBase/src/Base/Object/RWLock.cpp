/*
 * Lets readers share while a writer is alone. A reader holds the mutex just long enough to change
 * m_iReadCount; a writer keeps it from WriteLock to WriteUnlock, which shuts out readers and other
 * writers.
 */
#include "RWLock.h"

#include "Utils_Assert.h"

namespace Marlo {

namespace {
const DWORD WRITER_POLL_MS = 1;
}

CRWLock::CRWLock() : m_iReadCount(0), m_iWriteCount(0) {}

CRWLock::~CRWLock()
{
    if (m_iReadCount.load() != 0 || m_iWriteCount.load() != 0) {
        Utils_Assert();
    }
}

BOOL CRWLock::ReadLock()
{
    VDL_Guard guard(&m_mutex);
    if (!guard.IsLocked()) {
        return FALSE;
    }
    m_iReadCount.fetch_add(1);
    return TRUE;
}

// Can fail with no writer about, when another thread has the mutex for a moment.
BOOL CRWLock::TryReadLock()
{
    if (m_mutex.TryLock() != 0) {
        return FALSE;
    }
    m_iReadCount.fetch_add(1);
    m_mutex.Unlock();
    return TRUE;
}

BOOL CRWLock::ReadUnlock()
{
    VDL_Guard guard(&m_mutex);
    if (!guard.IsLocked()) {
        return FALSE;
    }
    /* An unmatched unlock must not leave a negative count that would shut writers out for good. */
    if (m_iReadCount.load() <= 0) {
        Utils_Assert();
    } else {
        m_iReadCount.fetch_sub(1);
    }
    return TRUE;
}

BOOL CRWLock::WriteLock()
{
    for (;;) {
        if (m_mutex.Lock() != 0) {
            return FALSE;
        }
        if (m_iReadCount.load() == 0) {
            m_iWriteCount.fetch_add(1);
            return TRUE;
        }
        // ReadUnlock needs the mutex to lower the count, so the writer has to let go of it between
        // looks.
        m_mutex.Unlock();
        VDL_Sleep(WRITER_POLL_MS);
    }
}

BOOL CRWLock::TryWriteLock()
{
    if (m_mutex.TryLock() != 0) {
        return FALSE;
    }
    if (m_iReadCount.load() == 0) {
        m_iWriteCount.fetch_add(1);
        return TRUE;
    }
    m_mutex.Unlock();
    return FALSE;
}

BOOL CRWLock::WriteUnlock()
{
    /* Without a writer the mutex is not ours to release. */
    if (m_iWriteCount.load() <= 0) {
        Utils_Assert();
        return FALSE;
    }
    // Lowered while the mutex is still held, ahead of the next writer's increment.
    m_iWriteCount.fetch_sub(1);
    m_mutex.Unlock();
    return TRUE;
}

// Mode 0 takes no lock, 1 reads and any other value writes; UnlockByMode needs the same mode.
BOOL CRWLock::LockByMode(int iMode)
{
    if (iMode == 0) {
        return TRUE;
    }
    return iMode == 1 ? ReadLock() : WriteLock();
}

BOOL CRWLock::UnlockByMode(int iMode)
{
    if (iMode == 0) {
        return TRUE;
    }
    return iMode == 1 ? ReadUnlock() : WriteUnlock();
}

} // namespace Marlo
