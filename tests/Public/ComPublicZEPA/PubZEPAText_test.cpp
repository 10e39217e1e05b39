// The text, time, address and status helpers, one table row per case the helpers must tell apart.
#include "LogCapture.h"

#include <gtest/gtest.h>

#include "PubZEPAHelpers.h"

#include <string.h>
#include <string>

namespace {

// Calls the text, date, address and key helpers with literal inputs and compares the answers with
// fixed values. Many checks come in pairs that differ in one byte, one length or one field, so a
// failure points at a single rule. The helpers are called directly without a fixture, and two
// tests open a log capture of their own. The last-error value is shared state: the address test
// clears it before the call whose error it reads.
TEST(PubText, DateTime)
{
    // 1900 divides by 100 but not by 400 and has no 29 February; 2000 divides by 400 and has one.
    EXPECT_FALSE(PUB_CheckDateTime(1900, 2, 29, 0, 0, 0));
    EXPECT_TRUE(PUB_CheckDateTime(2000, 2, 29, 0, 0, 0));
    EXPECT_FALSE(PUB_CheckDateTime(2023, 2, 29, 0, 0, 0));
    EXPECT_TRUE(PUB_CheckDateTime(2024, 2, 29, 0, 0, 0));
    // Hour 24 is accepted as the end of a day only at exactly 24:00:00, so one second more is
    // refused.
    EXPECT_TRUE(PUB_CheckDateTime(2024, 1, 1, 24, 0, 0));
    EXPECT_FALSE(PUB_CheckDateTime(2024, 1, 1, 24, 0, 1));
    EXPECT_FALSE(PUB_CheckDateTime(2024, 4, 31, 0, 0, 0));
    EXPECT_TRUE(PUB_CheckDateTime(2024, 12, 31, 23, 59, 59));
    EXPECT_FALSE(PUB_CheckDateTime(2024, 13, 1, 0, 0, 0));
    EXPECT_FALSE(PUB_CheckDateTime(2024, 1, 0, 0, 0, 0));
    EXPECT_FALSE(PUB_CheckDateTime(2024, 1, 1, 0, 60, 0));
}

TEST(PubText, Padding)
{
    // The result is the length left once the padding is removed, so a full block of 16s gives 0,
    // and -1 means refused. A caller must not treat 0 as a failure.
    BYTE abyFull[16];
    memset(abyFull, 16, sizeof(abyFull));
    EXPECT_EQ(PUB_CheckPKCS7Padding(abyFull, 16), 0);
    // The last byte asks for 3 padding bytes and three are there, which leaves 5 - 3 = 2.
    const BYTE abyThree[] = {9, 9, 3, 3, 3};
    EXPECT_EQ(PUB_CheckPKCS7Padding(abyThree, 5), 2);
    // Only 3 of the 4 bytes are passed. The last of these is 3, so all three would have to be 3,
    // and the 9 and the 2 are not.
    const BYTE abyBad[] = {9, 2, 3, 3};
    EXPECT_EQ(PUB_CheckPKCS7Padding(abyBad, 3), -1);
    const BYTE abyZero[] = {0};
    EXPECT_EQ(PUB_CheckPKCS7Padding(abyZero, 1), -1);
    // The last byte asks for 5 padding bytes, more than the 2 there are.
    const BYTE abyTooLong[] = {5, 5};
    EXPECT_EQ(PUB_CheckPKCS7Padding(abyTooLong, 2), -1);
    // 0x85 is the top bit plus 5. The first call reports the bit and clears it in place, so the
    // second finds none.
    BYTE byValue = 0x85;
    EXPECT_TRUE(PUB_TakeContinuationBit(&byValue));
    EXPECT_EQ(byValue, 0x05);
    EXPECT_FALSE(PUB_TakeContinuationBit(&byValue));
}

TEST(PubText, FindAndMiddle)
{
    const char* szText = "abc<tag>value</tag>rest";
    const BYTE* pBuf = (const BYTE*)szText;
    // The mark covers bytes 3 to 7, so a search length of 8 is the least that finds it.
    EXPECT_EQ(PUB_FindMemory(pBuf, "<tag>", (DWORD)strlen(szText)), pBuf + 3);
    EXPECT_EQ(PUB_FindMemory(pBuf, "<tag>", 7), nullptr); /* not within the first 7 bytes */
    EXPECT_EQ(PUB_FindMemory(pBuf, "", 3), pBuf);
    EXPECT_EQ(PUB_FindMemory(nullptr, "a", 3), nullptr);
    // "rest" covers offsets 19 to 22. A limit of 20 cuts it off, while a limit beyond the end of
    // the text does no harm.
    EXPECT_EQ(PUB_FindSubString(szText, "rest", 100), szText + 19);
    EXPECT_EQ(PUB_FindSubString(szText, "rest", 20), nullptr);
    DWORD dwLen = 0;
    const BYTE* pMid = PUB_GetMiddleString(pBuf, "<tag>", "</tag>", (DWORD)strlen(szText), &dwLen);
    ASSERT_NE(pMid, nullptr);
    // The result points into the searched buffer and has no terminator of its own, so dwLen must
    // bound it.
    EXPECT_EQ(std::string((const char*)pMid, dwLen), "value");
    EXPECT_EQ(PUB_GetMiddleString(pBuf, "<nope>", nullptr, (DWORD)strlen(szText), &dwLen), nullptr);
    EXPECT_EQ(PUB_GetMiddleString(pBuf, "<tag>", "</x>", (DWORD)strlen(szText), &dwLen), nullptr);
    pMid = PUB_GetMiddleString(pBuf, "<tag>", nullptr, (DWORD)strlen(szText), &dwLen);
    // Without an end mark the reported length is 8, the 3 bytes before the mark plus its own 5,
    // and not the 15 bytes that follow it.
    EXPECT_EQ(dwLen, 8u);
    EXPECT_EQ(PUB_GetMiddleString(pBuf, nullptr, nullptr, 5, &dwLen), pBuf);
    EXPECT_EQ(PUB_GetMiddleString(pBuf, "a", "b", 0, &dwLen), nullptr);
}

TEST(PubText, StatusAndResultTexts)
{
    // The prefix and the hex digits are accepted in either case. Unknown codes, such as
    // 0x0050003f, and text that is no code both end at 4110, as does a null pointer below.
    const struct {
        const char* szText;
        int iWant;
    } aRows[] = {
        {"0x00000000", 0},    {"0x00100003", 23},   {"0X0050003A", 4009}, {"0x00500032", 4001},
        {"0x0050003e", 4013}, {"0x0050003f", 4110}, {"0x00600026", 4105}, {"0x0070000a", 4103},
        {"0x00d00001", 17},   {"garbage", 4110},    {"0x0040001A", 29},
    };
    for (const auto& row : aRows) {
        EXPECT_EQ(PUB_StatusStringToError(row.szText), row.iWant) << row.szText;
    }
    EXPECT_EQ(PUB_StatusStringToError(nullptr), 4110);
    EXPECT_EQ(PUB_ResultStringToError("1"), 0);
    EXPECT_EQ(PUB_ResultStringToError("4"), 29);
    EXPECT_EQ(PUB_ResultStringToError("7"), 11);
    EXPECT_EQ(PUB_ResultStringToError("8"), 4110);
}

TEST(PubText, Addresses)
{
    zepa_test::CoreLogCapture log;
    PUB_IP_ADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    strcpy(struAddr.szIP, "127.0.0.1");
    struAddr.wPort = 80;
    EXPECT_TRUE(PUB_CheckIpAddr(&struAddr));
    struAddr.wPort = 0;
    EXPECT_FALSE(PUB_CheckIpAddr(&struAddr));
    struAddr.wPort = 80;
    // Index 3 is the first dot of the address. 0x7F and 0x1F lie just outside printable ASCII, one
    // above its end and one below its start.
    struAddr.szIP[3] = 0x7F;
    EXPECT_FALSE(PUB_CheckIpAddr(&struAddr));
    struAddr.szIP[3] = 0x1F;
    EXPECT_FALSE(PUB_CheckIpAddr(&struAddr));
    // Fills the whole field so that no terminator is left; the port is still 80 and cannot be the
    // cause of the refusal.
    memset(struAddr.szIP, '1', sizeof(struAddr.szIP));
    EXPECT_FALSE(PUB_CheckIpAddr(&struAddr));
    memset(&struAddr, 0, sizeof(struAddr));
    // The same zeroed struct passes or fails by the flag alone, so TRUE is what lets an empty
    // address through.
    EXPECT_TRUE(PUB_CheckIpAddrEx(&struAddr, TRUE));
    EXPECT_FALSE(PUB_CheckIpAddrEx(&struAddr, FALSE));
    // The answer is 1 for IPv4, 2 for IPv6 and 0 for text that is neither.
    EXPECT_EQ(PUB_CheckIP("10.1.2.3"), 1);
    EXPECT_EQ(PUB_CheckIP("fe80::1"), 2);
    EXPECT_EQ(PUB_CheckIP("host"), 0);
    EXPECT_TRUE(PUB_IsDomainName("cam1.example.com"));
    EXPECT_FALSE(PUB_IsDomainName("10.0.0.1"));
    EXPECT_FALSE(PUB_IsDomainName("localhost"));
    // Cleared first, so the parameter error read below must come from this call.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(PUB_IsDomainName(nullptr));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
}

TEST(PubText, KeysUuidsAndPath)
{
    zepa_test::CoreLogCapture log;
    BYTE abyKey[16] = {0};
    EXPECT_TRUE(PUB_IsEmptySessionKey(abyKey));
    EXPECT_TRUE(PUB_IsEmptySessionKey(nullptr));
    abyKey[15] = 1;
    EXPECT_FALSE(PUB_IsEmptySessionKey(abyKey)); /* first byte 0, the rest not all zero */
    EXPECT_TRUE(PUB_IsAllZero(nullptr, 4));
    char szUUID[64];
    // The helper asks for 64 bytes although the text needs just 37 with its terminator.
    EXPECT_FALSE(PUB_GenerateUUID(szUUID, 63));
    ASSERT_TRUE(PUB_GenerateUUID(szUUID, sizeof(szUUID)));
    EXPECT_EQ(strlen(szUUID), 36u);
    char szPath[512];
    ASSERT_TRUE(PUB_GetSDKPath((const void*)&PUB_GetSDKPath, szPath, sizeof(szPath)));
    const size_t uLen = strlen(szPath);
    ASSERT_GT(uLen, 0u);
    EXPECT_EQ(szPath[uLen - 1], '/');
    char szExact[512];
    // A buffer of uLen bytes has no room for the terminator; one byte more is enough.
    EXPECT_FALSE(PUB_GetSDKPath((const void*)&PUB_GetSDKPath, szExact, (DWORD)uLen));
    EXPECT_TRUE(PUB_GetSDKPath((const void*)&PUB_GetSDKPath, szExact, (DWORD)uLen + 1));
    EXPECT_FALSE(PUB_GetSDKPath(nullptr, szExact, 10));
}

} // namespace
