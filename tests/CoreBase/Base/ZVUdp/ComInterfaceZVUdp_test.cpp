// The reliable-UDP function interface: handles outside 0 to 0x4FFF are refused with error 17 by every
// function but COM_ZVUDP_SetRecvFun, bad create records are refused, classes are checked, and the core
// makes the link manager on first use.
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceZVUdp.h"
#include "CoreGlobalCtrlBase.h"
#include "ZVUDPLinkMgr.h"
#include "ZVUdpTestUtil.h"

#include "LogCapture.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace zvudp_test;

namespace {

// Captures the core's log from debug level up during each test, so that a refusal can be checked
// by the line it logs as well as by its result.
class ComInterfaceZVUdp : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pLog.reset(new zepa_test::CoreLogCapture(ENUM_LOG_LEVEL_DBG));
        ASSERT_TRUE(m_pLog->Started());
    }
    void TearDown() override { m_pLog.reset(); }
    std::unique_ptr<zepa_test::CoreLogCapture> m_pLog;
};

// Wraps functions with different parameters as one call that takes only the handle, so a single
// loop can run them all. llFailure is what each returns when it refuses: 0 for those that answer
// yes or no, -1 for those that return a count or a socket.
struct HandleCall {
    const char* szName;
    std::function<long long(int)> fn;
    long long llFailure;
};

TEST_F(ComInterfaceZVUdp, HandlesOutOfRangeAreRefused)
{
    ZVUDP_SOCKADDR st = Local(1);
    BYTE buf[16] = {0};
    ZVUDP_STREAM_ADJUST_PARAM adj{};
    const HandleCall calls[] = {
        {"Interim_ZVUDP_Bind", [&](int h) { return Interim_ZVUDP_Bind(h, &st); }, 0},
        {"Interim_ZVUDP_Listen", [&](int h) { return Interim_ZVUDP_Listen(h, nullptr, &RecordStore::OnRecv); }, 0},
        {"Interim_ZVUDP_Close", [&](int h) { return Interim_ZVUDP_Close(h); }, 0},
        {"COM_ZVUDP_SendTo", [&](int h) { return COM_ZVUDP_SendTo(h, buf, 4, nullptr, 0); }, -1},
        {"COM_ZVUDP_RecvFrom", [&](int h) { return COM_ZVUDP_RecvFrom(h, buf, 16, nullptr, 0); }, -1},
        {"COM_ZVUDP_Connect", [&](int h) { return COM_ZVUDP_Connect(h, &st, 10); }, 0},
        {"COM_ZVUDP_CloseConnect", [&](int h) { return COM_ZVUDP_CloseConnect(h); }, 0},
        {"COM_ZVUDP_ShutDown", [&](int h) { return COM_ZVUDP_ShutDown(h, 2); }, 0},
        {"COM_ZVUDP_SetSockBuffSize", [&](int h) { return COM_ZVUDP_SetSockBuffSize(h, 1, 1); }, 0},
        {"COM_ZVUDP_GetSockBuffSize", [&](int h) { return COM_ZVUDP_GetSockBuffSize(h, nullptr, nullptr); }, 0},
        {"COM_ZVUDP_GetSocket", [&](int h) { return COM_ZVUDP_GetSocket(h); }, -1},
        {"COM_ZVUDP_SetNoBlock", [&](int h) { return COM_ZVUDP_SetNoBlock(h, 1); }, 0},
        {"COM_ZVUDP_SetReuseAddr", [&](int h) { return COM_ZVUDP_SetReuseAddr(h, 1); }, 0},
        {"COM_ZVUDP_SetStreamAjustParam", [&](int h) { return COM_ZVUDP_SetStreamAjustParam(h, &adj); }, 0},
        {"COM_ZVUDP_SetStreamBitrate", [&](int h) { return COM_ZVUDP_SetStreamBitrate(h, 100); }, 0},
    };
    // 0x5000 is the first value past the range; the other two are a negative handle and the
    // largest int.
    for (int iHandle : {0x5000, -1, 0x7FFFFFFF}) {
        for (const HandleCall& c : calls) {
            // Cleared before each call, so an error left by the one before cannot pass the check.
            CoreBase_SetLastError(0);
            EXPECT_EQ(c.llFailure, c.fn(iHandle)) << c.szName << " " << iHandle;
            EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError()) << c.szName << " " << iHandle;
        }
        CoreBase_SetLastError(0);
        EXPECT_FALSE(COM_ZVUDP_SetRecvFun(iHandle, &RecordStore::OnRecv, nullptr));
        EXPECT_EQ(0, CoreBase_GetLastError()) << "SetRecvFun refuses silently";
    }
    // 20480 is 0x5000 in decimal, as the log prints the handle.
    EXPECT_FALSE(m_pLog->Matching("[20480]COM_ZVUDP_SendTo, Invalid iZVUDPHandle").empty());
}

TEST_F(ComInterfaceZVUdp, ShutDownChecksHowBeforeTheHandle)
{
    CoreBase_SetLastError(0);
    // Both arguments are wrong here, and only the complaint about iHow may appear in the log. That
    // shows which check runs first.
    EXPECT_FALSE(COM_ZVUDP_ShutDown(0x5000, 3));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    EXPECT_FALSE(m_pLog->Matching("COM_ZVUDP_ShutDown, Invalid iHow[3]").empty());
    EXPECT_TRUE(m_pLog->Matching("[20480]COM_ZVUDP_ShutDown, Invalid iZVUDPHandle").empty());
}

TEST_F(ComInterfaceZVUdp, CreateRecordsAreChecked)
{
    // Each row has one bad field and leaves the other at 0, so the logged line names the field
    // that caused the refusal.
    struct Row {
        const char* szName;
        int iType, iMode;
        int iError;
        const char* szLine;
    } rows[] = {
        {"ModeTwo", 0, 2, NET_LUM_PARAM_ERROR, "Interim_ZVUDP_Create, Invalid enumMode[2]"},
        {"TypeTwo", 2, 0, NET_LUM_PARAM_ERROR, "Interim_ZVUDP_Create, Invalid enumType[2]"},
    };
    for (const Row& row : rows) {
        ZVUDP_CREATE_COND st{};
        st.iAf = 2;
        st.enumType = row.iType;
        st.enumMode = row.iMode;
        CoreBase_SetLastError(0);
        EXPECT_EQ(-1, Interim_ZVUDP_Create(&st)) << row.szName;
        EXPECT_EQ(row.iError, CoreBase_GetLastError()) << row.szName;
        EXPECT_FALSE(m_pLog->Matching(row.szLine).empty()) << row.szName;
    }
    for (int iMode : {0, 1}) {
        ZVUDP_CREATE_COND st{};
        st.iAf = 2;
        st.enumType = ENUM_ZVUDP_TYPE_STREAM;
        st.enumMode = iMode;
        int h = Interim_ZVUDP_Create(&st);
        EXPECT_GE(h, 0) << "a stream link, mode " << iMode;
        // Closed at once, so that the two links do not keep their handles in use for later tests.
        EXPECT_TRUE(Interim_ZVUDP_Close(h));
    }
    CoreBase_SetLastError(0);
    EXPECT_EQ(-1, COM_ZVUDP_Create(nullptr));
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());

    /* Past the interface's checks, the manager refuses an unknown type itself. */
    ZVUDP_CREATE_COND_EX ex{};
    // Calling the manager directly goes round the interface, whose own type check would have
    // stopped this record earlier.
    ex.stCond.enumType = 2;
    ex.bCreateFlag = 1;
    EXPECT_EQ(-1, Marlo::GetZVUDPLinkMgr()->Create(&ex));
    EXPECT_FALSE(m_pLog->Matching("CZVUDPLinkMgr::NewMemoryObject, Invalid enumType[2]").empty());
}

TEST_F(ComInterfaceZVUdp, ClassesAreCheckedAndEmptyHandlesFail)
{
    Server server;
    ASSERT_TRUE(server.Ok());
    CoreBase_SetLastError(0);
    // The handle is in range and in use, so the refusal comes from the kind of object behind it.
    EXPECT_FALSE(COM_ZVUDP_SetStreamBitrate(server.Handle(), 1000)) << "a dispatcher is no stream link";
    EXPECT_EQ(NET_LUM_PARAM_ERROR, CoreBase_GetLastError());
    EXPECT_FALSE(m_pLog->Matching("COM_ZVUDP_SetStreamBitrate, GetMember Failed").empty());
    // A missing parameter record gives -1, whereas a handle out of range makes the same function
    // return 0. Callers cannot test for just one of the two.
    EXPECT_EQ(-1, COM_ZVUDP_SetStreamAjustParam(server.Handle(), nullptr));
    int iSnd = 0, iRcv = 0;
    // A size of 0 is not taken literally: the send size reads back as 32768, while the receive
    // size reads back as given.
    EXPECT_TRUE(COM_ZVUDP_SetSockBuffSize(server.Handle(), 0, 65536));
    EXPECT_TRUE(COM_ZVUDP_GetSockBuffSize(server.Handle(), &iSnd, &iRcv));
    EXPECT_EQ(32768, iSnd);
    EXPECT_EQ(65536, iRcv);
    EXPECT_GE(COM_ZVUDP_GetSocket(server.Handle()), 0);

    // The highest handle in range, 20479, passes the range check and fails only because nothing is
    // open there.
    const int iEmpty = 0x4FFF;
    EXPECT_FALSE(Interim_ZVUDP_Close(iEmpty));
    EXPECT_EQ(-1, COM_ZVUDP_SendTo(iEmpty, "x", 1, nullptr, 0));
    EXPECT_EQ(0, COM_ZVUDP_RecvFrom(iEmpty, nullptr, 0, nullptr, 0)) << "a lock failure reads as nothing";
}

TEST_F(ComInterfaceZVUdp, ARawDatagramReachesTheOwnerAsRaw)
{
    Server server;
    ASSERT_TRUE(server.Ok());
    RawPeer peer;
    peer.SendTo(server.Port(), {'R', 'U', 'D', 'P', 0x0C, 0x01, 0, 0, 0, 0, 0}); /* 11 bytes: raw */
    // The datagram is delivered through a callback after SendTo has returned, so the record has to
    // be waited for.
    ASSERT_TRUE(server.Store().WaitCount(ENUM_ZVUDP_RECV_FIRST, 1, 3000));
    std::vector<Record> recs = server.Store().Records();
    // No link belongs to a raw datagram, so the callback gets -1 in place of a handle.
    EXPECT_EQ(-1, recs[0].iHandle);
    EXPECT_EQ(ENUM_ZVUDP_DATA_RAW, recs[0].iType);
    EXPECT_EQ(11u, recs[0].data.size());
    EXPECT_EQ("127.0.0.1", recs[0].strAddr);
}

TEST_F(ComInterfaceZVUdp, CloseFromTheOwnCallbackDoesNotDeadlock)
{
    // Made on the heap so that the test can choose when the server goes, which must be after its
    // handle has been closed from the callback.
    Server* pServer = new Server();
    ASSERT_TRUE(pServer->Ok());
    const int iHandle = pServer->Handle();
    // -1 means that the hook has not run yet; after that it holds the result of the close, 0 or 1.
    std::atomic<int> iClosed{-1};
    // The hook closes the very handle whose callback is running. A close that waited for that
    // callback to end would never return.
    pServer->Store().SetHook([&](const Record&) { iClosed.store(Interim_ZVUDP_Close(iHandle)); });
    RawPeer peer;
    peer.SendTo(pServer->Port(), {'h', 'i'});
    ASSERT_TRUE(zepa_test::WaitUntil([&] { return iClosed.load() >= 0; }));
    EXPECT_EQ(1, iClosed.load());
    // The close returns before the object is gone, so the port is polled until the handle no
    // longer has one.
    EXPECT_TRUE(zepa_test::WaitUntil([&] { return PortOf(iHandle) == 0; })) << "destroyed away from its thread";
    delete pServer; /* its close finds the handle gone */
}

TEST_F(ComInterfaceZVUdp, TheCoreMakesTheManagerOnce)
{
    Marlo::CZVUDPLinkMgr* p = Marlo::GetZVUDPLinkMgr();
    ASSERT_NE(nullptr, p);
    // A second call must return the same manager, or handles made through one would be unknown to
    // the other.
    EXPECT_EQ(p, Marlo::GetZVUDPLinkMgr());
    EXPECT_EQ((DWORD)ZVUDP_LINK_MGR_SIZE, p->GetTotalNum());
    // The manager must also be registered as a service of the core, not just reachable through its
    // getter.
    EXPECT_TRUE(GetCoreGlobalCtrl()->HasService(Marlo::ENUM_CORE_SERVICE_ZVUDP_LINK_MGR));
}

} // namespace
