// The legacy listens, their stops, the legacy data-callback setters and the legacy voice send: their
// checks in order, their texts and last errors, driven through the exports in-process.
#include "LoopbackSockets.h"
#include "SMSTestSupport.h"

#include "ComInterfaceCoreBase.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Drives the legacy exports inside the test process and judges a call by its return value, the
// last error and the lines captured in m_Log. Tables hold one export or one breakage per row; a
// loop applies the row, makes the call and compares. The LegacyExportTest cases run on a started
// service and share ExpectRefused, while LegacyExportStopped goes without that fixture to see the
// state before the start. The value defined here is planted as the last error before a call, so a
// stale code cannot pass for one the call has set.
const int SENTINEL_ERROR = 4242;

// Gives the listens a non-null callback to check. No device connects in these tests, so its answer
// plays no part.
BOOL AcceptNothing(LONG, void*, void*)
{
    return FALSE;
}

// A real function for the data callback record, so that a refusal by a setter has to come from the
// handle.
int IgnoreData(LONG, void*, void*)
{
    return 0;
}

// Builds the record that passes the listen checks as long as wPort is not 0: link mode, encryption
// and user pointer stay zero from the memset. It is returned by value, so the fields one row
// breaks do not carry over to the next.
NET_TIRCAST_LISTEN_PARAM ValidListen(WORD wPort)
{
    NET_TIRCAST_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    strcpy(struParam.szIP, "127.0.0.1");
    struParam.wPort = wPort;
    struParam.fnNewLinkCB = AcceptNothing;
    return struParam;
}

using ListenFn = LONG (*)(NET_TIRCAST_LISTEN_PARAM*);

// Pairs an export with its name, because each export writes its own name into its log lines.
struct LISTEN_EXPORT_ROW {
    const char* szName;
    ListenFn fnListen;
};

// The order matters: the refusal rows and the null-record loop pick exports by index, 0 for
// preview, 1 for playback and 2 for voice talk.
const LISTEN_EXPORT_ROW g_aListens[] = {
    {"NET_TIRCAST_StartListenPreview", NET_TIRCAST_StartListenPreview},
    {"NET_TIRCAST_StartListenPlayBack", NET_TIRCAST_StartListenPlayBack},
    {"NET_TIRCAST_StartListenVoiceTalk", NET_TIRCAST_StartListenVoiceTalk},
};

class LegacyExportTest : public SMSStartedTest {
protected:
    /* The refusal's line is an error line and the last error is 17. */
    void ExpectRefused(LONG iRet, const std::string& strLine)
    {
        // The helper expects the -1 of an export that returns a handle; callers testing a BOOL
        // export turn FALSE into -1 first.
        EXPECT_EQ(iRet, -1);
        EXPECT_EQ(NET_TIRCAST_GetLastError(), (DWORD)NET_LUM_PARAM_ERROR);
        // A failed ASSERT leaves only this helper; the calling test goes on with its next row.
        ASSERT_TRUE(m_Log.WaitFor(strLine)) << strLine;
        // Goes through all matching lines, so a second copy logged at another level fails as well.
        for (const SMSLogLine& line : m_Log.Matching(strLine)) {
            EXPECT_EQ(line.dwLevel, (DWORD)ENUM_LOG_LEVEL_ERR) << line.strText;
        }
    }
};

TEST_F(LegacyExportTest, ListenRefusalsNameTheirExportAndSet17InOrder)
{
    // One breakage and the line it has to produce. Where a row breaks two fields, the line names
    // the one that is checked first, and that is how the order of the checks is pinned.
    struct ROW {
        int iExport; /* index in g_aListens */
        std::function<void(NET_TIRCAST_LISTEN_PARAM&)> fnBreak;
        std::string strLine;
    };
    // For the preview export the double faults show the link mode judged before the address, the
    // address before the port, and the port before the encryption.
    const ROW rows[] = {
        {0, [](NET_TIRCAST_LISTEN_PARAM& p) { p.fnNewLinkCB = nullptr; },
         "NET_TIRCAST_StartListenPreview, Invalid Param, fnNewLinkCB == NULL"},
        {1, [](NET_TIRCAST_LISTEN_PARAM& p) { p.fnNewLinkCB = nullptr; },
         "NET_TIRCAST_StartListenPlayBack, Invalid Param, fnNewLinkCB is null"},
        {2, [](NET_TIRCAST_LISTEN_PARAM& p) { p.fnNewLinkCB = nullptr; },
         "NET_TIRCAST_StartListenVoiceTalk, Invalid Param, fnNewLinkCB is null"},
        /* the link mode comes before the address */
        {0,
         [](NET_TIRCAST_LISTEN_PARAM& p) {
             p.byLinkMode = 1;
             p.szIP[0] = '\0';
         },
         "NET_TIRCAST_StartListenPreview, Invalid byLinkMode[1]"},
        {1,
         [](NET_TIRCAST_LISTEN_PARAM& p) {
             // Encryption 2 is not the fault here, since it passes the checks when it stands
             // alone; this export merely prints it beside the bad link mode.
             p.byLinkMode = 7;
             p.byLinkEncrypt = 2;
         },
         "NET_TIRCAST_StartListenPlayBack, Invalid byLinkMode[7], byLinkEncrypt[2]"},
        {2, [](NET_TIRCAST_LISTEN_PARAM& p) { p.byLinkMode = 8; },
         "NET_TIRCAST_StartListenVoiceTalk, Invalid byLinkMode[8]"},
        {0,
         [](NET_TIRCAST_LISTEN_PARAM& p) {
             p.szIP[0] = '\0';
             p.wPort = 0;
         },
         "NET_TIRCAST_StartListenPreview, Invalid Param, Empty IP"},
        {1, [](NET_TIRCAST_LISTEN_PARAM& p) { p.szIP[0] = '\0'; },
         "NET_TIRCAST_StartListenPlayBack, Invalid Param, Empty IP"},
        {2, [](NET_TIRCAST_LISTEN_PARAM& p) { p.szIP[0] = '\0'; },
         "NET_TIRCAST_StartListenVoiceTalk, Invalid Param, Empty IP"},
        {0,
         [](NET_TIRCAST_LISTEN_PARAM& p) {
             // Port and encryption are both bad, and the line names the port.
             p.wPort = 0;
             p.byLinkEncrypt = 9;
         },
         "NET_TIRCAST_StartListenPreview, Invalid Param, wPort == 0"},
        {1, [](NET_TIRCAST_LISTEN_PARAM& p) { p.wPort = 0; },
         "NET_TIRCAST_StartListenPlayBack, Invalid Param, wPort == 0"},
        {2, [](NET_TIRCAST_LISTEN_PARAM& p) { p.wPort = 0; },
         "NET_TIRCAST_StartListenVoiceTalk, Invalid Param, wPort == 0"},
        {0, [](NET_TIRCAST_LISTEN_PARAM& p) { p.byLinkEncrypt = 3; },
         "NET_TIRCAST_StartListenPreview, Invalid Param, byLinkEncrypt[3]"},
        {1, [](NET_TIRCAST_LISTEN_PARAM& p) { p.byLinkEncrypt = 200; },
         "NET_TIRCAST_StartListenPlayBack, Invalid Param, byLinkEncrypt[200]"},
        {2, [](NET_TIRCAST_LISTEN_PARAM& p) { p.byLinkEncrypt = 3; },
         "NET_TIRCAST_StartListenVoiceTalk, Invalid Param, byLinkEncrypt[3]"},
        {0,
         [](NET_TIRCAST_LISTEN_PARAM& p) {
             // Link mode 8 gets through the mode check of preview and playback, while voice talk
             // refuses it there. What is refused in these last two rows is the pair of mode 8 and
             // encryption 1, so the line names both values.
             p.byLinkMode = 8;
             p.byLinkEncrypt = 1;
         },
         "NET_TIRCAST_StartListenPreview, Not suuport KDW-DTLS, byLinkEncrypt[1], byLinkMode[8]"},
        {1,
         [](NET_TIRCAST_LISTEN_PARAM& p) {
             p.byLinkMode = 8;
             p.byLinkEncrypt = 1;
         },
         "NET_TIRCAST_StartListenPlayBack, Not suuport KDW-DTLS, byLinkEncrypt[1], byLinkMode[8]"},
    };
    for (const ROW& row : rows) {
        const LISTEN_EXPORT_ROW& ex = g_aListens[row.iExport];
        SCOPED_TRACE(row.strLine);
        // Port 9 is never bound, because each of these records is refused before a listener is
        // created.
        NET_TIRCAST_LISTEN_PARAM struParam = ValidListen(9);
        row.fnBreak(struParam);
        // Cleared for each row so that the two counts below see this call alone.
        m_Log.Clear();
        CoreBase_SetLastError(SENTINEL_ERROR);
        ExpectRefused(ex.fnListen(&struParam), row.strLine);
        // The Start line is written even when the record is then refused, and exactly once.
        EXPECT_EQ(m_Log.Count(std::string(ex.szName) + " Start"), 1u);
        EXPECT_EQ(m_Log.Count("Create"), 0u) << "a refused record never reaches the server manager";
    }
    const char* aszNull[] = {"NET_TIRCAST_StartListenPreview, Invalid Param, pListenParam == NULL",
                             "NET_TIRCAST_StartListenPlayBack, Invalid Param, pSSListenParam is null",
                             "NET_TIRCAST_StartListenVoiceTalk, Invalid Param, pSSListenParam is null"};
    // The log is not cleared between these calls; each awaited line carries the name of its own
    // export, so an earlier one cannot satisfy it.
    for (int i = 0; i < 3; ++i) {
        ExpectRefused(g_aListens[i].fnListen(nullptr), aszNull[i]);
    }
}

// Opens and stops a real listener of each kind. The stop lines must name the ZEPA_SMS function in
// szTarget, which shows that the legacy stop hands the work on to it.
TEST_F(LegacyExportTest, ListensOpenAndStopThroughTheirForwards)
{
    struct ROW {
        ListenFn fnListen;
        BOOL (*fnStop)(LONG);
        const char* szName;
        const char* szStop;
        const char* szTarget;
    };
    const ROW rows[] = {
        {NET_TIRCAST_StartListenPreview, NET_TIRCAST_StopListenPreview, "NET_TIRCAST_StartListenPreview",
         "NET_TIRCAST_StopListenPreview", "ZEPA_SMS_StopListenLiveStreaming"},
        {NET_TIRCAST_StartListenPlayBack, NET_TIRCAST_StopListenPlayBack, "NET_TIRCAST_StartListenPlayBack",
         "NET_TIRCAST_StopListenPlayBack", "ZEPA_SMS_StopListenRecordStreaming"},
        {NET_TIRCAST_StartListenVoiceTalk, NET_TIRCAST_StopListenVoiceTalk, "NET_TIRCAST_StartListenVoiceTalk",
         "NET_TIRCAST_StopListenVoiceTalk", "ZEPA_SMS_StopListenVoice"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.szName);
        // These listens do bind, so each row asks for a port of its own; 0 means that none was
        // found.
        WORD wPort = loopback::FreePort();
        ASSERT_NE(wPort, 0);
        NET_TIRCAST_LISTEN_PARAM struParam = ValidListen(wPort);
        CoreBase_SetLastError(SENTINEL_ERROR);
        LONG iHandle = row.fnListen(&struParam);
        ASSERT_GE(iHandle, 0);
        // A successful listen must replace the planted 4242 with the no-error code, not leave the
        // old value standing.
        EXPECT_EQ(NET_TIRCAST_GetLastError(), (DWORD)NET_LUM_NOERROR);
        std::string strSucc = std::string(row.szName) + ", SUCC, iHandle[" + std::to_string(iHandle) +
                              "], byLinkMode[0], Addr[127.0.0.1:" + std::to_string(wPort) + "]";
        EXPECT_TRUE(m_Log.WaitFor(strSucc)) << strSucc;

        EXPECT_TRUE(row.fnStop(iHandle));
        // The stop lines put the handle in front, for example "[0]NET_TIRCAST_StopListenPreview
        // Start"; the same prefix serves the Start, SUCC and Failed lines.
        std::string strPrefix = "[" + std::to_string(iHandle) + "]" + row.szStop;
        EXPECT_TRUE(m_Log.WaitFor(strPrefix + " Start"));
        EXPECT_TRUE(m_Log.WaitFor(strPrefix + ", " + row.szTarget + " SUCC"));
        /* the listener is gone: its port is free again, and a second stop fails through the target */
        EXPECT_FALSE(row.fnStop(iHandle));
        EXPECT_TRUE(m_Log.WaitFor(strPrefix + ", " + row.szTarget + " Failed, Error["));
    }
}

// The first listener stays open while an equal record is tried again, so the address is taken when
// the second call comes.
TEST_F(LegacyExportTest, ASecondListenOnTheSameAddressReachesTheServerLink)
{
    WORD wPort = loopback::FreePort();
    ASSERT_NE(wPort, 0);
    NET_TIRCAST_LISTEN_PARAM struParam = ValidListen(wPort);
    LONG iFirst = NET_TIRCAST_StartListenPreview(&struParam);
    ASSERT_GE(iFirst, 0);
    // Without this, the lines of the first listen would be searched together with those of the
    // second.
    m_Log.Clear();
    LONG iSecond = NET_TIRCAST_StartListenPreview(&struParam);
    /* no address-in-use check: the bind decides, and the failure names the create step */
    EXPECT_EQ(m_Log.Count("Server Address Used"), 0u);
    // Whether a second bind to the same address succeeds is left to the platform, so both outcomes
    // pass. If it does, there are two handles, and each needs its own stop.
    if (iSecond >= 0) {
        EXPECT_TRUE(NET_TIRCAST_StopListenPreview(iSecond));
    } else {
        EXPECT_TRUE(m_Log.WaitFor("NET_TIRCAST_StartListenPreview, Create Failed, Error["));
    }
    EXPECT_TRUE(NET_TIRCAST_StopListenPreview(iFirst));
}

// Value 2 passes the validation that refuses 3 and 200, so the call fails one step later and logs
// "Create Failed" instead of "Invalid Param". The exact code is left open; it only has to differ
// from no error.
TEST_F(LegacyExportTest, LinkEncryptTwoPassesTheChecksButNoListenerServesIt)
{
    NET_TIRCAST_LISTEN_PARAM struParam = ValidListen(loopback::FreePort());
    struParam.byLinkEncrypt = 2;
    EXPECT_EQ(NET_TIRCAST_StartListenPlayBack(&struParam), -1);
    EXPECT_TRUE(m_Log.WaitFor("NET_TIRCAST_StartListenPlayBack, Create Failed, Error["));
    EXPECT_NE(NET_TIRCAST_GetLastError(), (DWORD)NET_LUM_NOERROR);
}

TEST_F(LegacyExportTest, DataCallbackSettersRefuseBadHandlesWithTheirOwnLines)
{
    using SetFn = BOOL (*)(LONG, NET_TIRCAST_DATA_CB_PARAM*);
    // The -1 line is spelled out for each row because the exports differ: voice talk puts the
    // handle before its name, the other three put it after.
    struct ROW {
        SetFn fnSet;
        const char* szName;
        const char* szInvalid; /* the line of handle -1 */
    };
    const ROW rows[] = {
        {NET_TIRCAST_SetPreviewDataCB, "NET_TIRCAST_SetPreviewDataCB", "NET_TIRCAST_SetPreviewDataCB, iHandle[-1]"},
        {NET_TIRCAST_SetPlayBackDataCB, "NET_TIRCAST_SetPlayBackDataCB", "NET_TIRCAST_SetPlayBackDataCB, iHandle[-1]"},
        {NET_TIRCAST_SetStandardPreviewDataCB, "NET_TIRCAST_SetStandardPreviewDataCB",
         "NET_TIRCAST_SetStandardPreviewDataCB, iHandle[-1]"},
        {NET_TIRCAST_SetVoiceTalkDataCB, "NET_TIRCAST_SetVoiceTalkDataCB",
         "[-1]NET_TIRCAST_SetVoiceTalkDataCB, Invalid iHandle"},
    };
    NET_TIRCAST_DATA_CB_PARAM struCB = {IgnoreData, nullptr};
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.szName);
        m_Log.Clear();
        CoreBase_SetLastError(SENTINEL_ERROR);
        // ExpectRefused wants a handle, so FALSE is mapped to -1 and TRUE to 0; a setter that
        // accepted the bad handle would then fail its first check.
        ExpectRefused(row.fnSet(-1, &struCB) ? 0 : -1, row.szInvalid);
        /* a slot no session ever held, and one beyond the table: the lock itself fails */
        ExpectRefused(row.fnSet(3, &struCB) ? 0 : -1, std::string("[3]") + row.szName + ", LockMember Failed");
        // 1 << 20 is 1048576, so the line begins with "[1048576]".
        ExpectRefused(row.fnSet(1 << 20, &struCB) ? 0 : -1,
                      "[" + std::to_string(1 << 20) + "]" + row.szName + ", LockMember Failed");
        EXPECT_EQ(m_Log.Count(std::string(row.szName) + ", SUCC"), 0u);
    }
    // The log was last cleared at the start of the voice talk row, so three Start lines remain,
    // one for each of the handles -1, 3 and 1048576. This holds only while that row is the last in
    // the table.
    EXPECT_EQ(m_Log.Count("NET_TIRCAST_SetVoiceTalkDataCB Start"), 3u);
}

// No session exists here, so each handle is bad. A bad record is still reported first, and only a
// good one gets as far as the LockMember failure.
TEST_F(LegacyExportTest, VoiceSendChecksTheRecordBeforeTheSession)
{
    BYTE byVoice[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    NET_TIRCAST_VOICE_TALK_DATA struGood = {byVoice, sizeof(byVoice), 0};
    NET_TIRCAST_VOICE_TALK_DATA struNoBuf = {nullptr, sizeof(byVoice), 0};
    NET_TIRCAST_VOICE_TALK_DATA struNoLen = {byVoice, 0, 0};
    struct ROW {
        LONG iHandle;
        NET_TIRCAST_VOICE_TALK_DATA* pData;
        std::string strLine;
    };
    // The record improves from row to row: none, no buffer, no length, then complete. With a
    // complete record, handle -1 gets no line of its own and fails at the lock just as handle 4
    // does.
    const ROW rows[] = {
        {-1, nullptr, "NET_TIRCAST_SendVoiceTalkData, pVoicTalkData is null"},
        {-1, &struNoBuf, "NET_TIRCAST_SendVoiceTalkData, pSendBuf == NULL, iHandle[-1]"},
        {4, &struNoLen, "NET_TIRCAST_SendVoiceTalkData, dwDataLen == 0, iHandle[4]"},
        {-1, &struGood, "[-1]NET_TIRCAST_SendVoiceTalkData, LockMember Failed"},
        {4, &struGood, "[4]NET_TIRCAST_SendVoiceTalkData, LockMember Failed"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.strLine);
        CoreBase_SetLastError(SENTINEL_ERROR);
        ExpectRefused(NET_TIRCAST_SendVoiceTalkData(row.iHandle, row.pData), row.strLine);
    }
}

// The wrapper passes -1 on instead of judging it. The target refuses it with 17, and the wrapper
// prints that code in its Failed line and leaves it as the last error.
TEST_F(LegacyExportTest, SessionStopsForwardWithTheirLines)
{
    struct ROW {
        BOOL (*fnStop)(LONG);
        const char* szName;
        const char* szTarget;
    };
    const ROW rows[] = {
        {NET_TIRCAST_StopPreview, "NET_TIRCAST_StopPreview", "ZEPA_SMS_StopLiveStreaming"},
        {NET_TIRCAST_StopPlayBack, "NET_TIRCAST_StopPlayBack", "ZEPA_SMS_StopRecordStreaming"},
        {NET_TIRCAST_StopVoiceTalk, "NET_TIRCAST_StopVoiceTalk", "ZEPA_SMS_StopVoice"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.szName);
        EXPECT_FALSE(row.fnStop(-1));
        EXPECT_EQ(NET_TIRCAST_GetLastError(), (DWORD)NET_LUM_PARAM_ERROR);
        EXPECT_TRUE(m_Log.WaitFor(std::string("[-1]") + row.szName + " Start"));
        EXPECT_TRUE(m_Log.WaitFor(std::string("[-1]") + row.szName + ", " + row.szTarget + " Failed, Error[17]"));
    }
}

// A plain TEST, so no fixture starts the service first. The records, the callback and the voice
// data are well formed and the handles are not negative, which leaves the missing start as the
// cause of the failures.
TEST(LegacyExportStopped, EveryExportFailsBeforeTheStart)
{
    NET_TIRCAST_LISTEN_PARAM struParam = ValidListen(9);
    NET_TIRCAST_DATA_CB_PARAM struCB = {IgnoreData, nullptr};
    BYTE byVoice[2] = {0, 0};
    NET_TIRCAST_VOICE_TALK_DATA struVoice = {byVoice, sizeof(byVoice), 0};
    for (const LISTEN_EXPORT_ROW& row : g_aListens) {
        EXPECT_EQ(row.fnListen(&struParam), -1) << row.szName;
    }
    EXPECT_FALSE(NET_TIRCAST_SetPreviewDataCB(0, &struCB));
    EXPECT_FALSE(NET_TIRCAST_SetPlayBackDataCB(0, &struCB));
    EXPECT_FALSE(NET_TIRCAST_SetStandardPreviewDataCB(0, &struCB));
    EXPECT_FALSE(NET_TIRCAST_SetVoiceTalkDataCB(0, &struCB));
    EXPECT_EQ(NET_TIRCAST_SendVoiceTalkData(0, &struVoice), -1);
    EXPECT_FALSE(NET_TIRCAST_StopListenPreview(0));
    EXPECT_FALSE(NET_TIRCAST_StopPlayBack(0));
    EXPECT_EQ(NET_TIRCAST_GetLastError(), (DWORD)NET_LUM_NOT_INIT_ERROR);
}

} // namespace
