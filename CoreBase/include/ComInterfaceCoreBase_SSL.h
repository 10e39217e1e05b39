/* The entry points that create and destroy TLS transport objects, the process-wide crypto instance,
 * and their CoreBase_ guards (which answer null or 0 with last error 3 while the core is stopped). */
#ifndef COM_INTERFACE_CORE_BASE_SSL_H
#define COM_INTERFACE_CORE_BASE_SSL_H

#include "SSLTransInterface.h"

/* A client object on the shared client context; dwSSLVersion 0..5 (ENUM_SSL_VERSION), else 17. */
Marlo::CSSLTransInterface* Interim_CreateSSLTransEx(DWORD dwSSLVersion);
/* A server object on the shared TLS (bDTLS 0) or DTLS server context; the version (below 12) chooses
 * the context that is set up: above 9 DTLS. */
Marlo::CSSLTransInterface* Interim_CreateSSLServerEx(DWORD dwSSLVersion, BOOL bDTLS);
/* The same for a national-crypto server. */
Marlo::CSSLTransInterface* Interim_CreateSSLServerGMEx(DWORD dwSSLVersion, BOOL bDTLS);
/* Deletes an object and its session; the shared contexts stay. */
void Interim_DestroySSLTrans(Marlo::CSSLTransInterface* pSSLTrans);
/* The core's one crypto object (loads the library first); never destroyed by its users. */
Marlo::CSSLTransInterface* Interim_GetCryptionIns(void);

Marlo::CSSLTransInterface* CoreBase_CreateSSLTrans(void);
Marlo::CSSLTransInterface* CoreBase_CreateSSLTransEx(DWORD dwSSLVersion);
Marlo::CSSLTransInterface* CoreBase_CreateSSLServer(void);
Marlo::CSSLTransInterface* CoreBase_CreateSSLServerEx(DWORD dwSSLVersion);
BOOL CoreBase_DestroySSLTrans(Marlo::CSSLTransInterface* pSSLTrans);

#endif
