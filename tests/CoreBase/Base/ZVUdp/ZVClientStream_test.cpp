// The stream-mode sender against a raw UDP peer that plays the server: the SYN handshake, the window
// before the first ACK, removal and fast resend from ACKs, the payload bound, a full ring, and send
// failures (a transient one does not stop the sender; a hard one does and is reported).
#include "ZVClientStream.h"

#include "ComInterfaceCoreBase.h"
#include "Wait.h"
#include "ZVUdpStreamWire.h"
#include "ZVUdpTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
// The SYN and the SYN reply carry this code, and an ACK with another one is ignored. CHILD_LINK is
// the id the fake server hands out in its SYN reply, so each DATA packet must then be addressed to
// 11.
const DWORD CODE = 0x13572468;
const WORD CHILD_LINK = 11;

// Number of coming sends that fail. It is atomic because the stream's own thread sends too, while
// the test thread sets the count.
std::atomic<int> g_iFailLeft{0};
std::atomic<int> g_iFailErrno{EAGAIN};

// Stands between the stream and the socket: while the count is above zero it uses up one failure
// and returns -1 with the chosen errno, and nothing reaches the peer. At zero it passes the
// datagram on unchanged.
int FailingSend(VDL_SOCKET s, const void* p, int iLen, const VDL_SOCKADDR* pTo)
{
    if (g_iFailLeft.load() > 0) {
        --g_iFailLeft;
        errno = g_iFailErrno.load();
        return -1;
    }
    return VDL_SendTo(s, p, iLen, pTo);
}

class ClientSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        CoreBase_Init();
        // The count is global and outlives the fixture, so a failure left over from one test would
        // otherwise hit the next handshake.
        g_iFailLeft = 0;
        m_s = VDL_CreateSocket(2, SOCK_DGRAM, 0);
        ASSERT_NE(VDL_INVALID_SOCKET, m_s);
        VDL_SOCKADDR stPeer;
        ASSERT_EQ(0, VDL_MakeAddrByString(2, "127.0.0.1", m_peer.Port(), &stPeer));
        m_pSend = new Marlo::CZVClientStream();
        m_pSend->SetSocket(m_s);
        m_pSend->SetRemoteAddr(stPeer);
        m_pSend->SetSendFunction(&FailingSend);
    }
    void TearDown() override
    {
        // The stream was given this socket and may still have a running thread, so it goes before
        // the socket is closed.
        delete m_pSend;
        VDL_CloseSocket(m_s);
        CoreBase_Fini();
    }
    /* Start and the SYN handshake, the test answering for the link's receive thread. */
    void Connect()
    {
        ASSERT_EQ(0, m_pSend->Start());
        // -2 is neither success (0) nor a time-out (-1), so a result that was never written can't
        // pass for either.
        int iResult = -2;
        // ConnectRemote blocks until a SYN reply is parsed or the time runs out, so it needs its
        // own thread while this one reads the SYN and feeds in the answer.
        std::thread t([&] { iResult = m_pSend->ConnectRemote(3, CODE, 5000); });
        Bytes syn = m_peer.Recv(3000);
        ZVUDP_STREAM_PACKET st;
        ASSERT_EQ(ZVUDP_STREAM_PARSE_OK, ZVUdpStream_Parse(syn.data(), (int)syn.size(), &st));
        EXPECT_EQ(ZVUDP_STREAM_SYN, st.byType);
        EXPECT_EQ(24u, syn.size());
        EXPECT_EQ(3, st.wLinkId);
        EXPECT_EQ(CODE, st.dwRecognizeCode);
        // The window a stream announces when no bitrate was set; the window tests below count on
        // the same 25.
        EXPECT_EQ(25u, st.dwWindow);
        BYTE abyRet[ZVUDP_STREAM_SYN_RET_LEN];
        int iLen = ZVUdpStream_BuildSynRet(abyRet, CHILD_LINK, 3, CODE);
        EXPECT_EQ(0, m_pSend->ParseSynRet(abyRet, iLen));
        // The join makes the thread's write to iResult visible before it is read.
        t.join();
        ASSERT_EQ(0, iResult);
        EXPECT_EQ(CHILD_LINK, m_pSend->GetRemoteLinkId());
    }
    // Hands an ACK straight to the stream without using the network. In the tests' tables the
    // second entry is the next packet the server needs and later entries are further gaps: {9, 2,
    // 5} needs 2 and also lacks 5.
    void Ack(std::vector<DWORD> table, DWORD dwCode = CODE)
    {
        BYTE aby[64];
        int iLen = ZVUdpStream_BuildAck(aby, 3, dwCode, table.data(), (int)table.size());
        m_pSend->ParseAck(aby, iLen);
    }
    // The tag only fills the payload, cut to one byte (399 becomes 143). The stream numbers
    // packets itself, so tag and sequence number agree only because the tests send from 0 upwards.
    // A positive result is the payload plus a 16-byte head.
    int SendBlock(DWORD dwSeqTag, DWORD dwLen = 100)
    {
        Bytes v(dwLen, (BYTE)dwSeqTag);
        return m_pSend->SendVideoData(v.data(), dwLen);
    }
    /* DATA packets the peer receives during iMs: sequence number and resend mark each. */
    std::vector<std::pair<DWORD, BYTE>> Drain(int iMs)
    {
        std::vector<std::pair<DWORD, BYTE>> out;
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        for (;;) {
            // The time left is worked out again on each pass, so a stream of packets can't stretch
            // the wait beyond iMs. A remainder under one millisecond rounds down to 0 and ends it.
            int iLeft =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now())
                    .count();
            if (iLeft <= 0) {
                return out;
            }
            Bytes v = m_peer.Recv(iLeft);
            ZVUDP_STREAM_PACKET st;
            if (!v.empty() && ZVUdpStream_Parse(v.data(), (int)v.size(), &st) == ZVUDP_STREAM_PARSE_OK &&
                st.byType == ZVUDP_STREAM_DATA) {
                EXPECT_EQ(CHILD_LINK, st.wLinkId);
                out.push_back({st.dwSequence, st.byResend});
            }
        }
    }
    /* The sequence numbers of first transmissions only. */
    static std::vector<DWORD> Firsts(const std::vector<std::pair<DWORD, BYTE>>& sent)
    {
        // Retransmissions may turn up at any time once the time-out has passed, so tests that
        // count what the window lets out must filter them away.
        std::vector<DWORD> out;
        for (auto& p : sent) {
            if (p.second == 0) {
                out.push_back(p.first);
            }
        }
        return out;
    }

    zvudp_test::RawPeer m_peer;
    VDL_SOCKET m_s = VDL_INVALID_SOCKET;
    Marlo::CZVClientStream* m_pSend = nullptr;
};

TEST_F(ClientSend, ConnectTimesOutWithoutReplyAndZeroSendsNothing)
{
    ASSERT_EQ(0, m_pSend->Start());
    EXPECT_EQ(-1, m_pSend->ConnectRemote(3, CODE, 0));
    EXPECT_TRUE(m_peer.Recv(100).empty());
    // With a SYN every 300 ms, 700 ms has room for sends at about 0, 300 and 600. The check asks
    // for two, which leaves slack for a slow machine.
    EXPECT_EQ(-1, m_pSend->ConnectRemote(3, CODE, 700));
    int iSyn = 0;
    for (Bytes v = m_peer.Recv(100); !v.empty(); v = m_peer.Recv(100)) {
        iSyn += v.size() == ZVUDP_STREAM_SYN_LEN && v[2] == ZVUDP_STREAM_SYN ? 1 : 0;
    }
    EXPECT_GE(iSyn, 2) << "a SYN every 300 ms";
    EXPECT_FALSE(m_pSend->IsConnected());
}

TEST_F(ClientSend, WindowBoundsSendsBeforeTheFirstAckThenAckReleases)
{
    Connect();
    for (DWORD i = 0; i < 30; ++i) {
        // 100 bytes of payload plus the 16-byte head. All 30 calls succeed although only 25
        // packets may be in flight; the last five wait in the ring.
        ASSERT_EQ(116, SendBlock(i));
    }
    std::vector<DWORD> firsts = Firsts(Drain(400));
    ASSERT_EQ(25u, firsts.size()) << "the window is 25";
    for (DWORD i = 0; i < 25; ++i) {
        EXPECT_EQ(i, firsts[i]);
    }
    // Everything up to 24 has arrived and 25 is needed next, which empties the window and lets the
    // five waiting blocks go.
    Ack({24, 25});
    firsts = Firsts(Drain(400));
    EXPECT_EQ(std::vector<DWORD>({25, 26, 27, 28, 29}), firsts);
}

TEST_F(ClientSend, ThreeAcksListingAPacketResendItOnce)
{
    Connect();
    for (DWORD i = 0; i < 10; ++i) {
        ASSERT_GT(SendBlock(i), 0);
    }
    ASSERT_EQ(10u, Firsts(Drain(200)).size());
    /* 5 is missing but not the needed packet: only fast resend can send it again */
    Ack({9, 2, 5});
    Ack({9, 2, 5});
    auto sent = Drain(150);
    // Other packets may be resent here, such as 2, the needed one; only 5 depends on the ACK
    // count.
    for (auto& p : sent) {
        EXPECT_NE(5u, p.first) << "two ACKs are not enough";
    }
    Ack({9, 2, 5});
    bool bFive = false;
    for (int i = 0; i < 3 && !bFive; ++i) {
        for (auto& p : Drain(200)) {
            if (p.first == 5) {
                EXPECT_EQ(1, p.second) << "marked as a retransmission";
                bFive = true;
            }
        }
    }
    EXPECT_TRUE(bFive);
    sent = Drain(200);
    for (auto& p : sent) {
        EXPECT_NE(5u, p.first) << "resent once only";
    }
}

TEST_F(ClientSend, NeededPacketIsResentAfterTheRTO)
{
    Connect();
    ASSERT_GT(SendBlock(0), 0);
    ASSERT_GT(SendBlock(1), 0);
    ASSERT_EQ(2u, Firsts(Drain(100)).size());
    Ack({1, 1}); /* 0 arrived; 1 is needed and never acknowledged */
    bool bResent = false;
    for (int i = 0; i < 20 && !bResent; ++i) {
        for (auto& p : Drain(100)) {
            bResent = bResent || (p.first == 1 && p.second == 1);
        }
    }
    EXPECT_TRUE(bResent);
    // The time-out must stay within 500 ms even though packet 1 has gone unanswered.
    EXPECT_LE(m_pSend->GetRTO(), 500u);
}

TEST_F(ClientSend, LateOlderAckDoesNotStopTheResendOfTheNeededPacket)
{
    Connect();
    for (DWORD i = 0; i < 3; ++i) {
        ASSERT_GT(SendBlock(i), 0);
    }
    ASSERT_EQ(3u, Firsts(Drain(100)).size());
    Ack({1, 2}); /* 0 and 1 arrived; 2 was lost */
    DWORD adwStat[4] = {0, 0, 0, 0};
    // Waiting for the removal count fixes the order: the first ACK has been fully applied before
    // the older one comes in.
    ASSERT_TRUE(zepa_test::WaitUntil(
        [&] {
            m_pSend->GetStatistics(adwStat);
            return adwStat[1] > 0;
        },
        5000))
        << "the sender thread removes 0 and 1";
    // Taken at face value this would move the needed packet back from 2 to 1, which is already
    // removed, and 2 might never be resent.
    Ack({0, 1}); /* an ACK sent earlier, overtaken on the way */
    bool bResent = false;
    for (int i = 0; i < 30 && !bResent; ++i) {
        for (auto& p : Drain(100)) {
            bResent = bResent || (p.first == 2 && p.second == 1);
        }
    }
    EXPECT_TRUE(bResent) << "2 is still the needed packet";
}

TEST_F(ClientSend, AckWithAnotherCodeIsIgnored)
{
    Connect();
    for (DWORD i = 0; i < 30; ++i) {
        ASSERT_GT(SendBlock(i), 0);
    }
    // The window must be full first. Only then would an accepted ACK show itself, by releasing 25
    // to 29 as in the window test.
    ASSERT_EQ(25u, Firsts(Drain(300)).size());
    Ack({24, 25}, CODE + 1);
    EXPECT_TRUE(Firsts(Drain(300)).empty()) << "nothing was released";
}

TEST_F(ClientSend, PayloadBoundIsWhatTheReceiverReads)
{
    Connect();
    Bytes big(ZVCLIENT_MAX_PAYLOAD + 1, 1);
    // One byte too many, no bytes and a null pointer are each refused with 0, and none of them
    // puts a datagram before the one read below.
    EXPECT_EQ(0, m_pSend->SendVideoData(big.data(), (DWORD)big.size()));
    EXPECT_EQ(0, m_pSend->SendVideoData(big.data(), 0));
    EXPECT_EQ(0, m_pSend->SendVideoData(nullptr, 10));
    EXPECT_EQ((int)ZVCLIENT_MAX_PAYLOAD + 16, m_pSend->SendVideoData(big.data(), ZVCLIENT_MAX_PAYLOAD));
    Bytes v = m_peer.Recv(1000);
    ASSERT_GE(v.size(), 16u);
    // The payload length stands in bytes 6 and 7 of the head, high byte first.
    EXPECT_EQ(ZVCLIENT_MAX_PAYLOAD, (DWORD)((v[6] << 8) | v[7])) << "the whole block in one datagram";
}

TEST_F(ClientSend, FullRingIsReportedNotHidden)
{
    Connect();
    int iTaken = 0;
    int iRefused = 0;
    for (int i = 0; i < 400; ++i) {
        if (SendBlock((DWORD)i, 8000) > 0) {
            ++iTaken;
        } else {
            ++iRefused;
            EXPECT_EQ(ZVCLIENT_RING_FULL, CoreBase_GetLastError());
        }
    }
    // Without ACKs nothing leaves the ring, so its size sets the limit. Each block takes 8000 + 16
    // + 28 = 8044 bytes, and 2097152 / 8044 gives 260 taken and 140 refused.
    EXPECT_EQ(0x200000 / (8000 + 16 + 28), iTaken);
    EXPECT_EQ(400 - iTaken, iRefused);
    DWORD adwStat[4];
    EXPECT_EQ(0, m_pSend->GetStatistics(adwStat));
    EXPECT_EQ((DWORD)iRefused, adwStat[3]);
}

TEST_F(ClientSend, TransientSendErrorDoesNotStopTheSender)
{
    for (int iErr : {EAGAIN, ENOBUFS}) {
        Connect();
        // The errno is set before the count, so a failing send can't pick up the previous one.
        // Both follow Connect to keep the handshake out of it.
        g_iFailErrno = iErr;
        g_iFailLeft = 1;
        ASSERT_GT(SendBlock(0), 0) << "the block is kept for a later send";
        ASSERT_GT(SendBlock(1), 0);
        auto sent = Drain(300);
        bool bZero = false;
        for (auto& p : sent) {
            bZero = bZero || p.first == 0;
        }
        EXPECT_TRUE(bZero) << "sent by the thread after errno " << iErr;
        EXPECT_GT(SendBlock(2), 0);
        m_pSend->Stop();
        delete m_pSend;
        // A new stream starts again at sequence number 0 and can connect again, which the next
        // errno needs.
        m_pSend = new Marlo::CZVClientStream();
        VDL_SOCKADDR stPeer;
        VDL_MakeAddrByString(2, "127.0.0.1", m_peer.Port(), &stPeer);
        m_pSend->SetSocket(m_s);
        m_pSend->SetRemoteAddr(stPeer);
        m_pSend->SetSendFunction(&FailingSend);
        // Connect expects the first datagram it reads to be a SYN, so leftover DATA has to be read
        // away first.
        Drain(100);
    }
}

TEST_F(ClientSend, HardSendErrorIsReportedAndStops)
{
    Connect();
    g_iFailErrno = EPERM;
    g_iFailLeft = 1;
    EXPECT_EQ(0, SendBlock(0));
    EXPECT_EQ(8, CoreBase_GetLastError());
    // Only one failure was set up, so this send would have got through the socket; the 0 shows
    // that the stream itself has stopped.
    EXPECT_EQ(0, SendBlock(1));
}

// Needs no socket or thread, since the window follows from SetBitrate alone. The result depends on
// the values before: 4000 gives 400 as the first value but 100 after 300, and 1000 after 300
// changes nothing.
TEST(ZVClientStreamBitrate, SmallMovesChangeNothing)
{
    struct {
        const char* szName;
        std::vector<DWORD> values;
        DWORD dwWnd;
    } aCases[] = {
        {"first_300", {300}, 25},
        {"first_4000", {4000}, 400},
        {"first_9000", {9000}, 800},
        {"300_then_320", {300, 320}, 25},
        {"300_then_1000_within_band", {300, 1000}, 25},
        {"300_then_4000_moves", {300, 4000}, 100},
        {"above_20000_ignored", {30000}, 25},
    };
    for (const auto& c : aCases) {
        // A fresh stream for each case, because an earlier bitrate would shift the outcome.
        Marlo::CZVClientStream stream;
        for (DWORD v : c.values) {
            stream.SetBitrate(v);
        }
        EXPECT_EQ(c.dwWnd, stream.GetSendWndMax()) << c.szName;
    }
}

} // namespace
