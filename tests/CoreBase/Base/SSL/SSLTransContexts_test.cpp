// The shared contexts from a fresh process: which (kind, version) creations succeed, which context
// each sets up and with which method, the load counts, the objects' binding, the cipher list the TLS
// server context ends with, and a refused list leaving it as it was.
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"
#include "SSLTestUtil.h"
#include "SSLTrans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Marlo::COpenSSLAPI;
using Marlo::CSSLTrans;
using Marlo::CSSLTransInterface;

namespace {

// Runs one ordered table of creation calls against the process-wide context slots and checks,
// after each call, the last error, the log, the three load counts and the context the new object
// is bound to. The rows build on each other: a row's counts include the uses added by the rows
// before it, so moving or dropping one changes what later rows must expect. Create turns a row
// into the matching call and Count reads a slot. The cipher list, destruction and unload checks
// then work on the contexts the table left behind.
enum Kind { CLIENT, SERVER, GM_SERVER };

struct Row {
    const char* szName;
    Kind kind;
    DWORD dwVersion;
    BOOL bDTLS;
    int iError;           /* 0: an object is made; else the last error of the failure */
    const char* szLine;   /* a line the row writes, or null */
    // Running totals, not the change this row makes: after {2, 4, 1} the next DTLS use gives {2,
    // 4, 2}. The order is fixed by the three checks at the end of the loop.
    int aiCount[3];       /* load counts afterwards: client, TLS server, DTLS server */
    // A server context is set up on its first and its second use, the client context on its first
    // use alone.
    int iSetUps;          /* context set-ups the row runs */
    // Failing rows hold -1, which is not used as an index because the binding is checked for made
    // objects only.
    int iBoundKind;       /* the context the object is bound to */
    // Null skips the method check. The DTLS 9 row needs this: its object is bound to the DTLS slot
    // while that slot still has no context.
    const char* szMethod; /* the method of that context */
};

// The client call takes no DTLS flag, so bDTLS has no effect on CLIENT rows.
CSSLTransInterface* Create(const Row& row)
{
    switch (row.kind) {
    case CLIENT:
        return Interim_CreateSSLTransEx(row.dwVersion);
    case SERVER:
        return Interim_CreateSSLServerEx(row.dwVersion, row.bDTLS);
    default:
        return Interim_CreateSSLServerGMEx(row.dwVersion, row.bDTLS);
    }
}

int Count(int iKind)
{
    return CSSLTrans::GetCtxInfo(iKind)->iLoadCount.load();
}

} // namespace

// One long test rather than several, because contexts outlive their objects and a second test in
// the process would not start from empty slots.
TEST(SSLTransContexts, CreationTableFromAFreshProcess)
{
    ssl_test::CoreLog log;
    ASSERT_TRUE(log.Started());
    for (int i = 0; i < Marlo::ENUM_SSL_CTX_COUNT; ++i) {
        ASSERT_EQ(nullptr, CSSLTrans::GetCtxInfo(i)->pCtx.load()) << "this process must not have made contexts before";
    }
    const int C = Marlo::ENUM_SSL_CTX_CLIENT, T = Marlo::ENUM_SSL_CTX_TLS_SERVER, D = Marlo::ENUM_SSL_CTX_DTLS_SERVER;
    // Server 7 appears twice on purpose: it fails while the TLS slot is empty and succeeds once
    // server 0 has filled it. The version picks the count that rises, while bDTLS picks the
    // binding: DTLS 9 adds a TLS use but binds to the DTLS slot, and 11 without the flag does the
    // reverse.
    const Row rows[] = {
        {"client 6 is a server-only value",
         CLIENT,
         6,
         FALSE,
         17,
         "[ERR] Interim_CreateSSLTransEx, Invalid dwSSLVersion[6]",
         {0, 0, 0},
         0,
         -1,
         nullptr},
        {"server 12 is out of range",
         SERVER,
         12,
         FALSE,
         17,
         "[ERR] Interim_CreateSSLServerEx, Invalid dwSSLVersion[12]",
         {0, 0, 0},
         0,
         -1,
         nullptr},
        {"GM server 12 is out of range",
         GM_SERVER,
         12,
         FALSE,
         17,
         "[ERR] Interim_CreateSSLServerGMEx, Invalid dwSSLVersion[12]",
         {0, 0, 0},
         0,
         -1,
         nullptr},
        {"server 7 cannot make the first TLS context",
         SERVER,
         7,
         FALSE,
         41,
         "[ERR] CSSLTrans::SSLCtxInit, TLS dwSSLVersion[7], Failed",
         {0, 0, 0},
         0,
         -1,
         nullptr},
        {"client 0 makes the client context with today's method",
         CLIENT,
         0,
         FALSE,
         0,
         nullptr,
         {1, 0, 0},
         1,
         C,
         "TLS_client_method"},
        {"client 5 reuses it", CLIENT, 5, FALSE, 0, nullptr, {2, 0, 0}, 0, C, "TLS_client_method"},
        {"server 0 makes the TLS server context",
         SERVER,
         0,
         FALSE,
         0,
         "[INF] CSSLTrans::SSLCtxInit, TLS Method[TLS_server_method]",
         {2, 1, 0},
         1,
         T,
         "TLS_server_method"},
        {"server 7 now only reuses it, set up a second time",
         SERVER,
         7,
         FALSE,
         0,
         nullptr,
         {2, 2, 0},
         1,
         T,
         "TLS_server_method"},
        {"the third server only counts", SERVER, 5, FALSE, 0, nullptr, {2, 3, 0}, 0, T, "TLS_server_method"},
        {"DTLS 9 is a TLS version", SERVER, 9, TRUE, 0, nullptr, {2, 4, 0}, 0, D, nullptr},
        {"DTLS 10 makes the DTLS context",
         SERVER,
         10,
         TRUE,
         0,
         "[INF] CSSLTrans::SSLCtxInit, DTLS Method[DTLSv1_server_method]",
         {2, 4, 1},
         1,
         D,
         "DTLSv1_server_method"},
        {"DTLS 11 reuses it, set up a second time",
         SERVER,
         11,
         TRUE,
         0,
         nullptr,
         {2, 4, 2},
         1,
         D,
         "DTLSv1_server_method"},
        {"DTLS 11 a third time only counts", SERVER, 11, TRUE, 0, nullptr, {2, 4, 3}, 0, D, "DTLSv1_server_method"},
        {"a DTLS version on a TLS object sets up the DTLS context",
         SERVER,
         11,
         FALSE,
         0,
         nullptr,
         {2, 4, 4},
         0,
         T,
         "TLS_server_method"},
        {"GM server on the TLS context", GM_SERVER, 0, FALSE, 0, nullptr, {2, 5, 4}, 0, T, "TLS_server_method"},
        {"client 1 on a 3.x library", CLIENT, 1, FALSE, 0, nullptr, {3, 5, 4}, 0, C, "TLS_client_method"},
    };
    ssl_test::SystemSSL sys;
    // Objects are kept until the table is done, so no destruction happens between two rows.
    std::vector<CSSLTransInterface*> vecObjects;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        log.Clear();
        // Without this reset the 17 left by the first row would satisfy the second row, which
        // expects 17 too.
        CoreBase_SetLastError(0);
        CSSLTransInterface* p = Create(row);
        if (row.iError != 0) {
            EXPECT_EQ(nullptr, p);
            EXPECT_EQ(row.iError, CoreBase_GetLastError());
        } else {
            ASSERT_NE(nullptr, p);
            vecObjects.push_back(p);
            // The kind flags and the bound slot are read through the concrete class.
            CSSLTrans* pTrans = dynamic_cast<CSSLTrans*>(p);
            ASSERT_NE(nullptr, pTrans);
            EXPECT_EQ(row.kind != CLIENT, pTrans->IsServer() != 0);
            EXPECT_EQ(row.kind == GM_SERVER, pTrans->IsGM() != 0);
            EXPECT_EQ(row.kind != CLIENT && row.bDTLS, pTrans->IsDTLS() != 0);
            EXPECT_EQ(CSSLTrans::GetCtxInfo(row.iBoundKind), pTrans->GetSelfCtxInfo());
            // For the DTLS 9 row both sides are null.
            EXPECT_EQ(CSSLTrans::GetCtxInfo(row.iBoundKind)->pCtx.load(), p->SSLTrans_GetSelfCtx());
            if (row.szMethod != nullptr) {
                ASSERT_NE(nullptr, sys.Method(row.szMethod));
                EXPECT_EQ(sys.Method(row.szMethod), sys.MethodOf(p->SSLTrans_GetSelfCtx()));
            }
            // Creation binds a context but makes no SSL object yet.
            EXPECT_EQ(nullptr, p->SSLTrans_GetSSL());
        }
        if (row.szLine != nullptr) {
            EXPECT_EQ(1, log.Count(row.szLine)) << log.Dump("SSL");
        }
        // Failing rows are checked here as well: they must report no set-up and leave the counts
        // as they were.
        EXPECT_EQ(row.iSetUps, log.Count("CSSLTrans::SSLCtxInit, SUCC, ")) << log.Dump("SSLCtxInit");
        EXPECT_EQ(row.aiCount[0], Count(C));
        EXPECT_EQ(row.aiCount[1], Count(T));
        EXPECT_EQ(row.aiCount[2], Count(D));
    }
    // The log is cleared at the top of the loop, so it still holds the lines of the last row here.
    EXPECT_EQ(1, log.Count("CSSLTrans::CSSLTrans, bServerLink[0], m_pSelfCtx[0x")) << "the client line of the last row";

    // The TLS server context holds the default list less the suites OpenSSL 3 dropped.
    SSL_CTX* pServerCtx = CSSLTrans::GetCtxInfo(T)->pCtx.load();
    EXPECT_EQ(ssl_test::ExpectedServerCiphers(), sys.Ciphers(pServerCtx, false));
    EXPECT_EQ(ssl_test::ExpectedServerCiphers(), sys.Ciphers(CSSLTrans::GetCtxInfo(D)->pCtx.load(), false));
    // Guards the two comparisons above, which would also pass if both lists were empty.
    EXPECT_EQ(10u, ssl_test::ExpectedServerCiphers().size());

    // A list the library refuses is a failure and leaves the context's list alone.
    const std::vector<std::string> vecBefore = sys.Ciphers(pServerCtx, false);
    EXPECT_EQ(0, COpenSSLAPI::GetInstance()->SSLTrans_CTX_set_cipher_list(pServerCtx, "ECC-SM4-SM3", -1));
    EXPECT_EQ(vecBefore, sys.Ciphers(pServerCtx, false));

    // Destroying the objects leaves the contexts and the counts.
    for (CSSLTransInterface* p : vecObjects) {
        Interim_DestroySSLTrans(p);
    }
    EXPECT_EQ(3, Count(C));
    EXPECT_EQ(5, Count(T));
    EXPECT_EQ(pServerCtx, CSSLTrans::GetCtxInfo(T)->pCtx.load());

    // Giving uses back counts down to 0 and stops there.
    log.Clear();
    // The first flag picks client or server and the second picks DTLS among the servers. This call
    // takes the client count from 3 to 2.
    EXPECT_TRUE(CSSLTrans::UnloadSSLLib(FALSE, FALSE));
    EXPECT_EQ(1, log.Count("[DBG] CSSLTrans::UnloadSSLLib, m_iLoadCount[2]"));
    // Two of these calls take the count from 2 to 0. The third finds 0, logs that nothing is
    // loaded and still returns TRUE.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(CSSLTrans::UnloadSSLLib(FALSE, FALSE));
    }
    EXPECT_EQ(0, Count(C));
    EXPECT_EQ(1, log.Count("[DBG] CSSLTrans::UnloadSSLLib, Lib Not Load"));
    // The DTLS count drops from 4 to 3 and, below, the TLS count from 5 to 4. The two log texts
    // differ by a comma after ServerLink, which tells the branches apart.
    EXPECT_TRUE(CSSLTrans::UnloadSSLLib(TRUE, TRUE));
    EXPECT_EQ(1, log.Count("[DBG] CSSLTrans::UnloadSSLLib, ServerLink m_iLoadCount[3]"));
    EXPECT_TRUE(CSSLTrans::UnloadSSLLib(TRUE, FALSE));
    EXPECT_EQ(1, log.Count("[DBG] CSSLTrans::UnloadSSLLib, ServerLink, m_iLoadCount[4]"));
    // The client count is 0 by now, yet its context pointer is still set.
    EXPECT_NE(nullptr, CSSLTrans::GetCtxInfo(C)->pCtx.load()) << "no context is ever freed";
}
