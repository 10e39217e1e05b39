/* The processor of a two-way voice talk with a KALO device over a stream link: '$' frames with an
 * 8-byte header carry the device's link frame, the talk-service commands and audio both ways. It
 * serves legacy voice-talk listens, ZEPA voice listens reached by a KALO device and general listens,
 * where the session has negotiated the link and sent the talk start request before it exists. */
#ifndef KALO_VOICE_PROCESSOR_H
#define KALO_VOICE_PROCESSOR_H

#include "CoreSMSProcessor.h"
#include "KaloTalkMessages.h"

#include "VDL_Classes.h"

#include <atomic>

/* The session-ID bytes the processor keeps for the talk session number. */
#define KALO_VOICE_SESSION_ID_LEN 64
/* Digits of the talk session number at the start of a link frame; byte 11 is the encode type. */
#define KALO_VOICE_LINK_NUMBER_LEN 10
#define KALO_VOICE_LINK_ENCODE_OFFSET 11

/* The parsed voice header, host order. */
typedef struct INTER_KALO_VOICE_HEADER {
    BYTE byStart;
    BYTE byCmd;
    WORD wLength;
    WORD wSeq;
    WORD wMessageKey;
} INTER_KALO_VOICE_HEADER;

namespace NETTirel {

class CKALOSMSVoiceProcessor : public CCoreSMSProcessor {
public:
    /* Presets the record: plain way, 8-byte header, no keep-alive, no receive time-out. */
    explicit CKALOSMSVoiceProcessor(INTER_SMS_SESSION_PARAM* pSessionParam);
    ~CKALOSMSVoiceProcessor() override;

    /* With bWait (only the session ends) the stop request goes out when the talk was started. */
    BOOL Stop(BOOL bWait) override;
    BOOL NewLinkCallback() override;
    int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen) override;
    /* The keep-alive request: TRUE when the whole frame went out. */
    BOOL SendHeartBeat(int iUnused) override;
    /* One audio frame of at most 4096 bytes: TRUE when it went out (else last error 8, 12 or 17). */
    int SendStreamData(void* pVoiceData) override;
    BOOL SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam) override;
    BOOL OffsetStreamData(BYTE** ppPayload, DWORD* pdwPayloadLen, BYTE* pData, DWORD dwDataLen) override;
    int ParseFixedHeader(BYTE* pData, DWORD dwDataLen, DWORD* pdwConsumed) override;
    BOOL ParseStream(BYTE* pFrame, DWORD dwFrameLen, INTER_SMS_FIXED_HEADER* pFixedHeader) override;
    BOOL ParseStreamData(BYTE* pData, DWORD dwDataLen, INTER_SMS_FIXED_HEADER* pFixedHeader) override;
    void ResetFixedHeader() override;
    DWORD GetFrameLength() override;

    /* One talk-service command from the device (keys 401, 405, 407). */
    BOOL ParseCmdComm(BYTE* pBody, DWORD dwBodyLen);
    /* The talk start request of single-purpose listens (forms with the device id or the channel). */
    BOOL SendVoiceStartRequest(const char* szAuthSsn, const char* szDeviceID);
    /* The stop request, when the talk was started; no reply is awaited. */
    void SendVoiceStopRequestWithRecv();

    BYTE GetAudioEncodeType() const { return m_byAudioEncodeType.load(); }
    int GetTalkSessionNo() const { return m_iTalkSessionNo.load(); }
    BOOL IsTalkStarted() const { return m_bTalkStarted.load(); }

    /* The talk start request of a general listen, before the processor exists. */
    static BOOL SendStartRequestForSession(const char* szAuthSsn, INTER_SMS_SESSION_PARAM* pSessionParam);

private:
    BOOL ParseLinkFrame(const BYTE* pBody, DWORD dwBodyLen);
    BOOL CheckStartReply(const BYTE* pBody, DWORD dwBodyLen);
    BOOL LegacyNewLink(const char* szSessionID);
    BOOL VoiceNewLink(const char* szSessionID);
    int LegacyStreamData(BYTE byCallbackType, BYTE* pData, DWORD dwDataLen);
    int VoiceStreamData(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen);
    void SetDataCallback(void* fnDataCB, void* pDataUser);
    /* The current pair; FALSE after the failure line when there is none. */
    BOOL TakeDataCallback(void** pfnDataCB, void** ppDataUser);
    WORD NextSeq() { return (WORD)(m_wSendSeq.fetch_add(1) + 1); }

    INTER_KALO_VOICE_HEADER m_struVoiceHeader;
    std::atomic<BYTE> m_byAudioEncodeType;
    WORD m_wTalkChannel;
    std::atomic<int> m_iTalkSessionNo;
    std::atomic<BOOL> m_bTalkStarted;
    /* The mode of the new link: the application may send from its own thread while it is made. */
    std::atomic<BYTE> m_byMode;

    /* The application may replace the data callback while audio flows: the pair changes as one. */
    VDL_Mutex m_mtxDataCB;
    void* m_fnDataCB;
    void* m_pDataUser;
};

} // namespace NETTirel

#endif
