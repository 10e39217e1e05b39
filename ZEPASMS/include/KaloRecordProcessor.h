/* The playback of a KALO device over TCP: the preview frames plus a second data command, the end of
 * the stream, the keep-alive switch and two extra data kinds; the server sends the keep-alive. Data
 * bodies keep their first four bytes once the media head is through. */
#ifndef KALO_RECORD_PROCESSOR_H
#define KALO_RECORD_PROCESSOR_H

#include "KaloStreamCore.h"

namespace NETTirel {

class CKALOSMSRecordProcessor : public CCoreSMSProcessor {
public:
    explicit CKALOSMSRecordProcessor(INTER_SMS_SESSION_PARAM* pSessionParam);
    ~CKALOSMSRecordProcessor() override;

    BOOL NewLinkCallback() override;
    int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen) override;
    /* The 132-byte keep-alive through the session; the session timer calls it while switched on. */
    BOOL SendHeartBeat(int iUnused) override;
    BOOL SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam) override;
    BOOL OffsetStreamData(BYTE** ppPayload, DWORD* pdwPayloadLen, BYTE* pData, DWORD dwDataLen) override;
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
