// Arbitrary datagrams of a KDW peer: the listener's first-datagram check, the KDW session's
// first-datagram parse of a general listener, the KALO KDW processor's datagram parse, and our KDW
// library's RTP and sender-report parse, reorder window with its settling start, NACK and report
// building.
// Input: byte 0 picks the session's way and protocol; then datagrams, each a 16-bit big-endian length
// (cut to what is left) and its bytes.
#include "KaloKdwStreamProcessor.h"
#include "KdwReceiver.h"
#include "QXZEPASMS.h"
#include "ZEPASMSKdwServer.h"
#include "ZEPASMSKdwSession.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

volatile uint8_t g_bySink = 0;

/* A KDW session without a listener: sends and reports are dropped. */
class CFuzzKdwSession : public NETTirel::CZEPASMSKdwSession {
public:
    int SendData2(BYTE* pData, DWORD dwDataLen) override
    {
        g_bySink = dwDataLen > 0 ? pData[dwDataLen - 1] : 0;
        return (int)dwDataLen;
    }
    void AsyncDestroyOrCallback(BYTE byCallbackType) override { g_bySink = byCallbackType; }
    INTER_SMS_SESSION_PARAM* Param() { return GetSessionParam(); }
};

struct Sink : kdwos::CFrameSink {
    void OnFrame(int, uint8_t* pData, uint32_t dwLen) override { g_bySink = dwLen > 0 ? pData[dwLen - 1] : 0; }
};

BOOL OnNewLink(LONG, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void*)
{
    g_bySink = (uint8_t)pOut->szSessionID[127];
    ZEPA_SMS_MULTI_NEW_LINK_IN* pMulti = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
    pMulti->byWayType = ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;
    return TRUE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 1) {
        return 0;
    }
    const uint8_t byMode = pData[0];
    CFuzzKdwSession session;
    INTER_SMS_SESSION_PARAM* pParam = session.Param();
    pParam->pSession = &session;
    pParam->bKdw = TRUE;
    pParam->bMulti = (byMode & 1) ? TRUE : FALSE;
    pParam->bLegacy = (byMode & 2) ? TRUE : FALSE;
    pParam->byWayType = (uint8_t)((byMode >> 2) & 3);
    pParam->iSessionID = -1;
    pParam->fnNewLinkCB = reinterpret_cast<void*>(&OnNewLink);
    NETTirel::CKALOSMSKDWStreamProcessor processor(pParam);
    kdwos::KDW_TUNING tuning;
    tuning.dwWindow = 64;
    tuning.dwGiveUpMs = 30;
    Sink sink;
    kdwos::CKdwReceiver receiver(KDW_DATA_VIDEO, tuning, &sink);
    std::vector<uint32_t> vecNacks;
    uint64_t qwNow = 0;

    size_t nPos = 1;
    while (nPos + 2 <= nSize) {
        size_t nLen = (size_t)(pData[nPos] << 8 | pData[nPos + 1]);
        nPos += 2;
        if (nLen > nSize - nPos) {
            nLen = nSize - nPos;
        }
        /* each datagram in a buffer of its own size, so that an overread is seen */
        std::vector<uint8_t> vec(pData + nPos, pData + nPos + nLen);
        nPos += nLen;

        INTER_KDW_PACKET struPacket;
        memset(&struPacket, 0, sizeof(struPacket));
        struPacket.dwDataLen = (DWORD)(nLen < sizeof(struPacket.byData) ? nLen : sizeof(struPacket.byData));
        if (struPacket.dwDataLen > 0) {
            memcpy(struPacket.byData, vec.data(), struPacket.dwDataLen);
        }
        g_bySink = (uint8_t)NETTirel::CZEPASMSKdwServer::CheckSDPInfo(&struPacket);

        DWORD dwParsed = 0;
        if (!vec.empty() && session.ParseNewLink(vec.data(), (DWORD)vec.size(), &dwParsed) == 0 && dwParsed > nLen) {
            __builtin_trap();
        }
        processor.ProcessKDWStream(vec.data(), (DWORD)vec.size());

        kdwos::RTP_VIEW struView;
        kdwos::RTCP_SR_VIEW struReport;
        bool bReport = false;
        if (kdwos::IsRtcp(vec.data(), (uint32_t)vec.size())) {
            if (kdwos::ParseSenderReport(vec.data(), (uint32_t)vec.size(), &struReport, &bReport) && bReport) {
                receiver.InputSenderReport(struReport, qwNow);
            }
        } else if (kdwos::ParseRtp(vec.data(), (uint32_t)vec.size(), &struView)) {
            receiver.Input(struView, qwNow);
        }
        qwNow += 7;
        receiver.Expire(qwNow);
        vecNacks.clear();
        receiver.CollectNacks(qwNow, &vecNacks, 64);
        uint8_t byBlock[24];
        receiver.BuildReportBlock(byBlock);
    }
    return 0;
}
