/* What the exports of both families share. */
#ifndef ZEPASMS_EXPORT_FRAME_H
#define ZEPASMS_EXPORT_FRAME_H

#include "ComInterfaceCoreBase.h"
#include "QXZEPASMS.h"

namespace NETTirel {

/* A refused argument of an export: one error line and last error 17; answers FALSE. */
BOOL RefuseExportParam(const char* szFormat, ...) COREBASE_PRINTF(1, 2);

/* A legacy stop that forwards to its ZEPA_SMS_ twin: a start line before the call and a result line after
 * it, both naming szName (and szTarget in the result); the target's result is returned. */
BOOL TircastStopForward(LONG iHandle, const char* szName, const char* szTarget, BOOL (*fnTarget)(LONG));

} // namespace NETTirel

#endif
