// How the demo host tells the user about an error code: its number, its symbol from the public header,
// and, for a listener that could not bind, whether the address is in use.
#ifndef ZEPASMS_DEMO_ERROR_NAMES_H
#define ZEPASMS_DEMO_ERROR_NAMES_H

#include "QXZEPASMS.h"

#include <string>

/* The symbol of a last-error code ("NET_LUM_BIND_SOCKET_ERROR"), "NET_LUM_KDW_ERROR_BASE+n" for the
 * KDW library's codes, or "unknown code" for a number the header does not list. */
std::string ErrorName(DWORD dwError);

/* "error 72 (NET_LUM_BIND_SOCKET_ERROR)". */
std::string ErrorText(DWORD dwError);

/* true when a TCP socket cannot bind szIP:wPort because the address is in use (checked with a bind of
 * our own, as the library reports a failed bind as one code whatever the reason). */
bool TcpAddressInUse(const char* szIP, WORD wPort);

#endif
