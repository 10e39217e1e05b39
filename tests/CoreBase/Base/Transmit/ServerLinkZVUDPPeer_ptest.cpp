// A python device written from the wire format alone (tests/peers/secure_peer.py) talks to a secure
// reliable-UDP server link (kind 9) over plain UDP and over the RUDP transport: hello, RSA key
// exchange, AES commands with its token; the owner sees each decrypted command as an event with the
// device's token and answers it through Interim_ServerLinkSendData, which the device decrypts and
// checks.
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "SecureLinkListen.h"
#include "SecureLinkWire.h"
#include "ServerLinkMgr.h"
#include "ServerLinkZVUDP.h"
#include "ZVUdpTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Runs a shell command to its end and returns stdout and stderr together, so a Python traceback
// lands in the failure message. The status is what pclose returns, a wait status and not a bare
// exit code; 0 is a normal exit with 0, and -1 also stands for a failed popen.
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
    while ((n = fread(buf, 1, sizeof(buf), pPipe)) > 0) {
        strOut.append(buf, n);
    }
    *piStatus = pclose(pPipe);
    return strOut;
}

// Reads four bytes in host order. memcpy is used because p may point at an odd address inside a
// byte vector. On a little-endian machine 30 00 00 00 reads as 0x30.
DWORD Host32(const BYTE* p)
{
    DWORD dw;
    memcpy(&dw, p, 4);
    return dw;
}

// Holds copies of the event's bytes, so the test thread can work on them after the callback has
// returned.
struct Command {
    int iSession;
    Bytes data;
    Bytes token;
};

/* Keeps the events that carry a command, and marks their peers alive. */
class Owner {
public:
    // Ignored events are answered 1 as well. The length check lets the test subtract
    // SECURE_CMD_INFO_LEN from a kept command's size without going below zero.
    static int OnEvent(void* pUser, INTER_R_LINK_DATA* p)
    {
        Owner* pThis = static_cast<Owner*>(pUser);
        if (p->dwMsgType != ENUM_R_LINK_STATUS_NEW || p->iAcceptHandle < 0 || p->pData == nullptr ||
            p->dwDataLen < SECURE_CMD_INFO_LEN) {
            return 1;
        }
        // The answer travels back to the link inside the event itself, so it has to be written
        // before the return.
        DWORD dwAlive = SECURE_RECV_STATUS_ALIVE;
        memcpy(p->byResultArea + SERVER_LINK_SECURE_STATUS_OFFSET, &dwAlive, sizeof(dwAlive));
        std::lock_guard<std::mutex> lock(pThis->m_mtx);
        pThis->m_vec.push_back(Command{p->iAcceptHandle, Bytes(p->pData, p->pData + p->dwDataLen),
                                       Bytes(p->byExtraArea, p->byExtraArea + 16)});
        return 1;
    }
    std::vector<Command> Commands()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vec;
    }

private:
    std::mutex m_mtx;
    std::vector<Command> m_vec;
};

// The parameter is the transport name handed to the python device; the link is created the same
// way for both.
class SecureLinkPeerServerLink : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

TEST_P(SecureLinkPeerServerLink, DeviceExchangesKeysAndCommandsThroughTheLink)
{
    Owner owner;
    INTER_SERVER_LINK_COND cond;
    // Zeroing leaves the port at 0, so the system chooses one. PortOf reads it back further down.
    memset(&cond, 0, sizeof(cond));
    cond.pLocalIP = const_cast<char*>("127.0.0.1");
    cond.byProType = ENUM_LINK_TYPE_ZVUDP;
    cond.fnServerDataCB = &Owner::OnEvent;
    cond.pUser = &owner;
    const int iLink = Interim_CreateServerLink(&cond);
    ASSERT_GE(iLink, 0);
    Marlo::CServerLinkZVUDP* pLink =
        dynamic_cast<Marlo::CServerLinkZVUDP*>(GetCoreGlobalCtrl()->GetServerLinkMgr()->GetMember(iLink));
    ASSERT_NE(nullptr, pLink);
    int iZVUDP = -1;
    Marlo::CSecureLinkListenMgr* pListen = GetCoreGlobalCtrl()->GetSecureLinkServerMgr();
    // The session is looked up under the member's read lock, and only its handle is copied out.
    // The lock is given back before the exchange starts, so it is not held while the device talks
    // to the link.
    ASSERT_TRUE(pListen->ReadLockMember(pLink->GetSecureHandle()));
    iZVUDP =
        dynamic_cast<Marlo::CSecureLinkListenSession*>(pListen->GetMember(pLink->GetSecureHandle()))->GetZVUDPHandle();
    pListen->ReadUnlockMember(pLink->GetSecureHandle());
    const WORD wPort = zvudp_test::PortOf(iZVUDP);
    ASSERT_NE(0, wPort);

    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char szDir[] = "/tmp/zepa-securelink.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szDir));
    std::atomic<bool> bDone{false};
    std::string strOut;
    int iStatus = 0;
    // RunCommand blocks until the device exits, while the device waits for answers that the loop
    // below sends. On one thread neither would get further.
    std::thread device([&] {
        strOut = RunCommand(std::string("/usr/bin/python3 ") + ZEPA_SOURCE_DIR + "/tests/peers/secure_peer.py " +
                                GetParam() + " " + std::to_string(wPort) + " " + szDir,
                            &iStatus);
        bDone = true;
    });
    // Each command is answered through the link: payload reversed, same command and sequence.
    size_t uSeen = 0;
    int iAnswered = 0;
    // uSeen outlives each pass and the owner only appends, so each command is answered once even
    // though every pass copies the whole list.
    while (!bDone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<Command> cmds = owner.Commands();
        for (; uSeen < cmds.size(); ++uSeen) {
            const Command& c = cmds[uSeen];
            // As read here, a command starts with four magic bytes, then the command number at
            // offset 4 and the body length at offset 8, both in host order. The token is twelve
            // bytes of text and a four-byte sequence.
            ASSERT_EQ(0, memcmp(c.data.data(), "QZBD", 4));
            ASSERT_EQ(0, memcmp(c.token.data(), "DEV-TOKEN-42", 12));
            // The sequence is big-endian in token bytes 12 to 15, unlike the header fields: 00 00
            // 00 02 gives 2.
            const DWORD dwSeq =
                ((DWORD)c.token[12] << 24) | ((DWORD)c.token[13] << 16) | ((DWORD)c.token[14] << 8) | c.token[15];
            EXPECT_EQ(Host32(c.data.data() + 8), c.data.size() - SECURE_CMD_INFO_LEN);
            // Walks backwards and stops before the header, so a body of "abc" is answered with
            // "cba".
            Bytes answer(c.data.rbegin(), c.data.rend() - SECURE_CMD_INFO_LEN);
            INTER_SERVER_SEND_DATA st;
            memset(&st, 0, sizeof(st));
            st.iAcceptHandle = c.iSession;
            st.dwValue = 2000;
            st.dwCommand = Host32(c.data.data() + 4);
            st.dwSequence = dwSeq;
            st.pData = answer.data();
            st.dwDataLen = (DWORD)answer.size();
            EXPECT_GT(Interim_ServerLinkSendData(iLink, &st), 52);
            ++iAnswered;
        }
    }
    device.join();
    EXPECT_EQ(0, iStatus) << strOut;
    // Three matches the steps answer 0 to answer 2; the early command and the one with bad padding
    // must not add to it.
    EXPECT_EQ(3, iAnswered) << strOut;
    for (const char* szStep : {"early command unanswered: ok", "hello: ok", "key: ok", "answer 0: ok", "answer 1: ok",
                               "answer 2: ok", "close: ok", "bad padding answer: 200"}) {
        EXPECT_NE(std::string::npos, strOut.find(szStep)) << szStep << "\n" << strOut;
    }
    for (const Command& c : owner.Commands()) {
        EXPECT_NE(0x30u, Host32(c.data.data() + 4)) << "no command before the key exchange reached the owner";
    }
    // The link's callback points at the local owner, so the link is destroyed before the test
    // returns.
    EXPECT_TRUE(Interim_DestroyServerLink(iLink));
    int iRm = 0;
    RunCommand(std::string("rm -rf ") + szDir, &iRm);
}

INSTANTIATE_TEST_SUITE_P(Transports, SecureLinkPeerServerLink, ::testing::Values("plain", "rudp"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

} // namespace
