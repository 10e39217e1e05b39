/* The TLS, DTLS and crypto object over the run-time-loaded OpenSSL, the library load and the three
 * process-wide contexts (client, TLS server, DTLS server) every object is bound to. */
#ifndef SSL_TRANS_H
#define SSL_TRANS_H

#include "CipherCtxCache.h"
#include "SSLParam.h"
#include "SSLTransInterface.h"
#include "VDL_Classes.h"

#include <atomic>
#include <string>

/* ENUM_SSL_VERSION: the OpenSSL method of a context. */
enum ENUM_SSL_VERSION {
    ENUM_SSL_VERSION_SSLV23 = 0,
    ENUM_SSL_VERSION_SSLV2 = 1,
    ENUM_SSL_VERSION_SSLV3 = 2,
    ENUM_SSL_VERSION_TLSV1 = 3,
    ENUM_SSL_VERSION_TLSV1_1 = 4,
    ENUM_SSL_VERSION_TLSV1_2 = 5,
    ENUM_SSL_VERSION_TLS = 6,
    ENUM_SSL_VERSION_DTLSV1 = 10,
    ENUM_SSL_VERSION_DTLSV1_2 = 11,
    ENUM_SSL_VERSION_DTLS = 12
};

/* The entry points accept client versions up to 5, server versions below 12. */
#define SSL_TRANS_MAX_CLIENT_VERSION ENUM_SSL_VERSION_TLSV1_2
#define SSL_TRANS_SERVER_VERSION_LIMIT ENUM_SSL_VERSION_DTLS
/* Server versions above this one select the DTLS server context. */
#define SSL_TRANS_LAST_TLS_VERSION 9
/* Size of the staging buffer of decrypted bytes. */
#define SSL_TRANS_DATA_BUF_LEN 0x8000
/* The largest ECDH secret of the curves offered (P-384), the size the unsized slot assumes. */
#define ECDH_SHARE_KEY_MAX 48
/* Tag of the TLS layer's trace lines. */
#define SSL_TRANS_LOG_TAG 10
/* The wait of a write that cannot proceed, when the slot is given none. */
#define SSL_TRANS_WRITE_TIMEOUT_MS 5000
/* The longest a write given no time-out (-1) waits for its socket. */
#define SSL_TRANS_WRITE_MAX_WAIT_MS 30000
/* CA files whose parsed stores are kept for the links that name them. */
#define SSL_TRANS_CA_STORE_CACHE 16
/* Polling step of the non-blocking handshakes and the write retries. */
#define SSL_TRANS_POLL_STEP_MS 10

namespace Marlo {

/* One process-wide context. */
typedef struct INTER_SSL_CTX_INFO {
    std::atomic<SSL_CTX*> pCtx{nullptr}; /* null until created; never freed */
    std::atomic<int> iLoadCount{0};      /* successful CreateSSLTrans calls of this kind */
    std::atomic<int> bCertLoaded{0};     /* CA (and for the TLS server certificate and key) loaded */
} INTER_SSL_CTX_INFO;

/* The shared contexts. */
enum ENUM_SSL_CTX_KIND {
    ENUM_SSL_CTX_CLIENT = 0,
    ENUM_SSL_CTX_TLS_SERVER,
    ENUM_SSL_CTX_DTLS_SERVER,
    ENUM_SSL_CTX_COUNT
};

class CSSLTrans : public CSSLTransInterface {
public:
    /* Binds to the client context (bServerLink 0), else to the DTLS (bDTLS 1) or TLS server context,
     * as they are now (null when not made yet). bGM marks a national-crypto server object. */
    CSSLTrans(BOOL bServerLink, BOOL bDTLS);
    CSSLTrans(BOOL bServerLink, BOOL bDTLS, BOOL bGM);
    ~CSSLTrans() override;
    CSSLTrans(const CSSLTrans&) = delete;
    CSSLTrans& operator=(const CSSLTrans&) = delete;

    /* ---- the library and the shared contexts (the core's SSL library lock serialises them) ---- */
    /* Loads both libraries and binds the table once; 156 or 157 when a library is missing. */
    static BOOL LoadSSLLib();
    /* Makes sure the library is loaded and the context of the kind exists; counts the use. 41 when the
     * lock or the context set-up fails. */
    static BOOL CreateSSLTrans(BOOL bServerLink, DWORD dwSSLVersion, BOOL bGM = FALSE);
    /* Gives one use of a context back; frees nothing. */
    static BOOL UnloadSSLLib(BOOL bServerLink, BOOL bDTLS);
    /* LoadSSLLib under the SSL library lock, for callers that do not hold it. */
    static BOOL LoadSSLLibLocked(const char* szCaller);
    static BOOL IsSSLLibLoaded() { return s_bSSLLibLoaded.load(std::memory_order_acquire); }
    static BOOL IsSSLLibInit() { return s_bSSLLibInit.load(std::memory_order_acquire); }
    static INTER_SSL_CTX_INFO* GetCtxInfo(int iKind);
    /* Legacy (before 1.1.1a) locking: one runtime mutex per library lock. */
    static BOOL SSLInitLockArray();
    static void SSLFreeLockArray();
    static unsigned long ThreadIdCallback();
    static int GetLockCount() { return s_iLockCount.load(std::memory_order_acquire); }

    BOOL IsServer() const { return m_bServer; }
    BOOL IsDTLS() const { return m_bDTLS; }
    BOOL IsGM() const { return m_bGM; }
    INTER_SSL_CTX_INFO* GetSelfCtxInfo() const { return m_pCtxInfo; }
    /* The session, the staging buffer and the memory BIOs go; the context stays. */
    void SSLTrans_free();
    /* SSL_CTX_set_ssl_version on a context, -1 when the object has none. */
    int SetCtxSSLVersion(SSL_CTX* pCtx, const SSL_METHOD* pMethod);
    /* An error-print callback of OpenSSL's shape; answers 0. */
    static int ErrorCallback(const char* szText, size_t uLen, void* pUser);
    /* The object behind an interface pointer, null for null or a foreign object. */
    static CSSLTrans* FromInterface(CSSLTransInterface* pSSLTrans);

    /* ---- certificates and peer checks (under the SSL library lock) ---- */
    BOOL SSLInitClientParam(const INTER_SSL_PARAM* pSSLParam);
    BOOL SSLInitTLSServerParam(const INTER_SSL_PARAM* pSSLParam);
    BOOL SSLInitDTLSServerParam(const INTER_SSL_PARAM* pSSLParam);
    /* The configured CA directory into the client context, once; 40 when none is configured. */
    static BOOL SSLTrans_CTX_Load_CA();
    /* A new empty store for the client context, then the directory again; 162 before the library loads. */
    static BOOL SSLTrans_CXT_RefreshCA();
    /* OpenSSL's verify callback of client mode 2: the application's callback decides per certificate. */
    static int VeritifyCallback(int iPreverifyOk, X509_STORE_CTX* pStoreCtx);
    /* The host name the server's certificate must carry (with a check of the peer); an empty name none. */
    BOOL SetVerifyHost(const char* szHostName);

    /* ---- session helpers of the links (not slots) ---- */
    /* The one lock of the session: every session slot takes it; a link holds it around an encryption
     * and the post of its records, so that records leave in the order they were made. Recursive. */
    VDL_Mutex* GetSessionLock() { return &m_csSession; }
    /* A server session whose handshake runs on the receive path: accept state, memory BIOs, socket kept.
     * The cipher bytes the handshake produces come out of TakeCipher. */
    BOOL PrepareAcceptOnRecv(VDL_SOCKET iSocket);
    BOOL IsHandshakeDone();
    /* The session reads and writes through memory BIOs the link feeds and drains. */
    BOOL IsMemoryBIO();
    /* Cipher bytes waiting in the send BIO (memory-BIO mode). */
    int GetPendingCipher();
    /* Up to iSize waiting cipher bytes; 0 when none. */
    int TakeCipher(void* pBuf, int iSize);
    /* The peer closed or the session failed for good (memory-BIO mode). */
    BOOL IsSessionBroken() const { return m_bBroken.load(); }

    /* ---- the interface ---- */
    BOOL SSLTrans_Reserved() override;
    BOOL SSLTrans_new() override;
    BOOL SSLTrans_connect(VDL_SOCKET iSocket) override;
    BOOL SSLTrans_shutdown() override;
    BOOL SSLTrans_accept(VDL_SOCKET iSocket) override;
    BOOL SSLTrans_accept_with_timeout(VDL_SOCKET iSocket, int iTimeOutMs) override;
    BOOL SSLTrans_SynAccept_with_timeout(VDL_SOCKET iSocket, int iTimeOutMs) override;
    int SSLTrans_write(const void* pData, int iLen) override;
    int SSLTrans_read(void* pBuf, DWORD dwWanted, BOOL* pbSelect) override;
    BOOL SSLTrans_connect_with_timeout(VDL_SOCKET iSocket, int iTimeOutMs) override;
    int SSLTrans_write_with_timeout(VDL_SOCKET iSocket, const void* pData, int iLen, int iTimeOutMs) override;
    int SSLTrans_read_with_timeout(VDL_SOCKET iSocket, void* pBuf, int iBufLen, int iTimeOutMs) override;
    int SSLTrans_read_with_BIO(const void* pCipher, int iCipherLen, void* pPlain, int iPlainSize, int* piFlag) override;
    int SSLTrans_write_with_BIO(const void* pPlain, int iPlainLen, void* pCipher, int iCipherSize) override;
    BIO* SSLTrans_BIO_new(const BIO_METHOD* pMethod) override;
    const BIO_METHOD* SSLTrans_BIO_s_mem() override;
    void SSLTrans_set_bio(SSL* pSSL, BIO* pRead, BIO* pWrite) override;
    int SSLTrans_BIO_read(BIO* pBio, void* pBuf, int iLen) override;
    int SSLTrans_BIO_write(BIO* pBio, const void* pData, int iLen) override;
    BOOL SSL_BIO_set_read_write() override;
    BIO* SSLTrans_BIO_new_dgram(VDL_SOCKET iSocket, int iCloseFlag) override;
    int SSLTrans_CTX_set_alpn_protos(const unsigned char* pProtos, unsigned int uLen) override;
    int SSLTrans_set_alpn_protos(const unsigned char* pProtos, unsigned int uLen) override;
    long SSLTrans_set_tlsext_host_name(const char* szHostName) override;
    void SSLTrans_CTX_set_alpn_select_cb(SSLTRANS_ALPN_SELECT_CB fnCallBack, void* pArg) override;
    int SSLTrans_select_next_proto(unsigned char** ppOut, unsigned char* pbyOutLen, const unsigned char* pServer,
                                   unsigned int uServerLen, const unsigned char* pClient,
                                   unsigned int uClientLen) override;
    void SSLTrans_get0_alpn_selected(const unsigned char** ppData, unsigned int* puLen) override;
    int SSLTrans_CTX_use_certificate_file(const char* szFile, int iType) override;
    int SSLTrans_CTX_use_PrivateKey_file(const char* szFile, int iType) override;
    int SSLTrans_CTX_check_private_key() override;
    void SSLTrans_CTX_set_verify(int iMode, SSLTRANS_VERIFY_CB fnCallBack) override;
    int SSLTrans_CTX_load_verify_locations(const char* szCAFile) override;
    long SSLTrans_CTX_ctrl(DWORD dwCmd, DWORD dwArg, void* pArg) override;
    int SSLTrans_set_cipher_list(const char* szList) override;
    int SSLTrans_CTX_set_cipher_list(const char* szList) override;
    int SSLTrans_CTX_set_dhparam(void* pParam) override;
    int SSLTrans_CTX_set_ecdhparam() override;
    void SSLTrans_CTX_set_cookie_generate_cb(SSLTRANS_COOKIE_GENERATE_CB fnCallBack) override;
    void SSLTrans_CTX_set_cookie_verify_cb(SSLTRANS_COOKIE_VERIFY_CB fnCallBack) override;
    unsigned char* SSLTrans_HMAC_SM3(const void* pKey, int iKeyLen, const unsigned char* pData, size_t uLen,
                                     unsigned char* pOut, unsigned int* puOutLen) override;
    unsigned char* SSLTrans_HMAC_SHA(int iType, const void* pKey, int iKeyLen, const unsigned char* pData, size_t uLen,
                                     unsigned char* pOut, unsigned int* puOutLen) override;
    int SSLTrans_SHA256Init(SHA256_CTX* pCtx) override;
    int SSLTrans_SHA256Update(SHA256_CTX* pCtx, const void* pData, size_t uLen) override;
    int SSLTrans_SHA256Final(unsigned char* pDigest, SHA256_CTX* pCtx) override;
    unsigned char* SSLTrans_SHA256(const unsigned char* pData, size_t uLen, unsigned char* pDigest) override;
    unsigned char* SSLTrans_SHA384(const unsigned char* pData, size_t uLen, unsigned char* pDigest) override;
    unsigned char* SSLTrans_SHA512(const unsigned char* pData, size_t uLen, unsigned char* pDigest) override;
    unsigned char* SSLTrans_MD5(const unsigned char* pData, size_t uLen, unsigned char* pDigest) override;
    int SSLTrans_PKCS5_PBKDF2_HMAC_SHA256(const char* szPass, int iPassLen, const unsigned char* pSalt, int iSaltLen,
                                          int iIter, int iKeyLen, unsigned char* pKey) override;
    int SSLTrans_PKCS5_PBKDF2_HMAC_SM3(const char* szPass, int iPassLen, const unsigned char* pSalt, int iSaltLen,
                                       int iIter, int iKeyLen, unsigned char* pKey) override;
    BOOL SSLTrans_GenerateECDHPubPriKey(int iType, BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, DWORD* pdwPriKeyLen,
                                        BYTE* pDerPubKey, DWORD* pdwDerPubKeyLen) override;
    BOOL SSLTrans_ECDHComputeShareKey(int iType, BYTE* pShareKey, DWORD* pdwShareKeyLen, const BYTE* pPriKeyDer,
                                      int iPriKeyLen, const BYTE* pPeerPoint, int iPeerPointLen) override;
    BOOL SSLTrans_ECCDHComputeShareKey(int iType, BYTE* pShareKey, DWORD* pdwShareKeyLen, const BYTE* pPriKeyDer,
                                       int iPriKeyLen, const BYTE* pPeerKeyDer, int iPeerKeyLen) override;
    BOOL SSLTrans_ChaCha20(BYTE* pOut, int* piOutLen, const BYTE* pIn, DWORD dwInLen, const BYTE* pKey, DWORD dwCounter,
                           const BYTE* pNonce) override;
    BOOL SSLTrans_GeneralRSAKey(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen) override;
    BOOL SSLTrans_GeneralRSAKey2048(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen) override;
    BOOL SSLTrans_GeneralRSAKey3072(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen) override;
    BOOL SSLTrans_DecryptByPrivateKey(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPriKeyDer,
                                      int iPriKeyLen) override;
    BOOL SSLTrans_DecryptByPrivateKey2048(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPriKeyDer,
                                          int iPriKeyLen) override;
    BOOL SSLTrans_GenerateSM2Key(BYTE* pPubKey, int* piPubKeyLen, BYTE* pPriKey, int* piPriKeyLen) override;
    BOOL SSLTrans_AesCbcEncrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen, DWORD dwKeyLen,
                                BYTE* pIv) override;
    BOOL SSLTrans_AesCbcDecrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen, DWORD dwKeyLen,
                                const BYTE* pIv) override;
    BOOL SSLTrans_AesEcbEncrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen, DWORD dwKeyLen) override;
    BOOL SSLTrans_AesEcbDecrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen, DWORD dwKeyLen) override;
    BOOL SSLTrans_SM2Encrypt(INTER_SM2_PARAM* pParam) override;
    BOOL SSLTrans_SM2Decrypt(INTER_SM2_PARAM* pParam) override;
    BOOL SSLTrans_SM3(const BYTE* pData, DWORD dwLen, BYTE* pDigest) override;
    BOOL SSLTrans_SM4(INTER_SM4_PARAM* pParam, BOOL bEncrypt) override;
    BOOL SSLTrans_AesGcmEncrypt(BYTE* pOut, int* piOutLen, BYTE* pTag, void* pReserved, int iReservedFlag,
                                const BYTE* pKey, const BYTE* pIn, int iInLen) override;
    BOOL SSLTrans_AesGcmDecrypt(BYTE* pOut, int* piOutLen, const BYTE* pTag, int iTagLen, int iReservedFlag,
                                const BYTE* pKey, const BYTE* pIn, int iInLen) override;
    int SSLTrans_RAND_Bytes(unsigned char* pBuf, int iNum) override;
    long SSLTrans_ctrl(int iCmd, long lArg, void* pArg, long lDefault) override;
    int SSLTrans_ASN1_Encode(const BYTE* pData, int iLen, BYTE* pOut, int iOutSize) override;
    int SSLTrans_ASN1_Decode(const BYTE* pDer, int iLen, BYTE* pOut, int iOutSize) override;
    SSL* SSLTrans_GetSSL() override;
    SSL_CTX* SSLTrans_GetSelfCtx() override;
    BOOL SSLTrans_DecryptByPublicKey(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPubKeyDer,
                                     int iPubKeyLen) override;

    /* ---- bounded forms of the slots that take no output size (the slots call them with the size their
     * contract gives); each refuses an output that does not fit ---- */
    BOOL GeneralRSAKeyEx(int iBits, BYTE* pPubKey, int iPubKeySize, int* piPubKeyLen, BYTE* pPriKey, int iPriKeySize,
                         int* piPriKeyLen);
    /* PKCS#1 v1.5 decryption with the private (bPrivate) or public DER key; the plaintext length into
     * *pdwOutLen when given. */
    BOOL RSADecryptEx(const char* szSlot, BOOL bPrivate, DWORD dwInLen, const BYTE* pIn, BYTE* pOut, DWORD dwOutSize,
                      DWORD* pdwOutLen, const BYTE* pKeyDer, int iKeyLen);
    BOOL GenerateECDHPubPriKeyEx(int iType, BYTE* pPubKey, DWORD dwPubKeySize, int* piPubKeyLen, BYTE* pPriKey,
                                 DWORD dwPriKeySize, DWORD* pdwPriKeyLen, BYTE* pDerPubKey, DWORD dwDerPubKeySize,
                                 DWORD* pdwDerPubKeyLen);
    BOOL ECDHComputeShareKeyEx(int iType, BYTE* pShareKey, DWORD dwShareKeySize, DWORD* pdwShareKeyLen,
                               const BYTE* pPriKeyDer, int iPriKeyLen, const BYTE* pPeerPoint, int iPeerPointLen);

private:
    void Bind(BOOL bServerLink, BOOL bDTLS);
    /* AES key schedule of a 16- or 32-byte key; other lengths are refused. */
    BOOL AesKeySetup(const char* szSlot, const BYTE* pKey, DWORD dwKeyLen, BOOL bEncrypt, AES_KEY* pSchedule) const;
    /* The whole 16-byte blocks of dwLen through AES-ECB. */
    BOOL AesEcbBlocks(const char* szSlot, const AES_KEY* pKey, const BYTE* pIn, BYTE* pOut, DWORD dwLen,
                      int iEnc) const;
    /* Steps 2 to 5 of the raw-point ECDH: the secret of the DER private key and the peer's point. */
    BOOL ECDHSharePoint(const char* szSlot, int iType, BYTE* pShareKey, DWORD dwShareKeySize, DWORD* pdwShareKeyLen,
                        const BYTE* pPriKeyDer, int iPriKeyLen, const BYTE* pPeerPoint, int iPeerPointLen);
    static BOOL CreateSSLTransHeld(BOOL bServerLink, DWORD dwSSLVersion, BOOL bGM);
    static BOOL SSLCtxInit(BOOL bServerLink, DWORD dwSSLVersion, BOOL bGM);
    static BOOL SSLCtxInitClient(DWORD dwSSLVersion);
    static BOOL SSLCtxInitTLSServer(DWORD dwSSLVersion, BOOL bGM);
    static BOOL SSLCtxInitDTLSServer(DWORD dwSSLVersion);
    static BOOL LoadLibraries();
    static void LockingCallback(int iMode, int iLock, const char* szFile, int iLine);

    /* Session steps shared by the slots (the session lock held). */
    BOOL HandshakePrelude(const char* szSlot);
    BOOL ApplyServerSettings();
    BOOL ApplyClientSettings();
    BOOL AcceptLoop(const char* szSlot, VDL_SOCKET iSocket, int iTimeOutMs, BOOL bToMemory);
    BOOL FinishAccept(const char* szSlot, VDL_SOCKET iSocket);
    int ReadIntoStaging();
    int DeliverStaged(void* pBuf, DWORD dwWanted, BOOL* pbSelect);
    /* A CA file as this session's own store, so that one link's CA never verifies another's peer. */
    BOOL UseOwnVerifyStore(const char* szCAFile);
    /* The same for a caller that does not hold the SSL library lock (the session's lock held). */
    BOOL UseOwnVerifyStoreLocked(const char* szCAFile);
    static X509_STORE* CachedVerifyStore(const char* szCAFile);

    BOOL m_bServer;
    SSL_CTX* m_pSelfCtx;
    INTER_SSL_CTX_INFO* m_pCtxInfo;
    SSL* m_pSSL;
    BYTE* m_pDataBuf;
    DWORD m_dwDataBufLen;
    DWORD m_dwDataLen;
    VDL_SOCKET m_iSocket;
    BIO* m_pRecvBio;
    BIO* m_pSendBio;
    BOOL m_bDTLS;
    BOOL m_bGM;

    VDL_Mutex m_csSession;
    /* The peer closed or a fatal alert came in memory-BIO mode; read by the link's owner too. */
    std::atomic<BOOL> m_bBroken;
    /* Server: the client-certificate mode of this object's sessions, and own certificate files when the
     * shared context already holds another listener's. */
    int m_iServerVerifyMode;
    /* Server, client-certificate mode: the CA file this object's devices are verified against. */
    std::string m_strOwnCA;
    std::string m_strOwnCert;
    std::string m_strOwnKey;
    int m_iOwnCertType;
    int m_iOwnKeyType;
    /* Client: the host to check. */
    std::string m_strVerifyHost;
    /* Contexts of the ChaCha20 and SM4 slots, kept between calls (the only state a crypto slot keeps). */
    CCipherCtxCache m_cipherCache;

    static std::atomic<void*> s_hLibEAY;
    static std::atomic<void*> s_hLibSSL;
    static std::atomic<BOOL> s_bSSLLibLoaded;
    static std::atomic<BOOL> s_bSSLLibInit;
    static std::atomic<VDL_Mutex*> s_pMutexA;
    static std::atomic<int> s_iLockCount;
    static INTER_SSL_CTX_INFO s_astCtx[ENUM_SSL_CTX_COUNT];
    /* The certificate and key files the TLS server context holds (under the SSL library lock). */
    static std::string s_strServerCert;
    static std::string s_strServerKey;
    struct CA_STORE_ENTRY {
        X509_STORE* pStore = nullptr;
        std::string strFile;
        long long llMTime = 0;
        long long llSize = 0;
    };
    static CA_STORE_ENTRY s_astCAStore[SSL_TRANS_CA_STORE_CACHE];
    static size_t s_uNextCAStore;
};

} // namespace Marlo

#endif
