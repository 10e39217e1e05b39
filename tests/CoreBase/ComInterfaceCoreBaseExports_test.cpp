/* The internal function families stay inside the module: its dynamic symbol table lists none of them. */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <sys/stat.h>

TEST(CoreBaseExports, ModuleListsNoInternalFamily)
{
    const std::string strModule = std::string(ZEPA_BINARY_DIR) + "/lib/libQXZEPASMS.so";
    struct stat st;
    ASSERT_EQ(0, stat(strModule.c_str(), &st)) << strModule;
    // Demangled, so that C++ names show the function name itself.
    std::string strCmd = "nm -D -C --defined-only '" + strModule + "' 2>&1";
    FILE* pPipe = popen(strCmd.c_str(), "r");
    ASSERT_NE(nullptr, pPipe);
    std::string strOut;
    char szLine[1024];
    while (fgets(szLine, sizeof(szLine), pPipe) != nullptr) {
        strOut += szLine;
    }
    ASSERT_EQ(0, pclose(pPipe)) << strOut;
    ASSERT_FALSE(strOut.empty());

    const std::regex reInternal(R"((^|[^A-Za-z0-9])(CoreBase_|Interim_|Link_|Utils_)\w*)");
    std::smatch m;
    EXPECT_FALSE(std::regex_search(strOut, m, reInternal)) << "exported: " << m.str();
    // The check sees the symbols it is meant to see: the runtime's exported helpers are listed.
    EXPECT_NE(std::string::npos, strOut.find("__vdl_safec_error_handle"));
}
