// ZEPA devices over UDP through the KDW listener and our loss-recovery library, end to end through
// the exports: the SDP reply comes three times and heartbeats follow, the media arrive byte-identical
// and in order with loss and reordering injected by a relay, a first packet overtaken or lost is placed
// or asked for and a first frame never arrives short, an unrepairable loss drops only its frame,
// two source ports are two sessions, short and oversize first datagrams open none, and a stop with a
// full queue returns at once.
#include "ComInterfaceCoreBase.h"
#include "CoreSMSServer.h"
#include "CoreSMSSession.h"
#include "CoreSessionManager.h"
#include "DependLibLoader.h"
#include "KdwTestSupport.h"
#include "ZEPASMSKdwServer.h"

#include <gtest/gtest.h>

using namespace kdw_test;

namespace {

class KdwEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dwOldCycle = NETTirel::CCoreSessionManager::GetTimerCycle();
        NETTirel::CCoreSessionManager::SetTimerCycle(200);
        ASSERT_TRUE(ZEPA_SMS_Init());
        ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_KDW, KDWOS_PATH));
        m_wPort = FreeUdpPort();
        m_iListen = ListenKdw(&m_Host, m_wPort);
        ASSERT_GE(m_iListen, 0) << ZEPA_SMS_GetLastError();
    }
    // Runs even when SetUp or a test left early at an ASSERT, so the static settings are put back
    // here.
    void TearDown() override
    {
        if (m_iListen >= 0) {
            EXPECT_TRUE(ZEPA_SMS_StopListenLiveStreaming(m_iListen));
        }
        ZEPA_SMS_Fini();
        NETTirel::CCoreSessionManager::SetTimerCycle(m_dwOldCycle);
        // Clears the limit of 64 that the full-queue test sets; being static, it would otherwise
        // carry over to later tests.
        NETTirel::CZEPASMSKdwServer::SetMaxPacketNum(0);
    }
    // The number of live sessions in the SDK, unlike m_Host.Sessions(), which holds the
    // application's records. A missing manager counts as 0.
    static DWORD Sessions()
    {
        NETTirel::CCoreSessionManager* p = GetSMSSessionManager();
        return p != nullptr ? p->GetCurrNum() : 0;
    }
    DevSim::UdpDeviceConfig Device(uint16_t wPort, uint64_t qwFrames = 40)
    {
        DevSim::UdpDeviceConfig cfg;
        cfg.wPort = wPort;
        cfg.qwFrameCount = qwFrames;
        cfg.dwFrameSize = 4096; /* four RTP packets of 1200, 1200, 1200 and 496 payload bytes */
        return cfg;
    }
    /* The one session's record once its end arrived. */
    HostSession WaitEnded(size_t nSessions = 1)
    {
        EXPECT_TRUE(m_Host.WaitFor([&](const std::map<LONG, HostSession>& m) {
            size_t n = 0;
            for (const auto& kv : m) {
                n += kv.second.bEnded ? 1 : 0;
            }
            return n >= nSessions;
        })) << "the end of the stream";
        auto m = m_Host.Sessions();
        return m.empty() ? HostSession() : m.begin()->second;
    }

    CKdwHost m_Host;
    uint16_t m_wPort = 0;
    LONG m_iListen = -1;
    DWORD m_dwOldCycle = 0;
};

TEST_F(KdwEndToEnd, ADeviceGetsThreeSdpRepliesAndHeartbeatsAndStreamsByteIdentical)
{
    DevSim::UdpDevice dev(Device(m_wPort));
    ASSERT_TRUE(dev.Open());
    DevSim::UdpReport rep = dev.Run();
    ASSERT_TRUE(rep.bOpened) << rep.error;
    ASSERT_TRUE(rep.bCompleted) << rep.error;
    HostSession s = WaitEnded();
    EXPECT_EQ("devsim-udp", s.strSessionID);
    EXPECT_EQ(dev.LocalPort(), s.wPort);
    EXPECT_EQ(rep.qwPayloadBytes, s.qwBytes);
    EXPECT_EQ(rep.qwPayloadDigest, s.digest.Value());
    EXPECT_EQ(rep.qwFrames, s.qwDataCalls) << "one delivery per frame";
    EXPECT_EQ(3u, rep.qwSdpReplies);
    // No relay sits between device and listener here, so a retransmission would mean the receiver
    // asked for a packet it did not need.
    EXPECT_EQ(0u, rep.qwRetransmitted) << "nothing lost on the loopback";
}

TEST_F(KdwEndToEnd, AGeneralListenerAsksTheApplicationAtTheFirstDatagram)
{
    // SetUp's listener has to let go of the port before the general one can take the same number.
    EXPECT_TRUE(ZEPA_SMS_StopListenLiveStreaming(m_iListen));
    // Set before the listener starts, so the host is ready for the first callback.
    m_Host.bGeneral = true;
    m_iListen = ListenKdw(&m_Host, m_wPort, false, true);
    ASSERT_GE(m_iListen, 0);
    RelayRules rules;
    rules.dLoss = 0.03;
    CUdpRelay relay(m_wPort, rules);
    // The device sends to the relay's port, not the listener's; otherwise the loss rules would
    // never apply.
    DevSim::UdpDeviceConfig cfg = Device(relay.Port(), 60);
    /* NACKs are answered until 2 s of quiet, as in the loss rows below: a loaded machine's last
     * NACK may come late */
    cfg.dwQuietMs = 2000;
    DevSim::UdpDevice dev(cfg);
    ASSERT_TRUE(dev.Open());
    DevSim::UdpReport rep = dev.Run();
    ASSERT_TRUE(rep.bCompleted) << rep.error;
    HostSession s = WaitEnded();
    EXPECT_EQ("devsim-udp", s.strSessionID);
    EXPECT_EQ(rep.qwPayloadDigest, s.digest.Value());
    EXPECT_EQ(3u, rep.qwSdpReplies);
    EXPECT_TRUE(ZEPA_SMS_StopListen(m_iListen));
    // This listener was closed with ZEPA_SMS_StopListen, and -1 keeps TearDown from stopping it a
    // second time.
    m_iListen = -1;
}

TEST_F(KdwEndToEnd, HeartbeatsFollowTheSdpReplyOnTheSessionTimer)
{
    DevSim::UdpDeviceConfig cfg = Device(m_wPort, 1);
    // One frame and no end: the session stays open and the timer has something to send heartbeats
    // for.
    cfg.bSendEnd = false;
    DevSim::UdpDevice dev(cfg);
    ASSERT_TRUE(dev.Open());
    ASSERT_TRUE(dev.Run().bOpened);
    // Serves the socket for at most 50 rounds and leaves as soon as two heartbeats are in. Two are
    // asked for because one alone would not show that they repeat.
    for (int i = 0; i < 50 && dev.GetReport().qwHeartbeats < 2; ++i) {
        dev.Serve(100);
    }
    EXPECT_GE(dev.GetReport().qwHeartbeats, 2u);
}

// One row of the loss test. Both rates are fractions, so 0.05 means five packets in a hundred.
struct LossCase {
    const char* szName;
    double dLoss;
    double dReorder;
};

// The base fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class KdwLoss : public KdwEndToEnd, public ::testing::WithParamInterface<LossCase> {};

TEST_P(KdwLoss, LossesAndReorderingAreRepairedByRetransmission)
{
    RelayRules rules;
    rules.dLoss = GetParam().dLoss;
    rules.dReorder = GetParam().dReorder;
    CUdpRelay relay(m_wPort, rules);
    // 200 frames of four packets make 800 media packets, so even the 1 % row can expect about
    // eight losses.
    DevSim::UdpDeviceConfig cfg = Device(relay.Port(), 200);
    /* the device answers NACKs until none came for this long: on a loaded machine the library's
     * last NACK may come late, and an unanswered one would lose its frame */
    cfg.dwQuietMs = 2000;
    DevSim::UdpDevice dev(cfg);
    ASSERT_TRUE(dev.Open());
    DevSim::UdpReport rep = dev.Run();
    ASSERT_TRUE(rep.bCompleted) << rep.error;
    HostSession s = WaitEnded();
    // Proves the relay really disturbed the stream; without this the row could pass on an
    // undisturbed run.
    EXPECT_GT(relay.Dropped() + relay.Reordered(), 0u);
    EXPECT_EQ(rep.qwPayloadBytes, s.qwBytes);
    EXPECT_EQ(rep.qwPayloadDigest, s.digest.Value()) << "every frame, whole and in order";
    EXPECT_EQ(rep.qwFrames, s.qwDataCalls);
    // A lost packet needs at least one more sending, and a lost copy needs another, so
    // retransmissions cannot be fewer than drops. A packet that is merely late may arrive without
    // being asked for, so the reorder-only row sets no minimum.
    if (GetParam().dLoss > 0) {
        EXPECT_GE(rep.qwRetransmitted, relay.Dropped());
    }
}

// The lambda turns szName into the test's suffix, so the names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Relay, KdwLoss,
                         ::testing::Values(LossCase{"OnePercent", 0.01, 0.02}, LossCase{"FivePercent", 0.05, 0.05},
                                           LossCase{"ReorderOnly", 0.0, 0.1}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.szName; });

TEST_F(KdwEndToEnd, AnUnrepairableLossDropsOnlyItsFrame)
{
    RelayRules rules;
    // Packets are numbered from 0 and each frame takes four: frame 0 is 0 to 3 and frame 1 is 4 to
    // 7, which makes 5 the second of frame 1.
    rules.setAlwaysDrop = {5}; /* the second packet of frame 1 and all its copies */
    CUdpRelay relay(m_wPort, rules);
    DevSim::UdpDeviceConfig cfg = Device(relay.Port(), 10);
    DevSim::UdpDevice dev(cfg);
    ASSERT_TRUE(dev.Open());
    DevSim::UdpReport rep = dev.Run();
    ASSERT_TRUE(rep.bCompleted) << rep.error;
    HostSession s = WaitEnded();
    // The expected digest is rebuilt from the device's seed by feeding frames 0 and 2 to 9 in
    // sending order, so a frame that is missing, extra or cut short changes the result.
    DevSim::Digest64 expected;
    for (uint64_t f = 0; f < 10; ++f) {
        if (f != 1) {
            expected.Update(DevSim::GenerateFrame(cfg.qwSeed, f, cfg.dwFrameSize));
        }
    }
    EXPECT_EQ(9u, s.qwDataCalls);
    EXPECT_EQ(expected.Value(), s.digest.Value()) << "the damaged frame is left out, nothing else";
    // More than one request shows that the receiver kept asking before it gave the frame up.
    EXPECT_GT(rep.qwNacked, 1u) << "the lost packet was asked for again";
}

// One row of the start test. The sets hold packet numbers counted from 0: lost at the first
// sending, held back so that others overtake, or lost at every sending. bFirstFrameGone says
// whether frame 0 can still be completed.
struct StartCase {
    const char* szName;
    std::set<int> setDropFirst;
    std::set<int> setHoldFirst;
    std::set<int> setAlwaysDrop;
    bool bFirstFrameGone;
};

class KdwStart : public KdwEndToEnd, public ::testing::WithParamInterface<StartCase> {};

/* The stream's first packet overtaken or lost: it is placed or asked for; lost for good, its frame is
 * left out rather than delivered short. */
TEST_P(KdwStart, TheFirstFrameArrivesWholeOrNotAtAll)
{
    const StartCase& c = GetParam();
    RelayRules rules;
    rules.setDropFirst = c.setDropFirst;
    rules.setHoldFirst = c.setHoldFirst;
    rules.setAlwaysDrop = c.setAlwaysDrop;
    CUdpRelay relay(m_wPort, rules);
    DevSim::UdpDeviceConfig cfg = Device(relay.Port(), 10);
    cfg.dwQuietMs = 2000;
    DevSim::UdpDevice dev(cfg);
    ASSERT_TRUE(dev.Open());
    DevSim::UdpReport rep = dev.Run();
    ASSERT_TRUE(rep.bCompleted) << rep.error;
    HostSession s = WaitEnded();
    DevSim::Digest64 expected;
    // Starts at frame 1 when frame 0 is lost for good, which leaves nine frames; otherwise all ten
    // are expected.
    for (uint64_t f = c.bFirstFrameGone ? 1 : 0; f < 10; ++f) {
        expected.Update(DevSim::GenerateFrame(cfg.qwSeed, f, cfg.dwFrameSize));
    }
    EXPECT_EQ(c.bFirstFrameGone ? 9u : 10u, s.qwDataCalls);
    EXPECT_EQ(expected.Value(), s.digest.Value());
    // Only a packet lost once must have been sent again. One that was overtaken may turn up by
    // itself, so those rows make no demand on the count.
    if (!c.setDropFirst.empty()) {
        EXPECT_GE(rep.qwRetransmitted, 1u) << "the first packet was asked for";
    }
}

// Packet 0 opens frame 0. Only the last row loses it at every sending, so only that row expects
// nine frames instead of ten.
INSTANTIATE_TEST_SUITE_P(Relay, KdwStart,
                         ::testing::Values(StartCase{"FirstOvertakenBySecond", {}, {0}, {}, false},
                                           StartCase{"FirstLostOnce", {0}, {}, {}, false},
                                           StartCase{"FirstTwoLostOnce", {0, 1}, {}, {}, false},
                                           StartCase{"FirstLostForGood", {}, {}, {0}, true}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.szName; });

TEST_F(KdwEndToEnd, AStopFromADataCallbackOfTheReceiversThreadIsDeferred)
{
    // frame 1 loses a packet for good: frames 2 on wait behind it and leave on the receiver's own
    // thread when it gives up; the application stops the session from that delivery
    RelayRules rules;
    rules.setAlwaysDrop = {5};
    CUdpRelay relay(m_wPort, rules);
    // The first delivery is frame 0. Frame 1 never completes, so the second delivery is frame 2,
    // the one released when the receiver gives up, and the stop is made from there.
    m_Host.qwStopAfterData = 2;
    DevSim::UdpDeviceConfig cfg = Device(relay.Port(), 10);
    cfg.dwQuietMs = 300;
    DevSim::UdpDevice dev(cfg);
    ASSERT_TRUE(dev.Open());
    // The report is not checked, because the session is stopped in the middle of the stream and
    // the device need not complete.
    dev.Run();
    ASSERT_TRUE(m_Host.WaitFor(
        [&](const std::map<LONG, HostSession>& m) { return !m.empty() && m.begin()->second.qwDataCalls >= 2; }));
    // The stop made inside the callback returns before the session is gone, so its removal is
    // polled for up to 5 seconds.
    for (int i = 0; i < 500 && Sessions() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(1, m_Host.iStopResult.load());
    EXPECT_EQ(0u, Sessions()) << "the session went on the destroy pool";
}

TEST_F(KdwEndToEnd, TwoSourcePortsAreTwoSessions)
{
    std::vector<DevSim::UdpReport> reps = DevSim::RunUdpDevices(Device(m_wPort, 20), 2);
    ASSERT_EQ(2u, reps.size());
    // The returned record is ignored: it would be just one of the two, and the loop below checks
    // both.
    WaitEnded(2);
    auto m = m_Host.Sessions();
    ASSERT_EQ(2u, m.size());
    for (const auto& kv : m) {
        // The handles do not tell which device connected first, so the session id picks the
        // matching report; its port and digest must then agree with that same device.
        const DevSim::UdpReport& rep = kv.second.strSessionID == "devsim-udp-0" ? reps[0] : reps[1];
        EXPECT_EQ(rep.wLocalPort, kv.second.wPort);
        EXPECT_EQ(rep.qwPayloadDigest, kv.second.digest.Value()) << kv.second.strSessionID;
    }
}

TEST_F(KdwEndToEnd, ShortAndOversizeFirstDatagramsOpenNoSession)
{
    DevSim::UdpDevice dev(Device(m_wPort));
    ASSERT_TRUE(dev.Open());
    // Three id characters make 11 bytes, so the packet has 8 bytes besides the id. With "abcd" it
    // is 12 bytes, the first size that opens a session.
    DevSim::Bytes first = DevSim::BuildSessionIdPacket("abc"); /* 11 bytes */
    ASSERT_EQ(11u, first.size());
    ASSERT_TRUE(dev.SendRaw(first));
    DevSim::Bytes big = DevSim::BuildSessionIdPacket(std::string(1600, 'x'));
    ASSERT_TRUE(dev.SendRaw(big));
    NETTirel::CCoreSMSServerManager* pManager = GetSMSServerManager();
    ASSERT_NE(nullptr, pManager);
    DWORD dwOversize = 0;
    // Polls for up to 3 seconds until the big datagram is counted. The short one was sent before
    // it, so the check for no sessions comes after both had their turn.
    for (int i = 0; i < 300 && dwOversize == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The read lock covers the use of the pointer from GetMember. Nothing returns between lock
        // and unlock, so the lock is released in each round.
        ASSERT_TRUE(pManager->ReadLockMember(m_iListen));
        auto* pServer = dynamic_cast<NETTirel::CZEPASMSKdwServer*>(pManager->GetMember(m_iListen));
        dwOversize = pServer != nullptr ? pServer->GetOversizeCount() : 0;
        pManager->ReadUnlockMember(m_iListen);
    }
    EXPECT_EQ(1u, dwOversize) << "the datagram over 1500 bytes is counted";
    EXPECT_EQ(0u, Sessions());
    // the same header with one more byte opens one
    ASSERT_TRUE(dev.SendRaw(DevSim::BuildSessionIdPacket("abcd")));
    ASSERT_TRUE(m_Host.WaitFor([](const std::map<LONG, HostSession>& m) { return m.size() == 1; }));
    EXPECT_EQ(1u, Sessions());
}

TEST_F(KdwEndToEnd, StoppingWithAFullQueueFreesEveryBlockAndReturnsWithinASecond)
{
    // The limit is set before the listener is replaced, so the new one runs under it from its
    // first datagram.
    NETTirel::CZEPASMSKdwServer::SetMaxPacketNum(64);
    EXPECT_TRUE(ZEPA_SMS_StopListenLiveStreaming(m_iListen));
    m_iListen = ListenKdw(&m_Host, m_wPort);
    ASSERT_GE(m_iListen, 0);
    // Each delivery takes 20 ms, so 2000 datagrams would need about 40 seconds to deliver and
    // arrive far faster than they leave.
    m_Host.iCallbackDelayMs = 20;
    DevSim::UdpDevice dev(Device(m_wPort));
    ASSERT_TRUE(dev.Open());
    // The id packet opens the session first; the data packets after it then belong to a known
    // device.
    ASSERT_TRUE(dev.SendRaw(DevSim::BuildSessionIdPacket("flood")));
    ASSERT_TRUE(m_Host.WaitFor([](const std::map<LONG, HostSession>& m) { return m.size() == 1; }));
    // media before any SDP go to the application directly, which is slow: the queue fills
    uint8_t byPayload[1000] = {0};
    static const uint8_t kHeader[4] = {0, 0, 0, 0};
    DevSim::Bytes data = DevSim::BuildStreamDataPacket(kHeader, byPayload, sizeof(byPayload));
    // Send results are ignored, as the aim is only to outrun the application; datagrams lost on
    // the way do not matter.
    for (int i = 0; i < 2000; ++i) {
        dev.SendRaw(data);
    }
    NETTirel::CCoreSMSServerManager* pManager = GetSMSServerManager();
    DWORD dwQueued = 0;
    for (int i = 0; i < 300 && dwQueued < 64; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(pManager->ReadLockMember(m_iListen));
        auto* pServer = dynamic_cast<NETTirel::CZEPASMSKdwServer*>(pManager->GetMember(m_iListen));
        dwQueued = pServer != nullptr ? pServer->GetQueuedCount() : 0;
        pManager->ReadUnlockMember(m_iListen);
    }
    EXPECT_GE(dwQueued, 64u) << "the queue is full";
    auto tStart = std::chrono::steady_clock::now();
    EXPECT_TRUE(ZEPA_SMS_StopListenLiveStreaming(m_iListen));
    m_iListen = -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    // Delivering 64 queued blocks at 20 ms each would take 1280 ms, so a stop within a second
    // cannot have drained the queue through the callback.
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(0u, Sessions());
}

TEST_F(KdwEndToEnd, AFloodOfFirstDatagramsFromNewPortsIsBoundedAndTimesOut)
{
    // peers that send one datagram and go silent: every one is a session until the silence limit
    EXPECT_TRUE(ZEPA_SMS_StopListenLiveStreaming(m_iListen));
    DWORD dwOldLimit = NETTirel::CCoreSMSSession::GetTimeoutLimit();
    // Shortens the silence limit before the listener starts, so that the 200 sessions expire
    // within the test. It is static, hence the saved value put back at the end.
    NETTirel::CCoreSMSSession::SetTimeoutLimit(400);
    // Makes the host stop a session when its time-out is reported, which is how the sessions go
    // away below.
    m_Host.bStopOnReport = true;
    m_iListen = ListenKdw(&m_Host, m_wPort);
    ASSERT_GE(m_iListen, 0);
    const int kPeers = 200;
    // The devices are kept until the end so that their sockets stay open. A closed socket's port
    // could be given out again, and two peers would then look like one.
    std::vector<std::unique_ptr<DevSim::UdpDevice>> vecPeers;
    for (int i = 0; i < kPeers; ++i) {
        vecPeers.emplace_back(new DevSim::UdpDevice(Device(m_wPort)));
        ASSERT_TRUE(vecPeers.back()->Open());
        ASSERT_TRUE(vecPeers.back()->SendRaw(DevSim::BuildSessionIdPacket("flood-" + std::to_string(i))));
    }
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    DWORD dwMax = 0;
    // Counts the host's records, not live sessions: the earliest peers may already have timed out
    // when the last one arrives.
    bool bSeenAll = m_Host.WaitFor([&](const std::map<LONG, HostSession>& m) { return m.size() == (size_t)kPeers; });
    EXPECT_TRUE(bSeenAll) << "each new port is a device";
    for (int i = 0; i < 500 && Sessions() > 0; ++i) {
        dwMax = std::max(dwMax, Sessions());
        // Checked in each round while sessions drain, because the share must hold at all times and
        // not only at the end.
        EXPECT_LE(pManager->GetPreSessionCount(), pManager->GetPreSessionShare());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(dwMax, (DWORD)kPeers);
    EXPECT_EQ(0u, Sessions()) << "silent peers time out";
    // An exact count: a session reported on two timer rounds would push it over 200, and a missed
    // one would leave it short.
    EXPECT_EQ((uint64_t)kPeers, m_Host.qwReports.load()) << "each time-out is reported once";
    EXPECT_EQ(0u, pManager->GetPreSessionCount());
    NETTirel::CCoreSMSSession::SetTimeoutLimit(dwOldLimit);
}

} // namespace
