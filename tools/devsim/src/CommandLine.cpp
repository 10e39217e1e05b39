/* The command line of zepa-devsim and its report lines. */
#include "DevSim.h"
#include "KaloVoiceDevice.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace DevSim {

namespace {

// Turns argv into a runner configuration and a finished device's report into one printable line.
// Parsing makes a single pass that checks each option's value on its own and stores it at once.
// Rules that span several options, and defaults that depend on others, wait until the loop has
// ended, so options may come in any order. The first problem found ends the parse with a message
// in error.
constexpr uint32_t kDefaultFps = 25;
constexpr size_t kDefaultFrameSize = 4096;
constexpr size_t kDefaultVoiceFrameSize = 320;
constexpr size_t kMaxFrameSize = 1 << 20;
// Small enough that the milliseconds derived from it, 86400000 plus the slack, fit 32 bits.
constexpr long kMaxSeconds = 86400;
constexpr long kMaxThreads = 256;
constexpr long kMaxSeed = 0x7FFFFFFF;
/* leaves room for the "-<i>" suffix within the session ID a server keeps */
constexpr size_t kMaxSessionIdPrefix = kMaxSessionIdLen - 8;
/* Room for connecting, the end and the close on top of the streaming time. */
constexpr uint32_t kTimeLimitSlackMs = 15000;

// Accepts text only if strtol consumes it whole: end == text catches an empty string, *end catches
// a tail as in "12x". errno is cleared first because strtol sets it on overflow but never resets
// it, so an old error would otherwise reject a good number. out keeps its value on failure.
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

// Works like ParseLong for fractions. The range test is written as a negated "inside" because
// strtod also reads "nan", for which every comparison is false; testing v < lo || v > hi would let
// it through.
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

// The text is a string literal, so callers must not free it. Its defaults and limits (25 fps, 4096
// and 320 bytes, 256 threads and so on) are typed in by hand and have to be changed together with
// the constants above.
const char* CommandLineUsage()
{
    return "usage: zepa-devsim --port N --kind KIND --seconds S [--host H] [--devices K]\n"
           "                   [--threads T] [--fps F] [--frame-size B] [--seed X] [--session-id TEXT] [--raw]\n"
           "                   [--way 0|2|3 --server-key HEX]\n"
           "                   [--tls [--tls-ca FILE] [--tls-cert FILE --tls-key FILE] [--tls-name NAME]\n"
           "                   [--tls-version 1.2|1.3]]\n"
           "  --host        server address (default 127.0.0.1)\n"
           "  --port        server port, 1 to 65535\n"
           "  --kind        live, record or voice (ZEPA devices), or kalo-preview, kalo-playback or\n"
           "                kalo-voice (KALO devices, for the legacy listeners)\n"
           "  --seconds     how long each device streams, 1 to 86400\n"
           "  --devices     devices at once, 1 to 1024 (default 1)\n"
           "  --threads     threads that drive them, 1 to 256 (default min(4, devices))\n"
           "  --fps         frames per second, 0 for as fast as the server takes them (default 25)\n"
           "  --frame-size  bytes per frame (default 4096, voice 320); live and record frames go out\n"
           "                as RTP pieces of at most 1400 payload bytes\n"
           "  --seed        content seed of device 0; device i uses seed + i (default 1)\n"
           "  --session-id  session ID of device 0 without its \"-<i>\" suffix (default devsim)\n"
           "  --raw         live and record frames as raw payloads instead of RTP\n"
           "  --way         encryption: 2 plain (default), 0 P-256 and ChaCha20, 3 SM2 and SM4-OFB\n"
           "  --server-key  with --way 0 or 3: the server's public point, 130 hex digits\n"
           "  --transport   tcp (default) or udp: live devices over UDP through KDW, resending what NACKs ask for;\n"
           "                dtls: the same over DTLS 1.2 (--tls-ca, --tls-cert and --tls-key apply)\n"
           "  --tls         speak TLS; --tls-ca FILE verifies the server's chain against FILE,\n"
           "                --tls-cert FILE and --tls-key FILE give the device a certificate,\n"
           "                --tls-name NAME sends and checks a server name, --tls-version 1.2|1.3\n"
           "  --help        this text\n"
           "exit status: 0 every device sent its whole stream, 1 some device failed, 2 bad command line\n";
}

// Expects a config holding its defaults, since options that are absent mostly leave their fields
// alone. On false, config may already hold the values read before the error and should be dropped.
// *pbHelp is only ever set to true, so the caller initialises it.
bool ParseCommandLine(int argc, const char* const* argv, RunnerConfig& config, std::string& error, bool* pbHelp)
{
    DeviceConfig& d = config.base;
    // These flags record that an option was given, which the stored value cannot tell. seconds
    // needs none: its range starts at 1, so 0 means it was absent.
    bool bPort = false;
    bool bKind = false;
    bool bFrameSize = false;
    bool bFps = false;
    long seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            // Help ends the parse at once, skipping the checks for required options, so "--help"
            // alone succeeds. An error in an earlier option is still reported first.
            if (pbHelp == nullptr) {
                error = "no help here";
                return false;
            }
            *pbHelp = true;
            return true;
        }
        if (opt == "--raw") {
            d.payload = Payload::Raw;
            continue;
        }
        if (opt == "--tls") {
            d.tls.bEnabled = true;
            continue;
        }
        // Options that take a value. The name is looked up before the value is fetched, so a
        // misspelt last option is called unknown rather than short of a value. Each name added
        // here also needs its own branch below: the final else treats whatever is left as
        // --session-id.
        static const char* const kValued[] = {"--host",    "--port",       "--kind",       "--devices", "--threads",
                                              "--seconds", "--fps",        "--frame-size", "--seed",    "--session-id",
                                              "--way",     "--server-key", "--transport",  "--tls-ca",  "--tls-cert",
                                              "--tls-key", "--tls-name",   "--tls-version"};
        if (std::find_if(std::begin(kValued), std::end(kValued), [&](const char* k) { return opt == k; }) ==
            std::end(kValued)) {
            error = "unknown option '" + opt + "'";
            return false;
        }
        if (i + 1 >= argc) {
            error = "missing value after " + opt;
            return false;
        }
        // The next argument is taken as the value whatever it looks like: "--host --raw" sets the
        // host to "--raw" and does not switch to raw payloads.
        const char* value = argv[++i];
        /* names the option and the value it refused */
        auto bad = [&](const std::string& range) {
            error = opt + ": '" + value + "' is not " + range;
            return false;
        };
        long n = 0;
        if (opt == "--host") {
            if (*value == '\0') {
                return bad("an address");
            }
            d.host = value;
        } else if (opt == "--port") {
            if (!ParseLong(value, 1, 65535, n)) {
                return bad("a port from 1 to 65535");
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
            } else if (KaloKindFromName(k) != KaloCliKind::None) {
                // iKaloKind is what sends main down the KALO path. The device kind is set too,
                // because the default frame size is chosen from it: kalo-voice gets 320 bytes, the
                // other two 4096.
                config.iKaloKind = static_cast<int>(KaloKindFromName(k));
                d.kind = KaloKindFromName(k) == KaloCliKind::Voice ? Kind::Voice : Kind::Live;
            } else {
                return bad("live, record, voice, kalo-preview, kalo-playback or kalo-voice");
            }
            bKind = true;
        } else if (opt == "--devices") {
            if (!ParseLong(value, 1, kMaxDevices, n)) {
                return bad("a count from 1 to " + std::to_string(kMaxDevices));
            }
            config.iDevices = static_cast<int>(n);
        } else if (opt == "--threads") {
            if (!ParseLong(value, 1, kMaxThreads, n)) {
                return bad("a count from 1 to " + std::to_string(kMaxThreads));
            }
            config.iThreads = static_cast<int>(n);
        } else if (opt == "--seconds") {
            if (!ParseLong(value, 1, kMaxSeconds, seconds)) {
                return bad("a whole number of seconds from 1 to " + std::to_string(kMaxSeconds));
            }
        } else if (opt == "--fps") {
            if (!ParseDouble(value, 0, 10000, d.fps)) {
                return bad("a rate from 0 (as fast as possible) to 10000");
            }
            bFps = true;
        } else if (opt == "--frame-size") {
            if (!ParseLong(value, 1, static_cast<long>(kMaxFrameSize), n)) {
                return bad("a size from 1 to " + std::to_string(kMaxFrameSize));
            }
            d.dwFrameSize = static_cast<size_t>(n);
            bFrameSize = true;
        } else if (opt == "--way") {
            // The range alone would admit 1, which is no encryption way, hence the comparison with
            // the three known values.
            if (!ParseLong(value, 0, 3, n) || (n != kEncryptWayP256 && n != kEncryptWayPlain && n != kEncryptWaySm2)) {
                return bad("0 (P-256, ChaCha20), 2 (plain) or 3 (SM2, SM4-OFB)");
            }
            d.iEncryptWay = static_cast<int>(n);
        } else if (opt == "--server-key") {
            std::string hex = value;
            Bytes point;
            // Reads two digits per byte, so "04ab" gives 0x04 and 0xab. With an odd count the last
            // pair holds one digit, strtol stops short of pair + 2 and the point is emptied; the
            // size test after the loop then reports it.
            for (size_t k = 0; k < hex.size(); k += 2) {
                char pair[3] = {hex[k], k + 1 < hex.size() ? hex[k + 1] : '\0', '\0'};
                char* end = nullptr;
                long v = std::strtol(pair, &end, 16);
                if (end != pair + 2) {
                    point.clear();
                    break;
                }
                point.push_back(static_cast<uint8_t>(v));
            }
            // An uncompressed point on a 256-bit curve is the byte 04 followed by two 32-byte
            // coordinates, 65 bytes in all.
            if (point.size() != 65 || point[0] != 0x04) {
                return bad("the server's uncompressed public point (130 hex digits, 04 first)");
            }
            d.serverPublicKey = point;
        } else if (opt == "--transport") {
            if (std::strcmp(value, "udp") != 0 && std::strcmp(value, "tcp") != 0 && std::strcmp(value, "dtls") != 0) {
                return bad("tcp, udp or dtls");
            }
            // DTLS sets both flags, since it is the UDP run with another transport. Both are
            // assigned each time, so a repeated --transport replaces the earlier choice
            // completely.
            config.bDtls = std::strcmp(value, "dtls") == 0;
            config.bUdp = config.bDtls || std::strcmp(value, "udp") == 0;
        } else if (opt == "--tls-ca" || opt == "--tls-cert" || opt == "--tls-key" || opt == "--tls-name") {
            if (*value == '\0') {
                return bad(opt == "--tls-name" ? "a name" : "a file");
            }
            // The last arm takes whatever the others did not, here --tls-name; another option
            // added to the condition above needs an arm of its own.
            std::string& field = opt == "--tls-ca"     ? d.tls.caFile
                                 : opt == "--tls-cert" ? d.tls.certFile
                                 : opt == "--tls-key"  ? d.tls.keyFile
                                                       : d.tls.serverName;
            field = value;
        } else if (opt == "--tls-version") {
            std::string v = value;
            if (v != "1.2" && v != "1.3") {
                return bad("1.2 or 1.3");
            }
            // 12 and 13 are the numbers MakeTlsTransport accepts; 0 stays as the mark of a version
            // not given.
            d.tls.iVersion = v == "1.2" ? 12 : 13;
        } else if (opt == "--seed") {
            if (!ParseLong(value, 0, kMaxSeed, n)) {
                return bad("a seed from 0 to " + std::to_string(kMaxSeed));
            }
            d.qwSeed = static_cast<uint64_t>(n);
        } else {
            size_t len = std::strlen(value);
            // Refuses spaces, control characters and DEL. Bytes from 0x80 up fail as well, whether
            // char is signed (negative, so below ' ') or unsigned (above 0x7F). The length limit
            // leaves eight characters for the suffix, of which "-1023" takes five.
            bool bPrintable = std::all_of(value, value + len, [](char c) { return c > ' ' && c < 0x7F; });
            if (len == 0 || len > kMaxSessionIdPrefix || !bPrintable) {
                return bad("1 to " + std::to_string(kMaxSessionIdPrefix) + " printable characters");
            }
            d.sessionId = value;
        }
    }
    bool bTlsDetail = !d.tls.caFile.empty() || !d.tls.certFile.empty() || !d.tls.keyFile.empty() ||
                      !d.tls.serverName.empty() || d.tls.iVersion != 0;
    // DTLS may use the CA, certificate and key files without --tls, but not a server name or
    // version. So "--transport dtls --tls-ca ca.pem" passes, and adding "--tls-version 1.2" to it
    // fails.
    if (bTlsDetail && !d.tls.bEnabled && !(config.bDtls && d.tls.serverName.empty() && d.tls.iVersion == 0)) {
        error = "--tls-ca, --tls-cert, --tls-key, --tls-name and --tls-version need --tls";
        return false;
    }
    // Differs exactly when one of the two files was given without the other.
    if (d.tls.certFile.empty() != d.tls.keyFile.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    // Names only the first absent option, in this order; the message lists all three.
    const char* missing = !bPort ? "--port" : !bKind ? "--kind" : seconds == 0 ? "--seconds" : nullptr;
    if (missing != nullptr) {
        error = std::string("missing ") + missing + " (--port, --kind and --seconds are required)";
        return false;
    }
    if ((d.iEncryptWay == kEncryptWayP256 || d.iEncryptWay == kEncryptWaySm2) && d.serverPublicKey.empty()) {
        error = "--way " + std::to_string(d.iEncryptWay) + " needs --server-key";
        return false;
    }
    // Has to follow the loop: --kind may come after other options, and the default depends on the
    // final kind.
    if (!bFrameSize) {
        d.dwFrameSize = d.kind == Kind::Voice ? kDefaultVoiceFrameSize : kDefaultFrameSize;
    }
    // 0 is a valid rate meaning as fast as possible, so the flag decides here, not the value.
    if (!bFps) {
        d.fps = kDefaultFps;
    }
    // For --seconds 10 the device streams 10000 ms and its limit is 25000 ms; the runner gets the
    // same limit.
    d.dwDurationMs = static_cast<uint32_t>(seconds * 1000);
    d.qwFrameCount = 0;
    d.dwTimeLimitMs = d.dwDurationMs + kTimeLimitSlackMs;
    config.dwTimeLimitMs = d.dwTimeLimitMs;
    return true;
}

// Builds the fixed fields in a stack buffer and appends the error as a string, so a long error
// text is not cut. The error field is absent when there was none. Digests are padded to 16 hex
// digits, which keeps their leading zeros.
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
    // snprintf returns the length the full text would have had, which can exceed the buffer: 900
    // is cut to the 767 characters really stored. A negative result, an encoding failure, gives an
    // empty start instead of a huge length.
    std::string out(line, n > 0 ? std::min(static_cast<size_t>(n), sizeof(line) - 1) : 0);
    if (!r.error.empty()) {
        out += " error[" + r.error + "]";
    }
    return out;
}

} // namespace DevSim
