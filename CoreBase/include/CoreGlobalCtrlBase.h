/* The one process-wide control object of the core library, reached through GetCoreGlobalCtrl(). */
#ifndef CORE_GLOBAL_CTRL_BASE_H
#define CORE_GLOBAL_CTRL_BASE_H

#include "CtrlCoreBase.h"
#include "PortListDef.h"
#include "PortPool.h"
#include "VDL.h"

#include <atomic>

namespace Marlo {

class CLogService;
class CAsyncManager;
class CPortPoolMgr;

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

    /* ---- asynchronous IO ---- */
    void SetUseAsyncIO(BOOL bUse) { m_bUseAsyncIO.store(bUse ? TRUE : FALSE); }
    BOOL IsUseAsyncIO() const { return m_bUseAsyncIO.load(); }
    /* Creates the manager while the core is started with asynchronous IO on; null otherwise. */
    CAsyncManager* CreateAsyncLinkMgr();
    CAsyncManager* GetAsyncManager();

    /* ---- local address defaults used for the test binds of the port pools ---- */
    /* The default local IPv4 address text (16 characters) and IPv6 address: 0, or -1. */
    int GetDefaultIPv4(char szIP[16]);
    int GetDefaultIPv6(BYTE byIP[16]);

    /* ---- port pools (iType / bUdp: 0 TCP, 1 UDP) ---- */
    /* (0, 0) switches the pool off and empties it; any other range refills it and switches it on. */
    BOOL SetPortRange(BOOL bUdp, WORD wMinPort, WORD wMaxPort);
    void GetPortRange(BOOL bUdp, WORD* pwMinPort, WORD* pwMaxPort);
    BOOL IsUseTcpPortPool() const { return m_bUseTcpPortPool.load(); }
    BOOL IsUseUdpPortPool() const { return m_bUseUdpPortPool.load(); }
    WORD GetTcpPort(int iAf, BOOL bSkipOdd) { return m_TcpPortPool.GetPort(iAf, bSkipOdd); }
    WORD GetUdpPort(int iAf) { return m_UdpPortPool.GetPort(iAf); }
    void ReleaseTcpPort(WORD wPort) { m_TcpPortPool.ReleasePort(wPort); }
    void ReleaseUdpPort(WORD wPort) { m_UdpPortPool.ReleasePort(wPort); }
    void ReleasePort(int iType, WORD wPort) { iType == 0 ? ReleaseTcpPort(wPort) : ReleaseUdpPort(wPort); }
    CTcpPortPool* GetTcpPortPool() { return &m_TcpPortPool; }
    CUdpPortPool* GetUdpPortPool() { return &m_UdpPortPool; }
    /* Created on first use; null when it cannot be made. */
    CPortPoolMgr* GetPortPoolMgr();

    /* ---- port multiplex lists ---- */
    BOOL IsUsePortMultiList() const { return m_bUsePortMultiList.load(); }
    /* Switches the lists on (both created) or off (both deleted); the switch changes only on success. */
    BOOL SetUsePortMultiList(BOOL bUse);
    BOOL CreatPortMultiList();
    BOOL DestroyPortMultiList();
    BOOL InsertPortList(int iType, const void* pPeerAddr, WORD wLocalPort);
    BOOL DeletePortList(int iType, WORD wLocalPort, const void* pPeerAddr, BOOL* pbFreed);
    /* The skip-odd rule applies to the TCP list only. */
    BOOL GetMultiplexPort(int iType, const void* pPeerAddr, WORD* pwPort, BOOL bSkipOdd);
    DWORD GetPortMultiTotalNum(int iType);
    CPortMultiplexList* GetPortMultiList(int iType) { return iType == 0 ? &m_TcpPortList : &m_UdpPortList; }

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

    /* asynchronous IO, port pools and port lists */
    void ReleaseTransmitResource();
    std::atomic<BOOL> m_bUseAsyncIO{TRUE};
    std::atomic<CAsyncManager*> m_pAsyncManager{nullptr};
    std::atomic<CPortPoolMgr*> m_pPortPoolMgr{nullptr};
    CTcpPortPool m_TcpPortPool;
    CUdpPortPool m_UdpPortPool;
    std::atomic<BOOL> m_bUseTcpPortPool{FALSE};
    std::atomic<BOOL> m_bUseUdpPortPool{FALSE};
    std::atomic<WORD> m_wTcpMinPort{0};
    std::atomic<WORD> m_wTcpMaxPort{0};
    std::atomic<WORD> m_wUdpMinPort{0};
    std::atomic<WORD> m_wUdpMaxPort{0};
    CPortMultiplexList m_TcpPortList;
    CPortMultiplexList m_UdpPortList;
    BOOL m_bTcpPortListCreated = FALSE;
    BOOL m_bUdpPortListCreated = FALSE;
    std::atomic<BOOL> m_bUsePortMultiList{FALSE};
};

} // namespace Marlo

/* The instance; never null. */
Marlo::CCoreGlobalCtrlBase* GetCoreGlobalCtrl();

#endif
