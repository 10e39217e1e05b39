/* Helpers of the TLS layer's tests: a started core whose log lines are captured, and the path of a
 * library that exists nowhere. */
#ifndef TESTS_SSL_TEST_UTIL_H
#define TESTS_SSL_TEST_UTIL_H

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogModule.h"
#include "SSLTrans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace ssl_test {

/* Starts the core for its scope (tag 10 on) and keeps every line of the core log. */
class CoreLog {
public:
    CoreLog()
    {
        m_bStarted = CoreBase_Init();
        CoreBase_AddLogTag(SSL_TRANS_LOG_TAG);
        LogModule_RegisterLogCallBack(Marlo::CCoreGlobalCtrlBase::GetLogService(), ENUM_LOG_LEVEL_INF, OnLine, this);
    }
    ~CoreLog()
    {
        LogModule_RegisterLogCallBack(Marlo::CCoreGlobalCtrlBase::GetLogService(), 0, nullptr, nullptr);
        if (m_bStarted) {
            CoreBase_Fini();
        }
    }
    CoreLog(const CoreLog&) = delete;
    CoreLog& operator=(const CoreLog&) = delete;

    BOOL Started() const { return m_bStarted; }
    std::vector<std::string> Lines()
    {
        Flush();
        std::lock_guard<std::mutex> guard(m_mtx);
        return m_vecLines;
    }
    /* Lines that contain strPart. */
    int Count(const std::string& strPart)
    {
        std::vector<std::string> vec = Lines();
        return (int)std::count_if(vec.begin(), vec.end(),
                                  [&](const std::string& s) { return s.find(strPart) != std::string::npos; });
    }
    /* Lines that contain strPart, joined for failure messages. */
    std::string Dump(const std::string& strPart)
    {
        std::string strOut;
        for (const auto& s : Lines()) {
            if (s.find(strPart) != std::string::npos) {
                strOut += s + "\n";
            }
        }
        return strOut;
    }
    void Clear()
    {
        Flush();
        std::lock_guard<std::mutex> guard(m_mtx);
        m_vecLines.clear();
    }

private:
    /* The log's writer hands out what it has queued when it stops (the next line starts it again). */
    static void Flush()
    {
        Marlo::CLogService* pLog = Marlo::CCoreGlobalCtrlBase::GetLogService();
        if (pLog != nullptr) {
            pLog->StopWriteThread();
        }
    }
    static void OnLine(INTER_LOG_CB_INFO* pInfo, void* pUser)
    {
        auto* pSelf = static_cast<CoreLog*>(pUser);
        std::lock_guard<std::mutex> guard(pSelf->m_mtx);
        pSelf->m_vecLines.emplace_back(pInfo->pLogText, pInfo->dwLogLen);
    }

    BOOL m_bStarted = FALSE;
    std::mutex m_mtx;
    std::vector<std::string> m_vecLines;
};

} // namespace ssl_test

#endif
