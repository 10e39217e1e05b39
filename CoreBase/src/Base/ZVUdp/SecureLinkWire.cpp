/* Reading and writing the secure link's hello and command messages, bounded by the bytes given. */
#include "SecureLinkWire.h"

#include <cstring>

namespace Marlo {

namespace {
const BYTE g_abyHelloMagic[4] = {'Q', 'Z', 'S', 'C'};
const BYTE g_abyCmdMagic[4] = {'Q', 'Z', 'B', 'D'};

// Reads the high byte first whatever the machine's own order: 00 00 01 02 gives 258. Building from
// single bytes also avoids any alignment demand on p.
DWORD Get32(const BYTE* p)
{
    return ((DWORD)p[0] << 24) | ((DWORD)p[1] << 16) | ((DWORD)p[2] << 8) | (DWORD)p[3];
}
WORD Get16(const BYTE* p)
{
    return (WORD)(((WORD)p[0] << 8) | p[1]);
}
void Put32(BYTE* p, DWORD dw)
{
    p[0] = (BYTE)(dw >> 24);
    p[1] = (BYTE)(dw >> 16);
    p[2] = (BYTE)(dw >> 8);
    p[3] = (BYTE)dw;
}
void Put32LE(BYTE* p, DWORD dw)
{
    p[0] = (BYTE)dw;
    p[1] = (BYTE)(dw >> 8);
    p[2] = (BYTE)(dw >> 16);
    p[3] = (BYTE)(dw >> 24);
}
} // namespace

// Only the first four bytes are compared, so a match says nothing about the rest of the datagram;
// the parsers below check lengths themselves.
int SecureLink_Sort(const BYTE* pData, DWORD dwLen)
{
    if (pData == nullptr || dwLen < 4) {
        return ENUM_SECURE_DATAGRAM_PLAIN;
    }
    if (memcmp(pData, g_abyHelloMagic, 4) == 0) {
        return ENUM_SECURE_DATAGRAM_HELLO;
    }
    if (memcmp(pData, g_abyCmdMagic, 4) == 0) {
        return ENUM_SECURE_DATAGRAM_CMD;
    }
    return ENUM_SECURE_DATAGRAM_PLAIN;
}

// The output is cleared first, so pKey stays null on every path that does not accept a key. The
// magic is not compared here; SecureLink_Sort does that.
DWORD SecureLink_ParseHello(const BYTE* pData, DWORD dwLen, SECURE_HELLO_PACKAGE* pOut)
{
    memset(pOut, 0, sizeof(*pOut));
    if (pData == nullptr || dwLen < SECURE_HELLO_HEAD_LEN) {
        return SECURE_HELLO_BAD_PACKAGE;
    }
    SECURE_HELLO_HEAD& h = pOut->stHead;
    h.wHeadLen = Get16(pData + 4);
    h.byVersion = pData[6];
    h.byPackageType = pData[7];
    h.dwAbility1 = Get32(pData + 8);
    h.dwAbility2 = Get32(pData + 12);
    h.dwAbility3 = Get32(pData + 16);
    h.dwStatus = Get32(pData + 20);
    if (h.byPackageType == ENUM_SECURE_PACKAGE_HELLO) {
        DWORD dwRet = SECURE_HELLO_ACCEPTED;
        // The tests run in order and a later one overwrites an earlier result: if abilities 1 and
        // 3 are both missing, the peer is told about ability 3.
        if ((h.dwAbility1 & 1) == 0) {
            dwRet = SECURE_HELLO_NO_ABILITY1;
        }
        if ((h.dwAbility2 & 1) == 0) {
            dwRet = SECURE_HELLO_NO_ABILITY2;
        }
        if ((h.dwAbility3 & 1) == 0) {
            dwRet = SECURE_HELLO_NO_ABILITY3;
        }
        return dwRet;
    }
    if (h.byPackageType != ENUM_SECURE_PACKAGE_KEY) {
        return SECURE_HELLO_BAD_PACKAGE;
    }
    // The key length sits at the device's own head length.
    const DWORD dwAt = h.wHeadLen;
    // Comparing dwAt with dwLen first keeps the subtraction from wrapping. With a head length of
    // 24 in 90 bytes, 66 remain; two hold the key length, so the key may have at most 64.
    if (dwAt > dwLen || dwLen - dwAt < 2) {
        return SECURE_HELLO_BAD_PACKAGE;
    }
    const DWORD dwKeyLen = Get16(pData + dwAt);
    if (dwKeyLen > SECURE_MAX_KEY_LEN || dwKeyLen > dwLen - dwAt - 2) {
        pOut->dwKeyLen = dwKeyLen;
        return SECURE_HELLO_BAD_PACKAGE;
    }
    // The key is not copied: pKey points into the caller's datagram and is valid only as long as
    // that buffer.
    pOut->pKey = pData + dwAt + 2;
    pOut->dwKeyLen = dwKeyLen;
    return SECURE_HELLO_ACCEPTED;
}

DWORD SecureLink_WriteHelloReply(BYTE* pOut, DWORD dwAbility1, DWORD dwAbility2, DWORD dwAbility3, DWORD dwStatus)
{
    memset(pOut, 0, SECURE_HELLO_HEAD_LEN);
    memcpy(pOut, g_abyHelloMagic, 4);
    pOut[4] = 0;
    pOut[5] = SECURE_HELLO_HEAD_LEN;
    pOut[6] = SECURE_HELLO_VERSION;
    pOut[7] = ENUM_SECURE_PACKAGE_HELLO;
    // The abilities go out low byte first and the status high byte first: an ability of 1 is
    // written as 01 00 00 00, a status of 1 as 00 00 00 01.
    Put32LE(pOut + 8, dwAbility1);
    Put32LE(pOut + 12, dwAbility2);
    Put32LE(pOut + 16, dwAbility3);
    Put32(pOut + 20, dwStatus);
    return SECURE_HELLO_HEAD_LEN;
}

BOOL SecureLink_ReadCmdHead(const BYTE* pData, DWORD dwLen, SECURE_CMD_HEAD* pOut)
{
    if (pData == nullptr || dwLen < SECURE_CMD_HEAD_LEN || memcmp(pData, g_abyCmdMagic, 4) != 0) {
        return FALSE;
    }
    pOut->dwLength = Get32(pData + 4);
    pOut->dwDataLen = Get32(pData + 8);
    pOut->byCmdHeadLen = pData[12];
    pOut->byVersion = pData[13];
    pOut->byWithCmdInfo = pData[14];
    pOut->byCmdInfoType = pData[15];
    pOut->dwSequence = Get32(pData + 16);
    pOut->dwCommand = Get32(pData + 24);
    pOut->dwCmdParam = Get32(pData + 28);
    memcpy(pOut->byToken, pData + 32, SECURE_TOKEN_LEN);
    return TRUE;
}

void SecureLink_WriteCmdHead(const SECURE_CMD_HEAD* pHead, BYTE* pOut)
{
    // Bytes 20 to 23 get no value below and stay 0 from this clearing; SecureLink_ReadCmdHead
    // skips the same four.
    memset(pOut, 0, SECURE_CMD_HEAD_LEN);
    memcpy(pOut, g_abyCmdMagic, 4);
    Put32(pOut + 4, pHead->dwLength);
    Put32(pOut + 8, pHead->dwDataLen);
    pOut[12] = pHead->byCmdHeadLen;
    pOut[13] = pHead->byVersion;
    pOut[14] = pHead->byWithCmdInfo;
    pOut[15] = pHead->byCmdInfoType;
    Put32(pOut + 16, pHead->dwSequence);
    Put32(pOut + 24, pHead->dwCommand);
    Put32(pOut + 28, pHead->dwCmdParam);
    memcpy(pOut + 32, pHead->byToken, SECURE_TOKEN_LEN);
}

// Data that already fills its blocks gets a whole extra one, so there is at least one byte of
// padding: 15 gives 16, 16 gives 32. Empty data stays at 0.
DWORD SecureLink_PaddedLen(DWORD dwDataLen)
{
    return dwDataLen == 0 ? 0 : (dwDataLen / 16 + 1) * 16;
}

void SecureLink_WriteCmdInfo(const SECURE_CMD_HEAD* pHead, const BYTE* pPlainToken, BYTE* pOut)
{
    memset(pOut, 0, SECURE_CMD_INFO_LEN);
    memcpy(pOut, g_abyCmdMagic, 4);
    // The numbers are copied in the machine's own byte order, unlike the wire head, which Put32
    // writes high byte first. The caller must provide SECURE_CMD_INFO_LEN bytes, as ReadOne
    // ensures by counting them in dwNeed.
    memcpy(pOut + 4, &pHead->dwCommand, 4);
    memcpy(pOut + 8, &pHead->dwDataLen, 4);
    memcpy(pOut + 12, &pHead->dwCmdParam, 4);
    pOut[20] = pHead->byCmdInfoType;
    memcpy(pOut + 21, pPlainToken, 12);
    pOut[277] = pHead->byVersion;
}

} // namespace Marlo
