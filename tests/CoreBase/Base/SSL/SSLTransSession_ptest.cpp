/* The session slots of the TLS object over a loopback TCP pair, a client object against a server
 * object (certificates made with openssl): the staging buffer, reads that find nothing, the peer's
 * close, memory-BIO records split across calls, a fatal alert, a handshake time-out, and a second
 * server object with its own certificate files. */
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "LinkTestUtil.h"
#include "SSLParam.h"
#include "SSLTrans.h"
#include "TlsTestUtil.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <thread>

using Marlo::CSSLTrans;
using Marlo::CSSLTransInterface;

namespace {

bool Readable(VDL_SOCKET s, int iMs = 3000)
{
    pollfd stFd = {s, POLLIN, 0};
    return poll(&stFd, 1, iMs) == 1;
}

/* SSLTrans_read until it gives bytes or something other than "nothing now" (small records may wait
 * for an acknowledgement on loopback), within iMs. */
int ReadSome(CSSLTransInterface* p, VDL_SOCKET s, char* pBuf, DWORD dwWanted, BOOL* pbSelect, int iMs = 3000)
{
    UINT64 qwEnd = VDL_GetTimeTick() + (UINT64)iMs;
    for (;;) {
        errno = 0;
        int iRet = p->SSLTrans_read(pBuf, dwWanted, pbSelect);
        if (iRet != 0 || VDL_GetSystemLastError() != VDL_EWOULDBLOCK || VDL_GetTimeTick() > qwEnd) {
            return iRet;
        }
        Readable(s, 50);
    }
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(m_certs.Ok());
        ASSERT_TRUE(m_pair.Open());
    }
    void TearDown() override
    {
        if (m_pServer != nullptr) {
            Interim_DestroySSLTrans(m_pServer);
        }
        if (m_pClient != nullptr) {
            Interim_DestroySSLTrans(m_pClient);
        }
        if (m_pair.accepted != VDL_INVALID_SOCKET) {
            VDL_CloseSocket(m_pair.accepted);
        }
        CoreBase_Fini();
    }
    /* A server object with the given certificate files (mode 0). */
    CSSLTransInterface* Server(const std::string& strCert, const std::string& strKey)
    {
        CSSLTransInterface* p = Interim_CreateSSLServerEx(0, FALSE);
        std::string strC = m_certs.Path(strCert), strK = m_certs.Path(strKey);
        INTER_SSL_PARAM st;
        memset(&st, 0, sizeof(st));
        st.pUserCertificateFile = &strC[0];
        st.pUserPrivateKeyFile = &strK[0];
        EXPECT_TRUE(p != nullptr && Interim_SetSSLServerParam(p, &st, sizeof(st)));
        return p;
    }
    /* Both handshakes in socket mode; the client checks the server against strCA when given. */
    bool Handshake(const std::string& strCA = "")
    {
        if (m_pServer == nullptr) {
            m_pServer = Server("server.pem", "server.key");
        }
        m_pClient = Interim_CreateSSLTransEx(0);
        if (m_pServer == nullptr || m_pClient == nullptr || !m_pServer->SSLTrans_new() || !m_pClient->SSLTrans_new()) {
            return false;
        }
        if (!strCA.empty()) {
            std::string strFile = m_certs.Path(strCA);
            INTER_SSL_PARAM st;
            memset(&st, 0, sizeof(st));
            st.pCACertificateFile = &strFile[0];
            if (!Interim_SetSSLClientParam(m_pClient, &st, sizeof(st))) {
                return false;
            }
        }
        BOOL bAccepted = FALSE;
        std::thread server([&] { bAccepted = m_pServer->SSLTrans_SynAccept_with_timeout(m_pair.accepted, 5000); });
        BOOL bConnected = m_pClient->SSLTrans_connect_with_timeout(m_pair.client, 5000);
        server.join();
        return bAccepted && bConnected;
    }
    tls_test::CertDir m_certs;
    link_test::TcpPair m_pair;
    CSSLTransInterface* m_pServer = nullptr;
    CSSLTransInterface* m_pClient = nullptr;
};

} // namespace

TEST_F(SessionTest, StagedBytesComeOutWithoutTouchingTheSession)
{
    ASSERT_TRUE(Handshake());
    std::string strRecord = link_test::PeerPattern(3, 100);
    ASSERT_EQ(100, m_pServer->SSLTrans_write(strRecord.data(), 100));
    char szBuf[128] = {0};
    BOOL bSelect = 7;
    EXPECT_EQ(10, ReadSome(m_pClient, m_pair.client, szBuf, 10, &bSelect));
    EXPECT_FALSE(bSelect) << "90 bytes stay staged";
    EXPECT_EQ(90, m_pClient->SSLTrans_read(szBuf + 10, 100, &bSelect));
    EXPECT_TRUE(bSelect);
    EXPECT_EQ(strRecord, std::string(szBuf, 100));
    // Nothing there now: 0 with the would-block code, the session kept.
    errno = 0;
    EXPECT_EQ(0, m_pClient->SSLTrans_read(szBuf, 10, &bSelect));
    EXPECT_EQ(VDL_EWOULDBLOCK, VDL_GetSystemLastError());
    UINT64 qwStart = VDL_GetTimeTick();
    EXPECT_EQ(0, m_pClient->SSLTrans_read_with_timeout(m_pair.client, szBuf, sizeof(szBuf), -1));
    EXPECT_LT(VDL_GetTimeTick() - qwStart, 500u);
    EXPECT_NE(nullptr, m_pClient->SSLTrans_GetSSL());
}

TEST_F(SessionTest, ShortBufferOfTheTimedReadLosesNothing)
{
    ASSERT_TRUE(Handshake());
    std::string strRecord = link_test::PeerPattern(5, 3000);
    ASSERT_EQ(3000, m_pServer->SSLTrans_write(strRecord.data(), 3000));
    std::string strGot;
    char szBuf[700];
    for (int i = 0; i < 20 && strGot.size() < strRecord.size(); ++i) {
        int iRead = m_pClient->SSLTrans_read_with_timeout(m_pair.client, szBuf, sizeof(szBuf), 2000);
        ASSERT_GE(iRead, 0);
        strGot.append(szBuf, (size_t)iRead);
    }
    EXPECT_EQ(strRecord, strGot);
}

TEST_F(SessionTest, PeerCloseReadsAsZeroThatIsNotWouldBlock)
{
    ASSERT_TRUE(Handshake());
    EXPECT_TRUE(m_pServer->SSLTrans_shutdown());
    EXPECT_EQ(nullptr, m_pServer->SSLTrans_GetSSL());
    char szBuf[16];
    BOOL bSelect = FALSE;
    EXPECT_EQ(0, ReadSome(m_pClient, m_pair.client, szBuf, sizeof(szBuf), &bSelect));
    EXPECT_NE(VDL_EWOULDBLOCK, VDL_GetSystemLastError()) << "a close, not an empty read";
}

TEST_F(SessionTest, MemoryBIORecordsSplitAcrossCalls)
{
    ASSERT_TRUE(Handshake());
    ASSERT_TRUE(m_pServer->SSL_BIO_set_read_write());
    ASSERT_TRUE(m_pClient->SSL_BIO_set_read_write());
    // What the server's handshake left in the socket (session tickets) goes in first, as a link does.
    char szLeft[4096];
    int iFlag = 0;
    char szPlain[2048];
    while (Readable(m_pair.client, 200)) {
        int iLeft = VDL_Recv(m_pair.client, szLeft, sizeof(szLeft));
        ASSERT_GT(iLeft, 0);
        iFlag = 0;
        EXPECT_EQ(-1, m_pClient->SSLTrans_read_with_BIO(szLeft, iLeft, szPlain, sizeof(szPlain), &iFlag));
    }
    std::string strPlain = link_test::PeerPattern(9, 1000);
    char szCipher[4096];
    int iFirst = m_pServer->SSLTrans_write_with_BIO(strPlain.data(), 1000, szCipher, 100);
    EXPECT_EQ(100, iFirst) << "a short cipher buffer gets the first part";
    CSSLTrans* pServer = CSSLTrans::FromInterface(m_pServer);
    int iRest = pServer->TakeCipher(szCipher + 100, (int)sizeof(szCipher) - 100);
    ASSERT_GT(iRest, 900);
    int iTotal = 100 + iRest;
    EXPECT_EQ(0, pServer->GetPendingCipher());

    iFlag = 0;
    EXPECT_EQ(-1, m_pClient->SSLTrans_read_with_BIO(szCipher, iTotal / 2, szPlain, sizeof(szPlain), &iFlag));
    EXPECT_EQ(0, iFlag) << "half a record needs more";
    iFlag = 0;
    EXPECT_EQ(1000, m_pClient->SSLTrans_read_with_BIO(szCipher + iTotal / 2, iTotal - iTotal / 2, szPlain,
                                                      sizeof(szPlain), &iFlag));
    EXPECT_EQ(1, iFlag);
    EXPECT_EQ(strPlain, std::string(szPlain, 1000));
    EXPECT_EQ(-1, m_pClient->SSLTrans_read_with_BIO(nullptr, 0, szPlain, sizeof(szPlain), &iFlag));
    EXPECT_FALSE(CSSLTrans::FromInterface(m_pClient)->IsSessionBroken());

    // A record that does not decrypt is a fatal alert: the session is over, and says so.
    std::string strBad("\x17\x03\x03\x00\x20", 5);
    strBad.append(32, '\x55');
    iFlag = 0;
    EXPECT_EQ(0,
              m_pClient->SSLTrans_read_with_BIO(strBad.data(), (int)strBad.size(), szPlain, sizeof(szPlain), &iFlag));
    EXPECT_TRUE(CSSLTrans::FromInterface(m_pClient)->IsSessionBroken());
}

TEST_F(SessionTest, AcceptTimeOutFreesTheSessionAndANewOneWorks)
{
    m_pServer = Server("server.pem", "server.key");
    ASSERT_NE(nullptr, m_pServer);
    ASSERT_TRUE(m_pServer->SSLTrans_new());
    UINT64 qwStart = VDL_GetTimeTick();
    EXPECT_FALSE(m_pServer->SSLTrans_accept_with_timeout(m_pair.accepted, 300));
    EXPECT_GE(VDL_GetTimeTick() - qwStart, 290u);
    EXPECT_EQ(nullptr, m_pServer->SSLTrans_GetSSL());
    EXPECT_TRUE(m_pServer->SSLTrans_new());
}

TEST_F(SessionTest, SecondServerWithOtherFilesServesItsOwnCertificate)
{
    // The first server object of the process puts its files into the shared context.
    CSSLTransInterface* pFirst = Server("server.pem", "server.key");
    ASSERT_NE(nullptr, pFirst);
    m_pServer = Server("server2.pem", "server2.key");
    ASSERT_NE(nullptr, m_pServer);
    EXPECT_TRUE(Handshake("ca2.pem")) << "the second object's chain, verified by its own CA";
    Interim_DestroySSLTrans(pFirst);
}

TEST_F(SessionTest, ClientCAFileIsNotSharedWithOtherClients)
{
    ASSERT_TRUE(Handshake("ca.pem"));
    // A second client naming the other CA is checked against that one only.
    Interim_DestroySSLTrans(m_pClient);
    m_pClient = nullptr;
    Interim_DestroySSLTrans(m_pServer);
    m_pServer = nullptr;
    VDL_CloseSocket(m_pair.accepted);
    m_pair.accepted = VDL_INVALID_SOCKET;
    m_pair.CloseClient();
    ASSERT_TRUE(m_pair.Open());
    EXPECT_FALSE(Handshake("ca2.pem"));
}
