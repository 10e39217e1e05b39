/* A long link over a socket accepted from a python client (tests/peers/link_peer.py), on the receive
 * thread and through the asynchronous IO queue: every block reaches the callback, and the client sees
 * the reset when the long link stops. */
#include "BaseProtocol.h"
#include "LinkTestUtil.h"

#include "ComInterfaceCoreBase.h"
#include "LongLinkPrivate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

using link_test::AcceptedCond;
using link_test::LoopSocket;
using link_test::PyPeer;
using Marlo::CLongLinkPrivate;

namespace {

// Checks that a long link delivers a peer's byte stream complete and in order, once with a receive
// thread and once with asynchronous IO. The link calls Sink::OnData, which appends data under a
// mutex and wakes the test waiting in WaitBytes. The test then compares the collected bytes with
// the expected pattern, stops the link and reads from the peer how the connection ended.
struct Sink {
    std::mutex mtx;
    std::condition_variable cv;
    std::string strData;
    DWORD dwLastError = 0;
    int iCalls = 0;

    static BOOL OnData(void* pUser, BYTE* pData, DWORD dwLen, DWORD dwError)
    {
        Sink* pThis = static_cast<Sink*>(pUser);
        std::lock_guard<std::mutex> lock(pThis->mtx);
        ++pThis->iCalls;
        pThis->dwLastError = dwError;
        // Calls that report an error only leave their code in dwLastError and add no data.
        if (dwError == NET_LUM_NOERROR) {
            pThis->strData.append(reinterpret_cast<const char*>(pData), dwLen);
        }
        pThis->cv.notify_all();
        return TRUE;
    }
    bool WaitBytes(size_t uWant)
    {
        std::unique_lock<std::mutex> lock(mtx);
        // The predicate is tested under the lock before waiting, so data that arrived earlier
        // counts and a spurious wake-up does no harm.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return strData.size() >= uWant; });
    }
};

class LongLinkPeerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Modes, LongLinkPeerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Async" : "Thread"; });

TEST_P(LongLinkPeerTest, PythonClientBlocksArriveWhole)
{
    const int iBlocks = 200;
    // 200 blocks of 4099 bytes make 819800 bytes in all.
    const int iSize = 4099;
    LoopSocket listener;
    PyPeer peer("tcp-client " + std::to_string(listener.Port()) + " " + std::to_string(iBlocks) + " " +
                std::to_string(iSize));
    ASSERT_TRUE(peer.Running());
    VDL_SOCKET sock = listener.Accept(5000);
    ASSERT_NE(VDL_INVALID_SOCKET, sock);
    /* as the TCP server link hands accepted sockets over */
    ASSERT_EQ(VDL_OK, VDL_LingerOn(sock, 0));

    Sink sink;
    CLongLinkPrivate* pLong = new (-1) CLongLinkPrivate();
    ASSERT_NE(nullptr, pLong);
    INTER_LINK_COND cond = AcceptedCond(sock);
    cond.struExtend.byLinkRole = INTER_LINK_ROLE_ACCEPTED;
    cond.struExtend.bySyncSend = 1;
    ASSERT_TRUE(pLong->CreateGeneralLink(&cond, GetParam() ? TRUE : FALSE));
    ASSERT_TRUE(pLong->StartRecvThread(&Sink::OnData, &sink, INTER_LONG_LINK_RECV_BUF_SIZE));
    ASSERT_TRUE(pLong->SetDataCallbackEnable(TRUE));
    ASSERT_TRUE(pLong->ResumeRecvThread());

    std::string strWant;
    for (int i = 0; i < iBlocks; ++i) {
        // The pattern depends on the block index, so the comparison covers the order of the blocks
        // as well as their total size.
        strWant += link_test::PeerPattern(i, iSize);
    }
    EXPECT_TRUE(sink.WaitBytes(strWant.size()));
    {
        std::lock_guard<std::mutex> lock(sink.mtx);
        EXPECT_EQ(strWant.size(), sink.strData.size());
        // Compared inside EXPECT_TRUE so that a failure does not print both large strings.
        EXPECT_TRUE(sink.strData == strWant);
        EXPECT_EQ((DWORD)NET_LUM_NOERROR, sink.dwLastError);
    }
    std::vector<std::string> vecSha = peer.Expect("SHA");
    EXPECT_EQ(2u, vecSha.size());

    // The link is stopped before it is deleted, while the sink its callback writes to still
    // exists.
    EXPECT_TRUE(pLong->Stop());
    delete pLong;
    std::vector<std::string> vecEnd = peer.Expect("END");
    ASSERT_GE(vecEnd.size(), 2u);
    EXPECT_EQ("reset", vecEnd[1]);
}
