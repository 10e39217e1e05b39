/* The manager of every secure link session: its pool, creation by the listener's record, and the
 * input path under each session's read lock. */
#include "SecureServerLink.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "MemPool.h"

#include <cstring>
#include <new>

namespace Marlo {

// Creates, finds and destroys the server's link sessions by integer handle, with CMemberMgrBase
// keeping the table of members and their locks. Create passes the listener's record on as an
// integer, and the session's Start turns it back into a pointer. InputData, IsKeyed and
// DestroyClosed take the member's read lock before they look the session up and release it before
// they return or destroy. Construction sets m_bInitSucc once the memory pool exists, or at once
// when pools are off, and CheckResource reports that result.
CSecureServerLinkMgr::CSecureServerLinkMgr() : CMemberMgrBase(SECURE_LINK_MGR_SIZE)
{
    INTER_MEMPOOL_PARAM st;
    memset(&st, 0, sizeof(st));
    st.dwMaxMemberSize = (DWORD)sizeof(CSecureServerLinkSession);
    st.dwBucketMemberNum = 16;
    if (!GetCoreGlobalCtrl()->IsUseMemPool()) {
        m_bInitSucc = TRUE;
        return;
    }
    if (!CreateMemoryPool(&st)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSecureServerLinkMgr::CSecureServerLinkMgr, CreateMemoryPool Failed, dwTotalNum[%d]",
                          SECURE_LINK_MGR_SIZE);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "CSecureServerLinkMgr::CSecureServerLinkMgr, CreateMemoryPool SUCC, MemPoolIndex[%d]",
                      GetMemPoolIndex());
    m_bInitSucc = TRUE;
}

BOOL CSecureServerLinkMgr::CheckResource()
{
    // Both halves must hold: the base class's own check, and the flag that the constructor sets on
    // its two successful paths.
    if (!CMemberMgrBase::CheckResource() || !m_bInitSucc) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSecureServerLinkMgr::CheckResource, Failed, m_bInitSucc[%d]",
                          m_bInitSucc);
        return FALSE;
    }
    return TRUE;
}

CMemberBase* CSecureServerLinkMgr::NewMemoryObject(UINT64)
{
    // The placement argument selects the memory pool. A null object is logged and handed back as
    // null, with the last error set.
    CSecureServerLinkSession* p = new (GetMemPoolIndex()) CSecureServerLinkSession();
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSecureServerLinkMgr::NewMemoryObject, new CSecureServerLinkSession Failed!");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return p;
}

int CSecureServerLinkMgr::Create(SECURE_LINK_PARAM* pLinkParam)
{
    if (pLinkParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSecureServerLinkMgr::Create, NULL == pLinkParam");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    // The pointer travels as a plain integer. The session copies the record and does not keep this
    // pointer, but the callback and pUser inside it are used for as long as the session delivers
    // data.
    return AllocIndex2(0, reinterpret_cast<UINT64>(pLinkParam));
}

BOOL CSecureServerLinkMgr::Destroy(int iSecureHandle)
{
    BOOL bRet = FreeIndex(iSecureHandle, TRUE);
    CoreBase_WriteTagLog(7, "[%d]CSecureServerLinkMgr::Destroy, iSecureHandle[%d], bRet[%d]", iSecureHandle,
                         iSecureHandle, bRet);
    return bRet;
}

int CSecureServerLinkMgr::InputData(int iSecureHandle, INTER_R_LINK_DATA* pEvent)
{
    if (pEvent == nullptr || pEvent->pData == nullptr || pEvent->dwDataLen == 0) {
        CoreBase_WriteTagLog(7, "[%d]CSecureServerLinkMgr::InputData, pLinkData is NULL", iSecureHandle);
        return SECURE_PROC_PARAM_ERROR;
    }
    // The lock stays held while the session works, and that includes the owner's data callback. A
    // callback that wants the session gone sets bDestroy in its record, which comes back from here
    // as SECURE_PROC_DESTROY.
    if (!ReadLockMember(iSecureHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSecureServerLinkMgr::InputData, ReadLockMember Failed, iSecureHandle[%d], "
                          "dwSequence[0x%X], Addr[%s:%d]",
                          iSecureHandle, pEvent->dwSequence, pEvent->szRemoteIP, pEvent->wRemotePort);
        return SECURE_PROC_GO_ON;
    }
    CSecureServerLinkSession* p = dynamic_cast<CSecureServerLinkSession*>(GetMember(iSecureHandle));
    int iRet = SECURE_PROC_PARAM_ERROR;
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSecureServerLinkMgr::InputData, GetMember Failed, iSecureHandle[%d], dwSequence[0x%X], "
                          "Addr[%s:%d]",
                          iSecureHandle, pEvent->dwSequence, pEvent->szRemoteIP, pEvent->wRemotePort);
    } else {
        iRet = p->InputData(pEvent);
    }
    ReadUnlockMember(iSecureHandle);
    return iRet;
}

BOOL CSecureServerLinkMgr::IsKeyed(int iSecureHandle)
{
    if (!ReadLockMember(iSecureHandle)) {
        return FALSE;
    }
    CSecureServerLinkSession* p = dynamic_cast<CSecureServerLinkSession*>(GetMember(iSecureHandle));
    BOOL bKeyed = p != nullptr && p->IsKeyed();
    ReadUnlockMember(iSecureHandle);
    return bKeyed;
}

BOOL CSecureServerLinkMgr::DestroyClosed(int iSecureHandle)
{
    // ForgetConnection has to come before Destroy, because the session's cleanup closes a
    // connection handle it still holds. The lock is released in between, and Destroy is called
    // even if the lock or the lookup failed.
    if (ReadLockMember(iSecureHandle)) {
        CSecureServerLinkSession* p = dynamic_cast<CSecureServerLinkSession*>(GetMember(iSecureHandle));
        if (p != nullptr) {
            p->ForgetConnection();
        }
        ReadUnlockMember(iSecureHandle);
    }
    return Destroy(iSecureHandle);
}

} // namespace Marlo
