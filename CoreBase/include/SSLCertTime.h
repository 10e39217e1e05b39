/* Helpers of the certificate handling: a certificate validity time in seconds since 1970, the CA
 * directory of the core's local configuration, and the switch of the CA loading. */
#ifndef SSL_CERT_TIME_H
#define SSL_CERT_TIME_H

#include "OpenSSLAPI.h"
#include "VDL.h"

namespace Marlo {

/* UTCTime (23) or GeneralizedTime (24) as seconds since 1970-01-01 UTC; 0 when the text is not a
 * valid time (out-of-range fields included). A text without a zone is local time. */
INT64 ASN1TimeToTime(const ASN1_TIME* pTime);
/* The CA directory (local configuration item 20) into pBuf, which holds at least 256 bytes; 1 when
 * it is a non-empty text. */
BOOL GetCAPath(char* pBuf, DWORD dwBufSize);
/* Whether the CA loading runs: always. */
BOOL IsLoadCAEnabled();

} // namespace Marlo

#endif
