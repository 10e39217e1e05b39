/*
 * Runs the file, directory and program-path functions against the real file system. The fixture
 * makes a fresh temporary directory for each test and removes it afterwards, so tests can use
 * fixed names without meeting each other's files. Write and ReadAll open, use and close a file in
 * one call, which lets a test check the content on disk between steps. Failures are expected as -1
 * or as the invalid file handle.
 */
#include "VDL.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

class VdlFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* szTmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so the string
        // afterwards holds the real directory name.
        std::string strTemplate = std::string(szTmp != nullptr && szTmp[0] != '\0' ? szTmp : "/tmp") + "/vdlfileXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&strTemplate[0]));
        // Reached only when mkdtemp succeeded, because a failed ASSERT leaves SetUp. The name
        // stays empty otherwise, and TearDown then has nothing to remove.
        m_strDir = strTemplate;
    }
    void TearDown() override
    {
        if (!m_strDir.empty()) {
            std::string strCmd = "rm -rf '" + m_strDir + "'";
            EXPECT_EQ(0, system(strCmd.c_str()));
        }
    }
    std::string Path(const char* szName) const { return m_strDir + "/" + szName; }

    // Reads at most 256 bytes with a single call, which is enough for the short texts used here.
    // The bracketed markers keep a missing file and a read error apart from an empty file, which
    // gives "".
    std::string ReadAll(const std::string& strPath)
    {
        VDL_FILE_T hFile = VDL_OpenFile(strPath.c_str(), VDL_FILE_READ);
        if (hFile == VDL_INVALID_FILE) {
            return "<missing>";
        }
        char buf[256];
        int n = VDL_ReadFile(hFile, buf, sizeof(buf));
        VDL_CloseFile(hFile);
        return n < 0 ? "<error>" : std::string(buf, n);
    }

    bool Write(const std::string& strPath, int iFlags, const char* szText)
    {
        VDL_FILE_T hFile = VDL_OpenFile(strPath.c_str(), iFlags);
        if (hFile == VDL_INVALID_FILE) {
            return false;
        }
        int iLen = (int)strlen(szText);
        // Flushing is tried only after a full write; a short write already makes the result false.
        bool bOk = VDL_WriteFile(hFile, szText, iLen) == iLen && VDL_FileFlush(hFile) == 0;
        // Close stands first in the condition so that the handle is closed even when the write
        // failed.
        return VDL_CloseFile(hFile) == 0 && bOk;
    }

    std::string m_strDir;
};

TEST_F(VdlFile, OpenFlagsCreateAppendTruncateAndRefuse)
{
    const std::string strFile = Path("f.log");
    // The rows form a chain on one file: each starts from the content the row before left. "hello"
    // overwritten by "J" gives "Jello", then the append gives "Jello world". Reordering or
    // removing a row changes what the later ones must expect.
    const struct {
        const char* szStep;
        int iFlags;
        const char* szWrite;
        bool bOpens;
        const char* szAfter;
    } steps[] = {
        {"write without create on a missing file", VDL_FILE_WRITE, "x", false, "<missing>"},
        {"create", VDL_FILE_WRITE | VDL_FILE_CREATE | VDL_FILE_TRUNCATE, "hello", true, "hello"},
        {"write overwrites from the start", VDL_FILE_WRITE, "J", true, "Jello"},
        {"append", VDL_FILE_WRITE | VDL_FILE_APPEND, " world", true, "Jello world"},
        {"append alone writes", VDL_FILE_APPEND, "!", true, "Jello world!"},
        {"truncate", VDL_FILE_WRITE | VDL_FILE_TRUNCATE, "new", true, "new"},
        {"an unknown extra bit is ignored", VDL_FILE_WRITE | VDL_FILE_CREATE | VDL_FILE_TRUNCATE | 32, "bits", true,
         "bits"},
        {"neither read nor write", VDL_FILE_CREATE, "", false, "bits"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.bOpens, Write(strFile, s.iFlags, s.szWrite)) << s.szStep;
        EXPECT_EQ(s.szAfter, ReadAll(strFile)) << s.szStep;
    }
    EXPECT_EQ(VDL_INVALID_FILE, VDL_OpenFile(Path("missing").c_str(), VDL_FILE_READ));
    EXPECT_EQ(VDL_INVALID_FILE, VDL_OpenFile(nullptr, VDL_FILE_READ));
    /* Reading-only with an unknown bit, as the model reader opens its files. */
    VDL_FILE_T hFile = VDL_OpenFile(strFile.c_str(), VDL_FILE_READ | 32);
    ASSERT_NE(VDL_INVALID_FILE, hFile);
    EXPECT_EQ(-1, VDL_WriteFile(hFile, "x", 1)) << "opened for reading only";
    VDL_CloseFile(hFile);
}

TEST_F(VdlFile, SeekSizeAndReadWrite)
{
    const std::string strFile = Path("data.bin");
    VDL_FILE_T hFile = VDL_OpenFile(strFile.c_str(), VDL_FILE_READ | VDL_FILE_WRITE | VDL_FILE_CREATE);
    ASSERT_NE(VDL_INVALID_FILE, hFile);
    EXPECT_EQ(10, VDL_WriteFile(hFile, "0123456789", 10));
    EXPECT_EQ(10, VDL_GetFileSize(hFile));
    // The last argument picks the origin: 0 start, 1 current position, 2 end. The position runs 3,
    // then 7 after reading four bytes, then 9 after moving by 2, which leaves one byte to read.
    // Two before the end of ten bytes is 8.
    EXPECT_EQ(3, VDL_SeekFile(hFile, 3, 0));
    char buf[16];
    EXPECT_EQ(4, VDL_ReadFile(hFile, buf, 4));
    EXPECT_EQ(0, memcmp(buf, "3456", 4));
    EXPECT_EQ(9, VDL_SeekFile(hFile, 2, 1));
    EXPECT_EQ(1, VDL_ReadFile(hFile, buf, sizeof(buf))) << "short read at the end";
    EXPECT_EQ(0, VDL_ReadFile(hFile, buf, sizeof(buf)));
    EXPECT_EQ(8, VDL_SeekFile(hFile, -2, 2));
    // An unknown origin and a target before the start of the file are both refused.
    EXPECT_EQ(-1, VDL_SeekFile(hFile, 0, 7));
    EXPECT_EQ(-1, VDL_SeekFile(hFile, -100, 0));
    EXPECT_EQ(0, VDL_CloseFile(hFile));
    EXPECT_EQ(-1, VDL_ReadFile(VDL_INVALID_FILE, buf, 1));
    EXPECT_EQ(-1, VDL_CloseFile(VDL_INVALID_FILE));
}

TEST_F(VdlFile, RenameDeleteAndAccess)
{
    const std::string strOld = Path("SdkLog_1_w.log");
    const std::string strNew = Path("SdkLog_1.log");
    ASSERT_TRUE(Write(strOld, VDL_FILE_WRITE | VDL_FILE_CREATE, "line"));
    EXPECT_EQ(0, VDL_AccessFile(strOld.c_str()));
    EXPECT_EQ(0, VDL_RenameFile(strOld.c_str(), strNew.c_str()));
    EXPECT_EQ(-1, VDL_AccessFile(strOld.c_str()));
    EXPECT_EQ("line", ReadAll(strNew));
    EXPECT_EQ(0, VDL_DeleteFile(strNew.c_str()));
    EXPECT_EQ(-1, VDL_AccessFile(strNew.c_str()));
    EXPECT_EQ(-1, VDL_DeleteFile(strNew.c_str()));
    EXPECT_EQ(-1, VDL_RenameFile(strNew.c_str(), strOld.c_str()));
}

// Stores the directory flag under the entry name. Returning 0 asks for the next entry, so the map
// ends up with the full listing.
int CollectEntry(const char* szName, int bDir, void* pUser)
{
    (*static_cast<std::map<std::string, int>*>(pUser))[szName] = bDir;
    return 0;
}

// A nonzero return ends the listing. The counter shows how many entries were handed over before it
// stopped.
int StopAtFirst(const char*, int, void* pUser)
{
    ++*static_cast<int*>(pUser);
    return 1;
}

TEST_F(VdlFile, MakeDirCreatesParentsAndListDirReportsEntries)
{
    // None of these levels exists yet, so one call has to create sdklog, a, b and c in turn.
    const std::string strDeep = Path("sdklog/a/b/c");
    EXPECT_EQ(0, VDL_MakeDir(strDeep.c_str()));
    EXPECT_EQ(0, VDL_MakeDir(strDeep.c_str())) << "an existing directory is fine";
    EXPECT_EQ(0, VDL_MakeDir((Path("sdklog/x") + "/").c_str())) << "a trailing separator";
    ASSERT_TRUE(Write(Path("sdklog/file.txt"), VDL_FILE_WRITE | VDL_FILE_CREATE, "f"));
    EXPECT_EQ(-1, VDL_MakeDir(Path("sdklog/file.txt/sub").c_str())) << "a file in the way";
    EXPECT_EQ(-1, VDL_MakeDir(Path("sdklog/file.txt").c_str()));

    std::map<std::string, int> entries;
    ASSERT_EQ(0, VDL_ListDir(Path("sdklog").c_str(), CollectEntry, &entries));
    // Direct children only: b and c lie deeper and are not listed, and neither are "." and "..". A
    // map is compared because directory order is not fixed.
    std::map<std::string, int> expected = {{"a", 1}, {"x", 1}, {"file.txt", 0}};
    EXPECT_EQ(expected, entries);

    int iCalls = 0;
    // Stopping early is not an error, so the result is still 0.
    EXPECT_EQ(0, VDL_ListDir(Path("sdklog").c_str(), StopAtFirst, &iCalls));
    EXPECT_EQ(1, iCalls);
    EXPECT_EQ(-1, VDL_ListDir(Path("none").c_str(), CollectEntry, &entries));
}

TEST(VdlExePath, NamesThisTestProgram)
{
    char szPath[VDL_MAX_PATH * 4];
    ASSERT_EQ(0, VDL_GetCurExePath(szPath, sizeof(szPath)));
    std::string strPath(szPath);
    ASSERT_FALSE(strPath.empty());
    EXPECT_EQ('/', strPath[0]);
    // Ties the test to the name of its executable; renaming the program means changing this text.
    EXPECT_NE(std::string::npos, strPath.rfind("/VDL_File_test"));
    EXPECT_EQ(0, access(szPath, X_OK));

    char szShort[4];
    // Four bytes cannot hold the path. The call must fail and leave an empty string, not a cut-off
    // path that might be taken for a real one.
    EXPECT_EQ(-1, VDL_GetCurExePath(szShort, sizeof(szShort)));
    EXPECT_EQ('\0', szShort[0]);
}

} // namespace
