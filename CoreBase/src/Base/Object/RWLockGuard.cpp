/*
 * Holds a read or write lock for the life of a scope, and holds nothing if the lock is null,
 * unusable or refuses.
 */
#include "RWLockGuard.h"

namespace Marlo {

CRWLockGuard::CRWLockGuard(CRWLock* pLock, int bRead) : m_bLocked(FALSE), m_bRead(0), m_pLock(nullptr)
{
    if (pLock == nullptr || !pLock->CheckResource()) {
        return;
    }
    if (bRead ? pLock->ReadLock() : pLock->WriteLock()) {
        m_pLock = pLock;
        m_bRead = bRead;
        m_bLocked = TRUE;
    }
}

CRWLockGuard::~CRWLockGuard()
{
    if (m_bLocked && m_pLock != nullptr) {
        // The stored mode picks the matching unlock.
        if (m_bRead) {
            m_pLock->ReadUnlock();
        } else {
            m_pLock->WriteUnlock();
        }
    }
    m_bLocked = FALSE;
    m_pLock = nullptr;
    m_bRead = 0;
}

} // namespace Marlo
