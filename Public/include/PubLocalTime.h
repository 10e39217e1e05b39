/* The local-time text of the stream server (init time, start time of listen servers). */
#ifndef PUB_LOCAL_TIME_H
#define PUB_LOCAL_TIME_H

#include "VDL.h"

/* "YYYY-MM-DD hh:mm:ss.mmm" (23 characters), or "LocalTime out of range"; at most dwSize - 1
 * characters and a terminator. */
void PUB_GetLocalTimeString(char* szBuf, DWORD dwSize);

#endif
