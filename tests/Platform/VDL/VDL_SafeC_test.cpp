/*
 * Checks the bounded memory and string copies against tables of result codes and buffer contents,
 * then the call-site macro that stores the code and reports failures. The codes seen here are 0
 * for success, 22 for a null destination, 34 for a bad size, 150 for a null source, 162 for
 * something that does not fit and 182 for overlap. Table tests fill the buffer with a known
 * pattern first, so both the written bytes and the untouched ones can be proved. The handler tests
 * share a global report list and one registered handler, so they clear the list and end with no
 * handler set.
 */
#include "VDL_SafeC.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

namespace {

struct MemCase {
    const char* szName;
    bool bNullDest;
    QWORD qwDestMax;
    bool bNullSrc;
    QWORD qwCount;
    int iExpect;
    /* What the 16-byte destination holds afterwards: 'u' untouched, 'c' copied or filled over
     * qwCount bytes, 'f' filled over qwDestMax bytes, 'z' zero-filled over qwDestMax bytes. */
    char cAfter;
};

// The smallest size that is refused. The real buffers are far smaller, so such a call must fail
// before it writes anything.
constexpr QWORD kOver = VDL_RSIZE_MAX + 1;

TEST(VdlSafeC, MemsetFollowsTheResultTable)
{
    // Size 0 is an error only with a count: 4 bytes into nothing gives 34, while 0 bytes into
    // nothing succeeds. Too large a count still fills what fits and then reports 162.
    const MemCase cases[] = {
        {"fits", false, 16, false, 10, 0, 'c'},
        {"fills the whole buffer", false, 16, false, 16, 0, 'c'},
        {"count above the size fills the size", false, 16, false, 20, 162, 'f'},
        {"size 0 with a count", false, 0, false, 4, 34, 'u'},
        {"size 0 and count 0 is nothing to do", false, 0, false, 0, 0, 'u'},
        {"size above the largest", false, kOver, false, 4, 34, 'u'},
        {"null destination", true, 16, false, 4, 22, 'u'},
    };
    for (const MemCase& c : cases) {
        unsigned char abyBuf[24];
        memset(abyBuf, 0xEE, sizeof(abyBuf));
        int iRet = VDL_MEMSET_S(c.bNullDest ? nullptr : abyBuf, c.qwDestMax, 0x5A, c.qwCount);
        EXPECT_EQ(c.iExpect, iRet) << c.szName;
        // The number of leading bytes that must have changed. A count of 20 with size 16 is marked
        // 'f', so bytes 0 to 15 hold 0x5A and 16 to 23 keep 0xEE.
        size_t filled = c.cAfter == 'c' ? c.qwCount : c.cAfter == 'f' ? c.qwDestMax : 0;
        // Runs over all 24 bytes, eight more than the size the call was told, so a write past the
        // end is caught.
        for (size_t i = 0; i < sizeof(abyBuf); ++i) {
            ASSERT_EQ(i < filled ? 0x5A : 0xEE, abyBuf[i]) << c.szName << " byte " << i;
        }
    }
}

TEST(VdlSafeC, MemcpyFollowsTheResultTable)
{
    // Unlike the fill, a copy that does not fit keeps no part: 17 bytes into 16 leave sixteen
    // zeros. Size 0 is refused here even with count 0.
    const MemCase cases[] = {
        {"fits", false, 16, false, 10, 0, 'c'},
        {"count 0 copies nothing", false, 16, false, 0, 0, 'u'},
        {"exactly the size", false, 16, false, 16, 0, 'c'},
        {"count above the size resets", false, 16, false, 17, 162, 'z'},
        {"null source resets", false, 16, true, 4, 150, 'z'},
        {"null destination", true, 16, false, 4, 22, 'u'},
        {"size 0", false, 0, false, 0, 34, 'u'},
        {"size above the largest", false, kOver, false, 4, 34, 'u'},
    };
    // The values 1 to 24 differ from each other, from zero and from 0xEE, so a copied byte cannot
    // be mistaken for a reset or untouched one.
    unsigned char abySrc[24];
    for (size_t i = 0; i < sizeof(abySrc); ++i) {
        abySrc[i] = (unsigned char)(i + 1);
    }
    for (const MemCase& c : cases) {
        unsigned char abyBuf[24];
        memset(abyBuf, 0xEE, sizeof(abyBuf));
        int iRet = VDL_MEMCPY_S(c.bNullDest ? nullptr : abyBuf, c.qwDestMax, c.bNullSrc ? nullptr : abySrc, c.qwCount);
        EXPECT_EQ(c.iExpect, iRet) << c.szName;
        for (size_t i = 0; i < sizeof(abyBuf); ++i) {
            unsigned char byWant = 0xEE;
            if (c.cAfter == 'c' && i < c.qwCount) {
                byWant = abySrc[i];
            } else if (c.cAfter == 'z' && i < c.qwDestMax) {
                byWant = 0;
            }
            ASSERT_EQ(byWant, abyBuf[i]) << c.szName << " byte " << i;
        }
    }
}

TEST(VdlSafeC, MemcpyRefusesOverlapAndResetsTheDestination)
{
    unsigned char abyBuf[32];
    for (size_t i = 0; i < sizeof(abyBuf); ++i) {
        abyBuf[i] = (unsigned char)(i + 1);
    }
    // The source covers bytes 0 to 7 and the destination 4 to 19, so they share 4 to 7. The reset
    // clears the full destination size of 16, not just the 8 counted bytes.
    EXPECT_EQ(182, VDL_MEMCPY_S(abyBuf + 4, 16, abyBuf, 8));
    for (size_t i = 4; i < 20; ++i) {
        EXPECT_EQ(0, abyBuf[i]) << i;
    }
    // The neighbours on both sides of the destination, bytes 0 and 20, keep their values.
    EXPECT_EQ(1, abyBuf[0]);
    EXPECT_EQ(21, abyBuf[20]);
    /* Adjacent ranges do not overlap. */
    EXPECT_EQ(0, VDL_MEMCPY_S(abyBuf + 24, 8, abyBuf + 20, 4));
    // The source ended at byte 23 and the destination began at 24. The first source byte, 21 at
    // index 20, must have arrived.
    EXPECT_EQ(21, abyBuf[24]);
}

struct StrCase {
    const char* szName;
    bool bNullDest;
    QWORD qwDestMax;
    const char* szSrc; /* null: a null source */
    QWORD qwCount;     /* VDL_STRNCPY_S only */
    int iExpect;
    const char* szAfter; /* null: destination untouched */
};

// Runs one table through either string copy: bBounded selects VDL_STRNCPY_S, and without it
// qwCount is ignored.
void RunStringCases(const std::vector<StrCase>& cases, bool bBounded)
{
    for (const StrCase& c : cases) {
        char szBuf[16];
        // The fill has no terminator, so a string comparison can only succeed if the call wrote
        // one itself.
        memset(szBuf, 'x', sizeof(szBuf));
        char* pDest = c.bNullDest ? nullptr : szBuf;
        int iRet = bBounded ? VDL_STRNCPY_S(pDest, c.qwDestMax, c.szSrc, c.qwCount)
                            : VDL_STRCPY_S(pDest, c.qwDestMax, c.szSrc);
        EXPECT_EQ(c.iExpect, iRet) << c.szName;
        if (c.szAfter == nullptr) {
            // An untouched destination is compared over all 16 bytes; otherwise the text is
            // compared only up to its terminator.
            EXPECT_EQ(std::string(sizeof(szBuf), 'x'), std::string(szBuf, sizeof(szBuf))) << c.szName;
        } else {
            EXPECT_STREQ(c.szAfter, szBuf) << c.szName;
        }
    }
}

TEST(VdlSafeC, StrcpyFollowsTheResultTable)
{
    // The terminator counts towards the size: seven characters need 8 bytes and fit, eight need 9
    // and give 162 with an empty result.
    RunStringCases(
        {
            {"fits", false, 8, "abc", 0, 0, "abc"},
            {"longest that fits", false, 8, "1234567", 0, 0, "1234567"},
            {"needs the whole destination", false, 8, "12345678", 0, 162, ""},
            {"longer than the destination", false, 8, "123456789abc", 0, 162, ""},
            {"null source", false, 8, nullptr, 0, 150, ""},
            {"null destination", true, 8, "abc", 0, 22, nullptr},
            {"size 0", false, 0, "abc", 0, 34, nullptr},
            {"size above the largest", false, kOver, "abc", 0, 34, nullptr},
        },
        false);
}

TEST(VdlSafeC, StrncpyFollowsTheResultTable)
{
    // What must fit is the smaller of count and source length, plus the terminator. Count 100 with
    // "abc" needs 4 bytes and fits; count 8 of a longer text needs 9 and does not. A count above
    // the largest is refused even for a short text, and count 0 succeeds even with a null source.
    RunStringCases(
        {
            {"count below the length copies a prefix", false, 8, "abcdef", 3, 0, "abc"},
            {"count above the length copies the string", false, 8, "abc", 100, 0, "abc"},
            {"prefix leaves room for the terminator", false, 8, "123456789", 7, 0, "1234567"},
            {"prefix needs the whole destination", false, 8, "123456789", 8, 162, ""},
            {"count 0 empties the destination", false, 8, "abc", 0, 0, ""},
            {"count 0 with a null source", false, 8, nullptr, 0, 0, ""},
            {"count above the largest", false, 8, "abc", kOver, 162, ""},
            {"null source", false, 8, nullptr, 3, 150, ""},
            {"null destination", true, 8, "abc", 3, 22, nullptr},
            {"size 0", false, 0, "abc", 3, 34, nullptr},
        },
        true);
}

TEST(VdlSafeC, StringCopiesReadNoFurtherThanTheirBound)
{
    /* A source without terminator: only the counted bytes may be read. */
    char abySrc[4] = {'w', 'x', 'y', 'z'};
    char szBuf[8];
    // Four counted bytes plus the added terminator take 5 of the 8 bytes.
    EXPECT_EQ(0, VDL_STRNCPY_S(szBuf, sizeof(szBuf), abySrc, sizeof(abySrc)));
    EXPECT_STREQ("wxyz", szBuf);
    // No terminator is found within the 4 bytes the destination allows, so the search must end
    // there with 162 and not go on to a fifth source byte.
    EXPECT_EQ(162, VDL_STRCPY_S(szBuf, 4, abySrc));
    EXPECT_STREQ("", szBuf);
}

TEST(VdlSafeC, StringCopiesRefuseOverlap)
{
    char szBuf[16] = "abcdefgh";
    // The text with its terminator lies in bytes 0 to 8 and the destination starts at 2. The reset
    // empties the destination but leaves the source bytes before it.
    EXPECT_EQ(182, VDL_STRCPY_S(szBuf + 2, 10, szBuf));
    EXPECT_EQ('\0', szBuf[2]);
    EXPECT_EQ('a', szBuf[0]);
    char szOther[16] = "abcdefgh";
    // Overlap in the other direction: the destination starts first, and its 16 bytes contain the
    // source bytes 1 to 5.
    EXPECT_EQ(182, VDL_STRNCPY_S(szOther, 16, szOther + 1, 5));
    EXPECT_EQ('\0', szOther[0]);
    /* A destination right behind the counted source bytes does not overlap them. */
    char szAdjacent[16] = "abcdXXXXXXXX";
    // Only bytes 0 to 3 are counted as source, although the text runs on into the destination at
    // byte 4.
    EXPECT_EQ(0, VDL_STRNCPY_S(szAdjacent + 4, 8, szAdjacent, 4));
    EXPECT_STREQ("abcd", szAdjacent + 4);
}

// The texts are held as strings, so a report does not depend on the handler's pointers staying
// valid.
struct Report {
    std::string file, function, name;
    QWORD line;
    int32_t code;
};
std::vector<Report> g_reports;

void RecordReport(const char* szFile, QWORD qwLine, const char* szFunction, const char* szName, int32_t iErrno)
{
    g_reports.push_back({szFile, szFunction, szName, qwLine, iErrno});
}

TEST(VdlSafeC, ErrorHandleWithoutHandlerDoesNothing)
{
    // Clears the handler first, so the test does not depend on what was registered before.
    VDL_SafeC_RegisterErrorHandle(nullptr);
    g_reports.clear();
    __vdl_safec_error_handle("a.cpp", 1, "f", "VDL_MEMCPY_S", 34);
    char szBuf[4];
    // "too long" needs 9 bytes and gets 4. The code is returned and stored even when nobody is
    // there to receive a report.
    EXPECT_EQ(162, VDL_SAFEC_CALL(VDL_STRCPY_S(szBuf, sizeof(szBuf), "too long")));
    EXPECT_EQ(162, __vdl_safec_errno_t);
    EXPECT_TRUE(g_reports.empty());
}

TEST(VdlSafeC, CallSiteStoresTheCodeAndReportsFailuresToTheHandler)
{
    g_reports.clear();
    // Registering returns the handler it replaces; null here means none was set, so an earlier
    // test must not leave one behind.
    EXPECT_EQ(nullptr, VDL_SafeC_RegisterErrorHandle(RecordReport));

    char szBuf[8];
    unsigned char abyBuf[8];
    EXPECT_EQ(0, VDL_SAFEC_CALL(VDL_STRCPY_S(szBuf, sizeof(szBuf), "ok")));
    EXPECT_EQ(0, __vdl_safec_errno_t);
    EXPECT_TRUE(g_reports.empty()) << "success is not reported";

    // The call under test has to stay on the very next line. Anything put between the two makes
    // the line check below fail.
    const int iLine = __LINE__ + 1;
    EXPECT_EQ(162, VDL_SAFEC_CALL(VDL_MEMSET_S(abyBuf, sizeof(abyBuf), 0, 20)));
    EXPECT_EQ(162, __vdl_safec_errno_t);
    EXPECT_EQ(22, VDL_SAFEC_CALL(VDL_MEMCPY_S(nullptr, 8, abyBuf, 4)));
    EXPECT_EQ(34, VDL_SAFEC_CALL(VDL_STRNCPY_S(szBuf, 0, "x", 1)));
    EXPECT_EQ(150, VDL_SAFEC_CALL(VDL_STRCPY_S(szBuf, sizeof(szBuf), nullptr)));
    EXPECT_EQ(150, __vdl_safec_errno_t);

    // Four calls failed, so four reports are expected in call order; the successful copy added
    // none.
    ASSERT_EQ(4u, g_reports.size());
    const char* aszNames[] = {"VDL_MEMSET_S", "VDL_MEMCPY_S", "VDL_STRNCPY_S", "VDL_STRCPY_S"};
    const int32_t aiCodes[] = {162, 22, 34, 150};
    for (size_t i = 0; i < 4; ++i) {
        // The reported name is the function alone, without the arguments written inside the macro.
        EXPECT_EQ(aszNames[i], g_reports[i].name);
        EXPECT_EQ(aiCodes[i], g_reports[i].code);
        EXPECT_EQ(__FILE__, g_reports[i].file);
        EXPECT_EQ(std::string(__func__), g_reports[i].function);
    }
    EXPECT_EQ((QWORD)iLine, g_reports[0].line);

    g_reports.clear();
    // Called directly, the function hands its arguments to the handler as they are, with no call
    // site involved.
    __vdl_safec_error_handle("x.cpp", 7, "F", "VDL_MEMCPY_S", 182);
    ASSERT_EQ(1u, g_reports.size());
    EXPECT_EQ("x.cpp", g_reports[0].file);
    EXPECT_EQ(7u, g_reports[0].line);
    EXPECT_EQ(182, g_reports[0].code);

    // Takes the handler out again, so failures in later tests are not recorded here, and confirms
    // that it was still the registered one.
    EXPECT_EQ(RecordReport, VDL_SafeC_RegisterErrorHandle(nullptr));
}

} // namespace
