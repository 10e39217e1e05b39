/* The KALO playback processor: the shared TCP body with the playback kind. */
#include "KaloRecordProcessor.h"

namespace NETTirel {

CKALOSMSRecordProcessor::CKALOSMSRecordProcessor(INTER_SMS_SESSION_PARAM* pSessionParam)
    : CKaloTcpStreamProcessor(&g_struKaloPlaybackKind, pSessionParam)
{}

} // namespace NETTirel
