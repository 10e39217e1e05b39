/*
 * Keeps the host's local IPv4 and IPv6 addresses with their hardware addresses, and answers
 * lookups from them. UpdateLocalIP asks for the adapters, builds both tables aside and copies them
 * over the members under m_csLock; RefreshLocalIP puts a minimum interval in front of it. Valid
 * entries sit at the front of each table without gaps, so a scan ends at the first entry whose
 * byValid is zero. SetDefaultIndex chooses the default entries, and a successful find moves them
 * too. The methods ending in Locked take no lock themselves and leave that to the caller.
 */
#include "CoreConfig.h"

#include "ComInterfaceCoreBase.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Marlo {

namespace {

const DWORD ADAPTER_MAX = 512;
const DWORD LOOPBACK_IPV4 = 0x7f000001;

// The steady clock ignores changes of the wall clock, so the refresh interval cannot be upset by a
// time correction.
UINT64 NowUs()
{
    return (UINT64)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The adapter's hardware address from sysfs ("aa:bb:cc:dd:ee:ff"); zeros when it has none.
void ReadHardwareAddr(const char* szAdapter, BYTE byMac[6])
{
    // Cleared first, so every early return below leaves the documented zeros.
    std::memset(byMac, 0, 6);
    char szName[64];
    std::snprintf(szName, sizeof(szName), "%s", szAdapter);
    char* pColon = std::strchr(szName, ':'); // an alias "eth0:1" belongs to eth0
    if (pColon) *pColon = '\0';
    // The name becomes part of a path: an empty name, a slash or ".." would lead to something
    // other than an adapter's entry.
    if (szName[0] == '\0' || std::strchr(szName, '/') != nullptr || std::strcmp(szName, "..") == 0) return;

    char szPath[128];
    std::snprintf(szPath, sizeof(szPath), "/sys/class/net/%s/address", szName);
    FILE* fp = std::fopen(szPath, "r");
    if (fp == nullptr) return;
    unsigned int a[6];
    // All six parts must convert; they go through a[] so that a short or odd line leaves byMac at
    // zero instead of half filled.
    if (std::fscanf(fp, "%2x:%2x:%2x:%2x:%2x:%2x", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) == 6) {
        for (int i = 0; i < 6; ++i)
            byMac[i] = (BYTE)a[i];
    }
    std::fclose(fp);
}

// IPv6 text without its zone ("fe80::1%eth0").
BOOL ParseIPv6(const char* szText, BYTE byIP[16])
{
    char szAddr[64];
    std::snprintf(szAddr, sizeof(szAddr), "%s", szText);
    char* pZone = std::strchr(szAddr, '%');
    // inet_pton refuses a zone, so "fe80::1%eth0" is cut to "fe80::1" first.
    if (pZone) *pZone = '\0';
    return inet_pton(AF_INET6, szAddr, byIP) == 1 ? TRUE : FALSE;
}

} // namespace

void CCoreConfig::ClearLocalIPLocked()
{
    std::memset(m_astIPv4, 0, sizeof(m_astIPv4));
    std::memset(m_astIPv6, 0, sizeof(m_astIPv6));
}

// Returns 0 when at least one usable address of either family was found. When the enumeration or
// an allocation fails, the old tables stay; when it succeeds without a usable address, empty
// tables are published and the answer is -1.
int CCoreConfig::UpdateLocalIP()
{
    std::unique_ptr<VDL_ADAPTER_INFO[]> pInfo(new (std::nothrow) VDL_ADAPTER_INFO[ADAPTER_MAX]);
    int iCount = pInfo ? VDL_GetAdapterInfo(pInfo.get(), ADAPTER_MAX) : -1;
    if (iCount < 0) {
        CoreBase_SetLastError(NET_LUM_GET_LOCAL_IP_ERROR);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::UpdateLocalIP, VDL_GetAdapterInfo Failed");
        return -1;
    }

    // Built aside and swapped in whole, so readers never see a half-filled table.
    std::unique_ptr<COREBASE_LOCAL_IPV4[]> pIPv4(new (std::nothrow) COREBASE_LOCAL_IPV4[COREBASE_LOCAL_IP_NUM]());
    // The trailing () zeroes the array, so entries that are not filled have byValid 0 and end the
    // scans.
    std::unique_ptr<COREBASE_LOCAL_IPV6[]> pIPv6(new (std::nothrow) COREBASE_LOCAL_IPV6[COREBASE_LOCAL_IP_NUM]());
    if (!pIPv4 || !pIPv6) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }

    int iIPv4 = 0;
    for (int i = 0; i < iCount && iIPv4 < COREBASE_LOCAL_IP_NUM; ++i) {
        const VDL_ADAPTER_INFO& a = pInfo[i];
        if (a.iAf != VDL_AF_INET) continue;
        if (std::strcmp(a.szIP, "127.0.0.1") == 0 || std::strcmp(a.szIP, "0.0.0.0") == 0) continue;
        struct in_addr stAddr;
        size_t uLen = strnlen(a.szIP, sizeof(a.szIP));
        // The length must be smaller than the target so that the terminator still fits; inet_pton
        // then checks the text and yields the number.
        if (uLen >= sizeof(pIPv4[0].szIP) || inet_pton(AF_INET, a.szIP, &stAddr) != 1) continue;
        COREBASE_LOCAL_IPV4& e = pIPv4[iIPv4];
        // The length is checked above: a plain copy, which the compiler can see fits.
        std::memcpy(e.szIP, a.szIP, uLen);
        e.szIP[uLen] = '\0';
        e.dwIP = ntohl(stAddr.s_addr);
        ReadHardwareAddr(a.szName, e.byMac);
        e.byValid = 1;
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "CCoreGlobalCtrlBase::UpdateLocalIP, IPv4 No.%d [%#08x:%s]", iIPv4,
                          e.dwIP, e.szIP);
        // Counts accepted entries alone, unlike i, which keeps the valid ones contiguous.
        ++iIPv4;
    }
    if (iIPv4 == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreGlobalCtrlBase::UpdateLocalIP, Failed to retrieve valid ip address");
    }

    static const BYTE s_byLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    int iIPv6 = 0;
    for (int i = 0; i < iCount && iIPv6 < COREBASE_LOCAL_IP_NUM; ++i) {
        const VDL_ADAPTER_INFO& a = pInfo[i];
        if (a.iAf != VDL_AF_INET6) continue;
        COREBASE_LOCAL_IPV6& e = pIPv6[iIPv6];
        if (!ParseIPv6(a.szIP, e.byIP) || std::memcmp(e.byIP, s_byLoopback6, 16) == 0) {
            // The address was parsed straight into the slot, so a rejected one is wiped; the next
            // candidate or nobody uses the slot.
            std::memset(e.byIP, 0, sizeof(e.byIP));
            continue;
        }
        ReadHardwareAddr(a.szName, e.byMac);
        e.byValid = 1;
        const BYTE* b = e.byIP;
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF,
                          "GetLocalIP IPv6 No.%d "
                          "[%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x]",
                          iIPv6, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                          b[14], b[15]);
        ++iIPv6;
    }

    {
        // Held for the copy alone: enumerating the adapters and reading sysfs happen before it and
        // keep no reader waiting.
        VDL_Guard lock(&m_csLock);
        std::memcpy(m_astIPv4, pIPv4.get(), sizeof(m_astIPv4));
        std::memcpy(m_astIPv6, pIPv6.get(), sizeof(m_astIPv6));
    }
    if (iIPv4 == 0 && iIPv6 == 0) {
        CoreBase_SetLastError(NET_LUM_GET_LOCAL_IP_ERROR);
        return -1;
    }
    return 0;
}

// Answers 0 for a skipped refresh as well. With an interval of 5000000, a call 2000000 us after
// the last stamp returns at once and one 6000000 us after it updates. The stamp is set before the
// update, so a failed update also holds off the next try.
int CCoreConfig::RefreshLocalIP()
{
    UINT64 u64Now = NowUs();
    UINT64 u64Last = m_u64LastRefreshUs.load();
    // Only one caller wins the time stamp; the others inside the interval skip.
    do {
        // A stamp of 0 means no refresh yet. A failed exchange loads the current stamp into
        // u64Last, so the interval is tested again against the winner's time.
        if (u64Last != 0 && u64Now - u64Last < m_u64RefreshIntervalUs.load()) return 0;
    } while (!m_u64LastRefreshUs.compare_exchange_weak(u64Last, u64Now));
    return UpdateLocalIP() == 0 ? 0 : -1;
}

int CCoreConfig::SetDefaultIndex(BOOL bIPv6, DWORD dwIndex, BOOL bEnableBind)
{
    VDL_Guard lock(&m_csLock);
    // The range test comes first and guards the array access. A refused index changes none of the
    // settings.
    BOOL bValid =
        dwIndex < COREBASE_LOCAL_IP_LIST_NUM && (bIPv6 ? m_astIPv6[dwIndex].byValid : m_astIPv4[dwIndex].byValid);
    if (!bValid) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    (bIPv6 ? m_dwDefaultIPv6Index : m_dwDefaultIPv4Index) = dwIndex;
    m_bEnableBind = bEnableBind;
    m_bDefaultIPv6 = bIPv6;
    return 0;
}

DWORD CCoreConfig::GetDefaultIPv4Int() const
{
    VDL_Guard lock(&m_csLock);
    return m_astIPv4[m_dwDefaultIPv4Index].dwIP;
}

void CCoreConfig::GetDefaultIPv4(char szIP[COREBASE_IPV4_TEXT_LEN]) const
{
    if (szIP == nullptr) return;
    VDL_Guard lock(&m_csLock);
    std::memcpy(szIP, m_astIPv4[m_dwDefaultIPv4Index].szIP, COREBASE_IPV4_TEXT_LEN);
    szIP[COREBASE_IPV4_TEXT_LEN - 1] = '\0';
}

void CCoreConfig::GetDefaultIPv6(BYTE byIP[16]) const
{
    if (byIP == nullptr) return;
    VDL_Guard lock(&m_csLock);
    std::memcpy(byIP, m_astIPv6[m_dwDefaultIPv6Index].byIP, 16);
}

BOOL CCoreConfig::IsEnableBind() const
{
    VDL_Guard lock(&m_csLock);
    return m_bEnableBind;
}

BOOL CCoreConfig::IsDefaultIPv6() const
{
    VDL_Guard lock(&m_csLock);
    return m_bDefaultIPv6;
}

int CCoreConfig::GetLocalIPv4List(char szList[COREBASE_LOCAL_IP_LIST_NUM][COREBASE_IPV4_TEXT_LEN], int* piCount,
                                  int* pbEnableBind) const
{
    if (szList == nullptr) return -1;
    std::memset(szList, 0, COREBASE_LOCAL_IP_LIST_NUM * COREBASE_IPV4_TEXT_LEN);
    VDL_Guard lock(&m_csLock);
    int iCount = 0;
    while (iCount < COREBASE_LOCAL_IP_LIST_NUM && m_astIPv4[iCount].byValid) {
        // One byte less than the row: the memset above has already placed the terminator.
        std::memcpy(szList[iCount], m_astIPv4[iCount].szIP, COREBASE_IPV4_TEXT_LEN - 1);
        ++iCount;
    }
    if (piCount) *piCount = iCount;
    if (pbEnableBind) *pbEnableBind = m_bEnableBind;
    return 0;
}

int CCoreConfig::GetLocalIPv6List(BYTE byList[COREBASE_LOCAL_IP_LIST_NUM][16], int* piCount, int* pbEnableBind) const
{
    // Both counters are required here, while the IPv4 list accepts null for them.
    if (byList == nullptr || piCount == nullptr || pbEnableBind == nullptr) return -1;
    std::memset(byList, 0, COREBASE_LOCAL_IP_LIST_NUM * 16);
    VDL_Guard lock(&m_csLock);
    int iCount = 0;
    while (iCount < COREBASE_LOCAL_IP_LIST_NUM && m_astIPv6[iCount].byValid) {
        std::memcpy(byList[iCount], m_astIPv6[iCount].byIP, 16);
        ++iCount;
    }
    *piCount = iCount;
    *pbEnableBind = m_bEnableBind;
    return 0;
}

// Answers 1 on success, not 0. With binding off, byIPv6 and byIndex are left as the caller had
// them.
int CCoreConfig::GetBindInfo(COREBASE_BIND_INFO* pOut) const
{
    if (pOut == nullptr) return -1;
    VDL_Guard lock(&m_csLock);
    pOut->bEnableBind = m_bEnableBind ? 1 : 0;
    if (m_bEnableBind) {
        pOut->byIPv6 = m_bDefaultIPv6 ? 1 : 0;
        pOut->byIndex = (BYTE)(m_bDefaultIPv6 ? m_dwDefaultIPv6Index : m_dwDefaultIPv4Index);
    }
    return 1;
}

// Finding is not read-only: a hit becomes the new default IPv4 entry.
int CCoreConfig::FindLocalIPv4Locked(DWORD dwIP)
{
    for (int i = 0; i < COREBASE_LOCAL_IP_NUM && m_astIPv4[i].byValid; ++i) {
        if (m_astIPv4[i].dwIP == dwIP) {
            m_dwDefaultIPv4Index = (DWORD)i;
            return i;
        }
    }
    if (dwIP == LOOPBACK_IPV4) {
        m_dwDefaultIPv4Index = 0;
        return 0;
    }
    return -1;
}

int CCoreConfig::FindLocalIPv6Locked(const BYTE byIP[16])
{
    for (int i = 0; i < COREBASE_LOCAL_IP_NUM && m_astIPv6[i].byValid; ++i) {
        if (std::memcmp(m_astIPv6[i].byIP, byIP, 16) == 0) {
            m_dwDefaultIPv6Index = (DWORD)i;
            return i;
        }
    }
    return -1;
}

BOOL CCoreConfig::FindLocalIPv4(DWORD dwIP)
{
    VDL_Guard lock(&m_csLock);
    return FindLocalIPv4Locked(dwIP) >= 0 ? TRUE : FALSE;
}

BOOL CCoreConfig::FindLocalIPv6(const BYTE byIP[16])
{
    if (byIP == nullptr) return FALSE;
    VDL_Guard lock(&m_csLock);
    return FindLocalIPv6Locked(byIP) >= 0 ? TRUE : FALSE;
}

// Search and copy share one lock, so a table swap cannot come between the index and its use. On
// FALSE byMac is untouched.
BOOL CCoreConfig::FindAndCopyMac(BYTE byMac[6], const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6)
{
    VDL_Guard lock(&m_csLock);
    int iIndex;
    if (m_bEnableBind) {
        // Bound links use the chosen default whatever the address.
        iIndex = (int)(bIPv6 ? m_dwDefaultIPv6Index : m_dwDefaultIPv4Index);
        if (!(bIPv6 ? m_astIPv6[iIndex].byValid : m_astIPv4[iIndex].byValid)) return FALSE;
    } else {
        iIndex = bIPv6 ? FindLocalIPv6Locked(pIPv6) : FindLocalIPv4Locked(dwIPv4);
        if (iIndex < 0) return FALSE;
    }
    std::memcpy(byMac, bIPv6 ? m_astIPv6[iIndex].byMac : m_astIPv4[iIndex].byMac, 6);
    return TRUE;
}

BOOL CCoreConfig::GetMacAddrByIP(BYTE byMac[6], const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6)
{
    if (byMac == nullptr || (bIPv6 && pIPv6 == nullptr)) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (FindAndCopyMac(byMac, pIPv6, dwIPv4, bIPv6)) return TRUE;
    // A refresh can only help a lookup by address; with binding on, the chosen index decides. The
    // refresh result is ignored because the second lookup gives the answer.
    if (!IsEnableBind()) {
        RefreshLocalIP();
        if (FindAndCopyMac(byMac, pIPv6, dwIPv4, bIPv6)) return TRUE;
    }
    CoreBase_SetLastError(NET_LUM_GET_LOCAL_IP_ERROR);
    return FALSE;
}

} // namespace Marlo
