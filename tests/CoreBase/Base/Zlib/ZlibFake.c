/* A stand-in for zlib that exports only zlibVersion, with a version text the test chooses: it lets the
 * binding meet an old or a newer zlib, and a library whose other entry points are missing. */
#include <string.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

static char s_szVersion[64] = "1.2.12";

FAKE_EXPORT const char* zlibVersion(void)
{
    return s_szVersion;
}

FAKE_EXPORT void ZlibFake_SetVersion(const char* szVersion)
{
    strncpy(s_szVersion, szVersion, sizeof(s_szVersion) - 1);
    s_szVersion[sizeof(s_szVersion) - 1] = '\0';
}
