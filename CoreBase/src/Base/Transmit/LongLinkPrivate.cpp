/*
 * Supplies the concrete protocol object of a long link and shuts the link down in order. The base
 * class reaches m_BaseProtocol through GetProtocolObject, while creation and address queries are
 * forwarded to it directly. Shutdown ends the send thread, then the receive thread, and Stop
 * finally destroys the link.
 */
#include "LongLinkPrivate.h"

#include "ComInterfaceCoreBase.h"
#include "LinkBase.h"
#include "LinkLog.h"

namespace Marlo {

namespace {

DWORD ElapsedMs(UINT64 qwStart)
{
    return (DWORD)(VDL_GetTimeTick() - qwStart);
}

} // namespace

CLongLinkPrivate::CLongLinkPrivate() {}

CLongLinkPrivate::~CLongLinkPrivate()
{
    /* the threads end before the protocol object destroys a link it still holds */
    WaitSendThread();
    // Must run here: it needs GetProtocolObject, and by the time the base destructor runs,
    // m_BaseProtocol is gone.
    StopRecvThread();
    m_fnRecvDataCB = nullptr;
    m_pUser = nullptr;
}

// Points into this object, so it is not null and is valid just as long as the object lives.
CBaseProtocol* CLongLinkPrivate::GetProtocolObject()
{
    return &m_BaseProtocol;
}

BOOL CLongLinkPrivate::CreateGeneralLink(INTER_LINK_COND* pLinkCond, BOOL bUseAsyn)
{
    return m_BaseProtocol.CreateGeneralLink(pLinkCond, bUseAsyn);
}

BOOL CLongLinkPrivate::SetLinkForceClose()
{
    return m_BaseProtocol.SetLinkForceClose();
}

void CLongLinkPrivate::GetRemoteAddr(char* pIP, WORD* pwPort, DWORD dwIPLen)
{
    m_BaseProtocol.GetRemoteAddr(pIP, pwPort, dwIPLen);
}

void CLongLinkPrivate::GetLocalAddr(char* pIP, WORD* pwPort, DWORD dwIPLen)
{
    m_BaseProtocol.GetLocalAddr(pIP, pwPort, dwIPLen);
}

BOOL CLongLinkPrivate::GetLocalIPInfo(INTER_LOCAL_IP_INFO* pInfo)
{
    return m_BaseProtocol.GetLocalIPInfo(pInfo);
}

// Nothing here tells the send thread to end, so its routine must finish by itself or Stop blocks.
// The three costs are the send wait, the receive stop and the link's destruction.
BOOL CLongLinkPrivate::Stop()
{
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLongLinkPrivate::Stop", LINK_PTR(this));
    UINT64 qwStart = VDL_GetTimeTick();
    WaitSendThread();
    DWORD dwCost1 = ElapsedMs(qwStart);
    UINT64 qwStep = VDL_GetTimeTick();
    StopRecvThread();
    DWORD dwCost2 = ElapsedMs(qwStep);
    qwStep = VDL_GetTimeTick();
    DestroyLink();
    DWORD dwCost3 = ElapsedMs(qwStep);
    DWORD dwTotal = ElapsedMs(qwStart);
    if (dwTotal > INTER_LONG_LINK_SLOW_STOP_MS) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CLongLinkPrivate::Stop, Cost1[%d], Cost2[%d], Cost3[%d], Total[%d]",
                          (int)dwCost1, (int)dwCost2, (int)dwCost3, (int)dwTotal);
    }
    return TRUE;
}

BOOL CLongLinkPrivate::CreatePushLink(VDL_SOCKET sockListen)
{
    return m_BaseProtocol.CreatePushLink(sockListen);
}

BOOL CLongLinkPrivate::CreateSocks5PushLink(VDL_SOCKET sockListen)
{
    return m_BaseProtocol.CreateSocks5PushLink(sockListen);
}

} // namespace Marlo
