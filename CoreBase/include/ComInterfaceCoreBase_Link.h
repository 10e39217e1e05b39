/* The CoreBase_ functions over client links, server links, timer proxies and time-consumption
 * recorders. Functions marked "started" check that the core is started first: when it is
 * not, they set last error 3 and answer their failure value. */
#ifndef COM_INTERFACE_CORE_BASE_LINK_H
#define COM_INTERFACE_CORE_BASE_LINK_H

#include "ComInterfaceCoreBase.h"
#include "InterRecords.h"
#include "MsgCallBack.h"
#include "ServerLinkBase.h"

namespace Marlo {
class CLinkBase;
}
struct TIMER_PROXY_PARAM;
struct TIMER_PROXY_SESSION;

/* The receive parameters of CoreBase_RecvDataEx. */
typedef struct COREBASE_RECV_PARAM {
    BOOL bReturnOnData; /* return once some data has arrived */
    DWORD dwRes1;
    DWORD dwTimeOut; /* ms; 0 takes the link's own */
    BYTE byRes2[256];
} COREBASE_RECV_PARAM;

#ifdef __cplusplus
static_assert(sizeof(COREBASE_RECV_PARAM) == 268, "receive parameter record");
#endif

/* ---- client links (all started) ---- */
Marlo::CLinkBase* CoreBase_CreateLink(INTER_LINK_COND_SHORT* pLinkCond, BOOL bUseMemPool, char* pLocalIP);
Marlo::CLinkBase* CoreBase_CreateLinkEx(INTER_LINK_COND* pLinkCond, BOOL bUseMemPool, char* pLocalIP);
void CoreBase_DestroyLink(Marlo::CLinkBase* pLink);
void CoreBase_CloseLinkSocket(Marlo::CLinkBase* pLink);
BOOL CoreBase_ResetLink(Marlo::CLinkBase* pLink);
BOOL CoreBase_ChangeConnectTypeByLink(Marlo::CLinkBase* pLink);
BOOL CoreBase_GetLinkParam(Marlo::CLinkBase* pLink, DWORD dwCode, const void* lpIn, DWORD dwInLen, void* lpOut,
                           DWORD dwOutLen);
VDL_SOCKET CoreBase_GetSockByLink(Marlo::CLinkBase* pLink); /* -1 when not started */
int CoreBase_SendDataByLink(Marlo::CLinkBase* pLink, const char* pBuf, int iLen, int iTimeOut);
/* 1 with the bytes received through pdwRecvLen (a time-out is success with error 10), or 0. */
BOOL CoreBase_RecvDataEx(Marlo::CLinkBase* pLink, void* pBuf, DWORD dwLen, DWORD* pdwRecvLen,
                         const COREBASE_RECV_PARAM* pParam);
BOOL CoreBase_RecvData(Marlo::CLinkBase* pLink, void* pBuf, DWORD dwLen, DWORD* pdwRecvLen, BOOL bReturnOnData);

/* ---- server links (no start check; see ServerLinkMgr.h) ---- */
int CoreBase_CreateServerLink(INTER_SERVER_LINK_COND* pCond);
BOOL CoreBase_DestroyServerLink(int iLinkHandle);
BOOL CoreBase_CloseServerLink(int iLinkHandle);
int CoreBase_CloseAcceptHandle(int iLinkHandle, int iAcceptHandle);
int CoreBase_ServerLinkSendData(int iLinkHandle, INTER_SERVER_SEND_DATA* pSendData);
int CoreBase_SetInfo(int iLinkHandle, int iAcceptHandle, DWORD dwCommand, void* pBuf, DWORD dwLen);
void CoreBase_SetPreviewHandle(int iListenLink, int iStreamLink, int iPreviewHandle);
void CoreBase_ExitRecvThread(int iListenLink, int iStreamLink);
/* Interim_ExitRecvThreadByAddr with a copy of the peer address: only its first 28 bytes are read (a
 * null address is passed on as an empty one). */
void CoreBase_ExitRecvThreadByAddr(int iListenLink, const VDL_SOCKADDR* pPeerAddr);
void CoreBase_WaitRecvThread(int iListenLink, int iStreamLink);

/* ---- timers ---- */
int CoreBase_CreateTimerProxy(TIMER_PROXY_PARAM* pParam);                      /* started; id or -1 */
BOOL CoreBase_DestroryTimerProxy(int iProxyID);                                /* started */
BOOL CoreBase_RigisterTimerProxy(int iProxyID, TIMER_PROXY_SESSION* pSession); /* started */
BOOL CoreBase_UnRigisterTimerProxy(int iProxyID, int iSessionIndex);           /* started */
/* dwTagNum 1 to 8, dwValue and szName given: the recorder's handle, or -1. */
int CoreBase_CreateTimeConsumingTest(DWORD dwValue, DWORD dwTagNum, const char* szName);
BOOL CoreBase_DestroyTimeConsumingTest(int iHandle);

#endif
