/* The KDW-over-DTLS server link against openssl s_client -dtls1_2: the handshake passes the cookie
 * exchange, lines arrive as KDW events and SendData reaches the client; the certificate rule (none:
 * in, trusted: in, untrusted: out); a stop during a stalled handshake ends at once and a stalled
 * handshake times out; 1000 spoofed hellos get cookie replies and nothing else; devices that leave
 * are removed. Certificates are made with openssl at test time. */
#include "ComInterfaceCoreBase_Link.h"
#include "DtlsCookieGate.h"
#include "ServerLinkKDWDTLS.h"
#include "ServerLinkMgr.h"

#include "ServerLinkTestUtil.h"
#include "TlsTestUtil.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using zepa_test::WaitUntil;

namespace {

// Holds copies of one callback's data, so a test can read an event long after the callback
// returned without touching the link's buffers.
struct DtlsEvent {
    DWORD dwLinkType = 0;
    int iLinkHandle = -1;
    std::string strData;
    std::string strIP;
    WORD wPort = 0;
};

// Collects what the link reports. The callback appends under m_mtx while the test polls from its
// own thread, and readers get copies, so no reference into the vector leaves the lock.
class DtlsOwner {
public:
    // Static because the link takes a plain function pointer; the object comes back through pUser
    // and must outlive the link.
    static int OnEvent(void* pUser, INTER_R_LINK_DATA* pData)
    {
        DtlsOwner* p = static_cast<DtlsOwner*>(pUser);
        DtlsEvent ev;
        ev.dwLinkType = pData->enumLinkType;
        ev.iLinkHandle = pData->iLinkHandle;
        // The length is passed along because the data is not taken as a terminated string: a zero
        // byte inside it would be kept.
        ev.strData.assign(reinterpret_cast<const char*>(pData->pData), pData->dwDataLen);
        ev.strIP = pData->szRemoteIP;
        ev.wPort = pData->wRemotePort;
        // The event is built before the lock is taken, so a polling test holds up the link only
        // for the push.
        std::lock_guard<std::mutex> g(p->m_mtx);
        p->m_vec.push_back(ev);
        return 1;
    }
    std::vector<DtlsEvent> Events()
    {
        std::lock_guard<std::mutex> g(m_mtx);
        return m_vec;
    }
    std::string AllData()
    {
        std::string s;
        // Joins the data in order of arrival, so a test can compare one text however the data was
        // split into events. Events() takes the lock itself; holding m_mtx here as well would
        // deadlock, as it is not recursive.
        for (const DtlsEvent& ev : Events()) {
            s += ev.strData;
        }
        return s;
    }

private:
    std::mutex m_mtx;
    std::vector<DtlsEvent> m_vec;
};

// The number is only good for comparing two calls: it also counts the entries "." and ".." and the
// descriptor that opendir itself uses.
int CountFds()
{
    int n = 0;
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        return -1;
    }
    while (readdir(pDir) != nullptr) {
        ++n;
    }
    closedir(pDir);
    return n;
}

sockaddr_in Loopback(WORD wPort, uint8_t byLast = 1)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000000u | byLast);
    a.sin_port = htons(wPort);
    return a;
}

/* A UDP relay between one client and the link that forwards only the client's first iForward
 * datagrams: the handshake then stalls on the server's side. */
class StallRelay {
public:
    StallRelay(WORD wServer, int iForward) : m_iForward(iForward)
    {
        // The front socket has to come first, because Bound() records only the first port it gets,
        // and that is the one Port() gives to the client.
        m_fdFront = Bound();
        m_fdBack = Bound();
        m_server = Loopback(wServer);
        // Started last, when both sockets and the server address are set, since Loop() reads them
        // without a lock.
        m_thread = std::thread([this] { Loop(); });
    }
    ~StallRelay()
    {
        // The loop wakes at least every 20 ms and sees the flag. The join comes before the closes,
        // so the thread cannot poll or send on a closed descriptor.
        m_bStop = true;
        m_thread.join();
        close(m_fdFront);
        close(m_fdBack);
    }
    WORD Port() const { return m_wFront; }
    /* From now on, a datagram that is no DTLS record goes to the link every 100 ms, from the
     * client's own address there. */
    void StartNoise() { m_bNoise = true; }
    int Forwarded() const { return m_iForwarded.load(); }
    int FromServer() const { return m_iFromServer.load(); }

private:
    int Bound()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = Loopback(0);
        // Port 0 lets the kernel choose a free port, and getsockname reads back which one it was.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        if (m_wFront == 0) {
            m_wFront = ntohs(a.sin_port);
        }
        return fd;
    }
    // The client talks to the front socket and the link sees the back socket as its peer. Both
    // sockets and the client address are used by this thread alone; only the flags and counters
    // are shared, and those are atomic.
    void Loop()
    {
        BYTE buf[65536];
        sockaddr_in client{};
        auto tNoise = std::chrono::steady_clock::now();
        while (!m_bStop) {
            if (m_bNoise && std::chrono::steady_clock::now() >= tNoise) {
                tNoise += std::chrono::milliseconds(100);
                static const BYTE abyNoise[] = {0x17, 0xFE, 0xFD, 0, 9, 0, 0, 0, 0, 0, 1, 0, 2, 0xAB, 0xCD};
                sendto(m_fdBack, abyNoise, sizeof(abyNoise), 0, reinterpret_cast<sockaddr*>(&m_server),
                       sizeof(m_server));
            }
            pollfd p[2] = {{m_fdFront, POLLIN, 0}, {m_fdBack, POLLIN, 0}};
            // The 20 ms limit bounds how late a stop or a due noise datagram is noticed when no
            // traffic comes. A timeout or an error just goes round again.
            if (poll(p, 2, 20) <= 0) {
                continue;
            }
            if (p[0].revents & POLLIN) {
                socklen_t len = sizeof(client);
                // The sender's address is stored with each datagram, because the replies from the
                // link are sent there. With two clients they would go to the last one heard.
                ssize_t n = recvfrom(m_fdFront, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&client), &len);
                // A datagram over the limit is still read and then dropped. Left in the socket, it
                // would make poll return at once on each pass.
                if (n > 0 && m_iForwarded.load() < m_iForward) {
                    ++m_iForwarded;
                    sendto(m_fdBack, buf, (size_t)n, 0, reinterpret_cast<sockaddr*>(&m_server), sizeof(m_server));
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = recv(m_fdBack, buf, sizeof(buf), 0);
                if (n > 0) {
                    // This direction has no limit: the client goes on receiving the link's
                    // datagrams while its own no longer get through. Tests use the count to see
                    // how far the handshake came.
                    ++m_iFromServer;
                    sendto(m_fdFront, buf, (size_t)n, 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
                }
            }
        }
    }

    int m_iForward;
    int m_fdFront = -1, m_fdBack = -1;
    WORD m_wFront = 0;
    sockaddr_in m_server{};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bNoise{false};
    std::atomic<int> m_iForwarded{0};
    std::atomic<int> m_iFromServer{0};
    std::thread m_thread;
};

/* A first-flight DTLS 1.2 ClientHello with the cookie given. */
std::vector<BYTE> Hello(const std::vector<BYTE>& vecCookie)
{
    // Without a cookie the body is 2 + 32 + 1 + 1 + 6 = 42 bytes. The 12-byte handshake header
    // makes it 54 and the 13-byte record header 67. A 20-byte cookie gives 62, 74 and 87.
    std::vector<BYTE> body = {0xFE, 0xFD};
    body.insert(body.end(), 32, 0x5A);
    body.push_back(0);
    // The cookie length is a single byte on the wire, so a cookie may have at most 255 bytes.
    body.push_back((BYTE)vecCookie.size());
    body.insert(body.end(), vecCookie.begin(), vecCookie.end());
    body.insert(body.end(), {0x00, 0x02, 0xC0, 0x2B, 0x01, 0x00});
    // The body length appears twice, as the length of the message and as that of the fragment at
    // offset 0: equal values mean the message is not split.
    std::vector<BYTE> hs = {1, 0, (BYTE)(body.size() >> 8), (BYTE)body.size(), 0, 0, 0, 0,
                            0, 0, (BYTE)(body.size() >> 8), (BYTE)body.size()};
    hs.insert(hs.end(), body.begin(), body.end());
    std::vector<BYTE> rec = {22, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, (BYTE)(hs.size() >> 8), (BYTE)hs.size()};
    rec.insert(rec.end(), hs.begin(), hs.end());
    return rec;
}

class ServerLinkKDWDTLSTest : public ::testing::Test {
protected:
    /* one set of files for the whole run: the DTLS context is the process's, and it keeps the CA
     * certificates it loaded first */
    static tls_test::CertDir& Certs()
    {
        static tls_test::CertDir s_certs;
        return s_certs;
    }
    void SetUp() override
    {
        // A failed ASSERT here skips the test body but TearDown still runs, which is why m_iLink
        // starts at -1 and is checked there.
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(m_certs.Ok());
        // The link condition takes pointers to writable characters, so the paths live in members
        // and their buffers are passed.
        m_strCert = m_certs.Path("server.pem");
        m_strKey = m_certs.Path("server.key");
        m_strCA = m_certs.Path("ca.pem");
        INTER_SERVER_LINK_COND st;
        // Fields not set below are zero, among them the port: the kernel picks one, so parallel
        // runs do not collide.
        memset(&st, 0, sizeof(st));
        st.pLocalIP = const_cast<char*>("127.0.0.1");
        st.byProType = ENUM_LINK_TYPE_KDW_DTLS;
        st.fnServerDataCB = DtlsOwner::OnEvent;
        st.pUser = &m_owner;
        st.struExtend.byVerifyMode = 1;
        st.struExtend.pUserCertificateFile = &m_strCert[0];
        st.struExtend.pUserPrivateKeyFile = &m_strKey[0];
        st.struExtend.pCACertificateFile = &m_strCA[0];
        st.struExtend.dwSSLVersion = 11;
        m_iLink = CoreBase_CreateServerLink(&st);
        ASSERT_GE(m_iLink, 0) << CoreBase_GetLastError();
        m_wPort = serverlink_test::BoundPort(Link()->GetSocket());
        ASSERT_NE(0, m_wPort);
    }
    // The link goes before CoreBase_Fini, which ends the core it belongs to. The two timeouts are
    // static and so shared by all links of the process; without the reset, the 800 ms of one test
    // would carry over to the next.
    void TearDown() override
    {
        if (m_iLink >= 0) {
            CoreBase_DestroyServerLink(m_iLink);
        }
        Marlo::CServerLinkKDWDTLS::SetHandshakeTimeOut(0);
        Marlo::CServerLinkKDWDTLS::SetIdleTimeOut(0);
        CoreBase_Fini();
    }
    // Gives null when there is no manager or when the slot is empty or holds another kind of link.
    // The pointer is only good until the link is destroyed.
    Marlo::CServerLinkKDWDTLS* Link()
    {
        Marlo::CServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetServerLinkMgr();
        return pMgr == nullptr ? nullptr : dynamic_cast<Marlo::CServerLinkKDWDTLS*>(pMgr->GetMember(m_iLink));
    }
    // strInput is a shell command whose output becomes the client's input. The client ends when
    // its input does, so the trailing sleep decides how long it stays connected; timeout ends it
    // after 30 seconds at the latest. A wPort of 0 means the link's own port, and the relay tests
    // pass the relay's.
    std::string Client(const std::string& strInput, const std::string& strExtra = "", WORD wPort = 0)
    {
        return "(" + strInput + ") | timeout 30 openssl s_client -dtls1_2 -connect 127.0.0.1:" +
               std::to_string(wPort != 0 ? wPort : m_wPort) + " " + strExtra;
    }

    tls_test::CertDir& m_certs = Certs();
    std::string m_strCert, m_strKey, m_strCA;
    DtlsOwner m_owner;
    int m_iLink = -1;
    WORD m_wPort = 0;
};

TEST_F(ServerLinkKDWDTLSTest, OpensslClientPassesTheCookieAndItsLinesArriveAndSendDataReachesIt)
{
    tls_test::Child client;
    // The pause between the lines makes s_client send them as two records, and the test expects
    // two events for them.
    ASSERT_TRUE(client.Start(Client("printf 'LINE-ONE\\n'; sleep 1; printf 'LINE-TWO\\n'; sleep 20",
                                    "-CAfile '" + m_strCA + "' -verify_return_error"),
                             m_certs.Path("c1.log")));
    ASSERT_TRUE(WaitUntil([&] { return m_owner.AllData() == "LINE-ONE\nLINE-TWO\n"; }, 20000))
        << m_owner.AllData() << client.Log();
    std::vector<DtlsEvent> vec = m_owner.Events();
    ASSERT_EQ(2u, vec.size());
    // The events carry the plain KDW type although the link was created as KDW over DTLS, so an
    // owner cannot tell the two apart by this field.
    EXPECT_EQ((DWORD)ENUM_LINK_TYPE_KDW, vec[0].dwLinkType);
    EXPECT_EQ(m_iLink, vec[0].iLinkHandle);
    EXPECT_EQ("127.0.0.1", vec[0].strIP);
    EXPECT_NE(0, vec[0].wPort);
    Marlo::CServerLinkKDWDTLS* pLink = Link();
    // At least one and not exactly one, because a client that hears nothing in time sends its
    // hello again and gets another reply.
    EXPECT_GE(pLink->GetHelloVerifyCount(), 1u) << "the first hello was answered with a cookie";
    // However many hellos came, only the one with a good cookie is admitted, and it leads to one
    // session and one peer.
    EXPECT_EQ(1u, pLink->GetAdmitCount());
    EXPECT_EQ(1u, pLink->GetSessionsMade());
    EXPECT_EQ(1, pLink->GetPeerCount());

    std::string strIP = vec[0].strIP;
    std::string strBack = "FROM-SERVER-7\n";
    INTER_SERVER_SEND_DATA struSend;
    memset(&struSend, 0, sizeof(struSend));
    // A peer is addressed by IP and port, and both come from the event; the client's port is not
    // known otherwise.
    struSend.szIP = &strIP[0];
    struSend.wPort = vec[0].wPort;
    struSend.pData = reinterpret_cast<BYTE*>(&strBack[0]);
    struSend.dwDataLen = (DWORD)strBack.size();
    // Success is the number of bytes sent, 14 for this text, and not 0 or 1.
    EXPECT_EQ((int)strBack.size(), CoreBase_ServerLinkSendData(m_iLink, &struSend));
    EXPECT_TRUE(client.WaitLog("FROM-SERVER-7", 10000)) << client.Log();
    // Shows the other direction of trust: the client checked the link's certificate against the CA
    // file and found it good.
    EXPECT_NE(std::string::npos, client.Log().find("Verify return code: 0 (ok)")) << client.Log();

    /* a device without a handshake gets nothing */
    struSend.wPort = (WORD)(vec[0].wPort + 1);
    EXPECT_EQ(-1, CoreBase_ServerLinkSendData(m_iLink, &struSend));
    EXPECT_EQ((DWORD)NET_LUM_NETWORK_SEND_ERROR, CoreBase_GetLastError());
}

// One row of the certificate rule. szName also becomes part of the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct CertCase {
    const char* szName;
    const char* szCert; /* empty: the device shows none */
    bool bAccepted;
};

class DtlsCertificates : public ServerLinkKDWDTLSTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(DtlsCertificates, TheDeviceCertificateRuleHolds)
{
    const CertCase& c = GetParam();
    std::string strExtra;
    if (c.szCert[0] != '\0') {
        // One stem names both files: "client" gives client.pem and client.key.
        strExtra = "-cert '" + m_certs.Path(std::string(c.szCert) + ".pem") + "' -key '" +
                   m_certs.Path(std::string(c.szCert) + ".key") + "'";
    }
    tls_test::Child client;
    ASSERT_TRUE(client.Start(Client("sleep 1; printf 'CERT-LINE\\n'; sleep 20", strExtra), m_certs.Path("c.log")));
    Marlo::CServerLinkKDWDTLS* pLink = Link();
    // Waits for either outcome, so a wrong decision shows up in the checks below at once and not
    // as a timeout of 20 seconds.
    ASSERT_TRUE(WaitUntil([&] { return pLink->GetSessionsMade() + pLink->GetHandshakesFailed() >= 1; }, 20000))
        << client.Log();
    if (c.bAccepted) {
        EXPECT_EQ(1u, pLink->GetSessionsMade());
        EXPECT_TRUE(WaitUntil([&] { return m_owner.AllData() == "CERT-LINE\n"; }, 10000)) << client.Log();
    } else {
        EXPECT_EQ(0u, pLink->GetSessionsMade());
        EXPECT_EQ(1u, pLink->GetHandshakesFailed());
        // The failure is counted before the peer's entry is necessarily gone, so this has to be
        // waited for.
        EXPECT_TRUE(WaitUntil([&] { return pLink->GetPeerCount() == 0; }));
        // The client writes its line one second after it starts. Waiting 1.5 seconds goes past
        // that, so a line that got through in spite of the refusal would be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(m_owner.Events().empty());
    }
}

// The lambda makes the names readable: a failure shows up as .../Trusted and not as .../1.
INSTANTIATE_TEST_SUITE_P(Devices, DtlsCertificates,
                         ::testing::Values(CertCase{"NoCertificate", "", true}, CertCase{"Trusted", "client", true},
                                           CertCase{"Untrusted", "server2", false}),
                         [](const ::testing::TestParamInfo<CertCase>& info) { return info.param.szName; });

TEST_F(ServerLinkKDWDTLSTest, AStopDuringAStalledHandshakeEndsAtOnce)
{
    // With a minute to go, the handshake timeout cannot be what ends the worker, so a quick return
    // must come from the stop itself.
    Marlo::CServerLinkKDWDTLS::SetHandshakeTimeOut(60000);
    // Two datagrams are just enough: the hello without a cookie and the one that repeats it with
    // the cookie. What the client sends after that is lost.
    StallRelay relay(m_wPort, 2);
    tls_test::Child client;
    ASSERT_TRUE(client.Start(Client("sleep 30", "", relay.Port()), m_certs.Path("stall.log")));
    Marlo::CServerLinkKDWDTLS* pLink = Link();
    /* the second hello carried the cookie: the handshake runs and waits for the client's flight */
    ASSERT_TRUE(WaitUntil([&] { return pLink->GetAdmitCount() == 1 && relay.FromServer() >= 2; }, 20000))
        << client.Log();
    // The peer is entered as soon as its hello is admitted, before there is a session.
    EXPECT_EQ(1, pLink->GetPeerCount());
    EXPECT_EQ(0u, pLink->GetSessionsMade());
    auto tStart = std::chrono::steady_clock::now();
    EXPECT_TRUE(CoreBase_DestroyServerLink(m_iLink));
    // Keeps TearDown from destroying the link a second time. pLink is dangling from here on.
    m_iLink = -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart);
    EXPECT_LT(ms.count(), 3000) << "the worker saw the stop";
}

TEST_F(ServerLinkKDWDTLSTest, AStalledHandshakeIsGivenUpAndItsEntryFreed)
{
    // Set before the client starts, so that its handshake already runs under the short limit.
    Marlo::CServerLinkKDWDTLS::SetHandshakeTimeOut(800);
    StallRelay relay(m_wPort, 2);
    tls_test::Child client;
    ASSERT_TRUE(client.Start(Client("sleep 30", "", relay.Port()), m_certs.Path("stall2.log")));
    Marlo::CServerLinkKDWDTLS* pLink = Link();
    ASSERT_TRUE(WaitUntil([&] { return pLink->GetHandshakesFailed() == 1; }, 20000)) << client.Log();
    EXPECT_EQ(0, pLink->GetPeerCount());
    EXPECT_EQ(0u, pLink->GetSessionsMade());
    /* its route goes after the delay that lets late datagrams drain */
    EXPECT_TRUE(WaitUntil([&] { return pLink->GetRouteCount() == 0; }, 15000));
}

TEST_F(ServerLinkKDWDTLSTest, SpoofedHellosGetCookieRepliesAndNothingElse)
{
    Marlo::CServerLinkKDWDTLS* pLink = Link();
    // Taken once the link is up. The loop closes its own sockets, so a higher number at the end
    // could only come from descriptors opened and kept meanwhile.
    int iFdsBefore = CountFds();
    sockaddr_in server = Loopback(m_wPort);
    std::vector<BYTE> vecPlain = Hello({});
    // A cookie of believable length but with invented content. It has to be treated like no cookie
    // at all: a new request and no admission.
    std::vector<BYTE> vecForged = Hello(std::vector<BYTE>(20, 0xA5));
    const int kHellos = 1000;
    int iReplies = 0;
    for (int i = 0; i < kHellos; ++i) {
        /* every hello from an address of its own */
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The last octet runs from 2 to 251 and starts over after 250 hellos; port 0 leaves the
        // source port to the kernel.
        sockaddr_in from = Loopback(0, (uint8_t)(2 + i % 250));
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)));
        // Even rounds send the plain hello and odd rounds the forged one, 500 of each.
        const std::vector<BYTE>& v = i % 2 == 0 ? vecPlain : vecForged;
        ASSERT_EQ((ssize_t)v.size(),
                  sendto(fd, v.data(), v.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server)));
        // Waiting for the answer before the next hello keeps the link's receive buffer from
        // overflowing, which would lose datagrams and spoil the exact counts below.
        pollfd p{fd, POLLIN, 0};
        BYTE buf[512];
        if (poll(&p, 1, 2000) > 0) {
            // Byte 0 is the record type, 22 for handshake. Byte 13 is the first after the record
            // header, the message type, where 3 is HelloVerifyRequest. The buffer is larger than
            // the expected reply, so a longer one would fail the length check.
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            /* a HelloVerifyRequest, and only that */
            if (n == DTLS_HELLO_VERIFY_LEN && buf[0] == 22 && buf[13] == 3) {
                ++iReplies;
            }
        }
        close(fd);
    }
    /* not a hello at all: dropped */
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::string strJunk(300, 'x');
    sendto(fd, strJunk.data(), strJunk.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
    close(fd);
    EXPECT_EQ(kHellos, iReplies);
    // Dropped datagrams get no answer, so the counter is the only sign that the link has dealt
    // with this one.
    EXPECT_TRUE(WaitUntil([&] { return pLink->GetGateDropCount() == 1; }));
    // Exactly one request for each hello, plain or forged.
    EXPECT_EQ((UINT64)kHellos, pLink->GetHelloVerifyCount());
    EXPECT_EQ(0u, pLink->GetAdmitCount());
    EXPECT_EQ(0u, pLink->GetRouteCount());
    EXPECT_EQ(0, pLink->GetPeerCount());
    EXPECT_EQ(iFdsBefore, CountFds()) << "no socket was made for any of them";
}

// Four ways for a peer to go, one after the other on the same link. The owner is never emptied, so
// the expected text grows from block to block.
TEST_F(ServerLinkKDWDTLSTest, DevicesThatGoAwayAreRemoved)
{
    Marlo::CServerLinkKDWDTLS* pLink = Link();
    {
        /* the end of its input makes s_client send its close_notify */
        tls_test::Child client;
        // The input ends after two seconds, so the client leaves by itself well before its 30
        // second limit.
        ASSERT_TRUE(client.Start(Client("printf 'BYE\\n'; sleep 2"), m_certs.Path("bye.log")));
        ASSERT_TRUE(WaitUntil([&] { return m_owner.AllData() == "BYE\n"; }, 20000)) << client.Log();
        EXPECT_TRUE(WaitUntil([&] { return pLink->GetPeerCount() == 0; }, 15000)) << "the close_notify removed it";
    }
    {
        /* a silent one times out */
        Marlo::CServerLinkKDWDTLS::SetIdleTimeOut(1500);
        tls_test::Child client;
        ASSERT_TRUE(client.Start(Client("printf 'SILENT\\n'; sleep 30"), m_certs.Path("quiet.log")));
        ASSERT_TRUE(WaitUntil([&] { return m_owner.AllData() == "BYE\nSILENT\n"; }, 20000)) << client.Log();
        // Checked first, so that the wait below sees a peer disappear and is not satisfied by one
        // that was never there.
        EXPECT_EQ(1, pLink->GetPeerCount());
        EXPECT_TRUE(WaitUntil([&] { return pLink->GetPeerCount() == 0; }, 10000)) << "idle";
    }
    {
        /* datagrams that decrypt to nothing (a device that restarted, say) do not keep it */
        StallRelay relay(m_wPort, 1000);
        tls_test::Child client;
        ASSERT_TRUE(client.Start(Client("printf 'NOISY\\n'; sleep 30", "", relay.Port()), m_certs.Path("noisy.log")));
        ASSERT_TRUE(WaitUntil([&] { return m_owner.AllData() == "BYE\nSILENT\nNOISY\n"; }, 20000)) << client.Log();
        relay.StartNoise();
        EXPECT_EQ(1, pLink->GetPeerCount());
        // If just any datagram from the peer's address restarted the idle time, noise every 100 ms
        // would hold off the 1500 ms limit and the peer would stay.
        EXPECT_TRUE(WaitUntil([&] { return pLink->GetPeerCount() == 0; }, 10000)) << "idle despite the noise";
        // Taken back before the next block, whose client is silent after one line as well: there
        // the owner has to remove it, not the short idle limit.
        Marlo::CServerLinkKDWDTLS::SetIdleTimeOut(0);
    }
    {
        /* its owner lets it go by address */
        tls_test::Child client;
        ASSERT_TRUE(client.Start(Client("printf 'OWNED\\n'; sleep 30"), m_certs.Path("owned.log")));
        ASSERT_TRUE(WaitUntil([&] { return m_owner.AllData() == "BYE\nSILENT\nNOISY\nOWNED\n"; }, 20000))
            << client.Log();
        // The last event belongs to the newest client, so its IP and port name the peer to remove.
        DtlsEvent ev = m_owner.Events().back();
        VDL_SOCKADDR st;
        memset(&st, 0, sizeof(st));
        ASSERT_EQ(VDL_OK, VDL_MakeAddrByString(VDL_AF_INET, ev.strIP.c_str(), ev.wPort, &st));
        EXPECT_EQ(1, pLink->GetPeerCount());
        Interim_ExitRecvThreadByAddr(m_iLink, &st);
        // Checked without waiting: the peer must be out of the count by the time the call returns.
        EXPECT_EQ(0, pLink->GetPeerCount());
    }
}

} // namespace
