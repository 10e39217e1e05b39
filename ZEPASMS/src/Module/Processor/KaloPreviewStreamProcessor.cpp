#include "KaloPreviewStreamProcessor.h"

#include "ComInterfaceCoreBase.h"

namespace NETTirel {

CKALOSMSPreviewStreamProcessor::CKALOSMSPreviewStreamProcessor(INTER_SMS_SESSION_PARAM* pSessionParam)
    : CCoreSMSProcessor(pSessionParam), m_Kalo(&g_struKaloPreviewKind, pSessionParam)
{
}

CKALOSMSPreviewStreamProcessor::~CKALOSMSPreviewStreamProcessor()
{
}

BOOL CKALOSMSPreviewStreamProcessor::ProcessStream(BYTE* pData, DWORD dwDataLen)
{
    return m_Kalo.ProcessStream(this, pData, dwDataLen);
}

BOOL CKALOSMSPreviewStreamProcessor::ProcessKDWStream(BYTE* pData, DWORD dwDataLen)
{
    /* KDW sessions have a processor of their own */
    (void)pData;
    (void)dwDataLen;
    CoreBase_Assert();
    return FALSE;
}

BOOL CKALOSMSPreviewStreamProcessor::NewLinkCallback()
{
    return m_Kalo.NewLinkCallback();
}

int CKALOSMSPreviewStreamProcessor::StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen)
{
    return m_Kalo.StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen, m_dwRecvDataLen);
}

BOOL CKALOSMSPreviewStreamProcessor::SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam)
{
    return m_Kalo.SetStreamDataCallback(pParam);
}

BOOL CKALOSMSPreviewStreamProcessor::OffsetStreamData(BYTE** ppStreamData, DWORD* pdwStreamDataLen, BYTE* pData, DWORD dwDataLen)
{
    return m_Kalo.OffsetStreamData(ppStreamData, pdwStreamDataLen, pData, dwDataLen);
}

int CKALOSMSPreviewStreamProcessor::ParseFixedHeader(BYTE* pData, DWORD dwDataLen, DWORD* pdwParsedLen)
{
    return m_Kalo.ParseFixedHeader(pData, dwDataLen, pdwParsedLen);
}

BOOL CKALOSMSPreviewStreamProcessor::ParseStream(BYTE* pFrame, DWORD dwFrameLen, void* pFixedHeader)
{
    (void)pFixedHeader;
    return m_Kalo.ParseStream(this, pFrame, dwFrameLen);
}

BOOL CKALOSMSPreviewStreamProcessor::ParseStreamData(BYTE* pData, DWORD dwDataLen, void* pFixedHeader)
{
    (void)pFixedHeader;
    return m_Kalo.ParseStreamData(this, pData, dwDataLen);
}

void CKALOSMSPreviewStreamProcessor::ResetFixedHeader()
{
    m_Kalo.ResetFixedHeader();
}

DWORD CKALOSMSPreviewStreamProcessor::GetFrameLength()
{
    return m_Kalo.GetFrameLength();
}

} // namespace NETTirel
