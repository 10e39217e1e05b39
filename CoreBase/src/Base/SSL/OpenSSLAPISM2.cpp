/* SM2 key pairs, encryption and decryption (GB/T 32918 part 4, ciphertext C1 || C3 || C2) computed on
 * the table's EC point, big-number and digest entries.
 *
 * Every entry is checked before it is called; the per-call objects live in one scope object that
 * releases them on every exit, and the secrets on the heap or the stack (x2 || y2, the key stream, the
 * decrypted message) are wiped before they go. */
#include "OpenSSLAPI.h"

#include "ComInterfaceCoreBase.h"
#include "SSLCryptoParam.h"

#include <cstring>

namespace Marlo {

namespace {

const int SM2_CURVE_NID = 1172;

/* The objects of one SM2 operation, released in reverse order of need. */
class CSM2Work {
public:
    // Keeps a borrowed pointer to the table, which must outlive this object. Each operation
    // creates one on its stack, so a plain return at any step releases whatever exists by then.
    explicit CSM2Work(const COpenSSLAPI* pAPI) : m_pAPI(pAPI) {}
    ~CSM2Work()
    {
        // Slots that were never filled are null and skipped. The points go before the group they
        // were created on.
        for (EC_POINT*& pPt : m_apPoint) {
            if (pPt != nullptr) {
                m_pAPI->CallVoid<ENUM_OPENSSL_EC_POINT_free>(pPt);
            }
        }
        if (m_pGroup != nullptr) {
            m_pAPI->CallVoid<ENUM_OPENSSL_EC_GROUP_free>(m_pGroup);
        }
        if (m_pMdCtx != nullptr) {
            m_pAPI->CallVoid<ENUM_OPENSSL_EVP_MD_CTX_free>(m_pMdCtx);
        }
        if (m_pBnCtx != nullptr) {
            // BN_CTX_end may only answer a BN_CTX_start that took place, which m_bStarted records.
            if (m_bStarted) {
                m_pAPI->CallVoid<ENUM_OPENSSL_BN_CTX_end>(m_pBnCtx);
            }
            // The context's numbers (scalars among them) are cleared as the context goes.
            m_pAPI->CallVoid<ENUM_OPENSSL_BN_CTX_free>(m_pBnCtx);
        }
        // The whole recorded length is wiped before the memory goes back to the heap.
        for (int i = 0; i < 2; ++i) {
            if (m_apbyBuf[i] != nullptr) {
                m_pAPI->SSLTrans_cleanse(m_apbyBuf[i], m_auBufLen[i]);
                CoreBase_DelArray(m_apbyBuf[i]);
            }
        }
        m_pAPI->SSLTrans_cleanse(m_abyZ, sizeof(m_abyZ));
    }
    // A copy would release the same handles a second time.
    CSM2Work(const CSM2Work&) = delete;
    CSM2Work& operator=(const CSM2Work&) = delete;

    /* The big-number context started and iCount numbers taken from it; a failure is logged. */
    bool Numbers(const char* szOp, bool bSecure, BIGNUM** apBn, int iCount)
    {
        // The secure context keeps its numbers on OpenSSL's secure heap where that is set up; key
        // generation asks for it.
        m_pBnCtx = bSecure ? m_pAPI->Call<ENUM_OPENSSL_BN_CTX_secure_new>((BN_CTX*)nullptr)
                           : m_pAPI->Call<ENUM_OPENSSL_BN_CTX_new>((BN_CTX*)nullptr);
        if (m_pBnCtx == nullptr) {
            // The first message of key generation has its blank after the comma.
            return Fail(szOp, bSecure ? " m_fnBnCtxSecureNew" : "m_fnBnCtxNew");
        }
        // BN_CTX_start returns nothing, so this test only finds out whether the entry exists.
        if (!m_pAPI->CallVoid<ENUM_OPENSSL_BN_CTX_start>(m_pBnCtx)) {
            return Fail(szOp, "m_fnBnCtxStart");
        }
        m_bStarted = true;
        for (int i = 0; i < iCount; ++i) {
            // The numbers belong to the context. Callers must not free them or use them after the
            // work object is gone.
            apBn[i] = m_pAPI->Call<ENUM_OPENSSL_BN_CTX_get>((BIGNUM*)nullptr, m_pBnCtx);
            if (apBn[i] == nullptr) {
                return Fail(szOp, "m_fnBnCtxGet");
            }
        }
        return true;
    }
    /* The SM2 group and iCount new points on it. */
    bool GroupAndPoints(const char* szOp, int iCount)
    {
        // Has to come before anything that takes m_pGroup. A library built without the curve gives
        // null here and the operation ends.
        m_pGroup = m_pAPI->Call<ENUM_OPENSSL_EC_GROUP_new_by_curve_name>((EC_GROUP*)nullptr, SM2_CURVE_NID);
        if (m_pGroup == nullptr) {
            return Fail(szOp, "m_fnEcGroupNewByCurveName");
        }
        // iCount may be at most 4, the size of m_apPoint.
        for (int i = 0; i < iCount; ++i) {
            m_apPoint[i] = m_pAPI->Call<ENUM_OPENSSL_EC_POINT_new>((EC_POINT*)nullptr, m_pGroup);
            if (m_apPoint[i] == nullptr) {
                return Fail(szOp, "m_fnEcPointNew");
            }
        }
        return true;
    }
    bool DigestContext(const char* szOp)
    {
        // Needed only by operations that call Digest, so key generation leaves it out.
        m_pMdCtx = m_pAPI->Call<ENUM_OPENSSL_EVP_MD_CTX_new>((EVP_MD_CTX*)nullptr);
        return m_pMdCtx != nullptr || Fail(szOp, "m_fnEvpMdCtxNew");
    }
    /* A heap buffer of uLen bytes (slot 0 or 1), wiped and freed with the work. */
    BYTE* Buffer(const char* szOp, int iSlot, size_t uLen)
    {
        // Use each slot once per object: a second call would overwrite the pointer to the first
        // buffer, which would then be neither wiped nor freed.
        m_apbyBuf[iSlot] = static_cast<BYTE*>(CoreBase_NewArray((DWORD)uLen));
        m_auBufLen[iSlot] = uLen;
        if (m_apbyBuf[iSlot] == nullptr) {
            Fail(szOp, "CoreBase_NewArray");
        }
        return m_apbyBuf[iSlot];
    }
    /* Writes pBn as exactly 32 big-endian bytes. */
    bool Pad32(const char* szOp, const BIGNUM* pBn, BYTE* pOut, const char* szWhat)
    {
        // Small values are filled with zeros on the left, so 5 becomes 31 zero bytes and 05. A
        // plain conversion would drop them and shift every field behind. A value that is too large
        // gives -1 and fails.
        return m_pAPI->Call<ENUM_OPENSSL_BN_bn2binpad>(-1, pBn, pOut, SM2_SCALAR_LEN) == SM2_SCALAR_LEN ||
               Fail(szOp, szWhat);
    }
    /* pBn from 32 big-endian bytes. */
    bool From32(const char* szOp, const BYTE* pIn, BIGNUM* pBn)
    {
        // Passing pBn makes the library fill the existing number, so there is no new one to
        // release.
        return m_pAPI->Call<ENUM_OPENSSL_BN_bin2bn>((BIGNUM*)nullptr, pIn, SM2_SCALAR_LEN, pBn) != nullptr ||
               Fail(szOp, "m_fnBnBin2bn");
    }
    /* The X9.63 KDF with SM3 over Z = x2 || y2 into pOut. */
    bool Kdf(const char* szOp, BYTE* pOut, size_t uLen)
    {
        // m_abyZ must hold x2 || y2 already, which Affine sees to. The output may have any length:
        // 40 bytes take one full 32-byte SM3 block and 8 bytes of the next.
        const EVP_MD* pMd = m_pAPI->Call<ENUM_OPENSSL_EVP_sm3>((const EVP_MD*)nullptr);
        if (pMd == nullptr) {
            return Fail(szOp, "m_fnEvpSm3");
        }
        return m_pAPI->Call<ENUM_OPENSSL_ECDH_KDF_X9_62>(0, pOut, uLen, m_abyZ, sizeof(m_abyZ),
                                                         (const unsigned char*)nullptr, (size_t)0, pMd) == 1 ||
               Fail(szOp, "m_fnEcdhKdfX962");
    }
    /* SM3(x2 || pMsg || y2) into pOut (32 bytes). */
    bool Digest(const char* szOp, const BYTE* pMsg, size_t uLen, BYTE* pOut)
    {
        const EVP_MD* pMd = m_pAPI->Call<ENUM_OPENSSL_EVP_sm3>((const EVP_MD*)nullptr);
        unsigned int uOut = 0;
        // The chain stops at the first step that fails. Each run starts with its own init, so
        // nothing of an earlier digest carries over. The two halves of m_abyZ go in around the
        // message, x2 before it and y2 after it.
        if (pMd == nullptr || m_pAPI->Call<ENUM_OPENSSL_EVP_DigestInit_ex>(0, m_pMdCtx, pMd, (ENGINE*)nullptr) != 1 ||
            m_pAPI->Call<ENUM_OPENSSL_EVP_DigestUpdate>(0, m_pMdCtx, m_abyZ, (size_t)SM2_SCALAR_LEN) != 1 ||
            m_pAPI->Call<ENUM_OPENSSL_EVP_DigestUpdate>(0, m_pMdCtx, pMsg, uLen) != 1 ||
            m_pAPI->Call<ENUM_OPENSSL_EVP_DigestUpdate>(0, m_pMdCtx, m_abyZ + SM2_SCALAR_LEN, (size_t)SM2_SCALAR_LEN) !=
                1 ||
            m_pAPI->Call<ENUM_OPENSSL_EVP_DigestFinal_ex>(0, m_pMdCtx, pOut, &uOut) != 1 || uOut != SM2_DIGEST_LEN) {
            return Fail(szOp, "m_fnEvpDigest");
        }
        return true;
    }
    /* [h]P is not the point at infinity. */
    bool CofactorCheck(const char* szOp, EC_POINT* pS, const EC_POINT* pP)
    {
        // Borrowed from the group, so it is not freed here.
        const BIGNUM* pH = m_pAPI->Call<ENUM_OPENSSL_EC_GROUP_get0_cofactor>((const BIGNUM*)nullptr, m_pGroup);
        if (pH == nullptr) {
            return Fail(szOp, "m_fnEcGroupGet0Cofactor");
        }
        // With a null generator scalar the function computes only pP times pH. pS is scratch space
        // and is overwritten.
        if (m_pAPI->Call<ENUM_OPENSSL_EC_POINT_mul>(0, m_pGroup, pS, (const BIGNUM*)nullptr, pP, pH, m_pBnCtx) != 1) {
            return Fail(szOp, "m_fnEcPointMul pS");
        }
        // The default 1 means "at infinity", so a missing entry refuses the point instead of
        // letting it pass.
        return m_pAPI->Call<ENUM_OPENSSL_EC_POINT_is_at_infinity>(1, m_pGroup, pS) == 0 ||
               Fail(szOp, "m_fnEcPointIsAtInfinity");
    }
    /* (x, y) of pP written as 32 + 32 bytes into pOut. */
    bool Affine(const char* szOp, const EC_POINT* pP, BIGNUM* pX, BIGNUM* pY, BYTE* pOut)
    {
        // pX and pY are scratch numbers and are overwritten; only the bytes in pOut are the
        // result.
        if (m_pAPI->Call<ENUM_OPENSSL_EC_POINT_get_affine_coordinates_GFp>(0, m_pGroup, pP, pX, pY, m_pBnCtx) != 1) {
            return Fail(szOp, "m_fnEcPointGetAffineCoordinatesGFp");
        }
        return Pad32(szOp, pX, pOut, "m_fnBnBn2binpad x") &&
               Pad32(szOp, pY, pOut + SM2_SCALAR_LEN, "m_fnBnBn2binpad y");
    }
    // Logs the failed step and returns false, so callers can write "return Fail(...)" or "test ||
    // Fail(...)". It is static because parameter checks and DrawScalar use it without a work
    // object.
    static bool Fail(const char* szOp, const char* szWhat)
    {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "COpenSSLAPI::%s,%s failed", szOp, szWhat);
        return false;
    }

    const COpenSSLAPI* m_pAPI;
    BN_CTX* m_pBnCtx = nullptr;
    bool m_bStarted = false;
    EC_GROUP* m_pGroup = nullptr;
    // Four is what encryption needs: the public key, C1, the cofactor check's result and the
    // shared point.
    EC_POINT* m_apPoint[4] = {nullptr, nullptr, nullptr, nullptr};
    EVP_MD_CTX* m_pMdCtx = nullptr;
    BYTE* m_apbyBuf[2] = {nullptr, nullptr};
    size_t m_auBufLen[2] = {0, 0};
    BYTE m_abyZ[2 * SM2_SCALAR_LEN] = {0}; /* x2 || y2 */
};

// Collects the bits of all bytes and compares once at the end. A length of zero would count as all
// zero, which is why both callers refuse empty input beforehand.
bool AllZero(const BYTE* p, size_t uLen)
{
    BYTE byOr = 0;
    for (size_t i = 0; i < uLen; ++i) {
        byOr |= p[i];
    }
    return byOr == 0;
}

/* A scalar in [1, n-1]; drawn again while it is zero. */
bool DrawScalar(const COpenSSLAPI* pAPI, const char* szOp, BIGNUM* pK, const BIGNUM* pN)
{
    // BN_rand_range draws from 0 to pN - 1, so zero is the only value to reject.
    do {
        if (pAPI->Call<ENUM_OPENSSL_BN_rand_range>(0, pK, pN) != 1) {
            return CSM2Work::Fail(szOp, "m_fnBnRandRange");
        }
    } while (pAPI->Call<ENUM_OPENSSL_BN_is_zero>(1, pK) != 0);
    return true;
}

} // namespace

// Draws the private scalar d, computes the public point d times G and writes d, 0x04, x and y in a
// row. pbyKeyPair must have room for SM2_SCALAR_LEN + SM2_POINT_LEN bytes.
BOOL COpenSSLAPI::SSLTrans_SM2CreateKeyPair(BYTE* pbyKeyPair) const
{
    const char* szOp = "SSLTrans_SM2CreateKeyPair";
    if (pbyKeyPair == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "COpenSSLAPI::SSLTrans_SM2CreateKeyPair, pbyKeyPair == NULL");
        return FALSE;
    }
    CSM2Work work(this);
    BIGNUM* apBn[3] = {nullptr, nullptr, nullptr}; // d, x, y
    if (!work.Numbers(szOp, true, apBn, 3)) {
        return FALSE;
    }
    if (!work.GroupAndPoints(szOp, 1)) {
        return FALSE;
    }
    // The order sets the range of d and belongs to the group, so it is not freed.
    const BIGNUM* pN = Call<ENUM_OPENSSL_EC_GROUP_get0_order>((const BIGNUM*)nullptr, work.m_pGroup);
    if (pN == nullptr) {
        return CSM2Work::Fail(szOp, "m_fnEcGroupGet0Order");
    }
    if (!DrawScalar(this, szOp, apBn[0], pN)) {
        return FALSE;
    }
    // Only the generator scalar is given, so the result is d times the curve's base point.
    if (Call<ENUM_OPENSSL_EC_POINT_mul>(0, work.m_pGroup, work.m_apPoint[0], apBn[0], (const EC_POINT*)nullptr,
                                        (const BIGNUM*)nullptr, work.m_pBnCtx) != 1) {
        return CSM2Work::Fail(szOp, "m_fnEcPointMul");
    }
    BYTE abyRecord[SM2_SCALAR_LEN + SM2_POINT_LEN];
    // 0x04 marks an uncompressed point, one with both coordinates written out.
    abyRecord[SM2_SCALAR_LEN] = 0x04;
    // The record is put together locally, so a failure halfway leaves the caller's buffer
    // untouched.
    bool bOk = work.Pad32(szOp, apBn[0], abyRecord, "m_fnBnBn2binpad d") &&
               work.Affine(szOp, work.m_apPoint[0], apBn[1], apBn[2], abyRecord + SM2_SCALAR_LEN + 1);
    if (bOk) {
        memcpy(pbyKeyPair, abyRecord, sizeof(abyRecord));
    }
    // Runs after success and failure alike, as the record may hold d in both cases. The work
    // object does not know this buffer.
    SSLTrans_cleanse(abyRecord, sizeof(abyRecord));
    return bOk ? TRUE : FALSE;
}

// Derives a key stream from a fresh scalar k and the receiver's public key, XORs it over the
// message into C2 and stores a digest of the message in C3. C1 carries k times G, from which the
// key's owner can derive the same stream. pbyC2 needs iMsgLen bytes.
BOOL COpenSSLAPI::SSLTrans_SM2Encrypt(const BYTE* pbyMsg, int iMsgLen, const BYTE* pbyPubKey, BYTE* pbyC1, BYTE* pbyC3,
                                      BYTE* pbyC2) const
{
    const char* szOp = "SSLTrans_SM2Encrypt";
    // An empty message has to be refused: its key stream would always count as all zero and the
    // loop below would never end.
    if (pbyMsg == nullptr || iMsgLen <= 0 || pbyPubKey == nullptr || pbyC1 == nullptr || pbyC3 == nullptr ||
        pbyC2 == nullptr) {
        return CSM2Work::Fail(szOp, "parameter");
    }
    CSM2Work work(this);
    BYTE* pbyT = work.Buffer(szOp, 0, (size_t)iMsgLen);
    BIGNUM* apBn[7] = {}; // k, x1, y1, xB, yB, x2, y2
    if (pbyT == nullptr || !work.Numbers(szOp, false, apBn, 7) || !work.GroupAndPoints(szOp, 4) ||
        !work.DigestContext(szOp)) {
        return FALSE;
    }
    EC_POINT* pPB = work.m_apPoint[0];
    EC_POINT* pC1 = work.m_apPoint[1];
    EC_POINT* pS = work.m_apPoint[2];
    EC_POINT* pKPB = work.m_apPoint[3];
    // The offset of 1 steps over the format byte in front of x and y.
    if (!work.From32(szOp, pbyPubKey + 1, apBn[3]) || !work.From32(szOp, pbyPubKey + 1 + SM2_SCALAR_LEN, apBn[4])) {
        return FALSE;
    }
    const BIGNUM* pN = Call<ENUM_OPENSSL_EC_GROUP_get0_order>((const BIGNUM*)nullptr, work.m_pGroup);
    if (pN == nullptr) {
        return CSM2Work::Fail(szOp, "m_fnEcGroupGet0Order");
    }
    if (Call<ENUM_OPENSSL_EC_POINT_set_affine_coordinates_GFp>(0, work.m_pGroup, pPB, apBn[3], apBn[4],
                                                               work.m_pBnCtx) != 1) {
        return CSM2Work::Fail(szOp, "m_fnEcPointSetAffineCoordinatesGFp");
    }
    // Done once, before the loop, because the public key does not change with k.
    if (!work.CofactorCheck(szOp, pS, pPB)) {
        return FALSE;
    }
    // Everything inside depends on k, so an all-zero key stream, which would copy the message into
    // C2 unchanged, calls for a new k and a new C1 as well.
    do {
        if (!DrawScalar(this, szOp, apBn[0], pN)) {
            return FALSE;
        }
        if (Call<ENUM_OPENSSL_EC_POINT_mul>(0, work.m_pGroup, pC1, apBn[0], (const EC_POINT*)nullptr,
                                            (const BIGNUM*)nullptr, work.m_pBnCtx) != 1) {
            return CSM2Work::Fail(szOp, "m_fnEcPointMul pC1Pt");
        }
        // The shared point, k times the public key. Decryption reaches the same point as d times
        // C1.
        if (Call<ENUM_OPENSSL_EC_POINT_mul>(0, work.m_pGroup, pKPB, (const BIGNUM*)nullptr, pPB, apBn[0],
                                            work.m_pBnCtx) != 1) {
            return CSM2Work::Fail(szOp, "m_fnEcPointMul pKPbPt");
        }
        // Affine must run first, as Kdf reads the coordinates it leaves in m_abyZ. They stay there
        // for the digest after the loop.
        if (!work.Affine(szOp, pKPB, apBn[5], apBn[6], work.m_abyZ) || !work.Kdf(szOp, pbyT, (size_t)iMsgLen)) {
            return FALSE;
        }
    } while (AllZero(pbyT, (size_t)iMsgLen));
    BYTE abyC1[SM2_POINT_LEN];
    abyC1[0] = 0x04;
    BYTE abyC3[SM2_DIGEST_LEN];
    // C3 is computed over the plain message, with x2 and y2 from the last round of the loop.
    if (!work.Affine(szOp, pC1, apBn[1], apBn[2], abyC1 + 1) || !work.Digest(szOp, pbyMsg, (size_t)iMsgLen, abyC3)) {
        return FALSE;
    }
    // The outputs are first written here, after the last step that can fail, so an error leaves
    // all three buffers as they were.
    memcpy(pbyC1, abyC1, sizeof(abyC1));
    memcpy(pbyC3, abyC3, sizeof(abyC3));
    for (int i = 0; i < iMsgLen; ++i) {
        pbyC2[i] = (BYTE)(pbyMsg[i] ^ pbyT[i]);
    }
    return TRUE;
}

// Recovers the shared point from C1 and the private key, derives the key stream, undoes the XOR
// and checks the digest against C3. pbyMsg needs iC2Len bytes and is written only if that check
// succeeds.
BOOL COpenSSLAPI::SSLTrans_SM2Decrypt(const BYTE* pbyC1, const BYTE* pbyC3, const BYTE* pbyC2, int iC2Len,
                                      const BYTE* pbyPriKey, BYTE* pbyMsg) const
{
    const char* szOp = "SSLTrans_SM2Decrypt";
    if (pbyC1 == nullptr || pbyC3 == nullptr || pbyC2 == nullptr || iC2Len <= 0 || pbyPriKey == nullptr ||
        pbyMsg == nullptr) {
        return CSM2Work::Fail(szOp, "parameter");
    }
    CSM2Work work(this);
    BIGNUM* apBn[5] = {}; // d, x1, y1, x2, y2
    if (!work.Numbers(szOp, false, apBn, 5) || !work.GroupAndPoints(szOp, 3) || !work.DigestContext(szOp)) {
        return FALSE;
    }
    EC_POINT* pC1 = work.m_apPoint[0];
    EC_POINT* pS = work.m_apPoint[1];
    EC_POINT* pDC1 = work.m_apPoint[2];
    // The private key is a bare 32-byte scalar, while C1 has a format byte in front that is
    // stepped over.
    if (!work.From32(szOp, pbyPriKey, apBn[0]) || !work.From32(szOp, pbyC1 + 1, apBn[1]) ||
        !work.From32(szOp, pbyC1 + 1 + SM2_SCALAR_LEN, apBn[2])) {
        return FALSE;
    }
    // A point off the curve is refused here (OpenSSL 3 also refuses to set it) before any multiplication.
    Call<ENUM_OPENSSL_EC_POINT_set_affine_coordinates_GFp>(0, work.m_pGroup, pC1, apBn[1], apBn[2], work.m_pBnCtx);
    // The default -1 makes a missing entry count as "not on the curve".
    if (Call<ENUM_OPENSSL_EC_POINT_is_on_curve>(-1, work.m_pGroup, pC1, work.m_pBnCtx) != 1) {
        return CSM2Work::Fail(szOp, "m_fnEcPointIsOnCurve");
    }
    // The second test of C1, still without the private key: the point must not vanish when
    // multiplied by the cofactor.
    if (!work.CofactorCheck(szOp, pS, pC1)) {
        return FALSE;
    }
    // d times C1 equals d times k times G, which is k times the public key, the point encryption
    // used.
    if (Call<ENUM_OPENSSL_EC_POINT_mul>(0, work.m_pGroup, pDC1, (const BIGNUM*)nullptr, pC1, apBn[0], work.m_pBnCtx) !=
        1) {
        return CSM2Work::Fail(szOp, "m_fnEcPointMul pDC1Pt");
    }
    if (!work.Affine(szOp, pDC1, apBn[3], apBn[4], work.m_abyZ)) {
        return FALSE;
    }
    BYTE* pbyT = work.Buffer(szOp, 0, (size_t)iC2Len);
    if (pbyT == nullptr || !work.Kdf(szOp, pbyT, (size_t)iC2Len)) {
        return FALSE;
    }
    // Encryption draws again until its stream is not all zero, so a ciphertext that leads to such
    // a stream is refused.
    if (AllZero(pbyT, (size_t)iC2Len)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "COpenSSLAPI::SSLTrans_SM2Decrypt,flag is wrong");
        return FALSE;
    }
    // The message goes into slot 1 of the work object first, so text that fails the digest check
    // never reaches the caller and is wiped.
    BYTE* pbyM = work.Buffer(szOp, 1, (size_t)iC2Len);
    if (pbyM == nullptr) {
        return FALSE;
    }
    for (int i = 0; i < iC2Len; ++i) {
        pbyM[i] = (BYTE)(pbyC2[i] ^ pbyT[i]);
    }
    BYTE abyU[SM2_DIGEST_LEN];
    if (!work.Digest(szOp, pbyM, (size_t)iC2Len, abyU)) {
        return FALSE;
    }
    // Differences are gathered over the whole digest instead of stopping at the first, so the time
    // taken does not show where they lie. One pair such as 0x5A and 0x5B leaves 0x01 and refuses
    // the message.
    BYTE byDiff = 0;
    for (int i = 0; i < SM2_DIGEST_LEN; ++i) {
        byDiff |= (BYTE)(abyU[i] ^ pbyC3[i]);
    }
    if (byDiff != 0) {
        return CSM2Work::Fail(szOp, "memcmp");
    }
    memcpy(pbyMsg, pbyM, (size_t)iC2Len);
    return TRUE;
}

} // namespace Marlo
