// ZEPA devices over KDW over DTLS, end to end through the exports: a live listener with link mode 8 and
// link encryption 1 serves simulated devices that speak DTLS 1.2 (the server's chain checked against
// the test CA); the media arrive byte-identical and in order, two devices streaming at once are two
// sessions, and a stopped session lets its device's DTLS session and route go.
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreSMSServer.h"
#include "CoreSessionManager.h"
#include "DependLibLoader.h"
#include "DevSimDtls.h"
#include "KdwTestSupport.h"
#include "ServerLinkKDWDTLS.h"
#include "ServerLinkMgr.h"
#include "TlsTestUtil.h"
#include "ZEPASMSKdwServer.h"

#include <gtest/gtest.h>

using namespace kdw_test;

namespace {

// The path is copied into a zeroed 260-byte field, so at most 259 characters and a terminator
// reach the SDK, and no stack garbage follows them.
bool SetPath(DWORD dwType, const std::string& strPath)
{
    char szField[260] = {0};
    snprintf(szField, sizeof(szField), "%s", strPath.c_str());
    return ZEPA_SMS_SetSDKInitCfg(dwType, szField) != FALSE;
}

/* The files of the whole run: the DTLS context is the process's and keeps the CA it loaded first. */
tls_test::CertDir& Certs()
{
    // Built at the first call and kept until the process exits, so each test hands out the same CA
    // file. A fresh directory per test would give devices a CA that the context loaded earlier
    // does not know.
    static tls_test::CertDir s_certs;
    return s_certs;
}

class KdwDtlsEndToEnd : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but gtest still runs TearDown, so the members must
    // hold values TearDown can cope with from the start.
    void SetUp() override
    {
        ASSERT_TRUE(Certs().Ok());
        m_dwOldCycle = NETTirel::CCoreSessionManager::GetTimerCycle();
        // The cycle is a static setting that outlives the test, so the old value is saved first
        // and put back in TearDown.
        NETTirel::CCoreSessionManager::SetTimerCycle(200);
        ASSERT_TRUE(ZEPA_SMS_Init());
        ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_KDW, KDWOS_PATH));
        ASSERT_TRUE(SetPath(CORE_SMS_INIT_CFG_CERTIFICATE_PATH, Certs().Path("server.pem")));
        ASSERT_TRUE(SetPath(CORE_SMS_INIT_CFG_PRIVATE_KEY_PATH, Certs().Path("server.key")));
        ASSERT_TRUE(SetPath(CORE_SMS_INIT_CFG_CA_CERTIFICATE_PATH, Certs().Path("ca.pem")));
        m_wPort = FreeUdpPort();
        ZEPA_SMS_LISTEN_PARAM struParam;
        memset(&struParam, 0, sizeof(struParam));
        // The struct was zeroed and one byte is held back, so the address stays terminated
        // whatever its length.
        strncpy(struParam.szIP, "127.0.0.1", sizeof(struParam.szIP) - 1);
        struParam.wPort = m_wPort;
        struParam.byLinkMode = ENUM_ZEPA_SMS_LINK_MODE_KDW;
        // The KDW link mode together with this encryption value is what makes the listener use the
        // DTLS link that Link() looks for.
        struParam.byLinkEncrypt = ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS;
        struParam.fnNewLinkCB = &CKdwHost::OnNewLink;
        // The callback gets the host through this pointer. It is a fixture member, so it lives
        // until after TearDown has stopped the listener.
        struParam.pUser = &m_Host;
        m_iListen = ZEPA_SMS_StartListenLiveStreaming(&struParam);
        ASSERT_GE(m_iListen, 0) << ZEPA_SMS_GetLastError();
        DevSim::TlsOptions options;
        options.caFile = Certs().Path("ca.pem");
        std::string error;
        m_dtls = DevSim::MakeDtlsTransport(options, error);
        ASSERT_TRUE(m_dtls) << error;
    }
    void TearDown() override
    {
        // A listen handle is 0 or more. The initial -1 means SetUp never got as far as a listener,
        // and there is nothing to stop before the SDK is shut down.
        if (m_iListen >= 0) {
            EXPECT_TRUE(ZEPA_SMS_StopListenLiveStreaming(m_iListen));
        }
        ZEPA_SMS_Fini();
        NETTirel::CCoreSessionManager::SetTimerCycle(m_dwOldCycle);
    }
    DevSim::UdpDeviceConfig Device(uint16_t wPort, uint64_t qwFrames = 40)
    {
        DevSim::UdpDeviceConfig cfg;
        cfg.wPort = wPort;
        cfg.qwFrameCount = qwFrames;
        cfg.dwFrameSize = 4096;
        // Each device config carries the same DTLS factory; without it the device would have no
        // DTLS transport set.
        cfg.transport = m_dtls;
        return cfg;
    }
    // Counts the records the host has marked as ended and waits until there are at least nSessions
    // of them. The device's own run can finish before the application has received everything, so
    // tests call this before they compare totals.
    bool WaitEnded(size_t nSessions)
    {
        return m_Host.WaitFor(
            [&](const std::map<LONG, HostSession>& m) {
                size_t n = 0;
                for (const auto& kv : m) {
                    n += kv.second.bEnded ? 1 : 0;
                }
                return n >= nSessions;
            },
            20000);
    }
    /* The listener's DTLS link (the test knows it exists). */
    Marlo::CServerLinkKDWDTLS* Link()
    {
        Marlo::CServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetServerLinkMgr();
        if (pMgr == nullptr) {
            return nullptr;
        }
        for (int i = 0; i < 64; ++i) {
            // The cast gives null for an empty slot or another kind of link, so the scan passes
            // over both and returns the first DTLS link in slots 0 to 63. The pointer is not
            // locked or owned here: use it only while the listener runs.
            Marlo::CServerLinkKDWDTLS* p = dynamic_cast<Marlo::CServerLinkKDWDTLS*>(pMgr->GetMember(i));
            if (p != nullptr) {
                return p;
            }
        }
        return nullptr;
    }

    CKdwHost m_Host;
    uint16_t m_wPort = 0;
    LONG m_iListen = -1;
    DWORD m_dwOldCycle = 0;
    DevSim::DatagramTransportFactory m_dtls;
};

TEST_F(KdwDtlsEndToEnd, ADeviceOverDtlsStreamsByteIdentical)
{
    DevSim::UdpDevice dev(Device(m_wPort));
    ASSERT_TRUE(dev.Open()) << dev.GetReport().error;
    DevSim::UdpReport rep = dev.Run();
    ASSERT_TRUE(rep.bOpened) << rep.error;
    ASSERT_TRUE(rep.bCompleted) << rep.error;
    ASSERT_TRUE(WaitEnded(1)) << "the end of the stream";
    // Taking begin() is valid because the wait above proved that at least one record exists.
    HostSession s = m_Host.Sessions().begin()->second;
    EXPECT_EQ("devsim-udp", s.strSessionID);
    EXPECT_EQ(dev.LocalPort(), s.wPort);
    EXPECT_EQ(rep.qwPayloadBytes, s.qwBytes);
    EXPECT_EQ(rep.qwPayloadDigest, s.digest.Value());
    EXPECT_EQ(rep.qwFrames, s.qwDataCalls) << "one delivery per frame";
    EXPECT_EQ(3u, rep.qwSdpReplies) << "the server's datagrams come back through DTLS";
    Marlo::CServerLinkKDWDTLS* pLink = Link();
    ASSERT_NE(nullptr, pLink);
    EXPECT_EQ(1u, pLink->GetSessionsMade());
    // A DTLS 1.2 server answers a hello without a cookie with a HelloVerifyRequest. A client may
    // repeat its hello, so the count has a lower bound only.
    EXPECT_GE(pLink->GetHelloVerifyCount(), 1u);
}

TEST_F(KdwDtlsEndToEnd, TwoDevicesAtOnceAreTwoSessions)
{
    // Sized before the threads start, so each thread writes its own element and no lock or
    // reallocation gets in the way.
    std::vector<DevSim::UdpReport> reports(2);
    std::vector<uint16_t> ports(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is taken by reference and outlives the joins.
        threads.emplace_back([&, i] {
            DevSim::UdpDeviceConfig cfg = Device(m_wPort, 100);
            cfg.sessionId = "dtls-" + std::to_string(i);
            // Seeds 10 and 11 give the two devices different media, so a mix-up between the
            // sessions shows in the digests.
            cfg.qwSeed = 10 + (uint64_t)i;
            DevSim::UdpDevice dev(cfg);
            if (dev.Open()) {
                reports[(size_t)i] = dev.Run();
            } else {
                reports[(size_t)i] = dev.GetReport();
            }
        });
    }
    // Both threads are joined before the first ASSERT, since an early return with a joinable
    // thread would terminate the process.
    for (std::thread& t : threads) {
        t.join();
    }
    for (const DevSim::UdpReport& r : reports) {
        ASSERT_TRUE(r.bCompleted) << r.error;
    }
    ASSERT_TRUE(WaitEnded(2));
    auto m = m_Host.Sessions();
    ASSERT_EQ(2u, m.size());
    for (const auto& kv : m) {
        // The map is ordered by session handle, not by device, so the id picks the report. An
        // unexpected id falls to index 1 and fails the next check.
        int i = kv.second.strSessionID == "dtls-0" ? 0 : 1;
        EXPECT_EQ("dtls-" + std::to_string(i), kv.second.strSessionID);
        EXPECT_EQ(reports[(size_t)i].qwPayloadDigest, kv.second.digest.Value()) << kv.second.strSessionID;
        EXPECT_EQ(reports[(size_t)i].qwFrames, kv.second.qwDataCalls);
    }
}

TEST_F(KdwDtlsEndToEnd, AStoppedSessionLetsItsDeviceGo)
{
    DevSim::UdpDeviceConfig cfg = Device(m_wPort, 4);
    // Without an end of stream the session is still open after Run, which leaves something for the
    // test to stop.
    cfg.bSendEnd = false;
    DevSim::UdpDevice dev(cfg);
    ASSERT_TRUE(dev.Open()) << dev.GetReport().error;
    ASSERT_TRUE(dev.Run().bOpened);
    Marlo::CServerLinkKDWDTLS* pLink = Link();
    ASSERT_NE(nullptr, pLink);
    // One peer before the stop is what gives the 0 after it a meaning.
    EXPECT_EQ(1, pLink->GetPeerCount());
    auto m = m_Host.Sessions();
    ASSERT_EQ(1u, m.size());
    EXPECT_TRUE(ZEPA_SMS_StopLiveStreaming(m.begin()->first));
    // Read straight after the stop with no waiting, so the peer must be gone by the time the stop
    // call returns.
    EXPECT_EQ(0, pLink->GetPeerCount()) << "its DTLS session went with it";
}

} // namespace
