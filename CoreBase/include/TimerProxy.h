/* Timer proxies: periodic work for the members of one manager without a timer or thread per member.
 * A member registers its slot, a callback and its user data; the proxy's exchange thread wakes once
 * per cycle and posts the callback of every registered slot that is not still queued or running to
 * the proxy's worker pool. The proxies are members of the process-wide CTimerProxyMgr. */
#ifndef TIMERPROXY_H
#define TIMERPROXY_H

#include "CoreGlobalCtrlBase.h"
#include "CoreSignal.h"
#include "MemberBase.h"
#include "MemberMgrBase.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>

typedef DWORD (*TIMER_PROXY_CYCLE_CB)(void);
typedef int (*TIMER_PROXY_DATA_CB)(void* pUserData);

/* The creation record; callers zero it before filling it. */
typedef struct TIMER_PROXY_PARAM {
    DWORD dwMaxNum;                       /* slots: the capacity of the caller's own manager */
    DWORD dwCycle;                        /* ms */
    TIMER_PROXY_CYCLE_CB fnCycleCallBack; /* optional: asked once per cycle for the next cycle in ms */
    BYTE byThreadNum;                     /* workers of the proxy's pool; 0 takes the default limit */
    BYTE bResidentThread;                 /* the exchange thread, once started, runs until destruction */
    BYTE byRes[62];
} TIMER_PROXY_PARAM;

/* The registration record, copied whole into the slot. */
typedef struct TIMER_PROXY_SESSION {
    DWORD dwSessionIndex; /* the slot, below dwMaxNum */
    BYTE bAutoDel;        /* 1: the slot is removed when the callback returns 0 */
    void* pUserData;
    TIMER_PROXY_DATA_CB fnDataCallBack;
} TIMER_PROXY_SESSION;

static_assert(sizeof(TIMER_PROXY_PARAM) == 80, "timer proxy creation record");
static_assert(sizeof(TIMER_PROXY_SESSION) == 24, "timer proxy registration record");

#define TIMER_PROXY_MIN_CYCLE 1000
#define TIMER_PROXY_MGR_SIZE 512

namespace Marlo {

class CTimerProxy;

/* One slot's run record: handed to the worker pool. */
struct TIMER_PROXY_PROCESS {
    DWORD dwProxyIndex = 0;
    CTimerProxy* pTimerProxy = nullptr;
    std::atomic<int> bRunning{0}; /* a task for the slot is queued or running */
    std::atomic<int> bUsed{0};    /* the slot holds a registration */
    BYTE bAutoDel = 0;
};

class CTimerProxy : public CMemberBase {
public:
    explicit CTimerProxy(DWORD dwMaxNum);
    ~CTimerProxy() override;

    /* The start argument is the TIMER_PROXY_PARAM*. */
    BOOL Start(UINT64 qwStartParam) override;
    /* Waits until no registration call is inside the proxy. */
    BOOL Stop() override;

    BOOL Rigister(const TIMER_PROXY_SESSION* pProxyParam);
    BOOL UnRigister(int iSessionIndex);

    void AddUseCount() { ++m_lUseCount; }
    void DecUseCount() { --m_lUseCount; }
    DWORD GetCycle() const { return m_dwCycle.load(); }

    /* The proxy whose callback the calling thread is running, null when none. */
    static CTimerProxy* GetRunningProxy();

private:
    BOOL AllocResource();
    void ReleaseResource();
    BOOL AddProxyCycle();
    BOOL DecProxyCycle();
    void CleanupMember(int iIndex);
    static void* ExchangeThreadProc(void* pParam);
    void ExchangeThread();
    static void ThreadPoolCB(void* pData);
    void RunMember(TIMER_PROXY_PROCESS* pProcess);

    DWORD m_dwSessionCount = 0;
    VDL_Mutex m_ProxyLock;
    CCoreSignal m_semExit;
    BOOL m_bSemMade = FALSE;
    VDL_THREAD_T m_hExchangeThread = VDL_INVALID_THREAD;
    /* The workers live as long as the proxy: the exchange thread never waits for them, so a
     * callback may unregister the last slot (which joins the exchange thread) from a worker. */
    VDL_THREADPOOL_T m_hThreadPool = nullptr;
    TIMER_PROXY_SESSION* m_pMemberInfo = nullptr;
    TIMER_PROXY_PROCESS* m_pMemberProccess = nullptr;
    VDL_Mutex* m_pMemberLock = nullptr; /* one per slot */
    BOOL m_bInitResource = FALSE;
    DWORD m_dwTotalNum = 0;
    std::atomic<DWORD> m_dwCycle{TIMER_PROXY_MIN_CYCLE};
    TIMER_PROXY_CYCLE_CB m_fnCycleCallBack = nullptr;
    BYTE m_byThreadNum = 0;
    BYTE m_bResidentThread = 0;
    std::atomic<int32_t> m_lUseCount{0};
    std::atomic<BOOL> m_bExit{FALSE};
};

class CTimerProxyMgr : public CMemberMgrBase {
public:
    explicit CTimerProxyMgr(DWORD dwTotalNum);
    ~CTimerProxyMgr() override;

    /* dwMaxNum of the proxy to make. */
    CMemberBase* NewMemoryObject(UINT64 qwCondition) override;

    /* The proxy id (member index), or -1. */
    int Create(const TIMER_PROXY_PARAM* pParam);
    BOOL Destroy(int iProxyID);
};

} // namespace Marlo

BOOL Interim_RigisterTimerProxy(int iProxyID, TIMER_PROXY_SESSION* pProxyParam);
BOOL Interim_UnRigisterTimerProxy(int iProxyID, int iSessionIndex);

#endif
