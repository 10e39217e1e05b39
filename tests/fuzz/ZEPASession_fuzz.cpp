// Arbitrary bytes through a ZEPA device session as its link would deliver them: the first-packet
// parse of a general listener, the protocol check, the processor the session makes and its framing.
// Input: byte 0 picks the listener (bits 0-1: general, live, record, voice) and the application's
// answer (bits 2-7); byte 1 the read size (0: one read); the rest is the stream.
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

/* A session without a link: what its processor sends or reports is dropped. */
class CFuzzSession : public NETTirel::CZEPASMSSession {
public:
    int SendData2(BYTE* pData, DWORD dwDataLen) override
    {
        BYTE bySum = 0;
        for (DWORD i = 0; i < dwDataLen; ++i) {
            bySum = (BYTE)(bySum + pData[i]);
        }
        g_bySink = bySum;
        return (int)dwDataLen;
    }
    void AsyncDestroyOrCallback(BYTE byCallbackType) override { g_bySink = byCallbackType; }

    static volatile BYTE g_bySink;
};

volatile BYTE CFuzzSession::g_bySink = 0;

BYTE g_byAnswer = 0;

int OnData(LONG, void* pRecord, void*)
{
    /* every byte handed over must be readable */
    const ZEPA_SMS_STREAM_DATA* p = static_cast<const ZEPA_SMS_STREAM_DATA*>(pRecord);
    const ZEPA_SMS_VOICE_STREAM_DATA* v = static_cast<const ZEPA_SMS_VOICE_STREAM_DATA*>(pRecord);
    const BYTE* pData = p->pData;
    DWORD dwLen = (g_byAnswer & 0x03) == 3 ? v->dwDataLen : p->dwDataLen;
    BYTE bySum = 0;
    for (DWORD i = 0; pData != nullptr && i < dwLen; ++i) {
        bySum = (BYTE)(bySum + pData[i]);
    }
    CFuzzSession::g_bySink = bySum;
    return (g_byAnswer & 0x80) ? 0 : 1;
}

BOOL OnNewLink(LONG, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
{
    bool bGeneral = pUser != nullptr;
    CFuzzSession::g_bySink = (BYTE)pOut->szSessionID[127];
    BYTE byMode = (BYTE)((g_byAnswer >> 2) & 0x03);
    if (bGeneral) {
        ZEPA_SMS_MULTI_NEW_LINK_IN* pMulti = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
        pMulti->fnDataCB = &OnData;
        pMulti->byWayType = (BYTE)(1 + ((g_byAnswer >> 4) % 3));
        pMulti->byMode = byMode;
        pMulti->byCbStreamFormat = (BYTE)((g_byAnswer >> 6) & 0x01);
    } else {
        ZEPA_SMS_NEW_LINK_IN* pSingle = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
        pSingle->fnDataCB = &OnData;
        pSingle->byMode = byMode;
        pSingle->byCbStreamFormat = (BYTE)((g_byAnswer >> 6) & 0x01);
    }
    return (g_byAnswer & 0x40) == 0 || (g_byAnswer & 0x30) != 0x30;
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
    g_byAnswer = pInput[0];
    BYTE byListen = pInput[0] & 0x03;
    size_t uRead = pInput[1] == 0 ? uSize : pInput[1];
    const BYTE* pStream = pInput + 2;
    size_t uLen = uSize - 2;

    CFuzzSession* pSession = new (-1) CFuzzSession();
    if (pSession == nullptr) {
        return 0;
    }
    INTER_SMS_SESSION_PARAM* pParam = pSession->GetSessionParam();
    pParam->pSession = pSession;
    pParam->bMulti = byListen == 0 ? TRUE : FALSE;
    pParam->byWayType = byListen;
    pParam->fnNewLinkCB = reinterpret_cast<void*>(&OnNewLink);
    pParam->pUser = byListen == 0 ? pSession : nullptr;
    pParam->hSocket = -1;
    pParam->iServerHandle = -1;
    pParam->dwTimeoutLimit = 30000;

    FeedSessionReads(pSession, pParam, pStream, uLen, uRead, -1);
    NETTirel::CCoreSMSProcessor* pProcessor = pSession->GetProcessor();
    if (pProcessor != nullptr && pParam->byWayType == ENUM_ZEPA_SMS_WAY_TYPE_VOICE) {
        ZEPA_SMS_VOICE_DATA struVoice;
        memset(&struVoice, 0, sizeof(struVoice));
        struVoice.pData = const_cast<BYTE*>(pStream);
        struVoice.dwDataLen = (DWORD)(uLen < 2048 ? uLen : 2048);
        struVoice.wCommand = pInput[1] % 3;
        pProcessor->SendStreamData(&struVoice);
        pProcessor->SendHeartBeat(0);
    }
    delete pSession;
    return 0;
}
