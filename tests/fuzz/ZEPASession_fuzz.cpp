// Arbitrary bytes through a ZEPA device session as its link would deliver them: the first-packet
// parse of a general listener, the protocol check, the processor the session makes and its framing.
// Input: byte 0 picks the listener (bits 0-1: general, live, record, voice) and the application's
// answer (bits 2-7); byte 1 the read size (bits 0-5, 0: one read) and the way (bits 6-7: 0 the stream
// as it is; 1 ChaCha20 and 2 SM4-OFB, where a session ID and a valid key header of the way go first,
// so the stream's payloads are opened under a fixed session key); the rest is the stream.
#include "ComInterfaceCoreBase.h"
#include "CoreSMSProcessor.h"
#include "DevSim.h"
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

/* The fixed keys of the encrypted ways: the server's private key, the session key the key header
 * wraps (way 0: bytes 3i + 1; way 3: 5i + 2, as the seeds seal with) and the prefix that agrees it. */
struct FUZZ_WAY {
    int iWay;
    BYTE byChannel;
    DevSim::Bytes privateKey;
    DevSim::Bytes prefix;
};
FUZZ_WAY g_aWays[2];
const FUZZ_WAY* g_pWay = nullptr;

void MakeWay(FUZZ_WAY& way, int iWay, BYTE byChannel, size_t dwKeyLen, int iStep, int iStart)
{
    way.iWay = iWay;
    way.byChannel = byChannel;
    DevSim::Bytes point;
    DevSim::GenerateServerKey(iWay, way.privateKey, point);
    DevSim::Bytes key(dwKeyLen);
    for (size_t i = 0; i < dwKeyLen; ++i) {
        key[i] = (BYTE)(iStep * (int)i + iStart);
    }
    way.prefix = DevSim::BuildSessionIdPacket("fuzz", byChannel);
    DevSim::Bytes body = DevSim::BuildKeyHeaderBody(iWay, point, key);
    DevSim::Bytes header = DevSim::BuildFrame(byChannel, 1, DevSim::kCmdEcdhHeader, body);
    way.prefix.insert(way.prefix.end(), header.begin(), header.end());
}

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
        if (g_pWay != nullptr) {
            pMulti->pPrivateKey = const_cast<BYTE*>(g_pWay->privateKey.data());
            pMulti->dwPrivateKeyLen = (DWORD)g_pWay->privateKey.size();
        }
    } else {
        ZEPA_SMS_NEW_LINK_IN* pSingle = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
        pSingle->fnDataCB = &OnData;
        pSingle->byMode = byMode;
        pSingle->byCbStreamFormat = (BYTE)((g_byAnswer >> 6) & 0x01);
        if (g_pWay != nullptr) {
            memcpy(pSingle->pPrivateKey, g_pWay->privateKey.data(), g_pWay->privateKey.size());
            pSingle->dwPrivateKeyLen = (DWORD)g_pWay->privateKey.size();
        }
    }
    return (g_byAnswer & 0x40) == 0 || (g_byAnswer & 0x30) != 0x30;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ZEPA_SMS_Init();
    MakeWay(g_aWays[0], DevSim::kEncryptWayP256, 0x10, 32, 3, 1);
    MakeWay(g_aWays[1], DevSim::kEncryptWaySm2, 0x30, 16, 5, 2);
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
    size_t uRead = (pInput[1] & 0x3F) == 0 ? uSize : (pInput[1] & 0x3F);
    BYTE byWaySel = (BYTE)(pInput[1] >> 6);
    g_pWay = byWaySel == 1 ? &g_aWays[0] : byWaySel == 2 ? &g_aWays[1] : nullptr;
    DevSim::Bytes stream;
    if (g_pWay != nullptr) {
        stream = g_pWay->prefix;
    }
    stream.insert(stream.end(), pInput + 2, pInput + uSize);
    const BYTE* pStream = stream.data();
    size_t uLen = stream.size();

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
    /* the session-key area a session hands its processor */
    BYTE bySessionKey[INTER_SMS_SESSION_KEY_LEN + 1] = {0};
    pParam->pSessionKey = bySessionKey;
    pParam->dwSessionKeyLen = INTER_SMS_SESSION_KEY_LEN;

    FeedSessionReads(pSession, pParam, pStream, uLen, uRead, -1);
    NETTirel::CCoreSMSProcessor* pProcessor = pSession->GetProcessor();
    if (pProcessor != nullptr && pParam->byWayType == ENUM_ZEPA_SMS_WAY_TYPE_VOICE) {
        ZEPA_SMS_VOICE_DATA struVoice;
        memset(&struVoice, 0, sizeof(struVoice));
        struVoice.pData = const_cast<BYTE*>(pInput + 2);
        struVoice.dwDataLen = (DWORD)(uSize - 2 < 2048 ? uSize - 2 : 2048);
        struVoice.wCommand = pInput[1] % 3;
        pProcessor->SendStreamData(&struVoice);
        pProcessor->SendHeartBeat(0);
    }
    delete pSession;
    return 0;
}
