/* The listen records of both export families turned into the start record of a listen server, and the
 * address a listener announces. Each converter fills a zero-filled start record and answers FALSE only
 * when a pointer is null. */
#ifndef ZEPASMS_LISTEN_CONVERT_H
#define ZEPASMS_LISTEN_CONVERT_H

#include "BaseServer.h"
#include "InterSMS.h"
#include "QXZEPASMS.h"

namespace NETTirel {

BOOL ConvertZEPAMultiToServerParam(const ZEPA_SMS_LISTEN_PARAM* pListenParam, INTER_SMS_SERVER_PARAM* pServerParam);
BOOL ConvertZEPALiveStreamingToServerParam(const ZEPA_SMS_LISTEN_PARAM* pListenParam,
                                           INTER_SMS_SERVER_PARAM* pServerParam);
BOOL ConvertZEPARecordStreamToServerParam(const ZEPA_SMS_LISTEN_PARAM* pListenParam,
                                          INTER_SMS_SERVER_PARAM* pServerParam);
BOOL ConvertZEPAVoiceToServerParam(const ZEPA_SMS_VOICE_LISTEN_PARAM* pListenParam,
                                   INTER_SMS_SERVER_PARAM* pServerParam);
BOOL ConvertKALOPreviewToServerParam(const NET_TIRCAST_LISTEN_PARAM* pListenParam,
                                     INTER_SMS_SERVER_PARAM* pServerParam);
BOOL ConvertKALORecordToServerParam(const NET_TIRCAST_LISTEN_PARAM* pListenParam, INTER_SMS_SERVER_PARAM* pServerParam);
BOOL ConvertKALOVoiceToServerParam(const NET_TIRCAST_LISTEN_PARAM* pListenParam, INTER_SMS_SERVER_PARAM* pServerParam);

/* The address the address-in-use check compares: the first 136 bytes of a listen record (address,
 * port and the six bytes after it) and the link type of the link mode (22 for KDW, else 0). */
void MakeListenAddress(const void* pListenRecord, BYTE byLinkMode, INTER_SMS_SERVER_ADDR* pAddr);

} // namespace NETTirel

#endif
