/*
 * Turns link requests into CLinkBase objects and gives callers plain functions that work on the
 * returned pointer. A create call checks the condition block, copies it into a connect block,
 * picks the class for the link type, then starts the object, so a caller receives either a started
 * link or null. The other functions check the pointer, record NET_LUM_PARAM_ERROR when it is null,
 * and otherwise forward to the link's own methods. The caller owns a created link and hands it
 * back through Link_DestroyLink, after which the pointer must not be used.
 */
#include "LinkInterface.h"

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "LinkLog.h"
#include "LinkMcast.h"
#include "LinkTCP.h"
#include "LinkTCPSSL.h"
#include "LinkTCPSocks5.h"
#include "LinkUDP.h"

#include <algorithm>
#include <string.h>

using Marlo::CLinkBase;

namespace {

/* Every link class must fit a piece of the link memory pool, with the block head in front. */
const size_t LINK_BLOCK_HEAD_SIZE = 16;
// These checks run at compile time: an object may take at most COREBASE_MEMPOOL_LINK_OBJECT_SIZE
// minus 16 bytes. A member that pushes a class past that limit stops the build here, instead of
// letting the object overrun its pool piece at run time.
static_assert(sizeof(Marlo::CLinkTCP) + LINK_BLOCK_HEAD_SIZE <= COREBASE_MEMPOOL_LINK_OBJECT_SIZE,
              "CLinkTCP fits the pool");
static_assert(sizeof(Marlo::CLinkUDP) + LINK_BLOCK_HEAD_SIZE <= COREBASE_MEMPOOL_LINK_OBJECT_SIZE,
              "CLinkUDP fits the pool");
static_assert(sizeof(Marlo::CLinkMcast) + LINK_BLOCK_HEAD_SIZE <= COREBASE_MEMPOOL_LINK_OBJECT_SIZE,
              "CLinkMcast fits the pool");
static_assert(sizeof(Marlo::CLinkTCPTLS) + LINK_BLOCK_HEAD_SIZE <= COREBASE_MEMPOOL_LINK_OBJECT_SIZE,
              "CLinkTCPTLS fits the pool");
static_assert(sizeof(Marlo::CLinkTCPSocks5) + LINK_BLOCK_HEAD_SIZE <= COREBASE_MEMPOOL_LINK_OBJECT_SIZE,
              "CLinkTCPSocks5 fits the pool");
static_assert(sizeof(Marlo::CLinkTCPSocks5Server) + LINK_BLOCK_HEAD_SIZE <= COREBASE_MEMPOOL_LINK_OBJECT_SIZE,
              "CLinkTCPSocks5Server fits the pool");

// Constructs the object for a link type without starting it. byProxyID matters only to the SOCKS5
// client type. Exceptions pass through to Link_CreateLinkEx, which catches them; a null result
// means that the type was refused.
CLinkBase* NewLink(DWORD enumLinkType, int iMemPoolIndex, BOOL bUseMemPool, BYTE byProxyID)
{
    switch (enumLinkType) {
    case ENUM_LINK_TYPE_TCP_SOCKS5:
        return new (iMemPoolIndex) Marlo::CLinkTCPSocks5(byProxyID);
    case ENUM_LINK_TYPE_SOCKS5_SERVER:
        // This type is built only from the pool. Without it the case breaks out of the switch and
        // ends in the same log line and null result as an unknown type.
        if (bUseMemPool) {
            return new (iMemPoolIndex) Marlo::CLinkTCPSocks5Server();
        }
        break;
    case ENUM_LINK_TYPE_TCP:
        return new (iMemPoolIndex) Marlo::CLinkTCP();
    case ENUM_LINK_TYPE_UDP:
        return new (iMemPoolIndex) Marlo::CLinkUDP();
    case ENUM_LINK_TYPE_MCAST:
        return new (iMemPoolIndex) Marlo::CLinkMcast();
    case ENUM_LINK_TYPE_TCP_SSL:
        // The two SSL types share one class and differ only in this constructor flag, TRUE for
        // ENUM_LINK_TYPE_TCP_SSL_GM; the TLS type has a class of its own.
        return new (iMemPoolIndex) Marlo::CLinkTCPSSL(FALSE);
    case ENUM_LINK_TYPE_TCP_TLS:
        return new (iMemPoolIndex) Marlo::CLinkTCPTLS();
    case ENUM_LINK_TYPE_TCP_SSL_GM:
        return new (iMemPoolIndex) Marlo::CLinkTCPSSL(TRUE);
    default:
        break;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Link_CreateLinkEx, Invalid enumLinkType[%d], bUseMemPool[%d]",
                      (int)enumLinkType, bUseMemPool);
    return nullptr;
}

} // namespace

CLinkBase* Link_CreateLinkEx(INTER_LINK_COND* pLinkCond, BOOL bUseMemPool, char* pLocalIP)
{
    if (pLinkCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Link_CreateLinkEx, pLinkCond == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return nullptr;
    }
    // Zeroed first, so that a field not assigned below reads as zero. The address members are
    // copied as pointers, not as text, so the caller's strings must stay valid at least until
    // Start returns.
    INTER_CONNECT_COND struConnect;
    memset(&struConnect, 0, sizeof(struConnect));
    struConnect.pServerIP = pLinkCond->pServerIP;
    struConnect.wServerPort = pLinkCond->wServerPort;
    struConnect.pSecondIP = pLinkCond->pSecondIP;
    struConnect.wSecondPort = pLinkCond->wSecondPort;
    struConnect.pLocalIP = pLocalIP;
    struConnect.dwConnectTimeout = pLinkCond->dwConnectTimeout;
    struConnect.dwRecvTimeout = pLinkCond->dwRecvTimeout;
    struConnect.dwSendTimeout = pLinkCond->dwSendTimeout;
    struConnect.dwServerMode = pLinkCond->dwServerMode;
    struConnect.sock = pLinkCond->sock;
    VDL_SAFEC_CALL(VDL_MEMCPY_S(&struConnect.struExtend, sizeof(struConnect.struExtend), &pLinkCond->struExtend,
                                sizeof(pLinkCond->struExtend)));

    DWORD enumLinkType = pLinkCond->enumLinkType;
    // The index goes to the placement form of new in NewLink; -1 stands for not using the pool.
    int iMemPoolIndex = bUseMemPool ? GetCoreGlobalCtrl()->GetGlobalMemPoolIndex(COREBASE_MEMPOOL_ROW_LINK) : -1;
    CLinkBase* pLink = nullptr;
    try {
        // Nothing thrown by allocation or by a constructor leaves this function: it becomes a null
        // return with NET_LUM_RESOURCE_ERROR, so callers need no handler of their own.
        pLink = NewLink(enumLinkType, iMemPoolIndex, bUseMemPool, pLinkCond->byProxyID);
    } catch (...) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Link_CreateLinkEx, new CLink exception!!, bUseMemPool[%d], enumLinkType[%d]", bUseMemPool,
                          (int)enumLinkType);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return nullptr;
    }
    // A refused type also arrives here, so it is reported as NET_LUM_RESOURCE_ERROR and not as a
    // parameter error.
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Link_CreateLinkEx, new CLink Failed!, enumLinkType[%d]",
                          (int)enumLinkType);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return nullptr;
    }
    if (!pLink->Start(&struConnect)) {
        /* Start has closed what it opened; the last error is that of the failed step */
        delete pLink;
        return nullptr;
    }
    return pLink;
}

CLinkBase* Link_CreateLink(INTER_LINK_COND_SHORT* pLinkCond, BOOL bUseMemPool, char* pLocalIP)
{
    if (pLinkCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Link_CreateLink, pLinkCond == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return nullptr;
    }
    INTER_LINK_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    // Lays the short block over the start of the zeroed full one. This relies on both structures
    // beginning with the same fields in the same order; whatever exists only in the full block
    // stays zero. Changing one layout means changing the other.
    VDL_SAFEC_CALL(VDL_MEMCPY_S(&struCond, sizeof(struCond), pLinkCond, sizeof(*pLinkCond)));
    return Link_CreateLinkEx(&struCond, bUseMemPool, pLocalIP);
}

void Link_DestroyLink(CLinkBase* pLink)
{
    if (pLink == nullptr) {
        CoreBase_WriteTagLog(LINK_LOG_TAG, "Link_DestroyLink, pLink == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return;
    }
    // Stop has to run while the object is still whole, because a virtual call made from the base
    // destructor would no longer reach the override of a derived class. CLinkMcast, for example,
    // leaves its group in Stop and has an empty destructor.
    pLink->Stop();
    delete pLink;
}

// Returns the count reported by the link, or -1 for a null link or a negative length. A partial
// send is not turned into -1: if 60 of 100 bytes go out, the result is 60 and the last error is
// NET_LUM_NETWORK_SEND_ERROR, so callers must compare the result with iLen.
int Link_SendDataByLink(CLinkBase* pLink, const char* pBuf, int iLen, int iTimeOut)
{
    if (pLink == nullptr) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_INF,
            "Link_SendDataByLink Failed, pLinkInstance[0x%X], iSendLen[%d] != uiSendLen[%d], dwTimeout[%d]",
            LINK_PTR(pLink), -1, iLen, iTimeOut);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    // Must come before the cast below, where -1 would turn into a length of 4294967295.
    if (iLen < 0) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    int iSendLen = pLink->SendData(pBuf, (DWORD)iLen, iTimeOut);
    // Both operands are signed, so a result of -1 also counts as a short send.
    if (iSendLen < iLen) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_INF,
            "Link_SendDataByLink Failed, pLinkInstance[0x%X], iSendLen[%d] != uiSendLen[%d], dwTimeout[%d]",
            LINK_PTR(pLink), iSendLen, iLen, iTimeOut);
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
    }
    return iSendLen;
}

BOOL Link_RecvData(CLinkBase* pLink, char* pBuf, DWORD dwBufSize, int* piRecvLen, DWORD dwTimeOut, BOOL bReturnOnData)
{
    // The null test comes first and short-circuits, so RecvData is never called through a null
    // pointer.
    if (pLink == nullptr || !pLink->RecvData(pBuf, dwBufSize, piRecvLen, dwTimeOut, bReturnOnData)) {
        CoreBase_WriteTagLog(LINK_LOG_TAG, "Link_RecvData Failed, pLink[0x%X], dwTimeout[%d]", LINK_PTR(pLink),
                             (int)dwTimeOut);
        // The last error is set only for a null link; after a failed receive it stays as RecvData
        // left it.
        if (pLink == nullptr) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        }
        return FALSE;
    }
    return TRUE;
}

BOOL Link_ResetLink(CLinkBase* pLink)
{
    if (pLink == nullptr || !pLink->ResetConnect()) {
        CoreBase_WriteTagLog(LINK_LOG_TAG, "Link_ResetLink Failed, pLink[0x%X]", LINK_PTR(pLink));
        // As in Link_RecvData, a failed reset keeps the last error that the link itself left
        // behind.
        if (pLink == nullptr) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        }
        return FALSE;
    }
    return TRUE;
}

// The object itself is not deleted here, so Link_DestroyLink is still due afterwards.
void Link_CloseLinkSocket(CLinkBase* pLink)
{
    if (pLink == nullptr) {
        CoreBase_WriteTagLog(LINK_LOG_TAG, "Link_CloseLinkSocket, pLink == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return;
    }
    pLink->CloseLink();
}

VDL_SOCKET Link_GetSockByLink(CLinkBase* pLink)
{
    if (pLink == nullptr) {
        CoreBase_WriteTagLog(LINK_LOG_TAG, "Link_GetSockByLink, pLink == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return VDL_INVALID_SOCKET;
    }
    return pLink->GetSocket();
}

BOOL Link_GetLinkParam(CLinkBase* pLink, DWORD dwCode, const void* lpIn, DWORD dwInLen, void* lpOut, DWORD dwOutLen)
{
    if (pLink == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return pLink->GetLinkParam(dwCode, lpIn, dwInLen, lpOut, dwOutLen);
}

BOOL Link_AdjustRecvTimeOut(CLinkBase* pLink, int iRecvTimeOut)
{
    CoreBase_WriteTagLog(LINK_LOG_TAG, "Link_AdjustRecvTimeOut, pLink[0x%X], iRecvTimeOut[%d]", LINK_PTR(pLink),
                         iRecvTimeOut);
    if (pLink == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // The outcome of this call is not examined, so TRUE tells the caller only that the link was
    // not null.
    pLink->SetRecvTimeout((DWORD)iRecvTimeOut);
    return TRUE;
}

BOOL Link_ChangeConnectTypeByLink(CLinkBase* pLink)
{
    if (pLink == nullptr) {
        CoreBase_WriteTagLog(LINK_LOG_TAG, "Link_ChangeConnectTypeByLink, pLink == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // The pointer may refer to any link class. The checked cast gives null unless the object is a
    // CLinkTCPTLS or derives from it, and other links are then refused with a parameter error.
    Marlo::CLinkTCPTLS* pTLS = dynamic_cast<Marlo::CLinkTCPTLS*>(pLink);
    if (pTLS == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Link_ChangeConnectTypeByLink, Invalid Param, pLink[0x%X]",
                          LINK_PTR(pLink));
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return pTLS->ChangeConnectType();
}

BOOL Link_WaitReadable(CLinkBase* pLink, BOOL bFlag)
{
    if (pLink == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return pLink->WaitReadable(bFlag);
}

// Gives the largest of the listed object sizes, without the 16 bytes of LINK_BLOCK_HEAD_SIZE that
// the pool checks above add.
DWORD Link_GetMaxLinkSize(void)
{
    return (DWORD)std::max({sizeof(Marlo::CLinkTCP), sizeof(Marlo::CLinkUDP), sizeof(Marlo::CLinkMcast),
                            sizeof(Marlo::CLinkTCPSSL), sizeof(Marlo::CLinkTCPTLS)});
}
