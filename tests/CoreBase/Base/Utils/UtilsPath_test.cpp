/*
 * Pins down how the path helpers rewrite, split and search strings, and how they create
 * directories and find the executable's own. Most cases run from tables of input and expected
 * output, copied into a local buffer because the helpers edit in place. Buffers are often filled
 * with a marker character first, so that bytes left unwritten, or written too far, show up. Only
 * the directory test touches the disk, under a fresh directory that it removes itself.
 */
#include "Utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool IsDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(UtilsPath, ReplaceBlackSlash)
{
    // With bAddTail TRUE a final slash is added unless there is one; with FALSE it is stripped.
    // Double separators are converted but not merged, so two backslashes become two slashes.
    struct {
        const char* in;
        BOOL bAddTail;
        const char* out;
    } cases[] = {
        {"c:\\a\\b", TRUE, "c:/a/b/"}, {"c:\\a\\b\\", TRUE, "c:/a/b/"}, {"/x/y/", FALSE, "/x/y"},
        {"/x/y", FALSE, "/x/y"},       {"a\\\\b", FALSE, "a//b"},       {"", TRUE, "/"},
    };
    for (const auto& c : cases) {
        // The zero fill matters beyond the text itself: a buffer whose last byte is not 0 is
        // refused.
        char buf[260] = {0};
        strcpy(buf, c.in);
        EXPECT_TRUE(Utils_ReplaceBlackSlash(buf, sizeof(buf), c.bAddTail)) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(UtilsPath, ReplaceBlackSlashRefusals)
{
    char buf[8];
    memset(buf, 'a', sizeof(buf));
    EXPECT_FALSE(Utils_ReplaceBlackSlash(buf, sizeof(buf), TRUE)); // last byte not 0
    EXPECT_FALSE(Utils_ReplaceBlackSlash(nullptr, 8, TRUE));
    char one[1] = {0};
    EXPECT_FALSE(Utils_ReplaceBlackSlash(one, 1, TRUE));
    // No room for the separator and its terminator: left as it is.
    char full[4] = {'a', 'b', '\\', 0};
    EXPECT_TRUE(Utils_ReplaceBlackSlash(full, 4, FALSE));
    EXPECT_STREQ(full, "ab");
    // Three characters and the terminator fill all 4 bytes, and a slash would need a fifth. The
    // call still reports success.
    char tight[4] = {'a', 'b', 'c', 0};
    EXPECT_TRUE(Utils_ReplaceBlackSlash(tight, 4, TRUE));
    EXPECT_STREQ(tight, "abc");
}

TEST(UtilsPath, FormatDirPathAndRemoveDoubleSlash)
{
    // An empty path stays empty here, whereas Utils_ReplaceBlackSlash with a tail turns it into
    // "/".
    struct {
        const char* in;
        const char* formatted;
    } fmt[] = {{"a\\b", "a/b/"}, {"a/b/", "a/b/"}, {"x", "x/"}, {"", ""}};
    for (const auto& c : fmt) {
        char buf[64] = {0};
        strcpy(buf, c.in);
        Utils_FormatDirPath(buf);
        EXPECT_STREQ(buf, c.formatted) << c.in;
    }
    Utils_FormatDirPath(nullptr);

    struct {
        const char* in;
        const char* out;
    } dbl[] = {{"a//b", "a/b"}, {"a///b////c", "a/b/c"}, {"//x//", "/x/"}, {"abc", "abc"}, {"/", "/"}};
    for (const auto& c : dbl) {
        // The function takes no size, so the caller must supply the full
        // UTILS_DOUBLE_SLASH_BUF_LEN bytes; it zeroes what follows the result.
        char buf[UTILS_DOUBLE_SLASH_BUF_LEN];
        memset(buf, 'z', sizeof(buf));
        strcpy(buf, c.in);
        Utils_RemoveDoubleSlash(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        for (size_t i = strlen(c.out); i < sizeof(buf); ++i) {
            ASSERT_EQ(buf[i], 0) << c.in << " at " << i;
        }
    }
}

TEST(UtilsPath, RemoveDoubleSlashStaysInsideItsBuffer)
{
    // The buffer is 8 bytes longer than the function may use and has no terminator. The final 'q'
    // shows whether it ran on past its limit.
    char buf[UTILS_DOUBLE_SLASH_BUF_LEN + 8];
    memset(buf, '/', sizeof(buf));
    buf[sizeof(buf) - 1] = 'q';
    Utils_RemoveDoubleSlash(buf);
    EXPECT_STREQ(buf, "/");
    EXPECT_EQ(buf[sizeof(buf) - 1], 'q');
}

TEST(UtilsPath, FileNames)
{
    // Both cut at the last separator of either kind, but Utils_SplitFileName keeps it:
    // "/a/b/c.log" gives "/c.log" rather than "c.log".
    struct {
        const char* in;
        const char* name;
        const char* split;
    } cases[] = {
        {"/a/b/c.log", "c.log", "/c.log"},
        {"c:\\x\\y.txt", "y.txt", "\\y.txt"},
        {"plain", "plain", "plain"},
        {"dir/", "", "/"},
        {"a\\b/c", "c", "/c"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(Utils_GetFileName(c.in), c.name) << c.in;
        char out[VDL_MAX_PATH];
        ASSERT_TRUE(Utils_SplitFileName(c.in, out)) << c.in;
        EXPECT_STREQ(out, c.split) << c.in;
    }
    char out[VDL_MAX_PATH];
    EXPECT_FALSE(Utils_SplitFileName("", out));
    EXPECT_FALSE(Utils_SplitFileName(nullptr, out));
    EXPECT_FALSE(Utils_SplitFileName("a", nullptr));
    // VDL_MAX_PATH characters leave no room for the terminator; one fewer is the longest name
    // accepted.
    std::string longPath(VDL_MAX_PATH, 'p');
    EXPECT_FALSE(Utils_SplitFileName(longPath.c_str(), out));
    std::string justFits(VDL_MAX_PATH - 1, 'p');
    EXPECT_TRUE(Utils_SplitFileName(justFits.c_str(), out));
    EXPECT_EQ(std::string(out), justFits);
}

TEST(UtilsPath, StrNStr)
{
    const char* text = "hello world";
    // The match starts at index 6 and is 5 long, so it needs a limit of at least 11.
    EXPECT_EQ(Utils_StrNStr(text, "world", 11), text + 6);
    EXPECT_EQ(Utils_StrNStr(text, "world", 10), nullptr); // would end past the limit
    EXPECT_EQ(Utils_StrNStr(text, "world", 100), text + 6);
    EXPECT_EQ(Utils_StrNStr(text, "o", 5), text + 4);
    EXPECT_EQ(Utils_StrNStr(text, "xyz", 11), nullptr);
    EXPECT_EQ(Utils_StrNStr(text, "", 3), text);
    EXPECT_EQ(Utils_StrNStr(text, nullptr, 3), text);
    EXPECT_EQ(Utils_StrNStr(nullptr, "a", 3), nullptr);
    EXPECT_EQ(Utils_StrNStr(text, "h", 0), nullptr);
}

TEST(UtilsPath, MakeDirsCreatesEveryLevel)
{
    char tmpl[] = "/tmp/utilspath_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string base(tmpl);
    char path[VDL_MAX_PATH + 1] = {0};
    snprintf(path, sizeof(path), "%s\\one\\two/three", base.c_str());
    EXPECT_TRUE(Utils_MakeDirs(path));
    // The caller's buffer is rewritten too: backslashes become slashes and a final one is added.
    EXPECT_EQ(std::string(path), base + "/one/two/three/");
    EXPECT_TRUE(IsDir(base + "/one"));
    EXPECT_TRUE(IsDir(base + "/one/two"));
    EXPECT_TRUE(IsDir(base + "/one/two/three"));
    // Again: every step exists already, which is no failure.
    EXPECT_TRUE(Utils_MakeDirs(path));
    EXPECT_FALSE(Utils_MakeDirs(nullptr));
    std::string cmd = "rm -rf '" + base + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(UtilsPath, CurExeDirKeepsTrailingSeparator)
{
    char exe[VDL_MAX_PATH * 4] = {0};
    // readlink adds no terminator, so the length it returns marks the end of the path.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string want(exe, (size_t)n);
    want = want.substr(0, want.rfind('/') + 1);

    char buf[VDL_MAX_PATH * 4];
    memset(buf, 'x', sizeof(buf));
    ASSERT_TRUE(Utils_GetCurExeDir(buf, sizeof(buf)));
    EXPECT_EQ(std::string(buf), want);
    for (size_t i = want.size(); i < sizeof(buf); ++i) {
        ASSERT_EQ(buf[i], 0) << i;
    }
    EXPECT_FALSE(Utils_GetCurExeDir(nullptr, 10));
    EXPECT_FALSE(Utils_GetCurExeDir(buf, 1));
}

} // namespace
