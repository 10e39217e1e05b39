/*
 * Checks the address helpers of Utils against fixed tables and against Python's ipaddress and
 * socket modules as an independent judge. AskPython feeds a list of texts to a script that prints
 * one line for each, and the tests match answers to texts by index, so they assert the count
 * first. Conversions that need no library state are plain tests. Those for Utils_DomainParse run
 * in a fixture that starts and ends CoreBase around each test, and where they look at its last
 * error they set it to 0 before the call.
 */
#include "ComInterfaceCoreBase.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs a python3 script over the texts (one a line) and gives back its output lines.
std::vector<std::string> AskPython(const std::string& script, const std::vector<std::string>& texts)
{
    // mkstemp writes the real name over the six X's, so this must be a writable array; afterwards
    // it holds the path for the shell command and for unlink.
    char szIn[] = "/tmp/utilsaddr_in_XXXXXX";
    int fd = mkstemp(szIn);
    EXPECT_GE(fd, 0);
    std::string body;
    for (const auto& t : texts) {
        body += t + "\n";
    }
    EXPECT_EQ(write(fd, body.data(), body.size()), (ssize_t)body.size());
    close(fd);
    // The shell takes the script in single quotes, so it must not contain one; double quotes,
    // newlines and backslashes pass through unchanged.
    std::string cmd = "/usr/bin/python3 -c '" + script + "' < " + szIn;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::vector<std::string> out;
    // Output lines must stay below this size, or fgets would split one answer into two entries and
    // shift those after it.
    char line[512];
    while (p != nullptr && fgets(line, sizeof(line), p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
            s.pop_back();
        }
        out.push_back(s);
    }
    if (p != nullptr) {
        // pclose waits for the script, so the input file is removed only after it was read. An
        // uncaught Python exception shows up here as a nonzero status.
        EXPECT_EQ(pclose(p), 0);
    }
    unlink(szIn);
    return out;
}

TEST(UtilsAddr, IsIPAddrAgreesWithPythonIpaddress)
{
    const std::vector<std::string> texts = {"0.0.0.0",
                                            "1.2.3.4",
                                            "255.255.255.255",
                                            "256.1.1.1",
                                            "1.2.3.256",
                                            "1.2.3",
                                            "1.2.3.4.5",
                                            "1.2.3.4x",
                                            "1.2.3.4 ",
                                            " 1.2.3.4",
                                            "01.2.3.4",
                                            "1..2.3",
                                            "a.b.c.d",
                                            "-1.2.3.4",
                                            "10.0.0.1",
                                            "::1",
                                            "::",
                                            "a:b",
                                            "a:b::",
                                            "::ffff:1.2.3.4",
                                            "2001:db8::8a2e:370:7334",
                                            "2001:0db8:85a3:0000:0000:8a2e:0370:7334",
                                            "fe80::1:2:3:4",
                                            "1:2:3:4:5:6:7:8",
                                            "1:2:3:4:5:6:7:8:9",
                                            "12345::1",
                                            "g::1",
                                            ":1",
                                            "[::1]",
                                            "::ffff:256.1.1.1",
                                            "localhost",
                                            "example.com",
                                            "1.2.3.4:80",
                                            "0000:0000:0000:0000:0000:ffff:255.255.255.255"};
    const std::string script = "import sys, ipaddress\n"
                               "for t in sys.stdin.read().split(\"\\n\")[:-1]:\n"
                               "    try:\n"
                               "        a = ipaddress.ip_address(t)\n"
                               "        print(0 if a.version == 4 else 1)\n"
                               "    except ValueError:\n"
                               "        print(-1)\n";
    std::vector<std::string> judged = AskPython(script, texts);
    ASSERT_EQ(judged.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // Neither family code, so a call that returns true without setting the family fails below.
        int iFamily = 99;
        BOOL bIs = Utils_IsIPAddr(texts[i].c_str(), &iFamily);
        int iWant = std::stoi(judged[i]);
        if (iWant < 0) {
            EXPECT_FALSE(bIs) << "'" << texts[i] << "'";
        } else {
            EXPECT_TRUE(bIs) << "'" << texts[i] << "'";
            EXPECT_EQ(iFamily, iWant) << "'" << texts[i] << "'";
        }
    }
}

TEST(UtilsAddr, IsIPAddrRefusesEmptyAndNullAndLeavesFamilyAlone)
{
    // Shared by the three refused calls, so the one check after them shows that none wrote to it.
    // "a:b" has a colon but is no IPv6 address.
    int iFamily = 7;
    EXPECT_FALSE(Utils_IsIPAddr("", &iFamily));
    EXPECT_FALSE(Utils_IsIPAddr(nullptr, &iFamily));
    EXPECT_FALSE(Utils_IsIPAddr("a:b", &iFamily));
    EXPECT_EQ(iFamily, 7);
    // The family pointer is optional for callers that only want yes or no.
    EXPECT_TRUE(Utils_IsIPAddr("127.0.0.1", nullptr));
}

TEST(UtilsAddr, IsDomainNeedsLetterAndDot)
{
    struct {
        const char* sz;
        BOOL b;
    } cases[] = {{"example.com", TRUE}, {"localhost", FALSE}, {"1.2.3.4", FALSE},       {"a.", TRUE},
                 {".", FALSE},          {"", FALSE},          {"::ffff:1.2.3.4", TRUE}, {"Z.9", TRUE}};
    for (const auto& c : cases) {
        EXPECT_EQ(Utils_IsDomain(c.sz), c.b) << c.sz;
    }
    EXPECT_FALSE(Utils_IsDomain(nullptr));
}

TEST(UtilsAddr, IPv4TextsBothWays)
{
    // Utils_StringToIPv4 keeps the octets in memory order; Utils_IntToIPv4 prints a host-order value.
    struct {
        const char* sz;
        DWORD dw;
    } reads[] = {{"1.2.3.4", 0x04030201u},
                 {"10.0.0.1", 0x0100000Au},
                 {"255.255.255.255", 0xFFFFFFFFu},
                 {"1.2.3", 0},
                 {"1.2.3.256", 0},
                 {"x", 0},
                 {"", 0}};
    for (const auto& r : reads) {
        EXPECT_EQ(Utils_StringToIPv4(r.sz), r.dw) << r.sz;
    }
    EXPECT_EQ(Utils_StringToIPv4(nullptr), 0u);
    // The first read gives the network-order value inet_pton gives on this little-endian host.
    in_addr a;
    ASSERT_EQ(inet_pton(AF_INET, "192.168.7.9", &a), 1);
    EXPECT_EQ(Utils_StringToIPv4("192.168.7.9"), a.s_addr);

    struct {
        DWORD dw;
        const char* sz;
    } prints[] = {
        {0x0A000001u, "10.0.0.1"}, {0, "0.0.0.0"}, {0xFFFFFFFFu, "255.255.255.255"}, {0xC0A80709u, "192.168.7.9"}};
    for (const auto& p : prints) {
        char sz[16];
        memset(sz, 'x', sizeof(sz));
        Utils_IntToIPv4(p.dw, sz);
        EXPECT_STREQ(sz, p.sz);
        EXPECT_EQ(sz[15], '\0');
    }
    char sz[16];
    // The two functions are not inverses: 0x04030201 is printed from its highest byte down, which
    // turns the octets round.
    Utils_IntToIPv4(Utils_StringToIPv4("1.2.3.4"), sz);
    EXPECT_STREQ(sz, "4.3.2.1");
}

TEST(UtilsAddr, IPv6TextsBothWaysAgreeWithPython)
{
    const std::vector<std::string> texts = {"::1",
                                            "2001:db8::1",
                                            "fe80::aa:bb",
                                            "::ffff:1.2.3.4",
                                            "2001:0db8:0000:0000:0000:0000:0000:0001",
                                            "1:2:3:4:5:6:7:8"};
    // Prints the 16 address bytes as 32 hex digits; for "::1" that is 31 zeros and a 1.
    const std::string script = "import sys, ipaddress\n"
                               "for t in sys.stdin.read().split(\"\\n\")[:-1]:\n"
                               "    a = ipaddress.IPv6Address(t)\n"
                               "    print(a.packed.hex())\n";
    std::vector<std::string> judged = AskPython(script, texts);
    ASSERT_EQ(judged.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        BYTE by[16];
        ASSERT_TRUE(Utils_StringToIPv6(texts[i].c_str(), by)) << texts[i];
        char hex[33] = {0};
        for (int k = 0; k < 16; ++k) {
            // Each call writes two digits and a terminator, which the next one overwrites; the
            // last terminator falls on hex[32].
            snprintf(hex + 2 * k, 3, "%02x", by[k]);
        }
        EXPECT_EQ(std::string(hex), judged[i]) << texts[i];

        // One address has several spellings, so the printed text is not compared with the input.
        // It is read back, and the bytes must match.
        char szText[UTILS_IPV6_TEXT_LEN];
        ASSERT_TRUE(Utils_IntToIPv6(by, szText));
        BYTE by2[16];
        ASSERT_TRUE(Utils_StringToIPv6(szText, by2)) << szText;
        EXPECT_EQ(memcmp(by, by2, 16), 0) << szText;
    }
    BYTE by[16];
    // The fill shows that a failed read clears the output to zeros and doesn't leave it as it was.
    memset(by, 0xAA, sizeof(by));
    EXPECT_FALSE(Utils_StringToIPv6("not-an-address", by));
    for (BYTE b : by) {
        EXPECT_EQ(b, 0);
    }
}

TEST(UtilsAddr, MakeAddrCases)
{
    struct sockaddr_in6 s6;
    memset(&s6, 0xEE, sizeof(s6));
    // The brackets used around IPv6 addresses in URLs are accepted and stripped. The structure was
    // filled with 0xEE, so the fields checked next must really have been written.
    ASSERT_EQ(Utils_MakeAddr(VDL_AF_INET6, "[::1]", 8080, &s6), 0);
    EXPECT_EQ(s6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(s6.sin6_port), 8080);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&s6.sin6_addr));

    struct sockaddr_in s4;
    ASSERT_EQ(Utils_MakeAddr(VDL_AF_INET, "127.0.0.1", 80, &s4), 0);
    EXPECT_EQ(s4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(s4.sin_port), 80);
    EXPECT_EQ(ntohl(s4.sin_addr.s_addr), 0x7F000001u);

    // A null text is the any-address.
    ASSERT_EQ(Utils_MakeAddr(VDL_AF_INET, nullptr, 81, &s4), 0);
    EXPECT_EQ(s4.sin_addr.s_addr, htonl(INADDR_ANY));
    ASSERT_EQ(Utils_MakeAddr(VDL_AF_INET6, nullptr, 82, &s6), 0);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&s6.sin6_addr));

    VDL_SOCKADDR st;
    // Each of these must give -1: no output block, text before the bracket, nothing inside the
    // brackets, an octet above 255, and an IPv6 text with the IPv4 family. The family is never
    // taken from the text.
    EXPECT_EQ(Utils_MakeAddr(VDL_AF_INET, "127.0.0.1", 80, nullptr), -1);
    EXPECT_EQ(Utils_MakeAddr(VDL_AF_INET6, "x[::1]", 80, &st), -1);
    EXPECT_EQ(Utils_MakeAddr(VDL_AF_INET6, "[]", 80, &st), -1);
    EXPECT_EQ(Utils_MakeAddr(VDL_AF_INET, "300.1.1.1", 80, &st), -1);
    EXPECT_EQ(Utils_MakeAddr(VDL_AF_INET, "::1", 80, &st), -1);
}

TEST(UtilsAddr, MakeAddrWritesOnlyTheFamilySize)
{
    // Callers hand in 28-byte blocks for IPv6 and 16-byte ones for IPv4.
    unsigned char buf[sizeof(struct sockaddr_in6) + 16];
    // The 16 bytes past the IPv6 size are a guard: any that lose the 0x5A were written out of
    // bounds.
    memset(buf, 0x5A, sizeof(buf));
    ASSERT_EQ(Utils_MakeAddr(VDL_AF_INET6, "2001:db8::2", 1, buf), 0);
    for (size_t i = sizeof(struct sockaddr_in6); i < sizeof(buf); ++i) {
        EXPECT_EQ(buf[i], 0x5A) << i;
    }
    memset(buf, 0x5A, sizeof(buf));
    ASSERT_EQ(Utils_MakeAddr(VDL_AF_INET, "1.2.3.4", 1, buf), 0);
    // For IPv4 the guard starts at byte 16. Clearing a full IPv6-sized block would show here, and
    // would overrun a caller's 16-byte one.
    for (size_t i = sizeof(struct sockaddr_in); i < sizeof(buf); ++i) {
        EXPECT_EQ(buf[i], 0x5A) << i;
    }
}

TEST(UtilsAddr, GetAddrAndPort)
{
    VDL_SOCKADDR st;
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(Utils_MakeAddr(VDL_AF_INET6, "2001:db8::5", 4242, &st), 0);
    char sz[64];
    WORD wPort = 0;
    ASSERT_TRUE(Utils_GetAddrAndPort(&st, sz, sizeof(sz), &wPort));
    // The input is already in its shortest form, so the text can be compared directly.
    EXPECT_STREQ(sz, "2001:db8::5");
    EXPECT_EQ(wPort, 4242);
    // The text buffer is required, even when the caller passes a valid port pointer.
    EXPECT_FALSE(Utils_GetAddrAndPort(&st, nullptr, sizeof(sz), &wPort));
}

class UtilsDomain : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }
};

TEST_F(UtilsDomain, TextsThatAreNotDomainsAreCopied)
{
    const char* texts[] = {"localhost", "127.0.0.1", "::1", "fe80::1"};
    for (const char* t : texts) {
        char sz[128];
        memset(sz, 'x', sizeof(sz));
        CoreBase_SetLastError(0);
        Utils_DomainParse(t, sz, sizeof(sz));
        EXPECT_STREQ(sz, t);
        EXPECT_EQ(CoreBase_GetLastError(), 0);
    }
}

TEST_F(UtilsDomain, ResultIsBoundedAndTerminated)
{
    char sz[8];
    memset(sz, 'x', sizeof(sz));
    // The stated size is 6 although the buffer has 8 bytes: five characters and the terminator
    // fit, and sz[6] must keep its 'x'.
    Utils_DomainParse("255.255.255.255", sz, 6);
    EXPECT_STREQ(sz, "255.2");
    EXPECT_EQ(sz[6], 'x');
}

TEST_F(UtilsDomain, ResolvedTextAgreesWithPython)
{
    // Has a letter and a dot, so it goes through the resolver; numeric, so no network is needed.
    const std::string name = "::ffff:127.0.0.1";
    // getaddrinfo may list an address several times, once for each socket type, so only the first
    // entry that is not "::1" is printed.
    const std::string script = "import sys, socket\n"
                               "for t in sys.stdin.read().split(\"\\n\")[:-1]:\n"
                               "    r = [a[4][0] for a in socket.getaddrinfo(t, 0) if a[4][0] != \"::1\"]\n"
                               "    print(r[0])\n";
    std::vector<std::string> judged = AskPython(script, {name});
    ASSERT_EQ(judged.size(), 1u);
    char sz[128];
    CoreBase_SetLastError(0);
    Utils_DomainParse(name.c_str(), sz, sizeof(sz));
    EXPECT_EQ(std::string(sz), judged[0]);
    EXPECT_EQ(CoreBase_GetLastError(), 0);
}

TEST_F(UtilsDomain, FailuresSetParameterError)
{
    char sz[128];
    memset(sz, 'x', sizeof(sz));
    CoreBase_SetLastError(0);
    // The .invalid top-level domain is reserved and never resolves. The name has a letter and a
    // dot, so it isn't simply copied, and the result must be an empty string over the 'x' fill.
    Utils_DomainParse("no-such-host.invalid", sz, sizeof(sz));
    EXPECT_EQ(CoreBase_GetLastError(), 17);
    EXPECT_STREQ(sz, "");

    // Reset before each call, or the 17 left by the call before would hide one that sets nothing.
    CoreBase_SetLastError(0);
    Utils_DomainParse(nullptr, sz, sizeof(sz));
    EXPECT_EQ(CoreBase_GetLastError(), 17);
    CoreBase_SetLastError(0);
    // The name itself would pass as a domain, so here and in the next call it is the missing
    // buffer or the zero size that must give the error.
    Utils_DomainParse("a.b", nullptr, 128);
    EXPECT_EQ(CoreBase_GetLastError(), 17);
    CoreBase_SetLastError(0);
    Utils_DomainParse("a.b", sz, 0);
    EXPECT_EQ(CoreBase_GetLastError(), 17);
}

} // namespace
