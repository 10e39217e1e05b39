/* The flat crypto functions over the crypto facade and the process-wide key stores. */
#ifndef COM_INTERFACE_CORE_BASE_CRYPTO_H
#define COM_INTERFACE_CORE_BASE_CRYPTO_H

#include "TamCryptInterface.h"

struct INTER_ECDH_KEY;

/* A new facade from the plain heap, or null. */
Marlo::CTamCryptInterface* Interim_CreateTAMEncrypt(void);
/* Deletes a facade; null is logged and reaches the assert hook. */
void Interim_DestroyTAMEncrypt(Marlo::CTamCryptInterface* pEncrypt);

BOOL Interim_EncryptByAesCbc(INTER_AES_PARAM* lpAesParam);
BOOL Interim_DecryptByAesCbc(INTER_AES_PARAM* lpAesParam);
BOOL Interim_EncryptByAesEcb(INTER_AES_PARAM* lpAesParam);
BOOL Interim_DecryptByAesEcb(INTER_AES_PARAM* lpAesParam);
BOOL Interim_DecryptByPrivateKey(Marlo::CTamCryptInterface* pInterface, int iInputBufLen, const BYTE* pInputBuf,
                                 BYTE* pOutputBuf);
BOOL Interim_DecryptByPrivateKey2048(Marlo::CTamCryptInterface* pInterface, int iInputBufLen, const BYTE* pInputBuf,
                                     BYTE* pOutputBuf);
/* RSA decryption with the caller's private key through the RSA key store. */
BOOL Interim_DecryptByPrivateKeyEx(const BYTE* pPriKey, int iPriKeyLen, const BYTE* pInputBuf, int iInputBufLen,
                                   BYTE* pOutputBuf, int* pOutputBufLen);
BOOL Interim_DecryptByPrivateKeyEx2048(const BYTE* pPriKey, int iPriKeyLen, const BYTE* pInputBuf, int iInputBufLen,
                                       BYTE* pOutputBuf, int* pOutputBufLen);
BOOL Interim_DecryptByPrivateKeyEx3072(const BYTE* pPriKey, int iPriKeyLen, const BYTE* pInputBuf, int iInputBufLen,
                                       BYTE* pOutputBuf, int* pOutputBufLen);
/* The plaintext length, <= 0 on failure. */
int Interim_DecryptBySM2PrivateKey(Marlo::CTamCryptInterface* pInterface, const BYTE* pInputBuf, int iInputBufLen,
                                   BYTE* pOutputBuf, int iOutBufLen);
/* Copies the ECDH key store's current pair of enumType (ENUM_ECDH_KEY_TYPE); generates nothing. */
BOOL Interim_GenerateECDHKey(int enumType, INTER_ECDH_KEY* pECDHKey);
BOOL Interim_GeneratePublicKey(Marlo::CTamCryptInterface* pInterface, BYTE* pKey, int* pKeyLen);
BOOL Interim_GeneratePublicKey2048(Marlo::CTamCryptInterface* pInterface, BYTE* pKey, int* pKeyLen);
/* Copy the RSA key store's current pair of the size; generate nothing. */
BOOL Interim_GenerateRSAKey(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen);
BOOL Interim_GenerateRSAKey2048(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen);
BOOL Interim_GenerateRSAKey3072(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen);
BOOL Interim_GenerateSM2Key(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen);
BOOL Interim_GenerateSM2PublicKey(Marlo::CTamCryptInterface* pInterface, BYTE* pKey, int* pKeyLen);
BOOL Interim_SM2(INTER_SM2_PARAM* pParam, BOOL bEncrypt);
BOOL Interim_SM4(INTER_SM4_PARAM* pParam, BOOL bEncrypt);

#endif
