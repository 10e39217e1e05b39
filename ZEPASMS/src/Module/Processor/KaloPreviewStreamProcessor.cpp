#include "KaloPreviewStreamProcessor.h"

namespace NETTirel {

CKALOSMSPreviewStreamProcessor::CKALOSMSPreviewStreamProcessor(INTER_SMS_SESSION_PARAM* pSessionParam)
    : CCoreSMSProcessor(pSessionParam), m_Kalo(&g_struKaloPreviewKind, pSessionParam)
{
}

CKALOSMSPreviewStreamProcessor::~CKALOSMSPreviewStreamProcessor()
{
}

BOOL CKALOSMSPreviewStreamProcessor::NewLinkCallback()
{
    return m_Kalo.NewLinkCallback();
}

int CKALOSMSPreviewStreamProcessor::StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen)
{
    if (m_Kalo.IsMultiSession()) {
        return CCoreSMSProcessor::StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen);
    }
    return m_Kalo.StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen, m_dwRecvDataLen);
}

BOOL CKALOSMSPreviewStreamProcessor::SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam)
{
    return m_Kalo.SetStreamDataCallback(pParam);
}

int CKALOSMSPreviewStreamProcessor::ParseFixedHeader(BYTE* pData, DWORD dwDataLen, DWORD* pdwConsumed)
{
    KALO_HEADER_GATHER struGather = {m_byFixedHeaderBuf, &m_dwFixedHeaderGathered};
    return m_Kalo.ParseFixedHeader(struGather, pData, dwDataLen, pdwConsumed);
}

BOOL CKALOSMSPreviewStreamProcessor::ParseStream(BYTE* pFrame, DWORD dwFrameLen, INTER_SMS_FIXED_HEADER* pFixedHeader)
{
    (void)pFixedHeader;
    return m_Kalo.ParseStream(this, pFrame, dwFrameLen);
}

BOOL CKALOSMSPreviewStreamProcessor::ParseStreamData(BYTE* pData, DWORD dwDataLen, INTER_SMS_FIXED_HEADER* pFixedHeader)
{
    (void)pFixedHeader;
    return m_Kalo.ParseStreamData(this, pData, dwDataLen);
}

void CKALOSMSPreviewStreamProcessor::ResetFixedHeader()
{
    CCoreSMSProcessor::ResetFixedHeader();
    m_Kalo.ResetFixedHeader();
}

DWORD CKALOSMSPreviewStreamProcessor::GetFrameLength()
{
    return m_Kalo.GetFrameLength();
}

} // namespace NETTirel
