// zepasms-demo: a host application of the stream media server module. It listens for devices (a
// general listener, and live, record and voice listeners on request), writes each session's media to
// a file named after its session handle, answers voice devices with their own audio, and prints a
// line per session and the bytes and frames received each second. On request it also opens the legacy
// preview and playback listeners of the NET_TIRCAST_ family.
#include "QXZEPASMS.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Kind { General, Live, Record, Voice, Preview, Playback };

bool IsLegacy(Kind k)
{
    return k == Kind::Preview || k == Kind::Playback;
}

const char* KindName(Kind k)
{
    switch (k) {
    case Kind::Live:
        return "live";
    case Kind::Record:
        return "record";
    case Kind::Voice:
        return "voice";
    case Kind::Preview:
        return "legacy preview";
    case Kind::Playback:
        return "legacy playback";
    default:
        return "general";
    }
}

const char* WayName(BYTE byWay)
{
    switch (byWay) {
    case ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING:
        return "live";
    case ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING:
        return "record";
    case ENUM_ZEPA_SMS_WAY_TYPE_VOICE:
        return "voice";
    default:
        return "?";
    }
}

/* FNV-1a over the data bytes in order, the digest the device simulator prints for its content. */
struct Digest {
    uint64_t qwValue = 0xcbf29ce484222325ULL;
    void Update(const BYTE* p, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            qwValue ^= p[i];
            qwValue *= 0x100000001b3ULL;
        }
    }
};

/* A device-supplied text fit for the terminal: bounded, printable characters only. */
std::string Printable(const char* sz, size_t uMax)
{
    std::string out;
    for (size_t i = 0; i < uMax && sz[i] != '\0' && out.size() < 64; ++i) {
        char c = sz[i];
        bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        out += bOk ? c : '?';
    }
    return out;
}

struct Session {
    Kind listen = Kind::General;
    LONG iHandle = -1;
    BYTE byWay = 0;
    std::string strFile;
    FILE* pFile = nullptr;
    uint64_t qwHeads = 0;
    uint64_t qwBytes = 0;
    uint64_t qwFrames = 0;
    uint64_t qwVoiceSent = 0;
    Digest digest;
    bool bEnded = false;
    const char* szEnd = "";
    DWORD dwError = 0;
};

struct Listener {
    Kind kind;
    WORD wPort;
    LONG iHandle = -1;
};

class CDemo {
public:
    std::string strOutDir = "zepasms-out";
    bool bEcho = true;

    BOOL StartListener(Listener& l)
    {
        if (IsLegacy(l.kind)) {
            NET_TIRCAST_LISTEN_PARAM struParam;
            memset(&struParam, 0, sizeof(struParam));
            snprintf(struParam.szIP, sizeof(struParam.szIP), "%s", m_strIP.c_str());
            struParam.wPort = l.wPort;
            struParam.fnNewLinkCB = &CDemo::OnLegacyNewLink;
            struParam.pUser = &l;
            /* the legacy family reports failed sessions as messages naming their handle */
            NET_TIRCAST_SetExceptionCallBack(0, nullptr, &CDemo::OnLegacyMessage, this);
            l.iHandle = l.kind == Kind::Preview ? NET_TIRCAST_StartListenPreview(&struParam) : NET_TIRCAST_StartListenPlayBack(&struParam);
        } else if (l.kind == Kind::Voice) {
            ZEPA_SMS_VOICE_LISTEN_PARAM struParam;
            memset(&struParam, 0, sizeof(struParam));
            snprintf(struParam.szIP, sizeof(struParam.szIP), "%s", m_strIP.c_str());
            struParam.wPort = l.wPort;
            struParam.fnNewLinkCB = &CDemo::OnNewLink;
            struParam.pUser = &l;
            l.iHandle = ZEPA_SMS_StartListenVoice(&struParam);
        } else {
            ZEPA_SMS_LISTEN_PARAM struParam;
            memset(&struParam, 0, sizeof(struParam));
            snprintf(struParam.szIP, sizeof(struParam.szIP), "%s", m_strIP.c_str());
            struParam.wPort = l.wPort;
            struParam.fnNewLinkCB = &CDemo::OnNewLink;
            struParam.pUser = &l;
            l.iHandle = l.kind == Kind::Live     ? ZEPA_SMS_StartListenLiveStreaming(&struParam)
                        : l.kind == Kind::Record ? ZEPA_SMS_StartListenRecordStreaming(&struParam)
                                                 : ZEPA_SMS_StartListen(&struParam);
        }
        if (l.iHandle < 0) {
            Print("zepasms-demo: %s listener on %s:%u failed, error %u\n", KindName(l.kind), m_strIP.c_str(), (unsigned)l.wPort,
                  (unsigned)ZEPA_SMS_GetLastError());
            return FALSE;
        }
        Print("zepasms-demo: %s listener on %s:%u, handle %d\n", KindName(l.kind), m_strIP.c_str(), (unsigned)l.wPort, (int)l.iHandle);
        return TRUE;
    }

    void StopListener(const Listener& l)
    {
        if (l.iHandle < 0) {
            return;
        }
        switch (l.kind) {
        case Kind::Live:
            ZEPA_SMS_StopListenLiveStreaming(l.iHandle);
            break;
        case Kind::Record:
            ZEPA_SMS_StopListenRecordStreaming(l.iHandle);
            break;
        case Kind::Voice:
            ZEPA_SMS_StopListenVoice(l.iHandle);
            break;
        case Kind::Preview:
            NET_TIRCAST_StopListenPreview(l.iHandle);
            break;
        case Kind::Playback:
            NET_TIRCAST_StopListenPlayBack(l.iHandle);
            break;
        default:
            ZEPA_SMS_StopListen(l.iHandle);
            break;
        }
    }

    /* The control thread: stops sessions that ended, sends voice, prints the rate every second. */
    void Run(int iSeconds)
    {
        auto tStart = std::chrono::steady_clock::now();
        auto tEnd = tStart + std::chrono::seconds(iSeconds);
        auto tNextRate = tStart + std::chrono::seconds(1);
        uint64_t qwLastBytes = 0, qwLastFrames = 0;
        int iSecond = 0;
        for (;;) {
            std::vector<Session*> ended;
            std::deque<std::pair<Session*, std::vector<BYTE>>> voice;
            {
                std::unique_lock<std::mutex> lock(m_mtx);
                m_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return !m_ended.empty() || !m_voice.empty(); });
                ended.swap(m_ended);
                voice.swap(m_voice);
            }
            for (auto& v : voice) {
                SendVoice(v.first, v.second);
            }
            for (Session* p : ended) {
                Finish(p);
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= tNextRate) {
                tNextRate += std::chrono::seconds(1);
                ++iSecond;
                uint64_t qwBytes = m_qwBytes.load(), qwFrames = m_qwFrames.load();
                Print("zepasms-demo: second %d: sessions %d, received %llu bytes/s, %llu frames/s\n", iSecond, m_iActive.load(),
                      (unsigned long long)(qwBytes - qwLastBytes), (unsigned long long)(qwFrames - qwLastFrames));
                qwLastBytes = qwBytes;
                qwLastFrames = qwFrames;
            }
            if (now >= tEnd) {
                break;
            }
        }
    }

    /* Stops what is still running. */
    void StopAll()
    {
        std::vector<Session*> all;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            for (Session& s : m_sessions) {
                if (!s.bEnded || s.pFile != nullptr) {
                    all.push_back(&s);
                }
            }
            m_ended.clear();
        }
        for (Session* p : all) {
            Finish(p);
        }
    }

    void Summary()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        Print("zepasms-demo: %zu sessions, %llu bytes, %llu frames, files in %s\n", m_sessions.size(),
              (unsigned long long)m_qwBytes.load(), (unsigned long long)m_qwFrames.load(), strOutDir.c_str());
    }

    void SetIP(const std::string& strIP) { m_strIP = strIP; }

    __attribute__((format(printf, 1, 2))) static void Print(const char* szFormat, ...)
    {
        std::lock_guard<std::mutex> lock(OutMutex());
        va_list args;
        va_start(args, szFormat);
        vprintf(szFormat, args);
        va_end(args);
        fflush(stdout);
    }
    static std::mutex& OutMutex()
    {
        static std::mutex s_mtx;
        return s_mtx;
    }

    static CDemo* s_pDemo;

private:
    static BOOL OnNewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
    {
        return s_pDemo->NewLink(iHandle, pOut, pIn, *static_cast<Listener*>(pUser));
    }

    BOOL NewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, const Listener& l)
    {
        if (pOut->byEncryptWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20 || pOut->byEncryptWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4) {
            /* this demo holds no private key */
            Print("zepasms-demo: session %d refused: encrypted way %u\n", (int)iHandle, (unsigned)pOut->byEncryptWay);
            return FALSE;
        }
        std::string strId = Printable(pOut->szSessionID, sizeof(pOut->szSessionID));
        std::lock_guard<std::mutex> lock(m_mtx);
        Session& s = AddSession(iHandle, l.kind);
        if (l.kind == Kind::General) {
            ZEPA_SMS_MULTI_NEW_LINK_IN* pMulti = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
            s.byWay = strId.rfind("record", 0) == 0 ? ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING
                      : strId.rfind("voice", 0) == 0 ? ENUM_ZEPA_SMS_WAY_TYPE_VOICE
                                                     : ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;
            pMulti->fnDataCB = &CDemo::OnData;
            pMulti->pUser = &s;
            pMulti->byWayType = s.byWay;
        } else {
            ZEPA_SMS_NEW_LINK_IN* pSingle = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
            s.byWay = l.kind == Kind::Live ? 1 : l.kind == Kind::Record ? 2 : 3;
            pSingle->fnDataCB = &CDemo::OnData;
            pSingle->pUser = &s;
        }
        ++m_iActive;
        Print("zepasms-demo: session %d: %s from %s:%u, id \"%s\", media to %s%s\n", (int)iHandle, WayName(s.byWay),
              Printable(pOut->szIP, sizeof(pOut->szIP)).c_str(), (unsigned)pOut->wPort, strId.c_str(), s.strFile.c_str(),
              s.pFile == nullptr ? " (cannot be opened)" : "");
        return TRUE;
    }

    /* A session and its media file; the caller holds m_mtx. */
    Session& AddSession(LONG iHandle, Kind kind)
    {
        m_sessions.emplace_back();
        Session& s = m_sessions.back();
        s.listen = kind;
        s.iHandle = iHandle;
        int iSerial = ++m_iSerial;
        /* the file is named after the handle (and a serial, as handles are reused), never after the device's text */
        char szFile[512];
        snprintf(szFile, sizeof(szFile), "%s/session-%d-%d.bin", strOutDir.c_str(), (int)iHandle, iSerial);
        s.strFile = szFile;
        s.pFile = fopen(szFile, "wb");
        return s;
    }

    static BOOL OnLegacyNewLink(LONG iHandle, void* pNewLinkInfo, void* pUser)
    {
        return s_pDemo->LegacyNewLink(iHandle, pNewLinkInfo, *static_cast<Listener*>(pUser));
    }

    BOOL LegacyNewLink(LONG iHandle, void* pNewLinkInfo, const Listener& l)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        Session& s = AddSession(iHandle, l.kind);
        LONG iSessionID = 0;
        if (l.kind == Kind::Preview) {
            NET_TIRCAST_PREVIEW_NEW_LINK* pLink = static_cast<NET_TIRCAST_PREVIEW_NEW_LINK*>(pNewLinkInfo);
            s.byWay = ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;
            pLink->fnPreviewDataCB = &CDemo::OnLegacyData;
            pLink->pUserData = &s;
            iSessionID = pLink->iSessionID;
        } else {
            NET_TIRCAST_PLAYBACK_NEW_LINK* pLink = static_cast<NET_TIRCAST_PLAYBACK_NEW_LINK*>(pNewLinkInfo);
            s.byWay = ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING;
            pLink->fnPlayBackDataCB = &CDemo::OnLegacyData;
            pLink->pUserData = &s;
            iSessionID = pLink->iSessionID;
        }
        ++m_iActive;
        Print("zepasms-demo: session %d: %s, session ID %d, media to %s%s\n", (int)iHandle, KindName(l.kind), (int)iSessionID,
              s.strFile.c_str(), s.pFile == nullptr ? " (cannot be opened)" : "");
        return TRUE;
    }

    static int OnLegacyData(LONG /*iHandle*/, void* pRecord, void* pUser)
    {
        const NET_TIRCAST_STREAM_DATA* r = static_cast<const NET_TIRCAST_STREAM_DATA*>(pRecord);
        BYTE byType = r->dwDataType == NET_TIRCAST_STREAM_DATA_TYPE_HEAD   ? ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD
                      : r->dwDataType == NET_TIRCAST_STREAM_DATA_TYPE_DATA ? ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA
                      : r->dwDataType == NET_TIRCAST_STREAM_DATA_TYPE_END  ? ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END
                                                                           : 0xFF;
        return s_pDemo->Deliver(static_cast<Session*>(pUser), byType, r->pData, r->dwDataLen);
    }

    static void OnLegacyMessage(DWORD dwType, LONG /*iUserID*/, LONG lHandle, void* pUser)
    {
        CDemo* pThis = static_cast<CDemo*>(pUser);
        DWORD dwError = NET_TIRCAST_GetLastError();
        std::lock_guard<std::mutex> lock(pThis->m_mtx);
        for (Session& s : pThis->m_sessions) {
            if (IsLegacy(s.listen) && s.iHandle == lHandle && !s.bEnded) {
                s.bEnded = true;
                s.szEnd = dwType == NET_TIRCAST_EXCEPTION_PLAYBACK || dwType == NET_TIRCAST_EXCEPTION_PREVIEW ? "exception" : "message";
                s.dwError = dwError;
                pThis->m_ended.push_back(&s);
                pThis->m_cv.notify_all();
            }
        }
    }

    static int OnData(LONG /*iHandle*/, void* pRecord, void* pUser)
    {
        return s_pDemo->Data(pRecord, static_cast<Session*>(pUser));
    }

    int Data(void* pRecord, Session* p)
    {
        BYTE byType = 0;
        const BYTE* pData = nullptr;
        DWORD dwLen = 0;
        if (p->listen == Kind::General) {
            const ZEPA_SMS_MULTI_STREAM_DATA* r = static_cast<const ZEPA_SMS_MULTI_STREAM_DATA*>(pRecord);
            byType = r->byDataType;
            pData = r->pData;
            dwLen = r->dwDataLen;
        } else if (p->listen == Kind::Voice) {
            const ZEPA_SMS_VOICE_STREAM_DATA* r = static_cast<const ZEPA_SMS_VOICE_STREAM_DATA*>(pRecord);
            byType = r->byDataType;
            pData = r->pData;
            dwLen = r->dwDataLen;
        } else {
            const ZEPA_SMS_STREAM_DATA* r = static_cast<const ZEPA_SMS_STREAM_DATA*>(pRecord);
            byType = r->byDataType;
            pData = r->pData;
            dwLen = r->dwDataLen;
        }
        return Deliver(p, byType, pData, dwLen);
    }

    int Deliver(Session* p, BYTE byType, const BYTE* pData, DWORD dwLen)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        switch (byType) {
        case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD:
            ++p->qwHeads;
            if (p->pFile != nullptr) {
                fwrite(pData, 1, dwLen, p->pFile);
            }
            break;
        case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA:
            ++p->qwFrames;
            p->qwBytes += dwLen;
            p->digest.Update(pData, dwLen);
            m_qwBytes += dwLen;
            ++m_qwFrames;
            if (p->pFile != nullptr) {
                fwrite(pData, 1, dwLen, p->pFile);
            }
            if (bEcho && p->byWay == ENUM_ZEPA_SMS_WAY_TYPE_VOICE && !p->bEnded && dwLen > 0) {
                /* the device hears itself: sent from the control thread, not from here */
                DWORD dwSend = dwLen < 2048 ? dwLen : 2048;
                m_voice.emplace_back(p, std::vector<BYTE>(pData, pData + dwSend));
                m_cv.notify_all();
            }
            break;
        case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION:
        case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT:
        case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END:
            if (!p->bEnded) {
                p->bEnded = true;
                p->szEnd = byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END ? "end" : byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT ? "time-out"
                                                                                                                                : "exception";
                if (pData != nullptr && dwLen == 4) {
                    memcpy(&p->dwError, pData, 4);
                }
                m_ended.push_back(p);
                m_cv.notify_all();
            }
            break;
        default:
            break;
        }
        return 1;
    }

    void SendVoice(Session* p, std::vector<BYTE>& data)
    {
        LONG iHandle = -1;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            if (p->bEnded) {
                return;
            }
            iHandle = p->iHandle;
        }
        ZEPA_SMS_VOICE_DATA struVoice;
        memset(&struVoice, 0, sizeof(struVoice));
        struVoice.pData = data.data();
        struVoice.dwDataLen = (DWORD)data.size();
        if (ZEPA_SMS_SendVoiceData(iHandle, &struVoice) > 0) {
            std::lock_guard<std::mutex> lock(m_mtx);
            ++p->qwVoiceSent;
        }
    }

    void Finish(Session* p)
    {
        Kind kind;
        LONG iHandle;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            if (p->pFile == nullptr && p->bEnded && p->iHandle < 0) {
                return;
            }
            kind = p->listen;
            iHandle = p->iHandle;
            p->iHandle = -1;
            if (!p->bEnded) {
                p->bEnded = true;
                p->szEnd = "stopped";
            }
        }
        if (iHandle >= 0) {
            switch (kind) {
            case Kind::Live:
                ZEPA_SMS_StopLiveStreaming(iHandle);
                break;
            case Kind::Record:
                ZEPA_SMS_StopRecordStreaming(iHandle);
                break;
            case Kind::Voice:
                ZEPA_SMS_StopVoice(iHandle);
                break;
            case Kind::Preview:
                NET_TIRCAST_StopPreview(iHandle);
                break;
            case Kind::Playback:
                NET_TIRCAST_StopPlayBack(iHandle);
                break;
            default:
                ZEPA_SMS_StopStreaming(iHandle);
                break;
            }
            --m_iActive;
        }
        std::lock_guard<std::mutex> lock(m_mtx);
        if (p->pFile != nullptr) {
            fclose(p->pFile);
            p->pFile = nullptr;
        }
        if (iHandle >= 0) {
            Print("zepasms-demo: session %d %s (error %u): heads %llu, bytes %llu, frames %llu, voice sent %llu, digest %016llx, %s\n",
                  (int)iHandle, p->szEnd, (unsigned)p->dwError, (unsigned long long)p->qwHeads, (unsigned long long)p->qwBytes,
                  (unsigned long long)p->qwFrames, (unsigned long long)p->qwVoiceSent, (unsigned long long)p->digest.qwValue,
                  p->strFile.c_str());
        }
    }

    std::string m_strIP = "127.0.0.1";
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::list<Session> m_sessions; /* stable addresses: each is its data callback's user */
    std::vector<Session*> m_ended;
    std::deque<std::pair<Session*, std::vector<BYTE>>> m_voice;
    std::atomic<uint64_t> m_qwBytes{0};
    std::atomic<uint64_t> m_qwFrames{0};
    std::atomic<int> m_iActive{0};
    int m_iSerial = 0;
};

CDemo* CDemo::s_pDemo = nullptr;

void OnLogLine(ZEPA_SMS_LOG_INFO* pInfo, void* /*pUser*/)
{
    std::lock_guard<std::mutex> lock(CDemo::OutMutex());
    fwrite(pInfo->pLogText, 1, pInfo->dwLogLen, stderr);
}

void Usage(const char* szName)
{
    fprintf(stderr,
            "usage: %s [--port N] [--live-port N] [--record-port N] [--voice-port N] [--preview-port N]\n"
            "          [--playback-port N] [--ip A] [--out DIR] [--seconds N] [--log-level 0..3] [--no-echo]\n"
            "  --port: the general listener (default 7700; 0 for none); the others only when given\n"
            "  --preview-port, --playback-port: the legacy (NET_TIRCAST_) listeners of KALO devices\n",
            szName);
}

bool ParsePort(const char* sz, WORD& wPort)
{
    char* pEnd = nullptr;
    long n = strtol(sz, &pEnd, 10);
    if (pEnd == sz || *pEnd != '\0' || n < 0 || n > 65535) {
        return false;
    }
    wPort = (WORD)n;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    CDemo demo;
    CDemo::s_pDemo = &demo;
    std::vector<Listener> listeners;
    WORD wGeneral = 7700;
    int iSeconds = 10;
    int iLogLevel = 1;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        bool bValue = i + 1 < argc;
        WORD wPort = 0;
        if (opt == "--no-echo") {
            demo.bEcho = false;
        } else if (!bValue) {
            Usage(argv[0]);
            return 2;
        } else if (opt == "--port" && ParsePort(argv[i + 1], wGeneral)) {
            ++i;
        } else if ((opt == "--live-port" || opt == "--record-port" || opt == "--voice-port") && ParsePort(argv[i + 1], wPort) &&
                   wPort != 0) {
            ++i;
            listeners.push_back({opt == "--live-port" ? Kind::Live : opt == "--record-port" ? Kind::Record : Kind::Voice, wPort});
        } else if ((opt == "--preview-port" || opt == "--playback-port") && ParsePort(argv[i + 1], wPort) && wPort != 0) {
            ++i;
            listeners.push_back({opt == "--preview-port" ? Kind::Preview : Kind::Playback, wPort});
        } else if (opt == "--ip") {
            demo.SetIP(argv[++i]);
        } else if (opt == "--out") {
            demo.strOutDir = argv[++i];
        } else if (opt == "--seconds") {
            iSeconds = atoi(argv[++i]);
        } else if (opt == "--log-level") {
            iLogLevel = atoi(argv[++i]);
        } else {
            Usage(argv[0]);
            return 2;
        }
    }
    if (iSeconds < 1 || iLogLevel < 0 || iLogLevel > 3) {
        Usage(argv[0]);
        return 2;
    }
    if (wGeneral != 0) {
        listeners.insert(listeners.begin(), Listener{Kind::General, wGeneral});
    }
    if (mkdir(demo.strOutDir.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "zepasms-demo: cannot make %s: %s\n", demo.strOutDir.c_str(), strerror(errno));
        return 1;
    }

    if (!ZEPA_SMS_Init()) {
        fprintf(stderr, "ZEPA_SMS_Init failed, error %u\n", (unsigned)ZEPA_SMS_GetLastError());
        return 1;
    }
    if (iLogLevel > 0) {
        ZEPA_SMS_LOG_CALLBACK_PARAM struLog;
        memset(&struLog, 0, sizeof(struLog));
        struLog.fnLogCB = &OnLogLine;
        struLog.byLogLevel = (BYTE)iLogLevel;
        ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_LOG_CALLBACK, &struLog);
    }
    DWORD dwVersion = ZEPA_SMS_GetBuildVersion();
    CDemo::Print("zepasms-demo: library version %u.%u.%u.%u, running %d s\n", (unsigned)(dwVersion >> 24) & 0xFF,
                 (unsigned)(dwVersion >> 16) & 0xFF, (unsigned)(dwVersion >> 8) & 0xFF, (unsigned)dwVersion & 0xFF, iSeconds);
    int iStarted = 0;
    for (Listener& l : listeners) {
        iStarted += demo.StartListener(l) ? 1 : 0;
    }
    int iRet = 0;
    if (iStarted == 0) {
        iRet = 1;
    } else {
        demo.Run(iSeconds);
    }
    demo.StopAll();
    for (const Listener& l : listeners) {
        demo.StopListener(l);
    }
    demo.Summary();
    if (!ZEPA_SMS_Fini()) {
        fprintf(stderr, "ZEPA_SMS_Fini failed, error %u\n", (unsigned)ZEPA_SMS_GetLastError());
        return 1;
    }
    return iRet;
}
