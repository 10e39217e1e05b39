/* The control object's stream-format objects: the library's function table and the converters' manager,
 * made on first use while started and deleted by the last stop. */
#include "CoreSMSGlobalCtrl.h"
#include "StreamConvert.h"

#include "ComInterfaceCoreBase.h"

#include <new>

namespace NETTirel {

CStreamConvertAPI* CCoreSMSGlobalCtrl::GetStreamConvertAPI()
{
    CStreamConvertAPI* pAPI = m_pStreamConvertAPI.load(std::memory_order_acquire);
    if (pAPI != nullptr) {
        return pAPI;
    }
    // Nothing is made outside a start: the last stop would not see it.
    if (!m_bReady.load() || m_bStopping.load()) {
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return nullptr;
    }
    VDL_Guard guard(CtrlMutex());
    if (!guard.IsLocked() || m_bStopping.load()) {
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return nullptr;
    }
    pAPI = m_pStreamConvertAPI.load();
    if (pAPI != nullptr) {
        return pAPI;
    }
    pAPI = new (std::nothrow) CStreamConvertAPI();
    if (pAPI == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSGlobalCtrl::GetStreamConvertAPI, new CStreamConvertAPI Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return nullptr;
    }
    if (!pAPI->LoadStreamConvert()) {
        // The load's own error (85) stays the reason; the next call loads anew.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSGlobalCtrl::GetStreamConvertAPI, LoadStreamConvert Failed");
        delete pAPI;
        return nullptr;
    }
    m_pStreamConvertAPI.store(pAPI, std::memory_order_release);
    return pAPI;
}

CStreamConvertMgr* CCoreSMSGlobalCtrl::GetStreamConvertMgr()
{
    CStreamConvertMgr* pMgr = m_pStreamConvertMgr.load(std::memory_order_acquire);
    if (pMgr != nullptr) {
        return pMgr;
    }
    if (!m_bReady.load() || m_bStopping.load()) {
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return nullptr;
    }
    VDL_Guard guard(CtrlMutex());
    if (!guard.IsLocked() || m_bStopping.load()) {
        return nullptr;
    }
    pMgr = m_pStreamConvertMgr.load();
    if (pMgr != nullptr) {
        return pMgr;
    }
    pMgr = new (std::nothrow) CStreamConvertMgr();
    if (pMgr == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return nullptr;
    }
    if (!pMgr->CheckResource()) {
        delete pMgr;
        return nullptr;
    }
    m_pStreamConvertMgr.store(pMgr, std::memory_order_release);
    return pMgr;
}

/* The manager goes first: a converter it still holds releases its library handle through the table.
 * Each leaves its pointer under the control's lock and is deleted without it: making a converter takes
 * that lock inside the member's slot lock, which the manager's deletion takes. */
void CCoreSMSGlobalCtrl::DestroyStreamConvert()
{
    CStreamConvertMgr* pMgr = nullptr;
    {
        VDL_Guard guard(CtrlMutex());
        pMgr = m_pStreamConvertMgr.exchange(nullptr);
    }
    delete pMgr;
    CStreamConvertAPI* pAPI = nullptr;
    {
        VDL_Guard guard(CtrlMutex());
        pAPI = m_pStreamConvertAPI.exchange(nullptr);
    }
    delete pAPI;
}

} // namespace NETTirel
