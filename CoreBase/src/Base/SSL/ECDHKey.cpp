/* The ECDH key store: P-256, P-384 and SM2 key pairs made through a private transport object and
 * renewed by the core's housekeeping thread.
 *
 * Each curve's set is generated outside the store mutex and copied in under it, so readers wait at
 * most for one copy, never for a generation. */
#include "ECDHKey.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"
#include "SSLTransInterface.h"

#include <cstring>
#include <memory>

namespace Marlo {

namespace {

// Values of dwKeyForm that GetECDHKey compares with. They choose which public buffer is copied;
// the private key comes from the same field for each form.
const DWORD ECDH_FORM_P256_DER = 1;
const DWORD ECDH_FORM_SM2_RAW = 4;
const DWORD ECDH_FORM_SM2_SECOND = 5;

struct ECDH_CURVE {
    int iType;
    const char* szFailed;
};

// Generation follows this order, and CreateECDHKey loops over exactly three entries, so a new
// curve also needs a larger loop bound and a case in SetOf.
const ECDH_CURVE g_astCurve[3] = {
    {TYPE_SECP_256_R1, "CECDHKey::CreateECDHKey, GenerateECDHPubPriKey TYPE_SECP_256_R1 Failed"},
    {TYPE_SECP_384_R1, "CECDHKey::CreateECDHKey, GenerateECDHPubPriKey TYPE_SECP_384_R1 Failed"},
    {TYPE_SECP_SM2, "CECDHKey::CreateECDHKey, GenerateECDHPubPriKey TYPE_SECP_SM2 Failed"},
};

} // namespace

CECDHKey::CECDHKey()
{
    memset(&m_stP256, 0, sizeof(m_stP256));
    memset(&m_stP384, 0, sizeof(m_stP384));
    memset(&m_stSM2, 0, sizeof(m_stSM2));
}

CECDHKey::~CECDHKey()
{
    // The ready flag falls before the keys are wiped, so a later GetECDHKey call is refused. The
    // destructor does not take m_mutex; no other thread may still be using the store.
    Stop();
    Wipe(&m_stP256);
    Wipe(&m_stP384);
    Wipe(&m_stSM2);
}

void CECDHKey::Wipe(ECDH_SET* pSet)
{
    // Goes through the library's cleanse function because a compiler may drop a plain memset on
    // memory that is not read again. Only the private key is cleared; public keys and lengths
    // stay.
    COpenSSLAPI::GetInstance()->SSLTrans_cleanse(pSet->abyPri, sizeof(pSet->abyPri));
}

// Returns the address of a member, or null for an unknown curve. Looking up the address needs no
// lock, but reading or changing the set behind it calls for m_mutex.
CECDHKey::ECDH_SET* CECDHKey::SetOf(int iType)
{
    switch (iType) {
    case TYPE_SECP_256_R1:
        return &m_stP256;
    case TYPE_SECP_384_R1:
        return &m_stP384;
    case TYPE_SECP_SM2:
        return &m_stSM2;
    default:
        return nullptr;
    }
}

// Makes the first keys on the calling thread and raises m_bInitSucc only after all three curves
// succeeded, so readers never pass the ready check with a curve still empty. A repeated call while
// ready returns TRUE without new keys.
BOOL CECDHKey::Start()
{
    if (m_bInitSucc.load() != 0) {
        return TRUE;
    }
    m_iStop.store(0);
    if (!CreateECDHKey()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CECDHKey::Start, CreateECDHKey Failed");
        return FALSE;
    }
    m_bInitSucc.store(1);
    return TRUE;
}

// Closes the store to readers but leaves the keys in memory until the destructor wipes them or new
// ones replace them.
void CECDHKey::Stop()
{
    m_bInitSucc.store(0);
    m_iStop.store(1);
}

// Each curve is published as soon as it is ready. If P-384 fails, P-256 already holds its new pair
// while P-384 and SM2 keep their previous contents, and the result is FALSE.
BOOL CECDHKey::CreateECDHKey()
{
    CSSLTransInterface* pTrans = Interim_CreateSSLTransEx(0);
    if (pTrans == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CECDHKey::CreateECDHKey, Interim_CreateSSLTransEx Failed");
        return FALSE;
    }
    std::unique_ptr<ECDH_SET> pNew(new (std::nothrow) ECDH_SET());
    BOOL bOk = pNew != nullptr;
    for (int i = 0; bOk && i < 3; ++i) {
        const int iType = g_astCurve[i].iType;
        // The one scratch set serves all curves, so it is cleared each time; otherwise the DER
        // length of P-256 would carry over into the P-384 set.
        memset(pNew.get(), 0, sizeof(ECDH_SET));
        int iPubLen = 0;
        // Only P-256 keeps its DER public key.
        bOk = pTrans->SSLTrans_GenerateECDHPubPriKey(iType, pNew->abyPub, &iPubLen, pNew->abyPri, &pNew->dwPriLen,
                                                     iType == TYPE_SECP_256_R1 ? pNew->abyPubDer : nullptr,
                                                     iType == TYPE_SECP_256_R1 ? &pNew->dwPubDerLen : nullptr);
        // GetECDHKey later uses these lengths as copy sizes, so none may exceed its buffer.
        // iPubLen is tested for a positive value before the cast, as a negative one would become a
        // huge DWORD.
        if (!bOk || iPubLen <= 0 || (DWORD)iPubLen > ECDH_KEY_BUF_SIZE || pNew->dwPriLen > ECDH_KEY_BUF_SIZE ||
            pNew->dwPubDerLen > ECDH_KEY_BUF_SIZE) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", g_astCurve[i].szFailed);
            bOk = FALSE;
        } else {
            pNew->dwPubLen = (DWORD)iPubLen;
            VDL_Guard guard(&m_mutex);
            ECDH_SET* pSet = SetOf(iType);
            Wipe(pSet);
            memcpy(pSet, pNew.get(), sizeof(ECDH_SET));
        }
        // Runs after success and failure alike, so no private key remains in the scratch memory
        // when it is freed.
        Wipe(pNew.get());
    }
    // Also reached when the scratch allocation failed, since that only keeps the loop from
    // running.
    Interim_DestroySSLTrans(pTrans);
    return bOk;
}

BOOL CECDHKey::GetECDHKey(int enumType, INTER_ECDH_KEY* pECDHKey)
{
    if (m_bInitSucc.load() == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CECDHKey::GetECDHKey, m_bInitSucc is False");
        return FALSE;
    }
    if (pECDHKey == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CECDHKey::GetECDHKey, NULL == pECDHKey");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pECDHKey->pPriKeyBuf == nullptr || pECDHKey->pPubKeyBuf == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CECDHKey::GetECDHKey, Invalid pPriKeyBuf[0x%X], pPubKeyBuf[0x%X]",
                          (unsigned)(uintptr_t)pECDHKey->pPriKeyBuf, (unsigned)(uintptr_t)pECDHKey->pPubKeyBuf);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    ECDH_SET* pSet = SetOf(enumType);
    if (pSet == nullptr) {
        return FALSE;
    }
    const DWORD dwForm = pECDHKey->dwKeyForm;
    // SM2 has no default form and accepts only these two values. For P-384 the form is ignored,
    // and P-256 treats each value other than the DER one as a request for the raw key.
    if (enumType == TYPE_SECP_SM2 && dwForm != ECDH_FORM_SM2_RAW && dwForm != ECDH_FORM_SM2_SECOND) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "GetECDHKey, Wrong SM2 KeyType[%d]", (int)dwForm);
        return FALSE;
    }
    // One hold covers the size checks and both copies, so a renewal can't slip in between and pair
    // a public key with the wrong private key.
    VDL_Guard guard(&m_mutex);
    // The DER public key of P-256 and the second SM2 form sit in the set's second public buffer.
    const BOOL bSecond = (enumType == TYPE_SECP_256_R1 && dwForm == ECDH_FORM_P256_DER) ||
                         (enumType == TYPE_SECP_SM2 && dwForm == ECDH_FORM_SM2_SECOND);
    const BYTE* pPub = bSecond ? pSet->abyPubDer : pSet->abyPub;
    const DWORD dwPubLen = bSecond ? pSet->dwPubDerLen : pSet->dwPubLen;
    // The public buffer must fit the raw key as well as the chosen form, even when only the DER
    // key is copied.
    if (pECDHKey->dwPriKeyBufSize < pSet->dwPriLen || pECDHKey->dwPubKeyBufSize < pSet->dwPubLen ||
        pECDHKey->dwPubKeyBufSize < dwPubLen) {
        // Frees the store before logging, so renewals and other readers don't wait for the log.
        guard.Release();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "GetECDHKey, Buf no enough");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    memcpy(pECDHKey->pPubKeyBuf, pPub, dwPubLen);
    pECDHKey->dwPubKeyLen = dwPubLen;
    memcpy(pECDHKey->pPriKeyBuf, pSet->abyPri, pSet->dwPriLen);
    pECDHKey->dwPriKeyLen = pSet->dwPriLen;
    return TRUE;
}

} // namespace Marlo
