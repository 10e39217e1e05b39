/*
 * Tests a byte ring buffer, first at its edges with a size of 8 and then with long streams. The
 * edge tests place the read and write positions by a known series of writes and reads, so each
 * expected result follows from the offsets reached. A random run compares the buffer with a
 * std::deque after every step. The last test passes a numbered stream from one writer thread to
 * one reader thread.
 */
#include "CycleBuffer.h"

#include "ComInterfaceCoreBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

using Marlo::CCycleBuffer;

namespace {

struct BufferDeleter {
    void operator()(CCycleBuffer* p) const { delete p; }
};
using BufferPtr = std::unique_ptr<CCycleBuffer, BufferDeleter>;

BufferPtr MakeBuffer(DWORD dwSize)
{
    // The extra argument selects an overloaded operator new, which std::make_unique has no way to
    // pass.
    return BufferPtr(new (-1) CCycleBuffer(dwSize));
}

std::vector<BYTE> Bytes(BYTE byFirst, size_t n)
{
    std::vector<BYTE> vec(n);
    for (size_t i = 0; i < n; ++i) {
        // The value wraps past 255: Bytes(250, 8) ends in 255, 0, 1.
        vec[i] = static_cast<BYTE>(byFirst + i);
    }
    return vec;
}

} // namespace

TEST(CycleBuffer, AnEightByteBufferFillsWithEightBytesAndThenRefusesWithError43)
{
    BufferPtr buf = MakeBuffer(8);
    ASSERT_TRUE(buf->InitCheck());
    EXPECT_TRUE(buf->IsEmpty());
    const auto vec = Bytes(1, 8);
    EXPECT_TRUE(buf->Write(vec.data(), 8));
    EXPECT_EQ(8u, buf->GetDataLen());
    // The last error is cleared first, so the code read below must come from the refused write.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(buf->Write(vec.data(), 1));
    EXPECT_EQ(NET_LUM_BUFFER_FULL_ERROR, CoreBase_GetLastError());
    EXPECT_TRUE(buf->Clear());
    EXPECT_TRUE(buf->IsEmpty());
    // Filling the buffer to its last byte is allowed here, starting from a cleared buffer; the
    // next test shows a wrapping write that is refused although it would fit.
    EXPECT_TRUE(buf->Write(vec.data(), 8));
    std::vector<BYTE> out(8);
    EXPECT_EQ(8, buf->ReadAll(out.data()));
    EXPECT_EQ(vec, out);
}

TEST(CycleBuffer, AWrappingWriteMayNotBringTheWritePositionOntoTheReadPosition)
{
    BufferPtr buf = MakeBuffer(8);
    const auto vec6 = Bytes(10, 6);
    std::vector<BYTE> out(8);
    ASSERT_TRUE(buf->Write(vec6.data(), 6));
    ASSERT_TRUE(buf->Read(out.data(), 4));
    EXPECT_EQ(std::vector<BYTE>(vec6.begin(), vec6.begin() + 4), std::vector<BYTE>(out.begin(), out.begin() + 4));
    /* 6 bytes are free, but a 6-byte write would end on the read position. */
    CoreBase_SetLastError(0);
    const auto vecNext = Bytes(50, 6);
    // The write position is 6 and the read position 4. Six bytes would take offsets 6 and 7, then
    // 0 to 3, and end at 4, where equal positions could no longer tell full from empty.
    EXPECT_FALSE(buf->Write(vecNext.data(), 6));
    EXPECT_EQ(NET_LUM_BUFFER_FULL_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(2u, buf->GetDataLen());
    /* 5 bytes wrap: 2 at the end, 3 at the start. */
    EXPECT_TRUE(buf->Write(vecNext.data(), 5));
    EXPECT_EQ(7u, buf->GetDataLen());
    EXPECT_EQ(7, buf->ReadAll(out.data()));
    std::vector<BYTE> expect = {vec6[4], vec6[5]};
    expect.insert(expect.end(), vecNext.begin(), vecNext.begin() + 5);
    EXPECT_EQ(expect, std::vector<BYTE>(out.begin(), out.begin() + 7));
}

TEST(CycleBuffer, ReadsOfMoreThanIsHeldAndHugeLengthsChangeNothing)
{
    BufferPtr buf = MakeBuffer(8);
    std::vector<BYTE> out(8);
    EXPECT_EQ(0, buf->ReadAll(out.data()));
    EXPECT_FALSE(buf->Read(out.data(), 1));
    const auto vec = Bytes(1, 8);
    ASSERT_TRUE(buf->Write(vec.data(), 6));
    ASSERT_TRUE(buf->Read(out.data(), 5));
    // One byte is left at offset 5; the five new ones go to 6, 7, 0, 1 and 2.
    ASSERT_TRUE(buf->Write(vec.data(), 5)); /* held data now wraps: 6 bytes */
    struct {
        DWORD dwLen;
        // The accepted read has to stay last, because it empties the buffer. Of the refused
        // lengths, 14 is the held 6 plus the size 8, so it would pass a check made modulo the
        // size.
        bool bOk;
    } const aReads[] = {{7, false}, {12, false}, {14, false}, {0xFFFFFFFFu, false}, {6, true}};
    for (const auto& c : aReads) {
        const DWORD dwBefore = buf->GetDataLen();
        std::vector<BYTE> big(16);
        EXPECT_EQ(c.bOk, buf->Read(big.data(), c.dwLen) != 0) << c.dwLen;
        // A refused read must leave the length at 6; there is no partial read.
        EXPECT_EQ(c.bOk ? dwBefore - c.dwLen : dwBefore, buf->GetDataLen()) << c.dwLen;
    }
    EXPECT_FALSE(buf->Write(vec.data(), 0xFFFFFFFFu));
    EXPECT_FALSE(buf->Write(nullptr, 3));
    EXPECT_TRUE(buf->IsEmpty());
}

/* Random writes and reads against a plain byte queue: what comes out is what went in, in order. */
TEST(CycleBuffer, BytesComeOutInTheOrderTheyWentInAcrossManyWraps)
{
    const DWORD dwSize = 61;
    BufferPtr buf = MakeBuffer(dwSize);
    std::deque<BYTE> model;
    // The seed is fixed, so a failure reported at turn i comes back at the same turn.
    DWORD dwRand = 12345;
    BYTE bySeq = 0;
    for (int i = 0; i < 20000; ++i) {
        dwRand = dwRand * 1103515245u + 12345u;
        const DWORD dwLen = (dwRand >> 8) % 24;
        const DWORD dwFree = dwSize - static_cast<DWORD>(model.size());
        if ((dwRand >> 4) & 1) {
            std::vector<BYTE> vec(dwLen);
            for (auto& b : vec) {
                b = bySeq++;
            }
            const BOOL bOk = buf->Write(vec.data(), dwLen);
            // A length equal to the free space is not asserted either way: it is refused when the
            // write wraps and may be accepted otherwise. The model simply follows the result.
            if (dwLen < dwFree) {
                ASSERT_TRUE(bOk) << i;
            } else if (dwLen > dwFree) {
                ASSERT_FALSE(bOk) << i;
            }
            if (bOk) {
                model.insert(model.end(), vec.begin(), vec.end());
            } else {
                // The refused bytes take their numbers back, so the next write starts with the
                // value the reader expects. The cast keeps the count modulo 256.
                bySeq = static_cast<BYTE>(bySeq - dwLen);
            }
        } else if ((dwRand >> 5) & 7) {
            std::vector<BYTE> out(dwLen);
            const BOOL bOk = buf->Read(out.data(), dwLen);
            // An empty buffer refuses even a read of 0 bytes, hence the second condition.
            ASSERT_EQ(dwLen <= model.size() && !model.empty(), bOk != 0) << i;
            if (bOk) {
                ASSERT_EQ(std::vector<BYTE>(model.begin(), model.begin() + dwLen), out) << i;
                model.erase(model.begin(), model.begin() + dwLen);
            }
        } else {
            std::vector<BYTE> out(dwSize);
            const int n = buf->ReadAll(out.data());
            ASSERT_EQ(static_cast<int>(model.size()), n) << i;
            ASSERT_EQ(std::vector<BYTE>(model.begin(), model.end()), std::vector<BYTE>(out.begin(), out.begin() + n))
                << i;
            model.clear();
        }
        ASSERT_EQ(model.size(), buf->GetDataLen()) << i;
    }
}

// The stream counts modulo 251 while the buffer holds 257 bytes, so losing or repeating one whole
// buffer shifts the pattern by 6 and shows up as a mismatch.
TEST(CycleBuffer, OneWriterAndOneReaderOnTwoThreadsPassAStreamUnbroken)
{
    BufferPtr buf = MakeBuffer(257);
    const DWORD dwTotal = 300000;
    std::atomic<bool> bBad{false};
    std::thread writer([&] {
        DWORD dwSent = 0;
        while (dwSent < dwTotal) {
            BYTE by[13];
            // The last block is shorter: 300000 is 23076 blocks of 13 and a rest of 12.
            const DWORD n = std::min<DWORD>(13, dwTotal - dwSent);
            for (DWORD i = 0; i < n; ++i) {
                by[i] = static_cast<BYTE>((dwSent + i) % 251);
            }
            // A write is taken whole or not at all. After a refusal dwSent stays put and the same
            // bytes are built again on the next turn.
            if (buf->Write(by, n)) {
                dwSent += n;
            } else {
                std::this_thread::yield();
            }
        }
    });
    DWORD dwGot = 0;
    std::vector<BYTE> out(257);
    while (dwGot < dwTotal) {
        const int n = buf->ReadAll(out.data());
        ASSERT_GE(n, 0);
        for (int i = 0; i < n; ++i) {
            if (out[i] != static_cast<BYTE>((dwGot + i) % 251)) {
                // A mismatch is only noted, so the loop goes on draining the buffer and the writer
                // can finish and be joined.
                bBad = true;
            }
        }
        dwGot += static_cast<DWORD>(n);
        if (n == 0) {
            std::this_thread::yield();
        }
    }
    writer.join();
    EXPECT_FALSE(bBad.load());
    EXPECT_EQ(dwTotal, dwGot);
}
