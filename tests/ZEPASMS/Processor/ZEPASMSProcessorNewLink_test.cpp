// The new-link step of the ZEPA processors on single-kind listeners, and the negotiation of general
// listeners (DoNewLinkCallback): what the application is given, which answers are refused, and what
// the session record keeps.
#include "ProcessorTestSupport.h"

using namespace proc_test;

namespace {

// ---- single-kind listeners: way and mode ----

struct ModeCase {
    Kind kind;
    BYTE byMode;
    bool bAccepted;
};

class ModeTest : public ProcessorTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, TheListenersWayBoundsTheMode)
{
    const ModeCase& c = GetParam();
    CProcessorRig rig(c.kind);
    rig.app.byMode = c.byMode;
    EXPECT_EQ(rig.Feed(SessionId("dev")) != FALSE, c.bAccepted);
    ASSERT_EQ(rig.app.newLinks.size(), 1u);
    // an accepted link whose answer then fails a check is known to the application: the failure
    // report reaches its data callback
    EXPECT_EQ(rig.Param()->bNewLinkSucc, TRUE);
    EXPECT_NE(rig.Param()->fnDataCB, nullptr);
    EXPECT_EQ(rig.Param()->pDataUser, &rig.app);
    EXPECT_EQ(rig.Param()->byMode, c.bAccepted ? c.byMode : 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(ModeCase{Kind::Live, 0, true}, ModeCase{Kind::Live, 1, true},
                                           ModeCase{Kind::Live, 2, false}, ModeCase{Kind::Record, 3, true},
                                           ModeCase{Kind::Record, 4, false}, ModeCase{Kind::Voice, 2, true},
                                           ModeCase{Kind::Voice, 3, false}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                             return KindName(info.param.kind) + std::string("Mode") + std::to_string(info.param.byMode);
                         });

// ---- single-kind listeners: the records ----

TEST_F(ProcessorTest, TheApplicationGetsTheSessionIdAndWayAndAPresetKeyBuffer)
{
    for (Kind kind : {Kind::Live, Kind::Record, Kind::Voice}) {
        CProcessorRig rig(kind);
        rig.app.byCbStreamFormat = 1;
        ASSERT_TRUE(rig.Feed(SessionId("front-door")));
        ASSERT_EQ(rig.app.newLinks.size(), 1u);
        const NewLinkCall& call = rig.app.newLinks[0];
        EXPECT_EQ(call.iHandle, 5);
        Bytes want(128, 0);
        memcpy(want.data(), "front-door", 10);
        EXPECT_EQ(call.sessionId, want);
        EXPECT_EQ(call.byEncryptWay, ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE);
        // no socket behind this session: the address stays empty and the step goes on
        EXPECT_EQ(call.strIP, "");
        EXPECT_EQ(call.wPort, 0);
        // the in-record is zero but for the preset key buffer (288 bytes on voice listens)
        Bytes in = call.inRecord;
        BYTE* pKey = nullptr;
        memcpy(&pKey, in.data() + 16, sizeof(pKey));
        EXPECT_EQ(pKey, rig.Param()->pPriKey);
        EXPECT_NE(pKey, nullptr);
        memset(in.data() + 16, 0, 8);
        EXPECT_EQ(in, Bytes(in.size(), 0));
        EXPECT_EQ(rig.Param()->dwPrivateKeyLen, 512u);
        EXPECT_EQ(rig.Param()->dwPubKeyLen, 512u);
        // only live listens take the format
        EXPECT_EQ(rig.Param()->byCbStreamFormat, kind == Kind::Live ? 1 : 0);
    }
}

TEST_F(ProcessorTest, ARefusedOrIncompleteAnswerFailsTheFirstPacket)
{
    {
        CProcessorRig rig(Kind::Live);
        rig.app.bAccept = FALSE;
        EXPECT_FALSE(rig.Feed(SessionId("dev")));
        EXPECT_EQ(rig.Param()->bNewLinkSucc, FALSE);
        EXPECT_EQ(rig.Param()->fnDataCB, nullptr);
    }
    {
        CProcessorRig rig(Kind::Record);
        rig.app.bGiveDataCB = false;
        EXPECT_FALSE(rig.Feed(SessionId("dev")));
        EXPECT_EQ(rig.Param()->fnDataCB, nullptr);
        EXPECT_TRUE(
            m_Log.WaitFor("CZEPASMSRecordProcessor::NewLinkCallback, Failed, SessionID[dev], fnDataCB[0x0], Addr[:0]"));
    }
    {
        CProcessorRig rig(Kind::Live);
        rig.Param()->fnNewLinkCB = nullptr;
        EXPECT_FALSE(rig.Feed(SessionId("dev")));
        EXPECT_TRUE(rig.app.newLinks.empty());
        EXPECT_TRUE(m_Log.WaitFor("[5]CZEPASMSLiveStreamingProcessor::NewLinkCallback, fnNewLinkCB == NULL"));
    }
}

struct ChannelCase {
    uint8_t byChannel;
    bool bAsked; // the application is asked at all
};

class ChannelTest : public ProcessorTest, public ::testing::WithParamInterface<ChannelCase> {};

// The encrypted ways (0x10/0x11 ChaCha20, 0x30/0x31 SM4) reach the application with their key; a
// TLS channel on a plain link and a channel byte that names no way are refused before it hears of them.
TEST_P(ChannelTest, OnlyWaysThatCanBeServedReachTheApplication)
{
    const ChannelCase& c = GetParam();
    CProcessorRig rig(Kind::Live);
    rig.app.privateKey = Pattern(121);
    BOOL bRet = rig.Feed(SessionId("dev", c.byChannel));
    EXPECT_EQ(bRet != FALSE, c.bAsked);
    EXPECT_EQ(rig.app.newLinks.size(), c.bAsked ? 1u : 0u);
    EXPECT_EQ(rig.Param()->bNewLinkSucc, c.bAsked ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelTest,
                         ::testing::Values(ChannelCase{0x01, true}, ChannelCase{0x00, true}, ChannelCase{0x10, true},
                                           ChannelCase{0x11, true}, ChannelCase{0x30, true}, ChannelCase{0x31, true},
                                           ChannelCase{0x20, false}, ChannelCase{0x55, false}),
                         [](const ::testing::TestParamInfo<ChannelCase>& info) {
                             char szName[16];
                             snprintf(szName, sizeof(szName), "Channel0x%02X", info.param.byChannel);
                             return std::string(szName);
                         });

// ---- general listeners ----

class GeneralTest : public ProcessorTest {
protected:
    /* the negotiation as the session runs it with the first packet */
    BOOL Negotiate(CProcessorRig& rig, BYTE byEncryptWay, const std::string& strID = "gen")
    {
        ZEPA_SMS_NEW_LINK_OUT struOut;
        memset(&struOut, 0, sizeof(struOut));
        memcpy(struOut.szSessionID, strID.data(), std::min<size_t>(strID.size(), sizeof(struOut.szSessionID)));
        struOut.byEncryptWay = byEncryptWay;
        ZEPA_SMS_MULTI_NEW_LINK_IN struIn;
        memset(&struIn, 0, sizeof(struIn));
        CoreBase_SetLastError(0);
        return NETTirel::CCoreSMSProcessor::DoNewLinkCallback(rig.Param(), &struOut, &struIn);
    }
};

struct GeneralCase {
    BYTE byWayType;
    BYTE byMode;
    BYTE byEncryptWay;
    DWORD dwKeyLen; // 0: no key given
    bool bAccepted;
    int iError; // last error of a refusal
};

class GeneralAnswerTest : public GeneralTest, public ::testing::WithParamInterface<GeneralCase> {};

TEST_P(GeneralAnswerTest, TheAnswerIsChecked)
{
    const GeneralCase& c = GetParam();
    CProcessorRig rig(Kind::Live, true);
    rig.app.byWayType = c.byWayType;
    rig.app.byMode = c.byMode;
    if (c.dwKeyLen != 0) {
        rig.app.privateKey = Pattern(c.dwKeyLen > 512 ? 600 : c.dwKeyLen, 9);
        rig.app.dwKeyLenAnswer = c.dwKeyLen;
    }
    BOOL bRet = Negotiate(rig, c.byEncryptWay);
    EXPECT_EQ(bRet != FALSE, c.bAccepted);
    ASSERT_EQ(rig.app.newLinks.size(), 1u);
    if (c.bAccepted) {
        EXPECT_EQ(rig.Param()->byWayType, c.byWayType);
        EXPECT_EQ(rig.Param()->byMode, c.byMode);
        EXPECT_EQ(rig.Param()->byEncryptWay, c.byEncryptWay);
        if (c.dwKeyLen != 0 && (c.byEncryptWay == 0 || c.byEncryptWay == 3)) {
            Bytes want = Pattern(c.dwKeyLen, 9);
            want.resize(512, 0);
            EXPECT_EQ(Bytes(rig.Param()->pPriKey, rig.Param()->pPriKey + 512), want);
        }
    } else {
        EXPECT_EQ((int)CoreBase_GetLastError(), c.iError);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, GeneralAnswerTest,
                         ::testing::Values(GeneralCase{0, 0, 2, 0, false, 17}, GeneralCase{4, 0, 2, 0, false, 17},
                                           GeneralCase{1, 2, 2, 0, false, 17}, GeneralCase{2, 3, 2, 0, true, 0},
                                           GeneralCase{3, 2, 2, 0, true, 0}, GeneralCase{1, 0, 0, 0, false, 17},
                                           GeneralCase{1, 0, 0, 513, false, 17}, GeneralCase{1, 0, 0, 121, true, 0},
                                           GeneralCase{1, 0, 3, 512, true, 0}, GeneralCase{2, 0, 2, 0, true, 0}),
                         [](const ::testing::TestParamInfo<GeneralCase>& info) {
                             const GeneralCase& c = info.param;
                             return "Way" + std::to_string(c.byWayType) + "Mode" + std::to_string(c.byMode) +
                                    "Encrypt" + std::to_string(c.byEncryptWay) + "Key" + std::to_string(c.dwKeyLen);
                         });

TEST_F(GeneralTest, ASecondNegotiationIsRefusedWithoutAskingAgain)
{
    CProcessorRig rig(Kind::Live, true);
    ASSERT_TRUE(Negotiate(rig, 2));
    EXPECT_FALSE(Negotiate(rig, 2));
    EXPECT_EQ(rig.app.newLinks.size(), 1u);
    // nor does a session ID the device sends later on
    rig.MakeProcessor();
    ASSERT_TRUE(rig.Feed(LiveData(Pattern(10))));
    EXPECT_FALSE(rig.Feed(SessionId("again")));
    EXPECT_EQ(rig.app.newLinks.size(), 1u);
}

TEST_F(GeneralTest, AMaximumLengthSessionIdIsPrintedWithinItsBound)
{
    CProcessorRig rig(Kind::Live, true);
    std::string strID(128, 'Q');
    ASSERT_TRUE(Negotiate(rig, 2, strID));
    ASSERT_TRUE(m_Log.WaitFor("DoNewLinkCallback, SUCC"));
    for (const SMSLogLine& line : m_Log.Matching("DoNewLinkCallback, SUCC")) {
        EXPECT_NE(line.strText.find("SessionID[" + strID + "], fnDataCB"), std::string::npos) << line.strText;
    }
}

// The general listener's records: way and mode from the answer, the packet type on live ways only.
TEST_F(GeneralTest, DataRecordsCarryTheChosenWay)
{
    struct WayCase {
        Kind kind;
        BYTE byWay;
        BYTE byMode;
    };
    for (WayCase c : {WayCase{Kind::Live, 1, 1}, WayCase{Kind::Record, 2, 3}}) {
        CProcessorRig rig(c.kind, true);
        rig.app.byWayType = c.byWay;
        rig.app.byMode = c.byMode;
        ASSERT_TRUE(Negotiate(rig, 2));
        rig.MakeProcessor();
        const Bytes payload = Pattern(300);
        Bytes data = c.kind == Kind::Live ? LiveData(payload) : RecordData(payload);
        ASSERT_TRUE(
            rig.FeedAll({DevSim::BuildMediaHeadPacket(DevSim::BuildMediaHead(2)), data, DevSim::BuildEndPacket()}));
        ASSERT_EQ(rig.app.data.size(), 2u);
        for (const DataCall& d : rig.app.data) {
            EXPECT_EQ(d.byWayType, c.byWay);
            EXPECT_EQ(d.byMode, c.byMode);
            EXPECT_EQ(d.byStreamPacketType, c.byWay == 1 ? 2 : 0);
        }
        EXPECT_EQ(rig.app.data[1].data, payload);
        EXPECT_EQ(rig.Session()->reports, std::vector<BYTE>{ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END});
        EXPECT_EQ(rig.Processor()->GetRecvDataLen(), payload.size());
    }
}

TEST_F(GeneralTest, AnEncryptedWayNeverFallsBackToPlaintext)
{
    // data in the clear on a link negotiated as encrypted, data on the way, and a key header
    const Bytes frames[] = {LiveData(Pattern(100)), LiveData(Pattern(100), 0x10),
                            Frame(ENUM_CMDID_ECDHHEADER, Pattern(200), 0x10)};
    for (const Bytes& frame : frames) {
        CProcessorRig rig(Kind::Live, true);
        rig.app.privateKey = Pattern(121);
        ASSERT_TRUE(Negotiate(rig, ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20));
        rig.MakeProcessor();
        EXPECT_FALSE(rig.Feed(frame));
        EXPECT_TRUE(rig.app.data.empty());
    }
    /* data on the way before any key header is refused, never opened under an all-zero key */
    EXPECT_TRUE(m_Log.WaitFor("CCoreSMSProcessor::ParseStreamData, No Session Key"));
    /* the key header does not agree with a key that is no EC key */
    EXPECT_TRUE(m_Log.WaitFor("ParseECDHHeader, CoreBase_ECDHComputeShareKeyDer Failed"));
}

} // namespace
