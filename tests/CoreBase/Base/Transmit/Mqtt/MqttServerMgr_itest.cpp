/* The MQTT server's managers and function interface: start checks, refused records, SetInfo lengths on
 * a live session, the plain MQTT server link and its accept back-pressure. */
#include "LinkTestUtil.h"
#include "MqttServerMgr.h"
#include "MqttServerSession.h"
#include "MqttTestOwner.h"
#include "ServerLinkMQTT.h"

#include "ComInterfaceCoreBase.h"

#include <gtest/gtest.h>

namespace {

// Gives a test a running library: a failed CoreBase_Init skips the test body, while TearDown still
// runs. The cases written as plain TEST stand outside it because they need the library not started
// or call only a static function.
class MqttMgr : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

} // namespace

// Plain TEST keeps CoreBase_Init out of this case. The zeroed record would be refused on a running
// library as well, so it is the error code, not the -1, that shows the start check answered.
TEST(MqttMgrNotStarted, CreateListenAnswersMinusOneWithError3)
{
    INTER_MQTT_LISTEN_PARAM st;
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(-1, CoreBase_MqttServerCreateListen(&st));
    EXPECT_EQ(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());
}

TEST_F(MqttMgr, RefusedRecords)
{
    EXPECT_EQ(-1, CoreBase_MqttServerCreateListen(nullptr));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    INTER_MQTT_LISTEN_PARAM st;
    memset(&st, 0, sizeof(st));
    strcpy(st.szIP, "127.0.0.1");
    // With an address but no fnCB the record is still refused: a listener needs someone to report
    // to.
    EXPECT_EQ(-1, CoreBase_MqttServerCreateListen(&st)) << "no owner callback";
    Marlo::CMqttServerMgr* pMgr = Marlo::GetMqttServerMgr();
    ASSERT_NE(nullptr, pMgr);
    INTER_MQTT_SERVER_PARAM stSession;
    memset(&stSession, 0, sizeof(stSession));
    stSession.byMQTTType = 4;
    stSession.fnCB = &mqtt_test::Owner::OnEvent;
    // The callback is set here, so its absence cannot be the reason for the refusal. The error
    // code is read once after both calls, which leaves the return value as the only check of this
    // one.
    EXPECT_EQ(-1, pMgr->Create(&stSession));
    EXPECT_EQ(-1, pMgr->Create(nullptr));
    EXPECT_EQ(NET_LUM_ORDER_ERROR, CoreBase_GetLastError());
}

TEST_F(MqttMgr, SetInfoChecksLengthsOnALiveSession)
{
    mqtt_test::Owner owner;
    owner.bCloseOnError = false; // the session fails its first frame but stays a member
    int iListen = mqtt_test::StartListener(&owner);
    ASSERT_GE(iListen, 0);
    VDL_SOCKET s = serverlink_test::Connect(mqtt_test::ListenerPort(iListen));
    ASSERT_NE(VDL_INVALID_SOCKET, s);
    // A first frame that is not a CONNECT names the session to its owner.
    ASSERT_TRUE(serverlink_test::SendAll(s, std::string("\xC0\x00", 2)));
    ASSERT_TRUE(owner.WaitCount(MSG_PRIVATE_INIT_AUTH_CONTEXT, 1));
    // The client knows only its socket. The session handle that SetInfo and Send need comes from
    // the event, so the wait before this must succeed or index 0 would not exist.
    int h = owner.Of(MSG_PRIVATE_INIT_AUTH_CONTEXT)[0].iHandle;
    // 98 bytes is the longest key length tried below, so the key rows stay within the buffer.
    BYTE byKey[98] = {0};
    DWORD dwAlive = 60000;
    // Lengths must match exactly: a key of 97 bytes is taken while 96 and 98 are refused, and a
    // null buffer is refused even with the right length. An unknown command is not an error and
    // answers 0. The rows run in order on one session, so an accepted row stays in force for those
    // after it.
    struct {
        const char* szName;
        DWORD dwCommand;
        void* pBuf;
        DWORD dwLen;
        int iExpect;
    } rows[] = {
        {"KeyOf96", MQTT_CMD_SETINFO_SESSIONKEY, byKey, 96, -1},
        {"KeyOf98", MQTT_CMD_SETINFO_SESSIONKEY, byKey, 98, -1},
        {"KeyOf97", MQTT_CMD_SETINFO_SESSIONKEY, byKey, 97, 0},
        {"NullKey", MQTT_CMD_SETINFO_SESSIONKEY, nullptr, 97, -1},
        {"AliveOf3Bytes", MQTT_CMD_SETINFO_ALIVE_TIMEOUT, &dwAlive, 3, -1},
        {"AliveOf4Bytes", MQTT_CMD_SETINFO_ALIVE_TIMEOUT, &dwAlive, 4, 0},
        {"UnknownCommand17", 17, &dwAlive, 4, 0},
        {"ConnackOf231Bytes", MQTT_CMD_SETINFO_CONNACK_AUTH, byKey, 231, -1},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.iExpect, CoreBase_MqttServerSetInfo(h, r.dwCommand, r.pBuf, r.dwLen)) << r.szName;
    }
    // Nothing may be sent to a client that has not connected.
    std::string body = mqtt_test::Str("t") + "x";
    // The body itself is well formed (00 01, t, then payload x), so the order error comes from the
    // state of the session and not from the data.
    EXPECT_EQ(-1, CoreBase_MqttServerSend(h, MSG_PUBLISH, (BYTE*)&body[0], (DWORD)body.size(), TRUE));
    EXPECT_EQ(NET_LUM_ORDER_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(-1, CoreBase_MqttServerSetInfo(65000, MQTT_CMD_SETINFO_STOP, &dwAlive, 4)) << "empty slot";
    VDL_CloseSocket(s);
    // The listener goes before the sessions so that no new one can appear after CloseAll. The
    // owner was told not to close on error, so CloseAll has to end the session while the owner on
    // this stack still exists.
    CoreBase_MqttServerDestroyListen(iListen);
    CoreBase_MqttServerCloseAll();
}

// For a table of 1000, the given wait of 7 comes back at 500 and 699. From 700 on fixed steps
// replace it: 5, 15 at 800, 25 at 900, and 100 when full. The first step is therefore lower than
// the 7 just before it.
TEST(MqttServerLinkBackPressure, WaitGrowsAsTheTableFills)
{
    struct {
        DWORD dwCurrent;
        int iExpect;
    } rows[] = {{500, 7}, {699, 7}, {700, 5}, {800, 15}, {900, 25}, {1000, 100}};
    for (const auto& r : rows) {
        EXPECT_EQ(r.iExpect, Marlo::CServerLinkMQTT::BackPressureWait(r.dwCurrent, 1000, 7)) << r.dwCurrent;
    }
}

TEST_F(MqttMgr, PlainMqttServerLinkServesAClientAndClosesItsSessionsWithIt)
{
    mqtt_test::Owner owner;
    int iLink = -1;
    struct Bridge {
        mqtt_test::Owner* pOwner;
        // Turns a link event into the record the test owner understands and hands the owner's
        // answer back to the link. Fields not copied stay zero from the memset.
        static int OnEvent(void* pUser, INTER_R_LINK_DATA* pData)
        {
            INTER_MQTT_MSG_INFO stInfo;
            memset(&stInfo, 0, sizeof(stInfo));
            stInfo.byMsgType = pData->byMqttFlag;
            stInfo.dwStats = pData->dwError;
            stInfo.pData = pData->pData;
            stInfo.dwDataLen = pData->dwDataLen;
            // Copies the size of the source, so szTopic must be at least as large as szMqttText.
            memcpy(stInfo.szTopic, pData->szMqttText, sizeof(pData->szMqttText));
            return static_cast<Bridge*>(pUser)->pOwner->Handle(pData->iAcceptHandle, &stInfo);
        }
    } bridge{&owner};
    owner.bCloseOnError = false;
    INTER_SERVER_LINK_COND stCond = serverlink_test::MakeCond(nullptr, 1);
    stCond.byProType = ENUM_LINK_TYPE_MQTT;
    stCond.fnServerDataCB = &Bridge::OnEvent;
    stCond.pUser = &bridge;
    iLink = Interim_CreateServerLink(&stCond);
    ASSERT_GE(iLink, 0) << CoreBase_GetLastError();
    Marlo::CServerLinkMQTT* pLink =
        dynamic_cast<Marlo::CServerLinkMQTT*>(GetCoreGlobalCtrl()->GetServerLinkMgr()->GetMember(iLink));
    ASSERT_NE(nullptr, pLink);
    VDL_SOCKET s = serverlink_test::Connect(serverlink_test::BoundPort(pLink->GetTcpLink()->GetSocket()));
    // CONNECT and PUBLISH go out in one write, so the session must split them itself. 0x30 is a
    // PUBLISH at QoS 0: it has no packet identifier and gets no acknowledgement, which leaves the
    // four CONNACK bytes as the only answer.
    ASSERT_TRUE(serverlink_test::SendAll(s, mqtt_test::Connect("u|1", "u", "good") +
                                                mqtt_test::Packet(0x30, mqtt_test::Str("plain/t") + "hi")));
    EXPECT_EQ(std::string("\x20\x02\x00\x00", 4), link_test::RecvSome(s, 4, 5000));
    ASSERT_TRUE(owner.WaitCount(MSG_PUBLISH, 1));
    EXPECT_EQ("plain/t", owner.Of(MSG_PUBLISH)[0].strTopic);
    EXPECT_EQ("hi", owner.Of(MSG_PUBLISH)[0].strData);
    EXPECT_EQ(1u, Marlo::GetMqttServerMgr()->GetCurrNum());
    // Destroying the link closes every session it accepted.
    EXPECT_TRUE(Interim_DestroyServerLink(iLink));
    // Read without waiting: the sessions must be gone by the time the destroy call returns.
    EXPECT_EQ(0u, Marlo::GetMqttServerMgr()->GetCurrNum());
    bool bClosed = false;
    serverlink_test::ReadToEnd(s, &bClosed, 3000);
    EXPECT_TRUE(bClosed);
    VDL_CloseSocket(s);
}

TEST_F(MqttMgr, ConnectionsWithoutConnectAreBoundedInCount)
{
    // Two connections may wait for their CONNECT. The limit is static and outlives this test's
    // manager, which is why it is set back to 0 at the end.
    Marlo::CMqttServerMgr::SetPreSessionLimits(2, 0);
    mqtt_test::Owner owner;
    int iListen = mqtt_test::StartListener(&owner);
    ASSERT_GE(iListen, 0);
    WORD wPort = mqtt_test::ListenerPort(iListen);
    VDL_SOCKET s1 = serverlink_test::Connect(wPort), s2 = serverlink_test::Connect(wPort);
    Marlo::CMqttServerMgr* pMgr = Marlo::GetMqttServerMgr();
    // Connect can return before the server has registered the client, so both must be seen in the
    // count before the third one tries.
    EXPECT_TRUE(zepa_test::WaitUntil([&] { return pMgr->GetPreSessionCount() == 2; }));
    // The third is refused at once: the server link closes it.
    VDL_SOCKET s3 = serverlink_test::Connect(wPort);
    bool bClosed = false;
    serverlink_test::ReadToEnd(s3, &bClosed, 3000);
    EXPECT_TRUE(bClosed);
    // The refused connection never became a member; the two waiting ones were not touched.
    EXPECT_EQ(2u, pMgr->GetCurrNum());
    // One that sends its CONNECT leaves the ledger and makes room.
    ASSERT_TRUE(serverlink_test::SendAll(s1, mqtt_test::Connect("u|1", "u", "good")));
    EXPECT_EQ(std::string("\x20\x02\x00\x00", 4), link_test::RecvSome(s1, 4, 5000));
    // Polled, because the CONNACK can reach the client before the count is lowered.
    EXPECT_TRUE(zepa_test::WaitUntil([&] { return pMgr->GetPreSessionCount() == 1; })) << pMgr->GetPreSessionCount();
    Marlo::CMqttServerMgr::SetPreSessionLimits(0, 0);
    for (VDL_SOCKET s : {s1, s2, s3}) {
        VDL_CloseSocket(s);
    }
    CoreBase_MqttServerDestroyListen(iListen);
    CoreBase_MqttServerCloseAll();
}
