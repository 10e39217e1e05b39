// A national-crypto server made first in the process: its set-up leaves the TLS server context with
// the library's own list (its list comes with its parameters), and the next ordinary server's set-up
// gives the context the default list without touching the GM object's flag.
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"
#include "SSLTestUtil.h"
#include "SSLTrans.h"

#include <gtest/gtest.h>

using Marlo::COpenSSLAPI;
using Marlo::CSSLTrans;
using Marlo::CSSLTransInterface;

TEST(SSLTransGM, FirstGMServerLeavesTheLibraryListAndTheNextServerAppliesTheDefault)
{
    ssl_test::CoreLog log;
    ASSERT_TRUE(log.Started());
    ASSERT_EQ(nullptr, CSSLTrans::GetCtxInfo(Marlo::ENUM_SSL_CTX_TLS_SERVER)->pCtx.load())
        << "this process must not have made a TLS server context before";
    CSSLTransInterface* pGM = Interim_CreateSSLServerGMEx(0, FALSE);
    ASSERT_NE(nullptr, pGM);
    SSL_CTX* pCtx = pGM->SSLTrans_GetSelfCtx();
    ASSERT_NE(nullptr, pCtx);
    EXPECT_EQ(0, log.Count("SSLTrans_CTX_set_cipher_list Failed"));

    // The library's own list, as a context fresh from the same method has it.
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    SSL_CTX* pFresh = pAPI->SSLTrans_CTX_new(pAPI->SSLTrans_Method(Marlo::ENUM_OPENSSL_TLS_server_method));
    ASSERT_NE(nullptr, pFresh);
    ssl_test::SystemSSL sys;
    const std::vector<std::string> vecLibrary = sys.Ciphers(pFresh, false);
    pAPI->CallVoid<Marlo::ENUM_OPENSSL_SSL_CTX_free>(pFresh);
    EXPECT_EQ(vecLibrary, sys.Ciphers(pCtx, false));
    ASSERT_NE(ssl_test::ExpectedServerCiphers(), vecLibrary);

    CSSLTransInterface* pPlain = Interim_CreateSSLServerEx(0, FALSE);
    ASSERT_NE(nullptr, pPlain);
    EXPECT_EQ(pCtx, pPlain->SSLTrans_GetSelfCtx());
    EXPECT_EQ(ssl_test::ExpectedServerCiphers(), sys.Ciphers(pCtx, false));
    EXPECT_TRUE(dynamic_cast<CSSLTrans*>(pGM)->IsGM());
    EXPECT_FALSE(dynamic_cast<CSSLTrans*>(pPlain)->IsGM());
    Interim_DestroySSLTrans(pPlain);
    Interim_DestroySSLTrans(pGM);
}
