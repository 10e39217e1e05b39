/*
 * Checks four unrelated helpers: message type names, random numbers, a thread's stack size and the
 * mutex wrappers. The tests share no state and need no order among themselves. StackProbe is the
 * routine that the stack size test runs on the threads it creates.
 */
#include "Utils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(UtilsMisc, MqttMessageTypeNames)
{
    struct {
        int i;
        const char* sz;
    } known[] = {{1, "MSG_CONNECT"},         {2, "MSG_CONNACK"},
                 {3, "MSG_PUBLISH"},         {4, "MSG_PUBLISH_ACK"},
                 {8, "MSG_SUBSCRIBE"},       {9, "MSG_SUBSCRIBE_ACK"},
                 {10, "MSG_UNSUBSCRIBE"},    {11, "MSG_UNSUBSCRIBE_ACK"},
                 {12, "MSG_PINGREQ"},        {13, "MSG_PINGRSP"},
                 {14, "MSG_DISCONNECT"},     {96, "MSG_PRIVATE_SESSION_KEY_SEARCH"},
                 {101, "MSG_PRIVATE_ERROR"}, {111, "MSG_PRIVATE_INIT_AUTH_CONTEXT"}};
    std::set<int> named;
    for (const auto& k : known) {
        EXPECT_STREQ(Utils_GetMqttMsgTypeName(k.i), k.sz) << k.i;
        named.insert(k.i);
    }
    // The gaps 5 to 7 and 15 to 95 lie in this range, as do negative values. They must give the
    // text "NULL", not a null pointer.
    for (int i = -2; i < 130; ++i) {
        if (named.count(i) == 0) {
            EXPECT_STREQ(Utils_GetMqttMsgTypeName(i), "NULL") << i;
        }
    }
}

TEST(UtilsMisc, RandIsNotASeededSequence)
{
    // Seeding a clock-driven generator twice within one millisecond would repeat the value.
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        int v = Utils_Rand(TRUE);
        ASSERT_GE(v, 0);
        seen.insert(v);
    }
    // Up to nine repeats among the 2000 draws still pass.
    EXPECT_GT(seen.size(), 1990u);
    int iHigh = 0;
    for (int i = 0; i < 2000; ++i) {
        // 0x3FFFFFFF is the last value in the lower half of 0 to 0x7FFFFFFF.
        if (Utils_Rand(FALSE) > 0x3FFFFFFF) {
            ++iHigh;
        }
    }
    // About half of 31-bit values lie in the upper half.
    EXPECT_GT(iHigh, 800);
    EXPECT_LT(iHigh, 1200);
}

void* StackProbe(void* p)
{
    *static_cast<size_t*>(p) = Utils_GetThreadStackSize();
    return nullptr;
}

TEST(UtilsMisc, ThreadStackSizeIsWhatTheThreadGot)
{
    // Sanitizer runtimes may enlarge stacks, so the sizes are compared, not matched exactly.
    const DWORD sizes[] = {0x40000, 0x400000};
    size_t got[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        VDL_THREAD_T h = VDL_Thread_Create(StackProbe, &got[i], sizes[i]);
        ASSERT_NE(h, VDL_INVALID_THREAD);
        // The wait must come before got[i] is read, because the new thread writes it.
        ASSERT_EQ(VDL_Thread_Wait(h), 0);
        EXPECT_GE(got[i], (size_t)sizes[i]);
    }
    EXPECT_GT(got[1], got[0]);
    EXPECT_GT(Utils_GetThreadStackSize(), 0u);
}

TEST(UtilsMisc, MutexForwardsAreReentrant)
{
    VDL_MUTEX_T mx;
    ASSERT_EQ(Utils_MutexCreate(&mx), 0);
    EXPECT_EQ(Utils_MutexLock(&mx), 0);
    // The same thread locks twice, so a non-recursive mutex would fail or hang here. Two unlocks
    // balance the count before the destroy.
    EXPECT_EQ(Utils_MutexLock(&mx), 0);
    EXPECT_EQ(Utils_MutexUnlock(&mx), 0);
    EXPECT_EQ(Utils_MutexUnlock(&mx), 0);
    EXPECT_EQ(Utils_MutexDestroy(&mx), 0);
}

} // namespace
