/* The argument records and choices of the transport object's crypto slots: SM4 and SM2 parameters,
 * the SM4 modes, the ECDH curves and the HMAC digests. The record layouts are a format: asserted. */
#ifndef SSL_CRYPTO_PARAM_H
#define SSL_CRYPTO_PARAM_H

#include "VDL_Types.h"

#include <cstddef>

/* ENUM_SM4_MODE: the SM4 mode of INTER_SM4_PARAM; any other value is refused. */
enum ENUM_SM4_MODE {
    ENUM_SM4_MODE_CBC = 0,
    ENUM_SM4_MODE_ECB = 1,
    ENUM_SM4_MODE_CFB128 = 2,
    ENUM_SM4_MODE_OFB = 3,
    ENUM_SM4_MODE_CTR = 4,
    ENUM_SM4_MODE_CBC2 = 5 /* the same cipher as ENUM_SM4_MODE_CBC */
};

/* ENUM_ECDH_KEY_TYPE: the curve of the EC key and ECDH slots. */
enum ENUM_ECDH_KEY_TYPE { TYPE_SECP_256_R1 = 2, TYPE_SECP_384_R1 = 3, TYPE_SECP_SM2 = 16 };

/* The record of CECDHKey::GetECDHKey and Interim_GenerateECDHKey: the caller's buffers and their sizes
 * in, the lengths written out. dwKeyForm picks the public form (1 DER for P-256, 4 raw and 5 the
 * second form for SM2). */
#ifndef INTER_ECDH_KEY_DEFINED
#define INTER_ECDH_KEY_DEFINED
struct INTER_ECDH_KEY {
    BYTE* pPriKeyBuf;
    BYTE* pPubKeyBuf;
    DWORD dwPriKeyBufSize;
    DWORD dwPubKeyBufSize;
    DWORD dwPriKeyLen;
    DWORD dwPubKeyLen;
    DWORD dwKeyForm;
};
#endif

/* ENUM_HMAC_SHA_TYPE: the digest of SSLTrans_HMAC_SHA. */
enum ENUM_HMAC_SHA_TYPE { ENUM_HMAC_SHA_256 = 1, ENUM_HMAC_SHA_1 = 2, ENUM_HMAC_SHA_384 = 7 };

/* The argument of SSLTrans_SM2Encrypt and SSLTrans_SM2Decrypt. iOutputBufLen is the output size on
 * entry and the length written on return. pKey: the 65-byte public point (encryption) or the 32-byte
 * private key (decryption). */
struct INTER_SM2_PARAM {
    void* pInterface; /* the crypto facade; not read by the slots */
    BYTE* pInputBuf;
    int iInputBufLen;
    BYTE* pOutputBuf;
    int iOutputBufLen;
    BYTE* pKey;
    int iKeyLen;
};

/* The argument of SSLTrans_SM4. iOutputBufLen is the output size on entry and the bytes written on
 * success; the key and the IV (not used in ECB mode) are 16 bytes. */
struct INTER_SM4_PARAM {
    void* pInterface; /* the crypto facade; not read by the slots */
    BYTE* pInputBuf;
    int iInputBufLen;
    BYTE* pOutputBuf;
    int iOutputBufLen;
    BYTE* pKey;
    int iKeyLen;
    BYTE* pIv;
    int iIvLen;
    BYTE byRes[16];
    DWORD mode; /* ENUM_SM4_MODE */
};

static_assert(offsetof(INTER_SM2_PARAM, iInputBufLen) == 16 && offsetof(INTER_SM2_PARAM, pOutputBuf) == 24 &&
                  offsetof(INTER_SM2_PARAM, iOutputBufLen) == 32 && offsetof(INTER_SM2_PARAM, pKey) == 40 &&
                  offsetof(INTER_SM2_PARAM, iKeyLen) == 48,
              "INTER_SM2_PARAM layout");
static_assert(offsetof(INTER_SM4_PARAM, pKey) == 40 && offsetof(INTER_SM4_PARAM, iKeyLen) == 48 &&
                  offsetof(INTER_SM4_PARAM, pIv) == 56 && offsetof(INTER_SM4_PARAM, iIvLen) == 64 &&
                  offsetof(INTER_SM4_PARAM, byRes) == 68 && offsetof(INTER_SM4_PARAM, mode) == 84,
              "INTER_SM4_PARAM layout");

/* Sizes of the SM2 layouts. */
#define SM2_POINT_LEN 65
#define SM2_SCALAR_LEN 32
#define SM2_DIGEST_LEN 32
#define SM2_CIPHER_OVERHEAD (SM2_POINT_LEN + SM2_DIGEST_LEN)

#endif
