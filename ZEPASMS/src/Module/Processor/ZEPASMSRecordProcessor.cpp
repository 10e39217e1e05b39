/*
 * Serves record-streaming sessions by running the shared ZEPA steps with this kind's settings. The
 * constructor sets the header length and timeout rules in the session record, NewLinkCallback
 * fills in the application's callback, and StreamDataCallBack delivers through it, adding to
 * m_dwRecvDataLen.
 */
#include "ZEPASMSRecordProcessor.h"

#include "ComInterfaceCoreBase.h"
#include "ZEPASMSProcessorSteps.h"

namespace NETTirel {

CZEPASMSRecordProcessor::CZEPASMSRecordProcessor(INTER_SMS_SESSION_PARAM* pSessionParam)
    : CCoreSMSProcessor(pSessionParam)
{
    // The base class may have been given no record, so the settings are made only when there is
    // one.
    if (m_pSessionParam != nullptr) {
        m_pSessionParam->byFixedHeaderLen = INTER_SMS_ZEPA_HEADER_LEN;
        m_pSessionParam->bCheckTimeout = TRUE;
        m_pSessionParam->bKdwHeartBeat = FALSE;
    }
}

CZEPASMSRecordProcessor::~CZEPASMSRecordProcessor() {}

BOOL CZEPASMSRecordProcessor::NewLinkCallback()
{
    static const ZEPA_NEW_LINK_STEP s_struStep = {"CZEPASMSRecordProcessor", ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING,
                                                  TRUE, TRUE};
    return ZEPA_NewLinkStep(m_pSessionParam, &m_struFixedHeader, s_struStep);
}

// The whole input is payload for this kind: nothing is skipped or copied, and *ppPayload points
// into the caller's buffer.
BOOL CZEPASMSRecordProcessor::OffsetStreamData(BYTE** ppPayload, DWORD* pdwPayloadLen, BYTE* pData, DWORD dwDataLen)
{
    if (ppPayload == nullptr || pdwPayloadLen == nullptr || pData == nullptr) {
        return FALSE;
    }
    *ppPayload = pData;
    *pdwPayloadLen = dwDataLen;
    return TRUE;
}

int CZEPASMSRecordProcessor::StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen)
{
    ZEPA_SMS_STREAM_DATA_CB fnDataCB = reinterpret_cast<ZEPA_SMS_STREAM_DATA_CB>(m_pSessionParam->fnDataCB);
    if (fnDataCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSRecordProcessor::StreamDataCallBack, fnDataCB == NULL",
                          Handle());
        return 0;
    }
    // A general listener's session holds a callback of another form, so the base class delivers
    // it.
    if (m_pSessionParam->bMulti) {
        return CCoreSMSProcessor::StreamDataCallBack(byCallbackType, bySubType, pData, dwDataLen);
    }
    return ZEPA_StreamRecordCallBack(m_pSessionParam, m_dwRecvDataLen, "CZEPASMSRecordProcessor", FALSE, byCallbackType,
                                     bySubType, pData, dwDataLen);
}

} // namespace NETTirel
