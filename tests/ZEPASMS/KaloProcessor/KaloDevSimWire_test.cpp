// The simulator's KALO side on its own: the '$' builders and the reader of what a server sends.
#include "DevSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

using DevSim::Bytes;

// Each row pairs a builder's output with the exact bytes expected, so one comparison covers the
// start byte, the command, the length field and the body.
TEST(KaloDevSimWire, BuildersWriteTheHeaderTheyAreGiven)
{
    const uint8_t abyHeader[4] = {9, 8, 7, 6};
    const uint8_t abyPayload[3] = {1, 2, 3};
    struct ROW {
        const char* szWhat;
        Bytes got;
        Bytes want;
    };
    // The two bytes after the command are the length, high byte first, and they count the optional
    // packet header too: 4 header bytes plus 3 payload bytes give 0, 7, while the same payload
    // alone gives 0, 3.
    const ROW rows[] = {
        {"data with packet header",
         DevSim::BuildKaloDataPacket(2, abyHeader, abyPayload, 3),
         {'$', 2, 0, 7, 9, 8, 7, 6, 1, 2, 3}},
        {"data without", DevSim::BuildKaloDataPacket(3, nullptr, abyPayload, 3), {'$', 3, 0, 3, 1, 2, 3}},
        {"keep-alive on", DevSim::BuildKaloKeepAliveSwitch(true), {'$', 7, 0, 1, 1}},
        {"keep-alive off", DevSim::BuildKaloKeepAliveSwitch(false), {'$', 7, 0, 1, 0}},
        {"end", DevSim::BuildKaloEndPacket(), {'$', 5, 0, 1, 0}},
        {"empty body", DevSim::BuildKaloPacket(2, nullptr, 0), {'$', 2, 0, 0}},
    };
    for (const ROW& row : rows) {
        EXPECT_EQ(row.got, row.want) << row.szWhat;
    }
    // 0x10000 is one more than a 16-bit length can express, so the builder must throw rather than
    // wrap to 0; 0xFFFF is the largest body it takes.
    Bytes big(0x10000, 0);
    EXPECT_THROW(DevSim::BuildKaloPacket(2, big.data(), big.size()), std::length_error);
    EXPECT_EQ(DevSim::BuildKaloPacket(2, big.data(), 0xFFFF).size(), 0xFFFFu + 4);
}

TEST(KaloDevSimWire, TheReaderGathersPacketsAcrossReadsAndStopsAtAForeignByte)
{
    Bytes stream;
    // Each packet is 4 + 128 = 132 bytes, 396 in all, and its body is filled with its own index so
    // that a swapped or mixed body shows.
    for (uint8_t i = 0; i < 3; ++i) {
        Bytes body(128, i);
        Bytes packet = DevSim::BuildKaloPacket(6, body.data(), body.size());
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    // The cuts probe the packet's edges: 3 splits the header, 4 ends right after it, 131 leaves a
    // body one byte short, 132 matches a packet, and 500 hands over all 396 bytes at once.
    for (size_t dwCut : {1u, 3u, 4u, 131u, 132u, 500u}) {
        SCOPED_TRACE(dwCut);
        DevSim::KaloFrameReader reader;
        std::vector<DevSim::KaloFrame> frames;
        for (size_t dwPos = 0; dwPos < stream.size(); dwPos += dwCut) {
            size_t n = std::min(dwCut, stream.size() - dwPos);
            ASSERT_TRUE(
                reader.Feed(stream.data() + dwPos, n, [&](const DevSim::KaloFrame& f) { frames.push_back(f); }));
        }
        ASSERT_EQ(frames.size(), 3u);
        for (uint8_t i = 0; i < 3; ++i) {
            EXPECT_EQ(frames[i].byCmd, 6);
            EXPECT_EQ(frames[i].body, Bytes(128, i));
        }
        EXPECT_EQ(reader.Pending(), 0u);
    }
    DevSim::KaloFrameReader reader;
    // A complete packet with an empty body comes before the foreign byte, so one frame must be
    // handed out although the call as a whole fails.
    const uint8_t abyBad[5] = {'$', 6, 0, 0, '#'};
    int iFrames = 0;
    EXPECT_FALSE(reader.Feed(abyBad, sizeof(abyBad), [&](const DevSim::KaloFrame&) { ++iFrames; }));
    EXPECT_EQ(iFrames, 1);
    EXPECT_TRUE(reader.Broken());
    // These four bytes alone form a valid packet, so the refusal can come only from the broken
    // state kept since the previous call.
    EXPECT_FALSE(reader.Feed(abyBad, 4, nullptr)) << "broken for good";
}

} // namespace
