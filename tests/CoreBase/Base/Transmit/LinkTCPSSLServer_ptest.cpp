/* The accepted side of a TLS link: a long link over a socket accepted from a python ssl client, with
 * the handshake inside Start or on the receive path, received through the asynchronous queue or on
 * the long link's own thread; the client's bytes come back as an echo, byte for byte. A silent
 * client on the receive-path handshake holds no thread and is reported expired after its time-out. */
#include "LinkTCPSSL.h"
#include "LinkTestUtil.h"
#include "TlsTestUtil.h"
#include "Wait.h"

#include "ComInterfaceCoreBase.h"
#include "LongLinkPrivate.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using link_test::AcceptedCond;
using link_test::LoopSocket;
using Marlo::CLongLinkPrivate;
using tls_test::CertDir;
using tls_test::Child;

namespace {

struct ServerCase {
    const char* szName;
    bool bAsync;
    BYTE byAcceptOnRecv;
    const char* szTls;
};

struct Echo {
    CLongLinkPrivate* pLong = nullptr;
    std::atomic<long long> llBytes{0};
    std::atomic<DWORD> dwLastError{0};

    static BOOL OnData(void* pUser, BYTE* pData, DWORD dwLen, DWORD dwError)
    {
        Echo* pThis = static_cast<Echo*>(pUser);
        if (dwError != NET_LUM_NOERROR) {
            if (dwError != NET_LUM_NETWORK_RECV_TIMEOUT) {
                pThis->dwLastError = dwError;
            }
            return TRUE;
        }
        pThis->llBytes += dwLen;
        Marlo::CLinkBase* pLink = pThis->pLong->GetLink();
        return pLink != nullptr && pLink->SendData(reinterpret_cast<const char*>(pData), dwLen, 0) == (int)dwLen;
    }
};

INTER_LINK_COND ServerCond(VDL_SOCKET sock, const CertDir& certs, BYTE byAcceptOnRecv)
{
    static std::string s_strCert, s_strKey;
    s_strCert = certs.Path("server.pem");
    s_strKey = certs.Path("server.key");
    INTER_LINK_COND cond = AcceptedCond(sock);
    cond.enumLinkType = ENUM_LINK_TYPE_TCP_SSL;
    cond.dwRecvTimeout = 500;
    cond.struExtend.byLinkRole = INTER_LINK_ROLE_ACCEPTED;
    cond.struExtend.byAcceptOnRecv = byAcceptOnRecv;
    cond.struExtend.pUserCertificateFile = &s_strCert[0];
    cond.struExtend.pUserPrivateKeyFile = &s_strKey[0];
    return cond;
}

class TlsServerLinkTest : public ::testing::TestWithParam<ServerCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(m_certs.Ok());
    }
    void TearDown() override { CoreBase_Fini(); }
    CertDir m_certs;
};

const ServerCase kServerCases[] = {
    {"AsyncHandshakeOnRecvTls13", true, 1, "1.3"},
    {"AsyncHandshakeInStartTls12", true, 0, "1.2"},
    {"ThreadHandshakeOnRecvTls12", false, 1, "1.2"},
    {"ThreadHandshakeInStartTls13", false, 0, "1.3"},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Modes, TlsServerLinkTest, ::testing::ValuesIn(kServerCases),
                         [](const ::testing::TestParamInfo<ServerCase>& info) { return info.param.szName; });

TEST_P(TlsServerLinkTest, PythonClientGetsItsBytesBack)
{
    const ServerCase& c = GetParam();
    const int iBytes = 300000;
    LoopSocket listener;
    Child peer;
    ASSERT_TRUE(peer.Start(tls_test::PyTls("client " + std::to_string(listener.Port()) + " " + m_certs.Path("ca.pem") +
                                           " --bytes " + std::to_string(iBytes) + " --tls " + c.szTls),
                           m_certs.Path("peer.log")));
    VDL_SOCKET sock = listener.Accept(10000);
    ASSERT_NE(VDL_INVALID_SOCKET, sock);
    ASSERT_EQ(VDL_OK, VDL_LingerOn(sock, 0));

    Echo echo;
    echo.pLong = new (-1) CLongLinkPrivate();
    INTER_LINK_COND cond = ServerCond(sock, m_certs, c.byAcceptOnRecv);
    ASSERT_TRUE(echo.pLong->CreateGeneralLink(&cond, c.bAsync ? TRUE : FALSE)) << CoreBase_GetLastError();
    ASSERT_TRUE(echo.pLong->StartRecvThread(&Echo::OnData, &echo, INTER_LONG_LINK_RECV_BUF_SIZE));
    ASSERT_TRUE(echo.pLong->SetDataCallbackEnable(TRUE));
    ASSERT_TRUE(echo.pLong->ResumeRecvThread());

    EXPECT_EQ(0, peer.Join(30000)) << peer.Log();
    EXPECT_NE(std::string::npos, peer.Log().find("ECHO ok")) << peer.Log();
    EXPECT_NE(std::string::npos, peer.Log().find(std::string("TLSv") + c.szTls)) << peer.Log();
    EXPECT_EQ(iBytes, echo.llBytes.load());
    Marlo::CLinkTCPSSL* pTls = dynamic_cast<Marlo::CLinkTCPSSL*>(echo.pLong->GetLink());
    ASSERT_NE(nullptr, pTls);
    EXPECT_EQ((DWORD)INTER_TLS_HANDSHAKE_DONE, pTls->GetHandshakeState());
    // The client closed: the owner hears of it.
    EXPECT_TRUE(zepa_test::WaitUntil([&] { return echo.dwLastError.load() != 0; }, 10000));
    echo.pLong->Stop();
    delete echo.pLong;
}

TEST(TlsServerLinkSilent, ReceivePathHandshakeHoldsNoThreadAndExpires)
{
    ASSERT_TRUE(CoreBase_Init());
    {
        CertDir certs;
        ASSERT_TRUE(certs.Ok());
        LoopSocket listener;
        Child peer;
        ASSERT_TRUE(
            peer.Start(tls_test::PyTls("silent " + std::to_string(listener.Port()) + " 20"), certs.Path("silent.log")));
        VDL_SOCKET sock = listener.Accept(10000);
        ASSERT_NE(VDL_INVALID_SOCKET, sock);
        INTER_LINK_COND cond = ServerCond(sock, certs, 1);
        UINT64 qwStart = VDL_GetTimeTick();
        Marlo::CLinkBase* pLink = Link_CreateLinkEx(&cond, TRUE, nullptr);
        ASSERT_NE(nullptr, pLink);
        EXPECT_LT(VDL_GetTimeTick() - qwStart, 1000u) << "Start must not wait for the silent peer";
        DWORD dwState = 99;
        ASSERT_TRUE(Link_GetLinkParam(pLink, INTER_LINK_PARAM_TLS_HANDSHAKE, nullptr, 0, &dwState, sizeof(dwState)));
        EXPECT_EQ((DWORD)INTER_TLS_HANDSHAKE_PENDING, dwState);
        EXPECT_FALSE(Link_GetLinkParam(pLink, INTER_LINK_PARAM_TLS_HANDSHAKE, nullptr, 0, &dwState, 8));
        EXPECT_TRUE(zepa_test::WaitUntil(
            [&] {
                Link_GetLinkParam(pLink, INTER_LINK_PARAM_TLS_HANDSHAKE, nullptr, 0, &dwState, sizeof(dwState));
                return dwState == INTER_TLS_HANDSHAKE_EXPIRED;
            },
            15000));
        EXPECT_GE(VDL_GetTimeTick() - qwStart, (UINT64)INTER_TLS_ACCEPT_TIMEOUT_MS - 50);
        // In the thread mode the receive itself ends the link once the time has passed.
        char szBuf[64];
        int iLen = 0;
        EXPECT_FALSE(Link_RecvData(pLink, szBuf, sizeof(szBuf), &iLen, 100, TRUE));
        EXPECT_EQ(NET_LUM_NETWORK_CONNECT_ERROR, CoreBase_GetLastError());
        Link_DestroyLink(pLink);
        EXPECT_EQ(0, peer.Join(25000));
        EXPECT_NE(std::string::npos, peer.Log().find("CLOSED")) << peer.Log();
    }
    CoreBase_Fini();
}

namespace {

/* What a dialled link's queue delivered: bytes and their sum. */
struct Tally {
    std::atomic<long long> llBytes{0};
    std::atomic<long long> llSum{0};
    std::atomic<DWORD> dwEnd{0};

    static BOOL OnData(void* pInfo, char* pData, DWORD dwLen, DWORD dwStatus)
    {
        Tally* pThis = static_cast<Tally*>(pInfo);
        if (dwStatus != NET_LUM_NOERROR) {
            pThis->dwEnd = dwStatus;
            return TRUE;
        }
        long long llSum = 0;
        for (DWORD i = 0; i < dwLen; ++i) {
            llSum += (unsigned char)pData[i];
        }
        pThis->llSum += llSum;
        pThis->llBytes += dwLen;
        return TRUE;
    }
};

} // namespace

TEST(TlsLinkPair, ConcurrentSendsWhileTheQueueDecrypts)
{
    ASSERT_TRUE(CoreBase_Init());
    {
        CertDir certs;
        ASSERT_TRUE(certs.Ok());
        LoopSocket listener;
        std::string strCA = certs.Path("ca.pem");
        INTER_LINK_COND clientCond = link_test::ClientCond(ENUM_LINK_TYPE_TCP_SSL, "127.0.0.1", listener.Port());
        clientCond.dwConnectTimeout = 5000;
        clientCond.struExtend.pCACertificateFile = &strCA[0];
        clientCond.struExtend.bSSLBioReadWrite = 1;
        snprintf(clientCond.struExtend.szSNIHostName, sizeof(clientCond.struExtend.szSNIHostName), "localhost");
        // The server side is accepted with its handshake on the receive path, so the dial can run here.
        Marlo::CLinkBase* pClient = nullptr;
        std::thread dial([&] { pClient = Link_CreateLinkEx(&clientCond, TRUE, nullptr); });
        VDL_SOCKET sock = listener.Accept(10000);
        ASSERT_NE(VDL_INVALID_SOCKET, sock);
        Echo echo;
        echo.pLong = new (-1) CLongLinkPrivate();
        INTER_LINK_COND cond = ServerCond(sock, certs, 1);
        ASSERT_TRUE(echo.pLong->CreateGeneralLink(&cond, TRUE));
        ASSERT_TRUE(echo.pLong->StartRecvThread(&Echo::OnData, &echo, INTER_LONG_LINK_RECV_BUF_SIZE));
        ASSERT_TRUE(echo.pLong->SetDataCallbackEnable(TRUE));
        ASSERT_TRUE(echo.pLong->ResumeRecvThread());
        dial.join();
        ASSERT_NE(nullptr, pClient);

        Tally tally;
        ASSERT_TRUE(pClient->StartRecv(&Tally::OnData, &tally, 0));
        ASSERT_TRUE(pClient->ResumeRecvThread());
        const int iThreads = 3, iSends = 200, iSize = 1500;
        std::atomic<long long> llSentSum{0};
        std::atomic<int> iFailed{0};
        std::vector<std::thread> vecSenders;
        for (int t = 0; t < iThreads; ++t) {
            vecSenders.emplace_back([&, t] {
                for (int i = 0; i < iSends; ++i) {
                    std::string str = link_test::PeerPattern(t * 1000 + i, iSize);
                    long long llSum = 0;
                    for (char ch : str) {
                        llSum += (unsigned char)ch;
                    }
                    llSentSum += llSum;
                    if (Link_SendDataByLink(pClient, str.data(), iSize, 0) != iSize) {
                        ++iFailed;
                    }
                }
            });
        }
        for (std::thread& th : vecSenders) {
            th.join();
        }
        EXPECT_EQ(0, iFailed.load());
        const long long llTotal = (long long)iThreads * iSends * iSize;
        EXPECT_TRUE(zepa_test::WaitUntil([&] { return tally.llBytes.load() >= llTotal; }, 20000))
            << tally.llBytes.load() << " of " << llTotal;
        EXPECT_EQ(llTotal, tally.llBytes.load());
        EXPECT_EQ(llSentSum.load(), tally.llSum.load());
        EXPECT_EQ(llTotal, echo.llBytes.load());
        Link_DestroyLink(pClient);
        EXPECT_TRUE(zepa_test::WaitUntil([&] { return echo.dwLastError.load() != 0; }, 10000));
        echo.pLong->Stop();
        delete echo.pLong;
    }
    CoreBase_Fini();
}

TEST(TlsServerLinkVerify, ModeOneRequiresAVerifiedDeviceCertificate)
{
    ASSERT_TRUE(CoreBase_Init());
    {
        CertDir certs;
        ASSERT_TRUE(certs.Ok());
        struct {
            const char* szName;
            const char* szClientArgs;
            bool bStarts;
        } const rows[] = {
            {"signed by the CA", " --cert CERTS/client.pem --key CERTS/client.key", true},
            {"none", "", false},
            {"signed by another CA", " --cert CERTS/server2.pem --key CERTS/server2.key", false},
        };
        std::string strCA = certs.Path("ca.pem");
        for (const auto& row : rows) {
            SCOPED_TRACE(row.szName);
            std::string strArgs = row.szClientArgs;
            for (size_t uPos; (uPos = strArgs.find("CERTS")) != std::string::npos;) {
                strArgs.replace(uPos, 5, certs.Dir());
            }
            LoopSocket listener;
            Child peer;
            ASSERT_TRUE(peer.Start(tls_test::PyTls("client " + std::to_string(listener.Port()) + " " + strCA +
                                                   " --bytes 100 --tls 1.2" + strArgs),
                                   certs.Path("verify.log")));
            VDL_SOCKET sock = listener.Accept(10000);
            ASSERT_NE(VDL_INVALID_SOCKET, sock);
            INTER_LINK_COND cond = ServerCond(sock, certs, 0);
            cond.struExtend.byVerifyMode = 1;
            cond.struExtend.pCACertificateFile = &strCA[0];
            CoreBase_SetLastError(0);
            Marlo::CLinkBase* pLink = Link_CreateLinkEx(&cond, TRUE, nullptr);
            EXPECT_EQ(row.bStarts, pLink != nullptr);
            if (pLink != nullptr) {
                Link_DestroyLink(pLink);
            } else {
                EXPECT_EQ(NET_LUM_NETWORK_CONNECT_ERROR, CoreBase_GetLastError());
                VDL_CloseSocket(sock); // a failed accept leaves the socket to its owner
            }
            peer.Join(20000);
        }
    }
    CoreBase_Fini();
}

TEST(TlsServerLinkVerify, EachListenerVerifiesDevicesAgainstItsOwnCAOnly)
{
    ASSERT_TRUE(CoreBase_Init());
    {
        CertDir certs;
        ASSERT_TRUE(certs.Ok());
        std::string strCAA = certs.Path("ca.pem");
        std::string strCAB = certs.Path("ca2.pem");
        // The rows go back and forth between the listeners: once both CAs are in use, neither may stand in
        // for the other.
        struct {
            const char* szName;
            std::string* pListenerCA;
            const char* szDevice;
            bool bStarts;
        } const rows[] = {
            {"device of A on A", &strCAA, "client", true},       {"device of A on B", &strCAB, "client", false},
            {"device of B on B", &strCAB, "server2", true},      {"device of B on A", &strCAA, "server2", false},
            {"device of A on A again", &strCAA, "client", true},
        };
        for (const auto& row : rows) {
            for (const char* szTls : {"1.2", "1.3"}) {
                SCOPED_TRACE(std::string(row.szName) + " TLS " + szTls);
                LoopSocket listener;
                Child peer;
                std::string strDevice = certs.Path(row.szDevice);
                ASSERT_TRUE(peer.Start(tls_test::PyTls("client " + std::to_string(listener.Port()) + " " + strCAA +
                                                       " --bytes 100 --tls " + szTls + " --cert " + strDevice +
                                                       ".pem --key " + strDevice + ".key"),
                                       certs.Path("own-ca.log")));
                VDL_SOCKET sock = listener.Accept(10000);
                ASSERT_NE(VDL_INVALID_SOCKET, sock);
                INTER_LINK_COND cond = ServerCond(sock, certs, 0);
                cond.struExtend.byVerifyMode = 1;
                cond.struExtend.pCACertificateFile = &(*row.pListenerCA)[0];
                Marlo::CLinkBase* pLink = Link_CreateLinkEx(&cond, TRUE, nullptr);
                EXPECT_EQ(row.bStarts, pLink != nullptr);
                if (pLink != nullptr) {
                    Link_DestroyLink(pLink);
                } else {
                    EXPECT_EQ(NET_LUM_NETWORK_CONNECT_ERROR, CoreBase_GetLastError());
                    VDL_CloseSocket(sock);
                }
                peer.Join(20000);
                if (!row.bStarts) {
                    // the device saw no echo: the listener refused it
                    EXPECT_EQ(std::string::npos, peer.Log().find("ECHO ok")) << peer.Log();
                }
            }
        }
    }
    CoreBase_Fini();
}
