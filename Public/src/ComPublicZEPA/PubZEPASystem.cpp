/* The helpers that ask the system: the loaded module's directory, address checks, UUIDs and the
 * session-key check. */
#include "PubZEPAHelpers.h"

#include "ComInterfaceCoreBase.h"

#include <dlfcn.h>
#include <string.h>

// Answers questions that need the loader, the address parser or the UUID source. PUB_GetSDKPath
// goes from a function's address to the module's file and cuts that down to its directory. The
// address checks share CheckIpAddr, which ends in PUB_CheckIP, and differ in logging and in how
// they treat an empty address. The functions share no state.
BOOL PUB_GetSDKPath(const void* pApiName, char* szSDKPath, DWORD dwSDKPathSize)
{
    if (pApiName == nullptr || szSDKPath == nullptr || dwSDKPathSize == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "PUB_GetSDKPath, Invalid Param, pApiName[0x%X], pSDKPath[0x%X], dwSDKPathSize[%d]",
                          (unsigned)(uintptr_t)pApiName, (unsigned)(uintptr_t)szSDKPath, (int)dwSDKPathSize);
        return FALSE;
    }
    // dladdr names the object holding the address: the module's own file, as its load map has it.
    Dl_info struInfo;
    if (dladdr(pApiName, &struInfo) == 0 || struInfo.dli_fname == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "PUB_GetSDKPath, Windows GetModuleFileNameA Failed, pApiName[0x%X], syserror[%d]",
                          (unsigned)(uintptr_t)pApiName, CoreBase_GetSysLastError());
        return FALSE;
    }
    // Room for 260 characters and a terminator. strncpy stops before the last byte, which stays
    // zero, so a longer path is cut but still terminated.
    char szTmpPath[261] = {0};
    strncpy(szTmpPath, struInfo.dli_fname, sizeof(szTmpPath) - 1);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "PUB_GetSDKPath, pApiName[0x%X], szTmpPath[%s] ",
                      (unsigned)(uintptr_t)pApiName, szTmpPath);
    if (!CoreBase_ReplaceBlackSlash(szTmpPath, 260, FALSE)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_GetSDKPath, CoreBase_ReplaceBlackSlash Failed, szTmpPath[%s]",
                          szTmpPath);
        return FALSE;
    }
    // The slash is kept: "/opt/app/libx.so" becomes "/opt/app/". A name without a slash stays
    // whole.
    char* pSlash = strrchr(szTmpPath, '/');
    if (pSlash != nullptr) {
        pSlash[1] = '\0';
    }
    const DWORD dwCopyLen = (DWORD)strlen(szTmpPath);
    // Equality fails too, since the terminator needs a byte: the 9 characters of "/opt/app/" need
    // a size of 10.
    if (dwSDKPathSize <= dwCopyLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_GetSDKPath, dwSDKPathSize[%d] < dwCopyLen[%d]", (int)dwSDKPathSize,
                          (int)dwCopyLen);
        return FALSE;
    }
    memcpy(szSDKPath, szTmpPath, dwCopyLen + 1);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "PUB_GetSDKPath SUCC, dll/so Path[%s]", szSDKPath);
    return TRUE;
}

// Returns 0 for null or text that is no IP address, 1 when the parser reports family 0, and 2 for
// another family.
int PUB_CheckIP(const char* szIP)
{
    int iFamily = -1;
    if (szIP == nullptr || !CoreBase_IsIPAddr(szIP, &iFamily)) {
        return 0;
    }
    return iFamily == 0 ? 1 : 2;
}

// Runs the cheap checks first and parses the text last. bLog affects only the messages, not the
// result.
static BOOL CheckIpAddr(const PUB_IP_ADDR* pAddr, BOOL bLog)
{
    if (pAddr == nullptr) {
        return FALSE;
    }
    if (pAddr->wPort == 0) {
        if (bLog) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckIpAddr, Invalid wPort, wPort == 0");
        }
        return FALSE;
    }
    // Must come before the loop below, which runs until it meets a terminator.
    if (pAddr->szIP[PUB_IP_TEXT_LEN - 1] != '\0') {
        if (bLog) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckIpAddr, Invalid szIP, Not End With \\0.");
        }
        return FALSE;
    }
    for (int i = 0; pAddr->szIP[i] != '\0'; ++i) {
        const unsigned char c = (unsigned char)pAddr->szIP[i];
        if (c < 0x20 || c > 0x7E) {
            if (bLog) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckIpAddr, Invalid szIP, szIP[%d]=%d", i, c);
            }
            return FALSE;
        }
    }
    if (PUB_CheckIP(pAddr->szIP) == 0) {
        if (bLog) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_CheckIpAddr, Invalid szIP, PUB_CheckIP Failed");
        }
        return FALSE;
    }
    return TRUE;
}

BOOL PUB_CheckIpAddr(const PUB_IP_ADDR* pAddr)
{
    return CheckIpAddr(pAddr, TRUE);
}

// An address with no text and port 0 is empty, and bAllowEmpty is then the answer. Empty text with
// a nonzero port is not empty in this sense and goes through the full check, without logging.
BOOL PUB_CheckIpAddrEx(const PUB_IP_ADDR* pAddr, BOOL bAllowEmpty)
{
    if (pAddr != nullptr && pAddr->szIP[0] == '\0' && pAddr->wPort == 0) {
        return bAllowEmpty;
    }
    return CheckIpAddr(pAddr, FALSE);
}

// Looks for a letter before the first dot only: "a1.local" passes, while "12.ab" fails, and so
// does "localhost" for want of a dot. Null also sets the last error, which tells it apart from a
// plain no.
BOOL PUB_IsDomainName(const char* szText)
{
    if (szText == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    const char* pDot = strchr(szText, '.');
    if (pDot == nullptr) {
        return FALSE;
    }
    for (const char* p = szText; p < pDot; ++p) {
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) {
            return TRUE;
        }
    }
    return FALSE;
}

// The buffer must offer at least 64 bytes, well above the 36 characters of a standard UUID text.
BOOL PUB_GenerateUUID(char* szUUID, DWORD dwSize)
{
    if (szUUID == nullptr || dwSize < 64) {
        return FALSE;
    }
    VDL_UUID struUuid;
    if (VDL_GetUUID(&struUuid) != 0) {
        return FALSE;
    }
    return VDL_StringFromUUID(&struUuid, szUUID, dwSize) == 0;
}

// Gives no result: if the UUID can't be obtained, the caller's 16 bytes stay as they were.
void PUB_GetUUID(BYTE pbyUUID[16])
{
    VDL_UUID struUuid;
    if (pbyUUID != nullptr && VDL_GetUUID(&struUuid) == 0) {
        memcpy(pbyUUID, &struUuid, 16);
    }
}

// A null pointer counts as an empty key. Otherwise exactly 16 bytes are read, so the caller must
// supply that many.
BOOL PUB_IsEmptySessionKey(const BYTE* pbyKey)
{
    if (pbyKey == nullptr || PUB_IsAllZero(pbyKey, 16)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "PUB_IsEmptySessionKey, Empty SessionKey");
        return TRUE;
    }
    return FALSE;
}
