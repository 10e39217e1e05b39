// Arbitrary bytes through the talk-service replies and a KALO voice session. Input: byte 0 picks the
// target: 0 to 2 a start, keep-alive or stop reply body (the start reply's description then read for
// its encode type), 3 a description text, 4 to 6 a voice session's stream as its link would deliver it
// (legacy, voice or general listen), byte 1 the read size of a stream (0: one read). Replies are given
// in heap copies of their exact size, so no read can go past the body.
#include "ComInterfaceCoreBase.h"
#include "CoreSMSProcessor.h"
#include "FuzzFeed.h"
#include "KaloTalkMessages.h"
#include "QXZEPASMS.h"
#include "ZEPASMSSession.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

BOOL OnLegacyNewLink(LONG, void* pInfo, void*)
{
    NET_TIRCAST_VOICE_TALK_NEW_LINK* pLink = static_cast<NET_TIRCAST_VOICE_TALK_NEW_LINK*>(pInfo);
    pLink->fnVoiceTalkDataCB = &FuzzReadRecord<NET_TIRCAST_VOICE_TALK_STREAM_DATA, 0>;
    memcpy(pLink->szAuthSsn, "fuzz&auth", 9);
    return TRUE;
}

BOOL OnZepaNewLink(LONG, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
{
    FuzzTouch(pOut, sizeof(*pOut));
    if (pUser != nullptr) {
        ZEPA_SMS_MULTI_NEW_LINK_IN* pMulti = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
        pMulti->fnDataCB = &FuzzReadRecord<ZEPA_SMS_MULTI_STREAM_DATA, 1>;
        pMulti->byWayType = ENUM_ZEPA_SMS_WAY_TYPE_VOICE;
    } else {
        static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn)->fnDataCB = &FuzzReadRecord<ZEPA_SMS_VOICE_STREAM_DATA, 1>;
    }
    return TRUE;
}

void CheckReply(BYTE byTarget, const uint8_t* pBody, size_t uLen)
{
    BYTE* pCopy = new BYTE[uLen > 0 ? uLen : 1];
    if (uLen > 0) {
        memcpy(pCopy, pBody, uLen);
    }
    int iCode = 0;
    if (byTarget == 0) {
        std::string media;
        if (NETTirel::KaloTalk_CheckStartReply(pCopy, (DWORD)uLen, &iCode, &media) ==
            NETTirel::ENUM_KALO_TALK_REPLY_OK) {
            BYTE byEncode = 0;
            NETTirel::KaloTalk_ReadEncodeType(media.c_str(), &byEncode);
            g_byFuzzSink = byEncode;
        }
    } else if (byTarget == 1) {
        NETTirel::KaloTalk_CheckKeepAliveReply(pCopy, (DWORD)uLen, &iCode);
    } else {
        NETTirel::KaloTalk_CheckStopReply(pCopy, (DWORD)uLen, &iCode);
    }
    g_byFuzzSink = (BYTE)iCode;
    delete[] pCopy;
}

void FeedSession(BYTE byListen, const uint8_t* pStream, size_t uLen, size_t uRead)
{
    CFuzzLinklessSession* pSession = new (-1) CFuzzLinklessSession();
    if (pSession == nullptr) {
        return;
    }
    INTER_SMS_SESSION_PARAM* pParam = FuzzKaloSessionParam(
        pSession, {byListen, ENUM_ZEPA_SMS_WAY_TYPE_VOICE, INTER_SMS_PROTOCOL_KALO,
                   reinterpret_cast<void*>(&OnLegacyNewLink), reinterpret_cast<void*>(&OnZepaNewLink)});
    FeedSessionReads(pSession, pParam, pStream, uLen, uRead, INTER_SMS_PROTOCOL_KALO);
    NETTirel::CCoreSMSProcessor* pProcessor = pSession->GetProcessor();
    if (pProcessor != nullptr && pParam->byWayType == ENUM_ZEPA_SMS_WAY_TYPE_VOICE) {
        pProcessor->SendHeartBeat(0);
        BYTE byAudio[64] = {1, 2, 3};
        ZEPA_SMS_VOICE_DATA struVoice;
        memset(&struVoice, 0, sizeof(struVoice));
        struVoice.pData = byAudio;
        struVoice.dwDataLen = sizeof(byAudio);
        pProcessor->SendStreamData(&struVoice);
        pProcessor->Stop(TRUE);
    }
    delete pSession;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ZEPA_SMS_Init();
    atexit([] { ZEPA_SMS_Fini(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t uSize)
{
    if (uSize < 2) {
        return 0;
    }
    BYTE byTarget = (BYTE)(pInput[0] % 7);
    if (byTarget <= 2) {
        CheckReply(byTarget, pInput + 1, uSize - 1);
    } else if (byTarget == 3) {
        std::string text(reinterpret_cast<const char*>(pInput + 1), uSize - 1);
        BYTE byEncode = 0;
        NETTirel::KaloTalk_ReadEncodeType(text.c_str(), &byEncode);
        g_byFuzzSink = byEncode;
    } else {
        size_t uRead = pInput[1] == 0 ? uSize : pInput[1];
        FeedSession((BYTE)(byTarget - 4), pInput + 2, uSize - 2, uRead);
    }
    return 0;
}
