// The server contexts' cipher lists and the version text against the openssl command-line tool of the
// same library: what `openssl ciphers` makes of the default list is what the contexts hold.
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"
#include "SSLCryptoTestUtil.h"
#include "SSLTrans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Marlo::COpenSSLAPI;
using Marlo::CSSLTrans;

namespace {

/* The tool's standard output, trailing line end removed; empty when it cannot run. */
std::string RunTool(const std::string& strArgs)
{
    return ssl_test::RunShell("openssl " + strArgs + " 2>/dev/null");
}

} // namespace

TEST(SSLCipherPeer, ServerContextsHoldWhatTheToolMakesOfTheDefaultList)
{
    ssl_test::CoreLog log;
    ASSERT_TRUE(log.Started());
    Marlo::CSSLTransInterface* pTLS = Interim_CreateSSLServerEx(0, FALSE);
    Marlo::CSSLTransInterface* pDTLS = Interim_CreateSSLServerEx(11, TRUE);
    ASSERT_NE(nullptr, pTLS);
    ASSERT_NE(nullptr, pDTLS);
    const std::string strTool =
        RunTool(std::string("ciphers -tls1_2 '") + Marlo::CCoreGlobalCtrlBase::GetCipherList() + "'");
    ASSERT_FALSE(strTool.empty()) << "openssl ciphers gave nothing";
    std::vector<std::string> vecTool;
    for (const auto& str : ssl_test::SplitList(strTool)) {
        if (str.rfind("TLS_", 0) != 0) { // the TLS 1.3 suites are not governed by the list
            vecTool.push_back(str);
        }
    }
    ssl_test::SystemSSL sys;
    EXPECT_EQ(vecTool, sys.Ciphers(pTLS->SSLTrans_GetSelfCtx(), false));
    EXPECT_EQ(vecTool, sys.Ciphers(pDTLS->SSLTrans_GetSelfCtx(), false));
    EXPECT_EQ(ssl_test::ExpectedServerCiphers(), vecTool) << "the list less the suites OpenSSL 3 dropped";
    for (const auto& str : ssl_test::CiphersLackedByOpenSSL3()) {
        EXPECT_EQ("", RunTool("ciphers '" + str + "'")) << str << " is still known to the tool";
    }

    // The version text is the tool's library text.
    const std::string strVersion = RunTool("version -v");
    const char* szText = COpenSSLAPI::GetInstance()->SSLTrans_OpenSSL_version(nullptr);
    ASSERT_NE(nullptr, szText);
    EXPECT_NE(std::string::npos, strVersion.find(std::string("(Library: ") + szText + ")")) << strVersion;
    Interim_DestroySSLTrans(pDTLS);
    Interim_DestroySSLTrans(pTLS);
}
