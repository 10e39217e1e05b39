// The sample manager and member: members are made, started with their parameter, counted and freed.
#include "LogCapture.h"

#include <gtest/gtest.h>

#include "MemberMgrBaseTest.h"

namespace {

TEST(MemberSample, CreateStartAndDestroy)
{
    zepa_test::CoreLogCapture log;
    NETTirel::CMemberMgrBaseTest manager(2);
    const int iFirst = manager.Create(0x1234);
    ASSERT_GE(iFirst, 0);
    EXPECT_FALSE(log.Matching("[" + std::to_string(iFirst) + "]CMemberBaseTest::Start, pParams[0x1234]").empty());
    const int iSecond = manager.Create(5);
    ASSERT_GE(iSecond, 0);
    EXPECT_NE(iFirst, iSecond);
    EXPECT_EQ(manager.GetCurrNum(), 2u);
    EXPECT_EQ(manager.Create(6), -1); /* the table is full */
    EXPECT_TRUE(manager.Destroy(iFirst));
    EXPECT_FALSE(manager.Destroy(iFirst));
    EXPECT_EQ(manager.GetCurrNum(), 1u);
    EXPECT_TRUE(manager.Destroy(iSecond));
}

} // namespace
