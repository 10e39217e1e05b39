/* Send list and receive window of an RUDP connection. Each queue's mutex guards its rings; blocks
 * outside the window are touched only by the one thread that was handed them. */
#include "ZVUdpQueue.h"

#include "ComInterfaceCoreBase.h"

#include <cstring>

namespace Marlo {

namespace {
const int SEND_BLOCK_HEAD = 40; /* counted per block of a send chunk */
// Added once per receive chunk, whereas SEND_BLOCK_HEAD is multiplied by the block count. Both
// feed just the budget held in m_iTotalMallocSize; the real allocations are sized with sizeof.
const int RECV_CHUNK_EXTRA = 448;
} // namespace

/* ---------------------------------------------------------------- send list */

CSndQueue::CSndQueue()
    : m_iZVUDPHandle(-1), m_pstCurBlock(nullptr), m_pstTailBlock(nullptr), m_pstHeadBlock(nullptr),
      m_pstResendBlock(nullptr), m_iTotalMallocSize(0), m_iSendBufSize(ZVUDP_QUEUE_BUF_SIZE), m_dwSendSeq(0),
      m_iOneDataSize(ZVUDP_UNIT_SIZE), m_dwNeedSeq(0)
{
    // ContructSendList takes the first null entry as a free slot and ReleaseQueue frees every
    // non-null one, so the table has to start out zeroed.
    memset(m_apBlockChunk, 0, sizeof(m_apBlockChunk));
}

CSndQueue::~CSndQueue()
{
    ReleaseQueue();
}

// Budget cost of one send chunk. ContructSendList adds it per chunk and GetFreeBlockNum divides by
// it, so both must use this same figure or the promised room and the real growth drift apart.
int CSndQueue::ChunkBytes() const
{
    /* 16 x unit size + 1088 with the default unit */
    return ZVUDP_CHUNK_BLOCKS * (m_iOneDataSize + ZVUDP_DATA_HEAD_V2 + SEND_BLOCK_HEAD);
}

// Makes one allocation that holds the block headers first and their data buffers behind them, so
// freeing the chunk pointer frees both. The blocks are linked into a closed ring of their own, and
// the caller decides whether to use that ring as it is or splice it into an existing one.
int CSndQueue::ContructSendList(ZVUDP_SEND_BLOCK** ppFirst, ZVUDP_SEND_BLOCK** ppLast)
{
    const int iBuf = m_iOneDataSize + ZVUDP_DATA_HEAD_V2;
    const DWORD dwBytes = (DWORD)(ZVUDP_CHUNK_BLOCKS * (sizeof(ZVUDP_SEND_BLOCK) + (size_t)iBuf));
    BYTE* pChunk = static_cast<BYTE*>(CoreBase_NewArray(dwBytes));
    if (pChunk == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSndQueue::ContructSendList, New Failed, dwOneNewUnitBytes[%d], "
                          "dwOneNewRecvBytes[%d], m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, (int)dwBytes, iBuf, m_iZVUDPHandle);
        return ZVUDP_NEW_MEM_FAILED;
    }
    memset(pChunk, 0, dwBytes);
    ZVUDP_SEND_BLOCK* pBlocks = reinterpret_cast<ZVUDP_SEND_BLOCK*>(pChunk);
    BYTE* pData = pChunk + ZVUDP_CHUNK_BLOCKS * sizeof(ZVUDP_SEND_BLOCK);
    for (int i = 0; i < ZVUDP_CHUNK_BLOCKS; ++i) {
        pBlocks[i].pbyData = pData + (size_t)i * (size_t)iBuf;
        pBlocks[i].pNext = &pBlocks[(i + 1) % ZVUDP_CHUNK_BLOCKS];
    }
    // The allocation and linking above touch no shared state, so the lock is needed from here on.
    // IncreaseSendList arrives with it already held by InsertDataToSendList, so the mutex must be
    // re-entrant.
    VDL_Guard guard(&m_csLock);
    for (auto& pSlot : m_apBlockChunk) {
        if (pSlot == nullptr) {
            pSlot = pChunk;
            m_iTotalMallocSize += ChunkBytes();
            *ppFirst = &pBlocks[0];
            *ppLast = &pBlocks[ZVUDP_CHUNK_BLOCKS - 1];
            return 0;
        }
    }
    // The chunk table is full. Nothing else points to the new chunk yet, so it is freed here and
    // the output pointers stay unset.
    CoreBase_DelArray(pChunk);
    return -1;
}

int CSndQueue::InitQueue()
{
    ZVUDP_SEND_BLOCK* pFirst = nullptr;
    ZVUDP_SEND_BLOCK* pLast = nullptr;
    int iRet = ContructSendList(&pFirst, &pLast);
    if (iRet != 0) {
        return -1;
    }
    VDL_Guard guard(&m_csLock);
    // The ring is read in the order head, current, tail. Head to current is sent but
    // unacknowledged, current to tail is queued but unsent, and tail onwards is free. All four
    // pointers on one block therefore mean an empty list.
    m_pstHeadBlock = m_pstCurBlock = m_pstTailBlock = m_pstResendBlock = pFirst;
    return 0;
}

// Adds a chunk to the ring; the caller must hold m_csLock, because m_pstTailBlock is read and
// relinked here. The budget is tested before growing, so the last chunk allowed may carry the
// total past m_iSendBufSize.
int CSndQueue::IncreaseSendList()
{
    if (m_iTotalMallocSize >= m_iSendBufSize) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSndQueue::IncreaseSendList, m_iTotalMallocSize[%d] >= m_iSendBufSize[%d], "
                          "m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, m_iTotalMallocSize, m_iSendBufSize, m_iZVUDPHandle);
        return -1;
    }
    ZVUDP_SEND_BLOCK* pFirst = nullptr;
    ZVUDP_SEND_BLOCK* pLast = nullptr;
    int iRet = ContructSendList(&pFirst, &pLast);
    if (iRet != 0) {
        return iRet;
    }
    // Splices the new blocks between the tail and whatever followed it, normally the head. The new
    // chunk's end must be linked first, since the next line overwrites the tail's old link.
    pLast->pNext = m_pstTailBlock->pNext;
    m_pstTailBlock->pNext = pFirst;
    return 0;
}

int CSndQueue::GetFreeBlockNum()
{
    VDL_Guard guard(&m_csLock);
    if (m_pstTailBlock == nullptr) {
        return 0;
    }
    int iFree = 0;
    // The tail block itself is not counted, because one block must stay unfilled to tell a full
    // ring from an empty one. A fresh ring of 16 blocks therefore reports 15 free.
    for (ZVUDP_SEND_BLOCK* p = m_pstTailBlock->pNext; p != m_pstHeadBlock && p != m_pstTailBlock; p = p->pNext) {
        ++iFree;
    }
    if (m_iTotalMallocSize < m_iSendBufSize) {
        int iChunk = ChunkBytes();
        // Rounds up because IncreaseSendList still grows when any budget is left. With a limit of
        // 250, 100 used and chunks of 100, (150 + 99) / 100 gives 2 chunks, or 32 more blocks.
        iFree += ZVUDP_CHUNK_BLOCKS * ((m_iSendBufSize - m_iTotalMallocSize + iChunk - 1) / iChunk);
    }
    return iFree;
}

// Cuts a message into units, writes a header and payload into consecutive blocks from the tail,
// and leaves them for getSendBlock. The data is copied, so the caller may reuse its buffer on
// return.
int CSndQueue::InsertDataToSendList(const BYTE* pbyData, int iDataLength, WORD wSessionId, WORD wSrcSessionId,
                                    BYTE byVersion, DWORD dwRecognizeCode)
{
    if (pbyData == nullptr || iDataLength <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSndQueue::InsertDataToSendList, Invalid Param, pbyData[0x%X], iDataLength[%d], "
                          "m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)pbyData, iDataLength, m_iZVUDPHandle);
        return ZVUDP_PARAM_ERROR;
    }
    VDL_Guard guard(&m_csLock);
    // Besides a failed lock this catches a list that has no ring yet, a unit size that would
    // divide by zero below, and an unknown header version. One log text serves all four cases.
    if (!guard.IsLocked() || m_pstTailBlock == nullptr || m_iOneDataSize < 1 || byVersion > ZVUDP_MAX_VERSION) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSndQueue::InsertDataToSendList, Lock m_csLock Failed, m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, m_iZVUDPHandle);
        return -1;
    }
    // Rounds up to whole units. With a unit size of 1000, 2500 bytes need (2500 + 999) / 1000 = 3
    // blocks, marked first, middle and last and carrying 1000, 1000 and 500 bytes.
    const int iCount = (iDataLength + m_iOneDataSize - 1) / m_iOneDataSize;
    // Checked before any block is filled, so a message refused here leaves the tail and the
    // sequence counter as they were.
    if (iCount > GetFreeBlockNum()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSndQueue::InsertDataToSendList, Buffer is Full, iCount[%d], m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, iCount, m_iZVUDPHandle);
        return ZVUDP_NOENOUGH_BUF;
    }
    for (int i = 0; i < iCount; ++i) {
        // The tail may not run into the head, as equal pointers mean empty. The ring has to grow
        // before this block is filled.
        if (m_pstTailBlock->pNext == m_pstHeadBlock) {
            int iRet = IncreaseSendList();
            if (iRet != 0) {
                return iRet;
            }
        }
        ZVUDP_SEND_BLOCK* pBlock = m_pstTailBlock;
        BYTE byFrag = iCount == 1
                          ? ZVUDP_FRAG_WHOLE
                          : (i == 0 ? ZVUDP_FRAG_FIRST : (i == iCount - 1 ? ZVUDP_FRAG_LAST : ZVUDP_FRAG_MIDDLE));
        int iPayload = i == iCount - 1 ? iDataLength - i * m_iOneDataSize : m_iOneDataSize;
        // The header is built in place and its returned length decides where the payload starts.
        // The value m_dwNeedSeq - 1 is unsigned and wraps to 0xFFFFFFFF while m_dwNeedSeq is still
        // 0.
        int iHead = ZVUdp_BuildDataHead(pBlock->pbyData, byVersion, byFrag, wSessionId, m_dwSendSeq, m_dwNeedSeq - 1,
                                        wSrcSessionId, dwRecognizeCode);
        memcpy(pBlock->pbyData + iHead, pbyData + (size_t)i * (size_t)m_iOneDataSize, (size_t)iPayload);
        pBlock->dwSequence = m_dwSendSeq;
        // Blocks are reused as the ring turns, so the send counters, times and acknowledgement
        // marks of the previous occupant must be cleared.
        pBlock->bySendCount = 0;
        pBlock->byRttDone = 0;
        pBlock->dwLastSendTime = 0;
        pBlock->dwFirstSendTime = 0;
        pBlock->dwLastSendUs = 0;
        pBlock->dwSackUs = 0;
        pBlock->bySacked = 0;
        pBlock->byByOrder = 0;
        pBlock->iDataLen = iHead + iPayload;
        ++m_dwSendSeq;
        // Moving the tail is what makes the block visible to getSendBlock, so it comes after the
        // block is completely filled.
        m_pstTailBlock = pBlock->pNext;
    }
    return 0;
}

// Returns the next unsent block without moving on, so repeated calls give the same block until
// NextCur is called. UpdateWindow stops at the current block, so an acknowledgement cannot recycle
// it meanwhile.
ZVUDP_SEND_BLOCK* CSndQueue::getSendBlock()
{
    VDL_Guard guard(&m_csLock);
    return m_pstCurBlock == m_pstTailBlock ? nullptr : m_pstCurBlock;
}

// Marks the current block as sent: from here on it belongs to the range that GetResendBlock,
// getBlockBySeq and UpdateWindow work on. At the tail there is nothing to pass and the call does
// nothing.
void CSndQueue::NextCur()
{
    VDL_Guard guard(&m_csLock);
    if (m_pstCurBlock == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CSndQueue::NextCur, NULL == m_pstCurBlock, m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, m_iZVUDPHandle);
        return;
    }
    if (m_pstCurBlock != m_pstTailBlock) {
        m_pstCurBlock = m_pstCurBlock->pNext;
    }
}

void CSndQueue::ResetResendBlock()
{
    VDL_Guard guard(&m_csLock);
    m_pstResendBlock = m_pstHeadBlock;
}

// Steps through the sent, unacknowledged blocks, one per call, and returns null on reaching the
// first unsent one. Call ResetResendBlock to start a new pass; otherwise the cursor waits there
// and continues once NextCur moves on.
ZVUDP_SEND_BLOCK* CSndQueue::GetResendBlock()
{
    VDL_Guard guard(&m_csLock);
    if (m_pstResendBlock == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSndQueue::getSendBlock, NULL == m_pstResendBlock, m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, m_iZVUDPHandle);
        return nullptr;
    }
    if (m_pstResendBlock == m_pstCurBlock) {
        return nullptr;
    }
    ZVUDP_SEND_BLOCK* pBlock = m_pstResendBlock;
    m_pstResendBlock = pBlock->pNext;
    return pBlock;
}

// Searches just the sent, unacknowledged range, so a sequence that is already acknowledged or
// still waiting to be sent gives null.
ZVUDP_SEND_BLOCK* CSndQueue::getBlockBySeq(DWORD dwSequence)
{
    VDL_Guard guard(&m_csLock);
    for (ZVUDP_SEND_BLOCK* p = m_pstHeadBlock; p != nullptr && p != m_pstCurBlock; p = p->pNext) {
        if (p->dwSequence == dwSequence) {
            return p;
        }
    }
    return nullptr;
}

// Applies a cumulative acknowledgement: every sent block up to and including dwAckSequence becomes
// free for reuse. With 10, 11 and 12 outstanding, an ack of 11 leaves the head on 12, and a late
// ack of 9 moves nothing.
int CSndQueue::UpdateWindow(DWORD dwAckSequence)
{
    VDL_Guard guard(&m_csLock);
    if (m_pstHeadBlock == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSndQueue::UpdateWindow, NULL == m_pstHeadBlock, m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, m_iZVUDPHandle);
        return -1;
    }
    // Stopping at the current block keeps an acknowledgement for data not yet sent from releasing
    // queued blocks.
    while (m_pstHeadBlock != m_pstCurBlock && ZVUdp_SeqDiff(m_pstHeadBlock->dwSequence, dwAckSequence) <= 0) {
        m_pstHeadBlock = m_pstHeadBlock->pNext;
    }
    // The resend cursor may stand on a block just released, so it is put back on the oldest
    // outstanding one. A resend pass in progress starts over from there.
    m_pstResendBlock = m_pstHeadBlock;
    return 0;
}

int CSndQueue::UpdateWindowAck(const BYTE* pbyData, int iDataLen)
{
    if (pbyData == nullptr || iDataLen < ZVUDP_ACK_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSndQueue::UpdateWindow, Invalid Param, pbyData[0x%X], iDataLen[%d], "
                          "m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)pbyData, iDataLen, m_iZVUDPHandle);
        return -1;
    }
    // The type sits in the low six bits of byte 5; the top two bits are masked off before the
    // comparison.
    BYTE byType = (BYTE)(pbyData[5] & 0x3F);
    if (byType != ZVUDP_S_ACK_PACKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CSndQueue::UpdateWindow, Invalid byPacketType[%d], m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, byType, m_iZVUDPHandle);
        return -1;
    }
    // Reads the four bytes at offsets 16 to 19, so the length check above relies on ZVUDP_ACK_LEN
    // being at least 20.
    return UpdateWindow(ZVUdp_Get32(pbyData + 16));
}

// Takes effect for messages inserted later; headers already built in the ring keep the value they
// were given.
void CSndQueue::UpdateNeedSeq(DWORD dwNeedSeq)
{
    VDL_Guard guard(&m_csLock);
    m_dwNeedSeq = dwNeedSeq;
}

BOOL CSndQueue::HasUnacked()
{
    VDL_Guard guard(&m_csLock);
    // Compares head with tail, not with the current block, so data that is queued but not yet sent
    // also counts as unacknowledged.
    return m_pstHeadBlock != m_pstTailBlock ? TRUE : FALSE;
}

void CSndQueue::SetSendSeq(DWORD dwSeq)
{
    VDL_Guard guard(&m_csLock);
    m_dwSendSeq = dwSeq;
}

// Frees the chunks and every pointer into them, so no caller may still be using a block it was
// handed. The budget total is left alone; ResetQueue clears it and is the call to use before
// another InitQueue.
void CSndQueue::ReleaseQueue()
{
    VDL_Guard guard(&m_csLock);
    for (auto& pChunk : m_apBlockChunk) {
        if (pChunk != nullptr) {
            CoreBase_DelArray(pChunk);
            pChunk = nullptr;
        }
    }
    m_pstCurBlock = m_pstTailBlock = m_pstHeadBlock = m_pstResendBlock = nullptr;
    m_iZVUDPHandle = -1;
}

void CSndQueue::ResetQueue()
{
    VDL_Guard guard(&m_csLock);
    ReleaseQueue();
    m_iTotalMallocSize = 0;
    m_iSendBufSize = ZVUDP_QUEUE_BUF_SIZE;
    m_dwSendSeq = 0;
    m_iOneDataSize = ZVUDP_UNIT_SIZE;
    m_dwNeedSeq = 0;
}

/* ---------------------------------------------------------------- receive window */

CRecvQueue::CRecvQueue()
    : m_iZVUDPHandle(-1), m_pstCurBlock(nullptr), m_iFreeCount(0), m_iTotalMallocSize(0),
      m_iRecvBufSize(ZVUDP_QUEUE_BUF_SIZE), m_dwReadPos(0), m_bRelease(FALSE), m_iOneDataSize(ZVUDP_UNIT_SIZE),
      m_dwDropped(0)
{
    memset(m_apFreeStack, 0, sizeof(m_apFreeStack));
    memset(m_apBlockChunk, 0, sizeof(m_apBlockChunk));
    memset(m_apRecvSlot, 0, sizeof(m_apRecvSlot));
}

CRecvQueue::~CRecvQueue()
{
    ResetQueue();
}

// Adds a chunk of receive blocks to the free stack. It takes no lock itself, so the caller must
// hold m_csLock, as InitQueue and GetEmptyBuffer do.
int CRecvQueue::ContructRecvList()
{
    const int iBuf = m_iOneDataSize + ZVUDP_DATA_HEAD_V2;
    const DWORD dwBytes = (DWORD)(ZVUDP_CHUNK_BLOCKS * (sizeof(ZVUDP_RECV_BLOCK) + (size_t)iBuf));
    // Room on the free stack for a full chunk is checked before anything is allocated, so the
    // pushes below stay within ZVUDP_RECV_MAX_BLOCKS.
    if (m_iFreeCount + ZVUDP_CHUNK_BLOCKS > ZVUDP_RECV_MAX_BLOCKS) {
        return -1;
    }
    int iSlot = -1;
    for (int i = 0; i < ZVUDP_MAX_CHUNKS && iSlot < 0; ++i) {
        iSlot = m_apBlockChunk[i] == nullptr ? i : -1;
    }
    if (iSlot < 0) {
        return -1;
    }
    BYTE* pChunk = static_cast<BYTE*>(CoreBase_NewArray(dwBytes));
    if (pChunk == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CRecvQueue::ContructRecvList, New Failed, dwOneNewUnitBytes[%d], "
                          "dwOneNewRecvBytes[%d], m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, (int)dwBytes, iBuf, m_iZVUDPHandle);
        return -1;
    }
    memset(pChunk, 0, dwBytes);
    m_apBlockChunk[iSlot] = pChunk;
    ZVUDP_RECV_BLOCK* pBlocks = reinterpret_cast<ZVUDP_RECV_BLOCK*>(pChunk);
    BYTE* pData = pChunk + ZVUDP_CHUNK_BLOCKS * sizeof(ZVUDP_RECV_BLOCK);
    // Pushed in reverse so that block 0 ends on top of the stack and blocks are handed out in
    // address order.
    for (int i = ZVUDP_CHUNK_BLOCKS - 1; i >= 0; --i) {
        pBlocks[i].pbyData = pData + (size_t)i * (size_t)iBuf;
        m_apFreeStack[m_iFreeCount++] = &pBlocks[i];
    }
    m_iTotalMallocSize += ZVUDP_CHUNK_BLOCKS * m_iOneDataSize + RECV_CHUNK_EXTRA;
    return 0;
}

int CRecvQueue::InitQueue()
{
    VDL_Guard guard(&m_csLock);
    // ReleaseQueue sets this flag and reads report no message while it is set, so it must be
    // cleared to use the queue again.
    m_bRelease = FALSE;
    return ContructRecvList();
}

// Hands out the block for the next incoming packet and keeps it in m_pstCurBlock until InsertArray
// accepts it, so a dropped packet's buffer is simply offered again. The caller must fill in the
// sequence, fragment type and real data length before inserting it.
ZVUDP_RECV_BLOCK* CRecvQueue::GetEmptyBuffer()
{
    VDL_Guard guard(&m_csLock);
    if (m_pstCurBlock == nullptr) {
        if (m_iFreeCount == 0) {
            if (m_iTotalMallocSize >= m_iRecvBufSize || ContructRecvList() != 0) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[0x%X]CRecvQueue::GetEmptyBuffer, m_iTotalMallocSize[%d] >= m_iRecvBufSize[%d], "
                                  "m_iZVUDPHandle[%d]",
                                  (unsigned)(uintptr_t)this, m_iTotalMallocSize, m_iRecvBufSize, m_iZVUDPHandle);
                return nullptr;
            }
        }
        m_pstCurBlock = m_apFreeStack[--m_iFreeCount];
    }
    // Set to the full buffer capacity for now; ReadPacket later takes this field as the actual
    // packet length.
    m_pstCurBlock->iDataLen = m_iOneDataSize + ZVUDP_DATA_HEAD_V2;
    m_pstCurBlock->byInWindow = 0;
    return m_pstCurBlock;
}

// Files a received block in the window slot for its sequence and, if bInOrder is set, moves
// dwNeedSeq past everything now contiguous. It returns 0 for a dropped packet too; byInWindow
// tells whether the block was taken.
int CRecvQueue::InsertArray(ZVUDP_RECV_BLOCK* pBlock, DWORD& dwNeedSeq, BOOL bInOrder)
{
    VDL_Guard guard(&m_csLock);
    if (!guard.IsLocked() || pBlock == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CRecvQueue::InsertArray, Lock m_csLock Failed, m_iZVUDPHandle[%d], syserror[%d]",
                          (unsigned)(uintptr_t)this, m_iZVUDPHandle, CoreBase_GetSysLastError());
        return -1;
    }
    // The mask works as a remainder only if ZVUDP_RECV_WINDOW is a power of two. With a window of
    // 256, sequence 300 would land in slot 44.
    const DWORD dwSlot = pBlock->dwSequence & (ZVUDP_RECV_WINDOW - 1);
    const int32_t iAhead = ZVUdp_SeqDiff(pBlock->dwSequence, dwNeedSeq);
    // An occupied slot means a duplicate, or a block from one window earlier that has not been
    // read yet. Sequences behind dwNeedSeq, or a full window or more ahead, are dropped as well.
    if (m_apRecvSlot[dwSlot] != nullptr || iAhead < 0 || iAhead >= ZVUDP_RECV_WINDOW) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[0x%X]CRecvQueue::InsertArray, The Seq is Already Exist, Drop the Packet, "
                          "dwSequence[%d], dwSlotSeq[%d], m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, (int)pBlock->dwSequence, (int)dwSlot, m_iZVUDPHandle);
        return 0;
    }
    m_apRecvSlot[dwSlot] = pBlock;
    pBlock->byInWindow = 1;
    if (pBlock == m_pstCurBlock) {
        // The window owns the block now, so the next GetEmptyBuffer must pick another one instead
        // of overwriting it.
        m_pstCurBlock = nullptr;
    }
    if (bInOrder) {
        for (;;) {
            ZVUDP_RECV_BLOCK* p = m_apRecvSlot[dwNeedSeq & (ZVUDP_RECV_WINDOW - 1)];
            // If 6 and 7 are stored and 5 arrives, dwNeedSeq goes from 5 to 8. The sequence
            // comparison matters because the slot may hold an unread block from the previous
            // round; it also ends the loop when the window is full.
            if (p == nullptr || p->dwSequence != dwNeedSeq) {
                break;
            }
            ++dwNeedSeq;
        }
    }
    return 0;
}

// Looks from the read position for an ending unit with no gap before it. It does not check that
// the run starts with a first unit; ReadPacket does that. The caller must hold m_csLock.
BOOL CRecvQueue::IsHaveWholePacketLocked()
{
    if (m_bRelease) {
        return FALSE;
    }
    for (DWORD i = 0; i < ZVUDP_RECV_WINDOW; ++i) {
        ZVUDP_RECV_BLOCK* p = m_apRecvSlot[(m_dwReadPos + i) & (ZVUDP_RECV_WINDOW - 1)];
        if (p == nullptr) {
            return FALSE;
        }
        if (p->byFragment == ZVUDP_FRAG_LAST || p->byFragment == ZVUDP_FRAG_WHOLE) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CRecvQueue::IsHaveWholePacket()
{
    VDL_Guard guard(&m_csLock);
    return IsHaveWholePacketLocked();
}

// Returns the block at the read position to the free stack and steps on, wrapping at the window
// size. It needs m_csLock held and an occupied slot. Emptying the slot lets InsertArray accept the
// sequence one window later.
void CRecvQueue::DropReadUnit()
{
    ZVUDP_RECV_BLOCK*& pSlot = m_apRecvSlot[m_dwReadPos];
    pSlot->byInWindow = 0;
    m_apFreeStack[m_iFreeCount++] = pSlot;
    pSlot = nullptr;
    m_dwReadPos = (m_dwReadPos + 1) & (ZVUDP_RECV_WINDOW - 1);
}

// Returns the bytes copied, -1 when a malformed message was discarded, or 0 when nothing complete
// is waiting. It also returns 0 when the buffer is too small, and then the message stays queued
// for a larger one.
int CRecvQueue::ReadPacket(BYTE* pbyBuffer, int iBufCount)
{
    if (pbyBuffer == nullptr || iBufCount <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CRecvQueue::ReadPacket, Invalid Param, pbyBuffer[0x%X], iBufCount[%d], "
                          "m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)pbyBuffer, iBufCount, m_iZVUDPHandle);
        return 0;
    }
    VDL_Guard guard(&m_csLock);
    if (!IsHaveWholePacketLocked()) {
        return 0;
    }
    /* Measure first: a message is copied whole or not at all. */
    int iUnits = 0;
    int iTotal = 0;
    BOOL bNoBegin = FALSE;
    BOOL bInvalid = FALSE;
    for (DWORD i = 0; i < ZVUDP_RECV_WINDOW; ++i) {
        // No null check is needed: the test above found occupied slots up to an ending unit, and
        // this loop stops there at the latest.
        ZVUDP_RECV_BLOCK* p = m_apRecvSlot[(m_dwReadPos + i) & (ZVUDP_RECV_WINDOW - 1)];
        if (i == 0 && p->byFragment != ZVUDP_FRAG_FIRST && p->byFragment != ZVUDP_FRAG_WHOLE) {
            bNoBegin = TRUE;
        }
        if (i > 0 && (p->byFragment == ZVUDP_FRAG_FIRST || p->byFragment == ZVUDP_FRAG_WHOLE)) {
            bNoBegin = TRUE; /* a new message began before this one ended */
            break;
        }
        // Byte 4 of the packet is its header length. It is checked against the received length so
        // the payload size cannot go negative: 528 bytes with a header of 28 count as 500.
        if (p->iDataLen < ZVUDP_DATA_HEAD_V0 || p->pbyData[4] > p->iDataLen) {
            bInvalid = TRUE;
        } else {
            iTotal += p->iDataLen - p->pbyData[4];
        }
        ++iUnits;
        if (p->byFragment == ZVUDP_FRAG_LAST || p->byFragment == ZVUDP_FRAG_WHOLE) {
            break;
        }
    }
    if (bNoBegin || bInvalid || iTotal > ZVUDP_MAX_MESSAGE) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CRecvQueue::ReadPacket, Packet with No Begin Unit, Drop It, iBufCount[%d], "
                          "m_dwReadPos[%d], m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, iBufCount, (int)m_dwReadPos, m_iZVUDPHandle);
        // Drops just the units counted above. For first, middle, first, that is two units; the
        // second message's first unit stays at the read position for the next call.
        for (int i = 0; i < iUnits; ++i) {
            DropReadUnit();
        }
        ++m_dwDropped;
        return -1;
    }
    if (iTotal > iBufCount) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CRecvQueue::ReadPacket, Data Length[%d] > Buffer Length[%d], m_iZVUDPHandle[%d]",
                          (unsigned)(uintptr_t)this, iTotal, iBufCount, m_iZVUDPHandle);
        return 0;
    }
    int iCopied = 0;
    for (int i = 0; i < iUnits; ++i) {
        // DropReadUnit moves m_dwReadPos, so the same expression yields the next unit each time.
        // The payload must be copied before the drop, which empties the slot.
        ZVUDP_RECV_BLOCK* p = m_apRecvSlot[m_dwReadPos];
        int iHead = p->pbyData[4];
        memcpy(pbyBuffer + iCopied, p->pbyData + iHead, (size_t)(p->iDataLen - iHead));
        iCopied += p->iDataLen - iHead;
        DropReadUnit();
    }
    return iCopied;
}

// Lines the read position up with the slots InsertArray uses. It must match the first sequence
// expected from the peer, or reads would begin at the wrong slot.
void CRecvQueue::SetStartSeq(DWORD dwSeq)
{
    VDL_Guard guard(&m_csLock);
    m_dwReadPos = dwSeq & (ZVUDP_RECV_WINDOW - 1);
}

void CRecvQueue::ReleaseQueue()
{
    VDL_Guard guard(&m_csLock);
    m_bRelease = TRUE;
    for (auto& pChunk : m_apBlockChunk) {
        if (pChunk != nullptr) {
            CoreBase_DelArray(pChunk);
            pChunk = nullptr;
        }
    }
    memset(m_apRecvSlot, 0, sizeof(m_apRecvSlot));
    m_pstCurBlock = nullptr;
    // The stack entries still point into freed chunks, but with a count of zero none of them can
    // be popped.
    m_iFreeCount = 0;
}

// Returns the queue to its starting sizes and position. m_bRelease stays set until InitQueue
// clears it, and m_dwDropped keeps its count.
void CRecvQueue::ResetQueue()
{
    VDL_Guard guard(&m_csLock);
    ReleaseQueue();
    m_iTotalMallocSize = 0;
    m_iRecvBufSize = ZVUDP_QUEUE_BUF_SIZE;
    m_dwReadPos = 0;
    m_iOneDataSize = ZVUDP_UNIT_SIZE;
    m_iZVUDPHandle = -1;
}

} // namespace Marlo
