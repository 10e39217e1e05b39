/* The playback of a KALO device over TCP: the preview frames plus a second data command, the end of
 * the stream, the keep-alive switch and two extra data kinds; the server sends the keep-alive. */
#ifndef KALO_RECORD_PROCESSOR_H
#define KALO_RECORD_PROCESSOR_H

#include "KaloStreamCore.h"

namespace NETTirel {

class CKALOSMSRecordProcessor : public CCoreSMSProcessor {
public:
    explicit CKALOSMSRecordProcessor(INTER_SMS_SESSION_PARAM* pSessionParam);
    ~CKALOSMSRecordProcessor() override;

    BOOL ProcessStream(BYTE* pData, DWORD dwDataLen) override;
    BOOL ProcessKDWStream(BYTE* pData, DWORD dwDataLen) override;
    BOOL NewLinkCallback() override;
    int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen) override;
    BOOL SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam) override;
    /* The 132-byte keep-alive through the session; the session timer calls it while switched on. */
    BOOL SendHeartBeat(int iUnused) override;

    virtual BOOL OffsetStreamData(BYTE** ppStreamData, DWORD* pdwStreamDataLen, BYTE* pData, DWORD dwDataLen);
    virtual int ParseFixedHeader(BYTE* pData, DWORD dwDataLen, DWORD* pdwParsedLen);
    virtual BOOL ParseStream(BYTE* pFrame, DWORD dwFrameLen, void* pFixedHeader);
    virtual BOOL ParseStreamData(BYTE* pData, DWORD dwDataLen, void* pFixedHeader);
    virtual void ResetFixedHeader();
    virtual DWORD GetFrameLength();

private:
    CKaloStreamCore m_Kalo;
};

} // namespace NETTirel

#endif
