/*
 * Turns the public listen records into the one internal start record that the server manager
 * takes, and into the address record used to look for a listener already on that address. Each
 * public converter adds its way type and passes to a shared helper, which copies the link fields
 * by name and the address as a block or by field. The converters write only some fields, so
 * callers must zero the start record first. A null argument makes a converter return FALSE before
 * anything is written.
 */
#include "ZEPASMSListenConvert.h"

#include "InterRecords.h"

#include <string.h>

namespace {

/* Address, port and the six bytes after them open every ZEPA listen record. */
const size_t ZEPA_LISTEN_ADDR_LEN = 136;
// The block copies below rely on these layouts: a field inserted before offset 136 in either
// record must stop the build, not shift the port.
static_assert(offsetof(ZEPA_SMS_LISTEN_PARAM, byLinkMode) == ZEPA_LISTEN_ADDR_LEN, "ZEPA listen record head");
static_assert(offsetof(ZEPA_SMS_VOICE_LISTEN_PARAM, fnNewLinkCB) == ZEPA_LISTEN_ADDR_LEN,
              "ZEPA voice listen record head");
// byAddrRes starts 130 bytes after szIP, and with its six bytes that makes 136, the same length as
// the public head.
static_assert(offsetof(INTER_SMS_SERVER_PARAM, byAddrRes) - offsetof(INTER_SMS_SERVER_PARAM, szIP) + 6 ==
                  ZEPA_LISTEN_ADDR_LEN,
              "start record address block");

// One copy fills szIP, wPort and byAddrRes together, running past szIP on purpose. pListenRecord
// must point to a record whose head the assertions cover.
void CopyZepaAddress(const void* pListenRecord, INTER_SMS_SERVER_PARAM* pServerParam)
{
    memcpy(pServerParam->szIP, pListenRecord, ZEPA_LISTEN_ADDR_LEN);
}

/* What every converter takes from wherever its listen record keeps it. */
template <class T>
void CopyLinkFields(const T* pListenParam, BYTE byWayType, INTER_SMS_SERVER_PARAM* pServerParam)
{
    // Read by member name, because the records keep these fields at different offsets: byte 136 is
    // byLinkMode in one ZEPA record and fnNewLinkCB in the other.
    pServerParam->byWayType = byWayType;
    pServerParam->byLinkMode = pListenParam->byLinkMode;
    pServerParam->byLinkEncrypt = pListenParam->byLinkEncrypt;
    pServerParam->fnNewLinkCB = reinterpret_cast<void*>(pListenParam->fnNewLinkCB);
    pServerParam->pUser = pListenParam->pUser;
}

BOOL ConvertZepa(const ZEPA_SMS_LISTEN_PARAM* pListenParam, INTER_SMS_SERVER_PARAM* pServerParam, BOOL bMulti,
                 BYTE byWayType)
{
    if (pListenParam == nullptr || pServerParam == nullptr) {
        return FALSE;
    }
    pServerParam->bMulti = bMulti;
    CopyLinkFields(pListenParam, byWayType, pServerParam);
    CopyZepaAddress(pListenParam, pServerParam);
    return TRUE;
}

// Marks the start record as legacy and sets its protocol itself. The address is copied by field,
// since no assertion ties this record's layout to the ZEPA head.
BOOL ConvertKalo(const NET_TIRCAST_LISTEN_PARAM* pListenParam, INTER_SMS_SERVER_PARAM* pServerParam, BYTE byWayType)
{
    if (pListenParam == nullptr || pServerParam == nullptr) {
        return FALSE;
    }
    pServerParam->bLegacy = TRUE;
    pServerParam->byProtocolType = INTER_SMS_PROTOCOL_KALO;
    CopyLinkFields(pListenParam, byWayType, pServerParam);
    memcpy(pServerParam->szIP, pListenParam->szIP, sizeof(pServerParam->szIP));
    pServerParam->wPort = pListenParam->wPort;
    return TRUE;
}

} // namespace

namespace NETTirel {

BOOL ConvertZEPAMultiToServerParam(const ZEPA_SMS_LISTEN_PARAM* pListenParam, INTER_SMS_SERVER_PARAM* pServerParam)
{
    return ConvertZepa(pListenParam, pServerParam, TRUE, ENUM_ZEPA_SMS_WAY_TYPE_MULTI);
}

BOOL ConvertZEPALiveStreamingToServerParam(const ZEPA_SMS_LISTEN_PARAM* pListenParam,
                                           INTER_SMS_SERVER_PARAM* pServerParam)
{
    return ConvertZepa(pListenParam, pServerParam, FALSE, ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING);
}

BOOL ConvertZEPARecordStreamToServerParam(const ZEPA_SMS_LISTEN_PARAM* pListenParam,
                                          INTER_SMS_SERVER_PARAM* pServerParam)
{
    return ConvertZepa(pListenParam, pServerParam, FALSE, ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING);
}

// Needs its own body because the record type differs; bMulti is not written and keeps the caller's
// zero.
BOOL ConvertZEPAVoiceToServerParam(const ZEPA_SMS_VOICE_LISTEN_PARAM* pListenParam,
                                   INTER_SMS_SERVER_PARAM* pServerParam)
{
    if (pListenParam == nullptr || pServerParam == nullptr) {
        return FALSE;
    }
    CopyLinkFields(pListenParam, ENUM_ZEPA_SMS_WAY_TYPE_VOICE, pServerParam);
    CopyZepaAddress(pListenParam, pServerParam);
    return TRUE;
}

BOOL ConvertKALOPreviewToServerParam(const NET_TIRCAST_LISTEN_PARAM* pListenParam, INTER_SMS_SERVER_PARAM* pServerParam)
{
    return ConvertKalo(pListenParam, pServerParam, ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING);
}

BOOL ConvertKALORecordToServerParam(const NET_TIRCAST_LISTEN_PARAM* pListenParam, INTER_SMS_SERVER_PARAM* pServerParam)
{
    return ConvertKalo(pListenParam, pServerParam, ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING);
}

BOOL ConvertKALOVoiceToServerParam(const NET_TIRCAST_LISTEN_PARAM* pListenParam, INTER_SMS_SERVER_PARAM* pServerParam)
{
    return ConvertKalo(pListenParam, pServerParam, ENUM_ZEPA_SMS_WAY_TYPE_VOICE);
}

// Both pointers must be valid, and pListenRecord must begin with the 136-byte ZEPA head.
void MakeListenAddress(const void* pListenRecord, BYTE byLinkMode, INTER_SMS_SERVER_ADDR* pAddr)
{
    memset(pAddr, 0, sizeof(*pAddr));
    memcpy(pAddr, pListenRecord, ZEPA_LISTEN_ADDR_LEN);
    // Set after the clear and the copy. A mode other than KDW counts as TCP, so callers check the
    // mode first.
    pAddr->dwLinkType = byLinkMode == ENUM_ZEPA_SMS_LINK_MODE_KDW ? ENUM_LINK_TYPE_KDW : ENUM_LINK_TYPE_TCP;
}

} // namespace NETTirel
