// What the records a host gets carry about the device: the session ID whole on every listener kind,
// and in the end and exception records the code of their own event, not one an earlier event left on
// the thread that delivers them.
#include "EndToEndHost.h"

#include <gtest/gtest.h>

#include <poll.h>

using namespace e2e;

namespace {

Bytes Frame(uint16_t wCmd, const std::string& strBody)
{
    Bytes out{0x23, 0x01, (uint8_t)(strBody.size() >> 8), (uint8_t)strBody.size(),
              0,    0,    (uint8_t)(wCmd >> 8),           (uint8_t)wCmd};
    for (char c : strBody) {
        out.push_back((uint8_t)c);
    }
    return out;
}

/* A device on 127.0.0.1 that sends what it is told. */
class CRawDevice {
public:
    explicit CRawDevice(WORD wPort)
    {
        m_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(wPort);
        m_bConnected = connect(m_sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~CRawDevice() { Close(); }
    CRawDevice(const CRawDevice&) = delete;
    CRawDevice& operator=(const CRawDevice&) = delete;

    bool Send(const Bytes& data)
    {
        return m_bConnected && send(m_sock, data.data(), data.size(), MSG_NOSIGNAL) == (ssize_t)data.size();
    }
    void Close()
    {
        if (m_sock >= 0) {
            close(m_sock);
            m_sock = -1;
        }
    }

private:
    int m_sock = -1;
    bool m_bConnected = false;
};

template <class Fn>
bool WaitFor(Fn fn, int iMs = 10000)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (!fn()) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/* A started library whose links are all served by one asynchronous IO thread, so that every session's
 * records are made on the same worker; a host with a listener of each kind. */
class SessionRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        CORE_SMS_THREADPOOL_CFG struPools;
        memset(&struPools, 0, sizeof(struPools));
        struPools.dwAsyncIOThreadCount = 1;
        ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_THREADPOOL, &struPools));
        ASSERT_TRUE(ZEPA_SMS_Init());
        m_bStarted = true;
        const ListenKind aKinds[] = {ListenKind::Live, ListenKind::Voice, ListenKind::General};
        for (ListenKind kind : aKinds) {
            WORD wPort = FreePort();
            LONG iHandle = m_host.Listen(kind, wPort);
            ASSERT_GE(iHandle, 0) << "error " << ZEPA_SMS_GetLastError();
            m_listens.push_back({iHandle, kind, wPort});
        }
    }
    void TearDown() override
    {
        if (m_bStarted) {
            m_host.StopAll();
            for (const Listen& l : m_listens) {
                EXPECT_TRUE(m_host.StopListen(l.iHandle, l.kind));
            }
            EXPECT_TRUE(ZEPA_SMS_Fini());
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
    bool WaitSession(const std::string& strId, HostSession* pOut, const std::function<bool(const HostSession&)>& fnDone)
    {
        return WaitFor([&] { return m_host.Find(strId, *pOut) && fnDone(*pOut); });
    }

    struct Listen {
        LONG iHandle;
        ListenKind kind;
        WORD wPort;
    };
    CHost m_host{LinkedApi()};
    std::vector<Listen> m_listens;
    bool m_bStarted = false;
};

struct KindRow {
    const char* szName;
    ListenKind listen;
};

const KindRow g_aKinds[] = {{"live", ListenKind::Live}, {"voice", ListenKind::Voice}, {"general", ListenKind::General}};

TEST_F(SessionRecords, AnEndCarriesNoCodeOfAnEarlierExceptionOnTheSameWorker)
{
    for (const KindRow& row : g_aKinds) {
        SCOPED_TRACE(row.szName);
        // a device that goes away: the exception carries the receive status, left on the worker
        const std::string strBroken = std::string(row.listen == ListenKind::General ? "live" : row.szName) + "-broken";
        HostSession broken;
        {
            CRawDevice device(PortOf(row.listen));
            ASSERT_TRUE(device.Send(Frame(1, strBroken)));
            ASSERT_TRUE(WaitSession(strBroken, &broken, [](const HostSession&) { return true; }));
            device.Close();
        }
        ASSERT_TRUE(WaitSession(strBroken, &broken, [](const HostSession& s) { return s.iExceptions == 1; }));
        EXPECT_NE(broken.dwLastError, (DWORD)NET_LUM_NOERROR);
        EXPECT_EQ(broken.iEnds, 0);

        // a device that ends its stream on the same worker: the end is no failure
        const std::string strEnds = std::string(row.listen == ListenKind::General ? "live" : row.szName) + "-ends";
        CRawDevice device(PortOf(row.listen));
        ASSERT_TRUE(device.Send(Frame(1, strEnds)));
        HostSession ends;
        ASSERT_TRUE(WaitSession(strEnds, &ends, [](const HostSession&) { return true; }));
        ASSERT_TRUE(device.Send(Frame(6, "")));
        ASSERT_TRUE(WaitSession(strEnds, &ends, [](const HostSession& s) { return s.iEnds == 1; }));
        EXPECT_EQ(ends.dwLastError, (DWORD)NET_LUM_NOERROR);
        EXPECT_EQ(ends.iExceptions, 0);
        m_host.StopAll();
    }
}

TEST_F(SessionRecords, ASessionIdOf128BytesReachesSingleAndGeneralListenersWhole)
{
    const KindRow aRows[] = {{"live", ListenKind::Live}, {"general", ListenKind::General}};
    for (const KindRow& row : aRows) {
        SCOPED_TRACE(row.szName);
        // the general listener's application picks the way from the "live" prefix
        std::string strId = std::string("live-") + row.szName + "-";
        strId.append(128 - strId.size(), '7');
        ASSERT_EQ(strId.size(), 128u);
        CRawDevice device(PortOf(row.listen));
        ASSERT_TRUE(device.Send(Frame(1, strId)));
        HostSession s;
        ASSERT_TRUE(WaitSession(strId, &s, [](const HostSession&) { return true; }))
            << "no session got the whole ID; new-link calls " << m_host.NewLinkCalls();
        EXPECT_EQ(s.strSessionId.size(), 128u);
    }
}

} // namespace
