/* The encrypted ways as a device speaks them: way 0 (ECDH on P-256, the session key wrapped by
 * AES-256-ECB, ChaCha20 payloads) and way 3 (ECDH on the SM2 curve, the key derived through SM3, the
 * session key wrapped by SM4-ECB, SM4-OFB payloads). The key header (command 255) goes out right
 * after the session ID; the device's key pair and session key are fresh per device. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "DeviceEngine.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace DevSim {

namespace {

// The key header body is laid out as 11 random bytes, the wrapped key at 11 to 42, the public key
// at 43 to 133 and the digest at 134 to 165: 11 + 32 + 91 + 32 = 166. The offsets depend on each
// other, so a change to one field's size moves those behind it.
constexpr size_t kEcdhBodyLen = 166;
constexpr size_t kWrappedKeyOffset = 11;
constexpr size_t kPublicKeyOffset = 43;
constexpr size_t kDigestOffset = 134;
// A ChaCha20 payload has this header in front and the digest behind. It equals kWrappedKeyOffset
// in value only; the two belong to different layouts.
constexpr size_t kInnerHeaderLen = 11;
constexpr size_t kDigestLen = 32;
constexpr size_t kIvLen = 16;

// Any way other than SM2 gets P-256, so callers sort out the plain ways beforehand.
int CurveOf(int iWay)
{
    return iWay == kEncryptWaySm2 ? NID_sm2 : NID_X9_62_prime256v1;
}

uint32_t Crc(const uint8_t* p, size_t n)
{
    // Zero bytes give a CRC of 0, which lets an empty payload be digested like any other.
    return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

/* HMAC-SHA-256 over the first 8 bytes of "%u%u" of the two CRCs in a zeroed 32-byte buffer. */
void CrcDigest(uint32_t dwHead, uint32_t dwBody, const uint8_t* pKey, size_t dwKeyLen, uint8_t* pOut)
{
    char text[32] = {0};
    // Two 32-bit numbers take at most 20 digits, so the text fits. The buffer must be zeroed
    // because the HMAC reads 8 bytes whatever the text's length: CRCs 123 and 45 give "12345" and
    // three zero bytes.
    std::snprintf(text, sizeof(text), "%u%u", dwHead, dwBody);
    unsigned int uLen = 0;
    HMAC(EVP_sha256(), pKey, static_cast<int>(dwKeyLen), reinterpret_cast<const uint8_t*>(text), 8, pOut, &uLen);
}

/* One EVP cipher pass; false on any failure. */
bool Cipher(const EVP_CIPHER* pCipher, bool bEncrypt, bool bPad, const uint8_t* pKey, const uint8_t* pIv,
            const uint8_t* pIn, size_t dwLen, Bytes& out)
{
    EVP_CIPHER_CTX* pCtx = EVP_CIPHER_CTX_new();
    if (pCtx == nullptr) {
        return false;
    }
    // The extra 32 bytes leave room for a padding block. The real size is set after the final
    // call, and a failure leaves the output empty.
    out.resize(dwLen + 32);
    int iLen = 0, iFinal = 0;
    bool bOk = EVP_CipherInit_ex(pCtx, pCipher, nullptr, pKey, pIv, bEncrypt ? 1 : 0) == 1 &&
               EVP_CIPHER_CTX_set_padding(pCtx, bPad ? 1 : 0) == 1 &&
               EVP_CipherUpdate(pCtx, out.data(), &iLen, pIn, static_cast<int>(dwLen)) == 1 &&
               EVP_CipherFinal_ex(pCtx, out.data() + iLen, &iFinal) == 1;
    EVP_CIPHER_CTX_free(pCtx);
    out.resize(bOk ? static_cast<size_t>(iLen + iFinal) : 0);
    return bOk;
}

// Writes n lower-case hex digits, high half of each byte first: 0xA7 becomes "a7". The 16 raw
// bytes are enough for 32 digits, so n must not go above 32.
void RandomHex(uint8_t* pOut, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    uint8_t raw[16];
    RAND_bytes(raw, sizeof(raw));
    for (size_t i = 0; i < n; ++i) {
        pOut[i] = static_cast<uint8_t>(kDigits[(raw[i / 2] >> ((i % 2) ? 0 : 4)) & 0x0F]);
    }
}

// The cipher XORs a key stream onto its input, so this one function both seals and opens. The key
// must be 32 bytes long.
bool ChaCha20(const Bytes& key, uint32_t dwId, const uint8_t* pIn, size_t dwLen, Bytes& out)
{
    /* the 16-byte IV: a zero block counter, then the data ID's bytes reversed and eight zero bytes */
    uint8_t iv[16] = {0};
    // For ID 0x01020304 the bytes at 4 to 7 are 04 03 02 01, the reverse of the order in the
    // payload header.
    iv[4] = static_cast<uint8_t>(dwId);
    iv[5] = static_cast<uint8_t>(dwId >> 8);
    iv[6] = static_cast<uint8_t>(dwId >> 16);
    iv[7] = static_cast<uint8_t>(dwId >> 24);
    return Cipher(EVP_chacha20(), true, false, key.data(), iv, pIn, dwLen, out);
}

// Makes a fresh key pair, agrees on a secret with the server's point, wraps the session key under
// the key derived from it and signs the result with a digest. The session key must have 16 bytes
// for SM2 and 32 otherwise. Failures of the key pair, the point or the wrapping are thrown as
// runtime_error.
Bytes KeyHeaderBody(int iWay, const Bytes& server, const Bytes& sessionKey, bool bBadDigest)
{
    Bytes body(kEcdhBodyLen, 0);
    RAND_bytes(body.data(), static_cast<int>(kWrappedKeyOffset));
    EC_KEY* pKey = EC_KEY_new_by_curve_name(CurveOf(iWay));
    const EC_GROUP* pGroup = pKey != nullptr ? EC_KEY_get0_group(pKey) : nullptr;
    EC_POINT* pPeer = pGroup != nullptr ? EC_POINT_new(pGroup) : nullptr;
    // Decoding also fails for a point that isn't on the curve. Both free functions accept null, so
    // this branch serves wherever the chain above stopped.
    if (pPeer == nullptr || EC_KEY_generate_key(pKey) != 1 ||
        EC_POINT_oct2point(pGroup, pPeer, server.data(), server.size(), nullptr) != 1) {
        EC_POINT_free(pPeer);
        EC_KEY_free(pKey);
        throw std::runtime_error("device key agreement: bad server public key");
    }
    uint8_t secret[32];
    // With no derivation function given, the result is the shared point's raw x coordinate, 32
    // bytes on these 256-bit curves.
    int iSecret = ECDH_compute_key(secret, sizeof(secret), pPeer, pKey, nullptr);
    EC_POINT_free(pPeer);
    uint8_t k[32];
    size_t dwK = 32;
    if (iWay == kEncryptWaySm2) {
        unsigned int uLen = 0;
        EVP_Digest(secret, static_cast<size_t>(iSecret), k, &uLen, EVP_sm3(), nullptr);
        // SM3 yields 32 bytes but SM4 takes a 16-byte key, so only the first half is used, for the
        // wrapping and for the digest alike.
        dwK = 16;
        // The bare 65-byte point fills 43 to 107; the rest of the public key field, up to 133,
        // stays zero.
        EC_POINT_point2oct(pGroup, EC_KEY_get0_public_key(pKey), POINT_CONVERSION_UNCOMPRESSED,
                           body.data() + kPublicKeyOffset, 65, nullptr);
    } else {
        std::memcpy(k, secret, 32);
        uint8_t* p = body.data() + kPublicKeyOffset;
        // The DER form of a P-256 public key is a 26-byte prefix and the 65-byte point, 91 in all,
        // which exactly fills the field. The call moves p forward, hence the separate pointer.
        if (i2d_EC_PUBKEY(pKey, &p) != 91) {
            EC_KEY_free(pKey);
            throw std::runtime_error("device key agreement: public key is not 91 bytes");
        }
    }
    EC_KEY_free(pKey);
    OPENSSL_cleanse(secret, sizeof(secret));
    Bytes wrapped;
    // Both branches must give 32 bytes: SM4 turns 16 bytes into 32 by adding a whole padding
    // block, while AES takes 32 bytes and needs padding off.
    bool bOk = iWay == kEncryptWaySm2
                   ? Cipher(EVP_sm4_ecb(), true, true, k, nullptr, sessionKey.data(), 16, wrapped)
                   : Cipher(EVP_aes_256_ecb(), true, false, k, nullptr, sessionKey.data(), 32, wrapped);
    if (!bOk || wrapped.size() != 32) {
        throw std::runtime_error("device key agreement: wrap failed");
    }
    std::memcpy(body.data() + kWrappedKeyOffset, wrapped.data(), 32);
    // This has to come last, since the digest covers all 134 bytes before it, the wrapped key and
    // public key included. There is no second part, so its CRC is given as 0.
    CrcDigest(Crc(body.data(), kDigestOffset), 0, k, dwK, body.data() + kDigestOffset);
    if (bBadDigest) {
        // Flipping one bit after the digest is made spoils the digest alone; the rest of the body
        // stays valid.
        body[kDigestOffset] ^= 0x01;
    }
    OPENSSL_cleanse(k, sizeof(k));
    return body;
}

// Holds one device's session key and data ID. AppendPreamble hands the key to the server, and Seal
// and Open then work with that same key.
class EncryptedWay : public PayloadWay {
public:
    EncryptedWay(const DeviceConfig& config) : m_iWay(config.iEncryptWay), m_config(config)
    {
        m_byChannel = m_iWay == kEncryptWaySm2 ? 0x30 : 0x10;
        m_sessionKey.resize(m_iWay == kEncryptWaySm2 ? 16 : 32);
        RAND_bytes(m_sessionKey.data(), static_cast<int>(m_sessionKey.size()));
        RAND_bytes(reinterpret_cast<uint8_t*>(&m_dwDataId), sizeof(m_dwDataId));
    }
    ~EncryptedWay() override { OPENSSL_cleanse(m_sessionKey.data(), m_sessionKey.size()); }

    uint8_t Channel() const override
    {
        // The override takes effect only after the preamble. AppendPreamble itself uses
        // m_byChannel, so the key header keeps the channel of its way even when the data is sent
        // on another.
        return m_bPreambleDone && m_config.byDataChannelOverride != 0 ? m_config.byDataChannelOverride : m_byChannel;
    }
    // Must match what Seal adds: 16 bytes for SM2, 11 + 32 = 43 for ChaCha20.
    size_t Overhead() const override { return m_iWay == kEncryptWaySm2 ? kIvLen : kInnerHeaderLen + kDigestLen; }
    const Bytes& SessionKey() const { return m_sessionKey; }

    void AppendPreamble(Bytes& out, uint16_t& wSeq) override
    {
        Bytes body = KeyHeaderBody(m_iWay, m_config.serverPublicKey, m_sessionKey, m_config.bBadEcdhDigest);
        AppendFrame(out, m_byChannel, wSeq++, kCmdEcdhHeader, body.data(), body.size());
        m_bPreambleDone = true;
    }

    // The returned pointer looks into scratch and holds only until scratch is changed. The data ID
    // goes up by one with each ChaCha20 payload, which gives each its own IV until the 32-bit
    // counter wraps; SM2 draws a new IV instead.
    const uint8_t* Seal(const uint8_t* pPlain, size_t dwLen, Bytes& scratch, size_t& dwOutLen) override
    {
        if (m_iWay == kEncryptWaySm2) {
            uint8_t iv[kIvLen];
            RandomHex(iv, kIvLen);
            scratch = SealSm4OfbPayload(m_sessionKey, iv, pPlain, dwLen);
        } else {
            scratch = SealChaCha20Payload(m_sessionKey, m_dwDataId++, pPlain, dwLen);
        }
        // Even an empty plaintext yields an IV or a header with a digest, so an empty result can
        // only mean failure.
        if (scratch.empty()) {
            throw std::runtime_error("sealing a payload failed");
        }
        dwOutLen = scratch.size();
        return scratch.data();
    }

    // The reverse of Seal, for payloads from the server. One that is too short or fails a check
    // gives null and leaves dwOutLen untouched.
    const uint8_t* Open(const uint8_t* pWire, size_t dwLen, Bytes& scratch, size_t& dwOutLen) override
    {
        if (m_iWay == kEncryptWaySm2) {
            if (dwLen < kIvLen) {
                return nullptr;
            }
            // A bare IV is a valid empty payload; returning pWire keeps the result apart from the
            // null of a rejected one.
            if (dwLen == kIvLen) {
                dwOutLen = 0;
                return pWire;
            }
            if (!Cipher(EVP_sm4_ofb(), false, false, m_sessionKey.data(), pWire, pWire + kIvLen, dwLen - kIvLen,
                        scratch)) {
                return nullptr;
            }
        } else {
            if (dwLen < kInnerHeaderLen + kDigestLen) {
                return nullptr;
            }
            // The check above keeps this from going below zero. A payload of 143 bytes gives n =
            // 100, and header bytes 3 and 4 must then read 0x00 0x64.
            size_t n = dwLen - kInnerHeaderLen - kDigestLen;
            if (pWire[0] != 0x24 || pWire[1] != 0x02 || ((size_t)pWire[3] << 8 | pWire[4]) != n) {
                return nullptr;
            }
            /* a device checks the digest the server seals with */
            uint8_t digest[kDigestLen];
            CrcDigest(Crc(pWire, kInnerHeaderLen), Crc(pWire + kInnerHeaderLen, n), m_sessionKey.data(), 32, digest);
            // The digest is made over the ciphertext, so a damaged payload is dropped before
            // anything is decrypted.
            if (std::memcmp(digest, pWire + kInnerHeaderLen + n, kDigestLen) != 0) {
                return nullptr;
            }
            uint32_t dwId = (uint32_t)pWire[7] << 24 | (uint32_t)pWire[8] << 16 | (uint32_t)pWire[9] << 8 | pWire[10];
            scratch.clear();
            if (n > 0 && !ChaCha(dwId, pWire + kInnerHeaderLen, n, scratch)) {
                return nullptr;
            }
        }
        dwOutLen = scratch.size();
        return scratch.data();
    }

private:
    bool ChaCha(uint32_t dwId, const uint8_t* pIn, size_t dwLen, Bytes& out)
    {
        return ChaCha20(m_sessionKey, dwId, pIn, dwLen, out);
    }

    int m_iWay;
    // Only a reference is kept, so the DeviceConfig must outlive this object.
    const DeviceConfig& m_config;
    uint8_t m_byChannel = 0x10;
    bool m_bPreambleDone = false;
    Bytes m_sessionKey;
    uint32_t m_dwDataId = 0;
};

} // namespace

// Runs the same builder as the device but turns its exceptions into an empty result.
Bytes BuildKeyHeaderBody(int iEncryptWay, const Bytes& serverPoint, const Bytes& sessionKey, bool bBadDigest)
{
    try {
        return KeyHeaderBody(iEncryptWay, serverPoint, sessionKey, bBadDigest);
    } catch (const std::runtime_error&) {
        return Bytes();
    }
}

// Builds header, ciphertext and digest in that order. Length and data ID are stored high byte
// first: 300 bytes give 0x01 0x2C. The length has two bytes, so dwLen must not exceed 65535.
Bytes SealChaCha20Payload(const Bytes& sessionKey, uint32_t dwDataId, const uint8_t* pPlain, size_t dwLen)
{
    uint8_t inner[kInnerHeaderLen] = {0x24,
                                      0x02,
                                      0x00,
                                      static_cast<uint8_t>(dwLen >> 8),
                                      static_cast<uint8_t>(dwLen),
                                      0,
                                      0,
                                      static_cast<uint8_t>(dwDataId >> 24),
                                      static_cast<uint8_t>(dwDataId >> 16),
                                      static_cast<uint8_t>(dwDataId >> 8),
                                      static_cast<uint8_t>(dwDataId)};
    Bytes cipher;
    if (dwLen > 0 && !ChaCha20(sessionKey, dwDataId, pPlain, dwLen, cipher)) {
        return Bytes();
    }
    uint8_t digest[kDigestLen];
    CrcDigest(Crc(inner, kInnerHeaderLen), Crc(cipher.data(), cipher.size()), sessionKey.data(), 32, digest);
    Bytes out(inner, inner + kInnerHeaderLen);
    out.insert(out.end(), cipher.begin(), cipher.end());
    out.insert(out.end(), digest, digest + kDigestLen);
    return out;
}

// The IV travels in clear in front of the ciphertext, so 100 bytes of plaintext become 116. An
// empty plaintext gives just the IV.
Bytes SealSm4OfbPayload(const Bytes& sessionKey, const uint8_t* pIv, const uint8_t* pPlain, size_t dwLen)
{
    Bytes cipher;
    if (dwLen > 0 && !Cipher(EVP_sm4_ofb(), true, false, sessionKey.data(), pIv, pPlain, dwLen, cipher)) {
        return Bytes();
    }
    Bytes out(pIv, pIv + kIvLen);
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
}

// Values of iEncryptWay other than the two encrypted ones get the plain way, and then *pSessionKey
// is left as it was.
std::unique_ptr<PayloadWay> MakePayloadWay(const DeviceConfig& config, Bytes* pSessionKey)
{
    if (config.iEncryptWay != kEncryptWayP256 && config.iEncryptWay != kEncryptWaySm2) {
        return MakePlainWay(config.byChannel);
    }
    auto pWay = std::make_unique<EncryptedWay>(config);
    if (pSessionKey != nullptr) {
        *pSessionKey = pWay->SessionKey();
    }
    return pWay;
}

// Tries the same decoding that KeyHeaderBody does, so a bad server key can be found without an
// exception in the middle of a session. Plain ways use no key and pass.
bool ServerKeyUsable(const DeviceConfig& config)
{
    if (config.iEncryptWay != kEncryptWayP256 && config.iEncryptWay != kEncryptWaySm2) {
        return true;
    }
    EC_GROUP* pGroup = EC_GROUP_new_by_curve_name(CurveOf(config.iEncryptWay));
    EC_POINT* pPoint = pGroup != nullptr ? EC_POINT_new(pGroup) : nullptr;
    bool bOk = pPoint != nullptr && EC_POINT_oct2point(pGroup, pPoint, config.serverPublicKey.data(),
                                                       config.serverPublicKey.size(), nullptr) == 1;
    EC_POINT_free(pPoint);
    EC_GROUP_free(pGroup);
    return bOk;
}

bool GenerateServerKey(int iWay, Bytes& privateDer, Bytes& publicPoint)
{
    EC_KEY* pKey = EC_KEY_new_by_curve_name(CurveOf(iWay));
    if (pKey == nullptr || EC_KEY_generate_key(pKey) != 1) {
        EC_KEY_free(pKey);
        return false;
    }
    // The first call only measures and the second writes, moving p to the end; comparing the two
    // lengths confirms the write.
    int iLen = i2d_ECPrivateKey(pKey, nullptr);
    privateDer.resize(iLen > 0 ? static_cast<size_t>(iLen) : 0);
    uint8_t* p = privateDer.data();
    bool bOk = iLen > 0 && i2d_ECPrivateKey(pKey, &p) == iLen;
    // An uncompressed point is one tag byte and two 32-byte coordinates. KeyHeaderBody and
    // ServerKeyUsable read the server key in this form.
    publicPoint.resize(65);
    bOk = bOk && EC_POINT_point2oct(EC_KEY_get0_group(pKey), EC_KEY_get0_public_key(pKey),
                                    POINT_CONVERSION_UNCOMPRESSED, publicPoint.data(), 65, nullptr) == 65;
    EC_KEY_free(pKey);
    return bOk;
}

} // namespace DevSim
