/*
 * Lets several peers share one local port, while keeping a peer off a port it is using or has only
 * just released. CreateLock must come first and CreatList second; without them the operations
 * fail. The head node stands for no port: its wPort holds the number of real nodes behind it.
 * Changes to the chain take the list lock in mode 0, while searches take it in mode 1 and then
 * lock one node at a time. InsertNode adds a port with its first peer, GetMultiplexPort finds room
 * for further peers, and DeleteNode releases them and drops a port with no users left.
 */
#include "PortListDef.h"

#include "ComInterfaceCoreBase.h"
#include "RWLockGuard.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <new>

namespace Marlo {

namespace {

// Cut to 32 bits, so it wraps; compare ticks only by unsigned difference.
DWORD NowTick()
{
    return (DWORD)VDL_GetTimeTick();
}

// Compares raw bytes, so a difference in any part, unused bytes included, makes another peer. The
// caller must supply PORT_LIST_PEER_ADDR_LEN readable bytes.
BOOL SameAddr(const PORT_LIST_ENTRY& stEntry, const void* pPeerAddr)
{
    return memcmp(stEntry.byPeerAddr, pPeerAddr, PORT_LIST_PEER_ADDR_LEN) == 0;
}

void FillEntry(PORT_LIST_ENTRY& stEntry, const void* pPeerAddr)
{
    memcpy(stEntry.byPeerAddr, pPeerAddr, PORT_LIST_PEER_ADDR_LEN);
    stEntry.dwReleaseTick = NowTick();
    stEntry.bReleased = FALSE;
}

} // namespace

CPortMultiplexList::CPortMultiplexList()
    : m_pHead(nullptr), m_pLock(nullptr), m_dwReuseDelayMs(PORT_LIST_REUSE_DELAY_MS)
{}

CPortMultiplexList::~CPortMultiplexList()
{
    // DeleteList needs the lock, so the nodes have to go before the lock does.
    if (m_pLock != nullptr) {
        DeleteList();
    }
    DestroyLock();
}

PORT_LIST_NODE* CPortMultiplexList::NewNode()
{
    void* pBlock = CoreBase_NewArray(sizeof(PORT_LIST_NODE));
    if (pBlock == nullptr) {
        return nullptr;
    }
    // Must precede the constructors below, as zeroing afterwards would wipe the live mutex. It
    // also leaves pNext null and the port 0.
    memset(pBlock, 0, sizeof(PORT_LIST_NODE));
    PORT_LIST_NODE* pNode = static_cast<PORT_LIST_NODE*>(pBlock);
    new (&pNode->nNum) std::atomic<DWORD>(0);
    new (&pNode->dwEntryUsed) std::atomic<DWORD>(0);
    new (&pNode->csLock) VDL_Mutex();
    return pNode;
}

void CPortMultiplexList::FreeNode(PORT_LIST_NODE* pNode)
{
    // The block came from CoreBase_NewArray, so nothing runs the mutex destructor unless it is
    // called here. The mutex must not be held at this point.
    pNode->csLock.~VDL_Mutex();
    CoreBase_DelArray(pNode);
}

BOOL CPortMultiplexList::CreateLock()
{
    if (m_pLock != nullptr) {
        return TRUE;
    }
    CRWLock* pLock = new (std::nothrow) CRWLock();
    // m_pLock is set only after this check, so a lock that failed to set itself up is never used.
    // Deleting a null pointer does nothing.
    if (pLock == nullptr || !pLock->CheckResource()) {
        delete pLock;
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    m_pLock = pLock;
    return TRUE;
}

BOOL CPortMultiplexList::DestroyLock()
{
    delete m_pLock;
    m_pLock = nullptr;
    return TRUE;
}

BOOL CPortMultiplexList::CreatList()
{
    if (m_pLock == nullptr) {
        return FALSE;
    }
    CRWLockGuard guard(m_pLock, 0);
    if (m_pHead != nullptr) {
        return TRUE; /* already made: keep its nodes */
    }
    PORT_LIST_NODE* pHead = NewNode();
    if (pHead == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortMultiplexList::CreatList, CoreBase_NewArray Failed");
        CoreBase_SetLastError(NET_LUM_PORT_LIST_ERROR);
        return FALSE;
    }
    m_pHead = pHead;
    return TRUE;
}

// The head is freed with the rest, so CreatList must run again before the next insert.
BOOL CPortMultiplexList::DeleteList()
{
    if (m_pLock == nullptr) {
        return FALSE;
    }
    CRWLockGuard guard(m_pLock, 0);
    PORT_LIST_NODE* pNode = m_pHead;
    while (pNode != nullptr) {
        PORT_LIST_NODE* pNext = pNode->pNext;
        FreeNode(pNode);
        pNode = pNext;
    }
    m_pHead = nullptr;
    return TRUE;
}

BOOL CPortMultiplexList::InsertNode(WORD wPort, const void* pPeerAddr)
{
    if (m_pLock == nullptr || pPeerAddr == nullptr) {
        return FALSE;
    }
    CRWLockGuard guard(m_pLock, 0);
    if (m_pHead == nullptr) {
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    // Read from the head, this is the current number of nodes and not a port.
    if (m_pHead->wPort >= PORT_LIST_MAX_NODE) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortMultiplexList::InsertNode, Invalid wPort[%d]", m_pHead->wPort);
        CoreBase_SetLastError(NET_LUM_PORT_LIST_FULL_ERROR);
        return FALSE;
    }
    PORT_LIST_NODE* pNew = NewNode();
    if (pNew == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortMultiplexList::InsertNode, New pNewNode Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // The node is filled in completely before it joins the chain, with its creator as first user.
    pNew->wPort = wPort;
    FillEntry(pNew->struEntry[0], pPeerAddr);
    pNew->dwEntryUsed.store(1);
    pNew->nNum.store(1);
    // Appending keeps the search in insertion order, so the earliest ports fill up first.
    PORT_LIST_NODE* pLast = m_pHead;
    while (pLast->pNext != nullptr) {
        pLast = pLast->pNext;
    }
    pLast->pNext = pNew;
    m_pHead->wPort++;
    return TRUE;
}

/* Under the node's mutex. */
BOOL CPortMultiplexList::UseNode(PORT_LIST_NODE* pNode, const void* pPeerAddr)
{
    // nNum counts peers on the port now, dwEntryUsed the slots taken so far. A released peer keeps
    // its slot as a record of when it left, so the slots can run out while nNum is still low.
    DWORD dwUsed = pNode->dwEntryUsed.load();
    if (pNode->nNum.load() >= PORT_LIST_MAX_USER || dwUsed >= PORT_LIST_MAX_ENTRY) {
        return FALSE;
    }
    // With no users left, the old slots are forgotten and counting restarts at slot 0.
    if (pNode->nNum.load() == 0) {
        FillEntry(pNode->struEntry[0], pPeerAddr);
        pNode->dwEntryUsed.store(1);
        pNode->nNum.fetch_add(1);
        return TRUE;
    }
    for (DWORD i = 0; i < dwUsed; ++i) {
        PORT_LIST_ENTRY& stEntry = pNode->struEntry[i];
        if (!SameAddr(stEntry, pPeerAddr)) {
            continue;
        }
        if (!stEntry.bReleased) {
            return FALSE; /* this peer is on the port already */
        }
        DWORD dwNow = NowTick();
        // Unsigned subtraction survives a tick wrap: released at 0xFFFFFFF0 and now 0x10 gives 32.
        // A wait of exactly the delay is still refused.
        if ((DWORD)(dwNow - stEntry.dwReleaseTick) <= m_dwReuseDelayMs.load()) {
            return FALSE;
        }
        stEntry.bReleased = FALSE;
        stEntry.dwReleaseTick = dwNow;
        pNode->nNum.fetch_add(1);
        return TRUE;
    }
    // A peer with no slot takes the next one; the limit test at the top guarantees that it exists.
    FillEntry(pNode->struEntry[dwUsed], pPeerAddr);
    pNode->dwEntryUsed.fetch_add(1);
    pNode->nNum.fetch_add(1);
    return TRUE;
}

// Takes the first node that UseNode accepts and writes its port to pwPort. bSkipOdd limits the
// search to even ports.
BOOL CPortMultiplexList::GetMultiplexPort(const void* pPeerAddr, WORD* pwPort, BOOL bSkipOdd)
{
    if (m_pLock == nullptr || pPeerAddr == nullptr || pwPort == nullptr) {
        return FALSE;
    }
    CRWLockGuard guard(m_pLock, 1);
    if (m_pHead == nullptr) {
        return FALSE;
    }
    for (;;) {
        BOOL bExamined = FALSE;
        BOOL bAny = FALSE;
        for (PORT_LIST_NODE* pNode = m_pHead->pNext; pNode != nullptr; pNode = pNode->pNext) {
            bAny = TRUE;
            if (bSkipOdd && (pNode->wPort & 1) != 0) {
                // A skipped odd port counts as examined; otherwise a list of odd ports alone would
                // keep the outer loop running forever.
                bExamined = TRUE;
                continue;
            }
            if (pNode->csLock.TryLock() != 0) {
                continue; /* another search holds it: never wait on each other */
            }
            bExamined = TRUE;
            BOOL bTaken = UseNode(pNode, pPeerAddr);
            pNode->csLock.Unlock();
            if (bTaken) {
                *pwPort = pNode->wPort;
                return TRUE;
            }
        }
        // Another round is worthwhile only if every node was held by someone else. Once one has
        // been examined, the search ends without a port.
        if (!bAny || bExamined) {
            return FALSE;
        }
        VDL_Sleep(0);
    }
}

// The return value says whether this peer was released; pbFreed says whether the port itself has
// left the list. With two peers, the first release leaves the node in place and the second removes
// it.
BOOL CPortMultiplexList::DeleteNode(const void* pPeerAddr, WORD wPort, BOOL* pbFreed)
{
    if (pbFreed != nullptr) {
        *pbFreed = FALSE;
    }
    if (m_pLock == nullptr || pPeerAddr == nullptr) {
        return FALSE;
    }
    CRWLockGuard guard(m_pLock, 0);
    if (m_pHead == nullptr) {
        return FALSE;
    }
    PORT_LIST_NODE* pPrev = m_pHead;
    PORT_LIST_NODE* pNode = m_pHead->pNext;
    while (pNode != nullptr && pNode->wPort != wPort) {
        pPrev = pNode;
        pNode = pNode->pNext;
    }
    if (pNode == nullptr) {
        return FALSE;
    }
    BOOL bRet = FALSE;
    {
        // The inner scope ends this guard before FreeNode can destroy the mutex it would still
        // have to unlock.
        VDL_Guard nodeGuard(&pNode->csLock);
        for (DWORD i = 0, n = pNode->dwEntryUsed.load(); i < n; ++i) {
            PORT_LIST_ENTRY& stEntry = pNode->struEntry[i];
            /* only a peer still on the port: a second release must not count down another user */
            if (!stEntry.bReleased && SameAddr(stEntry, pPeerAddr)) {
                stEntry.dwReleaseTick = NowTick();
                stEntry.bReleased = TRUE;
                pNode->nNum.fetch_sub(1);
                bRet = TRUE;
                break;
            }
        }
    }
    // Freeing the node also drops its release records, so the reuse delay no longer applies to its
    // former peers.
    if (pNode->nNum.load() == 0) {
        pPrev->pNext = pNode->pNext;
        FreeNode(pNode);
        m_pHead->wPort--;
        if (pbFreed != nullptr) {
            *pbFreed = TRUE;
        }
    }
    return bRet;
}

DWORD CPortMultiplexList::GetNodeCount()
{
    if (m_pLock == nullptr) {
        return 0;
    }
    CRWLockGuard guard(m_pLock, 1);
    // The head's wPort is the node count, so no walk is needed.
    return m_pHead == nullptr ? 0 : m_pHead->wPort;
}

void CPortMultiplexList::PrintList()
{
    if (m_pLock == nullptr) {
        return;
    }
    CRWLockGuard guard(m_pLock, 1);
    if (m_pHead == nullptr) {
        return;
    }
    for (PORT_LIST_NODE* pNode = m_pHead->pNext; pNode != nullptr; pNode = pNode->pNext) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortMultiplexList::PrintList, wPort[%d], nNum[%d]", pNode->wPort,
                          (int)pNode->nNum.load());
        VDL_Guard nodeGuard(&pNode->csLock);
        for (DWORD i = 0, n = pNode->dwEntryUsed.load(); i < n; ++i) {
            const PORT_LIST_ENTRY& stEntry = pNode->struEntry[i];
            if (stEntry.bReleased) {
                continue;
            }
            sockaddr_in6 stAddr;
            memcpy(&stAddr, stEntry.byPeerAddr, sizeof(stAddr));
            DWORD dwIP;
            if (stAddr.sin6_family == AF_INET6) {
                // For IPv6 only the last four bytes are logged, which is the IPv4 address when the
                // peer is IPv4-mapped.
                memcpy(&dwIP, &stAddr.sin6_addr.s6_addr[12], sizeof(dwIP));
            } else {
                // In an IPv4 socket address the address starts at byte 4. The port has the same
                // offset in both families, so sin6_port serves for either.
                memcpy(&dwIP, &stEntry.byPeerAddr[4], sizeof(dwIP));
            }
            CoreBase_WriteLogWithPos(ENUM_LOG_LEVEL_ERR, __FILE__, __LINE__, "list ip:%d,port:%d", (int)ntohl(dwIP),
                                     (int)ntohs(stAddr.sin6_port));
        }
    }
}

} // namespace Marlo
