// The simulator's KALO voice side: its protobuf wire coder on good and damaged bytes, its frame reader
// across reads, and the KALO kinds of the command line.
#include "KaloVoiceDevice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace DevSim;

namespace {

// One input for the wire coder and the outcome expected of it; dwFields counts only when bOk is
// true, so refused rows leave it 0.
struct PbRow {
    const char* szName;
    Bytes bytes;
    bool bOk;
    size_t dwFields;
};

TEST(KaloVoiceDevice, TheWireCoderReadsMessagesAndRefusesDamagedOnes)
{
    Bytes good;
    PbPutVarintField(good, 1, -1);
    PbPutStringField(good, 2, "123");
    // A tag byte is the field number shifted left by three, plus the wire type. 0x12 is field 2
    // with a length, here 5 with one byte left; 0x08 is field 1 as a varint, and both 0xFF bytes
    // promise another; 0x0D is field 1 as a 32-bit fixed value, refused although its four bytes
    // are all there.
    const PbRow rows[] = {
        {"Good", good, true, 2},
        {"Empty", Bytes(), true, 0},
        {"LengthPastTheEnd", Bytes{0x12, 0x05, 'a'}, false, 0},
        {"VarintWithoutItsEnd", Bytes{0x08, 0xFF, 0xFF}, false, 0},
        {"FieldNumberZero", Bytes{0x00, 0x01}, false, 0},
        {"FixedWireType", Bytes{0x0D, 1, 2, 3, 4}, false, 0},
    };
    for (const PbRow& row : rows) {
        SCOPED_TRACE(row.szName);
        std::vector<PbField> fields;
        EXPECT_EQ(PbParse(row.bytes.data(), row.bytes.size(), fields), row.bOk);
        if (row.bOk) {
            EXPECT_EQ(fields.size(), row.dwFields);
        }
    }
    std::vector<PbField> fields;
    ASSERT_TRUE(PbParse(good.data(), good.size(), fields));
    EXPECT_EQ(good.size(), 1u + 10u + 1u + 1u + 3u) << "a negative int32 takes ten bytes";
    // The varint holds -1 sign-extended to 64 bits, so the cast to 32 bits gives -1 back.
    EXPECT_EQ(static_cast<int32_t>(PbFind(fields, 1)->qwVarint), -1);
    EXPECT_EQ(std::string(PbFind(fields, 2)->bytes.begin(), PbFind(fields, 2)->bytes.end()), "123");
    EXPECT_EQ(PbFind(fields, 3), nullptr);
}

TEST(KaloVoiceDevice, TheFrameReaderGathersFramesAcrossReadsAndStopsAtAStrangeByte)
{
    Bytes stream = BuildKaloVoiceFrame(kVoiceCommand, 7, kTalkKeepAliveReq, Bytes{1, 2, 3});
    // A body of 300 bytes does not fit in one length byte, so both bytes of the 16-bit length
    // matter.
    Bytes audio = BuildKaloVoiceFrame(kVoiceAudio, 8, 0x0004, Bytes(300, 9));
    stream.insert(stream.end(), audio.begin(), audio.end());
    KaloVoiceFrameReader reader;
    std::vector<KaloVoiceFrame> got;
    // One byte per call splits every header and body, so the reader must keep its partial frame
    // between calls.
    for (uint8_t b : stream) {
        ASSERT_TRUE(reader.Feed(&b, 1, [&](const KaloVoiceFrame& f) { got.push_back(f); }));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].wSeq, 7);
    EXPECT_EQ(got[0].wKey, kTalkKeepAliveReq);
    EXPECT_EQ(got[1].byCmd, kVoiceAudio);
    EXPECT_EQ(got[1].body.size(), 300u);
    // Both frames are complete, so this byte falls where a header must start; '#' opens ZEPA
    // frames, not KALO ones. No frame can come of it, hence the null callback.
    uint8_t byBad = '#';
    EXPECT_FALSE(reader.Feed(&byBad, 1, nullptr));
    EXPECT_TRUE(reader.Broken());
}

TEST(KaloVoiceDevice, TheLinkBodyHasTenDigitsAColonAndTheEncodeType)
{
    Bytes body = BuildKaloVoiceLinkBody(42, 7);
    EXPECT_EQ(std::string(body.begin(), body.begin() + 11), "0000000042:");
    ASSERT_EQ(body.size(), 12u);
    // The encode type is the raw byte 7, not the digit '7'.
    EXPECT_EQ(body[11], 7);
}

TEST(KaloVoiceDevice, TheCommandLineTakesTheKaloKinds)
{
    const struct {
        const char* szKind;
        KaloCliKind kind;
    } rows[] = {{"kalo-preview", KaloCliKind::Preview},
                {"kalo-playback", KaloCliKind::Playback},
                {"kalo-voice", KaloCliKind::Voice},
                {"live", KaloCliKind::None}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szKind);
        const char* argv[] = {"zepa-devsim", "--port", "7000", "--kind", row.szKind, "--seconds", "1"};
        // A fresh config for each row keeps an earlier kind from showing through in the "live"
        // row, which expects None.
        RunnerConfig config;
        std::string error;
        ASSERT_TRUE(ParseCommandLine(7, argv, config, error)) << error;
        EXPECT_EQ(config.iKaloKind, static_cast<int>(row.kind));
    }
    const char* argv[] = {"zepa-devsim", "--port", "7000", "--kind", "kalo", "--seconds", "1"};
    RunnerConfig config;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(7, argv, config, error));
    // The argument was only "kalo", so finding "kalo-voice" shows that the message names an
    // accepted kind rather than just echoing the input.
    EXPECT_NE(error.find("kalo-voice"), std::string::npos) << error;
}

} // namespace
