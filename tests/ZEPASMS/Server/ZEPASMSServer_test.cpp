// The server manager's choice of listen server, the TCP listen server's start and its handling of the
// server link's new-connection events.
#include "SessionTestSupport.h"

#include "ZEPASMSKdwServer.h"
#include "ZEPASMSServerManager.h"
#include "ZEPASMSTcpServer.h"
#include "ZEPASMSTlsServer.h"

namespace {

using namespace sms_test;

// Shared fixture for the three tests below. gtest builds a new one for each test, so the
// application object that receives callbacks starts empty every time.
class ZEPASMSServer : public SessionTest {
protected:
    // Builds a start record for a loopback server. The defaults of 0 for link mode and encryption
    // describe the plain TCP case, so a test only names the values it wants to vary.
    INTER_SMS_SERVER_PARAM ServerParam(WORD wPort, BYTE byLinkMode = 0, BYTE byLinkEncrypt = 0)
    {
        INTER_SMS_SERVER_PARAM struParam;
        // Clearing the whole record first means that any field not set below reaches the server as
        // zero rather than as stack garbage.
        memset(&struParam, 0, sizeof(struParam));
        strcpy(struParam.szIP, "127.0.0.1");
        struParam.wPort = wPort;
        struParam.byLinkMode = byLinkMode;
        struParam.byLinkEncrypt = byLinkEncrypt;
        struParam.bMulti = TRUE;
        struParam.fnNewLinkCB = reinterpret_cast<void*>(&CApplication::OnNewLink);
        // The record carries only the address of the fixture's application object, so that object
        // must outlive any server started with it.
        struParam.pUser = &m_App;
        return struParam;
    }
    CApplication m_App;
};

// Walks a table of mode and encryption pairs, creating a server for each one and using its dynamic
// type to tell which class the manager chose.
TEST_F(ZEPASMSServer, TheManagerPicksTheListenServerFromLinkModeAndLinkEncryption)
{
    NETTirel::CCoreSMSServerManager* pManager = GetSMSServerManager();
    ASSERT_NE(pManager, nullptr);
    enum Made { NONE, TCP, TLS, KDW };
    struct Case {
        BYTE byLinkMode;
        BYTE byLinkEncrypt;
        Made made;
    };
    // Encryption counts only together with the mode: 0 with 1 gives TLS, but 8 with 1 gives
    // nothing. Rows marked NONE must fail in Create.
    const Case aCases[] = {{0, 0, TCP},  {0, 1, TLS},  {0, 2, NONE}, {8, 0, KDW},
                           {8, 1, NONE}, {8, 2, NONE}, {1, 0, NONE}, {1, 1, NONE}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(testing::Message() << "mode " << (int)c.byLinkMode << " encrypt " << (int)c.byLinkEncrypt);
        INTER_SMS_SERVER_PARAM struParam = ServerParam(FreePort(), c.byLinkMode, c.byLinkEncrypt);
        int iHandle = pManager->Create(c.byLinkMode, &struParam);
        EXPECT_EQ(iHandle >= 0, c.made != NONE);
        if (iHandle < 0) {
            EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
            continue;
        }
        // The member is looked up and inspected only between lock and unlock, and the pointer is
        // not used after that.
        ASSERT_TRUE(pManager->LockMember(iHandle));
        Marlo::CMemberBase* pMember = pManager->GetMember(iHandle);
        if (c.made == KDW) {
            EXPECT_NE(dynamic_cast<NETTirel::CZEPASMSKdwServer*>(pMember), nullptr);
        } else {
            // The TLS server also passes as a TCP server, so this check holds for both kinds. The
            // second cast separates them: for mode 0 it must be null with encryption 0 and
            // non-null with 1.
            EXPECT_NE(dynamic_cast<NETTirel::CZEPASMSTcpServer*>(pMember), nullptr);
            EXPECT_EQ(dynamic_cast<NETTirel::CZEPASMSTlsServer*>(pMember) != nullptr, c.made == TLS);
        }
        pManager->UnlockMember(iHandle);
        EXPECT_TRUE(pManager->IsServerRunning(iHandle));
        EXPECT_TRUE(pManager->Destroy(iHandle));
        EXPECT_FALSE(pManager->IsServerRunning(iHandle));
    }
    EXPECT_EQ(pManager->Create(0, nullptr), -1);
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
    EXPECT_TRUE(m_Log.WaitFor("CZEPASMSServerManager::Create, pParam is NULL, iServerType[0]"));
    // Each server made in the loop has been destroyed by now, so handle 5 names no live server and
    // Destroy must report failure.
    EXPECT_FALSE(pManager->Destroy(5));
    EXPECT_TRUE(m_Log.WaitFor("CZEPASMSServerManager::Destroy, FreeIndex Failed, iHandle[5]"));
}

TEST_F(ZEPASMSServer, ATcpListenServerRefusesBadStartRecordsAndReportsTheServerLinksError)
{
    // Built directly instead of through the manager, so the test calls Start itself and has to
    // delete the object.
    NETTirel::CZEPASMSTcpServer* pServer = new (-1) NETTirel::CZEPASMSTcpServer();
    ASSERT_NE(pServer, nullptr);
    EXPECT_FALSE(pServer->Start(0));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
    EXPECT_TRUE(m_Log.WaitFor("CZEPASMSTcpServer::Start, pParams == NULL"));
    INTER_SMS_SERVER_PARAM struKdw = ServerParam(FreePort(), ENUM_ZEPA_SMS_LINK_MODE_KDW);
    // Start takes its record as an integer holding the address, which is why 0 above plays the
    // part of a null pointer.
    EXPECT_FALSE(pServer->Start((UINT64)(uintptr_t)&struKdw));
    EXPECT_TRUE(m_Log.WaitFor("CZEPASMSTcpServer::Start, Invalid byLinkMode[8]"));
    delete pServer;

    // a port another socket holds: the server link's bind error stays the last error
    int iHolder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(iHolder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(iHolder, 1), 0);
    // The bind above asked for port 0, which lets the system choose a free one. The chosen number
    // is known only after getsockname, and the holder stays open until the listen attempt has
    // failed on it.
    socklen_t len = sizeof(addr);
    getsockname(iHolder, reinterpret_cast<sockaddr*>(&addr), &len);
    ZEPA_SMS_LISTEN_PARAM struListen = ListenRecord(ntohs(addr.sin_port), &m_App);
    EXPECT_EQ(ZEPA_SMS_StartListen(&struListen), -1);
    EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_BIND_SOCKET_ERROR);
    EXPECT_TRUE(m_Log.WaitFor("CZEPASMSTcpServer::StartServer, CoreBase_CreateServerLink Failed, error[72]"));
    close(iHolder);
    EXPECT_EQ(GetSMSServerManager()->GetCurrNum(), 0u) << "the slot is free again";
}

TEST_F(ZEPASMSServer, NewConnectionEventsMakeSessionsOnlyForARunningListener)
{
    WORD wPort = 0;
    LONG iListen = Listen(m_App, &wPort);
    ASSERT_GE(iListen, 0);
    NETTirel::CCoreSMSServerManager* pManager = GetSMSServerManager();
    ASSERT_TRUE(pManager->LockMember(iListen));
    // This pointer is used long after the unlock, so the listener must not be stopped before the
    // last direct callback call.
    NETTirel::CCoreSMSServer* pServer = dynamic_cast<NETTirel::CCoreSMSServer*>(pManager->GetMember(iListen));
    pManager->UnlockMember(iListen);
    ASSERT_NE(pServer, nullptr);

    struct Case {
        const char* szName;
        DWORD dwMsgType;
        DWORD dwLinkType;
        DWORD dwStatus;
        const char* szLine;
    };
    // Each row breaks one condition. The first has the wrong message type, though the log line
    // quotes the link type, hence the 0. The last passes the type and status checks and fails only
    // when a session is created on socket -1.
    const Case aCases[] = {
        {"data event", ENUM_R_LINK_STATUS_DATA, 0, SMS_SERVER_STATUS_RUNNING,
         "RecvDataCallback, Invalid enumLinkType[0]"},
        {"KDW event", ENUM_R_LINK_STATUS_NEW, 22, SMS_SERVER_STATUS_RUNNING,
         "RecvDataCallback, Invalid enumLinkType[22]"},
        {"stopping listener", ENUM_R_LINK_STATUS_NEW, 0, SMS_SERVER_STATUS_STOPPING,
         "RecvDataCallback, Server is Stopping or Stopped"},
        {"bad socket", ENUM_R_LINK_STATUS_NEW, 0, SMS_SERVER_STATUS_RUNNING,
         "RecvDataCallback, Create Failed, socket[-1], byLinkEncrypt[0]"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        INTER_R_LINK_DATA struEvent;
        memset(&struEvent, 0, sizeof(struEvent));
        struEvent.dwMsgType = c.dwMsgType;
        struEvent.enumLinkType = c.dwLinkType;
        struEvent.sockAccept = -1;
        pManager->SetServerStatus(iListen, c.dwStatus);
        // 0: the server link keeps the socket and closes it
        EXPECT_EQ(NETTirel::CCoreSMSServer::ServerDataCallBack(pServer, &struEvent), 0);
        // Put back at once, so that the next row and the real device at the end meet a running
        // listener.
        pManager->SetServerStatus(iListen, SMS_SERVER_STATUS_RUNNING);
        EXPECT_TRUE(m_Log.WaitFor(std::string("[") + std::to_string(iListen) + "]CZEPASMSTcpServer::" + c.szLine));
        EXPECT_EQ(SessionCount(), 0u);
    }
    // A missing event and a missing server are both answered with 0, the same result as a refused
    // connection.
    EXPECT_EQ(pServer->RecvDataCallback(nullptr), 0);
    EXPECT_EQ(NETTirel::CCoreSMSServer::ServerDataCallBack(nullptr, nullptr), 0);
    // a real device still gets its session
    CDevice dev(wPort);
    ASSERT_TRUE(dev.Send(ZepaSessionId("after")));
    EXPECT_TRUE(m_App.WaitNewLinks(1));
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

} // namespace
