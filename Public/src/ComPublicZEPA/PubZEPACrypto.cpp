/* The key helpers: a device's share key from an input text and its ID, AES-128-CBC decryption with
 * PKCS#7 padding checked, and the default IV. Each call uses a private crypto object. */
#include "PubZEPAHelpers.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Encode.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "VDL_Classes.h"

#include <string.h>

namespace {

/* The default IV's eight characters; zero bytes follow up to the buffer's length. */
const char g_szDefaultIV[PUB_DEFAULT_IV_TEXT_LEN + 1] = "QXZEPAIV";
/* The share-key salt every party deriving the same keys uses, until a setting replaces it. */
const char g_szDefaultSalt[PUB_SHARE_KEY_SALT_LEN + 1] = "ZEPAShareKeySalt";

// Holds the salt in force together with the mutex that guards it. The constructor copies the
// terminator as well, and later changes rely on it staying in place.
struct SaltSetting {
    VDL_Mutex mutex;
    char szSalt[PUB_SHARE_KEY_SALT_LEN + 1];
    SaltSetting() { memcpy(szSalt, g_szDefaultSalt, sizeof(szSalt)); }
};

SaltSetting& Salt()
{
    // A function-local static is built on first use, and C++ makes that safe when several threads
    // arrive at once.
    static SaltSetting s_salt;
    return s_salt;
}

/* A private crypto object for one call, destroyed on every path. */
class CPrivateTrans {
public:
    // Creation can fail and leave a null pointer, so callers test Get() before using it.
    CPrivateTrans() : m_pTrans(CoreBase_CreateSSLTrans()) {}
    ~CPrivateTrans()
    {
        if (m_pTrans != nullptr) {
            CoreBase_DestroySSLTrans(m_pTrans);
        }
    }
    // Copying is barred because two owners would destroy the same crypto object twice.
    CPrivateTrans(const CPrivateTrans&) = delete;
    CPrivateTrans& operator=(const CPrivateTrans&) = delete;
    Marlo::CSSLTransInterface* Get() const { return m_pTrans; }

private:
    Marlo::CSSLTransInterface* m_pTrans;
};

/* MD5 of the bytes as 32 upper-case hexadecimal characters and a terminator. */
bool MD5Hex(Marlo::CSSLTransInterface* pTrans, const BYTE* pData, size_t uLen, char szOut[33])
{
    BYTE abyDigest[16];
    if (pTrans->SSLTrans_MD5(pData, uLen, abyDigest) == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_Generate_Sharekey, SSLTrans_MD5 Failed");
        return false;
    }
    CoreBase_HexEncode(abyDigest, sizeof(abyDigest), TRUE, szOut);
    return true;
}

} // namespace

// Replaces the salt for later derivations; the same input and device ID then give a different key.
// A rejected salt leaves the current one in force.
BOOL PUB_SetShareKeySalt(const char* szSalt)
{
    // The scan stops one character past the allowed length, which is enough to turn away both
    // shorter and longer texts.
    if (szSalt == nullptr || strnlen(szSalt, PUB_SHARE_KEY_SALT_LEN + 1) != PUB_SHARE_KEY_SALT_LEN) {
        return FALSE;
    }
    for (int i = 0; i < PUB_SHARE_KEY_SALT_LEN; ++i) {
        // Bytes from 0x80 up fail whichever way char is signed: they are either negative or above
        // 0x7E.
        if (szSalt[i] < 0x20 || szSalt[i] > 0x7E) {
            return FALSE;
        }
    }
    SaltSetting& salt = Salt();
    VDL_Guard guard(&salt.mutex);
    // Copies the characters without a terminator; the one set by the constructor is still behind
    // them.
    memcpy(salt.szSalt, szSalt, PUB_SHARE_KEY_SALT_LEN);
    return TRUE;
}

// Copies under the mutex, so a caller can't see a half-replaced salt. szOut receives the
// terminator too.
void PUB_GetShareKeySalt(char szOut[PUB_SHARE_KEY_SALT_LEN + 1])
{
    SaltSetting& salt = Salt();
    VDL_Guard guard(&salt.mutex);
    memcpy(szOut, salt.szSalt, PUB_SHARE_KEY_SALT_LEN + 1);
}

// Chains the digests: H1 is MD5 of SHA-256(input) followed by the device ID, H2 is MD5 of H1
// followed by the salt, and H3 is MD5 of H2. H1 to H3 are upper-case hexadecimal text, so the key
// consists of the leading characters of H3 and not of raw digest bytes. pbyKey is written only on
// success.
BOOL PUB_Generate_Sharekey(const char* szInput, const char* szDeviceID, BYTE* pbyKey)
{
    if (szInput == nullptr || szDeviceID == nullptr || pbyKey == nullptr) {
        return FALSE;
    }
    CPrivateTrans trans;
    if (trans.Get() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_Generate_Sharekey, CoreBase_CreateSSLTrans Failed, error[%d]",
                          CoreBase_GetLastError());
        return FALSE;
    }
    // Used twice: first for the SHA-256 digest with the device ID behind it, later as scratch
    // space for the salt.
    BYTE abyBuf[512];
    if (trans.Get()->SSLTrans_SHA256((const BYTE*)szInput, strlen(szInput), abyBuf) == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_Generate_Sharekey, SSLTrans_SHA256 failed");
        return FALSE;
    }
    const size_t uIDLen = strnlen(szDeviceID, PUB_MAX_DEVICE_ID_LEN + 1);
    if (uIDLen > PUB_MAX_DEVICE_ID_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_Generate_Sharekey, Invalid Length, dwDeviceIDLen[%d]",
                          (int)strlen(szDeviceID));
        explicit_bzero(abyBuf, sizeof(abyBuf));
        return FALSE;
    }
    // The ID follows the 32 digest bytes without its terminator, so a 9-character ID makes 41
    // bytes to hash. An empty ID is accepted and leaves the digest alone.
    memcpy(abyBuf + 32, szDeviceID, uIDLen);
    char szH1[33];
    char szH2[33];
    char szH3[33];
    BYTE abyStep[32 + PUB_SHARE_KEY_SALT_LEN];
    bool bOk = MD5Hex(trans.Get(), abyBuf, 32 + uIDLen, szH1);
    if (bOk) {
        memcpy(abyStep, szH1, 32);
        // Overwrites the digest in abyBuf, which is possible only because H1 has already been
        // computed from it.
        PUB_GetShareKeySalt((char*)abyBuf);
        memcpy(abyStep + 32, abyBuf, PUB_SHARE_KEY_SALT_LEN);
        bOk = MD5Hex(trans.Get(), abyStep, sizeof(abyStep), szH2) && MD5Hex(trans.Get(), (const BYTE*)szH2, 32, szH3);
    }
    if (bOk) {
        memcpy(pbyKey, szH3, PUB_SHARE_KEY_LEN);
    }
    // explicit_bzero is used because a plain memset on buffers about to go out of scope may be
    // optimized away.
    explicit_bzero(abyBuf, sizeof(abyBuf));
    explicit_bzero(abyStep, sizeof(abyStep));
    explicit_bzero(szH1, sizeof(szH1));
    explicit_bzero(szH2, sizeof(szH2));
    explicit_bzero(szH3, sizeof(szH3));
    return bOk ? TRUE : FALSE;
}

// Fills the whole buffer, so a 16-byte IV holds the eight characters and then eight zero bytes. A
// buffer too short for the text is refused untouched.
BOOL PUB_GenerateDefaultIV(BYTE* pbyIV, DWORD dwSize)
{
    if (pbyIV == nullptr || dwSize < PUB_DEFAULT_IV_TEXT_LEN) {
        return FALSE;
    }
    memset(pbyIV, 0, dwSize);
    memcpy(pbyIV, g_szDefaultIV, PUB_DEFAULT_IV_TEXT_LEN);
    return TRUE;
}

// Decrypts with the default IV and then strips the padding. pOutput must have room for
// dwInputLength bytes, because the padding is written there as well. If the padding is wrong,
// pOutput already holds decrypted bytes but *pdwOutputLength is not set.
BOOL PUB_General_AesCbc128DecPadding(const BYTE* pKey, const BYTE* pInput, DWORD dwInputLength, BYTE* pOutput,
                                     DWORD* pdwOutputLength)
{
    // CBC works on whole 16-byte blocks, and PKCS#7 adds at least one byte, so valid input is
    // never empty.
    if (dwInputLength == 0 || dwInputLength % 16 != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_General_AesCbc128DecPadding Failed, Invalid dwInputLength[%d]",
                          (int)dwInputLength);
        return FALSE;
    }
    if (pKey == nullptr || pInput == nullptr || pOutput == nullptr || pdwOutputLength == nullptr) {
        return FALSE;
    }
    BOOL bDecrypted = FALSE;
    {
        // The inner scope destroys the crypto object before the padding is examined.
        CPrivateTrans trans;
        if (trans.Get() == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "PUB_General_AesCbc128DecPadding, CoreBase_CreateSSLTrans Failed, Error[%d]",
                              CoreBase_GetLastError());
            return FALSE;
        }
        BYTE abyIV[16];
        PUB_GenerateDefaultIV(abyIV, sizeof(abyIV));
        bDecrypted = trans.Get()->SSLTrans_AesCbcDecrypt(pKey, pInput, pOutput, dwInputLength, 16, abyIV);
    }
    if (!bDecrypted) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_General_AesCbc128DecPadding, SSLTrans_AesCbcDecrypt Failed");
        return FALSE;
    }
    // The last byte gives the padding length: 32 bytes ending in five bytes of 5 leave 27. A pad
    // of 16 on 16 bytes leaves 0, which is valid. As the input has at least 16 bytes, the
    // subtraction below can't wrap.
    const BYTE byPad = pOutput[dwInputLength - 1];
    if (byPad < 1 || byPad > 16) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "PUB_General_AesCbc128DecPadding, Invalid byPaddingChar[%d]", byPad);
        return FALSE;
    }
    for (DWORD i = dwInputLength - byPad; i < dwInputLength; ++i) {
        if (pOutput[i] != byPad) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "PUB_General_AesCbc128DecPadding, byOtherChar[%d] != byPaddingChar[%d]", pOutput[i],
                              byPad);
            return FALSE;
        }
    }
    *pdwOutputLength = dwInputLength - byPad;
    return TRUE;
}
