/* The OpenSSL function table: lookup by name, version detection, the required check, the version
 * line and the call wrappers.
 *
 * Entries are written once, under the TLS layer's library lock, before the library counts as loaded;
 * they are atomic because the log-file header may read the version entries while a load runs. */
#include "OpenSSLAPI.h"

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"
#include "VDL.h"

#include <cstdio>
#include <cstring>

namespace Marlo {

namespace {

// One row of the table: the symbol to look up, which of the two libraries exports it, and whether
// CheckRequiredAPI insists on it.
struct OPENSSL_ENTRY_DESC {
    const char* szName;
    int iLib;
    BOOL bRequired;
};

// Both forms turn the entry's name into the string to look up, so an entry must be spelled exactly
// as the library exports it. The typed form drops its type, which a lookup has no use for.
#define OPENSSL_DESC_F(name, lib, req) {#name, lib, req},
#define OPENSSL_DESC_T(name, lib, req, type) {#name, lib, req},
// Rows are indexed by the ENUM_OPENSSL_ values, so the order of OPENSSL_ENTRY_LIST and the order
// of the enum must stay the same.
const OPENSSL_ENTRY_DESC g_astEntry[ENUM_OPENSSL_ENTRY_COUNT] = {OPENSSL_ENTRY_LIST(OPENSSL_DESC_F, OPENSSL_DESC_T)};
#undef OPENSSL_DESC_F
#undef OPENSSL_DESC_T

/* Names today's libraries export in place of an older name, with the same signature. */
const struct {
    // The slot to fill. The library to search comes from that slot's own row in g_astEntry.
    int iEntry;
    const char* szName;
} g_astAlias[] = {
    {ENUM_OPENSSL_SSLeay_version, "OpenSSL_version"},
    {ENUM_OPENSSL_SSLv23_method, "TLS_method"},
    {ENUM_OPENSSL_SSLv23_client_method, "TLS_client_method"},
    {ENUM_OPENSSL_SSLv23_server_method, "TLS_server_method"},
    {ENUM_OPENSSL_EVP_CIPHER_get_block_size, "EVP_CIPHER_block_size"},
    {ENUM_OPENSSL_SSL_get1_peer_certificate, "SSL_get_peer_certificate"},
};

/* Entries whose work today's libraries do through another function with other arguments. */
int AdapterOf(int iEntry)
{
    // These pairs must match the fallbacks in SSLTrans_library_init, SSLTrans_add_all_ciphers and
    // SSLTrans_add_all_digests, because IsLoaded reports an entry as present on the strength of
    // its adapter.
    switch (iEntry) {
    case ENUM_OPENSSL_SSL_library_init:
        return ENUM_OPENSSL_OPENSSL_init_ssl;
    case ENUM_OPENSSL_OpenSSL_add_all_ciphers:
    case ENUM_OPENSSL_OpenSSL_add_all_digests:
        return ENUM_OPENSSL_OPENSSL_init_crypto;
    default:
        return -1;
    }
}

/* The order of the required check: table order, except that the two BIO getters follow BIO_new_dgram
 * and ECDH_compute_key follows i2d_ECPrivateKey. */
struct CCheckOrder {
    // Filled only up to iCount; the constructor sets nothing beyond it.
    int aiEntry[ENUM_OPENSSL_ENTRY_COUNT];
    int iCount = 0;

    // Walks the table once and moves three entries behind their anchors. Each moved entry is
    // skipped at its own index and added once at its anchor, so the array cannot overflow.
    CCheckOrder()
    {
        for (int i = 0; i < ENUM_OPENSSL_ENTRY_COUNT; ++i) {
            if (i == ENUM_OPENSSL_SSL_get_rbio || i == ENUM_OPENSSL_SSL_get_wbio ||
                i == ENUM_OPENSSL_ECDH_compute_key) {
                continue;
            }
            aiEntry[iCount++] = i;
            // The anchor itself has just been added, so the order here becomes BIO_new_dgram,
            // SSL_get_rbio, SSL_get_wbio.
            if (i == ENUM_OPENSSL_BIO_new_dgram) {
                aiEntry[iCount++] = ENUM_OPENSSL_SSL_get_rbio;
                aiEntry[iCount++] = ENUM_OPENSSL_SSL_get_wbio;
            } else if (i == ENUM_OPENSSL_i2d_ECPrivateKey) {
                aiEntry[iCount++] = ENUM_OPENSSL_ECDH_compute_key;
            }
        }
    }
};

// CheckRequiredAPI relies on this object being constructed, since an iCount of zero would leave it
// nothing to check.
const CCheckOrder g_CheckOrder;

// The two library handles, handed through the untyped pUser argument of the lookup callback. It
// borrows them and closes nothing.
struct DSO_PAIR {
    void* hSSL;
    void* hEAY;
};

// The lookup callback that LoadAPI passes to LoadAPIBy. pUser must point to a DSO_PAIR, and any
// iLib other than OPENSSL_LIB_SSL is searched for in hEAY.
void* LookUpInDso(void* pUser, int iLib, const char* szName)
{
    const DSO_PAIR* pPair = static_cast<const DSO_PAIR*>(pUser);
    return VDL_GetDsoSym(iLib == OPENSSL_LIB_SSL ? pPair->hSSL : pPair->hEAY, szName);
}

/* Built by constant initialisation: empty before any code can use it. */
COpenSSLAPI g_OpenSSLAPI;

} // namespace

// Hands out the one shared table, a static object that callers must not delete.
COpenSSLAPI* COpenSSLAPI::GetInstance()
{
    return &g_OpenSSLAPI;
}

// An index out of range gives an empty string rather than null, so the result can go straight into
// a log format.
const char* COpenSSLAPI::GetEntryName(int iEntry)
{
    return iEntry >= 0 && iEntry < ENUM_OPENSSL_ENTRY_COUNT ? g_astEntry[iEntry].szName : "";
}

// The result is -1 for an index outside the table.
int COpenSSLAPI::GetEntryLib(int iEntry)
{
    return iEntry >= 0 && iEntry < ENUM_OPENSSL_ENTRY_COUNT ? g_astEntry[iEntry].iLib : -1;
}

// An index outside the table counts as not required.
BOOL COpenSSLAPI::IsEntryRequired(int iEntry)
{
    return iEntry >= 0 && iEntry < ENUM_OPENSSL_ENTRY_COUNT ? g_astEntry[iEntry].bRequired : FALSE;
}

// Tells whether the work of an entry can be done, not whether its own slot is filled. With only
// OPENSSL_init_ssl exported, SSL_library_init still counts as loaded, because its wrapper falls
// back to that function.
BOOL COpenSSLAPI::IsLoaded(int iEntry) const
{
    if (iEntry < 0 || iEntry >= ENUM_OPENSSL_ENTRY_COUNT) {
        return FALSE;
    }
    // The acquire load pairs with the release stores in LoadAPIBy.
    if (m_apfnEntry[iEntry].load(std::memory_order_acquire) != nullptr) {
        return TRUE;
    }
    int iAdapter = AdapterOf(iEntry);
    return iAdapter >= 0 && m_apfnEntry[iAdapter].load(std::memory_order_acquire) != nullptr;
}

// Both handles must be open already. The pair lives on this stack frame, which is enough because
// LoadAPIBy uses it only during the call.
BOOL COpenSSLAPI::LoadAPI(void* hSSLCom, void* hEAYCom)
{
    if (hSSLCom == nullptr || hEAYCom == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "COpenSSLAPI::LoadAPI, hSSLCom[%d], hEAYCom[%d]", (int)(intptr_t)hSSLCom,
                          (int)(intptr_t)hEAYCom);
        return FALSE;
    }
    DSO_PAIR stPair = {hSSLCom, hEAYCom};
    return LoadAPIBy(LookUpInDso, &stPair);
}

// Fills the table through any lookup function, so the source of the symbols can be exchanged. TRUE
// means that the lookups were made, not that they found everything; CheckRequiredAPI decides
// whether the result is usable.
BOOL COpenSSLAPI::LoadAPIBy(OPENSSL_SYM_LOOKUP fnLookup, void* pUser)
{
    if (fnLookup == nullptr) {
        return FALSE;
    }
    // Every slot is overwritten, also with null when the symbol is missing, so a repeated load
    // keeps no pointer from the one before.
    for (int i = 0; i < ENUM_OPENSSL_ENTRY_COUNT; ++i) {
        m_apfnEntry[i].store(fnLookup(pUser, g_astEntry[i].iLib, g_astEntry[i].szName), std::memory_order_release);
    }
    // Second pass, for slots still empty, so the entry's own name wins over its alias. Without
    // SSLv23_method, for example, the slot ENUM_OPENSSL_SSLv23_method receives TLS_method and
    // callers go on using the old index.
    for (const auto& st : g_astAlias) {
        // Relaxed order is enough here, as this same thread stored the value in the pass above.
        if (m_apfnEntry[st.iEntry].load(std::memory_order_relaxed) == nullptr) {
            m_apfnEntry[st.iEntry].store(fnLookup(pUser, g_astEntry[st.iEntry].iLib, st.szName),
                                         std::memory_order_release);
        }
    }
    // This must follow both passes, since it calls through the slots they fill. An unknown version
    // is logged but does not fail the load.
    if (GetOpenSSLVersion()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "COpenSSLAPI::LoadAPI, m_dwOpenSSLVeresion[0x%X]",
                          (unsigned)GetVersionNum());
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "COpenSSLAPI::LoadAPI, GetOpenSSLVersion Failed, m_dwOpenSSLVeresion[0x%X]",
                          (unsigned)GetVersionNum());
    }
    return TRUE;
}

// Finds the letter that follows szPrefix in a version text and returns its distance from 'a'.
// "OpenSSL 1.1.1k" with prefix "1.1.1" gives 10; a text without a letter there, or a null text,
// gives -1.
int COpenSSLAPI::FindLetterBuild(const char* szText, const char* szPrefix)
{
    if (szText == nullptr) {
        return -1;
    }
    // Holds a prefix of up to 14 characters, the letter and the terminating zero; snprintf would
    // cut a longer one.
    char szBuild[16] = {0};
    for (int i = 0; i < 26; ++i) {
        snprintf(szBuild, sizeof(szBuild), "%s%c", szPrefix, 'a' + i);
        if (strstr(szText, szBuild) != nullptr) {
            return i;
        }
    }
    return -1;
}

// Tries three sources in turn, each only if those before it gave no version: the numeric function,
// the OpenSSL_version text, the SSLeay_version text. The result is kept in m_dwOpenSSLVeresion and
// copied to pdwVersion, which may be null, only on success.
BOOL COpenSSLAPI::GetOpenSSLVersion(DWORD* pdwVersion)
{
    BOOL bRet = FALSE;
    auto fnNum = Fn<ENUM_OPENSSL_OpenSSL_version_num>();
    auto fnVersion = Fn<ENUM_OPENSSL_OpenSSL_version>();
    auto fnSSLeay = Fn<ENUM_OPENSSL_SSLeay_version>();
    if (fnNum != nullptr) {
        // The library's own number is stored as it is, with no text to parse.
        m_dwOpenSSLVeresion.store((DWORD)fnNum(), std::memory_order_release);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "COpenSSLAPI::GetOpenSSLVersion, m_fnOpenSSLVersionNum, OpensslVersion[0x%X]",
                          (unsigned)GetVersionNum());
        bRet = TRUE;
    }
    if (!bRet && fnVersion != nullptr) {
        const char* szText = fnVersion(OPENSSL_VERSION);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "COpenSSLAPI::GetOpenSSLVersion, m_fnOpenSSLVersion, OpensslVersion[%s]",
                          szText != nullptr ? szText : "");
        int iLetter = FindLetterBuild(szText, "1.1.1");
        if (iLetter >= 0) {
            // The letter's distance is added to the constant of the 'a' build, so 1.1.1k becomes
            // OPENSSL_VERSION_1_1_1A + 10.
            m_dwOpenSSLVeresion.store(OPENSSL_VERSION_1_1_1A + (DWORD)iLetter, std::memory_order_release);
            bRet = TRUE;
        }
    }
    // The alias pass can have put OpenSSL_version into this slot, so this branch also runs for
    // libraries without SSLeay_version.
    if (!bRet && fnSSLeay != nullptr) {
        const char* szText = fnSSLeay(0);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "COpenSSLAPI::GetOpenSSLVersion, m_fnSSLeayVersion, OpensslVersion[%s]",
                          szText != nullptr ? szText : "");
        int iLetter = FindLetterBuild(szText, "1.0.2");
        // Without a 1.0.2 letter the stored number keeps its earlier value, yet the detection
        // still counts as done.
        if (iLetter >= 0) {
            m_dwOpenSSLVeresion.store(OPENSSL_VERSION_1_0_2A + (DWORD)iLetter, std::memory_order_release);
        }
        bRet = TRUE;
    }
    // Reached only when neither the numeric function nor SSLeay_version is present and the
    // OpenSSL_version text named no 1.1.1 letter build.
    if (!bRet) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "COpenSSLAPI::GetOpenSSLVersion, m_fnSSLeayVersion[0x%X] or m_fnOpenSSLVersion[0x%X] or "
                          "m_fnOpenSSLVersionNum[0x%X] Unload",
                          (unsigned)(uintptr_t)fnSSLeay, (unsigned)(uintptr_t)fnVersion, (unsigned)(uintptr_t)fnNum);
        return FALSE;
    }
    if (pdwVersion != nullptr) {
        *pdwVersion = GetVersionNum();
    }
    return TRUE;
}

// Judges a single entry by its pointer and logs the name of a missing one; a null szName keeps it
// silent.
BOOL COpenSSLAPI::IsAllAPILoaded(const void* pEntry, const char* szName)
{
    if (pEntry != nullptr) {
        return TRUE;
    }
    if (szName != nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "COpenSSLAPI::IsAllAPILoaded, Function[%s] Unload", szName);
    }
    return FALSE;
}

// Stops at the first required entry that is missing, so the log names just that one and
// g_CheckOrder decides which it is.
BOOL COpenSSLAPI::CheckRequiredAPI() const
{
    // Only its address matters: a non-null pointer that says "loaded". An entry covered by its
    // adapter has no pointer of its own to pass.
    static const char s_cLoaded = 0;
    for (int i = 0; i < g_CheckOrder.iCount; ++i) {
        int iEntry = g_CheckOrder.aiEntry[i];
        if (!g_astEntry[iEntry].bRequired) {
            continue;
        }
        if (!IsAllAPILoaded(IsLoaded(iEntry) ? &s_cLoaded : nullptr, g_astEntry[iEntry].szName)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Writes one line naming the library, either raw for the log-file header or as a normal debug
// message. It must cope with an empty table, because the header may be written before or during a
// load.
void COpenSSLAPI::PrintOpenSSLVersion(BOOL bHeader) const
{
    char szLine[512] = {0};
    auto fnVersion = Fn<ENUM_OPENSSL_OpenSSL_version>();
    auto fnSSLeay = Fn<ENUM_OPENSSL_SSLeay_version>();
    if (fnVersion != nullptr) {
        const char* szText = fnVersion(OPENSSL_VERSION);
        snprintf(szLine, sizeof(szLine), "OpenSSL: OpenSSL Version[%s]", szText != nullptr ? szText : "");
    } else if (fnSSLeay != nullptr) {
        const char* szText = fnSSLeay(0);
        snprintf(szLine, sizeof(szLine), "OpenSSL: SSLeay Version[%s]", szText != nullptr ? szText : "");
    } else {
        snprintf(szLine, sizeof(szLine), "OpenSSL: m_fnSSLeayVersion[0x%X], m_fnOpenSSLVersion[0x%X] Unload",
                 (unsigned)(uintptr_t)fnSSLeay, (unsigned)(uintptr_t)fnVersion);
    }
    if (bHeader) {
        LogModule_WriteRawLog("%s", szLine);
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s", szLine);
    }
}

/* ---------------------------------------------------------------- library and version */

int COpenSSLAPI::SSLTrans_library_init(int iDefault) const
{
    // The old function takes no arguments and is preferred. Otherwise OPENSSL_init_ssl runs with
    // no options and no settings, and iDefault comes back if that is missing too.
    auto fn = Fn<ENUM_OPENSSL_SSL_library_init>();
    if (fn != nullptr) {
        return fn();
    }
    return Call<ENUM_OPENSSL_OPENSSL_init_ssl>(iDefault, (uint64_t)0, nullptr);
}

BOOL COpenSSLAPI::SSLTrans_add_all_ciphers() const
{
    // CallVoid tells whether the entry was there to be called, so the newer function is used only
    // in its absence.
    if (CallVoid<ENUM_OPENSSL_OpenSSL_add_all_ciphers>()) {
        return TRUE;
    }
    // OPENSSL_init_crypto returns 1 on success; the default 0 turns a missing entry into FALSE.
    return Call<ENUM_OPENSSL_OPENSSL_init_crypto>(0, (uint64_t)OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr) == 1;
}

BOOL COpenSSLAPI::SSLTrans_add_all_digests() const
{
    if (CallVoid<ENUM_OPENSSL_OpenSSL_add_all_digests>()) {
        return TRUE;
    }
    return Call<ENUM_OPENSSL_OPENSSL_init_crypto>(0, (uint64_t)OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1;
}

const char* COpenSSLAPI::SSLTrans_OpenSSL_version(const char* szDefault) const
{
    return Call<ENUM_OPENSSL_OpenSSL_version>(szDefault, OPENSSL_VERSION);
}

const char* COpenSSLAPI::SSLTrans_SSLeay_version(const char* szDefault) const
{
    // Argument 0 asks for the version text, which also holds when the slot was filled with
    // OpenSSL_version.
    return Call<ENUM_OPENSSL_SSLeay_version>(szDefault, 0);
}

/* ---------------------------------------------------------------- contexts */

SSL_CTX* COpenSSLAPI::SSLTrans_CTX_new(const SSL_METHOD* pMethod) const
{
    return Call<ENUM_OPENSSL_SSL_CTX_new>((SSL_CTX*)nullptr, pMethod);
}

// Tries the list on a throwaway context first and touches pCtx only if it is accepted there, so a
// refused list leaves the earlier one in force.
int COpenSSLAPI::SSLTrans_CTX_set_cipher_list(SSL_CTX* pCtx, const char* szList, int iDefault) const
{
    if (Fn<ENUM_OPENSSL_SSL_CTX_set_cipher_list>() == nullptr) {
        return iDefault;
    }
    if (pCtx == nullptr || szList == nullptr) {
        return 0;
    }
    // 3.x replaces the list before it finds that nothing of it can be used.
    const SSL_METHOD* pMethod = Call<ENUM_OPENSSL_SSL_CTX_get_ssl_method>((const SSL_METHOD*)nullptr, pCtx);
    // The probe uses pCtx's own method, so the list is judged for the same protocol.
    SSL_CTX* pProbe = pMethod != nullptr ? SSLTrans_CTX_new(pMethod) : nullptr;
    if (pProbe == nullptr || Fn<ENUM_OPENSSL_SSL_CTX_free>() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "COpenSSLAPI::SSLTrans_CTX_set_cipher_list, No Probe Context, pCtx[0x%X]",
                          (unsigned)(uintptr_t)pCtx);
        return 0;
    }
    int iProbe = Call<ENUM_OPENSSL_SSL_CTX_set_cipher_list>(0, pProbe, szList);
    // Freed before the result is examined, so both outcomes below release it.
    CallVoid<ENUM_OPENSSL_SSL_CTX_free>(pProbe);
    if (iProbe != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "COpenSSLAPI::SSLTrans_CTX_set_cipher_list, Refused, szCipherList[%s]",
                          szList);
        return iProbe;
    }
    return Call<ENUM_OPENSSL_SSL_CTX_set_cipher_list>(iDefault, pCtx, szList);
}

long COpenSSLAPI::SSLTrans_CTX_ctrl(SSL_CTX* pCtx, int iCmd, long lArg, void* pArg, long lDefault) const
{
    // Newer libraries set options through a function of their own instead of a control command, so
    // that command is redirected when the function exists. Every other command goes through
    // unchanged.
    if (iCmd == OPENSSL_CTRL_OPTIONS && Fn<ENUM_OPENSSL_SSL_CTX_set_options>() != nullptr) {
        return (long)SSLTrans_CTX_set_options(pCtx, (UINT64)lArg, 0);
    }
    return Call<ENUM_OPENSSL_SSL_CTX_ctrl>(lDefault, pCtx, iCmd, lArg, pArg);
}

UINT64 COpenSSLAPI::SSLTrans_CTX_set_options(SSL_CTX* pCtx, UINT64 u64Options, UINT64 u64Default) const
{
    return Call<ENUM_OPENSSL_SSL_CTX_set_options>(u64Default, pCtx, (uint64_t)u64Options);
}

// Calls one of the method getters by table index. The range test relies on all entries from
// SSLv2_method to DTLS_server_method standing together in the list and sharing one signature, as
// the cast below assumes; keep other entries out of that span.
const SSL_METHOD* COpenSSLAPI::SSLTrans_Method(int iEntry) const
{
    if (iEntry < ENUM_OPENSSL_SSLv2_method || iEntry > ENUM_OPENSSL_DTLS_server_method) {
        return nullptr;
    }
    auto fn = reinterpret_cast<OPENSSL_FN_METHOD>(m_apfnEntry[iEntry].load(std::memory_order_acquire));
    return fn != nullptr ? fn() : nullptr;
}

/* ---------------------------------------------------------------- sessions */

BIO* COpenSSLAPI::SSLTrans_bio_new_dgram(int iSocket, int iCloseFlag) const
{
    return Call<ENUM_OPENSSL_BIO_new_dgram>((BIO*)nullptr, iSocket, iCloseFlag);
}

SSL* COpenSSLAPI::SSLTrans_new(SSL_CTX* pCtx) const
{
    return Call<ENUM_OPENSSL_SSL_new>((SSL*)nullptr, pCtx);
}

void COpenSSLAPI::SSLTrans_set_bio(SSL* pSSL, BIO* pRead, BIO* pWrite) const
{
    // SSL_set_bio hands both BIOs over to the session, so the caller must not free them after this
    // call.
    CallVoid<ENUM_OPENSSL_SSL_set_bio>(pSSL, pRead, pWrite);
}

long COpenSSLAPI::SSLTrans_ctrl(SSL* pSSL, int iCmd, long lArg, void* pArg, long lDefault) const
{
    // The same redirection as in SSLTrans_CTX_ctrl. The default 0 plays no part, as the entry has
    // just been found.
    if (iCmd == OPENSSL_CTRL_OPTIONS && Fn<ENUM_OPENSSL_SSL_set_options>() != nullptr) {
        return (long)Call<ENUM_OPENSSL_SSL_set_options>((uint64_t)0, pSSL, (uint64_t)lArg);
    }
    return Call<ENUM_OPENSSL_SSL_ctrl>(lDefault, pSSL, iCmd, lArg, pArg);
}

int COpenSSLAPI::SSLTrans_accept(SSL* pSSL, int iDefault) const
{
    return Call<ENUM_OPENSSL_SSL_accept>(iDefault, pSSL);
}

int COpenSSLAPI::SSLTrans_read(SSL* pSSL, void* pBuf, int iLen, int iDefault) const
{
    return Call<ENUM_OPENSSL_SSL_read>(iDefault, pSSL, pBuf, iLen);
}

int COpenSSLAPI::SSLTrans_write(SSL* pSSL, const void* pBuf, int iLen, int iDefault) const
{
    return Call<ENUM_OPENSSL_SSL_write>(iDefault, pSSL, pBuf, iLen);
}

int COpenSSLAPI::SSLTrans_get_error(const SSL* pSSL, int iRet, int iDefault) const
{
    // iRet must be the result of the session call that has just failed on this thread, because
    // SSL_get_error also reads the thread's error queue.
    return Call<ENUM_OPENSSL_SSL_get_error>(iDefault, pSSL, iRet);
}

int COpenSSLAPI::SSLTrans_shutdown(SSL* pSSL, int iDefault) const
{
    return Call<ENUM_OPENSSL_SSL_shutdown>(iDefault, pSSL);
}

void COpenSSLAPI::SSLTrans_free(SSL* pSSL) const
{
    CallVoid<ENUM_OPENSSL_SSL_free>(pSSL);
}

const EVP_MD* COpenSSLAPI::SSLTrans_EVP_sha1() const
{
    return Call<ENUM_OPENSSL_EVP_sha1>((const EVP_MD*)nullptr);
}

unsigned char* COpenSSLAPI::SSLTrans_HMAC(const EVP_MD* pMd, const void* pKey, int iKeyLen, const unsigned char* pData,
                                          size_t uLen, unsigned char* pOut, unsigned int* puOutLen) const
{
    return Call<ENUM_OPENSSL_HMAC>((unsigned char*)nullptr, pMd, pKey, iKeyLen, pData, uLen, pOut, puOutLen);
}

int COpenSSLAPI::SSLTrans_RAND_Bytes(unsigned char* pBuf, int iNum) const
{
    // RAND_bytes reports success as 1, so callers must compare with 1: the -1 for a missing entry
    // would pass a plain non-zero test.
    return Call<ENUM_OPENSSL_RAND_bytes>(-1, pBuf, iNum);
}

/* ---------------------------------------------------------------- memory and legacy threading */

void COpenSSLAPI::SSLTrans_CRYPTO_free(void* p) const
{
    // The file and line passed are those of this wrapper, not of its caller.
    CallVoid<ENUM_OPENSSL_CRYPTO_free>(p, __FILE__, __LINE__);
}

int COpenSSLAPI::SSLTrans_CRYPTO_num_locks(int iDefault) const
{
    return Call<ENUM_OPENSSL_CRYPTO_num_locks>(iDefault);
}

void COpenSSLAPI::SSLTrans_CRYPTO_set_id_callback(OPENSSL_ID_CALLBACK fnCallBack) const
{
    // Libraries from 1.1.0 on do their own locking and no longer export this function; the call
    // then does nothing.
    CallVoid<ENUM_OPENSSL_CRYPTO_set_id_callback>(fnCallBack);
}

void COpenSSLAPI::SSLTrans_CRYPTO_set_locking_callback(OPENSSL_LOCKING_CALLBACK fnCallBack) const
{
    CallVoid<ENUM_OPENSSL_CRYPTO_set_locking_callback>(fnCallBack);
}

void COpenSSLAPI::SSLTrans_cleanse(void* p, size_t uLen) const
{
    if (p == nullptr || uLen == 0) {
        return;
    }
    // The fallback is explicit_bzero because the compiler may drop a plain memset on memory that
    // is about to be freed.
    if (!CallVoid<ENUM_OPENSSL_OPENSSL_cleanse>(p, uLen)) {
        explicit_bzero(p, uLen);
    }
}

} // namespace Marlo
