/* The live preview of a KALO device over TCP: '$' frames with the session ID and data, the media head
 * delivered once, every data body without its 4-byte packet header. */
#ifndef KALO_PREVIEW_STREAM_PROCESSOR_H
#define KALO_PREVIEW_STREAM_PROCESSOR_H

#include "KaloTcpStreamProcessor.h"

namespace NETTirel {

class CKALOSMSPreviewStreamProcessor : public CKaloTcpStreamProcessor {
public:
    explicit CKALOSMSPreviewStreamProcessor(INTER_SMS_SESSION_PARAM* pSessionParam);
};

} // namespace NETTirel

#endif
