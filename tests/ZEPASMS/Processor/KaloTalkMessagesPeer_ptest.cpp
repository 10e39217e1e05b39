// The talk-service messages against independent peers: what the library sends, decoded by Debian's
// python3-protobuf (classes compiled by protoc from the library's .proto) and by `protoc --decode_raw`;
// the device's replies built by python3-protobuf and checked by the library.
#include "KaloTalkMessages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

using namespace NETTirel;

namespace {

using Bytes = std::vector<uint8_t>;

// Returns what the command writes to standard output. A nonzero exit status is recorded as a test
// failure with the command's text, yet the output is still returned, so a caller goes on and may
// report a second mismatch. A pipe that cannot be opened gives an empty string.
std::string Shell(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        // Appended by length, so zero bytes in the output are kept.
        out.append(buf, n);
    }
    int iStatus = pclose(p);
    EXPECT_EQ(iStatus, 0) << cmd;
    return out;
}

// Takes two digits for each byte: "0a10" gives 0x0a and 0x10. A single digit left at the end is
// dropped, and a pair that does not begin with a number makes stoul throw.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Splits at CR LF and keeps what follows the last one, even when it is empty: "a\r\nb" gives two
// pieces, and so does "a\r\n", the second being empty. An extra line end at the close of a text
// therefore changes the count.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find("\r\n", pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) {
            return out;
        }
        pos = end + 2;
    }
}

// Holds the way to the peers: a body goes through a file to python or protoc, and the answer comes
// back as text. The compiled classes live in s_dir, made once for the suite because running protoc
// for each test would be repeated work with the same result.
class TalkPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the XXXXXX in
        // place.
        char szDir[] = "/tmp/zepa-talkpeer.XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        s_dir = szDir;
        // Python classes are generated from the same .proto the library uses; talk_peer.py
        // receives their directory as its first argument.
        Shell(std::string("protoc --proto_path=") + ZEPA_SOURCE_DIR + "/ZEPASMS/proto --python_out=" + s_dir +
              " jx_ttsprotocol.proto");
    }
    static void TearDownTestSuite() { Shell("rm -rf " + s_dir); }

    std::string Peer(const std::string& args)
    {
        return Shell("/usr/bin/python3 " + std::string(ZEPA_SOURCE_DIR) + "/tests/peers/talk_peer.py " + s_dir + " " +
                     args);
    }
    // Every call writes the same path, so the returned name stands for this body just until the
    // next call.
    std::string File(const Bytes& body)
    {
        std::string path = s_dir + "/body.bin";
        // The stream is a temporary and is closed at the end of the statement, so the bytes are on
        // file before another process opens it. Binary mode keeps them unchanged.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(body.data()), (long)body.size());
        return path;
    }
    std::string Decode(const char* szMessage, const Bytes& body)
    {
        std::string out = Peer(std::string("decode ") + szMessage + " " + File(body));
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
    // Returned exactly as the peer prints it, unlike Decode, which strips line ends: one test
    // checks how the text of a field ends.
    std::string Field(const char* szMessage, const Bytes& body, const char* szField)
    {
        return Peer(std::string("field ") + szMessage + " " + File(body) + " " + szField);
    }
    // Reads the body without the .proto, so it shows the field numbers and values on the wire,
    // independent of the names both sides share.
    std::string DecodeRaw(const Bytes& body) { return Shell("protoc --decode_raw < " + File(body)); }
    Bytes Encode(const char* szMessage, const std::string& json)
    {
        // The JSON stands in single quotes for the shell, so it must not contain a single quote
        // itself.
        std::string hex = Peer(std::string("encode ") + szMessage + " '" + json + "'");
        while (!hex.empty() && hex.back() == '\n') {
            hex.pop_back();
        }
        return FromHex(hex);
    }

    static std::string s_dir;
};

std::string TalkPeer::s_dir;

// Drops the frame header and leaves the protobuf message. The frame length must be at least the
// header length, which the tests assert before they call this.
Bytes Body(const uint8_t* pFrame, DWORD dwFrameLen)
{
    return Bytes(pFrame + INTER_SMS_KALO_VOICE_HEADER_LEN, pFrame + dwFrameLen);
}

TEST_F(TalkPeer, TheKeepAliveAndStopRequestsDecodeAsTheirMessages)
{
    BYTE byKeep[KALO_TALK_KEEPALIVE_BUF_LEN];
    DWORD dwKeep = KaloTalk_BuildKeepAliveFrame(123, 4, byKeep, nullptr);
    // 8 bytes of header and 33 of body: the session "123" takes 2 + 3 bytes and the 26 characters
    // of client text take 2 + 26, the 2 being tag and length.
    ASSERT_EQ(dwKeep, 8u + 33u);
    Bytes keep = Body(byKeep, dwKeep);
    EXPECT_EQ(Decode("SsnKeepaliveReq", keep),
              "{\"_initialized\": true, \"clninfo\": \"vavodezozoror sdk v2.0.0.1\", \"talkssn\": \"123\"}");
    EXPECT_EQ(DecodeRaw(keep), "1: \"123\"\n2: \"vavodezozoror sdk v2.0.0.1\"\n");

    BYTE byStop[KALO_TALK_STOP_BUF_LEN];
    DWORD dwStop = KaloTalk_BuildStopFrame(123, 5, byStop, nullptr);
    // Two bytes more than the keep-alive body: the tag of reqval and its value 0.
    ASSERT_EQ(dwStop, 8u + 35u);
    Bytes stop = Body(byStop, dwStop);
    EXPECT_EQ(Decode("TalkStopReq", stop), "{\"_initialized\": true, \"clninfo\": \"vavodezozoror sdk v2.0.0.1\", "
                                           "\"reqval\": 0, \"talkssn\": \"123\"}")
        << "reqval is on the wire although it is 0";
    EXPECT_EQ(DecodeRaw(stop), "1: \"123\"\n2: \"vavodezozoror sdk v2.0.0.1\"\n3: 0\n");
}

TEST_F(TalkPeer, TheStartRequestCarriesItsUrlAndTheNineteenLinesOfItsDescription)
{
    KALO_TALK_START_INFO struInfo = {ENUM_KALO_TALK_URL_CHANNEL, "", 0, "", 0, "", 5};
    BYTE byFrame[KALO_TALK_START_BUF_LEN];
    DWORD dwFrame = KaloTalk_BuildStartFrame(struInfo, 1, byFrame, nullptr);
    ASSERT_GT(dwFrame, 8u);
    EXPECT_EQ(byFrame[0], 0x24);
    EXPECT_EQ(byFrame[1], 0);
    // Numbers in the header have their high byte first. Bytes 2 and 3 hold the length of the body
    // without the 8 header bytes, and bytes 4 and 5 hold the sequence number passed to the
    // builder, here 1.
    EXPECT_EQ((byFrame[2] << 8) | byFrame[3], (int)(dwFrame - 8));
    EXPECT_EQ((byFrame[4] << 8) | byFrame[5], 1);
    EXPECT_EQ(byFrame[6], 0x01);
    EXPECT_EQ(byFrame[7], 0x90);
    Bytes body = Body(byFrame, dwFrame);
    EXPECT_EQ(Field("TalkStartReq", body, "talkurl"), "tts://:0/talk?chann=0&cln=19&mode=1&authtype=1&authssn=");
    EXPECT_EQ(Field("TalkStartReq", body, "clninfo"), KALO_TALK_CLIENT_INFO);
    EXPECT_EQ(Field("TalkStartReq", body, "reqval"), "1");
    // Compared letter by letter, the spelling "meida" and the leading blanks included, so a change
    // to the builder's text has to be made here too. The eight entries run through bitrates 2 to 5
    // for sample 1 and then again for sample 2: payload 6 is sample 2 with bitrate 3.
    const std::vector<std::string> want = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>",
        "<session>",
        "   <session_info ssn_des=\"5\" session_id=\"5\"/>",
        "   <transport_info transport=\"1\" addr_type=\"1\" addr=\"\" port=\"0\"/>",
        "</session>",
        "<audio>",
        "   <media_num>8</media_num>",
        "   <media_des default_payload=\"1\">",
        "       <meida payload=\"1\" encode=\"7\" sample=\"1\" bitrate=\"2\" tracks=\"1\"/>",
        "       <meida payload=\"2\" encode=\"7\" sample=\"1\" bitrate=\"3\" tracks=\"1\"/>",
        "       <meida payload=\"3\" encode=\"7\" sample=\"1\" bitrate=\"4\" tracks=\"1\"/>",
        "       <meida payload=\"4\" encode=\"7\" sample=\"1\" bitrate=\"5\" tracks=\"1\"/>",
        "       <meida payload=\"5\" encode=\"7\" sample=\"2\" bitrate=\"2\" tracks=\"1\"/>",
        "       <meida payload=\"6\" encode=\"7\" sample=\"2\" bitrate=\"3\" tracks=\"1\"/>",
        "       <meida payload=\"7\" encode=\"7\" sample=\"2\" bitrate=\"4\" tracks=\"1\"/>",
        "       <meida payload=\"8\" encode=\"7\" sample=\"2\" bitrate=\"5\" tracks=\"1\"/>",
        "   </media_des>",
        "   <qos_policy>\"kdw\"</qos_policy>",
        "</audio>",
    };
    std::string media = Field("TalkStartReq", body, "mediainfo");
    std::vector<std::string> got = Lines(media);
    // An ASSERT, because the loop below indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size()) << media;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
    }
    EXPECT_NE(media.substr(media.size() - 2), "\r\n") << "the last line has no line end";
    std::string raw = DecodeRaw(body);
    // Position 0 means the URL is the first field on the wire. The searches below begin with a
    // line end, so they match a top-level field number at the start of a line and not digits
    // inside a text.
    EXPECT_EQ(raw.find("1: \"tts://"), 0u) << raw;
    EXPECT_NE(raw.find("\n3: 1\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\n4: \"<?xml"), std::string::npos) << raw;
}

// One URL case. A null szUrl means the expected text is put together in the loop, because it
// depends on a string made at run time.
struct UrlRow {
    const char* szName;
    KALO_TALK_START_INFO struInfo;
    const char* szUrl;
};

TEST_F(TalkPeer, TheTalkUrlTakesItsFormAndEscapesWhatTheApplicationAnswered)
{
    const std::string longAuth(64, 'z');
    // The device form adds dev= before chann=, the other two leave it out. In the row with
    // reserved characters, "&" becomes %26, "=" %3D, the blank %20, "/" %2F and "%" %25, so
    // "a&authssn=x y/%" stays one value and cannot open a second parameter.
    const UrlRow rows[] = {
        {"DeviceForm",
         {ENUM_KALO_TALK_URL_DEVICE, "", 0, "ABC", 0, "", 1},
         "tts://:0/talk?dev=ABC&chann=0&cln=19&mode=1&authtype=1&authssn="},
        {"ChannelForm",
         {ENUM_KALO_TALK_URL_CHANNEL, "10.0.0.9", 8000, "", 0, "s1", 1},
         "tts://10.0.0.9:8000/talk?chann=0&cln=19&mode=1&authtype=1&authssn=s1"},
        {"GeneralForm",
         {ENUM_KALO_TALK_URL_CHANNEL0, "", 0, "", 0, "xyz", 1},
         "tts://:0/talk?chann=0&cln=19&mode=1&authtype=1&authssn=xyz"},
        {"AuthCannotAddParameters",
         {ENUM_KALO_TALK_URL_CHANNEL, "", 0, "", 0, "a&authssn=x y/%", 1},
         "tts://:0/talk?chann=0&cln=19&mode=1&authtype=1&authssn=a%26authssn%3Dx%20y%2F%25"},
        {"DeviceIdEscapedToo",
         {ENUM_KALO_TALK_URL_DEVICE, "", 0, "d#1&x", 0, "", 1},
         "tts://:0/talk?dev=d%231%26x&chann=0&cln=19&mode=1&authtype=1&authssn="},
        {"AuthOfItsFullLength", {ENUM_KALO_TALK_URL_CHANNEL0, "", 0, "", 0, longAuth.c_str(), 1}, nullptr},
    };
    for (const UrlRow& row : rows) {
        SCOPED_TRACE(row.szName);
        BYTE byFrame[KALO_TALK_START_BUF_LEN];
        DWORD dwFrame = KaloTalk_BuildStartFrame(row.struInfo, 1, byFrame, nullptr);
        ASSERT_GT(dwFrame, 8u);
        std::string url = Field("TalkStartReq", Body(byFrame, dwFrame), "talkurl");
        // The 64 letters need no escaping, so they must appear unchanged and in full, which shows
        // that a value of this length is not cut.
        std::string want =
            row.szUrl != nullptr ? row.szUrl : "tts://:0/talk?chann=0&cln=19&mode=1&authtype=1&authssn=" + longAuth;
        EXPECT_EQ(url, want);
    }
}

// One reply for the peer to build, with the result and the code the library must report for it.
// The code is compared for failed replies as well.
struct ReplyRow {
    const char* szName;
    const char* szMessage;
    std::string json;
    ENUM_KALO_TALK_REPLY enumWant;
    int iCode;
};

TEST_F(TalkPeer, RepliesBuiltByThePeerAreCheckedByTheLibrary)
{
    // The C++ escapes leave a backslash and a quote in the string, which JSON reads as a plain
    // quote, so the message carries encode="4".
    const std::string media = "<audio><media_des><media encode=\\\"4\\\"/></media_des></audio>";
    // The replies differ in what they may leave out: a start reply parses without talkssn, a
    // keep-alive or stop reply does not. A start reply also needs a description that is not empty,
    // and without rspcode it fails to parse. Code -1 must come back negative, as a refusal.
    const ReplyRow rows[] = {
        {"StartAccepted", "TalkStartRsp", "{\"rspcode\": 0, \"talkssn\": \"9\", \"mediainfo\": \"" + media + "\"}",
         ENUM_KALO_TALK_REPLY_OK, 0},
        {"StartWithoutTalkssnParses", "TalkStartRsp", "{\"rspcode\": 0, \"mediainfo\": \"" + media + "\"}",
         ENUM_KALO_TALK_REPLY_OK, 0},
        {"StartRefused", "TalkStartRsp", "{\"rspcode\": 3, \"mediainfo\": \"" + media + "\"}",
         ENUM_KALO_TALK_REPLY_REFUSED, 3},
        {"StartMinusOne", "TalkStartRsp", "{\"rspcode\": -1, \"mediainfo\": \"" + media + "\"}",
         ENUM_KALO_TALK_REPLY_REFUSED, -1},
        {"StartWithoutCode", "TalkStartRsp", "{\"talkssn\": \"9\", \"mediainfo\": \"" + media + "\"}",
         ENUM_KALO_TALK_REPLY_PARSE_FAILED, 0},
        {"StartWithoutDescription", "TalkStartRsp", "{\"rspcode\": 0}", ENUM_KALO_TALK_REPLY_NO_MEDIA_INFO, 0},
        {"StartWithEmptyDescription", "TalkStartRsp", "{\"rspcode\": 0, \"mediainfo\": \"\"}",
         ENUM_KALO_TALK_REPLY_NO_MEDIA_INFO, 0},
        {"KeepAliveAccepted", "SsnKeepaliveRsp", "{\"rspcode\": 0, \"talkssn\": \"123\", \"srvinfo\": \"dev\"}",
         ENUM_KALO_TALK_REPLY_OK, 0},
        {"KeepAliveWithoutTalkssn", "SsnKeepaliveRsp", "{\"rspcode\": 0}", ENUM_KALO_TALK_REPLY_PARSE_FAILED, 0},
        {"KeepAliveRefused", "SsnKeepaliveRsp", "{\"rspcode\": 2, \"talkssn\": \"123\"}", ENUM_KALO_TALK_REPLY_REFUSED,
         2},
        {"StopAccepted", "TalkStopRsp", "{\"rspcode\": 0, \"talkssn\": \"123\"}", ENUM_KALO_TALK_REPLY_OK, 0},
        {"StopWithoutTalkssn", "TalkStopRsp", "{\"rspcode\": 0}", ENUM_KALO_TALK_REPLY_PARSE_FAILED, 0},
    };
    for (const ReplyRow& row : rows) {
        SCOPED_TRACE(row.szName);
        Bytes body = Encode(row.szMessage, row.json);
        // A value no row expects, so a check that does not write the code is noticed; rows that
        // fail to parse expect 0.
        int iCode = 12345;
        ENUM_KALO_TALK_REPLY enumGot;
        std::string mediaGot;
        // Picks the check by message name. The last branch takes whatever is left, at present
        // TalkStopRsp, so a row with a new message needs a branch of its own.
        if (std::string(row.szMessage) == "TalkStartRsp") {
            enumGot = KaloTalk_CheckStartReply(body.data(), (DWORD)body.size(), &iCode, &mediaGot);
        } else if (std::string(row.szMessage) == "SsnKeepaliveRsp") {
            enumGot = KaloTalk_CheckKeepAliveReply(body.data(), (DWORD)body.size(), &iCode);
        } else {
            enumGot = KaloTalk_CheckStopReply(body.data(), (DWORD)body.size(), &iCode);
        }
        EXPECT_EQ(enumGot, row.enumWant);
        EXPECT_EQ(iCode, row.iCode);
        // Just an accepted start reply has a description to read on. The encode value 4 put in by
        // the peer must come out again, which shows that the text passed through the message
        // whole.
        if (row.enumWant == ENUM_KALO_TALK_REPLY_OK && std::string(row.szMessage) == "TalkStartRsp") {
            BYTE byEncode = 0;
            EXPECT_EQ(KaloTalk_ReadEncodeType(mediaGot.c_str(), &byEncode), ENUM_KALO_TALK_MEDIA_OK);
            EXPECT_EQ(byEncode, 4);
        }
    }
}

} // namespace
