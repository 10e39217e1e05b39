/* Digests as hexadecimal text over the process-wide crypto instance. */
#include "ComInterfaceCoreBase_Digest.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_SSL.h"

// Turns each byte into two hex characters, high nibble first, so 0x3F becomes "3f", or "3F" with
// bUpper. szOut needs 2 * dwLen + 1 characters. Zero length gives an empty string even when pData
// is null; a null szOut leaves nothing written.
void CoreBase_HexEncode(const BYTE* pData, DWORD dwLen, BOOL bUpper, char* szOut)
{
    if (szOut == nullptr || (pData == nullptr && dwLen > 0)) {
        return;
    }
    const char* szDigits = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (DWORD i = 0; i < dwLen; ++i) {
        szOut[2 * i] = szDigits[pData[i] >> 4];
        szOut[2 * i + 1] = szDigits[pData[i] & 0x0F];
    }
    szOut[2 * dwLen] = '\0';
}

// Hashes through the shared crypto instance, then encodes the 32 digest bytes in lower case, so
// szOut needs 65 characters.
BOOL CoreBase_StrSHA256Hex(const BYTE* pData, DWORD dwLen, char* szOut)
{
    if (szOut == nullptr || (pData == nullptr && dwLen > 0)) {
        return FALSE;
    }
    Marlo::CSSLTransInterface* pTrans = Interim_GetCryptionIns();
    if (pTrans == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_StrSHA256Hex, Interim_GetCryptionIns Failed");
        return FALSE;
    }
    // Gives an empty message a non-null address; dwLen stays 0, so this byte is not part of the
    // message.
    static const BYTE s_byEmpty = 0;
    BYTE abyDigest[32];
    if (pTrans->SSLTrans_SHA256(pData != nullptr ? pData : &s_byEmpty, dwLen, abyDigest) == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_StrSHA256Hex, SSLTrans_SHA256 Failed, dwLen[%u]", dwLen);
        return FALSE;
    }
    CoreBase_HexEncode(abyDigest, sizeof(abyDigest), FALSE, szOut);
    return TRUE;
}
