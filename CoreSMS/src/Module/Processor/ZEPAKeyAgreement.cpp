/* The encrypted ZEPA ways of the processor base: the key header (command 255) that agrees the
 * session key, the decryption of stream-data payloads, and the sealing of voice payloads.
 *
 * The session key is written only on the receiving thread, under m_mutexSessionKey; the voice sender
 * on the application's thread copies it under the same lock. The receive path reads it without the
 * lock, as nothing else writes it. Until a key header was accepted no payload is opened or sealed. */
#include "CoreSMSProcessor.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Encode.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "ComInterfaceCoreBase_Zlib.h"

#include <stdio.h>
#include <string.h>

namespace {

/* Offsets and sizes of the key header body. */
const DWORD ECDH_HEADER_MIN_LEN = 166;
// The fields follow one another without gaps: 11 + 32 = 43 starts the public key, 43 + 91 = 134
// starts the digest, and 134 + 32 = 166 is the minimum length. Moving one offset means moving
// those behind it.
const DWORD ECDH_WRAPPED_KEY_OFFSET = 11;
const DWORD ECDH_PUBLIC_KEY_OFFSET = 43;
const DWORD ECDH_PUBLIC_KEY_LEN = 91;
const DWORD ECDH_SM2_POINT_LEN = 65;
const DWORD ECDH_DIGEST_OFFSET = 134;
const DWORD ECDH_DIGEST_LEN = 32;
const BYTE ECDH_CHANNEL_P256 = 0x10;
const BYTE ECDH_CHANNEL_SM2 = 0x30;
/* Unwrap sizes: AES-256-ECB over 64 bytes (the first 32 are the key), SM4-ECB over 32 bytes. */
const DWORD AES_UNWRAP_LEN = 64;
const DWORD SM4_UNWRAP_LEN = 32;
const DWORD CHACHA20_KEY_LEN = 32;
const DWORD SM4_KEY_LEN = 16;
// Size of the shared-secret buffer, and also the room DeriveKeyK reports to the ECDH calls, so the
// two must stay equal.
const DWORD SHARE_KEY_BUF_LEN = 256;
/* The digest covers the first 8 bytes of "%u%u" in a zeroed 32-byte buffer. */
const DWORD CRC_TEXT_BUF_LEN = 32;
const DWORD CRC_TEXT_DIGEST_LEN = 8;
/* Payload layouts. */
const DWORD CHACHA20_INNER_HEADER_LEN = 11;
// The big-endian data ID takes the last four bytes of the inner header, 7 to 10.
const DWORD CHACHA20_DATA_ID_OFFSET = 7;
// 11 header bytes in front of the cipher text and a 32-byte digest behind it, 43 in all.
const DWORD CHACHA20_OVERHEAD = CHACHA20_INNER_HEADER_LEN + 32;
const DWORD CHACHA20_NONCE_LEN = 12;
const DWORD SM4_IV_LEN = 16;
/* Room the voice sender gives SM4-OFB output. */
const int SM4_VOICE_OUT_ROOM = 2120;

void Wipe(void* p, size_t uLen)
{
    // A plain memset of a buffer that is not read again may be dropped by the optimizer;
    // explicit_bzero is not.
    explicit_bzero(p, uLen);
}

/* The nonce of a data ID: its four wire bytes reversed, then eight zero bytes. */
void BuildNonce(DWORD dwDataId, BYTE* pNonce)
{
    memset(pNonce, 0, CHACHA20_NONCE_LEN);
    // Lowest byte first: ID 0x01020304 travels as 01 02 03 04 and gives a nonce starting 04 03 02
    // 01. Both directions build it here, so a change affects opening and sealing alike.
    pNonce[0] = (BYTE)dwDataId;
    pNonce[1] = (BYTE)(dwDataId >> 8);
    pNonce[2] = (BYTE)(dwDataId >> 16);
    pNonce[3] = (BYTE)(dwDataId >> 24);
}

/* HMAC-SHA-256 with the key over the first 8 bytes of the two CRCs printed as "%u%u". */
BOOL CrcDigest(DWORD dwHeadCrc, DWORD dwBodyCrc, const BYTE* pKey, DWORD dwKeyLen, BYTE* pDigest)
{
    char szText[CRC_TEXT_BUF_LEN];
    // Two CRCs print to at most 20 digits, so the text always fits. It can also be shorter than
    // the 8 digested bytes: CRCs 12 and 0 give "120", and the zero fill makes the other five bytes
    // the same on both sides.
    memset(szText, 0, sizeof(szText));
    snprintf(szText, sizeof(szText), "%u%u", (unsigned)dwHeadCrc, (unsigned)dwBodyCrc);
    return CoreBase_HMAC_SHA256(pKey, dwKeyLen, reinterpret_cast<const BYTE*>(szText), CRC_TEXT_DIGEST_LEN, pDigest, 0);
}

} // namespace

namespace NETTirel {

BOOL CCoreSMSProcessor::EnsureCryptoFacade()
{
    // The facade is created once and kept in the session parameters, so a later key header reuses
    // it.
    if (m_pSessionParam->pEncrypt != nullptr) {
        return TRUE;
    }
    m_pSessionParam->pEncrypt = CoreBase_CreateTAMEncrypt();
    return m_pSessionParam->pEncrypt != nullptr ? TRUE : FALSE;
}

// Handles one key header in a fixed order: take the device's public key, derive the wrapping key,
// check the digest with it, and only then unwrap the session key. A header that fails on the way
// leaves an earlier session key in force, although the stored public key has already been
// replaced.
BOOL CCoreSMSProcessor::ParseECDHHeader(BYTE* pBody, DWORD dwLen, INTER_SMS_FIXED_HEADER* pFixedHeader)
{
    INTER_SMS_SESSION_PARAM* pParam = m_pSessionParam;
    if (pParam->pPriKey == nullptr || pParam->pPubKey == nullptr || pParam->pSessionKey == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ParseECDHHeader, Invalid Param, pPrivateKey[0x%X], pPublicKey[0x%X]",
                          Handle(), (unsigned)(uintptr_t)pParam->pPriKey, (unsigned)(uintptr_t)pParam->pPubKey);
        return FALSE;
    }
    // The later steps rely on this minimum: CheckECDHDigest subtracts it from the unsigned dwLen,
    // and the 64 bytes read for the AES unwrap end at 11 + 64 = 75.
    if (pBody == nullptr || dwLen < ECDH_HEADER_MIN_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ParseECDHHeader, Invalid dwRecvDataLen[%d]",
                          Handle(), (int)dwLen);
        return FALSE;
    }
    // pPubKey must have room for the full 91 bytes on both channels; DeriveKeyK shortens the
    // recorded length for SM2.
    memcpy(pParam->pPubKey, pBody + ECDH_PUBLIC_KEY_OFFSET, ECDH_PUBLIC_KEY_LEN);
    pParam->dwPubKeyLen = ECDH_PUBLIC_KEY_LEN;
    BYTE byShare[SHARE_KEY_BUF_LEN];
    DWORD dwShareLen = 0;
    BYTE byKey[CHACHA20_KEY_LEN];
    DWORD dwKeyLen = 0;
    BOOL bOk = DeriveKeyK(pFixedHeader->byChannel, byShare, &dwShareLen, byKey, &dwKeyLen);
    // The raw secret is needed only to derive the key, so it is cleared whether or not that
    // worked.
    Wipe(byShare, sizeof(byShare));
    // From here each step runs only if all before it succeeded, and there is no early return, so
    // the wipe of byKey below is reached on every path.
    bOk = bOk && CheckECDHDigest(pBody, dwLen, byKey, dwKeyLen);
    if (bOk && !EnsureCryptoFacade()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ParseECDHHeader, CoreBase_CreateTAMEncrypt Failed", Handle());
        bOk = FALSE;
    }
    // Must come after EnsureCryptoFacade, because both unwrap branches hand pEncrypt to the cipher
    // calls.
    bOk = bOk && UnwrapSessionKey(pFixedHeader->byChannel, pBody + ECDH_WRAPPED_KEY_OFFSET, byKey, dwKeyLen);
    Wipe(byKey, sizeof(byKey));
    return bOk;
}

// Turns our private key and the device's public key into the key that wraps the session key.
// pShare must hold 256 bytes and pKey 32. P-256 yields a 32-byte key, SM2 a 16-byte one, and
// pdwKeyLen tells the caller which.
BOOL CCoreSMSProcessor::DeriveKeyK(BYTE byChannel, BYTE* pShare, DWORD* pdwShareLen, BYTE* pKey, DWORD* pdwKeyLen)
{
    INTER_SMS_SESSION_PARAM* pParam = m_pSessionParam;
    *pdwShareLen = SHARE_KEY_BUF_LEN;
    if (byChannel == ECDH_CHANNEL_P256) {
        // The DER variant takes the whole 91-byte encoded key. A secret under 32 bytes is refused,
        // as the copy below takes exactly 32.
        if (!CoreBase_ECDHComputeShareKeyDer(TYPE_SECP_256_R1, pShare, pdwShareLen, pParam->pPriKey,
                                             (int)pParam->dwPrivateKeyLen, pParam->pPubKey, (int)ECDH_PUBLIC_KEY_LEN) ||
            *pdwShareLen < CHACHA20_KEY_LEN) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::ParseECDHHeader, CoreBase_ECDHComputeShareKeyDer Failed",
                              Handle());
            return FALSE;
        }
        memcpy(pKey, pShare, CHACHA20_KEY_LEN);
        *pdwKeyLen = CHACHA20_KEY_LEN;
        return TRUE;
    }
    if (byChannel == ECDH_CHANNEL_SM2) {
        // On this channel only the first 65 of the 91 copied bytes are the key, a bare point, so
        // the length set by ParseECDHHeader is corrected before use.
        pParam->dwPubKeyLen = ECDH_SM2_POINT_LEN;
        if (!CoreBase_ECDHComputeShareKey(TYPE_SECP_SM2, pShare, pdwShareLen, pParam->pPriKey,
                                          (int)pParam->dwPrivateKeyLen, pParam->pPubKey, (int)ECDH_SM2_POINT_LEN)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::ParseECDHHeader, GM, CoreBase_ECDHComputeShareKey Failed",
                              Handle());
            return FALSE;
        }
        BYTE byDigest[32];
        // Here the secret is hashed first and not used directly; success is exactly 1, so any
        // other result counts as failure.
        if (CoreBase_SM3_Original(pShare, *pdwShareLen, byDigest) != 1) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::ParseECDHHeader, GM, CoreBase_SM3_Original Failed", Handle());
            Wipe(byDigest, sizeof(byDigest));
            return FALSE;
        }
        // SM4 takes a 16-byte key, so only the first half of the 32-byte digest is used.
        memcpy(pKey, byDigest, SM4_KEY_LEN);
        Wipe(byDigest, sizeof(byDigest));
        *pdwKeyLen = SM4_KEY_LEN;
        return TRUE;
    }
    // Refusing every other channel here is what lets UnwrapSessionKey treat "not P-256" as SM2.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ParseECDHHeader, Invalid byChannel[%d]", Handle(),
                      byChannel);
    return FALSE;
}

// Recomputes the keyed digest over the header and compares it with the one sent. A match needs the
// same derived key on both sides, so this also catches a failed key agreement before anything is
// unwrapped. dwLen must be at least 166.
BOOL CCoreSMSProcessor::CheckECDHDigest(const BYTE* pBody, DWORD dwLen, const BYTE* pKey, DWORD dwKeyLen)
{
    DWORD dwHeadCrc = 0;
    // Covers bytes 0 to 133, which include the wrapped key and the public key.
    if (!CoreBase_CRC32(0, pBody, ECDH_DIGEST_OFFSET, &dwHeadCrc)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ParseECDHHeader, GM CoreBase_CRC32 ECDH HeadCrc32 Failed", Handle());
        return FALSE;
    }
    /* the body CRC starts at the digest's own offset and spans the bytes behind the digest's length */
    DWORD dwBodyCrc = 0;
    // A 166-byte header gives 0: the CRC call is skipped and dwBodyCrc stays 0, which still enters
    // the text as "0". A 200-byte one gives 34.
    DWORD dwBodyLen = dwLen - ECDH_HEADER_MIN_LEN;
    if (dwBodyLen > 0 && !CoreBase_CRC32(0, pBody + ECDH_DIGEST_OFFSET, dwBodyLen, &dwBodyCrc)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ParseECDHHeader, GM CoreBase_CRC32 BodyCrc32 Failed", Handle());
        return FALSE;
    }
    BYTE byExpected[ECDH_DIGEST_LEN];
    if (!CrcDigest(dwHeadCrc, dwBodyCrc, pKey, dwKeyLen, byExpected)) {
        return FALSE;
    }
    if (memcmp(byExpected, pBody + ECDH_DIGEST_OFFSET, ECDH_DIGEST_LEN) != 0) {
        // Two hex digits per byte plus the terminator: 65 characters.
        char szServer[2 * ECDH_DIGEST_LEN + 1];
        char szDevice[2 * ECDH_DIGEST_LEN + 1];
        CoreBase_HexEncode(byExpected, ECDH_DIGEST_LEN, FALSE, szServer);
        CoreBase_HexEncode(pBody + ECDH_DIGEST_OFFSET, ECDH_DIGEST_LEN, FALSE, szDevice);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ParseECDHHeader, GM Check Signature Failed, Server Signature[%s], "
                          "Dev Signatrue[%s]",
                          Handle(), szServer, szDevice);
        return FALSE;
    }
    return TRUE;
}

// Decrypts into a local buffer and publishes the result only after the unwrap and the random start
// ID have both succeeded, so a failure never leaves a half-replaced key. pWrapped must have 64
// readable bytes for P-256 and 32 for SM2.
BOOL CCoreSMSProcessor::UnwrapSessionKey(BYTE byChannel, const BYTE* pWrapped, const BYTE* pKey, DWORD dwKeyLen)
{
    INTER_SMS_SESSION_PARAM* pParam = m_pSessionParam;
    // Must be at least AES_UNWRAP_LEN long, as that is the room promised to the AES call. The zero
    // fill matters for SM4, which writes less: the whole buffer is copied into the session key
    // below.
    BYTE byUnwrapped[INTER_SMS_SESSION_KEY_LEN];
    memset(byUnwrapped, 0, sizeof(byUnwrapped));
    BOOL bOk = FALSE;
    if (byChannel == ECDH_CHANNEL_P256) {
        INTER_AES_PARAM struAes;
        memset(&struAes, 0, sizeof(struAes));
        struAes.pInterface = static_cast<Marlo::CTamCryptInterface*>(pParam->pEncrypt);
        struAes.pInputBuf = const_cast<BYTE*>(pWrapped);
        struAes.iInputBufLen = (int)AES_UNWRAP_LEN;
        struAes.pOutputBuf = byUnwrapped;
        struAes.iOutputBufLen = (int)AES_UNWRAP_LEN;
        struAes.pKey = const_cast<BYTE*>(pKey);
        struAes.iKeyLen = (int)dwKeyLen;
        bOk = CoreBase_DecryptByAesEcb(&struAes);
        if (!bOk) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::ParseECDHHeader, CoreBase_DecryptByAesEcb Failed", Handle());
        }
    } else {
        INTER_SM4_PARAM struSm4;
        memset(&struSm4, 0, sizeof(struSm4));
        struSm4.pInterface = pParam->pEncrypt;
        struSm4.pInputBuf = const_cast<BYTE*>(pWrapped);
        struSm4.iInputBufLen = (int)SM4_UNWRAP_LEN;
        struSm4.pOutputBuf = byUnwrapped;
        // Room on the way in, length produced on the way out; the check below reads the latter.
        struSm4.iOutputBufLen = (int)SM4_UNWRAP_LEN;
        struSm4.pKey = const_cast<BYTE*>(pKey);
        struSm4.iKeyLen = (int)dwKeyLen;
        struSm4.mode = ENUM_SM4_MODE_ECB;
        /* the padded block of the 16-byte key: anything shorter is no key */
        bOk = CoreBase_DecryptBySM4(&struSm4) && struSm4.iOutputBufLen >= (int)SM4_KEY_LEN;
        if (!bOk) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::ParseECDHHeader, CoreBase_DecryptBySM4 Failed", Handle());
        }
    }
    /* voice data IDs are ChaCha20 nonces under this key: a random start, then one apart, so none repeats */
    DWORD dwFirstId = 0;
    Marlo::CSSLTransInterface* pIns = bOk ? Interim_GetCryptionIns() : nullptr;
    if (bOk && (pIns == nullptr ||
                pIns->SSLTrans_RAND_Bytes(reinterpret_cast<unsigned char*>(&dwFirstId), sizeof(dwFirstId)) != 1)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ParseECDHHeader, RAND_bytes Failed", Handle());
        bOk = FALSE;
    }
    if (bOk) {
        // Key and first data ID change under one lock, so a voice sender cannot pair the old key
        // with the new ID.
        VDL_Guard guard(&m_mutexSessionKey);
        memcpy(pParam->pSessionKey, byUnwrapped, INTER_SMS_SESSION_KEY_LEN);
        m_dwSealDataId = dwFirstId;
        // Set last: the release store pairs with the acquire loads in DecryptStreamPayload and
        // SealVoicePayload, so whoever sees TRUE also sees the key written before it.
        m_bKeyAgreed.store(TRUE, std::memory_order_release);
    }
    Wipe(byUnwrapped, sizeof(byUnwrapped));
    return bOk;
}

// Opens one payload into pPlain, which must hold INTER_SMS_MAX_STREAM_DATA_SIZE bytes. The payload
// must have at least 43 bytes for ChaCha20 and 16 for SM4, because the lengths below come from
// unsigned subtractions. Any way other than ChaCha20 is handled as SM4.
BOOL CCoreSMSProcessor::DecryptStreamPayload(BYTE byWay, BYTE* pPayload, DWORD dwPayloadLen, BYTE* pPlain,
                                             DWORD* pdwPlainLen)
{
    if (!m_bKeyAgreed.load(std::memory_order_acquire)) {
        /* never opened under an all-zero key */
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::ParseStreamData, No Session Key, dwRecvDataLen[%d]", Handle(),
                          (int)dwPayloadLen);
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        return FALSE;
    }
    if (byWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20) {
        const BYTE* pId = pPayload + CHACHA20_DATA_ID_OFFSET;
        // The ID is big-endian on the wire: 00 00 01 02 is 258.
        DWORD dwDataId = ((DWORD)pId[0] << 24) | ((DWORD)pId[1] << 16) | ((DWORD)pId[2] << 8) | pId[3];
        DWORD dwCipherLen = dwPayloadLen - CHACHA20_OVERHEAD;
        *pdwPlainLen = 0;
        // A payload of exactly 43 bytes carries no media and succeeds with a plain length of 0;
        // one of 143 bytes carries 100.
        if (dwCipherLen == 0) {
            return TRUE;
        }
        BYTE byNonce[CHACHA20_NONCE_LEN];
        BuildNonce(dwDataId, byNonce);
        int iOutLen = 0;
        if (!CoreBase_CHACHA20(pPlain, &iOutLen, pPayload + CHACHA20_INNER_HEADER_LEN, dwCipherLen,
                               m_pSessionParam->pSessionKey, 0, byNonce) ||
            iOutLen < 0 || (DWORD)iOutLen > INTER_SMS_MAX_STREAM_DATA_SIZE) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::ParseStreamData, CoreBase_CHACHA20 Failed, dwDataId[%d]",
                              Handle(), (int)dwDataId);
            return FALSE;
        }
        *pdwPlainLen = (DWORD)iOutLen;
        return TRUE;
    }
    INTER_SM4_PARAM struSm4;
    memset(&struSm4, 0, sizeof(struSm4));
    struSm4.pInterface = m_pSessionParam->pEncrypt;
    // The payload starts with its own 16-byte IV, so each one can be opened without the ones
    // before it.
    struSm4.pInputBuf = pPayload + SM4_IV_LEN;
    struSm4.iInputBufLen = (int)(dwPayloadLen - SM4_IV_LEN);
    struSm4.pOutputBuf = pPlain;
    struSm4.iOutputBufLen = (int)INTER_SMS_MAX_STREAM_DATA_SIZE;
    struSm4.pKey = m_pSessionParam->pSessionKey;
    // SM4 uses just the first 16 bytes of the session key, the part its unwrap is required to
    // fill.
    struSm4.iKeyLen = (int)SM4_KEY_LEN;
    struSm4.pIv = pPayload;
    struSm4.iIvLen = (int)SM4_IV_LEN;
    struSm4.mode = ENUM_SM4_MODE_OFB;
    if (!CoreBase_DecryptBySM4(&struSm4) || struSm4.iOutputBufLen < 0 ||
        struSm4.iOutputBufLen > (int)INTER_SMS_MAX_STREAM_DATA_SIZE) {
        // The IV has no terminator, so the precision in %.16s is what ends the read.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPAStreamingSession::ParseStreamData, CoreBase_DecryptBySM4 OFB Failed, Iv[%.16s]",
                          Handle(), reinterpret_cast<const char*>(pPayload));
        return FALSE;
    }
    *pdwPlainLen = (DWORD)struSm4.iOutputBufLen;
    return TRUE;
}

// Seals one voice payload for the application's thread. pOut needs 43 bytes beyond the data for
// ChaCha20; for SM4 it needs 16 plus the room SealSM4 promises to the cipher.
BOOL CCoreSMSProcessor::SealVoicePayload(BYTE byWay, const BYTE* pData, DWORD dwDataLen, BYTE* pOut, DWORD* pdwOutLen)
{
    if (!m_bKeyAgreed.load(std::memory_order_acquire) || m_pSessionParam->pSessionKey == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSVoiceProcessor::SendStreamData, No Session Key", Handle());
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    BYTE byKey[INTER_SMS_SESSION_KEY_LEN];
    DWORD dwDataId = 0;
    {
        VDL_Guard guard(&m_mutexSessionKey);
        // Working on a copy keeps the encryption outside the lock, and a key header arriving
        // meanwhile cannot change the key halfway through a payload.
        memcpy(byKey, m_pSessionParam->pSessionKey, sizeof(byKey));
        // The ID is used up before sealing starts, so a retry after a failure gets a new nonce.
        // SM4 payloads advance it too, though they do not use it.
        dwDataId = m_dwSealDataId++;
    }
    BOOL bOk = byWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20
                   ? SealChaCha20(byKey, dwDataId, pData, dwDataLen, pOut, pdwOutLen)
                   : SealSM4(byKey, pData, dwDataLen, pOut, pdwOutLen);
    Wipe(byKey, sizeof(byKey));
    return bOk;
}

// Writes inner header, cipher text and digest back to back: 160 data bytes give 11 + 160 + 32 =
// 203.
BOOL CCoreSMSProcessor::SealChaCha20(const BYTE* pKey, DWORD dwDataId, const BYTE* pData, DWORD dwDataLen, BYTE* pOut,
                                     DWORD* pdwOutLen)
{
    BYTE* pInner = pOut;
    pInner[0] = 0x24;
    pInner[1] = 0x02;
    pInner[2] = 0x00;
    // Big-endian length of the data alone: 160 is stored as 00 A0. The field has 16 bits, so
    // dwDataLen must not exceed 65535.
    pInner[3] = (BYTE)(dwDataLen >> 8);
    pInner[4] = (BYTE)dwDataLen;
    pInner[5] = 0;
    pInner[6] = 0;
    // Same byte order as DecryptStreamPayload reads; the receiver rebuilds the nonce from these
    // four bytes.
    pInner[7] = (BYTE)(dwDataId >> 24);
    pInner[8] = (BYTE)(dwDataId >> 16);
    pInner[9] = (BYTE)(dwDataId >> 8);
    pInner[10] = (BYTE)dwDataId;
    BYTE* pCipher = pOut + CHACHA20_INNER_HEADER_LEN;
    BYTE byNonce[CHACHA20_NONCE_LEN];
    BuildNonce(dwDataId, byNonce);
    int iOutLen = 0;
    // Empty data skips the cipher, and the digest then follows the header directly. Otherwise the
    // output must be as long as the input, since the digest position and the length field both
    // rely on it.
    if (dwDataLen > 0 &&
        (!CoreBase_CHACHA20(pCipher, &iOutLen, pData, dwDataLen, pKey, 0, byNonce) || iOutLen != (int)dwDataLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSVoiceProcessor::SendStreamData, CoreBase_CHACHA20 Failed, dwNonce[0x%X]",
                          Handle(), (unsigned)dwDataId);
        return FALSE;
    }
    DWORD dwHeadCrc = 0;
    DWORD dwBodyCrc = 0;
    // Taken after the header is complete, so the length and the data ID are part of it.
    if (!CoreBase_CRC32(0, pInner, CHACHA20_INNER_HEADER_LEN, &dwHeadCrc)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSVoiceProcessor::SendStreamData, CoreBase_CRC32  HeadCrc32 Failed, "
                          "pSessionID[%.128s]",
                          Handle(), SessionIDText());
        return FALSE;
    }
    // Runs over the cipher text, not the plain data, so a receiver can compute it before
    // decrypting.
    if (!CoreBase_CRC32(0, pCipher, dwDataLen, &dwBodyCrc)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSVoiceProcessor::SendStreamData, CoreBase_CRC32  BodyCrc32 Failed, "
                          "pSessionID[%.128s]",
                          Handle(), SessionIDText());
        return FALSE;
    }
    // The digest is keyed with the same 32 bytes that encrypt the data and is written straight
    // behind the cipher text.
    if (!CrcDigest(dwHeadCrc, dwBodyCrc, pKey, CHACHA20_KEY_LEN, pCipher + dwDataLen)) {
        return FALSE;
    }
    *pdwOutLen = CHACHA20_OVERHEAD + dwDataLen;
    return TRUE;
}

// Writes the IV and then the SM4-OFB cipher text, with no digest: 160 data bytes give 176.
BOOL CCoreSMSProcessor::SealSM4(const BYTE* pKey, const BYTE* pData, DWORD dwDataLen, BYTE* pOut, DWORD* pdwOutLen)
{
    // Exactly 16 characters with no room for a terminator; the characters themselves serve as the
    // IV bytes.
    char szIv[SM4_IV_LEN];
    if (CoreBase_GenerateRandomHex(szIv, SM4_IV_LEN) != SM4_IV_LEN || m_pSessionParam->pEncrypt == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSVoiceProcessor::SendStreamData, CoreBase_EncryptBySM4 OFB Failed]", Handle());
        return FALSE;
    }
    // The IV goes out unencrypted in front, where DecryptStreamPayload takes it from.
    memcpy(pOut, szIv, SM4_IV_LEN);
    if (dwDataLen == 0) {
        *pdwOutLen = SM4_IV_LEN;
        return TRUE;
    }
    INTER_SM4_PARAM struSm4;
    memset(&struSm4, 0, sizeof(struSm4));
    struSm4.pInterface = m_pSessionParam->pEncrypt;
    struSm4.pInputBuf = const_cast<BYTE*>(pData);
    struSm4.iInputBufLen = (int)dwDataLen;
    struSm4.pOutputBuf = pOut + SM4_IV_LEN;
    // This tells the cipher how much it may write, so pOut must really have 16 + 2120 = 2136
    // bytes.
    struSm4.iOutputBufLen = SM4_VOICE_OUT_ROOM;
    struSm4.pKey = const_cast<BYTE*>(pKey);
    struSm4.iKeyLen = (int)SM4_KEY_LEN;
    struSm4.pIv = reinterpret_cast<BYTE*>(szIv);
    struSm4.iIvLen = (int)SM4_IV_LEN;
    struSm4.mode = ENUM_SM4_MODE_OFB;
    // OFB does not pad, so any output length other than dwDataLen is treated as a failure.
    if (!CoreBase_EncryptBySM4(&struSm4) || struSm4.iOutputBufLen != (int)dwDataLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSVoiceProcessor::SendStreamData, CoreBase_EncryptBySM4 OFB Failed]", Handle());
        return FALSE;
    }
    *pdwOutLen = SM4_IV_LEN + dwDataLen;
    return TRUE;
}

} // namespace NETTirel
