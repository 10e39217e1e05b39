// A python RUDP client written from the wire format alone (tests/peers/zvudp_peer.py) connects to a
// server dispatcher, sends messages of one and of several units, reads each answer and closes.
#include "ComInterfaceCoreBase.h"
#include "ZVUdpTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace zvudp_test;

namespace {

// Runs a python client as a child process against a server in this process and judges the exchange
// from both sides. The server's hook answers a RUDP message with its bytes reversed, while the
// store keeps the records. Once the script has ended, its exit status and printed steps are
// checked first, then the sizes, contents and status of what the server received.
TEST(ZVUdpPeer, APythonClientConnectsExchangesAndCloses)
{
    ASSERT_TRUE(CoreBase_Init());
    {
        // The inner block destroys the server before CoreBase_Fini runs.
        Server server;
        ASSERT_TRUE(server.Ok());
        server.Store().SetHook([](const Record& r) {
            if (r.iType == ENUM_ZVUDP_DATA_RUDP && r.dwStatus != ENUM_ZVUDP_RECV_CLOSE) {
                std::vector<BYTE> echo(r.data.rbegin(), r.data.rend());
                COM_ZVUDP_SendTo(r.iHandle, echo.data(), (int)echo.size(), nullptr, 2000);
            }
        });
        std::string strCmd = std::string("/usr/bin/python3 ") + ZEPA_SOURCE_DIR + "/tests/peers/zvudp_peer.py " +
                             std::to_string(server.Port()) + " 2>&1";
        FILE* pPipe = popen(strCmd.c_str(), "r");
        ASSERT_NE(nullptr, pPipe);
        std::string strOut;
        char szLine[512];
        // Reading to end of file before pclose keeps the script from blocking on a full pipe, and
        // the collected text explains a failure below.
        while (fgets(szLine, sizeof(szLine), pPipe) != nullptr) {
            strOut += szLine;
        }
        int iStatus = pclose(pPipe);
        EXPECT_EQ(0, iStatus) << strOut;
        for (const char* szStep : {"connect: ok", "send 8192 bytes: ok", "answers: ok", "close: ok"}) {
            EXPECT_NE(std::string::npos, strOut.find(szStep)) << szStep << "\n" << strOut;
        }
        std::vector<Record> recs = server.Store().Records();
        ASSERT_EQ(6u, recs.size()) << strOut;
        EXPECT_EQ((DWORD)ENUM_ZVUDP_RECV_FIRST, recs[0].dwStatus);
        EXPECT_EQ((DWORD)ENUM_ZVUDP_RECV_DATA, recs[5].dwStatus);
        // 1438 bytes still fit one unit and 1439 need a second, so the list covers both sides of
        // that edge.
        const size_t aSizes[] = {5, 1438, 1439, 5000, 8192, 1};
        for (size_t i = 0; i < recs.size(); ++i) {
            ASSERT_EQ(aSizes[i], recs[i].data.size()) << i;
            for (size_t j = 0; j < recs[i].data.size(); ++j) {
                // The script fills its messages by the same formula: byte 2 of message 1 is 37 +
                // 22 = 59.
                ASSERT_EQ((BYTE)((i * 37 + j * 11) & 0xFF), recs[i].data[j]) << i << ":" << j;
            }
        }
        /* After the peer's FIN the connection sends no more. */
        EXPECT_LT(COM_ZVUDP_SendTo(recs[0].iHandle, "x", 1, nullptr, 0), 0);
    }
    CoreBase_Fini();
}

} // namespace
