/* The Link_ functions: the only way the rest of the system makes, uses and ends client links. A link
 * is handed around as a pointer; every function checks for a null link. */
#ifndef LINK_INTERFACE_H
#define LINK_INTERFACE_H

#include "InterRecords.h"
#include "VDL.h"

namespace Marlo {
class CLinkBase;
}

/* The started link, or null with the last error of the failed step (41 when no object was made). */
Marlo::CLinkBase* Link_CreateLinkEx(INTER_LINK_COND* pLinkCond, BOOL bUseMemPool, char* pLocalIP);
/* The short condition in a zeroed INTER_LINK_COND (extension all zero), then Link_CreateLinkEx. */
Marlo::CLinkBase* Link_CreateLink(INTER_LINK_COND_SHORT* pLinkCond, BOOL bUseMemPool, char* pLocalIP);
/* Stops and deletes the link. */
void Link_DestroyLink(Marlo::CLinkBase* pLink);
/* Bytes sent, or -1; a send shorter than asked sets error 8. */
int Link_SendDataByLink(Marlo::CLinkBase* pLink, const char* pBuf, int iLen, int iTimeOut);
/* 1 with the count (a time-out is success with error 10), or 0. */
BOOL Link_RecvData(Marlo::CLinkBase* pLink, char* pBuf, DWORD dwBufSize, int* piRecvLen, DWORD dwTimeOut,
                   BOOL bReturnOnData);
BOOL Link_ResetLink(Marlo::CLinkBase* pLink);
void Link_CloseLinkSocket(Marlo::CLinkBase* pLink);
VDL_SOCKET Link_GetSockByLink(Marlo::CLinkBase* pLink);
BOOL Link_GetLinkParam(Marlo::CLinkBase* pLink, DWORD dwCode, const void* lpIn, DWORD dwInLen, void* lpOut,
                       DWORD dwOutLen);
BOOL Link_AdjustRecvTimeOut(Marlo::CLinkBase* pLink, int iRecvTimeOut);
/* Switches a TCP link with switchable connect type to TLS. */
BOOL Link_ChangeConnectTypeByLink(Marlo::CLinkBase* pLink);
BOOL Link_WaitReadable(Marlo::CLinkBase* pLink, BOOL bFlag);
/* The object size of the largest link class Link_CreateLinkEx makes. */
DWORD Link_GetMaxLinkSize(void);

#endif
