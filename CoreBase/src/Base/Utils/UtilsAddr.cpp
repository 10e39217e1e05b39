/* Socket-address and IP-text helpers, domain resolution. */
#include "ComInterfaceCoreBase.h"
#include "Utils.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

const size_t ADDR_TEXT_LEN = 48; // the numeric text handed to the runtime, terminator included
const size_t RESOLVED_TEXT_LEN = 128;
// Longer texts cannot be numeric addresses (the longest IPv6 form has 45 characters).
const size_t MAX_IP_TEXT_LEN = 64;

// Checks ASCII ranges by hand, so the process locale has no influence on the result.
BOOL HasLetter(const char* sz)
{
    for (; *sz != '\0'; ++sz) {
        if ((*sz >= 'A' && *sz <= 'Z') || (*sz >= 'a' && *sz <= 'z')) {
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace

// Fills pSockAddr from numeric text and a port. Brackets are stripped, so "[::1]:80" uses "::1"
// and the port still comes from wPort. A null or empty text selects the any-address. On failure
// the result is -1 and the caller's block is left unwritten.
int Utils_MakeAddr(int iAf, const char* szAddr, WORD wPort, void* pSockAddr)
{
    if (pSockAddr == NULL) {
        return -1;
    }
    char szText[ADDR_TEXT_LEN] = {0};
    if (szAddr != NULL) {
        if (strchr(szAddr, '[') != NULL && strchr(szAddr, ']') != NULL) {
            // The scan must start at '[' and find at least one character before ']', so "[]" and
            // "x[::1]" are refused. The width 47 has to stay ADDR_TEXT_LEN minus one for the
            // terminator.
            if (sscanf(szAddr, "[%47[^]]", szText) != 1) {
                return -1;
            }
        } else {
            // At most 47 characters are copied. The zeroed array supplies the terminator, which
            // strncpy leaves out for longer text.
            strncpy(szText, szAddr, sizeof(szText) - 1);
        }
    }
    // An empty text is the any-address of the family.
    const char* szUse = szText;
    if (szText[0] == '\0') {
        szUse = (iAf == VDL_AF_INET6) ? "::" : "0.0.0.0";
    }
    // Built in full storage, copied at the family's own size: callers pass IPv6-sized blocks.
    VDL_SOCKADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (VDL_MakeAddrByString(iAf, szUse, wPort, &struAddr) != 0) {
        return -1;
    }
    DWORD dwLen = VDL_GetAddrLen(&struAddr);
    // Guards the copy below against a family whose length is unknown or larger than the local
    // block. The caller's block must hold dwLen bytes.
    if (dwLen == 0 || dwLen > sizeof(struAddr)) {
        return -1;
    }
    memcpy(pSockAddr, &struAddr, dwLen);
    return 0;
}

// Writes the address text for a domain name, or copies szIn through when it does not look like
// one. szOut is emptied before any lookup, so an empty result tells the caller that nothing usable
// was found; with invalid parameters it is not touched.
void Utils_DomainParse(const char* szIn, char* szOut, int iOutLen)
{
    if (szIn == NULL || szOut == NULL || iOutLen <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_DomainParse, Invalid Param, pInBuf[0x%X], pOutBuf[0x%X]",
                          (unsigned)(uintptr_t)szIn, (unsigned)(uintptr_t)szOut);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return;
    }
    const size_t dwOutLen = (size_t)iOutLen;
    szOut[0] = '\0';
    if (!Utils_IsDomain(szIn)) {
        // Already an address.
        snprintf(szOut, dwOutLen, "%s", szIn);
        return;
    }
    VDL_ADDRINFO* pAddressInfo = NULL;
    if (VDL_GetAddressInfo(szIn, 0, &pAddressInfo) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_DomainParse, VDL_GetAddressInfo Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return;
    }
    if (pAddressInfo == NULL) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Utils_DomainParse, NULL == pAddressInfo, syserror[%d]",
                          CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return;
    }
    for (VDL_ADDRINFO* p = pAddressInfo; p != NULL; p = p->pNext) {
        char szText[RESOLVED_TEXT_LEN] = {0};
        if (VDL_GetAddrStringEx(&p->stAddr, szText, sizeof(szText)) != 0) {
            continue;
        }
        // The IPv6 loopback is passed over and the first other address wins. If the list holds
        // nothing else, szOut stays empty and no last error is set here.
        if (strcmp(szText, "::1") != 0) {
            snprintf(szOut, dwOutLen, "%s", szText);
            break;
        }
    }
    VDL_FreeAddressInfo(pAddressInfo);
}

// Tries IPv4 first, then IPv6. The family is reported as 0 for IPv4 and 1 for IPv6, not as AF_
// constants, and *piFamily keeps its old value when the text is no address.
BOOL Utils_IsIPAddr(const char* szText, int* piFamily)
{
    if (szText == NULL || szText[0] == '\0') {
        return FALSE;
    }
    // The bounded length stops reading after 65 characters, enough to tell that a text is too
    // long.
    size_t len = strnlen(szText, MAX_IP_TEXT_LEN + 1);
    if (len > MAX_IP_TEXT_LEN) {
        return FALSE;
    }
    // Sized for IPv6, so that the same buffer serves both attempts.
    unsigned char abyAddr[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, szText, abyAddr) == 1) {
        if (piFamily != NULL) {
            *piFamily = 0;
        }
        return TRUE;
    }
    if (inet_pton(AF_INET6, szText, abyAddr) == 1) {
        if (piFamily != NULL) {
            *piFamily = 1;
        }
        return TRUE;
    }
    return FALSE;
}

BOOL Utils_IsDomain(const char* szText)
{
    if (szText == NULL) {
        return FALSE;
    }
    return (HasLetter(szText) && strchr(szText, '.') != NULL) ? TRUE : FALSE;
}

void Utils_IntToIPv4(DWORD dwIP, char szOut[16])
{
    if (szOut == NULL) {
        return;
    }
    memset(szOut, 0, 16);
    snprintf(szOut, 16, "%u.%u.%u.%u", (dwIP >> 24) & 0xFF, (dwIP >> 16) & 0xFF, (dwIP >> 8) & 0xFF, dwIP & 0xFF);
}

DWORD Utils_StringToIPv4(const char* szIP)
{
    if (szIP == NULL) {
        return 0;
    }
    unsigned int a[4] = {0, 0, 0, 0};
    if (sscanf(szIP, "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) != 4) {
        return 0;
    }
    for (unsigned int v : a) {
        if (v > 255) {
            return 0;
        }
    }
    return (DWORD)(a[0] | (a[1] << 8) | (a[2] << 16) | (a[3] << 24));
}

// szOut must have room for UTILS_IPV6_TEXT_LEN bytes, since that many are cleared before the text
// is written.
BOOL Utils_IntToIPv6(const BYTE pIP[16], char* szOut)
{
    if (pIP == NULL || szOut == NULL) {
        return FALSE;
    }
    VDL_SOCKADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    struct sockaddr_in6* pIn6 = reinterpret_cast<struct sockaddr_in6*>(&struAddr);
    pIn6->sin6_family = AF_INET6;
    memcpy(&pIn6->sin6_addr, pIP, 16);
    memset(szOut, 0, UTILS_IPV6_TEXT_LEN);
    return (VDL_GetAddrStringEx(&struAddr, szOut, UTILS_IPV6_TEXT_LEN) == 0) ? TRUE : FALSE;
}

BOOL Utils_StringToIPv6(const char* szIP, BYTE pOut[16])
{
    if (pOut == NULL) {
        return FALSE;
    }
    // Cleared before the parse, so a failed conversion leaves sixteen zero bytes and not old data.
    memset(pOut, 0, 16);
    if (szIP == NULL) {
        return FALSE;
    }
    VDL_SOCKADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (VDL_MakeAddrByString(VDL_AF_INET6, szIP, 0, &struAddr) != 0) {
        return FALSE;
    }
    const struct sockaddr_in6* pIn6 = reinterpret_cast<const struct sockaddr_in6*>(&struAddr);
    memcpy(pOut, &pIn6->sin6_addr, 16);
    return TRUE;
}

// The port is written only after the address text succeeded; pass null for pwPort when it is not
// wanted.
BOOL Utils_GetAddrAndPort(const VDL_SOCKADDR* pAddr, char* szOut, DWORD dwOutLen, WORD* pwPort)
{
    if (szOut == NULL || pAddr == NULL || dwOutLen == 0) {
        return FALSE;
    }
    if (VDL_GetAddrStringEx(pAddr, szOut, dwOutLen) != 0) {
        return FALSE;
    }
    if (pwPort != NULL) {
        *pwPort = VDL_GetAddrPort(pAddr);
    }
    return TRUE;
}
