/* Base64 and the ASN.1 OCTET STRING wrapper; the DER work is the transport object's. */
#include "SSLEncode.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_SSL.h"
#include "SSLTransInterface.h"

namespace Marlo {

namespace {

// Converts between bytes and Base64 text, and wraps data in an OCTET STRING or takes it out again.
// Base64 is done here, three bytes to four characters, with PutGroup and Base64Value as the two
// directions of the alphabet. The ASN.1 pair handles the outer SEQUENCE bytes itself and hands the
// inner part to a transport object created for that call. Null pointers and lengths of zero or
// less give -1.
const char g_szAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
/* The line length after which a CR LF follows: the count grows by 4, so lines hold 80 characters. */
const int BASE64_LINE_LIMIT = 76;

/* The 6-bit value of a character, -1 outside the alphabet. */
int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

void PutGroup(const BYTE* p, int iBytes, char* pOut)
{
    // Absent bytes count as zero bits and their characters become '='. A lone 0x4D makes 0x4D0000,
    // whose first two groups are 19 and 16, so the text is TQ==.
    const DWORD dw = (DWORD)p[0] << 16 | (iBytes > 1 ? (DWORD)p[1] << 8 : 0) | (iBytes > 2 ? (DWORD)p[2] : 0);
    pOut[0] = g_szAlphabet[(dw >> 18) & 63];
    pOut[1] = g_szAlphabet[(dw >> 12) & 63];
    pOut[2] = iBytes > 1 ? g_szAlphabet[(dw >> 6) & 63] : '=';
    pOut[3] = iBytes > 2 ? g_szAlphabet[dw & 63] : '=';
}

} // namespace

int Base64Encode(const BYTE* pIn, int iInLen, char* pOut, int iOutSize)
{
    if (pIn == nullptr || pOut == nullptr || iInLen <= 0 || iOutSize <= 0) {
        return -1;
    }
    int iOut = 0;
    int iLine = 0;
    int i = 0;
    for (; i + 3 <= iInLen; i += 3) {
        if (iOut + 4 > iOutSize) {
            return -1;
        }
        PutGroup(pIn + i, 3, pOut + iOut);
        iOut += 4;
        iLine += 4;
        // The break follows the twentieth group, also when the input ends there: 60 bytes give 80
        // characters plus CR LF, 82 in total.
        if (iLine > BASE64_LINE_LIMIT) {
            if (iOut + 2 > iOutSize) {
                return -1;
            }
            pOut[iOut++] = '\r';
            pOut[iOut++] = '\n';
            iLine = 0;
        }
    }
    if (i < iInLen) {
        if (iOut + 4 > iOutSize) {
            return -1;
        }
        PutGroup(pIn + i, iInLen - i, pOut + iOut);
        iOut += 4;
    }
    // No terminating zero is written, so the caller has to go by this length.
    return iOut;
}

int Base64Decode(const char* pIn, int iInLen, BYTE* pOut)
{
    if (pIn == nullptr || pOut == nullptr || iInLen <= 0) {
        return -1;
    }
    int iOut = 0;
    int i = 0;
    BOOL bPadded = FALSE;
    while (i < iInLen) {
        // Line breaks are skipped between groups; inside a group they fail the alphabet test.
        if (pIn[i] == '\r' || pIn[i] == '\n') {
            ++i;
            continue;
        }
        // Nothing but line breaks may follow a padded group, and a group is never cut short.
        if (bPadded || iInLen - i < 4) {
            return -1;
        }
        const char* g = pIn + i;
        const int a = Base64Value(g[0]);
        const int b = Base64Value(g[1]);
        const int c = g[2] == '=' ? 0 : Base64Value(g[2]);
        const int d = g[3] == '=' ? 0 : Base64Value(g[3]);
        // Padding may take the last place or the last two. In the first two places '=' is outside
        // the alphabet and already gave -1.
        if (a < 0 || b < 0 || c < 0 || d < 0 || (g[2] == '=' && g[3] != '=')) {
            return -1;
        }
        // For TQ== the values are 19 and 16, and 19 << 2 | 16 >> 4 is 77, the byte 0x4D.
        pOut[iOut++] = (BYTE)(a << 2 | b >> 4);
        if (g[2] != '=') {
            pOut[iOut++] = (BYTE)((b & 15) << 4 | c >> 2);
            if (g[3] != '=') {
                pOut[iOut++] = (BYTE)((c & 3) << 6 | d);
            }
        }
        bPadded = g[3] == '=';
        i += 4;
    }
    // This zero is not counted in the result. As no size is passed in, pOut must hold three bytes
    // per four characters plus this one.
    pOut[iOut] = 0;
    return iOut;
}

int ASN1_Encode(const BYTE* pData, int iDataLen, BYTE* pOut, int iOutSize)
{
    if (pData == nullptr || pOut == nullptr || iDataLen <= 0 || iOutSize < 4) {
        return -1;
    }
    CSSLTransInterface* pTrans = Interim_CreateSSLTransEx(0);
    if (pTrans == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ASN1_Encode Failed");
        return -1;
    }
    // Four bytes are held back: two in front for the SEQUENCE head, two behind for its end. An
    // inner part of 7 bytes lies at 2 to 8, the zeros at 9 and 10, and the result is 11.
    const int iDer = pTrans->SSLTrans_ASN1_Encode(pData, iDataLen, pOut + 2, iOutSize - 4);
    Interim_DestroySSLTrans(pTrans);
    if (iDer <= 0) {
        return -1;
    }
    pOut[0] = 0x30;
    pOut[1] = 0x80;
    pOut[2 + iDer] = 0x00;
    pOut[3 + iDer] = 0x00;
    return iDer + 4;
}

int ASN1_Decode(const BYTE* pData, int iDataLen, BYTE* pOut, int iOutSize)
{
    if (pData == nullptr || pOut == nullptr || iDataLen <= 0 || iOutSize <= 0) {
        return -1;
    }
    const BYTE* pDer = nullptr;
    int iDerLen = 0;
    if (pData[0] == 0x30) {
        // Indefinite SEQUENCE: the OCTET STRING sits between the head and the two end-of-contents bytes.
        if (iDataLen < 6 || pData[1] != 0x80 || pData[iDataLen - 2] != 0x00 || pData[iDataLen - 1] != 0x00) {
            return -1;
        }
        // Head and end take two bytes each; the minimum of 6 leaves two for the tag and length of
        // an empty OCTET STRING.
        pDer = pData + 2;
        iDerLen = iDataLen - 4;
    } else if (pData[0] == 0x04) {
        pDer = pData;
        iDerLen = iDataLen;
    } else {
        return -1;
    }
    CSSLTransInterface* pTrans = Interim_CreateSSLTransEx(0);
    if (pTrans == nullptr) {
        return -1;
    }
    const int iRet = pTrans->SSLTrans_ASN1_Decode(pDer, iDerLen, pOut, iOutSize);
    Interim_DestroySSLTrans(pTrans);
    return iRet;
}

} // namespace Marlo
