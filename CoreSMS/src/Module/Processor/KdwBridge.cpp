/* The processor base's side of the loss-recovery receiver: its start with the device's SDP, the
 * stream data fed into it, its repaired media and feedback, and its stop. */
#include "CoreSMSProcessor.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSMSSession.h"
#include "KdwTrans.h"

#include <string.h>

namespace NETTirel {

namespace {
/* QoS of the receiver: reordering, receiver reports and retransmission requests. */
const DWORD KDW_QOS_TYPE = 15;

Marlo::CKdwTransInterface* AsTrans(void* p)
{
    return static_cast<Marlo::CKdwTransInterface*>(p);
}
} // namespace

BOOL CCoreSMSProcessor::ProcessKDWData(BYTE* pData, DWORD dwLen)
{
    if (m_pKdwTrans != nullptr && pData != nullptr && dwLen > 0) {
        /* the receiver's answer is not reported: a refused packet counts as lost there */
        AsTrans(m_pKdwTrans)->InputData(KDW_TRANS_INPUT_PACKET, pData, dwLen);
    }
    return TRUE;
}

BOOL CCoreSMSProcessor::DispatchStreamData(BYTE* pData, DWORD dwLen)
{
    if (m_pSessionParam != nullptr && m_pSessionParam->bKdw && m_pKdwTrans != nullptr) {
        AsTrans(m_pKdwTrans)->InputData(KDW_TRANS_INPUT_PACKET, pData, dwLen);
        return TRUE;
    }
    return DeliverStreamData(pData, dwLen);
}

BOOL CCoreSMSProcessor::StartKDWServer(BYTE* pSDP, DWORD dwLen)
{
    if (m_pKdwTrans != nullptr) {
        return TRUE;
    }
    Marlo::CKdwTransInterface* pTrans = CoreBase_CreateKdwTrans();
    if (pTrans == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::Start, CoreBase_CreateKdwTrans Failed", Handle());
        return FALSE;
    }
    m_pKdwTrans = pTrans;
    if (dwLen > INTER_SMS_MAX_SDP_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::StartKDWServer, Invalid dwSDPLen[%d] > %d",
                          Handle(), (int)dwLen, INTER_SMS_MAX_SDP_LEN);
        return FALSE;
    }
    char szSDP[INTER_SMS_MAX_SDP_LEN + 1];
    memset(szSDP, 0, sizeof(szSDP));
    if (pSDP != nullptr && dwLen > 0) {
        memcpy(szSDP, pSDP, dwLen);
    }
    if (!pTrans->StartKdwService(0, KDW_QOS_TYPE, KdwDataCallBack, this, szSDP)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::StartKDWServer, StartKdwService Failed, CloseLink, dwQosType[%d]",
                          Handle(), (int)KDW_QOS_TYPE);
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreSMSProcessor::StopKDWServer()
{
    Marlo::CKdwTransInterface* pTrans = AsTrans(m_pKdwTrans);
    if (pTrans == nullptr) {
        return FALSE;
    }
    /* the stop waits for a callback in progress, so nothing reaches this processor afterwards */
    pTrans->StopKdwService();
    CoreBase_DestroyKdwTrans(pTrans);
    m_pKdwTrans = nullptr;
    return TRUE;
}

void CCoreSMSProcessor::KdwDataCallBack(int iKdwHandle, int iDataType, BYTE* pData, DWORD dwDataLen, void* pUser)
{
    (void)iKdwHandle;
    CCoreSMSProcessor* pProcessor = static_cast<CCoreSMSProcessor*>(pUser);
    if (pProcessor == nullptr) {
        CoreBase_Assert();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSProcessor::KdwDataCallBack, NULL == pKDWSession");
        return;
    }
    if (pProcessor->IsStopping()) {
        return;
    }
    /* the application may stop the session from its data callback: not under this call */
    CSessionCallbackScope scope(pProcessor->m_pSessionParam != nullptr
                                    ? static_cast<CCoreSMSSession*>(pProcessor->m_pSessionParam->pSession)
                                    : nullptr);
    if (KDW_TRANS_IS_MEDIA(iDataType)) {
        pProcessor->DeliverStreamData(pData, dwDataLen);
    } else if (KDW_TRANS_IS_FEEDBACK(iDataType)) {
        pProcessor->ProcessSendRTCP(pData, dwDataLen);
    }
}

} // namespace NETTirel
