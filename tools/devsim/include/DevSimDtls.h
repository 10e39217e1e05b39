/* DTLS for simulated UDP devices: a factory of datagram transports that speak DTLS 1.2 on the device's
 * socket, all sharing one client context. Link the devsim_tls library to use it. */
#ifndef DEVSIM_DTLS_H
#define DEVSIM_DTLS_H

#include "DevSim.h"
#include "DevSimUdp.h"

namespace DevSim {

/* The factory for these options (CA file, device certificate and key; the version is always 1.2),
 * or an empty one with error set when a file does not load. */
DatagramTransportFactory MakeDtlsTransport(const TlsOptions& options, std::string& error);

} // namespace DevSim

#endif
