/* Test helpers: starts the core, captures the core log's lines through the log callback, and counts
 * the assertion hook. */
#ifndef TESTS_CORE_LOG_CAPTURE_H
#define TESTS_CORE_LOG_CAPTURE_H

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogModule.h"
#include "Utils_Assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace zepa_test {

inline std::atomic<int>& AssertCount()
{
    static std::atomic<int> s_iCount{0};
    return s_iCount;
}

inline void CountAssert()
{
    AssertCount().fetch_add(1);
}

/* Counts Utils_Assert calls for its scope. */
class AssertCounter {
public:
    AssertCounter() : m_fnOld(Utils_SetAssertObserver(CountAssert)), m_iStart(AssertCount().load()) {}
    ~AssertCounter() { Utils_SetAssertObserver(m_fnOld); }
    int Hits() const { return AssertCount().load() - m_iStart; }

private:
    UTILS_ASSERT_OBSERVER m_fnOld;
    int m_iStart;
};

/* The lines of the core log, as the log callback receives them. */
class CoreLogCapture {
public:
    explicit CoreLogCapture(DWORD dwLevel = ENUM_LOG_LEVEL_INF)
    {
        m_bStarted = CoreBase_Init();
        LogModule_RegisterLogCallBack(Marlo::CCoreGlobalCtrlBase::GetLogService(), dwLevel, OnLine, this);
    }
    ~CoreLogCapture()
    {
        LogModule_RegisterLogCallBack(Marlo::CCoreGlobalCtrlBase::GetLogService(), 0, nullptr, nullptr);
        if (m_bStarted) {
            CoreBase_Fini();
        }
    }
    BOOL Started() const { return m_bStarted; }

    std::vector<std::string> Lines()
    {
        Flush();
        std::lock_guard<std::mutex> guard(m_mtx);
        return m_vecLines;
    }
    /* Lines whose text contains szPart. */
    std::vector<std::string> Matching(const std::string& strPart)
    {
        std::vector<std::string> vec;
        for (const auto& str : Lines()) {
            if (str.find(strPart) != std::string::npos) {
                vec.push_back(str);
            }
        }
        return vec;
    }
    void Clear()
    {
        Flush();
        std::lock_guard<std::mutex> guard(m_mtx);
        m_vecLines.clear();
    }

private:
    /* Lines are written by the log's own thread: stopping it hands out everything queued so far (the
     * next line starts it again). */
    static void Flush()
    {
        Marlo::CLogService* pLog = Marlo::CCoreGlobalCtrlBase::GetLogService();
        if (pLog != nullptr) {
            pLog->StopWriteThread();
        }
    }

    static void OnLine(INTER_LOG_CB_INFO* pInfo, void* pUser)
    {
        auto* pSelf = static_cast<CoreLogCapture*>(pUser);
        std::lock_guard<std::mutex> guard(pSelf->m_mtx);
        pSelf->m_vecLines.emplace_back(pInfo->pLogText, pInfo->dwLogLen);
    }

    BOOL m_bStarted = FALSE;
    std::mutex m_mtx;
    std::vector<std::string> m_vecLines;
};

} // namespace zepa_test

#endif
