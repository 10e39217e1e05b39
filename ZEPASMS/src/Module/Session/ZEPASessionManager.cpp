/*
 * Creates the session object for a requested type and gives it back through the pool's common base
 * class. The type arrives as the address of a DWORD, is checked against the four known values and
 * then selects the class; every failure is logged, sets the last error and yields null.
 */
#include "ZEPASessionManager.h"

#include "ComInterfaceCoreBase.h"
#include "ZEPASMSGlobalCtrl.h"
#include "ZEPASMSKdwSession.h"
#include "ZEPASMSTcpSession.h"
#include "ZEPASMSTlsSession.h"

#include <exception>

namespace NETTirel {

CZEPASessionManager::CZEPASessionManager(DWORD dwTotalNum) : CCoreSessionManager(dwTotalNum) {}

CZEPASessionManager::~CZEPASessionManager()
{
    // This must run while the object is still a CZEPASessionManager: once the base destructor has
    // started, virtual calls no longer reach the overrides of this class.
    StopDestroyPool();
}

Marlo::CMemberBase* CZEPASessionManager::NewMemoryObject(UINT64 qwCondition)
{
    const DWORD* pdwType = reinterpret_cast<const DWORD*>(qwCondition);
    if (pdwType == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZEPASessionManager::NewMemoryObject, pCond == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return nullptr;
    }
    DWORD dwSessionType = *pdwType;
    // Unknown types stop here, so the last else below can mean TCP alone. A new type needs both an
    // entry here and a branch there, or it would become a TCP session.
    if (dwSessionType != INTER_SMS_SESSION_TYPE_TCP && dwSessionType != INTER_SMS_SESSION_TYPE_TLS &&
        dwSessionType != INTER_SMS_SESSION_TYPE_KDW && dwSessionType != INTER_SMS_SESSION_TYPE_KDW_DTLS) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZEPASessionManager::NewMemoryObject, Invalid dwSessionType[%d]",
                          (int)dwSessionType);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return nullptr;
    }
    CCoreSMSSession* pSession = nullptr;
    try {
        if (dwSessionType == INTER_SMS_SESSION_TYPE_KDW) {
            pSession = new (-1) CZEPASMSKdwSession();
        } else if (dwSessionType == INTER_SMS_SESSION_TYPE_KDW_DTLS) {
            pSession = new (-1) CZEPASMSKdwDtlsSession();
        } else if (dwSessionType == INTER_SMS_SESSION_TYPE_TLS) {
            pSession = new (-1) CZEPASMSTlsSession();
        } else {
            pSession = new (-1) CZEPASMSTcpSession();
        }
    } catch (const std::exception&) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CZEPASessionManager::NewMemoryObject, new Session exception!! dwSessionType[%d]",
                          (int)dwSessionType);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return nullptr;
    }
    // Creation can fail by exception or by a null result; this branch covers the second and falls
    // through to return the null.
    if (pSession == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CZEPAVoiceSessionManager::NewMemoryObject, new Session Failed, dwSessionType[%d]",
                          (int)dwSessionType);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pSession;
}

} // namespace NETTirel
