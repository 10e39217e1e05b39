/*
 * Exercises the VDL socket, address and select calls against real sockets, mostly on the loopback
 * interface. Listener and Pair give the tests a listening port or a finished connection and
 * release it in their destructors, so a test closes only the descriptors it opens or takes over
 * itself. Failing calls are followed at once by VDL_GetSystemLastError, because a later call could
 * change the error being checked. Time-outs are checked from both sides with VDL_GetTimeTick, with
 * enough slack for a busy machine.
 */
#include "VDL.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

/* A TCP listener on 127.0.0.1 with a port of the system's choosing. */
struct Listener {
    VDL_SOCKET s = VDL_INVALID_SOCKET;
    VDL_SOCKADDR addr;

    explicit Listener(int iBacklog = 16)
    {
        s = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_STREAM, 0);
        VDL_MakeAddrByString(VDL_AF_INET, "127.0.0.1", 0, &addr);
        // Binding to port 0 lets the system pick a free port, and reading the address back
        // replaces that 0 with the real one. Failure is not reported here: the port then stays 0,
        // so a test that depends on the listener has to check Port() or the connection made from
        // it.
        if (VDL_Bind(s, &addr) == 0 && VDL_Listen(s, iBacklog) == 0) {
            VDL_GetAddrBySockFd(s, &addr, 0);
        }
    }
    ~Listener() { VDL_CloseSocket(s); }
    WORD Port() const { return VDL_GetAddrPort(&addr); }
};

// A failed fcntl returns -1, which has every bit set, so a bad descriptor reads as not blocking
// and an EXPECT_TRUE on this fails.
bool IsBlocking(VDL_SOCKET s)
{
    return (fcntl(s, F_GETFL, 0) & O_NONBLOCK) == 0;
}

/* A connected pair: client side and accepted side. */
struct Pair {
    Listener listener;
    VDL_SOCKET client = VDL_INVALID_SOCKET;
    VDL_SOCKET server = VDL_INVALID_SOCKET;

    // One thread can do both ends: the system completes the connection in the listener's backlog,
    // so the connect returns before anything accepts it. If a step fails, server stays
    // VDL_INVALID_SOCKET, which is what the tests assert on before they use the pair.
    Pair()
    {
        client = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_STREAM, 0);
        if (VDL_ConnectWithTimeOut(client, &listener.addr, 2000) == 0) {
            server = VDL_Accept(listener.s, nullptr, 2000);
        }
    }
    // Runs before the listener member is destroyed. A test that closes one end itself must set
    // that field back to VDL_INVALID_SOCKET, or the same number is closed twice and may by then
    // belong to another socket.
    ~Pair()
    {
        if (client >= 0) {
            VDL_CloseSocket(client);
        }
        if (server >= 0) {
            VDL_CloseSocket(server);
        }
    }
};

TEST(VdlSocket, ErrnoValuesMapToTheCodesCallersTest)
{
    // The first six rows have a code of their own; EBADF and 0 stand for values without one, which
    // come back unchanged.
    const struct {
        int iErrno;
        int iCode;
    } cases[] = {
        {EAGAIN, 10035},    {EWOULDBLOCK, 10035},  {ECONNRESET, 10054}, {ECANCELED, 995},
        {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {EBADF, EBADF},      {0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.iCode, VDL_MapErrno(c.iErrno)) << c.iErrno;
        // Set directly before the call, since streaming and the check above may themselves change
        // errno. The same table thus covers the plain mapping and the reading of errno.
        errno = c.iErrno;
        EXPECT_EQ(c.iCode, VDL_GetSystemLastError()) << c.iErrno;
    }
}

TEST(VdlSocket, CreateConvertsTheRecordFamilies)
{
    for (int iAf : {VDL_AF_INET, VDL_AF_INET6}) {
        for (int iType : {VDL_SOCK_STREAM, VDL_SOCK_DGRAM}) {
            VDL_SOCKET s = VDL_CreateSocket(iAf, iType, 0);
            ASSERT_NE(VDL_INVALID_SOCKET, s) << iAf << "/" << iType;
            VDL_SOCKADDR local;
            // The socket is not bound yet, but the system already knows its family, so the local
            // address shows which family was really created.
            ASSERT_EQ(0, VDL_GetAddrBySockFd(s, &local, 0));
            EXPECT_EQ(iAf, VDL_GetAddrFamily(&local));
            EXPECT_EQ(0, VDL_CloseSocket(s));
        }
    }
    // 10 is the AF_INET6 of Linux itself. It has to be refused: callers pass the VDL value, and
    // accepting both would hide a missing conversion.
    EXPECT_EQ(VDL_INVALID_SOCKET, VDL_CreateSocket(10, VDL_SOCK_STREAM, 0)) << "only 2 and 23 are families";
    EXPECT_EQ(VDL_INVALID_SOCKET, VDL_CreateSocket(VDL_AF_INET, 7, 0));
}

TEST(VdlSocket, ConnectToAClosedPortFailsFast)
{
    /* A port that was just free: bound, never listened on, closed. */
    VDL_SOCKADDR addr;
    {
        // The constructor binds and listens with a backlog of 0. The address is copied out before
        // the block ends, and the destructor then closes the port, so the connect below finds
        // nobody there.
        Listener probe(0);
        addr = probe.addr;
    }
    VDL_SOCKET s = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_STREAM, 0);
    ASSERT_NE(VDL_INVALID_SOCKET, s);
    UINT64 qwStart = VDL_GetTimeTick();
    // On loopback a closed port answers with a refusal at once, so the call must return well
    // before its 5000 ms limit; the bound below is 2000 ms. Taking longer would mean the refusal
    // was missed and the time-out waited for.
    EXPECT_EQ(-1, VDL_ConnectWithTimeOut(s, &addr, 5000));
    EXPECT_EQ(VDL_ECONNREFUSED, VDL_GetSystemLastError());
    EXPECT_LT(VDL_GetTimeTick() - qwStart, 2000u);
    // Checked after a failure on purpose: the blocking mode has to be in place on the error path
    // as well as after a successful connect.
    EXPECT_TRUE(IsBlocking(s));
    VDL_CloseSocket(s);
}

TEST(VdlSocket, ConnectToAListenerSucceedsAndKeepsTheBlockingMode)
{
    Listener listener;
    ASSERT_NE(0, listener.Port());
    VDL_SOCKET s = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_STREAM, 0);
    ASSERT_EQ(0, VDL_ConnectWithTimeOut(s, &listener.addr, 2000));
    EXPECT_TRUE(IsBlocking(s));

    VDL_SOCKADDR peer;
    VDL_SOCKET accepted = VDL_Accept(listener.s, &peer, 2000);
    ASSERT_NE(VDL_INVALID_SOCKET, accepted);
    VDL_SOCKADDR local;
    ASSERT_EQ(0, VDL_GetAddrBySockFd(s, &local, 0));
    // The client never bound a port, so the system chose one during the connect. Finding that same
    // port in the peer address ties the accepted socket to this client.
    EXPECT_EQ(VDL_GetAddrPort(&local), VDL_GetAddrPort(&peer)) << "the accepted peer is our client";
    VDL_SOCKADDR remote;
    // The last argument picks the end: 0 above gave the local address, 1 gives the remote one,
    // which must be the listener's port.
    ASSERT_EQ(0, VDL_GetAddrBySockFd(s, &remote, 1));
    EXPECT_EQ(listener.Port(), VDL_GetAddrPort(&remote));

    /* A non-blocking socket stays non-blocking. */
    VDL_SOCKET nb = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_STREAM, 0);
    ASSERT_EQ(0, VDL_SetNonBlock(nb, 1));
    // The result is 0 even for a non-blocking socket, so the call waits for the connection to
    // finish instead of reporting it as in progress. Nothing accepts this connection; it stays in
    // the backlog until it is closed.
    EXPECT_EQ(0, VDL_ConnectWithTimeOut(nb, &listener.addr, 2000));
    EXPECT_FALSE(IsBlocking(nb));

    VDL_CloseSocket(nb);
    VDL_CloseSocket(accepted);
    VDL_CloseSocket(s);
}

TEST(VdlSocket, AcceptTimesOutWithoutAConnection)
{
    Listener listener;
    // 0 is a pure poll and 100 a real wait; both must end with the same time-out code.
    for (int iMs : {0, 100}) {
        UINT64 qwStart = VDL_GetTimeTick();
        EXPECT_EQ(VDL_INVALID_SOCKET, VDL_Accept(listener.s, nullptr, iMs));
        EXPECT_EQ(VDL_ETIMEDOUT, VDL_GetSystemLastError());
        UINT64 qwElapsed = VDL_GetTimeTick() - qwStart;
        // The 1 added allows for tick rounding: for 100 ms a measured 99 still passes and 98
        // fails. Adding on the left also avoids an unsigned subtraction that would wrap for 0.
        EXPECT_GE(qwElapsed + 1, (UINT64)iMs);
        EXPECT_LT(qwElapsed, (UINT64)iMs + 1000);
    }
    EXPECT_EQ(VDL_INVALID_SOCKET, VDL_Accept(VDL_INVALID_SOCKET, nullptr, 10));
}

TEST(VdlSocket, SendnDeliversEverythingToAReadingPeer)
{
    Pair pair;
    ASSERT_NE(VDL_INVALID_SOCKET, pair.server);
    // 4 MB is meant to exceed what the socket buffers take in one go, so the send has to continue
    // in parts while the reader thread drains the other end.
    const int iLen = 4 * 1024 * 1024;
    std::vector<char> data(iLen);
    for (int i = 0; i < iLen; ++i) {
        // 7 is odd, so the bytes run through all 256 values before they repeat; i = 37 gives 259,
        // stored as 3. Lost, doubled or swapped bytes then show up in the comparison, which a
        // constant fill would miss.
        data[i] = (char)(i * 7);
    }
    std::vector<char> received;
    std::thread reader([&] {
        char buf[65536];
        int n;
        // Ends on 0, the end of the stream, or on an error. The 0 comes from the VDL_ShutDown of
        // the sending side below; without it the reader would block and the join would never
        // return.
        while ((n = VDL_Recv(pair.server, buf, sizeof(buf))) > 0) {
            received.insert(received.end(), buf, buf + n);
        }
    });
    EXPECT_EQ(iLen, VDL_Sendn(pair.client, data.data(), iLen, 10000));
    VDL_ShutDown(pair.client, VDL_SHUT_WR);
    reader.join();
    // Read without a lock, which is correct only because the join has already ended the one thread
    // that writes to it.
    EXPECT_TRUE(received == data);
}

TEST(VdlSocket, SendnToAPeerThatStopsReadingReturnsShortAfterTheTimeOut)
{
    Pair pair;
    ASSERT_NE(VDL_INVALID_SOCKET, pair.server);
    // The middle argument selects the buffer: 1 is the send side, 0 the receive side. Both are
    // made small so that 32 MB cannot fit in them and the send must stall, as nobody reads from
    // pair.server.
    VDL_SetBuffSize(pair.client, 1, 16384);
    VDL_SetBuffSize(pair.server, 0, 16384);
    const int iLen = 32 * 1024 * 1024;
    std::vector<char> data(iLen, 'x');
    UINT64 qwStart = VDL_GetTimeTick();
    int iSent = VDL_Sendn(pair.client, data.data(), iLen, 300);
    UINT64 qwElapsed = VDL_GetTimeTick() - qwStart;
    // A time-out after some progress gives the number of bytes taken, not -1, so callers have to
    // compare the result with the length they asked for.
    EXPECT_GT(iSent, 0);
    EXPECT_LT(iSent, iLen);
    EXPECT_EQ(VDL_ETIMEDOUT, VDL_GetSystemLastError());
    // 10 ms of slack below the 300 ms asked; the upper bound shows that the wait ends although
    // bytes are still left over.
    EXPECT_GE(qwElapsed, 290u);
    EXPECT_LT(qwElapsed, 3000u);
    EXPECT_TRUE(IsBlocking(pair.client)) << "the socket's own mode is untouched";

    /* The full buffers leave nothing to send at once: a zero time-out gives 0. */
    EXPECT_EQ(0, VDL_Sendn(pair.client, data.data(), 1024, 0));
}

TEST(VdlSocket, SendnToAResetConnectionFails)
{
    Pair pair;
    ASSERT_NE(VDL_INVALID_SOCKET, pair.server);
    // Linger with a time of 0 makes the close send a reset instead of an orderly end, which is the
    // case under test.
    VDL_LingerOn(pair.server, 0);
    VDL_CloseSocket(pair.server);
    // Keeps the destructor of Pair from closing the same descriptor number again.
    pair.server = VDL_INVALID_SOCKET;
    // A reset also makes a socket readable, so waiting for that proves it has reached the client
    // before the first send.
    EXPECT_EQ(VDL_WaitSocket(pair.client, VDL_POLL_READ, 2000), VDL_POLL_READ) << "the reset arrives";
    std::vector<char> data(65536, 'y');
    int iRet = 0;
    // Up to ten tries, stopping at the first negative result, so the test does not depend on which
    // send reports the broken connection.
    for (int i = 0; i < 10 && iRet >= 0; ++i) {
        iRet = VDL_Sendn(pair.client, data.data(), (int)data.size(), 1000);
    }
    EXPECT_EQ(-1, iRet);
    int iErr = VDL_GetSystemLastError();
    // Which error appears depends on timing: the pending reset is reported once as ECONNRESET, and
    // later writes give EPIPE, which is expected here under its plain errno value.
    EXPECT_TRUE(iErr == VDL_ECONNRESET || iErr == EPIPE) << iErr;
}

TEST(VdlSocket, DatagramsCarryTheirSender)
{
    VDL_SOCKET a = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_DGRAM, 0);
    VDL_SOCKET b = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_DGRAM, 0);
    VDL_SOCKADDR addrA, addrB;
    VDL_MakeAddrByString(VDL_AF_INET, "127.0.0.1", 0, &addrA);
    VDL_MakeAddrByString(VDL_AF_INET, "127.0.0.1", 0, &addrB);
    ASSERT_EQ(0, VDL_Bind(a, &addrA));
    ASSERT_EQ(0, VDL_Bind(b, &addrB));
    // Both sockets were bound to port 0, so their real ports must be read back before one can be a
    // destination and the other compared with the sender.
    VDL_GetAddrBySockFd(a, &addrA, 0);
    VDL_GetAddrBySockFd(b, &addrB, 0);

    EXPECT_EQ(5, VDL_SendTo(a, "hello", 5, &addrB));
    ASSERT_EQ(VDL_POLL_READ, VDL_WaitSocket(b, VDL_POLL_READ, 2000));
    char buf[16];
    VDL_SOCKADDR from;
    EXPECT_EQ(5, VDL_RecvFrom(b, buf, sizeof(buf), &from));
    EXPECT_EQ(0, memcmp(buf, "hello", 5));
    EXPECT_EQ(VDL_GetAddrPort(&addrA), VDL_GetAddrPort(&from));
    // The one datagram sent has been taken, so a poll finds nothing and answers 0 rather than an
    // event bit.
    EXPECT_EQ(0, VDL_WaitSocket(b, VDL_POLL_READ, 0));
    VDL_CloseSocket(a);
    VDL_CloseSocket(b);
}

TEST(VdlAddress, TextAndPortRoundTrip)
{
    const struct {
        int iAf;
        const char* szIP;
        WORD wPort;
        // The length of the socket address for the family, 16 bytes for IPv4 and 28 for IPv6, not
        // the length of the text.
        DWORD dwLen;
    } cases[] = {
        {VDL_AF_INET, "127.0.0.1", 8000, 16},
        {VDL_AF_INET, "0.0.0.0", 0, 16},
        {VDL_AF_INET, "255.255.255.255", 65535, 16},
        {VDL_AF_INET6, "::1", 554, 28},
        {VDL_AF_INET6, "::", 1, 28},
        {VDL_AF_INET6, "2001:db8::8a2e:370:7334", 443, 28},
        {VDL_AF_INET6, "::ffff:10.0.0.1", 80, 28},
    };
    // Each text is already in the shortest form the system prints, because the round trip is
    // compared character by character; a longer spelling of the same address would parse but not
    // match.
    for (const auto& c : cases) {
        VDL_SOCKADDR addr;
        ASSERT_EQ(0, VDL_MakeAddrByString(c.iAf, c.szIP, c.wPort, &addr)) << c.szIP;
        char szText[64];
        ASSERT_EQ(0, VDL_GetAddrStringEx(&addr, szText, sizeof(szText))) << c.szIP;
        EXPECT_STREQ(c.szIP, szText);
        EXPECT_EQ(c.wPort, VDL_GetAddrPort(&addr)) << c.szIP;
        EXPECT_EQ(c.iAf, VDL_GetAddrFamily(&addr)) << c.szIP;
        EXPECT_EQ(c.dwLen, VDL_GetAddrLen(&addr)) << c.szIP;
    }
}

TEST(VdlAddress, MalformedTextsAndShortBuffersAreRefused)
{
    const struct {
        int iAf;
        const char* szIP;
    } bad[] = {
        {VDL_AF_INET, "256.1.1.1"}, {VDL_AF_INET, "1.2.3"},  {VDL_AF_INET, "::1"},        {VDL_AF_INET, ""},
        {VDL_AF_INET6, "1.2.3.4"},  {VDL_AF_INET6, "1:::2"}, {VDL_AF_INET6, "localhost"}, {7, "1.2.3.4"},
        {VDL_AF_INET, nullptr},
    };
    VDL_SOCKADDR addr;
    for (const auto& c : bad) {
        // The null row must not be streamed as a C string, hence the substitute text.
        EXPECT_EQ(-1, VDL_MakeAddrByString(c.iAf, c.szIP, 1, &addr)) << (c.szIP ? c.szIP : "(null)");
    }
    ASSERT_EQ(0, VDL_MakeAddrByString(VDL_AF_INET, "192.168.100.200", 1, &addr));
    char szShort[8];
    // The fill makes the last check meaningful: a zero in the first byte can only have been
    // written by the refused call. The address needs 16 bytes with its terminator, and 8 are
    // given.
    memset(szShort, 'x', sizeof(szShort));
    EXPECT_EQ(-1, VDL_GetAddrStringEx(&addr, szShort, sizeof(szShort)));
    EXPECT_EQ('\0', szShort[0]);
}

TEST(VdlAddress, Ipv6LoopbackBindsAndReportsItsAddress)
{
    VDL_SOCKET s = VDL_CreateSocket(VDL_AF_INET6, VDL_SOCK_STREAM, 0);
    ASSERT_NE(VDL_INVALID_SOCKET, s);
    VDL_SOCKADDR addr;
    ASSERT_EQ(0, VDL_MakeAddrByString(VDL_AF_INET6, "::1", 0, &addr));
    if (VDL_Bind(s, &addr) != 0) {
        // GTEST_SKIP returns from the test, so the socket has to be closed first.
        VDL_CloseSocket(s);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(0, VDL_Listen(s, 4));
    VDL_SOCKADDR bound;
    ASSERT_EQ(0, VDL_GetAddrBySockFd(s, &bound, 0));
    char szText[64];
    ASSERT_EQ(0, VDL_GetAddrStringEx(&bound, szText, sizeof(szText)));
    EXPECT_STREQ("::1", szText);
    EXPECT_NE(0, VDL_GetAddrPort(&bound));

    VDL_SOCKET c = VDL_CreateSocket(VDL_AF_INET6, VDL_SOCK_STREAM, 0);
    EXPECT_EQ(0, VDL_ConnectWithTimeOut(c, &bound, 2000));
    VDL_SOCKET a = VDL_Accept(s, nullptr, 2000);
    EXPECT_NE(VDL_INVALID_SOCKET, a);
    VDL_CloseSocket(a);
    VDL_CloseSocket(c);
    VDL_CloseSocket(s);
}

TEST(VdlAddress, ResolvesNamesAndListsAdapters)
{
    VDL_ADDRINFO* pInfo = nullptr;
    ASSERT_EQ(0, VDL_GetAddressInfo("localhost", VDL_AF_INET, &pInfo));
    ASSERT_NE(nullptr, pInfo);
    bool bLoopback = false;
    // Walks with a separate pointer, because pInfo must still be the head when the list is freed
    // below.
    for (VDL_ADDRINFO* p = pInfo; p != nullptr; p = p->pNext) {
        EXPECT_EQ(VDL_AF_INET, p->iAf);
        char szText[64];
        VDL_GetAddrStringEx(&p->stAddr, szText, sizeof(szText));
        bLoopback = bLoopback || strcmp(szText, "127.0.0.1") == 0;
    }
    EXPECT_TRUE(bLoopback);
    VDL_FreeAddressInfo(pInfo);
    EXPECT_EQ(-1, VDL_GetAddressInfo("localhost", 5, &pInfo));

    VDL_ADAPTER_INFO aInfo[64];
    int iCount = VDL_GetAdapterInfo(aInfo, 64);
    ASSERT_GT(iCount, 0);
    bool bFound = false;
    for (int i = 0; i < iCount; ++i) {
        EXPECT_TRUE(aInfo[i].iAf == VDL_AF_INET || aInfo[i].iAf == VDL_AF_INET6);
        if (strcmp(aInfo[i].szIP, "127.0.0.1") == 0) {
            bFound = true;
            EXPECT_TRUE(aInfo[i].bLoopback);
            EXPECT_STREQ("255.0.0.0", aInfo[i].szMask);
        }
    }
    EXPECT_TRUE(bFound);
    // The host may have more addresses than this; the second argument is the capacity of the
    // array, and the call must stop at one entry.
    EXPECT_EQ(1, VDL_GetAdapterInfo(aInfo, 1)) << "bounded by the caller's count";
}

TEST(VdlSelect, WorksForADescriptorAbove1023)
{
    rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    // Beyond the 1024 descriptors that a standard fd_set can hold, so a VDL_Select built on one
    // could not handle it.
    const int iHigh = 1500;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= (rlim_t)iHigh) {
        GTEST_SKIP() << "the hard descriptor limit is too low";
    }
    rlimit raised = lim;
    // Descriptor 1500 needs a limit of at least 1501. Only the soft limit is raised, which an
    // ordinary process may do up to the hard limit checked above.
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur <= (rlim_t)iHigh) {
        raised.rlim_cur = iHigh + 1;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    }

    Pair pair;
    ASSERT_NE(VDL_INVALID_SOCKET, pair.server);
    // Makes 1500 a second name for the accepted socket; closing it later leaves pair.server open.
    ASSERT_EQ(iHigh, dup2(pair.server, iHigh));

    VDL_FD_SET readSet, writeSet;
    VDL_FdZero(&readSet);
    ASSERT_EQ(0, VDL_FdSet(iHigh, &readSet));
    EXPECT_EQ(0, VDL_Select(&readSet, nullptr, 50)) << "nothing to read yet";
    EXPECT_FALSE(VDL_FdIsSet(iHigh, &readSet));

    ASSERT_EQ(3, VDL_Send(pair.client, "abc", 3));
    // The call that timed out has emptied the set, so it must be filled again before each new
    // wait.
    VDL_FdZero(&readSet);
    VDL_FdSet(iHigh, &readSet);
    VDL_FdZero(&writeSet);
    VDL_FdSet(iHigh, &writeSet);
    // Descriptors are counted once per set: the same one is readable and writable, which gives 2.
    EXPECT_EQ(2, VDL_Select(&readSet, &writeSet, 2000));
    EXPECT_TRUE(VDL_FdIsSet(iHigh, &readSet));
    EXPECT_TRUE(VDL_FdIsSet(iHigh, &writeSet));
    EXPECT_FALSE(VDL_FdIsSet(pair.client, &readSet));
    char buf[8];
    EXPECT_EQ(3, VDL_Recv(iHigh, buf, sizeof(buf)));

    close(iHigh);
    VDL_FdZero(&readSet);
    VDL_FdSet(iHigh, &readSet);
    EXPECT_EQ(-1, VDL_Select(&readSet, nullptr, 10)) << "a closed descriptor is an error";
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(VdlSelect, SetsAreBounded)
{
    VDL_FD_SET set;
    VDL_FdZero(&set);
    // Plain numbers are enough; filling a set does not touch the descriptors, so none has to be
    // open.
    for (int i = 0; i < VDL_FD_SET_MAX; ++i) {
        ASSERT_EQ(0, VDL_FdSet(i, &set));
    }
    EXPECT_EQ(0, VDL_FdSet(3, &set)) << "a member again takes no room";
    EXPECT_EQ(-1, VDL_FdSet(VDL_FD_SET_MAX, &set));
    EXPECT_EQ(-1, VDL_FdSet(-1, &set));
    // The repeated member and both refused ones have left the count as it was.
    EXPECT_EQ(VDL_FD_SET_MAX, set.iCount);
}

TEST(VdlSocket, OptionsApply)
{
    Pair pair;
    ASSERT_NE(VDL_INVALID_SOCKET, pair.server);
    EXPECT_EQ(0, VDL_SetNoDelay(pair.client, 1));
    EXPECT_EQ(0, VDL_SetReuseAddr(pair.client, 1));
    EXPECT_EQ(0, VDL_LingerOn(pair.client, 0));
    EXPECT_EQ(0, VDL_LingerOff(pair.client));
    EXPECT_EQ(0, VDL_SetBuffSize(pair.client, 0, 65536));
    // Linux doubles the size it is given and reports the doubled value, so an unadjusted read
    // would return 131072 here. The send side below checks the same in the other direction:
    // writing back what was read must not make it grow.
    EXPECT_EQ(65536, VDL_GetBuffSize(pair.client, 0)) << "a size set reads back the same";
    int iSend = VDL_GetBuffSize(pair.client, 1);
    EXPECT_GT(iSend, 0);
    EXPECT_EQ(0, VDL_SetBuffSize(pair.client, 1, iSend));
    EXPECT_EQ(iSend, VDL_GetBuffSize(pair.client, 1));
    EXPECT_EQ(-1, VDL_GetBuffSize(VDL_INVALID_SOCKET, 0));
}

} // namespace

namespace {

TEST(VdlSocket, MulticastMembershipParsesItsAddresses)
{
    VDL_SOCKET s = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_DGRAM, 0);
    ASSERT_NE(VDL_INVALID_SOCKET, s);
    EXPECT_EQ(-1, VDL_JoinMultiCastGroup(s, "239.1.2", nullptr));
    EXPECT_EQ(-1, VDL_JoinMultiCastGroup(s, "239.1.2.3", "not-an-address"));
    EXPECT_EQ(-1, VDL_JoinMultiCastGroup(s, nullptr, nullptr));
    EXPECT_EQ(-1, VDL_JoinMultiCastGroup(VDL_INVALID_SOCKET, "239.1.2.3", nullptr));
    // A host may refuse membership, for example without a multicast route, so the leave is tested
    // only after a successful join.
    if (VDL_JoinMultiCastGroup(s, "239.1.2.3", "127.0.0.1") == 0) {
        EXPECT_EQ(0, VDL_LeaveMultiCastGroup(s, "239.1.2.3", "127.0.0.1"));
        EXPECT_EQ(-1, VDL_LeaveMultiCastGroup(s, "239.1.2.3", "127.0.0.1")) << "no longer a member";
    }
    VDL_CloseSocket(s);
}

} // namespace
