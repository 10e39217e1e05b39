/* Helpers of the tests that drive the exports in-process: a log callback registered through
 * ZEPA_SMS_SetSDKLocalCfg that keeps every line, and a started library for a test's body. */
#ifndef TESTS_SMS_TEST_SUPPORT_H
#define TESTS_SMS_TEST_SUPPORT_H

#include "LogCapture.h"
#include "ProcessCounts.h"
#include "QXZEPASMS.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using SMSLogLine = CapturedLine;

/* Keeps the lines handed to the application's log callback. Attach after ZEPA_SMS_Init; the object
 * must outlive the matching ZEPA_SMS_Fini (the log writer calls it until then). */
class CSMSLogCollector : public CLineStore {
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

private:
    static void OnLine(ZEPA_SMS_LOG_INFO* pInfo, void* pUser)
    {
        CapturedLine line;
        line.strText.assign(pInfo->pLogText, pInfo->dwLogLen);
        line.dwLen = pInfo->dwLogLen;
        line.dwLevel = pInfo->dwLogLevel;
        static_cast<CSMSLogCollector*>(pUser)->Add(line);
    }
};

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
