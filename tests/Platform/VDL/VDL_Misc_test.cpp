/*
 * Checks the small platform services one by one: start and stop counting, UUIDs, random bytes,
 * clocks, shared libraries, debug output, processor count and byte order. Values that differ from
 * run to run are tested by their form or by bounds, such as a UTC time read between two calls of
 * time(). Fixed results are compared exactly. The tests share no fixture, but the start count
 * belongs to the process, so each start needs its stop.
 */
#include "VDL.h"

#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <set>
#include <string>

namespace {

TEST(VdlMisc, InitAndFiniBalance)
{
    // Two starts allow two stops; the third stop finds the count at zero and is refused. This
    // holds only if nothing else in the process has an open start.
    EXPECT_EQ(0, VDL_InitEx());
    EXPECT_EQ(0, VDL_InitEx());
    EXPECT_EQ(0, VDL_FiniEx());
    EXPECT_EQ(0, VDL_FiniEx());
    EXPECT_EQ(-1, VDL_FiniEx()) << "more stops than starts";
}

TEST(VdlMisc, UuidsAreRandomVersion4InTextForm)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        VDL_UUID uuid;
        ASSERT_EQ(0, VDL_GetUUID(&uuid));
        // A version 4 UUID has 4 in the upper half of byte 6 and the bits 10 at the top of byte 8;
        // the other bits are random.
        EXPECT_EQ(0x40, uuid.by[6] & 0xF0);
        EXPECT_EQ(0x80, uuid.by[8] & 0xC0);
        char szText[64];
        ASSERT_EQ(0, VDL_StringFromUUID(&uuid, szText, sizeof(szText)));
        ASSERT_EQ(36u, strlen(szText));
        // The text groups have 8, 4, 4, 4 and 12 digits, which puts hyphens at 8, 13, 18 and 23.
        // Index 14 begins the third group and is therefore the version digit.
        for (int pos : {8, 13, 18, 23}) {
            EXPECT_EQ('-', szText[pos]);
        }
        EXPECT_EQ('4', szText[14]);
        seen.insert(szText);
    }
    EXPECT_EQ(50u, seen.size());
    VDL_UUID uuid = {};
    // The text takes 36 characters plus the terminator, so 37 bytes are needed and 36 are one too
    // few.
    char szShort[36];
    EXPECT_EQ(-1, VDL_StringFromUUID(&uuid, szShort, sizeof(szShort))) << "no room for the terminator";
}

TEST(VdlMisc, RandomBytesFillTheWholeBuffer)
{
    unsigned char a[64] = {0}, b[64] = {0};
    ASSERT_EQ(0, VDL_GetRandomBytes(a, sizeof(a)));
    ASSERT_EQ(0, VDL_GetRandomBytes(b, sizeof(b)));
    EXPECT_NE(0, memcmp(a, b, sizeof(a)));
    // A random byte may well be zero, so only all sixteen of the last bytes being zero counts as
    // unfilled.
    int iZeroTail = 0;
    for (size_t i = 48; i < sizeof(a); ++i) {
        iZeroTail += a[i] == 0;
    }
    EXPECT_LT(iZeroTail, 16) << "the end of the buffer is filled too";
    EXPECT_EQ(0, VDL_GetRandomBytes(nullptr, 0));
    EXPECT_EQ(-1, VDL_GetRandomBytes(nullptr, 4));
}

TEST(VdlMisc, TimeSources)
{
    UINT64 qwFirst = VDL_GetTimeTick();
    VDL_Sleep(15);
    EXPECT_GE(VDL_GetTimeTick() - qwFirst, 15u);

    // Taken before and after the clock calls, so the UTC seconds must lie between the two whatever
    // the speed of the machine.
    time_t tBefore = time(nullptr);
    VDL_LOCAL_TIME now;
    VDL_GetLocalTime(&now);
    INT64 i64Utc = VDL_GetUTCTimeSec();
    time_t tAfter = time(nullptr);
    EXPECT_GE(i64Utc, (INT64)tBefore);
    EXPECT_LE(i64Utc, (INT64)tAfter);
    struct tm tmLocal;
    localtime_r(&tBefore, &tmLocal);
    EXPECT_EQ(tmLocal.tm_year + 1900, now.iYear);
    EXPECT_GE(now.iMonth, 1);
    EXPECT_LE(now.iMonth, 12);
    EXPECT_GE(now.iMilliSecond, 0);
    EXPECT_LT(now.iMilliSecond, 1000);
    EXPECT_GE(now.iWeekDay, 0);
    EXPECT_LT(now.iWeekDay, 7);
}

TEST(VdlMisc, LibrariesLoadResolveAndTellTheirPath)
{
    void* hDso = VDL_LoadDSo("libc.so.6");
    ASSERT_NE(VDL_INVALID_HANDLE, hDso);
    EXPECT_NE(nullptr, VDL_GetDsoSym(hDso, "getpid"));
    EXPECT_EQ(nullptr, VDL_GetDsoSym(hDso, "VDL_no_such_symbol"));
    char szPath[VDL_MAX_PATH * 4];
    ASSERT_EQ(0, VDL_GetDsoPath(hDso, szPath, sizeof(szPath)));
    EXPECT_NE(std::string::npos, std::string(szPath).find("libc.so.6"));
    char szShort[4];
    EXPECT_EQ(-1, VDL_GetDsoPath(hDso, szShort, sizeof(szShort)));
    EXPECT_EQ(0, VDL_UnloadDSo(hDso));

    EXPECT_EQ(VDL_INVALID_HANDLE, VDL_LoadDSo("libQXZ-not-here.so"));
    EXPECT_EQ(VDL_INVALID_HANDLE, VDL_LoadDSo(""));
    EXPECT_EQ(nullptr, VDL_GetDsoSym(VDL_INVALID_HANDLE, "getpid"));
    EXPECT_EQ(-1, VDL_UnloadDSo(VDL_INVALID_HANDLE));
}

TEST(VdlMisc, DebugOutputGoesToStandardError)
{
    testing::internal::CaptureStderr();
    VDL_OutputDebugString("CLogService::RenameLogFile---rename Failed");
    VDL_OutputDebug("\r\n");
    VDL_OutputDebugString(nullptr);
    // The text arrives unchanged: no line end is added after the first string, and the null
    // pointer adds nothing.
    EXPECT_EQ("CLogService::RenameLogFile---rename Failed\r\n", testing::internal::GetCapturedStderr());
}

TEST(VdlMisc, ProcessorsAndByteOrder)
{
    EXPECT_GE(VDL_GetCPUNumber(), 1);
    // Expects a little-endian host, where conversion to network order swaps the bytes.
    EXPECT_EQ(0x3412, VDL_Htons(0x1234));
    EXPECT_EQ(0x1234, VDL_Ntohs(VDL_Htons(0x1234)));
    EXPECT_EQ(0x78563412u, VDL_Htonl(0x12345678u));
    EXPECT_EQ(0x12345678u, VDL_Ntohl(VDL_Htonl(0x12345678u)));
}

} // namespace
