/* Log capture for tests: the lines a log service hands to its callback (any log service, the core's
 * log with the core started, or the module's through its exported log callback), kept for the test to
 * wait for and search; and a counter of the assertion hook. */
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H
#define TESTS_SUPPORT_LOG_CAPTURE_H

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogModule.h"
#include "Utils_Assert.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct CapturedLine {
    std::string strText;
    DWORD dwLen = 0;
    DWORD dwLevel = 0;
    bool bReservedZero = true; /* the callback record's reserved bytes were zero */
};

/* The lines kept, in arrival order. Every member may be called from any thread. */
class CLineStore {
public:
    CLineStore() = default;
    CLineStore(const CLineStore&) = delete;
    CLineStore& operator=(const CLineStore&) = delete;

    /* Keeps the line, wakes the waiters, then hands the line to the observer (outside the lock). */
    void Add(const CapturedLine& line);
    std::vector<CapturedLine> Lines();
    std::vector<CapturedLine> Matching(const std::string& strNeedle);
    size_t Count(const std::string& strNeedle);
    bool Contains(const std::string& strNeedle) { return Count(strNeedle) > 0; }
    /* True when a line holding strNeedle arrived within iMs. */
    bool WaitFor(const std::string& strNeedle, int iMs = 3000) { return WaitCount(strNeedle, 1, iMs); }
    /* True when at least n lines holding strNeedle (any lines, for an empty needle) arrived within iMs. */
    bool WaitCount(const std::string& strNeedle, size_t n, int iMs = 3000);
    bool WaitCount(size_t n, int iMs = 3000) { return WaitCount(std::string(), n, iMs); }
    void Clear();
    /* Called on the writer's thread with every later line, after it is kept. */
    void SetOnLine(std::function<void(const CapturedLine&)> fn);

private:
    size_t CountLocked(const std::string& strNeedle) const;

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<CapturedLine> m_vecLines;
    std::function<void(const CapturedLine&)> m_fnOnLine;
};

/* The lines one log service hands to its callback from the moment of construction. */
class CLogCapture : public CLineStore {
public:
    explicit CLogCapture(Marlo::CLogService* pLog, DWORD dwLevel = ENUM_LOG_LEVEL_INF);
    ~CLogCapture() { Detach(); }

    bool IsRegistered() const { return m_bRegistered; }
    /* Removes the callback and stops the writer, so no call is still running on this object. */
    void Detach();

private:
    static void OnLine(INTER_LOG_CB_INFO* pInfo, void* pUser);

    Marlo::CLogService* m_pLog;
    bool m_bRegistered = false;
};

namespace zepa_test {

/* Counts Utils_Assert calls for its scope. */
class AssertCounter {
public:
    AssertCounter();
    ~AssertCounter();
    AssertCounter(const AssertCounter&) = delete;
    AssertCounter& operator=(const AssertCounter&) = delete;
    int Hits() const;

private:
    UTILS_ASSERT_OBSERVER m_fnOld;
    int m_iStart;
};

/* Starts the core for its scope and keeps the core log's lines. What it answers includes every line
 * written before the call: it waits for the log's writer first. */
class CoreLogCapture {
public:
    explicit CoreLogCapture(DWORD dwLevel = ENUM_LOG_LEVEL_INF);
    ~CoreLogCapture();
    CoreLogCapture(const CoreLogCapture&) = delete;
    CoreLogCapture& operator=(const CoreLogCapture&) = delete;

    BOOL Started() const { return m_bStarted; }
    std::vector<std::string> Lines();
    /* Lines whose text contains strPart. */
    std::vector<std::string> Matching(const std::string& strPart);
    void Clear();

private:
    static void Flush();
    static void OnLine(INTER_LOG_CB_INFO* pInfo, void* pUser);

    BOOL m_bStarted = FALSE;
    CLineStore m_store;
};

} // namespace zepa_test

#endif
