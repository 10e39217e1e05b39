/* Helpers of the tests that drive the exports in-process: a log callback registered through
 * ZEPA_SMS_SetSDKLocalCfg that keeps every line, and the thread count of the process. */
#ifndef TESTS_SMS_TEST_SUPPORT_H
#define TESTS_SMS_TEST_SUPPORT_H

#include "QXZEPASMS.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SMSLogLine {
    std::string strText;
    DWORD dwLevel;
};

/* Keeps the lines handed to the application's log callback. Attach after ZEPA_SMS_Init; the object
 * must outlive the matching ZEPA_SMS_Fini (the log writer calls it until then). */
class CSMSLogCollector {
public:
    BOOL Attach(BYTE byLevel = 3)
    {
        ZEPA_SMS_LOG_CALLBACK_PARAM struParam;
        memset(&struParam, 0, sizeof(struParam));
        struParam.fnLogCB = &CSMSLogCollector::OnLine;
        struParam.pUser = this;
        struParam.byLogLevel = byLevel;
        return ZEPA_SMS_SetSDKLocalCfg(ENUM_ZEPA_SMS_LOG_CALLBACK, &struParam);
    }

    /* True when a line holding strNeedle arrived within iMs. */
    bool WaitFor(const std::string& strNeedle, int iMs = 3000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return CountLocked(strNeedle) > 0; });
    }
    /* True when at least n lines holding strNeedle arrived within iMs. */
    bool WaitCount(const std::string& strNeedle, size_t n, int iMs = 3000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return CountLocked(strNeedle) >= n; });
    }
    size_t Count(const std::string& strNeedle)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return CountLocked(strNeedle);
    }
    std::vector<SMSLogLine> Matching(const std::string& strNeedle)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        std::vector<SMSLogLine> vec;
        for (const auto& line : m_vecLines) {
            if (line.strText.find(strNeedle) != std::string::npos) {
                vec.push_back(line);
            }
        }
        return vec;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecLines.clear();
    }

    /* Called on the writer's thread for every later line, after it is kept. */
    void SetOnLine(std::function<void(const SMSLogLine&)> fn)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_fnOnLine = std::move(fn);
    }

private:
    static void OnLine(ZEPA_SMS_LOG_INFO* pInfo, void* pUser)
    {
        CSMSLogCollector* pThis = static_cast<CSMSLogCollector*>(pUser);
        SMSLogLine line{std::string(pInfo->pLogText, pInfo->dwLogLen), pInfo->dwLogLevel};
        std::function<void(const SMSLogLine&)> fn;
        {
            std::lock_guard<std::mutex> lock(pThis->m_mtx);
            pThis->m_vecLines.push_back(line);
            fn = pThis->m_fnOnLine;
        }
        pThis->m_cv.notify_all();
        if (fn) {
            fn(line);
        }
    }
    size_t CountLocked(const std::string& strNeedle) const
    {
        size_t n = 0;
        for (const auto& line : m_vecLines) {
            n += line.strText.find(strNeedle) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<SMSLogLine> m_vecLines;
    std::function<void(const SMSLogLine&)> m_fnOnLine;
};

/* Threads of this process now. */
inline int CountProcessThreads()
{
    int n = 0;
    DIR* pDir = opendir("/proc/self/task");
    if (pDir == nullptr) {
        return -1;
    }
    while (dirent* pEntry = readdir(pDir)) {
        n += pEntry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(pDir);
    return n;
}

/* The thread count before a test starts anything, once the runtime's own threads exist (a sanitizer
 * starts its background thread with the first thread the process makes). */
inline int ThreadBaseline()
{
    std::thread([] {}).join();
    return CountProcessThreads();
}

/* Waits up to iMs for the thread count to fall to iWant (threads that were joined may still be
 * leaving the task list for a moment). */
inline int WaitThreadCount(int iWant, int iMs = 2000)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    int n = CountProcessThreads();
    while (n != iWant && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = CountProcessThreads();
    }
    return n;
}

/* A started library for the test's body, stopped again after it. */
class SMSStartedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ZEPA_SMS_Init());
        ASSERT_TRUE(m_Log.Attach());
    }
    void TearDown() override { EXPECT_TRUE(ZEPA_SMS_Fini()); }

    CSMSLogCollector m_Log;
};

#endif
