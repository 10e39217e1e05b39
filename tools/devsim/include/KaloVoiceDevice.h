/* The device side of KALO voice talk: the link frame, the talk-service replies (built and read by a
 * small protobuf wire coder of its own, independent of the library's generated classes) and audio
 * both ways over '$' frames with the 8-byte voice header. */
#ifndef DEVSIM_KALO_VOICE_DEVICE_H
#define DEVSIM_KALO_VOICE_DEVICE_H

#include "DevSim.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace DevSim {

constexpr size_t kKaloVoiceHeaderLen = 8;
enum KaloVoiceKind : uint8_t { kVoiceCommand = 0, kVoiceLink = 1, kVoiceAudio = 2 };
enum TalkKey : uint16_t {
    kTalkStartReq = 400,
    kTalkStartRsp = 401,
    kTalkStopReq = 404,
    kTalkStopRsp = 405,
    kTalkKeepAliveReq = 406,
    kTalkKeepAliveRsp = 407,
};

/* ---- protobuf wire, the subset the talk messages use ---- */
struct PbField {
    uint32_t dwNumber = 0;
    uint8_t byWireType = 0; /* 0 varint, 2 length-delimited */
    uint64_t qwVarint = 0;
    Bytes bytes;
};
/* Every field of a message; false for bytes that are no message (a bad tag, a varint or length past the end). */
bool PbParse(const uint8_t* pData, size_t dwLen, std::vector<PbField>& fields);
void PbPutVarintField(Bytes& out, uint32_t dwNumber, int64_t qwValue);
void PbPutStringField(Bytes& out, uint32_t dwNumber, const std::string& text);
/* The first field of the number, or null. */
const PbField* PbFind(const std::vector<PbField>& fields, uint32_t dwNumber);

/* ---- frames ---- */
struct KaloVoiceFrame {
    uint8_t byCmd = 0;
    uint16_t wSeq = 0;
    uint16_t wKey = 0;
    Bytes body;
};
Bytes BuildKaloVoiceFrame(uint8_t byCmd, uint16_t wSeq, uint16_t wKey, const Bytes& body);
/* The link frame body: the talk session number as ten digits, ':' and the audio encode type. */
Bytes BuildKaloVoiceLinkBody(uint32_t dwTalkSessionNo, uint8_t byEncodeType);
/* A device's media description naming its choice in one media element. */
std::string BuildTalkMediaInfo(int iEncode, const char* szElement = "media");
/* Reply bodies; a negative rspcode still goes out (as the ten-byte varint). bCode false leaves it out. */
Bytes BuildTalkStartRsp(int32_t iRspCode, const std::string& mediaInfo, bool bCode = true);
Bytes BuildTalkSsnRsp(int32_t iRspCode, const std::string& talkssn, bool bTalkSsn = true);

/* Gathers voice frames across reads; a byte other than '$' where a header must start breaks it. */
class KaloVoiceFrameReader {
public:
    bool Feed(const uint8_t* pData, size_t dwLen, const std::function<void(const KaloVoiceFrame&)>& fnFrame);
    bool Broken() const { return m_bBroken; }

private:
    Bytes m_buf;
    bool m_bBroken = false;
};

/* ---- one device ---- */
struct KaloVoiceConfig {
    std::string host = "127.0.0.1";
    uint16_t wPort = 0;
    uint32_t dwTalkSessionNo = 1234567890;
    uint8_t byLinkEncodeType = 3;
    /* the start reply: its code and the encode type its description names; no reply when false */
    bool bReplyStart = true;
    int32_t iStartRspCode = 0;
    int iReplyEncode = 4;
    bool bReplyKeepAlive = true;
    /* audio the device sends once the start reply went out */
    uint64_t qwSeed = 1;
    size_t dwFrameSize = 320;
    uint64_t qwFrameCount = 16;
    double fps = 0;
    uint32_t dwConnectTimeoutMs = 3000;
};

struct KaloVoiceReport {
    bool bConnected = false;
    bool bPeerClosed = false;
    std::string error;
    uint64_t qwFramesSent = 0; /* audio */
    uint64_t qwBytesSent = 0;  /* audio payload */
    uint64_t qwSentDigest = Digest64().Value();
    /* received */
    uint64_t qwStartRequests = 0;
    std::string talkUrl;
    std::string mediaInfo;
    uint64_t qwKeepAlives = 0;
    uint64_t qwStopRequests = 0;
    std::string keepAliveTalkSsn;
    std::string stopTalkSsn;
    uint64_t qwAudioFrames = 0;
    uint64_t qwAudioBytes = 0;
    uint64_t qwAudioDigest = Digest64().Value();
    std::vector<uint16_t> audioKeys; /* the key field of each audio frame */
    std::vector<uint16_t> seqs;      /* the sequence of every frame received */
    uint64_t qwBadFrames = 0;        /* commands that do not parse as their message */
};

/* Not thread-safe: one thread drives it. */
class KaloVoiceDevice {
public:
    explicit KaloVoiceDevice(KaloVoiceConfig config);
    ~KaloVoiceDevice();
    KaloVoiceDevice(const KaloVoiceDevice&) = delete;
    KaloVoiceDevice& operator=(const KaloVoiceDevice&) = delete;

    bool Connect();
    bool Send(const Bytes& data);
    bool SendLink();
    bool SendAudio(const Bytes& audio);
    /* Reads (answering requests as configured) until fnDone, the server's close or dwMs. */
    bool ReadUntil(uint32_t dwMs, const std::function<bool(const KaloVoiceReport&)>& fnDone);
    void Close();
    /* Connect, link, wait for the start request (replying), then send the audio while reading, then
     * read on for dwTailMs. */
    KaloVoiceReport Run(uint32_t dwTailMs);
    const KaloVoiceReport& GetReport() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

/* ---- KALO kinds on the command line of zepa-devsim ---- */
enum class KaloCliKind { None = 0, Preview = 1, Playback = 2, Voice = 3 };
/* "kalo-preview", "kalo-playback" or "kalo-voice"; None for anything else. */
KaloCliKind KaloKindFromName(const std::string& name);
const char* KaloKindName(KaloCliKind kind);
/* Runs the command line's devices of a KALO kind (config.iKaloKind), each on a thread of its own, for
 * the command line's time; prints one line per device and a summary. The number of devices that failed. */
int RunKaloCommandLine(const RunnerConfig& config);

} // namespace DevSim

#endif
