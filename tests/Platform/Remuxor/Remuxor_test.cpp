// The stream-format library as its users load it (dlopen, entry points by name): RTP and program
// stream both ways, pass-through of what it cannot make, malformed input, and the handle life cycle.
#include "Remuxor.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const char* const LIB_PATH = ZEPA_BINARY_DIR "/lib/libRemuxor.so";

// The entry points found by name. Taking each type with decltype keeps it equal to the header's
// declaration without linking against the library, since the operand is not evaluated. A pointer
// stays null until TheApi resolves it.
struct Api {
    decltype(&REMUX_Create) Create = nullptr;
    decltype(&REMUX_Start) Start = nullptr;
    decltype(&REMUX_RegisterOutputDataCallBack) Register = nullptr;
    decltype(&REMUX_InputData) Input = nullptr;
    decltype(&REMUX_Stop) Stop = nullptr;
    decltype(&REMUX_Release) Release = nullptr;
    decltype(&REMUX_GetCounters) Counters = nullptr;
};

// Loads the library on first use and hands the same table to every test. The static is initialised
// once, even with several threads, and the library is not closed again, so the pointers stay valid
// for the whole run. A failed load leaves them all null, which the fixture's SetUp reports.
Api& TheApi()
{
    static Api s_api = [] {
        Api a;
        // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here
        // and not in the middle of a test. RTLD_LOCAL keeps its symbols from serving other
        // libraries.
        void* h = dlopen(LIB_PATH, RTLD_NOW | RTLD_LOCAL);
        if (h != nullptr) {
            a.Create = reinterpret_cast<decltype(a.Create)>(dlsym(h, "REMUX_Create"));
            a.Start = reinterpret_cast<decltype(a.Start)>(dlsym(h, "REMUX_Start"));
            a.Register = reinterpret_cast<decltype(a.Register)>(dlsym(h, "REMUX_RegisterOutputDataCallBack"));
            a.Input = reinterpret_cast<decltype(a.Input)>(dlsym(h, "REMUX_InputData"));
            a.Stop = reinterpret_cast<decltype(a.Stop)>(dlsym(h, "REMUX_Stop"));
            a.Release = reinterpret_cast<decltype(a.Release)>(dlsym(h, "REMUX_Release"));
            a.Counters = reinterpret_cast<decltype(a.Counters)>(dlsym(h, "REMUX_GetCounters"));
        }
        return a;
    }();
    return s_api;
}

// A media head that is zero apart from its four-letter mark and the format, which is stored low
// byte first: format 2 gives h[8] = 2 and h[9] = 0.
Bytes Head(uint16_t wFormat)
{
    Bytes h(REMUX_MEDIA_HEAD_LEN, 0);
    memcpy(h.data(), "VXRT", 4);
    h[8] = (uint8_t)wFormat;
    h[9] = (uint8_t)(wFormat >> 8);
    return h;
}

// Repeatable test bytes that differ by seed, so a mixed-up unit fails the comparison. Seed 1 gives
// 31, 38, 45 and so on; neighbours differ by 7 modulo 256, so two zero bytes cannot follow each
// other.
Bytes Frame(size_t n, uint8_t bySeed)
{
    Bytes f(n);
    for (size_t i = 0; i < n; ++i) {
        f[i] = (uint8_t)(bySeed * 31 + i * 7); // no start code inside: they are payload anyway
    }
    return f;
}

/* ---- hand-made input ---- */

void Be16(Bytes& v, size_t n)
{
    // Writes just the low 16 bits, high byte first, so callers must keep lengths at 65535 or
    // below.
    v.push_back((uint8_t)(n >> 8));
    v.push_back((uint8_t)n);
}

// An MPEG-2 pack header of 14 bytes. The low three bits of the last byte, 0xF8, are zero, which
// means that no stuffing follows and the next packet starts right after it.
Bytes PackHeader()
{
    return {0, 0, 1, 0xBA, 0x44, 0, 0x04, 0, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
}

// One PES packet. A negative lPts leaves the timestamp out, which marks the packet as a
// continuation of the unit before it. With a timestamp the payload can have at most 65535 - 8 =
// 65527 bytes.
Bytes PesPacket(uint8_t byId, const Bytes& payload, long lPts)
{
    Bytes v = {0, 0, 1, byId};
    size_t uHdr = lPts >= 0 ? 5 : 0;
    // The length counts what follows the field: three flag and size bytes, the optional 5
    // timestamp bytes and the payload. A payload of 160 bytes with a timestamp gives 168.
    Be16(v, 3 + uHdr + payload.size());
    v.push_back(0x80);
    v.push_back(lPts >= 0 ? 0x80 : 0x00);
    v.push_back((uint8_t)uHdr);
    if (lPts >= 0) {
        uint64_t p = (uint64_t)lPts;
        // The 33-bit timestamp is split into 3, 15 and 15 bits with a marker bit of 1 after each
        // group. For 3600 the five bytes are 21 00 01 1C 21 in hex: 3600 >> 7 is 0x1C, and the low
        // seven bits, 0x10, shifted left once with the marker added, are 0x21.
        v.push_back((uint8_t)(0x21 | ((p >> 29) & 0x0E)));
        v.push_back((uint8_t)(p >> 22));
        v.push_back((uint8_t)(((p >> 14) & 0xFE) | 1));
        v.push_back((uint8_t)(p >> 7));
        v.push_back((uint8_t)(((p << 1) & 0xFE) | 1));
    }
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

// A packet whose content does not matter to the tests. The 0xFF filling cannot be taken for a
// start code, so a reader has to step over it by its length.
Bytes OtherPacket(uint8_t byId, size_t n)
{
    Bytes v = {0, 0, 1, byId};
    Be16(v, n);
    v.insert(v.end(), n, 0xFF);
    return v;
}

// Builds packets that may carry contributing sources, a header extension and padding, each
// announced in the first byte. byCsrc is put into the low four bits of that byte and so must not
// exceed 15. The extension is measured in 32-bit words.
Bytes Rtp(uint8_t byPt, bool bMarker, uint16_t wSeq, uint32_t dwTs, const Bytes& payload, uint8_t byCsrc = 0,
          size_t uExtWords = 0, uint8_t byPad = 0)
{
    Bytes v = {(uint8_t)(0x80 | (byPad ? 0x20 : 0) | (uExtWords ? 0x10 : 0) | byCsrc),
               (uint8_t)((bMarker ? 0x80 : 0) | byPt)};
    Be16(v, wSeq);
    for (int i = 3; i >= 0; --i) {
        v.push_back((uint8_t)(dwTs >> (8 * i)));
    }
    v.insert(v.end(), {0x11, 0x22, 0x33, 0x44});
    v.insert(v.end(), 4u * byCsrc, 0xCC);
    if (uExtWords) {
        v.insert(v.end(), {0xBE, 0xDE});
        Be16(v, uExtWords);
        v.insert(v.end(), 4 * uExtWords, 0xEE);
    }
    v.insert(v.end(), payload.begin(), payload.end());
    if (byPad) {
        // The last padding byte holds the count including itself, so byPad 4 appends 0, 0, 0, 4.
        v.insert(v.end(), byPad - 1, 0);
        v.push_back(byPad);
    }
    return v;
}

/* ---- independent readers of the output ---- */

struct Unit {
    std::string kind;
    uint64_t qwPts;
    Bytes data;
    bool operator==(const Unit& o) const { return kind == o.kind && qwPts == o.qwPts && data == o.data; }
};

// Prints the size in place of the bytes, so a failed comparison of large units stays readable.
std::ostream& operator<<(std::ostream& os, const Unit& u)
{
    return os << u.kind << "@" << u.qwPts << "[" << u.data.size() << "]";
}

/* RTP packets into units (marker closes one); checks what the writer promises. */
std::vector<Unit> ReadRtp(const std::vector<Bytes>& pkts, std::string& err)
{
    // Header and payload type errors end the reading, while sequence and timestamp errors are
    // noted and it goes on; a later error replaces an earlier one. A unit whose marker has not
    // arrived by the end is left out of the result.
    std::vector<Unit> out;
    // Open units are kept by payload type, so video and audio packets may be interleaved.
    std::map<int, Unit> cur;
    std::map<uint32_t, uint16_t> seq;
    for (const Bytes& p : pkts) {
        // Requiring exactly 0x80 means version 2 with no padding, extension or contributing
        // sources, so the payload starts at byte 12 without further parsing.
        if (p.size() < 12 || p[0] != 0x80 || p.size() - 12 > REMUX_RTP_MAX_PAYLOAD) {
            err = "header";
            return out;
        }
        int pt = p[1] & 0x7F;
        uint16_t s = (uint16_t)(p[2] << 8 | p[3]);
        uint32_t ts = (uint32_t)p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7];
        uint32_t ssrc = (uint32_t)p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11];
        // The first packet of a source sets its starting number. The cast makes 65535 be followed
        // by 0, so a wrap is no error.
        if (seq.count(ssrc) && s != (uint16_t)(seq[ssrc] + 1)) {
            err = "sequence";
        }
        seq[ssrc] = s;
        if (pt != 107 && pt != 108) {
            err = "payload type";
            return out;
        }
        Unit& u = cur[pt];
        // A new unit has no data yet and takes any timestamp; from then on each packet must repeat
        // it.
        if (!u.data.empty() && u.qwPts != ts) {
            err = "timestamp inside a unit";
        }
        u.kind = pt == 107 ? "video" : "audio";
        u.qwPts = ts;
        u.data.insert(u.data.end(), p.begin() + 12, p.end());
        if (p[1] & 0x80) {
            out.push_back(u);
            cur.erase(pt);
        }
    }
    return out;
}

/* A program stream into units (a PES with a PTS opens one). */
std::vector<Unit> ReadPs(const Bytes& s, std::string& err)
{
    // Expects packets that follow one another without gaps: the reader does not search for the
    // next start code, so one stray byte in the output is an error.
    std::vector<Unit> out;
    std::map<std::string, Unit> cur;
    size_t pos = 0;
    while (pos + 4 <= s.size()) {
        if (s[pos] || s[pos + 1] || s[pos + 2] != 1) {
            err = "start code at " + std::to_string(pos);
            return out;
        }
        uint8_t id = s[pos + 3];
        if (id == 0xBA) {
            // The mask checks the leading bits 01 of an MPEG-2 pack and the marker bit at 0x04
            // together.
            if (pos + 14 > s.size() || (s[pos + 4] & 0xC4) != 0x44) {
                err = "pack";
                return out;
            }
            // The low three bits of byte 13 give the number of stuffing bytes after the 14-byte
            // header.
            pos += 14 + (s[pos + 13] & 7);
            continue;
        }
        size_t len = (size_t)s[pos + 4] << 8 | s[pos + 5];
        if (pos + 6 + len > s.size()) {
            err = "length";
            return out;
        }
        // Ids 0xC0 to 0xDF are audio and 0xE0 to 0xEF are video. Others, such as the system header
        // 0xBB, are stepped over by their length.
        if (id >= 0xC0 && id <= 0xEF) {
            const uint8_t* b = &s[pos + 6];
            std::string kind = id >= 0xE0 ? "video" : "audio";
            // A timestamp starts a new unit, so the open one of the same kind is complete. A
            // packet without it adds to the open unit.
            if (b[1] & 0x80) {
                if (cur.count(kind)) {
                    out.push_back(cur[kind]);
                }
                // Joins the three groups again without their marker bits. For 9000 the last two
                // bytes are 0x46 and 0x51: 0x46 << 7 is 8960, and 0x51 >> 1 adds 40.
                uint64_t pts = ((uint64_t)(b[3] >> 1) & 7) << 30 | (uint64_t)b[4] << 22 | (uint64_t)(b[5] >> 1) << 15 |
                               (uint64_t)b[6] << 7 | b[7] >> 1;
                cur[kind] = Unit{kind, pts, {}};
            }
            cur[kind].kind = kind;
            // b[2] is the length of the optional header data, so the payload starts 3 + b[2] bytes
            // in.
            cur[kind].data.insert(cur[kind].data.end(), b + 3 + b[2], b + len);
        }
        pos += 6 + len;
    }
    // Units still open at the end have no successor to close them. The map hands them out by name,
    // audio before video, whatever their timestamps, and expected lists must allow for that.
    for (auto& kv : cur) {
        out.push_back(kv.second);
    }
    return out;
}

/* One handle with its outputs collected. */
class CRemux {
public:
    // Runs create, start and register in that order and keeps the first two results for the test
    // to check. The routine is registered after the start, yet the tests expect the head as an
    // output, so the library must not lose it while no routine is set. The head buffer exists just
    // until the constructor returns.
    CRemux(uint16_t wSource, uint32_t dwTarget) : m_api(TheApi())
    {
        Bytes head = Head(wSource);
        REMUX_CREATE_PARAM p;
        memset(&p, 0, sizeof(p));
        p.pHead = head.data();
        p.dwHeadLen = (uint32_t)head.size();
        p.dwTargetType = dwTarget;
        m_iCreate = m_api.Create(&m_h, &p);
        m_iStart = m_api.Start(m_h, nullptr, nullptr);
        // The library passes back a 32-bit user value, which cannot hold a pointer on a 64-bit
        // platform, so the object is found through this static. It must be set before the
        // registration, and outputs go to the object built last, so use one at a time.
        Self() = this;
        m_api.Register(m_h, &CRemux::OnOutput, 7);
    }
    // The result is ignored on purpose of the handle tests: a hook may already have released the
    // handle, and a second release is merely refused.
    ~CRemux() { m_api.Release(m_h); }

    int Feed(const Bytes& b) { return m_api.Input(m_h, 0, b.data(), (uint32_t)b.size()); }
    /* Feeds in pieces of uStep bytes: 0 when all were taken. */
    int FeedInSteps(const Bytes& b, size_t uStep)
    {
        // Results are combined with OR, so the sum is 0 just when each piece returned 0. Two
        // different error codes would blend into a value that is neither.
        int iRet = 0;
        for (size_t i = 0; i < b.size(); i += uStep) {
            size_t n = std::min(uStep, b.size() - i);
            iRet |= m_api.Input(m_h, 0, b.data() + i, (uint32_t)n);
        }
        return iRet;
    }
    // The outputs of one type, in the order they arrived.
    std::vector<Bytes> Data(uint32_t dwType) const
    {
        std::vector<Bytes> v;
        for (const auto& o : outputs) {
            if (o.first == dwType) {
                v.push_back(o.second);
            }
        }
        return v;
    }
    // The outputs of one type as a single buffer, the form ReadPs needs.
    Bytes Joined(uint32_t dwType) const
    {
        Bytes all;
        for (const Bytes& b : Data(dwType)) {
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }

    static CRemux*& Self()
    {
        static CRemux* s_p = nullptr;
        return s_p;
    }
    // Copies the output before it returns, so nothing depends on the library's buffer later. The
    // record is stored before the hook runs, which lets a hook count the current output as well.
    static void OnOutput(void* pOut, uint32_t dwUser)
    {
        CRemux* p = Self();
        auto* o = static_cast<REMUX_OUTPUT_DATA*>(pOut);
        p->users.push_back(dwUser);
        p->outputs.emplace_back(o->dwDataType, Bytes(o->pData, o->pData + o->dwDataLen));
        if (p->fnHook) {
            p->fnHook();
        }
    }

    Api& m_api;
    uint64_t m_h = 0;
    int m_iCreate = -1;
    int m_iStart = -1;
    std::vector<std::pair<uint32_t, Bytes>> outputs;
    std::vector<uint32_t> users;
    // Runs inside the library's output routine, so a test can call back into the library or delay
    // it there.
    std::function<void()> fnHook;
};

class RemuxorTest : public ::testing::Test {
protected:
    // Counters is the last pointer TheApi resolves and stays null if the library did not load.
    // ASSERT in SetUp keeps the test body from calling a null pointer.
    void SetUp() override { ASSERT_NE(TheApi().Counters, nullptr) << "load " << LIB_PATH << ": " << dlerror(); }
};

// ---- program stream to RTP ----

struct PsCase {
    const char* szName;
    size_t uStep; /* input piece size, 0: one block per pack */
    bool bExtras; /* padding, private and map packets, and a second video stream that is not carried */
    size_t uFrameLen;
};

class PsToRtpTest : public RemuxorTest, public ::testing::WithParamInterface<PsCase> {};

// Builds five packs of one video and one audio unit each, feeds them whole or in pieces, and
// compares the units read back from the RTP output. The result must not depend on where the input
// was cut.
TEST_P(PsToRtpTest, AccessUnitsBecomeRtpUnitsWithTheirTimestamps)
{
    const PsCase& c = GetParam();
    std::vector<Bytes> packs;
    std::vector<Unit> expect;
    for (int i = 0; i < 5; ++i) {
        Bytes video = Frame(c.uFrameLen, (uint8_t)i);
        Bytes audio = Frame(160, (uint8_t)(100 + i));
        Bytes pack = PackHeader();
        if (c.bExtras && i == 0) {
            Bytes psm = OtherPacket(0xBC, 14);
            pack.insert(pack.end(), psm.begin(), psm.end());
        }
        // the video unit goes out in two PES packets, only the first carrying the PTS
        size_t uHalf = video.size() / 2;
        Bytes v1 = PesPacket(0xE0, Bytes(video.begin(), video.begin() + (long)uHalf), 3600 * (i + 1));
        Bytes v2 = PesPacket(0xE0, Bytes(video.begin() + (long)uHalf, video.end()), -1);
        // The audio time is 10 past the video time of the same pack, so no two units of a run
        // share a timestamp.
        Bytes a = PesPacket(0xC0, audio, 3600 * (i + 1) + 10);
        for (const Bytes* pkt : {&v1, &v2, &a}) {
            pack.insert(pack.end(), pkt->begin(), pkt->end());
        }
        if (c.bExtras) {
            // The second video stream has a timestamp of its own, so if it were carried it would
            // appear as an extra unit or add bytes to a real one.
            for (const Bytes& x : {OtherPacket(0xBE, 20), OtherPacket(0xBD, 9), PesPacket(0xE1, Frame(50, 9), 77)}) {
                pack.insert(pack.end(), x.begin(), x.end());
            }
        }
        packs.push_back(pack);
        expect.push_back(Unit{"video", (uint64_t)(3600 * (i + 1)), video});
        expect.push_back(Unit{"audio", (uint64_t)(3600 * (i + 1) + 10), audio});
    }
    CRemux r(REMUX_SYSFORMAT_PS, REMUX_SYSFORMAT_RTP);
    ASSERT_EQ(r.m_iCreate, REMUX_OK);
    ASSERT_EQ(r.m_iStart, REMUX_OK);
    Bytes all;
    for (const Bytes& p : packs) {
        all.insert(all.end(), p.begin(), p.end());
        if (c.uStep == 0) {
            EXPECT_EQ(r.Feed(p), REMUX_OK);
        }
    }
    if (c.uStep != 0) {
        EXPECT_EQ(r.FeedInSteps(all, c.uStep), REMUX_OK);
    }
    ASSERT_FALSE(r.outputs.empty());
    // The head comes before any data and names the target format, not the source's.
    EXPECT_EQ(r.outputs[0].first, (uint32_t)REMUX_OUTPUT_TYPE_HEAD);
    EXPECT_EQ(r.outputs[0].second, Head(REMUX_SYSFORMAT_RTP));
    std::string err;
    std::vector<Unit> got = ReadRtp(r.Data(REMUX_OUTPUT_TYPE_DATA), err);
    EXPECT_EQ(err, "");
    // a unit goes out when the next one of its stream begins: the last of each is still held
    std::vector<Unit> want(expect.begin(), expect.end() - 2);
    // How video and audio units interleave is not checked here, so both lists are sorted by kind
    // and time. The two entries cut from the end are video 18000 and audio 18010.
    std::sort(got.begin(), got.end(),
              [](const Unit& a, const Unit& b) { return a.kind < b.kind || (a.kind == b.kind && a.qwPts < b.qwPts); });
    std::sort(want.begin(), want.end(),
              [](const Unit& a, const Unit& b) { return a.kind < b.kind || (a.kind == b.kind && a.qwPts < b.qwPts); });
    EXPECT_EQ(got, want);
    for (uint32_t u : r.users) {
        EXPECT_EQ(u, 7u);
    }
}

// Single bytes split each start code and header, and 997 puts the cuts at shifting places. A unit
// of 120000 bytes goes in as two halves of 60000, each within the 16-bit PES length.
INSTANTIATE_TEST_SUITE_P(Rows, PsToRtpTest,
                         ::testing::Values(PsCase{"WholePacks", 0, false, 3000},
                                           PsCase{"OneByteAtATime", 1, false, 700},
                                           PsCase{"OddPieces", 997, true, 5000},
                                           PsCase{"LargeUnits", 4096, false, 120000}),
                         [](const ::testing::TestParamInfo<PsCase>& info) { return std::string(info.param.szName); });

// ---- RTP to program stream ----

TEST_F(RemuxorTest, RtpUnitsBecomePacksWithPesTimestamps)
{
    CRemux r(REMUX_SYSFORMAT_RTP, REMUX_SYSFORMAT_PS);
    ASSERT_EQ(r.m_iStart, REMUX_OK);
    Bytes f1 = Frame(2500, 1), f2 = Frame(70000, 2), a1 = Frame(320, 3);
    // Video counts up from 10 while the audio packet carries 1 with the same source number, and
    // both must be taken.
    uint16_t s = 10;
    // CSRC entries, a header extension and padding are stripped
    EXPECT_EQ(r.Feed(Rtp(107, false, s++, 9000, Bytes(f1.begin(), f1.begin() + 1000), 2)), REMUX_OK);
    EXPECT_EQ(r.Feed(Rtp(107, true, s++, 9000, Bytes(f1.begin() + 1000, f1.end()), 0, 3, 4)), REMUX_OK);
    EXPECT_EQ(r.Feed(Rtp(108, true, 1, 9100, a1)), REMUX_OK);
    // 70000 bytes make 50 packets of 1400, and the marker is set when i reaches 68600. The unit is
    // larger than a 16-bit PES length can express, so the output needs several PES packets for it,
    // still in one pack.
    for (size_t i = 0; i < f2.size(); i += 1400) {
        Bytes part(f2.begin() + (long)i, f2.begin() + (long)std::min(i + 1400, f2.size()));
        EXPECT_EQ(r.Feed(Rtp(107, i + 1400 >= f2.size(), s++, 12600, part)), REMUX_OK);
    }
    ASSERT_EQ(r.Data(REMUX_OUTPUT_TYPE_HEAD), std::vector<Bytes>{Head(REMUX_SYSFORMAT_PS)});
    std::vector<Bytes> packs = r.Data(REMUX_OUTPUT_TYPE_DATA);
    ASSERT_EQ(packs.size(), 3u); // one pack per unit
    // The system header, id 0xBB, is looked for right behind the 14-byte pack header: the first
    // pack must have it there and the second must not.
    EXPECT_EQ(Bytes(packs[0].begin() + 14, packs[0].begin() + 18), (Bytes{0, 0, 1, 0xBB}));
    EXPECT_NE(Bytes(packs[1].begin() + 14, packs[1].begin() + 18), (Bytes{0, 0, 1, 0xBB}));
    std::string err;
    std::vector<Unit> got = ReadPs(r.Joined(REMUX_OUTPUT_TYPE_DATA), err);
    EXPECT_EQ(err, "");
    // Video 9000 is listed when video 12600 opens. Audio 9100 and video 12600 are still open at
    // the end and come out in the map's order, which gives this sequence.
    EXPECT_EQ(got, (std::vector<Unit>{{"video", 9000, f1}, {"audio", 9100, a1}, {"video", 12600, f2}}));
}

TEST_F(RemuxorTest, AUnitWhoseMarkerWasLostEndsWithItsTimestamp)
{
    CRemux r(REMUX_SYSFORMAT_RTP, REMUX_SYSFORMAT_PS);
    Bytes f1 = Frame(900, 1), f2 = Frame(800, 2);
    // This packet has no marker, so its unit stays open until the next one arrives with timestamp
    // 200, which shows that a new unit has begun.
    EXPECT_EQ(r.Feed(Rtp(107, false, 1, 100, f1)), REMUX_OK);
    EXPECT_EQ(r.Feed(Rtp(107, true, 2, 200, f2)), REMUX_OK);
    std::string err;
    EXPECT_EQ(ReadPs(r.Joined(REMUX_OUTPUT_TYPE_DATA), err),
              (std::vector<Unit>{{"video", 100, f1}, {"video", 200, f2}}));
}

// ---- what it cannot make or read ----

struct PassCase {
    const char* szName;
    uint16_t wSource;
    uint32_t dwTarget;
};

class PassThroughTest : public RemuxorTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(PassThroughTest, InputGoesOutUnchangedAndStartSaysSo)
{
    CRemux r(GetParam().wSource, GetParam().dwTarget);
    EXPECT_EQ(r.m_iCreate, REMUX_OK);
    // This result is a notice and not a failure: the handle is started and takes input, which
    // comes out as it went in.
    EXPECT_EQ(r.m_iStart, REMUX_ERR_PASSTHROUGH);
    Bytes b1 = Frame(33, 1), b2 = Frame(2000, 2);
    EXPECT_EQ(r.Feed(b1), REMUX_OK);
    EXPECT_EQ(r.Feed(b2), REMUX_OK);
    // The head keeps the source format, since the data behind it is not converted.
    EXPECT_EQ(r.Data(REMUX_OUTPUT_TYPE_HEAD), std::vector<Bytes>{Head(GetParam().wSource)});
    EXPECT_EQ(r.Data(REMUX_OUTPUT_TYPE_PASSTHROUGH), (std::vector<Bytes>{b1, b2}));
    EXPECT_TRUE(r.Data(REMUX_OUTPUT_TYPE_DATA).empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, PassThroughTest,
                         ::testing::Values(PassCase{"SameFormat", 2, 2}, PassCase{"UnknownSource", 3, 4},
                                           PassCase{"UnknownTarget", 4, 9}),
                         [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.szName); });

struct BadRtpCase {
    const char* szName;
    Bytes packet;
};

class BadRtpTest : public RemuxorTest, public ::testing::WithParamInterface<BadRtpCase> {};

// The bad packet must neither produce output nor harm the handle: a valid packet on the same
// handle afterwards comes out as a complete unit.
TEST_P(BadRtpTest, IsRefusedWithoutOutputAndTheStreamGoesOn)
{
    CRemux r(REMUX_SYSFORMAT_RTP, REMUX_SYSFORMAT_PS);
    EXPECT_EQ(r.Feed(GetParam().packet), REMUX_ERR_DATA);
    EXPECT_TRUE(r.Data(REMUX_OUTPUT_TYPE_DATA).empty());
    Bytes f = Frame(100, 5);
    EXPECT_EQ(r.Feed(Rtp(107, true, 1, 5, f)), REMUX_OK);
    std::string err;
    EXPECT_EQ(ReadPs(r.Joined(REMUX_OUTPUT_TYPE_DATA), err), (std::vector<Unit>{{"video", 5, f}}));
}

// Takes its argument by value, so the caller's bytes stay as they are. The rows use an n below the
// size, which cuts off the end while the header still announces the full length.
Bytes Cut(Bytes b, size_t n)
{
    b.resize(n);
    return b;
}

// Fifteen contributing sources need 12 + 60 = 72 header bytes but 40 are left. An extension of 8
// words needs 12 + 4 + 32 = 48 but 20 are left.
INSTANTIATE_TEST_SUITE_P(Rows, BadRtpTest,
                         ::testing::Values(BadRtpCase{"ShorterThanItsHeader", Bytes(11, 0x80)},
                                           BadRtpCase{"VersionOne",
                                                      [] {
                                                          Bytes b = Rtp(107, true, 1, 1, Frame(10, 1));
                                                          // The top two bits, 01, make this version 1 where
                                                          // RTP requires 2.
                                                          b[0] = 0x40;
                                                          return b;
                                                      }()},
                                           BadRtpCase{"CsrcPastTheEnd", Cut(Rtp(107, true, 1, 1, {}, 15), 40)},
                                           BadRtpCase{"ExtensionPastTheEnd", Cut(Rtp(107, true, 1, 1, {}, 0, 8), 20)},
                                           BadRtpCase{"PaddingPastThePayload",
                                                      [] {
                                                          Bytes b = Rtp(107, true, 1, 1, Frame(3, 1));
                                                          // Sets the padding bit without adding padding, so
                                                          // the last payload byte is read as the count: 200 is
                                                          // far more than the 3 bytes present.
                                                          b[0] |= 0x20;
                                                          b.back() = 200;
                                                          return b;
                                                      }()},
                                           BadRtpCase{"ZeroPadding",
                                                      [] {
                                                          Bytes b = Rtp(107, true, 1, 1, Frame(3, 1));
                                                          b[0] |= 0x20;
                                                          // The count includes its own byte, so 0 cannot be
                                                          // right when the padding bit is set.
                                                          b.back() = 0;
                                                          return b;
                                                      }()},
                                           BadRtpCase{"UnknownPayloadType", Rtp(96, true, 1, 1, Frame(10, 1))}),
                         [](const ::testing::TestParamInfo<BadRtpCase>& info) {
                             return std::string(info.param.szName);
                         });

TEST_F(RemuxorTest, JunkInAProgramStreamIsSkippedToTheNextStartCode)
{
    CRemux r(REMUX_SYSFORMAT_PS, REMUX_SYSFORMAT_RTP);
    Bytes f1 = Frame(500, 1), f2 = Frame(600, 2);
    // Three loose bytes, then a start code with an id that no stream here uses. The reader has to
    // search on until the first pack header.
    Bytes s = {1, 2, 3, 0, 0, 1, 0x07, 9};
    // The short block has a pack start code, but its next byte, 0x00, lacks the leading bits 01.
    // The last unit, at time 30, is there to push out the one at time 20 and is itself still held.
    for (const Bytes& x : {PackHeader(), PesPacket(0xE0, f1, 10), Bytes{0, 0, 1, 0xBA, 0x00}, PackHeader(),
                           PesPacket(0xE0, f2, 20), PackHeader(), PesPacket(0xE0, Frame(10, 3), 30)}) {
        s.insert(s.end(), x.begin(), x.end());
    }
    // The error tells of the junk, but the whole block is still worked through, so both good units
    // come out of this single call.
    EXPECT_EQ(r.Feed(s), REMUX_ERR_DATA);
    std::string err;
    EXPECT_EQ(ReadRtp(r.Data(REMUX_OUTPUT_TYPE_DATA), err), (std::vector<Unit>{{"video", 10, f1}, {"video", 20, f2}}));
    EXPECT_EQ(err, "");
}

TEST_F(RemuxorTest, AUnitPastTheLimitIsDropped)
{
    CRemux r(REMUX_SYSFORMAT_RTP, REMUX_SYSFORMAT_PS);
    Bytes piece = Frame(1400, 1);
    int iRet = REMUX_OK;
    uint16_t s = 0;
    // n is the number of bytes fed before the call, so the last round takes the unit past the
    // limit. No marker is set and the timestamp stays 1, which keeps all pieces in one unit.
    for (size_t n = 0; n <= REMUX_MAX_UNIT_LEN; n += piece.size()) {
        iRet |= r.Feed(Rtp(107, false, s++, 1, piece));
    }
    // The pieces before the limit return 0, so the combined value equals the error code exactly.
    EXPECT_EQ(iRet, REMUX_ERR_DATA);
    // The rest of a dropped unit is refused up to and including its marker, so its tail does not
    // come out as a unit of its own. Timestamp 2 below then begins a fresh one.
    EXPECT_EQ(r.Feed(Rtp(107, true, s++, 1, piece)), REMUX_ERR_DATA);
    EXPECT_TRUE(r.Data(REMUX_OUTPUT_TYPE_DATA).empty());
    Bytes f = Frame(10, 2);
    EXPECT_EQ(r.Feed(Rtp(107, true, s++, 2, f)), REMUX_OK);
    std::string err;
    EXPECT_EQ(ReadPs(r.Joined(REMUX_OUTPUT_TYPE_DATA), err), (std::vector<Unit>{{"video", 2, f}}));
}

// ---- handles ----

TEST_F(RemuxorTest, CallsOutOfOrderOrOnUnknownHandlesAreRefused)
{
    Api& a = TheApi();
    Bytes head = Head(4);
    REMUX_CREATE_PARAM p;
    memset(&p, 0, sizeof(p));
    p.pHead = head.data();
    p.dwHeadLen = 40;
    p.dwTargetType = 2;
    uint64_t h = 0;
    EXPECT_EQ(a.Create(nullptr, &p), REMUX_ERR_PARAM);
    // One byte short of the length that is accepted below, so the check is on the exact boundary.
    p.dwHeadLen = 39;
    EXPECT_EQ(a.Create(&h, &p), REMUX_ERR_PARAM);
    p.dwHeadLen = 40;
    ASSERT_EQ(a.Create(&h, &p), REMUX_OK);
    EXPECT_NE(h, 0u);
    Bytes b = Rtp(107, true, 1, 1, Frame(5, 1));
    EXPECT_EQ(a.Input(h, 0, b.data(), (uint32_t)b.size()), REMUX_ERR_STATE); // not started
    // A start with a file path is refused without using up the start: the same handle can be
    // started normally on the next line.
    EXPECT_EQ(a.Start(h, nullptr, "/tmp/x.ps"), REMUX_ERR_UNSUPPORTED);
    EXPECT_EQ(a.Start(h, nullptr, nullptr), REMUX_OK);
    EXPECT_EQ(a.Start(h, nullptr, nullptr), REMUX_ERR_STATE);
    EXPECT_EQ(a.Input(h, 0, nullptr, 5), REMUX_ERR_PARAM);
    EXPECT_EQ(a.Stop(h), REMUX_OK);
    EXPECT_EQ(a.Input(h, 0, b.data(), (uint32_t)b.size()), REMUX_ERR_STATE);
    EXPECT_EQ(a.Release(h), REMUX_OK);
    // Once released, the handle is unknown and the calls below give REMUX_ERR_HANDLE, where a
    // stopped one gave REMUX_ERR_STATE.
    EXPECT_EQ(a.Release(h), REMUX_ERR_HANDLE);
    EXPECT_EQ(a.Stop(h), REMUX_ERR_HANDLE);
    EXPECT_EQ(a.Input(h, 0, b.data(), (uint32_t)b.size()), REMUX_ERR_HANDLE);
    EXPECT_EQ(a.Register(h, &CRemux::OnOutput, 1), REMUX_ERR_HANDLE);
}

TEST_F(RemuxorTest, AStopOrReleaseFromTheOutputRoutineSilencesTheRestOfTheBlock)
{
    for (bool bRelease : {false, true}) {
        CRemux r(REMUX_SYSFORMAT_PS, REMUX_SYSFORMAT_RTP);
        Bytes s;
        for (int i = 0; i < 4; ++i) {
            Bytes x = PackHeader(), pes = PesPacket(0xE0, Frame(3000, (uint8_t)i), 100 * i);
            s.insert(s.end(), x.begin(), x.end());
            s.insert(s.end(), pes.begin(), pes.end());
        }
        // Calls into the library from its own output routine, which must neither block nor let the
        // block in work go on. The third output is the head plus two data packets, and four units
        // of 3000 bytes would give more than that.
        r.fnHook = [&] {
            if (r.outputs.size() == 3) {
                bRelease ? r.m_api.Release(r.m_h) : r.m_api.Stop(r.m_h);
            }
        };
        r.Feed(s);
        EXPECT_EQ(r.outputs.size(), 3u) << "release " << bRelease;
    }
}

TEST_F(RemuxorTest, StopWaitsForAnInputInWorkAndNoOutputFollowsIt)
{
    CRemux r(REMUX_SYSFORMAT_RTP, REMUX_SYSFORMAT_PS);
    std::atomic<bool> bInside{false}, bStopped{false};
    std::atomic<int> iAfterStop{0};
    r.fnHook = [&] {
        // Tells the main thread that an output is in progress; the sleep then keeps it there long
        // enough for the stop to overlap it.
        bInside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // bStopped is set after Stop has returned, so a routine still running at this point means
        // that the stop did not wait.
        if (bStopped) {
            ++iAfterStop;
        }
    };
    std::thread feeder([&] {
        for (uint16_t s = 0; s < 200; ++s) {
            r.Feed(Rtp(107, true, s, s, Frame(100, 1)));
        }
    });
    // Stopping earlier could come before the first output, and the test would then prove nothing
    // about waiting.
    while (!bInside) {
        std::this_thread::yield();
    }
    EXPECT_EQ(r.m_api.Stop(r.m_h), REMUX_OK);
    bStopped = true;
    size_t uAtStop = r.outputs.size(); // the stop waited for the routine in work
    // The feeder may still be calling Input, which now must give no output. It is joined before
    // the size is compared, so its remaining calls are covered too.
    feeder.join();
    EXPECT_EQ(iAfterStop.load(), 0);
    EXPECT_EQ(r.outputs.size(), uAtStop);
}

TEST_F(RemuxorTest, CountersPairEveryCreateWithItsRelease)
{
    // The counters belong to the library and not to a handle, and other tests in the process move
    // them as well, so differences are compared.
    REMUX_COUNTERS before, after;
    ASSERT_EQ(TheApi().Counters(&before), REMUX_OK);
    for (int i = 0; i < 20; ++i) {
        CRemux r(REMUX_SYSFORMAT_RTP, REMUX_SYSFORMAT_PS);
    }
    {
        CRemux kept(REMUX_SYSFORMAT_PS, REMUX_SYSFORMAT_RTP);
        ASSERT_EQ(TheApi().Counters(&after), REMUX_OK);
        // Twenty handles from the loop and the one still held make 21 created against 20 released,
        // which leaves one more alive than before.
        EXPECT_EQ(after.qwCreated - before.qwCreated, 21u);
        EXPECT_EQ(after.qwReleased - before.qwReleased, 20u);
        EXPECT_EQ(after.qwLive, before.qwLive + 1);
    }
    ASSERT_EQ(TheApi().Counters(&after), REMUX_OK);
    EXPECT_EQ(after.qwLive, before.qwLive);
    EXPECT_EQ(TheApi().Counters(nullptr), REMUX_ERR_PARAM);
}

} // namespace
