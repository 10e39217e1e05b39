/*
 * Writes the current local time with milliseconds as text, cut to the buffer, or a fixed message
 * when the clock, the conversion or the year is out of range.
 */
#include "PubLocalTime.h"

#include <cstdio>
#include <ctime>

void PUB_GetLocalTimeString(char* szBuf, DWORD dwSize)
{
    if (szBuf == nullptr || dwSize == 0) {
        return;
    }
    struct timespec ts;
    struct tm stTm;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || localtime_r(&ts.tv_sec, &stTm) == nullptr ||
        stTm.tm_year + 1900 < 0 || stTm.tm_year + 1900 > 9999) {
        snprintf(szBuf, dwSize, "%s", "LocalTime out of range");
        return;
    }
    // tm_year counts from 1900 and tm_mon from 0, hence the additions; 123456789 ns become 123 ms.
    snprintf(szBuf, dwSize, "%04u-%02u-%02u %02u:%02u:%02u.%03u", static_cast<unsigned>(stTm.tm_year + 1900),
             static_cast<unsigned>(stTm.tm_mon + 1), static_cast<unsigned>(stTm.tm_mday),
             static_cast<unsigned>(stTm.tm_hour), static_cast<unsigned>(stTm.tm_min),
             static_cast<unsigned>(stTm.tm_sec), static_cast<unsigned>(ts.tv_nsec / 1000000));
}
