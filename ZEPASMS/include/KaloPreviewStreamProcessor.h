/* The live preview of a KALO device over TCP: '$' frames with the session ID and data, the media head
 * delivered once, every data body without its 4-byte packet header. */
#ifndef KALO_PREVIEW_STREAM_PROCESSOR_H
#define KALO_PREVIEW_STREAM_PROCESSOR_H

#include "KaloStreamCore.h"

namespace NETTirel {

class CKALOSMSPreviewStreamProcessor : public CCoreSMSProcessor {
public:
    explicit CKALOSMSPreviewStreamProcessor(INTER_SMS_SESSION_PARAM* pSessionParam);
    ~CKALOSMSPreviewStreamProcessor() override;

    BOOL NewLinkCallback() override;
    int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen) override;
    BOOL SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam) override;
    int ParseFixedHeader(BYTE* pData, DWORD dwDataLen, DWORD* pdwConsumed) override;
    BOOL ParseStream(BYTE* pFrame, DWORD dwFrameLen, INTER_SMS_FIXED_HEADER* pFixedHeader) override;
    BOOL ParseStreamData(BYTE* pData, DWORD dwDataLen, INTER_SMS_FIXED_HEADER* pFixedHeader) override;
    void ResetFixedHeader() override;
    DWORD GetFrameLength() override;

private:
    CKaloStreamCore m_Kalo;
};

} // namespace NETTirel

#endif
