// The TLS listen server: which new-connection events it takes, and what becomes of a connection whose
// TLS handshake fails (a plain TCP device on a TLS port).
#include "SessionTestSupport.h"

#include "ZEPASMSServerManager.h"
#include "ZEPASMSTlsServer.h"
#include "ZEPASMSTlsSession.h"

namespace {

using namespace sms_test;

class ZEPASMSTlsServer : public SessionTest {
protected:
    LONG ListenTls(WORD* pwPort)
    {
        *pwPort = FreePort();
        ZEPA_SMS_LISTEN_PARAM struParam = ListenRecord(*pwPort, &m_App);
        struParam.byLinkEncrypt = ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS;
        return ZEPA_SMS_StartListen(&struParam);
    }
    NETTirel::CCoreSMSServer* Server(LONG iListen)
    {
        NETTirel::CCoreSMSServerManager* pManager = GetSMSServerManager();
        if (pManager == nullptr || !pManager->LockMember(iListen)) {
            return nullptr;
        }
        NETTirel::CCoreSMSServer* pServer = dynamic_cast<NETTirel::CZEPASMSTlsServer*>(pManager->GetMember(iListen));
        pManager->UnlockMember(iListen);
        return pServer;
    }
    CApplication m_App;
};

TEST_F(ZEPASMSTlsServer, OnlyNewLinkEventsAreTakenWhateverTheirLinkKind)
{
    WORD wPort = 0;
    LONG iListen = ListenTls(&wPort);
    ASSERT_GE(iListen, 0);
    NETTirel::CCoreSMSServer* pServer = Server(iListen);
    ASSERT_NE(pServer, nullptr);
    const std::string strPrefix = "[" + std::to_string(iListen) + "]CZEPASMSTlsServer::RecvDataCallback, ";

    INTER_R_LINK_DATA struEvent;
    memset(&struEvent, 0, sizeof(struEvent));
    struEvent.dwMsgType = ENUM_R_LINK_STATUS_DATA;
    struEvent.sockAccept = -1;
    EXPECT_EQ(NETTirel::CCoreSMSServer::ServerDataCallBack(pServer, &struEvent), 0);
    EXPECT_TRUE(m_Log.WaitFor(strPrefix + "Invalid enumLinkType[0]"));

    GetSMSServerManager()->SetServerStatus(iListen, SMS_SERVER_STATUS_STOPPING);
    struEvent.dwMsgType = ENUM_R_LINK_STATUS_NEW;
    EXPECT_EQ(NETTirel::CCoreSMSServer::ServerDataCallBack(pServer, &struEvent), 0);
    EXPECT_TRUE(m_Log.WaitFor(strPrefix + "Server is Stopping or Stopped"));
    GetSMSServerManager()->SetServerStatus(iListen, SMS_SERVER_STATUS_RUNNING);
    EXPECT_EQ(SessionCount(), 0u);

    // a new link of another kind is not refused for its kind: it becomes a TLS session, whose
    // handshake with a peer that speaks no TLS fails and takes the session away again
    int aiPair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair), 0);
    const Bytes notTls = ZepaSessionId("no-tls-here");
    ASSERT_EQ(send(aiPair[1], notTls.data(), notTls.size(), MSG_NOSIGNAL), (ssize_t)notTls.size());
    struEvent.enumLinkType = 22;
    struEvent.sockAccept = aiPair[0];
    EXPECT_EQ(NETTirel::CCoreSMSServer::ServerDataCallBack(pServer, &struEvent), 1);
    EXPECT_EQ(m_Log.Matching(strPrefix + "Invalid enumLinkType[22]").size(), 0u);
    EXPECT_TRUE(m_Log.WaitFor("CZEPASMSTlsSession::Start, Handshake Failed"));
    EXPECT_TRUE(WaitUntil([] { return SessionCount() == 0; }, 5000));
    // the session closed the socket it was handed: the peer sees the end (a reset, as the bytes
    // it sent were not all read)
    pollfd pfd{aiPair[1], POLLIN, 0};
    char abyBuf[512];
    ssize_t n = 1;
    for (int i = 0; i < 100 && n > 0; ++i) {
        n = poll(&pfd, 1, 50) > 0 ? recv(aiPair[1], abyBuf, sizeof(abyBuf), MSG_DONTWAIT) : 1;
    }
    EXPECT_LE(n, 0);
    close(aiPair[1]);
    EXPECT_EQ(m_App.NewLinks().size(), 0u);
}

TEST_F(ZEPASMSTlsServer, APlainTcpDeviceGetsNoCallbackAndIsClosed)
{
    WORD wPort = 0;
    LONG iListen = ListenTls(&wPort);
    ASSERT_GE(iListen, 0);
    CDevice device(wPort);
    ASSERT_TRUE(device.Connected());
    ASSERT_TRUE(device.Send(ZepaSessionId("plain-on-tls")));
    EXPECT_GE(device.WaitClosed(8000), 0);
    EXPECT_TRUE(WaitUntil([] { return SessionCount() == 0; }, 5000));
    EXPECT_EQ(GetSMSSessionManager()->GetPreSessionCount(), 0u);
    EXPECT_EQ(m_App.NewLinks().size(), 0u);
    EXPECT_EQ(Stats().iMade.load(), 0);
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

TEST_F(ZEPASMSTlsServer, ASessionTypeNineteenOutsideATlsListenerIsRefused)
{
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    ASSERT_NE(pManager, nullptr);
    INTER_SMS_SESSION_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.hSocket = -1;
    EXPECT_EQ(pManager->Create(INTER_SMS_SESSION_TYPE_TLS, &struParam), -1);
    EXPECT_TRUE(m_Log.WaitFor("CZEPASMSTlsSession::Start, No TLS listen server"));
    EXPECT_EQ(SessionCount(), 0u);
}

} // namespace
