/*
 * Manages a fixed number of server slots and, beside them, an array with one atomic status word
 * per slot, so a status query needs no member lock. A handle is the slot index and also the index
 * into that array, which is why it is bounded before each access. Destroy frees a slot between two
 * status changes, and the search for a used address walks the slots, locking them one at a time.
 */
#include "BaseServerManager.h"

#include "ComInterfaceCoreBase.h"

#include <string.h>

namespace {
const DWORD PENDING_DESTROY_STEP_MS = 5;
} // namespace

namespace NETTirel {

CBaseServerManager::CBaseServerManager(DWORD dwTotalNum)
    : Marlo::CMemberMgrBase(dwTotalNum), m_pServerStatus(nullptr), m_dwStatusNum(0), m_iPendingDestroy(0)
{
    // With no slots, or when the allocation below fails, m_pServerStatus stays null and
    // CheckResource returns FALSE from then on.
    if (dwTotalNum == 0) {
        return;
    }
    void* pBlock = CoreBase_NewArray(dwTotalNum * (DWORD)sizeof(int32_t));
    if (pBlock != nullptr) {
        memset(pBlock, 0, dwTotalNum * sizeof(int32_t));
        m_pServerStatus = static_cast<volatile int32_t*>(pBlock);
        m_dwStatusNum = dwTotalNum;
    }
}

CBaseServerManager::~CBaseServerManager()
{
    // Has to come before the array is released, because Destroy writes STOPPING and STOPPED into
    // it.
    DestroyAll();
    if (m_pServerStatus != nullptr) {
        CoreBase_DelArray(const_cast<int32_t*>(m_pServerStatus));
        m_pServerStatus = nullptr;
    }
}

BOOL CBaseServerManager::CheckResource()
{
    return m_pServerStatus != nullptr && Marlo::CMemberMgrBase::CheckResource() ? TRUE : FALSE;
}

int CBaseServerManager::Create(DWORD dwType, void* pParam)
{
    (void)dwType;
    return AllocIndex2(0, (UINT64)(uintptr_t)pParam);
}

BOOL CBaseServerManager::IsValidHandle(int iHandle) const
{
    return iHandle >= 0 && (DWORD)iHandle < m_dwStatusNum ? TRUE : FALSE;
}

BOOL CBaseServerManager::Destroy(int iHandle)
{
    if (!IsValidHandle(iHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CBaseServerManager::Destroy, Invalid iHandle[%d]", iHandle);
        CoreBase_Assert();
        return FALSE;
    }
    // Set before FreeIndex begins, so IsServerRunning already answers FALSE while the server is
    // being freed.
    SetServerStatus(iHandle, SMS_SERVER_STATUS_STOPPING);
    BOOL bRet = FreeIndex(iHandle, TRUE);
    SetServerStatus(iHandle, SMS_SERVER_STATUS_STOPPED);
    return bRet;
}

BOOL CBaseServerManager::IsAddressUsed(const INTER_SMS_SERVER_ADDR* pAddr)
{
    int iTotal = (int)GetTotalNum();
    for (int i = 0; i < iTotal; ++i) {
        if (!LockMember(i)) {
            continue;
        }
        CBaseServer* pServer = dynamic_cast<CBaseServer*>(GetMember(i));
        BOOL bSame = pServer != nullptr && pServer->IsSameAddress(pAddr);
        // The slot is unlocked before the result is looked at, so the early return below leaves no
        // lock behind.
        UnlockMember(i);
        if (bSame) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return TRUE;
        }
    }
    return FALSE;
}

// Calls the hook for each index, occupied or not, so an override has to check the slot itself. The
// result is the number of slots, not of servers.
int CBaseServerManager::ForEachServer()
{
    int iTotal = (int)GetTotalNum();
    for (int i = 0; i < iTotal; ++i) {
        OnEachServer(i);
    }
    return iTotal;
}

void CBaseServerManager::OnEachServer(int iHandle)
{
    (void)iHandle;
}

BOOL CBaseServerManager::IsServerRunning(int iHandle)
{
    if (!CheckResource()) {
        return FALSE;
    }
    if (!IsValidHandle(iHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CBaseServerManager::IsServerRunning, Invalid iHandle[%d]", iHandle);
        CoreBase_Assert();
        return FALSE;
    }
    return VDL_AtomicGet(&m_pServerStatus[iHandle]) == SMS_SERVER_STATUS_RUNNING ? TRUE : FALSE;
}

BOOL CBaseServerManager::SetServerStatus(int iHandle, DWORD dwStatus)
{
    if (!CheckResource()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CBaseServerManager::SetServerStatus, CheckResource Failed, iHandle[%d]",
                          iHandle);
        return FALSE;
    }
    if (!IsValidHandle(iHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CBaseServerManager::SetServerStatus, Invalid iHandle[%d]", iHandle);
        CoreBase_Assert();
        return FALSE;
    }
    VDL_AtomicSet(&m_pServerStatus[iHandle], (int32_t)dwStatus);
    return TRUE;
}

void CBaseServerManager::DestroyAll()
{
    WaitPendingDestroy();
    int iTotal = (int)GetTotalNum();
    for (int i = 0; i < iTotal; ++i) {
        if (GetMember(i) != nullptr) {
            CBaseServerManager::Destroy(i);
        }
    }
}

// Sleeps in 5 ms steps until the pending count is down to 0; DestroyAll calls it first so that it
// does not free slots while a destroy is still pending.
void CBaseServerManager::WaitPendingDestroy()
{
    while (m_iPendingDestroy.load() > 0) {
        VDL_Sleep(PENDING_DESTROY_STEP_MS);
    }
}

} // namespace NETTirel
