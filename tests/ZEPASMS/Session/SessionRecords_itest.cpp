// What the records a host gets carry about the device: the session ID whole on every listener kind,
// and in the end and exception records the code of their own event, not one an earlier event left on
// the thread that delivers them.
#include "EndToEndHost.h"
#include "PlainDevice.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <poll.h>

using namespace e2e;
using zepa_test::WaitUntil;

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
        return WaitUntil([&] { return m_host.Find(strId, *pOut) && fnDone(*pOut); }, 10000);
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
            CPlainDevice device(PortOf(row.listen));
            ASSERT_TRUE(device.Send(Frame(1, strBroken)));
            ASSERT_TRUE(WaitSession(strBroken, &broken, [](const HostSession&) { return true; }));
            device.Close();
        }
        ASSERT_TRUE(WaitSession(strBroken, &broken, [](const HostSession& s) { return s.iExceptions == 1; }));
        EXPECT_NE(broken.dwLastError, (DWORD)NET_LUM_NOERROR);
        EXPECT_EQ(broken.iEnds, 0);

        // a device that ends its stream on the same worker: the end is no failure
        const std::string strEnds = std::string(row.listen == ListenKind::General ? "live" : row.szName) + "-ends";
        CPlainDevice device(PortOf(row.listen));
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
        CPlainDevice device(PortOf(row.listen));
        ASSERT_TRUE(device.Send(Frame(1, strId)));
        HostSession s;
        ASSERT_TRUE(WaitSession(strId, &s, [](const HostSession&) { return true; }))
            << "no session got the whole ID; new-link calls " << m_host.NewLinkCalls();
        EXPECT_EQ(s.strSessionId.size(), 128u);
    }
}

} // namespace
