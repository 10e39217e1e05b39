/* The iconv binding, the conversion routine of the character-set functions and the UTF-8 checker.
 *
 * The library state is process-wide: the entry points are published once, under the core's iconv
 * lock, and read through an atomic flag on the fast path. Without libiconv the C library's own
 * iconv serves (glibc names its functions iconv_open, iconv and iconv_close). */
#include "CharIConv.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "DependLibLoader.h"
#include "Utils_Assert.h"

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

// Descriptors travel as void* so that one set of pointers fits both libiconv's functions and the C
// library wrappers below.
typedef void* (*ICONV_OPEN_FN)(const char*, const char*);
typedef size_t (*ICONV_FN)(void*, char**, size_t*, char**, size_t*);
typedef int (*ICONV_CLOSE_FN)(void*);

// The three function pointers are plain, not atomic: LoadLib writes them under the iconv lock
// before it sets bLoad, and a thread may rely on them once it has seen bLoad set. hLib stays null
// when the C library serves.
struct ICONV_LIB {
    std::atomic<BOOL> bLoad{FALSE};
    void* hLib = nullptr;
    ICONV_OPEN_FN fnOpen = nullptr;
    ICONV_FN fnConvert = nullptr;
    ICONV_CLOSE_FN fnClose = nullptr;
};

ICONV_LIB g_struLib;

// iconv_open reports failure with this value and Close stores it as well, so a failed open and a
// closed descriptor look alike and neither is closed again.
void* const ICONV_CLOSED = (void*)-1;
const size_t ENCODE_NAME_LEN = 100;

// The three wrappers have exactly the typedefs' signatures, so LoadLib can store them without
// casting a function pointer. A failed iconv_open passes through the cast as ICONV_CLOSED, which
// Open tests for.
void* LibcOpen(const char* szTo, const char* szFrom)
{
    return (void*)::iconv_open(szTo, szFrom);
}

size_t LibcConvert(void* pDesc, char** ppIn, size_t* puIn, char** ppOut, size_t* puOut)
{
    return ::iconv((iconv_t)pDesc, ppIn, puIn, ppOut, puOut);
}

int LibcClose(void* pDesc)
{
    return ::iconv_close((iconv_t)pDesc);
}

/* The iconv name of a set number into a zeroed 100-character buffer; FALSE for 0 and above 21. */
BOOL EncodeName(DWORD dwType, char* szName)
{
    // The order is the set number less one, so 1 gives GB18030 and 2 gives GBK. CHAR_ENCODE_UTF8
    // has to stay the number of the last entry, 6, because it bounds the index; the numbers after
    // it count the ISO-8859 parts, so 7 becomes ISO-8859-1 and 21 becomes ISO-8859-15.
    static const char* const s_aszNames[] = {"GB18030", "GBK", "BIG5", "SHIFT_JIS", "EUC-KR", "UTF-8"};
    memset(szName, 0, ENCODE_NAME_LEN);
    if (dwType >= 1 && dwType <= CHAR_ENCODE_UTF8) {
        snprintf(szName, ENCODE_NAME_LEN, "%s", s_aszNames[dwType - 1]);
        return TRUE;
    }
    if (dwType > CHAR_ENCODE_UTF8 && dwType <= CHAR_ENCODE_MAX) {
        snprintf(szName, ENCODE_NAME_LEN, "%s-%d", "ISO-8859", (int)dwType - CHAR_ENCODE_UTF8);
        return TRUE;
    }
    return FALSE;
}

} // namespace

namespace Marlo {

// Releases a descriptor the caller left open. After an explicit Close the member holds
// ICONV_CLOSED, so nothing is closed twice.
CCharIConv::~CCharIConv()
{
    if (m_pDesc != nullptr && m_pDesc != ICONV_CLOSED) {
        Close();
    }
}

BOOL CCharIConv::LoadLib()
{
    // The acquire load pairs with the release store at the end of this function: seeing TRUE here
    // means the three pointers are visible too, without taking the lock.
    if (g_struLib.bLoad.load(std::memory_order_acquire)) {
        return TRUE;
    }
    VDL_Guard guard(GetCoreGlobalCtrl()->CoreMutex(ENUM_CORE_MUTEX_ICONV_LIB));
    if (!guard.IsLocked()) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // Another thread may have finished loading while this one waited for the lock, so the flag is
    // tested again before the pointers are written.
    if (g_struLib.bLoad.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCharIConv::LoadLib, m_bLoad is True");
        return TRUE;
    }
    // A library that cannot be loaded is no error, since the C library takes over. One that loads
    // but lacks an entry point is an error: there is no fallback then, bLoad stays FALSE and the
    // next call tries again.
    g_struLib.hLib = GetCoreGlobalCtrl()->LoadDependLibNoLog(ENUM_DEPEND_LIB_ICONV);
    if (g_struLib.hLib != nullptr) {
        g_struLib.fnOpen = (ICONV_OPEN_FN)VDL_GetDsoSym(g_struLib.hLib, "libiconv_open");
        g_struLib.fnConvert = (ICONV_FN)VDL_GetDsoSym(g_struLib.hLib, "libiconv");
        g_struLib.fnClose = (ICONV_CLOSE_FN)VDL_GetDsoSym(g_struLib.hLib, "libiconv_close");
        if (g_struLib.fnOpen == nullptr || g_struLib.fnConvert == nullptr || g_struLib.fnClose == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCharIConv::LoadLib, LoadDSo Failed, syserror[%d]",
                              CoreBase_GetSysLastError());
            CoreBase_SetLastError(NET_LUM_LOAD_ICONV_ERROR);
            return FALSE;
        }
    } else {
        g_struLib.fnOpen = &LibcOpen;
        g_struLib.fnConvert = &LibcConvert;
        g_struLib.fnClose = &LibcClose;
    }
    // This must stay the last write, because the fast path of other threads uses the pointers as
    // soon as it sees the flag.
    g_struLib.bLoad.store(TRUE, std::memory_order_release);
    return TRUE;
}

// Leaves bLoad and the pointers as they are, so a later LoadLib still returns at once. FALSE comes
// back just when the lock cannot be taken.
BOOL CCharIConv::UnloadLib()
{
    VDL_Guard guard(GetCoreGlobalCtrl()->CoreMutex(ENUM_CORE_MUTEX_ICONV_LIB));
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCharIConv::UnloadLib, LibiconvLibLock Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    if (!g_struLib.bLoad.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "CCharIConv::UnloadLib, m_bLoad is False");
        return TRUE;
    }
    /* the library stays mapped: a conversion on another thread may still hold its descriptor */
    return TRUE;
}

// Call it after LoadLib has returned TRUE, since fnOpen is read here without the lock. The target
// set comes first, as in iconv_open. A descriptor already held is overwritten, not closed, so
// Close has to come before a second Open.
BOOL CCharIConv::Open(const char* szTo, const char* szFrom)
{
    if (g_struLib.fnOpen == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCharIConv::Open, fnOpen == NULL");
        return FALSE;
    }
    m_pDesc = g_struLib.fnOpen(szTo, szFrom);
    if (m_pDesc == ICONV_CLOSED) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCharIConv::Open, fnOpen Failed");
        return FALSE;
    }
    return TRUE;
}

// Hands back the library's own result and lets it advance the pointers and counts. Without an
// entry point or an open descriptor the answer is also -1, but errno is then not set by this call.
size_t CCharIConv::Convert(char** ppIn, size_t* puInLeft, char** ppOut, size_t* puOutLeft)
{
    if (g_struLib.fnConvert == nullptr || m_pDesc == nullptr || m_pDesc == ICONV_CLOSED) {
        return (size_t)-1;
    }
    return g_struLib.fnConvert(m_pDesc, ppIn, puInLeft, ppOut, puOutLeft);
}

void CCharIConv::Close()
{
    if (g_struLib.fnClose != nullptr && m_pDesc != nullptr && m_pDesc != ICONV_CLOSED) {
        g_struLib.fnClose(m_pDesc);
    }
    m_pDesc = ICONV_CLOSED;
}

} // namespace Marlo

BOOL CharEncodeFromIntToChar(const char* pInput, DWORD dwInputLen, DWORD dwInEncodeType, char* pOutput,
                             DWORD dwOutputLen, DWORD dwOutEncodeType)
{
    // Empty input succeeds before the pointers and set numbers are looked at, and the output
    // buffer is left untouched.
    if (dwInputLen == 0) {
        return TRUE;
    }
    // An installed conversion function replaces iconv entirely: it receives the arguments
    // unchecked, null pointers and unknown set numbers included, and its failure does not fall
    // back to iconv. A negative result counts as failure and ends as NET_LUM_PARAM_ERROR.
    CHAR_ENCODE_CONVERT_FUNC fnConvert = (CHAR_ENCODE_CONVERT_FUNC)GetCoreGlobalCtrl()->GetConvertFunc();
    if (fnConvert != nullptr) {
        int iRet = fnConvert(pInput, dwInputLen, dwInEncodeType, pOutput, dwOutputLen, dwOutEncodeType);
        if (iRet < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CharEncodeFromIntToChar, fnConvertFun Failed, iRet[%d], pInput[0x%X], dwInputLen[%d], "
                              "dwInEncodeType[%d]",
                              iRet, (unsigned)(uintptr_t)pInput, (int)dwInputLen, (int)dwInEncodeType);
            CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
            return FALSE;
        }
        return TRUE;
    }
    char szIn[ENCODE_NAME_LEN];
    char szOut[ENCODE_NAME_LEN];
    // The set numbers are checked before the pointers, so an unknown set gives NET_LUM_DATA_ERROR
    // even when a buffer is null.
    if (!EncodeName(dwInEncodeType, szIn) || !EncodeName(dwOutEncodeType, szOut)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CharEncodeFromIntToChar, Invalid pEncode[0x%X]",
                          (unsigned)(uintptr_t)szIn);
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CharEncodeFromIntToChar, CharEncodeFromIntToChar Failed, dwInEncodeType[%d], "
                          "dwOutEncodeType[%d]",
                          (int)dwInEncodeType, (int)dwOutEncodeType);
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        return FALSE;
    }
    if (pInput == nullptr || pOutput == nullptr) {
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!Marlo::CCharIConv::LoadLib()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CharEncodeFromIntToChar, LoadLib Failed, dwInEncodeType[%d], dwOutEncodeType[%d]",
                          (int)dwInEncodeType, (int)dwOutEncodeType);
        // Replaces the more specific error that LoadLib may have set, so callers see
        // NET_LUM_RESOURCE_ERROR for each load failure.
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    Marlo::CCharIConv conv;
    if (!conv.Open(szOut, szIn)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CharEncodeFromIntToChar, Open Failed, dwInEncodeType[%d], dwOutEncodeType[%d]",
                          (int)dwInEncodeType, (int)dwOutEncodeType);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // iconv takes a non-const input pointer and moves all four values forward, so it works on
    // local copies. The number of bytes produced is not passed on to the caller, and no terminator
    // is added here.
    char* pIn = const_cast<char*>(pInput);
    size_t uInLeft = dwInputLen;
    char* pOut = pOutput;
    size_t uOutLeft = dwOutputLen;
    size_t uRet = conv.Convert(&pIn, &uInLeft, &pOut, &uOutLeft);
    // Saved before Close, because closing the descriptor may change errno and the E2BIG test below
    // needs the conversion's value.
    int iErrno = errno;
    conv.Close();
    // Other results are successes, including a positive one, with which iconv counts characters it
    // converted in a non-reversible way.
    if (uRet == (size_t)-1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CharEncodeFromIntToChar, Convert Failed, dwInEncodeType[%d], dwOutEncodeType[%d]",
                          (int)dwInEncodeType, (int)dwOutEncodeType);
        /* a short output buffer is told apart from bad input */
        CoreBase_SetLastError(iErrno == E2BIG ? NET_LUM_BUFFER_FULL_ERROR : NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return TRUE;
}

namespace {

// One range of lead bytes, the number of bytes that must follow, and the allowed range of each of
// them. szShort is the message for text that ends too early, szBad[k] the one for a wrong byte k +
// 2 of the sequence.
struct UTF8_RULE {
    BYTE byLeadLo, byLeadHi;
    int iFollow;
    BYTE byLo[3], byHi[3];
    const char* szShort;
    const char* szBad[3];
};

// The lead ranges do not overlap. The narrowed second bytes carry the special cases of UTF-8: A0
// after E0 and 90 after F0 shut out overlong forms, 9F after ED shuts out surrogates, and 8F after
// F4 stops at U+10FFFF. C0, C1 and F5 to FF have no row and are refused as lead bytes.
const UTF8_RULE s_aRules[] = {
    {0xC2,
     0xDF,
     1,
     {0x80},
     {0xBF},
     "After a first byte between C2 and DF, expecting a 2nd byte.",
     {"After a first byte between C2 and DF, expecting a 2nd byte between 80 and BF"}},
    {0xE0,
     0xE0,
     2,
     {0xA0, 0x80},
     {0xBF, 0xBF},
     "After a first byte of E0, expecting two following bytes.",
     {"After a first byte of E0, expecting a 2nd byte between A0 and BF.",
      "After a first byte of E0, expecting a 3nd byte between 80 and BF."}},
    {0xE1,
     0xEC,
     2,
     {0x80, 0x80},
     {0xBF, 0xBF},
     "After a first byte between E1 and EC, expecting two following bytes.",
     {"After a first byte between E1 and EC, expecting the 2nd byte between 80 and BF.",
      "After a first byte between E1 and EC, expecting the 3rd byte between 80 and BF."}},
    {0xED,
     0xED,
     2,
     {0x80, 0x80},
     {0x9F, 0xBF},
     "After a first byte of ED, expecting two following bytes.",
     {"After a first byte of ED, expecting 2nd byte between 80 and 9F.",
      "After a first byte of ED, expecting 3rd byte between 80 and BF."}},
    {0xEE,
     0xEF,
     2,
     {0x80, 0x80},
     {0xBF, 0xBF},
     "After a first byte between EE and EF, two following bytes.",
     {"After a first byte between EE and EF, expecting 2nd byte between 80 and BF.",
      "After a first byte between EE and EF, expecting 3rd byte between 80 and BF."}},
    {0xF0,
     0xF0,
     3,
     {0x90, 0x80, 0x80},
     {0xBF, 0xBF, 0xBF},
     "After a first byte of F0, expecting three following bytes.",
     {"After a first byte of F0, expecting 2nd byte between 90 and BF.",
      "After a first byte of F0, expecting 3rd byte between 80 and BF.",
      "After a first byte of F0, expecting 4th byte between 80 and BF."}},
    {0xF1,
     0xF3,
     3,
     {0x80, 0x80, 0x80},
     {0xBF, 0xBF, 0xBF},
     "After a first byte of F1, F2, or F3, expecting three following bytes.",
     {"After a first byte of F1, F2, or F3, expecting a 2nd byte between 80 and BF.",
      "After a first byte of F1, F2, or F3, expecting a 3rd byte between 80 and BF.",
      "After a first byte of F1, F2, or F3, expecting a 4th byte between 80 and BF."}},
    {0xF4,
     0xF4,
     3,
     {0x80, 0x80, 0x80},
     {0x8F, 0xBF, 0xBF},
     "After a first byte of F4, expecting three following bytes.",
     {"After a first byte of F4, expecting 2nd byte between 80 and 8F.",
      "After a first byte of F4, expecting 3rd byte between 80 and BF.",
      "After a first byte of F4, expecting 4th byte between 80 and BF."}},
};

} // namespace

// Returns the offset of the first bad sequence, or 0 for valid text. A fault at the very start
// also gives 0, so the message tells the two apart: it stays null for valid text. Null or empty
// data counts as valid.
DWORD IsUTF8Text(const BYTE* pData, DWORD dwLen, const char** pszError, int* piBadBytes)
{
    const char* szDummy = nullptr;
    int iDummy = 0;
    const char** pszText = pszError != nullptr ? pszError : &szDummy;
    int* piCount = piBadBytes != nullptr ? piBadBytes : &iDummy;
    *pszText = nullptr;
    *piCount = 0;
    DWORD i = 0;
    while (pData != nullptr && i < dwLen) {
        BYTE byLead = pData[i];
        if (byLead <= 0x7F) {
            ++i;
            continue;
        }
        const UTF8_RULE* pRule = nullptr;
        for (const UTF8_RULE& r : s_aRules) {
            if (byLead >= r.byLeadLo && byLead <= r.byLeadHi) {
                pRule = &r;
            }
        }
        if (pRule == nullptr) {
            *pszText = "Expecting bytes in the following ranges: 00..7F C2..F4.";
            *piCount = 1;
            return i;
        }
        // The bytes left include the lead byte, so there must be more of them than iFollow. With
        // F0 and 3 bytes left, 3 <= 3 reports a cut-off sequence before the loop below could read
        // past the end.
        if (dwLen - i <= (DWORD)pRule->iFollow) {
            *pszText = pRule->szShort;
            *piCount = 1;
            return i;
        }
        // The count runs from the lead byte through the wrong one: E2 82 41 fails at k = 1 and
        // reports 3. The valid E2 82 AC passes both tests, and i then moves on by 3.
        for (int k = 0; k < pRule->iFollow; ++k) {
            BYTE b = pData[i + 1 + k];
            if (b < pRule->byLo[k] || b > pRule->byHi[k]) {
                *pszText = pRule->szBad[k];
                *piCount = k + 2;
                return i;
            }
        }
        i += (DWORD)pRule->iFollow + 1;
    }
    return 0;
}
