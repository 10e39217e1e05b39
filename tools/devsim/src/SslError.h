// The simulator's text for the OpenSSL error a TLS or DTLS step left behind.
#ifndef DEVSIM_SSL_ERROR_H
#define DEVSIM_SSL_ERROR_H

#include <openssl/err.h>

#include <string>

namespace DevSim {

/* The step's name and the first queued OpenSSL error; the queue is cleared for the next step. */
inline std::string LastSslError(const char* what)
{
    unsigned long e = ERR_get_error();
    char sz[256] = {0};
    if (e != 0) {
        ERR_error_string_n(e, sz, sizeof(sz));
    }
    ERR_clear_error();
    return e != 0 ? std::string(what) + ": " + sz : std::string(what);
}

} // namespace DevSim

#endif
