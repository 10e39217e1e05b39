// The search map and its device authentication store: chains of colliding keys, the value kinds and
// their sizes, insert and replace, and many threads on one map.
#include "LogCapture.h"

#include <gtest/gtest.h>

#include "SearchMap.h"

#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using NETTirel::CSearchMapAuth;
using NETTirel::CSearchMapBase;

/* "Ez" and "FY" share their DJB2 hash. */
const char* const g_szCollideA = "Ez";
const char* const g_szCollideB = "FY";

// Builds a record whose fields carry different fill bytes, from byFill for the share key up to
// byFill + 5 for the device data, so a value copied from or to the wrong field shows up in a
// comparison. dwDeviceIDLen leaves out the terminator, as do the key lengths passed to the map.
SEARCH_NODE_AUTH Record(const char* szID, BYTE byFill)
{
    SEARCH_NODE_AUTH struRec;
    InitAuthNode(&struRec);
    struRec.dwDeviceIDLen = (DWORD)strlen(szID);
    memcpy(struRec.szDeviceID, szID, struRec.dwDeviceIDLen);
    struRec.byProtocolVersion = byFill;
    memset(struRec.byShareKey, byFill, sizeof(struRec.byShareKey));
    memset(struRec.byMasterKey, byFill + 1, sizeof(struRec.byMasterKey));
    memset(struRec.bySessionKey, byFill + 2, sizeof(struRec.bySessionKey));
    memset(struRec.bySessionIV1, byFill + 3, sizeof(struRec.bySessionIV1));
    memset(struRec.bySessionIV2, byFill + 4, sizeof(struRec.bySessionIV2));
    memset(struRec.byDevData, byFill + 5, sizeof(struRec.byDevData));
    return struRec;
}

// Inserts with hash 0, which makes the map compute the hash from the key. The record is a local
// that ends with this call, so later reads depend on the map having its own copy.
BOOL Put(CSearchMapAuth& map, const char* szID, BYTE byFill)
{
    SEARCH_NODE_AUTH struRec = Record(szID, byFill);
    return map.Insert(0, szID, (DWORD)strlen(szID), &struRec, sizeof(struRec));
}

TEST(SearchMap, Djb2Hash)
{
    DWORD dwA = 0;
    DWORD dwB = 0;
    ASSERT_TRUE(CSearchMapBase::CalcKey("a", 1, &dwA));
    // One step is the start value 5381 times 33 plus the character: 177573 + 97 = 177670 for "a".
    EXPECT_EQ(dwA, 5381u * 33 + 'a');
    ASSERT_TRUE(CSearchMapBase::CalcKey(g_szCollideA, 2, &dwA));
    ASSERT_TRUE(CSearchMapBase::CalcKey(g_szCollideB, 2, &dwB));
    // Both pairs add the same amount: 69 * 33 + 122 and 70 * 33 + 89 are 2399.
    EXPECT_EQ(dwA, dwB);
    EXPECT_FALSE(CSearchMapBase::CalcKey(nullptr, 1, &dwA));
    EXPECT_FALSE(CSearchMapBase::CalcKey("a", 0, &dwA));
}

TEST(SearchMap, CollidingKeysShareAChain)
{
    CSearchMapAuth map(-1);
    ASSERT_TRUE(Put(map, g_szCollideA, 1));
    ASSERT_TRUE(Put(map, g_szCollideB, 2));
    // The size counts chains, not records: two records under one hash make 1. It stays 1 until the
    // last record of the chain goes.
    EXPECT_EQ(map.GetMapSize(), 1u);
    BYTE byVersion = 0;
    ASSERT_TRUE(map.Get(0, g_szCollideA, 2, &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION));
    EXPECT_EQ(byVersion, 1);
    ASSERT_TRUE(map.Get(0, g_szCollideB, 2, &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION));
    EXPECT_EQ(byVersion, 2);
    // Removing one record must leave the other reachable, though both are filed under the same
    // hash.
    ASSERT_TRUE(map.Delete(0, g_szCollideA, 2));
    EXPECT_FALSE(map.Get(0, g_szCollideA, 2, &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION));
    ASSERT_TRUE(map.Get(0, g_szCollideB, 2, &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION));
    EXPECT_EQ(map.GetMapSize(), 1u);
    ASSERT_TRUE(map.Delete(0, g_szCollideB, 2));
    EXPECT_EQ(map.GetMapSize(), 0u);
    EXPECT_FALSE(map.Delete(0, g_szCollideB, 2));
}

TEST(SearchMap, DeleteInTheMiddleOfAChain)
{
    CSearchMapAuth map(-1);
    const DWORD dwHash = 77; /* one chain for all three, by the caller's hash */
    const char* aszIDs[] = {"one", "two", "three"};
    for (const char* szID : aszIDs) {
        SEARCH_NODE_AUTH struRec = Record(szID, 9);
        ASSERT_TRUE(map.Insert(dwHash, szID, (DWORD)strlen(szID), &struRec, sizeof(struRec)));
    }
    EXPECT_EQ(map.GetMapSize(), 1u);
    // "two" is the middle of the chain whether new records join at the front or at the back, so
    // its two neighbours have to be linked to each other.
    ASSERT_TRUE(map.Delete(dwHash, "two", 3));
    BYTE byVersion = 0;
    EXPECT_TRUE(map.Get(dwHash, "one", 3, &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION));
    EXPECT_TRUE(map.Get(dwHash, "three", 5, &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION));
    EXPECT_FALSE(map.Get(dwHash, "two", 3, &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION));
    // Filed under the caller's hash, not found under the computed one.
    EXPECT_FALSE(map.Get(0, "one", 3, &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION));
}

TEST(SearchMap, PrefixIsAnotherKey)
{
    CSearchMapAuth map(-1);
    // With one hash for all the keys, only the comparison of the keys can tell them apart. It has
    // to include the length, since "de", "dev" and "device" agree in their leading bytes.
    const DWORD dwHash = 5;
    SEARCH_NODE_AUTH struRec = Record("dev", 3);
    ASSERT_TRUE(map.Insert(dwHash, "dev", 3, &struRec, sizeof(struRec)));
    BYTE byVersion = 0;
    EXPECT_FALSE(map.Get(dwHash, "device", 6, &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION));
    EXPECT_FALSE(map.Get(dwHash, "de", 2, &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION));
    SEARCH_NODE_AUTH struLonger = Record("device", 4);
    EXPECT_TRUE(map.Insert(dwHash, "device", 6, &struLonger, sizeof(struLonger)));
}

TEST(SearchMap, InsertTwiceFailsSilentlyAndReplaceTakesTheRecord)
{
    zepa_test::CoreLogCapture log;
    CSearchMapAuth map(-1);
    ASSERT_TRUE(Put(map, "cam-1", 1));
    // Drops earlier lines, so the empty match below speaks for the second insert alone.
    log.Clear();
    EXPECT_FALSE(Put(map, "cam-1", 2));
    EXPECT_TRUE(log.Matching("SearchMap").empty());
    SEARCH_NODE_AUTH struNew = Record("cam-1", 7);
    // The key exists, so this call replaces its record, where a plain insert was refused just
    // above.
    ASSERT_TRUE(map.InsertIfGetFailed(0, "cam-1", 5, &struNew, sizeof(struNew)));
    SEARCH_NODE_AUTH struOut;
    ASSERT_TRUE(map.Get(0, "cam-1", 5, &struOut, sizeof(struOut), ENUM_SEARCH_AUTH_ALL));
    EXPECT_EQ(0, memcmp(struOut.byDevData, struNew.byDevData, sizeof(struNew.byDevData)));
    EXPECT_EQ(struOut.byProtocolVersion, 7);
    EXPECT_STREQ(struOut.szDeviceID, "cam-1");
    // One byte short of the 960-byte record, and refused although the key is present.
    EXPECT_FALSE(map.InsertIfGetFailed(0, "cam-1", 5, &struNew, 959));
    // With an absent key the same call acts as an insert.
    SEARCH_NODE_AUTH struOther = Record("cam-2", 8);
    ASSERT_TRUE(map.InsertIfGetFailed(0, "cam-2", 5, &struOther, sizeof(struOther)));
    EXPECT_TRUE(map.Get(0, "cam-2", 5, &struOut, sizeof(struOut), ENUM_SEARCH_AUTH_ALL));
    EXPECT_EQ(struOut.byProtocolVersion, 8);
}

struct KindRow {
    const char* szName;
    int iKind;
    // The size handed to both Get and Update, whatever the real size of the buffers.
    DWORD dwSize;
    BOOL bGet;
    BOOL bUpdate;
};

TEST(SearchMap, KindsAndSizes)
{
    // A size must match its kind exactly, so most kinds come with a neighbour that is off by one.
    // The session block takes the size of a whole record, 960, although it changes only part of
    // it.
    const KindRow aRows[] = {
        {"whole", ENUM_SEARCH_AUTH_ALL, 960, TRUE, TRUE},
        {"whole_959", ENUM_SEARCH_AUTH_ALL, 959, FALSE, FALSE},
        {"version", ENUM_SEARCH_AUTH_PROTOCOL_VERSION, 1, TRUE, TRUE},
        {"version_2", ENUM_SEARCH_AUTH_PROTOCOL_VERSION, 2, FALSE, FALSE},
        {"share_key", ENUM_SEARCH_AUTH_SHARE_KEY, 32, TRUE, TRUE},
        {"share_key_31", ENUM_SEARCH_AUTH_SHARE_KEY, 31, FALSE, FALSE},
        {"master_key", ENUM_SEARCH_AUTH_MASTER_KEY, 16, TRUE, TRUE},
        {"session_key", ENUM_SEARCH_AUTH_SESSION_KEY, 64, TRUE, TRUE},
        {"session_block", ENUM_SEARCH_AUTH_SESSION, 960, TRUE, TRUE},
        {"dev_data", ENUM_SEARCH_AUTH_DEV_DATA, 512, TRUE, TRUE},
        {"dev_data_511", ENUM_SEARCH_AUTH_DEV_DATA, 511, FALSE, FALSE},
        {"kind_7", 7, 1, FALSE, FALSE},
    };
    for (const auto& row : aRows) {
        // A new map for each row, so an update from one row cannot affect the next.
        CSearchMapAuth map(-1);
        ASSERT_TRUE(Put(map, "cam", 1));
        // 1024 bytes hold the largest size in the table, so no row reads or writes past its
        // buffer.
        std::vector<BYTE> vecBuf(1024, 0xEE);
        EXPECT_EQ(map.Get(0, "cam", 3, vecBuf.data(), row.dwSize, row.iKind), row.bGet) << row.szName;
        SEARCH_NODE_AUTH struBefore;
        ASSERT_TRUE(map.Get(0, "cam", 3, &struBefore, sizeof(struBefore), ENUM_SEARCH_AUTH_ALL));
        std::vector<BYTE> vecNew(1024, 0x5A);
        // The buffer also serves as a whole record, and the fill would give an ID length far above
        // the 255 limit. A valid length and ID are therefore set over it.
        SEARCH_NODE_AUTH* pNew = (SEARCH_NODE_AUTH*)vecNew.data();
        pNew->dwDeviceIDLen = 3;
        memcpy(pNew->szDeviceID, "cam", 4);
        EXPECT_EQ(map.Update(0, "cam", 3, vecNew.data(), row.dwSize, row.iKind), row.bUpdate) << row.szName;
        SEARCH_NODE_AUTH struAfter;
        ASSERT_TRUE(map.Get(0, "cam", 3, &struAfter, sizeof(struAfter), ENUM_SEARCH_AUTH_ALL));
        // The comparison runs 512 + 4 * 32 = 640 bytes from byShareKey on, well past that 32-byte
        // field, so it depends on the order of the fields in the record. The version is compared
        // separately.
        const bool bChanged = memcmp(struBefore.byShareKey, struAfter.byShareKey, 512 + 4 * 32) != 0 ||
                              struBefore.byProtocolVersion != struAfter.byProtocolVersion;
        EXPECT_EQ(bChanged, row.bUpdate != FALSE) << row.szName;
    }
}

TEST(SearchMap, SessionBlockLeavesTheRest)
{
    CSearchMapAuth map(-1);
    ASSERT_TRUE(Put(map, "cam", 1));
    // The ID and every fill byte differ from the stored record, so anything copied beyond the
    // session fields would be seen.
    SEARCH_NODE_AUTH struNew = Record("zzz", 40);
    ASSERT_TRUE(map.Update(0, "cam", 3, &struNew, sizeof(struNew), ENUM_SEARCH_AUTH_SESSION));
    SEARCH_NODE_AUTH struOut;
    ASSERT_TRUE(map.Get(0, "cam", 3, &struOut, sizeof(struOut), ENUM_SEARCH_AUTH_ALL));
    EXPECT_EQ(0, memcmp(struOut.bySessionKey, struNew.bySessionKey, 64));
    EXPECT_EQ(0, memcmp(struOut.bySessionIV2, struNew.bySessionIV2, 16));
    // The share key, version and ID still come from the first record, although a whole record was
    // passed in.
    EXPECT_EQ(struOut.byShareKey[0], 1);
    EXPECT_EQ(struOut.byProtocolVersion, 1);
    EXPECT_STREQ(struOut.szDeviceID, "cam");
}

TEST(SearchMap, DeviceIDLongerThanTheFieldIsRefused)
{
    CSearchMapAuth map(-1);
    SEARCH_NODE_AUTH struRec = Record("x", 1);
    // Only the length field is wrong here; the key and its length are valid. 255 is the longest ID
    // accepted.
    struRec.dwDeviceIDLen = 256;
    EXPECT_FALSE(map.Insert(0, "x", 1, &struRec, sizeof(struRec)));
    struRec.dwDeviceIDLen = 255;
    memset(struRec.szDeviceID, 'k', 255);
    EXPECT_TRUE(map.Insert(0, struRec.szDeviceID, 255, &struRec, sizeof(struRec)));
    SEARCH_NODE_AUTH struOut;
    // Looks the record up with a separate string of the same content, so the match cannot rest on
    // the pointer.
    ASSERT_TRUE(map.Get(0, std::string(255, 'k').c_str(), 255, &struOut, sizeof(struOut), ENUM_SEARCH_AUTH_ALL));
    // The ID fills 255 characters and still comes back terminated.
    EXPECT_EQ(strlen(struOut.szDeviceID), 255u);
}

TEST(SearchMap, BaseKeepsTheCallersValue)
{
    CSearchMapBase map(-1);
    // Static storage lets the value outlive the map, so the test holds whether the map stores the
    // pointer or a copy.
    static char s_szValue[] = "hello";
    ASSERT_TRUE(map.Insert(0, "k", 1, s_szValue, sizeof(s_szValue)));
    char szOut[3] = {0};
    // Kind 1 accepts a size below the stored one and returns that many leading bytes, here 2 of
    // the 6 that include the terminator.
    ASSERT_TRUE(map.Get(0, "k", 1, szOut, 2, 1));
    EXPECT_EQ(std::string(szOut, 2), "he");
    EXPECT_FALSE(map.Get(0, "k", 1, szOut, 2, 0)); /* kind 0 needs the whole value */
    EXPECT_FALSE(map.Insert(0, nullptr, 1, s_szValue, 1));
    EXPECT_FALSE(map.Update(0, "missing", 7, s_szValue, 1, 0));
    EXPECT_TRUE(map.DeleteMap());
    EXPECT_EQ(map.GetMapSize(), 0u);
}

TEST(SearchMap, ThreadsOnOneMap)
{
    CSearchMapAuth map(-1);
    const int iThreads = 8;
    const int iKeys = 200;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < iThreads; ++t) {
        // The map is shared by reference, but t is copied, because the loop changes it while the
        // threads run.
        vecThreads.emplace_back([&map, t] {
            for (int i = 0; i < iKeys; ++i) {
                // The thread number in the key keeps the key sets apart, so a thread can check its
                // own records exactly while the others change the map.
                const std::string strID = "dev-" + std::to_string(t) + "-" + std::to_string(i);
                SEARCH_NODE_AUTH struRec = Record(strID.c_str(), (BYTE)t);
                EXPECT_TRUE(map.Insert(0, strID.c_str(), (DWORD)strID.size(), &struRec, sizeof(struRec)));
                BYTE byKey[32];
                // Every i is below 200 and fits in a byte, so each key of a thread gets a
                // different share key.
                memset(byKey, i, sizeof(byKey));
                EXPECT_TRUE(map.Update(0, strID.c_str(), (DWORD)strID.size(), byKey, 32, ENUM_SEARCH_AUTH_SHARE_KEY));
                BYTE byOut[32];
                EXPECT_TRUE(map.Get(0, strID.c_str(), (DWORD)strID.size(), byOut, 32, ENUM_SEARCH_AUTH_SHARE_KEY));
                EXPECT_EQ(0, memcmp(byOut, byKey, 32));
                // Called just to run alongside the writers; the number depends on timing, so it is
                // not checked.
                map.GetMapSize();
                if (i % 2 == 1) {
                    EXPECT_TRUE(map.Delete(0, strID.c_str(), (DWORD)strID.size()));
                }
            }
        });
    }
    // All threads must end before the records are counted, and a std::thread that is still
    // joinable when destroyed ends the program.
    for (auto& th : vecThreads) {
        th.join();
    }
    int iLeft = 0;
    for (int t = 0; t < iThreads; ++t) {
        for (int i = 0; i < iKeys; ++i) {
            const std::string strID = "dev-" + std::to_string(t) + "-" + std::to_string(i);
            BYTE byVersion = 0xFF;
            if (map.Get(0, strID.c_str(), (DWORD)strID.size(), &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION)) {
                // The threads updated the share key alone, so the version still holds the thread
                // number from the insert.
                EXPECT_EQ(byVersion, t);
                ++iLeft;
            }
        }
    }
    // Odd numbers were deleted, which leaves 100 of 200 keys per thread and 800 in all.
    EXPECT_EQ(iLeft, iThreads * iKeys / 2);
}

} // namespace
