/* The time and text checks of the public helpers. */
#include "PubZEPAHelpers.h"

#include <ctype.h>
#include <string.h>

static BOOL IsDigitAt(const char* szText, int i)
{
    return szText[i] >= '0' && szText[i] <= '9';
}

/* Digits everywhere in [iFrom, iTo) except at the separator positions, which hold their character. */
static BOOL HasShape(const char* szText, int iFrom, int iTo, const int* aiSepPos, const char* szSep)
{
    for (int i = iFrom; i < iTo; ++i) {
        const char* pSep = nullptr;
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

BOOL PUB_CheckISO8601Time(const char* szTime)
{
    if (szTime == nullptr) {
        return FALSE;
    }
    static const int s_aiDatePos[] = {4, 7, 10, 13, 16};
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
        static const int s_aiFrac[] = {19, 26};
        return (szTime[23] == '+' || szTime[23] == '-') && HasShape(szTime, 19, 23, s_aiFrac, ".") &&
               HasShape(szTime, 24, 29, s_aiFrac + 1, ":");
    }
    return FALSE;
}
