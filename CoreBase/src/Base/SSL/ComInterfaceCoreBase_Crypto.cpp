/* The flat crypto functions: thin checks over the crypto facade and the process-wide key stores. */
#include "ComInterfaceCoreBase_Crypto.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "ECDHKey.h"
#include "RSAKey.h"
#include "TAMEncrypt.h"
#include "Utils_Assert.h"

#include <memory>
#include <new>

using Marlo::CTamCryptInterface;
using Marlo::CTAMEncrypt;

namespace {

unsigned PtrText(const void* p)
{
    // Keeps the low 32 bits so that the value fits %X: on a 64-bit platform 0x7F1234567890 is
    // logged as 0x34567890. The text helps to tell null from non-null, but it is not a full
    // address.
    return (unsigned)(uintptr_t)p;
}

/* The record and its facade, else one line in the form of szName. */
BOOL CheckRecord(const char* szName, const void* pParam, const void* pInterface)
{
    // The record is tested first because callers pass a null pInterface when there is no record.
    // In the other order, a missing record would be logged as a missing facade.
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Invalid Param, lpAesParam[0x%X]", szName, PtrText(pParam));
        return FALSE;
    }
    if (pInterface == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Invalid Param, lpAesParam[0x%X], pInterface[0x%X]", szName,
                          PtrText(pParam), PtrText(pInterface));
        return FALSE;
    }
    return TRUE;
}

// For functions that get the facade as an argument instead of inside a record. It only logs and
// returns FALSE, and leaves the last error untouched.
BOOL CheckInterface(const char* szName, const void* pInterface)
{
    if (pInterface == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Invalid Param, pInterface[0x%X]", szName, PtrText(pInterface));
        return FALSE;
    }
    return TRUE;
}

/* Calls a store's operation with the flat functions' arguments converted to the operation's types. */
template <class C, class R, class... P, class... A>
BOOL CallStore(C* pStore, R (C::*fnOp)(P...), A... args)
{
    // Both packs expand in step, so the argument count must equal the operation's parameter count.
    // The C-style cast also converts between unrelated pointer types and drops const, so the
    // compiler may accept swapped arguments; check their order by hand. Any non-zero result
    // becomes TRUE, even -1, so this suits only operations that report failure as zero or false.
    return (pStore->*fnOp)((P)args...) ? TRUE : FALSE;
}
// The class is deduced from both the store pointer and the member pointer, and the two must agree:
// a store of a derived type does not compile. Op must be a non-const member, and an overloaded
// name can make the deduction ambiguous.
#define TAM_STORE_CALL(pStore, Class, Op, ...) CallStore(pStore, &Marlo::Class::Op, __VA_ARGS__)

/* The RSA store's operation: 0 with "<szName>, GetRSAEncrypt Failed" while there is no store. */
template <class Op>
BOOL WithRSAStore(const char* szName, Op fnOp)
{
    // The store is looked up on each call and not kept, so a call made before the store exists
    // fails without affecting later ones.
    auto* pStore = GetCoreGlobalCtrl()->GetRSAEncrypt();
    if (pStore == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, GetRSAEncrypt Failed", szName);
        return FALSE;
    }
    // The operation runs before this function returns, which is why callers can hand in lambdas
    // that capture their arguments by reference. Its error line carries no lengths or codes, only
    // szName.
    if (!fnOp(pStore)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Failed", szName);
        return FALSE;
    }
    return TRUE;
}

} // namespace

CTamCryptInterface* Interim_CreateTAMEncrypt(void)
{
    // With nothrow, a failed allocation gives null instead of an exception, so callers must test
    // the result. The object belongs to the caller until it is passed to
    // Interim_DestroyTAMEncrypt.
    CTamCryptInterface* pEncrypt = new (std::nothrow) CTAMEncrypt;
    if (pEncrypt == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_CreateTAMEncrypt, new CTAMEncrypt Failed");
    }
    return pEncrypt;
}

void Interim_DestroyTAMEncrypt(CTamCryptInterface* pEncrypt)
{
    // Deleting null would do nothing in C++, but here it counts as a caller's mistake, so it is
    // asserted and logged before returning.
    if (pEncrypt == nullptr) {
        Utils_Assert();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_DestroyTAMEncrypt, pEncrypt == NULL");
        return;
    }
    delete pEncrypt;
}

/* ---------------------------------------------------------------- AES */

BOOL Interim_EncryptByAesCbc(INTER_AES_PARAM* lpAesParam)
{
    // The conditional keeps a null record from being dereferenced while the arguments are built,
    // which happens before CheckRecord can test it.
    if (!CheckRecord("Interim_EncryptByAesCbc", lpAesParam, lpAesParam == nullptr ? nullptr : lpAesParam->pInterface)) {
        return FALSE;
    }
    CTamCryptInterface* p = lpAesParam->pInterface;
    // AesCbcEncrypt takes neither key nor IV, so both must be set on the facade first. As they are
    // set on each call, the IV is always the record's. Threads that share one facade must not
    // overlap between these setters and the cipher call, or one could work with the other's key.
    p->SetAesCbcKey(lpAesParam->pKey, lpAesParam->iKeyLen);
    p->SetAesCbcIv(lpAesParam->pIv, lpAesParam->iIvLen);
    if (!p->AesCbcEncrypt(lpAesParam->pInputBuf, lpAesParam->iInputBufLen, lpAesParam->pOutputBuf,
                          lpAesParam->iOutputBufLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_EncryptByAesCbc, AesCbcEncrypt Failed, iInputBufLen[%d]",
                          lpAesParam->iInputBufLen);
        return FALSE;
    }
    return TRUE;
}

BOOL Interim_DecryptByAesCbc(INTER_AES_PARAM* lpAesParam)
{
    if (!CheckRecord("Interim_DecryptByAesCbc", lpAesParam, lpAesParam == nullptr ? nullptr : lpAesParam->pInterface)) {
        return FALSE;
    }
    CTamCryptInterface* p = lpAesParam->pInterface;
    // Decryption sets key and IV afresh too, so it does not depend on an earlier encrypt call on
    // the same facade. The record must carry the IV used for encryption.
    p->SetAesCbcKey(lpAesParam->pKey, lpAesParam->iKeyLen);
    p->SetAesCbcIv(lpAesParam->pIv, lpAesParam->iIvLen);
    if (!p->AesCbcDecrypt(lpAesParam->pInputBuf, lpAesParam->iInputBufLen, lpAesParam->pOutputBuf,
                          lpAesParam->iOutputBufLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_DecryptByAesCbc, AesCbcDecrypt Failed, iInputBufLen[%d]",
                          lpAesParam->iInputBufLen);
        return FALSE;
    }
    return TRUE;
}

BOOL Interim_EncryptByAesEcb(INTER_AES_PARAM* lpAesParam)
{
    if (!CheckRecord("Interim_EncryptByAesEcb", lpAesParam, lpAesParam == nullptr ? nullptr : lpAesParam->pInterface)) {
        return FALSE;
    }
    CTamCryptInterface* p = lpAesParam->pInterface;
    // ECB goes through the same key setter as CBC, so this call replaces a CBC key set on the
    // facade before. ECB has no chaining, so the record's pIv and iIvLen are not read.
    p->SetAesCbcKey(lpAesParam->pKey, lpAesParam->iKeyLen);
    if (!p->AesEcbEncrypt(lpAesParam->pInputBuf, lpAesParam->iInputBufLen, lpAesParam->pOutputBuf,
                          lpAesParam->iOutputBufLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_EncryptByAesEcb, AesEcbEncrypt Failed, iInputBufLen[%d]",
                          lpAesParam->iInputBufLen);
        return FALSE;
    }
    return TRUE;
}

BOOL Interim_DecryptByAesEcb(INTER_AES_PARAM* lpAesParam)
{
    if (!CheckRecord("Interim_DecryptByAesEcb", lpAesParam, lpAesParam == nullptr ? nullptr : lpAesParam->pInterface)) {
        return FALSE;
    }
    CTamCryptInterface* p = lpAesParam->pInterface;
    // As in the ECB encryption, only the key is set; an IV left on the facade by a CBC call is not
    // changed here.
    p->SetAesCbcKey(lpAesParam->pKey, lpAesParam->iKeyLen);
    if (!p->AesEcbDecrypt(lpAesParam->pInputBuf, lpAesParam->iInputBufLen, lpAesParam->pOutputBuf,
                          lpAesParam->iOutputBufLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_DecryptByAesEcb, AesEcbDecrypt Failed, iInputBufLen[%d]",
                          lpAesParam->iInputBufLen);
        return FALSE;
    }
    return TRUE;
}

/* ---------------------------------------------------------------- RSA */

BOOL Interim_DecryptByPrivateKey(CTamCryptInterface* pInterface, int iInputBufLen, const BYTE* pInputBuf,
                                 BYTE* pOutputBuf)
{
    if (!CheckInterface("Interim_DecryptByPrivateKey", pInterface)) {
        return FALSE;
    }
    // The private key is not an argument: it has to come from the facade. Neither the size of
    // pOutputBuf nor the length written passes through this signature, so the caller must provide
    // enough room.
    if (!pInterface->DecryptByPrivateKey(iInputBufLen, pInputBuf, pOutputBuf)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_DecryptByPrivateKey, DecryptByPrivateKey Failed, iInputBufLen[%d]", iInputBufLen);
        return FALSE;
    }
    return TRUE;
}

BOOL Interim_DecryptByPrivateKey2048(CTamCryptInterface* pInterface, int iInputBufLen, const BYTE* pInputBuf,
                                     BYTE* pOutputBuf)
{
    if (!CheckInterface("Interim_DecryptByPrivateKey2048", pInterface)) {
        return FALSE;
    }
    if (!pInterface->DecryptByPrivateKey2048(iInputBufLen, pInputBuf, pOutputBuf)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_DecryptByPrivateKey2048, DecryptByPrivateKey2048 Failed, iInputBufLen[%d]",
                          iInputBufLen);
        return FALSE;
    }
    return TRUE;
}

BOOL Interim_DecryptByPrivateKeyEx(const BYTE* pPriKey, int iPriKeyLen, const BYTE* pInputBuf, int iInputBufLen,
                                   BYTE* pOutputBuf, int* pOutputBufLen)
{
    // Here the caller brings the private key and the process-wide store does the work, so no
    // facade is needed. The lambda is generic because the store's type is known only from the
    // getter in WithRSAStore.
    return WithRSAStore("Interim_DecryptByPrivateKeyEx", [&](auto* pStore) {
        return TAM_STORE_CALL(pStore, CRSAKey, DecryptData, pPriKey, iPriKeyLen, pInputBuf, iInputBufLen, pOutputBuf,
                              pOutputBufLen);
    });
}

BOOL Interim_DecryptByPrivateKeyEx2048(const BYTE* pPriKey, int iPriKeyLen, const BYTE* pInputBuf, int iInputBufLen,
                                       BYTE* pOutputBuf, int* pOutputBufLen)
{
    // The key sizes differ only in the store member named here; checks, conversion and logging are
    // shared.
    return WithRSAStore("Interim_DecryptByPrivateKeyEx2048", [&](auto* pStore) {
        return TAM_STORE_CALL(pStore, CRSAKey, DecryptData2048, pPriKey, iPriKeyLen, pInputBuf, iInputBufLen,
                              pOutputBuf, pOutputBufLen);
    });
}

BOOL Interim_DecryptByPrivateKeyEx3072(const BYTE* pPriKey, int iPriKeyLen, const BYTE* pInputBuf, int iInputBufLen,
                                       BYTE* pOutputBuf, int* pOutputBufLen)
{
    return WithRSAStore("Interim_DecryptByPrivateKeyEx3072", [&](auto* pStore) {
        return TAM_STORE_CALL(pStore, CRSAKey, DecryptData3072, pPriKey, iPriKeyLen, pInputBuf, iInputBufLen,
                              pOutputBuf, pOutputBufLen);
    });
}

BOOL Interim_GeneratePublicKey(CTamCryptInterface* pInterface, BYTE* pKey, int* pKeyLen)
{
    if (!CheckInterface("Interim_GeneratePublicKey", pInterface)) {
        return FALSE;
    }
    if (!pInterface->GeneratePublicKey(pKey, pKeyLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_GeneratePublicKey, GeneratePublicKey Failed");
        return FALSE;
    }
    return TRUE;
}

BOOL Interim_GeneratePublicKey2048(CTamCryptInterface* pInterface, BYTE* pKey, int* pKeyLen)
{
    // Stricter than Interim_GeneratePublicKey: the output pointers are tested as well as the
    // facade.
    if (pInterface == nullptr || pKey == nullptr || pKeyLen == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_GeneratePublicKey2048, Invalid Param, pInterface[0x%X], pKey[0x%X], pKeyLen[0x%X]",
                          PtrText(pInterface), PtrText(pKey), PtrText(pKeyLen));
        // Only this parameter check sets the last error. When the generation below fails, the
        // caller gets FALSE and a log line, but no new error code.
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!pInterface->GeneratePublicKey2048(pKey, pKeyLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_GeneratePublicKey2048, GeneratePublicKey2048 Failed");
        return FALSE;
    }
    return TRUE;
}

BOOL Interim_GenerateRSAKey(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen)
{
    // The generated pair goes straight to the caller's buffers. The pointers are not tested at
    // this level, and each length is passed by pointer beside its buffer.
    return WithRSAStore("Interim_GenerateRSAKey", [&](auto* pStore) {
        return TAM_STORE_CALL(pStore, CRSAKey, GetRSAKey, pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
    });
}

BOOL Interim_GenerateRSAKey2048(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen)
{
    return WithRSAStore("Interim_GenerateRSAKey2048", [&](auto* pStore) {
        return TAM_STORE_CALL(pStore, CRSAKey, GetRSAKey2048, pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
    });
}

BOOL Interim_GenerateRSAKey3072(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen)
{
    return WithRSAStore("Interim_GenerateRSAKey3072", [&](auto* pStore) {
        return TAM_STORE_CALL(pStore, CRSAKey, GetRSAKey3072, pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
    });
}

/* ---------------------------------------------------------------- ECDH */

BOOL Interim_GenerateECDHKey(int enumType, INTER_ECDH_KEY* pECDHKey)
{
    // WithRSAStore is tied to the RSA getter, so the same steps are written out for the ECDH
    // store. This also lets the failure line report enumType.
    auto* pStore = GetCoreGlobalCtrl()->GetECDHEncrypt();
    if (pStore == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_GenerateECDHKey, GetECDHEncrypt Failed");
        return FALSE;
    }
    // CallStore casts enumType to the operation's own parameter type. No range is checked here, so
    // an unknown value reaches GetECDHKey as it is.
    if (!TAM_STORE_CALL(pStore, CECDHKey, GetECDHKey, enumType, pECDHKey)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_GenerateECDHKey, GetECDHKey Failed, enumType[%d]", enumType);
        return FALSE;
    }
    return TRUE;
}

/* ---------------------------------------------------------------- SM2 and SM4 */

int Interim_DecryptBySM2PrivateKey(CTamCryptInterface* pInterface, const BYTE* pInputBuf, int iInputBufLen,
                                   BYTE* pOutputBuf, int iOutBufLen)
{
    // Zero lengths are refused along with negative ones, so an empty input never reaches the
    // facade.
    if (pInterface == nullptr || pInputBuf == nullptr || pOutputBuf == nullptr || iInputBufLen <= 0 ||
        iOutBufLen <= 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "Interim_DecryptBySM2PrivateKey, Invalid Param, pInterface[0x%X], iInputBufLen[%d], iOutBufLen[%d]",
            PtrText(pInterface), iInputBufLen, iOutBufLen);
        return 0;
    }
    const int iLen = pInterface->DecryptBySM2PrivateKey(pInputBuf, iInputBufLen, pOutputBuf, iOutBufLen);
    // Unlike its neighbours this returns a length, not a BOOL. A result of zero or less is logged
    // and returned unchanged, so callers must test for > 0: a plain truth test would take -1 for
    // success.
    if (iLen <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_DecryptBySM2PrivateKey, DecryptBySM2PrivateKey Failed, iInputBufLen[%d]",
                          iInputBufLen);
    }
    return iLen;
}

BOOL Interim_GenerateSM2Key(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen)
{
    // The caller has no facade to offer, so a temporary one does the work. The unique_ptr frees it
    // on every return path, and the caller's buffers are the way the pair gets out.
    std::unique_ptr<CTAMEncrypt> pTemp(new (std::nothrow) CTAMEncrypt);
    if (!pTemp) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_GenerateSM2Key, Interim_CreateTAMEncrypt Failed");
        return FALSE;
    }
    if (!pTemp->GenerateSM2Key(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_GenerateSM2Key, GenerateSM2Key Failed");
        return FALSE;
    }
    return TRUE;
}

BOOL Interim_GenerateSM2PublicKey(CTamCryptInterface* pInterface, BYTE* pKey, int* pKeyLen)
{
    if (!CheckInterface("Interim_GenerateSM2PublicKey", pInterface)) {
        return FALSE;
    }
    // In contrast to Interim_GenerateSM2Key, this works on the caller's own facade, so what it
    // does to that object's state lasts after the call.
    if (!pInterface->GenerateSM2PublicKey(pKey, pKeyLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_GenerateSM2PublicKey, GenerateSM2PublicKey Failed");
        return FALSE;
    }
    return TRUE;
}

BOOL Interim_SM2(INTER_SM2_PARAM* pParam, BOOL bEncrypt)
{
    // The short-circuit protects the second test from a null record, and the conditional in the
    // log arguments does the same for the message.
    if (pParam == nullptr || pParam->pInterface == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_SM2, Invalid Param, pParam[0x%X], pInterface[0x%X]",
                          PtrText(pParam), PtrText(pParam == nullptr ? nullptr : pParam->pInterface));
        return FALSE;
    }
    // The static_cast makes no run-time check, so pInterface must really point to a
    // CTamCryptInterface. The whole record is handed on, and its other fields are not tested here.
    if (!static_cast<CTamCryptInterface*>(pParam->pInterface)->SM2(pParam, bEncrypt)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_SM2, SM2 Failed, bEncrypt[%d]", (int)bEncrypt);
        return FALSE;
    }
    return TRUE;
}

BOOL Interim_SM4(INTER_SM4_PARAM* pParam, BOOL bEncrypt)
{
    if (pParam == nullptr || pParam->pInterface == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_SM4, Invalid Param, pParam[0x%X], pInterface[0x%X]",
                          PtrText(pParam), PtrText(pParam == nullptr ? nullptr : pParam->pInterface));
        return FALSE;
    }
    // One entry point serves both directions, with bEncrypt passed on unchanged. It is logged on
    // failure because the function name alone would not tell which direction failed.
    if (!static_cast<CTamCryptInterface*>(pParam->pInterface)->SM4(pParam, bEncrypt)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_SM4, SM4 Failed, bEncrypt[%d]", (int)bEncrypt);
        return FALSE;
    }
    return TRUE;
}
