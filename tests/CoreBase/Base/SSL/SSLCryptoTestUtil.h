/* Helpers of the crypto slot tests: hex texts to bytes and back, a started core's crypto instance. */
#ifndef TESTS_SSL_CRYPTO_TEST_UTIL_H
#define TESTS_SSL_CRYPTO_TEST_UTIL_H

#include "SSLTestUtil.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ssl_test {

typedef std::vector<unsigned char> Bytes;

/* Bytes of a hex text; blanks are skipped. */
inline Bytes Unhex(const std::string& strHex)
{
    Bytes vec;
    int iHigh = -1;
    for (char c : strHex) {
        if (isspace((unsigned char)c)) {
            continue;
        }
        const int iNibble = isdigit((unsigned char)c) ? c - '0' : (tolower((unsigned char)c) - 'a' + 10);
        if (iHigh < 0) {
            iHigh = iNibble;
        } else {
            vec.push_back((unsigned char)(iHigh << 4 | iNibble));
            iHigh = -1;
        }
    }
    return vec;
}

inline std::string Hex(const unsigned char* p, size_t uLen)
{
    static const char s_szDigits[] = "0123456789abcdef";
    std::string str;
    for (size_t i = 0; i < uLen; ++i) {
        str += s_szDigits[p[i] >> 4];
        str += s_szDigits[p[i] & 15];
    }
    return str;
}

inline std::string Hex(const Bytes& vec)
{
    return Hex(vec.data(), vec.size());
}

inline Bytes Text(const std::string& str)
{
    return Bytes(str.begin(), str.end());
}

/* The minimal DER EC private key (version 1 and the scalar) that d2i_ECPrivateKey takes into a key of
 * a known curve. */
inline Bytes EcPrivateDer(const Bytes& vecScalar)
{
    // built whole in one step: g++ 12 at -O2 sees a false overrun in an insert after a short list
    Bytes vec(7 + vecScalar.size());
    const unsigned char abyHead[7] = {0x30, (unsigned char)(5 + vecScalar.size()), 0x02, 0x01, 0x01,
                                      0x04, (unsigned char)vecScalar.size()};
    std::copy(abyHead, abyHead + 7, vec.begin());
    std::copy(vecScalar.begin(), vecScalar.end(), vec.begin() + 7);
    return vec;
}

/* The standard output of a shell command; empty when it cannot run. */
inline std::string RunShell(const std::string& strCmd)
{
    std::string strOut;
    FILE* pPipe = popen(strCmd.c_str(), "r");
    if (pPipe == nullptr) {
        return strOut;
    }
    char szBuf[4096];
    size_t uRead = 0;
    while ((uRead = fread(szBuf, 1, sizeof(szBuf), pPipe)) > 0) {
        strOut.append(szBuf, uRead);
    }
    pclose(pPipe);
    while (!strOut.empty() && (strOut.back() == '\n' || strOut.back() == '\r')) {
        strOut.pop_back();
    }
    return strOut;
}

/* A scratch folder under /tmp for files handed to command-line peers; removed with its contents. */
class CScratchDir {
public:
    CScratchDir() = default;
    ~CScratchDir()
    {
        if (!m_strDir.empty()) {
            RunShell("rm -rf '" + m_strDir + "'");
        }
    }
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

    bool Make(const std::string& strPrefix)
    {
        std::string strTemplate = "/tmp/" + strPrefix + "XXXXXX";
        if (mkdtemp(&strTemplate[0]) == nullptr) {
            return false;
        }
        m_strDir = strTemplate;
        return true;
    }
    std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }
    void Write(const std::string& strName, const Bytes& vec) const
    {
        std::ofstream(Path(strName), std::ios::binary).write((const char*)vec.data(), (std::streamsize)vec.size());
    }
    Bytes Read(const std::string& strName) const
    {
        std::ifstream in(Path(strName), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_strDir;
};

} // namespace ssl_test

#endif
