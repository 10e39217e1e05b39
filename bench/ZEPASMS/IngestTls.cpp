/* The TLS row of the ingest benchmark: N devices stream as fast as they can, first over plain TCP,
 * then over TLS, into a live listener whose data callback only counts; the devices run in a child
 * process, so the server's CPU is its own. Printed: MB/s of each, their ratio, CPU cores of each. */
#include "IngestTls.h"

#include "DevSim.h"
#include "DevSimTls.h"
#include "LoopbackSockets.h"
#include "QXZEPASMS.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Monotonic time, so a change of the wall clock during a run cannot distort the difference between
// two readings.
uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// User plus system time of this process with all its threads. RUSAGE_SELF leaves out child
// processes, so the sender's work does not enter the server's figure.
double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Shared between the library's callbacks, which write it, and RunOnce, which clears it before
// listening and reads it once the sender has exited. The two time stamps bound the span in which
// data arrived; zero in qwFirstNs means that nothing has arrived yet.
struct Counter {
    std::atomic<uint64_t> qwBytes{0};
    std::atomic<uint64_t> qwFirstNs{0};
    std::atomic<uint64_t> qwLastNs{0};
    std::atomic<int> iEnds{0};
};
Counter g_count;

int OnData(LONG, void* pRecord, void*)
{
    const ZEPA_SMS_STREAM_DATA* p = static_cast<const ZEPA_SMS_STREAM_DATA*>(pRecord);
    if (p->byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
        uint64_t u64Now = NowNs();
        uint64_t u64Zero = 0;
        // The exchange succeeds only while the field is still zero, so the first record of the run
        // sets the start and later ones leave it alone, even when devices report from several
        // threads.
        g_count.qwFirstNs.compare_exchange_strong(u64Zero, u64Now);
        g_count.qwLastNs.store(u64Now, std::memory_order_relaxed);
        g_count.qwBytes.fetch_add(p->dwDataLen, std::memory_order_relaxed);
    } else if (p->byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END) {
        // One end record is expected per device; RunOnce compares this count with the number of
        // devices to know that the streams have drained.
        ++g_count.iEnds;
    }
    return 1;
}

// Attaches the counting callback to the new link; without it the link's data would not reach
// g_count.
BOOL OnNewLink(LONG, ZEPA_SMS_NEW_LINK_OUT*, void* pIn, void*)
{
    static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn)->fnDataCB = &OnData;
    return TRUE;
}

// Runs the openssl tool with the given arguments and waits for it. True only if it was spawned,
// exited normally and returned 0. The arguments are taken by value because argv needs writable
// strings that outlive the spawn call.
bool RunOpenssl(std::vector<std::string> args)
{
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptors 1 and 2 go to the null device, opened write-only (01 is O_WRONLY on Linux),
    // which keeps the tool's output out of the printed benchmark rows.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 01, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 01, 0);
    pid_t pid = -1;
    bool bOk = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    int iStatus = 0;
    return bOk && waitpid(pid, &iStatus, 0) == pid && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

/* A self-signed P-256 server certificate for 127.0.0.1 in a fresh folder; empty on failure. */
std::string MakeCertificate()
{
    char szDir[] = "/tmp/ingest_tls.XXXXXX";
    if (mkdtemp(szDir) == nullptr) {
        return std::string();
    }
    std::string strDir = szDir;
    bool bOk = RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                           strDir + "/key.pem", "-out", strDir + "/cert.pem", "-days", "1", "-subj", "/CN=localhost",
                           "-addext", "subjectAltName=IP:127.0.0.1"});
    return bOk ? strDir : std::string();
}

// Hands one path to the library through a zero-filled 260-byte field, so at most 259 characters
// fit. The paths used here are 31 at most, such as the 22-character folder name followed by
// /cert.pem.
bool SetPath(DWORD dwType, const std::string& strPath)
{
    char szField[260] = {0};
    snprintf(szField, sizeof(szField), "%s", strPath.c_str());
    return ZEPA_SMS_SetSDKInitCfg(dwType, szField) != FALSE;
}

// Outcome of one run. The error text is filled in when bOk stays false, and RunIngestTlsRow prints
// it beside the other run's.
struct Row {
    bool bOk = false;
    double dMBs = 0;
    double dCores = 0;
    std::string error;
};

// One complete run: listen on a free port, start this same executable again as the sender, wait
// for the streams to end, then compute the figures. An empty strCA selects plain TCP; otherwise it
// is the CA file the sender verifies the listener with.
Row RunOnce(int iDevices, int iSeconds, size_t uFrameSize, const std::string& strCA)
{
    Row r;
    // Cleared before the listener exists, so no callback of this run can be lost and nothing of
    // the previous run is carried over.
    g_count.qwBytes = 0;
    g_count.qwFirstNs = 0;
    g_count.qwLastNs = 0;
    g_count.iEnds = 0;
    WORD wPort = loopback::FreePort();
    ZEPA_SMS_LISTEN_PARAM struListen;
    memset(&struListen, 0, sizeof(struListen));
    strcpy(struListen.szIP, "127.0.0.1");
    struListen.wPort = wPort;
    struListen.fnNewLinkCB = &OnNewLink;
    struListen.byLinkEncrypt = strCA.empty() ? ENUM_ZEPA_SMS_LINK_ENCRYPT_NONE : ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS;
    LONG iListen = ZEPA_SMS_StartListenLiveStreaming(&struListen);
    if (iListen < 0) {
        r.error = "listen failed, error " + std::to_string(ZEPA_SMS_GetLastError());
        return r;
    }
    // The order must match what IngestTlsSender reads: it takes the port from argv[2] through to
    // the CA file, or the word "plain", in argv[6]. With the program name that makes the seven
    // arguments it insists on.
    std::vector<std::string> args = {"Ingest_bench",
                                     "--tls-sender",
                                     std::to_string(wPort),
                                     std::to_string(iDevices),
                                     std::to_string(iSeconds),
                                     std::to_string(uFrameSize),
                                     strCA.empty() ? "plain" : strCA};
    std::vector<char*> argv;
    for (std::string& s : args) {
        argv.push_back(&s[0]);
    }
    argv.push_back(nullptr);
    double dCpu0 = CpuSeconds();
    uint64_t u64T0 = NowNs();
    pid_t pid = -1;
    int iStatus = -1;
    // /proc/self/exe is the running binary itself, so no path to it is needed. If the spawn fails,
    // iStatus keeps -1, which WIFEXITED does not accept as a normal exit, and the run is reported
    // as failed.
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) == 0) {
        waitpid(pid, &iStatus, 0);
    }
    // The sender's exit does not mean the server has read everything still in the socket buffers.
    // This waits up to 1000 x 10 ms = 10 s for the remaining end records.
    for (int i = 0; i < 1000 && g_count.iEnds.load() < iDevices; ++i) {
        usleep(10000);
    }
    // CPU is divided by the whole wall time since before the spawn, while the data rate below uses
    // just the span between first and last data record, so process start and connection set-up do
    // not lower it. For example, 3 CPU seconds over 6 s of wall time are 0.50 cores.
    double dWall = (double)(NowNs() - u64T0) / 1e9;
    double dCpu = CpuSeconds() - dCpu0;
    double dSeconds = (double)(g_count.qwLastNs.load() - g_count.qwFirstNs.load()) / 1e9;
    r.dMBs = dSeconds > 0 ? (double)g_count.qwBytes.load() / dSeconds / 1e6 : 0;
    r.dCores = dWall > 0 ? dCpu / dWall : 0;
    r.bOk = WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 && g_count.iEnds.load() >= iDevices;
    if (!r.bOk) {
        r.error = "sender status " + std::to_string(iStatus) + ", ends " + std::to_string(g_count.iEnds.load());
    }
    ZEPA_SMS_StopListenLiveStreaming(iListen);
    return r;
}

} // namespace

// Runs in the child process: turns the arguments into a device configuration, streams, and returns
// 0 when every device completed, 1 on a failure and 2 on a wrong argument count. RunOnce sees that
// value as the exit status.
int IngestTlsSender(int argc, char** argv)
{
    if (argc != 7) {
        return 2;
    }
    DevSim::RunnerConfig config;
    config.iDevices = atoi(argv[3]);
    /* a thread per device (up to 8), so that the senders' own encryption does not set the pace */
    config.iThreads = std::min(config.iDevices, 8);
    config.base.wPort = (uint16_t)atoi(argv[2]);
    config.base.kind = DevSim::Kind::Live;
    config.base.fps = 0;
    config.base.dwDurationMs = (uint32_t)atoi(argv[4]) * 1000;
    config.base.dwFrameSize = (size_t)atol(argv[5]);
    // The limit leaves 20 s beyond the streaming time for connecting and finishing: 5 seconds give
    // a duration of 5000 ms and a limit of 25000 ms.
    config.base.dwTimeLimitMs = config.base.dwDurationMs + 20000;
    config.dwTimeLimitMs = config.base.dwTimeLimitMs;
    std::string strCA = argv[6];
    if (strCA != "plain") {
        config.base.tls.bEnabled = true;
        config.base.tls.caFile = strCA;
        config.base.tls.suites = "TLS_AES_128_GCM_SHA256";
        std::string strError;
        config.base.transport = DevSim::MakeTlsTransport(config.base.tls, strError);
        if (!config.base.transport) {
            fprintf(stderr, "tls sender: %s\n", strError.c_str());
            return 1;
        }
    }
    DevSim::RunnerReport report = DevSim::RunDevices(config);
    // A runner that did not start counts as one failure by itself, since its device list may be
    // empty and the loop below would then find nothing wrong.
    int iFailed = report.bStarted ? 0 : 1;
    for (const DevSim::Report& d : report.devices) {
        if (!d.bCompleted || !d.error.empty()) {
            fprintf(stderr, "tls sender: %s\n", d.error.c_str());
            ++iFailed;
        }
    }
    return iFailed == 0 ? 0 : 1;
}

int RunIngestTlsRow(int iDevices, int iSeconds, size_t uFrameSize)
{
    std::string strDir = MakeCertificate();
    // Both paths are set before the first listener starts. The same configuration stays in place
    // for the plain run, which differs in its byLinkEncrypt value.
    if (strDir.empty() || !SetPath(CORE_SMS_INIT_CFG_CERTIFICATE_PATH, strDir + "/cert.pem") ||
        !SetPath(CORE_SMS_INIT_CFG_PRIVATE_KEY_PATH, strDir + "/key.pem")) {
        printf("tls row: no certificate (openssl, or the init configuration refused it)\n");
        return 1;
    }
    Row plain = RunOnce(iDevices, iSeconds, uFrameSize, std::string());
    // The certificate is self-signed, so the file the server presents also serves as the CA file
    // of the senders.
    Row tls = RunOnce(iDevices, iSeconds, uFrameSize, strDir + "/cert.pem");
    printf("tls (1.3, AES-128-GCM): %d devices as fast as they go, %zu-byte frames: plain TCP %.1f MB/s (%.2f cores), "
           "TLS %.1f MB/s "
           "(%.2f cores), ratio %.2f (goal 0.70)\n",
           iDevices, uFrameSize, plain.dMBs, plain.dCores, tls.dMBs, tls.dCores,
           plain.dMBs > 0 ? tls.dMBs / plain.dMBs : 0.0);
    if (!plain.bOk || !tls.bOk) {
        printf("    failed: plain[%s] tls[%s]\n", plain.error.c_str(), tls.error.c_str());
        return 1;
    }
    return 0;
}
