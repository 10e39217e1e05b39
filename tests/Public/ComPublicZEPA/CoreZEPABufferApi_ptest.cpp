// The model-buffer binding over our libZEPABuf.so loaded through dependent-library slot 14: models
// from files the python generator wraps, merges with conflicts, an export compared with `cmp` against
// python's rendering of the expected model, the conversion calls, and an unload beside calls in flight.
#include "LogCapture.h"

#include <gtest/gtest.h>

#include "CoreZEPABufferApi.h"
#include "DependLibLoader.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using NETTirel::CCoreZEPABufferApi;
using zepa_test::CoreLogCapture;

// Runs the binding against the real library, from model file to exported or converted data. The
// fixture gives the loader the library's path and makes a scratch directory; MakeModel turns the
// JSON built by Props and Model into a file the binding can read. A test then calls Load, brings
// in a model with ParseModel or MergeModel, and exports or converts. That order matters, because
// conversions and exports are refused until a model is in place.
const char* const g_szLib = ZEPA_BINARY_DIR "/Platform/ZEPABuf/libZEPABuf.so";

/* The library's topic record: three fields and the serialised text, 744 bytes. */
struct TopicRecord {
    char szDeviceID[128];
    char szTopic[128];
    char szMethod[128];
    char szSerialized[360];
};
// Records cross the interface as raw byte pointers, so the compiler cannot notice a wrong layout
// there. The sum is 3 * 128 + 360 = 744.
static_assert(sizeof(TopicRecord) == ZEPABUF_TOPIC_RECORD_SIZE, "topic record");

// Joins property objects with commas but adds no brackets, so two lists can be combined.
// Props("p", 2, "int") gives {"name":"p0","type":"int"},{"name":"p1","type":"int"}.
std::string Props(const std::string& strPrefix, int iCount, const std::string& strType)
{
    std::string s;
    for (int i = 0; i < iCount; ++i) {
        s += std::string(i ? "," : "") + "{\"name\":\"" + strPrefix + std::to_string(i) + "\",\"type\":\"" + strType +
             "\"}";
    }
    return s;
}

// Both arguments go in as raw JSON, so topics must arrive already quoted; an empty string gives an
// empty array.
std::string Model(const std::string& strProps, const std::string& strTopics)
{
    return "{\"model\":\"cam\",\"properties\":[" + strProps + "],\"topics\":[" + strTopics + "]}";
}

class ZEPABuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_log.Started());
        // A writable array, because mkdtemp replaces the X characters in place.
        char szTemplate[] = "/tmp/zepa-buf.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
        // Has to come before Load, since this slot has no file name to fall back on.
        ASSERT_TRUE(m_loader.SetDllLoadPath(ENUM_DEPEND_LIB_ZEPABUF, g_szLib));
    }
    // Also runs when SetUp stopped early; with m_strDir still empty the command names nothing and
    // removes nothing.
    void TearDown() override { (void)system(("rm -rf " + m_strDir).c_str()); }

    /* A model file around the JSON text; also keeps the text as <name>.json. */
    std::string MakeModel(const std::string& strName, const std::string& strJson, bool bCompress = false)
    {
        const std::string strSrc = m_strDir + "/" + strName + ".json";
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and closed before python opens the file.
        std::ofstream(strSrc, std::ios::binary) << strJson;
        const std::string strOut = m_strDir + "/" + strName + ".zmf";
        const std::string strCmd = std::string("/usr/bin/python3 ") + ZEPA_SOURCE_DIR +
                                   "/tests/Public/ComPublicZEPA/model_file_gen.py --wrap " + strSrc + " " + strOut +
                                   (bCompress ? " compress" : "");
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a string.
        EXPECT_EQ(system(strCmd.c_str()), 0);
        return strOut;
    }

    CoreLogCapture m_log;
    // Holds the path bound in SetUp and is shared by the binding objects a test loads through it.
    Marlo::CDependLibLoader m_loader;
    std::string m_strDir;
};

TEST_F(ZEPABuffer, LoadsThroughSlot14AndForwardsTheLibraryLog)
{
    Marlo::CDependLibLoader bare;
    CCoreZEPABufferApi unbound;
    EXPECT_FALSE(unbound.Load(&bare)); /* slot 14 has no default file name */
    // Starts as TRUE so that the FALSE seen below must have been written by ParseModel, even
    // though nothing was loaded.
    BOOL bNew = TRUE;
    EXPECT_FALSE(unbound.ParseModel(MakeModel("a", Model(Props("p", 2, "int"), "\"status\"")).c_str(), &bNew));
    EXPECT_FALSE(bNew);

    CCoreZEPABufferApi api;
    ASSERT_TRUE(api.Load(&m_loader));
    // Loading a second time is accepted and still reports success.
    ASSERT_TRUE(api.Load(&m_loader));
    ASSERT_TRUE(api.ParseModel(MakeModel("b", Model(Props("p", 2, "int"), "\"status\""), true).c_str(), &bNew));
    EXPECT_TRUE(bNew);
    EXPECT_TRUE(api.HasModelContext());
    // The text comes from inside the library and reaches the log through the binding's callback.
    // Its count of 2 matches the two properties in the model.
    EXPECT_FALSE(
        m_log.Matching("CCoreZEPABufferApi::LogCallback, dwLevel[3], Log[ZEPABUF_LoadModel: 2 properties]").empty());
}

// Checks the return value and the newness flag separately: a file can be new and still fail to
// load, as the bad model shows.
TEST_F(ZEPABuffer, ParseModelTakesOnlyANewFile)
{
    CCoreZEPABufferApi api;
    ASSERT_TRUE(api.Load(&m_loader));
    const std::string strA = MakeModel("a", Model(Props("p", 1, "int"), ""));
    const std::string strB = MakeModel("b", Model(Props("q", 1, "int"), ""));
    BOOL bNew = FALSE;
    ASSERT_TRUE(api.ParseModel(strA.c_str(), &bNew));
    // The same file again is refused, and the flag drops from TRUE to FALSE.
    EXPECT_FALSE(api.ParseModel(strA.c_str(), &bNew));
    EXPECT_FALSE(bNew);
    EXPECT_FALSE(m_log.Matching("ParseModel, IsNewZEPAModelFile Failed").empty());
    ASSERT_TRUE(api.ParseModel(strB.c_str(), &bNew));
    EXPECT_TRUE(bNew);
    // A model the library refuses: the file is remembered, so it is not new the next time.
    const std::string strBad = MakeModel("bad", "{\"no\":\"model\"}");
    EXPECT_FALSE(api.ParseModel(strBad.c_str(), &bNew));
    EXPECT_TRUE(bNew);
    EXPECT_FALSE(api.ParseModel(strBad.c_str(), &bNew));
    EXPECT_FALSE(bNew);
    ASSERT_TRUE(api.MergeModel(strA.c_str()));
    // strB was parsed earlier in this test and passes again, so newness is not judged against
    // every file seen before.
    EXPECT_TRUE(api.ParseModel(strB.c_str(), &bNew)); /* already loaded through a merge */
}

// Merges two overlapping models and compares the export byte for byte. The shared properties p0
// and p1 have equal types, so no conflict arises; the result holds p0 to p2, q0, q1 and both
// topics.
TEST_F(ZEPABuffer, MergeThenExportMatchesTheExpectedModel)
{
    CCoreZEPABufferApi api;
    ASSERT_TRUE(api.Load(&m_loader));
    const std::string strA = MakeModel("a", Model(Props("p", 3, "int"), "\"status\""));
    const std::string strB =
        MakeModel("b", Model(Props("p", 2, "int") + "," + Props("q", 2, "bool"), "\"status\",\"alarm\""), true);
    ASSERT_TRUE(api.MergeModel(strA.c_str())); /* the first merge loads */
    ASSERT_TRUE(api.MergeModel(strB.c_str()));
    ASSERT_TRUE(api.MergeModel(strB.c_str())); /* no newness test: merging again changes nothing */
    const std::string strOut = m_strDir + "/export.json";
    ASSERT_TRUE(api.ExportModelData(strOut.c_str()));
    const std::string strWant = m_strDir + "/want.json";
    // Keeps a's entries in order and appends those of b that are absent. Sorted keys and compact
    // separators fix the exact bytes the export must have. The script is passed inside shell
    // double quotes, so it must contain none itself.
    const std::string strPy = "import json,sys\n"
                              "a=json.load(open(sys.argv[1]));b=json.load(open(sys.argv[2]))\n"
                              "names=[p['name'] for p in a['properties']]\n"
                              "a['properties']+=[p for p in b['properties'] if p['name'] not in names]\n"
                              "a['topics']+=[t for t in b['topics'] if t not in a['topics']]\n"
                              "open(sys.argv[3],'w').write(json.dumps(a,sort_keys=True,separators=(',',':')))\n";
    // ASSERT, because without the wanted file the comparison below would mean nothing.
    ASSERT_EQ(
        system(("/usr/bin/python3 -c \"" + strPy + "\" " + m_strDir + "/a.json " + m_strDir + "/b.json " + strWant)
                   .c_str()),
        0);
    EXPECT_EQ(system(("cmp " + strOut + " " + strWant).c_str()), 0);
    CoreBase_SetLastError(0);
    // Each of the three failures has its own code: an empty path, a file that cannot be created,
    // and a binding that is loaded but has no model.
    EXPECT_FALSE(api.ExportModelData(""));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_PARAM_ERROR);
    EXPECT_FALSE(api.ExportModelData((m_strDir + "/no/such/dir/x").c_str()));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_FILE_ERROR);
    CCoreZEPABufferApi empty;
    ASSERT_TRUE(empty.Load(&m_loader));
    EXPECT_FALSE(empty.ExportModelData(strOut.c_str()));
    EXPECT_EQ(CoreBase_GetLastError(), NET_LUM_ORDER_ERROR);
}

TEST_F(ZEPABuffer, ConflictIsDeletedAndTheMergeRetried)
{
    CCoreZEPABufferApi api;
    ASSERT_TRUE(api.Load(&m_loader));
    api.SetMergeRetryInterval(1);
    ASSERT_TRUE(api.MergeModel(MakeModel("a", Model(Props("p", 2, "int"), "")).c_str()));
    // p0 is int in the loaded model and string here. That one clash causes one deletion, after
    // which the merge goes through.
    ASSERT_TRUE(api.MergeModel(MakeModel("b", Model(Props("p", 1, "string"), "")).c_str()));
    EXPECT_EQ(m_log.Matching("MergeModel, delete conflict success").size(), 1u);
    const std::string strOut = m_strDir + "/export.json";
    ASSERT_TRUE(api.ExportModelData(strOut.c_str()));
    std::ifstream in(strOut);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The incoming type replaces the old one for p0, while p1, absent from the second model, keeps
    // its int.
    EXPECT_NE(strText.find("{\"name\":\"p0\",\"type\":\"string\"}"), std::string::npos) << strText;
    EXPECT_NE(strText.find("{\"name\":\"p1\",\"type\":\"int\"}"), std::string::npos) << strText;
}

// With 200 conflicts removed one by one, the merge lasts long enough for Stop to arrive in the
// middle.
TEST_F(ZEPABuffer, ConflictLoopEndsAtStop)
{
    CCoreZEPABufferApi api;
    ASSERT_TRUE(api.Load(&m_loader));
    const int iConflicts = 200;
    ASSERT_TRUE(api.MergeModel(MakeModel("a", Model(Props("p", iConflicts, "int"), "")).c_str()));
    const std::string strB = MakeModel("b", Model(Props("p", iConflicts, "bool"), ""));
    // Needs its own thread, because MergeModel keeps this one busy until it ends. The log shows
    // how far the loop has come.
    std::thread stopper([&] {
        // Stop once the loop has resolved its first conflicts (or after a generous wait).
        for (int i = 0; i < 10000 && m_log.Matching("delete conflict success").size() < 2; ++i) {
            usleep(1000);
        }
        api.Stop();
    });
    CoreBase_SetLastError(0);
    EXPECT_FALSE(api.MergeModel(strB.c_str()));
    stopper.join();
    // Read after the join and after the merge has returned, so the number no longer changes. It
    // must lie between 1 and 199.
    const size_t uDeleted = m_log.Matching("delete conflict success").size();
    EXPECT_GE(uDeleted, 1u);
    EXPECT_LT(uDeleted, (size_t)iConflicts);
    // Stopped for good: a later conflict ends after one pass.
    EXPECT_FALSE(api.MergeModel(strB.c_str()));
    // The pass made after Stop still deletes one conflict before it gives up, hence the one extra
    // line.
    EXPECT_EQ(m_log.Matching("delete conflict success").size(), uDeleted + 1);
}

// Takes JSON and topic records through the library and back, with the refusals in between. The two
// early failures come before Load and before a model, so their place matters.
TEST_F(ZEPABuffer, ConversionsRefuseNullsAndUnboundEntries)
{
    CCoreZEPABufferApi api;
    const char* szJson = "{\"p0\":7,\"p1\":true}";
    BYTE* pCbor = nullptr;
    DWORD dwCborLen = 0;
    EXPECT_FALSE(api.JsonToSerialize(szJson, &pCbor, (DWORD)strlen(szJson), &dwCborLen)); /* not loaded */
    ASSERT_TRUE(api.Load(&m_loader));
    EXPECT_FALSE(api.JsonToSerialize(szJson, &pCbor, (DWORD)strlen(szJson), &dwCborLen)); /* no model */
    // The newness flag is optional; null is accepted when the caller does not need it.
    ASSERT_TRUE(api.ParseModel(MakeModel("a", Model(Props("p", 2, "int"), "\"status\"")).c_str(), nullptr));
    ASSERT_TRUE(api.JsonToSerialize(szJson, &pCbor, (DWORD)strlen(szJson), &dwCborLen));
    ASSERT_NE(pCbor, nullptr);
    // In CBOR the top three bits give the type and the low five the count: 0xA0 for a map plus 2.
    EXPECT_EQ(pCbor[0], 0xA2); /* a CBOR map of two pairs */
    char* pBack = nullptr;
    DWORD dwBackLen = 0;
    ASSERT_TRUE(api.SerializeToJson(pCbor, &pBack, dwCborLen, &dwBackLen));
    // Built from pointer and length, so the check does not rely on a terminator. p1 is declared
    // int but carries true, and it still comes back unchanged.
    EXPECT_EQ(std::string(pBack, dwBackLen), szJson);
    // Buffers handed out by the conversions go back through the binding, while it is still loaded.
    api.Free(pCbor);
    api.Free(pBack);
    EXPECT_FALSE(api.JsonToSerialize(szJson, nullptr, (DWORD)strlen(szJson), &dwCborLen));
    EXPECT_FALSE(api.SerializeToJson(nullptr, &pBack, 1, &dwBackLen));
    const char* szUnknown = "{\"zz\":1}";
    // The name zz is not a property of the loaded model, so the conversion is refused.
    EXPECT_FALSE(api.JsonToSerialize(szUnknown, &pCbor, (DWORD)strlen(szUnknown), &dwCborLen));

    TopicRecord struTopic;
    memset(&struTopic, 0, sizeof(struTopic));
    strcpy(struTopic.szDeviceID, "dev9");
    strcpy(struTopic.szTopic, "status");
    strcpy(struTopic.szMethod, "get");
    char* pText = nullptr;
    // The three fields come out joined with slashes; the reverse call below splits the text again.
    ASSERT_TRUE(api.TopicToSerialize((const BYTE*)&struTopic, &pText));
    EXPECT_STREQ(pText, "dev9/status/get");
    api.Free(pText);
    TopicRecord struIn;
    memset(&struIn, 0, sizeof(struIn));
    strcpy(struIn.szSerialized, "dev8/status/set");
    TopicRecord struOut;
    ASSERT_TRUE(api.SerializeToTopic((const BYTE*)&struIn, &struOut));
    EXPECT_STREQ(struOut.szDeviceID, "dev8");
    EXPECT_STREQ(struOut.szMethod, "set");
    // The loaded model lists "status" as its one topic, so a well-formed text naming "alarm" is
    // refused.
    strcpy(struIn.szSerialized, "dev8/alarm/set");
    EXPECT_FALSE(api.SerializeToTopic((const BYTE*)&struIn, &struOut));
    EXPECT_FALSE(api.TopicToSerialize(nullptr, &pText));
}

// Unloads while four threads keep calling, then binds and uses the library again.
TEST_F(ZEPABuffer, UnloadWaitsForCallsInFlight)
{
    CCoreZEPABufferApi api;
    ASSERT_TRUE(api.Load(&m_loader));
    ASSERT_TRUE(api.ParseModel(MakeModel("a", Model(Props("p", 2, "int"), "\"status\"")).c_str(), nullptr));
    std::atomic<bool> bRun{true};
    std::atomic<int> iDone{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 4; ++t) {
        vecThreads.emplace_back([&] {
            // A call that hands out no buffer: one that did could not be freed once unloaded.
            TopicRecord struIn;
            memset(&struIn, 0, sizeof(struIn));
            strcpy(struIn.szSerialized, "dev/status/get");
            // The threads keep going after the unload, so calls made against an unbound library
            // are covered as well. Results are ignored because they change at that moment.
            while (bRun.load()) {
                TopicRecord struOut;
                api.SerializeToTopic((const BYTE*)&struIn, &struOut);
                iDone.fetch_add(1);
            }
        });
    }
    // Waits for 200 calls in total, so the unload starts with the threads already busy.
    while (iDone.load() < 200) {
        usleep(1000);
    }
    ASSERT_TRUE(api.Unload());
    // Unloading also drops the model, which is why one is parsed again after the second Load
    // below.
    EXPECT_FALSE(api.HasModelContext());
    BYTE* pCbor = nullptr;
    DWORD dwLen = 0;
    EXPECT_FALSE(api.JsonToSerialize("{}", &pCbor, 2, &dwLen));
    bRun.store(false);
    for (auto& th : vecThreads) {
        th.join();
    }
    ASSERT_TRUE(api.Load(&m_loader)); /* binds again after an unload */
    ASSERT_TRUE(api.ParseModel(MakeModel("b", Model(Props("p", 1, "int"), "")).c_str(), nullptr));
    // The 8 is the length of {"p0":2}.
    EXPECT_TRUE(api.JsonToSerialize("{\"p0\":2}", &pCbor, 8, &dwLen));
    api.Free(pCbor);
}

} // namespace
