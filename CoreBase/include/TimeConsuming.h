/* Time-consumption recorders: a member sums durations under up to 8 tags and its manager logs their
 * averages once a cycle (5 s by default). */
#ifndef TIME_CONSUMING_H
#define TIME_CONSUMING_H

#include "MemberMgrBase.h"
#include "VDL.h"

#include <atomic>

/* The start record of a CTimeConsuming. */
typedef struct INTER_TIME_CONSUMING_PARAM {
    DWORD dwTagNum; /* 1 to 8 */
    DWORD dwValue;
    const char* szName; /* 1 to 255 characters */
} INTER_TIME_CONSUMING_PARAM;

#define TIME_CONSUMING_MAX_TAG 8
#define TIME_CONSUMING_MAX_NAME 256
#define TIME_CONSUMING_REPORT_MAX 1024
#define TIME_CONSUMING_CYCLE_MS 5000u

namespace Marlo {

class CTimeConsumingMgr;

class CTimeConsuming : public CMemberBase {
public:
    explicit CTimeConsuming(CTimeConsumingMgr* pMgr);
    ~CTimeConsuming() override;

    /* qwStartParam: an INTER_TIME_CONSUMING_PARAM*. Copies the name and registers for the report. */
    BOOL Start(UINT64 qwStartParam) override;
    /* Leaves the report and resets the member. */
    BOOL Stop() override;

    BOOL AddTagTime(int iTag, DWORD dwMs);
    BOOL AddTagTimes(const int* piMs, int iCount);

    /* The report of one cycle: the averages and counts since the last one, which start again at 0.
     * Writes the text (at most 1024 characters) into szText; returns 1. */
    BOOL MakeReport(char (&szText)[TIME_CONSUMING_REPORT_MAX + 1]);
    /* MakeReport written to the core log at level 2. */
    BOOL Report();
    /* The timer proxy's routine: reports the member (user data) and keeps the registration. */
    static int ReportCallBack(void* pUserData);

    DWORD GetValue() const { return m_dwValue; }
    DWORD GetTagNum() const { return m_dwTagNum.load(); }

private:
    void Reset();

    CTimeConsumingMgr* m_pMgr;
    std::atomic<DWORD> m_dwTagNum;
    std::atomic<DWORD> m_dwTagSum[TIME_CONSUMING_MAX_TAG];
    std::atomic<DWORD> m_dwTagCount[TIME_CONSUMING_MAX_TAG];
    DWORD m_dwValue;
    char* m_szName;
    size_t m_uNameLen;
};

/* A member manager of CTimeConsuming objects. Its timer proxy runs the report of every started
 * member once a cycle on one worker. */
class CTimeConsumingMgr : public CMemberMgrBase {
public:
    /* dwCycleMs: the report cycle, subject to the timer proxies' lower bound. */
    explicit CTimeConsumingMgr(int iTotal, DWORD dwCycleMs = TIME_CONSUMING_CYCLE_MS);
    ~CTimeConsumingMgr() override;

    BOOL CheckResource() override;
    CMemberBase* NewMemoryObject(UINT64 qwCondition) override;

    /* The member's handle, or -1. */
    int Create(const INTER_TIME_CONSUMING_PARAM* pParam);
    BOOL Destroy(int iHandle);
    /* The timer proxy of the reports, -1 when none. */
    int GetTimerProxyID() const { return m_iTimerProxyID; }

private:
    int m_iTimerProxyID;
    BOOL m_bProxyMade;
};

} // namespace Marlo

#endif
