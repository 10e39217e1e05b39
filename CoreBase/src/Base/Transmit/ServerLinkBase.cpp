/*
 * Holds the part of a server link that does not depend on the transport: the settings, the socket,
 * the buffer sizes and the hand-over of events to the owner. Start copies the settings, opens the
 * link, sizes the buffers, stores the callback and then starts the receiving side; concrete links
 * supply the opening and the receiving. Events are prepared by InitEvent and delivered by
 * PushDataToCallBack, which notes for the current thread whose callback is running. Stopping ends
 * in DestroySocket, which may be called again without effect.
 */
#include "ServerLinkBase.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "Utils.h"

#include <climits>
#include <cstring>

namespace Marlo {

namespace {

// Per thread, so links that deliver on different threads do not see each other; it is null on a
// thread that is not inside a callback.
thread_local CServerLinkBase* t_pCallBackLink = nullptr;

/* The buffer rule shared by every kind. */
int ApplyBufferRule(int iCurrent, DWORD dwValue)
{
    // From 1024 on the value is a size in bytes; below that it multiplies the current size. With a
    // current size of 65536, the value 4 gives 262144 and the value 8192 gives 8192. Both branches
    // stop at INT_MAX, and the product is formed in 64 bits so that it cannot overflow before the
    // check.
    if (dwValue >= 1024) {
        return dwValue > (DWORD)INT_MAX ? INT_MAX : (int)dwValue;
    }
    long long llSize = (long long)iCurrent * (long long)dwValue;
    return llSize > INT_MAX ? INT_MAX : (int)llSize;
}

} // namespace

CServerLinkBase::CServerLinkBase()
    : m_socket(VDL_INVALID_SOCKET), m_wPort(0), m_bIPv6(FALSE), m_iAf(VDL_AF_INET), m_dwRecTimeOut(0),
      m_dwLinkTimeOut(0), m_fnDataCallBack(nullptr), m_pUser(nullptr), m_byManagerMode(0), m_bRunning(0)
{
    memset(m_szIP, 0, sizeof(m_szIP));
    memset(&m_struExtend, 0, sizeof(m_struExtend));
    memset(m_byOwnerInfo, 0, sizeof(m_byOwnerInfo));
}

CServerLinkBase::~CServerLinkBase()
{
    SetRunning(FALSE);
    DestroySocket();
}

// The start parameter carries a pointer to the caller's condition record. The returned pointer is
// that same record, not a copy, and Start goes on reading from it, so the record must stay valid
// until Start returns.
const INTER_SERVER_LINK_COND* CServerLinkBase::TakeStartCond(UINT64 qwStartParam, const char* szClass)
{
    const INTER_SERVER_LINK_COND* pCond = reinterpret_cast<const INTER_SERVER_LINK_COND*>(qwStartParam);
    if (pCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::Start, pCond == NULL", GetIndex(), szClass);
        Utils_Assert();
        return nullptr;
    }
    memset(m_szIP, 0, sizeof(m_szIP));
    if (pCond->pLocalIP != nullptr) {
        strncpy(m_szIP, pCond->pLocalIP, SERVER_LINK_IP_LEN);
    }
    m_wPort = pCond->wPort;
    // A colon occurs in IPv6 text but not in dotted IPv4 text, so it is enough to choose the
    // address family.
    if (strchr(m_szIP, ':') != nullptr) {
        m_bIPv6 = TRUE;
        m_iAf = VDL_AF_INET6;
    }
    m_dwRecTimeOut = pCond->dwRecvTimeOut != 0 ? pCond->dwRecvTimeOut : GetCoreGlobalCtrl()->GetRecvTimeOut();
    m_dwLinkTimeOut = pCond->dwLinkTimeOut;
    memcpy(&m_struExtend, &pCond->struExtend, sizeof(m_struExtend));
    memcpy(m_byOwnerInfo, pCond->struOwnerInfo, sizeof(m_byOwnerInfo));
    return pCond;
}

// The order matters: the buffers can be sized once OpenLink has made the socket, and the callback
// must be in place before StartSever, because the receiving side may deliver data at once.
BOOL CServerLinkBase::Start(UINT64 qwStartParam)
{
    const INTER_SERVER_LINK_COND* pCond = TakeStartCond(qwStartParam, "CServerLinkBase");
    if (pCond == nullptr) {
        return FALSE;
    }
    m_byManagerMode = pCond->byManagerMode;
    SetRunning(TRUE);

    if (!OpenLink()) {
        SetRunning(FALSE);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkBase::Start, OpenLink Failed, Addr[%s:%d], m_iAf[%d]",
                          GetIndex(), m_szIP, m_wPort, m_iAf);
        return FALSE;
    }
    // The result is not looked at: a buffer size that cannot be set does not fail the start.
    EnlargeBufferSize(pCond->dwSendMult, pCond->dwRecvMult);
    SetCallBack(pCond->fnServerDataCB, pCond->pUser);
    if (!StartSever()) {
        SetRunning(FALSE);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkBase::Start, StartSever Failed, Addr[%s:%d], m_iAf[%d]",
                          GetIndex(), m_szIP, m_wPort, m_iAf);
        CloseLink();
        return FALSE;
    }
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                         "[%d]CServerLinkBase::Start, SUCC, Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]", GetIndex(),
                         m_szIP, m_wPort, m_iAf, m_byManagerMode);
    return TRUE;
}

BOOL CServerLinkBase::Stop()
{
    SetRunning(FALSE);
    CloseLink();
    return TRUE;
}

int CServerLinkBase::CloseSessionHandle(int iAcceptHandle)
{
    (void)iAcceptHandle;
    return 0;
}

int CServerLinkBase::SetInfo(int iAcceptHandle, DWORD dwCommand, void* pBuf, int iLen)
{
    (void)iAcceptHandle;
    (void)dwCommand;
    (void)pBuf;
    (void)iLen;
    return 0;
}

BOOL CServerLinkBase::StopSever()
{
    return TRUE;
}

void CServerLinkBase::CloseLink()
{
    SetRunning(FALSE);
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                         "[%d]CServerLinkBase::CloseLink, Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]", GetIndex(),
                         m_szIP, m_wPort, m_iAf, m_byManagerMode);
    DestroySocket();
}

BOOL CServerLinkBase::GetLocalAddress(VDL_SOCKADDR* pAddr)
{
    if (m_szIP[0] == '\0') {
        // The wildcard text is written into the member itself, so later log lines show the address
        // that was really used.
        strcpy(m_szIP, m_bIPv6 ? "::" : "0.0.0.0");
    }
    if (pAddr == nullptr || Utils_MakeAddr(m_iAf, m_szIP, m_wPort, pAddr) != 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CServerLinkBase::GetLocalAddress, VDL_MakeAddrByString Failed, syserror[%d], Addr[%s:%d], m_iAf[%d]",
            GetIndex(), CoreBase_GetSysLastError(), m_szIP, m_wPort, m_iAf);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return TRUE;
}

// A value of 0 leaves that direction as it is. The send side is handled first, and a failure there
// returns before the receive side is touched.
BOOL CServerLinkBase::SetBuffSize(VDL_SOCKET iSocket, DWORD dwSendValue, DWORD dwRecvValue)
{
    if (iSocket == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkBase::SetBuffSize, iSocket == VDL_INVALID_SOCKET",
                          GetIndex());
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    const struct {
        int iWhich;
        DWORD dwValue;
    } astSide[] = {{1, dwSendValue}, {0, dwRecvValue}};
    for (const auto& st : astSide) {
        if (st.dwValue == 0) {
            continue;
        }
        int iCurrent = VDL_GetBuffSize(iSocket, st.iWhich);
        if (iCurrent < 0 || VDL_SetBuffSize(iSocket, st.iWhich, ApplyBufferRule(iCurrent, st.dwValue)) != VDL_OK) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CServerLinkBase::SetBuffSize, VDL_SetBuffSize, Failed, iSocket[%d], syserror[%d]",
                              GetIndex(), iSocket, CoreBase_GetSysLastError());
            return FALSE;
        }
    }
    return TRUE;
}

int CServerLinkBase::BufferRuleSize(int iCurrent, DWORD dwValue)
{
    return dwValue == 0 ? iCurrent : ApplyBufferRule(iCurrent, dwValue);
}

void CServerLinkBase::DestroySocket()
{
    // The exchange gives the socket to one caller alone, so calls that overlap or repeat cannot
    // close the same handle twice.
    VDL_SOCKET sockTemp = m_socket.exchange(VDL_INVALID_SOCKET);
    if (sockTemp == VDL_INVALID_SOCKET) {
        return;
    }
    VDL_ShutDown(sockTemp, VDL_SHUT_RDWR);
    VDL_Sleep(5);
    VDL_CloseSocket(sockTemp);
    CoreBase_WriteTagLog(
        SERVER_LINK_LOG_TAG,
        "[%d]CServerLinkBase::DestroySocket, sockTemp[%d], Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]", GetIndex(),
        sockTemp, m_szIP, m_wPort, m_iAf, m_byManagerMode);
}

void CServerLinkBase::SetCallBack(INTER_SERVER_DATA_CB fnCallBack, void* pUser)
{
    if (fnCallBack == nullptr) {
        Utils_Assert();
    }
    m_fnDataCallBack = fnCallBack;
    m_pUser = pUser;
}

int CServerLinkBase::PushDataToCallBack(INTER_R_LINK_DATA* pData)
{
    if (m_fnDataCallBack == nullptr) {
        return 0;
    }
    // The previous link is put back afterwards, so when a callback makes another link deliver on
    // this thread, the outer callback still finds its own link once the inner one returns.
    CServerLinkBase* pOuter = t_pCallBackLink;
    t_pCallBackLink = this;
    int iRet = m_fnDataCallBack(m_pUser, pData);
    t_pCallBackLink = pOuter;
    return iRet;
}

CServerLinkBase* CServerLinkBase::GetCallBackLink()
{
    return t_pCallBackLink;
}

// Clears the whole record first, so fields such as the data pointer, the length and the remote
// address must be filled in after this call.
void CServerLinkBase::InitEvent(INTER_R_LINK_DATA* pData, DWORD dwMsgType, DWORD dwLinkType) const
{
    memset(pData, 0, sizeof(*pData));
    pData->dwMsgType = dwMsgType;
    pData->enumLinkType = dwLinkType;
    pData->iLinkHandle = GetIndex();
    memcpy(pData->struOwnerInfo, m_byOwnerInfo, sizeof(pData->struOwnerInfo));
}

// The handle is laid over part of the owner info, so this must follow InitEvent, which would
// overwrite it. The bytes are copied because the offset in the byte array need not be aligned for
// an int32_t.
void CServerLinkBase::SetEventStreamHandle(INTER_R_LINK_DATA* pData, int iStreamHandle)
{
    int32_t iValue = iStreamHandle;
    memcpy(pData->struOwnerInfo + SERVER_LINK_STREAM_HANDLE_OFFSET, &iValue, sizeof(iValue));
}

int CServerLinkBase::GetEventStreamHandle(const INTER_R_LINK_DATA* pData)
{
    int32_t iValue = 0;
    memcpy(&iValue, pData->struOwnerInfo + SERVER_LINK_STREAM_HANDLE_OFFSET, sizeof(iValue));
    return iValue;
}

} // namespace Marlo
