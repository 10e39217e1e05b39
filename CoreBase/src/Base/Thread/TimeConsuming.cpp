/*
 * Gathers times per tag and writes their averages to the log at each timer tick. Start checks the
 * parameters, copies the name and registers the object as a session of the manager's timer proxy.
 * Working threads then add times to atomic counters, and the timer callback empties these into one
 * line of text. Stop must end the session before the name and counters are cleared, because the
 * report reads them without a lock.
 */
#include "TimeConsuming.h"

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"
#include "TimerProxy.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace Marlo {

// With a tag number of 0 both add methods refuse their input until Start has stored a real one.
CTimeConsuming::CTimeConsuming(CTimeConsumingMgr* pMgr)
    : m_pMgr(pMgr), m_dwTagNum(0), m_dwValue(0), m_szName(nullptr), m_uNameLen(0)
{
    for (int i = 0; i < TIME_CONSUMING_MAX_TAG; ++i) {
        m_dwTagSum[i].store(0);
        m_dwTagCount[i].store(0);
    }
}

// Frees the name only; leaving the timer proxy is the work of Stop, which has to come first.
CTimeConsuming::~CTimeConsuming()
{
    Reset();
}

void CTimeConsuming::Reset()
{
    for (int i = 0; i < TIME_CONSUMING_MAX_TAG; ++i) {
        m_dwTagSum[i].store(0);
        m_dwTagCount[i].store(0);
    }
    m_dwTagNum.store(0);
    m_dwValue = 0;
    delete[] m_szName;
    m_szName = nullptr;
    m_uNameLen = 0;
}

BOOL CTimeConsuming::Start(UINT64 qwStartParam)
{
    const INTER_TIME_CONSUMING_PARAM* pParam = reinterpret_cast<const INTER_TIME_CONSUMING_PARAM*>(qwStartParam);
    if (pParam == nullptr || pParam->dwTagNum == 0 || pParam->dwTagNum > TIME_CONSUMING_MAX_TAG ||
        pParam->dwValue == 0 || pParam->szName == nullptr) {
        return FALSE;
    }
    // A result equal to the limit means no terminator was found within it, so the name is refused
    // rather than cut.
    const size_t uLen = strnlen(pParam->szName, TIME_CONSUMING_MAX_NAME);
    if (uLen == 0 || uLen >= TIME_CONSUMING_MAX_NAME) {
        return FALSE;
    }
    if (m_pMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTimeConsuming::Start, GetTimeConsumingMgr Failed");
        return FALSE;
    }
    // The new name is allocated before the old one is dropped, so running out of memory leaves the
    // object as it was.
    char* szName = new (std::nothrow) char[uLen + 1];
    if (szName == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    memcpy(szName, pParam->szName, uLen + 1);
    delete[] m_szName;
    m_szName = szName;
    m_uNameLen = uLen;
    m_dwValue = pParam->dwValue;
    m_dwTagNum.store(pParam->dwTagNum);
    TIMER_PROXY_SESSION struSession;
    memset(&struSession, 0, sizeof(struSession));
    // The member index doubles as the session index, which is how Stop finds the same session
    // again.
    struSession.dwSessionIndex = static_cast<DWORD>(GetIndex());
    struSession.bAutoDel = 0;
    struSession.pUserData = this;
    struSession.fnDataCallBack = &CTimeConsuming::ReportCallBack;
    if (!Interim_RigisterTimerProxy(m_pMgr->GetTimerProxyID(), &struSession)) {
        delete[] m_szName;
        m_szName = nullptr;
        m_uNameLen = 0;
        return FALSE;
    }
    return TRUE;
}

BOOL CTimeConsuming::Stop()
{
    if (m_pMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CTimeConsuming::Stop, GetTimeConsumingMgr Failed");
        return FALSE;
    }
    /* Returns only once a report of this member that is running has ended. */
    Interim_UnRigisterTimerProxy(m_pMgr->GetTimerProxyID(), GetIndex());
    Reset();
    return TRUE;
}

BOOL CTimeConsuming::AddTagTime(int iTag, DWORD dwMs)
{
    // The negative test comes before the cast, which would turn -1 into 4294967295. Tags count
    // from 0 here but from 1 in the report text.
    if (iTag < 0 || static_cast<DWORD>(iTag) >= m_dwTagNum.load() || iTag >= TIME_CONSUMING_MAX_TAG) {
        return FALSE;
    }
    m_dwTagSum[iTag].fetch_add(dwMs);
    m_dwTagCount[iTag].fetch_add(1);
    return TRUE;
}

// Position i holds the time of tag i, and a negative entry means no measurement: {12, -1, 30} adds
// to tags 0 and 2 and leaves tag 1 alone.
BOOL CTimeConsuming::AddTagTimes(const int* piMs, int iCount)
{
    if (piMs == nullptr || iCount <= 0 || static_cast<DWORD>(iCount) > m_dwTagNum.load()) {
        return FALSE;
    }
    for (int i = 0; i < iCount; ++i) {
        if (piMs[i] >= 0) {
            m_dwTagSum[i].fetch_add(static_cast<DWORD>(piMs[i]), std::memory_order_relaxed);
            m_dwTagCount[i].fetch_add(1, std::memory_order_relaxed);
        }
    }
    return TRUE;
}

BOOL CTimeConsuming::MakeReport(char (&szText)[TIME_CONSUMING_REPORT_MAX + 1])
{
    size_t uLen = 0;
    szText[0] = '\0';
    if (m_szName != nullptr) {
        uLen = m_uNameLen < TIME_CONSUMING_REPORT_MAX ? m_uNameLen : TIME_CONSUMING_REPORT_MAX - 1;
        memcpy(szText, m_szName, uLen);
        szText[uLen] = '\0';
    }
    BOOL bFull = FALSE;
    const DWORD dwTagNum = m_dwTagNum.load();
    for (DWORD i = 0; i < dwTagNum && i < TIME_CONSUMING_MAX_TAG; ++i) {
        // Reading and clearing are one step, so a time added meanwhile lands in the next cycle
        // instead of being lost.
        const DWORD dwSum = m_dwTagSum[i].exchange(0);
        const DWORD dwCount = m_dwTagCount[i].exchange(0);
        const DWORD dwAvg = dwCount != 0 ? dwSum / dwCount : 0;
        // Three ints of at most 11 characters and 11 fixed ones make 44, so the text is never cut
        // and n is its true length. A sum of 250 over 4 calls gives ", Tag1[4][62]ms" for the
        // first tag.
        char szTag[64];
        const int n = snprintf(szTag, sizeof(szTag), ", Tag%d[%d][%d]ms", static_cast<int>(i + 1),
                               static_cast<int>(dwCount), static_cast<int>(dwAvg));
        // A text of exactly TIME_CONSUMING_REPORT_MAX characters still fits, as the buffer has one
        // more for the terminator. After the first tag that does not fit, shorter ones are dropped
        // too, so the line has no gaps.
        if (bFull || n < 0 || uLen + static_cast<size_t>(n) > TIME_CONSUMING_REPORT_MAX) {
            bFull = TRUE; /* the text ends; the counters still start again */
            continue;
        }
        memcpy(szText + uLen, szTag, static_cast<size_t>(n) + 1);
        uLen += static_cast<size_t>(n);
    }
    return TRUE;
}

BOOL CTimeConsuming::Report()
{
    char szText[TIME_CONSUMING_REPORT_MAX + 1];
    MakeReport(szText);
    LogModule_WriteLog(ENUM_LOG_LEVEL_DBG, "%s", szText);
    return TRUE;
}

int CTimeConsuming::ReportCallBack(void* pUserData)
{
    static_cast<CTimeConsuming*>(pUserData)->Report();
    return 1;
}

} // namespace Marlo
