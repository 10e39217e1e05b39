/* The stream-format library's handles: a table of converters, each fed under its own lock so that its
 * stop waits for an input in work and no output follows it. */
#include "Remuxor.h"

#include "RemuxCore.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace {

// States only move forward: a stopped converter can't be started again, and one may be stopped
// without ever having started.
enum ENUM_STATE { STATE_CREATED = 0, STATE_STARTED, STATE_STOPPED };

// One conversion between the two stream formats. Input feeds the reader of the source format; each
// unit it gathers goes straight to the writer of the other format, whose blocks leave through Emit
// on the feeding thread. The reader callbacks capture this, so the object must stay at one
// address.
class CConverter {
public:
    CConverter(const uint8_t* pHead, uint32_t dwTarget, uint32_t dwSsrcBase)
        : m_ps([this](const remux::EsUnit& u) { m_rtpOut.Write(u, Emitter()); }),
          m_rtp([this](const remux::EsUnit& u) { m_psOut.Write(u, Emitter()); }), m_rtpOut(dwSsrcBase)
    {
        memcpy(m_abyHead, pHead, REMUX_MEDIA_HEAD_LEN);
        // The format code is stored low byte first: bytes 0x02 0x01 read as 0x0102.
        m_dwSource =
            (uint32_t)pHead[REMUX_MEDIA_HEAD_FORMAT_OFFSET] | (uint32_t)pHead[REMUX_MEDIA_HEAD_FORMAT_OFFSET + 1] << 8;
        m_dwTarget = dwTarget;
        bool bKnown = (m_dwSource == REMUX_SYSFORMAT_PS || m_dwSource == REMUX_SYSFORMAT_RTP) &&
                      (m_dwTarget == REMUX_SYSFORMAT_PS || m_dwTarget == REMUX_SYSFORMAT_RTP);
        // An unknown format on either side, or equal formats, means no conversion: the input and
        // the head then go out unchanged.
        m_bPassthrough = !bKnown || m_dwSource == m_dwTarget;
        if (!m_bPassthrough) {
            m_abyHead[REMUX_MEDIA_HEAD_FORMAT_OFFSET] = (uint8_t)m_dwTarget;
            m_abyHead[REMUX_MEDIA_HEAD_FORMAT_OFFSET + 1] = (uint8_t)(m_dwTarget >> 8);
        }
    }

    int Start(const char* szFileName)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mtx);
        if (m_state != STATE_CREATED) {
            return REMUX_ERR_STATE;
        }
        // This refusal leaves the state at created, so Start can be called again with a null name.
        if (szFileName != nullptr) {
            return REMUX_ERR_UNSUPPORTED;
        }
        m_state = STATE_STARTED;
        // The passthrough code is no failure: the converter is started and accepts input.
        return m_bPassthrough ? REMUX_ERR_PASSTHROUGH : REMUX_OK;
    }

    int Register(REMUX_OUTPUT_CB fnOutput, uint32_t dwUser)
    {
        // Taking the lock keeps the routine and its user value a matching pair for Emit, even when
        // they are replaced after the start.
        std::lock_guard<std::recursive_mutex> lock(m_mtx);
        if (m_state == STATE_STOPPED) {
            return REMUX_ERR_STATE;
        }
        m_fnOutput = fnOutput;
        m_dwUser = dwUser;
        return REMUX_OK;
    }

    int Input(const uint8_t* pData, uint32_t dwLen)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mtx);
        if (m_state != STATE_STARTED) {
            return REMUX_ERR_STATE;
        }
        if (!m_bHeadSent) {
            // Set before the call, so that an Input made from inside the output routine doesn't
            // send the head a second time.
            m_bHeadSent = true;
            Emit(REMUX_OUTPUT_TYPE_HEAD, m_abyHead, REMUX_MEDIA_HEAD_LEN);
        }
        if (m_bPassthrough) {
            Emit(REMUX_OUTPUT_TYPE_PASSTHROUGH, pData, dwLen);
            return REMUX_OK;
        }
        bool bClean = m_dwSource == REMUX_SYSFORMAT_PS ? m_ps.Feed(pData, dwLen) : m_rtp.Feed(pData, dwLen);
        // A data error leaves the converter started, and later input is still accepted.
        return bClean ? REMUX_OK : REMUX_ERR_DATA;
    }

    int Stop()
    {
        // Another thread waits here until a running Input has returned; the output routine itself
        // passes, as its thread already holds the lock.
        std::lock_guard<std::recursive_mutex> lock(m_mtx);
        m_state = STATE_STOPPED;
        return REMUX_OK;
    }

private:
    remux::BlockSink Emitter()
    {
        // Each block goes through Emit on its own, so the state is checked again between two
        // blocks of one unit.
        return [this](const uint8_t* p, size_t n) { Emit(REMUX_OUTPUT_TYPE_DATA, p, n); };
    }

    /* Only while started: a stop from inside the routine silences the rest of the block. */
    void Emit(uint32_t dwType, const uint8_t* p, size_t n)
    {
        if (m_state != STATE_STARTED || m_fnOutput == nullptr) {
            return;
        }
        // The record lives on the stack and points at the block, so the routine must copy whatever
        // it wants to keep.
        REMUX_OUTPUT_DATA struOut;
        struOut.pData = const_cast<uint8_t*>(p);
        struOut.dwDataLen = (uint32_t)n;
        struOut.dwDataType = dwType;
        m_fnOutput(&struOut, m_dwUser);
    }

    // Recursive because the output routine runs with it held and may call Stop, Register or Input
    // on the same converter.
    std::recursive_mutex m_mtx;
    ENUM_STATE m_state = STATE_CREATED;
    uint8_t m_abyHead[REMUX_MEDIA_HEAD_LEN];
    uint32_t m_dwSource = 0;
    uint32_t m_dwTarget = 0;
    bool m_bPassthrough = true;
    bool m_bHeadSent = false;
    REMUX_OUTPUT_CB m_fnOutput = nullptr;
    uint32_t m_dwUser = 0;
    remux::CPsDemuxer m_ps;
    remux::CRtpDepacketizer m_rtp;
    remux::CPsMuxer m_psOut;
    remux::CRtpPacketizer m_rtpOut;
};

/* The handle table; a converter taken from it stays alive while an input holds it, even when its
 * handle is released from inside the output routine. */
struct HandleTable {
    std::shared_mutex mtx; /* shared for the lookup of every input */
    std::map<uint64_t, std::shared_ptr<CConverter>> map;
    // Handles count up from 1 and are not reused, so a released handle finds nothing instead of a
    // newer converter.
    uint64_t qwNext = 1;
};

HandleTable& Table()
{
    static HandleTable* s_pTable = new HandleTable; /* outlives every static user */
    return *s_pTable;
}

std::atomic<uint64_t> g_qwCreated{0};
std::atomic<uint64_t> g_qwReleased{0};

// Returns an owning pointer and drops the table lock, so a long input on one converter doesn't
// hold up calls on others.
std::shared_ptr<CConverter> Find(uint64_t hHandle)
{
    HandleTable& t = Table();
    std::shared_lock<std::shared_mutex> lock(t.mtx);
    auto it = t.map.find(hHandle);
    return it != t.map.end() ? it->second : nullptr;
}

} // namespace

extern "C" {

int REMUX_Create(uint64_t* phHandle, const REMUX_CREATE_PARAM* pParam)
{
    if (phHandle == nullptr || pParam == nullptr || pParam->pHead == nullptr ||
        pParam->dwHeadLen < REMUX_MEDIA_HEAD_LEN) {
        return REMUX_ERR_PARAM;
    }
    HandleTable& t = Table();
    std::lock_guard<std::shared_mutex> lock(t.mtx);
    uint64_t qwHandle = t.qwNext++;
    std::shared_ptr<CConverter> pConv;
    try {
        // The shift spaces the bases two apart, handle 3 giving 6 and handle 4 giving 8, because
        // the packetizer adds the unit kind to its base.
        pConv = std::make_shared<CConverter>(pParam->pHead, pParam->dwTargetType, (uint32_t)(qwHandle << 1));
        t.map[qwHandle] = pConv;
    } catch (const std::bad_alloc&) {
        return REMUX_ERR_MEMORY;
    }
    *phHandle = qwHandle;
    // Counted while the table lock is still held, so no release of this handle can be counted
    // first.
    ++g_qwCreated;
    return REMUX_OK;
}

int REMUX_Start(uint64_t hHandle, void* pReserved, const char* szFileName)
{
    std::shared_ptr<CConverter> pConv = Find(hHandle);
    if (pConv == nullptr) {
        return REMUX_ERR_HANDLE;
    }
    return pReserved != nullptr ? REMUX_ERR_PARAM : pConv->Start(szFileName);
}

int REMUX_RegisterOutputDataCallBack(uint64_t hHandle, REMUX_OUTPUT_CB fnOutput, uint32_t dwUser)
{
    std::shared_ptr<CConverter> pConv = Find(hHandle);
    if (pConv == nullptr) {
        return REMUX_ERR_HANDLE;
    }
    return fnOutput == nullptr ? REMUX_ERR_PARAM : pConv->Register(fnOutput, dwUser);
}

int REMUX_InputData(uint64_t hHandle, int iFlag, const unsigned char* pData, uint32_t dwLen)
{
    (void)iFlag;
    std::shared_ptr<CConverter> pConv = Find(hHandle);
    if (pConv == nullptr) {
        return REMUX_ERR_HANDLE;
    }
    if (pData == nullptr || dwLen == 0) {
        return REMUX_ERR_PARAM;
    }
    // The readers and writers may allocate while converting; the exception becomes a result code
    // here because C callers can't catch it.
    try {
        return pConv->Input(pData, dwLen);
    } catch (const std::bad_alloc&) {
        return REMUX_ERR_MEMORY;
    }
}

int REMUX_Stop(uint64_t hHandle)
{
    std::shared_ptr<CConverter> pConv = Find(hHandle);
    return pConv != nullptr ? pConv->Stop() : REMUX_ERR_HANDLE;
}

int REMUX_Release(uint64_t hHandle)
{
    // Declared outside the block so that Stop runs after the table lock is gone. Otherwise Release
    // could hold the table while waiting for an Input whose output routine is itself waiting for
    // the table.
    std::shared_ptr<CConverter> pConv;
    {
        HandleTable& t = Table();
        std::lock_guard<std::shared_mutex> lock(t.mtx);
        auto it = t.map.find(hHandle);
        if (it == t.map.end()) {
            return REMUX_ERR_HANDLE;
        }
        pConv = std::move(it->second);
        t.map.erase(it);
    }
    // Callers that found the converter earlier may still hold it; after this their Input gets a
    // state error and nothing more is emitted.
    pConv->Stop();
    ++g_qwReleased;
    return REMUX_OK;
}

int REMUX_GetCounters(REMUX_COUNTERS* pCounters)
{
    if (pCounters == nullptr) {
        return REMUX_ERR_PARAM;
    }
    // Released is read before created. In the other order, a create and release between the two
    // reads could give 5 created and 6 released, and the unsigned difference would wrap.
    pCounters->qwReleased = g_qwReleased.load();
    pCounters->qwCreated = g_qwCreated.load();
    pCounters->qwLive = pCounters->qwCreated - pCounters->qwReleased;
    return REMUX_OK;
}

} // extern "C"
