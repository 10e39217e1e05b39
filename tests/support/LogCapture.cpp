/* The line store and the log captures of LogCapture.h. */
#include "LogCapture.h"

#include <chrono>

namespace {

// Turns log callback records into stored lines that a test can search and wait for, and counts
// assertion hits. A log service calls a static OnLine with the capture as pUser; FromLogCallBack
// copies the record, and CLineStore::Add keeps it under the store's mutex and wakes waiting tests.
// CLogCapture is itself such a store and reads what has arrived so far, while CoreLogCapture holds
// one and stops the log's writer before each read. AssertCounter works apart from these, on one
// count shared by the whole process.
CapturedLine FromLogCallBack(const INTER_LOG_CB_INFO* pInfo)
{
    CapturedLine line;
    // The text is copied by its length, so it needs no terminator and stays valid after the
    // callback returns.
    line.strText.assign(pInfo->pLogText, pInfo->dwLogLen);
    line.dwLen = pInfo->dwLogLen;
    line.dwLevel = pInfo->dwLogLevel;
    for (BYTE by : pInfo->byRes) {
        line.bReservedZero = line.bReservedZero && by == 0;
    }
    return line;
}

std::atomic<int>& AssertCount()
{
    // The observer takes no user pointer, so the count has to be global; it is never reset.
    static std::atomic<int> s_iCount{0};
    return s_iCount;
}

void CountAssert()
{
    AssertCount().fetch_add(1);
}

} // namespace

/* ---------------------------------------------------------------- CLineStore */

void CLineStore::Add(const CapturedLine& line)
{
    std::function<void(const CapturedLine&)> fn;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecLines.push_back(line);
        // The observer is copied under the lock but called after it is released, so it may call
        // back into the store without blocking on the same mutex.
        fn = m_fnOnLine;
    }
    m_cv.notify_all();
    if (fn) {
        fn(line);
    }
}

std::vector<CapturedLine> CLineStore::Lines()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vecLines;
}

std::vector<CapturedLine> CLineStore::Matching(const std::string& strNeedle)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<CapturedLine> vec;
    for (const CapturedLine& line : m_vecLines) {
        if (line.strText.find(strNeedle) != std::string::npos) {
            vec.push_back(line);
        }
    }
    return vec;
}

size_t CLineStore::Count(const std::string& strNeedle)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return CountLocked(strNeedle);
}

bool CLineStore::WaitCount(const std::string& strNeedle, size_t n, int iMs)
{
    std::unique_lock<std::mutex> lock(m_mtx);
    // The condition is tested before waiting, so lines already kept count too, and n = 0 returns
    // true at once.
    return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return CountLocked(strNeedle) >= n; });
}

void CLineStore::Clear()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vecLines.clear();
}

void CLineStore::SetOnLine(std::function<void(const CapturedLine&)> fn)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_fnOnLine = std::move(fn);
}

size_t CLineStore::CountLocked(const std::string& strNeedle) const
{
    if (strNeedle.empty()) {
        return m_vecLines.size();
    }
    size_t n = 0;
    for (const CapturedLine& line : m_vecLines) {
        // A line counts once however often it holds the needle: "abab" adds 1 for "ab".
        n += line.strText.find(strNeedle) != std::string::npos ? 1 : 0;
    }
    return n;
}

/* ---------------------------------------------------------------- CLogCapture */

CLogCapture::CLogCapture(Marlo::CLogService* pLog, DWORD dwLevel) : m_pLog(pLog)
{
    m_bRegistered = LogModule_RegisterLogCallBack(m_pLog, dwLevel, &CLogCapture::OnLine, this) != 0;
}

void CLogCapture::Detach()
{
    // The flag makes a second call do nothing, so a test may detach early and still read the kept
    // lines before the destructor runs.
    if (m_bRegistered) {
        LogModule_RegisterLogCallBack(m_pLog, 0, nullptr, nullptr);
        m_pLog->StopWriteThread();
        m_bRegistered = false;
    }
}

void CLogCapture::OnLine(INTER_LOG_CB_INFO* pInfo, void* pUser)
{
    static_cast<CLogCapture*>(pUser)->Add(FromLogCallBack(pInfo));
}

namespace zepa_test {

/* ---------------------------------------------------------------- AssertCounter */

AssertCounter::AssertCounter() : m_fnOld(Utils_SetAssertObserver(CountAssert)), m_iStart(AssertCount().load()) {}

AssertCounter::~AssertCounter()
{
    // Putting the earlier observer back lets counters nest, provided they end in reverse order of
    // their start.
    Utils_SetAssertObserver(m_fnOld);
}

int AssertCounter::Hits() const
{
    // With the shared count at 5 on construction and 7 now, this gives 2.
    return AssertCount().load() - m_iStart;
}

/* ---------------------------------------------------------------- CoreLogCapture */

CoreLogCapture::CoreLogCapture(DWORD dwLevel)
{
    m_bStarted = CoreBase_Init();
    LogModule_RegisterLogCallBack(Marlo::CCoreGlobalCtrlBase::GetLogService(), dwLevel, OnLine, this);
}

CoreLogCapture::~CoreLogCapture()
{
    // The callback goes while the core is still up, and the core is stopped only if this object's
    // start succeeded.
    LogModule_RegisterLogCallBack(Marlo::CCoreGlobalCtrlBase::GetLogService(), 0, nullptr, nullptr);
    if (m_bStarted) {
        CoreBase_Fini();
    }
}

std::vector<std::string> CoreLogCapture::Lines()
{
    Flush();
    std::vector<std::string> vec;
    for (const CapturedLine& line : m_store.Lines()) {
        vec.push_back(line.strText);
    }
    return vec;
}

std::vector<std::string> CoreLogCapture::Matching(const std::string& strPart)
{
    Flush();
    std::vector<std::string> vec;
    for (const CapturedLine& line : m_store.Matching(strPart)) {
        vec.push_back(line.strText);
    }
    return vec;
}

void CoreLogCapture::Clear()
{
    // Delivering the queued lines first keeps those written before the call from turning up after
    // the clear.
    Flush();
    m_store.Clear();
}

/* Lines are written by the log's own thread: stopping it hands out everything queued so far (the next
 * line starts it again). */
void CoreLogCapture::Flush()
{
    Marlo::CLogService* pLog = Marlo::CCoreGlobalCtrlBase::GetLogService();
    if (pLog != nullptr) {
        pLog->StopWriteThread();
    }
}

void CoreLogCapture::OnLine(INTER_LOG_CB_INFO* pInfo, void* pUser)
{
    static_cast<CoreLogCapture*>(pUser)->m_store.Add(FromLogCallBack(pInfo));
}

} // namespace zepa_test
