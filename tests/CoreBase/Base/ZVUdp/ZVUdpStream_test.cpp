// The stream-mode receiver on a real loopback socket: node sizing from the client's window, in-order
// delivery, which packets answer with an ACK at once and what it lists, and the full-node rules.
#include "ZVUdpStream.h"

#include "ComInterfaceCoreBase.h"
#include "ZVUdpStreamWire.h"
#include "ZVUdpTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
const DWORD CODE = 0x0BADF00D;
const WORD CLIENT_LINK = 7;

// The whole buffer is filled first and the head then written over its front, so every payload byte
// holds the low seven bits of the number. One delivered byte is therefore enough to tell which
// packet it came from.
Bytes Data(DWORD dwSeq, size_t uLen = 8)
{
    Bytes v(ZVUDP_STREAM_HEAD_LEN + uLen, (BYTE)(dwSeq & 0x7F));
    ZVUdpStream_BuildDataHead(v.data(), 3, dwSeq, (WORD)uLen);
    return v;
}

// SetUp gives the receiver its socket, peer and callback but no window. Each test calls
// SetRemoteWndSize itself, because the number of nodes follows from that value.
class StreamRecv : public ::testing::Test {
protected:
    void SetUp() override
    {
        CoreBase_Init();
        m_s = VDL_CreateSocket(2, SOCK_DGRAM, 0);
        ASSERT_NE(VDL_INVALID_SOCKET, m_s);
        ZVUDP_SOCKADDR stPeer;
        memset(&stPeer, 0, sizeof(stPeer));
        strcpy(stPeer.szAddr, "127.0.0.1");
        // The ACKs go to this port, which is where NextAck reads them.
        stPeer.wPort = m_peer.Port();
        m_recv.SetSocket(m_s);
        m_recv.SetRemoteLink(CLIENT_LINK);
        m_recv.SetRecognizeCode(CODE);
        ASSERT_TRUE(m_recv.SetRemoteIP(&stPeer));
        m_recv.SetDataCallback(&StreamRecv::OnData, this);
    }
    void TearDown() override
    {
        VDL_CloseSocket(m_s);
        CoreBase_Fini();
    }
    static int OnData(const BYTE* pData, DWORD dwLen, DWORD dwStatus, void* pUser)
    {
        StreamRecv* pThis = static_cast<StreamRecv*>(pUser);
        // Only the first byte is kept, as the name of the packet. An empty payload is noted as
        // 0xFF, which Data cannot produce because of its 0x7F mask.
        pThis->m_delivered.push_back(dwLen > 0 ? pData[0] : 0xFF);
        pThis->m_status.push_back(dwStatus);
        return 1;
    }
    void Push(const Bytes& v) { m_recv.PushDateToGetStreamCB(v.data(), ZVUDP_STREAM_SOURCE_UDP, (int)v.size(), FALSE); }
    /* The entries of the next ACK within iMs, empty when none came. */
    std::vector<DWORD> NextAck(int iMs = 300)
    {
        Bytes v = m_peer.Recv(iMs);
        ZVUDP_STREAM_PACKET st;
        // Silence, a datagram that does not parse and another packet type all give an empty list.
        // One call takes one datagram, so an ACK left unread by a test is what the next call
        // returns.
        if (v.empty() || ZVUdpStream_Parse(v.data(), (int)v.size(), &st) != ZVUDP_STREAM_PARSE_OK ||
            st.byType != ZVUDP_STREAM_ACK) {
            return {};
        }
        EXPECT_EQ(CLIENT_LINK, st.wLinkId);
        EXPECT_EQ(CODE, st.dwRecognizeCode);
        // The first entry is the highest number received. After it come the missing numbers or,
        // when none is missing, the next number needed.
        return std::vector<DWORD>(st.adwACK, st.adwACK + st.wACKCopied);
    }

    zvudp_test::RawPeer m_peer;
    VDL_SOCKET m_s = VDL_INVALID_SOCKET;
    Marlo::CZVUDPStream m_recv;
    std::vector<BYTE> m_delivered;
    std::vector<DWORD> m_status;
};

TEST(ZVUdpStreamNodes, SizedFromTheWindowAndCapped)
{
    CoreBase_Init();
    struct {
        const char* szName;
        DWORD dwWnd;
        // Below a window of 300 the count is the window plus 50, from 300 on it is the window plus
        // 100, and it stops at 1100. The huge window shows that the sum must not wrap before the
        // cap is applied.
        DWORD dwNodes;
    } aCases[] = {
        {"window_25", 25, 75}, {"window_299", 299, 349},    {"window_300", 300, 400},
        {"window_0", 0, 50},   {"window_1000", 1000, 1100}, {"window_huge", 0xFFFFFFFF, 1100},
    };
    for (const auto& c : aCases) {
        Marlo::CZVUDPStream stream;
        EXPECT_FALSE(stream.IsInit()) << c.szName;
        EXPECT_TRUE(stream.SetRemoteWndSize(c.dwWnd)) << c.szName;
        EXPECT_TRUE(stream.IsInit()) << c.szName;
        EXPECT_EQ(c.dwNodes, stream.GetNodeCount()) << c.szName;
    }
    CoreBase_Fini();
}

TEST_F(StreamRecv, EarlyPacketsWaitAndAckAtOnce)
{
    ASSERT_TRUE(m_recv.SetRemoteWndSize(25));
    Push(Data(0));
    EXPECT_EQ(Bytes({0}), m_delivered);
    EXPECT_TRUE(NextAck(100).empty()) << "one in-order packet is one credit";
    Push(Data(2));
    EXPECT_EQ(std::vector<DWORD>({2, 1}), NextAck());
    Push(Data(3));
    EXPECT_EQ(std::vector<DWORD>({3, 1}), NextAck());
    EXPECT_EQ(Bytes({0}), m_delivered);
    // Packet 1 closes the gap and releases the held 2 and 3 in the same call. The ACKs sent for 2
    // and 3 had used up the credit of packet 0, so this one starts again at one credit.
    Push(Data(1));
    EXPECT_EQ(Bytes({0, 1, 2, 3}), m_delivered);
    EXPECT_EQ(std::vector<DWORD>({0, 1, 1, 1}), m_status);
    EXPECT_TRUE(NextAck(100).empty()) << "the in-order packet adds one credit";
    Push(Data(4));
    EXPECT_EQ(std::vector<DWORD>({4, 5}), NextAck()) << "the second credit";
}

TEST_F(StreamRecv, AckListsTheMissingNumbers)
{
    ASSERT_TRUE(m_recv.SetRemoteWndSize(25));
    Push(Data(0));
    Push(Data(3));
    EXPECT_EQ(std::vector<DWORD>({3, 1, 2}), NextAck());
    Push(Data(6));
    EXPECT_EQ(std::vector<DWORD>({6, 1, 2, 4, 5}), NextAck());
    Push(Data(20));
    // The limit of ten includes the leading 20, so nine missing numbers fit and 12 to 19 are left
    // out.
    EXPECT_EQ(std::vector<DWORD>({20, 1, 2, 4, 5, 7, 8, 9, 10, 11}), NextAck()) << "at most ten entries";
    /* with missing numbers listed, every in-order packet answers at once */
    Push(Data(1));
    // With 1 no longer missing, the list moves up by one place and 12 comes in at its end.
    EXPECT_EQ(std::vector<DWORD>({20, 2, 4, 5, 7, 8, 9, 10, 11, 12}), NextAck());
    EXPECT_EQ(Bytes({0, 1}), m_delivered);
}

TEST_F(StreamRecv, DuplicateIsNotDeliveredAgainAndAcksAtOnce)
{
    ASSERT_TRUE(m_recv.SetRemoteWndSize(25));
    Push(Data(0));
    Push(Data(1));
    EXPECT_EQ(std::vector<DWORD>({1, 2}), NextAck());
    Push(Data(0));
    EXPECT_EQ(std::vector<DWORD>({1, 2}), NextAck());
    // Packet 3 is held because 2 is missing. Its ACK is read off here, so that the next one read
    // belongs to the duplicate.
    Push(Data(3));
    (void)NextAck();
    Push(Data(3));
    EXPECT_EQ(std::vector<DWORD>({3, 2}), NextAck()) << "a held packet is kept once";
    EXPECT_EQ(Bytes({0, 1}), m_delivered);
}

TEST_F(StreamRecv, FullNodesDropFarPacketsAndReplaceTheHighest)
{
    ASSERT_TRUE(m_recv.SetRemoteWndSize(0)); /* 50 nodes */
    // The numbers 2 to 51 are 50 early packets, one for each node, while 0 and 1 are still
    // missing.
    for (DWORD s = 2; s < 52; ++s) {
        Push(Data(s));
    }
    Push(Data(100)); /* far ahead with every node taken: dropped */
    Push(Data(1));   /* between the needed and the highest held: takes the node of 51 */
    Push(Data(0));
    // Packet 0 releases 1 to 50, which makes 51 deliveries. Number 51 lost its node to packet 1
    // and has to be sent again.
    ASSERT_EQ(51u, m_delivered.size());
    EXPECT_EQ(50, m_delivered.back());
    Push(Data(51));
    Push(Data(100));
    EXPECT_EQ(52u, m_delivered.size()) << "100 was not kept";
    EXPECT_EQ(51, m_delivered.back());
}

TEST_F(StreamRecv, EarlyFullSizedPayloadIsDroppedButInOrderIsDelivered)
{
    ASSERT_TRUE(m_recv.SetRemoteWndSize(25));
    // An early packet can be held with at most 1499 payload bytes, as packet 3 shows further down.
    // This one is lost, so packet 0 is delivered alone and packet 1 has to come again.
    Push(Data(1, 1500));
    Push(Data(0, 1500));
    EXPECT_EQ(1u, m_delivered.size());
    Push(Data(1, 1500));
    EXPECT_EQ(2u, m_delivered.size());
    Push(Data(3, 1499));
    Push(Data(2, 10));
    EXPECT_EQ(4u, m_delivered.size());
}

TEST_F(StreamRecv, BadPacketsAndStopTakeNothing)
{
    ASSERT_TRUE(m_recv.SetRemoteWndSize(25));
    Bytes bad = Data(0);
    bad[7] = 9; /* payload length off by one */
    Push(bad);
    Bytes other = Data(0);
    other[2] = ZVUDP_STREAM_HEART;
    Push(other);
    // Both temporaries live until the call returns, so the pointer stays valid. This call differs
    // from Push only in its source value, and the next one only in its last argument.
    m_recv.PushDateToGetStreamCB(Data(0).data(), 1, (int)Data(0).size(), FALSE);
    m_recv.PushDateToGetStreamCB(Data(0).data(), ZVUDP_STREAM_SOURCE_UDP, (int)Data(0).size(), TRUE);
    EXPECT_TRUE(m_delivered.empty());
    m_recv.Stop();
    Push(Data(0));
    // On a running receiver this early packet would be answered at once, so the silence checked
    // below shows that Stop also ends the ACKs.
    Push(Data(5));
    EXPECT_TRUE(m_delivered.empty());
    EXPECT_TRUE(NextAck(100).empty());
}

} // namespace
