// The listen-server framework: the address comparison, the address-in-use check, the status words and
// the base start and stop, over small listen servers of the test.
#include "LogCapture.h"

#include <gtest/gtest.h>

#include "BaseServer.h"
#include "BaseServerManager.h"

#include <cstring>

namespace {

using zepa_test::AssertCounter;
using zepa_test::CoreLogCapture;

INTER_SMS_SERVER_ADDR Addr(const char* szIP, WORD wPort, DWORD dwLinkType)
{
    // Clearing first and copying one byte less than the field keeps the text terminated even if it
    // is cut.
    INTER_SMS_SERVER_ADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    strncpy(struAddr.szIP, szIP, sizeof(struAddr.szIP) - 1);
    struAddr.wPort = wPort;
    struAddr.dwLinkType = dwLinkType;
    return struAddr;
}

// Declared early because the server holds a pointer to its manager while the manager creates
// servers. For the same reason, the two members that call the manager are defined after both
// classes.
class CTestManager;

/* A listen server whose server link is a flag; its status word lives in its manager. */
class CTestServer : public NETTirel::CBaseServer {
public:
    CTestServer(CTestManager* pManager, BOOL bStartOk) : m_pManager(pManager), m_bStartOk(bStartOk) {}
    /* Placed without starting: the tests run the base start themselves. */
    BOOL Start(UINT64) override { return TRUE; }
    // Called back by the base start. It notes the status word as it is at that moment, which lets
    // a test see the order of steps inside CBaseServer::Start, and then answers as the test has
    // set.
    BOOL StartServer() override
    {
        m_dwStatusAtStart = Status();
        return m_bStartOk;
    }
    // Notes the word in the same way and always answers FALSE, so the tests also cover how the
    // base stop treats a link that fails to stop.
    BOOL StopServer() override
    {
        m_dwStatusAtStop = Status();
        return FALSE;
    }
    int RecvDataCallback(INTER_R_LINK_DATA*) override { return 0; }
    BOOL SetServerStatus(DWORD dwStatus) override;
    DWORD Status();

    CTestManager* m_pManager;
    BOOL m_bStartOk;
    // 99 means not called yet, as Status() can give only 0 or 1.
    DWORD m_dwStatusAtStart = 99;
    DWORD m_dwStatusAtStop = 99;
};

/* The start argument of AllocIndex2 is the address the server announces once started. */
class CTestManager : public NETTirel::CBaseServerManager {
public:
    explicit CTestManager(DWORD dwTotalNum) : CBaseServerManager(dwTotalNum) {}
    // Destroys the members here, while the CTestManager they point to is still whole.
    ~CTestManager() override { DestroyAll(); }
    Marlo::CMemberBase* NewMemoryObject(UINT64 qwCondition) override
    {
        return new (-1) CTestServer(this, qwCondition == 0 ? TRUE : FALSE);
    }
    // The flag travels as 0 or 1, where 0 means that starting succeeds, matching the test in
    // NewMemoryObject. The address is stored afterwards under the member lock. A failed allocation
    // returns its negative handle and stores nothing.
    int Open(const INTER_SMS_SERVER_ADDR& struAddr, BOOL bStartOk = TRUE)
    {
        int iHandle = AllocIndex2(bStartOk ? 0 : 1, 0);
        if (iHandle >= 0 && LockMember(iHandle)) {
            static_cast<CTestServer*>(GetMember(iHandle))->SetAddress(&struAddr);
            UnlockMember(iHandle);
        }
        return iHandle;
    }
};

BOOL CTestServer::SetServerStatus(DWORD dwStatus)
{
    return m_pManager->SetServerStatus(GetIndex(), dwStatus);
}

DWORD CTestServer::Status()
{
    // Only a running server gives 1; stopping and stopped both read as 0 and cannot be told apart
    // here.
    return m_pManager->IsServerRunning(GetIndex()) ? 1 : 0;
}

TEST(BaseServerAddress, TextsPortsAndLinkKindsDecideASameAddress)
{
    struct Case {
        INTER_SMS_SERVER_ADDR struA;
        INTER_SMS_SERVER_ADDR struB;
        BOOL bSame;
    };
    const Case aCases[] = {
        {Addr("0.0.0.0", 7000, 0), Addr("0.0.0.0", 7000, 22), FALSE}, // TCP and KDW coexist
        {Addr("0.0.0.0", 7000, 0), Addr("0.0.0.0", 7000, 0), TRUE},   // TCP and TLS are both 0
        {Addr("0.0.0.0", 7000, 0), Addr("192.168.1.10", 7000, 0), TRUE},
        {Addr("192.168.1.10", 7000, 0), Addr("0.0.0.0", 7000, 0), TRUE},
        {Addr("192.168.1.10", 7000, 22), Addr("0.0.0.0", 7000, 22), TRUE},
        {Addr("127.0.0.1", 7000, 0), Addr("127.000.000.001", 7000, 0), FALSE}, // texts are not parsed
        {Addr("127.0.0.1", 7000, 0), Addr("127.0.0.1", 7001, 0), FALSE},
        {Addr("127.0.0.1", 7000, 0), Addr("127.0.0.2", 7000, 0), FALSE},
        {Addr("Host", 7000, 0), Addr("host", 7000, 0), FALSE}, // case counts
    };
    CoreLogCapture log;
    CTestManager manager(4);
    for (const Case& c : aCases) {
        SCOPED_TRACE(testing::Message() << c.struA.szIP << ":" << c.struA.wPort << "/" << c.struA.dwLinkType
                                        << " against " << c.struB.szIP << ":" << c.struB.wPort << "/"
                                        << c.struB.dwLinkType);
        int iHandle = manager.Open(c.struA);
        ASSERT_GE(iHandle, 0);
        ASSERT_TRUE(manager.LockMember(iHandle));
        // The member's own comparison and the manager's search over its table must agree for each
        // row.
        EXPECT_EQ(static_cast<NETTirel::CBaseServer*>(manager.GetMember(iHandle))->IsSameAddress(&c.struB), c.bSame);
        manager.UnlockMember(iHandle);
        EXPECT_EQ(manager.IsAddressUsed(&c.struB), c.bSame);
        if (c.bSame) {
            // The error is set when the address is taken, so a caller can pass the refusal on.
            EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
        }
        // The table must be empty before the next row, or a server left over from this one could
        // match its address.
        EXPECT_TRUE(manager.Destroy(iHandle));
    }
    EXPECT_FALSE(manager.IsAddressUsed(&aCases[0].struA)) << "an empty table uses no address";
}

TEST(BaseServerManager, StatusWordsFollowStartStopAndDestroy)
{
    CoreLogCapture log;
    CTestManager manager(3);
    ASSERT_TRUE(manager.CheckResource());
    EXPECT_EQ(manager.ForEachServer(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(manager.IsServerRunning(i)) << "never started";
    }
    int iHandle = manager.Open(Addr("127.0.0.1", 7000, 0));
    ASSERT_GE(iHandle, 0);
    // The qualified calls below skip the overrides of CTestServer, whose Start does nothing but
    // return TRUE. The base code still reaches StartServer, StopServer and SetServerStatus through
    // the virtual table, so the notes taken there show its order of work.
    CTestServer* pServer = static_cast<CTestServer*>(manager.GetMember(iHandle));
    // the base start runs the server link with the word already running
    ASSERT_TRUE(pServer->CBaseServer::Start(0));
    // 1 was seen from inside StartServer, so the base sets the word before it opens the link, not
    // after.
    EXPECT_EQ(pServer->m_dwStatusAtStart, 1u);
    EXPECT_TRUE(manager.IsServerRunning(iHandle));
    EXPECT_NE(pServer->GetGeneration(), 0u);
    EXPECT_EQ(log.Matching("]CBaseServer::Start, SUCC").size(), 1u);
    // the base stop: stopping while the link goes, whatever StopServer answers
    EXPECT_TRUE(pServer->CBaseServer::Stop());
    // The word had already left running when StopServer was called. Its FALSE is only logged: the
    // stop itself still answers TRUE.
    EXPECT_EQ(pServer->m_dwStatusAtStop, 0u);
    EXPECT_FALSE(manager.IsServerRunning(iHandle));
    EXPECT_EQ(log.Matching("]CBaseServer::Stop, StopServer Failed").size(), 1u);

    struct Case {
        DWORD dwStatus;
        BOOL bRunning;
    };
    // 1 is the only value that counts as running; 2 and 0 do not.
    for (const Case& c : {Case{1, TRUE}, Case{2, FALSE}, Case{0, FALSE}}) {
        EXPECT_TRUE(manager.SetServerStatus(iHandle, c.dwStatus));
        EXPECT_EQ(manager.IsServerRunning(iHandle), c.bRunning) << c.dwStatus;
    }
    // Set to running again so that the checks below can tell an untouched word from a cleared one,
    // both for the bad handles and for the destroy.
    EXPECT_TRUE(manager.SetServerStatus(iHandle, 1));
    {
        // With 3 places the valid handles are 0 to 2, so -1 and 3 lie just outside. Each of the
        // four calls must be refused with exactly one assertion.
        AssertCounter asserts;
        EXPECT_FALSE(manager.Destroy(-1));
        EXPECT_FALSE(manager.Destroy(3));
        EXPECT_FALSE(manager.SetServerStatus(3, 1));
        EXPECT_FALSE(manager.IsServerRunning(-1));
        EXPECT_EQ(asserts.Hits(), 4);
    }
    EXPECT_TRUE(manager.IsServerRunning(iHandle)) << "bad handles change no word";
    EXPECT_EQ(log.Matching("CBaseServerManager::Destroy, Invalid iHandle[3]").size(), 1u);
    EXPECT_TRUE(manager.Destroy(iHandle));
    // The word was still running when the member was destroyed, so it is the destroy that clears
    // it; otherwise the place would look busy without a server.
    EXPECT_FALSE(manager.IsServerRunning(iHandle));
}

TEST(BaseServerManager, AFailedBaseStartLeavesTheWordStoppedWith17)
{
    CoreLogCapture log;
    CTestManager manager(2);
    int iHandle = manager.Open(Addr("127.0.0.1", 7000, 0));
    ASSERT_GE(iHandle, 0);
    CTestServer* pServer = static_cast<CTestServer*>(manager.GetMember(iHandle));
    pServer->m_bStartOk = FALSE;
    EXPECT_FALSE(pServer->CBaseServer::Start(0));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
    // The word was running during the attempt and is not afterwards, so a failed start has to take
    // it back. The generation stays 0, the mark of a member that has not started.
    EXPECT_EQ(pServer->m_dwStatusAtStart, 1u);
    EXPECT_FALSE(manager.IsServerRunning(iHandle));
    EXPECT_EQ(pServer->GetGeneration(), 0u);
    EXPECT_EQ(log.Matching("]CBaseServer::Start, StartServer Failed").size(), 1u);
    {
        // only the listen servers know their manager
        AssertCounter asserts;
        // The base version has no manager to pass the word to, so it asserts and answers FALSE; a
        // server class must override it, as CTestServer does.
        EXPECT_FALSE(pServer->CBaseServer::SetServerStatus(1));
        EXPECT_EQ(asserts.Hits(), 1);
    }
}

TEST(BaseServerGeneration, EveryStartedMemberTakesALaterGeneration)
{
    // The counter is shared by the whole process, so only the order of the two values is checked
    // and not their size.
    DWORD dwFirst = SMS_NextGeneration();
    DWORD dwSecond = SMS_NextGeneration();
    EXPECT_GT(dwSecond, dwFirst);
    EXPECT_EQ(SMS_CurrentGeneration(), dwSecond);
    // The first argument is the member's generation and the second the limit. A member is within
    // it when its generation is not 0 and not later than the limit, the limit itself included.
    EXPECT_TRUE(SMS_IsGenerationWithin(dwFirst, dwSecond));
    EXPECT_TRUE(SMS_IsGenerationWithin(dwSecond, dwSecond));
    EXPECT_FALSE(SMS_IsGenerationWithin(dwSecond, dwFirst)) << "a later member is left alone";
    EXPECT_FALSE(SMS_IsGenerationWithin(0, dwSecond)) << "a member not started yet is left alone";
}

} // namespace

namespace {

/* "YYYY-MM-DD hh:mm:ss.mmm" */
bool IsLocalTimeText(const char* sz)
{
    // A d stands for any digit, and every other character must match itself. Comparing the lengths
    // first keeps the loop inside both texts.
    const char* szShape = "dddd-dd-dd dd:dd:dd.ddd";
    if (strlen(sz) != strlen(szShape)) {
        return false;
    }
    for (size_t i = 0; szShape[i] != '\0'; ++i) {
        // At position 0 a 9 passes and a letter fails; at position 4 only the hyphen passes.
        if (szShape[i] == 'd' ? (sz[i] < '0' || sz[i] > '9') : sz[i] != szShape[i]) {
            return false;
        }
    }
    return true;
}

TEST(BaseServerStartTime, TheStartTimeIsTheLocalTimeOfTheLastSuccessfulStart)
{
    CoreLogCapture log;
    CTestManager manager(2);
    int iHandle = manager.Open(Addr("127.0.0.1", 7000, 0));
    ASSERT_GE(iHandle, 0);
    CTestServer* pServer = static_cast<CTestServer*>(manager.GetMember(iHandle));
    char szTime[INTER_SMS_START_TIME_LEN];
    // Filled with x and without a terminator, so the empty text expected next must have been
    // written by the call.
    memset(szTime, 'x', sizeof(szTime));
    pServer->GetStartTime(szTime);
    EXPECT_STREQ(szTime, "") << "never started";
    pServer->GetStartTime(nullptr); // nothing for no buffer

    pServer->m_bStartOk = FALSE;
    ASSERT_FALSE(pServer->CBaseServer::Start(0));
    pServer->GetStartTime(szTime);
    // The time is still empty after the failed attempt, so it is recorded only once StartServer
    // has succeeded.
    EXPECT_STREQ(szTime, "") << "a failed start sets no time";

    pServer->m_bStartOk = TRUE;
    ASSERT_TRUE(pServer->CBaseServer::Start(0));
    // Filled again so that what is checked comes from this call and not from an earlier one.
    memset(szTime, 'x', sizeof(szTime));
    pServer->GetStartTime(szTime);
    EXPECT_TRUE(IsLocalTimeText(szTime)) << szTime;
    EXPECT_TRUE(pServer->CBaseServer::Stop());
}

} // namespace
