// Arbitrary bytes through a KALO preview or playback session as its link would deliver them: the
// first-packet parse of a general listener where there is one, the processor the session makes and
// its '$' framing, then the playback keep-alive. Input: byte 0 picks the way (bit 0: preview or
// playback) and the listen (bits 1-2: legacy, single-purpose, general); byte 1 the read size (0: one
// read); the rest is the stream. Every block handed to the application or sent is read whole.
#include "ComInterfaceCoreBase.h"
#include "CoreSMSProcessor.h"
#include "FuzzFeed.h"
#include "QXZEPASMS.h"
#include "ZEPASMSSession.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

BOOL OnLegacyNewLink(LONG, void* pInfo, void*)
{
    NET_TIRCAST_PLAYBACK_NEW_LINK* pLink = static_cast<NET_TIRCAST_PLAYBACK_NEW_LINK*>(pInfo);
    pLink->fnPlayBackDataCB = &FuzzReadRecord<NET_TIRCAST_STREAM_DATA, 0>;
    return TRUE;
}

BYTE g_byWay = ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;

BOOL OnZepaNewLink(LONG, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
{
    FuzzTouch(pOut, sizeof(*pOut));
    /* the single-purpose and the general records keep the data at the same offsets */
    if (pUser != nullptr) {
        ZEPA_SMS_MULTI_NEW_LINK_IN* pMulti = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
        pMulti->fnDataCB = &FuzzReadRecord<ZEPA_SMS_STREAM_DATA, 1>;
        pMulti->byWayType = g_byWay;
    } else {
        static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn)->fnDataCB = &FuzzReadRecord<ZEPA_SMS_STREAM_DATA, 1>;
    }
    return TRUE;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ZEPA_SMS_Init();
    /* the library is released before the leak check at exit looks */
    atexit([] { ZEPA_SMS_Fini(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t uSize)
{
    if (uSize < 2) {
        return 0;
    }
    g_byWay = (pInput[0] & 0x01) != 0 ? ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING : ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;
    BYTE byListen = (BYTE)((pInput[0] >> 1) & 0x03);
    size_t uRead = pInput[1] == 0 ? uSize : pInput[1];
    const BYTE* pStream = pInput + 2;
    size_t uLen = uSize - 2;

    CFuzzLinklessSession* pSession = new (-1) CFuzzLinklessSession();
    if (pSession == nullptr) {
        return 0;
    }
    /* a single-purpose listen leaves the protocol to the first packet */
    INTER_SMS_SESSION_PARAM* pParam =
        FuzzKaloSessionParam(pSession, {byListen, g_byWay, 0, reinterpret_cast<void*>(&OnLegacyNewLink),
                                        reinterpret_cast<void*>(&OnZepaNewLink)});

    /* a ZEPA stream belongs to the other target */
    FeedSessionReads(pSession, pParam, pStream, uLen, uRead, INTER_SMS_PROTOCOL_KALO);
    NETTirel::CCoreSMSProcessor* pProcessor = pSession->GetProcessor();
    if (pProcessor != nullptr && pParam->byWayType == ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING) {
        pProcessor->SendHeartBeat(0);
    }
    delete pSession;
    return 0;
}
