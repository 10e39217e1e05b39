// Devices over TLS to listeners opened through the exports with the certificate files of the init
// configuration: openssl s_client verifies the chain, simulated devices and Python ssl devices (TLS
// 1.2 and 1.3) stream byte for byte and hear voice back, a plain TCP device and silent TLS clients are
// dropped without delaying anyone, a device that shakes hands but never identifies is timed out, one
// that asks for a payload-encryption way gets no callback (the link is the encryption there), and
// a second listener with other files serves its own.
#include "DevSimTls.h"
#include "EndToEndHost.h"
#include "PlainDevice.h"

#include "CoreSMSServer.h"
#include "CoreSMSSession.h"
#include "CoreSessionManager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawnp so that
// the child processes get the same environment as the test.
extern char** environ;

using namespace e2e;

namespace {

/* Runs argv with stdin from /dev/null and stdout and stderr into one text; the exit status (-1 when
 * it did not run or was killed). */
int RunPeer(std::vector<std::string> args, std::string* pOutput)
{
    // A writable array and not a pointer to a literal, because mkstemp puts the real name in place
    // of the X characters.
    char szOut[] = "/tmp/tls_e2e_out.XXXXXX";
    int fdOut = mkstemp(szOut);
    if (fdOut < 0) {
        return -1;
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
        // The argument list needs writable char pointers. They point into args, which was taken by
        // value and stays unchanged until the child has been started.
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With an empty stdin, openssl s_client meets the end of its input and quits once it is
    // connected, where it would otherwise wait for someone to type.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fdOut, 1);
    // Both streams use one open file and so one write position. Error text therefore lands in
    // order among the normal output and does not overwrite it.
    posix_spawn_file_actions_adddup2(&fa, fdOut, 2);
    pid_t pid = -1;
    int iStatus = -1;
    bool bRan = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (bRan) {
        // Waits with no time limit, so a command given to RunPeer has to end by itself.
        waitpid(pid, &iStatus, 0);
    }
    close(fdOut);
    // Read only after the child has ended, so the text is complete. The file is opened anew by
    // name, which starts at the beginning and not where the child stopped writing.
    std::ifstream in(szOut);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(szOut);
    if (pOutput != nullptr) {
        *pOutput = ss.str();
    }
    // An exit status counts only if the child was started and ended normally; a signal gives -1.
    // Callers that compare with 0 therefore see every kind of failure.
    return bRan && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

/* A CA and a server certificate for 127.0.0.1 and localhost (P-256) in strDir. */
struct TlsFiles {
    std::string strCA, strCert, strKey;
};

// Makes a self-signed CA, then a server key with a signing request, then the certificate signed by
// that CA. The first step that fails ends the chain. File names begin with strName, as in
// other-ca.pem, so several sets can share one directory.
bool MakeCA(const std::string& strDir, const std::string& strName, TlsFiles& files)
{
    files.strCA = strDir + "/" + strName + "-ca.pem";
    files.strCert = strDir + "/" + strName + "-server.pem";
    files.strKey = strDir + "/" + strName + "-server.key";
    std::string strCAKey = strDir + "/" + strName + "-ca.key";
    std::string strCsr = strDir + "/" + strName + ".csr";
    std::string strExt = strDir + "/" + strName + ".ext";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before openssl reads it. The names go in at signing because openssl x509 does not take them
    // over from the request by default.
    std::ofstream(strExt) << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
    // The keys are written without a passphrase (-nodes), since stdin is /dev/null and nobody
    // could answer a prompt.
    return RunPeer({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", strCAKey, "-out", files.strCA, "-days", "2", "-subj", "/CN=" + strName + " test CA"},
                   nullptr) == 0 &&
           RunPeer({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    files.strKey, "-out", strCsr, "-subj", "/CN=localhost"},
                   nullptr) == 0 &&
           RunPeer({"openssl", "x509", "-req", "-in", strCsr, "-CA", files.strCA, "-CAkey", strCAKey, "-CAcreateserial",
                    "-out", files.strCert, "-days", "2", "-extfile", strExt},
                   nullptr) == 0;
}

bool SetPath(DWORD dwType, const std::string& strPath)
{
    char szField[260] = {0};
    // The path is passed in a zero-filled field of 260 bytes, and snprintf cuts anything beyond
    // 259 characters. A path such as /tmp/tls_e2e.XXXXXX/second-server.pem takes 37.
    snprintf(szField, sizeof(szField), "%s", strPath.c_str());
    return ZEPA_SMS_SetSDKInitCfg(dwType, szField) != FALSE;
}

bool ConfigureFiles(const TlsFiles& files)
{
    // Takes effect for listeners opened afterwards. The last test relies on a listener that is
    // already open keeping its earlier files.
    return SetPath(CORE_SMS_INIT_CFG_CERTIFICATE_PATH, files.strCert) &&
           SetPath(CORE_SMS_INIT_CFG_PRIVATE_KEY_PATH, files.strKey) &&
           SetPath(CORE_SMS_INIT_CFG_CA_CERTIFICATE_PATH, files.strCA);
}

/* openssl s_client against the port with the CA: its exit status and output. */
int SClient(WORD wPort, const std::string& strCA, std::string* pOutput)
{
    // By default s_client goes on after a failed chain check; -verify_return_error turns that into
    // a failed handshake and so into an exit status other than 0. The connection goes to the
    // address, while the certificate is checked for the name localhost.
    return RunPeer({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(wPort), "-CAfile", strCA,
                    "-verify_return_error", "-servername", "localhost", "-verify_hostname", "localhost", "-brief"},
                   pOutput);
}

// Finds a value by text search and not with a JSON parser. It needs the key in quotes, a colon and
// exactly one space, and it stops at the next comma or closing brace, so it suits flat output with
// simple values. {"closed": true} gives true for closed, and a key that is not there gives an
// empty string.
std::string JsonField(const std::string& strJson, const std::string& strKey)
{
    std::string strNeedle = "\"" + strKey + "\": ";
    size_t uPos = strJson.find(strNeedle);
    if (uPos == std::string::npos) {
        return std::string();
    }
    uPos += strNeedle.size();
    size_t uEnd = strJson.find_first_of(",}", uPos);
    // If no comma or brace follows, uEnd is npos and the length becomes huge; substr then simply
    // stops at the end of the text.
    std::string strValue = strJson.substr(uPos, uEnd - uPos);
    // Only strings lose their quotes. Numbers and booleans come back as they were printed, so
    // callers compare them with text such as "6" or "true".
    if (strValue.size() >= 2 && strValue.front() == '"') {
        strValue = strValue.substr(1, strValue.size() - 2);
    }
    return strValue;
}

// Gives each test its own directory with a CA and a server certificate, a library set up to use
// them, and devices that trust that CA. TearDown undoes this in reverse, with the directory last,
// when no listener can need its files any more.
class TlsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/tls_e2e.XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        m_strDir = szDir;
        ASSERT_TRUE(MakeCA(m_strDir, "one", m_files));
        m_dwOldTimeout = NETTirel::CCoreSMSSession::GetTimeoutLimit();
        m_dwOldFirst = NETTirel::CCoreSMSSession::GetFirstPacketTimeout();
        m_dwOldCycle = NETTirel::CCoreSessionManager::GetTimerCycle();
        // A shorter timer cycle lets time-outs be noticed soon after they fall due.
        NETTirel::CCoreSessionManager::SetTimerCycle(250);
        ASSERT_TRUE(ZEPA_SMS_Init());
        // The paths are set after the library has started and before a test opens its first
        // listener, because a listener serves the files that were configured when it was opened.
        ASSERT_TRUE(ConfigureFiles(m_files));
    }
    void TearDown() override
    {
        m_host.StopAll();
        for (auto& l : m_listens) {
            EXPECT_TRUE(m_host.StopListen(l.first, l.second));
        }
        EXPECT_TRUE(ZEPA_SMS_Fini());
        NETTirel::CCoreSMSSession::SetTimeoutLimit(m_dwOldTimeout);
        NETTirel::CCoreSMSSession::SetFirstPacketTimeout(m_dwOldFirst);
        NETTirel::CCoreSessionManager::SetTimerCycle(m_dwOldCycle);
        RunPeer({"rm", "-rf", m_strDir}, nullptr);
    }
    // The answer is taken by value because the link setting is written into it here. TLS is the
    // default, and a test passes 0 to get a plain TCP listener beside it.
    WORD Listen(ListenKind kind, ListenAnswer answer = ListenAnswer(), BYTE byLinkEncrypt = 1)
    {
        answer.byLinkEncrypt = byLinkEncrypt;
        WORD wPort = FreePort();
        LONG iHandle = m_host.Listen(kind, wPort, answer);
        EXPECT_GE(iHandle, 0) << "error " << ZEPA_SMS_GetLastError();
        m_listens.emplace_back(iHandle, kind);
        return wPort;
    }
    // Builds a device that checks the listener's certificate against the test's own CA and the
    // name localhost. The tests pass 12 or 13 to ask for TLS 1.2 or 1.3. The transport is made
    // here, so a bad CA file is reported before the device starts.
    DevSim::DeviceConfig TlsDevice(WORD wPort, DevSim::Kind kind, const std::string& strId, int iVersion)
    {
        DevSim::DeviceConfig c;
        c.wPort = wPort;
        c.kind = kind;
        c.sessionId = strId;
        c.qwFrameCount = 40;
        c.dwFrameSize = 5000;
        c.dwCloseWaitMs = 5000;
        c.dwTimeLimitMs = 20000;
        c.tls.bEnabled = true;
        c.tls.caFile = m_files.strCA;
        c.tls.serverName = "localhost";
        c.tls.iVersion = iVersion;
        std::string strError;
        c.transport = DevSim::MakeTlsTransport(c.tls, strError);
        EXPECT_TRUE(c.transport) << strError;
        return c;
    }

    std::string m_strDir;
    TlsFiles m_files;
    CHost m_host{LinkedApi()};
    std::vector<std::pair<LONG, ListenKind>> m_listens;
    DWORD m_dwOldTimeout = 0;
    DWORD m_dwOldFirst = 0;
    DWORD m_dwOldCycle = 0;
};

TEST_F(TlsEndToEnd, EveryListenExportServesAVerifiableChain)
{
    TlsFiles other;
    // This CA is built in the same way but never configured for the listeners. It proves that a
    // successful check above depends on the right CA.
    ASSERT_TRUE(MakeCA(m_strDir, "other", other));
    const ListenKind aKinds[] = {ListenKind::General, ListenKind::Live, ListenKind::Record, ListenKind::Voice};
    for (ListenKind kind : aKinds) {
        SCOPED_TRACE((int)kind);
        WORD wPort = Listen(kind);
        std::string strOut;
        EXPECT_EQ(SClient(wPort, m_files.strCA, &strOut), 0) << strOut;
        EXPECT_NE(strOut.find("Verification: OK"), std::string::npos) << strOut;
        // the check can fail: a CA that did not sign the server's certificate is refused
        EXPECT_NE(SClient(wPort, other.strCA, &strOut), 0) << strOut;
    }
}

// Sends live, record and voice through one general listener at the same time, with TLS 1.3 for
// live and voice and 1.2 for record.
TEST_F(TlsEndToEnd, SimulatedDevicesStreamByteForByteAndHearTheirVoiceBack)
{
    ListenAnswer answer;
    answer.iVoiceBlocks = 6;
    WORD wPort = Listen(ListenKind::General, answer);
    DevSim::DeviceConfig live = TlsDevice(wPort, DevSim::Kind::Live, "live-tls", 13);
    live.byChannel = 0x21; // the link's own encryption
    DevSim::DeviceConfig record = TlsDevice(wPort, DevSim::Kind::Record, "record-tls", 12);
    record.payload = DevSim::Payload::Raw;
    DevSim::DeviceConfig voice = TlsDevice(wPort, DevSim::Kind::Voice, "voice-tls", 13);
    voice.dwFrameSize = 160;
    // The 40 frames from TlsDevice at 100 a second keep the device talking for about 400 ms, time
    // for the six voice blocks to come back.
    voice.fps = 100;
    DevSim::Device dLive(live), dRecord(record), dVoice(voice);
    ASSERT_TRUE(dLive.Start() && dRecord.Start() && dVoice.Start());
    ASSERT_TRUE(m_host.WaitReports(3, 20000));
    m_host.StopAll();
    DevSim::Report rLive = dLive.Join(), rRecord = dRecord.Join(), rVoice = dVoice.Join();
    for (const DevSim::Report* r : {&rLive, &rRecord, &rVoice}) {
        EXPECT_TRUE(r->bCompleted) << r->sessionId << ": " << r->error;
    }

    HostSession s;
    ASSERT_TRUE(m_host.Find("live-tls", s));
    EXPECT_EQ(s.byEncryptWay, ENUM_ZEPA_SMS_ENCRYPT_WAY_TLS);
    EXPECT_EQ(s.headDigest.Value(), rLive.qwHeadDigest);
    EXPECT_EQ(s.dataDigest.Value(), rLive.qwPayloadDigest);
    EXPECT_EQ(s.qwRtpFrames, rLive.qwFrames);
    ASSERT_TRUE(m_host.Find("record-tls", s));
    // The reported way follows what the device put in its header and not the link. This device
    // asked for nothing, so it shows NONE although it came over TLS, while the live device with
    // 0x21 shows TLS.
    EXPECT_EQ(s.byEncryptWay, ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE);
    EXPECT_EQ(s.qwDataBytes, rRecord.qwPayloadBytes);
    EXPECT_EQ(s.dataDigest.Value(), rRecord.qwPayloadDigest);
    ASSERT_TRUE(m_host.Find("voice-tls", s));
    EXPECT_EQ(s.dataDigest.Value(), rVoice.qwPayloadDigest);
    EXPECT_EQ(s.qwVoiceSent, 6u);
    EXPECT_EQ(rVoice.qwVoiceBlocks, 6u);
    EXPECT_EQ(rVoice.qwVoiceDigest, s.voiceDigest.Value());
}

struct PythonCase {
    const char* szName;
    // Given to the script as it stands and also expected back behind "TLSv", so 1.2 must come back
    // as TLSv1.2.
    const char* szVersion;
    const char* szKind;
};

class TlsPythonDevice : public TlsEndToEnd, public ::testing::WithParamInterface<PythonCase> {};

TEST_P(TlsPythonDevice, AFirstPacketOverTlsReachesTheNewLinkAndItsStreamTheHost)
{
    const PythonCase& c = GetParam();
    ListenAnswer answer;
    answer.iVoiceBlocks = 6;
    WORD wPort = Listen(ListenKind::General, answer);
    std::string strId = std::string(c.szKind) + "-py-" + c.szVersion;
    std::string strOut;
    // The script has ended when RunPeer returns, so its printed digests are final before they are
    // compared with what the host received.
    ASSERT_EQ(RunPeer({"/usr/bin/python3", ZEPA_SOURCE_DIR "/tests/peers/tls_zepa_device.py", "--port",
                       std::to_string(wPort), "--ca", m_files.strCA, "--version", c.szVersion, "--session-id", strId,
                       "--kind", c.szKind, "--flag", "0x21", "--read-seconds", "3"},
                      &strOut),
              0)
        << strOut;
    // Makes sure the link really used the version that was asked for, since a 1.2 case that ran
    // over 1.3 would otherwise pass unnoticed.
    EXPECT_EQ(JsonField(strOut, "version"), std::string("TLSv") + c.szVersion) << strOut;
    ASSERT_TRUE(m_host.WaitReports(1, 10000));
    HostSession s;
    ASSERT_TRUE(m_host.Find(strId, s));
    EXPECT_EQ(s.byEncryptWay, ENUM_ZEPA_SMS_ENCRYPT_WAY_TLS);
    EXPECT_EQ(s.strIP, "127.0.0.1");
    char szDigest[17] = {0};
    // Sixteen hex digits with leading zeros, plus the terminator, fill the 17 bytes. The
    // comparison is between texts, so a digest of 0xab must read 00000000000000ab on both sides.
    snprintf(szDigest, sizeof(szDigest), "%016llx", (unsigned long long)s.dataDigest.Value());
    EXPECT_EQ(JsonField(strOut, "sent_digest"), szDigest) << strOut;
    EXPECT_EQ(JsonField(strOut, "sent_bytes"), std::to_string(s.qwDataBytes)) << strOut;
    // Only a voice device gets blocks from the host. The buffer is used again here, after the
    // comparison of the sent digest is done with it.
    if (std::string(c.szKind) == "voice") {
        snprintf(szDigest, sizeof(szDigest), "%016llx", (unsigned long long)s.voiceDigest.Value());
        EXPECT_EQ(JsonField(strOut, "voice_blocks"), "6") << strOut;
        EXPECT_EQ(JsonField(strOut, "voice_digest"), szDigest) << strOut;
    }
}

const PythonCase kPythonCases[] = {
    {"Record12", "1.2", "record"},
    {"Record13", "1.3", "record"},
    {"Voice12", "1.2", "voice"},
    {"Voice13", "1.3", "voice"},
};
INSTANTIATE_TEST_SUITE_P(Versions, TlsPythonDevice, ::testing::ValuesIn(kPythonCases),
                         [](const ::testing::TestParamInfo<PythonCase>& i) { return std::string(i.param.szName); });

// The device's first packet is a valid session ID but not a TLS handshake, so the listener must
// drop the link before the application hears of it.
TEST_F(TlsEndToEnd, APlainTcpDeviceGetsNoCallbackAndIsClosed)
{
    WORD wPort = Listen(ListenKind::General);
    CPlainDevice device(wPort);
    ASSERT_TRUE(device.Connected());
    DevSim::Bytes first = DevSim::BuildSessionIdPacket("plain-on-tls");
    ASSERT_TRUE(device.Send(first));
    // Longer than the handshake time-out of 5 s, so the close is seen in time even if it comes
    // only from that time-out.
    EXPECT_GE(device.WaitClosed(8000), 0);
    EXPECT_EQ(m_host.NewLinkCalls(), 0);
}

TEST_F(TlsEndToEnd, SilentTlsClientsDelayNobodyAndAreDroppedAfterTheHandshakeTimeOut)
{
    WORD wTls = Listen(ListenKind::Live);
    WORD wPlain = Listen(ListenKind::Live, ListenAnswer(), 0);
    std::vector<std::unique_ptr<CPlainDevice>> silent;
    for (int i = 0; i < 10; ++i) {
        silent.emplace_back(new CPlainDevice(wTls));
        ASSERT_TRUE(silent.back()->Connected());
    }
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    // Ends the test at once if there is no manager, because the lambdas below use the pointer.
    ASSERT_NE(pManager, nullptr);
    // every silent client holds a session that waits for its handshake
    ASSERT_TRUE(zepa_test::WaitUntil([&] { return pManager->GetPreSessionCount() >= 10; }, 5000));
    // The clock starts once all ten silent clients are in place, so the time measured is that of
    // devices served beside them.
    auto tStart = std::chrono::steady_clock::now();

    DevSim::DeviceConfig tls = TlsDevice(wTls, DevSim::Kind::Live, "live-beside-silent", 0);
    DevSim::DeviceConfig plain = tls;
    plain.wPort = wPlain;
    plain.sessionId = "live-plain-beside-silent";
    // The plain device starts as a copy of the TLS one, so both the options and the ready-made
    // transport have to be cleared for it to speak plain TCP.
    plain.tls = DevSim::TlsOptions();
    plain.transport = nullptr;
    DevSim::Device dTls(tls), dPlain(plain);
    ASSERT_TRUE(dTls.Start() && dPlain.Start());
    // The wait is much longer than the 4 s allowed below, so slow service fails with the measured
    // time and not just with a missing report.
    ASSERT_TRUE(m_host.WaitReports(2, 20000));
    double dServedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tStart).count();
    // the handshake time-out is 5 s: served well before it, the devices did not wait for the silent ones
    EXPECT_LT(dServedMs, 4000.0);
    m_host.StopAll();
    EXPECT_TRUE(dTls.Join().bCompleted);
    EXPECT_TRUE(dPlain.Join().bCompleted);
    for (auto& p : silent) {
        // The silent clients were left alone until now. Each must be closed by the server, and 15
        // s leaves ample room beyond the handshake time-out.
        EXPECT_GE(p->WaitClosed(15000), 0);
    }
    EXPECT_TRUE(zepa_test::WaitUntil([&] { return pManager->GetPreSessionCount() == 0; }, 5000));
    // Only the TLS and the plain device reached the application; none of the ten silent clients
    // did.
    EXPECT_EQ(m_host.NewLinkCalls(), 2);
}

TEST_F(TlsEndToEnd, ADeviceThatShakesHandsButNeverIdentifiesIsTimedOut)
{
    // Shortened far below the 20 seconds for which the script goes on reading, so the close that
    // it reports comes from the server's limit and not from its own.
    NETTirel::CCoreSMSSession::SetFirstPacketTimeout(1000);
    WORD wPort = Listen(ListenKind::General);
    std::string strOut;
    ASSERT_EQ(
        RunPeer({"/usr/bin/python3", ZEPA_SOURCE_DIR "/tests/peers/tls_zepa_device.py", "--port", std::to_string(wPort),
                 "--ca", m_files.strCA, "--version", "1.3", "--session-id", "idle", "--idle", "--read-seconds", "20"},
                &strOut),
        0)
        << strOut;
    EXPECT_EQ(JsonField(strOut, "closed"), "true") << strOut;
    EXPECT_EQ(m_host.NewLinkCalls(), 0);
}

TEST_F(TlsEndToEnd, ADeviceAskingForAnEncryptedWayOnATlsListenerGetsNoCallback)
{
    // The link is the encryption on a TLS listener: a header naming way 0 or 3 names no way there.
    for (int iWay : {DevSim::kEncryptWayP256, DevSim::kEncryptWaySm2}) {
        SCOPED_TRACE(iWay);
        // Each way gets a fresh key pair of its own type, with the private half on the listener
        // and the public half in the device. Both sides are thus fully equipped, and a missing key
        // cannot be the reason for the refusal.
        Bytes priv, pub;
        ASSERT_TRUE(DevSim::GenerateServerKey(iWay, priv, pub));
        ListenAnswer answer;
        answer.privateKey = priv;
        WORD wPort = Listen(ListenKind::Live, answer);
        DevSim::DeviceConfig c = TlsDevice(wPort, DevSim::Kind::Live, "live-way-on-tls", 13);
        c.iEncryptWay = iWay;
        c.serverPublicKey = pub;
        // Limits how long Join can take, since a refused device may have nothing more to wait for.
        // Its report is not looked at, because the test judges only the server's side.
        c.dwTimeLimitMs = 8000;
        DevSim::Device device(c);
        ASSERT_TRUE(device.Start());
        device.Join();
        // the refused session is gone (not waiting for anything), and no application heard of it
        NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
        ASSERT_NE(pManager, nullptr);
        EXPECT_TRUE(zepa_test::WaitUntil([&] { return pManager->GetPreSessionCount() == 0; }, 10000));
        // The host counts over both passes of the loop, so this also shows that the first way
        // caused no late call.
        EXPECT_EQ(m_host.NewLinkCalls(), 0);
        EXPECT_TRUE(m_host.Sessions().empty());
    }
}

// Opens one listener, changes the configured files and opens another. Each is then checked against
// both CAs, so a mix-up in either direction would show.
TEST_F(TlsEndToEnd, ASecondListenerWithOtherFilesServesItsOwn)
{
    WORD wFirst = Listen(ListenKind::General);
    TlsFiles second;
    ASSERT_TRUE(MakeCA(m_strDir, "second", second));
    ASSERT_TRUE(ConfigureFiles(second));
    WORD wPort = FreePort();
    ListenAnswer answer;
    answer.byLinkEncrypt = 1;
    // Called on the host directly because a refusal is allowed here, while the fixture's Listen
    // would count it as a failure.
    LONG iSecond = m_host.Listen(ListenKind::General, wPort, answer);
    if (iSecond < 0) {
        // refused with an error is the other allowed outcome
        EXPECT_NE(ZEPA_SMS_GetLastError(), 0u);
    } else {
        // Only a valid handle is recorded, so TearDown does not try to close a listener that never
        // opened.
        m_listens.emplace_back(iSecond, ListenKind::General);
        std::string strOut;
        EXPECT_EQ(SClient(wPort, second.strCA, &strOut), 0) << strOut;
        EXPECT_NE(SClient(wPort, m_files.strCA, &strOut), 0) << strOut;
    }
    // the first keeps the files it started with
    std::string strOut;
    EXPECT_EQ(SClient(wFirst, m_files.strCA, &strOut), 0) << strOut;
    EXPECT_NE(SClient(wFirst, second.strCA, &strOut), 0) << strOut;
}

} // namespace
