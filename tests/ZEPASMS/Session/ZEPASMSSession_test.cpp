// The first-packet parse of a general listener, the encryption way it reports, the new-link checks and
// the processor table, on a session that is not in the table (its record is filled by the test).
#include "SessionTestSupport.h"

#include "ZEPASMSTcpSession.h"

#include <algorithm>
#include <memory>

namespace {

using namespace sms_test;

/* A connected loopback pair: the session gets one end, the test keeps the other as the device. */
class CSocketPair {
public:
    // Port 0 lets the system choose a free port, so parallel runs do not collide. One thread can
    // do both ends because the kernel completes the connection in the listen queue, and connect
    // returns before accept is called.
    CSocketPair()
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_listen, 1);
        socklen_t len = sizeof(addr);
        // The zeroed address asked for port 0, so the real port is known only after bind; the same
        // record then serves as the target of connect.
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_device = socket(AF_INET, SOCK_STREAM, 0);
        connect(m_device, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        m_server = accept(m_listen, nullptr, nullptr);
    }
    // The pair closes its descriptors itself. NewSession lends the server end by number, and the
    // sessions a looping test makes are all given the same one.
    ~CSocketPair()
    {
        close(m_server);
        close(m_device);
        close(m_listen);
    }
    int Server() const { return m_server; }
    // The local port of the device end is the peer port the server sees, here in host byte order,
    // so it can be compared with the port of a new-link call.
    WORD DevicePort() const
    {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        getsockname(m_device, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

private:
    int m_listen = -1;
    int m_device = -1;
    int m_server = -1;
};

struct SessionDeleter {
    void operator()(NETTirel::CZEPASMSTcpSession* p) const { delete p; }
};
using SessionPtr = std::unique_ptr<NETTirel::CZEPASMSTcpSession, SessionDeleter>;

// m_App is the application a new session reports to. Tests that loop over rows give each session
// an application of their own, so that the call count starts at zero for every row.
class ZEPASMSSessionParse : public SMSStartedTest {
protected:
    // Fills by hand the record of a session on a general listener. The record holds bare pointers
    // into the fixture, so the session has to end before the fixture does; a SessionPtr local to
    // the test body does.
    SessionPtr NewSession(BYTE byLinkEncrypt = 0)
    {
        SessionPtr pSession(new (-1) NETTirel::CZEPASMSTcpSession());
        INTER_SMS_SESSION_PARAM* pParam = pSession->GetSessionParam();
        pParam->bMulti = TRUE;
        // The callback fields are plain void pointers, so the tests use this same cast when they
        // compare a stored callback with a function.
        pParam->fnNewLinkCB = reinterpret_cast<void*>(&CApplication::OnNewLink);
        pParam->pUser = &m_App;
        pParam->hSocket = m_Pair.Server();
        pParam->byLinkEncrypt = byLinkEncrypt;
        return pSession;
    }
    /* Feeds the blocks in order; answers each result and the parsed length of the last. */
    std::vector<int> Feed(NETTirel::CZEPASMSSession* pSession, const std::vector<Bytes>& vecBlocks, DWORD* pdwParsed)
    {
        std::vector<int> vecResults;
        for (const Bytes& block : vecBlocks) {
            // ParseNewLink takes a pointer to writable bytes; the copy keeps the rows of the case
            // tables const. The parsed length is preset to 0xFFFFFFFF before each call, so a
            // length the parser did not write is not mistaken for that of an earlier block.
            Bytes copy = block;
            *pdwParsed = 0xFFFFFFFF;
            vecResults.push_back(pSession->ParseNewLink(copy.data(), (DWORD)copy.size(), pdwParsed));
        }
        return vecResults;
    }

    CSocketPair m_Pair;
    CApplication m_App;
};

// The packet is an 8-byte header and the 12 characters of the ID. Blocks of 3 and 5 bytes complete
// just the header, and the third brings the ID and 4 bytes more.
TEST_F(ZEPASMSSessionParse, AZepaFirstPacketSplitThreeFiveAndTheRestIsGatheredAndParsedOnce)
{
    SessionPtr pSession = NewSession();
    const std::string strID = "device-split";
    Bytes packet = ZepaSessionId(strID);
    // These bytes stand for the start of a following packet. They travel in the same block as the
    // ID and must stay unparsed.
    Bytes tail = {0x23, 0x01, 0x00, 0x00};
    Bytes third(packet.begin() + 8, packet.end());
    third.insert(third.end(), tail.begin(), tail.end());
    DWORD dwParsed = 0;
    std::vector<int> vecResults = Feed(
        pSession.get(),
        {Bytes(packet.begin(), packet.begin() + 3), Bytes(packet.begin() + 3, packet.begin() + 8), third}, &dwParsed);
    EXPECT_EQ(vecResults,
              (std::vector<int>{ENUM_SMS_NEW_LINK_NEED_MORE, ENUM_SMS_NEW_LINK_NEED_MORE, ENUM_SMS_NEW_LINK_ACCEPTED}));
    // The length counts from the start of the last block, not of the gathered packet: 12 of the
    // third block's 16 bytes, not 20. A caller goes on behind it, at the 4 tail bytes.
    EXPECT_EQ(dwParsed, strID.size()) << "only the session ID of the third block belongs to the first packet";
    ASSERT_EQ(m_App.NewLinks().size(), 1u);
    NewLinkCall call = m_App.NewLinks()[0];
    EXPECT_EQ(call.strSessionID, strID);
    EXPECT_EQ(call.strIP, "127.0.0.1");
    EXPECT_EQ(call.wPort, m_Pair.DevicePort());
    const INTER_SMS_SESSION_PARAM* pParam = pSession->GetSessionParam();
    EXPECT_EQ(pParam->byProtocolType, INTER_SMS_PROTOCOL_ZEPA);
    EXPECT_TRUE(pParam->bNewLinkSucc);
    // NewSession sets neither the way nor the data callback and its user pointer; they are filled
    // in while the link is accepted.
    EXPECT_EQ(pParam->byWayType, ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING);
    EXPECT_EQ(pParam->fnDataCB, reinterpret_cast<void*>(&CApplication::OnData));
    EXPECT_EQ(pParam->pDataUser, &m_App);
}

// An incomplete packet answers 4 and leaves the application alone, a complete and valid one
// answers 0 after one call, and an invalid one answers 1 with a data error and no call. Both
// protocols take an ID of 128 bytes and refuse 129.
TEST_F(ZEPASMSSessionParse, FirstPacketsAreRefusedOnlyWhenCompleteAndInvalid)
{
    struct Case {
        const char* szName;
        std::vector<Bytes> vecBlocks;
        // One result for each block of vecBlocks, in the same order.
        std::vector<int> vecResults;
        int iError;        /* last error after the last block, -1 not looked at */
        size_t uNewLinks;  /* calls of the application */
        std::string strID; /* the session ID it got */
    };
    // Four bytes of header with the length 5 in the last two, then the ID: 9 bytes in all. Cut
    // after 8, the first block lacks just the final '5', which is why the split row expects 4 and
    // then 0.
    const Bytes kalo = {'$', 1, 0, 5, '1', '2', '3', '4', '5'};
    const Case aCases[] = {
        {"ZEPA length 128", {ZepaFrame(0x01, 1, Bytes(128, 'a'))}, {0}, -1, 1, std::string(128, 'a')},
        {"ZEPA length 129", {ZepaFrame(0x01, 1, Bytes(129, 'a'))}, {1}, NET_LUM_DATA_ERROR, 0, ""},
        {"ZEPA command 3", {ZepaFrame(0x01, 3, Bytes(4, 'a'))}, {1}, NET_LUM_DATA_ERROR, 0, ""},
        {"ZEPA header only", {ZepaFrame(0x01, 1, Bytes(6, 'b'))}, {0}, -1, 1, "bbbbbb"},
        {"ZEPA ID one byte at a time",
         {Bytes{0x23, 1, 0, 3, 0, 0, 0, 1}, Bytes{'x'}, Bytes{'y'}, Bytes{'z'}},
         {4, 4, 4, 0},
         -1,
         1,
         "xyz"},
        {"seven bytes", {Bytes{0x23, 1, 0, 3, 0, 0, 0}}, {4}, -1, 0, ""},
        {"other start byte", {Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'}}, {1}, NET_LUM_DATA_ERROR, 0, ""},
        {"KALO", {kalo}, {0}, -1, 1, "12345"},
        {"KALO split inside the ID",
         {Bytes(kalo.begin(), kalo.begin() + 8), Bytes(kalo.begin() + 8, kalo.end())},
         {4, 0},
         -1,
         1,
         "12345"},
        {"KALO kind 2", {Bytes{'$', 2, 0, 4, '1', '2', '3', '4'}}, {1}, NET_LUM_DATA_ERROR, 0, ""},
        {"KALO length 129", {Concat({Bytes{'$', 1, 0, 129}, Bytes(129, '7')})}, {1}, NET_LUM_DATA_ERROR, 0, ""},
        {"KALO length 128", {Concat({Bytes{'$', 1, 0, 128}, Bytes(128, '7')})}, {0}, -1, 1, std::string(128, '7')},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        CApplication app;
        SessionPtr pSession = NewSession();
        // NewSession pointed the record at m_App; this row's application replaces it before
        // anything is parsed.
        pSession->GetSessionParam()->pUser = &app;
        DWORD dwParsed = 0;
        EXPECT_EQ(Feed(pSession.get(), c.vecBlocks, &dwParsed), c.vecResults);
        if (c.iError >= 0) {
            EXPECT_EQ(CoreBase_GetLastError(), c.iError);
        }
        // A fatal check, because the next lines read the first call and must not do so on an empty
        // list.
        ASSERT_EQ(app.NewLinks().size(), c.uNewLinks);
        if (c.uNewLinks > 0) {
            EXPECT_EQ(app.NewLinks()[0].strSessionID, c.strID);
        }
    }
}

// A KALO link whose ID ends in a colon and a type character is offered to the application as voice
// before it answers.
TEST_F(ZEPASMSSessionParse, AKaloVoiceLinkPresetsTheVoiceWayAndKeepsTheAudioTypeAfterTheColon)
{
    SessionPtr pSession = NewSession();
    std::string strBody = "0000000042:7";
    // In this form four more bytes stand between the header and the body, and the length 12 counts
    // the body alone. The packet has 20 bytes; the cut at 10 leaves 2 characters of the body in
    // the first block and 10 in the second.
    Bytes packet =
        Concat({Bytes{'$', 1, 0, (uint8_t)strBody.size(), 0, 0, 0, 1}, Bytes(strBody.begin(), strBody.end())});
    DWORD dwParsed = 0;
    // the talk-service request is not built: the accepted voice link fails after the application's answer
    EXPECT_EQ(Feed(pSession.get(),
                   {Bytes(packet.begin(), packet.begin() + 10), Bytes(packet.begin() + 10, packet.end())}, &dwParsed),
              (std::vector<int>{ENUM_SMS_NEW_LINK_NEED_MORE, ENUM_SMS_NEW_LINK_FAILED}));
    // All 10 bytes of the second block count as parsed although the link failed.
    EXPECT_EQ(dwParsed, packet.size() - 10);
    const INTER_SMS_SESSION_PARAM* pParam = pSession->GetSessionParam();
    EXPECT_EQ(pParam->byWayType, ENUM_ZEPA_SMS_WAY_TYPE_VOICE);
    // The type is kept as the character '7', not as the number 7.
    EXPECT_EQ(pParam->byPacketType, '7');
    ASSERT_EQ(m_App.NewLinks().size(), 1u);
    EXPECT_EQ(m_App.NewLinks()[0].byPresetWay, ENUM_ZEPA_SMS_WAY_TYPE_VOICE);
    // The application gets the ID whole, with the colon and the type still on it.
    EXPECT_EQ(m_App.NewLinks()[0].strSessionID, strBody);
    EXPECT_EQ(m_App.NewLinks()[0].byEncryptWay, ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE);
}

TEST_F(ZEPASMSSessionParse, TheApplicationsAnswerDecidesTheResult)
{
    struct Case {
        const char* szName;
        Answer answer;
        bool bCallback;
        int iResult;
        int iError;
        // The flag records that the application said yes, not that the link came up: with way 0 it
        // is TRUE although the result is a failure.
        BOOL bNewLinkSucc;
    };
    const Case aCases[] = {
        {"accepted", Answer::Accept, true, ENUM_SMS_NEW_LINK_ACCEPTED, -1, TRUE},
        {"refused", Answer::Refuse, true, ENUM_SMS_NEW_LINK_REFUSED, -1, FALSE},
        {"accepted with way 0", Answer::AcceptBadWay, true, ENUM_SMS_NEW_LINK_FAILED, NET_LUM_PARAM_ERROR, TRUE},
        {"no new-link callback", Answer::Accept, false, ENUM_SMS_NEW_LINK_FAILED, NET_LUM_PARAM_ERROR, FALSE},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        CApplication app;
        app.answer = c.answer;
        SessionPtr pSession = NewSession();
        INTER_SMS_SESSION_PARAM* pParam = pSession->GetSessionParam();
        pParam->pUser = &app;
        if (!c.bCallback) {
            pParam->fnNewLinkCB = nullptr;
        }
        Bytes packet = ZepaSessionId("answer");
        DWORD dwParsed = 0;
        // The last two rows expect the same error code. Without the reset, the code left by the
        // third row could satisfy the check of the fourth.
        CoreBase_SetLastError(0);
        EXPECT_EQ(pSession->ParseNewLink(packet.data(), (DWORD)packet.size(), &dwParsed), c.iResult);
        if (c.iError >= 0) {
            EXPECT_EQ(CoreBase_GetLastError(), c.iError);
        }
        EXPECT_EQ(pParam->bNewLinkSucc, c.bNewLinkSucc);
        // The application is asked exactly once when it gave a callback, whatever it answers.
        EXPECT_EQ(app.NewLinks().size(), c.bCallback ? 1u : 0u);
        if (c.answer == Answer::AcceptBadWay) {
            // the failure report can reach the callback the application gave
            EXPECT_EQ(pParam->fnDataCB, reinterpret_cast<void*>(&CApplication::OnData));
        }
    }
}

// The way depends on the listener's link encryption and the packet's flag byte together: flag 0x10
// gives way 0 under link encryption 0, but 255 under 1 and 3.
TEST_F(ZEPASMSSessionParse, TheEncryptionWayComesFromTheTable)
{
    struct Case {
        BYTE byLinkEncrypt;
        Bytes packet;
        BYTE byWay;
    };
    const Bytes id = {'i', 'd'};
    // 255 marks a pair with no way of its own. With link encryption 0, flag 0x00 gives 2 when
    // there is an ID and 255 when the body is empty. The KALO rows differ in link encryption
    // alone: 1 gives way 1, while 0 and 2 give way 2.
    const Case aCases[] = {
        {0, ZepaFrame(0x01, 1, id), 2},
        {1, ZepaFrame(0x01, 1, id), 2},
        {2, ZepaFrame(0x01, 1, id), 2},
        {1, ZepaFrame(0x20, 1, id), 1},
        {1, ZepaFrame(0x21, 1, id), 1},
        {1, ZepaFrame(0x10, 1, id), 255},
        {2, ZepaFrame(0x40, 1, id), 4},
        {2, ZepaFrame(0x41, 1, id), 4},
        {2, ZepaFrame(0x00, 1, id), 255},
        {0, ZepaFrame(0x10, 1, id), 0},
        {0, ZepaFrame(0x11, 1, id), 0},
        {0, ZepaFrame(0x30, 1, id), 3},
        {0, ZepaFrame(0x31, 1, id), 3},
        {0, ZepaFrame(0x00, 1, id), 2},
        {0, ZepaFrame(0x00, 1, {}), 255},
        {0, ZepaFrame(0x20, 1, id), 255},
        {3, ZepaFrame(0x10, 1, id), 255},
        {1, Bytes{'$', 1, 0, 4, '1', '2', '3', '4'}, 1},
        {0, Bytes{'$', 1, 0, 4, '1', '2', '3', '4'}, 2},
        {2, Bytes{'$', 1, 0, 4, '1', '2', '3', '4'}, 2},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(testing::Message() << "link encrypt " << (int)c.byLinkEncrypt << ", flag " << (int)c.packet[1]);
        CApplication app;
        SessionPtr pSession = NewSession(c.byLinkEncrypt);
        pSession->GetSessionParam()->pUser = &app;
        Bytes packet = c.packet;
        DWORD dwParsed = 0;
        pSession->ParseNewLink(packet.data(), (DWORD)packet.size(), &dwParsed);
        // The result of the parse is not compared here. The single call shows that the application
        // is asked even when the way is 255, so refusing such a link is open to it.
        ASSERT_EQ(app.NewLinks().size(), 1u);
        EXPECT_EQ(app.NewLinks()[0].byEncryptWay, c.byWay);
        // The session keeps the same way it told the application.
        EXPECT_EQ(pSession->GetEncryptWay(), c.byWay);
    }
}

TEST(ZEPASMSNewLinkChecks, WaysModesAndKeysAreCheckedAsTheTableSays)
{
    struct ModeCase {
        BYTE byWay;
        BYTE byMode;
        BOOL bOk;
    };
    // The highest mode that passes is 1 for way 1, 3 for way 2 and 2 for way 3. Way 0 passes even
    // with mode 9: this check does not judge the way itself, CheckWayType does.
    const ModeCase aModes[] = {{1, 0, TRUE},  {1, 1, TRUE}, {1, 2, FALSE}, {2, 3, TRUE},
                               {2, 4, FALSE}, {3, 2, TRUE}, {3, 3, FALSE}, {0, 9, TRUE}};
    for (const ModeCase& c : aModes) {
        EXPECT_EQ(NETTirel::CCoreSMSProcessor::CheckWayTypeAndMode(c.byWay, c.byMode), c.bOk)
            << "way " << (int)c.byWay << " mode " << (int)c.byMode;
    }
    for (BYTE byWay = 0; byWay < 6; ++byWay) {
        // The answer is the way itself when it is valid and 0 when not: 1, 2 and 3 come back
        // unchanged, while 0, 4 and 5 give 0.
        EXPECT_EQ(NETTirel::CCoreSMSProcessor::CheckWayType(byWay), byWay >= 1 && byWay <= 3 ? byWay : 0);
    }
    struct KeyCase {
        BYTE byEncryptWay;
        DWORD dwLen;
        bool bNullKey;
        BOOL bOk;
    };
    // Ways 0 and 3 need a key. The rows of way 0 show its limits: 1 and 512 bytes pass, 0 and 513
    // do not. A null key fails even with a good length of 300. Ways 1, 2 and 4 pass without a key.
    const KeyCase aKeys[] = {{0, 0, false, FALSE}, {0, 513, false, FALSE}, {0, 1, false, TRUE},   {0, 512, false, TRUE},
                             {3, 0, false, FALSE}, {3, 300, true, FALSE},  {3, 300, false, TRUE}, {2, 0, true, TRUE},
                             {1, 0, true, TRUE},   {4, 0, true, TRUE}};
    for (const KeyCase& c : aKeys) {
        SCOPED_TRACE(testing::Message() << "way " << (int)c.byEncryptWay << " length " << c.dwLen);
        std::vector<BYTE> key(600, 0xA5);
        // The buffer starts as 0xFF, so neither a copied byte (0xA5) nor a cleared one (0) can be
        // mistaken for what was there before. The key is 600 bytes long, more than the longest
        // length tried.
        std::vector<BYTE> buf(INTER_SMS_KEY_BUF_LEN, 0xFF);
        BOOL bOk = NETTirel::CCoreSMSProcessor::CheckEncryptWayAndPrivateKey(
            c.byEncryptWay, c.bNullKey ? nullptr : key.data(), buf.data(), c.dwLen);
        EXPECT_EQ(bOk, c.bOk);
        if (bOk && (c.byEncryptWay == 0 || c.byEncryptWay == 3)) {
            // For a length of 300, the first 300 bytes must be the key and all the rest of the
            // buffer zero; a shorter key leaves nothing of older content behind it.
            EXPECT_EQ(std::count(buf.begin(), buf.begin() + c.dwLen, 0xA5), (long)c.dwLen);
            EXPECT_EQ(std::count(buf.begin() + c.dwLen, buf.end(), 0), (long)(INTER_SMS_KEY_BUF_LEN - c.dwLen))
                << "zero behind it";
        }
    }
}

// 0x23 sets protocol 1, and 0x24 and 0x80 set 4. A preset protocol 4 survives the unknown byte
// 0x47. No data is a failure, even with 0x23 in the buffer, except on a legacy record, which
// passes with its protocol still 0.
TEST(ZEPASMSProtocolType, TheFirstByteSetsTheProtocolUnlessOneIsKnown)
{
    struct Case {
        BYTE byFirst;
        BYTE byPreset;
        BOOL bLegacy;
        DWORD dwLen;
        BOOL bOk;
        BYTE byProtocol;
    };
    const Case aCases[] = {{0x23, 0, FALSE, 1, TRUE, 1},  {0x24, 0, FALSE, 1, TRUE, 4},  {0x80, 0, FALSE, 1, TRUE, 4},
                           {0x47, 0, FALSE, 1, FALSE, 0}, {0x23, 0, FALSE, 0, FALSE, 0}, {0x47, 4, FALSE, 1, TRUE, 4},
                           {0x47, 0, TRUE, 0, TRUE, 0}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(testing::Message() << "first " << (int)c.byFirst << " preset " << (int)c.byPreset);
        INTER_SMS_SESSION_PARAM struParam;
        memset(&struParam, 0, sizeof(struParam));
        struParam.byProtocolType = c.byPreset;
        struParam.bLegacy = c.bLegacy;
        BYTE byData = c.byFirst;
        EXPECT_EQ(NETTirel::CCoreSMSProcessor::ParseProtocolType(&struParam, &byData, c.dwLen), c.bOk);
        EXPECT_EQ(struParam.byProtocolType, c.byProtocol);
    }
}

class ZEPASMSProcessorTable : public SMSStartedTest {};

// Each row puts its own entry into the processor table, lets a session create from it, and puts
// the old entry back.
TEST_F(ZEPASMSProcessorTable, TheSessionMakesTheProcessorOfItsProtocolAndWay)
{
    struct Case {
        const char* szName;
        BYTE byProtocol;
        BYTE byWay;
        bool bDouble; /* the double stands in the table for that kind */
        BOOL bOk;
        int iError; /* -1 not looked at */
    };
    const Case aCases[] = {
        {"ZEPA live", 1, 1, true, TRUE, -1},
        {"ZEPA voice", 1, 3, true, TRUE, -1},
        {"KALO playback", 4, 2, true, TRUE, -1},
        {"no processor yet", 1, 2, false, FALSE, NET_LUM_RESOURCE_ERROR},
        {"ZEPA way 0", 1, 0, true, FALSE, 0},
        {"KALO way 0", 4, 0, true, FALSE, 0},
        {"protocol 2", 2, 1, true, FALSE, NET_LUM_PARAM_ERROR},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        Stats().Reset();
        // The call returns the entry it replaces. A row without the double stores null, which is
        // how "no processor yet" finds an empty place although the product has a processor for way
        // 2.
        SMS_PROCESSOR_FACTORY fnOld = NETTirel::CZEPASMSSession::SetProcessorFactory(
            c.byProtocol, c.byWay, c.bDouble ? &NETTirel::NewSMSProcessor<CProcessorDouble> : nullptr);
        {
            // The session lives in a block of its own, so that its processor is already deleted
            // when the counts are compared below.
            SessionPtr pSession(new (-1) NETTirel::CZEPASMSTcpSession());
            pSession->GetSessionParam()->byProtocolType = c.byProtocol;
            pSession->GetSessionParam()->byWayType = c.byWay;
            // The rows for way 0 expect error 0: they fail without setting a code, which can be
            // seen only if the old code is cleared first.
            CoreBase_SetLastError(0);
            EXPECT_EQ(pSession->CreateProcessor(), c.bOk);
            if (c.iError >= 0) {
                EXPECT_EQ(CoreBase_GetLastError(), c.iError);
            }
            EXPECT_EQ(pSession->GetProcessor() != nullptr, c.bOk == TRUE);
            if (c.bOk) {
                EXPECT_FALSE(pSession->CreateProcessor()) << "a second processor is refused";
                EXPECT_EQ(Stats().iMade.load(), 1);
            }
        }
        EXPECT_EQ(Stats().iDeleted.load(), Stats().iMade.load()) << "the session deletes its processor";
        // The table is static and outlives the session. Without this, later rows and the check of
        // the product's own entries below would meet the double or an empty place.
        NETTirel::CZEPASMSSession::SetProcessorFactory(c.byProtocol, c.byWay, fnOld);
    }
    // the product's table holds the ZEPA processors of ways 1 to 3, and nothing for way 0
    for (BYTE byWay = 0; byWay <= 3; ++byWay) {
        EXPECT_EQ(NETTirel::CZEPASMSSession::GetProcessorFactory(1, byWay) != nullptr, byWay != 0);
    }
    EXPECT_EQ(NETTirel::CZEPASMSSession::GetProcessorFactory(4, 0), nullptr);
}

} // namespace
