/* CoreBase_ functions of the control and configuration, the local addresses and the ports. */
#include "ComInterfaceCoreBase.h"

#include "ComInterfaceCoreBase_Start.h"
#include "CoreGlobalCtrlBase.h"
#include "LogModule.h"
#include "PerformanceBase.h"
#include "PortPoolMgr.h"
#include "Utils.h"

#include <cstring>

using Marlo::CCoreGlobalCtrlBase;
using Marlo::CoreBase_DoWhenStarted;
using Marlo::CoreBase_WhenStarted;

namespace {

// Looks the control object up again for each call instead of caching the pointer, so the functions
// below hold no copy of it that could go stale.
CCoreGlobalCtrlBase* Ctrl()
{
    return GetCoreGlobalCtrl();
}

/* The list selected by the low 16 bits of a bUdp argument. */
int PortListType(WORD wUdp)
{
    // Collapses every non-zero value to list 1, so 1 and 2 select the same list. The parameter is
    // a WORD, so a wider value is cut first: 0x10000 arrives as 0 and selects list 0.
    return wUdp != 0 ? 1 : 0;
}

} // namespace

/* ---- control and configuration ---- */

BOOL CoreBase_SetSDKLocalCfg(DWORD dwType, const void* pInBuf)
{
    // The wrapper takes a fallback result and the real call as a lambda. The lambda captures the
    // parameters by reference, so it must run within this call and must not be stored for later.
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Ctrl()->SetSDKLocalCfg(dwType, pInBuf); });
}

BOOL CoreBase_GetSDKLocalCfg(DWORD dwType, void* pOutBuf)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Ctrl()->GetSDKLocalCfg(dwType, pOutBuf); });
}

BOOL CoreBase_SetConnectTimeOut(DWORD dwTimeOut, DWORD dwSecondValue)
{
    // The second value is passed on as an int, so anything above 0x7FFFFFFF arrives negative.
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Ctrl()->SetConnectTimeOut(dwTimeOut, (int)dwSecondValue); });
}

BOOL CoreBase_GetConnectTimeOut(int* piTimeOut, int* piSecondValue)
{
    // Reads both values into locals first, because the control wants a DWORD pointer where the
    // caller gives an int pointer. Each value is then copied out only if its pointer is set; with
    // both null the result is still TRUE.
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        DWORD dwTimeOut = 0;
        int iSecond = 0;
        Ctrl()->GetConnectTimeOut(&dwTimeOut, &iSecond);
        if (piTimeOut != nullptr) {
            *piTimeOut = (int)dwTimeOut;
        }
        if (piSecondValue != nullptr) {
            *piSecondValue = iSecond;
        }
        return TRUE;
    });
}

BOOL CoreBase_SetRecvTimeOut(DWORD dwTimeOut)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Ctrl()->SetRecvTimeOut(dwTimeOut); });
}

DWORD CoreBase_GetRecvTimeOut(void)
{
    return CoreBase_WhenStarted<DWORD>(0, [] { return Ctrl()->GetRecvTimeOut(); });
}

BOOL CoreBase_SetUseNagle(int iValue)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        // Accepts 0 and 1 only. Anything else, such as 2 or -1, sets the parameter error and
        // leaves the stored setting as it was.
        if (iValue != 0 && iValue != 1) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        Ctrl()->SetUseNagle(iValue);
        return TRUE;
    });
}

BOOL CoreBase_GetUseNagle(int* piValue)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        // A null pointer gives FALSE without setting the last error here, unlike the range check
        // in CoreBase_SetUseNagle.
        if (piValue == nullptr) {
            return FALSE;
        }
        BOOL bUse = FALSE;
        Ctrl()->GetUseNagle(&bUse);
        *piValue = bUse;
        return TRUE;
    });
}

int CoreBase_GetNagleValue(void)
{
    return CoreBase_WhenStarted<int>(6, [] { return Ctrl()->GetNagleValue(); });
}

BOOL CoreBase_IsUseAsyncIO(void)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [] { return Ctrl()->IsUseAsyncIO(); });
}

BOOL CoreBase_IsFixedTiming(void)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [] { return Ctrl()->IsFixedTiming(); });
}

BOOL CoreBase_IsEnableBind(void)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [] { return Ctrl()->IsEnableBind(); });
}

BOOL CoreBase_SetDllLoadPath(int iDllIndex, const char* szPath)
{
    // The path, directory and load functions go straight to the control, not through the started
    // wrapper, so they also reach it before the start. Wrapping them would take that away.
    return Ctrl()->SetDllLoadPath(iDllIndex, szPath);
}

BOOL CoreBase_SetDllLoadDir(int iDllIndex, const char* szDir)
{
    return Ctrl()->SetDllLoadDir(iDllIndex, szDir);
}

void* CoreBase_LoadDependLib(int iDllIndex)
{
    return Ctrl()->LoadDependLib(iDllIndex);
}

BOOL CoreBase_GetCurExeDir(char* szBuf, DWORD dwLen)
{
    return Utils_GetCurExeDir(szBuf, dwLen);
}

BOOL CoreBase_ReplaceBlackSlash(char* szPath, int iBufLen, BOOL bAddTail)
{
    return Utils_ReplaceBlackSlash(szPath, iBufLen, bAddTail);
}

BOOL CoreBase_GetDefaultLogDir(char* szBuf, DWORD dwLen)
{
    return LogModule_GetDefaultLogDir(szBuf, dwLen);
}

BOOL CoreBase_PerformanceMonitor(BOOL bUse, DWORD dwIntervalMs)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_PerformanceMonitor(bUse, dwIntervalMs); });
}

BOOL CoreBase_PerformanceMonitorNoCheck(BOOL bUse, DWORD dwIntervalMs)
{
    // Makes the same call as CoreBase_PerformanceMonitor but leaves out the wrapper, so it runs
    // whatever the start state is.
    return Interim_PerformanceMonitor(bUse, dwIntervalMs);
}

void CoreBase_Assert(void)
{
    Utils_Assert();
}

/* ---- local addresses ---- */

int CoreBase_UpdateLocalIP(void)
{
    return CoreBase_WhenStarted<int>(-1, [] { return Ctrl()->RefreshLocalIP(); });
}

namespace {

/* The list copy of both families: a zero-filled list of 16 entries, the count and the bind flag. */
template <class Entry, class Fetch>
BOOL CopyLocalIPList(void* pOut, int* piCount, int* pbEnableBind, Fetch fnFetch)
{
    // Entry is the array type of one address and fnFetch the control call for that family, so both
    // families share one order of steps. The body fills a local list and writes to the caller only
    // after a successful fetch; on failure the caller's list, count and flag keep their contents.
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        if (pOut == nullptr) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        // Refreshes before the fetch so that the list is read after the update. The result is
        // ignored, so the fetch is tried even when the refresh reports a failure.
        Ctrl()->RefreshLocalIP();
        Entry aList[COREBASE_LOCAL_IP_LIST_NUM];
        // Entries that the fetch does not fill reach the caller as zeros instead of leftover stack
        // contents.
        memset(aList, 0, sizeof(aList));
        int iCount = 0;
        int bEnableBind = 0;
        // The fetch reports success as 0, the reverse of the BOOL returned here, so any other
        // value becomes FALSE.
        if (fnFetch(aList, &iCount, &bEnableBind) != 0) {
            return FALSE;
        }
        // Copies the whole list whatever the count is, so the caller's buffer must hold every
        // entry. For IPv6 that is 16 entries of 16 bytes, 256 bytes, even if a single address was
        // found.
        memcpy(pOut, aList, sizeof(aList));
        if (piCount != nullptr) {
            *piCount = iCount;
        }
        if (pbEnableBind != nullptr) {
            *pbEnableBind = bEnableBind;
        }
        // Resets the last error so that a code left by an earlier call is not taken for the
        // outcome of this one.
        CoreBase_SetLastError(NET_LUM_NOERROR);
        return TRUE;
    });
}

// Naming a row as an array type makes the local list one block of fixed-width rows, which is why
// it can be copied flat into a plain buffer. Row i starts at i * COREBASE_IPV4_TEXT_LEN.
typedef char IPV4_TEXT[COREBASE_IPV4_TEXT_LEN];
// Binary addresses rather than text: address i starts at byte 16 * i of the caller's buffer, so
// the third one is at byte 32.
typedef BYTE IPV6_ADDR[16];

} // namespace

BOOL CoreBase_GetLocalIPv4List(char* szIPList, int* piCount, int* pbEnableBind)
{
    return CopyLocalIPList<IPV4_TEXT>(szIPList, piCount, pbEnableBind, [](IPV4_TEXT* pList, int* piN, int* pbBind) {
        return Ctrl()->GetLocalIPv4List(pList, piN, pbBind);
    });
}

BOOL CoreBase_GetLocalIPv6List(BYTE* pbyIPList, int* piCount, int* pbEnableBind)
{
    return CopyLocalIPList<IPV6_ADDR>(pbyIPList, piCount, pbEnableBind, [](IPV6_ADDR* pList, int* piN, int* pbBind) {
        return Ctrl()->GetLocalIPv6List(pList, piN, pbBind);
    });
}

int CoreBase_GetDefaultIPv4(char* szIP)
{
    return CoreBase_WhenStarted<int>(-1, [&] { return Ctrl()->GetDefaultIPv4(szIP); });
}

int CoreBase_GetDefaultIPv6(BYTE* pbyIP)
{
    return CoreBase_WhenStarted<int>(-1, [&] { return Ctrl()->GetDefaultIPv6(pbyIP); });
}

BOOL CoreBase_GetBindInfo(COREBASE_BIND_INFO* pInfo)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        if (pInfo == nullptr) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        // Exactly 1 counts as success; any other result, negative codes included, becomes FALSE.
        return Ctrl()->GetBindInfo(pInfo) == 1 ? TRUE : FALSE;
    });
}

namespace {

BOOL SetDefaultIndex(BOOL bIPv6, DWORD dwIPIndex, DWORD bEnableBind)
{
    // Shared body of the two public setters. bIPv6 picks both the control call and the log text,
    // so each failure is logged under the name of the public function that was called.
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        int iRet = bIPv6 ? Ctrl()->SetDefaultIPv6Index(dwIPIndex, bEnableBind)
                         : Ctrl()->SetDefaultIPv4Index(dwIPIndex, bEnableBind);
        // The control's setters return 0 on success, so the test is inverted before it becomes a
        // BOOL. The last error is reset only on the success path.
        if (iRet != 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              bIPv6
                                  ? "CoreBase_SetLocalIPv6, SetDefaultIPv6Index Failed, dwIPIndex[%d], bEnableBind[%d]"
                                  : "CoreBase_SetValidIP, SetDefaultIPv4Index Failed, dwIPIndex[%d], bEnableBind[%d]",
                              (int)dwIPIndex, (int)bEnableBind);
            return FALSE;
        }
        CoreBase_SetLastError(NET_LUM_NOERROR);
        return TRUE;
    });
}

} // namespace

BOOL CoreBase_SetValidIP(DWORD dwIPIndex, DWORD bEnableBind)
{
    return SetDefaultIndex(FALSE, dwIPIndex, bEnableBind);
}

BOOL CoreBase_SetLocalIPv6(DWORD dwIPIndex, DWORD bEnableBind)
{
    return SetDefaultIndex(TRUE, dwIPIndex, bEnableBind);
}

int CoreBase_MakeAddr(int iAf, const char* szAddr, WORD wPort, void* pSockAddr)
{
    return CoreBase_WhenStarted<int>(-1, [&] {
        // Checks the output pointer and the family before the conversion, so Utils_MakeAddr sees
        // only the two supported families. pSockAddr is untyped, so the caller must supply a
        // buffer that fits the family it asks for.
        if (pSockAddr == nullptr || (iAf != VDL_AF_INET && iAf != VDL_AF_INET6)) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return -1;
        }
        int iRet = Utils_MakeAddr(iAf, szAddr, wPort, pSockAddr);
        // The caller gets the helper's own return code, while the last error is set to the general
        // parameter error whatever that code was.
        if (iRet != 0) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        }
        return iRet;
    });
}

void CoreBase_DomainParse(const char* szIn, char* szOut, int iOutLen)
{
    CoreBase_DoWhenStarted([&] { Utils_DomainParse(szIn, szOut, iOutLen); });
}

BOOL CoreBase_IsDomain(const char* szText)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Utils_IsDomain(szText); });
}

BOOL CoreBase_IsIPv6Addr(const char* szText)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        int iFamily = 0;
        // Both conditions must hold: the text is an address and its family code is 1. A valid
        // address of another family therefore gives FALSE.
        return CoreBase_IsIPAddr(szText, &iFamily) && iFamily == 1 ? TRUE : FALSE;
    });
}

void CoreBase_IntToIPv4(DWORD dwIP, char szOut[16])
{
    CoreBase_DoWhenStarted([&] { Utils_IntToIPv4(dwIP, szOut); });
}

BOOL CoreBase_IntToIPv6(const BYTE pIP[16], char* szOut)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Utils_IntToIPv6(pIP, szOut); });
}

BOOL CoreBase_StringToIPv6(const char* szIP, BYTE pOut[16])
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Utils_StringToIPv6(szIP, pOut); });
}

/* ---- port pools ---- */

namespace {

int FillPortPool(BOOL bUdp)
{
    // Passes the range held by the control to pool 1 for UDP or pool 0 for TCP. The callers
    // receive the result of SetPortRange unchanged, or -1 when no range was passed on.
    return CoreBase_WhenStarted<int>(-1, [bUdp] {
        COREBASE_PORT_RANGE stRange = bUdp ? Ctrl()->GetUdpPortRange() : Ctrl()->GetTcpPortRange();
        // A zero at either end makes the range unusable, so 0 to 6000 is refused just like 0 to 0.
        // The UDP case logs this, while the TCP case returns -1 silently.
        if (stRange.wMinPort == 0 || stRange.wMaxPort == 0) {
            if (bUdp) {
                CoreBase_WriteLog(
                    ENUM_LOG_LEVEL_ERR,
                    "CCoreGlobalCtrlBase::CreateUdpPortPool, Invalid Param, m_wUdpMinPort[%d], m_wUdpMaxPort[%d]",
                    stRange.wMinPort, stRange.wMaxPort);
            }
            return -1;
        }
        return Ctrl()->GetPortPool(bUdp ? 1 : 0)->SetPortRange(stRange.wMinPort, stRange.wMaxPort);
    });
}

// Stores the range in the configuration and reports TRUE in every case; the values are not checked
// here. It does not touch the pool, since handing a range to a pool is the job of FillPortPool.
BOOL StoreTcpRange(WORD wMin, WORD wMax)
{
    COREBASE_PORT_RANGE stRange = {wMin, wMax};
    Ctrl()->GetCoreConfig()->SetPortRange(FALSE, stRange);
    return TRUE;
}

} // namespace

int CoreBase_CreateTcpPortPool(void)
{
    return FillPortPool(FALSE);
}

int CoreBase_CreateUdpPortPool(void)
{
    return FillPortPool(TRUE);
}

void CoreBase_ClearTcpPortPool(void)
{
    // Index 0 is the TCP pool and index 1 the UDP pool, the same mapping that FillPortPool uses.
    CoreBase_DoWhenStarted([] { Ctrl()->GetPortPool(0)->ClearPorts(); });
}

void CoreBase_ClearUdpPortPool(void)
{
    CoreBase_DoWhenStarted([] { Ctrl()->GetPortPool(1)->ClearPorts(); });
}

WORD CoreBase_GetTcpPort(int iAf, BOOL bSkipOdd)
{
    // The fallback is 0xFFFF, while CoreBase_GetTcpPortEx uses 0, so callers of the two functions
    // must test for different values.
    return CoreBase_WhenStarted<WORD>(0xFFFF, [&] { return Ctrl()->GetTcpPort(iAf, bSkipOdd); });
}

WORD CoreBase_GetUdpPort(int iAf)
{
    return CoreBase_WhenStarted<WORD>(0xFFFF, [&] { return Ctrl()->GetUdpPort(iAf); });
}

void CoreBase_ResuseTcpPort(WORD wPort)
{
    CoreBase_DoWhenStarted([&] { Ctrl()->ReleaseTcpPort(wPort); });
}

void CoreBase_ResuseUdpPort(WORD wPort)
{
    CoreBase_DoWhenStarted([&] { Ctrl()->ReleaseUdpPort(wPort); });
}

void CoreBase_GetTcpPortRange(WORD* pwMin, WORD* pwMax)
{
    // There is no result to tell whether the body ran, so a caller should set both outputs
    // beforehand. Either pointer may be null if only one bound is wanted.
    CoreBase_DoWhenStarted([&] {
        COREBASE_PORT_RANGE stRange = Ctrl()->GetTcpPortRange();
        if (pwMin != nullptr) {
            *pwMin = stRange.wMinPort;
        }
        if (pwMax != nullptr) {
            *pwMax = stRange.wMaxPort;
        }
    });
}

BOOL CoreBase_SetTcpPortRange(WORD wMin, WORD wMax)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return StoreTcpRange(wMin, wMax); });
}

BOOL CoreBase_SetPortRange(WORD wMin, WORD wMax)
{
    // Despite the general name this changes the TCP range only; the UDP range is left alone.
    return CoreBase_SetTcpPortRange(wMin, wMax);
}

BOOL CoreBase_SetTcpPortRangeByRef(const WORD* pwMin, const WORD* pwMax)
{
    // The pointers are checked before they are read. The range then goes directly to
    // StoreTcpRange, without the started wrapper that CoreBase_SetTcpPortRange uses.
    if (pwMin == nullptr || pwMax == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return StoreTcpRange(*pwMin, *pwMax);
}

BOOL CoreBase_IsUseTcpPortPool(void)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [] { return Ctrl()->IsUseTcpPortPool(); });
}

BOOL CoreBase_IsUseUdpPortPool(void)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [] { return Ctrl()->IsUseUdpPortPool(); });
}

namespace {

/* The port-pool manager, or null after the function's failure line. */
Marlo::CPortPoolMgr* PortPoolMgr(const char* szFailLine)
{
    Marlo::CPortPoolMgr* pMgr = Ctrl()->GetPortPoolMgr();
    if (pMgr == nullptr) {
        // The line is passed as an argument to %s, so a percent sign in it could not be read as a
        // format.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szFailLine);
    }
    return pMgr;
}

} // namespace

int CoreBase_CreateTcpPortPoolEx(const char* szIP, WORD wMinPort, WORD wMaxPort, BOOL bIPv6)
{
    return CoreBase_WhenStarted<int>(-1, [&] {
        Marlo::CPortPoolMgr* pMgr = PortPoolMgr("CoreBase_CreateTcpPortPoolEx, GetPortPoolMgr Failed");
        // A missing manager is logged and gives -1, the same value as the wrapper's fallback, so
        // only the log separates the two cases.
        return pMgr == nullptr ? -1
                               : pMgr->CreatePortPool(szIP, bIPv6 ? VDL_AF_INET6 : VDL_AF_INET, PORT_POOL_TYPE_TCP,
                                                      wMinPort, wMaxPort);
    });
}

WORD CoreBase_GetTcpPortEx(int iHandle)
{
    return CoreBase_WhenStarted<WORD>(0, [&] {
        Marlo::CPortPoolMgr* pMgr = PortPoolMgr("CoreBase_GetTcpPortEx, GetPortPoolMgr Failed");
        // The cast gives both branches the type WORD. A result of 0 stands for no port, also when
        // the manager is missing.
        return pMgr == nullptr ? (WORD)0 : pMgr->GetPort(iHandle);
    });
}

void CoreBase_ResuseTcpPortEx(int iHandle, WORD wPort)
{
    CoreBase_DoWhenStarted([&] {
        Marlo::CPortPoolMgr* pMgr = PortPoolMgr("CoreBase_ResuseTcpPortEx, GetPortPoolMgr Failed");
        if (pMgr != nullptr) {
            pMgr->ResusePort(iHandle, wPort);
        }
    });
}

BOOL CoreBase_DestroyTcpPortPoolEx(int iHandle)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        Marlo::CPortPoolMgr* pMgr = PortPoolMgr("CoreBase_DestroyTcpPortPoolEx, GetPortPoolMgr Failed");
        return pMgr == nullptr ? FALSE : pMgr->DestroyPortPool(iHandle);
    });
}

/* ---- port multiplex lists ---- */

int CoreBase_InsertPortList(WORD wUdp, COREBASE_PEER_ADDR struPeer, WORD wLocalPort)
{
    // Of the peer structure, which is passed by value, only byAddr goes to the control.
    return CoreBase_WhenStarted<int>(
        -1, [&] { return Ctrl()->InsertPortList(PortListType(wUdp), struPeer.byAddr, wLocalPort); });
}

int CoreBase_DeletePortList(WORD wUdp, WORD wLocalPort, COREBASE_PEER_ADDR struPeer, int* piFreed)
{
    return CoreBase_WhenStarted<int>(-1, [&] {
        BOOL bFreed = FALSE;
        // The flag goes through a local, so the control has a place to write even when piFreed is
        // null. The caller gets the flag whatever the return value is.
        BOOL bRet = Ctrl()->DeletePortList(PortListType(wUdp), wLocalPort, struPeer.byAddr, &bFreed);
        if (piFreed != nullptr) {
            *piFreed = bFreed;
        }
        return bRet;
    });
}

int CoreBase_FindMultiplexPort(WORD wUdp, COREBASE_PEER_ADDR struPeer, WORD* pwPort)
{
    return CoreBase_WhenStarted<int>(
        -1, [&] { return Ctrl()->GetMultiplexPort(PortListType(wUdp), struPeer.byAddr, pwPort, FALSE); });
}

int CoreBase_FindMultiplexEvenPort(WORD wUdp, COREBASE_PEER_ADDR struPeer, WORD* pwPort)
{
    // Differs from CoreBase_FindMultiplexPort in the final TRUE and in reducing the result to 1 or
    // 0. The fallback -1 is non-zero too, so callers must compare with 1 instead of testing for
    // truth.
    return CoreBase_WhenStarted<int>(
        -1, [&] { return Ctrl()->GetMultiplexPort(PortListType(wUdp), struPeer.byAddr, pwPort, TRUE) ? 1 : 0; });
}

int CoreBase_IsUsePortMultiList(void)
{
    return CoreBase_WhenStarted<int>(-1, [] { return Ctrl()->IsUsePortMultiList(); });
}
