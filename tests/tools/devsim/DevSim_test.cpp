/*
 * Checks a simulated streaming device from its packet builders up to the finished command line
 * tool. The device tests start a Sink, a loopback server whose thread records every connection,
 * run a device against it, and take the recorded bytes with WaitClosed once the connection has
 * ended. SplitPackets, Reassembler and Interpret then read those bytes with parsing code of their
 * own, so that a mistake in the DevSim code is not repeated by its check. The result is compared
 * with the generated frames and with the counts and digests of the device's report. The UDP tests
 * at the end call the helper functions directly and open no socket.
 */
#include "DevSim.h"
#include "DevSimUdp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using DevSim::Bytes;

namespace {

// Reads up to two digits at a time and moves on by the count that %n gives: "23 01" takes 2
// characters, then 3 with the space. Any character that is no hex digit ends the loop without an
// error, so a typing mistake shows as a result that is too short.
Bytes Hex(const char* text)
{
    Bytes out;
    unsigned v = 0;
    int n = 0;
    while (std::sscanf(text, " %2x%n", &v, &n) == 1) {
        out.push_back(static_cast<uint8_t>(v));
        text += n;
    }
    return out;
}

// Takes the first part by value and appends to that copy, so calls can be nested to build longer
// streams.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bytes of the string without a terminator, as the packets carry text by length.
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes Zeros(size_t n)
{
    return Bytes(n, 0);
}

// High byte first: 01 02 gives 258. The caller must have made sure that two bytes are there.
uint16_t BE16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

/* ---- an independent reading of the device's byte stream ---- */

struct Packet {
    uint8_t byChannel = 0;
    uint16_t wSeq = 0;
    uint16_t wCmd = 0;
    Bytes body;
};

/* Splits a whole stream into '#' packets; false when a header is bad or the stream ends inside one. */
bool SplitPackets(const Bytes& all, std::vector<Packet>& out)
{
    // An empty stream counts as well split, with no packets. On a false answer the packets found
    // before the fault stay in out.
    size_t pos = 0;
    while (pos < all.size()) {
        // The size is tested first, so the header bytes read below are known to exist.
        if (all.size() - pos < 8 || all[pos] != 0x23) {
            return false;
        }
        size_t len = BE16(&all[pos + 2]);
        // Written as a subtraction from what is left, which cannot go below zero after the header
        // check above. A length of 5 with 4 bytes left is a stream cut inside a packet.
        if (all.size() - pos - 8 < len) {
            return false;
        }
        Packet p;
        p.byChannel = all[pos + 1];
        p.wSeq = BE16(&all[pos + 4]);
        p.wCmd = BE16(&all[pos + 6]);
        p.body.assign(all.begin() + static_cast<long>(pos) + 8, all.begin() + static_cast<long>(pos + 8 + len));
        out.push_back(std::move(p));
        pos += 8 + len;
    }
    return true;
}

/* Gathers RTP pieces of payload type 107 into frames the way a receiver must: version 2, consecutive
 * sequence numbers, one timestamp per frame, the marker closing it. */
struct Reassembler {
    // Holds frames that were closed by a marker; one whose marker did not come stays in current
    // and shows as a frame too few.
    std::vector<Bytes> frames;
    Bytes current;
    bool bFirst = true;
    uint16_t wNextSeq = 0;
    uint32_t dwTimestamp = 0;
    // Empty while all is well. A later fault replaces an earlier one, so this names the last thing
    // that went wrong.
    std::string fault;

    void Piece(const Bytes& piece)
    {
        // Leaves before the header is read and without moving the expected sequence number.
        if (piece.size() < 12) {
            fault = "short piece";
            return;
        }
        // The top two bits are the version. The low six (padding, extension, source count) must be
        // zero, because the payload is taken from byte 12 on. The marker shares its byte with the
        // type and is masked off: 0xEB & 0x7F is 107.
        if ((piece[0] >> 6) != 2 || (piece[0] & 0x3F) != 0 || (piece[1] & 0x7F) != 107) {
            fault = "not a plain version-2 piece of type 107";
            return;
        }
        uint16_t seq = BE16(&piece[2]);
        uint32_t ts = static_cast<uint32_t>(BE16(&piece[4])) << 16 | BE16(&piece[6]);
        // The first piece may carry any number, from which the count goes on. A gap is noted but
        // the piece is still added.
        if (!bFirst && seq != wNextSeq) {
            fault = "sequence gap";
        }
        // Compared only once the frame has bytes, since a new frame is free to bring a new
        // timestamp.
        if (!current.empty() && ts != dwTimestamp) {
            fault = "timestamp changed inside a frame";
        }
        bFirst = false;
        // The cast lets the number wrap as on the wire, so 0 is expected after 65535.
        wNextSeq = static_cast<uint16_t>(seq + 1);
        dwTimestamp = ts;
        current.insert(current.end(), piece.begin() + 12, piece.end());
        // The marker bit closes the frame, and the next piece starts an empty one.
        if (piece[1] & 0x80) {
            frames.push_back(current);
            current.clear();
        }
    }
};

/* ---- a sink server on 127.0.0.1 ---- */

struct SinkOptions {
    Bytes reply;           /* sent once, when a connection's first bytes arrive */
    size_t closeAfter = 0; /* close a connection once it brought this many bytes */
    bool bNoRead = false;  /* accept and never read */
    bool bReset = false;   /* close with a reset (linger 0) instead of a FIN */
};

struct Conn {
    int fd = -1;
    Bytes all;
    // The size of each successful read, which lets a test see where the device cut its writes.
    std::vector<size_t> chunks;
    bool bReplied = false;
};

// One thread does all the socket work. m_open belongs to that thread and is touched by the
// destructor only after the join, so it needs no lock. What tests wait for, m_closed and
// m_qwTotal, is changed and read under m_mutex.
class Sink {
public:
    explicit Sink(SinkOptions options = SinkOptions()) : m_options(std::move(options))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // Port 0 in the address lets the system choose a free one, which is read back below. When
        // bind or listen fails, Port() stays 0. The backlog is large because the loop accepts a
        // single connection per round while hundreds of devices may connect at once.
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(m_listen, 1024) == 0) {
            socklen_t len = sizeof(a);
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
            m_wPort = ntohs(a.sin_port);
        }
        // The pipe must exist before the thread starts, as the loop polls its read end from the
        // first round on.
        EXPECT_EQ(::pipe(m_wake), 0);
        // Started in the body, not in the initialiser list: members declared after m_thread, such
        // as the mutex, are constructed by then.
        m_thread = std::thread([this] { Loop(); });
    }

    ~Sink()
    {
        // One byte in the pipe wakes the poll at once. The thread is joined before any descriptor
        // is closed, so the loop cannot work on a closed or reused number. Connections still open
        // here are closed without getting into m_closed.
        EXPECT_EQ(::write(m_wake[1], "x", 1), 1);
        m_thread.join();
        for (Conn& c : m_open) {
            ::close(c.fd);
        }
        ::close(m_listen);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    uint16_t Port() const { return m_wPort; }

    /* Waits until the connections have brought this many bytes in all. */
    bool WaitForBytes(uint64_t total, int ms = 3000)
    {
        // Counts over all connections since the start, including those that have closed.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_qwTotal >= total; });
    }

    /* Waits until n connections have closed and answers them. */
    std::vector<Conn> WaitClosed(size_t n, int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The result of the wait is not looked at: after a time-out the list is simply shorter,
        // and callers must check its size. The connections come in the order they closed, not in
        // the order they were made, and there may be more than n.
        m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_closed.size() >= n; });
        return m_closed;
    }

private:
    void Loop()
    {
        for (;;) {
            // Rebuilt each round because the set of connections changes. Slot 0 is the wake pipe,
            // slot 1 the listener, and connections begin at slot 2.
            std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
            for (Conn& c : m_open) {
                // With no event asked for, poll still reports errors and hang-ups, so a connection
                // that is not read from can still be noticed when it breaks.
                fds.push_back({c.fd, static_cast<short>(m_options.bNoRead ? 0 : POLLIN), 0});
            }
            if (::poll(fds.data(), fds.size(), 1000) < 0) {
                continue;
            }
            // Checked before anything else, so a stop does not wait for traffic to be served.
            if (fds[0].revents) {
                return;
            }
            if (fds[1].revents & POLLIN) {
                // Takes one connection; others stay queued and make the next poll return at once.
                // The new one is not in fds yet and is served from the next round on.
                int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    Conn c;
                    c.fd = fd;
                    m_open.push_back(c);
                }
            }
            // Goes over fds and not m_open, which now may hold a connection that was not polled.
            // Serving one without an event could block in recv and hold up the rest.
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents != 0) {
                    Serve(fds[i].fd);
                }
            }
            // Served connections that ended are only marked with -1 and removed here, after the
            // loop, so that nothing shifts while Serve holds a reference into m_open.
            m_open.erase(std::remove_if(m_open.begin(), m_open.end(), [](const Conn& c) { return c.fd < 0; }),
                         m_open.end());
        }
    }

    void Serve(int fd)
    {
        // The descriptor comes from this round's m_open, so the search finds it; the result is
        // used without a check.
        auto it = std::find_if(m_open.begin(), m_open.end(), [fd](const Conn& c) { return c.fd == fd; });
        Conn& c = *it;
        uint8_t buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            // Bytes, chunk size and total change under one lock, so a test woken by the total sees
            // a finished step.
            std::lock_guard<std::mutex> lock(m_mutex);
            c.all.insert(c.all.end(), buf, buf + n);
            c.chunks.push_back(static_cast<size_t>(n));
            m_qwTotal += static_cast<uint64_t>(n);
            m_cv.notify_all();
        }
        // Sent once per connection, on its first bytes. MSG_NOSIGNAL keeps a device that has
        // already gone from killing the test process with SIGPIPE.
        if (n > 0 && !c.bReplied && !m_options.reply.empty()) {
            c.bReplied = true;
            ::send(fd, m_options.reply.data(), m_options.reply.size(), MSG_NOSIGNAL);
        }
        // A read of 0 is the device's orderly end and a negative one an error; both close the
        // connection. A closeAfter of 0 means no byte limit, and with 1 the first read is enough.
        bool bClose = n <= 0 || (m_options.closeAfter != 0 && c.all.size() >= m_options.closeAfter);
        if (bClose) {
            if (m_options.bReset) {
                // Linger switched on with a time of zero makes the close below send a reset and
                // drop unsent data.
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            }
            ::close(fd);
            std::lock_guard<std::mutex> lock(m_mutex);
            // Marked before the copy is stored, so the published record carries no descriptor that
            // the system may hand out again. The socket is already closed when the waiting test is
            // told.
            c.fd = -1;
            m_closed.push_back(c);
            m_cv.notify_all();
        }
    }

    SinkOptions m_options;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_wPort = 0;
    std::thread m_thread;
    std::vector<Conn> m_open;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_qwTotal = 0;
    std::vector<Conn> m_closed;
};

// The shared starting point: 6 frames of 5000 bytes from seed 42, thus 30000 bytes of content.
// Several tests below count on these numbers, so a change here moves their expected sizes. The
// sink must outlive the device run, as only its port is copied.
DevSim::DeviceConfig BaseConfig(const Sink& sink)
{
    DevSim::DeviceConfig c;
    c.wPort = sink.Port();
    c.sessionId = "cam-0001";
    c.qwFrameCount = 6;
    c.dwFrameSize = 5000;
    c.qwSeed = 42;
    c.dwTimeLimitMs = 10000;
    return c;
}

// Listed frames win over generated ones. The count is a parameter because a configuration bounded
// by time has a frame count of 0.
std::vector<Bytes> ExpectedFrames(const DevSim::DeviceConfig& c, uint64_t count)
{
    if (!c.frames.empty()) {
        return c.frames;
    }
    std::vector<Bytes> out;
    for (uint64_t i = 0; i < count; ++i) {
        out.push_back(DevSim::GenerateFrame(c.qwSeed, i, c.dwFrameSize));
    }
    return out;
}

Bytes Joined(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

/* What a host makes of one device's connection: the session ID, the head, the content, the end. */
struct Received {
    std::string fault;
    std::string sessionId;
    Bytes head;
    std::vector<Bytes> payloads; /* per stream-data packet, packet header removed */
    std::vector<Bytes> frames;   /* RTP frames, when the stream is RTP */
    bool bEnd = false;
};

// Goes through all packets even after a fault, and keeps the last one found. An empty fault alone
// is not proof of a whole stream: no packets at all also leaves it empty, so callers check bEnd
// and the content too.
Received Interpret(const Conn& conn, DevSim::Kind kind, bool bRtp)
{
    Received r;
    std::vector<Packet> packets;
    if (!SplitPackets(conn.all, packets)) {
        r.fault = "stream does not split into packets";
        return r;
    }
    Reassembler rtp;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        // One counter runs over all packets whatever their command, starting at 0 and wrapping
        // after 65535, so the packet's index cut to 16 bits is the number expected.
        if (p.wSeq != static_cast<uint16_t>(i) || p.byChannel != DevSim::kChannelPlain) {
            r.fault = "sequence or channel wrong at packet " + std::to_string(i);
        }
        if (r.bEnd) {
            r.fault = "packet after the end";
        }
        if (i == 0 && p.wCmd != 1) {
            r.fault = "first packet is not the session ID";
        }
        switch (p.wCmd) {
        case 1:
            r.sessionId.assign(p.body.begin(), p.body.end());
            break;
        case 3:
            r.head = p.body;
            break;
        case 4: {
            if (p.body.size() > DevSim::kMaxPlainBody) {
                r.fault = "body over 2148 bytes";
            }
            // Live and voice bodies begin with a four-byte packet header, record bodies do not.
            // The min below keeps a body shorter than that from being read past its end; its
            // payload is then empty, which the reassembler reports as a short piece.
            size_t skip = kind == DevSim::Kind::Record ? 0 : 4;
            Bytes payload(p.body.begin() + static_cast<long>(std::min(skip, p.body.size())), p.body.end());
            // Must come before the move below, which empties payload.
            if (bRtp) {
                rtp.Piece(payload);
            }
            r.payloads.push_back(std::move(payload));
            break;
        }
        case 6:
            // An end packet with a body does not count as the end.
            r.bEnd = p.body.empty();
            break;
        default:
            r.fault = "unexpected command " + std::to_string(p.wCmd);
        }
    }
    // A fault inside the RTP data replaces one found at packet level.
    if (!rtp.fault.empty()) {
        r.fault = rtp.fault;
    }
    r.frames = rtp.frames;
    return r;
}

/* The sink's n-th closed connection carries a whole live RTP stream of the report's frames and the end. */
void ExpectEndedLiveStream(Sink& sink, size_t n, const DevSim::Report& report)
{
    std::vector<Conn> conns = sink.WaitClosed(n);
    // An assertion here leaves only this helper; the calling test goes on, with the failure
    // recorded. The check also makes the index n - 1 valid, which is the connection that closed
    // last.
    ASSERT_EQ(conns.size(), n);
    Received r = Interpret(conns[n - 1], DevSim::Kind::Live, true);
    EXPECT_EQ(r.fault, "");
    EXPECT_TRUE(r.bEnd);
    // Just the number is compared, because a stream ended by time or by Stop has no length known
    // beforehand.
    EXPECT_EQ(r.frames.size(), report.qwFrames);
}

// Feeds everything in one call, which makes it the reference for digests that were built piece by
// piece.
uint64_t DigestOf(const Bytes& b)
{
    DevSim::Digest64 d;
    d.Update(b);
    return d.Value();
}

} // namespace

/* ---- builders: the exact bytes of the field tables ---- */

TEST(DevSimBuilders, GiveTheBytesOfTheFieldTables)
{
    const uint8_t ph[4] = {0x41, 0x00, 0x00, 0x00};
    // The payload type is left at its default. The expected second byte eb is the marker bit 0x80
    // with type 107, so this also pins the default; plain96 below sets its own type and gives 60.
    DevSim::RtpHeader marked;
    marked.bMarker = true;
    marked.wSeq = 0x0102;
    marked.dwTimestamp = 0x01020304;
    marked.dwSsrc = 0xA0B0C0D0;
    DevSim::RtpHeader plain96;
    plain96.byPayloadType = 96;
    plain96.wSeq = 0xFFFF;
    plain96.dwSsrc = 1;
    struct Case {
        const char* name;
        Bytes built;
        Bytes expected;
    } cases[] = {
        {"header", DevSim::BuildHeader(0x01, 5, 0x0102, 1), Hex("23 01 00 05 01 02 00 01")},
        {"header with wLength 129", DevSim::BuildHeader(0x00, 129, 0, 1), Hex("23 00 00 81 00 00 00 01")},
        {"session ID", DevSim::BuildSessionIdPacket("cam1"), Hex("23 01 00 04 00 00 00 01 63 61 6d 31")},
        {"session ID, channel 0, seq 7", DevSim::BuildSessionIdPacket("ab", 0x00, 7),
         Hex("23 00 00 02 00 07 00 01 61 62")},
        {"media head packet", DevSim::BuildMediaHeadPacket(DevSim::BuildMediaHead(4)),
         Cat(Hex("23 01 00 28 00 00 00 03 56 58 52 54 00 00 00 00 04 00"), Zeros(30))},
        {"media head, system format 0x0102", DevSim::BuildMediaHead(0x0102),
         Cat(Hex("56 58 52 54 00 00 00 00 02 01"), Zeros(30))},
        {"voice media head", DevSim::BuildVoiceMediaHead(0x0102), Cat(Hex("01 02"), Zeros(38))},
        {"live stream data", DevSim::BuildStreamDataPacket(ph, Text("xyz").data(), 3, 0x01, 3),
         Hex("23 01 00 07 00 03 00 04 41 00 00 00 78 79 7a")},
        {"record stream data", DevSim::BuildStreamDataPacket(nullptr, Text("xyz").data(), 3),
         Hex("23 01 00 03 00 00 00 04 78 79 7a")},
        {"end", DevSim::BuildEndPacket(0x01, 0xFFFF), Hex("23 01 00 00 ff ff 00 06")},
        {"end with a bad length", DevSim::BuildFrame(0x01, 0, 6, Zeros(1)), Hex("23 01 00 01 00 00 00 06 00")},
        {"ECDH header command", DevSim::BuildFrame(0x10, 0, 255, Hex("01 02")), Hex("23 10 00 02 00 00 00 ff 01 02")},
        {"RTP piece with marker", DevSim::BuildRtpPiece(marked, Text("xy").data(), 2),
         Hex("80 eb 01 02 01 02 03 04 a0 b0 c0 d0 78 79")},
        {"RTP piece of type 96", DevSim::BuildRtpPiece(plain96, nullptr, 0),
         Hex("80 60 ff ff 00 00 00 00 00 00 00 01")},
        {"KALO header", DevSim::BuildKaloHeader(2, 0x1234), Hex("24 02 12 34")},
        {"KALO first packet", DevSim::BuildKaloFirstPacket("12"), Hex("24 01 00 02 31 32")},
        {"KALO voice header", DevSim::BuildKaloVoiceHeader(0, 10, 0x0203, 400), Hex("24 00 00 0a 02 03 01 90")},
        {"KALO voice link", DevSim::BuildKaloVoiceLinkPacket(Text("0000000042:7")),
         Cat(Hex("24 01 00 0c 00 00 00 00"), Text("0000000042:7"))},
    };
    // Compares whole packets, so a byte too many or too few fails just as a wrong one does.
    for (const Case& c : cases) {
        EXPECT_EQ(c.built, c.expected) << c.name;
    }
}

TEST(DevSimBuilders, LengthsPastSixteenBitsAreRefused)
{
    // 65535 is the largest length that the two header bytes can hold, and one byte more must throw
    // rather than wrap to a length of 0.
    EXPECT_EQ(DevSim::BuildFrame(0x01, 0, 4, Zeros(0xFFFF)).size(), 8u + 0xFFFF);
    EXPECT_THROW(DevSim::BuildFrame(0x01, 0, 4, Zeros(0x10000)), std::length_error);
    EXPECT_THROW(DevSim::BuildSessionIdPacket(std::string(0x10000, 'a')), std::length_error);
    EXPECT_THROW(DevSim::BuildKaloFirstPacket(std::string(0x10000, 'a')), std::length_error);
    const uint8_t ph[4] = {};
    // The four-byte packet header counts towards the body: 65532 + 4 is 65536, one too many,
    // although the data alone would fit.
    EXPECT_THROW(DevSim::BuildStreamDataPacket(ph, Zeros(0xFFFC).data(), 0xFFFC), std::length_error);
}

/* ---- reading the server's frames ---- */

TEST(DevSimFrameReader, GathersFramesHoweverTheStreamIsCut)
{
    // Three frames of 14, 8 and 136 bytes, the middle one without a body, make 158 bytes. Every
    // piece size from 1 to 158 is tried, so each cut inside a header, between frames and inside a
    // body occurs, as does the whole stream in one call.
    Bytes stream =
        Cat(Cat(DevSim::BuildFrame(0x02, 0, 4, Hex("41 00 00 00 aa bb")), DevSim::BuildHeader(0x02, 0, 1, 5)),
            DevSim::BuildFrame(0x02, 2, 12, Zeros(128)));
    for (size_t cut = 1; cut <= stream.size(); ++cut) {
        DevSim::FrameReader reader;
        std::vector<std::pair<uint16_t, size_t>> got;
        for (size_t pos = 0; pos < stream.size(); pos += cut) {
            ASSERT_TRUE(reader.Feed(stream.data() + pos, std::min(cut, stream.size() - pos),
                                    [&](const DevSim::ZepaHeader& h, const uint8_t*, size_t len) {
                                        // The frames are numbered 0, 1 and 2, so the number of
                                        // frames already taken is the sequence number that must
                                        // come next.
                                        EXPECT_EQ(h.wSeq, got.size());
                                        got.emplace_back(h.wCmdID, len);
                                    }));
        }
        std::vector<std::pair<uint16_t, size_t>> want{{4, 6}, {5, 0}, {12, 128}};
        EXPECT_EQ(got, want) << "cut " << cut;
        // Nothing may be left over once the last frame is whole.
        EXPECT_EQ(reader.Pending(), 0u);
    }
}

TEST(DevSimFrameReader, StopsForGoodAtAByteOtherThanHash)
{
    DevSim::FrameReader reader;
    int frames = 0;
    auto count = [&](const DevSim::ZepaHeader&, const uint8_t*, size_t) { ++frames; };
    // A good frame followed by one with a wrong start byte in the same call: the good one must
    // still be delivered although the call answers false.
    Bytes stream = Cat(DevSim::BuildHeader(0x02, 0, 0, 5), Hex("24 01 00 00 00 00 00 05"));
    EXPECT_FALSE(reader.Feed(stream.data(), stream.size(), count));
    EXPECT_EQ(frames, 1);
    EXPECT_TRUE(reader.Broken());
    // A frame that is valid in itself, fed after the fault. It has to be refused, because the
    // reader can no longer know where frames begin.
    Bytes good = DevSim::BuildHeader(0x02, 0, 1, 5);
    EXPECT_FALSE(reader.Feed(good.data(), good.size(), count));
    EXPECT_EQ(frames, 1);

    DevSim::FrameReader early; /* the start byte is judged before the rest of the header is in */
    EXPECT_FALSE(early.Feed(Text("X").data(), 1, count));
}

/* ---- RTP ---- */

TEST(DevSimRtp, PacketisedFramesReassembleWhole)
{
    // The piece count is the frame size divided by the largest payload, rounded up: 1401 / 1400
    // gives 2 and 100000 / 2132 gives 47. The pair 1400 and 1401 checks both sides of the limit.
    struct Case {
        size_t frame;
        size_t maxPayload;
        size_t pieces;
    } cases[] = {{1, 1400, 1}, {1400, 1400, 1}, {1401, 1400, 2}, {5000, 1400, 4}, {100000, 2132, 47}, {7, 1, 7}};
    uint16_t seq = 0xFFFE; /* crosses the wrap */
    for (const Case& c : cases) {
        Bytes frame = DevSim::GenerateFrame(9, c.frame, c.frame);
        // The sequence number is passed by reference and moved on by the call, so each case
        // continues where the one before ended.
        std::vector<Bytes> pieces = DevSim::PacketizeFrame(frame.data(), frame.size(), c.maxPayload, seq, 1234, 77);
        ASSERT_EQ(pieces.size(), c.pieces) << c.frame;
        Reassembler r;
        for (const Bytes& p : pieces) {
            EXPECT_LE(p.size(), 12 + c.maxPayload);
            // Looked at before each piece is added: a marker on any piece but the last would
            // already have closed a frame.
            EXPECT_EQ(r.frames.size(), 0u) << "marker before the last piece";
            r.Piece(p);
        }
        EXPECT_EQ(r.fault, "");
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_EQ(r.frames[0], frame);
    }
    // All cases together make 62 pieces, and 65534 + 62 wraps to 60.
    EXPECT_EQ(seq, static_cast<uint16_t>(0xFFFE + 1 + 1 + 2 + 4 + 47 + 7));
}

TEST(DevSimRtp, EmptyFrameIsOneMarkedPiece)
{
    uint16_t seq = 5;
    // With no content there is still one piece, a bare 12-byte header with the marker set, and it
    // uses up a sequence number: 5 becomes 6.
    std::vector<Bytes> pieces = DevSim::PacketizeFrame(nullptr, 0, 1400, seq, 0, 0);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], Hex("80 eb 00 05 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(seq, 6);
}

/* ---- content and digest ---- */

TEST(DevSimContent, GeneratedFramesDependOnSeedAndIndexOnly)
{
    EXPECT_EQ(DevSim::GenerateFrame(1, 3, 1000), DevSim::GenerateFrame(1, 3, 1000));
    EXPECT_NE(DevSim::GenerateFrame(1, 3, 1000), DevSim::GenerateFrame(2, 3, 1000));
    EXPECT_NE(DevSim::GenerateFrame(1, 3, 1000), DevSim::GenerateFrame(1, 4, 1000));
    // A longer frame must begin with the same bytes as a shorter one of the same seed and index,
    // so the size may not influence the content.
    Bytes longer = DevSim::GenerateFrame(1, 3, 1003);
    EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 1000), DevSim::GenerateFrame(1, 3, 1000));
    EXPECT_TRUE(DevSim::GenerateFrame(1, 0, 0).empty());
}

TEST(DevSimContent, DigestIsFnv1aAndIndependentOfCuts)
{
    struct Vector {
        const char* text;
        uint64_t value;
    } vectors[] = {{"", 0xcbf29ce484222325ULL}, {"a", 0xaf63dc4c8601ec8cULL}, {"foobar", 0x85944171f73967e8ULL}};
    // Fixed values, so that a digest which merely agrees with itself does not pass.
    for (const Vector& v : vectors) {
        EXPECT_EQ(DigestOf(Text(v.text)), v.value) << v.text;
    }
    Bytes data = DevSim::GenerateFrame(5, 0, 777);
    // The data has 777 bytes, so apart from size 1 each cut ends in a shorter last piece: 776
    // leaves a single byte and 100 leaves 77.
    for (size_t cut : {1u, 2u, 100u, 776u}) {
        DevSim::Digest64 d;
        for (size_t pos = 0; pos < data.size(); pos += cut) {
            d.Update(data.data() + pos, std::min(cut, data.size() - pos));
        }
        EXPECT_EQ(d.Value(), DigestOf(data)) << cut;
    }
}

/* ---- one device against a sink ---- */

TEST(DevSimDevice, EachKindStreamsWhatAHostExpects)
{
    struct Case {
        DevSim::Kind kind;
        DevSim::Payload payload;
        Bytes head;
    } cases[] = {
        {DevSim::Kind::Live, DevSim::Payload::Rtp, DevSim::BuildMediaHead(4)},
        {DevSim::Kind::Live, DevSim::Payload::Raw, DevSim::BuildMediaHead(2)},
        {DevSim::Kind::Record, DevSim::Payload::Rtp, DevSim::BuildMediaHead(4)},
        {DevSim::Kind::Record, DevSim::Payload::Raw, DevSim::BuildMediaHead(2)},
        {DevSim::Kind::Voice, DevSim::Payload::Rtp, DevSim::BuildVoiceMediaHead(7)},
    };
    // Each case gets a fresh sink, so the first closed connection is the one of this case.
    for (const Case& c : cases) {
        std::string name =
            std::string(DevSim::KindName(c.kind)) + (c.payload == DevSim::Payload::Rtp ? " rtp" : " raw");
        Sink sink;
        DevSim::DeviceConfig config = BaseConfig(sink);
        config.kind = c.kind;
        config.payload = c.payload;
        // Set for all cases although only the voice head carries it; the heads expected for live
        // and record would show if it got into them.
        config.wAudioType = 7;
        DevSim::Report report = DevSim::Device(config).Run();
        EXPECT_EQ(report.error, "") << name;
        EXPECT_TRUE(report.bConnected && report.bCompleted) << name;
        std::vector<Conn> conns = sink.WaitClosed(1);
        ASSERT_EQ(conns.size(), 1u) << name;

        // Voice goes out raw even when the payload setting says RTP, so it must not be given to
        // the reassembler.
        bool bRtp = c.kind != DevSim::Kind::Voice && c.payload == DevSim::Payload::Rtp;
        Received r = Interpret(conns[0], c.kind, bRtp);
        EXPECT_EQ(r.fault, "") << name;
        EXPECT_EQ(r.sessionId, "cam-0001") << name;
        EXPECT_EQ(r.head, c.head) << name;
        EXPECT_TRUE(r.bEnd) << name;
        std::vector<Bytes> want = ExpectedFrames(config, 6);
        if (bRtp) {
            EXPECT_EQ(r.frames, want) << name;
        } else {
            /* a 5000-byte frame does not fit one body: 3 packets of at most 2144 or 2148 bytes */
            EXPECT_EQ(r.payloads.size(), 18u) << name;
            EXPECT_EQ(Joined(r.payloads), Joined(want)) << name;
        }
        // Counts every byte on the wire, packet headers included, unlike qwPayloadBytes below,
        // which is the content alone: 6 frames of 5000 bytes.
        EXPECT_EQ(report.qwBytesSent, conns[0].all.size()) << name;
        EXPECT_EQ(report.qwFrames, 6u) << name;
        EXPECT_EQ(report.qwPayloadBytes, 30000u) << name;
        EXPECT_EQ(report.qwPayloadDigest, DigestOf(Joined(want))) << name;
        EXPECT_EQ(report.qwHeadDigest, DigestOf(c.head)) << name;
        EXPECT_EQ(report.qwDataPackets, r.payloads.size()) << name;
        // The three others are the session ID, the media head and the end.
        EXPECT_EQ(report.qwPackets, r.payloads.size() + 3) << name;
    }
}

TEST(DevSimDevice, ListedFramesGoOutAsGivenWithTheChosenPacketHeader)
{
    Sink sink;
    DevSim::DeviceConfig config = BaseConfig(sink);
    config.payload = DevSim::Payload::Raw;
    // The sizes lie around the limit: 2144 bytes and the four-byte packet header fill a body of
    // 2148 exactly, while 2145 bytes need a second packet with the one byte left.
    config.frames = {Text("first"), Zeros(2144), Zeros(2145), Text("last")};
    config.packetHeader = {0xDE, 0xAD, 0xBE, 0xEF};
    // With no media head, the data packets must follow the session ID directly in the list of
    // bodies below.
    config.bSendMediaHead = false;
    config.sessionId = std::string(200, 's'); /* longer than a server keeps */
    DevSim::Report report = DevSim::Device(config).Run();
    EXPECT_TRUE(report.bCompleted) << report.error;
    std::vector<Conn> conns = sink.WaitClosed(1);
    ASSERT_EQ(conns.size(), 1u);
    std::vector<Packet> packets;
    ASSERT_TRUE(SplitPackets(conns[0].all, packets));
    std::vector<size_t> bodies;
    for (const Packet& p : packets) {
        bodies.push_back(p.body.size());
        if (p.wCmd == 4) {
            EXPECT_EQ(Bytes(p.body.begin(), p.body.begin() + 4), Hex("de ad be ef"));
        }
    }
    // From the front: the session ID, "first", the frame of 2144, the frame of 2145 as two
    // packets, "last", and the empty end.
    std::vector<size_t> want{200, 4 + 5, 4 + 2144, 4 + 2144, 4 + 1, 4 + 4, 0};
    EXPECT_EQ(bodies, want);
    EXPECT_EQ(report.qwFrames, 4u);
    EXPECT_EQ(report.qwPayloadDigest, DigestOf(Joined(config.frames)));
}

TEST(DevSimDevice, LargestBodyCanBeRaisedToSendWhatAServerMustRefuse)
{
    Sink sink;
    DevSim::DeviceConfig config = BaseConfig(sink);
    config.kind = DevSim::Kind::Record;
    config.payload = DevSim::Payload::Raw;
    // One byte over the usual limit of 2148. A record stream has no packet header, so the body is
    // exactly this long.
    config.frames = {Zeros(2149)};
    config.dwMaxBodyLen = 4000;
    EXPECT_TRUE(DevSim::Device(config).Run().bCompleted);
    std::vector<Conn> conns = sink.WaitClosed(1);
    ASSERT_EQ(conns.size(), 1u);
    // The fault is left unchecked on purpose, since Interpret reports bodies over 2148 bytes. What
    // counts is that the frame came in one piece.
    Received r = Interpret(conns[0], DevSim::Kind::Record, false);
    ASSERT_EQ(r.payloads.size(), 1u);
    EXPECT_EQ(r.payloads[0].size(), 2149u);
}

TEST(DevSimDevice, VoiceReceivesBlocksWithDescriptorsAndSequence)
{
    /* what a server sends a plain voice device: channel 0x02, descriptor, two zero bytes, audio */
    SinkOptions options;
    options.reply = Cat(Cat(Cat(Hex("23 02 00 09 00 00 00 04 41 00 00 00 68 65 6c 6c 6f"),
                                Hex("23 02 00 07 00 01 00 04 42 00 00 00 01 02 03")),
                            Hex("23 02 00 00 00 02 00 05")),
                        Hex("23 02 00 05 00 03 00 04 42 01 00 00 ff"));
    Sink sink(options);
    DevSim::DeviceConfig config = BaseConfig(sink);
    config.kind = DevSim::Kind::Voice;
    config.dwFrameSize = 320;
    // Asks for the audio itself to be kept; without it a block holds its numbers and digest but no
    // data, as the next test shows.
    config.bKeepVoiceData = true;
    DevSim::Report report = DevSim::Device(config).Run();
    EXPECT_TRUE(report.bCompleted) << report.error;
    EXPECT_EQ(report.error, "");
    // The packet with command 5 counts as a frame and as a heartbeat but not as a voice block,
    // hence 4, 1 and 3.
    EXPECT_EQ(report.qwFramesReceived, 4u);
    EXPECT_EQ(report.qwHeartbeats, 1u);
    EXPECT_EQ(report.qwVoiceBlocks, 3u);
    // Audio only: 5 + 3 + 1 bytes, without the four bytes in front of each block.
    EXPECT_EQ(report.qwVoiceBytes, 9u);
    EXPECT_EQ(report.qwVoiceDigest, DigestOf(Hex("68 65 6c 6c 6f 01 02 03 ff")));
    EXPECT_EQ(report.qwBytesReceived, options.reply.size());
    struct Want {
        uint16_t seq;
        uint16_t descriptor;
        Bytes data;
    } want[] = {{0, 0x4100, Text("hello")}, {1, 0x4200, Hex("01 02 03")}, {3, 0x4201, Hex("ff")}};
    ASSERT_EQ(report.voice.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(report.voice[i].byChannel, 0x02);
        EXPECT_EQ(report.voice[i].wSeq, want[i].seq);
        EXPECT_EQ(report.voice[i].wDescriptor, want[i].descriptor);
        EXPECT_EQ(report.voice[i].wPad, 0);
        EXPECT_EQ(report.voice[i].data, want[i].data);
        EXPECT_EQ(report.voice[i].qwDigest, DigestOf(want[i].data));
    }
    std::vector<Conn> conns = sink.WaitClosed(1);
    ASSERT_EQ(conns.size(), 1u);
    // The device's own stream must be unharmed by what it received meanwhile.
    Received r = Interpret(conns[0], DevSim::Kind::Voice, false);
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(Joined(r.payloads), Joined(ExpectedFrames(config, 6)));
}

TEST(DevSimDevice, VoiceBlocksKeptAreBoundedButCountedAll)
{
    Bytes reply;
    // Ten blocks of one audio byte each, sent by the sink in a single reply, so that several
    // frames can arrive in one read.
    for (uint16_t i = 0; i < 10; ++i) {
        reply = Cat(reply, DevSim::BuildFrame(0x02, i, 4, Hex("41 00 00 00 07")));
    }
    SinkOptions options;
    options.reply = reply;
    Sink sink(options);
    DevSim::DeviceConfig config = BaseConfig(sink);
    config.kind = DevSim::Kind::Voice;
    // Bounds the kept list, not the counters: all 10 are counted, the first 4 are kept, and the
    // last kept one has sequence 3.
    config.dwKeepVoiceBlocks = 4;
    DevSim::Report report = DevSim::Device(config).Run();
    EXPECT_EQ(report.qwVoiceBlocks, 10u);
    EXPECT_EQ(report.voice.size(), 4u);
    EXPECT_TRUE(report.voice[0].data.empty());
    EXPECT_EQ(report.voice[3].wSeq, 3);
}

TEST(DevSimDevice, FrameRatePacesAndDurationBoundsTheStream)
{
    Sink sink;
    DevSim::DeviceConfig config = BaseConfig(sink);
    config.fps = 50; /* 20 ms apart: frame 5 leaves 100 ms after the first */
    auto t0 = std::chrono::steady_clock::now();
    DevSim::Report paced = DevSim::Device(config).Run();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(paced.bCompleted) << paced.error;
    EXPECT_GE(ms, 100);
    // The upper bound is loose, so that a slow machine does not fail the test.
    EXPECT_LT(ms, 5000);

    // A frame count of 0 leaves the duration as the only end of the content.
    config.qwFrameCount = 0;
    config.dwDurationMs = 200;
    config.fps = 100;
    DevSim::Report timed = DevSim::Device(config).Run();
    EXPECT_TRUE(timed.bCompleted) << timed.error;
    EXPECT_GE(timed.qwFrames, 1u);
    // At 100 frames a second one is due every 10 ms. In 200 ms that makes 20 steps, and 21 frames
    // with the one at time 0. A slow machine may send fewer, so the lower bound is just 1.
    EXPECT_LE(timed.qwFrames, 21u);
    // The paced run was this sink's first connection, so the timed one is the second.
    ExpectEndedLiveStream(sink, 2, timed);
}

TEST(DevSimDevice, WritesFollowTheChosenSegments)
{
    std::string id = "cam-0001";
    // The sizes used in the table: 16 bytes for the session ID packet, 48 for the head and 108 for
    // a data packet, so two and a half packets are 270 bytes.
    size_t first = 8 + id.size(); /* session ID packet */
    size_t head = 8 + 40;
    size_t packet = 8 + 100; /* one raw record frame of 100 bytes */
    struct Case {
        const char* name;
        std::vector<size_t> segments;
        std::vector<size_t> recv; /* the first reads the server makes */
    } cases[] = {
        {"header 3 + 3 + 2", {3, 3, 2}, {3, 3, 2}},
        {"first packet 3 + 5 + N", {3, 5, id.size()}, {3, 5, id.size()}},
        {"two and a half frames in one write", {first + head, packet * 5 / 2}, {first + head, packet * 5 / 2}},
    };
    for (const Case& c : cases) {
        Sink sink;
        DevSim::DeviceConfig config = BaseConfig(sink);
        config.kind = DevSim::Kind::Record;
        config.payload = DevSim::Payload::Raw;
        config.dwFrameSize = 100;
        config.segments = c.segments;
        // TCP may join writes that follow each other closely. Waiting after each segment until the
        // sink has read everything sent so far makes one write arrive as one read, which the
        // comparison of chunks needs.
        config.onSegmentWritten = [&sink](uint64_t written) { sink.WaitForBytes(written); };
        DevSim::Report report = DevSim::Device(config).Run();
        EXPECT_TRUE(report.bCompleted) << c.name << report.error;
        std::vector<Conn> conns = sink.WaitClosed(1);
        ASSERT_EQ(conns.size(), 1u);
        // Must stop the test when too few reads came, since the slice below would otherwise run
        // past the end.
        ASSERT_GE(conns[0].chunks.size(), c.recv.size());
        EXPECT_EQ(std::vector<size_t>(conns[0].chunks.begin(), conns[0].chunks.begin() + c.recv.size()), c.recv)
            << c.name;
        // The device's own record of its writes is checked as well, so a difference shows on which
        // side it arose.
        EXPECT_EQ(std::vector<size_t>(report.writeSizes.begin(), report.writeSizes.begin() + c.segments.size()),
                  c.segments)
            << c.name;
        Received r = Interpret(conns[0], DevSim::Kind::Record, false);
        EXPECT_EQ(r.fault, "") << c.name;
        EXPECT_EQ(Joined(r.payloads), Joined(ExpectedFrames(config, 6))) << c.name;
    }
}

TEST(DevSimDevice, RepeatedSegmentsCutTheWholeStream)
{
    Sink sink;
    DevSim::DeviceConfig config = BaseConfig(sink);
    config.dwFrameSize = 300;
    config.segments = {7};
    // Without this the listed segments are used once and the rest of the stream is cut freely;
    // with it each write is 7 bytes until the stream ends.
    config.bRepeatSegments = true;
    DevSim::Report report = DevSim::Device(config).Run();
    EXPECT_TRUE(report.bCompleted) << report.error;
    // Division rounded up: a last write shorter than 7 bytes would count as one too.
    EXPECT_EQ(report.qwWrites, (report.qwBytesSent + 6) / 7);
    // Holds for the last write too, because the stream is a multiple of 7: 16 for the session ID,
    // 48 for the head, 6 packets of 324 and 8 for the end make 2016, or 288 writes. Changing the
    // frame size or the session ID can break this.
    for (size_t s : report.writeSizes) {
        EXPECT_EQ(s, 7u);
    }
    std::vector<Conn> conns = sink.WaitClosed(1);
    ASSERT_EQ(conns.size(), 1u);
    Received r = Interpret(conns[0], DevSim::Kind::Live, true);
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(r.frames, ExpectedFrames(config, 6));
}

TEST(DevSimDevice, FailuresAreReportedNotHidden)
{
    // Kept open until the end of the test, so that no other program can take the port and start
    // listening on it.
    int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t wUnused = ntohs(a.sin_port); /* bound, not listening: connections are refused */

    SinkOptions garbage;
    // Goes out after the device's first bytes, so the device is connected and sending when it
    // reads the wrong start byte.
    garbage.reply = Text("XYZ");
    SinkOptions early;
    early.closeAfter = 1;
    SinkOptions deaf;
    deaf.bNoRead = true;
    // All sinks exist before the table, which needs their ports. plainSink serves the cases that
    // must fail before any connection is made.
    Sink garbageSink(garbage), earlySink(early), deafSink(deaf), plainSink;

    struct Case {
        const char* name;
        uint16_t port;
        std::function<void(DevSim::DeviceConfig&)> shape;
        const char* error;
        bool bConnected;
        bool bTimedOut;
    } cases[] = {
        {"refused", wUnused, nullptr, "connect", false, false},
        {"server sends garbage", garbageSink.Port(),
         [](DevSim::DeviceConfig& c) { c.dwDurationMs = 5000, c.qwFrameCount = 0, c.fps = 10; },
         "received a byte other than '#'", true, false},
        {"server closes early", earlySink.Port(),
         [](DevSim::DeviceConfig& c) { c.dwDurationMs = 5000, c.qwFrameCount = 0, c.fps = 10; },
         "the server closed the connection", true, false},
        {"server never reads", deafSink.Port(),
         [](DevSim::DeviceConfig& c) { c.dwDurationMs = 20000, c.qwFrameCount = 0, c.dwTimeLimitMs = 300; },
         "time limit reached", true, true},
        {"content without end", plainSink.Port(), [](DevSim::DeviceConfig& c) { c.qwFrameCount = 0; }, "configuration",
         false, false},
        {"no room for RTP", plainSink.Port(), [](DevSim::DeviceConfig& c) { c.dwMaxBodyLen = 16; }, "configuration",
         false, false},
        {"empty segment", plainSink.Port(),
         [](DevSim::DeviceConfig& c) {
             // A segment of 0 bytes would make no progress, so the configuration is refused as a
             // whole.
             c.segments = {3, 0};
         },
         "configuration", false, false},
    };
    for (const Case& c : cases) {
        DevSim::DeviceConfig config;
        config.sessionId = "cam";
        config.wPort = c.port;
        config.qwFrameCount = 3;
        config.dwTimeLimitMs = 10000;
        // The first case has no function, and calling an empty std::function throws.
        if (c.shape) {
            c.shape(config);
        }
        auto t0 = std::chrono::steady_clock::now();
        DevSim::Report report = DevSim::Device(config).Run();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // Found at position 0, so the message must begin with this text but may go on with
        // details.
        EXPECT_EQ(report.error.rfind(c.error, 0), 0u) << c.name << ": " << report.error;
        EXPECT_EQ(report.bConnected, c.bConnected) << c.name;
        EXPECT_EQ(report.bTimedOut, c.bTimedOut) << c.name;
        EXPECT_FALSE(report.bCompleted) << c.name;
        // The streams would last 5 or 20 seconds if left alone, so a run under 3 seconds shows
        // that the failure itself ended it.
        EXPECT_LT(ms, 3000) << c.name;
    }
    ::close(closed);
}

TEST(DevSimDevice, StopOnItsOwnThreadEndsTheStreamCleanly)
{
    Sink sink;
    DevSim::DeviceConfig config = BaseConfig(sink);
    // No frame limit and 20 seconds of content: within the time checked below, only Stop can end
    // the stream.
    config.qwFrameCount = 0;
    config.dwDurationMs = 20000;
    config.fps = 100;
    DevSim::Device device(config);
    ASSERT_TRUE(device.Start());
    // A second start while the device runs must be refused and must not disturb the first.
    EXPECT_FALSE(device.Start());
    // Makes sure that the stream is well under way before it is stopped; otherwise the test could
    // pass with nothing sent.
    ASSERT_TRUE(sink.WaitForBytes(5000));
    device.Stop();
    // Stop only asks for the end; Join waits for the thread and gives the report. A stopped stream
    // counts as completed when its end packet went out, which the helper below confirms from the
    // sink's bytes.
    DevSim::Report report = device.Join();
    EXPECT_TRUE(report.bCompleted) << report.error;
    EXPECT_GE(report.qwFrames, 1u);
    EXPECT_LT(report.qwElapsedMs, 10000u);
    ExpectEndedLiveStream(sink, 1, report);
}

TEST(DevSimDevice, AResetAfterTheWholeStreamIsANormalEnd)
{
    SinkOptions fin;
    SinkOptions resetAtEnd;
    // Without a byte limit the sink closes when its read reports the end or an error, so this
    // reset comes after the device has finished sending.
    resetAtEnd.bReset = true;
    SinkOptions resetEarly;
    resetEarly.bReset = true;
    resetEarly.closeAfter = 1;
    Sink finSink(fin), resetAtEndSink(resetAtEnd), resetEarlySink(resetEarly);
    struct Case {
        const char* name;
        Sink* sink;
        bool bOk;
    } cases[] = {
        {"closed with a FIN after the end", &finSink, true},
        {"closed with a reset after the end", &resetAtEndSink, true},
        {"reset before the stream went out", &resetEarlySink, false},
    };
    for (const Case& c : cases) {
        DevSim::DeviceConfig config = BaseConfig(*c.sink);
        // The early reset has to hit a stream that is still running, so this device gets 5 seconds
        // of paced content instead of 6 frames.
        if (!c.bOk) {
            config.qwFrameCount = 0;
            config.dwDurationMs = 5000;
            config.fps = 10;
        }
        DevSim::Report report = DevSim::Device(config).Run();
        EXPECT_EQ(report.error.empty(), c.bOk) << c.name << ": " << report.error;
        EXPECT_EQ(report.bCompleted, c.bOk) << c.name;
        // Asked only of the good cases; for the early reset the error text below is what counts.
        EXPECT_TRUE(report.bPeerClosed || !c.bOk) << c.name;
        if (!c.bOk) {
            EXPECT_EQ(report.error.rfind("the server closed the connection", 0), 0u) << c.name << ": " << report.error;
        }
    }
}

/* ---- many devices ---- */

TEST(DevSimRunner, ManyDevicesEachDeliverTheirOwnStream)
{
    // First many devices on few threads at full speed, then the largest number allowed, with paced
    // small frames. A thread count of 0 is also what the command line leaves when --threads is not
    // given.
    struct Case {
        int devices;
        int threads;
        uint64_t frames;
        size_t frameSize;
        double fps;
    } cases[] = {{200, 4, 10, 3000, 0}, {DevSim::kMaxDevices, 0, 3, 500, 50}};
    for (const Case& c : cases) {
        Sink sink;
        DevSim::RunnerConfig config;
        config.base = BaseConfig(sink);
        config.base.qwFrameCount = c.frames;
        config.base.dwFrameSize = c.frameSize;
        config.base.fps = c.fps;
        config.iDevices = c.devices;
        config.iThreads = c.threads;
        config.dwTimeLimitMs = 20000;
        DevSim::RunnerReport result = DevSim::RunDevices(config);
        ASSERT_TRUE(result.bStarted) << result.error;
        EXPECT_FALSE(result.bTimedOut);
        ASSERT_EQ(result.devices.size(), static_cast<size_t>(c.devices));
        // The device reports can be ready before the sink has read everything, so the connections
        // are waited for separately.
        std::vector<Conn> conns = sink.WaitClosed(static_cast<size_t>(c.devices), 20000);
        ASSERT_EQ(conns.size(), static_cast<size_t>(c.devices));

        // Connections close in no fixed order, so they are matched to the devices by session ID.
        std::map<std::string, Received> bySession;
        std::map<std::string, size_t> bytesBySession;
        for (const Conn& conn : conns) {
            Received r = Interpret(conn, DevSim::Kind::Live, true);
            bytesBySession[r.sessionId] = conn.all.size();
            // Two connections with the same ID would share an entry. As there are as many
            // connections as devices, some other ID would then be absent and the count check below
            // would fail.
            bySession[r.sessionId] = std::move(r);
        }
        for (int i = 0; i < c.devices; ++i) {
            const DevSim::Report& report = result.devices[static_cast<size_t>(i)];
            std::string id = "cam-0001-" + std::to_string(i);
            ASSERT_EQ(report.sessionId, id);
            EXPECT_TRUE(report.bCompleted) << id << report.error;
            ASSERT_EQ(bySession.count(id), 1u) << id;
            const Received& r = bySession[id];
            EXPECT_EQ(r.fault, "") << id;
            EXPECT_TRUE(r.bEnd) << id;
            EXPECT_EQ(bytesBySession[id], report.qwBytesSent) << id;
            ASSERT_EQ(r.frames.size(), c.frames) << id;
            EXPECT_EQ(DigestOf(Joined(r.frames)), report.qwPayloadDigest) << id;
            // Each device generates from the base seed 42 plus its own index, so a mix-up between
            // two streams cannot go unnoticed.
            EXPECT_EQ(r.frames.back(), DevSim::GenerateFrame(42 + static_cast<uint64_t>(i), c.frames - 1, c.frameSize))
                << id;
        }
    }
}

TEST(DevSimRunner, RefusesCountsOutsideOneTo1024AndKeepsItsTimeLimit)
{
    // The values next to both ends of the allowed range, and a negative one.
    for (int n : {0, -1, DevSim::kMaxDevices + 1}) {
        DevSim::RunnerConfig config;
        config.iDevices = n;
        DevSim::RunnerReport result = DevSim::RunDevices(config);
        EXPECT_FALSE(result.bStarted) << n;
        EXPECT_NE(result.error, "") << n;
    }

    SinkOptions deaf;
    deaf.bNoRead = true;
    Sink sink(deaf);
    DevSim::RunnerConfig config;
    config.base = BaseConfig(sink);
    // Nothing but the runner's limit can end this in time: the content lasts 20 seconds, the sink
    // does not read, and each device's own limit is 10 seconds.
    config.base.qwFrameCount = 0;
    config.base.dwDurationMs = 20000;
    config.iDevices = 3;
    config.dwTimeLimitMs = 300;
    auto t0 = std::chrono::steady_clock::now();
    DevSim::RunnerReport result = DevSim::RunDevices(config);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(result.bTimedOut);
    EXPECT_LT(ms, 3000);
    for (const DevSim::Report& r : result.devices) {
        // Connected although it sends into a sink that does not read; the report must tell a
        // stalled stream from a failed connection.
        EXPECT_TRUE(r.bConnected);
        EXPECT_TRUE(r.bTimedOut);
        EXPECT_FALSE(r.bCompleted);
    }
}

/* ---- command line ---- */

TEST(DevSimCommandLine, ReadsTheOptionsAndRefusesTheRest)
{
    {
        const char* argv[] = {"zepa-devsim", "--host",       "127.0.0.2", "--port",    "7000", "--kind",
                              "record",      "--devices",    "12",        "--seconds", "3",    "--fps",
                              "12.5",        "--frame-size", "999",       "--raw"};
        DevSim::RunnerConfig config;
        std::string error;
        // The count must match the array, since the parser sees only that many entries; adjust
        // both together when adding an option.
        ASSERT_TRUE(DevSim::ParseCommandLine(16, argv, config, error)) << error;
        EXPECT_EQ(config.base.host, "127.0.0.2");
        EXPECT_EQ(config.base.wPort, 7000);
        EXPECT_EQ(config.base.kind, DevSim::Kind::Record);
        EXPECT_EQ(config.iDevices, 12);
        EXPECT_EQ(config.base.dwDurationMs, 3000u);
        EXPECT_DOUBLE_EQ(config.base.fps, 12.5);
        EXPECT_EQ(config.base.dwFrameSize, 999u);
        EXPECT_EQ(config.base.payload, DevSim::Payload::Raw);
        // The limit has to lie beyond the 3 seconds of content, or the run would be cut off before
        // its end packets.
        EXPECT_GT(config.dwTimeLimitMs, 3000u);
        EXPECT_EQ(config.iThreads, 0);
        EXPECT_EQ(config.base.dwRtpMaxPayload, DevSim::kRtpPiecePayload);
        EXPECT_EQ(DevSim::kRtpPiecePayload, 1400u);
    }
    {
        const char* argv[] = {"zepa-devsim", "--port", "7000",   "--kind", "live",         "--seconds", "1",
                              "--threads",   "3",      "--seed", "900",    "--session-id", "rec-A"};
        DevSim::RunnerConfig config;
        std::string error;
        ASSERT_TRUE(DevSim::ParseCommandLine(13, argv, config, error)) << error;
        EXPECT_EQ(config.iThreads, 3);
        EXPECT_EQ(config.base.qwSeed, 900u);
        EXPECT_EQ(config.base.sessionId, "rec-A");
        // Options that were not given keep their defaults, here the loopback address.
        EXPECT_EQ(config.base.host, "127.0.0.1");
    }
    {
        const char* argv[] = {"zepa-devsim", "--port", "7000", "--help", "--colour"};
        DevSim::RunnerConfig config;
        std::string error;
        bool bHelp = false;
        // Help ends the parsing, so the unknown option after it is not refused.
        EXPECT_TRUE(DevSim::ParseCommandLine(5, argv, config, error, &bHelp));
        EXPECT_TRUE(bHelp);
        EXPECT_FALSE(DevSim::ParseCommandLine(5, argv, config, error)) << "help without a way to say so";
    }
    struct Named {
        const char* name;
        std::vector<const char*> args;
        const char* error; /* a part of the message: the option, and the value when one was refused */
    } named[] = {
        {"unknown option", {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--colour"}, "'--colour'"},
        {"stray word", {"x", "--port", "1", "--kind", "live", "--seconds", "1", "extra"}, "'extra'"},
        {"port not a number", {"x", "--port", "abc", "--kind", "live", "--seconds", "1"}, "--port: 'abc'"},
        {"kind unknown", {"x", "--port", "1", "--kind", "tv", "--seconds", "1"}, "--kind: 'tv'"},
        {"threads 0", {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--threads", "0"}, "--threads: '0'"},
        {"threads too many",
         {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--threads", "257"},
         "--threads: '257'"},
        {"seconds with a unit", {"x", "--port", "1", "--kind", "live", "--seconds", "3s"}, "--seconds: '3s'"},
        {"session ID with a space",
         {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--session-id", "a b"},
         "--session-id: 'a b'"},
        {"seed negative", {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--seed", "-4"}, "--seed: '-4'"},
        {"value missing", {"x", "--port", "1", "--kind", "live", "--seconds"}, "missing value after --seconds"},
        {"kind missing", {"x", "--port", "1", "--seconds", "1"}, "missing --kind"},
        {"transport unknown",
         {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--transport", "sctp"},
         "--transport: 'sctp'"},
        {"TLS file without --tls",
         {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--tls-ca", "ca.pem"},
         "need --tls"},
        {"TLS version unknown",
         {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--tls", "--tls-version", "1.1"},
         "--tls-version: '1.1'"},
        {"device certificate without its key",
         {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--tls", "--tls-cert", "c.pem"},
         "--tls-cert and --tls-key go together"},
    };
    for (const Named& c : named) {
        DevSim::RunnerConfig config;
        std::string error;
        EXPECT_FALSE(DevSim::ParseCommandLine(static_cast<int>(c.args.size()), c.args.data(), config, error)) << c.name;
        // Looks for a part of the message, so its wording around the option and value may change.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
    // For these any message will do; the first has no port at all, and others lie just outside a
    // range, such as 1025 devices.
    std::vector<std::vector<const char*>> bad = {
        {"x", "--kind", "live", "--seconds", "1"},
        {"x", "--port", "1", "--kind", "tv", "--seconds", "1"},
        {"x", "--port", "70000", "--kind", "live", "--seconds", "1"},
        {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--devices", "1025"},
        {"x", "--port", "1", "--kind", "live", "--seconds", "0"},
        {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--fps", "-1"},
        {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--frame-size", "0"},
        {"x", "--port", "1", "--kind", "live", "--seconds", "1", "--colour"},
        {"x", "--port", "1", "--kind", "live", "--seconds"},
    };
    for (const auto& args : bad) {
        // A fresh configuration each time, so that nothing read from one bad line can help the
        // next.
        DevSim::RunnerConfig config;
        std::string error;
        EXPECT_FALSE(DevSim::ParseCommandLine(static_cast<int>(args.size()), args.data(), config, error))
            << args.back();
        EXPECT_NE(error, "");
    }
}

TEST(DevSimCommandLine, TlsOptionsAreTakenAndAskForATransport)
{
    const char* argv[] = {"x",     "--port",   "1",      "--kind",     "live",      "--seconds",     "1",
                          "--tls", "--tls-ca", "ca.pem", "--tls-name", "localhost", "--tls-version", "1.3"};
    DevSim::RunnerConfig config;
    std::string error;
    ASSERT_TRUE(DevSim::ParseCommandLine(14, argv, config, error)) << error;
    // The files are not opened by the parser: ca.pem does not have to exist for this test. The
    // version 1.3 is stored as 13.
    EXPECT_TRUE(config.base.tls.bEnabled);
    EXPECT_EQ(config.base.tls.caFile, "ca.pem");
    EXPECT_EQ(config.base.tls.serverName, "localhost");
    EXPECT_EQ(config.base.tls.iVersion, 13);
    // TLS asked for and no transport given: the device fails rather than speak plain TCP
    config.base.wPort = 1;
    config.base.qwFrameCount = 1;
    // Built straight from the parsed configuration, with no transport handed over.
    DevSim::Device device(config.base);
    DevSim::Report r = device.Run();
    EXPECT_FALSE(r.bConnected);
    EXPECT_NE(r.error.find("no TLS transport"), std::string::npos) << r.error;
}

TEST(DevSimCommandLine, ToolPrintsALinePerDevice)
{
    Sink sink;
    std::string cmd = std::string(ZEPA_BINARY_DIR) + "/tools/devsim/zepa-devsim --host 127.0.0.1 --port " +
                      std::to_string(sink.Port()) + " --kind voice --devices 3 --seconds 1 --fps 20";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    char buf[1024];
    // Takes one line per call up to the buffer's size; a longer line would be split and spoil the
    // count of 4 below.
    while (std::fgets(buf, sizeof(buf), p)) {
        lines.emplace_back(buf);
    }
    int status = ::pclose(p);
    EXPECT_EQ(status, 0);
    // One line for each of the three devices and a summary after them.
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        // No --session-id is given, so the IDs begin with the tool's own prefix.
        EXPECT_EQ(lines[static_cast<size_t>(i)].rfind("device[" + std::to_string(i) + "] session[devsim-", 0), 0u);
        EXPECT_NE(lines[static_cast<size_t>(i)].find("completed[1]"), std::string::npos);
    }
    EXPECT_EQ(lines[3].rfind("devices[3] failed[0] kind[voice]", 0), 0u);
    EXPECT_EQ(sink.WaitClosed(3).size(), 3u);
}

namespace {

struct ToolRun {
    // Stays -1 when the pipe could not be opened and becomes -1 when the process did not exit by
    // itself, so it differs from every real exit status.
    int iStatus = -1;
    std::string out;
};

/* Runs zepa-devsim with the arguments, stdout and stderr together. */
ToolRun RunTool(const std::string& args)
{
    ToolRun r;
    std::string cmd = std::string(ZEPA_BINARY_DIR) + "/tools/devsim/zepa-devsim " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[1024];
    size_t n = 0;
    // Reads to the end of the output before pclose, so the tool is not cut off while it is still
    // writing.
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
        r.out.append(buf, n);
    }
    int status = ::pclose(p);
    r.iStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace

TEST(DevSimCommandLine, ToolExitStatusSaysWhetherEveryDeviceSentItsWholeStream)
{
    SinkOptions resetAtEnd;
    resetAtEnd.bReset = true;
    // Closes each link with a reset after the stream, which the tool must still count as success.
    Sink resetting(resetAtEnd);
    int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
    std::string refusedPort = std::to_string(ntohs(a.sin_port)); /* bound, not listening */
    std::string resetPort = std::to_string(resetting.Port());

    // The statuses told apart: 0 when all went well or help was asked for, 1 when a device failed,
    // and 2 when the command line was refused.
    struct Case {
        const char* name;
        std::string args;
        int iStatus;
        const char* text;
    } cases[] = {
        {"help", "--help", 0, "usage: zepa-devsim"},
        {"help names the thread option", "-h", 0, "--threads"},
        {"unknown option", "--port 1 --kind live --seconds 1 --bogus 3", 2, "unknown option '--bogus'"},
        {"malformed value", "--port 1 --kind live --seconds 1 --devices many", 2, "--devices: 'many'"},
        {"whole streams, each link reset at its end",
         "--port " + resetPort + " --kind live --devices 5 --threads 2 --seconds 1 --fps 20", 0,
         "devices[5] failed[0] kind[live]"},
        {"no server", "--port " + refusedPort + " --kind record --devices 2 --seconds 1", 1,
         "devices[2] failed[2] kind[record]"},
    };
    for (const Case& c : cases) {
        ToolRun r = RunTool(c.args);
        EXPECT_EQ(r.iStatus, c.iStatus) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.name << "\n" << r.out;
    }
    // Just one of the cases connects to this sink, with five devices, so more than five would mean
    // that a refused command line still ran.
    EXPECT_EQ(resetting.WaitClosed(5).size(), 5u);
    ::close(closed);
}

TEST(DevSimUdp, TransportOptionChoosesUdpAndNackParseExpandsTheBitmask)
{
    const char* argv[] = {"x", "--port", "9", "--kind", "live", "--seconds", "1", "--transport", "udp"};
    DevSim::RunnerConfig config;
    std::string error;
    ASSERT_TRUE(DevSim::ParseCommandLine(9, argv, config, error)) << error;
    EXPECT_TRUE(config.bUdp);
    const char* argvTcp[] = {"x", "--port", "9", "--kind", "live", "--seconds", "1", "--transport", "tcp"};
    DevSim::RunnerConfig tcp;
    // The default must not be mistaken for the choice, so tcp is also given by name and has to
    // leave bUdp off.
    ASSERT_TRUE(DevSim::ParseCommandLine(9, argvTcp, tcp, error)) << error;
    EXPECT_FALSE(tcp.bUdp);
    // DTLS is UDP too, and takes the CA and device files without --tls
    const char* argvDtls[] = {"x",    "--port",   "9",      "--kind",     "live",  "--seconds", "1",    "--transport",
                              "dtls", "--tls-ca", "ca.pem", "--tls-cert", "d.pem", "--tls-key", "d.key"};
    DevSim::RunnerConfig dtls;
    ASSERT_TRUE(DevSim::ParseCommandLine(15, argvDtls, dtls, error)) << error;
    EXPECT_TRUE(dtls.bUdp);
    EXPECT_TRUE(dtls.bDtls);
    EXPECT_EQ("ca.pem", dtls.base.tls.caFile);
    EXPECT_EQ("d.pem", dtls.base.tls.certFile);
    EXPECT_FALSE(config.bDtls);
    // a receiver report with no block, then a generic NACK for 65535 with bits 0 and 2: 0 and 2 wrap
    const uint8_t rtcp[] = {0x80, 201, 0, 1, 0, 0, 0, 1, 0x81, 205,  0,    3,
                            0,    0,   0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0x00, 0x05};
    // With 20 bytes the second packet would have 12 of its 16, so the later check expects an empty
    // list and not a partly read request.
    std::vector<uint16_t> vec = DevSim::ParseNackSequences(rtcp, sizeof(rtcp));
    EXPECT_EQ(std::vector<uint16_t>({65535, 0, 2}), vec);
    // a length past the end stops the parse
    EXPECT_TRUE(DevSim::ParseNackSequences(rtcp, 20).empty());
}

TEST(DevSimUdp, SenderReportCarriesTheFrameTimeAndWhatWasSent)
{
    Bytes sr = DevSim::BuildSenderReport(0x01020304, 3600, 9, 4096);
    // The length field 6 checked below means 7 words, the same 28 bytes.
    ASSERT_EQ(28u, sr.size());
    EXPECT_EQ(Bytes({0x80, 200, 0, 6, 1, 2, 3, 4}), Bytes(sr.begin(), sr.begin() + 8));
    // Only the whole seconds are checked, against a lower bound, because the time is taken from
    // the clock. The four bytes of the fraction that follow are left out for the same reason.
    uint32_t dwNtpSeconds = (uint32_t)sr[8] << 24 | (uint32_t)sr[9] << 16 | (uint32_t)sr[10] << 8 | sr[11];
    EXPECT_GT(dwNtpSeconds, 2208988800u + 1700000000u) << "NTP time of now, counted from 1900";
    // The rest is fixed by the arguments: 3600 is 0x0E10, then 9 packets, then 4096 bytes as
    // 0x1000.
    EXPECT_EQ(Bytes({0, 0, 0x0E, 0x10, 0, 0, 0, 9, 0, 0, 0x10, 0}), Bytes(sr.begin() + 16, sr.end()));
}

TEST(DevSimUdp, SenderReportsFollowTheFirstThreeFramesThenEveryNth)
{
    std::vector<uint64_t> vecDue;
    // Sixty frames reach two multiples of 25 after the opening three, so both the start and the
    // repetition are seen.
    for (uint64_t f = 0; f < 60; ++f) {
        if (DevSim::SenderReportDue(f, 25)) {
            vecDue.push_back(f);
        }
    }
    EXPECT_EQ(std::vector<uint64_t>({0, 1, 2, 25, 50}), vecDue);
    // Frame 25 would be due with an interval of 25; with 0 it must not be, and the zero must not
    // be used as a divisor.
    EXPECT_FALSE(DevSim::SenderReportDue(25, 0)) << "0: only the first three";
    EXPECT_TRUE(DevSim::SenderReportDue(2, 0));
}
