/* The secure link's flat functions: each takes its member by handle under the member's read lock,
 * checks its class and calls it; the CoreBase_Secure twins first check that the core is started. */
#include "ComInterfaceSecure.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Start.h"
#include "CoreGlobalCtrlBase.h"
#include "SecureLinkListen.h"
#include "SecureServerLink.h"

#include <cstring>

using Marlo::CoreBase_WhenStarted;
using Marlo::CSecureLinkListenMgr;
using Marlo::CSecureLinkListenSession;
using Marlo::CSecureServerLinkMgr;
using Marlo::CSecureServerLinkSession;

namespace {

/* Runs fn on the member of pMgr under its read lock; the frame's failure lines name szFunc. */
template <class Session, class R, class Mgr, class Fn>
R WithMember(Mgr* pMgr, int iHandle, const char* szFunc, R failValue, Fn fn)
{
    // A missing manager or a refused lock returns at once. Nothing is held at that point, so the
    // unlock at the end must not run for these cases.
    if (pMgr == nullptr || !pMgr->ReadLockMember(iHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, ReadLockMember Failed", iHandle, szFunc);
        return failValue;
    }
    // Starting from failValue lets a failed class check fall through to the unlock and still
    // report failure, without a second exit while the lock is held.
    R ret = failValue;
    // dynamic_cast gives null both for an absent member and for one of another class, so one test
    // covers both. The pointer is borrowed under the read lock; fn must not store it for use after
    // this function returns.
    Session* p = dynamic_cast<Session*>(pMgr->GetMember(iHandle));
    if (p == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s, GetMember Failed", iHandle, szFunc);
    } else {
        // fn runs with the read lock held, so the time it spends blocked is time during which a
        // writer on the same member has to wait.
        ret = fn(p);
    }
    // Both the failed cast and the finished call come through here. An early return added between
    // the lock and this line would leave the member read-locked.
    pMgr->ReadUnlockMember(iHandle);
    return ret;
}

// Listener handles and session handles are looked up in two different managers, so the same number
// can name a listener here and an unrelated session in WithSession. Choosing the wrong helper
// would address the wrong table.
template <class R, class Fn>
R WithListener(int iHandle, const char* szFunc, R failValue, Fn fn)
{
    // Session is the one template argument that has to be spelled out; the result, manager and
    // function types follow from the arguments.
    return WithMember<CSecureLinkListenSession>(GetCoreGlobalCtrl()->GetSecureLinkServerMgr(), iHandle, szFunc,
                                                failValue, fn);
}

// The counterpart of WithListener for links with a remote end. It gives the same lock, class check
// and failure value, but takes its members from the session manager.
template <class R, class Fn>
R WithSession(int iHandle, const char* szFunc, R failValue, Fn fn)
{
    return WithMember<CSecureServerLinkSession>(GetCoreGlobalCtrl()->GetSecureLinkMgr(), iHandle, szFunc, failValue,
                                                fn);
}

} // namespace

// Creates a listener and returns its handle, or -1. Both selectors must be 0 or 1: an iAddressType
// of 2, for example, is logged, sets NET_LUM_PARAM_ERROR and never reaches the manager.
int Interim_SecureCreate(const void* pAddr, int iAddressType, int iTransportMode)
{
    if (iAddressType < 0 || iAddressType > 1 || iTransportMode < 0 || iTransportMode > 1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_SecureCreate, Invalid Param, iAddressType[%d], iTransportMode[%d]", iAddressType,
                          iTransportMode);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    // Mode 1 passes the range check but gets no listener: the caller sees -1, with no log line and
    // the last error left as it was.
    if (iTransportMode == 1) {
        return -1;
    }
    SECURE_CREATE_COND st;
    // With the condition cleared first, a null pAddr leaves byAddr as zero bytes instead of stack
    // contents.
    memset(&st, 0, sizeof(st));
    if (pAddr != nullptr) {
        // The full size of byAddr is copied whichever iAddressType was given, so a non-null pAddr
        // must point to at least that many readable bytes.
        memcpy(st.byAddr, pAddr, sizeof(st.byAddr));
    }
    st.iAddressType = iAddressType;
    CSecureLinkListenMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkServerMgr();
    // A missing manager is turned into -1 here, so the log line below is written for that case as
    // well and shows the handle the caller will get.
    const int iHandle = pMgr == nullptr ? -1 : pMgr->Create(&st);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "Interim_SecureCreate, iSecureHandle[%d], iAddressType[%d], iTransportMode[%d]", iHandle,
                      iAddressType, iTransportMode);
    return iHandle;
}

// Goes straight to the manager and not through WithListener: the member is about to be destroyed,
// so no read lock on it is taken in this function.
BOOL Interim_SecureClose(int iSecureListenHandle)
{
    CSecureLinkListenMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkServerMgr();
    return pMgr == nullptr ? FALSE : pMgr->Destroy(iSecureListenHandle);
}

BOOL Interim_SecureBind(int iSecureListenHandle, ZVUDP_SOCKADDR* pstSockAddr)
{
    return WithListener<BOOL>(iSecureListenHandle, "Interim_SecureBind", FALSE, [&](CSecureLinkListenSession* p) {
        // The result is kept so that the log can follow it. The address text and port are read for
        // the log after a successful bind; a failure names just the handle.
        BOOL b = p->Bind(pstSockAddr);
        if (!b) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]Interim_SecureBind, Bind Failed", iSecureListenHandle);
        } else {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]Interim_SecureBind, Bind SUCC, Addr[%s:%d]", iSecureListenHandle,
                              pstSockAddr->szAddr, pstSockAddr->wPort);
        }
        return b;
    });
}

// If the lock or the class check fails, neither output is written, so a caller has to test the
// result before it reads the two sizes.
BOOL Interim_SecureGetSockBuffSize(int iSecureListenHandle, int* piSendBufferSize, int* piRecvBufferSize)
{
    return WithListener<BOOL>(
        iSecureListenHandle, "Interim_SecureGetSockBuffSize", FALSE,
        [&](CSecureLinkListenSession* p) { return p->GetSockBuffSize(piSendBufferSize, piRecvBufferSize); });
}

BOOL Interim_SecureSetSockBuffSize(int iSecureListenHandle, int iSendBufferSize, int iRecvBufferSize)
{
    return WithListener<BOOL>(
        iSecureListenHandle, "Interim_SecureSetSockBuffSize", FALSE,
        [&](CSecureLinkListenSession* p) { return p->SetSockBuffSize(iSendBufferSize, iRecvBufferSize); });
}

BOOL Interim_SecureSetReuseAddr(int iSecureListenHandle, BOOL bYesNo)
{
    return WithListener<BOOL>(iSecureListenHandle, "Interim_SecureSetReuseAddr", FALSE,
                              [&](CSecureLinkListenSession* p) { return p->SetReuseAddr(bYesNo); });
}

BOOL Interim_SecureSetNoBlock(int iSecureListenHandle, BOOL bYesNo)
{
    return WithListener<BOOL>(iSecureListenHandle, "Interim_SecureSetNoBlock", FALSE,
                              [&](CSecureLinkListenSession* p) { return p->SetNoBlock(bYesNo); });
}

BOOL Interim_SecureSetMTUSize(int iSecureListenHandle, unsigned short usMTUSize)
{
    return WithListener<BOOL>(iSecureListenHandle, "Interim_SecureSetMTUSize", FALSE,
                              [&](CSecureLinkListenSession* p) { return p->SetMTUSize(usMTUSize); });
}

// iHow is passed to the session as given. COM_ZVUDP_ShutDown, by contrast, translates its own 0, 1
// and 2 into socket constants before the call.
BOOL Interim_SecureShutDown(int iSecureListenHandle, int iHow)
{
    return WithListener<BOOL>(iSecureListenHandle, "Interim_SecureShutDown", FALSE,
                              [&](CSecureLinkListenSession* p) { return p->ShutDown(iHow); });
}

BOOL Interim_SecureServSetRecvFun(int iSecureListenHandle, SECURE_RECV_CB fnServRecvDataCB, void* pUserData)
{
    return WithListener<BOOL>(
        iSecureListenHandle, "Interim_SecureServSetRecvFun", FALSE, [&](CSecureLinkListenSession* p) {
            BOOL b = p->SetDataCB(fnServRecvDataCB, pUserData);
            // The pointers go through uintptr_t and are then cut to unsigned to match %X, so on a
            // 64-bit build the log shows just the low half of each.
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_DBG,
                "[%d]Interim_SecureServSetRecvFun, SetDataCB SUCC, fnServRecvDataCB[0x%X], pUserData[0x%X]",
                iSecureListenHandle, (unsigned)(uintptr_t)fnServRecvDataCB, (unsigned)(uintptr_t)pUserData);
            return b;
        });
}

// The first handle selects the listener to lock. The second is not looked up here; it is handed to
// that listener, which closes the link itself.
BOOL Interim_SecureServCloseRemote(int iSecureListenHandle, int iSecureHandle)
{
    return WithListener<BOOL>(
        iSecureListenHandle, "Interim_SecureServCloseRemote", FALSE, [&](CSecureLinkListenSession* p) {
            BOOL b = p->CloseRemoteLink(iSecureHandle);
            // Level and text are both chosen by b, so they must be changed together; the two texts
            // take the same arguments in the same order.
            CoreBase_WriteLog(b ? ENUM_LOG_LEVEL_DBG : ENUM_LOG_LEVEL_ERR,
                              b ? "[%d]Interim_SecureServCloseRemote, CloseRemoteLink SUCC, iSecureHandle[%d]"
                                : "[%d]Interim_SecureServCloseRemote, CloseRemoteLink Failed, iSecureHandle[%d]",
                              iSecureListenHandle, iSecureHandle);
            return b;
        });
}

// Sends one request by one of two routes and returns the result of the send, negative on failure.
// The request is tested for null before anything else because its iSessionID decides which member
// gets locked.
int Interim_SecureServSendTo(int iSecureListenHandle, SECURE_SEND_DATA* pSecureSendData)
{
    if (pSecureSendData == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]Interim_SecureServSendTo, pSecureSendData == NULL",
                          iSecureListenHandle);
        return -1;
    }
    SECURE_SEND_DATA* pReq = pSecureSendData;
    // An iSessionID of -1 means no session: the data goes out through the listener. With 5,
    // session 5 is locked instead and the listener is not touched; iSecureListenHandle then serves
    // just to label the failure line.
    if (pReq->iSessionID != -1) {
        return WithSession<int>(
            pReq->iSessionID, "Interim_SecureServSendTo, Use ZVUDP", -1, [&](CSecureServerLinkSession* p) {
                // The session gets the whole request and sends to its own remote end, which is why
                // the failure line takes the address from Param() and not from the request.
                int iRet = p->SendData(pReq);
                if (iRet < 0) {
                    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                      "[%d]Interim_SecureServSendTo, Use ZVUDP, SendData Failed, "
                                      "iSessionID[%d], Addr[%s:%d]",
                                      iSecureListenHandle, pReq->iSessionID, p->Param().szAddr, p->Param().wPort);
                }
                return iRet;
            });
    }
    return WithListener<int>(iSecureListenHandle, "Interim_SecureServSendTo", -1, [&](CSecureLinkListenSession* p) {
        // On this route the destination has to come from the request, because a listener has no
        // single remote end.
        int iRet = p->SendTo(pReq->pData, (int)pReq->dwDataLen, pReq->pstSockAddr, pReq->nTimeOut);
        if (iRet < 0) {
            // The address may be null at this point, so the log falls back to an empty text and
            // port 0 instead of reading through it.
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]Interim_SecureServSendTo, No Use ZVUDP, iOutLen = -1, SendData Failed, Addr[%s:%d]",
                              iSecureListenHandle, pReq->pstSockAddr ? pReq->pstSockAddr->szAddr : "",
                              pReq->pstSockAddr ? pReq->pstSockAddr->wPort : 0);
        }
        return iRet;
    });
}

// Takes a session handle, not a listener handle, although its neighbours above mostly work on
// listeners.
int Interim_SecureSetInfo(int iSecureHandle, DWORD dwCommand, void* pBuf, int iBufLen)
{
    return WithSession<int>(iSecureHandle, "Interim_SecureSetInfo", -1, [&](CSecureServerLinkSession* p) {
        int iRet = p->SetInfo(dwCommand, pBuf, iBufLen);
        // One line is written for success and failure alike; iRet in it tells them apart.
        CoreBase_WriteTagLog(7, "[%d]Interim_SecureSetInfo, SetInfo, iRet[%d], dwCommand[%d], iBufLen[%d]",
                             iSecureHandle, iRet, (int)dwCommand, iBufLen);
        return iRet;
    });
}

// RecvData is called under the session's read lock. While it waits for data, a thread that needs
// the write lock on this session waits too.
int Interim_SecureServRecvFrom(int iSecureHandle, void* pBuf, int iBufLen, int nTimeOut)
{
    return WithSession<int>(iSecureHandle, "Interim_SecureServRecvFrom", -1,
                            [&](CSecureServerLinkSession* p) { return p->RecvData(pBuf, iBufLen, nTimeOut); });
}

/* ---------------------------------------------------------------- start-checked twins */

int CoreBase_SecureCreate(const void* pAddr, int iAddressType, int iTransportMode)
{
    // The arguments are captured by reference, which holds because the lambda is run before this
    // function returns. The value for a core that is not started is -1, the same as for a failed
    // creation, so the result alone does not separate the two.
    return CoreBase_WhenStarted<int>(-1, [&] { return Interim_SecureCreate(pAddr, iAddressType, iTransportMode); });
}
BOOL CoreBase_SecureClose(int h)
{
    // The BOOL twins answer FALSE when the core is not started, again the same value as a failure
    // of the function they wrap.
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_SecureClose(h); });
}
BOOL CoreBase_SecureBind(int h, ZVUDP_SOCKADDR* pAddr)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_SecureBind(h, pAddr); });
}
BOOL CoreBase_SecureGetSockBuffSize(int h, int* piSend, int* piRecv)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_SecureGetSockBuffSize(h, piSend, piRecv); });
}
BOOL CoreBase_SecureSetSockBuffSize(int h, int iSend, int iRecv)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_SecureSetSockBuffSize(h, iSend, iRecv); });
}
BOOL CoreBase_SecureSetReuseAddr(int h, BOOL bYesNo)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_SecureSetReuseAddr(h, bYesNo); });
}
BOOL CoreBase_SecureSetNoBlock(int h, BOOL bYesNo)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_SecureSetNoBlock(h, bYesNo); });
}
BOOL CoreBase_SecureSetMTUSize(int h, unsigned short usMTUSize)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_SecureSetMTUSize(h, usMTUSize); });
}
BOOL CoreBase_SecureShutDown(int h, int iHow)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_SecureShutDown(h, iHow); });
}
BOOL CoreBase_SecureServSetRecvFun(int h, SECURE_RECV_CB fn, void* pUser)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_SecureServSetRecvFun(h, fn, pUser); });
}
BOOL CoreBase_SecureServCloseRemote(int h, int iSecureHandle)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_SecureServCloseRemote(h, iSecureHandle); });
}
int CoreBase_SecureServSendTo(int h, SECURE_SEND_DATA* pData)
{
    // The null check on the request stays in the wrapped function, so it is made after the start
    // check.
    return CoreBase_WhenStarted<int>(-1, [&] { return Interim_SecureServSendTo(h, pData); });
}
// Here and in CoreBase_SecureServRecvFrom, h is a session handle; in the other twins that take an
// h it is a listener handle.
int CoreBase_SecureSetInfo(int h, DWORD dwCommand, void* pBuf, int iBufLen)
{
    return CoreBase_WhenStarted<int>(-1, [&] { return Interim_SecureSetInfo(h, dwCommand, pBuf, iBufLen); });
}
int CoreBase_SecureServRecvFrom(int h, void* pBuf, int iBufLen, int nTimeOut)
{
    return CoreBase_WhenStarted<int>(-1, [&] { return Interim_SecureServRecvFrom(h, pBuf, iBufLen, nTimeOut); });
}
