/* Helpers of the processor tests: a session that keeps what its processor sends and reports instead
 * of owning a link, an application that keeps every new-link and data callback, the processor of a
 * kind over that session, and byte builders for '#' frames and RTP pieces. */
#ifndef TESTS_PROCESSOR_TEST_SUPPORT_H
#define TESTS_PROCESSOR_TEST_SUPPORT_H

#include "SMSTestSupport.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSMSSession.h"
#include "DevSim.h"
#include "ZEPASMSLiveStreamingProcessor.h"
#include "ZEPASMSRecordProcessor.h"
#include "ZEPASMSVoiceProcessor.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace proc_test {

using Bytes = std::vector<uint8_t>;

/* ---- what the application saw ---- */
struct DataCall {
    BYTE byDataType = 0;
    BYTE byMode = 0;
    BYTE byWayType = 0; /* general listeners only */
    BYTE bySubType = 0;
    BYTE byStreamPacketType = 0;
    BYTE byCbStreamFormat = 0;
    Bytes data;
};

struct NewLinkCall {
    LONG iHandle = -1;
    Bytes sessionId; /* the 128 bytes of szSessionID as given */
    BYTE byEncryptWay = 0;
    std::string strIP;
    WORD wPort = 0;
    Bytes inRecord; /* the in-record as the library preset it */
};

/* The record kind of a data callback. */
enum class Records { Stream, Voice, Multi };

/* The application: answers new links as told and keeps every callback. */
class CApp {
public:
    /* the answer to the next new link */
    BOOL bAccept = TRUE;
    bool bGiveDataCB = true;
    BYTE byMode = 0;
    BYTE byCbStreamFormat = 0;
    BYTE byWayType = ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING; /* general listeners */
    Bytes privateKey;                                       /* written into the library's buffer or pointed at */
    DWORD dwKeyLenAnswer = 0;                               /* 0: the key's size */
    int iDataAnswer = 1;
    Records records = Records::Stream;

    std::vector<NewLinkCall> newLinks;
    std::vector<DataCall> data;

    static BOOL OnNewLink(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser)
    {
        CApp* pApp = static_cast<CApp*>(pUser);
        NewLinkCall call;
        call.iHandle = iHandle;
        call.sessionId.assign(reinterpret_cast<BYTE*>(pOut->szSessionID),
                              reinterpret_cast<BYTE*>(pOut->szSessionID) + 128);
        call.byEncryptWay = pOut->byEncryptWay;
        call.strIP = std::string(pOut->szIP, strnlen(pOut->szIP, sizeof(pOut->szIP)));
        call.wPort = pOut->wPort;
        size_t uInLen = pApp->records == Records::Voice ? 288 : 280;
        call.inRecord.assign(static_cast<BYTE*>(pIn), static_cast<BYTE*>(pIn) + uInLen);
        pApp->newLinks.push_back(call);
        DWORD dwKeyLen = pApp->dwKeyLenAnswer != 0 ? pApp->dwKeyLenAnswer : (DWORD)pApp->privateKey.size();
        if (pApp->records == Records::Multi) {
            ZEPA_SMS_MULTI_NEW_LINK_IN* pMulti = static_cast<ZEPA_SMS_MULTI_NEW_LINK_IN*>(pIn);
            pMulti->fnDataCB = pApp->bGiveDataCB ? &CApp::OnData : nullptr;
            pMulti->pUser = pApp;
            pMulti->byWayType = pApp->byWayType;
            pMulti->byMode = pApp->byMode;
            pMulti->byCbStreamFormat = pApp->byCbStreamFormat;
            pMulti->pPrivateKey = pApp->privateKey.empty() ? nullptr : pApp->privateKey.data();
            pMulti->dwPrivateKeyLen = dwKeyLen;
        } else {
            ZEPA_SMS_NEW_LINK_IN* pSingle = static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn);
            pSingle->fnDataCB = pApp->bGiveDataCB ? &CApp::OnData : nullptr;
            pSingle->pUser = pApp;
            pSingle->byMode = pApp->byMode;
            pSingle->byCbStreamFormat = pApp->byCbStreamFormat;
            if (!pApp->privateKey.empty() && pSingle->pPrivateKey != nullptr) {
                memcpy(pSingle->pPrivateKey, pApp->privateKey.data(), std::min<size_t>(pApp->privateKey.size(), 512));
            }
            pSingle->dwPrivateKeyLen = dwKeyLen;
        }
        return pApp->bAccept;
    }

    static int OnData(LONG /*iHandle*/, void* pRecord, void* pUser)
    {
        CApp* pApp = static_cast<CApp*>(pUser);
        DataCall call;
        const BYTE* pRaw = static_cast<const BYTE*>(pRecord);
        switch (pApp->records) {
        case Records::Stream: {
            const ZEPA_SMS_STREAM_DATA* p = static_cast<const ZEPA_SMS_STREAM_DATA*>(pRecord);
            call.byDataType = p->byDataType;
            call.byMode = p->byMode;
            call.bySubType = p->bySubType;
            call.byStreamPacketType = p->byStreamPacketType;
            call.byCbStreamFormat = p->byCbStreamFormat;
            call.data.assign(p->pData, p->pData + p->dwDataLen);
            break;
        }
        case Records::Voice: {
            const ZEPA_SMS_VOICE_STREAM_DATA* p = static_cast<const ZEPA_SMS_VOICE_STREAM_DATA*>(pRecord);
            call.byDataType = p->byDataType;
            call.byMode = p->byMode;
            call.bySubType = p->bySubType;
            call.data.assign(p->pData, p->pData + p->dwDataLen);
            /* the voice record keeps bytes 3 to 7 and everything behind the length zero */
            for (int i = 3; i < 8; ++i) {
                EXPECT_EQ(pRaw[i], 0) << "voice record byte " << i;
            }
            break;
        }
        case Records::Multi: {
            const ZEPA_SMS_MULTI_STREAM_DATA* p = static_cast<const ZEPA_SMS_MULTI_STREAM_DATA*>(pRecord);
            call.byDataType = p->byDataType;
            call.byWayType = p->byWayType;
            call.byMode = p->byMode;
            call.bySubType = p->bySubType;
            call.byStreamPacketType = p->byStreamPacketType;
            call.byCbStreamFormat = p->byCbStreamFormat;
            call.data.assign(p->pData, p->pData + p->dwDataLen);
            break;
        }
        }
        pApp->data.push_back(call);
        return pApp->iDataAnswer;
    }

    std::vector<DataCall> OfType(BYTE byType) const
    {
        std::vector<DataCall> out;
        for (const DataCall& c : data) {
            if (c.byDataType == byType) {
                out.push_back(c);
            }
        }
        return out;
    }
    /* every DATA delivery joined */
    Bytes JoinedData() const
    {
        Bytes out;
        for (const DataCall& c : data) {
            if (c.byDataType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
                out.insert(out.end(), c.data.begin(), c.data.end());
            }
        }
        return out;
    }
};

/* ---- a session without a link ---- */
class CRecordingSession : public NETTirel::CCoreSMSSession {
public:
    std::vector<Bytes> sent;
    std::vector<BYTE> reports;
    bool bSendFails = false;

    int SendData2(BYTE* pData, DWORD dwDataLen) override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (bSendFails) {
            return -1;
        }
        sent.emplace_back(pData, pData + dwDataLen);
        return (int)dwDataLen;
    }
    void AsyncDestroyOrCallback(BYTE byCallbackType) override { reports.push_back(byCallbackType); }

private:
    std::mutex m_mtx;
};

/* Which processor and listener a test stands on. */
enum class Kind { Live, Record, Voice };

/* The kind as a word of a test name. */
inline const char* KindName(Kind kind)
{
    return kind == Kind::Live ? "Live" : kind == Kind::Record ? "Record" : "Voice";
}

/* A processor of the kind over a recording session, as a session of a single-kind listener makes
 * it. With bMulti the session is a general listener's: its processor comes with MakeProcessor, after
 * the negotiation. */
class CProcessorRig {
public:
    CProcessorRig(Kind kind, bool bMulti = false) : m_kind(kind)
    {
        m_pSession = new (-1) CRecordingSession();
        INTER_SMS_SESSION_PARAM* p = m_pSession->GetSessionParam();
        p->pSession = m_pSession;
        p->iHandle = 5;
        p->bMulti = bMulti ? TRUE : FALSE;
        p->fnNewLinkCB = reinterpret_cast<void*>(&CApp::OnNewLink);
        p->pUser = &app;
        p->hSocket = -1;
        p->iServerHandle = -1;
        p->byProtocolType = INTER_SMS_PROTOCOL_ZEPA;
        p->byWayType = kind == Kind::Live     ? ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING
                       : kind == Kind::Record ? ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING
                                              : ENUM_ZEPA_SMS_WAY_TYPE_VOICE;
        p->pSessionKey = m_bySessionKey;
        p->dwSessionKeyLen = sizeof(m_bySessionKey);
        p->dwTimeoutLimit = 30000;
        p->bCheckTimeout = TRUE;
        app.records = bMulti ? Records::Multi : kind == Kind::Voice ? Records::Voice : Records::Stream;
        if (!bMulti) {
            MakeProcessor();
        }
    }
    ~CProcessorRig()
    {
        m_pProcessor.reset();
        delete m_pSession;
    }
    CProcessorRig(const CProcessorRig&) = delete;
    CProcessorRig& operator=(const CProcessorRig&) = delete;

    /* The processor over the record as it stands. */
    void MakeProcessor()
    {
        m_pProcessor.reset();
        INTER_SMS_SESSION_PARAM* p = m_pSession->GetSessionParam();
        switch (m_kind) {
        case Kind::Live:
            m_pProcessor.reset(new NETTirel::CZEPASMSLiveStreamingProcessor(p));
            break;
        case Kind::Record:
            m_pProcessor.reset(new NETTirel::CZEPASMSRecordProcessor(p));
            break;
        case Kind::Voice:
            m_pProcessor.reset(new NETTirel::CZEPASMSVoiceProcessor(p));
            break;
        }
    }

    BOOL Feed(const Bytes& block)
    {
        return m_pProcessor->ProcessStream(const_cast<BYTE*>(block.data()), (DWORD)block.size());
    }
    /* The blocks one after another; false at the first refused one. */
    bool FeedAll(const std::vector<Bytes>& blocks)
    {
        for (const Bytes& b : blocks) {
            if (!Feed(b)) {
                return false;
            }
        }
        return true;
    }
    NETTirel::CCoreSMSProcessor* Processor() { return m_pProcessor.get(); }
    INTER_SMS_SESSION_PARAM* Param() { return m_pSession->GetSessionParam(); }
    CRecordingSession* Session() { return m_pSession; }

    CApp app;

private:
    Kind m_kind;
    CRecordingSession* m_pSession = nullptr;
    std::unique_ptr<NETTirel::CCoreSMSProcessor> m_pProcessor;
    BYTE m_bySessionKey[64] = {};
};

/* ---- bytes ---- */
inline Bytes Frame(uint16_t wCmd, const Bytes& body, uint8_t byChannel = 0x01, uint16_t wSeq = 0)
{
    return DevSim::BuildFrame(byChannel, wSeq, wCmd, body);
}
inline Bytes Header(uint16_t wCmd, uint16_t wLength, uint8_t byChannel = 0x01)
{
    return DevSim::BuildHeader(byChannel, wLength, 0, wCmd);
}
inline Bytes SessionId(const std::string& id, uint8_t byChannel = 0x01)
{
    return DevSim::BuildSessionIdPacket(id, byChannel);
}
inline Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& b : parts) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}
/* Command 4 with a packet header in front of the payload (live and voice). */
inline Bytes LiveData(const Bytes& payload, uint8_t byChannel = 0x01)
{
    static const uint8_t s_byPacketHeader[4] = {0, 0, 0, 0};
    return DevSim::BuildStreamDataPacket(s_byPacketHeader, payload.data(), payload.size(), byChannel);
}
inline Bytes RecordData(const Bytes& payload, uint8_t byChannel = 0x01)
{
    return DevSim::BuildStreamDataPacket(nullptr, payload.data(), payload.size(), byChannel);
}
inline Bytes RtpPiece(const Bytes& payload, bool bMarker, uint8_t byPayloadType = 107, uint16_t wSeq = 0)
{
    DevSim::RtpHeader h;
    h.bMarker = bMarker;
    h.byPayloadType = byPayloadType;
    h.wSeq = wSeq;
    return DevSim::BuildRtpPiece(h, payload.data(), payload.size());
}
inline Bytes Pattern(size_t n, uint8_t bySeed = 1)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = (uint8_t)(bySeed + i * 7 + (i >> 8));
    }
    return out;
}

/* A started library for the test's body. */
class ProcessorTest : public SMSStartedTest {};

} // namespace proc_test

#endif
