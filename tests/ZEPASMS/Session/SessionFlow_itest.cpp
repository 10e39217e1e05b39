// Devices on 127.0.0.1 against a general listener: the first packet, the new-link call, the reports
// of silent and closing devices, refusals and stops, also from inside the application's callbacks.
#include "SessionTestSupport.h"

namespace {

using namespace sms_test;

// The tests drive the real library over loopback: a CApplication takes the new-link and data
// callbacks, a CDevice plays the sender, and the results are read from what the application was
// told, from SessionCount() and from the processor counts in Stats(). Callbacks arrive while the
// test runs on, so outcomes are mostly polled with a time limit. The exact counts expected hold
// only if every test starts from zero and stops the sessions and listeners it opened.
class SessionFlow : public SessionTest {};

TEST_F(SessionFlow, AFirstPacketSplitThreeFiveAndTheRestGivesOneNewLinkWithTheDevicesAddress)
{
    CApplication app;
    WORD wPort = 0;
    LONG iListen = Listen(app, &wPort);
    ASSERT_GE(iListen, 0) << ZEPA_SMS_GetLastError();

    CDevice dev(wPort);
    ASSERT_TRUE(dev.Connected());
    const std::string strID = "camera-0042";
    // The ID packet is an 8-byte header and the 11 bytes of the ID. The cuts at 3 and 8 therefore
    // end inside the header and exactly at its end, where the length is known but no byte of the
    // ID has come.
    Bytes packet = Concat({ZepaSessionId(strID), ZepaFrame(0x01, 4, Bytes(100, 0x5A))});
    // 3 + 5 + the rest, each apart on the wire
    ASSERT_TRUE(dev.Send(Bytes(packet.begin(), packet.begin() + 3)));
    // Without the pauses TCP could hand the server the pieces joined, and the partial reads would
    // go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(dev.Send(Bytes(packet.begin() + 3, packet.begin() + 8)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(app.NewLinks().empty()) << "the session ID is not complete yet";
    ASSERT_TRUE(dev.Send(Bytes(packet.begin() + 8, packet.end())));

    ASSERT_TRUE(app.WaitNewLinks(1));
    // the bytes after the session ID reach the processor, not the parse
    ASSERT_TRUE(WaitUntil([] { return Stats().qwBytes.load() == 100; }));
    // Taken only after the 100 payload bytes have arrived, so a second call wrongly made for the
    // data frame would have had time to show up in the size check.
    std::vector<NewLinkCall> vecCalls = app.NewLinks();
    ASSERT_EQ(vecCalls.size(), 1u);
    EXPECT_EQ(vecCalls[0].strSessionID, strID);
    EXPECT_EQ(vecCalls[0].strIP, dev.LocalIP());
    EXPECT_EQ(vecCalls[0].wPort, dev.LocalPort());
    EXPECT_EQ(vecCalls[0].byEncryptWay, ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE);
    EXPECT_EQ(vecCalls[0].byPresetWay, 0);
    EXPECT_GE(vecCalls[0].iHandle, 0);
    EXPECT_TRUE(app.WaitData(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA));
    EXPECT_EQ(Stats().iMade.load(), 1);
    EXPECT_TRUE(ZEPA_SMS_StopStreaming(vecCalls[0].iHandle));
    // Read at once, without a wait: a stop from outside the callbacks returns only when the
    // session has left the table and its processor is deleted.
    EXPECT_EQ(SessionCount(), 0u);
    EXPECT_EQ(Stats().iDeleted.load(), 1);
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

TEST_F(SessionFlow, BadFirstPacketsAreClosedWithoutANewLink)
{
    struct Case {
        const char* szName;
        Bytes packet;
        const char* szLine;
    };
    // Each packet breaks one rule. 129 is one more than the longest ID, 128. The 'X' packet (88)
    // has a good length of 4 and command 1, so only its first byte can be refused. '$' selects the
    // other protocol, whose second byte is then checked.
    const Case aCases[] = {
        {"length 129", ZepaFrame(0x01, 1, Bytes(129, 'a')), "ZEPA Invalid wLength[129]"},
        {"command 2", ZepaFrame(0x01, 2, Bytes(4, 'a')), "ZEPA Invalid wCmdID[2]"},
        {"start byte", Bytes{'X', 1, 0, 4, 0, 0, 0, 1, 'a', 'b', 'c', 'd'}, "Invalid pRecvData[0]=88"},
        {"KALO kind 2", Bytes{'$', 2, 0, 4, '1', '2', '3', '4'}, "KALO5 m_byNewLinkData[1]=2"},
    };
    CApplication app;
    WORD wPort = 0;
    LONG iListen = Listen(app, &wPort);
    ASSERT_GE(iListen, 0);
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        CDevice dev(wPort);
        ASSERT_TRUE(dev.Connected());
        ASSERT_TRUE(dev.Send(c.packet));
        // -1 means still open after the wait. Any other result passes, as this test does not care
        // whether the close is orderly or a reset.
        EXPECT_NE(dev.WaitClosed(), -1) << "the server keeps the connection";
        // The close looks alike for all cases; the log line shows that the intended check refused
        // the packet.
        EXPECT_TRUE(m_Log.WaitFor(c.szLine));
        // Waiting for an empty table keeps one case's session from being counted in the next.
        EXPECT_TRUE(WaitUntil([] { return SessionCount() == 0; }));
    }
    EXPECT_TRUE(app.NewLinks().empty());
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

TEST_F(SessionFlow, ARefusedLinkIsResetAndItsHandleFreed)
{
    CApplication app;
    // Set before the device connects, because the new-link callback reads it as soon as the
    // session ID is in.
    app.answer = Answer::Refuse;
    LONG iListen = -1;
    std::unique_ptr<CDevice> pDev;
    ASSERT_TRUE(ListenWithDevice(app, ZepaSessionId("refused"), &iListen, &pDev));
    CDevice& dev = *pDev;
    int iClosed = dev.WaitClosed();
    EXPECT_EQ(iClosed, ECONNRESET) << "a refused link is reset, not closed in order";
    // The reset follows the refusal given in the callback, so the call is already recorded here.
    LONG iHandle = app.NewLinks()[0].iHandle;
    ASSERT_TRUE(WaitUntil([] { return SessionCount() == 0; }));
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    EXPECT_EQ(pManager->GetMember(iHandle), nullptr);
    // nothing was reported: the application never accepted it
    EXPECT_EQ(app.CountData(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION), 0u);
    // A processor is made only for an accepted link, so a refusal must leave the count at zero.
    EXPECT_EQ(Stats().iMade.load(), 0);
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

TEST_F(SessionFlow, ASilentAcceptedDeviceIsReportedOnceAfterTheTimeOut)
{
    CApplication app;
    LONG iListen = -1;
    std::unique_ptr<CDevice> pDev;
    ASSERT_TRUE(ListenWithDevice(app, ZepaSessionId("silent"), &iListen, &pDev));
    DataCall call{};
    // The session ID is the last thing the device sends; with the connection still open, only the
    // receive time-out can end the wait.
    ASSERT_TRUE(app.WaitData(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT, &call, 4000));
    EXPECT_EQ(call.iHandle, app.NewLinks()[0].iHandle);
    EXPECT_EQ(call.dwValue, (DWORD)NET_LUM_NETWORK_RECV_TIMEOUT);
    EXPECT_EQ(call.byWayType, ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING);
    // the next ticks do not report again, and the session waits for the application
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(app.CountData(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT), 1u);
    EXPECT_EQ(SessionCount(), 1u);
    EXPECT_TRUE(ZEPA_SMS_StopStreaming(call.iHandle));
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

// With no new link made, the application has no handle to stop, so the server must destroy the
// session itself. An accepted silent device is instead kept until the application stops it.
TEST_F(SessionFlow, ASilentUnacceptedDeviceIsDestroyedWithoutAReport)
{
    CApplication app;
    WORD wPort = 0;
    LONG iListen = Listen(app, &wPort);
    ASSERT_GE(iListen, 0);
    CDevice dev(wPort);
    // A valid start of a header, so that the server waits for more instead of refusing it at once.
    ASSERT_TRUE(dev.Send(Bytes{0x23, 0x01, 0x00}));
    // The session must be seen first; otherwise the later wait for zero could pass before the
    // server had even taken the connection.
    ASSERT_TRUE(WaitUntil([] { return SessionCount() == 1; }));
    EXPECT_NE(dev.WaitClosed(4000), -1);
    EXPECT_TRUE(WaitUntil([] { return SessionCount() == 0; }));
    EXPECT_TRUE(app.NewLinks().empty());
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

TEST_F(SessionFlow, ClosingDevicesAreReportedOnceWithTheirReceiveStatusAndAnEndCommandWithTheEnd)
{
    CApplication app;
    WORD wPort = 0;
    LONG iListen = Listen(app, &wPort);
    ASSERT_GE(iListen, 0);
    struct Case {
        const char* szName;
        bool bReset;
        DWORD dwError;
    };
    // The two ways of closing must stay distinguishable to the application: a reset gives the
    // socket-close error, an orderly end of the stream the receive error.
    const Case aCases[] = {{"reset", true, NET_LUM_SOCKETCLOSE_ERROR},
                           {"orderly close", false, NET_LUM_NETWORK_RECV_ERROR}};
    std::vector<LONG> vecHandles;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        // A listener and application for each case, so the report counts start at zero and
        // NewLinks()[0] is this case's device.
        CApplication caseApp;
        ZEPA_SMS_LISTEN_PARAM struParam = ListenRecord(FreePort(), &caseApp);
        LONG iCaseListen = ZEPA_SMS_StartListen(&struParam);
        ASSERT_GE(iCaseListen, 0);
        CDevice dev(struParam.wPort);
        ASSERT_TRUE(dev.Send(Concat({ZepaSessionId("closing"), ZepaFrame(0x01, 4, Bytes(8, 2))})));
        // The data must be through before the close: a reset can discard bytes the server has not
        // read yet, and then the link might never have been accepted.
        ASSERT_TRUE(caseApp.WaitData(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA));
        if (c.bReset) {
            dev.Abort();
        } else {
            dev.Close();
        }
        DataCall call{};
        ASSERT_TRUE(caseApp.WaitData(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION, &call));
        EXPECT_EQ(call.dwValue, c.dwError);
        EXPECT_EQ(call.iHandle, caseApp.NewLinks()[0].iHandle);
        // Long enough for a later timer tick to report the dead session again, as a second
        // exception or as a time-out, if the first report were not remembered.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(caseApp.CountData(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION), 1u);
        EXPECT_EQ(caseApp.CountData(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT), 0u) << "reported once";
        // reported, not destroyed: the application stops it
        EXPECT_EQ(SessionCount(), 1u);
        EXPECT_TRUE(ZEPA_SMS_StopStreaming(call.iHandle));
        EXPECT_TRUE(ZEPA_SMS_StopListen(iCaseListen));
    }

    CDevice ending(wPort);
    // Command 6 with an empty body ends the stream while the connection stays up, so the report is
    // END and not an exception. The outer listener has had no other device, which makes this its
    // first link.
    ASSERT_TRUE(ending.Send(Concat({ZepaSessionId("ending"), ZepaFrame(0x01, 6, {})})));
    DataCall call{};
    ASSERT_TRUE(app.WaitData(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END, &call));
    EXPECT_EQ(call.iHandle, app.NewLinks()[0].iHandle);
    EXPECT_EQ(SessionCount(), 1u);
    EXPECT_TRUE(ZEPA_SMS_StopStreaming(call.iHandle));
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

// Here the callback accepts, but the way it answers with is not valid. The application is told,
// since it believes it has a session, yet the server frees that session itself and no
// StopStreaming follows.
TEST_F(SessionFlow, AnAcceptedLinkWhoseAnswerFailsTheChecksIsReportedOnceAndFreed)
{
    CApplication app;
    app.answer = Answer::AcceptBadWay;
    LONG iListen = -1;
    std::unique_ptr<CDevice> pDev;
    ASSERT_TRUE(ListenWithDevice(app, ZepaSessionId("bad-way"), &iListen, &pDev));
    CDevice& dev = *pDev;
    DataCall call{};
    ASSERT_TRUE(app.WaitData(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION, &call));
    EXPECT_EQ(call.dwValue, (DWORD)NET_LUM_PARAM_ERROR);
    EXPECT_NE(dev.WaitClosed(), -1);
    EXPECT_TRUE(WaitUntil([] { return SessionCount() == 0; }));
    // The session is gone already; the extra time is for a duplicate report still on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(app.CountData(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION), 1u);
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

TEST_F(SessionFlow, WithoutAProcessorTheAcceptedSessionIsReportedWithError41)
{
    CApplication app;
    // The factory table is shared by the whole process. The entry is emptied before the device
    // connects and put back only once the failure is reported, because the processor is made on
    // the server's side after the link is accepted.
    SMS_PROCESSOR_FACTORY fnOld = NETTirel::CZEPASMSSession::SetProcessorFactory(INTER_SMS_PROTOCOL_ZEPA, 1, nullptr);
    LONG iListen = -1;
    std::unique_ptr<CDevice> pDev;
    ASSERT_TRUE(ListenWithDevice(app, ZepaSessionId("no-processor"), &iListen, &pDev));
    DataCall call{};
    ASSERT_TRUE(app.WaitData(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION, &call));
    NETTirel::CZEPASMSSession::SetProcessorFactory(INTER_SMS_PROTOCOL_ZEPA, 1, fnOld);
    EXPECT_EQ(call.dwValue, (DWORD)NET_LUM_RESOURCE_ERROR);
    EXPECT_TRUE(m_Log.WaitFor("CZEPASMSSession::CreateProcessor, Create Failed, byProtocolType[1], byWayType[1]"));
    // Unlike a bad answer, a missing processor leaves the session in the table, so the application
    // still has to stop it.
    EXPECT_TRUE(ZEPA_SMS_StopStreaming(call.iHandle));
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

TEST_F(SessionFlow, StoppingTheListenerStopsItsSessionsAndFreesThePort)
{
    CApplication app;
    WORD wPort = 0;
    LONG iListen = Listen(app, &wPort);
    ASSERT_GE(iListen, 0);
    std::vector<std::unique_ptr<CDevice>> vecDevices;
    for (int i = 0; i < 3; ++i) {
        vecDevices.emplace_back(new CDevice(wPort));
        ASSERT_TRUE(vecDevices.back()->Send(ZepaSessionId("dev-" + std::to_string(i))));
    }
    ASSERT_TRUE(app.WaitNewLinks(3));
    ASSERT_EQ(SessionCount(), 3u);
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
    // No wait here: StopListen returns only after the sessions it accepted are gone, so the
    // application can release what its callbacks use.
    EXPECT_EQ(SessionCount(), 0u);
    EXPECT_EQ(Stats().iDeleted.load(), 3);
    EXPECT_TRUE(m_Log.WaitFor("CZEPASMSTcpServer::StopServer, m_iListenServerHandle["));
    EXPECT_TRUE(m_Log.WaitFor("nCount[3]"));
    for (auto& pDev : vecDevices) {
        EXPECT_NE(pDev->WaitClosed(), -1);
    }
    // the port is free again: a new listener takes it
    ZEPA_SMS_LISTEN_PARAM struParam = ListenRecord(wPort, &app);
    LONG iAgain = ZEPA_SMS_StartListen(&struParam);
    EXPECT_GE(iAgain, 0) << ZEPA_SMS_GetLastError();
    EXPECT_TRUE(ZEPA_SMS_StopListen(iAgain));
}

TEST_F(SessionFlow, StopsFromInsideTheApplicationsCallbacksDoNotDeadlock)
{
    // the session from its own new-link callback
    CApplication app;
    app.answer = Answer::StopInCallback;
    LONG iListen = -1;
    std::unique_ptr<CDevice> pDev;
    ASSERT_TRUE(ListenWithDevice(app, ZepaSessionId("stop-me"), &iListen, &pDev));
    CDevice& dev = *pDev;
    // A stop that waited for the running callback to end would wait for itself. The poll turns
    // such a deadlock into a failure here.
    EXPECT_TRUE(WaitUntil([&] { return app.StopResult() == TRUE; }));
    // Polled, not read at once as after a stop from outside: the release may finish only after the
    // callback has returned.
    EXPECT_TRUE(WaitUntil([] { return SessionCount() == 0; }));
    EXPECT_NE(dev.WaitClosed(), -1);
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));

    // the listener from a data callback of one of its sessions
    CApplication app2;
    WORD wPort2 = 0;
    LONG iListen2 = Listen(app2, &wPort2);
    ASSERT_GE(iListen2, 0);
    // Set before the device connects, as its first data callback uses this handle to stop the
    // listener that owns the session making the call.
    app2.iStopListenOnData = iListen2;
    CDevice dev2(wPort2);
    ASSERT_TRUE(dev2.Send(Concat({ZepaSessionId("stop-listener"), ZepaFrame(0x01, 4, Bytes(10, 1))})));
    EXPECT_TRUE(WaitUntil([&] { return app2.StopResult() == TRUE; }));
    EXPECT_TRUE(WaitUntil([] { return SessionCount() == 0; }));
    EXPECT_NE(dev2.WaitClosed(), -1);
    EXPECT_EQ(ZEPA_SMS_StopListen(iListen2), FALSE) << "the listener is gone already";
}

TEST_F(SessionFlow, AnEarlierSessionsDestroyNeverReachesALaterSessionOfTheSameHandle)
{
    CApplication app;
    WORD wPort = 0;
    LONG iListen = Listen(app, &wPort);
    ASSERT_GE(iListen, 0);
    NETTirel::CCoreSessionManager* pManager = GetSMSSessionManager();
    ASSERT_NE(pManager, nullptr);

    CDevice first(wPort);
    ASSERT_TRUE(first.Send(ZepaSessionId("first")));
    ASSERT_TRUE(app.WaitNewLinks(1));
    LONG iHandle = app.NewLinks()[0].iHandle;
    // The lock keeps the session from being destroyed while its generation is read through the
    // bare pointer.
    ASSERT_TRUE(pManager->LockMember(iHandle));
    DWORD dwOldGeneration = dynamic_cast<NETTirel::CCoreSMSSession*>(pManager->GetMember(iHandle))->GetGeneration();
    pManager->UnlockMember(iHandle);
    EXPECT_TRUE(ZEPA_SMS_StopStreaming(iHandle));

    // walk the handles round until a later session takes the same one
    LONG iLater = -1;
    std::vector<std::unique_ptr<CDevice>> vecDevices;
    for (int i = 0; i < 40 && iLater != iHandle; ++i) {
        vecDevices.emplace_back(new CDevice(wPort));
        ASSERT_TRUE(vecDevices.back()->Send(ZepaSessionId("later-" + std::to_string(i))));
        // The first device made one call and this loop has made i + 1, so i = 0 waits for 2.
        // Devices come one at a time, which makes the last call the newest one.
        ASSERT_TRUE(app.WaitNewLinks((size_t)i + 2));
        iLater = app.NewLinks().back().iHandle;
        // A session with another handle is stopped to free its place; the one that matches stays
        // open as the target of the stale request.
        if (iLater != iHandle) {
            EXPECT_TRUE(ZEPA_SMS_StopStreaming(iLater));
        }
    }
    ASSERT_EQ(iLater, iHandle);
    // The request is taken although its generation is old. The mismatch counts only when it is
    // carried out, hence the pause before looking at the session.
    EXPECT_TRUE(pManager->DestroyAsync(iHandle, dwOldGeneration));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(pManager->GetMember(iHandle), nullptr) << "the later session was destroyed by the earlier one's request";
    EXPECT_TRUE(ZEPA_SMS_StopStreaming(iHandle));
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

TEST_F(SessionFlow, TheLastStopReleasesTheListenersAndSessionsStillOpen)
{
    CApplication app;
    WORD wPort = 0;
    LONG iListen = Listen(app, &wPort);
    ASSERT_GE(iListen, 0);
    std::vector<std::unique_ptr<CDevice>> vecDevices;
    for (int i = 0; i < 2; ++i) {
        vecDevices.emplace_back(new CDevice(wPort));
        ASSERT_TRUE(vecDevices.back()->Send(
            Concat({ZepaSessionId("open-" + std::to_string(i)), ZepaFrame(0x01, 4, Bytes(4, 9))})));
    }
    ASSERT_TRUE(app.WaitNewLinks(2));
    // Both processors must exist before the stop, or the count of two deleted ones would prove
    // nothing.
    ASSERT_TRUE(WaitUntil([] { return Stats().iMade.load() == 2; }));
    // Nothing was stopped beforehand: Fini itself has to end the listener and both sessions, and
    // their processors are deleted by the time it returns.
    ASSERT_TRUE(ZEPA_SMS_Fini());
    EXPECT_EQ(Stats().iDeleted.load(), 2);
    for (auto& pDev : vecDevices) {
        EXPECT_NE(pDev->WaitClosed(), -1);
    }
    // the port is free for another listener after the next start
    ASSERT_TRUE(ZEPA_SMS_Init());
    ZEPA_SMS_LISTEN_PARAM struParam = ListenRecord(wPort, &app);
    LONG iAgain = ZEPA_SMS_StartListen(&struParam);
    EXPECT_GE(iAgain, 0) << ZEPA_SMS_GetLastError();
    EXPECT_TRUE(ZEPA_SMS_StopListen(iAgain));
}

TEST_F(SessionFlow, AStoppedSessionKeepsItsHandleUntilItsReportReachedTheApplication)
{
    CApplication app;
    std::promise<void> release;
    std::shared_future<void> released(release.get_future());
    std::atomic<bool> bInReport{false};
    // Holds the server's report inside the application until the test releases it. It captures
    // locals by reference, so the report must have finished before they go out of scope.
    app.fnOnReport = [&](const DataCall&) {
        bInReport = true;
        released.wait();
    };
    WORD wPort = 0;
    LONG iListen = Listen(app, &wPort);
    ASSERT_GE(iListen, 0);
    {
        CDevice dev(wPort);
        ASSERT_TRUE(dev.Send(ZepaSessionId("late-report")));
        ASSERT_TRUE(app.WaitNewLinks(1));
        // The reset is what brings about the report that the callback then holds.
        dev.Abort();
    }
    ASSERT_TRUE(WaitUntil([&] { return bInReport.load(); }));
    LONG iHandle = app.NewLinks()[0].iHandle;
    // the application stops the session while its report is still being delivered
    std::future<BOOL> stop = std::async(std::launch::async, [iHandle] { return ZEPA_SMS_StopStreaming(iHandle); });
    // Still waiting after 300 ms shows the stop blocked on the report. It runs on its own thread,
    // since the test's thread has to release the report.
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(SessionCount(), 1u) << "the handle went back before the report was delivered";
    release.set_value();
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_TRUE(stop.get());
    // The handle is back as soon as the stop returns, so no poll is needed.
    EXPECT_EQ(SessionCount(), 0u);
    EXPECT_TRUE(ZEPA_SMS_StopListen(iListen));
}

} // namespace
