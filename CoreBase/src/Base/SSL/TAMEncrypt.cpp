/* The crypto facade: RSA and SM2 on a client transport made for the call, AES and SM4 on the shared one. */
#include "TAMEncrypt.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Crypto.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"

#include <cstring>
#include <memory>

namespace Marlo {

namespace {

// Keeps just the low 32 bits of a pointer, to match the %X in the log formats. On a 64-bit build
// two different addresses can print alike, so use the value for telling null from set and not as a
// full address.
unsigned PtrText(const void* p)
{
    return (unsigned)(uintptr_t)p;
}

// Clears key bytes through the OpenSSL wrapper and not with memset, because an optimizer may drop
// a memset on memory that is not read again, as in the destructor.
void Wipe(void* p, size_t uLen)
{
    COpenSSLAPI::GetInstance()->SSLTrans_cleanse(p, uLen);
}

/* A private client transport for one call, released on every path. */
struct TransDeleter {
    // Pairs with Interim_CreateSSLTransEx in MakeTrans. unique_ptr does not call a deleter on
    // null, so a failed creation never gets here.
    void operator()(CSSLTransInterface* p) const { Interim_DestroySSLTrans(p); }
};
typedef std::unique_ptr<CSSLTransInterface, TransDeleter> PrivateTrans;

// Logs a failed creation under the caller's name and still hands back the empty pointer. Each
// caller must test the result before using it, and needs no log line of its own for this case.
PrivateTrans MakeTrans(const char* szName)
{
    PrivateTrans trans(Interim_CreateSSLTransEx(0));
    if (!trans) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Interim_CreateSSLTransEx Failed", szName);
    }
    return trans;
}

/* Bytes AES writes for iLen input: OpenSSL's CBC and the ECB slot both fill a trailing partial block. */
int AesOutLen(int iLen)
{
    // Rounds up to a multiple of 16: 1 gives 16, 16 stays 16 and 17 gives 32. An exact multiple
    // gets no extra block, so this is not the size rule of a padding scheme that always adds
    // bytes.
    return (iLen + 15) / 16 * 16;
}

} // namespace

CTAMEncrypt::CTAMEncrypt() {}

// Clears the RSA and SM2 private keys and the AES key before the memory is given back. Public keys
// and the IV are left as they are. A new member that holds a secret needs its own line here.
CTAMEncrypt::~CTAMEncrypt()
{
    Wipe(m_abyPriKey, sizeof(m_abyPriKey));
    Wipe(m_abyPriKey2048, sizeof(m_abyPriKey2048));
    Wipe(m_abyPriKey3072, sizeof(m_abyPriKey3072));
    Wipe(m_abySM2PriKey, sizeof(m_abySM2PriKey));
    Wipe(m_abyAesKey, sizeof(m_abyAesKey));
}

/* ---------------------------------------------------------------- RSA */

BOOL CTAMEncrypt::GenerateRSAPair(const char* szName, int iBits, BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey,
                                  int* piPriKeyLen)
{
    // Generation runs on its own transport, which is destroyed when this method returns, after the
    // key bytes have been written to the caller's buffers.
    PrivateTrans trans = MakeTrans(szName);
    if (!trans) {
        return FALSE;
    }
    // Any size other than 1024 and 2048 ends up as 3072 here, while KeptPair falls back to the
    // 1024-bit slot. Callers must therefore pass exactly 1024, 2048 or 3072, or a key would be
    // written into a slot meant for another size.
    const BOOL bOk = iBits == 1024   ? trans->SSLTrans_GeneralRSAKey(pPubKey, piPubKeyLen, pPriKey, piPriKeyLen)
                     : iBits == 2048 ? trans->SSLTrans_GeneralRSAKey2048(pPubKey, piPubKeyLen, pPriKey, piPriKeyLen)
                                     : trans->SSLTrans_GeneralRSAKey3072(pPubKey, piPubKeyLen, pPriKey, piPriKeyLen);
    return bOk;
}

// Maps a key size to the member buffers and lengths that hold that pair. The result carries
// pointers into this object, so writing through it changes the members, and it must not outlive
// the object.
CTAMEncrypt::RSA_KEPT_PAIR CTAMEncrypt::KeptPair(int iBits)
{
    if (iBits == 2048) {
        return {m_abyPubKey2048, &m_dwPubKeyLen2048, m_abyPriKey2048, &m_dwPriKeyLen2048};
    }
    if (iBits == 3072) {
        return {m_abyPubKey3072, &m_dwPubKeyLen3072, m_abyPriKey3072, &m_dwPriKeyLen3072};
    }
    return {m_abyPubKey, &m_dwPubKeyLen, m_abyPriKey, &m_dwPriKeyLen};
}

// Replaces the kept pair of one size. The transport writes straight into the member buffers, so
// the former pair of that size is lost, while pairs of other sizes stay. szFailedLine is the
// complete log text, since its wording differs between callers.
BOOL CTAMEncrypt::RenewKeptPair(const char* szName, const char* szFailedLine, int iBits)
{
    const RSA_KEPT_PAIR struKept = KeptPair(iBits);
    // The lengths are collected in local ints, because the transport takes int pointers while the
    // members are DWORD. They reach the members only after success.
    int iPub = 0;
    int iPri = 0;
    if (!GenerateRSAPair(szName, iBits, struKept.pPub, &iPub, struKept.pPri, &iPri)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szFailedLine);
        return FALSE;
    }
    *struKept.pdwPubLen = (DWORD)iPub;
    *struKept.pdwPriLen = (DWORD)iPri;
    return TRUE;
}

// Makes a new pair on each call and gives out just the public half. The private half stays in the
// object, where the matching decrypt method finds it, so a second call makes data encrypted to the
// first public key undecryptable here.
BOOL CTAMEncrypt::GeneratePublicKeyOf(const char* szName, const char* szFailedLine, int iBits, BYTE* pKey, int* pKeyLen)
{
    // Tested before the renewal, so that a call with a null pointer does not cost the caller the
    // pair already kept.
    if (pKey == nullptr || pKeyLen == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Invalid Param, pKey[0x%X], pKeyLen[0x%X]", szName, PtrText(pKey),
                          PtrText(pKeyLen));
        return FALSE;
    }
    if (!RenewKeptPair(szName, szFailedLine, iBits)) {
        return FALSE;
    }
    const RSA_KEPT_PAIR struKept = KeptPair(iBits);
    // The caller's buffer size is not passed in, so the caller must provide room for the longest
    // public key of this size. pKeyLen is output only and its incoming value is not read.
    memcpy(pKey, struKept.pPub, *struKept.pdwPubLen);
    *pKeyLen = (int)*struKept.pdwPubLen;
    return TRUE;
}

BOOL CTAMEncrypt::GeneratePublicKey(BYTE* pKey, int* pKeyLen)
{
    return GeneratePublicKeyOf("CTAMEncrypt::GeneratePublicKey",
                               "CTAMEncrypt::GeneratePublicKey, SSLTrans_GeneralRSAKey Failed", 1024, pKey, pKeyLen);
}

BOOL CTAMEncrypt::GeneratePublicKey2048(BYTE* pKey, int* pKeyLen)
{
    return GeneratePublicKeyOf("CTAMEncrypt::GeneratePublicKey2048",
                               "CTAMEncrypt::GeneratePublicKey, SSLTrans_GeneralRSAKey2048 Failed", 2048, pKey,
                               pKeyLen);
}

// Shared path of the private-key decryptions: check the arguments, make a transport, decrypt. The
// key comes in as a parameter, so the same checks serve the 1024-bit and 2048-bit slots. The
// output has no size or result length, so the caller must supply enough room and know how much to
// expect.
BOOL CTAMEncrypt::DecryptRSA(const char* szName, int iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf,
                             const BYTE* pKey, DWORD dwKeyLen)
{
    if (pInputBuf == nullptr || pOutputBuf == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Invalid Param, pInputBuf[0x%X], pOutputBuf[0x%X]", szName,
                          PtrText(pInputBuf), PtrText(pOutputBuf));
        return FALSE;
    }
    // No key (never set, or a refused one): fail rather than try an empty or stale key.
    if (dwKeyLen == 0 || iInputBufLen <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Invalid Param, dwPriKeyLen[%d], iInputBufLen[%d]", szName,
                          (int)dwKeyLen, iInputBufLen);
        return FALSE;
    }
    PrivateTrans trans = MakeTrans(szName);
    if (!trans) {
        return FALSE;
    }
    if (!trans->SSLTrans_DecryptByPrivateKey((DWORD)iInputBufLen, pInputBuf, pOutputBuf, pKey, (int)dwKeyLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, SSLTrans_DecryptByPrivateKey Failed, iInputBufLen[%d]", szName,
                          iInputBufLen);
        return FALSE;
    }
    return TRUE;
}

// Uses the slot filled either by a 1024-bit generation or by SetPrivateKey, whichever came last.
BOOL CTAMEncrypt::DecryptByPrivateKey(int iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf)
{
    return DecryptRSA("CTAMEncrypt::DecryptByPrivateKey", iInputBufLen, pInputBuf, pOutputBuf, m_abyPriKey,
                      m_dwPriKeyLen);
}

// Works with the private half left by the last 2048-bit generation. SetPrivateKey does not touch
// this slot.
BOOL CTAMEncrypt::DecryptByPrivateKey2048(int iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf)
{
    return DecryptRSA("CTAMEncrypt::DecryptByPrivateKey2048", iInputBufLen, pInputBuf, pOutputBuf, m_abyPriKey2048,
                      m_dwPriKeyLen2048);
}

// Installs an outside private key in the slot that 1024-bit generation also uses. The kept public
// key is not changed, so after this call the two halves need not belong together.
void CTAMEncrypt::SetPrivateKey(const BYTE* pKey, DWORD dwLen)
{
    // The old key goes first: a refused key leaves none, so the next decryption fails.
    Wipe(m_abyPriKey, sizeof(m_abyPriKey));
    m_dwPriKeyLen = 0;
    // A key that fills the buffer exactly is accepted; one byte more is refused and not cut short,
    // since a truncated key could not be used.
    if (pKey == nullptr || dwLen == 0 || dwLen > sizeof(m_abyPriKey)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::SetPrivateKey, Invalid Param, pKey[0x%X], dwLen[%d]",
                          PtrText(pKey), (int)dwLen);
        return;
    }
    memcpy(m_abyPriKey, pKey, dwLen);
    m_dwPriKeyLen = dwLen;
}

// Like GeneratePublicKeyOf, but gives out both halves. The pair also stays in the object, so the
// caller's copy of the private key is a second one that the destructor here does not clear.
BOOL CTAMEncrypt::GenerateRSAKeyOf(const char* szName, const char* szFailedLine, int iBits, BYTE* pPubKey,
                                   int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen)
{
    if (pPubKey == nullptr || pPubKeyLen == nullptr || pPriKey == nullptr || pPriKeyLen == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Invalid Param", szName);
        return FALSE;
    }
    // The null checks come first because this step overwrites the kept pair.
    if (!RenewKeptPair(szName, szFailedLine, iBits)) {
        return FALSE;
    }
    const RSA_KEPT_PAIR struKept = KeptPair(iBits);
    memcpy(pPubKey, struKept.pPub, *struKept.pdwPubLen);
    *pPubKeyLen = (int)*struKept.pdwPubLen;
    // Both copies use the lengths just stored by RenewKeptPair. As with the public key, the caller
    // must have sized the buffer for this key length.
    memcpy(pPriKey, struKept.pPri, *struKept.pdwPriLen);
    *pPriKeyLen = (int)*struKept.pdwPriLen;
    return TRUE;
}

BOOL CTAMEncrypt::GenerateRSAKey(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen)
{
    return GenerateRSAKeyOf("CTAMEncrypt::GenerateRSAKey", "CTAMEncrypt::GenerateRSAKey, SSLTrans_GeneralRSAKey FAILED",
                            1024, pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CTAMEncrypt::GenerateRSAKey2048(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen)
{
    return GenerateRSAKeyOf("CTAMEncrypt::GenerateRSAKey2048",
                            "CTAMEncrypt::GenerateRSAKey2048, SSLTrans_GeneralRSAKey2048 FAILED", 2048, pPubKey,
                            pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CTAMEncrypt::GenerateRSAKey3072(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen)
{
    return GenerateRSAKeyOf("CTAMEncrypt::GenerateRSAKey3072",
                            "CTAMEncrypt::GenerateRSAKey3072, SSLTrans_GeneralRSAKey3072 FAILED", 3072, pPubKey,
                            pPubKeyLen, pPriKey, pPriKeyLen);
}

/* ---------------------------------------------------------------- AES */

void CTAMEncrypt::SetAesCbcKey(const BYTE* pKey, int iKeyLen)
{
    // A refused key leaves the earlier key and its length in force, unlike SetPrivateKey, which
    // drops the old key first. Length 0 with a non-null pointer passes and clears the key.
    if (pKey == nullptr || iKeyLen < 0 || iKeyLen > TAM_AES_KEY_BUF) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::SetAesCbcKey, pKey[0x%X], iKeyLen[%d]", PtrText(pKey),
                          iKeyLen);
        return;
    }
    // The whole buffer is cleared, not just iKeyLen bytes, so a shorter key leaves no tail of a
    // longer one behind it.
    Wipe(m_abyAesKey, sizeof(m_abyAesKey));
    memcpy(m_abyAesKey, pKey, (size_t)iKeyLen);
    m_iAesKeyLen = iKeyLen;
}

// Sets the IV that each CBC call starts from. A refused IV leaves the earlier one in place.
void CTAMEncrypt::SetAesCbcIv(const BYTE* pIv, int iIvLen)
{
    if (pIv == nullptr || iIvLen < 0 || iIvLen > TAM_AES_IV_BUF) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::SetAesCbcIv, pIv[0x%X], iIvLen[%d]", PtrText(pIv), iIvLen);
        return;
    }
    // RunAes hands over the buffer without its length, so the bytes after a short IV must have a
    // known value. Zeroing first means a 12-byte IV is followed by zeros and not by the rest of
    // the previous IV.
    memset(m_abyAesIv, 0, sizeof(m_abyAesIv));
    memcpy(m_abyAesIv, pIv, (size_t)iIvLen);
    m_iAesIvLen = iIvLen;
}

// Common body of the four AES methods: check the buffers, get the shared transport, then dispatch
// on the operation with the key set earlier by SetAesCbcKey. That key serves ECB as well, despite
// the setter's name.
BOOL CTAMEncrypt::RunAes(ENUM_AES_OP enumOp, const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf,
                         int iOutputBufLen)
{
    // Indexed directly by enumOp, so the order of the names must follow the values of the enum. A
    // new operation needs an entry here as well as a case in the switch below.
    static const char* const s_aszName[] = {"CTAMEncrypt::AesCbcEncrypt", "CTAMEncrypt::AesCbcDecrypt",
                                            "CTAMEncrypt::AesEcbEncrypt", "CTAMEncrypt::AesEcbDecrypt"};
    const char* szName = s_aszName[enumOp];
    if (pInputBuf == nullptr || pOutputBuf == nullptr || iInputBufLen <= 0 || iOutputBufLen <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "%s, Invalid Param, pInputBuf[0x%X], pOutputBuf[0x%X], iInputBufLen[%d], iOutputBufLen[%d]",
                          szName, PtrText(pInputBuf), PtrText(pOutputBuf), iInputBufLen, iOutputBufLen);
        return FALSE;
    }
    // The slots write whole blocks: an output smaller than that would be overrun.
    if (iOutputBufLen < AesOutLen(iInputBufLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Output Buf no enough, iInputBufLen[%d], iOutputBufLen[%d]", szName,
                          iInputBufLen, iOutputBufLen);
        return FALSE;
    }
    // This transport is shared and borrowed, so it is not wrapped in PrivateTrans; destroying it
    // here would take it away from its other users.
    CSSLTransInterface* pTrans = Interim_GetCryptionIns();
    if (pTrans == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Interim_GetCryptionIns Failed", szName);
        return FALSE;
    }
    // CBC encryption carries the chain on in its IV argument: a copy keeps the set IV for the next call.
    BYTE abyIv[TAM_AES_IV_BUF];
    memcpy(abyIv, m_abyAesIv, sizeof(abyIv));
    const DWORD dwLen = (DWORD)iInputBufLen;
    const DWORD dwKeyLen = (DWORD)m_iAesKeyLen;
    BOOL bOk = FALSE;
    // The CBC calls get the IV copy, the ECB calls take none. Input length and key length are both
    // DWORD and adjacent, so swapping them would still compile.
    switch (enumOp) {
    case AES_CBC_ENC:
        bOk = pTrans->SSLTrans_AesCbcEncrypt(m_abyAesKey, pInputBuf, pOutputBuf, dwLen, dwKeyLen, abyIv);
        break;
    case AES_CBC_DEC:
        bOk = pTrans->SSLTrans_AesCbcDecrypt(m_abyAesKey, pInputBuf, pOutputBuf, dwLen, dwKeyLen, abyIv);
        break;
    case AES_ECB_ENC:
        bOk = pTrans->SSLTrans_AesEcbEncrypt(m_abyAesKey, pInputBuf, pOutputBuf, dwLen, dwKeyLen);
        break;
    case AES_ECB_DEC:
        bOk = pTrans->SSLTrans_AesEcbDecrypt(m_abyAesKey, pInputBuf, pOutputBuf, dwLen, dwKeyLen);
        break;
    }
    if (!bOk) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, SSLTrans Failed, iInputBufLen[%d], iKeyLen[%d]", szName,
                          iInputBufLen, m_iAesKeyLen);
    }
    return bOk;
}

BOOL CTAMEncrypt::AesCbcEncrypt(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen)
{
    return RunAes(AES_CBC_ENC, pInputBuf, iInputBufLen, pOutputBuf, iOutputBufLen);
}

BOOL CTAMEncrypt::AesCbcDecrypt(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen)
{
    return RunAes(AES_CBC_DEC, pInputBuf, iInputBufLen, pOutputBuf, iOutputBufLen);
}

BOOL CTAMEncrypt::AesEcbEncrypt(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen)
{
    return RunAes(AES_ECB_ENC, pInputBuf, iInputBufLen, pOutputBuf, iOutputBufLen);
}

BOOL CTAMEncrypt::AesEcbDecrypt(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen)
{
    return RunAes(AES_ECB_DEC, pInputBuf, iInputBufLen, pOutputBuf, iOutputBufLen);
}

/* ---------------------------------------------------------------- SM2 */

BOOL CTAMEncrypt::SM2(INTER_SM2_PARAM* pParam, BOOL bEncrypt)
{
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::SM2, Invalid Param, pParam[0x%X]", PtrText(pParam));
        return FALSE;
    }
    // Encryption takes the public key, a curve point, and decryption the private key, a scalar, so
    // the upper limit depends on the direction. A shorter key passes this check and is left to the
    // transport to judge.
    const int iKeyMax = bEncrypt ? SM2_POINT_LEN : SM2_SCALAR_LEN;
    if (pParam->pKey == nullptr || pParam->iKeyLen < 0 || pParam->iKeyLen > iKeyMax) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::SM2, Invalid Key Param, pKey[0x%X], iKeyLen[%d]",
                          PtrText(pParam->pKey), pParam->iKeyLen);
        return FALSE;
    }
    if (pParam->pInputBuf == nullptr || pParam->pOutputBuf == nullptr || pParam->iInputBufLen <= 0 ||
        pParam->iOutputBufLen <= 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CTAMEncrypt::SM2, Invalid Param, pInputBuf[0x%X], pOutputBuf[0x%X], iInputBufLen[%d], iOutputBufLen[%d]",
            PtrText(pParam->pInputBuf), PtrText(pParam->pOutputBuf), pParam->iInputBufLen, pParam->iOutputBufLen);
        return FALSE;
    }
    // Made after all checks, so a refused call costs no transport.
    PrivateTrans trans = MakeTrans("CTAMEncrypt::SM2");
    if (!trans) {
        return FALSE;
    }
    // The transport gets the caller's own structure, so a result it puts there, such as an output
    // length, is visible to the caller afterwards.
    const BOOL bOk = bEncrypt ? trans->SSLTrans_SM2Encrypt(pParam) : trans->SSLTrans_SM2Decrypt(pParam);
    if (!bOk) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::SM2, %s Failed, iInputBufLen[%d]",
                          bEncrypt ? "SSLTrans_SM2Encrypt" : "SSLTrans_SM2Decrypt", pParam->iInputBufLen);
    }
    return bOk;
}

// Writes the new pair only to the caller's buffers and keeps nothing in the object. To have
// DecryptBySM2PrivateKey use the private key, go through GenerateSM2PublicKey.
BOOL CTAMEncrypt::GenerateSM2Key(BYTE* pPubKey, int* pPubKeyLen, BYTE* pPriKey, int* pPriKeyLen)
{
    if (pPubKey == nullptr || pPubKeyLen == nullptr || pPriKey == nullptr || pPriKeyLen == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::GenerateSM2Key, Invalid Param");
        return FALSE;
    }
    PrivateTrans trans = MakeTrans("CTAMEncrypt::GenerateSM2Key");
    if (!trans) {
        return FALSE;
    }
    if (!trans->SSLTrans_GenerateSM2Key(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::GenerateSM2Key, SSLTrans_GenerateSM2Key Failed");
        return FALSE;
    }
    return TRUE;
}

// Makes an SM2 pair, keeps both halves in this object and gives out the public one. The private
// half is what DecryptBySM2PrivateKey uses later, so each successful call replaces the key for
// earlier ciphertexts.
BOOL CTAMEncrypt::GenerateSM2PublicKey(BYTE* pKey, int* pKeyLen)
{
    if (pKey == nullptr || pKeyLen == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CTAMEncrypt::GenerateSM2PublicKey, Invalid Param, pKey[0x%X], pKeyLen[0x%X]", PtrText(pKey),
                          PtrText(pKeyLen));
        return FALSE;
    }
    // The temporary object only runs the generation; the output pointers passed to it are members
    // of this object, so the key does not pass through its buffers. The nothrow form makes the
    // null test below meaningful.
    std::unique_ptr<CTAMEncrypt> pTemp(new (std::nothrow) CTAMEncrypt);
    if (!pTemp) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::GenerateSM2PublicKey, new CTAMEncrypt Failed");
        return FALSE;
    }
    int iPub = 0;
    int iPri = 0;
    if (!pTemp->GenerateSM2Key(m_abySM2PubKey, &iPub, m_abySM2PriKey, &iPri)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::GenerateSM2PublicKey, GenerateSM2Key Failed");
        return FALSE;
    }
    // Stored only after success, together with the key bytes they describe.
    m_dwSM2PubKeyLen = (DWORD)iPub;
    m_dwSM2PriKeyLen = (DWORD)iPri;
    memcpy(pKey, m_abySM2PubKey, (size_t)iPub);
    *pKeyLen = iPub;
    return TRUE;
}

// Wraps the kept private key and the caller's buffers in a parameter block for SM2. Null or
// non-positive arguments are not tested here, because SM2 rejects them and that comes back as -1.
int CTAMEncrypt::DecryptBySM2PrivateKey(const BYTE* pInputBuf, int iInputBufLen, BYTE* pOutputBuf, int iOutputBufLen)
{
    INTER_SM2_PARAM struParam = {};
    struParam.pInterface = this;
    // The block has a non-const input pointer, so the cast is needed just to fill it in.
    struParam.pInputBuf = const_cast<BYTE*>(pInputBuf);
    struParam.iInputBufLen = iInputBufLen;
    struParam.pOutputBuf = pOutputBuf;
    struParam.iOutputBufLen = iOutputBufLen;
    struParam.pKey = m_abySM2PriKey;
    // The full scalar length is passed, which is also the largest key SM2 accepts for decryption.
    struParam.iKeyLen = SM2_SCALAR_LEN;
    if (!SM2(&struParam, FALSE)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::DecryptBySM2PrivateKey, SM2 Failed, iInputBufLen[%d]",
                          iInputBufLen);
        return -1;
    }
    // Read from the block after the call and not from the parameter, so the caller gets the length
    // as SM2 left it.
    return struParam.iOutputBufLen;
}

/* ---------------------------------------------------------------- SM4 */

BOOL CTAMEncrypt::SM4(INTER_SM4_PARAM* pParam, BOOL bEncrypt)
{
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::SM4, Invalid Param, pParam[0x%X]", PtrText(pParam));
        return FALSE;
    }
    // ECB has no chaining and so needs no IV; its IV fields are not looked at. Other modes need a
    // non-null IV of at most 16 bytes, the SM4 block size.
    if (pParam->mode != ENUM_SM4_MODE_ECB && (pParam->pIv == nullptr || pParam->iIvLen < 0 || pParam->iIvLen > 16)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::SM4, Invalid Param, pIv[%s], iIvLen[%d]",
                          pParam->pIv == nullptr ? "NULL" : "set", pParam->iIvLen);
        return FALSE;
    }
    // 16 bytes is the full SM4 key. Shorter lengths, including 0, pass this check and go on to the
    // transport.
    if (pParam->pKey == nullptr || pParam->iKeyLen < 0 || pParam->iKeyLen > 16) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::SM4, Invalid Key Param, pKey[0x%X], iKeyLen[%d]",
                          PtrText(pParam->pKey), pParam->iKeyLen);
        return FALSE;
    }
    if (pParam->pInputBuf == nullptr || pParam->pOutputBuf == nullptr || pParam->iInputBufLen <= 0 ||
        pParam->iOutputBufLen <= 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CTAMEncrypt::SM4, Invalid Param, pInputBuf[0x%X], pOutputBuf[0x%X], iInputBufLen[%d], iOutputBufLen[%d]",
            PtrText(pParam->pInputBuf), PtrText(pParam->pOutputBuf), pParam->iInputBufLen, pParam->iOutputBufLen);
        return FALSE;
    }
    // Borrowed like the one in RunAes and not released here. Mode, key and IV all travel in
    // pParam, so no member of this object takes part.
    CSSLTransInterface* pTrans = Interim_GetCryptionIns();
    if (pTrans == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::SM4, Interim_GetCryptionIns Failed");
        return FALSE;
    }
    if (!pTrans->SSLTrans_SM4(pParam, bEncrypt)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTAMEncrypt::SM4, SSLTrans_SM4 Failed, mode[%d], iInputBufLen[%d]",
                          (int)pParam->mode, pParam->iInputBufLen);
        return FALSE;
    }
    return TRUE;
}

} // namespace Marlo
