/* The device-record stores: per device ID the keys and protocol facts of one device, kept in memory
 * only. CCoreDeviceManager keeps 540-byte records in an ordered map under one mutex;
 * CCoreDeviceManagerV2 keeps them in the 960-byte nodes of a CSearchMapAuth. Neither derives, checks or
 * logs key values, and a lookup never creates a record. */
#ifndef CORE_DEVICE_MANAGER_H
#define CORE_DEVICE_MANAGER_H

#include "SearchMap.h"
#include "VDL_Classes.h"

#include <stdint.h>

#include <map>
#include <string>

typedef struct DEV_AUTH_INFO {
    int iReserved; /* -1 at creation */
    BYTE byProtocolVersion;
    int16_t wMqttTopicAlias;
    BYTE byShareKey[32];
    BYTE byMasterKey[16];
    BYTE bySessionKey[64];
    BYTE bySessionIV1[16];
    BYTE bySessionIV2[16];
    BYTE byAlarmSessionKey[64];
    BYTE byAlarmPeerPublicKey[256];
    BYTE byAlarmIV[33];
    BYTE byStreamKeyType;
    BYTE byStreamKey[32];
} DEV_AUTH_INFO;

#define DEV_DEVICE_ID_LEN 256
typedef struct DEV_SESSION_KEY_INFO {
    char szDeviceID[DEV_DEVICE_ID_LEN];
    BYTE bySessionKey[64];
    BYTE byIV[32];
    BYTE byProtocolVersion;
} DEV_SESSION_KEY_INFO;

/* The version a device gets when its MQTT topic alias creates its record. */
#define DEV_MQTT_PROTOCOL_VERSION 32

namespace NETTirel {

class CCoreDeviceManager {
public:
    CCoreDeviceManager();
    virtual ~CCoreDeviceManager();
    CCoreDeviceManager(const CCoreDeviceManager&) = delete;
    CCoreDeviceManager& operator=(const CCoreDeviceManager&) = delete;

    virtual BOOL CheckResource() { return m_bInit; }

    /* Both forms copy the device's record out; an unknown device answers 0 and creates nothing. */
    BOOL FindDevAuthInfo(const char* szDeviceID, const void* pZEPAKey, DEV_AUTH_INFO* pInfo);
    BOOL FindDevAuthInfo(const char* szDeviceID, DEV_AUTH_INFO* pInfo);
    void SetDevMasterKey(const char* szDeviceID, const BYTE* pKey, DWORD dwLen);
    BOOL DelMasterKey(const char* szDeviceID);
    BOOL SetDevShareKey(const char* szDeviceID, const BYTE* pKey, DWORD dwLen);
    BOOL SetDevSessionKey(const DEV_SESSION_KEY_INFO* pSessionKey, const BYTE* pIVPair);
    void DelDevSessionKey(const char* szDeviceID, BOOL bDelMasterKey);
    BOOL SetDevAlarmSessionKey(const char* szDeviceID, const DEV_SESSION_KEY_INFO* pSessionKey);
    BOOL GetDevAlarmSessionKey(const char* szDeviceID, DEV_SESSION_KEY_INFO* pSessionKey);
    BOOL SetDevAlarmIV(const char* szDeviceID, const BYTE* pIV, DWORD dwLen);
    BOOL SetDevAlarmPeerPublicKey(const char* szDeviceID, const BYTE* pKey, DWORD dwLen);
    BOOL SetDevStreamKey(const char* szDeviceID, const BYTE* pKey, BYTE byType);
    BOOL GetDevProtocolVersion(const char* szDeviceID, BYTE* pbyVersion);
    BOOL SetDevProtocolVersion(const char* szDeviceID, BYTE byVersion);
    BOOL SetMqttDevInfo(const char* szDeviceID, BYTE byVersion);
    BOOL GetMqttTopicAlias(const char* szDeviceID, int16_t* pwAlias);
    BOOL SetMqttTopicAlias(const char* szDeviceID, int16_t wAlias);
    DWORD GetDeviceCount();

private:
    /* Under the mutex: the device's record, or null. */
    DEV_AUTH_INFO* Find(const std::string& strID);
    /* Under the mutex: a new empty record filed under the ID, or null (no memory; the map unchanged). */
    DEV_AUTH_INFO* Create(const std::string& strID);
    void FreeRecord(DEV_AUTH_INFO* pInfo);

    /* What to do when a device has no record: create one or not; the line to log (null: none), its
     * level, and the error to set (0: none). Both texts take the device ID. */
    struct RecordMiss {
        BOOL bCreate;
        const char* szLog;
        int iLevel;
        int iError;
    };
    /* Locks, finds (or creates) the device's record and runs fn on it; FALSE when the lock fails
     * (szLockLog logged) or there is no record (miss applied), else TRUE. */
    template <class Fn>
    BOOL WithRecord(const std::string& strID, const char* szLockLog, const RecordMiss& miss, Fn fn);
    /* The MQTT setters' form of WithRecord: a missing record is created (fnNew runs on it first); the
     * lines name szFunc. */
    template <class FnNew, class Fn>
    BOOL WithMqttRecord(const char* szDeviceID, const char* szFunc, FnNew fnNew, Fn fn);

    std::map<std::string, DEV_AUTH_INFO*> m_mapDevices;
    DWORD m_dwDeviceCount;
    VDL_Mutex m_mutex;
    BOOL m_bInit;
    int m_iMemPoolIndex;
};

/* Every operation takes a key hash first (0: computed from the device ID). */
class CCoreDeviceManagerV2 {
public:
    explicit CCoreDeviceManagerV2(int iMemPoolIndex = -1);
    virtual ~CCoreDeviceManagerV2();
    CCoreDeviceManagerV2(const CCoreDeviceManagerV2&) = delete;
    CCoreDeviceManagerV2& operator=(const CCoreDeviceManagerV2&) = delete;

    BOOL GetDevProtocolVersion(DWORD dwKey, const char* szDeviceID, BYTE* pbyVersion);
    BOOL SetDevProtocolVersion(DWORD dwKey, const char* szDeviceID, BYTE byVersion);
    /* Only a 32-byte key is taken. */
    BOOL SetDevShareKey(DWORD dwKey, const char* szDeviceID, const BYTE* pKey, DWORD dwLen);
    /* Only a 16-byte key is taken. */
    BOOL SetDevMasterKey(DWORD dwKey, const char* szDeviceID, const BYTE* pKey, DWORD dwLen);
    BOOL DelMasterKey(DWORD dwKey, const char* szDeviceID);
    BOOL SetDevSessionKey(DWORD dwKey, const DEV_SESSION_KEY_INFO* pSessionKey, const BYTE* pIVPair);
    BOOL DelDevSessionKey(DWORD dwKey, const char* szDeviceID);
    /* Sets the device's version, or files a new record for it with that version. */
    BOOL SetMqttDevInfo(DWORD dwKey, const char* szDeviceID, BYTE byVersion);
    /* Copies the device's whole record out; an unknown device answers 0 and creates nothing. */
    BOOL FindDevAuthInfo(DWORD dwKey, const char* szDeviceID, DWORD dwDeviceIDLen, SEARCH_NODE_AUTH* pRecord);

    CSearchMapAuth* GetMap() { return &m_map; }

private:
    CSearchMapAuth m_map;
};

} // namespace NETTirel

#endif
