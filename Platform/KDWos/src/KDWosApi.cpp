/* The KDW_ entry points: a table of handles, each with a video and an audio receiver, and one service
 * thread that gives up on old losses and sends the feedback (receiver reports and NACKs) of every
 * started handle. A handle's callbacks run under its mutex, so a stop or destroy that returns has no
 * callback of that handle running on another thread. */
#include "KDWos.h"
#include "KdwReceiver.h"

#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>
#include <map>
#include <memory>
#include <string.h>
#include <string>
#include <vector>

namespace kdwos {
namespace {

// Calls that act on a handle go through WithInstance, which finds the instance, locks it and
// checks its state; KDW_Destroy does its own lookup and locking. A handle moves one way, from
// created through started to stopped, so parameters must come before the start and a stopped
// handle cannot be started again. Incoming packets go by payload type to one of two receivers,
// whose frames return through OnFrame to the callback, on the caller's thread or on the service
// thread. The service lock is taken before the table lock, and the table lock is released before
// an instance is locked.
const char* const KDW_VERSION_TEXT = "KDWos v1.0.2 build 20261227";
constexpr size_t KDW_MAX_HANDLES = 65536;
constexpr DWORD SERVICE_TICK_MS = 5;
constexpr size_t KDW_MAX_SDP_LEN = 4096;
/* NACK entries of one stream in one feedback packet: RR (8 + 2 * 24) and two NACK heads (2 * 12). */
constexpr uint32_t NACK_ENTRIES_PER_STREAM = (KDW_MAX_FEEDBACK_LEN - 56 - 24) / 4 / 2;

// Writes the low 16 bits of v in network byte order, as RTCP fields need; higher bits are dropped.
void Put16(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

enum INSTANCE_STATE { STATE_CREATED, STATE_STARTED, STATE_STOPPED };

// State, callback and receivers are guarded by m_mutex, which the callers of these methods hold:
// WithInstance for the entry points, ServiceProc for Service. The methods take no lock themselves.
class CInstance : public CFrameSink {
public:
    explicit CInstance(int iHandle) : m_iHandle(iHandle)
    {
        memset(&m_struNotify, 0, sizeof(m_struNotify));
        if (VDL_GetRandomBytes(&m_dwOwnSSRC, sizeof(m_dwOwnSSRC)) != 0) {
            // Without random bytes the handle is mixed in, so two handles of this process still
            // report under different SSRCs: handle 1 gives 0x4B445701, handle 2 gives 0x4B445702.
            m_dwOwnSSRC = 0x4B445700u ^ (uint32_t)iHandle;
        }
    }

    void OnFrame(int iDataType, uint8_t* pData, uint32_t dwLen) override { Deliver(iDataType, pData, dwLen); }

    void Deliver(int iDataType, uint8_t* pData, uint32_t dwLen)
    {
        // Checked for each delivery, not once per packet, so nothing more goes out as soon as the
        // state has left STATE_STARTED, even if a receiver still has frames to hand over.
        if (m_enumState == STATE_STARTED && m_fnCallBack != nullptr) {
            m_fnCallBack(m_iHandle, iDataType, pData, dwLen, m_pUser);
        }
    }

    void SetParam(const KDW_PARAM* pParam)
    {
        // A zero field keeps the value already there, which is the default only if no earlier call
        // set another. The NACK flag and the audio types below are replaced by every call instead.
        if (pParam->dwWindow != 0) {
            m_struTuning.dwWindow = pParam->dwWindow;
        }
        if (pParam->dwNackMs != 0) {
            m_struTuning.dwNackMs = pParam->dwNackMs;
        }
        if (pParam->dwGiveUpMs != 0) {
            m_struTuning.dwGiveUpMs = pParam->dwGiveUpMs;
        }
        if (pParam->dwReportMs != 0) {
            m_struTuning.dwReportMs = pParam->dwReportMs;
        }
        if (pParam->dwSettleMs != 0) {
            m_struTuning.dwSettleMs = pParam->dwSettleMs;
        }
        // Only bit 2 decides: type 15 (binary 1111) turns NACKs on, type 11 (binary 1011) leaves
        // them off. A handle that never gets parameters keeps the default, on.
        m_struTuning.bNack = (pParam->dwQosType & 4) != 0;
        m_vecAudioTypes.clear();
        if (pParam->pSDP != nullptr) {
            // The text is copied for parsing and the caller's pointer is not kept. At most
            // KDW_MAX_SDP_LEN bytes are looked at, so a missing terminator cannot make the scan
            // run on.
            ParseSdp(std::string(pParam->pSDP, strnlen(pParam->pSDP, KDW_MAX_SDP_LEN)));
        }
    }

    void Start()
    {
        // The receivers take the tuning as it stands now, which is why parameters are accepted
        // only before the start. They stay after a stop, so the statistics can still be read.
        m_pVideo.reset(new CKdwReceiver(KDW_DATA_VIDEO, m_struTuning, this));
        m_pAudio.reset(new CKdwReceiver(KDW_DATA_AUDIO, m_struTuning, this));
        // Counting starts here, so the first periodic report comes one full period after the
        // start; a NACK may bring one sooner.
        m_qwLastReport = VDL_GetTimeTick();
        m_enumState = STATE_STARTED;
    }

    int Input(uint8_t* pData, uint32_t dwLen)
    {
        // RTCP must be sorted out first: both kinds arrive through the same call and share the
        // version bits, so a report could otherwise be taken for a media packet.
        if (IsRtcp(pData, dwLen)) {
            RTCP_SR_VIEW struReport;
            bool bFound = false;
            if (!ParseSenderReport(pData, dwLen, &struReport, &bFound)) {
                return KDW_ERR_DATA;
            }
            if (bFound) {
                /* each receiver takes only its own source's report */
                uint64_t qwNow = VDL_GetTimeTick();
                m_pVideo->InputSenderReport(struReport, qwNow);
                m_pAudio->InputSenderReport(struReport, qwNow);
            }
            return KDW_OK;
        }
        RTP_VIEW struView;
        if (!ParseRtp(pData, dwLen, &struView)) {
            return KDW_ERR_DATA;
        }
        CKdwReceiver* pReceiver = IsAudio(struView.byPayloadType) ? m_pAudio.get() : m_pVideo.get();
        pReceiver->Input(struView, VDL_GetTimeTick());
        return KDW_OK;
    }

    /* The service thread's turn. */
    void Service(uint64_t qwNow)
    {
        if (m_enumState != STATE_STARTED) {
            return;
        }
        // Giving up comes before collecting, so a packet skipped in this turn is not asked for
        // once more.
        m_pVideo->Expire(qwNow);
        m_pAudio->Expire(qwNow);
        std::vector<uint32_t> vecVideo, vecAudio;
        m_pVideo->CollectNacks(qwNow, &vecVideo, NACK_ENTRIES_PER_STREAM);
        m_pAudio->CollectNacks(qwNow, &vecAudio, NACK_ENTRIES_PER_STREAM);
        // The subtraction is unsigned, so qwNow must not lie before m_qwLastReport; both are read
        // from the same clock under the instance's lock.
        bool bReportDue = qwNow - m_qwLastReport >= m_struTuning.dwReportMs;
        if (!bReportDue && vecVideo.empty() && vecAudio.empty()) {
            return;
        }
        // A report sent early because of a NACK restarts the period too. With 1000 ms and a NACK
        // at 400 ms, the next periodic report is due at 1400 ms.
        m_qwLastReport = qwNow;
        SendFeedback(vecVideo, vecAudio);
    }

    void FillStat(int iType, KDW_STAT* pStat)
    {
        // The whole block is cleared first, so a handle that was never started answers with zero
        // counters and only the stream type set.
        memset(pStat, 0, sizeof(*pStat));
        pStat->dwStreamType = (uint32_t)iType;
        CKdwReceiver* pReceiver = iType == KDW_STAT_AUDIO ? m_pAudio.get() : m_pVideo.get();
        if (pReceiver != nullptr) {
            pReceiver->FillStat(pStat);
        }
    }

    VDL_Mutex m_mutex;
    int m_iHandle;
    INSTANCE_STATE m_enumState = STATE_CREATED;
    KDW_DATA_CALLBACK m_fnCallBack = nullptr;
    void* m_pUser = nullptr;
    KDW_NOTIFY_PARAM m_struNotify;

private:
    bool IsAudio(uint8_t byType) const
    {
        for (uint8_t byAudio : m_vecAudioTypes) {
            if (byAudio == byType) {
                return true;
            }
        }
        return false;
    }

    /* "m=audio <port> <proto> <pt> <pt>..." names the audio payload types; all others are video. */
    void ParseSdp(const std::string& strSdp)
    {
        // For "m=audio 5004 RTP/AVP 8 0" the words are numbered from 0, so 8 and 0 are fields 3
        // and 4 and become audio types. Several audio lines add to the same list.
        size_t nPos = 0;
        while ((nPos = strSdp.find("m=audio", nPos)) != std::string::npos) {
            size_t nEnd = strSdp.find_first_of("\r\n", nPos);
            std::string strLine = strSdp.substr(nPos, nEnd == std::string::npos ? std::string::npos : nEnd - nPos);
            // Steps past the seven characters of the match; without this the next search would
            // find the same line for ever.
            nPos += 7;
            size_t nField = 0, nStart = 0;
            while (nStart < strLine.size()) {
                size_t nSpace = strLine.find(' ', nStart);
                std::string strWord =
                    strLine.substr(nStart, nSpace == std::string::npos ? std::string::npos : nSpace - nStart);
                if (nField >= 3 && !strWord.empty() && strWord.size() <= 3 &&
                    strWord.find_first_not_of("0123456789") == std::string::npos) {
                    int iType = atoi(strWord.c_str());
                    // RTP payload types have 7 bits, so a number such as 200 is passed over
                    // although it has only three digits. The list stops growing at 16 entries.
                    if (iType < 128 && m_vecAudioTypes.size() < 16) {
                        m_vecAudioTypes.push_back((uint8_t)iType);
                    }
                }
                ++nField;
                if (nSpace == std::string::npos) {
                    break;
                }
                nStart = nSpace + 1;
            }
        }
    }

    /* One compound packet: a receiver report, then a generic NACK per stream that misses packets. */
    void SendFeedback(const std::vector<uint32_t>& vecVideo, const std::vector<uint32_t>& vecAudio)
    {
        // The buffer holds the largest case: 8 bytes of head, two report blocks of 24, and two
        // NACKs of 12 + 177 * 4 = 720 bytes make 1496 of 1500. Raising the entry limit or adding a
        // block needs this sum redone.
        uint8_t byPacket[KDW_MAX_FEEDBACK_LEN];
        uint32_t dwLen = 8;
        uint32_t dwBlocks = 0;
        for (CKdwReceiver* pReceiver : {m_pVideo.get(), m_pAudio.get()}) {
            // A receiver without a packet yet adds nothing, and the next block takes its place.
            // With neither started, the report is just its 8-byte head with a count of 0.
            if (pReceiver->BuildReportBlock(byPacket + dwLen)) {
                dwLen += 24;
                ++dwBlocks;
            }
        }
        byPacket[0] = (uint8_t)(0x80 | dwBlocks);
        byPacket[1] = 201;
        // RTCP gives lengths in 32-bit words less one: two blocks make 56 bytes, so 56 / 4 - 1 =
        // 13.
        Put16(byPacket + 2, dwLen / 4 - 1);
        Put32(byPacket + 4, m_dwOwnSSRC);
        const std::vector<uint32_t>* apEntries[] = {&vecVideo, &vecAudio};
        CKdwReceiver* apReceivers[] = {m_pVideo.get(), m_pAudio.get()};
        for (int i = 0; i < 2; ++i) {
            if (apEntries[i]->empty()) {
                continue;
            }
            uint8_t* p = byPacket + dwLen;
            p[0] = 0x81; /* FMT 1: generic NACK */
            p[1] = 205;
            // The head is three words and each entry one, so the length less one is 2 + entries; 5
            // entries give 7, for 32 bytes.
            Put16(p + 2, (uint32_t)(2 + apEntries[i]->size()));
            Put32(p + 4, m_dwOwnSSRC);
            Put32(p + 8, apReceivers[i]->GetSourceSSRC());
            dwLen += 12;
            for (uint32_t dwEntry : *apEntries[i]) {
                Put32(byPacket + dwLen, dwEntry);
                dwLen += 4;
            }
        }
        Deliver(KDW_DATA_RTCP, byPacket, dwLen);
    }

    KDW_TUNING m_struTuning;
    std::vector<uint8_t> m_vecAudioTypes;
    std::unique_ptr<CKdwReceiver> m_pVideo;
    std::unique_ptr<CKdwReceiver> m_pAudio;
    uint64_t m_qwLastReport = 0;
    uint32_t m_dwOwnSSRC = 0;
};

typedef std::shared_ptr<CInstance> INSTANCE_PTR;

// mutexTable guards the map and the next handle number, mutexService guards hService. The stop
// flag is atomic because the service thread reads it without a lock.
struct LIBRARY_STATE {
    VDL_Mutex mutexTable;
    std::map<int, INSTANCE_PTR> mapInstances;
    int iNextHandle = 1;
    /* start and end of the service thread */
    VDL_Mutex mutexService;
    VDL_THREAD_T hService = VDL_INVALID_THREAD;
    std::atomic<int> bServiceStop{0};
};

LIBRARY_STATE& State()
{
    // Never deleted, so no destructor at process exit takes the mutexes away from a service thread
    // or a late call still using them.
    static LIBRARY_STATE* s_pState = new LIBRARY_STATE(); /* lives as long as the process */
    return *s_pState;
}

// Lets EndServiceIfIdle recognise a destroy made from a callback on the service thread, which
// would otherwise wait for its own end.
thread_local bool t_bServiceThread = false;

INSTANCE_PTR Find(int iHandle)
{
    LIBRARY_STATE& st = State();
    VDL_Guard guard(&st.mutexTable);
    auto it = st.mapInstances.find(iHandle);
    // The shared pointer is copied under the table lock, so the instance outlives a destroy that
    // removes it from the table right afterwards.
    return it != st.mapInstances.end() ? it->second : INSTANCE_PTR();
}

void* ServiceProc(void*)
{
    t_bServiceThread = true;
    LIBRARY_STATE& st = State();
    std::vector<INSTANCE_PTR> vecTurn;
    while (st.bServiceStop.load() == 0) {
        VDL_Sleep(SERVICE_TICK_MS);
        vecTurn.clear();
        {
            // Only the references are collected under the table lock. The turns run after it is
            // released, so a slow callback does not hold up lookups of other handles. An instance
            // destroyed in between is still alive here, and Service leaves it alone because its
            // state is STATE_STOPPED.
            VDL_Guard guard(&st.mutexTable);
            for (auto& kv : st.mapInstances) {
                vecTurn.push_back(kv.second);
            }
        }
        for (INSTANCE_PTR& pInstance : vecTurn) {
            VDL_Guard guard(&pInstance->m_mutex);
            /* read under the lock: an input that held it may have marked a gap after an earlier reading */
            pInstance->Service(VDL_GetTimeTick());
        }
    }
    return nullptr;
}

void EnsureService()
{
    LIBRARY_STATE& st = State();
    VDL_Guard guard(&st.mutexService);
    if (st.hService == VDL_INVALID_THREAD) {
        // The previous shutdown left the flag at 1; it must be cleared before the thread is
        // created, or the new thread would leave its loop at once.
        st.bServiceStop.store(0);
        st.hService = VDL_Thread_Create(ServiceProc, nullptr, 0x20000);
    }
}

/* Ends the service thread once no handle is left (not from the thread itself). */
void EndServiceIfIdle()
{
    LIBRARY_STATE& st = State();
    if (t_bServiceThread) {
        // The thread then keeps running without handles until a later destroy on another thread
        // empties the table, or serves the next handle started.
        return;
    }
    VDL_Guard guard(&st.mutexService);
    {
        // The table lock ends with this block, before the wait below: the service thread takes it
        // in each turn and could never finish if it were held here.
        VDL_Guard guardTable(&st.mutexTable);
        if (!st.mapInstances.empty() || st.hService == VDL_INVALID_THREAD) {
            return;
        }
    }
    st.bServiceStop.store(1);
    // mutexService stays held during the wait, so a start on another thread blocks in
    // EnsureService until the old thread is gone and then creates a new one.
    VDL_Thread_Wait(st.hService);
    st.hService = VDL_INVALID_THREAD;
}

/* Any state will do for the entry points that do not care which. */
constexpr int STATE_ANY = -1;

/* The common body of an entry point: the handle's instance, locked, in iState (or any with
 * STATE_ANY), given to fn; KDW_ERR_HANDLE for an unknown handle, KDW_ERR_ORDER for a wrong state,
 * else what fn returns. */
template <class F>
int WithInstance(int iHandle, int iState, F fn)
{
    INSTANCE_PTR pInstance = Find(iHandle);
    if (!pInstance) {
        return KDW_ERR_HANDLE;
    }
    VDL_Guard guard(&pInstance->m_mutex);
    // A destroy may slip in between the lookup and the lock. The state is then STATE_STOPPED, so
    // calls that need a created or started handle get KDW_ERR_ORDER.
    if (iState != STATE_ANY && pInstance->m_enumState != iState) {
        return KDW_ERR_ORDER;
    }
    return fn(*pInstance);
}

} // namespace
} // namespace kdwos

using namespace kdwos;

extern "C" {

int KDW_GetVersion(char* szVersion, int iLen)
{
    // The text has 27 characters, so iLen must be at least 28 to leave room for the terminator.
    // The signed comparison also turns away a negative iLen.
    if (szVersion == nullptr || iLen <= (int)strlen(KDW_VERSION_TEXT)) {
        return KDW_ERR_PARAM;
    }
    strcpy(szVersion, KDW_VERSION_TEXT);
    return KDW_OK;
}

// Failure is answered with -1 rather than a KDW_ERR_ code. Handles run from 1 to 0x7FFFFFFE, so 0
// is never one.
int KDW_Create(int iType)
{
    if (iType < 0) {
        return -1;
    }
    LIBRARY_STATE& st = State();
    VDL_Guard guard(&st.mutexTable);
    if (st.mapInstances.size() >= KDW_MAX_HANDLES) {
        return -1;
    }
    // Numbers go upwards and wrap to 1, so a destroyed handle's number is not given out again
    // soon. The search ends because far fewer handles can be live than there are numbers.
    while (st.mapInstances.count(st.iNextHandle) != 0) {
        st.iNextHandle = st.iNextHandle >= 0x7FFFFFFE ? 1 : st.iNextHandle + 1;
    }
    int iHandle = st.iNextHandle;
    st.iNextHandle = iHandle >= 0x7FFFFFFE ? 1 : iHandle + 1;
    st.mapInstances[iHandle] = std::make_shared<CInstance>(iHandle);
    return iHandle;
}

int KDW_Destroy(int iHandle)
{
    // Declared outside both blocks so that the reference outlasts the guard on the instance's
    // mutex; the mutex must not be freed while it is locked.
    INSTANCE_PTR pInstance;
    {
        LIBRARY_STATE& st = State();
        VDL_Guard guard(&st.mutexTable);
        auto it = st.mapInstances.find(iHandle);
        if (it == st.mapInstances.end()) {
            return KDW_ERR_HANDLE;
        }
        pInstance = it->second;
        // Removal comes first, so new calls get KDW_ERR_HANDLE while this one may still be waiting
        // for the instance.
        st.mapInstances.erase(it);
    }
    {
        /* waits for a callback of the handle in progress */
        VDL_Guard guard(&pInstance->m_mutex);
        pInstance->m_enumState = STATE_STOPPED;
    }
    EndServiceIfIdle();
    return KDW_OK;
}

int KDW_SetParam(int iHandle, void* pParam)
{
    if (pParam == nullptr) {
        return KDW_ERR_PARAM;
    }
    return WithInstance(iHandle, STATE_CREATED, [pParam](CInstance& inst) {
        inst.SetParam(static_cast<const KDW_PARAM*>(pParam));
        return KDW_OK;
    });
}

int KDW_RegisterDataCallBack(int iHandle, KDW_DATA_CALLBACK fnCallBack, void* pUser)
{
    if (fnCallBack == nullptr) {
        return KDW_ERR_PARAM;
    }
    return WithInstance(iHandle, STATE_ANY, [fnCallBack, pUser](CInstance& inst) {
        // Function and user pointer change together under the lock, so no callback runs with one
        // old and one new. A callback can be replaced while running, but not removed, as null is
        // refused.
        inst.m_fnCallBack = fnCallBack;
        inst.m_pUser = pUser;
        return KDW_OK;
    });
}

int KDW_Start(int iHandle)
{
    int iRet = WithInstance(iHandle, STATE_CREATED, [](CInstance& inst) {
        if (inst.m_fnCallBack == nullptr) {
            // The handle stays in STATE_CREATED, so the owner can register a callback and start
            // again.
            return KDW_ERR_ORDER;
        }
        inst.Start();
        return KDW_OK;
    });
    /* the service thread is started outside the instance's lock */
    if (iRet == KDW_OK) {
        EnsureService();
    }
    return iRet;
}

int KDW_Stop(int iHandle)
{
    return WithInstance(iHandle, STATE_STARTED, [](CInstance& inst) {
        inst.m_enumState = STATE_STOPPED;
        return KDW_OK;
    });
}

int KDW_InputData(int iHandle, int iDataType, uint8_t* pData, uint32_t dwDataLen)
{
    if (iDataType != KDW_DATA_RTP_IN || pData == nullptr || dwDataLen == 0) {
        return KDW_ERR_PARAM;
    }
    return WithInstance(iHandle, STATE_STARTED,
                        [pData, dwDataLen](CInstance& inst) { return inst.Input(pData, dwDataLen); });
}

int KDW_InputRawData(int iHandle, void* pPackParam, KDW_DATA_PAIR* pData)
{
    if (pPackParam == nullptr || pData == nullptr || pData->pData == nullptr || pData->dwDataLen == 0) {
        return KDW_ERR_PARAM;
    }
    return WithInstance(iHandle, STATE_STARTED, [pData](CInstance& inst) {
        /* raw media needs no repair: it is handed back as it came */
        inst.Deliver(KDW_DATA_RAW, pData->pData, pData->dwDataLen);
        return KDW_OK;
    });
}

int KDW_GetStat(int iHandle, int iStatType, void* pStat)
{
    if (pStat == nullptr || (iStatType != KDW_STAT_VIDEO && iStatType != KDW_STAT_AUDIO)) {
        return KDW_ERR_PARAM;
    }
    return WithInstance(iHandle, STATE_ANY, [iStatType, pStat](CInstance& inst) {
        inst.FillStat(iStatType, static_cast<KDW_STAT*>(pStat));
        return KDW_OK;
    });
}

int KDW_SetNotifyParam(int iHandle, void* pNotifyParam)
{
    if (pNotifyParam == nullptr) {
        return KDW_ERR_PARAM;
    }
    return WithInstance(iHandle, STATE_ANY, [pNotifyParam](CInstance& inst) {
        // Copies KDW_NOTIFY_PARAM_LEN (32) bytes, so the caller's block must be that long and is
        // not needed after the call.
        memcpy(&inst.m_struNotify, pNotifyParam, sizeof(inst.m_struNotify));
        return KDW_OK;
    });
}

} // extern "C"
