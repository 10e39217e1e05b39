// A unit the peer never acknowledges is sent 127 times in all, each after the retransmission
// time-out; then the connection is closed and its owner told, instead of the unit being released
// as if it had arrived. A unit the peer proves missing goes again at growing intervals, so a peer
// that is slow to take it does not use up those sends within a second.
#include "ComInterfaceCoreBase.h"
#include "ZVUdpTestUtil.h"
#include "ZVUdpWire.h"

#include <gtest/gtest.h>

#include <thread>

using namespace zvudp_test;

namespace {

/* The peer's answer to the INIT: a connection with session 0x0100; the client's session and code. */
bool AnswerInit(RawPeer& server, WORD* pwSession, DWORD* pdwCode)
{
    std::vector<BYTE> init = server.RecvType(ZVUDP_S_INIT_PACKET, 5000);
    if (init.size() != 12) {
        return false;
    }
    *pwSession = ZVUdp_Get16(&init[6]);
    *pdwCode = ZVUdp_Get32(&init[8]);
    std::vector<BYTE> ack(14);
    ZVUdp_BuildInitAck(ack.data(), 2, *pwSession, *pdwCode, 0x0100);
    server.Reply(ack);
    return true;
}

} // namespace

TEST(ZVUdpGiveUp, AUnitNeverAcknowledgedClosesTheConnection)
{
    ASSERT_TRUE(CoreBase_Init());
    {
        RawPeer server; /* answers the INIT, then stays silent */
        Client client;
        std::thread answer([&] {
            std::vector<BYTE> init = server.RecvType(ZVUDP_S_INIT_PACKET, 5000);
            if (init.size() == 12) {
                std::vector<BYTE> ack(14);
                ZVUdp_BuildInitAck(ack.data(), 2, ZVUdp_Get16(&init[6]), ZVUdp_Get32(&init[8]), 0x0100);
                server.Reply(ack);
            }
        });
        WORD wPort = server.Port();
        ASSERT_TRUE(client.Connect(wPort));
        answer.join();
        ASSERT_EQ(3, client.Send("abc", 3));
        int iSent = 0;
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (client.Store().Count(ENUM_ZVUDP_RECV_CLOSE) == 0 && std::chrono::steady_clock::now() < tEnd) {
            if (!server.RecvType(ZVUDP_S_DATA_PACKET, 100).empty()) {
                ++iSent;
            }
        }
        EXPECT_GE(client.Store().Count(ENUM_ZVUDP_RECV_CLOSE), 1) << "the owner is told";
        EXPECT_EQ(127, iSent) << "sent 127 times, then given up";
        EXPECT_LT(COM_ZVUDP_SendTo(client.Handle(), "x", 1, nullptr, 0), 0) << "the connection is closed";
    }
    CoreBase_Fini();
}

TEST(ZVUdpGiveUp, AUnitProvedMissingIsResentAtGrowingIntervals)
{
    ASSERT_TRUE(CoreBase_Init());
    {
        RawPeer server; /* holds units 1 to 3 and keeps asking for unit 0 */
        Client client;
        WORD wSession = 0;
        DWORD dwCode = 0;
        std::thread answer([&] { AnswerInit(server, &wSession, &dwCode); });
        ASSERT_TRUE(client.Connect(server.Port()));
        answer.join();
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(3, client.Send("abc", 3));
        }
        int iUnitZero = 0;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < tEnd) {
            std::vector<BYTE> data = server.RecvType(ZVUDP_S_DATA_PACKET, 50);
            if (data.size() < ZVUDP_DATA_HEAD_V0) {
                continue;
            }
            if (ZVUdp_Get32(&data[8]) == 0) {
                ++iUnitZero;
            }
            std::vector<BYTE> ack(ZVUDP_ACK_LEN);
            ZVUdp_BuildAck(ack.data(), 2, wSession, dwCode, 3, 0xFFFFFFFFu);
            server.Reply(ack);
        }
        EXPECT_GE(iUnitZero, 3) << "resent on the evidence";
        EXPECT_LE(iUnitZero, 20) << "each resend waits twice as long as the one before";
        EXPECT_EQ(0, client.Store().Count(ENUM_ZVUDP_RECV_CLOSE)) << "the connection lives on";
        EXPECT_EQ(1, COM_ZVUDP_SendTo(client.Handle(), "x", 1, nullptr, 0));
    }
    CoreBase_Fini();
}
