/* SOCKS5 links: the server side against curl --socks5 and raw greetings, the client link through a
 * small RFC 1928 proxy of the test's own that relays to an echo server. */
#include "BaseProtocol.h"
#include "CoreGlobalCtrlBase.h"
#include "LinkInterface.h"
#include "LinkTCPSocks5.h"
#include "LinkTestUtil.h"
#include "LongLinkPrivate.h"

#include "ComInterfaceCoreBase.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using link_test::LoopSocket;
using Marlo::CLinkBase;
using Marlo::CLinkTCPSocks5Server;
using Marlo::CLongLinkPrivate;

namespace {

// Exercises SOCKS5 links from both ends over loopback sockets. For the server side, a test accepts
// a connection, hands the socket to a link and compares the destination it parsed and the bytes
// the client got back. For the client side, SetProxy stores a TestProxy's port in the proxy table,
// Link_CreateLinkEx runs the handshake against that proxy, and the proxy relays to an EchoServer.
// The proxy and the echo server each run on a thread of their own that their destructors join.
// CoreBase_Init and CoreBase_Fini bracket each test, since the links and the proxy table depend on
// that state.
class Socks5Test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

/* Reads exactly n bytes from a plain socket within the deadline; false otherwise. */
bool ReadFull(int fd, void* pBuf, size_t n, int iMs = 3000)
{
    size_t uGot = 0;
    // With n == 0 the loop is skipped and the result is true; TestProxy::Serve meets this when a
    // greeting lists no methods.
    while (uGot < n) {
        pollfd p{fd, POLLIN, 0};
        // iMs limits each wait for more data and starts afresh after every partial read.
        if (poll(&p, 1, iMs) <= 0) {
            return false;
        }
        ssize_t r = recv(fd, static_cast<char*>(pBuf) + uGot, n - uGot, 0);
        if (r <= 0) {
            return false;
        }
        uGot += (size_t)r;
    }
    return true;
}

void WriteAll(int fd, const std::string& str)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the whole test process.
    ASSERT_EQ((ssize_t)str.size(), send(fd, str.data(), str.size(), MSG_NOSIGNAL));
}

// Takes the port in host order and returns a connected descriptor that the caller must close, or
// -1 with nothing left open.
int ConnectTo(int iAf, const char* szIP, WORD wPort)
{
    int fd = socket(iAf, SOCK_STREAM, 0);
    sockaddr_storage st{};
    socklen_t len;
    if (iAf == AF_INET6) {
        sockaddr_in6* p = reinterpret_cast<sockaddr_in6*>(&st);
        p->sin6_family = AF_INET6;
        inet_pton(AF_INET6, szIP, &p->sin6_addr);
        p->sin6_port = htons(wPort);
        len = sizeof(*p);
    } else {
        sockaddr_in* p = reinterpret_cast<sockaddr_in*>(&st);
        p->sin_family = AF_INET;
        inet_pton(AF_INET, szIP, &p->sin_addr);
        p->sin_port = htons(wPort);
        len = sizeof(*p);
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&st), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* A SOCKS5 server link on an accepted socket; the socket is handed back in *pAccepted. */
CLinkBase* AdoptSocks5(LoopSocket& listener, VDL_SOCKET* pAccepted)
{
    *pAccepted = listener.Accept();
    if (*pAccepted == VDL_INVALID_SOCKET) {
        return nullptr;
    }
    INTER_LINK_COND cond = link_test::AcceptedCond(*pAccepted);
    cond.enumLinkType = ENUM_LINK_TYPE_SOCKS5_SERVER;
    // The handshake runs inside this call, so the client's bytes have to be on their way before
    // it. A null result means the handshake was refused, and *pAccepted is then still the caller's
    // to close.
    return Link_CreateLinkEx(&cond, TRUE, nullptr);
}

// Builds the string byte by byte, so zeros stay in it as data and a value such as 0x80 keeps its
// bit pattern.
std::string Bytes(std::initializer_list<int> list)
{
    std::string str;
    for (int i : list) {
        str.push_back((char)i);
    }
    return str;
}

// The success reply of ten bytes: version, status 0, reserved, address type 1, then a zero address
// and port. The link sends this same form for IPv6 and domain requests too.
const std::string kReply = Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

} // namespace

/* curl asks the server side for the destination of its URL; the owner reads it and answers for it. */
TEST_F(Socks5Test, CurlConnectReachesTheOwnerWithItsDestination)
{
    // szUrlHost carries the brackets a URL needs around an IPv6 address; szDst is the bare form
    // that inet_pton accepts.
    struct Case {
        const char* szName;
        const char* szUrlHost;
        int iAf;
        const char* szDst;
    } cases[] = {
        {"ipv4", "127.0.0.1", AF_INET, "127.0.0.1"},
        {"ipv6", "[::1]", AF_INET6, "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        LoopSocket proxy;
        // Gives 40000 to 59999, which fits a WORD; process 123456 gets 40000 + 3456 = 43456.
        // Nothing has to listen there, because the test itself answers in place of the
        // destination.
        WORD wDstPort = 40000 + (WORD)(getpid() % 20000);
        // Both time limits make curl give up by itself if the link stalls, so the reads from the
        // pipe below still come to an end.
        std::string strCmd = "timeout 20 curl -s --max-time 10 --socks5 127.0.0.1:" + std::to_string(proxy.Port()) +
                             " http://" + c.szUrlHost + ":" + std::to_string(wDstPort) + "/socks";
        FILE* pCurl = popen(strCmd.c_str(), "r");
        ASSERT_NE(nullptr, pCurl);
        VDL_SOCKET accepted = proxy.Accept(10000);
        ASSERT_NE(VDL_INVALID_SOCKET, accepted);
        CLongLinkPrivate longLink;
        ASSERT_TRUE(longLink.CreateSocks5PushLink(accepted));

        char szAddr[INTER_SOCKS5_DST_ADDR_LEN];
        // The non-zero fill makes the later check for zeros meaningful: the bytes after the
        // address must have been cleared by the call.
        memset(szAddr, 0x55, sizeof(szAddr));
        WORD wPort = 0;
        ASSERT_TRUE(longLink.GetProxyLinkDstAddr(szAddr, &wPort));
        // The port comes back in network byte order, as it stood in the request.
        EXPECT_EQ(wDstPort, ntohs(wPort));
        BYTE byWant[16] = {0};
        ASSERT_EQ(1, inet_pton(c.iAf, c.szDst, byWant));
        EXPECT_EQ(0, memcmp(szAddr, byWant, c.iAf == AF_INET ? 4 : 16));
        for (size_t i = c.iAf == AF_INET ? 4 : 16; i < sizeof(szAddr); ++i) {
            ASSERT_EQ(0, szAddr[i]) << i;
        }

        /* after the reply the link carries curl's request and our answer */
        CLinkBase* pLink = longLink.GetLink();
        ASSERT_NE(nullptr, pLink);
        std::string strRequest;
        char buf[4096];
        // TCP may deliver the request in pieces, so reading goes on until the blank line that ends
        // the HTTP headers.
        while (strRequest.find("\r\n\r\n") == std::string::npos) {
            int iRecv = 0;
            ASSERT_TRUE(Link_RecvData(pLink, buf, sizeof(buf), &iRecv, 5000, TRUE));
            ASSERT_GT(iRecv, 0);
            strRequest.append(buf, (size_t)iRecv);
        }
        EXPECT_EQ(0u, strRequest.find("GET /socks HTTP/1.1\r\n"));
        // Content-Length matches the seven bytes of "through", so curl knows the body is complete
        // and exits, which ends the fgets loop.
        std::string strAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nthrough";
        ASSERT_EQ((int)strAnswer.size(), Link_SendDataByLink(pLink, strAnswer.data(), (int)strAnswer.size(), 3000));
        std::string strOut;
        while (fgets(buf, sizeof(buf), pCurl) != nullptr) {
            strOut += buf;
        }
        // pclose waits for the process and returns its status, so the output has to be drained
        // first. Zero means curl accepted the whole exchange.
        EXPECT_EQ(0, pclose(pCurl));
        EXPECT_EQ("through", strOut);
        longLink.DestroyLink();
    }
}

/* Raw greetings and requests: the choice of method, the refusals, and the one reply the side sends. */
TEST_F(Socks5Test, ServerSideChoosesRefusesAndReplies)
{
    const std::string kConnect4 = Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90});
    std::string strDomain128(128, 'd');
    std::string strDomain129(129, 'e');
    // Each row sends greeting and request in one go. A greeting without a usable method gets no
    // bytes back, while a bad request is refused after the method selection, so the client still
    // sees {5, 0}. In the first row the methods are 0, 2 and 0x80, and 0x80 wins although it
    // stands last. The two domain rows sit on either side of the length limit: 128 is taken, 129
    // is not.
    struct Case {
        const char* szName;
        std::string strSent;
        bool bTaken;
        std::string strAnswer; /* what the client receives */
        // The address type byte as it stood in the request, even when it is not one of the known
        // types.
        BYTE byType;
        std::string strDst; /* the destination field's first bytes */
    } cases[] = {
        {"private method wherever it stands", Bytes({5, 3, 0, 2, 0x80}) + kConnect4, true, Bytes({5, 0x80}) + kReply, 1,
         Bytes({10, 1, 2, 3})},
        {"no authentication", Bytes({5, 1, 0}) + kConnect4, true, Bytes({5, 0}) + kReply, 1, Bytes({10, 1, 2, 3})},
        {"no acceptable method", Bytes({5, 1, 2}) + kConnect4, false, "", 0, ""},
        {"no methods", Bytes({5, 0}) + kConnect4, false, "", 0, ""},
        {"bind", Bytes({5, 1, 0, 5, 2, 0, 1, 10, 1, 2, 3, 0, 80}), false, Bytes({5, 0}), 0, ""},
        {"udp associate", Bytes({5, 1, 0, 5, 3, 0, 1, 10, 1, 2, 3, 0, 80}), false, Bytes({5, 0}), 0, ""},
        {"wrong request version", Bytes({5, 1, 0, 4, 1, 0, 1, 10, 1, 2, 3, 0, 80}), false, Bytes({5, 0}), 0, ""},
        {"domain of 128 bytes", Bytes({5, 1, 0, 5, 1, 0, 3, 128}) + strDomain128 + Bytes({0x1F, 0x90}), true,
         Bytes({5, 0}) + kReply, 3, strDomain128},
        {"domain of 129 bytes", Bytes({5, 1, 0, 5, 1, 0, 3, 129}) + strDomain129 + Bytes({0x1F, 0x90}), false,
         Bytes({5, 0}), 0, ""},
        {"ipv6", Bytes({5, 1, 0, 5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x1F, 0x90}), true,
         Bytes({5, 0}) + kReply, 4, Bytes({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})},
        {"unknown address type", Bytes({5, 1, 0, 5, 1, 0, 5}), true, Bytes({5, 0}) + kReply, 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        LoopSocket listener;
        int fd = ConnectTo(AF_INET, "127.0.0.1", listener.Port());
        ASSERT_GE(fd, 0);
        // Client and server share this thread, so everything must be sent before AdoptSocks5
        // blocks in the handshake. The connection is already complete by then, as the kernel
        // queues it on the listener before accept.
        WriteAll(fd, c.strSent);
        VDL_SOCKET accepted = VDL_INVALID_SOCKET;
        CLinkBase* pLink = AdoptSocks5(listener, &accepted);
        EXPECT_EQ(c.bTaken, pLink != nullptr);
        if (pLink != nullptr) {
            // The cast proves that the link type in the condition selected this class, and gives
            // access to the destination getters.
            CLinkTCPSocks5Server* pServer = dynamic_cast<CLinkTCPSocks5Server*>(pLink);
            ASSERT_NE(nullptr, pServer);
            EXPECT_EQ(c.byType, pServer->GetProxyLinkDstType());
            char szAddr[INTER_SOCKS5_DST_ADDR_LEN];
            WORD wPort = 0;
            EXPECT_TRUE(pServer->GetProxyLinkDstAddr(szAddr, &wPort));
            EXPECT_EQ(c.strDst, std::string(szAddr, c.strDst.size()));
            // The request with type 5 ends at the type byte, so it holds no port to compare.
            if (c.byType != 5) {
                EXPECT_EQ(8080, ntohs(wPort));
            }
        }
        // One byte more than expected is asked for, so that a surplus byte shows as a mismatch: an
        // accepted row expects 2 + 10 = 12 bytes and asks for 13.
        std::string strGot = link_test::RecvSome(fd, c.strAnswer.size() + 1, c.bTaken ? 1000 : 300);
        EXPECT_EQ(c.strAnswer, strGot);
        if (pLink != nullptr) {
            Link_DestroyLink(pLink);
        } else {
            /* a refused handshake leaves the socket with its owner */
            EXPECT_EQ(0, VDL_CloseSocket(accepted));
        }
        close(fd);
    }
}

TEST_F(Socks5Test, ServerSideNeedsAnAcceptedSocketAndThePool)
{
    LoopSocket listener;
    INTER_LINK_COND cond = link_test::ClientCond(ENUM_LINK_TYPE_SOCKS5_SERVER, "127.0.0.1", listener.Port());
    // Clears the code left by earlier calls, so the value checked below must come from this
    // creation.
    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, TRUE, nullptr));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    // With the server mode set the parameter error no longer applies, and the FALSE argument in
    // the next call is what makes creation fail, with a resource error.
    cond.dwServerMode = ENUM_SERVER_TCP;
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, FALSE, nullptr));
    EXPECT_EQ(NET_LUM_RESOURCE_ERROR, CoreBase_GetLastError());
    /* a long link over anything else has no destination to tell */
    link_test::TcpPair pair;
    ASSERT_TRUE(pair.Open());
    CLongLinkPrivate longLink;
    ASSERT_TRUE(longLink.CreatePushLink(pair.accepted));
    char szAddr[INTER_SOCKS5_DST_ADDR_LEN];
    WORD wPort = 0;
    EXPECT_FALSE(longLink.GetProxyLinkDstAddr(szAddr, &wPort));
    longLink.DestroyLink();
}

namespace {

/* An echo server on one accepted connection. */
class EchoServer {
public:
    explicit EchoServer(int iAf) : m_listener(-1)
    {
        m_listener = socket(iAf, SOCK_STREAM, 0);
        sockaddr_storage st{};
        socklen_t len;
        if (iAf == AF_INET6) {
            sockaddr_in6* p = reinterpret_cast<sockaddr_in6*>(&st);
            p->sin6_family = AF_INET6;
            p->sin6_addr = in6addr_loopback;
            len = sizeof(*p);
        } else {
            sockaddr_in* p = reinterpret_cast<sockaddr_in*>(&st);
            p->sin_family = AF_INET;
            p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*p);
        }
        // The zeroed port lets the kernel pick a free one; getsockname reads it back for Port().
        bind(m_listener, reinterpret_cast<sockaddr*>(&st), len);
        listen(m_listener, 4);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&st), &len);
        m_wPort = ntohs(iAf == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&st)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&st)->sin_port);
        // Started last, because Run uses m_listener. The socket is already listening, so a client
        // may connect as soon as the constructor returns.
        m_thread = std::thread([this] { Run(); });
    }
    ~EchoServer()
    {
        // On Linux this wakes a poll on the listening socket, so Run ends early if no client came.
        // The descriptor is closed only after the join, as the thread may still be using it.
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    WORD Port() const { return m_wPort; }

private:
    void Run()
    {
        pollfd p{m_listener, POLLIN, 0};
        if (poll(&p, 1, 8000) <= 0) {
            return;
        }
        int fd = accept(m_listener, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        char buf[4096];
        for (;;) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 8000) <= 0) {
                break;
            }
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            // Zero from recv is the client's orderly close; an error or a short send ends the echo
            // as well.
            if (n <= 0 || send(fd, buf, (size_t)n, MSG_NOSIGNAL) != n) {
                break;
            }
        }
        close(fd);
    }

    int m_listener;
    WORD m_wPort = 0;
    std::thread m_thread;
};

/* What the proxy does after reading the greeting. */
enum class ProxyMode { Relay, RefuseMethod, RefuseConnect, SilentAfterGreeting };

/* A SOCKS5 proxy from RFC 1928 for one client: records the greeting and the CONNECT request, connects
 * to the destination the request names and relays both ways. */
class TestProxy {
public:
    explicit TestProxy(ProxyMode mode) : m_mode(mode)
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~TestProxy()
    {
        // Relay and WaitStop look at this flag at least every 100 ms while idle, which keeps the
        // join short once the handshake is over.
        m_bStop = true;
        m_thread.join();
    }
    WORD Port() const { return m_listener.Port(); }
    /* Valid once the client link's Start returned. */
    std::string Methods() const { return m_strMethods; }
    std::string Request() const { return m_strRequest; }

private:
    void Run()
    {
        VDL_SOCKET fd = m_listener.Accept(8000);
        if (fd == VDL_INVALID_SOCKET) {
            return;
        }
        Serve(fd);
        close(fd);
    }
    void Serve(int fd)
    {
        unsigned char byHead[2];
        if (!ReadFull(fd, byHead, 2) || byHead[0] != 5) {
            return;
        }
        // The second greeting byte is the number of methods that follow, so {5, 1, 0x80} leaves
        // the single byte 0x80 here.
        std::string strMethods(byHead[1], '\0');
        if (!ReadFull(fd, &strMethods[0], strMethods.size())) {
            return;
        }
        // Stored before the selection is sent, as m_strRequest is before the reply. The strings
        // have no lock; a client that has completed the handshake can read them because both
        // writes came first.
        m_strMethods = strMethods;
        // The connection stays open without an answer, so the client must run into its own receive
        // timeout and not into a closed socket.
        if (m_mode == ProxyMode::SilentAfterGreeting) {
            WaitStop(fd);
            return;
        }
        // 0xFF tells the client that no method is acceptable. Otherwise 0x80 is chosen without
        // looking at the offer, which the test checks through Methods().
        unsigned char bySel[2] = {5, (unsigned char)(m_mode == ProxyMode::RefuseMethod ? 0xFF : 0x80)};
        send(fd, bySel, 2, MSG_NOSIGNAL);
        if (m_mode == ProxyMode::RefuseMethod) {
            return;
        }
        unsigned char byReq[4];
        if (!ReadFull(fd, byReq, 4)) {
            return;
        }
        // The fourth request byte gives the address length: type 1 means 4 bytes, type 4 means 16.
        // Two port bytes follow, so 6 or 18 are read; another type ends the session without a
        // reply.
        size_t uAddr = byReq[3] == 1 ? 4 : byReq[3] == 4 ? 16 : 0;
        std::string strRest(uAddr + 2, '\0');
        if (uAddr == 0 || !ReadFull(fd, &strRest[0], strRest.size())) {
            return;
        }
        m_strRequest = std::string(reinterpret_cast<char*>(byReq), 4) + strRest;
        if (m_mode == ProxyMode::RefuseConnect) {
            std::string strRefuse = Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
            send(fd, strRefuse.data(), strRefuse.size(), MSG_NOSIGNAL);
            // Keeps the connection open after the refusal, so the client has to fail on the
            // reply's status and not on a close.
            WaitStop(fd);
            return;
        }
        char szIP[64];
        int iAf = uAddr == 4 ? AF_INET : AF_INET6;
        inet_ntop(iAf, strRest.data(), szIP, sizeof(szIP));
        // The casts stop bytes above 127 from being sign-extended: 0x9C 0x40 gives 0x9C40 = 40000.
        WORD wPort = (WORD)(((unsigned char)strRest[uAddr] << 8) | (unsigned char)strRest[uAddr + 1]);
        int up = ConnectTo(iAf, szIP, wPort);
        // All ten bytes must be consumed by the client link's handshake; any left over would
        // appear in front of the echoed data.
        std::string strReply =
            up >= 0 ? Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}) : Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
        send(fd, strReply.data(), strReply.size(), MSG_NOSIGNAL);
        if (up >= 0) {
            Relay(fd, up);
            close(up);
        }
    }
    void Relay(int a, int b)
    {
        char buf[4096];
        while (!m_bStop) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(p, 2, 100) < 0) {
                return;
            }
            for (int i = 0; i < 2; ++i) {
                // Hang-up and error events pass this test too, and the recv below then reports
                // them and ends the relay.
                if (p[i].revents == 0) {
                    continue;
                }
                ssize_t n = recv(p[i].fd, buf, sizeof(buf), 0);
                // Index 1 - i is the opposite side, so data read from a goes to b and the other
                // way round.
                if (n <= 0 || send(p[1 - i].fd, buf, (size_t)n, MSG_NOSIGNAL) != n) {
                    return;
                }
            }
        }
    }
    // Discards whatever the client sends until the destructor sets the flag or the client closes.
    void WaitStop(int fd)
    {
        while (!m_bStop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char c;
                if (recv(fd, &c, 1, 0) <= 0) {
                    return;
                }
            }
        }
    }

    ProxyMode m_mode;
    LoopSocket m_listener;
    std::atomic<bool> m_bStop{false};
    std::string m_strMethods;
    std::string m_strRequest;
    std::thread m_thread;
};

/* Proxy record 3 names the test proxy. */
void SetProxy(WORD wPort)
{
    COREBASE_PROXY_INFO table[COREBASE_PROXY_NUM];
    // The other records stay without an address, which the case with byProxyID 7 depends on.
    memset(table, 0, sizeof(table));
    strcpy(table[3].szProxyIP, "127.0.0.1");
    table[3].wProxyPort = wPort;
    ASSERT_TRUE(GetCoreGlobalCtrl()->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PROXY, table));
}

} // namespace

TEST_F(Socks5Test, ClientLinkReachesTheEchoServerThroughTheProxy)
{
    struct Case {
        const char* szName;
        int iAf;
        const char* szDst;
    } cases[] = {
        {"ipv4", AF_INET, "127.0.0.1"},
        {"ipv6", AF_INET6, "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        EchoServer echo(c.iAf);
        // Destroyed before echo, being declared after it. That closes the relayed connection, so
        // the echo loop sees the end of its input and its thread can be joined.
        TestProxy proxy(ProxyMode::Relay);
        SetProxy(proxy.Port());
        INTER_LINK_COND cond = link_test::ClientCond(ENUM_LINK_TYPE_TCP_SOCKS5, c.szDst, echo.Port());
        cond.byProxyID = 3;
        cond.dwRecvTimeout = 2000;
        CLinkBase* pLink = Link_CreateLinkEx(&cond, TRUE, nullptr);
        ASSERT_NE(nullptr, pLink);
        EXPECT_EQ(Bytes({0x80}), proxy.Methods());
        BYTE byAddr[16];
        ASSERT_EQ(1, inet_pton(c.iAf, c.szDst, byAddr));
        std::string strWant = Bytes({5, 1, 0, c.iAf == AF_INET ? 1 : 4}) +
                              std::string(reinterpret_cast<char*>(byAddr), c.iAf == AF_INET ? 4 : 16) +
                              Bytes({echo.Port() >> 8, echo.Port() & 0xFF});
        EXPECT_EQ(strWant, proxy.Request());
        std::string strPing = "ping through the proxy";
        ASSERT_EQ((int)strPing.size(), Link_SendDataByLink(pLink, strPing.data(), (int)strPing.size(), 3000));
        std::string strBack;
        char buf[256];
        while (strBack.size() < strPing.size()) {
            int iRecv = 0;
            ASSERT_TRUE(Link_RecvData(pLink, buf, sizeof(buf), &iRecv, 3000, TRUE));
            ASSERT_GT(iRecv, 0);
            strBack.append(buf, (size_t)iRecv);
        }
        EXPECT_EQ(strPing, strBack);
        Link_DestroyLink(pLink);
    }
}

TEST_F(Socks5Test, ClientLinkFailsWhenTheProxyRefusesOrIsSilent)
{
    struct Case {
        const char* szName;
        ProxyMode mode;
    } cases[] = {
        {"no acceptable method", ProxyMode::RefuseMethod},
        {"connect refused", ProxyMode::RefuseConnect},
        {"no method selection", ProxyMode::SilentAfterGreeting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        TestProxy proxy(c.mode);
        SetProxy(proxy.Port());
        // Port 9 is never dialled, because each of these proxy modes stops before connecting
        // onward.
        INTER_LINK_COND cond = link_test::ClientCond(ENUM_LINK_TYPE_TCP_SOCKS5, "127.0.0.1", 9);
        cond.byProxyID = 3;
        // Short, because the silent proxy never answers and only this timeout ends the wait.
        cond.dwRecvTimeout = 200;
        CoreBase_SetLastError(0);
        UINT64 qwStart = VDL_GetTimeTick();
        EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, TRUE, nullptr));
        // The three failures may set different codes, so the check is only that some error was
        // recorded.
        EXPECT_NE(0, CoreBase_GetLastError());
        EXPECT_LT(VDL_GetTimeTick() - qwStart, 8000u);
    }
    /* a proxy record without an address */
    INTER_LINK_COND cond = link_test::ClientCond(ENUM_LINK_TYPE_TCP_SOCKS5, "127.0.0.1", 9);
    cond.byProxyID = 7;
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, TRUE, nullptr));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
}
