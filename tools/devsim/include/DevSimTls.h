/* TLS for simulated devices: a factory of transports that speak TLS over the device's socket, all
 * sharing one client context. Link the devsim_tls library to use it. */
#ifndef DEVSIM_TLS_H
#define DEVSIM_TLS_H

#include "DevSim.h"

namespace DevSim {

/* The factory for these options, or an empty one with error set (a file that does not load, a
 * version other than 0, 12 or 13). */
TransportFactory MakeTlsTransport(const TlsOptions& options, std::string& error);

} // namespace DevSim

#endif
