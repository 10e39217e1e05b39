// Connections that never finish their new-link step, on every listener kind: they hold no more than
// their share of the session table and their number per source address, devices still get in and
// stream beside them, and the first-packet time-out closes them (an accepted voice link stays).
#include "EndToEndHost.h"
#include "Wait.h"

#include "CoreSMSServer.h"
#include "CoreSMSSession.h"
#include "CoreSessionManager.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <sys/resource.h>

using namespace e2e;
using zepa_test::WaitUntil;

namespace {

const int FLOOD = 1030;
const int BATCH = 100;
/* what one address sends beyond its bound in the per-address part */
const int OVER_BOUND = 20;
const char* const DEVICE_ADDR = "127.0.0.1";

Bytes Header(uint8_t byFlag, uint16_t wLength, uint16_t wCmd)
{
    return Bytes{0x23, byFlag, (uint8_t)(wLength >> 8), (uint8_t)wLength, 0, 0, (uint8_t)(wCmd >> 8), (uint8_t)wCmd};
}

Bytes WithTen(Bytes head)
{
    head.insert(head.end(), 10, 0x5A);
    return head;
}

/* How a connection stops short of its new link: each holds on its listener while it waits for more. */
struct FloodKind {
    const char* szName;
    ListenKind listen;
    Bytes first;
};

std::vector<FloodKind> FloodKinds()
{
    std::vector<FloodKind> kinds;
    const ListenKind aSingle[] = {ListenKind::Live, ListenKind::Record, ListenKind::Voice};
    for (ListenKind kind : aSingle) {
        kinds.push_back({"silent", kind, Bytes()});
        kinds.push_back({"bare hash", kind, Bytes{0x23}});
        kinds.push_back({"session ID header of 65535 and 10 bytes", kind, WithTen(Header(0x01, 0xFFFF, 1))});
        kinds.push_back({"stream data header of 65535 before any session ID", kind, WithTen(Header(0x01, 0xFFFF, 4))});
    }
    kinds.push_back({"silent", ListenKind::General, Bytes()});
    kinds.push_back({"bare hash", ListenKind::General, Bytes{0x23}});
    kinds.push_back({"three bytes of a header", ListenKind::General, Bytes{0x23, 0x01, 0x00}});
    kinds.push_back({"session ID of 128 with 10 bytes sent", ListenKind::General, WithTen(Header(0x01, 128, 1))});
    return kinds;
}

/* A client socket from szSrc (any 127.0.0.x) to the listener, which sent its first bytes. */
int OpenFrom(const char* szSrc, WORD wPort, const Bytes& first)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -1;
    }
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, szSrc, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(wPort);
    if (bind(s, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0 ||
        (!first.empty() && send(s, first.data(), first.size(), MSG_NOSIGNAL) != (ssize_t)first.size())) {
        close(s);
        return -1;
    }
    return s;
}

/* The server has not closed it. */
bool StillOpen(int s)
{
    pollfd pfd{s, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) {
        return true;
    }
    char c = 0;
    ssize_t n = recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

int CountOpen(const std::vector<int>& socks)
{
    int n = 0;
    for (int s : socks) {
        n += StillOpen(s) ? 1 : 0;
    }
    return n;
}

NETTirel::CCoreSessionManager* Manager()
{
    return GetSMSSessionManager();
}

DWORD PreSessions()
{
    return Manager() != nullptr ? Manager()->GetPreSessionCount() : 0;
}

DWORD Sessions()
{
    return Manager() != nullptr ? Manager()->GetCurrNum() : 0;
}

DevSim::DeviceConfig DeviceFor(WORD wPort, DevSim::Kind kind, const std::string& strId)
{
    DevSim::DeviceConfig c;
    c.wPort = wPort;
    c.kind = kind;
    c.sessionId = strId;
    c.payload = DevSim::Payload::Raw;
    c.qwFrameCount = 10;
    c.dwFrameSize = 3000;
    /* the host stops its sessions only after the devices' runs */
    c.dwCloseWaitMs = 100;
    c.dwTimeLimitMs = 20000;
    return c;
}

class PreSessionFlood : public ::testing::Test {
protected:
    void SetUp() override
    {
        rlimit rl{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
        const rlim_t need = 4 * (FLOOD + 200);
        if (rl.rlim_cur < need) {
            rl.rlim_cur = rl.rlim_max;
            setrlimit(RLIMIT_NOFILE, &rl);
            getrlimit(RLIMIT_NOFILE, &rl);
        }
        if (rl.rlim_cur < need) {
            GTEST_SKIP() << "the descriptor limit " << rl.rlim_cur << " is below " << need;
        }
        m_dwOldFirstPacket = NETTirel::CCoreSMSSession::GetFirstPacketTimeout();
        m_dwOldCycle = NETTirel::CCoreSessionManager::GetTimerCycle();
        /* nothing times out before the test asks for it */
        NETTirel::CCoreSMSSession::SetFirstPacketTimeout(600000);
        NETTirel::CCoreSessionManager::SetTimerCycle(200);
        NETTirel::CCoreSessionManager::SetPreSessionLimits(0, 0);
        ASSERT_TRUE(ZEPA_SMS_Init());
        m_bStarted = true;
        const ListenKind aKinds[] = {ListenKind::Live, ListenKind::Record, ListenKind::Voice, ListenKind::General};
        for (ListenKind kind : aKinds) {
            WORD wPort = FreePort();
            LONG iHandle = m_host.Listen(kind, wPort);
            ASSERT_GE(iHandle, 0) << "error " << ZEPA_SMS_GetLastError();
            m_listens.push_back({iHandle, kind, wPort});
        }
    }
    void TearDown() override
    {
        for (int s : m_socks) {
            close(s);
        }
        if (m_bStarted) {
            m_host.StopAll();
            for (const Listen& l : m_listens) {
                EXPECT_TRUE(m_host.StopListen(l.iHandle, l.kind));
            }
            EXPECT_TRUE(ZEPA_SMS_Fini());
            NETTirel::CCoreSessionManager::SetPreSessionLimits(0, 0);
            NETTirel::CCoreSMSSession::SetFirstPacketTimeout(m_dwOldFirstPacket);
            NETTirel::CCoreSessionManager::SetTimerCycle(m_dwOldCycle);
        }
    }
    WORD PortOf(ListenKind kind) const
    {
        for (const Listen& l : m_listens) {
            if (l.kind == kind) {
                return l.wPort;
            }
        }
        return 0;
    }
    /* Opens the connections in batches and waits after each until the server made their sessions,
     * and those it gave up are gone: the ledger then holds what the bounds allow. */
    std::vector<int> Flood(int iCount, const std::function<std::string(int)>& fnSrc,
                           const std::vector<FloodKind>& kinds, DWORD dwShare)
    {
        std::vector<int> socks;
        for (int i = 0; i < iCount;) {
            DWORD dwBefore = PreSessions();
            int iBatch = std::min(BATCH, iCount - i);
            for (int j = 0; j < iBatch; ++j, ++i) {
                const FloodKind& k = kinds[(size_t)i % kinds.size()];
                int s = OpenFrom(fnSrc(i).c_str(), PortOf(k.listen), k.first);
                EXPECT_GE(s, 0) << k.szName << ": " << strerror(errno);
                if (s >= 0) {
                    socks.push_back(s);
                    m_socks.push_back(s);
                }
            }
            DWORD dwWant = std::min<DWORD>(dwShare, dwBefore + (DWORD)iBatch);
            EXPECT_TRUE(WaitUntil([&] { return PreSessions() == dwWant && Sessions() == dwWant; }, 30000))
                << "pre-sessions " << PreSessions() << ", sessions " << Sessions() << ", want " << dwWant;
        }
        return socks;
    }

    struct Listen {
        LONG iHandle;
        ListenKind kind;
        WORD wPort;
    };
    CHost m_host{LinkedApi()};
    std::vector<Listen> m_listens;
    std::vector<int> m_socks;
    bool m_bStarted = false;
    DWORD m_dwOldFirstPacket = 0;
    DWORD m_dwOldCycle = 0;
};

void ExpectStreamed(CHost& host, const DevSim::Report& r)
{
    HostSession s;
    ASSERT_TRUE(host.Find(r.sessionId, s)) << r.sessionId << " got no new link: " << r.error;
    EXPECT_TRUE(r.bCompleted) << r.sessionId << ": " << r.error;
    EXPECT_GT(r.qwPayloadBytes, 0u);
    EXPECT_EQ(s.qwDataBytes, r.qwPayloadBytes) << r.sessionId;
    EXPECT_EQ(s.dataDigest.Value(), r.qwPayloadDigest) << r.sessionId;
    EXPECT_EQ(s.iEnds, 1) << r.sessionId;
    EXPECT_EQ(s.dwLastError, (DWORD)NET_LUM_NOERROR) << r.sessionId;
}

TEST_F(PreSessionFlood, FloodsHoldOnlyTheirBoundsDevicesStreamBesideThemAndTheTimeOutClosesThem)
{
    NETTirel::CCoreSessionManager* pManager = Manager();
    ASSERT_NE(pManager, nullptr);
    const DWORD dwShare = pManager->GetPreSessionShare();
    const DWORD dwPerAddress = pManager->GetPreSessionPerAddress();
    ASSERT_EQ(pManager->GetTotalNum(), 1024u);
    ASSERT_EQ(dwShare, 512u);
    ASSERT_EQ(dwPerAddress, 128u);

    // one address over its bound: it keeps its bound, and a device of that address still gets in
    const std::vector<FloodKind> silentLive = {{"silent", ListenKind::Live, Bytes()}};
    std::vector<int> own =
        Flood((int)dwPerAddress + OVER_BOUND, [](int) { return std::string(DEVICE_ADDR); }, silentLive, dwPerAddress);
    EXPECT_EQ(pManager->GetPreSessionCountOf(DEVICE_ADDR), dwPerAddress);
    EXPECT_TRUE(WaitUntil([&] { return CountOpen(own) == (int)dwPerAddress; }, 10000)) << CountOpen(own);
    {
        DevSim::Device device(DeviceFor(PortOf(ListenKind::Live), DevSim::Kind::Live, "live-same-address"));
        DevSim::Report r = device.Run();
        ExpectStreamed(m_host, r);
    }
    // the device took one place of its address to get in and gave it up once its link was accepted
    EXPECT_EQ(pManager->GetPreSessionCountOf(DEVICE_ADDR), dwPerAddress - 1);
    m_host.StopAll();
    ASSERT_TRUE(WaitUntil([&] { return Sessions() == PreSessions(); }, 10000));

    // many addresses, each under its bound, every listener kind and way of stopping short: the share
    const std::vector<FloodKind> kinds = FloodKinds();
    std::vector<int> flood = Flood(
        FLOOD, [](int i) { return "127.0.0." + std::to_string(10 + i % 20); }, kinds, dwShare);
    EXPECT_EQ(PreSessions(), dwShare);
    EXPECT_TRUE(WaitUntil([&] { return CountOpen(own) == 0 && CountOpen(flood) == (int)dwShare; }, 10000))
        << "own " << CountOpen(own) << ", flood " << CountOpen(flood);

    // devices of every kind while the flood is held
    std::vector<std::unique_ptr<DevSim::Device>> devices;
    devices.emplace_back(new DevSim::Device(DeviceFor(PortOf(ListenKind::Live), DevSim::Kind::Live, "live-beside")));
    devices.emplace_back(
        new DevSim::Device(DeviceFor(PortOf(ListenKind::Record), DevSim::Kind::Record, "record-beside")));
    devices.emplace_back(new DevSim::Device(DeviceFor(PortOf(ListenKind::Voice), DevSim::Kind::Voice, "voice-beside")));
    devices.emplace_back(
        new DevSim::Device(DeviceFor(PortOf(ListenKind::General), DevSim::Kind::Live, "live-general-beside")));
    for (auto& d : devices) {
        ASSERT_TRUE(d->Start());
    }
    for (auto& d : devices) {
        ExpectStreamed(m_host, d->Join());
    }
    EXPECT_LE(PreSessions(), dwShare);
    EXPECT_GE(PreSessions(), dwShare - (DWORD)devices.size());
    EXPECT_GE(CountOpen(flood), (int)(dwShare - devices.size()));
    m_host.StopAll();

    // an accepted voice link that falls silent is kept; the others go at the first-packet time-out
    const std::string strQuiet = "voice-quiet";
    Bytes quietID = Header(0x01, (uint16_t)strQuiet.size(), 1);
    quietID.insert(quietID.end(), strQuiet.begin(), strQuiet.end());
    int iQuiet = OpenFrom(DEVICE_ADDR, PortOf(ListenKind::Voice), quietID);
    ASSERT_GE(iQuiet, 0);
    m_socks.push_back(iQuiet);
    HostSession quiet;
    ASSERT_TRUE(WaitUntil([&] { return m_host.Find(strQuiet, quiet); }, 5000));
    const DWORD dwTimeout = 300;
    NETTirel::CCoreSMSSession::SetFirstPacketTimeout(dwTimeout);
    EXPECT_TRUE(WaitUntil([&] { return PreSessions() == 0 && Sessions() == 1 && CountOpen(flood) == 0; }, 30000))
        << "pre-sessions " << PreSessions() << ", sessions " << Sessions() << ", flood open " << CountOpen(flood);
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * dwTimeout));
    EXPECT_TRUE(StillOpen(iQuiet));
    EXPECT_EQ(Sessions(), 1u);
    ASSERT_TRUE(m_host.Find(strQuiet, quiet));
    EXPECT_FALSE(quiet.Reported());
}

TEST_F(PreSessionFlood, TheBoundsSetGiveWayOldestFirstWithinTheAddressThenWithinTheShare)
{
    NETTirel::CCoreSessionManager* pManager = Manager();
    ASSERT_NE(pManager, nullptr);
    NETTirel::CCoreSessionManager::SetPreSessionLimits(6, 2);
    ASSERT_EQ(pManager->GetPreSessionShare(), 6u);
    ASSERT_EQ(pManager->GetPreSessionPerAddress(), 2u);
    struct Step {
        const char* szSrc;
        DWORD dwHeldAfter; /* sessions before their new link once the server took this one */
        int iGivenUp;      /* the connection this one made room for, -1 for none */
    };
    // one at a time, so that the server takes them in this order: a step that leaves the counts as they
    // were is known taken by the connection it gave up. They send nothing, so that none is busy with
    // its first bytes (and so not to be taken) when a later one needs its place.
    const Step aSteps[] = {{"127.0.0.2", 1, -1}, {"127.0.0.2", 2, -1}, {"127.0.0.2", 2, 0},  {"127.0.0.3", 3, -1},
                           {"127.0.0.3", 4, -1}, {"127.0.0.3", 4, 3},  {"127.0.0.4", 5, -1}, {"127.0.0.4", 6, -1},
                           {"127.0.0.4", 6, 6},  {"127.0.0.5", 6, 1}};
    std::vector<int> socks;
    for (const Step& step : aSteps) {
        int s = OpenFrom(step.szSrc, PortOf(ListenKind::Voice), Bytes());
        ASSERT_GE(s, 0) << strerror(errno);
        socks.push_back(s);
        m_socks.push_back(s);
        ASSERT_TRUE(WaitUntil(
            [&] {
                return PreSessions() == step.dwHeldAfter && Sessions() == step.dwHeldAfter &&
                       (step.iGivenUp < 0 || !StillOpen(socks[(size_t)step.iGivenUp]));
            },
            10000))
            << step.szSrc << ": pre-sessions " << PreSessions() << ", sessions " << Sessions() << ", connection "
            << step.iGivenUp << " open " << (step.iGivenUp >= 0 && StillOpen(socks[(size_t)step.iGivenUp]));
    }
    // each address gave up its own oldest; the last one, over the share, took the oldest of all
    const bool abOpen[] = {false, false, true, false, true, true, false, true, true, true};
    for (size_t i = 0; i < socks.size(); ++i) {
        EXPECT_TRUE(WaitUntil([&] { return StillOpen(socks[i]) == abOpen[i]; }, 5000)) << "connection " << i;
    }
    EXPECT_EQ(pManager->GetPreSessionCountOf("127.0.0.2"), 1u);
    EXPECT_EQ(pManager->GetPreSessionCountOf("127.0.0.3"), 2u);
    EXPECT_EQ(pManager->GetPreSessionCountOf("127.0.0.4"), 2u);
    EXPECT_EQ(pManager->GetPreSessionCountOf("127.0.0.5"), 1u);
}

} // namespace
