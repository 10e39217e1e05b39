// Simulated KALO devices stream preview and playback over 127.0.0.1 through the legacy exports to an
// in-process host: the new link, the head once, the data byte for byte, the end, the keep-alive, the
// legacy exception messages, and the data callback set or replaced through the legacy setters.
#include "LoopbackSockets.h"
#include "SMSTestSupport.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSMSSession.h"
#include "CoreSessionManager.h"
#include "DevSim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using DevSim::Bytes;

// SetUp installs this as the session timer cycle; the waits, the timeout limit and the keep-alive
// gaps below are multiples of it, so changing it scales them together.
const DWORD SHORT_CYCLE_MS = 100;

// One call of the data callback, with the bytes copied out so that tests can compare them after
// the callback has returned.
struct Delivery {
    LONG iHandle;
    DWORD dwType;
    Bytes data;
};

// One call of the exception callback; dwError is the last error as read inside that callback, not
// later from the test's thread.
struct Message {
    DWORD dwType;
    LONG iUserID;
    LONG lHandle;
    DWORD dwError;
};

/* One data callback's deliveries. */
class Sink {
public:
    // Matches the plain function type the exports take, so the Sink arrives through pUser and has
    // to outlive every session that was given it.
    static int OnData(LONG iHandle, void* pStreamData, void* pUser)
    {
        const NET_TIRCAST_STREAM_DATA* pData = static_cast<const NET_TIRCAST_STREAM_DATA*>(pStreamData);
        Sink* pThis = static_cast<Sink*>(pUser);
        Delivery d{iHandle, pData->dwDataType, Bytes()};
        // A record without a buffer, such as the end of a stream, is stored as an empty delivery
        // and must also claim length 0.
        if (pData->pData != nullptr) {
            d.data.assign(pData->pData, pData->pData + pData->dwDataLen);
        } else {
            EXPECT_EQ(pData->dwDataLen, 0u);
        }
        {
            std::lock_guard<std::mutex> lock(pThis->m_mtx);
            pThis->m_vec.push_back(std::move(d));
        }
        pThis->m_cv.notify_all();
        // The hook is copied under the lock but called without it. It may stop the session from in
        // here, and it may call Take(), which would deadlock on this non-recursive mutex if the
        // lock were still held. The delivery is stored before the hook runs, so the hook already
        // sees it.
        std::function<void(LONG, DWORD)> fn;
        {
            std::lock_guard<std::mutex> lock(pThis->m_mtx);
            fn = pThis->m_fnAfter;
        }
        if (fn) {
            fn(iHandle, pData->dwDataType);
        }
        return 0;
    }

    // Returns a copy, so a test can walk the deliveries while the callback goes on appending.
    std::vector<Delivery> Take()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vec;
    }
    /* Deliveries of the type, in order. */
    std::vector<Delivery> OfType(DWORD dwType)
    {
        std::vector<Delivery> out;
        for (Delivery& d : Take()) {
            if (d.dwType == dwType) {
                out.push_back(d);
            }
        }
        return out;
    }
    // Waits until the payload of one type adds up to at least qwBytes and returns false when the
    // time runs out. It is a lower bound: surplus bytes pass here and have to be caught by a
    // digest or a count afterwards.
    bool WaitBytes(DWORD dwType, uint64_t qwBytes, int iMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return BytesLocked(dwType) >= qwBytes; });
    }
    bool WaitType(DWORD dwType, int iMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] {
            for (const Delivery& d : m_vec) {
                if (d.dwType == dwType) {
                    return true;
                }
            }
            return false;
        });
    }
    // Installs a hook that runs at the end of each later delivery, on the thread that made the
    // delivery.
    void SetAfter(std::function<void(LONG, DWORD)> fn)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_fnAfter = std::move(fn);
    }

private:
    // The caller must hold m_mtx; WaitBytes calls it from its wait predicate, which runs with the
    // lock taken.
    uint64_t BytesLocked(DWORD dwType) const
    {
        uint64_t n = 0;
        for (const Delivery& d : m_vec) {
            n += d.dwType == dwType ? d.data.size() : 0;
        }
        return n;
    }

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<Delivery> m_vec;
    std::function<void(LONG, DWORD)> m_fnAfter;
};

/* What a stop made from inside a callback returned: -1 until the call has come back. */
class StopResult {
public:
    void Set(int iResult)
    {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_iResult = iResult;
        }
        m_cv.notify_all();
    }
    // Returns -1 when the time runs out first, so a stop that never came back can be told from one
    // that failed, which is 0.
    int Wait(int iMs)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_iResult != -1; });
        return m_iResult;
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    int m_iResult = -1;
};

// Runs one digest over all the deliveries in order, to be compared with the digest the device kept
// of the payload it sent.
uint64_t DigestOf(const std::vector<Delivery>& vec)
{
    DevSim::Digest64 digest;
    for (const Delivery& d : vec) {
        digest.Update(d.data);
    }
    return digest.Value();
}

/* The application: accepts legacy links with its sink as data callback (or not), and keeps the new
 * links and the legacy exception messages. */
class LegacyHost {
public:
    // How OnNewLink replies. WithCallback fills the callback into the record, SetFromInside
    // installs it through the export while the new-link call is still running, NoCallback accepts
    // but leaves the record without one, and Refuse returns FALSE.
    enum class Answer { WithCallback, Refuse, SetFromInside, NoCallback };

    static BOOL OnNewLink(LONG iHandle, void* pInfo, void* pUser)
    {
        LegacyHost* pThis = static_cast<LegacyHost*>(pUser);
        /* preview and playback records share these offsets */
        NET_TIRCAST_PREVIEW_NEW_LINK* pLink = static_cast<NET_TIRCAST_PREVIEW_NEW_LINK*>(pInfo);
        {
            // Recorded before the answer is chosen, so refused links count as well: WaitLink(2)
            // and Links()[1] in the refusal test rely on the refused link being number one.
            std::lock_guard<std::mutex> lock(pThis->m_mtx);
            pThis->m_vecLinks.push_back({iHandle, pLink->iSessionID});
        }
        pThis->m_cv.notify_all();
        switch (pThis->m_answer) {
        case Answer::Refuse:
            return FALSE;
        case Answer::NoCallback:
            return TRUE;
        case Answer::SetFromInside: {
            NET_TIRCAST_DATA_CB_PARAM struCB = {Sink::OnData, &pThis->m_sink};
            // The result is kept for the test to check, because a failure in here would otherwise
            // show only as missing data.
            pThis->m_bSetInside = NET_TIRCAST_SetPreviewDataCB(iHandle, &struCB);
            return TRUE;
        }
        case Answer::WithCallback:
            pLink->fnPreviewDataCB = Sink::OnData;
            pLink->pUserData = &pThis->m_sink;
            return TRUE;
        }
        return FALSE;
    }

    static void OnMessage(DWORD dwType, LONG iUserID, LONG lHandle, void* pUser)
    {
        LegacyHost* pThis = static_cast<LegacyHost*>(pUser);
        {
            std::lock_guard<std::mutex> lock(pThis->m_mtx);
            // The last error has to be read here, during the callback; the timeout test expects to
            // find the reason for the message in it.
            pThis->m_vecMessages.push_back({dwType, iUserID, lHandle, NET_TIRCAST_GetLastError()});
        }
        pThis->m_cv.notify_all();
    }

    // n is the total since the fixture was built, not a number of new links, so a test that runs
    // several devices must pass a growing n. WaitMessage counts the same way.
    bool WaitLink(size_t n = 1, int iMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_vecLinks.size() >= n; });
    }
    bool WaitMessage(size_t n = 1, int iMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_vecMessages.size() >= n; });
    }
    std::vector<std::pair<LONG, LONG>> Links()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecLinks;
    }
    std::vector<Message> Messages()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecMessages;
    }
    // The handle of the first link, or -1 while there is none. Tests with more than one link take
    // theirs from Links() or from the message instead.
    LONG Handle()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecLinks.empty() ? -1 : m_vecLinks.front().first;
    }

    // Read by OnNewLink without the lock, so a test sets it before it connects the device that is
    // to get this answer.
    Answer m_answer = Answer::WithCallback;
    Sink m_sink;
    std::atomic<BOOL> m_bSetInside{FALSE};

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<std::pair<LONG, LONG>> m_vecLinks; /* session handle, session ID of the record */
    std::vector<Message> m_vecMessages;
};

class KaloLegacyStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cycle and the timeout limit are static settings that outlive the fixture, so
        // TearDown puts both back to the library's constants; otherwise the short values would
        // leak into the tests that follow.
        NETTirel::CCoreSessionManager::SetTimerCycle(SHORT_CYCLE_MS);
        ASSERT_TRUE(NET_TIRCAST_Init());
        ASSERT_TRUE(m_Log.Attach());
        ASSERT_TRUE(NET_TIRCAST_SetExceptionCallBack(0, nullptr, LegacyHost::OnMessage, &m_host));
    }
    void TearDown() override
    {
        // m_iListen stays -1 when a test never got a listen open. Otherwise m_bPlayback picks the
        // stop export that matches the start used in Listen.
        if (m_iListen >= 0) {
            EXPECT_TRUE(m_bPlayback ? NET_TIRCAST_StopListenPlayBack(m_iListen)
                                    : NET_TIRCAST_StopListenPreview(m_iListen));
        }
        EXPECT_TRUE(NET_TIRCAST_Fini());
        NETTirel::CCoreSessionManager::SetTimerCycle(INTER_SMS_SESSION_TIMER_CYCLE);
        // Restored even for tests that never changed it, so a test may shorten the limit without
        // cleaning up after itself.
        NETTirel::CCoreSMSSession::SetTimeoutLimit(INTER_SMS_SESSION_TIMEOUT_LIMIT);
    }

    // Opens the one listen of the test on a free loopback port. Device() copies m_wPort into its
    // configuration, so Listen must come first or the device gets port 0.
    void Listen(bool bPlayback)
    {
        m_bPlayback = bPlayback;
        m_wPort = loopback::FreePort();
        ASSERT_NE(m_wPort, 0);
        NET_TIRCAST_LISTEN_PARAM struParam;
        // Zeroing first leaves the fields not set below at 0 instead of stack contents.
        memset(&struParam, 0, sizeof(struParam));
        strcpy(struParam.szIP, "127.0.0.1");
        struParam.wPort = m_wPort;
        struParam.fnNewLinkCB = LegacyHost::OnNewLink;
        struParam.pUser = &m_host;
        m_iListen =
            bPlayback ? NET_TIRCAST_StartListenPlayBack(&struParam) : NET_TIRCAST_StartListenPreview(&struParam);
        ASSERT_GE(m_iListen, 0);
    }

    DevSim::KaloDeviceConfig Device(DevSim::KaloKind kind)
    {
        DevSim::KaloDeviceConfig config;
        config.wPort = m_wPort;
        config.kind = kind;
        // Four distinct non-zero bytes, so that a packet header left in the delivered payload
        // would change both the bytes and the digest.
        config.packetHeader = {0xA1, 0xB2, 0xC3, 0xD4};
        return config;
    }

    CSMSLogCollector m_Log;
    LegacyHost m_host;
    LONG m_iListen = -1;
    bool m_bPlayback = false;
    WORD m_wPort = 0;
};

/* Frames of the sizes, the last a second "VXRT" block that must arrive as data. */
std::vector<Bytes> Content(const std::vector<size_t>& sizes)
{
    std::vector<Bytes> frames;
    for (size_t i = 0; i < sizes.size(); ++i) {
        frames.push_back(DevSim::GenerateFrame(7, i, sizes[i]));
    }
    // The argument 4 makes this block differ from the stream's own head, which the tests compare
    // with BuildMediaHead(2).
    frames.push_back(DevSim::BuildMediaHead(4));
    return frames;
}

TEST_F(KaloLegacyStream, PreviewDeliversTheHeadOnceAndEveryByteThenReportsTheLostLinkWithTheHandle)
{
    Listen(false);
    DevSim::KaloDeviceConfig config = Device(DevSim::KaloKind::Preview);
    config.sessionId = "1001";
    // The last size is the edge: 65531 bytes plus the 4-byte packet header make 65535, the largest
    // value the 16-bit length field can hold.
    config.frames = Content({1, 100, 5000, 20000, 65531});
    // Without an end packet the device simply closes, which the host must report as a lost link.
    config.bSendEnd = false;
    DevSim::KaloDevice device(config);
    DevSim::KaloReport report = device.Run();
    ASSERT_TRUE(report.bCompleted) << report.error;

    // Run() returning means the device is done, not that the host has delivered everything. Both
    // waits are needed before the deliveries and messages are examined, or the counts below would
    // depend on timing.
    ASSERT_TRUE(m_host.m_sink.WaitBytes(NET_TIRCAST_STREAM_DATA_TYPE_DATA, report.qwPayloadBytes));
    ASSERT_TRUE(m_host.WaitMessage());
    std::vector<std::pair<LONG, LONG>> links = m_host.Links();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].second, 1001) << "the decimal session ID as a number";
    LONG iHandle = links[0].first;

    std::vector<Delivery> heads = m_host.m_sink.OfType(NET_TIRCAST_STREAM_DATA_TYPE_HEAD);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].data, DevSim::BuildMediaHead(2));
    std::vector<Delivery> data = m_host.m_sink.OfType(NET_TIRCAST_STREAM_DATA_TYPE_DATA);
    EXPECT_EQ(DigestOf(data), report.qwPayloadDigest);
    EXPECT_EQ(data.back().data, DevSim::BuildMediaHead(4)) << "a second media head is data";
    EXPECT_EQ(m_host.m_sink.Take().size(), heads.size() + data.size()) << "nothing but head and data";
    for (const Delivery& d : m_host.m_sink.Take()) {
        EXPECT_EQ(d.iHandle, iHandle);
    }
    /* the device closed: the legacy preview message names the session */
    std::vector<Message> messages = m_host.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].dwType, (DWORD)NET_TIRCAST_EXCEPTION_PREVIEW);
    EXPECT_EQ(messages[0].iUserID, 0);
    EXPECT_EQ(messages[0].lHandle, iHandle);
    // The lost link does not free the session: its handle stays valid until the application stops
    // it, so this stop must still succeed.
    EXPECT_TRUE(NET_TIRCAST_StopPreview(iHandle));
}

TEST_F(KaloLegacyStream, PlaybackKeepsWholeBodiesAfterTheHeadDeliversExtrasAndEnds)
{
    Listen(true);
    DevSim::KaloDeviceConfig config = Device(DevSim::KaloKind::Playback);
    config.sessionId = "77";
    config.byDataCmd = DevSim::kKaloCmdData2;
    // The 3- and 4-byte frames are the edge cases here. A preview session refuses a 4-byte body
    // because nothing would follow its packet header, while playback must pass such bodies on
    // whole.
    config.frames = Content({3, 4, 5, 9000, 30000});
    DevSim::KaloDevice device(config);
    // The steps are driven one by one instead of through Run(), so that the extra commands can be
    // placed between the last frame and the end.
    ASSERT_TRUE(device.Connect());
    ASSERT_TRUE(device.SendSessionId());
    ASSERT_TRUE(device.SendHead());
    for (const Bytes& frame : config.frames) {
        ASSERT_TRUE(device.SendFrame(frame));
    }
    const Bytes extra15 = {9, 8, 7};
    const Bytes extra16 = {1};
    ASSERT_TRUE(device.Send(DevSim::BuildKaloPacket(DevSim::kKaloCmdExtra15, extra15.data(), extra15.size())));
    ASSERT_TRUE(device.Send(DevSim::BuildKaloPacket(DevSim::kKaloCmdExtra16, extra16.data(), extra16.size())));
    /* commands 4, 6 and 8 are taken and ignored */
    for (uint8_t byCmd : {4, 6, 8}) {
        ASSERT_TRUE(device.Send(DevSim::BuildKaloPacket(byCmd, extra16.data(), extra16.size())));
    }
    ASSERT_TRUE(device.SendEnd());
    ASSERT_TRUE(m_host.m_sink.WaitType(NET_TIRCAST_STREAM_DATA_TYPE_END));
    const DevSim::KaloReport& report = device.GetReport();

    std::vector<Delivery> all = m_host.m_sink.Take();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().dwType, (DWORD)NET_TIRCAST_STREAM_DATA_TYPE_HEAD);
    EXPECT_EQ(all.front().data, DevSim::BuildMediaHead(2));
    std::vector<Delivery> data = m_host.m_sink.OfType(NET_TIRCAST_STREAM_DATA_TYPE_DATA);
    // The two extra packets arrive under types 15 and 16, so they take no part in this digest of
    // the data deliveries.
    EXPECT_EQ(DigestOf(data), report.qwPayloadDigest);
    /* bodies of 3 and 4 bytes are whole payloads once the head went through */
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[0].data, config.frames[0]);
    EXPECT_EQ(data[1].data, config.frames[1]);
    std::vector<Delivery> e15 = m_host.m_sink.OfType(15);
    std::vector<Delivery> e16 = m_host.m_sink.OfType(16);
    ASSERT_EQ(e15.size(), 1u);
    ASSERT_EQ(e16.size(), 1u);
    EXPECT_EQ(e15[0].data, extra15);
    EXPECT_EQ(e16[0].data, extra16);
    EXPECT_EQ(all.back().dwType, (DWORD)NET_TIRCAST_STREAM_DATA_TYPE_END);
    EXPECT_TRUE(all.back().data.empty());
    // The total also proves that commands 4, 6 and 8 produced no delivery, since any of them would
    // push the count above head, data, two extras and end.
    EXPECT_EQ(all.size(), 1 + data.size() + 3) << "head, data, two extras, end";
    // The byte count in the log line must equal the frames' payload, so neither the head nor the
    // extras may be counted in it.
    EXPECT_TRUE(m_Log.WaitFor(
        "CKALOSMSRecordProcessor::StreamDataCallBack, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END, dwRecvDataLen[" +
        std::to_string(report.qwPayloadBytes) + "]"));
    EXPECT_TRUE(NET_TIRCAST_StopPlayBack(m_host.Handle()));
    // ReadFor returns true when the link was closed within the time given and false when it is
    // still open.
    EXPECT_TRUE(device.ReadFor(2000)) << "the stop closes the device's link";
    EXPECT_TRUE(m_host.Messages().empty()) << "an ended stream stopped by the application reports nothing more";
}

TEST_F(KaloLegacyStream, PlaybackKeepAliveGoesOutEachCycleWhileSwitchedOn)
{
    Listen(true);
    DevSim::KaloDeviceConfig config = Device(DevSim::KaloKind::Playback);
    config.sessionId = std::string(70, '5'); /* kept as its first 64 bytes */
    DevSim::KaloDevice device(config);
    ASSERT_TRUE(device.Connect());
    ASSERT_TRUE(device.SendSessionId());
    ASSERT_TRUE(device.SendHead());
    // Waits four cycles, 400 ms, in which a keep-alive sent without the switch would have had time
    // to show up.
    device.ReadFor(4 * SHORT_CYCLE_MS);
    EXPECT_EQ(device.GetReport().qwKeepAlives, 0u) << "off until the device switches it on";

    ASSERT_TRUE(device.SendKeepAliveSwitch(true));
    auto tOn = std::chrono::steady_clock::now();
    ASSERT_TRUE(device.WaitKeepAlives(4, 5000));
    uint64_t qwOnMs =
        (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tOn).count();
    ASSERT_TRUE(device.SendKeepAliveSwitch(false));
    // A keep-alive may already be on its way when the switch goes off. Three cycles let it arrive
    // before the count is taken; over the five cycles after that the count must not move.
    device.ReadFor(3 * SHORT_CYCLE_MS);
    uint64_t qwAfterOff = device.GetReport().qwKeepAlives;
    device.ReadFor(5 * SHORT_CYCLE_MS);
    const DevSim::KaloReport& report = device.GetReport();
    EXPECT_EQ(report.qwKeepAlives, qwAfterOff) << "none once switched off";
    EXPECT_EQ(report.qwBadKeepAlives, 0u) << "132 bytes: '$', 6, 128, the session ID zero-filled";
    EXPECT_EQ(report.qwOtherFrames, 0u);
    /* one per cycle: four take at least three cycles, and the gaps are about a cycle */
    EXPECT_GE(qwOnMs, 3 * SHORT_CYCLE_MS / 2);
    // Half a cycle, 50 ms, is the floor for each gap, as 150 ms is for the four together. A tick
    // that comes late and is followed by a punctual one shortens a gap, and the slack lets that
    // pass.
    for (size_t i = 1; i < report.keepAliveMs.size(); ++i) {
        EXPECT_GE(report.keepAliveMs[i] - report.keepAliveMs[i - 1], SHORT_CYCLE_MS / 2) << i;
    }
}

TEST_F(KaloLegacyStream, TheDataCallbackMayBeSetInsideTheNewLinkAndReplacedWhileDataFlows)
{
    // Has to be chosen before the device connects, since the new-link callback reads it as soon as
    // the session ID arrives.
    m_host.m_answer = LegacyHost::Answer::SetFromInside;
    Listen(false);
    DevSim::KaloDeviceConfig config = Device(DevSim::KaloKind::Preview);
    DevSim::KaloDevice device(config);
    ASSERT_TRUE(device.Connect());
    ASSERT_TRUE(device.SendSessionId());
    ASSERT_TRUE(device.SendHead());
    Bytes first = DevSim::GenerateFrame(3, 0, 1000);
    ASSERT_TRUE(device.SendFrame(first));
    ASSERT_TRUE(m_host.m_sink.WaitBytes(NET_TIRCAST_STREAM_DATA_TYPE_DATA, first.size()));
    EXPECT_TRUE(m_host.m_bSetInside.load());
    LONG iHandle = m_host.Handle();

    // This sink lives on the test's stack, unlike the one in m_host, so the session that uses it
    // is stopped before the test returns.
    Sink second;
    NET_TIRCAST_DATA_CB_PARAM struCB = {Sink::OnData, &second};
    // The playback setter is used on a preview session on purpose: it must replace the callback
    // that the preview setter installed.
    EXPECT_TRUE(NET_TIRCAST_SetPlayBackDataCB(iHandle, &struCB));
    EXPECT_TRUE(m_Log.WaitFor("[" + std::to_string(iHandle) + "]NET_TIRCAST_SetPlayBackDataCB, SUCC"));
    // A marker value: finding it unchanged afterwards shows that the refused call did not touch
    // the last error.
    CoreBase_SetLastError(4242);
    EXPECT_FALSE(NET_TIRCAST_SetStandardPreviewDataCB(iHandle, nullptr));
    EXPECT_EQ(CoreBase_GetLastError(), 4242) << "the processor's refusal leaves the last error";
    Bytes rest = DevSim::GenerateFrame(3, 1, 3000);
    ASSERT_TRUE(device.SendFrame(rest));
    ASSERT_TRUE(second.WaitBytes(NET_TIRCAST_STREAM_DATA_TYPE_DATA, rest.size()));
    // The one delivery is the first 1000-byte frame. By now the second frame has reached the other
    // sink whole, so a duplicate sent here would be a second entry.
    EXPECT_EQ(m_host.m_sink.OfType(NET_TIRCAST_STREAM_DATA_TYPE_DATA).size(), 1u) << "the first callback gets no more";
    std::vector<Delivery> data = second.OfType(NET_TIRCAST_STREAM_DATA_TYPE_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, rest);
    EXPECT_TRUE(NET_TIRCAST_StopPreview(iHandle));
    /* the handle holds no session now */
    m_Log.Clear();
    // After the stop the refusal comes with an error code, unlike the one above that left the
    // marker alone. The log was cleared first because the new-link callback had gone through this
    // same export earlier, and its line would upset the count below.
    EXPECT_FALSE(NET_TIRCAST_SetPreviewDataCB(iHandle, &struCB));
    EXPECT_EQ(NET_TIRCAST_GetLastError(), (DWORD)NET_LUM_PARAM_ERROR);
    EXPECT_EQ(m_Log.Count("NET_TIRCAST_SetPreviewDataCB, SUCC"), 0u);
}

TEST_F(KaloLegacyStream, ARefusedLinkEndsSilentlyAndOneWithoutADataCallbackIsReported)
{
    Listen(false);
    m_host.m_answer = LegacyHost::Answer::Refuse;
    {
        // Device() sets no session ID, so the configuration's default is sent, which the expected
        // log lines show as 1001.
        DevSim::KaloDevice device(Device(DevSim::KaloKind::Preview));
        ASSERT_TRUE(device.Connect());
        ASSERT_TRUE(device.SendSessionId());
        EXPECT_TRUE(device.ReadFor(3000)) << "the server closes a refused link";
        EXPECT_TRUE(m_Log.WaitFor(
            "CKALOSMSPreviewStreamProcessor::NewLinkCallback, Failed, SessionID[1001], m_bNewLinkSUCC[0], "
            "fnPreviewDataCB[0x0]"));
    }
    m_host.m_answer = LegacyHost::Answer::NoCallback;
    DevSim::KaloDevice device(Device(DevSim::KaloKind::Preview));
    ASSERT_TRUE(device.Connect());
    ASSERT_TRUE(device.SendSessionId());
    // Two links are awaited because the refused one was recorded as well.
    ASSERT_TRUE(m_host.WaitLink(2));
    EXPECT_TRUE(
        m_Log.WaitFor("CKALOSMSPreviewStreamProcessor::NewLinkCallback, Failed, SessionID[1001], fnDataCB is NULL"));
    /* accepted, so the session waits for the application: the message tells it which one */
    ASSERT_TRUE(m_host.WaitMessage());
    std::vector<Message> messages = m_host.Messages();
    ASSERT_EQ(messages.size(), 1u) << "the refused link is not reported";
    EXPECT_EQ(messages[0].dwType, (DWORD)NET_TIRCAST_EXCEPTION_PREVIEW);
    // Index 1 is the accepted link; index 0 belongs to the refused one, for which no message may
    // have come.
    EXPECT_EQ(messages[0].lHandle, m_host.Links()[1].first);
    EXPECT_TRUE(NET_TIRCAST_StopPreview(messages[0].lHandle));
    EXPECT_TRUE(device.ReadFor(3000));
    EXPECT_TRUE(m_host.m_sink.Take().empty());
}

TEST_F(KaloLegacyStream, RefusedFramesEndTheSessionWithThePreviewMessage)
{
    struct ROW {
        const char* szWhat;
        Bytes packet;
        const char* szLine;
    };
    // The first four bytes stand where a packet header goes and the last four are payload. Sent
    // with length 4, the packet is all header and has nothing to deliver.
    const uint8_t byBody[8] = {0, 0, 0, 0, 1, 2, 3, 4};
    // Each row breaks one rule of the framing and names the log line of the check that must catch
    // it. The wrong start byte is logged as a number: '#' is 35 in ASCII.
    const ROW rows[] = {
        {"preview refuses command 3", DevSim::BuildKaloPacket(3, byBody, sizeof(byBody)),
         "CKALOSMSPreviewStreamProcessor::ParseFixedHeader, byCmd[3], wLength[8]"},
        {"a zero length", DevSim::BuildKaloHeader(2, 0),
         "CKALOSMSPreviewStreamProcessor::ParseFixedHeader, byCmd[2], wLength[0]"},
        {"a body no longer than its packet header", DevSim::BuildKaloPacket(2, byBody, 4),
         "CCoreSMSProcessor::OffsetStreamData, Invalid dwStreamDataLen[4] <= INTER_SMS_PACKET_HEADER_LEN"},
        {"a start byte other than '$'", Bytes{'#', 2, 0, 1, 0},
         "CKALOSMSPreviewStreamProcessor::ParseFixedHeader, Invalid FixHeader[35]"},
    };
    Listen(false);
    // The host keeps the links and messages of earlier rows, so each row waits for its own by
    // count: row 3 needs three links and three messages. This makes back() below the entry of the
    // current row.
    size_t n = 0;
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.szWhat);
        ++n;
        DevSim::KaloDevice device(Device(DevSim::KaloKind::Preview));
        ASSERT_TRUE(device.Connect());
        ASSERT_TRUE(device.SendSessionId());
        ASSERT_TRUE(m_host.WaitLink(n));
        ASSERT_TRUE(device.Send(row.packet));
        EXPECT_TRUE(m_Log.WaitFor(row.szLine)) << row.szLine;
        ASSERT_TRUE(m_host.WaitMessage(n));
        Message last = m_host.Messages().back();
        EXPECT_EQ(last.dwType, (DWORD)NET_TIRCAST_EXCEPTION_PREVIEW);
        EXPECT_EQ(last.lHandle, m_host.Links().back().first);
        // The failed session keeps its link until it is stopped, so the device is expected to see
        // the close after this call.
        EXPECT_TRUE(NET_TIRCAST_StopPreview(last.lHandle));
        EXPECT_TRUE(device.ReadFor(3000));
    }
    // No row sends a media head or a complete valid packet after the session ID, so a delivery
    // here would mean refused bytes got through.
    EXPECT_TRUE(m_host.m_sink.Take().empty());
}

TEST_F(KaloLegacyStream, ASilentSessionTimesOutWithThePlaybackMessageAndError10)
{
    // Three cycles, 300 ms, so that the silence after the session ID runs out quickly. It is set
    // before the listen opens, and TearDown restores it.
    NETTirel::CCoreSMSSession::SetTimeoutLimit(3 * SHORT_CYCLE_MS);
    Listen(true);
    DevSim::KaloDevice device(Device(DevSim::KaloKind::Playback));
    ASSERT_TRUE(device.Connect());
    ASSERT_TRUE(device.SendSessionId());
    ASSERT_TRUE(m_host.WaitLink());
    ASSERT_TRUE(m_host.WaitMessage());
    std::vector<Message> messages = m_host.Messages();
    EXPECT_EQ(messages[0].dwType, (DWORD)NET_TIRCAST_EXCEPTION_PLAYBACK);
    EXPECT_EQ(messages[0].lHandle, m_host.Handle());
    // Tells this ending from a link closed by the device, which is reported through the same kind
    // of message.
    EXPECT_EQ(messages[0].dwError, (DWORD)NET_LUM_NETWORK_RECV_TIMEOUT);
    EXPECT_TRUE(NET_TIRCAST_StopPlayBack(m_host.Handle()));
}

TEST_F(KaloLegacyStream, TheApplicationMayStopTheSessionFromItsDataCallback)
{
    Listen(false);
    /* The link closes inside the stop call, so the device may see the close before the call has
     * returned to the callback: the result is waited for, not read at once. */
    auto pStop = std::make_shared<StopResult>();
    // The hook shares ownership of the result. If the stop comes back only after the test body has
    // returned, the hook, still held by the sink, has a live object to write to.
    m_host.m_sink.SetAfter([pStop](LONG iHandle, DWORD dwType) {
        if (dwType == NET_TIRCAST_STREAM_DATA_TYPE_HEAD) {
            pStop->Set(NET_TIRCAST_StopPreview(iHandle) ? 1 : 0);
        }
    });
    DevSim::KaloDevice device(Device(DevSim::KaloKind::Preview));
    ASSERT_TRUE(device.Connect());
    ASSERT_TRUE(device.SendSessionId());
    ASSERT_TRUE(device.SendHead());
    EXPECT_TRUE(device.ReadFor(5000)) << "the stop closes the link";
    // 1 means the stop returned success, 0 that it was refused, and -1 that it did not return in
    // time, as a stop waiting for its own callback to finish would.
    EXPECT_EQ(pStop->Wait(10000), 1) << "the stop called from the data callback succeeds";
}

TEST_F(KaloLegacyStream, ManyDevicesAtOnceEachGetTheirOwnStream)
{
    Listen(false);
    const int kDevices = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<DevSim::KaloReport> reports(kDevices);
    for (int i = 0; i < kDevices; ++i) {
        threads.emplace_back([&, i] {
            DevSim::KaloDeviceConfig config = Device(DevSim::KaloKind::Preview);
            // The session ID carries the device's index: 100 to 107 for the eight devices. Seed
            // and frame size differ per device too, so a frame delivered under another session's
            // handle would change both digests.
            config.sessionId = std::to_string(100 + i);
            config.qwSeed = (uint64_t)i + 1;
            config.qwFrameCount = 20;
            config.dwFrameSize = 3000 + (size_t)i;
            config.dwCloseWaitMs = 0;
            DevSim::KaloDevice device(config);
            reports[(size_t)i] = device.Run();
        });
    }
    // All threads must be joined before the reports are read, as nothing else guards them.
    for (std::thread& t : threads) {
        t.join();
    }
    uint64_t qwTotal = 0;
    for (const DevSim::KaloReport& r : reports) {
        ASSERT_TRUE(r.bCompleted) << r.error;
        qwTotal += r.qwPayloadBytes;
    }
    // All devices feed one sink, so the wait is for the sum: 20 frames each of 3000 to 3007 bytes
    // come to 480,560 bytes.
    ASSERT_TRUE(m_host.m_sink.WaitBytes(NET_TIRCAST_STREAM_DATA_TYPE_DATA, qwTotal, 10000));
    std::vector<std::pair<LONG, LONG>> links = m_host.Links();
    ASSERT_EQ(links.size(), (size_t)kDevices);
    for (const auto& link : links) {
        // Turns the session ID back into the index, 107 giving 7. The check below keeps an
        // unexpected ID from indexing outside the reports.
        int i = (int)link.second - 100;
        ASSERT_TRUE(i >= 0 && i < kDevices);
        std::vector<Delivery> mine;
        // Deliveries of different sessions interleave in the sink. Picking them by handle keeps
        // each session's own order, which the digest depends on.
        for (const Delivery& d : m_host.m_sink.OfType(NET_TIRCAST_STREAM_DATA_TYPE_DATA)) {
            if (d.iHandle == link.first) {
                mine.push_back(d);
            }
        }
        EXPECT_EQ(DigestOf(mine), reports[(size_t)i].qwPayloadDigest) << "device " << i;
    }
}

} // namespace
