/* Certificate validity times and the CA path. The time text comes from a peer's certificate: every
 * field is range-checked and nothing is read past the string's length. */
#include "SSLCertTime.h"

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"

#include <cstring>
#include <ctime>

namespace Marlo {

namespace {

// Turns an ASN.1 validity time into seconds since 1970 and reads the configured CA path.
// ASN1TimeToTime walks the text once with ReadField, which advances a shared position, then checks
// the ranges, and then either leaves a GeneralizedTime without a zone to mktime or counts the days
// itself and applies the zone offset. Its 0 means failure, although it is also the result for the
// epoch itself. GetCAPath stands apart and copies from the local configuration.
const int ASN1_TYPE_UTCTIME = 23;
const int ASN1_TYPE_GENERALIZEDTIME = 24;
const INT64 SECONDS_PER_DAY = 86400;

/* Reads a field of iDigits decimal digits at *piPos; false when one is missing. */
bool ReadField(const char* s, int iLen, int* piPos, int iDigits, int* piValue)
{
    // The remaining length is tested before a digit is touched; position and value change only
    // once the whole field was read.
    if (iLen - *piPos < iDigits) {
        return false;
    }
    int iValue = 0;
    for (int i = 0; i < iDigits; ++i) {
        const char c = s[*piPos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        iValue = iValue * 10 + (c - '0');
    }
    *piPos += iDigits;
    *piValue = iValue;
    return true;
}

bool IsLeap(INT64 llYear)
{
    return (llYear % 4 == 0 && llYear % 100 != 0) || llYear % 400 == 0;
}

int DaysInMonth(INT64 llYear, int iMonth)
{
    static const int s_aiDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return iMonth == 2 && IsLeap(llYear) ? 29 : s_aiDays[iMonth - 1];
}

/* Days from 1970-01-01 to the first day of the year. */
INT64 DaysBeforeYear(INT64 llYear)
{
    // Whole years times 365, then the leap days between: for 2000 that is 30 * 365 + 31 / 4 =
    // 10957. The loops correct century years that the division counted as leap: 2101 loses one day
    // for 2100, and 1900 gives -25550 - 18 + 1 = -25567.
    INT64 llDays = (llYear - 1970) * 365;
    if (llYear >= 1970) {
        llDays += (llYear - 1969) / 4;
        for (INT64 y = 2100; y < llYear; y += 100) {
            llDays -= y % 400 != 0 ? 1 : 0;
        }
    } else {
        llDays -= (1972 - llYear) / 4;
        for (INT64 y = 1900; y >= llYear; y -= 100) {
            llDays += y % 400 != 0 ? 1 : 0;
        }
    }
    return llDays;
}

} // namespace

INT64 ASN1TimeToTime(const ASN1_TIME* pTime)
{
    if (pTime == nullptr || pTime->data == nullptr || pTime->length <= 0) {
        return 0;
    }
    const int iType = pTime->type;
    if (iType != ASN1_TYPE_UTCTIME && iType != ASN1_TYPE_GENERALIZEDTIME) {
        return 0;
    }
    const char* s = (const char*)pTime->data;
    const int iLen = pTime->length;
    if (s[iLen] != '\0' || (int)strnlen(s, (size_t)iLen) != iLen) {
        return 0;
    }
    int iPos = 0;
    int iYear = 0, iMonth = 0, iDay = 0, iHour = 0, iMinute = 0, iSecond = 0;
    if (!ReadField(s, iLen, &iPos, iType == ASN1_TYPE_GENERALIZEDTIME ? 4 : 2, &iYear) ||
        !ReadField(s, iLen, &iPos, 2, &iMonth) || !ReadField(s, iLen, &iPos, 2, &iDay) ||
        !ReadField(s, iLen, &iPos, 2, &iHour) || !ReadField(s, iLen, &iPos, 2, &iMinute)) {
        return 0;
    }
    // Seconds may be left out, but one digit after the minutes commits the text to a full
    // two-digit field.
    if (iPos < iLen && s[iPos] >= '0' && s[iPos] <= '9' && !ReadField(s, iLen, &iPos, 2, &iSecond)) {
        return 0;
    }
    if (iType == ASN1_TYPE_UTCTIME) {
        // Two-digit years pivot at 50: 49 becomes 2049, 50 becomes 1950.
        iYear += iYear < 50 ? 2000 : 1900;
    }
    // The month test must come before DaysInMonth, which uses iMonth - 1 as an array index.
    if (iMonth < 1 || iMonth > 12 || iDay < 1 || iDay > DaysInMonth(iYear, iMonth) || iHour > 23 || iMinute > 59 ||
        iSecond > 59) {
        return 0;
    }
    if (iType == ASN1_TYPE_GENERALIZEDTIME) {
        while (iPos < iLen && (s[iPos] == '.' || s[iPos] == ',' || (s[iPos] >= '0' && s[iPos] <= '9'))) {
            ++iPos;
        }
        // Nothing follows the digits, so the text has no zone and is taken as local time, its
        // fraction dropped. A tm_isdst of -1 lets mktime decide on daylight saving.
        if (iPos == iLen) {
            struct tm stTm;
            memset(&stTm, 0, sizeof(stTm));
            stTm.tm_year = iYear - 1900;
            stTm.tm_mon = iMonth - 1;
            stTm.tm_mday = iDay;
            stTm.tm_hour = iHour;
            stTm.tm_min = iMinute;
            stTm.tm_sec = iSecond;
            stTm.tm_isdst = -1;
            const time_t tLocal = mktime(&stTm);
            return tLocal == (time_t)-1 ? 0 : (INT64)tLocal;
        }
    }
    int iOffset = 0;
    if (iPos >= iLen) {
        return 0;
    }
    if (s[iPos] == 'Z') {
        ++iPos;
    } else if (s[iPos] == '+' || s[iPos] == '-') {
        const int iSign = s[iPos] == '-' ? -1 : 1;
        ++iPos;
        int iOffHour = 0, iOffMinute = 0;
        if (!ReadField(s, iLen, &iPos, 2, &iOffHour) || !ReadField(s, iLen, &iPos, 2, &iOffMinute) || iOffHour > 23 ||
            iOffMinute > 59) {
            return 0;
        }
        // Minutes east of UTC, subtracted below: 12:00 with +0100 gives 60 and so 11:00 UTC.
        iOffset = iSign * (iOffHour * 60 + iOffMinute);
    } else {
        return 0;
    }
    if (iPos != iLen) {
        return 0;
    }
    INT64 llDays = DaysBeforeYear(iYear) + (iDay - 1);
    for (int m = 1; m < iMonth; ++m) {
        llDays += DaysInMonth(iYear, m);
    }
    return llDays * SECONDS_PER_DAY + (INT64)iHour * 3600 + ((INT64)iMinute - iOffset) * 60 + iSecond;
}

BOOL GetCAPath(char* pBuf, DWORD dwBufSize)
{
    // The copy below has the fixed length COREBASE_CA_PATH_LEN, so a smaller buffer is refused
    // even if the path itself would fit.
    if (pBuf == nullptr || dwBufSize < COREBASE_CA_PATH_LEN) {
        return FALSE;
    }
    COREBASE_CA_PATH_CFG stCfg;
    memset(&stCfg, 0, sizeof(stCfg));
    if (!GetCoreGlobalCtrl()->GetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_CA_PATH, &stCfg)) {
        pBuf[0] = '\0';
        return FALSE;
    }
    memcpy(pBuf, stCfg.szCAPath, COREBASE_CA_PATH_LEN);
    pBuf[COREBASE_CA_PATH_LEN - 1] = '\0';
    // An empty path counts as not configured.
    return pBuf[0] != '\0' ? TRUE : FALSE;
}

BOOL IsLoadCAEnabled()
{
    return TRUE;
}

} // namespace Marlo
