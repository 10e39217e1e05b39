/* The KALO preview processor: the shared TCP body with the preview kind. */
#include "KaloPreviewStreamProcessor.h"

namespace NETTirel {

CKALOSMSPreviewStreamProcessor::CKALOSMSPreviewStreamProcessor(INTER_SMS_SESSION_PARAM* pSessionParam)
    : CKaloTcpStreamProcessor(&g_struKaloPreviewKind, pSessionParam)
{}

} // namespace NETTirel
