/* The computing CoreBase_ functions: crypto forwards to the shared instance and the facade, digests
 * printed as hex, Base64 and ASN.1 forwards, hex and random texts and the small text routines. */
#include "ComInterfaceCoreBase_Encode.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"
#include "SSLEncode.h"

#include <stdio.h>
#include <string.h>
#include <sys/random.h>

using Marlo::CSSLTransInterface;
using Marlo::CTamCryptInterface;

namespace {

// An MD5 digest has 16 bytes, which print as 32 hex digits.
const int DIGEST_LEN_MD5 = 16;
// SM3 and SHA-256 both give 32 bytes, so their hex text takes 64 digits and a terminator, 65
// characters in all.
const int DIGEST_LEN_32 = 32;
// Type value that selects MD5 in SSLTrans_HMAC_SHA, which is used here for both the SHA-256 and
// the MD5 variant.
const DWORD HMAC_TYPE_MD5 = 3;

/* The shared instance, or null after "<szName>, Interim_GetCryptionIns Failed". */
CSSLTransInterface* CryptoIns(const char* szName)
{
    // Each caller passes its name for the log line and must stop on null; nothing here creates or
    // releases an instance.
    CSSLTransInterface* pIns = Interim_GetCryptionIns();
    if (pIns == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Interim_GetCryptionIns Failed", szName);
    }
    return pIns;
}

/* Random bytes from the SSL library, or from the kernel when it is not loaded; FALSE when neither. */
BOOL RandomBytes(BYTE* pBuf, size_t uLen)
{
    const Marlo::COpenSSLAPI* pAPI = Marlo::COpenSSLAPI::GetInstance();
    while (uLen > 0) {
        // Works in pieces of at most 4096 bytes, which also keeps the length within the int that
        // the library call takes. A request for 5000 bytes runs as 4096 and then 904.
        int iChunk = uLen > 4096 ? 4096 : (int)uLen;
        // The source is chosen anew for each piece, so a library call that fails in the middle is
        // made up for by the kernel without starting over.
        if (pAPI == nullptr || pAPI->SSLTrans_RAND_Bytes(pBuf, iChunk) != 1) {
            // getrandom may deliver fewer bytes than asked for. The piece is then cut to what
            // arrived, and the loop requests the rest.
            ssize_t iGot = getrandom(pBuf, (size_t)iChunk, 0);
            if (iGot <= 0) {
                // Earlier pieces may already be in the buffer at this point, so on FALSE the
                // caller must discard all of it.
                return FALSE;
            }
            iChunk = (int)iGot;
        }
        pBuf += iChunk;
        uLen -= (size_t)iChunk;
    }
    return TRUE;
}

const char* Digits(BOOL bUpper)
{
    // Each table has 16 digits, so an index must be a half byte from 0 to 15; the callers ensure
    // this with a shift by 4 or a mask of 0x0F.
    return bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
}

// Turns one hex digit of either case into its value, so b and B both give 11. Every other
// character gives -1, including the terminator, and CoreBase_HexStringToByteArray relies on that
// to catch a string of odd length.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/* The first position of szMarker within [pFrom, pEnd), or null; an empty marker matches at once. */
const char* FindIn(const char* pFrom, const char* pEnd, const char* szMarker)
{
    size_t uLen = strlen(szMarker);
    // The remaining length is tested before the comparison, so memcmp does not read past pEnd.
    // With a marker of 3 characters in a window of 5, positions 0 to 2 are tried.
    for (const char* p = pFrom; (size_t)(pEnd - p) >= uLen; ++p) {
        if (memcmp(p, szMarker, uLen) == 0) {
            return p;
        }
    }
    return nullptr;
}

// Copies the text without its CR LF pairs and returns the number of characters written. A CR or LF
// on its own is kept. No terminator is added, so the caller has to use the returned length.
int EliminateCRLFLoop(const char* pSrc, int iLen, char* pDst, BOOL bURL)
{
    // iLen includes a final character that is not copied, such as the terminator. Below 2 nothing
    // is left to copy, so the result is 0.
    if (pSrc == nullptr || pDst == nullptr || iLen < 2) {
        return 0;
    }
    int iOut = 0;
    for (int i = 0; i < iLen - 1; ++i) {
        // Each plus sign grows to three characters, so the output can need 3 * (iLen - 1) bytes.
        // For this reason pDst must not be the source buffer in URL mode; without it the output
        // never overtakes the input.
        if (bURL && pSrc[i] == '+') {
            memcpy(pDst + iOut, "%2B", 3);
            iOut += 3;
            continue;
        }
        // The bound iLen - 1 keeps the uncopied last character out of the test, so a CR right
        // before it is copied even if that character is an LF. For ab CR LF cd and a terminator,
        // iLen is 7 and the result is 4.
        if (pSrc[i] == '\r' && i + 1 < iLen - 1 && pSrc[i + 1] == '\n') {
            ++i;
            continue;
        }
        pDst[iOut++] = pSrc[i];
    }
    return iOut;
}

} // namespace

/* ---------------------------------------------------------------- shared instance */

BOOL CoreBase_ECDHComputeShareKey(int iType, BYTE* pShareKey, DWORD* pdwShareKeyLen, const BYTE* pPriKey,
                                  int iPriKeyLen, const BYTE* pPeerPoint, int iPeerPointLen)
{
    CSSLTransInterface* pIns = CryptoIns("CoreBase_ECDHComputeShareKey");
    if (pIns == nullptr) {
        return FALSE;
    }
    if (!pIns->SSLTrans_ECDHComputeShareKey(iType, pShareKey, pdwShareKeyLen, pPriKey, iPriKeyLen, pPeerPoint,
                                            iPeerPointLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_ECDHComputeShareKey, SSLTrans_ECDHComputeShareKey Failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CoreBase_ECDHComputeShareKeyDer(int iType, BYTE* pShareKey, DWORD* pdwShareKeyLen, const BYTE* pPriKey,
                                     int iPriKeyLen, const BYTE* pPeerKey, int iPeerKeyLen)
{
    // Both log lines here carry the name CoreBase_ECDHComputeShareKey, so a log entry alone does
    // not tell which of the two functions wrote it.
    CSSLTransInterface* pIns = CryptoIns("CoreBase_ECDHComputeShareKey");
    if (pIns == nullptr) {
        return FALSE;
    }
    if (!pIns->SSLTrans_ECCDHComputeShareKey(iType, pShareKey, pdwShareKeyLen, pPriKey, iPriKeyLen, pPeerKey,
                                             iPeerKeyLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_ECDHComputeShareKey, SSLTrans_ECDHComputeShareKey Failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CoreBase_CHACHA20(BYTE* pOut, int* piOutLen, const BYTE* pIn, DWORD dwInLen, const BYTE* pKey, DWORD dwCounter,
                       const BYTE* pNonce)
{
    CSSLTransInterface* pIns = CryptoIns("CoreBase_CHACHA20");
    if (pIns == nullptr) {
        return FALSE;
    }
    // The result is reduced to TRUE or FALSE. A failing cipher call adds no log line here, in
    // contrast to the key agreement functions above.
    return pIns->SSLTrans_ChaCha20(pOut, piOutLen, pIn, dwInLen, pKey, dwCounter, pNonce) ? TRUE : FALSE;
}

BOOL CoreBase_HMAC_SHA256(const BYTE* pKey, DWORD dwKeyLen, const BYTE* pData, int iDataLen, BYTE* pOut, int iReserved)
{
    (void)iReserved;
    CSSLTransInterface* pIns = CryptoIns("CoreBase_HMAC_SHA256");
    if (pIns == nullptr) {
        return FALSE;
    }
    unsigned int uOutLen = 0;
    // The sign is tested before the cast, because -1 as a size_t would become a huge length. Bad
    // arguments and a failed library call share one log line. On success pOut holds the 32 bytes
    // of a SHA-256 result, so it needs that much room.
    if (iDataLen < 0 || pOut == nullptr ||
        pIns->SSLTrans_HMAC_SHA(ENUM_HMAC_SHA_256, pKey, (int)dwKeyLen, pData, (size_t)iDataLen, pOut, &uOutLen) ==
            nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_HMAC_SHA256, SSLTrans_HMAC_SHA Failed");
        return FALSE;
    }
    return TRUE;
}

void CoreBase_HMAC_MD5_Encrypt(const BYTE* pData, DWORD dwDataLen, const BYTE* pKey, DWORD dwKeyLen, BYTE* pOut)
{
    CSSLTransInterface* pIns = CryptoIns("CoreBase_HMAC_MD5_Encrypt");
    if (pIns == nullptr) {
        return;
    }
    unsigned int uOutLen = 0;
    // The function returns nothing, so a failure shows only in the log. On success pOut receives
    // the 16 bytes of an MD5 result.
    if (pIns->SSLTrans_HMAC_SHA(HMAC_TYPE_MD5, pKey, (int)dwKeyLen, pData, dwDataLen, pOut, &uOutLen) == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_HMAC_MD5_Encrypt, SSLTrans_HMAC_SHA Failed");
    }
}

void CoreBase_MD5_Original(const BYTE* pData, DWORD dwLen, BYTE* pOut)
{
    CSSLTransInterface* pIns = CryptoIns("CoreBase_MD5");
    if (pIns == nullptr) {
        return;
    }
    // The null test comes first, so the library is not called without a destination. As in the
    // HMAC version for MD5, the log is the only sign of failure.
    if (pOut == nullptr || pIns->SSLTrans_MD5(pData, dwLen, pOut) == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_MD5, SSLTrans_MD5 Failed");
    }
}

void CoreBase_MD5(const BYTE* pData, DWORD dwLen, char* szOut, BOOL bUpper)
{
    CSSLTransInterface* pIns = CryptoIns("CoreBase_MD5");
    if (pIns == nullptr || szOut == nullptr) {
        return;
    }
    BYTE byDigest[DIGEST_LEN_MD5] = {0};
    if (pIns->SSLTrans_MD5(pData, dwLen, byDigest) == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_MD5, SSLTrans_MD5 Failed");
        return;
    }
    char szHex[2 * DIGEST_LEN_MD5 + 1];
    // Encodes into a local buffer because CoreBase_HexEncode also writes a terminator, which would
    // be a 33rd character.
    CoreBase_HexEncode(byDigest, DIGEST_LEN_MD5, bUpper, szHex);
    // Copies the 32 digits only, so a caller that wants a C string must add the terminator itself.
    // On the failure paths above, szOut is left unchanged.
    memcpy(szOut, szHex, 2 * DIGEST_LEN_MD5);
}

BOOL CoreBase_SM3_Original(const BYTE* pData, DWORD dwLen, BYTE* pOut)
{
    CSSLTransInterface* pIns = CryptoIns("CoreBase_SM3_Original");
    if (pIns == nullptr) {
        return FALSE;
    }
    if (!pIns->SSLTrans_SM3(pData, dwLen, pOut)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_SM3_Original, SSLTrans_SM3 Failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CoreBase_SM3(const BYTE* pData, int iLen, char* szOut)
{
    BYTE byDigest[DIGEST_LEN_32] = {0};
    // A negative length is refused before the cast to DWORD could turn it into a large one. szOut
    // needs 65 characters for the 64 lower-case digits and the terminator.
    if (iLen < 0 || szOut == nullptr || !CoreBase_SM3_Original(pData, (DWORD)iLen, byDigest)) {
        return FALSE;
    }
    CoreBase_HexEncode(byDigest, DIGEST_LEN_32, FALSE, szOut);
    return TRUE;
}

BOOL CoreBase_StrSHA256(const BYTE* pData, int iLen, BYTE* pOut)
{
    CSSLTransInterface* pIns = CryptoIns("CoreBase_StrSHA256");
    if (pIns == nullptr) {
        return FALSE;
    }
    // The checks run left to right: the length is known to be non-negative and the output to be
    // set before the library is called.
    if (iLen < 0 || pOut == nullptr || pIns->SSLTrans_SHA256(pData, (size_t)iLen, pOut) == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_StrSHA256, SSLTrans_SHA256 Failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CoreBase_StrSHA256Hex(const BYTE* pData, int iLen, char* szOut)
{
    BYTE byDigest[DIGEST_LEN_32] = {0};
    // The length is checked inside CoreBase_StrSHA256. The text is written only after the digest
    // succeeded, and it needs 65 characters like that of CoreBase_SM3.
    if (szOut == nullptr || !CoreBase_StrSHA256(pData, iLen, byDigest)) {
        return FALSE;
    }
    CoreBase_HexEncode(byDigest, DIGEST_LEN_32, FALSE, szOut);
    return TRUE;
}

/* ---------------------------------------------------------------- facade forwards */

CTamCryptInterface* CoreBase_CreateTAMEncrypt(void)
{
    return Interim_CreateTAMEncrypt();
}

void CoreBase_DestroyTAMEncrypt(CTamCryptInterface* pEncrypt)
{
    // Counterpart of CoreBase_CreateTAMEncrypt, for the object that function returned.
    Interim_DestroyTAMEncrypt(pEncrypt);
}

BOOL CoreBase_EncryptByAesCbc(INTER_AES_PARAM* pParam)
{
    return Interim_EncryptByAesCbc(pParam);
}

BOOL CoreBase_DecryptByAesCbc(INTER_AES_PARAM* pParam)
{
    return Interim_DecryptByAesCbc(pParam);
}

BOOL CoreBase_EncryptByAesEcb(INTER_AES_PARAM* pParam)
{
    return Interim_EncryptByAesEcb(pParam);
}

BOOL CoreBase_DecryptByAesEcb(INTER_AES_PARAM* pParam)
{
    return Interim_DecryptByAesEcb(pParam);
}

BOOL CoreBase_EncryptBySM2(INTER_SM2_PARAM* pParam)
{
    // One facade function serves both directions: TRUE encrypts and FALSE decrypts. The SM4 pair
    // below works the same way.
    return Interim_SM2(pParam, TRUE);
}

BOOL CoreBase_DecryptBySM2(INTER_SM2_PARAM* pParam)
{
    return Interim_SM2(pParam, FALSE);
}

BOOL CoreBase_EncryptBySM4(INTER_SM4_PARAM* pParam)
{
    return Interim_SM4(pParam, TRUE);
}

BOOL CoreBase_DecryptBySM4(INTER_SM4_PARAM* pParam)
{
    return Interim_SM4(pParam, FALSE);
}

int CoreBase_DecryptBySM2PrivateKey(CTamCryptInterface* pEncrypt, const BYTE* pIn, DWORD dwInLen, BYTE* pOut,
                                    int iOutLen)
{
    // The input length changes from DWORD to int on the way, so a value above 0x7FFFFFFF arrives
    // negative. The two private-key functions that follow cast in the same way.
    return Interim_DecryptBySM2PrivateKey(pEncrypt, pIn, (int)dwInLen, pOut, iOutLen);
}

// The input length comes before the input pointer here, the other way round from
// CoreBase_DecryptBySM2PrivateKey. The output size is not passed, so the caller must provide
// enough room.
BOOL CoreBase_DecryptByPrivateKey(CTamCryptInterface* pEncrypt, DWORD dwInLen, const BYTE* pIn, BYTE* pOut)
{
    return Interim_DecryptByPrivateKey(pEncrypt, (int)dwInLen, pIn, pOut);
}

BOOL CoreBase_DecryptByPrivateKey2048(CTamCryptInterface* pEncrypt, DWORD dwInLen, const BYTE* pIn, BYTE* pOut)
{
    return Interim_DecryptByPrivateKey2048(pEncrypt, (int)dwInLen, pIn, pOut);
}

// The Ex variants take the private key as bytes with a length, instead of an encryption object as
// above.
BOOL CoreBase_DecryptByPrivateKeyEx(const BYTE* pPriKey, int iPriKeyLen, const BYTE* pIn, int iInLen, BYTE* pOut,
                                    int* piOutLen)
{
    return Interim_DecryptByPrivateKeyEx(pPriKey, iPriKeyLen, pIn, iInLen, pOut, piOutLen);
}

BOOL CoreBase_DecryptByPrivateKeyEx2048(const BYTE* pPriKey, int iPriKeyLen, const BYTE* pIn, int iInLen, BYTE* pOut,
                                        int* piOutLen)
{
    return Interim_DecryptByPrivateKeyEx2048(pPriKey, iPriKeyLen, pIn, iInLen, pOut, piOutLen);
}

BOOL CoreBase_DecryptByPrivateKeyEx3072(const BYTE* pPriKey, int iPriKeyLen, const BYTE* pIn, int iInLen, BYTE* pOut,
                                        int* piOutLen)
{
    return Interim_DecryptByPrivateKeyEx3072(pPriKey, iPriKeyLen, pIn, iInLen, pOut, piOutLen);
}

BOOL CoreBase_GeneratePublicKey(CTamCryptInterface* pEncrypt, BYTE* pKey, int* piKeyLen)
{
    return Interim_GeneratePublicKey(pEncrypt, pKey, piKeyLen);
}

BOOL CoreBase_GeneratePublicKey2048(CTamCryptInterface* pEncrypt, BYTE* pKey, int* piKeyLen)
{
    return Interim_GeneratePublicKey2048(pEncrypt, pKey, piKeyLen);
}

BOOL CoreBase_GenerateSM2PublicKey(CTamCryptInterface* pEncrypt, BYTE* pKey, int* piKeyLen)
{
    return Interim_GenerateSM2PublicKey(pEncrypt, pKey, piKeyLen);
}

BOOL CoreBase_GenerateRSAKey(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen)
{
    return Interim_GenerateRSAKey(pPubKey, piPubKeyLen, pPriKey, piPriKeyLen);
}

BOOL CoreBase_GenerateRSAKey2048(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen)
{
    return Interim_GenerateRSAKey2048(pPubKey, piPubKeyLen, pPriKey, piPriKeyLen);
}

BOOL CoreBase_GenerateRSAKey3072(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen)
{
    return Interim_GenerateRSAKey3072(pPubKey, piPubKeyLen, pPriKey, piPriKeyLen);
}

BOOL CoreBase_GenerateSM2Key(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen)
{
    return Interim_GenerateSM2Key(pPubKey, piPubKeyLen, pPriKey, piPriKeyLen);
}

BOOL CoreBase_GenerateECDHKey(int enumType, INTER_ECDH_KEY* pECDHKey)
{
    return Interim_GenerateECDHKey(enumType, pECDHKey);
}

/* ---------------------------------------------------------------- encodings */

int CoreBase_Base64Encode(const BYTE* pIn, int iInLen, char* pOut, int iOutSize)
{
    return Marlo::Base64Encode(pIn, iInLen, pOut, iOutSize);
}

int CoreBase_Base64Decode(const char* pIn, int iInLen, BYTE* pOut)
{
    return Marlo::Base64Decode(pIn, iInLen, pOut);
}

// Same decoding as CoreBase_Base64Decode, with the last two parameters swapped. Neither function
// passes an output size, so the caller must size pOut from the input length.
int CoreBase_DecodeBase64(const char* pIn, BYTE* pOut, int iInLen)
{
    return Marlo::Base64Decode(pIn, iInLen, pOut);
}

int CoreBase_ASN1_Encode(const BYTE* pData, int iDataLen, BYTE* pOut, int iOutSize)
{
    return Marlo::ASN1_Encode(pData, iDataLen, pOut, iOutSize);
}

int CoreBase_ASN1_Decode(const BYTE* pData, int iDataLen, BYTE* pOut, int iOutSize)
{
    return Marlo::ASN1_Decode(pData, iDataLen, pOut, iOutSize);
}

// Writes two digits per byte, high half first, so 0x3F becomes 3f, or 3F with bUpper. szOut needs
// 2 * iLen + 1 characters, which cannot be checked here.
void CoreBase_HexEncode(const BYTE* pData, int iLen, BOOL bUpper, char* szOut)
{
    if (szOut == nullptr) {
        return;
    }
    const char* szDigits = Digits(bUpper);
    int iOut = 0;
    // A null pData or a length of 0 or less skips the loop, so the result is an empty string.
    for (int i = 0; pData != nullptr && i < iLen; ++i) {
        szOut[iOut++] = szDigits[pData[i] >> 4];
        szOut[iOut++] = szDigits[pData[i] & 0x0F];
    }
    szOut[iOut] = '\0';
}

void CoreBase_ByteArrayToHexString(const BYTE* pSrc, int iSrcLen, char* szDst, int iDstLen)
{
    if (szDst == nullptr || iDstLen <= 0) {
        return;
    }
    // Clears the whole buffer before the length check, so a refused call leaves an empty string.
    // When iDstLen is at least 2 * iSrcLen + 1, these zeros also terminate the text.
    memset(szDst, 0, (size_t)iDstLen);
    // Halving iDstLen avoids doubling iSrcLen, which could overflow. For 3 bytes a buffer of 7
    // gives 7 / 2 = 3 and passes, while a buffer of 5 gives 2 and is refused.
    if (iDstLen / 2 < iSrcLen || pSrc == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ByteArrayToHexString, Invalid Length, nSrcLen[%d], nDstLen[%d]", iSrcLen,
                          iDstLen);
        return;
    }
    const char* szDigits = Digits(FALSE);
    for (int i = 0; i < iSrcLen; ++i) {
        szDst[2 * i] = szDigits[pSrc[i] >> 4];
        szDst[2 * i + 1] = szDigits[pSrc[i] & 0x0F];
    }
}

BOOL CoreBase_HexStringToByteArray(const char* szSrc, int iSrcLen, BYTE* pOut, DWORD dwOutSize)
{
    if (szSrc == nullptr || pOut == nullptr) {
        return FALSE;
    }
    // llLeft counts characters and llRoom bytes. Both are wider than the parameters, so they can
    // drop below zero without wrapping.
    long long llLeft = iSrcLen;
    long long llRoom = dwOutSize;
    // Reads p[0] before the counts are checked, so the character after the last pair must be
    // readable, as a terminator is. An empty string gives TRUE with nothing written.
    for (const char* p = szSrc; p[0] != '\0'; p += 2) {
        llLeft -= 2;
        llRoom -= 1;
        // Running out of input or room ends the loop with TRUE, so a short buffer truncates
        // without an error. With 0A1B2C and room for 2 bytes, 0A and 1B are stored and the third
        // pair stops the loop.
        if (llLeft < 0 || llRoom < 0) {
            break;
        }
        int iHigh = HexValue(p[0]);
        int iLow = HexValue(p[1]);
        // If the string ends after an odd digit, p[1] is the terminator and fails here, before p
        // could step over it. Bytes of earlier pairs are already in pOut when FALSE is returned.
        if (iHigh < 0 || iLow < 0) {
            /* a bad pair is an error, never a repeat of the byte before it */
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "HexStringToByteArray, sscanf Failed");
            return FALSE;
        }
        *pOut++ = (BYTE)((iHigh << 4) | iLow);
    }
    return TRUE;
}

BOOL CoreBase_GetMidString(const char* pSrc, int iSrcLen, const char* szBegin, const char* szEnd, char* szOut,
                           DWORD dwOutSize)
{
    if (pSrc == nullptr || szOut == nullptr || (szBegin == nullptr && szEnd == nullptr) || iSrcLen < 0) {
        return FALSE;
    }
    // The search window ends at iSrcLen or at the first zero byte, whichever comes first, so the
    // source need not be terminated.
    const char* pWindowEnd = pSrc + strnlen(pSrc, (size_t)iSrcLen);
    const char* pStart = pSrc;
    if (szBegin != nullptr) {
        const char* pFound = FindIn(pSrc, pWindowEnd, szBegin);
        if (pFound == nullptr) {
            return FALSE;
        }
        pStart = pFound + strlen(szBegin);
    }
    const char* pStop = pWindowEnd;
    if (szEnd != nullptr) {
        // The end marker is searched for after the begin marker, so an earlier occurrence is
        // ignored. For x]a[12] with [ and ] as markers the result is 12. Without an end marker the
        // text runs to the end of the window.
        pStop = FindIn(pStart, pWindowEnd, szEnd);
        if (pStop == nullptr) {
            return FALSE;
        }
    }
    size_t uLen = (size_t)(pStop - pStart);
    // Equality is refused too, because the terminator needs one more character: the result 12 fits
    // a size of 3 but not of 2. A size of 0 always fails.
    if (uLen >= dwOutSize) {
        return FALSE;
    }
    memcpy(szOut, pStart, uLen);
    szOut[uLen] = '\0';
    return TRUE;
}

int CoreBase_EliminateCRLF(const char* pSrc, int iLen, char* pDst)
{
    return EliminateCRLFLoop(pSrc, iLen, pDst, FALSE);
}

int CoreBase_EliminateCRLFForURL(const char* pSrc, int iLen, char* pDst)
{
    return EliminateCRLFLoop(pSrc, iLen, pDst, TRUE);
}

DWORD CoreBase_DJBHash(const BYTE* pData, DWORD dwLen)
{
    // Empty input gives 0, not the starting value 5381.
    if (pData == nullptr || dwLen == 0) {
        return 0;
    }
    DWORD dwHash = 5381;
    for (DWORD i = 0; i < dwLen; ++i) {
        // The arithmetic is unsigned, so it wraps on overflow instead of being undefined. For the
        // single byte 97 the result is 5381 * 33 + 97 = 177670.
        dwHash = dwHash * 33 + pData[i];
    }
    return dwHash;
}

// Fills szOut with exactly dwLen random digits and adds no terminator. It returns dwLen on success
// and 0 on failure, so a request for 0 digits looks the same as a failure.
DWORD CoreBase_GenerateRandomHex(char* szOut, DWORD dwLen)
{
    if (szOut == nullptr) {
        return 0;
    }
    const char* szDigits = Digits(FALSE);
    BYTE byRandom[64];
    DWORD dwDone = 0;
    while (dwDone < dwLen) {
        // Rounds up, so an odd length still gets its last digit: 5 digits take 3 bytes. Capped at
        // 64 bytes a round, 200 digits take 64 bytes and then 36.
        DWORD dwPairs = (dwLen - dwDone + 1) / 2;
        if (dwPairs > sizeof(byRandom)) {
            dwPairs = sizeof(byRandom);
        }
        if (!RandomBytes(byRandom, dwPairs)) {
            /* no cryptographic source: a predictable text is worse than none */
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_GenerateRandomHex, RAND_bytes Failed");
            // Overwrites the full length, including digits from earlier rounds, so no partly
            // random text is left behind. Only the return value 0 marks the result as unusable.
            memset(szOut, '0', dwLen);
            return 0;
        }
        for (DWORD i = 0; i < dwPairs && dwDone < dwLen; ++i) {
            szOut[dwDone++] = szDigits[byRandom[i] >> 4];
            // With an odd length the last byte supplies only its high half, and this test keeps
            // the low half from being written past dwLen.
            if (dwDone < dwLen) {
                szOut[dwDone++] = szDigits[byRandom[i] & 0x0F];
            }
        }
    }
    return dwLen;
}

void CoreBase_GenerateHexKey(char* szOut)
{
    // Writes 32 digits, which carry 16 random bytes, and no terminator; a caller that needs a C
    // string must provide a 33rd character.
    CoreBase_GenerateRandomHex(szOut, 32);
}

void CoreBase_GenerateHexIV(char* szOut)
{
    // Writes 16 digits drawn from 8 random bytes, again without a terminator.
    CoreBase_GenerateRandomHex(szOut, 16);
}
