// The secure link listener, sessions and function interface on 127.0.0.1: start checks, create
// records, sorting of plain and secure datagrams, hello refusals, commands before the key exchange,
// session ends reported to the owner (remote close, RUDP close, pre-session time-out) and the bound on
// peers that never finish the key exchange.
#include "ComInterfaceCoreBase.h"
#include "SecureLinkTestUtil.h"
#include "SecureLinkWire.h"
#include "SecureServerLink.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace secure_test;
using zepa_test::WaitUntil;

namespace {

// Makes a hello (type 0) or the head of a key package (type 1). Only the low byte of each mask is
// stored, and the default of 1 for all three is what the listener accepts.
std::vector<BYTE> Hello(int iType, DWORD a1 = 1, DWORD a2 = 1, DWORD a3 = 1)
{
    std::vector<BYTE> v(36, 0);
    memcpy(v.data(), "QZSC", 4);
    v[5] = 36;
    v[6] = 1;
    v[7] = (BYTE)iType;
    v[11] = (BYTE)a1;
    v[15] = (BYTE)a2;
    v[19] = (BYTE)a3;
    return v;
}

// The key bytes are plain filler and not an RSA key, so these packages serve only to provoke
// refusals.
std::vector<BYTE> KeyPackage(int iKeyLen)
{
    std::vector<BYTE> v = Hello(1);
    v.push_back((BYTE)(iKeyLen >> 8));
    v.push_back((BYTE)iKeyLen);
    v.resize(v.size() + (size_t)iKeyLen, 0x42);
    return v;
}

// Reads the big-endian status at offset 20. A reply too short to hold it gives 0, which cannot be
// mistaken for the expected 100.
DWORD StatusOf(const std::vector<BYTE>& v)
{
    return v.size() < 24 ? 0 : ((DWORD)v[20] << 24) | ((DWORD)v[21] << 16) | ((DWORD)v[22] << 8) | v[23];
}

// The whole buffer is filled with 0x11 first and the head then overwrites the first 52 bytes,
// leaving a 16-byte payload that was never really encrypted.
std::vector<BYTE> Command()
{
    Marlo::SECURE_CMD_HEAD h{};
    h.dwLength = 52 + 16;
    h.dwDataLen = 3;
    h.byCmdHeadLen = 52;
    h.dwCommand = 0x30;
    std::vector<BYTE> v(68, 0x11);
    Marlo::SecureLink_WriteCmdHead(&h, v.data());
    return v;
}

// Uses plain TEST and not the fixture, because the calls have to run without CoreBase_Init. Calls
// that report success or failure give 0; those that return a handle, a byte count or a code give
// -1, since 0 could be a valid result there.
TEST(SecureLinkGuards, AnswerZeroOrMinusOneWithError3BeforeTheStart)
{
    ZVUDP_SOCKADDR st = zvudp_test::Local(0);
    SECURE_SEND_DATA send{};
    BYTE buf[16] = {0};
    int a = 0, b = 0;
    struct Row {
        const char* szName;
        // One return type of long long lets calls with different result types share the table.
        std::function<long long()> fn;
        long long llWant;
    } rows[] = {
        {"Create", [&] { return CoreBase_SecureCreate(buf, 0, 0); }, -1},
        {"Close", [&] { return CoreBase_SecureClose(0); }, 0},
        {"Bind", [&] { return CoreBase_SecureBind(0, &st); }, 0},
        {"GetSockBuffSize", [&] { return CoreBase_SecureGetSockBuffSize(0, &a, &b); }, 0},
        {"SetSockBuffSize", [&] { return CoreBase_SecureSetSockBuffSize(0, 1, 1); }, 0},
        {"SetReuseAddr", [&] { return CoreBase_SecureSetReuseAddr(0, 1); }, 0},
        {"SetNoBlock", [&] { return CoreBase_SecureSetNoBlock(0, 1); }, 0},
        {"SetMTUSize", [&] { return CoreBase_SecureSetMTUSize(0, 1400); }, 0},
        {"ShutDown", [&] { return CoreBase_SecureShutDown(0, 2); }, 0},
        {"ServSetRecvFun", [&] { return CoreBase_SecureServSetRecvFun(0, &Owner::OnData, nullptr); }, 0},
        {"ServCloseRemote", [&] { return CoreBase_SecureServCloseRemote(0, 0); }, 0},
        {"ServSendTo", [&] { return CoreBase_SecureServSendTo(0, &send); }, -1},
        {"SetInfo", [&] { return CoreBase_SecureSetInfo(0, 1, buf, 4); }, -1},
        {"ServRecvFrom", [&] { return CoreBase_SecureServRecvFrom(0, buf, 16, 0); }, -1},
    };
    for (const Row& r : rows) {
        // Cleared for each row, so that a 3 left by the row before cannot make this one pass.
        CoreBase_SetLastError(0);
        EXPECT_EQ(r.llWant, r.fn()) << r.szName;
        EXPECT_EQ(3, CoreBase_GetLastError()) << r.szName;
    }
}

class SecureLink : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override
    {
        // Tests lower these limits through the same global call, so they are set again here before
        // a later test can run with them.
        SECURE_TIMER_PARAM st{30000, 1024, 300000};
        Interim_SecureSetTimerParam(&st);
        CoreBase_Fini();
    }
};

TEST_F(SecureLink, CreateRefusesBadRecordsAndTheStreamMode)
{
    BYTE abyAddr[40] = {0};
    // The planted 5 must survive the first refusal, which sets no error of its own, while the next
    // two refusals replace it with 17.
    CoreBase_SetLastError(5);
    EXPECT_EQ(-1, Interim_SecureCreate(abyAddr, 0, 1));
    EXPECT_EQ(5, CoreBase_GetLastError());
    EXPECT_EQ(-1, Interim_SecureCreate(abyAddr, 2, 0));
    EXPECT_EQ(17, CoreBase_GetLastError());
    EXPECT_EQ(-1, Interim_SecureCreate(abyAddr, 0, 2));
    EXPECT_EQ(17, CoreBase_GetLastError());
    const int h = CoreBase_SecureCreate(abyAddr, 0, 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(1, Interim_SecureSetMTUSize(h, 1400));
    // A listen handle used as a session handle finds no session.
    BYTE tok[4] = {1, 2, 3, 4};
    EXPECT_EQ(-1, Interim_SecureSetInfo(h, SECURE_CMD_SETINFO_USE_TOKEN, tok, 4));
    // The first close frees the handle, so the second one finds nothing and reports failure.
    EXPECT_TRUE(CoreBase_SecureClose(h));
    EXPECT_FALSE(Interim_SecureClose(h));
}

TEST_F(SecureLink, PlainDataGoesToTheOwnerWithoutASession)
{
    Listener l;
    ASSERT_TRUE(l.Ok());
    zvudp_test::RawPeer peer;
    // The three texts differ from a secure datagram in distinct ways: no magic at all, a wrong
    // fourth letter, and too few bytes to hold a magic.
    for (const char* sz : {"hello", "QZSD1234", "QZ"}) {
        peer.SendTo(l.Port(), std::vector<BYTE>(sz, sz + strlen(sz)));
    }
    ASSERT_TRUE(l.Own().WaitCount(3, 20000));
    for (const OwnerRecord& r : l.Own().Records()) {
        EXPECT_EQ(-1, r.iSecureHandle);
        EXPECT_EQ("127.0.0.1", r.strAddr);
        EXPECT_EQ(peer.Port(), r.wPort);
    }
    const std::vector<BYTE> first = l.Own().Records()[0].data;
    EXPECT_EQ(std::string("hello"), std::string(first.begin(), first.end()));
    EXPECT_EQ(0, l.Peers());
    // A plain send without a session goes out as it is.
    ZVUDP_SOCKADDR to = zvudp_test::Local(peer.Port());
    BYTE abyRaw[3] = {'a', 'b', 'c'};
    SECURE_SEND_DATA st{};
    st.pstSockAddr = &to;
    // Session -1 selects the raw path: the result is 3 and the peer receives exactly those bytes,
    // without a 52-byte head or encryption.
    st.iSessionID = -1;
    st.pData = abyRaw;
    st.dwDataLen = 3;
    EXPECT_EQ(3, Interim_SecureServSendTo(l.Handle(), &st));
    EXPECT_EQ(std::vector<BYTE>(abyRaw, abyRaw + 3), peer.Recv(20000));
}

TEST_F(SecureLink, HelloRepliesAndRefusals)
{
    Listener l;
    ASSERT_TRUE(l.Ok());
    // The order of the rows matters, because one peer sends them all: the first two run before a
    // hello was accepted, the last three after it. The status is 100 for refusals too, so a
    // refusal can be told only by its bare 36 bytes, while an accepted hello is followed by the
    // listener's key.
    struct Row {
        const char* szName;
        std::vector<BYTE> hello;
        size_t uWantLen; // 0: longer than the head (a key follows)
        DWORD dwStatus;
    } rows[] = {
        {"keyBeforeHello", KeyPackage(128), 36, 100},
        {"secondMaskZero", Hello(0, 1, 0, 1), 36, 100},
        {"accepted", Hello(0), 0, 100},
        {"keyLen129", KeyPackage(129), 36, 100},
        {"keyTooShortForRsa", KeyPackage(16), 36, 100},
        {"unknownType", Hello(5), 36, 100},
    };
    zvudp_test::RawPeer peer;
    for (const Row& r : rows) {
        peer.SendTo(l.Port(), r.hello);
        std::vector<BYTE> reply = peer.Recv(20000);
        ASSERT_GE(reply.size(), 36u) << r.szName;
        // The length is given explicitly because the expected bytes contain zeros, at which a
        // string comparison would stop.
        EXPECT_EQ(0, memcmp(reply.data(), "QZSC\x00\x24\x01\x00\x01\x00\x00\x00", 12)) << r.szName;
        EXPECT_EQ(r.dwStatus, StatusOf(reply)) << r.szName;
        if (r.uWantLen != 0) {
            EXPECT_EQ(r.uWantLen, reply.size()) << r.szName;
        } else {
            ASSERT_GT(reply.size(), 38u) << r.szName;
            // 36 bytes of head and 2 of key length come before the key, and nothing may follow it.
            EXPECT_EQ(reply.size(), 38u + (((size_t)reply[36] << 8) | reply[37])) << r.szName;
            EXPECT_EQ(0x30, reply[38]) << r.szName; // a DER SEQUENCE
        }
    }
    // The refusals before and after the accepted hello neither add a second peer nor remove the
    // existing one.
    EXPECT_EQ(1, l.Peers());
}

TEST_F(SecureLink, CommandsBeforeTheKeyExchangeAreRefused)
{
    Listener l;
    ASSERT_TRUE(l.Ok());
    zvudp_test::RawPeer peer;
    peer.SendTo(l.Port(), Hello(0));
    ASSERT_FALSE(peer.Recv(20000).empty());
    peer.SendTo(l.Port(), Command());
    // The plain datagram acts as a marker: it is sent after the command from the same socket, so
    // once the owner has it, a delivered command would be in the records too.
    peer.SendTo(l.Port(), std::vector<BYTE>{'p', 'i', 'n', 'g'});
    ASSERT_TRUE(l.Own().WaitCount(1, 20000));
    std::vector<OwnerRecord> recs = l.Own().Records();
    ASSERT_EQ(1u, recs.size()); // only the plain datagram
    EXPECT_EQ(-1, recs[0].iSecureHandle);
    // The command gets no reply at all; this check always costs the full wait when it passes.
    EXPECT_TRUE(peer.Recv(200).empty());
}

// Two peers are connected so that the test can show that closing one leaves the other in place.
TEST_F(SecureLink, RemoteCloseReportsTheCloseAndLeavesNoSession)
{
    Listener l;
    ASSERT_TRUE(l.Ok());
    zvudp_test::RawPeer a, b;
    a.SendTo(l.Port(), Hello(0));
    b.SendTo(l.Port(), Hello(0));
    ASSERT_FALSE(a.Recv(20000).empty());
    ASSERT_FALSE(b.Recv(20000).empty());
    ASSERT_EQ(2, l.Peers());
    const int h = l.PlainPeer(a.Port());
    ASSERT_GE(h, 0);
    EXPECT_NE(h, l.PlainPeer(b.Port()));
    EXPECT_TRUE(Interim_SecureServCloseRemote(l.Handle(), h));
    // Checked without waiting, because the owner is told of the close before the call returns.
    EXPECT_EQ(1u, l.Own().Closes());
    EXPECT_EQ(h, l.Own().Records().back().iSecureHandle);
    EXPECT_EQ(a.Port(), l.Own().Records().back().wPort);
    EXPECT_EQ(1, l.Peers());
    // The handle is dead after the first close, so neither a second close nor SetInfo may find a
    // session. The last two calls try handles that no session has.
    EXPECT_FALSE(Interim_SecureServCloseRemote(l.Handle(), h));
    BYTE tok[4] = {1, 2, 3, 4};
    EXPECT_EQ(-1, Interim_SecureSetInfo(h, SECURE_CMD_SETINFO_USE_TOKEN, tok, 4));
    EXPECT_FALSE(Interim_SecureServCloseRemote(l.Handle(), -1));
    EXPECT_FALSE(Interim_SecureServCloseRemote(l.Handle(), 20480));
}

TEST_F(SecureLink, SetInfoCodes)
{
    Listener l;
    ASSERT_TRUE(l.Ok());
    zvudp_test::RawPeer peer;
    peer.SendTo(l.Port(), Hello(0));
    ASSERT_FALSE(peer.Recv(20000).empty());
    const int h = l.PlainPeer(peer.Port());
    ASSERT_GE(h, 0);
    // One byte longer than the longest accepted token, so the row with length 17 still points at
    // memory that exists.
    BYTE tok[17] = {0};
    struct Row {
        const char* szName;
        DWORD dwCommand;
        void* pBuf;
        int iLen;
        int iWant;
    } rows[] = {
        {"unknownCommand", 2, tok, 4, 3}, {"nullBuffer", 1, nullptr, 4, 1}, {"seventeen", 1, tok, 17, 2},
        {"negative", 1, tok, -1, 2},      {"eight", 1, tok, 8, 0},          {"sixteen", 1, tok, 16, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.iWant, Interim_SecureSetInfo(h, r.dwCommand, r.pBuf, r.iLen)) << r.szName;
    }
}

TEST_F(SecureLink, PeersThatNeverFinishTheKeyExchangeAreSweptAndBounded)
{
    // The long first value keeps the sweep from removing a peer while the bound of 2 is being
    // tested.
    SECURE_TIMER_PARAM st{60000, 2, 0};
    Interim_SecureSetTimerParam(&st);
    Listener l;
    ASSERT_TRUE(l.Ok());
    zvudp_test::RawPeer a, b, c;
    // Waiting for the replies to a and b makes sure that both places are taken before c asks.
    a.SendTo(l.Port(), Hello(0));
    ASSERT_FALSE(a.Recv(20000).empty());
    b.SendTo(l.Port(), Hello(0));
    ASSERT_FALSE(b.Recv(20000).empty());
    c.SendTo(l.Port(), Hello(0));
    EXPECT_TRUE(c.Recv(300).empty()); // over the bound: refused
    EXPECT_EQ(2, l.Peers());
    // With the first value at 1 both waiting peers are overdue almost at once. Sweep is called
    // inside the wait, so the test does not depend on when a sweep would otherwise run.
    st = SECURE_TIMER_PARAM{1, 0, 0};
    Interim_SecureSetTimerParam(&st);
    ASSERT_TRUE(WaitUntil([&] {
        l.Sweep();
        return l.Peers() == 0;
    }));
    EXPECT_EQ(2u, l.Own().Closes());
    // Room again: a new peer is answered.
    st = SECURE_TIMER_PARAM{60000, 0, 0};
    Interim_SecureSetTimerParam(&st);
    c.SendTo(l.Port(), Hello(0));
    EXPECT_FALSE(c.Recv(20000).empty());
}

TEST_F(SecureLink, RudpCloseEndsTheSessionAndIsReported)
{
    // A connection that falls silent is closed by the transport within 1.2 s.
    ZVUDP_TIMER_PARAM stTimers{300, 700, 1200, 50};
    COM_ZVUDP_SetTimerParam(&stTimers);
    {
        Listener l;
        ASSERT_TRUE(l.Ok());
        zvudp_test::Client client;
        ASSERT_TRUE(client.Connect(l.Port()));
        std::vector<BYTE> hello = Hello(0);
        ASSERT_EQ((int)hello.size(), client.Send(hello.data(), (int)hello.size()));
        ASSERT_TRUE(WaitUntil([&] { return client.Store().Records().size() >= 1; }));
        const std::vector<BYTE> reply = client.Store().Records()[0].data;
        ASSERT_GT(reply.size(), 38u);
        EXPECT_EQ(100u, StatusOf(reply));
        ASSERT_EQ(1, l.Peers());
        client.Close();
        // The client's close reaches the owner only through the transport, so the test has to
        // wait, unlike after a remote close. The limit of 10000 leaves ample room above the 1200
        // of the silence timer.
        ASSERT_TRUE(WaitUntil([&] { return l.Own().Closes() == 1; }, 10000));
        EXPECT_EQ(0, l.Peers());
        EXPECT_GE(l.Own().Records().back().iSecureHandle, 0);
        Marlo::CSecureServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkMgr();
        ASSERT_NE(nullptr, pMgr);
        // The listener's peer count and the manager's session count are checked separately, since
        // a session could leave one and stay in the other.
        EXPECT_EQ(0u, pMgr->GetCurrNum());
    }
    stTimers = ZVUDP_TIMER_PARAM{60000, 80000, 90000, 1000};
    COM_ZVUDP_SetTimerParam(&stTimers);
}

TEST_F(SecureLink, StopDestroysEverySessionAndReportsIt)
{
    Owner* pOwner = nullptr;
    {
        // Created on the heap so that the listener can be closed by hand first and destroyed at a
        // chosen moment afterwards.
        auto* p = new Listener();
        ASSERT_TRUE(p->Ok());
        zvudp_test::RawPeer a, b;
        a.SendTo(p->Port(), Hello(0));
        b.SendTo(p->Port(), Hello(0));
        ASSERT_FALSE(a.Recv(20000).empty());
        ASSERT_FALSE(b.Recv(20000).empty());
        // The owner is part of the listener, so this pointer may be used only until the delete.
        pOwner = &p->Own();
        ASSERT_TRUE(Interim_SecureClose(p->Handle()));
        // Both closes are already reported when the call returns, so no wait is needed.
        EXPECT_EQ(2u, pOwner->Closes());
        Marlo::CSecureServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkMgr();
        ASSERT_NE(nullptr, pMgr);
        EXPECT_EQ(0u, pMgr->GetCurrNum());
        delete p; // its close finds nothing left
    }
}

} // namespace
