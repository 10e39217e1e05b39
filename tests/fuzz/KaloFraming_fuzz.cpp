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

volatile BYTE g_bySink = 0;

void Touch(const void* pData, size_t uLen)
{
    const BYTE* p = static_cast<const BYTE*>(pData);
    BYTE bySum = 0;
    for (size_t i = 0; p != nullptr && i < uLen; ++i) {
        bySum = (BYTE)(bySum + p[i]);
    }
    g_bySink = bySum;
}

/* A session without a link: what its processor sends or reports is dropped. */
class CFuzzKaloSession : public NETTirel::CZEPASMSSession {
public:
    int SendData2(BYTE* pData, DWORD dwDataLen) override
    {
        Touch(pData, dwDataLen);
        return (int)dwDataLen;
    }
    void AsyncDestroyOrCallback(BYTE byCallbackType) override { g_bySink = byCallbackType; }
};

int OnLegacyData(LONG, void* pRecord, void*)
{
    const NET_TIRCAST_STREAM_DATA* p = static_cast<const NET_TIRCAST_STREAM_DATA*>(pRecord);
    Touch(p->pData, p->dwDataLen);
    return 0;
}

/* The single-purpose and the general records keep the data at the same offsets. */
int OnZepaData(LONG, void* pRecord, void*)
{
    const ZEPA_SMS_STREAM_DATA* p = static_cast<const ZEPA_SMS_STREAM_DATA*>(pRecord);
    Touch(p->pData, p->dwDataLen);
    return 1;
}

BOOL OnLegacyNewLink(LONG, void* pInfo, void*)
{
    NET_TIRCAST_PLAYBACK_NEW_LINK* pLink = static_cast<NET_TIRCAST_PLAYBACK_NEW_LINK*>(pInfo);
    pLink->fnPlayBackDataCB = &OnLegacyData;
    return TRUE;
}

BYTE g_byWay = ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;

BOOL OnZepaNewLink(LONG, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
{
    Touch(pOut, sizeof(*pOut));
    if (pUser != nullptr) {
        ZEPA_SMS_MULTI_NEW_LINK_IN* pMulti = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
        pMulti->fnDataCB = &OnZepaData;
        pMulti->byWayType = g_byWay;
    } else {
        static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn)->fnDataCB = &OnZepaData;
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

    CFuzzKaloSession* pSession = new (-1) CFuzzKaloSession();
    if (pSession == nullptr) {
        return 0;
    }
    INTER_SMS_SESSION_PARAM* pParam = pSession->GetSessionParam();
    pParam->pSession = pSession;
    pParam->hSocket = -1;
    pParam->iServerHandle = -1;
    pParam->dwTimeoutLimit = 30000;
    if (byListen == 0) {
        pParam->bLegacy = TRUE;
        pParam->byProtocolType = INTER_SMS_PROTOCOL_KALO;
        pParam->byWayType = g_byWay;
        pParam->fnNewLinkCB = reinterpret_cast<void*>(&OnLegacyNewLink);
    } else {
        pParam->bMulti = byListen >= 2 ? TRUE : FALSE;
        pParam->byWayType = pParam->bMulti ? 0 : g_byWay;
        pParam->fnNewLinkCB = reinterpret_cast<void*>(&OnZepaNewLink);
        pParam->pUser = pParam->bMulti ? pSession : nullptr;
    }

    /* a ZEPA stream belongs to the other target */
    FeedSessionReads(pSession, pParam, pStream, uLen, uRead, INTER_SMS_PROTOCOL_KALO);
    NETTirel::CCoreSMSProcessor* pProcessor = pSession->GetProcessor();
    if (pProcessor != nullptr && pParam->byWayType == ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING) {
        pProcessor->SendHeartBeat(0);
    }
    delete pSession;
    return 0;
}
