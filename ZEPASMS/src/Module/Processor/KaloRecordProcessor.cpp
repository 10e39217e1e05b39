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

BOOL CKALOSMSRecordProcessor::ProcessStream(BYTE* pData, DWORD dwDataLen)
{
    return m_Kalo.ProcessStream(this, pData, dwDataLen);
}

BOOL CKALOSMSRecordProcessor::ProcessKDWStream(BYTE* pData, DWORD dwDataLen)
{
    /* KDW sessions have a processor of their own */
    (void)pData;
    (void)dwDataLen;
    CoreBase_Assert();
    return FALSE;
}

BOOL CKALOSMSRecordProcessor::NewLinkCallback()
{
    return m_Kalo.NewLinkCallback();
}

int CKALOSMSRecordProcessor::StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen)
{
    return m_Kalo.StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen, m_dwRecvDataLen);
}

BOOL CKALOSMSRecordProcessor::SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam)
{
    return m_Kalo.SetStreamDataCallback(pParam);
}

BOOL CKALOSMSRecordProcessor::OffsetStreamData(BYTE** ppStreamData, DWORD* pdwStreamDataLen, BYTE* pData, DWORD dwDataLen)
{
    return m_Kalo.OffsetStreamData(ppStreamData, pdwStreamDataLen, pData, dwDataLen);
}

int CKALOSMSRecordProcessor::ParseFixedHeader(BYTE* pData, DWORD dwDataLen, DWORD* pdwParsedLen)
{
    return m_Kalo.ParseFixedHeader(pData, dwDataLen, pdwParsedLen);
}

BOOL CKALOSMSRecordProcessor::ParseStream(BYTE* pFrame, DWORD dwFrameLen, void* pFixedHeader)
{
    (void)pFixedHeader;
    return m_Kalo.ParseStream(this, pFrame, dwFrameLen);
}

BOOL CKALOSMSRecordProcessor::ParseStreamData(BYTE* pData, DWORD dwDataLen, void* pFixedHeader)
{
    (void)pFixedHeader;
    return m_Kalo.ParseStreamData(this, pData, dwDataLen);
}

void CKALOSMSRecordProcessor::ResetFixedHeader()
{
    m_Kalo.ResetFixedHeader();
}

DWORD CKALOSMSRecordProcessor::GetFrameLength()
{
    return m_Kalo.GetFrameLength();
}

BOOL CKALOSMSRecordProcessor::SendHeartBeat(int iUnused)
{
    (void)iUnused;
    return m_Kalo.SendHeartBeat();
}

} // namespace NETTirel
