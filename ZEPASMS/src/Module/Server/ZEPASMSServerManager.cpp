/*
 * Turns a listener request into a running choice of server object and gives the caller a handle
 * for it. Create passes the address of the parameter block to AllocIndex2 as a 64-bit condition,
 * and NewMemoryObject reads that block to pick one of four server classes by link mode and
 * encryption. The reason for a refusal travels back beside the framework, in a thread-local that
 * Create reads after the allocation fails. Destroy gives a single handle back, and the destructor
 * releases whatever is left.
 */
#include "ZEPASMSServerManager.h"

#include "ComInterfaceCoreBase.h"
#include "ZEPASMSGlobalCtrl.h"
#include "ZEPASMSKdwServer.h"
#include "ZEPASMSTcpServer.h"
#include "ZEPASMSTlsServer.h"

#include <exception>

namespace {
/* Why NewMemoryObject refused, for Create: the member framework reports every refusal as 41. */
thread_local int t_iRefusal = 0;

// Records the code twice: as the last error, and in t_iRefusal so that Create can restore it
// afterwards. The null return is what refuses the object.
Marlo::CMemberBase* Refuse(int iError)
{
    CoreBase_SetLastError(iError);
    t_iRefusal = iError;
    return nullptr;
}
} // namespace

namespace NETTirel {

CZEPASMSServerManager::CZEPASMSServerManager(DWORD dwTotalNum) : CCoreSMSServerManager(dwTotalNum) {}

CZEPASMSServerManager::~CZEPASMSServerManager()
{
    /* the listeners go while this class's Destroy and NewMemoryObject still exist */
    DestroyAll();
}

Marlo::CMemberBase* CZEPASMSServerManager::NewMemoryObject(UINT64 qwCondition)
{
    const INTER_SMS_SERVER_PARAM* pCond = reinterpret_cast<const INTER_SMS_SERVER_PARAM*>(qwCondition);
    if (pCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZEPASMSServerManager::NewMemoryObject, pCond is NULL");
        return Refuse(NET_LUM_PARAM_ERROR);
    }
    BOOL bKdw = pCond->byLinkMode == ENUM_ZEPA_SMS_LINK_MODE_KDW;
    BOOL bTcp = pCond->byLinkMode == ENUM_ZEPA_SMS_LINK_MODE_TCP;
    BOOL bTls = pCond->byLinkEncrypt == ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS;
    // Both fields must hold a known value before anything is allocated. KDW with TLS gives the
    // DTLS server and TCP with no encryption the plain one, while TCP with an unknown encryption
    // value is refused here.
    if ((!bTcp && !bKdw) || (!bTls && pCond->byLinkEncrypt != ENUM_ZEPA_SMS_LINK_ENCRYPT_NONE)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CZEPASMSServerManager::NewMemoryObject, Invalid byLinkMode[%d], byLinkEncrypt[%d]",
                          pCond->byLinkMode, pCond->byLinkEncrypt);
        return Refuse(NET_LUM_PARAM_ERROR);
    }
    CCoreSMSServer* pServer = nullptr;
    // A constructor that throws ends as a null pointer, so the failure is reported as
    // NET_LUM_RESOURCE_ERROR and no standard exception passes into the framework.
    try {
        if (bKdw) {
            pServer = bTls ? static_cast<CCoreSMSServer*>(new (-1) CZEPASMSKdwDtlsServer())
                           : static_cast<CCoreSMSServer*>(new (-1) CZEPASMSKdwServer());
        } else {
            pServer = bTls ? static_cast<CCoreSMSServer*>(new (-1) CZEPASMSTlsServer())
                           : static_cast<CCoreSMSServer*>(new (-1) CZEPASMSTcpServer());
        }
    } catch (const std::exception&) {
        pServer = nullptr;
    }
    if (pServer == nullptr) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CZEPASMSServerManager::NewMemoryObject, new Server exception! byLinkMode[%d], byLinkEncrypt[%d]",
            pCond->byLinkMode, pCond->byLinkEncrypt);
        return Refuse(NET_LUM_RESOURCE_ERROR);
    }
    return pServer;
}

int CZEPASMSServerManager::Create(DWORD dwType, void* pParam)
{
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZEPASMSServerManager::Create, pParam is NULL, iServerType[%d]",
                          (int)(uintptr_t)pParam);
        (void)dwType;
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    UINT64 qwParam = (UINT64)(uintptr_t)pParam;
    // Cleared before each allocation: otherwise a code left by an earlier refusal on this thread
    // would be reported for a failure that never reached Refuse. While it stays zero, the last
    // error is left as the framework set it.
    t_iRefusal = 0;
    int iHandle = AllocIndex2(qwParam, qwParam);
    if (iHandle == -1) {
        if (t_iRefusal != 0) {
            CoreBase_SetLastError(t_iRefusal);
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZEPASMSServerManager::Create, AllocIndex Failed");
    }
    return iHandle;
}

BOOL CZEPASMSServerManager::Destroy(int iHandle)
{
    BOOL bRet = FreeIndex(iHandle, TRUE);
    if (!bRet) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZEPASMSServerManager::Destroy, FreeIndex Failed, iHandle[%d]", iHandle);
    }
    return bRet;
}

} // namespace NETTirel
