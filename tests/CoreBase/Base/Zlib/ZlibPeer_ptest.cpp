/* Our gzip and zlib streams read by python's gzip and zlib modules and by gzip -t, and theirs read by us. */
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Zlib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks compression and checksum results in both directions against python and the gzip tool,
// with plain files as the exchange medium. SetUp starts the library, makes a scratch directory and
// builds six payloads; the tests loop over these, and TearDown removes the directory and stops the
// library. In a loop one side writes a file, a shell command turns it into a second file, and the
// other side's bytes are compared with the payload. The peer's exit status is asserted before its
// output is read. The counter n in the file names keeps the payloads of one test apart.
const char* const PYTHON = "/usr/bin/python3";

// A file that cannot be opened gives an empty vector, not an error. The payloads hold at least one
// byte, so a comparison with one of them then fails.
std::vector<BYTE> ReadFile(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& strPath, const BYTE* pData, size_t uLen)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pData), (std::streamsize)uLen);
}

/* The exit status of a shell command, -1 when it did not run. */
int RunShell(const std::string& strCmd)
{
    int iStatus = system(strCmd.c_str());
    // system() returns a wait status, not an exit code: exit 1 arrives as 256 and WEXITSTATUS
    // turns it back into 1. A shell ended by a signal yields -1 here, and a command the shell
    // cannot find yields 127.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

/* Runs a python snippet that reads argv[1] and writes argv[2]. */
int RunPython(const std::string& strCode, const std::string& strIn, const std::string& strOut)
{
    // The snippet sits between single quotes for the shell, so it must not contain one itself; the
    // callers use double quotes in their python code. The paths are not quoted and must stay free
    // of blanks.
    return RunShell(std::string(PYTHON) + " -c '" + strCode + "' " + strIn + " " + strOut);
}

class ZlibPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char szTemplate[] = "/tmp/zlibpeer.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
        /* Text-like, random and empty-ish payloads. */
        std::mt19937 rng(11);
        // Three sizes with two contents each make six payloads. The generator's seed is constant,
        // so a failing payload comes back on the next run.
        for (size_t uLen : {1u, 1000u, 100000u}) {
            std::vector<BYTE> vecText(uLen), vecRandom(uLen);
            for (size_t i = 0; i < uLen; ++i) {
                // The text is 19 characters long without its terminator, so the modulus repeats it
                // with no zero byte in between.
                vecText[i] = (BYTE)("<media frame=\"1\"/>\n"[i % 19]);
                vecRandom[i] = (BYTE)rng();
            }
            m_vecPayloads.push_back(vecText);
            m_vecPayloads.push_back(vecRandom);
        }
    }
    void TearDown() override
    {
        RunShell("rm -rf " + m_strDir);
        CoreBase_Fini();
    }
    std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }

    std::string m_strDir;
    std::vector<std::vector<BYTE>> m_vecPayloads;
};

} // namespace

TEST_F(ZlibPeerTest, OurGzipIsReadByPythonAndGzip)
{
    int n = 0;
    for (const auto& vecSrc : m_vecPayloads) {
        // Random bytes do not shrink and the gzip header and trailer come on top, so the output
        // may be longer than the source. The 1024 extra bytes leave room for that, even for the
        // one-byte payload.
        std::vector<BYTE> vecGz(vecSrc.size() + 1024);
        int iGz = CoreBase_GzipCompress(vecSrc.data(), (int)vecSrc.size(), vecGz.data(), (int)vecGz.size());
        ASSERT_GT(iGz, 0);
        std::string strGz = Path("ours" + std::to_string(n) + ".gz");
        std::string strOut = Path("ours" + std::to_string(n) + ".out");
        WriteFile(strGz, vecGz.data(), (size_t)iGz);
        // gzip -t checks the stream against the checksum and length in its trailer; the python
        // step below recovers the bytes themselves.
        EXPECT_EQ(RunShell("gzip -t " + strGz), 0) << vecSrc.size();
        ASSERT_EQ(
            RunPython(
                "import gzip,sys; open(sys.argv[2],\"wb\").write(gzip.decompress(open(sys.argv[1],\"rb\").read()))",
                strGz, strOut),
            0);
        EXPECT_EQ(ReadFile(strOut), vecSrc) << vecSrc.size();
        ++n;
    }
}

TEST_F(ZlibPeerTest, TheirGzipIsReadByUs)
{
    int n = 0;
    for (const auto& vecSrc : m_vecPayloads) {
        std::string strIn = Path("plain" + std::to_string(n));
        WriteFile(strIn, vecSrc.data(), vecSrc.size());
        /* python writes a bare header; gzip the tool adds the file name and time. */
        std::string strPy = Path("py" + std::to_string(n) + ".gz");
        ASSERT_EQ(
            RunPython(
                "import gzip,sys; open(sys.argv[2],\"wb\").write(gzip.compress(open(sys.argv[1],\"rb\").read(), 9))",
                strIn, strPy),
            0);
        // The tool picks its output name itself by adding .gz to the input name, so this must
        // match strIn. -k leaves the plain file in place.
        std::string strTool = strIn + ".gz";
        ASSERT_EQ(RunShell("gzip -k -6 " + strIn), 0);
        for (const std::string& strGz : {strPy, strTool}) {
            std::vector<BYTE> vecGz = ReadFile(strGz);
            // The output buffer is exactly as long as the payload, so the call has to succeed
            // without any spare room.
            std::vector<BYTE> vecOut(vecSrc.size());
            ASSERT_EQ(CoreBase_GzipUnCompress(vecGz.data(), (int)vecGz.size(), vecOut.data(), (int)vecOut.size()),
                      (int)vecSrc.size())
                << strGz;
            EXPECT_EQ(vecOut, vecSrc) << strGz;
        }
        ++n;
    }
}

TEST_F(ZlibPeerTest, ZlibStreamsBothWays)
{
    int n = 0;
    for (const auto& vecSrc : m_vecPayloads) {
        /* Ours to python. */
        std::vector<BYTE> vecZ(vecSrc.size() + 1024);
        int iZ = CoreBase_Compress(vecSrc.data(), (DWORD)vecSrc.size(), vecZ.data(), (DWORD)vecZ.size());
        ASSERT_GT(iZ, 0);
        std::string strZ = Path("ours" + std::to_string(n) + ".z");
        std::string strOut = Path("ours" + std::to_string(n) + ".zout");
        WriteFile(strZ, vecZ.data(), (size_t)iZ);
        ASSERT_EQ(
            RunPython(
                "import zlib,sys; open(sys.argv[2],\"wb\").write(zlib.decompress(open(sys.argv[1],\"rb\").read()))",
                strZ, strOut),
            0);
        EXPECT_EQ(ReadFile(strOut), vecSrc);

        /* Python's to us. */
        std::string strIn = Path("zplain" + std::to_string(n));
        std::string strPyZ = Path("py" + std::to_string(n) + ".z");
        WriteFile(strIn, vecSrc.data(), vecSrc.size());
        ASSERT_EQ(
            RunPython(
                "import zlib,sys; open(sys.argv[2],\"wb\").write(zlib.compress(open(sys.argv[1],\"rb\").read(), 1))",
                strIn, strPyZ),
            0);
        // Python packed this with level 1, its fastest, while the direction above uses whatever
        // level the library picks.
        std::vector<BYTE> vecPyZ = ReadFile(strPyZ);
        std::vector<BYTE> vecBack(vecSrc.size());
        ASSERT_EQ(CoreBase_UnCompress(vecPyZ.data(), (DWORD)vecPyZ.size(), vecBack.data(), (DWORD)vecBack.size()),
                  (int)vecSrc.size());
        EXPECT_EQ(vecBack, vecSrc);
        ++n;
    }
}

TEST_F(ZlibPeerTest, Crc32MatchesPython)
{
    int n = 0;
    for (const auto& vecSrc : m_vecPayloads) {
        DWORD dwCrc = 0;
        // The running checksum starts from 0, which is also the start value python's crc32 takes
        // when none is given.
        ASSERT_TRUE(CoreBase_CRC32(0, vecSrc.data(), (DWORD)vecSrc.size(), &dwCrc));
        std::string strIn = Path("crc" + std::to_string(n));
        std::string strOut = strIn + ".txt";
        WriteFile(strIn, vecSrc.data(), vecSrc.size());
        ASSERT_EQ(
            RunPython(
                "import zlib,sys; open(sys.argv[2],\"w\").write(str(zlib.crc32(open(sys.argv[1],\"rb\").read())))",
                strIn, strOut),
            0);
        std::vector<BYTE> vecText = ReadFile(strOut);
        // Python 3 returns an unsigned number and DWORD is unsigned too, so the decimal texts
        // agree even when the top bit is set. str() adds no newline.
        EXPECT_EQ(std::string(vecText.begin(), vecText.end()), std::to_string(dwCrc));
        ++n;
    }
}
