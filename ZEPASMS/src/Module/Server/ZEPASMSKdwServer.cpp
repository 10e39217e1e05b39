/* The KDW listen server: the server link's receive thread copies each datagram into a block and
 * queues it for the worker of its peer; the worker finds or makes the peer's session and feeds it.
 * The queues together hold at most m_dwMaxPacketNum + 1 blocks; a full queue holds the receive thread
 * back until there is room or the listener stops. */
#include "ZEPASMSKdwServer.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Link.h"
#include "CoreSessionManager.h"
#include "RWLockGuard.h"
#include "ZEPASMSKdwSession.h"

#include <stdio.h>
#include <string.h>

namespace NETTirel {

namespace {
// Limit for listeners still to be made: each constructor copies it once, so a later
// SetMaxPacketNum does not touch existing ones.
std::atomic<DWORD> g_dwMaxPacketNum{INTER_KDW_MAX_PACKET_NUM};
const DWORD KDW_PUSH_RETRY_MS = 10;
const DWORD KDW_WORKER_WAIT_MS = 10;
/* The running KDW listeners by handle, for their sessions' stop. */
const int KDW_REGISTRY_LEN = 64;
// Guards the table and also keeps a registered server alive while DeletePreviewSessionOf is
// calling into it.
VDL_Mutex g_mutexRegistry;
CZEPASMSKdwServer* g_apRegistry[KDW_REGISTRY_LEN];
} // namespace

// Enters or removes this server under its index. An index outside 0 to 63 is silently left out,
// and DeletePreviewSessionOf then answers FALSE for it.
void CZEPASMSKdwServer::Register(BOOL bIn)
{
    int iIndex = GetIndex();
    if (iIndex < 0 || iIndex >= KDW_REGISTRY_LEN) {
        return;
    }
    VDL_Guard guard(&g_mutexRegistry);
    if (bIn) {
        // Removal clears the slot only if it still holds this server, so a late or repeated
        // removal cannot push out another server that has since taken the index.
        g_apRegistry[iIndex] = this;
    } else if (g_apRegistry[iIndex] == this) {
        g_apRegistry[iIndex] = nullptr;
    }
}

// Lets a session drop its map entry knowing only the server's handle. The registry mutex is held
// through the whole call, so Register(FALSE), and with it the server's destruction, waits until it
// ends. The lock order is registry first, then session map.
BOOL CZEPASMSKdwServer::DeletePreviewSessionOf(int iServerHandle, const char* szIndex)
{
    if (iServerHandle < 0 || iServerHandle >= KDW_REGISTRY_LEN) {
        return FALSE;
    }
    VDL_Guard guard(&g_mutexRegistry);
    CZEPASMSKdwServer* pServer = g_apRegistry[iServerHandle];
    return pServer != nullptr ? pServer->DeletePreviewSession(szIndex) : FALSE;
}

void CZEPASMSKdwServer::SetMaxPacketNum(DWORD dwMax)
{
    // Zero restores the default instead of allowing almost nothing to queue.
    g_dwMaxPacketNum.store(dwMax != 0 ? dwMax : INTER_KDW_MAX_PACKET_NUM);
}

CZEPASMSKdwServer::CZEPASMSKdwServer()
    : m_bStopThread(1), m_dwThreadNum(0), m_pWorkers(new WORKER[INTER_KDW_WORKER_NUM]), m_dwQueued(0),
      m_dwMaxPacketNum(g_dwMaxPacketNum.load()), m_dwOversize(0)
{
    // ProcessThread receives only a WORKER, so each one needs the way back to its server before
    // any thread starts.
    for (int i = 0; i < INTER_KDW_WORKER_NUM; ++i) {
        m_pWorkers[i].pServer = this;
    }
}

// Repeats the clean-up for a server that was not stopped. After Stop each step finds nothing left
// to do.
CZEPASMSKdwServer::~CZEPASMSKdwServer()
{
    Register(FALSE);
    StopThreads();
    FreeQueued();
}

// Without a server manager the listener counts as running, so the stop flag alone then ends the
// work.
BOOL CZEPASMSKdwServer::IsRunning()
{
    CCoreSMSServerManager* pManager = GetSMSServerManager();
    return pManager == nullptr || pManager->IsServerRunning(GetIndex()) ? TRUE : FALSE;
}

// Brings the listener up from the inside out: parameters, status, registry entry, workers, and the
// link last, because datagrams can arrive as soon as the link exists. Each failure undoes the
// steps taken before it.
BOOL CZEPASMSKdwServer::Start(UINT64 qwStartParam)
{
    INTER_SMS_SERVER_PARAM* pParams = reinterpret_cast<INTER_SMS_SERVER_PARAM*>(qwStartParam);
    if (pParams == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwServer::Start, pParams == NULL", GetIndex());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pParams->byLinkMode != ENUM_ZEPA_SMS_LINK_MODE_KDW) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwServer::Start, Invalid byLinkMode[%d]", GetIndex(),
                          pParams->byLinkMode);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    memcpy(&m_struServerParam, pParams, sizeof(m_struServerParam));
    // The address is used as a C string from here on, so a full field from the caller is cut by
    // one character.
    m_struServerParam.szIP[sizeof(m_struServerParam.szIP) - 1] = '\0';
    SetServerStatus(SMS_SERVER_STATUS_RUNNING);
    Register(TRUE);
    if (!CreateRecvThread()) {
        Register(FALSE);
        SetServerStatus(SMS_SERVER_STATUS_STOPPED);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwServer::Start, CreateRecvThread Failed, Addr[%s:%d]",
                          GetIndex(), m_struServerParam.szIP, m_struServerParam.wPort);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    if (!StartServer()) {
        SetServerStatus(SMS_SERVER_STATUS_STOPPED);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwServer::Start, StartServer Failed, Addr[%s:%d]",
                          GetIndex(), m_struServerParam.szIP, m_struServerParam.wPort);
        // The workers already run when the link fails, so they must be joined before Start
        // returns.
        StopThreads();
        Register(FALSE);
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZEPASMSKdwServer::Start, StartServer SUCC, Addr[%s:%d]", GetIndex(),
                      m_struServerParam.szIP, m_struServerParam.wPort);
    // The address is published and the generation taken only once the link is up.
    INTER_SMS_SERVER_ADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    memcpy(struAddr.szIP, m_struServerParam.szIP, sizeof(struAddr.szIP));
    struAddr.wPort = m_struServerParam.wPort;
    struAddr.dwLinkType = ENUM_LINK_TYPE_KDW;
    SetAddress(&struAddr);
    TakeGeneration();
    return TRUE;
}

BOOL CZEPASMSKdwServer::CreateRecvThread()
{
    // Cleared before the first thread is created; a worker that still saw 1 from an earlier stop
    // would end at once.
    m_bStopThread.store(0);
    m_dwThreadNum = 0;
    for (int i = 0; i < INTER_KDW_WORKER_NUM; ++i) {
        m_pWorkers[i].hThread = VDL_Thread_Create(ProcessThread, &m_pWorkers[i], INTER_KDW_WORKER_STACK);
        if (m_pWorkers[i].hThread == VDL_INVALID_THREAD) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCZEPASMSKdwServer::CreateRecvThread, VDL_Thread_Create Failed, i[%d]", GetIndex(),
                              i);
            continue;
        }
        ++m_dwThreadNum;
    }
    if (m_dwThreadNum == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCZEPASMSKdwServer::CreateRecvThread, VDL_Thread_Create Failed",
                          GetIndex());
        return FALSE;
    }
    return TRUE;
}

// Stops and joins the workers. Blocks still queued stay there for FreeQueued. A second call does
// nothing, because each joined handle is set back to VDL_INVALID_THREAD.
void CZEPASMSKdwServer::StopThreads()
{
    m_bStopThread.store(1);
    for (int i = 0; i < INTER_KDW_WORKER_NUM; ++i) {
        WORKER& w = m_pWorkers[i];
        if (w.hThread == VDL_INVALID_THREAD) {
            continue;
        }
        {
            // A worker that tested the flag just before it was set may miss this signal; its timed
            // wait then ends after about 10 ms and the loop sees the flag.
            VDL_Guard guard(&w.mutex);
            w.cond.Signal();
        }
        VDL_Thread_Wait(w.hThread);
        w.hThread = VDL_INVALID_THREAD;
    }
    m_dwThreadNum = 0;
}

// Frees the blocks no worker took and lowers the shared count by the same number, which lets the
// listener start again with an empty quota. It is called after the workers have been joined.
void CZEPASMSKdwServer::FreeQueued()
{
    for (int i = 0; i < INTER_KDW_WORKER_NUM; ++i) {
        WORKER& w = m_pWorkers[i];
        VDL_Guard guard(&w.mutex);
        for (INTER_KDW_PACKET* pPacket : w.dequePacket) {
            CoreBase_DelAlignMem(pPacket);
            m_dwQueued.fetch_sub(1);
        }
        w.dequePacket.clear();
    }
}

BOOL CZEPASMSKdwServer::StartServer()
{
    INTER_SERVER_LINK_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    // Points into this object's own copy of the parameters, which lives as long as the server, not
    // at the caller's record.
    struCond.pLocalIP = m_struServerParam.szIP;
    struCond.wPort = m_struServerParam.wPort;
    struCond.byProType = ENUM_LINK_TYPE_KDW;
    // Called after the protocol type is set, so a derived listener can replace it; the fields
    // assigned below this line override whatever the hook wrote.
    FillLinkCond(&struCond);
    struCond.byManagerMode = 0;
    /* datagrams of many devices may arrive in bursts between two wake-ups of the receive thread */
    struCond.dwRecvMult = INTER_KDW_RECV_BUFFER;
    struCond.fnServerDataCB = ServerDataCallBack;
    struCond.bCheckHead = 1;
    // Hands the link this object as the user pointer for its data callback, so the link must be
    // closed before the server is destroyed.
    struCond.pUser = this;
    int iLinkHandle = CoreBase_CreateServerLink(&struCond);
    // Stored even on failure, which leaves -1 and not the handle of an earlier run.
    m_iListenServerHandle.store(iLinkHandle);
    if (iLinkHandle == -1) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CZEPASMSKdwServer::StartServer, CoreBase_CreateServerLink Failed, error[%d], Addr[%s:%d]", GetIndex(),
            CoreBase_GetLastError(), m_struServerParam.szIP, m_struServerParam.wPort);
        return FALSE;
    }
    return TRUE;
}

// The workers keep running while StopServer closes the listener, so they go on emptying the queues
// and a receive thread held by a full one can get out. Only then are they joined and the remaining
// blocks freed.
BOOL CZEPASMSKdwServer::Stop()
{
    SetServerStatus(SMS_SERVER_STATUS_STOPPING);
    BOOL bRet = StopServer();
    SetServerStatus(SMS_SERVER_STATUS_STOPPED);
    StopThreads();
    FreeQueued();
    Register(FALSE);
    {
        Marlo::CRWLockGuard guard(&m_lockMap, 0);
        // The map holds handles, so clearing it forgets the peers but ends no session by itself.
        m_mapSession.clear();
    }
    if (bRet) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZEPASMSKdwServer::Stop, SUCC", GetIndex());
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwServer::Stop, Failed", GetIndex());
    }
    return bRet;
}

const CCoreSMSServer::STREAM_SERVER_STEPS& CZEPASMSKdwServer::GetSteps() const
{
    /* only the shared stop uses them: the start and the datagrams are this listener's own */
    static const STREAM_SERVER_STEPS s_struSteps = {
        "CZEPASMSKdwServer", "ENUM_LINK_TYPE_KDW ", FALSE, FALSE, FALSE, FALSE, INTER_SMS_SESSION_TYPE_KDW};
    return s_struSteps;
}

// Picks the worker from a hash of address and port. The same peer lands on the same worker each
// time, which keeps its datagrams in order and lets HandlePacket create its session without a
// race. Two ports of one address may go to different workers.
CZEPASMSKdwServer::WORKER* CZEPASMSKdwServer::WorkerOf(const char* szIP, WORD wPort)
{
    /* FNV-1a over the address and port: one peer, one worker */
    DWORD dwHash = 2166136261u;
    for (const char* p = szIP; *p != '\0'; ++p) {
        dwHash = (dwHash ^ (BYTE)*p) * 16777619u;
    }
    // The port goes in as two bytes, low one first: 15060 is 0x3AD4, so 0xD4 and then 0x3A.
    dwHash = (dwHash ^ (wPort & 0xFF)) * 16777619u;
    dwHash = (dwHash ^ (wPort >> 8)) * 16777619u;
    return &m_pWorkers[dwHash % INTER_KDW_WORKER_NUM];
}

// Runs on the link's receive thread. It returns 0 for input it refuses or cannot store, and 1 when
// the datagram was queued or dropped because the listener is stopping. Once queued, the block
// belongs to the worker, which frees it.
int CZEPASMSKdwServer::RecvDataCallback(INTER_R_LINK_DATA* pStruData)
{
    if (pStruData == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwServer::RecvDataCallback, Param error, NULL == pStruData",
                          GetIndex());
        return 0;
    }
    if (!IsRunning()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwServer::RecvDataCallback, Server is Stopping or Stopped",
                          GetIndex());
        return 1;
    }
    if (pStruData->enumLinkType != ENUM_LINK_TYPE_KDW) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwServer::RecvDataCallback, Invalid enumLinkType[%d]",
                          GetIndex(), (int)pStruData->enumLinkType);
        return 0;
    }
    // The length is tested against the block's fixed data area before anything is allocated or
    // copied. Null data is counted in m_dwOversize as well.
    if (pStruData->dwDataLen > INTER_KDW_PACKET_DATA_LEN || pStruData->pData == nullptr) {
        m_dwOversize.fetch_add(1);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwServer::RecvDataCallback, Param error, dwContentLen[%d]",
                          GetIndex(), (int)pStruData->dwDataLen);
        return 0;
    }
    INTER_KDW_PACKET* pPacket = static_cast<INTER_KDW_PACKET*>(CoreBase_NewAlignMem(sizeof(INTER_KDW_PACKET), nullptr));
    if (pPacket == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSKdwServer::RecvDataCallback, CoreBase_NewAlignMem Failed, len[%d]", GetIndex(),
                          (int)sizeof(INTER_KDW_PACKET));
        return 0;
    }
    // The copy is needed because the worker reads the datagram after this callback has returned.
    memcpy(pPacket->byData, pStruData->pData, pStruData->dwDataLen);
    pPacket->dwDataLen = pStruData->dwDataLen;
    pPacket->dwStatus = pStruData->dwError;
    memcpy(pPacket->szIP, pStruData->szRemoteIP, sizeof(pPacket->szIP));
    pPacket->szIP[sizeof(pPacket->szIP) - 1] = '\0';
    pPacket->wPort = pStruData->wRemotePort;

    WORKER* pWorker = WorkerOf(pPacket->szIP, pPacket->wPort);
    for (DWORD dwCount = 1;; ++dwCount) {
        // Tested with <=, so with a limit of 1000 a datagram that finds 1000 queued still goes in
        // as number 1001, and the next one waits. The count covers all workers, so one busy peer
        // can hold back the others.
        if (m_dwQueued.load() <= m_dwMaxPacketNum) {
            // The lock is taken only for the push; the waiting below is done without it, or the
            // worker could not take blocks and make room.
            VDL_Guard guard(&pWorker->mutex);
            /* the worker waits only on an empty queue: one wake-up per batch, not per datagram */
            bool bWasEmpty = pWorker->dequePacket.empty();
            pWorker->dequePacket.push_back(pPacket);
            m_dwQueued.fetch_add(1);
            if (bWasEmpty) {
                pWorker->cond.Signal();
            }
            return 1;
        }
        if (m_bStopThread.load() != 0 || !IsRunning()) {
            /* nobody will take it any more */
            CoreBase_DelAlignMem(pPacket);
            return 1;
        }
        // One line per 100 tries, which at 10 ms a try is about one a second while the queue stays
        // full.
        if (dwCount % 100 == 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZEPASMSKdwServer::RecvDataCallback, push Failed, dwCount[%d], IPInfo[%s:%d]",
                              GetIndex(), (int)dwCount, pPacket->szIP, pPacket->wPort);
        }
        VDL_Sleep(KDW_PUSH_RETRY_MS);
    }
}

void* CZEPASMSKdwServer::ProcessThread(void* pParam)
{
    WORKER* pWorker = static_cast<WORKER*>(pParam);
    if (!pWorker->pServer->ProcessRecvData(pWorker)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CZEPASMSKdwServer::ProcessThread, ProcessRecvData failed");
    }
    return nullptr;
}

// Takes one block at a time until the stop flag is set. The flag is tested before each block, so a
// stop does not wait for the queue to empty.
BOOL CZEPASMSKdwServer::ProcessRecvData(WORKER* pWorker)
{
    while (m_bStopThread.load() == 0) {
        INTER_KDW_PACKET* pPacket = nullptr;
        {
            VDL_Guard guard(&pWorker->mutex);
            if (pWorker->dequePacket.empty()) {
                // A single wait without a loop: after a timeout or a stray wake-up the queue is
                // tested again, and if it is empty the outer loop goes round past the stop flag.
                pWorker->cond.TimedWait(pWorker->mutex, KDW_WORKER_WAIT_MS);
            }
            if (!pWorker->dequePacket.empty()) {
                pPacket = pWorker->dequePacket.front();
                pWorker->dequePacket.pop_front();
                // The count drops when the block is taken, not when it is done, so blocks being
                // handled come on top of the queue limit.
                m_dwQueued.fetch_sub(1);
            }
        }
        if (pPacket == nullptr) {
            continue;
        }
        // The block is handled outside the queue's mutex, so the receive thread can push
        // meanwhile. When the listener is no longer running, blocks are taken and freed unhandled,
        // which drains the queue during a stop.
        if (IsRunning()) {
            HandlePacket(pPacket);
        }
        CoreBase_DelAlignMem(pPacket);
    }
    return TRUE;
}

// Finds the peer's session by its address key, creates one for an unknown peer, and feeds it the
// datagram. The block stays with the caller, which frees it after the return.
void CZEPASMSKdwServer::HandlePacket(INTER_KDW_PACKET* pPacket)
{
    char szKey[256] = {0};
    CZEPASMSKdwSession::MakePeerKey(pPacket->szIP, pPacket->wPort, szKey, sizeof(szKey));
    int iHandle = -1;
    if (!m_lockMap.WriteLock()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreCMSSearchMap::DeleteMap, Lock Failed");
        return;
    }
    auto it = m_mapSession.find(szKey);
    BOOL bKnown = it != m_mapSession.end();
    if (bKnown) {
        iHandle = it->second;
    }
    m_lockMap.WriteUnlock();
    /* only this worker handles this peer, so the session is made outside the map's lock: a session
     * that stops takes that lock while it holds its own slot's */
    if (!bKnown) {
        // The datagram that creates the session is also the first one fed to it below.
        iHandle = CreateKDWSession(szKey, pPacket);
        if (iHandle != -1 && m_lockMap.WriteLock()) {
            m_mapSession[szKey] = iHandle;
            m_lockMap.WriteUnlock();
        }
    }
    // A peer whose first datagram was refused leaves no entry, so its next datagram is tested
    // anew.
    if (iHandle == -1) {
        return;
    }
    CCoreSessionManager* pSessionManager = GetSMSSessionManager();
    if (pSessionManager == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSKdwServer::ProcessRecvData, NULL == pSessionManager, iPreviewHandle[%d], "
                          "IPInfo[%s:%d]",
                          GetIndex(), iHandle, pPacket->szIP, pPacket->wPort);
        return;
    }
    // Called without the map's lock, because the session may stop in here and then needs that lock
    // to remove its entry.
    int iRet = pSessionManager->ProcessStream(iHandle, pPacket);
    if (iRet == -1) {
        /* the session went, or its handle now serves another peer: this peer starts afresh */
        if (m_lockMap.WriteLock()) {
            auto itGone = m_mapSession.find(szKey);
            // The entry is erased only while it still names the handle that failed. The datagram
            // itself is not tried again; the peer's next one creates a new session.
            if (itGone != m_mapSession.end() && itGone->second == iHandle) {
                m_mapSession.erase(itGone);
            }
            m_lockMap.WriteUnlock();
        }
        return;
    }
    if (iRet == ENUM_PROCDATA_DESTROY_SESSION) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CZEPASMSKdwServer::RecvDataCallback, ProcessStream Failed, ENUM_PROCDATA_DESTROY_SESSION, "
            "iPreviewHandle[%d], IPInfo[%s:%d]",
            GetIndex(), iHandle, pPacket->szIP, pPacket->wPort);
        // The map's lock is free here as well, for the same reason as with ProcessStream.
        if (!pSessionManager->Destroy(iHandle)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZEPASMSKdwServer::RecvDataCallback, Destroy Failed, ENUM_PROCDATA_DESTROY_SESSION, "
                              "iPreviewHandle[%d]",
                              GetIndex(), iHandle);
        }
    } else if (iRet != ENUM_PROCDATA_SUCC) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSKdwServer::RecvDataCallback, ProcessStream Failed, enumStatus[%d], "
                          "iPreviewHandle[%d], IPInfo[%s:%d]",
                          GetIndex(), iRet, iHandle, pPacket->szIP, pPacket->wPort);
    }
}

// Builds the session record from the listener's parameters and the peer's address, and returns the
// new handle, or -1 if the datagram cannot open a session or the creation fails.
int CZEPASMSKdwServer::CreateKDWSession(const char* szKey, const INTER_KDW_PACKET* pPacket)
{
    if (szKey == nullptr || pPacket == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSKdwServer::CreateKDWSession, NULL == pPrevIndex ||NULL == pStruData",
                          GetIndex());
        return -1;
    }
    if (!CheckSDPInfo(pPacket)) {
        return -1;
    }
    INTER_SMS_SESSION_PARAM struSession;
    // The zeroed record gives the two address copies below their terminator, since each leaves out
    // the last byte of its field.
    memset(&struSession, 0, sizeof(struSession));
    struSession.bMulti = m_struServerParam.bMulti;
    struSession.bLegacy = m_struServerParam.bLegacy;
    struSession.byProtocolType = m_struServerParam.byProtocolType;
    struSession.byLinkEncrypt = m_struServerParam.byLinkEncrypt;
    struSession.byWayType = m_struServerParam.byWayType;
    struSession.fnNewLinkCB = m_struServerParam.fnNewLinkCB;
    struSession.pUser = m_struServerParam.pUser;
    struSession.iServerHandle = GetIndex();
    // The session gets the listener's own link, as all peers of this server share it.
    struSession.iLinkHandle = m_iListenServerHandle.load();
    memcpy(struSession.szServerIP, m_struServerParam.szIP, sizeof(struSession.szServerIP) - 1);
    struSession.wServerPort = m_struServerParam.wPort;
    memcpy(struSession.szRemoteIP, pPacket->szIP, sizeof(struSession.szRemoteIP) - 1);
    struSession.wRemotePort = pPacket->wPort;
    CCoreSessionManager* pSessionManager = GetSMSSessionManager();
    // SessionType is virtual, so this one function makes plain and DTLS sessions alike.
    int iHandle = pSessionManager != nullptr ? pSessionManager->Create(SessionType(), &struSession) : -1;
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwServer::CreateKDWSession, Create Failed, IPInfo[%s:%d]",
                          GetIndex(), pPacket->szIP, pPacket->wPort);
        return -1;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "[%d]CZEPASMSKdwServer::CreateKDWSession, Create Sucess, iPreviewHandle[%d], IPInfo[%s:%d]",
                      GetIndex(), iHandle, pPacket->szIP, pPacket->wPort);
    return iHandle;
}

// Decides whether an unknown peer's datagram may open a session; peers already in the map do not
// pass through here. It keeps stray traffic from using up sessions.
BOOL CZEPASMSKdwServer::CheckSDPInfo(const INTER_KDW_PACKET* pPacket)
{
    // At least 12 bytes are required, so the reads up to p[7] stay inside the received data.
    if (pPacket == nullptr || pPacket->dwDataLen <= 11) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwServer::CheckSDPInfo, Invalid Param, pData[0x%X]", -1,
                          (unsigned)(uintptr_t)pPacket);
        return FALSE;
    }
    const BYTE* p = pPacket->byData;
    // Bytes 6 and 7 are the command ID place of the ZEPA header, so this form is a '#' frame with
    // command 1.
    if (p[0] == '#' && p[6] == 0x00 && p[7] == 0x01) {
        return TRUE;
    }
    // The second accepted form is known by its first two bytes, 0x80 0x70.
    return p[0] == 0x80 && p[1] == 0x70 ? TRUE : FALSE;
}

// Removes the peer's entry, so its next datagram counts as coming from an unknown peer. The
// session itself is not touched, and a key that is not in the map also gives TRUE.
BOOL CZEPASMSKdwServer::DeletePreviewSession(const char* szIndex)
{
    if (szIndex == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPALiveStreamingKDWServer::DeletePreviewSession, Param error, NULL == pIndex",
                          GetIndex());
        return FALSE;
    }
    if (!m_lockMap.WriteLock()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPALiveStreamingKDWServer::DeletePreviewSession, Lock Failed",
                          GetIndex());
        return FALSE;
    }
    m_mapSession.erase(szIndex);
    m_lockMap.WriteUnlock();
    return TRUE;
}

// Does nothing for plain KDW, whose condition StartServer fills completely; the DTLS listener
// overrides it.
void CZEPASMSKdwServer::FillLinkCond(INTER_SERVER_LINK_COND*) {}

DWORD CZEPASMSKdwServer::SessionType() const
{
    return INTER_SMS_SESSION_TYPE_KDW;
}

CZEPASMSKdwDtlsServer::CZEPASMSKdwDtlsServer()
{
    // Empty strings are the state without a global control; FillLinkCond reads the CA path to tell
    // whether one was configured.
    memset(m_szCertificate, 0, sizeof(m_szCertificate));
    memset(m_szPrivateKey, 0, sizeof(m_szPrivateKey));
    memset(m_szCACertificate, 0, sizeof(m_szCACertificate));
}

CZEPASMSKdwDtlsServer::~CZEPASMSKdwDtlsServer() {}

// Fetches the certificate paths before the base start, because that start calls FillLinkCond,
// which hands them to the link.
BOOL CZEPASMSKdwDtlsServer::Start(UINT64 qwStartParam)
{
    if (qwStartParam == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSKdwDtlsServer::Start, pParams == NULL", GetIndex());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    CCoreSMSGlobalCtrl* pCtrl = GetSMSCoreGlobalCtrl();
    if (pCtrl != nullptr) {
        pCtrl->GetCertificatePath(m_szCertificate);
        pCtrl->GetPrivateKeyPath(m_szPrivateKey);
        pCtrl->GetCACertificatePath(m_szCACertificate);
    }
    return CZEPASMSKdwServer::Start(qwStartParam);
}

// Turns the plain condition into a DTLS one. The paths are passed as pointers into this object's
// members, so they stay valid as long as the server exists.
void CZEPASMSKdwDtlsServer::FillLinkCond(INTER_SERVER_LINK_COND* pCond)
{
    pCond->byProType = ENUM_LINK_TYPE_KDW_DTLS;
    INTER_LINK_EXTEND& struExtend = pCond->struExtend;
    struExtend.pUserCertificateFile = m_szCertificate;
    struExtend.pUserPrivateKeyFile = m_szPrivateKey;
    /* a device certificate is checked against the configured CA; without one, none passes */
    struExtend.pCACertificateFile = m_szCACertificate[0] != '\0' ? m_szCACertificate : nullptr;
    struExtend.byVerifyMode = m_szCACertificate[0] != '\0' ? 1 : 0;
    struExtend.bSSLBioReadWrite = 1;
    struExtend.dwSSLVersion = 11;
}

// Makes CreateKDWSession ask the session manager for DTLS sessions; the rest of the datagram path
// is inherited unchanged.
DWORD CZEPASMSKdwDtlsServer::SessionType() const
{
    return INTER_SMS_SESSION_TYPE_KDW_DTLS;
}

} // namespace NETTirel
