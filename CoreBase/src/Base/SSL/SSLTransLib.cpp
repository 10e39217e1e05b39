/* The TLS layer's process-wide part: the library load (with the legacy initialisation and lock array of
 * libraries older than 1.1.1a), the three shared contexts and their load counts.
 *
 * Everything here that changes state runs under the core's SSL library lock, which is re-entrant for
 * its holder. s_bSSLLibLoaded is read without the lock and set last, once all it stands for is in
 * place; the context pointers are atomic because objects read them when they are built. */
#include "SSLTrans.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "DependLibLoader.h"
#include "VDL_Classes.h"

#include <climits>
#include <new>

namespace Marlo {

namespace {

/* Bit 0 of the legacy locking mode: a lock request. */
const int SSL_TRANS_CRYPTO_LOCK = 1;

/* Method entries by version; -1 marks a version that selects none. */
const int g_aiClientMethod[] = {
    ENUM_OPENSSL_SSLv23_client_method, ENUM_OPENSSL_SSLv2_client_method,   ENUM_OPENSSL_SSLv3_client_method,
    ENUM_OPENSSL_TLSv1_client_method,  ENUM_OPENSSL_TLSv1_1_client_method, ENUM_OPENSSL_TLSv1_2_client_method,
    ENUM_OPENSSL_TLS_client_method,
};
// Read with the version value itself as the index, like the client table, so the two must keep the
// same order and a new version needs an entry at the same place in both.
const int g_aiServerMethod[] = {
    ENUM_OPENSSL_SSLv23_server_method, ENUM_OPENSSL_SSLv2_server_method,   ENUM_OPENSSL_SSLv3_server_method,
    ENUM_OPENSSL_TLSv1_server_method,  ENUM_OPENSSL_TLSv1_1_server_method, ENUM_OPENSSL_TLSv1_2_server_method,
    ENUM_OPENSSL_TLS_server_method,
};

// The index is unsigned, so one upper bound covers a negative value converted to DWORD too. With a
// seven-entry table, index 6 gives the last entry and index 7 gives -1.
int MethodOf(const int* piTable, size_t uCount, DWORD dwIndex)
{
    return dwIndex < uCount ? piTable[dwIndex] : -1;
}

// Used for server contexts alone; a client version is looked up in the client table instead.
int DTLSMethodOf(DWORD dwSSLVersion)
{
    switch (dwSSLVersion) {
    case ENUM_SSL_VERSION_DTLSV1:
        return ENUM_OPENSSL_DTLSv1_server_method;
    case ENUM_SSL_VERSION_DTLSV1_2:
        return ENUM_OPENSSL_DTLSv1_2_server_method;
    case ENUM_SSL_VERSION_DTLS:
        return ENUM_OPENSSL_DTLS_server_method;
    default:
        return -1;
    }
}

/* Counts one use; a count at its limit stays there. */
void AddLoadCount(INTER_SSL_CTX_INFO* pInfo)
{
    // The read and the store are separate steps, so two callers running together could lose a
    // count. The library lock held by the caller is what makes the pair one step.
    int iCount = pInfo->iLoadCount.load();
    if (iCount < INT_MAX) {
        pInfo->iLoadCount.store(iCount + 1);
    }
}

/* The context made from the method entry, or null after the kind's failure line. */
SSL_CTX* NewCtx(int iMethod, const char* szKind)
{
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "CSSLTrans::SSLCtxInit, %sMethod[%s]", szKind,
                      COpenSSLAPI::GetEntryName(iMethod));
    const SSL_METHOD* pMethod = pAPI->SSLTrans_Method(iMethod);
    if (pMethod == nullptr) {
        if (szKind[0] == '\0') {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, NULL == pMeth");
        } else {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, %sm_fnServerMethod(), Failed", szKind);
        }
        return nullptr;
    }
    SSL_CTX* pCtx = pAPI->SSLTrans_CTX_new(pMethod);
    if (pCtx == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, %sSSLTrans_CTX_new Failed", szKind);
    }
    // May be null, and callers test for that before storing the pointer, so a failed creation
    // leaves the shared slot empty for a later attempt.
    return pCtx;
}

} // namespace

// Each handle is stored on its own, so when the second library fails to load, the next attempt
// keeps the first and goes on from there.
std::atomic<void*> CSSLTrans::s_hLibEAY{nullptr};
std::atomic<void*> CSSLTrans::s_hLibSSL{nullptr};
std::atomic<BOOL> CSSLTrans::s_bSSLLibLoaded{FALSE};
// Records the legacy initialisation apart from the whole load: if the lock array then fails, a
// retry skips the initialisation and tries only the array again.
std::atomic<BOOL> CSSLTrans::s_bSSLLibInit{FALSE};
// Non-null means the array exists and its count is set; both the set-up and the release use it to
// tell whether there is anything to do.
std::atomic<VDL_Mutex*> CSSLTrans::s_pMutexA{nullptr};
std::atomic<int> CSSLTrans::s_iLockCount{0};
// One slot per context kind, pairing the shared pointer with its use count. The two move
// independently: a count can fall back to zero while the context stays in place.
INTER_SSL_CTX_INFO CSSLTrans::s_astCtx[ENUM_SSL_CTX_COUNT];

// Gives the address of the static slot itself, not a copy. Valid kinds run from 0 to
// ENUM_SSL_CTX_COUNT - 1; anything else gives null, which the caller must test for.
INTER_SSL_CTX_INFO* CSSLTrans::GetCtxInfo(int iKind)
{
    return iKind >= 0 && iKind < ENUM_SSL_CTX_COUNT ? &s_astCtx[iKind] : nullptr;
}

/* ---------------------------------------------------------------- library load */

BOOL CSSLTrans::LoadLibraries()
{
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    // This library comes first because binding the API below needs its handle as well as the other
    // one.
    if (s_hLibEAY.load() == nullptr) {
        void* hLib = pCtrl->LoadDependLib(ENUM_DEPEND_LIB_LIBEAY);
        if (hLib == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::LoadSSLLib, LoadDSo BASE_DLL_LIBEAY Failed, syserror[%d]",
                              CoreBase_GetSysLastError());
            CoreBase_SetLastError(NET_LUM_LOAD_LIBEAY_ERROR);
            return FALSE;
        }
        s_hLibEAY.store(hLib);
    }
    if (s_hLibSSL.load() == nullptr) {
        void* hLib = pCtrl->LoadDependLib(ENUM_DEPEND_LIB_SSLEAY);
        if (hLib == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CSSLTrans::LoadSSLLib, LoadDSo BASE_DLL_SSLEASY Failed, syserror[%d]",
                              CoreBase_GetSysLastError());
            CoreBase_SetLastError(NET_LUM_LOAD_SSLEAY_ERROR);
            return FALSE;
        }
        COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
        pAPI->LoadAPI(hLib, s_hLibEAY.load());
        // Missing entries do not stop the load; they are only logged at debug level.
        if (!pAPI->CheckRequiredAPI()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CSSLTrans::LoadSSLLib, Not All Function Loaded!");
        }
        // Older libraries have their version printed by LoadSSLLib instead, after their
        // initialisation has run.
        if (pAPI->GetVersionNum() >= OPENSSL_VERSION_1_1_1A) {
            pAPI->PrintOpenSSLVersion(FALSE);
        }
        // Stored only after the API is bound, so a non-null handle here also means that the
        // binding has been done and must not be repeated.
        s_hLibSSL.store(hLib);
    }
    return TRUE;
}

// Expects the caller to hold the SSL library lock. Each stage has its own done mark, so a call
// after a failure repeats only what is still missing.
BOOL CSSLTrans::LoadSSLLib()
{
    // The acquire pairs with the release store at the end: a thread that sees TRUE also sees the
    // handles, the API binding and the lock array written before it.
    if (s_bSSLLibLoaded.load(std::memory_order_acquire)) {
        return TRUE;
    }
    if (!LoadLibraries()) {
        return FALSE;
    }
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    const BOOL bLegacy = pAPI->GetVersionNum() < OPENSSL_VERSION_1_1_1A ? TRUE : FALSE;
    if (bLegacy && !s_bSSLLibInit.load()) {
        pAPI->SSLTrans_library_init(0);
        s_bSSLLibInit.store(TRUE, std::memory_order_release);
        pAPI->PrintOpenSSLVersion(FALSE);
    }
    // From 1.1.1a on, this step is skipped because the library does its own locking; the array
    // stays null and no callbacks are installed.
    if (bLegacy && !SSLInitLockArray()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::LoadSSLLib, SSLInitLockArray Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    s_bSSLLibLoaded.store(TRUE, std::memory_order_release);
    return TRUE;
}

// Tests the flag before taking the lock, so callers after the first load pay no locking cost. If
// two threads both find it unset, the second waits here, and LoadSSLLib's own test then returns at
// once without loading again.
BOOL CSSLTrans::LoadSSLLibLocked(const char* szCaller)
{
    if (IsSSLLibLoaded()) {
        return TRUE;
    }
    VDL_Guard guard(GetCoreGlobalCtrl()->CoreMutex(ENUM_CORE_MUTEX_SSL_LIB));
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, SSLLibLock 1 Failed", szCaller);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return LoadSSLLib();
}

/* ---------------------------------------------------------------- legacy lock array */

BOOL CSSLTrans::SSLInitLockArray()
{
    if (s_pMutexA.load(std::memory_order_acquire) != nullptr) {
        return TRUE;
    }
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    int iLockCount = pAPI->SSLTrans_CRYPTO_num_locks(-1);
    // Only a negative count is a failure. A count of zero yields an empty but non-null array, so
    // the set-up still counts as done and LockingCallback rejects each index.
    if (iLockCount < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSSLTrans::SSLInitLockArray, SSLTrans_CRYPTO_num_locks Failed, iLockCount[%d]", iLockCount);
        return FALSE;
    }
    VDL_Mutex* pMutex = new (std::nothrow) VDL_Mutex[(size_t)iLockCount];
    if (pMutex == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSSLTrans::SSLInitLockArray, New pMutex Failed, dwSize[%d], iLockCount[%d]",
                          (int)(sizeof(VDL_Mutex) * (size_t)iLockCount), iLockCount);
        return FALSE;
    }
    // The count first: a callback that sees the array sees its size.
    s_iLockCount.store(iLockCount, std::memory_order_release);
    s_pMutexA.store(pMutex, std::memory_order_release);
    // Installed only once the array is published, because the library may call back from another
    // thread as soon as the pointer is set.
    pAPI->SSLTrans_CRYPTO_set_locking_callback(LockingCallback);
    pAPI->SSLTrans_CRYPTO_set_id_callback(ThreadIdCallback);
    return TRUE;
}

void CSSLTrans::SSLFreeLockArray()
{
    if (s_pMutexA.load() == nullptr) {
        return;
    }
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    // Undoes the set-up in reverse: the callbacks are withdrawn before the array they index is
    // taken away and deleted.
    pAPI->SSLTrans_CRYPTO_set_locking_callback(nullptr);
    pAPI->SSLTrans_CRYPTO_set_id_callback(nullptr);
    // The exchange leaves null behind, so a second call returns at the top and the array is
    // deleted once.
    VDL_Mutex* pMutex = s_pMutexA.exchange(nullptr);
    s_iLockCount.store(0);
    delete[] pMutex;
}

// Called by the library on whichever thread needs a lock; the array and its size are read afresh
// on each call.
void CSSLTrans::LockingCallback(int iMode, int iLock, const char* /*szFile*/, int /*iLine*/)
{
    VDL_Mutex* pMutex = s_pMutexA.load(std::memory_order_acquire);
    if (pMutex == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "LockingCallback, s_pMutexA is NULL");
        return;
    }
    // With 41 locks the valid numbers are 0 to 40; a request for 41 is ignored rather than
    // reaching past the array.
    if (iLock < 0 || iLock >= s_iLockCount.load(std::memory_order_acquire)) {
        return;
    }
    // The library pairs every lock request with an unlock of the same number.
    if ((iMode & SSL_TRANS_CRYPTO_LOCK) != 0) {
        // The read and write bits of the mode are not looked at, so readers exclude each other
        // too. Mode 9, lock plus write, and mode 5, lock plus read, both come here; mode 10,
        // unlock plus write, goes to the other branch.
        pMutex[iLock].Lock();
    } else {
        pMutex[iLock].Unlock();
    }
}

unsigned long CSSLTrans::ThreadIdCallback()
{
    // The library tells lock owners apart by this number, so it must stay the same for a thread
    // across calls.
    return (unsigned long)VDL_GetCurrentThreadId();
}

/* ---------------------------------------------------------------- shared contexts */

BOOL CSSLTrans::CreateSSLTrans(BOOL bServerLink, DWORD dwSSLVersion, BOOL bGM)
{
    VDL_Guard guard(GetCoreGlobalCtrl()->CoreMutex(ENUM_CORE_MUTEX_SSL_LIB));
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSSLTrans::CreateSSLTrans, SSLLibLock Failed, bServerLink[%d], dwSSLVersion[%d]",
                          bServerLink, (int)dwSSLVersion);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return CreateSSLTransHeld(bServerLink, dwSSLVersion, bGM);
}

// For callers that already hold the SSL library lock; CreateSSLTrans takes it and then comes here.
// On success one use is counted, which UnloadSSLLib later takes back.
BOOL CSSLTrans::CreateSSLTransHeld(BOOL bServerLink, DWORD dwSSLVersion, BOOL bGM)
{
    if (!LoadSSLLib()) {
        return FALSE;
    }
    // The version matters only for a server: one equal to SSL_TRANS_LAST_TLS_VERSION is still TLS,
    // and anything above is DTLS. SSLCtxInit splits at the same boundary, and the two must agree
    // or one slot would be counted while another is set up.
    const int iKind = !bServerLink                                ? ENUM_SSL_CTX_CLIENT
                      : dwSSLVersion > SSL_TRANS_LAST_TLS_VERSION ? ENUM_SSL_CTX_DTLS_SERVER
                                                                  : ENUM_SSL_CTX_TLS_SERVER;
    INTER_SSL_CTX_INFO* pInfo = &s_astCtx[iKind];
    // The client context is set up once, each server context for its first two creations.
    if (pInfo->iLoadCount.load() > (bServerLink ? 1 : 0)) {
        // A client at count 0 runs the set-up and later ones only count. A server runs it at
        // counts 0 and 1 and only counts from 2. The second server pass finds the context present
        // and just applies the cipher list, which a first national-crypto creation leaves out.
        AddLoadCount(pInfo);
        return TRUE;
    }
    // With these libraries a request at or below SSLv3 is turned into the general TLS method,
    // while a named version such as TLS 1.2 is left alone. The slot is already chosen, so the
    // change affects only the method.
    if (COpenSSLAPI::GetInstance()->GetVersionNum() >= OPENSSL_VERSION_1_1_1A &&
        dwSSLVersion <= ENUM_SSL_VERSION_SSLV3) {
        dwSSLVersion = ENUM_SSL_VERSION_TLS;
    }
    if (!SSLCtxInit(bServerLink, dwSSLVersion, bGM)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSSLTrans::CreateSSLTrans, SSLCtxInit Failed, bServerLink[%d], dwSSLVersion[%d]",
                          bServerLink, (int)dwSSLVersion);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // Counted only after success, so a failed creation must not be matched by an unload.
    AddLoadCount(pInfo);
    return TRUE;
}

BOOL CSSLTrans::SSLCtxInit(BOOL bServerLink, DWORD dwSSLVersion, BOOL bGM)
{
    BOOL bRet = !bServerLink                                 ? SSLCtxInitClient(dwSSLVersion)
                : dwSSLVersion <= SSL_TRANS_LAST_TLS_VERSION ? SSLCtxInitTLSServer(dwSSLVersion, bGM)
                                                             : SSLCtxInitDTLSServer(dwSSLVersion);
    if (bRet) {
        CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "CSSLTrans::SSLCtxInit, SUCC, bServerLink[%d], dwSSLVersion[%d]",
                             bServerLink, (int)dwSSLVersion);
    }
    return bRet;
}

BOOL CSSLTrans::SSLCtxInitClient(DWORD dwSSLVersion)
{
    INTER_SSL_CTX_INFO* pInfo = &s_astCtx[ENUM_SSL_CTX_CLIENT];
    // An existing context is kept whatever version is asked for now: the first successful client
    // creation fixes the method for later ones.
    if (pInfo->pCtx.load() != nullptr) {
        return TRUE;
    }
    int iMethod = MethodOf(g_aiClientMethod, sizeof(g_aiClientMethod) / sizeof(g_aiClientMethod[0]), dwSSLVersion);
    if (iMethod < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, Invalid dwSSLVersion[%d]", (int)dwSSLVersion);
        return FALSE;
    }
    SSL_CTX* pCtx = NewCtx(iMethod, "");
    if (pCtx == nullptr) {
        return FALSE;
    }
    pInfo->pCtx.store(pCtx, std::memory_order_release);
    return TRUE;
}

BOOL CSSLTrans::SSLCtxInitTLSServer(DWORD dwSSLVersion, BOOL bGM)
{
    INTER_SSL_CTX_INFO* pInfo = &s_astCtx[ENUM_SSL_CTX_TLS_SERVER];
    // Unlike the client path, an existing context does not end the call, since the cipher list
    // below may still have to be applied.
    SSL_CTX* pCtx = pInfo->pCtx.load();
    if (pCtx == nullptr) {
        int iMethod = MethodOf(g_aiServerMethod, sizeof(g_aiServerMethod) / sizeof(g_aiServerMethod[0]), dwSSLVersion);
        if (iMethod < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, TLS dwSSLVersion[%d], Failed",
                              (int)dwSSLVersion);
            return FALSE;
        }
        pCtx = NewCtx(iMethod, "TLS ");
        if (pCtx == nullptr) {
            return FALSE;
        }
        pInfo->pCtx.store(pCtx, std::memory_order_release);
    }
    // A national-crypto server's list is applied with its parameters, never here.
    if (!bGM &&
        COpenSSLAPI::GetInstance()->SSLTrans_CTX_set_cipher_list(pCtx, CCoreGlobalCtrlBase::GetCipherList(), 0) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, TLS SSLTrans_CTX_set_cipher_list Failed");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    }
    // A refused cipher list does not fail the creation; it shows only in the log and the last
    // error.
    return TRUE;
}

// Follows the TLS server path but takes no national-crypto flag, so the cipher list is applied on
// each pass, and a refusal is logged without setting the last error.
BOOL CSSLTrans::SSLCtxInitDTLSServer(DWORD dwSSLVersion)
{
    INTER_SSL_CTX_INFO* pInfo = &s_astCtx[ENUM_SSL_CTX_DTLS_SERVER];
    SSL_CTX* pCtx = pInfo->pCtx.load();
    if (pCtx == nullptr) {
        int iMethod = DTLSMethodOf(dwSSLVersion);
        if (iMethod < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, DTLS dwSSLVersion[%d], Failed",
                              (int)dwSSLVersion);
            return FALSE;
        }
        pCtx = NewCtx(iMethod, "DTLS ");
        if (pCtx == nullptr) {
            return FALSE;
        }
        pInfo->pCtx.store(pCtx, std::memory_order_release);
    }
    if (COpenSSLAPI::GetInstance()->SSLTrans_CTX_set_cipher_list(pCtx, CCoreGlobalCtrlBase::GetCipherList(), 0) != 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, DTLS SSLTrans_CTX_set_cipher_list Failed");
    }
    return TRUE;
}

// Takes back one use and nothing more: the context and the libraries stay, so a later creation
// finds them ready. FALSE means only that the lock was not obtained.
BOOL CSSLTrans::UnloadSSLLib(BOOL bServerLink, BOOL bDTLS)
{
    VDL_Guard guard(GetCoreGlobalCtrl()->CoreMutex(ENUM_CORE_MUTEX_SSL_LIB));
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSSLTrans::UnloadSSLLib, SSLLibLock Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    static const struct {
        const char* szCount;
        // Rows are picked by context kind, so their order must follow the kind values.
        const char* szNotLoaded;
    } s_astText[ENUM_SSL_CTX_COUNT] = {
        {"CSSLTrans::UnloadSSLLib, m_iLoadCount[%d]", "CSSLTrans::UnloadSSLLib, Lib Not Load"},
        {"CSSLTrans::UnloadSSLLib, ServerLink, m_iLoadCount[%d]", "CSSLTrans::UnloadSSLLib, ServerLink, Lib Not Load"},
        {"CSSLTrans::UnloadSSLLib, ServerLink m_iLoadCount[%d]", "CSSLTrans::UnloadSSLLib, ServerLink Lib Not Load"},
    };
    // bDTLS is ignored for a client. For a server it must match the version used at creation, or
    // the count of the other server slot is lowered.
    const int iKind = !bServerLink ? ENUM_SSL_CTX_CLIENT : bDTLS ? ENUM_SSL_CTX_DTLS_SERVER : ENUM_SSL_CTX_TLS_SERVER;
    INTER_SSL_CTX_INFO* pInfo = &s_astCtx[iKind];
    int iCount = pInfo->iLoadCount.load();
    // The count never goes below zero here: 3 becomes 2 and 2 is logged, while a call at 0 logs
    // that nothing was loaded and still returns TRUE.
    if (iCount > 0) {
        pInfo->iLoadCount.store(iCount - 1);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, s_astText[iKind].szCount, iCount - 1);
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s", s_astText[iKind].szNotLoaded);
    }
    return TRUE;
}

} // namespace Marlo
