/* zepa-devsim: simulated ZEPA devices streaming to a server on host:port. A device that sent its whole
 * stream counts as a success however the server then closes the link (a reset included). */
#include "DevSim.h"
#include "DevSimDtls.h"
#include "DevSimTls.h"
#include "DevSimUdp.h"
#include "KaloVoiceDevice.h"

#include <cinttypes>
#include <cstdio>

// Turns a parsed command line into one device run and its exit status. The first matching branch
// wins: KALO kinds, then DTLS, then plain UDP, and TCP (with or without TLS) for what remains. The
// first three leave reporting to the function they call; the TCP path prints its own line per
// device and a summary. Status 2 covers runs that could not be set up, 1 a device that failed.
int main(int argc, char** argv)
{
    DevSim::RunnerConfig config;
    std::string error;
    bool bHelp = false;
    if (!DevSim::ParseCommandLine(argc, argv, config, error, &bHelp)) {
        std::fprintf(stderr, "zepa-devsim: %s\n%s", error.c_str(), DevSim::CommandLineUsage());
        return 2;
    }
    if (bHelp) {
        std::fputs(DevSim::CommandLineUsage(), stdout);
        return 0;
    }
    if (config.iKaloKind != 0) {
        return DevSim::RunKaloCommandLine(config) == 0 ? 0 : 1;
    }
    // Tested before bUdp because the parser sets bUdp for DTLS as well; in the other order a DTLS
    // run would go out as plain datagrams.
    if (config.bDtls) {
        DevSim::DatagramTransportFactory dtls = DevSim::MakeDtlsTransport(config.base.tls, error);
        if (!dtls) {
            std::fprintf(stderr, "zepa-devsim: %s\n", error.c_str());
            return 2;
        }
        return DevSim::RunUdpCommandLine(config, dtls);
    }
    if (config.bUdp) {
        return DevSim::RunUdpCommandLine(config);
    }
    if (config.base.tls.bEnabled) {
        config.base.transport = DevSim::MakeTlsTransport(config.base.tls, error);
        if (!config.base.transport) {
            std::fprintf(stderr, "zepa-devsim: %s\n", error.c_str());
            return 2;
        }
    }
    DevSim::RunnerReport result = DevSim::RunDevices(config);
    if (!result.bStarted) {
        std::fprintf(stderr, "zepa-devsim: %s\n", result.error.c_str());
        return 2;
    }
    int iFailed = 0;
    uint64_t qwBytes = 0;
    uint64_t qwFrames = 0;
    for (size_t i = 0; i < result.devices.size(); ++i) {
        const DevSim::Report& r = result.devices[i];
        std::printf("%s\n", DevSim::FormatReport(r, static_cast<int>(i)).c_str());
        qwBytes += r.qwBytesSent;
        qwFrames += r.qwFrames;
        // A recorded error fails the device even when it connected and completed.
        iFailed += (r.bConnected && r.bCompleted && r.error.empty()) ? 0 : 1;
    }
    std::printf("devices[%zu] failed[%d] kind[%s] bytes[%" PRIu64 "] frames[%" PRIu64 "]\n", result.devices.size(),
                iFailed, DevSim::KindName(config.base.kind), qwBytes, qwFrames);
    return iFailed == 0 ? 0 : 1;
}
