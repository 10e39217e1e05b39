/* The one process-wide control object of the core library, reached through GetCoreGlobalCtrl(): the
 * reference-counted first start and last stop, the core configuration, the lazily made services,
 * the registries and the housekeeping thread. */
#ifndef CORE_GLOBAL_CTRL_BASE_H
#define CORE_GLOBAL_CTRL_BASE_H

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CtrlCoreBase.h"
#include "PortListDef.h"
#include "PortPool.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>
#include <map>

namespace Marlo {

class CLogService;
class CMemoryMgr;
class CTimerProxyMgr;
class CMsgCallBackBase;
class CAsyncManager;
class CServerLinkMgr;
class CPortPoolMgr;
class CTimeConsumingMgr;
class CSSLTrans;
class COpenSSLAPI;
class CRSAKey;
class CECDHKey;
class CKdwTrans;
class CZVUDPLinkMgr;
class CSecureServerLinkMgr;
class CSecureLinkListenMgr;
class CMqttListenMgr;
class CMqttServerMgr;
class CZlibAPI;
class CPerformanceBase;

/* The core's mutexes, one slot each. */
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

/* The services the core holds a pointer to, in the order the last stop releases them (the log
 * service, kept apart, goes between the message-callback dispatcher and zlib; the memory manager
 * goes last, after the global pools). */
enum ENUM_CORE_SERVICE {
    ENUM_CORE_SERVICE_MQTT_LISTEN_MGR = 0,
    ENUM_CORE_SERVICE_MQTT_SERVER_MGR,
    ENUM_CORE_SERVICE_SECURE_LISTEN_MGR,
    ENUM_CORE_SERVICE_SECURE_SERVER_MGR,
    ENUM_CORE_SERVICE_ZVUDP_LINK_MGR,
    ENUM_CORE_SERVICE_SERVER_LINK_MGR,
    ENUM_CORE_SERVICE_PORT_POOL_MGR,
    ENUM_CORE_SERVICE_TIME_CONSUMING_MGR,
    ENUM_CORE_SERVICE_TIMER_PROXY_MGR,
    ENUM_CORE_SERVICE_ASYNC_MGR,
    ENUM_CORE_SERVICE_KDW_TRANS,
    ENUM_CORE_SERVICE_RSA_KEY,
    ENUM_CORE_SERVICE_ECDH_KEY,
    ENUM_CORE_SERVICE_SSL_TRANS,
    ENUM_CORE_SERVICE_PERFORMANCE,
    ENUM_CORE_SERVICE_MSG_CALLBACK,
    ENUM_CORE_SERVICE_ZLIB_API,
    ENUM_CORE_SERVICE_MEMORY_MGR,
    ENUM_CORE_SERVICE_COUNT
};

/* Log services and performance monitors that may exist at once, the core's own included. */
#define CORE_MAX_LOG_SERVICE 16
#define CORE_MAX_PERFORMANCE 16
#define CORE_MAX_THREADPOOL_RECORD 16
#define CORE_REGISTRY_NAME_LEN 128
/* Members of the time-consumption manager. */
#define CORE_TIME_CONSUMING_NUM 64

/* Housekeeping thread: one turn per tick; idle pools every 50 turns, ECDH keys after 6000. */
#define CORE_TIMER_TICK_US 100000
#define CORE_TIMER_POOL_TURNS 50
#define CORE_TIMER_KEY_TURNS 6000
#define CORE_TIMER_THREAD_STACK 0x20000

/* One record of the thread-pool registry. */
typedef struct CORE_THREADPOOL_RECORD {
    std::atomic<void*> hHandle; /* null: free record; set last, once the record is filled */
    int iMaxThreads;
    std::atomic<int> iTaskCount;
    char szName[CORE_REGISTRY_NAME_LEN];
} CORE_THREADPOOL_RECORD;

/* The log-output hook: while set, the log service hands each line here instead of writing it. */
typedef void (*CORE_LOG_OUTPUT_HOOK)(int iLevel, const char* szFile, int iLine, const char* szText);

class CCoreGlobalCtrlBase : public CCtrlCoreBase {
public:
    CCoreGlobalCtrlBase();
    ~CCoreGlobalCtrlBase() override;

    BOOL IsUseLogConfigFile() override;
    BOOL PrintInitInfo() override;
    BOOL InitAllResource() override;
    BOOL FiniAllResource() override;
    DWORD GetVersion() override;

    /* Every setting back to its default, the core's library paths included. */
    void SetDefaults();
    BOOL IsResourceInit() const { return m_bResourceInit.load(); }

    /* ---- the calling thread's last error and the two further per-thread values ---- */
    static void SetLastErrorValue(int iError);
    static int GetLastErrorValue();
    static void SetLastErrorExValue(int iValue1, int iValue2);
    static void GetLastErrorExValue(int* piValue1, int* piValue2);

    /* ---- mutexes: they live as long as the object; the first start opens them for use and the
     * last stop closes them ---- */
    BOOL IsLocksOpen() const { return m_bLocksOpen.load(); }
    /* One of ENUM_CORE_MUTEX, for a VDL_Guard; null while closed or out of range, so that the
     * guard holds nothing and the caller fails. */
    VDL_Mutex* CoreMutex(int iMutex);

    /* ---- debug-log tags ---- */
    BOOL AddLogTag(int iTag);
    BOOL RemoveLogTag(int iTag);
    BOOL ClearLogTag();
    BOOL HasLogTag(int iTag) const;

    /* ---- log services and performance monitors ---- */
    /* The core log, null while the core is not started. Safe at any time, also while the instance is
     * being built (constructors may log). */
    static CLogService* GetLogService() { return s_pLogService.load(std::memory_order_acquire); }
    /* The slot of the registry that received the object, or -1 (registered already, full, lock failed). */
    int RegisterLogService(CLogService* pLog);
    void UnregisterLogService(CLogService* pLog);
    int RegisterPerformance(CPerformanceBase* pPerf);
    void UnregisterPerformance(CPerformanceBase* pPerf);
    void SetLogOutputHook(CORE_LOG_OUTPUT_HOOK fnHook) { m_fnLogOutputHook.store(fnHook); }
    CORE_LOG_OUTPUT_HOOK GetLogOutputHook() const { return m_fnLogOutputHook.load(); }

    /* ---- lazily made services: null when they cannot be had ---- */
    CMemoryMgr* GetMemoryMgr();
    CTimerProxyMgr* GetTimerProxyMgr();
    CMsgCallBackBase* GetMsgCallBackBase();
    CAsyncManager* GetAsyncManager();
    CServerLinkMgr* GetServerLinkMgr();
    CPortPoolMgr* GetPortPoolMgr();
    CTimeConsumingMgr* GetTimeConsumingMgr();
    CSSLTrans* GetSSLTrans();
    COpenSSLAPI* GetOpenSSLAPI();
    CRSAKey* GetRSAEncrypt();
    CECDHKey* GetECDHEncrypt();
    CKdwTrans* GetKdwTrans();
    CZVUDPLinkMgr* GetZVUDPLinkMgr();
    CSecureServerLinkMgr* GetSecureLinkMgr();
    CSecureLinkListenMgr* GetSecureLinkServerMgr();
    CMqttListenMgr* GetMqttListenMgr();
    CMqttServerMgr* GetMqttServerMgr();
    CZlibAPI* GetZlibAPI();
    /* The performance monitor made by the first start, null while stopped. */
    CPerformanceBase* GetPerformanceBase() const
    {
        return static_cast<CPerformanceBase*>(PeekService(ENUM_CORE_SERVICE_PERFORMANCE));
    }
    /* Whether the service exists now; makes nothing. */
    BOOL HasService(int iService) const;

    /* ---- dependent libraries ---- */
    void* LoadDependLib(int iDllIndex);
    void* LoadDependLibNoLog(int iDllIndex);
    BOOL SetDllLoadPath(int iDllIndex, const char* szPath)
    {
        return m_DependLibLoader.SetDllLoadPath(iDllIndex, szPath);
    }
    BOOL SetDllLoadDir(int iDllIndex, const char* szDir) { return m_DependLibLoader.SetDllLoadDir(iDllIndex, szDir); }

    /* ---- memory ---- */
    BOOL ReleaseAllIdleMemPool(BOOL bTimer);
    /* The global pool of a core object type (0..4, 10..26), -1 when pools are off or it has none. */
    int GetGlobalMemPoolIndex(int iObjectType) const;
    /* The pool of the private parts that object allocation attaches, -1 none. */
    int GetObjPrivatePoolIndex() const { return GetGlobalMemPoolIndex(COREBASE_MEMPOOL_ROW_OBJECT_PRIVATE); }
    BOOL IsGlobalPoolsCreated() const { return m_bGlobalPoolsCreated.load(); }

    /* ---- registries ---- */
    /* Fills the first free record; false when all are used or the core's locks are closed. */
    BOOL AddThreadPoolRecord(void* hHandle, DWORD dwMaxThreads, const char* szName);
    /* Counts a task for every record of that handle, without the lock; true when one matched. */
    BOOL CountThreadPoolTask(void* hHandle);
    /* Copies one record out: handle, maximum threads, tasks counted, name. */
    BOOL GetThreadPoolRecord(int iIndex, void** phHandle, int* piMaxThreads, int* piTaskCount, char* szName,
                             DWORD dwNameLen);
    BOOL AddObjectRecord(const void* pObject, UINT64 u64Value);
    BOOL DelObjectRecord(const void* pObject);
    int GetObjectRecordCount();
    BOOL AddNameRecord(const void* pObject, const char* szName);
    BOOL RaiseNameRecordMark(const void* pObject, int iValue);

    /* ---- housekeeping thread ---- */
    /* Stops the housekeeping thread when it runs. */
    BOOL StopTimerThread();
    BOOL IsTimerThreadStopping() const { return m_iTimerStop.load() != 0; }
    /* The tick of the housekeeping thread in microseconds (tests shorten it); 0 restores 100 ms. */
    void SetTimerThreadTick(DWORD dwTickUs);
    /* Turns run, idle-pool releases and ECDH rounds since the thread last started. */
    void GetTimerThreadCounters(DWORD* pdwTurns, DWORD* pdwPoolRounds, DWORD* pdwKeyRounds) const;

    /* ---- configuration ---- */
    CCoreConfig* GetCoreConfig() { return &m_Config; }

    /* ---- init configuration (refused while started) ---- */
    BOOL SetInitConfig(int iType, const void* pParam);
    BOOL SetMemPoolParam(int iRow, const INTER_MEMPOOL_PARAM* pParam);
    COREBASE_THREADPOOL_PARAM GetThreadPoolParam(int iType) const { return m_Config.GetThreadPoolParam(iType); }
    BOOL IsUseMemPool() const { return m_Config.IsUseMemPool(); }
    COREBASE_INIT_CFG_ABILITY GetAbility() const { return m_Config.GetAbility(); }

    /* ---- local configuration ---- */
    BOOL SetSDKLocalCfg(DWORD dwType, const void* pInBuff);
    BOOL GetSDKLocalCfg(DWORD dwType, void* pOutBuff);
    BOOL GetProxyByID(int iHandle, COREBASE_PROXY_INFO* pOut) const { return m_Config.GetProxyByID(iHandle, pOut); }
    void* GetConvertFunc() const { return m_Config.GetConvertFunc(); }
    COREBASE_RELATED_POOL_CFG GetRelatedThreadPoolCfg() const { return m_Config.GetRelatedPoolCfg(); }
    static const char* GetCipherList();

    BOOL SetConnectTimeOut(DWORD dwTimeOut, int iSecondValue)
    {
        return m_Config.SetConnectTimeOut(dwTimeOut, iSecondValue);
    }
    void GetConnectTimeOut(DWORD* pdwTimeOut, int* piSecondValue = nullptr) const
    {
        m_Config.GetConnectTimeOut(pdwTimeOut, piSecondValue);
    }
    BOOL SetRecvTimeOut(DWORD dwTimeOut) { return m_Config.SetRecvTimeOut(dwTimeOut); }
    DWORD GetRecvTimeOut() const { return m_Config.GetRecvTimeOut(); }
    void SetUseNagle(BOOL bUse) { m_Config.SetUseNagle(bUse); }
    void GetUseNagle(BOOL* pbUse) const
    {
        if (pbUse != nullptr) *pbUse = m_Config.GetUseNagle();
    }
    int GetNagleValue() const { return m_Config.GetNagleValue(); }
    void SetUseAsyncIO(BOOL bUse) { m_Config.SetUseAsyncIO(bUse); }
    BOOL IsUseAsyncIO() const { return m_Config.IsUseAsyncIO(); }
    BOOL IsFixedTiming() const { return m_Config.IsFixedTiming(); }
    BOOL IsUsePortMultiList() const { return m_Config.IsUsePortMultiplex(); }
    BOOL IsUseTcpPortPool() const { return m_Config.IsUsePortPool(FALSE); }
    BOOL IsUseUdpPortPool() const { return m_Config.IsUsePortPool(TRUE); }
    COREBASE_PORT_RANGE GetTcpPortRange() const { return m_Config.GetPortRange(FALSE); }
    COREBASE_PORT_RANGE GetUdpPortRange() const { return m_Config.GetPortRange(TRUE); }
    BOOL CreatPortMultiList();
    BOOL DestroyPortMultiList();

    /* ---- asynchronous IO, port pools and port multiplex lists (iType / bUdp: 0 TCP, 1 UDP) ---- */
    /* The first start's creation of the asynchronous IO manager. */
    CAsyncManager* CreateAsyncLinkMgr();
    WORD GetTcpPort(int iAf, BOOL bSkipOdd) { return m_TcpPortPool.GetPort(iAf, bSkipOdd); }
    WORD GetUdpPort(int iAf) { return m_UdpPortPool.GetPort(iAf); }
    void ReleaseTcpPort(WORD wPort) { m_TcpPortPool.ReleasePort(wPort); }
    void ReleaseUdpPort(WORD wPort) { m_UdpPortPool.ReleasePort(wPort); }
    void ReleasePort(int iType, WORD wPort) { iType == 0 ? ReleaseTcpPort(wPort) : ReleaseUdpPort(wPort); }
    CPortPoolBase* GetPortPool(int iType)
    {
        return iType == 0 ? static_cast<CPortPoolBase*>(&m_TcpPortPool) : static_cast<CPortPoolBase*>(&m_UdpPortPool);
    }
    BOOL InsertPortList(int iType, const void* pPeerAddr, WORD wLocalPort)
    {
        return GetPortMultiList(iType)->InsertNode(wLocalPort, pPeerAddr);
    }
    BOOL DeletePortList(int iType, WORD wLocalPort, const void* pPeerAddr, BOOL* pbFreed)
    {
        return GetPortMultiList(iType)->DeleteNode(pPeerAddr, wLocalPort, pbFreed);
    }
    /* The skip-odd rule applies to the TCP list only. */
    BOOL GetMultiplexPort(int iType, const void* pPeerAddr, WORD* pwPort, BOOL bSkipOdd)
    {
        return GetPortMultiList(iType)->GetMultiplexPort(pPeerAddr, pwPort, iType == 0 ? bSkipOdd : FALSE);
    }
    DWORD GetPortMultiTotalNum(int iType) { return GetPortMultiList(iType)->GetNodeCount(); }
    CPortMultiplexList* GetPortMultiList(int iType) { return iType == 0 ? &m_TcpPortList : &m_UdpPortList; }

    /* ---- local addresses ---- */
    int UpdateLocalIP() { return m_Config.UpdateLocalIP(); }
    /* The rate-limited refresh under the local-IP mutex: 0, or -1 (refresh or lock failed). */
    int RefreshLocalIP();
    void SetLocalIPRefreshInterval(UINT64 u64IntervalUs) { m_Config.SetRefreshInterval(u64IntervalUs); }
    int GetLocalIPv4List(char szList[COREBASE_LOCAL_IP_LIST_NUM][COREBASE_IPV4_TEXT_LEN], int* piCount,
                         int* pbEnableBind);
    int GetLocalIPv6List(BYTE byList[COREBASE_LOCAL_IP_LIST_NUM][16], int* piCount, int* pbEnableBind)
    {
        return m_Config.GetLocalIPv6List(byList, piCount, pbEnableBind);
    }
    /* 0, or -1 when the local-IP mutex cannot be taken. */
    int GetDefaultIPv4Int(DWORD* pdwIP);
    int GetDefaultIPv4(char szIP[COREBASE_IPV4_TEXT_LEN]);
    int GetDefaultIPv6(BYTE byIP[16]);
    int SetDefaultIPv4Index(DWORD dwIndex, BOOL bEnableBind)
    {
        return m_Config.SetDefaultIPv4Index(dwIndex, bEnableBind);
    }
    int SetDefaultIPv6Index(DWORD dwIndex, BOOL bEnableBind)
    {
        return m_Config.SetDefaultIPv6Index(dwIndex, bEnableBind);
    }
    BOOL IsEnableBind() const { return m_Config.IsEnableBind(); }
    int GetBindInfo(COREBASE_BIND_INFO* pOut) const { return m_Config.GetBindInfo(pOut); }
    /* The hardware address of the adapter holding the address: 1, or 0 when none has it. */
    BOOL GetMacAddrByIP(BYTE byMac[6], const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6)
    {
        return m_Config.GetMacAddrByIP(byMac, pIPv6, dwIPv4, bIPv6);
    }

protected:
    struct CORE_SERVICE {
        std::atomic<void*> pObject{nullptr};
        void (*fnDelete)(void*) = nullptr;
    };

    BOOL OpenLocks();
    void CloseLocks();
    /* The configured defaults of the core's library slots. */
    void SetDefaultDllPaths();
    static void PrintInitInfoCallBack(void* pUser);

    /* The common pattern of the lazy getters, see the source. */
    template <class T, class Make, class Check>
    T* LazyGetService(int iService, Make fnMake, Check fnCheck);
    /* A service this build does not contain: the existing pointer (none), after its failure line and 41. */
    void* MissingService(int iService);
    template <class Fn>
    int UnderLocalIPLock(Fn fnWork);
    void* PeekService(int iService) const { return m_astService[iService].pObject.load(std::memory_order_acquire); }
    void ReleaseService(int iService);
    void ReleaseLogService();
    BOOL CreateGlobalMemoryPool();
    void ReleaseGlobalMemoryPool();

    BOOL StartTimerThread();
    static void* TimerThreadProc(void* pParam);
    void TimerThread();
    void ClearThreadPoolRecords();

    std::atomic<BOOL> m_bResourceInit{FALSE};
    std::atomic<BOOL> m_bLocksOpen{FALSE};
    std::atomic<BOOL> m_bGlobalPoolsCreated{FALSE};
    /* Set while the last stop releases the services: getters then make nothing and never block. */
    std::atomic<BOOL> m_bStopping{FALSE};
    VDL_Mutex m_mutex[ENUM_CORE_MUTEX_COUNT];

    CCoreConfig m_Config;
    std::atomic<int> m_aiGlobalPoolIndex[COREBASE_MEMPOOL_ROW_NUM];

    std::atomic<int> m_iLogTag[COREBASE_MAX_LOG_TAG];
    std::atomic<int> m_iLogTagCount{0};

    static std::atomic<CLogService*> s_pLogService;
    std::atomic<CLogService*> m_pLogServiceList[CORE_MAX_LOG_SERVICE];
    std::atomic<CPerformanceBase*> m_pPerfList[CORE_MAX_PERFORMANCE];
    std::atomic<CORE_LOG_OUTPUT_HOOK> m_fnLogOutputHook{nullptr};

    CORE_SERVICE m_astService[ENUM_CORE_SERVICE_COUNT];

    CTcpPortPool m_TcpPortPool;
    CUdpPortPool m_UdpPortPool;
    CPortMultiplexList m_TcpPortList;
    CPortMultiplexList m_UdpPortList;
    BOOL m_bTcpPortListCreated = FALSE;
    BOOL m_bUdpPortListCreated = FALSE;

    VDL_Mutex m_csTimerThread; /* one start or stop of the housekeeping thread at a time */
    VDL_THREAD_T m_hTimerThread = VDL_INVALID_THREAD;
    std::atomic<int32_t> m_iTimerStop{0};
    std::atomic<DWORD> m_dwTimerTickUs{CORE_TIMER_TICK_US};
    std::atomic<DWORD> m_dwTimerTurns{0};
    std::atomic<DWORD> m_dwTimerPoolRounds{0};
    std::atomic<DWORD> m_dwTimerKeyRounds{0};

    CORE_THREADPOOL_RECORD m_stThreadPoolRecord[CORE_MAX_THREADPOOL_RECORD];

    struct NAME_RECORD {
        char szName[CORE_REGISTRY_NAME_LEN];
        int iHighMark;
    };
    std::map<const void*, UINT64> m_mapObjectRecord;
    std::map<const void*, NAME_RECORD> m_mapNameRecord;
};

/* Accessors of the core control's services (the zlib binding's is in ZlibAPI.h). */
CMemoryMgr* GetMemoryMgr();
CTimerProxyMgr* GetTimerProxyMgr();
CSSLTrans* GetSSLTrans();
CAsyncManager* GetAsyncManager();
CZVUDPLinkMgr* GetZVUDPLinkMgr();
CMqttListenMgr* GetMqttListenMgr();
CMqttServerMgr* GetMqttServerMgr();
COpenSSLAPI* GetOpenSSLAPI();

} // namespace Marlo

/* The instance; never null. */
Marlo::CCoreGlobalCtrlBase* GetCoreGlobalCtrl();

#endif
