/*
 * Checks how CMsgCallBackBase hands reports to whoever registered for them. A test registers a
 * receiver, posts a report, and then looks at what arrived in a global recorder. Window messages
 * go through an installed poster on the reporting thread, while callbacks run on pool threads, so
 * their arrival has to be awaited. The recorders keep their entries from test to test, which is
 * why a test notes the size first and looks only at what came after. Gates hold deliveries open to
 * show the limit on parallel ones, and that registration and destruction wait for them.
 */
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "MsgCallBack.h"
#include "PoolTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pooltest;
using Marlo::CMsgCallBackBase;

namespace {

// ---- the window poster the tests install ----
struct PostedMessage {
    void* hWnd;
    DWORD dwMessage;
    UINT64 wParam;
    INT64 lParam;
    std::thread::id tid;
};
Recorder<PostedMessage> g_posted;
// The answer the poster gives; FALSE stands in for a window that cannot take the message.
std::atomic<BOOL> g_bPosterAccepts{TRUE};

// Records the message before answering, so a refused one is recorded too. The window handle is
// stored and never used as a pointer, which lets the tests pass made-up values.
BOOL TestPoster(void* hWnd, DWORD dwMessage, UINT64 wParam, INT64 lParam)
{
    g_posted.Add(PostedMessage{hWnd, dwMessage, wParam, lParam, std::this_thread::get_id()});
    return g_bPosterAccepts.load();
}

// ---- message callback ----
struct MessageSeen {
    DWORD dwType;
    LONG iUserID;
    LONG lHandle;
    void* pUser;
    // The last error as the callback saw it, read while the delivery was running.
    int iLastError;
    std::thread::id tid;
};
Recorder<MessageSeen> g_messages;

void MessageCallBack(DWORD dwType, LONG iUserID, LONG lHandle, void* pUser)
{
    g_messages.Add(MessageSeen{dwType, iUserID, lHandle, pUser, CoreBase_GetLastError(), std::this_thread::get_id()});
}

// ---- exception callbacks ----
Recorder<INTER_EXCEPTION_INFO> g_exceptions;
// Kept apart from the records and matched to them by position. That works only while deliveries do
// not overlap, since two running at once could add to the two lists in different orders.
Recorder<void*> g_exceptionUsers;
void ExceptionCallBack(void* pRecord, void* pUser)
{
    // The user first: a test that saw the record come reads its user next.
    g_exceptionUsers.Add(pUser);
    // Stores a copy, because the test looks at the record after the delivery has returned.
    g_exceptions.Add(*static_cast<INTER_EXCEPTION_INFO*>(pRecord));
}

Recorder<INTER_MODULE_EXCEPTION> g_modules;
void ModuleCallBack(void* pRecord, void* pUser)
{
    (void)pUser;
    g_modules.Add(*static_cast<INTER_MODULE_EXCEPTION*>(pRecord));
}

// Serves both exception and module registrations, which take the same record. A null fn gives the
// record that must be refused.
INTER_EXCEPTION_CB_PARAM Registration(INTER_EXCEPTION_CB fn, void* pUser)
{
    INTER_EXCEPTION_CB_PARAM st;
    memset(&st, 0, sizeof(st));
    st.fnCB = fn;
    st.pUser = pUser;
    return st;
}

// The fixture tests a dispatcher of its own, apart from the one the core makes when it starts.
class MsgCallBackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        Interim_SetWindowPoster(TestPoster);
        // One test turns this off, so it is set again for each.
        g_bPosterAccepts = TRUE;
        m_pMsg = new CMsgCallBackBase;
        ASSERT_TRUE(m_pMsg->IsResourceOK());
    }
    void TearDown() override
    {
        // The dispatcher goes first: its destructor waits for running deliveries, which still need
        // the core and its threads.
        delete m_pMsg;
        Interim_SetWindowPoster(nullptr);
        CoreBase_Fini();
    }
    CMsgCallBackBase* m_pMsg = nullptr;
};

// When both a window and a callback are registered, the window alone gets the report. The type
// travels in wParam and the handle in lParam, and the post is complete when the call returns, so
// no waiting is needed before reading the recorder.
TEST_F(MsgCallBackTest, WindowMessageIsPostedByTheReportingThread)
{
    size_t n0 = g_posted.Size(), m0 = g_messages.Size();
    int user = 0;
    void* hWnd = reinterpret_cast<void*>(0x1234);
    ASSERT_EQ(m_pMsg->SetExceptionMessOrCallBack(0x407, hWnd, MessageCallBack, &user), 0);
    CoreBase_SetLastError(0);
    EXPECT_EQ(m_pMsg->PostMessageOrCallBack(258, 0, 5, 10), 0);
    // The last argument becomes the last error on the reporting thread as well.
    EXPECT_EQ(CoreBase_GetLastError(), 10);
    EXPECT_EQ(m_pMsg->PostMessageOrCallBack(259, 7, -3, 11), 0);
    std::vector<PostedMessage> posted = g_posted.Get();
    ASSERT_EQ(posted.size(), n0 + 2);
    EXPECT_EQ(posted[n0].hWnd, hWnd);
    EXPECT_EQ(posted[n0].dwMessage, 0x407u);
    EXPECT_EQ(posted[n0].wParam, 258u);
    EXPECT_EQ(posted[n0].lParam, 5);
    EXPECT_EQ(posted[n0].tid, std::this_thread::get_id());
    EXPECT_EQ(posted[n0 + 1].wParam, 259u);
    EXPECT_EQ(posted[n0 + 1].lParam, -3); // sign-extended
    // The callback registered beside the window is not called.
    SleepMs(50);
    // A wrong callback would arrive later from a pool thread, so the check comes after a short
    // sleep.
    EXPECT_EQ(g_messages.Size(), m0);
}

// Two ways to fail, a poster that answers FALSE and no poster at all, give the same result: -1,
// and a last error of 41 in place of the 10 that was passed in.
TEST_F(MsgCallBackTest, WindowMessageThatCannotBePostedIsAFailure)
{
    ASSERT_EQ(m_pMsg->SetExceptionMessOrCallBack(0x407, reinterpret_cast<void*>(0x1), nullptr, nullptr), 0);
    g_bPosterAccepts = FALSE;
    CoreBase_SetLastError(0);
    EXPECT_EQ(m_pMsg->PostMessageOrCallBack(258, 0, 5, 10), -1);
    EXPECT_EQ(CoreBase_GetLastError(), 41);
    Interim_SetWindowPoster(nullptr);
    CoreBase_SetLastError(0);
    EXPECT_EQ(m_pMsg->PostMessageOrCallBack(258, 0, 5, 10), -1);
    EXPECT_EQ(CoreBase_GetLastError(), 41);
}

// Each delivery must carry the error of its own report, although two may run at the same time:
// type 258 goes with 10 and type 260 with 12.
TEST_F(MsgCallBackTest, MessageCallbackRunsOnThePoolWithTheLastErrorSet)
{
    size_t m0 = g_messages.Size();
    int user = 0;
    ASSERT_EQ(m_pMsg->SetExceptionMessOrCallBack(0, nullptr, MessageCallBack, &user), 0);
    EXPECT_EQ(m_pMsg->PostMessageOrCallBack(258, 0, 5, 10), 0);
    EXPECT_EQ(m_pMsg->PostMessageOrCallBack(260, 3, 9, 12), 0);
    ASSERT_TRUE(WaitUntil([&] { return g_messages.Size() == m0 + 2; }, 5000));
    std::vector<MessageSeen> seen = g_messages.Get();
    // Two pool threads may deliver them in either order.
    for (size_t i = m0; i < seen.size(); ++i) {
        const MessageSeen& s = seen[i];
        // The reporting thread must not run the callback itself.
        EXPECT_NE(s.tid, std::this_thread::get_id());
        EXPECT_EQ(s.pUser, &user);
        if (s.dwType == 258) {
            EXPECT_EQ(s.iUserID, 0);
            EXPECT_EQ(s.lHandle, 5);
            EXPECT_EQ(s.iLastError, 10);
        } else {
            EXPECT_EQ(s.dwType, 260u);
            EXPECT_EQ(s.iUserID, 3);
            EXPECT_EQ(s.lHandle, 9);
            EXPECT_EQ(s.iLastError, 12);
        }
    }
}

// Having no receiver is not an error: the call returns 0 and the report is dropped.
TEST_F(MsgCallBackTest, NothingRegisteredDeliversNothing)
{
    size_t n0 = g_posted.Size(), m0 = g_messages.Size();
    EXPECT_EQ(m_pMsg->PostMessageOrCallBack(258, 0, 5, 10), 0);
    SleepMs(30);
    EXPECT_EQ(g_posted.Size(), n0);
    EXPECT_EQ(g_messages.Size(), m0);
    // Clearing a registration works the same way.
    ASSERT_EQ(m_pMsg->SetExceptionMessOrCallBack(0, nullptr, MessageCallBack, nullptr), 0);
    // A null window together with a null callback removes the registration made just above.
    ASSERT_EQ(m_pMsg->SetExceptionMessOrCallBack(0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(m_pMsg->PostMessageOrCallBack(258, 0, 5, 10), 0);
    SleepMs(30);
    EXPECT_EQ(g_messages.Size(), m0);
}

TEST_F(MsgCallBackTest, ExceptionArrivesWithItsDetailAndZeroTail)
{
    size_t e0 = g_exceptions.Size();
    int user = 0;
    INTER_EXCEPTION_CB_PARAM reg = Registration(ExceptionCallBack, &user);
    ASSERT_TRUE(m_pMsg->SetExceptionCallback(&reg));
    INTER_EXCEPTION_PARAM ex;
    memset(&ex, 0, sizeof(ex));
    ex.dwType = 0x8001;
    ex.dwValue = 77;
    ex.dwError = 33;
    for (int i = 0; i < INTER_EXCEPTION_DETAIL_LEN; ++i) {
        // Every byte differs from its neighbour, so a shifted or shortened copy would not match.
        ex.byDetail[i] = (BYTE)(i + 1);
    }
    EXPECT_TRUE(m_pMsg->PostException(&ex));
    ASSERT_TRUE(WaitUntil([&] { return g_exceptions.Size() == e0 + 1; }, 5000));
    INTER_EXCEPTION_INFO info = g_exceptions.Get()[e0];
    EXPECT_EQ(info.dwType, 0x8001u);
    EXPECT_EQ(info.dwValue, 77u);
    EXPECT_EQ(info.dwError, 33u);
    EXPECT_EQ(memcmp(info.byDetail, ex.byDetail, sizeof(ex.byDetail)), 0);
    // The delivered record has a tail that the posted one lacks; it must arrive as zeros and not
    // as leftover memory.
    for (BYTE b : info.byRes) {
        ASSERT_EQ(b, 0);
    }
    ASSERT_GT(g_exceptionUsers.Size(), e0);
    EXPECT_EQ(g_exceptionUsers.Get()[e0], &user);
}

TEST_F(MsgCallBackTest, RefusalsSetParameterError)
{
    INTER_EXCEPTION_PARAM ex;
    memset(&ex, 0, sizeof(ex));
    INTER_MODULE_EXCEPTION mod;
    memset(&mod, 0, sizeof(mod));
    INTER_EXCEPTION_CB_PARAM noFn = Registration(nullptr, nullptr);
    // The order matters for the first two rows: they need a dispatcher with nothing registered
    // yet. The later rows are all refused, so they leave it that way. Every refusal sets error 17.
    struct {
        const char* what;
        std::function<BOOL()> call;
    } cases[] = {
        {"exception before registration", [&] { return m_pMsg->PostException(&ex); }},
        {"module exception before registration", [&] { return m_pMsg->PostModuleException(&mod); }},
        {"null exception record", [&] { return m_pMsg->PostException(nullptr); }},
        {"null module record", [&] { return m_pMsg->PostModuleException(nullptr); }},
        {"null registration", [&] { return m_pMsg->SetExceptionCallback(nullptr); }},
        {"null callback", [&] { return m_pMsg->SetExceptionCallback(&noFn); }},
        {"null module registration", [&] { return m_pMsg->SetModuleExceptionCallback(nullptr); }},
        {"null module callback", [&] { return m_pMsg->SetModuleExceptionCallback(&noFn); }},
    };
    for (auto& c : cases) {
        CoreBase_SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(CoreBase_GetLastError(), 17) << c.what;
    }
    // A registration once made is never cleared by a refused one.
    INTER_EXCEPTION_CB_PARAM reg = Registration(ExceptionCallBack, nullptr);
    ASSERT_TRUE(m_pMsg->SetExceptionCallback(&reg));
    // A null function clears a message registration, but here it is refused and the earlier
    // callback stays, as the delivery below shows.
    EXPECT_FALSE(m_pMsg->SetExceptionCallback(&noFn));
    size_t e0 = g_exceptions.Size();
    EXPECT_TRUE(m_pMsg->PostException(&ex));
    EXPECT_TRUE(WaitUntil([&] { return g_exceptions.Size() == e0 + 1; }, 5000));
}

TEST_F(MsgCallBackTest, ModuleExceptionCarriesOnlyItsEightFields)
{
    size_t m0 = g_modules.Size();
    INTER_EXCEPTION_CB_PARAM reg = Registration(ModuleCallBack, nullptr);
    ASSERT_TRUE(m_pMsg->SetModuleExceptionCallback(&reg));
    INTER_MODULE_EXCEPTION mod;
    // Bytes outside the eight fields hold 0xAB. Had the record been copied whole, they would
    // arrive as 0xAB, while the expected record has zeros there.
    memset(&mod, 0xAB, sizeof(mod));
    mod.dwModuleType = 4;
    mod.dwExceptionType = 3;
    mod.iUserID = 17;
    mod.dwError = 10;
    mod.pCbData = reinterpret_cast<void*>(0x1111);
    mod.pUser = reinterpret_cast<void*>(0x2222);
    mod.byWayType = 1;
    mod.byMode = 2;
    EXPECT_TRUE(m_pMsg->PostModuleException(&mod));
    ASSERT_TRUE(WaitUntil([&] { return g_modules.Size() == m0 + 1; }, 5000));
    INTER_MODULE_EXCEPTION got = g_modules.Get()[m0];
    INTER_MODULE_EXCEPTION want;
    memset(&want, 0, sizeof(want));
    want.dwModuleType = 4;
    want.dwExceptionType = 3;
    want.iUserID = 17;
    want.dwError = 10;
    want.pCbData = mod.pCbData;
    want.pUser = mod.pUser;
    want.byWayType = 1;
    want.byMode = 2;
    // Compares every byte, so padding and reserved space count too.
    EXPECT_EQ(memcmp(&got, &want, sizeof(want)), 0);
}

// Deliveries that hold on until released, to see how many pool threads run them at once.
Gate* g_pDeliveryGate = nullptr;
std::atomic<int> g_iGatedDone{0};
// Holds a pool thread until the gate opens and counts only after that. The gate pointer must be
// set before the first report is posted, and the gate must live until the last waiting delivery
// has left it.
void GatedCallBack(void*, void*)
{
    g_pDeliveryGate->Wait();
    ++g_iGatedDone;
}

// Eight threads post 4 reports each, 32 in all, to a dispatcher that has delivered nothing so far.
// With one pool at most 10 can stand at the gate; if the race made two pools, up to 20 could.
TEST_F(MsgCallBackTest, RacingFirstDeliveriesShareOnePool)
{
    Gate gate;
    g_pDeliveryGate = &gate;
    g_iGatedDone = 0;
    INTER_EXCEPTION_CB_PARAM reg = Registration(GatedCallBack, nullptr);
    ASSERT_TRUE(m_pMsg->SetExceptionCallback(&reg));
    DWORD dwMax = GetCoreGlobalCtrl()->GetThreadPoolParam(ENUM_COREBASE_THREADPOOL_MSGCB).dwMaxCount;
    // The limit has to stay well below the 32 reports, or the gate count would prove nothing.
    ASSERT_EQ(dwMax, 10u);
    std::atomic<bool> go{false};
    std::atomic<int> iPosted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Spins until all eight threads exist, so that their first posts come as close
            // together as possible.
            while (!go.load()) {
            }
            INTER_EXCEPTION_PARAM ex;
            memset(&ex, 0, sizeof(ex));
            for (int k = 0; k < 4; ++k) {
                if (m_pMsg->PostException(&ex)) {
                    ++iPosted;
                }
            }
        });
    }
    go = true;
    for (auto& th : threads) {
        th.join();
    }
    // Posting does not wait for a free thread: all 32 are accepted while no more than 10 can run,
    // and the rest are queued.
    EXPECT_EQ(iPosted.load(), 32);
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == (int)dwMax; }, 5000));
    SleepMs(50);
    // A second pool would run more than its maximum at once.
    EXPECT_EQ(gate.Waiting(), (int)dwMax);
    gate.Open();
    // All 32 must be through before the test returns, because the gate is a local variable that
    // the deliveries still use.
    EXPECT_TRUE(WaitUntil([&] { return g_iGatedDone.load() == 32; }, 5000));
}

// ---- registration from inside a delivery ----
CMsgCallBackBase* g_pInside = nullptr;
// Counts successful changes made by either kind of callback, so the test below expects 1 after the
// first and 2 after the second.
std::atomic<int> g_iSwitched{0};
std::atomic<int> g_iSecond{0};

void SecondCallBack(void*, void*)
{
    ++g_iSecond;
}

// Registers from the very thread that runs the delivery. A registration normally waits for running
// deliveries, so one that also waited for its own would never return.
void SwitchingCallBack(void*, void*)
{
    INTER_EXCEPTION_CB_PARAM reg = Registration(SecondCallBack, nullptr);
    if (g_pInside->SetExceptionCallback(&reg)) {
        ++g_iSwitched;
    }
}

void UnregisteringMessageCallBack(DWORD, LONG, LONG, void*)
{
    // This call reports success with 0, unlike the exception registration, which returns TRUE.
    if (g_pInside->SetExceptionMessOrCallBack(0, nullptr, nullptr, nullptr) == 0) {
        ++g_iSwitched;
    }
}

TEST_F(MsgCallBackTest, ReRegistrationFromInsideADeliveryDoesNotHang)
{
    g_pInside = m_pMsg;
    g_iSwitched = 0;
    g_iSecond = 0;
    INTER_EXCEPTION_CB_PARAM reg = Registration(SwitchingCallBack, nullptr);
    ASSERT_TRUE(m_pMsg->SetExceptionCallback(&reg));
    INTER_EXCEPTION_PARAM ex;
    memset(&ex, 0, sizeof(ex));
    ASSERT_TRUE(m_pMsg->PostException(&ex));
    ASSERT_TRUE(WaitUntil([&] { return g_iSwitched.load() == 1; }, 5000)) << "the writer hung inside the delivery";
    // The second report must reach the new callback, which proves that the change made inside the
    // first delivery took effect.
    ASSERT_TRUE(m_pMsg->PostException(&ex));
    EXPECT_TRUE(WaitUntil([&] { return g_iSecond.load() == 1; }, 5000));

    // A message callback that unregisters itself.
    ASSERT_EQ(m_pMsg->SetExceptionMessOrCallBack(0, nullptr, UnregisteringMessageCallBack, nullptr), 0);
    EXPECT_EQ(m_pMsg->PostMessageOrCallBack(258, 0, 1, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return g_iSwitched.load() == 2; }, 5000)) << "the writer hung inside the delivery";
    // Nothing is registered any more, so this report is dropped with 0 and the counter stays at 2.
    EXPECT_EQ(m_pMsg->PostMessageOrCallBack(258, 0, 1, 0), 0);
    SleepMs(30);
    EXPECT_EQ(g_iSwitched.load(), 2);
}

TEST_F(MsgCallBackTest, RegistrationFromElsewhereWaitsForARunningDelivery)
{
    Gate gate;
    g_pDeliveryGate = &gate;
    INTER_EXCEPTION_CB_PARAM reg = Registration(GatedCallBack, nullptr);
    ASSERT_TRUE(m_pMsg->SetExceptionCallback(&reg));
    INTER_EXCEPTION_PARAM ex;
    memset(&ex, 0, sizeof(ex));
    ASSERT_TRUE(m_pMsg->PostException(&ex));
    // Makes sure the delivery is inside the callback before the other thread starts; otherwise the
    // registration could finish with nothing to wait for.
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }, 5000));
    std::atomic<bool> bSet{false};
    std::thread setter([&] {
        INTER_EXCEPTION_CB_PARAM other = Registration(SecondCallBack, nullptr);
        EXPECT_TRUE(m_pMsg->SetExceptionCallback(&other));
        bSet = true;
    });
    SleepMs(60);
    // The registration is still blocked after 60 ms, because the old callback is held at the gate.
    // It may finish only once the gate opens.
    EXPECT_FALSE(bSet.load());
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return bSet.load(); }, 5000));
    setter.join();
}

TEST_F(MsgCallBackTest, DestructionWaitsForDeliveries)
{
    Gate gate;
    g_pDeliveryGate = &gate;
    // A dispatcher of its own, since the test deletes it and the fixture deletes the other one.
    CMsgCallBackBase* pMsg = new CMsgCallBackBase;
    INTER_EXCEPTION_CB_PARAM reg = Registration(GatedCallBack, nullptr);
    ASSERT_TRUE(pMsg->SetExceptionCallback(&reg));
    INTER_EXCEPTION_PARAM ex;
    memset(&ex, 0, sizeof(ex));
    ASSERT_TRUE(pMsg->PostException(&ex));
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }, 5000));
    // Timed from before the opener starts: its sleep cannot begin earlier, however late it runs.
    auto t0 = std::chrono::steady_clock::now();
    // Another thread has to open the gate, because delete blocks this one until the delivery ends.
    std::thread opener([&] {
        SleepMs(60);
        gate.Open();
    });
    delete pMsg;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    opener.join();
    // The gate opens after a sleep of 60 ms at the earliest, so a delete that waited takes about
    // that long. The bound of 50 leaves room for timer tolerance.
    EXPECT_GE(ms, 50);
    EXPECT_EQ(gate.Waiting(), 0);
}

// Uses no fixture, because the count of starts must begin at zero and the fixture would already
// have started the core. Starts are counted: the second one keeps the same dispatcher, the first
// stop leaves it in place, and the stop that matches the first start removes it.
TEST(MsgCallBackCore, TheCoreMakesOneDispatcherPerStart)
{
    EXPECT_EQ(GetCoreGlobalCtrl()->GetMsgCallBackBase(), nullptr);
    ASSERT_TRUE(CoreBase_Init());
    CMsgCallBackBase* p = GetCoreGlobalCtrl()->GetMsgCallBackBase();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GetCoreGlobalCtrl()->GetMsgCallBackBase(), p);
    ASSERT_TRUE(CoreBase_Init());
    EXPECT_EQ(GetCoreGlobalCtrl()->GetMsgCallBackBase(), p);
    CoreBase_Fini();
    EXPECT_EQ(GetCoreGlobalCtrl()->GetMsgCallBackBase(), p);
    CoreBase_Fini();
    EXPECT_EQ(GetCoreGlobalCtrl()->GetMsgCallBackBase(), nullptr);
}

} // namespace
