/*
 * Exercises an XML document class that keeps one cursor on a current element, and a converter that
 * moves typed values between that document and raw memory. Navigation, reading, editing and
 * printing all act at the cursor, so the order of calls in each test matters: a step into or out
 * of an element decides what the next call sees. Parsing or loading replaces the document and
 * resets the cursor, and a failure leaves neither behind. Several tests print or save a document
 * and read it back through a second object to check the result.
 */
#include "XmlBase.h"

#include "ComInterfaceCoreBase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using Marlo::ConvertSingleNodeData;
using Marlo::CXmlBase;

namespace {

const char* const WALK_DOC = "<a><b>1</b><c x=\"2\">t</c></a>";

std::string TempPath(const char* szName)
{
    // The process id keeps test runs going on at the same time from sharing a file.
    return std::string("/tmp/xmlbase_") + std::to_string(getpid()) + "_" + szName;
}

} // namespace

TEST(XmlBase, WalksElementsTextsAndAttributes)
{
    // The cursor starts on the root after a parse. IntoElement goes to the first child element,
    // and the next and previous steps move among siblings only.
    CXmlBase xml;
    ASSERT_NE(xml.ParseText(WALK_DOC), nullptr);
    EXPECT_STREQ(xml.GetElementName(), "a");
    EXPECT_FALSE(xml.FindElement("b")); /* b is a child of a, not a sibling */
    EXPECT_STREQ(xml.GetElementName(), "a");

    ASSERT_TRUE(xml.IntoElement());
    EXPECT_STREQ(xml.GetElementName(), "b");
    EXPECT_STREQ(xml.GetElementText(), "1");
    EXPECT_EQ(xml.GetAttribute("x"), nullptr);
    EXPECT_FALSE(xml.IntoElement()); /* b has only text */
    // The search covers the current element and the siblings after it, so from b it reaches c.
    ASSERT_TRUE(xml.FindElement("c"));
    EXPECT_STREQ(xml.GetAttribute("x"), "2");
    EXPECT_STREQ(xml.GetFirstAttributeValue(), "2");
    EXPECT_STREQ(xml.GetElementText(), "t");
    EXPECT_FALSE(xml.NextElement());
    EXPECT_FALSE(xml.FindElement("b")); /* searches only go forward */
    // This search begins at the first sibling instead, which is how it gets back from c to b.
    EXPECT_TRUE(xml.FindFirstElement("b"));
    EXPECT_STREQ(xml.GetElementName(), "b");
    EXPECT_FALSE(xml.FindFirstElement("zz"));
    EXPECT_STREQ(xml.GetElementName(), "b"); /* a failed search keeps the cursor */
    EXPECT_TRUE(xml.NextElement());
    EXPECT_TRUE(xml.PrevElement());
    EXPECT_STREQ(xml.GetElementName(), "b");
    // b is the first child, so there is nothing before it, and the cursor stays where it is.
    EXPECT_FALSE(xml.PrevElement());

    ASSERT_TRUE(xml.OutOfElement());
    EXPECT_STREQ(xml.GetElementName(), "a");
    EXPECT_FALSE(xml.OutOfElement()); /* top level: the cursor is cleared */
    EXPECT_EQ(xml.GetElementName(), nullptr);
    EXPECT_EQ(xml.GetElementText(), nullptr);
    EXPECT_EQ(xml.GetAttribute("x"), nullptr);
    EXPECT_FALSE(xml.IntoElement());
    EXPECT_TRUE(xml.FindElement("a")); /* the next search starts at the root again */
    EXPECT_TRUE(xml.ToRoot());
}

TEST(XmlBase, TextOfEmptyAndMixedElements)
{
    CXmlBase xml;
    ASSERT_NE(xml.ParseText("<r><e/><f></f><g><h>x</h></g><i>  lead<j/></i></r>"), nullptr);
    ASSERT_TRUE(xml.IntoElement());
    struct {
        const char* szName;
        const char* szText;
    } const stCases[] = {{"e", ""}, {"f", ""}, {"g", ""}, {"i", "lead"}};
    // The rows must follow document order because FindElement does not go back. The first row also
    // shows that a search can match the element the cursor is already on.
    for (const auto& st : stCases) {
        ASSERT_TRUE(xml.FindElement(st.szName)) << st.szName;
        // An element without leading text gives an empty string, not null; null is left for a
        // missing cursor. For g the first child is an element, so the x inside h is not reported.
        ASSERT_NE(xml.GetElementText(), nullptr) << st.szName;
        EXPECT_STREQ(xml.GetElementText(), st.szText) << st.szName;
    }
}

TEST(XmlBase, MalformedInputFailsCleanly)
{
    const char* const szBad[] = {"",       "   ",        "<a>",       "<a></b>",           "<a><b></a>",
                                 "<a><b>", "<a x=\"1/>", "not xml <", "<a b=\"1\" c></a>", "<a>&unknown</a"};
    for (const char* sz : szBad) {
        CXmlBase xml;
        // A good document is loaded first, so that anything the failed parse left in place would
        // be found by the checks below.
        ASSERT_NE(xml.ParseText("<ok><v>1</v></ok>"), nullptr);
        EXPECT_EQ(xml.ParseText(sz), nullptr) << sz;
        /* Nothing of the old or the broken document is left behind the cursor. */
        EXPECT_EQ(xml.GetElementName(), nullptr) << sz;
        EXPECT_FALSE(xml.ToRoot()) << sz;
        EXPECT_FALSE(xml.FindElement("ok")) << sz;
    }
    CXmlBase xml;
    EXPECT_EQ(xml.ParseText(nullptr), nullptr);
    // The text is well formed, so it is the encoding value 7 that gets refused.
    EXPECT_EQ(xml.ParseTextEx("<a/>", 7), nullptr);
    EXPECT_NE(xml.ParseTextEx("<a/>", Marlo::ENUM_XML_ENCODING_UTF8), nullptr);
    EXPECT_STREQ(xml.GetElementName(), "a");
}

TEST(XmlBase, BuildPrintAndParseBack)
{
    CXmlBase xml;
    // Elements are added below the cursor, so a document needs its root first.
    EXPECT_FALSE(xml.AddElement("x")); /* no cursor yet */
    ASSERT_TRUE(xml.AddDeclaration("1.0", "UTF-8"));
    ASSERT_TRUE(xml.AddRoot("SdkLocal"));
    ASSERT_TRUE(xml.SetAttribute("ver", "2"));
    // Adding an element moves the cursor onto it, so LogLevel goes inside SMSLog.
    ASSERT_TRUE(xml.AddElement("SMSLog"));
    ASSERT_TRUE(xml.AddElementWithText("LogLevel", "3"));
    // AddElementWithText moves the cursor onto the new element too. Without this step LogDir would
    // become a child of LogLevel instead of its sibling.
    ASSERT_TRUE(xml.OutOfElement());
    ASSERT_TRUE(xml.AddElementWithText("LogDir", "./sdklog/ & <x>"));
    // Two steps out are needed, from LogDir to SMSLog and from there to SdkLocal.
    ASSERT_TRUE(xml.OutOfElement());
    ASSERT_TRUE(xml.OutOfElement());
    EXPECT_STREQ(xml.GetElementName(), "SdkLocal");

    char szDoc[1024];
    // The filler is not zero, so the strlen check below holds only if the printer wrote the
    // terminator itself.
    memset(szDoc, 'Z', sizeof(szDoc));
    int iLen = 0;
    ASSERT_TRUE(xml.PrintDocument(szDoc, sizeof(szDoc), &iLen));
    ASSERT_GT(iLen, 0);
    EXPECT_EQ(strlen(szDoc), (size_t)iLen);
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(std::string(szDoc).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>", 0), 0u) << szDoc;

    CXmlBase back;
    ASSERT_NE(back.ParseText(szDoc), nullptr);
    EXPECT_STREQ(back.GetElementName(), "SdkLocal");
    EXPECT_STREQ(back.GetAttribute("ver"), "2");
    ASSERT_TRUE(back.IntoElement());
    ASSERT_TRUE(back.IntoElement());
    EXPECT_STREQ(back.GetElementName(), "LogLevel");
    EXPECT_STREQ(back.GetElementText(), "3");
    ASSERT_TRUE(back.NextElement());
    // The & and the angle brackets must be escaped when printed and restored when parsed, or this
    // text would differ.
    EXPECT_STREQ(back.GetElementText(), "./sdklog/ & <x>");

    /* Too small a buffer. */
    EXPECT_FALSE(xml.PrintDocument(szDoc, (DWORD)iLen - 1, &iLen));
}

TEST(XmlBase, PrintElementResults)
{
    CXmlBase xml;
    int iLen = -1;
    char szBuf[256];
    // Without a cursor each way of printing has its own answer: a result code, a null string, a
    // length of 0 or FALSE.
    EXPECT_EQ(xml.PrintElement(szBuf, sizeof(szBuf), &iLen), XML_PRINT_NO_ELEMENT);
    EXPECT_EQ(xml.GetElementString(), nullptr);
    EXPECT_EQ(xml.GetElementLength(), 0u);
    EXPECT_FALSE(xml.PrintElementToBuffer(szBuf, sizeof(szBuf), &iLen));

    ASSERT_NE(xml.ParseText("<a><b k=\"v\">text</b></a>"), nullptr);
    ASSERT_TRUE(xml.IntoElement());
    std::string strElement = xml.GetElementString();
    // The element is looked for inside the string rather than compared with all of it, which
    // leaves room for white space around it.
    EXPECT_NE(strElement.find("<b k=\"v\">text</b>"), std::string::npos) << strElement;
    EXPECT_EQ(strElement.find("<a>"), std::string::npos);
    /* Each print starts afresh: printing twice does not append. */
    EXPECT_EQ(std::string(xml.GetElementString()), strElement);
    EXPECT_EQ(xml.GetElementLength(), strElement.size());

    // The length without a terminator. A buffer of just this size is accepted, so the output may
    // then have no terminator and must be read by its length.
    const int iExact = (int)strElement.size();
    struct {
        int iSize;
        int iResult;
    } const stCases[] = {{iExact - 1, XML_PRINT_TOO_LONG},
                         {0, XML_PRINT_TOO_LONG},
                         {-1, XML_PRINT_TOO_LONG},
                         {iExact, XML_PRINT_SUCC},
                         {iExact + 10, XML_PRINT_SUCC}};
    for (const auto& st : stCases) {
        memset(szBuf, 'Z', sizeof(szBuf));
        // Reset for each row, so that a length left from the row before cannot pass the check.
        iLen = -1;
        EXPECT_EQ(xml.PrintElement(szBuf, st.iSize, &iLen), st.iResult) << st.iSize;
        if (st.iResult == XML_PRINT_SUCC) {
            EXPECT_EQ(iLen, iExact);
            EXPECT_EQ(std::string(szBuf, (size_t)iLen), strElement);
            /* The zeroing covers the rest of the given size, and not one byte more. */
            for (int i = iExact; i < st.iSize; ++i) {
                EXPECT_EQ(szBuf[i], '\0');
            }
            // The first byte past the given size must still hold the filler.
            EXPECT_EQ(szBuf[st.iSize], 'Z');
        }
    }
    memset(szBuf, 'Z', sizeof(szBuf));
    EXPECT_FALSE(xml.PrintElementToBuffer(szBuf, (DWORD)iExact - 1, &iLen));
    EXPECT_TRUE(xml.PrintElementToBuffer(szBuf, sizeof(szBuf), &iLen));
    EXPECT_STREQ(szBuf, strElement.c_str());
}

TEST(XmlBase, SaveAndLoadFile)
{
    // The first object goes out of scope before the load, so what the second one reads can only
    // come from the file.
    std::string strPath = TempPath("save.xml");
    {
        CXmlBase xml;
        ASSERT_NE(xml.ParseText("<cfg><item id=\"7\">seven</item><item id=\"8\">eight</item></cfg>"), nullptr);
        ASSERT_TRUE(xml.SaveFile(strPath.c_str()));
    }
    CXmlBase loaded;
    ASSERT_TRUE(loaded.LoadFile(strPath.c_str()));
    EXPECT_STREQ(loaded.GetElementName(), "cfg");
    ASSERT_TRUE(loaded.IntoElement());
    // The cursor moves from the first item to the second, whose id is 8.
    ASSERT_TRUE(loaded.NextElement());
    EXPECT_STREQ(loaded.GetAttribute("id"), "8");
    EXPECT_STREQ(loaded.GetElementText(), "eight");

    /* A failed load drops the old document and the cursor that pointed into it. */
    EXPECT_FALSE(loaded.LoadFile(TempPath("absent.xml").c_str()));
    EXPECT_EQ(loaded.GetElementName(), nullptr);
    std::string strBad = TempPath("bad.xml");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load below reads it.
    std::ofstream(strBad) << "<cfg><item>";
    ASSERT_TRUE(loaded.LoadFile(strPath.c_str()));
    // Stepping inside first puts the cursor on a child, so the failed load has to clear more than
    // a root position.
    ASSERT_TRUE(loaded.IntoElement());
    EXPECT_FALSE(loaded.LoadFile(strBad.c_str()));
    EXPECT_EQ(loaded.GetElementName(), nullptr);
    EXPECT_FALSE(loaded.ToRoot());
    EXPECT_FALSE(loaded.SaveFile("/nonexistent-dir/x.xml"));
    EXPECT_FALSE(loaded.LoadFile(nullptr));
    unlink(strPath.c_str());
    unlink(strBad.c_str());
}

TEST(XmlBase, CopiesAndEdits)
{
    CXmlBase src;
    ASSERT_NE(src.ParseText("<list><n>1</n><n>2</n><m>x</m><n>3</n></list>"), nullptr);
    CXmlBase copy(src);
    EXPECT_STREQ(copy.GetElementName(), "list");
    // Positions count from 1. The children go from 1, 2, x, 3 to 1, x, 3, then to 1, x, and at
    // last to 1 alone, so positions 0 and 2 are both refused afterwards.
    ASSERT_TRUE(copy.RemoveChildByIndex(2)); /* the second child element: n 2 */
    ASSERT_TRUE(copy.RemoveChildByNameAndText("n", "3"));
    ASSERT_TRUE(copy.RemoveChildByName("m"));
    EXPECT_FALSE(copy.RemoveChildByName("m"));
    EXPECT_FALSE(copy.RemoveChildByIndex(0));
    EXPECT_FALSE(copy.RemoveChildByIndex(2));
    ASSERT_TRUE(copy.IntoElement());
    EXPECT_STREQ(copy.GetElementText(), "1");
    EXPECT_FALSE(copy.NextElement());

    /* The source is untouched. */
    ASSERT_TRUE(src.IntoElement());
    // Starts at 1 for the child the cursor is already on; three steps forward make 4.
    int iCount = 1;
    while (src.NextElement()) {
        ++iCount;
    }
    EXPECT_EQ(iCount, 4);

    /* A subtree of one document copied into another; then text, siblings and the element itself removed. */
    CXmlBase dst;
    ASSERT_TRUE(dst.AddRoot("root"));
    // AddElementCopy takes the element under the source's cursor, which the count above left on
    // the last n.
    ASSERT_TRUE(src.ToRoot());
    ASSERT_TRUE(dst.AddElementCopy(src));
    EXPECT_STREQ(dst.GetElementName(), "list");
    ASSERT_TRUE(dst.SetElementText("list", "ignored")); /* first child of list is the element n: renamed */
    ASSERT_TRUE(dst.IntoElement());
    EXPECT_STREQ(dst.GetElementName(), "ignored");
    ASSERT_TRUE(dst.NextElement());
    // The first child of this n is text, so here the content changes from 2 to two and the name
    // stays.
    ASSERT_TRUE(dst.SetElementText("n", "two"));
    EXPECT_STREQ(dst.GetElementText(), "two");
    // The cursor stays on the element with the text two while both neighbours go, so the next step
    // forward lands on the one with 3.
    ASSERT_TRUE(dst.RemoveNextElement()); /* m */
    ASSERT_TRUE(dst.RemovePrevElement()); /* ignored */
    ASSERT_TRUE(dst.NextElement());
    EXPECT_STREQ(dst.GetElementText(), "3");
    ASSERT_TRUE(dst.RemoveElement());
    // Removing the current element moves the cursor to its parent.
    EXPECT_STREQ(dst.GetElementName(), "list");
    ASSERT_TRUE(dst.IntoElement());
    EXPECT_STREQ(dst.GetElementText(), "two");
    EXPECT_FALSE(dst.NextElement());
    EXPECT_FALSE(dst.SetElementText("absent", "x"));

    // A new object has no cursor, so it can be neither the source of a copy nor the target of an
    // edit.
    CXmlBase empty;
    EXPECT_FALSE(dst.AddElementCopy(empty));
    EXPECT_FALSE(empty.RemoveElement());
    EXPECT_FALSE(empty.SetAttribute("a", "b"));
}

TEST(XmlBaseConvert, ReadsTypedValues)
{
    CXmlBase xml;
    ASSERT_NE(xml.ParseText("<v><b1>TRUE</b1><b2>false</b2><b3>yes</b3><i>-42</i><big>4294967297</big>"
                            "<s>hello</s><by>300</by><w>70000</w><e></e></v>"),
              nullptr);
    ASSERT_TRUE(xml.IntoElement());
    // Types 0 to 4 read a BOOL as one byte, an int, a string, a BYTE and a WORD; 5 and 63 are
    // refused. TRUE and false are accepted in either case, but yes is not. Numbers that are too
    // large wrap: 4294967297 is 2^32 + 1 and gives 1, 300 gives 44 as a BYTE, and 70000 gives 4464
    // as a WORD.
    struct {
        const char* szName;
        BYTE byType;
        int nArrayLen;
        BOOL bResult;
        int64_t i64Expected;
    } const stCases[] = {
        {"b1", 0, 0, TRUE, 1},  {"b2", 0, 0, TRUE, 0},         {"b3", 0, 0, FALSE, 0},           {"i", 1, 0, TRUE, -42},
        {"big", 1, 0, TRUE, 1}, {"by", 3, 0, TRUE, 300 % 256}, {"w", 4, 0, TRUE, 70000 % 65536}, {"i", 5, 0, FALSE, 0},
        {"i", 63, 0, FALSE, 0}, {"e", 1, 0, FALSE, 0},         {"absent", 1, 0, FALSE, 0},
    };
    for (const auto& st : stCases) {
        // Each row starts again from the first child, because the rows do not follow document
        // order.
        ASSERT_TRUE(xml.ToRoot());
        ASSERT_TRUE(xml.IntoElement());
        BYTE byValue[8];
        // The byte after each value must still be 0xEE, which proves that no more than the type's
        // own width was written.
        memset(byValue, 0xEE, sizeof(byValue));
        EXPECT_EQ(ConvertSingleNodeData(byValue, &xml, st.szName, st.byType, st.nArrayLen), st.bResult) << st.szName;
        if (!st.bResult) {
            continue;
        }
        EXPECT_STREQ(xml.GetElementName(), st.szName); /* the cursor stays on the found element */
        int64_t i64Got = 0;
        switch (st.byType) {
        case 0:
        case 3:
            i64Got = byValue[0];
            EXPECT_EQ(byValue[1], 0xEE);
            break;
        case 1: {
            int32_t i;
            memcpy(&i, byValue, 4);
            i64Got = i;
            EXPECT_EQ(byValue[4], 0xEE);
            break;
        }
        case 4: {
            WORD w;
            memcpy(&w, byValue, 2);
            i64Got = w;
            EXPECT_EQ(byValue[2], 0xEE);
            break;
        }
        }
        EXPECT_EQ(i64Got, st.i64Expected) << st.szName;
    }

    /* Strings: at most nArrayLen characters, no terminator added. */
    char szOut[8];
    memset(szOut, 'Z', sizeof(szOut));
    ASSERT_TRUE(xml.ToRoot() && xml.IntoElement());
    // With a limit of 3 only "hel" is copied. With 7 all of "hello" fits, and the byte after it
    // keeps its filler, so callers must terminate the string themselves.
    EXPECT_TRUE(ConvertSingleNodeData(szOut, &xml, "s", 2, 3));
    EXPECT_EQ(std::string(szOut, sizeof(szOut)), "helZZZZZ");
    memset(szOut, 'Z', sizeof(szOut));
    EXPECT_TRUE(ConvertSingleNodeData(szOut, &xml, "s", 2, 7));
    EXPECT_EQ(std::string(szOut, sizeof(szOut)), "helloZZZ");
    EXPECT_FALSE(ConvertSingleNodeData(nullptr, &xml, "s", 2, 3));
    EXPECT_FALSE(ConvertSingleNodeData(szOut, nullptr, "s", 2, 3));
}

TEST(XmlBaseConvert, WritesTypedValuesSideBySide)
{
    CXmlBase xml;
    ASSERT_TRUE(xml.AddRoot("out"));
    // A BOOL is written only from 0 or 1, so the value 2 makes its row fail.
    BYTE byTrue = 1, byFalse = 0, byTwo = 2, byMax = 255;
    int32_t iNeg = -7;
    WORD wMax = 65535;
    char szLong[] = "abcdef";
    char szShort[] = "ab";
    // There is no terminator, so the writer must stop after nArrayLen characters.
    char szUnterminated[4] = {'w', 'x', 'y', 'z'};
    // The write types 65 to 69 are the read types 0 to 4 plus 65, in the same order. 64 and 70 lie
    // just outside that range and are refused, as is a string length of 0.
    struct {
        const void* pValue;
        const char* szName;
        BYTE byType;
        int nArrayLen;
        BOOL bResult;
        const char* szText;
    } const stCases[] = {
        {&byTrue, "t", 65, 0, TRUE, "true"},
        {&byFalse, "f", 65, 0, TRUE, "false"},
        {&byTwo, "bad", 65, 0, FALSE, nullptr},
        {&iNeg, "i", 66, 0, TRUE, "-7"},
        {szLong, "cut", 67, 4, TRUE, "abcd"},
        {szShort, "whole", 67, 4, TRUE, "ab"},
        {szUnterminated, "bounded", 67, 4, TRUE, "wxyz"},
        {szShort, "zero", 67, 0, FALSE, nullptr},
        {&byMax, "by", 68, 0, TRUE, "255"},
        {&wMax, "w", 69, 0, TRUE, "65535"},
        {&byTrue, "t64", 64, 0, FALSE, nullptr},
        {&byTrue, "t70", 70, 0, FALSE, nullptr},
    };
    for (const auto& st : stCases) {
        // One function serves both directions through a plain pointer, so the cast is needed even
        // though these rows are only read from.
        EXPECT_EQ(ConvertSingleNodeData(const_cast<void*>(st.pValue), &xml, st.szName, st.byType, st.nArrayLen),
                  st.bResult)
            << st.szName;
        // If the cursor stayed on the new element, the next value would be nested inside it.
        EXPECT_STREQ(xml.GetElementName(), "out") << st.szName; /* back out after each write */
    }

    /* The written document read back: one child per successful write, in order. */
    char szDoc[1024] = {0};
    int iLen = 0;
    ASSERT_TRUE(xml.PrintDocument(szDoc, sizeof(szDoc), &iLen));
    CXmlBase back;
    ASSERT_NE(back.ParseText(szDoc), nullptr);
    ASSERT_TRUE(back.IntoElement());
    for (const auto& st : stCases) {
        if (!st.bResult) {
            // A refused write must not leave an empty element behind.
            EXPECT_FALSE(back.FindFirstElement(st.szName)) << st.szName;
            continue;
        }
        ASSERT_TRUE(back.FindFirstElement(st.szName)) << st.szName;
        EXPECT_STREQ(back.GetElementText(), st.szText) << st.szName;
    }
    /* Round trip of a written BOOL through the reader. */
    BYTE byRead = 0xEE;
    ASSERT_TRUE(back.FindFirstElement("t"));
    // The cursor is already on t, and the converter's own search finds it there.
    EXPECT_TRUE(ConvertSingleNodeData(&byRead, &back, "t", 0, 0));
    EXPECT_EQ(byRead, 1);
}
