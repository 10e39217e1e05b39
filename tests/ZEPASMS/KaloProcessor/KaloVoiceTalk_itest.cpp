// KALO voice talk end to end: a simulated KALO voice device against the legacy voice-talk listen, a
// ZEPA voice listen and a general listen: the link, the start request and its reply, audio both
// ways, keep-alives on a shortened cycle, the stop request, and the replies that end a talk.
#include "LoopbackSockets.h"
#include "SMSTestSupport.h"

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreSMSSession.h"
#include "CoreSessionManager.h"
#include "DevSim.h"
#include "KaloVoiceDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using DevSim::Bytes;

// The session timer's cycle for these tests. Waits and limits are written as multiples of it, so
// they move together when it changes.
const DWORD SHORT_CYCLE_MS = 100;
// Below 2147483648, so the cast to LONG for the legacy session ID keeps the value.
const uint32_t TALK_NO = 1234567890;

// One delivery in a form common to the three listens. Fields that a listen's record does not carry
// stay 0.
struct Got {
    BYTE byType = 0;
    BYTE byWayType = 0;
    BYTE byMode = 0;
    Bytes data;
};

// One exception message, with the last error as it stood inside the callback.
struct LegacyMessage {
    DWORD dwType;
    LONG lHandle;
    DWORD dwError;
};

/* A text into a fixed field, cut to fit with its terminator. */
void CopyText(char* pField, size_t dwField, const std::string& text)
{
    // dwField must be at least 1, as dwField - 1 would wrap at 0. A 10-byte text in an 8-byte
    // field keeps 7 bytes and gets its terminator at index 7.
    size_t n = std::min(text.size(), dwField - 1);
    memcpy(pField, text.data(), n);
    pField[n] = '\0';
}

/* The application of the three kinds of listen: answers the new link, keeps every delivery. */
class TalkHost {
public:
    // Selects the record types that OnLink and OnData cast to, so it has to match the listen that
    // was started. Like the other public fields it is read without the lock, and is therefore set
    // before a device links.
    enum class Listen { Legacy, Voice, General };
    Listen listen = Listen::Legacy;
    BYTE byMode = 0;
    // The '&' and the space would break a URL if copied as they are; the tests expect them as %26
    // and %20.
    std::string authSsn = "a&b c";
    // Left empty, the talk URL has no dev parameter. The legacy link answer is the one that passes
    // it on.
    std::string deviceId;

    static BOOL OnLegacyLink(LONG iHandle, void* pInfo, void* pUser)
    {
        TalkHost* pThis = static_cast<TalkHost*>(pUser);
        NET_TIRCAST_VOICE_TALK_NEW_LINK* pLink = static_cast<NET_TIRCAST_VOICE_TALK_NEW_LINK*>(pInfo);
        // The record is copied before the answer is written into it, so LinkRecord shows what the
        // library gave and not what the host filled in.
        pThis->Linked(iHandle, Bytes(static_cast<BYTE*>(pInfo), static_cast<BYTE*>(pInfo) + sizeof(*pLink)));
        CopyText(pLink->szAuthSsn, sizeof(pLink->szAuthSsn), pThis->authSsn);
        CopyText(pLink->szDeviceID, sizeof(pLink->szDeviceID), pThis->deviceId);
        pLink->fnVoiceTalkDataCB = &TalkHost::OnLegacyData;
        pLink->pUserData = pThis;
        return TRUE;
    }
    static BOOL OnLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
    {
        TalkHost* pThis = static_cast<TalkHost*>(pUser);
        // Kept up to the first zero byte, and at most 128 bytes if there is none.
        pThis->Linked(iHandle, Bytes(pOut->szSessionID, pOut->szSessionID + strnlen(pOut->szSessionID, 128)));
        if (pThis->listen == Listen::General) {
            ZEPA_SMS_MULTI_NEW_LINK_IN* p = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
            // Checked before the field is written below, or the check would see the host's own
            // value.
            EXPECT_EQ(p->byWayType, ENUM_ZEPA_SMS_WAY_TYPE_VOICE) << "preset for a KALO voice device";
            p->fnDataCB = &TalkHost::OnData;
            p->pUser = pThis;
            p->byWayType = ENUM_ZEPA_SMS_WAY_TYPE_VOICE;
            p->byMode = pThis->byMode;
            CopyText(p->szAuthSsn, sizeof(p->szAuthSsn), pThis->authSsn);
        } else {
            ZEPA_SMS_NEW_LINK_IN* p = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
            p->fnDataCB = &TalkHost::OnData;
            p->pUser = pThis;
            p->byMode = pThis->byMode;
            CopyText(p->szAuthSsn, sizeof(p->szAuthSsn), pThis->authSsn);
        }
        return TRUE;
    }
    static int OnLegacyData(LONG, void* pRecord, void* pUser)
    {
        const NET_TIRCAST_VOICE_TALK_STREAM_DATA* p = static_cast<const NET_TIRCAST_VOICE_TALK_STREAM_DATA*>(pRecord);
        Got got;
        // The legacy record is stored as data without a type of its own, so the byte count and the
        // digest work for this listen too.
        got.byType = ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA;
        got.data.assign(p->pData, p->pData + p->dwDataLen);
        static_cast<TalkHost*>(pUser)->Add(std::move(got));
        return 1;
    }
    static int OnData(LONG, void* pRecord, void* pUser)
    {
        TalkHost* pThis = static_cast<TalkHost*>(pUser);
        Got got;
        if (pThis->listen == Listen::General) {
            const ZEPA_SMS_MULTI_STREAM_DATA* p = static_cast<const ZEPA_SMS_MULTI_STREAM_DATA*>(pRecord);
            // The general record names the way type. The voice record in the other branch does
            // not, so 0 stands there.
            got = {p->byDataType, p->byWayType, p->byMode, Bytes(p->pData, p->pData + p->dwDataLen)};
        } else {
            const ZEPA_SMS_VOICE_STREAM_DATA* p = static_cast<const ZEPA_SMS_VOICE_STREAM_DATA*>(pRecord);
            got = {p->byDataType, 0, p->byMode, Bytes(p->pData, p->pData + p->dwDataLen)};
        }
        pThis->Add(std::move(got));
        return 1;
    }
    static void OnMessage(DWORD dwType, LONG, LONG lHandle, void* pUser)
    {
        TalkHost* pThis = static_cast<TalkHost*>(pUser);
        std::lock_guard<std::mutex> lock(pThis->m_mtx);
        // The error is read here and stored with the message, because a later library call could
        // have changed it by the time the test looks.
        pThis->m_messages.push_back({dwType, lHandle, NET_TIRCAST_GetLastError()});
    }

    LONG Handle()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_iHandle;
    }
    Bytes LinkRecord()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_link;
    }
    // Returns a copy made under the lock, so a test can walk it while more deliveries arrive.
    std::vector<Got> Deliveries()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_got;
    }
    std::vector<LegacyMessage> Messages()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_messages;
    }
    // Goes through Deliveries, which takes the lock for itself. Taking m_mtx here as well would
    // lock it twice in one thread, which std::mutex does not allow.
    uint64_t DataBytes()
    {
        uint64_t n = 0;
        for (const Got& g : Deliveries()) {
            n += g.byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA ? g.data.size() : 0;
        }
        return n;
    }
    // Runs over the data in order of arrival and skips the head and timeout deliveries, which the
    // device never sent as audio.
    uint64_t DataDigest()
    {
        DevSim::Digest64 digest;
        for (const Got& g : Deliveries()) {
            if (g.byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
                digest.Update(g.data);
            }
        }
        return digest.Value();
    }

private:
    // Handle and record change under one lock, so a test that sees a handle can read the link
    // record that came with it.
    void Linked(LONG iHandle, Bytes link)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_iHandle = iHandle;
        m_link = std::move(link);
    }
    void Add(Got got)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_got.push_back(std::move(got));
    }

    std::mutex m_mtx;
    LONG m_iHandle = -1;
    Bytes m_link;
    std::vector<Got> m_got;
    std::vector<LegacyMessage> m_messages;
};

// Splits at each CR LF and keeps empty lines. A text that ends in CR LF gives a last empty entry:
// "a\r\nb\r\n" becomes "a", "b" and "", which counts in the 19 lines expected of the media
// description.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find("\r\n", pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) {
            return out;
        }
        pos = end + 2;
    }
}

// Each test starts one listen on a free local port, links a simulated device to it with Open, and
// then compares what m_host and the device's report each saw.
class KaloVoiceTalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the library starts, and put back in TearDown once it has stopped.
        NETTirel::CCoreSessionManager::SetTimerCycle(SHORT_CYCLE_MS);
        ASSERT_TRUE(NET_TIRCAST_Init());
        ASSERT_TRUE(m_Log.Attach());
        /* the timer proxy keeps a cycle below its usual floor */
        BOOL bFixed = TRUE;
        ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_FIXED_TIMING, &bFixed));
        ASSERT_TRUE(NET_TIRCAST_SetExceptionCallBack(0, nullptr, &TalkHost::OnMessage, &m_host));
        m_wPort = loopback::FreePort();
        ASSERT_NE(m_wPort, 0);
    }
    void TearDown() override
    {
        // Still -1 when a test failed before its listen started. Otherwise each kind has its own
        // stop call, and it runs before the library is shut down.
        if (m_iListen >= 0) {
            switch (m_host.listen) {
            case TalkHost::Listen::Legacy:
                EXPECT_TRUE(NET_TIRCAST_StopListenVoiceTalk(m_iListen));
                break;
            case TalkHost::Listen::Voice:
                EXPECT_TRUE(ZEPA_SMS_StopListenVoice(m_iListen));
                break;
            case TalkHost::Listen::General:
                EXPECT_TRUE(ZEPA_SMS_StopListen(m_iListen));
                break;
            }
        }
        BOOL bFixed = FALSE;
        EXPECT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_FIXED_TIMING, &bFixed));
        EXPECT_TRUE(NET_TIRCAST_Fini());
        // The cycle and the timeout limit are static and would carry over into later tests. The
        // limit is put back for the one test that lowers it.
        NETTirel::CCoreSessionManager::SetTimerCycle(INTER_SMS_SESSION_TIMER_CYCLE);
        NETTirel::CCoreSMSSession::SetTimeoutLimit(INTER_SMS_SESSION_TIMEOUT_LIMIT);
    }

    void Listen(TalkHost::Listen listen)
    {
        // Set before the listen starts, since the callbacks use it to pick their record type.
        m_host.listen = listen;
        // The three branches differ in parameter type and start call; address, port and host are
        // the same. The legacy listen needs OnLegacyLink because its link callback has another
        // signature.
        if (listen == TalkHost::Listen::Legacy) {
            NET_TIRCAST_LISTEN_PARAM struParam;
            memset(&struParam, 0, sizeof(struParam));
            strcpy(struParam.szIP, "127.0.0.1");
            struParam.wPort = m_wPort;
            struParam.fnNewLinkCB = &TalkHost::OnLegacyLink;
            struParam.pUser = &m_host;
            m_iListen = NET_TIRCAST_StartListenVoiceTalk(&struParam);
        } else if (listen == TalkHost::Listen::Voice) {
            ZEPA_SMS_VOICE_LISTEN_PARAM struParam;
            memset(&struParam, 0, sizeof(struParam));
            strcpy(struParam.szIP, "127.0.0.1");
            struParam.wPort = m_wPort;
            struParam.fnNewLinkCB = &TalkHost::OnLink;
            struParam.pUser = &m_host;
            m_iListen = ZEPA_SMS_StartListenVoice(&struParam);
        } else {
            ZEPA_SMS_LISTEN_PARAM struParam;
            memset(&struParam, 0, sizeof(struParam));
            strcpy(struParam.szIP, "127.0.0.1");
            struParam.wPort = m_wPort;
            struParam.fnNewLinkCB = &TalkHost::OnLink;
            struParam.pUser = &m_host;
            m_iListen = ZEPA_SMS_StartListen(&struParam);
        }
        ASSERT_GE(m_iListen, 0) << ZEPA_SMS_GetLastError();
    }

    DevSim::KaloVoiceConfig Config()
    {
        DevSim::KaloVoiceConfig config;
        config.wPort = m_wPort;
        config.dwTalkSessionNo = TALK_NO;
        // Different from the reply's encode type on purpose of the checks: 3 shows in the link
        // record and the head, 4 in the keys of the audio sent to the device. With equal values a
        // mix-up would go unseen.
        config.byLinkEncodeType = 3;
        config.iReplyEncode = 4;
        return config;
    }

    /* Links and waits for the start request, which the device answers as configured. */
    void Open(DevSim::KaloVoiceDevice& device)
    {
        // The device sends its link frame, the library answers with the start request, and the
        // device replies to that unless bReplyStart is off. A failed step leaves only this helper,
        // so the test goes on after it.
        ASSERT_TRUE(device.Connect());
        ASSERT_TRUE(device.SendLink());
        ASSERT_TRUE(device.ReadUntil(5000, [](const DevSim::KaloVoiceReport& r) { return r.qwStartRequests > 0; }))
            << device.GetReport().error;
        ASSERT_TRUE(zepa_test::WaitUntil([&] { return m_host.Handle() >= 0; }));
    }

    /* The device's audio reaches the application whole. */
    void AudioUp(DevSim::KaloVoiceDevice& device, size_t dwFrames)
    {
        for (size_t i = 0; i < dwFrames; ++i) {
            // Each frame is one byte longer than the one before, from 160 up, so a wrong frame
            // length cannot pass unnoticed. Twelve frames make 160 to 171 bytes, 1986 in all.
            ASSERT_TRUE(device.SendAudio(DevSim::GenerateFrame(11, i, 160 + i)));
        }
        const uint64_t qwWant = device.GetReport().qwBytesSent;
        // Waits for the byte total first, as the digest is meaningful once the last frame has
        // arrived. Both totals run from the start of the talk.
        ASSERT_TRUE(zepa_test::WaitUntil([&] { return m_host.DataBytes() >= qwWant; })) << m_host.DataBytes();
        EXPECT_EQ(m_host.DataDigest(), device.GetReport().qwSentDigest);
    }

    /* The application's audio reaches the device with the start reply's encode type in its key. */
    void AudioDown(DevSim::KaloVoiceDevice& device, LONG (*fnSend)(LONG, const Bytes&),
                   const std::vector<size_t>& sizes)
    {
        DevSim::Digest64 digest;
        // Taken before the first send, so frames that arrive early still count towards the number
        // waited for.
        uint64_t qwBefore = device.GetReport().qwAudioFrames;
        for (size_t i = 0; i < sizes.size(); ++i) {
            Bytes block = DevSim::GenerateFrame(23, i, sizes[i]);
            // A send call returns the length it took, so a short or failed send shows up at its
            // own block.
            ASSERT_EQ(fnSend(m_host.Handle(), block), (LONG)block.size()) << "block " << i;
            digest.Update(block);
        }
        ASSERT_TRUE(device.ReadUntil(
            5000, [&](const DevSim::KaloVoiceReport& r) { return r.qwAudioFrames >= qwBefore + sizes.size(); }));
        const DevSim::KaloVoiceReport& r = device.GetReport();
        // The report's digest covers the audio since the device began, while this one covers the
        // blocks of this call. The two can match on the first AudioDown of a device, so a test
        // calls it once.
        EXPECT_EQ(r.qwAudioDigest, digest.Value());
        // 0x0004 is the 4 that Config puts into the start reply. The link frame's 3 here would
        // mean that the reply was ignored.
        for (uint16_t wKey : r.audioKeys) {
            EXPECT_EQ(wKey, 0x0004) << "the encode type of the start reply";
        }
    }

    CSMSLogCollector m_Log;
    TalkHost m_host;
    LONG m_iListen = -1;
    WORD m_wPort = 0;
};

// Returns the library's result as it is: the length sent, or -1 with the reason in the last error.
LONG LegacySend(LONG iHandle, const Bytes& block)
{
    NET_TIRCAST_VOICE_TALK_DATA struData;
    memset(&struData, 0, sizeof(struData));
    struData.pSendBuf = const_cast<BYTE*>(block.data());
    struData.dwDataLen = (DWORD)block.size();
    return NET_TIRCAST_SendVoiceTalkData(iHandle, &struData);
}

// Serves the voice listen and the general listen, which share this send call.
LONG ZepaSend(LONG iHandle, const Bytes& block)
{
    ZEPA_SMS_VOICE_DATA struData;
    memset(&struData, 0, sizeof(struData));
    struData.pData = const_cast<BYTE*>(block.data());
    struData.dwDataLen = (DWORD)block.size();
    return ZEPA_SMS_SendVoiceData(iHandle, &struData);
}

TEST_F(KaloVoiceTalk, LegacyTalkRunsLinkStartAudioBothWaysAndStop)
{
    Listen(TalkHost::Listen::Legacy);
    DevSim::KaloVoiceDevice device(Config());
    Open(device);

    Bytes link = m_host.LinkRecord();
    // The link record is copied with its full size, so this fixes the size of the public structure
    // at 408 bytes.
    ASSERT_EQ(link.size(), 408u);
    const NET_TIRCAST_VOICE_TALK_NEW_LINK* pLink =
        reinterpret_cast<const NET_TIRCAST_VOICE_TALK_NEW_LINK*>(link.data());
    EXPECT_EQ(pLink->dwAudioEncodeType, 3u) << "as the link frame gave it";
    EXPECT_EQ(pLink->iSessionID, (LONG)TALK_NO);
    EXPECT_EQ(pLink->dwChannel, 0u);

    const DevSim::KaloVoiceReport& r = device.GetReport();
    // The '&' of the authorisation text arrives as %26 and its space as %20. Without that, "b c"
    // would read as a parameter of its own.
    EXPECT_EQ(r.talkUrl, "tts://:0/talk?chann=0&cln=19&mode=1&authtype=1&authssn=a%26b%20c")
        << "the authorisation text cannot add parameters";
    std::vector<std::string> lines = Lines(r.mediaInfo);
    ASSERT_EQ(lines.size(), 19u);
    // The third line carries the session handle twice, not the device's talk number.
    EXPECT_EQ(lines[2], "   <session_info ssn_des=\"" + std::to_string(m_host.Handle()) + "\" session_id=\"" +
                            std::to_string(m_host.Handle()) + "\"/>");
    ASSERT_FALSE(r.seqs.empty());
    EXPECT_EQ(r.seqs[0], 1) << "the first frame of a fresh processor";

    AudioUp(device, 12);
    // From a small block up to 4096 bytes, the largest that one send takes. Three blocks give
    // three frames and so three keys.
    AudioDown(device, &LegacySend, {160, 320, 4096});
    EXPECT_EQ(device.GetReport().audioKeys.size(), 3u);

    /* legacy talks run no keep-alive */
    device.ReadUntil(5 * SHORT_CYCLE_MS, nullptr);
    EXPECT_EQ(device.GetReport().qwKeepAlives, 0u);

    ASSERT_TRUE(NET_TIRCAST_StopVoiceTalk(m_host.Handle()));
    ASSERT_TRUE(device.ReadUntil(5000, [](const DevSim::KaloVoiceReport& rr) { return rr.bPeerClosed; }));
    EXPECT_EQ(device.GetReport().qwStopRequests, 1u);
    // The stop request names the talk number from the link frame, so the device can tell which
    // talk ends.
    EXPECT_EQ(device.GetReport().stopTalkSsn, std::to_string(TALK_NO));
    EXPECT_EQ(device.GetReport().qwBadFrames, 0u);
    /* every frame the library sent carried the next sequence number */
    const std::vector<uint16_t>& seqs = device.GetReport().seqs;
    // The cast makes the sum wrap as the 16-bit field does: 0 follows 65535. A gap would mean that
    // two senders count apart or that a frame was lost.
    for (size_t i = 1; i < seqs.size(); ++i) {
        EXPECT_EQ(seqs[i], (uint16_t)(seqs[i - 1] + 1)) << i;
    }
}

TEST_F(KaloVoiceTalk, TheLargestAudioBlockPassesAndOneByteMoreIsRefused)
{
    Listen(TalkHost::Listen::Legacy);
    // Set before the device links, because the link callback copies it into the answer. It then
    // leads the URL's parameters.
    m_host.deviceId = "ABC";
    DevSim::KaloVoiceDevice device(Config());
    Open(device);
    EXPECT_EQ(device.GetReport().talkUrl, "tts://:0/talk?dev=ABC&chann=0&cln=19&mode=1&authtype=1&authssn=a%26b%20c");

    Bytes largest = DevSim::GenerateFrame(5, 0, 4096);
    ASSERT_EQ(LegacySend(m_host.Handle(), largest), 4096);
    Bytes tooLarge(4097, 0x5A);
    // Refused as a parameter error before anything is sent. One byte decides: 4096 passes and 4097
    // does not.
    EXPECT_EQ(LegacySend(m_host.Handle(), tooLarge), -1);
    EXPECT_EQ(NET_TIRCAST_GetLastError(), (DWORD)NET_LUM_PARAM_ERROR);
    ASSERT_TRUE(device.ReadUntil(5000, [](const DevSim::KaloVoiceReport& r) { return r.qwAudioFrames >= 1; }));
    // Once the good block has arrived, three more cycles give a wrongly sent second one time to
    // show up.
    device.ReadUntil(3 * SHORT_CYCLE_MS, nullptr);
    EXPECT_EQ(device.GetReport().qwAudioFrames, 1u) << "nothing of the refused block went out";
    EXPECT_EQ(device.GetReport().qwAudioBytes, 4096u);
}

TEST_F(KaloVoiceTalk, VoiceListenKeepsTheTalkAliveEachCycleAndDeliversTheHeadFirst)
{
    Listen(TalkHost::Listen::Voice);
    DevSim::KaloVoiceDevice device(Config());
    Open(device);
    EXPECT_EQ(device.GetReport().talkUrl, "tts://:0/talk?chann=0&cln=19&mode=1&authtype=1&authssn=a%26b%20c");
    Bytes sessionId = m_host.LinkRecord();
    // The same number as in the legacy record, here as decimal text.
    EXPECT_EQ(std::string(sessionId.begin(), sessionId.end()), std::to_string(TALK_NO));

    AudioUp(device, 6);
    std::vector<Got> got = m_host.Deliveries();
    ASSERT_FALSE(got.empty());
    // The application needs the head to make sense of the audio behind it, so it has to be the
    // first delivery.
    EXPECT_EQ(got[0].byType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
    ASSERT_EQ(got[0].data.size(), 128u);
    EXPECT_EQ(got[0].data[0], 6) << "encode type 3 of the link frame is audio type 6";
    AudioDown(device, &ZepaSend, {160, 2048});

    // Keep-alives may already have come during the audio, so the count starts from here.
    uint64_t qwBefore = device.GetReport().qwKeepAlives;
    auto tStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        device.ReadUntil(5000, [&](const DevSim::KaloVoiceReport& r) { return r.qwKeepAlives >= qwBefore + 4; }));
    auto msTaken =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    // Four keep-alives span at least about three cycles, 300 ms. The limit is half of that, 150
    // ms, which leaves room for one that was already due and still catches four sent at once.
    EXPECT_GE(msTaken, (long)(3 * SHORT_CYCLE_MS / 2)) << "one per cycle, not a burst";
    EXPECT_EQ(device.GetReport().keepAliveTalkSsn, std::to_string(TALK_NO));

    ASSERT_TRUE(ZEPA_SMS_StopVoice(m_host.Handle()));
    ASSERT_TRUE(device.ReadUntil(5000, [](const DevSim::KaloVoiceReport& r) { return r.bPeerClosed; }));
    EXPECT_EQ(device.GetReport().qwStopRequests, 1u);
    EXPECT_EQ(device.GetReport().qwBadFrames, 0u);
}

TEST_F(KaloVoiceTalk, VoiceListenInListenModeRefusesSendingSendsNoKeepAliveAndTimesOut)
{
    // Set before the link, as the callback hands the mode over in its answer.
    m_host.byMode = ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICELISTEN;
    // Six cycles, 600 ms. The checks below watch for five, so they are meant to finish before the
    // talk times out.
    NETTirel::CCoreSMSSession::SetTimeoutLimit(6 * SHORT_CYCLE_MS);
    Listen(TalkHost::Listen::Voice);
    DevSim::KaloVoiceDevice device(Config());
    Open(device);
    EXPECT_EQ(ZepaSend(m_host.Handle(), Bytes(160, 1)), -1);
    // An order error and not a parameter error: the block is valid, but a listening talk may not
    // send.
    EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_ORDER_ERROR);
    device.ReadUntil(5 * SHORT_CYCLE_MS, nullptr);
    EXPECT_EQ(device.GetReport().qwKeepAlives, 0u);
    EXPECT_EQ(device.GetReport().qwAudioFrames, 0u);
    /* a listening talk that hears nothing times out with error 10 */
    ASSERT_TRUE(zepa_test::WaitUntil(
        [&] {
            // Searches all deliveries at each poll, since the timeout need not be the first or the
            // last one.
            for (const Got& g : m_host.Deliveries()) {
                if (g.byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT) {
                    return true;
                }
            }
            return false;
        },
        10000));
    for (const Got& g : m_host.Deliveries()) {
        if (g.byType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT) {
            // The delivery's data is the error code itself, four bytes copied out with memcpy so
            // that alignment does not matter.
            ASSERT_EQ(g.data.size(), 4u);
            DWORD dwError = 0;
            memcpy(&dwError, g.data.data(), 4);
            EXPECT_EQ(dwError, (DWORD)NET_LUM_NETWORK_RECV_TIMEOUT);
        }
    }
}

TEST_F(KaloVoiceTalk, GeneralListenSendsTheStartRequestFirstAndTheProcessorGoesOnFromTwo)
{
    // '=' has to be escaped as well, so k=1 arrives as k%3D1 and the URL still has one authssn.
    m_host.authSsn = "k=1";
    Listen(TalkHost::Listen::General);
    DevSim::KaloVoiceDevice device(Config());
    Open(device);
    const DevSim::KaloVoiceReport& r = device.GetReport();
    EXPECT_EQ(r.talkUrl, "tts://:0/talk?chann=0&cln=19&mode=1&authtype=1&authssn=k%3D1");
    ASSERT_FALSE(r.seqs.empty());
    // Number 1 belongs to the start request. The processor takes over the count from there, and
    // its first audio block further down carries 2; starting again at 1 would repeat a number.
    EXPECT_EQ(r.seqs[0], 1);

    AudioUp(device, 5);
    std::vector<Got> got = m_host.Deliveries();
    // The head and at least one data delivery, even though the device sent nothing but audio after
    // the link.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].byType, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD);
    EXPECT_EQ(got[0].byWayType, ENUM_ZEPA_SMS_WAY_TYPE_VOICE);
    ASSERT_EQ(got[0].data.size(), 128u);
    EXPECT_EQ(got[0].data[0], 6) << "from the encode type behind the colon";

    AudioDown(device, &ZepaSend, {320});
    EXPECT_EQ(device.GetReport().seqs.back(), 2) << "the processor's first own frame";
    device.ReadUntil(5 * SHORT_CYCLE_MS, nullptr);
    // Five cycles without a keep-alive, unlike the voice listen, where one goes out in each cycle.
    EXPECT_EQ(device.GetReport().qwKeepAlives, 0u);

    ASSERT_TRUE(ZEPA_SMS_StopStreaming(m_host.Handle()));
    ASSERT_TRUE(device.ReadUntil(5000, [](const DevSim::KaloVoiceReport& rr) { return rr.bPeerClosed; }));
    EXPECT_EQ(device.GetReport().qwStopRequests, 1u);
    EXPECT_EQ(device.GetReport().stopTalkSsn, "0") << "the link frame never reached the processor";
}

// One start reply that must end the talk, and a piece of the log line that tells which check
// refused it.
struct BadReply {
    const char* szName;
    Bytes body;
    const char* szLog;
};

TEST_F(KaloVoiceTalk, AReplyThatRefusesOrDoesNotParseEndsTheTalkWithoutAStopRequest)
{
    // A valid description, so the rows that use it fail for their reply code or their encoding and
    // not for the media.
    const std::string media = DevSim::BuildTalkMediaInfo(4);
    Bytes good = DevSim::BuildTalkStartRsp(0, media);
    // Ten bytes short, so the reply ends inside a field and the parser has to refuse it.
    Bytes truncated(good.begin(), good.end() - 10);
    // Any code but 0 refuses, negative ones included. The third row leaves the code out, which is
    // a parse failure and not a 0. The last two reach the description: one is empty, the other has
    // no element of the expected name.
    const BadReply rows[] = {
        {"RefusedWithCode3", DevSim::BuildTalkStartRsp(3, media), "JX_TALK_START_RSP rspcode Failed, rspcode[3]"},
        {"RefusedWithMinus1", DevSim::BuildTalkStartRsp(-1, media), "JX_TALK_START_RSP rspcode Failed, rspcode[-1]"},
        {"NoReplyCode", DevSim::BuildTalkStartRsp(0, media, false), "JX_TALK_START_RSP ParseFromArray Failed"},
        {"Truncated", truncated, "JX_TALK_START_RSP ParseFromArray Failed"},
        {"NoDescription", DevSim::BuildTalkStartRsp(0, ""), "JX_TALK_START_RSP mediainfo Failed"},
        {"MisspeltMedia", DevSim::BuildTalkStartRsp(0, DevSim::BuildTalkMediaInfo(4, "meida")),
         "JX_TALK_START_RSP No media"},
    };
    Listen(TalkHost::Listen::Legacy);
    // One listen and one host serve all rows, so messages pile up. Row n waits for n of them,
    // which keeps an earlier row's message from passing for its own.
    size_t dwMessages = 0;
    for (const BadReply& row : rows) {
        SCOPED_TRACE(row.szName);
        DevSim::KaloVoiceConfig config = Config();
        // The device stays silent on the start request, so the broken reply sent below is the
        // first answer the library gets.
        config.bReplyStart = false;
        DevSim::KaloVoiceDevice device(config);
        Open(device);
        ASSERT_TRUE(
            device.Send(DevSim::BuildKaloVoiceFrame(DevSim::kVoiceCommand, 2, DevSim::kTalkStartRsp, row.body)));
        EXPECT_TRUE(zepa_test::WaitUntil([&] { return m_Log.Contains(row.szLog); })) << row.szLog;
        ++dwMessages;
        ASSERT_TRUE(zepa_test::WaitUntil([&] { return m_host.Messages().size() >= dwMessages; }));
        // The newest message belongs to this row, since the count has just reached it.
        LegacyMessage msg = m_host.Messages().back();
        EXPECT_EQ(msg.dwType, (DWORD)NET_TIRCAST_EXCEPTION_VOICETALK);
        EXPECT_EQ(msg.lHandle, m_host.Handle());
        /* the application ends the session it was told of; the refused talk gets no stop request */
        ASSERT_TRUE(NET_TIRCAST_StopVoiceTalk(msg.lHandle));
        ASSERT_TRUE(device.ReadUntil(5000, [](const DevSim::KaloVoiceReport& r) { return r.bPeerClosed; }));
        // A talk that was never accepted has nothing to stop at the device, so the connection just
        // closes.
        EXPECT_EQ(device.GetReport().qwStopRequests, 0u);
        EXPECT_EQ(m_Log.Count(row.szLog), 1u) << "logged once, for this device";
        // Two rows expect the same parse failure text. Without the clearing, the second would find
        // the first one's line, and the count of 1 would fail.
        m_Log.Clear();
    }
}

} // namespace
