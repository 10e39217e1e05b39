// A host that links the real zlib (as protobuf and many libraries do) beside the library: its zlib calls
// reach zlib itself, not the log archiver's calls over the run-time binding, before, while and after
// the library runs; and the talk messages (protobuf) work in the same host.
#include "KaloTalkMessages.h"
#include "QXZEPASMS.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* deflate and inflate of a text through the host's own zlib calls. */
void RoundTrip()
{
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "the host's own zlib " + std::to_string(i) + "\n";
    }
    std::vector<unsigned char> packed(compressBound(text.size()) + 64);
    z_stream d;
    memset(&d, 0, sizeof(d));
    ASSERT_EQ(deflateInit2_(&d, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, (int)sizeof(d)), Z_OK);
    d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    d.avail_in = (uInt)text.size();
    d.next_out = packed.data();
    d.avail_out = (uInt)packed.size();
    ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
    size_t dwPacked = packed.size() - d.avail_out;
    ASSERT_EQ(deflateEnd(&d), Z_OK);
    EXPECT_LT(dwPacked, text.size());

    std::vector<unsigned char> out(text.size());
    z_stream i;
    memset(&i, 0, sizeof(i));
    ASSERT_EQ(inflateInit2_(&i, 15, ZLIB_VERSION, (int)sizeof(i)), Z_OK);
    i.next_in = packed.data();
    i.avail_in = (uInt)dwPacked;
    i.next_out = out.data();
    i.avail_out = (uInt)out.size();
    ASSERT_EQ(inflate(&i, Z_FINISH), Z_STREAM_END);
    ASSERT_EQ(inflateEnd(&i), Z_OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), text);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>("123456789"), 9), 0xCBF43926u);
    EXPECT_NE(get_crc_table(), nullptr);
}

TEST(LogZipHostZlib, TheHostsZlibNamesAreZlibsOwn)
{
    void* hZlib = dlopen("libz.so.1", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(hZlib, nullptr) << "the test links zlib";
    const struct {
        const char* szName;
        void* pHost;
    } names[] = {
        {"deflateInit2_", reinterpret_cast<void*>(&deflateInit2_)},
        {"deflate", reinterpret_cast<void*>(&deflate)},
        {"deflateEnd", reinterpret_cast<void*>(&deflateEnd)},
        {"crc32", reinterpret_cast<void*>(&crc32)},
        {"get_crc_table", reinterpret_cast<void*>(&get_crc_table)},
        {"inflateInit2_", reinterpret_cast<void*>(&inflateInit2_)},
        {"inflate", reinterpret_cast<void*>(&inflate)},
        {"inflateEnd", reinterpret_cast<void*>(&inflateEnd)},
    };
    for (const auto& n : names) {
        EXPECT_EQ(n.pHost, dlsym(hZlib, n.szName)) << n.szName << " is defined by something other than zlib";
    }
    dlclose(hZlib);
}

TEST(LogZipHostZlib, ZlibAndProtobufWorkBeforeWhileAndAfterTheLibraryRuns)
{
    RoundTrip();
    ASSERT_TRUE(ZEPA_SMS_Init());
    RoundTrip();
    BYTE byFrame[KALO_TALK_STOP_BUF_LEN];
    EXPECT_EQ(NETTirel::KaloTalk_BuildStopFrame(7, 1, byFrame, nullptr), 8u + 33u);
    EXPECT_EQ(byFrame[8 + 31], 0x18) << "reqval 0 on the wire";
    EXPECT_TRUE(ZEPA_SMS_Fini());
    RoundTrip();
}

} // namespace
