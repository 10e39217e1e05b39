/* The configuration operations of the core control object: they check the state of the core, store
 * through its CCoreConfig and drive what a setting affects elsewhere. */
#include "CoreGlobalCtrlBase.h"

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"
#include "SSLTrans.h"

#include <cstring>

namespace Marlo {

namespace {

// OpenSSL names in order of preference, all AES-GCM: the ECDHE suites lead, then DHE, then static
// DH and ECDH, and last the suites without a separate key exchange. The literals are joined into
// one string, so each line but the last must end with its colon.
const char* const CORE_CIPHER_LIST =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-DSS-AES128-GCM-SHA256:"
    "DHE-DSS-AES256-GCM-SHA384:DH-DSS-AES128-GCM-SHA256:DH-DSS-AES256-GCM-SHA384:DH-RSA-AES128-GCM-SHA256:"
    "DH-RSA-AES256-GCM-SHA384:ECDH-ECDSA-AES128-GCM-SHA256:ECDH-ECDSA-AES256-GCM-SHA384:ECDH-RSA-AES128-GCM-SHA256:"
    "ECDH-RSA-AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-GCM-SHA384";

/* The records arrive as untyped buffers of the caller: copy them out whole. */
template <class T>
T ReadRecord(const void* pInBuff)
{
    // Copying with memcpy asks no alignment of the caller's buffer. No length is passed, so the
    // buffer must hold at least sizeof(T) bytes, and T must be a plain record that can be copied
    // bytewise.
    T stRecord;
    memcpy(&stRecord, pInBuff, sizeof(stRecord));
    return stRecord;
}

} // namespace

const char* CCoreGlobalCtrlBase::GetCipherList()
{
    return CORE_CIPHER_LIST;
}

/* ---------------------------------------------------------------- init configuration */

BOOL CCoreGlobalCtrlBase::SetInitConfig(int iType, const void* pParam)
{
    // Init settings are accepted only until a start has succeeded; after that the call is out of
    // order. A stop returns the configuration to its defaults, so they must be given again before
    // the next start.
    if (m_bResourceInit.load()) {
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    return m_Config.SetInitConfig(iType, pParam);
}

BOOL CCoreGlobalCtrlBase::SetMemPoolParam(int iRow, const INTER_MEMPOOL_PARAM* pParam)
{
    // Passes on whether the global pools exist, a flag that goes up during the start, before
    // m_bResourceInit does.
    return m_Config.SetMemPoolParam(iRow, pParam, m_bGlobalPoolsCreated.load());
}

/* ---------------------------------------------------------------- local configuration */

BOOL CCoreGlobalCtrlBase::CreatPortMultiList()
{
    // Both lists or neither: when the UDP list fails, the TCP list is taken back. If even that
    // fails, its created flag stays TRUE, because the list is still there.
    if (!m_TcpPortList.CreatList()) {
        return FALSE;
    }
    m_bTcpPortListCreated = TRUE;
    if (!m_UdpPortList.CreatList()) {
        if (!m_TcpPortList.DeleteList()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                              "CCoreGlobalCtrlBase::CreatPortMultiList, TcpPortList DeleteList Failed");
        } else {
            m_bTcpPortListCreated = FALSE;
        }
        return FALSE;
    }
    m_bUdpPortListCreated = TRUE;
    return TRUE;
}

// TCP goes first, and a failure there leaves the UDP list untouched. Each flag drops only once its
// own list is gone.
BOOL CCoreGlobalCtrlBase::DestroyPortMultiList()
{
    if (!m_TcpPortList.DeleteList()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "CCoreGlobalCtrlBase::DestroyPortMultiList, TcpPortList DeleteList Failed");
        return FALSE;
    }
    m_bTcpPortListCreated = FALSE;
    if (!m_UdpPortList.DeleteList()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "CCoreGlobalCtrlBase::DestroyPortMultiList, UdpPortList DeleteList Failed");
        return FALSE;
    }
    m_bUdpPortListCreated = FALSE;
    return TRUE;
}

// dwType decides which record pInBuff must point to; nothing here can check its size. FALSE does
// not mean that nothing was stored: the port range and the log callback are saved before their
// later steps can fail.
BOOL CCoreGlobalCtrlBase::SetSDKLocalCfg(DWORD dwType, const void* pInBuff)
{
    if (pInBuff == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetSDKLocalCfg, pInBuff == NULL");
        return FALSE;
    }
    switch (dwType) {
    case ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE:
    case ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE: {
        BOOL bUdp = dwType == ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE ? TRUE : FALSE;
        COREBASE_PORT_RANGE stRange = ReadRecord<COREBASE_PORT_RANGE>(pInBuff);
        if (!CCoreConfig::IsValidPortRange(stRange)) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        m_Config.SetPortRange(bUdp, stRange);
        // A range of 0 to 0 switches the port pool off. Any other valid range, such as 10000 to
        // 10100, is given to the pool, and the pool is used only after it has accepted the range.
        if (stRange.wMinPort == 0 && stRange.wMaxPort == 0) {
            m_Config.SetUsePortPool(bUdp, FALSE);
            GetPortPool(bUdp)->ClearPorts();
            return TRUE;
        }
        if (GetPortPool(bUdp)->SetPortRange(stRange.wMinPort, stRange.wMaxPort) != 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                              bUdp ? "CCoreGlobalCtrlBase::SetSDKLocalCfg, CreateUdpPortPool failed"
                                   : "CCoreGlobalCtrlBase::SetSDKLocalCfg, CreateTcpPortPool failed");
            return FALSE;
        }
        m_Config.SetUsePortPool(bUdp, TRUE);
        return TRUE;
    }
    case ENUM_COREBASE_LOCAL_CFG_CONVERT_FUNC:
        // pInBuff points to a variable that holds the function's address; it is not the address
        // itself.
        m_Config.SetConvertFunc(ReadRecord<void*>(pInBuff));
        return TRUE;
    case ENUM_COREBASE_LOCAL_CFG_PROXY:
        m_Config.SetProxyTable(static_cast<const COREBASE_PROXY_INFO*>(pInBuff));
        return TRUE;
    case ENUM_COREBASE_LOCAL_CFG_FIXED_TIMING:
        m_Config.SetFixedTiming(ReadRecord<BOOL>(pInBuff));
        return TRUE;
    case ENUM_COREBASE_LOCAL_CFG_TIMER_CALLBACK:
        m_Config.SetTimerCallbackCfg(ReadRecord<COREBASE_TIMER_CALLBACK_CFG>(pInBuff));
        return TRUE;
    case ENUM_COREBASE_LOCAL_CFG_RELATED_POOL:
        m_Config.SetRelatedPoolCfg(ReadRecord<COREBASE_RELATED_POOL_CFG>(pInBuff));
        return TRUE;
    case ENUM_COREBASE_LOCAL_CFG_LOG_CALLBACK: {
        COREBASE_LOG_CALLBACK_CFG stLog = ReadRecord<COREBASE_LOG_CALLBACK_CFG>(pInBuff);
        // Stored in any case, but registering needs the log service that a start creates. While
        // the core is not started, the call therefore keeps the setting and answers FALSE.
        m_Config.SetLogCallbackCfg(stLog);
        if (!IsInit()) {
            return FALSE;
        }
        // Levels 0 to 3 are accepted; 4 and above are refused.
        if (stLog.byLogLevel >= 4) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        INTER_LOG_CALLBACK fnLog = nullptr;
        static_assert(sizeof(fnLog) == sizeof(stLog.fnLogCB), "callback pointer size");
        // The bytes are copied because the record's field has another type than
        // INTER_LOG_CALLBACK; the assertion above keeps the sizes equal.
        memcpy(&fnLog, &stLog.fnLogCB, sizeof(fnLog));
        CLogService* pLog = GetLogService();
        if (!LogModule_RegisterLogCallBack(pLog, stLog.byLogLevel, fnLog, stLog.pUser)) {
            return FALSE;
        }
        const char* szDir = LogModule_GetLogDir(pLog);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "Register log callback successfully. [%s]",
                          szDir != nullptr ? szDir : "");
        return TRUE;
    }
    case ENUM_COREBASE_LOCAL_CFG_CA_PATH: {
        // One lock spans storing the path and reloading the certificates, so no other holder of it
        // sees the new path with the old ones. While the core is stopped the mutex is not
        // available and the setting is refused.
        VDL_Guard guard(CoreMutex(ENUM_CORE_MUTEX_SSL_LIB));
        if (!guard.IsLocked()) {
            return FALSE;
        }
        BOOL bRet = m_Config.SetCAPathCfg(static_cast<const COREBASE_CA_PATH_CFG*>(pInBuff));
        if (bRet) {
            bRet = Marlo::CSSLTrans::SSLTrans_CXT_RefreshCA();
        }
        return bRet;
    }
    case ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX: {
        BOOL bOn = ReadRecord<BOOL>(pInBuff);
        // The lists are made or removed before the flag changes, so the flag follows what really
        // exists. Switching off when it is already off skips the removal and succeeds.
        if (bOn) {
            if (!CreatPortMultiList()) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::SetSDKLocalCfg, CreatPortMultiList failed");
                return FALSE;
            }
        } else if (m_Config.IsUsePortMultiplex() && !DestroyPortMultiList()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::SetSDKLocalCfg, DestroyPortMultiList failed");
            return FALSE;
        }
        m_Config.SetPortMultiplex(bOn);
        return TRUE;
    }
    default:
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetSDKLocalCfg, Invalid dwType[%d]", (int)dwType);
        return FALSE;
    }
}

// The caller's buffer must fit the record of dwType, since its size is not passed.
BOOL CCoreGlobalCtrlBase::GetSDKLocalCfg(DWORD dwType, void* pOutBuff)
{
    if (pOutBuff == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    switch (dwType) {
    case ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE:
    case ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE: {
        COREBASE_PORT_RANGE stRange = m_Config.GetPortRange(dwType == ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE);
        memcpy(pOutBuff, &stRange, sizeof(stRange));
        return TRUE;
    }
    // Type 8 is accepted, but pOutBuff is left untouched.
    case 8:
        return TRUE;
    case ENUM_COREBASE_LOCAL_CFG_CONVERT_FUNC: {
        void* fnConvert = m_Config.GetConvertFunc();
        memcpy(pOutBuff, &fnConvert, sizeof(fnConvert));
        return TRUE;
    }
    case ENUM_COREBASE_LOCAL_CFG_PROXY:
        m_Config.GetProxyTable(static_cast<COREBASE_PROXY_INFO*>(pOutBuff));
        return TRUE;
    case ENUM_COREBASE_LOCAL_CFG_CA_PATH:
        m_Config.GetCAPathCfg(static_cast<COREBASE_CA_PATH_CFG*>(pOutBuff));
        return TRUE;
    case ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX:
    case ENUM_COREBASE_LOCAL_CFG_FIXED_TIMING: {
        // Both settings are a BOOL, so they share the copy below.
        BOOL bValue = dwType == ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX ? m_Config.IsUsePortMultiplex()
                                                                       : m_Config.GetFixedTiming();
        memcpy(pOutBuff, &bValue, sizeof(bValue));
        return TRUE;
    }
    default:
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetSDKLocalCfg, Invalid dwType[%d]", (int)dwType);
        return FALSE;
    }
}

/* ---------------------------------------------------------------- local addresses */

/* The local-IP mutex is open only while the core is started: -1 when it cannot be taken. */
template <class Fn>
int CCoreGlobalCtrlBase::UnderLocalIPLock(Fn fnWork)
{
    // The order is this mutex first and then the configuration's own lock, which most of the work
    // passed in takes. Taking them the other way round could deadlock.
    VDL_Guard guard(CoreMutex(ENUM_CORE_MUTEX_LOCAL_IP));
    if (!guard.IsLocked()) {
        return -1;
    }
    int iRet = fnWork();
    return iRet;
}

// The start calls this before m_bResourceInit is set; it works there because the locks are already
// open.
int CCoreGlobalCtrlBase::RefreshLocalIP()
{
    return UnderLocalIPLock([this] { return m_Config.RefreshLocalIP(); });
}

int CCoreGlobalCtrlBase::GetLocalIPv4List(char szList[COREBASE_LOCAL_IP_LIST_NUM][COREBASE_IPV4_TEXT_LEN], int* piCount,
                                          int* pbEnableBind)
{
    return UnderLocalIPLock([&] { return m_Config.GetLocalIPv4List(szList, piCount, pbEnableBind); });
}

// On -1 the output is untouched, whether the pointer was null or the lock unavailable. 0 says that
// the value was read, not that an address exists.
int CCoreGlobalCtrlBase::GetDefaultIPv4Int(DWORD* pdwIP)
{
    if (pdwIP == nullptr) {
        return -1;
    }
    return UnderLocalIPLock([&] {
        *pdwIP = m_Config.GetDefaultIPv4Int();
        return 0;
    });
}

int CCoreGlobalCtrlBase::GetDefaultIPv4(char szIP[COREBASE_IPV4_TEXT_LEN])
{
    if (szIP == nullptr) {
        return -1;
    }
    return UnderLocalIPLock([&] {
        m_Config.GetDefaultIPv4(szIP);
        return 0;
    });
}

int CCoreGlobalCtrlBase::GetDefaultIPv6(BYTE byIP[16])
{
    if (byIP == nullptr) {
        return -1;
    }
    return UnderLocalIPLock([&] {
        m_Config.GetDefaultIPv6(byIP);
        return 0;
    });
}

} // namespace Marlo
