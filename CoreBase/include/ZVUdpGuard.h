/* The reader lock of a reliable-UDP handle for a scope, so that the object behind it is not destroyed
 * while it is used; and the last-error setter of the function interface. */
#ifndef ZVUDP_GUARD_H
#define ZVUDP_GUARD_H

#include "VDL_Types.h"

namespace Marlo {

class CZVUdpBase;

class CRWGuard {
public:
    /* bTry: do not wait (a thread that may hold another lock the handle's writer waits for). */
    explicit CRWGuard(int iZVUDPHandle, BOOL bTry = FALSE);
    virtual ~CRWGuard();
    CRWGuard(const CRWGuard&) = delete;
    CRWGuard& operator=(const CRWGuard&) = delete;

    BOOL IsLocked() const { return m_bLocked; }
    /* The member of the locked handle, or null. */
    CZVUdpBase* Get() const;

private:
    BOOL m_bLocked;
    int m_iZVUDPHandle;
    /* A dispatcher's own thread: its dispatcher lives while the thread runs, so no lock is taken. */
    BOOL m_bOwnThread;
};

void ZVUDP_SetLastError(int iError);

} // namespace Marlo

#endif
