// zepasms-demo: a host application of the stream media server module. It starts the library, shows its
// version and the library's log lines (through the log callback), and releases it again.
#include "QXZEPASMS.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::mutex g_mtxOut;

void OnLogLine(ZEPA_SMS_LOG_INFO* pInfo, void* /*pUser*/)
{
    std::lock_guard<std::mutex> lock(g_mtxOut);
    fwrite(pInfo->pLogText, 1, pInfo->dwLogLen, stdout);
    fflush(stdout);
}

void Usage(const char* szName)
{
    fprintf(stderr, "usage: %s [--log-level 1|2|3] [--seconds N]\n", szName);
}

} // namespace

int main(int argc, char** argv)
{
    int iLogLevel = 3;
    int iSeconds = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--log-level") == 0 && i + 1 < argc) {
            iLogLevel = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            iSeconds = atoi(argv[++i]);
        } else {
            Usage(argv[0]);
            return 2;
        }
    }
    if (iLogLevel < 1 || iLogLevel > 3 || iSeconds < 0) {
        Usage(argv[0]);
        return 2;
    }

    if (!ZEPA_SMS_Init()) {
        fprintf(stderr, "ZEPA_SMS_Init failed, error %u\n", (unsigned)ZEPA_SMS_GetLastError());
        return 1;
    }
    ZEPA_SMS_LOG_CALLBACK_PARAM struLog;
    memset(&struLog, 0, sizeof(struLog));
    struLog.fnLogCB = &OnLogLine;
    struLog.byLogLevel = (BYTE)iLogLevel;
    if (!ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_LOG_CALLBACK, &struLog)) {
        fprintf(stderr, "log callback refused, error %u\n", (unsigned)ZEPA_SMS_GetLastError());
    }

    DWORD dwVersion = ZEPA_SMS_GetBuildVersion();
    {
        std::lock_guard<std::mutex> lock(g_mtxOut);
        printf("zepasms-demo: library version %u.%u.%u.%u (0x%08X)\n", (unsigned)(dwVersion >> 24) & 0xFF,
               (unsigned)(dwVersion >> 16) & 0xFF, (unsigned)(dwVersion >> 8) & 0xFF, (unsigned)dwVersion & 0xFF,
               (unsigned)dwVersion);
        fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::seconds(iSeconds));

    if (!ZEPA_SMS_Fini()) {
        fprintf(stderr, "ZEPA_SMS_Fini failed, error %u\n", (unsigned)ZEPA_SMS_GetLastError());
        return 1;
    }
    printf("zepasms-demo: library released\n");
    return 0;
}
