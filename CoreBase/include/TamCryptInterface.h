/* The crypto facade's abstract interface and the AES argument record of the flat crypto functions. */
#ifndef TAM_CRYPT_INTERFACE_H
#define TAM_CRYPT_INTERFACE_H

#include "SSLCryptoParam.h"
#include "VDL_Types.h"

#include <cstddef>

namespace Marlo {

/* Keys generated or set stay in the object; every operation answers 0 (DecryptBySM2PrivateKey: -1) on
 * failure after one log line. Not locked: one owner at a time. */
class CTamCryptInterface {
public:
    virtual ~CTamCryptInterface() {}

    /* RSA: a fresh pair kept in the object, the public key (DER RSAPublicKey) returned. */
    virtual BOOL GeneratePublicKey(BYTE* pKey, int* pKeyLen) = 0;
    virtual BOOL GeneratePublicKey2048(BYTE* pKey, int* pKeyLen) = 0;
    /* PKCS#1 v1.5 decryption with the kept key; pOutputBuf holds iInputBufLen bytes; length not reported. */
    virtual BOOL DecryptByPrivateKey(int iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf) = 0;
    virtual BOOL DecryptByPrivateKey2048(int iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf) = 0;
    /* Replaces the key of DecryptByPrivateKey (any RSA size); a bad key leaves no key at all. */
    virtual void SetPrivateKey(const BYTE* pKey, DWORD dwLen) = 0;
    virtual BOOL GenerateRSAKey(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen) = 0;
    virtual BOOL GenerateRSAKey2048(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen) = 0;
    virtual BOOL GenerateRSAKey3072(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen) = 0;
    /* A fresh SM2 pair (65-byte point, 32-byte scalar), returned only. */
    virtual BOOL GenerateSM2Key(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen) = 0;

    /* AES: key 0..32 bytes and IV 0..16 bytes; a refused value keeps the previous one. */
    virtual void SetAesCbcKey(const BYTE* pKey, int iKeyLen) = 0;
    virtual void SetAesCbcIv(const BYTE* pIv, int iIvLen) = 0;
    virtual BOOL AesCbcEncrypt(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen) = 0;
    virtual BOOL AesCbcDecrypt(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen) = 0;
    virtual BOOL AesEcbEncrypt(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen) = 0;
    virtual BOOL AesEcbDecrypt(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen) = 0;

    /* SM2 with the record's key; iOutputBufLen is the size in and the length written out. */
    virtual BOOL SM2(INTER_SM2_PARAM* pParam, BOOL bEncrypt) = 0;
    /* A fresh SM2 pair kept in the object, the public point returned. */
    virtual BOOL GenerateSM2PublicKey(BYTE* pKey, int* pKeyLen) = 0;
    /* SM2 decryption with the kept private key: the plaintext length, or -1. */
    virtual int DecryptBySM2PrivateKey(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf,
                                       int iOutputBufLen) = 0;
    virtual BOOL SM4(INTER_SM4_PARAM* pParam, BOOL bEncrypt) = 0;
};

} // namespace Marlo

/* The argument of the flat AES functions; callers zero what they do not set. */
struct INTER_AES_PARAM {
    Marlo::CTamCryptInterface* pInterface;
    BYTE* pInputBuf;
    int iInputBufLen;
    BYTE* pOutputBuf;
    int iOutputBufLen;
    BYTE* pKey;
    int iKeyLen; /* at most 32 */
    BYTE* pIv;
    int iIvLen; /* at most 16; CBC only */
};

static_assert(offsetof(INTER_AES_PARAM, iInputBufLen) == 16 && offsetof(INTER_AES_PARAM, pOutputBuf) == 24 &&
                  offsetof(INTER_AES_PARAM, iOutputBufLen) == 32 && offsetof(INTER_AES_PARAM, pKey) == 40 &&
                  offsetof(INTER_AES_PARAM, iKeyLen) == 48 && offsetof(INTER_AES_PARAM, pIv) == 56 &&
                  offsetof(INTER_AES_PARAM, iIvLen) == 64,
              "INTER_AES_PARAM layout");

#endif
