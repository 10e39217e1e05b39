/* The command line of zepa-devsim and its report lines. */
#include "DevSim.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace DevSim {

namespace {

constexpr uint32_t kDefaultFps = 25;
constexpr size_t kDefaultFrameSize = 4096;
constexpr size_t kDefaultVoiceFrameSize = 320;
constexpr size_t kMaxFrameSize = 1 << 20;
constexpr long kMaxSeconds = 86400;
/* Room for connecting, the end and the close on top of the streaming time. */
constexpr uint32_t kTimeLimitSlackMs = 15000;

bool ParseLong(const char* text, long lo, long hi, long& out)
{
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

bool ParseDouble(const char* text, double lo, double hi, double& out)
{
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= lo && v <= hi)) {
        return false;
    }
    out = v;
    return true;
}

} // namespace

bool ParseCommandLine(int argc, const char* const* argv, RunnerConfig& config, std::string& error)
{
    DeviceConfig& d = config.base;
    bool bPort = false;
    bool bKind = false;
    bool bFrameSize = false;
    bool bFps = false;
    long seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--raw") {
            d.payload = Payload::Raw;
            continue;
        }
        if (i + 1 >= argc) {
            error = opt.compare(0, 2, "--") == 0 ? "missing value after " + opt : "unknown argument " + opt;
            return false;
        }
        const char* value = argv[++i];
        long n = 0;
        if (opt == "--host") {
            d.host = value;
        } else if (opt == "--port") {
            if (!ParseLong(value, 1, 65535, n)) {
                error = "--port takes 1 to 65535";
                return false;
            }
            d.wPort = static_cast<uint16_t>(n);
            bPort = true;
        } else if (opt == "--kind") {
            std::string k = value;
            if (k == "live") {
                d.kind = Kind::Live;
            } else if (k == "record") {
                d.kind = Kind::Record;
            } else if (k == "voice") {
                d.kind = Kind::Voice;
            } else {
                error = "--kind takes live, record or voice";
                return false;
            }
            bKind = true;
        } else if (opt == "--devices") {
            if (!ParseLong(value, 1, kMaxDevices, n)) {
                error = "--devices takes 1 to " + std::to_string(kMaxDevices);
                return false;
            }
            config.iDevices = static_cast<int>(n);
        } else if (opt == "--seconds") {
            if (!ParseLong(value, 1, kMaxSeconds, seconds)) {
                error = "--seconds takes 1 to " + std::to_string(kMaxSeconds);
                return false;
            }
        } else if (opt == "--fps") {
            if (!ParseDouble(value, 0, 10000, d.fps)) {
                error = "--fps takes 0 (as fast as possible) to 10000";
                return false;
            }
            bFps = true;
        } else if (opt == "--frame-size") {
            if (!ParseLong(value, 1, static_cast<long>(kMaxFrameSize), n)) {
                error = "--frame-size takes 1 to " + std::to_string(kMaxFrameSize);
                return false;
            }
            d.dwFrameSize = static_cast<size_t>(n);
            bFrameSize = true;
        } else {
            error = "unknown argument " + opt;
            return false;
        }
    }
    if (!bPort || !bKind || seconds == 0) {
        error = "--port, --kind and --seconds are required";
        return false;
    }
    if (!bFrameSize) {
        d.dwFrameSize = d.kind == Kind::Voice ? kDefaultVoiceFrameSize : kDefaultFrameSize;
    }
    if (!bFps) {
        d.fps = kDefaultFps;
    }
    d.dwDurationMs = static_cast<uint32_t>(seconds * 1000);
    d.qwFrameCount = 0;
    d.dwTimeLimitMs = d.dwDurationMs + kTimeLimitSlackMs;
    config.dwTimeLimitMs = d.dwTimeLimitMs;
    return true;
}

std::string FormatReport(const Report& r, int iIndex)
{
    char line[768];
    int n = std::snprintf(line, sizeof(line),
                          "device[%d] session[%s] connected[%d] completed[%d] bytes[%" PRIu64 "] packets[%" PRIu64
                          "] frames[%" PRIu64 "] payload[%" PRIu64 "] digest[%016" PRIx64 "] recv[%" PRIu64
                          "] voiceBlocks[%" PRIu64 "] voiceBytes[%" PRIu64 "] voiceDigest[%016" PRIx64
                          "] heartbeats[%" PRIu64 "] ms[%" PRIu64 "]",
                          iIndex, r.sessionId.c_str(), r.bConnected ? 1 : 0, r.bCompleted ? 1 : 0, r.qwBytesSent,
                          r.qwPackets, r.qwFrames, r.qwPayloadBytes, r.qwPayloadDigest, r.qwBytesReceived,
                          r.qwVoiceBlocks, r.qwVoiceBytes, r.qwVoiceDigest, r.qwHeartbeats, r.qwElapsedMs);
    std::string out(line, n > 0 ? std::min(static_cast<size_t>(n), sizeof(line) - 1) : 0);
    if (!r.error.empty()) {
        out += " error[" + r.error + "]";
    }
    return out;
}

} // namespace DevSim
