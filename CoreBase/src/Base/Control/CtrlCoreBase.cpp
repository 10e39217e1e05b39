/*
 * Counts starts and stops of a control, so that resources are acquired by the first Init and
 * released by the Fini that matches it. A call on the control builds a CCtrlUseGuard, which raises
 * the use count, and then asks IsInit whether it may go on; the guard's destructor lowers the
 * count again. The last Fini brings the init count to 0 under the mutex, drops the mutex, waits
 * for the use count to drain and then retakes the mutex to release. A per-thread table of guard
 * depths lets that wait discount the caller's own guards.
 */
#include "CtrlCoreBase.h"

#include "ComInterfaceCoreBase.h"
#include "CtrlBasePrivate.h"
#include "Utils_Assert.h"

#include <new>

namespace Marlo {

namespace {
const DWORD USE_COUNT_POLL_MS = 5;

/* Guards the calling thread holds, per control, so that a last stop called from inside a guarded call
 * does not wait for itself. */
struct THREAD_GUARD_DEPTH {
    // Meaningful only while iDepth is above 0; a slot whose depth has returned to 0 is free, even
    // though the old pointer stays in it.
    const CCtrlCoreBase* pCtrl;
    int32_t iDepth;
};
// Limits how many different controls one thread can have tracked at once; nested guards on the
// same control share a slot.
const int THREAD_GUARD_SLOTS = 4;
thread_local THREAD_GUARD_DEPTH t_stGuardDepth[THREAD_GUARD_SLOTS] = {};

// Looks for a live slot first, so a control never gets a second one. With bCreate it then claims a
// free slot but leaves iDepth at 0, so the caller must raise it at once. Returns null when nothing
// matches or no slot is free. No lock is needed, as the table is thread-local.
THREAD_GUARD_DEPTH* FindGuardDepth(const CCtrlCoreBase* pCtrl, BOOL bCreate)
{
    for (auto& st : t_stGuardDepth) {
        if (st.pCtrl == pCtrl && st.iDepth > 0) {
            return &st;
        }
    }
    if (bCreate) {
        for (auto& st : t_stGuardDepth) {
            if (st.iDepth == 0) {
                st.pCtrl = pCtrl;
                return &st;
            }
        }
    }
    return nullptr;
}
} // namespace

CCtrlBasePrivate::CCtrlBasePrivate() : m_dwInitCount(0), m_iUseCount(0), m_bReleasing(FALSE) {}

CCtrlBasePrivate::~CCtrlBasePrivate() {}

CCtrlCoreBase::CCtrlCoreBase() : m_pPrivate(new (std::nothrow) CCtrlBasePrivate()) {}

CCtrlCoreBase::~CCtrlCoreBase()
{
    delete m_pPrivate;
    m_pPrivate = nullptr;
}

BOOL CCtrlCoreBase::CheckResource()
{
    if (m_pPrivate == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return TRUE;
}

VDL_Mutex* CCtrlCoreBase::CtrlMutex()
{
    return CheckResource() ? &m_pPrivate->m_mutex : nullptr;
}

BOOL CCtrlCoreBase::Lock()
{
    if (!CheckResource()) {
        return FALSE;
    }
    return m_pPrivate->m_mutex.Lock() == 0 ? TRUE : FALSE;
}

BOOL CCtrlCoreBase::Unlock()
{
    if (!CheckResource()) {
        return FALSE;
    }
    return m_pPrivate->m_mutex.Unlock() == 0 ? TRUE : FALSE;
}

// Each successful call needs its own Fini. InitAllResource runs under the mutex and only when the
// count is 0; if it fails, the count stays 0 and a later Init tries again.
BOOL CCtrlCoreBase::Init()
{
    for (;;) {
        VDL_Guard guard(CtrlMutex());
        if (!guard.IsLocked()) {
            return FALSE;
        }
        /* A last stop in progress has dropped the lock while it waits for calls in flight: let it
         * finish, unless this thread is such a call itself (the stop would wait for it forever). */
        if (m_pPrivate->m_bReleasing) {
            // The stopping thread must retake the mutex to finish, so it cannot be held across the
            // sleep.
            guard.Release();
            if (FindGuardDepth(this, FALSE) != nullptr) {
                CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
                return FALSE;
            }
            VDL_Sleep(1);
            continue;
        }
        BOOL bRet = TRUE;
        if (m_pPrivate->m_dwInitCount == 0 && !InitAllResource()) {
            bRet = FALSE;
        }
        if (bRet) {
            ++m_pPrivate->m_dwInitCount;
        }
        guard.Release();
        if (!bRet) {
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        }
        return bRet;
    }
}

BOOL CCtrlCoreBase::Fini()
{
    if (!CheckResource()) {
        CoreBase_SetLastError(NET_LUM_NOT_INIT_ERROR);
        return FALSE;
    }
    DWORD dwCount = 0;
    {
        VDL_Guard guard(CtrlMutex());
        if (!guard.IsLocked()) {
            CoreBase_SetLastError(NET_LUM_NOT_INIT_ERROR);
            return FALSE;
        }
        dwCount = m_pPrivate->m_dwInitCount;
    }
    /* The housekeeping thread goes first, before any resource it uses is released. */
    if (dwCount == 1) {
        CoreBase_StopTimerThread();
    }

    {
        VDL_Guard guard(CtrlMutex());
        if (!guard.IsLocked()) {
            CoreBase_SetLastError(NET_LUM_NOT_INIT_ERROR);
            return FALSE;
        }
        if (m_pPrivate->m_dwInitCount == 0) {
            CoreBase_SetLastError(NET_LUM_NOT_INIT_ERROR);
            return FALSE;
        }
        // With a count of 2, this Fini leaves 1 and returns with the resources untouched; the next
        // one reaches 0 and goes on to release them.
        if (--m_pPrivate->m_dwInitCount > 0) {
            CoreBase_SetLastError(NET_LUM_NOERROR);
            return TRUE;
        }
        /* Calls in flight may need the lock (their start checks take it): wait for them without
         * holding it. The count is already 0, so no new call passes its start check meanwhile. */
        m_pPrivate->m_bReleasing = TRUE;
    }
    WaitUseCountZero();
    VDL_Guard guard(CtrlMutex());
    FiniAllResource();
    m_pPrivate->m_bReleasing = FALSE;
    return TRUE;
}

BOOL CCtrlCoreBase::IsInit()
{
    if (!CheckResource()) {
        return FALSE;
    }
    BOOL bInit = FALSE;
    int32_t iUse = 0;
    {
        VDL_Guard guard(CtrlMutex());
        if (!guard.IsLocked()) {
            CoreBase_SetLastError(NET_LUM_NOT_INIT_ERROR);
            return FALSE;
        }
        bInit = m_pPrivate->m_dwInitCount > 0 ? TRUE : FALSE;
        // Read under the same lock as the init count, but judged after it is dropped.
        iUse = m_pPrivate->m_iUseCount.load();
    }
    if (!bInit) {
        CoreBase_SetLastError(NET_LUM_NOT_INIT_ERROR);
        return FALSE;
    }
    if (iUse < 0) {
        Utils_Assert();
        return FALSE;
    }
    return TRUE;
}

std::atomic<int32_t>* CCtrlCoreBase::GetUseCount()
{
    return m_pPrivate == nullptr ? nullptr : &m_pPrivate->m_iUseCount;
}

void CCtrlCoreBase::WaitUseCountZero()
{
    if (m_pPrivate == nullptr) {
        return;
    }
    // The caller's own guards end only after this returns, so they are left out: with a use count
    // of 3 and an own depth of 1, the loop ends once the count falls to 1.
    THREAD_GUARD_DEPTH* pOwn = FindGuardDepth(this, FALSE);
    int32_t iOwn = pOwn == nullptr ? 0 : pOwn->iDepth;
    while (m_pPrivate->m_iUseCount.load() > iOwn) {
        VDL_Sleep(USE_COUNT_POLL_MS);
    }
}

CCtrlUseGuard::CCtrlUseGuard(CCtrlCoreBase* pCtrl)
    : m_pCtrl(pCtrl), m_piUseCount(pCtrl == nullptr ? nullptr : pCtrl->GetUseCount())
{
    if (m_piUseCount == nullptr) {
        Utils_Assert();
        return;
    }
    // Counting comes before the caller's IsInit check. A last Fini therefore either sees this call
    // and waits for it, or has already set the init count to 0 and the check fails.
    m_piUseCount->fetch_add(1);
    THREAD_GUARD_DEPTH* pOwn = FindGuardDepth(m_pCtrl, TRUE);
    if (pOwn != nullptr) {
        ++pOwn->iDepth;
    }
}

CCtrlUseGuard::~CCtrlUseGuard()
{
    if (m_piUseCount == nullptr) {
        return;
    }
    THREAD_GUARD_DEPTH* pOwn = FindGuardDepth(m_pCtrl, FALSE);
    if (pOwn != nullptr) {
        --pOwn->iDepth;
    }
    // fetch_sub returns the value before the subtraction, so 1 is normal for the last guard, while
    // 0 or less means the count was already out of balance.
    if (m_piUseCount->fetch_sub(1) <= 0) {
        Utils_Assert();
    }
}

BOOL CCtrlUseGuard::IsInit()
{
    return m_pCtrl == nullptr ? FALSE : m_pCtrl->IsInit();
}

} // namespace Marlo
