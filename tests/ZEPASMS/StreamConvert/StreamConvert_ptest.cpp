// Live streams asked for in another format than the device sends, through the module and the
// stream-format library in its component folder: what reaches the data callback is read back by an
// independent python reader; without the library the stream goes on as it came and a later attempt
// loads it; converters go with their sessions.
#include "ComInterfaceCoreBase.h"
#include "CoreSMSGlobalCtrl.h"
#include "DevSim.h"
#include "LogCapture.h"
#include "LoopbackSockets.h"
#include "QXZEPASMS.h"
#include "Remuxor.h"
#include "StreamConvert.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// This is just the source of the copy InstallLibrary makes. The module is pointed at the fixture's
// own folder, so a test decides whether the library can be found.
const char* const LIB_PATH = ZEPA_BINARY_DIR "/lib/libRemuxor.so";
const char* const CHECKER = ZEPA_SOURCE_DIR "/tests/peers/remux_check.py";

/* ---- what the application saw ---- */

struct Block {
    // One record as the callback got it, with its bytes copied so that they can be read after the
    // callback has returned.
    BYTE byType;
    BYTE bySubType;
    BYTE byPacketType;
    BYTE byFormat;
    Bytes data;
};

// The two atomics are used by OnData before it takes the lock; the other fields are reached under
// the lock of CApp while callbacks may run.
struct Session {
    LONG iHandle = -1;
    std::vector<Block> blocks;
    bool bEnded = false;
    std::atomic<bool> bStopReturned{false};
    std::atomic<int> iAfterStop{0};
};

// The application side of the tests. Each session gets its own Session record as user pointer, so
// OnData knows the session from that and finds the shared lock and counters through g_pApp.
class CApp {
public:
    explicit CApp(BYTE byFormat) : m_byFormat(byFormat) {}

    static BOOL OnNewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT*, void* pIn, void* pUser)
    {
        CApp* p = static_cast<CApp*>(pUser);
        std::lock_guard<std::mutex> lock(p->m_mtx);
        p->m_sessions.emplace_back();
        Session& s = p->m_sessions.back();
        s.iHandle = iHandle;
        ZEPA_SMS_NEW_LINK_IN* pAnswer = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
        pAnswer->fnDataCB = &CApp::OnData;
        pAnswer->pUser = &s;
        // The format asked for here is what makes the module convert when the device sends another
        // one.
        pAnswer->byCbStreamFormat = p->m_byFormat;
        s.blocks.reserve(4096);
        p->m_pLast = &s;
        p->m_cv.notify_all();
        return TRUE;
    }

    static int OnData(LONG, void* pRecord, void* pUser)
    {
        Session* s = static_cast<Session*>(pUser);
        // Looked at before the lock, so that a late call is counted from the moment it enters and
        // not after a wait for the mutex.
        if (s->bStopReturned) {
            ++s->iAfterStop;
        }
        const ZEPA_SMS_STREAM_DATA* p = static_cast<const ZEPA_SMS_STREAM_DATA*>(pRecord);
        Block b{p->byDataType, p->bySubType, p->byStreamPacketType, p->byCbStreamFormat,
                Bytes(p->pData, p->pData + p->dwDataLen)};
        CApp* pApp = g_pApp;
        std::lock_guard<std::mutex> lock(pApp->m_mtx);
        // Both kinds of ending set the same flag and are not kept as blocks. A waiting test goes
        // on either way and then judges by the content.
        if (b.byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END || b.byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION) {
            s->bEnded = true;
        } else if (pApp->m_bKeep) {
            s->blocks.push_back(std::move(b));
        }
        // Counts each call, the ending ones and those whose data is not kept included.
        ++pApp->m_iDataCalls;
        pApp->m_cv.notify_all();
        return 1;
    }

    // The predicate runs with the mutex held, so it may read the sessions directly and must not
    // lock again. The answer is false when the time runs out first.
    template <class Fn>
    bool Wait(Fn fn, int iMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), fn);
    }

    // Set by Listen before the listener starts and cleared by TearDown after the library has
    // stopped, so that callbacks find it in between.
    static CApp* g_pApp;
    BYTE m_byFormat;
    bool m_bKeep = true;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    // A list, because its elements stay where they are: their addresses are out as user pointers
    // while further sessions are added.
    std::list<Session> m_sessions;
    Session* m_pLast = nullptr;
    int m_iDataCalls = 0;
};
CApp* CApp::g_pApp = nullptr;

/* ---- a program stream as a camera writes it ---- */

void Be16(Bytes& v, size_t n)
{
    // High byte first. Bits above the lowest 16 are dropped, so callers must stay within 65535.
    v.push_back((uint8_t)(n >> 8));
    v.push_back((uint8_t)n);
}

// Writes one frame as a pack header and video packets of at most 60000 payload bytes, which keeps
// each packet within its 16-bit length field. A frame of 70000 bytes becomes packets of 60000 and
// 10000, the time stamp in the first alone.
Bytes PsPack(const Bytes& frame, uint64_t qwPts)
{
    Bytes v = {0, 0, 1, 0xBA, 0x44, 0, 0x04, 0, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
    for (size_t off = 0; off < frame.size(); off += 60000) {
        size_t n = std::min<size_t>(60000, frame.size() - off);
        bool bPts = off == 0;
        v.insert(v.end(), {0, 0, 1, 0xE0});
        // The length covers what follows the field: 3 flag bytes, 5 time stamp bytes if present,
        // and the payload. A 9000-byte frame gives 3 + 5 + 9000 = 9008, written as 0x23 0x30.
        Be16(v, 3 + (bPts ? 5 : 0) + n);
        v.insert(v.end(), {0x80, (uint8_t)(bPts ? 0x80 : 0), (uint8_t)(bPts ? 5 : 0)});
        if (bPts) {
            // The 33-bit time stamp is spread over five bytes in groups of 3, 15 and 15 bits, each
            // closed by a marker bit of 1. The value 3600 becomes 21 00 01 1C 21 in hex.
            v.push_back((uint8_t)(0x21 | ((qwPts >> 29) & 0x0E)));
            v.push_back((uint8_t)(qwPts >> 22));
            v.push_back((uint8_t)(((qwPts >> 14) & 0xFE) | 1));
            v.push_back((uint8_t)(qwPts >> 7));
            v.push_back((uint8_t)(((qwPts << 1) & 0xFE) | 1));
        }
        v.insert(v.end(), frame.begin() + (long)off, frame.begin() + (long)(off + n));
    }
    return v;
}

std::vector<Bytes> Frames(int n, size_t uSize, uint64_t qwSeed)
{
    std::vector<Bytes> v;
    for (int i = 0; i < n; ++i) {
        // Each frame is 37 bytes longer than the one before, so that lost, joined or swapped
        // frames show in their sizes: 12 frames from 6000 bytes end at 6407.
        v.push_back(DevSim::GenerateFrame(qwSeed, (uint64_t)i, uSize + 37 * (size_t)i));
    }
    return v;
}

/* ---- the independent reader ---- */

struct Unit {
    std::string kind;
    long long llPts;
    Bytes data;
};

/* The units the python reader finds in the DATA blocks; false with its message when it refuses them. */
bool PythonRead(const char* szFormat, const std::vector<Block>& blocks, std::vector<Unit>& units, std::string& err)
{
    char szFile[] = "/tmp/zepa-remux-XXXXXX";
    int fd = mkstemp(szFile);
    if (fd < 0) {
        err = "mkstemp";
        return false;
    }
    for (const Block& b : blocks) {
        // The head and other records are left out; the reader must manage with the stream data
        // alone.
        if (b.byType != ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
            continue;
        }
        uint32_t n = (uint32_t)b.data.size();
        // Each block is written behind its length, 4 bytes in the machine's own byte order, so the
        // reader sees the block borders, which matter for RTP packets.
        if (write(fd, &n, 4) != 4 || write(fd, b.data.data(), n) != (ssize_t)n) {
            err = "write";
        }
    }
    close(fd);
    // Error output joins the normal output, so the reader's complaint ends up in the message the
    // test prints.
    std::string cmd = std::string("/usr/bin/python3 ") + CHECKER + " " + szFormat + " " + szFile + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[65536];
    size_t n = 0;
    // The pipe is read to its end before pclose waits for the child; a child with much to print
    // would otherwise block on a full pipe.
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    int iStatus = p != nullptr ? pclose(p) : -1;
    unlink(szFile);
    if (iStatus != 0) {
        err = out;
        return false;
    }
    std::istringstream lines(out);
    std::string kind, hex;
    long long llPts = 0;
    // Each unit is three words: its kind, its time stamp and its bytes as hex.
    while (lines >> kind >> llPts >> hex) {
        Unit u{kind, llPts, {}};
        // Two digits make one byte: "1f00" gives 0x1F and 0x00.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            u.data.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        units.push_back(std::move(u));
    }
    return true;
}

/* ---- the fixture: the module started, a component folder of its own ---- */

class StreamConvertTest : public ::testing::Test {
protected:
    // The folder has to be named before the library starts. It is new and empty for each test, so
    // the library is missing until InstallLibrary is called.
    void SetUp() override
    {
        char szDir[] = "/tmp/zepa-com-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        m_strComDir = std::string(szDir) + "/";
        ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_COM_DIR, (void*)m_strComDir.c_str()));
        ASSERT_TRUE(ZEPA_SMS_Init());
    }
    // The library stops before the folder and g_pApp go, since callbacks may use them until then.
    // A test that did not listen still has the handle -1, and removing a library that was not
    // installed does nothing.
    void TearDown() override
    {
        if (m_iListen >= 0) {
            ZEPA_SMS_StopListenLiveStreaming(m_iListen);
        }
        ZEPA_SMS_Fini();
        unlink((m_strComDir + "libRemuxor.so").c_str());
        rmdir(m_strComDir.c_str());
        CApp::g_pApp = nullptr;
    }
    /* The library into the component folder, as an installer puts it there. */
    void InstallLibrary()
    {
        std::ifstream in(LIB_PATH, std::ios::binary);
        std::ofstream out(m_strComDir + "libRemuxor.so", std::ios::binary);
        out << in.rdbuf();
        ASSERT_TRUE(out.good());
    }
    void Listen(CApp& app)
    {
        CApp::g_pApp = &app;
        m_wPort = loopback::FreePort();
        ZEPA_SMS_LISTEN_PARAM p;
        memset(&p, 0, sizeof(p));
        strcpy(p.szIP, "127.0.0.1");
        p.wPort = m_wPort;
        p.fnNewLinkCB = &CApp::OnNewLink;
        p.pUser = &app;
        m_iListen = ZEPA_SMS_StartListenLiveStreaming(&p);
        ASSERT_GE(m_iListen, 0) << ZEPA_SMS_GetLastError();
    }
    DevSim::DeviceConfig Device(const std::vector<Bytes>& frames, bool bRtp)
    {
        DevSim::DeviceConfig c;
        c.wPort = m_wPort;
        c.kind = DevSim::Kind::Live;
        c.sessionId = "conv-cam";
        c.frames = frames;
        // Payload and declared format go together: format 4 for RTP, format 2 for a program stream
        // sent as raw frames.
        c.payload = bRtp ? DevSim::Payload::Rtp : DevSim::Payload::Raw;
        c.iSystemFormat = bRtp ? 4 : 2;
        c.dwCloseWaitMs = 3000;
        return c;
    }
    /* Runs one device to its end and stops its session as the application does. */
    Session* RunOne(CApp& app, const DevSim::DeviceConfig& c)
    {
        DevSim::Device dev(c);
        DevSim::Report rep = dev.Run();
        EXPECT_TRUE(rep.bCompleted) << rep.error;
        Session* s = nullptr;
        // The device being done does not mean the callbacks are. The blocks are complete once the
        // end or exception record has arrived.
        EXPECT_TRUE(app.Wait([&] { return app.m_pLast != nullptr && app.m_pLast->bEnded; }));
        s = app.m_pLast;
        if (s != nullptr) {
            EXPECT_TRUE(ZEPA_SMS_StopLiveStreaming(s->iHandle));
            // Otherwise the wait of a next RunOne could be met by this session, which has already
            // ended. The returned pointer stays good, as the record remains in the list.
            app.m_pLast = nullptr;
        }
        return s;
    }
    static REMUX_COUNTERS ComCounters(const std::string& strDir)
    {
        REMUX_COUNTERS c = {};
        // RTLD_NOLOAD gives a handle only if the library is already loaded, so asking for the
        // counters does not load it. If it is not loaded, all counters read 0.
        void* h = dlopen((strDir + "libRemuxor.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h != nullptr) {
            reinterpret_cast<decltype(&REMUX_GetCounters)>(dlsym(h, "REMUX_GetCounters"))(&c);
            // Gives back the reference dlopen added; without it, each look at the counters would
            // keep the library loaded.
            dlclose(h);
        }
        return c;
    }

    std::string m_strComDir;
    WORD m_wPort = 0;
    LONG m_iListen = -1;
};

// Copies the matching blocks in the order they arrived.
std::vector<Block> OfType(const Session& s, BYTE byType)
{
    std::vector<Block> v;
    for (const Block& b : s.blocks) {
        if (b.byType == byType) {
            v.push_back(b);
        }
    }
    return v;
}

TEST_F(StreamConvertTest, AnRtpCameraAskedForAProgramStreamDeliversOneThatParses)
{
    InstallLibrary();
    CApp app(ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT2);
    Listen(app);
    std::vector<Bytes> frames = Frames(12, 6000, 5);
    Session* s = RunOne(app, Device(frames, true));
    ASSERT_NE(s, nullptr);
    std::vector<Block> heads = OfType(*s, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
    ASSERT_EQ(heads.size(), 1u);
    ASSERT_EQ(heads[0].data.size(), 40u);
    // The device declared format 4 in its own head, so a 2 here shows that the head was replaced
    // and not passed on.
    EXPECT_EQ(heads[0].data[8], 2); // the head names the format delivered
    std::vector<Block> data = OfType(*s, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA);
    ASSERT_FALSE(data.empty());
    for (const Block& b : data) {
        EXPECT_EQ(b.byFormat, ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT2);
        EXPECT_EQ(b.bySubType, 0);
    }
    std::vector<Unit> units;
    std::string err;
    ASSERT_TRUE(PythonRead("ps", s->blocks, units, err)) << err;
    // In this direction no frame is held back: 12 go in and 12 come out, the last included.
    ASSERT_EQ(units.size(), frames.size());
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].kind, "video");
        EXPECT_EQ(units[i].data, frames[i]) << "frame " << i;
        if (i > 0) {
            EXPECT_NE(units[i].llPts, units[i - 1].llPts);
        }
    }
}

TEST_F(StreamConvertTest, AProgramStreamCameraAskedForRtpDeliversPacketsThatParse)
{
    InstallLibrary();
    CApp app(ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4);
    Listen(app);
    std::vector<Bytes> frames = Frames(10, 9000, 9);
    std::vector<Bytes> packs;
    for (size_t i = 0; i < frames.size(); ++i) {
        // The time stamps run from 3600 to 36000 in steps of 3600, and must come back unchanged on
        // the RTP side.
        packs.push_back(PsPack(frames[i], 3600 * (i + 1)));
    }
    Session* s = RunOne(app, Device(packs, false));
    ASSERT_NE(s, nullptr);
    std::vector<Block> heads = OfType(*s, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].data[8], 4);
    std::vector<Unit> units;
    std::string err;
    ASSERT_TRUE(PythonRead("rtp", s->blocks, units, err)) << err;
    // a unit of a program stream is complete when the next begins: the last one is still held
    ASSERT_EQ(units.size(), frames.size() - 1);
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].data, frames[i]) << "frame " << i;
        // Unit 0 carries 3600 and unit 8, the last of the nine delivered, 32400.
        EXPECT_EQ(units[i].llPts, (long long)(3600 * (i + 1)));
    }
    for (const Block& b : OfType(*s, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA)) {
        EXPECT_EQ(b.byFormat, ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4);
    }
}

TEST_F(StreamConvertTest, WithoutTheLibraryTheStreamGoesOnAsItCameAndALaterAttemptLoadsIt)
{
    CApp app(ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT2);
    Listen(app);
    // The capture has to be in place before the device connects, because the messages looked for
    // below are logged while its session runs.
    zepa_test::CoreLogCapture log;
    std::vector<Bytes> frames = Frames(6, 3000, 3);
    Session* s = RunOne(app, Device(frames, true));
    ASSERT_NE(s, nullptr);
    // the device's own head and its gathered RTP frames, the records naming the format delivered
    std::vector<Block> heads = OfType(*s, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
    ASSERT_EQ(heads.size(), 1u);
    // Byte for byte the head of an RTP device: a failed conversion must not leave a head that
    // promises the other format.
    EXPECT_EQ(heads[0].data, DevSim::BuildMediaHead(4));
    std::vector<Block> data = OfType(*s, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA);
    ASSERT_EQ(data.size(), frames.size());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(data[i].data, frames[i]);
        // The application asked for format 2, but the records say 4, so it can tell from them that
        // nothing was converted.
        EXPECT_EQ(data[i].byFormat, ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4);
        EXPECT_EQ(data[i].bySubType, ZEPA_SMS_STREAM_SUBTYPE_RTP_FRAME);
    }
    EXPECT_FALSE(log.Matching("LoadDSo ENUM_DEPEND_LIB_REMUXOR Failed").empty());
    EXPECT_FALSE(log.Matching("No StreamConvert").empty());

    // an attempt of its own fails with 85, and so does every one until the library is there
    NETTirel::CStreamConvertMgr* pMgr = GetStreamConvertMgr();
    ASSERT_NE(pMgr, nullptr);
    // Cleared so that the code read next comes from this attempt and not from the session before.
    CoreBase_SetLastError(0);
    EXPECT_EQ(pMgr->Create(), -1);
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)NET_LUM_LOAD_REMUX_ERROR);
    EXPECT_EQ(GetStreamConvertAPI(), nullptr);
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)NET_LUM_LOAD_REMUX_ERROR);

    // The module is not restarted and the listener stays: the failed load is not remembered, and
    // the next session tries again.
    InstallLibrary();
    Session* s2 = RunOne(app, Device(frames, true));
    ASSERT_NE(s2, nullptr);
    std::vector<Unit> units;
    std::string err;
    ASSERT_TRUE(PythonRead("ps", s2->blocks, units, err)) << err;
    ASSERT_EQ(units.size(), frames.size());
    EXPECT_EQ(units.back().data, frames.back());
    EXPECT_NE(GetStreamConvertAPI(), nullptr);
}

// Ten rounds of 20 devices, each session stopped after its end. A converter that outlived its
// session would show in the library's counters or in the manager's.
TEST_F(StreamConvertTest, ConvertersGoWithTheirSessionsOver200Sessions)
{
    InstallLibrary();
    CApp app(ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT2);
    // With 200 sessions, the data itself is of no interest and is not stored.
    app.m_bKeep = false;
    Listen(app);
    std::vector<Bytes> frames = Frames(2, 800, 1);
    const int iSessions = 200, iBatch = 20;
    int iDone = 0;
    REMUX_COUNTERS before = {};
    for (int round = 0; round < iSessions / iBatch; ++round) {
        DevSim::RunnerConfig rc;
        rc.base = Device(frames, true);
        rc.base.dwCloseWaitMs = 2000;
        rc.iDevices = iBatch;
        DevSim::RunnerReport rr = DevSim::RunDevices(rc);
        ASSERT_TRUE(rr.bStarted) << rr.error;
        ASSERT_TRUE(app.Wait([&] {
            int n = 0;
            for (const Session& s : app.m_sessions) {
                n += s.bEnded ? 1 : 0;
            }
            // The ended sessions of earlier rounds are still in the list, so the goal grows with
            // each round: 20, then 40, up to 200.
            return n >= iDone + iBatch;
        }));
        std::vector<LONG> vecStop;
        {
            // The handles are gathered under the lock but the stops are made without it. OnData
            // takes the same lock, so a stop that waits for a running callback would hang.
            std::lock_guard<std::mutex> lock(app.m_mtx);
            int i = 0;
            for (const Session& s : app.m_sessions) {
                // New sessions are added at the end of the list, so the first iDone entries are
                // those stopped in earlier rounds.
                if (i++ >= iDone) {
                    vecStop.push_back(s.iHandle);
                }
            }
        }
        for (LONG h : vecStop) {
            EXPECT_TRUE(ZEPA_SMS_StopLiveStreaming(h));
        }
        iDone += iBatch;
        if (round == 0) {
            before = ComCounters(m_strComDir); // loaded by the first round
            EXPECT_EQ(before.qwLive, 0u);
        }
    }
    REMUX_COUNTERS after = ComCounters(m_strComDir);
    // The first round came before the reading, which leaves 180: exactly one converter for each
    // later session, none made twice and none missing.
    EXPECT_EQ(after.qwCreated - before.qwCreated, (uint64_t)(iSessions - iBatch));
    EXPECT_EQ(after.qwReleased, after.qwCreated);
    EXPECT_EQ(after.qwLive, 0u);
    EXPECT_GE(after.qwCreated, (uint64_t)iSessions);
    NETTirel::CStreamConvertMgr* pMgr = GetStreamConvertMgr();
    ASSERT_NE(pMgr, nullptr);
    EXPECT_EQ(pMgr->GetCurrNum(), 0u);
}

// Stops a session in the middle of its stream, from the application's side, while the device goes
// on sending.
TEST_F(StreamConvertTest, NoConvertedOutputReachesTheApplicationAfterItsStopReturned)
{
    InstallLibrary();
    CApp app(ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT2);
    app.m_bKeep = false;
    Listen(app);
    DevSim::DeviceConfig c = Device({}, true);
    c.dwFrameSize = 3000;
    c.qwFrameCount = 0;
    c.dwDurationMs = 8000;
    c.dwTimeLimitMs = 15000;
    DevSim::Device dev(c);
    ASSERT_TRUE(dev.Start());
    // More than 200 calls show that data is flowing steadily when the stop comes.
    ASSERT_TRUE(app.Wait([&] { return app.m_iDataCalls > 200; }));
    Session* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(app.m_mtx);
        s = &app.m_sessions.back();
    }
    EXPECT_TRUE(ZEPA_SMS_StopLiveStreaming(s->iHandle));
    // Set after the stop has returned, not before: calls that arrive while the stop is still
    // running are allowed and not counted.
    s->bStopReturned = true;
    dev.Stop();
    dev.Join();
    // Gives a late callback time to show itself before the counter is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s->iAfterStop.load(), 0);
    EXPECT_EQ(ComCounters(m_strComDir).qwLive, 0u);
}

TEST_F(StreamConvertTest, TheLastStopDeletesTheTableAndTheManagerWithWhatTheyHold)
{
    InstallLibrary();
    ASSERT_NE(GetStreamConvertAPI(), nullptr);
    NETTirel::CStreamConvertMgr* pMgr = GetStreamConvertMgr();
    ASSERT_NE(pMgr, nullptr);
    // The manager is made on first request and the same one is answered afterwards.
    EXPECT_EQ(GetStreamConvertMgr(), pMgr) << "made once";
    int iHandle = pMgr->Create();
    ASSERT_GE(iHandle, 0);
    auto* pConvert = dynamic_cast<NETTirel::CStreamConvert*>(pMgr->GetMember(iHandle));
    ASSERT_NE(pConvert, nullptr);
    Bytes head = DevSim::BuildMediaHead(4);
    // It is the head that makes a converter inside the library; Create alone takes up a place in
    // the manager.
    ASSERT_EQ(pConvert->CreateHead(nullptr, head.data(), 2, FALSE), 0);
    EXPECT_EQ(ComCounters(m_strComDir).qwLive, 1u);
    // a converter left behind is stopped and its library handle released by the last stop
    ASSERT_TRUE(ZEPA_SMS_Fini());
    NETTirel::CCoreSMSGlobalCtrl* pCtrl = NETTirel::CCoreSMSGlobalCtrl::GetInstance();
    ASSERT_NE(pCtrl, nullptr);
    // This access only looks. GetStreamConvertMgr makes the manager when there is none, so it
    // could not tell whether the old one was deleted.
    EXPECT_EQ(pCtrl->ExistingStreamConvertMgr(), nullptr);
    EXPECT_EQ(ComCounters(m_strComDir).qwLive, 0u);
    EXPECT_EQ(GetStreamConvertMgr(), nullptr) << "nothing is made while stopped";
    EXPECT_EQ(GetStreamConvertAPI(), nullptr);
    // A stopped module answers with an order error, which sets it apart from the load error of a
    // missing library.
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)NET_LUM_ORDER_ERROR);
    // The folder is named again before the second start, in the same order as in SetUp. TearDown
    // ends this second start.
    ASSERT_TRUE(ZEPA_SMS_SetSDKInitCfg(CORE_SMS_INIT_CFG_COM_DIR, (void*)m_strComDir.c_str()));
    ASSERT_TRUE(ZEPA_SMS_Init());
    EXPECT_NE(GetStreamConvertAPI(), nullptr) << "loaded again after a new start";
}

int g_iOutputs = 0;
void CountOutput(void*, void*)
{
    ++g_iOutputs;
}

// The library hands its output to a static routine with a number instead of a pointer. The routine
// has to look the converter up, and a number whose converter has gone must lead nowhere.
TEST_F(StreamConvertTest, TheOutputRoutineReachesOnlyLiveConvertersAndAnUnusedOneTouchesNoHandle)
{
    InstallLibrary();
    NETTirel::CStreamConvertMgr* pMgr = GetStreamConvertMgr();
    ASSERT_NE(pMgr, nullptr);
    REMUX_COUNTERS before = ComCounters(m_strComDir);
    // made and destroyed without a head: the library is not called
    int iUnused = pMgr->Create();
    ASSERT_GE(iUnused, 0);
    EXPECT_TRUE(pMgr->Destroy(iUnused));
    // An unused converter makes nothing in the library, so nothing has to be released there
    // either.
    EXPECT_EQ(ComCounters(m_strComDir).qwCreated, before.qwCreated);

    int iHandle = pMgr->Create();
    ASSERT_GE(iHandle, 0);
    auto* pConvert = dynamic_cast<NETTirel::CStreamConvert*>(pMgr->GetMember(iHandle));
    ASSERT_NE(pConvert, nullptr);
    g_iOutputs = 0;
    pConvert->SetDataCallback(&CountOutput, nullptr);
    // An empty output is enough, as the test counts calls and does not look at data.
    INTER_SMS_CONVERT_OUTPUT out = {nullptr, 0, 2};
    NETTirel::CStreamConvert::OutputDataCallBack(&out, (uint32_t)iHandle);
    EXPECT_EQ(g_iOutputs, 1);
    EXPECT_TRUE(pMgr->Destroy(iHandle));
    NETTirel::CStreamConvert::OutputDataCallBack(&out, (uint32_t)iHandle);
    // 5000 was not handed out by this test, so it covers a handle that is unknown, next to the one
    // that was valid and is now destroyed.
    NETTirel::CStreamConvert::OutputDataCallBack(&out, 5000);
    EXPECT_EQ(g_iOutputs, 1) << "a destroyed or unknown handle gets nothing";
}

} // namespace
