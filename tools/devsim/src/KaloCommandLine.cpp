/* The KALO kinds of zepa-devsim's command line: preview, playback and voice-talk devices, one thread each. */
#include "KaloVoiceDevice.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

namespace DevSim {

namespace {

/* One device's result, as the report line prints it. */
struct KaloLine {
    std::string sessionId;
    bool bConnected = false;
    bool bCompleted = false;
    uint64_t qwBytes = 0;
    uint64_t qwFrames = 0;
    uint64_t qwPayload = 0;
    // Starts as the digest of no data, so a device that sent nothing still prints a well-defined
    // value.
    uint64_t qwDigest = Digest64().Value();
    uint64_t qwRecv = 0;
    uint64_t qwVoiceDigest = Digest64().Value();
    uint64_t qwKeepAlives = 0;
    std::string error;
};

uint64_t FrameCount(const DeviceConfig& d)
{
    // Without a rate, 25 frames a second are assumed: 10000 ms give 250 frames. The product is cut
    // to a whole number, so 30 ms give 0.75 and then 0, which is raised to 1.
    double fps = d.fps > 0 ? d.fps : 25;
    uint64_t n = static_cast<uint64_t>(fps * d.dwDurationMs / 1000.0);
    return n == 0 ? 1 : n;
}

KaloLine RunStream(const DeviceConfig& d, KaloCliKind kind)
{
    KaloDeviceConfig c;
    c.host = d.host;
    c.wPort = d.wPort;
    c.kind = kind == KaloCliKind::Playback ? KaloKind::Playback : KaloKind::Preview;
    /* the legacy new link takes the session ID as a number */
    c.sessionId = d.sessionId;
    c.qwSeed = d.qwSeed;
    c.dwFrameSize = d.dwFrameSize;
    c.qwFrameCount = FrameCount(d);
    // The rate is passed on as it is. FrameCount reads 0 as 25, but KaloDevice::Run reads it as
    // "no pacing", so 4000 ms at rate 0 means 100 frames sent back to back.
    c.fps = d.fps;
    // After the last frame the device stays up to two seconds to read what the server still sends.
    c.dwCloseWaitMs = 2000;
    KaloReport r = KaloDevice(c).Run();
    KaloLine line;
    line.sessionId = c.sessionId;
    line.bConnected = r.bConnected;
    line.bCompleted = r.bCompleted;
    line.qwBytes = r.qwBytesSent;
    line.qwFrames = r.qwFrames;
    line.qwPayload = r.qwPayloadBytes;
    line.qwDigest = r.qwPayloadDigest;
    line.qwRecv = r.qwBytesReceived;
    line.qwKeepAlives = r.qwKeepAlives;
    line.error = r.error;
    return line;
}

KaloLine RunVoice(const DeviceConfig& d, uint32_t dwTalkNo)
{
    KaloVoiceConfig c;
    c.host = d.host;
    c.wPort = d.wPort;
    c.dwTalkSessionNo = dwTalkNo;
    c.qwSeed = d.qwSeed;
    c.dwFrameSize = d.dwFrameSize;
    c.qwFrameCount = FrameCount(d);
    c.fps = d.fps;
    KaloVoiceReport r = KaloVoiceDevice(c).Run(2000);
    KaloLine line;
    line.sessionId = std::to_string(dwTalkNo);
    line.bConnected = r.bConnected;
    // Completion is worked out here: no error, and as many frames sent as were asked for.
    line.bCompleted = r.error.empty() && r.qwFramesSent == c.qwFrameCount;
    line.qwBytes = r.qwBytesSent;
    line.qwFrames = r.qwFramesSent;
    line.qwPayload = r.qwBytesSent;
    line.qwDigest = r.qwSentDigest;
    line.qwRecv = r.qwAudioBytes;
    line.qwVoiceDigest = r.qwAudioDigest;
    line.qwKeepAlives = r.qwKeepAlives;
    line.error = r.error;
    return line;
}

} // namespace

// Unknown names give None, which lets a caller tell that the name belongs to no KALO kind.
// KaloKindName maps the other way, so the two lists must stay in step.
KaloCliKind KaloKindFromName(const std::string& name)
{
    if (name == "kalo-preview") {
        return KaloCliKind::Preview;
    }
    if (name == "kalo-playback") {
        return KaloCliKind::Playback;
    }
    if (name == "kalo-voice") {
        return KaloCliKind::Voice;
    }
    return KaloCliKind::None;
}

const char* KaloKindName(KaloCliKind kind)
{
    switch (kind) {
    case KaloCliKind::Preview:
        return "kalo-preview";
    case KaloCliKind::Playback:
        return "kalo-playback";
    case KaloCliKind::Voice:
        return "kalo-voice";
    default:
        return "none";
    }
}

// Starts one thread for each device, waits for them all, then prints a line for each in index
// order and a total. The result is the number of failed devices, so 0 means that all went well.
int RunKaloCommandLine(const RunnerConfig& config)
{
    KaloCliKind kind = static_cast<KaloCliKind>(config.iKaloKind);
    // Keeps the count between 1 and kMaxDevices; 0 or a negative number still runs one device.
    int iDevices = config.iDevices < 1 ? 1 : (config.iDevices > kMaxDevices ? kMaxDevices : config.iDevices);
    // Sized in full before any thread starts: each thread writes its own element, and growing the
    // vector later would move them away under the threads.
    std::vector<KaloLine> lines(static_cast<size_t>(iDevices));
    std::vector<std::thread> threads;
    for (int i = 0; i < iDevices; ++i) {
        DeviceConfig d = config.base;
        // Each device gets its own seed, so their generated streams can be told apart.
        d.qwSeed += static_cast<uint64_t>(i);
        /* a legacy application reads the session ID as a number: each device gets its own */
        uint32_t dwNo = 1000u * static_cast<uint32_t>(config.base.qwSeed % 1000000u) + static_cast<uint32_t>(i) + 1u;
        // Seed 42 gives 42001 for the first device and 42002 for the second. The remainder keeps
        // the number within 32 bits. Beyond 1000 devices the numbers run into those of the next
        // seed.
        d.sessionId = std::to_string(dwNo);
        // Index, settings and number are copied because they change or end with this pass of the
        // loop; only lines is shared.
        threads.emplace_back([&lines, i, d, kind, dwNo] {
            lines[static_cast<size_t>(i)] = kind == KaloCliKind::Voice ? RunVoice(d, dwNo) : RunStream(d, kind);
        });
    }
    // Nothing may read lines before this loop is done, since the threads write to it without a
    // lock.
    for (std::thread& t : threads) {
        t.join();
    }
    int iFailed = 0;
    uint64_t qwBytes = 0;
    uint64_t qwFrames = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const KaloLine& l = lines[i];
        std::printf("device[%zu] session[%s] connected[%d] completed[%d] bytes[%" PRIu64 "] frames[%" PRIu64
                    "] payload[%" PRIu64 "] digest[%016" PRIx64 "] recv[%" PRIu64 "] voiceDigest[%016" PRIx64
                    "] keepalives[%" PRIu64 "]%s%s%s\n",
                    i, l.sessionId.c_str(), l.bConnected ? 1 : 0, l.bCompleted ? 1 : 0, l.qwBytes, l.qwFrames,
                    l.qwPayload, l.qwDigest, l.qwRecv, l.qwVoiceDigest, l.qwKeepAlives,
                    l.error.empty() ? "" : " error[", l.error.c_str(), l.error.empty() ? "" : "]");
        qwBytes += l.qwBytes;
        qwFrames += l.qwFrames;
        // A device counts as good only if it connected, completed and reported no error; a late
        // error fails it even when all frames went out.
        iFailed += l.bConnected && l.bCompleted && l.error.empty() ? 0 : 1;
    }
    std::printf("devices[%zu] failed[%d] kind[%s] bytes[%" PRIu64 "] frames[%" PRIu64 "]\n", lines.size(), iFailed,
                KaloKindName(kind), qwBytes, qwFrames);
    return iFailed;
}

} // namespace DevSim
