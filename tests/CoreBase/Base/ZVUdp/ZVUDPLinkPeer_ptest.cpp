// A python stream-mode client written from the wire format alone (tests/peers/zvudp_stream_peer.py)
// connects to a father link, sends blocks the owner must get whole and in order, reads the UPPER_DATA
// message the owner answers the first block with, and closes with FIN.
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceZVUdp.h"
#include "ZVUdpTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

using namespace zvudp_test;

namespace {

// Rebuilds the block expected at a position, so the python client must use the same formula.
// Lengths run from 100 to 1399: block 1 has 137 bytes starting 31, 38, 45, and block 36 wraps
// round to 132.
std::vector<BYTE> Block(int iSeq)
{
    std::vector<BYTE> v((size_t)(100 + (iSeq * 37) % 1300));
    for (size_t j = 0; j < v.size(); ++j) {
        v[j] = (BYTE)((iSeq * 31 + (int)j * 7) & 0xFF);
    }
    return v;
}

TEST(ZVUDPLinkPeer, APythonStreamClientDeliversInOrderAndCloses)
{
    ASSERT_TRUE(CoreBase_Init());
    RecordStore store;
    // Answers only the first block, through the child handle that came with it, so the client gets
    // one message. 12 is the text without its terminating zero.
    store.SetHook([](const Record& r) {
        if (r.iType == ENUM_ZVUDP_DATA_RUDP && r.dwStatus == ENUM_ZVUDP_RECV_FIRST) {
            COM_ZVUDP_SendTo(r.iHandle, "hello client", 12, nullptr, 0);
        }
    });
    ZVUDP_CREATE_COND st;
    memset(&st, 0, sizeof(st));
    st.iAf = 2;
    st.enumType = ENUM_ZVUDP_TYPE_STREAM;
    int iFather = Interim_ZVUDP_Create(&st);
    ASSERT_GE(iFather, 0);
    ZVUDP_SOCKADDR stLocal = Local(0);
    ASSERT_TRUE(Interim_ZVUDP_Bind(iFather, &stLocal));
    ASSERT_TRUE(Interim_ZVUDP_Listen(iFather, &store, &RecordStore::OnRecv));
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    // The father was bound to port 0, so the port the system chose has to be read back for the
    // command line.
    getsockname(COM_ZVUDP_GetSocket(iFather), (sockaddr*)&a, &len);
    const int BLOCKS = 300;
    std::string strCmd = std::string("/usr/bin/python3 ") + ZEPA_SOURCE_DIR + "/tests/peers/zvudp_stream_peer.py " +
                         std::to_string(ntohs(a.sin_port)) + " " + std::to_string(BLOCKS) + " 2>&1";
    FILE* pPipe = popen(strCmd.c_str(), "r");
    ASSERT_NE(nullptr, pPipe);
    std::string strOut;
    char szLine[512];
    // Reading to the end before pclose keeps the script from blocking on a full pipe. Its errors
    // arrive here too, through 2>&1, and appear in the failure messages.
    while (fgets(szLine, sizeof(szLine), pPipe) != nullptr) {
        strOut += szLine;
    }
    EXPECT_EQ(0, pclose(pPipe)) << strOut;
    // The 300 in the second text must follow BLOCKS.
    for (const char* szStep : {"connect: ok", "send 300 blocks: ok", "upper: hello client", "close: ok"}) {
        EXPECT_NE(std::string::npos, strOut.find(szStep)) << szStep << "\n" << strOut;
    }
    // The close record can arrive after the script has already exited.
    ASSERT_TRUE(store.WaitCount(ENUM_ZVUDP_RECV_CLOSE, 1, 5000)) << strOut;
    std::vector<Record> recs = store.Records();
    int iSeq = 0;
    for (const Record& r : recs) {
        if (r.iType == ENUM_ZVUDP_DATA_RUDP && r.dwStatus != ENUM_ZVUDP_RECV_CLOSE) {
            ASSERT_EQ(Block(iSeq), r.data) << "block " << iSeq;
            ++iSeq;
        }
    }
    // The loop alone would not notice blocks missing at the end.
    EXPECT_EQ(BLOCKS, iSeq);
    Interim_ZVUDP_Close(iFather);
    CoreBase_Fini();
}

} // namespace
