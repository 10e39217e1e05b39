// Throughput of the transport object's ChaCha20, SM4-OFB, AES-128-GCM and SM3 slots on 16 KB blocks
// against `openssl speed -evp` of the same algorithms on the same machine, printed as ratios in one run.
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "SSLCryptoParam.h"
#include "SSLTrans.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const int BLOCK = 16384;
const double SECONDS = 1.0;
const int ROUNDS = 5;

/* Bytes per second of fnOnce over BLOCK-byte blocks, run for about SECONDS. */
double Measure(const std::function<bool()>& fnOnce)
{
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < 50; ++i) { // warm-up
        if (!fnOnce()) {
            return 0;
        }
    }
    long long llBlocks = 0;
    const Clock::time_point tStart = Clock::now();
    double dElapsed = 0;
    do {
        for (int i = 0; i < 64; ++i) {
            if (!fnOnce()) {
                return 0;
            }
        }
        llBlocks += 64;
        dElapsed = std::chrono::duration<double>(Clock::now() - tStart).count();
    } while (dElapsed < SECONDS);
    return (double)llBlocks * BLOCK / dElapsed;
}

/* Bytes per second `openssl speed -evp` reports for 16 KB blocks; 0 when it cannot run. */
double OpenSSLSpeed(const char* szAlg)
{
    const std::string strCmd = std::string("openssl speed -mr -evp ") + szAlg + " -bytes " + std::to_string(BLOCK) +
                               " -seconds " + std::to_string((int)SECONDS) + " 2>/dev/null";
    FILE* pPipe = popen(strCmd.c_str(), "r");
    if (pPipe == nullptr) {
        return 0;
    }
    char szLine[512];
    double dRate = 0;
    while (fgets(szLine, sizeof(szLine), pPipe) != nullptr) {
        // "+F:<n>:<name>:<bytes per second>"
        if (strncmp(szLine, "+F:", 3) == 0) {
            const char* pLast = strrchr(szLine, ':');
            dRate = pLast != nullptr ? atof(pLast + 1) : 0;
        }
    }
    pclose(pPipe);
    return dRate;
}

} // namespace

int main()
{
    if (!CoreBase_Init()) {
        fprintf(stderr, "CoreBase_Init failed\n");
        return 1;
    }
    Marlo::CSSLTransInterface* p = Interim_GetCryptionIns();
    if (p == nullptr) {
        fprintf(stderr, "no crypto instance (OpenSSL not loaded)\n");
        CoreBase_Fini();
        return 1;
    }
    std::vector<BYTE> vecIn(BLOCK, 0x5A), vecOut(BLOCK + 32), vecKey(32, 0x11), vecIv(16, 0x22), vecTag(16);
    struct {
        const char* szName;
        const char* szOpenSSL;
        std::function<bool()> fnOnce;
    } const rows[] = {
        {"ChaCha20", "chacha20",
         [&] {
             int iLen = 0;
             return p->SSLTrans_ChaCha20(vecOut.data(), &iLen, vecIn.data(), BLOCK, vecKey.data(), 0, vecIv.data()) !=
                    0;
         }},
        {"SM4-OFB", "sm4-ofb",
         [&] {
             INTER_SM4_PARAM st;
             memset(&st, 0, sizeof(st));
             st.pInputBuf = vecIn.data();
             st.iInputBufLen = BLOCK;
             st.pOutputBuf = vecOut.data();
             st.iOutputBufLen = (int)vecOut.size();
             st.pKey = vecKey.data();
             st.iKeyLen = 16;
             st.pIv = vecIv.data();
             st.iIvLen = 16;
             st.mode = ENUM_SM4_MODE_OFB;
             return p->SSLTrans_SM4(&st, TRUE) != 0;
         }},
        {"AES-128-GCM", "aes-128-gcm",
         [&] {
             int iLen = 0;
             return p->SSLTrans_AesGcmEncrypt(vecOut.data(), &iLen, vecTag.data(), nullptr, 0, vecKey.data(),
                                              vecIn.data(), BLOCK) != 0;
         }},
        {"SM3", "sm3", [&] { return p->SSLTrans_SM3(vecIn.data(), BLOCK, vecOut.data()) != 0; }},
    };
    printf("%-12s %16s %16s %8s\n", "16 KB blocks", "slot MB/s", "openssl MB/s", "ratio");
    for (const auto& row : rows) {
        // Alternate the two sides and keep the best of each: the machine's load changes under a run.
        double dOurs = 0, dTheirs = 0;
        for (int i = 0; i < ROUNDS; ++i) {
            dOurs = std::max(dOurs, Measure(row.fnOnce));
            dTheirs = std::max(dTheirs, OpenSSLSpeed(row.szOpenSSL));
        }
        printf("%-12s %16.1f %16.1f %8.3f\n", row.szName, dOurs / 1e6, dTheirs / 1e6,
               dTheirs > 0 ? dOurs / dTheirs : 0.0);
    }
    CoreBase_Fini();
    return 0;
}
