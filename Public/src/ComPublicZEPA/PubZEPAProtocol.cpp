/* Protocol version negotiation between a device and the local side: versions fall into classes, and
 * the highest version of a class that both lists hold is the answer. */
#include "PubZEPAHelpers.h"

#include "ComInterfaceCoreBase.h"

#include <string.h>

namespace {

// Picks the protocol version that a device and the local side will use. The device's byParam1 is
// read as a version whose class is tried first, then the other classes follow in a fixed order. A
// class counts only if the local parameters suit it and both version lists share a member of it.
// This table is the local list, which PUB_GetSDKProtocolVersionList copies out.
const BYTE g_abySDKVersions[] = {1, 2, 3, 4, 16, 32};

bool InList(BYTE byValue, const BYTE* pList, size_t uNum)
{
    for (size_t i = 0; i < uNum; ++i) {
        if (pList[i] == byValue) {
            return true;
        }
    }
    return false;
}

// Only the local side's parameters are checked against the class; the device contributes its
// version list.
bool TryClass(BYTE byClass, const PUB_PROTOCOL_INFO* pDev, const PUB_PROTOCOL_INFO* pSDK, BYTE* pbyVersion)
{
    return PUB_CheckProtocolInfo(byClass, pSDK) && PUB_GetMaxCommonVersion(byClass, pDev, pSDK, pbyVersion);
}

} // namespace

// Classes don't follow numeric order: versions 1 and 3 share class 1, while 2 has class 2 to
// itself.
BYTE PUB_GetProtocolVersionClass(BYTE byVersion)
{
    switch (byVersion) {
    case 1:
    case 3:
        return 1;
    case 2:
        return 2;
    case 4:
        return 3;
    case 16:
    case 32:
        return 4;
    default:
        return PUB_NO_VERSION_CLASS;
    }
}

BOOL PUB_CheckProtocolInfo(BYTE byClass, const PUB_PROTOCOL_INFO* pSDK)
{
    // Row byClass - 1 belongs to a class. Rows with fewer distinct values repeat one to fill three
    // places, as in 0, 2, 2.
    static const struct {
        BYTE abyParam1[3];
        BYTE abyParam2[3];
    } s_aAllowed[] = {
        {{0, 1, 5}, {0, 1, 2}},
        {{0, 2, 2}, {0, 2, 2}},
        {{0, 4, 5}, {0, 1, 3}},
        {{0, 6, 7}, {0, 1, 2}},
    };
    if (pSDK == nullptr || byClass < 1 || byClass > 4) {
        return FALSE;
    }
    const auto& allowed = s_aAllowed[byClass - 1];
    return InList(pSDK->byParam1, allowed.abyParam1, 3) && InList(pSDK->byParam2, allowed.abyParam2, 3);
}

BOOL PUB_GetMaxCommonVersion(BYTE byClass, const PUB_PROTOCOL_INFO* pDev, const PUB_PROTOCOL_INFO* pSDK,
                             BYTE* pbyVersion)
{
    if (pDev == nullptr || pSDK == nullptr || pbyVersion == nullptr || pDev->pVersionList == nullptr ||
        pSDK->pVersionList == nullptr) {
        return FALSE;
    }
    // Starts below the range of a BYTE, so a negative value at the end means that nothing matched.
    int iBest = -1;
    for (BYTE i = 0; i < pDev->byVersionNum; ++i) {
        const BYTE byVer = pDev->pVersionList[i];
        // Versions not above the best so far are skipped, so list order doesn't matter: with 3 and
        // 1 on both sides, class 1 yields 3.
        if (PUB_GetProtocolVersionClass(byVer) != byClass || byVer <= iBest) {
            continue;
        }
        for (BYTE j = 0; j < pSDK->byVersionNum; ++j) {
            if (pSDK->pVersionList[j] == byVer && PUB_GetProtocolVersionClass(pSDK->pVersionList[j]) == byClass) {
                iBest = byVer;
            }
        }
    }
    if (iBest < 0) {
        return FALSE;
    }
    *pbyVersion = (BYTE)iBest;
    return TRUE;
}

BOOL PUB_ProtocolVersionNegotiation(const PUB_PROTOCOL_INFO* pDev, const PUB_PROTOCOL_INFO* pSDK, BYTE* pbyVersion)
{
    if (pDev == nullptr || pSDK == nullptr || pbyVersion == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "PUB_ProtocolVersionNegotiation, Invalid Param, pDevProtocolInfo[0x%X], "
                          "pSDKProtocolInfo[0x%X], pNegotiationVersion[0x%X]",
                          (unsigned)(uintptr_t)pDev, (unsigned)(uintptr_t)pSDK, (unsigned)(uintptr_t)pbyVersion);
        return FALSE;
    }
    const BYTE byOwn = PUB_GetProtocolVersionClass(pDev->byParam1);
    if (byOwn != PUB_NO_VERSION_CLASS && TryClass(byOwn, pDev, pSDK, pbyVersion)) {
        return TRUE;
    }
    // Order for the remaining classes. A device whose byParam1 is 2 gets class 2 first and then 1,
    // 3 and 4, as its own class is not tried again.
    static const BYTE s_abyOrder[] = {1, 3, 4, 2};
    for (BYTE byClass : s_abyOrder) {
        if (byClass != byOwn && TryClass(byClass, pDev, pSDK, pbyVersion)) {
            return TRUE;
        }
    }
    // A device without a class of its own still succeeds when nothing matches, so callers must
    // look at *pbyVersion as well as the result.
    if (byOwn == PUB_NO_VERSION_CLASS) {
        *pbyVersion = PUB_NO_VERSION_CLASS;
        return TRUE;
    }
    return FALSE;
}

// byVersionNum works both ways: the caller passes the capacity of pVersionList, and gets back the
// number of versions written, 6. A smaller capacity is refused.
BOOL PUB_GetSDKProtocolVersionList(PUB_PROTOCOL_INFO* pSDK)
{
    if (pSDK == nullptr || pSDK->pVersionList == nullptr || pSDK->byVersionNum < sizeof(g_abySDKVersions)) {
        return FALSE;
    }
    memcpy(pSDK->pVersionList, g_abySDKVersions, sizeof(g_abySDKVersions));
    pSDK->byVersionNum = sizeof(g_abySDKVersions);
    return TRUE;
}
