/* The shared body of the KALO preview and playback processors over their stream core. */
#include "KaloTcpStreamProcessor.h"

#include "ComInterfaceCoreBase.h"

namespace NETTirel {

// The kind pointer is stored, not copied, so the descriptor must outlive the processor. The core
// gets the same kind and session parameter, and both halves work from one description.
CKaloTcpStreamProcessor::CKaloTcpStreamProcessor(const KALO_PROCESSOR_KIND* pKind,
                                                 INTER_SMS_SESSION_PARAM* pSessionParam)
    : CCoreSMSProcessor(pSessionParam), m_pKind(pKind), m_Kalo(pKind, pSessionParam)
{}

CKaloTcpStreamProcessor::~CKaloTcpStreamProcessor() {}

BOOL CKaloTcpStreamProcessor::NewLinkCallback()
{
    return m_Kalo.NewLinkCallback();
}

int CKaloTcpStreamProcessor::StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen)
{
    // A multi-session link uses the base's delivery. Otherwise the core delivers and is handed
    // m_dwRecvDataLen, because that count is kept on the processor.
    if (m_Kalo.IsMultiSession()) {
        return CCoreSMSProcessor::StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen);
    }
    return m_Kalo.StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen, m_dwRecvDataLen);
}

BOOL CKaloTcpStreamProcessor::SendHeartBeat(int iUnused)
{
    if (!m_pKind->bKeepAlive) {
        return CCoreSMSProcessor::SendHeartBeat(iUnused);
    }
    BYTE byPacket[INTER_SMS_KALO_KEEPALIVE_LEN];
    m_Kalo.BuildKeepAlive(byPacket);
    int iRet = SendToSession(byPacket, sizeof(byPacket));
    // A partial send counts as a failure too, since the device would be left with a cut keep-alive
    // packet.
    if (iRet != (int)sizeof(byPacket)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]%s::SendHeartBeat, SendData2 Failed, iRet[%d]", Handle(),
                          m_pKind->szClass, iRet);
        return FALSE;
    }
    return TRUE;
}

BOOL CKaloTcpStreamProcessor::OffsetStreamData(BYTE** ppPayload, DWORD* pdwPayloadLen, BYTE* pData, DWORD dwDataLen)
{
    if (!m_pKind->bOwnOffset) {
        return CCoreSMSProcessor::OffsetStreamData(ppPayload, pdwPayloadLen, pData, dwDataLen);
    }
    return m_Kalo.OffsetStreamData(ppPayload, pdwPayloadLen, pData, dwDataLen);
}

BOOL CKaloTcpStreamProcessor::SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam)
{
    return m_Kalo.SetStreamDataCallback(pParam);
}

int CKaloTcpStreamProcessor::ParseFixedHeader(BYTE* pData, DWORD dwDataLen, DWORD* pdwConsumed)
{
    // The gather record lends the core this processor's header buffer and its fill count. The
    // record dies with the call, but the count lives on, so a header split over several reads
    // continues where it stopped.
    KALO_HEADER_GATHER struGather = {m_byFixedHeaderBuf, &m_dwFixedHeaderGathered};
    return m_Kalo.ParseFixedHeader(struGather, pData, dwDataLen, pdwConsumed);
}

BOOL CKaloTcpStreamProcessor::ParseStream(BYTE* pFrame, DWORD dwFrameLen, INTER_SMS_FIXED_HEADER* pFixedHeader)
{
    (void)pFixedHeader;
    return m_Kalo.ParseStream(this, pFrame, dwFrameLen);
}

BOOL CKaloTcpStreamProcessor::ParseStreamData(BYTE* pData, DWORD dwDataLen, INTER_SMS_FIXED_HEADER* pFixedHeader)
{
    (void)pFixedHeader;
    return m_Kalo.ParseStreamData(this, pData, dwDataLen);
}

void CKaloTcpStreamProcessor::ResetFixedHeader()
{
    // Header state is kept in two places, the base and the core. Both must be cleared between
    // frames, or GetFrameLength could answer from the previous header.
    CCoreSMSProcessor::ResetFixedHeader();
    m_Kalo.ResetFixedHeader();
}

DWORD CKaloTcpStreamProcessor::GetFrameLength()
{
    return m_Kalo.GetFrameLength();
}

} // namespace NETTirel
