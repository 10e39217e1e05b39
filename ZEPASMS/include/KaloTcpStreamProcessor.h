/* The body both KALO TCP processors share: every slot the framework calls goes to one
 * CKaloStreamCore, and the processor's kind decides what differs (its class in the log lines, its
 * commands, the playback keep-alive and its own packet-header skip). */
#ifndef KALO_TCP_STREAM_PROCESSOR_H
#define KALO_TCP_STREAM_PROCESSOR_H

#include "KaloStreamCore.h"

namespace NETTirel {

class CKaloTcpStreamProcessor : public CCoreSMSProcessor {
public:
    ~CKaloTcpStreamProcessor() override;

    BOOL NewLinkCallback() override;
    int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen) override;
    /* Kinds with a keep-alive send the 132-byte packet through the session while it is switched on;
     * the others do what the base does. */
    BOOL SendHeartBeat(int iUnused) override;
    BOOL SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam) override;
    BOOL OffsetStreamData(BYTE** ppPayload, DWORD* pdwPayloadLen, BYTE* pData, DWORD dwDataLen) override;
    int ParseFixedHeader(BYTE* pData, DWORD dwDataLen, DWORD* pdwConsumed) override;
    BOOL ParseStream(BYTE* pFrame, DWORD dwFrameLen, INTER_SMS_FIXED_HEADER* pFixedHeader) override;
    BOOL ParseStreamData(BYTE* pData, DWORD dwDataLen, INTER_SMS_FIXED_HEADER* pFixedHeader) override;
    void ResetFixedHeader() override;
    DWORD GetFrameLength() override;

protected:
    CKaloTcpStreamProcessor(const KALO_PROCESSOR_KIND* pKind, INTER_SMS_SESSION_PARAM* pSessionParam);

private:
    const KALO_PROCESSOR_KIND* m_pKind;
    CKaloStreamCore m_Kalo;
};

} // namespace NETTirel

#endif
