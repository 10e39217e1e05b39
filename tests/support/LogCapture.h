/* Collects the lines a log service hands to its callback, for tests that check what was logged. */
#ifndef TESTS_LOG_CAPTURE_H
#define TESTS_LOG_CAPTURE_H

#include "ComInterfaceCoreBase.h"
#include "LogModule.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct CapturedLine {
    std::string strText;
    DWORD dwLen;
    DWORD dwLevel;
    bool bReservedZero;
};

class CLogCapture {
public:
    explicit CLogCapture(Marlo::CLogService* pLog, DWORD dwLevel = ENUM_LOG_LEVEL_INF) : m_pLog(pLog)
    {
        m_bRegistered = LogModule_RegisterLogCallBack(m_pLog, dwLevel, &CLogCapture::OnLine, this) != 0;
    }
    ~CLogCapture() { Detach(); }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    bool IsRegistered() const { return m_bRegistered; }

    /* Removes the callback and stops the writer, so no call is still running on this object. */
    void Detach()
    {
        if (m_bRegistered) {
            LogModule_RegisterLogCallBack(m_pLog, 0, nullptr, nullptr);
            m_pLog->StopWriteThread();
            m_bRegistered = false;
        }
    }

    /* Waits until a line containing strNeedle arrived; true when it did within iMs. */
    bool WaitFor(const std::string& strNeedle, int iMs = 3000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return FindLocked(strNeedle) >= 0; });
    }
    /* Waits until at least n lines arrived. */
    bool WaitCount(size_t n, int iMs = 3000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_vecLines.size() >= n; });
    }
    bool Contains(const std::string& strNeedle)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return FindLocked(strNeedle) >= 0;
    }
    std::vector<CapturedLine> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecLines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecLines.clear();
    }

private:
    static void OnLine(INTER_LOG_CB_INFO* pInfo, void* pUser)
    {
        CLogCapture* pThis = static_cast<CLogCapture*>(pUser);
        bool bZero = true;
        for (BYTE by : pInfo->byRes) {
            bZero = bZero && by == 0;
        }
        std::lock_guard<std::mutex> lock(pThis->m_mtx);
        pThis->m_vecLines.push_back({pInfo->pLogText, pInfo->dwLogLen, pInfo->dwLogLevel, bZero});
        pThis->m_cv.notify_all();
    }
    long FindLocked(const std::string& strNeedle) const
    {
        for (size_t i = 0; i < m_vecLines.size(); ++i) {
            if (m_vecLines[i].strText.find(strNeedle) != std::string::npos) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    Marlo::CLogService* m_pLog;
    bool m_bRegistered = false;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<CapturedLine> m_vecLines;
};

#endif
