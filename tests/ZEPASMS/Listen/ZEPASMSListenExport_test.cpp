// The listen, stop and voice exports: their refusals in the order each checks, the address-in-use
// check, the server manager's limits, the record conversions, and voice data to a device.
#include "SessionTestSupport.h"

#include "ZEPASMSListenConvert.h"

namespace {

using namespace sms_test;

// Calls the listen, stop and voice exports in-process, and the converters that turn their records
// into the server's own record. Tables pair a broken record or handle with the expected error code
// and log line, and loops build a fresh record for each entry before breaking it. The fixture
// tests run on a started service, with a CApplication that takes the new links and, where a
// session is needed, a CDevice that connects as the peer. Some tests end by requiring the server
// manager to hold no listener, so each one opened there has to be stopped first.
typedef LONG (*LISTEN_FN)(ZEPA_SMS_LISTEN_PARAM*);

// The voice record is all zero and would be refused for its missing callback, yet the code is the
// one for a service that was not started. The start is therefore checked before the record.
TEST(ZEPASMSListenExports, BeforeTheStartEveryExportFailsWith3)
{
    ZEPA_SMS_LISTEN_PARAM struListen = ListenRecord(FreePort(), nullptr);
    ZEPA_SMS_VOICE_LISTEN_PARAM struVoice;
    memset(&struVoice, 0, sizeof(struVoice));
    ZEPA_SMS_VOICE_DATA struData;
    memset(&struData, 0, sizeof(struData));
    // The lambdas bring exports with different record types to one signature. They capture by
    // reference, so the records above must live until the loop has run.
    const std::vector<std::pair<const char*, std::function<LONG()>>> vecCalls = {
        {"StartListen", [&] { return ZEPA_SMS_StartListen(&struListen); }},
        {"StartListenLiveStreaming", [&] { return ZEPA_SMS_StartListenLiveStreaming(&struListen); }},
        {"StartListenRecordStreaming", [&] { return ZEPA_SMS_StartListenRecordStreaming(&struListen); }},
        {"StartListenVoice", [&] { return ZEPA_SMS_StartListenVoice(&struVoice); }},
        {"SendVoiceData", [&] { return ZEPA_SMS_SendVoiceData(0, &struData); }},
    };
    for (const auto& call : vecCalls) {
        EXPECT_EQ(call.second(), -1) << call.first;
        EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_NOT_INIT_ERROR) << call.first;
    }
    // Handle 0 is not negative, so it cannot be turned down for its sign; for the stops only the
    // FALSE is checked.
    for (BOOL (*fnStop)(LONG) :
         {ZEPA_SMS_StopListen, ZEPA_SMS_StopListenLiveStreaming, ZEPA_SMS_StopListenRecordStreaming,
          ZEPA_SMS_StopListenVoice, ZEPA_SMS_StopLiveStreaming, ZEPA_SMS_StopRecordStreaming, ZEPA_SMS_StopStreaming,
          ZEPA_SMS_StopVoice}) {
        EXPECT_FALSE(fnStop(0));
    }
}

class ZEPASMSListen : public SessionTest {};

// Runs three exports against nine fault lists, 27 calls in all. A record gets all the faults of
// its list at once, and the awaited line belongs to the first of them, so the order in a list
// states the order of the checks. KDW_TLS is the exception: it is an accepted setting, and the
// fault listed after it is the one reported.
TEST_F(ZEPASMSListen, TheListenRecordsAreRefusedInTheOrderOfEachExport)
{
    enum Fault { NONE, NULL_RECORD, NO_CALLBACK, LINK_MODE, PROTOCOL, EMPTY_IP, PORT_0, ENCRYPT_3, KDW_TLS };
    // A null szSingle means that the live and record exports word this refusal differently; the
    // text then comes from the export's own szNoCallback.
    struct Case {
        std::vector<Fault> vecFaults;
        const char* szMulti;  /* the line of ZEPA_SMS_StartListen */
        const char* szSingle; /* the line of the live and record exports */
    };
    const Case aCases[] = {
        {{NULL_RECORD}, "Invalid Param, NULL == pListenParam", "Invalid Param, NULL == pListenParam"},
        {{NO_CALLBACK, LINK_MODE}, "Invalid Param, NULL == fnNewLinkCB", nullptr},
        {{LINK_MODE, PROTOCOL}, "Invalid byLinkMode[3]", "Invalid byLinkMode[3]"},
        {{PROTOCOL, EMPTY_IP}, "Invalid byProtocolType[2]", "Invalid byProtocolType[2]"},
        /* KDW over DTLS is served: its record goes on to the address checks */
        {{KDW_TLS, EMPTY_IP}, "Invalid Param, Empty IP", "Invalid Param, Empty IP"},
        {{EMPTY_IP, PORT_0}, "Invalid Param, Empty IP", "Invalid Param, Empty IP"},
        {{PORT_0, ENCRYPT_3}, "Invalid Param, wPort == 0", "Invalid Param, wPort == 0"},
        {{ENCRYPT_3}, "Invalid Param, byLinkEncrypt[3]", "Invalid Param, byLinkEncrypt[3]"},
        {{KDW_TLS, PORT_0}, "Invalid Param, wPort == 0", "Invalid Param, wPort == 0"},
    };
    // The missing callback is the one refusal worded differently by the two single exports: live
    // writes "fnNewLinkCB == NULL", record writes "NULL == fnNewLinkCB".
    const struct {
        const char* szName;
        LISTEN_FN fnListen;
        bool bMulti;
        const char* szNoCallback;
    } aExports[] = {
        {"ZEPA_SMS_StartListen", ZEPA_SMS_StartListen, true, "Invalid Param, NULL == fnNewLinkCB"},
        {"ZEPA_SMS_StartListenLiveStreaming", ZEPA_SMS_StartListenLiveStreaming, false,
         "Invalid Param, fnNewLinkCB == NULL"},
        {"ZEPA_SMS_StartListenRecordStreaming", ZEPA_SMS_StartListenRecordStreaming, false,
         "Invalid Param, NULL == fnNewLinkCB"},
    };
    CApplication app;
    for (const auto& exp : aExports) {
        for (const Case& c : aCases) {
            ZEPA_SMS_LISTEN_PARAM struParam = ListenRecord(FreePort(), &app);
            bool bNull = false;
            for (Fault f : c.vecFaults) {
                switch (f) {
                case NULL_RECORD:
                    // A null record cannot be expressed by changing a field, so the flag swaps the
                    // pointer at the call.
                    bNull = true;
                    break;
                case NO_CALLBACK:
                    struParam.fnNewLinkCB = nullptr;
                    break;
                case LINK_MODE:
                    struParam.byLinkMode = 3;
                    break;
                case PROTOCOL:
                    struParam.byProtocolType = 2;
                    break;
                case EMPTY_IP:
                    struParam.szIP[0] = '\0';
                    break;
                case PORT_0:
                    struParam.wPort = 0;
                    break;
                case ENCRYPT_3:
                    struParam.byLinkEncrypt = 3;
                    break;
                case KDW_TLS:
                    struParam.byLinkMode = ENUM_ZEPA_SMS_LINK_MODE_KDW;
                    struParam.byLinkEncrypt = ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS;
                    break;
                default:
                    break;
                }
            }
            // The missing callback is tested first because its szSingle is null and must not be
            // appended to a string. For example, the live export with NO_CALLBACK and LINK_MODE
            // awaits "ZEPA_SMS_StartListenLiveStreaming, Invalid Param, fnNewLinkCB == NULL",
            // while with LINK_MODE and PROTOCOL it awaits the same name followed by "Invalid
            // byLinkMode[3]".
            std::string strLine = std::string(exp.szName) + ", " +
                                  (c.vecFaults[0] == NO_CALLBACK ? exp.szNoCallback
                                   : exp.bMulti                  ? c.szMulti
                                                                 : c.szSingle);
            SCOPED_TRACE(strLine);
            EXPECT_EQ(exp.fnListen(bNull ? nullptr : &struParam), -1);
            EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_PARAM_ERROR);
            EXPECT_TRUE(m_Log.WaitFor(strLine));
        }
    }
    // A refused call must not keep a place in the server manager, or refusals would use up the
    // room for real listeners.
    EXPECT_EQ(GetSMSServerManager()->GetCurrNum(), 0u);
}

// Voice checks the callback, link mode, address, port, protocol type and encryption in that order.
// Each case but the last breaks two neighbours in this chain. The other listens judge the protocol
// type before the address, so the two orders must not be merged.
TEST_F(ZEPASMSListen, TheVoiceListenRecordIsRefusedInItsOwnOrder)
{
    CApplication app;
    struct Case {
        std::function<void(ZEPA_SMS_VOICE_LISTEN_PARAM&)> fnBreak;
        const char* szLine;
    };
    const Case aCases[] = {
        {[](ZEPA_SMS_VOICE_LISTEN_PARAM& p) {
             p.fnNewLinkCB = nullptr;
             p.byLinkMode = 8;
         },
         "Invalid Param, NULL == fnNewLinkCB"},
        {[](ZEPA_SMS_VOICE_LISTEN_PARAM& p) {
             // Link mode 8 selects KDW in the live listens, but a voice listen refuses it.
             p.byLinkMode = 8;
             p.szIP[0] = 0;
         },
         "Invalid Param, byLinkMode[8]"},
        {[](ZEPA_SMS_VOICE_LISTEN_PARAM& p) {
             p.szIP[0] = 0;
             p.wPort = 0;
         },
         "Invalid Param, IP is Empty"},
        {[](ZEPA_SMS_VOICE_LISTEN_PARAM& p) {
             p.wPort = 0;
             p.byProtocolType = 2;
         },
         "Invalid Param, wPort == 0"},
        {[](ZEPA_SMS_VOICE_LISTEN_PARAM& p) {
             p.byProtocolType = 2;
             p.byLinkEncrypt = 3;
         },
         "Invalid Param, byProtocolType == 2"},
        {[](ZEPA_SMS_VOICE_LISTEN_PARAM& p) { p.byLinkEncrypt = 3; }, "Invalid Param, byLinkEncrypt[3]"},
    };
    EXPECT_EQ(ZEPA_SMS_StartListenVoice(nullptr), -1);
    EXPECT_TRUE(m_Log.WaitFor("ZEPA_SMS_StartListenVoice, Invalid Param, NULL == pListenParam"));
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szLine);
        ZEPA_SMS_VOICE_LISTEN_PARAM struParam;
        // Record and port are set up anew for each case, so the fields broken by the previous one
        // are whole again.
        memset(&struParam, 0, sizeof(struParam));
        strcpy(struParam.szIP, "127.0.0.1");
        struParam.wPort = FreePort();
        struParam.fnNewLinkCB = &CApplication::OnNewLink;
        struParam.pUser = &app;
        c.fnBreak(struParam);
        EXPECT_EQ(ZEPA_SMS_StartListenVoice(&struParam), -1);
        EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_PARAM_ERROR);
        EXPECT_TRUE(m_Log.WaitFor(std::string("ZEPA_SMS_StartListenVoice, ") + c.szLine));
    }
    // a good record opens a TCP voice listener
    ZEPA_SMS_VOICE_LISTEN_PARAM struParam;
    // pUser stays null in this record, and none of the checks objects to that.
    memset(&struParam, 0, sizeof(struParam));
    strcpy(struParam.szIP, "127.0.0.1");
    struParam.wPort = FreePort();
    struParam.fnNewLinkCB = &CApplication::OnNewLink;
    LONG iHandle = ZEPA_SMS_StartListenVoice(&struParam);
    ASSERT_GE(iHandle, 0);
    EXPECT_EQ(ZEPA_SMS_GetLastError(), 0u);
    EXPECT_TRUE(ZEPA_SMS_StopListenVoice(iHandle));
}

TEST_F(ZEPASMSListen, AnAddressInUseAndLinkKindsNotBuiltAreRefusedWith17)
{
    CApplication app;
    WORD wPort = FreePort();
    ZEPA_SMS_LISTEN_PARAM struParam = ListenRecord(wPort, &app);
    LONG iHandle = ZEPA_SMS_StartListenLiveStreaming(&struParam);
    ASSERT_GE(iHandle, 0);
    struct Case {
        const char* szName;
        const char* szIP;
        BYTE byLinkMode;
        BYTE byLinkEncrypt;
        const char* szLine;
    };
    const Case aCases[] = {
        {"any address, same port", "0.0.0.0", 0, 0, "Server Address Used, Addr[0.0.0.0:"},
        {"same address", "127.0.0.1", 0, 0, "Server Address Used, Addr[127.0.0.1:"},
        {"TLS on the same address", "127.0.0.1", 0, 1, "Server Address Used"},
        {"link encryption 2", "127.0.0.2", 0, 2, "Create Failed, Error[17], byLinkMode[0], byLinkEncrypt[2]"},
        {"KDW with link encryption 2", "127.0.0.2", 8, 2, "Create Failed, Error[17], byLinkMode[8], byLinkEncrypt[2]"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        ZEPA_SMS_LISTEN_PARAM struOther = ListenRecord(wPort, &app, c.szIP);
        struOther.byLinkMode = c.byLinkMode;
        struOther.byLinkEncrypt = c.byLinkEncrypt;
        EXPECT_EQ(ZEPA_SMS_StartListenLiveStreaming(&struOther), -1);
        EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_PARAM_ERROR);
        // The awaited texts stop before the port, which is known only at run time.
        EXPECT_TRUE(m_Log.WaitFor(c.szLine));
    }
    // KDW on the same port passes the address check: its socket is UDP
    ZEPA_SMS_LISTEN_PARAM struKdw = ListenRecord(wPort, &app, "0.0.0.0");
    struKdw.byLinkMode = 8;
    LONG iKdw = ZEPA_SMS_StartListenLiveStreaming(&struKdw);
    EXPECT_GE(iKdw, 0);
    EXPECT_TRUE(ZEPA_SMS_StopListenLiveStreaming(iKdw));
    // another spelling of the address is another text: it gets past the address check to the server link
    ZEPA_SMS_LISTEN_PARAM struSpelling = ListenRecord(wPort, &app, "127.000.000.001");
    // Opened through the record export, so its Create Failed line carries another name than the
    // live ones logged by the cases above.
    EXPECT_EQ(ZEPA_SMS_StartListenRecordStreaming(&struSpelling), -1);
    EXPECT_TRUE(m_Log.WaitFor("ZEPA_SMS_StartListenRecordStreaming, Create Failed"));
    // Together with the line above, the zero count shows that the refusal came from the create
    // step and not from the address check.
    EXPECT_EQ(m_Log.Count("Server Address Used, Addr[127.000.000.001"), 0u);
    EXPECT_TRUE(ZEPA_SMS_StopListenLiveStreaming(iHandle));
    // Both listeners that did open, TCP and KDW, have been stopped, and the failed creations must
    // not have kept a place.
    EXPECT_EQ(GetSMSServerManager()->GetCurrNum(), 0u);
}

// Fills the manager to its limit and then tries one more. Each listener has its own free port, so
// an address clash cannot be the reason for the refusal.
TEST_F(ZEPASMSListen, ANinthListenerIsRefusedWith46)
{
    CApplication app;
    std::vector<LONG> vecHandles;
    for (int i = 0; i < INTER_SMS_MAX_SERVER_NUM; ++i) {
        ZEPA_SMS_LISTEN_PARAM struParam = ListenRecord(FreePort(), &app);
        LONG iHandle = ZEPA_SMS_StartListen(&struParam);
        ASSERT_GE(iHandle, 0) << i;
        vecHandles.push_back(iHandle);
    }
    // This record is good in itself, which leaves the limit as the cause of the refusal. It is
    // used again below, unchanged, once the listeners have been stopped.
    ZEPA_SMS_LISTEN_PARAM struParam = ListenRecord(FreePort(), &app);
    EXPECT_EQ(ZEPA_SMS_StartListen(&struParam), -1);
    EXPECT_EQ(ZEPA_SMS_GetLastError(), (DWORD)NET_LUM_MAX_NUM_ERROR);
    EXPECT_TRUE(m_Log.WaitFor("ZEPA_SMS_StartListen, Create Failed, Error[46]"));
    // Stops each listener once; an ASSERT in the filling loop guarantees that the vector holds a
    // valid handle for each.
    for (LONG iHandle : vecHandles) {
        EXPECT_TRUE(ZEPA_SMS_StopListen(iHandle));
    }
    EXPECT_GE(ZEPA_SMS_StartListen(&struParam), 0) << "a stopped listener leaves room";
}

TEST_F(ZEPASMSListen, StopsRefuseBadHandlesWithTheirOwnCodes)
{
    // one listener and one session are open, so that the handles are judged by their slots
    CApplication app;
    WORD wPort = 0;
    // The listener must get slot 0, because the cases below count on slot 3 never having been
    // opened.
    LONG iOpen = Listen(app, &wPort);
    ASSERT_EQ(iOpen, 0);
    CDevice dev(wPort);
    // The session counts as open only once the application has been told of the link, so the test
    // waits for that before it tries any handle.
    ASSERT_TRUE(dev.Send(ZepaSessionId("held")));
    ASSERT_TRUE(app.WaitNewLinks(1));
    ASSERT_EQ(app.NewLinks()[0].iHandle, 0);
    struct Case {
        const char* szName;
        BOOL (*fnStop)(LONG);
        LONG iHandle;
        DWORD dwError;
        const char* szLine;
    };
    // A negative handle gives the parameter error. A listener slot inside the table but never
    // opened gives the order error, except for StopListenVoice, which answers with the parameter
    // error. Handle 8 lies beyond the table and gives the maximum-number error. For sessions,
    // handle 5 has none behind it, and the stop fails with the order error, printed as 12.
    const Case aCases[] = {
        {"StopListen -1", ZEPA_SMS_StopListen, -1, NET_LUM_PARAM_ERROR,
         "ZEPA_SMS_StopListen, Invalid iListenHandle[-1]"},
        {"StopListenLiveStreaming -1", ZEPA_SMS_StopListenLiveStreaming, -1, NET_LUM_PARAM_ERROR,
         "ZEPA_SMS_StopListenLiveStreaming, Invalid iListenHandle[-1]"},
        {"StopListenVoice -1", ZEPA_SMS_StopListenVoice, -1, NET_LUM_PARAM_ERROR,
         "ZEPA_SMS_StopListenVoice, Invalid Param, iListenHandle[-1]"},
        {"StopListen never opened", ZEPA_SMS_StopListen, 3, NET_LUM_ORDER_ERROR,
         "[3]ZEPA_SMS_StopListen, LockMember Failed"},
        {"StopListenRecordStreaming never opened", ZEPA_SMS_StopListenRecordStreaming, 3, NET_LUM_ORDER_ERROR,
         "[3]ZEPA_SMS_StopListenRecordStreaming, LockMember Failed"},
        {"StopListenVoice never opened", ZEPA_SMS_StopListenVoice, 3, NET_LUM_PARAM_ERROR,
         "[3]ZEPA_SMS_StopListenVoice, LockMember Failed"},
        {"StopListen out of range", ZEPA_SMS_StopListen, 8, NET_LUM_MAX_NUM_ERROR,
         "[8]ZEPA_SMS_StopListen, LockMember Failed"},
        {"StopLiveStreaming -1", ZEPA_SMS_StopLiveStreaming, -1, NET_LUM_PARAM_ERROR,
         "[-1]ZEPA_SMS_StopLiveStreaming, Invalid Param"},
        {"StopRecordStreaming -1", ZEPA_SMS_StopRecordStreaming, -1, NET_LUM_PARAM_ERROR,
         "ZEPA_SMS_StopRecordStreaming, Invalid iHandle[-1]"},
        {"StopStreaming -1", ZEPA_SMS_StopStreaming, -1, NET_LUM_PARAM_ERROR,
         "ZEPA_SMS_StopStreaming, Invalid iHandle[-1]"},
        {"StopVoice -1", ZEPA_SMS_StopVoice, -1, NET_LUM_PARAM_ERROR,
         "ZEPA_SMS_StopVoice, Invalid iVoiceHandle[-1] < 0"},
        {"StopStreaming no session", ZEPA_SMS_StopStreaming, 5, NET_LUM_ORDER_ERROR,
         "[5]ZEPA_SMS_StopStreaming, Destroy Failed, Error[12]"},
        {"StopVoice no session", ZEPA_SMS_StopVoice, 5, NET_LUM_ORDER_ERROR,
         "[5]ZEPA_SMS_StopVoice, Destroy Failed,Error[12]"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        EXPECT_FALSE(c.fnStop(c.iHandle));
        EXPECT_EQ(ZEPA_SMS_GetLastError(), c.dwError);
        EXPECT_TRUE(m_Log.WaitFor(c.szLine));
    }
    // The listener in slot 0 can still be stopped, so none of the refused calls above has closed
    // it.
    EXPECT_TRUE(ZEPA_SMS_StopListen(iOpen));
    // a good stop logs its cost and clears the last error
    ZEPA_SMS_LISTEN_PARAM struParam = ListenRecord(FreePort(), &app);
    LONG iHandle = ZEPA_SMS_StartListenRecordStreaming(&struParam);
    ASSERT_GE(iHandle, 0);
    EXPECT_TRUE(ZEPA_SMS_StopListenRecordStreaming(iHandle));
    // The refusals above left error codes behind; this 0 shows that a good stop resets them.
    EXPECT_EQ(ZEPA_SMS_GetLastError(), 0u);
    EXPECT_TRUE(m_Log.WaitFor("ZEPA_SMS_StopListenRecordStreaming, Finish, Cost["));
    EXPECT_FALSE(ZEPA_SMS_StopListenRecordStreaming(iHandle)) << "stopped once only";
}

TEST_F(ZEPASMSListen, VoiceDataOfOneTo2048BytesGoesToTheDeviceAndOtherRecordsAreRefused)
{
    CApplication app;
    LONG iListen = -1;
    std::unique_ptr<CDevice> pDev;
    // The device's first bytes carry the session ID, so the helper returns with a link already
    // reported, and its handle can be taken from the first new-link entry below.
    ASSERT_TRUE(ListenWithDevice(app, ZepaSessionId("voice"), &iListen, &pDev));
    CDevice& dev = *pDev;
    ASSERT_TRUE(WaitUntil([] { return Stats().iMade.load() == 1; })) << "the processor comes with the first data";
    LONG iHandle = app.NewLinks()[0].iHandle;

    std::vector<BYTE> audio(4096);
    for (size_t i = 0; i < audio.size(); ++i) {
        // The cast keeps the low byte, giving 0, 7, 14 and so on: index 36 gives 252, and index 37
        // gives 259, stored as 3. As 7 and 256 share no factor, the pattern repeats only after 256
        // bytes, so shifted data would not compare equal.
        audio[i] = (BYTE)(i * 7);
    }
    struct Case {
        const char* szName;
        LONG iHandle;
        bool bNullRecord;
        bool bNullData;
        DWORD dwLen;
        WORD wCommand;
        BYTE byMultiplex;
        LONG iResult;
        DWORD dwError;
        const char* szLine;
    };
    // Lengths are tried on both sides of each limit: 1 and 2048 pass, 0 and 2049 do not. Commands
    // 0 and 2 pass and 3 is refused; multiplex 0 and 1 pass and 2 is refused. Only one session is
    // open, so iHandle + 1 points at none and gives the order error. A null szLine means that no
    // log line is awaited.
    const Case aCases[] = {
        {"1 byte", iHandle, false, false, 1, 0, 0, 1, 0, nullptr},
        {"2048 bytes", iHandle, false, false, 2048, 2, 1, 2048, 0, nullptr},
        {"2049 bytes", iHandle, false, false, 2049, 0, 0, -1, NET_LUM_PARAM_ERROR,
         "ZEPA_SMS_SendVoiceData, Invalid dwDataLen[2049]"},
        {"0 bytes", iHandle, false, false, 0, 0, 0, -1, NET_LUM_PARAM_ERROR,
         "ZEPA_SMS_SendVoiceData, Invalid Param, dwDataLen == 0"},
        {"no data", iHandle, false, true, 10, 0, 0, -1, NET_LUM_PARAM_ERROR,
         "ZEPA_SMS_SendVoiceData, Invalid Param, pData == NULL"},
        {"no record", iHandle, true, false, 10, 0, 0, -1, NET_LUM_PARAM_ERROR,
         "ZEPA_SMS_SendVoiceData, Invalid Param, pVoiceData[0x0]"},
        {"handle -1", -1, false, false, 10, 0, 0, -1, NET_LUM_PARAM_ERROR,
         "[-1]ZEPA_SMS_SendVoiceData, Invalid Param, pVoiceData"},
        {"command 3", iHandle, false, false, 10, 3, 0, -1, NET_LUM_PARAM_ERROR,
         "ZEPA_SMS_SendVoiceData, Invalid wCommand[3]"},
        {"multiplex 2", iHandle, false, false, 10, 0, 2, -1, NET_LUM_PARAM_ERROR,
         "ZEPA_SMS_SendVoiceData, Invalid byMultiplex[2]"},
        {"no such session", iHandle + 1, false, false, 10, 0, 0, -1, NET_LUM_ORDER_ERROR, nullptr},
    };
    size_t uSent = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        ZEPA_SMS_VOICE_DATA struData;
        memset(&struData, 0, sizeof(struData));
        // The length stays 10 when the data pointer is null, so the missing buffer is the only
        // fault in that record.
        struData.pData = c.bNullData ? nullptr : audio.data();
        struData.dwDataLen = c.dwLen;
        struData.wCommand = c.wCommand;
        struData.byMultiplex = c.byMultiplex;
        // On success the export returns the number of bytes it was given, not a plain zero.
        EXPECT_EQ(ZEPA_SMS_SendVoiceData(c.iHandle, c.bNullRecord ? nullptr : &struData), c.iResult);
        EXPECT_EQ(ZEPA_SMS_GetLastError(), c.dwError);
        if (c.szLine != nullptr) {
            EXPECT_TRUE(m_Log.WaitFor(c.szLine));
        }
        if (c.iResult > 0) {
            // The device must get the bare audio with nothing in front. Each send starts again at
            // audio[0], so the comparison does too.
            Bytes got = dev.Receive(c.dwLen);
            ASSERT_EQ(got.size(), c.dwLen);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), audio.begin()));
            uSent += c.dwLen;
        }
    }
    // Two of the ten cases are accepted; the refused ones must not be counted as sent.
    EXPECT_EQ(Stats().iVoiceSent.load(), 2);
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
    // after the stop the session is gone with its listener
    ZEPA_SMS_VOICE_DATA struData;
    memset(&struData, 0, sizeof(struData));
    struData.pData = audio.data();
    struData.dwDataLen = 10;
    // The handle was good until the listener was stopped, and the record is still valid, so the
    // failure comes from the session having ended.
    EXPECT_EQ(ZEPA_SMS_SendVoiceData(iHandle, &struData), -1);
    // 1 + 2048 from the two accepted cases, which confirms that both went through the device
    // comparison.
    EXPECT_EQ(uSent, 2049u);
}

// Calls the converters directly, so no started service is needed. The source records carry
// distinct values in mode, encryption, port and reserved bytes, so a field that is dropped or
// taken from the wrong place shows up.
TEST(ZEPASMSListenConvert, EachConverterFillsItsWayAndCopiesTheRecord)
{
    ZEPA_SMS_NEW_LINK_CB fnNewLink = &CApplication::OnNewLink;
    int iUser = 0;
    ZEPA_SMS_LISTEN_PARAM struZepa;
    memset(&struZepa, 0, sizeof(struZepa));
    strcpy(struZepa.szIP, "192.168.1.10");
    struZepa.wPort = 7000;
    // Recognisable values in the reserved bytes, so the result tells whether a converter took them
    // along with the address.
    memcpy(struZepa.byRes1, "\x01\x02\x03\x04\x05\x06", 6);
    struZepa.byLinkMode = 8;
    struZepa.byLinkEncrypt = 2;
    // The multi, live and record cases expect protocol type 0 in the server record although the
    // caller sets 1 here: these converters do not pass the caller's value on.
    struZepa.byProtocolType = 1;
    struZepa.fnNewLinkCB = fnNewLink;
    struZepa.pUser = &iUser;
    ZEPA_SMS_VOICE_LISTEN_PARAM struVoice;
    memset(&struVoice, 0, sizeof(struVoice));
    // The leading 136 bytes bring over the address, the port and the six reserved bytes. The
    // fields that follow are set by hand below.
    memcpy(&struVoice, &struZepa, 136);
    struVoice.fnNewLinkCB = fnNewLink;
    struVoice.pUser = &iUser;
    struVoice.byLinkMode = 0;
    struVoice.byLinkEncrypt = 1;
    NET_TIRCAST_LISTEN_PARAM struKalo;
    memset(&struKalo, 0, sizeof(struKalo));
    // The reserved bytes are present in this source too, so their absence from the legacy results
    // shows that those converters leave them out.
    memcpy(&struKalo, &struZepa, 136);
    // The two callback types differ, so the cast goes through void*. Only the pointer value is
    // compared later; the function is never called through this type.
    struKalo.fnNewLinkCB = reinterpret_cast<NET_TIRCAST_NEW_LINK_CB>(reinterpret_cast<void*>(fnNewLink));
    struKalo.pUser = &iUser;
    struKalo.byLinkMode = 8;
    struKalo.byLinkEncrypt = 0;

    // The expected server record for one converter; bSixBytes tells whether the reserved bytes
    // must arrive.
    struct Case {
        const char* szName;
        std::function<BOOL(INTER_SMS_SERVER_PARAM*)> fnConvert;
        BOOL bMulti;
        BOOL bLegacy;
        BYTE byProtocolType;
        BYTE byWayType;
        BYTE byLinkMode;
        BYTE byLinkEncrypt;
        bool bSixBytes;
    };
    // The way type is 0 for multi, 1 for live and preview, 2 for record and playback, and 3 for
    // both voice kinds. The three legacy converters also set bLegacy and protocol type 4, where
    // the ZEPA ones give 0. Link mode and encryption come from the source: the voice record holds
    // 0 and 1, the KALO record 8 and 0.
    const Case aCases[] = {
        {"multi", [&](INTER_SMS_SERVER_PARAM* p) { return NETTirel::ConvertZEPAMultiToServerParam(&struZepa, p); }, 1,
         0, 0, 0, 8, 2, true},
        {"live",
         [&](INTER_SMS_SERVER_PARAM* p) { return NETTirel::ConvertZEPALiveStreamingToServerParam(&struZepa, p); }, 0, 0,
         0, 1, 8, 2, true},
        {"record",
         [&](INTER_SMS_SERVER_PARAM* p) { return NETTirel::ConvertZEPARecordStreamToServerParam(&struZepa, p); }, 0, 0,
         0, 2, 8, 2, true},
        {"voice", [&](INTER_SMS_SERVER_PARAM* p) { return NETTirel::ConvertZEPAVoiceToServerParam(&struVoice, p); }, 0,
         0, 0, 3, 0, 1, true},
        {"preview", [&](INTER_SMS_SERVER_PARAM* p) { return NETTirel::ConvertKALOPreviewToServerParam(&struKalo, p); },
         0, 1, 4, 1, 8, 0, false},
        {"playback", [&](INTER_SMS_SERVER_PARAM* p) { return NETTirel::ConvertKALORecordToServerParam(&struKalo, p); },
         0, 1, 4, 2, 8, 0, false},
        {"voice talk", [&](INTER_SMS_SERVER_PARAM* p) { return NETTirel::ConvertKALOVoiceToServerParam(&struKalo, p); },
         0, 1, 4, 3, 8, 0, false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        INTER_SMS_SERVER_PARAM struServer;
        // The converters do not clear the record themselves, so the zero checks at the end of the
        // loop depend on this memset.
        memset(&struServer, 0, sizeof(struServer));
        ASSERT_TRUE(c.fnConvert(&struServer));
        EXPECT_EQ(struServer.bMulti, c.bMulti);
        EXPECT_EQ(struServer.bLegacy, c.bLegacy);
        EXPECT_EQ(struServer.byProtocolType, c.byProtocolType);
        EXPECT_EQ(struServer.byWayType, c.byWayType);
        EXPECT_EQ(struServer.byLinkMode, c.byLinkMode);
        EXPECT_EQ(struServer.byLinkEncrypt, c.byLinkEncrypt);
        EXPECT_EQ(struServer.fnNewLinkCB, reinterpret_cast<void*>(fnNewLink));
        EXPECT_EQ(struServer.pUser, &iUser);
        EXPECT_STREQ(struServer.szIP, "192.168.1.10");
        EXPECT_EQ(struServer.wPort, 7000);
        // Compared in both directions: the ZEPA cases must carry the six bytes, and the legacy
        // cases must not.
        EXPECT_EQ(memcmp(struServer.byAddrRes, "\x01\x02\x03\x04\x05\x06", 6) == 0, c.bSixBytes);
        // what no converter sets stays zero
        EXPECT_EQ(struServer.iServerHandle, 0);
        EXPECT_EQ(struServer.byEncryptWay, 0);
        EXPECT_EQ(struServer.byMode, 0);
        EXPECT_EQ(struServer.fnDataCB, nullptr);
        EXPECT_EQ(struServer.pDataUser, nullptr);
    }
    // A null pointer is answered with FALSE: first with source and target both null, then with a
    // good source and no target.
    EXPECT_FALSE(NETTirel::ConvertZEPAMultiToServerParam(nullptr, nullptr));
    EXPECT_FALSE(NETTirel::ConvertKALOVoiceToServerParam(&struKalo, nullptr));

    INTER_SMS_SERVER_ADDR struAddr;
    // The link type follows the mode argument and not the record: struZepa holds mode 8 in both
    // calls, yet passing 0 gives TCP.
    NETTirel::MakeListenAddress(&struZepa, 8, &struAddr);
    EXPECT_STREQ(struAddr.szIP, "192.168.1.10");
    EXPECT_EQ(struAddr.wPort, 7000);
    EXPECT_EQ(struAddr.dwLinkType, (DWORD)ENUM_LINK_TYPE_KDW);
    NETTirel::MakeListenAddress(&struZepa, 0, &struAddr);
    EXPECT_EQ(struAddr.dwLinkType, (DWORD)ENUM_LINK_TYPE_TCP);
}

} // namespace
