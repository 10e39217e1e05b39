// The KALO voice processor over a session that keeps what it sends: the '$' 8-byte header and what it
// refuses, the link frame, the frames the library sends byte for byte (keep-alive, stop, audio), the
// start reply's encode type, refused replies and keys, and sends that fail.
#include "ProcessorTestSupport.h"

#include "KaloVoiceDevice.h"
#include "KaloVoiceProcessor.h"

using namespace proc_test;
using NETTirel::CKALOSMSVoiceProcessor;

namespace {

/* A legacy application: accepts, answers its data callback, keeps the record and the audio. */
struct LegacyApp {
    // Holds the record as it arrived, since OnLink copies it before writing its own callback into
    // it.
    NET_TIRCAST_VOICE_TALK_NEW_LINK struLink{};
    int iLinks = 0;
    std::vector<Bytes> audio;

    // Answers the link the legacy way: pUser is the LegacyApp the rig stored in the session
    // parameters, and the data callback and its user pointer are handed back through the same
    // record. The copy comes first, so struLink shows what the library filled in and not what the
    // application added. TRUE accepts the talk.
    static BOOL OnLink(LONG, void* pInfo, void* pUser)
    {
        LegacyApp* pThis = static_cast<LegacyApp*>(pUser);
        NET_TIRCAST_VOICE_TALK_NEW_LINK* pLink = static_cast<NET_TIRCAST_VOICE_TALK_NEW_LINK*>(pInfo);
        pThis->struLink = *pLink;
        ++pThis->iLinks;
        pLink->fnVoiceTalkDataCB = &LegacyApp::OnData;
        pLink->pUserData = pThis;
        return TRUE;
    }
    // Copies the bytes into a vector, so a test can still compare them after ProcessStream has
    // returned.
    static int OnData(LONG, void* pRecord, void* pUser)
    {
        const NET_TIRCAST_VOICE_TALK_STREAM_DATA* p = static_cast<const NET_TIRCAST_VOICE_TALK_STREAM_DATA*>(pRecord);
        static_cast<LegacyApp*>(pUser)->audio.emplace_back(p->pData, p->pData + p->dwDataLen);
        return 1;
    }
};

// Who answers the link frame. Legacy sets bLegacy and asks LegacyApp; Voice asks CApp with the
// voice record; General starts with the link already accepted, so a link frame fed to it is
// refused.
enum class Listen { Legacy, Voice, General };

/* The processor of a KALO voice session over a recording session. */
class VoiceRig {
public:
    // Fills the session parameters before it builds the processor, because the constructor already
    // works on them: it overwrites the timeout switch and takes a General session as a started
    // talk. A field set after the last line would come too late for that. byMode is the audio mode
    // CApp answers with.
    explicit VoiceRig(Listen listen, BYTE byMode = 0)
    {
        m_pSession = new (-1) CRecordingSession();
        INTER_SMS_SESSION_PARAM* p = m_pSession->GetSessionParam();
        p->pSession = m_pSession;
        p->iHandle = 5;
        p->hSocket = -1;
        p->iServerHandle = -1;
        p->byProtocolType = INTER_SMS_PROTOCOL_KALO;
        p->byWayType = ENUM_ZEPA_SMS_WAY_TYPE_VOICE;
        // Set to TRUE on purpose, so a later FALSE proves that the constructor switched it off.
        p->bCheckTimeout = TRUE;
        p->dwTimeoutLimit = 30000;
        app.byMode = byMode;
        app.records = Records::Voice;
        // The callbacks travel as void*, so the compiler can't check them against the kind of
        // listen. bLegacy and the function must be changed together, and pUser must point to the
        // object that function casts it to.
        if (listen == Listen::Legacy) {
            p->bLegacy = TRUE;
            p->fnNewLinkCB = reinterpret_cast<void*>(&LegacyApp::OnLink);
            p->pUser = &legacy;
        } else {
            p->fnNewLinkCB = reinterpret_cast<void*>(&CApp::OnNewLink);
            p->pUser = &app;
        }
        if (listen == Listen::General) {
            /* the session negotiated and sent the start request */
            p->bMulti = TRUE;
            p->bNewLinkSucc = TRUE;
            p->byMode = byMode;
            p->fnDataCB = reinterpret_cast<void*>(&CApp::OnData);
            p->pDataUser = &app;
            app.records = Records::Multi;
        }
        m_pProcessor.reset(new CKALOSMSVoiceProcessor(p));
    }
    // The processor was built on a parameter block that belongs to the session, so it goes first
    // and the session after it.
    ~VoiceRig()
    {
        m_pProcessor.reset();
        delete m_pSession;
    }

    // ProcessStream takes a writable pointer, hence the cast. The result is the processor's own
    // verdict on the bytes, which the refusal tests rely on.
    BOOL Feed(const Bytes& b) { return m_pProcessor->ProcessStream(const_cast<BYTE*>(b.data()), (DWORD)b.size()); }
    BOOL Link(uint32_t dwNo = 123, uint8_t byEncode = 3)
    {
        return Feed(DevSim::BuildKaloVoiceLinkPacket(DevSim::BuildKaloVoiceLinkBody(dwNo, byEncode)));
    }
    BOOL Command(uint16_t wKey, const Bytes& body)
    {
        return Feed(DevSim::BuildKaloVoiceFrame(DevSim::kVoiceCommand, 0, wKey, body));
    }
    // Zeroes the record first, so that fields not set here reach the processor as zero. The audio
    // stays in the caller's vector during the call.
    BOOL Send(const Bytes& audio)
    {
        ZEPA_SMS_VOICE_DATA v;
        memset(&v, 0, sizeof(v));
        v.pData = const_cast<BYTE*>(audio.data());
        v.dwDataLen = (DWORD)audio.size();
        return m_pProcessor->SendStreamData(&v);
    }
    CKALOSMSVoiceProcessor* P() { return m_pProcessor.get(); }
    INTER_SMS_SESSION_PARAM* Param() { return m_pSession->GetSessionParam(); }
    CRecordingSession* Session() { return m_pSession; }
    std::vector<Bytes>& Sent() { return m_pSession->sent; }

    CApp app;
    LegacyApp legacy;

private:
    CRecordingSession* m_pSession = nullptr;
    std::unique_ptr<CKALOSMSVoiceProcessor> m_pProcessor;
};

// Takes int so that literals such as 0x96 need no cast at the call; each one is cut to its low
// eight bits.
Bytes Hex(std::initializer_list<int> bytes)
{
    Bytes out;
    for (int b : bytes) {
        out.push_back((uint8_t)b);
    }
    return out;
}

// The expected frames put 0x1A, which is 26, in front of this text, so the byte-exact test holds
// only while it is 26 bytes long.
const std::string CLIENT = KALO_TALK_CLIENT_INFO;

class KaloVoiceTest : public ProcessorTest {};

TEST_F(KaloVoiceTest, TheConstructorPresetsThePlainWayAndSwitchesTheTimersOff)
{
    VoiceRig rig(Listen::Voice);
    EXPECT_EQ(rig.Param()->byEncryptWay, 2);
    EXPECT_EQ(rig.Param()->byFixedHeaderLen, 8);
    EXPECT_EQ(rig.Param()->bCheckTimeout, FALSE);
    EXPECT_EQ(rig.Param()->bKdwHeartBeat, FALSE);
    EXPECT_FALSE(rig.P()->IsTalkStarted());
    VoiceRig general(Listen::General);
    EXPECT_TRUE(general.P()->IsTalkStarted()) << "the session sent the start request";
}

// szSessionID is the text the application must see. It follows the parsed number and not the
// frame, so \"00042\" is expected as \"42\".
struct LinkRow {
    const char* szName;
    Bytes body;
    int iTalkNo;
    BYTE byEncode;
    const char* szSessionID;
};

// The digits are read up to the first other byte, so \"12ab\" gives 12. The encode type is 0 when
// the body is too short to carry one: the eleven bytes of \"0000000777:\" still give 0. The
// largest row, 2147483000, stays just below the limit of a signed 32-bit number.
TEST_F(KaloVoiceTest, TheLinkFrameGivesTheTalkNumberAndTheEncodeType)
{
    const LinkRow rows[] = {
        {"TenDigitsAndEncode", DevSim::BuildKaloVoiceLinkBody(2147483000u, 3), 2147483000, 3, "2147483000"},
        {"LeadingZeros", Text("00042"), 42, 0, "42"},
        {"ElevenBytesNoEncode", Text("0000000777:"), 777, 0, "777"},
        {"DigitsEndAtTheFirstOther", Text("12ab"), 12, 0, "12"},
    };
    for (const LinkRow& row : rows) {
        SCOPED_TRACE(row.szName);
        VoiceRig rig(Listen::Voice);
        ASSERT_TRUE(rig.Feed(DevSim::BuildKaloVoiceLinkPacket(row.body)));
        EXPECT_EQ(rig.P()->GetTalkSessionNo(), row.iTalkNo);
        EXPECT_EQ(rig.P()->GetAudioEncodeType(), row.byEncode);
        ASSERT_EQ(rig.app.newLinks.size(), 1u);
        EXPECT_STREQ(reinterpret_cast<const char*>(rig.app.newLinks[0].sessionId.data()), row.szSessionID);
        ASSERT_FALSE(rig.app.data.empty());
        // The head is delivered by the link frame itself, before any audio was fed. It begins with
        // the converted audio type as an int, which memcpy reads without relying on the alignment
        // of the vector.
        EXPECT_EQ(rig.app.data[0].byDataType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
        int iAudioType = 0;
        memcpy(&iAudioType, rig.app.data[0].data.data(), 4);
        EXPECT_EQ(iAudioType, NETTirel::CCoreSMSProcessor::ConvertKALOAudioType(row.byEncode));
    }
}

// Pins the whole frame: 0x24, the kind, then length, sequence and message key as two bytes each
// with the high byte first, then the body. The keep-alive follows sequences 1 to 3 and so carries
// 4, and the stop carries 5, which shows that audio and commands share one counter.
TEST_F(KaloVoiceTest, KeepAliveAndStopFramesAreByteExact)
{
    VoiceRig rig(Listen::Voice);
    ASSERT_TRUE(rig.Link(123));
    ASSERT_EQ(rig.Sent().size(), 1u) << "the start request";
    /* sequence 1 was the start request; two audio frames bring it to 3 */
    ASSERT_TRUE(rig.Send(Bytes(10, 1)));
    ASSERT_TRUE(rig.Send(Bytes(10, 2)));
    ASSERT_TRUE(rig.P()->SendHeartBeat(0));
    // Length 0x21 is 33: 2 + 3 for the tagged talk number \"123\", and 2 + 26 for the tagged
    // client text. The key 0x0196 is 406. The talk number goes out as decimal text, not as a
    // binary number.
    Bytes keep = Hex({0x24, 0x00, 0x00, 0x21, 0x00, 0x04, 0x01, 0x96, 0x0A, 0x03, '1', '2', '3', 0x12, 0x1A});
    keep.insert(keep.end(), CLIENT.begin(), CLIENT.end());
    EXPECT_EQ(rig.Sent().back(), keep);
    ASSERT_TRUE(rig.P()->Stop(TRUE));
    Bytes stop = Hex({0x24, 0x00, 0x00, 0x23, 0x00, 0x05, 0x01, 0x94, 0x0A, 0x03, '1', '2', '3', 0x12, 0x1A});
    stop.insert(stop.end(), CLIENT.begin(), CLIENT.end());
    // Two more bytes, a tag and the value 0, take the body from 33 to 35 bytes, which is the 0x23
    // in the stop header. A zero is written out here and not left off.
    stop.push_back(0x18);
    stop.push_back(0x00);
    EXPECT_EQ(rig.Sent().back(), stop);
}

// In an audio frame the last two header bytes hold the encode type where a command has its message
// key. Here they are 7 from the link frame, then 4 once the start reply names it. 0x00A0 is the
// length 160, and the sequence is 2 because the start request took 1.
TEST_F(KaloVoiceTest, AudioCarriesTheEncodeTypeOfTheStartReplyAndTheLargestBlockOnly)
{
    VoiceRig rig(Listen::Voice);
    ASSERT_TRUE(rig.Link(123, 7));
    Bytes audio = Pattern(160, 3);
    ASSERT_TRUE(rig.Send(audio));
    Bytes want = Hex({0x24, 0x02, 0x00, 0xA0, 0x00, 0x02, 0x00, 0x07});
    want.insert(want.end(), audio.begin(), audio.end());
    EXPECT_EQ(rig.Sent().back(), want) << "the link frame's encode type until the reply";

    ASSERT_TRUE(rig.Command(DevSim::kTalkStartRsp, DevSim::BuildTalkStartRsp(0, DevSim::BuildTalkMediaInfo(4))));
    EXPECT_EQ(rig.P()->GetAudioEncodeType(), 4);
    ASSERT_TRUE(rig.Send(Pattern(4096, 5)));
    // The largest block, 4096 bytes, plus the 8-byte header.
    ASSERT_EQ(rig.Sent().back().size(), 4104u);
    EXPECT_EQ(rig.Sent().back()[6], 0x00);
    EXPECT_EQ(rig.Sent().back()[7], 0x04);
    size_t dwSent = rig.Sent().size();
    // Cleared first, so the code read below must come from the refused send. One byte over the
    // limit fails as a parameter error before anything reaches the session.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(rig.Send(Pattern(4097, 5)));
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)NET_LUM_PARAM_ERROR);
    EXPECT_EQ(rig.Sent().size(), dwSent) << "nothing of it went out";
}

// Two different failures: a session that can't send gives a network error, while a talk in listen
// mode refuses audio as an order error although its session works. The second check needs no
// reset, because the code left by the first differs from the one expected.
TEST_F(KaloVoiceTest, SendsThatCannotGoOutAreFailures)
{
    VoiceRig rig(Listen::Voice);
    ASSERT_TRUE(rig.Link(123));
    rig.Session()->bSendFails = true;
    EXPECT_FALSE(rig.P()->SendHeartBeat(0)) << "a keep-alive that did not go out is no keep-alive";
    CoreBase_SetLastError(0);
    EXPECT_FALSE(rig.Send(Pattern(160)));
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)NET_LUM_NETWORK_SEND_ERROR);

    VoiceRig listenOnly(Listen::Voice, ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICELISTEN);
    ASSERT_TRUE(listenOnly.Link(9));
    EXPECT_FALSE(listenOnly.Send(Pattern(160)));
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)NET_LUM_ORDER_ERROR);
    EXPECT_EQ(listenOnly.Param()->bKdwHeartBeat, FALSE) << "listen mode sends no keep-alive";
    EXPECT_EQ(listenOnly.Param()->bCheckTimeout, TRUE);
}

// A null szLog marks a row that is fed to a processor without a link and has no log line to wait
// for.
struct RefusedRow {
    const char* szName;
    Bytes frame;
    const char* szLog;
};

// Each row gets a new rig, since a refused reply changes the state of the talk. The row is fed,
// its log line awaited, and then Stop(TRUE) shows by the number of frames sent whether the
// processor still held the talk as started.
TEST_F(KaloVoiceTest, RefusedFramesFailAndARefusedTalkGetsNoStopRequest)
{
    const std::string media = DevSim::BuildTalkMediaInfo(4);
    // A well-formed reply; the truncated row sends it without its last byte, so the parse fails
    // and not the header check.
    Bytes reply = DevSim::BuildTalkStartRsp(0, media);
    const RefusedRow rows[] = {
        {"KindAboveTwo", DevSim::BuildKaloVoiceFrame(3, 0, 0, Bytes(4, 0)), "ParseFixedHeader, byCmd[3], wLength[4]"},
        {"ZeroLength", DevSim::BuildKaloVoiceHeader(2, 0, 0, 0), "ParseFixedHeader, byCmd[2], wLength[0]"},
        {"KdwStartByte", Hex({0x80, 0, 0, 4, 0, 0, 0, 0, 1, 2, 3, 4}), "ParseFixedHeader, Invalid FixHeader[128]"},
        {"StartReplyRefused",
         DevSim::BuildKaloVoiceFrame(0, 0, DevSim::kTalkStartRsp, DevSim::BuildTalkStartRsp(3, media)),
         "JX_TALK_START_RSP rspcode Failed, rspcode[3]"},
        {"StartReplyTruncated",
         DevSim::BuildKaloVoiceFrame(0, 0, DevSim::kTalkStartRsp, Bytes(reply.begin(), reply.end() - 1)),
         "JX_TALK_START_RSP ParseFromArray Failed"},
        {"NoMediaDes",
         DevSim::BuildKaloVoiceFrame(0, 0, DevSim::kTalkStartRsp, DevSim::BuildTalkStartRsp(0, "<audio><x/></audio>")),
         "JX_TALK_START_RSP No media_des"},
        {"NoAudio",
         DevSim::BuildKaloVoiceFrame(0, 0, DevSim::kTalkStartRsp,
                                     DevSim::BuildTalkStartRsp(0, "<session><a/></session>")),
         "JX_TALK_START_RSP No audio"},
        {"NoEncode",
         DevSim::BuildKaloVoiceFrame(0, 0, DevSim::kTalkStartRsp,
                                     DevSim::BuildTalkStartRsp(0, "<audio><media_des><media/></media_des></audio>")),
         "JX_TALK_START_RSP No encode"},
        {"BadXml", DevSim::BuildKaloVoiceFrame(0, 0, DevSim::kTalkStartRsp, DevSim::BuildTalkStartRsp(0, "<audio>")),
         "JX_TALK_START_RSP Parse mediainfo Failed"},
        {"KeepAliveWithoutTalkssn",
         DevSim::BuildKaloVoiceFrame(0, 0, DevSim::kTalkKeepAliveRsp, DevSim::BuildTalkSsnRsp(0, "", false)),
         "JX_SSN_KEEPALIVE_RSP ParseFromArray Failed"},
        {"KeepAliveRefused",
         DevSim::BuildKaloVoiceFrame(0, 0, DevSim::kTalkKeepAliveRsp, DevSim::BuildTalkSsnRsp(1, "123")),
         "JX_SSN_KEEPALIVE_RSP rspcode Failed"},
        {"StopRefused", DevSim::BuildKaloVoiceFrame(0, 0, DevSim::kTalkStopRsp, DevSim::BuildTalkSsnRsp(1, "123")),
         "JX_TALK_STOP_RSP, rspcode Failed"},
        {"AudioBeforeTheLink", DevSim::BuildKaloVoiceFrame(2, 0, 0, Bytes(8, 1)), nullptr},
    };
    for (const RefusedRow& row : rows) {
        SCOPED_TRACE(row.szName);
        VoiceRig rig(Listen::Voice);
        bool bBeforeLink = row.szLog == nullptr;
        if (!bBeforeLink) {
            ASSERT_TRUE(rig.Link(123));
        }
        // Cleared after the link, so a line logged while linking can't satisfy the wait below.
        m_Log.Clear();
        EXPECT_FALSE(rig.Feed(row.frame));
        if (row.szLog != nullptr) {
            EXPECT_TRUE(m_Log.WaitFor(row.szLog)) << row.szLog;
        }
        size_t dwSent = rig.Sent().size();
        rig.P()->Stop(TRUE);
        // The rows are picked by name, so a new or renamed row with a bad header must be listed
        // here too, or it would be expected to send no stop request. Audio before the link counts
        // with the refused replies: no talk was started, so there is none to stop.
        bool bHeaderRefused = std::string(row.szName) == "KindAboveTwo" || std::string(row.szName) == "ZeroLength" ||
                              std::string(row.szName) == "KdwStartByte";
        /* a refused header leaves the talk as it was; a refused reply ends it without a stop request */
        EXPECT_EQ(rig.Sent().size(), dwSent + (bHeaderRefused ? 1u : 0u));
    }
}

struct ModeRow {
    const char* szName;
    BYTE byMode;
    bool bAccepted;
    BOOL bKeepAlive;
    BOOL bTimeout;
};

// Both switches are FALSE after the constructor and are set by the mode once the link is accepted:
// talk turns on both, listen only the timeout, broadcast only the keep-alive. Mode 3 is refused,
// so both stay as the constructor left them.
TEST_F(KaloVoiceTest, TheVoiceListensModeSwitchesKeepAliveAndTimeOutAndAllModesGetHeadAndData)
{
    const ModeRow rows[] = {
        {"Talk", ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICETALK, true, TRUE, TRUE},
        {"Listen", ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICELISTEN, true, FALSE, TRUE},
        {"Broadcast", ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICEBROADCAST, true, TRUE, FALSE},
        {"NoSuchMode", 3, false, FALSE, FALSE},
    };
    for (const ModeRow& row : rows) {
        SCOPED_TRACE(row.szName);
        VoiceRig rig(Listen::Voice, row.byMode);
        EXPECT_EQ(rig.Link(77) != FALSE, row.bAccepted);
        EXPECT_EQ(rig.Param()->bKdwHeartBeat, row.bKeepAlive);
        EXPECT_EQ(rig.Param()->bCheckTimeout, row.bTimeout);
        if (!row.bAccepted) {
            EXPECT_TRUE(rig.Sent().empty()) << "no start request for a refused link";
            continue;
        }
        Bytes audio = Pattern(64, 2);
        ASSERT_TRUE(rig.Feed(DevSim::BuildKaloVoiceFrame(2, 0, 0, audio)));
        // Exactly two: the head from the link frame and this one audio frame, which is delivered
        // unchanged.
        ASSERT_EQ(rig.app.data.size(), 2u);
        EXPECT_EQ(rig.app.data[0].byDataType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
        EXPECT_EQ(rig.app.data[1].byDataType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA);
        EXPECT_EQ(rig.app.data[1].byMode, row.byMode);
        EXPECT_EQ(rig.app.data[1].data, audio);
    }
}

// Key 400 is the start request, which the library itself sends. Getting it back fails the frame
// but not the talk, unlike a refused start reply, so Stop(TRUE) still sends its request.
TEST_F(KaloVoiceTest, AKeyTheDeviceMustNotSendIsRefusedButTheTalkStillStops)
{
    VoiceRig rig(Listen::Voice);
    ASSERT_TRUE(rig.Link(123));
    EXPECT_FALSE(rig.Command(DevSim::kTalkStartReq, DevSim::BuildTalkSsnRsp(0, "x")));
    EXPECT_TRUE(m_Log.WaitFor("CKALOSMSVoiceProcessor::ParseCmdComm, Invalid wMessageKey[400]"));
    EXPECT_TRUE(rig.P()->IsTalkStarted());
    size_t dwSent = rig.Sent().size();
    rig.P()->Stop(TRUE);
    ASSERT_EQ(rig.Sent().size(), dwSent + 1);
    // The low byte of the stop key 0x0194, which is 404.
    EXPECT_EQ(rig.Sent().back()[7], 0x94);
    /* stopping with the whole listen sends nothing */
    VoiceRig all(Listen::Voice);
    ASSERT_TRUE(all.Link(123));
    dwSent = all.Sent().size();
    all.P()->Stop(FALSE);
    EXPECT_EQ(all.Sent().size(), dwSent);
}

// The legacy record gets the device's own encode type, 9 here, where the newer listen gets a
// converted one. Both timers stay off after the link, and the audio reaches the data callback that
// OnLink put into the record.
TEST_F(KaloVoiceTest, LegacyListenAnswersTheVoiceRecordAndAsksAgainOnASecondLink)
{
    VoiceRig rig(Listen::Legacy);
    ASSERT_TRUE(rig.Link(2000000001u, 9));
    ASSERT_EQ(rig.legacy.iLinks, 1);
    EXPECT_EQ(rig.legacy.struLink.dwAudioEncodeType, 9u) << "not converted";
    EXPECT_EQ(rig.legacy.struLink.iSessionID, 2000000001);
    EXPECT_EQ(rig.Param()->bKdwHeartBeat, FALSE);
    EXPECT_EQ(rig.Param()->bCheckTimeout, FALSE);
    ASSERT_EQ(rig.Sent().size(), 1u);
    // Header bytes 6 and 7 are 0x01 and 0x90, joined high byte first to 400, the start request.
    EXPECT_EQ((rig.Sent()[0][6] << 8) | rig.Sent()[0][7], 400);
    Bytes audio = Pattern(100, 9);
    ASSERT_TRUE(rig.Feed(DevSim::BuildKaloVoiceFrame(2, 0, 0, audio)));
    ASSERT_EQ(rig.legacy.audio.size(), 1u);
    EXPECT_EQ(rig.legacy.audio[0], audio);
    /* a second link frame asks the application again and sends another start request */
    ASSERT_TRUE(rig.Link(2000000001u, 9));
    EXPECT_EQ(rig.legacy.iLinks, 2);
    EXPECT_EQ(rig.Sent().size(), 2u);
}

// No start request is in the recorded frames, because the session sent it outside the processor.
// The processor still counts it as sequence 1, so the first frame recorded here is audio with 2 in
// header bytes 4 and 5.
TEST_F(KaloVoiceTest, GeneralListenGoesOnFromSequenceTwoWithNoTimers)
{
    VoiceRig rig(Listen::General);
    EXPECT_EQ(rig.Param()->bKdwHeartBeat, FALSE);
    EXPECT_EQ(rig.Param()->bCheckTimeout, FALSE);
    ASSERT_TRUE(rig.Send(Pattern(20)));
    EXPECT_EQ((rig.Sent()[0][4] << 8) | rig.Sent()[0][5], 2);
    EXPECT_FALSE(rig.Link(5)) << "the session negotiated already";
}

} // namespace
