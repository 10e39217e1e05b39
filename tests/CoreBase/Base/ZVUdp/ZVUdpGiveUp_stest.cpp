// A unit the peer never acknowledges is sent 127 times in all, each after the retransmission
// time-out; then the connection is closed and its owner told, instead of the unit being released
// as if it had arrived.
#include "ComInterfaceCoreBase.h"
#include "ZVUdpTestUtil.h"
#include "ZVUdpWire.h"

#include <gtest/gtest.h>

#include <thread>

using namespace zvudp_test;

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
