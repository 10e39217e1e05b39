/* A thousand MQTT clients connected at once, then dropped: every one is accepted, and once they are gone
 * no session, thread or descriptor of theirs is left behind (bounded in time). */
#include "MqttServerMgr.h"
#include "MqttTestOwner.h"
#include "ProcessCounts.h"
#include "TlsTestUtil.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

const int kClients = 1000;

class MqttMany : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }

    /* One round: kClients connect, are counted while connected, then drop; the sessions are closed by
     * the owner as each reports its error. */
    void Round(mqtt_test::Owner& owner, WORD wPort, int iRound)
    {
        std::string strGate = "/tmp/zepa_mqtt_many_" + std::to_string(getpid()) + "_" + std::to_string(iRound);
        std::string strLog = strGate + ".log";
        remove(strGate.c_str());
        size_t nBefore = owner.Of(MSG_CONNECT).size();
        tls_test::Child peer;
        ASSERT_TRUE(peer.Start("timeout 120 /usr/bin/python3 " ZEPA_SOURCE_DIR "/tests/peers/mqtt_peer.py many " +
                                   std::to_string(wPort) + " --count " + std::to_string(kClients) + " --gate " +
                                   strGate,
                               strLog));
        ASSERT_TRUE(owner.WaitCount(MSG_CONNECT, nBefore + kClients, 60000)) << peer.Log();
        ASSERT_TRUE(peer.WaitLog("ACCEPTED " + std::to_string(kClients), 30000)) << peer.Log();
        Marlo::CMqttServerMgr* pMgr = Marlo::GetMqttServerMgr();
        ASSERT_NE(nullptr, pMgr);
        EXPECT_EQ((DWORD)kClients, pMgr->GetCurrNum());
        EXPECT_EQ(0, pMgr->GetPreSessionCount());
        std::ofstream(strGate).put('1');
        EXPECT_EQ(0, peer.Join(60000)) << peer.Log();
        EXPECT_TRUE(zepa_test::WaitUntil([&] { return pMgr->GetCurrNum() == 0; }, 60000)) << pMgr->GetCurrNum();
        remove(strGate.c_str());
        remove(strLog.c_str());
    }
};

} // namespace

TEST_F(MqttMany, ThousandClientsConnectAtOnceAndLeaveNothingBehind)
{
    mqtt_test::Owner owner;
    owner.strPassword = "";
    int iListen = mqtt_test::StartListener(&owner);
    ASSERT_GE(iListen, 0);
    WORD wPort = mqtt_test::ListenerPort(iListen);
    // The first round brings the shared pools up; the second must end where the first ended.
    Round(owner, wPort, 1);
    int iFds = CountOpenFds();
    int iThreads = CountProcessThreads();
    Round(owner, wPort, 2);
    EXPECT_TRUE(zepa_test::WaitUntil([&] { return CountOpenFds() <= iFds; }, 20000)) << CountOpenFds() << " > " << iFds;
    EXPECT_TRUE(zepa_test::WaitUntil([&] { return CountProcessThreads() <= iThreads; }, 40000))
        << CountProcessThreads() << " > " << iThreads;
    EXPECT_EQ(2u * kClients, owner.Of(MSG_PRIVATE_ERROR).size());
    CoreBase_MqttServerDestroyListen(iListen);
    CoreBase_MqttServerCloseAll();
}
