/* The stream-mode receiver: early packets wait in a fixed set of nodes allocated once per client, in
 * sequence order; the in-order run goes to the link's callback and ACKs list what is still missing. */
#include "ZVUdpStream.h"

#include "ComInterfaceCoreBase.h"
#include "ZVUdpStreamWire.h"
#include "ZVUdpWire.h"

#include <cstring>

namespace Marlo {

namespace {
// Tag of the per-packet trace lines written by Deliver, GenerateSeqTableByNode and SendAck;
// failures go through CoreBase_WriteLog instead.
const int LOG_TAG_STREAM = 6;
}

CZVUDPStream::CZVUDPStream()
{
    memset(&m_stPeer, 0, sizeof(m_stPeer));
}

CZVUDPStream::~CZVUDPStream()
{
    FreeNodes();
}

// Copes with a half-made state, since SetRemoteWndSize calls it when just one of the two arrays
// was allocated. It takes no lock and leaves the list pointers alone, so nothing may walk the list
// afterwards.
void CZVUDPStream::FreeNodes()
{
    if (m_pNodes != nullptr) {
        CoreBase_DelArray(m_pNodes);
        m_pNodes = nullptr;
    }
    if (m_ppFree != nullptr) {
        CoreBase_DelArray(m_ppFree);
        m_ppFree = nullptr;
    }
    m_bNodesReady = FALSE;
}

void CZVUDPStream::SetDataCallback(ZVUDP_STREAM_DATA_CB fn, void* pUser)
{
    m_fnRecvCB = fn;
    m_pUser = pUser;
}

BOOL CZVUDPStream::SetRemoteIP(const ZVUDP_SOCKADDR* pRemoteAddr)
{
    if (pRemoteAddr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CZVUDPStream::SetRemoteIP, NULL == pRemoteAddr",
                          (unsigned)(uintptr_t)this);
        return FALSE;
    }
    // A colon occurs in IPv6 literals but not in dotted IPv4 ones. The numbers are the address
    // families as Windows counts them: 23 is AF_INET6, 2 is AF_INET.
    int iAf = strchr(pRemoteAddr->szAddr, ':') != nullptr ? 23 : 2;
    return VDL_MakeAddrByString(iAf, pRemoteAddr->szAddr, pRemoteAddr->wPort, &m_stPeer) == 0 ? TRUE : FALSE;
}

// The first successful call fixes the number of nodes. A later call changes nothing and still
// answers TRUE, while a failed allocation leaves the stream unready so that the call can be
// repeated.
BOOL CZVUDPStream::SetRemoteWndSize(DWORD dwWnd)
{
    VDL_Guard guard(&m_csRUDPBuf);
    if (!guard.IsLocked() || m_bNodesReady) {
        return m_bNodesReady;
    }
    /* the window comes from the client's SYN: it must not size an unbounded allocation */
    if (dwWnd > ZVUDP_STREAM_MAX_WINDOW) {
        dwWnd = ZVUDP_STREAM_MAX_WINDOW;
    }
    // Spare nodes on top of the window: 299 gives 349 nodes, 300 gives 400, and a window of 0
    // still gives 50.
    m_dwNodeCount = dwWnd < 300 ? dwWnd + 50 : dwWnd + 100;
    m_pNodes = static_cast<Node*>(CoreBase_NewArray(m_dwNodeCount * (DWORD)sizeof(Node)));
    m_ppFree = static_cast<Node**>(CoreBase_NewArray(m_dwNodeCount * (DWORD)sizeof(Node*)));
    if (m_pNodes == nullptr || m_ppFree == nullptr) {
        FreeNodes();
        return FALSE;
    }
    memset(m_pNodes, 0, m_dwNodeCount * sizeof(Node));
    m_dwFreeCount = 0;
    // Every node starts out free. The count has to be zero before this loop, because Insert takes
    // nodes from the end of m_ppFree by counting it down.
    for (DWORD i = m_dwNodeCount; i > 0; --i) {
        PutFree(&m_pNodes[i - 1]);
    }
    m_bNodesReady = TRUE;
    return TRUE;
}

// Sets the flag and nothing more: later packets are turned away on entry and SendAck stays silent.
// The nodes live on until the destructor.
void CZVUDPStream::Stop()
{
    m_bStopped = 1;
}

// Sorts a DATA packet by its distance from m_dwNeedSeq: early ones are stored, old ones are only
// acknowledged, and the awaited one is delivered along with the held run behind it.
void CZVUDPStream::PushDateToGetStreamCB(const BYTE* pPacket, int iSourceKind, int iLen, BOOL bIgnore)
{
    if (bIgnore || m_bStopped || iSourceKind == 1 || pPacket == nullptr) {
        return;
    }
    // Both fields are updated before parsing, so a malformed or non-DATA datagram counts here too.
    ++m_dwPacketCount;
    m_bFirstData = TRUE;
    ZVUDP_STREAM_PACKET stPkt;
    if (ZVUdpStream_Parse(pPacket, iLen, &stPkt) != ZVUDP_STREAM_PARSE_OK || stPkt.byType != ZVUDP_STREAM_DATA) {
        return;
    }
    // Held to the end of the method, so the data callback runs under this lock. SendAck leads to
    // GenerateSeqTableByNode, which takes the same lock again on this thread, so it has to be
    // re-enterable.
    VDL_Guard guard(&m_csRUDPBuf);
    if (!guard.IsLocked() || !m_bNodesReady) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CZVUDPStream::PushDateToGetStreamCB, Lock m_csRUDPBuf Failed, syserror[%d]",
                          (unsigned)(uintptr_t)this, VDL_GetSystemLastError());
        return;
    }
    DWORD dwSeq = stPkt.dwSequence;
    DWORD dwNeedAtEntry = m_dwNeedSeq;
    if (ZVUdp_SeqDiff(dwSeq, m_dwRecvMaxSeq) > 0) {
        m_dwRecvMaxSeq = dwSeq;
    }
    int32_t iDiff = ZVUdp_SeqDiff(dwSeq, m_dwNeedSeq);
    if (iDiff > 0) {
        // An early packet means a gap, so the two credits make SendAck report it at once instead
        // of waiting for another packet.
        Insert(stPkt.pPayload, (DWORD)stPkt.iPayloadLen, ZVUDP_STREAM_DATA, dwSeq);
        DeliverRun();
        SendAck(2);
    } else if (iDiff < 0) {
        // Already delivered. The sender may have missed the earlier ACK, so it gets a new one and
        // the payload is ignored.
        SendAck(2);
    } else {
        // The awaited packet goes to the callback straight from the datagram without using a node.
        // Its sequence must be counted before DeliverRun, which compares the head of the list with
        // m_dwNeedSeq.
        Deliver(stPkt.pPayload, (DWORD)stPkt.iPayloadLen, ZVUDP_STREAM_DATA, dwSeq);
        ++m_dwNeedSeq;
        DeliverRun();
    }
    // In-order progress earns one credit, so a clean stream is acknowledged on every second
    // packet. While the last ACK listed extra gaps, each advance is acknowledged immediately.
    if (m_dwNeedSeq != dwNeedAtEntry) {
        SendAck(m_bAckAtOnce ? 2 : 1);
    }
}

// Keeps the list sorted by sequence without duplicates. The payload is copied because pData points
// into the caller's datagram.
void CZVUDPStream::Insert(const BYTE* pData, DWORD dwLen, DWORD dwType, DWORD dwSeq)
{
    // A payload must be shorter than the node's limit. One that is not stays missing, as
    // m_dwNeedSeq does not move; the limit does not apply to the awaited packet, which bypasses
    // the nodes.
    if (dwLen >= ZVUDP_STREAM_NODE_PAYLOAD) {
        return;
    }
    Node* pBefore = nullptr; /* the first held node past dwSeq */
    for (Node* p = m_pHead; p != nullptr; p = p->pNext) {
        int32_t iDiff = ZVUdp_SeqDiff(p->dwSeq, dwSeq);
        if (iDiff == 0) {
            return;
        }
        if (iDiff > 0) {
            pBefore = p;
            break;
        }
    }
    // With no free node, the packet farthest from delivery gives way. If 5, 7 and 9 fill the list,
    // an arriving 6 pushes out 9, whereas an arriving 12 is itself refused.
    if (m_dwFreeCount == 0) {
        if (m_pTail == nullptr || ZVUdp_SeqDiff(m_pTail->dwSeq, dwSeq) < 0) {
            return;
        }
        Node* pOld = m_pTail;
        // The node to insert before is the one being evicted, so the new node becomes the tail.
        // Keeping the pointer would link it to a freed node.
        if (pBefore == pOld) {
            pBefore = nullptr;
        }
        m_pTail = pOld->pPrev;
        if (m_pTail != nullptr) {
            m_pTail->pNext = nullptr;
        } else {
            m_pHead = nullptr;
        }
        PutFree(pOld);
    }
    Node* pNode = m_ppFree[--m_dwFreeCount];
    pNode->dwSeq = dwSeq;
    pNode->dwType = dwType;
    pNode->dwLen = dwLen;
    memcpy(pNode->abyData, pData, dwLen);
    pNode->pNext = pBefore;
    // Without a later node the new one is appended behind the tail, which must be read after the
    // eviction above has moved it.
    pNode->pPrev = pBefore != nullptr ? pBefore->pPrev : m_pTail;
    if (pNode->pPrev != nullptr) {
        pNode->pPrev->pNext = pNode;
    } else {
        m_pHead = pNode;
    }
    if (pBefore != nullptr) {
        pBefore->pPrev = pNode;
    } else {
        m_pTail = pNode;
    }
}

// Hands out held packets while the head is exactly the awaited one. With 6, 7 and 9 held and 6
// awaited, it delivers 6 and 7, leaves m_dwNeedSeq at 8 and keeps 9.
void CZVUDPStream::DeliverRun()
{
    while (m_pHead != nullptr && m_pHead->dwSeq == m_dwNeedSeq) {
        Node* p = m_pHead;
        m_pHead = p->pNext;
        if (m_pHead != nullptr) {
            m_pHead->pPrev = nullptr;
        } else {
            m_pTail = nullptr;
        }
        Deliver(p->abyData, p->dwLen, p->dwType, p->dwSeq);
        m_dwNeedSeq = p->dwSeq + 1;
        // Returned only after the callback is done, because the payload it was given lies inside
        // the node.
        PutFree(p);
    }
}

void CZVUDPStream::Deliver(const BYTE* pData, DWORD dwLen, DWORD dwType, DWORD dwSeq)
{
    // A cross-check on delivery order: a mismatch is logged and the counter realigned, but the
    // packet is still delivered.
    if (dwSeq != m_dwCheckSeq) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[0x%X]CZVUDPStream::CallbackVideoData, m_dwCheckSeq[%d] != dwSeq[%d], dwDataLen[%d], "
                          "dwType[%d], m_dwSortBufSize[%d]",
                          (unsigned)(uintptr_t)this, m_dwCheckSeq, dwSeq, dwLen, dwType, m_dwNodeCount);
        m_dwCheckSeq = dwSeq;
    }
    ++m_dwCheckSeq;
    if (dwType != ZVUDP_STREAM_DATA || m_fnRecvCB == nullptr) {
        return;
    }
    CoreBase_WriteTagLog(LOG_TAG_STREAM,
                         "[0x%X]CZVUDPStream::CallbackVideoData, m_fnRecvCB, dwSeq[%d], dwDataLen[%d], dwType[%d], "
                         "m_dwSortBufSize[%d]",
                         (unsigned)(uintptr_t)this, dwSeq, dwLen, dwType, m_dwNodeCount);
    // The third argument stays 0 until the callback has once returned nonzero, and is 1 from then
    // on. The answer does not hold up the stream: the sequence advances either way.
    if (m_fnRecvCB(pData, dwLen, m_bFirstDelivered ? 1 : 0, m_pUser) != 0) {
        m_bFirstDelivered = TRUE;
    }
}

// Fills pTable, which needs room for ZVUDP_STREAM_ACK_MAX entries, with the highest sequence seen,
// the awaited one, then the other gaps below the last held node. With 5 awaited and 7, 8 and 10
// held, the table is 10, 5, 6, 9.
int CZVUDPStream::GenerateSeqTableByNode(DWORD* pTable)
{
    VDL_Guard guard(&m_csRUDPBuf);
    int iCount = 2;
    pTable[0] = m_dwRecvMaxSeq;
    pTable[1] = m_dwNeedSeq;
    DWORD dwCand = m_dwNeedSeq + 1;
    for (Node* p = m_pHead; p != nullptr;) {
        // Step to the next node when the candidate is held, when the table is full, or when the
        // candidate has already passed the node. The last two let the loop run out without writing
        // more.
        if (p->dwSeq == dwCand || iCount >= ZVUDP_STREAM_ACK_MAX || ZVUdp_SeqDiff(p->dwSeq, dwCand) < 0) {
            p = p->pNext;
        } else {
            pTable[iCount++] = dwCand;
        }
        ++dwCand;
    }
    CoreBase_WriteTagLog(LOG_TAG_STREAM,
                         "[0x%X]CZVUDPStream::GenerateSeqTableByNode, m_dwRecvMaxSeq[%d], dwNeedSeq[%d]",
                         (unsigned)(uintptr_t)this, m_dwRecvMaxSeq, m_dwNeedSeq);
    return iCount;
}

// Sends once two credits have gathered: one call with 2, or two calls with 1.
void CZVUDPStream::SendAck(DWORD dwCredits)
{
    m_dwAckCredit += dwCredits;
    if (m_dwAckCredit < 2 || m_bStopped) {
        return;
    }
    // Cleared before sending, so a failed send is not retried; the next ACK waits for new credits.
    m_dwAckCredit = 0;
    DWORD adwTable[ZVUDP_STREAM_ACK_MAX];
    int iCount = GenerateSeqTableByNode(adwTable);
    // The first two entries are always present, so a count above 2 means gaps beyond the awaited
    // packet.
    m_bAckAtOnce = iCount > 2 ? TRUE : FALSE;
    BYTE abyAck[ZVUDP_STREAM_ACK_HEAD + 4 * ZVUDP_STREAM_ACK_MAX];
    int iLen = ZVUdpStream_BuildAck(abyAck, m_wRemoteLink, m_dwRecognizeCode, adwTable, iCount);
    if (VDL_SendTo(m_stSock, abyAck, iLen, &m_stPeer) != iLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CZVUDPStream::SendAck, VDL_SendTo Failed, m_stSock[%d], dwTotalLen[%d], dwAckNum[%d], "
                          "syserror[%d]",
                          (unsigned)(uintptr_t)this, m_stSock, iLen, iCount, VDL_GetSystemLastError());
        return;
    }
    CoreBase_WriteTagLog(LOG_TAG_STREAM,
                         "[0x%X]CZVUDPStream::SendAck, VDL_SendTo SUCC, m_stSock[%d], dwTotalLen[%d], dwAckNum[%d]",
                         (unsigned)(uintptr_t)this, m_stSock, iLen, iCount);
}

} // namespace Marlo
