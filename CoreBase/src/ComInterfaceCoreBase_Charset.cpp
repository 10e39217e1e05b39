/* The character-set members of the CoreBase_ interface: whole texts between GB18030 and UTF-8, the
 * UTF-8 check and the comparison of a GB18030 text with a UTF-8 one. */
#include "CharIConv.h"
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Encode.h"

#include <string.h>

namespace {

/* The steps both directions share once the input is known not to pass through unchanged. */
BOOL ConvertText(const char* szName, const char* szEnlargeFailed, const char* szOutFailed, const char* szConvFailed,
                 DWORD dwFrom, DWORD dwTo, const char* pIn, DWORD dwInSize, char* pOut, DWORD dwOutSize,
                 DWORD* pdwOutLen)
{
    // The input need not be terminated, so the work copy gets one extra byte for the zero.
    char* pEnlarge = static_cast<char*>(CoreBase_NewArray(dwInSize + 1));
    if (pEnlarge == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, szEnlargeFailed, (int)dwInSize);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    memcpy(pEnlarge, pIn, dwInSize);
    pEnlarge[dwInSize] = '\0';
    // Conversion stops at the first zero byte: an input of 5 bytes with a zero in third place
    // gives n = 2. If the first byte is zero, the call succeeds with length 0 and leaves pOut
    // alone.
    DWORD n = (DWORD)strlen(pEnlarge);
    if (n == 0) {
        CoreBase_DelArray(pEnlarge);
        if (pdwOutLen != nullptr) {
            *pdwOutLen = 0;
        }
        return TRUE;
    }
    // Four output bytes per input byte leave ample room in both directions, for example 41 bytes
    // for n = 10, including the terminator.
    DWORD dwBufLen = 4 * n + 1;
    char* pConv = static_cast<char*>(CoreBase_NewArray(dwBufLen));
    if (pConv == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, szOutFailed, (int)dwBufLen);
        CoreBase_DelArray(pEnlarge);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    memset(pConv, 0, dwBufLen);
    // Only 4 * n bytes are offered, so the last byte keeps its zero from memset and the strlen
    // below finds an end.
    BOOL bOk = CharEncodeFromIntToChar(pEnlarge, n, dwFrom, pConv, 4 * n, dwTo);
    CoreBase_DelArray(pEnlarge);
    if (!bOk) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szConvFailed);
        CoreBase_DelArray(pConv);
        // A last error of buffer full is kept so that the caller can tell lack of room from bad
        // text; any other value becomes a parameter error.
        if (CoreBase_GetLastError() != NET_LUM_BUFFER_FULL_ERROR) {
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        }
        return FALSE;
    }
    DWORD dwConvLen = (DWORD)strlen(pConv);
    // pOut has not been written up to here, so a result that is too long leaves it unchanged. An
    // exact fit is accepted: 6 converted bytes in a 6-byte buffer leave no terminator.
    if (dwConvLen > dwOutSize) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, dwOutputLen[%d] > dwOutSize[%d]", szName, (int)dwConvLen,
                          (int)dwOutSize);
        CoreBase_DelArray(pConv);
        CoreBase_SetLastError(NET_LUM_BUFFER_FULL_ERROR);
        return FALSE;
    }
    // Clearing the whole buffer first terminates any result shorter than dwOutSize.
    memset(pOut, 0, dwOutSize);
    memcpy(pOut, pConv, dwConvLen);
    if (pdwOutLen != nullptr) {
        *pdwOutLen = dwConvLen;
    }
    CoreBase_DelArray(pConv);
    return TRUE;
}

} // namespace

BOOL CoreBase_CharEncodeConvert(const char* pInput, DWORD dwInputLen, DWORD dwInEncodeType, char* pOutput,
                                DWORD dwOutputLen, DWORD dwOutEncodeType)
{
    return CharEncodeFromIntToChar(pInput, dwInputLen, dwInEncodeType, pOutput, dwOutputLen, dwOutEncodeType);
}

BOOL CoreBase_IsUTF8(const BYTE* pData, int iLen)
{
    if (pData == nullptr || iLen < 0) {
        return FALSE;
    }
    const char* szError = nullptr;
    int iBad = 0;
    DWORD dwOffset = IsUTF8Text(pData, (DWORD)iLen, &szError, &iBad);
    // Both outputs of the check have to be zero; an offset of 0 alone is not taken as valid text.
    return dwOffset == 0 && iBad == 0 ? TRUE : FALSE;
}

BOOL CoreBase_A2UTF8(const char* pIn, DWORD dwInSize, char* pOut, DWORD dwOutSize, DWORD* pdwOutLen)
{
    // Tested before pOut, so empty input succeeds with length 0 even without an output buffer.
    if (pIn == nullptr || dwInSize == 0) {
        if (pdwOutLen != nullptr) {
            *pdwOutLen = 0;
        }
        return TRUE;
    }
    if (pOut == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_A2UTF8, pOut == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Text that is already valid UTF-8, which includes plain ASCII, is copied byte for byte. This
    // path adds no terminator and leaves the rest of pOut as it was, unlike ConvertText.
    if (CoreBase_IsUTF8(reinterpret_cast<const BYTE*>(pIn), (int)dwInSize)) {
        if (dwOutSize < dwInSize) {
            CoreBase_SetLastError(NET_LUM_BUFFER_FULL_ERROR);
            return FALSE;
        }
        memcpy(pOut, pIn, dwInSize);
        if (pdwOutLen != nullptr) {
            *pdwOutLen = dwInSize;
        }
        return TRUE;
    }
    return ConvertText("CoreBase_A2UTF8", "CoreBase_A2UTF8, NewArray pInEnlarge Failed, dwInSize[%d]",
                       "CoreBase_A2UTF8, new pOutputStr Failed, dwOutBufLen[%d]",
                       "CoreBase_A2UTF8, CoreBase_CharEncodeConvert Failed", CHAR_ENCODE_GB18030, CHAR_ENCODE_UTF8, pIn,
                       dwInSize, pOut, dwOutSize, pdwOutLen);
}

// There is no pass-through here: even plain ASCII goes through ConvertText, so unused output bytes
// are cleared.
BOOL CoreBase_UTF82A(const char* pIn, DWORD dwInSize, char* pOut, DWORD dwOutSize, DWORD* pdwOutLen)
{
    if (pIn == nullptr || dwInSize == 0) {
        if (pdwOutLen != nullptr) {
            *pdwOutLen = 0;
        }
        return TRUE;
    }
    if (pOut == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_UTF82A, pOut == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return ConvertText("CoreBase_UTF82A", "CoreBase_UTF82A, New pInEnlarge Failed, dwInSize[%d]",
                       "CoreBase_UTF82A, new pOutputStr Failed, dwOutBufLen[%d]",
                       "CoreBase_UTF82A, new pOutputStr Failed, dwOutBufLen[0]", CHAR_ENCODE_UTF8, CHAR_ENCODE_GB18030,
                       pIn, dwInSize, pOut, dwOutSize, pdwOutLen);
}

// 0 means equal. A null text, a failed allocation and a failed conversion all give -1, the same
// value strcmp may return for a smaller text, so only equality can be read with certainty.
int CoreBase_StrCmpGBToUTF8(const char* szUTF8, const char* szGB)
{
    if (szUTF8 == nullptr || szGB == nullptr) {
        return -1;
    }
    DWORD dwGBLen = (DWORD)strlen(szGB);
    // Two bytes of GB18030 can become three of UTF-8, so doubling is enough: two such characters
    // take 4 bytes, need 6, and find 8 plus the terminator.
    DWORD dwBufLen = 2 * dwGBLen + 1;
    char* pBuf = static_cast<char*>(CoreBase_NewArray(dwBufLen));
    if (pBuf == nullptr) {
        return -1;
    }
    // The pass-through in CoreBase_A2UTF8 writes no terminator, so strcmp depends on these zeros.
    // They also make an empty szGB compare as an empty text.
    memset(pBuf, 0, dwBufLen);
    DWORD dwOutLen = 0;
    /* the buffer keeps its last byte as the terminator */
    BOOL bOk = CoreBase_A2UTF8(szGB, dwGBLen, pBuf, dwBufLen - 1, &dwOutLen);
    int iCmp = bOk ? strcmp(szUTF8, pBuf) : -1;
    CoreBase_DelArray(pBuf);
    return iCmp;
}
