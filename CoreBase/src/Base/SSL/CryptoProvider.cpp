/* One-shot AES-128-CBC and SM4-CBC over a private client transport, with zero or count padding. */
#include "CryptoProvider.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "SSLCryptoParam.h"

#include <cstring>
#include <memory>

namespace Marlo {

namespace {

// Block size of both AES and SM4, and therefore also the length of the IV in CBC mode.
const DWORD CRYPTO_BLOCK = 16;

unsigned PtrText(const void* p)
{
    return (unsigned)(uintptr_t)p;
}

// Lets a unique_ptr hand the transport back through CoreBase_DestroySSLTrans instead of a plain
// delete, so each early return in Encrypt and Decrypt releases it.
struct TransDeleter {
    void operator()(CSSLTransInterface* p) const { CoreBase_DestroySSLTrans(p); }
};
typedef std::unique_ptr<CSSLTransInterface, TransDeleter> PrivateTrans;

/* The IV of a call without one; both directions build the same bytes. */
void DefaultIv(BYTE* pIv)
{
    static const char s_szIv[] = "ZEPA-SMS-IV-2015";
    // The array holds the text plus its terminator, 17 bytes for a 16-byte block. An edit that
    // changes the length stops the build instead of making memcpy read too far or drop characters.
    static_assert(sizeof(s_szIv) == CRYPTO_BLOCK + 1, "default IV size");
    memcpy(pIv, s_szIv, CRYPTO_BLOCK);
}

/* The three checks both directions start with, in the texts of szName. */
BOOL CheckParam(const char* szName, const INTER_CRYPTO_PARAM* pParam)
{
    // The record itself is tested first because the later checks and their logs read its fields.
    // Empty input is refused here, which Decrypt relies on when it looks at the last output byte.
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, pParam == NULL", szName);
        return FALSE;
    }
    if (pParam->pInputData == nullptr || pParam->dwInputDataLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Invalid Param, pInputData[0x%X], dwInputDataLen[%d]", szName,
                          PtrText(pParam->pInputData), (int)pParam->dwInputDataLen);
        return FALSE;
    }
    if (pParam->pOutputData == nullptr || pParam->dwOutputDataSize == 0 || pParam->pOutputDataLen == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "%s, Invalid Param, pOutputData[0x%X], dwOutputDataSize[%d], pOutputDataLen[0x%X]", szName,
                          PtrText(pParam->pOutputData), (int)pParam->dwOutputDataSize, PtrText(pParam->pOutputDataLen));
        return FALSE;
    }
    return TRUE;
}

// Fills the SM4 request for either direction. iOutputBufLen goes in as the capacity of the output
// buffer, and after SSLTrans_SM4 the callers read the resulting length from the same field. The
// record only borrows the caller's buffers and pIv, so these must outlive the call.
INTER_SM4_PARAM SM4Record(const INTER_CRYPTO_PARAM* pParam, BYTE* pIv, DWORD dwLen)
{
    INTER_SM4_PARAM struSM4 = {};
    struSM4.pInputBuf = pParam->pInputData;
    struSM4.iInputBufLen = (int)dwLen;
    struSM4.pOutputBuf = pParam->pOutputData;
    struSM4.iOutputBufLen = (int)pParam->dwOutputDataSize;
    struSM4.pKey = pParam->pKey;
    struSM4.iKeyLen = 16;
    struSM4.pIv = pIv;
    struSM4.iIvLen = 16;
    struSM4.mode = ENUM_SM4_MODE_CBC;
    return struSM4;
}

} // namespace

DWORD CCryptoProvider::CalcPaddingLen(BYTE byPaddingType, DWORD dwDataLen)
{
    (void)byPaddingType;
    // The result runs from 1 to 16 and is never 0: 20 bytes need 12, while 32 bytes get a whole
    // extra block of 16. With count padding, that extra block is what lets Decrypt always find a
    // count in the last byte.
    return CRYPTO_BLOCK - dwDataLen % CRYPTO_BLOCK;
}

// Pads AES input in place, then encrypts it with a transport made for this call. Since the padding
// is written behind the data in pInputData, that buffer must be writable and have room for up to
// 16 bytes beyond dwInputDataLen.
BOOL CCryptoProvider::Encrypt(INTER_CRYPTO_PARAM* pParam)
{
    if (!CheckParam("CCryptoProvider::Encrypt", pParam)) {
        return FALSE;
    }
    // The cipher works on a local copy of the IV, so the caller's pIv buffer is not handed to it.
    // A supplied IV must have 16 readable bytes.
    BYTE abyIv[CRYPTO_BLOCK];
    if (pParam->pIv != nullptr) {
        memcpy(abyIv, pParam->pIv, sizeof(abyIv));
    } else {
        DefaultIv(abyIv);
    }
    DWORD dwLen = pParam->dwInputDataLen;
    // SM4 skips this block: its input goes to SSLTrans_SM4 unpadded by this method, byPaddingType
    // is not looked at, and the output capacity travels in the SM4 record instead of being
    // compared here.
    if (pParam->byCryptoType != 1) {
        const DWORD dwPad = CalcPaddingLen(pParam->byPaddingType, dwLen);
        if (pParam->byPaddingType == 0) {
            // Zero padding stores no count, so the number of added bytes can't be recovered from
            // the plaintext afterwards.
            memset(pParam->pInputData + dwLen, 0, dwPad);
            dwLen += dwPad;
        } else if (pParam->byPaddingType == 1 && pParam->byCryptoType == 0) {
            // Each added byte holds the padding length. For 20 bytes of input, twelve bytes of
            // value 12 follow and dwLen becomes 32.
            memset(pParam->pInputData + dwLen, (int)dwPad, dwPad);
            dwLen += dwPad;
            *pParam->pOutputDataLen = dwLen;
        } else {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCryptoProvider::Encrypt, Invalid Param, byPaddingType[%d]",
                              (int)pParam->byPaddingType);
            return FALSE;
        }
        // The padded ciphertext must fit the caller's output.
        if (dwLen > pParam->dwOutputDataSize) {
            // The comparison uses the padded length: 16 bytes of input become 32, so an output
            // buffer of 16 is refused.
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCryptoProvider::Encrypt, dwOutputDataSize[%d] < dwLen[%d]",
                              (int)pParam->dwIndex, (int)pParam->dwOutputDataSize, (int)dwLen);
            return FALSE;
        }
    }
    PrivateTrans trans(CoreBase_CreateSSLTransEx(0));
    if (!trans) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCryptoProvider::Encrypt, CoreBase_CreateSSLTransEx Failed",
                          (int)pParam->dwIndex);
        return FALSE;
    }
    if (pParam->byCryptoType == 0) {
        if (!trans->SSLTrans_AesCbcEncrypt(pParam->pKey, pParam->pInputData, pParam->pOutputData, dwLen, 16, abyIv)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCryptoProvider::Encrypt, SSLTrans_AesCbcEncrypt Failed, pSSLInterface[0x%X]",
                              (int)pParam->dwIndex, PtrText(trans.get()));
            return FALSE;
        }
        return TRUE;
    }
    if (pParam->byCryptoType == 1) {
        // The record is a named local because the length produced by the call is read back from it
        // on success.
        INTER_SM4_PARAM struSM4 = SM4Record(pParam, abyIv, dwLen);
        if (!trans->SSLTrans_SM4(&struSM4, TRUE)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCryptoProvider::Encrypt, SSLTrans_SM4 Failed, pSSLInterface[0x%X]",
                              (int)pParam->dwIndex, PtrText(trans.get()));
            return FALSE;
        }
        *pParam->pOutputDataLen = (DWORD)struSM4.iOutputBufLen;
        return TRUE;
    }
    // Reached only by an unknown byCryptoType with byPaddingType 0; with another padding type the
    // padding branch has already returned.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCryptoProvider::Encrypt, Invalid Param, byCryptoType[%d]",
                      (int)pParam->byCryptoType);
    return FALSE;
}

// Mirrors Encrypt: same IV rule, a transport of its own, then removal of count padding for AES.
// The plaintext is written to pOutputData before the padding is examined, so a FALSE result can
// leave data in that buffer.
BOOL CCryptoProvider::Decrypt(INTER_CRYPTO_PARAM* pParam)
{
    if (!CheckParam("CCryptoProvider::Decrypt", pParam)) {
        return FALSE;
    }
    const DWORD dwLen = pParam->dwInputDataLen;
    // CBC ciphertext comes in whole blocks, so 40 bytes are refused while 48 pass. This applies to
    // SM4 as well.
    if (dwLen % CRYPTO_BLOCK != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCryptoProvider::Decrypt, Invalid Param, dwInputDataLen[%d]",
                          (int)dwLen);
        return FALSE;
    }
    // Room is needed for the full ciphertext length, padding included, even if the final plaintext
    // is shorter: 32 bytes of input need 32 bytes of output although only 20 may count.
    if (dwLen > pParam->dwOutputDataSize) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCryptoProvider::Decrypt, dwOutputDataSize[%d] < dwInputDataLen[%d]",
                          (int)pParam->dwIndex, (int)pParam->dwOutputDataSize, (int)dwLen);
        return FALSE;
    }
    // The given IV is used as Encrypt uses it, whatever its first byte.
    BYTE abyIv[CRYPTO_BLOCK];
    if (pParam->pIv != nullptr) {
        memcpy(abyIv, pParam->pIv, sizeof(abyIv));
    } else {
        DefaultIv(abyIv);
    }
    {
        // The inner scope destroys the transport before the padding is checked, as that part needs
        // only the output buffer.
        PrivateTrans trans(CoreBase_CreateSSLTransEx(0));
        if (!trans) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCryptoProvider::Decrypt, CoreBase_CreateSSLTransEx Failed",
                              (int)pParam->dwIndex);
            return FALSE;
        }
        if (pParam->byCryptoType == 0) {
            if (!trans->SSLTrans_AesCbcDecrypt(pParam->pKey, pParam->pInputData, pParam->pOutputData, dwLen, 16,
                                               abyIv)) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CCryptoProvider::Decrypt, SSLTrans_AesCbcDecrypt Failed, pSSLInterface[0x%X]",
                                  (int)pParam->dwIndex, PtrText(trans.get()));
                return FALSE;
            }
        } else if (pParam->byCryptoType == 1) {
            INTER_SM4_PARAM struSM4 = SM4Record(pParam, abyIv, dwLen);
            if (!trans->SSLTrans_SM4(&struSM4, FALSE)) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CCryptoProvider::Decrypt, SSLTrans_SM4 Failed, pSSLInterface[0x%X]",
                                  (int)pParam->dwIndex, PtrText(trans.get()));
                return FALSE;
            }
            *pParam->pOutputDataLen = (DWORD)struSM4.iOutputBufLen;
            // SM4 returns with the length reported by the transport and skips the padding check
            // below, whatever byPaddingType says.
            return TRUE;
        } else {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCryptoProvider::Decrypt, Invalid byCryptoType[%d]",
                              (int)pParam->dwIndex, (int)pParam->byCryptoType);
            return FALSE;
        }
    }
    // Without count padding there is nothing to measure, so the decrypted blocks stay as they are,
    // including zero bytes added by Encrypt.
    if (pParam->byPaddingType != 1) {
        return TRUE;
    }
    // The index can't wrap: CheckParam refuses length 0 and the block check leaves 16 as the
    // smallest length. A count of at most 16 likewise keeps the loop below inside the buffer.
    const BYTE byPad = pParam->pOutputData[dwLen - 1];
    if (byPad < 1 || byPad > CRYPTO_BLOCK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCryptoProvider::Decrypt, Invalid byPaddingChar[%d], dwInputDataLen[%d]",
                          (int)pParam->dwIndex, (int)byPad, (int)dwLen);
        return FALSE;
    }
    // Walks back from the end and requires every counted byte to hold the count. With dwLen 32 and
    // byPad 12 it checks offsets 31 down to 20 and then reports a length of 20.
    for (DWORD i = 1; i <= byPad; ++i) {
        const BYTE byOther = pParam->pOutputData[dwLen - i];
        if (byOther != byPad) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[%d]CCryptoProvider::Decrypt, byOtherChar[%d] != byPaddingChar[%d], dwInputDataLen[%d], i[%d]",
                (int)pParam->dwIndex, (int)byOther, (int)byPad, (int)dwLen, (int)i);
            return FALSE;
        }
    }
    *pParam->pOutputDataLen = dwLen - byPad;
    return TRUE;
}

} // namespace Marlo
