/* The table of device sessions: listen servers create sessions in it, the exports stop them by
 * handle, and sessions that fail are destroyed through it on a pool of 8 threads. Its timer proxy
 * gives every session a tick every 5 s. */
#ifndef CORE_SESSION_MANAGER_H
#define CORE_SESSION_MANAGER_H

#include "InterSMS.h"
#include "MemberMgrBase.h"
#include "PreSessionLedger.h"
#include "VDL.h"

#include <atomic>

namespace NETTirel {

class CBaseServerManager;
class CCoreSMSSession;

class CCoreSessionManager : public Marlo::CMemberMgrBase {
public:
    explicit CCoreSessionManager(DWORD dwTotalNum);
    /* Destroys the pool (its queued destroys still run), the timer proxy, then every session left. */
    ~CCoreSessionManager() override;

    /* The address of the session type (DWORD) as the condition: a plain CCoreSMSSession here. */
    Marlo::CMemberBase* NewMemoryObject(UINT64 qwCondition) override;
    /* Handle or -1. */
    virtual int Create(DWORD dwSessionType, void* pParam);
    /* Stops and frees the session. From inside a session's receive callback the destroy is handed to
     * the pool instead, as it would wait for that callback. */
    virtual BOOL Destroy(int iHandle);
    /* One KDW packet: an ENUM_PROCDATA answer, -1 when there is no such session. */
    virtual int ProcessStream(int iHandle, void* pData);

    /* Destroys the session at iHandle on the pool, provided it was already there when the generation
     * counter stood at dwGenLimit (a later session that took the handle is left alone). */
    BOOL DestroyAsync(int iHandle, DWORD dwGenLimit);
    /* Destroys every session of the listener; answers how many there were. */
    int StopByServerHandle(int iServerHandle);
    /* Stops and frees the listener on the pool (see DestroyAsync). */
    BOOL DestroyServerAsync(CBaseServerManager* pServerMgr, int iHandle);

    BOOL CreateTimerProxy();
    int GetTimerProxyID() const { return m_iTimerProxyID; }
    void DestroyTimerProxy();

    /* Cycle of the timer proxy of managers built from now on (ms); tests shorten it. */
    static void SetTimerCycle(DWORD dwMs);
    static DWORD GetTimerCycle();

    /* Enters a session that has not finished its new-link step, from the peer address szAddr; the
     * oldest such sessions over the bounds are destroyed on the pool to make room. FALSE when no room
     * could be made (last error 41). */
    BOOL AdmitPreSession(CCoreSMSSession* pSession, const char* szAddr);
    /* The session finished its new-link step, or goes. */
    void LeavePreSession(const CCoreSMSSession* pSession);
    DWORD GetPreSessionCount() { return m_ledger.GetCount(); }
    DWORD GetPreSessionCountOf(const char* szAddr) { return m_ledger.GetCountOf(szAddr); }
    /* The bounds in force for this table: sessions before their new link, and those per address. */
    DWORD GetPreSessionShare();
    DWORD GetPreSessionPerAddress();

    /* The bounds from now on; 0 gives the default, half the table and an eighth of it. */
    static void SetPreSessionLimits(DWORD dwShare, DWORD dwPerAddress);

protected:
    /* No more destroys are taken; those queued run to their end. The most derived destructor calls it
     * first: the queued destroys use the manager whole. */
    void StopDestroyPool();

private:
    struct DESTROY_TASK;
    /* A task from the core's heap, or null after szFailedLine. */
    DESTROY_TASK* NewDestroyTask(CBaseServerManager* pServerMgr, int iHandle, DWORD dwGenLimit,
                                 const char* szFailedLine);
    /* Destroys the member at iHandle when its generation is within dwGenLimit, under its write lock. */
    BOOL DestroyIfWithin(int iHandle, DWORD dwGenLimit, BOOL bLog);
    BOOL PostDestroyTask(DESTROY_TASK* pTask);
    static void DestroyTaskProc(void* pParam);

    CPreSessionLedger m_ledger;
    VDL_THREADPOOL_T m_hDestroySessionThreadPool;
    int m_iTimerProxyID;
    std::atomic<BOOL> m_bStopping;
};

} // namespace NETTirel

#endif
