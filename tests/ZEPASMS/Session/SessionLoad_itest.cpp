// Devices connecting, streaming and ending in a bounded loop: every byte reaches the processor, and no
// session, thread or descriptor is left behind.
#include "SessionTestSupport.h"

#include "DevSim.h"

namespace {

using namespace sms_test;

const int ROUNDS = 4;
const int DEVICES_PER_ROUND = 50;

bool ClosedByServer(const DevSim::Report& report)
{
    return report.bPeerClosed || (report.bCompleted && report.iErrno == ECONNRESET);
}

/* Runs one round of devices against the listener on wPort; answers the content bytes they sent in
 * frames the processor counts (the 4-byte packet header of each live payload included). */
uint64_t RunRound(WORD wPort, int iRound, int* piCompleted)
{
    DevSim::RunnerConfig config;
    config.base.wPort = wPort;
    config.base.kind = DevSim::Kind::Live;
    config.base.payload = DevSim::Payload::Raw;
    config.base.sessionId = "load-" + std::to_string(iRound);
    config.base.qwFrameCount = 10;
    config.base.dwFrameSize = 1500;
    config.base.dwCloseWaitMs = 5000;
    config.base.dwTimeLimitMs = 20000;
    config.iDevices = DEVICES_PER_ROUND;
    config.dwTimeLimitMs = 30000;
    DevSim::RunnerReport report = DevSim::RunDevices(config);
    EXPECT_TRUE(report.bStarted) << report.error;
    EXPECT_FALSE(report.bTimedOut);
    uint64_t qwBytes = 0;
    *piCompleted = 0;
    for (const DevSim::Report& dev : report.devices) {
        // the server stops a session with a reset
        EXPECT_TRUE(ClosedByServer(dev)) << dev.sessionId << ": " << dev.error;
        *piCompleted += dev.bCompleted ? 1 : 0;
        qwBytes += dev.qwPayloadBytes + DevSim::kPacketHeaderLen * dev.qwDataPackets;
    }
    return qwBytes;
}

TEST(SessionLoad, TwoHundredDevicesLeaveNoSessionThreadOrDescriptorBehind)
{
    // a start and stop first: a sanitizer's runtime may add a thread of its own the first time
    ASSERT_TRUE(ZEPA_SMS_Init());
    ASSERT_TRUE(ZEPA_SMS_Fini());
    const int iThreadsBefore = CountProcessThreads();
    Stats().Reset();
    CProcessorTable table;
    ASSERT_TRUE(ZEPA_SMS_Init());
    CSMSLogCollector log;
    ASSERT_TRUE(log.Attach(1));
    CApplication app;
    app.bStopOnReport = true;
    WORD wPort = FreePort();
    ZEPA_SMS_LISTEN_PARAM struParam = ListenRecord(wPort, &app);
    LONG iListen = ZEPA_SMS_StartListen(&struParam);
    ASSERT_GE(iListen, 0);
    // one device first, so that what the first sessions make once (queues, pools) is there
    int iCompleted = 0;
    uint64_t qwExpected = 0;
    {
        DevSim::DeviceConfig one;
        one.wPort = wPort;
        one.payload = DevSim::Payload::Raw;
        one.qwFrameCount = 2;
        one.dwCloseWaitMs = 5000;
        DevSim::Report report = DevSim::Device(one).Run();
        ASSERT_TRUE(ClosedByServer(report)) << report.error;
        qwExpected += report.qwPayloadBytes + DevSim::kPacketHeaderLen * report.qwDataPackets;
    }
    ASSERT_TRUE(WaitUntil([] { return SessionCount() == 0; }));
    const int iFdsBefore = CountOpenFds();

    for (int iRound = 0; iRound < ROUNDS; ++iRound) {
        SCOPED_TRACE(iRound);
        qwExpected += RunRound(wPort, iRound, &iCompleted);
        EXPECT_EQ(iCompleted, DEVICES_PER_ROUND);
        EXPECT_TRUE(WaitUntil([] { return SessionCount() == 0; }, 5000)) << SessionCount() << " sessions left";
    }
    EXPECT_EQ(Stats().qwBytes.load(), qwExpected) << "bytes were lost";
    if (Stats().qwBytes.load() != qwExpected) {
        for (const SMSLogLine& line : log.Matching("")) {
            printf("%s\n", line.strText.c_str());
        }
    }
    EXPECT_GT(qwExpected, (uint64_t)ROUNDS * DEVICES_PER_ROUND * 10 * 1500);
    EXPECT_EQ(Stats().iMade.load(), 1 + ROUNDS * DEVICES_PER_ROUND);
    EXPECT_EQ(Stats().iDeleted.load(), Stats().iMade.load());
    EXPECT_EQ(app.NewLinks().size(), (size_t)(1 + ROUNDS * DEVICES_PER_ROUND));
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
    EXPECT_EQ(CountOpenFds(), iFdsBefore - 1) << "the listening socket goes with the listener";
    EXPECT_TRUE(ZEPA_SMS_Fini());
    EXPECT_EQ(WaitThreadCount(iThreadsBefore, 5000), iThreadsBefore);
}

} // namespace
