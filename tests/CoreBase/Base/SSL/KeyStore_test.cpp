/* The RSA and ECDH key stores: the copy-out table, the refresh through a short interval, renewal
 * under concurrent readers, the core's getters and its housekeeping turn. */
#include "ECDHKey.h"
#include "RSAKey.h"
#include "SSLCryptoTestUtil.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace ssl_test;
using Marlo::CECDHKey;
using Marlo::CRSAKey;

namespace {

Marlo::CCoreGlobalCtrlBase* Ctrl()
{
    return GetCoreGlobalCtrl();
}

// Polls every 5 ms. The predicate is tested before the clock, so a condition that already holds
// gives true even with a limit of 0 seconds. The limit is looked at only between two predicate
// calls, so a predicate that blocks is not cut short.
template <class Pred>
bool WaitFor(Pred fnDone, int iSeconds = 60)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The descriptor st points into this object's own two arrays, so use the object in place: a copied
// one would still point at the buffers of its source. The sizes given may be smaller than 512, to
// act out a short buffer, but never larger.
struct EcdhCopy {
    BYTE abyPri[512];
    BYTE abyPub[512];
    INTER_ECDH_KEY st;
    EcdhCopy(DWORD dwPriSize, DWORD dwPubSize, DWORD dwForm)
    {
        memset(abyPri, 0, sizeof(abyPri));
        memset(abyPub, 0, sizeof(abyPub));
        // Both lengths start at 0, so Pub() and Pri() give empty text until a copy succeeds.
        st = {abyPri, abyPub, dwPriSize, dwPubSize, 0, 0, dwForm};
    }
    std::string Pub() const { return Hex(abyPub, st.dwPubKeyLen); }
    std::string Pri() const { return Hex(abyPri, st.dwPriKeyLen); }
};

// The log member lives as long as one test, and under it the core is running: the getters on
// Ctrl() hand out stores here. A test that needs the core stopped must not use this fixture, as
// KeyStoreLifeTest does not.
class KeyStoreTest : public ::testing::Test {
protected:
    CoreLog m_log;
};

} // namespace

// Both stores are locals on which Start() was never called, so the refusal comes from the store's
// own flag, although the core is running. It also leaves the last error alone, unlike the bad
// arguments in the table test, which set 17.
TEST_F(KeyStoreTest, StoresAnswerNothingBeforeStart)
{
    CRSAKey rsa;
    BYTE abyPub[RSA_KEY_1024_PUB_SIZE], abyPri[RSA_KEY_1024_PRI_SIZE];
    DWORD dwPub = 0, dwPri = 0;
    EXPECT_FALSE(rsa.GetRSAKey(abyPub, &dwPub, abyPri, &dwPri));
    EXPECT_EQ(1, m_log.Count("CRSAKey::GetRSAKey, m_bInitSucc is False"));
    CECDHKey ecdh;
    EcdhCopy copy(512, 512, 0);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(ecdh.GetECDHKey(TYPE_SECP_256_R1, &copy.st));
    EXPECT_EQ(1, m_log.Count("CECDHKey::GetECDHKey, m_bInitSucc is False"));
    EXPECT_EQ(0, CoreBase_GetLastError()) << "the last error stays";
}

/* One row of the GetECDHKey table. */
struct EcdhRow {
    const char* szName;
    int iType;
    DWORD dwForm;
    DWORD dwPriSize;
    DWORD dwPubSize;
    BOOL bOk;
    DWORD dwPubLen;    /* on success */
    int iLastError;    /* -1: unchanged */
    const char* szLog; /* null: no line */
};

TEST_F(KeyStoreTest, GetECDHKeyTable)
{
    ASSERT_TRUE(m_log.Started());
    CECDHKey* pStore = Ctrl()->GetECDHEncrypt();
    ASSERT_NE(nullptr, pStore);
    EXPECT_EQ(pStore, Ctrl()->GetECDHEncrypt()) << "one store per start";
    // An uncompressed point is one byte 0x04 and two coordinates: 1 + 2 * 32 = 65 for P-256 and
    // SM2, 1 + 2 * 48 = 97 for P-384. The DER form of P-256 puts 26 bytes in front of its point,
    // which makes 91. Room for exactly 65 or 97 is enough, 96 is one short, and 65 does not hold
    // the DER form.
    const EcdhRow aRows[] = {
        {"P256Raw", TYPE_SECP_256_R1, 0, 512, 65, TRUE, 65, -1, nullptr},
        {"P256Der", TYPE_SECP_256_R1, 1, 512, 512, TRUE, 91, -1, nullptr},
        {"P256DerNoRoom", TYPE_SECP_256_R1, 1, 512, 65, FALSE, 0, 17, "GetECDHKey, Buf no enough"},
        {"P256PriNoRoom", TYPE_SECP_256_R1, 0, 20, 512, FALSE, 0, 17, "GetECDHKey, Buf no enough"},
        {"P384RawFormIgnored", TYPE_SECP_384_R1, 1, 512, 97, TRUE, 97, -1, nullptr},
        {"P384PubNoRoom", TYPE_SECP_384_R1, 0, 512, 96, FALSE, 0, 17, "GetECDHKey, Buf no enough"},
        {"SM2Raw", TYPE_SECP_SM2, 4, 512, 65, TRUE, 65, -1, nullptr},
        {"SM2SecondFormEmpty", TYPE_SECP_SM2, 5, 512, 65, TRUE, 0, -1, nullptr},
        {"SM2WrongForm", TYPE_SECP_SM2, 1, 512, 512, FALSE, 0, -1, "GetECDHKey, Wrong SM2 KeyType[1]"},
        {"UnknownType", 7, 0, 512, 512, FALSE, 0, -1, nullptr},
    };
    for (const EcdhRow& row : aRows) {
        SCOPED_TRACE(row.szName);
        // Log, last error and buffers are all fresh for each row, so nothing checked below can be
        // left from the row before.
        m_log.Clear();
        CoreBase_SetLastError(0);
        EcdhCopy copy(row.dwPriSize, row.dwPubSize, row.dwForm);
        EXPECT_EQ(row.bOk, pStore->GetECDHKey(row.iType, &copy.st));
        EXPECT_EQ(row.iLastError < 0 ? 0 : row.iLastError, CoreBase_GetLastError());
        if (row.szLog != nullptr) {
            EXPECT_EQ(1, m_log.Count(row.szLog));
        } else {
            // The bare method name is searched for, so a row without a log text allows no line of
            // that method at all. This holds for the unknown type too, which fails silently.
            EXPECT_EQ(0, m_log.Count("GetECDHKey")) << m_log.Dump("GetECDHKey");
        }
        if (row.bOk) {
            EXPECT_EQ(row.dwPubLen, copy.st.dwPubKeyLen);
            EXPECT_GT(copy.st.dwPriKeyLen, 30u);
            EXPECT_EQ(0x30, copy.abyPri[0]) << "a DER ECPrivateKey";
            // The expected length tells which rows hold a raw point. The 91-byte DER key starts
            // with its own header, and the empty SM2 form has no first byte to check.
            if (row.dwPubLen == 65 || row.dwPubLen == 97) {
                EXPECT_EQ(0x04, copy.abyPub[0]) << "an uncompressed point";
            }
        }
    }
    m_log.Clear();
    EXPECT_FALSE(pStore->GetECDHKey(TYPE_SECP_256_R1, nullptr));
    EXPECT_EQ(17, CoreBase_GetLastError());
    EXPECT_EQ(1, m_log.Count("CECDHKey::GetECDHKey, NULL == pECDHKey"));
    EcdhCopy nullBuf(512, 512, 0);
    // Only the pointer is cleared and the size stays 512, so the refusal is due to the pointer and
    // not to missing room.
    nullBuf.st.pPubKeyBuf = nullptr;
    CoreBase_SetLastError(0);
    EXPECT_FALSE(pStore->GetECDHKey(TYPE_SECP_256_R1, &nullBuf.st));
    EXPECT_EQ(17, CoreBase_GetLastError());
    EXPECT_EQ(1, m_log.Count("CECDHKey::GetECDHKey, Invalid pPriKeyBuf["));
}

TEST_F(KeyStoreTest, ECDHPairsStayConsistentWhileRenewedUnderEightReaders)
{
    CECDHKey* pStore = Ctrl()->GetECDHEncrypt();
    ASSERT_NE(nullptr, pStore);
    // A DER ECPrivateKey ends with its public point: in a whole copy that point is the public key handed
    // out with it (raw, or at the end of the DER public key); a torn copy mixes two pairs.
    std::atomic<bool> bStop{false};
    // The readers only count, and the test judges the totals on its own thread after the join.
    std::atomic<int> iBad{0};
    std::atomic<int> iReads{0};
    std::vector<std::thread> vecReaders;
    for (int t = 0; t < 8; ++t) {
        vecReaders.emplace_back([&, t] {
            while (!bStop.load()) {
                EcdhCopy copy(512, 512, (DWORD)(t % 2));
                // Odd threads ask for the DER form and even ones for the raw form, so four readers
                // work on each.
                const DWORD dwWant = t % 2 == 1 ? 91 : 65;
                // The length tests come first because || stops at the first true one: a private
                // key shorter than 65 bytes would otherwise make the offset wrap around. The
                // public point is then read at 91 - 65 = 26 in the DER form and at 0 in the raw
                // form.
                if (!pStore->GetECDHKey(TYPE_SECP_256_R1, &copy.st) || copy.st.dwPubKeyLen != dwWant ||
                    copy.st.dwPriKeyLen < 65 ||
                    memcmp(copy.abyPub + dwWant - 65, copy.abyPri + copy.st.dwPriKeyLen - 65, 65) != 0) {
                    iBad.fetch_add(1);
                }
                iReads.fetch_add(1);
            }
        });
    }
    EcdhCopy before(512, 512, 0);
    ASSERT_TRUE(pStore->GetECDHKey(TYPE_SECP_256_R1, &before.st));
    // Renew while the readers copy: at least 20 renewals and 200 copies, bounded in time.
    ASSERT_TRUE(WaitFor([&] { return iReads.load() > 0; }));
    int iRenewals = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Goes on until both totals are reached. On a slow machine the deadline ends it and the two
    // checks below report the shortfall, so the test does not hang.
    while ((iRenewals < 20 || iReads.load() < 200) && std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(pStore->CreateECDHKey());
        ++iRenewals;
    }
    EXPECT_GE(iRenewals, 20);
    EXPECT_GE(iReads.load(), 200);
    // The readers hold references to locals of this test, so they must be stopped and joined
    // before it returns. The join also makes the count of bad copies final.
    bStop.store(true);
    for (auto& th : vecReaders)
        th.join();
    EXPECT_EQ(0, iBad.load());
    EcdhCopy after(512, 512, 0);
    ASSERT_TRUE(pStore->GetECDHKey(TYPE_SECP_256_R1, &after.st));
    EXPECT_NE(before.Pri(), after.Pri()) << "renewal makes a new pair";
}

TEST_F(KeyStoreTest, HousekeepingTurnRenewsTheECDHPairs)
{
    ASSERT_TRUE(m_log.Started());
    CECDHKey* pStore = Ctrl()->GetECDHEncrypt();
    ASSERT_NE(nullptr, pStore);
    EcdhCopy before(512, 512, 4);
    ASSERT_TRUE(pStore->GetECDHKey(TYPE_SECP_SM2, &before.st));
    DWORD dwKeyRounds = 0;
    Ctrl()->GetTimerThreadCounters(nullptr, nullptr, &dwKeyRounds);
    // Taken after the first copy: a round that was finished before that copy is already in this
    // number and cannot pass for the renewal waited for.
    const DWORD dwStart = dwKeyRounds;
    // 6001 turns of 20 microseconds are about 120 ms, without the time of the work itself.
    Ctrl()->SetTimerThreadTick(20); // microseconds: a 6001-turn round in well under a second
    const bool bRenewed = WaitFor([&] {
        Ctrl()->GetTimerThreadCounters(nullptr, nullptr, &dwKeyRounds);
        return dwKeyRounds > dwStart;
    });
    // Set back before the assertion, so that a timed-out wait does not leave the shared core on
    // the short tick.
    Ctrl()->SetTimerThreadTick(0);
    ASSERT_TRUE(bRenewed);
    EcdhCopy after(512, 512, 4);
    ASSERT_TRUE(pStore->GetECDHKey(TYPE_SECP_SM2, &after.st));
    EXPECT_NE(before.Pub(), after.Pub());
    EXPECT_NE(before.Pri(), after.Pri());
}

TEST_F(KeyStoreTest, RSAStoreRefreshesThroughItsIntervalAndDecrypts)
{
    CRSAKey* pStore = Ctrl()->GetRSAEncrypt();
    ASSERT_NE(nullptr, pStore);
    EXPECT_EQ(pStore, Ctrl()->GetRSAEncrypt());
    BYTE abyPub[RSA_KEY_1024_PUB_SIZE], abyPri[RSA_KEY_1024_PRI_SIZE];
    DWORD dwPub = 0, dwPri = 0;
    ASSERT_TRUE(pStore->GetRSAKey(abyPub, &dwPub, abyPri, &dwPri));
    // The modulus takes 128 bytes, a leading zero and 3 bytes of header, 132 in all. The exponent
    // 65537 takes 5 and the outer sequence header 3, which gives 140. For 3072 bits the same sum
    // is 389 + 5 + 4 = 398.
    EXPECT_EQ(140u, dwPub) << "PKCS#1 public key of a 1024-bit modulus";
    const std::string strFirst = Hex(abyPub, dwPub);
    BYTE abyPub3[RSA_KEY_3072_PUB_SIZE], abyPri3[RSA_KEY_3072_PRI_SIZE];
    ASSERT_TRUE(pStore->GetRSAKey3072(abyPub3, &dwPub, abyPri3, &dwPri));
    EXPECT_EQ(398u, dwPub);

    // Encrypt with the system library under the store's public key; the store decrypts with its private one.
    auto fnD2i =
        SystemSSL::Sym<RSA* (*)(RSA**, const unsigned char**, long)>(SystemSSL::LIB_CRYPTO, "d2i_RSAPublicKey");
    auto fnEnc = SystemSSL::Sym<int (*)(int, const unsigned char*, unsigned char*, RSA*, int)>(SystemSSL::LIB_CRYPTO,
                                                                                               "RSA_public_encrypt");
    auto fnFree = SystemSSL::Sym<void (*)(RSA*)>(SystemSSL::LIB_CRYPTO, "RSA_free");
    ASSERT_TRUE(fnD2i != nullptr && fnEnc != nullptr && fnFree != nullptr);
    // Fetched again because the 3072-bit call has overwritten both lengths, and so that the two
    // halves used below come from one call even if the store has renewed meanwhile.
    ASSERT_TRUE(pStore->GetRSAKey(abyPub, &dwPub, abyPri, &dwPri));
    // The decoder moves the pointer it is given past the key, so it gets a copy and not the array
    // itself.
    const unsigned char* p = abyPub;
    RSA* pRsa = fnD2i(nullptr, &p, (long)dwPub);
    ASSERT_NE(nullptr, pRsa);
    BYTE abyCipher[128], abyPlain[128];
    const int iCipher = fnEnc(16, (const unsigned char*)"0123456789abcdef", abyCipher, pRsa, RSA_PKCS1_PADDING);
    fnFree(pRsa);
    ASSERT_EQ(128, iCipher);
    DWORD dwOut = 0;
    ASSERT_TRUE(pStore->DecryptData(abyPri, dwPri, abyCipher, 128, abyPlain, &dwOut));
    EXPECT_EQ(0, memcmp(abyPlain, "0123456789abcdef", 16));
    abyCipher[5] ^= 1;
    EXPECT_FALSE(pStore->DecryptData(abyPri, dwPri, abyCipher, 128, abyPlain, &dwOut));
    EXPECT_FALSE(pStore->DecryptData(abyPri, dwPri, abyCipher, 128, abyPlain, nullptr));

    // Shorten the 60 s interval: the thread renews the pairs.
    pStore->SetUpdateInterval(20);
    ASSERT_TRUE(WaitFor([&] { return pStore->GetUpdateCount() >= 1; }, 120));
    ASSERT_TRUE(pStore->GetRSAKey(abyPub, &dwPub, abyPri, &dwPri));
    EXPECT_NE(strFirst, Hex(abyPub, dwPub));
    pStore->SetUpdateInterval(0);
}

TEST_F(KeyStoreTest, StopJoinsTheRefreshThreadPromptly)
{
    CRSAKey rsa;
    ASSERT_TRUE(rsa.Start());
    ASSERT_TRUE(rsa.Start()) << "a second start answers at once";
    const auto t0 = std::chrono::steady_clock::now();
    // The refresh thread may be in the middle of its wait, so a prompt return shows that stopping
    // wakes it. The limit of 5 s leaves room for key generation on a slow machine and is still far
    // below the interval.
    rsa.Stop();
    const auto dMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(dMs, 5000) << "not after the 60 s interval";
    BYTE abyPub[RSA_KEY_1024_PUB_SIZE], abyPri[RSA_KEY_1024_PRI_SIZE];
    DWORD dwPub = 0, dwPri = 0;
    // A stopped store refuses again, just like one that was never started.
    EXPECT_FALSE(rsa.GetRSAKey(abyPub, &dwPub, abyPri, &dwPri));
}

// Written without the fixture because it must begin with the core stopped, which the first
// assertion makes sure of. One init and one fini make this stop the last one.
TEST(KeyStoreLifeTest, GettersMakeNothingWhileStoppedAndTheLastStopReleases)
{
    ASSERT_FALSE(Ctrl()->IsResourceInit());
    EXPECT_EQ(nullptr, Ctrl()->GetECDHEncrypt());
    EXPECT_EQ(nullptr, Ctrl()->GetRSAEncrypt());
    ASSERT_TRUE(CoreBase_Init());
    ASSERT_NE(nullptr, Ctrl()->GetECDHEncrypt());
    ASSERT_NE(nullptr, Ctrl()->GetRSAEncrypt());
    EXPECT_TRUE(Ctrl()->HasService(Marlo::ENUM_CORE_SERVICE_ECDH_KEY));
    EXPECT_TRUE(Ctrl()->HasService(Marlo::ENUM_CORE_SERVICE_RSA_KEY));
    ASSERT_TRUE(CoreBase_Fini());
    EXPECT_FALSE(Ctrl()->HasService(Marlo::ENUM_CORE_SERVICE_ECDH_KEY));
    EXPECT_FALSE(Ctrl()->HasService(Marlo::ENUM_CORE_SERVICE_RSA_KEY));
    // The getter must neither return the pointer of the ended run nor make a new store.
    EXPECT_EQ(nullptr, Ctrl()->GetECDHEncrypt());
}
