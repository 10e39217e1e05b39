/* Protocol edge cases of the MQTT server over raw sockets, one named row each: what the session answers
 * on the wire and which events (and which error) reach its owner, also for frames that wait in the
 * socket when the session starts. Also the writers' framing. */
#include "AsyncManager.h"
#include "LinkTestUtil.h"
#include "MqttServerMgr.h"
#include "MqttServerSession.h"
#include "MqttTestOwner.h"

#include "ComInterfaceCoreBase.h"
#include "VDL_AsyncIO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using mqtt_test::Owner;
using mqtt_test::Packet;
using mqtt_test::Str;

namespace {

std::string Bytes(std::initializer_list<int> il)
{
    std::string s;
    for (int b : il) {
        s.push_back((char)b);
    }
    return s;
}

const std::string kConnack311 = Bytes({0x20, 0x02, 0x00, 0x00});
/* The test owner's MQTT 5 CONNACK: reason 0, Topic Alias Maximum 10. */
const std::string kConnack5 = Bytes({0x20, 0x06, 0x00, 0x00, 0x03, 0x22, 0x00, 0x0A});

struct Row {
    const char* szName;
    BYTE byLevel;              /* 4 or 5: a standard CONNECT first; 0: none */
    std::string strConnect;    /* replaces the standard CONNECT when not empty */
    std::string strSend;       /* sent after the CONNACK */
    std::string strExpect;     /* what follows the CONNACK on the wire (a prefix); empty: checked by bNoReply */
    bool bNoReply;             /* nothing at all may follow */
    DWORD dwEvent;             /* an event type to count (0: none) */
    size_t nEvent;             /* how many of it */
    DWORD dwError;             /* the MSG_PRIVATE_ERROR code expected, 0: no error */
    std::string strSendLate{}; /* sent once the error was reported */
};

std::string Publish(BYTE byQos, const std::string& strTopic, WORD wId, const std::string& strPayload,
                    const std::string& strProps = std::string(), bool bMqtt5 = false)
{
    std::string body = Str(strTopic);
    if (byQos > 0) {
        body += Bytes({wId >> 8, wId & 0xFF});
    }
    if (bMqtt5) {
        body += std::string(1, (char)strProps.size()) + strProps;
    }
    return Packet((BYTE)(0x30 | (byQos << 1)), body + strPayload);
}

const Row kRows[] = {
    {"PingReqGetsPingResp", 4, "", Bytes({0xC0, 0x00}), Bytes({0xD0, 0x00}), false, MSG_PINGREQ, 1, 0},
    {"PublishTo1100IsAckedNotPosted", 4, "", Publish(1, "a/1100/b", 5, "x"), Bytes({0x40, 0x02, 0x00, 0x05}), false,
     MSG_PUBLISH, 0, 0},
    {"SubscribeAndUnsubscribeAreAnswered", 4, "",
     Packet(0x82, Bytes({0, 1}) + Str("a/#") + Bytes({1})) + Packet(0xA2, Bytes({0, 2}) + Str("a/#")),
     Bytes({0x90, 0x03, 0x00, 0x01, 0x00, 0xB0, 0x02, 0x00, 0x02}), false, MSG_UNSUBSCRIBE, 1, 0},
    {"Mqtt5UnknownPublishPropertyGetsDisconnect0x82", 5, "", Publish(1, "t", 1, "x", Bytes({0x0B, 0x01}), true),
     Bytes({0xE0, 0x02, 0x82, 0x00}), false, MSG_PUBLISH, 0, NET_LUM_DATA_ERROR},
    {"Mqtt5AliasSetThenUsedReachesTheOwnerTwice", 5, "",
     Publish(1, "t/al", 1, "a", Bytes({0x23, 0x00, 0x03}), true) +
         Publish(1, "", 2, "b", Bytes({0x23, 0x00, 0x03}), true) +
         Publish(1, "", 3, "c", Bytes({0x23, 0x00, 0x04}), true),
     Bytes({0x40, 0x02, 0x00, 0x01, 0x40, 0x02, 0x00, 0x02, 0x40, 0x02, 0x00, 0x03}), false, MSG_PUBLISH, 2, 0},
    {"Mqtt5AliasAboveTheAnnouncedMaximumIsNotKept", 5, "",
     Publish(1, "t/11", 1, "a", Bytes({0x23, 0x00, 0x0B}), true) +
         Publish(1, "", 2, "b", Bytes({0x23, 0x00, 0x0B}), true) +
         Publish(1, "t/10", 3, "c", Bytes({0x23, 0x00, 0x0A}), true),
     Bytes({0x40, 0x02, 0x00, 0x01, 0x40, 0x02, 0x00, 0x02, 0x40, 0x02, 0x00, 0x03}), false, MSG_PUBLISH, 1, 0},
    {"OversizedFrameIsRefusedBeforeAllocation", 4, "", Bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}), "", true,
     MSG_PUBLISH, 0, NET_LUM_DATA_ERROR},
    {"NothingIsAcknowledgedAfterTheError", 4, "", Bytes({0x40, 0x02, 0x00, 0x01}), "", true, MSG_PUBLISH, 0,
     NET_LUM_DATA_ERROR, Publish(1, "t", 9, "late")},
    {"ProtocolLevel3GetsCode1", 0, Packet(0x10, Str("MQTT") + Bytes({3, 0x02, 0, 60}) + Str("u|1")), "",
     Bytes({0x20, 0x02, 0x00, 0x01}), false, MSG_CONNECT, 0, NET_LUM_DATA_ERROR},
    {"FirstFrameNotConnectWithoutAuthenticatorFails", 0, Bytes({0xC0, 0x00}), "", "", true,
     MSG_PRIVATE_INIT_AUTH_CONTEXT, 1, NET_LUM_ORDER_ERROR},
    {"PrivateClientWithoutKeyGetsCode5", 0, mqtt_test::Connect("dev1", "dev1", ""), "", Bytes({0x20, 0x02, 0x00, 0x05}),
     false, MSG_CONNECT, 0, NET_LUM_PARAM_ERROR},
};

class MqttProtocol : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() { Marlo::CMqttServerMgr::SetProxyCycle(1000); }
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

struct Session {
    Owner owner;
    int iListen = -1;
    VDL_SOCKET sock = VDL_INVALID_SOCKET;
    ~Session()
    {
        if (sock != VDL_INVALID_SOCKET) {
            VDL_CloseSocket(sock);
        }
        if (iListen >= 0) {
            CoreBase_MqttServerDestroyListen(iListen);
        }
        CoreBase_MqttServerCloseAll();
    }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Rows, MqttProtocol, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.szName; });

TEST_P(MqttProtocol, AnswersAndEvents)
{
    const Row& r = GetParam();
    Session s;
    // The session stays open after its error, so a late packet would still be answered if it were handled.
    s.owner.bCloseOnError = false;
    s.iListen = mqtt_test::StartListener(&s.owner);
    ASSERT_GE(s.iListen, 0);
    s.sock = serverlink_test::Connect(mqtt_test::ListenerPort(s.iListen));
    ASSERT_NE(VDL_INVALID_SOCKET, s.sock);
    std::string strConnect = !r.strConnect.empty() ? r.strConnect : mqtt_test::Connect("u|1", "u", "good", r.byLevel);
    std::string strConnack = r.strConnect.empty() ? (r.byLevel == 5 ? kConnack5 : kConnack311) : std::string();
    ASSERT_TRUE(serverlink_test::SendAll(s.sock, strConnect));
    if (!strConnack.empty()) {
        ASSERT_EQ(strConnack, link_test::RecvSome(s.sock, strConnack.size(), 5000));
    }
    if (!r.strSend.empty()) {
        ASSERT_TRUE(serverlink_test::SendAll(s.sock, r.strSend));
    }
    if (!r.strExpect.empty()) {
        EXPECT_EQ(r.strExpect, link_test::RecvSome(s.sock, r.strExpect.size(), 5000));
    }
    if (r.dwError != 0) {
        ASSERT_TRUE(s.owner.WaitCount(MSG_PRIVATE_ERROR, 1));
        EXPECT_EQ(r.dwError, s.owner.Of(MSG_PRIVATE_ERROR)[0].dwStats);
        if (!r.strSendLate.empty()) {
            serverlink_test::SendAll(s.sock, r.strSendLate);
        }
    } else {
        VDL_Sleep(200);
        EXPECT_TRUE(s.owner.Of(MSG_PRIVATE_ERROR).empty());
    }
    if (r.bNoReply) {
        bool bClosed = false;
        EXPECT_EQ("", serverlink_test::ReadToEnd(s.sock, &bClosed, 1500));
    }
    if (r.dwEvent != 0) {
        if (r.nEvent > 0) {
            EXPECT_TRUE(s.owner.WaitCount(r.dwEvent, r.nEvent));
        }
        EXPECT_EQ(r.nEvent, s.owner.Of(r.dwEvent).size());
    }
    if (std::string(r.szName) == "Mqtt5AliasAboveTheAnnouncedMaximumIsNotKept") {
        for (const mqtt_test::Event& ev : s.owner.Of(MSG_PUBLISH)) {
            EXPECT_EQ("t/10", ev.strTopic);
        }
    }
    if (std::string(r.szName) == "Mqtt5AliasSetThenUsedReachesTheOwnerTwice") {
        for (const mqtt_test::Event& ev : s.owner.Of(MSG_PUBLISH)) {
            EXPECT_EQ("t/al", ev.strTopic);
        }
    }
    // The owner hears of a failure once, whatever follows.
    VDL_Sleep(100);
    EXPECT_LE(s.owner.Of(MSG_PRIVATE_ERROR).size(), 1u);
}

TEST_F(MqttProtocol, PeerCloseEndsReceivingWithOneError)
{
    Session s;
    s.owner.bCloseOnError = false;
    s.iListen = mqtt_test::StartListener(&s.owner);
    ASSERT_GE(s.iListen, 0);
    s.sock = serverlink_test::Connect(mqtt_test::ListenerPort(s.iListen));
    ASSERT_TRUE(serverlink_test::SendAll(s.sock, mqtt_test::Connect("u|1", "u", "good")));
    ASSERT_EQ(kConnack311, link_test::RecvSome(s.sock, kConnack311.size(), 5000));
    VDL_CloseSocket(s.sock);
    s.sock = VDL_INVALID_SOCKET;
    ASSERT_TRUE(s.owner.WaitCount(MSG_PRIVATE_ERROR, 1));
    // No further work items: nothing more reaches the owner while the session stays open.
    size_t n = s.owner.Events().size();
    VDL_Sleep(1500);
    EXPECT_EQ(n, s.owner.Events().size());
}

/* Frames written with the CONNECT, before the server even accepted the connection, are waiting when the
 * session starts: each is handled once and in order, none is lost to the start's member lock. */
TEST_F(MqttProtocol, FramesWaitingAtStartAreHandledOnceInOrder)
{
    const int kClients = 16;
    Session s;
    s.iListen = mqtt_test::StartListener(&s.owner);
    ASSERT_GE(s.iListen, 0);
    WORD wPort = mqtt_test::ListenerPort(s.iListen);
    const std::string strFrames = mqtt_test::Connect("u|1", "u", "good") +
                                  Packet(0x82, Bytes({0, 7}) + Str("a/#") + Bytes({1})) + Bytes({0xC0, 0x00});
    const std::string strAnswers = kConnack311 + Bytes({0x90, 0x03, 0x00, 0x07, 0x00, 0xD0, 0x00});
    std::vector<VDL_SOCKET> vecSock;
    for (int i = 0; i < kClients; ++i) {
        VDL_SOCKET sock = serverlink_test::Connect(wPort);
        ASSERT_NE(VDL_INVALID_SOCKET, sock);
        vecSock.push_back(sock);
        ASSERT_TRUE(serverlink_test::SendAll(sock, strFrames));
    }
    for (VDL_SOCKET sock : vecSock) {
        EXPECT_EQ(strAnswers, link_test::RecvSome(sock, strAnswers.size(), 5000));
    }
    EXPECT_TRUE(s.owner.WaitCount(MSG_PINGREQ, kClients));
    VDL_Sleep(100);
    EXPECT_EQ((size_t)kClients, s.owner.Of(MSG_CONNECT).size());
    EXPECT_EQ((size_t)kClients, s.owner.Of(MSG_PINGREQ).size());
    EXPECT_TRUE(s.owner.Of(MSG_PRIVATE_ERROR).empty());
    for (VDL_SOCKET sock : vecSock) {
        bool bClosed = false;
        EXPECT_EQ("", serverlink_test::ReadToEnd(sock, &bClosed, 100));
        VDL_CloseSocket(sock);
    }
}

TEST_F(MqttProtocol, ClientIdentifierOfMaximumLengthIsTerminated)
{
    Session s;
    s.iListen = mqtt_test::StartListener(&s.owner);
    ASSERT_GE(s.iListen, 0);
    s.sock = serverlink_test::Connect(mqtt_test::ListenerPort(s.iListen));
    ASSERT_TRUE(serverlink_test::SendAll(s.sock, mqtt_test::Connect(std::string(300, 'c'), "dev", "")));
    ASSERT_TRUE(s.owner.WaitCount(MSG_PRIVATE_SESSION_KEY_SEARCH, 1));
    EXPECT_EQ(std::string(MQTT_ID_TEXT_LEN - 1, 'c'), s.owner.Of(MSG_PRIVATE_SESSION_KEY_SEARCH)[0].strClientID);
}

TEST(MqttWriters, RemainingLengthEncodesLikeTheStandard)
{
    struct {
        DWORD dwValue;
        std::string strBytes;
    } rows[] = {{0, Bytes({0x00})},
                {127, Bytes({0x7F})},
                {128, Bytes({0x80, 0x01})},
                {16383, Bytes({0xFF, 0x7F})},
                {16384, Bytes({0x80, 0x80, 0x01})},
                {268435455, Bytes({0xFF, 0xFF, 0xFF, 0x7F})}};
    for (const auto& row : rows) {
        BYTE by[8] = {0};
        DWORD n = Marlo::CMqttServerSession::EncodeRemainLen(by, row.dwValue);
        EXPECT_EQ(row.strBytes, std::string(reinterpret_cast<char*>(by), n)) << row.dwValue;
        EXPECT_EQ(n, Marlo::CMqttServerSession::GetRemainLenSize(row.dwValue)) << row.dwValue;
    }
}

namespace {

/* Counts the frames it is given and answers each with an AUTH-type packet of its own. */
class CountingAuthenticator : public CMqttAuthenticator {
public:
    explicit CountingAuthenticator(std::atomic<int>* pCount) : m_pCount(pCount) {}
    int Process(INTER_MQTT_FRAME* pFrame, MQTT_SESSION_SETINFO_PROXY, MQTT_SESSION_SEND_PROXY fnSend,
                void* pSession) override
    {
        ++*m_pCount;
        BYTE byBody[2] = {(BYTE)pFrame->dwSessionIndex, 0x00};
        return fnSend(0xF0, byBody, sizeof(byBody), pSession, 0) > 0 ? 1 : 0;
    }

private:
    std::atomic<int>* m_pCount;
};

} // namespace

TEST_F(MqttProtocol, AuthenticatorTakesFramesUntilTheConnect)
{
    Session s;
    std::atomic<int> nFrames{0};
    s.owner.fnHook = [&](int, INTER_MQTT_MSG_INFO* pInfo) {
        if (pInfo->byMsgType == MSG_PRIVATE_INIT_AUTH_CONTEXT) {
            reinterpret_cast<MQTT_SESSION_SETINFO_PROXY>(pInfo->fnSetInfo)(
                MQTT_CMD_SETINFO_AUTHENTICATOR, new CountingAuthenticator(&nFrames), 0, pInfo->pSession);
        }
    };
    s.iListen = mqtt_test::StartListener(&s.owner);
    ASSERT_GE(s.iListen, 0);
    s.sock = serverlink_test::Connect(mqtt_test::ListenerPort(s.iListen));
    std::string strAuth = Packet(0xF0, Bytes({0x18, 0x00}));
    ASSERT_TRUE(serverlink_test::SendAll(s.sock, strAuth + strAuth));
    EXPECT_EQ(8u, link_test::RecvSome(s.sock, 8, 5000).size()) << "one answer of the authenticator per frame";
    ASSERT_TRUE(serverlink_test::SendAll(s.sock, mqtt_test::Connect("u|1", "u", "good")));
    EXPECT_EQ(kConnack311, link_test::RecvSome(s.sock, kConnack311.size(), 5000));
    EXPECT_EQ(2, nFrames.load());
    EXPECT_TRUE(s.owner.WaitCount(MSG_CONNECT, 1));
    EXPECT_EQ(1u, s.owner.Of(MSG_PRIVATE_INIT_AUTH_CONTEXT).size());
    EXPECT_EQ(1u, s.owner.Of(MSG_CONNECT).size());
    EXPECT_TRUE(s.owner.Of(MSG_PRIVATE_ERROR).empty());
}

TEST_F(MqttProtocol, Mqtt5AuthExchangeThenConnackThroughTheOwner)
{
    Session s;
    s.owner.fnHook = [&](int h, INTER_MQTT_MSG_INFO* pInfo) {
        if (pInfo->byMsgType == MSG_AUTH) {
            // The owner continues once with AUTH 0x18, then ends the exchange with a CONNACK.
            static const BYTE s_byMethod[] = {'S', 'C', 'R', 'A', 'M'};
            INTER_MQTT_AUTH_RESULT stAuth;
            memset(&stAuth, 0, sizeof(stAuth));
            stAuth.pAuthMethod = const_cast<BYTE*>(s_byMethod);
            stAuth.wAuthMethodLen = sizeof(s_byMethod);
            stAuth.bContinue = s.owner.Of(MSG_AUTH).empty() ? 1 : 0;
            Interim_MqttServerSetInfo(h, MQTT_CMD_SETINFO_CONNACK_AUTH, &stAuth, sizeof(stAuth));
        }
    };
    // The owner's MQTT 5 CONNACK is sent only after the exchange.
    s.owner.fnConnack = [](int, INTER_MQTT_AUTH_RESULT*) { return 0; };
    s.iListen = mqtt_test::StartListener(&s.owner);
    ASSERT_GE(s.iListen, 0);
    s.sock = serverlink_test::Connect(mqtt_test::ListenerPort(s.iListen));
    ASSERT_TRUE(serverlink_test::SendAll(s.sock, mqtt_test::Connect("u|1", "u", "good", 5)));
    std::string strAuthIn =
        Packet(0xF0, Bytes({0x18, 0x08, 0x15, 0x00, 0x05, 'S', 'C', 'R', 'A', 'M', 0x16, 0x00, 0x00}));
    ASSERT_TRUE(serverlink_test::SendAll(s.sock, strAuthIn));
    std::string strAuthOut = Bytes({0xF0, 0x0A, 0x18, 0x08, 0x15, 0x00, 0x05, 'S', 'C', 'R', 'A', 'M'});
    EXPECT_EQ(strAuthOut, link_test::RecvSome(s.sock, strAuthOut.size(), 5000));
    ASSERT_TRUE(serverlink_test::SendAll(s.sock, strAuthIn));
    std::string strConnack =
        Bytes({0x20, 0x0E, 0x00, 0x00, 0x0B, 0x22, 0x00, 0x00, 0x15, 0x00, 0x05, 'S', 'C', 'R', 'A', 'M'});
    EXPECT_EQ(strConnack, link_test::RecvSome(s.sock, strConnack.size(), 5000));
    EXPECT_TRUE(s.owner.WaitCount(MSG_AUTH, 2));
    EXPECT_EQ(2u, s.owner.Of(MSG_AUTH).size());
    EXPECT_TRUE(s.owner.Of(MSG_PRIVATE_ERROR).empty());
}

namespace {

/* Holds the listener's accepting back: after two clients were accepted and answered the listen thread
 * sleeps for iSleepMs, so clients that connect now wait in the backlog with their bytes sent. */
struct HeldBackListener {
    Session s;
    WORD wPort = 0;
    VDL_SOCKET sockFirst = VDL_INVALID_SOCKET;
    VDL_SOCKET sockSecond = VDL_INVALID_SOCKET;
    UINT64 qwHeldUntil = 0; /* the sleep ends no earlier than this */

    bool Hold(int iSleepMs)
    {
        s.iListen = mqtt_test::StartListener(&s.owner);
        Marlo::CServerLinkTCP* pLink = serverlink_test::TcpLink(Interim_MqttServerGetListenHandle(s.iListen));
        if (pLink == nullptr) {
            return false;
        }
        wPort = serverlink_test::BoundPort(pLink->GetSocket());
        // A first client answered: the listen thread waits in its accept again. The request is read
        // before the next accept, i.e. right after the second client was handed over.
        if (!Answered(&sockFirst)) {
            return false;
        }
        pLink->SetSleepRequest(iSleepMs);
        UINT64 qwDial = VDL_GetTimeTick();
        qwHeldUntil = qwDial + (UINT64)iSleepMs;
        return Answered(&sockSecond);
    }
    bool Answered(VDL_SOCKET* pSock)
    {
        *pSock = serverlink_test::Connect(wPort);
        return *pSock != VDL_INVALID_SOCKET &&
               serverlink_test::SendAll(*pSock, mqtt_test::Connect("u|first", "u", "good")) &&
               link_test::RecvSome(*pSock, kConnack311.size(), 5000) == kConnack311;
    }
    /* True while the clients connected so far are sure to wait for the accept. */
    bool StillHeld() const { return VDL_GetTimeTick() + 50 < qwHeldUntil; }
    ~HeldBackListener()
    {
        for (VDL_SOCKET sock : {sockFirst, sockSecond}) {
            if (sock != VDL_INVALID_SOCKET) {
                VDL_CloseSocket(sock);
            }
        }
    }
};

UINT64 ReceiveCompletions()
{
    VDL_ASYNCIO_STAT st;
    memset(&st, 0, sizeof(st));
    VDL_AsyncIO_GetStat(Marlo::GetAsyncManager()->GetProtocolAsyncIO(), &st);
    return st.u64Completed;
}

struct WaitingRow {
    const char* szName;
    std::string strPayload; /* of the one PUBLISH each client sends, empty: none */
    std::string strWaiting; /* sent before the session starts */
    std::string strLater;   /* sent once the session answered what was waiting (or after a pause) */
    std::string strAnswers; /* everything the client must receive, in order */
    DWORD dwError;          /* the one MSG_PRIVATE_ERROR expected, 0: none */
    bool bNoCompletion;     /* what waited is answered without the receive queue delivering anything */
};

const std::string kLongPayload(6000, 'p');
const std::string kSubscribe = Packet(0x82, Bytes({0, 7}) + Str("a/#") + Bytes({1}));
const std::string kSuback = Bytes({0x90, 0x03, 0x00, 0x07, 0x00});
const std::string kPing = Bytes({0xC0, 0x00});
const std::string kPong = Bytes({0xD0, 0x00});

const WaitingRow kWaitingRows[] = {
    {"ConnectAlone", "", mqtt_test::Connect("u|w", "u", "good"), "", kConnack311, 0, true},
    {"ConnectSubscribePingInOrder", "", mqtt_test::Connect("u|w", "u", "good") + kSubscribe + kPing, "",
     kConnack311 + kSuback + kPong, 0, true},
    {"PublishLongerThanTheFirstRead", kLongPayload,
     mqtt_test::Connect("u|w", "u", "good") + Publish(1, "t/big", 5, kLongPayload) + kPing, "",
     kConnack311 + Bytes({0x40, 0x02, 0x00, 0x05}) + kPong, 0, false},
    {"HalfAConnectThenTheRest", "", mqtt_test::Connect("u|w", "u", "good").substr(0, 9),
     mqtt_test::Connect("u|w", "u", "good").substr(9) + kPing, kConnack311 + kPong, 0, false},
    {"OversizedFirstFrameEndsTheStream", "", Bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}), kPing, "", NET_LUM_DATA_ERROR,
     true},
};

void PrintTo(const WaitingRow& r, std::ostream* pOs)
{
    *pOs << r.szName;
}

class MqttWaitingAtStart : public ::testing::TestWithParam<WaitingRow> {
protected:
    static void SetUpTestSuite() { Marlo::CMqttServerMgr::SetProxyCycle(1000); }
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Rows, MqttWaitingAtStart, ::testing::ValuesIn(kWaitingRows),
                         [](const ::testing::TestParamInfo<WaitingRow>& info) { return info.param.szName; });

/* Clients whose bytes wait in the socket when their session starts: the session reads them before its
 * link receives, and what it could not take comes through the link after them, in order. */
TEST_P(MqttWaitingAtStart, AnsweredOnceInOrder)
{
    const WaitingRow& r = GetParam();
    const int kClients = 6;
    HeldBackListener h;
    h.s.owner.bCloseOnError = false;
    ASSERT_TRUE(h.Hold(1500));
    size_t nErrorsBefore = h.s.owner.Of(MSG_PRIVATE_ERROR).size();
    size_t nConnectsBefore = h.s.owner.Of(MSG_CONNECT).size();
    UINT64 qwCompletions = ReceiveCompletions();
    std::vector<VDL_SOCKET> vecSock;
    for (int i = 0; i < kClients; ++i) {
        VDL_SOCKET sock = serverlink_test::Connect(h.wPort);
        ASSERT_NE(VDL_INVALID_SOCKET, sock);
        vecSock.push_back(sock);
        ASSERT_TRUE(serverlink_test::SendAll(sock, r.strWaiting));
    }
    bool bHeld = h.StillHeld();
    if (!r.strLater.empty()) {
        VDL_Sleep(1600); // the sessions have started and taken what waited
        for (VDL_SOCKET sock : vecSock) {
            serverlink_test::SendAll(sock, r.strLater);
        }
    }
    for (VDL_SOCKET sock : vecSock) {
        if (!r.strAnswers.empty()) {
            EXPECT_EQ(r.strAnswers, link_test::RecvSome(sock, r.strAnswers.size(), 8000));
        }
    }
    if (r.dwError != 0) {
        ASSERT_TRUE(h.s.owner.WaitCount(MSG_PRIVATE_ERROR, nErrorsBefore + kClients));
    } else {
        ASSERT_TRUE(h.s.owner.WaitCount(MSG_CONNECT, nConnectsBefore + kClients));
    }
    VDL_Sleep(200);
    std::vector<mqtt_test::Event> vecErrors = h.s.owner.Of(MSG_PRIVATE_ERROR);
    ASSERT_EQ(nErrorsBefore + (r.dwError != 0 ? kClients : 0), vecErrors.size());
    for (size_t i = nErrorsBefore; i < vecErrors.size(); ++i) {
        EXPECT_EQ(r.dwError, vecErrors[i].dwStats);
    }
    EXPECT_EQ(nConnectsBefore + (r.dwError != 0 ? 0 : kClients), h.s.owner.Of(MSG_CONNECT).size());
    std::vector<mqtt_test::Event> vecPublishes = h.s.owner.Of(MSG_PUBLISH);
    ASSERT_EQ(r.strPayload.empty() ? 0u : (size_t)kClients, vecPublishes.size());
    for (const mqtt_test::Event& ev : vecPublishes) {
        EXPECT_EQ(r.strPayload, ev.strData);
    }
    if (r.bNoCompletion && bHeld) {
        EXPECT_EQ(qwCompletions, ReceiveCompletions()) << "what waited went through the receive queue";
    }
    for (VDL_SOCKET sock : vecSock) {
        bool bClosed = false;
        // Nothing more: a frame answered twice, or one answered after the stream's end, would show here.
        EXPECT_EQ("", serverlink_test::ReadToEnd(sock, &bClosed, 100));
        VDL_CloseSocket(sock);
    }
}

/* Sessions closed while they start on frames that waited for them: none is left behind and every client
 * is disconnected. */
TEST_F(MqttProtocol, CloseAllWhileWaitingConnectsStart)
{
    const int kClients = 48;
    HeldBackListener h;
    ASSERT_TRUE(h.Hold(800));
    std::vector<VDL_SOCKET> vecSock;
    for (int i = 0; i < kClients; ++i) {
        VDL_SOCKET sock = serverlink_test::Connect(h.wPort);
        ASSERT_NE(VDL_INVALID_SOCKET, sock);
        vecSock.push_back(sock);
        ASSERT_TRUE(serverlink_test::SendAll(sock, mqtt_test::Connect("u|c" + std::to_string(i), "u", "good") + kPing));
    }
    // Close everything again and again while the held-back connections are accepted and started.
    UINT64 qwUntil = h.qwHeldUntil + 600;
    while (VDL_GetTimeTick() < qwUntil) {
        CoreBase_MqttServerCloseAll();
        VDL_Sleep(1);
    }
    CoreBase_MqttServerDestroyListen(h.s.iListen);
    h.s.iListen = -1;
    CoreBase_MqttServerCloseAll();
    EXPECT_EQ(0u, Marlo::GetMqttServerMgr()->GetCurrNum());
    for (VDL_SOCKET sock : vecSock) {
        bool bClosed = false;
        serverlink_test::ReadToEnd(sock, &bClosed, 5000);
        EXPECT_TRUE(bClosed) << "a client stayed connected";
        VDL_CloseSocket(sock);
    }
}
