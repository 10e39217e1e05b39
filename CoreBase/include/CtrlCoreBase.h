/* Reference-counted start and stop shared by the process-wide control objects, and the guard that
 * counts interface calls in flight so that the last stop waits for them. */
#ifndef CTRL_CORE_BASE_H
#define CTRL_CORE_BASE_H

#include "DependLibLoader.h"
#include "VDL_Types.h"

#include <atomic>

class VDL_Mutex;

namespace Marlo {

class CCtrlBasePrivate;

class CCtrlCoreBase {
public:
    CCtrlCoreBase();
    virtual ~CCtrlCoreBase();
    CCtrlCoreBase(const CCtrlCoreBase&) = delete;
    CCtrlCoreBase& operator=(const CCtrlCoreBase&) = delete;

    /* The first Init builds the resources; every Init counts. Failure: last error 41. */
    virtual BOOL Init();
    /* The last Fini waits for calls in flight and releases the resources. */
    virtual BOOL Fini();
    virtual BOOL IsUseLogConfigFile() = 0;
    virtual BOOL PrintInitInfo() = 0;
    virtual BOOL InitAllResource() = 0;
    virtual BOOL FiniAllResource() = 0;
    virtual DWORD GetVersion() = 0;

    /* True while started; otherwise last error 3 (41 without resources). */
    BOOL IsInit();
    BOOL CheckResource();
    /* The control's re-entrant lock, for a VDL_Guard; null without resources (last error 41). */
    VDL_Mutex* CtrlMutex();
    /* Only for code that runs under a caller's hold of the lock and must drop it for a while (to
     * wait for threads that take it): everything else holds it through a VDL_Guard on CtrlMutex. */
    BOOL Lock();
    BOOL Unlock();
    /* The count of interface calls in flight. */
    std::atomic<int32_t>* GetUseCount();
    /* Waits in 5 ms steps until no call is in flight but the calling thread's own. */
    void WaitUseCountZero();

    CDependLibLoader* GetDependLibLoader() { return &m_DependLibLoader; }

protected:
    CDependLibLoader m_DependLibLoader;

private:
    CCtrlBasePrivate* m_pPrivate;
};

/* Counts one interface call in flight on a control for its scope. Build it before the start check
 * (IsInit), so that a last stop that has already found no call in flight makes the check fail. */
class CCtrlUseGuard {
public:
    explicit CCtrlUseGuard(CCtrlCoreBase* pCtrl);
    virtual ~CCtrlUseGuard();
    CCtrlUseGuard(const CCtrlUseGuard&) = delete;
    CCtrlUseGuard& operator=(const CCtrlUseGuard&) = delete;

    /* The control's start check. */
    BOOL IsInit();

private:
    CCtrlCoreBase* m_pCtrl;
    std::atomic<int32_t>* m_piUseCount;
};

} // namespace Marlo

#endif
