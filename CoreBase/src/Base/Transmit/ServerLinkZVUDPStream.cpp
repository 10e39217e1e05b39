/* The reliable-UDP stream server link over the Interim_ZVUDP_ and COM_ZVUDP_ functions. Every record
 * comes on the father's one receive thread; the stream-handle table is also written by the owner's
 * CloseSessionHandle, so its entries are atomic. A connection handle from the layer is range-checked
 * before it indexes the table, and the owner's send or close names only a connection whose father is
 * this link's, checked and used under that connection's reader lock. */
#include "ServerLinkZVUDPStream.h"

#include "ComInterfaceCoreBase.h"
#include "Utils_Assert.h"
#include "ZVUDPLink.h"
#include "ZVUdpGuard.h"

#include <cstring>
#include <new>

namespace Marlo {

namespace {

void CopyAddr(char* szTo, size_t uSize, const char* szFrom)
{
    memset(szTo, 0, uSize);
    if (szFrom != nullptr) {
        memcpy(szTo, szFrom, strnlen(szFrom, uSize - 1));
    }
}

/* The connection behind a handle when the caller's guard holds it and its father is iFather. */
CZVUDPLink* ChildOf(const CRWGuard& guard, int iFather)
{
    // The returned pointer is good only while the caller's guard lives, because the guard is what
    // holds the connection. The iFather >= 0 test makes a closed link, whose handle is -1, match
    // nothing, whatever father the connection reports.
    CZVUDPLink* pChild = guard.IsLocked() ? dynamic_cast<CZVUDPLink*>(guard.Get()) : nullptr;
    return pChild != nullptr && iFather >= 0 && pChild->GetFatherLink() == iFather ? pChild : nullptr;
}

} // namespace

// The table is allocated without throwing, so a failed allocation leaves it null and the object is
// still built; OpenLink then refuses to run. A handle of -1 means there is no father yet.
CServerLinkZVUDPStream::CServerLinkZVUDPStream()
    : m_iHandle(-1), m_aiStreamHandle(new (std::nothrow) std::atomic<int32_t>[SERVER_LINK_STREAM_TABLE_SIZE]),
      m_dwDropped(0), m_iInClose(0)
{
    if (m_aiStreamHandle) {
        // -1 marks a slot without a stream. Relaxed stores are enough because no other thread can
        // know the object while it is being constructed.
        for (int i = 0; i < SERVER_LINK_STREAM_TABLE_SIZE; ++i) {
            m_aiStreamHandle[i].store(-1, std::memory_order_relaxed);
        }
    }
}

// An exception leaving a destructor would end the process, so it is caught and logged here. After
// an earlier CloseLink the call finds the handle at -1 and returns early.
CServerLinkZVUDPStream::~CServerLinkZVUDPStream()
{
    try {
        CloseLink();
    } catch (...) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkZVUDPStream::~CServerLinkZVUDPStream, Exception!!!");
    }
}

// Nothing is opened at this stage; the father handle is created by OpenLink through
// CreateZVUDPLink.
BOOL CServerLinkZVUDPStream::CreateSocket()
{
    return TRUE;
}

BOOL CServerLinkZVUDPStream::CreateZVUDPLink()
{
    ZVUDP_CREATE_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    struCond.iAf = m_iAf;
    struCond.enumType = ENUM_ZVUDP_TYPE_STREAM;
    struCond.enumMode = ENUM_ZVUDP_MODE_SERVER;
    // The result is kept in a local and stored in m_iHandle only when it is valid, so other
    // threads see either -1 or a usable father.
    const int iHandle = Interim_ZVUDP_Create(&struCond);
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkZVUDPStream::CreateZVUDPLink, Interim_ZVUDP_Create Failed", GetIndex());
        return FALSE;
    }
    m_iHandle.store(iHandle);
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkZVUDPStream::CreateZVUDPLink, SUCC, m_iHandle[%d]",
                         GetIndex(), iHandle);
    return TRUE;
}

// Creates the father and binds it, in that order, and leaves listening to StartSever. A failure
// after the creation goes through CloseLink, which gives the father back and sets m_iHandle to -1
// again.
BOOL CServerLinkZVUDPStream::OpenLink()
{
    // Checked before anything is created because ProcessStreamData indexes the table without a
    // null test. No father means no records, so a link without a table never gets that far.
    if (!m_aiStreamHandle) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    if (!CreateZVUDPLink()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkZVUDPStream::OpenLink, CreateZVUDPLink Failed",
                          GetIndex());
        return FALSE;
    }
    VDL_SOCKADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (!GetLocalAddress(&struAddr)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkZVUDPStream::OpenLink, GetLocalAddress Failed",
                          GetIndex());
        CloseLink();
        return FALSE;
    }
    ZVUDP_SOCKADDR struBind;
    CopyAddr(struBind.szAddr, sizeof(struBind.szAddr), m_szIP);
    struBind.wPort = m_wPort;
    if (!Interim_ZVUDP_Bind(m_iHandle.load(), &struBind)) {
        // The bind error is saved before CloseLink and set again after it, since the calls made
        // while closing can replace the last error that the caller is to read.
        const int iError = CoreBase_GetLastError();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkZVUDPStream::OpenLink, Interim_ZVUDP_Bind Failed, Addr[%s:%d]", GetIndex(),
                          m_szIP, m_wPort);
        CloseLink();
        CoreBase_SetLastError(iError);
        return FALSE;
    }
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkZVUDPStream::OpenLink, SUCC, Addr[%s:%d], m_iHandle[%d]",
                         GetIndex(), m_szIP, m_wPort, m_iHandle.load());
    return TRUE;
}

// Hands this object to the layer as the user pointer, so from here on records can arrive on the
// receive thread. The object must therefore stay alive until CloseLink has closed the father.
// OpenLink has to come first, as it sets the handle used here.
BOOL CServerLinkZVUDPStream::StartSever()
{
    const int iHandle = m_iHandle.load();
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkZVUDPStream::StartSever, m_iHandle[%d]", GetIndex(),
                         iHandle);
    return Interim_ZVUDP_Listen(iHandle, this, &CServerLinkZVUDPStream::RecvZVUDPDataCB) != 0 ? TRUE : FALSE;
}

// Both multipliers are ignored: the father gets the fixed stream sizes whatever the caller passes.
// A call before OpenLink or after CloseLink fails with an order error.
BOOL CServerLinkZVUDPStream::EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult)
{
    (void)dwSendMult;
    (void)dwRecvMult;
    const int iHandle = m_iHandle.load();
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkZVUDPStream::EnlargeBufferSize, Invalid m_iHandle[%d]",
                          GetIndex(), iHandle);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    const BOOL bRet = COM_ZVUDP_SetSockBuffSize(iHandle, SERVER_LINK_STREAM_SEND_BUF, SERVER_LINK_STREAM_RECV_BUF);
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkZVUDPStream::EnlargeBufferSize, m_iHandle[%d], bRet[%d]",
                         GetIndex(), iHandle, bRet);
    return bRet;
}

void CServerLinkZVUDPStream::CloseLink()
{
    SetRunning(FALSE);
    CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG, "[%d]CServerLinkZVUDPStream::CloseLink, m_iHandle[%d]", GetIndex(),
                         m_iHandle.load());
    // The exchange lets one caller alone take the handle: of two concurrent closes, the second
    // reads -1 and returns, so the father is closed once. It also makes sends and session closes
    // that start later see -1.
    const int iHandle = m_iHandle.exchange(-1);
    if (iHandle == -1) {
        return;
    }
    // Waits for session closes already under way. CloseSessionHandle raises the count before it
    // reads m_iHandle, so it is either seen here or it reads -1 and finds no child. Without that
    // order a session close could still be working on a child while the father goes.
    while (m_iInClose.load() != 0) {
        VDL_Sleep(1);
    }
    Interim_ZVUDP_Close(iHandle);
    // The father took its clients with it: no handle kept now names one of them.
    for (int i = 0; m_aiStreamHandle && i < SERVER_LINK_STREAM_TABLE_SIZE; ++i) {
        m_aiStreamHandle[i].store(-1);
    }
}

// Closes one client connection for the owner and returns 0, or -1 when the handle is outside the
// table, is not held by the guard, or has another father.
int CServerLinkZVUDPStream::CloseSessionHandle(int iAcceptHandle)
{
    if (!InTable(iAcceptHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkZVUDPStream::CloseSessionHandle, Invalid iAcceptHandle[%d]", GetIndex(),
                          iAcceptHandle);
        return -1;
    }
    // This must stay ahead of the m_iHandle read below, because CloseLink clears the handle first
    // and looks at this count second.
    m_iInClose.fetch_add(1);
    int iRet = -1;
    {
        CRWGuard guard(iAcceptHandle);
        if (ChildOf(guard, m_iHandle.load()) != nullptr) {
            CoreBase_WriteTagLog(SERVER_LINK_LOG_TAG,
                                 "[%d]CServerLinkZVUDPStream::CloseSessionHandle, iAcceptHandle[%d]", GetIndex(),
                                 iAcceptHandle);
            Interim_ZVUDP_Close(iAcceptHandle);
            // Once the slot is -1, a late data or close record for this connection is dropped by
            // ProcessStreamData and no longer reaches the owner under the old stream handle.
            m_aiStreamHandle[iAcceptHandle].store(-1);
            iRet = 0;
        }
    }
    // The count falls only after the guard's scope has ended, so a waiting CloseLink goes on to
    // close the father when this call no longer holds the connection's lock.
    m_iInClose.fetch_sub(1);
    if (iRet != 0) {
        // Another link's connection, or one already gone: never closed through this link.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkZVUDPStream::CloseSessionHandle, Invalid iAcceptHandle[%d]", GetIndex(),
                          iAcceptHandle);
    }
    return iRet;
}

// Returns what COM_ZVUDP_SendTo returns, or -1 when the link is closed, the arguments are bad or
// the connection is not a child of this link.
int CServerLinkZVUDPStream::SendData(const INTER_SERVER_SEND_DATA* pSendData)
{
    const int iHandle = m_iHandle.load();
    if (iHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkZVUDPStream::SendData, Invalid m_iHandle[%d]", GetIndex(),
                          iHandle);
        Utils_Assert();
        return -1;
    }
    // The upper limit keeps the later cast to int from turning negative: 0x7FFFFFFF still fits,
    // 0x80000000 would not.
    if (pSendData == nullptr || pSendData->pData == nullptr || pSendData->dwDataLen == 0 ||
        pSendData->dwDataLen > 0x7FFFFFFF) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    ZVUDP_SOCKADDR struAddr;
    CopyAddr(struAddr.szAddr, sizeof(struAddr.szAddr), pSendData->szIP);
    struAddr.wPort = pSendData->wPort;
    int iRet = -1;
    if (InTable(pSendData->iAcceptHandle)) {
        // The guard spans both the father check and the send, so the connection that was checked
        // is the one that is used.
        CRWGuard guard(pSendData->iAcceptHandle);
        if (ChildOf(guard, iHandle) != nullptr) {
            iRet =
                COM_ZVUDP_SendTo(pSendData->iAcceptHandle, pSendData->pData, (int)pSendData->dwDataLen, &struAddr, 0);
        } else {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        }
    } else {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    }
    if (iRet < 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CServerLinkZVUDPStream::SendData, COM_ZVUDP_SendTo Failed, iAcceptHandle[%d], Addr[%s:%d]", GetIndex(),
            pSendData->iAcceptHandle, struAddr.szAddr, struAddr.wPort);
    }
    return iRet;
}

// Entry point for the layer, turning the outcome into its return code. A first record whose handle
// is outside the table makes ProcessRecvedData return 0, which becomes -1 here; a dropped data
// record stays 0, and a delivered one gives 1.
int CServerLinkZVUDPStream::RecvZVUDPDataCB(void* pUser, ZVUDP_RECV_DATA* pStruData)
{
    CServerLinkZVUDPStream* pServerLink = static_cast<CServerLinkZVUDPStream*>(pUser);
    if (pServerLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CServerLinkZVUDPStream::RecvZVUDPDataCB, pServerLink == NULL");
        Utils_Assert();
        return 0;
    }
    const int iRet = pServerLink->ProcessRecvedData(pStruData);
    // A client the owner did not take gets a FIN now instead of sending into a refusal for 90 s.
    if (iRet == 0 && pStruData != nullptr && pStruData->enumDataType == ENUM_ZVUDP_DATA_RUDP &&
        pStruData->dwStatus == ENUM_ZVUDP_RECV_FIRST) {
        return -1;
    }
    return iRet;
}

// Returns 0, the code for a record not taken, so that a caller can count and report the drop in
// one return statement.
int CServerLinkZVUDPStream::Dropped()
{
    m_dwDropped.fetch_add(1);
    return 0;
}

// Builds the owner's event from the layer's record and sorts by data type. The event's pData
// points into the layer's buffer; no copy is made here.
int CServerLinkZVUDPStream::ProcessRecvedData(ZVUDP_RECV_DATA* pStruData)
{
    if (pStruData == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkZVUDPStream::ProcessRecvedData, NULL == pStruData",
                          GetIndex());
        return 1;
    }
    INTER_R_LINK_DATA struData;
    memset(&struData, 0, sizeof(struData));
    struData.iAcceptHandle = pStruData->iZVUDPHandle;
    struData.pData = pStruData->pData;
    struData.dwDataLen = pStruData->dwDataLen;
    CopyAddr(struData.szRemoteIP, sizeof(struData.szRemoteIP), pStruData->szAddr);
    struData.wRemotePort = pStruData->wPort;
    // Raw datagrams belong to no connection, so each one is passed on as new with the UDP link
    // type and the stream table is not touched. The owner's result is ignored and the record
    // counts as taken.
    if (pStruData->enumDataType == ENUM_ZVUDP_DATA_RAW) {
        struData.dwMsgType = ENUM_R_LINK_STATUS_NEW;
        struData.enumLinkType = ENUM_LINK_TYPE_UDP;
        PushDataToCallBack(&struData);
        return 1;
    }
    if (pStruData->enumDataType != ENUM_ZVUDP_DATA_RUDP) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkZVUDPStream::ProcessRecvedData, Invalid enumDataType[%d]",
                          GetIndex(), pStruData->enumDataType);
        Utils_Assert();
        return Dropped();
    }
    struData.enumLinkType = ENUM_LINK_TYPE_ZVUDP_STREAM;
    return ProcessStreamData(pStruData, &struData);
}

// Follows one connection through its life. The first record asks the owner for a stream handle and
// stores it under the accept handle; later records look it up and carry it back to the owner.
int CServerLinkZVUDPStream::ProcessStreamData(ZVUDP_RECV_DATA* pStruData, INTER_R_LINK_DATA* pData)
{
    const int iAccept = pStruData->iZVUDPHandle;
    switch (pStruData->dwStatus) {
    case ENUM_ZVUDP_RECV_FIRST: {
        if (!InTable(iAccept)) {
            // Never offered to the owner: it could neither keep it nor hear of its end.
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CServerLinkZVUDPStream::ProcessRecvedData, Invalid Param, iStreamHandle[%d], "
                              "iAcceptHandle[%d]",
                              GetIndex(), -1, iAccept);
            Utils_Assert();
            return Dropped();
        }
        // The layer reports a connection new once: a handle kept from an earlier one is stale.
        m_aiStreamHandle[iAccept].store(-1);
        pData->dwMsgType = ENUM_R_LINK_STATUS_NEW;
        // The event goes out with -1 so that an owner who accepts without setting a stream handle
        // can be told apart below.
        SetEventStreamHandle(pData, -1);
        if (PushDataToCallBack(pData) == 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CServerLinkZVUDPStream::ProcessRecvedData, PushDataToCallBack Failed, "
                              "iStreamHandle[%d], iAcceptHandle[%d]",
                              GetIndex(), GetEventStreamHandle(pData), iAccept);
            return Dropped();
        }
        const int iStream = GetEventStreamHandle(pData);
        int32_t iExpected = -1;
        // The slot is filled only if it is still -1. If the owner set handle 7, the slot goes from
        // -1 to 7 and later data records carry 7. If something else filled the slot during the
        // callback, that value stays and the record is reported as dropped.
        if (iStream != -1 && m_aiStreamHandle[iAccept].compare_exchange_strong(iExpected, iStream)) {
            return 1;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CServerLinkZVUDPStream::ProcessRecvedData, Invalid Param, iStreamHandle[%d], "
                          "iAcceptHandle[%d]",
                          GetIndex(), iStream, iAccept);
        Utils_Assert();
        return Dropped();
    }
    case ENUM_ZVUDP_RECV_DATA:
    case ENUM_ZVUDP_RECV_CLOSE: {
        const BOOL bData = pStruData->dwStatus == ENUM_ZVUDP_RECV_DATA;
        // The range test comes first because the handle is the array index. An unknown connection,
        // one the owner refused and one it has closed all end up as -1.
        const int iStream = InTable(iAccept) ? m_aiStreamHandle[iAccept].load() : -1;
        if (iStream == -1) {
            if (bData) {
                CoreBase_WriteLog(
                    ENUM_LOG_LEVEL_ERR,
                    "[%d]CServerLinkZVUDPStream::ProcessRecvedData, ENUM_R_LINK_STATUS_DATA, Invalid Param, "
                    "iAcceptHandle[%d]",
                    GetIndex(), iAccept);
            } else {
                CoreBase_WriteLog(
                    ENUM_LOG_LEVEL_ERR,
                    "[%d]CServerLinkZVUDPStream::ProcessRecvedData, ENUM_R_LINK_STATUS_STOP, Invalid Param, "
                    "iAcceptHandle[%d]",
                    GetIndex(), iAccept);
            }
            return Dropped();
        }
        // A close record leaves the slot as it is; the next first record on the same handle,
        // CloseSessionHandle or CloseLink resets it.
        pData->dwMsgType = bData ? ENUM_R_LINK_STATUS_DATA : ENUM_R_LINK_STATUS_STOP;
        SetEventStreamHandle(pData, iStream);
        PushDataToCallBack(pData);
        return 1;
    }
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CServerLinkZVUDPStream::ProcessRecvedData, Invalid dwMsgType[%d]",
                          GetIndex(), (int)pStruData->dwStatus);
        Utils_Assert();
        return Dropped();
    }
}

// Stores without comparing, so it replaces whatever the slot held. A handle outside the table, or
// a table that was never allocated, makes the call do nothing.
void CServerLinkZVUDPStream::SetStreamHandle(int iAcceptHandle, int iStreamHandle)
{
    if (InTable(iAcceptHandle) && m_aiStreamHandle) {
        m_aiStreamHandle[iAcceptHandle].store(iStreamHandle);
    }
}

// -1 stands for an empty slot, a handle outside the table and a missing table alike.
int CServerLinkZVUDPStream::GetStreamHandle(int iAcceptHandle) const
{
    return InTable(iAcceptHandle) && m_aiStreamHandle ? m_aiStreamHandle[iAcceptHandle].load() : -1;
}

} // namespace Marlo
