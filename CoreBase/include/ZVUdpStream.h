/* The receiving half of the stream mode: in-order delivery of one client's DATA packets and its ACKs. */
#ifndef ZVUDP_STREAM_H
#define ZVUDP_STREAM_H

#include "ComInterfaceZVUdp.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>

namespace Marlo {

/* (payload, length, dwStatus 0 until a call answered non-zero then 1, user) -> non-zero when taken. */
typedef int (*ZVUDP_STREAM_DATA_CB)(const BYTE* pData, DWORD dwLen, DWORD dwStatus, void* pUser);

/* The source kind the link passes with each packet; kind 1 is never handled. */
#define ZVUDP_STREAM_SOURCE_UDP 2
/* Nodes before the client's window is known, and the most a window may ask for. */
#define ZVUDP_STREAM_DEFAULT_NODES 500
#define ZVUDP_STREAM_MAX_WINDOW 1000
#define ZVUDP_STREAM_NODE_PAYLOAD 1500

class CZVUDPStream {
public:
    CZVUDPStream();
    virtual ~CZVUDPStream();
    CZVUDPStream(const CZVUDPStream&) = delete;
    CZVUDPStream& operator=(const CZVUDPStream&) = delete;

    void SetSocket(VDL_SOCKET s) { m_stSock = s; }
    void SetRemoteLink(WORD wLink) { m_wRemoteLink = wLink; }
    void SetRecognizeCode(DWORD dwCode) { m_dwRecognizeCode = dwCode; }
    void SetDataCallback(ZVUDP_STREAM_DATA_CB fn, void* pUser);
    BOOL SetRemoteIP(const ZVUDP_SOCKADDR* pRemoteAddr);
    /* Sizes the reorder nodes from the client's window (capped); TRUE when they are ready. */
    BOOL SetRemoteWndSize(DWORD dwWnd);
    BOOL IsInit() const { return m_bNodesReady; }
    void Stop();
    DWORD GetNodeCount() const { return m_dwNodeCount; }

    /* One DATA packet as received (its whole datagram). */
    virtual void PushDateToGetStreamCB(const BYTE* pPacket, int iSourceKind, int iLen, BOOL bIgnore);

private:
    struct Node {
        DWORD dwSeq;
        DWORD dwType;
        DWORD dwLen;
        Node* pNext;
        Node* pPrev;
        BYTE abyData[ZVUDP_STREAM_NODE_PAYLOAD];
    };

    void FreeNodes();
    void Insert(const BYTE* pData, DWORD dwLen, DWORD dwType, DWORD dwSeq);
    void DeliverRun();
    void Deliver(const BYTE* pData, DWORD dwLen, DWORD dwType, DWORD dwSeq);
    void SendAck(DWORD dwCredits);
    int GenerateSeqTableByNode(DWORD* pTable);
    void PutFree(Node* p) { m_ppFree[m_dwFreeCount++] = p; }

    DWORD m_dwPacketCount = 0;
    DWORD m_dwNeedSeq = 0;
    DWORD m_dwRecvMaxSeq = 0;
    DWORD m_dwCheckSeq = 0;
    DWORD m_dwAckCredit = 0;
    BOOL m_bFirstData = FALSE;
    VDL_Mutex m_csRUDPBuf;
    BOOL m_bNodesReady = FALSE;
    Node* m_pHead = nullptr;
    Node* m_pTail = nullptr;
    Node** m_ppFree = nullptr;
    DWORD m_dwFreeCount = 0;
    Node* m_pNodes = nullptr;
    DWORD m_dwNodeCount = ZVUDP_STREAM_DEFAULT_NODES;
    WORD m_wRemoteLink = 0;
    ZVUDP_STREAM_DATA_CB m_fnRecvCB = nullptr;
    void* m_pUser = nullptr;
    BOOL m_bFirstDelivered = FALSE;
    DWORD m_dwRecognizeCode = 0;
    std::atomic<int> m_bStopped{0}; /* set by the link on its own threads */
    BOOL m_bAckAtOnce = FALSE;
    VDL_SOCKET m_stSock = VDL_INVALID_SOCKET;
    VDL_SOCKADDR m_stPeer;
};

} // namespace Marlo

#endif
