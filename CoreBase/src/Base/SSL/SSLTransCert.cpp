/* Certificates and peer checks of the TLS object: the settings a link hands over (client: its own
 * session; servers: the shared server context), the CA directory of the client context and its
 * refresh, the application's verify callback, and the context-level slots links call directly.
 *
 * Settings are applied under the core's SSL library lock. Where the shared contexts would let one
 * link's files stand for another's, the object keeps its own: a client's CA file verifies only its
 * own session (a store of its own), a TLS listener's CA file only the devices of its own sessions,
 * and a TLS listener whose certificate differs from the one already in the server context serves its
 * own from its sessions. */
#include "SSLTrans.h"

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "SSLCertTime.h"

#include <string.h>
#include <sys/stat.h>
#include <time.h>

namespace Marlo {

namespace {

// Applies a link's certificate settings to OpenSSL and answers its peer-verification callback.
// Interim_SetSSLClientParam and Interim_SetSSLServerParam meet in SetParam, which resolves the
// object, takes the session lock and then the library lock, and picks one of three SSLInit
// methods. The client method writes to the session m_pSSL, so that must exist first; the server
// methods write to a shared context in s_astCtx or to fields of the object. A context's
// bCertLoaded records loading that is not to be repeated. During a handshake VeritifyCallback
// takes the library lock itself.
#define PTR_TEXT(p) ((unsigned)(uintptr_t)(p))

COpenSSLAPI* API()
{
    return COpenSSLAPI::GetInstance();
}

/* The OpenSSL file type of a record type; -1 for a type the record may not carry. */
int FileTypeOf(BYTE byType)
{
    switch (byType) {
    case INTER_SSL_FILE_PEM:
        return SSL_FILETYPE_PEM;
    case INTER_SSL_FILE_ASN1:
        return SSL_FILETYPE_ASN1;
    default:
        return -1;
    }
}

// Null and the empty string both mean that a setting was not given.
BOOL IsEmpty(const char* sz)
{
    return sz == nullptr || sz[0] == '\0';
}

/* Fills the extension caches of the store's certificates now, before sessions share them. The library
 * fills a certificate's cache on first use under the certificate's own lock, but a later reader that
 * finds it filled reads without that lock (through an atomic flag the thread checker cannot see), so
 * the first handshakes at once would read what another one is writing. Filled here, under the library
 * lock and before any session uses the store, every handshake only reads them. */
void FillStoreCaches(X509_STORE* pStore)
{
    COpenSSLAPI* pAPI = API();
    if (pStore == nullptr || pAPI->Call<ENUM_OPENSSL_X509_STORE_lock>(0, pStore) != 1) {
        return;
    }
    // The stack belongs to the store and is not freed here; it may be walked only while the store
    // lock is held, as another thread could add to it. The cast is there because the generic stack
    // functions are called instead of the typed macros.
    const OPENSSL_STACK* pStack = reinterpret_cast<const OPENSSL_STACK*>(
        pAPI->Call<ENUM_OPENSSL_X509_STORE_get0_objects>((STACK_OF(X509_OBJECT)*)nullptr, pStore));
    const int iCount = pStack != nullptr ? pAPI->Call<ENUM_OPENSSL_OPENSSL_sk_num>(0, pStack) : 0;
    for (int i = 0; i < iCount; ++i) {
        X509_OBJECT* pObject =
            static_cast<X509_OBJECT*>(pAPI->Call<ENUM_OPENSSL_OPENSSL_sk_value>((void*)nullptr, pStack, i));
        // A store can hold CRLs as well as certificates; for those the result is null and the
        // entry is passed over.
        X509* pCert =
            pObject != nullptr ? pAPI->Call<ENUM_OPENSSL_X509_OBJECT_get0_X509>((X509*)nullptr, pObject) : nullptr;
        if (pCert != nullptr) {
            // A purpose of -1 asks for no particular use: the call just parses the extensions into
            // the certificate's cache, so its result is not needed.
            pAPI->Call<ENUM_OPENSSL_X509_check_purpose>(0, pCert, -1, 0);
        }
    }
    pAPI->Call<ENUM_OPENSSL_X509_STORE_unlock>(0, pStore);
}

/* The same for a server context: its own certificate and its store's. */
void FillCertCaches(SSL_CTX* pCtx)
{
    COpenSSLAPI* pAPI = API();
    // Borrowed from the context, like the store below, so neither is freed here.
    X509* pLeaf = pAPI->Call<ENUM_OPENSSL_SSL_CTX_get0_certificate>((X509*)nullptr, pCtx);
    if (pLeaf != nullptr) {
        pAPI->Call<ENUM_OPENSSL_X509_check_purpose>(0, pLeaf, -1, 0);
    }
    FillStoreCaches(pAPI->Call<ENUM_OPENSSL_SSL_CTX_get_cert_store>((X509_STORE*)nullptr, pCtx));
}

void CopyName(char* pDst, X509_NAME* pName)
{
    if (pName == nullptr) {
        return;
    }
    // With no buffer given OpenSSL allocates the text, which is why it must go back through the
    // library's own free below.
    char* szLine = API()->Call<ENUM_OPENSSL_X509_NAME_oneline>((char*)nullptr, pName, nullptr, 0);
    if (szLine == nullptr) {
        return;
    }
    // At most 64 bytes, unterminated when the name fills them: the record's format.
    size_t uLen = strlen(szLine);
    memcpy(pDst, szLine, uLen < INTER_CERT_NAME_LEN ? uLen : INTER_CERT_NAME_LEN);
    API()->SSLTrans_CRYPTO_free(szLine);
}

BOOL BreakDownTime(const ASN1_TIME* pTime, INTER_CERT_TIME* pOut)
{
    if (pTime == nullptr) {
        return FALSE;
    }
    // The seconds are UTC, hence gmtime_r, whose year counts from 1900 and whose month counts from
    // 0. The reentrant form is used because handshakes can run on several threads.
    time_t tSeconds = (time_t)ASN1TimeToTime(pTime);
    struct tm stTm;
    if (gmtime_r(&tSeconds, &stTm) == nullptr) {
        return FALSE;
    }
    pOut->iYear = stTm.tm_year + 1900;
    pOut->iMonth = stTm.tm_mon + 1;
    pOut->iDay = stTm.tm_mday;
    pOut->iHour = stTm.tm_hour;
    pOut->iMinute = stTm.tm_min;
    pOut->iSecond = stTm.tm_sec;
    return TRUE;
}

// Carries the directory and the target context through the void pointer of VDL_ListDir to
// LoadCAEntry. Both pointers are borrowed and need to live just as long as the scan.
struct CA_DIR_SCAN {
    const char* szDir;
    SSL_CTX* pCtx;
};

// Adds one directory entry to the context's trusted certificates. It returns 0 for skipped, loaded
// and failed entries alike; a file that cannot be loaded is logged and leaves the last error set.
// The directory must end in a separator, since none is put between it and the name.
int LoadCAEntry(const char* szName, int bDir, void* pUser)
{
    const CA_DIR_SCAN* pScan = static_cast<const CA_DIR_SCAN*>(pUser);
    size_t uDirLen = strlen(pScan->szDir);
    // The sum must stay below the buffer size to leave room for the terminator, which the second
    // memcpy brings along by copying uNameLen + 1 bytes.
    if (bDir || szName == nullptr || uDirLen + strlen(szName) >= COREBASE_CA_PATH_LEN) {
        return 0;
    }
    size_t uNameLen = strlen(szName);
    char szPath[COREBASE_CA_PATH_LEN];
    memcpy(szPath, pScan->szDir, uDirLen);
    memcpy(szPath + uDirLen, szName, uNameLen + 1);
    // The directory is kept with a trailing backslash, which is no separator on Linux.
    if (uDirLen > 0 && szPath[uDirLen - 1] == '\\') {
        szPath[uDirLen - 1] = '/';
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "CSSLTrans::SSLTrans_CTX_Load_CA, szCAName[%s]", szPath);
    if (API()->Call<ENUM_OPENSSL_SSL_CTX_load_verify_locations>(-1, pScan->pCtx, szPath, nullptr) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSSLTrans::SSLTrans_CTX_Load_CA, SSLTrans_CTX_load_verify_locations Failed");
        CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
    }
    return 0;
}

} // namespace

// Paths of the pair in the shared TLS server context, set by the listener that loaded it. Later
// listeners compare their paths with these as text, so two spellings of one file count as
// different and lead to certificates per session.
std::string CSSLTrans::s_strServerCert;
std::string CSSLTrans::s_strServerKey;
// A filled entry owns one reference to its store. The cache is used under the library lock, which
// SetParam or UseOwnVerifyStoreLocked holds.
CSSLTrans::CA_STORE_ENTRY CSSLTrans::s_astCAStore[SSL_TRANS_CA_STORE_CACHE];
// Counts up without a reset; its remainder by the cache size is the entry to fill next.
size_t CSSLTrans::s_uNextCAStore = 0;

// The cast gives null for a null pointer and for another implementation of the interface, so
// SetParam needs a single test for both.
CSSLTrans* CSSLTrans::FromInterface(CSSLTransInterface* pSSLTrans)
{
    return dynamic_cast<CSSLTrans*>(pSSLTrans);
}

/* ---------------------------------------------------------------- client settings */

/* The store of one CA file, kept for the links that name the same file (parsing it per handshake would
 * cost more than the handshake); a changed file makes a new store. Under the SSL library lock. */
X509_STORE* CSSLTrans::CachedVerifyStore(const char* szCAFile)
{
    struct stat stFile;
    // The file is looked at on each call, even when its store is cached, so a CA file that was
    // removed stops working for new sessions.
    if (stat(szCAFile, &stFile) != 0) {
        return nullptr;
    }
    for (CA_STORE_ENTRY& st : s_astCAStore) {
        // Path, modification time and size together identify the contents. A file rewritten with
        // another time or size matches no entry and is parsed again, while its old store waits to
        // be replaced.
        if (st.pStore != nullptr && st.strFile == szCAFile && st.llMTime == (long long)stFile.st_mtime &&
            st.llSize == (long long)stFile.st_size) {
            // The cache keeps its reference: the caller must not free the store and has to take a
            // reference of its own before the library lock is released.
            return st.pStore;
        }
    }
    COpenSSLAPI* pAPI = API();
    X509_STORE* pStore = pAPI->Call<ENUM_OPENSSL_X509_STORE_new>((X509_STORE*)nullptr);
    if (pStore == nullptr ||
        pAPI->Call<ENUM_OPENSSL_X509_STORE_load_locations>(0, pStore, szCAFile, (const char*)nullptr) != 1) {
        if (pStore != nullptr) {
            pAPI->CallVoid<ENUM_OPENSSL_X509_STORE_free>(pStore);
        }
        return nullptr;
    }
    // Done before the store enters the cache, because from then on sessions on several threads may
    // share it.
    FillStoreCaches(pStore);
    // Round robin over a few entries: sessions hold their own references, so a store replaced here
    // lives on while any session still uses it.
    CA_STORE_ENTRY& stSlot = s_astCAStore[s_uNextCAStore++ % SSL_TRANS_CA_STORE_CACHE];
    // Drops the cache's reference and no more. Without this, replacing an entry would leak the
    // store it held.
    if (stSlot.pStore != nullptr) {
        pAPI->CallVoid<ENUM_OPENSSL_X509_STORE_free>(stSlot.pStore);
    }
    stSlot.pStore = pStore;
    stSlot.strFile = szCAFile;
    stSlot.llMTime = (long long)stFile.st_mtime;
    stSlot.llSize = (long long)stFile.st_size;
    return pStore;
}

// Makes m_pSSL verify its peer against this one CA file in place of the context's store. The
// caller must hold the library lock, which protects the cache, and m_pSSL must exist. The argument
// 1 in the control call makes OpenSSL add a reference, so a later eviction from the cache does not
// pull the store away from the session.
BOOL CSSLTrans::UseOwnVerifyStore(const char* szCAFile)
{
    X509_STORE* pStore = CachedVerifyStore(szCAFile);
    // The session takes a reference of its own.
    return pStore != nullptr && API()->SSLTrans_ctrl(m_pSSL, SSL_CTRL_SET_VERIFY_CERT_STORE, 1, pStore, 0) == 1;
}

// For a caller that holds the session lock but not yet the library's. SSLInitClientParam uses the
// plain variant, as SetParam has already taken both.
BOOL CSSLTrans::UseOwnVerifyStoreLocked(const char* szCAFile)
{
    // The session's lock, then the library's: the order of the settings and of the verify callback.
    VDL_Guard guard(GetCoreGlobalCtrl()->CoreMutex(ENUM_CORE_MUTEX_SSL_LIB));
    return guard.IsLocked() && UseOwnVerifyStore(szCAFile);
}

BOOL CSSLTrans::SSLInitClientParam(const INTER_SSL_PARAM* pSSLParam)
{
    // Sets up one dialling session in one of three ways. Callback mode hands the decision to
    // VeritifyCallback, two-way mode also loads the client's certificate and key, and with no mode
    // the server is checked if a CA file is given. Everything is checked before use, but a failure
    // in a later step does not undo what earlier steps put into the session.
    if (m_bServer) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pSSLParam == nullptr || m_pSSL == nullptr || m_pSelfCtx == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLInitClientParam, Invalid Param, pSSLParam[0x%X], m_pSSL[0x%X]",
                          PTR_TEXT(this), PTR_TEXT(pSSLParam), PTR_TEXT(m_pSSL));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    COpenSSLAPI* pAPI = API();
    INTER_SSL_CTX_INFO* pInfo = &s_astCtx[ENUM_SSL_CTX_CLIENT];
    const BYTE byMode = pSSLParam->byVerifyMode;
    // The CA file is optional here. Without one the session verifies against the client context's
    // store, and the callback hears of the outcome either way.
    if (byMode == INTER_SSL_VERIFY_CALLBACK) {
        if (!IsEmpty(pSSLParam->pCACertificateFile) && !UseOwnVerifyStore(pSSLParam->pCACertificateFile)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLInitClientParam, m_fnCTXLoadVerifyLocations Failed", PTR_TEXT(this));
            CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
            return FALSE;
        }
        pAPI->CallVoid<ENUM_OPENSSL_SSL_set_verify>(m_pSSL, SSL_VERIFY_PEER, VeritifyCallback);
        // Limits how long a chain may be: one intermediate CA between the server's certificate and
        // the trusted one is accepted, a second one is not.
        pAPI->CallVoid<ENUM_OPENSSL_SSL_set_verify_depth>(m_pSSL, 1);
        return TRUE;
    }
    if (byMode != INTER_SSL_VERIFY_TWO_WAY) {
        // A CA given with no mode still checks the server: a dialling link never trusts blindly what it
        // was told how to check.
        if (byMode == INTER_SSL_VERIFY_NONE && !IsEmpty(pSSLParam->pCACertificateFile)) {
            if (!UseOwnVerifyStore(pSSLParam->pCACertificateFile)) {
                CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
                return FALSE;
            }
            pAPI->CallVoid<ENUM_OPENSSL_SSL_set_verify>(m_pSSL, SSL_VERIFY_PEER, nullptr);
        }
        // Reached with or without the check above. With no CA file, or in a mode handled nowhere
        // here, the session's verification settings stay as they were.
        return TRUE;
    }
    // Both file types are translated before any file is opened, so a bad type is reported as a
    // parameter error and not as a certificate error.
    const int iCertType = FileTypeOf(pSSLParam->byCertificateFileType);
    const int iKeyType = FileTypeOf(pSSLParam->byPrivateKeyFileType);
    if (iCertType < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLInitClientParam, Invalid byCertificateFileType[%d], m_pSSL[0x%X]",
                          PTR_TEXT(this), pSSLParam->byCertificateFileType, PTR_TEXT(m_pSSL));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (iKeyType < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLInitClientParam, byPrivateKeyFileType[%d], m_pSSL[0x%X]", PTR_TEXT(this),
                          pSSLParam->byPrivateKeyFileType, PTR_TEXT(m_pSSL));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // A CA file given here wins. Otherwise the session relies on the client context's store, which
    // is acceptable only once SSLTrans_CTX_Load_CA has scanned the CA directory; with neither
    // there would be nothing to check the server against.
    if (!IsEmpty(pSSLParam->pCACertificateFile)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSLInitClientParam, pCACertificateFile[%s]",
                          PTR_TEXT(this), pSSLParam->pCACertificateFile);
        if (!UseOwnVerifyStore(pSSLParam->pCACertificateFile)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLInitClientParam, m_fnCTXLoadVerifyLocations Failed", PTR_TEXT(this));
            CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
            return FALSE;
        }
    } else if (!pInfo->bCertLoaded.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLInitClientParam, Invalid pCACertificateFile[0x%X]",
                          PTR_TEXT(this), PTR_TEXT(pSSLParam->pCACertificateFile));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (IsEmpty(pSSLParam->pUserCertificateFile) || IsEmpty(pSSLParam->pUserPrivateKeyFile)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLInitClientParam, pUserCertificateFile[0x%X], pUserPrivateKeyFile[0x%X], "
                          "m_pSSL[0x%X]",
                          PTR_TEXT(this), PTR_TEXT(pSSLParam->pUserCertificateFile),
                          PTR_TEXT(pSSLParam->pUserPrivateKeyFile), PTR_TEXT(m_pSSL));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Indexed by iFailed, so the order must match the three calls below: 0 certificate, 1 key, 2
    // comparison of the two.
    static const char* const s_aszStep[] = {"SSLTrans_use_certificate_file", "SSLTrans_use_PrivateKey_file",
                                            "SSLTrans_check_private_key"};
    int iFailed = -1;
    // The chain stops at the first failure. The comparison comes last because it needs both halves
    // in the session; it catches a key that is readable but belongs to another certificate.
    if (pAPI->Call<ENUM_OPENSSL_SSL_use_certificate_file>(-1, m_pSSL, pSSLParam->pUserCertificateFile, iCertType) <=
        0) {
        iFailed = 0;
    } else if (pAPI->Call<ENUM_OPENSSL_SSL_use_PrivateKey_file>(-1, m_pSSL, pSSLParam->pUserPrivateKeyFile, iKeyType) <=
               0) {
        iFailed = 1;
    } else if (pAPI->Call<ENUM_OPENSSL_SSL_check_private_key>(0, m_pSSL) == 0) {
        iFailed = 2;
    }
    if (iFailed >= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLInitClientParam, %s Failed, m_pSSL[0x%X]",
                          PTR_TEXT(this), s_aszStep[iFailed], PTR_TEXT(m_pSSL));
        CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
        return FALSE;
    }
    pAPI->SSLTrans_CTX_ctrl(m_pSelfCtx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr, 0);
    // With no callback, OpenSSL's own chain result decides: a server certificate that does not
    // lead to a trusted CA ends the handshake.
    pAPI->CallVoid<ENUM_OPENSSL_SSL_set_verify>(m_pSSL, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    pAPI->CallVoid<ENUM_OPENSSL_SSL_set_verify_depth>(m_pSSL, 1);
    return TRUE;
}

// Names the host the peer's certificate must be issued for. It takes the session lock itself and
// needs an existing session, so it comes after the session is created and before its handshake.
// The name has an effect only where peer verification is switched on.
BOOL CSSLTrans::SetVerifyHost(const char* szHostName)
{
    VDL_Guard guard(&m_csSession);
    if (m_pSSL == nullptr || IsEmpty(szHostName)) {
        return FALSE;
    }
    COpenSSLAPI* pAPI = API();
    if (pAPI->Call<ENUM_OPENSSL_SSL_set1_host>(0, m_pSSL, szHostName) != 1) {
        return FALSE;
    }
    // Stored after OpenSSL has accepted the name, so the field never holds one that was refused.
    m_strVerifyHost = szHostName;
    return TRUE;
}

/* ---------------------------------------------------------------- server settings */

BOOL CSSLTrans::SSLInitTLSServerParam(const INTER_SSL_PARAM* pSSLParam)
{
    // Prepares a TLS listener, not a session: m_pSSL is not used. Work goes to three places: the
    // CA file into the store cache, the first listener's certificate into the shared context, and
    // this listener's mode, CA path and possibly its own certificate paths into the object, from
    // where its sessions take them.
    if (!m_bServer) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLInitTLSServerParam, m_bServer == FALSE");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pSSLParam == nullptr || m_pSelfCtx == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLInitTLSServerParam, Invalid Param, pSSLParam[%d]",
                          PTR_TEXT(pSSLParam));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Refused before anything is stored, so m_iServerVerifyMode holds no value above
    // INTER_SSL_VERIFY_TWO_WAY from this call.
    if (pSSLParam->byVerifyMode > INTER_SSL_VERIFY_TWO_WAY) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLInitTLSServerParam, Invalid byVerifyMode[%d]",
                          pSSLParam->byVerifyMode);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    const int iCertType = FileTypeOf(pSSLParam->byCertificateFileType);
    const int iKeyType = FileTypeOf(pSSLParam->byPrivateKeyFileType);
    if (iCertType < 0 || iKeyType < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          iCertType < 0 ? "CSSLTrans::SSLInitTLSServerParam, Invalid byCertificateFileType[%d]"
                                        : "CSSLTrans::SSLInitTLSServerParam, Invalid byPrivateKeyFileType[%d]",
                          iCertType < 0 ? pSSLParam->byCertificateFileType : pSSLParam->byPrivateKeyFileType);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (IsEmpty(pSSLParam->pUserCertificateFile) || IsEmpty(pSSLParam->pUserPrivateKeyFile)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSSLTrans::SSLInitTLSServerParam, pUserCertificateFile[0x%X], pUserPrivateKeyFile[0x%X]",
                          PTR_TEXT(pSSLParam->pUserCertificateFile), PTR_TEXT(pSSLParam->pUserPrivateKeyFile));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    COpenSSLAPI* pAPI = API();
    INTER_SSL_CTX_INFO* pInfo = &s_astCtx[ENUM_SSL_CTX_TLS_SERVER];
    const BOOL bTwoWay = pSSLParam->byVerifyMode == INTER_SSL_VERIFY_TWO_WAY;
    if (bTwoWay) {
        if (IsEmpty(pSSLParam->pCACertificateFile)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLInitTLSServerParam, Invalid pCACertificateFile[0x%X]",
                              PTR_TEXT(pSSLParam->pCACertificateFile));
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        // Devices are verified against this listener's CA only: its sessions get the file's own store
        // (SSLTrans_new); the shared context's store verifies no device.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CSSLTrans::SSLInitTLSServerParam, pCACertificateFile[%s]",
                          pSSLParam->pCACertificateFile);
        // Only the null test matters here. Loading now reports a bad CA file to whoever configures
        // the listener instead of at the first connection, and leaves the parsed store ready for
        // the sessions.
        if (CachedVerifyStore(pSSLParam->pCACertificateFile) == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CSSLTrans::SSLInitTLSServerParam, SSLTrans_CTX_load_verify_locations Failed");
            CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
            return FALSE;
        }
        if (pAPI->Call<ENUM_OPENSSL_SSL_CTX_set_default_verify_paths>(0, m_pSelfCtx) != 1) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CSSLTrans::SSLInitTLSServerParam, SSLTrans_CTX_set_default_verify_paths Failed");
            CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
            return FALSE;
        }
        pAPI->SSLTrans_CTX_ctrl(m_pSelfCtx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr, 0);
    }
    // Kept for the sessions. Outside two-way mode the CA path is emptied, so an object configured
    // a second time does not go on using an earlier CA.
    m_iServerVerifyMode = pSSLParam->byVerifyMode;
    m_strOwnCA = bTwoWay ? pSSLParam->pCACertificateFile : "";
    // The first listener to succeed fills the context. Say A brings a.pem and a.key: they are
    // loaded. B with the same two paths then has nothing to load, while C with c.pem keeps its
    // paths in the object and leaves the context untouched.
    if (!pInfo->bCertLoaded.load()) {
        if (pAPI->Call<ENUM_OPENSSL_SSL_CTX_use_certificate_file>(-1, m_pSelfCtx, pSSLParam->pUserCertificateFile,
                                                                  iCertType) <= 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CSSLTrans::SSLInitTLSServerParam, SSLTrans_use_certificate_file Failed");
            CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
            return FALSE;
        }
        if (pAPI->Call<ENUM_OPENSSL_SSL_CTX_use_PrivateKey_file>(-1, m_pSelfCtx, pSSLParam->pUserPrivateKeyFile,
                                                                 iKeyType) <= 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CSSLTrans::SSLInitTLSServerParam, SSLTrans_use_PrivateKey_file Failed");
            CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
            return FALSE;
        }
        // A certificate and key that do not belong together are caught here, before the context is
        // marked as loaded.
        if (pAPI->Call<ENUM_OPENSSL_SSL_CTX_check_private_key>(0, m_pSelfCtx) == 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CSSLTrans::SSLInitTLSServerParam, SSLTrans_check_private_key Failed");
            CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
            return FALSE;
        }
        // Only the paths are logged: the key file's content never is.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "CSSLTrans::SSLInitTLSServerParam, byVerifyMode[%d], pUserCertificateFile[%s], "
                          "pUserPrivateKeyFile[%s]",
                          pSSLParam->byVerifyMode, pSSLParam->pUserCertificateFile, pSSLParam->pUserPrivateKeyFile);
        // The cipher list is a property of the shared context, so it is chosen along with the
        // certificate by the listener that loads it.
        if (m_bGM) {
            if (pAPI->SSLTrans_CTX_set_cipher_list(m_pSelfCtx, "ECC-SM4-SM3", 0) == 1) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                                  "CSSLTrans::SSLInitTLSServerParam, SSLTrans_CTX_set_cipher_list GM SUCC");
            } else {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "CSSLTrans::SSLInitTLSServerParam, SSLTrans_CTX_set_cipher_list GM Failed");
                CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            }
        }
        // Must precede the flag below: once that is set, later listeners count on a context whose
        // certificates are ready to be shared.
        FillCertCaches(m_pSelfCtx);
        s_strServerCert = pSSLParam->pUserCertificateFile;
        s_strServerKey = pSSLParam->pUserPrivateKeyFile;
        // Set as the last step. Any failure above returns with the flag still down, so the next
        // listener loads its files again instead of relying on a half-filled context.
        pInfo->bCertLoaded.store(TRUE);
    } else if (s_strServerCert != pSSLParam->pUserCertificateFile || s_strServerKey != pSSLParam->pUserPrivateKeyFile) {
        // Another listener's certificate is in the context: this one's sessions carry their own.
        m_strOwnCert = pSSLParam->pUserCertificateFile;
        // The file types travel with the paths, because the files are to be read again for the
        // sessions, long after pSSLParam is gone.
        m_strOwnKey = pSSLParam->pUserPrivateKeyFile;
        m_iOwnCertType = iCertType;
        m_iOwnKeyType = iKeyType;
    }
    // The context's own mode stays "ask nothing"; each session sets this object's mode (SSLTrans_new).
    return TRUE;
}

BOOL CSSLTrans::SSLInitDTLSServerParam(const INTER_SSL_PARAM* pSSLParam)
{
    // Unlike the TLS variant, this one keeps nothing in the object: verify mode, CA, certificate
    // and key all go into the shared DTLS server context. A later call therefore replaces
    // certificate, key and mode for the DTLS sessions created after it, whichever listener they
    // belong to.
    if (!m_bServer) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLInitDTLSServerParam, m_bServer is False",
                          PTR_TEXT(this));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pSSLParam == nullptr || m_pSelfCtx == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLInitDTLSServerParam, Invalid Param, pSSLParam[0x%X], m_pSSL[0x%X]",
                          PTR_TEXT(this), PTR_TEXT(pSSLParam), PTR_TEXT(m_pSSL));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pSSLParam->byVerifyMode > INTER_SSL_VERIFY_TWO_WAY) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLInitDTLSServerParam, Invalid byVerifyMode[%d]",
                          PTR_TEXT(this), pSSLParam->byVerifyMode);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    const int iCertType = FileTypeOf(pSSLParam->byCertificateFileType);
    const int iKeyType = FileTypeOf(pSSLParam->byPrivateKeyFileType);
    if (iCertType < 0 || iKeyType < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          iCertType < 0 ? "[0x%X]CSSLTrans::SSLInitDTLSServerParam, Invalid byCertificateFileType[%d]"
                                        : "[0x%X]CSSLTrans::SSLInitDTLSServerParam, Invalid byPrivateKeyFileType[%d]",
                          PTR_TEXT(this),
                          iCertType < 0 ? pSSLParam->byCertificateFileType : pSSLParam->byPrivateKeyFileType);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (IsEmpty(pSSLParam->pUserCertificateFile) || IsEmpty(pSSLParam->pUserPrivateKeyFile)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLInitDTLSServerParam, Invalid pUserCertificateFile[0x%X], "
                          "pUserPrivateKeyFile[0x%X]",
                          PTR_TEXT(this), PTR_TEXT(pSSLParam->pUserCertificateFile),
                          PTR_TEXT(pSSLParam->pUserPrivateKeyFile));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    COpenSSLAPI* pAPI = API();
    INTER_SSL_CTX_INFO* pInfo = &s_astCtx[ENUM_SSL_CTX_DTLS_SERVER];
    if (pSSLParam->byVerifyMode == INTER_SSL_VERIFY_TWO_WAY) {
        pAPI->CallVoid<ENUM_OPENSSL_SSL_CTX_set_verify>(m_pSelfCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                                                        nullptr);
        // The flag has another meaning here than in the TLS context: it says that a CA was loaded,
        // while certificate and key are read on each call. So the first two-way call must name a
        // CA file, and later ones may leave it out.
        if (!pInfo->bCertLoaded.load()) {
            if (IsEmpty(pSSLParam->pCACertificateFile)) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[0x%X]CSSLTrans::SSLInitDTLSServerParam, Invalid pCACertificateFile[0x%X]",
                                  PTR_TEXT(this), PTR_TEXT(pSSLParam->pCACertificateFile));
                CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
                return FALSE;
            }
            CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSLInitDTLSServerParam, pCACertificateFile[%s]",
                              PTR_TEXT(this), pSSLParam->pCACertificateFile);
            if (pAPI->Call<ENUM_OPENSSL_SSL_CTX_load_verify_locations>(-1, m_pSelfCtx, pSSLParam->pCACertificateFile,
                                                                       nullptr) != 1 ||
                pAPI->Call<ENUM_OPENSSL_SSL_CTX_set_default_verify_paths>(0, m_pSelfCtx) != 1) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[0x%X]CSSLTrans::SSLInitDTLSServerParam, m_fnCTXLoadVerifyLocations Failed",
                                  PTR_TEXT(this));
                CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
                return FALSE;
            }
            pAPI->SSLTrans_CTX_ctrl(m_pSelfCtx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr, 0);
            pInfo->bCertLoaded.store(TRUE);
        }
    } else {
        // Set explicitly, since an earlier two-way call may have left the context asking for
        // certificates.
        pAPI->CallVoid<ENUM_OPENSSL_SSL_CTX_set_verify>(m_pSelfCtx, SSL_VERIFY_NONE, nullptr);
    }
    // Holds the name of the first step that failed and doubles as the failure flag; null after the
    // chain means that all three succeeded.
    const char* szFailed = nullptr;
    if (pAPI->Call<ENUM_OPENSSL_SSL_CTX_use_certificate_file>(-1, m_pSelfCtx, pSSLParam->pUserCertificateFile,
                                                              iCertType) <= 0) {
        szFailed = "m_fnUseCertificateFile";
    } else if (pAPI->Call<ENUM_OPENSSL_SSL_CTX_use_PrivateKey_file>(-1, m_pSelfCtx, pSSLParam->pUserPrivateKeyFile,
                                                                    iKeyType) <= 0) {
        szFailed = "m_fnUsePrivateKeyFile";
    } else if (pAPI->Call<ENUM_OPENSSL_SSL_CTX_check_private_key>(0, m_pSelfCtx) == 0) {
        szFailed = "m_fnCheckPrivateKey";
    }
    if (szFailed != nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLInitDTLSServerParam, %s Failed", PTR_TEXT(this),
                          szFailed);
        CoreBase_SetLastError(NET_LUM_CERT_KEY_ERROR);
        return FALSE;
    }
    // Repeated on each call because the certificate has just been replaced and the new one's cache
    // is still empty.
    FillCertCaches(m_pSelfCtx);
    return TRUE;
}

/* ---------------------------------------------------------------- CA directory */

BOOL CSSLTrans::SSLTrans_CTX_Load_CA()
{
    // Fills the client context from the configured directory, once. It takes no lock of its own;
    // SSLTrans_CXT_RefreshCA calls it with the library lock held. Sessions without a CA file of
    // their own verify against what is loaded here.
    INTER_SSL_CTX_INFO* pInfo = &s_astCtx[ENUM_SSL_CTX_CLIENT];
    SSL_CTX* pCtx = pInfo->pCtx.load();
    // Makes repeated calls cheap: the directory is read again only after SSLTrans_CXT_RefreshCA
    // has lowered the flag.
    if (pInfo->bCertLoaded.load()) {
        return TRUE;
    }
    if (pCtx == nullptr || !IsLoadCAEnabled()) {
        return FALSE;
    }
    char szDir[COREBASE_CA_PATH_LEN] = {0};
    if (!GetCAPath(szDir, sizeof(szDir))) {
        CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "CSSLTrans::SSLTrans_CTX_Load_CA, GetCAPath Failed");
        CoreBase_SetLastError(NET_LUM_NO_CA_PATH_ERROR);
        return FALSE;
    }
    CA_DIR_SCAN stScan = {szDir, pCtx};
    VDL_ListDir(szDir, LoadCAEntry, &stScan);
    // Records that the scan took place, not that each file was good: LoadCAEntry reports its
    // failures through the log and the last error.
    pInfo->bCertLoaded.store(TRUE);
    return TRUE;
}

BOOL CSSLTrans::SSLTrans_CXT_RefreshCA()
{
    // Settled on the loaded library: with today's libraries the legacy initialisation never runs.
    if (!IsSSLLibLoaded()) {
        CoreBase_SetLastError(NET_LUM_SSL_NOT_LOAD_ERROR);
        return FALSE;
    }
    // Held over both the exchange of the store and the new scan, so that settings applied by
    // SetParam cannot fall between the two and see a half-loaded store.
    VDL_Guard guard(GetCoreGlobalCtrl()->CoreMutex(ENUM_CORE_MUTEX_SSL_LIB));
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLTrans_CXT_RefreshCA, SSLLibLock Failed");
        return FALSE;
    }
    INTER_SSL_CTX_INFO* pInfo = &s_astCtx[ENUM_SSL_CTX_CLIENT];
    SSL_CTX* pCtx = pInfo->pCtx.load();
    // An unloaded context needs no new store, as the scan below fills the present one. Otherwise
    // an empty store takes its place, since adding files to the old one would keep certificates
    // that have been removed from the directory.
    if (pCtx != nullptr && pInfo->bCertLoaded.load()) {
        COpenSSLAPI* pAPI = API();
        X509_STORE* pStore = pAPI->Call<ENUM_OPENSSL_X509_STORE_new>((X509_STORE*)nullptr);
        if (pStore != nullptr) {
            // The context takes over the reference to the new store and releases its old one, so
            // neither is freed here.
            pAPI->CallVoid<ENUM_OPENSSL_SSL_CTX_set_cert_store>(pCtx, pStore);
        }
        // Without this the call below would return at once and leave the new store empty.
        pInfo->bCertLoaded.store(FALSE);
    }
    return SSLTrans_CTX_Load_CA();
}

// Called by OpenSSL during the handshake for certificates of the peer's chain, with its own
// verdict in iPreverifyOk. It collects names and validity times, lets the application decide if it
// registered a callback, and returns 1 to go on or 0 to reject. This runs inside a handshake, so
// the session lock comes before the library lock taken below.
int CSSLTrans::VeritifyCallback(int iPreverifyOk, X509_STORE_CTX* pStoreCtx)
{
    COpenSSLAPI* pAPI = API();
    X509* pCert = pAPI->Call<ENUM_OPENSSL_X509_STORE_CTX_get_current_cert>((X509*)nullptr, pStoreCtx);
    INTER_CERT_VERIFY_INFO stInfo;
    // CopyName writes no terminator, so a name shorter than its field ends properly only because
    // the record is zeroed first.
    memset(&stInfo, 0, sizeof(stInfo));
    if (pCert == nullptr) {
        return 0;
    }
    CopyName(stInfo.szSubject, pAPI->Call<ENUM_OPENSSL_X509_get_subject_name>((X509_NAME*)nullptr, pCert));
    CopyName(stInfo.szIssuer, pAPI->Call<ENUM_OPENSSL_X509_get_issuer_name>((X509_NAME*)nullptr, pCert));
    const ASN1_TIME* pBefore = pAPI->Call<ENUM_OPENSSL_X509_getm_notBefore>((ASN1_TIME*)nullptr, pCert);
    const ASN1_TIME* pAfter = pAPI->Call<ENUM_OPENSSL_X509_getm_notAfter>((ASN1_TIME*)nullptr, pCert);
    // A certificate whose times cannot be broken down is rejected here, even if OpenSSL had
    // accepted it and without asking the application.
    if (!BreakDownTime(pBefore, &stInfo.struNotBefore) || !BreakDownTime(pAfter, &stInfo.struNotAfter)) {
        return 0;
    }
    int iResult = iPreverifyOk;
    // Stays held while the application's callback runs. That callback must not wait for another
    // thread that needs the library lock, or both would stand still.
    VDL_Guard guard(GetCoreGlobalCtrl()->CoreMutex(ENUM_CORE_MUTEX_SSL_LIB));
    if (!guard.IsLocked()) {
        // Without the lock the configuration is not read, and OpenSSL's own verdict stands.
        return iPreverifyOk;
    }
    COREBASE_CA_PATH_CFG stCfg;
    memset(&stCfg, 0, sizeof(stCfg));
    if (GetCoreGlobalCtrl()->GetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_CA_PATH, &stCfg) && stCfg.fnVerifyCB != nullptr) {
        INTER_CERT_VERIFY_CB fnCallBack = reinterpret_cast<INTER_CERT_VERIFY_CB>(stCfg.fnVerifyCB);
        // The application has the last word in both directions. With iPreverifyOk at 0 and a
        // return of 5 the result is 1 and the certificate passes; a return of 0 rejects one that
        // OpenSSL had accepted. Other values are folded to 1 because OpenSSL expects 0 or 1.
        iResult = fnCallBack(iPreverifyOk, &stInfo, stCfg.pVerifyUser) != 0 ? 1 : 0;
    }
    return iResult;
}

/* ---------------------------------------------------------------- context slots */

int CSSLTrans::SSLTrans_CTX_use_certificate_file(const char* szFile, int iType)
{
    if (szFile != nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[0x%X]SSLTrans_CTX_use_certificate_file, pFile[0x%X], iType[%d]",
                          PTR_TEXT(this), PTR_TEXT(szFile), iType);
    }
    // This slot and those below act on the shared context, so a change reaches later sessions of
    // other objects of the same kind. An object without a context answers -1 and nothing is
    // called.
    return m_pSelfCtx == nullptr
               ? -1
               : API()->Call<ENUM_OPENSSL_SSL_CTX_use_certificate_file>(-1, m_pSelfCtx, szFile, iType);
}

// Loads the key into the shared context without going through SetParam, and so without the library
// lock or any change to bCertLoaded. The certificate is normally loaded first, then the key, then
// the two are compared.
int CSSLTrans::SSLTrans_CTX_use_PrivateKey_file(const char* szFile, int iType)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[0x%X]SSLTrans_CTX_use_PrivateKey_file, pFile[0x%X], iType[%d]",
                      PTR_TEXT(this), PTR_TEXT(szFile), iType);
    return m_pSelfCtx == nullptr ? -1
                                 : API()->Call<ENUM_OPENSSL_SSL_CTX_use_PrivateKey_file>(-1, m_pSelfCtx, szFile, iType);
}

int CSSLTrans::SSLTrans_CTX_check_private_key()
{
    return m_pSelfCtx == nullptr ? -1 : API()->Call<ENUM_OPENSSL_SSL_CTX_check_private_key>(-1, m_pSelfCtx);
}

// Changes the default that new sessions copy; sessions that already exist keep their mode and
// callback.
void CSSLTrans::SSLTrans_CTX_set_verify(int iMode, SSLTRANS_VERIFY_CB fnCallBack)
{
    if (m_pSelfCtx != nullptr) {
        API()->CallVoid<ENUM_OPENSSL_SSL_CTX_set_verify>(m_pSelfCtx, iMode, fnCallBack);
    }
}

int CSSLTrans::SSLTrans_CTX_load_verify_locations(const char* szCAFile)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[0x%X]SSLTrans_CTX_load_verify_locations, pPath[%s]", PTR_TEXT(this),
                      szCAFile != nullptr ? szCAFile : "");
    return m_pSelfCtx == nullptr
               ? -1
               : API()->Call<ENUM_OPENSSL_SSL_CTX_load_verify_locations>(-1, m_pSelfCtx, szCAFile, nullptr);
}

// A result of -1 also stands for an object without a context, so it does not by itself say that
// OpenSSL refused the command.
long CSSLTrans::SSLTrans_CTX_ctrl(DWORD dwCmd, DWORD dwArg, void* pArg)
{
    CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "[0x%X]CSSLTrans::SSLTrans_CTX_ctrl, cmd[%d]", PTR_TEXT(this), (int)dwCmd);
    return m_pSelfCtx == nullptr ? -1L : API()->SSLTrans_CTX_ctrl(m_pSelfCtx, (int)dwCmd, (long)dwArg, pArg, -1L);
}

int CSSLTrans::SSLTrans_CTX_set_cipher_list(const char* szList)
{
    CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "[0x%X]CSSLTrans::SSLTrans_CTX_set_cipher_list", PTR_TEXT(this));
    if (m_pSelfCtx == nullptr) {
        return 0;
    }
    COpenSSLAPI* pAPI = API();
    int iRet = pAPI->SSLTrans_CTX_set_cipher_list(m_pSelfCtx, szList, 0);
    // Makes the server's order of ciphers count instead of the client's, which gives the order in
    // szList its meaning. It is set even if the list was refused; the return value tells about the
    // list alone.
    pAPI->SSLTrans_CTX_ctrl(m_pSelfCtx, OPENSSL_CTRL_OPTIONS, (long)SSL_OP_CIPHER_SERVER_PREFERENCE, nullptr, 0);
    return iRet;
}

int CSSLTrans::SSLTrans_CTX_set_dhparam(void* /*pParam*/)
{
    return 0;
}

int CSSLTrans::SSLTrans_CTX_set_ecdhparam()
{
    CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "[0x%X]CSSLTrans::SSLTrans_CTX_set_ecdhparam", PTR_TEXT(this));
    if (m_pSelfCtx == nullptr) {
        return 1;
    }
    COpenSSLAPI* pAPI = API();
    // The way options are set depends on the library in use. On the newer branch the option mask
    // is 0, which adds no option; the older branch goes through control commands instead. Both end
    // in 1, as does an object without a context.
    if (pAPI->GetVersionNum() >= OPENSSL_VERSION_1_1_1A) {
        pAPI->SSLTrans_CTX_set_options(m_pSelfCtx, 0, 0);
    } else {
        pAPI->SSLTrans_CTX_ctrl(m_pSelfCtx, OPENSSL_CTRL_OPTIONS, 0, nullptr, 0);
        pAPI->SSLTrans_CTX_ctrl(m_pSelfCtx, 94, 1, nullptr, 0);
    }
    return 1;
}

// First half of the DTLS cookie exchange: the callback makes the cookie a client has to send back
// before the server commits resources to it. It is useful only together with the verify callback
// below, which must recognise the same cookies.
void CSSLTrans::SSLTrans_CTX_set_cookie_generate_cb(SSLTRANS_COOKIE_GENERATE_CB fnCallBack)
{
    if (m_pSelfCtx != nullptr) {
        API()->CallVoid<ENUM_OPENSSL_SSL_CTX_set_cookie_generate_cb>(m_pSelfCtx, fnCallBack);
    }
}

// Second half of the exchange: decides whether a returned cookie is one the generate callback
// made. Like its partner it is set on the shared context and counts for its other sessions too.
void CSSLTrans::SSLTrans_CTX_set_cookie_verify_cb(SSLTRANS_COOKIE_VERIFY_CB fnCallBack)
{
    if (m_pSelfCtx != nullptr) {
        API()->CallVoid<ENUM_OPENSSL_SSL_CTX_set_cookie_verify_cb>(m_pSelfCtx, fnCallBack);
    }
}

} // namespace Marlo

/* ---------------------------------------------------------------- flat functions */

using Marlo::CSSLTrans;

namespace {

// The common path of both flat functions. It checks the object and the record, takes the two locks
// and calls the method for client, TLS server or DTLS server. szName only marks the log lines.
// Both locks are released on return, the library's first, as the guards are destroyed in reverse
// order.
BOOL SetParam(const char* szName, Marlo::CSSLTransInterface* pSSLTrans, INTER_SSL_PARAM* pSSLParam, DWORD dwDataLen,
              BOOL bServer)
{
    CSSLTrans* pTrans = CSSLTrans::FromInterface(pSSLTrans);
    if (pTrans == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, pSSLTrans == NULL", szName);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // The size must match exactly, not just suffice: a caller built with another layout of the
    // record is refused before a field is read.
    if (pSSLParam == nullptr || dwDataLen != sizeof(INTER_SSL_PARAM)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Invalid Param, pSSLParam[0x%X], dwDataLen[%d], pSSLTrans[0x%X]",
                          szName, PTR_TEXT(pSSLParam), (int)dwDataLen, PTR_TEXT(pTrans));
        if (!bServer) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        }
        return FALSE;
    }
    // The session's lock first, then the library's: the verify callback takes them in this order.
    VDL_Guard session(pTrans->GetSessionLock());
    // The SSLInit methods do not lock by themselves. They rely on this guard for the store cache,
    // the static server paths and the shared contexts, so they should be entered through here.
    VDL_Guard guard(GetCoreGlobalCtrl()->CoreMutex(Marlo::ENUM_CORE_MUTEX_SSL_LIB));
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, SSLLibLock Failed, syserror[%d], pSSLTrans[0x%X]", szName,
                          CoreBase_GetSysLastError(), PTR_TEXT(pTrans));
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    BOOL bRet;
    if (!bServer) {
        bRet = pTrans->SSLInitClientParam(pSSLParam);
    } else {
        // The object's own kind selects the method, not the record, so a caller uses the same
        // function for TLS and DTLS listeners.
        bRet = pTrans->IsDTLS() ? pTrans->SSLInitDTLSServerParam(pSSLParam) : pTrans->SSLInitTLSServerParam(pSSLParam);
        if (!bRet) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "Interim_SetSSLServerParam, SSLInitTLSServerParam Failed, pSSLTrans[0x%X]",
                              PTR_TEXT(pTrans));
        }
    }
    return bRet;
}

} // namespace

// Needs an object whose session already exists, because the client settings are written into that
// session. It should be called before the handshake, which is when they are used.
BOOL Interim_SetSSLClientParam(Marlo::CSSLTransInterface* pSSLTrans, INTER_SSL_PARAM* pSSLParam, DWORD dwDataLen)
{
    return SetParam("Interim_SetSSLClientParam", pSSLTrans, pSSLParam, dwDataLen, FALSE);
}

// Needs no session: the settings go into the shared context or wait in the object, so a listener
// is configured before it accepts its first connection.
BOOL Interim_SetSSLServerParam(Marlo::CSSLTransInterface* pSSLTrans, INTER_SSL_PARAM* pSSLParam, DWORD dwDataLen)
{
    return SetParam("Interim_SetSSLServerParam", pSSLTrans, pSSLParam, dwDataLen, TRUE);
}
