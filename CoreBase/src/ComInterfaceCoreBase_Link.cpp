/* CoreBase_ functions over client links, server links, timer proxies, time-consumption recorders and
 * the message and exception callbacks. */
#include "ComInterfaceCoreBase_Link.h"

#include "ComInterfaceCoreBase_Start.h"
#include "CoreGlobalCtrlBase.h"
#include "LinkInterface.h"
#include "MsgCallBack.h"
#include "ServerLinkMgr.h"
#include "TimeConsuming.h"
#include "TimerProxy.h"

#include <cstring>

using Marlo::CLinkBase;
using Marlo::CMsgCallBackBase;
using Marlo::CoreBase_DoWhenStarted;
using Marlo::CoreBase_WhenStarted;

/* ---- client links ---- */

CLinkBase* CoreBase_CreateLink(INTER_LINK_COND_SHORT* pLinkCond, BOOL bUseMemPool, char* pLocalIP)
{
    // The lambda runs only through CoreBase_WhenStarted, whose first argument is the answer when
    // the core is not started. A caller therefore has to test the link for nullptr before using
    // it.
    return CoreBase_WhenStarted<CLinkBase*>(nullptr, [&] { return Link_CreateLink(pLinkCond, bUseMemPool, pLocalIP); });
}

// Differs from CoreBase_CreateLink in the condition structure. INTER_LINK_COND and
// INTER_LINK_COND_SHORT each go to their own Link_ function, so one must not be cast to the other.
CLinkBase* CoreBase_CreateLinkEx(INTER_LINK_COND* pLinkCond, BOOL bUseMemPool, char* pLocalIP)
{
    return CoreBase_WhenStarted<CLinkBase*>(nullptr,
                                            [&] { return Link_CreateLinkEx(pLinkCond, bUseMemPool, pLocalIP); });
}

void CoreBase_DestroyLink(CLinkBase* pLink)
{
    // There is no result to give back, so a call made while the core is not started is dropped
    // without the caller being told.
    CoreBase_DoWhenStarted([&] { Link_DestroyLink(pLink); });
}

void CoreBase_CloseLinkSocket(CLinkBase* pLink)
{
    CoreBase_DoWhenStarted([&] { Link_CloseLinkSocket(pLink); });
}

BOOL CoreBase_ResetLink(CLinkBase* pLink)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Link_ResetLink(pLink); });
}

BOOL CoreBase_ChangeConnectTypeByLink(CLinkBase* pLink)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Link_ChangeConnectTypeByLink(pLink); });
}

BOOL CoreBase_GetLinkParam(CLinkBase* pLink, DWORD dwCode, const void* lpIn, DWORD dwInLen, void* lpOut, DWORD dwOutLen)
{
    return CoreBase_WhenStarted<BOOL>(FALSE,
                                      [&] { return Link_GetLinkParam(pLink, dwCode, lpIn, dwInLen, lpOut, dwOutLen); });
}

VDL_SOCKET CoreBase_GetSockByLink(CLinkBase* pLink)
{
    // The fallback is VDL_INVALID_SOCKET and not 0, because 0 can be a real descriptor on POSIX
    // systems.
    return CoreBase_WhenStarted<VDL_SOCKET>(VDL_INVALID_SOCKET, [&] { return Link_GetSockByLink(pLink); });
}

int CoreBase_SendDataByLink(CLinkBase* pLink, const char* pBuf, int iLen, int iTimeOut)
{
    // The -1 keeps a core that is not started apart from a result of 0.
    return CoreBase_WhenStarted<int>(-1, [&] { return Link_SendDataByLink(pLink, pBuf, iLen, iTimeOut); });
}

// *pdwRecvLen is written only after Link_RecvData has run. When the core is not started or pParam
// is null it keeps its old value, so callers should set it to 0 first or look at the result before
// reading it.
BOOL CoreBase_RecvDataEx(CLinkBase* pLink, void* pBuf, DWORD dwLen, DWORD* pdwRecvLen,
                         const COREBASE_RECV_PARAM* pParam)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        // Tested before the receive because the timeout and the return-on-data flag are both read
        // through pParam.
        if (pParam == nullptr) {
            return FALSE;
        }
        // Starts at 0 so that the count is defined even when the receive ends before it has stored
        // one.
        int iRecvLen = 0;
        BOOL bRet =
            Link_RecvData(pLink, static_cast<char*>(pBuf), dwLen, &iRecvLen, pParam->dwTimeOut, pParam->bReturnOnData);
        // The count is handed over whatever bRet says, so a failed receive can still report bytes.
        // A negative count becomes 0, since -1 would read as 4294967295 in a DWORD.
        if (pdwRecvLen != nullptr) {
            *pdwRecvLen = iRecvLen > 0 ? (DWORD)iRecvLen : 0;
        }
        return bRet;
    });
}

BOOL CoreBase_RecvData(CLinkBase* pLink, void* pBuf, DWORD dwLen, DWORD* pdwRecvLen, BOOL bReturnOnData)
{
    COREBASE_RECV_PARAM struParam;
    // Clearing the whole structure leaves dwTimeOut at 0, so this variant passes a timeout of 0. A
    // caller that needs another timeout has to use CoreBase_RecvDataEx.
    memset(&struParam, 0, sizeof(struParam));
    struParam.bReturnOnData = bReturnOnData;
    return CoreBase_RecvDataEx(pLink, pBuf, dwLen, pdwRecvLen, &struParam);
}

/* ---- server links ---- */

int CoreBase_CreateServerLink(INTER_SERVER_LINK_COND* pCond)
{
    // The server link calls, unlike the client link ones, make no start check here. They go
    // straight to the Interim_ functions, whose results come back unchanged.
    return Interim_CreateServerLink(pCond);
}

BOOL CoreBase_DestroyServerLink(int iLinkHandle)
{
    return Interim_DestroyServerLink(iLinkHandle);
}

BOOL CoreBase_CloseServerLink(int iLinkHandle)
{
    return Interim_CloseServerLink(iLinkHandle);
}

int CoreBase_CloseAcceptHandle(int iLinkHandle, int iAcceptHandle)
{
    return Interim_CloseAcceptHandle(iLinkHandle, iAcceptHandle);
}

int CoreBase_ServerLinkSendData(int iLinkHandle, INTER_SERVER_SEND_DATA* pSendData)
{
    return Interim_ServerLinkSendData(iLinkHandle, pSendData);
}

int CoreBase_SetInfo(int iLinkHandle, int iAcceptHandle, DWORD dwCommand, void* pBuf, DWORD dwLen)
{
    // The length changes from unsigned to signed, so dwLen has to stay at or below 2147483647;
    // 0x80000000 would arrive as a negative number.
    return Interim_SetInfo(iLinkHandle, iAcceptHandle, dwCommand, pBuf, (int)dwLen);
}

void CoreBase_SetPreviewHandle(int iListenLink, int iStreamLink, int iPreviewHandle)
{
    Interim_SetPreviewHandle(iListenLink, iStreamLink, iPreviewHandle);
}

void CoreBase_ExitRecvThread(int iListenLink, int iStreamLink)
{
    Interim_ExitRecvThread(iListenLink, iStreamLink);
}

// Hands a local copy of the peer address to Interim_ExitRecvThreadByAddr, so the caller's
// structure is only read. The copy ends with this function.
void CoreBase_ExitRecvThreadByAddr(int iListenLink, const VDL_SOCKADDR* pPeerAddr)
{
    // The copy below takes a fixed SERVER_LINK_PEER_ADDR_LEN bytes. These checks stop the build on
    // a platform where that is not the size of an IPv6 address or where VDL_SOCKADDR is too small
    // to hold it.
    static_assert(sizeof(struct sockaddr_in6) == SERVER_LINK_PEER_ADDR_LEN, "peer address size");
    static_assert(sizeof(VDL_SOCKADDR) >= SERVER_LINK_PEER_ADDR_LEN, "peer address room");
    VDL_SOCKADDR struAddr;
    // A null pPeerAddr is passed on as an all-zero address, and bytes beyond the copied length are
    // defined as well.
    memset(&struAddr, 0, sizeof(struAddr));
    if (pPeerAddr != nullptr) {
        // The same number of bytes is read for each address family. An IPv4 peer must therefore
        // sit in a full VDL_SOCKADDR too, since a bare sockaddr_in is shorter than the copy.
        memcpy(&struAddr, pPeerAddr, SERVER_LINK_PEER_ADDR_LEN);
    }
    Interim_ExitRecvThreadByAddr(iListenLink, &struAddr);
}

void CoreBase_WaitRecvThread(int iListenLink, int iStreamLink)
{
    Interim_WaitRecvThread(iListenLink, iStreamLink);
}

/* ---- timers ---- */

int CoreBase_CreateTimerProxy(TIMER_PROXY_PARAM* pParam)
{
    // The manager is fetched inside the lambda, so the core control is asked for it only after the
    // start check has passed.
    return CoreBase_WhenStarted<int>(-1, [&] {
        Marlo::CTimerProxyMgr* pMgr = GetCoreGlobalCtrl()->GetTimerProxyMgr();
        if (pMgr == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_CreateTimerProxy, GetTimerProxyMgr Failed");
            // The same -1 as for a core that is not started; the log line is what tells the two
            // cases apart.
            return -1;
        }
        return pMgr->Create(pParam);
    });
}

BOOL CoreBase_DestroryTimerProxy(int iProxyID)
{
    // Follows CoreBase_CreateTimerProxy: start check, then manager, then the call. FALSE can come
    // from any of the three steps, and only a missing manager is logged here.
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        Marlo::CTimerProxyMgr* pMgr = GetCoreGlobalCtrl()->GetTimerProxyMgr();
        if (pMgr == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_DestroryTimerProxy, GetTimerProxyMgr Failed, iProxyID[%d]",
                              iProxyID);
            return FALSE;
        }
        return pMgr->Destroy(iProxyID);
    });
}

BOOL CoreBase_RigisterTimerProxy(int iProxyID, TIMER_PROXY_SESSION* pSession)
{
    // Sessions do not go through the manager pointer used for creating and destroying a proxy; the
    // Interim_ function gets the proxy ID itself.
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_RigisterTimerProxy(iProxyID, pSession); });
}

BOOL CoreBase_UnRigisterTimerProxy(int iProxyID, int iSessionIndex)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_UnRigisterTimerProxy(iProxyID, iSessionIndex); });
}

int CoreBase_CreateTimeConsumingTest(DWORD dwValue, DWORD dwTagNum, const char* szName)
{
    // The order matters for szName, which is tested for null before its first character is read.
    // dwTagNum may run from 1 up to and including TIME_CONSUMING_MAX_TAG. Bad arguments give -1
    // without a log line.
    if (dwValue == 0 || dwTagNum == 0 || szName == nullptr || szName[0] == '\0' || dwTagNum > TIME_CONSUMING_MAX_TAG) {
        return -1;
    }
    Marlo::CTimeConsumingMgr* pMgr = GetCoreGlobalCtrl()->GetTimeConsumingMgr();
    if (pMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_CreateTimeConsumingTest, GetTimeConsumingMgr Failed");
        return -1;
    }
    // The values are matched to the members by position, and the tag count comes before dwValue,
    // the reverse of this function's parameters. Reordering the structure would need a change
    // here. The name goes in as a pointer, not as a copy of the text.
    INTER_TIME_CONSUMING_PARAM struParam = {dwTagNum, dwValue, szName};
    return pMgr->Create(&struParam);
}

BOOL CoreBase_DestroyTimeConsumingTest(int iHandle)
{
    // The manager is looked up again on each call, so no pointer to it is kept between create and
    // destroy.
    Marlo::CTimeConsumingMgr* pMgr = GetCoreGlobalCtrl()->GetTimeConsumingMgr();
    if (pMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_DestroyTimeConsumingTest, GetTimeConsumingMgr Failed");
        return FALSE;
    }
    return pMgr->Destroy(iHandle);
}

/* ---- message and exception callbacks ---- */

namespace {

/* One call into the dispatcher: 0 with the line of the case when there is none or the call fails,
 * 1 with the success line (at level 2) when there is one. */
template <class Fn>
BOOL CallDispatcher(const char* szNoDispatcher, const char* szFailed, Fn fnCall, const char* szSucc = nullptr)
{
    // The dispatcher is fetched anew for each call and handed to fnCall, so the callbacks below
    // need no null check of their own.
    CMsgCallBackBase* p = GetCoreGlobalCtrl()->GetMsgCallBackBase();
    if (p == nullptr) {
        // The text goes through "%s" so that a percent sign in it is never taken as a format.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szNoDispatcher);
        return FALSE;
    }
    // Non-zero counts as success here. A dispatcher method that answers 0 for success has to be
    // turned round inside its lambda.
    if (!fnCall(p)) {
        // A null szFailed makes a failed call silent; the caller still gets FALSE.
        if (szFailed != nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szFailed);
        }
        return FALSE;
    }
    if (szSucc != nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s", szSucc);
    }
    return TRUE;
}

} // namespace

// Passes no failure text, so a message that did not go out shows only in the result, while a
// missing dispatcher is logged.
BOOL CoreBase_MsgOrCallBack(int iMsgType, int iUserID, int iHandle, int iOwner)
{
    // The dispatcher answers 0 when the message went out.
    return CallDispatcher("CoreBase_MsgOrCallBack, GetMsgCallBackBase Failed", nullptr, [&](CMsgCallBackBase* p) {
        return p->PostMessageOrCallBack((DWORD)iMsgType, iUserID, iHandle, (DWORD)iOwner) == 0 ? TRUE : FALSE;
    });
}

BOOL CoreBase_PostException(const INTER_EXCEPTION_PARAM* pParam)
{
    // The answer of PostException is used as it is, with non-zero for success, unlike
    // PostMessageOrCallBack, whose 0 means success.
    return CallDispatcher("CoreBase_PostException, GetMsgCallBackBase Failed",
                          "CoreBase_PostException, PostException Failed",
                          [&](CMsgCallBackBase* p) { return p->PostException(pParam); });
}

BOOL CoreBase_PostModuleException(const INTER_MODULE_EXCEPTION* pParam)
{
    return CallDispatcher("CoreBase_PostModuleException, GetMsgCallBackBase Failed",
                          "CoreBase_PostModuleException, PostException Failed",
                          [&](CMsgCallBackBase* p) { return p->PostModuleException(pParam); });
}

BOOL CoreBase_SetExceptionCallBack_V30(DWORD dwMessage, void* hWnd, NET_TIRCAST_EXCEPTION_CB fnCallBack, void* pUser)
{
    // The dispatcher answers 0 for success.
    return CallDispatcher(
        "CoreBase_SetExceptionCallBack_V30, GetMsgCallBack Failed",
        "CoreBase_SetExceptionCallBack_V30, SetExceptionMessOrCallBack Failed", [&](CMsgCallBackBase* p) {
            return p->SetExceptionMessOrCallBack(dwMessage, hWnd, fnCallBack, pUser) == 0 ? TRUE : FALSE;
        });
}

BOOL CoreBase_SetExceptionCallback(const INTER_EXCEPTION_CB_PARAM* pParam)
{
    // Setting a callback also passes a success text, so the log shows when it was set. The post
    // functions pass none, which keeps each posted exception from adding a line.
    return CallDispatcher(
        "CoreBase_SetExceptionCallback, GetMsgCallBackBase Failed",
        "CoreBase_SetExceptionCallback, SetExceptionCallback Failed",
        [&](CMsgCallBackBase* p) { return p->SetExceptionCallback(pParam); },
        "CoreBase_SetExceptionCallback, SetExceptionCallback SUCC");
}

BOOL CoreBase_SetModuleExceptionCallback(const INTER_EXCEPTION_CB_PARAM* pParam)
{
    return CallDispatcher(
        "CoreBase_SetModuleExceptionCallback, GetMsgCallBackBase Failed",
        "CoreBase_SetModuleExceptionCallback, SetModuleExceptionCallback Failed",
        [&](CMsgCallBackBase* p) { return p->SetModuleExceptionCallback(pParam); },
        "CoreBase_SetModuleExceptionCallback, SetModuleExceptionCallback SUCC");
}
