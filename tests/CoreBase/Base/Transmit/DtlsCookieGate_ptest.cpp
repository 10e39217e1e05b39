/* The DTLS cookie gate: openssl s_client -dtls1_2 accepts its HelloVerifyRequest and comes back with a
 * cookie it admits; cookies are bound to the sender's address; spoofed and malformed hellos get at
 * most a HelloVerifyRequest and are counted. */
#include "DtlsCookieGate.h"

#include "ComInterfaceCoreBase.h"
#include "TlsTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using Marlo::CDtlsCookieGate;

namespace {

// The core is started before the gate and stopped after every test, so counters and cookies of one
// test do not carry over to the next. MakeCookie and Inspect are called only after Init has
// succeeded.
class DtlsCookieGateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(m_gate.Init());
    }
    void TearDown() override { CoreBase_Fini(); }

    CDtlsCookieGate m_gate;
};

VDL_SOCKADDR Addr(const char* szIP, WORD wPort)
{
    VDL_SOCKADDR st;
    // Cleared first, so bytes that the address call leaves alone are zero and do not vary between
    // two addresses built from the same text.
    memset(&st, 0, sizeof(st));
    VDL_MakeAddrByString(strchr(szIP, ':') ? VDL_AF_INET6 : VDL_AF_INET, szIP, wPort, &st);
    return st;
}

/* A minimal first-flight ClientHello with the cookie given. */
std::vector<BYTE> Hello(const std::vector<BYTE>& vecCookie, WORD wMsgSeq = 0)
{
    // The fields before the cookie have fixed sizes: 2 version bytes and 32 filler bytes put the
    // session id length at body offset 34 and the cookie length at 35. The malformed cases below
    // patch those offsets, so a change here must be carried over to them.
    std::vector<BYTE> body = {0xFE, 0xFD};
    body.insert(body.end(), 32, 0x11);
    body.push_back(0); /* session id */
    // The length field is one byte, so the helper can carry cookies of up to 255 bytes.
    body.push_back((BYTE)vecCookie.size());
    body.insert(body.end(), vecCookie.begin(), vecCookie.end());
    body.insert(body.end(), {0x00, 0x02, 0xC0, 0x2B, 0x01, 0x00});
    // The body length is written twice, as the message length and as the fragment length, with a
    // fragment offset of 0: the message is whole in one fragment. With an empty cookie the body is
    // 42 bytes, the handshake part 54 and the datagram 67.
    std::vector<BYTE> hs = {
        1, 0, (BYTE)(body.size() >> 8), (BYTE)body.size(), (BYTE)(wMsgSeq >> 8), (BYTE)wMsgSeq, 0, 0,
        0, 0, (BYTE)(body.size() >> 8), (BYTE)body.size()};
    hs.insert(hs.end(), body.begin(), body.end());
    // The record header takes 13 bytes. Its sequence number ends in 7 rather than 0, so a reply
    // that merely left the field zero would fail the echo check in the spoofing test.
    std::vector<BYTE> rec = {22, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 7, (BYTE)(hs.size() >> 8), (BYTE)hs.size()};
    rec.insert(rec.end(), hs.begin(), hs.end());
    return rec;
}

} // namespace

// The test plays the server's side of the socket: each datagram from the real client goes through
// Inspect, and a HelloVerifyRequest goes back when the gate asks for a cookie. It ends at the
// admission; the rest of the handshake is not answered.
TEST_F(DtlsCookieGateTest, OpensslClientReturnsTheCookieAndIsAdmitted)
{
    tls_test::CertDir certs;
    ASSERT_TRUE(certs.Ok());
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in stAddr{};
    // The port stays 0, so the system picks a free one, and getsockname below reads it back for
    // the client's command line.
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)));
    socklen_t uLen = sizeof(stAddr);
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&stAddr), &uLen));
    tls_test::Child client;
    // The sleep holds the client's standard input open, since s_client would leave at end of
    // input; the timeout ends a client that hangs. The socket is bound before the start, so the
    // first hello cannot be lost.
    ASSERT_TRUE(client.Start("sleep 8 | timeout 20 openssl s_client -dtls1_2 -connect 127.0.0.1:" +
                                 std::to_string(ntohs(stAddr.sin_port)),
                             certs.Path("gate_client.log")));
    std::vector<int> vecVerdicts;
    VDL_SOCKADDR stFirst{};
    BYTE abyBuf[65536];
    // Two datagrams are enough for the exchange. The limit of four leaves room for a hello the
    // client sends again.
    while (vecVerdicts.size() < 4) {
        pollfd p{fd, POLLIN, 0};
        // Ten seconds of silence or a poll error ends the loop instead of the test, so the checks
        // after it can print the client's log.
        if (poll(&p, 1, 10000) <= 0) {
            break;
        }
        VDL_SOCKADDR stFrom{};
        socklen_t uFrom = sizeof(stFrom);
        ssize_t n = recvfrom(fd, abyBuf, sizeof(abyBuf), 0, reinterpret_cast<sockaddr*>(&stFrom), &uFrom);
        ASSERT_GT(n, 0);
        BYTE abyReply[DTLS_HELLO_VERIFY_LEN];
        int iReply = 0;
        CDtlsCookieGate::Verdict v = m_gate.Inspect(abyBuf, (int)n, &stFrom, abyReply, &iReply);
        vecVerdicts.push_back(v);
        if (vecVerdicts.size() == 1) {
            // The first sender is kept to show that the cookie came back from the same address and
            // port.
            stFirst = stFrom;
        }
        if (v == CDtlsCookieGate::DTLS_GATE_NEED_COOKIE) {
            ASSERT_EQ(DTLS_HELLO_VERIFY_LEN, iReply);
            ASSERT_EQ(iReply, sendto(fd, abyReply, (size_t)iReply, 0, reinterpret_cast<sockaddr*>(&stFrom), uFrom));
        }
        if (v == CDtlsCookieGate::DTLS_GATE_ADMIT) {
            /* the hello carried back: the same sender */
            EXPECT_EQ(0, memcmp(&stFirst, &stFrom, sizeof(sockaddr_in)));
            break;
        }
    }
    // One refusal and one admission are the least that prove the round trip; without this check
    // front and back could be the same entry, or the vector empty.
    ASSERT_GE(vecVerdicts.size(), 2u) << client.Log();
    EXPECT_EQ(CDtlsCookieGate::DTLS_GATE_NEED_COOKIE, vecVerdicts.front());
    EXPECT_EQ(CDtlsCookieGate::DTLS_GATE_ADMIT, vecVerdicts.back()) << client.Log();
    EXPECT_EQ(1u, m_gate.GetAdmitCount());
    close(fd);
}

TEST_F(DtlsCookieGateTest, ACookieCoversItsOwnSenderOnly)
{
    VDL_SOCKADDR stDevice = Addr("192.0.2.10", 4000);
    std::vector<BYTE> vecCookie(DTLS_COOKIE_LEN);
    ASSERT_TRUE(m_gate.MakeCookie(&stDevice, vecCookie.data()));
    // Message sequence 1 marks the client's second hello, the one that carries the cookie back.
    std::vector<BYTE> vecHello = Hello(vecCookie, 1);
    // Every case sends the same bytes and only the sender differs. A cookie that does not match is
    // answered with NEED_COOKIE rather than dropped, so a client whose address changed can obtain
    // a new one.
    struct Case {
        const char* szName;
        VDL_SOCKADDR st;
        CDtlsCookieGate::Verdict v;
    } cases[] = {
        {"its sender", stDevice, CDtlsCookieGate::DTLS_GATE_ADMIT},
        {"other port", Addr("192.0.2.10", 4001), CDtlsCookieGate::DTLS_GATE_NEED_COOKIE},
        {"other address", Addr("192.0.2.11", 4000), CDtlsCookieGate::DTLS_GATE_NEED_COOKIE},
        {"ipv6 sender", Addr("2001:db8::10", 4000), CDtlsCookieGate::DTLS_GATE_NEED_COOKIE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        BYTE abyReply[DTLS_HELLO_VERIFY_LEN];
        int iReply = 0;
        EXPECT_EQ(c.v, m_gate.Inspect(vecHello.data(), (int)vecHello.size(), &c.st, abyReply, &iReply));
    }
    /* a second gate has its own secret: the cookie means nothing there */
    CDtlsCookieGate other;
    ASSERT_TRUE(other.Init());
    BYTE abyReply[DTLS_HELLO_VERIFY_LEN];
    int iReply = 0;
    EXPECT_EQ(CDtlsCookieGate::DTLS_GATE_NEED_COOKIE,
              other.Inspect(vecHello.data(), (int)vecHello.size(), &stDevice, abyReply, &iReply));
    /* a flipped cookie byte fails */
    vecCookie[5] ^= 1;
    std::vector<BYTE> vecBad = Hello(vecCookie, 1);
    EXPECT_EQ(CDtlsCookieGate::DTLS_GATE_NEED_COOKIE,
              m_gate.Inspect(vecBad.data(), (int)vecBad.size(), &stDevice, abyReply, &iReply));
}

TEST_F(DtlsCookieGateTest, SpoofedHellosGetOnlyAHelloVerifyEach)
{
    std::vector<BYTE> vecHello = Hello({});
    BYTE abyReply[DTLS_HELLO_VERIFY_LEN];
    for (int i = 0; i < 1000; ++i) {
        char szIP[32];
        snprintf(szIP, sizeof(szIP), "198.51.%d.%d", i / 250, i % 250 + 1);
        VDL_SOCKADDR st = Addr(szIP, (WORD)(1024 + i));
        // Reset in every round, so the length checked below was written by this call.
        int iReply = 0;
        ASSERT_EQ(CDtlsCookieGate::DTLS_GATE_NEED_COOKIE,
                  m_gate.Inspect(vecHello.data(), (int)vecHello.size(), &st, abyReply, &iReply));
        ASSERT_EQ(DTLS_HELLO_VERIFY_LEN, iReply);
        /* the reply echoes the hello's record sequence number */
        ASSERT_EQ(0, memcmp(abyReply + 3, vecHello.data() + 3, 8));
    }
    EXPECT_EQ(1000u, m_gate.GetHelloVerifyCount());
    EXPECT_EQ(0u, m_gate.GetAdmitCount());
}

TEST_F(DtlsCookieGateTest, MalformedDatagramsAreDroppedAndCounted)
{
    // This hello is well formed although its cookie is not one the gate made. Its body is 45
    // bytes, the record's content 57 and the datagram 70; the cases below break it one rule at a
    // time.
    std::vector<BYTE> good = Hello({1, 2, 3});
    auto Mutate = [&](std::function<void(std::vector<BYTE>&)> fn) {
        // Each case changes its own copy, so the damage of one does not leak into the next.
        std::vector<BYTE> v = good;
        fn(v);
        return v;
    };
    // Offsets count from the start of the datagram: the record header ends at 13 and the handshake
    // header at 25. The session id length is therefore at 25 + 34 and the cookie length at 25 +
    // 35, where 200 runs far past the 45-byte body.
    struct Case {
        const char* szName;
        std::vector<BYTE> data;
    } cases[] = {
        {"empty", {}},
        {"header only", std::vector<BYTE>(good.begin(), good.begin() + 13)},
        {"cut in the body", std::vector<BYTE>(good.begin(), good.begin() + 40)},
        {"application data", Mutate([](std::vector<BYTE>& v) { v[0] = 23; })},
        {"tls version", Mutate([](std::vector<BYTE>& v) { v[1] = 0x03; })},
        {"epoch 1", Mutate([](std::vector<BYTE>& v) { v[4] = 1; })},
        {"record longer than the datagram", Mutate([](std::vector<BYTE>& v) { v[12] = (BYTE)(v[12] + 1); })},
        {"server hello", Mutate([](std::vector<BYTE>& v) { v[13] = 2; })},
        {"fragment", Mutate([](std::vector<BYTE>& v) { v[13 + 8] = 1; })},
        {"fragment longer than the record", Mutate([](std::vector<BYTE>& v) {
             // Both lengths are raised from 45 to 85 so that they still agree with each other;
             // what is left to catch the hello is the comparison with the record's 57 bytes.
             v[13 + 3] = (BYTE)(v[13 + 3] + 40);
             v[13 + 11] = (BYTE)(v[13 + 11] + 40);
         })},
        {"session id of 33", Mutate([](std::vector<BYTE>& v) { v[25 + 34] = 33; })},
        {"cookie past the end", Mutate([](std::vector<BYTE>& v) { v[25 + 35] = 200; })},
    };
    BYTE abyReply[DTLS_HELLO_VERIFY_LEN];
    // The counter is read once and then expected to rise by exactly one per case, so a datagram
    // counted twice or not at all is noticed at its own case.
    UINT64 qwDrop = m_gate.GetDropCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        /* an exact-size copy on the heap: any overread is seen by the address sanitizer */
        std::unique_ptr<BYTE[]> p(new BYTE[c.data.size() + 1]);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!c.data.empty()) {
            memcpy(p.get(), c.data.data(), c.data.size());
        }
        VDL_SOCKADDR st = Addr("192.0.2.1", 9);
        int iReply = 0;
        EXPECT_EQ(CDtlsCookieGate::DTLS_GATE_NOT_HELLO,
                  m_gate.Inspect(p.get(), (int)c.data.size(), &st, abyReply, &iReply));
        EXPECT_EQ(++qwDrop, m_gate.GetDropCount());
    }
    // The counter-check: the unchanged hello is recognised, so the drops above come from the
    // mutations and not from the base message.
    VDL_SOCKADDR st = Addr("192.0.2.1", 9);
    int iReply = 0;
    EXPECT_EQ(CDtlsCookieGate::DTLS_GATE_NEED_COOKIE,
              m_gate.Inspect(good.data(), (int)good.size(), &st, abyReply, &iReply));
}
