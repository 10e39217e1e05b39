/* The stateless DTLS cookie gate of a shared listening socket: reads a datagram's ClientHello, answers
 * a hello without a valid cookie with a HelloVerifyRequest built in the caller's buffer, and admits
 * only a hello whose cookie was made for the sender's own address. It keeps nothing per peer. */
#ifndef DTLS_COOKIE_GATE_H
#define DTLS_COOKIE_GATE_H

#include "VDL.h"

#include <atomic>

/* HMAC-SHA1 of the device's port and address under the secret. */
#define DTLS_COOKIE_LEN 20
#define DTLS_COOKIE_SECRET_LEN 16
/* Record header, handshake header, version, cookie length byte and the cookie. */
#define DTLS_HELLO_VERIFY_LEN (13 + 12 + 2 + 1 + DTLS_COOKIE_LEN)

namespace Marlo {

class CDtlsCookieGate {
public:
    enum Verdict {
        /* not a first-flight ClientHello: dropped unless the peer already has a session */
        DTLS_GATE_NOT_HELLO = 0,
        /* a ClientHello without a valid cookie: the reply holds a HelloVerifyRequest */
        DTLS_GATE_NEED_COOKIE = 1,
        /* a ClientHello whose cookie covers its sender: the peer may get a session */
        DTLS_GATE_ADMIT = 2,
    };

    CDtlsCookieGate();
    ~CDtlsCookieGate();

    /* Draws the secret from the TLS library's random generator; 0 when that fails (nothing works then). */
    BOOL Init();
    /* Looks at one datagram from pDevice. With DTLS_GATE_NEED_COOKIE the HelloVerifyRequest is in
     * pReply (at least DTLS_HELLO_VERIFY_LEN bytes) and *piReplyLen. */
    Verdict Inspect(const BYTE* pData, int iLen, const VDL_SOCKADDR* pDevice, BYTE* pReply, int* piReplyLen);
    /* The cookie for a device address; 0 for a family other than IPv4 and IPv6 or without a secret. */
    BOOL MakeCookie(const VDL_SOCKADDR* pDevice, BYTE* pCookie);
    BOOL VerifyCookie(const VDL_SOCKADDR* pDevice, const BYTE* pCookie, int iLen);

    UINT64 GetHelloVerifyCount() const { return m_qwHelloVerify.load(); }
    UINT64 GetAdmitCount() const { return m_qwAdmit.load(); }
    UINT64 GetDropCount() const { return m_qwDrop.load(); }

private:
    BYTE m_abySecret[DTLS_COOKIE_SECRET_LEN];
    std::atomic<BOOL> m_bSecret;
    std::atomic<UINT64> m_qwHelloVerify;
    std::atomic<UINT64> m_qwAdmit;
    std::atomic<UINT64> m_qwDrop;
};

} // namespace Marlo

#endif
