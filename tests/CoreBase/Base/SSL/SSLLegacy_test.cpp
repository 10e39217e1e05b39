// A 1.0.2 library (stand-ins loaded through the loader): recognised by its version text, initialised
// once, given a lock array of CRYPTO_num_locks() runtime mutexes and the two callbacks, its load retried
// after the lock array failed, its SSLv23 methods kept, and missing methods failing only their step.
#include "ComInterfaceCoreBase_SSL.h"
#include "OpenSSLAPI.h"
#include "SSLTestUtil.h"
#include "SSLTrans.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using Marlo::COpenSSLAPI;
using Marlo::CSSLTrans;
using Marlo::CSSLTransInterface;

namespace {

typedef void (*LOCKING_CB)(int, int, const char*, int);
typedef unsigned long (*ID_CB)(void);

/* The controls of the stand-ins, reached in the copies the loader mapped. */
struct Fakes {
    void* hCrypto = dlopen(CRYPTO_FAKE_102_PATH, RTLD_NOW | RTLD_LOCAL);
    void* hSSL = dlopen(SSL_FAKE_102_PATH, RTLD_NOW | RTLD_LOCAL);
    void (*SetNumLocks)(int) = reinterpret_cast<void (*)(int)>(dlsym(hCrypto, "CryptoFake102_SetNumLocks"));
    LOCKING_CB (*Locking)
    (void) = reinterpret_cast<LOCKING_CB (*)(void)>(dlsym(hCrypto, "CryptoFake102_LockingCallback"));
    ID_CB (*Id)(void) = reinterpret_cast<ID_CB (*)(void)>(dlsym(hCrypto, "CryptoFake102_IdCallback"));
    int (*LibraryInitCalls)(void) = reinterpret_cast<int (*)(void)>(dlsym(hSSL, "SSLFake102_LibraryInitCalls"));
    const char* (*MethodName)(const SSL_CTX*) =
        reinterpret_cast<const char* (*)(const SSL_CTX*)>(dlsym(hSSL, "SSLFake102_MethodName"));
    const char* (*CipherList)(const SSL_CTX*) =
        reinterpret_cast<const char* (*)(const SSL_CTX*)>(dlsym(hSSL, "SSLFake102_CipherList"));
    int (*ContextsAlive)(void) = reinterpret_cast<int (*)(void)>(dlsym(hSSL, "SSLFake102_ContextsAlive"));

    ~Fakes()
    {
        dlclose(hSSL);
        dlclose(hCrypto);
    }
};

const int LOCK_COUNT = 41;
const int CRYPTO_LOCK_MODE = 1 | 8;   /* lock, write */
const int CRYPTO_UNLOCK_MODE = 2 | 8; /* unlock, write */

} // namespace

TEST(SSLLegacy, A102LibraryGetsTheLegacyInitialisationAndLockArray)
{
    ssl_test::CoreLog log;
    ASSERT_TRUE(log.Started());
    ASSERT_FALSE(CSSLTrans::IsSSLLibLoaded()) << "this process must not have loaded OpenSSL before";
    ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_LIBEAY, CRYPTO_FAKE_102_PATH));
    ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_SSLEAY, SSL_FAKE_102_PATH));
    Fakes fakes;
    ASSERT_NE(nullptr, fakes.SetNumLocks);
    ASSERT_NE(nullptr, fakes.ContextsAlive);

    // The lock count cannot be had: the load fails after the initialisation and is retried later.
    fakes.SetNumLocks(-1);
    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, Interim_CreateSSLServerEx(0, FALSE));
    EXPECT_EQ(NET_LUM_RESOURCE_ERROR, CoreBase_GetLastError());
    COpenSSLAPI* pAPI = COpenSSLAPI::GetInstance();
    EXPECT_EQ(0x1000201Fu + 20, pAPI->GetVersionNum());
    EXPECT_EQ(1, fakes.LibraryInitCalls());
    EXPECT_TRUE(CSSLTrans::IsSSLLibInit());
    EXPECT_FALSE(CSSLTrans::IsSSLLibLoaded());
    EXPECT_EQ(1, log.Count("[ERR] CSSLTrans::SSLInitLockArray, SSLTrans_CRYPTO_num_locks Failed, iLockCount[-1]"));
    EXPECT_EQ(1, log.Count("[ERR] CSSLTrans::LoadSSLLib, SSLInitLockArray Failed"));
    EXPECT_EQ(1, log.Count("[DBG] OpenSSL: SSLeay Version[OpenSSL 1.0.2u  20 Dec 2019]"));
    EXPECT_EQ(1, log.Count("[DBG] COpenSSLAPI::IsAllAPILoaded, Function[OpenSSL_version] Unload"));
    EXPECT_EQ(nullptr, fakes.Locking());

    // Now it can: the retry makes the array, installs the callbacks, and does not initialise again.
    fakes.SetNumLocks(LOCK_COUNT);
    log.Clear();
    CSSLTransInterface* pServer = Interim_CreateSSLServerEx(0, FALSE);
    ASSERT_NE(nullptr, pServer);
    EXPECT_TRUE(CSSLTrans::IsSSLLibLoaded());
    EXPECT_EQ(1, fakes.LibraryInitCalls());
    EXPECT_EQ(0, log.Count("iDllIndex[")) << "the libraries stay loaded";
    EXPECT_EQ(LOCK_COUNT, CSSLTrans::GetLockCount());
    ASSERT_NE(nullptr, fakes.Locking());
    ASSERT_NE(nullptr, fakes.Id());
    // A legacy library keeps version 0 as its SSLv23 method, and gets the default list.
    SSL_CTX* pCtx = pServer->SSLTrans_GetSelfCtx();
    ASSERT_NE(nullptr, pCtx);
    EXPECT_STREQ("SSLv23_server_method", fakes.MethodName(pCtx));
    EXPECT_STREQ(Marlo::CCoreGlobalCtrlBase::GetCipherList(), fakes.CipherList(pCtx));
    EXPECT_EQ(1, fakes.ContextsAlive()) << "the probe context is freed";
    CSSLTransInterface* pClient = Interim_CreateSSLTransEx(0);
    ASSERT_NE(nullptr, pClient);
    EXPECT_STREQ("SSLv23_client_method", fakes.MethodName(pClient->SSLTrans_GetSelfCtx()));
    EXPECT_EQ(2, fakes.ContextsAlive());

    // A method the library does not have fails its set-up without calling anything.
    log.Clear();
    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, Interim_CreateSSLServerEx(10, TRUE));
    EXPECT_EQ(NET_LUM_RESOURCE_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(1, log.Count("[ERR] CSSLTrans::SSLCtxInit, DTLS m_fnServerMethod(), Failed"));
    EXPECT_EQ(nullptr, CSSLTrans::GetCtxInfo(Marlo::ENUM_SSL_CTX_DTLS_SERVER)->pCtx.load());
    EXPECT_EQ(2, fakes.ContextsAlive());

    // The library's locks exclude each other: eight threads count under lock 5.
    LOCKING_CB fnLock = fakes.Locking();
    ID_CB fnId = fakes.Id();
    long lCounter = 0;
    std::vector<unsigned long> vecIds(8, 0);
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 8; ++t) {
        vecThreads.emplace_back([&, t] {
            vecIds[t] = fnId();
            EXPECT_EQ(vecIds[t], fnId());
            for (int i = 0; i < 2000; ++i) {
                fnLock(CRYPTO_LOCK_MODE, 5, __FILE__, __LINE__);
                ++lCounter;
                fnLock(CRYPTO_UNLOCK_MODE, 5, __FILE__, __LINE__);
            }
        });
    }
    for (auto& th : vecThreads) {
        th.join();
    }
    EXPECT_EQ(8 * 2000, lCounter);
    EXPECT_EQ(8u, std::set<unsigned long>(vecIds.begin(), vecIds.end()).size());
    // Numbers outside the array are ignored.
    fnLock(CRYPTO_LOCK_MODE, LOCK_COUNT, __FILE__, __LINE__);
    fnLock(CRYPTO_LOCK_MODE, -1, __FILE__, __LINE__);

    // Freeing the array takes the callbacks back; a late call only logs.
    CSSLTrans::SSLFreeLockArray();
    EXPECT_EQ(nullptr, fakes.Locking());
    EXPECT_EQ(nullptr, fakes.Id());
    EXPECT_EQ(0, CSSLTrans::GetLockCount());
    log.Clear();
    fnLock(CRYPTO_LOCK_MODE, 5, __FILE__, __LINE__);
    EXPECT_EQ(1, log.Count("[ERR] LockingCallback, s_pMutexA is NULL"));
    Interim_DestroySSLTrans(pClient);
    Interim_DestroySSLTrans(pServer);
}
