/* Helpers of the listener and session tests: a processor-shaped test double put into the processor
 * table, an application that records its new-link and data callbacks, and plain TCP devices. */
#ifndef TESTS_SESSION_TEST_SUPPORT_H
#define TESTS_SESSION_TEST_SUPPORT_H

#include "SMSTestSupport.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSMSServer.h"
#include "CoreSMSSession.h"
#include "CoreSessionManager.h"
#include "LoopbackSockets.h"
#include "PlainDevice.h"
#include "ProcessCounts.h"
#include "Wait.h"
#include "ZEPASMSSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sms_test {

using loopback::FreePort;
using zepa_test::WaitUntil;

using Bytes = std::vector<uint8_t>;

// Builds the eight-byte header and appends the body. Length, sequence and command go out high byte
// first, so a body of 300 bytes gives the length bytes 0x01 0x2C. Only the low 16 bits of the size
// are written, so keep bodies at 65535 bytes or less.
inline Bytes ZepaFrame(uint8_t byFlag, uint16_t wCmd, const Bytes& body, uint16_t wSeq = 0)
{
    Bytes out(8 + body.size());
    const uint8_t abyHead[8] = {0x23,
                                byFlag,
                                (uint8_t)(body.size() >> 8),
                                (uint8_t)body.size(),
                                (uint8_t)(wSeq >> 8),
                                (uint8_t)wSeq,
                                (uint8_t)(wCmd >> 8),
                                (uint8_t)wCmd};
    memcpy(out.data(), abyHead, sizeof(abyHead));
    // An empty vector may answer a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!body.empty()) {
        memcpy(out.data() + 8, body.data(), body.size());
    }
    return out;
}

// The ID goes out without a terminator; the header's length alone tells where it ends.
inline Bytes ZepaSessionId(const std::string& strID, uint8_t byFlag = 0x01)
{
    return ZepaFrame(byFlag, 1, Bytes(strID.begin(), strID.end()));
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& b : parts) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

/* ---- the processor double ----
 * Reads '#' frames: command 4 hands its body to the application as data, command 6 ends the stream
 * (the session reports the end), any other start byte is bad data. SendStreamData answers through the
 * session's raw send. */
struct DoubleStats {
    // Atomic, so that a test can read a counter while library threads are still raising it.
    std::atomic<int> iMade{0};
    std::atomic<int> iDeleted{0};
    std::atomic<int> iStopped{0};
    // Sum of the body lengths of command 4 frames, headers not counted.
    std::atomic<uint64_t> qwBytes{0};
    std::atomic<int> iVoiceSent{0};
    // Clears the counters one by one, not as one step, so call it while no double is at work;
    // SetUp does so before it starts the library.
    void Reset()
    {
        iMade = 0;
        iDeleted = 0;
        iStopped = 0;
        qwBytes = 0;
        iVoiceSent = 0;
    }
};

// A static inside an inline function is one object for the whole program, so the doubles and the
// tests in different source files count in the same place.
inline DoubleStats& Stats()
{
    static DoubleStats s_struStats;
    return s_struStats;
}

class CProcessorDouble : public NETTirel::CCoreSMSProcessor {
public:
    explicit CProcessorDouble(INTER_SMS_SESSION_PARAM* pParam) : CCoreSMSProcessor(pParam) { ++Stats().iMade; }
    ~CProcessorDouble() override { ++Stats().iDeleted; }

    BOOL Stop(BOOL bServerRunning) override
    {
        ++Stats().iStopped;
        return CCoreSMSProcessor::Stop(bServerRunning);
    }
    // Collects the pieces in m_buf and handles a frame once it is whole, so the stream may be cut
    // anywhere. An incomplete frame is no error: the answer is TRUE and the rest is awaited. After
    // a stop, input is dropped with TRUE, so late bytes do not count as bad data.
    BOOL ProcessStream(BYTE* pData, DWORD dwDataLen) override
    {
        if (IsStopping()) {
            return TRUE;
        }
        m_buf.insert(m_buf.end(), pData, pData + dwDataLen);
        while (m_buf.size() >= 8) {
            // The bad byte stays at the front of the buffer, so later calls fail on it too until
            // the processor is stopping.
            if (m_buf[0] != 0x23) {
                return FALSE;
            }
            size_t uLen = ((size_t)m_buf[2] << 8) | m_buf[3];
            uint16_t wCmd = (uint16_t)((m_buf[6] << 8) | m_buf[7]);
            if (m_buf.size() < 8 + uLen) {
                break;
            }
            if (wCmd == 4) {
                // Counted before the callback, so whoever is woken by the data callback already
                // finds these bytes in the total.
                Stats().qwBytes += uLen;
                // The pointer leads into m_buf and holds only during the call, since the frame is
                // erased right after it.
                StreamDataCallBack(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA, 0, m_buf.data() + 8, (DWORD)uLen);
            } else if (wCmd == 6) {
                AsyncDestroyOrCallback(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END);
            }
            // Frames of other commands, such as a session ID's 1, are taken out here without any
            // effect.
            m_buf.erase(m_buf.begin(), m_buf.begin() + 8 + (long)uLen);
        }
        return TRUE;
    }
    BOOL ProcessKDWStream(BYTE*, DWORD) override { return FALSE; }
    // Wraps the bytes in a zeroed record and hands it to the application's callback on the calling
    // thread. The answer is the callback's own, or 0 when none is set.
    int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen) override
    {
        ZEPA_SMS_STREAM_DATA_CB fnDataCB = reinterpret_cast<ZEPA_SMS_STREAM_DATA_CB>(m_pSessionParam->fnDataCB);
        if (fnDataCB == nullptr) {
            return 0;
        }
        ZEPA_SMS_MULTI_STREAM_DATA struData;
        memset(&struData, 0, sizeof(struData));
        struData.byDataType = byCallbackType;
        struData.byWayType = m_pSessionParam->byWayType;
        struData.bySubType = bySubType;
        struData.dwDataLen = dwDataLen;
        struData.pData = pData;
        return fnDataCB(m_pSessionParam->iHandle, &struData, m_pSessionParam->pDataUser);
    }
    // The argument must point to a ZEPA_SMS_VOICE_DATA and pSession to a CCoreSMSSession, as both
    // casts are unchecked. The audio goes out as it is, with no frame header added here.
    int SendStreamData(void* pVoiceData) override
    {
        ZEPA_SMS_VOICE_DATA* pVoice = static_cast<ZEPA_SMS_VOICE_DATA*>(pVoiceData);
        int iRet = static_cast<NETTirel::CCoreSMSSession*>(m_pSessionParam->pSession)
                       ->SendData2(pVoice->pData, pVoice->dwDataLen);
        if (iRet > 0) {
            ++Stats().iVoiceSent;
        }
        return iRet > 0 ? 1 : 0;
    }

private:
    Bytes m_buf;
};

/* Puts the double into the processor table for ZEPA ways 1 to 3 for its scope. */
class CProcessorTable {
public:
    // Keeps what each exchange answers, so that the destructor can put it back. Objects of this
    // class must therefore end in the reverse order of their making.
    CProcessorTable()
    {
        for (BYTE byWay = 1; byWay <= 3; ++byWay) {
            m_afnOld[byWay] = NETTirel::CZEPASMSSession::SetProcessorFactory(
                INTER_SMS_PROTOCOL_ZEPA, byWay, &NETTirel::NewSMSProcessor<CProcessorDouble>);
        }
    }
    ~CProcessorTable()
    {
        for (BYTE byWay = 1; byWay <= 3; ++byWay) {
            NETTirel::CZEPASMSSession::SetProcessorFactory(INTER_SMS_PROTOCOL_ZEPA, byWay, m_afnOld[byWay]);
        }
    }

private:
    // Indexed by the way itself, hence four entries for ways 1 to 3.
    SMS_PROCESSOR_FACTORY m_afnOld[4] = {};
};

/* ---- the application ---- */
struct NewLinkCall {
    LONG iHandle;
    std::string strSessionID;
    BYTE byEncryptWay;
    std::string strIP;
    WORD wPort;
    // The way found in the record before OnNewLink overwrites it.
    BYTE byPresetWay;
};

struct DataCall {
    LONG iHandle;
    BYTE byDataType;
    BYTE byWayType;
    DWORD dwDataLen;
    DWORD dwValue; /* the error code of an exception record */
};

/* What the application does with a new link. */
enum class Answer { Accept, Refuse, AcceptBadWay, StopInCallback };

// Keeps every callback in two lists under one mutex, on which the Wait methods sleep. The public
// settings are read without that mutex, so set them before a device connects. The object must
// outlive the listener that was given it as user pointer.
class CApplication {
public:
    Answer answer = Answer::Accept;
    BYTE byWayType = ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING;
    /* Stops the session from its data callback when an end or exception arrives. */
    bool bStopOnReport = false;
    /* Stops this listener from the first data callback. */
    LONG iStopListenOnData = -1;
    /* Called on the delivering thread with every report (end, exception, time-out). */
    std::function<void(const DataCall&)> fnOnReport;

    static BOOL OnNewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
    {
        CApplication* pApp = static_cast<CApplication*>(pUser);
        ZEPA_SMS_MULTI_NEW_LINK_IN* pMultiIn = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
        // The session ID may fill its array without a terminator, so its length is bounded by
        // strnlen.
        NewLinkCall call{iHandle,
                         std::string(pOut->szSessionID, strnlen(pOut->szSessionID, sizeof(pOut->szSessionID))),
                         pOut->byEncryptWay,
                         pOut->szIP,
                         pOut->wPort,
                         pMultiIn->byWayType};
        // Recorded before the answer is chosen, so refused links count as well. A waiting test may
        // thus wake while this callback is still running.
        pApp->Push(call);
        switch (pApp->answer) {
        case Answer::Refuse:
            return FALSE;
        case Answer::StopInCallback:
            pApp->m_iStopResult = ZEPA_SMS_StopStreaming(iHandle);
            break;
        default:
            break;
        }
        pMultiIn->fnDataCB = &CApplication::OnData;
        pMultiIn->pUser = pApp;
        // Way 0 lies outside the ways 1 to 3 for which CProcessorTable sets a factory.
        pMultiIn->byWayType = pApp->answer == Answer::AcceptBadWay ? 0 : pApp->byWayType;
        return TRUE;
    }

    static int OnData(LONG iHandle, void* pStreamData, void* pUser)
    {
        CApplication* pApp = static_cast<CApplication*>(pUser);
        const ZEPA_SMS_MULTI_STREAM_DATA* pData = static_cast<const ZEPA_SMS_MULTI_STREAM_DATA*>(pStreamData);
        DataCall call{iHandle, pData->byDataType, pData->byWayType, pData->dwDataLen, 0};
        // Relies on the report types being numbered from EXCEPTION upwards. A report without a
        // four-byte body keeps the value 0.
        if (pData->byDataType >= ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION && pData->dwDataLen == 4) {
            memcpy(&call.dwValue, pData->pData, 4);
        }
        LONG iStopListen = pApp->iStopListenOnData;
        if (iStopListen >= 0 && pData->byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
            // Cleared before the call, so that later data does not stop the listener again.
            pApp->iStopListenOnData = -1;
            pApp->m_iStopResult = ZEPA_SMS_StopListen(iStopListen);
        }
        if (pData->byDataType >= ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION) {
            if (pApp->fnOnReport) {
                pApp->fnOnReport(call);
            }
            if (pApp->bStopOnReport) {
                ZEPA_SMS_StopStreaming(iHandle);
            }
        }
        // Recorded last: once WaitData sees a report, the hook and the stop made from this
        // callback are done.
        pApp->Push(call);
        return 1;
    }

    /* Waits until n new-link calls came. */
    bool WaitNewLinks(size_t n, int iMs = 3000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_vecNewLinks.size() >= n; });
    }
    /* Waits until a data call of the type came; answers it. */
    bool WaitData(BYTE byType, DataCall* pCall = nullptr, int iMs = 3000)
    {
        // Records are not taken out by waiting, so a type that came earlier satisfies the wait at
        // once, and the first record of that type is the one answered.
        std::unique_lock<std::mutex> lock(m_mtx);
        bool bFound =
            m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return FindLocked(byType) != nullptr; });
        if (bFound && pCall != nullptr) {
            *pCall = *FindLocked(byType);
        }
        return bFound;
    }
    size_t CountData(BYTE byType)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        size_t n = 0;
        for (const DataCall& c : m_vecData) {
            n += c.byDataType == byType ? 1 : 0;
        }
        return n;
    }
    std::vector<NewLinkCall> NewLinks()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecNewLinks;
    }
    // Stays -1 until a stop was made from a callback, which keeps "not tried" apart from a FALSE
    // answer.
    BOOL StopResult() const { return m_iStopResult.load(); }

private:
    void Push(const NewLinkCall& call)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecNewLinks.push_back(call);
        m_cv.notify_all();
    }
    void Push(const DataCall& call)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecData.push_back(call);
        m_cv.notify_all();
    }
    // Call with m_mtx held; the pointer is good only until the lock is released, as a later push
    // may move the records.
    const DataCall* FindLocked(BYTE byType) const
    {
        for (const DataCall& c : m_vecData) {
            if (c.byDataType == byType) {
                return &c;
            }
        }
        return nullptr;
    }

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<NewLinkCall> m_vecNewLinks;
    std::vector<DataCall> m_vecData;
    std::atomic<BOOL> m_iStopResult{-1};
};

/* A listen record on 127.0.0.1 and a free port. */
inline ZEPA_SMS_LISTEN_PARAM ListenRecord(WORD wPort, void* pUser, const char* szIP = "127.0.0.1")
{
    ZEPA_SMS_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    strncpy(struParam.szIP, szIP, sizeof(struParam.szIP) - 1);
    struParam.wPort = wPort;
    // OnNewLink casts the user pointer to CApplication, so pUser must be one.
    struParam.fnNewLinkCB = &CApplication::OnNewLink;
    struParam.pUser = pUser;
    return struParam;
}

/* A plain TCP device on 127.0.0.1. */
using CDevice = CPlainDevice;

inline DWORD SessionCount()
{
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    return pManager != nullptr ? pManager->GetCurrNum() : 0;
}

/* A started library with the processor double, short time-outs and a log collector. */
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old limits are saved before the first assertion, because TearDown also runs after a
        // failed SetUp and restores them.
        Stats().Reset();
        m_dwOldTimeout = NETTirel::CCoreSMSSession::GetTimeoutLimit();
        m_dwOldCycle = NETTirel::CCoreSessionManager::GetTimerCycle();
        NETTirel::CCoreSMSSession::SetTimeoutLimit(300);
        NETTirel::CCoreSessionManager::SetTimerCycle(1000);
        ASSERT_TRUE(ZEPA_SMS_Init());
        ASSERT_TRUE(m_Log.Attach());
    }
    void TearDown() override
    {
        // The library ends before the limits go back, and m_Table, a member, is destroyed later
        // still, so the double stays in the table for the library's whole run.
        EXPECT_TRUE(ZEPA_SMS_Fini());
        NETTirel::CCoreSMSSession::SetTimeoutLimit(m_dwOldTimeout);
        NETTirel::CCoreSessionManager::SetTimerCycle(m_dwOldCycle);
    }
    LONG Listen(CApplication& app, WORD* pwPort)
    {
        *pwPort = FreePort();
        ZEPA_SMS_LISTEN_PARAM struParam = ListenRecord(*pwPort, &app);
        return ZEPA_SMS_StartListen(&struParam);
    }
    /* A general listener and one device that sent its first packet and got its new link. */
    bool ListenWithDevice(CApplication& app, const Bytes& firstPacket, LONG* piListen,
                          std::unique_ptr<CDevice>* ppDevice)
    {
        WORD wPort = 0;
        *piListen = Listen(app, &wPort);
        if (*piListen < 0) {
            return false;
        }
        ppDevice->reset(new CDevice(wPort));
        // WaitNewLinks counts from the application's construction, so pass one that has had no
        // link yet.
        return (*ppDevice)->Send(firstPacket) && app.WaitNewLinks(1);
    }

    CSMSLogCollector m_Log;
    CProcessorTable m_Table;
    DWORD m_dwOldTimeout = 0;
    DWORD m_dwOldCycle = 0;
};

} // namespace sms_test

#endif
