// Arbitrary bytes through the secure link's parsers: byte 0 picks the reader's buffer size (small
// sizes reach the room checks sooner); then records of a 2-byte big-endian length and that many bytes,
// each one datagram, sorted by magic and handed to the hello parse or the command reassembly. Every
// delivered byte is read.
#include "SecureCmdReader.h"
#include "SecureLinkWire.h"

#include <cstddef>
#include <cstdint>

namespace {

volatile BYTE g_bySink = 0;

class Sink : public Marlo::ISecureCmdSink {
public:
    BOOL DecryptBlocks(const BYTE* pIn, DWORD dwLen, BYTE* pOut) override
    {
        for (DWORD i = 0; i < dwLen; ++i) {
            pOut[i] = (BYTE)(pIn[i] ^ 0xA5);
        }
        return dwLen % 16 == 0;
    }
    BOOL OnCmdHead(Marlo::SECURE_CMD_HEAD* pHead) override { return pHead->byToken[0] != 0xFF; }
};

void Read(const BYTE* p, DWORD n)
{
    BYTE by = 0;
    for (DWORD i = 0; i < n; ++i) {
        by = (BYTE)(by + p[i]);
    }
    g_bySink = by;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 1) {
        return 0;
    }
    static const DWORD s_adwSizes[4] = {64, 352, 1024, 8192};
    Marlo::CSecureCmdReader reader;
    if (!reader.Init(s_adwSizes[pData[0] & 3])) {
        return 0;
    }
    Sink sink;
    size_t uAt = 1;
    while (uAt + 2 <= uSize) {
        size_t uLen = ((size_t)pData[uAt] << 8) | pData[uAt + 1];
        uAt += 2;
        if (uLen > uSize - uAt) {
            uLen = uSize - uAt;
        }
        const BYTE* pDgram = pData + uAt;
        uAt += uLen;
        switch (Marlo::SecureLink_Sort(pDgram, (DWORD)uLen)) {
        case ENUM_SECURE_DATAGRAM_HELLO: {
            Marlo::SECURE_HELLO_PACKAGE pkg;
            if (Marlo::SecureLink_ParseHello(pDgram, (DWORD)uLen, &pkg) == SECURE_HELLO_ACCEPTED && pkg.pKey) {
                Read(pkg.pKey, pkg.dwKeyLen);
            }
            break;
        }
        case ENUM_SECURE_DATAGRAM_CMD:
            if (reader.Append(pDgram, (DWORD)uLen, &sink) == Marlo::ENUM_SECURE_READ_OK) {
                Read(reader.Output(), reader.OutputLen());
            }
            break;
        default:
            break;
        }
    }
    return 0;
}
