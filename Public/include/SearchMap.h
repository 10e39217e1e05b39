/* A locked hash map for variable-length text keys (an ordered map from a 32-bit key hash to a chain of
 * nodes sharing it), and its device authentication store of 960-byte records. */
#ifndef SEARCH_MAP_H
#define SEARCH_MAP_H

#include "RWLock.h"

#include <map>

/* A chain node; derived maps put it at the start of their own records. */
typedef struct SEARCH_NODE {
    DWORD dwKey;
    DWORD dwKeyLen;
    const char* pKey;
    void* pValue;
    DWORD dwValueLen;
    SEARCH_NODE* pNext;
} SEARCH_NODE;

#define SEARCH_AUTH_NODE_SIZE 960
#define SEARCH_AUTH_DEVICE_ID_LEN 256
#define SEARCH_AUTH_MAX_DEVICE_ID_LEN 255

/* The device authentication record of CSearchMapAuth: a node followed by the device's facts. */
typedef struct SEARCH_NODE_AUTH {
    SEARCH_NODE struNode;
    char szDeviceID[SEARCH_AUTH_DEVICE_ID_LEN]; /* the node's key points here */
    DWORD dwDeviceIDLen;                        /* at most 255; also the node's key length */
    BYTE byProtocolVersion;
    BYTE byShareKey[32];
    BYTE byMasterKey[16];
    BYTE bySessionKey[64];
    BYTE bySessionIV1[16];
    BYTE bySessionIV2[16];
    BYTE byDevData[512];
    BYTE byRes[3];
} SEARCH_NODE_AUTH;

/* Value kinds of CSearchMapAuth: which part of the record a Get or Update reads or writes. */
enum ENUM_SEARCH_AUTH_KIND {
    ENUM_SEARCH_AUTH_ALL = 0,
    ENUM_SEARCH_AUTH_PROTOCOL_VERSION = 1,
    ENUM_SEARCH_AUTH_SHARE_KEY = 2,
    ENUM_SEARCH_AUTH_MASTER_KEY = 3,
    ENUM_SEARCH_AUTH_SESSION_KEY = 4,
    ENUM_SEARCH_AUTH_SESSION = 5, /* session key and both IVs, at their places in a whole record */
    ENUM_SEARCH_AUTH_DEV_DATA = 6
};

void InitNode(SEARCH_NODE* pNode);
void InitAuthNode(SEARCH_NODE_AUTH* pNode);

namespace NETTirel {

/* Every operation holds the map's lock exclusively for its whole run (GetMapSize shares it); the node
 * slots run under it and must not call back into the map. A hash argument of 0 is computed from the
 * key (DJB2); another hash files the node under it, and later calls must pass the same one. */
class CSearchMapBase {
public:
    explicit CSearchMapBase(int iMemPoolIndex);
    virtual ~CSearchMapBase();
    CSearchMapBase(const CSearchMapBase&) = delete;
    CSearchMapBase& operator=(const CSearchMapBase&) = delete;

    /* Slot 1: a zero-filled node holding the caller's key pointer and (by SetNodeValue) value pointer. */
    virtual SEARCH_NODE* NewNode(DWORD dwKey, const char* pKey, DWORD dwKeyLen, const void* pValue, DWORD dwValueLen);
    /* Slot 2: frees the node; a node that holds its own value is wiped first. */
    virtual BOOL FreeNode(SEARCH_NODE* pNode);
    /* Slot 3: both keys given with non-zero, equal lengths, and the same pointer or the same text. */
    virtual BOOL MatchKey(const char* pKeyA, DWORD dwLenA, const char* pKeyB, DWORD dwLenB);
    /* Slot 4: keeps the caller's value pointer and length. */
    virtual BOOL SetNodeValue(SEARCH_NODE* pNode, const void* pValue, DWORD dwLen, int iKind);
    /* Slot 5: copies min(dwOutSize, stored length) bytes. */
    virtual BOOL GetNodeValue(void* pOut, DWORD dwOutSize, SEARCH_NODE* pNode, int iKind);

    static BOOL CalcKey(const char* pKey, DWORD dwKeyLen, DWORD* pdwKey);
    /* Fails, without a message, when the key is already present. */
    BOOL Insert(DWORD dwKey, const char* pKey, DWORD dwKeyLen, const void* pValue, DWORD dwValueLen);
    /* Inserts, or replaces the whole value of an existing key when dwValueSize covers it. */
    BOOL InsertIfGetFailed(DWORD dwKey, const char* pKey, DWORD dwKeyLen, const void* pValue, DWORD dwValueSize);
    /* Copies the key's value (kind 0) or a part of it (the slot judges the size) out. */
    BOOL Get(DWORD dwKey, const char* pKey, DWORD dwKeyLen, void* pOut, DWORD dwOutSize, int iKind);
    /* Writes the key's value or a part of it: the slot's answer. */
    BOOL Update(DWORD dwKey, const char* pKey, DWORD dwKeyLen, const void* pValue, DWORD dwValueLen, int iKind);
    BOOL Delete(DWORD dwKey, const char* pKey, DWORD dwKeyLen);
    BOOL DeleteMap();
    /* The number of distinct hashes (not of nodes). */
    DWORD GetMapSize();

private:
    /* The chain node whose key matches, or null; *ppPrev gets its predecessor. */
    SEARCH_NODE* FindInChain(SEARCH_NODE* pFirst, const char* pKey, DWORD dwKeyLen, SEARCH_NODE** ppPrev);
    BOOL ResolveKey(DWORD* pdwKey, const char* pKey, DWORD dwKeyLen);

    std::map<DWORD, SEARCH_NODE*> m_mapNodes;
    Marlo::CRWLock m_lock;
    int m_iMemPoolIndex;
};

/* One 960-byte record per device ID. The caller passes whole records whose szDeviceID is the key. */
class CSearchMapAuth : public CSearchMapBase {
public:
    explicit CSearchMapAuth(int iMemPoolIndex);
    ~CSearchMapAuth() override;

    SEARCH_NODE* NewNode(DWORD dwKey, const char* pKey, DWORD dwKeyLen, const void* pValue, DWORD dwValueLen) override;
    BOOL SetNodeValue(SEARCH_NODE* pNode, const void* pValue, DWORD dwLen, int iKind) override;
    BOOL GetNodeValue(void* pOut, DWORD dwOutSize, SEARCH_NODE* pNode, int iKind) override;
};

} // namespace NETTirel

#endif
