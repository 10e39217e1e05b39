/* The secure link listener: sorts each datagram of its socket, keeps one session per peer, reports
 * every session's end to the owner, and bounds in count and time what peers that have not finished the
 * key exchange may hold. The receive callback finds its listener by handle under a try-read lock, so a
 * listener being stopped (write-locked) is never entered. */
#include "SecureLinkListen.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "SecureLinkWire.h"
#include "SecureServerLink.h"
#include "Utils_Assert.h"

#include <cstring>
#include <new>

namespace Marlo {

namespace {
const int SECURE_LOG_TAG = 7;
// These limits are shared by the whole process, not kept per listener. They are atomic because
// Interim_SecureSetTimerParam may store a new value while a receive callback reads the old one.
std::atomic<DWORD> g_dwPreSessionMs{30000};
std::atomic<DWORD> g_dwMaxPreSessions{1024};
std::atomic<DWORD> g_dwAliveTimeoutMs{300000};
const DWORD SECURE_SWEEP_EVERY_MS = 1000;

// Zero is kept free because dwLastProcessTime uses it for "no alive message yet". The tick is cut
// to 32 bits, and callers compare times by unsigned subtraction, which survives one wrap: 5 -
// 0xFFFFFFFB gives 10.
DWORD Now()
{
    DWORD dw = (DWORD)VDL_GetTimeTick();
    return dw == 0 ? 1 : dw;
}

// Zero means "not given" and leaves the current value, so a caller can change one limit alone. It
// also means that no limit can be set to 0 this way.
void SetIfGiven(std::atomic<DWORD>& a, DWORD dw)
{
    if (dw != 0) {
        a.store(dw);
    }
}
} // namespace

DWORD SecureTimers::PreSessionMs()
{
    return g_dwPreSessionMs.load();
}
DWORD SecureTimers::MaxPreSessions()
{
    return g_dwMaxPreSessions.load();
}
DWORD SecureTimers::AliveTimeoutMs()
{
    return g_dwAliveTimeoutMs.load();
}

CSecureLinkListenSession::CSecureLinkListenSession()
{
    memset(&m_stCond, 0, sizeof(m_stCond));
}

// CleanParam may already have run through Stop. A second run finds the listen handle at -1 and no
// table, so it has nothing left to destroy or close.
CSecureLinkListenSession::~CSecureLinkListenSession()
{
    CleanParam();
}

// The parameter is the SECURE_CREATE_COND pointer that the manager's Create cast to an integer.
// The structure is copied into m_stCond, so this object does not need the caller's copy after
// Start returns.
BOOL CSecureLinkListenSession::Start(UINT64 qwStartParam)
{
    const SECURE_CREATE_COND* pCond = reinterpret_cast<const SECURE_CREATE_COND*>(qwStartParam);
    if (pCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CSecureLinkListenSession::Start, NULL == pParams", GetIndex());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    m_stCond = *pCond;
    ZVUDP_CREATE_COND st;
    memset(&st, 0, sizeof(st));
    st.iAf = pCond->iAddressType == 1 ? 23 : 2;
    st.enumType = ENUM_ZVUDP_TYPE_RUDP;
    st.enumMode = ENUM_ZVUDP_MODE_SERVER;
    m_iZVUDPListenHandle = COM_ZVUDP_Create(&st);
    if (m_iZVUDPListenHandle < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CSecureLinkListenSession::Start, COM_ZVUDP_Create Failed",
                          GetIndex());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // The table is indexed by secure handle, the number the session manager returns from Create.
    // It has to be ready before COM_ZVUDP_Listen below, since datagrams may arrive from then on
    // and are looked up in it.
    m_arrayLinkInfo.reset(new (std::nothrow) SECURE_PEER_ENTRY[SECURE_PEER_TABLE_SIZE]);
    if (!m_arrayLinkInfo) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CSecureLinkListenSession::Start, New m_arrayLinkInfo Failed",
                          GetIndex());
        CleanParam();
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    memset(m_arrayLinkInfo.get(), 0, sizeof(SECURE_PEER_ENTRY) * SECURE_PEER_TABLE_SIZE);
    // Handles from 0 upwards count as valid in this class, so the zeroes left by memset would look
    // like a real handle. CleanParam relies on -1 to recognise a free entry.
    for (int i = 0; i < SECURE_PEER_TABLE_SIZE; ++i) {
        m_arrayLinkInfo[i].iZVUDPHandle = -1;
    }
    // The key store's first generation takes a while: made now, not on the first device's hello.
    if (GetCoreGlobalCtrl()->GetRSAEncrypt() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CSecureLinkListenSession::Start, GetRSAEncrypt Failed", GetIndex());
    }
    // The callback finds this listener by its handle, never by a pointer that may be freed.
    if (!COM_ZVUDP_Listen(m_iZVUDPListenHandle, reinterpret_cast<void*>((intptr_t)GetIndex()),
                          &CSecureLinkListenSession::ZVUDPRecvDataCallback)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureLinkListenSession::Start, COM_ZVUDP_Listen Failed, m_iZVUDPListenHandle[%d]",
                          GetIndex(), m_iZVUDPListenHandle);
        CleanParam();
        return FALSE;
    }
    return TRUE;
}

BOOL CSecureLinkListenSession::Stop()
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CSecureLinkListenSession::Stop", GetIndex());
    CleanParam();
    return TRUE;
}

// The order matters: first new data is turned away, then the sessions are dropped and reported,
// then the table and the socket go, and the owner's callback is cleared last. Clearing it earlier
// would lose the close reports that DropSession sends.
void CSecureLinkListenSession::CleanParam()
{
    // ZVUDPRecvDataCallback tests this flag after taking its read lock, so a datagram that arrives
    // from here on is ignored even if the callback is still registered.
    m_bStopping.store(1);
    if (m_iZVUDPListenHandle >= 0 && !COM_ZVUDP_SetRecvFun(m_iZVUDPListenHandle, nullptr, nullptr)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureLinkListenSession::CleanParam, COM_ZVUDP_SetRecvFun Failed, "
                          "m_iZVUDPListenHandle[%d]",
                          GetIndex(), m_iZVUDPListenHandle);
    }
    if (m_arrayLinkInfo) {
        for (int i = 0; i < SECURE_PEER_TABLE_SIZE; ++i) {
            // Plain peers are caught by this test too: Sort gives them the listen handle, which is
            // not -1, as their handle.
            if (m_arrayLinkInfo[i].iZVUDPHandle != -1) {
                CoreBase_WriteTagLog(SECURE_LOG_TAG,
                                     "CSecureLinkListenSession::CleanParam, Destroy, iSecureHandle[%d], "
                                     "iZVUDPHandle[%d]",
                                     i, m_arrayLinkInfo[i].iZVUDPHandle);
                DropSession(i);
            }
        }
        m_arrayLinkInfo.reset();
    }
    // The sessions were given this handle in NewSession as iListenHandle, so it is closed only
    // after they have been destroyed.
    if (m_iZVUDPListenHandle >= 0) {
        CoreBase_WriteTagLog(SECURE_LOG_TAG,
                             "CSecureLinkListenSession::CleanParam, COM_ZVUDP_Close, m_iZVUDPListenHandle[%d]",
                             m_iZVUDPListenHandle);
        Interim_ZVUDP_Close(m_iZVUDPListenHandle);
        m_iZVUDPListenHandle = -1;
    }
    VDL_Guard guard(&m_cbMutex);
    m_fnDataCB = nullptr;
    m_pUser = nullptr;
}

BOOL CSecureLinkListenSession::Bind(ZVUDP_SOCKADDR* pAddr)
{
    return Interim_ZVUDP_Bind(m_iZVUDPListenHandle, pAddr);
}
BOOL CSecureLinkListenSession::GetSockBuffSize(int* piSend, int* piRecv)
{
    return COM_ZVUDP_GetSockBuffSize(m_iZVUDPListenHandle, piSend, piRecv);
}
int CSecureLinkListenSession::SendTo(const void* pData, int iLen, const ZVUDP_SOCKADDR* pAddr, int nTimeOut)
{
    return COM_ZVUDP_SendTo(m_iZVUDPListenHandle, pData, iLen, pAddr, nTimeOut);
}
BOOL CSecureLinkListenSession::SetMTUSize(int iSize)
{
    return COM_ZVUDP_SetMTUSize(m_iZVUDPListenHandle, iSize);
}
BOOL CSecureLinkListenSession::SetNoBlock(BOOL bYesNo)
{
    return COM_ZVUDP_SetNoBlock(m_iZVUDPListenHandle, bYesNo);
}
BOOL CSecureLinkListenSession::SetReuseAddr(BOOL bYesNo)
{
    return COM_ZVUDP_SetReuseAddr(m_iZVUDPListenHandle, bYesNo);
}
BOOL CSecureLinkListenSession::SetSockBuffSize(int iSend, int iRecv)
{
    return COM_ZVUDP_SetSockBuffSize(m_iZVUDPListenHandle, iSend, iRecv);
}
BOOL CSecureLinkListenSession::ShutDown(int iHow)
{
    return COM_ZVUDP_ShutDown(m_iZVUDPListenHandle, iHow);
}

// Function and user pointer change under one lock, so no reader pairs a new function with an old
// pointer. NewSession passes on the pair of that moment; a later change is used for plain
// datagrams and close reports, but is not pushed from here to sessions already created.
BOOL CSecureLinkListenSession::SetDataCB(SECURE_RECV_CB fnDataCB, void* pUser)
{
    VDL_Guard guard(&m_cbMutex);
    m_fnDataCB = fnDataCB;
    m_pUser = pUser;
    return TRUE;
}

BOOL CSecureLinkListenSession::CloseRemoteLink(int iSecureHandle)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CSecureLinkListenSession::CloseRemoteLink, iSecureHandle[%d]",
                      GetIndex(), iSecureHandle);
    // The lock stays held until DropSession returns, so the entry checked here is the one dropped.
    // DropSession and DelHandle take m_tableMutex again on the same thread, so it has to be a
    // recursive mutex. The owner's close callback also runs with it held.
    VDL_Guard guard(&m_tableMutex);
    if (iSecureHandle < 0 || iSecureHandle >= SECURE_PEER_TABLE_SIZE || !m_arrayLinkInfo ||
        !m_arrayLinkInfo[iSecureHandle].bUsed) {
        // Only this listener's own peers: a handle of another listener's session is not ours to close.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureLinkListenSession::CloseRemoteLink Destroy Failed, iSecureHandle[%d]", GetIndex(),
                          iSecureHandle);
        return FALSE;
    }
    DropSession(iSecureHandle);
    return TRUE;
}

/* ---------------------------------------------------------------- the peer table */

int CSecureLinkListenSession::FindHandle(int iZVUDPHandle)
{
    VDL_Guard guard(&m_tableMutex);
    for (int i = 0; m_arrayLinkInfo && i < SECURE_PEER_TABLE_SIZE; ++i) {
        // Plain peers are skipped because they all carry the listen socket's own handle, which
        // tells none of them apart. FindHandleWithAddr finds those by address and port.
        if (m_arrayLinkInfo[i].bUsed && !m_arrayLinkInfo[i].bPlain && m_arrayLinkInfo[i].iZVUDPHandle == iZVUDPHandle) {
            return i;
        }
    }
    return -1;
}

// Looks up peers that talk over raw datagrams and have no connection handle of their own. A result
// of -1 makes ProcSecureData create a session, unless the event is a close.
int CSecureLinkListenSession::FindHandleWithAddr(const char* szAddr, WORD wPort)
{
    VDL_Guard guard(&m_tableMutex);
    for (int i = 0; m_arrayLinkInfo && i < SECURE_PEER_TABLE_SIZE; ++i) {
        const SECURE_PEER_ENTRY& e = m_arrayLinkInfo[i];
        if (e.bUsed && e.bPlain && e.wPort == wPort && strncmp(e.szAddr, szAddr, sizeof(e.szAddr)) == 0) {
            return i;
        }
    }
    return -1;
}

// Clearing the entry sets bKeyed and dwLastProcessTime to 0, so the peer starts as a pre-session:
// it counts against the limit in NewSession and has PreSessionMs from dwCreateTime to finish the
// key exchange.
void CSecureLinkListenSession::AddHandle(int iSecureHandle, int iZVUDPHandle, const char* szAddr, WORD wPort,
                                         BOOL bPlain)
{
    VDL_Guard guard(&m_tableMutex);
    if (iSecureHandle < 0 || iSecureHandle >= SECURE_PEER_TABLE_SIZE || !m_arrayLinkInfo) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CSecureLinkListenSession::AddHandle, Invalid iSecureHandle[%d]",
                          GetIndex(), iSecureHandle);
        Utils_Assert();
        return;
    }
    SECURE_PEER_ENTRY& e = m_arrayLinkInfo[iSecureHandle];
    memset(&e, 0, sizeof(e));
    e.bUsed = 1;
    e.iZVUDPHandle = iZVUDPHandle;
    // The last byte is left out of the copy and stays 0 from the memset, so a longer address is
    // cut but still terminated.
    strncpy(e.szAddr, szAddr, sizeof(e.szAddr) - 1);
    e.wPort = wPort;
    e.dwCreateTime = Now();
    e.bPlain = bPlain ? 1 : 0;
    CoreBase_WriteTagLog(SECURE_LOG_TAG,
                         "[%d]CSecureLinkListenSession::AddHandle, iSecureHandle[%d], iZVUDPHandle[%d], Addr[%s:%d]",
                         GetIndex(), iSecureHandle, iZVUDPHandle, e.szAddr, wPort);
}

void CSecureLinkListenSession::DelHandle(int iSecureHandle)
{
    VDL_Guard guard(&m_tableMutex);
    if (iSecureHandle < 0 || iSecureHandle >= SECURE_PEER_TABLE_SIZE || !m_arrayLinkInfo) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CSecureLinkListenSession::DelHandle, Invalid iSecureHandle[%d]",
                          GetIndex(), iSecureHandle);
        Utils_Assert();
        return;
    }
    SECURE_PEER_ENTRY& e = m_arrayLinkInfo[iSecureHandle];
    CoreBase_WriteTagLog(SECURE_LOG_TAG,
                         "[%d]CSecureLinkListenSession::DelHandle, SUCC, iSecureHandle[%d], iZVUDPHandle[%d]",
                         GetIndex(), iSecureHandle, e.iZVUDPHandle);
    memset(&e, 0, sizeof(e));
    // Restores the free mark after the memset, as Start does, since 0 could be a real handle.
    e.iZVUDPHandle = -1;
}

void CSecureLinkListenSession::ReportClose(int iSecureHandle, const char* szAddr, WORD wPort)
{
    SECURE_RECV_CB fn;
    void* pUser;
    {
        // The pair is copied under the lock and the function called after its release, so the
        // owner may call SetDataCB from inside the callback without blocking on m_cbMutex.
        VDL_Guard guard(&m_cbMutex);
        fn = m_fnDataCB;
        pUser = m_pUser;
    }
    if (fn == nullptr) {
        return;
    }
    SECURE_RECV_DATA st;
    memset(&st, 0, sizeof(st));
    strncpy(st.szAddr, szAddr, sizeof(st.szAddr) - 1);
    st.wPort = wPort;
    st.dwStatus = SECURE_RECV_STATUS_CLOSED;
    fn(iSecureHandle, &st, pUser);
}

// The caller must have checked the index and that the table exists, as neither is tested before
// the entry is read. Address and port are saved first because DelHandle wipes them, and the owner
// is told only after the session manager's Destroy has returned.
void CSecureLinkListenSession::DropSession(int iSecureHandle)
{
    // The entry is freed first, so no lookup finds a session that is going away.
    char szAddr[128];
    WORD wPort;
    {
        VDL_Guard guard(&m_tableMutex);
        memcpy(szAddr, m_arrayLinkInfo[iSecureHandle].szAddr, sizeof(szAddr));
        wPort = m_arrayLinkInfo[iSecureHandle].wPort;
        DelHandle(iSecureHandle);
    }
    CSecureServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkMgr();
    if (pMgr != nullptr) {
        pMgr->Destroy(iSecureHandle);
    }
    ReportClose(iSecureHandle, szAddr, wPort);
}

// Counts the peers that have an entry but have not finished the key exchange. NewSession compares
// this with MaxPreSessions, so peers with bKeyed set do not use up that allowance.
int CSecureLinkListenSession::PreSessionCount()
{
    VDL_Guard guard(&m_tableMutex);
    int n = 0;
    for (int i = 0; m_arrayLinkInfo && i < SECURE_PEER_TABLE_SIZE; ++i) {
        n += m_arrayLinkInfo[i].bUsed && !m_arrayLinkInfo[i].bKeyed ? 1 : 0;
    }
    return n;
}

int CSecureLinkListenSession::PeerCount()
{
    VDL_Guard guard(&m_tableMutex);
    int n = 0;
    for (int i = 0; m_arrayLinkInfo && i < SECURE_PEER_TABLE_SIZE; ++i) {
        n += m_arrayLinkInfo[i].bUsed ? 1 : 0;
    }
    return n;
}

// Nothing here runs on a timer: ProcSecureData calls this for each secure event, and the interval
// keeps a busy socket from scanning the whole table every time. NewSession passes bForce to scan
// at once when the pre-session limit is reached.
void CSecureLinkListenSession::ClearTimeOutLinkSession(BOOL bForce)
{
    const DWORD dwNow = Now();
    if (!bForce && dwNow - m_dwLastSweep.load() < SECURE_SWEEP_EVERY_MS) {
        return;
    }
    m_dwLastSweep.store(dwNow);
    const DWORD dwAlive = SecureTimers::AliveTimeoutMs();
    const DWORD dwPre = SecureTimers::PreSessionMs();
    VDL_Guard guard(&m_tableMutex);
    for (int i = 0; m_arrayLinkInfo && i < SECURE_PEER_TABLE_SIZE; ++i) {
        const SECURE_PEER_ENTRY& e = m_arrayLinkInfo[i];
        if (!e.bUsed) {
            continue;
        }
        // The alive limit applies only after a first SECURE_PROC_ALIVE result, as
        // dwLastProcessTime is 0 until then. The pre-session limit runs from creation: with the
        // default of 30000, an unkeyed entry made at tick 1000 is kept at 31000 and dropped at
        // 31001.
        const BOOL bAliveGone = e.dwLastProcessTime != 0 && dwNow - e.dwLastProcessTime > dwAlive;
        const BOOL bPreGone = !e.bKeyed && dwNow - e.dwCreateTime > dwPre;
        if (bAliveGone || bPreGone) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                              "[%d]CSecureLinkListenSession::ClearTimeOutLinkSession, dwLastProcessTime[%d], Destroy, "
                              "iSecureHandle[%d]",
                              GetIndex(), (int)e.dwLastProcessTime, i);
            // DropSession changes only this entry and leaves the table in place, so the loop can
            // go on with the next index.
            DropSession(i);
        }
    }
}

/* ---------------------------------------------------------------- receive path */

int CSecureLinkListenSession::ZVUDPRecvDataCallback(void* pUser, ZVUDP_RECV_DATA* pData)
{
    // The pointer is no address but the listener's index, put in by Start. It is turned back into
    // an object only under the read lock taken below.
    const int iListen = (int)(intptr_t)pUser;
    CSecureLinkListenMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkServerMgr();
    if (pMgr == nullptr || pData == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSecureLinkListenSession::ZVUDPRecvDataCallback, NULL == pData");
        return 0;
    }
    if (!pMgr->TryReadLockMember(iListen)) {
        return 0; // being stopped
    }
    int iRet = 0;
    // The read lock is held from here until ReadUnlockMember, so every path after a successful try
    // has to reach that call. An early return in between would leave the member locked against
    // being stopped.
    CSecureLinkListenSession* pThis = dynamic_cast<CSecureLinkListenSession*>(pMgr->GetMember(iListen));
    if (pThis != nullptr && !pThis->m_bStopping.load()) {
        INTER_R_LINK_DATA* pEvent = new (std::nothrow) INTER_R_LINK_DATA;
        if (pEvent != nullptr) {
            memset(pEvent, 0, sizeof(*pEvent));
            pEvent->dwMsgType = pData->dwStatus;
            pEvent->enumLinkType = 1;
            pEvent->iAcceptHandle = pData->iZVUDPHandle;
            // Only the pointer is taken, not the bytes. The event is deleted before this callback
            // returns, so the data is used within the call.
            pEvent->pData = pData->pData;
            pEvent->dwDataLen = pData->dwDataLen;
            memcpy(pEvent->szRemoteIP, pData->szAddr, sizeof(pEvent->szRemoteIP));
            // The address was copied at full field size, so the terminator is forced here; the
            // lookups and log lines below treat it as a string.
            pEvent->szRemoteIP[sizeof(pEvent->szRemoteIP) - 1] = '\0';
            pEvent->wRemotePort = pData->wPort;
            iRet = pThis->Sort(pEvent, pData->enumDataType);
            delete pEvent;
        }
    }
    pMgr->ReadUnlockMember(iListen);
    return iRet;
}

int CSecureLinkListenSession::Sort(INTER_R_LINK_DATA* pEvent, int iDataType)
{
    if (iDataType == ENUM_ZVUDP_DATA_RUDP) {
        ProcSecureData(pEvent, FALSE);
        return 1;
    }
    if (iDataType != ENUM_ZVUDP_DATA_RAW) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSecureLinkListenSession::ZVUDPRecvDataCallback, Invalid enumDataType[%d], dwDataLen[%d], "
                          "Addr[%s:%d]",
                          iDataType, (int)pEvent->dwDataLen, pEvent->szRemoteIP, pEvent->wRemotePort);
        return 0;
    }
    // A raw datagram that starts with either magic belongs to a secure session that runs without
    // the reliable layer. Anything else, including data under 4 bytes, goes to the owner
    // unchanged.
    if (SecureLink_Sort(pEvent->pData, pEvent->dwDataLen) != ENUM_SECURE_DATAGRAM_PLAIN) {
        pEvent->byResultArea[4] = 1;
        // A raw peer has no accepted connection, so the listen handle stands in for it. NewSession
        // stores it in the peer's entry, which is why FindHandle must pass over plain entries.
        pEvent->iAcceptHandle = m_iZVUDPListenHandle;
        ProcSecureData(pEvent, TRUE);
        return 1;
    }
    SECURE_RECV_CB fn;
    void* pUser;
    {
        VDL_Guard guard(&m_cbMutex);
        fn = m_fnDataCB;
        pUser = m_pUser;
    }
    if (fn == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSecureLinkListenSession::DataCallBack, NULL == m_fnDataCB || NULL == pRecvData");
        Utils_Assert();
        return 1;
    }
    SECURE_RECV_DATA st;
    memset(&st, 0, sizeof(st));
    st.pData = pEvent->pData;
    st.dwDataLen = pEvent->dwDataLen;
    memcpy(st.szAddr, pEvent->szRemoteIP, sizeof(st.szAddr));
    st.wPort = pEvent->wRemotePort;
    // The -1 tells the owner that the datagram belongs to no session, as handles given to sessions
    // start at 0.
    fn(-1, &st, pUser);
    return 1;
}

int CSecureLinkListenSession::ProcSecureData(INTER_R_LINK_DATA* pEvent, BOOL bPlain)
{
    CSecureServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkMgr();
    if (pMgr == nullptr) {
        return 0;
    }
    // Sweeping before the lookup means that an expired entry is already gone, so its peer gets a
    // new session instead of the stale one.
    ClearTimeOutLinkSession(FALSE);
    int iSecure =
        bPlain ? FindHandleWithAddr(pEvent->szRemoteIP, pEvent->wRemotePort) : FindHandle(pEvent->iAcceptHandle);
    // A close is handled before any session is created. The table entry goes first so that lookups
    // stop finding it, and the report takes its address from the event because DelHandle has wiped
    // the entry.
    if (pEvent->dwMsgType == ENUM_R_LINK_STATUS_STOP) {
        if (iSecure >= 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                              "[%d]CSecureLinkListenSession::ProcSecureData, Link Close, Destroy, iSecureHandle[%d], "
                              "iAcceptHandle[%d], Addr[%s:%d], dwSequence[0x%X]",
                              GetIndex(), iSecure, pEvent->iAcceptHandle, pEvent->szRemoteIP, pEvent->wRemotePort,
                              pEvent->dwSequence);
            {
                VDL_Guard guard(&m_tableMutex);
                DelHandle(iSecure);
            }
            pMgr->DestroyClosed(iSecure);
            ReportClose(iSecure, pEvent->szRemoteIP, pEvent->wRemotePort);
        }
        // A close without a session leaves nothing behind: no session is made for it.
        return 1;
    }
    if (iSecure < 0) {
        iSecure = NewSession(pMgr, pEvent, bPlain);
        if (iSecure < 0) {
            return 0;
        }
    }
    const int iCode = pMgr->InputData(iSecure, pEvent);
    switch (iCode) {
    case SECURE_PROC_GO_ON:
    case SECURE_PROC_ALIVE: {
        // Asked before the table lock is taken, so that the lock is not held during this call into
        // the session manager.
        const BOOL bKeyed = pMgr->IsKeyed(iSecure);
        VDL_Guard guard(&m_tableMutex);
        SECURE_PEER_ENTRY& e = m_arrayLinkInfo[iSecure];
        // The table was not locked during InputData, so the entry may have been freed meanwhile,
        // for instance by CloseRemoteLink. Writing to a free entry would leave stale marks in it.
        if (e.bUsed) {
            // This mark only goes from 0 to 1 here; a later false from IsKeyed does not return the
            // peer to the pre-session count.
            e.bKeyed = bKeyed ? 1 : e.bKeyed;
            // Only an alive result renews the alive time. Other traffic that ends in
            // SECURE_PROC_GO_ON leaves it unchanged.
            if (iCode == SECURE_PROC_ALIVE) {
                e.dwLastProcessTime = Now();
            }
        }
        return 1;
    }
    case SECURE_PROC_DESTROY:
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CSecureLinkListenSession::ProcSecureData, InputData return ENUM_PROCDATA_DESTROY_SESSION, "
            "iSecureHandle[%d], Addr[%s:%d], dwSequence[0x%X],iAcceptHandle[%d]",
            GetIndex(), iSecure, pEvent->szRemoteIP, pEvent->wRemotePort, pEvent->dwSequence, pEvent->iAcceptHandle);
        DropSession(iSecure);
        return 0;
    // An unlisted result is logged and the session kept; its entry remains subject to the sweep.
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureLinkListenSession::ProcSecureData, Invalid enumStatus[%d], iSecureHandle[%d], "
                          "Addr[%s:%d], dwSequence[0x%X]",
                          GetIndex(), iCode, iSecure, pEvent->szRemoteIP, pEvent->wRemotePort, pEvent->dwSequence);
        return 0;
    }
}

int CSecureLinkListenSession::NewSession(CSecureServerLinkMgr* pMgr, INTER_R_LINK_DATA* pEvent, BOOL bPlain)
{
    // The sweep in ProcSecureData may have been skipped because of its interval, so a forced one
    // runs before the peer is refused. With a limit of 1024 and 1024 waiting, one expired entry
    // brings the count to 1023 and the new peer is let in.
    if ((DWORD)PreSessionCount() >= SecureTimers::MaxPreSessions()) {
        ClearTimeOutLinkSession(TRUE);
        if ((DWORD)PreSessionCount() >= SecureTimers::MaxPreSessions()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CSecureLinkListenSession::ProcSecureData, Too Many Pre-Sessions, Addr[%s:%d]",
                              GetIndex(), pEvent->szRemoteIP, pEvent->wRemotePort);
            return -1;
        }
    }
    SECURE_LINK_PARAM st;
    memset(&st, 0, sizeof(st));
    st.iListenHandle = m_iZVUDPListenHandle;
    memcpy(st.szAddr, pEvent->szRemoteIP, sizeof(st.szAddr));
    st.wPort = pEvent->wRemotePort;
    st.bWithoutZVUDP = bPlain ? 1 : 0;
    st.pData = pEvent->pData;
    st.dwDataLen = pEvent->dwDataLen;
    {
        VDL_Guard guard(&m_cbMutex);
        st.fnDataCB = m_fnDataCB;
        st.pUser = m_pUser;
    }
    st.iAcceptHandle = pEvent->iAcceptHandle;
    const int iSecure = pMgr->Create(&st);
    // The handle doubles as the table index, so a session whose handle lies beyond the table could
    // not be tracked or timed out. Such a session is destroyed at once.
    if (iSecure < 0 || iSecure >= SECURE_PEER_TABLE_SIZE) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureLinkListenSession::ProcSecureData, Create Failed, iSecureHandle[%d], "
                          "iAcceptHandle[%d], Addr[%s:%d], dwContentLen[%d], dwSequence[0x%X]",
                          GetIndex(), iSecure, pEvent->iAcceptHandle, pEvent->szRemoteIP, pEvent->wRemotePort,
                          (int)pEvent->dwDataLen, pEvent->dwSequence);
        if (iSecure >= 0) {
            pMgr->Destroy(iSecure);
        }
        return -1;
    }
    // Recorded only after Create, which supplies the index. From here on the lookups, the limits
    // and the sweep see the peer.
    AddHandle(iSecure, pEvent->iAcceptHandle, pEvent->szRemoteIP, pEvent->wRemotePort, bPlain);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "[%d]CSecureLinkListenSession::ProcSecureData, Create CSecureServerLinkSession SUCC, "
                      "iSecureHandle[%d], Addr[%s:%d], WithoutZVUDP[%d], iZVUDPHandle[%d], dwSequence[0x%X]",
                      GetIndex(), iSecure, pEvent->szRemoteIP, pEvent->wRemotePort, bPlain ? 1 : 0,
                      pEvent->iAcceptHandle, pEvent->dwSequence);
    return iSecure;
}

/* ---------------------------------------------------------------- manager */

CSecureLinkListenMgr::CSecureLinkListenMgr() : CMemberMgrBase(SECURE_LISTEN_MGR_SIZE) {}

CSecureLinkListenMgr::~CSecureLinkListenMgr() = default;

CMemberBase* CSecureLinkListenMgr::NewMemoryObject(UINT64)
{
    CSecureLinkListenSession* p = new (-1) CSecureLinkListenSession(); // the plain heap
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSecureLinkListenMgr::NewMemoryObject, new CSecureLinkListenSession exception!!");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return p;
}

// The pointer travels as a UINT64, the form from which Start casts it back, so pCond must stay
// valid until Start has copied it. A null is refused here before an index is requested.
int CSecureLinkListenMgr::Create(SECURE_CREATE_COND* pCond)
{
    if (pCond == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    return AllocIndex2(0, reinterpret_cast<UINT64>(pCond));
}

BOOL CSecureLinkListenMgr::Destroy(int iSecureListenHandle)
{
    BOOL bRet = FreeIndex(iSecureListenHandle, TRUE);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "CSecureLinkListenMgr::Destroy Finish, iSecureListenHandle[%d], bRet[%d]",
                      iSecureListenHandle, bRet);
    return bRet;
}

} // namespace Marlo

// Each value is stored on its own and read afresh at every check, so a new limit also applies to
// peers already in the table at the next sweep.
void Interim_SecureSetTimerParam(const SECURE_TIMER_PARAM* pParam)
{
    if (pParam != nullptr) {
        Marlo::SetIfGiven(Marlo::g_dwPreSessionMs, pParam->dwPreSessionMs);
        Marlo::SetIfGiven(Marlo::g_dwMaxPreSessions, pParam->dwMaxPreSessions);
        Marlo::SetIfGiven(Marlo::g_dwAliveTimeoutMs, pParam->dwAliveTimeoutMs);
    }
}
