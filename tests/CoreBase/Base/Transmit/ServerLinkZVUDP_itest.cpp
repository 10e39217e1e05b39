// The secure reliable-UDP server link (kind 9) on 127.0.0.1 through Interim_CreateServerLink, with the
// core's own reliable-UDP clients and plain datagram peers: messages reach the owner byte-identical and
// in order per session, SendData reaches the peer, session-handle close (also from inside the
// session's own event), the owner's destroy answer, SetInfo, several clients at once, a stop during
// traffic, a port no other socket can share, silent and garbage senders, and a table of the records the
// secure layer may hand the link.
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceSecure.h"
#include "CoreGlobalCtrlBase.h"
#include "ProcessCounts.h"
#include "SecureLinkListen.h"
#include "SecureServerLink.h"
#include "ServerLinkMgr.h"
#include "ServerLinkZVUDP.h"
#include "Wait.h"
#include "ZVUDPLinkMgr.h"
#include "ZVUdpTestUtil.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using Marlo::CServerLinkZVUDP;
using zepa_test::WaitUntil;

// An owned copy of one callback's contents. The payload, extra bytes and address are copied, so a
// test can compare them long after the callback has returned.
struct Ev {
    DWORD dwMsgType;
    DWORD dwLinkType;
    int iAccept;
    Bytes data;
    Bytes extra; // the first 16 bytes of the extra area
    std::string strIP;
    WORD wPort;
};

/* Keeps every event; an optional handler runs inside the event (it may write the answers). */
class SecureOwner {
public:
    /* Runs inside every event from now on; none: nothing. */
    void SetHandler(std::function<void(INTER_R_LINK_DATA*)> fn)
    {
        // Taking the lock only swaps the handler. It does not wait for a call already under way,
        // because OnEvent runs its own copy of the handler with the lock released.
        std::lock_guard<std::mutex> lock(m_mtx);
        m_fnHandler = std::move(fn);
    }

    // The event is copied first, then the handler runs, then the copy is stored. A test that sees
    // an event in the list therefore knows that the handler has finished with it.
    static int OnEvent(void* pUser, INTER_R_LINK_DATA* p)
    {
        SecureOwner* pThis = static_cast<SecureOwner*>(pUser);
        Ev ev{p->dwMsgType,
              p->enumLinkType,
              p->iAcceptHandle,
              p->pData != nullptr ? Bytes(p->pData, p->pData + p->dwDataLen) : Bytes(),
              Bytes(p->byExtraArea, p->byExtraArea + 16),
              std::string(p->szRemoteIP, strnlen(p->szRemoteIP, sizeof(p->szRemoteIP))),
              p->wRemotePort};
        // The handler is copied out and called without the lock. It may close a session, which
        // raises another event through this same function, and m_mtx is not recursive, so holding
        // it here would deadlock. Such a nested event is stored ahead of the one that caused it.
        std::function<void(INTER_R_LINK_DATA*)> fn;
        {
            std::lock_guard<std::mutex> lock(pThis->m_mtx);
            fn = pThis->m_fnHandler;
        }
        if (fn) {
            fn(p);
        }
        std::lock_guard<std::mutex> lock(pThis->m_mtx);
        pThis->m_vec.push_back(std::move(ev));
        return 1;
    }
    std::vector<Ev> Events()
    {
        // Returns a snapshot, so callers can loop over it without holding the lock while the
        // link's threads go on adding events.
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vec;
    }
    size_t Count(DWORD dwMsgType)
    {
        size_t n = 0;
        for (const Ev& e : Events()) {
            n += e.dwMsgType == dwMsgType ? 1 : 0;
        }
        return n;
    }
    /* Data of each session, in arrival order. */
    std::map<int, std::vector<Bytes>> BySession()
    {
        std::map<int, std::vector<Bytes>> out;
        for (const Ev& e : Events()) {
            // Leaves out stop events and plain datagrams, which carry session number -1, so only
            // data that belongs to a session is grouped.
            if (e.dwMsgType == ENUM_R_LINK_STATUS_NEW && e.iAccept >= 0) {
                out[e.iAccept].push_back(e.data);
            }
        }
        return out;
    }

private:
    std::mutex m_mtx;
    std::vector<Ev> m_vec;
    std::function<void(INTER_R_LINK_DATA*)> m_fnHandler;
};

// Builds a payload that can be recomputed from client and sequence number, so the receiver needs
// no stored copy to compare with. Lengths run from 2 to 3001 bytes: client 2, message 39 gives 2 +
// (2067 + 34) % 3000 = 2103 bytes. The minimum of 2 keeps the two index writes below in range.
Bytes Message(int iClient, int iSeq)
{
    Bytes v((size_t)(2 + (iSeq * 53 + iClient * 17) % 3000), (BYTE)(iSeq + iClient));
    v[0] = (BYTE)('a' + iClient); // never the secure magics
    // Wraps after 255, which matters only to the stop test, where the senders run without a fixed
    // count and nothing is compared by content.
    v[1] = (BYTE)iSeq;
    return v;
}

// A 36-byte datagram starting with QZSC, which the listener answers by itself without involving
// the owner. The garbage-sender test counts those answers.
Bytes Hello()
{
    Bytes v(36, 0);
    memcpy(v.data(), "QZSC", 4);
    v[5] = 36;
    v[6] = 1;
    v[11] = v[15] = v[19] = 1;
    return v;
}

// Writes one DWORD of the owner's answer at a byte offset into the result area. memcpy avoids any
// alignment demand on that offset; the caller must leave room for four bytes.
void PutResult(INTER_R_LINK_DATA* p, size_t uOffset, DWORD dw)
{
    memcpy(p->byResultArea + uOffset, &dw, sizeof(dw));
}

class SecureServerLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        // Opens with port 0, so the system picks a free port and test runs do not collide. The
        // real port is read back from the listener's socket further down.
        m_iLink = Open(&m_owner);
        ASSERT_GE(m_iLink, 0);
        m_pLink = Link(m_iLink);
        ASSERT_NE(nullptr, m_pLink);
        m_wPort = zvudp_test::PortOf(ZVUDPOf(m_pLink->GetSecureHandle()));
        ASSERT_NE(0, m_wPort);
    }
    void TearDown() override
    {
        // Tests that destroy the link themselves set m_iLink to -1, so it is not destroyed a
        // second time here.
        if (m_iLink >= 0) {
            Interim_DestroyServerLink(m_iLink);
        }
        // The timer setter takes no link handle, so a change made by one test would carry over to
        // the next one. Fixed values are put in place after every test, before the core is shut
        // down.
        SECURE_TIMER_PARAM st{30000, 1024, 300000};
        Interim_SecureSetTimerParam(&st);
        CoreBase_Fini();
    }
    // Returns the link's handle, or a negative number if it could not be created. The owner is
    // handed over as a raw pointer and must outlive the link.
    static int Open(SecureOwner* pOwner, DWORD dwSendMult = 0, DWORD dwRecvMult = 0, WORD wPort = 0)
    {
        INTER_SERVER_LINK_COND st;
        memset(&st, 0, sizeof(st));
        st.pLocalIP = const_cast<char*>("127.0.0.1");
        st.wPort = wPort;
        st.byProType = ENUM_LINK_TYPE_ZVUDP;
        st.fnServerDataCB = &SecureOwner::OnEvent;
        st.pUser = pOwner;
        st.dwSendMult = dwSendMult;
        st.dwRecvMult = dwRecvMult;
        return Interim_CreateServerLink(&st);
    }
    static CServerLinkZVUDP* Link(int h)
    {
        Marlo::CServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetServerLinkMgr();
        // The cast also yields null when the handle belongs to a link of another kind, so callers
        // have to check or already know what they opened.
        return pMgr == nullptr ? nullptr : dynamic_cast<CServerLinkZVUDP*>(pMgr->GetMember(h));
    }
    /* Runs fn on the link's secure listener under its read lock. */
    template <class Fn>
    static void WithListener(int iSecure, Fn fn)
    {
        // When there is no manager, the lock is refused or the member has another type, fn is
        // simply not called. Callers therefore preset their result to a value that fn would not
        // produce.
        Marlo::CSecureLinkListenMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkServerMgr();
        if (pMgr != nullptr && pMgr->ReadLockMember(iSecure)) {
            auto* p = dynamic_cast<Marlo::CSecureLinkListenSession*>(pMgr->GetMember(iSecure));
            if (p != nullptr) {
                fn(p);
            }
            pMgr->ReadUnlockMember(iSecure);
        }
    }
    static int ZVUDPOf(int iSecure)
    {
        int h = -1;
        WithListener(iSecure, [&](Marlo::CSecureLinkListenSession* p) { h = p->GetZVUDPHandle(); });
        return h;
    }
    int Peers()
    {
        // Stays -1 if the listener cannot be reached, so a check for 0 peers cannot pass just
        // because the listener is gone.
        int n = -1;
        WithListener(m_pLink->GetSecureHandle(), [&](Marlo::CSecureLinkListenSession* p) { n = p->PeerCount(); });
        return n;
    }
    void Sweep()
    {
        // Runs the timeout pass at once on the calling thread, so a test need not wait for the
        // pass to come round by itself.
        WithListener(m_pLink->GetSecureHandle(),
                     [&](Marlo::CSecureLinkListenSession* p) { p->ClearTimeOutLinkSession(TRUE); });
    }
    /* A connected client whose first message reached the owner: its session number. */
    int Session(zvudp_test::Client& client, const Bytes& first)
    {
        // Returns -1 when the connect fails, the send is short or the message does not arrive in
        // time.
        if (!client.Connect(m_wPort) || client.Send(first.data(), (int)first.size()) != (int)first.size()) {
            return -1;
        }
        int iSession = -1;
        // The session is recognised by its payload alone, so the first message must differ from
        // every payload the owner has already stored. Otherwise an older session's number could be
        // returned.
        WaitUntil(
            [&] {
                for (const Ev& e : m_owner.Events()) {
                    if (e.data == first) {
                        iSession = e.iAccept;
                    }
                }
                return iSession >= 0;
            },
            20000);
        return iSession;
    }
    // With a session number the data goes to that session; with -1 it goes as a raw datagram to
    // szIP and wPort. The tests expect the byte count on success and -1 when no target can be
    // found.
    int Send(int iAccept, const Bytes& v, const char* szIP = nullptr, WORD wPort = 0)
    {
        INTER_SERVER_SEND_DATA st;
        memset(&st, 0, sizeof(st));
        st.szIP = const_cast<char*>(szIP);
        st.wPort = wPort;
        st.iAcceptHandle = iAccept;
        st.dwValue = 2000;
        st.pData = const_cast<BYTE*>(v.data());
        st.dwDataLen = (DWORD)v.size();
        return Interim_ServerLinkSendData(m_iLink, &st);
    }

    SecureOwner m_owner;
    int m_iLink = -1;
    CServerLinkZVUDP* m_pLink = nullptr;
    WORD m_wPort = 0;
};

TEST_F(SecureServerLink, ReliableClientsMessagesArriveInOrderAndAnswersReachThem)
{
    const int CLIENTS = 3;
    const int MESSAGES = 40;
    std::vector<std::unique_ptr<zvudp_test::Client>> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back(new zvudp_test::Client());
        ASSERT_TRUE(clients.back()->Connect(m_wPort)) << "client " << c;
    }
    std::vector<std::thread> senders;
    std::atomic<int> iFailed{0};
    for (int c = 0; c < CLIENTS; ++c) {
        // c is captured by value because the loop variable changes while the threads run. The
        // failure count is atomic since all three senders add to it.
        senders.emplace_back([&, c] {
            for (int s = 0; s < MESSAGES; ++s) {
                Bytes v = Message(c, s);
                iFailed += clients[c]->Send(v.data(), (int)v.size()) == (int)v.size() ? 0 : 1;
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    ASSERT_EQ(0, iFailed.load());
    // Waits for 3 * 40 = 120 messages. The comparison is >= so that a surplus ends the wait and is
    // then caught by the exact count per session below.
    ASSERT_TRUE(WaitUntil(
        [&] {
            size_t n = 0;
            for (auto& kv : m_owner.BySession()) {
                n += kv.second.size();
            }
            return n >= (size_t)(CLIENTS * MESSAGES);
        },
        30000));
    auto bySession = m_owner.BySession();
    ASSERT_EQ((size_t)CLIENTS, bySession.size());
    std::map<int, int> clientOf;
    for (auto& kv : bySession) {
        ASSERT_EQ((size_t)MESSAGES, kv.second.size());
        // Session numbers are the link's own and need not follow the order of the clients. The
        // first payload byte, 'a' plus the client index, tells which client is behind a session;
        // its range is checked before it indexes the client list.
        const int c = kv.second[0][0] - 'a';
        ASSERT_GE(c, 0);
        ASSERT_LT(c, CLIENTS);
        clientOf[kv.first] = c;
        for (int s = 0; s < MESSAGES; ++s) {
            ASSERT_EQ(Message(c, s), kv.second[s]) << "session " << kv.first << " message " << s;
        }
    }
    for (const Ev& e : m_owner.Events()) {
        EXPECT_EQ((DWORD)ENUM_R_LINK_STATUS_NEW, e.dwMsgType);
        // The link is opened as ENUM_LINK_TYPE_ZVUDP, but its events carry the plain UDP type.
        EXPECT_EQ((DWORD)ENUM_LINK_TYPE_UDP, e.dwLinkType);
        EXPECT_EQ("127.0.0.1", e.strIP);
        EXPECT_EQ(zvudp_test::PortOf(clients[clientOf[e.iAccept]]->Handle()), e.wPort);
    }
    // Each answer goes back on its own client's connection (raw: no key was exchanged).
    for (auto& kv : clientOf) {
        const Bytes answer = {'r', 'e', (BYTE)kv.second};
        EXPECT_EQ(3, Send(kv.first, answer));
        zvudp_test::Client& c = *clients[kv.second];
        ASSERT_TRUE(WaitUntil([&] { return !c.Store().Records().empty(); }, 20000)) << kv.second;
        EXPECT_EQ(answer, c.Store().Records()[0].data);
    }
    EXPECT_EQ(0u, m_pLink->GetDroppedCount());
}

TEST_F(SecureServerLink, PlainDatagramsComeWithoutASessionAndRawSendsReachThePeer)
{
    zvudp_test::RawPeer peer;
    peer.SendTo(m_wPort, Bytes{'h', 'e', 'l', 'l', 'o'});
    ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(ENUM_R_LINK_STATUS_NEW) == 1; }, 20000));
    const Ev e = m_owner.Events()[0];
    EXPECT_EQ(-1, e.iAccept);
    EXPECT_EQ((Bytes{'h', 'e', 'l', 'l', 'o'}), e.data);
    EXPECT_EQ(peer.Port(), e.wPort);
    // A plain datagram is passed on without the listener keeping a peer for its sender, so the
    // reply below has to name the address itself.
    EXPECT_EQ(0, Peers());
    EXPECT_EQ(3, Send(-1, Bytes{'x', 'y', 'z'}, "127.0.0.1", peer.Port()));
    EXPECT_EQ((Bytes{'x', 'y', 'z'}), peer.Recv(20000));
    EXPECT_EQ(-1, Send(-1, Bytes{'x'})) << "no session and no address";
    EXPECT_EQ(-1, Send(20000, Bytes{'x'})) << "no such session";
}

TEST_F(SecureServerLink, SessionHandleCloseEndsTheSessionAndIsReported)
{
    zvudp_test::Client client;
    const int iSession = Session(client, Bytes{'o', 'n', 'e'});
    ASSERT_GE(iSession, 0);
    ASSERT_EQ(1, Peers());
    // There is no wait after this call: the peer must be gone and the stop event stored by the
    // time it returns.
    EXPECT_EQ(0, Interim_CloseAcceptHandle(m_iLink, iSession));
    EXPECT_EQ(0, Peers());
    ASSERT_EQ(1u, m_owner.Count(ENUM_R_LINK_STATUS_STOP));
    EXPECT_EQ(iSession, m_owner.Events().back().iAccept);
    EXPECT_TRUE(m_owner.Events().back().data.empty());
    Marlo::CSecureServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkMgr();
    ASSERT_NE(nullptr, pMgr);
    EXPECT_EQ(0u, pMgr->GetCurrNum());
    // Tries the session just closed, the "no session" number and a number that names no session.
    // The first shows that a second close is refused rather than reported again.
    for (int iBad : {iSession, -1, 20480}) {
        EXPECT_EQ(-1, Interim_CloseAcceptHandle(m_iLink, iBad)) << iBad;
    }
}

TEST_F(SecureServerLink, OwnerEndsASessionFromInsideItsEvent)
{
    // The two ways to end a session from within its event: calling the close function directly, or
    // leaving a nonzero destroy answer in the result area for the link to act on after the
    // callback.
    struct Row {
        const char* szName;
        std::function<void(INTER_R_LINK_DATA*, int)> fn;
    } rows[] = {
        {"closeHandle",
         [](INTER_R_LINK_DATA* p, int iLink) { EXPECT_EQ(0, Interim_CloseAcceptHandle(iLink, p->iAcceptHandle)); }},
        {"destroyAnswer", [](INTER_R_LINK_DATA* p, int) { PutResult(p, SERVER_LINK_SECURE_DESTROY_OFFSET, 1); }},
    };
    for (const Row& r : rows) {
        // Stops are counted relative to this value because the owner keeps the events of the
        // earlier row: the first row waits for one stop in total, the second for two.
        const size_t uStops = m_owner.Count(ENUM_R_LINK_STATUS_STOP);
        m_owner.SetHandler([&](INTER_R_LINK_DATA* p) {
            if (p->dwMsgType == ENUM_R_LINK_STATUS_NEW && p->dwDataLen == 3 && memcmp(p->pData, "end", 3) == 0) {
                r.fn(p, m_iLink);
            }
        });
        zvudp_test::Client client;
        // The last byte is 0 in the first row and 1 in the second, so Session cannot match the
        // first row's message.
        const int iSession = Session(client, Bytes{'k', 'e', 'e', 'p', (BYTE)uStops});
        ASSERT_GE(iSession, 0) << r.szName;
        ASSERT_EQ(1, Peers()) << r.szName;
        ASSERT_EQ(3, client.Send("end", 3)) << r.szName;
        ASSERT_TRUE(WaitUntil([&] { return m_owner.Count(ENUM_R_LINK_STATUS_STOP) == uStops + 1; }, 20000)) << r.szName;
        EXPECT_EQ(iSession, m_owner.Events().back().iAccept) << r.szName;
        EXPECT_EQ(0, Peers()) << r.szName;
        // The handler refers to this loop's row and to the fixture, so it is removed before the
        // next row starts and before the rows go out of scope.
        m_owner.SetHandler(nullptr);
    }
}

TEST_F(SecureServerLink, SetInfoReachesTheSession)
{
    zvudp_test::Client client;
    const int iSession = Session(client, Bytes{'t', 'o', 'k'});
    ASSERT_GE(iSession, 0);
    // 17 bytes, so that the too-long row still points at memory of the stated length; the bytes
    // after the eighth are zero.
    BYTE tok[17] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Lengths 8 and 16 are accepted. Each refusal has its own result: 1 for a null buffer, 2 for a
    // bad length, 3 for an unknown command and -1 for a session that does not exist.
    struct Row {
        const char* szName;
        int iAccept;
        DWORD dwCommand;
        void* pBuf;
        int iLen;
        int iWant;
    } rows[] = {
        {"token8", iSession, SECURE_CMD_SETINFO_USE_TOKEN, tok, 8, 0},
        {"token16", iSession, SECURE_CMD_SETINFO_USE_TOKEN, tok, 16, 0},
        {"nullBuffer", iSession, SECURE_CMD_SETINFO_USE_TOKEN, nullptr, 8, 1},
        {"token17", iSession, SECURE_CMD_SETINFO_USE_TOKEN, tok, 17, 2},
        {"unknownCommand", iSession, 2, tok, 8, 3},
        {"noSuchSession", 20000, SECURE_CMD_SETINFO_USE_TOKEN, tok, 8, -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.iWant, Interim_SetInfo(m_iLink, r.iAccept, r.dwCommand, r.pBuf, r.iLen)) << r.szName;
    }
}

TEST_F(SecureServerLink, StopDuringTrafficEndsEverySessionCleanly)
{
    // A listener starts a send thread for the first peer that reaches it (a stray datagram from another
    // process on a loaded host as well) and keeps it until it stops: the fixture's listener goes before
    // the count, so the count holds only what this link starts and must end.
    ASSERT_TRUE(Interim_DestroyServerLink(m_iLink));
    m_iLink = -1;
    m_pLink = nullptr;
    ASSERT_TRUE(WaitUntil([] { return Marlo::GetZVUDPLinkMgr()->GetCurrNum() == 0; }, 10000));
    const int iThreads = ThreadBaseline();
    SecureOwner owner;
    const int iLink = Open(&owner);
    ASSERT_GE(iLink, 0);
    const WORD wPort = zvudp_test::PortOf(ZVUDPOf(Link(iLink)->GetSecureHandle()));
    {
        // The clients live in this inner block so that they are destroyed before the thread and
        // link counts are compared; their own links would otherwise be counted as left over.
        std::vector<std::unique_ptr<zvudp_test::Client>> clients;
        for (int c = 0; c < 3; ++c) {
            clients.emplace_back(new zvudp_test::Client());
            ASSERT_TRUE(clients.back()->Connect(wPort));
        }
        std::atomic<bool> bStop{false};
        std::vector<std::thread> senders;
        for (int c = 0; c < 3; ++c) {
            senders.emplace_back([&, c] {
                for (int s = 0; !bStop; ++s) {
                    Bytes v = Message(c, s);
                    // A failed send is expected here once the link is gone, so it is not counted
                    // as an error. The short sleep keeps the thread from spinning until bStop is
                    // set.
                    if (clients[c]->Send(v.data(), (int)v.size(), 200) <= 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            });
        }
        // The destroy is only meaningful in the middle of traffic, so all three sessions must have
        // delivered data, with more than 100 messages in total, before it starts.
        ASSERT_TRUE(WaitUntil(
            [&] { return owner.Count(ENUM_R_LINK_STATUS_NEW) > 100 && owner.BySession().size() == 3; }, 20000));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(Interim_DestroyServerLink(iLink));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_EQ(3u, owner.Count(ENUM_R_LINK_STATUS_STOP)) << "every session's end before the destroy returns";
        // Taken while the senders are still running. Whatever they send between the destroy and
        // bStop would show up as a larger count after the pause below.
        const size_t uAtStop = owner.Events().size();
        bStop = true;
        for (std::thread& t : senders) {
            t.join();
        }
        VDL_Sleep(200);
        EXPECT_EQ(uAtStop, owner.Events().size()) << "nothing reaches the owner after the destroy";
    }
    Marlo::CSecureServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkMgr();
    ASSERT_NE(nullptr, pMgr);
    EXPECT_EQ(0u, pMgr->GetCurrNum());
    EXPECT_EQ(iThreads, WaitThreadCount(iThreads, 10000));
    // Nothing is left in the reliable-UDP layer.
    EXPECT_TRUE(WaitUntil([] { return Marlo::GetZVUDPLinkMgr()->GetCurrNum() == 0; }, 10000))
        << Marlo::GetZVUDPLinkMgr()->GetCurrNum();
}

/* Bound to 127.0.0.1:wPort with address reuse asked for: whether the bind was granted. */
bool PlainBindWithReuse(WORD wPort)
{
    // On Linux two UDP sockets can bind the same address and port when both set SO_REUSEADDR. A
    // refusal despite the option here means that the socket holding the port did not agree to
    // share it.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int iOn = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(wPort);
    const bool bBound = bind(s, (sockaddr*)&a, sizeof(a)) == 0;
    close(s);
    return bBound;
}

// A listener that shared its port would lose part of its peers' datagrams to the other socket (on a
// loaded host a bind to port 0 can even land on a busy port that way): the port is the listener's alone.
TEST_F(SecureServerLink, NoOtherSocketSharesTheListenersPort)
{
    SecureOwner other;
    const int iOther = Open(&other, 0, 0, m_wPort);
    EXPECT_LT(iOther, 0) << "a second listener on the same port";
    // Reached only when the check above has failed. The link must still be destroyed because its
    // owner is a local of this test.
    if (iOther >= 0) {
        Interim_DestroyServerLink(iOther);
    }
    EXPECT_FALSE(PlainBindWithReuse(m_wPort)) << "a plain socket asking for address reuse";
    // The port is free again once the listener stopped.
    ASSERT_TRUE(Interim_DestroyServerLink(m_iLink));
    m_iLink = -1;
    m_pLink = nullptr;
    // The same bind now succeeds, which shows that the earlier refusal came from the listener and
    // not from the helper or the host.
    EXPECT_TRUE(PlainBindWithReuse(m_wPort));
}

TEST_F(SecureServerLink, SilentAndGarbageSendersAreBoundedAndDropped)
{
    // The first value is long enough that no peer times out while the datagrams are sent; the
    // second limits the listener to 8 such peers, well below the 40 senders.
    SECURE_TIMER_PARAM st{60000, 8, 0};
    Interim_SecureSetTimerParam(&st);
    std::vector<std::unique_ptr<zvudp_test::RawPeer>> peers;
    const Bytes shortCommand = {'Q', 'Z', 'B', 'D', 0, 0, 0, 9, 1, 2};
    for (int i = 0; i < 40; ++i) {
        peers.emplace_back(new zvudp_test::RawPeer());
        // Even senders send a hello and odd ones the short command, 20 of each. Only the even ones
        // are read for an answer below.
        peers.back()->SendTo(m_wPort, i % 2 == 0 ? Hello() : shortCommand);
    }
    // Hellos are answered until the bound is reached; nothing of it is the owner's.
    int iAnswered = 0;
    for (int i = 0; i < 40; i += 2) {
        iAnswered += peers[(size_t)i]->Recv(300).empty() ? 0 : 1;
    }
    EXPECT_GE(iAnswered, 1);
    EXPECT_LE(iAnswered, 8);
    EXPECT_LE(Peers(), 8);
    EXPECT_EQ(0u, m_owner.Count(ENUM_R_LINK_STATUS_NEW));
    // Past the pre-session time they are all dropped, each end reported.
    st = SECURE_TIMER_PARAM{1, 0, 0};
    Interim_SecureSetTimerParam(&st);
    // The sweep is repeated inside the wait, since a peer is dropped only once it is older than
    // the limit at the moment of a sweep.
    ASSERT_TRUE(WaitUntil(
        [&] {
            Sweep();
            return Peers() == 0;
        },
        10000));
    // Exactly the bound: 8 of the 40 senders were kept as peers, and each of them gets a stop
    // event although the owner never saw data from it.
    EXPECT_EQ((size_t)8, m_owner.Count(ENUM_R_LINK_STATUS_STOP));
    // The time is raised again before a real client connects; with the limit still at 1 the client
    // could be dropped before its first message arrived.
    st = SECURE_TIMER_PARAM{60000, 0, 0};
    Interim_SecureSetTimerParam(&st);
    zvudp_test::Client client;
    EXPECT_GE(Session(client, Bytes{'o', 'k'}), 0) << "served afterwards";
}

TEST_F(SecureServerLink, RecordsOfTheSecureLayer)
{
    // Answers every event, the close included, so that the table can show which answers are taken
    // over and which are ignored.
    m_owner.SetHandler([](INTER_R_LINK_DATA* p) {
        PutResult(p, SERVER_LINK_SECURE_STATUS_OFFSET, 100);
        PutResult(p, SERVER_LINK_SECURE_DESTROY_OFFSET, 7);
    });
    BYTE abyData[3] = {'a', 'b', 'c'};
    // Session numbers from -1 to SERVER_LINK_SECURE_SESSIONS - 1 are accepted. The last two rows
    // lie just outside either end and must be counted as dropped without reaching the owner.
    struct Row {
        const char* szName;
        int iSecure;
        bool bClose;
        bool bEvent;
        DWORD dwMsgType;
        bool bDropped;
    } rows[] = {
        {"session", 5, false, true, ENUM_R_LINK_STATUS_NEW, false},
        {"plain", -1, false, true, ENUM_R_LINK_STATUS_NEW, false},
        {"close", 5, true, true, ENUM_R_LINK_STATUS_STOP, false},
        {"belowMinusOne", -2, false, false, 0, true},
        {"pastTheTable", SERVER_LINK_SECURE_SESSIONS, false, false, 0, true},
    };
    for (const Row& r : rows) {
        SECURE_RECV_DATA st;
        memset(&st, 0, sizeof(st));
        if (r.bClose) {
            st.dwStatus = SECURE_RECV_STATUS_CLOSED;
        } else {
            st.pData = abyData;
            st.dwDataLen = 3;
        }
        strcpy(st.szAddr, "127.0.0.1");
        st.wPort = 4321;
        for (int i = 0; i < 16; ++i) {
            st.byExtra[i] = (BYTE)(0xA0 + i);
        }
        // Both counts are taken afresh for each row because events and drops add up over the
        // table.
        const size_t uEvents = m_owner.Events().size();
        const DWORD dwDropped = m_pLink->GetDroppedCount();
        // The callback is called directly on the test's thread, so its effects can be checked at
        // once without a wait.
        EXPECT_EQ(0, CServerLinkZVUDP::RecvDataCallback(r.iSecure, &st, m_pLink)) << r.szName;
        const std::vector<Ev> evs = m_owner.Events();
        ASSERT_EQ(uEvents + (r.bEvent ? 1 : 0), evs.size()) << r.szName;
        EXPECT_EQ(dwDropped + (r.bDropped ? 1 : 0), m_pLink->GetDroppedCount()) << r.szName;
        if (!r.bEvent) {
            // The owner was not asked, so the record must come back without an answer in it.
            EXPECT_EQ(0u, st.dwStatus) << r.szName;
            EXPECT_EQ(0, st.bDestroy) << r.szName;
            continue;
        }
        const Ev& e = evs.back();
        EXPECT_EQ(r.dwMsgType, e.dwMsgType) << r.szName;
        EXPECT_EQ((DWORD)ENUM_LINK_TYPE_UDP, e.dwLinkType) << r.szName;
        EXPECT_EQ(r.iSecure, e.iAccept) << r.szName;
        EXPECT_EQ(4321, e.wPort) << r.szName;
        EXPECT_EQ("127.0.0.1", e.strIP) << r.szName;
        Bytes want(16);
        for (int i = 0; i < 16; ++i) {
            want[(size_t)i] = (BYTE)(0xA0 + i);
        }
        EXPECT_EQ(want, e.extra) << r.szName;
        if (r.bClose) {
            EXPECT_TRUE(e.data.empty()) << r.szName;
            EXPECT_EQ((DWORD)SECURE_RECV_STATUS_CLOSED, st.dwStatus) << r.szName << ": a close takes no answer";
            EXPECT_EQ(0, st.bDestroy) << r.szName;
        } else {
            EXPECT_EQ(Bytes(abyData, abyData + 3), e.data) << r.szName;
            EXPECT_EQ(100u, st.dwStatus) << r.szName << ": bytes 8-11";
            // The value 7 comes back as written, not reduced to 1, so the owner's answer is passed
            // through whole.
            EXPECT_EQ(7, st.bDestroy) << r.szName << ": bytes 12-15";
        }
    }
    SECURE_RECV_DATA st;
    memset(&st, 0, sizeof(st));
    const size_t uEvents = m_owner.Events().size();
    // A missing record or a missing link is ignored with the usual return value 0, and the owner
    // is told nothing.
    EXPECT_EQ(0, CServerLinkZVUDP::RecvDataCallback(5, nullptr, m_pLink));
    EXPECT_EQ(0, CServerLinkZVUDP::RecvDataCallback(5, &st, nullptr));
    EXPECT_EQ(uEvents, m_owner.Events().size());
    EXPECT_EQ(nullptr, CServerLinkZVUDP::StartRecvData(nullptr));
    // A link that is not serving yet (its owner's callback not in place) drops what comes.
    CServerLinkZVUDP* pIdle = new (-1) CServerLinkZVUDP();
    st.pData = abyData;
    st.dwDataLen = 3;
    EXPECT_EQ(0, CServerLinkZVUDP::RecvDataCallback(5, &st, pIdle));
    EXPECT_EQ(1u, pIdle->GetDroppedCount());
    EXPECT_EQ(0, st.bDestroy);
    delete pIdle;
}

TEST_F(SecureServerLink, BufferSizesFollowTheRule)
{
    SecureOwner owner;
    // The send size is used in bytes as given: 65536 is set and 131072 is read back. Linux caps
    // SO_SNDBUF at the system's maximum, so the host must allow at least 65536.
    const int iLink = Open(&owner, 65536, 0);
    ASSERT_GE(iLink, 0);
    const int s = (int)COM_ZVUDP_GetSocket(ZVUDPOf(Link(iLink)->GetSecureHandle()));
    int iSend = 0;
    socklen_t len = sizeof(iSend);
    ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_SNDBUF, &iSend, &len));
    EXPECT_EQ(2 * 65536, iSend) << "Linux reports twice the size set";
    // Destroyed here because the owner is a local and the fixture only cleans up its own link.
    EXPECT_TRUE(Interim_DestroyServerLink(iLink));
}

} // namespace
