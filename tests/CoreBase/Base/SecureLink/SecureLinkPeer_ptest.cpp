// A python device written from the wire format alone (tests/peers/secure_peer.py) runs the hello and
// the RSA key exchange over plain UDP and over the RUDP transport, sends AES commands with its token
// and checks the owner's answers; openssl parses the key of the hello reply and decrypts a captured
// answer payload.
#include "ComInterfaceCoreBase.h"
#include "LogCapture.h"
#include "SecureLinkTestUtil.h"
#include "SecureLinkWire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace secure_test;

namespace {

// Runs the command through the shell with stderr folded into the returned text, so a failed check
// can print what the program complained about. The status is the raw value from pclose, which is 0
// when the command exited with code 0, or -1 when the pipe could not be opened.
std::string RunCommand(const std::string& strCmd, int* piStatus)
{
    FILE* pPipe = popen((strCmd + " 2>&1").c_str(), "r");
    std::string strOut;
    if (pPipe == nullptr) {
        *piStatus = -1;
        return strOut;
    }
    char buf[512];
    size_t n;
    // Reads until end of file, so the call blocks for as long as the command keeps its output
    // open; that is why the device script needs a thread of its own.
    while ((n = fread(buf, 1, sizeof(buf), pPipe)) > 0) {
        strOut.append(buf, n); // binary output (decrypted bytes) included
    }
    *piStatus = pclose(pPipe);
    return strOut;
}

// A file that cannot be opened gives an empty string and no error.
std::string ReadFile(const std::string& strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Copies the bytes because the address may be unaligned for a DWORD, and keeps host byte order,
// unlike the sequence number behind the token, which is big-endian.
DWORD Host32(const BYTE* p)
{
    DWORD dw;
    memcpy(&dw, p, 4);
    return dw;
}

class SecureLinkPeer : public ::testing::TestWithParam<const char*> {};

TEST_P(SecureLinkPeer, DeviceExchangesKeysAndCommands)
{
    // Started before the listener so that the line written by its creation is captured, and
    // declared outside the inner block so that it outlives the listener.
    zepa_test::CoreLogCapture log(ENUM_LOG_LEVEL_DBG);
    ASSERT_TRUE(log.Started());
    {
        Listener listener;
        ASSERT_TRUE(listener.Ok());
        char szDir[] = "/tmp/zepa-secure.XXXXXX";
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        ASSERT_NE(nullptr, mkdtemp(szDir));
        const std::string strDir = szDir;
        std::atomic<bool> bDone{false};
        std::string strOut;
        int iStatus = 0;
        // The thread writes strOut and iStatus without a lock; they may be read only after join.
        // bDone merely ends the answering loop.
        std::thread device([&] {
            strOut = RunCommand(std::string("/usr/bin/python3 ") + ZEPA_SOURCE_DIR + "/tests/peers/secure_peer.py " +
                                    GetParam() + " " + std::to_string(listener.Port()) + " " + strDir,
                                &iStatus);
            bDone = true;
        });
        // The owner answers every command: payload reversed, same command and sequence.
        size_t uSeen = 0;
        int iAnswered = 0;
        while (!bDone) {
            // The wait is bounded so that bDone is looked at again when the device sends nothing
            // more. uSeen carries on across rounds, so no record is answered twice.
            listener.Own().WaitCount(uSeen + 1, 50);
            std::vector<OwnerRecord> recs = listener.Own().Records();
            for (; uSeen < recs.size(); ++uSeen) {
                const OwnerRecord& r = recs[uSeen];
                if (r.bNullData || r.iSecureHandle < 0 || r.data.size() < SECURE_CMD_INFO_LEN) {
                    continue;
                }
                ASSERT_EQ(0, memcmp(r.data.data(), "QZBD", 4));
                ASSERT_EQ(0, memcmp(r.token.data(), "DEV-TOKEN-42", 12));
                // The four bytes behind the 12-byte token hold the sequence number, highest byte
                // first: 0, 0, 0, 7 gives 7. The answer must carry the same number.
                const DWORD dwSeq =
                    ((DWORD)r.token[12] << 24) | ((DWORD)r.token[13] << 16) | ((DWORD)r.token[14] << 8) | r.token[15];
                // In the information block the command is at offset 4, the payload length at 8 and
                // the device's token at 21; the payload starts after SECURE_CMD_INFO_LEN bytes.
                EXPECT_EQ(Host32(r.data.data() + 8), r.data.size() - SECURE_CMD_INFO_LEN);
                EXPECT_EQ(0, memcmp(r.data.data() + 21, "DEV-TOKEN-42", 12));
                std::vector<BYTE> payload(r.data.begin() + SECURE_CMD_INFO_LEN, r.data.end());
                EXPECT_GT(Answer(listener.Handle(), r.iSecureHandle, Host32(r.data.data() + 4), dwSeq, payload), 52);
                ++iAnswered;
            }
        }
        device.join();
        EXPECT_EQ(0, iStatus) << strOut;
        EXPECT_EQ(3, iAnswered) << strOut;
        for (const char* szStep : {"early command unanswered: ok", "hello: ok", "key: ok", "answer 0: ok",
                                   "answer 1: ok", "answer 2: ok", "close: ok", "bad padding answer: 200"}) {
            EXPECT_NE(std::string::npos, strOut.find(szStep)) << szStep << "\n" << strOut;
        }
        // Every command's token matched the device's although each carried its own sequence number.
        EXPECT_TRUE(log.Matching("Check Token Failed").empty());
        EXPECT_EQ(1u, log.Matching("Interim_SecureCreate, iSecureHandle").size()) << "error lines are captured";
        // No secret reached the log.
        std::string strKeyHex = ReadFile(strDir + "/linkkey.hex");
        for (const std::string& strLine : log.Lines()) {
            EXPECT_EQ(std::string::npos, strLine.find("DEV-TOKEN")) << strLine;
            EXPECT_EQ(std::string::npos, strLine.find(strKeyHex)) << strLine;
        }
        // No command before the key exchange reached the owner.
        for (const OwnerRecord& r : listener.Own().Records()) {
            if (!r.bNullData && r.data.size() >= 4 + SECURE_CMD_INFO_LEN) {
                EXPECT_NE(0x30u, Host32(r.data.data() + 4));
            }
        }
        int iRsa = 0;
        std::string strRsa =
            RunCommand("openssl rsa -RSAPublicKey_in -inform DER -in " + strDir + "/pubkey.der -noout -text", &iRsa);
        EXPECT_EQ(0, iRsa) << strRsa;
        EXPECT_NE(std::string::npos, strRsa.find("1024 bit")) << strRsa;
        int iEnc = 0;
        std::string strKey = ReadFile(strDir + "/linkkey.hex");
        // With -nopad openssl leaves the padding in place, so one whole 16-byte block comes back.
        // RunCommand also merges stderr, so a warning from openssl would break the comparison with
        // answer.plain as well.
        std::string strPlain =
            RunCommand("openssl enc -d -aes-128-ecb -nopad -K " + strKey + " -in " + strDir + "/answer.bin", &iEnc);
        EXPECT_EQ(0, iEnc);
        EXPECT_EQ(ReadFile(strDir + "/answer.plain"), strPlain);
        EXPECT_EQ(16u, strPlain.size());
        RunCommand("rm -rf " + strDir, &iEnc);
    }
}

// The parameter doubles as the test name and as the transport argument of the script, so a new
// value must be valid in a gtest name, without dashes or spaces.
INSTANTIATE_TEST_SUITE_P(Transports, SecureLinkPeer, ::testing::Values("plain", "rudp"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

} // namespace
