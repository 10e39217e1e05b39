// The ZEPA voice processor: what the application receives (the voice head block, the voice record,
// the broadcast filter) and what the device receives (packets with their descriptors, sequence and
// channel, the size limit, the heartbeat).
#include "ProcessorTestSupport.h"

using namespace proc_test;

namespace {

// A packet to the device, split into its fields. The header is 8 bytes: 0x23, channel, then
// length, sequence and command as big-endian pairs. The length counts only the body.
struct SentPacket {
    uint8_t byChannel;
    uint16_t wLength;
    uint16_t wSeq;
    uint16_t wCmd;
    Bytes body;
};

// A packet shorter than 8 bytes fails the test and comes back zeroed, so callers can still read
// its fields. EXPECT is used because the ASSERT macros need a function returning void.
SentPacket Parse(const Bytes& b)
{
    SentPacket p{};
    EXPECT_GE(b.size(), 8u);
    if (b.size() < 8) {
        return p;
    }
    EXPECT_EQ(b[0], 0x23);
    p.byChannel = b[1];
    // High byte first: 80 bytes of audio make a body of 84, sent as 0x00 0x54.
    p.wLength = (uint16_t)((b[2] << 8) | b[3]);
    p.wSeq = (uint16_t)((b[4] << 8) | b[5]);
    p.wCmd = (uint16_t)((b[6] << 8) | b[7]);
    p.body.assign(b.begin() + 8, b.end());
    EXPECT_EQ(p.body.size(), p.wLength);
    return p;
}

// The record only borrows the bytes of data, so the buffer must outlive it. Passing a temporary
// would leave pData dangling, which is why the tests keep the audio in a named variable.
ZEPA_SMS_VOICE_DATA Voice(const Bytes& data, WORD wCommand = 0)
{
    ZEPA_SMS_VOICE_DATA v;
    memset(&v, 0, sizeof(v));
    v.pData = const_cast<BYTE*>(data.data());
    v.dwDataLen = (DWORD)data.size();
    v.wCommand = wCommand;
    return v;
}

class VoiceTest : public ProcessorTest {
protected:
    /* a voice processor past its new link in the mode */
    std::unique_ptr<CProcessorRig> Linked(BYTE byMode, uint8_t byChannel = 0x01)
    {
        auto rig = std::make_unique<CProcessorRig>(Kind::Voice);
        // Set before the session ID is fed, because the application gives its mode in the new-link
        // answer.
        rig->app.byMode = byMode;
        EXPECT_TRUE(rig->Feed(SessionId("talk", byChannel)));
        return rig;
    }
};

TEST_F(VoiceTest, ADeviceOnTheVoiceWayNeverTimesOutAndSendsNoHeartbeat)
{
    CProcessorRig rig(Kind::Voice);
    EXPECT_EQ(rig.Param()->bCheckTimeout, FALSE);
    EXPECT_EQ(rig.Param()->bKdwHeartBeat, FALSE);
    EXPECT_EQ(rig.Param()->byFixedHeaderLen, 8);
    CProcessorRig live(Kind::Live);
    EXPECT_EQ(live.Param()->bCheckTimeout, TRUE);
}

TEST_F(VoiceTest, TheMediaHeadBecomesTheVoiceHeadBlock)
{
    auto rig = Linked(0);
    const Bytes audio = Pattern(160, 4);
    ASSERT_TRUE(rig->FeedAll({DevSim::BuildMediaHeadPacket(DevSim::BuildVoiceMediaHead(0x0107)), LiveData(audio)}));
    ASSERT_EQ(rig->app.data.size(), 2u);
    const DataCall& head = rig->app.data[0];
    EXPECT_EQ(head.byDataType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
    Bytes want(128, 0);
    // The audio type 0x0107 is stored low byte first, 0x07 then 0x01. The rest of the 128-byte
    // block stays zero.
    want[0] = 0x07;
    want[1] = 0x01;
    EXPECT_EQ(head.data, want);
    EXPECT_EQ(rig->app.data[1].data, audio);
    EXPECT_EQ(rig->app.data[1].byMode, 0);
    // a head too short for its audio type is refused
    EXPECT_FALSE(rig->Feed(Frame(ENUM_CMDID_SDPINFO, Bytes{1})));
}

TEST_F(VoiceTest, BroadcastModeDeliversNothingButSends)
{
    auto rig = Linked(ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICEBROADCAST);
    // Head and data are both accepted as input. Only their delivery to the application is held
    // back.
    ASSERT_TRUE(rig->FeedAll({DevSim::BuildMediaHeadPacket(DevSim::BuildVoiceMediaHead(1)), LiveData(Pattern(50))}));
    EXPECT_TRUE(rig->app.data.empty());
    const Bytes audio = Pattern(320);
    ZEPA_SMS_VOICE_DATA v = Voice(audio);
    EXPECT_TRUE(rig->Processor()->SendStreamData(&v));
    ASSERT_EQ(rig->Session()->sent.size(), 1u);
    // the end still reaches the session
    ASSERT_TRUE(rig->Feed(DevSim::BuildEndPacket()));
    EXPECT_EQ(rig->Session()->reports, std::vector<BYTE>{ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END});
}

TEST_F(VoiceTest, NothingIsSentBeforeTheNewLinkIsDone)
{
    CProcessorRig rig(Kind::Voice);
    const Bytes audio = Pattern(32);
    ZEPA_SMS_VOICE_DATA v = Voice(audio);
    // Cleared first, so the code read below can only come from this call.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(rig.Processor()->SendStreamData(&v));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_ORDER_ERROR);
    EXPECT_TRUE(rig.Session()->sent.empty());
    // The refusal does not stick: the same processor sends the same record once the session ID has
    // been accepted.
    ASSERT_TRUE(rig.Feed(SessionId("late")));
    EXPECT_TRUE(rig.Processor()->SendStreamData(&v));
}

TEST_F(VoiceTest, ListenModeRefusesToSend)
{
    auto rig = Linked(ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICELISTEN);
    const Bytes audio = Pattern(320);
    ZEPA_SMS_VOICE_DATA v = Voice(audio);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(rig->Processor()->SendStreamData(&v));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_ORDER_ERROR);
    EXPECT_TRUE(rig->Session()->sent.empty());
    CoreBase_SetLastError(0);
    // Listen mode is still on, yet a null record gives the parameter error and not the order
    // error, so the argument is checked before the mode.
    EXPECT_FALSE(rig->Processor()->SendStreamData(nullptr));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
}

struct DescriptorCase {
    WORD wCommand;
    uint16_t wDescriptor;
};

class DescriptorTest : public VoiceTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DescriptorTest, EachCommandHasItsDescriptor)
{
    auto rig = Linked(0);
    const Bytes audio = Pattern(80, (uint8_t)GetParam().wCommand);
    ZEPA_SMS_VOICE_DATA v = Voice(audio, GetParam().wCommand);
    ASSERT_TRUE(rig->Processor()->SendStreamData(&v));
    ASSERT_EQ(rig->Session()->sent.size(), 1u);
    SentPacket p = Parse(rig->Session()->sent[0]);
    EXPECT_EQ(p.wCmd, ENUM_CMDID_STREAMDATA);
    // The audio follows a 4-byte packet header: a big-endian descriptor and two zero bytes. With
    // 80 bytes of audio the body is 84.
    ASSERT_EQ(p.body.size(), 4 + audio.size());
    EXPECT_EQ((uint16_t)((p.body[0] << 8) | p.body[1]), GetParam().wDescriptor);
    EXPECT_EQ(p.body[2], 0);
    EXPECT_EQ(p.body[3], 0);
    EXPECT_EQ(Bytes(p.body.begin() + 4, p.body.end()), audio);
}

// Commands 0 and 1 have descriptors of their own. Command 9 is not refused but shares 0x4201 with
// command 2.
INSTANTIATE_TEST_SUITE_P(Commands, DescriptorTest,
                         ::testing::Values(DescriptorCase{0, 0x4100}, DescriptorCase{1, 0x4200},
                                           DescriptorCase{2, 0x4201}, DescriptorCase{9, 0x4201}),
                         [](const ::testing::TestParamInfo<DescriptorCase>& info) {
                             return "Command" + std::to_string(info.param.wCommand);
                         });

TEST_F(VoiceTest, PacketsAndHeartbeatsShareTheVoiceCounterAndTheChannelPlusOne)
{
    // The answer goes out on the device's channel plus one: 0x01 is answered on 0x02, and 0x00 on
    // 0x01.
    for (uint8_t byChannel : {(uint8_t)0x01, (uint8_t)0x00}) {
        auto rig = Linked(0, byChannel);
        const Bytes audio = Pattern(64);
        ZEPA_SMS_VOICE_DATA v = Voice(audio);
        ASSERT_TRUE(rig->Processor()->SendStreamData(&v));
        ASSERT_TRUE(rig->Processor()->SendHeartBeat(0));
        ASSERT_TRUE(rig->Processor()->SendStreamData(&v));
        ASSERT_EQ(rig->Session()->sent.size(), 3u);
        std::vector<SentPacket> p;
        for (const Bytes& b : rig->Session()->sent) {
            p.push_back(Parse(b));
        }
        for (size_t i = 0; i < p.size(); ++i) {
            // Data, heartbeat and data must be numbered 0, 1, 2. With a counter of its own the
            // heartbeat would be 0 and the second data packet 1.
            EXPECT_EQ(p[i].wSeq, i);
            EXPECT_EQ(p[i].byChannel, byChannel + 1);
        }
        EXPECT_EQ(p[1].wCmd, ENUM_CMDID_HEARTBEAT);
        EXPECT_EQ(p[1].wLength, 0);
        EXPECT_EQ(rig->Session()->sent[1].size(), 8u);
    }
}

TEST_F(VoiceTest, APlainPacketMayFillTheSendBufferButNotMore)
{
    auto rig = Linked(0);
    // The largest audio that fits: 2136 plus the 4-byte packet header and the 8-byte fixed header
    // is 2148. One byte more is refused.
    const Bytes fits = Pattern(2136);
    ZEPA_SMS_VOICE_DATA v = Voice(fits);
    ASSERT_TRUE(rig->Processor()->SendStreamData(&v));
    ASSERT_EQ(rig->Session()->sent.size(), 1u);
    EXPECT_EQ(rig->Session()->sent[0].size(), 2148u);
    const Bytes over = Pattern(2137);
    v = Voice(over);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(rig->Processor()->SendStreamData(&v));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_BUFFER_FULL_ERROR);
    // The refused packet leaves nothing behind: the count is still that of the first send.
    EXPECT_EQ(rig->Session()->sent.size(), 1u);
}

TEST_F(VoiceTest, AFailedSendIsReported)
{
    auto rig = Linked(0);
    // Switched on after the link is made, so only the two sends below meet the failure.
    rig->Session()->bSendFails = true;
    const Bytes audio = Pattern(64);
    ZEPA_SMS_VOICE_DATA v = Voice(audio);
    EXPECT_FALSE(rig->Processor()->SendStreamData(&v));
    EXPECT_FALSE(rig->Processor()->SendHeartBeat(0));
}

TEST_F(VoiceTest, AGeneralListenersVoiceSessionAnswersOnItsNegotiatedWay)
{
    CProcessorRig rig(Kind::Voice, true);
    rig.app.byWayType = ENUM_ZEPA_SMS_WAY_TYPE_VOICE;
    ZEPA_SMS_NEW_LINK_OUT struOut;
    memset(&struOut, 0, sizeof(struOut));
    memcpy(struOut.szSessionID, "gen", 3);
    struOut.byEncryptWay = ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE;
    ZEPA_SMS_MULTI_NEW_LINK_IN struIn;
    memset(&struIn, 0, sizeof(struIn));
    // On a general listener the negotiation fills the session record first, and the processor is
    // made afterwards to work from it.
    ASSERT_TRUE(NETTirel::CCoreSMSProcessor::DoNewLinkCallback(rig.Param(), &struOut, &struIn));
    rig.MakeProcessor();
    const Bytes audio = Pattern(40);
    ZEPA_SMS_VOICE_DATA v = Voice(audio, 1);
    ASSERT_TRUE(rig.Processor()->SendStreamData(&v));
    ASSERT_EQ(rig.Session()->sent.size(), 1u);
    SentPacket p = Parse(rig.Session()->sent[0]);
    // No session ID packet was fed here, yet the plain way is answered on 0x02, as for a device on
    // channel 0x01.
    EXPECT_EQ(p.byChannel, 0x02);
    EXPECT_EQ(p.wSeq, 0);
    // the general listener's voice head and data records
    ASSERT_TRUE(rig.FeedAll({DevSim::BuildMediaHeadPacket(DevSim::BuildVoiceMediaHead(3)), LiveData(audio)}));
    ASSERT_EQ(rig.app.data.size(), 2u);
    Bytes want(128, 0);
    // Audio type 3 is 0x0003, so only the first byte of the block is set.
    want[0] = 3;
    EXPECT_EQ(rig.app.data[0].data, want);
    EXPECT_EQ(rig.app.data[0].byWayType, ENUM_ZEPA_SMS_WAY_TYPE_VOICE);
    EXPECT_EQ(rig.app.data[1].data, audio);
}

} // namespace
