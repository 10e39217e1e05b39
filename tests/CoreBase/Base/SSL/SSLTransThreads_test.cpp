// Eight threads creating and destroying transport objects of every kind at once, from a process that
// has not loaded OpenSSL yet, so the first load and the first context set-ups race as well.
#include "ComInterfaceCoreBase_SSL.h"
#include "SSLTestUtil.h"
#include "SSLTrans.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using Marlo::CSSLTrans;
using Marlo::CSSLTransInterface;

namespace {

// The totals checked at the end follow from these two: 8 threads with 40 rounds make 320 client
// objects, 640 TLS servers (a plain and a GM one per round) and 320 DTLS servers.
const int THREADS = 8;
const int ROUNDS = 40;

} // namespace

TEST(SSLTransThreads, EightThreadsCreateAndDestroyAtOnce)
{
    ssl_test::CoreLog log;
    ASSERT_TRUE(log.Started());
    ASSERT_FALSE(CSSLTrans::IsSSLLibLoaded()) << "this process must not have loaded OpenSSL before";
    std::atomic<int> iReady{0};
    std::atomic<int> iFailures{0};
    std::atomic<int> iMadeClient{0}, iMadeTLS{0}, iMadeDTLS{0};
    std::vector<CSSLTransInterface*> vecCrypto(THREADS, nullptr);
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < THREADS; ++t) {
        // The counter t is captured by value because the loop goes on changing it; the rest is
        // shared by reference. A thread writes just its own slot of vecCrypto, which has its full
        // size beforehand, so the slots need no lock.
        vecThreads.emplace_back([&, t] {
            iReady.fetch_add(1);
            // Holds the early threads until the last one has arrived, so that the first library
            // load is really contended instead of being finished by the first thread.
            while (iReady.load() < THREADS) {
                std::this_thread::yield();
            }
            for (int i = 0; i < ROUNDS; ++i) {
                // The kind differs per thread and round, so every context is first made under contention.
                CSSLTransInterface* apObject[4] = {
                    Interim_CreateSSLTransEx((DWORD)((t + i) % 6)),
                    Interim_CreateSSLServerEx((DWORD)((t + i) % 7), FALSE),
                    Interim_CreateSSLServerEx((DWORD)(10 + (t + i) % 2), TRUE),
                    Interim_CreateSSLServerGMEx(0, FALSE),
                };
                // For example, thread 3 in round 5 has t + i = 8 and asks for client kind 2, TLS
                // server kind 1 and DTLS kind 10.
                iMadeClient.fetch_add(apObject[0] != nullptr ? 1 : 0);
                iMadeTLS.fetch_add((apObject[1] != nullptr ? 1 : 0) + (apObject[3] != nullptr ? 1 : 0));
                iMadeDTLS.fetch_add(apObject[2] != nullptr ? 1 : 0);
                CSSLTransInterface* pCrypto = Interim_GetCryptionIns();
                // The first round records the instance; a later round that gets another pointer
                // counts as a failure.
                if (vecCrypto[t] == nullptr) {
                    vecCrypto[t] = pCrypto;
                } else if (vecCrypto[t] != pCrypto) {
                    iFailures.fetch_add(1);
                }
                for (CSSLTransInterface* p : apObject) {
                    if (p == nullptr) {
                        iFailures.fetch_add(1);
                        // A failed creation is counted and skipped, as there is nothing to query
                        // or destroy.
                        continue;
                    }
                    if (p->SSLTrans_GetSelfCtx() == nullptr) {
                        iFailures.fetch_add(1); // made after its context: bound to it
                    }
                    Interim_DestroySSLTrans(p);
                }
            }
        });
    }
    for (auto& th : vecThreads) {
        // The totals and vecCrypto are read after the joins, when no thread writes them any more.
        th.join();
    }
    EXPECT_EQ(0, iFailures.load());
    EXPECT_EQ(THREADS * ROUNDS, iMadeClient.load());
    EXPECT_EQ(2 * THREADS * ROUNDS, iMadeTLS.load());
    EXPECT_EQ(THREADS * ROUNDS, iMadeDTLS.load());
    for (int t = 1; t < THREADS; ++t) {
        EXPECT_EQ(vecCrypto[0], vecCrypto[t]);
    }
    // Needed besides the comparisons above, which would also hold if every thread had got null.
    ASSERT_NE(nullptr, vecCrypto[0]);
    // Every creation was counted once, under the lock.
    EXPECT_EQ(iMadeClient.load(), CSSLTrans::GetCtxInfo(Marlo::ENUM_SSL_CTX_CLIENT)->iLoadCount.load());
    // The objects are all destroyed by now, so equality also shows that destruction does not lower
    // a load count. The GM servers are counted with the TLS server context.
    EXPECT_EQ(iMadeTLS.load(), CSSLTrans::GetCtxInfo(Marlo::ENUM_SSL_CTX_TLS_SERVER)->iLoadCount.load());
    EXPECT_EQ(iMadeDTLS.load(), CSSLTrans::GetCtxInfo(Marlo::ENUM_SSL_CTX_DTLS_SERVER)->iLoadCount.load());
    EXPECT_EQ(1, log.Count("COpenSSLAPI::LoadAPI, m_dwOpenSSLVeresion[")) << "the table is bound once";
    EXPECT_EQ(1, log.Count("CSSLTrans::SSLCtxInit, SUCC, bServerLink[0]")) << "the client context is set up once";
}
