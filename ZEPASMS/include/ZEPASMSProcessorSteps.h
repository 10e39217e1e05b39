/* The steps the three ZEPA processors share: the new-link step, which asks the application of a
 * single-kind listener whether it takes the device (or hands a general listener's session to the
 * general negotiation) and keeps its answer in the session record; and the delivery of one
 * single-kind data record. */
#ifndef ZEPASMS_PROCESSOR_STEPS_H
#define ZEPASMS_PROCESSOR_STEPS_H

#include "CoreSMSProcessor.h"

#include <atomic>

namespace NETTirel {

typedef struct ZEPA_NEW_LINK_STEP {
    const char* szClass; /* the processor's name in log lines */
    BYTE byWayType;      /* the listener's way */
    BOOL bGeneral;       /* a general listener's session may come through here */
    BOOL bAddrInLines;   /* failure lines name the device address too */
} ZEPA_NEW_LINK_STEP;

/* The step for the session record and the header of the session-ID frame. 1 when the application
 * took the link and every check passed. */
BOOL ZEPA_NewLinkStep(INTER_SMS_SESSION_PARAM* pSessionParam, const INTER_SMS_FIXED_HEADER* pFixedHeader,
                      const ZEPA_NEW_LINK_STEP& struStep);

/* Data counted into dwRecvDataLen, the end logged under szClass. */
void ZEPA_CountDelivery(std::atomic<DWORD>& dwRecvDataLen, int iHandle, const char* szClass, BYTE byCallbackType,
                        DWORD dwDataLen);

/* A ZEPA_SMS_STREAM_DATA to the application's data callback (with the packet type and format on
 * live listens): the callback's answer. */
int ZEPA_StreamRecordCallBack(INTER_SMS_SESSION_PARAM* pSessionParam, std::atomic<DWORD>& dwRecvDataLen,
                              const char* szClass, BOOL bLive, BYTE byCallbackType, BYTE bySubType, BYTE* pData,
                              DWORD dwDataLen);

} // namespace NETTirel

#endif
