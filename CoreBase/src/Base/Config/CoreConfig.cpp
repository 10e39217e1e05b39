/*
 * Keeps the core's settings: the startup sizes of thread and memory pools, and the local settings
 * such as port ranges, proxies, callbacks and time-outs. Structures are copied in and out whole
 * under m_csLock, so callers work on their own copy, while single flags and the receive time-out
 * are atomics read without the lock. The constructor fills in the defaults and SetDefaults
 * restores them later, except for the proxy table, the conversion function and the refresh
 * interval. Memory-pool rows can be raised just until the pools are created.
 */
#include "CoreConfig.h"

#include "ComInterfaceCoreBase.h"

#include <algorithm>
#include <cstring>

namespace Marlo {

namespace {

// A default for one row of m_astMemPool: its index, the largest piece it serves, the pieces per
// bucket and the limit on pieces.
struct MemPoolRow {
    int iRow;
    DWORD dwSize;
    DWORD dwBucket;
    DWORD dwMax;
};

// Rows that are neither listed here nor in the power-of-two range stay all zero after
// SetInitDefaults.
const MemPoolRow g_astObjectRows[] = {
    {0, 32, 64, 819200},
    {1, 128, 64, 409600},
    {2, 33792, 64, 409600},
    {3, 176, 64, 409600},
    {COREBASE_MEMPOOL_ROW_LINK, COREBASE_MEMPOOL_LINK_OBJECT_SIZE, 16, 409600},
    {COREBASE_MEMPOOL_ROW_OBJECT_PRIVATE, 16, 256, 1638400},
};

// Pieces per bucket of the power-of-two rows: fewer as the pieces grow.
DWORD AlignRowBucket(int iRow)
{
    // Piece size is 1 << (row - 5), so the falling counts hold back the bucket size: row 13 has 64
    // pieces of 256 bytes, 16 KB. Row 21 has 16 of 64 KB and row 22 has 8 of 128 KB, 1 MB each,
    // and row 25 has 2 of 1 MB.
    if (iRow <= 13) return 64;
    if (iRow <= 17) return 32;
    if (iRow <= 21) return 16;
    if (iRow == 22) return 8;
    if (iRow <= 24) return 4;
    if (iRow == 25) return 2;
    return 1;
}

// SetInitConfig indexes this with iType, so the lines must follow the order of the enum, with the
// null holding place 0. A new type inside the checked range needs its line here as well.
const char* const g_szInitCfgNullLine[] = {
    nullptr,
    "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_ABILITY, pThreadPoolParam == NULL",
    "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_MEMPOOL, pThreadPoolParam == NULL",
    "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_THREADPOOL, pThreadPoolParam == NULL",
    "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_MINI_RESOURCE_MODE, pMiniResParam == NULL",
};

} // namespace

CCoreConfig::CCoreConfig()
{
    // These members are set here because SetDefaults does not touch them; without this they would
    // start out undefined.
    std::memset(m_astProxy, 0, sizeof(m_astProxy));
    m_fnConvert = nullptr;
    m_u64RefreshIntervalUs.store(COREBASE_LOCAL_IP_REFRESH_US);
    SetDefaults();
}

CCoreConfig::~CCoreConfig() = default;

// Takes the lock once for both halves, so locked readers cannot see new startup values beside old
// local ones. The two helpers do not lock for themselves and rely on this.
void CCoreConfig::SetDefaults()
{
    VDL_Guard lock(&m_csLock);
    SetInitDefaults();
    SetLocalDefaults();
}

// Expects m_csLock to be held by the caller. It throws away what SetInitConfig and SetMemPoolParam
// stored, so those calls have to be repeated after a reset.
void CCoreConfig::SetInitDefaults()
{
    m_stAbility.dwMaxMqttConnection = COREBASE_DEFAULT_MAX_MQTT_CONNECTION;
    std::memset(&m_stMemPoolCfg, 0, sizeof(m_stMemPoolCfg));
    std::memset(&m_stMiniRes, 0, sizeof(m_stMiniRes));
    m_bUseMemPool.store(TRUE);

    std::memset(m_astThreadPool, 0, sizeof(m_astThreadPool));
    // One limit per thread pool in the order of the enum. Row 2 is skipped and stays all zero,
    // stack size included, and the async I/O row gets its limit after the loop.
    const DWORD adwMax[ENUM_COREBASE_THREADPOOL_NUM] = {128, 10, 0, 10, 64, 0};
    for (int i = 0; i < ENUM_COREBASE_THREADPOOL_NUM; ++i) {
        if (i == 2) continue;
        m_astThreadPool[i].dwStackSize = COREBASE_THREADPOOL_STACK_SIZE;
        m_astThreadPool[i].dwMaxCount = adwMax[i];
    }
    int iCpu = VDL_GetCPUNumber();
    // Grows with the processor count but not below 64: 8 processors give 18 and so 64, while 32
    // processors give 66.
    m_astThreadPool[ENUM_COREBASE_THREADPOOL_ASYNCIO].dwMaxCount = (DWORD)std::max(64, 2 * iCpu + 2);

    std::memset(m_astMemPool, 0, sizeof(m_astMemPool));
    for (const MemPoolRow& r : g_astObjectRows) {
        m_astMemPool[r.iRow].dwMaxMemberSize = r.dwSize;
        m_astMemPool[r.iRow].dwBucketMemberNum = r.dwBucket;
        m_astMemPool[r.iRow].dwMaxMemberNum = r.dwMax;
    }
    // The row number fixes the piece size, so row 20 serves 1 << 15, that is 32768 bytes. Moving
    // the range means changing the 5 here and the limits in AlignRowBucket together.
    for (int i = COREBASE_MEMPOOL_ROW_ALIGN_FIRST; i <= COREBASE_MEMPOOL_ROW_ALIGN_LAST; ++i) {
        m_astMemPool[i].dwMaxMemberSize = 1u << (i - 5);
        m_astMemPool[i].dwBucketMemberNum = AlignRowBucket(i);
        m_astMemPool[i].dwMaxMemberNum = 409600;
    }
    // The memset left 0 as the pool index; -1 replaces it in the whole table, unused rows
    // included.
    for (INTER_MEMPOOL_PARAM& r : m_astMemPool)
        r.iMemPoolIndex = -1;
}

// Also runs under the caller's lock. The time-outs are written directly, not through their
// setters, so a fixed timing that was in force cannot block the reset.
void CCoreConfig::SetLocalDefaults()
{
    // The proxy table and the conversion function outlive a stop on purpose.
    m_stTcpRange = {0, 0};
    m_stUdpRange = {0, 0};
    m_bUseTcpPortPool.store(FALSE);
    m_bUseUdpPortPool.store(FALSE);
    std::memset(&m_stLogCallback, 0, sizeof(m_stLogCallback));
    std::memset(&m_stCAPath, 0, sizeof(m_stCAPath));
    m_bPortMultiplex.store(FALSE);
    // With this cleared, SetConnectTimeOut accepts values again after a reset.
    m_bFixedTiming.store(FALSE);
    std::memset(&m_stTimerCallback, 0, sizeof(m_stTimerCallback));
    std::memset(&m_stRelatedPool, 0, sizeof(m_stRelatedPool));

    m_dwConnectTimeOut = COREBASE_DEFAULT_CONNECT_TIMEOUT;
    m_iConnectSecond = COREBASE_DEFAULT_CONNECT_SECOND;
    m_dwRecvTimeOut.store(COREBASE_DEFAULT_RECV_TIMEOUT);
    m_bUseNagle.store(FALSE);
    m_bUseAsyncIO.store(TRUE);

    ClearLocalIPLocked();
    m_dwDefaultIPv4Index = 0;
    m_dwDefaultIPv6Index = 0;
    m_bEnableBind = FALSE;
    m_bDefaultIPv6 = FALSE;
    // The tables were just emptied: the next refresh must not be skipped as too recent.
    m_u64LastRefreshUs.store(0);
}

/* ---------------------------------------------------------------- init configuration */

BOOL CCoreConfig::SetInitConfig(int iType, const void* pParam)
{
    // The range test also keeps the index into the message table within bounds. An unknown type
    // with a null parameter passes on to the default case and is reported as an invalid type.
    if (iType >= ENUM_COREBASE_INIT_CFG_ABILITY && iType <= ENUM_COREBASE_INIT_CFG_MINI_RESOURCE_MODE &&
        pParam == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", g_szInitCfgNullLine[iType]);
        return FALSE;
    }

    VDL_Guard lock(&m_csLock);
    switch (iType) {
    case ENUM_COREBASE_INIT_CFG_ABILITY: {
        DWORD dwMax = static_cast<const COREBASE_INIT_CFG_ABILITY*>(pParam)->dwMaxMqttConnection;
        // Zero asks for the default and does not mean that no connections are allowed.
        m_stAbility.dwMaxMqttConnection = dwMax ? dwMax : COREBASE_DEFAULT_MAX_MQTT_CONNECTION;
        return TRUE;
    }
    case ENUM_COREBASE_INIT_CFG_MEMPOOL: {
        const COREBASE_INIT_CFG_MEMPOOL* p = static_cast<const COREBASE_INIT_CFG_MEMPOOL*>(pParam);
        // The flag must be 0 or 1. The test comes before the copy, so a refused structure leaves
        // the earlier setting in place.
        if (p->bNoMemPool > 1) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_MEMPOOL, Invalid bNoMemPool[%d]",
                (int)p->bNoMemPool);
            return FALSE;
        }
        std::memcpy(&m_stMemPoolCfg, p, sizeof(m_stMemPoolCfg));
        // Keeps the inverted flag in an atomic as well, in step with the structure, so that
        // SetMemPoolParam can test it before taking the lock.
        m_bUseMemPool.store(p->bNoMemPool ? FALSE : TRUE);
        return TRUE;
    }
    case ENUM_COREBASE_INIT_CFG_THREADPOOL: {
        const COREBASE_INIT_CFG_THREADPOOL* p = static_cast<const COREBASE_INIT_CFG_THREADPOOL*>(pParam);
        // Pairs each count of the parameter with its thread-pool row. A count of 0 leaves the
        // row's present limit, which may come from an earlier call and need not be the default.
        // Stack sizes are not changed here.
        const struct {
            DWORD dwCount;
            int iRow;
        } astMap[] = {
            {p->dwDefaultMaxCount, ENUM_COREBASE_THREADPOOL_DEFAULT},
            {p->dwMsgCBMaxCount, ENUM_COREBASE_THREADPOOL_MSGCB},
            {p->dwServerLinkMaxCount, ENUM_COREBASE_THREADPOOL_SERVERLINK},
            {p->dwTimerProxyMaxCount, ENUM_COREBASE_THREADPOOL_TIMERPROXY},
            {p->dwAsyncIOMaxCount, ENUM_COREBASE_THREADPOOL_ASYNCIO},
        };
        for (const auto& m : astMap) {
            if (m.dwCount != 0) m_astThreadPool[m.iRow].dwMaxCount = m.dwCount;
        }
        return TRUE;
    }
    case ENUM_COREBASE_INIT_CFG_MINI_RESOURCE_MODE: {
        const COREBASE_INIT_CFG_MINI_RESOURCE* p = static_cast<const COREBASE_INIT_CFG_MINI_RESOURCE*>(pParam);
        // The casts turn a negative flag into a large number, so one comparison refuses everything
        // but 0 and 1.
        if ((DWORD)p->bMiniResource > 1 || (DWORD)p->bMiniResourceEx > 1) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        std::memcpy(&m_stMiniRes, p, sizeof(m_stMiniRes));
        return TRUE;
    }
    default:
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetInitConfig, Invalid enumType[%d]", iType);
        return FALSE;
    }
}

// A null target or an unknown type gives FALSE without a log line or a last error, and the target
// is not written.
BOOL CCoreConfig::GetThreadPoolParam(int iType, COREBASE_THREADPOOL_PARAM* pOut) const
{
    if (pOut == nullptr || iType < 0 || iType >= ENUM_COREBASE_THREADPOOL_NUM) return FALSE;
    VDL_Guard lock(&m_csLock);
    *pOut = m_astThreadPool[iType];
    return TRUE;
}

// Ignores the result on purpose: an invalid type yields the all-zero parameter set above.
COREBASE_THREADPOOL_PARAM CCoreConfig::GetThreadPoolParam(int iType) const
{
    COREBASE_THREADPOOL_PARAM stParam = {0, 0, 0};
    GetThreadPoolParam(iType, &stParam);
    return stParam;
}

// LoadLocked hands back a copy of the structure, so the field is read after the lock has been
// released.
DWORD CCoreConfig::GetMaxMqttConnection() const
{
    return LoadLocked(m_stAbility).dwMaxMqttConnection;
}

COREBASE_INIT_CFG_ABILITY CCoreConfig::GetAbility() const
{
    return LoadLocked(m_stAbility);
}

void CCoreConfig::GetMemPoolCfg(COREBASE_INIT_CFG_MEMPOOL* pOut) const
{
    if (pOut != nullptr) *pOut = LoadLocked(m_stMemPoolCfg);
}

void CCoreConfig::GetMiniResourceCfg(COREBASE_INIT_CFG_MINI_RESOURCE* pOut) const
{
    if (pOut != nullptr) *pOut = LoadLocked(m_stMiniRes);
}

/* ---------------------------------------------------------------- memory-pool table */

BOOL CCoreConfig::IsPoolRow(int iRow)
{
    // Accepts the power-of-two rows, the rows from 0 through the link row, and the private object
    // row. GetMemPoolParam and SetMemPoolParam test just the table bounds, so they also accept
    // rows refused here.
    if (iRow >= COREBASE_MEMPOOL_ROW_ALIGN_FIRST && iRow <= COREBASE_MEMPOOL_ROW_ALIGN_LAST) return TRUE;
    return (iRow >= 0 && iRow <= COREBASE_MEMPOOL_ROW_LINK) || iRow == COREBASE_MEMPOOL_ROW_OBJECT_PRIVATE;
}

BOOL CCoreConfig::GetMemPoolParam(int iRow, INTER_MEMPOOL_PARAM* pOut) const
{
    if (pOut == nullptr || iRow < 0 || iRow >= COREBASE_MEMPOOL_ROW_NUM) return FALSE;
    VDL_Guard lock(&m_csLock);
    *pOut = m_astMemPool[iRow];
    return TRUE;
}

BOOL CCoreConfig::SetMemPoolParam(int iRow, const INTER_MEMPOOL_PARAM* pParam, BOOL bPoolsCreated)
{
    // With pooling switched off the call succeeds without effect, before the row and the parameter
    // are checked.
    if (!m_bUseMemPool.load()) return TRUE;
    // Once the pools exist the table is frozen, since a later change would no longer match them.
    if (bPoolsCreated) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetMemPoolParam, m_bCreateMemPoolSucc is TRUE");
        return FALSE;
    }
    if (iRow < 0 || iRow >= COREBASE_MEMPOOL_ROW_NUM) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetMemPoolParam, Invalid enumDefaultMemPool[%d]",
                          iRow);
        return FALSE;
    }
    if (pParam == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    VDL_Guard lock(&m_csLock);
    INTER_MEMPOOL_PARAM& r = m_astMemPool[iRow];
    // Each value can rise but not fall, so several callers can state their needs in any order. Row
    // 0 starts as 32, 64, 819200; a request of 48, 16, 0 makes it 48, 64, 819200.
    r.dwMaxMemberSize = std::max(r.dwMaxMemberSize, pParam->dwMaxMemberSize);
    r.dwBucketMemberNum = std::max(r.dwBucketMemberNum, pParam->dwBucketMemberNum);
    r.dwMaxMemberNum = std::max(r.dwMaxMemberNum, pParam->dwMaxMemberNum);
    return TRUE;
}

/* ---------------------------------------------------------------- local configuration */

BOOL CCoreConfig::IsValidPortRange(const COREBASE_PORT_RANGE& stRange)
{
    // 0 to 0 is valid, and so is a single port such as 5000 to 5000. 0 to 5000 is refused by the
    // second test and 5000 to 0 by the first.
    if (stRange.wMaxPort < stRange.wMinPort) return FALSE;
    if (stRange.wMinPort == 0 && stRange.wMaxPort != 0) return FALSE;
    return TRUE;
}

// Stores the range unchecked; IsValidPortRange is the test for it and has to be called beforehand.
void CCoreConfig::SetPortRange(BOOL bUdp, const COREBASE_PORT_RANGE& stRange)
{
    StoreLocked(bUdp ? m_stUdpRange : m_stTcpRange, stRange);
}

COREBASE_PORT_RANGE CCoreConfig::GetPortRange(BOOL bUdp) const
{
    return LoadLocked(bUdp ? m_stUdpRange : m_stTcpRange);
}

void CCoreConfig::SetUsePortPool(BOOL bUdp, BOOL bUse)
{
    (bUdp ? m_bUseUdpPortPool : m_bUseTcpPortPool).store(bUse ? TRUE : FALSE);
}

BOOL CCoreConfig::IsUsePortPool(BOOL bUdp) const
{
    return (bUdp ? m_bUseUdpPortPool : m_bUseTcpPortPool).load();
}

// Null is accepted and removes the function. The pointer is untyped here, so whoever fetches it
// must cast it back to the right signature.
void CCoreConfig::SetConvertFunc(void* fnConvert)
{
    StoreLocked(m_fnConvert, fnConvert);
}

void* CCoreConfig::GetConvertFunc() const
{
    return LoadLocked(m_fnConvert);
}

// pTable must point to a complete table, because sizeof(m_astProxy) bytes are read whatever the
// caller filled in. Null leaves the stored table as it is.
void CCoreConfig::SetProxyTable(const COREBASE_PROXY_INFO* pTable)
{
    if (pTable == nullptr) return;
    VDL_Guard lock(&m_csLock);
    std::memcpy(m_astProxy, pTable, sizeof(m_astProxy));
}

void CCoreConfig::GetProxyTable(COREBASE_PROXY_INFO* pTable) const
{
    if (pTable == nullptr) return;
    VDL_Guard lock(&m_csLock);
    std::memcpy(pTable, m_astProxy, sizeof(m_astProxy));
}

// The handle is the index into the table. An entry that was not set comes back zeroed with TRUE,
// so the caller has to look at its contents.
BOOL CCoreConfig::GetProxyByID(int iHandle, COREBASE_PROXY_INFO* pOut) const
{
    if (iHandle < 0 || iHandle >= COREBASE_PROXY_NUM) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetProxyByID, Invalid iHandle[%d]", iHandle);
        return FALSE;
    }
    if (pOut == nullptr) return FALSE;
    VDL_Guard lock(&m_csLock);
    *pOut = m_astProxy[iHandle];
    return TRUE;
}

void CCoreConfig::SetLogCallbackCfg(const COREBASE_LOG_CALLBACK_CFG& stCfg)
{
    StoreLocked(m_stLogCallback, stCfg);
}

COREBASE_LOG_CALLBACK_CFG CCoreConfig::GetLogCallbackCfg() const
{
    return LoadLocked(m_stLogCallback);
}

BOOL CCoreConfig::SetCAPathCfg(const COREBASE_CA_PATH_CFG* pCfg)
{
    if (pCfg == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Checks and the added separator work on a local copy: a refused path leaves the stored one
    // unchanged, and the caller's structure is not modified.
    COREBASE_CA_PATH_CFG stCfg;
    std::memcpy(&stCfg, pCfg, sizeof(stCfg));
    size_t nLen = strnlen(stCfg.szCAPath, sizeof(stCfg.szCAPath));
    if (nLen == sizeof(stCfg.szCAPath)) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR); // not terminated inside its field
        return FALSE;
    }
    // Makes sure a stored path ends in a slash, so a file name can be appended directly:
    // "/etc/ssl" has length 8, gets the slash at index 8 and the terminator at 9. An empty path
    // stays empty, as a slash would turn it into the root directory.
    if (nLen > 0 && stCfg.szCAPath[nLen - 1] != '/') {
        // A path two characters shorter than the field just fits; one character more is refused.
        if (nLen + 2 > sizeof(stCfg.szCAPath)) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR); // no room for the separator and the terminator
            return FALSE;
        }
        stCfg.szCAPath[nLen] = '/';
        stCfg.szCAPath[nLen + 1] = '\0';
    }
    StoreLocked(m_stCAPath, stCfg);
    return TRUE;
}

void CCoreConfig::GetCAPathCfg(COREBASE_CA_PATH_CFG* pOut) const
{
    if (pOut != nullptr) *pOut = LoadLocked(m_stCAPath);
}

void CCoreConfig::SetTimerCallbackCfg(const COREBASE_TIMER_CALLBACK_CFG& stCfg)
{
    StoreLocked(m_stTimerCallback, stCfg);
}

COREBASE_TIMER_CALLBACK_CFG CCoreConfig::GetTimerCallbackCfg() const
{
    return LoadLocked(m_stTimerCallback);
}

void CCoreConfig::SetRelatedPoolCfg(const COREBASE_RELATED_POOL_CFG& stCfg)
{
    StoreLocked(m_stRelatedPool, stCfg);
}

COREBASE_RELATED_POOL_CFG CCoreConfig::GetRelatedPoolCfg() const
{
    return LoadLocked(m_stRelatedPool);
}

/* ---------------------------------------------------------------- time-outs */

BOOL CCoreConfig::SetConnectTimeOut(DWORD dwTimeOut, int iSecondValue)
{
    // While the timing is fixed the call changes nothing and fails with
    // NET_MARLO_ERR_FUNCTION_INVALID.
    if (m_bFixedTiming.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetConnectTimeOut, NET_MARLO_ERR_FUNCTION_INVALID");
        CoreBase_SetLastError(NET_MARLO_ERR_FUNCTION_INVALID);
        return FALSE;
    }
    // Values outside the limits are moved to the nearer one without an error, so 0 becomes
    // COREBASE_MIN_CONNECT_TIMEOUT. The second value is stored as given.
    dwTimeOut = std::min<DWORD>(std::max<DWORD>(dwTimeOut, COREBASE_MIN_CONNECT_TIMEOUT), COREBASE_MAX_CONNECT_TIMEOUT);
    VDL_Guard lock(&m_csLock);
    m_dwConnectTimeOut = dwTimeOut;
    m_iConnectSecond = iSecondValue;
    return TRUE;
}

// Reads both values under one lock, so they come from the same SetConnectTimeOut call. Either
// pointer may be null.
void CCoreConfig::GetConnectTimeOut(DWORD* pdwTimeOut, int* piSecondValue) const
{
    VDL_Guard lock(&m_csLock);
    if (pdwTimeOut) *pdwTimeOut = m_dwConnectTimeOut;
    if (piSecondValue) *piSecondValue = m_iConnectSecond;
}

DWORD CCoreConfig::GetConnectTimeOut() const
{
    DWORD dwTimeOut = 0;
    GetConnectTimeOut(&dwTimeOut, nullptr);
    return dwTimeOut;
}

BOOL CCoreConfig::SetRecvTimeOut(DWORD dwTimeOut)
{
    // Has a lower limit but no upper one, and does not look at the fixed-timing flag. The value is
    // a single atomic, so no lock is needed.
    m_dwRecvTimeOut.store(std::max<DWORD>(dwTimeOut, COREBASE_MIN_RECV_TIMEOUT));
    return TRUE;
}

} // namespace Marlo
