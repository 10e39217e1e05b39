// Devices connect, stream and leave in overlapping waves against a host that stops each session once
// it has reported, bounded in count and time: every device is served, no session is left, and the log
// holds no line that says a running listener is stopping or that a timer task lost its slot unasked.
#include "EndToEndHost.h"
#include "SMSTestSupport.h"

#include "CoreSMSServer.h"
#include "CoreSMSSession.h"
#include "CoreSessionManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace e2e;

namespace {

const int RUNNERS = 3;
const int WAVES = 8;
const int DEVICES_PER_WAVE = 20; /* 480 connects in all, over about 20 s */

/* One wave of live devices. Of every three, one ends its stream, one is stopped by the application
 * while it streams (its ID ends in "-stop"), and one leaves without its end command, so the session
 * sees its link break. */
DevSim::RunnerConfig Wave(WORD wPort, int iRunner, int iWave)
{
    DevSim::RunnerConfig config;
    config.base.wPort = wPort;
    config.base.kind = DevSim::Kind::Live;
    config.base.payload = DevSim::Payload::Raw;
    config.base.sessionId = "churn-" + std::to_string(iRunner) + "-" + std::to_string(iWave);
    config.base.qwFrameCount = 40;
    config.base.dwFrameSize = 2000;
    config.base.fps = 20;
    config.base.dwCloseWaitMs = 5000;
    config.base.dwTimeLimitMs = 20000;
    config.iDevices = DEVICES_PER_WAVE;
    config.dwTimeLimitMs = 40000;
    config.customise = [](int i, DevSim::DeviceConfig& c) {
        c.sessionId += "-" + std::to_string(i) + (i % 3 == 1 ? "-stop" : "");
        c.qwSeed += (uint64_t)i;
        if (i % 3 == 2) {
            c.bSendEnd = false;
            c.dwCloseWaitMs = 0;
        }
    };
    return config;
}

DWORD LiveSessions()
{
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    return pManager != nullptr ? pManager->GetCurrNum() : 0;
}

TEST(ZEPAChurn, DevicesComingAndGoingLeaveNoSessionAndNoFalseStopOrLostTimerSlot)
{
    const DWORD dwOldCycle = NETTirel::CCoreSessionManager::GetTimerCycle();
    // A short cycle: the timer's tasks keep meeting sessions that are leaving.
    NETTirel::CCoreSessionManager::SetTimerCycle(100);
    ASSERT_TRUE(ZEPA_SMS_Init());
    CSMSLogCollector log;
    ASSERT_TRUE(log.Attach(1));
    CHost host(LinkedApi());
    const WORD wPort = FreePort();
    const LONG iListen = host.Listen(ListenKind::Live, wPort);
    ASSERT_GE(iListen, 0) << ZEPA_SMS_GetLastError();

    std::vector<DevSim::RunnerReport> vecReports(RUNNERS * WAVES);
    std::atomic<int> iRunning{RUNNERS};
    std::vector<std::thread> vecRunners;
    for (int r = 0; r < RUNNERS; ++r) {
        vecRunners.emplace_back([&, r] {
            for (int w = 0; w < WAVES; ++w) {
                vecReports[(size_t)(r * WAVES + w)] = DevSim::RunDevices(Wave(wPort, r, w));
            }
            --iRunning;
        });
    }
    // The application: stops every session that reported, and the marked ones after a few frames,
    // while the devices keep coming.
    auto fnDue = [](const HostSession& s) {
        return s.Reported() || (s.qwDataCalls >= 3 && s.strSessionId.size() > 5 &&
                                s.strSessionId.compare(s.strSessionId.size() - 5, 5, "-stop") == 0);
    };
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (iRunning.load() > 0 && std::chrono::steady_clock::now() < tEnd) {
        host.StopWhere(fnDue);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& t : vecRunners) {
        t.join();
    }
    const size_t uDevices = (size_t)(RUNNERS * WAVES * DEVICES_PER_WAVE);
    // The last sessions report once their devices are gone.
    EXPECT_TRUE(zepa_test::WaitUntil(
        [&] {
            host.StopWhere(fnDue);
            std::vector<HostSession> vec = host.Sessions();
            return vec.size() >= uDevices &&
                   std::all_of(vec.begin(), vec.end(), [](const HostSession& s) { return s.bStopAsked; });
        },
        20000));

    size_t uServed = 0;
    for (const DevSim::RunnerReport& rr : vecReports) {
        EXPECT_TRUE(rr.bStarted) << rr.error;
        EXPECT_FALSE(rr.bTimedOut);
        for (const DevSim::Report& dev : rr.devices) {
            EXPECT_TRUE(dev.bConnected) << dev.sessionId << ": " << dev.error;
            uServed += dev.bConnected ? 1 : 0;
        }
    }
    EXPECT_EQ(uServed, uDevices);
    EXPECT_EQ(host.NewLinkCalls(), (int)uDevices);
    for (const HostSession& s : host.Sessions()) {
        EXPECT_EQ(s.iBadRecords, 0) << s.strSessionId;
    }
    EXPECT_EQ(LiveSessions(), 0u);

    // The listener ran throughout: nothing may have been refused as if it were stopping.
    EXPECT_EQ(log.Count("CZEPASMSTcpServer::RecvDataCallback, Server is Stopping or Stopped"), 0u);
    EXPECT_EQ(log.Count("CZEPASMSTcpSession::SendData, Server is Stopping or Stopped"), 0u);
    // A timer task may find its slot freed only when the slot was freed while the task was queued.
    EXPECT_LE(log.Count("CTimerProxy::ThreadPoolCB, Invalid dwSessionIndex"),
              log.Count("CTimerProxy::CleanupMember, Member is Running"));
    EXPECT_EQ(log.Count("CTimerProxy::Rigister, Failed"), 0u);
    EXPECT_EQ(log.Count("CTimerProxy::UnRigister, Invalid"), 0u);

    EXPECT_TRUE(host.StopListen(iListen, ListenKind::Live));
    EXPECT_TRUE(ZEPA_SMS_Fini());
    NETTirel::CCoreSessionManager::SetTimerCycle(dwOldCycle);
}

} // namespace
