// The model-file parser against files made by the python generator next to this test: which files a
// full parse and a header-only parse accept, the source handed back, and the item-level helpers.
#include "LogCapture.h"

#include <gtest/gtest.h>

#include "ZEPAModelParser.h"

#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using NETTirel::ZEPAModelParser;
using zepa_test::CoreLogCapture;

std::string g_strDir;

std::vector<BYTE> ReadAll(const std::string& strPath)
{
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty vector,
    // not an error.
    std::ifstream in(strPath, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& strPath, const std::vector<BYTE>& vecData)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write((const char*)vecData.data(), (std::streamsize)vecData.size());
}

// gtest runs SetUp once before the first test and TearDown once after the last, so all tests share
// one set of files and must not change them.
class ModelFiles : public ::testing::Environment {
public:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/zepa-model.XXXXXX";
        // mkdtemp puts the final name into the array itself. The directory name is stored only
        // after this succeeds, so a failure leaves it empty.
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        g_strDir = szTemplate;
        const std::string strCmd = std::string("/usr/bin/python3 ") + ZEPA_SOURCE_DIR +
                                   "/tests/Public/ComPublicZEPA/model_file_gen.py " + g_strDir;
        // A non-zero exit status of the generator fails here, before any test could trip over a
        // file that was not written.
        ASSERT_EQ(system(strCmd.c_str()), 0) << strCmd;
    }
    void TearDown() override
    {
        // Also removes the size_ files that a later test writes into the same directory.
        const std::string strCmd = "rm -rf " + g_strDir;
        (void)system(strCmd.c_str());
    }
};
// The call has to run before main starts the tests, and initialising a global does that. gtest
// takes ownership of the object, so nothing here deletes it.
const auto* g_pEnv = ::testing::AddGlobalTestEnvironment(new ModelFiles);

std::string FileOf(const std::string& strCase)
{
    return g_strDir + "/" + strCase + ".zmf";
}

// The name selects the generated file, its .src companion and the name of the test case.
struct MatrixRow {
    const char* szName;
    bool bFull;   /* a full parse accepts it */
    bool bHeader; /* a header-only parse accepts it */
};

// A file that passes the full parse passes the header-only parse in every row; the reverse fails
// where the damage lies in the payload. Limits come in pairs: a header length of 1048576 passes
// and 1048577 does not, a device type of 127 passes and 128 does not. Month 13 passes, so the time
// is checked for its form and not against the calendar.
const MatrixRow g_aRows[] = {
    {"plain", true, true},
    {"compressed", true, true},
    {"compress_tag_zero", true, true},
    {"compress_type_2", false, false},
    {"items_reordered", true, true},
    {"first_item_not_tag1", false, false},
    {"tag1_item_six_bytes", false, false},
    {"header_len_1048576", true, true},
    {"header_len_1048577", false, false},
    {"duplicate_tag", false, false},
    {"second_tag1", false, false},
    {"tag_0", false, false},
    {"tag_11", false, false},
    {"tag_127", false, false},
    {"tag_255", false, false},
    {"items_end_before_header", false, false},
    {"items_end_after_header", false, false},
    {"file_one_byte_longer", false, false},
    {"file_one_byte_shorter", false, false},
    {"version_0", false, false},
    {"version1_type1", false, false},
    {"version2_type1_no_device", true, true},
    {"type0_no_device", false, false},
    {"device_type_128", false, false},
    {"device_type_127", true, true},
    {"no_header_sign", false, false},
    {"no_source_sign", false, false},
    {"no_gen_time", false, false},
    {"time_offset", true, true},
    {"time_fraction", true, true},
    {"time_month_13", true, true},
    {"time_blank_for_T", false, false},
    {"time_21_chars", false, false},
    {"tampered_version", false, false},
    {"tampered_device", false, false},
    {"tampered_gen_time", false, false},
    {"tampered_file_type", false, false},
    {"tampered_compress", false, false},
    {"tampered_source_sign", false, false},
    {"sign_covers_tag1", false, false},
    {"sign_upper_case", false, false},
    {"src_len_below_payload", false, false},
    {"plain_src_len_differs", false, false},
    // The header is sound: only reading the payload shows the damage.
    {"damaged_payload", false, true},
    {"damaged_compressed", false, true},
    {"compressed_wrong_source_sign", false, true},
    {"compressed_src_len_too_big", false, true},
    {"too_small", false, false},
};

class ModelMatrix : public ::testing::TestWithParam<MatrixRow> {
protected:
    CoreLogCapture m_log;
};

TEST_P(ModelMatrix, FullAndHeaderOnlyParse)
{
    const MatrixRow& row = GetParam();
    ASSERT_TRUE(m_log.Started());
    ZEPAModelParser parser;
    ZEPA_MODEL_FILE_HEADER struHeader;
    BYTE* pSrc = nullptr;
    const BOOL bFull = parser.ParseZEPAModelFile(FileOf(row.szName).c_str(), &struHeader, &pSrc);
    EXPECT_EQ(bFull != FALSE, row.bFull);
    if (bFull) {
        ASSERT_NE(pSrc, nullptr);
        const std::vector<BYTE> vecWant = ReadAll(g_strDir + "/" + row.szName + ".src");
        // Compared before the memcmp, which would otherwise read past the shorter of the two
        // buffers.
        ASSERT_EQ(struHeader.dwSrcModelFileLength, vecWant.size());
        EXPECT_EQ(0, memcmp(pSrc, vecWant.data(), vecWant.size()));
        // The source is followed by one zero byte that its length does not count, so the buffer is
        // one byte longer than dwSrcModelFileLength.
        EXPECT_EQ(pSrc[vecWant.size()], 0);
        EXPECT_EQ(struHeader.pPayload, nullptr);
        // After a successful full parse the caller owns the source buffer and has to release it
        // with this function.
        CoreBase_DelArray(pSrc);
    } else {
        // A refused file leaves the pointer null, so the caller has nothing to release.
        EXPECT_EQ(pSrc, nullptr);
    }
    ZEPA_MODEL_FILE_HEADER struOnly;
    // A null source pointer is what asks for the header-only parse.
    EXPECT_EQ(parser.ParseZEPAModelFile(FileOf(row.szName).c_str(), &struOnly, nullptr) != FALSE, row.bHeader);
}

INSTANTIATE_TEST_SUITE_P(Files, ModelMatrix, ::testing::ValuesIn(g_aRows),
                         [](const ::testing::TestParamInfo<MatrixRow>& info) {
                             // gtest allows only letters, digits and underscores here and needs
                             // each name to be unique, which restricts how a new row may be named.
                             return std::string(info.param.szName);
                         });

class ModelParser : public ::testing::Test {
protected:
    CoreLogCapture m_log;
    ZEPAModelParser m_parser;
};

TEST_F(ModelParser, HeaderFieldsOfAGoodFile)
{
    ZEPA_MODEL_FILE_HEADER struHeader;
    BYTE* pSrc = nullptr;
    ASSERT_TRUE(m_parser.ParseZEPAModelFile(FileOf("time_fraction").c_str(), &struHeader, &pSrc));
    CoreBase_DelArray(pSrc);
    EXPECT_STREQ(struHeader.szDeviceType, "IPC-X1");
    EXPECT_STREQ(struHeader.szModelFileGenTime, "2024-01-02T03:04:05.123-05:30");
    EXPECT_EQ(struHeader.byHeaderVersion, 1);
    // The first item takes 4 bytes: tag, length and a two-byte number. A header length below 128
    // would need one number byte and make it 3.
    EXPECT_EQ(struHeader.byHeaderLengthTLVLength, 4);
    EXPECT_EQ(strlen(struHeader.szHeaderSign), 64u);
    EXPECT_EQ(struHeader.byCompressType, 0);
    for (int iTag = 0; iTag < ZEPA_MODEL_TAG_FLAG_NUM; ++iTag) {
        // Tags 1 to 10 are marked except 8, which this file parses without. Slots outside that
        // range stay 0.
        EXPECT_EQ(struHeader.iTagFlag[iTag], (iTag >= 1 && iTag <= 10 && iTag != 8) ? 1 : 0) << iTag;
    }
}

TEST_F(ModelParser, HeaderOnlyParseReadsNoPayload)
{
    // A file cut right after its header still answers its header, and only a full parse needs more.
    std::vector<BYTE> vecData = ReadAll(FileOf("plain"));
    ZEPA_MODEL_FILE_HEADER struHeader;
    ASSERT_TRUE(m_parser.ParseZEPAModelFile(FileOf("plain").c_str(), &struHeader, nullptr));
    EXPECT_EQ(struHeader.pPayload, nullptr);
    // The header length does not count the item that carries it, so the full size is that item
    // plus the length.
    EXPECT_EQ(m_parser.GetFileHeaderSize(FileOf("plain").c_str(), (DWORD)vecData.size()),
              struHeader.byHeaderLengthTLVLength + struHeader.dwHeaderLength);
}

TEST_F(ModelParser, NewFileRecognisedByHeaderSign)
{
    // No header has been stored yet, so a file that parses counts as new.
    EXPECT_TRUE(m_parser.IsNewZEPAModelFile(FileOf("plain").c_str()));
    ZEPA_MODEL_FILE_HEADER struHeader;
    ASSERT_TRUE(m_parser.ParseZEPAModelFile(FileOf("plain").c_str(), &struHeader, nullptr));
    // From here on the parser compares with this header: the same file is no longer new, while
    // another valid one still is.
    ASSERT_TRUE(m_parser.SetModelHeader(&struHeader));
    EXPECT_FALSE(m_parser.IsNewZEPAModelFile(FileOf("plain").c_str()));
    EXPECT_TRUE(m_parser.IsNewZEPAModelFile(FileOf("compressed").c_str()));
    // A file that does not parse is never reported as new, so FALSE does not mean that the file is
    // already known.
    EXPECT_FALSE(m_parser.IsNewZEPAModelFile(FileOf("tag_11").c_str()));
    EXPECT_FALSE(m_parser.IsNewZEPAModelFile(nullptr));
    EXPECT_FALSE(m_parser.IsNewZEPAModelFile(""));
    EXPECT_FALSE(m_parser.SetModelHeader(nullptr));
}

TEST_F(ModelParser, RepeatedFailuresLogOnceWithinTheInterval)
{
    const std::string strMissing = g_strDir + "/missing.zmf";
    ZEPA_MODEL_FILE_HEADER struHeader;
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(m_parser.ParseZEPAModelFile(strMissing.c_str(), &struHeader, nullptr));
    }
    // Five failures leave one line, written where the error arose; the calling function adds none
    // of its own.
    EXPECT_EQ(m_log.Matching("ZEPAModelParser::GetFileSize, GetFileAttributesEx Failed").size(), 1u);
    EXPECT_TRUE(m_log.Matching("ParseZEPAModelFile, GetFileSize Failed").empty());
    m_parser.SetLogInterval(0);
    // Waits 2 ms so the clock moves on from the previous message before the next failure.
    usleep(2000);
    EXPECT_FALSE(m_parser.ParseZEPAModelFile(strMissing.c_str(), &struHeader, nullptr));
    EXPECT_EQ(m_log.Matching("ZEPAModelParser::GetFileSize, GetFileAttributesEx Failed").size(), 2u);
}

TEST_F(ModelParser, BadArguments)
{
    ZEPA_MODEL_FILE_HEADER struHeader;
    BYTE* pSrc = nullptr;
    EXPECT_FALSE(m_parser.ParseZEPAModelFile(nullptr, &struHeader, &pSrc));
    EXPECT_FALSE(m_parser.ParseZEPAModelFile(FileOf("plain").c_str(), nullptr, &pSrc));
    EXPECT_FALSE(m_parser.ParseZEPAModelFile("", &struHeader, &pSrc));
    // A directory exists as a path but is refused as a model file.
    EXPECT_FALSE(m_parser.ParseZEPAModelFile(g_strDir.c_str(), &struHeader, &pSrc));
    EXPECT_EQ(pSrc, nullptr);
    EXPECT_EQ(m_parser.GetFileSize(nullptr), 0u);
    EXPECT_EQ(m_parser.GetFileSize(""), 0u);
    EXPECT_FALSE(CheckHeaderComplete(nullptr));
}

/* The first bytes of a file: the header-length item with the number given, then filler. */
std::vector<BYTE> HeaderLengthItem(const std::vector<BYTE>& vecNumber)
{
    // The files are 100 bytes long, the size the tests pass for them, whatever header length the
    // item claims.
    std::vector<BYTE> vecData(100, 0x02);
    vecData[0] = kHeaderLength;
    vecData[1] = (BYTE)vecNumber.size();
    for (size_t i = 0; i < vecNumber.size(); ++i) {
        vecData[2 + i] = vecNumber[i];
    }
    return vecData;
}

struct HeaderSizeRow {
    const char* szName;
    std::vector<BYTE> vecNumber;
    DWORD dwWant;
};

TEST_F(ModelParser, HeaderSizeFromTheFirstItem)
{
    // Numbers hold 7 bits per byte, lowest first, and the top bit means another byte follows: 0x80
    // 0x80 0x40 is 64 * 16384 = 1048576. The result adds the item's own size, such as 3 + 64 = 67.
    // Values outside 64 to 1048576 give 0. The result can far exceed the 100 bytes passed as the
    // file size, so a caller cannot take it as proof that the header is present.
    const HeaderSizeRow aRows[] = {
        {"h63", {63}, 0},
        {"h64", {64}, 3 + 64},
        {"h1048576", {0x80, 0x80, 0x40}, 5 + 1048576},
        {"h1048577", {0x81, 0x80, 0x40}, 0},
        {"four_byte_number", {0xC0, 0x80, 0x80, 0x00}, 6 + 64},
        {"unterminated_number", {0xC0, 0x80, 0x80, 0x80}, 0},
        {"empty_value", {}, 0},
    };
    for (const auto& row : aRows) {
        const std::string strPath = g_strDir + "/size_" + row.szName;
        WriteAll(strPath, HeaderLengthItem(row.vecNumber));
        EXPECT_EQ(m_parser.GetFileHeaderSize(strPath.c_str(), 100), row.dwWant) << row.szName;
    }
    std::vector<BYTE> vecWrongTag = HeaderLengthItem({64});
    // The number is still a valid 64; only the tag differs, so the refusal is due to the tag.
    vecWrongTag[0] = kHeaderVersion;
    WriteAll(g_strDir + "/size_wrong_tag", vecWrongTag);
    EXPECT_EQ(m_parser.GetFileHeaderSize((g_strDir + "/size_wrong_tag").c_str(), 100), 0u);
    // The same file answers 67 when its size is given as 100, so here the size argument alone
    // causes the refusal.
    EXPECT_EQ(m_parser.GetFileHeaderSize((g_strDir + "/size_h64").c_str(), 63), 0u);
}

struct TlvRow {
    const char* szName;
    std::vector<BYTE> vecBuf;
    int iWant; /* total size, -1 refused */
    DWORD dwValueLen;
};

TEST(ModelTLV, NextItem)
{
    // An item is a tag, a length of one to four bytes and the value. For 5, 0x81, 0x00, 'x' the
    // length is 1, so the total is 1 + 2 + 1 = 4. A one-byte length of zero may end the buffer,
    // but a two-byte one needs another byte behind it, which the total does not count.
    const TlvRow aRows[] = {
        {"one_byte_length", {5, 2, 'a', 'b'}, 4, 2},
        {"empty_value", {5, 0}, 2, 0},
        {"two_byte_length", {5, 0x81, 0x00, 'x'}, 4, 1},
        {"two_byte_length_zero_needs_a_byte_behind", {5, 0x80, 0x00}, -1, 0},
        {"two_byte_length_zero_with_a_byte_behind", {5, 0x80, 0x00, 9}, 3, 0},
        {"value_short_by_one", {5, 3, 'a', 'b'}, -1, 0},
        {"length_unterminated", {5, 0x81}, -1, 0},
        {"fourth_length_byte_continues", {5, 0x80, 0x80, 0x80, 0x80, 0x00, 0}, -1, 0},
        {"tag_only", {5}, -1, 0},
    };
    for (const auto& row : aRows) {
        BYTE byTag = 0;
        DWORD dwLen = 0;
        const BYTE* pValue = nullptr;
        const int iGot = GetNextTLV(row.vecBuf.data(), (DWORD)row.vecBuf.size(), &byTag, &dwLen, &pValue);
        EXPECT_EQ(iGot, row.iWant) << row.szName;
        if (iGot > 0) {
            EXPECT_EQ(dwLen, row.dwValueLen) << row.szName;
            // An empty value gives a null pointer, so a caller must check the length before
            // reading the value.
            EXPECT_EQ(pValue == nullptr, dwLen == 0) << row.szName;
        }
    }
}

TEST(ModelTLV, NumbersInValues)
{
    const BYTE abyOne[] = {0x7F};
    // The low 7 bits of 0xB3 are 51 and 3 << 7 is 384, together 435. 0x03 has no top bit, so the
    // 0xFF behind it is not read as part of the number.
    const BYTE abyTwo[] = {0xB3, 0x03, 0xFF};
    // Four bytes of 7 bits give the largest number, 2^28 - 1.
    const BYTE abyMax[] = {0xFF, 0xFF, 0xFF, 0x7F};
    const BYTE abyLong[] = {0x80, 0x80, 0x80, 0x80, 0x01};
    const BYTE abyCut[] = {0x80, 0x80};
    EXPECT_EQ(ParseVariableLength(abyOne, 1), 127u);
    EXPECT_EQ(ParseVariableLength(abyTwo, 3), 0x33u | (3u << 7));
    EXPECT_EQ(ParseVariableLength(abyMax, 4), 268435455u);
    // A number that goes on past four bytes, one cut off in the middle and a null pointer all give
    // 0, so a caller cannot tell them from a real zero.
    EXPECT_EQ(ParseVariableLength(abyLong, 5), 0u);
    EXPECT_EQ(ParseVariableLength(abyCut, 2), 0u);
    EXPECT_EQ(ParseVariableLength(nullptr, 4), 0u);
    EXPECT_TRUE(IsLengthTag(1));
    EXPECT_TRUE(IsLengthTag(3));
    EXPECT_TRUE(IsLengthTag(7));
    EXPECT_FALSE(IsLengthTag(8));
}

TEST(ModelTLV, FieldSizesAreExact)
{
    ZEPA_MODEL_FILE_HEADER struHeader;
    memset(&struHeader, 0, sizeof(struHeader));
    // Only the first byte is 'a' and the rest are zero. 130 bytes cover the largest length passed
    // below.
    const BYTE abyText[130] = {'a'};
    EXPECT_FALSE(SetHeaderTag(&struHeader, kHeaderVersion, abyText, 2));
    // 127 bytes is the longest device type accepted. The stored text still has length 1, because
    // the second byte is already zero.
    EXPECT_TRUE(SetHeaderTag(&struHeader, kDeviceType, abyText, 127));
    EXPECT_EQ(strlen(struHeader.szDeviceType), 1u);
    EXPECT_FALSE(SetHeaderTag(&struHeader, kDeviceType, abyText, 128));
    EXPECT_FALSE(SetHeaderTag(&struHeader, kHeaderSign, abyText, 63));
    // Tags 11 and 0 lie just outside the known range of 1 to 10 and are refused whatever their
    // value.
    EXPECT_FALSE(SetHeaderTag(&struHeader, 11, abyText, 1));
    EXPECT_FALSE(SetHeaderTag(&struHeader, 0, abyText, 1));
}

} // namespace
