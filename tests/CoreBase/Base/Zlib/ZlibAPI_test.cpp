/*
 * Tests the zlib binding of the core and the gzip, zlib and CRC-32 calls built on it. Most tests
 * start the core, run data through the CoreBase functions and check both the result and the last
 * error, which they clear beforehand so that an old code cannot pass for a new one. Other tests
 * point the core's library slot at a missing or a fake zlib and read the captured log to see what
 * was reported and how often. The log capture and the slot change both work on the running core,
 * so they must end before it is stopped.
 */
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Zlib.h"
#include "CoreGlobalCtrlBase.h"
#include "DependLibLoader.h"
#include "LogModule.h"
#include "ZlibAPI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Marlo::CCoreGlobalCtrlBase;
using Marlo::CZlibAPI;

namespace {

/* Log lines of the core log, as the log service delivers them (possibly from its own thread). */
class CLogCapture {
public:
    // The log service keeps a pointer to this object until the destructor registers a null
    // callback for the same level. The core must be running at both moments, which holds for a
    // local variable in a ZlibTest body.
    CLogCapture()
    {
        LogModule_RegisterLogCallBack(CCoreGlobalCtrlBase::GetLogService(), ENUM_LOG_LEVEL_INF, OnLine, this);
    }
    ~CLogCapture()
    {
        LogModule_RegisterLogCallBack(CCoreGlobalCtrlBase::GetLogService(), ENUM_LOG_LEVEL_INF, nullptr, nullptr);
    }

    /* Waits until a line holding szText arrived; true when it did within 2 s. */
    bool WaitFor(const std::string& strText)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        // The condition is checked before the first wait, so a line that came before this call is
        // found too.
        return m_cv.wait_for(lock, std::chrono::seconds(2), [&]() { return CountLocked(strText) > 0; });
    }

    /* Lines holding szText so far; a marker line written after the calls makes sure all have come. */
    int CountAfterMarker(const std::string& strText)
    {
        // The counter is shared by all captures, so each marker text is new and cannot match an
        // earlier line.
        static std::atomic<int> s_iMarker{0};
        std::string strMarker = "ZlibAPI_test marker " + std::to_string(++s_iMarker);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", strMarker.c_str());
        EXPECT_TRUE(WaitFor(strMarker));
        // WaitFor has released the mutex by now. It is not recursive, so it could not have been
        // held across that call.
        std::lock_guard<std::mutex> lock(m_mtx);
        return CountLocked(strText);
    }

private:
    static void OnLine(INTER_LOG_CB_INFO* pInfo, void* pUser)
    {
        auto* pThis = static_cast<CLogCapture*>(pUser);
        std::lock_guard<std::mutex> lock(pThis->m_mtx);
        // The text is copied by its given length, so the stored line does not depend on the
        // callback's buffer or on a closing zero.
        pThis->m_vecLines.emplace_back(pInfo->pLogText, pInfo->dwLogLen);
        pThis->m_cv.notify_all();
    }

    // The caller must hold m_mtx. Lines are counted, not hits, so a line holding the text twice
    // counts once.
    int CountLocked(const std::string& strText) const
    {
        int n = 0;
        for (const auto& str : m_vecLines) {
            n += str.find(strText) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<std::string> m_vecLines;
};

// Gives either noise that hardly compresses or a repeated 20-character text that compresses very
// well. The seed is fixed, so each run sees the same bytes.
std::vector<BYTE> MakeData(size_t uLen, bool bRandom, unsigned uSeed = 7)
{
    std::vector<BYTE> vec(uLen);
    std::mt19937 rng(uSeed);
    for (size_t i = 0; i < uLen; ++i) {
        vec[i] = bRandom ? (BYTE)rng() : (BYTE)("stream media server "[i % 20]);
    }
    return vec;
}

/* Points the core's zlib slot at szPath for the scope, then back to the default. */
class CZlibSlot {
public:
    // The old path must be read before the new one is set, since the destructor puts it back. This
    // also happens when a failed ASSERT leaves the test early.
    explicit CZlibSlot(const char* szPath)
    {
        Loader()->GetDllLoadPath(ENUM_DEPEND_LIB_ZLIB, m_szSaved, sizeof(m_szSaved));
        Loader()->SetDllLoadPath(ENUM_DEPEND_LIB_ZLIB, szPath);
    }
    ~CZlibSlot() { Loader()->SetDllLoadPath(ENUM_DEPEND_LIB_ZLIB, m_szSaved); }

private:
    static Marlo::CDependLibLoader* Loader() { return GetCoreGlobalCtrl()->GetDependLibLoader(); }
    char m_szSaved[DEPEND_LIB_PATH_LEN + 1] = {0};
};

const char* const MISSING_ZLIB = "/nonexistent-dir/libz-absent.so.1";

// Each test has its own start and stop of the core. The tests on a missing library and on
// concurrent first use rely on zlib not having been used since that start.
class ZlibTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

} // namespace

TEST(ZlibVersion, ComparesNumbersNotText)
{
    struct {
        const char* szVersion;
        int iExpected; /* sign of the comparison with "1.2.13" */
    } const stCases[] = {
        {"1.2.13", 0},     {"1.2.12", -1},
        {"1.2.9", -1},     {"1.2", -1},
        {"1.2.13.1", 1},   {"1.3", 1},
        {"1.10", 1},       {"1.10.0", 1},
        {"2", 1},          {"1.3.0.1-motley", 1},
        {"1.2.13-dev", 0}, {"1.2.11.1-motley", -1},
        {"", -1},          {"0.9.8", -1},
        {"1.2.130", 1},
    };
    for (const auto& st : stCases) {
        int iRet = CZlibAPI::CompareVersionText(st.szVersion, ZLIB_REQUIRED_VERSION);
        // Only the sign of the result is compared, so the function is free to return any positive
        // or negative number.
        int iSign = (iRet > 0) - (iRet < 0);
        EXPECT_EQ(iSign, st.iExpected) << st.szVersion;
        /* The comparison is antisymmetric. */
        int iBack = CZlibAPI::CompareVersionText(ZLIB_REQUIRED_VERSION, st.szVersion);
        EXPECT_EQ((iBack > 0) - (iBack < 0), -st.iExpected) << st.szVersion;
    }
}

TEST_F(ZlibTest, BindingLoadsTheSystemZlib)
{
    CZlibAPI* pZlib = Marlo::GetZlibAPI();
    ASSERT_NE(pZlib, nullptr);
    EXPECT_EQ(pZlib, Marlo::GetZlibAPI());
    EXPECT_TRUE(pZlib->IsLoaded());
    EXPECT_TRUE(pZlib->CheckAllFunction());
    EXPECT_TRUE(pZlib->CompareVersion());
    // The argument is the default that comes back when the entry point is missing. A null default
    // would not match the stored version, so the check also shows that the function was really
    // called.
    EXPECT_STREQ(pZlib->GetCurZlibVersion(), pZlib->ZlibVersion(nullptr));
    EXPECT_NE(pZlib->GetCrcTable(nullptr), nullptr);

    CLogCapture capture;
    pZlib->PrintZlibInfo(FALSE);
    EXPECT_TRUE(capture.WaitFor(std::string("Zlib: m_fnZlibVersion[") + pZlib->GetCurZlibVersion() +
                                "], m_szCurZlibVersion[" + pZlib->GetCurZlibVersion() + "]"));
}

TEST_F(ZlibTest, GzipRoundTrip)
{
    // The sizes cover a single byte, an ordinary buffer and data longer than the 32 KB window of
    // deflate.
    for (size_t uLen : {1u, 1000u, 70000u}) {
        for (bool bRandom : {false, true}) {
            std::vector<BYTE> vecSrc = MakeData(uLen, bRandom);
            // Noise grows a little when packed, and a single byte still gets the whole gzip frame,
            // so the output needs room beyond uLen.
            std::vector<BYTE> vecGz(uLen + 1024);
            int iGz = CoreBase_GzipCompress(vecSrc.data(), (int)uLen, vecGz.data(), (int)vecGz.size());
            // A gzip stream has a 10-byte header and an 8-byte trailer, so any real result is
            // longer than 18.
            ASSERT_GT(iGz, 18) << uLen;
            EXPECT_EQ(vecGz[0], 0x1f);
            EXPECT_EQ(vecGz[1], 0x8b);
            if (!bRandom && uLen > 100) {
                EXPECT_LT(iGz, (int)uLen / 4);
            }
            // The buffer has exactly the size of the data, so a full buffer at the end of the
            // stream must not be taken for an overflow.
            std::vector<BYTE> vecOut(uLen);
            int iOut = CoreBase_GzipUnCompress(vecGz.data(), iGz, vecOut.data(), (int)vecOut.size());
            ASSERT_EQ(iOut, (int)uLen);
            EXPECT_EQ(vecOut, vecSrc);
        }
    }
}

TEST_F(ZlibTest, GzipFailuresAreReported)
{
    std::vector<BYTE> vecSrc = MakeData(1000, false);
    std::vector<BYTE> vecGz(2000);
    int iGz = CoreBase_GzipCompress(vecSrc.data(), 1000, vecGz.data(), (int)vecGz.size());
    ASSERT_GT(iGz, 0);
    std::vector<BYTE> vecOut(2000);

    /* Decompression into a buffer smaller than the data. */
    CoreBase_SetLastError(0);
    EXPECT_EQ(CoreBase_GzipUnCompress(vecGz.data(), iGz, vecOut.data(), 999), -1);
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_BUFFER_FULL_ERROR);

    /* A cut stream and a damaged one. */
    CoreBase_SetLastError(0);
    // This leaves three of the eight trailer bytes: the data is complete, but the end of the
    // stream never comes.
    EXPECT_EQ(CoreBase_GzipUnCompress(vecGz.data(), iGz - 5, vecOut.data(), (int)vecOut.size()), -1);
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_DATA_ERROR);
    std::vector<BYTE> vecBad(vecGz.begin(), vecGz.begin() + iGz);
    // The trailer is the CRC in four bytes and then the length in four, so iGz - 6 is the third
    // byte of the CRC. The packed data stays intact and only the checksum can fail.
    vecBad[iGz - 6] ^= 0xFF; /* the CRC-32 of the trailer */
    CoreBase_SetLastError(0);
    EXPECT_EQ(CoreBase_GzipUnCompress(vecBad.data(), iGz, vecOut.data(), (int)vecOut.size()), -1);
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_DATA_ERROR);
    const BYTE byNotGzip[] = "plain text, no gzip header here";
    EXPECT_EQ(CoreBase_GzipUnCompress(byNotGzip, (int)sizeof(byNotGzip), vecOut.data(), (int)vecOut.size()), -1);

    /* Compression whose output does not fit: while the input is taken, and while the stream is finished. */
    std::vector<BYTE> vecNoise = MakeData(200000, true);
    std::vector<BYTE> vecSmall(1000);
    CoreBase_SetLastError(0);
    EXPECT_EQ(CoreBase_GzipCompress(vecNoise.data(), (int)vecNoise.size(), vecSmall.data(), (int)vecSmall.size()), -1);
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_BUFFER_FULL_ERROR);
    // The last value is one byte less than the stream needs. Together with the call after the
    // loop, which succeeds with exactly iGz bytes, it fixes the limit to the byte.
    for (int iDst : {1, 10, iGz - 1}) {
        CoreBase_SetLastError(0);
        EXPECT_EQ(CoreBase_GzipCompress(vecSrc.data(), 1000, vecSmall.data(), iDst), -1) << iDst;
        EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_BUFFER_FULL_ERROR) << iDst;
    }
    EXPECT_EQ(CoreBase_GzipCompress(vecSrc.data(), 1000, vecSmall.data(), iGz), iGz);

    /* Arguments that cannot be used. */
    struct {
        const BYTE* pSrc;
        int iSrcLen;
        BYTE* pDst;
        int iDstLen;
    } const stBad[] = {
        {nullptr, 10, vecOut.data(), 100},       {vecSrc.data(), 0, vecOut.data(), 100},
        {vecSrc.data(), -1, vecOut.data(), 100}, {vecSrc.data(), 10, nullptr, 100},
        {vecSrc.data(), 10, vecOut.data(), 0},   {vecSrc.data(), 10, vecOut.data(), -5},
    };
    for (const auto& st : stBad) {
        CoreBase_SetLastError(0);
        EXPECT_EQ(CoreBase_GzipCompress(st.pSrc, st.iSrcLen, st.pDst, st.iDstLen), -1);
        EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
        CoreBase_SetLastError(0);
        EXPECT_EQ(CoreBase_GzipUnCompress(st.pSrc, st.iSrcLen, st.pDst, st.iDstLen), -1);
        EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
    }
    // These functions are handed the binding by the caller instead of using the core's, and a null
    // one has its own result code.
    EXPECT_EQ(Marlo::GzipCompressBy(nullptr, vecSrc.data(), 10, vecOut.data(), 100), ZLIB_GZIP_NO_BINDING);
    EXPECT_EQ(Marlo::GzipUnCompressBy(nullptr, vecGz.data(), iGz, vecOut.data(), 100), ZLIB_GZIP_NO_BINDING);
}

TEST_F(ZlibTest, OneCallCompressRoundTripAndLimits)
{
    std::vector<BYTE> vecSrc = MakeData(5000, false);
    std::vector<BYTE> vecZ(6000);
    int iZ = CoreBase_Compress(vecSrc.data(), 5000, vecZ.data(), (DWORD)vecZ.size());
    ASSERT_GT(iZ, 2);
    EXPECT_LT(iZ, 500);       /* the compressed length, not the room given */
    EXPECT_EQ(vecZ[0], 0x78); /* zlib header: deflate, 32 KB window */
    std::vector<BYTE> vecOut(5000);
    ASSERT_EQ(CoreBase_UnCompress(vecZ.data(), (DWORD)iZ, vecOut.data(), (DWORD)vecOut.size()), 5000);
    EXPECT_EQ(vecOut, vecSrc);

    CoreBase_SetLastError(0);
    // One byte less than the 5000 that just succeeded must be reported as a full buffer, not as
    // damaged data.
    EXPECT_EQ(CoreBase_UnCompress(vecZ.data(), (DWORD)iZ, vecOut.data(), 4999), -1);
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_BUFFER_FULL_ERROR);
    CoreBase_SetLastError(0);
    EXPECT_EQ(CoreBase_Compress(vecSrc.data(), 5000, vecZ.data(), 8), -1);
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_BUFFER_FULL_ERROR);
    // This changes the stream for good, so the checks that need an intact one come before it.
    vecZ[iZ - 1] ^= 0x55; /* the Adler-32 trailer */
    CoreBase_SetLastError(0);
    EXPECT_EQ(CoreBase_UnCompress(vecZ.data(), (DWORD)iZ, vecOut.data(), (DWORD)vecOut.size()), -1);
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_DATA_ERROR);
    CoreBase_SetLastError(0);
    EXPECT_EQ(CoreBase_Compress(nullptr, 10, vecZ.data(), (DWORD)vecZ.size()), -1);
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
}

// A plain TEST without the fixture, so no core is running here.
TEST(ZlibNotStarted, CompressionNeedsAStartedCore)
{
    BYTE bySrc[16] = {1, 2, 3};
    BYTE byDst[64] = {0};
    using FN = int (*)(const BYTE*, DWORD, BYTE*, DWORD);
    using FNI = int (*)(const BYTE*, int, BYTE*, int);
    // The input is no valid stream, yet the expected error is the one for a missing start. That
    // check must therefore come before the data is looked at. The gzip functions take int lengths
    // instead of DWORD and need a loop of their own.
    for (FN fn : {FN(CoreBase_Compress), FN(CoreBase_UnCompress)}) {
        CoreBase_SetLastError(0);
        EXPECT_EQ(fn(bySrc, sizeof(bySrc), byDst, sizeof(byDst)), -1);
        EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_NOT_INIT_ERROR);
    }
    for (FNI fn : {FNI(CoreBase_GzipCompress), FNI(CoreBase_GzipUnCompress)}) {
        CoreBase_SetLastError(0);
        EXPECT_EQ(fn(bySrc, sizeof(bySrc), byDst, sizeof(byDst)), -1);
        EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_NOT_INIT_ERROR);
    }
}

TEST_F(ZlibTest, Crc32)
{
    const char* szCheck = "123456789";
    DWORD dwCrc = 0;
    // The first argument is the start value, 0 for a new checksum. The expected number is the
    // widely used check value of CRC-32 for these nine digits.
    ASSERT_TRUE(CoreBase_CRC32(0, (const BYTE*)szCheck, 9, &dwCrc));
    EXPECT_EQ(dwCrc, 0xCBF43926u);

    /* Continued over two pieces it is the same as over the whole. */
    DWORD dwPart = 0;
    ASSERT_TRUE(Interim_CRC32(0, (const BYTE*)szCheck, 4, &dwPart));
    // The result of "1234" is the start value for "56789". It is passed by value, so the same
    // variable can also receive the new result.
    ASSERT_TRUE(Interim_CRC32(dwPart, (const BYTE*)szCheck + 4, 5, &dwPart));
    EXPECT_EQ(dwPart, 0xCBF43926u);

    EXPECT_FALSE(CoreBase_CRC32(0, (const BYTE*)szCheck, 9, nullptr));
    EXPECT_FALSE(CoreBase_CRC32(0, nullptr, 9, &dwCrc));
}

TEST_F(ZlibTest, MissingLibraryFailsWithError161AndIsRetriedQuietly)
{
    // The capture lives outside the block, so that it sees the failures inside it as well as the
    // later load that works.
    CLogCapture capture;
    {
        CZlibSlot slot(MISSING_ZLIB);
        CoreBase_SetLastError(0);
        CZlibAPI* pZlib = Marlo::GetZlibAPI();
        // The last error is read straight after the call, before anything else can change it.
        EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_LOAD_ZLIB_ERROR);
        ASSERT_NE(pZlib, nullptr); /* the binding is kept for the retries */
        EXPECT_FALSE(pZlib->IsLoaded());
        EXPECT_TRUE(capture.WaitFor("CZlibAPI::LoadZlib, LoadDSo BASE_DLL_ZLIB Failed, syserror["));
        EXPECT_TRUE(capture.WaitFor("CCoreGlobalCtrlBase::GetZlibAPI, LoadZlib Failed"));

        EXPECT_FALSE(pZlib->CompareVersion());
        EXPECT_FALSE(pZlib->CheckAllFunction());

        BYTE bySrc[100] = {0};
        BYTE byDst[200] = {0};
        CoreBase_SetLastError(0);
        // The arguments are usable, so the only thing that can fail is the library, and the error
        // has to say so.
        EXPECT_EQ(CoreBase_GzipCompress(bySrc, sizeof(bySrc), byDst, sizeof(byDst)), -1);
        EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_LOAD_ZLIB_ERROR);
        EXPECT_EQ(CoreBase_GzipUnCompress(bySrc, sizeof(bySrc), byDst, sizeof(byDst)), -1);
        CoreBase_SetLastError(0);
        EXPECT_EQ(CoreBase_Compress(bySrc, sizeof(bySrc), byDst, sizeof(byDst)), -1);
        EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_LOAD_ZLIB_ERROR);
        DWORD dwCrc = 0;
        EXPECT_FALSE(CoreBase_CRC32(0, bySrc, sizeof(bySrc), &dwCrc));
        EXPECT_TRUE(capture.WaitFor("Interim_CRC32, ZlibCrc32 Failed"));

        /* The thin calls answer their defaults. */
        EXPECT_EQ(pZlib->Crc32(0, bySrc, 1, 77), 77u);
        EXPECT_EQ(pZlib->Deflate(nullptr, Z_FINISH, -9), -9);
        EXPECT_STREQ(pZlib->ZlibVersion("none"), "none");
        EXPECT_EQ(pZlib->GetCrcTable(nullptr), nullptr);

        pZlib->PrintZlibInfo(FALSE);
        EXPECT_TRUE(capture.WaitFor("Zlib: m_fnZlibVersion[0x0], Unload, m_szCurZlibVersion[], m_szCurZlibPath[]"));
    }
    /* With the library back in place, the next use loads it, without a failure line. */
    CZlibAPI* pZlib = Marlo::GetZlibAPI();
    ASSERT_NE(pZlib, nullptr);
    // The slot has its old path again since the block ended, and the binding is asked for anew
    // without restarting the core.
    EXPECT_TRUE(pZlib->IsLoaded());
    DWORD dwCrc = 0;
    EXPECT_TRUE(CoreBase_CRC32(0, (const BYTE*)"123456789", 9, &dwCrc));
    EXPECT_EQ(dwCrc, 0xCBF43926u);
    // The calls in the block met the missing library several times, but only the first failure may
    // write this line. The marker makes sure that a late second line would be counted.
    EXPECT_EQ(capture.CountAfterMarker("LoadDSo BASE_DLL_ZLIB Failed"), 1);
}

TEST_F(ZlibTest, OldZlibFailsTheVersionCheckAndIsReportedOnce)
{
    // The test holds its own handle to the fake library in order to call its version setter. The
    // setter's address is valid only while that handle is open, so the unload comes last.
    void* hFake = VDL_LoadDSo(ZLIB_FAKE_PATH);
    ASSERT_NE(hFake, nullptr);
    auto fnSetVersion = reinterpret_cast<void (*)(const char*)>(VDL_GetDsoSym(hFake, "ZlibFake_SetVersion"));
    ASSERT_NE(fnSetVersion, nullptr);
    CLogCapture capture;
    CZlibSlot slot(ZLIB_FAKE_PATH);

    // The version is set before LoadZlib, because the binding stores the text it finds.
    fnSetVersion("1.2.12");
    // Bindings of the test's own are used instead of the core's, so each can be loaded under a
    // different version.
    CZlibAPI old;
    ASSERT_TRUE(old.LoadZlib());
    EXPECT_FALSE(old.CompareVersion());
    // The second call must fail as well but add no line, which the count of 1 below checks.
    EXPECT_FALSE(old.CompareVersion());
    EXPECT_STREQ(old.GetCurZlibVersion(), "1.2.12");
    EXPECT_EQ(capture.CountAfterMarker("CZlibAPI::CompareVersion, Zlib required [1.2.13] and Later Version, "
                                       "m_fnZlibVersion[1.2.12], m_szCurZlibVersion[1.2.12], m_szCurZlibPath[]"),
              1);
    CZlibAPI another;
    ASSERT_TRUE(another.LoadZlib());
    EXPECT_FALSE(another.CompareVersion());
    // The shorter text matches the line of any binding. The count is still 1, so the report is
    // made once for all of them and not once for each.
    EXPECT_EQ(capture.CountAfterMarker("CZlibAPI::CompareVersion, Zlib required"), 1);

    /* A library with only some entry points: the check says so, the gzip functions fail cleanly. */
    EXPECT_FALSE(old.CheckAllFunction());
    EXPECT_TRUE(capture.WaitFor("CZlibAPI::IsFunctionExist, Function[crc32] Unload"));
    BYTE bySrc[32] = {0};
    BYTE byDst[64] = {0};
    EXPECT_EQ(Marlo::GzipCompressBy(&old, bySrc, sizeof(bySrc), byDst, sizeof(byDst)), -1);
    EXPECT_EQ(Marlo::GzipUnCompressBy(&old, bySrc, sizeof(bySrc), byDst, sizeof(byDst)), -1);
    // Compress has no entry point in the fake library, so the default in the last argument comes
    // back.
    EXPECT_EQ(old.Compress(byDst, nullptr, bySrc, 1, -77), -77);

    /* A newer version with a two-digit part passes although it is smaller as text. */
    fnSetVersion("1.10.0");
    CZlibAPI newer;
    ASSERT_TRUE(newer.LoadZlib());
    EXPECT_TRUE(newer.CompareVersion());
    newer.PrintZlibInfo(FALSE);
    EXPECT_TRUE(capture.WaitFor("Zlib: m_fnZlibVersion[1.10.0], m_szCurZlibVersion[1.10.0], m_szCurZlibPath[]"));
    VDL_UnloadDSo(hFake);
}

TEST_F(ZlibTest, ConcurrentFirstUseAndCompression)
{
    const int iThreads = 8;
    std::atomic<int> iFailures{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < iThreads; ++t) {
        // The index is copied because the loop goes on changing it. The counter is shared by
        // reference and outlives the threads, which are all joined below.
        vecThreads.emplace_back([t, &iFailures]() {
            // Each thread has its own length, from 3000 to 3700 bytes, and its own seed, with
            // noise for even numbers and text for odd ones. A mix-up of buffers between threads
            // would thus show as wrong data.
            std::vector<BYTE> vecSrc = MakeData(3000 + (size_t)t * 100, t % 2 == 0, (unsigned)t);
            std::vector<BYTE> vecGz(vecSrc.size() + 512);
            std::vector<BYTE> vecOut(vecSrc.size());
            for (int i = 0; i < 20; ++i) {
                int iGz = CoreBase_GzipCompress(vecSrc.data(), (int)vecSrc.size(), vecGz.data(), (int)vecGz.size());
                // A failed compression is turned into -1 here, so the old content of vecOut is not
                // taken for a good result.
                int iOut = iGz > 0 ? CoreBase_GzipUnCompress(vecGz.data(), iGz, vecOut.data(), (int)vecOut.size()) : -1;
                DWORD dwCrc = 0;
                BOOL bCrc = CoreBase_CRC32(0, vecSrc.data(), (DWORD)vecSrc.size(), &dwCrc);
                // Failures are counted in an atomic and checked once after the join. One round
                // adds at most one, whichever of its steps went wrong.
                if (iOut != (int)vecSrc.size() || vecOut != vecSrc || !bCrc || !Marlo::GetZlibAPI()->CompareVersion()) {
                    ++iFailures;
                }
            }
        });
    }
    for (auto& th : vecThreads) {
        th.join();
    }
    EXPECT_EQ(iFailures.load(), 0);
}
