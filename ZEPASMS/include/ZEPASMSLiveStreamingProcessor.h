/* The processor of a ZEPA live stream: the new link of live and general listeners, media heads with
 * their stream packet type (and conversion), RTP frames and plain data for the application. */
#ifndef ZEPASMS_LIVE_STREAMING_PROCESSOR_H
#define ZEPASMS_LIVE_STREAMING_PROCESSOR_H

#include "CoreSMSProcessor.h"

namespace NETTirel {

class CZEPASMSLiveStreamingProcessor : public CCoreSMSProcessor {
public:
    explicit CZEPASMSLiveStreamingProcessor(INTER_SMS_SESSION_PARAM* pSessionParam);
    ~CZEPASMSLiveStreamingProcessor() override;

    BOOL NewLinkCallback() override;
    /* ZEPA_SMS_STREAM_DATA with the packet type and the delivered format; general listeners get the
     * base's records. */
    int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen) override;
};

} // namespace NETTirel

#endif
