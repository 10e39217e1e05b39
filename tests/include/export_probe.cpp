// Defines two exports the way the module does, plus one plain function that must stay hidden.
#include "QXZEPASMS.h"

BOOL ZEPA_SMS_Init(void)
{
    return TRUE;
}

DWORD NET_TIRCAST_GetLastError(void)
{
    return NET_LUM_PARAM_ERROR;
}

extern "C" BOOL PublicHeaderProbeHidden(void)
{
    return TRUE;
}
