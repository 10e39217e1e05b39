// How the stream server's bases reach the control object and its managers: only through the object the
// module registers. This test links CoreSMS and the layers below it only, so here nothing is
// registered until the test registers a control object of its own.
#include "CoreSMSGlobalCtrl.h"
#include "CoreSMSServer.h"
#include "CoreSessionManager.h"

#include "ComInterfaceCoreBase.h"

#include <gtest/gtest.h>

namespace {

/* A listener table with no listener kind of its own. */
class CTestServerManager : public NETTirel::CCoreSMSServerManager {
public:
    explicit CTestServerManager(DWORD dwTotalNum) : CCoreSMSServerManager(dwTotalNum) {}
    Marlo::CMemberBase* NewMemoryObject(UINT64) override { return nullptr; }
};

class CCtrlWithoutLogFile : public NETTirel::CCoreSMSGlobalCtrl {
public:
    BOOL IsUseLogConfigFile() override { return FALSE; }
};

/* A control object that makes its managers without a start, and counts how often it is asked. */
class CTestCtrl : public CCtrlWithoutLogFile {
public:
    ~CTestCtrl() override
    {
        delete m_pSessionManager.exchange(nullptr);
        delete m_pServerManager.exchange(nullptr);
    }
    BOOL CreateServerManager() override
    {
        ++m_iServerMade;
        m_pServerManager.store(new CTestServerManager(4));
        return TRUE;
    }
    BOOL CreateSessionManager() override
    {
        ++m_iSessionMade;
        m_pSessionManager.store(new NETTirel::CCoreSessionManager(16));
        return TRUE;
    }

    int m_iServerMade = 0;
    int m_iSessionMade = 0;
};

/* One whose managers cannot be made. */
class CFailingCtrl : public CCtrlWithoutLogFile {
public:
    BOOL CreateServerManager() override { return FALSE; }
    BOOL CreateSessionManager() override { return FALSE; }
};

class CoreSMSRegistration : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

TEST_F(CoreSMSRegistration, NothingIsReachedBeforeARegistration)
{
    EXPECT_EQ(GetSMSCoreGlobalCtrl(), nullptr);
    EXPECT_EQ(GetSMSServerManager(), nullptr);
    EXPECT_EQ(GetSMSSessionManager(), nullptr);
}

TEST_F(CoreSMSRegistration, TheRegisteredObjectMakesTheManagersOnceOnFirstUse)
{
    CTestCtrl ctrl;
    NETTirel::CCoreSMSGlobalCtrl::RegisterInstance(&ctrl);
    EXPECT_EQ(GetSMSCoreGlobalCtrl(), &ctrl);

    NETTirel::CCoreSMSServerManager* pServers = GetSMSServerManager();
    ASSERT_NE(pServers, nullptr);
    EXPECT_EQ(pServers->GetTotalNum(), 4u);
    NETTirel::CCoreSessionManager* pSessions = GetSMSSessionManager();
    ASSERT_NE(pSessions, nullptr);
    EXPECT_EQ(pSessions->GetTotalNum(), 16u);
    EXPECT_EQ(GetSMSServerManager(), pServers);
    EXPECT_EQ(GetSMSSessionManager(), pSessions);
    EXPECT_EQ(ctrl.m_iServerMade, 1);
    EXPECT_EQ(ctrl.m_iSessionMade, 1);

    // the session manager reached this way is the working one
    EXPECT_EQ(pSessions->Create(0, nullptr), -1);
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)NET_LUM_PARAM_ERROR);
    EXPECT_EQ(pSessions->StopByServerHandle(2), 0);

    NETTirel::CCoreSMSGlobalCtrl::UnregisterInstance(&ctrl);
    EXPECT_EQ(GetSMSCoreGlobalCtrl(), nullptr);
    EXPECT_EQ(GetSMSServerManager(), nullptr);
    EXPECT_EQ(GetSMSSessionManager(), nullptr);
}

TEST_F(CoreSMSRegistration, OnlyTheRegisteredObjectCanWithdrawItself)
{
    CTestCtrl first;
    CTestCtrl second;
    NETTirel::CCoreSMSGlobalCtrl::RegisterInstance(&first);
    NETTirel::CCoreSMSGlobalCtrl::UnregisterInstance(&second);
    EXPECT_EQ(GetSMSCoreGlobalCtrl(), &first);
    NETTirel::CCoreSMSGlobalCtrl::RegisterInstance(&second);
    EXPECT_EQ(GetSMSCoreGlobalCtrl(), &second);
    NETTirel::CCoreSMSGlobalCtrl::UnregisterInstance(&first);
    EXPECT_EQ(GetSMSCoreGlobalCtrl(), &second);
    NETTirel::CCoreSMSGlobalCtrl::UnregisterInstance(&second);
    EXPECT_EQ(GetSMSCoreGlobalCtrl(), nullptr);
}

TEST_F(CoreSMSRegistration, ManagersThatCannotBeMadeAreNull)
{
    CFailingCtrl ctrl;
    NETTirel::CCoreSMSGlobalCtrl::RegisterInstance(&ctrl);
    EXPECT_EQ(GetSMSServerManager(), nullptr);
    EXPECT_EQ(GetSMSSessionManager(), nullptr);
    NETTirel::CCoreSMSGlobalCtrl::UnregisterInstance(&ctrl);
}

} // namespace
