/* Small helpers shared by the link sources: the pointer form of their log lines, the tag of their
 * progress lines and bounded text copies. */
#ifndef LINK_LOG_H
#define LINK_LOG_H

#include "ComInterfaceCoreBase.h"
#include "VDL_SafeC.h"

#include <stdint.h>
#include <string.h>

/* Links print their own address with "0x%X". */
#define LINK_PTR(p) ((unsigned)(uintptr_t)(p))

/* Progress lines of the links go to this debug tag. */
#define LINK_LOG_TAG 1

namespace Marlo {

/* Copies at most dwDestSize - 1 characters of szSrc and terminates; a null source gives "". */
inline void LinkCopyText(char* szDest, size_t dwDestSize, const char* szSrc)
{
    if (szDest == nullptr || dwDestSize == 0) {
        return;
    }
    if (szSrc == nullptr) {
        szDest[0] = '\0';
        return;
    }
    VDL_SAFEC_CALL(VDL_STRNCPY_S(szDest, dwDestSize, szSrc, dwDestSize - 1));
}

} // namespace Marlo

#endif
