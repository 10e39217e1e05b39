// Reliable-UDP connections end to end on 127.0.0.1: 10,000 messages through a lossy relay (seeded
// drop, duplicate, reorder, delay) arrive exactly once, in order and byte-identical; the same across
// the 32-bit sequence wrap; the INIT flood limit; answers to a repeated INIT; an INVALID from a
// stranger; keep-alive and time-outs on shortened timers; a retransmission time-out that follows the
// round trip under loss.
#include "ComInterfaceCoreBase.h"
#include "LossyRelay.h"
#include "ZVUDPLinkMgr.h"
#include "ZVUdp.h"
#include "ZVUdpTestUtil.h"
#include "ZVUdpWire.h"

#include "Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace zvudp_test;
using zepa_test::LossyRelay;
using zepa_test::RelayParam;
using zepa_test::WaitUntil;

namespace {

/* Message i: its number in the first 4 bytes, then bytes that depend on both. Sizes 4 to 8192, most
 * within one unit, every seventh of several units. */
int MessageLen(int i)
{
    // The unsigned product wraps modulo 2^32, which is well defined, and scatters neighbouring
    // numbers over the range of lengths while the same i still gives the same length.
    unsigned h = (unsigned)i * 2654435761u;
    // The smallest length is 4, so the message number has room. Message 1 gets 4 + 961 = 965
    // bytes; message 7 gets 4 + 2298 = 2302 and needs more than one unit.
    return i % 7 == 0 ? 4 + (int)(h % (ZVUDP_MAX_MESSAGE - 3)) : 4 + (int)(h % 1200);
}

// Both ends build the body from the number alone, so the receiver needs no copy of what was sent.
// MessageLen never gives less than the 4 bytes written first.
std::vector<BYTE> MessageBody(int i)
{
    std::vector<BYTE> v((size_t)MessageLen(i));
    ZVUdp_Put32(v.data(), (DWORD)i);
    for (size_t j = 4; j < v.size(); ++j) {
        // Cut to 8 bits, the value changes with position and with message: byte 4 of message 1 is
        // 28 + 13 = 41.
        v[j] = (BYTE)(j * 7 + (size_t)i * 13);
    }
    return v;
}

/* Checks every message the server is handed against the one expected next. */
class OrderCheck {
public:
    // Takes messages in the order the server delivers them; close records and other data types do
    // not count.
    void OnRecord(const Record& r)
    {
        if (r.dwStatus == ENUM_ZVUDP_RECV_CLOSE || r.iType != ENUM_ZVUDP_DATA_RUDP) {
            return;
        }
        // Comparing the whole body catches a wrong length, a changed byte, a duplicate and a
        // message out of order alike.
        if (r.data != MessageBody(m_iNext)) {
            m_iBad.fetch_add(1);
        }
        // Continues from the number the message carries, so one gap counts once. If 5 is expected
        // and 6 arrives, one bad message is noted and 7 is expected next. A record too short to
        // carry a number just moves the count on.
        m_iNext = r.data.size() >= 4 ? (int)ZVUdp_Get32(r.data.data()) + 1 : m_iNext + 1;
        // Counted last, so that a waiter that sees the final count also sees the verdict on that
        // message.
        m_iReceived.fetch_add(1);
    }
    int Received() const { return m_iReceived.load(); }
    int Bad() const { return m_iBad.load(); }

private:
    // Used by OnRecord alone. The two counters are atomic because the test polls them while
    // records still arrive.
    int m_iNext = 0;
    std::atomic<int> m_iReceived{0};
    std::atomic<int> m_iBad{0};
};

// Starts and ends the core around a test and puts the timer settings back, so that a test that
// shortens them does not affect the next one.
class ZVUdpRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        // Read after CoreBase_Init and written back before CoreBase_Fini, while the core is up.
        COM_ZVUDP_GetTimerParam(&m_stTimers);
    }
    void TearDown() override
    {
        COM_ZVUDP_SetTimerParam(&m_stTimers);
        CoreBase_Fini();
    }

    /* Sends iCount messages from the client through the relay and waits until the server has them. */
    void Transfer(const RelayParam& param, int iCount, DWORD dwStartSeq, bool bSetSeq)
    {
        Server server;
        ASSERT_TRUE(server.Ok());
        OrderCheck check;
        server.Store().SetKeep(false);
        server.Store().SetHook([&check](const Record& r) { check.OnRecord(r); });
        LossyRelay relay(server.Port(), param);
        Client client;
        ASSERT_TRUE(client.Connect(relay.Port(), 10000));
        // The numbers may only be moved between the handshake and the first message; once data is
        // under way the two ends would disagree.
        if (bSetSeq) {
            SetSequences(client.Handle(), server.Handle(), dwStartSeq);
        }
        for (int i = 0; i < iCount; ++i) {
            std::vector<BYTE> v = MessageBody(i);
            ASSERT_EQ((int)v.size(), client.Send(v.data(), (int)v.size(), 60000)) << "message " << i;
        }
        EXPECT_TRUE(WaitUntil([&] { return check.Received() >= iCount; }, 120000))
            << check.Received() << " of " << iCount;
        // The wait ends at iCount or more, so the equality catches duplicates delivered by then.
        EXPECT_EQ(iCount, check.Received()) << "exactly once";
        EXPECT_EQ(0, check.Bad()) << "in order and byte-identical";
        EXPECT_EQ(0, server.Store().Count(ENUM_ZVUDP_RECV_CLOSE));
        // A lossy run in which nothing was dropped would prove nothing about resending.
        if (param.dLoss > 0) {
            EXPECT_GT(relay.Dropped(), 0);
        }
    }

    /* Starts both directions' sequences of a fresh connection at dwSeq. */
    static void SetSequences(int iClient, int iServer, DWORD dwSeq)
    {
        int iClientConn = FirstConnection(iClient);
        // The client can be connected before the server's list shows the connection, and
        // FirstConnection gives a negative number until then.
        ASSERT_TRUE(WaitUntil([&] { return FirstConnection(iServer) >= 0; }));
        int iServerConn = FirstConnection(iServer);
        // Both guards stay in scope until the function ends, so the two pointers are used only
        // while their connections are held.
        Marlo::CRWGuard gc(iClientConn);
        Marlo::CRWGuard gs(iServerConn);
        Marlo::CZVUdp* pc = dynamic_cast<Marlo::CZVUdp*>(gc.Get());
        Marlo::CZVUdp* ps = dynamic_cast<Marlo::CZVUdp*>(gs.Get());
        ASSERT_TRUE(pc != nullptr && ps != nullptr);
        // The client's next number to send and the server's next number to expect have to be
        // equal, or the first message would look like a stray unit. Only the client-to-server
        // direction is moved here.
        pc->SetSendSeq(dwSeq);
        ps->SetNeedSeq(dwSeq);
    }

    ZVUDP_TIMER_PARAM m_stTimers{};
};

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct LossRow {
    const char* szName;
    double dLoss;
};

class ZVUdpRelayLoss : public ZVUdpRelay, public ::testing::WithParamInterface<LossRow> {};

// One transfer for each loss rate. The jitter is larger than the base delay in every row, so even
// the row without loss has datagrams overtaking one another.
TEST_P(ZVUdpRelayLoss, TenThousandMessagesArriveOnceInOrder)
{
    RelayParam param;
    param.dLoss = GetParam().dLoss;
    // The row without loss has no duplicates either, which leaves reordering as its one
    // disturbance.
    param.dDuplicate = GetParam().dLoss > 0 ? 0.02 : 0;
    param.iDelayUs = 200;
    param.iJitterUs = 800;
    param.uSeed = 28;
    // The start sequence 0 is not applied, because bSetSeq is false.
    Transfer(param, 10000, 0, false);
}

INSTANTIATE_TEST_SUITE_P(Loss, ZVUdpRelayLoss,
                         ::testing::Values(LossRow{"None", 0.0}, LossRow{"OnePercent", 0.01},
                                           LossRow{"TenPercent", 0.10}),
                         [](const ::testing::TestParamInfo<LossRow>& info) { return info.param.szName; });

TEST_F(ZVUdpRelay, SequencesWrapAtThirtyTwoBits)
{
    RelayParam param;
    param.dLoss = 0.05;
    param.dDuplicate = 0.02;
    param.iJitterUs = 500;
    param.uSeed = 32;
    // 0xFFFFFF00 is 256 units before the wrap. A message takes at least one unit, so the wrap
    // comes within the first 257 of the 2000 messages, with loss, duplicates and reordering going
    // on around it.
    Transfer(param, 2000, 0xFFFFFF00u, true);
}

TEST_F(ZVUdpRelay, TheTimeOutFollowsTheRoundTripUnderLoss)
{
    Server server;
    ASSERT_TRUE(server.Ok());
    server.Store().SetKeep(false);
    RelayParam param;
    param.dLoss = 0.10;
    param.iDelayUs = 200;
    param.iJitterUs = 800;
    param.uSeed = 61;
    LossyRelay relay(server.Port(), param);
    Client client;
    ASSERT_TRUE(client.Connect(relay.Port(), 10000));
    std::vector<BYTE> v(1000, 0x33);
    // Three thousand messages at ten percent loss make many resends, which is what could spoil the
    // round-trip estimate if their answers were measured wrongly.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(1000, client.Send(v.data(), 1000, 60000)) << "message " << i;
    }
    const int iConn = FirstConnection(client.Handle());
    // The guard holds the connection for as long as pConn is used; the cast gives null if the
    // handle is not such a connection.
    Marlo::CRWGuard guard(iConn);
    Marlo::CZVUdp* pConn = dynamic_cast<Marlo::CZVUdp*>(guard.Get());
    ASSERT_NE(nullptr, pConn);
    /* A round trip of about a millisecond: the time-out is its variance floor and a little, neither
     * a fixed 200 ms nor the time resent units took to be answered. */
    const DWORD dwRto = pConn->GetRTO();
    EXPECT_GE(dwRto, (DWORD)ZVUDP_MIN_RTTVAR);
    EXPECT_LT(dwRto, 200u);
}

TEST_F(ZVUdpRelay, FloodLimitTakesFortyOneOfFortyFiveInits)
{
    Server server;
    ASSERT_TRUE(server.Ok());
    std::vector<std::unique_ptr<RawPeer>> peers;
    // The sockets are opened before the first INIT goes out, so that the 45 INITs follow closely
    // and fall into one window of the limit.
    for (int i = 0; i < 45; ++i) {
        peers.emplace_back(new RawPeer());
    }
    for (int i = 0; i < 45; ++i) {
        std::vector<BYTE> v(12);
        // A session number and code of its own for each peer keeps an INIT from being taken for a
        // repeat of another.
        ZVUdp_BuildControl(v.data(), ZVUDP_S_INIT_PACKET, 2, (WORD)i, 0x1000u + (DWORD)i);
        peers[(size_t)i]->SendTo(server.Port(), v);
    }
    int iAnswered = 0;
    // An empty result means no INIT_ACK within a second. Four of the 45 must stay unanswered.
    for (auto& p : peers) {
        iAnswered += p->RecvType(ZVUDP_S_INIT_ACK_PACKET, 1000).empty() ? 0 : 1;
    }
    EXPECT_EQ(41, iAnswered);
    /* More than 200 ms after the window began: taken, and the window restarts. */
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    RawPeer late;
    std::vector<BYTE> v(12);
    ZVUdp_BuildControl(v.data(), ZVUDP_S_INIT_PACKET, 2, 100, 0x9999);
    late.SendTo(server.Port(), v);
    EXPECT_FALSE(late.RecvType(ZVUDP_S_INIT_ACK_PACKET, 2000).empty());
}

TEST_F(ZVUdpRelay, ARepeatedInitIsAnsweredOnlyForItsOwnAddress)
{
    Server server;
    ASSERT_TRUE(server.Ok());
    RawPeer peer;
    std::vector<BYTE> init(12);
    ZVUdp_BuildControl(init.data(), ZVUDP_S_INIT_PACKET, 3, 0x0042, 0xCAFEF00D);
    peer.SendTo(server.Port(), init);
    std::vector<BYTE> ack = peer.RecvType(ZVUDP_S_INIT_ACK_PACKET, 2000);
    // The answer is the 12-byte control head, which returns the client's session and code,
    // followed by the server's own session number in bytes 12 and 13.
    ASSERT_EQ(14u, ack.size());
    EXPECT_EQ(0x0042, ZVUdp_Get16(&ack[6]));
    EXPECT_EQ(0xCAFEF00Du, ZVUdp_Get32(&ack[8]));
    EXPECT_EQ(2, ack[5] >> 6) << "version 3 offered, 2 chosen";
    /* The answer was lost: the same INIT again gets the same connection's answer. */
    peer.SendTo(server.Port(), init);
    std::vector<BYTE> again = peer.RecvType(ZVUDP_S_INIT_ACK_PACKET, 2000);
    // Equality over all 14 bytes includes the server's session number, so the repeat did not open
    // a second connection.
    EXPECT_EQ(ack, again);
    /* The same bytes from another address make nothing and get nothing. */
    RawPeer stranger;
    stranger.SendTo(server.Port(), init);
    // Silence can only be judged by waiting, here for 300 ms.
    EXPECT_TRUE(stranger.RecvType(ZVUDP_S_INIT_ACK_PACKET, 300).empty());
}

TEST_F(ZVUdpRelay, AnInvalidFromAStrangerDoesNotEndTheConnection)
{
    Server server;
    ASSERT_TRUE(server.Ok());
    RawPeer peer;
    std::vector<BYTE> init(12);
    ZVUdp_BuildControl(init.data(), ZVUDP_S_INIT_PACKET, 2, 7, 0x01020304);
    peer.SendTo(server.Port(), init);
    std::vector<BYTE> ack = peer.RecvType(ZVUDP_S_INIT_ACK_PACKET, 2000);
    ASSERT_EQ(14u, ack.size());
    // Needed for all that follows: the stranger aims its INVALID at this session, and the peer
    // addresses its data to it.
    const WORD wServerSession = ZVUdp_Get16(&ack[12]);

    RawPeer stranger;
    std::vector<BYTE> invalid(12);
    // The packet names the right session, so the sender's address is what sets the stranger apart
    // from the peer, which sends the same bytes later.
    ZVUdp_BuildControl(invalid.data(), ZVUDP_S_INVALID_PACKET, 2, wServerSession, 0);
    stranger.SendTo(server.Port(), invalid);
    // Gives the server time to handle the INVALID before the data arrives; otherwise the data
    // might be delivered first and the test would show nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::vector<BYTE> data(28 + 5);
    // The last two arguments repeat the session 7 and the code of the INIT. The head of version 2
    // takes 28 bytes, so the text starts at offset 28.
    ZVUdp_BuildDataHead(data.data(), 2, ZVUDP_FRAG_WHOLE, wServerSession, 0, 0xFFFFFFFF, 7, 0x01020304);
    memcpy(&data[28], "hello", 5);
    peer.SendTo(server.Port(), data);
    ASSERT_TRUE(server.Store().WaitCount(ENUM_ZVUDP_RECV_FIRST, 1, 3000));
    std::vector<Record> recs = server.Store().Records();
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(std::vector<BYTE>({'h', 'e', 'l', 'l', 'o'}), recs[0].data);
    // The handle given to the receiver is the session number on the wire, which is why the send
    // below can use it.
    EXPECT_EQ(wServerSession, recs[0].iHandle);

    /* The same INVALID from the connection's own peer ends its sending. */
    peer.SendTo(server.Port(), invalid);
    // Polled, because the INVALID takes effect only when the server has read it; sends before that
    // moment may still succeed.
    ASSERT_TRUE(WaitUntil([&] { return COM_ZVUDP_SendTo(wServerSession, "x", 1, nullptr, 0) < 0; }, 3000));
}

TEST_F(ZVUdpRelay, DataForNoSessionIsAnsweredWithInvalid)
{
    Server server;
    ASSERT_TRUE(server.Ok());
    RawPeer peer;
    struct Row {
        const char* szName;
        BYTE byVersion;
        bool bAnswered;
    } rows[] = {{"V0", 0, false}, {"V1", 1, true}, {"V2", 2, true}};
    for (const Row& row : rows) {
        std::vector<BYTE> data(40, 0x55);
        // No connection was made, so session 0x4000 does not exist. The head's length depends on
        // the version, and the datagram is cut to the head and 4 bytes of payload.
        int iHead = ZVUdp_BuildDataHead(data.data(), row.byVersion, ZVUDP_FRAG_WHOLE, 0x4000, 0, 0, 0x21, 0x77);
        data.resize((size_t)iHead + 4);
        peer.SendTo(server.Port(), data);
        // Version 0 must get no answer, so a short wait is enough there, while the others may take
        // up to 2 seconds.
        std::vector<BYTE> ans = peer.RecvType(ZVUDP_S_INVALID_PACKET, row.bAnswered ? 2000 : 300);
        EXPECT_EQ(row.bAnswered, !ans.empty()) << row.szName;
        if (!ans.empty()) {
            // The answer is addressed to the session the data named as its sender's, 0x21.
            EXPECT_EQ(0x21, ZVUdp_Get16(&ans[6])) << row.szName;
            // Version 2 gets the code from its head back, 0x77; version 1 gets all ones in that
            // place.
            EXPECT_EQ(row.byVersion == 1 ? 0xFFFFFFFFu : 0x77u, ZVUdp_Get32(&ans[8])) << row.szName;
        }
    }
}

TEST_F(ZVUdpRelay, HeartsKeepAQuietConnectionAndSilenceEndsIt)
{
    ZVUDP_TIMER_PARAM st{300, 700, 1200, 50};
    // Set before either end exists, so that both live under the short timers from the start;
    // TearDown restores the saved ones.
    COM_ZVUDP_SetTimerParam(&st);
    Server server;
    ASSERT_TRUE(server.Ok());
    RelayParam param;
    LossyRelay relay(server.Port(), param);
    Client client;
    ASSERT_TRUE(client.Connect(relay.Port()));
    ASSERT_EQ(2, client.Send("hi", 2));
    ASSERT_TRUE(server.Store().WaitCount(ENUM_ZVUDP_RECV_FIRST, 1, 3000));
    /* Quiet for several client time-outs: HEART and HEART_RET keep both ends. */
    const long lBefore = relay.Forwarded();
    // Longer than any of the times set above, so a connection that sent nothing by itself would
    // have ended. The test sends no messages meanwhile, so what the relay forwards comes from the
    // connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_GE(relay.Forwarded() - lBefore, 4) << "hearts and their answers";
    EXPECT_EQ(0, client.Store().Count(ENUM_ZVUDP_RECV_CLOSE));
    EXPECT_EQ(0, server.Store().Count(ENUM_ZVUDP_RECV_CLOSE));
    /* Cut the path: the client times out and reports it at each sweep; the server session once. */
    relay.Stop();
    EXPECT_TRUE(client.Store().WaitCount(ENUM_ZVUDP_RECV_CLOSE, 2, 5000));
    EXPECT_TRUE(server.Store().WaitCount(ENUM_ZVUDP_RECV_CLOSE, 1, 5000));
    // Leaves time for a second close report to appear, so that the count of one means once and not
    // merely one so far.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, server.Store().Count(ENUM_ZVUDP_RECV_CLOSE));
    EXPECT_EQ(-1, FirstConnection(server.Handle())) << "the server session was destroyed";
    // The client's handle remains but refuses to send after the time-out.
    EXPECT_LT(COM_ZVUDP_SendTo(client.Handle(), "x", 1, nullptr, 0), 0);
}

TEST_F(ZVUdpRelay, ServerSendsBackOnTheConnectionHandle)
{
    Server server;
    ASSERT_TRUE(server.Ok());
    server.Store().SetHook([](const Record& r) {
        if (r.iType == ENUM_ZVUDP_DATA_RUDP && r.dwStatus != ENUM_ZVUDP_RECV_CLOSE) {
            std::vector<BYTE> echo(r.data.rbegin(), r.data.rend());
            // The record's handle is enough to answer on, so no address is passed.
            COM_ZVUDP_SendTo(r.iHandle, echo.data(), (int)echo.size(), nullptr, 1000);
        }
    });
    Client client;
    ASSERT_TRUE(client.Connect(server.Port()));
    // Message 7 has 2302 bytes, so both the message and its answer travel in several units.
    std::vector<BYTE> msg = MessageBody(7);
    ASSERT_EQ((int)msg.size(), client.Send(msg.data(), (int)msg.size()));
    ASSERT_TRUE(client.Store().WaitCount(ENUM_ZVUDP_RECV_FIRST, 1, 3000));
    std::vector<Record> recs = client.Store().Records();
    // The reversed order shows that the bytes went through the server's hook and are not the
    // client's own message handed back.
    EXPECT_EQ(std::vector<BYTE>(msg.rbegin(), msg.rend()), recs[0].data);
    // One byte over the limit is refused at the sender with -1, before anything goes out.
    EXPECT_EQ(-1, COM_ZVUDP_SendTo(client.Handle(), msg.data(), ZVUDP_MAX_MESSAGE + 1, nullptr, 0))
        << "longer than a receiver delivers";
}

} // namespace
