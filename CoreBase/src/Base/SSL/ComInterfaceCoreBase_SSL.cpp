/* The creators of TLS transport objects, the crypto instance and the CoreBase_ guards over them. */
#include "ComInterfaceCoreBase_SSL.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Start.h"
#include "CoreGlobalCtrlBase.h"
#include "SSLParam.h"
#include "SSLTrans.h"

#include <new>

using Marlo::CCoreGlobalCtrlBase;
using Marlo::CSSLTrans;
using Marlo::CSSLTransInterface;

namespace {

// Narrows a pointer to the width of the 0x%X log fields. On a 64-bit build only the low 32 bits
// remain, so the result serves for matching log lines and must not be turned back into a pointer.
unsigned PtrText(const void* p)
{
    return (unsigned)(uintptr_t)p;
}

/* A server object under the SSL library lock, with the log texts of szName. */
CSSLTransInterface* CreateServer(const char* szName, DWORD dwSSLVersion, BOOL bDTLS, BOOL bGM)
{
    // The server limit is exclusive, whereas Interim_CreateSSLTransEx accepts its maximum value
    // itself.
    if (dwSSLVersion >= SSL_TRANS_SERVER_VERSION_LIMIT) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, Invalid dwSSLVersion[%d]", szName, (int)dwSSLVersion);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return nullptr;
    }
    // Loading the library and constructing the object happen under one hold of the lock, so no
    // other holder of this mutex can run between the two steps.
    VDL_Guard guard(GetCoreGlobalCtrl()->CoreMutex(Marlo::ENUM_CORE_MUTEX_SSL_LIB));
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, SSLLibLock Failed 1, syserror[%d]", szName,
                          CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return nullptr;
    }
    CSSLTrans* pSSLTrans = nullptr;
    // A failed load leaves pSSLTrans null and falls through to the common exit. This function sets
    // no last error of its own here, unlike in its other failure branches.
    if (!CSSLTrans::CreateSSLTrans(TRUE, dwSSLVersion, bGM)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, LoadSSLLib Failed, dwSSLVersion[%d]", szName, (int)dwSSLVersion);
    } else {
        pSSLTrans = new (std::nothrow) CSSLTrans(TRUE, bDTLS, bGM);
        if (pSSLTrans == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, New pSSLTrans Failed", szName);
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        }
    }
    // The lock ends before the success log, so writing that line does not hold up other users of
    // the SSL library mutex.
    guard.Release();
    if (pSSLTrans != nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s, SUCC, pSSLTrans[0x%X], dwSSLVersion[%d]", szName, PtrText(pSSLTrans),
                          (int)dwSSLVersion);
    }
    return pSSLTrans;
}

} // namespace

// Creates a client object in three steps: load the library for the version, try to add the CA
// directory, then allocate. Only the first and last can make it return null. The caller owns the
// result and gives it back through Interim_DestroySSLTrans.
CSSLTransInterface* Interim_CreateSSLTransEx(DWORD dwSSLVersion)
{
    if (dwSSLVersion > SSL_TRANS_MAX_CLIENT_VERSION) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_CreateSSLTransEx, Invalid dwSSLVersion[%d]", (int)dwSSLVersion);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return nullptr;
    }
    if (!CSSLTrans::CreateSSLTrans(FALSE, dwSSLVersion)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_CreateSSLTransEx, LoadSSLLib Failed, dwSSLVersion[%d]",
                          (int)dwSSLVersion);
        return nullptr;
    }
    {
        // The CA directory joins the client context once; without one the creation still succeeds.
        VDL_Guard guard(GetCoreGlobalCtrl()->CoreMutex(Marlo::ENUM_CORE_MUTEX_SSL_LIB));
        // A lock that can't be taken just skips the CA step; it is not reported as a failed
        // creation.
        if (guard.IsLocked()) {
            // The last error is saved and put back around the CA load, so a caller whose creation
            // succeeded does not find an error left by this optional step.
            int iError = CoreBase_GetLastError();
            CSSLTrans::SSLTrans_CTX_Load_CA();
            CoreBase_SetLastError(iError);
        }
    }
    CSSLTrans* pSSLTrans = new (std::nothrow) CSSLTrans(FALSE, FALSE);
    if (pSSLTrans == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_CreateSSLTransEx, New pSSLTrans Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return nullptr;
    }
    CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "Interim_CreateSSLTransEx, SUCC, pSSLTrans[0x%X], dwSSLVersion[%d]",
                         PtrText(pSSLTrans), (int)dwSSLVersion);
    return pSSLTrans;
}

// Both server creators share CreateServer and differ only in the GM flag and in the name that
// prefixes their log lines.
CSSLTransInterface* Interim_CreateSSLServerEx(DWORD dwSSLVersion, BOOL bDTLS)
{
    return CreateServer("Interim_CreateSSLServerEx", dwSSLVersion, bDTLS, FALSE);
}

CSSLTransInterface* Interim_CreateSSLServerGMEx(DWORD dwSSLVersion, BOOL bDTLS)
{
    return CreateServer("Interim_CreateSSLServerGMEx", dwSSLVersion, bDTLS, TRUE);
}

void Interim_DestroySSLTrans(CSSLTransInterface* pSSLTrans)
{
    CoreBase_WriteTagLog(SSL_TRANS_LOG_TAG, "Interim_DestroySSLTrans, pInstance[0x%X]", PtrText(pSSLTrans));
    // The cast gives null both for a null argument and for an object that is not a CSSLTrans, so
    // both end in the error log below with nothing deleted.
    CSSLTrans* pTrans = dynamic_cast<CSSLTrans*>(pSSLTrans);
    if (pTrans == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_DestroySSLTrans, pSSLTrans == NULL");
        return;
    }
    // The core owns its crypto instance and deletes it at its last stop.
    if (GetCoreGlobalCtrl()->HasService(Marlo::ENUM_CORE_SERVICE_SSL_TRANS) && pTrans == Marlo::GetSSLTrans()) {
        // Refusing here keeps the pointer handed out by Interim_GetCryptionIns valid for its other
        // users. The service test comes first in the condition, so GetSSLTrans is not called when
        // the core lacks that service.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_DestroySSLTrans, pSSLTrans[0x%X] is the crypto instance",
                          PtrText(pTrans));
        return;
    }
    delete pTrans;
}

// Makes sure the library is loaded before handing out the shared instance. The pointer is
// borrowed: callers such as CoreBase_StrSHA256Hex use it without destroying it. Null means the
// load failed or there is no instance.
CSSLTransInterface* Interim_GetCryptionIns(void)
{
    if (!CSSLTrans::LoadSSLLibLocked("Interim_CreateSSLTransEx")) {
        return nullptr;
    }
    return Marlo::GetSSLTrans();
}

/* ---------------------------------------------------------------- CoreBase_ guards */

CSSLTransInterface* CoreBase_CreateSSLTrans(void)
{
    // Version 0 is the default for the variants without a version argument. The nullptr is typed
    // explicitly through the template argument because the lambda and the fallback must agree on
    // one return type.
    return Marlo::CoreBase_WhenStarted<CSSLTransInterface*>(nullptr, [] { return Interim_CreateSSLTransEx(0); });
}

CSSLTransInterface* CoreBase_CreateSSLTransEx(DWORD dwSSLVersion)
{
    return Marlo::CoreBase_WhenStarted<CSSLTransInterface*>(nullptr,
                                                            [&] { return Interim_CreateSSLTransEx(dwSSLVersion); });
}

CSSLTransInterface* CoreBase_CreateSSLServer(void)
{
    // Needs no guard of its own, since CoreBase_CreateSSLServerEx applies it.
    return CoreBase_CreateSSLServerEx(0);
}

CSSLTransInterface* CoreBase_CreateSSLServerEx(DWORD dwSSLVersion)
{
    return Marlo::CoreBase_WhenStarted<CSSLTransInterface*>(
        nullptr, [&] { return Interim_CreateSSLServerEx(dwSSLVersion, FALSE); });
}

BOOL CoreBase_DestroySSLTrans(CSSLTransInterface* pSSLTrans)
{
    return Marlo::CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        Interim_DestroySSLTrans(pSSLTrans);
        // TRUE tells that the destroy call ran, not that an object was deleted:
        // Interim_DestroySSLTrans returns nothing and may have refused a null pointer or the
        // crypto instance.
        return TRUE;
    });
}

BOOL CoreBase_SetSSLClientParam(CSSLTransInterface* pSSLTrans, INTER_SSL_PARAM* pSSLParam, DWORD dwDataLen)
{
    return Marlo::CoreBase_WhenStarted<BOOL>(
        FALSE, [&] { return Interim_SetSSLClientParam(pSSLTrans, pSSLParam, dwDataLen); });
}

BOOL CoreBase_SetSSLServerParam(CSSLTransInterface* pSSLTrans, INTER_SSL_PARAM* pSSLParam, DWORD dwDataLen)
{
    return Marlo::CoreBase_WhenStarted<BOOL>(
        FALSE, [&] { return Interim_SetSSLServerParam(pSSLTrans, pSSLParam, dwDataLen); });
}
