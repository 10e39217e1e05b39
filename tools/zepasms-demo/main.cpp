// zepasms-demo: a host application of the stream media server module. It listens for devices (a
// general listener, and live, record and voice listeners on request), writes each session's media to
// a file named after its session handle, answers voice devices with their own audio, and prints a
// line per session and the bytes and frames received each second. On request it also opens the legacy
// preview and playback listeners of the NET_TIRCAST_ family. It runs for a set time or until SIGINT
// or SIGTERM, and then stops through the library's own shutdown.
#include "QXZEPASMS.h"

#include "DemoTls.h"
#include "ErrorNames.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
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

/* The host's malloc settings unless the environment gives its own (see LimitMalloc). */
constexpr int kDefaultArenaMax = 4;
// 262144 bytes. Giving glibc a threshold through mallopt also switches off its own raising of the
// value, so a buffer of this size or more is mapped by itself and goes back to the system when
// freed.
constexpr int kDefaultMmapThreshold = 256 * 1024;

// The kind of listener, which also fixes the record type a session's data callback receives and
// the call that stops it. StartListener, StopListener, Data and StopSession each branch on it, and
// what they do not name falls to their last branch, so a new kind has to be added in each.
enum class Kind { General, Live, Record, Voice, Preview, Playback };

// Tells the NET_TIRCAST_ kinds from the ZEPA_SMS_ ones. They have their own parameter structs,
// callbacks and stop calls, and --tls does not apply to them.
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
    // The starting value of 64-bit FNV-1a. A session that received no data block prints it
    // unchanged as its digest, cbf29ce484222325.
    uint64_t qwValue = 0xcbf29ce484222325ULL;
    void Update(const BYTE* p, size_t n)
    {
        // The exclusive-or comes before the multiplication, which is what makes this FNV-1a and
        // not FNV-1. The state carries over between calls, so how the data was cut into blocks
        // does not change the result.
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
    // The uMax bound comes first in the test, so a field filled to its last byte without a
    // terminator is not read past its end. The output stops at 64 characters.
    for (size_t i = 0; i < uMax && sz[i] != '\0' && out.size() < 64; ++i) {
        char c = sz[i];
        bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   c == '.';
        // A character outside the list becomes one question mark, so the length is kept: "cam 1/a"
        // gives "cam?1?a".
        out += bOk ? c : '?';
    }
    return out;
}

/* One session. Its data callbacks run on the session's own receive thread and take only its own lock;
 * the host's registry lock is taken when a session starts and ends, never per block. */
struct Session {
    // The kind of the listener that accepted the session. It picks the record type in Data and the
    // call in StopSession, which byWay cannot do: a voice session on a general listener is still
    // handled as a general one.
    Kind listen = Kind::General;
    LONG iHandle = -1;
    // What the session carries. On a general listener NewLink derives it from the session id,
    // otherwise it follows from the listener. Deliver echoes only when this is voice.
    BYTE byWay = 0;
    // Unique within a run and counted from 1. It tells apart the files of sessions that got the
    // same handle, and picks the worker.
    int iSerial = 0;
    std::string strFile;
    std::atomic<uint64_t> qwBytes{0}; /* read by the rate line without the lock */
    std::atomic<uint64_t> qwFrames{0};

    std::mutex mtx; /* guards what follows */
    FILE* pFile = nullptr;
    // Head blocks are counted here only. Their bytes go to the file but not into qwBytes or the
    // digest.
    uint64_t qwHeads = 0;
    uint64_t qwVoiceSent = 0;
    Digest digest;
    // Set by the first end report, or by Finish when the host stops a running session. From then
    // on no voice is queued and no second end task is posted.
    bool bEnded = false;
    // Set by the first Finish to reach the session. A later Finish or SendVoice returns as soon as
    // it sees it.
    bool bFinished = false;
    // Points to string literals, so nothing has to free it.
    const char* szEnd = "";
    DWORD dwError = 0;
};

// The address of a Listener is handed to the library as the user of its new-link callback. The
// vector that holds it must therefore not grow, shrink or be reordered once a listener has
// started.
struct Listener {
    Kind kind;
    WORD wPort;
    // Negative until the listener runs, and still negative after a failed start. StopListener and
    // AddressInUse both rely on that.
    LONG iHandle = -1;
    BYTE byLinkMode = ENUM_ZEPA_SMS_LINK_MODE_TCP; /* KDW: devices over UDP */
    bool bTls = false;
};

/* Work the data callbacks must not do themselves (a stop or a send would wait for the very callback
 * that asks for it): voice echo and the stop of an ended session. A session always goes to the same
 * worker, so its sends and its stop keep their order; each worker has its own queue and lock. */
struct Task {
    // Not owned. It stays valid while the task waits, because the end task is the last one queued
    // for its session and only Finish removes a session from the list.
    Session* pSession = nullptr;
    bool bEnd = false;
    std::vector<BYTE> voice;
};

class CWorker {
public:
    template <typename Fn>
    void Start(Fn fnRun)
    {
        // The thread keeps a pointer to this worker, so the worker must stay where it is until
        // Stop has joined the thread.
        m_thread = std::thread([this, fnRun] {
            for (;;) {
                Task task;
                {
                    std::unique_lock<std::mutex> lock(m_mtx);
                    // The condition is tested before sleeping and after each wake-up, so a task
                    // posted before the thread got here is not missed and a spurious wake-up does
                    // no harm.
                    m_cv.wait(lock, [&] { return m_bStop || !m_tasks.empty(); });
                    // Tested before the queue is used, so a stop wins over work that is still
                    // waiting.
                    if (m_bStop) {
                        return;
                    }
                    task = std::move(m_tasks.front());
                    m_tasks.pop_front();
                }
                // Runs with the queue unlocked. Finish may wait in the library for a callback of
                // the session, and that callback may be inside Post: holding the lock here would
                // leave both waiting for each other.
                fnRun(task);
            }
        });
    }

    /* Tasks posted after Stop are dropped: the host then stops every session itself. */
    void Post(Task task)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (!m_bStop) {
            m_tasks.push_back(std::move(task));
            m_cv.notify_one();
        }
    }

    // Drops the waiting tasks, lets the one being run finish and returns when the thread is gone.
    // A second call, or a call on a worker that was never started, finds nothing to join.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_bStop = true;
            m_tasks.clear();
            m_cv.notify_one();
        }
        // Joined after the lock is released, because the thread needs that lock to see m_bStop.
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::deque<Task> m_tasks;
    // Guarded by m_mtx and never cleared, so a stopped worker cannot be started again.
    bool m_bStop = false;
    std::thread m_thread;
};

// A stop or send that takes long delays only the sessions that share its worker, not all of them.
constexpr size_t kWorkers = 4;
// The most bytes echoed from one voice block. Of a block of 3000 bytes the first 2048 are sent
// back and the other 952 are left out; the file still gets all 3000.
constexpr DWORD kMaxVoiceSend = 2048;

class CDemo {
public:
    std::string strOutDir = "zepasms-out";
    /* DER EC private keys of the encrypted ways (P-256 for way 0, SM2 for way 3); empty: refused */
    std::vector<BYTE> keyP256;
    // NewLink gives the library pointers into these two vectors. They are filled while the options
    // are read and must not be changed once a listener runs.
    std::vector<BYTE> keySm2;
    // Read by the receive threads under the session's lock only, so it has to be settled before
    // the first listener starts.
    bool bEcho = true;

    void StartWorkers()
    {
        // Called before the listeners start, so that a session which ends at once already has a
        // thread to stop it.
        for (CWorker& w : m_workers) {
            w.Start([this](Task& t) { t.bEnd ? Finish(t.pSession) : SendVoice(t.pSession, t.voice); });
        }
    }

    // Starts l and stores its handle in it, or prints why it failed and leaves a negative handle.
    // The list of all listeners is used only to explain a failure. The address of l goes to the
    // library, so l has to outlive the listener.
    BOOL StartListener(Listener& l, const std::vector<Listener>& all)
    {
        if (IsLegacy(l.kind)) {
            NET_TIRCAST_LISTEN_PARAM struParam;
            // Zeroed first, so that the fields not set below reach the library as 0 and not as
            // stack contents.
            memset(&struParam, 0, sizeof(struParam));
            snprintf(struParam.szIP, sizeof(struParam.szIP), "%s", m_strIP.c_str());
            struParam.wPort = l.wPort;
            struParam.fnNewLinkCB = &CDemo::OnLegacyNewLink;
            // The listener is the user here, not the host: the new-link callback learns from it
            // which kind accepted the link, and finds the host through s_pDemo.
            struParam.pUser = &l;
            /* the legacy family reports failed sessions as messages naming their handle */
            NET_TIRCAST_SetExceptionCallBack(0, nullptr, &CDemo::OnLegacyMessage, this);
            // The exception callback is set before the listener starts, so a session that fails at
            // once already has somewhere to report to.
            l.iHandle = l.kind == Kind::Preview ? NET_TIRCAST_StartListenPreview(&struParam)
                                                : NET_TIRCAST_StartListenPlayBack(&struParam);
        } else if (l.kind == Kind::Voice) {
            ZEPA_SMS_VOICE_LISTEN_PARAM struParam;
            memset(&struParam, 0, sizeof(struParam));
            snprintf(struParam.szIP, sizeof(struParam.szIP), "%s", m_strIP.c_str());
            struParam.wPort = l.wPort;
            struParam.fnNewLinkCB = &CDemo::OnNewLink;
            struParam.pUser = &l;
            struParam.byLinkEncrypt = l.bTls ? ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS : ENUM_ZEPA_SMS_LINK_ENCRYPT_NONE;
            l.iHandle = ZEPA_SMS_StartListenVoice(&struParam);
        } else {
            ZEPA_SMS_LISTEN_PARAM struParam;
            memset(&struParam, 0, sizeof(struParam));
            snprintf(struParam.szIP, sizeof(struParam.szIP), "%s", m_strIP.c_str());
            struParam.wPort = l.wPort;
            // Only this parameter struct is given a link mode, so the choice of KDW reaches
            // general, live and record listeners but not voice or legacy ones.
            struParam.byLinkMode = l.byLinkMode;
            struParam.fnNewLinkCB = &CDemo::OnNewLink;
            struParam.pUser = &l;
            struParam.byLinkEncrypt = l.bTls ? ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS : ENUM_ZEPA_SMS_LINK_ENCRYPT_NONE;
            l.iHandle = l.kind == Kind::Live     ? ZEPA_SMS_StartListenLiveStreaming(&struParam)
                        : l.kind == Kind::Record ? ZEPA_SMS_StartListenRecordStreaming(&struParam)
                                                 : ZEPA_SMS_StartListen(&struParam);
        }
        if (l.iHandle < 0) {
            // Taken at once, before another call can replace the last error.
            DWORD dwError = ZEPA_SMS_GetLastError();
            Print("zepasms-demo: %s%s listener on %s:%u failed, %s%s\n", KindName(l.kind), l.bTls ? " TLS" : "",
                  m_strIP.c_str(), (unsigned)l.wPort, ErrorText(dwError).c_str(),
                  AddressInUse(l, all, dwError) ? ": address in use" : "");
            return FALSE;
        }
        Print("zepasms-demo: %s%s listener on %s:%u, handle %d\n", KindName(l.kind), l.bTls ? " TLS" : "",
              m_strIP.c_str(), (unsigned)l.wPort, (int)l.iHandle);
        return TRUE;
    }

    // The stop call must belong to the same kind as the start call. A listener that never ran is
    // skipped, so Shutdown can pass the whole list. The handle is not reset, so call this once per
    // listener.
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

    /* The media folder, made once a listener runs; false when it cannot be made. */
    bool MakeOutDir()
    {
        // Locked because new-link callbacks may be making the same folder on the library's
        // threads.
        std::lock_guard<std::mutex> lock(m_mtx);
        return MakeOutDirLocked();
    }

    /* The control thread: prints the rate every second until the time is up (iSeconds 0: never) or
     * SIGINT or SIGTERM arrives; both are blocked in every thread and taken here. */
    void Run(int iSeconds, const sigset_t& stopSignals)
    {
        // The steady clock is not moved by changes of the system time, so neither the run time nor
        // the one-second steps jump.
        auto tStart = std::chrono::steady_clock::now();
        // With iSeconds 0 this equals the start time, which does no harm: the test at the end of
        // the loop looks at iSeconds first.
        auto tEnd = tStart + std::chrono::seconds(iSeconds);
        auto tNextRate = tStart + std::chrono::seconds(1);
        uint64_t qwLastBytes = 0, qwLastFrames = 0;
        int iSecond = 0;
        for (;;) {
            // 50 ms, which is about how late a rate line or the end of the run can be noticed. A
            // signal ends the wait early.
            timespec wait{0, 50 * 1000 * 1000};
            // Answers the signal's number, or -1 when the time passed or the wait was interrupted.
            // Both -1 cases simply go on to the clock checks.
            int iSignal = sigtimedwait(&stopSignals, nullptr, &wait);
            if (iSignal > 0) {
                Print("zepasms-demo: %s, stopping (again to quit at once)\n", iSignal == SIGINT ? "SIGINT" : "SIGTERM");
                // Back to the default action in this thread, so a second signal ends the process
                // even while Shutdown waits in the library.
                pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
                return;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= tNextRate) {
                // Moves on from the planned time, not from now, so small delays do not add up.
                // After a stall of three seconds the missed lines follow one per pass, about 50 ms
                // apart.
                tNextRate += std::chrono::seconds(1);
                ++iSecond;
                uint64_t qwBytes = 0, qwFrames = 0;
                int iActive = Totals(qwBytes, qwFrames);
                // The rates are differences of running totals: 1000000 bytes at the last line and
                // 1250000 now give 250000 bytes/s. They cannot go negative when a session ends,
                // because Finish moves its counts into the retired totals.
                Print("zepasms-demo: second %d: sessions %d, received %llu bytes/s, %llu frames/s, %s\n", iSecond,
                      iActive, (unsigned long long)(qwBytes - qwLastBytes),
                      (unsigned long long)(qwFrames - qwLastFrames), MemoryText().c_str());
                qwLastBytes = qwBytes;
                qwLastFrames = qwFrames;
            }
            // Checked after the rate line, so a run of 5 seconds still prints second 5 before it
            // returns.
            if (iSeconds > 0 && now >= tEnd) {
                return;
            }
        }
    }

    /* The library's own shutdown order: no new sessions, stop every session, then the listeners. */
    void Shutdown(std::vector<Listener>& listeners)
    {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            // Set before anything is stopped. AddSession reads it under the same lock and refuses
            // new links, so the list copied below cannot gain a session afterwards.
            m_bClosing = true;
        }
        for (CWorker& w : m_workers) {
            // Waits for a Finish already under way and drops the queued ones. Their sessions are
            // still in the list and are stopped below, with no worker left that could erase one
            // meanwhile.
            w.Stop();
        }
        // Only the addresses are taken under the lock. Finish locks the registry itself, and that
        // mutex is not recursive; it also erases from the list that would otherwise be walked
        // here.
        std::vector<Session*> all;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            for (Session& s : m_sessions) {
                all.push_back(&s);
            }
        }
        for (Session* p : all) {
            // A session whose stop already failed on a worker is still listed; Finish sees
            // bFinished and returns without a second attempt.
            Finish(p);
        }
        for (const Listener& l : listeners) {
            StopListener(l);
        }
    }

    void Summary()
    {
        uint64_t qwBytes = 0, qwFrames = 0;
        // Called before the lock below, as Totals takes the same mutex itself.
        Totals(qwBytes, qwFrames);
        std::lock_guard<std::mutex> lock(m_mtx);
        // m_iSerial grows by one for each session accepted, so after the last it is the number of
        // sessions.
        Print("zepasms-demo: %d sessions, %llu bytes, %llu frames, files in %s\n", m_iSerial,
              (unsigned long long)qwBytes, (unsigned long long)qwFrames, m_bOutDir ? strOutDir.c_str() : "(none made)");
    }

    // Callbacks and StartListener read the address without a lock, so it has to be set before the
    // first listener starts.
    void SetIP(const std::string& strIP) { m_strIP = strIP; }

    // The format attribute makes the compiler check the arguments against the format. The function
    // is static, so the format is argument 1; a non-static member would count its hidden object
    // first.
    __attribute__((format(printf, 1, 2))) static void Print(const char* szFormat, ...)
    {
        // Held over the printing and the flush, so lines from different threads do not mix.
        // Arguments are evaluated before this lock is taken, so a library call among them may
        // still write a log line.
        std::lock_guard<std::mutex> lock(OutMutex());
        va_list args;
        va_start(args, szFormat);
        vprintf(szFormat, args);
        va_end(args);
        fflush(stdout);
    }
    static std::mutex& OutMutex()
    {
        // Created on first use, and the language guarantees that only one thread creates it.
        // OnLogLine uses the same mutex.
        static std::mutex s_mtx;
        return s_mtx;
    }

    // How the static callbacks whose user is a listener or a session reach the host. main sets it
    // before the first listener starts.
    static CDemo* s_pDemo;

private:
    /* A bind failure is one code whatever its reason; a second listener of ours on the same port is
     * refused by the library before any bind. */
    bool AddressInUse(const Listener& l, const std::vector<Listener>& all, DWORD dwError) const
    {
        // The code says only that the bind failed. TcpAddressInUse tries a bind of its own to find
        // out whether the address was the reason.
        if (dwError == NET_LUM_BIND_SOCKET_ERROR) {
            return TcpAddressInUse(m_strIP.c_str(), l.wPort);
        }
        // A parameter error is put down to the address only when another running listener has the
        // same port. With --live-port 7700 beside the default general listener, the general one
        // runs already, so this answers true for the live one.
        if (dwError == NET_LUM_PARAM_ERROR) {
            for (const Listener& o : all) {
                if (&o != &l && o.iHandle >= 0 && o.wPort == l.wPort) {
                    return true;
                }
            }
        }
        return false;
    }

    bool MakeOutDirLocked()
    {
        // Once made, the folder is not looked at again. After a failure the flag stays false, so
        // the next session tries anew.
        if (!m_bOutDir) {
            // A folder left by an earlier run counts as made. mkdir creates one level only, so for
            // "a/b" the folder "a" must exist.
            m_bOutDir = mkdir(strOutDir.c_str(), 0755) == 0 || errno == EEXIST;
        }
        return m_bOutDir;
    }

    /* Bytes and frames of every session so far; answers the sessions still running. */
    int Totals(uint64_t& qwBytes, uint64_t& qwFrames)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // Read under the lock that Finish holds while it adds a session's counts here and erases
        // the session, so each session is counted once: in the list or in these totals.
        qwBytes = m_qwRetiredBytes;
        qwFrames = m_qwRetiredFrames;
        for (const Session& s : m_sessions) {
            // Relaxed order is enough, since each number is used by itself and nothing else is
            // inferred from it.
            qwBytes += s.qwBytes.load(std::memory_order_relaxed);
            qwFrames += s.qwFrames.load(std::memory_order_relaxed);
        }
        return (int)m_sessions.size();
    }

    /* Resident size and the heap the allocator hands out, to tell kept arenas from memory in use. */
    static std::string MemoryText()
    {
        unsigned long ulPages = 0, ulResident = 0;
        // The first two fields of statm are the total and the resident size, both in pages. If
        // they cannot be read, the line shows 0 for the resident size.
        FILE* pStatm = fopen("/proc/self/statm", "r");
        if (pStatm != nullptr) {
            if (fscanf(pStatm, "%lu %lu", &ulPages, &ulResident) != 2) {
                ulResident = 0;
            }
            fclose(pStatm);
        }
        // Small blocks taken from the arenas and blocks mapped on their own are reported apart, so
        // their sum is what is in use. The fields are size_t, so they do not overflow past 2 GB as
        // those of mallinfo do.
        struct mallinfo2 mi = mallinfo2();
        char szText[96];
        // The product is formed before the shift: 25600 pages of 4096 bytes are 104857600 bytes,
        // and shifted right by 20 that is 100 MB.
        snprintf(szText, sizeof(szText), "resident %lu MB, heap in use %zu MB",
                 ulResident * (unsigned long)sysconf(_SC_PAGESIZE) >> 20, (mi.uordblks + mi.hblkhd) >> 20);
        return szText;
    }

    static BOOL OnNewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
    {
        return s_pDemo->NewLink(iHandle, pOut, pIn, *static_cast<Listener*>(pUser));
    }

    // Decides on one new link: FALSE refuses it, TRUE accepts it with the data callback, the
    // session as its user and, where needed, the key filled in. The key is checked before
    // AddSession, so a link refused for want of a key leaves neither a session nor a file.
    BOOL NewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, const Listener& l)
    {
        // The key for the way the device asks for, or null when it is neither of these two ways.
        // With null the link is accepted and no key is passed on.
        const std::vector<BYTE>* pKey = pOut->byEncryptWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20 ? &keyP256
                                        : pOut->byEncryptWay == ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4     ? &keySm2
                                                                                                      : nullptr;
        if (pKey != nullptr && pKey->empty()) {
            /* no private key of this way was given */
            Print("zepasms-demo: session %d refused: encrypted way %u\n", (int)iHandle, (unsigned)pOut->byEncryptWay);
            return FALSE;
        }
        std::string strId = Printable(pOut->szSessionID, sizeof(pOut->szSessionID));
        BYTE byWay = 0;
        if (l.kind == Kind::General) {
            // rfind with position 0 matches at the start only: "record-12" is a record session and
            // "voice1" a voice session, while "cam-record" falls through to live.
            byWay = strId.rfind("record", 0) == 0  ? ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING
                    : strId.rfind("voice", 0) == 0 ? ENUM_ZEPA_SMS_WAY_TYPE_VOICE
                                                   : ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;
        } else {
            byWay = l.kind == Kind::Live     ? ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING
                    : l.kind == Kind::Record ? ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING
                                             : ENUM_ZEPA_SMS_WAY_TYPE_VOICE;
        }
        // From here on the session is in the list, so Shutdown will stop it.
        Session* p = AddSession(iHandle, l.kind, byWay);
        if (p == nullptr) {
            return FALSE;
        }
        if (l.kind == Kind::General) {
            // A general listener passes another struct than the rest. The choice follows l.kind,
            // which AddSession stored as the session's listen, so Data later picks the matching
            // record type.
            ZEPA_SMS_MULTI_NEW_LINK_IN* pMulti = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
            pMulti->fnDataCB = &CDemo::OnData;
            pMulti->pUser = p;
            // The general listener serves all three ways, so the library has to be told which one
            // this session is. The other listeners have only one.
            pMulti->byWayType = byWay;
            if (pKey != nullptr) {
                // The field is not const, hence the cast. The vector stays with the host, which
                // outlives the sessions.
                pMulti->pPrivateKey = const_cast<BYTE*>(pKey->data());
                pMulti->dwPrivateKeyLen = (DWORD)pKey->size();
            }
        } else {
            ZEPA_SMS_NEW_LINK_IN* pSingle = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
            pSingle->fnDataCB = &CDemo::OnData;
            pSingle->pUser = p;
            if (pKey != nullptr) {
                pSingle->pPrivateKey = const_cast<BYTE*>(pKey->data());
                pSingle->dwPrivateKeyLen = (DWORD)pKey->size();
            }
        }
        Print("zepasms-demo: session %d: %s from %s:%u, id \"%s\", media to %s%s\n", (int)iHandle, WayName(byWay),
              Printable(pOut->szIP, sizeof(pOut->szIP)).c_str(), (unsigned)pOut->wPort, strId.c_str(),
              p->strFile.c_str(), p->pFile == nullptr ? " (cannot be opened)" : "");
        return TRUE;
    }

    /* A session and its media file, or null once the host is closing (the session is refused). No
     * callback of the session runs before its new-link callback returned. */
    Session* AddSession(LONG iHandle, Kind kind, BYTE byWay)
    {
        Session* p = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            // Tested under the lock Shutdown uses to set it: a session is either in the list
            // before Shutdown copies it, or refused here.
            if (m_bClosing) {
                return nullptr;
            }
            // The Locked form, since the registry lock is already held. Its answer is not needed:
            // without a folder the fopen below fails, and the session runs and is counted without
            // a file.
            MakeOutDirLocked();
            // Built in place, because a Session holds a mutex and atomics and can be neither
            // copied nor moved.
            m_sessions.emplace_back();
            p = &m_sessions.back();
            p->listen = kind;
            p->iHandle = iHandle;
            p->byWay = byWay;
            p->iSerial = ++m_iSerial;
        }
        /* the file is named after the handle (and a serial, as handles are reused), never after the device's text */
        char szFile[512];
        // Handle 3 as the twelfth session gives zepasms-out/session-3-12.bin.
        snprintf(szFile, sizeof(szFile), "%s/session-%d-%d.bin", strOutDir.c_str(), (int)iHandle, p->iSerial);
        std::lock_guard<std::mutex> lock(p->mtx);
        p->strFile = szFile;
        // The registry lock is released by now, so a slow disk does not hold up other sessions. A
        // file of the same name from an earlier run is overwritten. On failure the pointer is null
        // and Deliver only counts.
        p->pFile = fopen(szFile, "wb");
        return p;
    }

    // Depends on the serial alone, so a session keeps its worker for life. Serials 1 and 5 both go
    // to worker 1, serial 4 to worker 0.
    CWorker& WorkerOf(const Session* p) { return m_workers[(size_t)p->iSerial % kWorkers]; }

    static BOOL OnLegacyNewLink(LONG iHandle, void* pNewLinkInfo, void* pUser)
    {
        return s_pDemo->LegacyNewLink(iHandle, pNewLinkInfo, *static_cast<Listener*>(pUser));
    }

    BOOL LegacyNewLink(LONG iHandle, void* pNewLinkInfo, const Listener& l)
    {
        BYTE byWay =
            l.kind == Kind::Preview ? ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING : ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING;
        Session* p = AddSession(iHandle, l.kind, byWay);
        if (p == nullptr) {
            return FALSE;
        }
        LONG iSessionID = 0;
        // Preview and playback describe a link with different structs and field names, but both
        // get the same data callback and the session as its user.
        if (l.kind == Kind::Preview) {
            NET_TIRCAST_PREVIEW_NEW_LINK* pLink = static_cast<NET_TIRCAST_PREVIEW_NEW_LINK*>(pNewLinkInfo);
            pLink->fnPreviewDataCB = &CDemo::OnLegacyData;
            pLink->pUserData = p;
            iSessionID = pLink->iSessionID;
        } else {
            NET_TIRCAST_PLAYBACK_NEW_LINK* pLink = static_cast<NET_TIRCAST_PLAYBACK_NEW_LINK*>(pNewLinkInfo);
            pLink->fnPlayBackDataCB = &CDemo::OnLegacyData;
            pLink->pUserData = p;
            iSessionID = pLink->iSessionID;
        }
        Print("zepasms-demo: session %d: %s, session ID %d, media to %s%s\n", (int)iHandle, KindName(l.kind),
              (int)iSessionID, p->strFile.c_str(), p->pFile == nullptr ? " (cannot be opened)" : "");
        return TRUE;
    }

    static int OnLegacyData(LONG /*iHandle*/, void* pRecord, void* pUser)
    {
        const NET_TIRCAST_STREAM_DATA* r = static_cast<const NET_TIRCAST_STREAM_DATA*>(pRecord);
        // Maps the legacy type numbers to those of the other family, so that Deliver serves both.
        // Only head, data and end are mapped; failures of legacy sessions arrive through
        // OnLegacyMessage.
        BYTE byType = r->dwDataType == NET_TIRCAST_STREAM_DATA_TYPE_HEAD   ? ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD
                      : r->dwDataType == NET_TIRCAST_STREAM_DATA_TYPE_DATA ? ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA
                      : r->dwDataType == NET_TIRCAST_STREAM_DATA_TYPE_END  ? ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END
                                                                           : 0xFF;
        return s_pDemo->Deliver(static_cast<Session*>(pUser), byType, r->pData, r->dwDataLen);
    }

    static void OnLegacyMessage(DWORD dwType, LONG /*iUserID*/, LONG lHandle, void* pUser)
    {
        // Here the user is the host itself, as given to NET_TIRCAST_SetExceptionCallBack, since a
        // message names its session only by handle.
        CDemo* pThis = static_cast<CDemo*>(pUser);
        DWORD dwError = NET_TIRCAST_GetLastError();
        // The type changes only the word in the session's closing line. The session ends either
        // way.
        const char* szEnd = dwType == NET_TIRCAST_EXCEPTION_PLAYBACK || dwType == NET_TIRCAST_EXCEPTION_PREVIEW
                                ? "exception"
                                : "message";
        /* under the registry lock, so that the session is not forgotten meanwhile */
        std::lock_guard<std::mutex> lock(pThis->m_mtx);
        for (Session& s : pThis->m_sessions) {
            // The search goes on after a match. An older session with the same handle that has
            // already ended is left as it is by EndLocked.
            if (IsLegacy(s.listen) && s.iHandle == lHandle) {
                // Registry lock first, then the session's. Nothing may take them the other way
                // round, or the two sides could wait for each other.
                std::lock_guard<std::mutex> sessionLock(s.mtx);
                pThis->EndLocked(&s, szEnd, dwError);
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
        // Chosen by the listener, not by what the session carries: voice on a general listener
        // arrives in the MULTI record too. listen is set before the first callback and not changed
        // later, so it is read without the lock.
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

    /* One block of one session: only that session's lock. */
    int Deliver(Session* p, BYTE byType, const BYTE* pData, DWORD dwLen)
    {
        std::lock_guard<std::mutex> lock(p->mtx);
        switch (byType) {
        case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD:
            // A head of 40 bytes and two data blocks of 1000 make a file of 2040 bytes, while the
            // closing line says heads 1, bytes 2000, frames 2.
            ++p->qwHeads;
            if (p->pFile != nullptr) {
                fwrite(pData, 1, dwLen, p->pFile);
            }
            break;
        case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA:
            // A frame here is one data block from the library, even an empty one.
            p->qwFrames.fetch_add(1, std::memory_order_relaxed);
            p->qwBytes.fetch_add(dwLen, std::memory_order_relaxed);
            p->digest.Update(pData, dwLen);
            if (p->pFile != nullptr) {
                fwrite(pData, 1, dwLen, p->pFile);
            }
            // bEnded is tested so that no voice is queued behind the session's end task, after
            // which the session may be gone.
            if (bEcho && p->byWay == ENUM_ZEPA_SMS_WAY_TYPE_VOICE && !p->bEnded && dwLen > 0) {
                /* the device hears itself */
                Task t;
                t.pSession = p;
                // Copied, because the worker sends it after this callback has returned and the
                // block may no longer be there.
                t.voice.assign(pData, pData + (dwLen < kMaxVoiceSend ? dwLen : kMaxVoiceSend));
                WorkerOf(p).Post(std::move(t));
            }
            break;
        case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION:
        case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT:
        case ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END: {
            // Stays 0 unless the block carries exactly four bytes, which are then taken as the
            // error code.
            DWORD dwError = 0;
            if (pData != nullptr && dwLen == 4) {
                // memcpy, because the data pointer need not be aligned for a DWORD.
                memcpy(&dwError, pData, 4);
            }
            EndLocked(p,
                      byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END       ? "end"
                      : byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT ? "time-out"
                                                                         : "exception",
                      dwError);
            break;
        }
        default:
            break;
        }
        // The answer is the same for all types, also for one that is ignored here.
        return 1;
    }

    /* The session ended: its worker stops it, after any voice still queued for it. Caller holds p->mtx. */
    void EndLocked(Session* p, const char* szEnd, DWORD dwError)
    {
        // The first report wins: an exception followed by an end keeps "exception" and its code,
        // and only one end task is posted.
        if (p->bEnded) {
            return;
        }
        p->bEnded = true;
        p->szEnd = szEnd;
        p->dwError = dwError;
        Task t;
        t.pSession = p;
        t.bEnd = true;
        // Posted, not called: Finish locks p->mtx, which the caller holds.
        WorkerOf(p).Post(std::move(t));
    }

    void SendVoice(Session* p, std::vector<BYTE>& data)
    {
        LONG iHandle = -1;
        {
            std::lock_guard<std::mutex> lock(p->mtx);
            if (p->bFinished) {
                return;
            }
            // Only the handle is taken under the lock. The send runs without it, as a callback of
            // the same session may be waiting for the lock.
            iHandle = p->iHandle;
        }
        ZEPA_SMS_VOICE_DATA struVoice;
        memset(&struVoice, 0, sizeof(struVoice));
        // Points into the task's own buffer, which lives until this function has returned to the
        // worker loop.
        struVoice.pData = data.data();
        struVoice.dwDataLen = (DWORD)data.size();
        // Only a send that reports more than 0 is counted; a failed one is neither repeated nor
        // printed. The session still exists after the call, because its Finish runs on this same
        // worker or after the workers have been joined.
        if (ZEPA_SMS_SendVoiceData(iHandle, &struVoice) > 0) {
            std::lock_guard<std::mutex> lock(p->mtx);
            ++p->qwVoiceSent;
        }
    }

    BOOL StopSession(Kind kind, LONG iHandle)
    {
        // Takes the kind of the listener, not the way: voice from a general listener is stopped
        // with ZEPA_SMS_StopStreaming, not ZEPA_SMS_StopVoice.
        switch (kind) {
        case Kind::Live:
            return ZEPA_SMS_StopLiveStreaming(iHandle);
        case Kind::Record:
            return ZEPA_SMS_StopRecordStreaming(iHandle);
        case Kind::Voice:
            return ZEPA_SMS_StopVoice(iHandle);
        case Kind::Preview:
            return NET_TIRCAST_StopPreview(iHandle);
        case Kind::Playback:
            return NET_TIRCAST_StopPlayBack(iHandle);
        default:
            return ZEPA_SMS_StopStreaming(iHandle);
        }
    }

    /* Stops the session, closes its file, prints its line and forgets it. Runs on its worker, or on
     * the control thread once the workers are gone. */
    void Finish(Session* p)
    {
        Kind kind;
        LONG iHandle;
        {
            // The flag is tested and set under one lock, so only one caller goes on to stop the
            // session. The lock is released before the stop, which may wait for a callback that
            // needs it.
            std::lock_guard<std::mutex> lock(p->mtx);
            if (p->bFinished) {
                return;
            }
            p->bFinished = true;
            kind = p->listen;
            iHandle = p->iHandle;
            // No end was reported, so the host is the one ending the session. The line then says
            // "stopped", with error code 0.
            if (!p->bEnded) {
                p->bEnded = true;
                p->szEnd = "stopped";
            }
        }
        /* once the stop returns, no callback of the session runs any more */
        BOOL bStopped = StopSession(kind, iHandle);
        {
            std::lock_guard<std::mutex> lock(p->mtx);
            if (p->pFile != nullptr) {
                fclose(p->pFile);
                // Cleared so that Deliver, should it still be called after a failed stop, counts
                // the block without writing to a closed file.
                p->pFile = nullptr;
            }
            Print("zepasms-demo: session %d %s %s, %s: heads %llu, bytes %llu, frames %llu, voice sent %llu, digest "
                  "%016llx, %s\n",
                  (int)iHandle, WayName(p->byWay), p->szEnd, ErrorText(p->dwError).c_str(),
                  (unsigned long long)p->qwHeads, (unsigned long long)p->qwBytes.load(),
                  (unsigned long long)p->qwFrames.load(), (unsigned long long)p->qwVoiceSent,
                  (unsigned long long)p->digest.qwValue, p->strFile.c_str());
        }
        if (!bStopped) {
            /* the library may still hold it as a callback's user: keep it */
            Print("zepasms-demo: session %d: stop failed, %s\n", (int)iHandle,
                  ErrorText(ZEPA_SMS_GetLastError()).c_str());
            return;
        }
        std::lock_guard<std::mutex> lock(m_mtx);
        // The counts move and the session goes within one hold of the lock, so the rate line sees
        // neither a dip nor a double count.
        m_qwRetiredBytes += p->qwBytes.load();
        m_qwRetiredFrames += p->qwFrames.load();
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            // Compared by address, as handles can repeat. After the erase p points to nothing and
            // must not be used again.
            if (&*it == p) {
                m_sessions.erase(it);
                break;
            }
        }
    }

    std::string m_strIP = "127.0.0.1";
    // Taken before a session's lock when both are needed, as in OnLegacyMessage. Finish and
    // AddSession let go of one before they take the other.
    std::mutex m_mtx; /* the registry: the session list, the totals of finished sessions, the closing flag */
    std::list<Session> m_sessions; /* stable addresses: each is its data callback's user */
    uint64_t m_qwRetiredBytes = 0;
    uint64_t m_qwRetiredFrames = 0;
    int m_iSerial = 0;
    bool m_bClosing = false;
    bool m_bOutDir = false;
    CWorker m_workers[kWorkers];
};

CDemo* CDemo::s_pDemo = nullptr;

void OnLogLine(ZEPA_SMS_LOG_INFO* pInfo, void* /*pUser*/)
{
    std::lock_guard<std::mutex> lock(CDemo::OutMutex());
    // Written by length, so the text needs no terminator. Do not call Print from here: it takes
    // the same mutex and would wait for itself.
    fwrite(pInfo->pLogText, 1, pInfo->dwLogLen, stderr);
}

void Usage(FILE* pOut)
{
    fprintf(
        pOut,
        "usage: zepasms-demo [--port N] [--live-port N] [--record-port N] [--voice-port N] [--preview-port N]\n"
        "                    [--playback-port N] [--ip A] [--out DIR] [--seconds N] [--log-level 0..3] [--no-echo]\n"
        "                    [--tls] [--tls-port N] [--tls-cert FILE --tls-key FILE [--tls-ca FILE]]\n"
        "  --port        the general listener (default 7700; 0 for none); the others only when given\n"
        "  --preview-port, --playback-port: the legacy (NET_TIRCAST_) listeners of KALO devices\n"
        "  --udp-live-port N: a live listener for devices over UDP (KDW; libKDWos.so found by the library path)\n"
        "  --dtls-live-port N: the same for devices over KDW over DTLS (serves the --tls-cert files)\n"
        "  --ip          the address to listen on (default 127.0.0.1)\n"
        "  --out         the folder for the media files, made once a listener runs (default zepasms-out)\n"
        "  --seconds     run this long, 1 to 86400; without it, run until SIGINT or SIGTERM\n"
        "  --log-level   the library's log lines on stderr: 0 none, 1 errors (default), 2 debug, 3 info\n"
        "  --no-echo     do not send voice devices their own audio back\n"
        "  --key-p256, --key-sm2 FILE: the DER EC private key that serves encrypted devices of way 0 or 3\n"
        "  --tls         the general, live, record and voice listeners speak TLS\n"
        "  --tls-port N  one more general listener, over TLS\n"
        "  --tls-cert FILE --tls-key FILE [--tls-ca FILE]: the files TLS listeners serve; without them a\n"
        "                throw-away CA and server certificate are made with openssl in <out>/tls\n"
        "environment: MALLOC_ARENA_MAX and MALLOC_MMAP_THRESHOLD_ (or GLIBC_TUNABLES=glibc.malloc.arena_max=N:\n"
        "  glibc.malloc.mmap_threshold=B) override the host's %d malloc arenas and %d KiB mmap threshold\n",
        kDefaultArenaMax, kDefaultMmapThreshold / 1024);
}

bool ParseNumber(const char* sz, long lMin, long lMax, long& lOut)
{
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* pEnd = nullptr;
    long n = strtol(sz, &pEnd, 10);
    // Refuses text without digits, text after the number and values out of range: with limits 1
    // and 65535, "80" passes, while "80x", "0" and "70000" do not. lOut is then left as it was.
    if (errno != 0 || pEnd == sz || *pEnd != '\0' || n < lMin || n > lMax) {
        return false;
    }
    lOut = n;
    return true;
}

bool InEnvironment(const char* szVariable, const char* szTunable)
{
    const char* szTunables = getenv("GLIBC_TUNABLES");
    // True when the user has set either form; the value itself is not examined. The tunable is
    // looked for anywhere in the list, so "glibc.malloc.arena_max=2" matches "arena_max".
    return getenv(szVariable) != nullptr || (szTunables != nullptr && strstr(szTunables, szTunable) != nullptr);
}

/* A host with a thread per link churns through threads and buffers. By default every thread may get
 * an arena of its own (up to 8 per core), and once a large block was freed glibc raises its mmap
 * threshold, so the sessions' large buffers come from those arenas too: what the arenas keep then
 * grows far past what is in use. Fewer arenas and a fixed threshold keep large buffers mapped and
 * given back when freed. Answers the line the banner prints. */
std::string LimitMalloc()
{
    std::string strArenas = "arenas as the environment sets";
    std::string strMmap = "mmap threshold as the environment sets";
    // When the environment has a say, mallopt is not called at all, since it would override the
    // user's value. It answers 1 on success.
    if (!InEnvironment("MALLOC_ARENA_MAX", "arena_max") && mallopt(M_ARENA_MAX, kDefaultArenaMax) == 1) {
        strArenas = "at most " + std::to_string(kDefaultArenaMax) + " arenas";
    }
    if (!InEnvironment("MALLOC_MMAP_THRESHOLD_", "mmap_threshold") &&
        mallopt(M_MMAP_THRESHOLD, kDefaultMmapThreshold) == 1) {
        strMmap = "blocks from " + std::to_string(kDefaultMmapThreshold / 1024) + " KiB mapped";
    }
    return "malloc: " + strArenas + ", " + strMmap;
}

/* The files of the TLS listeners, made when none were given; false after a line saying why. */
bool SetUpTls(CDemo& demo, DemoTlsFiles& files)
{
    std::string strError;
    // Looking at the certificate alone is enough: main has already refused a certificate without a
    // key and a key without a certificate.
    if (files.strCert.empty()) {
        // The throw-away files go into a folder inside this one, so it has to exist first, even
        // though no listener runs yet.
        if (!demo.MakeOutDir()) {
            fprintf(stderr, "zepasms-demo: cannot make %s: %s\n", demo.strOutDir.c_str(), strerror(errno));
            return false;
        }
        // Fills in files, so the ConfigureTls call below works the same for made and given files.
        if (!MakeThrowAwayCA(demo.strOutDir + "/tls", files, strError)) {
            fprintf(stderr, "zepasms-demo: no throw-away CA, %s\n", strError.c_str());
            return false;
        }
        CDemo::Print("zepasms-demo: TLS with a throw-away CA: devices verify with %s\n", files.strCA.c_str());
    }
    if (!ConfigureTls(files, strError)) {
        fprintf(stderr, "zepasms-demo: TLS files: %s\n", strError.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Done first, before other threads exist: a limit set later would not take back arenas already
    // created.
    std::string strMalloc = LimitMalloc();
    CDemo demo;
    CDemo::s_pDemo = &demo;
    std::vector<Listener> listeners;
    DemoTlsFiles tlsFiles;
    bool bTlsAll = false;
    // 0 means no general listener, which is why --port alone among the port options accepts 0.
    long lGeneral = 7700;
    long lSeconds = 0;
    long lLogLevel = 1;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            Usage(stdout);
            return 0;
        }
        if (opt == "--no-echo") {
            demo.bEcho = false;
            continue;
        }
        if (opt == "--tls") {
            bTlsAll = true;
            continue;
        }
        // The options that take a value are recognised before the value is read, so an unknown
        // option is reported as such and not as one with a missing value.
        bool bPortOption = opt == "--port" || opt == "--live-port" || opt == "--record-port" || opt == "--voice-port" ||
                           opt == "--preview-port" || opt == "--playback-port" || opt == "--udp-live-port" ||
                           opt == "--dtls-live-port" || opt == "--tls-port";
        bool bTlsFile = opt == "--tls-cert" || opt == "--tls-key" || opt == "--tls-ca";
        if (!bPortOption && !bTlsFile && opt != "--ip" && opt != "--out" && opt != "--seconds" &&
            opt != "--log-level" && opt != "--key-p256" && opt != "--key-sm2") {
            fprintf(stderr, "zepasms-demo: unknown option '%s'\n", opt.c_str());
            Usage(stderr);
            return 2;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "zepasms-demo: missing value after %s\n", opt.c_str());
            return 2;
        }
        const char* szValue = argv[++i];
        long n = 0;
        bool bOk = true;
        if (opt == "--port") {
            bOk = ParseNumber(szValue, 0, 65535, lGeneral);
        } else if (opt == "--tls-port") {
            bOk = ParseNumber(szValue, 1, 65535, n);
            // Built even when the number was refused. That does no harm, as the bOk test below
            // ends the program before the list is used.
            Listener l{Kind::General, (WORD)n};
            l.bTls = true;
            listeners.push_back(l);
        } else if (bTlsFile) {
            bOk = *szValue != '\0';
            (opt == "--tls-cert" ? tlsFiles.strCert : opt == "--tls-key" ? tlsFiles.strKey : tlsFiles.strCA) = szValue;
        } else if (bPortOption) {
            bOk = ParseNumber(szValue, 1, 65535, n);
            // --udp-live-port and --dtls-live-port match none of the names here and come out as
            // Playback for a moment; the lines below set their kind to Live.
            Kind kind = opt == "--live-port"      ? Kind::Live
                        : opt == "--record-port"  ? Kind::Record
                        : opt == "--voice-port"   ? Kind::Voice
                        : opt == "--preview-port" ? Kind::Preview
                                                  : Kind::Playback;
            listeners.push_back({kind, (WORD)n});
            if (opt == "--udp-live-port" || opt == "--dtls-live-port") {
                listeners.back().kind = Kind::Live;
                listeners.back().byLinkMode = ENUM_ZEPA_SMS_LINK_MODE_KDW;
                listeners.back().bTls = opt == "--dtls-live-port";
            }
        } else if (opt == "--key-p256" || opt == "--key-sm2") {
            std::vector<BYTE>& key = opt == "--key-p256" ? demo.keyP256 : demo.keySm2;
            FILE* pKeyFile = fopen(szValue, "rb");
            key.assign(512, 0);
            size_t uRead = pKeyFile != nullptr ? fread(key.data(), 1, key.size(), pKeyFile) : 0;
            // The file must end before the buffer is full: 121 bytes are read and accepted, while
            // a file of 512 bytes or more is refused, not cut off.
            bOk = pKeyFile != nullptr && uRead > 0 && uRead < key.size() && feof(pKeyFile);
            // Empty after a failure, which NewLink reads as no key given.
            key.resize(bOk ? uRead : 0);
            if (pKeyFile != nullptr) {
                fclose(pKeyFile);
            }
        } else if (opt == "--ip") {
            bOk = *szValue != '\0' && strlen(szValue) < 128;
            demo.SetIP(szValue);
        } else if (opt == "--out") {
            bOk = *szValue != '\0';
            demo.strOutDir = szValue;
        } else if (opt == "--seconds") {
            bOk = ParseNumber(szValue, 1, 86400, lSeconds);
        } else {
            bOk = ParseNumber(szValue, 0, 3, lLogLevel);
        }
        if (!bOk) {
            fprintf(stderr, "zepasms-demo: %s: '%s' is not allowed (see --help)\n", opt.c_str(), szValue);
            return 2;
        }
    }
    if (lGeneral != 0) {
        // Put in front, so the general listener starts first. If another listener was given the
        // same port, it is that one which fails.
        listeners.insert(listeners.begin(), Listener{Kind::General, (WORD)lGeneral});
    }
    if (listeners.empty()) {
        fprintf(stderr, "zepasms-demo: no listener asked for\n");
        return 2;
    }
    bool bAnyTls = false;
    for (Listener& l : listeners) {
        // --tls reaches only TCP listeners outside the legacy family. A KDW listener is encrypted
        // only when asked for with --dtls-live-port.
        l.bTls = l.bTls || (bTlsAll && !IsLegacy(l.kind) && l.byLinkMode == ENUM_ZEPA_SMS_LINK_MODE_TCP);
        bAnyTls = bAnyTls || l.bTls;
    }
    // Refuses a certificate without a key, a key without a certificate, and a CA file without
    // both. All three given, or none, passes.
    if (tlsFiles.strCert.empty() != tlsFiles.strKey.empty() || (tlsFiles.strCert.empty() && !tlsFiles.strCA.empty())) {
        fprintf(stderr, "zepasms-demo: --tls-cert and --tls-key go together, and --tls-ca needs them\n");
        return 2;
    }

    /* SIGINT and SIGTERM are taken by the control thread alone: block them before any thread exists */
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit the mask, so the library's threads and the workers have both signals
    // blocked as well, and sigtimedwait in Run can collect them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (!ZEPA_SMS_Init()) {
        fprintf(stderr, "zepasms-demo: ZEPA_SMS_Init failed, %s\n", ErrorText(ZEPA_SMS_GetLastError()).c_str());
        return 1;
    }
    if (lLogLevel > 0) {
        ZEPA_SMS_LOG_CALLBACK_PARAM struLog;
        memset(&struLog, 0, sizeof(struLog));
        struLog.fnLogCB = &OnLogLine;
        struLog.byLogLevel = (BYTE)lLogLevel;
        ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_LOG_CALLBACK, &struLog);
    }
    DWORD dwVersion = ZEPA_SMS_GetBuildVersion();
    std::string strRun =
        lSeconds > 0 ? "running " + std::to_string(lSeconds) + " s" : "running until SIGINT or SIGTERM";
    // One byte per part, highest first: 0x01020304 prints as 1.2.3.4.
    CDemo::Print("zepasms-demo: library version %u.%u.%u.%u, %s, %s\n", (unsigned)(dwVersion >> 24) & 0xFF,
                 (unsigned)(dwVersion >> 16) & 0xFF, (unsigned)(dwVersion >> 8) & 0xFF, (unsigned)dwVersion & 0xFF,
                 strRun.c_str(), strMalloc.c_str());
    demo.StartWorkers();
    int iStarted = 0;
    int iRet = 0;
    if (bAnyTls && !SetUpTls(demo, tlsFiles)) {
        // Done before the first StartListener: erasing moves the listeners that follow, and their
        // addresses would no longer match what the library was given.
        listeners.erase(std::remove_if(listeners.begin(), listeners.end(), [](const Listener& l) { return l.bTls; }),
                        listeners.end());
        iRet = 1;
    }
    for (Listener& l : listeners) {
        // A listener that fails has printed its reason and is passed over. The others are still
        // tried.
        if (!demo.StartListener(l, listeners)) {
            continue;
        }
        // Only after the first listener that starts, so a run where none can start does not make
        // the folder here.
        if (++iStarted == 1 && !demo.MakeOutDir()) {
            fprintf(stderr, "zepasms-demo: cannot make %s: %s\n", demo.strOutDir.c_str(), strerror(errno));
            iRet = 1;
            break;
        }
    }
    if (iStarted == 0) {
        iRet = 1;
    } else if (iRet == 0) {
        demo.Run((int)lSeconds, stopSignals);
    }
    // Needed even when nothing was started: it joins the workers, and destroying a std::thread
    // that is still joinable ends the process.
    demo.Shutdown(listeners);
    // After the shutdown, so the totals include the last blocks of the sessions that were just
    // stopped.
    demo.Summary();
    // Comes last among the library calls, when the sessions and listeners have been told to stop.
    if (!ZEPA_SMS_Fini()) {
        fprintf(stderr, "zepasms-demo: ZEPA_SMS_Fini failed, %s\n", ErrorText(ZEPA_SMS_GetLastError()).c_str());
        return 1;
    }
    return iRet;
}
