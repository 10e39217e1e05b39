// The --ways rows of Ingest_bench: one live stream as fast as a sender goes, on the plain way, on way 0
// (ChaCha20) and on way 3 (SM4-OFB), each payload a 1400-byte RTP piece; the plaintext bytes/s the
// data callback receives, against the plain stream and against `openssl speed -evp` of the same cipher
// and block size, all measured in this one run. Beside them the CPU per plaintext byte of the server
// (the process's CPU time less the sending thread's) and of the sending thread, and the ChaCha20 slot's
// own speed on such pieces, which together show where a way's ingest is bound.
#include "ComInterfaceCoreBase_Encode.h"
#include "DevSim.h"
#include "LoopbackSockets.h"
#include "QXZEPASMS.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const size_t kPiecePayload = 1388; /* with the 12-byte RTP header a 1400-byte piece */
const int kPiecesPerFrame = 8;
const int kFramesPerBlock = 32;

/* Plaintext bytes per second and the server's CPU nanoseconds per plaintext byte of one row. */
struct WayResult {
    double dRate = -1;
    double dServerNsPerByte = 0;
    double dSenderNsPerByte = 0;
};

double CpuSeconds(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

struct WayRun {
    const char* szName;
    int iWay;
    const char* szSpeedCipher; /* openssl speed -evp, null for plain */
};

std::atomic<uint64_t> g_qwBytes{0};
DevSim::Bytes g_privateKey;

int OnData(LONG, void* pRecord, void*)
{
    const ZEPA_SMS_STREAM_DATA* p = static_cast<const ZEPA_SMS_STREAM_DATA*>(pRecord);
    if (p->byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
        g_qwBytes.fetch_add(p->dwDataLen, std::memory_order_relaxed);
    }
    return 1;
}

BOOL OnNewLink(LONG, ZEPA_SMS_NEW_LINK_OUT*, void* pIn, void*)
{
    ZEPA_SMS_NEW_LINK_IN* pSingle = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
    pSingle->fnDataCB = &OnData;
    if (!g_privateKey.empty()) {
        memcpy(pSingle->pPrivateKey, g_privateKey.data(), g_privateKey.size());
        pSingle->dwPrivateKeyLen = (DWORD)g_privateKey.size();
    }
    return TRUE;
}

/* The stream's opening (session ID, key header, media head) and a block of frames to repeat. */
void BuildStream(const WayRun& way, const DevSim::Bytes& point, DevSim::Bytes& opening, DevSim::Bytes& block)
{
    const bool bEnc = way.iWay != DevSim::kEncryptWayPlain;
    const uint8_t byChannel = way.iWay == DevSim::kEncryptWayP256  ? 0x10
                              : way.iWay == DevSim::kEncryptWaySm2 ? 0x30
                                                                   : 0x01;
    DevSim::Bytes key(way.iWay == DevSim::kEncryptWaySm2 ? 16 : 32, 0x5A);
    opening = DevSim::BuildSessionIdPacket("bench-ways", byChannel);
    if (bEnc) {
        DevSim::Bytes hdr =
            DevSim::BuildFrame(byChannel, 1, DevSim::kCmdEcdhHeader, DevSim::BuildKeyHeaderBody(way.iWay, point, key));
        opening.insert(opening.end(), hdr.begin(), hdr.end());
    }
    DevSim::Bytes head = DevSim::BuildMediaHeadPacket(DevSim::BuildMediaHead(4), byChannel, 2);
    opening.insert(opening.end(), head.begin(), head.end());
    const uint8_t packetHeader[4] = {0, 0, 0, 0};
    const uint8_t iv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    uint16_t wRtpSeq = 0;
    uint32_t dwId = 0;
    for (int f = 0; f < kFramesPerBlock; ++f) {
        DevSim::Bytes frame = DevSim::GenerateFrame(9, (uint64_t)f, kPiecePayload * kPiecesPerFrame);
        for (const DevSim::Bytes& piece :
             DevSim::PacketizeFrame(frame.data(), frame.size(), kPiecePayload, wRtpSeq, (uint32_t)f * 3600, 1)) {
            DevSim::Bytes payload = way.iWay == DevSim::kEncryptWayP256
                                        ? DevSim::SealChaCha20Payload(key, dwId++, piece.data(), piece.size())
                                    : way.iWay == DevSim::kEncryptWaySm2
                                        ? DevSim::SealSm4OfbPayload(key, iv, piece.data(), piece.size())
                                        : piece;
            DevSim::Bytes pkt =
                DevSim::BuildStreamDataPacket(packetHeader, payload.data(), payload.size(), byChannel, 0);
            block.insert(block.end(), pkt.begin(), pkt.end());
        }
    }
}

bool SendAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= (size_t)k;
    }
    return true;
}

/* Plaintext bytes per second the host received over iSeconds (negative on failure) and the server's
 * CPU per byte. */
WayResult RunOne(const WayRun& way, int iSeconds)
{
    WayResult result;
    DevSim::Bytes point;
    g_privateKey.clear();
    if (way.iWay != DevSim::kEncryptWayPlain && !DevSim::GenerateServerKey(way.iWay, g_privateKey, point)) {
        return result;
    }
    DevSim::Bytes opening, block;
    BuildStream(way, point, opening, block);
    WORD wPort = loopback::FreePort();
    ZEPA_SMS_LISTEN_PARAM struListen;
    memset(&struListen, 0, sizeof(struListen));
    strcpy(struListen.szIP, "127.0.0.1");
    struListen.wPort = wPort;
    struListen.fnNewLinkCB = &OnNewLink;
    LONG iListen = ZEPA_SMS_StartListenLiveStreaming(&struListen);
    if (iListen < 0) {
        return result;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        SendAll(fd, opening.data(), opening.size())) {
        /* one block first, so the link is agreed before the clock starts */
        SendAll(fd, block.data(), block.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        uint64_t qwStart = g_qwBytes.load();
        const double dProcStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID),
                     dSendStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        auto tStart = std::chrono::steady_clock::now();
        auto tEnd = tStart + std::chrono::seconds(iSeconds);
        while (std::chrono::steady_clock::now() < tEnd && SendAll(fd, block.data(), block.size())) {
        }
        double dSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
        const uint64_t qwBytes = g_qwBytes.load() - qwStart;
        const double dSenderCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - dSendStart;
        const double dServerCpu = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - dProcStart) - dSenderCpu;
        result.dRate = (double)qwBytes / dSec;
        result.dServerNsPerByte = qwBytes > 0 ? dServerCpu * 1e9 / (double)qwBytes : 0;
        result.dSenderNsPerByte = qwBytes > 0 ? dSenderCpu * 1e9 / (double)qwBytes : 0;
    }
    if (fd >= 0) {
        close(fd);
    }
    ZEPA_SMS_StopListenLiveStreaming(iListen);
    return result;
}

/* Plaintext bytes per second of the ChaCha20 slot on pieces of uPiece bytes, one call per piece with a
 * nonce of its own as the receive path makes them; best of five half-second rounds, or -1. */
double ChaCha20SlotSpeed(size_t uPiece)
{
    std::vector<BYTE> in(uPiece, 0x3C), out(uPiece);
    const BYTE abyKey[32] = {0x5A};
    BYTE abyNonce[12] = {0};
    double dBest = -1;
    for (int r = 0; r < 5; ++r) {
        uint64_t qwBytes = 0;
        auto tStart = std::chrono::steady_clock::now();
        double dSec = 0;
        for (uint32_t n = 0; dSec < 0.5; ++n) {
            memcpy(abyNonce, &n, sizeof(n));
            int iOut = 0;
            if (!CoreBase_CHACHA20(out.data(), &iOut, in.data(), (DWORD)uPiece, abyKey, 0, abyNonce)) {
                return -1;
            }
            qwBytes += uPiece;
            if ((n & 1023) == 1023) {
                dSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
            }
        }
        dBest = std::max(dBest, (double)qwBytes / dSec);
    }
    return dBest;
}

/* Bytes per second of `openssl speed -evp <cipher>` on one core for blocks of uBlock bytes, or -1. */
double OpensslSpeed(const char* szCipher, size_t uBlock)
{
    std::string strCmd = "openssl speed -elapsed -seconds 2 -bytes " + std::to_string(uBlock) + " -evp " + szCipher +
                         " 2>/dev/null | tail -1";
    FILE* p = popen(strCmd.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    char szLine[512] = {0};
    if (fgets(szLine, sizeof(szLine), p) == nullptr) {
        szLine[0] = '\0';
    }
    pclose(p);
    /* the last field is the rate in 1000s of bytes per second, "123456.78k" */
    const char* pLast = strrchr(szLine, ' ');
    double dK = pLast != nullptr ? atof(pLast + 1) : 0;
    return dK > 0 ? dK * 1000.0 : -1;
}

} // namespace

int RunEncryptedWays(int iSeconds)
{
    const WayRun ways[] = {
        {"plain", DevSim::kEncryptWayPlain, nullptr},
        {"chacha20", DevSim::kEncryptWayP256, "chacha20"},
        {"sm4-ofb", DevSim::kEncryptWaySm2, "sm4-ofb"},
    };
    printf("encrypted ways: one live stream as fast as it goes, %zu-byte RTP pieces, %d s each\n",
           kPiecePayload + DevSim::kRtpHeaderLen, iSeconds);
    printf("%9s %12s %12s %9s %12s %9s %12s %12s\n", "way", "ingest MB/s", "plain MB/s", "/plain", "openssl MB/s",
           "/openssl", "server ns/B", "sender ns/B");
    double dPlain = 0;
    int iRet = 0;
    for (const WayRun& w : ways) {
        WayResult r = RunOne(w, iSeconds);
        if (r.dRate <= 0) {
            printf("%9s failed\n", w.szName);
            iRet = 1;
            continue;
        }
        if (w.szSpeedCipher == nullptr) {
            dPlain = r.dRate;
            printf("%9s %12.1f %12.1f %9.2f %12s %9s %12.3f %12.3f\n", w.szName, r.dRate / 1e6, dPlain / 1e6, 1.0, "-",
                   "-", r.dServerNsPerByte, r.dSenderNsPerByte);
            continue;
        }
        double dSpeed = OpensslSpeed(w.szSpeedCipher, kPiecePayload + DevSim::kRtpHeaderLen);
        printf("%9s %12.1f %12.1f %9.2f %12.1f %9.2f %12.3f %12.3f\n", w.szName, r.dRate / 1e6, dPlain / 1e6,
               dPlain > 0 ? r.dRate / dPlain : 0.0, dSpeed / 1e6, dSpeed > 0 ? r.dRate / dSpeed : 0.0,
               r.dServerNsPerByte, r.dSenderNsPerByte);
    }
    const double dSlot = ChaCha20SlotSpeed(kPiecePayload + DevSim::kRtpHeaderLen);
    printf("chacha20 slot on %zu-byte pieces, one core: %.1f MB/s, %.3f ns/B\n", kPiecePayload + DevSim::kRtpHeaderLen,
           dSlot / 1e6, dSlot > 0 ? 1e9 / dSlot : 0.0);
    printf("goals: chacha20 /plain >= 0.80; sm4-ofb /openssl >= 0.80\n");
    return iRet;
}
