/* The computing members of the CoreBase_ interface: crypto over the shared crypto instance or a
 * caller's facade, digests, Base64 and ASN.1, hex and random texts, small text routines and the
 * character-set conversions. None of them checks that the core is started. */
#ifndef COM_INTERFACE_CORE_BASE_ENCODE_H
#define COM_INTERFACE_CORE_BASE_ENCODE_H

#include "ComInterfaceCoreBase_Crypto.h"
#include "VDL_Types.h"

/* ---- through the shared crypto instance (1 success, 0 failure) ---- */
/* ECDH with a DER private key and the peer's encoded curve point (iType ENUM_ECDH_KEY_TYPE). */
BOOL CoreBase_ECDHComputeShareKey(int iType, BYTE* pShareKey, DWORD* pdwShareKeyLen, const BYTE* pPriKey,
                                  int iPriKeyLen, const BYTE* pPeerPoint, int iPeerPointLen);
/* The same with the peer's public key in DER form. */
BOOL CoreBase_ECDHComputeShareKeyDer(int iType, BYTE* pShareKey, DWORD* pdwShareKeyLen, const BYTE* pPriKey,
                                     int iPriKeyLen, const BYTE* pPeerKey, int iPeerKeyLen);
/* ChaCha20 of dwInLen bytes with a 32-byte key, the counter and a 12-byte nonce; both directions. */
BOOL CoreBase_CHACHA20(BYTE* pOut, int* piOutLen, const BYTE* pIn, DWORD dwInLen, const BYTE* pKey, DWORD dwCounter,
                       const BYTE* pNonce);
/* HMAC-SHA-256 into 32 bytes; iReserved is not read. */
BOOL CoreBase_HMAC_SHA256(const BYTE* pKey, DWORD dwKeyLen, const BYTE* pData, int iDataLen, BYTE* pOut, int iReserved);
/* Asks for a digest the instance does not serve: always logs its failure. */
void CoreBase_HMAC_MD5_Encrypt(const BYTE* pData, DWORD dwDataLen, const BYTE* pKey, DWORD dwKeyLen, BYTE* pOut);
void CoreBase_MD5_Original(const BYTE* pData, DWORD dwLen, BYTE* pOut);
/* 32 hex digits, no terminator; szOut untouched on failure. */
void CoreBase_MD5(const BYTE* pData, DWORD dwLen, char* szOut, BOOL bUpper);
BOOL CoreBase_SM3_Original(const BYTE* pData, DWORD dwLen, BYTE* pOut);
/* 64 lower-case hex digits and a terminator (65 bytes). */
BOOL CoreBase_SM3(const BYTE* pData, int iLen, char* szOut);
BOOL CoreBase_StrSHA256(const BYTE* pData, int iLen, BYTE* pOut);
/* Characters of a SHA-256 digest written as hexadecimal text, without the terminator. */
#define COREBASE_SHA256_HEX_LEN 64
/* 64 lower-case hex digits and a terminator (65 bytes); FALSE when the digest fails. */
BOOL CoreBase_StrSHA256Hex(const BYTE* pData, int iLen, char* szOut);

/* ---- through a crypto facade: the Interim_ operation's answer ---- */
Marlo::CTamCryptInterface* CoreBase_CreateTAMEncrypt(void);
void CoreBase_DestroyTAMEncrypt(Marlo::CTamCryptInterface* pEncrypt);
BOOL CoreBase_EncryptByAesCbc(INTER_AES_PARAM* pParam);
BOOL CoreBase_DecryptByAesCbc(INTER_AES_PARAM* pParam);
BOOL CoreBase_EncryptByAesEcb(INTER_AES_PARAM* pParam);
BOOL CoreBase_DecryptByAesEcb(INTER_AES_PARAM* pParam);
BOOL CoreBase_EncryptBySM2(INTER_SM2_PARAM* pParam);
BOOL CoreBase_DecryptBySM2(INTER_SM2_PARAM* pParam);
BOOL CoreBase_EncryptBySM4(INTER_SM4_PARAM* pParam);
BOOL CoreBase_DecryptBySM4(INTER_SM4_PARAM* pParam);
int CoreBase_DecryptBySM2PrivateKey(Marlo::CTamCryptInterface* pEncrypt, const BYTE* pIn, DWORD dwInLen, BYTE* pOut,
                                    int iOutLen);
BOOL CoreBase_DecryptByPrivateKey(Marlo::CTamCryptInterface* pEncrypt, DWORD dwInLen, const BYTE* pIn, BYTE* pOut);
BOOL CoreBase_DecryptByPrivateKey2048(Marlo::CTamCryptInterface* pEncrypt, DWORD dwInLen, const BYTE* pIn, BYTE* pOut);
BOOL CoreBase_DecryptByPrivateKeyEx(const BYTE* pPriKey, int iPriKeyLen, const BYTE* pIn, int iInLen, BYTE* pOut,
                                    int* piOutLen);
BOOL CoreBase_DecryptByPrivateKeyEx2048(const BYTE* pPriKey, int iPriKeyLen, const BYTE* pIn, int iInLen, BYTE* pOut,
                                        int* piOutLen);
BOOL CoreBase_DecryptByPrivateKeyEx3072(const BYTE* pPriKey, int iPriKeyLen, const BYTE* pIn, int iInLen, BYTE* pOut,
                                        int* piOutLen);
BOOL CoreBase_GeneratePublicKey(Marlo::CTamCryptInterface* pEncrypt, BYTE* pKey, int* piKeyLen);
BOOL CoreBase_GeneratePublicKey2048(Marlo::CTamCryptInterface* pEncrypt, BYTE* pKey, int* piKeyLen);
BOOL CoreBase_GenerateSM2PublicKey(Marlo::CTamCryptInterface* pEncrypt, BYTE* pKey, int* piKeyLen);
BOOL CoreBase_GenerateRSAKey(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen);
BOOL CoreBase_GenerateRSAKey2048(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen);
BOOL CoreBase_GenerateRSAKey3072(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen);
BOOL CoreBase_GenerateSM2Key(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen);
BOOL CoreBase_GenerateECDHKey(int enumType, INTER_ECDH_KEY* pECDHKey);

/* ---- encodings and text routines ---- */
/* Base64 with a CR LF after each 80 characters: the length written or -1. */
int CoreBase_Base64Encode(const BYTE* pIn, int iInLen, char* pOut, int iOutSize);
int CoreBase_Base64Decode(const char* pIn, int iInLen, BYTE* pOut);
int CoreBase_DecodeBase64(const char* pIn, BYTE* pOut, int iInLen);
int CoreBase_ASN1_Encode(const BYTE* pData, int iDataLen, BYTE* pOut, int iOutSize);
int CoreBase_ASN1_Decode(const BYTE* pData, int iDataLen, BYTE* pOut, int iOutSize);
/* Two hex digits per byte and a terminator: szOut holds 2 iLen + 1 characters. */
void CoreBase_HexEncode(const BYTE* pData, int iLen, BOOL bUpper, char* szOut);
/* Lower-case hex into a zero-filled szDst; nothing when iDstLen / 2 < iSrcLen. */
void CoreBase_ByteArrayToHexString(const BYTE* pSrc, int iSrcLen, char* szDst, int iDstLen);
/* Hex pairs until the terminator, iSrcLen characters or dwOutSize bytes; a trailing single digit is
 * ignored. 0 at the first pair that is not hex (the bytes before it are written). */
BOOL CoreBase_HexStringToByteArray(const char* szSrc, int iSrcLen, BYTE* pOut, DWORD dwOutSize);
/* The text between szBegin and szEnd within the first iSrcLen characters, terminated in szOut. */
BOOL CoreBase_GetMidString(const char* pSrc, int iSrcLen, const char* szBegin, const char* szEnd, char* szOut,
                           DWORD dwOutSize);
/* Copies positions 0 to iLen - 2 without CR LF pairs: the bytes written (no terminator). */
int CoreBase_EliminateCRLF(const char* pSrc, int iLen, char* pDst);
/* The same, every '+' written as "%2B". */
int CoreBase_EliminateCRLFForURL(const char* pSrc, int iLen, char* pDst);
DWORD CoreBase_DJBHash(const BYTE* pData, DWORD dwLen);
/* Random lower-case hex digits from the SSL library's random source (or getrandom), no terminator. */
void CoreBase_GenerateHexKey(char* szOut); /* 32 */
void CoreBase_GenerateHexIV(char* szOut);  /* 16 */
DWORD CoreBase_GenerateRandomHex(char* szOut, DWORD dwLen);

/* ---- character sets (1 GB18030, 6 UTF-8; see CharEncode.h) ---- */
BOOL CoreBase_CharEncodeConvert(const char* pInput, DWORD dwInputLen, DWORD dwInEncodeType, char* pOutput,
                                DWORD dwOutputLen, DWORD dwOutEncodeType);
BOOL CoreBase_A2UTF8(const char* pIn, DWORD dwInSize, char* pOut, DWORD dwOutSize, DWORD* pdwOutLen);
BOOL CoreBase_UTF82A(const char* pIn, DWORD dwInSize, char* pOut, DWORD dwOutSize, DWORD* pdwOutLen);
BOOL CoreBase_IsUTF8(const BYTE* pData, int iLen);
int CoreBase_StrCmpGBToUTF8(const char* szUTF8, const char* szGB);

#endif
