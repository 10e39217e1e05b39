/* The port multiplex list: per local port, the peers that use it, so that client links can share local
 * ports as long as no two of them go to the same peer. */
#ifndef PORT_LIST_DEF_H
#define PORT_LIST_DEF_H

#include "RWLock.h"
#include "VDL.h"

#include <atomic>

namespace Marlo {

/* Peer addresses are 28-byte socket addresses (sockaddr_in zero-padded, or sockaddr_in6), compared byte for byte. */
#define PORT_LIST_PEER_ADDR_LEN 28
#define PORT_LIST_MAX_ENTRY 10000
#define PORT_LIST_MAX_NODE 400
#define PORT_LIST_MAX_USER 256
/* A peer takes its released entry again only after this long (ms): the old connection may linger. */
#define PORT_LIST_REUSE_DELAY_MS 10000

typedef struct PORT_LIST_ENTRY {
    BYTE byPeerAddr[PORT_LIST_PEER_ADDR_LEN];
    DWORD dwReleaseTick;
    DWORD bReleased;
} PORT_LIST_ENTRY;

typedef struct PORT_LIST_NODE {
    WORD wPort; /* in the head: the number of port nodes */
    PORT_LIST_ENTRY struEntry[PORT_LIST_MAX_ENTRY];
    std::atomic<DWORD> nNum;        /* peers using the port */
    std::atomic<DWORD> dwEntryUsed; /* entries ever filled; released ones are only marked */
    VDL_Mutex csLock;               /* made and destroyed with the node's block */
    PORT_LIST_NODE* pNext;
} PORT_LIST_NODE;

class CPortMultiplexList {
public:
    CPortMultiplexList();
    ~CPortMultiplexList();
    CPortMultiplexList(const CPortMultiplexList&) = delete;
    CPortMultiplexList& operator=(const CPortMultiplexList&) = delete;

    /* 1, or 0 with last error 41. */
    BOOL CreateLock();
    BOOL DestroyLock();
    BOOL CreatList();
    BOOL DeleteList();
    /* A new node for wPort with pPeerAddr as its first user; 0 with last error 187 at 400 nodes. */
    BOOL InsertNode(WORD wPort, const void* pPeerAddr);
    /* A port whose node takes this peer; with bSkipOdd nodes of odd ports are passed over. */
    BOOL GetMultiplexPort(const void* pPeerAddr, WORD* pwPort, BOOL bSkipOdd);
    /* Releases the peer from the port's node; a node left without users is freed (*pbFreed). */
    BOOL DeleteNode(const void* pPeerAddr, WORD wPort, BOOL* pbFreed);
    DWORD GetNodeCount();
    void PrintList();

    /* The reuse delay of released entries (tests shorten it). */
    void SetReuseDelay(DWORD dwMs) { m_dwReuseDelayMs.store(dwMs); }
    DWORD GetReuseDelay() const { return m_dwReuseDelayMs.load(); }

private:
    /* A zeroed node with its mutex; null when the block cannot be had. */
    static PORT_LIST_NODE* NewNode();
    static void FreeNode(PORT_LIST_NODE* pNode);
    BOOL UseNode(PORT_LIST_NODE* pNode, const void* pPeerAddr);

    PORT_LIST_NODE* m_pHead;
    CRWLock* m_pLock;
    std::atomic<DWORD> m_dwReuseDelayMs;
};

} // namespace Marlo

#endif
