#include "RWLock.h"

#include "Utils_Assert.h"

namespace Marlo {

namespace {
const DWORD WRITER_POLL_MS = 1;
}

CRWLock::CRWLock() : m_bCreated(FALSE), m_iReadCount(0), m_iWriteCount(0)
{
    m_bCreated = VDL_MutexCreate(&m_hMutex) == 0 ? TRUE : FALSE;
}

CRWLock::~CRWLock()
{
    if (m_bCreated) {
        VDL_MutexDestroy(&m_hMutex);
        m_bCreated = FALSE;
    }
    if (m_iReadCount.load() != 0 || m_iWriteCount.load() != 0) {
        Utils_Assert();
    }
}

BOOL CRWLock::ReadLock()
{
    if (!m_bCreated || VDL_MutexLock(&m_hMutex) != 0) {
        return FALSE;
    }
    m_iReadCount.fetch_add(1);
    VDL_MutexUnlock(&m_hMutex);
    return TRUE;
}

BOOL CRWLock::TryReadLock()
{
    if (!m_bCreated || VDL_MutexTryLock(&m_hMutex) != 0) {
        return FALSE;
    }
    m_iReadCount.fetch_add(1);
    VDL_MutexUnlock(&m_hMutex);
    return TRUE;
}

BOOL CRWLock::ReadUnlock()
{
    if (!m_bCreated || VDL_MutexLock(&m_hMutex) != 0) {
        return FALSE;
    }
    /* An unmatched unlock must not leave a negative count that would shut writers out for good. */
    if (m_iReadCount.load() <= 0) {
        Utils_Assert();
    } else {
        m_iReadCount.fetch_sub(1);
    }
    VDL_MutexUnlock(&m_hMutex);
    return TRUE;
}

BOOL CRWLock::WriteLock()
{
    if (!m_bCreated) {
        return FALSE;
    }
    for (;;) {
        if (VDL_MutexLock(&m_hMutex) != 0) {
            return FALSE;
        }
        if (m_iReadCount.load() == 0) {
            m_iWriteCount.fetch_add(1);
            return TRUE;
        }
        VDL_MutexUnlock(&m_hMutex);
        VDL_Sleep(WRITER_POLL_MS);
    }
}

BOOL CRWLock::TryWriteLock()
{
    if (!m_bCreated || VDL_MutexTryLock(&m_hMutex) != 0) {
        return FALSE;
    }
    if (m_iReadCount.load() == 0) {
        m_iWriteCount.fetch_add(1);
        return TRUE;
    }
    VDL_MutexUnlock(&m_hMutex);
    return FALSE;
}

BOOL CRWLock::WriteUnlock()
{
    if (!m_bCreated) {
        return FALSE;
    }
    /* Without a writer the mutex is not ours to release. */
    if (m_iWriteCount.load() <= 0) {
        Utils_Assert();
        return FALSE;
    }
    m_iWriteCount.fetch_sub(1);
    VDL_MutexUnlock(&m_hMutex);
    return TRUE;
}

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
