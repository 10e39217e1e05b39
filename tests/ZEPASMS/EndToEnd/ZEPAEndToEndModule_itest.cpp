// The built module as a host loads it (dlopen, exports by name), streamed to by simulated devices:
// a live stream of RTP frames and a voice link with voice going back.
#include "EndToEndHost.h"

#include <gtest/gtest.h>

#include <memory>

using namespace e2e;

namespace {

const char* const MODULE_PATH = ZEPA_BINARY_DIR "/lib/libQXZEPASMS.so";

class ModuleStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* kept loaded afterwards, as hosts keep it */
        m_hModule = dlopen(MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_hModule, nullptr) << dlerror();
        ASSERT_TRUE(LoadedApi(m_hModule, m_api));
        ASSERT_TRUE(m_api.Init());
        m_pHost.reset(new CHost(m_api));
    }
    void TearDown() override
    {
        /* the host outlives the last stop: reports may still be on their way to it until then */
        if (m_api.Fini != nullptr) {
            EXPECT_TRUE(m_api.Fini());
        }
        m_pHost.reset();
    }

    void* m_hModule = nullptr;
    SmsApi m_api;
    std::unique_ptr<CHost> m_pHost;
};

TEST_F(ModuleStreamTest, LiveAndVoiceThroughTheLoadedModule)
{
    CHost& host = *m_pHost;
    WORD wLive = FreePort();
    LONG iLive = host.Listen(ListenKind::Live, wLive);
    ASSERT_GE(iLive, 0) << m_api.GetLastError();
    WORD wVoice = FreePort();
    ListenAnswer voice;
    voice.iVoiceBlocks = 8;
    LONG iVoice = host.Listen(ListenKind::Voice, wVoice, voice);
    ASSERT_GE(iVoice, 0) << m_api.GetLastError();

    DevSim::DeviceConfig cLive;
    cLive.wPort = wLive;
    cLive.kind = DevSim::Kind::Live;
    cLive.sessionId = "module-cam";
    cLive.qwFrameCount = 60;
    cLive.dwFrameSize = 12000;
    cLive.dwCloseWaitMs = 5000;
    DevSim::DeviceConfig cVoice = cLive;
    cVoice.wPort = wVoice;
    cVoice.kind = DevSim::Kind::Voice;
    cVoice.sessionId = "module-talk";
    cVoice.qwFrameCount = 40;
    cVoice.dwFrameSize = 160;
    cVoice.fps = 100;
    DevSim::Device dLive(cLive), dVoice(cVoice);
    ASSERT_TRUE(dLive.Start() && dVoice.Start());
    ASSERT_TRUE(host.WaitReports(2));
    host.StopAll();
    DevSim::Report rLive = dLive.Join(), rVoice = dVoice.Join();

    HostSession s;
    ASSERT_TRUE(host.Find("module-cam", s));
    EXPECT_EQ(s.headDigest.Value(), rLive.qwHeadDigest);
    EXPECT_EQ(s.dataDigest.Value(), rLive.qwPayloadDigest);
    EXPECT_EQ(s.qwRtpFrames, rLive.qwFrames);
    EXPECT_EQ(s.iEnds, 1);
    ASSERT_TRUE(host.Find("module-talk", s));
    EXPECT_EQ(s.dataDigest.Value(), rVoice.qwPayloadDigest);
    EXPECT_EQ(s.qwVoiceSent, 8u);
    EXPECT_EQ(rVoice.qwVoiceBlocks, 8u);
    EXPECT_EQ(rVoice.qwVoiceDigest, s.voiceDigest.Value());

    EXPECT_TRUE(host.StopListen(iLive, ListenKind::Live));
    EXPECT_TRUE(host.StopListen(iVoice, ListenKind::Voice));
}

} // namespace
