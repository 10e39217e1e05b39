/* The first-generation device-record store: an ordered map from device ID to a 540-byte record from a
 * memory pool (the heap when pools are off), every operation serialised on one mutex. */
#include "CoreDeviceManager.h"

#include "ComInterfaceCoreBase.h"

#include <string.h>

static_assert(sizeof(DEV_AUTH_INFO) == 540, "the device record is 540 bytes");

// With 128 members to a bucket, the limit of 51200 records comes to 400 buckets.
#define DEV_POOL_BUCKET_NUM 128
#define DEV_POOL_MAX_NUM 51200

namespace NETTirel {

namespace {

// Copies the shorter of the two lengths. For a 16-byte field, a 32-byte key is cut to its first 16
// bytes, and an 8-byte key leaves the last 8 bytes of the field as they were.
void CopyCut(BYTE* pField, DWORD dwFieldLen, const BYTE* pKey, DWORD dwLen)
{
    memcpy(pField, pKey, dwLen < dwFieldLen ? dwLen : dwFieldLen);
}

/* The ID of a session-key record, bounded by its field. */
std::string IDOf(const DEV_SESSION_KEY_INFO* pInfo)
{
    return std::string(pInfo->szDeviceID, strnlen(pInfo->szDeviceID, sizeof(pInfo->szDeviceID)));
}

} // namespace

CCoreDeviceManager::CCoreDeviceManager() : m_dwDeviceCount(0), m_bInit(FALSE), m_iMemPoolIndex(-1)
{
    INTER_MEMPOOL_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.dwMaxMemberSize = sizeof(DEV_AUTH_INFO);
    struParam.dwBucketMemberNum = DEV_POOL_BUCKET_NUM;
    struParam.dwMaxMemberNum = DEV_POOL_MAX_NUM;
    m_iMemPoolIndex = CoreBase_CreateMemoryPool(&struParam);
    // A missing pool is not fatal: index -1 makes Create and FreeRecord use the heap, and the
    // manager still counts as initialised.
    if (m_iMemPoolIndex < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::CCoreDeviceManager, CoreBase_CreateMemoryPool Failed");
        m_iMemPoolIndex = -1;
    }
    m_bInit = TRUE;
}

CCoreDeviceManager::~CCoreDeviceManager()
{
    VDL_Guard guard(&m_mutex);
    // The records go before the pool they live in. m_iMemPoolIndex must keep its value until the
    // loop ends, because FreeRecord picks the way of freeing by it.
    for (auto& entry : m_mapDevices) {
        FreeRecord(entry.second);
    }
    m_mapDevices.clear();
    if (m_iMemPoolIndex != -1) {
        CoreBase_DestroyMemoryPool(m_iMemPoolIndex);
        m_iMemPoolIndex = -1;
    }
    m_bInit = FALSE;
    m_dwDeviceCount = 0;
}

void CCoreDeviceManager::FreeRecord(DEV_AUTH_INFO* pInfo)
{
    if (pInfo == nullptr) {
        return;
    }
    // Records hold keys: wipe them before the memory is given back.
    explicit_bzero(pInfo, sizeof(*pInfo));
    // Must mirror the choice made in Create. This works because the index is settled in the
    // constructor, before the first record exists, and reset in the destructor after the last one
    // is freed.
    if (m_iMemPoolIndex == -1) {
        delete pInfo;
    } else {
        CoreBase_DelByMemoryPool(pInfo);
    }
}

// The caller must hold m_mutex. The result is the stored record itself, not a copy, so it is to be
// used only under that lock.
DEV_AUTH_INFO* CCoreDeviceManager::Find(const std::string& strID)
{
    auto it = m_mapDevices.find(strID);
    return it != m_mapDevices.end() ? it->second : nullptr;
}

// The caller must hold m_mutex and have seen Find fail for this ID: the assignment into the map
// would replace an existing pointer without freeing its record. A null result is not logged here,
// so the callers report it in their own words.
DEV_AUTH_INFO* CCoreDeviceManager::Create(const std::string& strID)
{
    DEV_AUTH_INFO* pInfo = nullptr;
    if (m_iMemPoolIndex == -1) {
        pInfo = new (std::nothrow) DEV_AUTH_INFO;
    } else {
        pInfo = (DEV_AUTH_INFO*)CoreBase_NewByMemoryPool(m_iMemPoolIndex, sizeof(DEV_AUTH_INFO));
    }
    if (pInfo == nullptr) {
        return nullptr;
    }
    // The whole record starts at zero apart from iReserved, so a key that was not set yet reads as
    // zeros.
    memset(pInfo, 0, sizeof(*pInfo));
    pInfo->iReserved = -1;
    try {
        // The map may throw when it allocates its node. The record is not filed then, so it is
        // freed here, and the count below rises only for records that are in the map.
        m_mapDevices[strID] = pInfo;
    } catch (...) {
        FreeRecord(pInfo);
        return nullptr;
    }
    ++m_dwDeviceCount;
    return pInfo;
}

// Declares the guard in the scope of the function that uses it, so the lock lasts until that
// function returns; wrapping the macro in a block would release it at once. It also returns FALSE
// from that function, so it fits only where such a result makes sense. A failed lock is logged
// only for an initialised manager.
#define DEV_LOCK_OR_FAIL(guard, ...)                                                                                   \
    VDL_Guard guard(m_bInit ? &m_mutex : nullptr);                                                                     \
    if (!guard.IsLocked()) {                                                                                           \
        if (m_bInit) {                                                                                                 \
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, __VA_ARGS__);                                                        \
        }                                                                                                              \
        return FALSE;                                                                                                  \
    }

// Finds the record, or creates it if miss.bCreate is set, and runs fn on it with the mutex held.
// fn must not keep the pointer after it returns. The braces at the call sites give, in order,
// whether to create, the log text, its level and the last error; a null text or an error of 0
// leaves that step out. Both log texts get the device ID as their one argument. FALSE means no
// lock or no record, and fn has not run then.
template <class Fn>
BOOL CCoreDeviceManager::WithRecord(const std::string& strID, const char* szLockLog, const RecordMiss& miss, Fn fn)
{
    DEV_LOCK_OR_FAIL(guard, szLockLog, strID.c_str());
    DEV_AUTH_INFO* pFound = Find(strID);
    if (pFound == nullptr && miss.bCreate) {
        pFound = Create(strID);
    }
    if (pFound == nullptr) {
        if (miss.szLog != nullptr) {
            CoreBase_WriteLog(miss.iLevel, miss.szLog, strID.c_str());
        }
        if (miss.iError != 0) {
            CoreBase_SetLastError(miss.iError);
        }
        return FALSE;
    }
    fn(pFound);
    return TRUE;
}

// Differs from WithRecord in that a missing record is created without being asked for and fnNew
// runs once on it. fn runs after that for new and known records alike, so it may overwrite what
// fnNew set. szDeviceID becomes a std::string on the way to Find, so the callers must have ruled
// out null.
template <class FnNew, class Fn>
BOOL CCoreDeviceManager::WithMqttRecord(const char* szDeviceID, const char* szFunc, FnNew fnNew, Fn fn)
{
    DEV_LOCK_OR_FAIL(guard, "%s, Lock Failed, DeviceID[%s]", szFunc, szDeviceID);
    DEV_AUTH_INFO* pFound = Find(szDeviceID);
    if (pFound == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "%s, DeviceID[%s]", szFunc, szDeviceID);
        if ((pFound = Create(szDeviceID)) == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, New pDevInfo Failed, DeviceID[%s]", szFunc, szDeviceID);
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            return FALSE;
        }
        fnNew(pFound);
    }
    fn(pFound);
    return TRUE;
}

namespace {

// The alarm setters share their lock text; they and the session-key setter create a missing record.
const char* const kAlarmLockFailed = "CCoreDeviceManager::SetDevSessionKey, Lock Failed, DeviceID[%s]";
const char* const kNewFailed = "CCoreDeviceManager::FindDevAuthInfo, New pDevInfo Failed, DeviceID[%s]";

} // namespace

// pZEPAKey is checked for null and otherwise unused: the lookup goes by device ID alone.
BOOL CCoreDeviceManager::FindDevAuthInfo(const char* szDeviceID, const void* pZEPAKey, DEV_AUTH_INFO* pInfo)
{
    if (szDeviceID == nullptr || pZEPAKey == nullptr || pInfo == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::FindDevAuthInfo, Invalid Param, pDeviceID[0x%X], pZEPAKey[0x%X]",
                          (unsigned)(uintptr_t)szDeviceID, (unsigned)(uintptr_t)pZEPAKey);
        return FALSE;
    }
    return FindDevAuthInfo(szDeviceID, pInfo);
}

BOOL CCoreDeviceManager::FindDevAuthInfo(const char* szDeviceID, DEV_AUTH_INFO* pInfo)
{
    if (szDeviceID == nullptr || pInfo == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreDeviceManager::FindDevAuthInfo, Invalid Param, pDeviceID == NULL");
        return FALSE;
    }
    return WithRecord(szDeviceID, "CCoreDeviceManager::FindDevAuthInfo, Lock Failed, DeviceID[%s]",
                      {FALSE, "CCoreDeviceManager::FindDevAuthInfo, Find DeviceID[%s] Failed", ENUM_LOG_LEVEL_DBG, 0},
                      [&](DEV_AUTH_INFO* p) { *pInfo = *p; });
}

// Creates the record for an unknown device. There is no return value, so a failed creation shows
// only in the log; the last error is set just for null arguments.
void CCoreDeviceManager::SetDevMasterKey(const char* szDeviceID, const BYTE* pKey, DWORD dwLen)
{
    if (szDeviceID == nullptr || pKey == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::SetDevMasterKey, Invalid Param, pDeviceID[0x%X], pMasterKey[0x%X]",
                          (unsigned)(uintptr_t)szDeviceID, (unsigned)(uintptr_t)pKey);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return;
    }
    WithRecord(szDeviceID, "CCoreDeviceManager::SetDevMasterKey, Lock Failed, DeviceID[%s]",
               {TRUE, "CCoreDeviceManager::SetDevMasterKey, New pDevInfo Failed, DeviceID[%s]", ENUM_LOG_LEVEL_ERR, 0},
               [&](DEV_AUTH_INFO* p) { CopyCut(p->byMasterKey, sizeof(p->byMasterKey), pKey, dwLen); });
}

// Wipes the key but keeps the record and its other fields, so the device is still found afterwards
// and the device count does not change.
BOOL CCoreDeviceManager::DelMasterKey(const char* szDeviceID)
{
    if (szDeviceID == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreDeviceManager::DelMasterKey, Invalid Param, pDeviceID == NULL");
        return FALSE;
    }
    return WithRecord(szDeviceID, "CCoreDeviceManager::DelMasterKey, Lock Failed, DeviceID[%s]",
                      {FALSE, "CCoreDeviceManager::DelMasterKey, Find DeviceID[%s] Failed", ENUM_LOG_LEVEL_ERR, 0},
                      [](DEV_AUTH_INFO* p) { explicit_bzero(p->byMasterKey, sizeof(p->byMasterKey)); });
}

// Works only on a device that already has a record. For an unknown one the empty miss settings
// make it return FALSE with neither a log line nor a last error.
BOOL CCoreDeviceManager::SetDevShareKey(const char* szDeviceID, const BYTE* pKey, DWORD dwLen)
{
    if (szDeviceID == nullptr || pKey == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::SetDevShareKey, Invalid Param, pDeviceID[0x%X], pShareKey[0x%X]",
                          (unsigned)(uintptr_t)szDeviceID, (unsigned)(uintptr_t)pKey);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return WithRecord(szDeviceID, "CCoreDeviceManager::SetDevShareKey, Lock Failed, DeviceID[%s]",
                      {FALSE, nullptr, 0, 0},
                      [&](DEV_AUTH_INFO* p) { CopyCut(p->byShareKey, sizeof(p->byShareKey), pKey, dwLen); });
}

// Files the session key, creating the record if needed. pIVPair, when given, must hold 32 bytes:
// bytes 0 to 15 go to bySessionIV2 and bytes 16 to 31 to bySessionIV1. Without it, the one IV of
// the session-key record is used for both.
BOOL CCoreDeviceManager::SetDevSessionKey(const DEV_SESSION_KEY_INFO* pSessionKey, const BYTE* pIVPair)
{
    if (pSessionKey == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreDeviceManager::SetDevSessionKey, Invalid Param, pSessionKey[0x%X]",
                          (unsigned)(uintptr_t)pSessionKey);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    const std::string strID = IDOf(pSessionKey);
    return WithRecord(strID, "CCoreDeviceManager::SetDevSessionKey, Lock Failed, DeviceID[%s]",
                      {TRUE, kNewFailed, ENUM_LOG_LEVEL_ERR, NET_LUM_RESOURCE_ERROR}, [&](DEV_AUTH_INFO* p) {
                          memcpy(p->bySessionKey, pSessionKey->bySessionKey, sizeof(p->bySessionKey));
                          p->byProtocolVersion = pSessionKey->byProtocolVersion;
                          const BYTE* pIV2 = pIVPair != nullptr ? pIVPair : pSessionKey->byIV;
                          const BYTE* pIV1 = pIVPair != nullptr ? pIVPair + 16 : pSessionKey->byIV;
                          memcpy(p->bySessionIV2, pIV2, 16);
                          memcpy(p->bySessionIV1, pIV1, 16);
                      });
}

// Wipes the session key and, on request, the master key, both under one lock. The session IVs and
// the protocol version stay in the record.
void CCoreDeviceManager::DelDevSessionKey(const char* szDeviceID, BOOL bDelMasterKey)
{
    if (szDeviceID == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreDeviceManager::DelDevSessionKey, pDeviceID == NULL");
        return;
    }
    WithRecord(szDeviceID, "CCoreDeviceManager::DelDevSessionKey, Lock Failed, DeviceID[%s]",
               {FALSE, "CCoreDeviceManager::DelDevSessionKey, Find DeviceID[%s] Failed", ENUM_LOG_LEVEL_ERR, 0},
               [&](DEV_AUTH_INFO* p) {
                   explicit_bzero(p->bySessionKey, sizeof(p->bySessionKey));
                   if (bDelMasterKey) {
                       explicit_bzero(p->byMasterKey, sizeof(p->byMasterKey));
                   }
               });
}

// The device is named by szDeviceID; the ID inside pSessionKey is not looked at. The alarm key has
// its own field, but byProtocolVersion is shared with SetDevSessionKey, so the later of the two
// calls decides it. The IV is not taken from pSessionKey either: SetDevAlarmIV sets it.
BOOL CCoreDeviceManager::SetDevAlarmSessionKey(const char* szDeviceID, const DEV_SESSION_KEY_INFO* pSessionKey)
{
    if (szDeviceID == nullptr || pSessionKey == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::SetDevSessionKey, Invalid Param, pDeviceID[0x%X], pSessionKey[0x%X]",
                          (unsigned)(uintptr_t)szDeviceID, (unsigned)(uintptr_t)pSessionKey);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return WithRecord(szDeviceID, kAlarmLockFailed, {TRUE, kNewFailed, ENUM_LOG_LEVEL_ERR, NET_LUM_RESOURCE_ERROR},
                      [&](DEV_AUTH_INFO* p) {
                          memcpy(p->byAlarmSessionKey, pSessionKey->bySessionKey, sizeof(p->byAlarmSessionKey));
                          p->byProtocolVersion = pSessionKey->byProtocolVersion;
                      });
}

// Fills the key, the IV and the protocol version and leaves pSessionKey->szDeviceID alone. A
// record whose alarm key was not set yet still gives TRUE, with zeros in the key, because Create
// cleared it.
BOOL CCoreDeviceManager::GetDevAlarmSessionKey(const char* szDeviceID, DEV_SESSION_KEY_INFO* pSessionKey)
{
    if (szDeviceID == nullptr || pSessionKey == nullptr) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CCoreDeviceManager::GetDevAlarmSessionKey, Invalid Param, pDeviceID[0x%X], pSessionKey[0x%X]",
            (unsigned)(uintptr_t)szDeviceID, (unsigned)(uintptr_t)pSessionKey);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return WithRecord(szDeviceID, "CCoreDeviceManager::GetDevAlarmSessionKey, Lock Failed, DeviceID[%s]",
                      {FALSE, "CCoreDeviceManager::GetDevAlarmSessionKey, Invalid Param, DeviceID[%s]",
                       ENUM_LOG_LEVEL_ERR, NET_LUM_PARAM_ERROR},
                      [&](DEV_AUTH_INFO* p) {
                          memcpy(pSessionKey->bySessionKey, p->byAlarmSessionKey, sizeof(pSessionKey->bySessionKey));
                          memcpy(pSessionKey->byIV, p->byAlarmIV, sizeof(pSessionKey->byIV));
                          pSessionKey->byProtocolVersion = p->byProtocolVersion;
                      });
}

// May come before or after SetDevAlarmSessionKey, since either call creates the record when it is
// missing. An IV longer than the field is cut.
BOOL CCoreDeviceManager::SetDevAlarmIV(const char* szDeviceID, const BYTE* pIV, DWORD dwLen)
{
    if (szDeviceID == nullptr || pIV == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::SetDevSessionKey, Invalid Param, pDeviceID[0x%X], pSessionKey[0x%X]",
                          (unsigned)(uintptr_t)szDeviceID, (unsigned)(uintptr_t)pIV);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return WithRecord(szDeviceID, kAlarmLockFailed, {TRUE, kNewFailed, ENUM_LOG_LEVEL_ERR, NET_LUM_RESOURCE_ERROR},
                      [&](DEV_AUTH_INFO* p) { CopyCut(p->byAlarmIV, sizeof(p->byAlarmIV), pIV, dwLen); });
}

// Creates a missing record like the other alarm setters, and a key longer than
// byAlarmPeerPublicKey is cut to that field.
BOOL CCoreDeviceManager::SetDevAlarmPeerPublicKey(const char* szDeviceID, const BYTE* pKey, DWORD dwLen)
{
    if (szDeviceID == nullptr || pKey == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::SetDevSessionKey, Invalid Param, pDeviceID[0x%X], pPublicKey[0x%X]",
                          (unsigned)(uintptr_t)szDeviceID, (unsigned)(uintptr_t)pKey);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    return WithRecord(
        szDeviceID, kAlarmLockFailed, {TRUE, kNewFailed, ENUM_LOG_LEVEL_ERR, NET_LUM_RESOURCE_ERROR},
        [&](DEV_AUTH_INFO* p) { CopyCut(p->byAlarmPeerPublicKey, sizeof(p->byAlarmPeerPublicKey), pKey, dwLen); });
}

// There is no length argument, so pKey must point to at least sizeof(byStreamKey) bytes. An
// unknown device is not created and gives FALSE without a log line.
BOOL CCoreDeviceManager::SetDevStreamKey(const char* szDeviceID, const BYTE* pKey, BYTE byType)
{
    if (szDeviceID == nullptr || pKey == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::SetDevStreamKey, Invalid Param, pDeviceID[0x%X], pStreamKey[0x%X]",
                          (unsigned)(uintptr_t)szDeviceID, (unsigned)(uintptr_t)pKey);
        return FALSE;
    }
    return WithRecord(szDeviceID, "CCoreDeviceManager::SetDevStreamKey, Lock Failed, DeviceID[%s]",
                      {FALSE, nullptr, 0, 0}, [&](DEV_AUTH_INFO* p) {
                          memcpy(p->byStreamKey, pKey, sizeof(p->byStreamKey));
                          p->byStreamKeyType = byType;
                      });
}

BOOL CCoreDeviceManager::GetDevProtocolVersion(const char* szDeviceID, BYTE* pbyVersion)
{
    if (szDeviceID == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::GetDevProtocolVersion, Invalid Param, pDeviceID == NULL");
        return FALSE;
    }
    if (pbyVersion == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::GetDevProtocolVersion, Invalid Param, pProtocolVersion == NULL");
        return FALSE;
    }
    // The lock and miss texts carry the name FindDevAuthInfo, so such a line in the log may also
    // come from this call.
    return WithRecord(szDeviceID, "CCoreDeviceManager::FindDevAuthInfo, Lock Failed, DeviceID[%s]",
                      {FALSE, "CCoreDeviceManager::FindDevAuthInfo, Find DeviceID[%s] Failed", ENUM_LOG_LEVEL_DBG, 0},
                      [&](DEV_AUTH_INFO* p) { *pbyVersion = p->byProtocolVersion; });
}

BOOL CCoreDeviceManager::SetDevProtocolVersion(const char* szDeviceID, BYTE byVersion)
{
    if (szDeviceID == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::SetDevProtocolVersion, Invalid Param, pDeviceID == NULL");
        return FALSE;
    }
    // Takes the lock itself and does not go through WithRecord, because its log lines also carry
    // the version and WithRecord passes only the device ID to its texts.
    DEV_LOCK_OR_FAIL(guard,
                     "CCoreDeviceManager::SetDevProtocolVersion, Lock Failed, DeviceID[%s], byProtocolVersion[%d]",
                     szDeviceID, byVersion);
    DEV_AUTH_INFO* pFound = Find(szDeviceID);
    if (pFound == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::SetDevProtocolVersion, Find DeviceID[%s] Failed, byProtocolVersion[%d]",
                          szDeviceID, byVersion);
        return FALSE;
    }
    pFound->byProtocolVersion = byVersion;
    return TRUE;
}

BOOL CCoreDeviceManager::SetMqttDevInfo(const char* szDeviceID, BYTE byVersion)
{
    if (szDeviceID == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreDeviceManager::SetMqttDevInfo, Invalid Param, pDeviceID[0x%X]",
                          (unsigned)(uintptr_t)szDeviceID);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // The step for new records is empty because the version is set right afterwards, whether the
    // record is new or known.
    return WithMqttRecord(
        szDeviceID, "CCoreDeviceManager::SetMqttDevInfo", [](DEV_AUTH_INFO*) {},
        [&](DEV_AUTH_INFO* p) { p->byProtocolVersion = byVersion; });
}

// A known device without an alias yet gives TRUE and 0, the value its record was created with.
// FALSE means that no record could be read, and *pwAlias is unchanged then.
BOOL CCoreDeviceManager::GetMqttTopicAlias(const char* szDeviceID, int16_t* pwAlias)
{
    if (szDeviceID == nullptr || pwAlias == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreDeviceManager::GetMqttTopicAlias, Invalid Param, pDeviceID == NULL");
        return FALSE;
    }
    return WithRecord(szDeviceID, "CCoreDeviceManager::GetMqttTopicAlias, Lock Failed, DeviceID[%s]",
                      {FALSE, "CCoreDeviceManager::GetMqttTopicAlias, Find DeviceID[%s] Failed", ENUM_LOG_LEVEL_DBG, 0},
                      [&](DEV_AUTH_INFO* p) { *pwAlias = p->wMqttTopicAlias; });
}

BOOL CCoreDeviceManager::SetMqttTopicAlias(const char* szDeviceID, int16_t wAlias)
{
    if (szDeviceID == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreDeviceManager::SetMqttTopicAlias, Invalid Param, pDeviceID[0x%X]",
                          (unsigned)(uintptr_t)szDeviceID);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // A record created here gets DEV_MQTT_PROTOCOL_VERSION, while a known device keeps the version
    // it has and only its alias changes.
    return WithMqttRecord(
        szDeviceID, "CCoreDeviceManager::SetMqttTopicAlias",
        [](DEV_AUTH_INFO* p) { p->byProtocolVersion = DEV_MQTT_PROTOCOL_VERSION; },
        [&](DEV_AUTH_INFO* p) { p->wMqttTopicAlias = wAlias; });
}

// Create changes the count under the same mutex, so the value matches the records filed at that
// moment; it may be out of date once the lock is released.
DWORD CCoreDeviceManager::GetDeviceCount()
{
    VDL_Guard guard(&m_mutex);
    return m_dwDeviceCount;
}

/* ---------------------------------------------------------------- the second generation */

namespace {

// Stops after SEARCH_AUTH_DEVICE_ID_LEN characters, so an ID that fills its field without a
// terminator is not read past the end.
DWORD IDLen(const char* szDeviceID)
{
    return (DWORD)strnlen(szDeviceID, SEARCH_AUTH_DEVICE_ID_LEN);
}

} // namespace

// The second generation passes its work to m_map. A device is addressed by dwKey together with its
// ID, and an ENUM_SEARCH_AUTH_ value names the part of the record that a call reads or writes. The
// methods below take no lock themselves.
CCoreDeviceManagerV2::CCoreDeviceManagerV2(int iMemPoolIndex) : m_map(iMemPoolIndex) {}

CCoreDeviceManagerV2::~CCoreDeviceManagerV2() = default;

BOOL CCoreDeviceManagerV2::GetDevProtocolVersion(DWORD dwKey, const char* szDeviceID, BYTE* pbyVersion)
{
    if (szDeviceID == nullptr) {
        return FALSE;
    }
    // The 1 is the size of the output: one byte for the version.
    return m_map.Get(dwKey, szDeviceID, IDLen(szDeviceID), pbyVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION);
}

BOOL CCoreDeviceManagerV2::SetDevProtocolVersion(DWORD dwKey, const char* szDeviceID, BYTE byVersion)
{
    if (szDeviceID == nullptr) {
        return FALSE;
    }
    // Changes an existing record; adding an unknown device is left to Insert, which SetMqttDevInfo
    // uses.
    return m_map.Update(dwKey, szDeviceID, IDLen(szDeviceID), &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION);
}

BOOL CCoreDeviceManagerV2::SetDevShareKey(DWORD dwKey, const char* szDeviceID, const BYTE* pKey, DWORD dwLen)
{
    if (szDeviceID == nullptr || pKey == nullptr) {
        return FALSE;
    }
    return m_map.Update(dwKey, szDeviceID, IDLen(szDeviceID), pKey, dwLen, ENUM_SEARCH_AUTH_SHARE_KEY);
}

BOOL CCoreDeviceManagerV2::SetDevMasterKey(DWORD dwKey, const char* szDeviceID, const BYTE* pKey, DWORD dwLen)
{
    if (szDeviceID == nullptr || pKey == nullptr) {
        return FALSE;
    }
    return m_map.Update(dwKey, szDeviceID, IDLen(szDeviceID), pKey, dwLen, ENUM_SEARCH_AUTH_MASTER_KEY);
}

// Overwrites the key with 16 zero bytes and keeps the record. A null device ID is refused by
// SetDevMasterKey.
BOOL CCoreDeviceManagerV2::DelMasterKey(DWORD dwKey, const char* szDeviceID)
{
    static const BYTE s_abyZero[16] = {0};
    return SetDevMasterKey(dwKey, szDeviceID, s_abyZero, sizeof(s_abyZero));
}

// Gathers the key and IVs in a temporary record, so that the map gets the whole session part in
// one Update and no caller sees a new key with an old IV between two calls.
BOOL CCoreDeviceManagerV2::SetDevSessionKey(DWORD dwKey, const DEV_SESSION_KEY_INFO* pSessionKey, const BYTE* pIVPair)
{
    if (pSessionKey == nullptr) {
        return FALSE;
    }
    SEARCH_NODE_AUTH struRecord;
    InitAuthNode(&struRecord);
    memcpy(struRecord.bySessionKey, pSessionKey->bySessionKey, sizeof(struRecord.bySessionKey));
    if (pSessionKey->byIV[0] != 0) {
        memcpy(struRecord.bySessionIV1, pSessionKey->byIV, sizeof(struRecord.bySessionIV1));
    }
    // Comes after the copy from byIV, so a given pair wins. The layout is that of the first
    // generation: the first 16 bytes are IV2 and the next 16 are IV1.
    if (pIVPair != nullptr) {
        memcpy(struRecord.bySessionIV1, pIVPair + 16, 16);
        memcpy(struRecord.bySessionIV2, pIVPair, 16);
    }
    const BOOL bOk = m_map.Update(dwKey, pSessionKey->szDeviceID, IDLen(pSessionKey->szDeviceID), &struRecord,
                                  sizeof(struRecord), ENUM_SEARCH_AUTH_SESSION);
    // The temporary record on the stack held the session key. explicit_bzero is used because a
    // plain memset just before the return could be dropped by the optimiser.
    explicit_bzero(&struRecord, sizeof(struRecord));
    return bOk;
}

// Replaces the session part with that of a freshly initialised record; the selector leaves the
// rest, such as the master key, out of the update.
BOOL CCoreDeviceManagerV2::DelDevSessionKey(DWORD dwKey, const char* szDeviceID)
{
    if (szDeviceID == nullptr) {
        return FALSE;
    }
    SEARCH_NODE_AUTH struRecord;
    InitAuthNode(&struRecord);
    return m_map.Update(dwKey, szDeviceID, IDLen(szDeviceID), &struRecord, sizeof(struRecord),
                        ENUM_SEARCH_AUTH_SESSION);
}

// Tries three steps in turn: update a known device, insert an unknown one, and update once more if
// the insert failed. The last step also gives the result when the insert failed for another
// reason.
BOOL CCoreDeviceManagerV2::SetMqttDevInfo(DWORD dwKey, const char* szDeviceID, BYTE byVersion)
{
    if (szDeviceID == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreDeviceManagerV2::SetMqttDevInfo, Invalid Param, pDeviceID[0x%X]",
                          (unsigned)(uintptr_t)szDeviceID);
        return FALSE;
    }
    const DWORD dwLen = IDLen(szDeviceID);
    BYTE byOld = 0;
    // A known device keeps its record; only an unknown one gets a new record with the version.
    if (m_map.Get(dwKey, szDeviceID, dwLen, &byOld, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION)) {
        return m_map.Update(dwKey, szDeviceID, dwLen, &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION);
    }
    // Checked before the memcpy below, which copies dwLen bytes into the record's ID field; an
    // empty ID is not inserted.
    if (dwLen == 0 || dwLen > SEARCH_AUTH_MAX_DEVICE_ID_LEN) {
        return FALSE;
    }
    SEARCH_NODE_AUTH struRecord;
    InitAuthNode(&struRecord);
    memcpy(struRecord.szDeviceID, szDeviceID, dwLen);
    struRecord.dwDeviceIDLen = dwLen;
    struRecord.byProtocolVersion = byVersion;
    // The ID is stored both as the key of the entry and inside the record, together with its
    // length, so the two have to be filled from the same dwLen.
    if (m_map.Insert(dwKey, struRecord.szDeviceID, dwLen, &struRecord, sizeof(struRecord))) {
        return TRUE;
    }
    // Another caller filed the device between the lookup and the insert: set the version on its record.
    return m_map.Update(dwKey, szDeviceID, dwLen, &byVersion, 1, ENUM_SEARCH_AUTH_PROTOCOL_VERSION);
}

// The caller gives the ID length, so the ID needs no terminator here. The result is a copy of the
// whole record, keys included, which the caller has to wipe after use.
BOOL CCoreDeviceManagerV2::FindDevAuthInfo(DWORD dwKey, const char* szDeviceID, DWORD dwDeviceIDLen,
                                           SEARCH_NODE_AUTH* pRecord)
{
    if (szDeviceID == nullptr || pRecord == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreDeviceManagerV2::FindDevAuthInfo, Invalid Param, pDeviceID[0x%X]",
                          (unsigned)(uintptr_t)szDeviceID);
        return FALSE;
    }
    if (!m_map.Get(dwKey, szDeviceID, dwDeviceIDLen, pRecord, sizeof(*pRecord), ENUM_SEARCH_AUTH_ALL)) {
        return FALSE;
    }
    // The copy's node fields point into the store: a caller gets the facts, not the links.
    InitNode(&pRecord->struNode);
    return TRUE;
}

} // namespace NETTirel
