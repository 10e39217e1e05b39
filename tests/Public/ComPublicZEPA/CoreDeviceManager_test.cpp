// Both device-record stores: which operations create a record and which refuse an unknown device,
// fields cut to their size, the IV placement of each generation, and many threads on one store.
#include "LogCapture.h"

#include <gtest/gtest.h>

#include "CoreDeviceManager.h"

#include <algorithm>
#include <functional>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using NETTirel::CCoreDeviceManager;
using NETTirel::CCoreDeviceManagerV2;
using zepa_test::CoreLogCapture;

// Drives each device-record store through its setters and then checks the copy that a lookup hands
// back. The first store is addressed by device ID alone. The second takes a leading number, 0
// throughout these tests, and its lookup also takes the ID's length. A setter that refuses an
// unknown device needs a creating call before it, so the order of calls inside a test matters.
// SessionInfo supplies the session records, and every test works on stores of its own.
class DeviceStore : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so this capture lives for one test body and
    // is gone before the next.
    CoreLogCapture m_log;
};

// Builds a zeroed session record with a uniform key and a rising IV. The IV runs 0x40 to 0x5F, so
// its first half (0x40 to 0x4F) can be told from its second (0x50 to 0x5F) when a test checks
// which part was stored.
DEV_SESSION_KEY_INFO SessionInfo(const char* szID, BYTE byFill, BYTE byVersion)
{
    DEV_SESSION_KEY_INFO struInfo;
    memset(&struInfo, 0, sizeof(struInfo));
    // Copies at most size minus one bytes; the memset above has already put the terminator in the
    // last one.
    strncpy(struInfo.szDeviceID, szID, sizeof(struInfo.szDeviceID) - 1);
    memset(struInfo.bySessionKey, byFill, sizeof(struInfo.bySessionKey));
    for (int i = 0; i < 32; ++i) {
        struInfo.byIV[i] = (BYTE)(0x40 + i);
    }
    struInfo.byProtocolVersion = byVersion;
    return struInfo;
}

/* One row per operation on a device without a record: does it succeed, and does a record appear. */
struct UnknownRow {
    const char* szName;
    // Gives operations with different signatures one shape. Where the lambda returns a constant
    // TRUE, the row is really judged by whether a record appears.
    std::function<BOOL(CCoreDeviceManager&, const char*)> fnCall;
    BOOL bResult;
    bool bCreates;
};

// Runs each row against its own empty store and checks three things: the result, the record count
// and whether a lookup now finds the device.
TEST_F(DeviceStore, UnknownDevice)
{
    // Static, so the lambdas can use it without a capture, which keeps every row the same shape.
    // Its 300 bytes cover the longest length passed, 256.
    static const BYTE s_abyKey[300] = {1, 2, 3};
    const UnknownRow aRows[] = {
        {"find_with_key",
         [](CCoreDeviceManager& m, const char* id) {
             DEV_AUTH_INFO i;
             return m.FindDevAuthInfo(id, s_abyKey, &i);
         },
         FALSE, false},
        {"find",
         [](CCoreDeviceManager& m, const char* id) {
             DEV_AUTH_INFO i;
             return m.FindDevAuthInfo(id, &i);
         },
         FALSE, false},
        {"master_key",
         [](CCoreDeviceManager& m, const char* id) {
             m.SetDevMasterKey(id, s_abyKey, 16);
             return TRUE;
         },
         TRUE, true},
        {"del_master_key", [](CCoreDeviceManager& m, const char* id) { return m.DelMasterKey(id); }, FALSE, false},
        {"share_key", [](CCoreDeviceManager& m, const char* id) { return m.SetDevShareKey(id, s_abyKey, 32); }, FALSE,
         false},
        {"session_key",
         [](CCoreDeviceManager& m, const char* id) {
             // The store takes the device ID from the record itself here, unlike the alarm variant
             // below, which gets it as a separate argument.
             DEV_SESSION_KEY_INFO s = SessionInfo(id, 1, 2);
             return m.SetDevSessionKey(&s, nullptr);
         },
         TRUE, true},
        {"del_session_key",
         [](CCoreDeviceManager& m, const char* id) {
             m.DelDevSessionKey(id, TRUE);
             return TRUE;
         },
         TRUE, false},
        {"alarm_session_key",
         [](CCoreDeviceManager& m, const char* id) {
             DEV_SESSION_KEY_INFO s = SessionInfo(id, 1, 2);
             return m.SetDevAlarmSessionKey(id, &s);
         },
         TRUE, true},
        {"get_alarm_session_key",
         [](CCoreDeviceManager& m, const char* id) {
             DEV_SESSION_KEY_INFO s;
             return m.GetDevAlarmSessionKey(id, &s);
         },
         FALSE, false},
        {"alarm_iv", [](CCoreDeviceManager& m, const char* id) { return m.SetDevAlarmIV(id, s_abyKey, 33); }, TRUE,
         true},
        {"alarm_public_key",
         [](CCoreDeviceManager& m, const char* id) { return m.SetDevAlarmPeerPublicKey(id, s_abyKey, 256); }, TRUE,
         true},
        {"stream_key", [](CCoreDeviceManager& m, const char* id) { return m.SetDevStreamKey(id, s_abyKey, 1); }, FALSE,
         false},
        {"get_version",
         [](CCoreDeviceManager& m, const char* id) {
             BYTE v;
             return m.GetDevProtocolVersion(id, &v);
         },
         FALSE, false},
        {"set_version", [](CCoreDeviceManager& m, const char* id) { return m.SetDevProtocolVersion(id, 3); }, FALSE,
         false},
        {"mqtt_info", [](CCoreDeviceManager& m, const char* id) { return m.SetMqttDevInfo(id, 16); }, TRUE, true},
        {"get_alias",
         [](CCoreDeviceManager& m, const char* id) {
             int16_t a;
             return m.GetMqttTopicAlias(id, &a);
         },
         FALSE, false},
        {"set_alias", [](CCoreDeviceManager& m, const char* id) { return m.SetMqttTopicAlias(id, 7); }, TRUE, true},
    };
    for (const auto& row : aRows) {
        // A store per row keeps a record made by one operation out of the next row's count.
        CCoreDeviceManager store;
        ASSERT_TRUE(store.CheckResource());
        CoreBase_SetLastError(0);
        EXPECT_EQ(row.fnCall(store, "dev-A"), row.bResult) << row.szName;
        // Counted before the lookup below, so the number reflects the row's operation alone.
        EXPECT_EQ(store.GetDeviceCount(), row.bCreates ? 1u : 0u) << row.szName;
        DEV_AUTH_INFO struInfo;
        EXPECT_EQ(store.FindDevAuthInfo("dev-A", &struInfo) != FALSE, row.bCreates) << row.szName;
        if (row.bCreates) {
            // A new record starts with -1 here rather than zero, whichever operation created it.
            EXPECT_EQ(struInfo.iReserved, -1) << row.szName;
        }
    }
    CCoreDeviceManager store;
    DEV_SESSION_KEY_INFO struOut;
    // Cleared first, so a code left by an earlier call cannot satisfy the check below.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(store.GetDevAlarmSessionKey("nobody", &struOut));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
}

// Offers each field more bytes than it holds, then checks both the stored part and bytes that
// should have stayed zero.
TEST_F(DeviceStore, FieldsAreCutToTheirSize)
{
    CCoreDeviceManager store;
    BYTE abyLong[300];
    for (int i = 0; i < 300; ++i) {
        // Values climb from 1, so an overrun would leave a nonzero byte: the first byte past a
        // 16-byte key is 17. The cast wraps at index 255, which holds 0.
        abyLong[i] = (BYTE)(i + 1);
    }
    // Goes first because it creates the record; the share key below is refused for an unknown
    // device. Of the 20 bytes offered, 16 are kept.
    store.SetDevMasterKey("d", abyLong, 20);
    ASSERT_TRUE(store.SetDevAlarmIV("d", abyLong, 40));
    ASSERT_TRUE(store.SetDevAlarmPeerPublicKey("d", abyLong, 300));
    ASSERT_TRUE(store.SetDevShareKey("d", abyLong, 33));
    DEV_AUTH_INFO struInfo;
    ASSERT_TRUE(store.FindDevAuthInfo("d", &struInfo));
    EXPECT_EQ(0, memcmp(struInfo.byMasterKey, abyLong, 16));
    EXPECT_EQ(struInfo.bySessionKey[0], 0); /* the field after the master key is untouched */
    EXPECT_EQ(0, memcmp(struInfo.byAlarmIV, abyLong, 33));
    EXPECT_EQ(struInfo.byStreamKeyType, 0);
    EXPECT_EQ(0, memcmp(struInfo.byAlarmPeerPublicKey, abyLong, 256));
    EXPECT_EQ(0, memcmp(struInfo.byShareKey, abyLong, 32));
    // A short key replaces just the bytes it brings. The field becomes 101 to 104, followed by the
    // old 5 to 16.
    store.SetDevMasterKey("d", abyLong + 100, 4);
    ASSERT_TRUE(store.FindDevAuthInfo("d", &struInfo));
    EXPECT_EQ(0, memcmp(struInfo.byMasterKey, abyLong + 100, 4));
    EXPECT_EQ(0, memcmp(struInfo.byMasterKey + 4, abyLong + 4, 12));
}

// Follows one record through two ways of setting the session IVs, a deletion, and the separate
// alarm key and IV.
TEST_F(DeviceStore, SessionKeysAndIVs)
{
    CCoreDeviceManager store;
    DEV_SESSION_KEY_INFO struInfo = SessionInfo("s", 0x11, 4);
    // With no IV pair given, the first 16 bytes of the record's own IV go into both session IVs.
    ASSERT_TRUE(store.SetDevSessionKey(&struInfo, nullptr));
    DEV_AUTH_INFO struRec;
    ASSERT_TRUE(store.FindDevAuthInfo("s", &struRec));
    EXPECT_EQ(0, memcmp(struRec.bySessionIV1, struInfo.byIV, 16));
    EXPECT_EQ(0, memcmp(struRec.bySessionIV2, struInfo.byIV, 16));
    EXPECT_EQ(struRec.byProtocolVersion, 4);
    BYTE abyPair[32];
    for (int i = 0; i < 32; ++i) {
        abyPair[i] = (BYTE)(0xA0 + i);
    }
    // A given pair is stored crosswise: its first half, 0xA0 to 0xAF, becomes IV2 and its second
    // half, 0xB0 to 0xBF, becomes IV1.
    ASSERT_TRUE(store.SetDevSessionKey(&struInfo, abyPair));
    ASSERT_TRUE(store.FindDevAuthInfo("s", &struRec));
    EXPECT_EQ(0, memcmp(struRec.bySessionIV2, abyPair, 16));
    EXPECT_EQ(0, memcmp(struRec.bySessionIV1, abyPair + 16, 16));
    store.SetDevMasterKey("s", abyPair, 16);
    // With TRUE the master key is wiped along with the session key, which is why one is set just
    // before.
    store.DelDevSessionKey("s", TRUE);
    ASSERT_TRUE(store.FindDevAuthInfo("s", &struRec));
    EXPECT_TRUE(std::all_of(struRec.bySessionKey, struRec.bySessionKey + 64, [](BYTE b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(struRec.byMasterKey, struRec.byMasterKey + 16, [](BYTE b) { return b == 0; }));
    EXPECT_EQ(0, memcmp(struRec.bySessionIV2, abyPair, 16)); /* the IVs stay */
    DEV_SESSION_KEY_INFO struAlarm = SessionInfo("s", 0x22, 9);
    ASSERT_TRUE(store.SetDevAlarmSessionKey("s", &struAlarm));
    ASSERT_TRUE(store.SetDevAlarmIV("s", abyPair, 32));
    DEV_SESSION_KEY_INFO struOut;
    ASSERT_TRUE(store.GetDevAlarmSessionKey("s", &struOut));
    EXPECT_EQ(0, memcmp(struOut.bySessionKey, struAlarm.bySessionKey, 64));
    // The IV read back is the one from SetDevAlarmIV, not the 0x40 series that SessionInfo put
    // into struAlarm.
    EXPECT_EQ(0, memcmp(struOut.byIV, abyPair, 32));
    EXPECT_EQ(struOut.byProtocolVersion, 9);
}

TEST_F(DeviceStore, UnterminatedDeviceIDIsBoundedByItsField)
{
    CCoreDeviceManager store;
    DEV_SESSION_KEY_INFO struInfo = SessionInfo("", 1, 1);
    // Fills the whole field and leaves no terminator, so the store has to stop at the field's end
    // by itself.
    memset(struInfo.szDeviceID, 'q', sizeof(struInfo.szDeviceID));
    ASSERT_TRUE(store.SetDevSessionKey(&struInfo, nullptr));
    DEV_AUTH_INFO struRec;
    EXPECT_TRUE(store.FindDevAuthInfo(std::string(256, 'q').c_str(), &struRec));
}

// Setting an alias on an unknown device creates its record with the MQTT protocol version; setting
// it again changes the alias and leaves a version stored since then alone.
TEST_F(DeviceStore, TopicAliasAndVersion)
{
    CCoreDeviceManager store;
    ASSERT_TRUE(store.SetMqttTopicAlias("m", 12));
    BYTE byVersion = 0;
    ASSERT_TRUE(store.GetDevProtocolVersion("m", &byVersion));
    EXPECT_EQ(byVersion, DEV_MQTT_PROTOCOL_VERSION);
    ASSERT_TRUE(store.SetDevProtocolVersion("m", 3));
    ASSERT_TRUE(store.SetMqttTopicAlias("m", 13));
    ASSERT_TRUE(store.GetDevProtocolVersion("m", &byVersion));
    EXPECT_EQ(byVersion, 3);
    int16_t wAlias = 0;
    ASSERT_TRUE(store.GetMqttTopicAlias("m", &wAlias));
    EXPECT_EQ(wAlias, 13);
    EXPECT_EQ(store.GetDeviceCount(), 1u);
}

// Walks one device of the second store from unknown to created, filled and cleared. The steps
// build on each other, so moving one changes what the later checks see.
TEST_F(DeviceStore, SecondGeneration)
{
    CCoreDeviceManagerV2 store;
    BYTE byVersion = 0;
    EXPECT_FALSE(store.GetDevProtocolVersion(0, "v2", &byVersion));
    SEARCH_NODE_AUTH struRec;
    // The 2 is the length of "v2"; the thread test below passes the string's size in the same
    // place.
    EXPECT_FALSE(store.FindDevAuthInfo(0, "v2", 2, &struRec));
    EXPECT_EQ(store.GetMap()->GetMapSize(), 0u); /* a lookup creates nothing */
    EXPECT_FALSE(store.SetDevShareKey(0, "v2", (const BYTE*)"0123456789abcdef0123456789abcdef", 32));
    // This is the call that creates the record, and its number is read back as the protocol
    // version. Repeating it with 32 updates the same record, so the map size stays 1.
    ASSERT_TRUE(store.SetMqttDevInfo(0, "v2", 16));
    ASSERT_TRUE(store.GetDevProtocolVersion(0, "v2", &byVersion));
    EXPECT_EQ(byVersion, 16);
    ASSERT_TRUE(store.SetMqttDevInfo(0, "v2", 32));
    ASSERT_TRUE(store.GetDevProtocolVersion(0, "v2", &byVersion));
    EXPECT_EQ(byVersion, 32);
    EXPECT_EQ(store.GetMap()->GetMapSize(), 1u);
    const BYTE* pShare = (const BYTE*)"0123456789abcdef0123456789abcdef";
    EXPECT_FALSE(store.SetDevShareKey(0, "v2", pShare, 31)); /* the map refused it: reported */
    ASSERT_TRUE(store.FindDevAuthInfo(0, "v2", 2, &struRec));
    EXPECT_EQ(struRec.byShareKey[0], 0);
    ASSERT_TRUE(store.SetDevShareKey(0, "v2", pShare, 32));
    // Wrong key lengths are refused here, where the first store cuts long keys and accepts short
    // ones.
    EXPECT_FALSE(store.SetDevMasterKey(0, "v2", pShare, 15));
    ASSERT_TRUE(store.SetDevMasterKey(0, "v2", pShare, 16));
    DEV_SESSION_KEY_INFO struInfo = SessionInfo("v2", 0x33, 1);
    // With no pair given, IV1 alone is filled and IV2 stays zero; the first store fills both.
    ASSERT_TRUE(store.SetDevSessionKey(0, &struInfo, nullptr));
    ASSERT_TRUE(store.FindDevAuthInfo(0, "v2", 2, &struRec));
    EXPECT_EQ(0, memcmp(struRec.byShareKey, pShare, 32));
    EXPECT_EQ(0, memcmp(struRec.byMasterKey, pShare, 16));
    EXPECT_EQ(0, memcmp(struRec.bySessionIV1, struInfo.byIV, 16));
    EXPECT_TRUE(std::all_of(struRec.bySessionIV2, struRec.bySessionIV2 + 16, [](BYTE b) { return b == 0; }));
    // The caller's copy has its node pointers cleared, so it gives no way into the map's own
    // chain.
    EXPECT_EQ(struRec.struNode.pNext, nullptr);
    EXPECT_EQ(struRec.struNode.pKey, nullptr);
    ASSERT_TRUE(store.DelMasterKey(0, "v2"));
    ASSERT_TRUE(store.DelDevSessionKey(0, "v2"));
    ASSERT_TRUE(store.FindDevAuthInfo(0, "v2", 2, &struRec));
    EXPECT_TRUE(std::all_of(struRec.byMasterKey, struRec.byMasterKey + 16, [](BYTE b) { return b == 0; }));
    // One range spans the session key and both IVs, which relies on IV2 lying after them in the
    // struct. The first store keeps its IVs on this deletion; this one clears them.
    EXPECT_TRUE(std::all_of(struRec.bySessionKey, struRec.bySessionIV2 + 16, [](BYTE b) { return b == 0; }));
    EXPECT_EQ(struRec.byShareKey[0], pShare[0]);
    // An ID of 256 characters is refused rather than cut, and so is a null one.
    EXPECT_FALSE(store.SetMqttDevInfo(0, std::string(256, 'x').c_str(), 1));
    EXPECT_FALSE(store.SetMqttDevInfo(0, nullptr, 1));
}

// Eight threads create, update and read records in both stores at once. The final counts show
// whether a record was lost or made twice.
TEST_F(DeviceStore, ThreadsOnBothStores)
{
    CCoreDeviceManager store;
    CCoreDeviceManagerV2 storeV2;
    const int iThreads = 8;
    const int iDevices = 150;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < iThreads; ++t) {
        // The thread number is captured by value, because the loop changes t while earlier threads
        // are still running.
        vecThreads.emplace_back([&, t] {
            for (int i = 0; i < iDevices; ++i) {
                // Half the devices are shared by every thread, half are the thread's own.
                const std::string strID =
                    (i % 2 ? "own-" + std::to_string(t) + "-" : std::string("shared-")) + std::to_string(i);
                BYTE abyKey[32];
                memset(abyKey, t, sizeof(abyKey));
                // Creates the record that the share key call needs; SetMqttDevInfo does the same
                // for the second store below.
                store.SetDevMasterKey(strID.c_str(), abyKey, 16);
                EXPECT_TRUE(store.SetDevShareKey(strID.c_str(), abyKey, 32));
                DEV_AUTH_INFO struInfo;
                EXPECT_TRUE(store.FindDevAuthInfo(strID.c_str(), &struInfo));
                EXPECT_TRUE(store.SetMqttTopicAlias(strID.c_str(), (int16_t)i));
                EXPECT_TRUE(storeV2.SetMqttDevInfo(0, strID.c_str(), (BYTE)t));
                EXPECT_TRUE(storeV2.SetDevShareKey(0, strID.c_str(), abyKey, 32));
                SEARCH_NODE_AUTH struRec;
                EXPECT_TRUE(storeV2.FindDevAuthInfo(0, strID.c_str(), (DWORD)strID.size(), &struRec));
                // The result is dropped because the count is still moving; the call is there to
                // run beside the writers.
                store.GetDeviceCount();
            }
        });
    }
    // Joined before counting, and because destroying a joinable std::thread ends the process.
    for (auto& th : vecThreads) {
        th.join();
    }
    // The 75 even numbers are shared and count once; the 75 odd ones exist once per thread: 75 + 8
    // * 75 = 675.
    const DWORD dwWant = iDevices / 2 + iThreads * iDevices / 2;
    EXPECT_EQ(store.GetDeviceCount(), dwWant);
    EXPECT_EQ(storeV2.GetMap()->GetMapSize(), dwWant);
}

} // namespace
