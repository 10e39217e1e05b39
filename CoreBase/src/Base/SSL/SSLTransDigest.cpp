/* The digest, MAC, key-derivation, random and ASN.1 octet-string slots of the transport object: each
 * forwards to OpenSSL through the table, with the fallback of its slot when an entry is missing. */
#include "SSLTrans.h"

#include "ComInterfaceCoreBase.h"
#include "SSLCryptoParam.h"

#include <cstring>

namespace Marlo {

/* ---------------------------------------------------------------- HMAC */

unsigned char* CSSLTrans::SSLTrans_HMAC_SM3(const void* pKey, int iKeyLen, const unsigned char* pData, size_t uLen,
                                            unsigned char* pOut, unsigned int* puOutLen)
{
    // The digest is looked up in the table on each call, so an OpenSSL without SM3 ends in a log
    // line and null before the MAC is attempted.
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    const EVP_MD* pMd = pAPI->Call<ENUM_OPENSSL_EVP_sm3>((const EVP_MD*)nullptr);
    if (pMd == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_HMAC_SM3, SSLTrans_EVP_sm3 Failed",
                          (unsigned)(uintptr_t)this);
        return nullptr;
    }
    // OpenSSL's HMAC answers a null output with a static buffer of its own, which concurrent
    // callers would share, so null is refused here, without a log line.
    return pOut == nullptr ? nullptr : pAPI->SSLTrans_HMAC(pMd, pKey, iKeyLen, pData, uLen, pOut, puOutLen);
}

// The digest and its log name are chosen together, so one failure branch below serves the three
// types. pOut has no size parameter and must hold the whole MAC: 20 bytes for SHA-1, 32 for
// SHA-256, 48 for SHA-384.
unsigned char* CSSLTrans::SSLTrans_HMAC_SHA(int iType, const void* pKey, int iKeyLen, const unsigned char* pData,
                                            size_t uLen, unsigned char* pOut, unsigned int* puOutLen)
{
    const unsigned uThis = (unsigned)(uintptr_t)this;
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    const EVP_MD* pMd = nullptr;
    const char* szDigest = nullptr;
    switch (iType) {
    case ENUM_HMAC_SHA_256:
        pMd = pAPI->Call<ENUM_OPENSSL_EVP_sha256>((const EVP_MD*)nullptr);
        szDigest = "SSLTrans_EVP_sha256";
        break;
    case ENUM_HMAC_SHA_1:
        // SHA-1 is fetched by a member of the table object instead of Call, so the result for a
        // missing entry is decided there; the null test below covers it too.
        pMd = pAPI->SSLTrans_EVP_sha1();
        szDigest = "SSLTrans_EVP_sha1";
        break;
    case ENUM_HMAC_SHA_384:
        pMd = pAPI->Call<ENUM_OPENSSL_EVP_sha384>((const EVP_MD*)nullptr);
        szDigest = "SSLTrans_EVP_sha384";
        break;
    default:
        // Returning here keeps a bad argument apart in the log from a digest that OpenSSL does not
        // offer.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SSLHMAC, Invalid enumType[%d]", uThis, iType);
        return nullptr;
    }
    if (pMd == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_HMAC_SHA, %s Failed", uThis, szDigest);
        return nullptr;
    }
    return pOut == nullptr ? nullptr : pAPI->SSLTrans_HMAC(pMd, pKey, iKeyLen, pData, uLen, pOut, puOutLen);
}

/* ---------------------------------------------------------------- SHA-2, MD5, SM3 */

int CSSLTrans::SSLTrans_SHA256Init(SHA256_CTX* pCtx)
{
    // Init, Update and Final work on one context that the caller owns, in that order. A 0 can mean
    // a null context, a missing entry or a failure in OpenSSL.
    return pCtx == nullptr ? 0 : COpenSSLAPI::GetInstance()->Call<ENUM_OPENSSL_SHA256_Init>(0, pCtx);
}

// May be repeated between Init and Final: "ab" followed by "c" gives the digest of "abc". Only the
// context is checked; pData and uLen go on as given.
int CSSLTrans::SSLTrans_SHA256Update(SHA256_CTX* pCtx, const void* pData, size_t uLen)
{
    return pCtx == nullptr ? 0 : COpenSSLAPI::GetInstance()->Call<ENUM_OPENSSL_SHA256_Update>(0, pCtx, pData, uLen);
}

// Writes 32 bytes to pDigest. The context needs a new Init before it can hash another message.
int CSSLTrans::SSLTrans_SHA256Final(unsigned char* pDigest, SHA256_CTX* pCtx)
{
    return pCtx == nullptr || pDigest == nullptr
               ? 0
               : COpenSSLAPI::GetInstance()->Call<ENUM_OPENSSL_SHA256_Final>(0, pDigest, pCtx);
}

// The one-shot form needs no context and returns pDigest on success, so the pointer doubles as the
// success flag. The buffer must hold 32 bytes.
unsigned char* CSSLTrans::SSLTrans_SHA256(const unsigned char* pData, size_t uLen, unsigned char* pDigest)
{
    return pDigest == nullptr
               ? nullptr
               : COpenSSLAPI::GetInstance()->Call<ENUM_OPENSSL_SHA256>((unsigned char*)nullptr, pData, uLen, pDigest);
}

// Same contract as the SHA-256 form, with 48 bytes written.
unsigned char* CSSLTrans::SSLTrans_SHA384(const unsigned char* pData, size_t uLen, unsigned char* pDigest)
{
    return pDigest == nullptr
               ? nullptr
               : COpenSSLAPI::GetInstance()->Call<ENUM_OPENSSL_SHA384>((unsigned char*)nullptr, pData, uLen, pDigest);
}

// Same contract again, with 64 bytes written.
unsigned char* CSSLTrans::SSLTrans_SHA512(const unsigned char* pData, size_t uLen, unsigned char* pDigest)
{
    return pDigest == nullptr
               ? nullptr
               : COpenSSLAPI::GetInstance()->Call<ENUM_OPENSSL_SHA512>((unsigned char*)nullptr, pData, uLen, pDigest);
}

// Same contract again, with 16 bytes written.
unsigned char* CSSLTrans::SSLTrans_MD5(const unsigned char* pData, size_t uLen, unsigned char* pDigest)
{
    return pDigest == nullptr
               ? nullptr
               : COpenSSLAPI::GetInstance()->Call<ENUM_OPENSSL_MD5>((unsigned char*)nullptr, pData, uLen, pDigest);
}

// Runs the EVP steps on a context made for this call, so calls share no hashing state. pDigest
// must hold 32 bytes.
BOOL CSSLTrans::SSLTrans_SM3(const BYTE* pData, DWORD dwLen, BYTE* pDigest)
{
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    // A null pData is accepted with length 0, which hashes the empty message; with another length
    // it would be read.
    if (pDigest == nullptr || (pData == nullptr && dwLen != 0)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM3, Invalid parameter",
                          (unsigned)(uintptr_t)this);
        return FALSE;
    }
    EVP_MD_CTX* pCtx = pAPI->Call<ENUM_OPENSSL_EVP_MD_CTX_new>((EVP_MD_CTX*)nullptr);
    if (pCtx == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM3, SSLTrans_EVP_MD_CTX_new Failed",
                          (unsigned)(uintptr_t)this);
        return FALSE;
    }
    // A new context is already empty, so the result of the reset is not tested.
    pAPI->Call<ENUM_OPENSSL_EVP_MD_CTX_reset>(0, pCtx);
    const EVP_MD* pMd = pAPI->Call<ENUM_OPENSSL_EVP_sm3>((const EVP_MD*)nullptr);
    unsigned int uOut = 0;
    // The chain stops at the first step that fails, so the digest is finished only after all data
    // went in. A missing entry yields 0 and fails its test like an OpenSSL error.
    const BOOL bOk = pMd != nullptr &&
                     pAPI->Call<ENUM_OPENSSL_EVP_DigestInit_ex>(0, pCtx, pMd, (ENGINE*)nullptr) == 1 &&
                     pAPI->Call<ENUM_OPENSSL_EVP_DigestUpdate>(0, pCtx, pData, (size_t)dwLen) == 1 &&
                     pAPI->Call<ENUM_OPENSSL_EVP_DigestFinal_ex>(0, pCtx, pDigest, &uOut) == 1;
    // Freed before the result is examined, so success and failure share one release.
    pAPI->CallVoid<ENUM_OPENSSL_EVP_MD_CTX_free>(pCtx);
    if (!bOk) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM3, SSLTrans_EVP_Digest Failed",
                          (unsigned)(uintptr_t)this);
    }
    return bOk;
}

/* ---------------------------------------------------------------- PBKDF2 */

int CSSLTrans::SSLTrans_PKCS5_PBKDF2_HMAC_SHA256(const char* szPass, int iPassLen, const unsigned char* pSalt,
                                                 int iSaltLen, int iIter, int iKeyLen, unsigned char* pKey)
{
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    // The digest is tested before the output, so a missing SHA-256 gives -1 even when pKey is
    // null. Success is 1 and -1 is nonzero, so callers must compare with 1.
    const EVP_MD* pMd = pAPI->Call<ENUM_OPENSSL_EVP_sha256>((const EVP_MD*)nullptr);
    if (pMd == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_PKCS5_PBKDF2_HMAC_SHA256, SSLTrans_EVP_sha256 Failed",
                          (unsigned)(uintptr_t)this);
        return -1;
    }
    if (pKey == nullptr || iKeyLen <= 0) {
        return 0;
    }
    // iKeyLen is not tied to the digest size, because PBKDF2 joins blocks: 48 bytes take one full
    // block of 32 and 16 bytes of a second. A missing entry gives -1.
    return pAPI->Call<ENUM_OPENSSL_PKCS5_PBKDF2_HMAC>(-1, szPass, iPassLen, pSalt, iSaltLen, iIter, pMd, iKeyLen, pKey);
}

int CSSLTrans::SSLTrans_PKCS5_PBKDF2_HMAC_SM3(const char* szPass, int iPassLen, const unsigned char* pSalt,
                                              int iSaltLen, int iIter, int iKeyLen, unsigned char* pKey)
{
    // Same steps and return values as the SHA-256 slot, with SM3 as the digest under the HMAC.
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    const EVP_MD* pMd = pAPI->Call<ENUM_OPENSSL_EVP_sm3>((const EVP_MD*)nullptr);
    if (pMd == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_PKCS5_PBKDF2_HMAC_SM3, SSLTrans_EVP_sm3 Failed",
                          (unsigned)(uintptr_t)this);
        return -1;
    }
    if (pKey == nullptr || iKeyLen <= 0) {
        return 0;
    }
    return pAPI->Call<ENUM_OPENSSL_PKCS5_PBKDF2_HMAC>(-1, szPass, iPassLen, pSalt, iSaltLen, iIter, pMd, iKeyLen, pKey);
}

/* ---------------------------------------------------------------- random bytes */

int CSSLTrans::SSLTrans_RAND_Bytes(unsigned char* pBuf, int iNum)
{
    // A count of 0 passes this test and goes on to the generator.
    if (pBuf == nullptr || iNum < 0) {
        return -1;
    }
    // Only OpenSSL's generator: a missing entry or a failed draw is a failure, never a buffer of zeros.
    return COpenSSLAPI::GetInstance()->SSLTrans_RAND_Bytes(pBuf, iNum);
}

/* ---------------------------------------------------------------- ASN.1 OCTET STRING */

int CSSLTrans::SSLTrans_ASN1_Encode(const BYTE* pData, int iLen, BYTE* pOut, int iOutSize)
{
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    if (pData == nullptr || iLen < 0 || pOut == nullptr) {
        return -1;
    }
    ASN1_OCTET_STRING* pStr = pAPI->Call<ENUM_OPENSSL_ASN1_OCTET_STRING_new>((ASN1_OCTET_STRING*)nullptr);
    if (pStr == nullptr) {
        return -1;
    }
    int iRet = -1;
    if (pAPI->Call<ENUM_OPENSSL_ASN1_OCTET_STRING_set>(0, pStr, pData, iLen) == 1) {
        // With a null output i2d only measures. 16 data bytes need 18 (tag, one length byte,
        // data), while 200 need 203, because the length then takes two bytes.
        const int iDer = pAPI->Call<ENUM_OPENSSL_i2d_ASN1_OCTET_STRING>(-1, pStr, (unsigned char**)nullptr);
        if (iDer > 0 && iDer <= iOutSize) {
            // i2d moves the pointer it is given past the written bytes, so it gets a copy. A
            // length other than the measured one counts as failure.
            unsigned char* p = pOut;
            iRet = pAPI->Call<ENUM_OPENSSL_i2d_ASN1_OCTET_STRING>(-1, pStr, &p) == iDer ? iDer : -1;
        }
    }
    // Reached on each path after the allocation, so later steps set iRet instead of returning.
    pAPI->CallVoid<ENUM_OPENSSL_ASN1_OCTET_STRING_free>(pStr);
    return iRet;
}

int CSSLTrans::SSLTrans_ASN1_Decode(const BYTE* pDer, int iLen, BYTE* pOut, int iOutSize)
{
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    if (pDer == nullptr || iLen <= 0 || pOut == nullptr) {
        return -1;
    }
    const unsigned char* p = pDer;
    // The null second argument makes d2i allocate a new string, which this method must free. It
    // advances p, so pDer itself is not passed.
    ASN1_OCTET_STRING* pStr = pAPI->Call<ENUM_OPENSSL_d2i_ASN1_OCTET_STRING>(
        (ASN1_OCTET_STRING*)nullptr, (ASN1_OCTET_STRING**)nullptr, &p, (long)iLen);
    if (pStr == nullptr) {
        return -1;
    }
    int iRet = -1;
    // The content length is checked against iOutSize before the copy. An empty string (DER 04 00)
    // gives -1, so success is a result above 0.
    if (pStr->length > 0 && pStr->length <= iOutSize && pStr->data != nullptr) {
        memcpy(pOut, pStr->data, (size_t)pStr->length);
        iRet = pStr->length;
    }
    pAPI->CallVoid<ENUM_OPENSSL_ASN1_OCTET_STRING_free>(pStr);
    return iRet;
}

} // namespace Marlo
