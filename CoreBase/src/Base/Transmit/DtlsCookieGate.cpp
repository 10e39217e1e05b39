/* The DTLS cookie gate: a bounds-checked read of the first ClientHello of a DTLS 1.0/1.2 handshake
 * (RFC 6347 4.2.1) and the HelloVerifyRequest that answers it, with no state kept per sender. */
#include "DtlsCookieGate.h"

#include "ComInterfaceCoreBase.h"
#include "OpenSSLAPI.h"
#include "SSLTrans.h"

#include <netinet/in.h>
#include <string.h>

namespace Marlo {

namespace {

// Type 1 byte, version 2, epoch 2, sequence number 6, length 2; the fixed offsets used below
// follow from this.
const int RECORD_HEADER_LEN = 13;
// Type 1 byte, body length 3, message sequence 2, fragment offset 3, fragment length 3.
const int HANDSHAKE_HEADER_LEN = 12;
const BYTE CONTENT_HANDSHAKE = 22;
const BYTE HANDSHAKE_CLIENT_HELLO = 1;
const BYTE HANDSHAKE_HELLO_VERIFY = 3;
const int RANDOM_LEN = 32;

// Most significant byte first: 00 01 2C reads as 300.
DWORD Read24(const BYTE* p)
{
    return ((DWORD)p[0] << 16) | ((DWORD)p[1] << 8) | p[2];
}

void Write24(BYTE* p, DWORD dw)
{
    p[0] = (BYTE)(dw >> 16);
    p[1] = (BYTE)(dw >> 8);
    p[2] = (BYTE)dw;
}

/* Where the cookie of an unfragmented first-epoch ClientHello stands; false when the datagram is none. */
bool FindCookie(const BYTE* pData, int iLen, const BYTE** ppCookie, int* piCookieLen)
{
    // At least 25 bytes must be present, so both headers can be read without further checks.
    if (pData == nullptr || iLen < RECORD_HEADER_LEN + HANDSHAKE_HEADER_LEN) {
        return false;
    }
    /* DTLS versions are 0xFExx; epoch 0 only: a first flight is never encrypted */
    if (pData[0] != CONTENT_HANDSHAKE || pData[1] != 0xFE || pData[3] != 0 || pData[4] != 0) {
        return false;
    }
    int iRecordLen = (pData[11] << 8) | pData[12];
    // Bytes after the record are tolerated. The lower bound keeps iRecordLen -
    // HANDSHAKE_HEADER_LEN from going negative before its cast to DWORD below.
    if (iRecordLen > iLen - RECORD_HEADER_LEN || iRecordLen < HANDSHAKE_HEADER_LEN) {
        return false;
    }
    const BYTE* pHs = pData + RECORD_HEADER_LEN;
    DWORD dwBodyLen = Read24(pHs + 1);
    DWORD dwOffset = Read24(pHs + 6);
    DWORD dwFragLen = Read24(pHs + 9);
    if (pHs[0] != HANDSHAKE_CLIENT_HELLO || dwOffset != 0 || dwFragLen != dwBodyLen ||
        dwFragLen > (DWORD)(iRecordLen - HANDSHAKE_HEADER_LEN)) {
        return false;
    }
    const BYTE* pBody = pHs + HANDSHAKE_HEADER_LEN;
    // Skips the client version and the random, so the session id length stands at offset 34.
    DWORD dwPos = 2 + RANDOM_LEN;
    if (dwPos + 1 > dwFragLen) {
        return false;
    }
    DWORD dwSessionLen = pBody[dwPos];
    // With an empty session id the cookie length stands at offset 35, with a 32-byte one at 67.
    // The position is checked before anything is read there.
    dwPos += 1 + dwSessionLen;
    if (dwSessionLen > 32 || dwPos + 1 > dwFragLen) {
        return false;
    }
    DWORD dwCookieLen = pBody[dwPos];
    // A zero length passes: it is a hello without a cookie, which Inspect answers with a request
    // for one.
    if (dwPos + 1 + dwCookieLen > dwFragLen) {
        return false;
    }
    *ppCookie = pBody + dwPos + 1;
    *piCookieLen = (int)dwCookieLen;
    return true;
}

/* The port as it stands in the address, then the address bytes; 0 for another family. */
int CookieInput(const VDL_SOCKADDR* pDevice, BYTE* pOut)
{
    // The port is part of the input, so a cookie holds for one address and port pair. pOut needs
    // room for 18 bytes.
    if (pDevice->ss_family == AF_INET) {
        const sockaddr_in* p = reinterpret_cast<const sockaddr_in*>(pDevice);
        memcpy(pOut, &p->sin_port, 2);
        memcpy(pOut + 2, &p->sin_addr, 4);
        return 6;
    }
    if (pDevice->ss_family == AF_INET6) {
        const sockaddr_in6* p = reinterpret_cast<const sockaddr_in6*>(pDevice);
        memcpy(pOut, &p->sin6_port, 2);
        memcpy(pOut + 2, &p->sin6_addr, 16);
        return 18;
    }
    return 0;
}

} // namespace

CDtlsCookieGate::CDtlsCookieGate() : m_bSecret(FALSE), m_qwHelloVerify(0), m_qwAdmit(0), m_qwDrop(0)
{
    memset(m_abySecret, 0, sizeof(m_abySecret));
}

CDtlsCookieGate::~CDtlsCookieGate()
{
    // Writing through volatile keeps the compiler from dropping the clearing of memory that is
    // about to go away.
    volatile BYTE* p = m_abySecret;
    for (size_t i = 0; i < sizeof(m_abySecret); ++i) {
        p[i] = 0;
    }
}

// Must succeed before Inspect can admit or answer anyone. Later calls keep the existing secret, as
// a new one would invalidate the cookies already sent.
BOOL CDtlsCookieGate::Init()
{
    if (m_bSecret.load()) {
        return TRUE;
    }
    if (!CSSLTrans::LoadSSLLibLocked("CDtlsCookieGate::Init") ||
        COpenSSLAPI::GetInstance()->SSLTrans_RAND_Bytes(m_abySecret, (int)sizeof(m_abySecret)) <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkKDWDTLS::GenerateCookie, SSLTrans_RAND_Bytes Failed");
        return FALSE;
    }
    // Set only after the secret is filled, because MakeCookie tests this flag before using it.
    m_bSecret.store(TRUE);
    return TRUE;
}

BOOL CDtlsCookieGate::MakeCookie(const VDL_SOCKADDR* pDevice, BYTE* pCookie)
{
    BYTE abyInput[18];
    int iInput = pDevice != nullptr ? CookieInput(pDevice, abyInput) : 0;
    if (iInput == 0 || !m_bSecret.load()) {
        return FALSE;
    }
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    unsigned int uLen = 0;
    BYTE abyMac[EVP_MAX_MD_SIZE];
    // The cookie is an HMAC-SHA1 of the sender's address under the secret. SHA-1 yields 20 bytes,
    // and DTLS_COOKIE_LEN must match that or no cookie is made.
    if (pAPI->SSLTrans_HMAC(pAPI->SSLTrans_EVP_sha1(), m_abySecret, (int)sizeof(m_abySecret), abyInput, (size_t)iInput,
                            abyMac, &uLen) == nullptr ||
        uLen != DTLS_COOKIE_LEN) {
        return FALSE;
    }
    memcpy(pCookie, abyMac, DTLS_COOKIE_LEN);
    return TRUE;
}

// Computes the expected cookie afresh instead of looking one up. The length is tested first, so
// the loop stays within pCookie.
BOOL CDtlsCookieGate::VerifyCookie(const VDL_SOCKADDR* pDevice, const BYTE* pCookie, int iLen)
{
    BYTE abyWant[DTLS_COOKIE_LEN];
    if (pCookie == nullptr || iLen != DTLS_COOKIE_LEN || !MakeCookie(pDevice, abyWant)) {
        return FALSE;
    }
    /* constant time: the comparison tells an attacker nothing of the cookie */
    BYTE byDiff = 0;
    for (int i = 0; i < DTLS_COOKIE_LEN; ++i) {
        byDiff |= (BYTE)(abyWant[i] ^ pCookie[i]);
    }
    return byDiff == 0 ? TRUE : FALSE;
}

// Sorts a datagram three ways: admit, answer with the reply written to pReply, or not a usable
// hello. A wrong cookie is treated like a missing one and gets a new request.
CDtlsCookieGate::Verdict CDtlsCookieGate::Inspect(const BYTE* pData, int iLen, const VDL_SOCKADDR* pDevice,
                                                  BYTE* pReply, int* piReplyLen)
{
    const BYTE* pCookie = nullptr;
    int iCookieLen = 0;
    if (!FindCookie(pData, iLen, &pCookie, &iCookieLen)) {
        m_qwDrop.fetch_add(1);
        return DTLS_GATE_NOT_HELLO;
    }
    if (iCookieLen > 0 && VerifyCookie(pDevice, pCookie, iCookieLen)) {
        m_qwAdmit.fetch_add(1);
        return DTLS_GATE_ADMIT;
    }
    BYTE abyCookie[DTLS_COOKIE_LEN];
    // A missing secret or an unsupported address family ends here too, with the same verdict and
    // counter as a malformed datagram.
    if (pReply == nullptr || piReplyLen == nullptr || !MakeCookie(pDevice, abyCookie)) {
        m_qwDrop.fetch_add(1);
        return DTLS_GATE_NOT_HELLO;
    }
    /* record: handshake, DTLS 1.0 as RFC 6347 asks of a HelloVerifyRequest, epoch 0, the hello's
     * record sequence number */
    BYTE* p = pReply;
    p[0] = CONTENT_HANDSHAKE;
    p[1] = 0xFE;
    p[2] = 0xFF;
    // Copies the epoch and sequence number together; FindCookie has already required the epoch to
    // be 0.
    memcpy(p + 3, pData + 3, 8);
    // With a 20-byte cookie the body is 23 bytes, the record 35 and the whole reply 48, which
    // pReply must be able to hold.
    int iBody = 2 + 1 + DTLS_COOKIE_LEN;
    int iRecord = HANDSHAKE_HEADER_LEN + iBody;
    p[11] = (BYTE)(iRecord >> 8);
    p[12] = (BYTE)iRecord;
    BYTE* pHs = p + RECORD_HEADER_LEN;
    pHs[0] = HANDSHAKE_HELLO_VERIFY;
    Write24(pHs + 1, (DWORD)iBody);
    pHs[4] = 0;
    pHs[5] = 0;
    Write24(pHs + 6, 0);
    // A fragment length equal to the body length, with offset 0, marks the message as
    // unfragmented.
    Write24(pHs + 9, (DWORD)iBody);
    BYTE* pBody = pHs + HANDSHAKE_HEADER_LEN;
    pBody[0] = 0xFE;
    pBody[1] = 0xFF;
    pBody[2] = DTLS_COOKIE_LEN;
    memcpy(pBody + 3, abyCookie, DTLS_COOKIE_LEN);
    *piReplyLen = RECORD_HEADER_LEN + iRecord;
    m_qwHelloVerify.fetch_add(1);
    return DTLS_GATE_NEED_COOKIE;
}

} // namespace Marlo
