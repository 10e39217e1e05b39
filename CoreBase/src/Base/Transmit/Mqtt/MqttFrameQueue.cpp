// The frame queue between an MQTT session's receive thread and its worker.
#include "MqttParser.h"

#include <new>

namespace Marlo {

// A mutex-guarded, unbounded FIFO of decoded frame records, built as a linked list behind a dummy
// node that the head always points to. Buffer ownership travels with the record: Enqueue takes it
// on success, Dequeue hands it to the caller, and Clear deletes buffers still queued.
CMqttFrameQueue::CMqttFrameQueue() : m_dwCount(0)
{
    memset(&m_stDummy, 0, sizeof(m_stDummy));
    m_pHead = &m_stDummy;
    m_pTail = &m_stDummy;
}

CMqttFrameQueue::~CMqttFrameQueue()
{
    Clear();
}

BOOL CMqttFrameQueue::Enqueue(const INTER_MQTT_FRAME* pFrame)
{
    MqttFrameNode* pNode = new (std::nothrow) MqttFrameNode;
    if (pNode == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMqttFrameQueue::Enqueue, new MqttFrameNode Failed");
        CoreBase_SetLastError(41);
        return FALSE;
    }
    // Allocation and copy happen before the lock is taken, which keeps the locked section short.
    pNode->stFrame = *pFrame;
    pNode->pNext = nullptr;
    VDL_Guard guard(&m_Mutex);
    m_pTail->pNext = pNode;
    m_pTail = pNode;
    m_dwCount++;
    return TRUE;
}

BOOL CMqttFrameQueue::Dequeue(INTER_MQTT_FRAME* pFrame)
{
    MqttFrameNode* pNode = nullptr;
    {
        VDL_Guard guard(&m_Mutex);
        pNode = m_pHead->pNext;
        if (pNode == nullptr) {
            return FALSE;
        }
        m_pHead->pNext = pNode->pNext;
        // Removing the last node must move the tail back to the dummy, or the next Enqueue would
        // link onto a deleted node.
        if (m_pTail == pNode) {
            m_pTail = m_pHead;
        }
        m_dwCount--;
    }
    *pFrame = pNode->stFrame;
    delete pNode;
    return TRUE;
}

void CMqttFrameQueue::Clear()
{
    MqttFrameNode* pNode = nullptr;
    {
        VDL_Guard guard(&m_Mutex);
        // The chain is detached under the lock and freed outside it.
        pNode = m_pHead->pNext;
        m_pHead->pNext = nullptr;
        m_pTail = m_pHead;
        m_dwCount = 0;
    }
    while (pNode != nullptr) {
        MqttFrameNode* pNext = pNode->pNext;
        delete pNode->stFrame.pBuffer;
        delete pNode;
        pNode = pNext;
    }
}

DWORD CMqttFrameQueue::GetCount()
{
    VDL_Guard guard(&m_Mutex);
    return m_dwCount;
}

} // namespace Marlo
