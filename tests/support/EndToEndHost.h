/* A test host of the module: it reaches the library only through the exported functions (linked in,
 * or looked up in the loaded module), answers new links as a configured application would, and keeps
 * per session what arrived (digests of heads and data, frame counts, ends and exceptions) for
 * comparison with what the simulated devices sent. */
#ifndef TESTS_END_TO_END_HOST_H
#define TESTS_END_TO_END_HOST_H

#include "DevSim.h"
#include "LoopbackSockets.h"
#include "QXZEPASMS.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using loopback::FreePort;

using Bytes = std::vector<uint8_t>;

/* The exports the host calls. */
struct SmsApi {
    // Each pointer takes its type from the header's declaration, so a changed signature reaches
    // every call through the table at compile time. All stay null until LinkedApi or LoadedApi
    // fills them.
    decltype(&ZEPA_SMS_Init) Init = nullptr;
    decltype(&ZEPA_SMS_Fini) Fini = nullptr;
    decltype(&ZEPA_SMS_GetLastError) GetLastError = nullptr;
    decltype(&ZEPA_SMS_SetSDKLocalCfg) SetSDKLocalCfg = nullptr;
    decltype(&ZEPA_SMS_StartListen) StartListen = nullptr;
    decltype(&ZEPA_SMS_StartListenLiveStreaming) StartListenLive = nullptr;
    decltype(&ZEPA_SMS_StartListenRecordStreaming) StartListenRecord = nullptr;
    decltype(&ZEPA_SMS_StartListenVoice) StartListenVoice = nullptr;
    decltype(&ZEPA_SMS_StopListen) StopListen = nullptr;
    decltype(&ZEPA_SMS_StopListenLiveStreaming) StopListenLive = nullptr;
    decltype(&ZEPA_SMS_StopListenRecordStreaming) StopListenRecord = nullptr;
    decltype(&ZEPA_SMS_StopListenVoice) StopListenVoice = nullptr;
    decltype(&ZEPA_SMS_StopLiveStreaming) StopLive = nullptr;
    decltype(&ZEPA_SMS_StopRecordStreaming) StopRecord = nullptr;
    decltype(&ZEPA_SMS_StopStreaming) StopStreaming = nullptr;
    decltype(&ZEPA_SMS_StopVoice) StopVoice = nullptr;
    decltype(&ZEPA_SMS_SendVoiceData) SendVoiceData = nullptr;
};

// Taking the addresses makes each export a link-time dependency: a missing one fails the link,
// whereas LoadedApi finds out at run time.
inline SmsApi LinkedApi()
{
    SmsApi a;
    a.Init = &ZEPA_SMS_Init;
    a.Fini = &ZEPA_SMS_Fini;
    a.GetLastError = &ZEPA_SMS_GetLastError;
    a.SetSDKLocalCfg = &ZEPA_SMS_SetSDKLocalCfg;
    a.StartListen = &ZEPA_SMS_StartListen;
    a.StartListenLive = &ZEPA_SMS_StartListenLiveStreaming;
    a.StartListenRecord = &ZEPA_SMS_StartListenRecordStreaming;
    a.StartListenVoice = &ZEPA_SMS_StartListenVoice;
    a.StopListen = &ZEPA_SMS_StopListen;
    a.StopListenLive = &ZEPA_SMS_StopListenLiveStreaming;
    a.StopListenRecord = &ZEPA_SMS_StopListenRecordStreaming;
    a.StopListenVoice = &ZEPA_SMS_StopListenVoice;
    a.StopLive = &ZEPA_SMS_StopLiveStreaming;
    a.StopRecord = &ZEPA_SMS_StopRecordStreaming;
    a.StopStreaming = &ZEPA_SMS_StopStreaming;
    a.StopVoice = &ZEPA_SMS_StopVoice;
    a.SendVoiceData = &ZEPA_SMS_SendVoiceData;
    return a;
}

/* The exports of a loaded module; false when one is missing. */
inline bool LoadedApi(void* hModule, SmsApi& a)
{
    bool bAll = true;
    // The generic lambda deduces the pointer type of each member. As fn is a reference, the
    // reference has to be stripped before the void* from dlsym can be cast to that type.
    auto get = [&](auto& fn, const char* szName) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(hModule, szName));
        // One missing name makes the result false for good, but the lookups go on, so the table
        // ends up with every export that was found and null for the others.
        bAll = bAll && fn != nullptr;
    };
    get(a.Init, "ZEPA_SMS_Init");
    get(a.Fini, "ZEPA_SMS_Fini");
    get(a.GetLastError, "ZEPA_SMS_GetLastError");
    get(a.SetSDKLocalCfg, "ZEPA_SMS_SetSDKLocalCfg");
    get(a.StartListen, "ZEPA_SMS_StartListen");
    get(a.StartListenLive, "ZEPA_SMS_StartListenLiveStreaming");
    get(a.StartListenRecord, "ZEPA_SMS_StartListenRecordStreaming");
    get(a.StartListenVoice, "ZEPA_SMS_StartListenVoice");
    get(a.StopListen, "ZEPA_SMS_StopListen");
    get(a.StopListenLive, "ZEPA_SMS_StopListenLiveStreaming");
    get(a.StopListenRecord, "ZEPA_SMS_StopListenRecordStreaming");
    get(a.StopListenVoice, "ZEPA_SMS_StopListenVoice");
    get(a.StopLive, "ZEPA_SMS_StopLiveStreaming");
    get(a.StopRecord, "ZEPA_SMS_StopRecordStreaming");
    get(a.StopStreaming, "ZEPA_SMS_StopStreaming");
    get(a.StopVoice, "ZEPA_SMS_StopVoice");
    get(a.SendVoiceData, "ZEPA_SMS_SendVoiceData");
    return bAll;
}

// The kind picks the start and stop functions and also the record layouts that the callbacks cast
// to, so it must match the listener that was really started.
enum class ListenKind { Live, Record, Voice, General };

/* What one session of the host received. */
class CHost;

// Lives in the host's list, and its address is the user pointer of its data callback. The counters
// change under the host's m_mtx; iHandle and listen are fixed once NewLink returns. Tests look at
// copies from Sessions or Find.
struct HostSession {
    CHost* pHost = nullptr;
    LONG iHandle = -1;
    ListenKind listen = ListenKind::Live;
    BYTE byWayType = 0; /* the way the application chose (general) or the listener's */
    std::string strSessionId;
    BYTE byEncryptWay = 0;
    std::string strIP;
    WORD wPort = 0;

    uint64_t qwHeads = 0;
    DevSim::Digest64 headDigest;
    // Only the first head is kept in full; later heads show up in qwHeads and headDigest.
    Bytes firstHead;
    uint64_t qwDataCalls = 0;
    uint64_t qwRtpFrames = 0;
    uint64_t qwDataBytes = 0;
    DevSim::Digest64 dataDigest;
    BYTE byPacketType = 0;
    BYTE byFormat = 0;
    int iEnds = 0;
    int iExceptions = 0;
    int iTimeouts = 0;
    DWORD dwLastError = 0;
    int iAfterReport = 0; /* heads or data after a report */
    // Counts records with a foreign handle, an unknown type, or a report payload that is not 4
    // bytes. One record can count twice, for instance a wrong handle together with a bad payload.
    int iBadRecords = 0;
    bool bStopAsked = false; /* StopReported stopped it */

    /* voice the host sent to the device */
    uint64_t qwVoiceSent = 0;
    DevSim::Digest64 voiceDigest;

    // Any one of the three kinds of report is enough, whether it came through the data callback or
    // the exception callback.
    bool Reported() const { return iEnds + iExceptions + iTimeouts > 0; }
};

/* How the application answers a listener's new links. */
struct ListenAnswer {
    BOOL bAccept = TRUE;
    BYTE byMode = 0;
    BYTE byCbStreamFormat = 0;
    /* general listeners: the way by session-ID prefix ("live", "record", "voice"), else this */
    BYTE byDefaultWay = ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;
    /* voice: send these blocks to the device once its head arrived, with wCommand 0, 1, 2, 0, ... */
    int iVoiceBlocks = 0;
    size_t dwVoiceBlockLen = 320;
    /* encrypted ways: the DER EC private key handed over with the answer */
    Bytes privateKey;
    /* the listen record's link encryption (1: TLS) */
    BYTE byLinkEncrypt = 0;
};

// The user pointer of a listener's new-link callback. It carries the host, the kind that decides
// the record casts, and the answer to give.
struct ListenContext {
    CHost* pHost = nullptr;
    ListenKind kind = ListenKind::Live;
    ListenAnswer answer;
    LONG iListenHandle = -1;
};

inline BYTE WayOfSessionId(const std::string& strId, BYTE byDefault)
{
    // rfind with position 0 can match only at the start, so this is a prefix test: "live-7" is
    // live, while "xlive" falls through to byDefault. Case matters.
    if (strId.rfind("live", 0) == 0) {
        return ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;
    }
    if (strId.rfind("record", 0) == 0) {
        return ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING;
    }
    if (strId.rfind("voice", 0) == 0) {
        return ENUM_ZEPA_SMS_WAY_TYPE_VOICE;
    }
    return byDefault;
}

// Library callbacks reach the host through raw pointers to it, its contexts and its sessions. The
// destructor only joins the voice threads, so listeners and sessions have to be stopped before the
// host goes away. m_mtx and m_mtxVoice are never held together, which leaves no lock order to
// respect.
class CHost {
public:
    explicit CHost(const SmsApi& api) : m_api(api) {}
    // Destroying a std::thread that is still joinable ends the process, and the voice threads use
    // members of this object, so they must finish first.
    ~CHost() { JoinVoice(); }
    // A copy's sessions would still point to the first host through pHost.
    CHost(const CHost&) = delete;
    CHost& operator=(const CHost&) = delete;

    const SmsApi& Api() const { return m_api; }

    /* Exception mode 0 (data callback) or 1 (exception callback). */
    bool SetExceptionMode(BYTE byMode)
    {
        ZEPA_SMS_EXCEPTION_PARAM struParam;
        memset(&struParam, 0, sizeof(struParam));
        struParam.byMode = byMode;
        // The callback is filled in for both modes; byMode alone says which way failures are to be
        // reported. OnException casts pUser back to this host.
        struParam.fnCB = &CHost::OnException;
        struParam.pUser = this;
        m_byExceptionMode = byMode;
        return m_api.SetSDKLocalCfg(ENUM_ZEPA_SMS_EXCEPTION_MODE, &struParam) != FALSE;
    }

    /* A listener of the kind on 127.0.0.1 and a free port: its handle, -1 on failure. */
    LONG Listen(ListenKind kind, WORD wPort, const ListenAnswer& answer = ListenAnswer())
    {
        // The context must exist before the start call, because a device may connect before that
        // call returns. Being a list element, it keeps its address when more listeners are added.
        // The list is changed without m_mtx, so calls to Listen must not overlap.
        m_contexts.emplace_back();
        ListenContext& ctx = m_contexts.back();
        ctx.pHost = this;
        ctx.kind = kind;
        ctx.answer = answer;
        LONG iHandle = -1;
        if (kind == ListenKind::Voice) {
            ZEPA_SMS_VOICE_LISTEN_PARAM struParam;
            memset(&struParam, 0, sizeof(struParam));
            strcpy(struParam.szIP, "127.0.0.1");
            struParam.wPort = wPort;
            struParam.fnNewLinkCB = &CHost::OnNewLink;
            struParam.pUser = &ctx;
            struParam.byLinkEncrypt = answer.byLinkEncrypt;
            iHandle = m_api.StartListenVoice(&struParam);
        } else {
            ZEPA_SMS_LISTEN_PARAM struParam;
            memset(&struParam, 0, sizeof(struParam));
            strcpy(struParam.szIP, "127.0.0.1");
            struParam.wPort = wPort;
            struParam.fnNewLinkCB = &CHost::OnNewLink;
            struParam.pUser = &ctx;
            struParam.byLinkEncrypt = answer.byLinkEncrypt;
            // Voice was handled above, so the last branch is reached by General alone.
            iHandle = kind == ListenKind::Live     ? m_api.StartListenLive(&struParam)
                      : kind == ListenKind::Record ? m_api.StartListenRecord(&struParam)
                                                   : m_api.StartListen(&struParam);
        }
        // Set only after the start call, so a new-link callback cannot rely on it. After a failed
        // start the context stays listed.
        ctx.iListenHandle = iHandle;
        return iHandle;
    }

    // The kind is not looked up from the handle: the caller must pass the one given to Listen, or
    // the wrong export gets the handle.
    BOOL StopListen(LONG iHandle, ListenKind kind)
    {
        switch (kind) {
        case ListenKind::Live:
            return m_api.StopListenLive(iHandle);
        case ListenKind::Record:
            return m_api.StopListenRecord(iHandle);
        case ListenKind::Voice:
            return m_api.StopListenVoice(iHandle);
        default:
            return m_api.StopListen(iHandle);
        }
    }

    // Chooses by the listener's kind, not by byWayType: a session from a general listener goes to
    // StopStreaming even if the application answered it as live, record or voice.
    BOOL StopSession(const HostSession& s)
    {
        switch (s.listen) {
        case ListenKind::Live:
            return m_api.StopLive(s.iHandle);
        case ListenKind::Record:
            return m_api.StopRecord(s.iHandle);
        case ListenKind::Voice:
            return m_api.StopVoice(s.iHandle);
        default:
            return m_api.StopStreaming(s.iHandle);
        }
    }

    /* Waits until n sessions were accepted and every one of them reported its end or a failure. */
    bool WaitReports(size_t n, int iMs = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        // The predicate is evaluated under m_mtx before the first wait, so reports that came
        // earlier count. With n = 2, two reported sessions are enough even when a third was
        // accepted and is still running. A time-out answers the predicate's final value.
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] {
            size_t uReported = 0;
            for (const HostSession& s : m_sessions) {
                uReported += s.Reported() ? 1 : 0;
            }
            return m_sessions.size() >= n && uReported >= n;
        });
    }
    bool WaitSessions(size_t n, int iMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_sessions.size() >= n; });
    }
    /* Stops every session the host accepted (as an application does once a session reported). */
    void StopAll()
    {
        // Voice threads send on session handles, so they finish all their blocks before any handle
        // is stopped.
        JoinVoice();
        // The stops work on a copy, without m_mtx. A stop that waits for a running callback would
        // otherwise deadlock, since the callback needs that lock.
        std::vector<HostSession> all = Sessions();
        for (const HostSession& s : all) {
            StopSession(s);
        }
    }

    /* Stops, once each, the sessions that reported their end or a failure since the last call, as an
     * application does; answers how many it stopped. */
    int StopReported()
    {
        return StopWhere([](const HostSession& s) { return s.Reported(); });
    }
    /* Stops, once each, the sessions for which fnDue holds (called under the host's lock). */
    template <class Fn>
    int StopWhere(Fn fnDue)
    {
        // The pointers stay valid after the lock is released because sessions are never erased
        // from the list.
        std::vector<HostSession*> vecDue;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            for (HostSession& s : m_sessions) {
                if (!s.bStopAsked && fnDue(s)) {
                    // Marked in the same locked pass that selects it, so two overlapping calls
                    // cannot both pick the session.
                    s.bStopAsked = true;
                    vecDue.push_back(&s);
                }
            }
        }
        for (HostSession* pSession : vecDue) {
            StopSession(*pSession); // handle and kind never change once the session is listed
        }
        // Counts the stops asked for; the results of StopSession are not included.
        return (int)vecDue.size();
    }

    std::vector<HostSession> Sessions()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return std::vector<HostSession>(m_sessions.begin(), m_sessions.end());
    }
    /* The session whose device gave this ID; false when none. */
    bool Find(const std::string& strId, HostSession& out)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // Searches in order of acceptance, so if an ID occurs twice the older session is the one
        // returned. When nothing matches, out is left untouched.
        for (const HostSession& s : m_sessions) {
            if (s.strSessionId == strId) {
                out = s;
                return true;
            }
        }
        return false;
    }
    int NewLinkCalls()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_iNewLinkCalls;
    }
    /* Exception-callback reports (mode 1): module type, handle, error. */
    struct ExceptionReport {
        DWORD dwModuleType;
        LONG iHandle;
        DWORD dwError;
        BYTE byWayType;
        BYTE byMode;
        // True when the reported user pointer is the address of a listed session, which is what
        // NewLink handed over as pUser.
        bool bUserIsSession;
    };
    std::vector<ExceptionReport> ExceptionReports()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecExceptions;
    }
    /* Voice sends that failed, with their last error. */
    std::vector<DWORD> VoiceFailures()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecVoiceFailures;
    }

private:
    static BOOL OnNewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
    {
        ListenContext* pCtx = static_cast<ListenContext*>(pUser);
        return pCtx->pHost->NewLink(iHandle, pOut, pIn, *pCtx);
    }

    // Turns a link into a listed session and fills in the library's answer record. The lock is
    // held throughout, so a data callback that comes in early waits until the session is complete.
    BOOL NewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, const ListenContext& ctx)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // Refused links count too, so this number can exceed the number of sessions.
        ++m_iNewLinkCalls;
        if (!ctx.answer.bAccept) {
            return FALSE;
        }
        m_sessions.emplace_back();
        HostSession& s = m_sessions.back();
        s.pHost = this;
        s.iHandle = iHandle;
        s.listen = ctx.kind;
        // strnlen stops at the field's size, so an ID that fills the whole array without a
        // terminating zero is not read past its end.
        s.strSessionId.assign(pOut->szSessionID, strnlen(pOut->szSessionID, sizeof(pOut->szSessionID)));
        s.byEncryptWay = pOut->byEncryptWay;
        s.strIP.assign(pOut->szIP, strnlen(pOut->szIP, sizeof(pOut->szIP)));
        s.wPort = pOut->wPort;
        // Stored as a copy under the session's address, where Data and SendVoice look it up later.
        m_answers[&s] = ctx.answer;
        if (ctx.kind == ListenKind::General) {
            ZEPA_SMS_MULTI_NEW_LINK_IN* pMulti = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
            // Needs strSessionId from above: the ID's prefix decides the way, and the same value
            // goes to the library in byWayType.
            s.byWayType = WayOfSessionId(s.strSessionId, ctx.answer.byDefaultWay);
            pMulti->fnDataCB = &CHost::OnData;
            pMulti->pUser = &s;
            pMulti->byWayType = s.byWayType;
            pMulti->byMode = ctx.answer.byMode;
            pMulti->byCbStreamFormat = ctx.answer.byCbStreamFormat;
            if (!ctx.answer.privateKey.empty()) {
                // Points into the listener's context, not into a local copy. The context lives as
                // long as the host, so the key bytes outlast this callback.
                pMulti->pPrivateKey = const_cast<BYTE*>(ctx.answer.privateKey.data());
                pMulti->dwPrivateKeyLen = (DWORD)ctx.answer.privateKey.size();
            }
        } else {
            ZEPA_SMS_NEW_LINK_IN* pSingle = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
            // These listeners serve one way each, so the way follows from the kind and the record
            // has no way to fill in. General does not reach this branch.
            s.byWayType = ctx.kind == ListenKind::Live ? 1 : ctx.kind == ListenKind::Record ? 2 : 3;
            pSingle->fnDataCB = &CHost::OnData;
            pSingle->pUser = &s;
            pSingle->byMode = ctx.answer.byMode;
            pSingle->byCbStreamFormat = ctx.answer.byCbStreamFormat;
            if (!ctx.answer.privateKey.empty()) {
                /* written into the library's preset buffer, as the record invites */
                memcpy(pSingle->pPrivateKey, ctx.answer.privateKey.data(), ctx.answer.privateKey.size());
                // The length is that of the bytes just copied, replacing whatever the record held.
                pSingle->dwPrivateKeyLen = (DWORD)ctx.answer.privateKey.size();
            }
        }
        // Wakes WaitSessions and WaitReports, whose conditions depend on the session list.
        m_cv.notify_all();
        return TRUE;
    }

    static int OnData(LONG iHandle, void* pRecord, void* pUser)
    {
        HostSession* pSession = static_cast<HostSession*>(pUser);
        return pSession->pHost->Data(iHandle, pRecord, pSession);
    }

    // Reads the record by the listener's kind into common local variables, then does all the
    // counting in one place under m_mtx.
    int Data(LONG iHandle, void* pRecord, HostSession* pSession)
    {
        BYTE byType = 0, bySubType = 0, byPacketType = 0, byFormat = 0;
        const BYTE* pData = nullptr;
        DWORD dwLen = 0;
        bool bVoiceRecord = pSession->listen == ListenKind::Voice;
        if (pSession->listen == ListenKind::General) {
            const ZEPA_SMS_MULTI_STREAM_DATA* p = static_cast<const ZEPA_SMS_MULTI_STREAM_DATA*>(pRecord);
            byType = p->byDataType;
            bySubType = p->bySubType;
            byPacketType = p->byStreamPacketType;
            byFormat = p->byCbStreamFormat;
            pData = p->pData;
            dwLen = p->dwDataLen;
        } else if (bVoiceRecord) {
            // This branch takes no packet type or stream format, so both remain 0 for sessions of
            // a voice listener.
            const ZEPA_SMS_VOICE_STREAM_DATA* p = static_cast<const ZEPA_SMS_VOICE_STREAM_DATA*>(pRecord);
            byType = p->byDataType;
            bySubType = p->bySubType;
            pData = p->pData;
            dwLen = p->dwDataLen;
        } else {
            const ZEPA_SMS_STREAM_DATA* p = static_cast<const ZEPA_SMS_STREAM_DATA*>(pRecord);
            byType = p->byDataType;
            bySubType = p->bySubType;
            byPacketType = p->byStreamPacketType;
            byFormat = p->byCbStreamFormat;
            pData = p->pData;
            dwLen = p->dwDataLen;
        }
        bool bStartVoice = false;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            HostSession& s = *pSession;
            // A foreign handle is only counted; the record is still booked to the session named by
            // the user pointer.
            if (iHandle != s.iHandle) {
                ++s.iBadRecords;
            }
            switch (byType) {
            case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD:
                s.iAfterReport += s.Reported() ? 1 : 0;
                // Tested before the increment below, so the first head alone is stored and alone
                // starts the voice thread. A repeated head cannot start a second one.
                if (s.qwHeads == 0) {
                    s.firstHead.assign(pData, pData + dwLen);
                    bStartVoice = m_answers[pSession].iVoiceBlocks > 0;
                }
                ++s.qwHeads;
                s.headDigest.Update(pData, dwLen);
                s.byPacketType = byPacketType;
                s.byFormat = byFormat;
                break;
            case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA:
                s.iAfterReport += s.Reported() ? 1 : 0;
                ++s.qwDataCalls;
                // RTP frames are a subset of the data calls: a frame raises both counters, any
                // other subtype only qwDataCalls.
                s.qwRtpFrames += bySubType == ZEPA_SMS_STREAM_SUBTYPE_RTP_FRAME ? 1 : 0;
                s.qwDataBytes += dwLen;
                s.dataDigest.Update(pData, dwLen);
                s.byPacketType = byPacketType;
                s.byFormat = byFormat;
                break;
            case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION:
            case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT:
            case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END: {
                // The payload of a report is a 4-byte error code, copied with memcpy so that pData
                // need not be aligned. A malformed payload leaves dwLastError as it was, yet the
                // report still counts below and releases WaitReports.
                if (dwLen != 4 || pData == nullptr) {
                    ++s.iBadRecords;
                } else {
                    memcpy(&s.dwLastError, pData, 4);
                }
                s.iEnds += byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END ? 1 : 0;
                s.iExceptions += byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION ? 1 : 0;
                s.iTimeouts += byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT ? 1 : 0;
                break;
            }
            default:
                ++s.iBadRecords;
                break;
            }
        }
        // Notified after the lock is released, so a woken waiter does not block at once on m_mtx.
        m_cv.notify_all();
        if (bStartVoice) {
            /* voice goes out from the application's own thread, as a host does */
            std::lock_guard<std::mutex> lock(m_mtxVoice);
            // The thread keeps the raw session pointer, which holds because sessions stay listed
            // and JoinVoice runs before the members are destroyed.
            m_vecVoiceThreads.emplace_back([this, pSession] { SendVoice(pSession); });
        }
        return 1;
    }

    // Runs on its own thread. Answer and handle are copied under the lock so that the sends can go
    // on without it, leaving the data callbacks free to run meanwhile.
    void SendVoice(HostSession* pSession)
    {
        ListenAnswer answer;
        LONG iHandle = -1;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            answer = m_answers[pSession];
            iHandle = pSession->iHandle;
        }
        for (int i = 0; i < answer.iVoiceBlocks; ++i) {
            Bytes block = DevSim::GenerateFrame(0xC0FFEE, (uint64_t)i, answer.dwVoiceBlockLen);
            ZEPA_SMS_VOICE_DATA struVoice;
            memset(&struVoice, 0, sizeof(struVoice));
            struVoice.pData = block.data();
            struVoice.dwDataLen = (DWORD)block.size();
            struVoice.wCommand = (WORD)(i % 3);
            LONG iSent = m_api.SendVoiceData(iHandle, &struVoice);
            std::lock_guard<std::mutex> lock(m_mtx);
            // Only a send that reports the full length counts: for a 320-byte block, 320 is a
            // success while 319 or -1 is a failure. The digest therefore covers exactly the blocks
            // in qwVoiceSent.
            if (iSent == (LONG)block.size()) {
                ++pSession->qwVoiceSent;
                pSession->voiceDigest.Update(block);
            } else {
                // Read on the sending thread before its next send, so the code belongs to this
                // block.
                m_vecVoiceFailures.push_back(m_api.GetLastError());
            }
        }
    }

    // The threads are swapped out under the lock and joined outside it, so a callback that is just
    // starting another voice thread does not have to wait. A second call finds nothing to join; a
    // thread added after the swap is left to the next call.
    void JoinVoice()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mtxVoice);
            threads.swap(m_vecVoiceThreads);
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }

    static void OnException(ZEPA_SMS_EXCEPTION_INFO* pInfo, void* pUser)
    {
        CHost* pHost = static_cast<CHost*>(pUser);
        std::lock_guard<std::mutex> lock(pHost->m_mtx);
        ExceptionReport r{pInfo->dwModuleType, pInfo->iHandle, pInfo->dwError, pInfo->byWayType, pInfo->byMode, false};
        for (HostSession& s : pHost->m_sessions) {
            // The user pointer is only compared, never dereferenced, so a null or unrelated
            // pointer simply matches no session.
            if (&s == pInfo->pUser) {
                r.bUserIsSession = true;
                /* the exception type is not carried: the error tells a time-out */
                if (pInfo->dwError == NET_LUM_NETWORK_RECV_TIMEOUT) {
                    ++s.iTimeouts;
                } else {
                    ++s.iExceptions;
                }
                s.dwLastError = pInfo->dwError;
            }
        }
        // Kept even when no session matched, with bUserIsSession false, so reports that concern
        // something else stay visible to the test.
        pHost->m_vecExceptions.push_back(r);
        pHost->m_cv.notify_all();
    }

    SmsApi m_api;
    BYTE m_byExceptionMode = 0;
    // Guards m_sessions with their counters, m_answers, m_vecExceptions, m_vecVoiceFailures and
    // m_iNewLinkCalls. Library calls are made without it, since callbacks take it.
    std::mutex m_mtx;
    std::condition_variable m_cv;
    // A list for its stable addresses: each element is the user pointer of a listener. Entries are
    // kept until the host is destroyed, also after StopListen.
    std::list<ListenContext> m_contexts;
    std::list<HostSession> m_sessions; /* stable addresses: each is its data callback's user */
    // Keyed by the address of the list element, so a HostSession copied out by Sessions or Find
    // cannot be used as the key.
    std::map<const HostSession*, ListenAnswer> m_answers;
    std::vector<ExceptionReport> m_vecExceptions;
    std::vector<DWORD> m_vecVoiceFailures;
    int m_iNewLinkCalls = 0;
    // Guards m_vecVoiceThreads alone.
    std::mutex m_mtxVoice;
    std::vector<std::thread> m_vecVoiceThreads;
};

} // namespace e2e

#endif
