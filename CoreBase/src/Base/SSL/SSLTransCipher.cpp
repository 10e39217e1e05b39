/* The symmetric cipher slots of the transport object: AES CBC and ECB on the low-level AES functions,
 * AES-128-GCM and SM4 in five modes on the EVP cipher interface, ChaCha20 on our own vector kernel
 * where the processor has AVX-512 (ChaCha20Kernel.h) and on EVP elsewhere.
 *
 * ChaCha20 on EVP and SM4 run on contexts the object keeps (one per caller at a time, re-keyed per
 * call, so the shared instance serves many threads at once); GCM makes one per call. Nothing else of
 * the object is touched, and key schedules and plaintext staging are wiped before they go. */
#include "SSLTrans.h"

#include "ChaCha20Kernel.h"
#include "ComInterfaceCoreBase.h"
#include "SSLCryptoParam.h"

#include <climits>
#include <cstring>

namespace Marlo {

namespace {

// An int, so beside a DWORD it is converted to unsigned: dwLen % AES_BLOCK stays an unsigned
// remainder from 0 to 15 even for lengths above INT_MAX.
const int AES_BLOCK = 16;
const int CHACHA20_KEY_LEN = 32;
const int GCM_IV_LEN = 12;
const int GCM_TAG_LEN = 16;
const int SM4_BLOCK = 16;

/* Bits of an AES key of dwKeyLen bytes: 16 and 32 only, 0 refuses the rest (a 24-byte key would be
 * read as 32 bytes, an empty one as a zero AES-256 key). */
int AesKeyBits(DWORD dwKeyLen)
{
    // The result is both the bit count for the OpenSSL key setup and the validity test in
    // AesKeySetup: 16 gives 128, 32 gives 256, and 24 or 0 gives 0, which stops the call before
    // OpenSSL reads the key.
    return dwKeyLen == 16 ? 128 : dwKeyLen == 32 ? 256 : 0;
}

/* One cipher context per call, freed on every path. */
class CCipherCtx {
public:
    // The constructor can't report failure, so a failed allocation shows only as a null Get().
    // Callers must test it before the first EVP call.
    CCipherCtx() : m_pAPI(COpenSSLAPI::GetInstance())
    {
        m_pCtx = m_pAPI->Call<ENUM_OPENSSL_EVP_CIPHER_CTX_new>((EVP_CIPHER_CTX*)nullptr);
    }
    // Runs on each return of the GCM methods, including the early error returns, so none of them
    // frees the context by hand. Freeing an EVP context also clears the key state it holds.
    ~CCipherCtx()
    {
        if (m_pCtx != nullptr) {
            m_pAPI->CallVoid<ENUM_OPENSSL_EVP_CIPHER_CTX_free>(m_pCtx);
        }
    }
    // Two copies would free the same context twice, so copying is ruled out. CSecretBuf below
    // forbids it for the same reason.
    CCipherCtx(const CCipherCtx&) = delete;
    CCipherCtx& operator=(const CCipherCtx&) = delete;
    EVP_CIPHER_CTX* Get() const { return m_pCtx; }

private:
    const COpenSSLAPI* m_pAPI;
    EVP_CIPHER_CTX* m_pCtx;
};

/* A heap block wiped before it is freed. */
class CSecretBuf {
public:
    // The length is kept only so that the destructor can wipe the whole block. CoreBase_NewArray
    // can fail, so Get() must be tested for null before use.
    explicit CSecretBuf(DWORD dwLen) : m_dwLen(dwLen), m_pby(static_cast<BYTE*>(CoreBase_NewArray(dwLen))) {}
    ~CSecretBuf()
    {
        if (m_pby != nullptr) {
            // Wiping has to come before the free, since the memory no longer belongs to this
            // object afterwards. The full allocated length is wiped, not just the part that was
            // filled, so a decryption that stopped halfway leaves nothing behind.
            COpenSSLAPI::GetInstance()->SSLTrans_cleanse(m_pby, m_dwLen);
            CoreBase_DelArray(m_pby);
        }
    }
    CSecretBuf(const CSecretBuf&) = delete;
    CSecretBuf& operator=(const CSecretBuf&) = delete;
    // The pointer is lent, not given away: it dies with this object, so results that must outlive
    // it have to be copied out first, as SSLTrans_AesGcmDecrypt does with memcpy.
    BYTE* Get() const { return m_pby; }

private:
    DWORD m_dwLen;
    BYTE* m_pby;
};

/* The fixed IV of both GCM slots, built on the stack. */
void GcmIv(BYTE* pIv)
{
    // The array holds 13 bytes, 12 characters and the terminator. Only the first GCM_IV_LEN bytes
    // are copied, so the terminator never becomes part of the IV. Encrypt and decrypt both take
    // their IV from here; if the bytes changed, data encrypted before would no longer pass the tag
    // check.
    static const char s_szSeed[] = "QXZEPASMSGCM";
    memcpy(pIv, s_szSeed, GCM_IV_LEN);
}

} // namespace

/* ---------------------------------------------------------------- AES CBC and ECB */

BOOL CSSLTrans::AesKeySetup(const char* szSlot, const BYTE* pKey, DWORD dwKeyLen, BOOL bEncrypt,
                            AES_KEY* pSchedule) const
{
    // Shared by the four AES slots. szSlot is only the name of the calling slot for the log, so a
    // failure here is reported under the method the user called. bEncrypt must match the later
    // cipher call, because AES decryption needs a different schedule from encryption.
    const int iBits = AesKeyBits(dwKeyLen);
    if (pKey == nullptr || iBits == 0) {
        // The log gets the length and the object's address cut to 32 bits as a tag. The key bytes
        // themselves are not written out.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Invalid dwKeyLen[%u]", (unsigned)(uintptr_t)this,
                          szSlot, dwKeyLen);
        return FALSE;
    }
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    // The leading -1 is not an argument of the OpenSSL function. These two functions return 0 for
    // success, unlike the EVP calls further down, which return 1, so the test below is against 0
    // and -1 counts as failure.
    const int iRet = bEncrypt ? pAPI->Call<ENUM_OPENSSL_AES_set_encrypt_key>(-1, pKey, iBits, pSchedule)
                              : pAPI->Call<ENUM_OPENSSL_AES_set_decrypt_key>(-1, pKey, iBits, pSchedule);
    if (iRet != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, %s Failed", (unsigned)(uintptr_t)this, szSlot,
                          bEncrypt ? "SSLTrans_AES_set_encrypt_key" : "SSLTrans_AES_set_decrypt_key");
        return FALSE;
    }
    return TRUE;
}

// Encrypts in CBC mode without adding padding information. A length off the block size still
// yields a whole last block: with dwLen 20, OpenSSL writes 32 bytes, so pOut needs room for dwLen
// rounded up to a multiple of 16. pIv must point to 16 writable bytes.
BOOL CSSLTrans::SSLTrans_AesCbcEncrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen, DWORD dwKeyLen,
                                       BYTE* pIv)
{
    if (pIn == nullptr || pOut == nullptr || pIv == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesCbcEncrypt, Invalid parameter",
                          (unsigned)(uintptr_t)this);
        return FALSE;
    }
    // Left uninitialised on purpose of cost: it is read only when AesKeySetup returned TRUE, as
    // the && below skips the cipher call otherwise.
    AES_KEY stKey;
    BOOL bOk = AesKeySetup("SSLTrans_AesCbcEncrypt", pKey, dwKeyLen, TRUE, &stKey);
    // The IV buffer carries the chain on: afterwards it holds the last cipher block.
    if (bOk && !COpenSSLAPI::GetInstance()->CallVoid<ENUM_OPENSSL_AES_cbc_encrypt>(pIn, pOut, (size_t)dwLen, &stKey,
                                                                                   pIv, AES_ENCRYPT)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_AesCbcEncrypt, SSLTrans_AES_cbc_encrypt Failed",
                          (unsigned)(uintptr_t)this);
        bOk = FALSE;
    }
    // Reached on success and on failure alike, because the steps above record their outcome in bOk
    // instead of returning. A new early return after the key setup would leave the round keys on
    // the stack.
    COpenSSLAPI::GetInstance()->SSLTrans_cleanse(&stKey, sizeof(stKey));
    return bOk;
}

// Decrypts whole blocks and writes exactly dwLen bytes; no padding is looked for or removed. A
// length of 0 passes the check and succeeds if the key is valid.
BOOL CSSLTrans::SSLTrans_AesCbcDecrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen, DWORD dwKeyLen,
                                       const BYTE* pIv)
{
    // OpenSSL reads a whole block for a trailing partial one: a length off the block size would overread.
    if (pIn == nullptr || pOut == nullptr || pIv == nullptr || dwLen % AES_BLOCK != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesCbcDecrypt, Invalid nLength[%d]",
                          (unsigned)(uintptr_t)this, (int)dwLen);
        return FALSE;
    }
    AES_KEY stKey;
    BYTE abyIv[AES_BLOCK];
    // AES_cbc_encrypt overwrites the IV it is given, so it works on a copy and the caller's pIv
    // stays as it was. To decrypt a long message in pieces, the caller must therefore pass the
    // last cipher block of the previous piece as the next IV, whereas the encrypt slot updates its
    // buffer itself.
    memcpy(abyIv, pIv, sizeof(abyIv));
    // FALSE asks for the decryption schedule, which has to go with AES_DECRYPT in the call below.
    BOOL bOk = AesKeySetup("SSLTrans_AesCbcDecrypt", pKey, dwKeyLen, FALSE, &stKey);
    if (bOk && !COpenSSLAPI::GetInstance()->CallVoid<ENUM_OPENSSL_AES_cbc_encrypt>(pIn, pOut, (size_t)dwLen, &stKey,
                                                                                   abyIv, AES_DECRYPT)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_AesCbcDecrypt, SSLTrans_AES_cbc_encrypt Failed",
                          (unsigned)(uintptr_t)this);
        bOk = FALSE;
    }
    COpenSSLAPI::GetInstance()->SSLTrans_cleanse(&stKey, sizeof(stKey));
    return bOk;
}

// Runs the whole blocks of the input through AES one by one and leaves a shorter tail alone: with
// dwLen 20 only bytes 0 to 15 are processed, and with dwLen 5 none are, still returning TRUE. The
// caller deals with the tail. The schedule in pKey must have been made for the direction in iEnc.
BOOL CSSLTrans::AesEcbBlocks(const char* szSlot, const AES_KEY* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen,
                             int iEnc) const
{
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    for (DWORD dwOff = 0; dwOff + AES_BLOCK <= dwLen; dwOff += AES_BLOCK) {
        if (!pAPI->CallVoid<ENUM_OPENSSL_AES_ecb_encrypt>(pIn + dwOff, pOut + dwOff, pKey, iEnc)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_AES_ecb_encrypt Failed",
                              (unsigned)(uintptr_t)this, szSlot);
            // Blocks already processed stay in pOut, so after FALSE its contents are not a usable
            // result.
            return FALSE;
        }
    }
    return TRUE;
}

// Writes dwLen rounded up to the next multiple of 16, and pOut must have that room. The true
// length is not stored in the output, so a caller that needs to drop the zero filler after
// decryption has to carry the length separately.
BOOL CSSLTrans::SSLTrans_AesEcbEncrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen, DWORD dwKeyLen)
{
    if (pIn == nullptr || pOut == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesEcbEncrypt, Invalid parameter",
                          (unsigned)(uintptr_t)this);
        return FALSE;
    }
    AES_KEY stKey;
    // This first pass covers the whole blocks only. It is skipped when the key is refused, and bOk
    // then also keeps the tail step from using the unset schedule.
    BOOL bOk = AesKeySetup("SSLTrans_AesEcbEncrypt", pKey, dwKeyLen, TRUE, &stKey) &&
               AesEcbBlocks("SSLTrans_AesEcbEncrypt", &stKey, pIn, pOut, dwLen, AES_ENCRYPT);
    // For dwLen 20 this is 4: the first pass wrote bytes 0 to 15, the tail starts at offset 20 - 4
    // = 16, and bytes 16 to 31 of pOut receive the block made of 4 input bytes and 12 zeros. For
    // dwLen 32 it is 0 and no extra block is added.
    const DWORD dwRest = dwLen % AES_BLOCK;
    if (bOk && dwRest != 0) {
        // The trailing bytes go out as one zero-filled block.
        BYTE abyLast[AES_BLOCK] = {0};
        memcpy(abyLast, pIn + (dwLen - dwRest), dwRest);
        // Encrypting from the 16-byte copy keeps the read inside pIn, which has only dwRest bytes
        // left there. The output still takes a full block.
        bOk = AesEcbBlocks("SSLTrans_AesEcbEncrypt", &stKey, abyLast, pOut + (dwLen - dwRest), AES_BLOCK, AES_ENCRYPT);
        // The copy holds plaintext, so it is wiped like the key schedule, whether or not the block
        // was encrypted.
        COpenSSLAPI::GetInstance()->SSLTrans_cleanse(abyLast, sizeof(abyLast));
    }
    COpenSSLAPI::GetInstance()->SSLTrans_cleanse(&stKey, sizeof(stKey));
    return bOk;
}

BOOL CSSLTrans::SSLTrans_AesEcbDecrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen, DWORD dwKeyLen)
{
    // ECB cipher text comes in whole blocks, so an odd length is refused here rather than having
    // its tail silently left out by AesEcbBlocks.
    if (pIn == nullptr || pOut == nullptr || dwLen % AES_BLOCK != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesEcbDecrypt, Invalid nLength[%d]",
                          (unsigned)(uintptr_t)this, (int)dwLen);
        return FALSE;
    }
    AES_KEY stKey;
    // The output has the same length as the input, and any zeros the encrypt slot filled in come
    // back as data.
    BOOL bOk = AesKeySetup("SSLTrans_AesEcbDecrypt", pKey, dwKeyLen, FALSE, &stKey) &&
               AesEcbBlocks("SSLTrans_AesEcbDecrypt", &stKey, pIn, pOut, dwLen, AES_DECRYPT);
    COpenSSLAPI::GetInstance()->SSLTrans_cleanse(&stKey, sizeof(stKey));
    return bOk;
}

/* ---------------------------------------------------------------- ChaCha20 */

BOOL CSSLTrans::SSLTrans_ChaCha20(BYTE* pOut, int* piOutLen, const BYTE* pIn, DWORD dwInLen, const BYTE* pKey,
                                  DWORD dwCounter, const BYTE* pNonce)
{
    // The low 32 bits of the object's address, used only to tell instances apart in the log.
    const unsigned uThis = (unsigned)(uintptr_t)this;
    // The upper limit is there because EVP takes the length as an int and *piOutLen is one too; a
    // larger DWORD would turn negative. Empty input is an error here, not a success with no
    // output. pKey must have 32 readable bytes and pNonce 12, as no lengths are passed for them.
    if (pOut == nullptr || piOutLen == nullptr || pIn == nullptr || dwInLen == 0 || dwInLen > (DWORD)INT_MAX ||
        pKey == nullptr || pNonce == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ChaCha20, Invalid parameter", uThis);
        return FALSE;
    }
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    // OpenSSL's 16-byte IV: four counter bytes (each the counter modulo 255, as the devices build it;
    // all zero for the counter 0 every caller passes), then the 12-byte nonce.
    BYTE abyIv[16];
    // The same byte is written four times, so this is a byte pattern and not the counter as an
    // integer. For dwCounter 300 the remainder is 45, giving the four bytes 2D 2D 2D 2D. The
    // remainder also keeps the value within one byte.
    memset(abyIv, (int)(dwCounter % 255), 4);
    memcpy(abyIv + 4, pNonce, 12);
    // Both paths get the same key and 16-byte IV and must produce the same bytes, so a change to
    // the IV layout has to suit both. This branch comes before the EVP lookup and leaves
    // m_cipherCache untouched.
    if (ChaCha20Kernel_Available()) {
        /* no context to key per call: a media piece costs its blocks only */
        ChaCha20Kernel_Xor(pOut, pIn, dwInLen, pKey, abyIv);
        *piOutLen = (int)dwInLen;
        return TRUE;
    }
    const EVP_CIPHER* pCipher = pAPI->Call<ENUM_OPENSSL_EVP_chacha20>((const EVP_CIPHER*)nullptr);
    if (pCipher == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ChaCha20, SSLTrans_EVP_CHACHA20, Failed",
                          uThis);
        return FALSE;
    }
    // The lease covers the rest of the method and works on the object's shared cache, so the
    // context must not be kept beyond this call.
    CCipherLease ctx(&m_cipherCache, pCipher);
    if (ctx.Get() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ChaCha20, SSLTrans_EVP_CIPHER_CTX_new Failed",
                          uThis);
        return FALSE;
    }
    // This guards the constant only; the length of the caller's key can't be checked here.
    static_assert(CHACHA20_KEY_LEN == 32, "ChaCha20 takes a 32-byte key");
    // The context is bound to ChaCha20 already: only key and IV are set.
    if (pAPI->Call<ENUM_OPENSSL_EVP_DecryptInit_ex>(-1, ctx.Get(), (const EVP_CIPHER*)nullptr, (ENGINE*)nullptr, pKey,
                                                    abyIv) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ChaCha20, SSLTrans_EVP_DecryptInit_ex, Failed",
                          uThis);
        return FALSE;
    }
    int iOut = 0;
    // A stream cipher holds nothing back: this call already writes all dwInLen bytes, which is the
    // room pOut needs.
    if (pAPI->Call<ENUM_OPENSSL_EVP_DecryptUpdate>(-1, ctx.Get(), pOut, &iOut, pIn, (int)dwInLen) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_ChaCha20, SSLTrans_EVP_DecryptUpdate Failed, InputLen[%d]", uThis,
                          (int)dwInLen);
        return FALSE;
    }
    *piOutLen = iOut;
    int iFinal = 0;
    // Nothing is left to write for a stream cipher, so iFinal stays 0. The step still has to
    // succeed before the result is accepted.
    if (pAPI->Call<ENUM_OPENSSL_EVP_DecryptFinal_ex>(-1, ctx.Get(), pOut + iOut, &iFinal) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_ChaCha20, SSLTrans_EVP_DecryptFinal_ex Failed, dwOutLen[%d]",
                          uThis, iOut);
        return FALSE;
    }
    *piOutLen += iFinal;
    // Reached only after init, update and final have each returned 1. The error returns above
    // leave without it, so the lease can tell a completed run from a broken one; keep it as the
    // last step.
    ctx.Succeeded();
    return TRUE;
}

/* ---------------------------------------------------------------- SM4 */

BOOL CSSLTrans::SSLTrans_SM4(INTER_SM4_PARAM* pParam, BOOL bEncrypt)
{
    const unsigned uThis = (unsigned)(uintptr_t)this;
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    // The key must be exactly 16 bytes, the one size SM4 has. An input length of 0 is allowed,
    // unlike in the ChaCha20 and GCM slots: in CBC or ECB encryption it yields one block of
    // padding.
    if (pParam == nullptr || pParam->pInputBuf == nullptr || pParam->iInputBufLen < 0 ||
        pParam->pOutputBuf == nullptr || pParam->pKey == nullptr || pParam->iKeyLen != SM4_BLOCK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM4, Invalid parameter", uThis);
        return FALSE;
    }
    const EVP_CIPHER* pCipher = nullptr;
    // Marks the modes that work in whole padded blocks. It decides only the output room asked for
    // below; CFB128, OFB and CTR turn n input bytes into n output bytes.
    BOOL bBlockMode = FALSE;
    switch (pParam->mode) {
    // Both CBC values select the same cipher and are handled alike from here on.
    case ENUM_SM4_MODE_CBC:
    case ENUM_SM4_MODE_CBC2:
        pCipher = pAPI->Call<ENUM_OPENSSL_EVP_sm4_cbc>((const EVP_CIPHER*)nullptr);
        bBlockMode = TRUE;
        break;
    case ENUM_SM4_MODE_ECB:
        pCipher = pAPI->Call<ENUM_OPENSSL_EVP_sm4_ecb>((const EVP_CIPHER*)nullptr);
        bBlockMode = TRUE;
        break;
    case ENUM_SM4_MODE_CFB128:
        pCipher = pAPI->Call<ENUM_OPENSSL_EVP_sm4_cfb128>((const EVP_CIPHER*)nullptr);
        break;
    case ENUM_SM4_MODE_OFB:
        pCipher = pAPI->Call<ENUM_OPENSSL_EVP_sm4_ofb>((const EVP_CIPHER*)nullptr);
        break;
    case ENUM_SM4_MODE_CTR:
        pCipher = pAPI->Call<ENUM_OPENSSL_EVP_sm4_ctr>((const EVP_CIPHER*)nullptr);
        break;
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM4, Invalid mode[%u]", uThis, pParam->mode);
        return FALSE;
    }
    // ECB has no chaining, so its IV fields are ignored, whatever they hold. For the other modes
    // an IV longer than 16 bytes is accepted and only the first 16 are used.
    const BOOL bUsesIv = pParam->mode != ENUM_SM4_MODE_ECB;
    if (bUsesIv && (pParam->pIv == nullptr || pParam->iIvLen < SM4_BLOCK)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM4, Invalid iIvLen[%d]", uThis,
                          pParam->iIvLen);
        return FALSE;
    }
    // Block-mode encryption adds 1 to 16 bytes of padding; everything else is at most the input.
    const long long llNeed = (long long)pParam->iInputBufLen + (bBlockMode && bEncrypt ? SM4_BLOCK : 0);
    // EVP is never told how large the output buffer is, so this check has to come before the first
    // update call. On this return iOutputBufLen still holds the caller's capacity.
    if ((long long)pParam->iOutputBufLen < llNeed) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_SM4, iOutputBufLen[%d] too small, iInputLen[%d]", uThis,
                          pParam->iOutputBufLen, pParam->iInputBufLen);
        return FALSE;
    }
    CCipherLease ctx(&m_cipherCache, pCipher);
    if (ctx.Get() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM4, EVP_CIPHER_CTX_new Failed", uThis);
        return FALSE;
    }
    const BYTE* pIv = bUsesIv ? pParam->pIv : nullptr;
    // The context is bound to the mode's cipher already: only direction, key and IV are set.
    const EVP_CIPHER* pBound = nullptr;
    // Direction is set anew on each call, along with key and IV, because the leased context may
    // last have served the other direction.
    const int iInit =
        bEncrypt
            ? pAPI->Call<ENUM_OPENSSL_EVP_EncryptInit_ex>(-1, ctx.Get(), pBound, (ENGINE*)nullptr, pParam->pKey, pIv)
            : pAPI->Call<ENUM_OPENSSL_EVP_DecryptInit_ex>(-1, ctx.Get(), pBound, (ENGINE*)nullptr, pParam->pKey, pIv);
    if (iInit != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM4, EVP Init_ex Failed bEncrypt[%d]", uThis,
                          bEncrypt);
        return FALSE;
    }
    int iOut = 0;
    // In block modes this writes only part of the result. Encrypting 20 bytes writes 16 and holds
    // 4 back; decrypting the resulting 32 bytes writes 16 and keeps the last block until its
    // padding can be checked.
    const int iUpdate = bEncrypt ? pAPI->Call<ENUM_OPENSSL_EVP_EncryptUpdate>(-1, ctx.Get(), pParam->pOutputBuf, &iOut,
                                                                              pParam->pInputBuf, pParam->iInputBufLen)
                                 : pAPI->Call<ENUM_OPENSSL_EVP_DecryptUpdate>(-1, ctx.Get(), pParam->pOutputBuf, &iOut,
                                                                              pParam->pInputBuf, pParam->iInputBufLen);
    if (iUpdate != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_SM4, EVP Update Failed, dwOutLen[%d], iInputLen[%d] bEncrypt[%d]",
                          uThis, iOut, pParam->iInputBufLen, bEncrypt);
        return FALSE;
    }
    // The field changes its meaning here, from room available to bytes written. A caller that uses
    // the same parameter block again must set the capacity anew, also when the final step below
    // fails.
    pParam->iOutputBufLen = iOut;
    int iFinal = 0;
    // Completes the held-back part right behind the iOut bytes already written. In the 20-byte
    // example encryption adds 16 bytes for a total of 32, and decryption adds the remaining 4 for
    // a total of 20. Decryption in CBC or ECB fails here if the padding is malformed or the input
    // was not whole blocks, typically after a wrong key.
    const int iRet =
        bEncrypt ? pAPI->Call<ENUM_OPENSSL_EVP_EncryptFinal_ex>(-1, ctx.Get(), pParam->pOutputBuf + iOut, &iFinal)
                 : pAPI->Call<ENUM_OPENSSL_EVP_DecryptFinal_ex>(-1, ctx.Get(), pParam->pOutputBuf + iOut, &iFinal);
    if (iRet != 1) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[0x%X]CSSLTrans::SSLTrans_SM4, EVP Final_ex Failed, dwOutLen[%d], iInputLen[%d] bEncrypt[%d]", uThis, iOut,
            pParam->iInputBufLen, bEncrypt);
        return FALSE;
    }
    pParam->iOutputBufLen += iFinal;
    // As in the ChaCha20 slot, the lease is marked only once all EVP steps have worked.
    ctx.Succeeded();
    return TRUE;
}

/* ---------------------------------------------------------------- AES-128-GCM */

BOOL CSSLTrans::SSLTrans_AesGcmEncrypt(BYTE* pOut, int* piOutLen, BYTE* pTag, void* /*pReserved*/, int iReservedFlag,
                                       const BYTE* pKey, const BYTE* pIn, int iInLen)
{
    const unsigned uThis = (unsigned)(uintptr_t)this;
    // Empty input is refused. No lengths come with the other buffers: pKey must have 16 readable
    // bytes, pOut room for iInLen bytes and pTag room for 16.
    if (pOut == nullptr || pIn == nullptr || pKey == nullptr || iInLen <= 0 || piOutLen == nullptr || pTag == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, Invalid Parameter, pOut[0x%X], pInput[0x%X], "
                          "pAesKey[0x%X], iInputLen[%d]",
                          uThis, (unsigned)(uintptr_t)pOut, (unsigned)(uintptr_t)pIn, (unsigned)(uintptr_t)pKey,
                          iInLen);
        return FALSE;
    }
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    CCipherCtx ctx;
    if (ctx.Get() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, EVP_CIPHER_CTX_new Failed",
                          uThis);
        return FALSE;
    }
    // Initialisation takes two steps: first the cipher alone, with null key and IV, then key and
    // IV together. The IV length can be set only once the cipher is known, and must be set before
    // the IV is read.
    if (iReservedFlag == 0) {
        const EVP_CIPHER* pCipher = pAPI->Call<ENUM_OPENSSL_EVP_aes_128_gcm>((const EVP_CIPHER*)nullptr);
        if (pCipher == nullptr ||
            pAPI->Call<ENUM_OPENSSL_EVP_EncryptInit_ex>(-1, ctx.Get(), pCipher, (ENGINE*)nullptr, (const BYTE*)nullptr,
                                                        (const BYTE*)nullptr) != 1) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, SSLTrans_EVP_AES_128_GCM Failed", uThis);
            return FALSE;
        }
        // 12 bytes is also the length GCM starts out with.
        pAPI->Call<ENUM_OPENSSL_EVP_CIPHER_CTX_ctrl>(-1, ctx.Get(), EVP_CTRL_GCM_SET_IVLEN, GCM_IV_LEN, (void*)nullptr);
    }
    BYTE abyIv[GCM_IV_LEN];
    GcmIv(abyIv);
    // With another flag no cipher was chosen, and this step fails.
    if (pAPI->Call<ENUM_OPENSSL_EVP_EncryptInit_ex>(-1, ctx.Get(), (const EVP_CIPHER*)nullptr, (ENGINE*)nullptr, pKey,
                                                    abyIv) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, SSLTrans_EVP_EncryptInit_ex Failed", uThis);
        return FALSE;
    }
    int iOut = 0;
    // GCM encrypts as a stream, so the cipher text has the length of the input and there is no
    // padding.
    if (pAPI->Call<ENUM_OPENSSL_EVP_EncryptUpdate>(-1, ctx.Get(), pOut, &iOut, pIn, iInLen) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, SSLTrans_EVP_EncryptUpdate Failed, iInputLen[%d]",
                          uThis, iInLen);
        return FALSE;
    }
    *piOutLen = iOut;
    int iFinal = 0;
    // Writes no further bytes in GCM, but it completes the tag, so it must run before the tag is
    // fetched below.
    if (pAPI->Call<ENUM_OPENSSL_EVP_EncryptFinal_ex>(-1, ctx.Get(), pOut + iOut, &iFinal) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, SSLTrans_EVP_EncryptFinal_ex Failed, iOutLen[%d]",
                          uThis, iOut);
        return FALSE;
    }
    *piOutLen += iFinal;
    // The full 16-byte tag is written to pTag. It travels apart from the cipher text, and the
    // decrypt slot needs it. If this fails, pOut and *piOutLen are already filled, so only the
    // return value says whether the result counts.
    if (pAPI->Call<ENUM_OPENSSL_EVP_CIPHER_CTX_ctrl>(-1, ctx.Get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_LEN, (void*)pTag) !=
        1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, SSLTrans_EVP_CIPHER_CTX_ctrl Failed", uThis);
        return FALSE;
    }
    return TRUE;
}

BOOL CSSLTrans::SSLTrans_AesGcmDecrypt(BYTE* pOut, int* piOutLen, const BYTE* pTag, int iTagLen, int iReservedFlag,
                                       const BYTE* pKey, const BYTE* pIn, int iInLen)
{
    const unsigned uThis = (unsigned)(uintptr_t)this;
    // Unlike the encrypt slot, which always delivers 16 bytes, this one takes tags of 1 to 16
    // bytes and compares as many as iTagLen says.
    if (pOut == nullptr || pIn == nullptr || pKey == nullptr || iInLen <= 0 || piOutLen == nullptr || pTag == nullptr ||
        iTagLen <= 0 || iTagLen > GCM_TAG_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, Invalid parameter", uThis);
        return FALSE;
    }
    const COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    CCipherCtx ctx;
    if (ctx.Get() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, EVP_CIPHER_CTX_new Failed",
                          uThis);
        return FALSE;
    }
    // The same two-step setup as in encryption. With another flag the context has no cipher, and
    // the key and IV step below fails.
    if (iReservedFlag == 0) {
        const EVP_CIPHER* pCipher = pAPI->Call<ENUM_OPENSSL_EVP_aes_128_gcm>((const EVP_CIPHER*)nullptr);
        if (pCipher == nullptr ||
            pAPI->Call<ENUM_OPENSSL_EVP_DecryptInit_ex>(-1, ctx.Get(), pCipher, (ENGINE*)nullptr, (const BYTE*)nullptr,
                                                        (const BYTE*)nullptr) != 1) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_AES_128_GCM Failed", uThis);
            return FALSE;
        }
        if (pAPI->Call<ENUM_OPENSSL_EVP_CIPHER_CTX_ctrl>(-1, ctx.Get(), EVP_CTRL_GCM_SET_IVLEN, GCM_IV_LEN,
                                                         (void*)nullptr) != 1) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_CIPHER_CTX_ctrl Failed", uThis);
            return FALSE;
        }
    }
    BYTE abyIv[GCM_IV_LEN];
    GcmIv(abyIv);
    if (pAPI->Call<ENUM_OPENSSL_EVP_DecryptInit_ex>(-1, ctx.Get(), (const EVP_CIPHER*)nullptr, (ENGINE*)nullptr, pKey,
                                                    abyIv) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_DecryptInit_ex Failed", uThis);
        return FALSE;
    }
    // The plaintext is staged and handed out only once the tag has been checked.
    CSecretBuf plain((DWORD)iInLen);
    if (plain.Get() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, CoreBase_NewArray Failed, iInputLen[%d]", uThis,
                          iInLen);
        return FALSE;
    }
    int iOut = 0;
    // Success here says nothing about whether the data is genuine: GCM produces plaintext before
    // the tag is compared.
    if (pAPI->Call<ENUM_OPENSSL_EVP_DecryptUpdate>(-1, ctx.Get(), plain.Get(), &iOut, pIn, iInLen) != 1) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_DecryptUpdate Failed, dwOutLen[%d], iInputLen[%d]",
            uThis, iOut, iInLen);
        return FALSE;
    }
    // The expected tag has to be in place before the final step, which does the comparison. The
    // cast drops const because the control call takes a plain void pointer; for this command the
    // tag is only read.
    if (pAPI->Call<ENUM_OPENSSL_EVP_CIPHER_CTX_ctrl>(-1, ctx.Get(), EVP_CTRL_GCM_SET_TAG, iTagLen, (void*)pTag) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_CIPHER_CTX_ctrl Failed, dwTagLen[%d]",
                          uThis, iTagLen);
        return FALSE;
    }
    int iFinal = 0;
    // Fails when the tag does not match, for instance after a changed byte in the cipher text or
    // with a different key. Then pOut and *piOutLen have not been touched.
    if (pAPI->Call<ENUM_OPENSSL_EVP_DecryptFinal_ex>(-1, ctx.Get(), plain.Get() + iOut, &iFinal) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_DecryptFinal_ex Failed, dwOutLen[%d]",
                          uThis, iOut);
        return FALSE;
    }
    // Since the cipher reads pIn and writes only to the staging block, pOut may be the same buffer
    // as pIn. It needs room for iInLen bytes.
    memcpy(pOut, plain.Get(), (size_t)(iOut + iFinal));
    *piOutLen = iOut + iFinal;
    return TRUE;
}

} // namespace Marlo
