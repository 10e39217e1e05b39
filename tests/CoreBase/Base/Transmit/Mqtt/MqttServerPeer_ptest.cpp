/* The MQTT server against real clients: paho (MQTT 3.1.1 and 5) and mosquitto_pub/sub connect to a
 * listener of a test owner, are accepted or refused by it, publish at QoS 0 and 1, subscribe and
 * unsubscribe, receive the owner's publishes and use topic aliases; a private-variant client's payloads
 * travel AES encrypted both ways; silent clients are timed out; TLS through the MQTT server link works
 * with mosquitto_pub --cafile. */
#include "MqttServerMgr.h"
#include "MqttTestOwner.h"
#include "ServerLinkMQTT.h"
#include "TlsTestUtil.h"

#include "ComInterfaceCoreBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

using mqtt_test::Event;
using mqtt_test::Owner;
using tls_test::Child;

namespace {

// The trailing space lets a test append the peer's mode and arguments. The timeout command ends a
// peer that hangs, so it cannot outlive a failed test for long.
const std::string kPeer = "timeout 60 /usr/bin/python3 " ZEPA_SOURCE_DIR "/tests/peers/mqtt_peer.py ";

/* Destroys the listener and every session before the owner goes. */
struct ListenGuard {
    int h = -1;
    // Works by declaration order: locals are destroyed in reverse, so a test must declare its
    // Owner before this guard. The listener goes first so that no session is accepted after
    // CloseAll. With h still -1 only the sessions are closed.
    ~ListenGuard()
    {
        if (h >= 0) {
            CoreBase_MqttServerDestroyListen(h);
        }
        CoreBase_MqttServerCloseAll();
    }
};

std::string TmpLog(const std::string& strName)
{
    // The process id keeps test programs running side by side apart. Within one process the same
    // name gives the same file, so children alive together need different names.
    return "/tmp/zepa_mqtt_" + std::to_string(getpid()) + "_" + strName + ".log";
}

/* The owner's PUBLISH body at QoS 0: topic length, topic, (MQTT 5: an empty property list,) payload. */
std::string PublishBody(const std::string& strTopic, const std::string& strPayload, bool bMqtt5 = false)
{
    // For topic cmd/x and payload from-owner, MQTT 5 gives 00 05, cmd/x, 00, from-owner; without
    // MQTT 5 the single 00 is missing. The zero byte is built with a count because a "\0" literal
    // would give an empty string.
    return mqtt_test::Str(strTopic) + (bMqtt5 ? std::string(1, '\0') : std::string()) + strPayload;
}

// Looks only at what has arrived so far and does not wait. Callers first wait for an event or for
// the client's exit.
bool HasPublish(Owner& owner, const std::string& strTopic, const std::string& strData)
{
    for (const Event& ev : owner.Of(MSG_PUBLISH)) {
        if (ev.strTopic == strTopic && ev.strData == strData) {
            return true;
        }
    }
    return false;
}

// Base of the suites in this file. Derived suites inherit SetUpTestSuite, so the short times are
// set before the first CoreBase_Init of each of them, whichever suite runs first.
class MqttPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Fast keep-alive cycle and pre-session time-out, read when the managers are made.
        Marlo::CMqttServerMgr::SetProxyCycle(1000);
        Marlo::CMqttServerMgr::SetPreSessionLimits(0, 2500);
    }
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }

    /* Sends the owner's publish once the session subscribed. */
    static void PublishAfterSubscribe(Owner& owner, const std::string& strTopic, const std::string& strPayload)
    {
        // A publish sent before the subscription would have no receiver, so the SUBSCRIBE event is
        // awaited first. If it never comes, the assertion leaves only this helper and the calling
        // test goes on to its own checks.
        ASSERT_TRUE(owner.WaitCount(MSG_SUBSCRIBE, 1));
        int h = owner.Of(MSG_SUBSCRIBE)[0].iHandle;
        bool bMqtt5 = false;
        for (const Event& ev : owner.Of(MSG_CONNECT)) {
            // byStandard 2 marks an MQTT 5 session. The handle must match as well, because the
            // owner may hold CONNECT events of earlier clients. A wrong answer would spoil the
            // body: without the property length byte an MQTT 5 client would take the f of
            // from-owner (0x66) as 102 bytes of properties.
            bMqtt5 = bMqtt5 || (ev.iHandle == h && ev.byStandard == 2);
        }
        std::string body = PublishBody(strTopic, strPayload, bMqtt5);
        EXPECT_GT(CoreBase_MqttServerSend(h, MSG_PUBLISH, (BYTE*)&body[0], (DWORD)body.size(), TRUE), 0);
    }
};

struct PahoCase {
    const char* szName;
    const char* szVersion;
    bool bAlias;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from MqttPeer.
class MqttPaho : public MqttPeer, public ::testing::WithParamInterface<PahoCase> {};

// bAlias also stands for MQTT 5 in the test, which expects byStandard 2 when it is set and 1
// otherwise. An MQTT 5 row without an alias would need a field of its own.
const PahoCase kPahoCases[] = {
    {"Mqtt311", "311", false},
    {"Mqtt5WithTopicAlias", "5", true},
};

} // namespace

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Versions, MqttPaho, ::testing::ValuesIn(kPahoCases),
                         [](const ::testing::TestParamInfo<PahoCase>& info) { return info.param.szName; });

TEST_P(MqttPaho, ConnectsPublishesSubscribesAndReceivesTheOwnersPublish)
{
    const PahoCase& c = GetParam();
    Owner owner;
    ListenGuard listen;
    listen.h = mqtt_test::StartListener(&owner);
    ASSERT_GE(listen.h, 0) << CoreBase_GetLastError();
    WORD wPort = mqtt_test::ListenerPort(listen.h);
    ASSERT_NE(0, wPort);
    Child peer;
    ASSERT_TRUE(
        peer.Start(kPeer + "paho " + std::to_string(wPort) + " --version " + c.szVersion + (c.bAlias ? " --alias" : ""),
                   TmpLog(c.szName)));
    // Runs before Join because the peer's log must already hold the owner's message when the peer
    // ends.
    PublishAfterSubscribe(owner, "cmd/x", "from-owner");
    EXPECT_EQ(0, peer.Join(40000)) << peer.Log();
    std::string strLog = peer.Log();
    EXPECT_NE(std::string::npos, strLog.find("CONNACK 0")) << strLog;
    EXPECT_NE(std::string::npos, strLog.find("PUBACK")) << strLog;
    // PUBACK is also found inside NO_PUBACK, so the check above would pass on a missing
    // acknowledgement without this one.
    EXPECT_EQ(std::string::npos, strLog.find("NO_PUBACK")) << strLog;
    EXPECT_NE(std::string::npos, strLog.find("SUBACK")) << strLog;
    EXPECT_NE(std::string::npos, strLog.find("MSG cmd/x from-owner")) << strLog;
    EXPECT_NE(std::string::npos, strLog.find("UNSUBACK")) << strLog;
    EXPECT_NE(std::string::npos, strLog.find("DONE")) << strLog;

    // The peer can exit before the server has handled its last packet, so the events are read only
    // after the DISCONNECT has reached the owner.
    ASSERT_TRUE(owner.WaitCount(MSG_DISCONNECT, 1));
    auto connects = owner.Of(MSG_CONNECT);
    ASSERT_EQ(1u, connects.size());
    EXPECT_EQ(c.bAlias ? 2 : 1, connects[0].byStandard);
    EXPECT_EQ("u", connects[0].strClientID);
    EXPECT_EQ("good", connects[0].strPassword);
    EXPECT_TRUE(HasPublish(owner, "t/q0", "p0"));
    EXPECT_TRUE(HasPublish(owner, "t/q1", "p1"));
    EXPECT_EQ(1u, owner.Of(MSG_UNSUBSCRIBE).size());
    if (c.bAlias) {
        // The second publish carried only the alias: the owner still sees the topic.
        EXPECT_TRUE(HasPublish(owner, "t/alias", "a1"));
        EXPECT_TRUE(HasPublish(owner, "t/alias", "a2"));
        // A publish must be marked as MQTT 5 whether it named its topic or only the alias.
        for (const Event& ev : owner.Of(MSG_PUBLISH)) {
            EXPECT_EQ(1, ev.byMqtt5);
        }
    }
}

struct RefuseCase {
    const char* szName;
    const char* szVersion;
    const char* szExpect;
};

class MqttRefuse : public MqttPeer, public ::testing::WithParamInterface<RefuseCase> {};

// The same refusal has a different code in each version: 4 in MQTT 3.1.1 and 0x86 in MQTT 5, which
// the peer logs in decimal as 134.
const RefuseCase kRefuseCases[] = {
    {"Mqtt311BadPasswordGetsCode4", "311", "CONNACK 4"},
    {"Mqtt5BadPasswordGets0x86", "5", "CONNACK 134"},
};

INSTANTIATE_TEST_SUITE_P(Versions, MqttRefuse, ::testing::ValuesIn(kRefuseCases),
                         [](const ::testing::TestParamInfo<RefuseCase>& info) { return info.param.szName; });

TEST_P(MqttRefuse, OwnerRefusesAndTheSessionReportsItsError)
{
    const RefuseCase& c = GetParam();
    Owner owner;
    ListenGuard listen;
    listen.h = mqtt_test::StartListener(&owner);
    ASSERT_GE(listen.h, 0);
    Child peer;
    ASSERT_TRUE(peer.Start(kPeer + "paho " + std::to_string(mqtt_test::ListenerPort(listen.h)) + " --version " +
                               c.szVersion + " --password bad",
                           TmpLog(c.szName)));
    // The peer exits with 0 although it was refused; the refusal shows only in its log.
    EXPECT_EQ(0, peer.Join(30000)) << peer.Log();
    EXPECT_NE(std::string::npos, peer.Log().find(c.szExpect)) << peer.Log();
    ASSERT_TRUE(owner.WaitCount(MSG_PRIVATE_ERROR, 1));
    // The owner does see the CONNECT, since it is the one that judges the password. A private
    // client without a key is turned away earlier and leaves no such event.
    EXPECT_EQ(1u, owner.Of(MSG_CONNECT).size());
    EXPECT_TRUE(owner.Of(MSG_PUBLISH).empty());
}

struct MosquittoCase {
    const char* szName;
    const char* szVersion;
};

class MqttMosquitto : public MqttPeer, public ::testing::WithParamInterface<MosquittoCase> {};

const MosquittoCase kMosquittoCases[] = {
    {"Mqtt311", "mqttv311"},
    {"Mqtt5", "mqttv5"},
};

INSTANTIATE_TEST_SUITE_P(Versions, MqttMosquitto, ::testing::ValuesIn(kMosquittoCases),
                         [](const ::testing::TestParamInfo<MosquittoCase>& info) { return info.param.szName; });

TEST_P(MqttMosquitto, PubAtQos1SubReceivesAndBadPasswordIsRefused)
{
    const MosquittoCase& c = GetParam();
    Owner owner;
    ListenGuard listen;
    listen.h = mqtt_test::StartListener(&owner);
    ASSERT_GE(listen.h, 0);
    // The client identifier is quoted because an unquoted | would start a shell pipe. The common
    // part ends in a space so that password, QoS and message can follow.
    std::string strBase = "timeout 30 mosquitto_pub -h 127.0.0.1 -p " +
                          std::to_string(mqtt_test::ListenerPort(listen.h)) + " -V " + c.szVersion + " -i 'u|1' -u u ";
    Child pub;
    ASSERT_TRUE(pub.Start(strBase + "-P good -q 1 -t t/m -m hello-" + c.szVersion, TmpLog("pub")));
    // At QoS 1 mosquitto_pub waits for its acknowledgement, so exit code 0 also shows that the
    // PUBACK arrived.
    EXPECT_EQ(0, pub.Join(30000)) << pub.Log();
    ASSERT_TRUE(owner.WaitCount(MSG_PUBLISH, 1));
    EXPECT_TRUE(HasPublish(owner, "t/m", std::string("hello-") + c.szVersion));
    // A QoS 1 publish carries a packet identifier, and zero is not a valid one.
    EXPECT_NE(0u, owner.Of(MSG_PUBLISH)[0].dwMessageID);

    Child bad;
    ASSERT_TRUE(bad.Start(strBase + "-P bad -q 1 -t t/m -m nope", TmpLog("bad")));
    // Unlike the Python peer, mosquitto_pub reports a refused connection through a non-zero exit
    // code.
    EXPECT_NE(0, bad.Join(30000)) << bad.Log();
    EXPECT_FALSE(HasPublish(owner, "t/m", "nope"));

    Child sub;
    // -C 1 makes the subscriber exit after one message, which lets Join succeed, and -v prints the
    // topic before the payload, giving the line searched for below. The quotes keep the wildcard
    // away from the shell.
    ASSERT_TRUE(sub.Start("timeout 30 mosquitto_sub -h 127.0.0.1 -p " +
                              std::to_string(mqtt_test::ListenerPort(listen.h)) + " -V " + c.szVersion +
                              " -i 's|2' -u s -P good -q 1 -C 1 -t 'cmd/#' -v",
                          TmpLog("sub")));
    // The two publishers before never subscribed, so the first SUBSCRIBE event belongs to this
    // client.
    PublishAfterSubscribe(owner, "cmd/y", "to-sub");
    EXPECT_EQ(0, sub.Join(30000)) << sub.Log();
    EXPECT_NE(std::string::npos, sub.Log().find("cmd/y to-sub")) << sub.Log();
}

TEST_F(MqttPeer, PrivateVariantPayloadsTravelEncryptedBothWays)
{
    const std::string strKey = "0123456789abcdef", strIv = "fedcba9876543210";
    Owner owner;
    // Set before the listener starts, so the owner can answer the key search of the first session.
    // Both strings are 16 characters long, the size of an AES-128 key and of an AES block.
    owner.SetKey(strKey, strIv);
    ListenGuard listen;
    listen.h = mqtt_test::StartListener(&owner);
    ASSERT_GE(listen.h, 0);
    // Writes two digits for each byte, so the character 0 becomes 30 and the 16-byte key becomes
    // 32 digits. Looping over unsigned char matters: a negative char would be widened and print as
    // more than two digits.
    auto hex = [](const std::string& s) {
        std::string out;
        char sz[3];
        for (unsigned char ch : s) {
            snprintf(sz, sizeof(sz), "%02x", ch);
            out += sz;
        }
        return out;
    };
    Child peer;
    ASSERT_TRUE(peer.Start(kPeer + "private " + std::to_string(mqtt_test::ListenerPort(listen.h)) +
                               " --client dev1 --user dev1 --key " + hex(strKey) + " --iv " + hex(strIv) +
                               " --will last-words",
                           TmpLog("private")));
    ASSERT_TRUE(owner.WaitCount(MSG_SUBSCRIBE, 1)) << peer.Log();
    // The private client's first SUBSCRIBE carries its decrypted will.
    EXPECT_EQ("last-words", owner.Of(MSG_SUBSCRIBE)[0].strData);
    int h = owner.Of(MSG_SUBSCRIBE)[0].iHandle;
    std::string body = PublishBody("down/1", "secret reply");
    // The owner hands over plain text. That the peer logs it as DECRYPTED shows the session
    // encrypted it on the way out.
    EXPECT_GT(CoreBase_MqttServerSend(h, MSG_PUBLISH, (BYTE*)&body[0], (DWORD)body.size(), FALSE), 0);
    EXPECT_EQ(0, peer.Join(30000)) << peer.Log();
    EXPECT_NE(std::string::npos, peer.Log().find("CONNACK 0")) << peer.Log();
    EXPECT_NE(std::string::npos, peer.Log().find("PUBACK")) << peer.Log();
    EXPECT_NE(std::string::npos, peer.Log().find("DECRYPTED down/1 secret reply")) << peer.Log();
    EXPECT_TRUE(HasPublish(owner, "up/1", "hello private"));
    // One key search serves the whole session: the will, the client's publish and the owner's
    // reply.
    EXPECT_EQ(1u, owner.Of(MSG_PRIVATE_SESSION_KEY_SEARCH).size());
    ASSERT_EQ(1u, owner.Of(MSG_CONNECT).size());
    // 0 marks the private variant, beside 1 for MQTT 3.1.1 and 2 for MQTT 5.
    EXPECT_EQ(0, owner.Of(MSG_CONNECT)[0].byStandard);
}

// What decides this case is that SetKey is not called on the owner; the key and IV given to the
// peer play no part. The client gets CONNACK 5 and the owner gets the error but no CONNECT event.
TEST_F(MqttPeer, PrivateClientWithoutKeyIsRefused)
{
    Owner owner;
    ListenGuard listen;
    listen.h = mqtt_test::StartListener(&owner);
    ASSERT_GE(listen.h, 0);
    Child peer;
    ASSERT_TRUE(peer.Start(kPeer + "private " + std::to_string(mqtt_test::ListenerPort(listen.h)) +
                               " --client dev1 --user dev1 --key 00000000000000000000000000000000 --iv "
                               "01000000000000000000000000000000",
                           TmpLog("nokey")));
    EXPECT_EQ(0, peer.Join(30000)) << peer.Log();
    EXPECT_NE(std::string::npos, peer.Log().find("CONNACK 5")) << peer.Log();
    ASSERT_TRUE(owner.WaitCount(MSG_PRIVATE_ERROR, 1));
    EXPECT_TRUE(owner.Of(MSG_CONNECT).empty());
}

struct SilentCase {
    const char* szName;
    const char* szArgs;
};

class MqttSilent : public MqttPeer, public ::testing::WithParamInterface<SilentCase> {};

// The first client sends its CONNECT and then falls silent, so the alive time-out ends it. The
// second has no arguments and sends no CONNECT, so the pre-session time-out has to.
const SilentCase kSilentCases[] = {
    {"ConnectedClientOutlivesItsAliveTimeOut", " --client 'u|1' --user u"},
    {"ClientWithoutConnectOutlivesThePreSessionTimeOut", ""},
};

INSTANTIATE_TEST_SUITE_P(Clients, MqttSilent, ::testing::ValuesIn(kSilentCases),
                         [](const ::testing::TestParamInfo<SilentCase>& info) { return info.param.szName; });

TEST_P(MqttSilent, IsReportedWithError10AndClosed)
{
    Owner owner;
    owner.strPassword = "";
    ListenGuard listen;
    // 2000 ms is the alive time-out of the first row; the second row runs into the 2500 ms set by
    // the fixture. The long wait below leaves room for the cycle that does the checking.
    listen.h = mqtt_test::StartListener(&owner, 2000);
    ASSERT_GE(listen.h, 0);
    Child peer;
    ASSERT_TRUE(peer.Start(kPeer + "silent " + std::to_string(mqtt_test::ListenerPort(listen.h)) + GetParam().szArgs,
                           TmpLog("silent")));
    ASSERT_TRUE(owner.WaitCount(MSG_PRIVATE_ERROR, 1, 20000)) << peer.Log();
    EXPECT_EQ((DWORD)NET_LUM_NETWORK_RECV_TIMEOUT, owner.Of(MSG_PRIVATE_ERROR)[0].dwStats);
    EXPECT_EQ(0, peer.Join(20000)) << peer.Log();
    EXPECT_NE(std::string::npos, peer.Log().find("CLOSED")) << peer.Log();
    // Counted again once the peer has seen its connection closed: the closing must not report a
    // second error.
    EXPECT_EQ(1u, owner.Of(MSG_PRIVATE_ERROR).size());
}

namespace {

/* The owner of an MQTT server link: server-link events carry the session's events. */
struct LinkOwner {
    Owner owner;
    // Atomic because the callbacks may read it on server threads while the test thread stores the
    // handle. It stays -1 until the link has been created.
    std::atomic<int> iLink{-1};

    static int OnEvent(void* pUser, INTER_R_LINK_DATA* pData)
    {
        LinkOwner* pSelf = static_cast<LinkOwner*>(pUser);
        INTER_MQTT_MSG_INFO stInfo;
        memset(&stInfo, 0, sizeof(stInfo));
        stInfo.byMsgType = pData->byMqttFlag;
        stInfo.dwStats = pData->dwError;
        stInfo.pData = pData->pData;
        stInfo.dwDataLen = pData->dwDataLen;
        // The two copies take their size from different sides: this one from the source, so
        // szTopic must be able to hold it, the next from the destination, so szDeviceID must be at
        // least that long.
        memcpy(stInfo.szTopic, pData->szMqttText, sizeof(pData->szMqttText));
        memcpy(stInfo.szClientID, pData->szDeviceID, sizeof(stInfo.szClientID));
        // The link event carries the SetInfo function and the session pointer as integers; they
        // are cast back so the owner can use them as it does with a direct listener.
        stInfo.fnSetInfo = reinterpret_cast<void*>(pData->u64MqttValue[1]);
        stInfo.pSession = reinterpret_cast<void*>(pData->u64MqttValue[2]);
        stInfo.dwMessageID = pData->dwSequence;
        return pSelf->owner.Handle(pData->iAcceptHandle, &stInfo);
    }
};

} // namespace

TEST_F(MqttPeer, TlsThroughTheMqttServerLinkWorksWithMosquittoPub)
{
    tls_test::CertDir certs;
    ASSERT_TRUE(certs.Ok());
    std::string strCert = certs.Path("server.pem"), strKey = certs.Path("server.key");
    LinkOwner link;
    // These sessions belong to the link, so closing them and answering their CONNECT go through
    // the link handle together with the accept handle.
    link.owner.fnClose = [&link](int h) { Interim_CloseAcceptHandle(link.iLink, h); };
    link.owner.fnConnack = [&link](int h, INTER_MQTT_AUTH_RESULT* p) {
        return Interim_SetInfo(link.iLink, h, MQTT_CMD_SETINFO_CONNACK_AUTH, p, (int)sizeof(*p));
    };
    INTER_SERVER_LINK_COND stCond = serverlink_test::MakeCond(nullptr, 1);
    stCond.byProType = ENUM_LINK_TYPE_MQTT;
    stCond.fnServerDataCB = &LinkOwner::OnEvent;
    stCond.pUser = &link;
    stCond.struOwnerInfo[SERVER_LINK_MQTT_TLS_OFFSET] = 1;
    // The record takes writable char pointers into these strings, which is why the paths are kept
    // in named, non-const strings that live until the end of the test.
    stCond.struExtend.pUserCertificateFile = &strCert[0];
    stCond.struExtend.pUserPrivateKeyFile = &strKey[0];
    link.iLink = Interim_CreateServerLink(&stCond);
    ASSERT_GE(link.iLink.load(), 0) << CoreBase_GetLastError();
    // Declared after the owner and the certificates, so it is destroyed before them and the link
    // is gone while they still exist.
    serverlink_test::LinkGuard guard;
    guard.h = link.iLink;
    Marlo::CServerLinkMQTT* pLink =
        dynamic_cast<Marlo::CServerLinkMQTT*>(GetCoreGlobalCtrl()->GetServerLinkMgr()->GetMember(link.iLink));
    ASSERT_NE(nullptr, pLink);
    WORD wPort = serverlink_test::BoundPort(pLink->GetTcpLink()->GetSocket());
    // Both versions use the same link and owner, and the events add up. The version in the
    // payload, over-mqttv311 or over-mqttv5, keeps the first message from satisfying the second
    // check.
    for (const char* szVersion : {"mqttv311", "mqttv5"}) {
        Child pub;
        ASSERT_TRUE(pub.Start("timeout 30 mosquitto_pub -h 127.0.0.1 -p " + std::to_string(wPort) + " --cafile " +
                                  certs.Path("ca.pem") + " -V " + szVersion +
                                  " -i 'u|1' -u u -P good -q 1 -t tls/t -m over-" + szVersion,
                              TmpLog("tls")));
        EXPECT_EQ(0, pub.Join(30000)) << pub.Log();
        EXPECT_TRUE(HasPublish(link.owner, "tls/t", std::string("over-") + szVersion));
    }
}
