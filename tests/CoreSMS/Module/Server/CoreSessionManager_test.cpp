// The session manager's refusals: the session types, packets for missing sessions, listeners without
// sessions, and destroys handed to its pool.
#include "SessionTestSupport.h"

namespace {

using namespace sms_test;

class CoreSessionManager : public SessionTest {};

TEST_F(CoreSessionManager, TcpTlsAndKdwSessionsAreMadeAndOtherTypesRefused)
{
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    ASSERT_NE(pManager, nullptr);
    INTER_SMS_SESSION_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    // Zero would be a valid descriptor, so "no socket" has to be written as -1.
    struParam.hSocket = -1;
    // a KDW session needs no socket: it starts from the listener's record
    for (DWORD dwType : {22u, 25u}) {
        SCOPED_TRACE(dwType);
        int iHandle = pManager->Create(dwType, &struParam);
        EXPECT_GE(iHandle, 0);
        EXPECT_TRUE(pManager->Destroy(iHandle));
    }
    // a TLS session is made, but starts only for a TLS listen server
    EXPECT_EQ(pManager->Create(INTER_SMS_SESSION_TYPE_TLS, &struParam), -1);
    // Create returns -1 for every refusal in this test, so the log line is what tells which step
    // refused.
    EXPECT_TRUE(m_Log.WaitFor("CZEPASMSTlsSession::Start, No TLS listen server"));
    EXPECT_TRUE(m_Log.WaitFor("CCoreSessionManager::Create, AllocIndex Failed, dwSessionType[19]"));
    for (DWORD dwType : {7u}) {
        SCOPED_TRACE(dwType);
        EXPECT_EQ(pManager->Create(dwType, &struParam), -1);
        EXPECT_TRUE(m_Log.WaitFor("CZEPASessionManager::NewMemoryObject, Invalid dwSessionType[" +
                                  std::to_string(dwType) + "]"));
    }
    // Type 0 exists, so the null parameter is the only ground for this refusal; this path sets the
    // last error too.
    EXPECT_EQ(pManager->Create(0, nullptr), -1);
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
    EXPECT_TRUE(m_Log.WaitFor("CCoreSessionManager::Create, NULL == pParam"));
    // a TCP session over no socket fails its start and frees its slot
    EXPECT_EQ(pManager->Create(0, &struParam), -1);
    EXPECT_TRUE(m_Log.WaitFor("CCoreSessionManager::Create, AllocIndex Failed, dwSessionType[0]"));
    // Two sessions were destroyed and the other calls failed, so a count above zero would mean
    // that a failed Create kept its slot.
    EXPECT_EQ(pManager->GetCurrNum(), 0u);
}

TEST_F(CoreSessionManager, PacketsForMissingSessionsAndListenersWithoutSessions)
{
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    ASSERT_NE(pManager, nullptr);
    int iPacket = 0;
    EXPECT_EQ(pManager->ProcessStream(-1, &iPacket), 0);
    EXPECT_TRUE(m_Log.WaitFor("CZEPAPreviewSessionManager::ProcessStream, Invalid param, handle[-1]"));
    EXPECT_EQ(pManager->ProcessStream(3, nullptr), 0);
    // A bad handle or a null packet gives 0, while a well-formed call for a handle without a
    // session gives -1.
    EXPECT_EQ(pManager->ProcessStream(3, &iPacket), -1);
    EXPECT_TRUE(m_Log.WaitFor("CCoreSessionManager::ProcessStream, ReadLockMember Failed, handle[3]"));
    EXPECT_EQ(pManager->StopByServerHandle(7), 0);

    // a TCP session takes no KDW packets
    CApplication app;
    LONG iListen = -1;
    std::unique_ptr<CDevice> pDev;
    ASSERT_TRUE(ListenWithDevice(app, ZepaSessionId("tcp"), &iListen, &pDev));
    LONG iHandle = app.NewLinks()[0].iHandle;
    EXPECT_EQ(pManager->ProcessStream(iHandle, &iPacket), -1);
    EXPECT_EQ(pManager->StopByServerHandle(iListen + 1), 0) << "sessions of other listeners stay";
    EXPECT_EQ(SessionCount(), 1u);
    // The result follows the sessions stopped: 0 for the neighbouring handle, 1 for this one. The
    // count is read at once, without the wait that DestroyAsync needs.
    EXPECT_EQ(pManager->StopByServerHandle(iListen), 1);
    EXPECT_EQ(SessionCount(), 0u);
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

TEST_F(CoreSessionManager, ARepeatedDestroyOfOneSessionDoesNoHarm)
{
    CApplication app;
    LONG iListen = -1;
    std::unique_ptr<CDevice> pDev;
    ASSERT_TRUE(ListenWithDevice(app, ZepaSessionId("twice"), &iListen, &pDev));
    CDevice& dev = *pDev;
    LONG iHandle = app.NewLinks()[0].iHandle;
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    DWORD dwGeneration = SMS_CurrentGeneration();
    // One session, three requests with the same generation: each call returns TRUE, but the made
    // and deleted counts below must still match, so the session may be deleted only once.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(pManager->DestroyAsync(iHandle, dwGeneration));
    }
    // DestroyAsync only hands the work to the pool, so the end of the session has to be waited
    // for.
    EXPECT_TRUE(WaitUntil([] { return SessionCount() == 0; }));
    EXPECT_NE(dev.WaitClosed(), -1);
    EXPECT_EQ(Stats().iDeleted.load(), Stats().iMade.load());
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

} // namespace
