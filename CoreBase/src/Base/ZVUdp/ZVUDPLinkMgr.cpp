/* The reliable-UDP link manager: picks the class of a new member from its create record, keeps a pool
 * for the socket dispatchers and one for the other members, and holds the engine's timers. */
#include "ZVUDPLinkMgr.h"

#include "../Object/ObjectBlock.h"
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "MemPool.h"
#include "Utils_Assert.h"
#include "ZVUDPLink.h"
#include "ZVUdp.h"
#include "ZVUdpCommand.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Marlo {

namespace {
const DWORD ZVUDP_MEMPOOL_BUCKET = 16;

// The four timers are in milliseconds and atomic, so they are read and changed without a lock.
// With the defaults a client heartbeat falls due at 60000, before the client timeout at 80000 and
// the server timeout at 90000.
std::atomic<DWORD> g_dwClientHeartMs{60000};
std::atomic<DWORD> g_dwClientTimeoutMs{80000};
std::atomic<DWORD> g_dwServerTimeoutMs{90000};
std::atomic<DWORD> g_dwSweepMs{1000};

// Zero means "keep the current value", so a caller can clear the record and fill in one field. A
// record with only a sweep of 500 leaves 60000, 80000 and 90000 in place. It also means that a
// timer can't be set to zero.
void SetIfGiven(std::atomic<DWORD>& dwField, DWORD dwValue)
{
    if (dwValue != 0) {
        dwField.store(dwValue);
    }
}
} // namespace

// Each getter loads the value anew, so a changed timer is seen by the next call; a caller that
// keeps its own copy doesn't notice the change.
DWORD ZVUdpTimers::ClientHeartMs()
{
    return g_dwClientHeartMs.load();
}
DWORD ZVUdpTimers::ClientTimeoutMs()
{
    return g_dwClientTimeoutMs.load();
}
DWORD ZVUdpTimers::ServerTimeoutMs()
{
    return g_dwServerTimeoutMs.load();
}
DWORD ZVUdpTimers::SweepMs()
{
    return g_dwSweepMs.load();
}

// A failure here shows only in the log, the last error and m_bPoolCreated, which stays 0 unless
// both pools were made.
CZVUDPLinkMgr::CZVUDPLinkMgr(DWORD dwTotalNum)
    : CMemberMgrBase(dwTotalNum), m_nClassZVUdpCommandMemPoolIndex(-1), m_bPoolCreated(0)
{
    INTER_MEMPOOL_PARAM stCommand;
    memset(&stCommand, 0, sizeof(stCommand));
    // A piece has to hold the block head as well as the dispatcher object, so both sizes are
    // added.
    stCommand.dwMaxMemberSize = (DWORD)(sizeof(CZVUdpCommand) + sizeof(OBJECT_BLOCK_HEAD));
    stCommand.dwBucketMemberNum = ZVUDP_MEMPOOL_BUCKET;
    stCommand.dwMaxMemberNum = dwTotalNum;
    // With memory pools switched off the index is -1 and takes the same exit as a failed creation:
    // the resource error is set and no member pool is made.
    m_nClassZVUdpCommandMemPoolIndex = GetCoreGlobalCtrl()->IsUseMemPool() ? CoreBase_CreateMemoryPool(&stCommand) : -1;
    if (m_nClassZVUdpCommandMemPoolIndex < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZVUDPLinkMgr::CZVUDPLinkMgr, CreateMemoryPool Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "CZVUDPLinkMgr::CZVUDPLinkMgr, CreateMemoryPool SUCC, m_nClassZVUdpCommandMemPoolIndex[%d]",
                      m_nClassZVUdpCommandMemPoolIndex);
    INTER_MEMPOOL_PARAM stMember;
    // Called from a constructor, this runs this class's own version, even if a derived class has
    // another.
    GetMemPoolParam(&stMember);
    if (!CreateMemoryPool(&stMember)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZVUDPLinkMgr::CZVUDPLinkMgr, CreateMemoryPool Failed");
        // Undo the first pool so that either both exist or neither does. The reset to -1 keeps the
        // destructor from destroying it a second time.
        CoreBase_DestroyMemoryPool(m_nClassZVUdpCommandMemPoolIndex);
        m_nClassZVUdpCommandMemPoolIndex = -1;
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CZVUDPLinkMgr::CZVUDPLinkMgr, CreateMemoryPool SUCC, MemPoolIndex[%d]",
                      GetMemPoolIndex());
    m_bPoolCreated = 1;
}

CZVUDPLinkMgr::~CZVUDPLinkMgr()
{
    /* Dispatchers first: each destroys its own connections, which would otherwise outlive the
     * socket they share. */
    DWORD dwTotal = GetTotalNum();
    // Pass 0 frees only dispatchers, pass 1 whatever is left. With a connection in slot 0 and a
    // dispatcher in slot 1, slot 1 goes first and slot 0 is visited again in the second pass.
    for (int iPass = 0; iPass < 2; ++iPass) {
        // The member count is read again on each turn because freeing a dispatcher can remove
        // other members too; at zero the scan stops early.
        for (DWORD i = 0; i < dwTotal && GetCurrNum() > 0; ++i) {
            BOOL bDispatcher = FALSE;
            if (GetMember((int)i) == nullptr) {
                continue;
            }
            // The type is examined under the read lock and kept in bDispatcher, so the lock is
            // already released when FreeIndex runs. A slot that can't be locked is skipped.
            if (ReadLockMember((int)i)) {
                bDispatcher = dynamic_cast<CZVUdpCommand*>(GetMember((int)i)) != nullptr;
                ReadUnlockMember((int)i);
            } else {
                continue;
            }
            if (iPass == 1 || bDispatcher) {
                FreeIndex((int)i, TRUE);
            }
        }
    }
    // This must follow the loops, since the dispatchers freed there live in this pool.
    if (m_bPoolCreated && m_nClassZVUdpCommandMemPoolIndex >= 0) {
        CoreBase_DestroyMemoryPool(m_nClassZVUdpCommandMemPoolIndex);
        m_nClassZVUdpCommandMemPoolIndex = -1;
    }
}

void CZVUDPLinkMgr::GetMemPoolParam(INTER_MEMPOOL_PARAM* pParam)
{
    memset(pParam, 0, sizeof(*pParam));
    pParam->dwMaxMemberSize = (DWORD)sizeof(CZVUdp);
    pParam->dwBucketMemberNum = ZVUDP_MEMPOOL_BUCKET;
}

int CZVUDPLinkMgr::Create(ZVUDP_CREATE_COND_EX* pCond)
{
    // The record travels as an integer, and NewMemoryObject casts it back to the same pointer
    // type. It must stay valid until AllocIndex2 returns.
    int iHandle = AllocIndex2(reinterpret_cast<UINT64>(pCond), reinterpret_cast<UINT64>(pCond));
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CZVUDPLinkMgr::Create, iZVUDPHandle[%d]", iHandle);
    return iHandle;
}

BOOL CZVUDPLinkMgr::Destroy(int iZVUDPHandle)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CZVUDPLinkMgr::Destroy, iZVUDPHandle[%d]", iZVUDPHandle);
    return FreeIndex(iZVUDPHandle, TRUE);
}

// Picks the class from enumType and, for RUDP, from bCreateFlag. The argument of each new is a
// pool index; a null result is logged and handed back to the caller.
CMemberBase* CZVUDPLinkMgr::NewMemoryObject(UINT64 qwCondition)
{
    const ZVUDP_CREATE_COND_EX* pCond = reinterpret_cast<const ZVUDP_CREATE_COND_EX*>(qwCondition);
    if (pCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZVUDPLinkMgr::NewMemoryObject, pstLinkNew is NULL");
        return nullptr;
    }
    switch (pCond->stCond.enumType) {
    case ENUM_ZVUDP_TYPE_STREAM: {
        // Stream links share the pool whose piece size GetMemPoolParam takes from CZVUdp. If
        // CZVUDPLink outgrows that class the build stops here, and the piece size must then cover
        // the larger of the two.
        static_assert(sizeof(CZVUDPLink) <= sizeof(CZVUdp), "a stream link fits a member piece");
        CZVUDPLink* pLink = new (GetMemPoolIndex()) CZVUDPLink();
        if (pLink == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZVUDPLinkMgr::NewMemoryObject, New CZVUDPLink Failed");
        }
        return pLink;
    }
    case ENUM_ZVUDP_TYPE_RUDP:
        // A set flag makes a dispatcher from its own pool; a clear flag makes a connection from
        // the shared member pool.
        if (pCond->bCreateFlag) {
            if (m_nClassZVUdpCommandMemPoolIndex < 0) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "CZVUDPLinkMgr::NewMemoryObject, m_nClassZVUdpCommandMemPoolIndex[%d] < 0",
                                  m_nClassZVUdpCommandMemPoolIndex);
                Utils_Assert();
            }
            CZVUdpCommand* pCommand = new (m_nClassZVUdpCommandMemPoolIndex) CZVUdpCommand();
            if (pCommand == nullptr) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZVUDPLinkMgr::NewMemoryObject, new CZVUdpCommand Failed");
            }
            return pCommand;
        } else {
            CZVUdp* pConn = new (GetMemPoolIndex()) CZVUdp();
            if (pConn == nullptr) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZVUDPLinkMgr::NewMemoryObject, New CZVUdp Failed");
            }
            return pConn;
        }
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZVUDPLinkMgr::NewMemoryObject, Invalid enumType[%d]",
                          pCond->stCond.enumType);
        return nullptr;
    }
}

/* ---------------------------------------------------------------- guards */

CRWGuard::CRWGuard(int iZVUDPHandle, BOOL bTry) : m_bLocked(FALSE), m_iZVUDPHandle(-1), m_bOwnThread(FALSE)
{
    if (iZVUDPHandle >= 0 && iZVUDPHandle == CZVUdpCommand::CurrentThreadOwner()) {
        /* Its Stop may be joining this very thread while it holds the handle. */
        m_bLocked = m_bOwnThread = TRUE;
        m_iZVUDPHandle = iZVUDPHandle;
        return;
    }
    CZVUDPLinkMgr* pMgr = GetZVUDPLinkMgr();
    // A missing manager gives the resource error and a handle out of range the parameter error.
    // ZVUDP_MAX_HANDLE itself is still accepted. The guard then stays unlocked and Get returns
    // null.
    if (pMgr == nullptr || iZVUDPHandle < 0 || iZVUDPHandle > ZVUDP_MAX_HANDLE) {
        CoreBase_SetLastError(pMgr == nullptr ? NET_LUM_RESOURCE_ERROR : NET_LUM_PARAM_ERROR);
        return;
    }
    BOOL bLocked = bTry ? pMgr->TryReadLockMember(iZVUDPHandle) : pMgr->ReadLockMember(iZVUDPHandle);
    if (bLocked) {
        m_bLocked = TRUE;
        m_iZVUDPHandle = iZVUDPHandle;
    }
}

CRWGuard::~CRWGuard()
{
    // A guard made on the handle's own thread took no lock, so unlocking here would release one it
    // never held.
    if (m_bLocked && !m_bOwnThread) {
        CZVUDPLinkMgr* pMgr = GetZVUDPLinkMgr();
        if (pMgr != nullptr) {
            pMgr->ReadUnlockMember(m_iZVUDPHandle);
        }
    }
}

// Null covers a failed lock, a missing manager, an empty slot and a member of another class, so
// callers need just one test. Use the pointer only while the guard lives, because its destructor
// gives up the lock.
CZVUdpBase* CRWGuard::Get() const
{
    if (!m_bLocked) {
        return nullptr;
    }
    CZVUDPLinkMgr* pMgr = GetZVUDPLinkMgr();
    return pMgr == nullptr ? nullptr : dynamic_cast<CZVUdpBase*>(pMgr->GetMember(m_iZVUDPHandle));
}

void ZVUDP_SetLastError(int iError)
{
    CoreBase_SetLastError(iError);
}

} // namespace Marlo

void COM_ZVUDP_SetTimerParam(const ZVUDP_TIMER_PARAM* pParam)
{
    if (pParam == nullptr) {
        return;
    }
    // These are four separate stores, so a concurrent reader may see a new heartbeat beside an old
    // timeout.
    Marlo::SetIfGiven(Marlo::g_dwClientHeartMs, pParam->dwClientHeartMs);
    Marlo::SetIfGiven(Marlo::g_dwClientTimeoutMs, pParam->dwClientTimeoutMs);
    Marlo::SetIfGiven(Marlo::g_dwServerTimeoutMs, pParam->dwServerTimeoutMs);
    Marlo::SetIfGiven(Marlo::g_dwSweepMs, pParam->dwKeepAliveSweepMs);
}

void COM_ZVUDP_GetTimerParam(ZVUDP_TIMER_PARAM* pParam)
{
    if (pParam == nullptr) {
        return;
    }
    // These are the values in force, defaults included. None is zero, as zero is refused on the
    // way in, so passing the record back to the setter restores all four.
    pParam->dwClientHeartMs = Marlo::ZVUdpTimers::ClientHeartMs();
    pParam->dwClientTimeoutMs = Marlo::ZVUdpTimers::ClientTimeoutMs();
    pParam->dwServerTimeoutMs = Marlo::ZVUdpTimers::ServerTimeoutMs();
    pParam->dwKeepAliveSweepMs = Marlo::ZVUdpTimers::SweepMs();
}
