/*
 * Keeps a bounded ring of port numbers that threads can share, with each queue operation running
 * under one lock. The read index names the slot before the oldest entry, so Push and Pop step an
 * index forward first and one slot stays unused. Front and Pop lock separately, so another thread
 * can act between them.
 */
#include "PortQueue.h"

#include <cstring>

namespace Marlo {

CPortQueue::CPortQueue() : m_dwRead(0), m_dwWrite(0)
{
    memset(m_adwPort, 0, sizeof(m_adwPort));
}

CPortQueue::~CPortQueue() {}

DWORD CPortQueue::SizeLocked() const
{
    // Equal indices mean empty. With 8 slots, read 6 and write 1, the wrapped case gives 1 + 8 - 6
    // = 3 entries.
    return m_dwWrite >= m_dwRead ? m_dwWrite - m_dwRead : m_dwWrite + PORT_QUEUE_SLOT_NUM - m_dwRead;
}

BOOL CPortQueue::Push(DWORD dwPort)
{
    VDL_Guard guard(&m_csLock);
    BOOL bRet = FALSE;
    if (SizeLocked() < PORT_QUEUE_SLOT_NUM - 1) {
        m_dwWrite = (m_dwWrite + 1) % PORT_QUEUE_SLOT_NUM;
        m_adwPort[m_dwWrite] = dwPort;
        bRet = TRUE;
    }
    return bRet;
}

DWORD CPortQueue::Front()
{
    VDL_Guard guard(&m_csLock);
    // An empty queue gives 0, the same as a stored port 0.
    DWORD dwPort = SizeLocked() == 0 ? 0 : m_adwPort[(m_dwRead + 1) % PORT_QUEUE_SLOT_NUM];
    return dwPort;
}

void CPortQueue::Pop()
{
    VDL_Guard guard(&m_csLock);
    if (SizeLocked() != 0) {
        m_dwRead = (m_dwRead + 1) % PORT_QUEUE_SLOT_NUM;
    }
}

DWORD CPortQueue::Size()
{
    VDL_Guard guard(&m_csLock);
    DWORD dwSize = SizeLocked();
    return dwSize;
}

BOOL CPortQueue::Contains(DWORD dwPort)
{
    VDL_Guard guard(&m_csLock);
    BOOL bFound = FALSE;
    for (DWORD i = 1, n = SizeLocked(); i <= n && !bFound; ++i) {
        bFound = m_adwPort[(m_dwRead + i) % PORT_QUEUE_SLOT_NUM] == dwPort;
    }
    return bFound;
}

void CPortQueue::Clear()
{
    VDL_Guard guard(&m_csLock);
    memset(m_adwPort, 0, sizeof(m_adwPort));
    m_dwRead = m_dwWrite;
}

} // namespace Marlo
