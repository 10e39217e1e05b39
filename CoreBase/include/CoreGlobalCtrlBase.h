/* The one process-wide control object of the core library, reached through GetCoreGlobalCtrl(). */
#ifndef CORE_GLOBAL_CTRL_BASE_H
#define CORE_GLOBAL_CTRL_BASE_H

#include "CtrlCoreBase.h"
#include "VDL.h"

#include <atomic>

namespace Marlo {

class CLogService;

/* The core's mutexes, in the order they are created. */
enum ENUM_CORE_MUTEX {
    ENUM_CORE_MUTEX_LOCAL_IP = 0,
    ENUM_CORE_MUTEX_SSL_LIB,
    ENUM_CORE_MUTEX_ICONV_LIB,
    ENUM_CORE_MUTEX_LOG_REGISTRY,
    ENUM_CORE_MUTEX_LOG_TAG,
    ENUM_CORE_MUTEX_KDW_LIB,
    ENUM_CORE_MUTEX_ZLIB_LIB,
    ENUM_CORE_MUTEX_PERF_REGISTRY,
    ENUM_CORE_MUTEX_THREADPOOL_REGISTRY,
    ENUM_CORE_MUTEX_NAME_REGISTRY,
    ENUM_CORE_MUTEX_OBJECT_REGISTRY,
    ENUM_CORE_MUTEX_COUNT
};

/* Log services that may exist at once, the core log included. */
#define CORE_MAX_LOG_SERVICE 16

class CCoreGlobalCtrlBase : public CCtrlCoreBase {
public:
    CCoreGlobalCtrlBase();
    ~CCoreGlobalCtrlBase() override;

    BOOL IsUseLogConfigFile() override;
    BOOL PrintInitInfo() override;
    BOOL InitAllResource() override;
    BOOL FiniAllResource() override;
    DWORD GetVersion() override;

    /* ---- the calling thread's last error and the two further per-thread values ---- */
    static void SetLastErrorValue(int iError);
    static int GetLastErrorValue();
    static void SetLastErrorExValue(int iValue1, int iValue2);
    static void GetLastErrorExValue(int* piValue1, int* piValue2);

    /* ---- mutexes ---- */
    BOOL IsMutexCreated() const { return m_bMutexCreated.load(); }
    /* False when the mutexes do not exist or the lock fails. */
    BOOL LockMutex(int iMutex);
    BOOL UnlockMutex(int iMutex);
    BOOL SSLLibLock() { return LockMutex(ENUM_CORE_MUTEX_SSL_LIB); }
    BOOL SSLLibUnLock() { return UnlockMutex(ENUM_CORE_MUTEX_SSL_LIB); }
    BOOL KdwLibLock() { return LockMutex(ENUM_CORE_MUTEX_KDW_LIB); }
    BOOL KdwLibUnLock() { return UnlockMutex(ENUM_CORE_MUTEX_KDW_LIB); }
    BOOL LibiconvLibLock() { return LockMutex(ENUM_CORE_MUTEX_ICONV_LIB); }
    BOOL LibiconvLibUnLock() { return UnlockMutex(ENUM_CORE_MUTEX_ICONV_LIB); }
    BOOL ZlibLibLock() { return LockMutex(ENUM_CORE_MUTEX_ZLIB_LIB); }
    BOOL ZlibLibUnLock() { return UnlockMutex(ENUM_CORE_MUTEX_ZLIB_LIB); }

    /* ---- debug-log tags ---- */
    BOOL AddLogTag(int iTag);
    BOOL RemoveLogTag(int iTag);
    BOOL ClearLogTag();
    BOOL HasLogTag(int iTag) const;

    /* ---- log services ---- */
    /* The core log, null while the core is not started. Safe at any time, also while the instance is
     * being built (constructors may log). */
    static CLogService* GetLogService() { return s_pLogService.load(std::memory_order_acquire); }
    /* The slot of the registry that received pLog, or -1 (registered already, full, lock failed). */
    int RegisterLogService(CLogService* pLog);
    void UnregisterLogService(CLogService* pLog);

    /* ---- dependent libraries ---- */
    void* LoadDependLib(int iDllIndex);
    void* LoadDependLibNoLog(int iDllIndex);

    /* ---- memory ---- */
    /* The pool of the private parts that object allocation attaches, -1 none. */
    int GetObjPrivatePoolIndex() const { return m_iObjPrivatePoolIndex; }

    /* Stops the housekeeping thread when it runs. */
    BOOL StopTimerThread();

protected:
    BOOL CreateMutexes();
    void DestroyMutexes();
    /* The configured defaults of the core's library slots. */
    void SetDefaultDllPaths();
    static void PrintInitInfoCallBack(void* pUser);

    std::atomic<BOOL> m_bResourceInit{FALSE};
    std::atomic<BOOL> m_bMutexCreated{FALSE};
    VDL_MUTEX_T m_hMutex[ENUM_CORE_MUTEX_COUNT];

    std::atomic<int> m_iLogTag[32];
    std::atomic<int> m_iLogTagCount{0};

    static std::atomic<CLogService*> s_pLogService;
    std::atomic<CLogService*> m_pLogServiceList[CORE_MAX_LOG_SERVICE];

    int m_iObjPrivatePoolIndex = -1;
};

} // namespace Marlo

/* The instance; never null. */
Marlo::CCoreGlobalCtrlBase* GetCoreGlobalCtrl();

#endif
