/* The processor of a ZEPA voice link: the device's audio to the application (a voice head block in
 * place of its media head, nothing in broadcast mode) and the application's audio to the device. */
#ifndef ZEPASMS_VOICE_PROCESSOR_H
#define ZEPASMS_VOICE_PROCESSOR_H

#include "CoreSMSProcessor.h"

#include <atomic>

/* Audio descriptors of the packet header by the voice data's wCommand. */
#define ZEPA_VOICE_DESCRIPTOR_0 0x4100
#define ZEPA_VOICE_DESCRIPTOR_1 0x4200
#define ZEPA_VOICE_DESCRIPTOR_OTHER 0x4201

namespace NETTirel {

class CZEPASMSVoiceProcessor : public CCoreSMSProcessor {
public:
    explicit CZEPASMSVoiceProcessor(INTER_SMS_SESSION_PARAM* pSessionParam);
    ~CZEPASMSVoiceProcessor() override;

    BOOL NewLinkCallback() override;
    int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen) override;
    /* Command 5 to the device. */
    BOOL SendHeartBeat(int iUnused) override;
    /* One ZEPA_SMS_VOICE_DATA block as a stream-data packet: 1 when all of it went out. */
    int SendStreamData(void* pVoiceData) override;

    BYTE GetDataChannel() const { return m_byDataChannel.load(); }

private:
    BYTE m_byVoiceHead[INTER_SMS_VOICE_HEAD_LEN];
    std::atomic<WORD> m_wVoiceSeq;
    std::atomic<BYTE> m_byDataChannel;
    /* Set once the new link is complete: the application may send from its own thread as soon as its
     * new-link callback has the handle, before the answer is stored. */
    std::atomic<BOOL> m_bLinked;
};

} // namespace NETTirel

#endif
