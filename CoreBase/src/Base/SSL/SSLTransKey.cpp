/* The public-key slots of the transport object: RSA key generation and decryption, EC key pairs, the
 * two ECDH slots and the SM2 slots over the table's SM2 operations.
 *
 * Each slot that has no output size passes one to a bounded form of its own (the ...Ex members), which
 * refuses what does not fit; private keys and shared secrets are wiped before their buffers go. */
#include "SSLTrans.h"

#include "ComInterfaceCoreBase.h"
#include "SSLCryptoParam.h"

#include <cstring>

namespace Marlo {

namespace {

/* The largest modulus OpenSSL handles (16384 bits), the size of the RSA staging buffer. */
const DWORD RSA_MAX_MODULUS_BYTES = 2048;
/* The stack buffers of the EC key and point encodings. */
const DWORD EC_ENCODING_MAX = 512;

/* The OpenSSL curve of an ENUM_ECDH_KEY_TYPE, 0 for none. */
int CurveOf(int iType)
{
    // The values are the curve NIDs that EC_KEY_new_by_curve_name takes. Callers test for 0 and
    // skip that call, so an unknown type ends as a null key.
    switch (iType) {
    case TYPE_SECP_256_R1:
        return 415;
    case TYPE_SECP_384_R1:
        return 715;
    case TYPE_SECP_SM2:
        return 1172;
    default:
        return 0;
    }
}

/* An EC key of the call, freed on every path. */
class CEcKey {
public:
    // Takes ownership of the key. Null is accepted, so the result of a failed or missing call can
    // be passed straight in and tested with Get().
    explicit CEcKey(EC_KEY* pKey) : m_pKey(pKey) {}
    ~CEcKey()
    {
        if (m_pKey != nullptr) {
            COpenSSLAPI::GetInstance()->CallVoid<ENUM_OPENSSL_EC_KEY_free>(m_pKey);
        }
    }
    // Copying is forbidden because two holders would free the same key twice.
    CEcKey(const CEcKey&) = delete;
    CEcKey& operator=(const CEcKey&) = delete;
    // Gives d2i access to the pointer itself, so that it can fill or replace the held key; the
    // destructor frees what is held at the end.
    EC_KEY*& Ref() { return m_pKey; }
    EC_KEY* Get() const { return m_pKey; }

private:
    EC_KEY* m_pKey;
};

/* An RSA key of the call, freed on every path. */
class CRsaKey {
public:
    // Same ownership rule as CEcKey, without a Ref(): an RSA key is complete or null when it is
    // handed over.
    explicit CRsaKey(RSA* pKey) : m_pKey(pKey) {}
    ~CRsaKey()
    {
        if (m_pKey != nullptr) {
            COpenSSLAPI::GetInstance()->CallVoid<ENUM_OPENSSL_RSA_free>(m_pKey);
        }
    }
    CRsaKey(const CRsaKey&) = delete;
    CRsaKey& operator=(const CRsaKey&) = delete;
    RSA* Get() const { return m_pKey; }

private:
    RSA* m_pKey;
};

/* The slot names of the three RSA sizes, for the log lines. */
const char* RsaSlot(int iBits)
{
    // Sizes other than 2048 and 3072 fall to the plain name, which is how the 1024-bit slot gets
    // its own.
    return iBits == 2048   ? "SSLTrans_GeneralRSAKey2048"
           : iBits == 3072 ? "SSLTrans_GeneralRSAKey3072"
                           : "SSLTrans_GeneralRSAKey";
}

} // namespace

/* ---------------------------------------------------------------- RSA */

BOOL CSSLTrans::GeneralRSAKeyEx(int iBits, BYTE* pPubKey, int iPubKeySize, int* piPubKeyLen, BYTE* pPriKey,
                                int iPriKeySize, int* piPriKeyLen)
{
    // Generates the key, measures both encodings, checks both against the buffers, and only then
    // writes. The two lengths are set last, so they change only when the whole call succeeds.
    const unsigned uThis = (unsigned)(uintptr_t)this;
    const char* szSlot = RsaSlot(iBits);
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    if (pPubKey == nullptr || piPubKeyLen == nullptr || pPriKey == nullptr || piPriKeyLen == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Invalid Param", uThis, szSlot);
        return FALSE;
    }
    // The 1024-bit slot names itself after RSA_new in its allocation lines.
    const char* szNewName = iBits == 1024 ? "SSLTrans_RSA_new" : szSlot;
    // From here the wrapper frees the key on each return, so the error branches below only log and
    // leave.
    CRsaKey rsa(pAPI->Call<ENUM_OPENSSL_RSA_new>((RSA*)nullptr));
    if (rsa.Get() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_RSA_new Failed", uThis, szNewName);
        return FALSE;
    }
    // The public exponent needs a number object of its own, which no wrapper guards; it is
    // released by hand below.
    BIGNUM* pE = pAPI->Call<ENUM_OPENSSL_BN_new>((BIGNUM*)nullptr);
    if (pE == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_BN_new Failed", uThis, szNewName);
        return FALSE;
    }
    // RSA_F4 is the exponent 65537. If setting it fails, the && skips the costly key generation,
    // and both failures share one log line.
    const BOOL bGenerated =
        pAPI->Call<ENUM_OPENSSL_BN_set_word>(0, pE, (BN_ULONG)RSA_F4) == 1 &&
        pAPI->Call<ENUM_OPENSSL_RSA_generate_key_ex>(0, rsa.Get(), iBits, pE, (BN_GENCB*)nullptr) == 1;
    // OpenSSL copies the exponent into the key, so this number can go at once, whether or not
    // generation worked.
    pAPI->CallVoid<ENUM_OPENSSL_BN_free>(pE);
    if (!bGenerated) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_RSA_generate_key_ex Failed", uThis,
                          szSlot);
        return FALSE;
    }
    // A null output asks only for the size of the PKCS#1 encoding. A 2048-bit public key takes 270
    // bytes: 261 for the modulus, 5 for the exponent and 4 for the outer header.
    const int iPubLen = pAPI->Call<ENUM_OPENSSL_i2d_RSAPublicKey>(-1, rsa.Get(), (unsigned char**)nullptr);
    if (iPubLen <= 0 || iPubLen > iPubKeySize) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_i2d_RSAPublicKey Failed", uThis, szSlot);
        return FALSE;
    }
    // The private size is checked before the public key is written, so a private buffer that is
    // too small leaves both outputs untouched.
    const int iPriLen = pAPI->Call<ENUM_OPENSSL_i2d_RSAPrivateKey>(-1, rsa.Get(), (unsigned char**)nullptr);
    if (iPriLen <= 0 || iPriLen > iPriKeySize) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_i2d_RSAPrivateKey Failed", uThis, szSlot);
        return FALSE;
    }
    // i2d advances the pointer it receives, so p stands in for the caller's buffer.
    unsigned char* p = pPubKey;
    if (pAPI->Call<ENUM_OPENSSL_i2d_RSAPublicKey>(-1, rsa.Get(), &p) != iPubLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_i2d_RSAPublicKey Failed", uThis, szSlot);
        return FALSE;
    }
    // p now points past the public key and has to be set again. If this write fails, the public
    // key is already in its buffer, so the outputs count only with TRUE.
    p = pPriKey;
    if (pAPI->Call<ENUM_OPENSSL_i2d_RSAPrivateKey>(-1, rsa.Get(), &p) != iPriLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_i2d_RSAPrivateKey Failed", uThis, szSlot);
        return FALSE;
    }
    *piPubKeyLen = iPubLen;
    *piPriKeyLen = iPriLen;
    return TRUE;
}

// Each buffer must offer 1024 bytes. The encodings stay below that: 140 bytes for the public key
// and about 610 for the private one.
BOOL CSSLTrans::SSLTrans_GeneralRSAKey(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen)
{
    // Without sizes the caller's buffers are taken to hold the bit length in bytes.
    return GeneralRSAKeyEx(1024, pPubKey, 1024, piPubKeyLen, pPriKey, 1024, piPriKeyLen);
}

// 2048 serves both as the bit length and as the assumed buffer size in bytes; the private key
// needs about 1190 of them.
BOOL CSSLTrans::SSLTrans_GeneralRSAKey2048(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen)
{
    return GeneralRSAKeyEx(2048, pPubKey, 2048, piPubKeyLen, pPriKey, 2048, piPriKeyLen);
}

// Here each buffer must offer 3072 bytes, of which the private key uses fewer than 1800.
BOOL CSSLTrans::SSLTrans_GeneralRSAKey3072(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen)
{
    return GeneralRSAKeyEx(3072, pPubKey, 3072, piPubKeyLen, pPriKey, 3072, piPriKeyLen);
}

// bPrivate picks the key decoder and the matching RSA operation together. The private form
// decrypts; the public form recovers data that was processed with the private key. szSlot only
// names the caller in the log.
BOOL CSSLTrans::RSADecryptEx(const char* szSlot, BOOL bPrivate, DWORD dwInLen, const BYTE* pIn, BYTE* pOut,
                             DWORD dwOutSize, DWORD* pdwOutLen, const BYTE* pKeyDer, int iKeyLen)
{
    const unsigned uThis = (unsigned)(uintptr_t)this;
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    // The upper bound is the size of the staging buffer and also keeps the later cast of dwInLen
    // to int in range.
    if (pIn == nullptr || pOut == nullptr || pKeyDer == nullptr || iKeyLen <= 0 || dwInLen == 0 ||
        dwInLen > RSA_MAX_MODULUS_BYTES) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Invalid parameter, dwInLen[%u]", uThis, szSlot,
                          dwInLen);
        return FALSE;
    }
    // d2i allocates the key and moves p, not pKeyDer. The key's size comes from this DER, not from
    // the slot that was called.
    const unsigned char* p = pKeyDer;
    CRsaKey rsa(bPrivate ? pAPI->Call<ENUM_OPENSSL_d2i_RSAPrivateKey>((RSA*)nullptr, (RSA**)nullptr, &p, (long)iKeyLen)
                         : pAPI->Call<ENUM_OPENSSL_d2i_RSAPublicKey>((RSA*)nullptr, (RSA**)nullptr, &p, (long)iKeyLen));
    if (rsa.Get() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, %s Failed", uThis, szSlot,
                          bPrivate ? "SSLTrans_d2i_RSAPrivateKey" : "SSLTrans_d2i_RSAPublicKey");
        return FALSE;
    }
    // OpenSSL writes up to the modulus size: stage it, hand out only the plaintext, and only if it fits.
    BYTE abyPlain[RSA_MAX_MODULUS_BYTES];
    // The padding takes at least 11 bytes, so a 256-byte input yields at most 245 bytes of
    // plaintext.
    const int iPlain = bPrivate ? pAPI->Call<ENUM_OPENSSL_RSA_private_decrypt>(-1, (int)dwInLen, pIn, abyPlain,
                                                                               rsa.Get(), RSA_PKCS1_PADDING)
                                : pAPI->Call<ENUM_OPENSSL_RSA_public_decrypt>(-1, (int)dwInLen, pIn, abyPlain,
                                                                              rsa.Get(), RSA_PKCS1_PADDING);
    // From here on the outcome goes into bOk without an early return, so the wipe below is reached
    // on each path.
    BOOL bOk = FALSE;
    // Only a negative result is a failure. 0 is an empty plaintext, which succeeds with nothing
    // copied.
    if (iPlain < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, %s Failed", uThis, szSlot,
                          bPrivate ? "SSLTrans_RSA_private_decrypt" : "SSLTrans_RSA_public_decrypt");
    } else if ((DWORD)iPlain > dwOutSize) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Output Too Small, iPlainLen[%d], dwOutSize[%u]",
                          uThis, szSlot, iPlain, dwOutSize);
    } else {
        memcpy(pOut, abyPlain, (size_t)iPlain);
        if (pdwOutLen != nullptr) {
            *pdwOutLen = (DWORD)iPlain;
        }
        bOk = TRUE;
    }
    // Runs after failures as well, since plaintext that was too large for the caller is still in
    // the buffer.
    pAPI->SSLTrans_cleanse(abyPlain, sizeof(abyPlain));
    return bOk;
}

// The plaintext length is not reported, because null is passed for it; the caller has to know the
// length from the content or by agreement.
BOOL CSSLTrans::SSLTrans_DecryptByPrivateKey(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPriKeyDer,
                                             int iPriKeyLen)
{
    // The output holds the modulus size, which a well-formed ciphertext's length is.
    return RSADecryptEx("SSLTrans_DecryptByPrivateKey", TRUE, dwInLen, pIn, pOut, dwInLen, nullptr, pPriKeyDer,
                        iPriKeyLen);
}

// Differs from the slot above only in the name it logs. The 2048 is not enforced: a key of another
// size is decoded and used in the same way.
BOOL CSSLTrans::SSLTrans_DecryptByPrivateKey2048(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPriKeyDer,
                                                 int iPriKeyLen)
{
    return RSADecryptEx("SSLTrans_DecryptByPrivateKey2048", TRUE, dwInLen, pIn, pOut, dwInLen, nullptr, pPriKeyDer,
                        iPriKeyLen);
}

// The key is read as a PKCS#1 RSAPublicKey, the form GeneralRSAKeyEx writes, and not as the wider
// structure that also carries an algorithm identifier.
BOOL CSSLTrans::SSLTrans_DecryptByPublicKey(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPubKeyDer,
                                            int iPubKeyLen)
{
    return RSADecryptEx("SSLTrans_DecryptByPublicKey", FALSE, dwInLen, pIn, pOut, dwInLen, nullptr, pPubKeyDer,
                        iPubKeyLen);
}

/* ---------------------------------------------------------------- EC key pairs */

BOOL CSSLTrans::GenerateECDHPubPriKeyEx(int iType, BYTE* pPubKey, DWORD dwPubKeySize, int* piPubKeyLen, BYTE* pPriKey,
                                        DWORD dwPriKeySize, DWORD* pdwPriKeyLen, BYTE* pDerPubKey,
                                        DWORD dwDerPubKeySize, DWORD* pdwDerPubKeyLen)
{
    // One generated key is handed out in up to three forms: the raw uncompressed point, the
    // private key as DER and, for P-256 only, the public key as DER. Each form is checked against
    // its buffer before it is copied.
    const unsigned uThis = (unsigned)(uintptr_t)this;
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    // The DER public key outputs are required only for P-256. For the other curves they may be
    // null and are left untouched.
    if (pPubKey == nullptr || piPubKeyLen == nullptr || pPriKey == nullptr || pdwPriKeyLen == nullptr ||
        (iType == TYPE_SECP_256_R1 && (pDerPubKey == nullptr || pdwDerPubKeyLen == nullptr))) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey, Invalid parameter",
                          uThis);
        return FALSE;
    }
    // An unsupported type and a failed allocation both give a null key and share the log line
    // below.
    const int iCurve = CurveOf(iType);
    CEcKey key(iCurve == 0 ? nullptr : pAPI->Call<ENUM_OPENSSL_EC_KEY_new_by_curve_name>((EC_KEY*)nullptr, iCurve));
    if (key.Get() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey, SSLTrans_EC_KEY_new_by_curve_name Failed",
                          uThis);
        return FALSE;
    }
    if (pAPI->Call<ENUM_OPENSSL_EC_KEY_generate_key>(0, key.Get()) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey, SSLTrans_EC_KEY_generate_key Failed",
                          uThis);
        return FALSE;
    }
    // The get0 calls lend pointers into the key. They must not be freed and are valid only while
    // key lives.
    const EC_POINT* pPoint = pAPI->Call<ENUM_OPENSSL_EC_KEY_get0_public_key>((const EC_POINT*)nullptr, key.Get());
    const EC_GROUP* pGroup = pAPI->Call<ENUM_OPENSSL_EC_KEY_get0_group>((const EC_GROUP*)nullptr, key.Get());
    if (pPoint == nullptr || pGroup == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey, SSLTrans_EC_KEY_get0_public_key Failed",
                          uThis);
        return FALSE;
    }
    BYTE abyPoint[EC_ENCODING_MAX];
    // The uncompressed form is one lead byte followed by X and Y: 65 bytes for P-256 and SM2, 97
    // for P-384. It is staged locally so that the caller's size is tested before its buffer is
    // touched.
    const size_t uPoint = pAPI->Call<ENUM_OPENSSL_EC_POINT_point2oct>(
        (size_t)0, pGroup, pPoint, POINT_CONVERSION_UNCOMPRESSED, abyPoint, sizeof(abyPoint), (BN_CTX*)nullptr);
    if (uPoint < 1 || uPoint > EC_ENCODING_MAX || uPoint > dwPubKeySize) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey, SSLTrans_EC_POINT_point2oct Failed, iLen[%d]", uThis,
            (int)uPoint);
        return FALSE;
    }
    memcpy(pPubKey, abyPoint, uPoint);
    *piPubKeyLen = (int)uPoint;
    // A null pointer here makes i2d allocate a buffer of the exact size, which this method must
    // release through OpenSSL's own free.
    unsigned char* pPriDer = nullptr;
    const int iPri = pAPI->Call<ENUM_OPENSSL_i2d_ECPrivateKey>(-1, key.Get(), &pPriDer);
    BOOL bOk = TRUE;
    // The public point and its length have already been handed out at this stage, so a failure
    // leaves them set; callers must go by the return value.
    if (iPri < 1 || (DWORD)iPri > EC_ENCODING_MAX || (DWORD)iPri > dwPriKeySize || pPriDer == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey, SSLTrans_i2dECPrivateKey Failed, iLen[%d]",
                          uThis, iPri);
        bOk = FALSE;
    } else {
        memcpy(pPriKey, pPriDer, (size_t)iPri);
        *pdwPriKeyLen = (DWORD)iPri;
    }
    if (pPriDer != nullptr) {
        // The buffer holds the private key, so it is wiped before it goes back to the heap. A
        // negative length becomes 0, because cast to size_t it would turn into a huge count.
        pAPI->SSLTrans_cleanse(pPriDer, iPri > 0 ? (size_t)iPri : 0);
        pAPI->SSLTrans_CRYPTO_free(pPriDer);
    }
    // Skipped when the private key failed, so that bOk keeps that failure. A P-256 key with a
    // named curve encodes to 91 bytes here.
    if (bOk && iType == TYPE_SECP_256_R1) {
        unsigned char* pPubDer = nullptr;
        const int iPub = pAPI->Call<ENUM_OPENSSL_i2d_EC_PUBKEY>(-1, key.Get(), &pPubDer);
        if (iPub < 1 || (DWORD)iPub > EC_ENCODING_MAX || (DWORD)iPub > dwDerPubKeySize || pPubDer == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey SSLTrans_i2dECPubKey Failed, iLen[%d]",
                              uThis, iPub);
            bOk = FALSE;
        } else {
            memcpy(pDerPubKey, pPubDer, (size_t)iPub);
            *pdwDerPubKeyLen = (DWORD)iPub;
        }
        // This buffer holds only public data and is freed without a wipe.
        if (pPubDer != nullptr) {
            pAPI->SSLTrans_CRYPTO_free(pPubDer);
        }
    }
    return bOk;
}

// Without sizes each output is taken to hold EC_ENCODING_MAX, 512 bytes. A caller with smaller
// buffers needs the Ex form, which knows the real sizes.
BOOL CSSLTrans::SSLTrans_GenerateECDHPubPriKey(int iType, BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey,
                                               DWORD* pdwPriKeyLen, BYTE* pDerPubKey, DWORD* pdwDerPubKeyLen)
{
    return GenerateECDHPubPriKeyEx(iType, pPubKey, EC_ENCODING_MAX, piPubKeyLen, pPriKey, EC_ENCODING_MAX, pdwPriKeyLen,
                                   pDerPubKey, EC_ENCODING_MAX, pdwDerPubKeyLen);
}

/* ---------------------------------------------------------------- ECDH */

BOOL CSSLTrans::ECDHSharePoint(const char* szSlot, int iType, BYTE* pShareKey, DWORD dwShareKeySize,
                               DWORD* pdwShareKeyLen, const BYTE* pPriKeyDer, int iPriKeyLen, const BYTE* pPeerPoint,
                               int iPeerPointLen)
{
    // Builds the own key, decodes the peer's point on that key's curve and derives the secret.
    // Pointers and lengths are not tested here; both callers do that first.
    const unsigned uThis = (unsigned)(uintptr_t)this;
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    const int iCurve = CurveOf(iType);
    CEcKey key(iCurve == 0 ? nullptr : pAPI->Call<ENUM_OPENSSL_EC_KEY_new_by_curve_name>((EC_KEY*)nullptr, iCurve));
    if (key.Get() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_EC_KEY_new_by_curve_name Failed", uThis,
                          szSlot);
        return FALSE;
    }
    // A key that does not decode leaves no private value, and the computation fails below.
    const unsigned char* p = pPriKeyDer;
    // Decoding goes into the key that already has the curve. A curve named in the DER replaces
    // that group, so the group must be fetched after this call; a pointer taken earlier could be
    // left dangling.
    pAPI->Call<ENUM_OPENSSL_d2i_ECPrivateKey>((EC_KEY*)nullptr, &key.Ref(), &p, (long)iPriKeyLen);
    const EC_GROUP* pGroup = pAPI->Call<ENUM_OPENSSL_EC_KEY_get0_group>((const EC_GROUP*)nullptr, key.Get());
    if (pGroup == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_EC_KEY_get0_group Failed", uThis, szSlot);
        return FALSE;
    }
    // This point has no wrapper, so after this allocation the method must run on to the free at
    // its end instead of returning early.
    EC_POINT* pPeer = pAPI->Call<ENUM_OPENSSL_EC_POINT_new>((EC_POINT*)nullptr, pGroup);
    if (pPeer == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_EC_POINT_new Failed", uThis, szSlot);
        return FALSE;
    }
    BOOL bOk = FALSE;
    // Fails for bytes that are not a point of the group, such as the 97 bytes of a P-384 point
    // when the own key is on P-256.
    const int iRet = pAPI->Call<ENUM_OPENSSL_EC_POINT_oct2point>(-1, pGroup, pPeer, pPeerPoint, (size_t)iPeerPointLen,
                                                                 (BN_CTX*)nullptr);
    // The secret is as long as the field, rounded up to whole bytes: 256 bits give (256 + 7) / 8 =
    // 32, and 384 bits give 48.
    const int iDegree = pAPI->Call<ENUM_OPENSSL_EC_GROUP_get_degree>(0, pGroup);
    const DWORD dwSecret = (DWORD)((iDegree + 7) / 8);
    // The decoding error is reported first. A degree of 0, the fallback of a missing entry, is
    // caught in the next branch, so that no secret of zero length is requested.
    if (iRet <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_EC_POINT_oct2point Failed, iRet[%d]",
                          uThis, szSlot, iRet);
    } else if (iDegree <= 0 || dwSecret > dwShareKeySize) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Share Key Too Long, dwLen[%u], dwSize[%u]", uThis,
                          szSlot, dwSecret, dwShareKeySize);
    } else {
        *pdwShareKeyLen = dwSecret;
        // With no derivation function passed, the result is the raw X coordinate of the shared
        // point; hashing it is left to the caller. The length is stored before the computation, so
        // it has meaning only with TRUE. A missing entry gives -1, which fails the test.
        bOk = pAPI->Call<ENUM_OPENSSL_ECDH_compute_key>(-1, pShareKey, (size_t)dwSecret, (const EC_POINT*)pPeer,
                                                        key.Get(),
                                                        (void* (*)(const void*, size_t, void*, size_t*)) nullptr) > 0;
        if (!bOk) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_ECDH_compute_key Failed", uThis,
                              szSlot);
        }
    }
    // Only the peer's point is released here; the group belongs to the key, which its wrapper
    // frees.
    pAPI->CallVoid<ENUM_OPENSSL_EC_POINT_free>(pPeer);
    return bOk;
}

// Checks the arguments that ECDHSharePoint relies on. The peer's key is expected as a raw encoded
// point, the form that GenerateECDHPubPriKeyEx writes to pPubKey.
BOOL CSSLTrans::ECDHComputeShareKeyEx(int iType, BYTE* pShareKey, DWORD dwShareKeySize, DWORD* pdwShareKeyLen,
                                      const BYTE* pPriKeyDer, int iPriKeyLen, const BYTE* pPeerPoint, int iPeerPointLen)
{
    if (pShareKey == nullptr || pdwShareKeyLen == nullptr || pPriKeyDer == nullptr || iPriKeyLen <= 0 ||
        pPeerPoint == nullptr || iPeerPointLen <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ECDHComputeShareKey, Invalid parameter",
                          (unsigned)(uintptr_t)this);
        return FALSE;
    }
    return ECDHSharePoint("SSLTrans_ECDHComputeShareKey", iType, pShareKey, dwShareKeySize, pdwShareKeyLen, pPriKeyDer,
                          iPriKeyLen, pPeerPoint, iPeerPointLen);
}

BOOL CSSLTrans::SSLTrans_ECDHComputeShareKey(int iType, BYTE* pShareKey, DWORD* pdwShareKeyLen, const BYTE* pPriKeyDer,
                                             int iPriKeyLen, const BYTE* pPeerPoint, int iPeerPointLen)
{
    // Without a size the secret buffer holds the largest secret of the curves offered (P-384).
    return ECDHComputeShareKeyEx(iType, pShareKey, ECDH_SHARE_KEY_MAX, pdwShareKeyLen, pPriKeyDer, iPriKeyLen,
                                 pPeerPoint, iPeerPointLen);
}

// Leads to the same computation as the slot above, but takes the peer's key as DER, the form
// written to pDerPubKey. The key is turned into a raw point first, and from there both slots share
// one path.
BOOL CSSLTrans::SSLTrans_ECCDHComputeShareKey(int iType, BYTE* pShareKey, DWORD* pdwShareKeyLen, const BYTE* pPriKeyDer,
                                              int iPriKeyLen, const BYTE* pPeerKeyDer, int iPeerKeyLen)
{
    const unsigned uThis = (unsigned)(uintptr_t)this;
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    if (pShareKey == nullptr || pdwShareKeyLen == nullptr || pPriKeyDer == nullptr || iPriKeyLen <= 0 ||
        pPeerKeyDer == nullptr || iPeerKeyLen <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey, Invalid parameter",
                          uThis);
        return FALSE;
    }
    const unsigned char* p = pPeerKeyDer;
    // The curve of this key comes from the peer's DER and not from iType, so the two can differ at
    // this stage.
    CEcKey peer(pAPI->Call<ENUM_OPENSSL_d2i_EC_PUBKEY>((EC_KEY*)nullptr, (EC_KEY**)nullptr, &p, (long)iPeerKeyLen));
    if (peer.Get() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey, SSLTrans_d2iECPubKey fail", uThis);
        return FALSE;
    }
    // The point and the group are borrowed from peer, which therefore has to live until the
    // encoding below is done.
    const EC_POINT* pPoint = pAPI->Call<ENUM_OPENSSL_EC_KEY_get0_public_key>((const EC_POINT*)nullptr, peer.Get());
    if (pPoint == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey SSLTrans_EC_KEY_get0_public_key Failed.",
                          uThis);
        return FALSE;
    }
    const EC_GROUP* pGroup = pAPI->Call<ENUM_OPENSSL_EC_KEY_get0_group>((const EC_GROUP*)nullptr, peer.Get());
    if (pGroup == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey, SSLTrans_EC_KEY_get0_group Failed.", uThis);
        return FALSE;
    }
    BYTE abyPoint[EC_ENCODING_MAX];
    // Encoding the point detaches it from the peer's group. ECDHSharePoint decodes it again on the
    // own key's curve, so a peer key from another curve normally fails there.
    const size_t uPoint = pAPI->Call<ENUM_OPENSSL_EC_POINT_point2oct>(
        (size_t)0, pGroup, pPoint, POINT_CONVERSION_UNCOMPRESSED, abyPoint, sizeof(abyPoint), (BN_CTX*)nullptr);
    // 0 is both OpenSSL's error result and the fallback of a missing entry.
    if (uPoint == 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey SSLTrans_EC_POINT_point2oct Failed, Retlen[%d].", uThis, 0);
        return FALSE;
    }
    // This slot has no size parameter either, so pShareKey must hold ECDH_SHARE_KEY_MAX bytes.
    return ECDHSharePoint("SSLTrans_ECCDHComputeShareKey", iType, pShareKey, ECDH_SHARE_KEY_MAX, pdwShareKeyLen,
                          pPriKeyDer, iPriKeyLen, abyPoint, (int)uPoint);
}

/* ---------------------------------------------------------------- SM2 */

BOOL CSSLTrans::SSLTrans_GenerateSM2Key(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen)
{
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    // The pair arrives in one buffer with the private scalar first and the public point after it.
    BYTE abyPair[SM2_SCALAR_LEN + SM2_POINT_LEN];
    // The pointer tests come first in the chain, so no key is created when there is nowhere to put
    // it.
    if (pPubKey == nullptr || piPubKeyLen == nullptr || pPriKey == nullptr || piPriKeyLen == nullptr ||
        !pAPI->SSLTrans_SM2CreateKeyPair(abyPair)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_GenerateSM2Key Failed",
                          (unsigned)(uintptr_t)this);
        return FALSE;
    }
    // No sizes are passed, so the caller must provide SM2_POINT_LEN bytes for the public key and
    // SM2_SCALAR_LEN for the private one.
    memcpy(pPubKey, abyPair + SM2_SCALAR_LEN, SM2_POINT_LEN);
    memcpy(pPriKey, abyPair, SM2_SCALAR_LEN);
    // The private scalar also lies in this stack buffer and would outlive the call without the
    // wipe.
    pAPI->SSLTrans_cleanse(abyPair, sizeof(abyPair));
    *piPubKeyLen = SM2_POINT_LEN;
    *piPriKeyLen = SM2_SCALAR_LEN;
    return TRUE;
}

// iOutputBufLen works both ways: on entry it is the capacity of pOutputBuf, on return the length
// of the ciphertext.
BOOL CSSLTrans::SSLTrans_SM2Encrypt(INTER_SM2_PARAM* pParam)
{
    const unsigned uThis = (unsigned)(uintptr_t)this;
    if (pParam == nullptr || pParam->pInputBuf == nullptr || pParam->iInputBufLen <= 0 ||
        pParam->pOutputBuf == nullptr || pParam->pKey == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM2Encrypt, Invalid parameter", uThis);
        return FALSE;
    }
    // The sum is formed in 64 bits, because an input length near the int maximum plus the overhead
    // would overflow an int and could pass the test.
    if ((long long)pParam->iOutputBufLen < (long long)pParam->iInputBufLen + SM2_CIPHER_OVERHEAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM2Encrypt, lpSM2Param->iOutputBufLen[%d]",
                          uThis, pParam->iOutputBufLen);
        return FALSE;
    }
    BYTE* pOut = pParam->pOutputBuf;
    // The output is laid out in three runs: the point, the bytes from SM2_POINT_LEN up to
    // SM2_CIPHER_OVERHEAD, and then as many bytes as the plaintext has. SSLTrans_SM2Decrypt splits
    // its input at the same offsets, so the two must change together.
    const BOOL bOk = COpenSSLAPI::GetInstance()->SSLTrans_SM2Encrypt(
        pParam->pInputBuf, pParam->iInputBufLen, pParam->pKey, pOut, pOut + SM2_POINT_LEN, pOut + SM2_CIPHER_OVERHEAD);
    // Set even when the encryption failed, so only the return value tells success. The capacity is
    // overwritten as well, and a caller that reuses the structure must set it again.
    pParam->iOutputBufLen = pParam->iInputBufLen + SM2_CIPHER_OVERHEAD;
    return bOk;
}

BOOL CSSLTrans::SSLTrans_SM2Decrypt(INTER_SM2_PARAM* pParam)
{
    const unsigned uThis = (unsigned)(uintptr_t)this;
    // The length must exceed the overhead, not merely reach it, so the message length computed
    // below is at least 1.
    if (pParam == nullptr || pParam->pInputBuf == nullptr || pParam->iInputBufLen <= SM2_CIPHER_OVERHEAD ||
        pParam->pOutputBuf == nullptr || pParam->pKey == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM2Decrypt, Invalid parameter", uThis);
        return FALSE;
    }
    // Removes the fixed part: an input of SM2_CIPHER_OVERHEAD + 100 bytes holds a message of 100.
    const int iMsgLen = pParam->iInputBufLen - SM2_CIPHER_OVERHEAD;
    if (pParam->iOutputBufLen < iMsgLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM2Decrypt, lpSM2Param->iOutputBufLen[%d]",
                          uThis, pParam->iOutputBufLen);
        return FALSE;
    }
    const BYTE* pIn = pParam->pInputBuf;
    // The three input pointers follow the layout that SSLTrans_SM2Encrypt writes; only the last
    // run has a variable length, passed as iMsgLen.
    const BOOL bOk = COpenSSLAPI::GetInstance()->SSLTrans_SM2Decrypt(
        pIn, pIn + SM2_POINT_LEN, pIn + SM2_CIPHER_OVERHEAD, iMsgLen, pParam->pKey, pParam->pOutputBuf);
    // As in encryption, the capacity is replaced by the message length whatever the outcome, so
    // pOutputBuf may be used only after TRUE.
    pParam->iOutputBufLen = iMsgLen;
    return bOk;
}

} // namespace Marlo
