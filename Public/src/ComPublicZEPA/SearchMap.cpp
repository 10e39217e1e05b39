/* The search map: chains of nodes under a 32-bit DJB2 hash in an ordered map, under one reader/writer
 * lock held exclusively by every operation but the size query; and its device authentication store. */
#include "SearchMap.h"

#include "ComInterfaceCoreBase.h"
#include "RWLockGuard.h"

#include <new>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

// Stores values under text keys, with keys of equal hash linked in one chain. An operation checks
// its arguments, resolves the hash, takes the lock, finds the chain and then compares full keys.
// The base class keeps the caller's pointers, whereas the authentication store copies a fixed-size
// record that holds its own key. NewNode, SetNodeValue and GetNodeValue are where the two differ;
// chain handling is shared. An entry in the map has at least one node, a rule that Insert and
// Delete both depend on.
static_assert(sizeof(SEARCH_NODE_AUTH) == SEARCH_AUTH_NODE_SIZE, "the authentication record is 960 bytes");

void InitNode(SEARCH_NODE* pNode)
{
    if (pNode != nullptr) {
        memset(pNode, 0, sizeof(*pNode));
    }
}

void InitAuthNode(SEARCH_NODE_AUTH* pNode)
{
    if (pNode != nullptr) {
        memset(pNode, 0, sizeof(*pNode));
        InitNode(&pNode->struNode);
    }
}

namespace NETTirel {

using Marlo::CRWLockGuard;

CSearchMapBase::CSearchMapBase(int iMemPoolIndex) : m_iMemPoolIndex(iMemPoolIndex) {}

// Nodes go first and the pool after them; -1 means there is no pool. A derived object's own part
// is already gone at this point, so this class's FreeNode runs, and it has to be able to release
// derived nodes too.
CSearchMapBase::~CSearchMapBase()
{
    DeleteMap();
    if (m_iMemPoolIndex != -1) {
        CoreBase_DestroyMemoryPool(m_iMemPoolIndex);
        m_iMemPoolIndex = -1;
    }
}

// Keeps the key and value pointers without copying, so the caller must keep both alive and
// unchanged until the node is deleted. A null value makes SetNodeValue fail, and no node is made.
SEARCH_NODE* CSearchMapBase::NewNode(DWORD dwKey, const char* pKey, DWORD dwKeyLen, const void* pValue,
                                     DWORD dwValueLen)
{
    SEARCH_NODE* pNode = (SEARCH_NODE*)calloc(1, sizeof(SEARCH_NODE));
    if (pNode == nullptr) {
        return nullptr;
    }
    pNode->dwKey = dwKey;
    pNode->pKey = pKey;
    pNode->dwKeyLen = dwKeyLen;
    if (!SetNodeValue(pNode, pValue, dwValueLen, 0)) {
        free(pNode);
        return nullptr;
    }
    return pNode;
}

// The node must already be out of its chain, or the chain would point to freed memory. free()
// suits both node types, as one comes from calloc and the other from malloc.
BOOL CSearchMapBase::FreeNode(SEARCH_NODE* pNode)
{
    if (pNode == nullptr) {
        return FALSE;
    }
    // A record that is its own value holds key material: wipe it before the memory goes back.
    if (pNode->pValue == pNode) {
        // For an authentication record dwValueLen is the full 960 bytes. explicit_bzero stays in
        // place although free() follows at once.
        explicit_bzero(pNode, pNode->dwValueLen);
    }
    free(pNode);
    return TRUE;
}

BOOL CSearchMapBase::MatchKey(const char* pKeyA, DWORD dwLenA, const char* pKeyB, DWORD dwLenB)
{
    // Lengths must agree: a key that is a prefix of another is a different key.
    if (pKeyA == nullptr || pKeyB == nullptr || dwLenA == 0 || dwLenB == 0 || dwLenA != dwLenB) {
        return FALSE;
    }
    // strncmp stops at a zero byte, so keys are compared as text. The same pointer with the same
    // length matches without a comparison.
    return pKeyA == pKeyB || strncmp(pKeyA, pKeyB, dwLenA) == 0;
}

// Replaces the pointer and length and leaves the old value's memory to its owner. The part kind
// has no meaning here.
BOOL CSearchMapBase::SetNodeValue(SEARCH_NODE* pNode, const void* pValue, DWORD dwLen, int)
{
    if (pNode == nullptr || pValue == nullptr) {
        return FALSE;
    }
    pNode->pValue = const_cast<void*>(pValue);
    pNode->dwValueLen = dwLen;
    return TRUE;
}

// Copies the smaller of the two sizes, so a short buffer gets a truncated value and still TRUE.
// Callers that need the whole value must compare sizes first, as Get does for kind 0.
BOOL CSearchMapBase::GetNodeValue(void* pOut, DWORD dwOutSize, SEARCH_NODE* pNode, int)
{
    if (pOut == nullptr || pNode == nullptr) {
        return FALSE;
    }
    if (pNode->pValue != nullptr) {
        memcpy(pOut, pNode->pValue, dwOutSize < pNode->dwValueLen ? dwOutSize : pNode->dwValueLen);
    }
    return TRUE;
}

// Starts from 5381 and takes hash * 33 + byte for each character, wrapping at 32 bits: "a" gives
// 5381 * 33 + 97 = 177670.
BOOL CSearchMapBase::CalcKey(const char* pKey, DWORD dwKeyLen, DWORD* pdwKey)
{
    if (pKey == nullptr || dwKeyLen == 0 || pdwKey == nullptr) {
        return FALSE;
    }
    DWORD dwHash = 5381;
    for (DWORD i = 0; i < dwKeyLen; ++i) {
        // The BYTE cast stops characters above 0x7F from being sign-extended, which would make the
        // hash depend on the platform's char.
        dwHash = dwHash * 33 + (BYTE)pKey[i];
    }
    *pdwKey = dwHash;
    return TRUE;
}

// A nonzero *pdwKey is taken as the hash without checking; zero asks for it to be computed. A key
// inserted under a hash of the caller's own must be looked up with that same number, or the search
// goes to another chain.
BOOL CSearchMapBase::ResolveKey(DWORD* pdwKey, const char* pKey, DWORD dwKeyLen)
{
    return *pdwKey != 0 || CalcKey(pKey, dwKeyLen, pdwKey);
}

// On a match *ppPrev is the node before it, or null for the first. On a miss it is the last node,
// which is where Insert appends. Callers must hold the lock.
SEARCH_NODE* CSearchMapBase::FindInChain(SEARCH_NODE* pFirst, const char* pKey, DWORD dwKeyLen, SEARCH_NODE** ppPrev)
{
    SEARCH_NODE* pPrev = nullptr;
    for (SEARCH_NODE* p = pFirst; p != nullptr; pPrev = p, p = p->pNext) {
        if (MatchKey(p->pKey, p->dwKeyLen, pKey, dwKeyLen)) {
            if (ppPrev != nullptr) {
                *ppPrev = pPrev;
            }
            return p;
        }
    }
    if (ppPrev != nullptr) {
        *ppPrev = pPrev;
    }
    return nullptr;
}

// Adds a new key only; an existing one returns FALSE without a log line and keeps its value. The
// hash is resolved before locking because it uses nothing but the arguments.
BOOL CSearchMapBase::Insert(DWORD dwKey, const char* pKey, DWORD dwKeyLen, const void* pValue, DWORD dwValueLen)
{
    if (pKey == nullptr || dwKeyLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::Insert, Invalid Param, pKey[0x%X], dwKeyLen[%d]",
                          (unsigned)(uintptr_t)pKey, (int)dwKeyLen);
        return FALSE;
    }
    if (!ResolveKey(&dwKey, pKey, dwKeyLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::Insert, CalcKey Failed");
        return FALSE;
    }
    CRWLockGuard guard(&m_lock, 0);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreCMSSearchMap::Insert, Lock Failed");
        return FALSE;
    }
    // find() is used since operator[] would add an entry with a null chain for an unknown hash.
    auto it = m_mapNodes.find(dwKey);
    if (it == m_mapNodes.end()) {
        SEARCH_NODE* pNode = NewNode(dwKey, pKey, dwKeyLen, pValue, dwValueLen);
        if (pNode == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreCMSSearchMap::Insert, NewNode Failed");
            return FALSE;
        }
        // The node is complete before the map changes, so a failed NewNode leaves no empty entry
        // behind.
        m_mapNodes[dwKey] = pNode;
        return TRUE;
    }
    SEARCH_NODE* pLast = nullptr;
    if (FindInChain(it->second, pKey, dwKeyLen, &pLast) != nullptr) {
        return FALSE;
    }
    SEARCH_NODE* pNode = NewNode(dwKey, pKey, dwKeyLen, pValue, dwValueLen);
    if (pNode == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreCMSSearchMap::InsertValue, NewNode Failed, dwValueLen[%d]",
                          (int)dwValueLen);
        return FALSE;
    }
    // pLast is the tail here: the chain has at least one node and the search reached its end.
    pLast->pNext = pNode;
    return TRUE;
}

// Inserts a missing key, or replaces the value of an existing one. Lookup and change happen under
// one lock, so no other thread can insert the same key in between.
BOOL CSearchMapBase::InsertIfGetFailed(DWORD dwKey, const char* pKey, DWORD dwKeyLen, const void* pValue,
                                       DWORD dwValueSize)
{
    if (pKey == nullptr || dwKeyLen == 0 || pValue == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CSearchMapBase::InsertIfGetFailed, Invalid Param, pKey[0x%X], dwKeyLen[%d], pValue[0x%X], "
                          "dwValueSize[%d]",
                          (unsigned)(uintptr_t)pKey, (int)dwKeyLen, (unsigned)(uintptr_t)pValue, (int)dwValueSize);
        return FALSE;
    }
    if (!ResolveKey(&dwKey, pKey, dwKeyLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::InsertIfGetFailed, CalcKey Failed, dwKeyLen[%d]",
                          (int)dwKeyLen);
        return FALSE;
    }
    CRWLockGuard guard(&m_lock, 0);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::InsertIfGetFailed, Lock Failed");
        return FALSE;
    }
    auto it = m_mapNodes.find(dwKey);
    if (it == m_mapNodes.end()) {
        SEARCH_NODE* pNode = NewNode(dwKey, pKey, dwKeyLen, pValue, dwValueSize);
        if (pNode == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreCMSSearchMap::InsertIfGetFailed, NewNode Failed");
            return FALSE;
        }
        m_mapNodes[dwKey] = pNode;
        return TRUE;
    }
    SEARCH_NODE* pLast = nullptr;
    SEARCH_NODE* pMatch = FindInChain(it->second, pKey, dwKeyLen, &pLast);
    if (pMatch != nullptr) {
        // A replacement may not be smaller than the stored value: with 8 bytes stored, 4 are
        // refused and 12 are accepted.
        if (dwValueSize < pMatch->dwValueLen) {
            return FALSE;
        }
        return SetNodeValue(pMatch, pValue, dwValueSize, 0);
    }
    if (pLast == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreCMSSearchMap::InsertIfGetFailed, NULL == pstLastStoreNode");
        return FALSE;
    }
    SEARCH_NODE* pNode = NewNode(dwKey, pKey, dwKeyLen, pValue, dwValueSize);
    if (pNode == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreCMSSearchMap::InsertIfGetFailed, NewNode Failed, dwValueSize[%d]",
                          (int)dwValueSize);
        return FALSE;
    }
    pLast->pNext = pNode;
    return TRUE;
}

// Copies the value out while the lock is held, so no Update or Delete can change it midway. An
// unknown hash fails quietly, while a known hash without the key is logged.
BOOL CSearchMapBase::Get(DWORD dwKey, const char* pKey, DWORD dwKeyLen, void* pOut, DWORD dwOutSize, int iKind)
{
    if (pKey == nullptr || dwKeyLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::Get, Invalid Param, pKey[0x%X], dwKeyLen[%d]",
                          (unsigned)(uintptr_t)pKey, (int)dwKeyLen);
        return FALSE;
    }
    if (!ResolveKey(&dwKey, pKey, dwKeyLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::Get, CalcKey Failed, dwKeyLen[%d]", (int)dwKeyLen);
        return FALSE;
    }
    CRWLockGuard guard(&m_lock, 0);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::Get, Lock Failed");
        return FALSE;
    }
    auto it = m_mapNodes.find(dwKey);
    if (it == m_mapNodes.end()) {
        return FALSE;
    }
    SEARCH_NODE* pMatch = FindInChain(it->second, pKey, dwKeyLen, nullptr);
    if (pMatch == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreCMSSearchMap::GetValue, Match Failed, dwKey[%d]", (int)dwKey);
        return FALSE;
    }
    // Kind 0 asks for the whole value, so a buffer that is too small fails here before
    // GetNodeValue could truncate it. Other kinds leave the size rules to GetNodeValue.
    if (iKind == 0) {
        if (dwOutSize < pMatch->dwValueLen) {
            return FALSE;
        }
        GetNodeValue(pOut, dwOutSize, pMatch, iKind);
        return TRUE;
    }
    return GetNodeValue(pOut, dwOutSize, pMatch, iKind);
}

// Changes an existing key only and never inserts. iKind goes on to SetNodeValue, which lets the
// authentication store replace a single part of a record.
BOOL CSearchMapBase::Update(DWORD dwKey, const char* pKey, DWORD dwKeyLen, const void* pValue, DWORD dwValueLen,
                            int iKind)
{
    if (pKey == nullptr || dwKeyLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::Update, Invalid Param, pKey[0x%X], dwKeyLen[%d]",
                          (unsigned)(uintptr_t)pKey, (int)dwKeyLen);
        return FALSE;
    }
    if (!ResolveKey(&dwKey, pKey, dwKeyLen)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::Update, CalcKey Failed");
        return FALSE;
    }
    CRWLockGuard guard(&m_lock, 0);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::Update, Lock Failed");
        return FALSE;
    }
    auto it = m_mapNodes.find(dwKey);
    if (it == m_mapNodes.end()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::Update, Find Failed, dwKey[%d]", (int)dwKey);
        return FALSE;
    }
    SEARCH_NODE* pMatch = FindInChain(it->second, pKey, dwKeyLen, nullptr);
    if (pMatch == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::Update, Match Failed, dwKey[%d]", (int)dwKey);
        return FALSE;
    }
    return SetNodeValue(pMatch, pValue, dwValueLen, iKind);
}

// Unlinks the node and frees it under the same lock, so no other operation can be holding it. In
// the base class the caller's key and value memory is left alone.
BOOL CSearchMapBase::Delete(DWORD dwKey, const char* pKey, DWORD dwKeyLen)
{
    if (pKey == nullptr || dwKeyLen == 0 || !ResolveKey(&dwKey, pKey, dwKeyLen)) {
        return FALSE;
    }
    CRWLockGuard guard(&m_lock, 0);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::Delete, Lock Failed");
        return FALSE;
    }
    auto it = m_mapNodes.find(dwKey);
    if (it == m_mapNodes.end()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::Delete, Find Failed, dwKey[%d]", (int)dwKey);
        return FALSE;
    }
    SEARCH_NODE* pPrev = nullptr;
    SEARCH_NODE* pMatch = nullptr;
    for (SEARCH_NODE* p = it->second; p != nullptr; pPrev = p, p = p->pNext) {
        if (MatchKey(pKey, dwKeyLen, p->pKey, p->dwKeyLen)) {
            pMatch = p;
            break;
        }
    }
    if (pMatch == nullptr) {
        return FALSE;
    }
    // Three cases: a node with a predecessor is bypassed, a first node with followers hands the
    // entry to the next one, and a sole node takes its entry with it. Keeping an entry with a null
    // chain would break Insert, which appends to the last node.
    if (pPrev != nullptr) {
        pPrev->pNext = pMatch->pNext;
    } else if (pMatch->pNext != nullptr) {
        it->second = pMatch->pNext;
    } else {
        m_mapNodes.erase(it);
    }
    FreeNode(pMatch);
    return TRUE;
}

// Empties the map, which can be used again afterwards. The destructor also relies on it.
BOOL CSearchMapBase::DeleteMap()
{
    CRWLockGuard guard(&m_lock, 0);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSearchMapBase::DeleteMap, Lock Failed");
        return FALSE;
    }
    for (auto& entry : m_mapNodes) {
        SEARCH_NODE* p = entry.second;
        while (p != nullptr) {
            // The link is read before FreeNode, because the node can't be read afterwards.
            SEARCH_NODE* pNext = p->pNext;
            FreeNode(p);
            p = pNext;
        }
    }
    // Until this runs the entries point to freed nodes; the exclusive lock keeps other threads
    // from seeing them.
    m_mapNodes.clear();
    return TRUE;
}

// Takes the lock shared and counts hashes, not keys: two keys chained under one hash count as one.
DWORD CSearchMapBase::GetMapSize()
{
    CRWLockGuard guard(&m_lock, 1);
    return (DWORD)m_mapNodes.size();
}

/* ---------------------------------------------------------------- the authentication store */

CSearchMapAuth::CSearchMapAuth(int iMemPoolIndex) : CSearchMapBase(iMemPoolIndex) {}

CSearchMapAuth::~CSearchMapAuth() = default;

// Copies the record in pValue and ignores the key arguments, since the key becomes the record's
// own device ID. The key given to Insert must therefore equal that ID; otherwise the node sits
// under one hash while comparisons use another text, and lookups miss it.
SEARCH_NODE* CSearchMapAuth::NewNode(DWORD dwKey, const char*, DWORD, const void* pValue, DWORD dwValueLen)
{
    if (pValue == nullptr || dwValueLen != SEARCH_AUTH_NODE_SIZE) {
        return nullptr;
    }
    SEARCH_NODE_AUTH* pNode = (SEARCH_NODE_AUTH*)malloc(sizeof(SEARCH_NODE_AUTH));
    if (pNode == nullptr) {
        return nullptr;
    }
    // malloc leaves the memory unset, so this gives zeros to whatever SetNodeValue does not copy.
    InitAuthNode(pNode);
    pNode->struNode.dwKey = dwKey;
    pNode->struNode.pNext = nullptr;
    if (!SetNodeValue(&pNode->struNode, pValue, dwValueLen, ENUM_SEARCH_AUTH_ALL)) {
        free(pNode);
        return nullptr;
    }
    // The base class sees only the embedded node. The casts back to SEARCH_NODE_AUTH and the
    // free() in FreeNode need struNode to be the first member.
    return &pNode->struNode;
}

namespace {

// Location and size of one field in the record, so that reading and writing share a single table
// of parts.
struct AuthPart {
    size_t uOffset;
    DWORD dwSize;
};

/* The field a part kind names, or false for a kind without one. */
bool PartOfKind(int iKind, AuthPart* pPart)
{
    switch (iKind) {
    case ENUM_SEARCH_AUTH_PROTOCOL_VERSION:
        *pPart = {offsetof(SEARCH_NODE_AUTH, byProtocolVersion), 1};
        return true;
    case ENUM_SEARCH_AUTH_SHARE_KEY:
        *pPart = {offsetof(SEARCH_NODE_AUTH, byShareKey), 32};
        return true;
    case ENUM_SEARCH_AUTH_MASTER_KEY:
        *pPart = {offsetof(SEARCH_NODE_AUTH, byMasterKey), 16};
        return true;
    case ENUM_SEARCH_AUTH_SESSION_KEY:
        *pPart = {offsetof(SEARCH_NODE_AUTH, bySessionKey), 64};
        return true;
    case ENUM_SEARCH_AUTH_DEV_DATA:
        *pPart = {offsetof(SEARCH_NODE_AUTH, byDevData), 512};
        return true;
    // The whole record and the session block also end up here, which is why callers handle those
    // kinds first.
    default:
        return false;
    }
}

/* The session key and both IVs lie next to each other. */
const size_t SESSION_OFFSET = offsetof(SEARCH_NODE_AUTH, bySessionKey);
// 96 bytes, copied as one block.
const size_t SESSION_SIZE = 64 + 16 + 16;
// Stops the build if a layout change moves the end of the second IV, since the block copy would
// then take the wrong bytes.
static_assert(offsetof(SEARCH_NODE_AUTH, bySessionIV2) + 16 == SESSION_OFFSET + SESSION_SIZE, "session block");

} // namespace

// Writes the whole record, the session block or one field. The whole-record kind also sets the
// key, so an update of that kind must carry the device ID the node was found by, or the node ends
// up in the wrong chain. The other kinds leave the ID alone.
BOOL CSearchMapAuth::SetNodeValue(SEARCH_NODE* pNode, const void* pValue, DWORD dwLen, int iKind)
{
    if (pNode == nullptr || pValue == nullptr) {
        return FALSE;
    }
    SEARCH_NODE_AUTH* pAuth = (SEARCH_NODE_AUTH*)pNode;
    const SEARCH_NODE_AUTH* pSrc = (const SEARCH_NODE_AUTH*)pValue;
    if (iKind == ENUM_SEARCH_AUTH_ALL) {
        // The ID length is checked before it is used as a copy size and as the index of the
        // terminator.
        if (dwLen != SEARCH_AUTH_NODE_SIZE || pSrc->dwDeviceIDLen > SEARCH_AUTH_MAX_DEVICE_ID_LEN) {
            return FALSE;
        }
        memcpy(pAuth->szDeviceID, pSrc->szDeviceID, pSrc->dwDeviceIDLen);
        pAuth->szDeviceID[pSrc->dwDeviceIDLen] = '\0';
        pAuth->dwDeviceIDLen = pSrc->dwDeviceIDLen;
        // The key points into the node itself, so the record outlives the caller's buffer.
        pAuth->struNode.pKey = pAuth->szDeviceID;
        pAuth->struNode.dwKeyLen = pSrc->dwDeviceIDLen;
        const size_t uFrom = offsetof(SEARCH_NODE_AUTH, byProtocolVersion);
        // Copies the fields from byProtocolVersion up to byRes in one go. struNode is left out on
        // purpose: taking the caller's copy would overwrite pNext and cut the chain.
        memcpy((BYTE*)pAuth + uFrom, (const BYTE*)pSrc + uFrom, offsetof(SEARCH_NODE_AUTH, byRes) - uFrom);
        // Pointing the value at the node marks it as a record that FreeNode must wipe.
        pAuth->struNode.pValue = pAuth;
        pAuth->struNode.dwValueLen = SEARCH_AUTH_NODE_SIZE;
        return TRUE;
    }
    if (iKind == ENUM_SEARCH_AUTH_SESSION) {
        // The caller passes a full record although only the session block is taken, because the
        // source is read at the record's own offsets.
        if (dwLen != SEARCH_AUTH_NODE_SIZE) {
            return FALSE;
        }
        memcpy((BYTE*)pAuth + SESSION_OFFSET, (const BYTE*)pSrc + SESSION_OFFSET, SESSION_SIZE);
        return TRUE;
    }
    AuthPart part;
    // The size must fit exactly, for example 32 for the share key or 64 for the session key. part
    // is read only after PartOfKind has filled it.
    if (!PartOfKind(iKind, &part) || dwLen != part.dwSize) {
        return FALSE;
    }
    memcpy((BYTE*)pAuth + part.uOffset, pValue, part.dwSize);
    return TRUE;
}

// Unlike the base version it never truncates: a size that differs from the part's size fails.
BOOL CSearchMapAuth::GetNodeValue(void* pOut, DWORD dwOutSize, SEARCH_NODE* pNode, int iKind)
{
    if (pOut == nullptr || pNode == nullptr) {
        return FALSE;
    }
    const SEARCH_NODE_AUTH* pAuth = (const SEARCH_NODE_AUTH*)pNode;
    if (iKind == ENUM_SEARCH_AUTH_ALL || iKind == ENUM_SEARCH_AUTH_SESSION) {
        if (dwOutSize != SEARCH_AUTH_NODE_SIZE) {
            return FALSE;
        }
        if (iKind == ENUM_SEARCH_AUTH_ALL) {
            // The copy includes struNode, whose pointers still refer to the stored node and its
            // chain. They are valid only while that node exists, so callers should use the data
            // fields.
            memcpy(pOut, pAuth, SEARCH_AUTH_NODE_SIZE);
        } else {
            // Fills only the session block at its usual offset; the rest of the caller's record
            // keeps its contents.
            memcpy((BYTE*)pOut + SESSION_OFFSET, (const BYTE*)pAuth + SESSION_OFFSET, SESSION_SIZE);
        }
        return TRUE;
    }
    AuthPart part;
    if (!PartOfKind(iKind, &part) || dwOutSize != part.dwSize) {
        return FALSE;
    }
    memcpy(pOut, (const BYTE*)pAuth + part.uOffset, part.dwSize);
    return TRUE;
}

} // namespace NETTirel
