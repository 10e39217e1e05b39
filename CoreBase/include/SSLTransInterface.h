/* The interface of the TLS, DTLS and crypto object: 78 operations in a fixed slot order, all pure but
 * the destructor. Other subsystems hold objects only through it. BOOL results are 1 success, 0
 * failure; "OpenSSL result" is the library's own answer. */
#ifndef SSL_TRANS_INTERFACE_H
#define SSL_TRANS_INTERFACE_H

#include "OpenSSLAPI.h"
#include "SSLCryptoParam.h"
#include "VDL.h"

namespace Marlo {

// pIn holds the client's protocols, each with a length byte in front, so h2 takes three bytes: 2,
// 'h', '2'. What *ppOut points to must outlive the callback, because OpenSSL reads it after the
// return.
typedef int (*SSLTRANS_ALPN_SELECT_CB)(SSL* pSSL, const unsigned char** ppOut, unsigned char* pbyOutLen,
                                       const unsigned char* pIn, unsigned int uInLen, void* pArg);
// 1 lets the chain check go on and 0 ends it as failed; iPreverifyOk is OpenSSL's own verdict on
// the current certificate.
typedef int (*SSLTRANS_VERIFY_CB)(int iPreverifyOk, X509_STORE_CTX* pStoreCtx);
typedef int (*SSLTRANS_COOKIE_GENERATE_CB)(SSL* pSSL, unsigned char* pCookie, unsigned int* puCookieLen);
// Gets the cookie a DTLS client echoes and must accept exactly what the generate callback makes
// for that peer, so the two are installed as a pair.
typedef int (*SSLTRANS_COOKIE_VERIFY_CB)(SSL* pSSL, const unsigned char* pCookie, unsigned int uCookieLen);

// Callers reach an operation by its place in the virtual table. Inserting, removing or reordering
// one shifts all that follow, so callers and implementation must then be rebuilt together. The
// slot numbers count the destructor as one.
class CSSLTransInterface {
public:
    /* slot 0: frees the session */
    virtual ~CSSLTransInterface() {}
    /* slot 1: always 0 */
    virtual BOOL SSLTrans_Reserved() = 0;

    /* ---- sessions: slots 2 to 27 ---- */
    virtual BOOL SSLTrans_new() = 0;
    virtual BOOL SSLTrans_connect(VDL_SOCKET iSocket) = 0;
    virtual BOOL SSLTrans_shutdown() = 0;
    virtual BOOL SSLTrans_accept(VDL_SOCKET iSocket) = 0;
    virtual BOOL SSLTrans_accept_with_timeout(VDL_SOCKET iSocket, int iTimeOutMs) = 0;
    virtual BOOL SSLTrans_SynAccept_with_timeout(VDL_SOCKET iSocket, int iTimeOutMs) = 0;
    /* the length, or -1 */
    virtual int SSLTrans_write(const void* pData, int iLen) = 0;
    /* bytes delivered, 0 nothing now, -1 error; *pbSelect 1 when nothing stays buffered */
    virtual int SSLTrans_read(void* pBuf, DWORD dwWanted, BOOL* pbSelect) = 0;
    virtual BOOL SSLTrans_connect_with_timeout(VDL_SOCKET iSocket, int iTimeOutMs) = 0;
    // The time-out is in milliseconds. In CSSLTrans -1 does not mean forever:
    // SSL_TRANS_WRITE_MAX_WAIT_MS sets the limit at 30000.
    virtual int SSLTrans_write_with_timeout(VDL_SOCKET iSocket, const void* pData, int iLen, int iTimeOutMs) = 0;
    virtual int SSLTrans_read_with_timeout(VDL_SOCKET iSocket, void* pBuf, int iBufLen, int iTimeOutMs) = 0;
    // Cipher bytes go in and plaintext comes out without a socket. A chunk may end inside a
    // record, which yields no plaintext until the rest is fed in a later call.
    virtual int SSLTrans_read_with_BIO(const void* pCipher, int iCipherLen, void* pPlain, int iPlainSize,
                                       int* piFlag) = 0;
    // The output needs more room than the input, since each record adds a header and a tag. With
    // AES-GCM in TLS 1.2 that is 5 + 8 + 16 = 29 bytes, so 100 plaintext bytes become 129.
    virtual int SSLTrans_write_with_BIO(const void* pPlain, int iPlainLen, void* pCipher, int iCipherSize) = 0;
    virtual BIO* SSLTrans_BIO_new(const BIO_METHOD* pMethod) = 0;
    virtual const BIO_METHOD* SSLTrans_BIO_s_mem() = 0;
    // By the rule of SSL_set_bio the session takes over both BIOs and frees them with itself, so
    // the caller must not free them afterwards.
    virtual void SSLTrans_set_bio(SSL* pSSL, BIO* pRead, BIO* pWrite) = 0;
    virtual int SSLTrans_BIO_read(BIO* pBio, void* pBuf, int iLen) = 0;
    virtual int SSLTrans_BIO_write(BIO* pBio, const void* pData, int iLen) = 0;
    virtual BOOL SSL_BIO_set_read_write() = 0;
    virtual BIO* SSLTrans_BIO_new_dgram(VDL_SOCKET iSocket, int iCloseFlag) = 0;
    // OpenSSL's call answers 0 for success here, the reverse of its usual 1. The list becomes the
    // default of sessions made later from the shared context.
    virtual int SSLTrans_CTX_set_alpn_protos(const unsigned char* pProtos, unsigned int uLen) = 0;
    // Affects this session only, and must come before the handshake because the list travels in
    // the ClientHello.
    virtual int SSLTrans_set_alpn_protos(const unsigned char* pProtos, unsigned int uLen) = 0;
    // Sends the name to the server in the ClientHello, so it must be set before connecting. It
    // does not compare the name with the certificate; CSSLTrans::SetVerifyHost is for that.
    virtual long SSLTrans_set_tlsext_host_name(const char* szHostName) = 0;
    // The callback belongs to the shared context, which is never freed, so pArg must stay valid as
    // long as handshakes can run on it.
    virtual void SSLTrans_CTX_set_alpn_select_cb(SSLTRANS_ALPN_SELECT_CB fnCallBack, void* pArg) = 0;
    // The server's order wins: with h2, http/1.1 against a client's http/1.1, h2 the choice is h2.
    // *ppOut points into one of the two lists, not to a copy. Without a match OpenSSL still sets
    // it, so check the result.
    virtual int SSLTrans_select_next_proto(unsigned char** ppOut, unsigned char* pbyOutLen,
                                           const unsigned char* pServer, unsigned int uServerLen,
                                           const unsigned char* pClient, unsigned int uClientLen) = 0;
    // The name belongs to the session and has no terminator; use it only with its length, which is
    // 0 when nothing was agreed.
    virtual void SSLTrans_get0_alpn_selected(const unsigned char** ppData, unsigned int* puLen) = 0;

    /* ---- context: slots 28 to 39 ---- */
    virtual int SSLTrans_CTX_use_certificate_file(const char* szFile, int iType) = 0;
    virtual int SSLTrans_CTX_use_PrivateKey_file(const char* szFile, int iType) = 0;
    virtual int SSLTrans_CTX_check_private_key() = 0;
    // A session takes over the context's mode and callback when it is created, so a change here
    // does not reach existing sessions.
    virtual void SSLTrans_CTX_set_verify(int iMode, SSLTRANS_VERIFY_CB fnCallBack) = 0;
    // The store is shared by the context's sessions. CSSLTrans has a separate per-session store
    // for a link that names its own CA file.
    virtual int SSLTrans_CTX_load_verify_locations(const char* szCAFile) = 0;
    virtual long SSLTrans_CTX_ctrl(DWORD dwCmd, DWORD dwArg, void* pArg) = 0;
    virtual int SSLTrans_set_cipher_list(const char* szList) = 0;
    // Sets the default for sessions made later, while the slot above changes one session. In
    // OpenSSL neither list governs the TLS 1.3 suites.
    virtual int SSLTrans_CTX_set_cipher_list(const char* szList) = 0;
    virtual int SSLTrans_CTX_set_dhparam(void* pParam) = 0;
    virtual int SSLTrans_CTX_set_ecdhparam() = 0;
    virtual void SSLTrans_CTX_set_cookie_generate_cb(SSLTRANS_COOKIE_GENERATE_CB fnCallBack) = 0;
    virtual void SSLTrans_CTX_set_cookie_verify_cb(SSLTRANS_COOKIE_VERIFY_CB fnCallBack) = 0;

    /* ---- digests, MACs and key derivation: slots 40 to 50 ---- */
    virtual unsigned char* SSLTrans_HMAC_SM3(const void* pKey, int iKeyLen, const unsigned char* pData, size_t uLen,
                                             unsigned char* pOut, unsigned int* puOutLen) = 0;
    // No output size is passed, so pOut must have room for the digest chosen; 64 bytes hold any
    // SHA-2 result.
    virtual unsigned char* SSLTrans_HMAC_SHA(int iType, const void* pKey, int iKeyLen, const unsigned char* pData,
                                             size_t uLen, unsigned char* pOut, unsigned int* puOutLen) = 0;
    // Start each message with Init, then any number of Update calls, then one Final; the context
    // needs a new Init before it is used again.
    virtual int SSLTrans_SHA256Init(SHA256_CTX* pCtx) = 0;
    virtual int SSLTrans_SHA256Update(SHA256_CTX* pCtx, const void* pData, size_t uLen) = 0;
    virtual int SSLTrans_SHA256Final(unsigned char* pDigest, SHA256_CTX* pCtx) = 0;
    virtual unsigned char* SSLTrans_SHA256(const unsigned char* pData, size_t uLen, unsigned char* pDigest) = 0;
    virtual unsigned char* SSLTrans_SHA384(const unsigned char* pData, size_t uLen, unsigned char* pDigest) = 0;
    virtual unsigned char* SSLTrans_SHA512(const unsigned char* pData, size_t uLen, unsigned char* pDigest) = 0;
    virtual unsigned char* SSLTrans_MD5(const unsigned char* pData, size_t uLen, unsigned char* pDigest) = 0;
    // pKey must hold iKeyLen bytes. Each started 32-byte block costs all iIter rounds again, so a
    // 48-byte key takes twice the work of a 32-byte one.
    virtual int SSLTrans_PKCS5_PBKDF2_HMAC_SHA256(const char* szPass, int iPassLen, const unsigned char* pSalt,
                                                  int iSaltLen, int iIter, int iKeyLen, unsigned char* pKey) = 0;
    virtual int SSLTrans_PKCS5_PBKDF2_HMAC_SM3(const char* szPass, int iPassLen, const unsigned char* pSalt,
                                               int iSaltLen, int iIter, int iKeyLen, unsigned char* pKey) = 0;

    /* ---- keys and ciphers: slots 51 to 74 ---- */
    virtual BOOL SSLTrans_GenerateECDHPubPriKey(int iType, BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey,
                                                DWORD* pdwPriKeyLen, BYTE* pDerPubKey, DWORD* pdwDerPubKeyLen) = 0;
    // The peer's key is a raw curve point; uncompressed, that is 1 + 2 * 32 = 65 bytes on P-256
    // and 97 on P-384. The secret's buffer has no size argument, so provide ECDH_SHARE_KEY_MAX
    // (48) bytes.
    virtual BOOL SSLTrans_ECDHComputeShareKey(int iType, BYTE* pShareKey, DWORD* pdwShareKeyLen, const BYTE* pPriKeyDer,
                                              int iPriKeyLen, const BYTE* pPeerPoint, int iPeerPointLen) = 0;
    // Differs from the slot above in taking the peer's public key as DER instead of a raw point.
    virtual BOOL SSLTrans_ECCDHComputeShareKey(int iType, BYTE* pShareKey, DWORD* pdwShareKeyLen,
                                               const BYTE* pPriKeyDer, int iPriKeyLen, const BYTE* pPeerKeyDer,
                                               int iPeerKeyLen) = 0;
    // The same call encrypts and decrypts. The counter advances once per 64-byte block, so 130
    // bytes use three values; a later piece under the same key and nonce must start beyond them.
    virtual BOOL SSLTrans_ChaCha20(BYTE* pOut, int* piOutLen, const BYTE* pIn, DWORD dwInLen, const BYTE* pKey,
                                   DWORD dwCounter, const BYTE* pNonce) = 0;
    virtual BOOL SSLTrans_GeneralRSAKey(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen) = 0;
    virtual BOOL SSLTrans_GeneralRSAKey2048(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen) = 0;
    virtual BOOL SSLTrans_GeneralRSAKey3072(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen) = 0;
    // The plaintext length is not reported. PKCS#1 v1.5 padding takes at least 11 bytes, so a
    // 2048-bit key yields at most 245; CSSLTrans::RSADecryptEx returns the length and checks the
    // output size.
    virtual BOOL SSLTrans_DecryptByPrivateKey(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPriKeyDer,
                                              int iPriKeyLen) = 0;
    virtual BOOL SSLTrans_DecryptByPrivateKey2048(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPriKeyDer,
                                                  int iPriKeyLen) = 0;
    virtual BOOL SSLTrans_GenerateSM2Key(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen) = 0;
    // pIv is writable here but const in the decryption, so keep a copy if the starting vector is
    // needed again. Keys are 16 or 32 bytes.
    virtual BOOL SSLTrans_AesCbcEncrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen, DWORD dwKeyLen,
                                        BYTE* pIv) = 0;
    virtual BOOL SSLTrans_AesCbcDecrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen, DWORD dwKeyLen,
                                        const BYTE* pIv) = 0;
    // Only whole 16-byte blocks are processed: of 40 bytes, 32 are encrypted and the last 8 are
    // not, so pad beforehand.
    virtual BOOL SSLTrans_AesEcbEncrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen, DWORD dwKeyLen) = 0;
    virtual BOOL SSLTrans_AesEcbDecrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen, DWORD dwKeyLen) = 0;
    virtual BOOL SSLTrans_SM2Encrypt(INTER_SM2_PARAM* pParam) = 0;
    virtual BOOL SSLTrans_SM2Decrypt(INTER_SM2_PARAM* pParam) = 0;
    virtual BOOL SSLTrans_SM3(const BYTE* pData, DWORD dwLen, BYTE* pDigest) = 0;
    virtual BOOL SSLTrans_SM4(INTER_SM4_PARAM* pParam, BOOL bEncrypt) = 0;
    virtual BOOL SSLTrans_AesGcmEncrypt(BYTE* pOut, int* piOutLen, BYTE* pTag, void* pReserved, int iReservedFlag,
                                        const BYTE* pKey, const BYTE* pIn, int iInLen) = 0;
    // Use the plaintext only after a result of 1, since the tag can be checked only once all the
    // input has been processed.
    virtual BOOL SSLTrans_AesGcmDecrypt(BYTE* pOut, int* piOutLen, const BYTE* pTag, int iTagLen, int iReservedFlag,
                                        const BYTE* pKey, const BYTE* pIn, int iInLen) = 0;
    // RAND_bytes answers 1 for success but may answer -1 as well as 0 for failure, so compare with
    // 1 instead of testing for non-zero.
    virtual int SSLTrans_RAND_Bytes(unsigned char* pBuf, int iNum) = 0;
    /* SSL_ctrl on the session, lDefault when it cannot be called */
    virtual long SSLTrans_ctrl(int iCmd, long lArg, void* pArg, long lDefault) = 0;
    virtual int SSLTrans_ASN1_Encode(const BYTE* pData, int iLen, BYTE* pOut, int iOutSize) = 0;
    virtual int SSLTrans_ASN1_Decode(const BYTE* pDer, int iLen, BYTE* pOut, int iOutSize) = 0;

    /* ---- accessors and the public-key decryption: slots 75 to 77 ---- */
    virtual SSL* SSLTrans_GetSSL() = 0;
    // The context is shared with other objects, so the caller must not free it; it is null when
    // the object was built before its context existed.
    virtual SSL_CTX* SSLTrans_GetSelfCtx() = 0;
    // Recovers data that was encrypted with the private key, the operation behind an RSA signature
    // check. As with the private-key slots, no length is returned.
    virtual BOOL SSLTrans_DecryptByPublicKey(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPubKeyDer,
                                             int iPubKeyLen) = 0;
};

} // namespace Marlo

#endif
