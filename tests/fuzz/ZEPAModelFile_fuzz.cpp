// Arbitrary bytes as a model file: written to a scratch file and parsed in full and header-only, and
// handed to the header walk in a heap copy of their exact size, so no read can go past the input.
#include "ComInterfaceCoreBase.h"
#include "ZEPAModelParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string g_strPath;
NETTirel::ZEPAModelParser* g_pParser = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CoreBase_Init();
    g_strPath = "zepa-model-fuzz-" + std::to_string(getpid()) + ".zmf";
    g_pParser = new NETTirel::ZEPAModelParser();
    atexit([] {
        delete g_pParser;
        unlink(g_strPath.c_str());
        CoreBase_Fini();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t uSize)
{
    FILE* pFile = fopen(g_strPath.c_str(), "wb");
    if (pFile == nullptr) {
        return 0;
    }
    if (uSize > 0) {
        fwrite(pInput, 1, uSize, pFile);
    }
    fclose(pFile);
    ZEPA_MODEL_FILE_HEADER struHeader;
    BYTE* pSrc = nullptr;
    if (g_pParser->ParseZEPAModelFile(g_strPath.c_str(), &struHeader, &pSrc)) {
        volatile BYTE bySink = pSrc[struHeader.dwSrcModelFileLength];
        (void)bySink;
        CoreBase_DelArray(pSrc);
    }
    g_pParser->ParseZEPAModelFile(g_strPath.c_str(), &struHeader, nullptr);
    g_pParser->IsNewZEPAModelFile(g_strPath.c_str());
    if (uSize > 0) {
        BYTE* pCopy = new BYTE[uSize];
        memcpy(pCopy, pInput, uSize);
        BYTE* pSign = new BYTE[uSize];
        DWORD dwSignLen = 0;
        memset(&struHeader, 0, sizeof(struHeader));
        g_pParser->ParseZEPAModelHeader(&struHeader, pCopy, (DWORD)uSize, pSign, &dwSignLen);
        delete[] pSign;
        delete[] pCopy;
    }
    return 0;
}
