/* The flat reliable-UDP functions: check the handle, hold its reader lock for the call, check the
 * member's class, make one call, set the last error on failure and log one line. */
#include "ComInterfaceZVUdp.h"

#include "ComInterfaceCoreBase.h"
#include "ZVUDPLink.h"
#include "ZVUDPLinkMgr.h"
#include "ZVUdp.h"
#include "ZVUdpCommand.h"
#include "ZVUdpGuard.h"

#include <cstring>

using Marlo::CRWGuard;
using Marlo::CZVUdp;
using Marlo::CZVUdpBase;
using Marlo::CZVUdpCommand;
using Marlo::ZVUDP_SetLastError;

namespace {

// Answers TRUE for a bad handle, so callers leave at once when it does. It has already logged and
// set the last error by then, and callers add neither.
BOOL BadHandle(int iHandle, const char* szFunction)
{
    // Both ends belong to the range: 0 and ZVUDP_MAX_HANDLE pass, -1 and ZVUDP_MAX_HANDLE + 1 do
    // not. Passing says nothing about whether a member exists; that shows when the guard is taken.
    if (iHandle >= 0 && iHandle <= ZVUDP_MAX_HANDLE) {
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, Invalid iZVUDPHandle", iHandle, szFunction);
    ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
    return TRUE;
}

// A null from the guard stays null through dynamic_cast, and a member of another class becomes
// null, so callers need one test for both. The pointer is borrowed and must not be used after the
// guard has gone.
template <class T>
T* As(const CRWGuard& guard)
{
    return dynamic_cast<T*>(guard.Get());
}

/* Destroys a dispatcher away from its own threads, which its Stop joins. */
void* DeferredDestroy(void* pParam)
{
    // The handle itself travels in the pointer value, matching the cast in Interim_ZVUDP_Close, so
    // there is no memory to free. The pointer must never be dereferenced.
    int iHandle = (int)(intptr_t)pParam;
    Marlo::CZVUDPLinkMgr* pMgr = Marlo::GetZVUDPLinkMgr();
    // This runs on a detached thread at some later moment, so the manager is fetched again here
    // and tested.
    if (pMgr != nullptr) {
        pMgr->Destroy(iHandle);
    }
    return nullptr;
}

} // namespace

// Checks the condition, has the manager build the member and returns its handle, or -1. The last
// error separates the causes: NET_LUM_PARAM_ERROR for a bad condition, NET_LUM_RESOURCE_ERROR when
// no member could be made.
int Interim_ZVUDP_Create(const ZVUDP_CREATE_COND* pCond)
{
    if (pCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_ZVUDP_Create, NULL == pCond");
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    // Mode and type are each held to two known values before the manager is called, so a new mode
    // or type has to be admitted here too.
    if (pCond->enumMode != ENUM_ZVUDP_MODE_SERVER && pCond->enumMode != ENUM_ZVUDP_MODE_CLIENT) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_ZVUDP_Create, Invalid enumMode[%d]", pCond->enumMode);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    if (pCond->enumType != ENUM_ZVUDP_TYPE_RUDP && pCond->enumType != ENUM_ZVUDP_TYPE_STREAM) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_ZVUDP_Create, Invalid enumType[%d]", pCond->enumType);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    // The manager takes the extended condition, so the caller's smaller one is copied into its
    // stCond part. The caller's structure is read but not changed.
    ZVUDP_CREATE_COND_EX stCond;
    memcpy(&stCond.stCond, pCond, sizeof(stCond.stCond));
    stCond.bCreateFlag = 1;
    Marlo::CZVUDPLinkMgr* pMgr = Marlo::GetZVUDPLinkMgr();
    // A missing manager becomes -1 and so shares the failure path of a refused creation.
    int iHandle = pMgr != nullptr ? pMgr->Create(&stCond) : -1;
    if (iHandle < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_ZVUDP_Create, Create Failed, iAf[%d], enumType[%d]", pCond->iAf,
                          pCond->enumType);
        ZVUDP_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "Interim_ZVUDP_Create, SUCC, iZVUDPHandle[%d], iAf[%d], enumType[%d]",
                      iHandle, pCond->iAf, pCond->enumType);
    return iHandle;
}

int COM_ZVUDP_Create(const ZVUDP_CREATE_COND* pCond)
{
    return Interim_ZVUDP_Create(pCond);
}

int Interim_ZVUDP_Bind(int iZVUDPHandle, const ZVUDP_SOCKADDR* pstSockAddr)
{
    if (BadHandle(iZVUDPHandle, "Interim_ZVUDP_Bind")) {
        return 0;
    }
    // This has to come before the lock and the call, because both log lines below read the
    // address.
    if (pstSockAddr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]Interim_ZVUDP_Bind, NULL == pstSockAddr", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return 0;
    }
    // The reader lock lasts until the function returns, so the member stays held through the call
    // and the log line after it.
    CRWGuard guard(iZVUDPHandle);
    CZVUdpBase* p = As<CZVUdpBase>(guard);
    // A null member is folded into 0, the failure value of Bind. A failed lock, a wrong class and
    // a refused bind therefore end in the same log line and the same last error.
    int iRet = p != nullptr ? p->Bind(pstSockAddr) : 0;
    if (iRet == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]Interim_ZVUDP_Bind, Failed, Addr[%s:%d]", iZVUDPHandle,
                          pstSockAddr->szAddr, pstSockAddr->wPort);
        ZVUDP_SetLastError(NET_LUM_BIND_SOCKET_ERROR);
        return 0;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]Interim_ZVUDP_Bind, SUCC, Addr[%s:%d]", iZVUDPHandle,
                      pstSockAddr->szAddr, pstSockAddr->wPort);
    return iRet;
}

int Interim_ZVUDP_Listen(int iZVUDPHandle, void* pUser, ZVUDP_RECV_CB fnRecvCB)
{
    if (BadHandle(iZVUDPHandle, "Interim_ZVUDP_Listen")) {
        return 0;
    }
    CRWGuard guard(iZVUDPHandle);
    // Lock, class and call are tested one by one so that the log tells them apart; the caller gets
    // 0 and NET_LUM_LISTEN_SOCKET_ERROR for all three.
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]Interim_ZVUDP_Listen, Lock Failed", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_LISTEN_SOCKET_ERROR);
        return 0;
    }
    CZVUdpBase* p = As<CZVUdpBase>(guard);
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]Interim_ZVUDP_Listen, GetMember Failed", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_LISTEN_SOCKET_ERROR);
        return 0;
    }
    // The user pointer comes before the callback here, the reverse of SetRecvFun in
    // COM_ZVUDP_SetRecvFun.
    int iRet = p->Listen(pUser, fnRecvCB);
    if (iRet == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]Interim_ZVUDP_Listen, Listen Failed", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_LISTEN_SOCKET_ERROR);
        return 0;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]Interim_ZVUDP_Listen, Listen SUCC", iZVUDPHandle);
    return iRet;
}

int COM_ZVUDP_Listen(int iZVUDPHandle, void* pUser, ZVUDP_RECV_CB fnRecvCB)
{
    return Interim_ZVUDP_Listen(iZVUDPHandle, pUser, fnRecvCB);
}

// Ends a link in one of three ways: a child is detached by its father, a dispatcher closed from
// its own thread is destroyed on another thread, and anything else is destroyed right here.
BOOL Interim_ZVUDP_Close(int iZVUDPHandle)
{
    if (BadHandle(iZVUDPHandle, "Interim_ZVUDP_Close")) {
        return FALSE;
    }
    // Stays -1 when the member cannot be had or has no father, and the code then goes on to the
    // destroy paths.
    int iFather = -1;
    {
        // The inner block ends this guard before Destroy is reached. Without it, this thread would
        // still hold its own reader lock on the member it asks to have destroyed.
        CRWGuard guard(iZVUDPHandle);
        CZVUdpBase* p = As<CZVUdpBase>(guard);
        if (p != nullptr) {
            // The fin has to go out first: after the detach or the destroy there may be no link
            // left to send it through.
            p->SendFin();
            iFather = p->GetFatherLink();
        }
        // For example, closing handle 12 whose father is 3 locks 3 as well, calls
        // DetachChildLink(12) on it and returns TRUE; Destroy is not called from here. The order
        // of the locks is child first, then father.
        if (iFather >= 0) {
            /* The father is locked and checked: a child whose father is gone is destroyed below. */
            CRWGuard father(iFather);
            CZVUdpBase* pFather = As<CZVUdpBase>(father);
            if (pFather != nullptr) {
                pFather->DetachChildLink(iZVUDPHandle);
                CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]Interim_ZVUDP_Close SUCC, With iFatherLink[%d]",
                                  iZVUDPHandle, iFather);
                return TRUE;
            }
        }
    }
    // A callback running on the thread of dispatcher 3 that closes handle 3 takes this branch.
    // Closing some other handle from that callback does not, and goes to the direct Destroy below.
    if (iZVUDPHandle == CZVUdpCommand::CurrentThreadOwner()) {
        /* Called from the dispatcher's own callback: its Stop would wait for this very thread. */
        if (VDL_ThreadDetached_Create(&DeferredDestroy, (void*)(intptr_t)iZVUDPHandle, 0) == 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]Interim_ZVUDP_Close SUCC", iZVUDPHandle);
            // TRUE here means that the thread was started. The result of the later Destroy reaches
            // nobody, and the handle may still answer for a short while.
            return TRUE;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]Interim_ZVUDP_Close Failed", iZVUDPHandle);
        // Without the helper thread nothing has been destroyed: the member is still there, though
        // its fin has been sent.
        return FALSE;
    }
    Marlo::CZVUDPLinkMgr* pMgr = Marlo::GetZVUDPLinkMgr();
    // Neither guard is held any more at this point, so another thread may have closed the same
    // handle in between; a Destroy that finds nothing to do shows up as a failure.
    if (pMgr == nullptr || !pMgr->Destroy(iZVUDPHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]Interim_ZVUDP_Close Failed", iZVUDPHandle);
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]Interim_ZVUDP_Close SUCC", iZVUDPHandle);
    return TRUE;
}

// Returns what SendTo reports, or -1. The last error is set for a bad handle and for a failed
// send; the lock and class failures are told by the log and leave it unchanged.
int COM_ZVUDP_SendTo(int iZVUDPHandle, const void* pBuf, int iBufLen, const ZVUDP_SOCKADDR* pstSockAddr, int nTimeOut)
{
    if (BadHandle(iZVUDPHandle, "COM_ZVUDP_SendTo")) {
        return -1;
    }
    CRWGuard guard(iZVUDPHandle);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_SendTo, Lock Failed", iZVUDPHandle);
        return -1;
    }
    CZVUdpBase* p = As<CZVUdpBase>(guard);
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_SendTo, GetMember Failed", iZVUDPHandle);
        return -1;
    }
    int iRet = p->SendTo(static_cast<const BYTE*>(pBuf), iBufLen, pstSockAddr, nTimeOut);
    if (iRet < 0) {
        // A null address is passed on to SendTo and can therefore be present here, so the log must
        // not read through it.
        if (pstSockAddr != nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_SendTo, SendTo Failed, iBufLen[%d], Addr[%s:%d]",
                              iZVUDPHandle, iBufLen, pstSockAddr->szAddr, pstSockAddr->wPort);
        } else {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_SendTo, SendTo Failed, iBufLen[%d]", iZVUDPHandle,
                              iBufLen);
        }
        ZVUDP_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
        // Whatever negative value the member gave, the caller sees -1. COM_ZVUDP_RecvFrom differs:
        // it passes the negative value on.
        return -1;
    }
    return iRet;
}

int COM_ZVUDP_RecvFrom(int iZVUDPHandle, void* pBuf, int iBufCount, ZVUDP_SOCKADDR* pstSockAddr, int nTimeOut)
{
    if (BadHandle(iZVUDPHandle, "COM_ZVUDP_RecvFrom")) {
        return -1;
    }
    CRWGuard guard(iZVUDPHandle);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_RecvFrom Lock Failed", iZVUDPHandle);
        return 0;
    }
    CZVUdpBase* p = As<CZVUdpBase>(guard);
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_RecvFrom, GetMember Failed", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    // The sender's address is first received into a local one, so the caller's structure keeps its
    // contents unless data really came.
    ZVUDP_SOCKADDR stFrom;
    memset(&stFrom, 0, sizeof(stFrom));
    int iSize = p->RecvFrom(static_cast<BYTE*>(pBuf), iBufCount, &stFrom, nTimeOut);
    if (iSize < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_RecvFrom Failed, iSize[%d]", iZVUDPHandle, iSize);
        ZVUDP_SetLastError(NET_LUM_NETWORK_RECV_ERROR);
        return iSize;
    }
    // With a size of 0 there is no sender to report, so nothing is copied. A null pstSockAddr is
    // allowed and means that the caller does not want the address.
    if (iSize > 0 && pstSockAddr != nullptr) {
        *pstSockAddr = stFrom;
    }
    CoreBase_WriteTagLog(6, "[%d]COM_ZVUDP_RecvFrom, SUCC, iSize[%d]", iZVUDPHandle, iSize);
    return iSize;
}

int COM_ZVUDP_Connect(int iZVUDPHandle, const ZVUDP_SOCKADDR* pstSockAddr, int nTimeOut)
{
    if (BadHandle(iZVUDPHandle, "COM_ZVUDP_Connect")) {
        return 0;
    }
    if (pstSockAddr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_Connect, NULL == pstSockAddr", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return 0;
    }
    CRWGuard guard(iZVUDPHandle);
    // Preset to the last stage that can fail; the earlier stages overwrite it. If the lock is
    // refused, szWhat becomes "Lock Failed", iRet stays 0, and the shared failure block logs that
    // text.
    const char* szWhat = "ConnectRemote Failed";
    int iRet = 0;
    if (!guard.IsLocked()) {
        szWhat = "Lock Failed";
    } else if (As<CZVUdpBase>(guard) == nullptr) {
        szWhat = "GetMember Failed";
    } else {
        // The second cast gives the same member as the test just above, because the guard is still
        // holding it.
        iRet = As<CZVUdpBase>(guard)->ConnectRemote(pstSockAddr, nTimeOut);
    }
    // All three failing stages meet here, so the log and the last error are written in one place.
    // A non-zero result is passed to the caller as it came.
    if (iRet == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_Connect, %s, Remote Addr[%s:%d]", iZVUDPHandle, szWhat,
                          pstSockAddr->szAddr, pstSockAddr->wPort);
        ZVUDP_SetLastError(NET_LUM_NETWORK_CONNECT_ERROR);
        return 0;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]COM_ZVUDP_Connect, SUCC, Remote Addr[%s:%d]", iZVUDPHandle,
                      pstSockAddr->szAddr, pstSockAddr->wPort);
    return iRet;
}

// Works on a CZVUdpCommand; a handle to a member of another class is refused like an absent one.
BOOL COM_ZVUDP_CloseConnect(int iZVUDPHandle)
{
    if (BadHandle(iZVUDPHandle, "COM_ZVUDP_CloseConnect")) {
        return FALSE;
    }
    CRWGuard guard(iZVUDPHandle);
    CZVUdpCommand* p = As<CZVUdpCommand>(guard);
    // The order matters: the null test stops the rest, then the comma operator sends the fin, and
    // the result of CloseConnect alone decides the branch. The fin must go out before the
    // connection is closed.
    if (p == nullptr || (p->SendFin(), !p->CloseConnect())) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_CloseConnect, Failed", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]COM_ZVUDP_CloseConnect, SUCC", iZVUDPHandle);
    return TRUE;
}

BOOL COM_ZVUDP_ShutDown(int iZVUDPHandle, int iHow)
{
    if (iHow > 2) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_ShutDown, Invalid iHow[%d]", iZVUDPHandle, iHow);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (BadHandle(iZVUDPHandle, "COM_ZVUDP_ShutDown")) {
        return FALSE;
    }
    // The caller's numbers are mapped to the platform's names: 0 stops receiving, 1 stops sending,
    // 2 stops both.
    const int iType = iHow == 0 ? VDL_SHUT_RD : (iHow == 1 ? VDL_SHUT_WR : VDL_SHUT_RDWR);
    CRWGuard guard(iZVUDPHandle);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_ShutDown, Lock Failed, syserror[%d]", iZVUDPHandle,
                          CoreBase_GetSysLastError());
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    CZVUdpBase* p = As<CZVUdpBase>(guard);
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_ShutDown, GetMember Failed", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Sent before the shutdown, because once the sending side is shut the socket can no longer
    // carry the fin.
    p->SendFin();
    int iRet = p->ShutDown(iType);
    // ShutDown follows the socket habit of 0 for success, the opposite of Bind and Listen, where 0
    // is the failure.
    if (iRet != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_ShutDown, ShutDown Failed, iRet[%d], iShutDownType[%d]",
                          iZVUDPHandle, iRet, iType);
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_ShutDown, ShutDown SUCC, iShutDownType[%d]", iZVUDPHandle,
                      iType);
    return TRUE;
}

BOOL COM_ZVUDP_SetSockBuffSize(int iZVUDPHandle, int iSndBuffSize, int iRcvBuffSize)
{
    if (BadHandle(iZVUDPHandle, "COM_ZVUDP_SetSockBuffSize")) {
        return FALSE;
    }
    CRWGuard guard(iZVUDPHandle);
    // The base class is enough here because SetSockBuffSize is called on the member itself. The
    // getter below reaches into the socket and so needs a CZVUdpCommand.
    CZVUdpBase* p = As<CZVUdpBase>(guard);
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]COM_ZVUDP_SetSockBuffSize, Failed, iSndBuffSize[%d], iRcvBuffSize[%d]", iZVUDPHandle,
                          iSndBuffSize, iRcvBuffSize);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    BOOL bRet = p->SetSockBuffSize(iSndBuffSize, iRcvBuffSize);
    // bRet picks both the level and the text; the two texts share one argument list and must keep
    // the same placeholders.
    CoreBase_WriteLog(bRet ? ENUM_LOG_LEVEL_DBG : ENUM_LOG_LEVEL_ERR,
                      bRet
                          ? "[%d]COM_ZVUDP_SetSockBuffSize, SetSockBuffSize SUCC, iSndBuffSize[%d], iRcvBuffSize[%d]"
                          : "[%d]COM_ZVUDP_SetSockBuffSize, SetSockBuffSize Failed, iSndBuffSize[%d], iRcvBuffSize[%d]",
                      iZVUDPHandle, iSndBuffSize, iRcvBuffSize);
    return bRet;
}

BOOL COM_ZVUDP_GetSockBuffSize(int iZVUDPHandle, int* piSndBuffSize, int* piRcvBuffSize)
{
    if (BadHandle(iZVUDPHandle, "COM_ZVUDP_GetSockBuffSize")) {
        return FALSE;
    }
    CRWGuard guard(iZVUDPHandle);
    CZVUdpCommand* p = As<CZVUdpCommand>(guard);
    // GetBuffSize returns 0 on success. The null test has to stay on the left, since the right
    // side calls through p.
    if (p == nullptr || p->Socket().GetBuffSize(piSndBuffSize, piRcvBuffSize) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_GetSockBuffSize Failed", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return TRUE;
}

INT64 COM_ZVUDP_GetSocket(int iZVUDPHandle)
{
    if (BadHandle(iZVUDPHandle, "COM_ZVUDP_GetSocket")) {
        return -1;
    }
    CRWGuard guard(iZVUDPHandle);
    CZVUdpBase* p = As<CZVUdpBase>(guard);
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_GetSocket, Failed", iZVUDPHandle);
        return -1;
    }
    // The lock ends as this returns, so nothing here keeps the socket open for the caller
    // afterwards. The member still owns it, and the caller should not close it.
    return p->GetSocket();
}

BOOL COM_ZVUDP_SetNoBlock(int iZVUDPHandle, BOOL bYesNo)
{
    if (BadHandle(iZVUDPHandle, "COM_ZVUDP_SetNoBlock")) {
        return FALSE;
    }
    CRWGuard guard(iZVUDPHandle);
    CZVUdpCommand* p = As<CZVUdpCommand>(guard);
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_SetNoBlock Failed", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // TRUE below says that a CZVUdpCommand was found and the call was made; no result of
    // SetNoBlock is examined.
    p->Socket().SetNoBlock(bYesNo);
    return TRUE;
}

BOOL COM_ZVUDP_SetReuseAddr(int iZVUDPHandle, BOOL bYesNo)
{
    if (BadHandle(iZVUDPHandle, "COM_ZVUDP_SetReuseAddr")) {
        return FALSE;
    }
    CRWGuard guard(iZVUDPHandle);
    CZVUdpCommand* p = As<CZVUdpCommand>(guard);
    // Like GetBuffSize, SetReuseAddr reports success as 0, so anything else is turned into FALSE.
    if (p == nullptr || p->Socket().SetReuseAddr(bYesNo) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_SetReuseAddr Failed", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return TRUE;
}

BOOL COM_ZVUDP_SetRecvFun(int iZVUDPHandle, ZVUDP_RECV_CB fnRecvCB, void* pUser)
{
    // The range is tested in place and not through BadHandle, so a handle outside it returns FALSE
    // without a log line and without a new last error.
    if (iZVUDPHandle < 0 || iZVUDPHandle > ZVUDP_MAX_HANDLE) {
        return FALSE;
    }
    CRWGuard guard(iZVUDPHandle);
    CZVUdpCommand* p = As<CZVUdpCommand>(guard);
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_SetRecvFun Failed", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // The callback and its user pointer are set together in one call, under the reader lock taken
    // above.
    p->SetRecvFun(fnRecvCB, pUser);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]COM_ZVUDP_SetRecvFun SUCC", iZVUDPHandle);
    return TRUE;
}

BOOL COM_ZVUDP_SetMTUSize(int, int)
{
    return TRUE;
}

// The result has three values: 1 when the parameters were taken, 0 when the handle or the
// parameters were refused, -1 for a null pointer. Testing for non-zero would therefore count the
// null case as success.
int COM_ZVUDP_SetStreamAjustParam(int iZVUDPHandle, const ZVUDP_STREAM_ADJUST_PARAM* pAdjustParam)
{
    if (BadHandle(iZVUDPHandle, "COM_ZVUDP_SetStreamAjustParam")) {
        return 0;
    }
    if (pAdjustParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_SetStreamAjustParam, pAdjustParam is NULL", iZVUDPHandle);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    {
        CRWGuard guard(iZVUDPHandle);
        // The parameters belong to a CZVUDPLink, so a dispatcher's handle fails the cast even
        // though it is valid elsewhere in these functions.
        Marlo::CZVUDPLink* p = As<Marlo::CZVUDPLink>(guard);
        if (p != nullptr && p->SetAjustParam(pAdjustParam)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                              "[%d]COM_ZVUDP_SetStreamAjustParam, SUCC, dwSendWndMax[%d], dwOneSendWnd[%d], "
                              "dwResendCountMax[%d], dwMaxGoBackTime[%d]",
                              iZVUDPHandle, pAdjustParam->dwSendWndMax, pAdjustParam->dwOneSendWnd,
                              pAdjustParam->dwResendCountMax, pAdjustParam->dwMaxGoBackTime);
            return 1;
        }
    }
    // A failed lock, a wrong class and a refused SetAjustParam all fall through to this point,
    // after the block above has released the lock.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_SetStreamAjustParam Failed", iZVUDPHandle);
    ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
    return 0;
}

BOOL COM_ZVUDP_SetStreamBitrate(int iZVUDPHandle, DWORD dwBitrate)
{
    if (BadHandle(iZVUDPHandle, "COM_ZVUDP_SetStreamBitrate")) {
        return FALSE;
    }
    CRWGuard guard(iZVUDPHandle);
    Marlo::CZVUDPLink* p = As<Marlo::CZVUDPLink>(guard);
    // The member's own answer is dealt with first, and both outcomes return inside this block.
    // What remains below is the case without a usable link.
    if (p != nullptr) {
        if (p->SetBitrate(dwBitrate)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]COM_ZVUDP_SetStreamBitrate, SUCC, dwBitrate[%d]", iZVUDPHandle,
                              (int)dwBitrate);
            return TRUE;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]COM_ZVUDP_SetStreamBitrate, SetBitrate Failed, dwBitrate[%d]",
                          iZVUDPHandle, (int)dwBitrate);
        ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // The guard is still alive here, so IsLocked can tell a failed lock from a member of the wrong
    // class; p is null in both cases.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      guard.IsLocked() ? "[%d]COM_ZVUDP_SetStreamBitrate, GetMember Failed, dwBitrate[%d]"
                                       : "[%d]COM_ZVUDP_SetStreamBitrate, Lock Failed, dwBitrate[%d]",
                      iZVUDPHandle, (int)dwBitrate);
    ZVUDP_SetLastError(NET_LUM_PARAM_ERROR);
    return FALSE;
}
