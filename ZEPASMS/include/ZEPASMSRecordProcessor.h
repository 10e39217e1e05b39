/* The processor of a ZEPA record stream: like live, but its stream-data bodies carry no packet header
 * and its records no packet type. */
#ifndef ZEPASMS_RECORD_PROCESSOR_H
#define ZEPASMS_RECORD_PROCESSOR_H

#include "CoreSMSProcessor.h"

namespace NETTirel {

class CZEPASMSRecordProcessor : public CCoreSMSProcessor {
public:
    explicit CZEPASMSRecordProcessor(INTER_SMS_SESSION_PARAM* pSessionParam);
    ~CZEPASMSRecordProcessor() override;

    BOOL NewLinkCallback() override;
    int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen) override;
    /* The whole body is payload. */
    BOOL OffsetStreamData(BYTE** ppPayload, DWORD* pdwPayloadLen, BYTE* pData, DWORD dwDataLen) override;
};

} // namespace NETTirel

#endif
