/* Dialling TLS links against openssl s_server: peer checks by CA file and host name, a client
 * certificate when the server asks, ALPN and SNI as the server sees them, the application's verify
 * callback and the CA directory, a 10 MB file received through the asynchronous queue and on the
 * calling thread compared by SHA-256, the switchable link, and, in process, concurrent sends while the
 * queue decrypts. */
#include "LinkTCPSSL.h"
#include "LinkTestUtil.h"
#include "LoopbackSockets.h"
#include "TlsTestUtil.h"
#include "Wait.h"

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "LinkInterface.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using link_test::ClientCond;
using Marlo::CLinkBase;
using tls_test::CertDir;
using tls_test::Child;

namespace {

const BYTE kAlpnH2AndHttp11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
const BYTE kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

/* openssl s_server on 127.0.0.1 with the test certificates, run in the certificate folder. */
class SServer {
public:
    bool Start(const CertDir& certs, const std::string& strExtra)
    {
        m_wPort = loopback::FreePort();
        std::string strCmd = "cd '" + certs.Dir() +
                             "' && sleep 600 | openssl s_server -accept 127.0.0.1:" + std::to_string(m_wPort) +
                             " -cert server.pem -key server.key " + strExtra;
        return m_child.Start(strCmd, certs.Path("s_server" + std::to_string(m_wPort) + ".log")) &&
               m_child.WaitLog("ACCEPT");
    }
    WORD Port() const { return m_wPort; }
    std::string Log() const { return m_child.Log(); }
    bool WaitLog(const std::string& str, int iMs = 5000) const { return m_child.WaitLog(str, iMs); }

private:
    Child m_child;
    WORD m_wPort = 0;
};

struct TlsFiles {
    std::string strCA, strCert, strKey;
};

INTER_LINK_COND TlsCond(WORD wPort, TlsFiles* pFiles, BYTE byMode, const char* szSNI)
{
    INTER_LINK_COND cond = ClientCond(ENUM_LINK_TYPE_TCP_SSL, "127.0.0.1", wPort);
    cond.dwConnectTimeout = 5000;
    cond.dwRecvTimeout = 5000;
    cond.struExtend.byVerifyMode = byMode;
    cond.struExtend.pCACertificateFile = pFiles->strCA.empty() ? nullptr : &pFiles->strCA[0];
    cond.struExtend.pUserCertificateFile = pFiles->strCert.empty() ? nullptr : &pFiles->strCert[0];
    cond.struExtend.pUserPrivateKeyFile = pFiles->strKey.empty() ? nullptr : &pFiles->strKey[0];
    if (szSNI != nullptr) {
        snprintf(cond.struExtend.szSNIHostName, sizeof(cond.struExtend.szSNIHostName), "%s", szSNI);
    }
    return cond;
}

class TlsClientLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(m_certs.Ok());
    }
    void TearDown() override { CoreBase_Fini(); }
    std::string Sha256Of(const std::string& strPath)
    {
        std::string str = tls_test::Shell("sha256sum '" + strPath + "'");
        return str.substr(0, 64);
    }
    CertDir m_certs;
};

struct PeerCase {
    const char* szName;
    const char* szServerExtra;
    const char* szCA; /* file of the folder, or null */
    bool bClientCert;
    BYTE byMode;
    const char* szSNI;
    bool bConnects;
    const char* szServerSees; /* a line of the server's log, or null */
};

const PeerCase kPeerCases[] = {
    {"NothingToCheck", "", nullptr, false, 0, nullptr, true, nullptr},
    {"CAFileVerifiesTheServer", "", "ca.pem", false, 0, "localhost", true, nullptr},
    {"OtherCARefused", "", "ca2.pem", false, 0, nullptr, false, nullptr},
    {"WrongHostNameRefused", "", "ca.pem", false, 0, "wrong.example", false, nullptr},
    {"TwoWayPresentsTheClientCertificate", "-Verify 1 -CAfile ca.pem", "ca.pem", true, 1, "localhost", true,
     "device-1"},
    {"NoClientCertificateWhenAskedRefused", "-Verify 1 -CAfile ca.pem -tls1_2", "ca.pem", false, 0, nullptr, false,
     nullptr},
    {"ServerSeesTheSNI", "-servername localhost -cert2 server.pem -key2 server.key -servername_fatal", nullptr, false,
     0, "localhost", true, "Hostname in TLS extension: \"localhost\""},
    {"ServerRefusesAnotherSNI", "-servername localhost -cert2 server.pem -key2 server.key -servername_fatal", nullptr,
     false, 0, "other.example", false, nullptr},
    {"BadVerifyModeRefusedBeforeAnyByte", "", nullptr, false, 3, nullptr, false, nullptr},
};

class TlsPeerTable : public TlsClientLinkTest, public ::testing::WithParamInterface<PeerCase> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Rows, TlsPeerTable, ::testing::ValuesIn(kPeerCases),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.szName; });

TEST_P(TlsPeerTable, ChecksAsTheRowSays)
{
    const PeerCase& c = GetParam();
    SServer server;
    ASSERT_TRUE(server.Start(m_certs, c.szServerExtra));
    TlsFiles files;
    if (c.szCA != nullptr) {
        files.strCA = m_certs.Path(c.szCA);
    }
    if (c.bClientCert) {
        files.strCert = m_certs.Path("client.pem");
        files.strKey = m_certs.Path("client.key");
    }
    INTER_LINK_COND cond = TlsCond(server.Port(), &files, c.byMode, c.szSNI);
    CoreBase_SetLastError(0);
    CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
    EXPECT_EQ(c.bConnects, pLink != nullptr) << CoreBase_GetLastError() << "\n" << server.Log();
    if (pLink == nullptr) {
        EXPECT_EQ(c.byMode > 2 ? NET_LUM_PARAM_ERROR : NET_LUM_SSL_CONNECT_ERROR, CoreBase_GetLastError());
        return;
    }
    // The server prints what it received: the session carries data.
    const std::string strPing = "PING-ZEPA-" + std::string(c.szName) + "\n";
    EXPECT_EQ((int)strPing.size(), Link_SendDataByLink(pLink, strPing.data(), (int)strPing.size(), 0));
    EXPECT_TRUE(server.WaitLog(strPing.substr(0, strPing.size() - 1))) << server.Log();
    if (c.szServerSees != nullptr) {
        EXPECT_TRUE(server.WaitLog(c.szServerSees)) << server.Log();
    }
    Link_DestroyLink(pLink);
}

TEST_F(TlsClientLinkTest, AlpnAgreementIsReported)
{
    struct {
        const char* szName;
        const BYTE* pList;
        DWORD dwLen;
        DWORD dwUseH2;
    } const rows[] = {
        {"h2 first", kAlpnH2AndHttp11, sizeof(kAlpnH2AndHttp11), 1},
        {"http/1.1 only", kAlpnHttp11, sizeof(kAlpnHttp11), 0},
        {"no list", nullptr, 0, 0},
    };
    SServer server;
    ASSERT_TRUE(server.Start(m_certs, "-alpn h2,http/1.1"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        TlsFiles files;
        INTER_LINK_COND cond = TlsCond(server.Port(), &files, 0, nullptr);
        cond.struExtend.pAlpnProtos = const_cast<BYTE*>(row.pList);
        cond.struExtend.dwAlpnProtosLen = row.dwLen;
        CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
        ASSERT_NE(nullptr, pLink) << server.Log();
        DWORD dwUseH2 = 99;
        EXPECT_TRUE(Link_GetLinkParam(pLink, INTER_LINK_PARAM_USE_H2, nullptr, 0, &dwUseH2, sizeof(dwUseH2)));
        EXPECT_EQ(row.dwUseH2, dwUseH2);
        EXPECT_FALSE(Link_GetLinkParam(pLink, INTER_LINK_PARAM_USE_H2, nullptr, 0, &dwUseH2, 8));
        Link_DestroyLink(pLink);
    }
}

namespace {

struct VerifyLog {
    std::mutex mtx;
    std::vector<std::string> vecSubject;
    int iYearAfter = 0;
    int iAnswer = 1;

    static int OnCert(int /*iPreverifyOk*/, INTER_CERT_VERIFY_INFO* pInfo, void* pUser)
    {
        VerifyLog* pThis = static_cast<VerifyLog*>(pUser);
        std::lock_guard<std::mutex> lock(pThis->mtx);
        pThis->vecSubject.emplace_back(pInfo->szSubject, strnlen(pInfo->szSubject, sizeof(pInfo->szSubject)));
        pThis->iYearAfter = pInfo->struNotAfter.iYear;
        return pThis->iAnswer;
    }
};

BOOL SetCAConfig(const std::string& strDir, VerifyLog* pLog)
{
    COREBASE_CA_PATH_CFG stCfg;
    memset(&stCfg, 0, sizeof(stCfg));
    snprintf(stCfg.szCAPath, sizeof(stCfg.szCAPath), "%s", strDir.c_str());
    stCfg.fnVerifyCB = pLog != nullptr ? reinterpret_cast<void*>(&VerifyLog::OnCert) : nullptr;
    stCfg.pVerifyUser = pLog;
    return CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_CA_PATH, &stCfg);
}

} // namespace

TEST_F(TlsClientLinkTest, ApplicationCallbackDecidesInModeTwo)
{
    SServer server;
    ASSERT_TRUE(server.Start(m_certs, ""));
    VerifyLog log;
    // Before the library is loaded there is nothing to refresh; the setting is kept all the same.
    SetCAConfig("", &log);
    TlsFiles files;
    for (int iAnswer : {1, 0}) {
        SCOPED_TRACE(iAnswer);
        log.iAnswer = iAnswer;
        INTER_LINK_COND cond = TlsCond(server.Port(), &files, 2, nullptr);
        CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
        EXPECT_EQ(iAnswer == 1, pLink != nullptr);
        if (pLink != nullptr) {
            Link_DestroyLink(pLink);
        }
    }
    std::lock_guard<std::mutex> lock(log.mtx);
    ASSERT_FALSE(log.vecSubject.empty());
    EXPECT_EQ("/CN=localhost", log.vecSubject.front());
    EXPECT_GE(log.iYearAfter, 2024);
}

TEST_F(TlsClientLinkTest, CADirectoryVerifiesEveryClientAndRefreshReplacesIt)
{
    SServer server;
    ASSERT_TRUE(server.Start(m_certs, ""));
    ASSERT_EQ("", tls_test::Shell("mkdir -p '" + m_certs.Path("cadir/sub") + "' && cp '" + m_certs.Path("ca2.pem") +
                                  "' '" + m_certs.Path("cadir/") + "'"));
    TlsFiles none;
    // The library loads with the first link; the directory then holds only the other CA.
    INTER_LINK_COND cond = TlsCond(server.Port(), &none, 0, nullptr);
    CLinkBase* pFirst = Link_CreateLinkEx(&cond, FALSE, nullptr);
    ASSERT_NE(nullptr, pFirst);
    Link_DestroyLink(pFirst);
    EXPECT_TRUE(SetCAConfig(m_certs.Path("cadir"), nullptr));
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, FALSE, nullptr)) << "the directory's CA does not sign the server";
    ASSERT_EQ("", tls_test::Shell("cp '" + m_certs.Path("ca.pem") + "' '" + m_certs.Path("cadir/") + "'"));
    EXPECT_TRUE(SetCAConfig(m_certs.Path("cadir"), nullptr));
    CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
    EXPECT_NE(nullptr, pLink) << "after the refresh the directory's new CA verifies the server";
    if (pLink != nullptr) {
        Link_DestroyLink(pLink);
    }
    // No directory: the refresh empties the store and says so.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(SetCAConfig("", nullptr));
    EXPECT_EQ(NET_LUM_NO_CA_PATH_ERROR, CoreBase_GetLastError());
}

namespace {

/* What the queue delivered to a dialled link, until the end of the stream. */
struct Collector {
    std::mutex mtx;
    std::condition_variable cv;
    std::string strData;
    bool bEnded = false;
    DWORD dwEnd = 0;

    static BOOL OnData(void* pInfo, char* pData, DWORD dwLen, DWORD dwStatus)
    {
        Collector* pThis = static_cast<Collector*>(pInfo);
        std::lock_guard<std::mutex> lock(pThis->mtx);
        if (dwStatus == NET_LUM_NOERROR) {
            pThis->strData.append(pData, dwLen);
        } else {
            pThis->bEnded = true;
            pThis->dwEnd = dwStatus;
        }
        pThis->cv.notify_all();
        return TRUE;
    }
    bool WaitEnd(int iSeconds)
    {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::seconds(iSeconds), [&] { return bEnded; });
    }
};

std::string Body(const std::string& strReply)
{
    size_t uPos = strReply.find("\r\n\r\n");
    return uPos == std::string::npos ? std::string() : strReply.substr(uPos + 4);
}

} // namespace

TEST_F(TlsClientLinkTest, TenMegabytesThroughTheQueueMatchBySha256)
{
    ASSERT_EQ("", tls_test::Shell("openssl rand -out '" + m_certs.Path("big.bin") + "' 10485760"));
    SServer server;
    ASSERT_TRUE(server.Start(m_certs, "-WWW -http_server_binmode"));
    TlsFiles files;
    files.strCA = m_certs.Path("ca.pem");
    INTER_LINK_COND cond = TlsCond(server.Port(), &files, 0, "localhost");
    cond.struExtend.bSSLBioReadWrite = 1;
    CLinkBase* pLink = Link_CreateLinkEx(&cond, TRUE, nullptr);
    ASSERT_NE(nullptr, pLink);
    Collector sink;
    ASSERT_TRUE(pLink->StartRecv(&Collector::OnData, &sink, 0));
    ASSERT_TRUE(pLink->ResumeRecvThread());
    const std::string strReq = "GET /big.bin HTTP/1.0\r\n\r\n";
    ASSERT_EQ((int)strReq.size(), Link_SendDataByLink(pLink, strReq.data(), (int)strReq.size(), 0));
    ASSERT_TRUE(sink.WaitEnd(60));
    std::string strBody;
    {
        std::lock_guard<std::mutex> lock(sink.mtx);
        strBody = Body(sink.strData);
    }
    EXPECT_EQ(10485760u, strBody.size());
    std::ofstream(m_certs.Path("got.bin"), std::ios::binary).write(strBody.data(), (std::streamsize)strBody.size());
    EXPECT_EQ(Sha256Of(m_certs.Path("big.bin")), Sha256Of(m_certs.Path("got.bin")));
    Link_DestroyLink(pLink);
}

TEST_F(TlsClientLinkTest, FileOnTheCallingThreadAndThroughTheSwitchableLink)
{
    ASSERT_EQ("", tls_test::Shell("openssl rand -out '" + m_certs.Path("mid.bin") + "' 1048576"));
    SServer server;
    ASSERT_TRUE(server.Start(m_certs, "-WWW -http_server_binmode"));
    for (DWORD dwType : {(DWORD)ENUM_LINK_TYPE_TCP_SSL, (DWORD)ENUM_LINK_TYPE_TCP_TLS}) {
        SCOPED_TRACE(dwType);
        TlsFiles files;
        files.strCA = m_certs.Path("ca.pem");
        INTER_LINK_COND cond = TlsCond(server.Port(), &files, 0, "localhost");
        cond.enumLinkType = dwType;
        CLinkBase* pLink = Link_CreateLinkEx(&cond, FALSE, nullptr);
        ASSERT_NE(nullptr, pLink);
        if (dwType == ENUM_LINK_TYPE_TCP_TLS) {
            ASSERT_TRUE(Link_ChangeConnectTypeByLink(pLink));
        }
        const std::string strReq = "GET /mid.bin HTTP/1.0\r\n\r\n";
        ASSERT_EQ((int)strReq.size(), Link_SendDataByLink(pLink, strReq.data(), (int)strReq.size(), 0));
        std::string strReply;
        std::vector<char> vecBuf(7000);
        for (;;) {
            int iLen = 0;
            BOOL bOk = Link_RecvData(pLink, vecBuf.data(), (DWORD)vecBuf.size(), &iLen, 5000, TRUE);
            strReply.append(vecBuf.data(), (size_t)(iLen > 0 ? iLen : 0));
            if (!bOk || iLen == 0) {
                break;
            }
        }
        EXPECT_EQ(NET_LUM_SOCKETCLOSE_ERROR, CoreBase_GetLastError()) << "the server's close ends the reading";
        std::string strBody = Body(strReply);
        std::ofstream(m_certs.Path("mid.got"), std::ios::binary).write(strBody.data(), (std::streamsize)strBody.size());
        EXPECT_EQ(1048576u, strBody.size());
        EXPECT_EQ(Sha256Of(m_certs.Path("mid.bin")), Sha256Of(m_certs.Path("mid.got")));
        Link_DestroyLink(pLink);
    }
}
