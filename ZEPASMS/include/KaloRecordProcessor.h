/* The playback of a KALO device over TCP: the preview frames plus a second data command, the end of
 * the stream, the keep-alive switch and two extra data kinds; the server sends the keep-alive. Data
 * bodies keep their first four bytes once the media head is through. */
#ifndef KALO_RECORD_PROCESSOR_H
#define KALO_RECORD_PROCESSOR_H

#include "KaloTcpStreamProcessor.h"

namespace NETTirel {

class CKALOSMSRecordProcessor : public CKaloTcpStreamProcessor {
public:
    explicit CKALOSMSRecordProcessor(INTER_SMS_SESSION_PARAM* pSessionParam);
};

} // namespace NETTirel

#endif
