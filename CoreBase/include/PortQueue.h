/* The first-in first-out ring of free local ports inside the core's TCP and UDP port pools. */
#ifndef PORT_QUEUE_H
#define PORT_QUEUE_H

#include "VDL.h"
#include "VDL_Classes.h"

namespace Marlo {

/* Slots of the ring; one always stays empty, so at most 599 ports are queued. */
#define PORT_QUEUE_SLOT_NUM 600

class CPortQueue {
public:
    CPortQueue();
    ~CPortQueue();
    CPortQueue(const CPortQueue&) = delete;
    CPortQueue& operator=(const CPortQueue&) = delete;

    /* Queues the port at the end; false when 599 are queued already. */
    BOOL Push(DWORD dwPort);
    /* The port at the front, 0 when empty. */
    DWORD Front();
    void Pop();
    DWORD Size();
    /* True when the port is queued. */
    BOOL Contains(DWORD dwPort);
    void Clear();

private:
    DWORD SizeLocked() const;

    DWORD m_adwPort[PORT_QUEUE_SLOT_NUM];
    DWORD m_dwRead;
    DWORD m_dwWrite;
    VDL_Mutex m_csLock;
};

} // namespace Marlo

#endif
