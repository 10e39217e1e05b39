/* The send list and the receive window of one RUDP connection. Units live in blocks that are
 * allocated in chunks of 16 up to a byte limit and reused, so nothing is allocated per datagram. */
#ifndef ZVUDP_QUEUE_H
#define ZVUDP_QUEUE_H

#include "VDL_Classes.h"
#include "ZVUdpWire.h"

#define ZVUDP_NEW_MEM_FAILED 10004
#define ZVUDP_PARAM_ERROR 10005
#define ZVUDP_NOENOUGH_BUF 10009

#define ZVUDP_QUEUE_BUF_SIZE 0x40000
#define ZVUDP_CHUNK_BLOCKS 16
#define ZVUDP_MAX_CHUNKS 128
#define ZVUDP_RECV_WINDOW 128
/* Blocks a receive queue may hold at most (the byte limit allows 12 chunks). */
#define ZVUDP_RECV_MAX_BLOCKS 256

namespace Marlo {

typedef struct ZVUDP_SEND_BLOCK {
    DWORD dwSequence;
    BYTE bySendCount;
    BYTE byRttDone;
    DWORD dwLastSendTime;
    DWORD dwFirstSendTime;
    int iDataLen;
    BYTE* pbyData;
    ZVUDP_SEND_BLOCK* pNext;
    /* Loss inference, finer than the millisecond send times: */
    DWORD dwLastSendUs; /* the last send, microseconds */
    DWORD dwSackUs;     /* when an ACK named it as the highest unit the peer had seen */
    BYTE bySacked;      /* 1 once an ACK named it so: the peer holds it */
    BYTE byByOrder;     /* its last resend was for being overtaken by too many named units */
} ZVUDP_SEND_BLOCK;

/* Going forward from the head: sent and unacknowledged units up to the current block, written and
 * unsent units up to the tail, then free blocks back to the head. The tail block is always free. */
class CSndQueue {
public:
    CSndQueue();
    virtual ~CSndQueue();
    CSndQueue(const CSndQueue&) = delete;
    CSndQueue& operator=(const CSndQueue&) = delete;

    void SetHandle(int iHandle) { m_iZVUDPHandle = iHandle; }
    /* The first chunk: 0, or -1. */
    int InitQueue();
    /* Cuts a message into units: 0, ZVUDP_PARAM_ERROR, ZVUDP_NOENOUGH_BUF (nothing queued) or -1. */
    int InsertDataToSendList(const BYTE* pbyData, int iDataLength, WORD wSessionId, WORD wSrcSessionId, BYTE byVersion,
                             DWORD dwRecognizeCode);
    /* The next unit to send for the first time, or null. */
    ZVUDP_SEND_BLOCK* getSendBlock();
    void NextCur();
    void ResetResendBlock();
    /* The unit under the resend cursor (moving it on), or null when none is sent and unacknowledged. */
    ZVUDP_SEND_BLOCK* GetResendBlock();
    ZVUDP_SEND_BLOCK* getBlockBySeq(DWORD dwSequence);
    /* Releases every sent unit up to and including dwAckSequence: 0, or -1. */
    int UpdateWindow(DWORD dwAckSequence);
    /* The same from an ACK datagram: 0, or -1 for a short one or another type. */
    int UpdateWindowAck(const BYTE* pbyData, int iDataLen);
    void UpdateNeedSeq(DWORD dwNeedSeq);
    int GetFreeBlockNum();
    /* Units sent and not yet acknowledged. */
    BOOL HasUnacked();
    void ReleaseQueue();
    void ResetQueue();
    /* Where the sequence of the next unit starts (a fresh queue begins at 0). */
    void SetSendSeq(DWORD dwSeq);

private:
    /* A closed ring of 16 blocks: its first block and last block, or 10004 / -1. */
    int ContructSendList(ZVUDP_SEND_BLOCK** ppFirst, ZVUDP_SEND_BLOCK** ppLast);
    int IncreaseSendList();
    int ChunkBytes() const;

    int m_iZVUDPHandle;
    ZVUDP_SEND_BLOCK* m_pstCurBlock;
    ZVUDP_SEND_BLOCK* m_pstTailBlock;
    ZVUDP_SEND_BLOCK* m_pstHeadBlock;
    ZVUDP_SEND_BLOCK* m_pstResendBlock;
    void* m_apBlockChunk[ZVUDP_MAX_CHUNKS];
    int m_iTotalMallocSize;
    int m_iSendBufSize;
    DWORD m_dwSendSeq;
    int m_iOneDataSize;
    VDL_Mutex m_csLock;
    DWORD m_dwNeedSeq;
};

typedef struct ZVUDP_RECV_BLOCK {
    BYTE byPacketType;
    BYTE byFragment;
    BYTE byInWindow;
    DWORD dwSequence;
    int iDataLen;
    BYTE* pbyData;
    ZVUDP_RECV_BLOCK* pNext;
} ZVUDP_RECV_BLOCK;

/* A 128-slot window by sequence & 0x7F over blocks handed out one at a time to the receive thread. */
class CRecvQueue {
public:
    CRecvQueue();
    virtual ~CRecvQueue();
    CRecvQueue(const CRecvQueue&) = delete;
    CRecvQueue& operator=(const CRecvQueue&) = delete;

    void SetHandle(int iHandle) { m_iZVUDPHandle = iHandle; }
    int InitQueue();
    /* A free block with iDataLen set to its buffer size, or null at the limit. The same block comes
     * back until it is filed. */
    ZVUDP_RECV_BLOCK* GetEmptyBuffer();
    /* Files the DATA unit of the block; a unit whose slot is taken, older than dwNeedSeq or 128 or more
     * ahead of it is dropped (result 0, not filed). In order, dwNeedSeq advances over the units held. */
    int InsertArray(ZVUDP_RECV_BLOCK* pBlock, DWORD& dwNeedSeq, BOOL bInOrder);
    BOOL IsHaveWholePacket();
    /* One whole message into the buffer: its length; 0 for none or one longer than the buffer (it
     * stays); -1 when a message without beginning, malformed or over 8192 bytes was dropped. */
    int ReadPacket(BYTE* pbyBuffer, int iBufCount);
    /* Messages dropped as malformed or too long to deliver. */
    DWORD GetDroppedCount() const { return m_dwDropped; }
    /* Where the first expected sequence lies (a fresh queue expects 0). */
    void SetStartSeq(DWORD dwSeq);
    void ReleaseQueue();
    void ResetQueue();

private:
    int ContructRecvList();
    BOOL IsHaveWholePacketLocked();
    /* Frees the unit at the read position and moves on. */
    void DropReadUnit();

    int m_iZVUDPHandle;
    ZVUDP_RECV_BLOCK* m_pstCurBlock;
    ZVUDP_RECV_BLOCK* m_apFreeStack[ZVUDP_RECV_MAX_BLOCKS];
    int m_iFreeCount;
    void* m_apBlockChunk[ZVUDP_MAX_CHUNKS];
    int m_iTotalMallocSize;
    int m_iRecvBufSize;
    ZVUDP_RECV_BLOCK* m_apRecvSlot[ZVUDP_RECV_WINDOW];
    DWORD m_dwReadPos;
    BOOL m_bRelease;
    int m_iOneDataSize;
    DWORD m_dwDropped;
    VDL_Mutex m_csLock;
};

} // namespace Marlo

#endif
