/*
 * Gives a protocol object one link at a time and passes its sends, receives and settings on to
 * that link. The CreateLinkEx overloads all end in Interim_CreateLinkByIPEx, which turns creation
 * parameters into a link condition, while CreateGeneralLink, SetLink and the push link methods
 * bring in a link by other routes. The object owns both m_pLink and the receive buffer that
 * RecvData allocates on first use. DestroyLink and the destructor release the link first and the
 * buffer after it.
 */
#include "BaseProtocol.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LinkBase.h"
#include "LinkInterface.h"
#include "LinkLog.h"
#include "LinkTCPSocks5.h"

#include <limits.h>
#include <string.h>

using Marlo::CLinkBase;

namespace {

// Relies on the short structure being laid out as the beginning of the full one. Fields that exist
// only in the full structure read as zero, so a field added to one must keep the common part
// identical.
void WidenCreateParam(const INTER_LINK_CREATE_PARAM_SHORT* pShort, INTER_LINK_CREATE_PARAM* pFull)
{
    memset(pFull, 0, sizeof(*pFull));
    VDL_SAFEC_CALL(VDL_MEMCPY_S(pFull, sizeof(*pFull), pShort, sizeof(*pShort)));
}

} // namespace

// The caller owns the returned link. A null pParam or an unsupported link type sets
// NET_LUM_PARAM_ERROR and returns null before any link is created; a null pServerIP is passed on
// unchanged.
CLinkBase* Interim_CreateLinkByIPEx(const char* pServerIP, WORD wServerPort, INTER_LINK_CREATE_PARAM* pParam,
                                    DWORD dwCommand)
{
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_CreateLinkByIPEx pLinkCond is NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return nullptr;
    }
    INTER_LINK_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    struCond.pServerIP = const_cast<char*>(pServerIP);
    struCond.wServerPort = wServerPort;
    struCond.dwConnectTimeout = pParam->dwConnectTimeout;
    struCond.dwRecvTimeout = pParam->dwRecvTimeout;
    struCond.dwSendTimeout = pParam->dwSendTimeout;
    struCond.dwServerMode = ENUM_CLIENT_MODE;
    // The command fills the first bytes in host byte order and dwValue follows directly after. On
    // a little-endian machine 0x01020304 is stored as 04 03 02 01.
    memcpy(struCond.byCommand, &dwCommand, sizeof(dwCommand));
    memcpy(struCond.byCommand + sizeof(dwCommand), &pParam->dwValue, sizeof(pParam->dwValue));
    VDL_SAFEC_CALL(VDL_MEMCPY_S(&struCond.struExtend, sizeof(struCond.struExtend), &pParam->struExtend,
                                sizeof(pParam->struExtend)));
    switch (pParam->enumLinkType) {
    case ENUM_LINK_TYPE_TCP:
    case ENUM_LINK_TYPE_TCP_SSL:
        struCond.enumLinkType = pParam->enumLinkType;
        break;
    case ENUM_LINK_TYPE_TCP_SOCKS5:
        struCond.enumLinkType = pParam->enumLinkType;
        // Only this type carries a proxy number; for the others byProxyID keeps the zero from the
        // memset.
        struCond.byProxyID = pParam->byProxyID;
        break;
    default:
        /* never plain TCP in place of the kind the caller asked for */
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_CreateLinkByIPEx, Invalid enumLinkType[%d]",
                          (int)pParam->enumLinkType);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return nullptr;
    }
    CLinkBase* pLink = Link_CreateLinkEx(&struCond, TRUE, nullptr);
    if (pLink == nullptr) {
        CoreBase_WriteTagLog(LINK_LOG_TAG, "Interim_CreateLinkByIPEx, Link_CreateLinkEx Failed, enumLinkType[%d]",
                             (int)struCond.enumLinkType);
    }
    return pLink;
}

namespace Marlo {

CBaseProtocol::CBaseProtocol()
    : m_pLink(nullptr), m_pRecvBuf(nullptr), m_dwRecvBufSize(INTER_LONG_LINK_RECV_BUF_SIZE), m_dwLastRecvLen(0),
      m_bUseAsyn(FALSE)
{}

CBaseProtocol::~CBaseProtocol()
{
    if (m_pLink != nullptr) {
        CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CBaseProtocol::~CBaseProtocol, m_pLink[0x%X]", LINK_PTR(this),
                             LINK_PTR(m_pLink));
        // The link is destroyed before the buffer because receiving through the link writes into
        // that buffer.
        Link_DestroyLink(m_pLink);
        m_pLink = nullptr;
    }
    ReleaseRecvBuffer();
}

// Needs both the global switch and this object's own flag. The flag starts FALSE and is set by
// SetLink and CreateGeneralLink; CreateLinkEx and the push link methods leave it as it was.
BOOL CBaseProtocol::IsProtocolUseAysn()
{
    return GetCoreGlobalCtrl()->IsUseAsyncIO() && m_bUseAsyn;
}

BOOL CBaseProtocol::CreateLinkEx(const char* pServerIP, WORD wServerPort, const INTER_LINK_CREATE_PARAM_SHORT* pParam,
                                 DWORD dwCommand)
{
    if (pParam == nullptr) {
        // The cast selects the overload for the full structure, as a bare nullptr would fit both
        // pointer types. The null case is then reported in one place, by Interim_CreateLinkByIPEx.
        return CreateLinkEx(pServerIP, wServerPort, static_cast<INTER_LINK_CREATE_PARAM*>(nullptr), dwCommand);
    }
    INTER_LINK_CREATE_PARAM struParam;
    WidenCreateParam(pParam, &struParam);
    // struParam has the full type, so this reaches the other overload and does not call itself.
    // The widened copy lives only for the duration of the call.
    return CreateLinkEx(pServerIP, wServerPort, &struParam, dwCommand);
}

BOOL CBaseProtocol::CreateLinkEx(DWORD dwCommand, void* pUnused, const INTER_LINK_CREATE_PARAM_SHORT* pParam)
{
    if (pParam == nullptr) {
        return CreateLinkEx(dwCommand, pUnused, static_cast<INTER_LINK_CREATE_PARAM*>(nullptr));
    }
    INTER_LINK_CREATE_PARAM struParam;
    WidenCreateParam(pParam, &struParam);
    return CreateLinkEx(dwCommand, pUnused, &struParam);
}

// The other overloads arrive here. m_pLink is assigned only on success and ownership passes to
// this object, which should hold no link at this point; SetLink is the method that replaces one.
BOOL CBaseProtocol::CreateLinkEx(const char* pServerIP, WORD wServerPort, INTER_LINK_CREATE_PARAM* pParam,
                                 DWORD dwCommand)
{
    CLinkBase* pLink = Interim_CreateLinkByIPEx(pServerIP, wServerPort, pParam, dwCommand);
    if (pLink == nullptr) {
        CoreBase_WriteTagLog(LINK_LOG_TAG,
                             "[0x%X]CBaseProtocol::CreateLinkEx, Interim_CreateLinkByIPEx Failed, dwCommand[%d]",
                             LINK_PTR(this), (int)dwCommand);
        return FALSE;
    }
    m_pLink = pLink;
    return TRUE;
}

// Takes the address and port from pParam itself. A null pParam becomes a null address and port 0,
// and is then refused further down with NET_LUM_PARAM_ERROR.
BOOL CBaseProtocol::CreateLinkEx(DWORD dwCommand, void* pUnused, INTER_LINK_CREATE_PARAM* pParam)
{
    (void)pUnused;
    return CreateLinkEx(pParam != nullptr ? pParam->pServerIP : nullptr, pParam != nullptr ? pParam->wServerPort : 0,
                        pParam, dwCommand);
}

// The link object stays in m_pLink after this, so the other methods still reach it; DestroyLink is
// what gives it up.
BOOL CBaseProtocol::CloseLink()
{
    if (m_pLink == nullptr) {
        return FALSE;
    }
    Link_CloseLinkSocket(m_pLink);
    return TRUE;
}

// Ends the life of pointers obtained from GetLink and RecvData. A second call finds m_pLink null
// and returns FALSE.
BOOL CBaseProtocol::DestroyLink()
{
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CBaseProtocol::DestroyLink, m_pLink[0x%X]", LINK_PTR(this),
                         LINK_PTR(m_pLink));
    if (m_pLink == nullptr) {
        return FALSE;
    }
    Link_DestroyLink(m_pLink);
    m_pLink = nullptr;
    ReleaseRecvBuffer();
    return TRUE;
}

// The pointer is borrowed: this object keeps ownership and may destroy the link in DestroyLink,
// SetLink or its destructor.
CLinkBase* CBaseProtocol::GetLink()
{
    return m_pLink;
}

// Takes ownership of pLink. Passing the link already held changes only the async flag, while a
// different one, or null, first destroys the old link together with the receive buffer.
void CBaseProtocol::SetLink(CLinkBase* pLink, BOOL bUseAsyn)
{
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CBaseProtocol::SetLink, m_pLink[0x%X], pLink[0x%X]", LINK_PTR(this),
                         LINK_PTR(m_pLink), LINK_PTR(pLink));
    if (m_pLink != nullptr && m_pLink != pLink) {
        DestroyLink();
    }
    m_bUseAsyn = bUseAsyn;
    m_pLink = pLink;
}

BOOL CBaseProtocol::GetLinkParam(DWORD dwCode, const void* lpIn, DWORD dwInLen, void* lpOut, DWORD dwOutLen)
{
    if (m_pLink == nullptr) {
        return FALSE;
    }
    return Link_GetLinkParam(m_pLink, dwCode, lpIn, dwInLen, lpOut, dwOutLen);
}

// Uses the caller's condition as it stands, without the link type check of
// Interim_CreateLinkByIPEx. On failure both the link and the async flag keep their earlier values.
BOOL CBaseProtocol::CreateGeneralLink(INTER_LINK_COND* pLinkCond, BOOL bUseAsyn)
{
    CLinkBase* pLink = Link_CreateLinkEx(pLinkCond, TRUE, nullptr);
    if (pLink == nullptr) {
        CoreBase_WriteTagLog(LINK_LOG_TAG,
                             "[0x%X]CBaseProtocol::CreateGeneralLink, Link_CreateLinkEx Failed, bUseAsyn[%d]",
                             LINK_PTR(this), bUseAsyn);
        return FALSE;
    }
    m_pLink = pLink;
    m_bUseAsyn = bUseAsyn;
    return TRUE;
}

BOOL CBaseProtocol::SetLinkForceClose()
{
    if (m_pLink == nullptr) {
        return FALSE;
    }
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CBaseProtocol::SetLinkForceClose, pLink[0x%X]", LINK_PTR(this),
                         LINK_PTR(m_pLink));
    return m_pLink->SetLinkForceClose();
}

// Without a link the outputs are left untouched, so the caller should initialise them.
// GetLocalAddr behaves the same way.
void CBaseProtocol::GetRemoteAddr(char* pIP, WORD* pwPort, DWORD dwIPLen)
{
    if (m_pLink != nullptr) {
        m_pLink->GetRemoteAddr(pIP, pwPort, dwIPLen);
    }
}

void CBaseProtocol::GetLocalAddr(char* pIP, WORD* pwPort, DWORD dwIPLen)
{
    if (m_pLink != nullptr) {
        m_pLink->GetLocalAddr(pIP, pwPort, dwIPLen);
    }
}

// Judge the result by length and error, not by the pointer, which is also returned after a failed
// receive; null means only that the buffer could not be allocated, and then no output is written.
// When data arrives *pdwError is not touched, so set it beforehand. The buffer belongs to this
// object and the next call overwrites it.
BYTE* CBaseProtocol::RecvData(DWORD* pdwRecvLen, DWORD* pdwError, DWORD dwTimeOut, BOOL bReturnOnData)
{
    if (m_pRecvBuf == nullptr) {
        m_pRecvBuf = static_cast<BYTE*>(CoreBase_NewArray(m_dwRecvBufSize));
        if (m_pRecvBuf == nullptr) {
            return nullptr;
        }
    }
    int iRecvLen = 0;
    BOOL bRet = Link_RecvData(m_pLink, reinterpret_cast<char*>(m_pRecvBuf), m_dwRecvBufSize, &iRecvLen, dwTimeOut,
                              bReturnOnData);
    // A negative length counts as nothing received; cast directly, -1 would become 4294967295.
    m_dwLastRecvLen = iRecvLen > 0 ? (DWORD)iRecvLen : 0;
    if (!bRet) {
        DWORD dwError = (DWORD)CoreBase_GetLastError();
        /* a failure that left no code of its own (a stopped link) still ends the connection */
        if (dwError == NET_LUM_NOERROR || dwError == NET_LUM_NETWORK_RECV_TIMEOUT) {
            // NET_LUM_NETWORK_RECV_TIMEOUT is reserved for a receive that succeeded with no data,
            // where the caller may simply try again. A failed receive carrying that code is
            // therefore reported as a receive error.
            dwError = NET_LUM_NETWORK_RECV_ERROR;
        }
        if (pdwError != nullptr) {
            *pdwError = dwError;
        }
    } else if (m_dwLastRecvLen == 0 && pdwError != nullptr) {
        *pdwError = NET_LUM_NETWORK_RECV_TIMEOUT;
    }
    if (pdwRecvLen != nullptr) {
        *pdwRecvLen = m_dwLastRecvLen;
    }
    return m_pRecvBuf;
}

// Builds a server side link around a socket instead of an address; the condition's remaining
// fields stay zero. CreatePushLink and CreateSocks5PushLink differ in the link type they pass
// here.
BOOL CBaseProtocol::CreatePushLinkOfType(VDL_SOCKET sockListen, DWORD enumLinkType)
{
    INTER_LINK_COND_SHORT struCond;
    memset(&struCond, 0, sizeof(struCond));
    struCond.enumLinkType = enumLinkType;
    struCond.dwServerMode = ENUM_SERVER_TCP;
    struCond.sock = sockListen;
    CLinkBase* pLink = Link_CreateLink(&struCond, TRUE, nullptr);
    if (pLink == nullptr) {
        return FALSE;
    }
    m_pLink = pLink;
    return TRUE;
}

BOOL CBaseProtocol::CreatePushLink(VDL_SOCKET sockListen)
{
    if (!CreatePushLinkOfType(sockListen, ENUM_LINK_TYPE_TCP)) {
        CoreBase_WriteTagLog(LINK_LOG_TAG,
                             "[0x%X]CBaseProtocol::CreatePushLink, Link_CreateLink Failed, sockListen[%d]",
                             LINK_PTR(this), sockListen);
        return FALSE;
    }
    return TRUE;
}

BOOL CBaseProtocol::CreateSocks5PushLink(VDL_SOCKET sockListen)
{
    return CreatePushLinkOfType(sockListen, ENUM_LINK_TYPE_SOCKS5_SERVER);
}

// Both multipliers go to the link unchanged, and the result is the link's own. The size of
// m_pRecvBuf is not affected.
BOOL CBaseProtocol::EnlargeBufferSize(DWORD dwSndMult, DWORD dwRcvMult)
{
    if (m_pLink == nullptr) {
        CoreBase_WriteTagLog(
            LINK_LOG_TAG, "[0x%X]CBaseProtocol::EnlargeBufferSize, pLinkInstance == NULL, dwSndMult[%d], dwRcvMult[%d]",
            LINK_PTR(this), (int)dwSndMult, (int)dwRcvMult);
        return FALSE;
    }
    BOOL bRet = m_pLink->SetBuffSize(dwSndMult, dwRcvMult);
    CoreBase_WriteTagLog(LINK_LOG_TAG,
                         "[0x%X]CBaseProtocol::EnlargeBufferSize, SetBuffSize bRet[%d], dwSndMult[%d], dwRcvMult[%d]",
                         LINK_PTR(this), bRet, (int)dwSndMult, (int)dwRcvMult);
    return bRet;
}

void CBaseProtocol::RestSocketByNoClose()
{
    if (m_pLink != nullptr) {
        m_pLink->RestSocketByNoClose();
    }
}

int CBaseProtocol::SendNakeData(INTER_DATA_BUF* pDataBuf, int iTimeOut)
{
    // The link takes the length as an int, so 2147483647 bytes is the largest accepted; 2147483648
    // would turn negative in the cast and is refused with -1.
    if (pDataBuf == nullptr || pDataBuf->dwDataLen > (DWORD)INT_MAX) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    return Link_SendDataByLink(m_pLink, reinterpret_cast<const char*>(pDataBuf->pData), (int)pDataBuf->dwDataLen,
                               iTimeOut);
}

void CBaseProtocol::SetRecvTimeout(DWORD dwTime)
{
    if (m_pLink == nullptr) {
        return;
    }
    m_pLink->SetRecvTimeout(dwTime);
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CBaseProtocol::SetRecvTimeout, m_pLink[0x%X], dwTime[%d]", LINK_PTR(this),
                         LINK_PTR(m_pLink), (int)dwTime);
}

BOOL CBaseProtocol::SetServerClosed()
{
    if (m_pLink == nullptr) {
        return FALSE;
    }
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CBaseProtocol::SetServerClosed, pLink[0x%X]", LINK_PTR(this),
                         LINK_PTR(m_pLink));
    return m_pLink->SetServerClosed();
}

BOOL CBaseProtocol::WaitReadable(BOOL bFlag)
{
    return Link_WaitReadable(m_pLink, bFlag);
}

BOOL CBaseProtocol::GetLocalIPInfo(INTER_LOCAL_IP_INFO* pInfo)
{
    if (m_pLink == nullptr) {
        return FALSE;
    }
    return m_pLink->GetIPAddrInfo(pInfo);
}

BOOL CBaseProtocol::GetProxyLinkDstAddr(char* pAddr, WORD* pwPort)
{
    // The cast gives null both for a missing link and for a link of another class, so one test
    // covers the two cases.
    CLinkTCPSocks5Server* pServer = dynamic_cast<CLinkTCPSocks5Server*>(m_pLink);
    if (pServer == nullptr) {
        return FALSE;
    }
    return pServer->GetProxyLinkDstAddr(pAddr, pwPort);
}

// Keeps both ports and changes only the address. The order matters: the link is stopped before its
// address changes, and reconnects only after the new one is accepted. If SetServerIP refuses, the
// link is left stopped but still held by this object.
BOOL CBaseProtocol::ResetServerAddr(const char* pIP)
{
    if (m_pLink == nullptr) {
        return FALSE;
    }
    m_pLink->Stop();
    if (!m_pLink->SetServerIP(pIP, nullptr, m_pLink->GetServerPort(), m_pLink->GetSecondPort())) {
        return FALSE;
    }
    return m_pLink->ResetConnect();
}

// Clearing the pointer makes repeated calls harmless and lets the next RecvData allocate a new
// buffer.
void CBaseProtocol::ReleaseRecvBuffer()
{
    if (m_pRecvBuf != nullptr) {
        CoreBase_DelArray(m_pRecvBuf);
        m_pRecvBuf = nullptr;
    }
}

} // namespace Marlo
