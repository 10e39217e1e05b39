// KALO devices on the ZEPA single-purpose listens: the ZEPA new-link records, the ZEPA data records,
// and the end of a playback reported through the module's exception path.
#include "LoopbackSockets.h"
#include "SMSTestSupport.h"

#include "ComInterfaceCoreBase.h"
#include "DevSim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using DevSim::Bytes;

// The common form of the two record layouts, so that the checks need not know which kind of listen
// delivered it.
struct Got {
    BYTE byType;
    BYTE byMode;
    Bytes data;
};

/* The application of a ZEPA listen: single-purpose, or general (it then picks the way per device). */
class ZepaHost {
public:
    // These four are the application's answers. The callbacks read them without a lock, so a test
    // sets them before it connects a device.
    BYTE byMode = 0;
    BOOL bAnswerCallback = TRUE;
    bool bGeneral = false;
    BYTE byWayType = ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;

    // The type behind pIn depends on the listen and is cast without a check, so bGeneral must be
    // true exactly when the host is used with ZEPA_SMS_StartListen. The handle and the record are
    // stored first, so they can be read whatever answer follows.
    static BOOL OnNewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
    {
        ZepaHost* pThis = static_cast<ZepaHost*>(pUser);
        {
            std::lock_guard<std::mutex> lock(pThis->m_mtx);
            pThis->m_iHandle = iHandle;
            pThis->m_out = *pOut;
        }
        if (pThis->bGeneral) {
            ZEPA_SMS_MULTI_NEW_LINK_IN* pMultiIn = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
            pMultiIn->fnDataCB = OnData;
            pMultiIn->pUser = pThis;
            pMultiIn->byWayType = pThis->byWayType;
            pMultiIn->byMode = pThis->byMode;
            return TRUE;
        }
        ZEPA_SMS_NEW_LINK_IN* pLinkIn = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
        // With bAnswerCallback off the link is still accepted with TRUE but no callback is filled
        // in, a case the session itself has to catch.
        if (pThis->bAnswerCallback) {
            pLinkIn->fnDataCB = OnData;
            pLinkIn->pUser = pThis;
        }
        pLinkIn->byMode = pThis->byMode;
        return TRUE;
    }
    // Like pIn above, the record's layout follows bGeneral. A general record also names its way
    // type, which must be the one chosen at the new link.
    static int OnData(LONG, void* pStreamData, void* pUser)
    {
        ZepaHost* pThis = static_cast<ZepaHost*>(pUser);
        Got got;
        if (pThis->bGeneral) {
            const ZEPA_SMS_MULTI_STREAM_DATA* p = static_cast<const ZEPA_SMS_MULTI_STREAM_DATA*>(pStreamData);
            EXPECT_EQ(p->byWayType, pThis->byWayType);
            got = {p->byDataType, p->byMode, p->pData ? Bytes(p->pData, p->pData + p->dwDataLen) : Bytes()};
        } else {
            const ZEPA_SMS_STREAM_DATA* p = static_cast<const ZEPA_SMS_STREAM_DATA*>(pStreamData);
            got = {p->byDataType, p->byMode, p->pData ? Bytes(p->pData, p->pData + p->dwDataLen) : Bytes()};
        }
        {
            std::lock_guard<std::mutex> lock(pThis->m_mtx);
            pThis->m_vec.push_back(std::move(got));
        }
        pThis->m_cv.notify_all();
        return 1;
    }
    bool WaitType(BYTE byType, int iMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] {
            for (const Got& g : m_vec) {
                if (g.byType == byType) {
                    return true;
                }
            }
            return false;
        });
    }
    /* Until at least qwBytes of data arrived; answers what did. */
    uint64_t WaitBytes(uint64_t qwBytes, int iMs = 5000)
    {
        // The predicate recounts from zero on every wake-up. On a timeout the last count is
        // returned instead of a plain failure, so comparing it for equality shows how many bytes
        // came and also catches surplus ones.
        uint64_t n = 0;
        std::unique_lock<std::mutex> lock(m_mtx);
        m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] {
            n = 0;
            for (const Got& g : m_vec) {
                n += g.byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA ? g.data.size() : 0;
            }
            return n >= qwBytes;
        });
        return n;
    }
    std::vector<Got> Take()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vec;
    }
    LONG Handle()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_iHandle;
    }
    ZEPA_SMS_NEW_LINK_OUT Out()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_out;
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<Got> m_vec;
    // -1 until a link has come in, so a test can tell that no session was ever announced.
    LONG m_iHandle = -1;
    ZEPA_SMS_NEW_LINK_OUT m_out{};
};

/* Connects and sends the session ID, the media head and the configured frames. */
bool SendStream(DevSim::KaloDevice& device, const DevSim::KaloDeviceConfig& config)
{
    // Stops at the first step that fails. No end packet is sent, so the stream stays open and a
    // test that wants an end sends it itself.
    if (!device.Connect() || !device.SendSessionId() || !device.SendHead()) {
        return false;
    }
    for (uint64_t i = 0; i < config.qwFrameCount; ++i) {
        if (!device.SendFrame(DevSim::GenerateFrame(config.qwSeed, i, config.dwFrameSize))) {
            return false;
        }
    }
    return true;
}

/* Digest64 of the data deliveries in order. */
uint64_t DataDigest(const std::vector<Got>& got)
{
    DevSim::Digest64 digest;
    for (const Got& g : got) {
        // Head, end and exception records are skipped, because the device's payload digest is
        // compared with the data alone.
        if (g.byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
            digest.Update(g.data);
        }
    }
    return digest.Value();
}

// Runs one single-purpose listen, live or record, on top of the base fixture, whose own TearDown
// comes last so that the listen is stopped while the module is still up.
class KaloSingleListen : public SMSStartedTest {
protected:
    void TearDown() override
    {
        if (m_iListen >= 0) {
            EXPECT_TRUE(m_bRecord ? ZEPA_SMS_StopListenRecordStreaming(m_iListen)
                                  : ZEPA_SMS_StopListenLiveStreaming(m_iListen));
        }
        SMSStartedTest::TearDown();
    }
    // m_bRecord remembers which start was used, because the two kinds have separate stop calls.
    void Listen(bool bRecord)
    {
        m_bRecord = bRecord;
        m_wPort = loopback::FreePort();
        ZEPA_SMS_LISTEN_PARAM struParam;
        memset(&struParam, 0, sizeof(struParam));
        strcpy(struParam.szIP, "127.0.0.1");
        struParam.wPort = m_wPort;
        struParam.fnNewLinkCB = ZepaHost::OnNewLink;
        struParam.pUser = &m_host;
        m_iListen =
            bRecord ? ZEPA_SMS_StartListenRecordStreaming(&struParam) : ZEPA_SMS_StartListenLiveStreaming(&struParam);
        ASSERT_GE(m_iListen, 0);
    }

    ZepaHost m_host;
    LONG m_iListen = -1;
    bool m_bRecord = false;
    WORD m_wPort = 0;
};

TEST_F(KaloSingleListen, APreviewDeviceOnALiveListenGetsTheZepaRecords)
{
    // Mode 1 differs from the host's default of 0, so the check on the deliveries cannot pass by
    // accident.
    m_host.byMode = 1;
    Listen(false);
    DevSim::KaloDeviceConfig config;
    config.wPort = m_wPort;
    config.sessionId = std::string(64, 'k'); /* exactly the kept length: no terminator in the buffer */
    config.qwFrameCount = 5;
    config.dwFrameSize = 10000;
    DevSim::KaloDevice device(config);
    ASSERT_TRUE(SendStream(device, config));
    ASSERT_TRUE(m_host.WaitType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD));
    ZEPA_SMS_NEW_LINK_OUT struOut = m_host.Out();
    // Building a string from the field reads up to a zero byte, so the record must hold the 64
    // characters and a terminator after them, though the session ID as sent fills its length
    // completely.
    EXPECT_EQ(std::string(struOut.szSessionID), config.sessionId);
    EXPECT_EQ(struOut.byEncryptWay, ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE);
    EXPECT_STREQ(struOut.szIP, "127.0.0.1");
    EXPECT_NE(struOut.wPort, 0);

    // Five frames of 10000 bytes make 50000. Equality, not a minimum, is asked for, so bytes
    // delivered twice would fail as well.
    ASSERT_EQ(m_host.WaitBytes(device.GetReport().qwPayloadBytes), device.GetReport().qwPayloadBytes);
    std::vector<Got> got = m_host.Take();
    for (const Got& g : got) {
        EXPECT_EQ(g.byMode, 1) << "the mode the application chose";
    }
    EXPECT_EQ(DataDigest(got), device.GetReport().qwPayloadDigest);
    EXPECT_EQ(got[0].byType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
    EXPECT_TRUE(ZEPA_SMS_StopLiveStreaming(m_host.Handle()));
}

TEST_F(KaloSingleListen, APlaybackEndReachesTheDataCallbackAsTheEndRecord)
{
    Listen(true);
    DevSim::KaloDeviceConfig config;
    config.wPort = m_wPort;
    config.kind = DevSim::KaloKind::Playback;
    config.qwFrameCount = 3;
    DevSim::KaloDevice device(config);
    ASSERT_TRUE(SendStream(device, config));
    ASSERT_TRUE(device.SendEnd());
    // Once the end record is there, everything sent before it must have been delivered, so the
    // copy taken next can be checked for its first and last entries.
    ASSERT_TRUE(m_host.WaitType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END));
    std::vector<Got> got = m_host.Take();
    EXPECT_EQ(got.front().byType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
    EXPECT_EQ(got.back().byType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END);
    EXPECT_TRUE(ZEPA_SMS_StopRecordStreaming(m_host.Handle()));
}

// In both rows the callback returns TRUE, so the refusal comes from the session's own check of the
// answer: first the mode, then the missing callback.
TEST_F(KaloSingleListen, ALiveLinkAnsweredWithModeTwoOrNoCallbackIsRefused)
{
    Listen(false);
    struct ROW {
        BYTE byMode;
        BOOL bCallback;
        const char* szLine;
    };
    const ROW rows[] = {
        {2, TRUE,
         "CKALOSMSPreviewStreamProcessor::NewLinkCallback, CheckWayTypeAndMode Failed, szSessionID[1001], byMode[2]"},
        {0, FALSE, "CKALOSMSPreviewStreamProcessor::NewLinkCallback, Failed, SessionID[1001], fnDataCB[0x0]"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.szLine);
        // The host is reused for both rows, so the answers are changed before the next device
        // connects.
        m_host.byMode = row.byMode;
        m_host.bAnswerCallback = row.bCallback;
        DevSim::KaloDeviceConfig config;
        config.wPort = m_wPort;
        DevSim::KaloDevice device(config);
        ASSERT_TRUE(device.Connect());
        ASSERT_TRUE(device.SendSessionId());
        EXPECT_TRUE(m_Log.WaitFor(row.szLine));
        // False means the link is still open after a second: the session waits for the
        // application, and its stop must then close the link. If the link is already closed, there
        // is nothing left to stop.
        if (!device.ReadFor(1000)) {
            /* accepted then failed: the application was told and stops it */
            EXPECT_TRUE(ZEPA_SMS_StopLiveStreaming(m_host.Handle()));
            EXPECT_TRUE(device.ReadFor(3000));
        }
    }
}

TEST_F(KaloSingleListen, LegacyDataCallbacksAreRefusedOnAZepaSession)
{
    Listen(false);
    // This is the simulator's ZEPA device, not a KALO one, since the setters are to be tried on a
    // ZEPA session. At 50 frames a second for 10 seconds it is still sending while they are.
    DevSim::DeviceConfig config;
    config.wPort = m_wPort;
    config.kind = DevSim::Kind::Live;
    config.fps = 50;
    config.dwDurationMs = 10000;
    config.dwFrameSize = 500;
    DevSim::Device device(config);
    ASSERT_TRUE(device.Start());
    ASSERT_TRUE(m_host.WaitType(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA));
    LONG iHandle = m_host.Handle();
    ASSERT_GE(iHandle, 0);
    using SetFn = BOOL (*)(LONG, NET_TIRCAST_DATA_CB_PARAM*);
    // The four exports share one signature, so a table can run the same three checks on each:
    // refused, last error untouched, no success logged.
    const struct {
        SetFn fnSet;
        const char* szName;
    } rows[] = {
        {NET_TIRCAST_SetPreviewDataCB, "NET_TIRCAST_SetPreviewDataCB"},
        {NET_TIRCAST_SetPlayBackDataCB, "NET_TIRCAST_SetPlayBackDataCB"},
        {NET_TIRCAST_SetStandardPreviewDataCB, "NET_TIRCAST_SetStandardPreviewDataCB"},
        {NET_TIRCAST_SetVoiceTalkDataCB, "NET_TIRCAST_SetVoiceTalkDataCB"},
    };
    // A complete block with a real function, so the refusal cannot be put down to a missing
    // parameter. The lambda captures nothing and so converts to the plain callback type.
    NET_TIRCAST_DATA_CB_PARAM struCB = {[](LONG, void*, void*) { return 0; }, nullptr};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        CoreBase_SetLastError(4242);
        EXPECT_FALSE(row.fnSet(iHandle, &struCB));
        EXPECT_EQ(CoreBase_GetLastError(), 4242) << "the processor's refusal leaves the last error";
        EXPECT_EQ(m_Log.Count(std::string(row.szName) + ", SUCC"), 0u);
    }
    /* the ZEPA stream goes on to its own callback */
    size_t n = m_host.Take().size();
    // Polls for up to 3 seconds until the host's count grows; at 50 frames a second that normally
    // takes one short pause. A setter that had replaced the callback after all would freeze the
    // count.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (m_host.Take().size() == n && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(m_host.Take().size(), n);
    device.Stop();
    device.Join();
    EXPECT_TRUE(ZEPA_SMS_StopLiveStreaming(iHandle));
}

TEST_F(KaloSingleListen, KaloDevicesOnAGeneralListenGetTheGeneralRecords)
{
    // Runs the same steps once per way type, with a device of the matching kind, a host and a
    // listen of its own, so nothing carries over between the two.
    for (BYTE byWay : {ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING, ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING}) {
        SCOPED_TRACE((int)byWay);
        // Lives for one pass of the loop, so both the session and the listen that point to it are
        // stopped at the end of the pass.
        ZepaHost host;
        host.bGeneral = true;
        host.byWayType = byWay;
        ZEPA_SMS_LISTEN_PARAM struParam;
        memset(&struParam, 0, sizeof(struParam));
        strcpy(struParam.szIP, "127.0.0.1");
        struParam.wPort = loopback::FreePort();
        struParam.fnNewLinkCB = ZepaHost::OnNewLink;
        struParam.pUser = &host;
        LONG iListen = ZEPA_SMS_StartListen(&struParam);
        ASSERT_GE(iListen, 0);
        DevSim::KaloDeviceConfig config;
        config.wPort = struParam.wPort;
        config.kind =
            byWay == ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING ? DevSim::KaloKind::Preview : DevSim::KaloKind::Playback;
        config.sessionId = "4321";
        config.qwFrameCount = 6;
        config.dwFrameSize = 7000;
        DevSim::KaloDevice device(config);
        ASSERT_TRUE(SendStream(device, config));
        /* the session ID again: the general negotiation is not run twice */
        ASSERT_TRUE(device.SendSessionId());
        // Six frames of 7000 bytes make 42000. They were sent before the repeated session ID, so
        // its failure must not cost any of them.
        ASSERT_EQ(host.WaitBytes(device.GetReport().qwPayloadBytes), device.GetReport().qwPayloadBytes);
        EXPECT_STREQ(host.Out().szSessionID, "4321");
        std::vector<Got> got = host.Take();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].byType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
        EXPECT_EQ(DataDigest(got), device.GetReport().qwPayloadDigest);
        EXPECT_TRUE(m_Log.WaitFor("[" + std::to_string(host.Handle()) +
                                  "]CCoreSMSProcessor::DoNewLinkCallback, bNewLinkSucc is TRUE"));
        /* the refused second attempt fails the stream: reported, and left for the application to stop */
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls because the exception record comes after the data already waited for. Calling
        // back() is fine here: the list was found non-empty above and entries are never removed.
        while (host.Take().back().byType != ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION &&
               std::chrono::steady_clock::now() < tEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(host.Take().back().byType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION);
        // The failed session still holds its handle and link, so the stop must succeed and the
        // device must then see the close.
        EXPECT_TRUE(ZEPA_SMS_StopStreaming(host.Handle()));
        EXPECT_TRUE(device.ReadFor(3000));
        EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
    }
}

} // namespace
