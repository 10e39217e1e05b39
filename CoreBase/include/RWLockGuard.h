/* Takes one side of a CRWLock for its scope. */
#ifndef RW_LOCK_GUARD_H
#define RW_LOCK_GUARD_H

#include "RWLock.h"

namespace Marlo {

class CRWLockGuard {
public:
    /* bRead nonzero takes the read side, 0 the write side. */
    CRWLockGuard(CRWLock* pLock, int bRead);
    virtual ~CRWLockGuard();
    CRWLockGuard(const CRWLockGuard&) = delete;
    CRWLockGuard& operator=(const CRWLockGuard&) = delete;

    BOOL IsLocked() const { return m_bLocked; }

private:
    BOOL m_bLocked;
    int m_bRead;
    CRWLock* m_pLock;
};

} // namespace Marlo

#endif
