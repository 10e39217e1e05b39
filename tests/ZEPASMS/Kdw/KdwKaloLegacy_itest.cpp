// KALO devices over UDP on the legacy KDW listeners (preview and playback) through our loss-recovery
// library: the SDP info opens the link with the numeric session ID, the media head arrives once, the
// media arrive byte-identical through a lossy relay, and a device heartbeat is answered.
#include "ComInterfaceCoreBase.h"
#include "DependLibLoader.h"
#include "KdwTestSupport.h"

#include <gtest/gtest.h>

using namespace kdw_test;

namespace {

// Streams a simulated device through a relay that drops and reorders datagrams into a real
// listener, then compares what the callbacks saw with the device's own report. LegacyHost is the
// application side: OnNewLink puts OnData and the host pointer into the new-link record, so the
// data of that link lands in the same object. OnData updates the totals under mtx and signals cv;
// the test thread waits on cv for the end mark and reads the totals under the same lock. The test
// body runs once as preview and once as playback.
struct LegacyHost {
    std::mutex mtx;
    std::condition_variable cv;
    LONG iHandle = -1;
    LONG iSessionID = -1;
    uint64_t qwHeads = 0;
    uint64_t qwHeadLen = 0;
    uint64_t qwBytes = 0;
    DevSim::Digest64 digest;
    bool bEnded = false;

    static int OnData(LONG, void* pStreamData, void* pUser)
    {
        LegacyHost* p = static_cast<LegacyHost*>(pUser);
        NET_TIRCAST_STREAM_DATA* d = static_cast<NET_TIRCAST_STREAM_DATA*>(pStreamData);
        std::lock_guard<std::mutex> g(p->mtx);
        // Bits above the low byte do not affect the choice: 0x0102 would be handled as type 2.
        DWORD dwType = d->dwDataType & 0xFF; /* the type byte */
        if (dwType == 1) {
            ++p->qwHeads;
            p->qwHeadLen = d->dwDataLen;
        } else if (dwType == 2) {
            // Media enter the digest in callback order, so the final value stands for the order of
            // the bytes as well as their content.
            p->digest.Update(d->pData, d->dwDataLen);
            p->qwBytes += d->dwDataLen;
        } else if (dwType == 3) {
            p->bEnded = true;
        }
        p->cv.notify_all();
        return 1;
    }
    static BOOL OnNewLink(LONG iHandle, void* pInfo, void* pUser)
    {
        LegacyHost* p = static_cast<LegacyHost*>(pUser);
        NET_TIRCAST_PREVIEW_NEW_LINK* pLink = static_cast<NET_TIRCAST_PREVIEW_NEW_LINK*>(pInfo);
        pLink->fnPreviewDataCB = &LegacyHost::OnData;
        pLink->pUserData = p;
        std::lock_guard<std::mutex> g(p->mtx);
        p->iHandle = iHandle;
        p->iSessionID = pLink->iSessionID;
        return TRUE;
    }
};

struct LegacyCase {
    const char* szName;
    bool bPlayback;
};

class KdwKaloLegacy : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(KdwKaloLegacy, KaloDeviceStreamsThroughALossyRelay)
{
    ASSERT_TRUE(NET_TIRCAST_Init());
    ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_KDW, KDWOS_PATH));
    LegacyHost host;
    NET_TIRCAST_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    strncpy(struParam.szIP, "127.0.0.1", sizeof(struParam.szIP) - 1);
    struParam.wPort = FreeUdpPort();
    struParam.byLinkMode = ENUM_ZEPA_SMS_LINK_MODE_KDW;
    struParam.fnNewLinkCB = &LegacyHost::OnNewLink;
    struParam.pUser = &host;
    LONG iListen =
        GetParam().bPlayback ? NET_TIRCAST_StartListenPlayBack(&struParam) : NET_TIRCAST_StartListenPreview(&struParam);
    ASSERT_GE(iListen, 0) << NET_TIRCAST_GetLastError();
    {
        RelayRules rules;
        rules.dLoss = 0.05;
        rules.dReorder = 0.05;
        // The relay is given the listener's port and the device sends to the relay's own port, so
        // loss and reordering act on the path between them.
        CUdpRelay relay(struParam.wPort, rules);
        DevSim::UdpDeviceConfig cfg;
        cfg.wPort = relay.Port();
        cfg.protocol = DevSim::UdpProtocol::Kalo;
        cfg.dwKaloSessionId = 4242;
        cfg.qwFrameCount = 100;
        /* the device answers NACKs until none came for this long: on a loaded machine the library's
         * last NACK may come late, and an unanswered one would lose its frame */
        cfg.dwQuietMs = 2000;
        DevSim::UdpDevice dev(cfg);
        ASSERT_TRUE(dev.Open());
        DevSim::UdpReport rep = dev.Run();
        ASSERT_TRUE(rep.bCompleted) << rep.error;
        EXPECT_EQ(3u, rep.qwSdpReplies);
        ASSERT_TRUE(dev.SendKaloHeartbeat());
        // At most 100 rounds of serving; the loop ends as soon as a reply has been counted.
        for (int i = 0; i < 100 && dev.GetReport().qwHeartbeats == 0; ++i) {
            dev.Serve(20);
        }
        EXPECT_EQ(1u, dev.GetReport().qwHeartbeats) << "the device heartbeat is answered";
        std::unique_lock<std::mutex> lk(host.mtx);
        // The device finishing its run does not prove that the last callback has run, so the
        // totals are read only after the end mark, with the lock still held.
        ASSERT_TRUE(host.cv.wait_for(lk, std::chrono::seconds(10), [&] { return host.bEnded; }));
        EXPECT_EQ(4242, host.iSessionID);
        EXPECT_EQ(1u, host.qwHeads);
        EXPECT_EQ(40u, host.qwHeadLen);
        EXPECT_EQ(rep.qwPayloadBytes, host.qwBytes);
        EXPECT_EQ(rep.qwPayloadDigest, host.digest.Value());
        // Proves that the run exercised recovery: without a retransmission, matching bytes would
        // say nothing about it.
        EXPECT_GT(rep.qwRetransmitted, 0u);
    }
    // The stop export must be of the same kind as the start that returned iListen.
    EXPECT_TRUE(GetParam().bPlayback ? NET_TIRCAST_StopListenPlayBack(iListen)
                                     : NET_TIRCAST_StopListenPreview(iListen));
    NET_TIRCAST_Fini();
}

INSTANTIATE_TEST_SUITE_P(Listeners, KdwKaloLegacy,
                         ::testing::Values(LegacyCase{"Preview", false}, LegacyCase{"Playback", true}),
                         [](const ::testing::TestParamInfo<LegacyCase>& info) { return info.param.szName; });

} // namespace
