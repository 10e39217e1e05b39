/*
 * Owns the core's services and runs its start and stop. InitAllResource opens the locks, makes the
 * pools, the log and the first services, starts the housekeeping thread and raises m_bResourceInit
 * last; FiniAllResource takes them down in an order that lets a dying service still reach others.
 * Further services are made on first use by LazyGetService, which keeps each in m_astService as an
 * untyped pointer with its delete function. Two flags gate this: CoreMutex answers null while
 * m_bLocksOpen is down, and LazyGetService makes nothing while m_bStopping is up. The registries
 * of logs, monitors, thread pools, objects and names have a mutex each.
 */
#include "CoreGlobalCtrlBase.h"
#include "AsyncManager.h"
#include "PortPoolMgr.h"

#include "../Object/ObjectBlock.h"
#include "ComInterfaceCoreBase.h"
#include "ECDHKey.h"
#include "LogModule.h"
#include "MemoryMgr.h"
#include "MqttServerMgr.h"
#include "MsgCallBack.h"
#include "PerformanceBase.h"
#include "RSAKey.h"
#include "SSLTrans.h"
#include "SecureLinkListen.h"
#include "SecureServerLink.h"
#include "ServerLinkMgr.h"
#include "TimeConsuming.h"
#include "TimerProxy.h"
#include "Utils_Assert.h"
#include "ZVUDPLinkMgr.h"
#include "ZlibAPI.h"

#include <cstring>
#include <new>
#include <thread>

namespace Marlo {

namespace {
/* Per-thread values: each thread has its own, started or not. */
thread_local int t_iLastError = 0;
// Two extra values beside the last error, written as a pair. SetLastErrorValue does not reset
// them, so they can be older than the error itself.
thread_local int t_iLastErrorEx1 = 0;
thread_local int t_iLastErrorEx2 = 0;

/* The line a getter writes when it cannot make its service (none for some). */
const char* const g_szNewFailed[ENUM_CORE_SERVICE_COUNT] = {
    "CCoreGlobalCtrlBase::GetMqttListenMgr, New CMqttListenMgr Failed",             /* MQTT_LISTEN_MGR */
    "CCoreGlobalCtrlBase::GetMqttServerMgr, New CMqttServerMgr Failed",             /* MQTT_SERVER_MGR */
    "CCoreGlobalCtrlBase::GetSecureLinkServerMgr, New CSecureLinkListenMgr Failed", /* SECURE_LISTEN_MGR */
    "CCoreGlobalCtrlBase::GetSecureLinkMgr, New CSecureServerLinkMgr Failed",       /* SECURE_SERVER_MGR */
    "CCoreGlobalCtrlBase::GetZVUDPLinkMgr, New CZVUDPLinkMgr Failed",               /* ZVUDP_LINK_MGR */
    "CCoreGlobalCtrlBase::CreateServerLinkMgr, New CServerLinkMgr Failed",          /* SERVER_LINK_MGR */
    nullptr,                                                                        /* PORT_POOL_MGR */
    "CCoreGlobalCtrlBase::GetTimeConsumingMgr, New CTimeConsumingMgr Failed",       /* TIME_CONSUMING_MGR */
    nullptr,                                                                        /* TIMER_PROXY_MGR */
    "CCoreGlobalCtrlBase::CreateAsyncLinkMgr, New CAsyncManager Failed",            /* ASYNC_MGR */
    "CCoreGlobalCtrlBase::GetKdwTrans, new CKdwTrans Failed",                       /* KDW_TRANS */
    "CCoreGlobalCtrlBase::GetRSAEncrypt, new CRSAKey Failed",                       /* RSA_KEY */
    "CCoreGlobalCtrlBase::GetECDHEncrypt, new CECDHKey Failed",                     /* ECDH_KEY */
    "CCoreGlobalCtrlBase::GetSSLTrans, new CSSLTrans Failed",                       /* SSL_TRANS */
    nullptr,                                                                        /* PERFORMANCE */
    "CCoreGlobalCtrlBase::GetMsgCallBackBase, New CMsgCallBackBase Failed",         /* MSG_CALLBACK */
    "CCoreGlobalCtrlBase::GetZlibAPI, new CZlibAPI Failed",                         /* ZLIB_API */
    nullptr,                                                                        /* MEMORY_MGR */
};

// A service is stored as void*, which cannot be deleted as such. This gives the pointer its type
// back so that the right destructor runs; T must be exactly the type that was stored.
template <class T>
void DeleteAs(void* pObject)
{
    delete static_cast<T*>(pObject);
}
} // namespace

// Constant initialisation makes this null before any constructor runs, so code that asks for the
// log very early finds null and not garbage.
std::atomic<CLogService*> CCoreGlobalCtrlBase::s_pLogService{nullptr};

// The two registries are emptied here and not in SetDefaults, which also runs at each stop: their
// entries belong to others and leave through the Unregister calls.
CCoreGlobalCtrlBase::CCoreGlobalCtrlBase()
{
    for (auto& pLog : m_pLogServiceList) {
        pLog.store(nullptr);
    }
    for (auto& pPerf : m_pPerfList) {
        pPerf.store(nullptr);
    }
    SetDefaults();
}

CCoreGlobalCtrlBase::~CCoreGlobalCtrlBase()
{
    // Module unload without a last stop: the housekeeping thread must not outlive this object.
    StopTimerThread();
    // GetZlibAPI does not ask whether the core is started, so a binding can exist that no stop has
    // released.
    ReleaseService(ENUM_CORE_SERVICE_ZLIB_API);
    // Made without a start (pool calls need none): nothing runs in it.
    ReleaseGlobalMemoryPool();
    ReleaseService(ENUM_CORE_SERVICE_MEMORY_MGR);
    CloseLocks();
}

// Runs in the constructor and again at the end of each stop. A core that is started once more
// therefore begins with default settings, no pools, no tags and the default library paths.
void CCoreGlobalCtrlBase::SetDefaults()
{
    m_Config.SetDefaults();
    m_bResourceInit.store(FALSE);
    m_bGlobalPoolsCreated.store(FALSE);
    for (auto& iIndex : m_aiGlobalPoolIndex) {
        // -1 stands for "no pool"; 0 is a valid pool index.
        iIndex.store(-1);
    }
    for (auto& iTag : m_iLogTag) {
        iTag.store(0);
    }
    m_iLogTagCount.store(0);
    ClearThreadPoolRecords();
    SetDefaultDllPaths();
}

void CCoreGlobalCtrlBase::SetLastErrorValue(int iError)
{
    t_iLastError = iError;
}

int CCoreGlobalCtrlBase::GetLastErrorValue()
{
    return t_iLastError;
}

void CCoreGlobalCtrlBase::SetLastErrorExValue(int iValue1, int iValue2)
{
    t_iLastErrorEx1 = iValue1;
    t_iLastErrorEx2 = iValue2;
}

void CCoreGlobalCtrlBase::GetLastErrorExValue(int* piValue1, int* piValue2)
{
    if (piValue1 != nullptr) {
        *piValue1 = t_iLastErrorEx1;
    }
    if (piValue2 != nullptr) {
        *piValue2 = t_iLastErrorEx2;
    }
}

BOOL CCoreGlobalCtrlBase::IsUseLogConfigFile()
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::IsUseLogConfigFile");
    return FALSE;
}

DWORD CCoreGlobalCtrlBase::GetVersion()
{
    return 0;
}

void CCoreGlobalCtrlBase::SetDefaultDllPaths()
{
    static const struct {
        int iIndex;
        const char* szName;
    } s_stDefaults[] = {
        {ENUM_DEPEND_LIB_SSLEAY, DEPEND_LIB_NAME_SSLEAY}, {ENUM_DEPEND_LIB_LIBEAY, DEPEND_LIB_NAME_LIBEAY},
        {ENUM_DEPEND_LIB_ICONV, DEPEND_LIB_NAME_ICONV},   {ENUM_DEPEND_LIB_ZLIB, DEPEND_LIB_NAME_ZLIB},
        {ENUM_DEPEND_LIB_KDW, DEPEND_LIB_NAME_KDW},
    };
    char szExeDir[DEPEND_LIB_PATH_LEN + 1] = {0};
    if (!CDependLibLoader::GetExeDir(szExeDir, sizeof(szExeDir))) {
        // Without the program's directory the paths are just the bare library names.
        szExeDir[0] = '\0';
    }
    for (const auto& st : s_stDefaults) {
        char szPath[DEPEND_LIB_PATH_LEN + 1] = {0};
        // Keeps the copy and the append below inside szPath. With a limit of 260, a directory of
        // 250 characters and a name of 12 make 262, so the directory is dropped. It stays dropped
        // for the names that follow, because szExeDir itself is emptied.
        if (strlen(szExeDir) + strlen(st.szName) > DEPEND_LIB_PATH_LEN) {
            szExeDir[0] = '\0';
        }
        strcpy(szPath, szExeDir);
        strcat(szPath, st.szName);
        m_DependLibLoader.SetDllLoadPath(st.iIndex, szPath);
    }
}

/* ---------------------------------------------------------------- mutexes and tags */

BOOL CCoreGlobalCtrlBase::OpenLocks()
{
    // The exchange tells the one caller that opened the locks from one that found them open
    // already, even when two arrive together.
    if (m_bLocksOpen.exchange(TRUE)) {
        Utils_Assert();
        return FALSE;
    }
    return TRUE;
}

void CCoreGlobalCtrlBase::CloseLocks()
{
    // Just the flag drops. The mutexes are members and live on, so a guard that still holds one
    // can release it.
    m_bLocksOpen.store(FALSE);
}

// The gate in front of the core's mutexes: null while the locks are closed or for an index out of
// range. Callers hand the result to a VDL_Guard and must test IsLocked before they touch what the
// mutex protects.
VDL_Mutex* CCoreGlobalCtrlBase::CoreMutex(int iMutex)
{
    if (!m_bLocksOpen.load() || iMutex < 0 || iMutex >= ENUM_CORE_MUTEX_COUNT) {
        return nullptr;
    }
    return &m_mutex[iMutex];
}

// TRUE means the tag is present afterwards, be it new or known. FALSE means the tag is 0, the
// locks are closed or no slot is free.
BOOL CCoreGlobalCtrlBase::AddLogTag(int iTag)
{
    // 0 marks an empty slot and so cannot be a tag.
    if (iTag == 0) {
        return FALSE;
    }
    VDL_Guard guard(CoreMutex(ENUM_CORE_MUTEX_LOG_TAG));
    if (!guard.IsLocked()) {
        return FALSE;
    }
    BOOL bRet = FALSE;
    for (auto& iSlot : m_iLogTag) {
        int iValue = iSlot.load();
        if (iValue == iTag) {
            bRet = TRUE;
            break;
        }
        if (iValue == 0) {
            iSlot.store(iTag);
            m_iLogTagCount.fetch_add(1);
            bRet = TRUE;
            break;
        }
    }
    return bRet;
}

BOOL CCoreGlobalCtrlBase::RemoveLogTag(int iTag)
{
    if (iTag == 0) {
        return FALSE;
    }
    VDL_Guard guard(CoreMutex(ENUM_CORE_MUTEX_LOG_TAG));
    if (!guard.IsLocked()) {
        return FALSE;
    }
    // The loop does not stop at the first match, because a tag can sit in two slots: from {5, 7},
    // removing 5 and adding 7 again gives {7, 7} with a count of 2. Clearing both brings the count
    // back to 0.
    for (auto& iSlot : m_iLogTag) {
        if (iSlot.load() == iTag) {
            iSlot.store(0);
            m_iLogTagCount.fetch_sub(1);
        }
    }
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::ClearLogTag()
{
    VDL_Guard guard(CoreMutex(ENUM_CORE_MUTEX_LOG_TAG));
    if (!guard.IsLocked()) {
        return FALSE;
    }
    for (auto& iSlot : m_iLogTag) {
        iSlot.store(0);
    }
    m_iLogTagCount.store(0);
    return TRUE;
}

// Reads without the mutex, so a tag that is just being added or removed may be seen either way.
// With no tags set, the counter saves the scan.
BOOL CCoreGlobalCtrlBase::HasLogTag(int iTag) const
{
    if (iTag == 0 || m_iLogTagCount.load() == 0) {
        return FALSE;
    }
    for (const auto& iSlot : m_iLogTag) {
        if (iSlot.load() == iTag) {
            return TRUE;
        }
    }
    return FALSE;
}

/* ---------------------------------------------------------------- registries */

namespace {
/* Under the registry's mutex, the first empty slot receives the object; -1 when it is known, the
 * registry is full or the mutex cannot be taken. */
template <class T, size_t N>
int RegisterInSlots(CCoreGlobalCtrlBase* pCtrl, int iMutex, std::atomic<T*> (&apSlot)[N], T* pObject)
{
    if (pObject == nullptr) {
        return -1;
    }
    VDL_Guard guard(pCtrl->CoreMutex(iMutex));
    if (!guard.IsLocked()) {
        return -1;
    }
    int iSlot = -1;
    BOOL bKnown = FALSE;
    for (auto& p : apSlot) {
        // The whole table is searched before a slot is chosen, since a free slot may lie in front
        // of the entry already registered.
        bKnown = bKnown || p.load() == pObject;
    }
    if (bKnown) {
        Utils_Assert();
    }
    // Takes the first gap: with {A, null, B}, a new object goes into slot 1 and 1 is returned.
    for (size_t i = 0; i < N && !bKnown && iSlot < 0; ++i) {
        if (apSlot[i].load() == nullptr) {
            apSlot[i].store(pObject);
            iSlot = (int)i;
        }
    }
    return iSlot;
}

template <class T, size_t N>
void UnregisterFromSlots(CCoreGlobalCtrlBase* pCtrl, int iMutex, std::atomic<T*> (&apSlot)[N], T* pObject)
{
    if (pObject == nullptr) {
        return;
    }
    VDL_Guard guard(pCtrl->CoreMutex(iMutex));
    if (!guard.IsLocked()) {
        return;
    }
    // An object that is not registered changes nothing, so unregistering twice does no harm.
    for (auto& p : apSlot) {
        if (p.load() == pObject) {
            p.store(nullptr);
        }
    }
}
} // namespace

int CCoreGlobalCtrlBase::RegisterLogService(CLogService* pLog)
{
    return RegisterInSlots(this, ENUM_CORE_MUTEX_LOG_REGISTRY, m_pLogServiceList, pLog);
}

void CCoreGlobalCtrlBase::UnregisterLogService(CLogService* pLog)
{
    UnregisterFromSlots(this, ENUM_CORE_MUTEX_LOG_REGISTRY, m_pLogServiceList, pLog);
}

int CCoreGlobalCtrlBase::RegisterPerformance(CPerformanceBase* pPerf)
{
    return RegisterInSlots(this, ENUM_CORE_MUTEX_PERF_REGISTRY, m_pPerfList, pPerf);
}

void CCoreGlobalCtrlBase::UnregisterPerformance(CPerformanceBase* pPerf)
{
    UnregisterFromSlots(this, ENUM_CORE_MUTEX_PERF_REGISTRY, m_pPerfList, pPerf);
}

// FALSE for a null handle, closed locks or a full table. There is no call that removes one record;
// ClearThreadPoolRecords empties them together.
BOOL CCoreGlobalCtrlBase::AddThreadPoolRecord(void* hHandle, DWORD dwMaxThreads, const char* szName)
{
    if (hHandle == nullptr) {
        return FALSE;
    }
    VDL_Guard guard(CoreMutex(ENUM_CORE_MUTEX_THREADPOOL_REGISTRY));
    if (!guard.IsLocked()) {
        return FALSE;
    }
    BOOL bRet = FALSE;
    for (auto& st : m_stThreadPoolRecord) {
        if (st.hHandle.load() == nullptr) {
            st.iMaxThreads = (int)dwMaxThreads;
            st.iTaskCount.store(0);
            snprintf(st.szName, sizeof(st.szName), "%s", szName != nullptr ? szName : "");
            st.hHandle.store(hHandle, std::memory_order_release); // last: the counter reads without the lock
            bRet = TRUE;
            break;
        }
    }
    return bRet;
}

// Takes no lock. The acquire load pairs with the release store in AddThreadPoolRecord: whoever
// sees the handle also sees the counter already reset, so no task is counted and then wiped.
BOOL CCoreGlobalCtrlBase::CountThreadPoolTask(void* hHandle)
{
    if (hHandle == nullptr) {
        return FALSE;
    }
    BOOL bFound = FALSE;
    for (auto& st : m_stThreadPoolRecord) {
        if (st.hHandle.load(std::memory_order_acquire) == hHandle) {
            st.iTaskCount.fetch_add(1);
            bFound = TRUE;
        }
    }
    return bFound;
}

// An unused slot also answers TRUE, with a null handle. To list the pools, walk the indexes up to
// CORE_MAX_THREADPOOL_RECORD and skip the null handles.
BOOL CCoreGlobalCtrlBase::GetThreadPoolRecord(int iIndex, void** phHandle, int* piMaxThreads, int* piTaskCount,
                                              char* szName, DWORD dwNameLen)
{
    if (iIndex < 0 || iIndex >= CORE_MAX_THREADPOOL_RECORD) {
        return FALSE;
    }
    VDL_Guard guard(CoreMutex(ENUM_CORE_MUTEX_THREADPOOL_REGISTRY));
    if (!guard.IsLocked()) {
        return FALSE;
    }
    const CORE_THREADPOOL_RECORD& st = m_stThreadPoolRecord[iIndex];
    if (phHandle != nullptr) {
        *phHandle = st.hHandle.load();
    }
    if (piMaxThreads != nullptr) {
        *piMaxThreads = st.iMaxThreads;
    }
    if (piTaskCount != nullptr) {
        *piTaskCount = st.iTaskCount.load();
    }
    if (szName != nullptr && dwNameLen > 0) {
        snprintf(szName, dwNameLen, "%s", st.szName);
    }
    return TRUE;
}

// The pointer serves as a key and is not followed. TRUE says that the registry could be locked,
// not that the entry is new.
BOOL CCoreGlobalCtrlBase::AddObjectRecord(const void* pObject, UINT64 u64Value)
{
    VDL_Guard guard(CoreMutex(ENUM_CORE_MUTEX_OBJECT_REGISTRY));
    if (!guard.IsLocked()) {
        return FALSE;
    }
    m_mapObjectRecord.emplace(pObject, u64Value); // an existing key keeps its value
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::DelObjectRecord(const void* pObject)
{
    VDL_Guard guard(CoreMutex(ENUM_CORE_MUTEX_OBJECT_REGISTRY));
    if (!guard.IsLocked()) {
        return FALSE;
    }
    // Erasing an unknown key does nothing, and the answer is still TRUE.
    m_mapObjectRecord.erase(pObject);
    return TRUE;
}

int CCoreGlobalCtrlBase::GetObjectRecordCount()
{
    VDL_Guard guard(CoreMutex(ENUM_CORE_MUTEX_OBJECT_REGISTRY));
    if (!guard.IsLocked()) {
        // Closed locks give 0 too, so the caller cannot tell them from an empty registry.
        return 0;
    }
    int iCount = (int)m_mapObjectRecord.size();
    return iCount;
}

BOOL CCoreGlobalCtrlBase::AddNameRecord(const void* pObject, const char* szName)
{
    VDL_Guard guard(CoreMutex(ENUM_CORE_MUTEX_NAME_REGISTRY));
    if (!guard.IsLocked()) {
        return FALSE;
    }
    NAME_RECORD stRecord = {};
    snprintf(stRecord.szName, sizeof(stRecord.szName), "%s", szName != nullptr ? szName : "");
    // As with the object records, an existing key keeps its record, including the high mark it has
    // reached.
    m_mapNameRecord.emplace(pObject, stRecord);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::RaiseNameRecordMark(const void* pObject, int iValue)
{
    VDL_Guard guard(CoreMutex(ENUM_CORE_MUTEX_NAME_REGISTRY));
    if (!guard.IsLocked()) {
        return FALSE;
    }
    auto it = m_mapNameRecord.find(pObject);
    BOOL bFound = it != m_mapNameRecord.end() ? TRUE : FALSE;
    // The mark only rises: 3, then 5, then 4 leaves 5. The answer tells whether the object has a
    // record, not whether the mark moved.
    if (bFound && iValue > it->second.iHighMark) {
        it->second.iHighMark = iValue;
    }
    return bFound;
}

void CCoreGlobalCtrlBase::ClearThreadPoolRecords()
{
    // The pools of a stopped core are gone; their records would name dead handles.
    for (auto& st : m_stThreadPoolRecord) {
        // Written without the registry's mutex, because this runs in the constructor and after
        // CloseLocks, when CoreMutex has none to give. The handle goes first, so the slot stops
        // matching before its other fields are reset.
        st.hHandle.store(nullptr);
        st.iMaxThreads = 0;
        st.iTaskCount.store(0);
        memset(st.szName, 0, sizeof(st.szName));
    }
}

/* ---------------------------------------------------------------- lazy getters */

/* Common pattern: an existing object is returned without the lock; while the last stop runs nothing is
 * made and nothing blocks; otherwise the object is made and checked under the control's lock. */
template <class T, class Make, class Check>
T* CCoreGlobalCtrlBase::LazyGetService(int iService, Make fnMake, Check fnCheck)
{
    CORE_SERVICE& stService = m_astService[iService];
    // Pairs with the release store below, so a thread that sees the pointer also sees a fully
    // built object.
    void* pObject = stService.pObject.load(std::memory_order_acquire);
    if (pObject != nullptr || m_bStopping.load()) {
        return static_cast<T*>(pObject);
    }
    VDL_Guard guard(CtrlMutex());
    if (!guard.IsLocked()) {
        return static_cast<T*>(pObject);
    }
    // Looked up again under the lock: another thread may have made the service while this one
    // waited, and a second object would leak.
    pObject = stService.pObject.load(std::memory_order_acquire);
    if (pObject == nullptr) {
        T* pNew = fnMake();
        if (pNew == nullptr) {
            if (g_szNewFailed[iService] != nullptr) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", g_szNewFailed[iService]);
            }
        } else if (!fnCheck(pNew)) {
            // A service that fails its check is dropped and the slot stays null. The caller gets
            // null, and the next call tries again from the beginning.
            delete pNew;
        } else {
            // The delete function is set before the pointer is published, because ReleaseService
            // deletes only when both are there.
            stService.fnDelete = &DeleteAs<T>;
            stService.pObject.store(pNew, std::memory_order_release);
            pObject = pNew;
        }
    }
    return static_cast<T*>(pObject);
}

// Looks without making anything. A missing service is logged and reported as a resource error,
// except during a stop, when its absence is expected.
void* CCoreGlobalCtrlBase::MissingService(int iService)
{
    void* pObject = PeekService(iService);
    if (pObject == nullptr && !m_bStopping.load()) {
        if (g_szNewFailed[iService] != nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", g_szNewFailed[iService]);
        }
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pObject;
}

BOOL CCoreGlobalCtrlBase::HasService(int iService) const
{
    if (iService < 0 || iService >= ENUM_CORE_SERVICE_COUNT) {
        return FALSE;
    }
    return PeekService(iService) != nullptr ? TRUE : FALSE;
}

// Takes no lock, so whatever might still use the service must have been stopped before. A second
// call finds a null pointer and does nothing more.
void CCoreGlobalCtrlBase::ReleaseService(int iService)
{
    CORE_SERVICE& stService = m_astService[iService];
    void* pObject = stService.pObject.load(std::memory_order_acquire);
    if (pObject != nullptr && stService.fnDelete != nullptr) {
        // Deleted before the pointer is cleared: what it stops may still reach its neighbours.
        stService.fnDelete(pObject);
    }
    stService.pObject.store(nullptr);
    stService.fnDelete = nullptr;
}

CMemoryMgr* CCoreGlobalCtrlBase::GetMemoryMgr()
{
    // Not tied to open locks, since pool calls may come before a start. The pooling setting is
    // read when the manager is made; a manager that exists keeps what it was given.
    return LazyGetService<CMemoryMgr>(
        ENUM_CORE_SERVICE_MEMORY_MGR, [this] { return new (std::nothrow) CMemoryMgr(m_Config.IsUseMemPool()); },
        [](CMemoryMgr* p) { return p->IsValid(); });
}

CTimerProxyMgr* CCoreGlobalCtrlBase::GetTimerProxyMgr()
{
    // Made by the first start; nothing is made while the core is stopped.
    if (!IsLocksOpen()) {
        return static_cast<CTimerProxyMgr*>(PeekService(ENUM_CORE_SERVICE_TIMER_PROXY_MGR));
    }
    return LazyGetService<CTimerProxyMgr>(
        ENUM_CORE_SERVICE_TIMER_PROXY_MGR, [] { return new (std::nothrow) CTimerProxyMgr(TIMER_PROXY_MGR_SIZE); },
        [](CTimerProxyMgr* p) { return p->CheckResource(); });
}

CMsgCallBackBase* CCoreGlobalCtrlBase::GetMsgCallBackBase()
{
    if (!IsLocksOpen()) {
        return static_cast<CMsgCallBackBase*>(PeekService(ENUM_CORE_SERVICE_MSG_CALLBACK));
    }
    return LazyGetService<CMsgCallBackBase>(
        ENUM_CORE_SERVICE_MSG_CALLBACK,
        [] {
            CMsgCallBackBase* p = new (std::nothrow) CMsgCallBackBase;
            if (p == nullptr) {
                // Set here because LazyGetService merely logs a failed allocation. An object that
                // exists but lacks its resources gets the order error from the check below
                // instead.
                CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            }
            return p;
        },
        [](CMsgCallBackBase* p) {
            if (!p->IsResourceOK()) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "CCoreGlobalCtrlBase::GetMsgCallBackBase, CMsgCallBackBase Failed");
                CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
                return FALSE;
            }
            return TRUE;
        });
}

// Does not ask for m_bResourceInit, because the start calls it before that flag is raised.
// GetAsyncManager adds the test for later callers.
CAsyncManager* CCoreGlobalCtrlBase::CreateAsyncLinkMgr()
{
    return LazyGetService<CAsyncManager>(
        ENUM_CORE_SERVICE_ASYNC_MGR,
        [this] {
            COREBASE_THREADPOOL_PARAM stPool = GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_ASYNCIO);
            return new (std::nothrow) CAsyncManager(stPool.dwMaxCount, stPool.dwStackSize);
        },
        [](CAsyncManager* p) { return p->IsInit(); });
}

CAsyncManager* CCoreGlobalCtrlBase::GetAsyncManager()
{
    // Made by the first start; afterwards only while started with asynchronous IO on, never outside.
    CAsyncManager* pMgr = static_cast<CAsyncManager*>(PeekService(ENUM_CORE_SERVICE_ASYNC_MGR));
    // An existing manager is handed out even while a stop is running, so that services still
    // shutting down can use it.
    if (pMgr != nullptr || !m_bResourceInit.load() || !IsUseAsyncIO()) {
        return pMgr;
    }
    return CreateAsyncLinkMgr();
}

CServerLinkMgr* CCoreGlobalCtrlBase::GetServerLinkMgr()
{
    // Made on first use while the core is started; nothing is made while it is stopped.
    if (!IsLocksOpen()) {
        return static_cast<CServerLinkMgr*>(PeekService(ENUM_CORE_SERVICE_SERVER_LINK_MGR));
    }
    return LazyGetService<CServerLinkMgr>(
        ENUM_CORE_SERVICE_SERVER_LINK_MGR,
        [this] {
            // The thread pool settings are read at this moment, so they must be in place before
            // the first use of the manager.
            COREBASE_THREADPOOL_PARAM stPool = GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_SERVERLINK);
            return new (std::nothrow) CServerLinkMgr(stPool.dwMaxCount, stPool.dwStackSize);
        },
        [](CServerLinkMgr*) { return TRUE; });
}

CPortPoolMgr* CCoreGlobalCtrlBase::GetPortPoolMgr()
{
    // Can be made before a start, as there is no test for open locks. Init decides whether the
    // manager is kept, and a failure writes no line because its text in g_szNewFailed is null.
    return LazyGetService<CPortPoolMgr>(
        ENUM_CORE_SERVICE_PORT_POOL_MGR, [] { return new (std::nothrow) CPortPoolMgr(); },
        [](CPortPoolMgr* p) { return p->Init(); });
}

CTimeConsumingMgr* CCoreGlobalCtrlBase::GetTimeConsumingMgr()
{
    return LazyGetService<CTimeConsumingMgr>(
        ENUM_CORE_SERVICE_TIME_CONSUMING_MGR,
        [] { return new (std::nothrow) CTimeConsumingMgr(CORE_TIME_CONSUMING_NUM); },
        [](CTimeConsumingMgr* p) { return p->CheckResource(); });
}

CSSLTrans* CCoreGlobalCtrlBase::GetSSLTrans()
{
    // The crypto instance: a client object, made on first use while the core is started.
    if (!IsLocksOpen()) {
        return static_cast<CSSLTrans*>(PeekService(ENUM_CORE_SERVICE_SSL_TRANS));
    }
    return LazyGetService<CSSLTrans>(
        ENUM_CORE_SERVICE_SSL_TRANS, [] { return new (std::nothrow) CSSLTrans(FALSE, FALSE); },
        [](CSSLTrans*) { return TRUE; });
}

COpenSSLAPI* CCoreGlobalCtrlBase::GetOpenSSLAPI()
{
    // The log-file header asks under the log's file lock, which the first start takes under the
    // control's lock: so the library is loaded here under the SSL library lock only, and the crypto
    // instance is left to its own getter.
    if (!IsLocksOpen() || m_bStopping.load()) {
        // Tested before the library is touched, so a stopped or stopping core does not load it
        // again.
        return nullptr;
    }
    // A library that cannot be loaded leaves the table empty: its wrappers answer their defaults.
    CSSLTrans::LoadSSLLibLocked("CCoreGlobalCtrlBase::GetOpenSSLAPI");
    return COpenSSLAPI::GetInstance();
}

CRSAKey* CCoreGlobalCtrlBase::GetRSAEncrypt()
{
    // Made and started on first use while the core is started; a store that fails to start is dropped.
    if (!IsLocksOpen()) {
        return static_cast<CRSAKey*>(PeekService(ENUM_CORE_SERVICE_RSA_KEY));
    }
    // Start serves as the check: the key store is published only once it has started, so no caller
    // gets one that is not ready.
    return LazyGetService<CRSAKey>(
        ENUM_CORE_SERVICE_RSA_KEY, [] { return new (std::nothrow) CRSAKey(); }, [](CRSAKey* p) { return p->Start(); });
}

CECDHKey* CCoreGlobalCtrlBase::GetECDHEncrypt()
{
    if (!IsLocksOpen()) {
        return static_cast<CECDHKey*>(PeekService(ENUM_CORE_SERVICE_ECDH_KEY));
    }
    return LazyGetService<CECDHKey>(
        ENUM_CORE_SERVICE_ECDH_KEY, [] { return new (std::nothrow) CECDHKey(); },
        [](CECDHKey* p) { return p->Start(); });
}

CKdwTrans* CCoreGlobalCtrlBase::GetKdwTrans()
{
    // Nothing is made by this getter. Until the service is present, each call outside a stop logs
    // a line and sets NET_LUM_RESOURCE_ERROR.
    return static_cast<CKdwTrans*>(MissingService(ENUM_CORE_SERVICE_KDW_TRANS));
}

CZVUDPLinkMgr* CCoreGlobalCtrlBase::GetZVUDPLinkMgr()
{
    // Made on first use while the core is started; a manager without its resources is dropped again.
    if (!IsLocksOpen()) {
        return static_cast<CZVUDPLinkMgr*>(PeekService(ENUM_CORE_SERVICE_ZVUDP_LINK_MGR));
    }
    return LazyGetService<CZVUDPLinkMgr>(
        ENUM_CORE_SERVICE_ZVUDP_LINK_MGR, [] { return new (std::nothrow) CZVUDPLinkMgr(ZVUDP_LINK_MGR_SIZE); },
        [](CZVUDPLinkMgr* p) { return p->CheckResource(); });
}

CSecureServerLinkMgr* CCoreGlobalCtrlBase::GetSecureLinkMgr()
{
    if (!IsLocksOpen()) {
        return static_cast<CSecureServerLinkMgr*>(PeekService(ENUM_CORE_SERVICE_SECURE_SERVER_MGR));
    }
    return LazyGetService<CSecureServerLinkMgr>(
        ENUM_CORE_SERVICE_SECURE_SERVER_MGR, [] { return new (std::nothrow) CSecureServerLinkMgr(); },
        [](CSecureServerLinkMgr* p) { return p->CheckResource(); });
}

CSecureLinkListenMgr* CCoreGlobalCtrlBase::GetSecureLinkServerMgr()
{
    if (!IsLocksOpen()) {
        return static_cast<CSecureLinkListenMgr*>(PeekService(ENUM_CORE_SERVICE_SECURE_LISTEN_MGR));
    }
    return LazyGetService<CSecureLinkListenMgr>(
        ENUM_CORE_SERVICE_SECURE_LISTEN_MGR, [] { return new (std::nothrow) CSecureLinkListenMgr(); },
        [](CSecureLinkListenMgr* p) { return p->CheckResource(); });
}

CMqttListenMgr* CCoreGlobalCtrlBase::GetMqttListenMgr()
{
    if (!IsLocksOpen()) {
        return static_cast<CMqttListenMgr*>(PeekService(ENUM_CORE_SERVICE_MQTT_LISTEN_MGR));
    }
    return LazyGetService<CMqttListenMgr>(
        ENUM_CORE_SERVICE_MQTT_LISTEN_MGR, [] { return new (std::nothrow) CMqttListenMgr(); },
        [](CMqttListenMgr* p) { return p->CheckResource(); });
}

CMqttServerMgr* CCoreGlobalCtrlBase::GetMqttServerMgr()
{
    if (!IsLocksOpen()) {
        return static_cast<CMqttServerMgr*>(PeekService(ENUM_CORE_SERVICE_MQTT_SERVER_MGR));
    }
    // Capacity: the ability setting dwMaxMqttConnection.
    DWORD dwMax = m_Config.GetMaxMqttConnection();
    // A setting of 0 gives the default size, while 500 gives a manager for 500. The value is used
    // when the manager is made; a later change does not resize it.
    return LazyGetService<CMqttServerMgr>(
        ENUM_CORE_SERVICE_MQTT_SERVER_MGR,
        [dwMax] { return new (std::nothrow) CMqttServerMgr(dwMax != 0 ? dwMax : MQTT_SERVER_MGR_DEFAULT_SIZE); },
        [](CMqttServerMgr* p) { return p->CheckResource(); });
}

CZlibAPI* CCoreGlobalCtrlBase::GetZlibAPI()
{
    // Set while StopTimerThread waits for the housekeeping thread. Callers must be ready for null
    // then, as PrintInitInfo is.
    if (m_iTimerStop.load() != 0) {
        return nullptr;
    }
    CZlibAPI* pZlib = static_cast<CZlibAPI*>(PeekService(ENUM_CORE_SERVICE_ZLIB_API));
    // LazyGetService would return an existing binding as it is, so the retry of a failed load has
    // to happen here.
    if (pZlib != nullptr) {
        pZlib->LoadZlibNoLog(); // a library that was missing may be there now
        return pZlib;
    }
    // A failed load keeps the binding: the next call retries it.
    return LazyGetService<CZlibAPI>(
        ENUM_CORE_SERVICE_ZLIB_API, [] { return new (std::nothrow) CZlibAPI(); },
        [](CZlibAPI* p) {
            if (!p->LoadZlib()) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetZlibAPI, LoadZlib Failed");
            }
            return TRUE;
        });
}

/* ---------------------------------------------------------------- dependent libraries and memory */

void* CCoreGlobalCtrlBase::LoadDependLib(int iDllIndex)
{
    return m_DependLibLoader.LoadLib(iDllIndex);
}

void* CCoreGlobalCtrlBase::LoadDependLibNoLog(int iDllIndex)
{
    return m_DependLibLoader.LoadLibNoLog(iDllIndex);
}

// The housekeeping thread calls this with TRUE at each pool round. FALSE says that there is no
// memory manager, not that nothing was idle.
BOOL CCoreGlobalCtrlBase::ReleaseAllIdleMemPool(BOOL bTimer)
{
    CMemoryMgr* pMemoryMgr = GetMemoryMgr();
    if (pMemoryMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CCoreGlobalCtrlBase::ReleaseAllIdleMemPool, GetMemoryMgr Failed",
                          (unsigned)(uintptr_t)this);
        return FALSE;
    }
    pMemoryMgr->ReleaseIdleMemeoryPool(bTimer);
    return TRUE;
}

// -1 tells the caller to use the heap: pooling is off, the type has no pool row, or its pool could
// not be made or is already released. The row test also keeps the array index in range.
int CCoreGlobalCtrlBase::GetGlobalMemPoolIndex(int iObjectType) const
{
    if (!m_Config.IsUseMemPool() || !CCoreConfig::IsPoolRow(iObjectType)) {
        return -1;
    }
    return m_aiGlobalPoolIndex[iObjectType].load();
}

namespace {
/* The global pools in the order they are made: the private parts first, then the core object types,
 * then the size classes of the aligned blocks. They are released in the reverse groups. */
const int g_aiPoolRowOrder[] = {COREBASE_MEMPOOL_ROW_OBJECT_PRIVATE,
                                0,
                                1,
                                2,
                                3,
                                4,
                                10,
                                11,
                                12,
                                13,
                                14,
                                15,
                                16,
                                17,
                                18,
                                19,
                                20,
                                21,
                                22,
                                23,
                                24,
                                25,
                                26};
// Must name the same rows as the list above; a row left out would not be given back by
// ReleaseGlobalMemoryPool.
const int g_aiPoolReleaseOrder[] = {10, 11, 12, 13, 14, 15, 16, 17, 18,
                                    19, 20, 21, 22, 23, 24, 25, 26, COREBASE_MEMPOOL_ROW_OBJECT_PRIVATE,
                                    4,  3,  2,  1,  0};
} // namespace

// Fails only when there is no memory manager. Single pools may be missing and the result is still
// TRUE.
BOOL CCoreGlobalCtrlBase::CreateGlobalMemoryPool()
{
    CMemoryMgr* pMemoryMgr = GetMemoryMgr();
    if (pMemoryMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::CreateGlobalMemoryPool, GetMemoryMgr Failed");
        return FALSE;
    }
    for (int iRow : g_aiPoolRowOrder) {
        INTER_MEMPOOL_PARAM stParam;
        m_Config.GetMemPoolParam(iRow, &stParam);
        // A part of 200 bytes thus asks for 200 plus the size of OBJECT_BLOCK_HEAD. Rows from
        // COREBASE_MEMPOOL_ROW_ALIGN_FIRST upwards keep their size as configured.
        if (iRow < COREBASE_MEMPOOL_ROW_ALIGN_FIRST) {
            // The rows of objects and private parts give the part's size; its block adds the head.
            stParam.dwMaxMemberSize += sizeof(OBJECT_BLOCK_HEAD);
        }
        // A pool that cannot be made keeps -1; its users fall back to the heap.
        m_aiGlobalPoolIndex[iRow].store(pMemoryMgr->AllocMemoryPoolByIndex(&stParam, nullptr));
    }
    m_bGlobalPoolsCreated.store(TRUE);
    return TRUE;
}

void CCoreGlobalCtrlBase::ReleaseGlobalMemoryPool()
{
    // Peeks instead of using the getter, so a release does not make a manager just to find it
    // empty.
    CMemoryMgr* pMemoryMgr = static_cast<CMemoryMgr*>(PeekService(ENUM_CORE_SERVICE_MEMORY_MGR));
    for (int iRow : g_aiPoolReleaseOrder) {
        // The index is withdrawn before the pool is released, so new requests already turn to the
        // heap. It also makes a second call harmless, as it finds -1.
        int iIndex = m_aiGlobalPoolIndex[iRow].exchange(-1);
        if (iIndex >= 0 && pMemoryMgr != nullptr) {
            pMemoryMgr->ReleaseMemoryPool(iIndex);
        }
    }
    m_bGlobalPoolsCreated.store(FALSE);
}

/* ---------------------------------------------------------------- housekeeping thread */

BOOL CCoreGlobalCtrlBase::StartTimerThread()
{
    VDL_Guard guard(&m_csTimerThread);
    // A thread that is already running counts as a successful start, and its counters are left
    // alone.
    if (m_hTimerThread != VDL_INVALID_THREAD) {
        return TRUE;
    }
    // The flag and counters are reset before the thread exists. Afterwards a stale stop flag would
    // end it at once, and the resets could wipe its first counts.
    m_iTimerStop.store(0);
    m_dwTimerTurns.store(0);
    m_dwTimerPoolRounds.store(0);
    m_dwTimerKeyRounds.store(0);
    m_hTimerThread = VDL_Thread_Create(TimerThreadProc, this, CORE_TIMER_THREAD_STACK);
    return m_hTimerThread != VDL_INVALID_THREAD ? TRUE : FALSE;
}

BOOL CCoreGlobalCtrlBase::StopTimerThread()
{
    // Joined without the control's lock: what the thread calls may take it.
    VDL_Guard guard(&m_csTimerThread);
    if (m_hTimerThread == VDL_INVALID_THREAD) {
        return TRUE;
    }
    // The flag ends the loop, and the wait makes sure that the thread no longer uses anything of
    // this object. The housekeeping thread must not come here itself, because it would wait for
    // its own end.
    m_iTimerStop.store(1);
    VDL_Thread_Wait(m_hTimerThread);
    m_hTimerThread = VDL_INVALID_THREAD;
    // Lowered again because GetZlibAPI answers null while it is set.
    m_iTimerStop.store(0);
    return TRUE;
}

// 0 restores the default tick. A running thread takes the new value at its next sleep.
void CCoreGlobalCtrlBase::SetTimerThreadTick(DWORD dwTickUs)
{
    m_dwTimerTickUs.store(dwTickUs != 0 ? dwTickUs : CORE_TIMER_TICK_US);
}

void CCoreGlobalCtrlBase::GetTimerThreadCounters(DWORD* pdwTurns, DWORD* pdwPoolRounds, DWORD* pdwKeyRounds) const
{
    if (pdwTurns != nullptr) {
        *pdwTurns = m_dwTimerTurns.load();
    }
    if (pdwPoolRounds != nullptr) {
        *pdwPoolRounds = m_dwTimerPoolRounds.load();
    }
    if (pdwKeyRounds != nullptr) {
        *pdwKeyRounds = m_dwTimerKeyRounds.load();
    }
}

void* CCoreGlobalCtrlBase::TimerThreadProc(void* pParam)
{
    static_cast<CCoreGlobalCtrlBase*>(pParam)->TimerThread();
    return nullptr;
}

// One pass per tick: count the turn, release idle pools when due, run the user's callback, renew
// the key when due, sleep. The stop flag is asked again before each of these steps, so a stop has
// to wait for no more than the step in progress.
void CCoreGlobalCtrlBase::TimerThread()
{
    DWORD dwPoolCount = 0;
    DWORD dwKeyCount = 0;
    auto bRun = [this]() { return m_iTimerStop.load() == 0; };
    while (bRun()) {
        ++dwPoolCount;
        ++dwKeyCount;
        m_dwTimerTurns.fetch_add(1);
        // This test is >= and the key test below is >. With both limits at 10, pools would be
        // handled on turns 10 and 20, and keys on turns 11 and 22.
        if (dwPoolCount >= CORE_TIMER_POOL_TURNS && bRun()) {
            dwPoolCount = 0;
            m_dwTimerPoolRounds.fetch_add(1);
            ReleaseAllIdleMemPool(TRUE);
        }
        // Read anew as one record each turn, so a changed callback takes effect on the next turn
        // and its function and user pointer belong together. It runs on this thread, and a slow
        // one delays the other work.
        COREBASE_TIMER_CALLBACK_CFG stTimer = m_Config.GetTimerCallbackCfg();
        if (stTimer.fnTimerCB != nullptr && bRun()) {
            stTimer.fnTimerCB(stTimer.pUser);
        }
        if (dwKeyCount > CORE_TIMER_KEY_TURNS && bRun()) {
            // Only a store that exists is renewed; the last stop joins this thread before it frees one.
            dwKeyCount = 0;
            // Peeking avoids making a key store that nobody has asked for.
            CECDHKey* pECDH = static_cast<CECDHKey*>(PeekService(ENUM_CORE_SERVICE_ECDH_KEY));
            if (pECDH != nullptr) {
                pECDH->CreateECDHKey();
            }
            m_dwTimerKeyRounds.fetch_add(1);
        }
        if (bRun()) {
            // The sleep is not cut short, so a stop may have to wait for a full tick.
            std::this_thread::sleep_for(std::chrono::microseconds(m_dwTimerTickUs.load()));
        }
    }
    // Can still reach the log, because the stop joins this thread before it releases the log
    // service.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::TimerThread, Last Log Print");
}

/* ---------------------------------------------------------------- start, stop, header */

void CCoreGlobalCtrlBase::PrintInitInfoCallBack(void* pUser)
{
    if (pUser != nullptr) {
        static_cast<CCoreGlobalCtrlBase*>(pUser)->PrintInitInfo();
    }
}

// Writes the head of a log through the callback set in InitAllResource. A missing library gives a
// line that says so, and the rest is still printed.
BOOL CCoreGlobalCtrlBase::PrintInitInfo()
{
    LogModule_PrintLogParam(GetLogService());
    CZlibAPI* pZlib = GetZlibAPI();
    if (pZlib != nullptr) {
        pZlib->PrintZlibInfo(TRUE);
    } else {
        LogModule_WriteRawLog("CoreBase: pZipAPI is NULL");
    }
    COpenSSLAPI* pOpenSSLAPI = GetOpenSSLAPI();
    if (pOpenSSLAPI != nullptr) {
        pOpenSSLAPI->PrintOpenSSLVersion(TRUE);
    } else {
        LogModule_WriteRawLog("CoreBase: pOpenSSLAPI is NULL");
    }
    LogModule_WriteRawLog("CoreBase: MemInfo, UseMemPool[%d]", IsUseMemPool() ? 1 : 0);
    static const struct {
        int iType;
        const char* szName;
    } s_stPools[] = {
        {ENUM_COREBASE_THREADPOOL_DEFAULT, "ENUM_COREBASE_THREADPOOL_DEFAULT"},
        {ENUM_COREBASE_THREADPOOL_MSGCB, "ENUM_COREBASE_THREADPOOL_MSGCB"},
        {ENUM_COREBASE_THREADPOOL_SERVERLINK, "ENUM_COREBASE_THREADPOOL_SERVERLINK"},
        {ENUM_COREBASE_THREADPOOL_TIMERPROXY, "ENUM_COREBASE_THREADPOOL_TIMERPROXY"},
        {ENUM_COREBASE_THREADPOOL_ASYNCIO, "ENUM_COREBASE_THREADPOOL_ASYNCIO"},
    };
    for (const auto& st : s_stPools) {
        LogModule_WriteRawLog("CoreBase: ThreadInfo, %s, dwMaxCount[%d]", st.szName,
                              (int)GetThreadPoolParam(st.iType).dwMaxCount);
    }
    LogModule_WriteRawLog("CoreBase: AbilityInfo, dwMaxMqttConnection[%d]", (int)GetAbility().dwMaxMqttConnection);
    return TRUE;
}

// Every step that fails after VDL_InitEx goes through FiniAllResource, which therefore has to cope
// with a core that is only partly made. When VDL_InitEx itself fails, there is nothing to undo.
BOOL CCoreGlobalCtrlBase::InitAllResource()
{
    // A failed first start may still be releasing without the lock: let it finish.
    while (m_bStopping.load()) {
        // The lock must be given up while waiting: the stop takes it again before it can finish,
        // so holding it here would block both sides. It is taken back only if it was held before.
        BOOL bHeld = Unlock();
        VDL_Sleep(1);
        if (bHeld) {
            Lock();
        }
    }
    if (VDL_InitEx() != 0) {
        return FALSE;
    }
    if (!OpenLocks()) {
        FiniAllResource();
        return FALSE;
    }
    // Needs the log tag mutex, so it has to follow OpenLocks.
    ClearLogTag();
    if (m_Config.IsUseMemPool() && !CreateGlobalMemoryPool()) {
        FiniAllResource();
        return FALSE;
    }

    CLogService* pLog = LogModule_CreateLog();
    if (pLog == nullptr) {
        FiniAllResource();
        return FALSE;
    }
    // The header callback is in place before the log is published, so whoever finds the log
    // through s_pLogService finds it with its header.
    LogModule_SetLogHeaderCallBack(pLog, PrintInitInfoCallBack, this);
    s_pLogService.store(pLog, std::memory_order_release);

    // Without a monitor the start goes on; switching it on then fails with 12.
    CPerformanceBase* pPerf = CPerformanceBase::CreateRegistered();
    if (pPerf != nullptr) {
        // Filled in by hand in the same order as in LazyGetService: first the delete function,
        // then the pointer with release.
        m_astService[ENUM_CORE_SERVICE_PERFORMANCE].fnDelete = &DeleteAs<CPerformanceBase>;
        m_astService[ENUM_CORE_SERVICE_PERFORMANCE].pObject.store(pPerf, std::memory_order_release);
    }

    if (GetMsgCallBackBase() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, GetMsgCallBackBase Failed");
        FiniAllResource();
        return FALSE;
    }
    if (GetTimerProxyMgr() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, GetTimerProxyMgr Failed");
        FiniAllResource();
        return FALSE;
    }
    // Made here only with asynchronous IO on. With it off, the slot stays empty and that is no
    // error.
    if (IsUseAsyncIO() && CreateAsyncLinkMgr() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, CreateAsyncLinkMgr Failed");
        FiniAllResource();
        return FALSE;
    }
    if (!m_TcpPortList.CreateLock() || !m_UdpPortList.CreateLock()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, PortList CreateLock Failed");
        FiniAllResource();
        return FALSE;
    }
    // Comes after the services and locks above, since the thread starts its first turn at once.
    if (!StartTimerThread()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, VDL_Thread_Create Failed");
        FiniAllResource();
        return FALSE;
    }
    // The result is ignored on purpose of the flow: a host without a usable address can still
    // start, and the table can be refreshed later.
    RefreshLocalIP();

    // Raised last, so whoever sees it finds all the steps above done. From here on SetInitConfig
    // refuses changes.
    m_bResourceInit.store(TRUE);
    return TRUE;
}

void CCoreGlobalCtrlBase::ReleaseLogService()
{
    // The pointer is withdrawn before the log is destroyed, so later callers find no log instead
    // of a dying one. The exchange also lets just one caller obtain the pointer to destroy.
    CLogService* pLog = s_pLogService.exchange(nullptr);
    LogModule_DestroyLog(pLog);
}

// Serves both the normal stop and a start that failed half way, so each step must accept something
// that was never made. The order matters: first the threads, then the services and the log, then
// the locks and the memory.
BOOL CCoreGlobalCtrlBase::FiniAllResource()
{
    // From here the core no longer counts as started, and LazyGetService makes nothing new.
    // Existing services can still be fetched by those shutting down.
    m_bResourceInit.store(FALSE);
    m_bStopping.store(TRUE);

    // The housekeeping thread and the services' threads may call back into the core, whose start
    // checks take the control's lock: stop them with the lock dropped (a first start waits meanwhile).
    BOOL bHeld = Unlock();
    // First, because the thread uses the key store and the memory manager, which are released
    // further down.
    StopTimerThread();
    // Releases by position in the enumeration: a new service must lie between these two values to
    // be covered. The zlib binding and the memory manager lie outside and are released by name.
    for (int i = ENUM_CORE_SERVICE_MQTT_LISTEN_MGR; i <= ENUM_CORE_SERVICE_MSG_CALLBACK; ++i) {
        ReleaseService(i);
    }
    // After the services, so that they can still write log lines while they shut down.
    ReleaseLogService();
    ReleaseService(ENUM_CORE_SERVICE_ZLIB_API);
    if (bHeld) {
        Lock();
    }

    // The lists are removed while their locks still exist. The result is ignored, because a core
    // that never used port multiplexing comes through here as well.
    DestroyPortMultiList();
    m_TcpPortList.DestroyLock();
    m_UdpPortList.DestroyLock();
    m_TcpPortPool.ClearPorts();
    m_UdpPortPool.ClearPorts();
    // Closed only now, since services that were shutting down above could still need CoreMutex.
    // From here on the registries refuse their calls.
    CloseLocks();
    // The pools go while the manager still exists, and after the services whose objects may have
    // come from them.
    ReleaseGlobalMemoryPool();
    ReleaseService(ENUM_CORE_SERVICE_MEMORY_MGR);
    SetDefaults();
    // Lets a start that waits in InitAllResource go on, and LazyGetService make objects again. It
    // must follow SetDefaults, which would otherwise wipe what such a start sets up.
    m_bStopping.store(FALSE);
    VDL_FiniEx();
    return TRUE;
}

} // namespace Marlo

// The single control object, built on the first call; the language makes that safe when several
// threads call at once. Its destructor runs at program exit or module unload.
Marlo::CCoreGlobalCtrlBase* GetCoreGlobalCtrl()
{
    static Marlo::CCoreGlobalCtrlBase s_CoreGlobalCtrl;
    return &s_CoreGlobalCtrl;
}

namespace Marlo {

// This and the functions below are shortcuts to the one control object. They pass its answer
// through, so a null from a stopped or stopping core reaches the caller unchanged.
CMemoryMgr* GetMemoryMgr()
{
    return GetCoreGlobalCtrl()->GetMemoryMgr();
}

CTimerProxyMgr* GetTimerProxyMgr()
{
    return GetCoreGlobalCtrl()->GetTimerProxyMgr();
}

CSSLTrans* GetSSLTrans()
{
    return GetCoreGlobalCtrl()->GetSSLTrans();
}

CAsyncManager* GetAsyncManager()
{
    return GetCoreGlobalCtrl()->GetAsyncManager();
}

CZVUDPLinkMgr* GetZVUDPLinkMgr()
{
    return GetCoreGlobalCtrl()->GetZVUDPLinkMgr();
}

CMqttListenMgr* GetMqttListenMgr()
{
    return GetCoreGlobalCtrl()->GetMqttListenMgr();
}

CMqttServerMgr* GetMqttServerMgr()
{
    return GetCoreGlobalCtrl()->GetMqttServerMgr();
}

COpenSSLAPI* GetOpenSSLAPI()
{
    return GetCoreGlobalCtrl()->GetOpenSSLAPI();
}

} // namespace Marlo
