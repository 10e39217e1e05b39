/* Loads the optional libraries by file name from configurable paths, one slot per library. */
#ifndef DEPEND_LIB_LOADER_H
#define DEPEND_LIB_LOADER_H

#include "VDL_Types.h"

enum ENUM_DEPEND_LIB {
    ENUM_DEPEND_LIB_SSLEAY = 0,
    ENUM_DEPEND_LIB_LIBEAY = 1,
    ENUM_DEPEND_LIB_ICONV = 2,
    ENUM_DEPEND_LIB_ZLIB = 3,
    ENUM_DEPEND_LIB_KDW = 4,
    ENUM_DEPEND_LIB_RELAYKIT = 9,
    ENUM_DEPEND_LIB_REMUXOR = 12,
    ENUM_DEPEND_LIB_ZEPABUF = 14,
    ENUM_DEPEND_LIB_MAX = 16
};

/* Characters of a path, without its terminator. */
#define DEPEND_LIB_PATH_LEN 260

/* File names of the libraries on this platform. */
#define DEPEND_LIB_NAME_SSLEAY "libssl.so.3"
#define DEPEND_LIB_NAME_SSLEAY_OLD "libssl.so.1.1"
#define DEPEND_LIB_NAME_LIBEAY "libcrypto.so.3"
#define DEPEND_LIB_NAME_LIBEAY_OLD "libcrypto.so.1.1"
#define DEPEND_LIB_NAME_ICONV "libiconv.so.2"
#define DEPEND_LIB_NAME_ZLIB "libz.so.1"
#define DEPEND_LIB_NAME_KDW "libKDWos.so"
#define DEPEND_LIB_NAME_RELAYKIT "libRelaykit.so"
#define DEPEND_LIB_NAME_REMUXOR "libRemuxor.so"
/* The folder of the stream server's components. */
#define DEPEND_LIB_COM_DIR "QXZEPASDKCom/"

namespace Marlo {

class CDependLibLoader {
public:
    CDependLibLoader();
    virtual ~CDependLibLoader();

    /* Paths of at most 260 characters; a relative path with a directory part is taken from the
     * executable's directory, a bare file name is found by the system's library search. */
    BOOL SetDllLoadPath(int iDllIndex, const char* szPath);
    /* Keeps the slot's file name and puts it into szDir. */
    BOOL SetDllLoadDir(int iDllIndex, const char* szDir);
    /* Copies into szPath at most dwLen - 1 (and at most 260) characters and a terminator. */
    BOOL GetDllLoadPath(int iDllIndex, char* szPath, DWORD dwLen = DEPEND_LIB_PATH_LEN + 1);
    BOOL GetDllFileName(int iDllIndex, char* szFileName, DWORD dwLen = DEPEND_LIB_PATH_LEN + 1);

    /* Module handle, or null. */
    void* LoadDSo(const char* szPath);
    void* LoadLib(int iDllIndex);
    void* LoadLibNoLog(int iDllIndex);

    void PrintDllLoadPath(int iDllIndex);
    int PrintAllDllLoadPath();

    /* The executable's directory with its trailing "/", into szDir; false when it cannot be read. */
    static BOOL GetExeDir(char* szDir, DWORD dwLen);

private:
    void* LoadLibByOrder(int iDllIndex, BOOL bLog);
    void* LoadFullPath(const char* szPath, BOOL bLog);

    char m_szDllLoadPath[ENUM_DEPEND_LIB_MAX][DEPEND_LIB_PATH_LEN + 1];
    char m_szRealLoadPath[ENUM_DEPEND_LIB_MAX][DEPEND_LIB_PATH_LEN + 1];
};

} // namespace Marlo

#endif
