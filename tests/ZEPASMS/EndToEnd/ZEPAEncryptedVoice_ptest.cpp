// Voice a host sends on an encrypted way, opened by tools that share no code with the library or the
// device simulator: python3-cryptography (tests/peers/zepa_voice_peer.py, which also checks the
// ChaCha20 payload's digest) and `openssl enc -chacha20` / `-sm4-ofb`, block by block.
#include "../../CoreBase/Base/SSL/SSLCryptoTestUtil.h"
#include "EndToEndHost.h"

#include <gtest/gtest.h>

namespace {

// The name ends up in the test's name and in the device's session ID. The way picks the server key
// pair, the layout of a wire block, the key length and the openssl cipher.
struct VoiceWayCase {
    const char* szName;
    int iWay;
};

// Runs once for each way. Whatever is not kEncryptWayP256 takes the SM4 branch, so a third way
// needs its own branch in OpensslArgs, in the key length and in the cipher name.
class EncryptedVoicePeerTest : public ::testing::TestWithParam<VoiceWayCase> {};

/* The cipher text and the IV text of one payload for `openssl enc`. */
void OpensslArgs(int iWay, const e2e::Bytes& wire, e2e::Bytes& cipher, std::string& strIv)
{
    // A ChaCha20 block has 11 bytes in front of the cipher text and 32 behind it, 43 in all: a
    // 1-byte voice block is 44 bytes on the wire and gives n = 1. The block must hold at least 43
    // bytes, since the subtraction is unsigned.
    if (iWay == DevSim::kEncryptWayP256) {
        size_t n = wire.size() - 43;
        cipher.assign(wire.begin() + 11, wire.begin() + 11 + (long)n);
        /* the 16-byte IV of openssl's chacha20: the zero block counter, then the nonce */
        e2e::Bytes iv = {0, 0, 0, 0, wire[10], wire[9], wire[8], wire[7], 0, 0, 0, 0, 0, 0, 0, 0};
        // Bytes 7 to 10 of the wire go in reversed, as the first four bytes of the nonce; its
        // other eight are zero.
        strIv = ssl_test::Hex(iv);
    } else {
        // An SM4-OFB block carries its own 16-byte IV in front, and all the rest is cipher text.
        cipher.assign(wire.begin() + 16, wire.end());
        strIv = ssl_test::Hex(e2e::Bytes(wire.begin(), wire.begin() + 16));
    }
}

TEST_P(EncryptedVoicePeerTest, PythonCryptographyAndOpensslEncOpenEveryBlock)
{
    const VoiceWayCase& c = GetParam();
    ASSERT_TRUE(ZEPA_SMS_Init());
    ssl_test::CScratchDir dir;
    ASSERT_TRUE(dir.Make("zepa_voice_"));
    const int iBlocks = 6;
    // Lengths around the cipher's edges: a single byte, exactly one 64-byte ChaCha20 block, five
    // of them, 1000 with a partial last block, and the largest voice block with its neighbour one
    // byte shorter.
    const size_t lens[iBlocks] = {1, 64, 320, 1000, 2047, 2048};
    DevSim::Report r;
    {
        // The host lives in an inner scope, so it is gone before ZEPA_SMS_Fini, while the device's
        // report outlives it.
        e2e::CHost host{e2e::LinkedApi()};
        e2e::ListenAnswer answer;
        e2e::Bytes pub;
        // Both halves must come from one pair: the listener answers with the private key, the
        // device gets the public one.
        ASSERT_TRUE(DevSim::GenerateServerKey(c.iWay, answer.privateKey, pub));
        answer.iVoiceBlocks = 1; /* the host's own sender; the blocks below go out by hand */
        WORD wPort = e2e::FreePort();
        LONG iListen = host.Listen(e2e::ListenKind::Voice, wPort, answer);
        ASSERT_GE(iListen, 0);
        DevSim::DeviceConfig cfg;
        cfg.wPort = wPort;
        cfg.kind = DevSim::Kind::Voice;
        cfg.sessionId = std::string("voice-peer-") + c.szName;
        cfg.qwFrameCount = 80;
        cfg.dwFrameSize = 160;
        cfg.fps = 100;
        cfg.dwCloseWaitMs = 5000;
        cfg.dwTimeLimitMs = 15000;
        cfg.iEncryptWay = c.iWay;
        cfg.serverPublicKey = pub;
        cfg.bKeepVoiceData = true;
        DevSim::Device device(cfg);
        ASSERT_TRUE(device.Start());
        ASSERT_TRUE(host.WaitSessions(1));
        // This is a copy whose counters stand still, good for the handle only; the wait below asks
        // the host afresh each time.
        e2e::HostSession s = host.Sessions()[0];
        /* wait for the host's first block: the key is agreed then */
        for (int i = 0; i < 500 && host.Sessions()[0].qwVoiceSent == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Exactly one block may have gone out by now, as the check of the report counts on it
        // being first.
        ASSERT_EQ(host.Sessions()[0].qwVoiceSent, 1u);
        for (int i = 0; i < iBlocks; ++i) {
            e2e::Bytes block = DevSim::GenerateFrame(77, (uint64_t)i, lens[i]);
            ZEPA_SMS_VOICE_DATA struVoice;
            memset(&struVoice, 0, sizeof(struVoice));
            struVoice.pData = block.data();
            struVoice.dwDataLen = (DWORD)block.size();
            ASSERT_EQ(ZEPA_SMS_SendVoiceData(s.iHandle, &struVoice), (LONG)block.size()) << ZEPA_SMS_GetLastError();
            dir.Write("plain_" + std::to_string(i), block);
        }
        // The stream is left to report before the sessions are stopped, and the device is joined
        // last, when its report is final.
        ASSERT_TRUE(host.WaitReports(1));
        host.StopAll();
        r = device.Join();
        EXPECT_TRUE(host.StopListen(iListen, e2e::ListenKind::Voice));
    }
    EXPECT_TRUE(ZEPA_SMS_Fini());
    ASSERT_EQ(r.voice.size(), (size_t)iBlocks + 1) << r.error;
    for (int i = 0; i < iBlocks; ++i) {
        // Entry 0 is the host's own block, so block i sent by hand is entry i + 1.
        const DevSim::VoiceBlock& v = r.voice[(size_t)i + 1];
        dir.Write("wire_" + std::to_string(i), v.wire);
        e2e::Bytes cipher;
        std::string strIv;
        OpensslArgs(c.iWay, v.wire, cipher, strIv);
        dir.Write("cipher_" + std::to_string(i), cipher);
        // ChaCha20 takes 32 bytes of the session key, SM4 the first 16.
        const std::string strKey = ssl_test::Hex(
            e2e::Bytes(r.sessionKey.begin(), r.sessionKey.begin() + (c.iWay == DevSim::kEncryptWayP256 ? 32 : 16)));
        // With -K and -iv openssl uses the raw key and expects no salt header. Both are stream
        // modes, so there is no padding and lengths stay equal.
        const std::string strCmd = std::string("openssl enc -d ") +
                                   (c.iWay == DevSim::kEncryptWayP256 ? "-chacha20" : "-sm4-ofb") + " -K " + strKey +
                                   " -iv " + strIv + " -in " + dir.Path("cipher_" + std::to_string(i)) + " -out " +
                                   dir.Path("open_" + std::to_string(i));
        ssl_test::RunShell(strCmd);
        EXPECT_EQ(dir.Read("open_" + std::to_string(i)), dir.Read("plain_" + std::to_string(i)))
            << "block " << i << ": " << strCmd;
    }
    // The script gets the whole session key and the directory with the plain and wire files.
    const std::string strPeer =
        ssl_test::RunShell(std::string("/usr/bin/python3 ") + ZEPA_SOURCE_DIR + "/tests/peers/zepa_voice_peer.py " +
                           std::to_string(c.iWay) + " " + ssl_test::Hex(r.sessionKey) + " " + dir.Path("") + " " +
                           std::to_string(iBlocks));
    EXPECT_EQ(strPeer, "OK " + std::to_string(iBlocks));
}

INSTANTIATE_TEST_SUITE_P(Ways, EncryptedVoicePeerTest,
                         ::testing::Values(VoiceWayCase{"ChaCha20", DevSim::kEncryptWayP256},
                                           VoiceWayCase{"Sm4Ofb", DevSim::kEncryptWaySm2}),
                         [](const ::testing::TestParamInfo<VoiceWayCase>& info) { return info.param.szName; });

} // namespace
