/* The stream server's control object: configuration, managers, housekeeping thread and module
 * exceptions, and the registration through which the bases reach the module's instance. */
#include "CoreSMSGlobalCtrl.h"
#include "CoreSMSServer.h"
#include "CoreSMSSession.h"
#include "CoreSessionManager.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace NETTirel {

namespace {
/* The length of the error value a session's data callback receives for an end, a time-out or an exception. */
const DWORD EXCEPTION_DATA_VALUE_LEN = 4;

/* The data records of the three kinds of session, all of one size. */
union EXCEPTION_DATA {
    // DeliverException zeroes the whole union, fills the one member that fits the module type and
    // passes the union's address on, so the callback reads the record of its own kind.
    ZEPA_SMS_STREAM_DATA struStream;
    ZEPA_SMS_VOICE_STREAM_DATA struVoice;
    ZEPA_SMS_MULTI_STREAM_DATA struMulti;
};
// Fails the build when a record changes size, since the callbacks rely on this layout.
static_assert(sizeof(EXCEPTION_DATA) == 144, "data record of an exception");

// Writes a fixed pattern of 23 characters, so the buffer needs at least 24 bytes with the
// terminator; snprintf cuts a longer text and still terminates it.
void FormatLocalTime(char* szBuf, size_t uSize)
{
    VDL_LOCAL_TIME struTime = {};
    VDL_GetLocalTime(&struTime);
    snprintf(szBuf, uSize, "%04u-%02u-%02u %02u:%02u:%02u.%03u", (unsigned)struTime.iYear, (unsigned)struTime.iMonth,
             (unsigned)struTime.iDay, (unsigned)struTime.iHour, (unsigned)struTime.iMinute, (unsigned)struTime.iSecond,
             (unsigned)struTime.iMilliSecond);
}
} // namespace

// Only the configuration and the stream-format lock are set up here; the core, the timer thread
// and the exception callback wait for InitAllResource, and the managers for their first use.
CCoreSMSGlobalCtrl::CCoreSMSGlobalCtrl() : m_hTimerThread(VDL_INVALID_THREAD), m_bLastLogSwitchRead(FALSE)
{
    // Built first, the core control object is destroyed after this one.
    GetCoreGlobalCtrl();
    SetDefaults();
    // From here on StreamConvertLibMutex hands out its lock; with the flag down it answers null.
    m_bStreamConvertLibOpen.store(TRUE);
}

// StopTimerThread returns at once when no thread is running, so destruction after a regular
// FiniAllResource costs nothing extra.
CCoreSMSGlobalCtrl::~CCoreSMSGlobalCtrl()
{
    // The thread runs on this object: it must not outlive it.
    StopTimerThread();
    SetDefaults();
    m_bStreamConvertLibOpen.store(FALSE);
}

// This body has no version to give: it asserts and answers 0.
DWORD CCoreSMSGlobalCtrl::GetVersion()
{
    CoreBase_Assert();
    return 0;
}

// Leaves the record untouched and answers FALSE, so with this body LogSwitchStep passes on its
// zeroed record and does not print the header block.
BOOL CCoreSMSGlobalCtrl::ReadLogSwitchFile(PUB_LOG_SWITCH_INFO* pInfo)
{
    (void)pInfo;
    CoreBase_Assert();
    return FALSE;
}

/* ---------------------------------------------------------------- registration */

namespace {
/* Constant-initialised, so it is in place before any module object is built. */
std::atomic<CCoreSMSGlobalCtrl*> g_pRegisteredCtrl{nullptr};
} // namespace

// The release store pairs with the acquire load in GetInstance: a thread that sees the pointer
// also sees everything written to the object before it was registered. A second registration
// replaces the first.
void CCoreSMSGlobalCtrl::RegisterInstance(CCoreSMSGlobalCtrl* pCtrl)
{
    g_pRegisteredCtrl.store(pCtrl, std::memory_order_release);
}

// Clears the registration only while it still names pCtrl, so an object that leaves late cannot
// remove its successor.
void CCoreSMSGlobalCtrl::UnregisterInstance(CCoreSMSGlobalCtrl* pCtrl)
{
    // A failed exchange writes the value it found into this variable, hence the separate copy.
    CCoreSMSGlobalCtrl* pExpected = pCtrl;
    g_pRegisteredCtrl.compare_exchange_strong(pExpected, nullptr, std::memory_order_acq_rel);
}

// Null before the first registration and after the instance has left, so callers must test the
// answer.
CCoreSMSGlobalCtrl* CCoreSMSGlobalCtrl::GetInstance()
{
    return g_pRegisteredCtrl.load(std::memory_order_acquire);
}

// Runs between the start of the core and that of the timer thread. InitAllResource ignores the
// answer, so FALSE would not stop the start.
BOOL CCoreSMSGlobalCtrl::PreInit()
{
    return TRUE;
}

// This body creates nothing. GetManager ignores the answer and looks at the manager pointer, so a
// working body must store the new manager in m_pServerManager.
BOOL CCoreSMSGlobalCtrl::CreateServerManager()
{
    CoreBase_Assert();
    return FALSE;
}

// The same contract as CreateServerManager, with m_pSessionManager as the place to store the
// manager.
BOOL CCoreSMSGlobalCtrl::CreateSessionManager()
{
    CoreBase_Assert();
    return FALSE;
}

/* ---------------------------------------------------------------- managers */

VDL_Mutex* CCoreSMSGlobalCtrl::ManagerMutex()
{
    // Null until the start has succeeded and again after the stop, so a user of this lock must
    // check that its guard really holds it, as DestroyManager does.
    return m_bReady.load() ? &m_mtxManager : nullptr;
}

// Creates the manager on first use. The caller gets a plain pointer with no lock or reference
// behind it: this object keeps the ownership, and the pointer is good only until DestroyManager
// runs.
Marlo::CMemberMgrBase* CCoreSMSGlobalCtrl::GetManager(std::atomic<Marlo::CMemberMgrBase*>& rManager,
                                                      BOOL (CCoreSMSGlobalCtrl::*pfnCreate)())
{
    Marlo::CMemberMgrBase* pMgr = rManager.load(std::memory_order_acquire);
    if (pMgr == nullptr) {
        (this->*pfnCreate)();
        // The pointer is read again because the create routine publishes its manager there and not
        // through its answer.
        pMgr = rManager.load(std::memory_order_acquire);
        if (pMgr == nullptr) {
            CoreBase_Assert();
        }
    }
    return pMgr;
}

Marlo::CMemberMgrBase* CCoreSMSGlobalCtrl::GetSMSServerManager()
{
    return GetManager(m_pServerManager, &CCoreSMSGlobalCtrl::CreateServerManager);
}

Marlo::CMemberMgrBase* CCoreSMSGlobalCtrl::GetSMSSessionManager()
{
    return GetManager(m_pSessionManager, &CCoreSMSGlobalCtrl::CreateSessionManager);
}

/* The manager leaves its pointer under the control mutex and is deleted without it: stopping its
 * members joins threads whose callbacks may call exports. */
void CCoreSMSGlobalCtrl::DestroyManager(std::atomic<Marlo::CMemberMgrBase*>& rManager)
{
    // Nothing was created or it is already gone, so the mutex is not needed; this also covers a
    // failed start, when ManagerMutex is still null.
    if (rManager.load() == nullptr) {
        return;
    }
    VDL_Guard guard(ManagerMutex());
    if (!guard.IsLocked()) {
        return;
    }
    // Taking the pointer and clearing it is one step: of two callers at once, the later one gets
    // null, and deleting null does nothing.
    Marlo::CMemberMgrBase* pMgr = rManager.exchange(nullptr);
    guard.Release();
    delete pMgr;
}

BOOL CCoreSMSGlobalCtrl::DestroyServerManager()
{
    DestroyManager(m_pServerManager);
    return TRUE;
}

BOOL CCoreSMSGlobalCtrl::DestroySessionManager()
{
    DestroyManager(m_pSessionManager);
    return TRUE;
}

/* ---------------------------------------------------------------- start and stop */

BOOL CCoreSMSGlobalCtrl::InitAllResource()
{
    // A failed first start may still be releasing without the lock: let it finish.
    while (m_bStopping.load()) {
        // FiniAllResource takes the control lock back before it clears m_bStopping, so waiting
        // with the lock held would never end. The lock is taken again only if this thread held it.
        BOOL bHeld = Unlock();
        VDL_Sleep(1);
        if (bHeld) {
            Lock();
        }
    }
    // An earlier FiniAllResource has closed the flag, so each start has to open it again.
    m_bStreamConvertLibOpen.store(TRUE);
    {
        // Written before the header routine can run on the log writer's thread.
        VDL_Guard lock(&m_csConfig);
        FormatLocalTime(m_szInitTime, CORE_SMS_INIT_TIME_LEN - 1);
    }
    // The steps build on each other: core, PreInit, timer thread, exception callback. A step that
    // fails skips the later ones and leaves m_bReady false, which leads to the common release
    // below.
    if (!CoreBase_Init()) {
        m_bCoreStarted.store(FALSE);
    } else {
        // Remembers that the core is up, so that FiniAllResource ends it only after a start that
        // worked.
        m_bCoreStarted.store(TRUE);
        PreInit();
        if (!StartTimerThread()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CCoreSMSGlobalCtrl::InitAllResource, VDL_Thread_Create TimerThread Failed, syserror[%d]",
                              VDL_GetLastError());
        } else {
            INTER_EXCEPTION_CB_PARAM struCB = {};
            struCB.fnCB = &CCoreSMSGlobalCtrl::ModuleExceptionCallback;
            // Comes back as pUser in ModuleExceptionCallback, which is static and has no other way
            // to this object.
            struCB.pUser = this;
            if (!CoreBase_SetModuleExceptionCallback(&struCB)) {
                CoreBase_WriteLog(
                    ENUM_LOG_LEVEL_ERR,
                    "CCoreSMSGlobalCtrl::InitAllResource, CoreBase_SetModuleExceptionCallback failed, fnCB[0x%X]",
                    (unsigned)(uintptr_t)&CCoreSMSGlobalCtrl::ModuleExceptionCallback);
            } else {
                // Set last: from here on the manager mutex is available and SetSDKInitCfg refuses
                // the settings that shape the start.
                m_bReady.store(TRUE);
            }
        }
    }
    // FiniAllResource copes with a start that got only part of the way. It also resets the
    // configuration, so settings made before a failed start have to be made again.
    if (!m_bReady.load()) {
        FiniAllResource();
        return FALSE;
    }
    return TRUE;
}

// Serves both the regular stop and the rollback of a failed start, so each step tolerates that its
// part was not built.
BOOL CCoreSMSGlobalCtrl::FiniAllResource()
{
    m_bStopping.store(TRUE);
    // What is stopped here runs callbacks that may call exports, whose start check takes this lock:
    // release it meanwhile (the start count is already 0, so those calls fail at once).
    BOOL bHeld = Unlock();
    // The header routine is detached while the core still runs, before the things below are taken
    // down.
    if (m_bCoreStarted.load()) {
        CoreBase_SetLogHeaderCallBack(nullptr, nullptr);
    }
    // Joining the timer thread first means that no log switch step runs during the rest of the
    // release.
    StopTimerThread();
    // Listen servers go before sessions, so that no listener brings in connections while the
    // sessions are being destroyed.
    DestroyServerManager();
    DestroySessionManager();
    DestroyStreamConvert();
    // Must stay after the managers: DestroyManager needs the mutex that ManagerMutex hands out
    // only while this flag is set, and would otherwise leave them undeleted.
    m_bReady.store(FALSE);
    // The exchange clears the flag as it is read, so one successful start is ended once.
    if (m_bCoreStarted.exchange(FALSE)) {
        CoreBase_Fini();
    }
    if (bHeld) {
        Lock();
    }
    m_bStreamConvertLibOpen.store(FALSE);
    SetDefaults();
    // Cleared last: a start waiting in InitAllResource goes on only now, otherwise SetDefaults
    // could wipe the start time it has just written.
    m_bStopping.store(FALSE);
    return TRUE;
}

/* ---------------------------------------------------------------- housekeeping thread */

BOOL CCoreSMSGlobalCtrl::StartTimerThread()
{
    // Start and stop share this lock, so the handle and the stop signals change together.
    VDL_Guard guard(&m_csTimerThread);
    // A running thread counts as success, and no second one is made.
    if (m_hTimerThread != VDL_INVALID_THREAD) {
        return TRUE;
    }
    m_bTimerStop.store(FALSE);
    // An answer of 0 means that a post was taken, so the loop ends once the semaphore is empty. A
    // left-over post would cut short the first wait of the new thread.
    while (m_semTimerStop.TimedWait(0) == 0) {
        /* a post of an earlier stop that its thread did not take */
    }
    // Makes the first successful read of the new thread print the header block.
    m_bLastLogSwitchRead = FALSE;
    m_hTimerThread = VDL_Thread_Create(TimerThreadProc, this, CORE_SMS_TIMER_THREAD_STACK);
    return m_hTimerThread != VDL_INVALID_THREAD ? TRUE : FALSE;
}

// Waits for the thread with m_csTimerThread held, so it must not be called from the timer thread,
// which would wait for itself.
void CCoreSMSGlobalCtrl::StopTimerThread()
{
    VDL_Guard guard(&m_csTimerThread);
    if (m_hTimerThread == VDL_INVALID_THREAD) {
        return;
    }
    // The flag goes up before the post: a thread woken with the flag still down would run another
    // step and go back to sleep for a full period.
    m_bTimerStop.store(TRUE);
    m_semTimerStop.Post();
    VDL_Thread_Wait(m_hTimerThread);
    // Lets a second stop return at once and a later start create a new thread.
    m_hTimerThread = VDL_INVALID_THREAD;
}

void* CCoreSMSGlobalCtrl::TimerThreadProc(void* pParam)
{
    static_cast<CCoreSMSGlobalCtrl*>(pParam)->TimerThread();
    return nullptr;
}

/* The log switch step every 100 turns of 10 ms, the turns slept in one wait that the stop cuts short: a
 * wake-up every 10 ms costs the process as much as a device's frame does. */
void CCoreSMSGlobalCtrl::TimerThread()
{
    while (!m_bTimerStop.load()) {
        // The answer of the wait is not needed, since the flag tells a stop from a period that has
        // run out.
        m_semTimerStop.TimedWait(CORE_SMS_LOG_SWITCH_TURNS * CORE_SMS_TIMER_TICK_MS);
        if (m_bTimerStop.load()) {
            break;
        }
        LogSwitchStep();
    }
}

// Runs on the timer thread. A failed read is passed on too, with a zeroed record and bRead telling
// the difference.
void CCoreSMSGlobalCtrl::LogSwitchStep()
{
    PUB_LOG_SWITCH_INFO struInfo;
    memset(&struInfo, 0, sizeof(struInfo));
    BOOL bRead = ReadLogSwitchFile(&struInfo);
    PUB_ApplyLogSwitchFile(bRead, &struInfo);
    // The log written under the file's settings starts with the header block.
    if (bRead && !m_bLastLogSwitchRead) {
        PrintInitInfo();
    }
    m_bLastLogSwitchRead = bRead;
}

/* ---------------------------------------------------------------- header block */

void CCoreSMSGlobalCtrl::PrintInitInfoCallBack(void* pUser)
{
    // The user value must be the control object itself; null is ignored.
    if (pUser != nullptr) {
        static_cast<CCoreSMSGlobalCtrl*>(pUser)->PrintInitInfo();
    }
}

BOOL CCoreSMSGlobalCtrl::PrintInitInfo()
{
    CoreBase_PrintInitInfo();
    char szInitTime[CORE_SMS_INIT_TIME_LEN] = {0};
    CORE_SMS_MEMPOOL_CFG struMemPool;
    CORE_SMS_THREADPOOL_CFG struThread;
    CORE_SMS_ABILITY_CFG struAbility;
    {
        // The settings are copied under the lock and logged after it is released, so a slow log
        // write does not hold up the configuration.
        VDL_Guard lock(&m_csConfig);
        memcpy(szInitTime, m_szInitTime, sizeof(szInitTime));
        struMemPool = m_struMemPool;
        struThread = m_struThreadPool;
        struAbility = m_struAbility;
    }
    CoreBase_WriteRawLog("CCoreSMSGlobalCtrl, InitTime[%s]", szInitTime);
    CoreBase_WriteRawLog(struMemPool.bNoMemPool ? "CCoreSMSGlobalCtrl, MemInfo, Not Use MemPool"
                                                : "CCoreSMSGlobalCtrl, MemInfo, Use MemPool");
    CoreBase_WriteRawLog("CCoreSMSGlobalCtrl, ThreadInfo, dwDefaultThreadCount[%d]",
                         (int)struThread.dwDefaultThreadCount);
    CoreBase_WriteRawLog("CCoreSMSGlobalCtrl, ThreadInfo, dwAsyncIOThreadCount[%d]",
                         (int)struThread.dwAsyncIOThreadCount);
    CoreBase_WriteRawLog("CCoreSMSGlobalCtrl, ThreadInfo, dwMsgCBThreadCount[%d]", (int)struThread.dwMsgCBThreadCount);
    CoreBase_WriteRawLog("CCoreSMSGlobalCtrl, ThreadInfo, dwServerLinkThreadCount[%d]",
                         (int)struThread.dwServerLinkThreadCount);
    CoreBase_WriteRawLog("CCoreSMSGlobalCtrl, ThreadInfo, dwTimerProxyThreadCount[%d]",
                         (int)struThread.dwTimerProxyThreadCount);
    CoreBase_WriteRawLog("CCoreSMSGlobalCtrl, AbilityInfo, dwMaxMultiCount[%d]", (int)struAbility.dwMaxMultiCount);
    CoreBase_WriteRawLog("CCoreSMSGlobalCtrl, AbilityInfo, dwMaxRecordCount[%d]", (int)struAbility.dwMaxRecordCount);
    CoreBase_WriteRawLog("CCoreSMSGlobalCtrl, AbilityInfo, dwMaxStreamingCount[%d]",
                         (int)struAbility.dwMaxStreamingCount);
    CoreBase_WriteRawLog("CCoreSMSGlobalCtrl, AbilityInfo, dwMaxVoiceCount[%d]", (int)struAbility.dwMaxVoiceCount);
    return TRUE;
}

/* ---------------------------------------------------------------- stream-format library */

VDL_Mutex* CCoreSMSGlobalCtrl::StreamConvertLibMutex()
{
    // Depends on its own flag and not on m_bReady, so the lock is available during the start and
    // still while DestroyStreamConvert runs.
    return m_bStreamConvertLibOpen.load() ? &m_mtxStreamConvertLib : nullptr;
}

void* CCoreSMSGlobalCtrl::LoadDependLib(int iDllIndex)
{
    // The loader is shared with the path setters; the lock is held for the whole load, so a path
    // cannot change in the middle of it.
    VDL_Guard lock(&m_csConfig);
    return m_DependLibLoader.LoadLib(iDllIndex);
}

/* ---------------------------------------------------------------- module exceptions */

BOOL CCoreSMSGlobalCtrl::PostModuleException(const INTER_MODULE_EXCEPTION* pException)
{
    // On success the core takes over the record, which reaches the application through
    // ModuleExceptionCallback.
    if (!CoreBase_PostModuleException(pException)) {
        // Stands in for a null record, so that the log line can read its fields and prints zeros.
        const INTER_MODULE_EXCEPTION struEmpty = {};
        const INTER_MODULE_EXCEPTION* p = pException != nullptr ? pException : &struEmpty;
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CCoreCMSGlobalCtrl::PostModuleException, CoreBase_PostModuleException Failed, dwModuleType[%d], "
            "dwExceptionType[%d], iUserID[%d], dwError[%d]",
            (int)p->dwModuleType, (int)p->dwExceptionType, (int)p->iUserID, (int)p->dwError);
        return FALSE;
    }
    return TRUE;
}

void CCoreSMSGlobalCtrl::ModuleExceptionCallback(void* pRecord, void* pUser)
{
    // The null test must come before the scope, which is built from the record.
    INTER_MODULE_EXCEPTION* pException = static_cast<INTER_MODULE_EXCEPTION*>(pRecord);
    if (pException == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreCMSGlobalCtrl::ModuleExceptionCallback, pExceptionInfo == NULL");
        CoreBase_Assert();
        return;
    }
    // the session waits for this delivery before it gives its handle back
    CSessionReportScope scope(pException);
    // Tested with the scope already in place, so the waiting session is released on this early
    // return as well.
    if (pUser == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreCMSGlobalCtrl::ModuleExceptionCallback, pThis == NULL. dwModuleType[%d]",
                          (int)pException->dwModuleType);
        CoreBase_Assert();
        return;
    }
    static_cast<CCoreSMSGlobalCtrl*>(pUser)->DeliverException(pException);
}

// Reports in one of two ways, chosen by SetExceptionCBMode: to one callback for all handles, or to
// the session's own data callback as a record with a 4-byte error value.
void CCoreSMSGlobalCtrl::DeliverException(const INTER_MODULE_EXCEPTION* pException)
{
    BYTE byMode = 0;
    ZEPA_SMS_EXCEPTION_PARAM struParam;
    {
        // Mode and callback are copied together and the lock is dropped before any callback runs,
        // so the application may change the settings from inside it.
        VDL_Guard lock(&m_csConfig);
        byMode = m_byExceptionCBMode;
        struParam = m_struExceptionParam;
    }
    if (byMode == ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_EXCEPTION_CB) {
        // SetExceptionCBMode refuses this mode without a callback, so a null here means that the
        // settings were changed by another path.
        if (struParam.fnCB == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CCoreCMSGlobalCtrl::ModuleExceptionCallback, fnCB is null. dwModuleType[%d]",
                              (int)pException->dwModuleType);
            CoreBase_Assert();
            return;
        }
        ZEPA_SMS_EXCEPTION_INFO struInfo;
        memset(&struInfo, 0, sizeof(struInfo));
        struInfo.dwModuleType = pException->dwModuleType;
        struInfo.iHandle = pException->iUserID;
        struInfo.dwError = pException->dwError;
        // Two user values are in play: this one belongs to the handle that failed, the one passed
        // beside the record was registered with the callback.
        struInfo.pUser = pException->pUser;
        struInfo.byWayType = pException->byWayType;
        struInfo.byMode = pException->byMode;
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_DBG,
            "[%d]CCoreCMSGlobalCtrl::ModuleExceptionCallback, byWayType[%d], byMode[%d], dwModuleType[%d]",
            (int)pException->iUserID, (int)pException->byWayType, (int)pException->byMode,
            (int)pException->dwModuleType);
        // The record lives on this stack frame, so the callback must copy what it wants to keep.
        struParam.fnCB(&struInfo, struParam.pUser);
        return;
    }

    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CCoreCMSGlobalCtrl::ModuleExceptionCallback, dwModuleType[%d]",
                      (int)pException->iUserID, (int)pException->dwModuleType);
    ZEPA_SMS_STREAM_DATA_CB fnDataCB = nullptr;
    // The pointer is copied as bytes instead of being cast, which works only while both sides have
    // the same size.
    static_assert(sizeof(fnDataCB) == sizeof(pException->pCbData), "callback pointer size");
    memcpy(&fnDataCB, &pException->pCbData, sizeof(fnDataCB));
    // The data pointer of the record leads straight to the exception's error field, so it is valid
    // only during the callback. The const is dropped only because pData is not const.
    BYTE* pValue = reinterpret_cast<BYTE*>(const_cast<DWORD*>(&pException->dwError));
    EXCEPTION_DATA uData;
    memset(&uData, 0, sizeof(uData));
    switch (pException->dwModuleType) {
    case ENUM_ZEPA_SMS_MODULE_TYPE_LIVE_STREAMING:
    case ENUM_ZEPA_SMS_MODULE_TYPE_RECORD_STREAMING:
    case ENUM_ZEPA_SMS_MODULE_TYPE_VOICE: {
        // Without a callback there is nobody to tell; the exception is logged and dropped.
        if (fnDataCB == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CCoreCMSGlobalCtrl::ModuleExceptionCallback, pStreamDataCB == NULL dwModuleType[%d]",
                              (int)pException->dwModuleType);
            return;
        }
        if (pException->dwModuleType == ENUM_ZEPA_SMS_MODULE_TYPE_VOICE) {
            ZEPA_SMS_VOICE_STREAM_DATA* pVoice = &uData.struVoice;
            // The exception type takes the place of the data type, which lets the application tell
            // this record from stream data.
            pVoice->byDataType = (BYTE)pException->dwExceptionType;
            pVoice->byMode = pException->byMode;
            pVoice->dwDataLen = EXCEPTION_DATA_VALUE_LEN;
            pVoice->pData = pValue;
        } else {
            ZEPA_SMS_STREAM_DATA* pStream = &uData.struStream;
            pStream->byDataType = (BYTE)pException->dwExceptionType;
            pStream->byMode = pException->byMode;
            pStream->dwDataLen = EXCEPTION_DATA_VALUE_LEN;
            pStream->pData = pValue;
        }
        break;
    }
    case ENUM_ZEPA_SMS_MODULE_TYPE_MULTI: {
        if (fnDataCB == nullptr) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "CCoreCMSGlobalCtrl::ModuleExceptionCallback, pMultiStreamDataCB == NULL dwModuleType[%d]",
                (int)pException->dwModuleType);
            return;
        }
        ZEPA_SMS_MULTI_STREAM_DATA* pMulti = &uData.struMulti;
        pMulti->byDataType = (BYTE)pException->dwExceptionType;
        // Only the multi record is given the way type here; the stream and voice branches leave it
        // out.
        pMulti->byWayType = pException->byWayType;
        pMulti->byMode = pException->byMode;
        pMulti->dwDataLen = EXCEPTION_DATA_VALUE_LEN;
        pMulti->pData = pValue;
        break;
    }
    default:
        // The record layout for such a type is not known, so no callback is made.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "CCoreCMSGlobalCtrl::ModuleExceptionCallback, unknown module type, dwModuleType[%d]",
                          (int)pException->dwModuleType);
        return;
    }
    // One call serves the three kinds, because the members of a union all start at its address.
    fnDataCB(pException->iUserID, &uData, pException->pUser);
}

} // namespace NETTirel

NETTirel::CCoreSMSGlobalCtrl* GetSMSCoreGlobalCtrl()
{
    return NETTirel::CCoreSMSGlobalCtrl::GetInstance();
}

// Creates the manager on first use while a control object is registered. Null when there is none,
// when the creation failed, or when the manager is of another class.
NETTirel::CCoreSMSServerManager* GetSMSServerManager()
{
    NETTirel::CCoreSMSGlobalCtrl* pCtrl = GetSMSCoreGlobalCtrl();
    return pCtrl != nullptr ? dynamic_cast<NETTirel::CCoreSMSServerManager*>(pCtrl->GetSMSServerManager()) : nullptr;
}

// Answers null in the same cases as GetSMSServerManager, so callers must test it.
NETTirel::CCoreSessionManager* GetSMSSessionManager()
{
    NETTirel::CCoreSMSGlobalCtrl* pCtrl = GetSMSCoreGlobalCtrl();
    return pCtrl != nullptr ? dynamic_cast<NETTirel::CCoreSessionManager*>(pCtrl->GetSMSSessionManager()) : nullptr;
}
