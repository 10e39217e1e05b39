// The send list and the receive window: cutting messages into units, the send list's capacity,
// releasing acknowledged units, filing units out of order, duplicates and units too far ahead, whole
// messages only, and a run of messages across the 32-bit sequence wrap.
#include "ZVUdpQueue.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using Marlo::CRecvQueue;
using Marlo::CSndQueue;
using Marlo::ZVUDP_RECV_BLOCK;
using Marlo::ZVUDP_SEND_BLOCK;

namespace {

// Drives a send list and a receive window against each other in memory, with no socket. The send
// list cuts a message into finished datagrams; the fixture takes them out, parses them as a
// receiver would and files them in the window in whatever order a test chooses. The window then
// gives back whole messages, which are compared with the originals. Both sides and the fixture's
// next needed number must start from the same sequence, so a test that moves one moves the others.
std::vector<BYTE> Message(int iLen, int iSeed)
{
    std::vector<BYTE> v((size_t)iLen);
    for (int i = 0; i < iLen; ++i) {
        // The seed shifts the whole pattern, so a message delivered in place of another is
        // noticed. With seed 1, byte 10 is 311 cut to 8 bits, 55.
        v[(size_t)i] = (BYTE)(i * 31 + iSeed);
    }
    return v;
}

// Holds one sender and one receiver per test. TakeSendable stands in for the network send and
// Deliver for the arrival, so a test decides on loss, order and duplicates by which units it
// passes on.
class ZVUdpQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log capture brings up the core before the queues are initialised, and TearDown lets
        // it go only after both queues are reset.
        m_pCore.reset(new zepa_test::CoreLogCapture(ENUM_LOG_LEVEL_ERR));
        ASSERT_TRUE(m_pCore->Started());
        ASSERT_EQ(0, m_snd.InitQueue());
        ASSERT_EQ(0, m_rcv.InitQueue());
    }
    void TearDown() override
    {
        m_snd.ResetQueue();
        m_rcv.ResetQueue();
        m_pCore.reset();
    }

    /* Every unit not yet sent, in order, sent once. */
    std::vector<ZVUDP_SEND_BLOCK*> TakeSendable()
    {
        std::vector<ZVUDP_SEND_BLOCK*> v;
        // getSendBlock only looks at the current unit; NextCur moves past it. Without that step
        // the loop would return the same unit forever.
        for (ZVUDP_SEND_BLOCK* p = m_snd.getSendBlock(); p != nullptr; p = m_snd.getSendBlock()) {
            v.push_back(p);
            m_snd.NextCur();
        }
        return v;
    }

    /* Hands a sent unit to the receive window as the connection does. */
    void Deliver(const ZVUDP_SEND_BLOCK* pUnit)
    {
        ZVUDP_PACKET_INFO st;
        // Sequence and fragment bits are taken from the datagram's bytes, not from the send block,
        // so a wrongly written head shows up in the receiver.
        ASSERT_EQ(ZVUDP_PARSE_OK, ZVUdp_ParseDatagram(pUnit->pbyData, pUnit->iDataLen, &st));
        ZVUDP_RECV_BLOCK* pBlock = m_rcv.GetEmptyBuffer();
        ASSERT_NE(nullptr, pBlock);
        memcpy(pBlock->pbyData, pUnit->pbyData, (size_t)pUnit->iDataLen);
        pBlock->iDataLen = pUnit->iDataLen;
        pBlock->byFragment = st.byHighBits;
        pBlock->dwSequence = st.dwCodeOrSeq;
        // InsertArray itself advances m_dwNeedSeq when the gap closes; the last argument says
        // whether this unit is the one needed next. It also returns 0 for a duplicate or a unit
        // too far ahead, so those tests can use Deliver too.
        ASSERT_EQ(0, m_rcv.InsertArray(pBlock, m_dwNeedSeq, st.dwCodeOrSeq == m_dwNeedSeq));
    }

    std::vector<BYTE> Read()
    {
        std::vector<BYTE> v(ZVUDP_MAX_MESSAGE);
        int iLen = m_rcv.ReadPacket(v.data(), (int)v.size());
        // An empty result stands for both 0 (no whole message yet) and a negative return (a
        // message dropped). A test that must tell them apart calls ReadPacket directly.
        v.resize(iLen > 0 ? (size_t)iLen : 0);
        return v;
    }

    std::unique_ptr<zepa_test::CoreLogCapture> m_pCore;
    CSndQueue m_snd;
    CRecvQueue m_rcv;
    // The sequence the receiver needs next. It has to agree with SetSendSeq and SetStartSeq when a
    // test does not start at 0.
    DWORD m_dwNeedSeq = 0;
};

TEST_F(ZVUdpQueue, MessagesAreCutIntoUnitsWithFragmentBits)
{
    // A datagram is its payload plus a head of 16, 20 or 28 bytes for versions 0, 1 and 2. So 1439
    // bytes in version 1 give 1438 + 20 = 1458 and 1 + 20 = 21.
    struct Row {
        int iLen;
        BYTE byVersion;
        // The expected fragment values: 3 for a message in one unit, otherwise 0 for the first, 1
        // for a middle and 2 for the last unit.
        std::vector<BYTE> frags;
        std::vector<int> lens; /* datagram lengths */
    } rows[] = {
        {1, 2, {3}, {29}},
        {1438, 2, {3}, {1466}},
        {1438, 0, {3}, {1454}},
        {1439, 1, {0, 2}, {1458, 21}},
        {3000, 2, {0, 1, 2}, {1466, 1466, 28 + 3000 - 2 * 1438}},
    };
    for (const Row& row : rows) {
        std::vector<BYTE> msg = Message(row.iLen, 1);
        ASSERT_EQ(0, m_snd.InsertDataToSendList(msg.data(), row.iLen, 7, 9, row.byVersion, 0x1234));
        std::vector<ZVUDP_SEND_BLOCK*> units = TakeSendable();
        ASSERT_EQ(row.frags.size(), units.size()) << row.iLen;
        for (size_t i = 0; i < units.size(); ++i) {
            // The fragment value sits in the top two bits of byte 5, hence the shift by 6.
            EXPECT_EQ(row.frags[i], units[i]->pbyData[5] >> 6) << row.iLen << " unit " << i;
            EXPECT_EQ(row.lens[i], units[i]->iDataLen) << row.iLen << " unit " << i;
        }
        // Acknowledging the row's last unit empties the list for the next row; the sequence
        // numbers simply run on.
        m_snd.UpdateWindow(units.back()->dwSequence);
    }
}

TEST_F(ZVUdpQueue, AFullSendListQueuesNothingOfTheMessage)
{
    EXPECT_EQ(175, m_snd.GetFreeBlockNum());
    // One unit more than the list can take. The message has to be refused as a whole, since a part
    // of it could never be completed at the receiver.
    std::vector<BYTE> big = Message(176 * ZVUDP_UNIT_SIZE, 2);
    EXPECT_EQ(ZVUDP_NOENOUGH_BUF, m_snd.InsertDataToSendList(big.data(), (int)big.size(), 1, 2, 2, 3));
    EXPECT_EQ(nullptr, m_snd.getSendBlock());
    EXPECT_EQ(0, m_snd.InsertDataToSendList(big.data(), 175 * ZVUDP_UNIT_SIZE, 1, 2, 2, 3));
    EXPECT_EQ(175u, TakeSendable().size());
    EXPECT_EQ(0, m_snd.GetFreeBlockNum());
    // The list is full here, yet a zero length is reported as a bad parameter and not as lack of
    // room.
    EXPECT_EQ(ZVUDP_PARAM_ERROR, m_snd.InsertDataToSendList(big.data(), 0, 1, 2, 2, 3));
}

TEST_F(ZVUdpQueue, AcknowledgementsReleaseUpToTheCurrentUnit)
{
    std::vector<BYTE> msg = Message(5 * ZVUDP_UNIT_SIZE, 3);
    ASSERT_EQ(0, m_snd.InsertDataToSendList(msg.data(), (int)msg.size(), 1, 2, 2, 3));
    for (int i = 0; i < 3; ++i) { /* units 0..2 sent, 3 and 4 waiting */
        m_snd.NextCur();
    }
    // As a 32-bit sequence this is the number just before 0, so it must release nothing. A plain
    // unsigned comparison would take it for a number beyond every unit.
    m_snd.UpdateWindow(0xFFFFFFFF); /* below the head */
    m_snd.ResetResendBlock();
    ASSERT_NE(nullptr, m_snd.GetResendBlock());
    m_snd.ResetResendBlock();
    EXPECT_EQ(0u, m_snd.GetResendBlock()->dwSequence);
    // Release stops at the current unit: 0 to 2 go, while 3 and 4 have never been sent and must
    // stay although 1000 lies beyond them.
    m_snd.UpdateWindow(1000); /* beyond what was sent */
    m_snd.ResetResendBlock();
    EXPECT_EQ(nullptr, m_snd.GetResendBlock()) << "all sent units released";
    ASSERT_NE(nullptr, m_snd.getSendBlock());
    EXPECT_EQ(3u, m_snd.getSendBlock()->dwSequence) << "unsent units stay";
    EXPECT_EQ(nullptr, m_snd.getBlockBySeq(1));
}

TEST_F(ZVUdpQueue, UnitsOutOfOrderAreReadAsOneMessage)
{
    m_snd.SetSendSeq(5);
    m_dwNeedSeq = 5;
    m_rcv.SetStartSeq(5);
    std::vector<BYTE> msg = Message(3 * ZVUDP_UNIT_SIZE - 100, 4);
    ASSERT_EQ(0, m_snd.InsertDataToSendList(msg.data(), (int)msg.size(), 1, 2, 2, 3));
    std::vector<ZVUDP_SEND_BLOCK*> u = TakeSendable();
    ASSERT_EQ(3u, u.size());
    // Unit 7 comes first and is held. Unit 5 then moves the needed number to 6 only, because 6 is
    // still missing.
    Deliver(u[2]);
    Deliver(u[0]);
    EXPECT_EQ(6u, m_dwNeedSeq);
    EXPECT_FALSE(m_rcv.IsHaveWholePacket());
    EXPECT_TRUE(Read().empty());
    Deliver(u[0]); /* a duplicate of a held unit */
    // Unit 6 closes the gap, and the needed number jumps over the held 7 to 8.
    Deliver(u[1]);
    EXPECT_EQ(8u, m_dwNeedSeq);
    EXPECT_EQ(msg, Read());
    EXPECT_FALSE(m_rcv.IsHaveWholePacket());
}

TEST_F(ZVUdpQueue, AUnit128AheadIsDroppedNotFiledInAnotherSlot)
{
    std::vector<BYTE> msg = Message(10, 5);
    m_snd.SetSendSeq(128);
    ASSERT_EQ(0, m_snd.InsertDataToSendList(msg.data(), 10, 1, 2, 2, 3));
    Deliver(TakeSendable()[0]); /* slot 0, but sequence 128 */
    m_snd.SetSendSeq(0);
    std::vector<BYTE> first = Message(20, 6);
    ASSERT_EQ(0, m_snd.InsertDataToSendList(first.data(), 20, 1, 2, 2, 3));
    // Sequence 0 belongs in the slot that 128 would have taken. Had 128 been filed there, this
    // unit would find the slot occupied and the first message could not be read.
    Deliver(TakeSendable()[0]);
    EXPECT_EQ(1u, m_dwNeedSeq);
    EXPECT_EQ(first, Read()) << "sequence 0 found its slot free";
}

TEST_F(ZVUdpQueue, AMessageWithoutItsBeginningIsDropped)
{
    std::vector<BYTE> msg = Message(2 * ZVUDP_UNIT_SIZE, 7);
    ASSERT_EQ(0, m_snd.InsertDataToSendList(msg.data(), (int)msg.size(), 1, 2, 2, 3));
    std::vector<ZVUDP_SEND_BLOCK*> u = TakeSendable();
    std::vector<BYTE> next = Message(40, 8);
    ASSERT_EQ(0, m_snd.InsertDataToSendList(next.data(), 40, 1, 2, 2, 3));
    std::vector<ZVUDP_SEND_BLOCK*> u2 = TakeSendable();
    // The change is made in the finished datagram, after cutting, so that Deliver parses a middle
    // unit where a first one belongs.
    u[0]->pbyData[5] = (BYTE)(ZVUDP_FRAG_MIDDLE << 6); /* its first unit never began it */
    Deliver(u[0]);
    Deliver(u[1]);
    Deliver(u2[0]);
    std::vector<BYTE> buf(ZVUDP_MAX_MESSAGE);
    // The units are in sequence but do not form a message: the read returns -1 and counts one
    // drop, and the following message is still readable.
    EXPECT_EQ(-1, m_rcv.ReadPacket(buf.data(), (int)buf.size()));
    EXPECT_EQ(1u, m_rcv.GetDroppedCount());
    EXPECT_EQ(next, Read());
}

TEST_F(ZVUdpQueue, AReaderBufferTooSmallLeavesTheMessage)
{
    std::vector<BYTE> msg = Message(100, 9);
    ASSERT_EQ(0, m_snd.InsertDataToSendList(msg.data(), 100, 1, 2, 2, 3));
    Deliver(TakeSendable()[0]);
    BYTE small[50];
    // Returns 0, not -1, and consumes nothing, so the same message can be read again with a larger
    // buffer.
    EXPECT_EQ(0, m_rcv.ReadPacket(small, sizeof(small)));
    EXPECT_EQ(msg, Read());
}

TEST_F(ZVUdpQueue, MessagesCrossThe32BitWrap)
{
    // Sixteen units before the wrap. Messages 0 to 7 take 1, 1, 2, 3, 3, 1, 2 and 3 units, 16
    // together, so message 8 begins at sequence 0.
    const DWORD dwStart = 0xFFFFFFF0u;
    m_snd.SetSendSeq(dwStart);
    m_dwNeedSeq = dwStart;
    m_rcv.SetStartSeq(dwStart);
    for (int iMsg = 0; iMsg < 40; ++iMsg) {
        // Lengths run from 1 to at most 4000 bytes, which is one to three units: message 1 has 998
        // bytes, message 4 has 3989.
        std::vector<BYTE> msg = Message(1 + (iMsg * 997) % 4000, iMsg);
        ASSERT_EQ(0, m_snd.InsertDataToSendList(msg.data(), (int)msg.size(), 1, 2, 2, 3));
        std::vector<ZVUDP_SEND_BLOCK*> u = TakeSendable();
        for (auto it = u.rbegin(); it != u.rend(); ++it) { /* backwards: all but the last out of order */
            Deliver(*it);
        }
        ASSERT_EQ(msg, Read()) << iMsg;
        // The last sequence read is one below the needed one. After message 7 the needed number is
        // 0, and the unsigned subtraction gives 0xFFFFFFFF as it should.
        m_snd.UpdateWindow(m_dwNeedSeq - 1);
        m_snd.ResetResendBlock();
        ASSERT_EQ(nullptr, m_snd.GetResendBlock()) << "released across the wrap, message " << iMsg;
    }
    // Forty messages of at most three units cannot come near a full circle, so an end below the
    // start proves that the wrap was crossed.
    EXPECT_LT(m_dwNeedSeq, dwStart) << "the run wrapped";
}

} // namespace
