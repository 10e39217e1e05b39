/* Character-set conversion: the iconv binding, the one conversion routine behind the CoreBase_
 * character-set functions, and a UTF-8 checker that names the first malformed sequence. */
#ifndef CHAR_ICONV_H
#define CHAR_ICONV_H

#include "VDL_Types.h"

#include <stddef.h>

/* Character-set numbers: 1 GB18030, 2 GBK, 3 BIG5, 4 SHIFT_JIS, 5 EUC-KR, 6 UTF-8, 7..21 ISO-8859-1..15. */
#define CHAR_ENCODE_GB18030 1
#define CHAR_ENCODE_UTF8 6
#define CHAR_ENCODE_MAX 21

/* The application's conversion function (local configuration 13): 0 or more is success. */
typedef int (*CHAR_ENCODE_CONVERT_FUNC)(const char* pInput, DWORD dwInputLen, DWORD dwInEncodeType, char* pOutput,
                                        DWORD dwOutputLen, DWORD dwOutEncodeType);

namespace Marlo {

/* One conversion descriptor over the process-wide library: libiconv when dependent library 2 loads,
 * else the C library's own iconv. Made per conversion on the caller's stack. */
class CCharIConv {
public:
    CCharIConv() : m_pDesc((void*)0) {}
    virtual ~CCharIConv();
    CCharIConv(const CCharIConv&) = delete;
    CCharIConv& operator=(const CCharIConv&) = delete;

    /* Loads the library once (under the core's iconv lock); 0 with last error 158 (41 without the lock). */
    static BOOL LoadLib();
    static BOOL UnloadLib();
    BOOL Open(const char* szTo, const char* szFrom);
    /* One iconv call: its result, -1 on failure (errno tells why); the counts come back updated. */
    size_t Convert(char** ppIn, size_t* puInLeft, char** ppOut, size_t* puOutLeft);
    void Close();

private:
    void* m_pDesc; /* 0 before Open, (void*)-1 once closed */
};

} // namespace Marlo

/* Converts dwInputLen bytes from one set to the other into pOutput (not terminated by the routine).
 * 0 with last error 11 (bad number), 17 (the application's function failed), 41 (library, descriptor
 * or input), 43 (the output buffer is too small). */
BOOL CharEncodeFromIntToChar(const char* pInput, DWORD dwInputLen, DWORD dwInEncodeType, char* pOutput,
                             DWORD dwOutputLen, DWORD dwOutEncodeType);

/* 0 with a null text and count 0 when every byte is well-formed UTF-8; else the offset of the first
 * malformed sequence, its text and a count (1 bad lead or early end, 2..4 the bad byte). */
DWORD IsUTF8Text(const BYTE* pData, DWORD dwLen, const char** pszError, int* piBadBytes);

#endif
