/*
 * Keeps the control object's settings: their defaults, the checks on what the application passes
 * in, and the copies other code reads. SetSDKInitCfg picks a setter by type; each setter validates
 * a local copy or the text first and stores it under m_csConfig only when it is acceptable.
 * Library paths and pool settings are also handed to the core, with calls made outside that lock.
 * Ability, thread and memory settings must come before the start, while paths may change later.
 * SetDefaults puts everything back at construction, after a stop and at destruction.
 */
#include "CoreSMSGlobalCtrl.h"

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "DependLibLoader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace NETTirel {

namespace {
/* Thread-count limits of the init configuration, and what 0 stands for. */
const DWORD MAX_DEFAULT_THREADS = 256;
const DWORD MAX_ASYNCIO_THREADS = 128;
const DWORD MAX_MSGCB_THREADS = 128;
const DWORD MAX_SERVERLINK_THREADS = 256;
const DWORD MAX_TIMERPROXY_THREADS = 128;
// These values serve twice: SetDefaults starts from them, and CheckCount puts them in place of a 0
// from the application.
const DWORD DEFAULT_DEFAULT_THREADS = 128;
const DWORD DEFAULT_MSGCB_THREADS = 10;
const DWORD DEFAULT_SERVERLINK_THREADS = 10;
const DWORD DEFAULT_TIMERPROXY_THREADS = 64;

// Two threads per processor and two more, but at least 64: 8 processors give 18 and so 64, while
// 40 give 82. The floor stops mattering from 32 processors on, which give 66.
DWORD DefaultAsyncIOThreads()
{
    DWORD dwCount = 2 * (DWORD)VDL_GetCPUNumber() + 2;
    return dwCount > 64 ? dwCount : 64;
}

// Looks at the first byte only, so a text that passes must still be terminated for its later use.
BOOL IsEmptyText(const void* pInBuff)
{
    return pInBuff == nullptr || static_cast<const char*>(pInBuff)[0] == '\0';
}

// Answers FALSE so that a setter can set the error and leave in one statement.
BOOL RefuseParam()
{
    CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    return FALSE;
}

/* An empty text for a type that names a library or a directory. */
BOOL RefuseEmpty(const char* szTypeName)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSGlobalCtrl::SetSDKInitCfg, %s, Invalid pInBuff", szTypeName);
    return RefuseParam();
}

/* A count refused, or 0 replaced by its default; false stops the checks. */
BOOL CheckCount(DWORD* pdwCount, DWORD dwMax, DWORD dwDefault)
{
    // The limit is tested before 0 is replaced. For the message callback count, 0 becomes 10, 128
    // is kept and 129 is refused.
    if (*pdwCount > dwMax) {
        return FALSE;
    }
    if (*pdwCount == 0) {
        *pdwCount = dwDefault;
    }
    return TRUE;
}
} // namespace

// Holds m_csConfig to the end, so a reader sees either the old settings or the complete defaults.
void CCoreSMSGlobalCtrl::SetDefaults()
{
    VDL_Guard lock(&m_csConfig);
    memset(m_szPathField, 0, sizeof(m_szPathField));
    memset(&m_struAbility, 0, sizeof(m_struAbility));
    m_struAbility.dwMaxMultiCount = CORE_SMS_MAX_ABILITY;
    m_struAbility.dwMaxStreamingCount = CORE_SMS_MAX_ABILITY;
    m_struAbility.dwMaxRecordCount = CORE_SMS_MAX_ABILITY;
    m_struAbility.dwMaxVoiceCount = CORE_SMS_MAX_ABILITY;
    memset(&m_struThreadPool, 0, sizeof(m_struThreadPool));
    m_struThreadPool.dwDefaultThreadCount = DEFAULT_DEFAULT_THREADS;
    // Worked out on each reset, because it depends on the number of processors.
    m_struThreadPool.dwAsyncIOThreadCount = DefaultAsyncIOThreads();
    m_struThreadPool.dwMsgCBThreadCount = DEFAULT_MSGCB_THREADS;
    m_struThreadPool.dwServerLinkThreadCount = DEFAULT_SERVERLINK_THREADS;
    m_struThreadPool.dwTimerProxyThreadCount = DEFAULT_TIMERPROXY_THREADS;
    memset(&m_struMemPool, 0, sizeof(m_struMemPool));
    memset(m_szInitTime, 0, sizeof(m_szInitTime));
    m_byPlaybackParam.store(0);
    memset(m_szComDir, 0, sizeof(m_szComDir));
    // Copies no terminator; the cleared buffer supplies it, so the default must be shorter than
    // the field.
    memcpy(m_szComDir, CORE_SMS_DEFAULT_COM_DIR, strlen(CORE_SMS_DEFAULT_COM_DIR));
    m_byAccessSecurity.store(0);
    // By default exceptions go to each session's data callback, and the cleared record below
    // leaves no callback of an earlier run behind.
    m_byExceptionCBMode = ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_DATA_CB;
    memset(&m_struExceptionParam, 0, sizeof(m_struExceptionParam));
    SetDefaultDllPaths();
}

// Takes no lock itself: SetDefaults calls it with m_csConfig held, which also guards the loader.
void CCoreSMSGlobalCtrl::SetDefaultDllPaths()
{
    char szExeDir[DEPEND_LIB_PATH_LEN + 1] = {0};
    // Without the directory the text is emptied, and the paths below become bare library names.
    if (!CoreBase_GetCurExeDir(szExeDir, sizeof(szExeDir))) {
        szExeDir[0] = '\0';
    }
    static const struct {
        int iIndex;
        const char* szName;
    } s_stExeDirLibs[] = {
        {ENUM_DEPEND_LIB_SSLEAY, DEPEND_LIB_NAME_SSLEAY},
        {ENUM_DEPEND_LIB_LIBEAY, DEPEND_LIB_NAME_LIBEAY},
        {ENUM_DEPEND_LIB_ICONV, DEPEND_LIB_NAME_ICONV},
        {ENUM_DEPEND_LIB_ZLIB, DEPEND_LIB_NAME_ZLIB},
    };
    char szPath[DEPEND_LIB_PATH_LEN + 1] = {0};
    for (const auto& st : s_stExeDirLibs) {
        // Directory and name are joined without a separator, so the directory has to bring its
        // own.
        snprintf(szPath, sizeof(szPath), "%s%s", szExeDir, st.szName);
        m_DependLibLoader.SetDllLoadPath(st.iIndex, szPath);
    }
    // These two libraries are looked for below the current working directory and not beside the
    // executable. SetWOVComPath can move the second one later.
    snprintf(szPath, sizeof(szPath), "./%s%s", DEPEND_LIB_COM_DIR, DEPEND_LIB_NAME_RELAYKIT);
    m_DependLibLoader.SetDllLoadPath(ENUM_DEPEND_LIB_RELAYKIT, szPath);
    snprintf(szPath, sizeof(szPath), "./%s%s", DEPEND_LIB_COM_DIR, DEPEND_LIB_NAME_REMUXOR);
    m_DependLibLoader.SetDllLoadPath(ENUM_DEPEND_LIB_REMUXOR, szPath);
}

BOOL CCoreSMSGlobalCtrl::GetDllLoadPath(int iDllIndex, char* szPath, DWORD dwLen)
{
    // The loader has no lock of its own here, so reading a path needs the same mutex as setting
    // it.
    VDL_Guard lock(&m_csConfig);
    return m_DependLibLoader.GetDllLoadPath(iDllIndex, szPath, dwLen);
}

/* ---------------------------------------------------------------- init configuration */

BOOL CCoreSMSGlobalCtrl::SetSDKInitCfg(DWORD dwType, const void* pInBuff)
{
    // What pInBuff points to depends on dwType: a terminated text for paths and directories, a
    // configuration record for the last three types. The text view is used only for the former.
    const char* szText = static_cast<const char*>(pInBuff);
    switch (dwType) {
    case CORE_SMS_INIT_CFG_LIBEAY_PATH:
        return SetLibraryPath(ENUM_DEPEND_LIB_LIBEAY, "CORE_SMS_INIT_CFG_LIBEAY_PATH", "CORE_SMS_INIT_CFG_LIBEAY_PATH",
                              szText);
    case CORE_SMS_INIT_CFG_SSLEAY_PATH:
        return SetLibraryPath(ENUM_DEPEND_LIB_SSLEAY, "CORE_SMS_INIT_CFG_SSLEAY_PATH", "CORE_SMS_INIT_CFG_SSLEAY_PATH",
                              szText);
    case CORE_SMS_INIT_CFG_LIBICONV_PATH:
        // The first name is logged on a refusal, the second on success, so this type and the next
        // appear under different names in the two cases.
        return SetLibraryPath(ENUM_DEPEND_LIB_ICONV, "CORE_SMS_INIT_CFG_LIBICONV_PATH", "ENUM_DEPEND_LIB_ICONV",
                              szText);
    case CORE_SMS_INIT_CFG_ZLIB_PATH:
        return SetLibraryPath(ENUM_DEPEND_LIB_ZLIB, "CORE_SMS_INIT_CFG_ZLIB_PATH", "ENUM_DEPEND_LIB_ZLIB", szText);
    case CORE_SMS_INIT_CFG_CERTIFICATE_PATH:
        // The path fields are only stored here and handed out by the getters below; they do not
        // touch the library loader.
        return SetPathField(PATH_CERT, pInBuff);
    case CORE_SMS_INIT_CFG_PRIVATE_KEY_PATH:
        return SetPathField(PATH_KEY, pInBuff);
    case CORE_SMS_INIT_CFG_CA_CERTIFICATE_PATH:
        return SetPathField(PATH_CA, pInBuff);
    case CORE_SMS_INIT_CFG_EXTRA_PATH1:
        return SetPathField(PATH_EXTRA1, pInBuff);
    case CORE_SMS_INIT_CFG_EXTRA_PATH2:
        return SetPathField(PATH_EXTRA2, pInBuff);
    case CORE_SMS_INIT_CFG_EXTRA_PATH3:
        return SetPathField(PATH_EXTRA3, pInBuff);
    case CORE_SMS_INIT_CFG_OPENSSL_DIR:
        return SetOpenSSLDir(szText);
    case CORE_SMS_INIT_CFG_COM_DIR: {
        // Caught here so that the log names the type and an empty text does not reach the
        // assertion in SetWOVComPath.
        if (IsEmptyText(pInBuff)) {
            return RefuseEmpty("CORE_SMS_INIT_CFG_COM_DIR");
        }
        BOOL bRet = SetWOVComPath(szText);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "CCoreSMSGlobalCtrl::SetSDKInitCfg, CORE_SMS_INIT_CFG_COM_DIR, pInBuff[%s], bRet[%d]", szText,
                          (int)bRet);
        return bRet;
    }
    case CORE_SMS_INIT_CFG_ABILITY:
    case CORE_SMS_INIT_CFG_THREADPOOL:
    case CORE_SMS_INIT_CFG_MEMPOOL:
        // These shape what the start builds.
        if (m_bReady.load()) {
            CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
            return FALSE;
        }
        // The three record setters copy from the pointer without testing it, so this check must
        // stay ahead of them.
        if (pInBuff == nullptr) {
            return RefuseParam();
        }
        if (dwType == CORE_SMS_INIT_CFG_ABILITY) {
            return SetAbility(pInBuff);
        }
        return dwType == CORE_SMS_INIT_CFG_THREADPOOL ? SetThreadPool(pInBuff) : SetMemPool(pInBuff);
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSGlobalCtrl::SetSDKInitCfg, Invalid nType[%d]", (int)dwType);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
}

// Two places keep a path for each library, this object's loader and the core, and both are updated
// so that they agree.
BOOL CCoreSMSGlobalCtrl::SetLibraryPath(int iDllIndex, const char* szTypeName, const char* szSetName,
                                        const char* szPath)
{
    if (IsEmptyText(szPath)) {
        return RefuseEmpty(szTypeName);
    }
    {
        VDL_Guard lock(&m_csConfig);
        m_DependLibLoader.SetDllLoadPath(iDllIndex, szPath);
    }
    // Called after the lock is released, so m_csConfig is not held while the core works.
    CoreBase_SetDllLoadPath(iDllIndex, szPath);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreSMSGlobalCtrl::SetSDKInitCfg, %s, pInBuff[%s]", szSetName, szPath);
    return TRUE;
}

/* The 260-byte fields are read up to their terminator only; a text that fills the field without one is
 * refused, so what is kept is always terminated. */
BOOL CCoreSMSGlobalCtrl::SetPathField(int iField, const void* pInBuff)
{
    if (pInBuff == nullptr) {
        return RefuseParam();
    }
    // The count stops at the field length, so an unterminated buffer is not read beyond it. A text
    // of 259 characters is kept; an empty one and one of 260 are refused.
    size_t uLen = strnlen(static_cast<const char*>(pInBuff), CORE_SMS_PATH_FIELD_LEN);
    if (uLen == 0 || uLen >= CORE_SMS_PATH_FIELD_LEN) {
        return RefuseParam();
    }
    VDL_Guard lock(&m_csConfig);
    // Clearing the field first removes the rest of a longer old path and supplies the terminator
    // for the copy below.
    memset(m_szPathField[iField], 0, CORE_SMS_PATH_FIELD_LEN);
    memcpy(m_szPathField[iField], pInBuff, uLen);
    return TRUE;
}

BOOL CCoreSMSGlobalCtrl::SetOpenSSLDir(const char* szDir)
{
    if (IsEmptyText(szDir)) {
        return RefuseEmpty("CORE_SMS_INIT_CFG_OPENSSL_DIR");
    }
    char szCrypto[DEPEND_LIB_PATH_LEN + 1] = {0};
    char szSsl[DEPEND_LIB_PATH_LEN + 1] = {0};
    {
        VDL_Guard lock(&m_csConfig);
        // The loader joins the directory with the name it holds for each library; a refusal ends
        // the call before the core is told anything.
        if (!m_DependLibLoader.SetDllLoadDir(ENUM_DEPEND_LIB_LIBEAY, szDir) ||
            !m_DependLibLoader.SetDllLoadDir(ENUM_DEPEND_LIB_SSLEAY, szDir)) {
            return FALSE;
        }
        // The core takes one full path per library and not a directory, so the joined paths are
        // read back from the loader.
        m_DependLibLoader.GetDllLoadPath(ENUM_DEPEND_LIB_LIBEAY, szCrypto, sizeof(szCrypto));
        m_DependLibLoader.GetDllLoadPath(ENUM_DEPEND_LIB_SSLEAY, szSsl, sizeof(szSsl));
    }
    CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_LIBEAY, szCrypto);
    CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_SSLEAY, szSsl);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "CCoreSMSGlobalCtrl::SetSDKInitCfg, CORE_SMS_INIT_CFG_OPENSSL_DIR, pInBuff[%s]", szDir);
    return TRUE;
}

BOOL CCoreSMSGlobalCtrl::SetAbility(const void* pInBuff)
{
    // Works on a copy: the caller's record stays unchanged when zeros are replaced, and its
    // alignment does not matter.
    CORE_SMS_ABILITY_CFG struAbility;
    memcpy(&struAbility, pInBuff, sizeof(struAbility));
    DWORD* apdwCount[] = {&struAbility.dwMaxMultiCount, &struAbility.dwMaxStreamingCount, &struAbility.dwMaxRecordCount,
                          &struAbility.dwMaxVoiceCount};
    // All four counts are checked before anything is stored, so one bad value leaves the old
    // settings whole. A count must be 0 or lie between the two limits, both included.
    for (DWORD* pdwCount : apdwCount) {
        if (*pdwCount > CORE_SMS_MAX_ABILITY || (*pdwCount > 0 && *pdwCount < CORE_SMS_MIN_ABILITY)) {
            return FALSE;
        }
    }
    // Zero asks for the default, which is the highest count allowed.
    for (DWORD* pdwCount : apdwCount) {
        if (*pdwCount == 0) {
            *pdwCount = CORE_SMS_MAX_ABILITY;
        }
    }
    VDL_Guard lock(&m_csConfig);
    m_struAbility = struAbility;
    return TRUE;
}

BOOL CCoreSMSGlobalCtrl::SetThreadPool(const void* pInBuff)
{
    CORE_SMS_THREADPOOL_CFG struThread;
    memcpy(&struThread, pInBuff, sizeof(struThread));
    // The checks stop at the first count out of range; by then only the local copy may have been
    // altered.
    if (!CheckCount(&struThread.dwDefaultThreadCount, MAX_DEFAULT_THREADS, DEFAULT_DEFAULT_THREADS) ||
        !CheckCount(&struThread.dwAsyncIOThreadCount, MAX_ASYNCIO_THREADS, DefaultAsyncIOThreads()) ||
        !CheckCount(&struThread.dwMsgCBThreadCount, MAX_MSGCB_THREADS, DEFAULT_MSGCB_THREADS) ||
        !CheckCount(&struThread.dwServerLinkThreadCount, MAX_SERVERLINK_THREADS, DEFAULT_SERVERLINK_THREADS) ||
        !CheckCount(&struThread.dwTimerProxyThreadCount, MAX_TIMERPROXY_THREADS, DEFAULT_TIMERPROXY_THREADS)) {
        return FALSE;
    }
    // The core has its own record with other field names, so the counts are carried over one by
    // one and the zeros are already resolved.
    COREBASE_INIT_CFG_THREADPOOL struCore = {};
    struCore.dwDefaultMaxCount = struThread.dwDefaultThreadCount;
    struCore.dwMsgCBMaxCount = struThread.dwMsgCBThreadCount;
    struCore.dwServerLinkMaxCount = struThread.dwServerLinkThreadCount;
    struCore.dwTimerProxyMaxCount = struThread.dwTimerProxyThreadCount;
    struCore.dwAsyncIOMaxCount = struThread.dwAsyncIOThreadCount;
    // The core decides first. The counts kept here change only after it has accepted them, so the
    // header block does not report refused values.
    if (!CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_THREADPOOL, &struCore)) {
        return FALSE;
    }
    VDL_Guard lock(&m_csConfig);
    m_struThreadPool = struThread;
    return TRUE;
}

BOOL CCoreSMSGlobalCtrl::SetMemPool(const void* pInBuff)
{
    CORE_SMS_MEMPOOL_CFG struMemPool;
    memcpy(&struMemPool, pInBuff, sizeof(struMemPool));
    // The flag must be exactly 0 or 1; other nonzero values are refused and not taken as true.
    if (struMemPool.bNoMemPool != 0 && struMemPool.bNoMemPool != 1) {
        return FALSE;
    }
    COREBASE_INIT_CFG_MEMPOOL struCore;
    memset(&struCore, 0, sizeof(struCore));
    struCore.bNoMemPool = struMemPool.bNoMemPool;
    // As with the thread counts, a refusal by the core leaves the stored setting as it was.
    if (!CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_MEMPOOL, &struCore)) {
        return FALSE;
    }
    VDL_Guard lock(&m_csConfig);
    m_struMemPool = struMemPool;
    return TRUE;
}

/* ---------------------------------------------------------------- component directory */

BOOL CCoreSMSGlobalCtrl::SetWOVComPath(const char* szPath)
{
    if (szPath == nullptr || szPath[0] == '\0') {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSGlobalCtrl::SetWOVComPath, Invalid pPath[0x%X]",
                          (unsigned)(uintptr_t)szPath);
        CoreBase_Assert();
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Counting one past the limit is enough to tell a path of exactly VDL_MAX_PATH characters from
    // a longer one without reading further.
    size_t uLen = strnlen(szPath, VDL_MAX_PATH + 1);
    if (uLen > VDL_MAX_PATH) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSGlobalCtrl::SetWOVComPath, Invalid nLen[%d]", (int)uLen);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Starts out zeroed, so the text stays terminated after the copy and after the added slash.
    char szDir[CORE_SMS_COM_DIR_LEN] = {0};
    memcpy(szDir, szPath, uLen);
    // Backslashes become slashes, so the directory has one form from here on: "lib\\com" ends up
    // as "lib/com/".
    for (size_t i = 0; i < uLen; ++i) {
        if (szDir[i] == '\\') {
            szDir[i] = '/';
        }
    }
    // The index is valid because an empty path was refused above.
    if (szDir[uLen - 1] != '/') {
        // A path that already has the full length leaves no room for the closing slash, so it is
        // accepted only if it brings its own.
        if (uLen == VDL_MAX_PATH) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CCoreSMSGlobalCtrl::SetWOVComPath, Path Len is VDL_MAX_PATH, without / or \\");
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        szDir[uLen] = '/';
    }
    // The library's path keeps at most 259 characters.
    char szRemuxor[DEPEND_LIB_PATH_LEN] = {0};
    // The directory takes its share first and the name gets what is left: after 250 characters of
    // directory only 9 of the name fit. The last byte stays zero as the terminator.
    size_t uDir = strnlen(szDir, sizeof(szRemuxor) - 1);
    size_t uName = strnlen(DEPEND_LIB_NAME_REMUXOR, sizeof(szRemuxor) - 1 - uDir);
    memcpy(szRemuxor, szDir, uDir);
    memcpy(szRemuxor + uDir, DEPEND_LIB_NAME_REMUXOR, uName);
    // Directory and library path change under one hold of the lock, so a reader cannot meet the
    // new one with the old other.
    VDL_Guard lock(&m_csConfig);
    memcpy(m_szComDir, szDir, sizeof(m_szComDir));
    m_DependLibLoader.SetDllLoadPath(ENUM_DEPEND_LIB_REMUXOR, szRemuxor);
    return TRUE;
}

BOOL CCoreSMSGlobalCtrl::GetWOVComPath(char* szPath)
{
    if (szPath == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSGlobalCtrl::GetWOVComPath, NULL == pPath");
        CoreBase_Assert();
        return FALSE;
    }
    char szDir[CORE_SMS_COM_DIR_LEN] = {0};
    {
        // Copied first, so that neither the write to the caller's buffer nor the log call runs
        // under the lock.
        VDL_Guard lock(&m_csConfig);
        memcpy(szDir, m_szComDir, sizeof(szDir));
    }
    // Copies the text with its terminator only. No size is passed in, so the caller must provide
    // room for the longest directory, CORE_SMS_COM_DIR_LEN bytes.
    memcpy(szPath, szDir, strnlen(szDir, sizeof(szDir) - 1) + 1);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreSMSGlobalCtrl::GetWOVComPath, Path[%s]", szDir);
    return TRUE;
}

/* ---------------------------------------------------------------- small settings */

BOOL CCoreSMSGlobalCtrl::SetAccessSecurity(BYTE byAccessSecurity)
{
    // Only 0 and 2 are accepted; 1 is refused like any other value.
    if (byAccessSecurity != 0 && byAccessSecurity != 2) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSGlobalCtrl::SetAccessSecurity, Invalid byAccessSecurity[%d]",
                          (int)byAccessSecurity);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // A single atomic byte, so it is stored without m_csConfig.
    m_byAccessSecurity.store(byAccessSecurity);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreSMSGlobalCtrl::SetAccessSecurity, SUCC, m_byAccessSecurity[%d]",
                      (int)byAccessSecurity);
    return TRUE;
}

BOOL CCoreSMSGlobalCtrl::SetStreamPlaybackParam(BYTE byParam)
{
    // Takes any byte as it is; there is no range to check.
    m_byPlaybackParam.store(byParam);
    return TRUE;
}

BOOL CCoreSMSGlobalCtrl::SetExceptionCBMode(const ZEPA_SMS_EXCEPTION_PARAM* pExceptionParam)
{
    if (pExceptionParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreSMSGlobalCtrl::SetExceptionCBMode, Failed, pExceptionParam == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // The mode is read once, so the value checked is the value stored even if the caller changes
    // its record meanwhile.
    BYTE byMode = pExceptionParam->byMode;
    if (byMode > ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_EXCEPTION_CB) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSGlobalCtrl::SetExceptionCBMode, Failed, byMode[%d]",
                          (int)byMode);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // In this mode the callback is the only way an exception reaches the application, so a missing
    // one is refused here and not first noticed in DeliverException.
    if (byMode == ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_EXCEPTION_CB && pExceptionParam->fnCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreSMSGlobalCtrl::SetExceptionCBMode, Failed, fnCB == NULL, byMode[%d]", (int)byMode);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    {
        // Mode and record change together under the lock DeliverException copies them with, so it
        // cannot pair a new mode with an old callback.
        VDL_Guard lock(&m_csConfig);
        m_byExceptionCBMode = byMode;
        if (byMode == ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_EXCEPTION_CB) {
            m_struExceptionParam = *pExceptionParam;
        } else {
            // The other mode does not use the record; clearing it drops the old callback and user
            // pointer.
            memset(&m_struExceptionParam, 0, sizeof(m_struExceptionParam));
        }
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreSMSGlobalCtrl::SetExceptionCBMode, SUCC, m_byExceptionCBMode[%d]",
                      (int)byMode);
    return TRUE;
}

BYTE CCoreSMSGlobalCtrl::GetExceptionCBMode() const
{
    // The mode is a plain byte and not an atomic one, so even this short read needs the lock.
    VDL_Guard lock(&m_csConfig);
    return m_byExceptionCBMode;
}

CORE_SMS_ABILITY_CFG CCoreSMSGlobalCtrl::GetAbility() const
{
    // Returns a copy of the whole record, so the four counts come from the same setting.
    VDL_Guard lock(&m_csConfig);
    return m_struAbility;
}

CORE_SMS_THREADPOOL_CFG CCoreSMSGlobalCtrl::GetThreadPoolCfg() const
{
    VDL_Guard lock(&m_csConfig);
    return m_struThreadPool;
}

// The array reference makes the compiler check the size of the caller's buffer. iField is used as
// an index without a check, so it must be one of the PATH_ values.
void CCoreSMSGlobalCtrl::GetPathField(int iField, char (&szOut)[CORE_SMS_PATH_FIELD_LEN]) const
{
    VDL_Guard lock(&m_csConfig);
    memcpy(szOut, m_szPathField[iField], sizeof(szOut));
}

// An empty text means that no path was set, or that a reset has cleared it; the same holds for the
// two getters below.
void CCoreSMSGlobalCtrl::GetCertificatePath(char (&szOut)[CORE_SMS_PATH_FIELD_LEN]) const
{
    GetPathField(PATH_CERT, szOut);
}

void CCoreSMSGlobalCtrl::GetPrivateKeyPath(char (&szOut)[CORE_SMS_PATH_FIELD_LEN]) const
{
    GetPathField(PATH_KEY, szOut);
}

void CCoreSMSGlobalCtrl::GetCACertificatePath(char (&szOut)[CORE_SMS_PATH_FIELD_LEN]) const
{
    GetPathField(PATH_CA, szOut);
}

} // namespace NETTirel
