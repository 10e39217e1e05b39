/* Core configuration: the init configuration given before the first start, the thread-pool limit
 * table, the memory-pool table, the local configuration that may change at any time, the connect and
 * receive time-outs and the local address tables. The core control object embeds one CCoreConfig. */
#ifndef COREBASE_CORECONFIG_H
#define COREBASE_CORECONFIG_H

#include "MemPool.h" /* INTER_MEMPOOL_PARAM */
#include "VDL_Classes.h"
#include "VDL_Types.h"

#ifdef __cplusplus
#include <atomic>
#endif

/* ---------------------------------------------------------------- init configuration */

/* Type codes of CoreBase_SetSDKInitCfg / CCoreGlobalCtrlBase::SetInitConfig. */
typedef enum ENUM_COREBASE_INIT_CFG {
    ENUM_COREBASE_INIT_CFG_ABILITY = 1,
    ENUM_COREBASE_INIT_CFG_MEMPOOL = 2,
    ENUM_COREBASE_INIT_CFG_THREADPOOL = 3,
    ENUM_COREBASE_INIT_CFG_MINI_RESOURCE_MODE = 4,
} ENUM_COREBASE_INIT_CFG;

#define COREBASE_DEFAULT_MAX_MQTT_CONNECTION 65535

/* Type 1: only the first field is read; 0 gives 65535. */
typedef struct COREBASE_INIT_CFG_ABILITY {
    DWORD dwMaxMqttConnection;
} COREBASE_INIT_CFG_ABILITY;

/* Type 2: bNoMemPool 1 switches every memory pool off; the rest is kept as given. */
typedef struct COREBASE_INIT_CFG_MEMPOOL {
    DWORD bNoMemPool;
    BYTE byRes[256];
} COREBASE_INIT_CFG_MEMPOOL;

/* Type 3: a nonzero count replaces dwMaxCount of its pool type's row; 0 keeps it. */
typedef struct COREBASE_INIT_CFG_THREADPOOL {
    DWORD dwDefaultMaxCount;
    DWORD dwMsgCBMaxCount;
    DWORD dwServerLinkMaxCount;
    DWORD dwTimerProxyMaxCount;
    DWORD dwAsyncIOMaxCount;
} COREBASE_INIT_CFG_THREADPOOL;

/* Type 4: stored and handed back, read by nothing. */
typedef struct COREBASE_INIT_CFG_MINI_RESOURCE {
    BOOL bMiniResource;
    BOOL bMiniResourceEx;
    BYTE byRes[24];
} COREBASE_INIT_CFG_MINI_RESOURCE;

/* ---------------------------------------------------------------- thread-pool limit table */

typedef enum ENUM_COREBASE_THREADPOOL {
    ENUM_COREBASE_THREADPOOL_DEFAULT = 0,
    ENUM_COREBASE_THREADPOOL_MSGCB = 1,
    /* 2 has no pool */
    ENUM_COREBASE_THREADPOOL_SERVERLINK = 3,
    ENUM_COREBASE_THREADPOOL_TIMERPROXY = 4,
    ENUM_COREBASE_THREADPOOL_ASYNCIO = 5,
    ENUM_COREBASE_THREADPOOL_NUM = 6,
} ENUM_COREBASE_THREADPOOL;

typedef struct COREBASE_THREADPOOL_PARAM {
    DWORD dwStackSize;
    DWORD dwRes;
    DWORD dwMaxCount;
} COREBASE_THREADPOOL_PARAM;

#define COREBASE_THREADPOOL_STACK_SIZE 0x18000

/* ---------------------------------------------------------------- memory-pool table */

/* Rows 0..4 serve the core object types 0..4, row 6 the private parts that CObjectBase's allocation
 * attaches, rows 10..26 the power-of-two classes of CoreBase_NewAlignMem (32 bytes to 2 MB).
 * Rows 5, 7, 8 and 9 stay empty and get no pool. */
#define COREBASE_MEMPOOL_ROW_NUM 27
#define COREBASE_MEMPOOL_ROW_OBJECT_PRIVATE 6
#define COREBASE_MEMPOOL_ROW_LINK 4
#define COREBASE_MEMPOOL_ROW_ALIGN_FIRST 10
#define COREBASE_MEMPOOL_ROW_ALIGN_LAST 26
/* Piece size of row 4: every client-link class must fit (the link classes assert it). */
#define COREBASE_MEMPOOL_LINK_OBJECT_SIZE 4096

/* ---------------------------------------------------------------- local configuration */

/* Type codes of CoreBase_SetSDKLocalCfg / CoreBase_GetSDKLocalCfg. */
typedef enum ENUM_COREBASE_LOCAL_CFG {
    ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE = 0,
    ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE = 1,
    /* 8: get only, writes nothing */
    ENUM_COREBASE_LOCAL_CFG_CONVERT_FUNC = 13,
    ENUM_COREBASE_LOCAL_CFG_PROXY = 14,
    ENUM_COREBASE_LOCAL_CFG_LOG_CALLBACK = 15,
    ENUM_COREBASE_LOCAL_CFG_CA_PATH = 20,
    ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX = 21,
    ENUM_COREBASE_LOCAL_CFG_FIXED_TIMING = 22,
    ENUM_COREBASE_LOCAL_CFG_TIMER_CALLBACK = 26,
    ENUM_COREBASE_LOCAL_CFG_RELATED_POOL = 27,
} ENUM_COREBASE_LOCAL_CFG;

/* Types 0 and 1. */
typedef struct COREBASE_PORT_RANGE {
    WORD wMinPort;
    WORD wMaxPort;
} COREBASE_PORT_RANGE;

/* Type 14: one of the 32 proxy records (SOCKS5 links). */
#define COREBASE_PROXY_NUM 32
typedef struct COREBASE_PROXY_INFO {
    char szProxyIP[130];
    WORD wProxyPort; /* host byte order */
    BYTE byRes[64];
} COREBASE_PROXY_INFO;

/* Type 15. fnLogCB is the log service's callback type (record pointer, user value). */
typedef struct COREBASE_LOG_CALLBACK_CFG {
    WORD wRes;       /* stored, handed back, no effect */
    BYTE byLogLevel; /* 0..3 */
    BYTE byRes[5];
    void* fnLogCB;
    void* pUser;
} COREBASE_LOG_CALLBACK_CFG;

/* Type 20: the CA directory and what the TLS code reads behind it. */
#define COREBASE_CA_PATH_LEN 256
typedef struct COREBASE_CA_PATH_CFG {
    char szCAPath[COREBASE_CA_PATH_LEN];
    void* fnVerifyCB;
    void* pVerifyUser;
    BYTE byRes[64];
} COREBASE_CA_PATH_CFG;

/* Type 26: called with pUser on every turn of the core housekeeping thread. */
typedef void (*COREBASE_TIMER_CB)(void* pUser);
typedef struct COREBASE_TIMER_CALLBACK_CFG {
    COREBASE_TIMER_CB fnTimerCB;
    void* pUser;
    BYTE byRes[32];
} COREBASE_TIMER_CALLBACK_CFG;

/* Type 27: the related thread pool the MQTT server sessions post to. */
typedef struct COREBASE_RELATED_POOL_CFG {
    UINT64 hRelatedPool;
    DWORD dwThreadNum;
    BYTE byRes[36];
} COREBASE_RELATED_POOL_CFG;

/* ---------------------------------------------------------------- local address tables */

#define COREBASE_LOCAL_IP_NUM 128
#define COREBASE_LOCAL_IP_LIST_NUM 16 /* entries handed out by the list queries */
#define COREBASE_IPV4_TEXT_LEN 16

typedef struct COREBASE_LOCAL_IPV4 {
    BYTE byMac[6];
    BYTE byRes;
    BYTE byValid;
    DWORD dwIP; /* host byte order */
    char szIP[COREBASE_IPV4_TEXT_LEN];
} COREBASE_LOCAL_IPV4;

typedef struct COREBASE_LOCAL_IPV6 {
    BYTE byMac[6];
    BYTE byRes;
    BYTE byValid;
    BYTE byIP[16];
} COREBASE_LOCAL_IPV6;

/* Filled by CoreBase_GetBindInfo; byIndex and byIPv6 only when bEnableBind is set. */
typedef struct COREBASE_BIND_INFO {
    BYTE byIndex;
    BYTE byIPv6;
    BYTE byRes[2];
    DWORD bEnableBind;
} COREBASE_BIND_INFO;

#define COREBASE_DEFAULT_CONNECT_TIMEOUT 3500
#define COREBASE_DEFAULT_CONNECT_SECOND 3
#define COREBASE_MIN_CONNECT_TIMEOUT 300
#define COREBASE_MAX_CONNECT_TIMEOUT 75000
#define COREBASE_DEFAULT_RECV_TIMEOUT 5000
#define COREBASE_MIN_RECV_TIMEOUT 1000
#define COREBASE_LOCAL_IP_REFRESH_US 4000000

#ifdef __cplusplus
static_assert(sizeof(COREBASE_INIT_CFG_MEMPOOL) == 260, "mempool init record");
static_assert(sizeof(COREBASE_INIT_CFG_THREADPOOL) == 20, "thread-pool init record");
static_assert(sizeof(COREBASE_INIT_CFG_MINI_RESOURCE) == 32, "mini-resource record");
static_assert(sizeof(COREBASE_THREADPOOL_PARAM) == 12, "thread-pool row");
static_assert(sizeof(COREBASE_PROXY_INFO) == 196, "proxy record");
static_assert(sizeof(COREBASE_CA_PATH_CFG) == 336, "CA path record");
static_assert(sizeof(COREBASE_TIMER_CALLBACK_CFG) == 48, "timer callback record");
static_assert(sizeof(COREBASE_RELATED_POOL_CFG) == 48, "related pool record");
static_assert(sizeof(COREBASE_BIND_INFO) == 8, "bind info record");

namespace Marlo {

/* The settings store. Setters validate and store; what a setting drives elsewhere (port pools, the
 * log callback, the TLS CA store, the port lists) is done by the core control object around them.
 * Everything other threads read is copied in and out under m_csLock. */
class CCoreConfig {
public:
    CCoreConfig();
    ~CCoreConfig();
    CCoreConfig(const CCoreConfig&) = delete;
    CCoreConfig& operator=(const CCoreConfig&) = delete;

    /* Every setting back to its default (the proxy table and the conversion function excepted). */
    void SetDefaults();

    /* ---- init configuration (the caller refuses it while the core is started) ---- */
    BOOL SetInitConfig(int iType, const void* pParam);
    BOOL GetThreadPoolParam(int iType, COREBASE_THREADPOOL_PARAM* pOut) const;
    COREBASE_THREADPOOL_PARAM GetThreadPoolParam(int iType) const;
    DWORD GetMaxMqttConnection() const;
    COREBASE_INIT_CFG_ABILITY GetAbility() const;
    BOOL IsUseMemPool() const { return m_bUseMemPool.load(); }
    void GetMemPoolCfg(COREBASE_INIT_CFG_MEMPOOL* pOut) const;
    void GetMiniResourceCfg(COREBASE_INIT_CFG_MINI_RESOURCE* pOut) const;

    /* ---- memory-pool table ---- */
    BOOL GetMemPoolParam(int iRow, INTER_MEMPOOL_PARAM* pOut) const;
    /* Raises the row's values to the given ones (never lowers); bPoolsCreated refuses it. */
    BOOL SetMemPoolParam(int iRow, const INTER_MEMPOOL_PARAM* pParam, BOOL bPoolsCreated);
    static BOOL IsPoolRow(int iRow);

    /* ---- local configuration: storage ---- */
    static BOOL IsValidPortRange(const COREBASE_PORT_RANGE& stRange);
    void SetPortRange(BOOL bUdp, const COREBASE_PORT_RANGE& stRange);
    COREBASE_PORT_RANGE GetPortRange(BOOL bUdp) const;
    void SetUsePortPool(BOOL bUdp, BOOL bUse);
    BOOL IsUsePortPool(BOOL bUdp) const;

    void SetConvertFunc(void* fnConvert);
    void* GetConvertFunc() const;
    void SetProxyTable(const COREBASE_PROXY_INFO* pTable); /* COREBASE_PROXY_NUM records */
    void GetProxyTable(COREBASE_PROXY_INFO* pTable) const;
    /* Handle 0..31; any other logs and answers 0 leaving the record zeroed. */
    BOOL GetProxyByID(int iHandle, COREBASE_PROXY_INFO* pOut) const;

    void SetLogCallbackCfg(const COREBASE_LOG_CALLBACK_CFG& stCfg);
    COREBASE_LOG_CALLBACK_CFG GetLogCallbackCfg() const;

    /* Copies the record and ends the directory with '/' when it has room; a directory that is not
     * terminated inside its field, or has no room for the separator, is refused with 17. */
    BOOL SetCAPathCfg(const COREBASE_CA_PATH_CFG* pCfg);
    void GetCAPathCfg(COREBASE_CA_PATH_CFG* pOut) const;

    void SetPortMultiplex(BOOL bOn) { m_bPortMultiplex.store(bOn ? TRUE : FALSE); }
    BOOL IsUsePortMultiplex() const { return m_bPortMultiplex.load(); }
    void SetFixedTiming(BOOL bOn) { m_bFixedTiming.store(bOn); }
    BOOL GetFixedTiming() const { return m_bFixedTiming.load(); }
    BOOL IsFixedTiming() const { return m_bFixedTiming.load() ? TRUE : FALSE; }

    void SetTimerCallbackCfg(const COREBASE_TIMER_CALLBACK_CFG& stCfg);
    COREBASE_TIMER_CALLBACK_CFG GetTimerCallbackCfg() const;
    void SetRelatedPoolCfg(const COREBASE_RELATED_POOL_CFG& stCfg);
    COREBASE_RELATED_POOL_CFG GetRelatedPoolCfg() const;

    /* ---- time-outs and switches ---- */
    BOOL SetConnectTimeOut(DWORD dwTimeOut, int iSecondValue);
    void GetConnectTimeOut(DWORD* pdwTimeOut, int* piSecondValue) const;
    DWORD GetConnectTimeOut() const;
    BOOL SetRecvTimeOut(DWORD dwTimeOut);
    DWORD GetRecvTimeOut() const { return m_dwRecvTimeOut.load(); }
    void SetUseNagle(BOOL bUse) { m_bUseNagle.store(bUse); }
    BOOL GetUseNagle() const { return m_bUseNagle.load(); }
    int GetNagleValue() const { return m_bUseNagle.load() ? 18 : 6; }
    void SetUseAsyncIO(BOOL bUse) { m_bUseAsyncIO.store(bUse); }
    BOOL IsUseAsyncIO() const { return m_bUseAsyncIO.load(); }

    /* ---- local address tables ---- */
    /* Rebuilds both tables from the adapter list: 0, or -1 with last error 53. */
    int UpdateLocalIP();
    /* UpdateLocalIP at most once per refresh interval: 0 when skipped or refreshed, else -1. */
    int RefreshLocalIP();
    /* The rate limit of RefreshLocalIP, in microseconds (tests shorten it). */
    void SetRefreshInterval(UINT64 u64IntervalUs) { m_u64RefreshIntervalUs.store(u64IntervalUs); }

    /* Index 0..15 of a valid entry becomes the default of its family: 0, or -1 with 17. */
    int SetDefaultIPv4Index(DWORD dwIndex, BOOL bEnableBind) { return SetDefaultIndex(FALSE, dwIndex, bEnableBind); }
    int SetDefaultIPv6Index(DWORD dwIndex, BOOL bEnableBind) { return SetDefaultIndex(TRUE, dwIndex, bEnableBind); }
    DWORD GetDefaultIPv4Int() const;
    void GetDefaultIPv4(char szIP[COREBASE_IPV4_TEXT_LEN]) const;
    void GetDefaultIPv6(BYTE byIP[16]) const;
    BOOL IsEnableBind() const;
    BOOL IsDefaultIPv6() const;
    /* Texts (IPv4) or addresses (IPv6) of the leading valid entries, at most 16, into a zeroed list;
     * count and bind flag through the non-null pointers (the IPv6 form needs both): 0 or -1. */
    int GetLocalIPv4List(char szList[COREBASE_LOCAL_IP_LIST_NUM][COREBASE_IPV4_TEXT_LEN], int* piCount,
                         int* pbEnableBind) const;
    int GetLocalIPv6List(BYTE byList[COREBASE_LOCAL_IP_LIST_NUM][16], int* piCount, int* pbEnableBind) const;
    /* -1 for a null record, else 1. */
    int GetBindInfo(COREBASE_BIND_INFO* pOut) const;
    /* Looks the local address up; a hit becomes its family's default. */
    BOOL FindLocalIPv4(DWORD dwIP);
    BOOL FindLocalIPv6(const BYTE byIP[16]);
    /* The hardware address of the adapter holding that address: 1, or 0 when no adapter has it. */
    BOOL GetMacAddrByIP(BYTE byMac[6], const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6);

private:
    /* Copies in and out under m_csLock: readers on other threads never see half a record. */
    template <class T>
    void StoreLocked(T& rField, const T& value)
    {
        VDL_Guard lock(&m_csLock);
        rField = value;
    }
    template <class T>
    T LoadLocked(const T& rField) const
    {
        VDL_Guard lock(&m_csLock);
        return rField;
    }
    void SetInitDefaults();
    void SetLocalDefaults();
    int SetDefaultIndex(BOOL bIPv6, DWORD dwIndex, BOOL bEnableBind);
    void ClearLocalIPLocked();
    int FindLocalIPv4Locked(DWORD dwIP);
    int FindLocalIPv6Locked(const BYTE byIP[16]);
    BOOL FindAndCopyMac(BYTE byMac[6], const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6);

    mutable VDL_Mutex m_csLock;

    /* init configuration */
    COREBASE_INIT_CFG_ABILITY m_stAbility;
    COREBASE_INIT_CFG_MEMPOOL m_stMemPoolCfg;
    COREBASE_INIT_CFG_MINI_RESOURCE m_stMiniRes;
    std::atomic<BOOL> m_bUseMemPool;
    COREBASE_THREADPOOL_PARAM m_astThreadPool[ENUM_COREBASE_THREADPOOL_NUM];
    INTER_MEMPOOL_PARAM m_astMemPool[COREBASE_MEMPOOL_ROW_NUM];

    /* local configuration */
    COREBASE_PORT_RANGE m_stTcpRange;
    COREBASE_PORT_RANGE m_stUdpRange;
    std::atomic<BOOL> m_bUseTcpPortPool;
    std::atomic<BOOL> m_bUseUdpPortPool;
    void* m_fnConvert;
    COREBASE_PROXY_INFO m_astProxy[COREBASE_PROXY_NUM];
    COREBASE_LOG_CALLBACK_CFG m_stLogCallback;
    COREBASE_CA_PATH_CFG m_stCAPath;
    std::atomic<BOOL> m_bPortMultiplex;
    std::atomic<BOOL> m_bFixedTiming;
    COREBASE_TIMER_CALLBACK_CFG m_stTimerCallback;
    COREBASE_RELATED_POOL_CFG m_stRelatedPool;

    /* time-outs and switches */
    DWORD m_dwConnectTimeOut;
    int m_iConnectSecond;
    std::atomic<DWORD> m_dwRecvTimeOut;
    std::atomic<BOOL> m_bUseNagle;
    std::atomic<BOOL> m_bUseAsyncIO;

    /* local address tables */
    COREBASE_LOCAL_IPV4 m_astIPv4[COREBASE_LOCAL_IP_NUM];
    COREBASE_LOCAL_IPV6 m_astIPv6[COREBASE_LOCAL_IP_NUM];
    DWORD m_dwDefaultIPv4Index;
    DWORD m_dwDefaultIPv6Index;
    BOOL m_bEnableBind;
    BOOL m_bDefaultIPv6;
    std::atomic<UINT64> m_u64LastRefreshUs;
    std::atomic<UINT64> m_u64RefreshIntervalUs;
};

} // namespace Marlo
#endif /* __cplusplus */

#endif
