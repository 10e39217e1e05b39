// Simulated devices on 127.0.0.1 stream to a host that uses only the exported functions: live,
// record and voice, on single-kind and general listeners, in both exception modes. What the host
// receives is compared with what each device reports it sent (digests of the head and of the
// content); voice the host sends must reach the device with its descriptors and sequence.
#include "EndToEndHost.h"
#include "PlainDevice.h"

#include "CoreSMSSession.h"
#include "CoreSessionManager.h"

#include <gtest/gtest.h>

#include <poll.h>

using namespace e2e;

namespace {

// Gives each test the same starting device: 40 frames of size 5000, a 5000 ms wait for the server
// to close and a 15000 ms limit on the whole run. The payload form is left at the simulator's
// default, which the tests below compare as RTP, so a test that wants raw data has to set it.
DevSim::DeviceConfig DeviceFor(WORD wPort, DevSim::Kind kind, const std::string& strId)
{
    DevSim::DeviceConfig c;
    c.wPort = wPort;
    c.kind = kind;
    c.sessionId = strId;
    c.qwFrameCount = 40;
    c.dwFrameSize = 5000;
    c.dwCloseWaitMs = 5000;
    c.dwTimeLimitMs = 15000;
    return c;
}

// Keeps a list of the listeners a test opens and the timing values it may change, so that one test
// leaves nothing behind for the next. GoogleTest builds a new fixture object for each test, so the
// host's sessions and counters start afresh as well.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The time-out limit and the timer cycle are static and outlive a test. They are read
        // before the test body can shorten them, and TearDown puts them back.
        m_dwOldTimeout = NETTirel::CCoreSMSSession::GetTimeoutLimit();
        m_dwOldCycle = NETTirel::CCoreSessionManager::GetTimerCycle();
        ASSERT_TRUE(ZEPA_SMS_Init());
    }
    void TearDown() override
    {
        // Sessions are stopped first, then the listeners, then the library. Most tests have
        // already called StopAll by now, so it has to bear a second call.
        m_host.StopAll();
        for (auto& l : m_listens) {
            EXPECT_TRUE(m_host.StopListen(l.first, l.second));
        }
        EXPECT_TRUE(ZEPA_SMS_Fini());
        NETTirel::CCoreSMSSession::SetTimeoutLimit(m_dwOldTimeout);
        NETTirel::CCoreSessionManager::SetTimerCycle(m_dwOldCycle);
    }
    // Opens a listener on a free port and records its handle with its kind, because StopListen
    // needs both. A failure is reported with EXPECT, since ASSERT cannot be used in a function
    // that returns a value. The caller therefore gets a port even when the listen failed.
    WORD Listen(ListenKind kind, const ListenAnswer& answer = ListenAnswer())
    {
        WORD wPort = FreePort();
        LONG iHandle = m_host.Listen(kind, wPort, answer);
        EXPECT_GE(iHandle, 0) << "error " << ZEPA_SMS_GetLastError();
        m_listens.emplace_back(iHandle, kind);
        return wPort;
    }

    CHost m_host{LinkedApi()};
    std::vector<std::pair<LONG, ListenKind>> m_listens;
    DWORD m_dwOldTimeout = 0;
    DWORD m_dwOldCycle = 0;
};

/* The device's run ended because the server closed the link (orderly or with a reset). */
bool ServerClosed(const DevSim::Report& r)
{
    // A reset shows up only in the error text, so the text is matched too. Comparing the position
    // with 0 accepts the phrase at the very start and not somewhere inside another message.
    return r.bPeerClosed || r.error.find("the server closed the connection") == 0;
}

/* Head, content and frames as the device sent them. */
void ExpectSameStream(const HostSession& s, const DevSim::Report& r, bool bRtp)
{
    EXPECT_EQ(s.qwHeads, 1u) << s.strSessionId;
    EXPECT_EQ(s.headDigest.Value(), r.qwHeadDigest) << s.strSessionId;
    EXPECT_EQ(s.qwDataBytes, r.qwPayloadBytes) << s.strSessionId;
    EXPECT_EQ(s.dataDigest.Value(), r.qwPayloadDigest) << s.strSessionId;
    // An RTP frame has to arrive whole in a single data call, so calls and frames are both
    // compared with the device's frame count. Raw content may be cut into calls in another way, so
    // only its total size and digest count.
    if (bRtp) {
        EXPECT_EQ(s.qwRtpFrames, r.qwFrames) << s.strSessionId;
        EXPECT_EQ(s.qwDataCalls, r.qwFrames) << s.strSessionId;
    } else {
        EXPECT_EQ(s.qwRtpFrames, 0u) << s.strSessionId;
    }
    EXPECT_EQ(s.iAfterReport, 0) << s.strSessionId;
    EXPECT_EQ(s.iBadRecords, 0) << s.strSessionId;
}

// Follows the voice from the host to the device: the number of blocks on both sides, one digest
// over their content, then the header fields of each block. The ASSERT on the size guards the
// indexing in the loop. It leaves only this helper, and the calling test goes on.
void ExpectVoiceReached(const HostSession& s, const DevSim::Report& r, int iBlocks, uint8_t byChannel)
{
    EXPECT_EQ(s.qwVoiceSent, (uint64_t)iBlocks);
    EXPECT_EQ(r.qwVoiceBlocks, (uint64_t)iBlocks);
    EXPECT_EQ(r.qwVoiceDigest, s.voiceDigest.Value());
    ASSERT_EQ(r.voice.size(), (size_t)iBlocks);
    // The descriptors repeat in a cycle of three. Block 4, for example, has 4 % 3 = 1 and must
    // carry 0x4200, so twelve blocks go through the cycle four times and six blocks twice.
    static const uint16_t s_awDescriptor[3] = {0x4100, 0x4200, 0x4201};
    for (int i = 0; i < iBlocks; ++i) {
        // The sequence starts at 0 and rises by one per block, so a lost, doubled or reordered
        // block shows here even if the count is right.
        EXPECT_EQ(r.voice[i].wSeq, i);
        EXPECT_EQ(r.voice[i].wDescriptor, s_awDescriptor[i % 3]);
        EXPECT_EQ(r.voice[i].wPad, 0);
        EXPECT_EQ(r.voice[i].byChannel, byChannel);
    }
}

// ---- every kind, single-kind listeners, both exception modes ----

struct KindCase {
    // Used both as the suffix of the test's name and in the device's session ID, so it must be
    // unique and hold only characters that GoogleTest allows in a name.
    const char* szName;
    ListenKind listen;
    DevSim::Kind device;
    DevSim::Payload payload;
    BYTE byExceptionMode;
};

// Runs one test body over listener kind, payload form and exception mode. The expectations that
// differ between them are chosen inside the body from the parameter.
class KindTest : public EndToEndTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(KindTest, TheHostGetsTheHeadEveryByteAndTheEnd)
{
    const KindCase& c = GetParam();
    ASSERT_TRUE(m_host.SetExceptionMode(c.byExceptionMode));
    ListenAnswer answer;
    const int iVoice = 12;
    if (c.listen == ListenKind::Voice) {
        // The answer is handed over when the listener opens, so the number of voice blocks has to
        // be set before Listen is called.
        answer.iVoiceBlocks = iVoice;
    }
    WORD wPort = Listen(c.listen, answer);
    DevSim::DeviceConfig cfg = DeviceFor(wPort, c.device, std::string("dev-") + c.szName);
    cfg.payload = c.payload;
    if (c.device == DevSim::Kind::Voice) {
        /* a talking device: time for the host's voice to come back */
        cfg.qwFrameCount = 50;
        // With the 50 frames set above, 100 frames a second keep the device talking for about 500
        // ms.
        cfg.dwFrameSize = 320;
        cfg.fps = 100;
        cfg.wAudioType = 7;
    }
    DevSim::Device device(cfg);
    ASSERT_TRUE(device.Start());
    // The order matters. Waiting for the report first lets the whole stream arrive, and stopping
    // the sessions before Join gives the device the server's close that ServerClosed checks for
    // below.
    ASSERT_TRUE(m_host.WaitReports(1));
    m_host.StopAll();
    DevSim::Report r = device.Join();
    EXPECT_TRUE(r.bCompleted) << r.error;
    EXPECT_TRUE(ServerClosed(r)) << r.error;

    std::vector<HostSession> sessions = m_host.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const HostSession& s = sessions[0];
    EXPECT_EQ(s.strSessionId, cfg.sessionId);
    EXPECT_EQ(s.strIP, "127.0.0.1");
    // The device's own port is picked by the system, so all that can be said of it is that it is
    // not 0.
    EXPECT_NE(s.wPort, 0);
    EXPECT_EQ(s.byEncryptWay, ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE);
    // the end is reported; the link's close behind it may be reported after it
    EXPECT_EQ(s.iTimeouts, 0);
    if (c.device == DevSim::Kind::Voice) {
        // A voice head is compared byte by byte: 128 bytes, all zero but for the audio type at the
        // front. Type 7 gives 07 00 and then zeros.
        Bytes want(128, 0);
        want[0] = 7;
        EXPECT_EQ(s.firstHead, want);
        EXPECT_EQ(s.qwDataBytes, r.qwPayloadBytes);
        EXPECT_EQ(s.dataDigest.Value(), r.qwPayloadDigest);
        ExpectVoiceReached(s, r, iVoice, 0x02);
    } else {
        ExpectSameStream(s, r, c.payload == DevSim::Payload::Rtp);
        if (c.listen == ListenKind::Live) {
            // Live sessions report packet type and format with the same number, 1 for RTP and 2
            // for raw.
            BYTE byType = c.payload == DevSim::Payload::Rtp ? 1 : 2;
            EXPECT_EQ(s.byPacketType, byType);
            EXPECT_EQ(s.byFormat, byType);
        }
    }
    // In this mode the end comes through the data callback exactly once. The link's close may add
    // one exception there, depending on timing, and the separate exception callback must stay
    // unused.
    if (c.byExceptionMode == ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_DATA_CB) {
        EXPECT_EQ(s.iEnds, 1);
        EXPECT_LE(s.iExceptions, 1);
        EXPECT_TRUE(m_host.ExceptionReports().empty());
    } else {
        std::vector<CHost::ExceptionReport> reports = m_host.ExceptionReports();
        // Either the end alone or the end and the link's close, so one or two reports are right.
        // The lower bound is needed because the loop below would check nothing on an empty list.
        ASSERT_GE(reports.size(), 1u);
        ASSERT_LE(reports.size(), 2u);
        for (const CHost::ExceptionReport& e : reports) {
            EXPECT_EQ(e.dwModuleType, s.byWayType);
            EXPECT_EQ(e.iHandle, s.iHandle);
            EXPECT_EQ(e.byWayType, s.byWayType);
            EXPECT_TRUE(e.bUserIsSession);
        }
        // The end went to the exception callback, so it must not be reported a second time through
        // the data callback.
        EXPECT_EQ(s.iEnds, 0);
    }
}

// The last value of each case is the exception mode, 0 for the data callback and 1 for the
// exception callback. Mode 1 is run with live RTP, record raw and voice, which takes in each kind
// and both payload forms without doubling the whole list.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KindTest,
    ::testing::Values(KindCase{"LiveRtp", ListenKind::Live, DevSim::Kind::Live, DevSim::Payload::Rtp, 0},
                      KindCase{"LiveRaw", ListenKind::Live, DevSim::Kind::Live, DevSim::Payload::Raw, 0},
                      KindCase{"RecordRtp", ListenKind::Record, DevSim::Kind::Record, DevSim::Payload::Rtp, 0},
                      KindCase{"RecordRaw", ListenKind::Record, DevSim::Kind::Record, DevSim::Payload::Raw, 0},
                      KindCase{"Voice", ListenKind::Voice, DevSim::Kind::Voice, DevSim::Payload::Raw, 0},
                      KindCase{"LiveRtpExceptionCB", ListenKind::Live, DevSim::Kind::Live, DevSim::Payload::Rtp, 1},
                      KindCase{"RecordRawExceptionCB", ListenKind::Record, DevSim::Kind::Record, DevSim::Payload::Raw,
                               1},
                      KindCase{"VoiceExceptionCB", ListenKind::Voice, DevSim::Kind::Voice, DevSim::Payload::Raw, 1}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.szName); });

// ---- a general listener: the application picks the way per device ----

TEST_F(EndToEndTest, AGeneralListenerServesEachWayTheApplicationChooses)
{
    ListenAnswer answer;
    answer.iVoiceBlocks = 6;
    WORD wPort = Listen(ListenKind::General, answer);
    DevSim::DeviceConfig live = DeviceFor(wPort, DevSim::Kind::Live, "live-1");
    DevSim::DeviceConfig record = DeviceFor(wPort, DevSim::Kind::Record, "record-1");
    record.payload = DevSim::Payload::Raw;
    DevSim::DeviceConfig voice = DeviceFor(wPort, DevSim::Kind::Voice, "voice-1");
    voice.qwFrameCount = 40;
    voice.dwFrameSize = 160;
    voice.fps = 100;
    // Two different bytes, so that the byte order in the head can be seen. The low byte goes
    // first, and 0x0102 is expected as 02 01 below.
    voice.wAudioType = 0x0102;
    DevSim::Device dLive(live), dRecord(record), dVoice(voice);
    ASSERT_TRUE(dLive.Start() && dRecord.Start() && dVoice.Start());
    // All three reports are awaited before anything is stopped, since StopAll acts on every
    // session and would cut off a device that is still streaming.
    ASSERT_TRUE(m_host.WaitReports(3));
    m_host.StopAll();
    DevSim::Report rLive = dLive.Join(), rRecord = dRecord.Join(), rVoice = dVoice.Join();

    HostSession s;
    ASSERT_TRUE(m_host.Find("live-1", s));
    EXPECT_EQ(s.byWayType, 1);
    ExpectSameStream(s, rLive, true);
    EXPECT_EQ(s.byPacketType, 1);
    EXPECT_EQ(s.iEnds, 1);
    ASSERT_TRUE(m_host.Find("record-1", s));
    ExpectSameStream(s, rRecord, false);
    EXPECT_EQ(s.byPacketType, 0); // reported on live ways only
    EXPECT_EQ(s.iEnds, 1);
    ASSERT_TRUE(m_host.Find("voice-1", s));
    Bytes want(128, 0);
    want[0] = 0x02;
    want[1] = 0x01;
    EXPECT_EQ(s.firstHead, want);
    EXPECT_EQ(s.dataDigest.Value(), rVoice.qwPayloadDigest);
    ExpectVoiceReached(s, rVoice, 6, 0x02);
    EXPECT_EQ(s.iEnds, 1);
}

// Sixteen devices share one listener and one base configuration. Each is looked up by the session
// ID in its own report and compared by digest, so bytes that strayed from one stream into another
// would show up as a mismatch in both.
TEST_F(EndToEndTest, ManyDevicesAtOnceEachKeepTheirOwnStream)
{
    WORD wPort = Listen(ListenKind::Live);
    DevSim::RunnerConfig rc;
    rc.base = DeviceFor(wPort, DevSim::Kind::Live, "cam");
    rc.base.dwFrameSize = 9000;
    rc.iDevices = 16;
    /* generous: sixteen devices under a sanitizer on a loaded machine */
    rc.dwTimeLimitMs = 60000;
    DevSim::RunnerReport rr;
    // RunDevices gets its own thread because the test has to wait for the reports and stop the
    // sessions while the devices run. The thread writes rr by reference, so rr may be read only
    // after the join.
    std::thread runner([&] { rr = DevSim::RunDevices(rc); });
    // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, and
    // that ends the whole process.
    EXPECT_TRUE(m_host.WaitReports(16, 60000));
    m_host.StopAll();
    runner.join();
    ASSERT_TRUE(rr.bStarted) << rr.error;
    ASSERT_EQ(rr.devices.size(), 16u);
    for (const DevSim::Report& r : rr.devices) {
        HostSession s;
        ASSERT_TRUE(m_host.Find(r.sessionId, s)) << r.sessionId;
        EXPECT_TRUE(r.bCompleted) << r.sessionId << " " << r.error;
        ExpectSameStream(s, r, true);
    }
}

// ---- ends that are not the device's end command ----

/* A device that sends only its session ID and then nothing, on a plain socket. */
class CSilentDevice : public CPlainDevice {
public:
    // Identifies itself while it is being constructed, so a test that holds one has a link on
    // which nothing more will come unless the test sends it.
    CSilentDevice(WORD wPort, const std::string& strId) : CPlainDevice(wPort)
    {
        Send(DevSim::BuildSessionIdPacket(strId));
    }
};

class ReportModeTest : public EndToEndTest, public ::testing::WithParamInterface<BYTE> {};

// Puts two devices on one listener, one after the other. The reports add up over the test, so the
// first wait asks for one and the second for two.
TEST_P(ReportModeTest, SilenceIsATimeOutAndABrokenLinkAnException)
{
    // Both values are shortened before the listener opens, so that the silence is noticed well
    // within the wait of 5000 below.
    NETTirel::CCoreSMSSession::SetTimeoutLimit(300);
    NETTirel::CCoreSessionManager::SetTimerCycle(100);
    ASSERT_TRUE(m_host.SetExceptionMode(GetParam()));
    WORD wPort = Listen(ListenKind::Live);
    CSilentDevice silent(wPort, "quiet");
    ASSERT_TRUE(silent.Connected());
    ASSERT_TRUE(m_host.WaitReports(1, 5000));
    HostSession s;
    ASSERT_TRUE(m_host.Find("quiet", s));
    EXPECT_EQ(s.iTimeouts, 1);
    EXPECT_EQ(s.dwLastError, (DWORD)NET_LUM_NETWORK_RECV_TIMEOUT);

    // a device that goes away without its end: streamed, then closed
    DevSim::DeviceConfig cfg = DeviceFor(wPort, DevSim::Kind::Live, "gone");
    cfg.bSendEnd = false;
    // Kept below the time-out limit of 300 set above. The link must break before the quiet after
    // the last frame counts as silence, or the session would end as a time-out and not as an
    // exception.
    cfg.dwCloseWaitMs = 200;
    DevSim::Device device(cfg);
    // Run works on the test's own thread, so the device has finished and its report is complete
    // before the second wait begins.
    DevSim::Report r = device.Run();
    ASSERT_TRUE(m_host.WaitReports(2, 5000));
    ASSERT_TRUE(m_host.Find("gone", s));
    EXPECT_EQ(s.iExceptions, 1);
    EXPECT_EQ(s.iEnds + s.iTimeouts, 0);
    ExpectSameStream(s, r, true);
    if (GetParam() == ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_EXCEPTION_CB) {
        std::vector<CHost::ExceptionReport> reports = m_host.ExceptionReports();
        // One report for each device: in this mode the time-out and the broken link both go to the
        // exception callback.
        ASSERT_EQ(reports.size(), 2u);
        for (const CHost::ExceptionReport& e : reports) {
            EXPECT_EQ(e.dwModuleType, (DWORD)ENUM_ZEPA_SMS_MODULE_TYPE_LIVE_STREAMING);
            EXPECT_TRUE(e.bUserIsSession);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReportModeTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<BYTE>& info) {
                             return info.param == 0 ? "DataCallback" : "ExceptionCallback";
                         });

// ---- refusals ----

TEST_F(EndToEndTest, ARefusedLinkIsClosedQuietlyABadAnswerIsReported)
{
    ListenAnswer refuse;
    refuse.bAccept = FALSE;
    WORD wRefuse = Listen(ListenKind::Live, refuse);
    CSilentDevice refused(wRefuse, "unwanted");
    ASSERT_TRUE(refused.Connected());
    // A result of 0 or more is taken as closed within the time given, whichever way the close
    // came.
    EXPECT_GE(refused.WaitClosed(3000), 0) << "closed, orderly or with a reset";
    // The application was asked once and said no, so there is a call but no session to go with it.
    EXPECT_EQ(m_host.NewLinkCalls(), 1);
    EXPECT_TRUE(m_host.Sessions().empty());

    // accepted with a mode live links do not have: the application holds the handle and hears
    ListenAnswer badMode;
    badMode.byMode = 2;
    WORD wBadMode = Listen(ListenKind::Live, badMode);
    CSilentDevice accepted(wBadMode, "bad-mode");
    ASSERT_TRUE(m_host.WaitReports(1));
    HostSession s;
    ASSERT_TRUE(m_host.Find("bad-mode", s));
    EXPECT_EQ(s.iExceptions, 1);
    EXPECT_EQ(s.qwHeads + s.qwDataCalls, 0u);
    // The application still holds this session after the exception, so it is stopped before the
    // device is expected to see the close.
    m_host.StopAll();
    EXPECT_GE(accepted.WaitClosed(3000), 0) << "closed, orderly or with a reset";
}

TEST_F(EndToEndTest, AnEncryptedDeviceIsNeverStreamedInTheClear)
{
    ListenAnswer answer;
    Bytes pub;
    // Only the private key is used, as the listener's answer. The device never encrypts anything
    // here, so the public half goes nowhere.
    ASSERT_TRUE(DevSim::GenerateServerKey(DevSim::kEncryptWayP256, answer.privateKey, pub));
    WORD wSingle = Listen(ListenKind::Live, answer);
    WORD wGeneral = Listen(ListenKind::General, answer);
    // a device on the ChaCha20 way that (wrongly) sends plain data without a key header
    std::vector<std::unique_ptr<DevSim::Device>> devices;
    for (WORD wPort : {wSingle, wGeneral}) {
        DevSim::DeviceConfig cfg = DeviceFor(wPort, DevSim::Kind::Live, wPort == wSingle ? "live-enc-a" : "live-enc-b");
        // This value makes the device ask for the encrypted way, which the sessions report below
        // as ChaCha20. No encryption is set up in the device itself, so its payload goes out
        // plain.
        cfg.byChannel = 0x10;
        cfg.dwCloseWaitMs = 5000;
        devices.push_back(std::make_unique<DevSim::Device>(cfg));
        ASSERT_TRUE(devices.back()->Start());
    }
    // both links are accepted on the way; their data, never keyed, is refused and reported once
    ASSERT_TRUE(m_host.WaitReports(2, 5000));
    EXPECT_EQ(m_host.NewLinkCalls(), 2);
    m_host.StopAll();
    for (auto& pDevice : devices) {
        DevSim::Report r = pDevice->Join();
        EXPECT_TRUE(ServerClosed(r)) << r.error;
    }
    for (const char* szId : {"live-enc-a", "live-enc-b"}) {
        HostSession s;
        ASSERT_TRUE(m_host.Find(szId, s));
        EXPECT_EQ(s.byEncryptWay, ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20) << szId;
        EXPECT_EQ(s.qwDataCalls, 0u) << szId;
        EXPECT_EQ(s.iExceptions, 1) << szId;
    }
}

TEST_F(EndToEndTest, VoiceModesDecideWhatFlowsWhichWay)
{
    ListenAnswer listen;
    listen.byMode = ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICELISTEN;
    // The host still tries to send two blocks in listen-only mode. Each try must be refused, which
    // is why exactly two order errors are expected below and none of the voice reaches the device.
    listen.iVoiceBlocks = 2;
    WORD wListen = Listen(ListenKind::Voice, listen);
    DevSim::DeviceConfig cfg = DeviceFor(wListen, DevSim::Kind::Voice, "listen-only");
    cfg.qwFrameCount = 20;
    cfg.dwFrameSize = 160;
    cfg.fps = 100;
    DevSim::Device device(cfg);
    ASSERT_TRUE(device.Start());
    ASSERT_TRUE(m_host.WaitReports(1));
    m_host.StopAll();
    DevSim::Report r = device.Join();
    HostSession s;
    ASSERT_TRUE(m_host.Find("listen-only", s));
    EXPECT_EQ(s.qwHeads, 1u);
    EXPECT_EQ(s.dataDigest.Value(), r.qwPayloadDigest);
    EXPECT_EQ(s.qwVoiceSent, 0u);
    EXPECT_EQ(m_host.VoiceFailures(), (std::vector<DWORD>{NET_LUM_ORDER_ERROR, NET_LUM_ORDER_ERROR}));
    EXPECT_EQ(r.qwVoiceBlocks, 0u);
}

// The reverse of the listen-only case: the device's talk must not reach the application, while the
// host's blocks must reach the device.
TEST_F(EndToEndTest, BroadcastVoiceSendsButDeliversNothing)
{
    WORD wPort = FreePort();
    ListenAnswer broadcast;
    broadcast.byMode = ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICEBROADCAST;
    LONG iListen = m_host.Listen(ListenKind::Voice, wPort, broadcast);
    ASSERT_GE(iListen, 0);
    // This listener is opened without the fixture's Listen, so it has to be added by hand for
    // TearDown to close it.
    m_listens.emplace_back(iListen, ListenKind::Voice);
    DevSim::DeviceConfig cfg = DeviceFor(wPort, DevSim::Kind::Voice, "broadcast");
    cfg.qwFrameCount = 30;
    cfg.dwFrameSize = 160;
    cfg.fps = 100;
    DevSim::Device device(cfg);
    ASSERT_TRUE(device.Start());
    // Waits for the session and not for a report, because its handle is needed for sending while
    // the device is still connected.
    ASSERT_TRUE(m_host.WaitSessions(1));
    HostSession s;
    ASSERT_TRUE(m_host.Find("broadcast", s));
    // no head arrives to start the host's voice: send from here, as soon as the new link is done
    std::vector<Bytes> blocks;
    for (int i = 0; i < 4; ++i) {
        // The blocks are kept after sending, because the digest over all of them is worked out at
        // the end.
        blocks.push_back(DevSim::GenerateFrame(3, (uint64_t)i, 200));
        ZEPA_SMS_VOICE_DATA v;
        memset(&v, 0, sizeof(v));
        v.pData = blocks.back().data();
        v.dwDataLen = 200;
        v.wCommand = 1;
        LONG iSent = ZEPA_SMS_SendVoiceData(s.iHandle, &v);
        // Only the first block is retried, since sending is refused with an order error until the
        // link is ready. 200 tries 5 ms apart allow about one second. Once a block has gone
        // through, the later ones must succeed at the first try.
        for (int iTry = 0; i == 0 && iSent < 0 && iTry < 200; ++iTry) {
            EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_ORDER_ERROR);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            iSent = ZEPA_SMS_SendVoiceData(s.iHandle, &v);
        }
        EXPECT_EQ(iSent, 200);
    }
    ASSERT_TRUE(m_host.WaitReports(1));
    m_host.StopAll();
    DevSim::Report r = device.Join();
    // Find filled s before any voice was sent, so the session is fetched again to see its final
    // counts.
    ASSERT_TRUE(m_host.Find("broadcast", s));
    EXPECT_EQ(s.qwHeads, 0u);
    EXPECT_EQ(s.qwDataCalls, 0u);
    EXPECT_EQ(s.iEnds, 1);
    ASSERT_EQ(r.qwVoiceBlocks, 4u);
    // One running digest over the four blocks in sending order, 800 bytes in all, so it matches
    // the device's only if the order was kept.
    DevSim::Digest64 d;
    for (const Bytes& b : blocks) {
        d.Update(b);
    }
    EXPECT_EQ(r.qwVoiceDigest, d.Value());
    for (int i = 0; i < 4; ++i) {
        // All four blocks were sent with command 1, so they share one descriptor and do not go
        // through the cycle of three.
        EXPECT_EQ(r.voice[i].wDescriptor, 0x4200);
        EXPECT_EQ(r.voice[i].wSeq, i);
    }
}

// A session ID in the middle of a stream breaks the session. The data sent before it must still be
// delivered, and the new ID must not lead to a second new-link call.
TEST_F(EndToEndTest, ASecondSessionIdEndsTheSessionWithoutAskingAgain)
{
    WORD wPort = Listen(ListenKind::Record);
    CSilentDevice device(wPort, "twice");
    // The session must exist before data follows, so that the 900 bytes are sure to belong to an
    // accepted link.
    ASSERT_TRUE(m_host.WaitSessions(1));
    const Bytes payload = DevSim::GenerateFrame(1, 0, 900);
    ASSERT_TRUE(device.Send(DevSim::BuildStreamDataPacket(nullptr, payload.data(), payload.size())));
    ASSERT_TRUE(device.Send(DevSim::BuildSessionIdPacket("twice-again")));
    ASSERT_TRUE(m_host.WaitReports(1));
    HostSession s;
    ASSERT_TRUE(m_host.Find("twice", s));
    EXPECT_EQ(s.iExceptions, 1);
    EXPECT_EQ(s.qwDataBytes, payload.size());
    EXPECT_EQ(m_host.NewLinkCalls(), 1);
}

} // namespace
