// Simulated devices on the encrypted ways (0: P-256 and ChaCha20, 3: SM2 and SM4-OFB) stream to a host
// that uses only the exported functions. The host must get the plaintext byte for byte (whole RTP
// frames gathered after decryption), the device must open the voice the host sends, and a key header
// with a wrong digest or a packet of another way must end the session with exactly one exception.
// The rows run over each transport of the table (TCP here; a TLS row adds one line).
#include "EndToEndHost.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

/* How a device reaches the listener. */
struct Transport {
    const char* szName;
};
const Transport kTransports[] = {{"tcp"}};

struct WayCase {
    const char* szName;
    int iWay;
    ListenKind listen;
    DevSim::Kind device;
    const char* szIdPrefix; /* general listeners choose the way by the session ID */
};

const WayCase kWayCases[] = {
    {"P256LiveSingle", DevSim::kEncryptWayP256, ListenKind::Live, DevSim::Kind::Live, "live"},
    {"P256RecordSingle", DevSim::kEncryptWayP256, ListenKind::Record, DevSim::Kind::Record, "record"},
    {"P256LiveGeneral", DevSim::kEncryptWayP256, ListenKind::General, DevSim::Kind::Live, "live"},
    {"P256RecordGeneral", DevSim::kEncryptWayP256, ListenKind::General, DevSim::Kind::Record, "record"},
    {"Sm2LiveSingle", DevSim::kEncryptWaySm2, ListenKind::Live, DevSim::Kind::Live, "live"},
    {"Sm2RecordSingle", DevSim::kEncryptWaySm2, ListenKind::Record, DevSim::Kind::Record, "record"},
    {"Sm2LiveGeneral", DevSim::kEncryptWaySm2, ListenKind::General, DevSim::Kind::Live, "live"},
    {"Sm2RecordGeneral", DevSim::kEncryptWaySm2, ListenKind::General, DevSim::Kind::Record, "record"},
};

struct Row {
    Transport transport;
    WayCase way;
};

std::vector<Row> AllRows(const WayCase* pCases, size_t n)
{
    std::vector<Row> rows;
    for (const Transport& t : kTransports) {
        for (size_t i = 0; i < n; ++i) {
            rows.push_back({t, pCases[i]});
        }
    }
    return rows;
}

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    return std::string(info.param.transport.szName) + "_" + info.param.way.szName;
}

class EncryptedWayTest : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override { ASSERT_TRUE(ZEPA_SMS_Init()); }
    void TearDown() override
    {
        m_host.StopAll();
        for (auto& l : m_listens) {
            EXPECT_TRUE(m_host.StopListen(l.first, l.second));
        }
        EXPECT_TRUE(ZEPA_SMS_Fini());
    }
    /* A listener of the row's transport whose application answers with the way's private key. */
    WORD Listen(const Row& row, ListenKind kind, ListenAnswer answer)
    {
        EXPECT_TRUE(DevSim::GenerateServerKey(row.way.iWay, m_privateKey, m_publicPoint));
        answer.privateKey = m_privateKey;
        WORD wPort = FreePort();
        LONG iHandle = m_host.Listen(kind, wPort, answer);
        EXPECT_GE(iHandle, 0) << "error " << ZEPA_SMS_GetLastError();
        m_listens.emplace_back(iHandle, kind);
        return wPort;
    }
    DevSim::DeviceConfig Device(const Row& row, WORD wPort, DevSim::Kind kind, const std::string& strId)
    {
        DevSim::DeviceConfig c;
        c.wPort = wPort;
        c.kind = kind;
        c.sessionId = strId;
        c.qwFrameCount = 30;
        c.dwFrameSize = 5000;
        c.dwCloseWaitMs = 5000;
        c.dwTimeLimitMs = 15000;
        c.iEncryptWay = row.way.iWay;
        c.serverPublicKey = m_publicPoint;
        return c;
    }

    CHost m_host{LinkedApi()};
    std::vector<std::pair<LONG, ListenKind>> m_listens;
    Bytes m_privateKey;
    Bytes m_publicPoint;
};

class StreamTest : public EncryptedWayTest {};

TEST_P(StreamTest, TheHostGetsThePlaintextByteForByte)
{
    const Row& row = GetParam();
    WORD wPort = Listen(row, row.way.listen, ListenAnswer());
    DevSim::DeviceConfig cfg = Device(row, wPort, row.way.device, std::string(row.way.szIdPrefix) + "-enc");
    DevSim::Device device(cfg);
    ASSERT_TRUE(device.Start());
    ASSERT_TRUE(m_host.WaitReports(1));
    m_host.StopAll();
    DevSim::Report r = device.Join();
    EXPECT_TRUE(r.bCompleted) << r.error;
    std::vector<HostSession> sessions = m_host.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const HostSession& s = sessions[0];
    EXPECT_EQ(s.byEncryptWay, row.way.iWay);
    EXPECT_EQ(s.iEnds, 1);
    EXPECT_EQ(s.iExceptions, 0);
    EXPECT_EQ(s.headDigest.Value(), r.qwHeadDigest);
    EXPECT_EQ(s.qwDataBytes, r.qwPayloadBytes);
    EXPECT_EQ(s.dataDigest.Value(), r.qwPayloadDigest);
    /* RTP-107 pieces were decrypted first, then gathered into the device's whole frames */
    EXPECT_EQ(s.qwRtpFrames, r.qwFrames);
    EXPECT_EQ(s.qwRtpFrames, 30u);
    EXPECT_EQ(s.iBadRecords, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, StreamTest,
                         ::testing::ValuesIn(AllRows(kWayCases, sizeof(kWayCases) / sizeof(kWayCases[0]))), RowName);

/* ---- voice both ways ---- */

const WayCase kVoiceCases[] = {
    {"P256VoiceSingle", DevSim::kEncryptWayP256, ListenKind::Voice, DevSim::Kind::Voice, "voice"},
    {"P256VoiceGeneral", DevSim::kEncryptWayP256, ListenKind::General, DevSim::Kind::Voice, "voice"},
    {"Sm2VoiceSingle", DevSim::kEncryptWaySm2, ListenKind::Voice, DevSim::Kind::Voice, "voice"},
    {"Sm2VoiceGeneral", DevSim::kEncryptWaySm2, ListenKind::General, DevSim::Kind::Voice, "voice"},
};

class VoiceTest : public EncryptedWayTest {};

TEST_P(VoiceTest, TheDeviceOpensTheVoiceAndTheHostGetsTheDevicesAudio)
{
    const Row& row = GetParam();
    ListenAnswer answer;
    const int iBlocks = 12;
    answer.iVoiceBlocks = iBlocks;
    answer.dwVoiceBlockLen = 2048; /* the largest block a voice send takes */
    WORD wPort = Listen(row, row.way.listen, answer);
    DevSim::DeviceConfig cfg = Device(row, wPort, DevSim::Kind::Voice, "voice-enc");
    cfg.qwFrameCount = 60;
    cfg.dwFrameSize = 320;
    cfg.fps = 100;
    cfg.wAudioType = 7;
    DevSim::Device device(cfg);
    ASSERT_TRUE(device.Start());
    ASSERT_TRUE(m_host.WaitReports(1));
    m_host.StopAll();
    DevSim::Report r = device.Join();
    EXPECT_TRUE(r.bCompleted) << r.error;
    std::vector<HostSession> sessions = m_host.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const HostSession& s = sessions[0];
    EXPECT_EQ(s.qwDataBytes, r.qwPayloadBytes);
    EXPECT_EQ(s.dataDigest.Value(), r.qwPayloadDigest);
    EXPECT_TRUE(m_host.VoiceFailures().empty());
    EXPECT_EQ(s.qwVoiceSent, (uint64_t)iBlocks);
    /* the device opened every block (a ChaCha20 block only after its digest checked) */
    EXPECT_EQ(r.qwVoiceBlocks, (uint64_t)iBlocks);
    EXPECT_EQ(r.qwVoiceDigest, s.voiceDigest.Value());
    ASSERT_EQ(r.voice.size(), (size_t)iBlocks);
    const uint8_t byChannel = row.way.iWay == DevSim::kEncryptWayP256 ? 0x11 : 0x31;
    for (const DevSim::VoiceBlock& v : r.voice) {
        EXPECT_EQ(v.byChannel, byChannel);
        EXPECT_EQ(v.dwDataLen, 2048u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, VoiceTest,
                         ::testing::ValuesIn(AllRows(kVoiceCases, sizeof(kVoiceCases) / sizeof(kVoiceCases[0]))),
                         RowName);

/* ---- faults: each ends the session with one exception and delivers no data ---- */

struct FaultCase {
    const char* szName;
    int iWay;
    bool bBadDigest;
    uint8_t byDataChannel; /* the channel of the packets after the key header, 0 the way's */
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

const FaultCase kFaults[] = {
    {"P256WrongDigest", DevSim::kEncryptWayP256, true, 0},
    {"Sm2WrongDigest", DevSim::kEncryptWaySm2, true, 0},
    {"P256DataOfTheSm2Way", DevSim::kEncryptWayP256, false, 0x30},
    {"P256DataInTheClear", DevSim::kEncryptWayP256, false, 0x01},
    {"Sm2DataOfTheP256Way", DevSim::kEncryptWaySm2, false, 0x10},
};

TEST_P(FaultTest, EndsTheSessionWithOneException)
{
    const FaultCase& c = GetParam();
    ASSERT_TRUE(ZEPA_SMS_Init());
    {
        CHost host{LinkedApi()};
        Bytes priv, pub;
        ASSERT_TRUE(DevSim::GenerateServerKey(c.iWay, priv, pub));
        ListenAnswer answer;
        answer.privateKey = priv;
        WORD wPort = FreePort();
        LONG iListen = host.Listen(ListenKind::Live, wPort, answer);
        ASSERT_GE(iListen, 0);
        DevSim::DeviceConfig cfg;
        cfg.wPort = wPort;
        cfg.kind = DevSim::Kind::Live;
        cfg.sessionId = std::string("fault-") + c.szName;
        cfg.qwFrameCount = 20;
        cfg.dwFrameSize = 3000;
        cfg.dwCloseWaitMs = 5000;
        cfg.dwTimeLimitMs = 15000;
        cfg.iEncryptWay = c.iWay;
        cfg.serverPublicKey = pub;
        cfg.bBadEcdhDigest = c.bBadDigest;
        cfg.byDataChannelOverride = c.byDataChannel;
        DevSim::Device device(cfg);
        ASSERT_TRUE(device.Start());
        ASSERT_TRUE(host.WaitReports(1));
        /* nothing more arrives once reported */
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<HostSession> sessions = host.Sessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].iExceptions, 1);
        EXPECT_EQ(sessions[0].iEnds, 0);
        EXPECT_EQ(sessions[0].qwDataBytes, 0u);
        host.StopAll();
        device.Join();
        EXPECT_TRUE(host.StopListen(iListen, ListenKind::Live));
    }
    EXPECT_TRUE(ZEPA_SMS_Fini());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.szName; });

} // namespace
