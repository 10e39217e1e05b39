/* One-shot AES-128-CBC and SM4-CBC encryption and decryption of a buffer, with its padding. */
#ifndef CRYPTO_PROVIDER_H
#define CRYPTO_PROVIDER_H

#include "VDL_Types.h"

#include <cstddef>

/* The argument of CCryptoProvider::Encrypt and Decrypt; callers zero what they do not set. */
struct INTER_CRYPTO_PARAM {
    BYTE byCryptoType; /* 0 AES-128-CBC, 1 SM4-CBC */
    BYTE byRes1[3];
    DWORD dwIndex; /* caller's tag for the log lines */
    BYTE* pKey;    /* 16 bytes */
    BYTE* pIv;     /* 16 bytes, or null for the default IV */
    BYTE byRes2[8];
    BYTE* pInputData; /* AES encryption pads in place: room for 16 more bytes */
    DWORD dwInputDataLen;
    BYTE* pOutputData;
    DWORD dwOutputDataSize;
    DWORD* pOutputDataLen;
    BYTE byPaddingType; /* 0 zero padding, 1 count padding (PKCS#7); AES only */
    BYTE byRes3[7];
};

static_assert(sizeof(INTER_CRYPTO_PARAM) == 80 && offsetof(INTER_CRYPTO_PARAM, dwIndex) == 4 &&
                  offsetof(INTER_CRYPTO_PARAM, pKey) == 8 && offsetof(INTER_CRYPTO_PARAM, pIv) == 16 &&
                  offsetof(INTER_CRYPTO_PARAM, pInputData) == 32 &&
                  offsetof(INTER_CRYPTO_PARAM, dwInputDataLen) == 40 &&
                  offsetof(INTER_CRYPTO_PARAM, pOutputData) == 48 &&
                  offsetof(INTER_CRYPTO_PARAM, dwOutputDataSize) == 56 &&
                  offsetof(INTER_CRYPTO_PARAM, pOutputDataLen) == 64 &&
                  offsetof(INTER_CRYPTO_PARAM, byPaddingType) == 72,
              "INTER_CRYPTO_PARAM layout");

namespace Marlo {

/* Stateless: every call makes and frees its own client transport, so calls run in parallel. */
class CCryptoProvider {
public:
    static BOOL Encrypt(INTER_CRYPTO_PARAM* pParam);
    static BOOL Decrypt(INTER_CRYPTO_PARAM* pParam);
    /* 16 - (dwDataLen mod 16): 1..16, whatever the padding type. */
    static DWORD CalcPaddingLen(BYTE byPaddingType, DWORD dwDataLen);
};

} // namespace Marlo

#endif
