// TLS handshakes per second of the library's dialling link (kind 19, the server verified by its CA)
// against openssl s_server, and of `openssl s_time -new` against the same server in the same run,
// printed as a ratio. Each side runs alternately; the best of each is kept.
#include "ComInterfaceCoreBase.h"
#include "InterRecords.h"
#include "LinkInterface.h"
#include "LoopbackSockets.h"
#include "TlsTestUtil.h"
#include "VDL.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const int SECONDS = 2;
const int ROUNDS = 3;

double LibraryRate(WORD wPort, const std::string& strCA)
{
    std::string strCAFile = strCA;
    INTER_LINK_COND cond;
    memset(&cond, 0, sizeof(cond));
    cond.enumLinkType = ENUM_LINK_TYPE_TCP_SSL;
    cond.pServerIP = const_cast<char*>("127.0.0.1");
    cond.wServerPort = wPort;
    cond.dwConnectTimeout = 5000;
    cond.struExtend.pCACertificateFile = getenv("NOCA") ? nullptr : &strCAFile[0];
    snprintf(cond.struExtend.szSNIHostName, sizeof(cond.struExtend.szSNIHostName), "localhost");
    using Clock = std::chrono::steady_clock;
    long long llDone = 0;
    const Clock::time_point tStart = Clock::now();
    double dElapsed = 0;
    do {
        Marlo::CLinkBase* pLink = Link_CreateLinkEx(&cond, TRUE, nullptr);
        if (pLink == nullptr) {
            fprintf(stderr, "handshake failed, error %d\n", CoreBase_GetLastError());
            return 0;
        }
        Link_DestroyLink(pLink);
        ++llDone;
        dElapsed = std::chrono::duration<double>(Clock::now() - tStart).count();
    } while (dElapsed < SECONDS);
    return (double)llDone / dElapsed;
}

/* "<n> connections in <t> real seconds" of s_time: n / t; 0 when it cannot run. */
double OpensslRate(WORD wPort, const std::string& strCA)
{
    std::string strOut =
        tls_test::Shell("openssl s_time -connect 127.0.0.1:" + std::to_string(wPort) + " -new -verify 1 -CAfile '" +
                        strCA + "' -time " + std::to_string(SECONDS) + " 2>/dev/null");
    size_t uPos = strOut.find("connections in ");
    while (uPos != std::string::npos) {
        size_t uLineStart = strOut.rfind('\n', uPos);
        uLineStart = uLineStart == std::string::npos ? 0 : uLineStart + 1;
        long long llCount = 0;
        double dSeconds = 0;
        if (sscanf(strOut.c_str() + uLineStart, "%lld connections in %lf real seconds", &llCount, &dSeconds) == 2 &&
            dSeconds > 0) {
            return (double)llCount / dSeconds;
        }
        uPos = strOut.find("connections in ", uPos + 1);
    }
    return 0;
}

/* Whether something accepts on the port within ten seconds. */
bool WaitListening(WORD wPort)
{
    for (int i = 0; i < 1000; ++i) {
        VDL_SOCKET s = VDL_CreateSocket(VDL_AF_INET, VDL_SOCK_STREAM, 0);
        VDL_SOCKADDR addr;
        VDL_MakeAddrByString(VDL_AF_INET, "127.0.0.1", wPort, &addr);
        bool bUp = s != VDL_INVALID_SOCKET && VDL_ConnectWithTimeOut(s, &addr, 100) == VDL_OK;
        if (s != VDL_INVALID_SOCKET) {
            VDL_CloseSocket(s);
        }
        if (bUp) {
            return true;
        }
        VDL_Sleep(10);
    }
    return false;
}

} // namespace

int main()
{
    if (!CoreBase_Init()) {
        fprintf(stderr, "CoreBase_Init failed\n");
        return 1;
    }
    int iRet = 1;
    {
        tls_test::CertDir certs;
        tls_test::Child server;
        const WORD wPort = loopback::FreePort();
        if (certs.Ok() &&
            // -quiet: the server prints nothing per connection (the link's reset close would otherwise make
            // it print an error stack each time, which the next handshake waits for).
            server.Start("cd '" + certs.Dir() + "' && sleep 600 | openssl s_server -quiet -accept 127.0.0.1:" +
                             std::to_string(wPort) + " -cert server.pem -key server.key",
                         certs.Path("s_server.log")) &&
            WaitListening(wPort)) {
            double dLib = 0, dSsl = 0;
            for (int i = 0; i < ROUNDS; ++i) {
                dLib = std::max(dLib, LibraryRate(wPort, certs.Path("ca.pem")));
                dSsl = std::max(dSsl, OpensslRate(wPort, certs.Path("ca.pem")));
            }
            printf("TLS handshakes per second against openssl s_server (P-256, TLS 1.3, verified):\n");
            printf("  library link  %8.1f\n", dLib);
            printf("  openssl s_time %7.1f\n", dSsl);
            printf("  ratio          %7.2f\n", dSsl > 0 ? dLib / dSsl : 0.0);
            iRet = dLib > 0 && dSsl > 0 ? 0 : 1;
        } else {
            fprintf(stderr, "openssl s_server did not start\n");
        }
    }
    CoreBase_Fini();
    return iRet;
}
