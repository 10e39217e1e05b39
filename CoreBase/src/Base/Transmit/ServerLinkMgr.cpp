/*
 * Creates server links of several transport kinds, keeps them in numbered slots and offers flat
 * functions that reach a link by its handle. The manager owns a memory pool for link objects and a
 * thread pool on which accepted TCP connections run. A create call passes its condition down to
 * NewMemoryObject, which picks the class. Later calls go through CLinkHold, which takes the slot's
 * lock for the length of the call, except in a link's own callback, where the link is reached
 * without it. Destroying does not use CLinkHold and is refused from the link's own callback.
 */
#include "ServerLinkMgr.h"

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "ServerLinkKDW.h"
#include "ServerLinkKDWDTLS.h"
#include "ServerLinkMQTT.h"
#include "ServerLinkTCP.h"
#include "ServerLinkUDP.h"
#include "ServerLinkZVUDP.h"
#include "ServerLinkZVUDPStream.h"
#include "ThreadPool.h"
#include "Utils_Assert.h"

#include <algorithm>
#include <cstring>

namespace Marlo {

namespace {
/* The piece size of the links' memory pool: the largest kind. */
const DWORD SERVER_LINK_MAX_OBJECT_SIZE =
    (DWORD)std::max({sizeof(CServerLinkTCP), sizeof(CServerLinkZVUDP), sizeof(CServerLinkZVUDPStream)});
} // namespace

// Two stages: the memory pool first, then the thread pool. A failure in either leaves
// m_hThreadPool null, and CheckResource then returns FALSE, which is how a half-built manager is
// recognised.
CServerLinkMgr::CServerLinkMgr(DWORD dwMaxThreads, DWORD dwStackSize)
    : CMemberMgrBase(SERVER_LINK_MGR_SIZE), m_hThreadPool(nullptr), m_dwMaxThreads(dwMaxThreads)
{
    INTER_MEMPOOL_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.dwMaxMemberSize = SERVER_LINK_MAX_OBJECT_SIZE;
    struParam.dwBucketMemberNum = SERVER_LINK_MEMPOOL_BUCKET;
    // The base class's check is named outright: this class's own CheckResource also asks for the
    // thread pool, which does not exist yet, and would fail here every time.
    if (!CMemberMgrBase::CheckResource() || !CreateMemoryPool(&struParam)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkMgr::CServerLinkMgr, CreateMemoryPool Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CServerLinkMgr::CServerLinkMgr, CreateMemoryPool SUCC, MemPoolIndex[%d]",
                      GetMemPoolIndex());
    // TCPLinkProc is fixed here as the procedure for the pool's work, so what a listen thread
    // posts has to be an INTER_LINK_MSG, the layout that procedure copies out.
    m_hThreadPool = Utils_CreatePriorityThreadPool(dwMaxThreads, SERVER_LINK_POOL_IDLE_MS, CServerLinkTCP::TCPLinkProc,
                                                   dwStackSize, 1);
    if (m_hThreadPool != nullptr) {
        Utils_SetPriorityThreadPoolName(m_hThreadPool, SERVER_LINK_POOL_NAME);
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CServerLinkMgr::CServerLinkMgr, VDL_ThreadPoolFlex_Create Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
    }
}

CServerLinkMgr::~CServerLinkMgr()
{
    // Every link's Stop waits for its connection work, which runs on the pool: links first.
    DWORD dwTotal = GetTotalNum();
    // Ends early once no member is left. Empty slots are passed over, so links in slots 0 and 5
    // are both reached.
    for (DWORD i = 0; i < dwTotal && GetCurrNum() > 0; ++i) {
        if (GetMember((int)i) != nullptr) {
            FreeIndex((int)i, TRUE);
        }
    }
    if (m_hThreadPool != nullptr) {
        Utils_DestroyPriorityThreadPool(m_hThreadPool, -1);
        m_hThreadPool = nullptr;
    }
}

BOOL CServerLinkMgr::CheckResource()
{
    return m_hThreadPool != nullptr && CMemberMgrBase::CheckResource() ? TRUE : FALSE;
}

// Builds the object alone and does not start it. qwCondition is the address of the caller's
// condition carried as an integer, so that struct has to stay alive while this runs. A null
// condition or an unknown byProType gives null.
CMemberBase* CServerLinkMgr::NewMemoryObject(UINT64 qwCondition)
{
    const INTER_SERVER_LINK_COND* pCond = reinterpret_cast<const INTER_SERVER_LINK_COND*>(qwCondition);
    if (pCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkMgr::NewMemoryObject, pCond == NULL");
        Utils_Assert();
        return nullptr;
    }
    CServerLinkBase* pLink = nullptr;
    switch (pCond->byProType) {
    case ENUM_LINK_TYPE_TCP:
        pLink = new (GetMemPoolIndex()) CServerLinkTCP();
        break;
    case ENUM_LINK_TYPE_KDW:
        pLink = new (GetMemPoolIndex()) CServerLinkKDW();
        break;
    case ENUM_LINK_TYPE_UDP:
        pLink = new (GetMemPoolIndex()) CServerLinkUDP();
        break;
    case ENUM_LINK_TYPE_ZVUDP:
        pLink = new (GetMemPoolIndex()) CServerLinkZVUDP();
        break;
    case ENUM_LINK_TYPE_ZVUDP_STREAM:
        pLink = new (GetMemPoolIndex()) CServerLinkZVUDPStream();
        break;
    case ENUM_LINK_TYPE_KDW_DTLS:
        pLink = new (GetMemPoolIndex()) CServerLinkKDWDTLS();
        break;
    case ENUM_LINK_TYPE_MQTT:
        // From the heap: the pool's pieces are sized for the kinds above.
        pLink = new (-1) CServerLinkMQTT();
        break;
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkMgr::NewMemoryObject, Invalid byProType[%d]",
                          pCond->byProType);
        return nullptr;
    }
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CServerLinkMgr::NewMemoryObject, new CServerLinkBase exception!!, byProType[%d]",
                          pCond->byProType);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pLink;
}

} // namespace Marlo

using Marlo::CServerLinkBase;
using Marlo::CServerLinkMgr;
using Marlo::CServerLinkTCP;

namespace {

/* One flat call's hold on a link: the slot's lock (read or write side) for the call. A thread inside
 * the link's own callback reaches it directly: the link's procedure keeps it alive, and the link's
 * Stop may be waiting for that very procedure while it holds the write side. */
class CLinkHold {
public:
    // The calling thread's own link is taken without a lock when the handle names it. Any other
    // link goes through the manager, where the slot is locked before its member is read; a failed
    // lock leaves the link pointer null.
    CLinkHold(int iLinkHandle, BOOL bWrite) : m_iHandle(iLinkHandle), m_bWrite(bWrite)
    {
        CServerLinkBase* pOwn = CServerLinkBase::GetCallBackLink();
        if (pOwn != nullptr && pOwn->GetIndex() == iLinkHandle && iLinkHandle >= 0) {
            m_pLink = pOwn;
            // Reported as locked although nothing was taken. m_pMgr stays null on this path, and
            // the destructor goes by that to release nothing.
            m_bLocked = TRUE;
            return;
        }
        m_pMgr = GetCoreGlobalCtrl()->GetServerLinkMgr();
        if (m_pMgr == nullptr) {
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            return;
        }
        m_bLocked = bWrite ? m_pMgr->LockMember(iLinkHandle) : m_pMgr->ReadLockMember(iLinkHandle);
        if (m_bLocked) {
            // A locked slot may still be empty or hold something other than a server link. The
            // pointer is then null while Locked() stays TRUE, so callers test both.
            m_pLink = dynamic_cast<CServerLinkBase*>(m_pMgr->GetMember(iLinkHandle));
        }
    }
    ~CLinkHold()
    {
        if (m_pMgr != nullptr && m_bLocked) {
            if (m_bWrite) {
                m_pMgr->UnlockMember(m_iHandle);
            } else {
                m_pMgr->ReadUnlockMember(m_iHandle);
            }
        }
    }
    // A copy would release the same lock a second time.
    CLinkHold(const CLinkHold&) = delete;
    CLinkHold& operator=(const CLinkHold&) = delete;

    BOOL Locked() const { return m_bLocked; }
    /* The link, or null with error 12 (an empty slot or no server link). */
    template <class T>
    T* Get() const
    {
        // The cast also checks the kind: asking for a CServerLinkTCP when the slot holds a link of
        // an unrelated class gives null, so a TCP-only call cannot reach the wrong object.
        T* p = dynamic_cast<T*>(m_pLink);
        if (p == nullptr) {
            CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        }
        return p;
    }

private:
    int m_iHandle;
    BOOL m_bWrite;
    CServerLinkMgr* m_pMgr = nullptr;
    BOOL m_bLocked = FALSE;
    CServerLinkBase* m_pLink = nullptr;
};

BOOL IsAcceptSlot(int iSlot)
{
    return iSlot >= 0 && iSlot < SERVER_LINK_ACCEPT_NUM ? TRUE : FALSE;
}

} // namespace

// Returns the new link's handle, or -1 without a manager. The condition's address is passed twice:
// NewMemoryObject reads its condition as this struct, and CServerLinkTCP::Start reads its start
// parameter as the same one.
int Interim_CreateServerLink(INTER_SERVER_LINK_COND* pCond)
{
    CServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetServerLinkMgr();
    if (pMgr == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    UINT64 qwCond = reinterpret_cast<UINT64>(pCond);
    return pMgr->AllocIndex2(qwCond, qwCond);
}

BOOL Interim_DestroyServerLink(int iLinkHandle)
{
    CServerLinkBase* pOwn = CServerLinkBase::GetCallBackLink();
    if (pOwn != nullptr && pOwn->GetIndex() == iLinkHandle) {
        // Its Stop would wait for the procedure this very call runs in.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_DestroyServerLink, Called In Own CallBack, iLinkHandle[%d]",
                          iLinkHandle);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    CServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetServerLinkMgr();
    if (pMgr == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return pMgr->FreeIndex(iLinkHandle, TRUE);
}

// Stops the link without freeing its slot, which stays taken until Interim_DestroyServerLink. The
// read side is enough for a TCP link, because its StopSever has a mutex of its own against a
// second close.
BOOL Interim_CloseServerLink(int iLinkHandle)
{
    CLinkHold hold(iLinkHandle, FALSE);
    if (!hold.Locked()) {
        return FALSE;
    }
    CServerLinkBase* pLink = hold.Get<CServerLinkBase>();
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_CloseServerLink, GetMember Failed, iLinkHandle[%d]",
                          iLinkHandle);
        return FALSE;
    }
    return pLink->StopSever();
}

int Interim_CloseAcceptHandle(int iLinkHandle, int iAcceptHandle)
{
    CLinkHold hold(iLinkHandle, FALSE);
    if (!hold.Locked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_CloseAcceptHandle, ReadLockMember Failed, iLinkHandle[%d], iAcceptHandle[%d]",
                          iLinkHandle, iAcceptHandle);
        return -1;
    }
    CServerLinkBase* pLink = hold.Get<CServerLinkBase>();
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_CloseAcceptHandle, GetMember Failed, iLinkHandle[%d], iAcceptHandle[%d]",
                          iLinkHandle, iAcceptHandle);
        return -1;
    }
    int iRet = pLink->CloseSessionHandle(iAcceptHandle);
    if (iRet != 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "Interim_CloseAcceptHandle, CloseSessionHandle Failed, iLinkHandle[%d], iAcceptHandle[%d], pLink[0x%X]",
            iLinkHandle, iAcceptHandle, (unsigned)(uintptr_t)pLink);
    }
    return iRet;
}

// Sends under the read side, so a slow send does not keep other readers of the same link out,
// while calls that need the write side wait until it has returned.
int Interim_ServerLinkSendData(int iLinkHandle, INTER_SERVER_SEND_DATA* pSendData)
{
    CLinkHold hold(iLinkHandle, FALSE);
    if (!hold.Locked()) {
        return -1;
    }
    CServerLinkBase* pLink = hold.Get<CServerLinkBase>();
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_ServerLinkSendData, GetMember Failed, iLinkHandle[%d]",
                          iLinkHandle);
        return -1;
    }
    return pLink->SendData(pSendData);
}

int Interim_SetInfo(int iLinkHandle, int iAcceptHandle, DWORD dwCommand, void* pBuf, int iLen)
{
    CLinkHold hold(iLinkHandle, FALSE);
    if (!hold.Locked()) {
        CoreBase_WriteTagLog(
            SERVER_LINK_LOG_TAG,
            "Interim_SetInfo, ReadLockMember Failed, iLinkHandle[%d], iAcceptHandle[%d], dwCommand[%d]", iLinkHandle,
            iAcceptHandle, (int)dwCommand);
        return -1;
    }
    CServerLinkBase* pLink = hold.Get<CServerLinkBase>();
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_SetInfo, GetMember Failed, iLinkHandle[%d], iAcceptHandle[%d], dwCommand[%d]",
                          iLinkHandle, iAcceptHandle, (int)dwCommand);
        return -1;
    }
    return pLink->SetInfo(iAcceptHandle, dwCommand, pBuf, iLen);
}

// Marks one connection's slot as no longer in use and returns without waiting: the receive loop
// sees the mark before its next read. Interim_WaitRecvThread is the call that waits for the end.
void Interim_ExitRecvThread(int iListenLink, int iStreamLink)
{
    CLinkHold hold(iListenLink, TRUE);
    CServerLinkTCP* pLink = hold.Locked() ? hold.Get<CServerLinkTCP>() : nullptr;
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_ExitRecvThread, GetMember Failed, iListenLink[%d], iStreamLink[%d]", iListenLink,
                          iStreamLink);
        return;
    }
    pLink->DelAcceptIndex(iStreamLink);
}

void Interim_ExitRecvThreadByAddr(int iListenLink, const VDL_SOCKADDR* pPeerAddr)
{
    CLinkHold hold(iListenLink, TRUE);
    // Only a KDW-over-DTLS link keeps its peers by address.
    Marlo::CServerLinkKDWDTLS* pLink = hold.Locked() ? hold.Get<Marlo::CServerLinkKDWDTLS>() : nullptr;
    if (pLink == nullptr || pPeerAddr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_ExitRecvThread, GetMember Failed, iListenLink[%d]", iListenLink);
        return;
    }
    pLink->DelDtlsClient(pPeerAddr);
}

// Gives a connection the handle that its later events carry. The connection's procedure may be
// running meanwhile; it reads the handle afresh for each data event. An accept index outside the
// table is ignored without a log.
void Interim_SetPreviewHandle(int iListenLink, int iStreamLink, int iPreviewHandle)
{
    CLinkHold hold(iListenLink, TRUE);
    if (!hold.Locked()) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "Interim_SetPreviewHandle, LockMember Failed, iListenLink[%d], iStreamLink[%d], iPreviewHandle[%d]",
            iListenLink, iStreamLink, iPreviewHandle);
        return;
    }
    CServerLinkTCP* pLink = hold.Get<CServerLinkTCP>();
    if (pLink != nullptr && IsAcceptSlot(iStreamLink)) {
        pLink->SetStreamHandle(iStreamLink, iPreviewHandle);
    }
}

// Blocks until the connection's procedure has released its slot, holding the link's write side all
// the while. Callbacks of this link can still call in, because CLinkHold lets them through without
// the lock; otherwise they would wait for this call and it for them.
void Interim_WaitRecvThread(int iListenLink, int iStreamLink)
{
    CLinkHold hold(iListenLink, TRUE);
    if (!hold.Locked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_WaitRecvThread, LockMember Failed, iListenLink[%d], iStreamLink[%d]", iListenLink,
                          iStreamLink);
        return;
    }
    CServerLinkTCP* pLink = hold.Get<CServerLinkTCP>();
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_WaitRecvThread, GetMember Failed, iListenLink[%d], iStreamLink[%d]", iListenLink,
                          iStreamLink);
        return;
    }
    if (IsAcceptSlot(iStreamLink)) {
        pLink->WaitRecvFinished(iStreamLink);
    }
}
