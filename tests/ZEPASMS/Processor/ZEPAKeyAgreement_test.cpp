// The key header and the encrypted payloads on a processor, frame by frame: the key a device wraps
// is the key the payloads are opened with, a second header replaces it, and every malformed header
// or payload fails its frame without delivering anything.
#include "ProcessorTestSupport.h"

using namespace proc_test;

namespace {

// byChannel is the first channel of a way, used for key headers and for data from the device. The
// next one, byChannel + 1, carries the voice sent to the device, and a key header on it is
// refused.
struct Way {
    const char* szName;
    int iWay;
    uint8_t byChannel;
    size_t dwKeyLen;
};
const Way kP256 = {"P256", DevSim::kEncryptWayP256, 0x10, 32};
const Way kSm2 = {"Sm2", DevSim::kEncryptWaySm2, 0x30, 16};

class KeyAgreementTest : public ProcessorTest, public ::testing::WithParamInterface<Way> {
public:
    /* A live processor that accepted a device of the way with a fresh server key. */
    void Link(CProcessorRig& rig, const Way& way)
    {
        ASSERT_TRUE(DevSim::GenerateServerKey(way.iWay, rig.app.privateKey, m_point));
        ASSERT_TRUE(rig.Feed(SessionId("dev", way.byChannel)));
        ASSERT_EQ(rig.Param()->byEncryptWay, way.iWay);
        ASSERT_NE(rig.Param()->pEncrypt, nullptr);
    }
    // Needs a Link first, because the key is wrapped for the point that Link stored. A byChannel
    // of 0 stands for the way's own channel. The size is checked with EXPECT because ASSERT can't
    // be used in a function that returns a value.
    Bytes KeyHeader(const Way& way, const Bytes& key, bool bBad = false, uint8_t byChannel = 0)
    {
        Bytes body = DevSim::BuildKeyHeaderBody(way.iWay, m_point, key, bBad);
        EXPECT_EQ(body.size(), 166u);
        return Frame(ENUM_CMDID_ECDHHEADER, body, byChannel != 0 ? byChannel : way.byChannel);
    }
    // dwId goes into the ChaCha20 payload only and the fixed IV into the SM4 one only, so equal
    // arguments give SM4 payloads under the same IV.
    Bytes Data(const Way& way, const Bytes& key, const Bytes& plain, uint32_t dwId = 7)
    {
        const uint8_t iv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
        Bytes payload = way.iWay == DevSim::kEncryptWayP256
                            ? DevSim::SealChaCha20Payload(key, dwId, plain.data(), plain.size())
                            : DevSim::SealSm4OfbPayload(key, iv, plain.data(), plain.size());
        return LiveData(payload, way.byChannel);
    }
    // Overwritten by each Link, so headers for a rig must be built before another rig is linked.
    Bytes m_point;
};

// Blocks of 100, 2000 and 1 bytes must come out joined in order across the change of key. Only the
// second key may be left in the session afterwards.
TEST_P(KeyAgreementTest, TheWrappedKeyOpensThePayloadsAndASecondHeaderReplacesIt)
{
    const Way& way = GetParam();
    CProcessorRig rig(Kind::Live);
    Link(rig, way);
    Bytes key1 = Pattern(way.dwKeyLen, 3);
    Bytes key2 = Pattern(way.dwKeyLen, 9);
    const Bytes a = Pattern(100, 1), b = Pattern(2000, 2), c = Pattern(1, 4);
    ASSERT_TRUE(rig.FeedAll({KeyHeader(way, key1), Data(way, key1, a), Data(way, key1, b)}));
    ASSERT_TRUE(rig.FeedAll({KeyHeader(way, key2), Data(way, key2, c)}));
    EXPECT_EQ(rig.app.JoinedData(), Cat({a, b, c}));
    /* the key of the area is the wrapped one (ChaCha20 reads 32 bytes, SM4 16) */
    EXPECT_EQ(Bytes(rig.Param()->pSessionKey, rig.Param()->pSessionKey + way.dwKeyLen), key2);
    /* the old key no longer opens anything: its bytes come out scrambled */
    ASSERT_TRUE(rig.Feed(Data(way, key1, a)));
    EXPECT_NE(rig.app.data.back().data, a);
}

TEST_P(KeyAgreementTest, MalformedHeadersFailTheirFrameAndKeyNothing)
{
    const Way& way = GetParam();
    Bytes key = Pattern(way.dwKeyLen, 5);
    struct Bad {
        const char* szName;
        // A function and not a ready frame, because each case links a new rig with a new server
        // key. It runs after Link, so it wraps the key for the current point; a frame built in the
        // table would use an old one.
        std::function<Bytes(KeyAgreementTest&)> fnFrame;
        const char* szLog;
    };
    const Bad cases[] = {
        {"wrong digest", [&](KeyAgreementTest& t) { return t.KeyHeader(way, key, true); },
         "Check Signature Failed, Server Signature["},
        {"165 bytes",
         [&](KeyAgreementTest& t) {
             Bytes body = DevSim::BuildKeyHeaderBody(way.iWay, t.m_point, key);
             body.pop_back();
             return Frame(ENUM_CMDID_ECDHHEADER, body, way.byChannel);
         },
         "Invalid dwRecvDataLen[165]"},
        {"second channel of the way",
         [&](KeyAgreementTest& t) { return t.KeyHeader(way, key, false, (uint8_t)(way.byChannel + 1)); },
         "Invalid byChannel"},
        {"point off the curve",
         [&](KeyAgreementTest& t) {
             Bytes body = DevSim::BuildKeyHeaderBody(way.iWay, t.m_point, key);
             // Changes one byte, at index 83, after the body was built. The length stays right, so
             // the frame gets as far as computing the shared key and fails there.
             body[43 + 40] ^= 0x55;
             return Frame(ENUM_CMDID_ECDHHEADER, body, way.byChannel);
         },
         "CoreBase_ECDHComputeShareKey"},
    };
    for (const Bad& bad : cases) {
        CProcessorRig rig(Kind::Live);
        Link(rig, way);
        EXPECT_FALSE(rig.Feed(bad.fnFrame(*this))) << bad.szName;
        EXPECT_TRUE(m_Log.WaitFor(bad.szLog)) << bad.szName;
        /* nothing was keyed, and the failed session takes no more data */
        rig.Feed(Data(way, key, Pattern(10)));
        EXPECT_TRUE(rig.app.JoinedData().empty()) << bad.szName;
        EXPECT_EQ(Bytes(rig.Param()->pSessionKey, rig.Param()->pSessionKey + 64), Bytes(64, 0)) << bad.szName;
    }
}

// dwRawLen counts only when lPlainLen is -1; such a row sends pattern bytes that were never
// sealed.
struct PayloadCase {
    const char* szName;
    int iWay;       /* -1 both */
    long lPlainLen; /* sealed plaintext of this length, or -1 for lRawLen raw bytes on the way */
    size_t dwRawLen;
    bool bFlipDigest;
    bool bAccepted;
    bool bDelivered;
};

/* Each row on a fresh session: a refused frame ends its session. */
TEST_P(KeyAgreementTest, PayloadBoundsAreCheckedBeforeTheyAreOpened)
{
    const Way& way = GetParam();
    // The largest body less 4 bytes in front of the payload and what sealing adds: 2148 - 4 - 43 =
    // 2101 for P256, 2148 - 4 - 16 = 2128 for Sm2.
    const long lMax = 2148 - 4 - (way.iWay == DevSim::kEncryptWayP256 ? 43 : 16);
    // The two ways differ at the lower bound. P256 accepts a payload of just its 43 added bytes
    // and delivers nothing, while 42 is refused; Sm2 refuses its 16-byte IV with no data behind
    // it.
    const PayloadCase cases[] = {
        {"largest body", -1, lMax, 0, false, true, true},
        {"plaintext over the buffer", -1, 2149, 0, false, false, false},
        {"one byte", -1, 1, 0, false, true, true},
        {"no ciphertext", DevSim::kEncryptWayP256, 0, 0, false, true, false},
        {"wrong trailing digest is still delivered", DevSim::kEncryptWayP256, 50, 0, true, true, true},
        {"shorter than inner header and digest", DevSim::kEncryptWayP256, -1, 42, false, false, false},
        {"an IV alone", DevSim::kEncryptWaySm2, -1, 16, false, false, false},
    };
    for (const PayloadCase& c : cases) {
        if (c.iWay >= 0 && c.iWay != way.iWay) {
            continue;
        }
        CProcessorRig rig(Kind::Live);
        Link(rig, way);
        Bytes key = Pattern(way.dwKeyLen, 6);
        ASSERT_TRUE(rig.Feed(KeyHeader(way, key)));
        Bytes plain = c.lPlainLen >= 0 ? Pattern((size_t)c.lPlainLen, 8) : Bytes();
        Bytes frame = c.lPlainLen >= 0 ? Data(way, key, plain) : LiveData(Pattern(c.dwRawLen), way.byChannel);
        if (c.bFlipDigest) {
            // The last byte of the frame belongs to the trailing digest, so the ciphertext stays
            // whole and the plaintext still comes out right.
            frame.back() ^= 0xFF;
        }
        EXPECT_EQ(rig.Feed(frame) != FALSE, c.bAccepted) << c.szName;
        EXPECT_EQ(rig.app.JoinedData(), c.bDelivered ? plain : Bytes()) << c.szName;
    }
}

// The order matters: the session id alone starts the talk but gives no key, so a send then fails
// and nothing goes out in clear. After the key header the same record can be sent, twice here, to
// compare the two frames.
TEST_P(KeyAgreementTest, VoiceIsSealedOnlyOnceTheKeyIsAgreed)
{
    const Way& way = GetParam();
    CProcessorRig rig(Kind::Voice);
    ASSERT_TRUE(DevSim::GenerateServerKey(way.iWay, rig.app.privateKey, m_point));
    rig.app.byMode = 0;
    ASSERT_TRUE(rig.Feed(SessionId("dev", way.byChannel)));
    Bytes voice = Pattern(320);
    ZEPA_SMS_VOICE_DATA struVoice;
    memset(&struVoice, 0, sizeof(struVoice));
    struVoice.pData = voice.data();
    struVoice.dwDataLen = (DWORD)voice.size();
    EXPECT_FALSE(rig.Processor()->SendStreamData(&struVoice));
    EXPECT_TRUE(rig.Session()->sent.empty());
    Bytes key = Pattern(way.dwKeyLen, 2);
    ASSERT_TRUE(rig.Feed(KeyHeader(way, key)));
    ASSERT_TRUE(rig.Processor()->SendStreamData(&struVoice));
    ASSERT_TRUE(rig.Processor()->SendStreamData(&struVoice));
    ASSERT_EQ(rig.Session()->sent.size(), 2u);
    const Bytes& p1 = rig.Session()->sent[0];
    const Bytes& p2 = rig.Session()->sent[1];
    // For 320 bytes of voice this is 8 + 4 + 43 + 320 = 375 with P256 and 8 + 4 + 16 + 320 = 348
    // with Sm2.
    EXPECT_EQ(p1.size(), 8 + 4 + (way.iWay == DevSim::kEncryptWayP256 ? 43 : 16) + voice.size());
    EXPECT_EQ(p1[1], way.byChannel + 1);
    /* the same block never goes out under the same nonce or IV twice */
    if (way.iWay == DevSim::kEncryptWayP256) {
        // The payload starts at byte 12. In the ChaCha20 one, the four bytes from offset 7 must
        // change from frame to frame; in the SM4 one, the whole 16-byte IV at its start.
        EXPECT_NE(Bytes(p1.begin() + 12 + 7, p1.begin() + 12 + 11), Bytes(p2.begin() + 12 + 7, p2.begin() + 12 + 11));
    } else {
        EXPECT_NE(Bytes(p1.begin() + 12, p1.begin() + 28), Bytes(p2.begin() + 12, p2.begin() + 28));
    }
    // The voice was the same both times, so equal tails would mean that the keystream was used
    // again.
    EXPECT_NE(Bytes(p1.end() - 40, p1.end()), Bytes(p2.end() - 40, p2.end()));
}

// Runs each test once per way and names it after szName, which must therefore be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Ways, KeyAgreementTest, ::testing::Values(kP256, kSm2),
                         [](const ::testing::TestParamInfo<Way>& info) { return info.param.szName; });

} // namespace
