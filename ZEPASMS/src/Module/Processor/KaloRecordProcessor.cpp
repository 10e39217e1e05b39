#include "KaloRecordProcessor.h"

#include "ComInterfaceCoreBase.h"

namespace NETTirel {

CKALOSMSRecordProcessor::CKALOSMSRecordProcessor(INTER_SMS_SESSION_PARAM* pSessionParam)
    : CCoreSMSProcessor(pSessionParam), m_Kalo(&g_struKaloPlaybackKind, pSessionParam)
{
}

CKALOSMSRecordProcessor::~CKALOSMSRecordProcessor()
{
}

BOOL CKALOSMSRecordProcessor::NewLinkCallback()
{
    return m_Kalo.NewLinkCallback();
}

int CKALOSMSRecordProcessor::StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen)
{
    if (m_Kalo.IsMultiSession()) {
        return CCoreSMSProcessor::StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen);
    }
    return m_Kalo.StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen, m_dwRecvDataLen);
}

BOOL CKALOSMSRecordProcessor::SendHeartBeat(int iUnused)
{
    (void)iUnused;
    BYTE byPacket[INTER_SMS_KALO_KEEPALIVE_LEN];
    m_Kalo.BuildKeepAlive(byPacket);
    int iRet = SendToSession(byPacket, sizeof(byPacket));
    if (iRet != (int)sizeof(byPacket)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CKALOSMSRecordProcessor::SendHeartBeat, SendData2 Failed, iRet[%d]", Handle(), iRet);
        return FALSE;
    }
    return TRUE;
}

BOOL CKALOSMSRecordProcessor::OffsetStreamData(BYTE** ppPayload, DWORD* pdwPayloadLen, BYTE* pData, DWORD dwDataLen)
{
    return m_Kalo.OffsetStreamData(ppPayload, pdwPayloadLen, pData, dwDataLen);
}

BOOL CKALOSMSRecordProcessor::SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam)
{
    return m_Kalo.SetStreamDataCallback(pParam);
}

int CKALOSMSRecordProcessor::ParseFixedHeader(BYTE* pData, DWORD dwDataLen, DWORD* pdwConsumed)
{
    KALO_HEADER_GATHER struGather = {m_byFixedHeaderBuf, &m_dwFixedHeaderGathered};
    return m_Kalo.ParseFixedHeader(struGather, pData, dwDataLen, pdwConsumed);
}

BOOL CKALOSMSRecordProcessor::ParseStream(BYTE* pFrame, DWORD dwFrameLen, INTER_SMS_FIXED_HEADER* pFixedHeader)
{
    (void)pFixedHeader;
    return m_Kalo.ParseStream(this, pFrame, dwFrameLen);
}

BOOL CKALOSMSRecordProcessor::ParseStreamData(BYTE* pData, DWORD dwDataLen, INTER_SMS_FIXED_HEADER* pFixedHeader)
{
    (void)pFixedHeader;
    return m_Kalo.ParseStreamData(this, pData, dwDataLen);
}

void CKALOSMSRecordProcessor::ResetFixedHeader()
{
    CCoreSMSProcessor::ResetFixedHeader();
    m_Kalo.ResetFixedHeader();
}

DWORD CKALOSMSRecordProcessor::GetFrameLength()
{
    return m_Kalo.GetFrameLength();
}

} // namespace NETTirel
