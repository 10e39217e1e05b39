/* The core's TCP and UDP port pools: the free ports of a configured local range in a ring, handed out
 * after a test bind on the default local address. */
#ifndef PORT_POOL_H
#define PORT_POOL_H

#include "PortQueue.h"

#include <atomic>

namespace Marlo {

/* What both pools share: the ring, the mutex around each operation and the configured range. */
class CPortPoolBase {
public:
    CPortPoolBase(const CPortPoolBase&) = delete;
    CPortPoolBase& operator=(const CPortPoolBase&) = delete;

    /* Refills the ring with wStart..wEnd (its first 599 ports): 0, or -1 (ring left empty) when wEnd < wStart. */
    int SetPortRange(WORD wStart, WORD wEnd);
    void ClearPorts();
    /* Queues the port again when it lies in the range and is not queued already. */
    void ReleasePort(WORD wPort);
    WORD GetStartPort() const { return m_wStartPort.load(); }
    WORD GetEndPort() const { return m_wEndPort.load(); }
    DWORD GetQueuedCount() { return m_PortQueue.Size(); }

protected:
    CPortPoolBase();
    ~CPortPoolBase();
    /* Looks at every queued port once: the first that binds (iSockType on family iAf) is handed out;
     * the others, and odd ones when bSkipOdd, go to the end of the ring in their order. 0 when none. */
    WORD TakePort(int iAf, int iSockType, int iProtocol, BOOL bSkipOdd, const char* szGotLog);

    CPortQueue m_PortQueue;
    VDL_Mutex m_csLock;
    std::atomic<WORD> m_wEndPort;
    std::atomic<WORD> m_wStartPort;
};

class CTcpPortPool : public CPortPoolBase {
public:
    CTcpPortPool();
    /* iAf 2 or 23. */
    WORD GetPort(int iAf, BOOL bSkipOdd);
};

class CUdpPortPool : public CPortPoolBase {
public:
    CUdpPortPool();
    WORD GetPort(int iAf);
};

} // namespace Marlo

#endif
