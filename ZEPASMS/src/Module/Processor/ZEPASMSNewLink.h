/* The new-link step the three ZEPA processors share: asks the application of a single-kind listener
 * whether it takes the device (or hands a general listener's session to the general negotiation),
 * and keeps its answer in the session record. */
#ifndef ZEPASMS_NEW_LINK_H
#define ZEPASMS_NEW_LINK_H

#include "CoreSMSProcessor.h"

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

} // namespace NETTirel

#endif
