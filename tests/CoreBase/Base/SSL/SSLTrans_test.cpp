// The transport object and its entry points on the system OpenSSL: the crypto instance, destruction,
// the CoreBase_ guards, the session slots without a session, and the options command on real contexts.
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"
#include "SSLTestUtil.h"
#include "SSLTrans.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

using Marlo::COpenSSLAPI;
using Marlo::CSSLTrans;
using Marlo::CSSLTransInterface;

namespace {

// Starts from a running core and an emptied log, so the counts in a test cover the lines logged by
// its own body and not those of the start-up.
class SSLTransTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_log.Started());
        m_log.Clear();
    }
    ssl_test::CoreLog m_log;
};

} // namespace

TEST_F(SSLTransTest, CryptoInstanceIsOneClientObjectUntilTheLastStop)
{
    // Asking for the instance is what brings it up: the library is loaded and the SSL service is
    // registered by the time the checks below run.
    CSSLTransInterface* p1 = Interim_GetCryptionIns();
    ASSERT_NE(nullptr, p1);
    EXPECT_EQ(p1, Interim_GetCryptionIns());
    EXPECT_EQ(p1, Marlo::GetSSLTrans());
    // The interface does not show the object's kind, so the checks go through the concrete class.
    CSSLTrans* pTrans = dynamic_cast<CSSLTrans*>(p1);
    ASSERT_NE(nullptr, pTrans);
    EXPECT_FALSE(pTrans->IsServer());
    EXPECT_FALSE(pTrans->IsDTLS());
    EXPECT_TRUE(CSSLTrans::IsSSLLibLoaded());
    EXPECT_TRUE(GetCoreGlobalCtrl()->HasService(Marlo::ENUM_CORE_SERVICE_SSL_TRANS));
    EXPECT_EQ(COpenSSLAPI::GetInstance(), Marlo::GetOpenSSLAPI());

    // Its users never destroy it: a try is refused and it stays usable.
    Interim_DestroySSLTrans(p1);
    EXPECT_EQ(1, m_log.Count("[ERR] Interim_DestroySSLTrans, pSSLTrans[0x")) << m_log.Dump("Destroy");
    EXPECT_EQ(p1, Interim_GetCryptionIns());
    // Calling a slot after the refused destroy shows that the object behind the pointer is still
    // alive.
    EXPECT_FALSE(p1->SSLTrans_Reserved());

    // The last stop deletes it; while stopped there is none.
    ASSERT_TRUE(CoreBase_Fini());
    EXPECT_FALSE(GetCoreGlobalCtrl()->HasService(Marlo::ENUM_CORE_SERVICE_SSL_TRANS));
    EXPECT_EQ(nullptr, Interim_GetCryptionIns());
    EXPECT_EQ(nullptr, Marlo::GetOpenSSLAPI());
    // Brings back the started state that SetUp left. The new instance is checked for null alone:
    // p1 is deleted by then, and a new object may well get the same address.
    ASSERT_TRUE(CoreBase_Init());
    EXPECT_NE(nullptr, Interim_GetCryptionIns());
}

TEST_F(SSLTransTest, DestroyTakesOnlyTransportObjects)
{
    Interim_DestroySSLTrans(nullptr);
    EXPECT_EQ(1, m_log.Count("[ERR] Interim_DestroySSLTrans, pSSLTrans == NULL"));
    CSSLTransInterface* p = Interim_CreateSSLServerEx(0, FALSE);
    ASSERT_NE(nullptr, p);
    SSL_CTX* pCtx = p->SSLTrans_GetSelfCtx();
    ASSERT_NE(nullptr, pCtx);
    // Read after the creation, so the count already includes p and must be the same once p is
    // gone.
    const int iCount = CSSLTrans::GetCtxInfo(Marlo::ENUM_SSL_CTX_TLS_SERVER)->iLoadCount.load();
    // Drops the lines of the creation and of the null call above, leaving those of the one destroy
    // under test.
    m_log.Clear();
    Interim_DestroySSLTrans(p);
    EXPECT_EQ(1, m_log.Count("Interim_DestroySSLTrans, pInstance[0x"));
    // The session pointer is 0x0 because no session was ever opened on this object, while its
    // context was bound at creation.
    EXPECT_EQ(1, m_log.Count("CSSLTrans::SSLTrans_free, m_pSSL[0x0], m_pSelfCtx[0x"));
    // The context belongs to the shared table and not to the object: destroying p leaves the same
    // pointer in place for later servers.
    EXPECT_EQ(pCtx, CSSLTrans::GetCtxInfo(Marlo::ENUM_SSL_CTX_TLS_SERVER)->pCtx.load());
    EXPECT_EQ(iCount, CSSLTrans::GetCtxInfo(Marlo::ENUM_SSL_CTX_TLS_SERVER)->iLoadCount.load());
}

TEST_F(SSLTransTest, GuardsAnswerNotStartedWhileTheCoreIsStopped)
{
    // The calls are kept as functions so that the same rows can run twice, first with the core
    // started and then with it stopped.
    struct {
        const char* szName;
        std::function<CSSLTransInterface*()> fnCreate;
        BOOL bServer;
    } const rows[] = {
        {"CoreBase_CreateSSLTrans", [] { return CoreBase_CreateSSLTrans(); }, FALSE},
        {"CoreBase_CreateSSLTransEx", [] { return CoreBase_CreateSSLTransEx(5); }, FALSE},
        {"CoreBase_CreateSSLServer", [] { return CoreBase_CreateSSLServer(); }, TRUE},
        {"CoreBase_CreateSSLServerEx", [] { return CoreBase_CreateSSLServerEx(6); }, TRUE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        CSSLTransInterface* p = row.fnCreate();
        ASSERT_NE(nullptr, p);
        // Tells the two families apart: the client entry points must not give a server object, nor
        // the server ones a client.
        EXPECT_EQ(row.bServer, dynamic_cast<CSSLTrans*>(p)->IsServer());
        EXPECT_TRUE(CoreBase_DestroySSLTrans(p));
    }
    // Client kinds end at 5, which the row above accepts, so 6 is the first one refused. For
    // servers 6 is still a valid kind.
    EXPECT_EQ(nullptr, CoreBase_CreateSSLTransEx(6));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());

    ASSERT_TRUE(CoreBase_Fini());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        // Cleared per row, so that an error left by the row before cannot pass for this one's.
        CoreBase_SetLastError(0);
        EXPECT_EQ(nullptr, row.fnCreate());
        EXPECT_EQ(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());
    }
    CoreBase_SetLastError(0);
    // The pointer is null as well, but the error must be the not-started one: the guard answers
    // for the state of the core, whatever the argument.
    EXPECT_FALSE(CoreBase_DestroySSLTrans(nullptr));
    EXPECT_EQ(NET_LUM_NOT_INIT_ERROR, CoreBase_GetLastError());
    // Below the guards, a stopped core has no SSL library lock to give.
    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, Interim_CreateSSLServerEx(0, FALSE));
    EXPECT_EQ(NET_LUM_RESOURCE_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(nullptr, Interim_CreateSSLTransEx(0));
    EXPECT_EQ(NET_LUM_RESOURCE_ERROR, CoreBase_GetLastError());
    // Leaves the core started again, as it was before the stop above.
    ASSERT_TRUE(CoreBase_Init());
}

// The object has a context but no SSL session. Each slot in the table must then give its own
// failure value, and neither create a session nor write to the buffers and flags handed to it.
TEST_F(SSLTransTest, SessionSlotsWithoutASessionFailWithoutTouchingTheCaller)
{
    CSSLTransInterface* p = Interim_CreateSSLTransEx(0);
    ASSERT_NE(nullptr, p);
    BYTE aby[64] = {0};
    BOOL bFlag = 0;
    int iFlag = 0;
    // The slots differ in return type, so each call is widened to long long and compared with the
    // failure value of its row. That value is -1 for the plain and timed reads and writes and 0
    // for most others. The ctrl row passes 77 as its last argument and expects just that back,
    // which shows that the caller chooses the answer for a missing session.
    struct {
        const char* szSlot;
        std::function<long long()> fnCall;
        long long llFail;
    } const rows[] = {
        {"connect_with_timeout", [&] { return (long long)p->SSLTrans_connect_with_timeout(3, 10); }, 0},
        {"accept_with_timeout", [&] { return (long long)p->SSLTrans_accept_with_timeout(3, 10); }, 0},
        {"read", [&] { return (long long)p->SSLTrans_read(aby, sizeof(aby), &bFlag); }, -1},
        {"write", [&] { return (long long)p->SSLTrans_write(aby, 4); }, -1},
        {"read_with_timeout", [&] { return (long long)p->SSLTrans_read_with_timeout(3, aby, 64, 10); }, -1},
        {"write_with_timeout", [&] { return (long long)p->SSLTrans_write_with_timeout(3, aby, 4, 10); }, -1},
        {"read_with_BIO", [&] { return (long long)p->SSLTrans_read_with_BIO(aby, 4, aby, 64, &iFlag); }, 0},
        {"write_with_BIO", [&] { return (long long)p->SSLTrans_write_with_BIO(aby, 4, aby, 64); }, 0},
        {"set_tlsext_host_name", [&] { return (long long)p->SSLTrans_set_tlsext_host_name("a"); }, 0},
        {"set_alpn_protos", [&] { return (long long)p->SSLTrans_set_alpn_protos(aby, 3); }, 0},
        {"set_read_write", [&] { return (long long)p->SSL_BIO_set_read_write(); }, 0},
        {"ctrl", [&] { return (long long)p->SSLTrans_ctrl(55, 0, nullptr, 77); }, 77},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szSlot);
        EXPECT_EQ(row.llFail, row.fnCall());
        // Checked after each row, so a slot that quietly made a session is named by the trace.
        EXPECT_EQ(nullptr, p->SSLTrans_GetSSL());
    }
    for (BYTE by : aby) {
        EXPECT_EQ(0, by) << "no slot wrote anything";
    }
    EXPECT_EQ(0, iFlag);
    // The rows above may have set an error, so it is cleared before the reserved slot is asked.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(p->SSLTrans_Reserved());
    EXPECT_EQ(0, CoreBase_GetLastError()) << "the reserved slot answers 0 and is no failure";
    Interim_DestroySSLTrans(p);
}

TEST_F(SSLTransTest, GMIsAPropertyOfTheObject)
{
    // The GM server is made first and the others after it. Were the property kept in shared state,
    // the later constructions would overwrite it and the first check would fail.
    CSSLTransInterface* pGM = Interim_CreateSSLServerGMEx(0, FALSE);
    CSSLTransInterface* pPlain = Interim_CreateSSLServerEx(0, FALSE);
    CSSLTransInterface* pClient = Interim_CreateSSLTransEx(0);
    ASSERT_NE(nullptr, pGM);
    ASSERT_NE(nullptr, pPlain);
    ASSERT_NE(nullptr, pClient);
    EXPECT_TRUE(dynamic_cast<CSSLTrans*>(pGM)->IsGM()) << "later constructions do not clear it";
    EXPECT_FALSE(dynamic_cast<CSSLTrans*>(pPlain)->IsGM());
    EXPECT_FALSE(dynamic_cast<CSSLTrans*>(pClient)->IsGM());
    // Asks for GM in the third argument on an object that is not a server, and the request has no
    // effect. The object lives on the stack, so it is not handed to Interim_DestroySSLTrans.
    CSSLTrans direct(FALSE, FALSE, TRUE);
    EXPECT_FALSE(direct.IsGM()) << "only servers are national-crypto objects";
    Interim_DestroySSLTrans(pGM);
    Interim_DestroySSLTrans(pPlain);
    Interim_DestroySSLTrans(pClient);
}

TEST_F(SSLTransTest, OptionsCommandTakesEffectOnRealContextsAndSessions)
{
    // Getting the crypto instance loads the library, which the direct calls through the function
    // table below rely on.
    ASSERT_NE(nullptr, Interim_GetCryptionIns());
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    // Options are read back through this helper and not through the wrapper under test, so the
    // wrapper's own answer is not the only evidence.
    ssl_test::SystemSSL sys;
    SSL_CTX* pCtx = pAPI->SSLTrans_CTX_new(pAPI->SSLTrans_Method(Marlo::ENUM_OPENSSL_TLS_method));
    ASSERT_NE(nullptr, pCtx);
    const uint64_t u64Pref = SSL_OP_CIPHER_SERVER_PREFERENCE;
    // The bit must be clear at the start, or finding it set later would prove nothing.
    ASSERT_EQ(0u, sys.CtxOptions(pCtx) & u64Pref);
    // Today's library ignores the control command itself ...
    EXPECT_EQ(0, pAPI->Call<Marlo::ENUM_OPENSSL_SSL_CTX_ctrl>(-1L, pCtx, OPENSSL_CTRL_OPTIONS, (long)u64Pref, nullptr));
    EXPECT_EQ(0u, sys.CtxOptions(pCtx) & u64Pref);
    // ... the wrapper applies it.
    EXPECT_NE(0, pAPI->SSLTrans_CTX_ctrl(pCtx, OPENSSL_CTRL_OPTIONS, (long)u64Pref, nullptr, -1) & (long)u64Pref);
    // Masked to the one bit, because a new context may carry other options by default.
    EXPECT_EQ(u64Pref, sys.CtxOptions(pCtx) & u64Pref);

    SSL* pSSL = pAPI->SSLTrans_new(pCtx);
    ASSERT_NE(nullptr, pSSL);
    const uint64_t u64NoTicket = SSL_OP_NO_TICKET;
    // A new session takes over the options of its context, so this also shows that the ticket bit
    // was not set there.
    EXPECT_EQ(0u, sys.Options(pSSL) & u64NoTicket);
    pAPI->SSLTrans_ctrl(pSSL, OPENSSL_CTRL_OPTIONS, (long)u64NoTicket, nullptr, -1);
    EXPECT_EQ(u64NoTicket, sys.Options(pSSL) & u64NoTicket);
    // No transport object owns these two raw handles, so the test frees them itself, the session
    // before the context it came from.
    pAPI->SSLTrans_free(pSSL);
    pAPI->CallVoid<Marlo::ENUM_OPENSSL_SSL_CTX_free>(pCtx);
}

TEST_F(SSLTransTest, LoadCountStopsAtItsLimit)
{
    Marlo::INTER_SSL_CTX_INFO* pInfo = CSSLTrans::GetCtxInfo(Marlo::ENUM_SSL_CTX_CLIENT);
    // Makes sure the client context exists before its counter is overwritten, so the two creations
    // below just count on it.
    CSSLTransInterface* pFirst = Interim_CreateSSLTransEx(0);
    ASSERT_NE(nullptr, pFirst);
    // The counter is shared by the whole process; the saved value is put back below so that later
    // tests see a true count.
    const int iSaved = pInfo->iLoadCount.load();
    pInfo->iLoadCount.store(INT_MAX - 1);
    // From INT_MAX - 1 the first creation reaches INT_MAX and the second must leave it there. One
    // more step would overflow a signed int.
    CSSLTransInterface* apObject[2] = {Interim_CreateSSLTransEx(0), Interim_CreateSSLTransEx(3)};
    EXPECT_EQ(INT_MAX, pInfo->iLoadCount.load()) << "counted up to the limit, not past it";
    for (CSSLTransInterface* p : apObject) {
        // Reaching the limit stops the counting and not the creation, so both objects must exist.
        EXPECT_NE(nullptr, p);
        Interim_DestroySSLTrans(p);
    }
    pInfo->iLoadCount.store(iSaved);
    Interim_DestroySSLTrans(pFirst);
}
