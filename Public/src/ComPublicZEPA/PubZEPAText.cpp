/* The time and text checks of the public helpers. */
#include "PubZEPAHelpers.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

// Checks and searches text and byte buffers, and turns result strings into error numbers. The time
// check tests the shape of a string, while PUB_CheckDateTime tests the ranges of separate numbers;
// neither calls the other. The searches all rest on PUB_FindMemory, which works with explicit
// lengths. None of these functions keeps state between calls.
static BOOL IsDigitAt(const char* szText, int i)
{
    return szText[i] >= '0' && szText[i] <= '9';
}

/* Digits everywhere in [iFrom, iTo) except at the separator positions, which hold their character. */
static BOOL HasShape(const char* szText, int iFrom, int iTo, const int* aiSepPos, const char* szSep)
{
    for (int i = iFrom; i < iTo; ++i) {
        const char* pSep = nullptr;
        // aiSepPos and szSep run in parallel and the end of szSep ends both, so aiSepPos needs at
        // least as many entries as szSep has characters.
        for (int k = 0; szSep[k] != '\0'; ++k) {
            if (aiSepPos[k] == i) {
                pSep = szSep + k;
            }
        }
        if (pSep != nullptr ? szText[i] != *pSep : !IsDigitAt(szText, i)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Accepts three lengths: 20 for YYYY-MM-DDThh:mm:ssZ, 25 with an offset such as +08:00 in place of
// Z, and 29 with .123 before the offset. Only the shape counts, so month 99 passes.
BOOL PUB_CheckISO8601Time(const char* szTime)
{
    if (szTime == nullptr) {
        return FALSE;
    }
    static const int s_aiDatePos[] = {4, 7, 10, 13, 16};
    // Anything longer than 29 comes out as 30 and matches no form. The minimum of 20 keeps the
    // first shape check inside the string.
    const size_t uLen = strnlen(szTime, 30);
    if (uLen < 20 || !HasShape(szTime, 0, 19, s_aiDatePos, "--T::")) {
        return FALSE;
    }
    if (uLen == 20) {
        return szTime[19] == 'Z';
    }
    if (uLen == 25) {
        static const int s_aiZone[] = {22};
        return (szTime[19] == '+' || szTime[19] == '-') && HasShape(szTime, 20, 25, s_aiZone, ":");
    }
    if (uLen == 29) {
        // One array serves both calls: the first pairs 19 with the point, and the second starts
        // one entry later to pair 26 with the colon.
        static const int s_aiFrac[] = {19, 26};
        return (szTime[23] == '+' || szTime[23] == '-') && HasShape(szTime, 19, 23, s_aiFrac, ".") &&
               HasShape(szTime, 24, 29, s_aiFrac + 1, ":");
    }
    return FALSE;
}

// Hour 24 is allowed only as 24:00:00. The year has no range check and matters only for February.
BOOL PUB_CheckDateTime(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond)
{
    if (iMonth < 1 || iMonth > 12 || iDay < 1 || iHour < 0 || iHour > 24 || iMinute < 0 || iMinute >= 60 ||
        iSecond < 0 || iSecond >= 60 || (iHour == 24 && (iMinute != 0 || iSecond != 0))) {
        return FALSE;
    }
    // February has 29 here, so this table rejects day 30 and the leap-year test below settles day
    // 29.
    static const int s_aiDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (iDay > s_aiDays[iMonth - 1]) {
        return FALSE;
    }
    // The century rule makes 2000 a leap year but not 1900.
    const bool bLeap = iYear % 400 == 0 || (iYear % 4 == 0 && iYear % 100 != 0);
    return iMonth != 2 || iDay <= (bLeap ? 29 : 28);
}

// Returns the length without padding, or -1. Zero is a valid result, for 16 bytes that all hold
// 16, so callers must test for a negative value.
int PUB_CheckPKCS7Padding(const BYTE* pData, DWORD dwLen)
{
    if (pData == nullptr || dwLen == 0) {
        return -1;
    }
    const BYTE byPad = pData[dwLen - 1];
    // A pad larger than the data would make dwLen - byPad wrap: 4 bytes ending in 5 give -1 here.
    if (byPad < 1 || byPad > 16 || byPad > dwLen) {
        return -1;
    }
    for (DWORD i = dwLen - byPad; i < dwLen; ++i) {
        if (pData[i] != byPad) {
            return -1;
        }
    }
    return (int)(dwLen - byPad);
}

// Splits a byte into its top bit and the lower seven, changing it in place: 0x85 returns TRUE and
// leaves 0x05.
BOOL PUB_TakeContinuationBit(BYTE* pbyValue)
{
    if (pbyValue == nullptr) {
        return FALSE;
    }
    const BOOL bSet = (*pbyValue & 0x80) != 0;
    *pbyValue &= 0x7F;
    return bSet;
}

// Null or zero length counts as all zero.
BOOL PUB_IsAllZero(const BYTE* pData, DWORD dwLen)
{
    if (pData == nullptr || dwLen == 0) {
        return TRUE;
    }
    for (DWORD i = 0; i < dwLen; ++i) {
        if (pData[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// Compares raw bytes, so the data may contain zeros and needs no terminator. An empty or null
// pattern matches at the start.
const BYTE* PUB_FindMemory(const BYTE* pData, const char* szPattern, DWORD dwLen)
{
    if (pData == nullptr) {
        return nullptr;
    }
    if (szPattern == nullptr || szPattern[0] == '\0') {
        return pData;
    }
    const size_t uPat = strlen(szPattern);
    // Adding on the left avoids an unsigned wrap: a pattern longer than the data gives no rounds,
    // where dwLen - uPat would become huge.
    for (size_t i = 0; i + uPat <= dwLen; ++i) {
        if (memcmp(pData + i, szPattern, uPat) == 0) {
            return pData + i;
        }
    }
    return nullptr;
}

// The search ends at the terminator or at dwMaxLen, whichever comes first, and a match must lie
// wholly inside.
const char* PUB_FindSubString(const char* szText, const char* szPattern, DWORD dwMaxLen)
{
    if (szText == nullptr) {
        return nullptr;
    }
    if (szPattern == nullptr || szPattern[0] == '\0') {
        return szText;
    }
    return (const char*)PUB_FindMemory((const BYTE*)szText, szPattern, (DWORD)strnlen(szText, dwMaxLen));
}

// Returns a pointer into pBuffer just past szStart, not a terminated copy. For "key=abc;" with "="
// and ";" it points at "abc" and *pdwLen is 3. A marker that was given but not found yields
// nullptr.
const BYTE* PUB_GetMiddleString(const BYTE* pBuffer, const char* szStart, const char* szEnd, DWORD dwBufferLen,
                                DWORD* pdwLen)
{
    if (pBuffer == nullptr || dwBufferLen == 0) {
        return nullptr;
    }
    if (szStart == nullptr && szEnd == nullptr) {
        return pBuffer;
    }
    const BYTE* pFrom = pBuffer;
    if (szStart != nullptr) {
        const BYTE* pStart = PUB_FindMemory(pBuffer, szStart, dwBufferLen);
        if (pStart == nullptr) {
            return nullptr;
        }
        pFrom = pStart + strlen(szStart);
    }
    if (szEnd != nullptr) {
        // The search starts after the start marker and covers only the bytes left, so an earlier
        // szEnd is ignored.
        const BYTE* pEnd = PUB_FindMemory(pFrom, szEnd, (DWORD)(pBuffer + dwBufferLen - pFrom));
        if (pEnd == nullptr) {
            return nullptr;
        }
        if (pdwLen != nullptr) {
            *pdwLen = (DWORD)(pEnd - pFrom);
        }
    } else if (pdwLen != nullptr) {
        *pdwLen = (DWORD)(pFrom - pBuffer);
    }
    return pFrom;
}

// Null or an unlisted text gives 4110.
int PUB_ResultStringToError(const char* szResult)
{
    static const struct {
        const char* szText;
        int iError;
    } s_aMap[] = {{"1", 0}, {"2", 24}, {"3", 29}, {"4", 29}, {"5", 11}, {"6", 11}, {"7", 11}};
    for (const auto& m : s_aMap) {
        if (szResult != nullptr && strcasecmp(szResult, m.szText) == 0) {
            return m.iError;
        }
    }
    return 4110;
}

// Tries the table first, then two runs of consecutive codes computed on the fly. Null or an
// unknown code gives 4110.
int PUB_StatusStringToError(const char* szStatus)
{
    static const struct {
        const char* szText;
        int iError;
    } s_aMap[] = {
        {"0x00000000", 0},    {"0x00100002", 2},    {"0x00100003", 23},   {"0x00100004", 4109}, {"0x00100007", 11},
        {"0x0010005b", 11},   {"0x0010005c", 29},   {"0x0040001a", 29},   {"0x0070000A", 4103}, {"0x00700021", 4104},
        {"0x00700022", 4106}, {"0x00700023", 4107}, {"0x00700024", 4108}, {"0x00700025", 4105}, {"0x00700026", 4104},
        {"0x00700027", 4102}, {"0x00700028", 4103}, {"0x00900011", 4100}, {"0x00900012", 4109}, {"0x00900013", 4104},
        {"0x00d00001", 17},
    };
    if (szStatus == nullptr) {
        return 4110;
    }
    for (const auto& m : s_aMap) {
        // Ignoring case lets "0x0070000a" match the entry written with a capital A.
        if (strcasecmp(szStatus, m.szText) == 0) {
            return m.iError;
        }
    }
    char szText[16];
    // Thirteen codes from 0x00500032 to 0x0050003e map to 4001 to 4013; 0x00500035 is i = 3 and
    // gives 4004.
    for (int i = 0; i < 13; ++i) {
        snprintf(szText, sizeof(szText), "0x%08x", 0x00500032 + i);
        if (strcasecmp(szStatus, szText) == 0) {
            return 4001 + i;
        }
    }
    // Six codes from 0x00600021 map to 4100 to 4105, so 0x00600024 gives 4103.
    for (int i = 0; i < 6; ++i) {
        snprintf(szText, sizeof(szText), "0x%08x", 0x00600021 + i);
        if (strcasecmp(szStatus, szText) == 0) {
            return 4100 + i;
        }
    }
    return 4110;
}
